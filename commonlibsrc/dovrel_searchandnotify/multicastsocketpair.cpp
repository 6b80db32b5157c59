#include "multicastsocketpair.h"

#include <cstdio>
#include <cstring>

#include "corvelt.h"

namespace {

const char* const kSource = "commonlibsrc/dovrel_searchandnotify/multicastsocketpair";

const uint32_t kCmdSearchReply = 2;
const uint32_t kCmdServerReply = 25;
// Byte offsets from the start of the packet. The command fills bytes 8 to 11, so a packet under 12
// bytes carries none.
const int kCommandOff = 8;
const int kReplyMacOff = 32;
const int kServerMacOff = 96;
const int kMacSize = 6;

// The six MAC bytes at off, or null when the packet is too short to hold them.
const uint8_t* MacAt(const char* packet, int len, int off)
{
    return len >= off + kMacSize ? reinterpret_cast<const uint8_t*>(packet + off) : nullptr;
}

}  // namespace

// Draws a ticket and sleeps until it is called. With m_Next at 5 and m_Serving at 3, the caller
// holds ticket 5 and wakes after two more unlocks. The lock is not recursive: a thread that asks
// again while holding it waits for a turn that only its own unlock could bring.
void CMulticastSocketPair::CFifoLock::lock()
{
    std::unique_lock<std::mutex> g(m_Lock);
    const uint64_t ticket = m_Next++;
    m_Turn.wait(g, [&] { return m_Serving == ticket; });
}

void CMulticastSocketPair::CFifoLock::unlock()
{
    std::lock_guard<std::mutex> g(m_Lock);
    ++m_Serving;
    // All waiters share one condition variable, so waking just one could pick a thread whose
    // ticket is not up, which would sleep again and leave the right one asleep.
    m_Turn.notify_all();
}

CMulticastSocketPair::CMulticastSocketPair()
    : m_pOwner(nullptr), m_TTL(0), m_bLoop(false), m_NICCount(0), m_SendCount(0)
{
}

CMulticastSocketPair::~CMulticastSocketPair()
{
    UnInit();
    // The probe socket is not part of what UnInit closes, so it is shut here, under the same lock
    // as its other uses.
    std::lock_guard<CFifoLock> sockLock(m_SockLock);
    m_ProbeSocket.ShutDown();
}

// Compares the receive socket that the current thread works for with this pair's own by address.
// It goes through all MAX_NIC slots rather than m_NICCount, so the answer does not depend on an
// open or close that is changing the count.
bool CMulticastSocketPair::IsReceiveThread() const
{
    const CMulticastReceiveSocket* current = CMulticastReceiveSocket::CurrentOnThisThread();
    if (current == nullptr) return false;
    for (int i = 0; i < MAX_NIC; ++i)
        if (current == &m_GroupRecvSocks[i] || current == &m_RcvGroupRecvSocks[i]) return true;
    return false;
}

bool CMulticastSocketPair::Init(const char* pGroupIP, const char* pRcvGroupIP, uint16_t nGroupPort,
                                IMulticastPairOwner* owner)
{
    return InitWith(pGroupIP, pRcvGroupIP, nGroupPort, owner, nullptr);
}

bool CMulticastSocketPair::Init(const char* pGroupIP, const char* pRcvGroupIP, uint16_t nGroupPort,
                                IMulticastPairOwner* owner, const NICInfoList& nics)
{
    return InitWith(pGroupIP, pRcvGroupIP, nGroupPort, owner, &nics);
}

