// Locks, wake-up signals and the interlocked counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#ifndef INFINITE
#define INFINITE 0xFFFFFFFFu
#endif
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

// 32-bit counter; arithmetic wraps modulo 2^32.
class CAtomicInt {
public:
    explicit CAtomicInt(int initial = 0) : m_Value(initial) {}
    ~CAtomicInt() = default;
    CAtomicInt(const CAtomicInt&) = delete;
    CAtomicInt& operator=(const CAtomicInt&) = delete;

    int Get() const { return m_Value.load(std::memory_order_relaxed); }
    // Return the NEW value.
    int Increment() { return static_cast<int>(static_cast<uint32_t>(m_Value.fetch_add(1)) + 1u); }
    int Decrement() { return static_cast<int>(static_cast<uint32_t>(m_Value.fetch_sub(1)) - 1u); }
    // Return the OLD value.
    int Add(int n) { return m_Value.fetch_add(n); }
    int Exchange(int n) { return m_Value.exchange(n); }

private:
    std::atomic<int32_t> m_Value;  // std::atomic<int32_t> arithmetic wraps (two's complement)
};

// Re-entrant lock: the owner may lock again; each Lock needs its own Unlock.
class CCritSec {
public:
    CCritSec() = default;
    ~CCritSec() = default;
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Lock() { m_CritSec.lock(); }
    // Locks when that needs no wait; true when locked (then Unlock as after Lock).
    bool TryLock() { return m_CritSec.try_lock(); }
    void Unlock() { m_CritSec.unlock(); }

private:
    std::recursive_mutex m_CritSec;
};

// Holds a lock for its own lifetime.
class CAutoLock {
public:
    explicit CAutoLock(CCritSec* lock) : m_pLock(lock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* m_pLock;
};

struct SyncKernelObject;  // the library's own kernel object (event, semaphore or mutex)

// Event, created not signalled; manual reset stays signalled until Reset.
class CSyncEvent {
public:
    explicit CSyncEvent(bool manualReset);
    ~CSyncEvent();
    CSyncEvent(const CSyncEvent&) = delete;
    CSyncEvent& operator=(const CSyncEvent&) = delete;

    bool Set();
    bool Reset();
    void Wait(unsigned milliseconds);

private:
    friend unsigned WaitForSyncObjects(unsigned, void**, bool, unsigned);
    SyncKernelObject* m_hEvent;
};

class CSyncSemaphore {
public:
    CSyncSemaphore(int initialCount, int maximumCount);
    ~CSyncSemaphore();
    CSyncSemaphore(const CSyncSemaphore&) = delete;
    CSyncSemaphore& operator=(const CSyncSemaphore&) = delete;

    bool Wait(unsigned milliseconds);
    bool Release(int count, int* previousCount);
    bool ReleaseOne() { return Release(1, nullptr); }

private:
    friend unsigned WaitForSyncObjects(unsigned, void**, bool, unsigned);
    SyncKernelObject* m_hSemaphore;
};

// A mutex shared by name (within this process; null name: unnamed). Re-entrant for its owner.
class CSyncMutex {
public:
    explicit CSyncMutex(const char* name);
    ~CSyncMutex();
    CSyncMutex(const CSyncMutex&) = delete;
    CSyncMutex& operator=(const CSyncMutex&) = delete;

    void Lock();
    void Unlock();

private:
    friend unsigned WaitForSyncObjects(unsigned, void**, bool, unsigned);
    SyncKernelObject* m_hMutex;
};

// Waits for any (waitAll false) or all of `count` wrapper objects (CSyncEvent, CSyncSemaphore,
// CSyncMutex, in any mix). Returns WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_FAILED.
unsigned WaitForSyncObjects(unsigned count, void** objects, bool waitAll, unsigned milliseconds);
