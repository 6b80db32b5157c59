/*
 * Keeps the listeners of one searcher and ties its periodic work to them: the handle that makes
 * the map non-empty starts the work through Search_StartAuto, and removing the last one ends it
 * through Search_StopAuto. Derived classes supply that work and the device map, while the locks,
 * the adapter list, the running flag and the stop waker live here. Locks nest in the order
 * start/stop, device, handle. A search thread starts with a reset waker and is destroyed after the
 * waker was signalled, so its blocking waits end early.
 */
#include "devsearchbase.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------
// _devRecord

namespace {

template <size_t N>
bool SameText(const char (&a)[N], const char (&b)[N])
{
    // The limit N keeps the comparison inside the arrays even when a field has no closing zero;
    // bytes behind the first zero do not count.
    return std::strncmp(a, b, N) == 0;
}

}  // namespace

_devRecord::_devRecord()
{
    std::memset(key, 0, sizeof key);
    port = 0;
    ip = 0;
    std::memset(model, 0, sizeof model);
    lastSeen = 0;
    std::memset(ip2, 0, sizeof ip2);
    std::memset(nicName, 0, sizeof nicName);
    std::memset(serialNo, 0, sizeof serialNo);
    std::memset(hardware, 0, sizeof hardware);
}

_devRecord& _devRecord::operator=(const _devRecord& other)
{
    // Self-assignment would hand CopyFieldText the same array as source and target.
    if (this == &other) return *this;
    CopyFieldText(key, other.key);
    port = other.port;
    ip = other.ip;
    lastSeen = other.lastSeen;
    CopyFieldText(ip2, other.ip2);
    CopyFieldText(hardware, other.hardware);
    return *this;
}

bool _devRecord::operator==(const _devRecord& other) const
{
    // lastSeen takes part, so the same device with a newer tick compares as different.
    return SameText(key, other.key) && port == other.port && ip == other.ip &&
           lastSeen == other.lastSeen && SameText(ip2, other.ip2) &&
           SameText(hardware, other.hardware);
}

// ---------------------------------------------------------------------------------------------
// CDevSearchBase

CDevSearchBase::CDevSearchBase()
    : m_AgeLimit(0),
      m_LastRoundTick(0),
      m_TickCount(0),
      m_MaxRecordCount(0),
      m_bRunning(false)
{
}

CDevSearchBase::~CDevSearchBase() = default;

bool CDevSearchBase::Search_Init()
{
    ResetStopWaker();
    return true;
}

bool CDevSearchBase::SetNICList(const NICInfoList& list)
{
    m_NICList = list;
    return true;
}

void CDevSearchBase::Search_UnInit()
{
    // The thread has to stop before the map is emptied, since a pass still running could fill it
    // again.
    if (m_bRunning.load()) Search_StopAuto();
    ClearDevList();
}

void CDevSearchBase::Search_Once()
{
    if (!m_bRunning.load()) ClearDevList();
}

bool CDevSearchBase::AddNIC(const char* name, uint32_t ip)
{
    if (name == nullptr) name = "";
    CAutoLock lock(&m_NICLock);
    for (const _nicInfo& nic : m_NICList) {
        // One match is enough: with eth0 at address A listed, both eth1 at A and eth0 at B are
        // refused.
        if (std::strncmp(nic.name, name, sizeof nic.name) == 0 || nic.ip == ip) return false;
    }
    _nicInfo nic;
    std::memset(&nic, 0, sizeof nic);
    CopyFieldText(nic.name, name);
    nic.ip = ip;
    m_NICList.push_back(nic);
    return true;
}

bool CDevSearchBase::RemoveNIC(const char* name, uint32_t ip)
{
    if (name == nullptr) name = "";
    CAutoLock lock(&m_NICLock);
    for (auto it = m_NICList.begin(); it != m_NICList.end(); ++it) {
        if (std::strncmp(it->name, name, sizeof it->name) == 0 || it->ip == ip) {
            // erase invalidates the iterator, so the search ends here; a further matching entry
            // stays in the list.
            m_NICList.erase(it);
            return true;
        }
    }
    return false;
}

