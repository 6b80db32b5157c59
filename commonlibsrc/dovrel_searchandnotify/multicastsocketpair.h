// Multicast socket pair: on each of the first four up adapters with an IPv4 address (adapters
// without one take no place), one send socket per group and one receive socket (with its own
// thread) joined to each group; plus the probe socket of the WS-Discovery searcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "multicastreceivesocket.h"
#include "multicastsendsocket.h"
#include "nicinfo.h"

// Receiver of every datagram of a pair. OnRecvMsg runs on the pair's receive threads (up to
// eight at a time) and must do its own locking; buf is valid only during the call. It may send
// through the pair; it must not open or close the pair (Init and UnInit refuse there).
class IMulticastPairOwner {
public:
    virtual ~IMulticastPairOwner() = default;
    virtual void OnRecvMsg(char* buf, int len, const char* adapterName, bool fromRcvGroup, uint32_t adapterIp,
                           const uint8_t* mac) = 0;
};

class CMulticastSocketPair {
public:
    enum { MAX_NIC = 4 };

    CMulticastSocketPair();
    // Closes the pair when it is still open (UnInit). An owner that is destroyed first must
    // close it itself before it goes.
    virtual ~CMulticastSocketPair();
    CMulticastSocketPair(const CMulticastSocketPair&) = delete;
    CMulticastSocketPair& operator=(const CMulticastSocketPair&) = delete;

    // Opens the pair on the up adapters with an IPv4 address (GetUsableNICList), closing it
    // first when it is open: TTL 5, loop-back on. True, also when some sockets failed to open;
    // false only when called on one of this pair's receive threads, where it does nothing.
    bool Init(const char* pGroupIP, const char* pRcvGroupIP, uint16_t nGroupPort, IMulticastPairOwner* owner);
    // The same on the given adapters instead of the up adapters (those that IsUsableNIC refuses
    // are skipped here too).
    bool Init(const char* pGroupIP, const char* pRcvGroupIP, uint16_t nGroupPort, IMulticastPairOwner* owner,
              const NICInfoList& nics);
    // Closes every socket and ends every receive thread; m_NICCount becomes 0. False when a
    // group leave failed (the pair is closed all the same) or when called on one of this pair's
    // receive threads (nothing is done there).
    bool UnInit();

    // Through every adapter: leave and rejoin the receive group (20 ms apart), then send to
    // the send group. True when some adapter sent it.
    bool SendToSendGroup(const char* buf, int len);
    // To the receive group; a search reply (command 2) only through the adapter whose MAC is
    // bytes 32 to 37 of the packet. True when some adapter sent it.
    bool SendReply(const char* packet, int len);
    // To the receive group; a server announcement (command 25) only through the adapter whose
    // MAC is bytes 96 to 101 (nowhere when they are zero). False when a send failed.
    bool SendServerReply(const char* packet, int len);

    static void OnRecvSendGroup(void* user, char* buf, int len, const char* adapterName, uint32_t adapterIp,
                                const uint8_t* mac);
    static void OnRecvRcvGroup(void* user, char* buf, int len, const char* adapterName, uint32_t adapterIp,
                               const uint8_t* mac);

    // Probe socket of the WS-Discovery searcher, used around one probe in this order.
    int OpenProbeSocket(uint32_t adapterIp, uint32_t port, const char* adapterName);  // always 0
    int SetProbeOptions(uint32_t adapterIp);                                          // 0 or -1
    bool SendToWsDiscovery(const char* buf, int len);
    bool CloseProbeSocket(uint32_t adapterIp);                                        // always true
    // The probe socket's descriptor (-1 when none), so that its owner can read the unicast
    // answers that reach it while it is open. Only the thread that opens and closes it reads it.
    int ProbeSocketDescriptor();

    int GetNICCount() const { return m_NICCount.load(); }
    // True on one of this pair's receive threads (inside OnRecvMsg).
    bool IsReceiveThread() const;

private:
    // A lock taken in the order of asking, so that a close is not starved by senders that
    // lock again at once, nor a sender by the others.
    class CFifoLock {
    public:
        void lock();
        void unlock();

    private:
        std::mutex m_Lock;
        std::condition_variable m_Turn;
        uint64_t m_Next = 0;
        uint64_t m_Serving = 0;
    };

    int InitSocks(const char* pGroupIP, const char* pRcvGroupIP, uint16_t nGroupPort, const NICInfoList& nics);
    int StartRecv(int ttl, bool loop);
    bool CloseAll();
    bool InitWith(const char* pGroupIP, const char* pRcvGroupIP, uint16_t nGroupPort, IMulticastPairOwner* owner,
                  const NICInfoList* nics);
    static uint32_t CommandOf(const char* packet, int len);

    IMulticastPairOwner* m_pOwner;
    int m_TTL;
    bool m_bLoop;
    CMulticastSendSocket m_ProbeSocket;
    CMulticastSendSocket m_GroupSendSocks[MAX_NIC];
    CMulticastSendSocket m_RcvGroupSendSocks[MAX_NIC];
    std::atomic<int> m_NICCount;
    CMulticastReceiveSocket m_GroupRecvSocks[MAX_NIC];
    CMulticastReceiveSocket m_RcvGroupRecvSocks[MAX_NIC];

    // Opening and closing are serialised by m_OpenLock. Every use of a socket descriptor by a
    // send (and the closing and opening of those descriptors) holds m_SockLock; sends use only
    // the first m_SendCount adapters, 0 while the pair opens or closes. Receive threads are
    // ended with m_SockLock released, so a receive step that sends never waits for a close that
    // waits for it.
    std::mutex m_OpenLock;
    CFifoLock m_SockLock;
    int m_SendCount;
};
