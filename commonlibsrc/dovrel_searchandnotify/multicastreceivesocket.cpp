#include "multicastreceivesocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const char* const kSource = "commonlibsrc/dovrel_searchandnotify/multicastreceivesocket";
const char* const kShutDownSignature = "void __cdecl CMulticastReceiveSocket::ShutDown(void)";

// Set only for the duration of a receive step, so code called from the callback can find out which
// socket it is running under.
thread_local CMulticastReceiveSocket* t_CurrentSocket = nullptr;

void TraceLine(const char* text, int line)
{
    if (CLogWrapper::GetLevel() <= CLogWrapper::LOG_LEVEL_TRACE)
        CLogWrapper::Log(CLogWrapper::LOG_LEVEL_TRACE, text, kSource, kShutDownSignature, line);
}

}  // namespace

CMulticastReceiveSocket::CMulticastReceiveSocket()
    : m_RecvThread(nullptr),
      m_pRecvUser(nullptr),
      m_pfnRecvCallback(nullptr),
      m_AdapterIP(0),
      m_IfIndex(0),
      m_WakeFd(-1),
      m_bStopping(false)
{
    memset(m_AdapterMac, 0, sizeof m_AdapterMac);
}

CMulticastReceiveSocket::~CMulticastReceiveSocket()
{
    // The thread uses the buffer and the other members, so it has to end before they are
    // destroyed.
    if (m_RecvThread != nullptr || m_Socket != -1) CMulticastReceiveSocket::ShutDown();
}

int CMulticastReceiveSocket::Init(uint32_t adapterIp, const uint8_t* mac, const char* adapterName, int reuse)
{
    ShutDown();  // the thread reads the adapter fields: end it before they change
    m_AdapterIP = adapterIp;
    if (mac != nullptr)
        memcpy(m_AdapterMac, mac, sizeof m_AdapterMac);
    else
        memset(m_AdapterMac, 0, sizeof m_AdapterMac);
    if (Open(adapterIp, adapterName, reuse) != 0) return -1;
    m_IfIndex = ::GetAdapterIndex(adapterName);
    uint32_t group = 0;
    if (m_IfIndex == 0 || !ParseGroupAddress(m_GroupIP, group)) {
        // The error is chosen before the socket is closed and set afterwards, because closing may
        // overwrite errno.
        const int err = m_IfIndex == 0 ? ENODEV : EINVAL;
        CDGSocket::ShutDown();
        errno = err;
        return -1;
    }
    // Supplies the interface a datagram arrived on, which RecvStep compares with m_IfIndex;
    // binding to the group address alone does not tell adapters apart.
    if (EnablePacketInfo(m_Socket) != 0) {
        const int err = errno;
        CDGSocket::ShutDown();
        errno = err;
        return -1;
    }
    // Bound to the group: a socket bound to the adapter's unicast address hears no multicast.
    return BindSocket(m_Socket, group, m_Port);
}

int CMulticastReceiveSocket::JoinGroup()
{
    uint32_t group = 0;
    if (m_Socket == -1) {
        errno = EBADF;
        return -1;
    }
    if (!ParseGroupAddress(m_GroupIP, group)) {
        errno = EINVAL;
        return -1;
    }
    // Uses the interface index stored by Init, so Init has to succeed first.
    return JoinMulticastGroup(m_Socket, group, m_LocalIP, m_IfIndex);
}

int CMulticastReceiveSocket::LeaveGroup()
{
    uint32_t group = 0;
    if (m_Socket == -1) {
        errno = EBADF;
        return -1;
    }
    if (!ParseGroupAddress(m_GroupIP, group)) {
        errno = EINVAL;
        return -1;
    }
    return LeaveMulticastGroup(m_Socket, group, m_LocalIP, m_IfIndex);
}

// Both fields are read by the receive thread without a lock, so they have to be set before
// StartThread.
void CMulticastReceiveSocket::SetCallback(MulticastRecvCallback callback, void* user)
{
    m_pfnRecvCallback = callback;
    m_pRecvUser = user;
}

void CMulticastReceiveSocket::SetAdapterFlag(bool flag) { SetSocketAdapterFlag(m_Socket, m_AdapterName, flag); }

void CMulticastReceiveSocket::StartThread()
{
    if (m_RecvThread != nullptr) return;
    // Non-blocking, so that RequestStop cannot hang in its write. If no eventfd can be made,
    // StoppableSleep manages without it.
    if (m_WakeFd == -1) m_WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Cleared before the thread exists; a flag left set would make its steps return at once.
    m_bStopping = false;
    m_RecvThread = CORVELT_CreateThread(RecvThreadProc, this, 0, false, kSource, __LINE__,
                                        "Multicast receiving thread");
}

void CMulticastReceiveSocket::RequestStop()
{
    m_bStopping = true;
    // The thread ends after its current step: a stopped step returns at once, and with no pause
    // between steps the thread would spin until its ShutDown.
    CORVELT_RequestThreadStop(m_RecvThread);
    if (m_WakeFd != -1) {
        const uint64_t one = 1;
        ssize_t written = write(m_WakeFd, &one, sizeof one);
        (void)written;  // a full counter is still readable
    }
}