bool CMulticastSocketPair::InitWith(const char* pGroupIP, const char* pRcvGroupIP, uint16_t nGroupPort,
                                    IMulticastPairOwner* owner, const NICInfoList* nics)
{
    // A receive thread cannot wait for its own step to end.
    if (IsReceiveThread()) {
        CORVELT_AbnormalOutput("ASSERT", kSource, __LINE__);
        return false;
    }
    std::lock_guard<std::mutex> openLock(m_OpenLock);
    CloseAll();  // the threads read the owner: they end before it changes
    m_pOwner = owner;
    m_TTL = 5;
    m_bLoop = true;

    // Only adapters with an address take one of the four places.
    NICInfoList usable;
    if (nics != nullptr) {
        usable = *nics;
        KeepUsableNICs(usable);
    } else {
        GetUsableNICList(usable);
    }
    const int result = InitSocks(pGroupIP, pRcvGroupIP, nGroupPort, usable);

    char text[4096];
    memset(text, 0, sizeof text);
    snprintf(text, sizeof text, "InitSocks=%d, (pGroupIP=%s,pRcvGroupIP=%s,nGroupPort=%d)", result,
             pGroupIP != nullptr ? pGroupIP : "", pRcvGroupIP != nullptr ? pRcvGroupIP : "", nGroupPort);
    CORVELT_NormalOutput(text, kSource, __LINE__);

    StartRecv(m_TTL, m_bLoop);
    return true;
}

int CMulticastSocketPair::InitSocks(const char* pGroupIP, const char* pRcvGroupIP, uint16_t nGroupPort,
                                    const NICInfoList& nics)
{
    // A list of six adapters gives 4 here, and the loop below leaves the last two out.
    const int count = nics.size() < static_cast<size_t>(MAX_NIC) ? static_cast<int>(nics.size()) : MAX_NIC;
    // Set before the first socket opens, so that after a failure halfway CloseAll still reaches
    // every slot that may have been opened. The early returns below rely on this and close nothing
    // themselves.
    m_NICCount = count;
    int i = 0;
    for (const _nicInfo& nic : nics) {
        if (i >= count) break;
        m_GroupSendSocks[i].SetGroupIP(pGroupIP);
        m_GroupRecvSocks[i].SetGroupIP(pGroupIP);
        m_RcvGroupSendSocks[i].SetGroupIP(pRcvGroupIP);
        m_RcvGroupRecvSocks[i].SetGroupIP(pRcvGroupIP);
        m_GroupSendSocks[i].SetPort(nGroupPort);
        m_GroupRecvSocks[i].SetPort(nGroupPort);
        m_RcvGroupSendSocks[i].SetPort(nGroupPort);
        m_RcvGroupRecvSocks[i].SetPort(nGroupPort);
        if (m_GroupRecvSocks[i].Init(nic.ip, nic.mac, nic.name, 1) == -1) return -1;
        if (m_RcvGroupRecvSocks[i].Init(nic.ip, nic.mac, nic.name, 1) == -1) return -1;
        if (m_GroupSendSocks[i].Open(nic.ip, nic.name, 1) == -1) return -1;
        if (m_RcvGroupSendSocks[i].Open(nic.ip, nic.name, 1) == -1) return -1;
        m_GroupSendSocks[i].SetMac(nic.mac);
        m_RcvGroupSendSocks[i].SetMac(nic.mac);
        m_RcvGroupRecvSocks[i].SetAdapterFlag(true);
        ++i;
    }
    return 0;
}

int CMulticastSocketPair::StartRecv(int ttl, bool loop)
{
    const int count = m_NICCount;
    int ready = 0;  // adapters before the first failure
    // Stops at the first adapter with a failing step. With three adapters and a failed join on the
    // second, ready ends at 1: one adapter gets its receive threads, while m_SendCount below still
    // becomes 3.
    for (; ready < count; ++ready) {
        const int i = ready;
        if (m_GroupSendSocks[i].SetTTL(ttl) == -1 || m_GroupSendSocks[i].SetLoop(loop) == -1 ||
            m_RcvGroupSendSocks[i].SetTTL(ttl) == -1 || m_RcvGroupSendSocks[i].SetLoop(loop) == -1 ||
            m_GroupRecvSocks[i].JoinGroup() == -1 || m_RcvGroupRecvSocks[i].JoinGroup() == -1)
            break;
    }
    {
        // From here on sends may use the sockets.
        std::lock_guard<CFifoLock> sockLock(m_SockLock);
        m_SendCount = count;
    }
    for (int i = 0; i < ready; ++i) {
        // The callback is in place before the thread starts, so that the first datagram already
        // finds it.
        m_GroupRecvSocks[i].SetCallback(OnRecvSendGroup, this);
        m_RcvGroupRecvSocks[i].SetCallback(OnRecvRcvGroup, this);
        m_GroupRecvSocks[i].StartThread();
        m_RcvGroupRecvSocks[i].StartThread();
    }
    return ready == count ? 0 : -1;
}

