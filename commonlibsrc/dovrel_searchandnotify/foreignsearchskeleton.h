// The common shape of the foreign-protocol searchers: the periodic thread and its tick schedule,
// one pass over the up adapters, the receive window, the device map with its limit and ageing,
// and the device reports (multicastSearchResult document and _deviceInfo) to the registered
// handles. A protocol searcher derives from CForeignSearchSkeleton, passes its values in a
// ForeignSearchTraits and supplies its socket, probe and answer parser through the hooks.
//
// Recipe for a protocol searcher:
//   1. Derive from CForeignSearchSkeleton; in the constructor pass a ForeignSearchTraits whose
//      fields are set one by one (the defaults are the Hikvision values).
//   2. Override OpenSearchSocket / SendProbe / CloseSearchSocket (the socket goes in m_Socket)
//      and ParseReply. ParseReply builds a complete _devRecord (nicName = the window's adapter,
//      cut with CopyFieldText) and hands it to InsertDevice; the skeleton sets lastSeen, applies
//      the limit and the known-device rule and reports.
//   3. Implement SetDevIP. Override Search_Init / Search_UnInit only to open or close what the
//      protocol keeps between passes (call the skeleton's Search_UnInit first).
//   4. Call StopThreadForExit() first thing in the destructor.
//   Optional: LoadPassNICList (other adapter source), SearchOneNIC / SearchAllNIC (other pass
//   shape), ReceiveDatagram (other receive call), OnThreadTick (other schedule), ReportModel and
//   FillDeviceInfo (other report values).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devsearchbase.h"

// What the device limit (m_MaxRecordCount) does to an answer.
enum ForeignLimitRule {
    FOREIGN_LIMIT_NONE = 0,         // every answer is taken
    FOREIGN_LIMIT_NEW_WHILE_FEWER   // a new key is inserted only while the map holds fewer
                                    // records than the limit (else dropped, with the line of
                                    // overflowLinePrefix); known keys are always taken, so a
                                    // full map never lets a live device age out
};

// What an answer of a key that the map already holds does.
enum ForeignKnownRule {
    // The stored record takes the answer (_devRecord assignment); state 3 with the answer, on
    // every answer.
    FOREIGN_KNOWN_COPY = 0,
    // Heard on another adapter than the stored record: the answer is reported with state 2 and
    // then state 1, the stored record stays as it is. Same adapter: when the answer differs
    // (_devRecord equality, lastSeen included) the stored record takes it and it is reported
    // with state 3; otherwise nothing.
    FOREIGN_KNOWN_COMPARE,
    // The stored record's lastSeen is renewed first. Another adapter: the stored record is
    // reported with state 2, then the answer with state 1; the stored record keeps its data.
    // Same adapter: as FOREIGN_KNOWN_COMPARE.
    FOREIGN_KNOWN_COMPARE_REFRESH
};

// One protocol's values. The defaults are those of the Hikvision searcher; a protocol sets the
// fields it needs by name.
struct ForeignSearchTraits {
    // Source path named in the diagnostics and thread creation,
    // e.g. "commonlibsrc/dovrel_searchandnotify/hikdevicesearch".
    const char* sourceFile = "commonlibsrc/dovrel_searchandnotify/foreignsearchskeleton";
    const char* threadName = "foreign_search";
    uint32_t threadIntervalMs = 1000;
    int ageLimitOnStart = 10;  // m_AgeLimit set by Search_StartAuto; below 0 leaves it alone

    // Search_StopAuto's two log lines (level 20000) and the function signature they name.
    const char* stopSignature = "bool __cdecl CForeignSearchSkeleton::Search_StopAuto(void)";
    const char* stopBeginLine = "--Search_StopAuto--begin";
    const char* stopEndLine = "--Search_StopAuto--end";
    bool stopLogWithoutThread = false;  // log both lines also when no thread is recorded

    // Receive window: each receive call waits up to recvWaitMs; the window takes datagrams
    // until more than windowMs have passed since its start or a call ends without a datagram
    // (errno other than EAGAIN, EWOULDBLOCK, EINTR).
    uint32_t recvWaitMs = 5000;
    uint32_t windowMs = 5000;
    int recvBufferSize = 8192;   // bytes; a datagram larger than this counts as failed
    bool textAnswers = true;     // ParseReply gets the bytes up to the first NUL, at most
                                 // recvBufferSize - 1 of them
    bool windowStopsOnQuit = true;  // a stop ends the window at once, without ageing

    int ageTicks = 10;  // a record whose lastSeen is this many ticks old or more is gone

