// CDevDovrel: the engine of the maker's own multicast protocol ("MHED").
//
// One instance (g_DevDovrel) does everything the own protocol needs: device search with ageing
// and reports (devdovrel.cpp, devdovrel_report.cpp), the device commands set IP / set MAC /
// restore default, the notify role, the two server roles, the adapter watch with the
// zero-configuration route, and device activation.
//
// Locks, always taken in this order (never the reverse):
//   m_StartStopLock  serialises Start_Search / Stop_Search (and every open or close of the
//                    search pair) between host threads; never taken on a thread that is inside
//                    a host callback (CStartStopGuard), and never held while waiting for a thread
//                    that could wait for it;
//   m_DevLock        the device map, every _dovrelDevice, the retired-thread list;
//   m_HandleLock     the search handles, the device limit's writes, the search thread handles.
//   m_ServerLock     the server map; never held with the two above.
//   m_ServerRoleLock serialises the host-level starts and stops of the server roles; taken
//                    after m_StartStopLock (the "serverrole" worker holds both) and before
//                    m_ServerLock; never taken on a thread inside a host callback.
// Device reports reach the host with m_DevLock held, reports to every handle with m_HandleLock
// too, always inside a CDeviceReportScope. A callback may start or stop searches: such a nested
// call registers or removes its handle at once, but never joins a thread nor opens or closes
// the search pair on a library thread; what it leaves (threads to end, the pair to close or
// open) is done by the next host-level Start_Search / Stop_Search or by a short-lived
// "devsearch_stop" thread. Every other host callback (notify and server roles) must be made
// inside a CDeviceReportScope as well, so that the same rule holds for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corvelt.h"
#include "devicereport.h"
#include "dovrel_searchandnotifysdk.h"
#include "dovrelmessage.h"
#include "multicastsocketpair.h"
#include "nicinfo.h"
#include "syncobjects.h"
#include "textconvert.h"

// One description of this host for the notify role (from the host's notifyIPInfos document).
struct _notifyInfo {
    char devName[20];        // answered with at most 19 characters
    uint8_t mac[6];
    uint32_t ip;             // addresses in network byte order
    uint32_t mask;
    uint32_t route;
    uint32_t dns1;
    uint32_t dns2;
    uint32_t productSeries;
    uint32_t productType;
    uint16_t netPort;
    uint16_t webPort;
    uint32_t softVer;        // packed as the reply's softwareVer
    uint32_t softBuildDate;
    uint32_t kernelVer;
    uint32_t hardwareVer;
    char productName[16];    // answered as the model prefix, at most 15 characters
    uint16_t channelCount;   // not sent
    uint32_t ip2;
    uint32_t mask2;
    uint8_t devActivated;
};

// One device heard by the search: its last accepted search reply, whole, as received.
struct _dovrelDevice {
    std::vector<uint8_t> reply;
    int32_t length = 0;       // bytes of reply, at least MHED_REPLY_BASE_SIZE
    bool seen = false;        // a reply arrived since the last search request
    std::string adapterName;  // adapter on which the stored reply arrived
};

// A device report made ahead of its delivery, outside the device lock: the document and the
// record of one reply under one adapter name. NotifyDevice uses it for exactly that reply and
// adapter, and makes the report itself for anything else.
struct _reportAhead {
    std::vector<uint8_t> reply;
    std::string adapterName;
    bool reportable = false;  // BuildDeviceReport's result: false, the device is never reported
    std::string xml;
    _deviceInfo info;
};

// One server heard by the search-server role.
struct _serverEntry {
    _serverInfo record;       // the last record heard
    uint64_t lastHeard = 0;   // CorveltTickMs() when it was heard
};

// Name of a product-series code of the own protocol; null for a code that names no series.
const char* GetProductSeriesName(uint32_t code);

// Set-IP credential, digest form: SHA-1 over the upper-case hexadecimal MD5 of the password
// followed by the nonce as ten decimal digits; the 20 digest bytes go to out.
void MakeSetIPDigest(const char* password, int nonce, uint8_t* out);
// A nonce for the digest form, 1 to 999999999.
int MakeNonce();

class CDevDovrel;

