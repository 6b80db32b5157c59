// What the multicast socket pair's tests share (on loopback and in the namespace lab): a watch on
// every IPv4 send and group change, counts of the process's sockets and receive threads, an owner
// that records what the pair hands it, and "MHED" messages to send.
//
// sendto and setsockopt are wrapped here (the library is linked statically into the test
// program): between StartWatch() and StopWatch(), every IPv4 send and every group membership
// change is checked to use a live socket of the right kind, so a send on a closed or reused
// descriptor is caught. The wrappers are defined, not only declared: include this header in one
// source file of a program only.
//
//   pairtest::RecordingOwner owner;
//   ASSERT_TRUE(pair.Init(group1, group2, port, &owner, nics));
//   pairtest::StartWatch();
//   ... reopen the pair while other threads send ...
//   pairtest::StopWatch();
//   pairtest::ExpectCleanWatch();
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "multicastsocketpair.h"

#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif

namespace pairtest {

// ---- Descriptor watch --------------------------------------------------------------------

inline std::atomic<bool> g_Watch{false};
inline std::atomic<int> g_WatchedSends{0};
inline std::atomic<int> g_BadSends{0};        // on a descriptor that is closed, not a socket, or a receive socket
inline std::atomic<int> g_BadMemberships{0};  // a join or leave on something that is not a receive socket
inline std::atomic<int> g_Ebadf{0};

inline bool IsMulticast(uint32_t netOrder) { return (ntohl(netOrder) & 0xF0000000u) == 0xE0000000u; }

// 1: a live IPv4 datagram socket bound to a multicast group; 0: any other live IPv4 socket;
// -1: not an open IPv4 socket.
inline int Kind(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return -1;
    return IsMulticast(a.sin_addr.s_addr) ? 1 : 0;
}

// Clears the counts and starts checking.
inline void StartWatch()
{
    g_Ebadf = 0;
    g_BadSends = 0;
    g_BadMemberships = 0;
    g_WatchedSends = 0;
    g_Watch = true;
}
inline void StopWatch() { g_Watch = false; }

// No bad descriptor was used while watched, and sends were seen.
inline void ExpectCleanWatch()
{
    EXPECT_EQ(0, g_Ebadf.load());
    EXPECT_EQ(0, g_BadSends.load());
    EXPECT_EQ(0, g_BadMemberships.load());
    EXPECT_GT(g_WatchedSends.load(), 0);
}

}  // namespace pairtest

extern "C" ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t tolen)
{
    using Fn = ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendto"));
    const bool watched = pairtest::g_Watch.load() && to != nullptr && to->sa_family == AF_INET;
    if (watched) {
        pairtest::g_WatchedSends++;
        if (pairtest::Kind(fd) != 0) pairtest::g_BadSends++;
    }
    const ssize_t r = real(fd, buf, n, flags, to, tolen);
    if (watched && r < 0 && errno == EBADF) pairtest::g_Ebadf++;
    return r;
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) __THROW
{
    using Fn = int (*)(int, int, int, const void*, socklen_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "setsockopt"));
    const bool watched = pairtest::g_Watch.load() && level == IPPROTO_IP &&
                         (name == IP_ADD_MEMBERSHIP || name == IP_DROP_MEMBERSHIP);
    if (watched && pairtest::Kind(fd) != 1) pairtest::g_BadMemberships++;
    const int r = real(fd, level, name, value, len);
    if (pairtest::g_Watch.load() && r < 0 && errno == EBADF) pairtest::g_Ebadf++;
    return r;
}

namespace pairtest {

// ---- The process -------------------------------------------------------------------------

inline uint32_t Addr(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Open descriptors of this process whose target begins with `kind` ("socket:"; "" every one).
inline int CountFds(const char* kind = "")
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    const size_t kindLen = strlen(kind);
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char link[64] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (kindLen == 0 || (readlink(path.c_str(), link, sizeof link - 1) > 0 && strncmp(link, kind, kindLen) == 0))
            ++n;
    }
    closedir(d);
    return n;
}
inline int CountSockets() { return CountFds("socket:"); }

// Receive threads alive in this process (the thread name cut to 15 characters).
inline int CountReceiveThreads()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        FILE* f = fopen(path.c_str(), "re");
        if (f == nullptr) continue;
        char name[32] = {};
        if (fgets(name, sizeof name, f) != nullptr && strcmp(name, "Multicast recei\n") == 0) ++n;
        fclose(f);
    }
    closedir(d);
    return n;
}

// Waits until cond holds (generous deadline, not a timing requirement).
inline bool WaitFor(const std::function<bool()>& cond, int ms = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---- What the pair hands on --------------------------------------------------------------

struct Msg {
    std::vector<char> data;
    std::string adapter;
    bool fromRcvGroup;
    uint32_t ip;
    std::vector<uint8_t> mac;
    std::string threadName;
    char Tag() const { return data.size() > 20 ? data[20] : '-'; }
};

class RecordingOwner : public IMulticastPairOwner {
public:
    void OnRecvMsg(char* buf, int len, const char* adapterName, bool fromRcvGroup, uint32_t adapterIp,
                   const uint8_t* mac) override
    {
        if (hook && hook(buf, len)) return;
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> g(m_Lock);
        m_Msgs.push_back(Msg{std::vector<char>(buf, buf + len), adapterName, fromRcvGroup, adapterIp,
                             std::vector<uint8_t>(mac, mac + 6), name});
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Msgs.size();
    }
    bool HasLength(size_t len)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (const Msg& m : m_Msgs)
            if (m.data.size() == len) return true;
        return false;
    }
    bool HasTag(char tag)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (const Msg& m : m_Msgs)
            if (m.Tag() == tag) return true;
        return false;
    }
    std::vector<Msg> Snapshot()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Msgs;
    }
    std::vector<Msg> Take()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<Msg> out;
        out.swap(m_Msgs);
        return out;
    }
    // Runs on the receive thread before a datagram is recorded; true: not recorded.
    std::function<bool(char*, int)> hook;

private:
    std::mutex m_Lock;
    std::vector<Msg> m_Msgs;
};

// An "MHED" message of len bytes with the command word (little-endian at 8), a MAC at macOff
// and a tag byte at 20.
inline std::vector<char> Message(size_t len, uint32_t command, const uint8_t* mac = nullptr, size_t macOff = 32,
                                 char tag = 0)
{
    std::vector<char> m(std::max<size_t>(len, 110), 0);  // built whole, then cut to len
    memcpy(m.data(), "MHED", 4);
    for (int i = 0; i < 4; ++i) m[8 + i] = static_cast<char>((command >> (8 * i)) & 0xff);
    if (mac != nullptr) memcpy(m.data() + macOff, mac, 6);
    m[20] = tag;
    m.resize(len);
    return m;
}

}  // namespace pairtest
