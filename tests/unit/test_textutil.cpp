// Text and number helpers: versions (against std::regex with the ECMAScript grammar), build
// stamp, IPv4/IPv6 text tests (IPv6 against Python's ipaddress), split/join/replace, code pages
// (against the iconv command), entities, bit texts (against std::bitset), temperatures.
#include "textutil.h"

// GCC 12 reports a false "may be used uninitialized" inside std::regex's own std::function
// members when built with the sanitizers; the reference regex below is otherwise warning-free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Appends fread's count rather than treating the buffer as text, so zero bytes in the output
// survive. The loop ends when fread returns 0, which covers both end of file and a read error. The
// stream stays open for the caller to close.
std::string ReadAll(FILE* f)
{
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

// Runs a shell command and returns its standard output; `ok` tells whether it exited with 0.
std::string RunCommand(const std::string& command, bool* ok)
{
    // popen hands the text to the shell, so quoting, redirection and `<` in a command work, and
    // callers have to quote the paths they insert.
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        *ok = false;
        return std::string();
    }
    // The pipe is drained before pclose waits for the child; waiting first could hang on a child
    // blocked by a full pipe. The status from pclose is 0 only for a normal exit with code 0, so a
    // death by signal also counts as not ok.
    std::string out = ReadAll(p);
    *ok = (pclose(p) == 0);
    return out;
}

