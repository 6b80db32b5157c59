// System utilities: command lines, processes, threads and the handle calls.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sysutil.h"
#include "sysutil_internal.h"

extern char** environ;

// ---------------------------------------------------------------------------------------------
// Command lines

namespace {

// The longest command line that process creation takes on Windows.
constexpr size_t kMaxCommandLine = 32767;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool SplitCommandLine(const char* commandLine, std::vector<std::string>& args)
{
    args.clear();
    if (!commandLine) return false;
    const char* p = commandLine;
    while (IsSpace(*p)) ++p;

    // The program name: quotes group and are dropped; backslashes are plain characters.
    std::string program;
    bool quoted = false;
    for (; *p && (quoted || !IsSpace(*p)); ++p) {
        if (*p == '"')
            quoted = !quoted;
        else
            program += *p;
    }
    if (program.empty()) return false;
    args.push_back(program);

    for (;;) {
        while (IsSpace(*p)) ++p;
        if (!*p) break;
        std::string arg;
        quoted = false;
        while (*p && (quoted || !IsSpace(*p))) {
            if (*p == '\\') {
                size_t n = 0;
                while (p[n] == '\\') ++n;
                if (p[n] == '"') {
                    arg.append(n / 2, '\\');
                    p += n;
                    if (n % 2 == 1) {
                        arg += '"';
                        ++p;
                    }
                    // An even count leaves the quote to the code below.
                } else {
                    arg.append(n, '\\');
                    p += n;
                }
                continue;
            }
            if (*p == '"') {
                if (quoted && p[1] == '"') {
                    arg += '"';  // "" inside quotes: a literal quote, still quoted
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
                continue;
            }
            arg += *p++;
        }
        args.push_back(arg);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Process handles

namespace {

int PidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int PidfdKill(int pidfd)
{
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
#else
    (void)pidfd;
    errno = ENOSYS;
    return -1;
#endif
}

int ExitCodeOf(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

// One waitpid without blocking; the caller holds h->lock. True when the process has been reaped.
bool TryReapLocked(SysHandleObject* h)
{
    if (h->reaped) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(h->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == h->pid) {
        h->reaped = true;
        h->exitCode = ExitCodeOf(status);
    } else if (r < 0 && errno == ECHILD) {
        h->reaped = true;  // reaped by the system (SIGCHLD ignored): no status to give
        h->exitCode = 0;
    }
    return h->reaped;
}

uint64_t MonotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Reaps children whose handles were closed before they ended, so that no zombie is left behind:
// one thread, started with the first such child, looks again every 100 ms while any is left and
// is stopped and joined when the library unloads (children still running then stay unreaped).
// The reaper itself is never destroyed, so a handle closed during process exit (after the stop)
// still finds it.
class ChildReaper {
public:
    void Stop()
    {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Quit = true;
        }
        m_Wake.notify_all();
        if (m_Thread.joinable()) m_Thread.join();
    }

    void Add(pid_t pid)
    {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (m_Quit) return;
            m_Pids.push_back(pid);
            if (!m_Thread.joinable()) {
                try {
                    m_Thread = std::thread(&ChildReaper::Run, this);
                } catch (...) {
                    // No thread: the next Add tries again.
                }
            }
        }
        m_Wake.notify_all();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        while (!m_Quit) {
            for (size_t i = 0; i < m_Pids.size();) {
                const pid_t r = ::waitpid(m_Pids[i], nullptr, WNOHANG);
                if (r == m_Pids[i] || (r < 0 && errno == ECHILD)) {
                    m_Pids[i] = m_Pids.back();
                    m_Pids.pop_back();
                } else {
                    ++i;
                }
            }
            if (m_Pids.empty())
                m_Wake.wait(lock, [this] { return m_Quit || !m_Pids.empty(); });
            else
                m_Wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_Quit; });
        }
    }

    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::vector<pid_t> m_Pids;
    bool m_Quit = false;
    std::thread m_Thread;
};

std::atomic<ChildReaper*> g_Reaper{nullptr};

ChildReaper& Reaper()
{
    static ChildReaper* reaper = [] {
        auto* r = new ChildReaper;
        g_Reaper.store(r);
        return r;
    }();
    return *reaper;
}

// Ends the reaper's thread when the library unloads or the process exits.
struct ReaperStop {
    ~ReaperStop()
    {
        if (ChildReaper* r = g_Reaper.load()) r->Stop();
    }
} g_ReaperStop;

// Closes a process handle; a child that has not ended is left to the reaper.
void CloseProcessHandle(SysHandleObject* h)
{
    bool running = false;
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> guard(h->lock);
        running = !TryReapLocked(h);
        pid = h->pid;
    }
    delete h;
    if (running) Reaper().Add(pid);
}

}  // namespace

