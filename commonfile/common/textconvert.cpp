/*
 * Creates GUIDs and converts GUIDs, MAC addresses and IP addresses to and from text. The GUID
 * creators all start from CreateGuid's random bytes and then overwrite some fields with a time
 * stamp or with parts of a base GUID. The hand-written parsers move one text pointer forward
 * through small helpers that fail without moving it, and they deliver a result only once the text
 * they need has been read. The MAC and IP formatters build their text in a local buffer and share
 * one length check. The last time stamp is the only state kept between calls, guarded by a mutex.
 */
#include "textconvert.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

bool FillRandom(void* buf, size_t len)
{
    unsigned char* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on until the buffer is full.
        const ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // The terminating zero also gives -1, which stops ReadHex at the end of the text.
    return -1;
}

// Reads one to maxDigits hexadecimal digits at *p; advances *p past them.
bool ReadHex(const char** p, int maxDigits, uint32_t* value)
{
    uint32_t v = 0;
    int n = 0;
    while (n < maxDigits) {
        const int d = HexValue((*p)[n]);
        if (d < 0) break;
        // Each digit moves the value up four bits: "1F" gives 1, then 16 + 15 = 31. Callers ask
        // for at most 8 digits, which just fill the 32 bits.
        v = (v << 4) | static_cast<uint32_t>(d);
        ++n;
    }
    if (n == 0) return false;
    *p += n;
    *value = v;
    return true;
}

bool Expect(const char** p, char c)
{
    if (**p != c) return false;
    ++*p;
    return true;
}

bool IsCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One decimal number as the C library's "%d" reads it (leading blanks, optional sign, digits),
// accepted only when its value is 0 to 255.
bool ReadByteDecimal(const char** p, uint32_t* value)
{
    const char* s = *p;
    while (IsCSpace(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = (*s == '-');
        ++s;
    }
    if (*s < '0' || *s > '9') return false;
    uint32_t v = 0;
    while (*s >= '0' && *s <= '9') {
        // Adding stops once the value exceeds 255, so a long run of digits cannot overflow:
        // "99999" stays at 999 and is refused below. The remaining digits are still skipped.
        if (v <= 255) v = v * 10 + static_cast<uint32_t>(*s - '0');
        ++s;
    }
    // "-0" passes, as its value is in range.
    if (v > 255 || (negative && v != 0)) return false;
    *p = s;
    *value = v;
    return true;
}

// Copies text (with its zero) to out when its length is less than size - 1.
bool CopyOut(const char* text, size_t len, char* out, int size)
{
    if (out == nullptr || size < 2) return false;
    // One byte more than the text and its zero is required: a MAC text of 17 characters needs size
    // 19.
    if (len >= static_cast<size_t>(size) - 1) return false;
    std::memcpy(out, text, len + 1);
    return true;
}

std::mutex g_TimeGuidLock;
uint64_t g_LastTimeGuidMs = 0;

uint64_t LocalWallClockMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    tm local{};
    time_t secs = ts.tv_sec;
    if (localtime_r(&secs, &local) != nullptr) {
        // With -1, mktime works out daylight saving itself. It reverses localtime_r, so the result
        // still counts from the epoch; if either call fails, the clock's own seconds are used.
        local.tm_isdst = -1;
        const time_t back = mktime(&local);
        if (back != static_cast<time_t>(-1)) secs = back;
    }
    return static_cast<uint64_t>(secs) * 1000u + ms;
}

}  // namespace

bool operator==(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

bool IsNullGuid(const GUID& guid)
{
    static const GUID kNull{};
    return guid == kNull;
}

bool CreateGuid(GUID* out)
{
    if (out == nullptr) return false;
    // Filled locally, so *out keeps its value when no random bytes can be had.
    GUID g{};
    if (!FillRandom(&g, sizeof g)) return false;
    // The low 12 bits stay random: 0xABCD becomes 0x4BCD.
    g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFFu) | 0x4000u);  // version 4
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3Fu) | 0x80u);  // RFC 4122 variant
    *out = g;
    return true;
}

bool CreateTimeGuid(GUID* out)
{
    if (!CreateGuid(out)) return false;
    uint64_t stamp;
    {
        // The clock is read under the lock too: the C library's time-zone state is shared.
        std::lock_guard<std::mutex> g(g_TimeGuidLock);
        const uint64_t now = LocalWallClockMs();
        // Stamps rise by at least 10 per call, even within one millisecond or after the clock is
        // set back: with 5000 stored and the clock at 5003 the stamp is 5013, and an immediate
        // second call gives 5023.
        if (g_LastTimeGuidMs < now) g_LastTimeGuidMs = now;
        g_LastTimeGuidMs += 10;
        stamp = g_LastTimeGuidMs;
    }
    // Stamp 5013 is split into 5 seconds and 13 milliseconds. Data3 and Data4 keep their random
    // content with the version and variant bits.
    out->Data1 = static_cast<uint32_t>(stamp / 1000u);
    out->Data2 = static_cast<uint16_t>(stamp % 1000u);
    return true;
}

