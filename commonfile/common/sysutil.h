// Small operations over the operating system shared by the host programs: processor, memory and
// disk figures, CPU usage, adapter bandwidth, version and display-adapter checks, the locale
// name, processes and threads, module and data folders, folder listings, virtual memory and the
// socket start-up helper. The discovery code does not call them.
//
// Figures come from sysconf, statvfs, procfs and sysfs. The procfs and sysfs files read for the
// system as a whole (/proc/stat, /proc/meminfo, /proc/driver/nvidia, /sys/class/net,
// /sys/class/drm) and the locale files under /etc are looked up under a root folder, "/" unless a
// test points it elsewhere (SysUtilSetRootForTest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nicinfo.h"

// ---------------------------------------------------------------------------------------------
// Handles. One opaque handle type for processes, threads and user tokens; a null handle is
// "none". A handle returned by CreateProcessByCommand or StartThread belongs to the caller, who
// closes it with CloseHandleAndClear (or WaitAndCloseThread, KillProcess).

struct SysHandleObject;
typedef SysHandleObject* SYS_HANDLE;

// A module is named by any address inside it (a function or object of the module); a null module
// is the host program.
typedef const void* SYS_MODULE;

// The module of this library (an address of one of its functions). Linked statically into a
// program, that program is the module.
SYS_MODULE GetThisModule();

// Path separator of the folder operations: folders returned here end with it.
inline constexpr char SYS_PATH_SEPARATOR = '/';

// ---------------------------------------------------------------------------------------------
// Processor, memory and disk

// Number of processors online (sysconf _SC_NPROCESSORS_ONLN), at least 1.
int GetProcessorCount();
// The same as GetProcessorCount.
int GetNumberOfProcessors();
// Memory page size in bytes, asked for once and then kept.
uint32_t GetPageSize();
// Percentage of physical memory in use, 0-100: (MemTotal - MemAvailable) * 100 / MemTotal of
// /proc/meminfo, truncated; 0 when it cannot be read.
uint32_t GetMemoryLoad();
// The calling process's virtual address space in use, in bytes (VmSize of /proc/self/status);
// 0 when it cannot be read.
uint64_t GetUsedVirtualMemory();
// Physical memory in MiB (bytes >> 20).
uint64_t GetTotalPhysicalMemoryMB();
// statvfs of `path` (null: the current folder): bytes free to the caller (f_bavail), bytes free in
// all (f_bfree) and the size (f_blocks), each times f_frsize; null outputs are skipped. True on
// success; on failure the outputs are left as they were.
bool GetDiskSpace(const char* path, uint64_t* freeToCaller, uint64_t* totalFree, uint64_t* total);

// CPU usage in percent, 0-100, over the time since the previous call (the first call: since the
// system started); a call with no time elapsed repeats the last value. Callers are serialised.
int GetCpuUsage();

// CPU times as GetCpuUsage samples them (clock ticks of /proc/stat's "cpu" line): idle = idle +
// iowait; kernel = system + irq + softirq + steal + idle (the kernel time includes the idle time,
// as the usage formula expects); user = user + nice.
struct CpuTimeSample {
    uint64_t idle = 0;
    uint64_t kernel = 0;
    uint64_t user = 0;
};
// Reads the sample; false when /proc/stat cannot be read or its "cpu" line is malformed.
bool ReadCpuTimeSample(CpuTimeSample& sample);
// One step of GetCpuUsage: when the kernel plus user difference from `last` to `now` is positive,
// 100 - idle * 100 / (kernel + user) + 0.5, kept within 0-100.5 (a counter that runs backwards
// counts as no change); otherwise `lastUsage`.
double CpuUsageStep(const CpuTimeSample& last, const CpuTimeSample& now, double lastUsage);
// Test hook: forgets the last sample and usage, as at load.
void CpuUsageResetForTest();

// Allocation types and protections of the two virtual-memory calls; the values are those the host
// programs pass.
enum : unsigned {
    SYS_MEM_COMMIT = 0x1000,
    SYS_MEM_RESERVE = 0x2000,
    SYS_MEM_DECOMMIT = 0x4000,
    SYS_MEM_RELEASE = 0x8000,
    SYS_MEM_TOP_DOWN = 0x100000,  // accepted and ignored
};
enum : unsigned {
    SYS_PAGE_NOACCESS = 0x01,
    SYS_PAGE_READONLY = 0x02,
    SYS_PAGE_READWRITE = 0x04,
    SYS_PAGE_WRITECOPY = 0x08,
    SYS_PAGE_EXECUTE = 0x10,
    SYS_PAGE_EXECUTE_READ = 0x20,
    SYS_PAGE_EXECUTE_READWRITE = 0x40,
    SYS_PAGE_EXECUTE_WRITECOPY = 0x80,
};

