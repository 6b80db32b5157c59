/*
 * Checks CBase64Coder against Python's own base64 and UTF-8 handling, then pins its room, failure
 * and padding rules with fixed expected values. In the comparison tests RunPython writes the
 * inputs as hex to a file, runs a short script over them and returns one line per input, so ref[i]
 * belongs to input i. Many output buffers are cut to the exact room and prefilled with 'X' or
 * 0xAA, so a byte written too far or a missing terminator shows up. Random data come from fixed
 * seeds, so a failure repeats. The comparisons need /usr/bin/python3 and a writable /tmp.
 */
#include "base64coder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- independent reference: Python's standard library --------------------------------------

std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Taking bytes as unsigned char keeps values above 0x7F from turning negative, so both halves
    // index within 0 to 15: 0xC3 gives digits[12] and digits[3], "c3".
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0x0F]);
    }
    return hex;
}

// Undoes Python's bytes.hex(): "4142" becomes "AB" and an empty line an empty string. The i + 1
// bound drops a lone last digit; std::stoi throws on a pair such as "zz".
std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Runs `script` with /usr/bin/python3; the script reads sys.argv[1], one hex-encoded input per
// line, and prints one result line per input.
std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& inputs)
{
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal. A directory per call keeps concurrent test processes out of each
    // other's files.
    char dir[] = "/tmp/dvt_b64_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return {};
    }
    const std::string scriptPath = std::string(dir) + "/ref.py";
    const std::string inputPath = std::string(dir) + "/in.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(scriptPath) << script;
    {
        std::ofstream in(inputPath);
        // Hex keeps newlines and zero bytes inside an input from breaking the one-line-per-input
        // format. An empty input still writes a blank line, so the numbering holds.
        for (const std::string& s : inputs)
            in << ToHex(s) << '\n';
    }
    const std::string cmd = "/usr/bin/python3 " + scriptPath + " " + inputPath;
    std::string output;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char chunk[65536];
        size_t n;
        // Reading to the end before pclose lets the script finish writing. The result can exceed
        // one chunk: 100003 bytes encode to 133340 characters. append takes n because chunk has no
        // terminator.
        while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0)
            output.append(chunk, n);
        // pclose returns the exit status of the command, so an exception in the script counts as a
        // failure here even if some lines were printed.
        EXPECT_EQ(pclose(p), 0) << "python3 reference failed";
    } else {
        ADD_FAILURE() << "cannot run /usr/bin/python3";
    }
    std::remove(scriptPath.c_str());
    std::remove(inputPath.c_str());
    // rmdir removes only an empty directory, so both files have to go first.
    rmdir(dir);
    std::vector<std::string> lines;
    size_t start = 0;
    // Text counts as a line once its newline is found, and blank lines are kept: "a\n\nb\n" gives
    // "a", "" and "b". The blank one matters, since an empty input has an empty result.
    for (size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(output.substr(start, nl - start));
    EXPECT_EQ(lines.size(), inputs.size()) << "python3 reference gave a wrong number of lines";
    // Pads a short result with empty strings so that callers can still index it by input number;
    // the mismatch has already been recorded as a failure above.
    lines.resize(inputs.size());
    return lines;
}

const char kPyEncode[] = R"(import base64, sys
for line in open(sys.argv[1]):
    print(base64.b64encode(bytes.fromhex(line.strip())).decode())
)";

// Non-strict decoding: characters outside the alphabet are discarded.
const char kPyDecodeLenient[] = R"(import base64, sys
for line in open(sys.argv[1]):
    print(base64.b64decode(bytes.fromhex(line.strip()), validate=False).hex())
)";

// What a decoder that stops at the first "=" and keeps only complete bytes yields: the alphabet
// characters before the first "=", completed to whole groups with padding for Python's decoder.
const char kPyDecodeToFirstPad[] = R"(import base64, sys, string
alpha = (string.ascii_letters + string.digits + '+/').encode()
for line in open(sys.argv[1]):
    t = bytes.fromhex(line.strip()).split(b'=')[0]
    t = bytes(c for c in t if c in alpha)
    if len(t) % 4 == 1:
        t = t[:-1]
    t += b'=' * (-len(t) % 4)
    print(base64.b64decode(t).hex())
)";

// Uses the low 8 bits of one generator draw per byte. The C++ standard fixes the mt19937 sequence,
// so the same n and seed give the same bytes on each run and platform.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

