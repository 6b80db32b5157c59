// CDevDovrel, search side: search handles, the periodic request and ageing threads, the
// dispatcher and the tracking of the devices that answer.
#include "devdovrel.h"

#include <cstring>

namespace {

// Ageing: a device that has not answered this long after a request is gone.
const uint64_t DEV_ANSWER_WINDOW_MS = 10000;
// Intervals of the two search threads.
const uint32_t DEV_SEARCH_INTERVAL_MS = 15000;
const uint32_t DEV_SEARCH_CHECK_INTERVAL_MS = 3000;
// A repeat of the same answer: a running time that advanced by less than this (seconds).
const uint32_t DEV_REPEAT_RUNNING_TIME_S = 5;
// Longest adapter name taken from a receive socket.
const size_t ADAPTER_NAME_MAX = 256;

std::string AdapterText(const char* adapterName)
{
    if (adapterName == nullptr) return std::string();
    return std::string(adapterName, strnlen(adapterName, ADAPTER_NAME_MAX));
}

// The first MHED_REPLY_COMPARE_SIZE bytes of two replies, the version words counted as equal.
bool SameReplyHead(const uint8_t* a, const uint8_t* b)
{
    return std::memcmp(a, b, MHED_VERSION_OFF) == 0 &&
           std::memcmp(a + MHED_COMMAND_OFF, b + MHED_COMMAND_OFF,
                       MHED_REPLY_COMPARE_SIZE - MHED_COMMAND_OFF) == 0;
}

}  // namespace

CDevDovrel::CDevDovrel()
    : m_SearchPairUse(0),
      m_DevSearchThread(nullptr),
      m_MaxRecordCount(0),
      m_pfnSetIP(nullptr),
      m_pfnRestoreDefault(nullptr),
      m_pfnNotifyInfo(nullptr),
      m_pfnOpTelnet(nullptr),
      m_NotifyInfoCount(0),
      m_DevSearchCheckThread(nullptr),
      m_LastSearchTick(0),
      m_bServerPairOpen(false),
      m_pfnSearchServer(nullptr),
      m_pSearchServerUser(nullptr),
      m_ServerSearchThread(nullptr),
      m_pfnNotifyServer(nullptr),
      m_ServerGuid(),
      m_pNotifyServerUser(nullptr),
      m_pfnSetMac(nullptr),
      m_bQuit(false),
      m_CheckNICListThread(nullptr),
      m_SearchPairState(PAIR_CLOSED),
      m_StartsInProgress(0),
      m_bDeferredWork(false),
      m_bDeferredThreadActive(false),
      m_DeferredThread(nullptr),
      m_bDestroying(false),
      m_pfnSendHook(nullptr),
      m_pSendHookUser(nullptr)
{
    std::memset(m_NotifyInfos, 0, sizeof m_NotifyInfos);
}

CDevDovrel::~CDevDovrel()
{
    // Drop every datagram and report from now on, and take the token of the deferred-work
    // thread for good so that no new one starts; then wait for a running one.
    m_bDestroying.store(true);
    while (m_bDeferredThreadActive.exchange(true)) CorveltSleepMs(1);
    if (m_DeferredThread != nullptr) {
        CORVELT_DestroyThread(m_DeferredThread, CORVELT_SOURCE, __LINE__);
        m_DeferredThread = nullptr;
    }

    // The adapter watch next, before the start/stop lock: a check may wait for that lock.
    CORVELT_HTHREAD watch = nullptr;
    {
        CAutoLock watchLock(&m_WatchLock);
        m_WatchThreadId.store(0);
        watch = m_CheckNICListThread;
        m_CheckNICListThread = nullptr;
    }
    if (watch != nullptr) CORVELT_DestroyThread(watch, CORVELT_SOURCE, __LINE__);

    CAutoLock startStop(&m_StartStopLock);
    std::vector<CORVELT_HTHREAD> threads;
    {
        CAutoLock dev(&m_DevLock);
        CAutoLock handles(&m_HandleLock);
        threads.swap(m_RetiredThreads);
        threads.push_back(m_DevSearchThread);
        threads.push_back(m_DevSearchCheckThread);
        m_DevSearchThread = nullptr;
        m_DevSearchCheckThread = nullptr;
    }
    threads.push_back(m_ServerSearchThread);
    m_ServerSearchThread = nullptr;
    for (CORVELT_HTHREAD t : threads) CORVELT_DestroyThread(t, CORVELT_SOURCE, __LINE__);

    if (m_SearchPairState.load() == PAIR_OPEN) m_SearchPair.UnInit();
    m_SearchPairState.store(PAIR_CLOSED);
    if (m_bServerPairOpen.load()) m_ServerPair.UnInit();
    m_bServerPairOpen.store(false);
}