// A scratch folder for the test, removed at the end.
class ScratchDir {
public:
    ScratchDir()
    {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/dvt_textutil_XXXXXX";
        const char* d = mkdtemp(tmpl);
        // When mkdtemp fails the path stays empty. LocaleScope tests for that before it uses the
        // folder, and the destructor below then has nothing to remove.
        if (d != nullptr) m_Path = d;
    }
    ~ScratchDir()
    {
        if (!m_Path.empty()) {
            bool ok;
            RunCommand("rm -rf '" + m_Path + "'", &ok);
        }
    }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

// The iconv command's conversion of `bytes` (a file is used so any byte passes).
std::string IconvCommand(const std::string& from, const std::string& to, const std::string& bytes,
                         bool* ok)
{
    // The folder has to outlive the command that reads the file in it. The result of RunCommand is
    // complete before this local is destroyed, so the input can go away on return.
    ScratchDir dir;
    const std::string file = dir.Path() + "/in";
    FILE* f = fopen(file.c_str(), "wb");
    if (f == nullptr) {
        *ok = false;
        return std::string();
    }
    fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the stdio buffer; without it iconv could read an empty or shortened file.
    fclose(f);
    return RunCommand("iconv -f " + from + " -t " + to + " '" + file + "'", ok);
}

// Turns bytes into hex pairs so that a failed comparison shows zeros and non-ASCII bytes readably.
std::string Hex(const std::string& s)
{
    static const char* digits = "0123456789abcdef";
    std::string h;
    // The loop variable is unsigned because a plain char may be signed, and 0xE9 would then give a
    // negative index. As it is, 0xE9 gives digits[14] and digits[9], so "e9".
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// Sets the thread's locale for one test and puts "C" back afterwards. Locales that the machine
// lacks are compiled with localedef into a scratch folder and found through LOCPATH.
class LocaleScope {
public:
    // `name` as setlocale takes it; `source` and `charmap` for localedef when it is missing.
    LocaleScope(const std::string& name, const char* source, const char* charmap)
    {
        // setlocale returns null and leaves the locale as it was when the name is unknown, so this
        // call is both the probe and the switch. On success no locale has to be compiled.
        if (setlocale(LC_ALL, name.c_str()) != nullptr) {
            m_Ok = true;
            return;
        }
        // A null source means the caller has no recipe for this locale; m_Ok then stays false and
        // the test decides whether to skip.
        if (source == nullptr || m_Dir.Path().empty()) return;
        bool ok;
        // The compiled locale goes into a subfolder with the same name that setlocale is given,
        // because the lookup under LOCPATH goes by that name.
        const std::string target = m_Dir.Path() + "/" + name;
        RunCommand(std::string("localedef -i ") + source + " -f " + charmap + " '" + target +
                       "' >/dev/null 2>&1",
                   &ok);
        if (!ok) return;
        // LOCPATH has to be set before the second setlocale, which reads it to find the new
        // folder.
        setenv("LOCPATH", m_Dir.Path().c_str(), 1);
        m_Ok = setlocale(LC_ALL, name.c_str()) != nullptr;
    }
    // The body runs before the members are destroyed, so the locale is back to "C" before m_Dir
    // deletes the compiled files. It does the same whether or not the constructor succeeded.
    ~LocaleScope()
    {
        unsetenv("LOCPATH");
        setlocale(LC_ALL, "C");
    }
    bool Ok() const { return m_Ok; }

private:
    ScratchDir m_Dir;
    bool m_Ok = false;
};

// Runs `f` and returns what it printed to standard output. Google Test permits one capture at a
// time, so `f` must not call Capture itself. Results other than the printed text leave through
// variables the lambda captures by reference.
std::string Capture(const std::function<void()>& f)
{
    // Text still buffered from earlier would otherwise be written after the redirection starts and
    // appear in the captured result.
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    // Pushes out what `f` printed through stdio while the redirection is still in place.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// ---- Versions ----------------------------------------------------------------------------------

TEST(TextUtilVersion, CompareTable)
{
    struct Case {
        const char* dev;
        const char* cmp;
        // 1 means the first text holds the higher version, -1 the lower and 0 the same; -2 means
        // at least one side yields no version. In the first row the major numbers tie at 2 and
        // then 10 > 9 gives 1, where a text comparison would put "10" before "9".
        int expected;
    } cases[] = {
        {"V2.10.3", "2.9.40", 1},  // numbers, not texts; the version stands inside a longer text
        {"1.2.3", "1.2.3", 0},
        {"", "1.2.3", -2},
        {"1.2.3", "", -2},
        {"", "", -2},
        {"abc", "1.2.3", -2},
        {"1.2.3", "no digits", -2},
        {"1.2", "1.2.3", -2},  // two groups are no version
        {"build 1.2.3-rc", "1.2.4", -1},
        {"10.0.0", "9.99.99", 1},
        {"1.2.3.4", "1.2.3", 0},         // only three groups are read
        {"1..2.3.4", "2.3.4", 0},        // the first match is 2.3.4
        {"1.2.x3.4.5", "3.4.5", 0},
        {"007.08.9", "7.8.9", 0},
        {"2147483647.0.0", "2147483646.9.9", 1},
        {"2147483648.0.0", "1.0.0", -2},  // a group too large for an int: no version
        {"1.99999999999999999999.1", "1.0.0", -2},
        {"1.2.3", "1.2.10", -1},
    };
    for (const Case& c : cases) {
        int result = 0;
        // Capture is used here only to keep the printed lines out of the test log; the result
        // comes out through the reference.
        Capture([&] { result = CompareVersion(c.dev, c.cmp); });
        EXPECT_EQ(result, c.expected) << "'" << c.dev << "' vs '" << c.cmp << "'";
    }
}

// Pins the exact output, including the space before some line ends, so a change of wording or
// order in the printed lines fails here.
TEST(TextUtilVersion, PrintedLines)
{
    EXPECT_EQ(Capture([] { ParseVersion("fw V2.10.3 build"); }), "Version: 2.10.3\n");
    EXPECT_EQ(Capture([] { ParseVersion("none"); }), "No version found.: \n");
    // One empty side is enough for this message, whatever its wording says, and no "Version:" line
    // comes with it.
    EXPECT_EQ(Capture([] { CompareVersion("", "1.2.3"); }),
              "strDevVersion is empty And strCompareVersion is empty \n");
    // Both texts are parsed and reported, first the device's and then the other, before the
    // summary line. A side without a version does not stop the other from being parsed.
    EXPECT_EQ(Capture([] { CompareVersion("abc", "1.2.3"); }),
              "No version found.: \nVersion: 1.2.3\n"
              "strDevVersion: abc; strCompareVersion: 1.2.3 \n");
    // 4294967296 is 2 to the power 32 and would wrap to 0 in 32 bits. The digits are repeated
    // after the colon here, whereas for "none" nothing follows it.
    EXPECT_EQ(Capture([] { ParseVersion("4294967296.1.1"); }),
              "No version found.: 4294967296.1.1\n");
}

// The search must find what the ECMAScript search "(\d+)\.(\d+)\.(\d+)" finds.
TEST(TextUtilVersion, MatchesStdRegexOnRandomTexts)
{
    const std::regex re("(\\d+)\\.(\\d+)\\.(\\d+)", std::regex::ECMAScript);
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // The dot and the 0 each stand twice among the 16 characters, which makes dotted groups and
    // leading zeros more frequent. The `- 1` below keeps the array's terminating zero from being
    // picked.
    const char alphabet[] = "0123456789..ab 0";
    for (int n = 0; n < 3000; ++n) {
        std::string text;
        // At most 29 characters, which also keeps the recursion of the reference regex shallow.
        const int len = static_cast<int>(rng() % 30);
        for (int i = 0; i < len; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
        std::vector<int> expected;
        std::smatch m;
        if (std::regex_search(text, m, re)) {
            for (int g = 1; g <= 3; ++g) {
                // With at most 18 digits after the added "0" the value stays below 10 to the power
                // 18, so stoll cannot throw out_of_range. Longer groups are cut here only for the
                // conversion; the next line rejects them by their length.
                const long long v = std::stoll("0" + m[g].str().substr(0, 18));
                if (m[g].str().size() > 18 || v > INT_MAX) {
                    // One group that does not fit discards the whole version. For "1.9999999999.2"
                    // the 1 has already been stored and must go again, because the expected answer
                    // is an empty list and not a partial one.
                    expected.clear();
                    break;
                }
                expected.push_back(static_cast<int>(v));
            }
        }
        std::vector<int> got;
        Capture([&] { got = ParseVersion(text); });
        EXPECT_EQ(got, expected) << "'" << text << "'";
    }
}

// Long digit runs overflow the standard regex executor's stack; the search must stay linear.
TEST(TextUtilVersion, LongTexts)
{
    std::vector<int> got;
    // The zeros and the 7 form one group of 200001 digits whose value is still 7, so a group must
    // not be rejected for its length alone.
    Capture([&] { got = ParseVersion(std::string(200000, '0') + "7.8.9"); });
    EXPECT_EQ(got, (std::vector<int>{7, 8, 9}));
    // There is no dot at all. A search that started again at each digit and ran to the end would
    // need about 200000 * 200000 / 2 steps.
    Capture([&] { got = ParseVersion(std::string(200000, '5')); });
    EXPECT_TRUE(got.empty());
    std::string dots;
    for (int i = 0; i < 50000; ++i) dots += "1.";
    // The x and the 100000 dots hold no digit, and the run "1.1.1." after them matches at its
    // first digit.
    Capture([&] { got = ParseVersion("x" + std::string(100000, '.') + dots); });
    EXPECT_EQ(got, (std::vector<int>{1, 1, 1}));
    // Each "12.34 " is a near miss: two groups and a dot, then a space where the third group or
    // dot should follow. The search has to give up 50000 times before it reaches 5.6.7.
    std::string pairs;
    for (int i = 0; i < 50000; ++i) pairs += "12.34 ";
    Capture([&] { got = ParseVersion(pairs + "5.6.7"); });
    EXPECT_EQ(got, (std::vector<int>{5, 6, 7}));
}

TEST(TextUtilVersion, SplitVersionTable)
{
    struct Case {
        const char* text;
        // Pieces are read leniently: leading space, a sign and trailing letters are accepted, so
        // "+4x" gives 4. Missing, non-numeric and out-of-range pieces give 0, and pieces after the
        // fourth are ignored. SplitVersion returns true for all of these rows, so its result does
        // not tell a real 0 from a bad piece.
        int p[4];
    } cases[] = {
        {"5.6", {5, 6, 0, 0}},
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {"a.2.b.4", {0, 2, 0, 4}},
        {" 7.-3.+4x.9", {7, -3, 4, 9}},
        {"", {0, 0, 0, 0}},
        {"...", {0, 0, 0, 0}},
        {"99999999999.1", {0, 1, 0, 0}},
        {"-2147483648.2147483647", {INT_MIN, INT_MAX, 0, 0}},
    };
    for (const Case& c : cases) {
        // No row expects -7, so an output that SplitVersion leaves unwritten shows up as a
        // mismatch, even where 0 is expected.
        int p[4] = {-7, -7, -7, -7};
        EXPECT_TRUE(SplitVersion(c.text, &p[0], &p[1], &p[2], &p[3]));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], c.p[i]) << "'" << c.text << "' part " << i;
    }
    int only = -1;
    // Null outputs are skipped without shifting the others: the second pointer still receives the
    // second piece, 9.
    EXPECT_TRUE(SplitVersion("8.9", nullptr, &only, nullptr, nullptr));
    EXPECT_EQ(only, 9);
}

// ---- Build stamp and configuration folder ------------------------------------------------------

TEST(TextUtilBuildStamp, FromTextsAndBack)
{
    // The date column has the layout of the compiler's __DATE__, in which a one-digit day is
    // padded with a space, hence the two spaces before the 5.
    struct Case {
        const char* date;
        const char* time;
        unsigned year, month, day, hour;
    } cases[] = {
        {"Jan  5 2024", "09:10:11", 2024, 1, 5, 9},
        {"Feb 29 2028", "00:00:00", 2028, 2, 29, 0},
        {"Dec 31 2099", "23:59:59", 2099, 12, 31, 23},
        {"Jun 11 2025", "14:03:00", 2025, 6, 11, 14},
    };
    for (const Case& c : cases) {
        const unsigned stamp = MakeBuildStamp(c.date, c.time);
        // The hour takes bits 0 to 4, the day bits 5 to 9, the month the six bits from 10 and the
        // year those from 16. For the first row that is 2024 * 65536 + 1 * 1024 + 5 * 32 + 9 =
        // 132646057, or 0x07E804A9. Minutes and seconds are dropped, and later stamps compare as
        // larger numbers.
        EXPECT_EQ(stamp, c.year * 65536 + c.month * 1024 + c.day * 32 + c.hour) << c.date;
        unsigned y = 0, m = 0, d = 0, h = 0;
        SplitBuildStamp(stamp, &y, &m, &d, &h);
        EXPECT_EQ(y, c.year);
        EXPECT_EQ(m, c.month);
        EXPECT_EQ(d, c.day);
        EXPECT_EQ(h, c.hour);
    }
    // An unknown month name, a month in the wrong case and a null date all give 0, which no row
    // with a real date produces.
    EXPECT_EQ(MakeBuildStamp("Foo 12 2024", "10:00:00"), 0u);
    EXPECT_EQ(MakeBuildStamp("jan 12 2024", "10:00:00"), 0u);
    EXPECT_EQ(MakeBuildStamp(nullptr, "10:00:00"), 0u);
    // Nothing is compared here; the call only has to cope with all four outputs being null.
    SplitBuildStamp(0x07E81A69u, nullptr, nullptr, nullptr, nullptr);
}

// The library's stamp is the hour its text unit was compiled: the object file was written within
// a few minutes after that.
TEST(TextUtilBuildStamp, MatchesTheObjectFileTime)
{
    const unsigned stamp = GetBuildStamp();
    unsigned y = 0, m = 0, d = 0, h = 0;
    SplitBuildStamp(stamp, &y, &m, &d, &h);
    EXPECT_GE(y, 2024u);
    EXPECT_GE(m, 1u);
    EXPECT_LE(m, 12u);
    EXPECT_GE(d, 1u);
    EXPECT_LE(d, 31u);
    EXPECT_LE(h, 23u);
    // With this variable set, compilers such as GCC take __DATE__ and __TIME__ from it instead of
    // the clock, so the file time says nothing about the stamp. The range checks above have
    // already run by then.
    if (getenv("SOURCE_DATE_EPOCH") != nullptr) GTEST_SKIP() << "SOURCE_DATE_EPOCH fixes the date";
    const std::string obj = std::string(DOVREL_BINARY_DIR) +
                            "/CMakeFiles/dovrel_internal.dir/commonfile/common/textutil.cpp.o";
    struct stat st;
    if (stat(obj.c_str(), &st) != 0) GTEST_SKIP() << "no object file at " << obj;
    bool matched = false;
    // Steps back minute by minute because compiling may cross an hour. If it starts at 09:58 and
    // the file is written at 10:02, the offsets 0 to 120 give hour 10, and 180 gives 09:59 and so
    // the stamp's hour 9.
    for (time_t back = 0; back <= 600 && !matched; back += 60) {
        const time_t t = st.st_mtime - back;
        struct tm tm;
        // Local time is needed because __DATE__ and __TIME__ are in local time; UTC would shift
        // the hour and at times the day.
        localtime_r(&t, &tm);
        const unsigned expected = static_cast<unsigned>(tm.tm_year + 1900) * 65536 +
                                  static_cast<unsigned>(tm.tm_mon + 1) * 1024 +
                                  static_cast<unsigned>(tm.tm_mday) * 32 +
                                  static_cast<unsigned>(tm.tm_hour);
        matched = (expected == stamp);
    }
    EXPECT_TRUE(matched) << "stamp " << y << "-" << m << "-" << d << " " << h;
}

TEST(TextUtilConfigFolder, UnderTheProgramFolder)
{
    char exe[4096];
    // readlink does not write a terminating zero, so the string below is built from the returned
    // length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string folder(exe, static_cast<size_t>(n));
    // The + 1 keeps the slash, so the names can be appended directly.
    folder = folder.substr(0, folder.rfind('/') + 1);
    const std::string top = folder + "configInfo";
    struct stat st;
    // This has to be noted before GetConfigFolder runs, since that call creates the folder and the
    // cleanup could no longer tell whose it was.
    const bool existed = stat(top.c_str(), &st) == 0;

    const std::string got = GetConfigFolder();
    EXPECT_EQ(got, folder + "configInfo/Config/");
    ASSERT_EQ(stat(got.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(GetConfigFolder(), got);  // existing folders are fine

    if (!existed) {
        // The inner folder goes first, because rmdir removes only empty folders. For the same
        // reason a folder that has meanwhile received files stays.
        rmdir((folder + "configInfo/Config").c_str());
        rmdir(top.c_str());
    }
}

// ---- Address texts -----------------------------------------------------------------------------

TEST(TextUtilIPv4, PartTable)
{
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"", true, 0}, {"0", true, 0}, {"255", true, 255}, {"256", true, 256}, {"007", true, 7},
        {"999", true, 999}, {"1234", false, 0}, {"1a", false, 0}, {" 1", false, 0},
        {"-1", false, 0},
    };
    for (const Case& c : cases) {
        int v = -1;
        EXPECT_EQ(IsIPv4Part(c.text, &v), c.ok) << "'" << c.text << "'";
        // The value is compared only after success, so this test sets no rule for what the output
        // holds after a failure.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << "'" << c.text << "'";
        }
    }
    EXPECT_FALSE(IsIPv4Part(nullptr, nullptr));
    EXPECT_TRUE(IsIPv4Part("12", nullptr));
}

TEST(TextUtilIPv4, TextTables)
{
    const std::string longPiece(100000, '1');
    struct Case {
        std::string text;
        bool ipv4;
        bool unicast;
        int cls;
    } cases[] = {
        {"1.2.3.4", true, true, 1},
        {"255.255.255.255", true, false, 0},
        {"223.255.255.255", true, true, 3},
        {"0.1.2.3", true, false, 0},
        {"224.0.0.1", true, false, 0},
        {"127.0.0.1", true, true, 4},
        {"127.0.0.2", true, true, 1},
        {"10.1.2.3", true, true, 1},
        {"172.16.0.1", true, true, 2},
        {"191.255.0.1", true, true, 2},
        {"192.168.0.1", true, true, 3},
        {"256.1.1.1", false, false, 0},
        {"1.2.3.256", false, false, 0},
        {"1.2.3", false, false, 0},
        {"1.2.3.", false, false, 0},
        {".1.2.3", false, false, 0},
        {"1..2.3", false, false, 0},
        {"1.2.3.4.5", true, true, 1},            // text after the fourth dot is not examined
        {"100.100.100.10.5", true, false, 0},    // 16 characters: too long for a unicast text
        {"1.2.3.4.garbage", true, true, 1},
        {"01.002.3.4", true, true, 1},
        {"0001.1.1.1", false, false, 0},
        {"1.2.3.4 ", false, false, 0},
        {" 1.2.3.4", false, false, 0},
        {"-1.2.3.4", false, false, 0},
        {"1.2.3.4x", false, false, 0},
        {"a.b.c.d", false, false, 0},
        {"", false, false, 0},
        {longPiece + ".1.1.1", false, false, 0},  // no piece is copied into a fixed buffer
        {"1.1.1." + longPiece, false, false, 0},
    };
    for (const Case& c : cases) {
        // Keeps the 100000-character rows from flooding the log when a check fails.
        const std::string shown = c.text.substr(0, 40);
        EXPECT_EQ(IsIPv4Text(c.text.c_str()), c.ipv4) << shown;
        EXPECT_EQ(IsUnicastIPv4Text(c.text.c_str()), c.unicast) << shown;
        EXPECT_EQ(GetIPv4Class(c.text.c_str()), c.cls) << shown;
    }
    EXPECT_FALSE(IsIPv4Text(nullptr));
    EXPECT_FALSE(IsUnicastIPv4Text(nullptr));
    EXPECT_EQ(GetIPv4Class(nullptr), 0);
}

TEST(TextUtilIPv4, SameNetworkTable)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"192.168.1.5", "192.168.1.200", true},
        {"192.168.1.5", "192.168.2.5", false},
        {"010.1.1.1", "10.1.1.1", false},  // pieces are compared as texts
        {"10.1.1.1", "10.200.3.4", true},
        {"10.1.1.1", "11.1.1.1", false},
        {"172.16.5.5", "172.16.9.9", true},
        {"172.16.5.5", "172.17.5.5", false},
        {"127.0.0.1", "127.0.0.1", false},  // class 4
        {"192.168.1.5", "224.168.1.5", false},
        {"224.0.0.1", "224.0.0.2", false},
        {"192.168.1.5", "not an address", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSameIPv4Network(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_FALSE(IsSameIPv4Network(nullptr, "1.2.3.4"));
    EXPECT_FALSE(IsSameIPv4Network("1.2.3.4", nullptr));
}

TEST(TextUtilIPv6, Table)
{
    // A text needs eight groups of one to four hex digits, or fewer with a single "::" in place of
    // the rest. Seven groups plus "::" pass, eight plus "::" do not. What follows a "%" is not
    // checked and may be empty, but the part before it must be an address by itself.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"::1", true},
        {"fe80::1%12", true},
        {"1::", true},
        {"1:2:3:4:5:6:7:8", true},
        {"ABCD:ef01:2345:6789:abcd:EF01:2345:6789", true},
        {"1::8", true},
        {"1:2:3:4:5:6:7::", true},
        {"::2:3:4:5:6:7:8", true},
        {"fe80::1%", true},
        {":1", false},
        {"1:", false},
        {"::", false},  // fewer than 3 characters
        {"1:2:3:4:5:6:7", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1::2::3", false},
        {"1:::2", false},
        {":::1", false},
        {"12345::", false},
        {"1:2:3:4:5:6:7:8::", false},
        {"::ffff:1.2.3.4", false},  // no embedded IPv4 part
        {"g::1", false},
        {" ::1", false},
        {"%::1", false},
        {":1:2:3:4:5:6:7:8", false},
        {"1:2:3:4:5:6:7:8:", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsIPv6Text(c.text), c.ok) << c.text;
    EXPECT_FALSE(IsIPv6Text(nullptr));
    EXPECT_FALSE(IsIPv6Text(std::string(100000, '1').c_str()));
}

// Random texts of groups and colons, checked against Python's ipaddress module (texts of at
// least 3 characters without "%" or ".", where both rules are the standard form).
TEST(TextUtilIPv6, MatchesPythonIpaddress)
{
    std::mt19937 rng(6);
    const char hex[] = "0123456789abcdefABCDEF";
    // A single colon is picked four times in six, so that many texts stay valid; ":::" is wrong
    // wherever it stands.
    const char* seps[] = {":", ":", ":", ":", "::", ":::"};
    std::vector<std::string> texts;
    while (texts.size() < 3000) {
        std::string t;
        const int lead = static_cast<int>(rng() % 8);
        if (lead == 0) t += ":";
        if (lead == 1) t += "::";
        // One to nine groups, so that both too few and one too many occur.
        const int groups = 1 + static_cast<int>(rng() % 9);
        for (int g = 0; g < groups; ++g) {
            if (g > 0) t += seps[rng() % 6];
            // In one case of five the group gets 1 + 4 = 5 digits, which is too long; otherwise it
            // gets 1 to 4.
            const int digits = 1 + static_cast<int>(rng() % 5 == 0 ? 4 : rng() % 4);
            for (int i = 0; i < digits; ++i) t += hex[rng() % (sizeof hex - 1)];
        }
        const int trail = static_cast<int>(rng() % 8);
        if (trail == 0) t += ":";
        if (trail == 1) t += "::";
        // Shorter texts are dropped because the two rules part there: "::" is an address for
        // Python but not for IsIPv6Text.
        if (t.size() >= 3) texts.push_back(t);
    }
    // The script prints one line per text in input order. The texts contain no white space, so
    // split() gives back exactly the entries of `texts` and line i belongs to texts[i].
    std::string script = "import ipaddress,sys\nfor t in sys.stdin.read().split():\n"
                         "    try:\n        ipaddress.IPv6Address(t); print(1)\n"
                         "    except ValueError:\n        print(0)\n";
    ScratchDir dir;
    const std::string in = dir.Path() + "/texts", py = dir.Path() + "/check.py";
    FILE* f = fopen(in.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const std::string& t : texts) fprintf(f, "%s\n", t.c_str());
    fclose(f);
    f = fopen(py.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    fclose(f);
    bool ok;
    const std::string out = RunCommand("/usr/bin/python3 '" + py + "' < '" + in + "'", &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    std::string line;
    size_t i = 0, valid = 0;
    while (std::getline(lines, line) && i < texts.size()) {
        const bool expected = (line == "1");
        valid += expected;
        EXPECT_EQ(IsIPv6Text(texts[i].c_str()), expected) << texts[i];
        ++i;
    }
    // A script that stopped early would leave the remaining texts unchecked without any other
    // failure.
    EXPECT_EQ(i, texts.size());
    EXPECT_GT(valid, 100u);  // the generator reaches both answers
}

// ---- Split, join, replace, case ----------------------------------------------------------------

template <class Container>
void CheckSplitJoin()
{
    struct Case {
        const char* text;
        const char* sep;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"a,b,", ",", {"a", "b", ""}},
        {",", ",", {"", ""}},
        {"abc", ",", {"abc"}},
        {"a::b::c", "::", {"a", "b", "c"}},
        {"a:::b", "::", {"a", ":b"}},
        {"abc", "", {"abc"}},
    };
    for (const Case& c : cases) {
        Container pieces;
        // A piece already present shows that SplitText appends to the container for a text that is
        // not empty.
        pieces.push_back("kept");
        EXPECT_TRUE(SplitText(c.text, c.sep, pieces));
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), expected) << c.text;
        // With an empty separator the text comes back as one piece, and the way back through
        // JoinText is not tried.
        if (*c.sep != '\0') {
            // "kept" was not part of the text, so it has to go before the join can give the text
            // back.
            pieces.erase(pieces.begin());
            // JoinText must replace the old content of its output and not add to it.
            std::string joined = "old";
            EXPECT_TRUE(JoinText(pieces, c.sep, joined));
            EXPECT_EQ(joined, c.text);
        }
    }
    Container pieces{"x", "y"};
    // An empty text is the exception to appending: the container is emptied, and not even one
    // empty piece is stored.
    EXPECT_TRUE(SplitText("", ",", pieces));
    EXPECT_TRUE(pieces.empty());
    std::string out = "old";
    EXPECT_TRUE(JoinText(Container{}, ",", out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(JoinText(Container{"one"}, ", ", out));
    EXPECT_EQ(out, "one");
}

TEST(TextUtilText, SplitAndJoinBothForms)
{
    // The same rows run for list and vector, so both forms keep the same rules, including the
    // clearing on empty text.
    CheckSplitJoin<std::list<std::string>>();
    CheckSplitJoin<std::vector<std::string>>();
}

TEST(TextUtilText, ReplaceAllTable)
{
    // The search goes on behind each replacement and does not look at inserted text again. "aaa"
    // with "a" to "aa" therefore ends at six letters, and "aaaa" with "aa" to "a" stops at "aa"
    // instead of shrinking to "a". An empty search text changes nothing.
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    } cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"abcabc", "bc", "", "aa"},
        {"xyz", "q", "r", "xyz"},
        {"aaaa", "aa", "a", "aa"},
        {"a.b.c", ".", "::", "a::b::c"},
        {"", "a", "b", ""},
        {"abc", "", "x", "abc"},
        {"abab", "ab", "ba", "baba"},
    };
    for (const Case& c : cases) {
        std::string t = c.text;
        // Comparing addresses shows that the returned reference is the caller's own string,
        // changed in place.
        EXPECT_EQ(&ReplaceAll(t, c.from, c.to), &t);
        EXPECT_EQ(t, c.expected) << c.text << " " << c.from << "->" << c.to;
    }
}

