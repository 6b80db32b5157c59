// Building and reading the messages of the own multicast protocol ("MHED").
//
// Pure byte work, no sockets. Every reader takes the datagram's length and never touches a
// byte outside it; every builder takes the room of its buffer, zero-fills the whole message,
// and writes nothing (returning 0) when the room is too small. Text copied into a fixed field
// is cut to the field's width minus one and zero-ended; text read from a field stops at its
// NUL or at the field's width. The structures below are decoded field sets, not overlays of
// the wire (the reply's u64 at offset 84 is unaligned); offsets are in dovrelprotocol.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dovrelprotocol.h"

struct _mhedHeader {
    uint32_t magic;    // MHED_MAGIC when valid
    uint32_t version;
    uint32_t command;  // a MhedCommand, or anything a peer sent
};

// Search reply. The reader fills every field that the reply's version and length carry and
// leaves the others zero/empty, setting the has* flags accordingly; the builder ignores the
// flags and writes every field that lies inside the requested size.
struct _mhedSearchReply {
    uint32_t version = MHED_VER_NOTIFY_REPLY;
    char devName[MHED_REPLY_DEVNAME_SIZE + 1] = {};
    unsigned char mac[MHED_MAC_SIZE] = {};
    uint16_t dataPort = 0;
    uint32_t ip = 0;     // network byte order (first octet in the low byte), as all addresses
    uint32_t mask = 0;
    uint32_t route = 0;
    uint32_t softwareVer = 0;
    uint32_t softwareBuildDate = 0;
    uint16_t httpPort = 0;
    uint32_t productSeries = 0;
    uint32_t productType = 0;
    uint32_t kernelVer = 0;
    uint32_t hardwareVer = 0;

    bool hasTime = false;            // version >= MHED_VER_TIME
    uint64_t bootTime = 0;           // microseconds since 1970-01-01 00:00 UTC
    uint32_t runningTime = 0;        // seconds

    bool hasExt = false;             // version >= MHED_VER_EXT
    uint8_t beta = 0;
    uint8_t deviceActivated = 0;
    uint8_t customerAdminPasswdLevel = 0;

    bool hasDns = false;             // version >= MHED_VER_DNS
    uint32_t dns1 = 0;
    uint32_t dns2 = 0;
    uint32_t ip2 = 0;
    uint32_t mask2 = 0;

    bool hasModel = false;           // version >= MHED_VER_EXT and length >= MHED_REPLY_EXT_SIZE
    char modelSuffix[MHED_REPLY_MODELSUFFIX_SIZE + 1] = {};
    char modelPrefix[MHED_REPLY_MODELPREFIX_SIZE + 1] = {};
    char factoryName[MHED_REPLY_FACTORYNAME_SIZE + 1] = {};
};

// Set-IP request. credential holds the raw bytes 84 to 111 in either form (see
// MhedPutCredentialText / MhedPutCredentialDigest).
struct _mhedSetIP {
    uint32_t version = MHED_VER_REQUEST;
    unsigned char mac[MHED_MAC_SIZE] = {};
    uint32_t ip = 0;
    uint32_t mask = 0;
    uint32_t route = 0;
    unsigned char credential[MHED_SETIP_CREDENTIAL_SIZE] = {};
    uint32_t dns1 = 0;
    uint32_t dns2 = 0;
    uint8_t dhcp = MHED_DHCP_DISABLED;
};

struct _mhedSetMac {
    uint32_t version = MHED_VER_REQUEST;
    unsigned char curMac[MHED_MAC_SIZE] = {};
    unsigned char newMac[MHED_MAC_SIZE] = {};
};

struct _mhedRestoreDefault {
    uint32_t version = MHED_VER_REQUEST;
    unsigned char mac[MHED_MAC_SIZE] = {};
};

struct _mhedTelnet {
    uint32_t version = 0;            // as received; not meaningful
    bool on = false;                 // MHED_CMD_TELNET_ON
    unsigned char mac[MHED_MAC_SIZE] = {};
    unsigned char credential[MHED_SETIP_CREDENTIAL_SIZE] = {};
};

