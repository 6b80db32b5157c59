// CDevDovrel, server roles. The notify-server role answers every server query with an
// announcement of this host (its GUID, the address and MAC of the adapter that heard the query
// and what the host's notifyServerInfos document says); the search-server role sends a server
// query every 3000 ms ("serversearch"), keeps the servers that answer and reports each one that
// is new, changes or falls silent as a multicastSearchServerResult document.
//
// Both roles use the server pair ("234.55.55.57" / "234.55.55.58" : 23457). It is open while
// either role runs: starting a role closes and reopens it on the adapters that are up now, and
// stopping a role closes it only when the other role does not run. Host-level starts and stops
// are serialised by m_ServerRoleLock, which is never taken on a thread inside a host callback:
// there a start or stop is queued, in order, and run by the short-lived "serverrole" thread
// (a host-level call runs what is queued before its own work). m_ServerLock guards the server
// map and the GUID; server reports are made with it held, the notify-server callback without a
// lock, and every host callback inside a CDeviceReportScope.
#include "devdovrel.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "xmlhelper.h"

namespace {

const uint32_t SERVER_SEARCH_INTERVAL_MS = 3000;
// A server not heard for more than this is gone.
const int32_t SERVER_SILENCE_MS = 10000;
// Room that the host's notify-server callback gets for its notifyServerInfos document.
const int NOTIFY_SERVER_BUFFER_SIZE = 8192;
// Servers kept at most: announcements of further new servers are dropped until some age out,
// so a flood of made-up GUIDs cannot grow the map without bound.
const size_t SERVER_MAP_MAX = 4096;

const char NOTIFY_SERVER_ROOT[] = "notifyServerInfos";
const char SERVER_RESULT_ROOT[] = "multicastSearchServerResult";
const char USED_TRUE[] = "true";

enum { OP_START_NOTIFY = 1, OP_STOP_NOTIFY, OP_START_SEARCH, OP_STOP_SEARCH };

void LogLine(const char* text, const char* function, int line)
{
    if (CLogWrapper::GetLevel() <= CLogWrapper::LOG_LEVEL_DEBUG) {
        CLogWrapper::Log(CLogWrapper::LOG_LEVEL_DEBUG, text, CORVELT_SOURCE, function, line);
    }
}

std::string GuidText(const unsigned char* id)
{
    GUID guid;
    MhedGuidFromBytes(id, guid);
    return GuidToString(guid);
}

// Characters that XML 1.0 allows nowhere become '?'; the XML helper escapes the rest.
std::string XmlSafeText(std::string text)
{
    for (char& c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') c = '?';
    }
    return text;
}

void ServerMacText(const _serverInfo& record, char (&out)[18])
{
    std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", record.mac[0], record.mac[1],
                  record.mac[2], record.mac[3], record.mac[4], record.mac[5]);
}

std::string BuildServerResult(const _serverInfo& record, const char* macText)
{
    CXmlHelper xml;
    tinyxml2::XMLElement* root = xml.AddNodeToRoot(SERVER_RESULT_ROOT, "", false);
    xml.DeleteChildren(root);  // a container: no text node
    xml.AddNode(root, "used", record.used == 1 ? "true" : "false");
    xml.AddNode(root, "id", GuidText(record.id));
    xml.AddNode(root, "ip", XmlSafeText(MhedServerInfoIpText(record)));
    xml.AddNode(root, "port", std::to_string(record.port));
    xml.AddNode(root, "type", std::to_string(record.type));
    xml.AddNode(root, "version", XmlSafeText(MhedServerInfoVersionText(record)));
    xml.AddNode(root, "mac", std::string(macText));
    return xml.ToString();
}

}  // namespace

// The role operations proper, on the engine's members.
struct CServerRoleImpl {
    // ---- Host-level operations (m_ServerRoleLock held, not inside a host callback) -----------

    static void OpenPair(CDevDovrel& e)
    {
        if (e.m_pfnServerSendHook.load() == nullptr) {
            e.m_ServerPair.Init(MHED_SERVER_GROUP, MHED_SERVER_ANSWER_GROUP, MHED_SERVER_PORT, &e);
        }
        e.m_bServerPairOpen.store(true);
    }