    ForeignLimitRule limitRule = FOREIGN_LIMIT_NEW_WHILE_FEWER;
    // Start of the line written (CORVELT_DebugOutput) for an answer dropped by the limit:
    // "<prefix> Search MaxRecordCount=%d, overflow. skip add %s \r\n". Null: no line.
    const char* overflowLinePrefix = "======hik device";
    ForeignKnownRule knownRule = FOREIGN_KNOWN_COPY;
    bool clearDevListEmptiesMap = false;  // ClearDevList empties the map (else it does nothing)

    // Report values.
    const char* productSeries = "HIKVISION";
    const char* fixedModel = nullptr;   // productModel of document and _deviceInfo; null: the
                                        // record's model
    const char* defaultFactoryName = "";  // factoryName when the factory table has no match
};

class CForeignSearchSkeleton : public CDevSearchBase {
public:
    typedef std::map<std::string, _devRecord> DevMap;
    typedef std::map<std::string, std::vector<std::string>> FactoryMap;

    explicit CForeignSearchSkeleton(const ForeignSearchTraits& traits);

    // Stops the search thread (Search_StopAuto while running), then ClearDevList, then empties
    // the device map under m_DevLock, then destroys a thread still recorded.
    void Search_UnInit() override;
    // Clears the stop flag, sets m_AgeLimit (ageLimitOnStart), sets m_TickCount to -1 and
    // starts the periodic thread (threadName, threadIntervalMs). True.
    bool Search_StartAuto() override;
    // Sets the stop flag, wakes the blocking waits of the thread and destroys it; the two log
    // lines around the destruction. Returns when the thread procedure no longer runs (from the
    // thread itself: after its current call). True.
    bool Search_StopAuto() override;
    bool Search_Unsupported(void* param) override;  // false
    void ClearDevList() override;  // empties the map when clearDevListEmptiesMap, else nothing
    // Under m_DevLock, every stored record in key order with state 1 (ReportAllDev) or state 2
    // and then an empty map (RemoveAllDev), to these callbacks alone.
    void ReportAllDev(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                      void* user) override;
    void RemoveAllDev(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                      void* user) override;

    const ForeignSearchTraits& Traits() const { return m_Traits; }
    // Views of the device map (under m_DevLock).
    size_t GetDeviceCount();
    bool GetDevice(const std::string& key, _devRecord& out);
    std::vector<std::string> GetDeviceKeys();

    // "%d.%d.%d.%d" of a host-order address, most significant byte first.
    static std::string IpText(uint32_t hostOrderIp);

protected:
    // Not virtual, as the base's. Stops a thread that still runs; a derived destructor calls
    // StopThreadForExit first, so that the thread never runs into a half-destroyed object.
    ~CForeignSearchSkeleton();

    // ---- Protocol hooks, all called on the search thread.

    // Opens m_Socket for one adapter entry; 0 ready (or nothing made while quitting), -1 failed
    // (m_Socket -1). Default: no socket, -1.
    virtual int OpenSearchSocket(uint32_t adapterIp, const char* adapterName);
    // Sends the probe on m_Socket; nothing while quitting. Default: nothing.
    virtual void SendProbe();
    // One answer of the window of adapterName. data holds recvBufferSize + 1 bytes, zero after
    // the datagram (so data[length] is 0 and bytes beyond a short answer read as 0). With
    // textAnswers, length stops at the first NUL. Default: drops it.
    virtual void ParseReply(const char* adapterName, const char* data, int length);
    // Closes m_Socket. Default: CloseSocket(m_Socket).
    virtual void CloseSearchSocket();

    // ---- Shape hooks, with the common bodies.

    // One call of the thread procedure: returns while quitting; t = ++m_TickCount; a pass
    // (SearchAllNIC) when t is 1 or at least m_LastSearchTick + 4; after it
    // m_LastSearchTick = ++m_TickCount.
    virtual void OnThreadTick();
    // One pass: nothing while quitting; LoadPassNICList without its address-less entries, then
    // SearchOneNIC for each entry in list order (entries after a stop are passed without
    // sockets, probes or waits).
    virtual void SearchAllNIC();
    // The adapter entries of one pass. Default: GetActiveNICList (one per IPv4 address of each
    // up adapter, read afresh).
    virtual void LoadPassNICList(NICInfoList& list);
    // One entry: OpenSearchSocket (result not tested), SendProbe, RecvReply, CloseSearchSocket.
    virtual void SearchOneNIC(const _nicInfo& entry);
    // One receive call. Default: ReceiveFromAny on sock alone, which the thread's stop waker
    // cuts short. A datagram's length, or 0 with errno. An override that learns the adapter
    // the datagram arrived on stores its index in m_LastArrivalIf.
    virtual int ReceiveDatagram(int sock, char* buffer, int capacity, uint32_t waitMs);
    // The productModel text of the document. Default: fixedModel, else the record's model.
    virtual std::string ReportModel(const _devRecord& record);
    // Fills a _deviceInfo that InitDeviceInfo zeroed and whose factoryName is set. Default:
    // mac = key, devName "IPCamera", productSeries, productModel (fixedModel or the model),
    // nicName, dataPort = port, ip in network byte order, mask 0.
    virtual void FillDeviceInfo(_deviceInfo& info, const _devRecord& record);
    // The multicastSearchResult document of one report, on BuildSearchResult's skeleton.
    virtual std::string BuildReportDocument(const _devRecord& record, const std::string& ipText,
                                            const std::string& factoryName);

