// IPv4 datagram socket: the base of the multicast receive and send sockets.
#pragma once

#include <cstdint>

#include "nicinfo.h"
#include "sockethelper.h"

class CDGSocket {
public:
    CDGSocket();
    // Closes a socket that is still open (the owner normally closes it with ShutDown first).
    virtual ~CDGSocket();
    CDGSocket(const CDGSocket&) = delete;
    CDGSocket& operator=(const CDGSocket&) = delete;

    // Closes the socket (nothing when there is none).
    virtual void ShutDown();
    // ShutDown, then stores localIp and adapterName and creates the UDP socket with
    // SO_REUSEADDR = reuse. Binds nothing: the derived classes bind. 0, or -1 (no socket).
    virtual int Open(uint32_t localIp, const char* adapterName, int reuse);
    // One datagram; -1 on failure, also for a datagram longer than len and without a socket.
    virtual int Receive(char* buf, int len);

    // False, and nothing changed, for null or a text of more than 15 characters.
    bool SetGroupIP(const char* text);
    void SetPort(uint16_t port) { m_Port = port; }
    const char* GetGroupIP() const { return m_GroupIP; }
    uint16_t GetPort() const { return m_Port; }
    // 0 without a socket; else whether the last wait on set found this socket readable.
    int IsSet(const SockWaitSet* set) const;
    // -1 without a socket, with no system call; else WaitSocketReadable(m_Socket, set,
    // timeoutMs, wakeFd). timeoutMs is in real milliseconds (callers convert with CorveltWaitMs).
    int WaitReadable(SockWaitSet* set, int timeoutMs, int wakeFd = -1);

    int GetSocket() const { return m_Socket; }
    uint32_t GetLocalIP() const { return m_LocalIP; }
    const char* GetAdapterName() const { return m_AdapterName; }

protected:
    int m_Socket;                           // -1: no socket
    char m_GroupIP[16];                     // group address text, zero-ended
    uint16_t m_Port;                        // group port, host order
    uint32_t m_LocalIP;                     // adapter address, network byte order
    char m_AdapterName[sizeof(_nicInfo::name)];  // adapter name, zero-ended
};