    static void ClosePair(CDevDovrel& e)
    {
        if (!e.m_bServerPairOpen.load()) return;
        e.m_ServerPair.UnInit();  // nothing to close when the hook stood in for the pair
        e.m_bServerPairOpen.store(false);
    }

    static void StartNotify(CDevDovrel& e, NotifyServerCallback cb, void* user)
    {
        ClosePair(e);
        GUID guid;
        if (!CreateGuid(&guid)) CreateTimeGuid(&guid);
        {
            CAutoLock server(&e.m_ServerLock);
            e.m_ServerGuid = guid;
        }
        // Set while the pair is closed, so that no query meets the new callback with the old
        // user pointer. A null argument keeps the earlier value.
        if (user != nullptr) e.m_pNotifyServerUser.store(user);
        if (cb != nullptr) e.m_pfnNotifyServer.store(cb);
        OpenPair(e);
        e.m_bNotifyServerRole.store(true);
    }

    static void StopNotify(CDevDovrel& e)
    {
        if (!e.m_bNotifyServerRole.load()) return;
        e.m_pfnNotifyServer.store(nullptr);  // the user pointer stays
        if (!e.m_bSearchServerRole.load()) ClosePair(e);
        e.m_bNotifyServerRole.store(false);
    }

    static void StartSearch(CDevDovrel& e, SearchServerCallback cb, void* user)
    {
        ClosePair(e);
        OpenPair(e);
        {
            CAutoLock server(&e.m_ServerLock);
            e.m_pSearchServerUser.store(user);
            e.m_pfnSearchServer.store(cb);
        }
        if (e.m_ServerSearchThread != nullptr) {
            CORVELT_DestroyThread(e.m_ServerSearchThread, CORVELT_SOURCE, __LINE__);
            e.m_ServerSearchThread = nullptr;
        }
        e.m_ServerSearchThread =
            CORVELT_CreateThread(CDevDovrel::ServerSearchThreadProc, &e, SERVER_SEARCH_INTERVAL_MS,
                                 false, CORVELT_SOURCE, __LINE__, "serversearch");
        e.m_bSearchServerRole.store(true);
        // Servers already known stay.
    }

    static void StopSearch(CDevDovrel& e)
    {
        if (e.m_ServerSearchThread != nullptr) {
            CORVELT_DestroyThread(e.m_ServerSearchThread, CORVELT_SOURCE, __LINE__);
            e.m_ServerSearchThread = nullptr;
        }
        if (!e.m_bNotifyServerRole.load()) ClosePair(e);
        CAutoLock server(&e.m_ServerLock);
        // Every known server is gone for the callback that is still set; a callback may change
        // the map, so each is looked up again.
        for (const std::string& key : Keys(e)) {
            auto it = e.m_ServerMap.find(key);
            if (it == e.m_ServerMap.end()) continue;
            const _serverInfo record = it->second.record;
            e.m_ServerMap.erase(it);
            e.NotifyServer(record, DEV_STATE_OFFLINE);
        }
        e.m_ServerMap.clear();
        e.m_pfnSearchServer.store(nullptr);  // the user pointer stays
        e.m_bSearchServerRole.store(false);
    }

    static void Run(CDevDovrel& e, const CDevDovrel::_serverRoleCall& call)
    {
        switch (call.op) {
        case OP_START_NOTIFY:
            StartNotify(e, call.notifyCb, call.user);
            break;
        case OP_STOP_NOTIFY:
            StopNotify(e);
            break;
        case OP_START_SEARCH:
            StartSearch(e, call.searchCb, call.user);
            break;
        case OP_STOP_SEARCH:
            StopSearch(e);
            break;
        }
    }

    // Runs the queued calls in order, also those that their own callbacks queue meanwhile.
    static void Drain(CDevDovrel& e)
    {
        for (;;) {
            CDevDovrel::_serverRoleCall call{};
            {
                CAutoLock calls(&e.m_ServerRoleCallLock);
                if (e.m_ServerRoleCalls.empty()) return;
                call = e.m_ServerRoleCalls.front();
                e.m_ServerRoleCalls.erase(e.m_ServerRoleCalls.begin());
            }
            Run(e, call);
        }
    }