bool CMulticastSocketPair::UnInit()
{
    if (IsReceiveThread()) {
        CORVELT_AbnormalOutput("ASSERT", kSource, __LINE__);
        return false;
    }
    std::lock_guard<std::mutex> openLock(m_OpenLock);
    return CloseAll();
}

// The caller holds m_OpenLock. On a pair that is not open the count is 0, so the loops do nothing
// and the result is true, which lets InitWith call this without asking first.
bool CMulticastSocketPair::CloseAll()
{
    const int count = m_NICCount;
    bool ok = true;
    {
        // No send runs while the descriptors close, and none starts on them afterwards.
        std::lock_guard<CFifoLock> sockLock(m_SockLock);
        // A sender that was queued for the lock during the close finds 0 here when its turn comes,
        // and its loop runs no round.
        m_SendCount = 0;
        for (int i = 0; i < count; ++i) {
            m_RcvGroupRecvSocks[i].SetAdapterFlag(false);
            m_GroupSendSocks[i].ShutDown();
            m_RcvGroupSendSocks[i].ShutDown();
            // A failed leave (a vanished adapter) does not stop the close: the socket's close
            // drops its memberships anyway.
            if (m_GroupRecvSocks[i].LeaveGroup() == -1) ok = false;
            if (m_RcvGroupRecvSocks[i].LeaveGroup() == -1) ok = false;
        }
    }
    // The receive steps may be sending a reply: end them without m_SockLock held, all at once.
    for (int i = 0; i < count; ++i) {
        m_GroupRecvSocks[i].RequestStop();
        m_RcvGroupRecvSocks[i].RequestStop();
    }
    for (int i = 0; i < count; ++i) {
        m_GroupRecvSocks[i].ShutDown();
        m_RcvGroupRecvSocks[i].ShutDown();
    }
    m_NICCount = 0;
    return ok;
}

// Keeps m_SockLock through both pauses, so each adapter costs at least 40 ms; with four adapters,
// other senders and a close wait 160 ms or more. The results of leaving and rejoining are ignored,
// so a failure there does not hold back the send.
bool CMulticastSocketPair::SendToSendGroup(const char* buf, int len)
{
    std::lock_guard<CFifoLock> sockLock(m_SockLock);
    bool sent = false;
    for (int i = 0; i < m_SendCount; ++i) {
        m_RcvGroupRecvSocks[i].LeaveGroup();
        CorveltSleepMs(20);
        m_RcvGroupRecvSocks[i].JoinGroup();
        CorveltSleepMs(20);
        if (m_GroupSendSocks[i].SendToGroup(buf, len) != -1) sent = true;
    }
    return sent;
}

