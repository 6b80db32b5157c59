// System utilities: figures against getconf, df and Python, CPU usage from injected samples,
// virtual memory, display and locale checks under a fake root, command lines, processes, module
// folders, folder listings against Python's os.listdir and os.walk, and the bandwidth report.
#include "sysutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Child modes of this test program, run before anything else when it is started as a child:
//   <program> --sysutil-echo <file> args...   writes argv[0] and the args, each ended by a zero
//                                              byte, to <file>
//   <program> --sysutil-fds <file>             writes its open descriptors and blocked signals
// The file is written under another name and renamed, so that it appears complete.
namespace {

// The partial file sits in the same folder as the final one, so the rename is a single step within
// one file system and a reader sees either no file or the whole of it. If the file cannot be
// opened, nothing is written and the parent notices the missing output.
void WriteAndRename(const char* file, const std::string& data)
{
    const std::string part = std::string(file) + ".part";
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        std::rename(part.c_str(), file);
    }
}

// Does nothing for a normal test run. With a child switch and an output file it writes the report
// and leaves through _exit, so the test framework never starts in the child and no exit handlers
// run.
void ChildModes(int argc, char** argv, char**)
{
    if (argc >= 3 && std::strcmp(argv[1], "--sysutil-echo") == 0) {
        // The zero byte is added explicitly after each string, so an empty argument still leaves a
        // trace: "a", "" and "b" are stored as a, zero, zero, b, zero.
        std::string data = std::string(argv[0]) + '\0';
        // Starts at 3 because argv[1] is the switch and argv[2] the output file.
        for (int i = 3; i < argc; ++i) data += std::string(argv[i]) + '\0';
        WriteAndRename(argv[2], data);
        _exit(0);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--sysutil-fds") == 0) {
        std::string data;
        // Listing the folder needs a descriptor of its own, so that one appears in the report
        // beside the inherited ones.
        for (const auto& e : fs::directory_iterator("/proc/self/fd"))
            data += e.path().filename().string() + "\n";
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0) data += line + "\n";
        WriteAndRename(argv[2], data);
        _exit(0);
    }
}

// The loader calls the pointers in .init_array before main, and glibc passes them argc, argv and
// the environment. Nothing refers to this variable by name, so "used" keeps the compiler from
// dropping it.
__attribute__((section(".init_array"), used)) void (*kChildModes)(int, char**, char**) = ChildModes;

