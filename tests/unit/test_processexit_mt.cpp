// A host that exits while library threads still work: the platform layer's process-wide objects
// (connection registry, time base, logs) must outlive the global objects whose destructors end
// those threads. Each case runs in a child process that calls exit(0) with a worker in flight;
// the worker belongs to a global object constructed before the library's first use, which joins
// it only after the worker has gone on for a while during exit. Any use of a destroyed object
// shows as a sanitizer report (the sanitizer stages run this test) or a failed exit status.
#include "corvelt.h"
#include "quillon.h"
#include "sysutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

// Status of a child whose worker saw a wrong result.
const int kWrongResult = 3;
// Rounds of work that the worker does after exit has begun, before it is stopped.
const long kRoundsDuringExit = 200;

// The worker of the exiting child: runs `round` until stopped. Its destructor runs during exit,
// after those of every object constructed later (the library's function-local statics).
class ExitWorker {
public:
    ~ExitWorker()
    {
        if (!m_Thread.joinable()) return;
        const long start = m_Rounds.load();
        while (m_Rounds.load() < start + kRoundsDuringExit && !m_Wrong.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_Stop.store(true);
        m_Thread.join();
        if (m_Wrong.load()) _exit(kWrongResult);
    }

    void Start(std::function<bool()> round)
    {
        m_Round = std::move(round);
        m_Thread = std::thread([this] {
            while (!m_Stop.load()) {
                if (!m_Round()) m_Wrong.store(true);
                m_Rounds.fetch_add(1);
            }
        });
        // The library's statics exist before exit begins.
        while (m_Rounds.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::function<bool()> m_Round;
    std::thread m_Thread;
    std::atomic<long> m_Rounds{0};
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Wrong{false};
};

ExitWorker g_Worker;

// A TCP listener on 127.0.0.1 that nobody accepts on; connections stay pending in its backlog.
int Listener(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Runs `setUp` (which starts the worker) in a child process that then exits with exit(0) at
// once. The child's status: 0 when the exit went through cleanly.
int ExitWithWorkInFlight(const std::function<bool()>& setUp)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!setUp()) _exit(kWrongResult);
        exit(0);
    }
    if (pid < 0) return -1;
    // Generous: a child that hangs in exit (a lock inside a destroyed object) is killed.
    for (int i = 0; i < 120 * 100; ++i) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0 && errno != EINTR) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
}

}  // namespace

// Each case starts the worker with one kind of work that a library thread may still do while
// the host exits.
TEST(ProcessExit, WorkGoesOnWhileTheProcessExits)
{
    struct Case {
        const char* what;
        std::function<bool()> setUp;
    };
    const Case cases[] = {
        {"a description fetch: connect step by step, wait for the outcome, read, close; the tick "
         "count, a sleep and a log line",
         [] {
             uint16_t port = 0;
             if (Listener(&port) < 0) return false;
             g_Worker.Start([port] {
                 const QUILLON_HCONN h = QUILLON_AddConnect(0, "127.0.0.1", port);
                 if (h == 0) return false;
                 int state = QUILLON_CONNECT_PENDING;
                 if (!QUILLON_PopConnectResult(h, &state, 20)) return false;
                 char buf[64];
                 bool closed = false;
                 QUILLON_Recv_Immediate(h, buf, sizeof buf, &closed);
                 QUILLON_DestroyHNetCommunication(h);
                 if (QUILLON_PopConnectResult(h, &state, 0)) return false;  // gone with its close
                 CORVELT_DebugOutput("round", CORVELT_SOURCE, __LINE__);
                 const uint64_t before = CorveltTickMs();
                 CorveltSleepMs(1);
                 return CorveltTickMs() >= before;
             });
             return true;
         }},
        {"a started command whose handle is closed before it ends",
         [] {
             g_Worker.Start([] {
                 SYS_HANDLE p = CreateProcessByCommand("/bin/sleep 0.01");
                 if (p == nullptr) return false;
                 CloseHandleAndClear(p);
                 return p == nullptr;
             });
             return true;
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(0, ExitWithWorkInFlight(c.setUp))
            << c.what << ": the child did not exit cleanly (a sanitizer report above, or a wrong result)";
    }
}