// ---------------------------------------------------------------------------------------------
// Start and stop

bool CDevDovrel::Start_Search(uint32_t hSearch, SearchXmlCallback xmlCb, SearchInfoCallback infoCb,
                              void* user, int32_t maxRecordCount)
{
    CStartStopGuard guard(m_StartStopLock);
    AcquireSearchPair();
    {
        // The replay and the registration under one hold of the device lock: a reply handled
        // in between would be reported to the others and never to this listener.
        CAutoLock dev(&m_DevLock);
        // Counts as a user of the search while its replay runs: a callback of the replay that
        // stops the last registered handle must not end the search this handle is joining.
        ++m_StartsInProgress;
        for (uint64_t key : DeviceKeys()) {
            // A callback of this replay may have changed the map.
            auto it = m_DevMap.find(key);
            if (it == m_DevMap.end()) continue;
            NotifyDevice(true, it->second.reply.data(), it->second.length, DEV_STATE_ONLINE,
                         it->second.adapterName.c_str(), xmlCb, infoCb, user);
        }
        --m_StartsInProgress;
        CAutoLock handles(&m_HandleLock);
        if (m_HandleMap.find(hSearch) == m_HandleMap.end()) {
            m_HandleMap[hSearch] = _searchHandleInfo{hSearch, xmlCb, infoCb, user, maxRecordCount};
        }
        if (m_MaxRecordCount.load() < maxRecordCount) m_MaxRecordCount.store(maxRecordCount);
        if (m_DevSearchThread == nullptr && m_DevSearchCheckThread == nullptr) {
            m_LastSearchTick.store(CorveltTickMs());
        }
        if (m_DevSearchThread == nullptr) {
            m_DevSearchThread = CORVELT_CreateThread(DevSearchThreadProc, this, DEV_SEARCH_INTERVAL_MS,
                                                     false, CORVELT_SOURCE, __LINE__, "devsearch");
        }
        if (m_DevSearchCheckThread == nullptr) {
            m_DevSearchCheckThread =
                CORVELT_CreateThread(DevSearchCheckThreadProc, this, DEV_SEARCH_CHECK_INTERVAL_MS,
                                     false, CORVELT_SOURCE, __LINE__, "devsearch_check");
        }
    }
    if (guard.Holds()) DrainDeferredWork();
    return true;
}

