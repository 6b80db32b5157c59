#include "threadpool.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"

namespace {

const auto kDeadline = std::chrono::seconds(60);

uint64_t CurrentTid() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

// Captures every diagnostic line while a test runs.
class LogCapture {
public:
    LogCapture()
    {
        CorveltSetLogLevelForTest(0);
        CorveltSetLogSinkForTest([this](const char* line) {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Lines.push_back(line);
        });
    }
    ~LogCapture()
    {
        CorveltSetLogSinkForTest(nullptr);
        CorveltReloadLogLevelForTest();
    }
    // Lines whose text (after the time, thread and kind) starts with `text`.
    size_t Count(const std::string& text) const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        size_t n = 0;
        for (const std::string& line : m_Lines) {
            if (TextOf(line).compare(0, text.size(), text) == 0) ++n;
        }
        return n;
    }
    // Thread identifiers of the "create Thread" lines, in order.
    std::vector<uint64_t> CreatedIds() const
    {
        static const std::string prefix = "create Thread:CThreadPool:";
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<uint64_t> ids;
        for (const std::string& line : m_Lines) {
            const std::string text = TextOf(line);
            if (text.compare(0, prefix.size(), prefix) == 0) {
                ids.push_back(std::strtoull(text.c_str() + prefix.size(), nullptr, 10));
            }
        }
        return ids;
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Lines;
    }

private:
    // "HH:MM:SS.mmm [tid] K text (source...)" -> "text (source...)"
    static std::string TextOf(const std::string& line)
    {
        const size_t close = line.find("] ");
        if (close == std::string::npos || close + 4 > line.size()) return line;
        return line.substr(close + 4);
    }