// Ends the server roles' worker thread ("serverrole", devdovrel_server.cpp) when the engine goes:
// the last member of CDevDovrel, so it runs after the destructor's body and before any other
// member is destroyed.
class CServerRoleWorkerGuard {
public:
    explicit CServerRoleWorkerGuard(CDevDovrel* owner) : m_pOwner(owner) {}
    ~CServerRoleWorkerGuard();
    CServerRoleWorkerGuard(const CServerRoleWorkerGuard&) = delete;
    CServerRoleWorkerGuard& operator=(const CServerRoleWorkerGuard&) = delete;

private:
    CDevDovrel* m_pOwner;
};

class CDevDovrel : public IMulticastPairOwner {
public:
    CDevDovrel();
    // Ends every thread that still runs and closes both pairs (a host that exits without
    // stopping everything must not crash).
    ~CDevDovrel() override;
    CDevDovrel(const CDevDovrel&) = delete;
    CDevDovrel& operator=(const CDevDovrel&) = delete;

    // ---- Search (devdovrel.cpp) ------------------------------------------------------------

    // Registers a search handle: the known devices are replayed to this listener with state 1
    // and the handle is registered under the same hold of the device lock, so no device is
    // reported to the others but missed by it. The first handle starts "devsearch" (15000 ms)
    // and "devsearch_check" (3000 ms). Always true.
    bool Start_Search(uint32_t hSearch, SearchXmlCallback xmlCb, SearchInfoCallback infoCb,
                      void* user, int32_t maxRecordCount);
    // Removes a handle and reports every known device with state 2 to it alone; the last one
    // stops the search threads and forgets every device. False for an unknown handle.
    bool Stop_Search(uint32_t hSearch);

    // Dispatcher of both pairs' datagrams (receive threads). Reads nothing outside buf[0, len).
    void OnRecvMsg(char* buf, int len, const char* adapterName, bool fromRcvGroup,
                   uint32_t adapterIp, const uint8_t* mac) override;

    static void DevSearchThreadProc(void* owner);
    static void DevSearchCheckThreadProc(void* owner);
    // One call of "devsearch": note the time, clear the seen flags, send the search request.
    void DevSearchProc();
    // One call of "devsearch_check": AgeDevices at library time now.
    void DevSearchCheckProc();
    // From 10000 ms after the last request on (now = CorveltTickMs() or later), reports the
    // unseen devices gone and forgets them.
    void AgeDevices(uint64_t now);

    // The six MAC bytes as a 48-bit little-endian number.
    static uint64_t MacToKey(const uint8_t* mac);

    // Serialises this engine's start and stop (see the lock order above). Re-entrant.
    CCritSec& StartStopLock() { return m_StartStopLock; }

    // ---- Report (devdovrel_report.cpp) -----------------------------------------------------

    // Reports one stored device: direct to the given listener (null callbacks skipped), or to
    // every registered handle. The caller holds m_DevLock. reply is not changed: the series
    // rule (an NVR of product type 8192 or more named "ORX_DVR") applies to the report alone.
    // ahead: a report made before for this reply and adapter (null: none); one made for
    // anything else is not used.
    void NotifyDevice(bool direct, const uint8_t* reply, int32_t len, int state,
                      const char* adapterName, SearchXmlCallback xmlCb, SearchInfoCallback infoCb,
                      void* user, const _reportAhead* ahead = nullptr);
    // Makes the report of a reply under an adapter name ahead of its delivery (no lock needed).
    static void MakeReportAhead(const uint8_t* reply, int32_t len, const std::string& adapterName,
                                _reportAhead& out);
    // Fills a record zeroed by InitDeviceInfo from a reply (all but nicName).
    static void FillDeviceInfo(_deviceInfo& info, const uint8_t* reply, int32_t len);
    // The report of one reply: the multicastSearchResult document and the record (nicName from
    // adapterName). False, nothing made, when the device is not to be reported (a series that
    // the table does not name, or "QZ_DOME" from version 0x10008).
    static bool BuildDeviceReport(const uint8_t* reply, int32_t len, const char* adapterName,
                                  std::string& xml, _deviceInfo& info);
    // Software version text of a reply's softwareVer for its protocol version and beta byte.
    static std::string MakeSoftwareVersionText(uint32_t version, uint32_t softwareVer,
                                               uint8_t beta);

