// Multicast receive socket: member of one group on one adapter, with its own receive thread
// that hands every datagram to a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "corvelt.h"
#include "datagramqueue.h"
#include "dgsocket.h"

// Receiver of each datagram. buf points into the socket's receive queue and is valid only
// during the call.
typedef void (*MulticastRecvCallback)(void* user, char* buf, int len, const char* adapterName,
                                      uint32_t adapterIp, const uint8_t* mac);

class CMulticastReceiveSocket : public CDGSocket {
public:
    enum {
        RECV_BUF_SIZE = 32000,          // largest datagram handed on
        MIN_DATAGRAM = 140,             // shorter datagrams are dropped
        RECV_BATCH = 8,                 // datagrams read by one system call at most
        RECV_QUEUE_SIZE = 1024 * 1024   // bytes of datagrams read ahead of the callback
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
    // Read-ahead of the receive thread: batch areas for one system call, and the datagrams read
    // but not yet handed on. Allocated by the thread at its first datagram; released by
    // ShutDown once the thread has ended.
    struct ReadAhead {
        char batch[RECV_BATCH][RECV_BUF_SIZE];
        CDatagramQueue queue{RECV_QUEUE_SIZE};
    };

    static void RecvThreadProc(void* owner);
    void RecvStep();
    // Moves every datagram waiting on the socket that is to be handed on into the queue, as far
    // as it has room, checking each one as a single read would (length, arrival adapter).
    void ReadWaiting();
    // ReadWaiting, then hands the oldest datagram of the queue to the callback.
    void HandOnNext();
    void StoppableSleep(uint32_t ms, bool endOnData);

    std::unique_ptr<ReadAhead> m_pReadAhead;
    CORVELT_HTHREAD m_RecvThread;
    void* m_pRecvUser;
    MulticastRecvCallback m_pfnRecvCallback;
    uint32_t m_AdapterIP;
    uint8_t m_AdapterMac[6];
    unsigned int m_IfIndex;       // interface index of the adapter; datagrams of others are dropped
    int m_WakeFd;                 // eventfd that cuts the receive wait short; -1 when no thread
    std::atomic<bool> m_bStopping;
};
