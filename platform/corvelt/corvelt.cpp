/*
 * Provides a millisecond tick count that tests can speed up, threads that call a procedure once or
 * repeatedly, and a line logger with a threshold. The time scale ties the first two together: the
 * pause between two calls goes through CorveltWaitMs, so a faster clock also shortens the pauses.
 * A thread handle points to a heap record whose mutex and condition variable carry start, resume
 * and stop between caller and thread. Each handle needs one CORVELT_DestroyThread and must not be
 * used after it. The output functions meet in WriteLine, which filters, formats and passes the
 * line to a sink or standard error.
 */
#include "corvelt.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

// ---------------------------------------------------------------------------------------------
// Time base

namespace {

// CLOCK_BOOTTIME also counts the time the machine is suspended and doesn't follow changes of the
// wall clock. 3 s and 250000000 ns give 3250.
uint64_t RealBootMs()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The lock keeps both anchors and the scale consistent with each other. anchorReal is atomic so
// that CorveltTickMs can skip the lock as long as no scale was set.
struct TimeBase {
    std::mutex lock;
    std::atomic<uint32_t> scale{1};
    std::atomic<uint64_t> anchorReal{0};  // real ms at the last change of scale (0: never changed)
    uint64_t anchorTick = 0;  // library ms at the last change of scale
};

// Never destroyed: threads may wait and read the tick count while the process exits.
TimeBase& Time()
{
    static TimeBase* t = new TimeBase;
    return *t;
}

}  // namespace

uint64_t CorveltTickMs()
{
    TimeBase& t = Time();
    const uint64_t now = RealBootMs();
    if (t.anchorReal.load() == 0) return now;  // the scale was never changed
    std::lock_guard<std::mutex> g(t.lock);
    // Only the time since the last change is scaled. With anchorTick 10000 and scale 10, 50 real
    // ms later the result is 10500.
    return t.anchorTick + (now - t.anchorReal.load()) * t.scale.load();
}

uint32_t CorveltGetTimeScale() { return Time().scale.load(); }

void CorveltSetTimeScaleForTest(uint32_t scale)
{
    if (scale == 0) scale = 1;
    TimeBase& t = Time();
    // Read before taking the lock, because CorveltTickMs locks the same non-recursive mutex. Using
    // this value as the new anchor lets the count go on from where it was instead of jumping.
    const uint64_t tick = CorveltTickMs();
    std::lock_guard<std::mutex> g(t.lock);
    t.anchorReal.store(RealBootMs());
    t.anchorTick = tick;
    t.scale.store(scale);
}

// Converts library time to real time for a wait. At scale 100, 500 ms become 5, and 50 ms would
// become 0 but are raised to 1 so that a short wait doesn't turn into a busy loop. 0 and
// 0xFFFFFFFF pass unscaled.
uint32_t CorveltWaitMs(uint32_t ms)
{
    if (ms == 0 || ms == 0xFFFFFFFFu) return ms;
    const uint32_t scale = Time().scale.load();
    const uint32_t real = ms / scale;
    return real == 0 ? 1 : real;
}

void CorveltSleepMs(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(CorveltWaitMs(ms)));
}

// ---------------------------------------------------------------------------------------------
// Thread runner

namespace {

uint64_t Gettid() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

// Shared by the creator and the thread. The fields down to name are set before the thread starts
// and not changed later; the flags and tid are guarded by lock, and wake announces their changes.
struct RunnerThread {
    CORVELT_THREAD_PROC proc = nullptr;
    void* arg = nullptr;
    uint32_t intervalMs = 0;
    bool runOnce = false;
    std::string name;

