#include "sockethelper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#ifndef IP_MULTICAST_ALL
// Supplies the Linux option number where the system headers lack the name, so that CreateUdpSocket
// still compiles.
#define IP_MULTICAST_ALL 49
#endif

CSockHelper::CSockHelper() {}

CSockHelper::~CSockHelper() {}

namespace {

void CloseQuietly(int& sock)
{
    const int saved = errno;  // keep the error of the step that failed
    close(sock);
    sock = -1;
    errno = saved;
}

// Joining and leaving share this request so that both name the interface alike. Linux goes by the
// index when it is not 0 and by the adapter address otherwise.
int MembershipOption(int sock, int option, uint32_t group, uint32_t adapterIp, unsigned int ifIndex)
{
    ip_mreqn req;
    memset(&req, 0, sizeof req);
    req.imr_multiaddr.s_addr = group;
    req.imr_address.s_addr = adapterIp;
    req.imr_ifindex = static_cast<int>(ifIndex);
    return setsockopt(sock, IPPROTO_IP, option, &req, sizeof req) == 0 ? 0 : -1;
}

}  // namespace

int CreateUdpSocket(int& sock, const char* /*adapterName*/, int reuse)
{
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        sock = -1;
        return -1;
    }
    // Has to be set before the bind, which is when the kernel checks whether the address is
    // already in use.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        CloseQuietly(sock);
        return -1;
    }
    const int all = 0;
    // Linux by default also delivers multicast for groups that other sockets on the host joined.
    // With 0, this socket gets only the groups it joined itself.
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all) != 0) {
        CloseQuietly(sock);
        return -1;
    }
    return 0;
}

// On failure the caller's descriptor is already closed and set to -1, so a retry needs a new
// socket.
int BindSocket(int& sock, uint32_t ip, uint16_t port)
{
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ip;
    addr.sin_port = htons(port);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (sock != -1) CloseQuietly(sock);
        return -1;
    }
    return 0;
}

// Port 0 lets the kernel choose a free port.
int BindAnyPort(int& sock, uint32_t ip) { return BindSocket(sock, ip, 0); }

int JoinMulticastGroup(int sock, uint32_t group, uint32_t adapterIp, unsigned int ifIndex)
{
    return MembershipOption(sock, IP_ADD_MEMBERSHIP, group, adapterIp, ifIndex);
}

int LeaveMulticastGroup(int sock, uint32_t group, uint32_t adapterIp, unsigned int ifIndex)
{
    return MembershipOption(sock, IP_DROP_MEMBERSHIP, group, adapterIp, ifIndex);
}

// Selects the interface for multicast sent from this socket; joining a group affects only what it
// receives. The group field stays zero, as this option does not use it.
int SetMulticastInterface(int sock, uint32_t adapterIp, unsigned int ifIndex)
{
    ip_mreqn req;
    memset(&req, 0, sizeof req);
    req.imr_address.s_addr = adapterIp;
    req.imr_ifindex = static_cast<int>(ifIndex);
    return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) == 0 ? 0 : -1;
}

// Call this before RecvFromWithIfIndex: without it the kernel attaches no packet info and the
// index stays 0.
int EnablePacketInfo(int sock)
{
    const int on = 1;
    return setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0 ? 0 : -1;
}

int RecvFrom(int sock, uint32_t /*ip*/, uint16_t /*port*/, char* buf, int len)
{
    if (buf == nullptr || len < 0) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in from;
    for (;;) {
        // Set anew for each attempt, because recvfrom reads it as the buffer size and writes back
        // the address length.
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(sock, buf, static_cast<size_t>(len), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // MSG_TRUNC makes the call return the datagram's full length. With len 1024 and a datagram
        // of 1500 bytes, n is 1500: the message is consumed but incomplete, so it is reported as
        // an error. An empty datagram returns 0, which is a success.
        if (n > len) {
            errno = EMSGSIZE;
            return -1;
        }
        return static_cast<int>(n);
    }
}

int RecvFromWithIfIndex(int sock, char* buf, int len, unsigned int* ifIndex)
{
    // Cleared first, so a failure or a datagram without packet info leaves 0, which is no valid
    // interface index.
    if (ifIndex != nullptr) *ifIndex = 0;
    if (buf == nullptr || len < 0) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in from;
    iovec iov;
    iov.iov_base = buf;
    iov.iov_len = static_cast<size_t>(len);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    for (;;) {
        msghdr msg;
        // Rebuilt for each attempt, since recvmsg writes lengths and flags back into it.
        memset(&msg, 0, sizeof msg);
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(sock, &msg, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n > len || (msg.msg_flags & MSG_TRUNC) != 0) {
            errno = EMSGSIZE;
            return -1;
        }
        if (ifIndex != nullptr) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    // Copied out because the control data need not be aligned for in_pktinfo.
                    memcpy(&info, CMSG_DATA(c), sizeof info);
                    *ifIndex = static_cast<unsigned int>(info.ipi_ifindex);
                }
            }
        }
        return static_cast<int>(n);
    }
}

