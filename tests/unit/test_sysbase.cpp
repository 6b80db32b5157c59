// Tick count, sleep, last-error and thread-identifier wrappers.
#include "sysbase.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

uint64_t BootMs()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Both parts are cut to whole milliseconds: 12 s and 345678901 ns give 12345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

class TimeBaseTest : public ::testing::Test {
protected:
    // The time scale outlasts a test, so it goes back to 1 here, even when an assertion ended the
    // test early.
    void TearDown() override { CorveltSetTimeScaleForTest(1); }
};

}  // namespace

TEST_F(TimeBaseTest, TickCountIsBootTimeInMilliseconds)
{
    // Reading the boot clock on both sides brackets the tick, so the comparison needs no
    // tolerance.
    const uint64_t before = BootMs();
    const uint64_t tick = GetTickCountMs();
    const uint64_t after = BootMs();
    EXPECT_GE(tick, before);
    EXPECT_LE(tick, after);
}

TEST_F(TimeBaseTest, TickAndSleepFollowTheLibraryTimeBase)
{
    CorveltSetTimeScaleForTest(1000);
    const uint64_t a = CorveltTickMs();
    const uint64_t tick = GetTickCountMs();
    const uint64_t b = CorveltTickMs();
    EXPECT_GE(tick, a);
    EXPECT_LE(tick, b);

    // One minute of library time; at real timings this would take a minute.
    const auto realStart = std::chrono::steady_clock::now();
    const uint64_t start = GetTickCountMs();
    // At scale 1000 these 60000 ms pass in about 60 ms of real time; the 30 s limit below leaves
    // room for a busy machine.
    SleepMs(60000);
    const uint64_t end = GetTickCountMs();
    const auto real = std::chrono::steady_clock::now() - realStart;
    EXPECT_GE(end - start, 60000u);
    EXPECT_LT(real, std::chrono::seconds(30));
}

TEST(LastError, IsTheThreadsErrno)
{
    SetLastErrorCode(1);
    EXPECT_EQ(errno, 1);  // EPERM: what a refused login reports
    EXPECT_EQ(GetLastErrorCode(), 1u);
    SetLastErrorCode(0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(GetLastErrorCode(), 0u);

    EXPECT_EQ(close(-1), -1);
    EXPECT_EQ(GetLastErrorCode(), static_cast<uint32_t>(EBADF));

    // Each thread has its own value.
    SetLastErrorCode(7);
    uint32_t seenThere = 0;
    std::thread other([&seenThere] {
        // errno belongs to the thread, so the 5 stored here must leave the 7 of the main thread
        // alone.
        SetLastErrorCode(5);
        seenThere = GetLastErrorCode();
    });
    other.join();
    EXPECT_EQ(seenThere, 5u);
    EXPECT_EQ(GetLastErrorCode(), 7u);
}

namespace {

// Carries the new thread's identifier back to the test. The lock guards done and id, and cv
// announces that done was set.
struct IdProbe {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    uint32_t id = 0;
};

void RecordId(void* arg)
{
    auto* probe = static_cast<IdProbe*>(arg);
    std::lock_guard<std::mutex> g(probe->lock);
    probe->id = GetCurThreadId();
    probe->done = true;
    // Notifying with the lock held keeps the test inside its wait until this function has finished
    // with cv.
    probe->cv.notify_all();
}

}  // namespace

TEST(ThreadId, CurrentAndByHandleAreTheOsThreadIds)
{
    EXPECT_EQ(GetCurThreadId(), static_cast<uint32_t>(::syscall(SYS_gettid)));
    EXPECT_EQ(GetCurThreadId(), static_cast<uint32_t>(getpid()));  // the test's main thread

    IdProbe probe;
    CORVELT_HTHREAD h =
        CORVELT_CreateRunOneThread(RecordId, &probe, false, __FILE__, __LINE__, "idprobe");
    ASSERT_NE(h, nullptr);
    {
        std::unique_lock<std::mutex> g(probe.lock);
        // The predicate also covers a thread that finished before the wait began, when no further
        // notification would come.
        ASSERT_TRUE(
            probe.cv.wait_for(g, std::chrono::seconds(60), [&probe] { return probe.done; }));
    }
    EXPECT_NE(probe.id, 0u);
    EXPECT_NE(probe.id, GetCurThreadId());
    EXPECT_EQ(GetThreadIdByHandle(h), probe.id);
    CORVELT_DestroyThread(h, __FILE__, __LINE__);

    EXPECT_EQ(GetThreadIdByHandle(nullptr), 0u);
}
