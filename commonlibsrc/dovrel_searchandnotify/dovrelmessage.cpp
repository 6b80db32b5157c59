/*
 * Encodes and decodes fixed-offset, little-endian messages in buffers the caller owns, and keeps
 * no state between calls. A received datagram can go through MhedCheckDatagram to learn its
 * command and then to the matching parser, which repeats the checks it needs and so does not
 * depend on that call. Parsers decode into a local structure and assign it to the caller's at the
 * end. Builders call StartMessage first, because it clears the message and writes the header, and
 * then put their fields on top. Both directions rest on one range check, Inside.
 */
#include "dovrelmessage.h"

#include <cstring>

namespace {

// True when [off, off + n) lies inside a buffer of len bytes.
bool Inside(const void* msg, size_t len, size_t off, size_t n)
{
    // The order matters: off <= len is settled first, so len - off cannot wrap, and no sum off + n
    // is formed that could overflow. With len 140 and off 138, two bytes remain, so n = 4 fails
    // and n = 2 passes. A zero-length range at off == len passes.
    return msg != nullptr && off <= len && n <= len - off;
}

const unsigned char* Bytes(const void* msg)
{
    return static_cast<const unsigned char*>(msg);
}

unsigned char* Bytes(void* msg)
{
    return static_cast<unsigned char*>(msg);
}

// Reads n bytes with the least significant first, so the host's byte order and the field's
// alignment play no part. n must be at most 8, or the shift would exceed the 64-bit result. A 0
// can mean a stored zero or a field outside the buffer; callers that must tell them apart check
// the length first.
uint64_t GetLE(const void* msg, size_t len, size_t off, size_t n)
{
    if (!Inside(msg, len, off, n))
        return 0;
    const unsigned char* p = Bytes(msg) + off;
    uint64_t v = 0;
    // The bytes 2C 01 give 0x2C | 0x01 << 8 = 0x012C, which is 300. The cast to 64 bits comes
    // before the shift because a promoted int could not hold the upper bytes.
    for (size_t i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Counterpart of GetLE with the same limit of 8 for n. The range is checked before the first byte
// is stored, so a field that only partly fits is not written at all. Bits of v above the n bytes
// are dropped.
bool PutLE(void* msg, size_t len, size_t off, size_t n, uint64_t v)
{
    if (!Inside(msg, len, off, n))
        return false;
    unsigned char* p = Bytes(msg) + off;
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    return true;
}

// Characters of a NUL-ended text, at most max (null: none).
size_t BoundedLength(const char* text, size_t max)
{
    if (text == nullptr)
        return 0;
    size_t n = 0;
    // The limit is tested before the character is read, so a field filled to its last byte without
    // a NUL is not read past its end.
    while (n < max && text[n] != '\0')
        ++n;
    return n;
}

// Zero-fills width bytes at dst and copies at most width - 1 characters of text.
// Returns false when the text was cut.
bool CopyTextField(unsigned char* dst, size_t width, const char* text)
{
    // Clearing the whole width first supplies both the terminating NUL and the padding, so old
    // bytes cannot remain behind a shorter text.
    std::memset(dst, 0, width);
    // Handled apart because width - 1 would wrap around for a zero width. Nothing can be stored
    // then, so the result says whether there was text to lose.
    if (width == 0)
        return text == nullptr || text[0] == '\0';
    const size_t n = BoundedLength(text, width);  // width means "longer than fits"
    // For a width of 28, a text of 27 characters gives n = 27 and is copied whole with true
    // returned. One of 28 or more gives n = 28, so 27 characters are copied and the result is
    // false.
    const size_t copy = n < width ? n : width - 1;
    if (copy > 0)
        std::memcpy(dst, text, copy);
    return n < width;
}

// Text of a field (NUL or width ends it) into a zero-ended buffer of width + 1 bytes.
void ReadTextField(const void* msg, size_t len, size_t off, size_t width, char* out)
{
    // Done before the range check, so out is an empty text even when the field lies outside the
    // message. It also provides the NUL that the memcpy below does not copy.
    std::memset(out, 0, width + 1);
    if (!Inside(msg, len, off, width))
        return;
    const char* src = reinterpret_cast<const char*>(Bytes(msg) + off);
    const size_t n = BoundedLength(src, width);
    std::memcpy(out, src, n);
}

// Header check of a received message: length, magic and command.
bool IsMessage(const void* msg, size_t len, size_t minLen, uint32_t command)
{
    // The length is compared before the command is read, and minLen is a lower bound: longer
    // datagrams pass. A parser that needs an exact length has to test that itself.
    return msg != nullptr && len >= minLen && MhedHasMagic(msg, len) &&
           MhedGetU32(msg, len, MHED_COMMAND_OFF) == command;
}

// Zero-fills size bytes and writes the header; false when buf is null or cap < size.
bool StartMessage(void* buf, size_t cap, size_t size, uint32_t version, uint32_t command)
{
    // A size below the header is refused because the memcpy of the magic below has no range check
    // of its own.
    if (buf == nullptr || cap < size || size < MHED_HEADER_SIZE)
        return false;
    // Clears size bytes, not cap, so the rest of a larger buffer keeps its content. Builders rely
    // on these zeros for gaps and for fields they skip, which is why this must run before any
    // field is put.
    std::memset(buf, 0, size);
    std::memcpy(Bytes(buf) + MHED_MAGIC_OFF, MHED_MAGIC_TEXT, MHED_MAGIC_SIZE);
    PutLE(buf, size, MHED_VERSION_OFF, 4, version);
    PutLE(buf, size, MHED_COMMAND_OFF, 4, command);
    return true;
}

void PutRaw(void* msg, size_t len, size_t off, const unsigned char* src, size_t n)
{
    // A null source is not an error: the field keeps the zeros from StartMessage, and the builder
    // still returns its full length.
    if (src == nullptr || !Inside(msg, len, off, n))
        return;
    unsigned char* p = Bytes(msg) + off;
    for (size_t i = 0; i < n; ++i)
        p[i] = src[i];
}

void PutMac(void* msg, size_t len, size_t off, const unsigned char* mac)
{
    PutRaw(msg, len, off, mac, MHED_MAC_SIZE);
}

}  // namespace

// ---- Field access ---------------------------------------------------------------------------

uint8_t MhedGetU8(const void* msg, size_t len, size_t off)
{
    // The narrowing loses nothing here or in the 16-bit and 32-bit getters, since GetLE was asked
    // for just as many bytes as the result holds.
    return static_cast<uint8_t>(GetLE(msg, len, off, 1));
}

uint16_t MhedGetU16(const void* msg, size_t len, size_t off)
{
    return static_cast<uint16_t>(GetLE(msg, len, off, 2));
}

uint32_t MhedGetU32(const void* msg, size_t len, size_t off)
{
    return static_cast<uint32_t>(GetLE(msg, len, off, 4));
}

uint64_t MhedGetU64(const void* msg, size_t len, size_t off)
{
    return GetLE(msg, len, off, 8);
}

bool MhedGetBytes(const void* msg, size_t len, size_t off, void* out, size_t n)
{
    // On failure out is left as it was, unlike ReadTextField, which empties it. Callers that
    // ignore the result need a destination that is already initialised.
    if (out == nullptr || !Inside(msg, len, off, n))
        return false;
    if (n > 0)
        std::memcpy(out, Bytes(msg) + off, n);
    return true;
}

std::string MhedGetText(const void* msg, size_t len, size_t off, size_t width)
{
    // The full width has to lie inside the message. A field cut off by the end of the datagram
    // gives an empty text, even if its first characters did arrive.
    if (!Inside(msg, len, off, width))
        return std::string();
    const char* src = reinterpret_cast<const char*>(Bytes(msg) + off);
    return std::string(src, BoundedLength(src, width));
}

bool MhedPutU8(void* msg, size_t len, size_t off, uint8_t v)
{
    return PutLE(msg, len, off, 1, v);
}

bool MhedPutU16(void* msg, size_t len, size_t off, uint16_t v)
{
    return PutLE(msg, len, off, 2, v);
}

bool MhedPutU32(void* msg, size_t len, size_t off, uint32_t v)
{
    return PutLE(msg, len, off, 4, v);
}

bool MhedPutU64(void* msg, size_t len, size_t off, uint64_t v)
{
    return PutLE(msg, len, off, 8, v);
}

bool MhedPutText(void* msg, size_t len, size_t off, size_t width, const char* text)
{
    if (!Inside(msg, len, off, width))
        return false;
    // The result of the copy is dropped, so true from this function means that the field lay
    // inside the message, not that the text fitted. A caller that must detect cutting has to
    // compare lengths itself.
    CopyTextField(Bytes(msg) + off, width, text);
    return true;
}

// ---- Checking -------------------------------------------------------------------------------

bool MhedHasMagic(const void* msg, size_t len)
{
    // Asks for the whole header, not just the magic bytes, so after a true result the version and
    // command can be read as well.
    return Inside(msg, len, 0, MHED_HEADER_SIZE) &&
           std::memcmp(Bytes(msg) + MHED_MAGIC_OFF, MHED_MAGIC_TEXT, MHED_MAGIC_SIZE) == 0;
}

// Does not judge the magic: it reports whatever the bytes hold, so the caller compares it or uses
// MhedHasMagic.
bool MhedReadHeader(const void* msg, size_t len, _mhedHeader* out)
{
    if (out == nullptr || !Inside(msg, len, 0, MHED_HEADER_SIZE))
        return false;
    out->magic = MhedGetU32(msg, len, MHED_MAGIC_OFF);
    out->version = MhedGetU32(msg, len, MHED_VERSION_OFF);
    out->command = MhedGetU32(msg, len, MHED_COMMAND_OFF);
    return true;
}

bool MhedCheckDatagram(const void* msg, size_t len, MhedCommand* cmd)
{
    if (msg == nullptr)
        return false;
    // The server reply is recognised by its exact length together with its command. A 196-byte
    // datagram with another command is not rejected here but falls through to the general rules,
    // so a search request padded to 196 bytes still passes.
    if (len == MHED_SERVER_REPLY_SIZE) {
        if (!MhedHasMagic(msg, len))
            return false;
        if (MhedGetU32(msg, len, MHED_COMMAND_OFF) == MHED_CMD_SERVER_REPLY) {
            if (cmd != nullptr)
                *cmd = MHED_CMD_SERVER_REPLY;
            return true;
        }
    }
    if (len < MHED_MIN_SIZE || !MhedHasMagic(msg, len))
        return false;
    const uint32_t command = MhedGetU32(msg, len, MHED_COMMAND_OFF);
    // Listing the commands keeps the cast to MhedCommand limited to known values. A new command
    // has to be added here before this check lets it through, and *cmd stays untouched on each
    // rejecting path.
    switch (command) {
    case MHED_CMD_SEARCH:
    case MHED_CMD_SEARCH_REPLY:
    case MHED_CMD_SET_IP:
    case MHED_CMD_SET_MAC:
    case MHED_CMD_RESTORE_DEFAULT:
    case MHED_CMD_SERVER_QUERY:
    case MHED_CMD_TELNET_ON:
    case MHED_CMD_TELNET_OFF:
        if (cmd != nullptr)
            *cmd = static_cast<MhedCommand>(command);
        return true;
    default:
        return false;  // unknown, or 25 at a length other than 196
    }
}

// ---- Reading --------------------------------------------------------------------------------

bool MhedParseSearchReply(const void* msg, size_t len, _mhedSearchReply* out)
{
    if (out == nullptr || !IsMessage(msg, len, MHED_REPLY_BASE_SIZE, MHED_CMD_SEARCH_REPLY))
        return false;
    // The defaults of this local are what the caller sees for groups the reply does not carry.
    // Filling it instead of *out also keeps stale values from an earlier reply out of the result.
    _mhedSearchReply r;
    r.version = MhedGetU32(msg, len, MHED_VERSION_OFF);
    ReadTextField(msg, len, MHED_REPLY_DEVNAME_OFF, MHED_REPLY_DEVNAME_SIZE, r.devName);
    MhedGetBytes(msg, len, MHED_REPLY_MAC_OFF, r.mac, MHED_MAC_SIZE);
    r.dataPort = MhedGetU16(msg, len, MHED_REPLY_DATAPORT_OFF);
    r.ip = MhedGetU32(msg, len, MHED_REPLY_IP_OFF);
    r.mask = MhedGetU32(msg, len, MHED_REPLY_MASK_OFF);
    r.route = MhedGetU32(msg, len, MHED_REPLY_ROUTE_OFF);
    r.softwareVer = MhedGetU32(msg, len, MHED_REPLY_SOFTWAREVER_OFF);
    r.softwareBuildDate = MhedGetU32(msg, len, MHED_REPLY_BUILDDATE_OFF);
    r.httpPort = MhedGetU16(msg, len, MHED_REPLY_HTTPPORT_OFF);
    r.productSeries = MhedGetU32(msg, len, MHED_REPLY_PRODUCTSERIES_OFF);
    r.productType = MhedGetU32(msg, len, MHED_REPLY_PRODUCTTYPE_OFF);
    r.kernelVer = MhedGetU32(msg, len, MHED_REPLY_KERNELVER_OFF);
    r.hardwareVer = MhedGetU32(msg, len, MHED_REPLY_HARDWAREVER_OFF);

    // The version tests here are separate ifs, not an else chain, so a recent reply passes through
    // several of them and each sets its own flag. An older reply may have other bytes at these
    // offsets, which are then not reported.
    if (r.version >= MHED_VER_TIME) {
        r.hasTime = true;
        r.bootTime = MhedGetU64(msg, len, MHED_REPLY_BOOTTIME_OFF);
        r.runningTime = MhedGetU32(msg, len, MHED_REPLY_RUNNINGTIME_OFF);
    }
    if (r.version >= MHED_VER_EXT) {
        r.hasExt = true;
        r.beta = MhedGetU8(msg, len, MHED_REPLY_BETA_OFF);
        r.deviceActivated = MhedGetU8(msg, len, MHED_REPLY_ACTIVATED_OFF);
        r.customerAdminPasswdLevel = MhedGetU8(msg, len, MHED_REPLY_PASSWDLEVEL_OFF);
    }
    if (r.version >= MHED_VER_DNS) {
        r.hasDns = true;
        r.dns1 = MhedGetU32(msg, len, MHED_REPLY_DNS1_OFF);
        r.dns2 = MhedGetU32(msg, len, MHED_REPLY_DNS2_OFF);
        r.ip2 = MhedGetU32(msg, len, MHED_REPLY_IP2_OFF);
        r.mask2 = MhedGetU32(msg, len, MHED_REPLY_MASK2_OFF);
    }
    // The version alone is not enough, as a sender may use a recent version in the short form. A
    // 140-byte reply therefore gets hasExt but not hasModel, and its three texts stay empty.
    if (r.version >= MHED_VER_EXT && len >= MHED_REPLY_EXT_SIZE) {
        r.hasModel = true;
        ReadTextField(msg, len, MHED_REPLY_MODELSUFFIX_OFF, MHED_REPLY_MODELSUFFIX_SIZE,
                      r.modelSuffix);
        ReadTextField(msg, len, MHED_REPLY_MODELPREFIX_OFF, MHED_REPLY_MODELPREFIX_SIZE,
                      r.modelPrefix);
        ReadTextField(msg, len, MHED_REPLY_FACTORYNAME_OFF, MHED_REPLY_FACTORYNAME_SIZE,
                      r.factoryName);
    }
    *out = r;
    return true;
}

bool MhedParseSetIP(const void* msg, size_t len, _mhedSetIP* out)
{
    // The length test covers the fields read below, so the results of the individual reads are not
    // checked.
    if (out == nullptr || !IsMessage(msg, len, MHED_SET_IP_SIZE, MHED_CMD_SET_IP))
        return false;
    _mhedSetIP r;
    r.version = MhedGetU32(msg, len, MHED_VERSION_OFF);
    MhedGetBytes(msg, len, MHED_SETIP_MAC_OFF, r.mac, MHED_MAC_SIZE);
    r.ip = MhedGetU32(msg, len, MHED_SETIP_IP_OFF);
    r.mask = MhedGetU32(msg, len, MHED_SETIP_MASK_OFF);
    r.route = MhedGetU32(msg, len, MHED_SETIP_ROUTE_OFF);
    // Copied raw because either credential form may be in it and nothing here tells which. The
    // digest form can contain zero bytes, so this must not be treated as text without knowing the
    // form.
    MhedGetBytes(msg, len, MHED_SETIP_CREDENTIAL_OFF, r.credential, MHED_SETIP_CREDENTIAL_SIZE);
    r.dns1 = MhedGetU32(msg, len, MHED_SETIP_DNS1_OFF);
    r.dns2 = MhedGetU32(msg, len, MHED_SETIP_DNS2_OFF);
    r.dhcp = MhedGetU8(msg, len, MHED_SETIP_DHCP_OFF);
    *out = r;
    return true;
}

bool MhedParseSetMac(const void* msg, size_t len, _mhedSetMac* out)
{
    // Accepts the general minimum rather than MHED_SET_MAC_SIZE, so a peer's shorter request is
    // read too. Raising this to the 172 bytes that MhedBuildSetMac produces would reject such
    // peers.
    if (out == nullptr || !IsMessage(msg, len, MHED_MIN_SIZE, MHED_CMD_SET_MAC))
        return false;
    _mhedSetMac r;
    r.version = MhedGetU32(msg, len, MHED_VERSION_OFF);
    MhedGetBytes(msg, len, MHED_SETMAC_CURMAC_OFF, r.curMac, MHED_MAC_SIZE);
    MhedGetBytes(msg, len, MHED_SETMAC_NEWMAC_OFF, r.newMac, MHED_MAC_SIZE);
    *out = r;
    return true;
}

bool MhedParseRestoreDefault(const void* msg, size_t len, _mhedRestoreDefault* out)
{
    if (out == nullptr ||
        !IsMessage(msg, len, MHED_RESTORE_DEFAULT_SIZE, MHED_CMD_RESTORE_DEFAULT))
        return false;
    _mhedRestoreDefault r;
    r.version = MhedGetU32(msg, len, MHED_VERSION_OFF);
    MhedGetBytes(msg, len, MHED_RESTORE_MAC_OFF, r.mac, MHED_MAC_SIZE);
    *out = r;
    return true;
}

bool MhedParseTelnet(const void* msg, size_t len, _mhedTelnet* out)
{
    if (out == nullptr)
        return false;
    // One parser serves both commands. If the first test fails, the second must succeed, so once
    // past it on == false means a valid switch-off request and not an unknown command.
    const bool on = IsMessage(msg, len, MHED_TELNET_MIN_SIZE, MHED_CMD_TELNET_ON);
    if (!on && !IsMessage(msg, len, MHED_TELNET_MIN_SIZE, MHED_CMD_TELNET_OFF))
        return false;
    _mhedTelnet r;
    r.version = MhedGetU32(msg, len, MHED_VERSION_OFF);
    r.on = on;
    MhedGetBytes(msg, len, MHED_TELNET_MAC_OFF, r.mac, MHED_MAC_SIZE);
    // Takes just the 28 bytes of the field. A text that runs on past them is cut here;
    // MhedReadCredentialText gets it whole from the datagram.
    MhedGetBytes(msg, len, MHED_TELNET_CREDENTIAL_OFF, r.credential,
                 MHED_SETIP_CREDENTIAL_SIZE);
    *out = r;
    return true;
}

bool MhedParseServerReply(const void* msg, size_t len, _serverInfo* out)
{
    // The only parser here that wants an exact length, matching the rule in MhedCheckDatagram.
    if (out == nullptr || len != MHED_SERVER_REPLY_SIZE ||
        !IsMessage(msg, len, MHED_SERVER_REPLY_SIZE, MHED_CMD_SERVER_REPLY))
        return false;
    // Record offsets are relative to this base. The record starts at 12 and takes 172 bytes, so it
    // ends before 184, and the remaining bytes up to 196 are not read.
    const size_t base = MHED_SERVER_RECORD_OFF;
    // Unlike the other decoded structures, _serverInfo has no default member values, so the braces
    // are needed to start from zeros.
    _serverInfo r{};
    r.used = MhedGetU8(msg, len, base + MHED_SRV_USED_OFF);
    MhedGetBytes(msg, len, base + MHED_SRV_RESERVED_OFF, r.reserved, MHED_SRV_RESERVED_SIZE);
    MhedGetBytes(msg, len, base + MHED_SRV_ID_OFF, r.id, MHED_SRV_ID_SIZE);
    // Takes the full width, with what follows the NUL, so that comparing two records with memcmp
    // compares what was received.
    MhedGetBytes(msg, len, base + MHED_SRV_IP_OFF, r.ip, MHED_SRV_IP_SIZE);
    MhedGetBytes(msg, len, base + MHED_SRV_MAC_OFF, r.mac, MHED_MAC_SIZE);
    r.port = MhedGetU16(msg, len, base + MHED_SRV_PORT_OFF);
    r.type = MhedGetU32(msg, len, base + MHED_SRV_TYPE_OFF);
    MhedGetBytes(msg, len, base + MHED_SRV_VERSION_OFF, r.version, MHED_SRV_VERSION_SIZE);
    *out = r;
    return true;
}

std::string MhedReadCredentialText(const void* msg, size_t len)
{
    // An end exactly at the offset counts as empty too, so the subtraction below gives at least 1.
    // Magic and command are not examined; the caller must already know that this is a set-IP or
    // telnet request.
    if (msg == nullptr || len <= MHED_SETIP_CREDENTIAL_OFF)
        return std::string();
    // The limit is the end of the datagram, not the 28-byte field. For 140 bytes the room is 140 -
    // 84 = 56, so a text of 40 characters is returned whole.
    const size_t room = len - MHED_SETIP_CREDENTIAL_OFF;
    const char* src = reinterpret_cast<const char*>(Bytes(msg) + MHED_SETIP_CREDENTIAL_OFF);
    return std::string(src, BoundedLength(src, room));
}

// ---- Building -------------------------------------------------------------------------------

size_t MhedBuildSearchRequest(void* buf, size_t cap, uint32_t version)
{
    // The request has no fields of its own: after the header come the zeros from StartMessage.
    return StartMessage(buf, cap, MHED_SEARCH_SIZE, version, MHED_CMD_SEARCH) ? MHED_SEARCH_SIZE
                                                                              : 0;
}

size_t MhedBuildSearchReply(void* buf, size_t cap, const _mhedSearchReply& r, size_t size)
{
    // The size is tested before StartMessage touches the buffer, so a refused call leaves it
    // unchanged.
    if (size < MHED_REPLY_BASE_SIZE ||
        !StartMessage(buf, cap, size, r.version, MHED_CMD_SEARCH_REPLY))
        return 0;
    // The puts are given size and not cap. With a 240-byte buffer and a size of 140, fields past
    // 140 are dropped, although the buffer could hold them.
    MhedPutText(buf, size, MHED_REPLY_DEVNAME_OFF, MHED_REPLY_DEVNAME_SIZE, r.devName);
    PutMac(buf, size, MHED_REPLY_MAC_OFF, r.mac);
    MhedPutU16(buf, size, MHED_REPLY_DATAPORT_OFF, r.dataPort);
    MhedPutU32(buf, size, MHED_REPLY_IP_OFF, r.ip);
    MhedPutU32(buf, size, MHED_REPLY_MASK_OFF, r.mask);
    MhedPutU32(buf, size, MHED_REPLY_ROUTE_OFF, r.route);
    MhedPutU32(buf, size, MHED_REPLY_SOFTWAREVER_OFF, r.softwareVer);
    MhedPutU32(buf, size, MHED_REPLY_BUILDDATE_OFF, r.softwareBuildDate);
    MhedPutU16(buf, size, MHED_REPLY_HTTPPORT_OFF, r.httpPort);
    MhedPutU32(buf, size, MHED_REPLY_PRODUCTSERIES_OFF, r.productSeries);
    MhedPutU32(buf, size, MHED_REPLY_PRODUCTTYPE_OFF, r.productType);
    MhedPutU32(buf, size, MHED_REPLY_KERNELVER_OFF, r.kernelVer);
    MhedPutU32(buf, size, MHED_REPLY_HARDWAREVER_OFF, r.hardwareVer);
    // Written whatever r.version says. A reader that goes by the version, as MhedParseSearchReply
    // does, ignores these groups in an older reply, so the version must be set to match what
    // should be seen.
    MhedPutU64(buf, size, MHED_REPLY_BOOTTIME_OFF, r.bootTime);
    MhedPutU32(buf, size, MHED_REPLY_RUNNINGTIME_OFF, r.runningTime);
    MhedPutU8(buf, size, MHED_REPLY_BETA_OFF, r.beta);
    MhedPutU8(buf, size, MHED_REPLY_ACTIVATED_OFF, r.deviceActivated);
    MhedPutU8(buf, size, MHED_REPLY_PASSWDLEVEL_OFF, r.customerAdminPasswdLevel);
    MhedPutU32(buf, size, MHED_REPLY_DNS1_OFF, r.dns1);
    MhedPutU32(buf, size, MHED_REPLY_DNS2_OFF, r.dns2);
    MhedPutU32(buf, size, MHED_REPLY_IP2_OFF, r.ip2);
    MhedPutU32(buf, size, MHED_REPLY_MASK2_OFF, r.mask2);
    // The extended fields only when the message holds them (MhedPutText checks the bounds).
    MhedPutText(buf, size, MHED_REPLY_MODELSUFFIX_OFF, MHED_REPLY_MODELSUFFIX_SIZE,
                r.modelSuffix);
    // The three texts are tested one by one, so a size between 140 and 240 may carry some of them.
    // MhedParseSearchReply reports none of them below the full extended size.
    MhedPutText(buf, size, MHED_REPLY_MODELPREFIX_OFF, MHED_REPLY_MODELPREFIX_SIZE,
                r.modelPrefix);
    MhedPutText(buf, size, MHED_REPLY_FACTORYNAME_OFF, MHED_REPLY_FACTORYNAME_SIZE,
                r.factoryName);
    return size;
}

size_t MhedBuildSetIP(void* buf, size_t cap, const _mhedSetIP& r)
{
    if (!StartMessage(buf, cap, MHED_SET_IP_SIZE, r.version, MHED_CMD_SET_IP))
        return 0;
    const size_t size = MHED_SET_IP_SIZE;
    PutMac(buf, size, MHED_SETIP_MAC_OFF, r.mac);
    MhedPutU32(buf, size, MHED_SETIP_IP_OFF, r.ip);
    MhedPutU32(buf, size, MHED_SETIP_MASK_OFF, r.mask);
    MhedPutU32(buf, size, MHED_SETIP_ROUTE_OFF, r.route);
    // Copied byte for byte, since a text copy would stop at the first zero byte of a digest and
    // would force a NUL into the last place.
    PutRaw(buf, size, MHED_SETIP_CREDENTIAL_OFF, r.credential, MHED_SETIP_CREDENTIAL_SIZE);
    MhedPutU32(buf, size, MHED_SETIP_DNS1_OFF, r.dns1);
    MhedPutU32(buf, size, MHED_SETIP_DNS2_OFF, r.dns2);
    MhedPutU8(buf, size, MHED_SETIP_DHCP_OFF, r.dhcp);
    return size;
}

size_t MhedBuildSetMac(void* buf, size_t cap, const unsigned char* curMac,
                       const unsigned char* newMac, uint32_t version)
{
    if (!StartMessage(buf, cap, MHED_SET_MAC_SIZE, version, MHED_CMD_SET_MAC))
        return 0;
    // A null address goes out as zeros and the message still counts as built, so callers must
    // check their addresses beforehand.
    PutMac(buf, MHED_SET_MAC_SIZE, MHED_SETMAC_CURMAC_OFF, curMac);
    PutMac(buf, MHED_SET_MAC_SIZE, MHED_SETMAC_NEWMAC_OFF, newMac);
    return MHED_SET_MAC_SIZE;
}

size_t MhedBuildRestoreDefault(void* buf, size_t cap, const unsigned char* mac, uint32_t version)
{
    if (!StartMessage(buf, cap, MHED_RESTORE_DEFAULT_SIZE, version, MHED_CMD_RESTORE_DEFAULT))
        return 0;
    PutMac(buf, MHED_RESTORE_DEFAULT_SIZE, MHED_RESTORE_MAC_OFF, mac);
    return MHED_RESTORE_DEFAULT_SIZE;
}

size_t MhedBuildServerQuery(void* buf, size_t cap, uint32_t version)
{
    return StartMessage(buf, cap, MHED_SERVER_QUERY_SIZE, version, MHED_CMD_SERVER_QUERY)
               ? MHED_SERVER_QUERY_SIZE
               : 0;
}

size_t MhedBuildServerReply(void* buf, size_t cap, const _serverInfo& rec, uint32_t version)
{
    if (!StartMessage(buf, cap, MHED_SERVER_REPLY_SIZE, version, MHED_CMD_SERVER_REPLY))
        return 0;
    const size_t size = MHED_SERVER_REPLY_SIZE;
    const size_t base = MHED_SERVER_RECORD_OFF;
    // rec.reserved is deliberately absent from the puts, so whatever it holds, zeros are sent.
    MhedPutU8(buf, size, base + MHED_SRV_USED_OFF, rec.used);
    PutRaw(buf, size, base + MHED_SRV_ID_OFF, rec.id, MHED_SRV_ID_SIZE);
    // The record's texts need not be NUL-ended: take at most their field's width.
    const std::string ip = MhedServerInfoIpText(rec);
    const std::string ver = MhedServerInfoVersionText(rec);
    // A text that fills its 64 bytes loses its last character here, and bytes behind a NUL are not
    // passed on. A record that was parsed and built again can therefore differ from the one
    // received.
    MhedPutText(buf, size, base + MHED_SRV_IP_OFF, MHED_SRV_IP_SIZE, ip.c_str());
    PutMac(buf, size, base + MHED_SRV_MAC_OFF, rec.mac);
    MhedPutU16(buf, size, base + MHED_SRV_PORT_OFF, rec.port);
    MhedPutU32(buf, size, base + MHED_SRV_TYPE_OFF, rec.type);
    MhedPutText(buf, size, base + MHED_SRV_VERSION_OFF, MHED_SRV_VERSION_SIZE, ver.c_str());
    return size;
}

// ---- Credential and server record helpers ---------------------------------------------------

bool MhedPutCredentialText(unsigned char* credential, const char* text)
{
    if (credential == nullptr)
        return false;
    // False covers both a null destination, where nothing is written, and a cut text, where the
    // first 27 characters are stored. A null text stores an empty credential and returns true.
    return CopyTextField(credential, MHED_SETIP_CREDENTIAL_SIZE, text);
}

void MhedPutCredentialDigest(unsigned char* credential, const unsigned char* digest,
                             uint32_t nonce)
{
    if (credential == nullptr)
        return;
    // Clears what an earlier text or digest left behind, including the last four bytes, which
    // neither the digest nor the nonce covers.
    std::memset(credential, 0, MHED_SETIP_CREDENTIAL_SIZE);
    // The constants count from the start of the message, while credential points at the field, so
    // the field's offset is taken off: 84 - 84 = 0 for the digest and 104 - 84 = 20 for the nonce.
    const size_t digestAt = MHED_SETIP_DIGEST_OFF - MHED_SETIP_CREDENTIAL_OFF;
    const size_t nonceAt = MHED_SETIP_NONCE_OFF - MHED_SETIP_CREDENTIAL_OFF;
    // Without a digest its 20 bytes stay zero, but the nonce is still stored.
    if (digest != nullptr)
        std::memcpy(credential + digestAt, digest, MHED_SETIP_DIGEST_SIZE);
    PutLE(credential, MHED_SETIP_CREDENTIAL_SIZE, nonceAt, 4, nonce);
}

void MhedServerInfoSetIp(_serverInfo& record, const char* text)
{
    // Cutting is silent, as the result is dropped. The zero padding matters to memcmp: without it,
    // two records with the same address could differ in leftover bytes.
    CopyTextField(reinterpret_cast<unsigned char*>(record.ip), MHED_SRV_IP_SIZE, text);
}

void MhedServerInfoSetVersion(_serverInfo& record, const char* text)
{
    CopyTextField(reinterpret_cast<unsigned char*>(record.version), MHED_SRV_VERSION_SIZE, text);
}

std::string MhedServerInfoIpText(const _serverInfo& record)
{
    // The length is bounded by the field because a received record may have no NUL in it. Building
    // the string from record.ip alone would then run on into the MAC.
    return std::string(record.ip, BoundedLength(record.ip, MHED_SRV_IP_SIZE));
}

std::string MhedServerInfoVersionText(const _serverInfo& record)
{
    // version is the last member, so an unbounded read of a full field would leave the record
    // altogether.
    return std::string(record.version, BoundedLength(record.version, MHED_SRV_VERSION_SIZE));
}
