/*
 * Keeps one UDP socket with its adapter and group settings, where -1 means no socket: Open
 * replaces an earlier one, and receiving or waiting without one fails.
 */
#include "dgsocket.h"

#include <cerrno>
#include <cstring>

CDGSocket::CDGSocket() : m_Socket(-1), m_Port(0), m_LocalIP(0)
{
    memset(m_GroupIP, 0, sizeof m_GroupIP);
    memset(m_AdapterName, 0, sizeof m_AdapterName);
}

// A virtual call from a destructor would not reach a derived ShutDown, so the socket is closed
// directly.
CDGSocket::~CDGSocket() { CloseSocket(m_Socket); }

void CDGSocket::ShutDown() { CloseSocket(m_Socket); }

int CDGSocket::Open(uint32_t localIp, const char* adapterName, int reuse)
{
    ShutDown();
    m_LocalIP = localIp;
    memset(m_AdapterName, 0, sizeof m_AdapterName);
    if (adapterName != nullptr) strncpy(m_AdapterName, adapterName, sizeof m_AdapterName - 1);
    return CreateUdpSocket(m_Socket, adapterName, reuse);
}

int CDGSocket::Receive(char* buf, int len)
{
    if (m_Socket == -1) {
        errno = EBADF;
        return -1;
    }
    return RecvFrom(m_Socket, 0, 0, buf, len);
}

bool CDGSocket::SetGroupIP(const char* text)
{
    // 15 characters fit with their closing zero; strnlen stops at 16, which is refused before
    // anything changes.
    if (text == nullptr || strnlen(text, sizeof m_GroupIP) >= sizeof m_GroupIP) return false;
    memset(m_GroupIP, 0, sizeof m_GroupIP);
    memcpy(m_GroupIP, text, strlen(text));
    return true;
}

int CDGSocket::IsSet(const SockWaitSet* set) const
{
    if (m_Socket == -1 || set == nullptr) return 0;
    // A set filled by a wait on another socket gives 0.
    return set->sock == m_Socket && set->readable ? 1 : 0;
}

int CDGSocket::WaitReadable(SockWaitSet* set, int timeoutMs, int wakeFd)
{
    if (m_Socket == -1) return -1;
    return WaitSocketReadable(m_Socket, set, timeoutMs, wakeFd);
}
