/*
 * Exercises an integer counter, critical section, events, semaphores, a named mutex and the
 * multi-object wait, largely by letting threads block and checking when they get through. Waits
 * with a zero timeout probe an object's state, while promises and futures fix the order in which
 * threads reach their steps. Blocking shows as a future that times out after a short delay,
 * release as a wait or join that returns. A successful probe can itself consume a semaphore count,
 * so the order of the checks matters.
 */
#include "syncobjects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(AtomicInt, ResultsAndWrap)
{
    struct Case {
        int start;
        char op;  // i increment, d decrement, a add, x exchange
        int arg;
        // Increment and Decrement return the new value, Add and Exchange the value before the
        // change: adding 5 to 2 returns 2 and leaves 7. At the limits the counter wraps, so
        // INT_MAX plus 2 ends at INT_MIN + 1.
        int result;
        int after;
    };
    const Case cases[] = {
        {0, 'i', 0, 1, 1},           {1, 'i', 0, 2, 2},           {1, 'd', 0, 0, 0},
        {0, 'd', 0, -1, -1},         {2, 'a', 5, 2, 7},           {7, 'x', 0, 7, 0},
        {INT_MAX, 'i', 0, INT_MIN, INT_MIN}, {INT_MIN, 'd', 0, INT_MAX, INT_MAX},
        {INT_MAX, 'a', 2, INT_MAX, INT_MIN + 1}, {0, 'x', -1, 0, -1},
    };
    for (const Case& c : cases) {
        CAtomicInt v(c.start);
        int r = 0;
        switch (c.op) {
        case 'i': r = v.Increment(); break;
        case 'd': r = v.Decrement(); break;
        case 'a': r = v.Add(c.arg); break;
        case 'x': r = v.Exchange(c.arg); break;
        }
        EXPECT_EQ(r, c.result) << c.start << c.op << c.arg;
        EXPECT_EQ(v.Get(), c.after) << c.start << c.op << c.arg;
    }
    CAtomicInt fresh;
    EXPECT_EQ(fresh.Get(), 0);
}

TEST(AtomicInt, ManyThreadsCountExactly)
{
    CAtomicInt v;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Eight threads with 100000 increments each must give exactly 800000; a single lost
            // update would leave the total short.
            for (int i = 0; i < 100000; ++i) v.Increment();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(v.Get(), 800000);
}

TEST(CritSec, ReentrantAndHeldUntilLastUnlock)
{
    CCritSec cs;
    std::promise<void> ownerLocked, releaseOne, releaseAll;
    std::atomic<bool> otherGotIt{false};
    std::promise<void> otherDone;

    std::thread owner([&] {
        // Three holds are taken in all: this Lock, the CAutoLock and the inner Lock. Leaving the
        // block drops the CAutoLock's hold, so two Unlock calls remain.
        cs.Lock();
        {
            CAutoLock again(&cs);  // re-entry does not block
            cs.Lock();
        }
        ownerLocked.set_value();
        releaseOne.get_future().wait();
        cs.Unlock();  // still held once: the other thread must stay blocked
        releaseAll.get_future().wait();
        // Checked before the last Unlock, while this thread still owns the section, so the other
        // thread cannot have set the flag.
        EXPECT_FALSE(otherGotIt.load());
        cs.Unlock();
    });
    ownerLocked.get_future().wait();
    std::thread other([&] {
        cs.Lock();
        otherGotIt = true;
        cs.Unlock();
        otherDone.set_value();
    });
    releaseOne.set_value();
    auto done = otherDone.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    releaseAll.set_value();
    done.wait();
    EXPECT_TRUE(otherGotIt.load());
    owner.join();
    other.join();
}

TEST(CritSec, AutoLockReleasesOnException)
{
    CCritSec cs;
    try {
        CAutoLock g(&cs);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    std::thread([&] {
        CAutoLock g(&cs);  // would hang if the lock were still held
    }).join();
    SUCCEED();
}

TEST(SyncEvent, ManualResetReleasesEveryWaiterUntilReset)
{
    CSyncEvent ev(true);
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            ev.Wait(INFINITE);
            ++passed;
        });
    // A waiter that starts after this call still passes, because the event stays signalled until
    // Reset, which comes after the joins.
    ev.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(passed.load(), 4);
    void* one[] = {&ev};
    unsigned r = WaitForSyncObjects(1, one, false, 0);
    EXPECT_EQ(r, WAIT_OBJECT_0);  // still signalled
    ev.Reset();
    void* objs[] = {&ev};
    EXPECT_EQ(WaitForSyncObjects(1, objs, false, 0), WAIT_TIMEOUT);
}

