// System utilities: figures, CPU usage, virtual memory, version and display checks, locale name,
// the socket start-up helper and the shared readers of the unit.
#include "sysutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "sysutil_internal.h"

// ---------------------------------------------------------------------------------------------
// Root folder and bounded readers

namespace {

// Guards g_Root. Both accessors hold it only while they touch the string, so no file is opened
// under this lock.
std::mutex g_RootLock;
std::string g_Root;  // "" is "/"

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void SysUtilSetRootForTest(const char* root)
{
    std::lock_guard<std::mutex> guard(g_RootLock);
    // Null counts as the empty root. Trailing slashes are then stripped because the paths appended
    // later bring their own: "/tmp/r/" becomes "/tmp/r", and "/" becomes "".
    g_Root = root ? root : "";
    while (!g_Root.empty() && g_Root.back() == '/') g_Root.pop_back();
}

// Plain concatenation, so absPath must begin with "/": root "/tmp/r" and "/proc/stat" give
// "/tmp/r/proc/stat". The result is the caller's own string and stays valid if the root changes
// afterwards.
std::string SysUtilPath(const char* absPath)
{
    std::lock_guard<std::mutex> guard(g_RootLock);
    return g_Root + absPath;
}

// Reads at most size - 1 bytes and zero-ends them. A longer file is cut and still counts as
// success, so the buffer must be large enough for the part the caller looks for. On failure the
// text is empty and *length is 0.
bool SysReadText(const std::string& path, char* buf, size_t size, size_t* length)
{
    if (length) *length = 0;
    if (!buf || size == 0) return false;
    buf[0] = '\0';
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    bool ok = true;
    // One read may return less than was asked for, so the loop goes on until end of file or until
    // only the byte for the terminator is left.
    while (got + 1 < size) {
        const ssize_t n = ::read(fd, buf + got, size - 1 - got);
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same read is tried again.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // A read error drops what had already arrived, so a caller that ignores the result sees an
    // empty text rather than a partial one.
    if (!ok) got = 0;
    buf[got] = '\0';
    if (length) *length = got;
    return ok;
}

// Accepts one decimal number with an optional minus sign, or an unsigned "0x" number, with blanks
// around it: "0x10de\n" gives 4318. The text need not be zero-ended. *value is written only on
// success.
bool SysParseInteger(const char* text, size_t length, int64_t* value)
{
    size_t b = 0, e = length;
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    // At most 30 characters are copied, so the number and its terminator fit the 32 bytes of tmp.
    if (b == e || e - b > 30) return false;
    char tmp[32];
    std::memcpy(tmp, text + b, e - b);
    tmp[e - b] = '\0';
    const bool hex = (e - b > 2 && tmp[0] == '0' && (tmp[1] == 'x' || tmp[1] == 'X'));
    // strtoll by itself would also skip inner blanks and take a leading "+"; this test on the
    // first character keeps those out.
    if (!hex && !(tmp[0] == '-' || (tmp[0] >= '0' && tmp[0] <= '9'))) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(tmp, &end, hex ? 16 : 10);
    // Refuses a value beyond 64 bits (errno), a text without digits such as "-", and trailing
    // characters as in "12kB".
    if (errno != 0 || end == tmp || *end != '\0') return false;
    *value = v;
    return true;
}

bool SysReadInteger(const std::string& path, int64_t* value)
{
    char buf[64];
    size_t len = 0;
    if (!SysReadText(path, buf, sizeof(buf), &len)) return false;
    return SysParseInteger(buf, len, value);
}

// ---------------------------------------------------------------------------------------------
// Processor, memory and disk

int GetProcessorCount()
{
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int GetNumberOfProcessors() { return GetProcessorCount(); }

namespace {
// 0 means not asked yet. Threads racing on the first call may each ask sysconf, but they store the
// same number, so relaxed ordering is enough.
std::atomic<uint32_t> g_PageSize{0};

// The value of "key:" in /proc/meminfo-like text, in kB; false when the line is missing.
bool FindKbField(const char* text, const char* key, uint64_t* value)
{
    const size_t keyLen = std::strlen(key);
    const char* line = text;
    while (*line) {
        // The key must start the line and be followed directly by the colon, so a longer field
        // name with the same beginning does not match. line[keyLen] is read only after the whole
        // key has matched, hence never past the end of the text.
        if (std::strncmp(line, key, keyLen) == 0 && line[keyLen] == ':') {
            const char* p = line + keyLen + 1;
            while (*p == ' ' || *p == '\t') ++p;
            if (*p < '0' || *p > '9') return false;
            errno = 0;
            char* end = nullptr;
            const unsigned long long v = std::strtoull(p, &end, 10);
            if (errno != 0) return false;
            *value = v;
            return true;
        }
        const char* nl = std::strchr(line, '\n');
        if (!nl) break;
        line = nl + 1;
    }
    return false;
}
}  // namespace

uint32_t GetPageSize()
{
    uint32_t size = g_PageSize.load(std::memory_order_relaxed);
    if (size == 0) {
        const long n = ::sysconf(_SC_PAGESIZE);
        size = n > 0 ? static_cast<uint32_t>(n) : 4096u;
        g_PageSize.store(size, std::memory_order_relaxed);
    }
    return size;
}

uint32_t GetMemoryLoad()
{
    char buf[4096];
    // This file is looked up under the root folder, while GetUsedVirtualMemory reads
    // /proc/self/status directly, since that describes the calling process and not the system.
    if (!SysReadText(SysUtilPath("/proc/meminfo"), buf, sizeof(buf))) return 0;
    uint64_t total = 0, available = 0;
    if (!FindKbField(buf, "MemTotal", &total) || !FindKbField(buf, "MemAvailable", &available) ||
        total == 0)
        return 0;
    // Without this cap the unsigned subtraction below would wrap to a huge number. Example: total
    // 16000 and available 4000 give 12000 * 100 / 16000 = 75.
    if (available > total) available = total;
    return static_cast<uint32_t>((total - available) * 100u / total);
}

uint64_t GetUsedVirtualMemory()
{
    char buf[8192];
    if (!SysReadText("/proc/self/status", buf, sizeof(buf))) return 0;
    uint64_t kb = 0;
    // The bound makes sure that the shift from kB to bytes loses no high bits; a larger figure is
    // reported as unreadable.
    if (!FindKbField(buf, "VmSize", &kb) || kb > (UINT64_MAX >> 10)) return 0;
    return kb << 10;
}

uint64_t GetTotalPhysicalMemoryMB()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    // Both factors are widened before multiplying, so a 32-bit long cannot overflow: 4194304 pages
    // of 4096 bytes give 16384.
    return (static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)) >> 20;
}

bool GetDiskSpace(const char* path, uint64_t* freeToCaller, uint64_t* totalFree, uint64_t* total)
{
    struct statvfs st {};
    if (::statvfs(path ? path : ".", &st) != 0) return false;
    // The block counts are in units of f_frsize; f_bsize stands in when the file system reports
    // that as 0.
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    if (freeToCaller) *freeToCaller = static_cast<uint64_t>(st.f_bavail) * unit;
    if (totalFree) *totalFree = static_cast<uint64_t>(st.f_bfree) * unit;
    if (total) *total = static_cast<uint64_t>(st.f_blocks) * unit;
    return true;
}

// ---------------------------------------------------------------------------------------------
// CPU usage

namespace {
// Guards the two values below. GetCpuUsage holds it from reading the sample to storing it, so each
// interval starts where the previous one ended.
std::mutex g_CpuLock;
CpuTimeSample g_LastCpuSample;  // zero at load: the first call measures since boot
double g_LastCpuUsage = 0.0;

// A counter that went backwards gives 0 instead of a wrapped, enormous difference.
uint64_t Delta(uint64_t now, uint64_t last) { return now > last ? now - last : 0; }
}  // namespace

// Takes the first eight numbers of the line; fields missing after the fourth stay 0. Example: "cpu
// 100 5 20 800 10 1 2 3" gives user 105, idle 810 and kernel 20 + 1 + 2 + 3 + 810 = 836. The guest
// times are left out because Linux already counts them in user and nice. The sample is untouched
// on failure.
bool ReadCpuTimeSample(CpuTimeSample& sample)
{
    char buf[1024];
    size_t len = 0;
    if (!SysReadText(SysUtilPath("/proc/stat"), buf, sizeof(buf), &len)) return false;
    // The first line: "cpu  user nice system idle iowait irq softirq steal guest guest_nice".
    if (len < 4 || std::strncmp(buf, "cpu ", 4) != 0) return false;
    const char* nl = std::strchr(buf, '\n');
    if (!nl) return false;  // the line must end inside the buffer
    uint64_t f[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const char* p = buf + 4;
    int count = 0;
    while (count < 8) {
        while (p < nl && (*p == ' ' || *p == '\t')) ++p;
        if (p >= nl || *p < '0' || *p > '9') break;
        errno = 0;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(p, &end, 10);
        if (errno != 0 || end > nl) return false;
        f[count++] = v;
        p = end;
    }
    if (count < 4) return false;  // user, nice, system and idle are always there
    sample.user = f[0] + f[1];
    sample.idle = f[3] + f[4];
    sample.kernel = f[2] + f[5] + f[6] + f[7] + sample.idle;
    return true;
}

double CpuUsageStep(const CpuTimeSample& last, const CpuTimeSample& now, double lastUsage)
{
    const uint64_t idle = Delta(now.idle, last.idle);
    // Kernel time contains the idle time, so this sum is the whole elapsed time, not just the
    // working part.
    const uint64_t busy = Delta(now.kernel, last.kernel) + Delta(now.user, last.user);
    if (busy == 0) return lastUsage;
    // The added 0.5 makes the caller's cast to int round to nearest. Example: idle +150, kernel
    // +180, user +20 give 100 - 75 + 0.5 = 25.5, shown as 25. The upper limit of 100.5 therefore
    // still shows as 100.
    double usage = 100.0 - static_cast<double>(idle) * 100.0 / static_cast<double>(busy) + 0.5;
    if (usage < 0.0) usage = 0.0;
    if (usage > 100.5) usage = 100.5;
    return usage;
}

int GetCpuUsage()
{
    std::lock_guard<std::mutex> guard(g_CpuLock);
    CpuTimeSample now;
    // A failed read repeats the last figure and keeps the old sample, so the next good call
    // measures over the longer interval.
    if (!ReadCpuTimeSample(now)) return static_cast<int>(g_LastCpuUsage);
    g_LastCpuUsage = CpuUsageStep(g_LastCpuSample, now, g_LastCpuUsage);
    g_LastCpuSample = now;
    return static_cast<int>(g_LastCpuUsage);
}

void CpuUsageResetForTest()
{
    std::lock_guard<std::mutex> guard(g_CpuLock);
    g_LastCpuSample = CpuTimeSample();
    g_LastCpuUsage = 0.0;
}

// ---------------------------------------------------------------------------------------------
// Virtual memory. Regions made by a reserve are kept with their sizes, since munmap needs the
// size that a release does not give.

namespace {
std::mutex g_RegionLock;
// Holds one entry per mapping made by AllocVirtualMemory until its release; commit and decommit
// change pages inside a region but never its entry. Access needs g_RegionLock.
std::map<uintptr_t, size_t> g_Regions;  // start -> length in bytes

// Private anonymous memory has nothing to copy from, so the write-copy protections map to the same
// flags as plain writable ones. An unknown or combined value gives false and leaves *prot alone.
bool ProtectionFlags(unsigned protection, int* prot)
{
    switch (protection) {
        case SYS_PAGE_NOACCESS:
            *prot = PROT_NONE;
            return true;
        case SYS_PAGE_READONLY:
            *prot = PROT_READ;
            return true;
        case SYS_PAGE_READWRITE:
        case SYS_PAGE_WRITECOPY:
            *prot = PROT_READ | PROT_WRITE;
            return true;
        case SYS_PAGE_EXECUTE:
            *prot = PROT_EXEC;
            return true;
        case SYS_PAGE_EXECUTE_READ:
            *prot = PROT_READ | PROT_EXEC;
            return true;
        case SYS_PAGE_EXECUTE_READWRITE:
        case SYS_PAGE_EXECUTE_WRITECOPY:
            *prot = PROT_READ | PROT_WRITE | PROT_EXEC;
            return true;
        default:
            return false;
    }
}

// The region holding [start, start + length); g_Regions.end() when none holds it all.
std::map<uintptr_t, size_t>::iterator FindRegion(uintptr_t start, size_t length)
{
    // upper_bound finds the first region starting after `start`, so the one before it is the sole
    // candidate. If there is none before it, nothing can hold the range.
    auto it = g_Regions.upper_bound(start);
    if (it == g_Regions.begin()) return g_Regions.end();
    --it;
    // Compares by subtraction so that start + length cannot overflow. Example: in a region at
    // 0x10000 of length 0x4000, start 0x12000 leaves 0x2000 bytes, so a length of 0x2000 fits and
    // 0x3000 does not.
    if (start < it->first || start - it->first > it->second ||
        length > it->second - (start - it->first))
        return g_Regions.end();
    return it;
}

// Page-aligned [start, end) covering [address, address + size); false on overflow.
bool PageRange(uintptr_t address, size_t size, uintptr_t* start, size_t* length)
{
    const uintptr_t page = GetPageSize();
    // The mask works because page sizes are powers of two. Example with 4096-byte pages: address
    // 0x1800 and size 0x1000 give start 0x1000, end 0x3000 and length 0x2000, two pages although
    // the size is one.
    const uintptr_t first = address & ~(page - 1);
    if (address > UINTPTR_MAX - size) return false;
    const uintptr_t last = address + size;
    if (last > UINTPTR_MAX - (page - 1)) return false;
    const uintptr_t end = (last + page - 1) & ~(page - 1);
    *start = first;
    *length = end - first;
    return true;
}
}  // namespace

void* AllocVirtualMemory(void* address, unsigned size, unsigned type, unsigned protection)
{
    int prot = PROT_NONE;
    if (size == 0 || !ProtectionFlags(protection, &prot)) return nullptr;
    // The bit is cleared first so that it does not trip the check for unknown type bits below.
    type &= ~static_cast<unsigned>(SYS_MEM_TOP_DOWN);
    const bool reserve = (type & SYS_MEM_RESERVE) != 0;
    const bool commit = (type & SYS_MEM_COMMIT) != 0;
    if ((type & ~static_cast<unsigned>(SYS_MEM_RESERVE | SYS_MEM_COMMIT)) != 0 ||
        (!reserve && !commit))
        return nullptr;

    const uintptr_t addr = reinterpret_cast<uintptr_t>(address);
    uintptr_t start = 0;
    size_t length = 0;
    if (!PageRange(addr, size, &start, &length)) return nullptr;

    std::lock_guard<std::mutex> guard(g_RegionLock);
    if (reserve || addr == 0) {
        int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
        // Makes the kernel fail instead of replacing whatever is already mapped there, as plain
        // MAP_FIXED would.
        if (start != 0) flags |= MAP_FIXED_NOREPLACE;
        void* p =
            ::mmap(reinterpret_cast<void*>(start), length, commit ? prot : PROT_NONE, flags, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        if (start != 0 && reinterpret_cast<uintptr_t>(p) != start) {
            ::munmap(p, length);  // a kernel that took the address as a hint only
            return nullptr;
        }
        g_Regions[reinterpret_cast<uintptr_t>(p)] = length;
        return p;
    }
    // Commit inside a reserved region.
    if (FindRegion(start, length) == g_Regions.end()) return nullptr;
    // Only the protection changes, so committing pages that are already committed keeps their
    // contents.
    if (::mprotect(reinterpret_cast<void*>(start), length, prot) != 0) return nullptr;
    return reinterpret_cast<void*>(start);
}

bool FreeVirtualMemory(void* address, unsigned size, unsigned type)
{
    const uintptr_t addr = reinterpret_cast<uintptr_t>(address);
    if (addr == 0) return false;
    std::lock_guard<std::mutex> guard(g_RegionLock);
    if (type == SYS_MEM_RELEASE) {
        auto it = g_Regions.find(addr);
        // Only the exact start of a region matches; an address further inside it, or any size
        // other than 0, is refused.
        if (size != 0 || it == g_Regions.end()) return false;
        // The entry is erased only after munmap succeeds, so a failed release can be tried again.
        // The lock covers both steps; otherwise another thread could reserve the same address in
        // between and lose its new entry.
        if (::munmap(address, it->second) != 0) return false;
        g_Regions.erase(it);
        return true;
    }
    if (type == SYS_MEM_DECOMMIT) {
        uintptr_t start = 0;
        size_t length = 0;
        if (size == 0) {
            auto it = g_Regions.find(addr);
            if (it == g_Regions.end()) return false;
            start = it->first;
            length = it->second;
        } else {
            if (!PageRange(addr, size, &start, &length)) return false;
            // MAP_FIXED below replaces whatever lies in the range, so the range must first be
            // shown to belong to one of our regions.
            if (FindRegion(start, length) == g_Regions.end()) return false;
        }
        // A fresh inaccessible mapping over the range gives its memory back.
        void* p = ::mmap(reinterpret_cast<void*>(start), length, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        // The region's entry stays, so the pages can be committed again and then read as zero.
        return p != MAP_FAILED;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// System and display adapter

bool IsWindows10OrLater() { return false; }

namespace {

bool ContainsNvidia(const char* text)
{
    static const char kWord[] = "nvidia";
    const size_t n = std::strlen(text);
    // Written as i + 6 <= n because n - 6 would wrap for a text shorter than six characters.
    for (size_t i = 0; i + 6 <= n; ++i) {
        size_t k = 0;
        while (k < 6) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kWord[k]) break;
            ++k;
        }
        if (k == 6) return true;
    }
    return false;
}

// Accepts "card0" but not "card" or a connector entry such as "card0-DP-1", which sits in the same
// folder.
bool IsCardName(const char* name)
{
    if (std::strncmp(name, "card", 4) != 0 || name[4] == '\0') return false;
    for (const char* p = name + 4; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// A DRM card made by NVIDIA: its PCI vendor, or its driver's name.
bool IsNvidiaCard(const std::string& cardFolder)
{
    int64_t vendor = 0;
    if (SysReadInteger(cardFolder + "/device/vendor", &vendor) && vendor == 0x10de) return true;
    char link[PATH_MAX];
    // readlink does not zero-end its result, so one byte is kept back for the terminator. Only the
    // last component of the link is compared, which keeps folder names in the path from matching.
    const ssize_t n = ::readlink((cardFolder + "/device/driver").c_str(), link, sizeof(link) - 1);
    if (n <= 0) return false;
    link[n] = '\0';
    const char* base = std::strrchr(link, '/');
    return ContainsNvidia(base ? base + 1 : link);
}

}  // namespace

int CheckNvidiaByDxgi()
{
    if (IsWindows10OrLater()) return 0;
    // Tells "a folder was there but held no match" (-4) from "neither folder could be opened"
    // (-1).
    bool opened = false;
    bool found = false;
    const std::string drm = SysUtilPath("/sys/class/drm");
    if (DIR* dir = ::opendir(drm.c_str())) {
        opened = true;
        while (const dirent* e = ::readdir(dir)) {
            if (IsCardName(e->d_name) && IsNvidiaCard(drm + "/" + e->d_name)) {
                found = true;
                break;
            }
        }
        ::closedir(dir);
    }
    if (!found) {
        // NVIDIA's driver lists its adapters here, also without a DRM device.
        if (DIR* dir = ::opendir(SysUtilPath("/proc/driver/nvidia/gpus").c_str())) {
            opened = true;
            while (const dirent* e = ::readdir(dir)) {
                // Skips "." and ".."; one other entry is enough.
                if (e->d_name[0] != '.') {
                    found = true;
                    break;
                }
            }
            ::closedir(dir);
        }
    }
    if (!opened) return -1;
    return found ? 1 : -4;
}

int CheckNvidiaByRegistry() { return -1; }

// ---------------------------------------------------------------------------------------------
// Locale name

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of LANG= in shell-variable text ("LANG=de_DE.UTF-8", optionally quoted or exported).
bool FindLangValue(const char* text, std::string* value)
{
    const char* line = text;
    while (*line) {
        const char* nl = std::strchr(line, '\n');
        const char* lineEnd = nl ? nl : line + std::strlen(line);
        const char* p = line;
        while (p < lineEnd && (*p == ' ' || *p == '\t')) ++p;
        if (lineEnd - p > 7 && std::strncmp(p, "export ", 7) == 0) {
            p += 7;
            while (p < lineEnd && (*p == ' ' || *p == '\t')) ++p;
        }
        if (lineEnd - p > 5 && std::strncmp(p, "LANG=", 5) == 0) {
            p += 5;
            char quote = 0;
            // A quoted value runs to the same quote character or the end of the line; an unquoted
            // one also ends at a blank or "#".
            if (p < lineEnd && (*p == '"' || *p == '\'')) quote = *p++;
            const char* e = p;
            while (e < lineEnd && *e != quote &&
                   !(quote == 0 && (*e == ' ' || *e == '\t' || *e == '\r' || *e == '#')))
                ++e;
            value->assign(p, static_cast<size_t>(e - p));
            return true;
        }
        if (!nl) break;
        line = nl + 1;
    }
    return false;
}

// "en_US.UTF-8@euro" -> "en-US"; "" for C, POSIX and anything that is not a locale name.
std::string ToLocaleName(const std::string& value)
{
    // Cutting at the first "." or "@" comes before the comparison, so "C.UTF-8" is recognised as C
    // too.
    std::string base = value.substr(0, value.find_first_of(".@"));
    if (base.empty() || base == "C" || base == "POSIX") return std::string();
    const size_t sep = base.find('_');
    const std::string language = base.substr(0, sep);
    const std::string territory = sep == std::string::npos ? std::string() : base.substr(sep + 1);
    if (language.size() < 2 || language.size() > 3) return std::string();
    for (char c : language)
        if (!IsAsciiLetter(c)) return std::string();
    if (sep != std::string::npos) {
        // Digits are allowed here for numeric areas: "es_419" gives "es-419". Letter case is kept
        // as written.
        if (territory.size() < 2 || territory.size() > 3) return std::string();
        for (char c : territory)
            if (!IsAsciiLetter(c) && !(c >= '0' && c <= '9')) return std::string();
    }
    return sep == std::string::npos ? language : language + "-" + territory;
}

}  // namespace

// The first non-empty value settles the search, even if ToLocaleName then turns it into an empty
// result: LANG=C in the first file hides the second file and the environment.
std::string GetSystemLocaleName()
{
    static const char* const kFiles[] = {"/etc/locale.conf", "/etc/default/locale"};
    std::string value;
    bool found = false;
    for (const char* file : kFiles) {
        char buf[4096];
        if (SysReadText(SysUtilPath(file), buf, sizeof(buf)) && FindLangValue(buf, &value) &&
            !value.empty()) {
            found = true;
            break;
        }
    }
    if (!found) {
        const char* env = std::getenv("LANG");
        if (!env) return std::string();
        // At most 256 characters of the environment's value are taken over.
        value.assign(env, strnlen(env, 256));
    }
    return ToLocaleName(value);
}

// ---------------------------------------------------------------------------------------------
// Socket start-up helper and the entries without effect

int CWinsockInit::Startup() { return 0; }
int CWinsockInit::Cleanup() { return 0; }

// The parameters of these three are unnamed because nothing is read from them; null pointers make
// no difference.
bool SysUtilReservedA(void*, uint32_t) { return true; }
bool SysUtilReservedB(void*, void*, uint32_t) { return true; }
bool SysUtilReservedC(void*, uint8_t, void*) { return false; }
