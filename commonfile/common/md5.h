// MD5 (RFC 1321), giving the digest as 32 hexadecimal digits.
#pragma once

#include <cstdint>

struct MD5_CTX {
    uint32_t state[4];        // A, B, C, D
    uint32_t count[2];        // message length in bits, low word first
    unsigned char buffer[64]; // bytes not yet compressed
};

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen);
void MD5Transform(uint32_t state[4], const unsigned char block[64]);
// Pads, then writes the 32 digits and a zero (upper- or lower-case) and zeroes the context.
// The sized form fails, writing nothing and leaving the context as it was, when `hexOut` is
// null or `hexSize` is below 33.
bool MD5Final(char* hexOut, unsigned int hexSize, MD5_CTX* context, bool upper);
void MD5Final(char* hexOut, MD5_CTX* context, bool upper);  // hexOut: 33 bytes

// The digest of `len` bytes (any bytes, zeros too) as 32 hexadecimal digits and a zero.
// The sized form fails, writing nothing, when `out` is null, `outSize` is below 33, or
// `data` is null with a non-zero length.
bool CalcMD5Hex(const void* data, unsigned int len, char* out, unsigned int outSize, bool upper);
void CalcMD5Hex(const void* data, unsigned int len, char* out, bool upper);  // out: 33 bytes
// Keeps a size passed without the case flag from converting silently to `upper`.
template <typename T>
void CalcMD5Hex(const void* data, unsigned int len, char* out, T upper) = delete;