    // ---- Device commands -------------------------------------------------------------------

    bool Set_DevIP(const char* mac, const char* xml, int mode);
    bool Set_DevMac(const char* curMac, const char* newMac);
    bool Set_DevRestoreDefault(const char* mac);
    // 40 hexadecimal digits to 20 bytes.
    static void HexToBytes(std::string hex, uint8_t* out);

    // ---- Notify role -----------------------------------------------------------------------

    bool Start_Notify(NotifyInfoCallback infoCb, NotifySetIPCallback setIPCb);
    void Stop_Notify();
    void UpdateReplySearch();
    void Register_OpTelnet(OpTelnetCallback cb);
    void Register_RestorDefault(RestoreDefaultCallback cb);
    void Register_SetMac(SetMacCallback cb);

    // ---- Server roles ----------------------------------------------------------------------

    bool Start_Notify_Server(NotifyServerCallback cb, void* user);
    void Stop_Notify_Server();
    bool Start_Search_Server(SearchServerCallback cb, void* user);
    void Stop_SearchServer();
    static void ServerSearchThreadProc(void* owner);
    void ServerSearchProc();
    void NotifyServer(const _serverInfo& record, int state);
    // The ageing step of "serversearch" at library time now (CorveltTickMs()): every server not
    // heard for more than 10000 ms (now - last heard as a signed 32-bit number) is forgotten and
    // reported gone.
    void AgeServers(uint64_t now);

    // ---- Adapter watch and zero-configuration route ----------------------------------------

    bool Initial();
    void Quit();
    static void CheckNICListThreadProc(void* owner);
    void CheckNICListProc();
    void AddZeroCfgRoute();
    void DelZeroCfgRoute();
    // Supplies the up adapters that the adapter watch compares (Initial and every check) in
    // place of GetActiveNICList; null restores the system's list. The pairs still open on the
    // system's adapters.
    typedef void (*NICListHook)(void* user, NICInfoList& list);
    void SetNICListHookForTest(NICListHook hook, void* user);
    // The adapter watch runs and checks (started by Initial, not stopped by Quit).
    bool IsWatchingAdapters() const { return m_WatchThreadId.load() != 0; }

    // ---- Activation ------------------------------------------------------------------------

    bool ActiveDevice(const char* host, const char* portText, const char* body);
    // The whole activation call of a deviceActive document (devdovrel_active.cpp): result gets
    // one entry per item sent a request (or refused for a non-numeric address), true only for
    // a 2xx answer. The zero-configuration route is held for the call; concurrent calls share
    // it. Always true.
    bool Device_Active(const char* xml, std::map<std::string, bool>& result);

    // ---- Observation and test hooks --------------------------------------------------------

    // Receives every datagram that the engine would send to the search send group; while a
    // hook is set the search pair is never opened (tests without a network). Set it before the
    // first search; null restores the pair.
    typedef bool (*SearchSendHook)(void* user, const char* buf, int len);
    void SetSearchSendHookForTest(SearchSendHook hook, void* user);
    // Receives every search reply of the notify role in place of the search pair's SendReply
    // (tests without a network); null restores the pair.
    void SetNotifyReplyHookForTest(SearchSendHook hook, void* user);
    // Receives every datagram of the server roles (the query, announcement false; announcements,
    // true) in place of the server pair; while a hook is set the server pair is never opened.
    // Set it before a server role starts; null restores the pair.
    typedef bool (*ServerSendHook)(void* user, const char* buf, int len, bool announcement);
    void SetServerSendHookForTest(ServerSendHook hook, void* user);
    // The server pair is open (for either role; with the hook set, as far as the roles know).
    bool IsServerPairOpen() const { return m_bServerPairOpen.load(); }
    bool IsNotifyServerRunning() const { return m_bNotifyServerRole.load(); }
    bool IsSearchServerRunning() const { return m_bSearchServerRole.load(); }
    size_t GetServerCount();
    GUID GetServerGuid();

    // Forgets every device without reporting it (fuzzing: each input starts from none).
    void ForgetDevicesForTest();

