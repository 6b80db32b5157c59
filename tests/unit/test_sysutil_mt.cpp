// System utilities from several threads: thread handles, the serialised CPU usage, the kept page
// size, virtual memory and processes started, waited for and killed at once.
#include "sysutil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A one-way gate. One condition variable carries two events, a thread arriving and the gate
// opening, so waiters on both sides recheck their own predicate after each wake-up. Nothing sets
// open back to false, so a thread that comes late passes straight through.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;

    void Open()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            // Set under the mutex: a waiter that has just found open false cannot miss the change
            // before it sleeps.
            open = true;
        }
        cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> g(lock);
        ++arrived;
        // This wakes WaitArrived. It must be notify_all, since a single notification could go to
        // another thread parked in Wait and be lost.
        cv.notify_all();
        cv.wait(g, [&] { return open; });
    }
    void WaitArrived(int n)
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return arrived >= n; });
    }
};

// Shared by the test and the started thread without a lock, hence the atomics. The record must
// outlive the thread; with a null gate the thread runs straight through.
struct ThreadRecord {
    Gate* gate = nullptr;
    std::atomic<uint64_t> tid{0};
    std::atomic<bool> done{false};
};

uint32_t RecordProc(void* arg)
{
    auto* r = static_cast<ThreadRecord*>(arg);
    // Stored before the gate, so a thread that has been counted as arrived has already published
    // its id.
    r->tid.store(static_cast<uint64_t>(::syscall(SYS_gettid)));
    if (r->gate) r->gate->Wait();
    // Set after the gate, so a false value shows that the thread has not got past it yet.
    r->done.store(true);
    return 0;
}

// Polls every 2 ms for up to 30 seconds. The steady clock keeps a change of the system time from
// shortening or stretching the limit.
bool WaitUntil(const std::function<bool()>& cond)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, for a condition that came true during the final sleep.
    return cond();
}

}  // namespace

TEST(SysUtilThreads, StartedThreadsReportTheirOwnIds)
{
    constexpr int kThreads = 8;
    Gate gate;
    ThreadRecord records[kThreads];
    SYS_HANDLE handles[kThreads];
    uint64_t ids[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        records[i].gate = &gate;
        handles[i] = StartThread(RecordProc, &records[i], &ids[i]);
        ASSERT_NE(handles[i], nullptr);
    }
    // After this no tid can still be its initial 0. The threads are also held alive together, so
    // the kernel cannot give one id to two of them.
    gate.WaitArrived(kThreads);  // all run at once
    std::set<uint64_t> distinct;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(ids[i], records[i].tid.load());  // the id was there when StartThread returned
        EXPECT_FALSE(records[i].done.load());
        distinct.insert(ids[i]);
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    // Must come before the waits below, which would otherwise block on threads still parked at the
    // gate.
    gate.Open();
    for (int i = 0; i < kThreads; ++i) {
        WaitAndCloseThread(handles[i]);
        EXPECT_EQ(handles[i], nullptr);
        EXPECT_TRUE(records[i].done.load());  // waited for its end
    }
    // Both closing functions must accept a null handle, and a null procedure must give no thread.
    SYS_HANDLE none = nullptr;
    WaitAndCloseThread(none);
    CloseHandleAndClear(none);
    EXPECT_EQ(StartThread(nullptr, nullptr, nullptr), nullptr);
}