struct Input {
    std::string name;
    std::string bytes;
};

// Lengths around the group (3) and block (64) boundaries, binary bytes, one large input.
std::vector<Input> BinaryInputs()
{
    std::vector<Input> v;
    // Each trio of neighbouring lengths covers the three remainders modulo 3. 55, 56 and 57 bytes
    // all encode to 76 characters, with two, one and no "=" at the end.
    for (size_t n : {0, 1, 2, 3, 4, 5, 55, 56, 57, 63, 64, 65, 127, 128, 129})
        v.push_back({"random" + std::to_string(n), RandomBytes(n, 1000 + unsigned(n))});
    v.push_back({"zeros", std::string(10, '\0')});
    // The explicit length 6 is needed: built from the literal alone, the string would stop at the
    // leading zero byte and be empty.
    v.push_back({"zero_first_and_last", std::string("\0abc\xff\0", 6)});
    std::string all;
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    v.push_back({"all_byte_values", all});
    v.push_back({"high_bytes", std::string("\x80\xff\xfe\xc3\xa9\x90", 6)});
    v.push_back({"text", "Aladdin:open sesame"});
    v.push_back({"large_random", RandomBytes(100003, 7)});
    return v;
}

// Room for the encoded text and its zero: 4 characters per started group of 3, plus 1. For n = 20,
// 22 / 3 = 7 groups give 28 + 1 = 29; for n = 0 it is 1.
unsigned int Room(size_t n)
{
    return static_cast<unsigned int>((n + 2) / 3 * 4 + 1);
}

// The pointer lives only as long as the string behind it. With a literal, as in U(""), that is a
// temporary which lasts until the end of the calling expression.
const unsigned char* U(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// ---- encoding and decoding against the reference --------------------------------------------

TEST(Base64Coder, AllFormsMatchPythonOverBoundaryAndBinaryInputs)
{
    const std::vector<Input> inputs = BinaryInputs();
    std::vector<std::string> raw;
    for (const Input& in : inputs)
        raw.push_back(in.bytes);
    const std::vector<std::string> ref = RunPython(kPyEncode, raw);

    CBase64Coder coder;
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i].name);
        const std::string& data = inputs[i].bytes;
        const std::string& text = ref[i];
        // Stops the test before any buffer is sized if the reference length is off, for instance
        // when a failed script left an empty line for non-empty data.
        ASSERT_EQ(Room(data.size()), text.size() + 1);

        // Encode with exactly the room it needs; the buffer is a heap block of that size.
        std::vector<char> out(text.size() + 1, 'X');
        // The size argument works both ways: going in it is the room including the terminator,
        // coming out the number of characters without it.
        unsigned int size = static_cast<unsigned int>(out.size());
        ASSERT_TRUE(CBase64Coder::Encode(U(data), unsigned(data.size()), out.data(), &size));
        EXPECT_EQ(size, text.size());
        EXPECT_EQ(std::string(out.data()), text);

        std::string s = "stale";
        EXPECT_TRUE(CBase64Coder::EncodeToString(U(data), unsigned(data.size()), s));
        EXPECT_EQ(s, text);

        // Sized in-place form: any bytes, exact room.
        std::vector<char> inPlace(text.size() + 1, 'X');
        // Input and output share this buffer, so the raw bytes go to its front and the encoder has
        // to expand them without overwriting input it has yet to read.
        std::memcpy(inPlace.data(), data.data(), data.size());
        ASSERT_TRUE(coder.EncodeInPlace(inPlace.data(), unsigned(data.size()), unsigned(inPlace.size())));
        EXPECT_EQ(std::string(inPlace.data()), text);

        // Decode from a buffer without terminator (sized form) and from the string form.
        std::vector<char> textBuf(text.begin(), text.end());
        std::vector<unsigned char> bytes(data.size() + 1, 0xAA);
        // Decode adds no terminator, so the exact room is the byte count itself; the extra element
        // of the vector is a canary that must keep 0xAA.
        size = static_cast<unsigned int>(data.size());
        ASSERT_TRUE(CBase64Coder::Decode(textBuf.data(), unsigned(textBuf.size()), bytes.data(), &size));
        EXPECT_EQ(size, data.size());
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + size), data);
        EXPECT_EQ(bytes[data.size()], 0xAA) << "wrote past the decoded bytes";

        std::vector<unsigned char> bytes2(data.size() + 1);
        size = static_cast<unsigned int>(bytes2.size());
        ASSERT_TRUE(CBase64Coder::Decode(text, bytes2.data(), &size));
        EXPECT_EQ(std::string(bytes2.begin(), bytes2.begin() + size), data);

        // DecodeText: sized from a non-terminated buffer with exact room, and the C-string form.
        std::vector<char> plain(data.size() + 1, 'X');
        // Unlike Decode, DecodeText ends its output with a zero. The room has to count that zero,
        // while the returned length leaves it out.
        EXPECT_EQ(coder.DecodeText(textBuf.data(), unsigned(textBuf.size()), plain.data(),
                                   unsigned(plain.size())),
                  int(data.size()));
        EXPECT_EQ(std::string(plain.data(), data.size()), data);
        EXPECT_EQ(plain[data.size()], '\0');
        std::vector<char> plain2(data.size() + 1, 'X');
        EXPECT_EQ(coder.DecodeText(text.c_str(), plain2.data()), int(data.size()));
        EXPECT_EQ(std::string(plain2.data(), data.size()), data);
    }
}