TEST(TextUtilText, ToUpperAscii)
{
    // A writable array is needed because the conversion works in place. The bytes 0xE9 and 0xFF
    // must come through unchanged: only a to z are converted.
    char text[] = "abc-XYZ_09 \xe9\xff z";
    // For char pointers EXPECT_EQ compares addresses, so this checks that the argument itself is
    // returned; the next line compares the characters.
    EXPECT_EQ(ToUpperAscii(text), text);
    EXPECT_STREQ(text, "ABC-XYZ_09 \xe9\xff Z");
    EXPECT_EQ(ToUpperAscii(nullptr), nullptr);
}

// ---- Code pages --------------------------------------------------------------------------------

TEST(TextUtilCodePage, WideToMultiByteMatchesIconv)
{
    struct Case {
        unsigned codePage;
        const char* iconvName;
        // wchar_t has 32 bits on Linux, so \U0001F4F7 is one element here and not a surrogate
        // pair.
        const wchar_t* text;
    } cases[] = {
        {CP_UTF8, "UTF-8", L"Caf\u00e9 \u6444\u50cf\u673a \U0001F4F7"},
        {1252, "CP1252", L"Caf\u00e9 d\u00e9j\u00e0 vu \u20ac\u2013"},
        {28591, "ISO-8859-1", L"Gr\u00fc\u00dfe \u00a9 \u00ff"},
        {28605, "ISO-8859-15", L"\u20ac \u0153"},
        {936, "CP936", L"\u6444\u50cf\u673a \u7f51\u7edc abc"},
        {54936, "GB18030", L"\u6444\u50cf\u673a \U0001F4F7"},
        {932, "CP932", L"\u30ab\u30e1\u30e9\u8a2d\u5b9a"},
        {949, "CP949", L"\uce74\uba54\ub77c"},
        {950, "CP950", L"\u651d\u5f71\u6a5f"},
        {1251, "CP1251", L"\u041a\u0430\u043c\u0435\u0440\u0430"},
        {20127, "ASCII", L"plain text"},
        {CP_UTF7, "UTF-7", L"A\u00e9B \u6444"},
    };
    for (const Case& c : cases) {
        char utf8[256] = {};
        // The input for iconv is made by the same function with UTF-8. iconv rejects malformed
        // UTF-8, so an error in this step tends to show as a failed command or a mismatch.
        ASSERT_NE(WideToMultiByte(utf8, c.text, sizeof utf8, CP_UTF8), nullptr);
        bool ok = false;
        const std::string expected = IconvCommand("UTF-8", c.iconvName, utf8, &ok);
        ASSERT_TRUE(ok) << c.iconvName;
        char out[256];
        memset(out, 'Z', sizeof out);
        ASSERT_EQ(WideToMultiByte(out, c.text, sizeof out, c.codePage), out) << c.codePage;
        // One byte more than the converted text is compared, so the terminating zero must really
        // have been written over the 'Z' filling.
        EXPECT_EQ(Hex(std::string(out, expected.size() + 1)), Hex(expected + std::string(1, '\0')))
            << c.codePage;
        // Exactly the room for the text and its zero, and one byte less.
        const unsigned need = static_cast<unsigned>(expected.size() + 1);
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(WideToMultiByte(out, c.text, need, c.codePage), out) << c.codePage;
        memset(out, 'Z', sizeof out);
        // One byte short gives null and an empty text, not a shortened one that might end in the
        // middle of a multi-byte character.
        EXPECT_EQ(WideToMultiByte(out, c.text, need - 1, c.codePage), nullptr) << c.codePage;
        EXPECT_EQ(out[0], '\0');
    }
}

