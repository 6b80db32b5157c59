// The exported functions: each forwards to the own-protocol engine or to the searcher of a
// foreign protocol. The process-wide objects behind them live here, in construction order.
//
// Start and stop of one protocol are serialised between host threads by that object's
// start/stop lock (CStartStopGuard): the use counter, the searcher's initialisation or shutdown
// and the handle's registration or removal form one step, so a concurrent start can neither
// register a handle with a searcher that a concurrent stop is shutting down nor run a
// searcher's initialisation and shutdown at once. No exception leaves an exported function.
#include "dovrel_searchandnotifysdk.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "corvelt.h"
#include "devicereport.h"
#include "dovrel_globals.h"
#include "devactiveprotocol.h"
#include "nicinfo.h"
#include "textconvert.h"
#include "xmlhelper.h"

// ---------------------------------------------------------------------------------------------
// Global objects, in their order of construction (destroyed in the reverse order).

CDevDovrel g_DevDovrel;
COnvifDevSearch g_OnvifDevSearch;
CUPNPSearch g_UPNPSearch;
CDHDeviceSearch g_DHDeviceSearch;
CHIKDevSearch g_HIKDevSearch;
CUNIVIEWDevSearch g_UNIVIEWDevSearch;
CQIVDevSearch g_QIVDevSearch;
CSPECODevSearch g_SPECODevSearch;

CAtomicInt g_SearchHandleSeq(0);
CAtomicInt g_DovrelSearchCount(0);
CAtomicInt g_OnvifSearchCount(0);
CAtomicInt g_UPNPSearchCount(0);
CAtomicInt g_DHSearchCount(0);
CAtomicInt g_HIKSearchCount(0);
CAtomicInt g_UNIVIEWSearchCount(0);
CAtomicInt g_QIVSearchCount(0);
CAtomicInt g_SPECOSearchCount(0);