    uint64_t GetLastSearchTick() const { return m_LastSearchTick.load(); }
    int GetSearchPairUse() const { return m_SearchPairUse.Get(); }
    bool IsSearchPairOpen() const { return m_SearchPairState.load() != PAIR_CLOSED; }
    int GetMaxRecordCount() const { return m_MaxRecordCount.load(); }
    size_t GetDeviceCount();
    size_t GetHandleCount();
    // Both search threads run.
    bool IsSearching();
    bool IsQuitting() const { return m_bQuit.load(); }

private:
    enum { PAIR_CLOSED = 0, PAIR_OPEN = 1, PAIR_OPEN_HOOKED = 2 };

    // Dispatcher routes, one per command; each reads only buf[0, len).
    void OnSearchReply(char* buf, int len, const char* adapterName);
    // Takes a search reply into the device map and reports what it changes (m_DevLock held),
    // using the reports in ahead[0, aheadCount) where they fit. With need set, a reply that
    // would be reported is left alone instead: nothing changes, need[0, *needCount) gets the
    // adapter names its reports go under, and the result is false. True: the reply is done.
    bool TakeSearchReply(const uint8_t* reply, size_t size, const std::string& adapter,
                         const _reportAhead* ahead, int aheadCount, std::string* need,
                         int* needCount);
    void OnSearchRequest(char* buf, int len, const char* adapterName, bool fromRcvGroup,
                         uint32_t adapterIp, const uint8_t* mac);
    void OnSetIPRequest(char* buf, int len, bool fromRcvGroup);
    void OnSetMacRequest(char* buf, int len, bool fromRcvGroup);
    void OnRestoreDefaultRequest(char* buf, int len, bool fromRcvGroup);
    void OnTelnetRequest(char* buf, int len, bool fromRcvGroup, bool on);
    void OnServerQuery(char* buf, int len, const char* adapterName, uint32_t adapterIp,
                       const uint8_t* mac);
    void OnServerAnnouncement(char* buf, int len);

    // Every request to the search send group goes out here (or to the test hook).
    bool SendToSearchGroup(const char* buf, int len);

    // Users of the search pair (search handles and the notify role). Acquire and Release change
    // the use count; the pair itself is opened or closed at once by a host-level call, later by
    // the deferred work when called from inside a host callback.
    void AcquireSearchPair();
    void ReleaseSearchPair();
    // Closes and reopens the search pair when it is in use (the adapter watch).
    void ReopenSearchPair();
    // Opens or closes the search pair to match its use count. m_StartStopLock held, not inside
    // a report.
    void UpdateSearchPair();

    // Deferred work of nested calls: threads to end, the pair to open or close.
    void ScheduleDeferredWork();
    // Ends the retired threads and updates the pair. m_StartStopLock held, not inside a report.
    void DrainDeferredWork();
    static void DeferredWorkThreadProc(void* owner);

    // Snapshot of the stored device keys in ascending order (m_DevLock held).
    std::vector<uint64_t> DeviceKeys() const;

    // ---- Members of the protocol's data model, in order --------------------------------------

    CMulticastSocketPair m_SearchPair;           // "234.55.55.55" / "234.55.55.56" : 23456
    CAtomicInt m_SearchPairUse;                  // search handles plus the notify role
    SearchHandleMap m_HandleMap;                 // registered search handles, ascending
    CCritSec m_HandleLock;
    CORVELT_HTHREAD m_DevSearchThread;           // "devsearch"; m_HandleLock
    std::map<uint64_t, _dovrelDevice> m_DevMap;  // devices by MacToKey, ascending
    CCritSec m_DevLock;
    std::atomic<int32_t> m_MaxRecordCount;       // written under m_HandleLock, read under m_DevLock
    std::atomic<NotifySetIPCallback> m_pfnSetIP;
    std::atomic<RestoreDefaultCallback> m_pfnRestoreDefault;
    std::atomic<NotifyInfoCallback> m_pfnNotifyInfo;
    std::atomic<OpTelnetCallback> m_pfnOpTelnet;
    _notifyInfo m_NotifyInfos[4];                // m_NotifyLock
    int32_t m_NotifyInfoCount;                   // m_NotifyLock
    CORVELT_HTHREAD m_DevSearchCheckThread;      // "devsearch_check"; m_HandleLock
    std::atomic<uint64_t> m_LastSearchTick;      // CorveltTickMs() of the last search request
    CMulticastSocketPair m_ServerPair;           // "234.55.55.57" / "234.55.55.58" : 23457
    std::atomic<bool> m_bServerPairOpen;
    std::atomic<SearchServerCallback> m_pfnSearchServer;
    std::atomic<void*> m_pSearchServerUser;
    CORVELT_HTHREAD m_ServerSearchThread;        // "serversearch"
    std::atomic<NotifyServerCallback> m_pfnNotifyServer;
    GUID m_ServerGuid;
    std::atomic<void*> m_pNotifyServerUser;
    std::map<std::string, _serverEntry> m_ServerMap;
    CCritSec m_ServerLock;
    std::atomic<SetMacCallback> m_pfnSetMac;
    std::atomic<bool> m_bQuit;
    CORVELT_HTHREAD m_CheckNICListThread;        // "CheckNICListThread"
    NICInfoList m_NICList;                       // m_WatchLock

