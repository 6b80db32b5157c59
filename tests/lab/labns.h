// Network-namespace lab for tests that run as root: namespaces under a unique name prefix,
// veth pairs and bridges inside them, commands run from an argument vector (never a shell),
// background processes, and entering a namespace on the calling thread. Everything a Lab
// creates is removed by its destructor.
//
//   TEST(X, Y) {
//       RequireRoot();
//       labns::Lab lab;
//       const std::string a = lab.AddNamespace("a"), b = lab.AddNamespace("b");
//       ASSERT_TRUE(lab.AddVeth(a, "e0", b, "e0"));
//       ASSERT_TRUE(lab.Ip(a, {"addr", "add", "10.99.0.1/24", "dev", "e0"}));
//       ASSERT_TRUE(lab.Up(a, "e0") && lab.Up(b, "e0"));
//       labns::BgProcess& peer = lab.Start(b, {"/usr/bin/python3", "peer.py"}, "/tmp/x/peer.log");
//       labns::ScopedNetns in(a);   // this thread, and threads it starts from now on, are in a
//       ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Skips the test (from a test body or SetUp) unless it runs as root.
#define RequireRoot()                                                                          \
    do {                                                                                       \
        if (::geteuid() != 0)                                                                  \
            GTEST_SKIP() << "lab test skipped: it needs root to create network namespaces "    \
                            "(run it as root, as CI does)";                                    \
    } while (0)

namespace labns {

struct RunResult {
    int status = -1;  // exit code; 128 + signal number when killed; -1 when it did not start
    std::string out;  // standard output
    std::string err;  // standard error (and why it did not start or was stopped)
    bool ok() const { return status == 0; }
};

inline std::string Join(const std::vector<std::string>& argv)
{
    std::string s;
    for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// `name` as given when it holds a slash; else the first executable of that name in PATH or
// in the usual system folders (root's tools such as `ip` live in sbin).
inline std::string FindProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos) return name;
    const char* env = getenv("PATH");
    std::string dirs = std::string(env != nullptr ? env : "") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            const std::string path = dir + "/" + name;
            if (access(path.c_str(), X_OK) == 0) return path;
        }
        start = end + 1;
    }
    return name;
}

inline int DecodeStatus(int st)
{
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Starts argv with stdin from /dev/null and stdout/stderr on the given descriptors (-1: to
// /dev/null). The child is in the calling thread's network namespace. Returns the pid, or -1
// with `error` set.
inline pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd, bool newSession, std::string& error)
{
    if (argv.empty()) {
        error = "empty command";
        return -1;
    }
    const std::string prog = FindProgram(argv[0]);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& a : copy) args.push_back(&a[0]);
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with an empty signal mask and default handling of the signals a test
    // process may ignore.
    sigset_t dflt, none;
    sigemptyset(&dflt);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&dflt, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newSession) flags |= POSIX_SPAWN_SETSID;  // its own session: signals to its group stay there
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        error = "cannot start " + prog + ": " + strerror(rc);
        return -1;
    }
    return pid;
}