void CMulticastReceiveSocket::ShutDown()
{
    TraceLine("---DESTROY_THREAD(m_RecvThread);---begin", __LINE__);
    if (m_RecvThread != nullptr) RequestStop();
    CORVELT_DestroyThread(m_RecvThread, kSource, __LINE__);
    TraceLine("---DESTROY_THREAD(m_RecvThread);---end", __LINE__);
    CDGSocket::ShutDown();
    m_RecvThread = nullptr;
    m_pReadAhead.reset();  // datagrams read ahead belong to the socket just closed
    if (m_WakeFd != -1) {
        close(m_WakeFd);
        m_WakeFd = -1;
    }
    m_bStopping = false;
    TraceLine("---CMulticastReceiveSocket::ShutDown()---end", __LINE__);
}

CMulticastReceiveSocket* CMulticastReceiveSocket::CurrentOnThisThread() { return t_CurrentSocket; }

void CMulticastReceiveSocket::RecvThreadProc(void* owner)
{
    if (owner == nullptr) return;
    CMulticastReceiveSocket* self = static_cast<CMulticastReceiveSocket*>(owner);
    t_CurrentSocket = self;
    self->RecvStep();
    t_CurrentSocket = nullptr;
}

void CMulticastReceiveSocket::StoppableSleep(uint32_t ms, bool endOnData)
{
    // With no descriptor to watch, a plain sleep is all that is left.
    if (m_WakeFd == -1 && !(endOnData && m_Socket != -1)) {
        CorveltSleepMs(ms);
        return;
    }
    // The pause ends early on a stop, and (after an idle wait) when a datagram arrives: a burst
    // of answers to a new request must not pile up in the receive buffer while the thread sleeps.
    pollfd p[2];
    nfds_t n = 0;
    if (m_WakeFd != -1) p[n++] = pollfd{m_WakeFd, POLLIN, 0};
    if (endOnData && m_Socket != -1) p[n++] = pollfd{m_Socket, POLLIN, 0};
    // An interrupted poll starts again with the full time. Which descriptor ended the pause does
    // not matter, as the next step checks the flag and the socket itself.
    while (poll(p, n, static_cast<int>(CorveltWaitMs(ms))) < 0 && errno == EINTR) {
    }
}

void CMulticastReceiveSocket::RecvStep()
{
    if (m_bStopping) return;
    if (m_pReadAhead != nullptr && !m_pReadAhead->queue.Empty()) {
        HandOnNext();
        return;
    }
    SockWaitSet set;
    const int ready = WaitReadable(&set, static_cast<int>(CorveltWaitMs(1000)), m_WakeFd);
    if (m_bStopping) return;
    if (ready < 0) {  // also when there is no socket
        StoppableSleep(256, false);
        return;
    }
    if (ready == 0) {
        StoppableSleep(512, true);
        return;
    }
    if (!IsSet(&set)) return;
    HandOnNext();
}

void CMulticastReceiveSocket::HandOnNext()
{
    // Whatever waits in the socket is read first, so that the system's buffer is empty when the
    // callback starts and a slow callback loses nothing that the queue can still hold.
    ReadWaiting();
    if (m_pReadAhead == nullptr) return;
    CDatagramQueue& queue = m_pReadAhead->queue;
    size_t len = 0;
    uint8_t* datagram = queue.Front(&len);
    if (datagram == nullptr) return;
    if (m_pfnRecvCallback != nullptr)
        m_pfnRecvCallback(m_pRecvUser, reinterpret_cast<char*>(datagram), static_cast<int>(len), m_AdapterName,
                          m_AdapterIP, m_AdapterMac);
    queue.Pop();
}

void CMulticastReceiveSocket::ReadWaiting()
{
    if (m_Socket == -1) return;
    if (m_pReadAhead == nullptr) m_pReadAhead.reset(new ReadAhead);
    ReadAhead& ra = *m_pReadAhead;
    RecvBatchSlot slots[RECV_BATCH];
    for (int i = 0; i < RECV_BATCH; ++i) {
        slots[i].buf = ra.batch[i];
        slots[i].size = RECV_BUF_SIZE;
    }
    const size_t largest = CDatagramQueue::RecordSize(RECV_BUF_SIZE);
    for (;;) {
        // No more than surely fit: a datagram taken from the socket is never lost for want of room.
        const int count = static_cast<int>(std::min<size_t>(RECV_BATCH, ra.queue.Room() / largest));
        if (count == 0) return;  // full: the rest waits in the socket
        const int got = RecvBatchWithIfIndex(m_Socket, slots, count);
        if (got <= 0) return;
        for (int i = 0; i < got; ++i) {
            const RecvBatchSlot& slot = slots[i];
            if (slot.len < 0) continue;                // failed, or longer than the buffer
            if (slot.ifIndex != m_IfIndex) continue;   // heard on another adapter: not ours to hand on
            if (slot.len < MIN_DATAGRAM) continue;
            ra.queue.Push(slot.buf, static_cast<size_t>(slot.len));
        }
        if (got < count || m_bStopping) return;  // nothing more was waiting
    }
}
