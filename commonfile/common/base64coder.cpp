/*
 * Converts bytes to Base64 text and back, and formats numbers and UTF-8 text as plain ASCII. The
 * public methods check pointers and room and leave the work to the file-local helpers, which
 * compute lengths in 64 bits so that no 32-bit length overflows them. Two decoders follow
 * different rules for "=": Decode works in groups of four and goes on after it, while DecodeText
 * collects bits and stops there. The escaping path classifies each byte, decodes a sequence into a
 * code point and writes its decimal digits through a bounded sink. Nothing is kept between calls.
 */
#include "base64coder.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet value of every byte, -1 outside the alphabet. Indexed by the unsigned byte value.
constexpr std::array<signed char, 256> MakeDecodeTable()
{
    // Every entry is set to -1 first, because 0 is a valid value, that of "A".
    std::array<signed char, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[i] = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return t;
}
constexpr std::array<signed char, 256> kDecode = MakeDecodeTable();

inline int SextetOf(char c)
{
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative
    // index.
    return kDecode[static_cast<unsigned char>(c)];
}

// Text length (without the zero) of `len` encoded bytes.
inline uint64_t EncodedLength(uint64_t len)
{
    // Each started group of three bytes takes four characters: 4 bytes give 6 / 3 * 4 = 8.
    return (len + 2) / 3 * 4;
}

// Writes the text of `len` bytes and a zero; `out` holds EncodedLength(len) + 1 bytes.
void EncodeBytes(const unsigned char* data, size_t len, char* out)
{
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Three bytes form 24 bits that are cut into four sextets: "Man" is 0x4D616E, sextets 19,
        // 22, 5 and 46, text "TWFu".
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        *out++ = kAlphabet[(v >> 18) & 0x3F];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = kAlphabet[(v >> 6) & 0x3F];
        *out++ = kAlphabet[v & 0x3F];
    }
    // One byte left gives two characters and "==", two give three and "=". "M" is 0x4D0000 here,
    // sextets 19 and 16, text "TQ==".
    const size_t rest = len - i;
    if (rest == 1) {
        const uint32_t v = uint32_t(data[i]) << 16;
        *out++ = kAlphabet[(v >> 18) & 0x3F];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = '=';
        *out++ = '=';
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        *out++ = kAlphabet[(v >> 18) & 0x3F];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = kAlphabet[(v >> 6) & 0x3F];
        *out++ = '=';
    }
    *out = '\0';
}

bool EncodeInPlaceSized(char* buf, size_t len, uint64_t room)
{
    if (buf == nullptr)
        return false;
    const uint64_t textLen = EncodedLength(len);
    if (room < textLen + 1)
        return false;
    // The text is longer than its source, so encoding straight into `buf` would overwrite bytes
    // not yet read. The copy back includes the zero.
    std::string work(static_cast<size_t>(textLen) + 1, '\0');
    EncodeBytes(reinterpret_cast<const unsigned char*>(buf), len, &work[0]);
    std::memcpy(buf, work.data(), work.size());
    return true;
}

// Number of sextets DecodeText takes: alphabet characters before the end or the first "=".
size_t CountTextSextets(const char* text, size_t len)
{
    // Must skip and stop exactly as the loop in DecodeTextSized does, because the room check there
    // relies on this count.
    size_t n = 0;
    for (size_t i = 0; i < len && text[i] != '='; ++i)
        if (SextetOf(text[i]) >= 0)
            ++n;
    return n;
}

