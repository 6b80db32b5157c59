/*
 * Compares the MD5 routines with digests from Python's hashlib and from RFC 1321. Generated inputs
 * are written hex-encoded to a temporary file, one interpreter run prints one digest per line, and
 * the lines are matched to the inputs by index, so both lists must keep the same order and length.
 * Other tests feed a context in pieces, check that a refused call writes nothing, and check that
 * finishing a digest wipes the context. A compile-time check keeps a size from passing as the case
 * flag.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

// A size passed where the case flag belongs does not compile.
template <typename T, typename = void>
struct TakesAsCaseFlag : std::false_type {};
// Chosen when a call with T as the fourth argument compiles; otherwise void_t removes it and the
// false primary remains. The sized form takes the buffer size in that same position, so a call
// ending in 33 with the flag forgotten would otherwise convert 33 to true and silently run the
// unsized form.
template <typename T>
struct TakesAsCaseFlag<T, std::void_t<decltype(CalcMD5Hex(nullptr, 0u, static_cast<char*>(nullptr),
                                                           std::declval<T>()))>> : std::true_type {};
static_assert(TakesAsCaseFlag<bool>::value, "the case flag is accepted");
static_assert(!TakesAsCaseFlag<int>::value, "an int is not taken as the case flag");
static_assert(!TakesAsCaseFlag<unsigned int>::value, "a size is not taken as the case flag");

std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Reading as unsigned char keeps bytes from 0x80 up positive, so the shift yields 0 to 15:
    // 0xff gives index 15 twice, "ff".
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0x0F]);
    }
    return hex;
}

std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One hashlib.md5 hex digest per input, computed by /usr/bin/python3.
std::vector<std::string> PythonMd5(const std::vector<std::string>& inputs)
{
    // A writable array, because mkdtemp replaces the six X in place.
    char dir[] = "/tmp/dvt_md5_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        // One empty string per input, so that callers can still index by input and simply fail
        // their comparisons.
        return std::vector<std::string>(inputs.size());
    }
    const std::string scriptPath = std::string(dir) + "/ref.py";
    const std::string inputPath = std::string(dir) + "/in.txt";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python starts.
    std::ofstream(scriptPath) << "import hashlib, sys\n"
                                 "for line in open(sys.argv[1]):\n"
                                 "    print(hashlib.md5(bytes.fromhex(line.strip())).hexdigest())\n";
    {
        // The inner block closes the file before the command runs. An empty input becomes an empty
        // line, which still produces a digest line and keeps the indexes aligned.
        std::ofstream in(inputPath);
        for (const std::string& s : inputs)
            in << ToHex(s) << '\n';
    }
    std::vector<std::string> lines;
    const std::string cmd = "/usr/bin/python3 " + scriptPath + " " + inputPath;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), p) != nullptr)
            lines.emplace_back(line, std::strcspn(line, "\n"));
        // popen succeeds once the shell starts, so a missing interpreter or a script error shows
        // up here as a non-zero exit status.
        EXPECT_EQ(pclose(p), 0) << "python3 reference failed";
    } else {
        ADD_FAILURE() << "cannot run /usr/bin/python3";
    }
    std::remove(scriptPath.c_str());
    std::remove(inputPath.c_str());
    rmdir(dir);
    EXPECT_EQ(lines.size(), inputs.size());
    lines.resize(inputs.size());
    return lines;
}

std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

std::vector<std::string> Inputs()
{
    std::vector<std::string> v;
    // Padding adds one byte and an 8-byte length: 55 + 1 + 8 fills a 64-byte block exactly, while
    // 56 spills into a second. 119 and 120 do the same at the end of the second block.
    for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129})
        v.push_back(RandomBytes(n, 2000 + unsigned(n)));
    v.push_back(std::string(64, '\0'));
    // The explicit length is needed because the literal starts with a zero byte; without it the
    // string would be empty.
    v.push_back(std::string("\0\x80\xff\0\x7f\xfe", 6));
    v.push_back(std::string(56, '\xff'));
    v.push_back(RandomBytes(1000003, 11));
    return v;
}

std::string Md5Of(const std::string& data, bool upper)
{
    // Input copied to a heap block of its exact size, no terminator.
    std::vector<unsigned char> buf(data.begin(), data.end());
    char out[33];
    CalcMD5Hex(buf.data(), unsigned(buf.size()), out, upper);
    return std::string(out);
}

TEST(Md5, MatchesHashlibInBothCasesAndForms)
{
    const std::vector<std::string> inputs = Inputs();
    const std::vector<std::string> ref = PythonMd5(inputs);
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE("length " + std::to_string(inputs[i].size()));
        EXPECT_EQ(Md5Of(inputs[i], false), ref[i]);
        EXPECT_EQ(Md5Of(inputs[i], true), Upper(ref[i]));

        std::vector<char> out(33, 'X');
        EXPECT_TRUE(CalcMD5Hex(inputs[i].data(), unsigned(inputs[i].size()), out.data(), 33, false));
        EXPECT_EQ(std::string(out.data()), ref[i]);
    }
}

TEST(Md5, PiecewiseUpdatesGiveTheSameDigest)
{
    const std::string data = RandomBytes(1000, 5);
    const std::vector<std::string> ref = PythonMd5({data});
    // Small pieces fill a block gradually, 64 stays aligned with the blocks, 65 shifts the offset
    // by one each time, and 200 spans several blocks in one update.
    for (size_t piece : {1, 3, 55, 63, 64, 65, 200}) {
        SCOPED_TRACE(piece);
        MD5_CTX ctx;
        MD5Init(&ctx);
        for (size_t at = 0; at < data.size(); at += piece) {
            const size_t n = std::min(piece, data.size() - at);
            // A separate heap block per piece, so that a read past its n bytes leaves the
            // allocation.
            std::vector<unsigned char> chunk(data.begin() + long(at), data.begin() + long(at + n));
            MD5Update(&ctx, chunk.data(), unsigned(n));
            MD5Update(&ctx, nullptr, 0);
        }
        char out[33];
        MD5Final(out, &ctx, false);
        EXPECT_EQ(std::string(out), ref[0]);
    }
}

TEST(Md5, Rfc1321TestSuite)
{
    // The test suite of RFC 1321, appendix A.5.
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Md5Of(c.first, false), c.second) << c.first;
        EXPECT_EQ(Md5Of(c.first, true), Upper(c.second)) << c.first;
    }
    // Empty input without a buffer at all.
    char out[33];
    CalcMD5Hex(nullptr, 0, out, true);
    EXPECT_STREQ(out, "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Md5, SizedFormsRefuseShortOrMissingBuffers)
{
    char out[40];
    std::memset(out, 'X', sizeof(out));
    // 32 bytes hold the digits but not the terminator, so 33 is the smallest size accepted.
    EXPECT_FALSE(CalcMD5Hex("abc", 3, out, 32, false));
    EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), 'X'));
    EXPECT_FALSE(CalcMD5Hex("abc", 3, nullptr, 33, false));
    EXPECT_FALSE(CalcMD5Hex(nullptr, 3, out, 33, false));
    EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), 'X'));
    EXPECT_TRUE(CalcMD5Hex("abc", 3, out, 33, true));
    EXPECT_STREQ(out, "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(out[33], 'X');

    // A refused MD5Final leaves the context usable.
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>("abc"), 3);
    EXPECT_FALSE(MD5Final(out, 32, &ctx, false));
    EXPECT_TRUE(MD5Final(out, 33, &ctx, false));
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, FinalZeroesTheContext)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>("secret"), 6);
    char out[33];
    MD5Final(out, &ctx, false);
    // Six bytes do not complete a 64-byte block, so the context has to hold them until the final
    // step; the raw bytes are checked to show that nothing of them stays behind.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&ctx);
    EXPECT_TRUE(std::all_of(p, p + sizeof(ctx), [](unsigned char c) { return c == 0; }));
}

}  // namespace
