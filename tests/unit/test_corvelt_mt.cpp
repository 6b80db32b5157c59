#include "corvelt.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A procedure whose calls are recorded and that can be held inside a call.
struct Probe {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Clock::time_point> calls;
    bool holdInside = false;
    bool inside = false;
    bool release = false;

    static void Proc(void* p)
    {
        auto* self = static_cast<Probe*>(p);
        std::unique_lock<std::mutex> g(self->lock);
        self->calls.push_back(Clock::now());
        self->inside = true;
        self->cv.notify_all();
        // The wait gives up the mutex while it blocks, so the test can lock it to see inside or to
        // set release. With holdInside false the predicate holds at once and the call does not
        // block.
        self->cv.wait(g, [self] { return !self->holdInside || self->release; });
        self->inside = false;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls.size();
    }
    bool WaitCalls(size_t n, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> g(lock);
        // The predicate tests the recorded count and not the signal, so calls made before the wait
        // began are counted too.
        return cv.wait_for(g, limit, [&] { return calls.size() >= n; });
    }
};

TEST(ThreadRunner, FirstCallAtOnceThenInterval)
{
    Probe p;
    const auto start = Clock::now();
    CORVELT_HTHREAD h = CORVELT_CreateThread(Probe::Proc, &p, 200, false, __FILE__, __LINE__, "test-interval");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(p.WaitCalls(3));
    CORVELT_DestroyThread(h, __FILE__, __LINE__);
    std::lock_guard<std::mutex> g(p.lock);
    // The first call does not wait for an interval; the pauses are at least the interval.
    EXPECT_LT(p.calls[0] - start, p.calls[1] - p.calls[0]);
    // Covers all recorded gaps, since more than three calls may have come in before the destroy;
    // 195 leaves 5 ms of tolerance below the 200 ms asked for.
    for (size_t i = 1; i < p.calls.size(); ++i)
        EXPECT_GE(p.calls[i] - p.calls[i - 1], std::chrono::milliseconds(195));
}

TEST(ThreadRunner, DestroyDuringLongPauseReturnsAtOnceAndNoLaterCall)
{
    Probe p;
    CORVELT_HTHREAD h = CORVELT_CreateThread(Probe::Proc, &p, 600000, false, __FILE__, __LINE__, "test-long");
    ASSERT_TRUE(p.WaitCalls(1));
    const auto t0 = Clock::now();
    CORVELT_DestroyThread(h, __FILE__, __LINE__);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(60));  // far below the ten-minute pause
    // Gives a thread that had wrongly survived the destroy some time to make a second call before
    // the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p.Count(), 1u);
}

TEST(ThreadRunner, DestroyWaitsForRunningStep)
{
    Probe p;
    p.holdInside = true;
    CORVELT_HTHREAD h = CORVELT_CreateThread(Probe::Proc, &p, 0, false, __FILE__, __LINE__, "test-hold");
    {
        std::unique_lock<std::mutex> g(p.lock);
        // Proc sets inside under this mutex and then holds, so after this wait the call is known
        // to be in progress until release is set.
        p.cv.wait(g, [&] { return p.inside; });
    }
    std::atomic<bool> destroyed{false};
    std::thread d([&] {
        CORVELT_DestroyThread(h, __FILE__, __LINE__);
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed.load());  // the step is still running
    {
        // release changes under the mutex Proc waits with; otherwise the notification could fall
        // between Proc's check and its sleep and be lost.
        std::lock_guard<std::mutex> g(p.lock);
        p.release = true;
        p.cv.notify_all();
    }
    d.join();
    std::lock_guard<std::mutex> g(p.lock);
    EXPECT_FALSE(p.inside);
    EXPECT_EQ(p.calls.size(), 1u);
}

bool TaskGone(uint64_t tid)
{
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0;
}

// A stop request ends the thread after the call that runs (no pause: the next call would follow
// at once), or at once in a pause, without a destroy; the destroy then only joins.
TEST(ThreadRunner, StopRequestEndsTheThreadAfterItsCall)
{
    struct Case {
        const char* what;
        uint32_t intervalMs;
        bool holdInside;
    };
    const Case cases[] = {
        {"no pause, stop asked during a call", 0, true},
        {"ten-minute pause, stop asked during the pause", 600000, false},
    };
    for (const Case& c : cases) {
        Probe p;
        p.holdInside = c.holdInside;
        CORVELT_HTHREAD h = CORVELT_CreateThread(Probe::Proc, &p, c.intervalMs, false, __FILE__, __LINE__, "test-stopreq");
        ASSERT_NE(h, nullptr);
        const uint64_t tid = CORVELT_GetThreadID(h);
        ASSERT_TRUE(p.WaitCalls(1)) << c.what;
        CORVELT_RequestThreadStop(h);
        {
            std::lock_guard<std::mutex> g(p.lock);
            p.release = true;
            p.cv.notify_all();
        }
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!TaskGone(tid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(TaskGone(tid)) << c.what << ": the thread still runs";
        EXPECT_EQ(p.Count(), 1u) << c.what;
        CORVELT_DestroyThread(h, __FILE__, __LINE__);
        EXPECT_EQ(p.Count(), 1u) << c.what;
    }
    CORVELT_RequestThreadStop(nullptr);  // does nothing
}

struct SelfStopper {
    CORVELT_HTHREAD handle = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    std::mutex lock;
    std::condition_variable cv;
    // Holds Proc back until handle is assigned: the new thread may already run before
    // CORVELT_CreateThread has returned its value to the test.
    bool ready = false;

    static void Proc(void* p)
    {
        auto* self = static_cast<SelfStopper*>(p);
        {
            std::unique_lock<std::mutex> g(self->lock);
            self->cv.wait(g, [self] { return self->ready; });
        }
        ++self->calls;
        CORVELT_DestroyThread(self->handle, __FILE__, __LINE__);  // must not join itself
        self->returned = true;
    }
};

TEST(ThreadRunner, DestroyFromInsideProcedure)
{
    SelfStopper s;
    s.handle = CORVELT_CreateThread(SelfStopper::Proc, &s, 1, false, __FILE__, __LINE__, "test-self");
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.ready = true;
        s.cv.notify_all();
    }
    // Polls with a deadline, so a procedure stuck in its own destroy call fails the assertion
    // below after 20 s instead of blocking the wait for good.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!s.returned && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(s.returned.load());
    // At an interval of 1 ms a thread that went on would make further calls within these 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s.calls.load(), 1);
}

TEST(ThreadRunner, NullHandleAndRunOnceSuspended)
{
    CORVELT_DestroyThread(nullptr, __FILE__, __LINE__);
    EXPECT_EQ(CORVELT_GetThreadID(nullptr), 0u);
    EXPECT_EQ(CORVELT_CreateThread(nullptr, nullptr, 0, false, __FILE__, __LINE__, "x"), nullptr);

    Probe p;
    CORVELT_HTHREAD h = CORVELT_CreateRunOneThread(Probe::Proc, &p, true, __FILE__, __LINE__, "test-once");
    ASSERT_NE(h, nullptr);
    const uint64_t tid = CORVELT_GetThreadID(h);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, CORVELT_CurrentThreadID());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(p.Count(), 0u);  // suspended
    CORVELT_ResumeThread(h);
    ASSERT_TRUE(p.WaitCalls(1));
    CORVELT_DestroyThread(h, __FILE__, __LINE__);
    EXPECT_EQ(p.Count(), 1u);

    // destroyed before it was ever resumed: never called
    Probe q;
    h = CORVELT_CreateRunOneThread(Probe::Proc, &q, true, __FILE__, __LINE__, "test-never");
    CORVELT_DestroyThread(h, __FILE__, __LINE__);
    EXPECT_EQ(q.Count(), 0u);
}