bool CreateGuidFromBase(const GUID& base, unsigned short data3, GUID* out)
{
    if (IsNullGuid(base) || out == nullptr) return false;
    const GUID b = base;  // base and out may be the same object
    if (!CreateGuid(out)) return false;
    out->Data1 = b.Data1;
    out->Data2 = b.Data2;
    // The caller's data3 replaces the version bits set by CreateGuid; the overload without data3
    // keeps them. Data4 is fresh in both.
    out->Data3 = data3;
    return true;
}

bool CreateGuidFromBase(const GUID& base, GUID* out)
{
    if (IsNullGuid(base) || out == nullptr) return false;
    const GUID b = base;
    if (!CreateGuid(out)) return false;
    out->Data1 = b.Data1;
    out->Data2 = b.Data2;
    return true;
}

// out must have room for 39 bytes: 38 characters and the zero.
bool FormatGuid(const GUID& guid, char* out)
{
    if (out == nullptr) return false;
    std::snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return true;
}

std::string GuidToString(const GUID& guid)
{
    char buf[40] = {};
    FormatGuid(guid, buf);
    return buf;
}

// Failure gives the all-zero GUID, so a caller cannot tell bad text from a text of zeros.
GUID ParseGuid(const char* text)
{
    GUID result{};
    if (text == nullptr) return result;
    const size_t len = std::strlen(text);
    if (len < 2) return result;

    std::string braced;
    // A missing brace is added on either side, so that the parser below handles a single form.
    if (text[0] != '{') braced += '{';
    braced.append(text, len);
    if (text[len - 1] != '}') braced += '}';

    const char* p = braced.c_str();
    uint32_t d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    // Fields may be shorter than their full width, but a longer one fails, because the next
    // character is then a digit instead of the expected '-'.
    if (!Expect(&p, '{') || !ReadHex(&p, 8, &d1) || !Expect(&p, '-') || !ReadHex(&p, 4, &d2) ||
        !Expect(&p, '-') || !ReadHex(&p, 4, &d3) || !Expect(&p, '-') || !ReadHex(&p, 2, &b[0]) ||
        !ReadHex(&p, 2, &b[1]) || !Expect(&p, '-'))
        return result;
    for (int i = 2; i < 8; ++i)
        if (!ReadHex(&p, 2, &b[i])) return result;

    result.Data1 = d1;
    result.Data2 = static_cast<uint16_t>(d2);
    result.Data3 = static_cast<uint16_t>(d3);
    for (int i = 0; i < 8; ++i) result.Data4[i] = static_cast<uint8_t>(b[i]);
    return result;
}

bool FormatMac(const unsigned char mac[6], char* out, int size)
{
    if (mac == nullptr) return false;
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1],
                                mac[2], mac[3], mac[4], mac[5]);
    return CopyOut(buf, static_cast<size_t>(n), out, size);
}

bool ParseMac(const char* text, unsigned char mac[6])
{
    if (text == nullptr || mac == nullptr) return false;
    // Collected locally, so mac is untouched on failure. Single digits are accepted, as in
    // "1:2:3:4:5:6".
    unsigned char bytes[6];
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && !Expect(&p, ':')) return false;
        uint32_t v = 0;
        if (!ReadHex(&p, 2, &v)) return false;
        bytes[i] = static_cast<unsigned char>(v);
    }
    std::memcpy(mac, bytes, sizeof bytes);
    return true;
}

bool ParseIPv4(const char* text, unsigned int* addr)
{
    if (addr == nullptr) return false;
    *addr = 0;
    if (text == nullptr) return false;
    const char* p = text;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && !Expect(&p, '.')) return false;
        uint32_t v = 0;
        if (!ReadByteDecimal(&p, &v)) return false;
        value |= v << (8 * i);
    }
    *addr = value;
    return true;
}

bool FormatIPv4(unsigned int addr, char* out, int size)
{
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr & 0xFFu, (addr >> 8) & 0xFFu,
                                (addr >> 16) & 0xFFu, (addr >> 24) & 0xFFu);
    return CopyOut(buf, static_cast<size_t>(n), out, size);
}

bool FormatIPv6(const unsigned char addr[16], char* out, int size)
{
    if (addr == nullptr) return false;
    char buf[65] = {};
    // inet_ntop shortens runs of zeros, so the length varies and is measured afterwards.
    if (inet_ntop(AF_INET6, addr, buf, sizeof buf) == nullptr) return false;
    return CopyOut(buf, std::strlen(buf), out, size);
}

bool ParseIPv6(const char* text, unsigned char addr[16])
{
    if (text == nullptr || addr == nullptr) return false;
    unsigned char bytes[16];
    // inet_pton returns 0 for malformed text and -1 for an unsupported family, so only 1 is
    // success.
    if (inet_pton(AF_INET6, text, bytes) != 1) return false;
    std::memcpy(addr, bytes, sizeof bytes);
    return true;
}

bool CopyString(const std::string& src, std::string& dst)
{
    dst = src;
    return true;
}