SYS_HANDLE CreateProcessByCommand(const char* commandLine)
{
    std::vector<std::string> args;
    if (!commandLine || std::strlen(commandLine) > kMaxCommandLine ||
        !SplitCommandLine(commandLine, args)) {
        std::fputs("Create process error!\n", stdout);
        std::fflush(stdout);
        return nullptr;
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Only the standard descriptors go to the child.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const bool search = args[0].find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                          : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fputs("Create process error!\n", stdout);
        std::fflush(stdout);
        return nullptr;
    }
    SysHandleObject* h = new SysHandleObject(SYS_HANDLE_PROCESS);
    h->pid = pid;
    std::fputs("Create process successfully!\n", stdout);
    std::fflush(stdout);
    return h;
}

int WaitForProcessEnd(SYS_HANDLE process, unsigned timeoutMs, int* exitCode)
{
    if (!process || process->kind != SYS_HANDLE_PROCESS) return -1;
    const bool forever = timeoutMs == 0xFFFFFFFFu;
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        int pidfd = -1;
        {
            std::lock_guard<std::mutex> guard(process->lock);
            if (TryReapLocked(process)) {
                if (exitCode) *exitCode = process->exitCode;
                return 1;
            }
            pidfd = PidfdOpen(process->pid);  // not reaped yet: the pid is still this child
        }
        const uint64_t now = MonotonicMs();
        if (!forever && now >= deadline) {
            if (pidfd >= 0) ::close(pidfd);
            return 0;
        }
        int wait = forever ? 1000 : static_cast<int>(std::min<uint64_t>(deadline - now, 1000));
        if (pidfd >= 0) {
            pollfd pfd{pidfd, POLLIN, 0};
            ::poll(&pfd, 1, wait);  // readable once the process has ended
            ::close(pidfd);
        } else {
            timespec ts{0, 2 * 1000000L};  // no pidfd: look again shortly
            ::nanosleep(&ts, nullptr);
        }
    }
}

int GetProcessIdByHandle(SYS_HANDLE process)
{
    if (!process || process->kind != SYS_HANDLE_PROCESS) return 0;
    return static_cast<int>(process->pid);
}

namespace {

bool KillByHandle(SysHandleObject* h)
{
    if (h->kind != SYS_HANDLE_PROCESS) {
        SYS_HANDLE copy = h;
        CloseHandleAndClear(copy);
        return false;
    }
    bool ok = false;
    {
        std::lock_guard<std::mutex> guard(h->lock);
        // An unreaped child keeps its pid, so the signal cannot reach another process.
        if (!TryReapLocked(h)) ok = ::kill(h->pid, SIGKILL) == 0;
    }
    CloseProcessHandle(h);
    return ok;
}

// The base name of a process's executable; false when it cannot be read.
bool ExecutableBaseName(pid_t pid, std::string* base)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/exe", static_cast<int>(pid));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path, target, sizeof(target));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(target)) return false;
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    base->assign(slash ? slash + 1 : target);
    return true;
}