TEST(ThreadRunner, ThreadNameCutTo15)
{
    struct Name {
        static void Proc(void* p)
        {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            *static_cast<std::string*>(p) = buf;
        }
    };
    std::string name;
    CORVELT_HTHREAD h = CORVELT_CreateRunOneThread(Name::Proc, &name, false, __FILE__, __LINE__,
                                                   "#####################Search_HIKDevice");
    // name is written on the new thread and read here without a lock, which relies on the destroy
    // call waiting for the procedure to finish.
    CORVELT_DestroyThread(h, __FILE__, __LINE__);
    EXPECT_EQ(name, "###############");
}

TEST(TimeBase, ScaleSpeedsTicksAndWaits)
{
    const uint64_t a = CorveltTickMs();
    EXPECT_GT(a, 0u);
    CorveltSetTimeScaleForTest(100);
    // 15000 / 100 gives 150. A wait of 1 would round down to 0 but stays 1, so a short wait does
    // not turn into none; 0 and the largest 32-bit value pass through unchanged.
    EXPECT_EQ(CorveltWaitMs(15000), 150u);
    EXPECT_EQ(CorveltWaitMs(1), 1u);
    EXPECT_EQ(CorveltWaitMs(0), 0u);
    EXPECT_EQ(CorveltWaitMs(0xFFFFFFFFu), 0xFFFFFFFFu);
    const uint64_t b = CorveltTickMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint64_t c = CorveltTickMs();
    EXPECT_GE(c - b, 2500u);  // 30 real ms are at least 3000 library ms
    CorveltSetTimeScaleForTest(1);
    const uint64_t d = CorveltTickMs();
    EXPECT_GE(d, c);  // the tick never goes back when the scale changes
    EXPECT_EQ(CorveltWaitMs(15000), 15000u);
}

TEST(Diagnostics, QuietByDefaultAndLevelFromEnvironment)
{
    std::vector<std::string> lines;
    // The sink captures the local vector by reference, so it has to be taken out again before this
    // test returns.
    CorveltSetLogSinkForTest([&](const char* l) { lines.emplace_back(l); });
    unsetenv("DOVREL_LOG_LEVEL");
    CorveltReloadLogLevelForTest();
    EXPECT_GT(CLogWrapper::GetLevel(), 20000);
    CORVELT_NormalOutput("quiet", CORVELT_SOURCE, __LINE__);
    CLogWrapper::Log(20000, "quiet", CORVELT_SOURCE, __func__, __LINE__);
    EXPECT_TRUE(lines.empty());

    setenv("DOVREL_LOG_LEVEL", "20000", 1);
    CorveltReloadLogLevelForTest();
    EXPECT_EQ(CLogWrapper::GetLevel(), 20000);
    // 7 stands in for __LINE__, which gives the position check below a fixed text to look for.
    CORVELT_NormalOutput("shown", CORVELT_SOURCE, 7);
    CORVELT_DebugOutput("hidden at 10000", CORVELT_SOURCE, 8);
    CORVELT_ASSERT(1 == 2);
    // The two lines are the one at 20000 and the failed assertion, which logs and lets execution
    // go on; the debug line is below the level.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("shown"), std::string::npos);
    EXPECT_NE(lines[0].find("tests/unit/test_corvelt_mt.cpp:7"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("ASSERT"), std::string::npos);

    unsetenv("DOVREL_LOG_LEVEL");
    CorveltReloadLogLevelForTest();
    CorveltSetLogSinkForTest(nullptr);
}

}  // namespace