int RecvBatchWithIfIndex(int sock, RecvBatchSlot* slots, int count)
{
    if (slots == nullptr || count < 0) {
        errno = EINVAL;
        return -1;
    }
    if (count > RECV_BATCH_MAX) count = RECV_BATCH_MAX;
    if (count == 0) return 0;
    mmsghdr msgs[RECV_BATCH_MAX];
    iovec iovs[RECV_BATCH_MAX];
    sockaddr_in from[RECV_BATCH_MAX];
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    };
    Control control[RECV_BATCH_MAX];
    for (int i = 0; i < count; ++i) {
        if (slots[i].buf == nullptr || slots[i].size < 0) {
            errno = EINVAL;
            return -1;
        }
        iovs[i].iov_base = slots[i].buf;
        iovs[i].iov_len = static_cast<size_t>(slots[i].size);
        memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
    }
    int n;
    do {
        // MSG_TRUNC: msg_len is the datagram's whole length, also when it did not fit.
        n = recvmmsg(sock, msgs, static_cast<unsigned int>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        RecvBatchSlot& slot = slots[i];
        const msghdr& msg = msgs[i].msg_hdr;
        const bool cut = msgs[i].msg_len > static_cast<unsigned int>(slot.size) || (msg.msg_flags & MSG_TRUNC) != 0;
        slot.len = cut ? -1 : static_cast<int>(msgs[i].msg_len);
        slot.ifIndex = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof info);
                slot.ifIndex = static_cast<unsigned int>(info.ipi_ifindex);
            }
        }
    }
    return n;
}

int WaitSocketReadable(int sock, SockWaitSet* set, int timeoutMs, int wakeFd)
{
    if (set != nullptr) {
        set->sock = sock < 0 ? -1 : sock;
        set->readable = false;
    }
    if (sock < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd fds[2];
    fds[0].fd = sock;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = wakeFd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int wait = timeoutMs < 0 ? -1 : timeoutMs;
    for (;;) {
        const int n = poll(fds, count, wait);
        if (n < 0 && errno == EINTR) {
            if (timeoutMs >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                wait = left > 0 ? static_cast<int>(left) : 0;
            }
            continue;
        }
        if (n < 0) return -1;
        if ((fds[0].revents & POLLNVAL) != 0 || (count == 2 && (fds[1].revents & POLLNVAL) != 0)) {
            errno = EBADF;
            return -1;
        }
        if (set != nullptr && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) set->readable = true;
        return n;
    }
}

bool SetNonBlocking(int& sock)
{
    if (sock == -1) {
        errno = EBADF;
        return false;
    }
    // The present flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0) return false;
    return fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

void CloseSocket(int& sock)
{
    if (sock == -1) return;
    shutdown(sock, SHUT_RDWR);  // an unconnected datagram socket refuses it; harmless
    close(sock);
    sock = -1;
}

int SetSocketAdapterFlag(int /*sock*/, const char* /*adapterName*/, bool /*flag*/) { return 0; }

int GetNICListForSocket(NICInfoList& list) { return GetNICList(list); }

// Names are compared exactly. info stays untouched without a match, so the caller sets it
// beforehand; of several entries with one name, the last is kept.
void FindNICByName(const char* adapterName, _nicAddrInfo& info)
{
    if (adapterName == nullptr) return;
    NICInfoList list;
    GetNICList(list);
    for (const _nicInfo& nic : list) {
        if (strcmp(nic.name, adapterName) == 0) {
            info.ip = nic.ip;
            info.mask = nic.mask;
        }
    }
}

// Returns 0 for no name or an unknown one, which makes the multicast calls choose the interface by
// address.
unsigned int GetAdapterIndex(const char* adapterName)
{
    if (adapterName == nullptr || adapterName[0] == '\0') return 0;
    return if_nametoindex(adapterName);
}

// Accepts dotted IPv4 text only, not host names. The address comes out in network byte order, as
// JoinMulticastGroup takes it, and addr is unchanged on failure.
bool ParseGroupAddress(const char* text, uint32_t& addr)
{
    in_addr a;
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    addr = a.s_addr;
    return true;
}