TEST(Base64Coder, EncodeInPlaceOfTextMatchesPython)
{
    // Zero-terminated texts (no zero bytes inside), including bytes above 0x7F.
    std::vector<std::string> texts;
    for (size_t n : {0, 1, 2, 3, 20, 55, 56, 63, 64, 65}) {
        std::string t = RandomBytes(n, 50 + unsigned(n));
        // This form finds the end of its input by the terminator, so a random zero byte would cut
        // the text short; 0x80 takes its place and keeps the data non-ASCII.
        for (char& c : t)
            if (c == '\0')
                c = '\x80';
        texts.push_back(t);
    }
    const std::vector<std::string> ref = RunPython(kPyEncode, texts);
    CBase64Coder coder;
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].size());
        // The buffer holds exactly 4 * ceil(n / 3) + 1 bytes.
        std::vector<char> buf(Room(texts[i].size()), 'X');
        // Copies the terminator too. It always fits, since Room(n) is at least n + 1, with
        // equality at n = 0.
        std::memcpy(buf.data(), texts[i].c_str(), texts[i].size() + 1);
        coder.EncodeInPlace(buf.data());
        EXPECT_EQ(std::string(buf.data()), ref[i]);
    }
}

TEST(Base64Coder, DecodeSkipsInvalidCharactersLikePython)
{
    const std::string data = RandomBytes(200, 3);
    std::string text;
    CBase64Coder::EncodeToString(U(data), unsigned(data.size()), text);

    std::vector<std::string> texts;
    std::string withBreaks;  // line breaks every 76 characters, CRLF
    // 200 bytes encode to 268 characters, so this makes three lines of 76 and a last one of 40,
    // each followed by CRLF.
    for (size_t i = 0; i < text.size(); i += 76)
        withBreaks += text.substr(i, 76) + "\r\n";
    texts.push_back(withBreaks);
    std::string noisy;  // blanks, punctuation, URL-safe characters, controls, NUL, high bytes
    // The NUL entry is built with a count because the literal "\0" would convert to an empty
    // string and add no noise.
    const std::string noise[] = {" ", "*", "-", "_", "\t", std::string(1, '\0'), "\x80", "\xff",
                                 "\xc3\xa9", "\x7f", "\x01", "~"};
    for (size_t i = 0; i < text.size(); ++i) {
        noisy += text[i];
        noisy += noise[i % (sizeof(noise) / sizeof(noise[0]))];
    }
    texts.push_back(noisy);
    texts.push_back("QU\x80JD\xffQUJD");
    texts.push_back(std::string("\x80\x81\xfe\xff\0 !", 7));  // nothing decodable
    // Padding ends the last line here, so the decoded result is "abcdefg": three bytes, three
    // bytes and one.
    texts.push_back("YWJj\nZGVm\nZw==\n");

    const std::vector<std::string> ref = RunPython(kPyDecodeLenient, texts);
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string expected = FromHex(ref[i]);
        std::vector<unsigned char> out(expected.size() + 1, 0xAA);
        unsigned int size = static_cast<unsigned int>(expected.size());
        ASSERT_TRUE(CBase64Coder::Decode(texts[i].data(), unsigned(texts[i].size()), out.data(), &size));
        EXPECT_EQ(std::string(out.begin(), out.begin() + size), expected);
        EXPECT_EQ(out[expected.size()], 0xAA);
        // std::string form holds the NUL bytes too.
        size = static_cast<unsigned int>(out.size());
        ASSERT_TRUE(CBase64Coder::Decode(texts[i], out.data(), &size));
        EXPECT_EQ(std::string(out.begin(), out.begin() + size), expected);
    }
    // The first two texts are one encoding with different noise, so both must give back the
    // original data. This checks the reference script itself, not just agreement with it.
    EXPECT_EQ(FromHex(ref[0]), data);
    EXPECT_EQ(FromHex(ref[1]), data);
}