TEST(TextUtilCodePage, WideToMultiByteFailuresAndReplacement)
{
    char out[32];
    EXPECT_EQ(WideToMultiByte(nullptr, L"x", 8, CP_UTF8), nullptr);
    EXPECT_EQ(WideToMultiByte(out, nullptr, sizeof out, CP_UTF8), nullptr);
    EXPECT_EQ(WideToMultiByte(out, L"x", 0, CP_UTF8), nullptr);
    EXPECT_EQ(WideToMultiByte(out, L"x", sizeof out, 12345), nullptr);
    // The code page is checked even when there is nothing to convert.
    EXPECT_EQ(WideToMultiByte(out, L"", sizeof out, 12345), nullptr);
    ASSERT_EQ(WideToMultiByte(out, L"", 1, CP_UTF8), out);
    EXPECT_EQ(out[0], 0);
    // Characters the code page cannot hold become "?"; invalid wide values in UTF-8 become U+FFFD.
    ASSERT_NE(WideToMultiByte(out, L"a\u20acb\u6444", sizeof out, 28591), nullptr);
    EXPECT_STREQ(out, "a?b?");
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
    ASSERT_NE(WideToMultiByte(out, bad, sizeof out, CP_UTF8), nullptr);
    EXPECT_STREQ(out, "a\xef\xbf\xbd\xef\xbf\xbd");
    // The locale's codeset ("C": ASCII).
    setlocale(LC_ALL, "C");
    // CP_ACP follows the current locale, hence the setlocale just before: in "C" the é has no
    // ASCII form and becomes "?".
    ASSERT_NE(WideToMultiByte(out, L"ok\u00e9", sizeof out, CP_ACP), nullptr);
    EXPECT_STREQ(out, "ok?");
}

