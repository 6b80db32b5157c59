/*
 * Sends UDP datagrams to multicast groups through one chosen adapter. Open or OpenBound has to
 * succeed first: each creates the socket, binds it and points outgoing multicast at the adapter.
 * The options, memberships and sends then work on that socket, and a descriptor of -1 makes them
 * fail with EBADF. Both group sends end in SendTo, which builds the address and does the system
 * call.
 */
#include "multicastsendsocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

const char* const kWsDiscoveryGroup = "239.255.255.250";
const uint16_t kWsDiscoveryPort = 3702;

// IP_MULTICAST_IF to the adapter; a failure closes the socket.
int PointMulticastAt(int& sock, uint32_t adapterIp, const char* adapterName)
{
    // Set explicitly, because for multicast the routing table may otherwise choose another adapter
    // than the one bound to.
    if (SetMulticastInterface(sock, adapterIp, GetAdapterIndex(adapterName)) == 0) return 0;
    const int err = errno;
    CloseSocket(sock);
    errno = err;
    return -1;
}

// Operations without a socket fail without a system call.
int NoSocket()
{
    errno = EBADF;
    return -1;
}

}  // namespace

CMulticastSendSocket::CMulticastSendSocket() { memset(m_Mac, 0, sizeof m_Mac); }

CMulticastSendSocket::~CMulticastSendSocket() {}

int CMulticastSendSocket::Open(uint32_t localIp, const char* adapterName, int reuse)
{
    if (CDGSocket::Open(localIp, adapterName, reuse) != 0) return -1;
    if (BindAnyPort(m_Socket, localIp) != 0) return -1;
    return PointMulticastAt(m_Socket, localIp, adapterName);
}

int CMulticastSendSocket::OpenBound(uint32_t adapterIp, uint32_t port, const char* adapterName, int reuse)
{
    CloseSocket(m_Socket);  // an earlier socket would otherwise be lost open
    // Refused before the cast below, which would turn 65536 into 0 and let the system pick a port.
    // The earlier socket is already closed by then.
    if (port > 0xFFFF) {
        errno = EINVAL;
        return -1;
    }
    if (CreateUdpSocket(m_Socket, adapterName, reuse) != 0) return -1;
    if (BindSocket(m_Socket, adapterIp, static_cast<uint16_t>(port)) != 0) return -1;
    return PointMulticastAt(m_Socket, adapterIp, adapterName);
}

int CMulticastSendSocket::SetTTL(int ttl)
{
    if (m_Socket == -1) return NoSocket();
    // A TTL of 1 keeps datagrams on the local network; higher values let multicast routers pass
    // them on.
    return setsockopt(m_Socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 ? 0 : -1;
}

int CMulticastSendSocket::SetLoop(int loop)
{
    if (m_Socket == -1) return NoSocket();
    // Nonzero also delivers the datagrams to group members on this host.
    return setsockopt(m_Socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0 ? 0 : -1;
}

void CMulticastSendSocket::SetMac(const uint8_t* mac)
{
    if (mac != nullptr) memcpy(m_Mac, mac, sizeof m_Mac);
}

// Until SetMac has stored an address, the comparison is with the six zero bytes from the
// constructor.
bool CMulticastSendSocket::IsSameMac(const uint8_t* mac) const
{
    return mac != nullptr && memcmp(m_Mac, mac, sizeof m_Mac) == 0;
}

// The address is expected in network byte order, the port in host order. A length of 0 sends an
// empty datagram, but buf must not be null even then.
int CMulticastSendSocket::SendTo(uint32_t addr, uint16_t port, const char* buf, int len)
{
    if (m_Socket == -1) return NoSocket();
    if (buf == nullptr || len < 0) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    for (;;) {
        const ssize_t n = sendto(m_Socket, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // A signal interrupted the call before anything was sent, so repeating it does not
        // duplicate the datagram.
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

int CMulticastSendSocket::SendToGroup(const char* buf, int len)
{
    uint32_t group = 0;
    // The group text is parsed only when there is a socket, so a missing socket is reported by
    // SendTo as EBADF and not as a bad group.
    if (m_Socket != -1 && !ParseGroupAddress(m_GroupIP, group)) {
        errno = EINVAL;
        return -1;
    }
    return SendTo(group, m_Port, buf, len);
}

int CMulticastSendSocket::JoinWsDiscoveryGroup(uint32_t adapterIp)
{
    if (m_Socket == -1) return NoSocket();
    uint32_t group = 0;
    ParseGroupAddress(kWsDiscoveryGroup, group);
    return JoinMulticastGroup(m_Socket, group, adapterIp);
}

// Membership is held per interface, so the address has to be the one given when joining.
int CMulticastSendSocket::LeaveWsDiscoveryGroup(uint32_t adapterIp)
{
    if (m_Socket == -1) return NoSocket();
    uint32_t group = 0;
    ParseGroupAddress(kWsDiscoveryGroup, group);
    return LeaveMulticastGroup(m_Socket, group, adapterIp);
}

// Ignores the group and port set on the object; a missing socket is caught in SendTo.
int CMulticastSendSocket::SendToWsDiscovery(const char* buf, int len)
{
    uint32_t group = 0;
    ParseGroupAddress(kWsDiscoveryGroup, group);
    return SendTo(group, kWsDiscoveryPort, buf, len);
}
