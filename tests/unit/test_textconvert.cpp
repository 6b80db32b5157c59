// GUID, MAC, IPv4 and IPv6 text conversions, checked against Python's uuid, socket and
// ipaddress modules (run as /usr/bin/python3 from the test).
#include "textconvert.h"

#include <gtest/gtest.h>

#include <time.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs a Python script and returns its standard output, one entry per line.
std::vector<std::string> RunPython(const std::string& script)
{
    // The quoted delimiter makes the shell pass the script on unchanged, without expanding dollar
    // signs or backquotes. The script must not contain the delimiter alone on a line.
    const std::string cmd = "/usr/bin/python3 - <<'DOVREL_PY_EOF'\n" + script + "\nDOVREL_PY_EOF\n";
    FILE* pipe = popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    // The empty list then fails the callers' comparison of sizes or contents.
    if (pipe == nullptr) return lines;
    // Output is read to its end before pclose, so Python is not cut off while still writing.
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // The status is that of the shell's last command, python3, so an exception in the script fails
    // the test here.
    EXPECT_EQ(pclose(pipe), 0) << "python3 failed";
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Two lower-case digits per byte, high half first and in memory order, as Python's bytes.hex()
// writes them: 0x1A becomes "1a".
std::string Hex(const void* data, size_t len)
{
    static const char* digits = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Builds a Python list literal; the trailing comma is legal there. Items are not escaped, so they
// must hold no quote or backslash.
std::string PyList(const std::vector<std::string>& items)
{
    std::string s = "[";
    for (const std::string& i : items) s += "'" + i + "',";
    return s + "]";
}

// Changes ASCII letters alone, so digits and colons stay and the locale plays no part.
std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Output buffers are filled with this byte before a call; where it is still found afterwards,
// nothing else was written.
const unsigned char kCanary = 0x5A;

// Checks the half-open range from..to, so an empty range passes.
bool AllCanary(const char* buf, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (static_cast<unsigned char>(buf[i]) != kCanary) return false;
    return true;
}

// Joins both fields into milliseconds. Widening Data1 first matters: 1,700,000,000 seconds times
// 1000 does not fit in 32 bits.
uint64_t TimeStamp(const GUID& g) { return uint64_t{g.Data1} * 1000u + g.Data2; }

uint64_t WallClockMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Rounds down to whole milliseconds, the unit TimeStamp uses, so the two can be compared
    // directly.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GUIDs

TEST(Guid, NullGuidText)
{
    const GUID null{};
    // 38 characters, braces included, and the terminator.
    char out[39];
    ASSERT_TRUE(FormatGuid(null, out));
    EXPECT_STREQ(out, "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(std::strlen(out), 38u);
    EXPECT_EQ(GuidToString(null), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, CreatedGuidsAreVersion4InWindowsLayoutPerPythonUuid)
{
    std::vector<std::string> raw;
    std::vector<std::string> texts;
    std::set<std::string> distinct;
    for (int i = 0; i < 64; ++i) {
        GUID g;
        ASSERT_TRUE(CreateGuid(&g));
        // The raw memory goes to Python, not our text, so the layout and GuidToString are checked
        // independently of each other.
        raw.push_back(Hex(&g, sizeof g));
        texts.push_back(GuidToString(g));
        distinct.insert(raw.back());
    }
    EXPECT_EQ(distinct.size(), raw.size());

    // bytes_le takes the first three fields as little-endian and the last eight bytes in order,
    // which is how the structure lies in memory.
    const std::vector<std::string> lines = RunPython(
        "import uuid\n"
        "for h in " + PyList(raw) + ":\n"
        "    u = uuid.UUID(bytes_le=bytes.fromhex(h))\n"
        "    print(u.version, u.variant == uuid.RFC_4122, '{' + str(u).upper() + '}')\n");
    ASSERT_EQ(lines.size(), raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(lines[i], "4 True " + texts[i]) << raw[i];
    }
}

TEST(Guid, ParsesPythonUuidTextsInEveryBraceAndCaseForm)
{
    // Python makes the GUIDs and gives the text and the Windows memory layout (bytes_le).
    const std::vector<std::string> lines = RunPython(
        "import uuid\n"
        "extra = [uuid.UUID(int=(1 << 128) - 1), uuid.UUID('00000001-0002-0003-0405-060708090a0b')]\n"
        "for u in [uuid.uuid4() for _ in range(32)] + extra:\n"
        "    print(str(u), u.bytes_le.hex())\n");
    // 32 random GUIDs and the two fixed ones.
    ASSERT_EQ(lines.size(), 34u);
    for (const std::string& line : lines) {
        // Characters 0 to 35 are the text, 36 is the space from print, and the 32 layout digits
        // start at 37.
        const std::string text = line.substr(0, 36);
        const std::string layout = line.substr(37);
        std::string upper = text;
        for (char& c : upper)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        // The last two forms carry just one brace: either may be missing without the other.
        for (const std::string& form : {text, upper, "{" + text + "}", "{" + upper + "}",
                                        "{" + text, upper + "}"}) {
            const GUID g = ParseGuid(form.c_str());
            EXPECT_EQ(Hex(&g, sizeof g), layout) << form;
        }
        const GUID g = ParseGuid(text.c_str());
        EXPECT_EQ(GuidToString(g), "{" + upper + "}");
        EXPECT_EQ(ParseGuid(GuidToString(g).c_str()), g);
    }
}

TEST(Guid, ParseAcceptsShortFields)
{
    // Each field holds up to its width of digits; Data4 bytes are read two digits at a time.
    const GUID g = ParseGuid("{1-2-3-405-60708090A0B}");
    EXPECT_EQ(g.Data1, 1u);
    EXPECT_EQ(g.Data2, 2u);
    EXPECT_EQ(g.Data3, 3u);
    // The digits pair up from the left of each group, so "405" gives 40 and 05, and the last group
    // ends with a lone B, read as 0B.
    const unsigned char data4[8] = {0x40, 0x05, 0x60, 0x70, 0x80, 0x90, 0xA0, 0x0B};
    EXPECT_EQ(std::memcmp(g.Data4, data4, 8), 0);
}

TEST(Guid, ParseRefusesWhatIsNotAGuid)
{
    const char* bad[] = {
        "",
        "{",
        "}",
        "7",
        "{}",
        "{12345678-1234-1234-1234-1234567890}",     // ten fields
        "{12345678-1234-1234-1234}",                // seven fields
        "{123456789-1234-1234-1234-1234567890AB}",  // nine digits in Data1
        "{12345678-12345-1234-1234-1234567890AB}",  // five digits in Data2
        "{12345678-1234-1234-123456-7890AB}",       // dash in the wrong place
        "{12345678 1234 1234 1234 1234567890AB}",
        "{G2345678-1234-1234-1234-1234567890AB}",
        "{ 2345678-1234-1234-1234-1234567890AB}",   // blank
        "{+2345678-1234-1234-1234-1234567890AB}",   // sign
        "{0x345678-1234-1234-1234-1234567890AB}",   // "0x"
        "{12345678-1234-1234-1234--234567890AB}",
        "[12345678-1234-1234-1234-1234567890AB]",
    };
    // ParseGuid returns its result by value, so the null GUID is its sign of refusal; a caller
    // cannot tell that from the text of the null GUID.
    for (const char* text : bad) {
        EXPECT_TRUE(IsNullGuid(ParseGuid(text))) << text;
    }
    EXPECT_TRUE(IsNullGuid(ParseGuid(nullptr)));
}

TEST(Guid, TimeGuidCarriesRisingTimeStamp)
{
    // Reading the clock before and after the run brackets the time at which the first stamp was
    // taken.
    const uint64_t wallBefore = WallClockMs();
    std::vector<GUID> seq(200);
    for (GUID& g : seq) ASSERT_TRUE(CreateTimeGuid(&g));
    const uint64_t wallAfter = WallClockMs();

    // Data1 is seconds since 1970 and Data2 milliseconds: the stamp is the wall clock, or above
    // it by 10 ms for each earlier call that outran the clock (a few thousand in this program).
    EXPECT_GE(TimeStamp(seq.front()), wallBefore);
    // The 60,000 ms of slack cover 6,000 earlier calls in this process at 10 ms each, so tests
    // that also draw time GUIDs may run first.
    EXPECT_LE(TimeStamp(seq.front()), wallAfter + 60000u);
    for (size_t i = 0; i < seq.size(); ++i) {
        // Data2 is the millisecond remainder; a value of 1000 or more would mean a missing carry
        // into Data1.
        EXPECT_LT(seq[i].Data2, 1000u);
        EXPECT_EQ(seq[i].Data3 >> 12, 4u);  // the random part stays a version-4 GUID
        // The top two bits must be 10, the RFC variant, so this byte lies between 0x80 and 0xBF.
        EXPECT_EQ(seq[i].Data4[0] & 0xC0u, 0x80u);
        if (i > 0) {
            // At least 10, not exactly 10: when the clock has overtaken the last stamp, the next
            // one may jump further.
            EXPECT_GE(TimeStamp(seq[i]), TimeStamp(seq[i - 1]) + 10u) << i;
        }
    }
}

TEST(Guid, TimeGuidAheadOfTheClockAdvancesByTen)
{
    // Call until the stamp is well ahead of the clock, as when calls come faster than 10 ms
    // apart; from then on each call adds exactly 10 ms.
    GUID g;
    // From no lead at all, 2,000 ms take a little over 200 fast calls. The cap ends the loop if
    // the stamps never get ahead.
    for (int i = 0; i < 100000; ++i) {
        ASSERT_TRUE(CreateTimeGuid(&g));
        if (TimeStamp(g) > WallClockMs() + 2000u) break;
    }
    // The margin is half the loop's, as the clock moves on between the two readings. It also fails
    // when the loop ran out without a lead.
    ASSERT_GT(TimeStamp(g), WallClockMs() + 1000u);
    GUID next;
    ASSERT_TRUE(CreateTimeGuid(&next));
    EXPECT_EQ(TimeStamp(next) - TimeStamp(g), 10u);
    // Ten more milliseconds may cross a second: 995 becomes 5 with Data1 one higher, so Data2 is
    // compared only within the same second.
    if (next.Data1 == g.Data1) {
        EXPECT_EQ(next.Data2 - g.Data2, 10);
    } else {
        EXPECT_EQ(next.Data1, g.Data1 + 1u);
    }
}

TEST(Guid, TimeGuidStampsAreDistinctAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    // The outer vector has its full size before the threads start and each thread appends to its
    // own inner one, so no lock is needed.
    std::vector<std::vector<uint64_t>> stamps(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&stamps, t] {
            for (int i = 0; i < kEach; ++i) {
                GUID g;
                // A failed call leaves the list short, which the size check after the joins
                // reports.
                if (CreateTimeGuid(&g)) stamps[t].push_back(TimeStamp(g));
            }
        });
    for (std::thread& th : threads) th.join();
    std::set<uint64_t> all;
    for (const auto& v : stamps) {
        ASSERT_EQ(v.size(), static_cast<size_t>(kEach));
        all.insert(v.begin(), v.end());
    }
    // The set drops duplicates, so 4 × 500 = 2000 entries mean that no two calls shared a stamp.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    // Every stamp is 10 ms apart from every other.
    uint64_t prev = 0;
    // The set iterates in rising order, so comparing neighbours covers all pairs. The 0 in prev
    // marks the first stamp, which has no predecessor.
    for (uint64_t s : all) {
        if (prev != 0) {
            EXPECT_GE(s - prev, 10u);
        }
        prev = s;
    }
}

TEST(Guid, FromBase)
{
    GUID base;
    ASSERT_TRUE(CreateGuid(&base));

    GUID out;
    // This overload keeps Data1 and Data2, stores the given number in Data3 as it is, without
    // forcing the version digit, and must not copy Data4 from the base.
    ASSERT_TRUE(CreateGuidFromBase(base, 0xBEEF, &out));
    EXPECT_EQ(out.Data1, base.Data1);
    EXPECT_EQ(out.Data2, base.Data2);
    EXPECT_EQ(out.Data3, 0xBEEFu);
    EXPECT_NE(std::memcmp(out.Data4, base.Data4, 8), 0);

    // Without a number, Data3 is filled too, and the version and variant bits must be those of a
    // version-4 GUID again.
    ASSERT_TRUE(CreateGuidFromBase(base, &out));
    EXPECT_EQ(out.Data1, base.Data1);
    EXPECT_EQ(out.Data2, base.Data2);
    EXPECT_EQ(out.Data3 >> 12, 4u);
    EXPECT_EQ(out.Data4[0] & 0xC0u, 0x80u);
    EXPECT_NE(out, base);

    // The base may be the output itself.
    GUID same = base;
    // Writing the output before reading the base would lose Data1 and Data2 here.
    ASSERT_TRUE(CreateGuidFromBase(same, 7, &same));
    EXPECT_EQ(same.Data1, base.Data1);
    EXPECT_EQ(same.Data2, base.Data2);
    EXPECT_EQ(same.Data3, 7u);

    // A null base fails and leaves the output alone.
    const GUID null{};
    GUID untouched;
    // A known pattern, since reading an uninitialised GUID would prove nothing about whether it
    // was written.
    std::memset(&untouched, kCanary, sizeof untouched);
    EXPECT_FALSE(CreateGuidFromBase(null, 1, &untouched));
    EXPECT_FALSE(CreateGuidFromBase(null, &untouched));
    EXPECT_TRUE(AllCanary(reinterpret_cast<const char*>(&untouched), 0, sizeof untouched));
}

// ---------------------------------------------------------------------------------------------
// MAC

TEST(Mac, FormatMatchesPython)
{
    // A fixed seed gives the same addresses in each run, so a failure can be repeated.
    std::mt19937 rng(1031);
    std::vector<std::string> raw;
    std::vector<std::string> ours;
    for (int i = 0; i < 32; ++i) {
        unsigned char mac[6];
        for (unsigned char& b : mac) b = static_cast<unsigned char>(rng());
        // The first two rounds are overwritten with the extremes, all zeros and all ones.
        if (i == 0) std::memset(mac, 0, 6);
        if (i == 1) std::memset(mac, 0xFF, 6);
        // 19 is the smallest size FormatMac accepts, one more than the text and its terminator
        // take.
        char out[19];
        ASSERT_TRUE(FormatMac(mac, out, sizeof out));
        raw.push_back(Hex(mac, 6));
        ours.push_back(out);

        unsigned char back[6];
        ASSERT_TRUE(ParseMac(out, back));
        EXPECT_EQ(std::memcmp(back, mac, 6), 0);
        // FormatMac writes upper case, so the lower-case form is made here to show that ParseMac
        // takes both.
        ASSERT_TRUE(ParseMac(Lower(out).c_str(), back));
        EXPECT_EQ(std::memcmp(back, mac, 6), 0);
    }
    const std::vector<std::string> lines =
        RunPython("for h in " + PyList(raw) + ":\n    print(bytes.fromhex(h).hex(':').upper())\n");
    // Comparing whole vectors also catches a missing or extra line.
    EXPECT_EQ(lines, ours);
}

TEST(Mac, FormatHonoursSize)
{
    const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    // The text and its terminator fill 18 bytes, yet 18 is refused and 19 accepted: FormatMac
    // wants one spare byte. Negative sizes must not be taken for large unsigned ones.
    struct Case {
        int size;
        bool ok;
    } cases[] = {{INT_MIN, false}, {-1, false}, {0, false}, {1, false}, {17, false},
                 {18, false},      {19, true},  {20, true}, {64, true}};
    for (const Case& c : cases) {
        // Larger than the biggest size passed, so a write past that size would still land in the
        // buffer and be seen.
        char buf[80];
        std::memset(buf, kCanary, sizeof buf);
        EXPECT_EQ(FormatMac(mac, buf, c.size), c.ok) << c.size;
        if (c.ok) {
            EXPECT_STREQ(buf, "00:1A:2B:3C:4D:5E");
            // Even with size 64 the bytes after the terminator must stay as they were: the rest is
            // not padded.
            EXPECT_TRUE(AllCanary(buf, 18, sizeof buf)) << c.size;
        } else {
            EXPECT_TRUE(AllCanary(buf, 0, sizeof buf)) << c.size;
        }
    }
}

TEST(Mac, ParseFields)
{
    // A field is one or two hexadecimal digits and reading ends with the sixth, so "556" gives 55
    // and leaves the 6. Blanks, signs and "0x" are listed because a scanf-style number would
    // accept them. The mac member is not used in refused rows.
    struct Case {
        const char* text;
        bool ok;
        unsigned char mac[6];
    } cases[] = {
        {"00:11:22:33:44:55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"aa:Bb:cC:DD:ee:ff", true, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"00:11:22:33:44:5", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x05}},
        {"0:1:2:3:4:5", true, {0, 1, 2, 3, 4, 5}},
        {"00:11:22:33:44:55 and more", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"00:11:22:33:44:556", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},  // rest not examined
        {"00-11-22-33-44-55", false, {}},
        {"00:11:22:33:44", false, {}},
        {"00:11:22:33:44:", false, {}},
        {"", false, {}},
        {"000:11:22:33:44:55", false, {}},
        {"00:11:22:33:44:G5", false, {}},
        {" 00:11:22:33:44:55", false, {}},
        {"00: 11:22:33:44:55", false, {}},
        {"00:+1:22:33:44:55", false, {}},
        {"00:-1:22:33:44:55", false, {}},
        {"00:0x1:22:33:44:55", false, {}},
        {"0x:11:22:33:44:55", false, {}},
        {"00::11:22:33:44:55", false, {}},
    };
    for (const Case& c : cases) {
        unsigned char mac[6];
        std::memset(mac, kCanary, sizeof mac);
        EXPECT_EQ(ParseMac(c.text, mac), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(Hex(mac, 6), Hex(c.mac, 6)) << c.text;
        } else {
            // A refusal must leave all six bytes alone, even when it comes late: "00:11:22:33:44:"
            // has five good fields before it fails.
            EXPECT_TRUE(AllCanary(reinterpret_cast<const char*>(mac), 0, 6)) << c.text;
        }
    }
    unsigned char mac[6];
    EXPECT_FALSE(ParseMac(nullptr, mac));
}

// ---------------------------------------------------------------------------------------------
// IPv4

TEST(IPv4, ParseAndFormatMatchPythonInetAton)
{
    std::vector<std::string> texts = {"192.168.1.10", "0.0.0.0",    "255.255.255.255",
                                      "10.0.0.1",     "1.2.3.4",    "127.0.0.1",
                                      "224.0.0.251",  "169.254.0.0", "172.16.254.3"};
    // Numbers made by to_string have no leading zeros, which matters below: inet_aton would read
    // such a number as octal, ParseIPv4 reads it as decimal.
    std::mt19937 rng(1032);
    for (int i = 0; i < 40; ++i)
        texts.push_back(std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                        std::to_string(rng() % 256) + "." + std::to_string(rng() % 256));
    const std::vector<std::string> packed = RunPython(
        "import socket\n"
        "for t in " + PyList(texts) + ":\n    print(socket.inet_aton(t).hex())\n");
    ASSERT_EQ(packed.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // A start value unlike the results shows that the call really stored something, also for
        // 0.0.0.0.
        unsigned int addr = 0xDEADBEEF;
        ASSERT_TRUE(ParseIPv4(texts[i].c_str(), &addr)) << texts[i];
        EXPECT_EQ(Hex(&addr, 4), packed[i]) << texts[i];  // network order in memory
        // The longest text has 15 characters and a terminator; FormatIPv4 asks for one byte beyond
        // that.
        char out[16 + 1];
        ASSERT_TRUE(FormatIPv4(addr, out, sizeof out));
        EXPECT_EQ(std::string(out), texts[i]);
    }

    // Formatting random values: Python reads the same four bytes with inet_ntoa.
    std::vector<std::string> raw;
    std::vector<std::string> ours;
    for (int i = 0; i < 40; ++i) {
        const unsigned int addr = static_cast<unsigned int>(rng());
        char out[32];
        ASSERT_TRUE(FormatIPv4(addr, out, sizeof out));
        // The four bytes are passed in memory order, so the comparison does not depend on the byte
        // order of the machine.
        raw.push_back(Hex(&addr, 4));
        ours.push_back(out);
    }
    const std::vector<std::string> lines = RunPython(
        "import socket\n"
        "for h in " + PyList(raw) + ":\n    print(socket.inet_ntoa(bytes.fromhex(h)))\n");
    EXPECT_EQ(lines, ours);
}

TEST(IPv4, ParseEdgeCases)
{
    // Four decimal fields from 0 to 255, and whatever follows the fourth is ignored. The overlong
    // numbers must be refused by their real value, not by what is left after wrapping to 32 bits.
    struct Case {
        const char* text;
        bool ok;
        unsigned char bytes[4];
    } cases[] = {
        {"192.168.1.10", true, {0xC0, 0xA8, 0x01, 0x0A}},
        {"10.0.0.1 and more", true, {10, 0, 0, 1}},
        {"10.0.0.1.7", true, {10, 0, 0, 1}},
        {"010.0.0.1", true, {10, 0, 0, 1}},  // decimal, leading zeros ignored
        {"192.168.1.256", false, {}},
        {"1.2.3", false, {}},
        {"1.-2.3.4", false, {}},
        {"1.2.3.4294967297", false, {}},     // wraps to 1 in a 32-bit scan
        {"1.2.3.-4294967295", false, {}},    // wraps to 1 as well
        {"4294967296.0.0.1", false, {}},
        {"1.2.99999999999999999999.4", false, {}},
        {"1.2.3.", false, {}},
        {"1..2.3", false, {}},
        {"1 .2.3.4", false, {}},
        {"a.b.c.d", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        unsigned int addr = 0xDEADBEEF;
        EXPECT_EQ(ParseIPv4(c.text, &addr), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(Hex(&addr, 4), Hex(c.bytes, 4)) << c.text;
        } else {
            // A refusal stores 0 here, unlike ParseMac and ParseIPv6, which leave their output
            // alone.
            EXPECT_EQ(addr, 0u) << c.text;
        }
    }
    unsigned int addr = 0xDEADBEEF;
    // Null text also clears the output, and a null output is refused even when the text is good.
    EXPECT_FALSE(ParseIPv4(nullptr, &addr));
    EXPECT_EQ(addr, 0u);
    EXPECT_FALSE(ParseIPv4("1.2.3.4", nullptr));
}

TEST(IPv4, FormatHonoursSize)
{
    struct Case {
        unsigned int addr;
        const char* text;
        int size;
        bool ok;
    } cases[] = {
        {0xFFFFFFFFu, "255.255.255.255", 16, false}, {0xFFFFFFFFu, "255.255.255.255", 17, true},
        {0x04030201u, "1.2.3.4", 8, false},          {0x04030201u, "1.2.3.4", 9, true},
        {0x04030201u, "1.2.3.4", 0, false},          {0x04030201u, "1.2.3.4", -5, false},
        {0x04030201u, "1.2.3.4", INT_MIN, false},    {0, "0.0.0.0", 9, true},
    };
    for (const Case& c : cases) {
        char buf[40];
        std::memset(buf, kCanary, sizeof buf);
        EXPECT_EQ(FormatIPv4(c.addr, buf, c.size), c.ok) << c.text << " " << c.size;
        if (c.ok) {
            EXPECT_STREQ(buf, c.text);
            // Measured from this row's own text, as the lengths differ.
            EXPECT_TRUE(AllCanary(buf, std::strlen(c.text) + 1, sizeof buf));
        } else {
            EXPECT_TRUE(AllCanary(buf, 0, sizeof buf));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// IPv6

TEST(IPv6, FormatAndParseMatchPythonIpaddress)
{
    std::mt19937 rng(1033);
    std::vector<std::string> raw;
    std::vector<std::string> ours;
    // Keeps raw and ours in step, so one index finds the bytes and our text for the same address.
    // A failed ASSERT leaves just this lambda, before either vector has grown.
    auto add = [&](const unsigned char addr[16]) {
        char out[64];
        ASSERT_TRUE(FormatIPv6(addr, out, sizeof out));
        raw.push_back(Hex(addr, 16));
        ours.push_back(out);
    };
    const char* fixed[] = {
        "00000000000000000000000000000000", "00000000000000000000000000000001",
        "00010000000000000000000000000000", "20010db8000000000000000000000001",
        "00010000000000020000000000000003",  // the longer zero run is the one compressed
        "00010000000200000000000300040005",  // equal runs: the first is compressed
        "00010000000200030004000500060007",  // a single zero group stays
        "fe800000000000000210f3fffe4a5b6c", "ffffffffffffffffffffffffffffffff",
    };
    for (const char* h : fixed) {
        unsigned char addr[16];
        // Each pair of digits is one byte: for "20010db8…" the first two are 0x20 and 0x01.
        for (int i = 0; i < 16; ++i)
            addr[i] = static_cast<unsigned char>(std::stoi(std::string(h + 2 * i, 2), nullptr, 16));
        add(addr);
    }
    // The nine fixed addresses count towards the 120, which leaves 111 random ones; skipped draws
    // do not count.
    while (raw.size() < 120) {
        unsigned char addr[16];
        uint16_t words[8];
        for (uint16_t& w : words) {
            // Four in ten groups are zero, two in ten are a single digit, to exercise dropped
            // leading zeros, and the rest use all 16 bits.
            const unsigned r = rng() % 10;
            // Many zero groups, so that zero runs of every length turn up.
            w = static_cast<uint16_t>(r < 4 ? 0 : r < 6 ? rng() % 16 : rng());
        }
        // Leading-zero addresses that end in an embedded IPv4 address are written dotted by
        // the C library and in hexadecimal by Python; those are checked on their own below.
        bool firstFiveZero = true;
        for (int i = 0; i < 5; ++i) firstFiveZero = firstFiveZero && words[i] == 0;
        // Skips addresses like ::ffff:1.2.3.4. If groups 5 and 6 are zero as well, just the last
        // group is left, as in ::1, and both sides write that in hexadecimal.
        if (firstFiveZero && !(words[5] == 0 && words[6] == 0)) continue;
        // Stores each group high byte first, the network order that FormatIPv6 and Python read:
        // 0x020A becomes 02, 0A.
        for (int i = 0; i < 8; ++i) {
            addr[2 * i] = static_cast<unsigned char>(words[i] >> 8);
            addr[2 * i + 1] = static_cast<unsigned char>(words[i]);
        }
        add(addr);
    }
    const std::vector<std::string> lines = RunPython(
        "import ipaddress\n"
        "for h in " + PyList(raw) + ":\n"
        "    a = ipaddress.IPv6Address(bytes.fromhex(h))\n"
        "    print(str(a), a.exploded)\n");
    ASSERT_EQ(lines.size(), raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // Neither form contains a space, so the first one divides the line.
        const std::string compressed = lines[i].substr(0, lines[i].find(' '));
        const std::string exploded = lines[i].substr(lines[i].find(' ') + 1);
        EXPECT_EQ(ours[i], compressed) << raw[i];
        // The short and the fully written form must both lead back to the same 16 bytes.
        for (const std::string& text : {compressed, exploded}) {
            unsigned char back[16];
            ASSERT_TRUE(ParseIPv6(text.c_str(), back)) << text;
            EXPECT_EQ(Hex(back, 16), raw[i]) << text;
        }
    }
}

TEST(IPv6, EmbeddedIPv4AndRefusals)
{
    // Python gives the bytes of the dotted forms.
    const std::vector<std::string> lines = RunPython(
        "import ipaddress\n"
        "for t in ['::ffff:192.0.2.1', '::192.0.2.1', '64:ff9b::192.0.2.1']:\n"
        "    print(ipaddress.IPv6Address(t).packed.hex())\n");
    ASSERT_EQ(lines.size(), 3u);
    const char* texts[] = {"::ffff:192.0.2.1", "::192.0.2.1", "64:ff9b::c000:201"};
    for (int i = 0; i < 3; ++i) {
        unsigned char addr[16];
        // The third address is still parsed from its dotted form, the one Python was given.
        ASSERT_TRUE(ParseIPv6(i == 2 ? "64:ff9b::192.0.2.1" : texts[i], addr));
        EXPECT_EQ(Hex(addr, 16), lines[static_cast<size_t>(i)]);
        char out[64];
        ASSERT_TRUE(FormatIPv6(addr, out, sizeof out));
        EXPECT_STREQ(out, texts[i]);
    }

    // Among them are a bare IPv4 address, two "::" in one text, a five-digit group, nine groups, a
    // zone suffix and a leading blank.
    const char* bad[] = {"", "1.2.3.4", "::1::2", "12345::", "1:2:3:4:5:6:7:8:9", "fe80::1%1",
                         ":::", "g::1", " ::1"};
    for (const char* text : bad) {
        unsigned char addr[16];
        // The pattern shows that a refused text leaves all 16 bytes untouched, even when its first
        // groups were good.
        std::memset(addr, kCanary, sizeof addr);
        EXPECT_FALSE(ParseIPv6(text, addr)) << text;
        EXPECT_TRUE(AllCanary(reinterpret_cast<const char*>(addr), 0, 16)) << text;
    }
    unsigned char addr[16];
    EXPECT_FALSE(ParseIPv6(nullptr, addr));
}

TEST(IPv6, FormatHonoursSize)
{
    // All ones gives the longest hexadecimal form: eight groups of four digits and seven colons,
    // 39 characters.
    unsigned char all[16];
    std::memset(all, 0xFF, sizeof all);
    const char* text = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";  // 39 characters
    // Text and terminator take 40 bytes, but as with the MAC and IPv4 functions one more is
    // required, so 41 is the smallest size accepted.
    struct Case {
        int size;
        bool ok;
    } cases[] = {{INT_MIN, false}, {-1, false}, {0, false}, {39, false},
                 {40, false},      {41, true},  {80, true}};
    for (const Case& c : cases) {
        char buf[100];
        std::memset(buf, kCanary, sizeof buf);
        EXPECT_EQ(FormatIPv6(all, buf, c.size), c.ok) << c.size;
        if (c.ok) {
            EXPECT_STREQ(buf, text);
            EXPECT_TRUE(AllCanary(buf, 40, sizeof buf));
        } else {
            // A refused size must leave the buffer untouched, with no shortened text and no
            // terminator at its start.
            EXPECT_TRUE(AllCanary(buf, 0, sizeof buf));
        }
    }
}
