// Base64 (RFC 4648, standard alphabet, "=" padding) and a few small text helpers.
#pragma once

#include <string>

class CBase64Coder {
public:
    CBase64Coder();
    virtual ~CBase64Coder();

    // Encoding. `size` holds the room in `out` on entry, the text length (without the zero) on
    // success. Fails, writing nothing, for a null `out`/`size`, null `data` with a length, or a
    // room below (len + 2) / 3 * 4 + 1.
    static bool Encode(const unsigned char* data, unsigned int len, char* out, unsigned int* size);
    // Always succeeds except for null `data` with a non-zero length (then `out` is left empty).
    static bool EncodeToString(const unsigned char* data, unsigned int len, std::string& out);

    // Replaces the first `len` bytes of `buf` (any bytes) by their Base64 text and a zero.
    // Fails, leaving `buf` unchanged, when `room` is below (len + 2) / 3 * 4 + 1.
    bool EncodeInPlace(char* buf, unsigned int len, unsigned int room);
    // Zero-terminated text; the buffer must hold 4 * ceil(n / 3) + 1 bytes (n = its length).
    void EncodeInPlace(char* text);

    // Decoding. Characters outside the alphabet are skipped; "=" counts as a zero sextet and
    // lowers the bytes per group by one from then on (a group never yields fewer than 0).
    // An incomplete last group yields nothing. `size` holds the room on entry and the bytes
    // written on success; false only for lack of room (already written groups stay) or a null
    // `size` / `text` with a length.
    static bool Decode(const char* text, unsigned int len, unsigned char* out, unsigned int* size);
    static bool Decode(const std::string& text, unsigned char* out, unsigned int* size);

    // Decodes up to the end of the text (`len` bytes) or the first "=", skipping characters
    // outside the alphabet; writes the complete bytes and a zero. Returns the number of bytes,
    // or -1 (writing nothing) when `out` is null or cannot hold them and the zero.
    int DecodeText(const char* text, unsigned int len, char* out, unsigned int room);
    // Zero-terminated text; `out` must hold 3 * n / 4 + 1 bytes (n = text length).
    int DecodeText(const char* text, char* out);

    // Text helpers.
    // Decimal digits of the value truncated to 32 bits (NaN gives 0, values outside the range
    // are clamped), a "-" first for a negative value; returns the characters written before the
    // zero. `out` needs 12 bytes.
    int FormatDecimal(double value, char* out);
    char* DecimalText(double value, char* out);
    // Length of the UTF-8 sequence that `lead` starts: 0 for a continuation byte, 1 to 6.
    int Utf8SequenceLength(unsigned char lead);
    // Code point of the sequence at `p`; returns the bytes read, which is the sequence length
    // unless a zero byte cuts the sequence short (the missing bytes count as zero bits and
    // nothing past the zero is read). A continuation byte gives code point 0 and returns 0.
    int DecodeUtf8Sequence(const unsigned char* p, unsigned int* codePoint);
    unsigned int Utf8CodePoint(const unsigned char* p);
    // Copies `in`, replacing every multi-byte UTF-8 sequence by prefix + decimal code point +
    // suffix (null prefix or suffix: empty). The sized form writes at most room - 1 characters
    // and always a zero (null `out` or room 0: nothing); both return `out`.
    char* EscapeNonAscii(char* out, unsigned int room, const char* in, const char* prefix,
                         const char* suffix);
    // `out` must be large enough for the whole result and its zero.
    char* EscapeNonAscii(char* out, const char* in, const char* prefix, const char* suffix);
};