    // ---- Calls made inside a host callback ----------------------------------------------------

    static void Queue(CDevDovrel& e, int op, NotifyServerCallback notifyCb, SearchServerCallback searchCb,
                      void* user)
    {
        if (e.m_bDestroying.load()) return;
        {
            CAutoLock calls(&e.m_ServerRoleCallLock);
            e.m_ServerRoleCalls.push_back(CDevDovrel::_serverRoleCall{op, notifyCb, searchCb, user});
        }
        ScheduleWorker(e);
    }

    static bool HasCalls(CDevDovrel& e)
    {
        CAutoLock calls(&e.m_ServerRoleCallLock);
        return !e.m_ServerRoleCalls.empty();
    }

    static void ScheduleWorker(CDevDovrel& e)
    {
        if (e.m_bDestroying.load()) return;
        if (e.m_bServerWorkerActive.exchange(true)) return;  // one runs and will see the call
        // With the token taken, an earlier worker has given it back as its last step: joining
        // it waits for nothing of ours.
        if (e.m_ServerWorkerThread != nullptr) {
            CORVELT_DestroyThread(e.m_ServerWorkerThread, CORVELT_SOURCE, __LINE__);
            e.m_ServerWorkerThread = nullptr;
        }
        // Suspended until its handle is stored, so it cannot give the token back before.
        e.m_ServerWorkerThread =
            CORVELT_CreateRunOneThread(WorkerProc, &e, true, CORVELT_SOURCE, __LINE__, "serverrole");
        if (e.m_ServerWorkerThread == nullptr) {
            // The calls stay queued for the next host-level start or stop.
            e.m_bServerWorkerActive.store(false);
            return;
        }
        CORVELT_ResumeThread(e.m_ServerWorkerThread);
    }

    static void WorkerProc(void* owner)
    {
        auto* e = static_cast<CDevDovrel*>(owner);
        if (e == nullptr) return;
        for (;;) {
            {
                // The start/stop lock keeps the engine's destructor from running its clean-up
                // while a queued call opens the pair or starts "serversearch"; nobody who holds
                // it waits for this thread.
                CAutoLock startStop(&e->m_StartStopLock);
                if (!e->m_bDestroying.load()) {
                    CAutoLock role(&e->m_ServerRoleLock);
                    Drain(*e);
                }
            }
            e->m_bServerWorkerActive.store(false);
            // A call queued after the drain, whose caller saw the token taken.
            if (e->m_bDestroying.load() || !HasCalls(*e) || e->m_bServerWorkerActive.exchange(true)) return;
        }
    }

    // ---- Shared -------------------------------------------------------------------------------

    // Snapshot of the server keys in ascending order (m_ServerLock held).
    static std::vector<std::string> Keys(CDevDovrel& e)
    {
        std::vector<std::string> keys;
        keys.reserve(e.m_ServerMap.size());
        for (const auto& entry : e.m_ServerMap) keys.push_back(entry.first);
        return keys;
    }

    static bool Send(CDevDovrel& e, const char* buf, int len, bool announcement)
    {
        CDevDovrel::ServerSendHook hook = e.m_pfnServerSendHook.load();
        if (hook != nullptr) return hook(e.m_pServerSendHookUser.load(), buf, len, announcement);
        return announcement ? e.m_ServerPair.SendServerReply(buf, len)
                            : e.m_ServerPair.SendToSendGroup(buf, len);
    }
};

// ---------------------------------------------------------------------------------------------
// Start and stop

bool CDevDovrel::Start_Notify_Server(NotifyServerCallback cb, void* user)
{
    LogLine("CDevDovrel::Start_Notify_Server", __PRETTY_FUNCTION__, __LINE__);
    if (IsInDeviceReport()) {
        CServerRoleImpl::Queue(*this, OP_START_NOTIFY, cb, nullptr, user);
        return true;
    }
    CAutoLock role(&m_ServerRoleLock);
    CServerRoleImpl::Drain(*this);
    CServerRoleImpl::StartNotify(*this, cb, user);
    return true;
}