bool KillByName(const char* name)
{
    if (!name || !*name) return false;
    std::vector<pid_t> pids;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(dir)) {
            const char* s = e->d_name;
            if (!*s || std::strlen(s) > 10) continue;
            bool digits = true;
            for (const char* q = s; *q; ++q)
                if (*q < '0' || *q > '9') digits = false;
            if (!digits) continue;
            const long v = std::strtol(s, nullptr, 10);
            if (v > 0 && v <= INT_MAX) pids.push_back(static_cast<pid_t>(v));
        }
        ::closedir(dir);
    }
    std::sort(pids.begin(), pids.end());
    for (pid_t pid : pids) {
        // The pidfd is taken before the name is read: if the pid is reused in between, the
        // signal goes to the old, ended process and fails rather than reach the new one.
        const int pidfd = PidfdOpen(pid);
        if (pidfd < 0 && errno != ENOSYS) continue;
        std::string base;
        if (!ExecutableBaseName(pid, &base) || base != name) {
            if (pidfd >= 0) ::close(pidfd);
            continue;
        }
        bool ok;
        if (pidfd >= 0) {
            ok = PidfdKill(pidfd) == 0;
            if (!ok && errno == ENOSYS) ok = ::kill(pid, SIGKILL) == 0;
            ::close(pidfd);
        } else {
            ok = ::kill(pid, SIGKILL) == 0;
        }
        return ok;
    }
    return false;
}

}  // namespace

bool KillProcess(const char* name, SYS_HANDLE process)
{
    if (process) return KillByHandle(process);
    return KillByName(name);
}

// ---------------------------------------------------------------------------------------------
// Threads

namespace {

struct ThreadStart {
    SYS_THREAD_PROC proc = nullptr;
    void* argument = nullptr;
    std::mutex lock;
    std::condition_variable cv;
    bool started = false;
    uint64_t tid = 0;
};

void* ThreadTrampoline(void* raw)
{
    std::unique_ptr<std::shared_ptr<ThreadStart>> holder(
        static_cast<std::shared_ptr<ThreadStart>*>(raw));
    const std::shared_ptr<ThreadStart> start = *holder;
    holder.reset();
    const SYS_THREAD_PROC proc = start->proc;
    void* const argument = start->argument;
    {
        std::lock_guard<std::mutex> guard(start->lock);
        start->tid = static_cast<uint64_t>(::syscall(SYS_gettid));
        start->started = true;
    }
    start->cv.notify_all();
    proc(argument);
    return nullptr;
}

}  // namespace

SYS_HANDLE StartThread(SYS_THREAD_PROC proc, void* argument, uint64_t* threadId)
{
    if (!proc) return nullptr;
    auto start = std::make_shared<ThreadStart>();
    start->proc = proc;
    start->argument = argument;
    auto* holder = new std::shared_ptr<ThreadStart>(start);
    SysHandleObject* h = new SysHandleObject(SYS_HANDLE_THREAD);
    if (::pthread_create(&h->thread, nullptr, ThreadTrampoline, holder) != 0) {
        delete holder;
        delete h;
        return nullptr;
    }
    if (threadId) {
        std::unique_lock<std::mutex> lock(start->lock);
        start->cv.wait(lock, [&] { return start->started; });
        *threadId = start->tid;
    }
    return h;
}

void WaitAndCloseThread(SYS_HANDLE& thread)
{
    if (!thread) return;
    if (thread->kind == SYS_HANDLE_THREAD) {
        if (::pthread_join(thread->thread, nullptr) != 0)
            ::pthread_detach(thread->thread);  // the thread itself: it cannot wait for its end
        delete thread;
        thread = nullptr;
        return;
    }
    WaitForProcessEnd(thread, 0xFFFFFFFFu, nullptr);  // a process: wait for its end as well
    CloseHandleAndClear(thread);
}

void CloseHandleAndClear(SYS_HANDLE& handle)
{
    if (!handle) return;
    SysHandleObject* h = handle;
    handle = nullptr;
    if (h->kind == SYS_HANDLE_PROCESS) {
        CloseProcessHandle(h);
        return;
    }
    ::pthread_detach(h->thread);
    delete h;
}

// ---------------------------------------------------------------------------------------------
// Impersonation: Linux has no console session with a user token to take on.

bool ImpersonateConsoleUser(SYS_HANDLE& token)
{
    token = nullptr;
    return false;
}

void RevertImpersonation(SYS_HANDLE& token) { CloseHandleAndClear(token); }