// Every byte of a Latin-1 locale, to UTF-8 and back, against the iconv command.
TEST(TextUtilCodePage, Latin1LocaleMatchesIconv)
{
    LocaleScope locale("en_US.ISO-8859-1", "en_US", "ISO-8859-1");
    if (!locale.Ok()) GTEST_SKIP() << "no ISO-8859-1 locale and localedef could not make one";
    std::string latin1;
    // Byte 0 is left out because a length of -1 makes the conversion stop at the first zero.
    for (int b = 1; b < 256; ++b) latin1 += static_cast<char>(b);
    bool ok = false;
    const std::string utf8 = IconvCommand("ISO-8859-1", "UTF-8", latin1, &ok);
    ASSERT_TRUE(ok);

    // The 127 ASCII bytes stay single and the 128 others take two bytes each, so the UTF-8 text
    // has 383 bytes. Two more are the least room AnsiToUtf8 accepts, and five are spare to show
    // what happens to the rest.
    std::vector<char> out(utf8.size() + 2 + 5, 'Z');
    AnsiToUtf8(latin1.c_str(), -1, out.data(), out.size());
    // Seven zeros are expected after the text, so the whole rest of the buffer is cleared and not
    // just one terminator written.
    EXPECT_EQ(Hex(std::string(out.data(), out.size())), Hex(utf8 + std::string(7, '\0')));

    // Exactly the least room: the 255 characters, the zero and one byte more.
    std::vector<char> back(latin1.size() + 2, 'Z');
    Utf8ToAnsi(utf8.c_str(), -1, back.data(), back.size());
    const std::string expectedBack = IconvCommand("UTF-8", "ISO-8859-1", utf8, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Hex(std::string(back.data(), latin1.size())), Hex(expectedBack));
    EXPECT_EQ(back[latin1.size()], '\0');
    EXPECT_EQ(back[latin1.size() + 1], '\0');

    // A character Latin-1 cannot hold, and a byte that is not UTF-8.
    char small[16];
    // The literals are split because a hex escape takes in every hex digit that follows, so "\xac"
    // and "b" written together would be read as one number. The three bytes of the euro sign give
    // a single "?", and so does the stray 0xFF.
    Utf8ToAnsi("a\xe2\x82\xac" "b\xff" "c", -1, small, sizeof small);
    EXPECT_STREQ(small, "a?b?c");
}

