// SHA-1 (FIPS 180-1): plain functions over a context record, and a class giving hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

struct SHA1_CTX {
    uint32_t state[5];        // chaining value H0..H4
    uint32_t blocks;          // 64-byte blocks compressed so far
    unsigned char buffer[64]; // bytes not yet compressed; after SHA1Final the 20-byte digest
    int32_t used;             // bytes in buffer (0 to 64)
};

void SHA1Init(SHA1_CTX* ctx);
// Null `data` only compresses a full buffer.
void SHA1Update(SHA1_CTX* ctx, const void* data, size_t length);
// Pads and writes the digest (H0..H4 big-endian) into buffer[0..19]; the context is not reset.
void SHA1Final(SHA1_CTX* ctx);

class CSHA1 {
public:
    CSHA1();
    ~CSHA1();

    void Reset();
    void Update(const std::string& data);
    void Update(std::istream& in);
    // 40 lower-case hexadecimal digits; then Reset.
    std::string Final();

    // Digest of a file's bytes; a file that cannot be opened gives the digest of no bytes.
    static std::string FromFile(const std::string& fileName);

private:
    uint32_t m_Digest[5];
    std::string m_Buffer;
    uint64_t m_Transforms;
};
