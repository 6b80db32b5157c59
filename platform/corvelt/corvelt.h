// Shared services: the periodic thread runner, diagnostic output, the log wrapper and the
// library's one time base. Internal to the library; nothing here is exported.
#pragma once

#include <cstdint>
#include <functional>

// ---------------------------------------------------------------------------------------------
// Time base. Every interval, wait, sleep and tick count of the library goes through these, so
// that tests can run the library's clocks faster (CorveltSetTimeScaleForTest). The shipped library
// never changes the scale and runs at the system's own timings.

// Milliseconds since boot (CLOCK_BOOTTIME, so suspended time counts), times the scale.
uint64_t CorveltTickMs();
// Sleeps for ms milliseconds of library time.
void CorveltSleepMs(uint32_t ms);
// Real milliseconds to wait for ms milliseconds of library time (at least 1 for a non-zero ms;
// 0xFFFFFFFF, "no limit", stays as it is).
uint32_t CorveltWaitMs(uint32_t ms);
// Test hook: library time runs `scale` times faster than real time (1 is real time).
void CorveltSetTimeScaleForTest(uint32_t scale);
uint32_t CorveltGetTimeScale();

// ---------------------------------------------------------------------------------------------
// Thread runner.

typedef void (*CORVELT_THREAD_PROC)(void* owner);
typedef void* CORVELT_HTHREAD;

// Calls proc(owner) at once on a thread of its own, then again after each pause of intervalMs
// (0: no pause), one call at a time, until CORVELT_DestroyThread. Returns null on failure.
CORVELT_HTHREAD CORVELT_CreateThread(CORVELT_THREAD_PROC proc, void* owner, uint32_t intervalMs,
                                     bool startSuspended, const char* sourceFile, int sourceLine,
                                     const char* threadName);
// Calls proc(arg) once on a new thread. When startSuspended is true the call waits for
// CORVELT_ResumeThread. Returns null on failure.
CORVELT_HTHREAD CORVELT_CreateRunOneThread(CORVELT_THREAD_PROC proc, void* arg, bool startSuspended,
                                           const char* sourceFile, int sourceLine,
                                           const char* threadName);
// The operating system's identifier (gettid) of the handle's thread; 0 for a null handle.
uint64_t CORVELT_GetThreadID(CORVELT_HTHREAD thread);
// Starts a thread created suspended.
bool CORVELT_ResumeThread(CORVELT_HTHREAD thread);
// Wakes the pause, waits for a running call to finish, joins and frees the handle: afterwards the
// procedure is not running and is never called again. A null handle does nothing. Called from the
// thread's own procedure it cannot join itself: the thread ends after the current call and frees
// its handle itself.
void CORVELT_DestroyThread(CORVELT_HTHREAD thread, const char* sourceFile, int sourceLine);
// Asks the thread to end after its current call, without waiting for it: the procedure is not
// called again, and a pause (or a start held by suspension) ends at once. CORVELT_DestroyThread
// still has to follow; it then joins a thread that has ended or is ending. Lets an owner stop
// several threads side by side while none of them steps on. A null handle does nothing.
void CORVELT_RequestThreadStop(CORVELT_HTHREAD thread);
// The operating system's identifier of the calling thread.
uint64_t CORVELT_CurrentThreadID();

// ---------------------------------------------------------------------------------------------
// Diagnostics. Quiet unless the environment variable DOVREL_LOG_LEVEL holds a level: lines at
// or above that level go to standard error ("DOVREL_LOG_LEVEL=20000" shows the library's lines).

void CORVELT_NormalOutput(const char* text, const char* sourceFile, unsigned sourceLine);
void CORVELT_DebugOutput(const char* text, const char* sourceFile, unsigned sourceLine);
void CORVELT_AbnormalOutput(const char* text, const char* sourceFile, unsigned sourceLine);

class CLogWrapper {
public:
    enum LOG_LEVEL {
        LOG_LEVEL_ALL = 0,
        LOG_LEVEL_TRACE = 10000,
        LOG_LEVEL_DEBUG = 20000,
        LOG_LEVEL_INFO = 30000,
        LOG_LEVEL_WARN = 40000,
        LOG_LEVEL_ERROR = 50000,
        LOG_LEVEL_OFF = 0x7FFFFFFF
    };
    // Lines of a level below the returned one are not written; callers build their text only when
    // GetLevel() is not above the level they log at.
    static int GetLevel();
    static void Log(int level, const char* text, const char* sourceFile, const char* function,
                    int line);
};

// Levels of the three output functions.
enum {
    CORVELT_DEBUG_OUTPUT_LEVEL = 10000,
    CORVELT_NORMAL_OUTPUT_LEVEL = 20000,
    CORVELT_ABNORMAL_OUTPUT_LEVEL = 20000
};

// Test hooks: read the level again from the environment, and receive every written line
// (after it has been formatted) instead of standard error. An empty sink restores stderr.
void CorveltReloadLogLevelForTest();
void CorveltSetLogLevelForTest(int level);
void CorveltSetLogSinkForTest(std::function<void(const char* line)> sink);

// The caller's source path relative to the source tree ("platform/corvelt/corvelt.cpp").
const char* CorveltSourcePath(const char* file);

#define CORVELT_SOURCE CorveltSourcePath(__FILE__)

// A failed consistency check reports "ASSERT" and the caller carries on.
#define CORVELT_ASSERT(cond)                                                   \
    do {                                                                       \
        if (!(cond)) CORVELT_AbnormalOutput("ASSERT", CORVELT_SOURCE, __LINE__); \
    } while (0)