TEST(SyncEvent, AutoResetReleasesOneWaiterPerSet)
{
    CSyncEvent ev(false);
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            ev.Wait(INFINITE);
            ++passed;
        });
    for (int i = 1; i <= 3; ++i) {
        // The next Set must wait until the last signal was consumed. An auto-reset event holds one
        // signal at most, so two quick Sets could release a single waiter and leave another
        // blocked.
        ev.Set();
        while (passed.load() < i) std::this_thread::yield();
        // the event was consumed by the one waiter it released
        void* objs[] = {&ev};
        EXPECT_EQ(WaitForSyncObjects(1, objs, false, 0), WAIT_TIMEOUT);
        EXPECT_EQ(passed.load(), i);
    }
    for (auto& t : waiters) t.join();
}

TEST(SyncEvent, FreshEventNotSignalled)
{
    CSyncEvent ev(true);
    ev.Wait(0);  // returns at once
    void* objs[] = {&ev};
    EXPECT_EQ(WaitForSyncObjects(1, objs, false, 0), WAIT_TIMEOUT);
}

TEST(SyncSemaphore, CountsAndMaximum)
{
    CSyncSemaphore sem(0, 2);
    EXPECT_FALSE(sem.Wait(0));
    EXPECT_TRUE(sem.ReleaseOne());
    EXPECT_TRUE(sem.Wait(0));
    EXPECT_FALSE(sem.Wait(0));
    int prev = -1;
    // The waits above brought the count back to 0, hence prev is 0, and releasing 2 fills the
    // semaphore to its maximum.
    EXPECT_TRUE(sem.Release(2, &prev));
    EXPECT_EQ(prev, 0);
    EXPECT_FALSE(sem.ReleaseOne());  // above the maximum
    EXPECT_TRUE(sem.Wait(0));
    EXPECT_TRUE(sem.Wait(0));

    // An initial count above the maximum gives an object whose waits and releases both fail.
    CSyncSemaphore invalid(3, 1);
    EXPECT_FALSE(invalid.Wait(0));
    EXPECT_FALSE(invalid.ReleaseOne());
}

TEST(SyncSemaphore, WaiterWokenByRelease)
{
    CSyncSemaphore sem(0, 1);
    std::thread t([&] { EXPECT_TRUE(sem.Wait(INFINITE)); });
    // Works in either order: if the release comes first, the count of 1 is kept for the later
    // wait.
    sem.ReleaseOne();
    t.join();
}

TEST(SyncMutex, NamedMutexSharedAndExclusive)
{
    CSyncMutex a("dovrel-test-mutex");
    CSyncMutex b("dovrel-test-mutex");
    a.Lock();
    a.Lock();  // re-entrant for its owner
    std::promise<void> got;
    std::thread t([&] {
        // A second object with the same name shares the lock, so this blocks until both Locks made
        // through a are undone.
        b.Lock();
        got.set_value();
        b.Unlock();
    });
    auto f = got.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    a.Unlock();
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    a.Unlock();
    f.wait();
    t.join();
}

TEST(WaitForSyncObjects, AnyAndAll)
{
    CSyncEvent e1(true), e2(true);
    CSyncSemaphore s(0, 5);
    void* objs[] = {&e1, &e2, &s};
    EXPECT_EQ(WaitForSyncObjects(3, objs, false, 0), WAIT_TIMEOUT);
    e2.Set();
    // The result carries the index of the signalled object, and e2 is at index 1.
    EXPECT_EQ(WaitForSyncObjects(3, objs, false, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSyncObjects(3, objs, true, 0), WAIT_TIMEOUT);
    e1.Set();
    s.ReleaseOne();
    EXPECT_EQ(WaitForSyncObjects(3, objs, true, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(s.Wait(0));  // wait-all took the semaphore's count
    EXPECT_EQ(WaitForSyncObjects(0, objs, false, 0), WAIT_FAILED);

    std::thread t([&] { s.ReleaseOne(); });
    void* only[] = {&s};
    EXPECT_EQ(WaitForSyncObjects(1, only, false, INFINITE), WAIT_OBJECT_0);
    t.join();
}

}  // namespace