// The 172-byte server record, byte for byte the wire record on a little-endian host (no
// padding), so two records can be compared with memcmp. The reader copies the text fields
// raw, bytes after the NUL included, so a text may fill its field without a NUL: read them
// with MhedServerInfoIpText / MhedServerInfoVersionText, write them with the setters.
struct _serverInfo {
    unsigned char used;                              // 1 or 0
    unsigned char reserved[MHED_SRV_RESERVED_SIZE];  // zero on the wire
    unsigned char id[MHED_SRV_ID_SIZE];              // GUID, Windows memory layout
    char ip[MHED_SRV_IP_SIZE];
    unsigned char mac[MHED_MAC_SIZE];
    uint16_t port;
    uint32_t type;
    char version[MHED_SRV_VERSION_SIZE];
};
static_assert(sizeof(_serverInfo) == MHED_SERVER_RECORD_SIZE, "server record layout");
static_assert(offsetof(_serverInfo, used) == MHED_SRV_USED_OFF, "server record layout");
static_assert(offsetof(_serverInfo, reserved) == MHED_SRV_RESERVED_OFF, "server record layout");
static_assert(offsetof(_serverInfo, id) == MHED_SRV_ID_OFF, "server record layout");
static_assert(offsetof(_serverInfo, ip) == MHED_SRV_IP_OFF, "server record layout");
static_assert(offsetof(_serverInfo, mac) == MHED_SRV_MAC_OFF, "server record layout");
static_assert(offsetof(_serverInfo, port) == MHED_SRV_PORT_OFF, "server record layout");
static_assert(offsetof(_serverInfo, type) == MHED_SRV_TYPE_OFF, "server record layout");
static_assert(offsetof(_serverInfo, version) == MHED_SRV_VERSION_OFF, "server record layout");

// ---- Bounds-checked field access ------------------------------------------------------------
// Getters return 0 (or false / empty) when the field does not lie wholly inside len bytes;
// putters write nothing and return false in that case.

uint8_t MhedGetU8(const void* msg, size_t len, size_t off);
uint16_t MhedGetU16(const void* msg, size_t len, size_t off);
uint32_t MhedGetU32(const void* msg, size_t len, size_t off);
uint64_t MhedGetU64(const void* msg, size_t len, size_t off);
bool MhedGetBytes(const void* msg, size_t len, size_t off, void* out, size_t n);
// Text of a field of `width` bytes: up to its first NUL, at most `width` characters.
std::string MhedGetText(const void* msg, size_t len, size_t off, size_t width);
bool MhedPutU8(void* msg, size_t len, size_t off, uint8_t v);
bool MhedPutU16(void* msg, size_t len, size_t off, uint16_t v);
bool MhedPutU32(void* msg, size_t len, size_t off, uint32_t v);
bool MhedPutU64(void* msg, size_t len, size_t off, uint64_t v);
// Zero-fills the field and copies at most width - 1 characters of text (null: empty).
bool MhedPutText(void* msg, size_t len, size_t off, size_t width, const char* text);

// ---- Checking a received datagram -----------------------------------------------------------

// True when the datagram is at least MHED_HEADER_SIZE bytes and begins with "MHED".
bool MhedHasMagic(const void* msg, size_t len);
// Header fields; false (out untouched) when shorter than MHED_HEADER_SIZE.
bool MhedReadHeader(const void* msg, size_t len, _mhedHeader* out);
// The receiver's checks, in order: a datagram of exactly 196 bytes without the magic is
// ignored, with the magic and command 25 it is a server announcement; any other must be at
// least 140 bytes, begin with "MHED" and carry one of the commands 1, 2, 3, 4, 23, 24, 100,
// 101 (25 only at exactly 196 bytes). True and *cmd set when the datagram passes; the
// command's own version and group conditions are the handler's business.
bool MhedCheckDatagram(const void* msg, size_t len, MhedCommand* cmd);

// ---- Reading messages -----------------------------------------------------------------------
// Each reader checks length, magic and command itself and returns false (out untouched) when
// the datagram is not that message.

// Search reply: at least 140 bytes, command 2; any version.
bool MhedParseSearchReply(const void* msg, size_t len, _mhedSearchReply* out);
// Set-IP, set-MAC, restore-default: at least 140 bytes (every field lies inside them; a
// set-MAC we send is 172). Any version: the caller applies the version rules.
bool MhedParseSetIP(const void* msg, size_t len, _mhedSetIP* out);
bool MhedParseSetMac(const void* msg, size_t len, _mhedSetMac* out);
bool MhedParseRestoreDefault(const void* msg, size_t len, _mhedRestoreDefault* out);
// Telnet on or off: at least 140 bytes, command 100 or 101, any version.
bool MhedParseTelnet(const void* msg, size_t len, _mhedTelnet* out);
// Server announcement: exactly 196 bytes, command 25, any version. Copies the 172 record
// bytes as they are.
bool MhedParseServerReply(const void* msg, size_t len, _serverInfo* out);