TEST(TextUtilCodePage, GbkLocaleMatchesIconv)
{
    LocaleScope locale("zh_CN.GBK", "zh_CN", "GBK");
    if (!locale.Ok()) GTEST_SKIP() << "no GBK locale and localedef could not make one";
    const std::string utf8 = "\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba abc \xe7\xbd\x91\xe7\xbb\x9c";
    bool ok = false;
    const std::string gbk = IconvCommand("UTF-8", "GBK", utf8, &ok);
    ASSERT_TRUE(ok);
    char out[64];
    Utf8ToAnsi(utf8.c_str(), -1, out, sizeof out);
    // Hex receives a char array here, which turns into a string ending at the first zero. Only the
    // text is compared, not the rest of the buffer.
    EXPECT_EQ(Hex(out), Hex(gbk));
    char back[64];
    memset(back, 'Z', sizeof back);
    AnsiToUtf8(gbk.c_str(), -1, back, sizeof back);
    EXPECT_EQ(Hex(back), Hex(utf8));
}

TEST(TextUtilCodePage, RoomAndLengthRules)
{
    LocaleScope locale("en_US.ISO-8859-1", "en_US", "ISO-8859-1");
    if (!locale.Ok()) GTEST_SKIP() << "no ISO-8859-1 locale and localedef could not make one";
    const char* text = "\xe9t\xe9";  // "été": 5 bytes of UTF-8
    char out[16];

    // The text, its zero and one byte more: 7 bytes.
    memset(out, 'Z', sizeof out);
    AnsiToUtf8(text, -1, out, 6);
    EXPECT_EQ(out[0], 'Z');  // too small: left as it was
    AnsiToUtf8(text, -1, out, 7);
    // The length 8 is given explicitly because a string built from the literal alone would stop at
    // the first zero. The 'Z' at index 7 shows that nothing was written beyond the room of 7.
    EXPECT_EQ(Hex(std::string(out, 8)), Hex(std::string("\xc3\xa9t\xc3\xa9\0\0Z", 8)));

    // An explicit length counts bytes.
    memset(out, 'Z', sizeof out);
    AnsiToUtf8("ab\xe9zz", 3, out, sizeof out);
    EXPECT_STREQ(out, "ab\xc3\xa9");
    // 0 and negative lengths other than -1 convert nothing.
    memset(out, 'Z', sizeof out);
    AnsiToUtf8("ab", 0, out, sizeof out);
    AnsiToUtf8("ab", -2, out, sizeof out);
    AnsiToUtf8(nullptr, -1, out, sizeof out);
    // One check is enough for the three calls before it, as each of them has to leave the buffer
    // alone.
    EXPECT_EQ(out[0], 'Z');
    AnsiToUtf8("ab", -1, nullptr, 10);

    // Utf8ToAnsi clears first, also when there is no room.
    memset(out, 'Z', sizeof out);
    Utf8ToAnsi("\xc3\xa9t\xc3\xa9", -1, out, 4);
    // The 3 result bytes would need a room of 5. With 4 nothing is converted, but all four bytes
    // are zeroed and the fifth is not touched. AnsiToUtf8 differs here: it leaves a buffer that is
    // too small as it was.
    EXPECT_EQ(Hex(std::string(out, 5)), Hex(std::string("\0\0\0\0Z", 5)));
    Utf8ToAnsi("\xc3\xa9t\xc3\xa9", -1, out, 5);
    EXPECT_EQ(Hex(std::string(out, 6)), Hex(std::string("\xe9t\xe9\0\0Z", 6)));
    memset(out, 'Z', sizeof out);
    Utf8ToAnsi("x", 0, out, 3);
    EXPECT_EQ(Hex(std::string(out, 4)), Hex(std::string("\0\0\0Z", 4)));
}

