/*
 * Checks both SHA-1 forms, the context functions and the CSHA1 class, against digests from outside
 * the code: Python's hashlib, the sha1sum program and published examples. The fixture gives each
 * test its own temporary directory; inputs go there as files, an external command reads them, and
 * its output lines become the expected digests. All comparisons are made on lower-case hex text,
 * so PlainSha1 converts the raw context bytes while CSHA1 already returns hex. Random inputs come
 * from fixed seeds, so a failing case can be repeated.
 */
#include "sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string ToHex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < n; ++i) {
        // High four bits first, so 0xa9 gives "a9". The bytes must be unsigned: a negative char
        // would index before the digit table.
        hex.push_back(digits[p[i] >> 4]);
        hex.push_back(digits[p[i] & 0x0F]);
    }
    return hex;
}

std::string ToHex(const std::string& s)
{
    return ToHex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Output lines of a command built from a fixed program and our own temporary paths.
std::vector<std::string> RunLines(const std::string& cmd)
{
    // Lines are read in pieces of at most 511 characters, so a longer one would come back as
    // several entries. A nonzero exit status fails the test, but the lines read so far are still
    // returned.
    std::vector<std::string> lines;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof(line), p) != nullptr)
            lines.emplace_back(line, std::strcspn(line, "\n"));
        EXPECT_EQ(pclose(p), 0) << cmd;
    } else {
        ADD_FAILURE() << "cannot run " << cmd;
    }
    return lines;
}

class Sha1 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so the template has to sit in a
        // writable array; it needs 21 of the 32 bytes.
        std::strcpy(m_Dir, "/tmp/dvt_sha1_XXXXXX");
        ASSERT_NE(mkdtemp(m_Dir), nullptr);
    }
    void TearDown() override
    {
        for (const std::string& f : m_Files)
            std::remove(f.c_str());
        // rmdir removes only an empty directory, so the files recorded by WriteFile must be
        // deleted first.
        rmdir(m_Dir);
    }
    std::string WriteFile(const std::string& name, const std::string& content)
    {
        const std::string path = std::string(m_Dir) + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a command reads it.
        std::ofstream(path, std::ios::binary) << content;
        m_Files.push_back(path);
        return path;
    }
    // One hashlib.sha1 hex digest per input, computed by /usr/bin/python3.
    std::vector<std::string> PythonSha1(const std::vector<std::string>& inputs)
    {
        // Hex keeps newlines and NUL bytes inside an input from breaking the one-line-per-input
        // format. An empty input becomes an empty line, which fromhex turns into no bytes.
        std::string hexLines;
        for (const std::string& s : inputs)
            hexLines += ToHex(s) + "\n";
        const std::string in = WriteFile("in.txt", hexLines);
        const std::string script = WriteFile(
            "ref.py", "import hashlib, sys\n"
                      "for line in open(sys.argv[1]):\n"
                      "    print(hashlib.sha1(bytes.fromhex(line.strip())).hexdigest())\n");
        std::vector<std::string> lines = RunLines("/usr/bin/python3 " + script + " " + in);
        EXPECT_EQ(lines.size(), inputs.size());
        // Keeps indexing by input valid when the command fails: missing digests become empty
        // strings, which match no real digest.
        lines.resize(inputs.size());
        return lines;
    }

    char m_Dir[32];
    std::vector<std::string> m_Files;
};

// The standard fixes the mt19937 sequence, so the same length and seed give the same bytes
// everywhere.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

std::string PlainSha1(const std::string& data)
{
    std::vector<unsigned char> buf(data.begin(), data.end());  // exact heap block, no terminator
    SHA1_CTX ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    SHA1Init(&ctx);
    SHA1Update(&ctx, buf.data(), buf.size());
    SHA1Final(&ctx);
    // After SHA1Final the digest is read from the start of ctx.buffer, 20 bytes or 40 hex digits.
    return ToHex(ctx.buffer, 20);
}

std::string ClassSha1(const std::string& data)
{
    CSHA1 sha;
    sha.Update(data);
    return sha.Final();
}