// DecodeText differs from Decode at padding and at the end of the text. "QQ==QUJD" gives "A" here
// because the first "=" ends it, and an incomplete tail still yields its whole bytes: "QUI" gives
// 2, "QQ" gives 1, a lone "Q" nothing.
TEST(Base64Coder, DecodeTextStopsAtFirstPadAndSkipsInvalid)
{
    const std::vector<std::string> texts = {
        "QUJD",         "QUI=",     "QUI",        "QQ==",          "QQ",
        "Q",            "",         "QUJDRA==",   "QUJDRA",        "QU\x80JD\xff\xfeRA",
        "QQ==QUJD",     "=QUJD",    "QU JD\r\nRA", "\xc3\xa9QUJD", "Zm9vYmFy",
    };
    const std::vector<std::string> ref = RunPython(kPyDecodeToFirstPad, texts);
    CBase64Coder coder;
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const std::string expected = FromHex(ref[i]);
        std::vector<char> out(expected.size() + 1, 'X');
        EXPECT_EQ(coder.DecodeText(texts[i].data(), unsigned(texts[i].size()), out.data(),
                                   unsigned(out.size())),
                  int(expected.size()));
        EXPECT_EQ(std::string(out.data(), expected.size()), expected);
        EXPECT_EQ(out[expected.size()], '\0');
        std::vector<char> out2(expected.size() + 1, 'X');
        // The form without lengths can take the same texts because none of them contains a zero
        // byte.
        EXPECT_EQ(coder.DecodeText(texts[i].c_str(), out2.data()), int(expected.size()));
    }
    // With and without padding: the same count.
    char a[8], b[8];
    EXPECT_EQ(coder.DecodeText("QUI=", a), coder.DecodeText("QUI", b));
    EXPECT_EQ(coder.DecodeText("QQ==", a), 1);
    EXPECT_EQ(coder.DecodeText("QQ", b), 1);
}

// ---- room and failure rules -----------------------------------------------------------------

TEST(Base64Coder, EncodeRoomRules)
{
    char out[64];
    unsigned int size;

    // 0 bytes: room 1 gives just the zero; room 0 fails.
    std::memset(out, 'X', sizeof(out));
    size = 1;
    EXPECT_TRUE(CBase64Coder::Encode(U(""), 0, out, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'X');
    size = 0;
    EXPECT_FALSE(CBase64Coder::Encode(U(""), 0, out, &size));
    EXPECT_EQ(size, 0u);

    // 20 bytes need 29 (28 characters and the zero); a failure writes nothing, keeps the size.
    const std::string twenty = RandomBytes(20, 9);
    std::memset(out, 'X', sizeof(out));
    // One short of the 29 bytes needed: the text alone would fit, but not its terminator.
    size = 28;
    EXPECT_FALSE(CBase64Coder::Encode(U(twenty), 20, out, &size));
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), 'X'));
    size = 29;
    EXPECT_TRUE(CBase64Coder::Encode(U(twenty), 20, out, &size));
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(std::strlen(out), 28u);

    size = 64;
    // A null output, size or input pointer is refused in turn, and the size variable keeps its 64
    // throughout.
    EXPECT_FALSE(CBase64Coder::Encode(U(twenty), 20, nullptr, &size));
    EXPECT_FALSE(CBase64Coder::Encode(U(twenty), 20, out, nullptr));
    EXPECT_FALSE(CBase64Coder::Encode(nullptr, 20, out, &size));
    EXPECT_EQ(size, 64u);
    std::string s = "stale";
    // A failed EncodeToString clears the old content of the string. Null input is an error only
    // when the length is not zero, as the next call shows.
    EXPECT_FALSE(CBase64Coder::EncodeToString(nullptr, 5, s));
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(CBase64Coder::EncodeToString(nullptr, 0, s));
    EXPECT_TRUE(s.empty());
}

