// Wire constants of the own multicast discovery protocol ("MHED").
//
// Every offset is a byte offset from the first byte of the datagram unless its name says it is
// inside the server record. Integers are little-endian; IPv4 fields hold the four octets in
// transmission order (read as a little-endian u32 the first octet is the low byte, i.e. the
// network-order value of an in_addr); MAC fields are six bytes in transmission order. Text
// fields are 8-bit, NUL-ended when shorter than the field, without NUL when they fill it.
// Bytes that no constant names are zero in every message we send and never read.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Groups and ports ---------------------------------------------------------------------

inline constexpr const char* MHED_SEARCH_GROUP = "234.55.55.55";        // requests to devices
inline constexpr const char* MHED_ANSWER_GROUP = "234.55.55.56";        // answers of devices
inline constexpr uint16_t    MHED_SEARCH_PORT = 23456;
inline constexpr const char* MHED_SERVER_GROUP = "234.55.55.57";        // server queries
inline constexpr const char* MHED_SERVER_ANSWER_GROUP = "234.55.55.58"; // server announcements
inline constexpr uint16_t    MHED_SERVER_PORT = 23457;

// ---- Header (every message) -----------------------------------------------------------------

inline constexpr const char* MHED_MAGIC_TEXT = "MHED";
inline constexpr uint32_t    MHED_MAGIC = 0x4445484D;  // "MHED" read as a little-endian u32
inline constexpr size_t      MHED_MAGIC_OFF = 0;
inline constexpr size_t      MHED_MAGIC_SIZE = 4;
inline constexpr size_t      MHED_VERSION_OFF = 4;
inline constexpr size_t      MHED_COMMAND_OFF = 8;
inline constexpr size_t      MHED_HEADER_SIZE = 12;

// ---- Commands -------------------------------------------------------------------------------

enum MhedCommand : uint32_t {
    MHED_CMD_SEARCH = 1,
    MHED_CMD_SEARCH_REPLY = 2,
    MHED_CMD_SET_IP = 3,
    MHED_CMD_SET_MAC = 4,
    MHED_CMD_RESTORE_DEFAULT = 23,
    MHED_CMD_SERVER_QUERY = 24,
    MHED_CMD_SERVER_REPLY = 25,
    MHED_CMD_TELNET_ON = 100,
    MHED_CMD_TELNET_OFF = 101,
};

// ---- Versions -------------------------------------------------------------------------------

inline constexpr uint32_t MHED_VER_DNS = 0x10004;   // dns1, dns2, ip2, mask2; notify role answers
inline constexpr uint32_t MHED_VER_EXT = 0x10007;   // beta, activation, password level, model, factory
inline constexpr uint32_t MHED_VER_TIME = 0x10008;  // bootTime, runningTime
inline constexpr uint32_t MHED_VER_REQUEST = 0x10008;       // requests that a client sends
inline constexpr uint32_t MHED_VER_NOTIFY_REPLY = 0x10007;  // search replies of the notify role
inline constexpr uint32_t MHED_VER_SERVER = 0x20000;        // server query and announcement
// From MHED_VER_EXT on, a softwareVer whose major part is at least this has a fourth part in its
// low byte and the beta number in the beta byte; otherwise the low byte is the beta number.
inline constexpr uint32_t MHED_SOFTVER_FOURTH_PART_MIN_MAJOR = 4;

// ---- Message sizes --------------------------------------------------------------------------

inline constexpr size_t MHED_MIN_SIZE = 140;              // every datagram but the announcement
inline constexpr size_t MHED_SEARCH_SIZE = 140;
inline constexpr size_t MHED_REPLY_BASE_SIZE = 140;
inline constexpr size_t MHED_REPLY_EXT_SIZE = 240;        // form with model and factory name
inline constexpr size_t MHED_SET_IP_SIZE = 140;
inline constexpr size_t MHED_SET_MAC_SIZE = 172;
inline constexpr size_t MHED_RESTORE_DEFAULT_SIZE = 140;
inline constexpr size_t MHED_SERVER_QUERY_SIZE = 140;
inline constexpr size_t MHED_SERVER_REPLY_SIZE = 196;     // exactly
inline constexpr size_t MHED_TELNET_MIN_SIZE = 140;

inline constexpr size_t MHED_MAC_SIZE = 6;
inline constexpr size_t MHED_IPV4_SIZE = 4;

// ---- Search reply (MHED_CMD_SEARCH_REPLY) ---------------------------------------------------