int DecodeTextSized(const char* text, size_t len, char* out, uint64_t room)
{
    if (out == nullptr || (text == nullptr && len != 0))
        return -1;
    // Rounded down, as leftover bits yield no byte: 7 sextets are 42 bits, so 5 bytes. Checking
    // before the loop means that a failure writes nothing.
    const uint64_t bytes = uint64_t(CountTextSextets(text, len)) * 6 / 8;
    if (bytes + 1 > room || bytes > uint64_t(INT_MAX))
        return -1;
    uint32_t acc = 0;
    int bits = 0;
    size_t written = 0;
    for (size_t i = 0; i < len && text[i] != '='; ++i) {
        const int v = SextetOf(text[i]);
        if (v < 0)
            continue;
        // At most 12 bits are pending at any time (6 left over plus 6 new), so keeping the low 16
        // loses none.
        acc = ((acc << 6) | uint32_t(v)) & 0xFFFFu;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    out[written] = '\0';
    return static_cast<int>(written);
}

// The recursion writes the higher digits first and moves the caller's pointer along. It adds no
// zero; a 32-bit value takes at most 10 digits.
void AppendDecimal(uint32_t v, char*& p)
{
    if (v >= 10)
        AppendDecimal(v / 10, p);
    *p++ = static_cast<char>('0' + v % 10);
}

// Bounded appender: keeps room for the terminating zero.
struct TextSink {
    char* out;
    size_t room;  // > 0
    size_t used = 0;
    void Put(char c)
    {
        // `used` never exceeds room - 1, so the caller can always write the zero at out[used].
        // Characters that do not fit are dropped silently.
        if (used + 1 < room)
            out[used++] = c;
    }
    void Put(const char* s)
    {
        if (s != nullptr)
            while (*s != '\0')
                Put(*s++);
    }
};

}  // namespace

CBase64Coder::CBase64Coder() = default;

CBase64Coder::~CBase64Coder() = default;

bool CBase64Coder::Encode(const unsigned char* data, unsigned int len, char* out, unsigned int* size)
{
    if (out == nullptr || size == nullptr || *size == 0)
        return false;
    if (data == nullptr && len != 0)
        return false;
    const uint64_t textLen = EncodedLength(len);
    if (uint64_t(*size) < textLen + 1)
        return false;
    EncodeBytes(data, len, out);
    *size = static_cast<unsigned int>(textLen);
    return true;
}

bool CBase64Coder::EncodeToString(const unsigned char* data, unsigned int len, std::string& out)
{
    out.clear();
    if (data == nullptr && len != 0)
        return false;
    // One character longer than the text, because EncodeBytes also writes a zero; pop_back removes
    // it again.
    std::string text(static_cast<size_t>(EncodedLength(len)) + 1, '\0');
    EncodeBytes(data, len, &text[0]);
    text.pop_back();
    out.swap(text);
    return true;
}

bool CBase64Coder::EncodeInPlace(char* buf, unsigned int len, unsigned int room)
{
    return EncodeInPlaceSized(buf, len, room);
}

void CBase64Coder::EncodeInPlace(char* text)
{
    if (text == nullptr)
        return;
    const size_t n = std::strlen(text);
    // Passes exactly the room needed, so the check inside holds; the real size of the buffer is
    // the caller's responsibility.
    EncodeInPlaceSized(text, n, EncodedLength(n) + 1);
}

bool CBase64Coder::Decode(const char* text, unsigned int len, unsigned char* out, unsigned int* size)
{
    if (size == nullptr || (text == nullptr && len != 0))
        return false;
    // A null `out` counts as no room, so the call fails at the first group that would yield a
    // byte.
    const uint64_t room = out != nullptr ? *size : 0;
    uint32_t acc = 0;
    int sextets = 0;
    // Bytes taken from each group. It is not restored after a group: "TQ==" lowers it to 1 and
    // yields the single byte 0x4D, and later groups yield at most one byte as well.
    int perGroup = 3;
    uint64_t written = 0;
    for (unsigned int i = 0; i < len; ++i) {
        int v;
        if (text[i] == '=') {
            v = 0;
            if (perGroup > 0)
                --perGroup;
        } else {
            v = SextetOf(text[i]);
            if (v < 0)
                continue;
        }
        acc = (acc << 6) | uint32_t(v);
        if (++sextets < 4)
            continue;
        // Checked before the group is written. On failure `size` keeps the value it had on entry.
        if (written + uint64_t(perGroup) > room)
            return false;
        if (perGroup >= 1)
            out[written] = static_cast<unsigned char>((acc >> 16) & 0xFF);
        if (perGroup >= 2)
            out[written + 1] = static_cast<unsigned char>((acc >> 8) & 0xFF);
        if (perGroup >= 3)
            out[written + 2] = static_cast<unsigned char>(acc & 0xFF);
        written += uint64_t(perGroup);
        acc = 0;
        sextets = 0;
    }
    *size = static_cast<unsigned int>(written);
    return true;
}

