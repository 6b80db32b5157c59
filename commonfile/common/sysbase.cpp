/*
 * Thin wrappers for time, sleeping, thread ids and an error code kept in errno.
 */
#include "sysbase.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

uint64_t GetTickCountMs() { return CorveltTickMs(); }

void SleepMs(unsigned int ms) { CorveltSleepMs(ms); }

// As errno is per thread, other threads do not see this code.
void SetLastErrorCode(unsigned int code) { errno = static_cast<int>(code); }

uint32_t GetLastErrorCode() { return static_cast<uint32_t>(errno); }

uint32_t GetThreadIdByHandle(CORVELT_HTHREAD thread)
{
    return static_cast<uint32_t>(CORVELT_GetThreadID(thread));
}

uint32_t GetCurThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }
