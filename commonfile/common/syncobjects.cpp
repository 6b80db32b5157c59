/*
 * Implements events, counting semaphores and named or unnamed mutexes as thin wrappers around a
 * SyncKernelObject, whose changing state is guarded by the lock in World(). A wait sleeps until
 * Ready holds for its objects and then calls Acquire before letting go of the lock, so no other
 * thread can take the object between the test and the taking. Set, Release and the final Unlock
 * change the state under the same lock and wake the waiters. WaitForSyncObjects applies the same
 * two steps to a mixed array of wrappers.
 */
#include "syncobjects.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"

// Events, semaphores and mutexes share one lock and one condition variable: a state change wakes
// every waiter, which then re-checks its own objects. That keeps waits on several objects at once
// (WaitForSyncObjects) simple and exact, at the price of spurious wake-ups nobody here minds.

enum class SyncKind { Event, Semaphore, Mutex };

// One record serves all three kinds; kind decides which group of fields has a meaning.
struct SyncKernelObject {
    explicit SyncKernelObject(SyncKind k) : kind(k) {}
    SyncKind kind;
    // event
    bool manualReset = false;
    bool signalled = false;
    // semaphore
    int count = 0;
    int maximum = 0;
    // mutex
    std::thread::id owner{};
    // Number of Lock calls not yet undone; 0 means free, and owner counts only while this is above
    // 0.
    int recursion = 0;
    std::string name;
    // Wrappers sharing this object. Only mutexes raise it, when a name is found again.
    int references = 1;
};

