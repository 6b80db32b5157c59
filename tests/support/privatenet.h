// Moves the calling process into a network namespace of its own with only a loopback interface,
// so that nothing it starts can reach a real network. Call it before any thread exists: the whole
// process moves only while it has one thread. Shared by the unit tests' main and the fuzz targets.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace privatenet {

inline bool WriteText(const char* path, const char* text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == static_cast<ssize_t>(strlen(text));
}

inline bool LoopbackUp()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        ok = ioctl(s, SIOCSIFFLAGS, &req) == 0;
    }
    close(s);
    return ok;
}

// Root gets a plain network namespace; others try a user namespace that maps them to root in it.
inline bool EnterPrivateNetwork()
{
    if (unshare(CLONE_NEWNET) == 0) return LoopbackUp();
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    char map[64];
    WriteText("/proc/self/setgroups", "deny");
    std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
    WriteText("/proc/self/uid_map", map);
    std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
    WriteText("/proc/self/gid_map", map);
    return LoopbackUp();
}

}  // namespace privatenet