// Credential text of a set-IP or telnet request: the characters from offset 84 up to the
// first NUL, never beyond the datagram's end (a text may run on past the 28-byte field).
// Empty when the datagram ends at or before offset 84.
std::string MhedReadCredentialText(const void* msg, size_t len);

// ---- Building messages ----------------------------------------------------------------------
// Each returns the message length, or 0 (buffer untouched) for a null buffer or too little room.

size_t MhedBuildSearchRequest(void* buf, size_t cap, uint32_t version = MHED_VER_REQUEST);
// Any size from MHED_REPLY_BASE_SIZE on (140 and 240 are the two forms); fields beyond the
// size are left out. Texts are cut to width - 1: devName 19, model parts 15, factory name 27.
size_t MhedBuildSearchReply(void* buf, size_t cap, const _mhedSearchReply& reply,
                            size_t size = MHED_REPLY_EXT_SIZE);
size_t MhedBuildSetIP(void* buf, size_t cap, const _mhedSetIP& req);
size_t MhedBuildSetMac(void* buf, size_t cap, const unsigned char* curMac,
                       const unsigned char* newMac, uint32_t version = MHED_VER_REQUEST);
size_t MhedBuildRestoreDefault(void* buf, size_t cap, const unsigned char* mac,
                               uint32_t version = MHED_VER_REQUEST);
size_t MhedBuildServerQuery(void* buf, size_t cap, uint32_t version = MHED_VER_SERVER);
// Writes the record field by field: reserved bytes zero, ip text cut to 63 and version text to
// 75 characters, zero-padded; bytes 184 to 195 zero.
size_t MhedBuildServerReply(void* buf, size_t cap, const _serverInfo& record,
                            uint32_t version = MHED_VER_SERVER);

// ---- Set-IP credential field (the forms themselves are computed by the caller) --------------

// Text form: zero-fills the 28 bytes and copies at most 27 characters and a NUL. False when
// the text was longer than 27 characters (it is then cut).
bool MhedPutCredentialText(unsigned char* credential, const char* text);
// Digest form: the 20 digest bytes at 84 to 103, the nonce (u32) at 104 to 107, zero at 108
// to 111; credential points at the 28-byte field.
void MhedPutCredentialDigest(unsigned char* credential, const unsigned char* digest,
                             uint32_t nonce);

// ---- Server record helpers ------------------------------------------------------------------

void MhedServerInfoSetIp(_serverInfo& record, const char* text);       // cut to 63, zero-padded
void MhedServerInfoSetVersion(_serverInfo& record, const char* text);  // cut to 75, zero-padded
std::string MhedServerInfoIpText(const _serverInfo& record);           // at most 64 characters
std::string MhedServerInfoVersionText(const _serverInfo& record);      // at most 76 characters

// GUID (any type with Data1 u32, Data2 u16, Data3 u16, Data4[8]) to and from the id field's
// Windows memory layout, independent of the host's byte order.
template <class Guid>
void MhedGuidToBytes(const Guid& g, unsigned char* out)
{
    const uint32_t d1 = g.Data1;
    const uint16_t d2 = g.Data2;
    const uint16_t d3 = g.Data3;
    for (size_t i = 0; i < 4; ++i)
        out[MHED_GUID_DATA1_OFF + i] = static_cast<unsigned char>(d1 >> (8 * i));
    for (size_t i = 0; i < 2; ++i) {
        out[MHED_GUID_DATA2_OFF + i] = static_cast<unsigned char>(d2 >> (8 * i));
        out[MHED_GUID_DATA3_OFF + i] = static_cast<unsigned char>(d3 >> (8 * i));
    }
    for (size_t i = 0; i < MHED_GUID_DATA4_SIZE; ++i)
        out[MHED_GUID_DATA4_OFF + i] = static_cast<unsigned char>(g.Data4[i]);
}

template <class Guid>
void MhedGuidFromBytes(const unsigned char* in, Guid& g)
{
    uint32_t d1 = 0;
    for (size_t i = 0; i < 4; ++i)
        d1 |= static_cast<uint32_t>(in[MHED_GUID_DATA1_OFF + i]) << (8 * i);
    g.Data1 = d1;
    g.Data2 = static_cast<uint16_t>(in[MHED_GUID_DATA2_OFF] | (in[MHED_GUID_DATA2_OFF + 1] << 8));
    g.Data3 = static_cast<uint16_t>(in[MHED_GUID_DATA3_OFF] | (in[MHED_GUID_DATA3_OFF + 1] << 8));
    for (size_t i = 0; i < MHED_GUID_DATA4_SIZE; ++i)
        g.Data4[i] = in[MHED_GUID_DATA4_OFF + i];
}