inline constexpr size_t MHED_REPLY_DEVNAME_OFF = 12;
inline constexpr size_t MHED_REPLY_DEVNAME_SIZE = 20;
inline constexpr size_t MHED_REPLY_MAC_OFF = 32;
inline constexpr size_t MHED_REPLY_DATAPORT_OFF = 38;          // u16
inline constexpr size_t MHED_REPLY_IP_OFF = 40;                // IPv4
inline constexpr size_t MHED_REPLY_MASK_OFF = 44;              // IPv4
inline constexpr size_t MHED_REPLY_ROUTE_OFF = 48;             // IPv4
inline constexpr size_t MHED_REPLY_SOFTWAREVER_OFF = 52;       // u32, packed
inline constexpr size_t MHED_REPLY_BUILDDATE_OFF = 56;         // u32, yyyymmdd
inline constexpr size_t MHED_REPLY_HTTPPORT_OFF = 60;          // u16
inline constexpr size_t MHED_REPLY_PRODUCTSERIES_OFF = 64;     // u32
inline constexpr size_t MHED_REPLY_PRODUCTTYPE_OFF = 68;       // u32
inline constexpr size_t MHED_REPLY_KERNELVER_OFF = 72;         // u32
inline constexpr size_t MHED_REPLY_HARDWAREVER_OFF = 80;       // u32, packed
inline constexpr size_t MHED_REPLY_BOOTTIME_OFF = 84;          // u64, from MHED_VER_TIME
inline constexpr size_t MHED_REPLY_RUNNINGTIME_OFF = 92;       // u32, from MHED_VER_TIME
inline constexpr size_t MHED_REPLY_BETA_OFF = 96;              // u8, from MHED_VER_EXT
inline constexpr size_t MHED_REPLY_ACTIVATED_OFF = 97;         // u8, from MHED_VER_EXT
inline constexpr size_t MHED_REPLY_PASSWDLEVEL_OFF = 98;       // u8, from MHED_VER_EXT
inline constexpr size_t MHED_REPLY_DNS1_OFF = 112;             // IPv4, from MHED_VER_DNS
inline constexpr size_t MHED_REPLY_DNS2_OFF = 116;             // IPv4, from MHED_VER_DNS
inline constexpr size_t MHED_REPLY_IP2_OFF = 128;              // IPv4, from MHED_VER_DNS
inline constexpr size_t MHED_REPLY_MASK2_OFF = 132;            // IPv4, from MHED_VER_DNS
// From MHED_VER_EXT and only in a reply of at least MHED_REPLY_EXT_SIZE bytes:
inline constexpr size_t MHED_REPLY_MODELSUFFIX_OFF = 180;
inline constexpr size_t MHED_REPLY_MODELSUFFIX_SIZE = 16;
inline constexpr size_t MHED_REPLY_MODELPREFIX_OFF = 196;      // the notify role's product name
inline constexpr size_t MHED_REPLY_MODELPREFIX_SIZE = 16;
inline constexpr size_t MHED_REPLY_FACTORYNAME_OFF = 212;
inline constexpr size_t MHED_REPLY_FACTORYNAME_SIZE = 28;
// The part of a reply that decides whether a device changed.
inline constexpr size_t MHED_REPLY_COMPARE_SIZE = 140;

// Packed software version (softwareVer) and hardware version (hardwareVer).
inline constexpr unsigned MHED_PACKED_MAJOR_SHIFT = 24;
inline constexpr unsigned MHED_PACKED_MINOR_SHIFT = 16;
inline constexpr unsigned MHED_PACKED_THIRD_SHIFT = 8;
inline constexpr unsigned MHED_PACKED_LOW_SHIFT = 0;

// Product-series codes (productSeries); no other code names a series.
inline constexpr uint32_t MHED_SERIES_DVR = 0;
inline constexpr uint32_t MHED_SERIES_IPC = 2;
inline constexpr uint32_t MHED_SERIES_NVR = 3;
inline constexpr uint32_t MHED_SERIES_MDVR = 4;
inline constexpr uint32_t MHED_SERIES_DECODER = 5;
inline constexpr uint32_t MHED_SERIES_STORAGE = 6;
inline constexpr uint32_t MHED_SERIES_NETKEYBOARD = 8;
inline constexpr const char* MHED_SERIES_NAME_DVR = "ORX_DVR";
inline constexpr const char* MHED_SERIES_NAME_IPC = "ORX_IPC";
inline constexpr const char* MHED_SERIES_NAME_NVR = "ORX_NVR";
inline constexpr const char* MHED_SERIES_NAME_MDVR = "ORX_MDVR";
inline constexpr const char* MHED_SERIES_NAME_DECODER = "ORX_DECODER";
inline constexpr const char* MHED_SERIES_NAME_STORAGE = "ORX_STORAGE";
inline constexpr const char* MHED_SERIES_NAME_NETKEYBOARD = "ORX_NETKEYBOARD";

// ---- Set-IP request (MHED_CMD_SET_IP) -------------------------------------------------------