void CDevDovrel::Stop_Notify_Server()
{
    LogLine("CDevDovrel::Stop_Notify_Server", __PRETTY_FUNCTION__, __LINE__);
    if (IsInDeviceReport()) {
        CServerRoleImpl::Queue(*this, OP_STOP_NOTIFY, nullptr, nullptr, nullptr);
        return;
    }
    CAutoLock role(&m_ServerRoleLock);
    CServerRoleImpl::Drain(*this);
    CServerRoleImpl::StopNotify(*this);
}

bool CDevDovrel::Start_Search_Server(SearchServerCallback cb, void* user)
{
    if (IsInDeviceReport()) {
        CServerRoleImpl::Queue(*this, OP_START_SEARCH, nullptr, cb, user);
        return true;
    }
    CAutoLock role(&m_ServerRoleLock);
    CServerRoleImpl::Drain(*this);
    CServerRoleImpl::StartSearch(*this, cb, user);
    return true;
}

void CDevDovrel::Stop_SearchServer()
{
    LogLine("Stop_SearchServer", __PRETTY_FUNCTION__, __LINE__);
    if (IsInDeviceReport()) {
        CServerRoleImpl::Queue(*this, OP_STOP_SEARCH, nullptr, nullptr, nullptr);
        return;
    }
    CAutoLock role(&m_ServerRoleLock);
    CServerRoleImpl::Drain(*this);
    CServerRoleImpl::StopSearch(*this);
}