bool CDevDovrel::Stop_Search(uint32_t hSearch)
{
    CStartStopGuard guard(m_StartStopLock);
    std::vector<CORVELT_HTHREAD> threads;
    {
        CAutoLock dev(&m_DevLock);
        _searchHandleInfo info{};
        bool empty = false;
        {
            CAutoLock handles(&m_HandleLock);
            auto it = m_HandleMap.find(hSearch);
            if (it == m_HandleMap.end()) return false;
            info = it->second;
            m_HandleMap.erase(it);
            empty = m_HandleMap.empty();
        }
        for (uint64_t key : DeviceKeys()) {
            auto it = m_DevMap.find(key);
            if (it == m_DevMap.end()) continue;
            NotifyDevice(true, it->second.reply.data(), it->second.length, DEV_STATE_OFFLINE,
                         it->second.adapterName.c_str(), info.xmlCallback, info.infoCallback,
                         info.pUser);
        }
        if (empty) {
            CAutoLock handles(&m_HandleLock);
            // A callback of the goodbye may have started a search again, and a search may be
            // in its replay; they keep the threads and the devices they were replayed.
            if (m_HandleMap.empty() && m_StartsInProgress == 0) {
                if (m_DevSearchThread != nullptr) threads.push_back(m_DevSearchThread);
                if (m_DevSearchCheckThread != nullptr) threads.push_back(m_DevSearchCheckThread);
                m_DevSearchThread = nullptr;
                m_DevSearchCheckThread = nullptr;
                m_DevMap.clear();
            }
        }
        if (!guard.Holds()) {
            // Inside a host callback: the thread we are on, or one that waits for the lock we
            // hold, may be among them. They end later, outside every lock.
            m_RetiredThreads.insert(m_RetiredThreads.end(), threads.begin(), threads.end());
            threads.clear();
        }
    }
    for (CORVELT_HTHREAD t : threads) CORVELT_DestroyThread(t, CORVELT_SOURCE, __LINE__);
    ReleaseSearchPair();
    if (guard.Holds()) {
        DrainDeferredWork();
    } else {
        ScheduleDeferredWork();
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Search pair

bool CDevDovrel::SendToSearchGroup(const char* buf, int len)
{
    SearchSendHook hook = m_pfnSendHook.load();
    if (hook != nullptr) return hook(m_pSendHookUser.load(), buf, len);
    return m_SearchPair.SendToSendGroup(buf, len);
}

void CDevDovrel::SetSearchSendHookForTest(SearchSendHook hook, void* user)
{
    CAutoLock startStop(&m_StartStopLock);
    m_pSendHookUser.store(user);
    m_pfnSendHook.store(hook);
}

void CDevDovrel::AcquireSearchPair()
{
    m_SearchPairUse.Increment();
    if (IsInDeviceReport()) {
        ScheduleDeferredWork();
    } else {
        CAutoLock startStop(&m_StartStopLock);
        UpdateSearchPair();
    }
}

void CDevDovrel::ReleaseSearchPair()
{
    m_SearchPairUse.Decrement();
    if (IsInDeviceReport()) {
        ScheduleDeferredWork();
    } else {
        CAutoLock startStop(&m_StartStopLock);
        UpdateSearchPair();
    }
}

void CDevDovrel::ReopenSearchPair()
{
    if (IsInDeviceReport()) return;
    CAutoLock startStop(&m_StartStopLock);
    if (m_SearchPairState.load() == PAIR_OPEN) {
        m_SearchPair.UnInit();
        m_SearchPair.Init(MHED_SEARCH_GROUP, MHED_ANSWER_GROUP, MHED_SEARCH_PORT, this);
    }
}

void CDevDovrel::UpdateSearchPair()
{
    const bool wanted = m_SearchPairUse.Get() > 0 && !m_bDestroying.load();
    const int state = m_SearchPairState.load();
    if (m_SearchPair.IsReceiveThread() && (wanted != (state != PAIR_CLOSED))) {
        // The pair cannot open or close itself from one of its own receive threads.
        ScheduleDeferredWork();
        return;
    }
    if (wanted && state == PAIR_CLOSED) {
        if (m_pfnSendHook.load() != nullptr) {
            m_SearchPairState.store(PAIR_OPEN_HOOKED);
        } else {
            m_SearchPair.Init(MHED_SEARCH_GROUP, MHED_ANSWER_GROUP, MHED_SEARCH_PORT, this);
            m_SearchPairState.store(PAIR_OPEN);
        }
    } else if (!wanted && state != PAIR_CLOSED) {
        if (state == PAIR_OPEN) m_SearchPair.UnInit();
        m_SearchPairState.store(PAIR_CLOSED);
    }
}

// ---------------------------------------------------------------------------------------------
// Deferred work of calls made from inside host callbacks

void CDevDovrel::ScheduleDeferredWork()
{
    m_bDeferredWork.store(true);
    if (m_bDeferredThreadActive.exchange(true)) return;  // one runs and will see the flag
    // We hold the token: an earlier thread has finished its work (it gave the token back as
    // its last step), so joining it cannot wait for anything of ours.
    if (m_DeferredThread != nullptr) {
        CORVELT_DestroyThread(m_DeferredThread, CORVELT_SOURCE, __LINE__);
        m_DeferredThread = nullptr;
    }
    // Started suspended so that the handle is stored before the thread can give the token back.
    m_DeferredThread = CORVELT_CreateRunOneThread(DeferredWorkThreadProc, this, true, CORVELT_SOURCE,
                                                  __LINE__, "devsearch_stop");
    if (m_DeferredThread == nullptr) {
        m_bDeferredThreadActive.store(false);
        return;
    }
    CORVELT_ResumeThread(m_DeferredThread);
}

void CDevDovrel::DeferredWorkThreadProc(void* owner)
{
    auto* self = static_cast<CDevDovrel*>(owner);
    if (self == nullptr) return;
    for (;;) {
        {
            // Blocking here is safe: no holder of the start/stop lock ever waits for this thread.
            CAutoLock startStop(&self->m_StartStopLock);
            self->DrainDeferredWork();
        }
        self->m_bDeferredThreadActive.store(false);
        // Work that came after the drain, whose scheduler saw the token taken.
        if (!self->m_bDeferredWork.load() || self->m_bDeferredThreadActive.exchange(true)) return;
    }
}

void CDevDovrel::DrainDeferredWork()
{
    m_bDeferredWork.store(false);
    std::vector<CORVELT_HTHREAD> threads;
    {
        CAutoLock dev(&m_DevLock);
        threads.swap(m_RetiredThreads);
    }
    for (CORVELT_HTHREAD t : threads) CORVELT_DestroyThread(t, CORVELT_SOURCE, __LINE__);
    UpdateSearchPair();
}

// ---------------------------------------------------------------------------------------------
// Threads

void CDevDovrel::DevSearchThreadProc(void* owner)
{
    if (owner != nullptr) static_cast<CDevDovrel*>(owner)->DevSearchProc();
}

void CDevDovrel::DevSearchCheckThreadProc(void* owner)
{
    if (owner != nullptr) static_cast<CDevDovrel*>(owner)->DevSearchCheckProc();
}

void CDevDovrel::DevSearchProc()
{
    char request[MHED_SEARCH_SIZE];
    const size_t len = MhedBuildSearchRequest(request, sizeof request, MHED_VER_REQUEST);
    m_LastSearchTick.store(CorveltTickMs());
    {
        CAutoLock dev(&m_DevLock);
        for (auto& entry : m_DevMap) entry.second.seen = false;
    }
    SendToSearchGroup(request, static_cast<int>(len));
}

void CDevDovrel::DevSearchCheckProc()
{
    AgeDevices(CorveltTickMs());
}

void CDevDovrel::AgeDevices(uint64_t now)
{
    // The time is tested under the device lock: "devsearch" notes the time of a request before
    // it clears the seen flags under that lock, so a check never sees the cleared flags with the
    // time of the request before (which would report every device gone at once).
    CAutoLock dev(&m_DevLock);
    const uint64_t last = m_LastSearchTick.load();
    if (now < last || now - last < DEV_ANSWER_WINDOW_MS) return;
    for (uint64_t key : DeviceKeys()) {
        auto it = m_DevMap.find(key);
        if (it == m_DevMap.end() || it->second.seen) continue;
        // Forget it first: the report's callbacks then see the map without it.
        _dovrelDevice gone = std::move(it->second);
        m_DevMap.erase(it);
        NotifyDevice(false, gone.reply.data(), gone.length, DEV_STATE_OFFLINE,
                     gone.adapterName.c_str(), nullptr, nullptr, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

void CDevDovrel::OnRecvMsg(char* buf, int len, const char* adapterName, bool fromRcvGroup,
                           uint32_t adapterIp, const uint8_t* mac)
{
    if (m_bQuit.load() || m_bDestroying.load()) return;
    if (buf == nullptr || len < 0) return;
    MhedCommand command;
    if (!MhedCheckDatagram(buf, static_cast<size_t>(len), &command)) return;
    switch (command) {
    case MHED_CMD_SEARCH:
        OnSearchRequest(buf, len, adapterName, fromRcvGroup, adapterIp, mac);
        break;
    case MHED_CMD_SEARCH_REPLY:
        OnSearchReply(buf, len, adapterName);
        break;
    case MHED_CMD_SET_IP:
        OnSetIPRequest(buf, len, fromRcvGroup);
        break;
    case MHED_CMD_SET_MAC:
        OnSetMacRequest(buf, len, fromRcvGroup);
        break;
    case MHED_CMD_RESTORE_DEFAULT:
        OnRestoreDefaultRequest(buf, len, fromRcvGroup);
        break;
    case MHED_CMD_TELNET_ON:
        OnTelnetRequest(buf, len, fromRcvGroup, true);
        break;
    case MHED_CMD_TELNET_OFF:
        OnTelnetRequest(buf, len, fromRcvGroup, false);
        break;
    case MHED_CMD_SERVER_QUERY:
        OnServerQuery(buf, len, adapterName, adapterIp, mac);
        break;
    case MHED_CMD_SERVER_REPLY:
        OnServerAnnouncement(buf, len);
        break;
    }
}

void CDevDovrel::OnSearchReply(char* buf, int len, const char* adapterName)
{
    // The dispatcher checked magic, command and len >= MHED_REPLY_BASE_SIZE.
    const uint8_t* reply = reinterpret_cast<const uint8_t*>(buf);
    const size_t size = static_cast<size_t>(len);
    const std::string adapter = AdapterText(adapterName);

    // A reply that is reported is taken in two holds of the device lock: the first only looks
    // which reports it needs; they are made outside the lock (the document is most of a
    // report's cost, and the other adapters' receive threads wait for this lock); the second
    // takes the reply as if it had come just then, and uses the reports made where they fit.
    std::string need[2];
    int needCount = 0;
    {
        CAutoLock dev(&m_DevLock);
        if (TakeSearchReply(reply, size, adapter, nullptr, 0, need, &needCount)) return;
    }
    _reportAhead ahead[2];
    for (int i = 0; i < needCount; ++i) MakeReportAhead(reply, len, need[i], ahead[i]);
    CAutoLock dev(&m_DevLock);
    TakeSearchReply(reply, size, adapter, ahead, needCount, nullptr, nullptr);
}

namespace {

const _reportAhead* AheadFor(const _reportAhead* ahead, int count, const std::string& adapter)
{
    for (int i = 0; i < count; ++i)
        if (ahead[i].adapterName == adapter) return &ahead[i];
    return nullptr;
}

}  // namespace

bool CDevDovrel::TakeSearchReply(const uint8_t* reply, size_t size, const std::string& adapter,
                                 const _reportAhead* ahead, int aheadCount, std::string* need,
                                 int* needCount)
{
    {
        CAutoLock handles(&m_HandleLock);
        if (m_HandleMap.empty()) return true;
    }
    uint8_t devMac[MHED_MAC_SIZE];
    if (!MhedGetBytes(reply, size, MHED_REPLY_MAC_OFF, devMac, sizeof devMac)) return true;
    const uint64_t key = MacToKey(devMac);
    const int32_t len = static_cast<int32_t>(size);

    auto it = m_DevMap.find(key);
    if (it == m_DevMap.end()) {
        if (static_cast<int64_t>(m_DevMap.size()) >= m_MaxRecordCount.load()) return true;
        if (need != nullptr) {
            need[0] = adapter;
            *needCount = 1;
            return false;
        }
        _dovrelDevice& e = m_DevMap[key];
        e.reply.assign(reply, reply + size);
        e.length = len;
        e.seen = true;
        e.adapterName = adapter;
        NotifyDevice(false, e.reply.data(), e.length, DEV_STATE_ONLINE, e.adapterName.c_str(),
                     nullptr, nullptr, nullptr, AheadFor(ahead, aheadCount, e.adapterName));
        return true;
    }

    _dovrelDevice& e = it->second;
    const size_t storedSize = static_cast<size_t>(e.length);
    const uint32_t version = MhedGetU32(reply, size, MHED_VERSION_OFF);
    bool unchanged = version < MhedGetU32(e.reply.data(), storedSize, MHED_VERSION_OFF);
    if (!unchanged && version >= MHED_VER_TIME && len == e.length) {
        const uint32_t running = MhedGetU32(reply, size, MHED_REPLY_RUNNINGTIME_OFF);
        const uint32_t stored = MhedGetU32(e.reply.data(), storedSize, MHED_REPLY_RUNNINGTIME_OFF);
        unchanged = running != 0 && running - stored < DEV_REPEAT_RUNNING_TIME_S;
    }
    if (!unchanged) unchanged = SameReplyHead(reply, e.reply.data());
    if (unchanged) {
        e.seen = true;
        return true;
    }
    if (need != nullptr) {
        need[0] = adapter;
        *needCount = 1;
        if (adapter != e.adapterName) {
            need[1] = e.adapterName;  // the goodbye under the old adapter carries the new reply
            *needCount = 2;
        }
        return false;
    }

    e.seen = true;
    e.reply.assign(reply, reply + size);
    e.length = len;
    if (adapter != e.adapterName) {
        NotifyDevice(false, e.reply.data(), e.length, DEV_STATE_OFFLINE, e.adapterName.c_str(),
                     nullptr, nullptr, nullptr, AheadFor(ahead, aheadCount, e.adapterName));
        // A callback may have stopped the search and emptied the map.
        it = m_DevMap.find(key);
        if (it == m_DevMap.end()) return true;
        it->second.adapterName = adapter;
        NotifyDevice(false, it->second.reply.data(), it->second.length, DEV_STATE_ONLINE,
                     it->second.adapterName.c_str(), nullptr, nullptr, nullptr,
                     AheadFor(ahead, aheadCount, adapter));
    } else {
        NotifyDevice(false, e.reply.data(), e.length, DEV_STATE_CHANGED, e.adapterName.c_str(),
                     nullptr, nullptr, nullptr, AheadFor(ahead, aheadCount, adapter));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Helpers and views

uint64_t CDevDovrel::MacToKey(const uint8_t* mac)
{
    if (mac == nullptr) return 0;
    uint64_t key = 0;
    for (size_t i = 0; i < MHED_MAC_SIZE; ++i) key |= static_cast<uint64_t>(mac[i]) << (8 * i);
    return key;
}

std::vector<uint64_t> CDevDovrel::DeviceKeys() const
{
    std::vector<uint64_t> keys;
    keys.reserve(m_DevMap.size());
    for (const auto& entry : m_DevMap) keys.push_back(entry.first);
    return keys;
}

size_t CDevDovrel::GetDeviceCount()
{
    CAutoLock dev(&m_DevLock);
    return m_DevMap.size();
}

void CDevDovrel::ForgetDevicesForTest()
{
    CAutoLock dev(&m_DevLock);
    m_DevMap.clear();
}

size_t CDevDovrel::GetHandleCount()
{
    CAutoLock handles(&m_HandleLock);
    return m_HandleMap.size();
}

bool CDevDovrel::IsSearching()
{
    CAutoLock handles(&m_HandleLock);
    return m_DevSearchThread != nullptr && m_DevSearchCheckThread != nullptr;
}
