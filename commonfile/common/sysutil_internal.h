// Shared inside the system utilities: the root folder, bounded file readers and the handle object.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// root + absPath, absPath beginning with "/".
std::string SysUtilPath(const char* absPath);

// Reads at most size - 1 bytes of the file into buf and zero-ends them; *length (when given)
// receives their number. False when the file cannot be opened or read (buf then empty).
bool SysReadText(const std::string& path, char* buf, size_t size, size_t* length = nullptr);

// Reads a file holding one integer (decimal, or hexadecimal with "0x"), surrounding blanks and a
// line end allowed. False when it cannot be read or holds anything else.
bool SysReadInteger(const std::string& path, int64_t* value);

// Parses one integer of text[0, length) as above.
bool SysParseInteger(const char* text, size_t length, int64_t* value);

enum SysHandleKind { SYS_HANDLE_PROCESS = 1, SYS_HANDLE_THREAD = 2 };

struct SysHandleObject {
    explicit SysHandleObject(SysHandleKind k) : kind(k) {}
    const SysHandleKind kind;

    // Process handles.
    pid_t pid = 0;
    std::mutex lock;      // guards reaped and exitCode
    bool reaped = false;  // waited for: the pid may belong to another process now
    int exitCode = 0;

    // Thread handles.
    pthread_t thread{};
};