    std::mutex lock;
    std::condition_variable wake;
    bool suspended = false;
    bool stop = false;
    bool started = false;       // the thread has recorded its identifier
    bool selfDestroy = false;   // destroyed from inside its own procedure
    uint64_t tid = 0;
    std::thread thread;
};

void SetOsThreadName(const std::string& name)
{
    // Linux takes at most 15 characters and the zero and refuses longer names, so the name is cut
    // first.
    char shortName[16];
    std::snprintf(shortName, sizeof shortName, "%s", name.c_str());
    pthread_setname_np(pthread_self(), shortName);
}

void RunnerMain(RunnerThread* t)
{
    SetOsThreadName(t->name);
    {
        std::unique_lock<std::mutex> g(t->lock);
        t->tid = Gettid();
        t->started = true;
        t->wake.notify_all();
        // A thread created suspended stays here until it is resumed or stopped. If stopped, it
        // ends without ever calling proc.
        t->wake.wait(g, [t] { return !t->suspended || t->stop; });
        if (t->stop) {
            if (t->selfDestroy) {
                g.unlock();
                t->thread.detach();
                delete t;
            }
            return;
        }
    }
    for (;;) {
        // Called without the lock, so the procedure may itself request the stop or destroy its own
        // thread.
        t->proc(t->arg);
        std::unique_lock<std::mutex> g(t->lock);
        if (t->runOnce || t->stop) break;
        if (t->intervalMs > 0) {
            const auto wait = std::chrono::milliseconds(CorveltWaitMs(t->intervalMs));
            // Waiting on the condition instead of sleeping lets a stop request end the pause at
            // once. With interval 0 the next call follows directly.
            t->wake.wait_for(g, wait, [t] { return t->stop; });
            if (t->stop) break;
        }
    }
    std::unique_lock<std::mutex> g(t->lock);
    if (t->selfDestroy) {
        // Nobody joins a thread that destroyed itself: it releases its own record.
        g.unlock();
        t->thread.detach();
        delete t;
    }
}

CORVELT_HTHREAD StartRunner(CORVELT_THREAD_PROC proc, void* arg, uint32_t intervalMs, bool runOnce,
                            bool startSuspended, const char* threadName)
{
    if (proc == nullptr) return nullptr;
    auto* t = new RunnerThread;
    t->proc = proc;
    t->arg = arg;
    t->intervalMs = intervalMs;
    t->runOnce = runOnce;
    t->name = threadName ? threadName : "";
    t->suspended = startSuspended;
    try {
        // Held while the thread member is assigned: RunnerMain needs this lock before it touches
        // that member. The wait below releases it, and if the thread can't be created, unwinding
        // unlocks it before the record is deleted.
        std::unique_lock<std::mutex> g(t->lock);
        t->thread = std::thread(RunnerMain, t);
        // Wait until the thread knows its identifier, so GetThreadID works at once.
        t->wake.wait(g, [t] { return t->started; });
    } catch (...) {
        delete t;
        return nullptr;
    }
    return t;
}

}  // namespace

CORVELT_HTHREAD CORVELT_CreateThread(CORVELT_THREAD_PROC proc, void* owner, uint32_t intervalMs,
                                     bool startSuspended, const char*, int, const char* threadName)
{
    return StartRunner(proc, owner, intervalMs, false, startSuspended, threadName);
}

// The procedure runs once, but the record stays until CORVELT_DestroyThread joins the thread and
// frees it.
CORVELT_HTHREAD CORVELT_CreateRunOneThread(CORVELT_THREAD_PROC proc, void* arg, bool startSuspended,
                                           const char*, int, const char* threadName)
{
    return StartRunner(proc, arg, 0, true, startSuspended, threadName);
}

uint64_t CORVELT_GetThreadID(CORVELT_HTHREAD thread)
{
    if (thread == nullptr) return 0;
    auto* t = static_cast<RunnerThread*>(thread);
    std::lock_guard<std::mutex> g(t->lock);
    return t->tid;
}

// Returns whether the thread was still held, so a second call gives false. Nothing sets suspended
// again after creation.
bool CORVELT_ResumeThread(CORVELT_HTHREAD thread)
{
    if (thread == nullptr) return false;
    auto* t = static_cast<RunnerThread*>(thread);
    std::lock_guard<std::mutex> g(t->lock);
    const bool was = t->suspended;
    t->suspended = false;
    t->wake.notify_all();
    return was;
}

uint64_t CORVELT_CurrentThreadID() { return Gettid(); }

// Neither waits nor frees anything: a running procedure finishes its call first, and the handle
// still has to be destroyed.
void CORVELT_RequestThreadStop(CORVELT_HTHREAD thread)
{
    if (thread == nullptr) return;
    auto* t = static_cast<RunnerThread*>(thread);
    std::lock_guard<std::mutex> g(t->lock);
    t->stop = true;
    t->wake.notify_all();
}

void CORVELT_DestroyThread(CORVELT_HTHREAD thread, const char*, int)
{
    if (thread == nullptr) return;
    auto* t = static_cast<RunnerThread*>(thread);
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->stop = true;
        // A thread can't join itself. It only leaves a mark, and RunnerMain frees the record once
        // the procedure has returned.
        if (t->thread.get_id() == std::this_thread::get_id()) {
            t->selfDestroy = true;
            return;
        }
        t->wake.notify_all();
    }
    // Joined outside the lock, since the thread needs the lock to see the stop. Only after the
    // join is nobody else using the record.
    if (t->thread.joinable()) t->thread.join();
    delete t;
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

namespace {

struct LogState {
    std::mutex lock;
    std::function<void(const char*)> sink;
    std::atomic<int> level{CLogWrapper::LOG_LEVEL_OFF};
};

int LevelFromEnvironment()
{
    const char* v = std::getenv("DOVREL_LOG_LEVEL");
    if (v == nullptr || *v == '\0') return CLogWrapper::LOG_LEVEL_OFF;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // Text without a leading number, a negative number or one above LOG_LEVEL_OFF counts as off.
    if (end == v || n < 0 || n > CLogWrapper::LOG_LEVEL_OFF) return CLogWrapper::LOG_LEVEL_OFF;
    return static_cast<int>(n);
}

LogState& Logs()
{
    static LogState* s = [] {
        auto* st = new LogState;  // never destroyed: threads may log during process exit
        st->level.store(LevelFromEnvironment());
        return st;
    }();
    return *s;
}

void WriteLine(int level, const char* kind, const char* text, const char* file, const char* func,
               unsigned line)
{
    LogState& s = Logs();
    // The level is a minimum: lines below it are dropped before any formatting.
    if (level < s.level.load(std::memory_order_relaxed)) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::string out;
    out.reserve(256);
    char head[96];
    std::snprintf(head, sizeof head, "%s.%03ld [%llu] %s ", stamp, ts.tv_nsec / 1000000L,
                  static_cast<unsigned long long>(Gettid()), kind);
    out += head;
    out += text ? text : "";
    out += " (";
    out += file ? file : "?";
    if (func != nullptr) {
        out += " ";
        out += func;
    }
    out += ":" + std::to_string(line) + ")";
    // The line is complete by now, so the lock covers just the output and lines don't mix. The
    // sink runs under it and therefore must not log or replace the sink itself.
    std::lock_guard<std::mutex> g(s.lock);
    if (s.sink) {
        s.sink(out.c_str());
    } else {
        out += "\n";
        std::fwrite(out.data(), 1, out.size(), stderr);
    }
}

}  // namespace

void CORVELT_NormalOutput(const char* text, const char* file, unsigned line)
{
    WriteLine(CORVELT_NORMAL_OUTPUT_LEVEL, "N", text, file, nullptr, line);
}

void CORVELT_DebugOutput(const char* text, const char* file, unsigned line)
{
    WriteLine(CORVELT_DEBUG_OUTPUT_LEVEL, "D", text, file, nullptr, line);
}

void CORVELT_AbnormalOutput(const char* text, const char* file, unsigned line)
{
    WriteLine(CORVELT_ABNORMAL_OUTPUT_LEVEL, "E", text, file, nullptr, line);
}

int CLogWrapper::GetLevel() { return Logs().level.load(std::memory_order_relaxed); }

void CLogWrapper::Log(int level, const char* text, const char* file, const char* function, int line)
{
    // A negative line number becomes 0, as the cast would otherwise turn it into a huge one.
    WriteLine(level, "L", text, file, function, static_cast<unsigned>(line < 0 ? 0 : line));
}

void CorveltReloadLogLevelForTest() { Logs().level.store(LevelFromEnvironment()); }

void CorveltSetLogLevelForTest(int level) { Logs().level.store(level); }

// An empty function switches back to standard error. Taking the lock means that no call of the
// previous sink is still running on return.
void CorveltSetLogSinkForTest(std::function<void(const char*)> sink)
{
    LogState& s = Logs();
    std::lock_guard<std::mutex> g(s.lock);
    s.sink = std::move(sink);
}

const char* CorveltSourcePath(const char* file)
{
#ifdef DOVREL_SOURCE_ROOT
    static const size_t rootLen = std::strlen(DOVREL_SOURCE_ROOT);
    // Returns a pointer into the given string, so the result lives only as long as that string.
    // Paths outside the root, and null, come back unchanged.
    if (file != nullptr && std::strncmp(file, DOVREL_SOURCE_ROOT, rootLen) == 0) return file + rootLen;
#endif
    return file;
}