TEST(Base64Coder, EncodeInPlaceRoomRules)
{
    CBase64Coder coder;
    char buf[40];

    std::strcpy(buf, "01234567890123456789");  // 20 characters give 28
    coder.EncodeInPlace(buf);
    EXPECT_EQ(std::strlen(buf), 28u);
    EXPECT_STREQ(buf, "MDEyMzQ1Njc4OTAxMjM0NTY3ODk=");

    buf[0] = '\0';
    coder.EncodeInPlace(buf);
    EXPECT_STREQ(buf, "");

    // Sized form refuses a room one short and leaves the buffer as it was.
    std::memset(buf, 'X', sizeof(buf));
    std::memcpy(buf, "ab\0cd", 5);
    EXPECT_FALSE(coder.EncodeInPlace(buf, 5, 8));
    EXPECT_EQ(std::string(buf, 9), std::string("ab\0cdXXXX", 9));
    // Five bytes make two groups, so 8 characters and a zero need 9. The zero byte inside is
    // encoded as data: "ab\0" gives "YWIA" and "cd" gives "Y2Q=".
    EXPECT_TRUE(coder.EncodeInPlace(buf, 5, 9));
    EXPECT_STREQ(buf, "YWIAY2Q=");
    EXPECT_EQ(buf[9], 'X');
    EXPECT_FALSE(coder.EncodeInPlace(nullptr, 0, 10));
}

TEST(Base64Coder, DecodeRoomRules)
{
    // 9 bytes, three groups; a room of 8 takes the first two groups, then fails.
    const std::string data = "abcdefghi";
    unsigned char out[16];
    std::memset(out, 0xAA, sizeof(out));
    unsigned int size = 8;
    EXPECT_FALSE(CBase64Coder::Decode(std::string("YWJjZGVmZ2hp"), out, &size));
    EXPECT_EQ(size, 8u);
    // Unlike Encode, a Decode that fails for lack of room has already written the groups that
    // fitted. The third would need 9 bytes, so 6 are written and the size stays 8.
    EXPECT_EQ(std::string(out, out + 6), "abcdef");
    EXPECT_EQ(out[6], 0xAA);
    EXPECT_EQ(out[7], 0xAA);
    size = 9;
    EXPECT_TRUE(CBase64Coder::Decode(std::string("YWJjZGVmZ2hp"), out, &size));
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(std::string(out, out + 9), data);

    // Null output: only an input that yields nothing succeeds.
    size = 100;
    EXPECT_FALSE(CBase64Coder::Decode(std::string("QUJD"), nullptr, &size));
    // Decode works on whole groups of four characters, so the two characters "QU" yield nothing
    // and the null output is never needed.
    EXPECT_TRUE(CBase64Coder::Decode(std::string("QU"), nullptr, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(CBase64Coder::Decode(std::string("QUJD"), out, nullptr));
    EXPECT_FALSE(CBase64Coder::Decode(nullptr, 4, out, &size));
}

TEST(Base64Coder, DecodeOfMisplacedPaddingStaysInsideTheRoom)
{
    // "=" is a zero sextet and lowers the bytes per group from then on; a group never yields
    // fewer than nothing, so over-padded text writes nothing. Canaries follow the room.
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"====", ""},        {"Q===", ""},         {"========QUJD", ""}, {"QQ==", "A"},
        {"QUI=", "AB"},      {"QQ==QUJD", "AA"},   {"QUI=QUJD", "ABAB"}, {"QUJ", ""},
        {"QUJDQQ", "ABC"},   {"=QUJ", std::string("\x01\x05", 2)},
    };
    // Worked cases: in "QQ==QUJD" two pads leave one byte per group, so the second group gives
    // just "A". "=QUJ" is the sextets 0, 16, 20, 9, hence bytes 01 05 09, and its one pad drops
    // the last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<unsigned char> out(c.expected.size() + 4, 0xAA);
        unsigned int size = static_cast<unsigned int>(c.expected.size());
        ASSERT_TRUE(CBase64Coder::Decode(c.text, out.data(), &size));
        EXPECT_EQ(std::string(out.begin(), out.begin() + size), c.expected);
        for (size_t i = c.expected.size(); i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xAA) << "byte " << i;
    }
}