TEST_F(Sha1, BothFormsMatchHashlib)
{
    std::vector<std::string> inputs;
    // Padding adds one marker byte and an 8-byte length to fill 64-byte blocks: 55 + 9 = 64 still
    // fits one block, while 56 needs a second. 119 and 120 straddle the next such limit.
    for (size_t n : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129})
        inputs.push_back(RandomBytes(n, 3000 + unsigned(n)));
    inputs.push_back(std::string(64, '\0'));
    inputs.push_back(std::string("\0\x80\xff\0\x7f\xfe", 6));
    inputs.push_back(std::string(55, '\xff'));
    inputs.push_back(RandomBytes(1000003, 13));
    const std::vector<std::string> ref = PythonSha1(inputs);
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE("length " + std::to_string(inputs[i].size()));
        EXPECT_EQ(PlainSha1(inputs[i]), ref[i]);
        EXPECT_EQ(ClassSha1(inputs[i]), ref[i]);
    }
}

TEST_F(Sha1, StandardExamples)
{
    // The examples of FIPS 180-1, appendices A and B, and the empty message.
    const std::pair<std::string, const char*> cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlainSha1(c.first), c.second) << c.first.size();
        EXPECT_EQ(ClassSha1(c.first), c.second) << c.first.size();
    }
}

TEST_F(Sha1, PiecewiseUpdatesGiveTheSameDigest)
{
    const std::string data = RandomBytes(1000, 17);
    const std::string ref = PythonSha1({data})[0];
    for (size_t piece : {1, 3, 55, 56, 63, 64, 65, 130}) {
        SCOPED_TRACE(piece);
        SHA1_CTX ctx;
        std::memset(&ctx, 0, sizeof(ctx));
        SHA1Init(&ctx);
        CSHA1 sha;
        for (size_t at = 0; at < data.size(); at += piece) {
            // The last piece may be short: with pieces of 130, seven take 910 bytes and the eighth
            // has 90.
            const size_t n = std::min(piece, data.size() - at);
            std::vector<unsigned char> chunk(data.begin() + long(at), data.begin() + long(at + n));
            SHA1Update(&ctx, chunk.data(), n);
            SHA1Update(&ctx, nullptr, 100);  // null data only compresses a full buffer
            sha.Update(std::string(chunk.begin(), chunk.end()));
        }
        SHA1Final(&ctx);
        EXPECT_EQ(ToHex(ctx.buffer, 20), ref);
        EXPECT_EQ(sha.Final(), ref);
    }
    // Reading an input stream in several calls.
    CSHA1 sha;
    // 100 is not a multiple of 64, so the second stream must carry on from a block holding 36
    // bytes.
    std::istringstream first(data.substr(0, 100)), second(data.substr(100));
    sha.Update(first);
    sha.Update(second);
    EXPECT_EQ(sha.Final(), ref);
}

TEST_F(Sha1, ClassStartsAfreshAfterFinal)
{
    const std::string a = RandomBytes(70, 1), b = "second message";
    const std::vector<std::string> ref = PythonSha1({a, b});
    CSHA1 sha;
    sha.Update(a);
    EXPECT_EQ(sha.Final(), ref[0]);
    sha.Update(b);
    EXPECT_EQ(sha.Final(), ref[1]);
    // Final also resets, so calling it again at once gives the digest of the empty message.
    EXPECT_EQ(sha.Final(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    sha.Update("discarded");
    sha.Reset();
    sha.Update(b);
    EXPECT_EQ(sha.Final(), ref[1]);
}

TEST_F(Sha1, StringWithZeroBytesIsHashedWhole)
{
    const std::string withZeros("ab\0cd\0\0", 7);
    const std::string ref = PythonSha1({withZeros})[0];
    EXPECT_EQ(ClassSha1(withZeros), ref);
    EXPECT_EQ(PlainSha1(withZeros), ref);
    EXPECT_NE(ref, ClassSha1("ab"));
}

TEST_F(Sha1, FromFileMatchesSha1sum)
{
    const std::string path = WriteFile("data.bin", RandomBytes(10000, 23));
    const std::vector<std::string> lines = RunLines("/usr/bin/sha1sum " + path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(CSHA1::FromFile(path), lines[0].substr(0, 40));
    // A file that cannot be opened yields the digest of the empty message, so the result alone
    // does not tell it from an empty file.
    EXPECT_EQ(CSHA1::FromFile(std::string(m_Dir) + "/missing"),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