namespace {

struct SyncWorld {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, SyncKernelObject*> namedMutexes;
};

SyncWorld& World()
{
    static SyncWorld* w = new SyncWorld;  // outlives every static wrapper
    return *w;
}

// Tests without changing anything, so a wait may call it repeatedly. The caller must hold
// World().lock. A mutex is also ready for the thread that already owns it, which makes it
// re-entrant.
bool Ready(const SyncKernelObject* o)
{
    switch (o->kind) {
    case SyncKind::Event: return o->signalled;
    case SyncKind::Semaphore: return o->count > 0;
    case SyncKind::Mutex: return o->recursion == 0 || o->owner == std::this_thread::get_id();
    }
    return false;
}

// Takes what Ready reported; both must run under one hold of World().lock. Although every waiter
// is woken, the first to get here clears an auto-reset event and the others find it unsignalled
// and sleep on.
void Acquire(SyncKernelObject* o)
{
    switch (o->kind) {
    case SyncKind::Event:
        if (!o->manualReset) o->signalled = false;
        break;
    case SyncKind::Semaphore: --o->count; break;
    case SyncKind::Mutex:
        o->owner = std::this_thread::get_id();
        ++o->recursion;
        break;
    }
}

// Waits under World().lock until pred() or the time limit; true when pred() held.
template <class Pred>
bool WaitLocked(std::unique_lock<std::mutex>& g, unsigned milliseconds, Pred pred)
{
    SyncWorld& w = World();
    if (milliseconds == INFINITE) {
        w.changed.wait(g, pred);
        return true;
    }
    // A fixed end time keeps wake-ups meant for other objects from prolonging the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(CorveltWaitMs(milliseconds));
    // The condition is tested before sleeping and once more at the deadline, so an object that is
    // already ready is obtained even when no time is left.
    return w.changed.wait_until(g, deadline, pred);
}

// Works only while the handle is the wrapper's first data; a virtual function or a member placed
// before it would make this read something else.
SyncKernelObject* HandleOf(void* wrapper)
{
    // Every wrapper's one member is its kernel-object handle.
    return *static_cast<SyncKernelObject**>(wrapper);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CSyncEvent::CSyncEvent(bool manualReset) : m_hEvent(new SyncKernelObject(SyncKind::Event))
{
    m_hEvent->manualReset = manualReset;
}

CSyncEvent::~CSyncEvent() { delete m_hEvent; }

bool CSyncEvent::Set()
{
    SyncWorld& w = World();
    std::lock_guard<std::mutex> g(w.lock);
    m_hEvent->signalled = true;
    w.changed.notify_all();
    return true;
}

bool CSyncEvent::Reset()
{
    std::lock_guard<std::mutex> g(World().lock);
    // No notification is needed, since clearing the signal cannot complete a wait.
    m_hEvent->signalled = false;
    return true;
}

void CSyncEvent::Wait(unsigned milliseconds)
{
    std::unique_lock<std::mutex> g(World().lock);
    SyncKernelObject* o = m_hEvent;
    // After a timeout the event is left as it was, and the caller is not told which way the wait
    // ended.
    if (WaitLocked(g, milliseconds, [o] { return Ready(o); })) Acquire(o);
}

// ---------------------------------------------------------------------------------------------

CSyncSemaphore::CSyncSemaphore(int initialCount, int maximumCount) : m_hSemaphore(nullptr)
{
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) return;  // invalid handle
    m_hSemaphore = new SyncKernelObject(SyncKind::Semaphore);
    m_hSemaphore->count = initialCount;
    m_hSemaphore->maximum = maximumCount;
}

CSyncSemaphore::~CSyncSemaphore() { delete m_hSemaphore; }

bool CSyncSemaphore::Wait(unsigned milliseconds)
{
    if (m_hSemaphore == nullptr) return false;
    std::unique_lock<std::mutex> g(World().lock);
    SyncKernelObject* o = m_hSemaphore;
    if (!WaitLocked(g, milliseconds, [o] { return Ready(o); })) return false;
    Acquire(o);
    return true;
}

bool CSyncSemaphore::Release(int count, int* previousCount)
{
    if (m_hSemaphore == nullptr || count <= 0) return false;
    SyncWorld& w = World();
    std::lock_guard<std::mutex> g(w.lock);
    SyncKernelObject* o = m_hSemaphore;
    // Compares with the room left, which avoids overflow in the sum. With maximum 5 and count 4,
    // releasing 2 is refused because 2 > 1, and neither the count nor *previousCount changes.
    if (count > o->maximum - o->count) return false;
    if (previousCount != nullptr) *previousCount = o->count;
    o->count += count;
    w.changed.notify_all();
    return true;
}

// ---------------------------------------------------------------------------------------------

CSyncMutex::CSyncMutex(const char* name) : m_hMutex(nullptr)
{
    // The lock covers both search and insertion, so two threads opening one new name get the same
    // object.
    SyncWorld& w = World();
    std::lock_guard<std::mutex> g(w.lock);
    if (name != nullptr) {
        auto it = w.namedMutexes.find(name);
        if (it != w.namedMutexes.end()) {
            m_hMutex = it->second;
            ++m_hMutex->references;
            return;
        }
    }
    m_hMutex = new SyncKernelObject(SyncKind::Mutex);
    if (name != nullptr) {
        m_hMutex->name = name;
        w.namedMutexes[name] = m_hMutex;
    }
}

CSyncMutex::~CSyncMutex()
{
    SyncWorld& w = World();
    std::lock_guard<std::mutex> g(w.lock);
    if (--m_hMutex->references > 0) return;
    if (!m_hMutex->name.empty()) w.namedMutexes.erase(m_hMutex->name);
    delete m_hMutex;
}

void CSyncMutex::Lock()
{
    std::unique_lock<std::mutex> g(World().lock);
    SyncKernelObject* o = m_hMutex;
    WaitLocked(g, INFINITE, [o] { return Ready(o); });
    Acquire(o);
}

void CSyncMutex::Unlock()
{
    SyncWorld& w = World();
    std::lock_guard<std::mutex> g(w.lock);
    SyncKernelObject* o = m_hMutex;
    if (o->recursion == 0 || o->owner != std::this_thread::get_id()) return;  // not the owner
    // Inner unlocks wake nobody, because the mutex stays owned until the count reaches 0.
    if (--o->recursion == 0) {
        o->owner = std::thread::id{};
        w.changed.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------

unsigned WaitForSyncObjects(unsigned count, void** objects, bool waitAll, unsigned milliseconds)
{
    if (count == 0 || objects == nullptr) return WAIT_FAILED;
    std::vector<SyncKernelObject*> handles(count);
    for (unsigned i = 0; i < count; ++i) {
        if (objects[i] == nullptr) return WAIT_FAILED;
        handles[i] = HandleOf(objects[i]);
        // A semaphore constructed with invalid counts has a null handle and fails the whole call
        // before any waiting.
        if (handles[i] == nullptr) return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> g(World().lock);
    unsigned index = 0;
    auto satisfied = [&] {
        if (waitAll) {
            for (SyncKernelObject* o : handles)
                if (!Ready(o)) return false;
            return true;
        }
        // When several objects are ready, the lowest index wins and only that object is acquired.
        for (unsigned i = 0; i < count; ++i) {
            if (Ready(handles[i])) {
                index = i;
                return true;
            }
        }
        return false;
    };
    if (!WaitLocked(g, milliseconds, satisfied)) return WAIT_TIMEOUT;
    if (waitAll) {
        // Nothing is taken until all are ready together, so a waiting thread does not hold some
        // objects while blocked on the rest.
        for (SyncKernelObject* o : handles) Acquire(o);
        return WAIT_OBJECT_0;
    }
    Acquire(handles[index]);
    return WAIT_OBJECT_0 + index;
}