TEST(Base64Coder, DecodeTextSizedRefusesTooSmallRoom)
{
    CBase64Coder coder;
    char out[8];
    std::memset(out, 'X', sizeof(out));
    // "QUJD" gives 3 bytes and needs 4 with the zero.
    EXPECT_EQ(coder.DecodeText("QUJD", 4, out, 3), -1);
    // A refused DecodeText leaves the output untouched, even the bytes that would have fitted.
    EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), 'X'));
    EXPECT_EQ(coder.DecodeText("QUJD", 4, out, 4), 3);
    EXPECT_STREQ(out, "ABC");
    EXPECT_EQ(coder.DecodeText("QUJD", 4, nullptr, 100), -1);
    // Only `len` bytes are read: a non-terminated prefix.
    EXPECT_EQ(coder.DecodeText("QUJDRUZH", 4, out, sizeof(out)), 3);
    EXPECT_STREQ(out, "ABC");
}

// ---- text helpers ---------------------------------------------------------------------------

TEST(Base64CoderText, Utf8SequenceLength)
{
    // The pairs sit on both edges of each class of lead byte. Continuation bytes 0x80 to 0xBF give
    // 0, and 0xFE and 0xFF count as six-byte leads.
    const std::pair<unsigned char, int> cases[] = {
        {0x00, 1}, {0x41, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 2}, {0xDF, 2}, {0xE0, 3},
        {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 5}, {0xFB, 5}, {0xFC, 6}, {0xFE, 6}, {0xFF, 6},
    };
    CBase64Coder coder;
    for (const auto& c : cases)
        EXPECT_EQ(coder.Utf8SequenceLength(c.first), c.second) << int(c.first);
}

TEST(Base64CoderText, DecodeUtf8SequenceMatchesPython)
{
    // Python gives each character's UTF-8 bytes and its code point.
    const std::vector<std::string> chars = {"A", "\x7f", "\xc2\x80", "\xc3\xa9", "\xdf\xbf",
                                            "\xe0\xa0\x80", "\xe2\x82\xac", "\xe4\xb8\xad",
                                            "\xef\xbf\xbf", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
    const std::vector<std::string> ref = RunPython(R"(import sys
for line in open(sys.argv[1]):
    print(ord(bytes.fromhex(line.strip()).decode('utf-8')))
)",
                                                   chars);
    CBase64Coder coder;
    for (size_t i = 0; i < chars.size(); ++i) {
        SCOPED_TRACE(ToHex(chars[i]));
        // A start value that matches none of the expected code points, so a result that is never
        // written shows up.
        unsigned int cp = 12345;
        const auto* p = reinterpret_cast<const unsigned char*>(chars[i].c_str());
        EXPECT_EQ(coder.DecodeUtf8Sequence(p, &cp), int(chars[i].size()));
        EXPECT_EQ(cp, std::stoul(ref[i]));
        EXPECT_EQ(coder.Utf8CodePoint(p), std::stoul(ref[i]));
    }
    // Five- and six-byte forms of the original UTF-8 definition (RFC 2279).
    const unsigned char five[] = {0xF8, 0x88, 0x80, 0x80, 0x80, 0};
    const unsigned char six[] = {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80, 0};
    unsigned int cp = 0;
    // Python rejects these long forms, so the expected values are worked out by hand: 0x88 carries
    // 8, and 8 << 18 is 0x200000; in the six-byte form 4 << 24 is 0x4000000.
    EXPECT_EQ(coder.DecodeUtf8Sequence(five, &cp), 5);
    EXPECT_EQ(cp, 0x200000u);
    EXPECT_EQ(coder.DecodeUtf8Sequence(six, &cp), 6);
    EXPECT_EQ(cp, 0x4000000u);
    // A continuation byte gives 0.
    const unsigned char cont[] = {0x80, 0};
    cp = 7;
    EXPECT_EQ(coder.DecodeUtf8Sequence(cont, &cp), 0);
    EXPECT_EQ(cp, 0u);
}

TEST(Base64CoderText, CutShortSequenceReadsNothingPastTheZero)
{
    CBase64Coder coder;
    // Heap blocks of exactly the text and its zero: a read past the zero is caught by ASan.
    std::vector<unsigned char> euro = {0xE2, 0x82, 0x00};
    unsigned int cp = 0;
    // The return value counts the bytes present, not the three the lead byte announces, so a
    // caller stepping by it lands on the zero. The code point is 2 << 12 plus 2 << 6, which is
    // 0x2080.
    EXPECT_EQ(coder.DecodeUtf8Sequence(euro.data(), &cp), 2);
    EXPECT_EQ(cp, 0x2080u);  // missing last byte counts as zero bits
    std::vector<unsigned char> lead = {0xFC, 0x00};
    EXPECT_EQ(coder.DecodeUtf8Sequence(lead.data(), &cp), 1);

    std::vector<char> in = {'a', '\xF0', '\x9F', '\0'};
    char out[32] = {};
    coder.EscapeNonAscii(out, in.data(), "&#", ";");
    EXPECT_STREQ(out, "a&#126976;");  // 0x1F000: the cut-off fourth byte as zero bits
}

