// Multicast receive socket: member of one group on one adapter, with its own receive thread
// that hands every datagram to a callback.
#pragma once

#include <atomic>
#include <cstdint>

#include "corvelt.h"
#include "dgsocket.h"

// Receiver of each datagram. buf points into the socket's receive buffer and is valid only
// during the call.
typedef void (*MulticastRecvCallback)(void* user, char* buf, int len, const char* adapterName,
                                      uint32_t adapterIp, const uint8_t* mac);

class CMulticastReceiveSocket : public CDGSocket {
public:
    enum {
        RECV_BUF_SIZE = 32000,  // largest datagram handed on
        MIN_DATAGRAM = 140      // shorter datagrams are dropped
    };

    CMulticastReceiveSocket();
    // Ends a receive thread that still runs and closes the socket.
    ~CMulticastReceiveSocket() override;

    // Ends a running receive thread and closes an old socket, stores the adapter's address,
    // MAC and name, creates the socket (SO_REUSEADDR = reuse, IP_PKTINFO on) and binds it to
    // the group address and port (set before with SetGroupIP and SetPort). 0, or -1 with no
    // socket (also for an unknown adapter name or group text).
    int Init(uint32_t adapterIp, const uint8_t* mac, const char* adapterName, int reuse);
    // Membership of the group on the adapter (by its interface index). 0 or -1 (-1 without a
    // socket, with no system call).
    int JoinGroup();
    int LeaveGroup();
    void SetCallback(MulticastRecvCallback callback, void* user);
    // Passes the socket, the adapter name and the flag to SetSocketAdapterFlag (no effect).
    void SetAdapterFlag(bool flag);
    // Starts the receive thread "Multicast receiving thread" (nothing when one runs).
    void StartThread();
    // Asks a running receive step to end at once; ShutDown still has to follow. Lets an owner
    // stop several sockets' threads side by side.
    void RequestStop();
    // Ends the receive thread, then closes the socket.
    void ShutDown() override;

    bool IsThreadRunning() const { return m_RecvThread != nullptr; }
    unsigned int GetAdapterIndex() const { return m_IfIndex; }
    // The socket whose receive step runs on the calling thread; null elsewhere.
    static CMulticastReceiveSocket* CurrentOnThisThread();

private:
    static void RecvThreadProc(void* owner);
    void RecvStep();
    void StoppableSleep(uint32_t ms, bool endOnData);

    uint8_t m_RecvBuf[RECV_BUF_SIZE];
    CORVELT_HTHREAD m_RecvThread;
    void* m_pRecvUser;
    MulticastRecvCallback m_pfnRecvCallback;
    uint32_t m_AdapterIP;
    uint8_t m_AdapterMac[6];
    unsigned int m_IfIndex;       // interface index of the adapter; datagrams of others are dropped
    int m_WakeFd;                 // eventfd that cuts the receive wait short; -1 when no thread
    std::atomic<bool> m_bStopping;
};