    mutable std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

template <typename Pred>
bool WaitFor(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Shared by the tasks of one test: what ran, on which thread, how many at once.
struct Board {
    std::mutex lock;
    std::condition_variable changed;
    bool gateOpen = false;
    std::vector<int> order;       // task numbers in the order they started
    std::vector<uint64_t> tids;   // thread of each start
    std::vector<std::string> names;
    std::set<int> finished;
    int running = 0;
    int maxRunning = 0;

    void Open()
    {
        std::lock_guard<std::mutex> g(lock);
        gateOpen = true;
        changed.notify_all();
    }
    size_t Started()
    {
        std::lock_guard<std::mutex> g(lock);
        return order.size();
    }
    size_t Finished()
    {
        std::lock_guard<std::mutex> g(lock);
        return finished.size();
    }
};

struct Job {
    Board* board;
    int number;
    bool waitForGate;
    CThreadPool* addOnFinish = nullptr;  // queues two more jobs of the same board when done
    Job* more = nullptr;
};

void RunJob(void* arg)
{
    Job* job = static_cast<Job*>(arg);
    Board& b = *job->board;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
        std::unique_lock<std::mutex> g(b.lock);
        b.order.push_back(job->number);
        b.tids.push_back(CurrentTid());
        b.names.push_back(name);
        ++b.running;
        if (b.running > b.maxRunning) b.maxRunning = b.running;
        b.changed.notify_all();
        if (job->waitForGate) b.changed.wait_for(g, kDeadline, [&b] { return b.gateOpen; });
    }
    if (job->addOnFinish != nullptr) {
        job->addOnFinish->AddTask(RunJob, &job->more[0], 1);
        job->addOnFinish->AddTask(RunJob, &job->more[1], 1);
    }
    std::lock_guard<std::mutex> g(b.lock);
    --b.running;
    b.finished.insert(job->number);
    b.changed.notify_all();
}

const char kNoIdle[] = "Warning: CThreadPool No idle threads ";
const char kShutdown[] = "A thread in the thread pool exits due to a shutdown event signal";
const char kSourceText[] = "(commonfile/common/layer3_abstract/threadpool";

TEST(ThreadPool, SingleWorkerRunsTasksAndGoesIdleAgain)
{
    LogCapture log;
    Board b;
    Job first{&b, 1, false}, second{&b, 2, false};
    {
        CThreadPool pool(1, 1, false);
        EXPECT_TRUE(log.CreatedIds().empty()) << "no worker before Init";
        ASSERT_TRUE(pool.Init());
        const std::vector<uint64_t> ids = log.CreatedIds();
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_NE(pool.GetThreadEvent(ids[0]), nullptr);
        EXPECT_EQ(pool.GetThreadEvent(ids[0] + 1000000), nullptr);

        pool.AddTask(RunJob, &first, 1);
        ASSERT_TRUE(WaitFor([&] { return b.Finished() == 1; }));
        // The worker is idle again: the next task wakes it instead of asking for a new worker.
        pool.AddTask(RunJob, &second, 1);
        ASSERT_TRUE(WaitFor([&] { return b.Finished() == 2; }));
        EXPECT_EQ(log.Count(kNoIdle), 0u);
        EXPECT_EQ(log.CreatedIds().size(), 1u);
        ASSERT_EQ(b.tids.size(), 2u);
        EXPECT_EQ(b.tids[0], ids[0]);
        EXPECT_EQ(b.tids[1], ids[0]);
        EXPECT_NE(b.tids[0], CurrentTid());
        EXPECT_EQ(b.names[0], "#ThreadPool");
    }
    EXPECT_EQ(log.Count(kShutdown), 1u);  // the destructor ended the worker
    for (const std::string& line : log.Lines()) {
        if (line.find("create Thread:CThreadPool:") != std::string::npos) {
            EXPECT_NE(line.find(std::string(kSourceText) + " bool __cdecl CThreadPool::CreateThread(bool):"),
                      std::string::npos) << line;
        } else {
            EXPECT_NE(line.find(kSourceText), std::string::npos) << line;
        }
    }
}

TEST(ThreadPool, BusyWorkerTakesQueuedTaskAfterwards)
{
    LogCapture log;
    Board b;
    Job blocker{&b, 1, true}, queued{&b, 2, false};
    CThreadPool pool(std::string("poolname"), 1, 1, false);
    ASSERT_TRUE(pool.Init());
    pool.AddTask(RunJob, &blocker, 1);
    ASSERT_TRUE(WaitFor([&] { return b.Started() == 1; }));
    pool.AddTask(RunJob, &queued, 1);
    EXPECT_EQ(log.Count(std::string(kNoIdle) + "1 ("), 1u);
    EXPECT_EQ(b.Started(), 1u);  // the only worker is blocked
    b.Open();
    ASSERT_TRUE(WaitFor([&] { return b.Finished() == 2; }));
    EXPECT_EQ(b.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(b.tids[0], b.tids[1]);
    EXPECT_EQ(b.names[0], "poolname");
    EXPECT_EQ(log.CreatedIds().size(), 1u);
}

TEST(ThreadPool, RunsSeveralAtOnceUpToTheMaximum)
{
    LogCapture log;
    Board b;
    std::vector<Job> jobs;
    for (int i = 0; i < 5; ++i) jobs.push_back(Job{&b, i, true});
    CThreadPool pool(0, 3, false);
    ASSERT_TRUE(pool.Init());
    EXPECT_TRUE(log.CreatedIds().empty());
    for (int i = 0; i < 3; ++i) pool.AddTask(RunJob, &jobs[i], 1);
    ASSERT_TRUE(WaitFor([&] { return b.Started() == 3; })) << "three tasks must run at once";
    EXPECT_EQ(log.CreatedIds().size(), 3u);
    EXPECT_EQ(std::set<uint64_t>(b.tids.begin(), b.tids.end()).size(), 3u);
    pool.AddTask(RunJob, &jobs[3], 1);
    pool.AddTask(RunJob, &jobs[4], 1);
    EXPECT_EQ(log.Count(std::string(kNoIdle) + "3 ("), 2u);
    EXPECT_EQ(b.Started(), 3u);
    b.Open();
    ASSERT_TRUE(WaitFor([&] { return b.Finished() == 5; }));
    EXPECT_EQ(b.maxRunning, 3);
    EXPECT_EQ(log.CreatedIds().size(), 3u);
    EXPECT_EQ(std::set<uint64_t>(b.tids.begin(), b.tids.end()).size(), 3u);
}

TEST(ThreadPool, ModeOtherThanOneQueuesAtTheFront)
{
    LogCapture log;
    Board b;
    Job blocker{&b, 0, true}, a{&b, 1, false}, bb{&b, 2, false}, c{&b, 3, false}, d{&b, 4, false};
    CThreadPool pool(1, 1, false);
    ASSERT_TRUE(pool.Init());
    pool.AddTask(RunJob, &blocker, 1);
    ASSERT_TRUE(WaitFor([&] { return b.Started() == 1; }));
    pool.AddTask(RunJob, &a, 1);
    pool.AddTask(RunJob, &bb, 1);
    pool.AddTask(RunJob, &c, 0);
    pool.AddTask(RunJob, &d, 2);
    pool.AddTask(nullptr, &d, 0);  // ignored
    b.Open();
    ASSERT_TRUE(WaitFor([&] { return b.Finished() == 5; }));
    EXPECT_EQ(b.order, (std::vector<int>{0, 4, 3, 1, 2}));
}

TEST(ThreadPool, DestroyEndsEveryWorkerOnce)
{
    LogCapture log;
    {
        CThreadPool never(2, 2, false);
        never.Destroy();  // not initialised: nothing to do
    }
    EXPECT_TRUE(log.Lines().empty());

    CThreadPool pool(3, 3, false);
    ASSERT_TRUE(pool.Init());
    EXPECT_EQ(log.CreatedIds().size(), 3u);
    {
        // Make sure all three workers run (a worker ended before it ever ran writes nothing).
        Board b;
        std::vector<Job> jobs;
        for (int i = 0; i < 3; ++i) jobs.push_back(Job{&b, i, true});
        for (Job& job : jobs) pool.AddTask(RunJob, &job, 1);
        ASSERT_TRUE(WaitFor([&] { return b.Started() == 3; }));
        b.Open();
        ASSERT_TRUE(WaitFor([&] { return b.Finished() == 3; }));
        EXPECT_EQ(log.CreatedIds().size(), 3u);
        EXPECT_EQ(log.Count(kNoIdle), 0u);
    }
    pool.Destroy();
    EXPECT_EQ(log.Count(kShutdown), 3u);
    for (uint64_t id : log.CreatedIds()) EXPECT_EQ(pool.GetThreadEvent(id), nullptr);
    pool.Destroy();
    EXPECT_EQ(log.Count(kShutdown), 3u);

    // Init after Destroy starts the initial workers again.
    ASSERT_TRUE(pool.Init());
    EXPECT_EQ(log.CreatedIds().size(), 6u);
    Board b;
    Job job{&b, 1, false};
    pool.AddTask(RunJob, &job, 1);
    ASSERT_TRUE(WaitFor([&] { return b.Finished() == 1; }));
    pool.Destroy();
    EXPECT_GE(log.Count(kShutdown), 4u);
    EXPECT_LE(log.Count(kShutdown), 6u);
}

// Destroy with a task running and more queued: the running task finishes (Destroy waits for
// it without holding the pool's lock, which the worker needs on its way out); the queued tasks
// are dropped, never run, also not by a worker started later.
TEST(ThreadPool, DestroyWithWorkQueued)
{
    LogCapture log;
    Board b;
    std::vector<Job> jobs;
    for (int i = 0; i < 6; ++i) jobs.push_back(Job{&b, i, i == 0});
    auto pool = std::make_unique<CThreadPool>(1, 1, false);
    ASSERT_TRUE(pool->Init());
    pool->AddTask(RunJob, &jobs[0], 1);
    ASSERT_TRUE(WaitFor([&] { return b.Started() == 1; }));
    for (int i = 1; i < 6; ++i) pool->AddTask(RunJob, &jobs[i], 1);

    std::future<void> destroyed = std::async(std::launch::async, [&] { pool->Destroy(); });
    EXPECT_NE(destroyed.wait_for(std::chrono::milliseconds(50)), std::future_status::ready)
        << "Destroy returned while a task was still running";
    b.Open();
    if (destroyed.wait_for(kDeadline) != std::future_status::ready) {
        ADD_FAILURE() << "Destroy did not return";
        std::_Exit(1);
    }
    EXPECT_EQ(b.Finished(), 1u);
    EXPECT_EQ(b.finished.count(0), 1u);
    EXPECT_EQ(b.running, 0);
    EXPECT_EQ(log.Count(kShutdown), 1u);

    // A task added after Destroy without Init: a worker starts for it and leaves at once.
    Job late{&b, 10, false};
    pool->AddTask(RunJob, &late, 1);
    ASSERT_TRUE(WaitFor([&] { return log.Count(kShutdown) == 2; }));
    EXPECT_EQ(b.Started(), 1u);

    // Init again (maximum 1): the worker that left is forgotten, a new one runs new work and
    // the dropped tasks stay dropped.
    ASSERT_TRUE(pool->Init());
    Job again{&b, 11, false};
    pool->AddTask(RunJob, &again, 1);
    ASSERT_TRUE(WaitFor([&] { return b.Finished() == 2; }));
    pool.reset();
    EXPECT_EQ(b.order, (std::vector<int>{0, 11}));
    EXPECT_EQ(log.Count(kShutdown), 3u);
}

// A running task that queues more work while the pool is being destroyed: Destroy still ends
// every worker it caused, and nothing runs after Destroy has returned.
TEST(ThreadPool, DestroyWhileATaskAddsWork)
{
    LogCapture log;
    for (int round = 0; round < 20; ++round) {
        Board b;
        Job more[2] = {{&b, 2, false}, {&b, 3, false}};
        Job first{&b, 1, true, nullptr, more};
        auto pool = std::make_unique<CThreadPool>(1, 3, false);
        first.addOnFinish = pool.get();
        ASSERT_TRUE(pool->Init());
        pool->AddTask(RunJob, &first, 1);
        ASSERT_TRUE(WaitFor([&] { return b.Started() == 1; }));
        std::future<void> destroyed = std::async(std::launch::async, [&] { pool->Destroy(); });
        b.Open();
        if (destroyed.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "Destroy did not return";
            std::_Exit(1);
        }
        {
            std::lock_guard<std::mutex> g(b.lock);
            EXPECT_EQ(b.running, 0);
            EXPECT_EQ(b.finished.size(), b.order.size());
        }
        const size_t created = log.CreatedIds().size();
        pool.reset();
        EXPECT_EQ(log.CreatedIds().size(), created);
        // A worker that Destroy ended before it first ran leaves without a line.
        EXPECT_LE(log.Count(kShutdown), created);
    }
}

TEST(ThreadPool, InitReportsWorkersItCouldNotStart)
{
    LogCapture log;
    CThreadPool pool(3, 2, false);
    EXPECT_FALSE(pool.Init());
    EXPECT_EQ(log.CreatedIds().size(), 2u);
    EXPECT_EQ(log.Count(std::string(kNoIdle) + "2 ("), 1u);
    // The two started workers serve tasks at once.
    Board b;
    Job j1{&b, 1, true}, j2{&b, 2, true};
    pool.AddTask(RunJob, &j1, 1);
    pool.AddTask(RunJob, &j2, 1);
    ASSERT_TRUE(WaitFor([&] { return b.Started() == 2; }));
    b.Open();
    ASSERT_TRUE(WaitFor([&] { return b.Finished() == 2; }));
    EXPECT_EQ(log.CreatedIds().size(), 2u);
}

// Thread creation refused by the system (process limit, in a child process without privilege):
// Init reports it and the pool works once threads can be made again.
TEST(ThreadPool, InitReportsThreadCreationFailure)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        struct rlimit old;
        if (getrlimit(RLIMIT_NPROC, &old) != 0) _exit(77);
        struct rlimit low = old;
        low.rlim_cur = 1;
        if (setrlimit(RLIMIT_NPROC, &low) != 0) _exit(77);
        std::atomic<int> failedLines{0};
        CorveltSetLogLevelForTest(0);
        CorveltSetLogSinkForTest([&failedLines](const char* line) {
            if (std::strstr(line, "] N The thread pool creation thread failed  (") != nullptr) ++failedLines;
        });
        int code = 0;
        {
            CThreadPool pool(2, 4, false);
            bool ok = true;
            try {
                ok = pool.Init();
            } catch (...) {
                _exit(10);
            }
            if (ok) code = 11;
            if (code == 0 && failedLines.load() != 1) code = 12;
            if (code == 0 && setrlimit(RLIMIT_NPROC, &old) != 0) _exit(77);
            if (code == 0) {
                Board b;
                Job job{&b, 1, false};
                pool.AddTask(RunJob, &job, 1);
                if (!WaitFor([&] { return b.Finished() == 1; })) code = 13;
            }
        }
        CorveltSetLogSinkForTest(nullptr);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot lower the process limit here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: Init threw, 11: Init reported success, 12: no failure line, "
                                         "13: no task run afterwards";
}

TEST(ThreadPool, WorkerWithoutPoolAndCounts)
{
    LogCapture log;
    CThreadPool::ThreadProc(nullptr);
    EXPECT_EQ(log.Count("An incorrect thread parameter for the thread pool caused the exit ("), 1u);

    CThreadPool pool(1, 1, false);
    EXPECT_EQ(pool.GetInitThreadCount(), 1u);
    pool.SetInitThreadCount(0);
    EXPECT_EQ(pool.GetInitThreadCount(), 1u);
    pool.SetInitThreadCount(0x80000000u);  // negative as a signed number
    EXPECT_EQ(pool.GetInitThreadCount(), 1u);
    pool.SetInitThreadCount(3);
    EXPECT_EQ(pool.GetInitThreadCount(), 3u);
    pool.SetMaxThreadCount(2);
    EXPECT_FALSE(pool.Init());  // three asked for, two allowed
    EXPECT_EQ(log.CreatedIds().size(), 2u);

    // Worker-side calls for an unknown identifier change nothing.
    ThreadPoolTaskProc task = nullptr;
    void* param = nullptr;
    EXPECT_FALSE(pool.PopTask(1, task, param));
    pool.SetThreadBusy(1);
    pool.SetThreadIdle(1);
    EXPECT_EQ(pool.GetThreadEvent(1), nullptr);
}

}  // namespace