// Reserves and/or commits pages (mmap and mprotect; the region's size is kept for its release).
// SYS_MEM_RESERVE (with or without SYS_MEM_COMMIT): a new region of `size` bytes rounded up to
// whole pages, at `address` rounded down to a page when it is given (null when that range is
// taken), else anywhere; reserved pages are inaccessible until committed. SYS_MEM_COMMIT alone:
// with a null address as reserve and commit; otherwise the pages of [address, address + size)
// must lie in one reserved region and receive `protection`. Committed pages read as zero at
// first. Returns the region or page start, null on failure (size 0, an unknown type or
// protection, no memory).
void* AllocVirtualMemory(void* address, unsigned size, unsigned type, unsigned protection);
// SYS_MEM_RELEASE: `address` must be a region's start and `size` 0; the whole region is unmapped.
// SYS_MEM_DECOMMIT: the pages of [address, address + size) (size 0: the whole region starting at
// `address`) inside one region become reserved again and their memory is given back. True on
// success.
bool FreeVirtualMemory(void* address, unsigned size, unsigned type);

// ---------------------------------------------------------------------------------------------
// System and display adapter

// Always false: the system is not Windows (the version entry it asks for does not exist).
bool IsWindows10OrLater();

// Looks for an NVIDIA display adapter among the DRM devices (/sys/class/drm/card<N>: PCI vendor
// 0x10de, or a driver whose name holds "nvidia" in any letter case) and the adapters of NVIDIA's
// own driver (entries of /proc/driver/nvidia/gpus). 1 when one is found; -4 when none is; -1 when
// neither folder can be opened (no display subsystem). 0 (Windows 10 or later) and -2, -3 (the
// Windows entry point or factory missing) do not arise here.
int CheckNvidiaByDxgi();
// The display driver's registry key does not exist on this system: always -1 (key cannot be
// opened).
int CheckNvidiaByRegistry();

// The system's default locale name in the "ll-CC" form (for example "en-US"): LANG of
// /etc/locale.conf, else of /etc/default/locale, else of the environment, without its codeset
// and modifier. Empty for the C and POSIX locales, for a value that is not a language (two or
// three letters) with an optional territory, and when nothing is set.
std::string GetSystemLocaleName();

// ---------------------------------------------------------------------------------------------
// Processes, threads and impersonation

// Splits a command line by the Windows rules: the program name ends at a space or tab outside
// double quotes, and its quotes are dropped; the arguments follow the C run time's rules
// (backslashes are literal except before a double quote, where 2n backslashes give n and a
// delimiter, 2n + 1 give n and a literal quote; "" inside quotes is a literal quote). Replaces
// `args`. False for a null text or one without a program name.
bool SplitCommandLine(const char* commandLine, std::vector<std::string>& args);

// Starts the program of the command line (SplitCommandLine; a name without "/" is looked up in
// PATH) with its arguments through posix_spawn, never a shell: the caller's environment and
// folder, standard input, output and error shared, no other descriptor passed on, default signal
// dispositions and an empty signal mask. Prints "Create process successfully!\n" and returns the
// process handle, or prints "Create process error!\n" and returns null. The child is reaped when
// its handle is closed: at once if it has ended, else shortly after it ends.
SYS_HANDLE CreateProcessByCommand(const char* commandLine);

// With a handle: kills that process (SIGKILL; there is no exit code to give) and closes the
// handle; true when the signal was delivered, false when the process had already ended or the
// handle is no process handle. Without: kills the first process (lowest identifier) whose
// executable's base name (/proc/<pid>/exe) equals `name` exactly; processes whose executable
// cannot be read are skipped. False when `name` is null or empty or no process matches.
bool KillProcess(const char* name, SYS_HANDLE process);

// Waits up to timeoutMs (0xFFFFFFFF: no limit) for the process to end and reaps it. Returns 1 when
// it has ended (*exitCode: its exit status, or 128 + the signal that ended it), 0 on timeout, -1
// for a handle that is no process handle.
int WaitForProcessEnd(SYS_HANDLE process, unsigned timeoutMs, int* exitCode);
// The process identifier behind a process handle; 0 for any other handle.
int GetProcessIdByHandle(SYS_HANDLE process);