CServerRoleWorkerGuard::~CServerRoleWorkerGuard()
{
    // The engine's destructor body has run: m_bDestroying is set, so no worker starts any more
    // and a running one does nothing; wait for it and join it.
    CDevDovrel& e = *m_pOwner;
    e.m_bDestroying.store(true);
    while (e.m_bServerWorkerActive.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (e.m_ServerWorkerThread != nullptr) {
        CORVELT_DestroyThread(e.m_ServerWorkerThread, CORVELT_SOURCE, __LINE__);
        e.m_ServerWorkerThread = nullptr;
    }
    // Left by nobody normally (the body ends them), but never left running.
    if (e.m_ServerSearchThread != nullptr) {
        CORVELT_DestroyThread(e.m_ServerSearchThread, CORVELT_SOURCE, __LINE__);
        e.m_ServerSearchThread = nullptr;
    }
    if (e.m_bServerPairOpen.load()) {
        e.m_ServerPair.UnInit();
        e.m_bServerPairOpen.store(false);
    }
}

// ---------------------------------------------------------------------------------------------
// Search-server role

void CDevDovrel::ServerSearchThreadProc(void* owner)
{
    if (owner != nullptr) static_cast<CDevDovrel*>(owner)->ServerSearchProc();
}

void CDevDovrel::ServerSearchProc()
{
    char query[MHED_SERVER_QUERY_SIZE];
    const size_t len = MhedBuildServerQuery(query, sizeof query, MHED_VER_SERVER);
    CServerRoleImpl::Send(*this, query, static_cast<int>(len), false);
    AgeServers(CorveltTickMs());
}

void CDevDovrel::AgeServers(uint64_t now)
{
    CAutoLock server(&m_ServerLock);
    for (const std::string& key : CServerRoleImpl::Keys(*this)) {
        auto it = m_ServerMap.find(key);
        if (it == m_ServerMap.end()) continue;
        // Signed: a server heard after `now` was taken is not silent.
        const int32_t silent = static_cast<int32_t>(static_cast<uint32_t>(now - it->second.lastHeard));
        if (silent <= SERVER_SILENCE_MS) continue;
        // Forgotten first: the report's callback sees the map without it.
        const _serverInfo record = it->second.record;
        m_ServerMap.erase(it);
        NotifyServer(record, DEV_STATE_OFFLINE);
    }
}

void CDevDovrel::OnServerAnnouncement(char* buf, int len)
{
    if (buf == nullptr || len < 0) return;
    _serverInfo record;
    if (!MhedParseServerReply(buf, static_cast<size_t>(len), &record)) return;

    CAutoLock server(&m_ServerLock);
    if (m_pfnSearchServer.load() == nullptr) return;
    // The GUID text followed by the ip text (at most the field's 64 characters).
    const std::string key = GuidText(record.id) + MhedServerInfoIpText(record);
    const uint64_t now = CorveltTickMs();
    auto it = m_ServerMap.find(key);
    if (it == m_ServerMap.end()) {
        if (m_ServerMap.size() >= SERVER_MAP_MAX) return;
        _serverEntry& entry = m_ServerMap[key];
        entry.record = record;
        entry.lastHeard = now;
        NotifyServer(record, DEV_STATE_ONLINE);
        return;
    }
    it->second.lastHeard = now;
    if (std::memcmp(&it->second.record, &record, sizeof record) == 0) return;
    it->second.record = record;
    NotifyServer(record, DEV_STATE_CHANGED);
}

void CDevDovrel::NotifyServer(const _serverInfo& record, int state)
{
    if (m_bDestroying.load()) return;
    // The caller holds m_ServerLock, under which the callback and its user pointer change.
    SearchServerCallback cb = m_pfnSearchServer.load();
    if (cb == nullptr) return;
    char mac[18];
    ServerMacText(record, mac);
    const std::string xml = BuildServerResult(record, mac);
    CDeviceReportScope scope;
    cb(mac, state, xml.c_str(), m_pSearchServerUser.load());
}

// ---------------------------------------------------------------------------------------------
// Notify-server role

void CDevDovrel::OnServerQuery(char* buf, int len, const char* adapterName, uint32_t adapterIp,
                               const uint8_t* mac)
{
    (void)buf;  // any query of at least 140 bytes, whatever its version or group
    (void)len;
    (void)adapterName;
    NotifyServerCallback cb = m_pfnNotifyServer.load();
    if (cb == nullptr) return;
    void* user = m_pNotifyServerUser.load();

    _serverInfo record;
    std::memset(&record, 0, sizeof record);
    {
        CAutoLock server(&m_ServerLock);
        MhedGuidToBytes(m_ServerGuid, record.id);
    }
    char ip[16];
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", adapterIp & 0xFFu, (adapterIp >> 8) & 0xFFu,
                  (adapterIp >> 16) & 0xFFu, (adapterIp >> 24) & 0xFFu);
    MhedServerInfoSetIp(record, ip);
    if (mac != nullptr) std::memcpy(record.mac, mac, MHED_MAC_SIZE);

    std::vector<char> text(NOTIFY_SERVER_BUFFER_SIZE, 0);
    bool filled;
    {
        CDeviceReportScope scope;
        filled = cb(text.data(), NOTIFY_SERVER_BUFFER_SIZE, user);
    }
    if (!filled) return;
    // Up to the first NUL, never beyond the buffer.
    const size_t textLen = strnlen(text.data(), text.size());
    if (textLen == 0) return;
    CXmlHelper xml(text.data(), static_cast<unsigned int>(textLen));
    tinyxml2::XMLElement* info = xml.FindElement(NOTIFY_SERVER_ROOT);
    if (info == nullptr) return;

    std::string used;
    xml.GetText(info, "used", used);
    record.used = used == USED_TRUE ? 1 : 0;
    unsigned int port = 0;
    xml.GetText(info, "port", port);  // absent: 0
    record.port = static_cast<uint16_t>(port & 0xFFFFu);
    std::string version;
    xml.GetText(info, "version", version);
    MhedServerInfoSetVersion(record, version.c_str());  // at most 75 characters
    unsigned int type = 0;
    xml.GetText(info, "type", type);
    record.type = type;

    char announcement[MHED_SERVER_REPLY_SIZE];
    const size_t n = MhedBuildServerReply(announcement, sizeof announcement, record, MHED_VER_SERVER);
    if (n == 0) return;
    CServerRoleImpl::Send(*this, announcement, static_cast<int>(n), true);
}

// ---------------------------------------------------------------------------------------------
// Observation and test hooks

void CDevDovrel::SetServerSendHookForTest(ServerSendHook hook, void* user)
{
    CAutoLock role(&m_ServerRoleLock);
    m_pServerSendHookUser.store(user);
    m_pfnServerSendHook.store(hook);
}

size_t CDevDovrel::GetServerCount()
{
    CAutoLock server(&m_ServerLock);
    return m_ServerMap.size();
}

GUID CDevDovrel::GetServerGuid()
{
    CAutoLock server(&m_ServerLock);
    return m_ServerGuid;
}