bool CDevSearchBase::Search_Start(unsigned int hSearch, SearchXmlCallback xmlCallback,
                                  SearchInfoCallback infoCallback, void* user, int maxRecordCount)
{
    CStartStopGuard guard(m_StartStopLock);
    // The device lock is held from the replay to the registration, so a device found meanwhile
    // reaches the new handle with the report to every handle instead of being missed.
    CAutoLock devLock(&m_DevLock);
    // ReportAllDev works under m_DevLock too, so this call relies on the lock being re-entrant.
    // The handle lock is not held yet.
    ReportAllDev(xmlCallback, infoCallback, user);

    CAutoLock lock(&m_HandleLock);
    const bool added =
        m_SearchHandles.insert({hSearch, {hSearch, xmlCallback, infoCallback, user, maxRecordCount}})
            .second;
    if (!added) CORVELT_AbnormalOutput("ASSERT", CORVELT_SOURCE, __LINE__);  // kept the first
    // The limit is the largest value asked for: after starts with 50 and 20 it is 50, and
    // Search_Stop does not lower it.
    if (m_MaxRecordCount.load() < maxRecordCount) m_MaxRecordCount.store(maxRecordCount);
    // Only a handle that made the map non-empty is the first: a duplicate of the only handle
    // must not empty the map and start a second thread.
    if (added && m_SearchHandles.size() == 1) {
        if (m_bRunning.load()) CORVELT_AbnormalOutput("ASSERT", CORVELT_SOURCE, __LINE__);
        // Devices kept from an earlier run were replayed above and are dropped now, so the new run
        // builds its map from fresh answers. ClearDevList needs m_DevLock, which this thread
        // already owns, so the lock order holds.
        ClearDevList();
        m_bRunning.store(true);
        m_LastRoundTick = 0;
        m_TickCount.Exchange(0);
        Search_StartAuto();
    }
    return true;
}

bool CDevSearchBase::Search_Stop(unsigned int hSearch)
{
    CStartStopGuard guard(m_StartStopLock);
    bool empty = false;
    {
        // The handle lock is given back before Search_StopAuto, because a search thread that is
        // delivering a report needs it before it can end.
        CAutoLock lock(&m_HandleLock);
        auto it = m_SearchHandles.find(hSearch);
        if (it == m_SearchHandles.end()) return false;
        m_SearchHandles.erase(it);
        empty = m_SearchHandles.empty();
    }
    if (empty) {
        m_bRunning.store(false);
        Search_StopAuto();
    }
    return true;
}

void CDevSearchBase::BuildSearchResult(CXmlHelper& xml)
{
    tinyxml2::XMLElement* root = xml.AddNode("multicastSearchResult", "");
    if (root == nullptr) return;
    tinyxml2::XMLElement* types = xml.AddNode(root, "types", "");
    tinyxml2::XMLElement* series = xml.AddNode(types, "productSeries", "");
    for (const char* name : {"ORX_IPC", "ORX_DVR", "ONVIF", "HK", "DH"}) {
        xml.AddNode(series, "enum", name);
    }
    tinyxml2::XMLElement* tcpIp = xml.AddNode(root, "tcpIp", "");
    tinyxml2::XMLElement* ipAddr = xml.AddNode(tcpIp, "ipAddr", "");
    xml.SetAttribute(ipAddr, "type", "list");
    xml.AddNode(root, "port", "");
    xml.AddNode(root, "productInfo", "");
}

bool CDevSearchBase::IsHandleRegistered(unsigned int hSearch)
{
    CAutoLock lock(&m_HandleLock);
    return m_SearchHandles.find(hSearch) != m_SearchHandles.end();
}

size_t CDevSearchBase::GetHandleCount()
{
    CAutoLock lock(&m_HandleLock);
    return m_SearchHandles.size();
}

CORVELT_HTHREAD CDevSearchBase::CreateSearchThread(CORVELT_THREAD_PROC proc, uint32_t intervalMs,
                                                   const char* threadName,
                                                   const char* sourceFile, int sourceLine)
{
    // A signal left over from the previous stop would cut the new thread's waits short at once.
    ResetStopWaker();
    return CORVELT_CreateThread(proc, this, intervalMs, false, sourceFile, sourceLine, threadName);
}

void CDevSearchBase::DestroySearchThread(CORVELT_HTHREAD& thread, const char* sourceFile,
                                         int sourceLine)
{
    // Signalled first, so that a thread in a blocking wait wakes up and can end. The caller's
    // handle is cleared before the destroy, so a repeated call passes null.
    SignalStopWaker();
    CORVELT_HTHREAD t = thread;
    thread = nullptr;
    CORVELT_DestroyThread(t, sourceFile, sourceLine);
}
