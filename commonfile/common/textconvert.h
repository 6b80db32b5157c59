// GUIDs, and the text forms of GUIDs, MAC, IPv4 and IPv6 addresses.
#pragma once

#include <cstdint>
#include <string>

// 16 bytes in the Windows memory layout: Data1, Data2 and Data3 little-endian, then Data4.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID must be 16 bytes");

bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
// True when all 16 bytes are zero.
bool IsNullGuid(const GUID& guid);

// A new random GUID (version 4, RFC 4122 variant). False when no random bytes could be had;
// `out` may then hold anything.
bool CreateGuid(GUID* out);
// A new random GUID whose Data1 and Data2 are a process-wide time stamp in milliseconds
// (Data1 = seconds since 1970, Data2 = milliseconds), at least 10 ms above the previous one.
bool CreateTimeGuid(GUID* out);
// A new random GUID with Data1 and Data2 of `base` and the given Data3. False for a null base.
bool CreateGuidFromBase(const GUID& base, unsigned short data3, GUID* out);
// A new random GUID with Data1 and Data2 of `base`. False for a null base.
bool CreateGuidFromBase(const GUID& base, GUID* out);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case: 38 characters and a zero, so `out`
// must hold 39 bytes. False only for a null `out`.
bool FormatGuid(const GUID& guid, char* out);
std::string GuidToString(const GUID& guid);
// Reads the FormatGuid text, with both braces, either one or none, digits of either case; each
// field holds one up to its width of hexadecimal digits. The null GUID when it is not a GUID.
GUID ParseGuid(const char* text);

// "XX:XX:XX:XX:XX:XX" (upper case) into `out` when size is at least 19; else false and `out`
// untouched.
bool FormatMac(const unsigned char mac[6], char* out, int size);
// Six fields of one or two hexadecimal digits, separated by colons; what follows the sixth field
// is not examined. On failure false and `mac` untouched.
bool ParseMac(const char* text, unsigned char mac[6]);

// Dotted text to an address in network byte order (first number in the lowest-addressed byte).
// Each number must be 0 to 255; what follows the fourth is not examined. On failure false and
// *addr = 0.
bool ParseIPv4(const char* text, unsigned int* addr);
// Dotted text of `addr` (network byte order) when its length is less than size - 1; else false
// and `out` untouched.
bool FormatIPv4(unsigned int addr, char* out, int size);
// Standard IPv6 text of 16 bytes in network order when its length is less than size - 1; else
// false and `out` untouched.
bool FormatIPv6(const unsigned char addr[16], char* out, int size);
// True when the text is an IPv6 address; `addr` is written only then.
bool ParseIPv6(const char* text, unsigned char addr[16]);

bool CopyString(const std::string& src, std::string& dst);