namespace {

const char* const kStopSearchSig = "void __cdecl DOVREL_SEARCH_AND_NOTIFY_Stop_Search(unsigned int)";
const char* const kStopNotifyServerSig = "void __cdecl DOVREL_SEARCH_AND_NOTIFY_Stop_Notify_Server(void)";

// Exclusions that the first ONVIF search of a mask hands to the ONVIF searcher, in this order.
const unsigned int kOnvifExcludeBits[] = {SEARCH_PROTOCOL_DH, SEARCH_PROTOCOL_HIK,
                                          SEARCH_PROTOCOL_UNIVIEW, SEARCH_PROTOCOL_QIV};

// A foreign protocol: its mask bit, searcher and use counter.
struct ForeignProtocol {
    unsigned int bit;
    CDevSearchBase* searcher;
    CAtomicInt* counter;
};

// In the order in which the mask bits are handled.
const ForeignProtocol kForeign[] = {
    {SEARCH_PROTOCOL_ONVIF, &g_OnvifDevSearch, &g_OnvifSearchCount},
    {SEARCH_PROTOCOL_UPNP, &g_UPNPSearch, &g_UPNPSearchCount},
    {SEARCH_PROTOCOL_DH, &g_DHDeviceSearch, &g_DHSearchCount},
    {SEARCH_PROTOCOL_HIK, &g_HIKDevSearch, &g_HIKSearchCount},
    {SEARCH_PROTOCOL_UNIVIEW, &g_UNIVIEWDevSearch, &g_UNIVIEWSearchCount},
    {SEARCH_PROTOCOL_QIV, &g_QIVDevSearch, &g_QIVSearchCount},
    {SEARCH_PROTOCOL_SPECO, &g_SPECODevSearch, &g_SPECOSearchCount},
};

// Searcher initialisations and shutdowns per protocol: index of the bit in the mask (0 to 8).
std::atomic<int> g_InitCounts[9];
std::atomic<int> g_UnInitCounts[9];
std::atomic<int> g_LifecycleBusy[9];
std::atomic<int> g_LifecycleOverlaps[9];

// Marks an initialisation or shutdown of one protocol as running and counts the ones that began
// while another of the same protocol ran (which the start/stop lock rules out).
class LifecycleScope {
public:
    explicit LifecycleScope(int index) : m_Index(index)
    {
        if (m_Index >= 0 && g_LifecycleBusy[m_Index].fetch_add(1) != 0) g_LifecycleOverlaps[m_Index].fetch_add(1);
    }
    ~LifecycleScope()
    {
        if (m_Index >= 0) g_LifecycleBusy[m_Index].fetch_sub(1);
    }
    LifecycleScope(const LifecycleScope&) = delete;
    LifecycleScope& operator=(const LifecycleScope&) = delete;

private:
    int m_Index;
};

int BitIndex(unsigned int bit)
{
    for (int i = 0; i < 9; ++i) {
        if (bit == (1u << i)) return i;
    }
    return -1;
}

void NoteInit(unsigned int bit)
{
    int i = BitIndex(bit);
    if (i >= 0) g_InitCounts[i].fetch_add(1);
}

void NoteUnInit(unsigned int bit)
{
    int i = BitIndex(bit);
    if (i >= 0) g_UnInitCounts[i].fetch_add(1);
}

thread_local DovrelSetIPTrace t_LastSetIP = {0, -1};

// ---- The host's listeners ---------------------------------------------------------------------
// Every protocol gets the host's callbacks through these trampolines, so that an exception
// thrown by a host callback ends at the callback: it can neither unwind through a reporter
// (leaving its state half changed) nor end a library thread (std::terminate). Null callbacks
// stay null, so the reporters skip them as before.

struct ListenerRecord {
    SearchXmlCallback xmlCallback;  // fixed from creation on
    SearchInfoCallback infoCallback;
    void* user;
    bool starting;  // Start_Search still registers it; under ListenerLock()
    int stopping;   // Stop_Search calls under way for it; under ListenerLock()
};

// Records by handle. Never destroyed: a library thread may still report while the process exits.
std::mutex& ListenerLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::map<unsigned int, ListenerRecord*>& Listeners()
{
    static auto* listeners = new std::map<unsigned int, ListenerRecord*>;
    return *listeners;
}

// The record stays valid for the whole call: a report to every handle holds the reporter's
// handle lock, which the removal of the handle waits for, and a direct report (replay,
// goodbye) runs inside a start or stop of its own handle, during which the record is kept.
// The record is read before the host is called and not after.
void XmlTrampoline(char* mac, char* ip, int state, const char* xml, void* user, const char* nicName)
{
    const ListenerRecord* record = static_cast<const ListenerRecord*>(user);
    const SearchXmlCallback callback = record->xmlCallback;
    void* const hostUser = record->user;
    try {
        callback(mac, ip, state, xml, hostUser, nicName);
    } catch (...) {
    }
}

void InfoTrampoline(char* mac, char* ip, int state, const _deviceInfo* info, void* user, const char* nicName)
{
    const ListenerRecord* record = static_cast<const ListenerRecord*>(user);
    const SearchInfoCallback callback = record->infoCallback;
    void* const hostUser = record->user;
    try {
        callback(mac, ip, state, info, hostUser, nicName);
    } catch (...) {
    }
}

ListenerRecord* BeginStart(unsigned int hSearch, SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                           void* user)
{
    ListenerRecord* record = new ListenerRecord{xmlCallback, infoCallback, user, true, 0};
    std::lock_guard<std::mutex> guard(ListenerLock());
    // A handle number issued again after the sequence wrapped: the older record may still be
    // registered somewhere, so it is left alive.
    Listeners()[hSearch] = record;
    return record;
}

void EndStart(ListenerRecord* record)
{
    std::lock_guard<std::mutex> guard(ListenerLock());
    record->starting = false;
}

// The record of a handle being stopped, kept until EndStop; null for a handle without one.
ListenerRecord* BeginStop(unsigned int hSearch)
{
    std::lock_guard<std::mutex> guard(ListenerLock());
    auto it = Listeners().find(hSearch);
    if (it == Listeners().end()) return nullptr;
    ++it->second->stopping;
    return it->second;
}

// Frees the record after the last stop under way, when every protocol has let the handle go.
// A stop that overlapped the handle's start (or failed) leaves it: a protocol may still hold it.
void EndStop(unsigned int hSearch, ListenerRecord* record, bool clean)
{
    {
        std::lock_guard<std::mutex> guard(ListenerLock());
        if (--record->stopping > 0 || record->starting || !clean) return;
        auto it = Listeners().find(hSearch);
        if (it == Listeners().end() || it->second != record) return;
        Listeners().erase(it);
    }
    delete record;
}

void LogLine(int level, const char* text, const char* function, int line)
{
    if (CLogWrapper::GetLevel() <= level) CLogWrapper::Log(level, text, CORVELT_SOURCE, function, line);
}

// The searcher's initialisation for the first handle of its protocol.
bool InitSearcher(const ForeignProtocol& p, unsigned int protocolMask)
{
    LifecycleScope scope(BitIndex(p.bit));
    NoteInit(p.bit);
    if (p.searcher != &g_OnvifDevSearch) return p.searcher->Search_Init();
    NICInfoList list;
    g_OnvifDevSearch.LoadNICList(list);
    if (!g_OnvifDevSearch.Search_InitWithNICList(list)) return false;
    for (unsigned int bit : kOnvifExcludeBits) {
        if (protocolMask & bit) g_OnvifDevSearch.AddExcludeProtocol(bit);
    }
    return true;
}

void UnInitSearcher(const ForeignProtocol& p)
{
    LifecycleScope scope(BitIndex(p.bit));
    NoteUnInit(p.bit);
    p.searcher->Search_UnInit();
}

// Registers the handle with one foreign protocol; the first handle initialises the searcher.
// A failed initialisation or start takes the handle back out of the count, so the protocol can
// be initialised again by a later search.
void StartForeign(const ForeignProtocol& p, unsigned int hSearch, SearchXmlCallback xmlCallback,
                  SearchInfoCallback infoCallback, void* user, unsigned int protocolMask,
                  int maxRecordCount)
{
    CStartStopGuard guard(p.searcher->StartStopLock());
    const bool first = (p.counter->Increment() == 1);
    bool initialised = false;
    try {
        bool ok = true;
        if (first) {
            ok = InitSearcher(p, protocolMask);
            initialised = ok;
        }
        if (ok) {
            p.searcher->Search_Start(hSearch, xmlCallback, infoCallback, user, maxRecordCount);
            return;
        }
    } catch (...) {
        // A host callback of the replay or an allocation failed: undo below.
    }
    try {
        p.searcher->Search_Stop(hSearch);
    } catch (...) {
    }
    if (p.counter->Decrement() == 0 && initialised) {
        try {
            UnInitSearcher(p);
        } catch (...) {
        }
    }
}

// Removes the handle from one foreign protocol; the last handle shuts the searcher down.
void StopForeign(const ForeignProtocol& p, unsigned int hSearch)
{
    CStartStopGuard guard(p.searcher->StartStopLock());
    const bool speco = (p.searcher == &g_SPECODevSearch);
    if (speco) LogLine(20000, "---bRet = g_SPECODevSearch.Search_Stop(hSearch);---begin", kStopSearchSig, __LINE__);
    const bool known = p.searcher->Search_Stop(hSearch);
    if (speco) LogLine(20000, "---bRet = g_SPECODevSearch.Search_Stop(hSearch);---end", kStopSearchSig, __LINE__);
    if (known) {
        if (speco) LogLine(20000, "---1", kStopSearchSig, __LINE__);
        if (p.counter->Decrement() == 0) {
            if (speco) LogLine(20000, "---2", kStopSearchSig, __LINE__);
            UnInitSearcher(p);
            if (speco) LogLine(20000, "---3", kStopSearchSig, __LINE__);
        }
    }
    if (speco) LogLine(20000, "---4", kStopSearchSig, __LINE__);
}

void StartOwn(unsigned int hSearch, SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
              void* user, int maxRecordCount)
{
    CStartStopGuard guard(g_DevDovrel.StartStopLock());
    g_DovrelSearchCount.Increment();
    try {
        g_DevDovrel.Start_Search(hSearch, xmlCallback, infoCallback, user, maxRecordCount);
        return;
    } catch (...) {
    }
    // Leave no half-registered handle behind.
    try {
        g_DevDovrel.Stop_Search(hSearch);
    } catch (...) {
    }
    g_DovrelSearchCount.Decrement();
}

void StopOwn(unsigned int hSearch)
{
    CStartStopGuard guard(g_DevDovrel.StartStopLock());
    if (g_DevDovrel.Stop_Search(hSearch)) g_DovrelSearchCount.Decrement();
}

// "a.b.c": missing parts count as 0; each part is read as a decimal integer (its leading
// digits, with an optional sign), saturating at the int range.
int VersionPart(const std::vector<std::string>& parts, size_t i)
{
    if (i >= parts.size()) return 0;
    const char* s = parts[i].c_str();
    while (*s == ' ' || *s == '\t') ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > 0x7FFFFFFFLL) {
            v = 0x80000000LL;
            break;
        }
    }
    if (negative) v = -v;
    if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
    return static_cast<int>(v);
}