    // ---- Added on this platform ------------------------------------------------------------

    // Adapter watch: m_WatchLock serialises Initial and Quit and guards the watch's handle and
    // m_NICList; it is never held while waiting for a thread to end. m_WatchThreadId is the
    // thread identifier of the watch that checks (0: none); a watch that Quit stopped inside a
    // host callback keeps its handle but no longer checks, until it is ended or Initial revives
    // it.
    CCritSec m_WatchLock;
    std::atomic<uint64_t> m_WatchThreadId{0};
    std::atomic<NICListHook> m_pfnNICListHook{nullptr};
    std::atomic<void*> m_pNICListHookUser{nullptr};
    CCritSec m_StartStopLock;
    CCritSec m_NotifyLock;                       // m_NotifyInfos and m_NotifyInfoCount
    CCritSec m_ServerRoleLock;                   // serialises the server roles' start and stop
    std::atomic<int> m_SearchPairState;          // PAIR_*; changed under m_StartStopLock
    std::vector<CORVELT_HTHREAD> m_RetiredThreads;  // search threads still to end; m_DevLock
    int m_StartsInProgress;                      // handles in their replay; m_DevLock
    std::atomic<bool> m_bDeferredWork;           // retired threads or a pair update pending
    std::atomic<bool> m_bDeferredThreadActive;   // token of the "devsearch_stop" thread
    CORVELT_HTHREAD m_DeferredThread;            // its handle; touched only by the token holder
    std::atomic<bool> m_bDestroying;
    std::atomic<SearchSendHook> m_pfnSendHook;
    std::atomic<void*> m_pSendHookUser;
    std::atomic<bool> m_bNotifyActive{false};    // the notify role holds its use of the pair
    std::atomic<SearchSendHook> m_pfnNotifyReplyHook{nullptr};
    std::atomic<void*> m_pNotifyReplyHookUser{nullptr};

    // Server roles (devdovrel_server.cpp). The two roles share the server pair: it is open while
    // either role runs, and starting a role reopens it; host-level starts and stops hold
    // m_ServerRoleLock. A start or stop called inside a host callback is queued and run by the
    // short-lived "serverrole" thread.
    friend struct CServerRoleImpl;
    friend class CServerRoleWorkerGuard;
    struct _serverRoleCall {
        int op;
        NotifyServerCallback notifyCb;
        SearchServerCallback searchCb;
        void* user;
    };
    std::atomic<bool> m_bNotifyServerRole{false};     // changed under m_ServerRoleLock
    std::atomic<bool> m_bSearchServerRole{false};     // changed under m_ServerRoleLock
    std::vector<_serverRoleCall> m_ServerRoleCalls;   // nested calls still to run, in order
    CCritSec m_ServerRoleCallLock;                    // guards m_ServerRoleCalls only
    std::atomic<bool> m_bServerWorkerActive{false};   // token of the "serverrole" thread
    CORVELT_HTHREAD m_ServerWorkerThread{nullptr};    // its handle; touched by the token holder
    std::atomic<ServerSendHook> m_pfnServerSendHook{nullptr};
    std::atomic<void*> m_pServerSendHookUser{nullptr};
    // Keep this the last member (see CServerRoleWorkerGuard).
    CServerRoleWorkerGuard m_ServerRoleWorkerGuard{this};
};