    // ---- Machinery for the protocol.

    // The window of adapterName on sock (default m_Socket), then CheckDevTimeout. Nothing when
    // quitting at its start; a stop during the window ends it without ageing.
    void RecvReply(const char* adapterName);
    void RecvReply(int sock, const char* adapterName);
    // The window alone; false when it was ended by a stop (the caller then does not age).
    bool RunReceiveWindow(int sock, const char* adapterName);
    // One datagram from whichever of the sockets has one (poll on all of them and on the
    // thread's stop waker; recvmsg with MSG_TRUNC and IP_PKTINFO). Its length, or 0 with errno
    // ETIMEDOUT (nothing within waitMs of library time), ECANCELED (stopped), EMSGSIZE (larger
    // than capacity; consumed) or the error of the wait or the socket. Empty datagrams are
    // skipped. A zero follows a datagram shorter than capacity. *arrivalIf = the index of the
    // adapter it arrived on (0 when the socket does not report it).
    static int ReceiveFromAny(const int* socks, int count, char* buffer, int capacity,
                              uint32_t waitMs, unsigned int* arrivalIf);
    // An answer belongs to the adapter it arrived on, whatever window or socket it was read in:
    // the name of the pass adapter with that index, or windowName when the index is 0 or is
    // none of the pass's adapters.
    const char* ArrivalAdapterName(unsigned int ifIndex, const char* windowName) const;
    // The adapters of the pass in progress, by name and index (SearchAllNIC sets them).
    void SetPassAdapters(const NICInfoList& list);
    // Leaves out the entries without an IPv4 address (address 0): no socket, probe or window.
    static void DropAddresslessEntries(NICInfoList& list);

    // Takes a parsed answer under m_DevLock: limit, lastSeen = m_TickCount, insertion with
    // state 1 or the known-device rule, reports to every handle. mapKey is the map's key (the
    // record's key field may hold a cut copy of it).
    void InsertDevice(const std::string& mapKey, const _devRecord& record);
    void InsertDevice(const _devRecord& record);
    // Under m_DevLock, every record ageTicks or more old (signed difference) is erased and
    // reported with state 2 to every handle, in key order.
    void CheckDevTimeout();
    // One report (the caller holds m_DevLock): to the given callbacks when direct, else to
    // every handle under m_HandleLock.
    void NotifyDevice(bool direct, const _devRecord& record, int state,
                      SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback, void* user);
    // The factory name of a record: the key of the first factory-table entry with a fragment
    // found in the record's model; defaultFactoryName otherwise.
    std::string FactoryNameFor(const _devRecord& record) const;
    // True from Search_StopAuto to the next Search_StartAuto, and on a thread call that belongs
    // to an earlier start than the current one.
    bool IsQuitting() const;
    // Waits up to ms of library time; true when the stop cut it short (or had come before).
    bool PauseUnlessStopped(uint32_t ms);
    // What Search_StartAuto does before it starts the thread: stop flag cleared, m_AgeLimit,
    // m_TickCount -1, a new start generation.
    void BeginRun();
    // Stop flag, waker, thread destroyed, m_Socket closed. For destructors.
    void StopThreadForExit();

    static void SearchThreadProc(void* owner);

    int m_Socket;           // the socket of the adapter entry being searched; -1 none
    int m_LastSearchTick;   // tick value stored when the last pass ended
    DevMap m_DevMap;        // under m_DevLock
    FactoryMap m_FactoryMap;  // nothing fills it
    std::atomic<bool> m_bQuit;
    // Arrival adapter index of the datagram ReceiveDatagram returned last (0: unknown); the
    // window clears it before each call. Search thread only.
    unsigned int m_LastArrivalIf;
    std::vector<std::pair<unsigned int, std::string>> m_PassAdapters;  // search thread only

private:
    CORVELT_HTHREAD TakeSearchThread();

    const ForeignSearchTraits m_Traits;
    CCritSec m_ThreadLock;            // m_SearchThread
    std::mutex m_StepLock;            // held by the thread call in progress
    CORVELT_HTHREAD m_SearchThread;   // null when none
    std::atomic<unsigned int> m_RunGeneration;
};