typedef uint32_t (*SYS_THREAD_PROC)(void* argument);
// Runs proc(argument) on a new thread (default stack size) at once. When threadId is given it
// receives the thread's identifier (gettid) before the call returns. Null on failure.
SYS_HANDLE StartThread(SYS_THREAD_PROC proc, void* argument, uint64_t* threadId);
// If the handle is not null: waits without limit for the thread (or process) to end, closes the
// handle and sets it to null.
void WaitAndCloseThread(SYS_HANDLE& thread);
// If the handle is not null: closes it and sets it to null. A thread keeps running (detached); a
// process keeps running and is reaped when it ends.
void CloseHandleAndClear(SYS_HANDLE& handle);

// There is no console session whose user could be impersonated: `token` is set to null and the
// result is false.
bool ImpersonateConsoleUser(SYS_HANDLE& token);
// If the token is not null: closes it and sets it to null.
void RevertImpersonation(SYS_HANDLE& token);

// ---------------------------------------------------------------------------------------------
// Folders and files

// The module's full path (null module: the host program, /proc/self/exe), cut to size - 1
// characters and zero-ended; an empty text when it cannot be found.
void GetModulePath(SYS_MODULE module, char* buffer, unsigned size);

// The folder of the module (null: the host program) with a trailing "/". `out` is cleared over
// `size` bytes and receives the path when the path and its terminating zero fit; returns the
// length of the text in `out`, 0 (and `out` empty) when the path cannot be found or does not fit.
int GetModuleFolder(SYS_MODULE module, char* out, unsigned size);
// The machine-wide data folder "/var/lib/tamsel/", computed, not created; the same copy rule and
// result.
int GetCommonDataFolder(char* out, unsigned size);

// Empties `names` and appends the bare name of every entry of `folder`, files and folders alike,
// whose name does not begin with "." (in the order the system lists them). False, with `names`
// empty, for a null folder, a folder text of 253 characters or more, or a folder that cannot be
// opened.
bool ListFolderEntries(const char* folder, std::vector<std::string>& names);

// Appends folder + "/" + name for every entry under `folder` that is not a folder, searching each
// subfolder (not "." or "..") in turn at the point where it is met. Symbolic links are listed
// as entries and never followed. `files` is not emptied first. Always true (a folder that cannot
// be opened adds nothing).
bool ListFilesRecursive(const std::string& folder, std::vector<std::string>& files);

// ---------------------------------------------------------------------------------------------
// Network bandwidth

struct _nicBandwidth {
    char name[48];       // adapter name, zero-ended
    uint32_t totalRate;  // link speed in 1000 bit/s
    uint32_t freeRate;   // part of the link speed not in use
};

// Reads /sys/class/net and prints "dwNumEntries = %u\n" with the number of interfaces ("Some
// error occured!\n" and 0 when the folder cannot be read). The interface named exactly
// `adapterName` counts when it is Ethernet (type 1), administratively up, has a 6-byte address,
// is operational ("up") and has a known speed: its speed in bit/s is returned and its byte
// counters are stored in `received` and `sent` (when given). 0 when it does not count.
uint64_t GetInterfaceCounters(const char* adapterName, double* received, double* sent);

// `totalRate` less the rate that `bytesDelta` bytes over three seconds make, in the units of the
// report (bytesDelta * 8 / (3 * 1024)); `totalRate` itself when the delta is not positive, and
// never below 0.
uint32_t ComputeFreeRate(uint32_t totalRate, int64_t bytesDelta);

// For each record of `adapters` in order whose interface counts (GetInterfaceCounters): a record
// with its name, totalRate = speed / 1000 and the free rate over a 3000 ms wait (library time);
// `report` receives the records. Each such adapter costs three seconds, one after another.
void GetAdapterBandwidthOf(const NICInfoList& adapters, std::vector<_nicBandwidth>& report);
// The same over the full adapter list (GetNICList).
void GetAdapterBandwidth(std::vector<_nicBandwidth>& report);

// ---------------------------------------------------------------------------------------------
// Socket start-up helper. Sockets need no start-up on this system: both calls return 0.

class CWinsockInit {
public:
    CWinsockInit() {}
    ~CWinsockInit() {}
    int Startup();
    int Cleanup();
};

// ---------------------------------------------------------------------------------------------
// Three entries that have no effect on this system and return a constant.

bool SysUtilReservedA(void* pointer, uint32_t value);              // true
bool SysUtilReservedB(void* first, void* second, uint32_t value);  // true
bool SysUtilReservedC(void* first, uint8_t flag, void* second);    // false

// ---------------------------------------------------------------------------------------------
// Test hook: the folder under which the system-wide procfs, sysfs and /etc files above are read
// ("" or null: "/").
void SysUtilSetRootForTest(const char* root);