TEST(Base64CoderText, EscapeNonAsciiMatchesPython)
{
    const std::vector<std::string> texts = {"plain ASCII text, 123 !~", "a\xc3\xa9z",
                                            "\xe2\x82\xac 5 \xf0\x9f\x98\x80",
                                            "\xe4\xb8\xad\xe6\x96\x87" "abc", ""};
    const std::vector<std::string> ref = RunPython(R"(import sys
for line in open(sys.argv[1]):
    s = bytes.fromhex(line.strip()).decode('utf-8')
    print(''.join(c if ord(c) < 128 else '&#' + str(ord(c)) + ';' for c in s))
)",
                                                   texts);
    CBase64Coder coder;
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        // Room for exactly the reference text and its zero; the form without a size has to stay
        // within it and return the output pointer.
        std::vector<char> out(ref[i].size() + 1);
        EXPECT_EQ(coder.EscapeNonAscii(out.data(), texts[i].c_str(), "&#", ";"), out.data());
        EXPECT_EQ(std::string(out.data()), ref[i]);
        std::vector<char> out2(ref[i].size() + 1, 'X');
        coder.EscapeNonAscii(out2.data(), unsigned(out2.size()), texts[i].c_str(), "&#", ";");
        EXPECT_EQ(std::string(out2.data()), ref[i]);
    }
    // Stray continuation bytes vanish; null prefix and suffix count as empty.
    char out[32] = {};
    // The literal is split because "b" is a hex digit and would otherwise become part of the
    // escape before it. Without prefix and suffix, U+00E9 leaves just its decimal value 233.
    coder.EscapeNonAscii(out, "a\x80\xbf" "b\xc3\xa9", nullptr, nullptr);
    EXPECT_STREQ(out, "ab233");
}

TEST(Base64CoderText, EscapeNonAsciiSizedCutsAndTerminates)
{
    CBase64Coder coder;
    char out[8];
    std::memset(out, 'X', sizeof(out));
    // The full text would be "a&#233;&#8364;". A room of 5 keeps four characters and the zero, so
    // the cut may fall inside an escape.
    coder.EscapeNonAscii(out, 5, "a\xc3\xa9\xe2\x82\xac", "&#", ";");
    EXPECT_STREQ(out, "a&#2");
    EXPECT_EQ(out[5], 'X');
    std::memset(out, 'X', sizeof(out));
    coder.EscapeNonAscii(out, 1, "abc", "", "");
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'X');
    EXPECT_EQ(coder.EscapeNonAscii(nullptr, 10, "abc", "", ""), nullptr);
}

TEST(Base64CoderText, FormatDecimal)
{
    struct Case {
        double value;
        const char* text;
    };
    // Values are cut toward zero, so 99.99 gives 99 and -7.9 gives -7. Those outside the 32-bit
    // int range stop at its limits, and NaN gives 0.
    const Case cases[] = {
        {0.0, "0"},          {1.0, "1"},     {9.0, "9"},        {10.0, "10"},
        {99.99, "99"},       {100.0, "100"}, {12345.9, "12345"}, {2147483647.0, "2147483647"},
        {1e12, "2147483647"}, {-7.9, "-7"},  {-2147483648.0, "-2147483648"},
        {-1e300, "-2147483648"}, {std::nan(""), "0"},
    };
    CBase64Coder coder;
    for (const Case& c : cases) {
        // The longest result, "-2147483648", takes 11 characters and a zero, so 16 bytes hold
        // every case.
        char out[16];
        std::memset(out, 'X', sizeof(out));
        EXPECT_EQ(coder.FormatDecimal(c.value, out), int(std::strlen(c.text))) << c.value;
        EXPECT_STREQ(out, c.text);
        char out2[16];
        EXPECT_EQ(coder.DecimalText(c.value, out2), out2);
        EXPECT_STREQ(out2, c.text);
    }
}

}  // namespace
