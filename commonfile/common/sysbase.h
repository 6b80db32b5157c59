// Thin wrappers over the operating system: tick count, sleep, last error, thread identifiers.
#pragma once

#include <cstdint>

#include "corvelt.h"

// Milliseconds since the system started (suspended time counts): the library's time base.
uint64_t GetTickCountMs();
// Sleeps for ms milliseconds of the library's time base.
void SleepMs(unsigned int ms);
// The calling thread's last-error value is errno.
void SetLastErrorCode(unsigned int code);
uint32_t GetLastErrorCode();
// The operating system's identifier of a runner thread; 0 for a null handle.
uint32_t GetThreadIdByHandle(CORVELT_HTHREAD thread);
// The operating system's identifier (gettid) of the calling thread.
uint32_t GetCurThreadId();
