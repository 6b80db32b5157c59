/*
 * Computes SHA-1 digests through two interfaces that share one compression routine: functions over
 * an SHA1_CTX, and the class CSHA1. Both collect input in a 64-byte buffer, compress it whenever
 * it fills, and count the compressed blocks so that the final step can append the message length
 * in bits. A context must be started with SHA1Init and ends with a binary digest in its own
 * buffer, while the class starts itself, returns hexadecimal text and is then ready for a new
 * message.
 */
#include "sha1.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

const uint32_t kInitial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

inline uint32_t RotateLeft(uint32_t x, int n)
{
    // Needs n from 1 to 31, because shifting a 32-bit value by 32 is undefined; the calls here
    // pass 1, 5 and 30.
    return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadBigEndian(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void StoreBigEndian(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The 80-step compression of sixteen message words into the chaining value.
void Compress(uint32_t h[5], const uint32_t words[16])
{
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = words[t];
    // Each further word is built from four earlier ones: w[16] comes from w[13], w[8], w[2] and
    // w[0].
    for (int t = 16; t < 80; ++t)
        w[t] = RotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // The sums wrap modulo 2^32, as SHA-1 requires. temp must be formed before the shifts
        // below overwrite a and e.
        const uint32_t temp = RotateLeft(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void CompressBytes(uint32_t h[5], const unsigned char* block)
{
    uint32_t words[16];
    for (int i = 0; i < 16; ++i)
        words[i] = LoadBigEndian(block + 4 * i);
    Compress(h, words);
}

void CompressFullBuffer(SHA1_CTX* ctx)
{
    if (ctx->used == 64) {
        CompressBytes(ctx->state, ctx->buffer);
        ctx->used = 0;
        ++ctx->blocks;
    }
}

}  // namespace

void SHA1Init(SHA1_CTX* ctx)
{
    std::memcpy(ctx->state, kInitial, sizeof(kInitial));
    ctx->blocks = 0;
    ctx->used = 0;
}

void SHA1Update(SHA1_CTX* ctx, const void* data, size_t length)
{
    CompressFullBuffer(ctx);
    if (data == nullptr)
        return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (ctx->used > 0) {
        const size_t take = std::min(length, size_t(64 - ctx->used));
        std::memcpy(ctx->buffer + ctx->used, p, take);
        ctx->used += static_cast<int32_t>(take);
        p += take;
        length -= take;
        CompressFullBuffer(ctx);
        if (length == 0)
            return;
    }
    // Reached only with an empty buffer, so whole blocks are compressed straight from the caller's
    // memory without a copy.
    for (; length >= 64; p += 64, length -= 64) {
        CompressBytes(ctx->state, p);
        ++ctx->blocks;
    }
    std::memcpy(ctx->buffer, p, length);
    ctx->used = static_cast<int32_t>(length);
}

void SHA1Final(SHA1_CTX* ctx)
{
    CompressFullBuffer(ctx);
    // Taken before the padding is added, which must not count: one compressed block and 3 buffered
    // bytes give 67 * 8 = 536 bits.
    const uint64_t bitCount = (uint64_t(ctx->blocks) * 64 + uint64_t(ctx->used)) * 8;
    int used = ctx->used;
    ctx->buffer[used++] = 0x80;
    // The length occupies bytes 56 to 63. With 55 buffered bytes the marker makes 56 and one block
    // is enough; with 56 it makes 57, so this block is zero-filled and compressed, and the length
    // goes into another.
    if (used > 56) {
        std::memset(ctx->buffer + used, 0, 64 - used);
        CompressBytes(ctx->state, ctx->buffer);
        used = 0;
    }
    std::memset(ctx->buffer + used, 0, 56 - used);
    StoreBigEndian(ctx->buffer + 56, static_cast<uint32_t>(bitCount >> 32));
    StoreBigEndian(ctx->buffer + 60, static_cast<uint32_t>(bitCount));
    CompressBytes(ctx->state, ctx->buffer);
    for (int i = 0; i < 5; ++i)
        StoreBigEndian(ctx->buffer + 4 * i, ctx->state[i]);
    std::memset(ctx->buffer + 20, 0, 44);
    ctx->used = 0;
}

CSHA1::CSHA1()
{
    Reset();
}

CSHA1::~CSHA1() = default;

void CSHA1::Reset()
{
    std::memcpy(m_Digest, kInitial, sizeof(kInitial));
    m_Buffer.clear();
    m_Transforms = 0;
}

void CSHA1::Update(const std::string& data)
{
    std::istringstream in(data);
    Update(in);
}

void CSHA1::Update(std::istream& in)
{
    char piece[64];
    while (in) {
        // Between calls m_Buffer holds fewer than 64 bytes, so at least one byte is requested. A
        // short read at the end of the stream still hands over its bytes through gcount.
        in.read(piece, static_cast<std::streamsize>(64 - m_Buffer.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        m_Buffer.append(piece, static_cast<size_t>(got));
        if (m_Buffer.size() == 64) {
            CompressBytes(m_Digest, reinterpret_cast<const unsigned char*>(m_Buffer.data()));
            ++m_Transforms;
            m_Buffer.clear();
        }
    }
}

std::string CSHA1::Final()
{
    const uint64_t bitCount = (m_Transforms * 64 + m_Buffer.size()) * 8;
    m_Buffer.push_back(static_cast<char>(0x80));
    const size_t noted = m_Buffer.size();
    m_Buffer.resize(64, '\0');
    uint32_t words[16];
    for (int i = 0; i < 16; ++i)
        words[i] = LoadBigEndian(reinterpret_cast<const unsigned char*>(m_Buffer.data()) + 4 * i);
    // The marker is included in noted, so 57 or more means it reaches into the length field and a
    // second block, zero up to the length, is needed.
    if (noted > 56) {
        Compress(m_Digest, words);
        for (int i = 0; i < 14; ++i)
            words[i] = 0;
    }
    words[14] = static_cast<uint32_t>(bitCount >> 32);
    words[15] = static_cast<uint32_t>(bitCount);
    Compress(m_Digest, words);

    char hex[41];
    // Each call writes eight digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[40].
    for (int i = 0; i < 5; ++i)
        std::snprintf(hex + 8 * i, 9, "%08x", static_cast<unsigned int>(m_Digest[i]));
    std::string result(hex, 40);
    Reset();
    return result;
}

std::string CSHA1::FromFile(const std::string& fileName)
{
    CSHA1 sha;
    std::ifstream file(fileName, std::ios::in | std::ios::binary);
    if (file)
        sha.Update(file);
    return sha.Final();
}