TEST(SysUtilThreads, ClosedThreadHandleLeavesTheThreadRunning)
{
    Gate gate;
    ThreadRecord record;
    record.gate = &gate;
    SYS_HANDLE h = StartThread(RecordProc, &record, nullptr);
    ASSERT_NE(h, nullptr);
    // The thread is now parked at the gate, so done can only be false until Open, whatever closing
    // the handle does.
    gate.WaitArrived(1);
    CloseHandleAndClear(h);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(record.done.load());
    gate.Open();
    // With the handle gone there is nothing to wait on, so the end is seen by polling the record.
    EXPECT_TRUE(WaitUntil([&] { return record.done.load(); }));
    // The record outlives the detached thread's last touch of it: give it time to return.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(SysUtilThreads, CpuUsageAndPageSizeFromManyThreads)
{
    constexpr int kThreads = 8;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    const uint32_t page = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
    for (int t = 0; t < kThreads; ++t) {
        // Workers only count failures; the one assertion runs on the test thread after the joins.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const int u = GetCpuUsage();
                if (u < 0 || u > 100) bad.fetch_add(1);
                if (GetPageSize() != page) bad.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(SysUtilThreads, VirtualMemoryFromManyThreads)
{
    constexpr int kThreads = 8;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    const unsigned page = GetPageSize();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // Reserves eight pages without access, then commits pages 1 and 2 inside them. A
                // commit must return the address it was given.
                char* p = static_cast<char*>(
                    AllocVirtualMemory(nullptr, 8 * page, SYS_MEM_RESERVE, SYS_PAGE_NOACCESS));
                if (!p) {
                    bad.fetch_add(1);
                    continue;
                }
                if (AllocVirtualMemory(p + page, 2 * page, SYS_MEM_COMMIT, SYS_PAGE_READWRITE) !=
                    p + page)
                    bad.fetch_add(1);
                // The fill value is the thread number, so memory handed to two threads at once
                // would show a foreign value after the yield.
                std::memset(p + page, t, 2 * page);
                std::this_thread::yield();
                for (unsigned k = 0; k < 2 * page; k += 512)
                    if (p[page + k] != static_cast<char>(t)) bad.fetch_add(1);
                // Gives back one of the two committed pages, so the release meets reserved,
                // committed and decommitted pages together. It takes the base address and size 0.
                if (!FreeVirtualMemory(p + page, page, SYS_MEM_DECOMMIT)) bad.fetch_add(1);
                if (!FreeVirtualMemory(p, 0, SYS_MEM_RELEASE)) bad.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(SysUtilThreads, ProcessesStartedAndWaitedForAtOnce)
{
    constexpr int kThreads = 6;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Each start has its own slot, so the threads write without a lock: thread 2, round 3 uses
    // slot 13.
    std::vector<int> pids(kThreads * 5, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Alternates the expected exit code within a thread and between neighbours, so a
                // status delivered to the wrong waiter shows up.
                const bool ok = (i + t) % 2 == 0;
                SYS_HANDLE h = CreateProcessByCommand(ok ? "true" : "false");
                if (!h) {
                    bad.fetch_add(1);
                    continue;
                }
                pids[t * 5 + i] = GetProcessIdByHandle(h);
                int code = -1;
                if (WaitForProcessEnd(h, 30000, &code) != 1 || code != (ok ? 0 : 1))
                    bad.fetch_add(1);
                CloseHandleAndClear(h);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    // A child that has ended but was not waited for keeps its /proc entry, so a missing entry
    // proves more than that it ended.
    for (int pid : pids) {
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;  // all reaped
    }
}

TEST(SysUtilThreads, KillByNameEndsAWaitOnAnotherThread)
{
    std::string templ = (fs::temp_directory_path() / "dvsysutilmt_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the path may be read from templ only after
    // this call.
    ASSERT_NE(::mkdtemp(&templ[0]), nullptr);
    const fs::path dir = templ;
    // Killing goes by name, so a copy of sleep with this process id in its name keeps other sleep
    // processes out of reach.
    const std::string name = "dvsleepmt" + std::to_string(::getpid());
    fs::copy_file("/bin/sleep", dir / name);
    fs::permissions(dir / name, fs::perms::owner_all);

    SYS_HANDLE h = CreateProcessByCommand(((dir / name).string() + " 300").c_str());
    ASSERT_NE(h, nullptr);
    const std::string exe = "/proc/" + std::to_string(GetProcessIdByHandle(h)) + "/exe";
    // Until the child has replaced its image, the link does not point to the copy and a kill by
    // that name could miss it.
    EXPECT_TRUE(WaitUntil([&] {
        std::error_code ec;
        return fs::read_symlink(exe, ec) == dir / name;
    }));

    std::atomic<int> result{-2};
    std::atomic<int> code{-1};
    std::thread waiter([&] {
        int c = -1;
        result.store(WaitForProcessEnd(h, 0xFFFFFFFFu, &c));
        code.store(c);
    });
    // The waiter holds no lock that the kill needs.
    EXPECT_TRUE(KillProcess(name.c_str(), nullptr));
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    // A child ended by a signal reports 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(code.load(), 128 + SIGKILL);
    CloseHandleAndClear(h);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(SysUtilThreads, ChildrenOfClosedHandlesAreReaped)
{
    std::string templ = (fs::temp_directory_path() / "dvsysutilmt_XXXXXX").string();
    ASSERT_NE(::mkdtemp(&templ[0]), nullptr);
    const fs::path dir = templ;
    const std::string name = "dvsleeporph" + std::to_string(::getpid());
    fs::copy_file("/bin/sleep", dir / name);
    fs::permissions(dir / name, fs::perms::owner_all);

    constexpr int kThreads = 4;
    std::vector<int> pids(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            SYS_HANDLE h = CreateProcessByCommand(((dir / name).string() + " 300").c_str());
            // The slot stays 0, which the check after the joins reports.
            if (!h) return;
            pids[t] = GetProcessIdByHandle(h);
            const std::string exe = "/proc/" + std::to_string(pids[t]) + "/exe";
            WaitUntil([&] {
                std::error_code ec;
                return fs::read_symlink(exe, ec) == dir / name;
            });
            CloseHandleAndClear(h);  // still running
        });
    }
    for (auto& t : threads) t.join();
    // Counts the calls that found a process. The cap of 100 ends the loop even if one stays
    // listed.
    int killed = 0;
    while (KillProcess(name.c_str(), nullptr) && killed < 100) ++killed;
    // A child already killed can still be listed while it exits, and is then hit again.
    EXPECT_GE(killed, kThreads);
    for (int pid : pids) {
        ASSERT_GT(pid, 0);
        // Polled, because no handle is left to wait on and the reaping may come a little after the
        // kill.
        EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); })) << pid;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