std::vector<std::string> SplitAtDots(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool IsOwnSeries(const std::string& series)
{
    return series == "ORX_IPC" || series == "ORX_NVR" || series == "ORX_DVR" || series == "ORX_DECODER" ||
           series == "ORX_NETKEYBOARD";
}

// The protocol that a foreign series names; any other text goes to the ONVIF searcher.
const ForeignProtocol& ForeignForSeries(const std::string& series)
{
    unsigned int bit = SEARCH_PROTOCOL_ONVIF;
    if (series == "DAHUA")
        bit = SEARCH_PROTOCOL_DH;
    else if (series == "QIV")
        bit = SEARCH_PROTOCOL_QIV;
    else if (series == "SPECO")
        bit = SEARCH_PROTOCOL_SPECO;
    else if (series == "HIKVISION")
        bit = SEARCH_PROTOCOL_HIK;
    for (const ForeignProtocol& p : kForeign) {
        if (p.bit == bit) return p;
    }
    return kForeign[0];
}

bool SetDevIPImpl(char* mac, const char* xml)
{
    if (xml == nullptr) return false;
    CXmlHelper doc(nullptr, 0);
    if (!doc.Parse(xml)) return false;
    tinyxml2::XMLElement* request = doc.FindElement("searchSetIP");
    if (request == nullptr) return false;
    std::string serialNo, series;
    if (!doc.GetAttribute(request, "serialNo", serialNo)) return false;
    if (!doc.GetAttribute(request, "productSeries", series)) series.clear();

    if (IsOwnSeries(series)) {
        unsigned char parsed[6];
        if (!ParseMac(serialNo.c_str(), parsed)) return false;
        if (mac == nullptr) return false;
        std::string version;
        if (!doc.GetAttribute(request, "version", version)) version.clear();
        const int mode = DovrelSetIPMode(series, version);
        CStartStopGuard guard(g_DevDovrel.StartStopLock());
        if (g_DovrelSearchCount.Get() == 0) return false;
        t_LastSetIP = {SEARCH_PROTOCOL_MHED, mode};
        return g_DevDovrel.Set_DevIP(mac, xml, mode);
    }

    // The searcher is held against a concurrent shutdown while it changes the device.
    const ForeignProtocol& p = ForeignForSeries(series);
    CStartStopGuard guard(p.searcher->StartStopLock());
    if (p.counter->Get() == 0) return false;
    std::vector<char> key(serialNo.begin(), serialNo.end());
    key.push_back('\0');
    t_LastSetIP = {p.bit, -1};
    return p.searcher->SetDevIP(key.data(), xml);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers and test views

int DovrelSetIPMode(const std::string& productSeries, const std::string& version)
{
    if (productSeries != "ORX_NVR") return 0;
    const std::vector<std::string> parts = SplitAtDots(version);
    const int a = VersionPart(parts, 0), b = VersionPart(parts, 1), c = VersionPart(parts, 2);
    if (a > 1) return 1;
    if (a == 1 && b > 3) return 1;
    if (a == 1 && b == 3 && c >= 5) return 1;
    return 0;
}

std::string DovrelBuildActivationBody(const std::string& password, bool withOnvifPassword)
{
    return BuildActivationBody(password, withOnvifPassword);
}

DovrelSetIPTrace DovrelGetLastSetIPForTest() { return t_LastSetIP; }

DovrelLifecycleCounts DovrelGetLifecycleCountsForTest(unsigned int protocolBit)
{
    const int i = BitIndex(protocolBit);
    if (i < 0) return {0, 0, 0};
    return {g_InitCounts[i].load(), g_UnInitCounts[i].load(), g_LifecycleOverlaps[i].load()};
}

// ---------------------------------------------------------------------------------------------
// Exported functions

extern "C" {

bool DOVREL_SEARCH_AND_NOTIFY_Initial()
{
    try {
        return g_DevDovrel.Initial();
    } catch (...) {
        return false;
    }
}

void DOVREL_SEARCH_AND_NOTIFY_Quit()
{
    try {
        g_DevDovrel.Quit();
    } catch (...) {
    }
}

void DOVREL_SEARCH_AND_NOTIFY_Register_OpTelnet(OpTelnetCallback callback)
{
    try {
        g_DevDovrel.Register_OpTelnet(callback);
    } catch (...) {
    }
}

void DOVREL_SEARCH_AND_NOTIFY_Register_RestorDefault(RestoreDefaultCallback callback)
{
    try {
        g_DevDovrel.Register_RestorDefault(callback);
    } catch (...) {
    }
}

void DOVREL_SEARCH_AND_NOTIFY_Register_SetMac(SetMacCallback callback)
{
    try {
        g_DevDovrel.Register_SetMac(callback);
    } catch (...) {
    }
}

bool DOVREL_SEARCH_AND_NOTIFY_SET_DevMac(char* curMac, const char* newMac)
{
    try {
        if (curMac == nullptr || newMac == nullptr) return false;
        CStartStopGuard guard(g_DevDovrel.StartStopLock());
        if (g_DovrelSearchCount.Get() == 0) return false;
        return g_DevDovrel.Set_DevMac(curMac, newMac);
    } catch (...) {
        return false;
    }
}

bool DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(char* mac, const char* xml)
{
    t_LastSetIP = {0, -1};
    try {
        return SetDevIPImpl(mac, xml);
    } catch (...) {
        return false;
    }
}

bool DOVREL_SEARCH_AND_NOTIFY_Set_DevRestoreDefault(char* mac)
{
    try {
        if (mac == nullptr) return false;
        CStartStopGuard guard(g_DevDovrel.StartStopLock());
        if (g_DovrelSearchCount.Get() == 0) return false;
        return g_DevDovrel.Set_DevRestoreDefault(mac);
    } catch (...) {
        return false;
    }
}

bool DOVREL_SEARCH_AND_NOTIFY_Start_Notify(NotifyInfoCallback infoCallback, NotifySetIPCallback setIPCallback)
{
    try {
        return g_DevDovrel.Start_Notify(infoCallback, setIPCallback);
    } catch (...) {
        return false;
    }
}

bool DOVREL_SEARCH_AND_NOTIFY_Start_Notify_Server(NotifyServerCallback callback, void* user)
{
    try {
        return g_DevDovrel.Start_Notify_Server(callback, user);
    } catch (...) {
        return false;
    }
}

unsigned int DOVREL_SEARCH_AND_NOTIFY_Start_Search(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                                                   void* user, unsigned int protocolMask, int maxRecordCount)
{
    const unsigned int hSearch = static_cast<unsigned int>(g_SearchHandleSeq.Increment());
    constexpr unsigned int kNamed = SEARCH_PROTOCOL_MHED | SEARCH_PROTOCOL_ONVIF | SEARCH_PROTOCOL_UPNP |
                                    SEARCH_PROTOCOL_DH | SEARCH_PROTOCOL_HIK | SEARCH_PROTOCOL_UNIVIEW |
                                    SEARCH_PROTOCOL_QIV | SEARCH_PROTOCOL_SPECO;
    if ((protocolMask & kNamed) == 0) return hSearch;  // known to no protocol
    ListenerRecord* record = nullptr;
    try {
        record = BeginStart(hSearch, xmlCallback, infoCallback, user);
    } catch (...) {
        return hSearch;  // out of memory: the handle is known to no protocol
    }
    const SearchXmlCallback xmlCb = xmlCallback ? XmlTrampoline : nullptr;
    const SearchInfoCallback infoCb = infoCallback ? InfoTrampoline : nullptr;
    // Each protocol on its own: a failure in one leaves the others registered.
    if (protocolMask & SEARCH_PROTOCOL_MHED) {
        try {
            StartOwn(hSearch, xmlCb, infoCb, record, maxRecordCount);
        } catch (...) {
        }
    }
    for (const ForeignProtocol& p : kForeign) {
        if (!(protocolMask & p.bit)) continue;
        try {
            StartForeign(p, hSearch, xmlCb, infoCb, record, protocolMask, maxRecordCount);
        } catch (...) {
        }
    }
    try {
        EndStart(record);
    } catch (...) {
    }
    return hSearch;
}

bool DOVREL_SEARCH_AND_NOTIFY_Start_Search_Server(SearchServerCallback callback, void* user)
{
    try {
        return g_DevDovrel.Start_Search_Server(callback, user);
    } catch (...) {
        return false;
    }
}

void DOVREL_SEARCH_AND_NOTIFY_Stop_Notify()
{
    try {
        g_DevDovrel.Stop_Notify();
    } catch (...) {
    }
}

void DOVREL_SEARCH_AND_NOTIFY_Stop_Notify_Server()
{
    try {
        g_DevDovrel.Stop_Notify_Server();
        LogLine(20000, "---DOVREL_SEARCH_AND_NOTIFY_Stop_Notify_Server---end", kStopNotifyServerSig, __LINE__);
    } catch (...) {
    }
}

void DOVREL_SEARCH_AND_NOTIFY_Stop_Search(unsigned int hSearch)
{
    ListenerRecord* record = nullptr;
    try {
        record = BeginStop(hSearch);
    } catch (...) {
    }
    bool clean = true;
    try {
        StopOwn(hSearch);
    } catch (...) {
        clean = false;
    }
    for (const ForeignProtocol& p : kForeign) {
        try {
            StopForeign(p, hSearch);
        } catch (...) {
            clean = false;
        }
    }
    // No protocol reports to the handle any more, unless a stop failed.
    try {
        if (record != nullptr) EndStop(hSearch, record, clean);
    } catch (...) {
    }
}

void DOVREL_SEARCH_AND_NOTIFY_Stop_Search_Server()
{
    try {
        g_DevDovrel.Stop_SearchServer();
    } catch (...) {
    }
}

void DOVREL_SEARCH_AND_NOTIFY_UpdateDeviceInfo()
{
    try {
        g_DevDovrel.UpdateReplySearch();
    } catch (...) {
    }
}

bool DOVREL_SEARCH_AND_NOTIFY_Device_Active(const char* xml, std::map<std::string, bool>& result)
{
    try {
        return g_DevDovrel.Device_Active(xml, result);
    } catch (...) {
        return false;
    }
}

}  // extern "C"