// Runs argv to its end (at most timeoutMs, then it is killed) and captures its output.
// The command runs in the calling thread's network namespace.
inline RunResult Run(const std::vector<std::string>& argv, int timeoutMs = 60000)
{
    RunResult r;
    int outp[2], errp[2];
    if (pipe2(outp, O_CLOEXEC) != 0) {
        r.err = "pipe failed";
        return r;
    }
    if (pipe2(errp, O_CLOEXEC) != 0) {
        close(outp[0]);
        close(outp[1]);
        r.err = "pipe failed";
        return r;
    }
    const pid_t pid = Spawn(argv, outp[1], errp[1], false, r.err);
    close(outp[1]);
    close(errp[1]);
    if (pid < 0) {
        close(outp[0]);
        close(errp[0]);
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    bool timedOut = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        const int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && n > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (const struct pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    if (timedOut) kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = DecodeStatus(st);
    if (timedOut) r.err += "\n[killed after " + std::to_string(timeoutMs) + " ms]";
    return r;
}

// Receives a failure as one text.
using FailureSink = std::function<void(const std::string&)>;

// A sink that records each failure as a non-fatal test failure.
inline FailureSink TestFailure()
{
    return [](const std::string& text) { ADD_FAILURE() << text; };
}

// Puts the calling thread into a named network namespace (/run/netns/NAME) for its lifetime and
// then back into the namespace it was in. Threads started meanwhile by this thread stay in the
// namespace it had when they were started. A failure to enter goes to `report` (none: silent).
class ScopedNetns {
public:
    explicit ScopedNetns(const std::string& ns, const FailureSink& report = TestFailure())
    {
        m_Original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (m_Original >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0)
            m_Entered = true;
        else if (report)
            report("cannot enter network namespace " + ns + ": " + strerror(errno));
        if (fd >= 0) close(fd);
    }
    ~ScopedNetns() { Leave(); }
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;

    bool ok() const { return m_Entered; }
    void Leave()
    {
        if (m_Entered && setns(m_Original, CLONE_NEWNET) != 0) {
            // Staying in the lab namespace would poison every later test of this process.
            fprintf(stderr, "labns: cannot return to the original network namespace: %s\n", strerror(errno));
            abort();
        }
        m_Entered = false;
        if (m_Original >= 0) close(m_Original);
        m_Original = -1;
    }

private:
    int m_Original = -1;
    bool m_Entered = false;
};

// A process running in the background until Stop or the destructor.
class BgProcess {
public:
    BgProcess() = default;
    ~BgProcess() { Stop(); }
    BgProcess(const BgProcess&) = delete;
    BgProcess& operator=(const BgProcess&) = delete;

    // Starts argv with stdout and stderr appended to logPath ("" = discarded); newSession puts
    // it in a session of its own (for programs that signal their own process group).
    bool Start(const std::vector<std::string>& argv, const std::string& logPath = "", bool newSession = false)
    {
        Stop();
        int logFd = -1;
        if (!logPath.empty()) {
            logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (logFd < 0) {
                ADD_FAILURE() << "cannot open " << logPath << ": " << strerror(errno);
                return false;
            }
        }
        std::string error;
        m_Pid = Spawn(argv, logFd, logFd, newSession, error);
        if (logFd >= 0) close(logFd);
        m_Status = -1;
        if (m_Pid < 0) ADD_FAILURE() << error;
        return m_Pid > 0;
    }
    // The same, inside a named namespace (through `ip netns exec NS argv...`, which keeps the pid).
    bool StartIn(const std::string& ns, const std::vector<std::string>& argv, const std::string& logPath = "",
                 bool newSession = false)
    {
        std::vector<std::string> full = {"ip", "netns", "exec", ns};
        full.insert(full.end(), argv.begin(), argv.end());
        return Start(full, logPath, newSession);
    }

    pid_t Pid() const { return m_Pid; }
    // True while the process has not ended (an ended one is reaped here).
    bool Running()
    {
        if (m_Pid <= 0) return false;
        int st = 0;
        const pid_t r = waitpid(m_Pid, &st, WNOHANG);
        if (r == 0) return true;
        if (r == m_Pid) m_Status = DecodeStatus(st);
        m_Pid = -1;
        return false;
    }
    // Waits up to timeoutMs for the process to end by itself; true when it has.
    bool Wait(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Running()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Sends `sig`, waits up to graceMs, then kills; reaps it. Returns its status as in RunResult
    // (-1 when nothing ran).
    int Stop(int sig = SIGTERM, int graceMs = 10000)
    {
        if (m_Pid > 0 && Running()) {
            kill(m_Pid, sig);
            if (!Wait(graceMs)) {
                kill(m_Pid, SIGKILL);
                int st = 0;
                while (waitpid(m_Pid, &st, 0) < 0 && errno == EINTR) {
                }
                m_Status = DecodeStatus(st);
                m_Pid = -1;
            }
        }
        return m_Status;
    }

private:
    pid_t m_Pid = -1;
    int m_Status = -1;
};

// net.ipv4.conf.{all,default}.rp_filter = 2 in ns; the kernel applies the larger of "all" and
// the interface's own value, so every interface of the namespace filters loosely.
inline bool SetRpFilterLoose(const std::string& ns, const FailureSink& report)
{
    ScopedNetns in(ns, report);
    if (!in.ok()) return false;
    for (const char* which : {"all", "default"}) {
        const std::string path = std::string("/proc/sys/net/ipv4/conf/") + which + "/rp_filter";
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && write(fd, "2\n", 2) == 2;
        if (fd >= 0) close(fd);
        if (!written) {
            if (report) report("cannot set " + path + " in " + ns + ": " + strerror(errno));
            return false;
        }
    }
    return true;
}

// A unique name prefix for this process: "dvt<pid>x<n>".
inline std::string UniquePrefix()
{
    static std::atomic<unsigned> counter{0};
    return "dvt" + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

// Namespaces, links and processes of one test; all removed in the destructor.
class Lab {
public:
    Lab() : m_Prefix(UniquePrefix()) {}
    ~Lab()
    {
        m_Procs.clear();  // stops them
        for (auto it = m_Namespaces.rbegin(); it != m_Namespaces.rend(); ++it) Run({"ip", "netns", "del", *it});
    }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    const std::string& Prefix() const { return m_Prefix; }

    // Creates namespace "<prefix>-<tag>" with lo up and loose reverse-path filtering; returns
    // its name ("" after a failure, which is reported).
    std::string AddNamespace(const std::string& tag)
    {
        const std::string ns = m_Prefix + "-" + tag;
        const RunResult r = Run({"ip", "netns", "add", ns});
        if (!r.ok()) {
            ADD_FAILURE() << "ip netns add " << ns << ": " << r.err;
            return "";
        }
        m_Namespaces.push_back(ns);
        if (!Ip(ns, {"link", "set", "lo", "up"}) || !SetRpFilterLoose(ns, TestFailure())) return "";
        return ns;
    }

    // `ip [-n NS] args...`; a failure is reported with the command and its error text. ns "" is
    // the namespace of the calling thread.
    bool Ip(const std::string& ns, const std::vector<std::string>& args, std::string* out = nullptr)
    {
        std::vector<std::string> argv = {"ip"};
        if (!ns.empty()) argv.insert(argv.end(), {"-n", ns});
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = Run(argv);
        if (out != nullptr) *out = r.out;
        if (!r.ok()) ADD_FAILURE() << Join(argv) << " -> " << r.status << ": " << r.err;
        return r.ok();
    }
    // Runs argv inside a namespace (`ip netns exec NS argv...`) and returns what it did.
    RunResult Exec(const std::string& ns, const std::vector<std::string>& argv, int timeoutMs = 60000)
    {
        std::vector<std::string> full = {"ip", "netns", "exec", ns};
        full.insert(full.end(), argv.begin(), argv.end());
        return Run(full, timeoutMs);
    }

    // A veth pair with one end in each namespace (created in place, so names need only be
    // unique within their namespace). Both ends start down.
    bool AddVeth(const std::string& ns1, const std::string& dev1, const std::string& ns2, const std::string& dev2)
    {
        std::vector<std::string> args = {"link", "add", dev1};
        if (!ns1.empty()) args.insert(args.end(), {"netns", ns1});
        args.insert(args.end(), {"type", "veth", "peer", "name", dev2});
        if (!ns2.empty()) args.insert(args.end(), {"netns", ns2});
        return Ip("", args);
    }
    // A bridge without IGMP snooping (so multicast is never pruned), up.
    bool AddBridge(const std::string& ns, const std::string& name)
    {
        return Ip(ns, {"link", "add", name, "type", "bridge", "mcast_snooping", "0"}) && Up(ns, name);
    }
    // Makes dev a port of bridge, up.
    bool AddToBridge(const std::string& ns, const std::string& dev, const std::string& bridge)
    {
        return Ip(ns, {"link", "set", dev, "master", bridge}) && Up(ns, dev);
    }
    bool Up(const std::string& ns, const std::string& dev) { return Ip(ns, {"link", "set", dev, "up"}); }
    bool Down(const std::string& ns, const std::string& dev) { return Ip(ns, {"link", "set", dev, "down"}); }

    // A background process inside ns, stopped by the destructor before the namespaces go.
    BgProcess& Start(const std::string& ns, const std::vector<std::string>& argv, const std::string& logPath = "",
                     bool newSession = false)
    {
        m_Procs.push_back(std::make_unique<BgProcess>());
        m_Procs.back()->StartIn(ns, argv, logPath, newSession);
        return *m_Procs.back();
    }

private:
    std::string m_Prefix;
    std::vector<std::string> m_Namespaces;
    std::vector<std::unique_ptr<BgProcess>> m_Procs;
};

}  // namespace labns