TEST(TextUtilCodePage, Utf8AndAsciiLocales)
{
    {
        // Without a source, localedef is not tried. If the locale is missing only this block is
        // passed over, since the "C" checks below do not depend on it.
        LocaleScope locale("C.UTF-8", nullptr, nullptr);
        if (locale.Ok()) {
            char out[32];
            AnsiToUtf8("caf\xc3\xa9", -1, out, sizeof out);
            EXPECT_STREQ(out, "caf\xc3\xa9");
            // The 0xFF and the unfinished 0xC3 at the end each become one U+FFFD, so every bad
            // byte grows to three bytes of output.
            AnsiToUtf8("a\xff" "b\xc3", -1, out, sizeof out);  // bytes that are not UTF-8
            EXPECT_STREQ(out, "a\xef\xbf\xbd" "b\xef\xbf\xbd");
        }
    }
    setlocale(LC_ALL, "C");
    char out[32];
    AnsiToUtf8("ok\xe9", -1, out, sizeof out);  // ASCII has no byte 0xE9
    EXPECT_STREQ(out, "ok\xef\xbf\xbd");
    // The two directions use different replacements: U+FFFD towards UTF-8, "?" towards the locale.
    // The two bytes of the é count as one character and give one "?".
    Utf8ToAnsi("ok\xc3\xa9", -1, out, sizeof out);
    EXPECT_STREQ(out, "ok?");
}

TEST(TextUtilCodePage, Utf8CharLength)
{
    // The rows together cover all 256 byte values. Only the byte itself is looked at, so
    // continuation bytes 0x80 to 0xBF and the unusable 0xF8 to 0xFF also get a length, namely 2. A
    // caller must not take the result as proof of a valid lead byte.
    struct Case {
        unsigned lo, hi;
        int length;
    } cases[] = {
        {0x00, 0x7F, 1}, {0x80, 0xDF, 2}, {0xE0, 0xEF, 3}, {0xF0, 0xF7, 4}, {0xF8, 0xFF, 2},
    };
    for (const Case& c : cases)
        for (unsigned b = c.lo; b <= c.hi; ++b)
            EXPECT_EQ(Utf8CharLength(static_cast<unsigned char>(b)), c.length) << b;
}

// ---- Entities ----------------------------------------------------------------------------------

TEST(TextUtilEntities, Table)
{
    struct Case {
        const char* text;
        const char* expected;
        // Only a complete name closed by ";" that is not known leads to a message. A bare "&", a
        // cut-off name and a name of more than 15 characters are copied without one. In "&a&lt;"
        // the second "&" starts a new name, so "&a" is copied as it stands and "&lt;" still
        // becomes "<".
        const char* printed;
    } cases[] = {
        {"&lt;b&gt; &amp;&amp;", "<b> &&", ""},
        {"&quot;x&quot;&nbsp;", "\"x\" ", ""},
        {"&foo;", "&foo;", "Unsupported escape character:foo\n"},
        {"&LT;", "&LT;", "Unsupported escape character:LT\n"},  // names as written
        {"&;", "&;", "Unsupported escape character:\n"},
        {"a&", "a&", ""},
        {"tail &am", "tail &am", ""},
        {"&a&lt;", "&a<", ""},
        {"&&&", "&&&", ""},
        {"&abcdefghijklmnopq;", "&abcdefghijklmnopq;", ""},  // a name stops at 15 characters
        {"&abcdefghijklmno;", "&abcdefghijklmno;",
         "Unsupported escape character:abcdefghijklmno\n"},
        {"plain", "plain", ""},
    };
    for (const Case& c : cases) {
        // Unescaping does not make a text longer, so the input's length plus the zero is enough
        // room.
        std::vector<char> out(strlen(c.text) + 1, 'Z');
        int rc = -1;
        const std::string printed = Capture(
            [&] { rc = UnescapeEntities(c.text, -1, out.data(), static_cast<int>(out.size())); });
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(out.data(), c.expected) << c.text;
        EXPECT_EQ(printed, c.printed) << c.text;
    }
}