// Puts the four bytes together with the lowest first, whatever the host's byte order or the
// packet's alignment: 19 00 00 00 in hex gives 25. A null or short packet gives 0, which matches
// neither command, so the reply methods treat it as an ordinary packet for every adapter.
uint32_t CMulticastSocketPair::CommandOf(const char* packet, int len)
{
    if (packet == nullptr || len < kCommandOff + 4) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(packet + kCommandOff);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool CMulticastSocketPair::SendReply(const char* packet, int len)
{
    const bool searchReply = CommandOf(packet, len) == kCmdSearchReply;
    const uint8_t* mac = searchReply ? MacAt(packet, len, kReplyMacOff) : nullptr;
    std::lock_guard<CFifoLock> sockLock(m_SockLock);
    bool sent = false;
    for (int i = 0; i < m_SendCount; ++i) {
        if (searchReply && !m_RcvGroupSendSocks[i].IsSameMac(mac)) continue;
        if (m_RcvGroupSendSocks[i].SendToGroup(packet, len) != -1) sent = true;
    }
    return sent;
}

bool CMulticastSocketPair::SendServerReply(const char* packet, int len)
{
    const bool announcement = CommandOf(packet, len) == kCmdServerReply;
    const uint8_t* mac = nullptr;
    if (announcement) {
        mac = MacAt(packet, len, kServerMacOff);
        static const uint8_t zero[kMacSize] = {0, 0, 0, 0, 0, 0};
        // Covers an announcement under 102 bytes as well as an all-zero MAC. Having nowhere to
        // send counts as success, and the lock is not needed for it.
        if (mac == nullptr || memcmp(mac, zero, kMacSize) == 0) return true;  // sent nowhere
    }
    std::lock_guard<CFifoLock> sockLock(m_SockLock);
    for (int i = 0; i < m_SendCount; ++i) {
        if (announcement && !m_RcvGroupSendSocks[i].IsSameMac(mac)) continue;
        // The first failure ends the loop and later adapters are not tried, unlike in SendReply,
        // which goes on and reports whether one succeeded. No adapter with the MAC also gives
        // true.
        if (m_RcvGroupSendSocks[i].SendToGroup(packet, len) == -1) return false;
    }
    return true;
}

void CMulticastSocketPair::OnRecvSendGroup(void* user, char* buf, int len, const char* adapterName,
                                           uint32_t adapterIp, const uint8_t* mac)
{
    CMulticastSocketPair* self = static_cast<CMulticastSocketPair*>(user);
    // The user pointer is the pair that StartRecv passed along with the callback; the false below
    // tells the owner that the datagram came through the send group.
    if (self != nullptr && self->m_pOwner != nullptr)
        self->m_pOwner->OnRecvMsg(buf, len, adapterName, false, adapterIp, mac);
}

void CMulticastSocketPair::OnRecvRcvGroup(void* user, char* buf, int len, const char* adapterName,
                                          uint32_t adapterIp, const uint8_t* mac)
{
    CMulticastSocketPair* self = static_cast<CMulticastSocketPair*>(user);
    if (self != nullptr && self->m_pOwner != nullptr)
        self->m_pOwner->OnRecvMsg(buf, len, adapterName, true, adapterIp, mac);
}

int CMulticastSocketPair::OpenProbeSocket(uint32_t adapterIp, uint32_t port, const char* adapterName)
{
    std::lock_guard<CFifoLock> sockLock(m_SockLock);
    m_ProbeSocket.OpenBound(adapterIp, port, adapterName, 1);
    return 0;
}

int CMulticastSocketPair::SetProbeOptions(uint32_t adapterIp)
{
    std::lock_guard<CFifoLock> sockLock(m_SockLock);
    m_TTL = 5;
    // Multicast loop-back acts on the sending side on Linux: on, so that a WS-Discovery
    // responder on this host receives the probe as one on the LAN does.
    m_bLoop = true;
    if (m_ProbeSocket.SetTTL(m_TTL) == -1) return -1;
    if (m_ProbeSocket.SetLoop(m_bLoop ? 1 : 0) == -1) return -1;
    if (m_ProbeSocket.JoinWsDiscoveryGroup(adapterIp) == -1) return -1;
    return 0;
}

bool CMulticastSocketPair::SendToWsDiscovery(const char* buf, int len)
{
    std::lock_guard<CFifoLock> sockLock(m_SockLock);
    return m_ProbeSocket.SendToWsDiscovery(buf, len) != -1;
}

int CMulticastSocketPair::ProbeSocketDescriptor()
{
    std::lock_guard<CFifoLock> sockLock(m_SockLock);
    return m_ProbeSocket.GetSocket();
}

// Leaves the group while the descriptor is still open, as leaving needs it. Each probe call locks
// for itself, so the caller has to keep other probes out between opening and closing.
bool CMulticastSocketPair::CloseProbeSocket(uint32_t adapterIp)
{
    std::lock_guard<CFifoLock> sockLock(m_SockLock);
    m_ProbeSocket.LeaveWsDiscoveryGroup(adapterIp);
    m_ProbeSocket.ShutDown();
    return true;
}