bool CBase64Coder::Decode(const std::string& text, unsigned char* out, unsigned int* size)
{
    // A longer text is refused, since the cast below would cut its length.
    if (text.size() > UINT_MAX)
        return false;
    return Decode(text.data(), static_cast<unsigned int>(text.size()), out, size);
}

int CBase64Coder::DecodeText(const char* text, unsigned int len, char* out, unsigned int room)
{
    return DecodeTextSized(text, len, out, room);
}

int CBase64Coder::DecodeText(const char* text, char* out)
{
    const size_t n = text != nullptr ? std::strlen(text) : 0;
    // The caller guarantees the room.
    return DecodeTextSized(text, n, out, UINT64_MAX);
}

int CBase64Coder::FormatDecimal(double value, char* out)
{
    // Clamped before the conversion, because converting a double outside the int32_t range is
    // undefined. The cast drops the fraction: -3.9 becomes -3.
    int32_t v;
    if (std::isnan(value))
        v = 0;
    else if (value >= 2147483647.0)
        v = INT32_MAX;
    else if (value <= -2147483648.0)
        v = INT32_MIN;
    else
        v = static_cast<int32_t>(value);
    char* p = out;
    uint32_t magnitude = static_cast<uint32_t>(v);
    if (v < 0) {
        *p++ = '-';
        // Negated as unsigned, so INT32_MIN gives 2147483648 without signed overflow. Its text is
        // the longest, 11 characters and the zero.
        magnitude = 0u - magnitude;
    }
    AppendDecimal(magnitude, p);
    *p = '\0';
    return static_cast<int>(p - out);
}

char* CBase64Coder::DecimalText(double value, char* out)
{
    FormatDecimal(value, out);
    return out;
}

int CBase64Coder::Utf8SequenceLength(unsigned char lead)
{
    // Judged by the value of the lead byte alone; the bytes that follow are not looked at.
    if (lead < 0x80)
        return 1;
    if (lead < 0xC0)
        return 0;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF8)
        return 4;
    if (lead < 0xFC)
        return 5;
    return 6;
}

int CBase64Coder::DecodeUtf8Sequence(const unsigned char* p, unsigned int* codePoint)
{
    const int n = Utf8SequenceLength(p[0]);
    unsigned int cp = 0;
    int read = n;
    if (n == 1) {
        cp = p[0];
    } else if (n > 1) {
        // The mask removes the length marker from the lead byte, and each later byte adds six
        // bits. E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
        cp = (p[0] & (0xFFu >> n)) << (6 * (n - 1));
        for (int i = 1; i < n; ++i) {
            if (p[i] == 0) {
                read = i;
                break;
            }
            cp += (p[i] & 0x3Fu) << (6 * (n - 1 - i));
        }
    }
    if (codePoint != nullptr)
        *codePoint = cp;
    return read;
}

unsigned int CBase64Coder::Utf8CodePoint(const unsigned char* p)
{
    unsigned int cp = 0;
    DecodeUtf8Sequence(p, &cp);
    return cp;
}

char* CBase64Coder::EscapeNonAscii(char* out, unsigned int room, const char* in, const char* prefix,
                                   const char* suffix)
{
    if (out == nullptr || room == 0)
        return out;
    TextSink sink{out, room};
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    // Moves one byte at a time, even after a whole sequence: the remaining bytes are continuation
    // bytes, which have length 0 and are skipped. A sequence cut short therefore never carries the
    // loop past the zero.
    for (; p != nullptr && *p != 0; ++p) {
        const int n = Utf8SequenceLength(*p);
        if (n == 0)
            continue;
        if (n == 1) {
            sink.Put(static_cast<char>(*p));
            continue;
        }
        // With prefix "&#" and suffix ";", the bytes C3 A9 give 3 * 64 + 41 = 233 and are written
        // as "&#233;".
        unsigned int cp = 0;
        DecodeUtf8Sequence(p, &cp);
        char digits[12];
        char* d = digits;
        AppendDecimal(cp, d);
        *d = '\0';
        sink.Put(prefix);
        sink.Put(digits);
        sink.Put(suffix);
    }
    out[sink.used] = '\0';
    return out;
}

char* CBase64Coder::EscapeNonAscii(char* out, const char* in, const char* prefix, const char* suffix)
{
    // The caller guarantees the room.
    return EscapeNonAscii(out, UINT_MAX, in, prefix, suffix);
}