// Returns what the command printed to standard output. The text passes through the shell, so
// callers quote their paths themselves. The exit status is not reported: a failed start or a
// silent command both give an empty string, which callers catch by checking the parsed number.
std::string RunCommand(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Strips newlines and blanks from the end only; leading ones stay.
std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Creates the parent folders first and replaces earlier content, which lets a test rewrite the
// same fake system file several times.
void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so callers that care about its existence
// check that separately.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True once /proc/<pid> is gone: the process has ended and was reaped (no zombie left).
bool WaitUntilGone(int pid)
{
    // A zombie keeps its /proc folder until its parent has waited for it, so the folder's
    // disappearance proves the reaping and not just the exit. The wait gives up after 30 seconds.
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!fs::exists(dir)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// False for a missing process and for a zombie, whose state letter is Z.
bool IsAlive(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The stat line has the form "42 (name) S ...", and the name may itself hold brackets or
    // blanks. Searching for the last ')' skips it whatever it contains; the state letter stands
    // two characters further on.
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// A temporary folder removed at the end of each test.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp needs the six X characters at the end and replaces them in place, hence a
        // writable string rather than a constant.
        std::string templ = (fs::temp_directory_path() / "dvsysutil_XXXXXX").string();
        ASSERT_NE(::mkdtemp(&templ[0]), nullptr);
        dir_ = templ;
    }
    void TearDown() override
    {
        // The fake root and the time scale apply to the whole process, so both are restored before
        // the next test, also after a failed assertion.
        SysUtilSetRootForTest(nullptr);
        CorveltSetTimeScaleForTest(1);
        // With an error code, remove_all reports a failure here instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Processor, page, memory and disk figures

TEST(SysUtilFigures, ProcessorsAndPageSizeMatchGetconf)
{
    // atoi turns empty or unusable output into 0, which the assertion below rejects before it
    // could be compared with the real figure.
    const int cpus = std::atoi(Trim(RunCommand("getconf _NPROCESSORS_ONLN")).c_str());
    ASSERT_GT(cpus, 0);
    EXPECT_EQ(GetProcessorCount(), cpus);
    EXPECT_EQ(GetNumberOfProcessors(), cpus);
    const unsigned page =
        static_cast<unsigned>(std::atoi(Trim(RunCommand("getconf PAGESIZE")).c_str()));
    ASSERT_GT(page, 0u);
    EXPECT_EQ(GetPageSize(), page);
    EXPECT_EQ(GetPageSize(), page);  // the kept value
}

TEST_F(TempDirTest, DiskSpaceMatchesStatvfsAndDf)
{
    uint64_t freeToCaller = 0, totalFree = 0, total = 0;
    ASSERT_TRUE(GetDiskSpace(dir_.c_str(), &freeToCaller, &totalFree, &total));
    // Python prints the space available to the caller, then all free space, then the total, in
    // bytes; the three are read back in that order. The first two can differ because a file system
    // may hold back blocks for the administrator.
    std::istringstream py(
        RunCommand("/usr/bin/python3 -c \"import os,sys; s=os.statvfs(sys.argv[1]); "
                   "print(s.f_bavail*s.f_frsize, s.f_bfree*s.f_frsize, s.f_blocks*s.f_frsize)\" '" +
                   dir_.string() + "'"));
    uint64_t pyAvail = 0, pyFree = 0, pyTotal = 0;
    ASSERT_TRUE(py >> pyAvail >> pyFree >> pyTotal);
    EXPECT_EQ(total, pyTotal);
    // Other programs write while the test runs: free space may move a little between the calls.
    const double slack = 1024.0 * 1024 * 1024;
    EXPECT_NEAR(static_cast<double>(freeToCaller), static_cast<double>(pyAvail), slack);
    EXPECT_NEAR(static_cast<double>(totalFree), static_cast<double>(pyFree), slack);

    // The last line of df is the data row, as the header comes first; -B1 makes the figures bytes.
    std::istringstream df(
        RunCommand("df -B1 --output=size,avail '" + dir_.string() + "' | tail -n 1"));
    uint64_t dfSize = 0, dfAvail = 0;
    ASSERT_TRUE(df >> dfSize >> dfAvail);
    EXPECT_EQ(total, dfSize);
    EXPECT_NEAR(static_cast<double>(freeToCaller), static_cast<double>(dfAvail), slack);

    // Null outputs are skipped; a null path is the current folder.
    EXPECT_TRUE(GetDiskSpace(dir_.c_str(), nullptr, nullptr, &total));
    // Only the totals are compared, since free space could change between the two calls.
    uint64_t here = 0, dot = 0;
    EXPECT_TRUE(GetDiskSpace(nullptr, nullptr, nullptr, &here));
    EXPECT_TRUE(GetDiskSpace(".", nullptr, nullptr, &dot));
    EXPECT_EQ(here, dot);

    // A failed query must leave the outputs as they were, so the 77 has to survive in a variable
    // passed for all three of them.
    uint64_t untouched = 77;
    EXPECT_FALSE(GetDiskSpace((dir_ / "missing").c_str(), &untouched, &untouched, &untouched));
    EXPECT_EQ(untouched, 77u);
}

TEST(SysUtilFigures, PhysicalMemoryMatchesPython)
{
    // The shift by 20 cuts the byte count to whole MiB, so the library must truncate as well to
    // match exactly.
    const uint64_t mb = std::strtoull(
        Trim(RunCommand("/usr/bin/python3 -c \"import os; "
                        "print((os.sysconf('SC_PHYS_PAGES')*os.sysconf('SC_PAGE_SIZE'))>>20)\""))
            .c_str(),
        nullptr, 10);
    ASSERT_GT(mb, 0u);
    EXPECT_EQ(GetTotalPhysicalMemoryMB(), mb);
}

TEST(SysUtilFigures, MemoryLoadIsNearPythonsFigure)
{
    const int py = std::atoi(
        Trim(
            RunCommand("/usr/bin/python3 -c \"m=dict((l.split(':')[0], int(l.split()[1])) for l in "
                       "open('/proc/meminfo')); "
                       "print((m['MemTotal']-m['MemAvailable'])*100//m['MemTotal'])\""))
            .c_str());
    const int load = static_cast<int>(GetMemoryLoad());
    EXPECT_GE(load, 0);
    EXPECT_LE(load, 100);
    // The two figures are taken at different moments, with a Python process running in between, so
    // five points of difference are allowed.
    EXPECT_NEAR(load, py, 5);
}

TEST_F(TempDirTest, MemoryLoadFromMeminfoText)
{
    struct Case {
        const char* text;
        // The load is (MemTotal - MemAvailable) * 100 / MemTotal in whole numbers: (1000 - 250) *
        // 100 / 1000 = 75, and (3 - 1) * 100 / 3 = 66. Text that gives no usable pair of figures
        // yields 0.
        unsigned load;
    } cases[] = {
        {"MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n", 75},
        {"MemTotal: 3 kB\nMemAvailable: 1 kB\n", 66},     // truncated, not rounded
        {"MemTotal: 1000 kB\nMemFree: 100 kB\n", 0},      // no MemAvailable
        {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", 0},      // no division by zero
        {"MemTotal: 100 kB\nMemAvailable: 900 kB\n", 0},  // more available than total
        {"MemTotal: x kB\nMemAvailable: 10 kB\n", 0},
    };
    SysUtilSetRootForTest(dir_.c_str());
    for (const Case& c : cases) {
        WriteFile(dir_ / "proc/meminfo", c.text);
        EXPECT_EQ(GetMemoryLoad(), c.load) << c.text;
    }
    // With the file gone the load is 0, the same result as for unusable text.
    fs::remove(dir_ / "proc/meminfo");
    EXPECT_EQ(GetMemoryLoad(), 0u);
}

TEST(SysUtilFigures, UsedVirtualMemoryFollowsAReservation)
{
    const uint64_t before = GetUsedVirtualMemory();
    ASSERT_GT(before, 0u);
    // 512 MiB is far larger than the 16 MiB allowed for other mappings, so the reservation stands
    // out clearly in both directions.
    const unsigned size = 512u << 20;
    // Reserved without access and never touched: the figure counts address space and not memory in
    // use.
    void* p = AllocVirtualMemory(nullptr, size, SYS_MEM_RESERVE, SYS_PAGE_NOACCESS);
    ASSERT_NE(p, nullptr);
    const uint64_t during = GetUsedVirtualMemory();
    EXPECT_TRUE(FreeVirtualMemory(p, 0, SYS_MEM_RELEASE));
    const uint64_t after = GetUsedVirtualMemory();
    // Other threads of the test program may map a little on their own.
    EXPECT_GE(during, before + size - (16u << 20));
    EXPECT_LE(after + size - (16u << 20), during);
}

// ---------------------------------------------------------------------------------------------
// CPU usage

TEST(SysUtilCpu, UsageStepFromInjectedSamples)
{
    // Expected values by hand: 100 - idle * 100 / (kernel + user) + 0.5, kernel including idle.
    struct Case {
        // The fields are idle, kernel and user, in that order. In the first case 250 of 500 + 500
        // units are idle, so 100 - 25 + 0.5 = 75.5.
        CpuTimeSample last, now;
        double lastUsage;
        // The extra 0.5 can lift the step to 100.5. The negative outcome of the inconsistent
        // sample, 100 - 300 + 0.5, is raised to 0.
        double usage;
    } cases[] = {
        {{0, 0, 0}, {250, 500, 500}, 0.0, 75.5},         // first call: since boot
        {{250, 500, 500}, {250, 500, 500}, 42.7, 42.7},  // no time elapsed: the last usage
        {{0, 0, 0}, {100, 100, 0}, 9.0, 0.5},            // all idle
        {{0, 0, 0}, {0, 50, 50}, 9.0, 100.5},            // never idle
        {{0, 0, 0}, {1, 2, 1}, 0.0, 100.0 - 100.0 / 3 + 0.5},
        {{100, 200, 0}, {90, 300, 0}, 0.0, 100.5},   // idle ran backwards: no idle time
        {{0, 0, 0}, {300, 100, 0}, 50.0, 0.0},       // inconsistent sample: kept at 0
        {{0, 500, 500}, {0, 400, 400}, 33.0, 33.0},  // everything backwards: no change
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(CpuUsageStep(c.last, c.now, c.lastUsage), c.usage)
            << c.now.idle << " " << c.now.kernel << " " << c.now.user;
    }
}

TEST_F(TempDirTest, CpuUsageFromProcStat)
{
    // Forgets any sample an earlier test left behind, so the first call below measures from zero
    // and gives the value worked out by hand.
    CpuUsageResetForTest();
    SysUtilSetRootForTest(dir_.c_str());
    // user 100 nice 20 system 30 idle 200 iowait 50 irq 5 softirq 5 steal 10 guest 7 guest_nice 3:
    // idle 250, kernel 30 + 5 + 5 + 10 + 250 = 300, user 120; 100 - 25000 / 420 + 0.5 = 40.98.
    WriteFile(dir_ / "proc/stat", "cpu  100 20 30 200 50 5 5 10 7 3\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
    CpuTimeSample s;
    ASSERT_TRUE(ReadCpuTimeSample(s));
    EXPECT_EQ(s.idle, 250u);
    EXPECT_EQ(s.kernel, 300u);
    // User time is 100 + 20 nice. The guest columns, 7 and 3, are left out; Linux already counts
    // them within user and nice.
    EXPECT_EQ(s.user, 120u);
    // The step yields 40.98 and the result is cut to a whole number, not rounded again.
    EXPECT_EQ(GetCpuUsage(), 40);
    // No time has passed in the fake file, so the previous usage is returned.
    EXPECT_EQ(GetCpuUsage(), 40);  // a second call at once gives the same value

    // +100 user, +100 idle: 100 - 100 * 100 / 200 + 0.5 = 50.5.
    WriteFile(dir_ / "proc/stat", "cpu  200 20 30 300 50 5 5 10 0 0\n");
    // Compared with the first sample, idle goes from 250 to 350, kernel from 300 to 400 and user
    // from 120 to 220, so 100 of 200 units were idle.
    EXPECT_EQ(GetCpuUsage(), 50);

    // Unreadable or malformed: the last usage.
    WriteFile(dir_ / "proc/stat", "cpu  x y z\n");
    EXPECT_FALSE(ReadCpuTimeSample(s));
    EXPECT_EQ(GetCpuUsage(), 50);
    WriteFile(dir_ / "proc/stat", "intr 1 2 3\n");
    EXPECT_EQ(GetCpuUsage(), 50);
    // Without a line end the last number might be cut short, so the sample is refused although
    // three numbers are there.
    WriteFile(dir_ / "proc/stat", "cpu  1 2 3");  // no line end inside the read
    EXPECT_FALSE(ReadCpuTimeSample(s));
    fs::remove(dir_ / "proc/stat");
    EXPECT_EQ(GetCpuUsage(), 50);
    // Drops the invented sample, so that a later test reading the real /proc/stat does not measure
    // its difference from it.
    CpuUsageResetForTest();
}

TEST(SysUtilCpu, RealUsageIsAPercentage)
{
    CpuTimeSample s;
    ASSERT_TRUE(ReadCpuTimeSample(s));
    // Holds because the kernel figure includes the idle time.
    EXPECT_GE(s.kernel, s.idle);
    const int usage = GetCpuUsage();
    EXPECT_GE(usage, 0);
    EXPECT_LE(usage, 100);
}

// ---------------------------------------------------------------------------------------------
// Virtual memory

namespace {
// Permissions ("rw-p", "---p", ...) of the mapping holding the address, from /proc/self/maps.
std::string MapPerms(const void* address)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        uintptr_t lo = 0, hi = 0;
        char perms[8] = {0};
        // The end address of a mapping is the first byte after it, so the upper comparison is
        // strict. Otherwise an address at a border would be found in the mapping before it.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi)
            return perms;
    }
    return "";
}
}  // namespace

TEST(SysUtilVirtualMemory, ReserveCommitDecommitRelease)
{
    const unsigned page = GetPageSize();
    // Read-write is asked for, yet a region that is only reserved stays without access until pages
    // are committed.
    char* base = static_cast<char*>(
        AllocVirtualMemory(nullptr, 16 * page, SYS_MEM_RESERVE, SYS_PAGE_READWRITE));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(MapPerms(base), "---p");  // reserved only: no access yet

    // Commit two pages from an unaligned address: the page start comes back.
    char* two = static_cast<char*>(
        AllocVirtualMemory(base + 2 * page + 5, page, SYS_MEM_COMMIT, SYS_PAGE_READWRITE));
    ASSERT_EQ(two, base + 2 * page);
    EXPECT_EQ(MapPerms(two), "rw-p");
    EXPECT_EQ(MapPerms(two + page), "rw-p");
    EXPECT_EQ(MapPerms(two + 2 * page), "---p");
    EXPECT_EQ(two[0], 0);
    // Fills both pages with a non-zero pattern, without which the zero read after the second
    // commit would prove nothing.
    std::memset(two, 0x5a, 2 * page);

    // Decommit gives the memory back; committing again reads zeros.
    EXPECT_TRUE(FreeVirtualMemory(two, 2 * page, SYS_MEM_DECOMMIT));
    EXPECT_EQ(MapPerms(two), "---p");
    // Committing again may choose another protection: the pages were read-write before and are
    // read-only now.
    ASSERT_EQ(AllocVirtualMemory(two, 2 * page, SYS_MEM_COMMIT, SYS_PAGE_READONLY), two);
    EXPECT_EQ(MapPerms(two), "r--p");
    EXPECT_EQ(two[page + 7], 0);

    // Commits outside the region or past its end fail.
    EXPECT_EQ(AllocVirtualMemory(base + 15 * page, 2 * page, SYS_MEM_COMMIT, SYS_PAGE_READWRITE),
              nullptr);
    EXPECT_FALSE(FreeVirtualMemory(base + 15 * page, 2 * page, SYS_MEM_DECOMMIT));

    // Release: the start with size 0 only, once.
    EXPECT_FALSE(FreeVirtualMemory(base, 16 * page, SYS_MEM_RELEASE));
    EXPECT_FALSE(FreeVirtualMemory(base + page, 0, SYS_MEM_RELEASE));
    EXPECT_TRUE(FreeVirtualMemory(base, 0, SYS_MEM_RELEASE));
    EXPECT_EQ(MapPerms(base), "");
    // The region is no longer known after the first release, so a second one is refused.
    EXPECT_FALSE(FreeVirtualMemory(base, 0, SYS_MEM_RELEASE));
}

TEST(SysUtilVirtualMemory, ReserveAndCommitAtOnceAndAtAnAddress)
{
    const unsigned page = GetPageSize();
    // One byte over three pages takes a fourth: with pages of 4096 bytes, 12289 becomes 16384. The
    // memset over four pages would crash if the size were not rounded up.
    char* p = static_cast<char*>(AllocVirtualMemory(
        nullptr, 3 * page + 1, SYS_MEM_RESERVE | SYS_MEM_COMMIT, SYS_PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 4 * page);  // rounded up to four pages
    EXPECT_TRUE(FreeVirtualMemory(p, 0, SYS_MEM_RELEASE));

    // The same range is free again: a reserve at that address gets exactly it.
    char* again =
        static_cast<char*>(AllocVirtualMemory(p, 4 * page, SYS_MEM_RESERVE, SYS_PAGE_NOACCESS));
    ASSERT_EQ(again, p);
    // A second reserve over a taken range fails instead of replacing it.
    EXPECT_EQ(AllocVirtualMemory(p, page, SYS_MEM_RESERVE, SYS_PAGE_NOACCESS), nullptr);
    // Decommit with size 0 takes the whole region.
    ASSERT_EQ(AllocVirtualMemory(p, 4 * page, SYS_MEM_COMMIT, SYS_PAGE_READWRITE), p);
    EXPECT_TRUE(FreeVirtualMemory(p, 0, SYS_MEM_DECOMMIT));
    // Looks at the last of the four pages, to show that size 0 covered the region to its end.
    EXPECT_EQ(MapPerms(p + 3 * page), "---p");
    EXPECT_TRUE(FreeVirtualMemory(p, 0, SYS_MEM_RELEASE));

    // Commit alone with no address reserves as well.
    char* q = static_cast<char*>(
        AllocVirtualMemory(nullptr, page, SYS_MEM_COMMIT | SYS_MEM_TOP_DOWN, SYS_PAGE_READWRITE));
    ASSERT_NE(q, nullptr);
    q[0] = 1;
    EXPECT_TRUE(FreeVirtualMemory(q, 0, SYS_MEM_RELEASE));
}

TEST(SysUtilVirtualMemory, BadArgumentsFail)
{
    // A stack variable stands for memory that exists but was not reserved through these functions.
    // Had the commit with no access been applied to it, the write at the end of the test would
    // crash.
    int local = 0;
    EXPECT_EQ(AllocVirtualMemory(nullptr, 0, SYS_MEM_RESERVE, SYS_PAGE_READWRITE), nullptr);
    EXPECT_EQ(AllocVirtualMemory(nullptr, 4096, 0, SYS_PAGE_READWRITE), nullptr);
    EXPECT_EQ(AllocVirtualMemory(nullptr, 4096, SYS_MEM_RELEASE, SYS_PAGE_READWRITE), nullptr);
    EXPECT_EQ(AllocVirtualMemory(nullptr, 4096, SYS_MEM_RESERVE, 0x03), nullptr);
    // A valid protection with an extra bit is refused as a whole; the extra bit is not ignored.
    EXPECT_EQ(AllocVirtualMemory(nullptr, 4096, SYS_MEM_RESERVE, SYS_PAGE_READWRITE | 0x100),
              nullptr);
    // Memory this unit did not reserve is never touched.
    EXPECT_EQ(AllocVirtualMemory(&local, 4, SYS_MEM_COMMIT, SYS_PAGE_NOACCESS), nullptr);
    EXPECT_FALSE(FreeVirtualMemory(&local, 0, SYS_MEM_RELEASE));
    EXPECT_FALSE(FreeVirtualMemory(&local, 4, SYS_MEM_DECOMMIT));
    EXPECT_FALSE(FreeVirtualMemory(nullptr, 0, SYS_MEM_RELEASE));
    local = 5;
    EXPECT_EQ(local, 5);
}

// ---------------------------------------------------------------------------------------------
// Version, display adapter and locale

TEST(SysUtilSystem, VersionRegistryAndImpersonationHaveTheirFailureResults)
{
    EXPECT_FALSE(IsWindows10OrLater());
    EXPECT_EQ(CheckNvidiaByRegistry(), -1);
    // Starts as null and must still be null after the failed call, and reverting with a null token
    // must leave it so.
    SYS_HANDLE token = nullptr;
    EXPECT_FALSE(ImpersonateConsoleUser(token));
    EXPECT_EQ(token, nullptr);
    RevertImpersonation(token);
    EXPECT_EQ(token, nullptr);
    const int real = CheckNvidiaByDxgi();
    // The result depends on the machine running the test, so any of the three documented outcomes
    // passes, and the value is printed otherwise.
    EXPECT_TRUE(real == 1 || real == -1 || real == -4) << real;
}

TEST_F(TempDirTest, DisplayAdapterCheckUnderAFakeRoot)
{
    struct Card {
        // The entry's name decides whether it counts as a card: card0 does, while card0-HDMI-A-1
        // and renderD128 are skipped even with a matching vendor.
        const char* name;
        const char* vendor;  // null: no vendor file
        const char* driver;  // null: no driver link
    };
    struct Case {
        const char* what;
        bool drm;  // /sys/class/drm exists
        std::vector<Card> cards;
        int nvidiaGpus;  // -1: no /proc/driver/nvidia/gpus; else its number of entries
        // 1 means an adapter was found, -4 that there was something to look through but no match,
        // and -1 that neither the drm folder nor the driver's list exists.
        int result;
    } cases[] = {
        {"nothing to open", false, {}, -1, -1},
        {"empty drm", true, {}, -1, -4},
        {"intel card, nvidia connector and render node ignored",
         true,
         {{"card0", "0x8086\n", "../../../bus/pci/drivers/i915"},
          {"card0-HDMI-A-1", "0x10de\n", nullptr},
          {"renderD128", "0x10de\n", nullptr}},
         -1,
         -4},
        {"second card by vendor",
         true,
         {{"card0", "0x8086\n", nullptr},
          {"card1", "0x10de\n", "../../../bus/pci/drivers/nouveau"}},
         -1,
         1},
        {"vendor in capitals", true, {{"card0", "0x10DE", nullptr}}, -1, 1},
        {"driver name in any case",
         true,
         {{"card2", "0x1af4\n", "../../../bus/pci/drivers/NVidia"}},
         -1,
         1},
        {"garbage vendor", true, {{"card0", "0x10de0x10de\n", nullptr}}, -1, -4},
        {"driver's own list", false, {}, 1, 1},
        {"driver's list empty", false, {}, 0, -4},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new root for each case keeps the cards of one case from showing up in the next.
        const fs::path root = dir_ / ("r" + std::to_string(n++));
        fs::create_directories(root);
        if (c.drm) fs::create_directories(root / "sys/class/drm");
        for (const Card& card : c.cards) {
            const fs::path dev = root / "sys/class/drm" / card.name / "device";
            fs::create_directories(dev);
            // The file holds the text as the kernel would give it. Capitals and a missing line end
            // are accepted, but 0x10de0x10de is not, so the whole value has to match.
            if (card.vendor) WriteFile(dev / "vendor", card.vendor);
            // The target of the link does not exist under the fake root, so the driver's name has
            // to come from the text of the link itself.
            if (card.driver) fs::create_symlink(card.driver, dev / "driver");
        }
        // An existing but empty list is a separate case from a missing one: 0 creates the folder
        // with nothing in it and leads to -4, while -1 creates nothing.
        if (c.nvidiaGpus >= 0) {
            fs::create_directories(root / "proc/driver/nvidia/gpus");
            for (int i = 0; i < c.nvidiaGpus; ++i)
                fs::create_directories(root / "proc/driver/nvidia/gpus" /
                                       ("0000:0" + std::to_string(i + 1) + ":00.0"));
        }
        SysUtilSetRootForTest(root.c_str());
        EXPECT_EQ(CheckNvidiaByDxgi(), c.result) << c.what;
    }
}

TEST_F(TempDirTest, LocaleNameFromTheSystemFiles)
{
    struct Case {
        // The sources are tried in this order: locale.conf, default/locale, then the environment.
        // A file without LANG, or with an empty one, passes on to the next, but LANG=C or POSIX
        // settles the matter with an empty name.
        const char* localeConf;     // /etc/locale.conf, null: missing
        const char* defaultLocale;  // /etc/default/locale, null: missing
        const char* env;            // LANG of the environment, null: unset
        // The encoding after the dot and the modifier after @ are dropped and the underscore
        // becomes a hyphen, so sr_RS@latin gives sr-RS. A value that does not have the form of a
        // locale name gives an empty string.
        const char* name;
    } cases[] = {
        {"LANG=\"de_DE.UTF-8\"\n", "LANG=fr_FR.UTF-8\n", "pt_BR.UTF-8", "de-DE"},
        {nullptr, "#  File generated by update-locale\nexport LANG=fr_CA.ISO-8859-1\n", nullptr,
         "fr-CA"},
        {"LC_TIME=en_GB.UTF-8\n", "LANG='sr_RS@latin'\n", nullptr, "sr-RS"},
        {"LANG=C.UTF-8\n", nullptr, "pt_BR.UTF-8", ""},
        {"LANG=POSIX\n", nullptr, nullptr, ""},
        {nullptr, nullptr, "pt_BR.UTF-8", "pt-BR"},
        {nullptr, nullptr, nullptr, ""},
        {"LANG=../../etc/passwd\n", nullptr, nullptr, ""},
        {"LANG=english_UnitedStates\n", nullptr, nullptr, ""},
        {"LANG=ja\n", nullptr, nullptr, "ja"},
        {"LANG=\n", "LANG=es_419.UTF-8\n", nullptr, "es-419"},
    };
    const char* saved = std::getenv("LANG");
    // Copied because the pointer from getenv may no longer be valid once setenv or unsetenv has
    // changed the variable.
    const std::string savedLang = saved ? saved : "";
    int n = 0;
    for (const Case& c : cases) {
        const fs::path root = dir_ / ("r" + std::to_string(n++));
        fs::create_directories(root / "etc/default");
        if (c.localeConf) WriteFile(root / "etc/locale.conf", c.localeConf);
        if (c.defaultLocale) WriteFile(root / "etc/default/locale", c.defaultLocale);
        if (c.env)
            ::setenv("LANG", c.env, 1);
        else
            ::unsetenv("LANG");
        SysUtilSetRootForTest(root.c_str());
        // n was already increased for this case, so the number printed on a failure counts from 1,
        // while the folder names count from 0.
        EXPECT_EQ(GetSystemLocaleName(), c.name) << n;
    }
    // The checks in the loop do not leave the test on a failure, so the variable is put back for
    // the tests that follow.
    if (saved)
        ::setenv("LANG", savedLang.c_str(), 1);
    else
        ::unsetenv("LANG");
}

// ---------------------------------------------------------------------------------------------
// Command lines and processes

TEST(SysUtilCommandLine, SplitsByTheWindowsRules)
{
    struct Case {
        const char* line;
        // Before a quote, each pair of backslashes gives one and an odd one left over makes the
        // quote literal: three and a quote give one backslash and a quote character, four and a
        // quote give two and open a quoted part. Backslashes not followed by a quote stay as they
        // are. Inside a quoted part a doubled quote gives one quote character and the part goes
        // on.
        std::vector<std::string> args;
    } cases[] = {
        // The documented examples of the C run time's argument rules.
        {"p \"a b c\" d e", {"p", "a b c", "d", "e"}},
        {"p \"ab\\\"c\" \"\\\\\" d", {"p", "ab\"c", "\\", "d"}},
        {"p a\\\\\\b d\"e f\"g h", {"p", "a\\\\\\b", "de fg", "h"}},
        {"p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
        {"p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
        {"p a\"b\"\" c d", {"p", "ab\" c d"}},
        // Empty arguments, blanks and an unclosed quote.
        {"  p\t\"\"  x  ", {"p", "", "x"}},
        {"p \"unclosed arg", {"p", "unclosed arg"}},
        {"p x\\", {"p", "x\\"}},
        // The program name: quotes group and are dropped, backslashes stay.
        {"\"/dir with space/prog\" a", {"/dir with space/prog", "a"}},
        {"pro\"g x\"y z", {"prog xy", "z"}},
        {"C:\\a\\\"b c", {"C:\\a\\b c"}},
        // Shell characters are plain text: no shell ever sees them.
        {"p $(id) ; | > *", {"p", "$(id)", ";", "|", ">", "*"}},
    };
    for (const Case& c : cases) {
        // The old entry must be gone afterwards, which shows that the list is replaced and not
        // added to.
        std::vector<std::string> args{"stale"};
        EXPECT_TRUE(SplitCommandLine(c.line, args)) << c.line;
        EXPECT_EQ(args, c.args) << c.line;
    }
    std::vector<std::string> args{"stale"};
    EXPECT_FALSE(SplitCommandLine(nullptr, args));
    EXPECT_TRUE(args.empty());
    EXPECT_FALSE(SplitCommandLine("   ", args));
    // An empty program name is refused although an argument follows, whereas an empty argument
    // later in the line is kept.
    EXPECT_FALSE(SplitCommandLine("\"\" a", args));
}

TEST_F(TempDirTest, ChildReceivesTheArgumentsOfAQuotedCommandLine)
{
    // The program path holds spaces: reach this test program through a link in such a folder.
    const fs::path linkDir = dir_ / "dir with space";
    fs::create_directories(linkDir);
    const fs::path program = linkDir / "echo child";
    // The child is this same program, so starting it through the link with a child switch ends in
    // ChildModes.
    fs::create_symlink(SelfPath(), program);

    struct Case {
        // Appended as it is to the command line. In the last case single quotes do not group and
        // $HOME stays unexpanded, as no shell takes part.
        const char* tail;
        std::vector<std::string> args;
    } cases[] = {
        {"\"a b c\" d e", {"a b c", "d", "e"}},
        {"\"ab\\\"c\" \"\\\\\" d", {"ab\"c", "\\", "d"}},
        {"a\\\\\\\\\"b c\" \"\" 'x y' $HOME", {"a\\\\b c", "", "'x", "y'", "$HOME"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path out = dir_ / ("args" + std::to_string(n++));
        const std::string line =
            "\"" + program.string() + "\" --sysutil-echo \"" + out.string() + "\" " + c.tail;
        // Capturing has to begin before the call, because the success message is printed while the
        // process is being created.
        testing::internal::CaptureStdout();
        SYS_HANDLE h = CreateProcessByCommand(line.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Create process successfully!\n");
        ASSERT_NE(h, nullptr) << line;
        int code = -1;
        // 1 means that the process ended within the 30 seconds; 0 would mean that it still runs.
        EXPECT_EQ(WaitForProcessEnd(h, 30000, &code), 1);
        EXPECT_EQ(code, 0);
        // Read now, because the next line clears the handle and the identifier is needed to check
        // that the child was reaped.
        const int pid = GetProcessIdByHandle(h);
        CloseHandleAndClear(h);
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(WaitUntilGone(pid));

        ASSERT_TRUE(fs::exists(out));
        std::vector<std::string> got;
        std::string data = ReadFile(out);
        // Cuts at the zero bytes, each ending one string, so two in a row give an empty argument
        // and nothing is added after the last one.
        for (size_t b = 0, e; (e = data.find('\0', b)) != std::string::npos; b = e + 1)
            got.push_back(data.substr(b, e - b));
        ASSERT_FALSE(got.empty());
        // The child sees the path as written in the command line, with its blanks but without its
        // quotes, and not the target of the link.
        EXPECT_EQ(got[0], program.string());
        got.erase(got.begin());
        EXPECT_EQ(got, c.args) << c.tail;
    }
}

TEST_F(TempDirTest, ChildGetsOnlyTheStandardDescriptorsAndNoBlockedSignals)
{
    // Inheritable on purpose, and numbered high so that no descriptor of the child's own takes
    // its number.
    const int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    // F_DUPFD picks the lowest free number from 100 upwards and leaves the copy without
    // close-on-exec, so it would reach the child unless creating the process deals with it.
    const int stray = ::fcntl(low, F_DUPFD, 100);
    ::close(low);
    ASSERT_GE(stray, 100);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // A new process inherits the signal mask of the thread that starts it, so blocking SIGUSR1
    // here shows whether the child's mask is reset.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    const fs::path out = dir_ / "fds";
    SYS_HANDLE h =
        CreateProcessByCommand(("\"" + SelfPath() + "\" --sysutil-fds " + out.string()).c_str());
    // Puts the old mask back before any assertion can end the test, so that later tests do not run
    // with SIGUSR1 blocked.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(stray);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForProcessEnd(h, 30000, nullptr), 1);
    CloseHandleAndClear(h);
    std::istringstream lines(ReadFile(out));
    std::string line;
    std::vector<std::string> fds;
    std::string sigBlk;
    while (std::getline(lines, line)) {
        if (line.rfind("SigBlk:", 0) == 0)
            sigBlk = line;
        else
            fds.push_back(line);
    }
    // 0, 1, 2 and the descriptor of the child's own listing.
    EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(stray)), 0) << ReadFile(out);
    EXPECT_LE(fds.size(), 4u) << ReadFile(out);
    // The mask is printed as sixteen hexadecimal digits with one bit for each signal; all zeros
    // means none is blocked.
    EXPECT_EQ(sigBlk, "SigBlk:\t0000000000000000");
}

TEST(SysUtilProcess, FailuresPrintTheErrorLine)
{
    const char* bad[] = {
        nullptr,
        "",
        "dovrel-no-such-program-x9 a b",
        "/nonexistent/dir/prog",
    };
    for (const char* line : bad) {
        // The error message is captured afresh for each line, so exactly one message must come
        // from each call.
        testing::internal::CaptureStdout();
        SYS_HANDLE h = CreateProcessByCommand(line);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Create process error!\n")
            << (line ? line : "null");
        EXPECT_EQ(h, nullptr);
    }
    // No shell: a shell command is taken as a program name with arguments.
    testing::internal::CaptureStdout();
    // Passing this to a shell would succeed. Here "true;false" is looked up as the name of a
    // program and not found.
    SYS_HANDLE h = CreateProcessByCommand("true;false");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Create process error!\n");
    EXPECT_EQ(h, nullptr);
    // A name without "/" is found in PATH.
    h = CreateProcessByCommand("false");
    ASSERT_NE(h, nullptr);
    int code = -1;
    EXPECT_EQ(WaitForProcessEnd(h, 30000, &code), 1);
    // The program false exits with 1, which tells its exit code apart from the -1 that code
    // started with.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(WaitForProcessEnd(h, 0, &code), 1);  // ended stays ended
    EXPECT_EQ(code, 1);
    CloseHandleAndClear(h);
    // A null handle gives -1, unlike the 0 of a process that is still running.
    EXPECT_EQ(WaitForProcessEnd(nullptr, 0, &code), -1);
}

// A copy of sleep under a name no other process has, started by this test.
class UniqueSleepTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // Holds the identifier of this test process, so killing by name cannot hit a sleep started
        // by something else, or by another run of the tests.
        name_ = "dvsleep" + std::to_string(::getpid());
        program_ = dir_ / name_;
        // A real copy and not a link: the kernel resolves links, so /proc/<pid>/exe would name
        // /bin/sleep and the wait in Start would not end before its deadline.
        fs::copy_file("/bin/sleep", program_);
        fs::permissions(program_, fs::perms::owner_all);
    }
    // Returns a handle to a child that sleeps for 300 seconds, long enough to outlast the checks,
    // or null if it could not be started. The caller ends the child.
    SYS_HANDLE Start()
    {
        SYS_HANDLE h = CreateProcessByCommand((program_.string() + " 300").c_str());
        // Wait until the child runs the copy (its executable is set once the exec is done).
        if (h) {
            const std::string exe = "/proc/" + std::to_string(GetProcessIdByHandle(h)) + "/exe";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            std::error_code ec;
            // Until the exec is done the child may still appear as this test program, and a search
            // by name would miss it. The error code lets a link that cannot be read yet count as
            // not ready. After the deadline the handle is returned anyway.
            while (fs::read_symlink(exe, ec) != program_ &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return h;
    }
    std::string name_;
    fs::path program_;
};

TEST_F(UniqueSleepTest, KilledByExactNameOnly)
{
    SYS_HANDLE h = Start();
    ASSERT_NE(h, nullptr);
    const int pid = GetProcessIdByHandle(h);
    int code = -1;
    EXPECT_EQ(WaitForProcessEnd(h, 0, &code), 0);  // running

    // A part of the name, a longer name, the full path and no name never match.
    EXPECT_FALSE(KillProcess(name_.substr(0, name_.size() - 1).c_str(), nullptr));
    EXPECT_FALSE(KillProcess((name_ + "0").c_str(), nullptr));
    EXPECT_FALSE(KillProcess(program_.c_str(), nullptr));
    EXPECT_FALSE(KillProcess("", nullptr));
    EXPECT_FALSE(KillProcess(nullptr, nullptr));
    EXPECT_FALSE(KillProcess(("dvnoproc" + std::to_string(::getpid())).c_str(), nullptr));
    // Shows that none of the refused calls harmed the child before the exact name is tried.
    EXPECT_TRUE(IsAlive(pid));

    EXPECT_TRUE(KillProcess(name_.c_str(), nullptr));
    EXPECT_EQ(WaitForProcessEnd(h, 30000, &code), 1);
    // Death by a signal is reported as 128 plus its number, so SIGKILL, which is 9, gives 137.
    EXPECT_EQ(code, 128 + SIGKILL);
    CloseHandleAndClear(h);
    EXPECT_TRUE(WaitUntilGone(pid));
    EXPECT_FALSE(KillProcess(name_.c_str(), nullptr));  // nothing of that name is left
}

TEST_F(UniqueSleepTest, KilledByHandle)
{
    SYS_HANDLE h = Start();
    ASSERT_NE(h, nullptr);
    const int pid = GetProcessIdByHandle(h);
    ASSERT_TRUE(IsAlive(pid));
    // The handle is closed by this call, so the test must not use or close it again; the
    // identifier saved before serves for the last check.
    EXPECT_TRUE(KillProcess(nullptr, h));  // closes the handle as well
    EXPECT_TRUE(WaitUntilGone(pid));       // and the child is reaped

    // A process that has already ended cannot be killed.
    SYS_HANDLE ended = CreateProcessByCommand("true");
    ASSERT_NE(ended, nullptr);
    // Waits for the end first, so that the kill below meets a process that is certain to be over.
    EXPECT_EQ(WaitForProcessEnd(ended, 30000, nullptr), 1);
    EXPECT_FALSE(KillProcess(nullptr, ended));
}

TEST_F(UniqueSleepTest, ClosedHandleStillReapsTheChild)
{
    SYS_HANDLE h = Start();
    ASSERT_NE(h, nullptr);
    const int pid = GetProcessIdByHandle(h);
    // Closing only gives up the handle. The child is still reaped when it ends later, which the
    // last check of the test confirms.
    CloseHandleAndClear(h);  // the child keeps running
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(IsAlive(pid));
    EXPECT_TRUE(KillProcess(name_.c_str(), nullptr));
    EXPECT_TRUE(WaitUntilGone(pid));  // reaped, not left a zombie
}

// ---------------------------------------------------------------------------------------------
// Module and data folders

TEST(SysUtilFolders, ModuleFolderOfTheProgramAndOfALibrary)
{
    const std::string self = SelfPath();
    // The folder keeps its final slash, and the returned length counts it: /a/b/prog gives /a/b/
    // and 5.
    const std::string folder = self.substr(0, self.rfind('/') + 1);
    char out[4096];
    EXPECT_EQ(GetModuleFolder(nullptr, out, sizeof(out)), static_cast<int>(folder.size()));
    EXPECT_EQ(std::string(out), folder);
    // Linked statically, the library's module is this program.
    EXPECT_EQ(GetModuleFolder(GetThisModule(), out, sizeof(out)), static_cast<int>(folder.size()));
    EXPECT_EQ(std::string(out), folder);

    char path[4096];
    GetModulePath(nullptr, path, sizeof(path));
    EXPECT_EQ(std::string(path), self);
    // The path is cut to fit, here to four characters and the zero. GetModuleFolder differs: it
    // refuses a buffer that is too small.
    GetModulePath(nullptr, path, 5);
    EXPECT_EQ(std::string(path), self.substr(0, 4));

    // A function of the C library: its file as the process's mappings show it.
    const void* fn = reinterpret_cast<const void*>(&::fopen);
    std::string mapped;
    {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        const uintptr_t a = reinterpret_cast<uintptr_t>(fn);
        while (std::getline(maps, line)) {
            uintptr_t lo = 0, hi = 0;
            // Finds the mapping that holds the function's address; the text from the first slash
            // on is the path of its file.
            if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && a >= lo && a < hi) {
                mapped = line.substr(line.find('/'));
                break;
            }
        }
    }
    ASSERT_FALSE(mapped.empty());
    GetModulePath(fn, path, sizeof(path));
    // Both sides are resolved first, since the same library may be reached by different paths
    // through links.
    EXPECT_EQ(fs::canonical(path), fs::canonical(mapped));
    EXPECT_GT(GetModuleFolder(fn, out, sizeof(out)), 0);
    EXPECT_EQ(fs::canonical(out), fs::canonical(fs::path(path).parent_path()));
    EXPECT_EQ(std::string(out).back(), '/');

    // An address in no module gives nothing.
    int onStack = 0;
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(GetModuleFolder(&onStack, out, sizeof(out)), 0);
    EXPECT_EQ(out[0], '\0');
}

TEST(SysUtilFolders, CopyRuleNeverWritesPastTheBuffer)
{
    const std::string self = SelfPath();
    const size_t len = self.rfind('/') + 1;
    // Eight bytes more than the path needs, filled with x, so that a write beyond the given size
    // can be seen.
    std::vector<char> buf(len + 8, 'x');
    // Exactly the path: no room for the zero, refused and cleared over `size` bytes only.
    EXPECT_EQ(GetModuleFolder(nullptr, buf.data(), static_cast<unsigned>(len)), 0);
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(buf[i], '\0') << i;
    EXPECT_EQ(buf[len], 'x');
    // One byte more than the path is the smallest size that works, and the byte after it must
    // still be x.
    EXPECT_EQ(GetModuleFolder(nullptr, buf.data(), static_cast<unsigned>(len + 1)),
              static_cast<int>(len));
    EXPECT_EQ(std::string(buf.data()), self.substr(0, len));
    EXPECT_EQ(buf[len + 1], 'x');
    EXPECT_EQ(GetModuleFolder(nullptr, nullptr, 100), 0);

    // Remembered because the folder may already exist on the machine; the check is that the call
    // does not change that.
    const bool existed = fs::exists("/var/lib/tamsel");
    char data[32];
    std::memset(data, 'x', sizeof(data));
    // "/var/lib/tamsel/" has 16 characters, so 17 bytes are the least that suffices, as the calls
    // with 16 and 17 below show.
    EXPECT_EQ(GetCommonDataFolder(data, sizeof(data)), 16);
    EXPECT_STREQ(data, "/var/lib/tamsel/");
    EXPECT_EQ(data[31], '\0');                          // cleared over the whole size
    EXPECT_EQ(fs::exists("/var/lib/tamsel"), existed);  // computed, not created
    std::memset(data, 'x', sizeof(data));
    EXPECT_EQ(GetCommonDataFolder(data, 16), 0);
    EXPECT_EQ(data[0], '\0');
    EXPECT_EQ(data[16], 'x');
    EXPECT_EQ(GetCommonDataFolder(data, 17), 16);
}

// ---------------------------------------------------------------------------------------------
// Folder listings

namespace {
// The code is placed in double quotes and the path in single quotes for the shell, so neither may
// contain its own kind of quote. The output is read one name per line and sorted, because the
// order of folder entries is not fixed.
std::vector<std::string> PythonLines(const std::string& code, const fs::path& arg)
{
    std::istringstream in(
        RunCommand("/usr/bin/python3 -c \"" + code + "\" '" + arg.string() + "'"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}
// Takes a copy, so the caller's list keeps its order for checks that depend on it.
std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}
}  // namespace

// Adds to the temporary folder a small tree with the cases a listing can get wrong: hidden names,
// blanks in a name, nested folders, an empty folder and a link to a file.
class FolderTreeTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        WriteFile(dir_ / "a.txt", "a");
        WriteFile(dir_ / ".hidden", "h");
        WriteFile(dir_ / "name with space.txt", "s");
        WriteFile(dir_ / "b/c.txt", "c");
        WriteFile(dir_ / "b/.d/e.txt", "e");
        WriteFile(dir_ / "b/g/h/i.bin", "i");
        fs::create_directories(dir_ / "b/f");
        fs::create_directories(dir_ / "empty");
        fs::create_symlink("a.txt", dir_ / "link-to-file");
    }
};

TEST_F(FolderTreeTest, EntriesMatchPythonListdir)
{
    // Names that begin with a dot are filtered out, as ListFolderEntries leaves them out too. A
    // folder whose own name begins with a dot can still be listed, which b/.d shows.
    const char* code =
        "import os,sys; [print(n) for n in os.listdir(sys.argv[1]) if not n.startswith('.')]";
    for (const fs::path& folder : {dir_, dir_ / "b", dir_ / "empty", dir_ / "b" / ".d"}) {
        std::vector<std::string> names{"stale"};
        EXPECT_TRUE(ListFolderEntries(folder.c_str(), names)) << folder;
        EXPECT_EQ(Sorted(names), PythonLines(code, folder)) << folder;
    }
    // A folder holding only "." and "..".
    std::vector<std::string> names{"stale"};
    EXPECT_TRUE(ListFolderEntries((dir_ / "empty").c_str(), names));
    EXPECT_TRUE(names.empty());
    // Missing folders and files are refused with an empty list.
    for (const fs::path& bad : {dir_ / "missing", dir_ / "a.txt"}) {
        // Put back before each refused call, so an empty list afterwards must be the work of that
        // call.
        names = {"stale"};
        EXPECT_FALSE(ListFolderEntries(bad.c_str(), names)) << bad;
        EXPECT_TRUE(names.empty());
    }
    names = {"stale"};
    EXPECT_FALSE(ListFolderEntries(nullptr, names));
    EXPECT_TRUE(names.empty());
}

TEST_F(FolderTreeTest, FolderTextOf253CharactersIsRefused)
{
    // Existing folders whose paths are 252 and 253 characters long.
    const std::string base = dir_.string() + "/";
    // Keeps the lengths below from wrapping round: 252 minus a longer base would become a huge
    // unsigned number.
    ASSERT_LT(base.size() + 2, 252u);
    // Pads the last name until the whole path has the wanted length: with a base of 26 characters,
    // 226 times k gives 252.
    const std::string p252 = base + std::string(252 - base.size(), 'k');
    const std::string p253 = base + std::string(253 - base.size(), 'k');
    fs::create_directories(p252);
    fs::create_directories(p253);
    // The refused folder exists and holds a file, so its length is what makes the call fail.
    WriteFile(fs::path(p253) / "x", "x");
    WriteFile(fs::path(p252) / "y", "y");
    std::vector<std::string> names;
    EXPECT_TRUE(ListFolderEntries(p252.c_str(), names));
    EXPECT_EQ(names, std::vector<std::string>{"y"});
    names = {"stale"};
    EXPECT_FALSE(ListFolderEntries(p253.c_str(), names));
    EXPECT_TRUE(names.empty());
    const std::string huge(5000, 'z');
    EXPECT_FALSE(ListFolderEntries(huge.c_str(), names));
}

TEST_F(FolderTreeTest, RecursiveListMatchesPythonWalk)
{
    // Unlike the plain listing, the walk includes hidden files and the contents of hidden folders.
    // The link to a file is listed as a file.
    const char* code =
        "import os,sys; [print(d + '/' + f) for d, _, fs in os.walk(sys.argv[1]) for f in fs]";
    std::vector<std::string> files{"kept"};
    EXPECT_TRUE(ListFilesRecursive(dir_.string(), files));
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files[0], "kept");  // not emptied first
    // Removes the entry that was there before the call, so that the rest can be compared with
    // Python's list.
    files.erase(files.begin());
    EXPECT_EQ(Sorted(files), PythonLines(code, dir_));
    // Both folder names in a subfolder's paths, and each folder's files together, where it was met.
    EXPECT_NE(std::find(files.begin(), files.end(), dir_.string() + "/b/g/h/i.bin"), files.end());
    const auto firstB = std::find_if(files.begin(), files.end(), [&](const std::string& f) {
        return f.rfind(dir_.string() + "/b/", 0) == 0;
    });
    // Finds the end of the first run of paths under b. If none occur after it, the files of that
    // folder stand together in the list.
    const auto afterB = std::find_if(firstB, files.end(), [&](const std::string& f) {
        return f.rfind(dir_.string() + "/b/", 0) != 0;
    });
    EXPECT_EQ(
        std::count_if(afterB, files.end(),
                      [&](const std::string& f) { return f.rfind(dir_.string() + "/b/", 0) == 0; }),
        0);

    // A missing folder adds nothing and is still true.
    std::vector<std::string> none;
    EXPECT_TRUE(ListFilesRecursive((dir_ / "missing").string(), none));
    EXPECT_TRUE(none.empty());
}

TEST_F(FolderTreeTest, LinkedFoldersAreNotFollowed)
{
    // The link points to the folder that holds it, so following it would lead into b again and
    // again.
    fs::create_directory_symlink(".", dir_ / "b" / "loop");
    std::vector<std::string> files;
    EXPECT_TRUE(ListFilesRecursive((dir_ / "b").string(), files));
    // The link is listed as an entry of its own. The expected list is written out because Python's
    // walk counts a link to a folder among the folders, not the files.
    EXPECT_EQ(Sorted(files), Sorted({(dir_ / "b/c.txt").string(), (dir_ / "b/.d/e.txt").string(),
                                     (dir_ / "b/g/h/i.bin").string(), (dir_ / "b/loop").string()}));
}

// ---------------------------------------------------------------------------------------------
// Interface counters and the bandwidth report

namespace {
// The text of the files the kernel offers for one network interface, with line ends as they would
// be read.
struct FakeLink {
    const char* name;
    const char* type;
    const char* flags;
    const char* addrLen;
    const char* operstate;
    const char* speed;  // null: reading it fails
    const char* rx;
    const char* tx;
};

// Builds the folder of each link under sys/class/net. Without a speed text the file is not created
// at all, which stands for an interface whose speed cannot be read.
void MakeLinks(const fs::path& root, const std::vector<FakeLink>& links)
{
    for (const FakeLink& l : links) {
        const fs::path d = root / "sys/class/net" / l.name;
        WriteFile(d / "type", l.type);
        WriteFile(d / "flags", l.flags);
        WriteFile(d / "addr_len", l.addrLen);
        WriteFile(d / "operstate", l.operstate);
        if (l.speed) WriteFile(d / "speed", l.speed);
        WriteFile(d / "statistics/rx_bytes", l.rx);
        WriteFile(d / "statistics/tx_bytes", l.tx);
    }
}

// Only eth1 and eth10 qualify. The others each fail on something: not up, another type, a speed of
// -1 or none, an unknown state, no hardware address, or a counter that is not a number. The name
// eth1 is also the beginning of eth10, which tests exact matching.
const std::vector<FakeLink> kLinks = {
    {"eth1", "1\n", "0x1003\n", "6\n", "up\n", "1000\n", "1000\n", "500\n"},
    {"eth10", "1\n", "0x1003\n", "6\n", "up\n", "10000\n", "7\n", "8\n"},
    {"down0", "1\n", "0x1002\n", "6\n", "down\n", "1000\n", "1\n", "1\n"},
    {"lo0", "772\n", "0x9\n", "6\n", "up\n", "1000\n", "1\n", "1\n"},
    {"virt0", "1\n", "0x1003\n", "6\n", "up\n", "-1\n", "1\n", "1\n"},
    {"nospeed0", "1\n", "0x1003\n", "6\n", "up\n", nullptr, "1\n", "1\n"},
    {"unknown0", "1\n", "0x1003\n", "6\n", "unknown\n", "1000\n", "1\n", "1\n"},
    {"tun0", "1\n", "0x1003\n", "0\n", "up\n", "1000\n", "1\n", "1\n"},
    {"bad0", "1\n", "0x1003\n", "6\n", "up\n", "1000\n", "12ab\n", "1\n"},
};
}  // namespace

TEST_F(TempDirTest, InterfaceCountersMatchTheExactName)
{
    MakeLinks(dir_, kLinks);
    // Makes the name ../eth1 lead to a folder that exists, so that case does not fail merely
    // because the path is missing.
    fs::create_directories(dir_ / "sys/class/eth1");
    SysUtilSetRootForTest(dir_.c_str());
    struct Case {
        const char* name;
        // The speed file is in Mbit/s and the result in bit/s: 1000 becomes 1000000000, and 10000
        // becomes 10000000000, which is above the 32-bit limit of 4294967295.
        uint64_t speed;
        double rx, tx;  // -1: left as it was
    } cases[] = {
        {"eth1", 1000000000ull, 1000, 500},
        {"eth10", 10000000000ull, 7, 8},  // beyond 32 bits
        {"eth", 0, -1, -1},
        {"th1", 0, -1, -1},
        {"down0", 0, -1, -1},
        {"lo0", 0, -1, -1},
        {"virt0", 0, -1, -1},
        {"nospeed0", 0, -1, -1},
        {"unknown0", 0, -1, -1},
        {"tun0", 0, -1, -1},
        {"bad0", 0, -1, -1},
        {"../eth1", 0, -1, -1},
        {"", 0, -1, -1},
    };
    for (const Case& c : cases) {
        // Start at -1, a value no byte counter has, so an interface that was rejected can be seen
        // to leave both alone.
        double rx = -1, tx = -1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(GetInterfaceCounters(c.name, &rx, &tx), c.speed) << c.name;
        // The count covers the nine links in the folder, including the unusable ones, and is
        // printed whether or not the name is found.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "dwNumEntries = 9\n");
        EXPECT_EQ(rx, c.rx) << c.name;
        EXPECT_EQ(tx, c.tx) << c.name;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetInterfaceCounters(nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(GetInterfaceCounters("eth1", nullptr, nullptr), 1000000000ull);
    testing::internal::GetCapturedStdout();

    // This root does not exist, so the list of interfaces cannot be read and an error line
    // replaces the count.
    SysUtilSetRootForTest((dir_ / "none").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetInterfaceCounters("eth1", nullptr, nullptr), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Some error occured!\n");
}

TEST(SysUtilBandwidth, FreeRateNeverUnderflows)
{
    struct Case {
        uint32_t total;
        int64_t delta;
        // The free rate is total - delta * 8 / 3072 with the division cut to a whole number, held
        // between 0 and total. A negative delta counts as no traffic, and 1152000000 * 8 / 3072 =
        // 3000000 leaves 7000000 of 10000000.
        uint32_t free;
    } cases[] = {
        {1000000, 0, 1000000},
        {1000000, -5, 1000000},
        {1000000, 383, 1000000},  // 383 * 8 / 3072 = 0
        {1000000, 384, 999999},   // 384 * 8 / 3072 = 1
        {1000000, 384000000, 0},  // exactly the link
        {1000000, 384000384, 0},  // more than the link: 0, not a wrap to ~4 billion
        {1000000, INT64_MAX, 0},
        {10000000, 1152000000, 7000000},  // 3 000 000 used of 10 Gbit/s: beyond 32-bit products
        {0, 100, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComputeFreeRate(c.total, c.delta), c.free) << c.total << " " << c.delta;
}

TEST_F(TempDirTest, BandwidthReportOverAFakeRoot)
{
    MakeLinks(dir_, kLinks);
    SysUtilSetRootForTest(dir_.c_str());
    CorveltSetTimeScaleForTest(1000);  // the 3000 ms wait of each adapter takes 3 ms
    NICInfoList adapters;
    // Holds a name that matches nothing, an interface that is down and a repeated one: the two
    // unusable names are left out, and eth1 is reported twice, in the order given.
    for (const char* name : {"eth10", "eth", "eth1", "down0", "eth1"}) {
        _nicInfo nic{};
        std::snprintf(nic.name, sizeof(nic.name), "%s", name);
        adapters.push_back(nic);
    }
    // Starts with three blank records. Ending with three again, and with eth10 first, shows that
    // the old content is replaced and not added to.
    std::vector<_nicBandwidth> report(3);
    testing::internal::CaptureStdout();
    GetAdapterBandwidthOf(adapters, report);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(report.size(), 3u);
    EXPECT_STREQ(report[0].name, "eth10");
    // The report is in units of 1000 bit/s, so 10000 Mbit/s appears as 10000000, which fits 32
    // bits.
    EXPECT_EQ(report[0].totalRate, 10000000u);
    EXPECT_EQ(report[0].freeRate, 10000000u);  // counters unchanged
    EXPECT_STREQ(report[1].name, "eth1");
    EXPECT_EQ(report[1].totalRate, 1000000u);
    EXPECT_STREQ(report[2].name, "eth1");  // one record per adapter record

    // The real adapters: whatever they are, the free rate stays within the link.
    SysUtilSetRootForTest(nullptr);
    testing::internal::CaptureStdout();
    GetAdapterBandwidth(report);
    testing::internal::GetCapturedStdout();
    for (const _nicBandwidth& r : report) {
        // An adapter without a usable speed must not appear in the report, so no total may be 0.
        // The list itself may be empty.
        EXPECT_GT(r.totalRate, 0u) << r.name;
        EXPECT_LE(r.freeRate, r.totalRate) << r.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Socket start-up helper and constant entries

TEST(SysUtilMisc, SocketStartupAndConstantEntries)
{
    CWinsockInit winsock;
    // Zero is the success result of both calls, and Cleanup follows a Startup that succeeded.
    EXPECT_EQ(winsock.Startup(), 0);
    EXPECT_EQ(winsock.Cleanup(), 0);
    int x = 0;
    // These entries give a fixed answer; the arguments here are only valid placeholders.
    EXPECT_TRUE(SysUtilReservedA(&x, 1));
    EXPECT_TRUE(SysUtilReservedB(&x, &x, 2));
    EXPECT_FALSE(SysUtilReservedC(&x, 1, &x));
}