TEST(TextUtilEntities, LengthAndSizeAreHonoured)
{
    char out[16];
    memset(out, 'Z', sizeof out);
    UnescapeEntities("&lt;&gt;", 4, out, sizeof out);
    EXPECT_STREQ(out, "<");
    memset(out, 'Z', sizeof out);
    // The length cuts off the ";", so the entity is incomplete and is copied as written.
    UnescapeEntities("&lt;&gt;", 3, out, sizeof out);
    EXPECT_STREQ(out, "&lt");
    memset(out, 'Z', sizeof out);
    UnescapeEntities("abcdef", 100, out, sizeof out);  // stops at the terminating zero
    EXPECT_STREQ(out, "abcdef");

    memset(out, 'Z', sizeof out);
    // The size includes the terminating zero: 4 gives three characters and the zero, and the fifth
    // byte stays 'Z'.
    UnescapeEntities("abcdef", -1, out, 4);
    EXPECT_EQ(std::string(out, 5), std::string("abc\0Z", 5));
    memset(out, 'Z', sizeof out);
    // An unknown entity is copied back through the same limit, so it may be cut in the middle.
    Capture([&] { UnescapeEntities("&foo;bar", -1, out, 4); });
    EXPECT_EQ(std::string(out, 5), std::string("&fo\0Z", 5));

    memset(out, 'Z', sizeof out);
    EXPECT_EQ(UnescapeEntities(nullptr, -1, out, sizeof out), 0);
    EXPECT_EQ(UnescapeEntities("", -1, out, sizeof out), 0);
    EXPECT_EQ(UnescapeEntities("abc", 0, out, sizeof out), 0);
    EXPECT_EQ(UnescapeEntities("abc", -1, out, 0), 0);
    // None of the calls above may write, not even a terminating zero. With an empty input the
    // output keeps its old content although the result is 0, so callers cannot count on getting an
    // empty text.
    EXPECT_EQ(out[0], 'Z');
    EXPECT_EQ(UnescapeEntities("abc", -1, nullptr, 10), 0);
}

// Random texts into buffers of every size up to the text's: never a byte past the buffer
// (AddressSanitizer watches the heap buffers), never longer than the input.
TEST(TextUtilEntities, RandomTextsStayInTheirBuffers)
{
    std::mt19937 rng(77);
    const char* atoms[] = {"&", ";", "lt", "amp", "a", "quot", "&nbsp;", "x", "abcdefghij"};
    for (int n = 0; n < 500; ++n) {
        std::string text;
        const int count = 1 + static_cast<int>(rng() % 12);
        // The 9 is the number of atoms and has to change together with the list.
        for (int i = 0; i < count; ++i) text += atoms[rng() % 9];
        for (size_t size = 1; size <= text.size() + 1; ++size) {
            // A heap block of exactly `size` bytes lets the sanitizer notice a write of even one
            // byte too many. It is not initialised, so the strlen below also relies on the
            // terminating zero being written.
            std::unique_ptr<char[]> out(new char[size]);
            Capture([&] {
                UnescapeEntities(text.c_str(), static_cast<int>(text.size()), out.get(),
                                 static_cast<int>(size));
            });
            EXPECT_LE(strlen(out.get()), std::min(size - 1, text.size())) << text;
        }
    }
}

// ---- Bit texts and temperatures ----------------------------------------------------------------

TEST(TextUtilBits, BitTextTable)
{
    // The last character is bit 0 and positions are taken modulo 64. In "11" followed by 64 zeros
    // the ones stand at positions 65 and 64, which wrap to bits 1 and 0 and give 3. The empty text
    // counts as a valid 0.
    struct Case {
        std::string text;
        bool ok;
        unsigned long long value;
    } cases[] = {
        {"101", true, 5},
        {"1x", false, 0},
        {"x1", false, 0},
        {"", true, 0},
        {"0000", true, 0},
        {"1", true, 1},
        {std::string(64, '1'), true, ~0ULL},
        {"1" + std::string(63, '0'), true, 1ULL << 63},
        {"1" + std::string(64, '0'), true, 1},  // bit 64 wraps to bit 0
        {"11" + std::string(64, '0'), true, 3},
        {"10 1", false, 0},
    };
    for (const Case& c : cases) {
        // The odd starting value shows that a rejected text also sets the output to 0, so no
        // half-read value is left behind.
        unsigned long long v = 12345;
        EXPECT_EQ(BitTextToValue(c.text.c_str(), &v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    unsigned long long v = 9;
    EXPECT_FALSE(BitTextToValue(nullptr, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(BitTextToValue("1", nullptr));
}

TEST(TextUtilBits, ValueToBitTextAgainstBitset)
{
    // 64 digits and the terminating zero take 65 bytes; the last byte is a guard that must keep
    // its 'Z'.
    char out[66];
    memset(out, 'Z', sizeof out);
    EXPECT_TRUE(ValueToBitText(1, out));
    EXPECT_EQ(std::string(out), std::string(63, '0') + "1");
    EXPECT_EQ(out[65], 'Z');
    std::mt19937_64 rng(3);
    for (int i = 0; i < 200; ++i) {
        // Shifting by 0 to 63 spreads the values over all magnitudes, so texts with many leading
        // zeros are covered too. A shift by 64 would be undefined, hence the modulo.
        const unsigned long long value = rng() >> (rng() % 64);
        ASSERT_TRUE(ValueToBitText(value, out));
        EXPECT_EQ(std::string(out), std::bitset<64>(value).to_string());
        // The text is read back as well, so the two functions have to agree on the order of the
        // bits.
        unsigned long long back = 0;
        EXPECT_TRUE(BitTextToValue(out, &back));
        EXPECT_EQ(back, value);
    }
    EXPECT_FALSE(ValueToBitText(1, nullptr));
}

TEST(TextUtilNumbers, Temperatures)
{
    // The rows follow C = (F - 32) * 5 / 9: for 451 that is 419 * 5 / 9 = 232.78, and -40 is the
    // point where both scales agree. Each row is checked in both directions.
    struct Case {
        double f, c;
    } cases[] = {{32, 0},   {212, 100},       {-40, -40},
                 {98.6, 37}, {0, -160.0 / 9}, {451, 232.7777777777778}};
    for (const Case& k : cases) {
        // The division by 9 is not exact in binary, so a small tolerance replaces an exact
        // comparison.
        EXPECT_NEAR(FahrenheitToCelsius(k.f), k.c, 1e-9) << k.f;
        EXPECT_NEAR(CelsiusToFahrenheit(k.c), k.f, 1e-9) << k.c;
    }
}

// ---- Cached queries and process-wide texts -----------------------------------------------------

TEST(TextUtilCached, AlwaysNoAndEmpty)
{
    // Repeating the calls covers the answers after the first one as well, which must stay the
    // same.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(CachedQuery1());
        EXPECT_FALSE(CachedQuery2());
        EXPECT_FALSE(CachedQuery3());
        EXPECT_EQ(GetSharedText1(), "");
        EXPECT_EQ(GetSharedText2(), "");
    }
}
