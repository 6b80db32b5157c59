// Multicast send socket: sends through one adapter to its group or to the WS-Discovery group.
#pragma once

#include <cstdint>

#include "dgsocket.h"

class CMulticastSendSocket : public CDGSocket {
public:
    CMulticastSendSocket();
    ~CMulticastSendSocket() override;

    // CDGSocket::Open, then bound to localIp with a port the system picks and IP_MULTICAST_IF
    // set to that adapter, so each datagram leaves through it. 0, or -1 with no socket.
    int Open(uint32_t localIp, const char* adapterName, int reuse) override;
    // A socket bound to adapterIp:port (closing one left open first), IP_MULTICAST_IF set to
    // that adapter; stores neither the address nor the name. 0, or -1 with no socket.
    int OpenBound(uint32_t adapterIp, uint32_t port, const char* adapterName, int reuse);
    // IP_MULTICAST_TTL and IP_MULTICAST_LOOP (4-byte values); setsockopt's result.
    int SetTTL(int ttl);
    int SetLoop(int loop);
    void SetMac(const uint8_t* mac);
    bool IsSameMac(const uint8_t* mac) const;
    const uint8_t* GetMac() const { return m_Mac; }
    // To the group address and port: the bytes sent, or -1 (-1 without a socket, with no
    // system call).
    int SendToGroup(const char* buf, int len);
    // Membership of 239.255.255.250 on the adapter with that address.
    int JoinWsDiscoveryGroup(uint32_t adapterIp);
    int LeaveWsDiscoveryGroup(uint32_t adapterIp);
    // To 239.255.255.250 port 3702.
    int SendToWsDiscovery(const char* buf, int len);

private:
    int SendTo(uint32_t addr, uint16_t port, const char* buf, int len);

    uint8_t m_Mac[6];
};