inline constexpr size_t MHED_SETIP_MAC_OFF = 32;
inline constexpr size_t MHED_SETIP_IP_OFF = 40;              // IPv4
inline constexpr size_t MHED_SETIP_MASK_OFF = 44;            // IPv4
inline constexpr size_t MHED_SETIP_ROUTE_OFF = 48;           // IPv4
inline constexpr size_t MHED_SETIP_CREDENTIAL_OFF = 84;      // 84 to 111
inline constexpr size_t MHED_SETIP_CREDENTIAL_SIZE = 28;
inline constexpr size_t MHED_SETIP_PASSWORD_MAX = 27;        // password characters taken
// Digest form, inside the credential field:
inline constexpr size_t MHED_SETIP_DIGEST_OFF = 84;          // 20 raw SHA-1 bytes, 84 to 103
inline constexpr size_t MHED_SETIP_DIGEST_SIZE = 20;
inline constexpr size_t MHED_SETIP_NONCE_OFF = 104;          // u32, 104 to 107
inline constexpr size_t MHED_SETIP_DIGEST_PAD_OFF = 108;     // zero, 108 to 111
inline constexpr size_t MHED_SETIP_DIGEST_PAD_SIZE = 4;
inline constexpr size_t MHED_SETIP_DIGEST_MD5_DIGITS = 32;   // upper-case hex MD5 of the password
// Nonce as "%010d" after the MD5 digits (wire layout kept for reference).
inline constexpr size_t MHED_SETIP_DIGEST_NONCE_DIGITS = 10;
inline constexpr size_t MHED_SETIP_DNS1_OFF = 112;           // IPv4
inline constexpr size_t MHED_SETIP_DNS2_OFF = 116;           // IPv4
inline constexpr size_t MHED_SETIP_DHCP_OFF = 138;           // u8: 1 DHCP, 0 static
inline constexpr uint8_t MHED_DHCP_ENABLED = 1;
inline constexpr uint8_t MHED_DHCP_DISABLED = 0;

// ---- Set-MAC request (MHED_CMD_SET_MAC) -----------------------------------------------------

inline constexpr size_t MHED_SETMAC_CURMAC_OFF = 32;
inline constexpr size_t MHED_SETMAC_NEWMAC_OFF = 40;

// ---- Restore-default request (MHED_CMD_RESTORE_DEFAULT) -------------------------------------

inline constexpr size_t MHED_RESTORE_MAC_OFF = 32;

// ---- Telnet requests (MHED_CMD_TELNET_ON / _OFF; version not read) --------------------------

inline constexpr size_t MHED_TELNET_MAC_OFF = 32;
inline constexpr size_t MHED_TELNET_CREDENTIAL_OFF = 84;

// ---- Server announcement (MHED_CMD_SERVER_REPLY) and its record _serverInfo -----------------

inline constexpr size_t MHED_SERVER_RECORD_OFF = 12;     // record at 12 to 183
inline constexpr size_t MHED_SERVER_RECORD_SIZE = 172;
inline constexpr size_t MHED_SERVER_TAIL_OFF = 184;      // zero, 184 to 195
inline constexpr size_t MHED_SERVER_TAIL_SIZE = 12;
// Offsets inside the record (add MHED_SERVER_RECORD_OFF for the message offset).
inline constexpr size_t MHED_SRV_USED_OFF = 0;           // u8: 1 or 0
inline constexpr size_t MHED_SRV_RESERVED_OFF = 1;       // zero, 3 bytes
inline constexpr size_t MHED_SRV_RESERVED_SIZE = 3;
inline constexpr size_t MHED_SRV_ID_OFF = 4;             // GUID, Windows memory layout
inline constexpr size_t MHED_SRV_ID_SIZE = 16;
inline constexpr size_t MHED_SRV_IP_OFF = 20;            // dotted IPv4 text
inline constexpr size_t MHED_SRV_IP_SIZE = 64;
inline constexpr size_t MHED_SRV_MAC_OFF = 84;
inline constexpr size_t MHED_SRV_PORT_OFF = 90;          // u16
inline constexpr size_t MHED_SRV_TYPE_OFF = 92;          // u32
inline constexpr size_t MHED_SRV_VERSION_OFF = 96;       // text
inline constexpr size_t MHED_SRV_VERSION_SIZE = 76;
// GUID parts inside the id field.
inline constexpr size_t MHED_GUID_DATA1_OFF = 0;         // u32
inline constexpr size_t MHED_GUID_DATA2_OFF = 4;         // u16
inline constexpr size_t MHED_GUID_DATA3_OFF = 6;         // u16
inline constexpr size_t MHED_GUID_DATA4_OFF = 8;         // 8 bytes
inline constexpr size_t MHED_GUID_DATA4_SIZE = 8;

static_assert(MHED_SERVER_RECORD_OFF + MHED_SERVER_RECORD_SIZE == MHED_SERVER_TAIL_OFF);
static_assert(MHED_SERVER_TAIL_OFF + MHED_SERVER_TAIL_SIZE == MHED_SERVER_REPLY_SIZE);
static_assert(MHED_SRV_VERSION_OFF + MHED_SRV_VERSION_SIZE == MHED_SERVER_RECORD_SIZE);
static_assert(MHED_SETIP_CREDENTIAL_OFF + MHED_SETIP_CREDENTIAL_SIZE == MHED_SETIP_DNS1_OFF);
static_assert(MHED_SETIP_DIGEST_PAD_OFF + MHED_SETIP_DIGEST_PAD_SIZE == MHED_SETIP_DNS1_OFF);
static_assert(MHED_REPLY_FACTORYNAME_OFF + MHED_REPLY_FACTORYNAME_SIZE == MHED_REPLY_EXT_SIZE);
