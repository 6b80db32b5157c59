#include "onvifdevsearch.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base64coder.h"
#include "md5.h"
#include "sha1.h"
#include "httpexchange.h"
#include "setipaddress.h"
#include "soapxmlhelper.h"
#include "sysbase.h"
#include "textconvert.h"

// A pool task carries just one pointer, used for the adapter name, so RecvTaskProc finds its
// receiver here. Null while no receiver has been started.
std::atomic<COnvifRecvMsg*> g_pOnvifRecvMsg(nullptr);
// Shared by all nonces of the process; being atomic, it gives two threads different counts.
std::atomic<uint64_t> g_OnvifNonceCounter(0);

namespace {

ForeignSearchTraits OnvifTraits()
{
    ForeignSearchTraits t;
    t.sourceFile = ONVIF_SOURCE_FILE;
    t.threadName = ONVIF_THREAD_NAME;
    t.threadIntervalMs = ONVIF_THREAD_INTERVAL_MS;
    t.ageLimitOnStart = -1;  // the age limit is not the ONVIF searcher's
    t.stopSignature = ONVIF_STOP_SIGNATURE;
    t.recvWaitMs = ONVIF_RECV_WAIT_MS;
    t.windowMs = ONVIF_WINDOW_MS;
    t.recvBufferSize = ONVIF_RECV_BUFFER;
    t.textAnswers = true;
    t.windowStopsOnQuit = false;  // a window that has begun runs to its end, ageing included
    t.ageTicks = ONVIF_AGE_TICKS;
    t.limitRule = FOREIGN_LIMIT_NEW_WHILE_FEWER;
    t.overflowLinePrefix = nullptr;
    t.knownRule = FOREIGN_KNOWN_COMPARE_REFRESH;
    t.clearDevListEmptiesMap = true;
    t.productSeries = ONVIF_PRODUCT_SERIES;
    t.fixedModel = nullptr;
    t.defaultFactoryName = ONVIF_FACTORY_NAME;
    return t;
}

// The characters of text from `from` up to the first of `stops` (or the end), at most max.
std::string TextUpTo(const std::string& text, size_t from, const char* stops, size_t max)
{
    if (from >= text.size()) return std::string();
    size_t end = text.find_first_of(stops, from);
    if (end == std::string::npos) end = text.size();
    // From "abc<d" with "<" as the stop and a max of 2 this gives "ab"; with a max of 10 it gives
    // "abc".
    return text.substr(from, std::min(end - from, max));
}

// One service address "http://A.B.C.D[:port]...": the dotted run after "http://" (at most 63
// characters, at least one) and the decimal port after a colon that follows it (80 without).
// False when not even the address run is there.
bool ScanServiceAddress(const std::string& item, std::string& address, uint16_t& port)
{
    static const char kScheme[] = "http://";
    address.clear();
    port = ONVIF_DEFAULT_HTTP_PORT;
    if (item.compare(0, sizeof kScheme - 1, kScheme) != 0) return false;
    size_t i = sizeof kScheme - 1;
    // Only digits and dots are taken. A host name or a bracketed IPv6 address stops the scan at
    // its first character and leaves the address empty, which makes the result false.
    while (i < item.size() && address.size() < static_cast<size_t>(ONVIF_MAX_ITEM_ADDRESS) &&
           ((item[i] >= '0' && item[i] <= '9') || item[i] == '.')) {
        address.push_back(item[i++]);
    }
    if (address.empty()) return false;
    // The rest of an over-long run is not part of the port.
    while (i < item.size() && ((item[i] >= '0' && item[i] <= '9') || item[i] == '.')) ++i;
    if (i >= item.size() || item[i] != ':') return true;
    ++i;
    // A decimal number as %d reads it: blanks, a sign, digits. Its low 16 bits are the port.
    while (i < item.size() && (item[i] == ' ' || item[i] == '\t' || item[i] == '\n' ||
                               item[i] == '\r' || item[i] == '\v' || item[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < item.size() && (item[i] == '+' || item[i] == '-')) negative = (item[i++] == '-');
    // A colon without a number behind it keeps the default port too; the address is still good.
    if (i >= item.size() || item[i] < '0' || item[i] > '9') return true;
    uint64_t value = 0;
    for (; i < item.size() && item[i] >= '0' && item[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(item[i] - '0');
        // Capping in each round also keeps the next multiplication by ten well inside 64 bits,
        // however many digits follow.
        if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;  // out of range: as the C library's %d
    }
    // Port text 65616 ends up as 80 and -1 as 65535, because just the low 16 bits are kept.
    const uint32_t low = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value))
                                  : static_cast<uint32_t>(value);
    port = static_cast<uint16_t>(low & 0xFFFF);
    return true;
}

// A dotted address text in host order; anything that is not a dotted quad gives all ones.
uint32_t AddressOf(const std::string& text)
{
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return 0xFFFFFFFFu;
    return ntohl(addr.s_addr);
}

bool Contains(const char* text, const char* part)
{
    return std::strstr(text, part) != nullptr;
}

// Walks elem and its later siblings, and goes down into the children of each, so a call on the
// root covers the whole document. A null elem ends the recursion.
void ClearAttributeEverywhere(tinyxml2::XMLElement* elem, const char* name)
{
    for (; elem != nullptr; elem = elem->NextSiblingElement()) {
        // Every attribute that names a password, whatever its case, is shown empty.
        std::vector<std::string> hits;
        for (const tinyxml2::XMLAttribute* a = elem->FirstAttribute(); a != nullptr; a = a->Next()) {
            if (strcasecmp(a->Name(), name) == 0) hits.push_back(a->Name());
        }
        // Uses the name as the document spells it. Setting "password" where the element has
        // "PassWord" would add a second attribute and leave the first one readable.
        for (const std::string& hit : hits) elem->SetAttribute(hit.c_str(), "");
        ClearAttributeEverywhere(elem->FirstChildElement(), name);
    }
}

bool IsNumericIPv4(const std::string& text)
{
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

}  // namespace

// =============================================================================================
// COnvifRecvMsg

COnvifRecvMsg::COnvifRecvMsg() : m_pOwner(nullptr), m_ThreadPool(1, 1, false) {}

COnvifRecvMsg::~COnvifRecvMsg()
{
    // The worker ends first, since its tasks use this object through the global pointer. That
    // pointer is then cleared only if it still names this object, so a receiver started later
    // keeps its place.
    m_ThreadPool.Destroy();
    COnvifRecvMsg* self = this;
    g_pOnvifRecvMsg.compare_exchange_strong(self, nullptr);
}

bool COnvifRecvMsg::Start(COnvifDevSearch* owner)
{
    if (m_pOwner.load() != nullptr) m_ThreadPool.Destroy();  // started twice: one worker
    // Both pointers are stored before the pool starts, so that the first task finds a receiver and
    // an owner.
    g_pOnvifRecvMsg.store(this);
    m_pOwner.store(owner);
    m_ThreadPool.Init();
    return true;
}

// Ends the worker before the names go, because waiting tasks hold pointers into them. The null
// owner makes a late RecvProbeMatch return at once, and tells the next Start that there is no
// running pool to end.
void COnvifRecvMsg::Stop()
{
    m_ThreadPool.Destroy();
    m_pOwner.store(nullptr);
    CAutoLock lock(&m_TaskLock);
    m_TaskNames.clear();
}

void COnvifRecvMsg::RecvProbeMatch(const char* adapterName)
{
    COnvifDevSearch* owner = m_pOwner.load();
    if (owner == nullptr || adapterName == nullptr) return;
    const int endpoint = QUILLON_CreateUDPNetCommunication(adapterName, ONVIF_PROBE_LOCAL_PORT, true);
    if (endpoint < 1) return;  // no window, no ageing
    // Runs on the worker thread, perhaps at the same time as a search pass, so the answers it
    // brings in meet those of the pass at m_DevLock.
    owner->RecvReply(endpoint, adapterName);
    QUILLON_DestroyUDPNetCommunication(endpoint);
}

// Compares the first place of each text: an extension at 120 before an envelope end at 900 makes
// it an event, while one that first appears after the envelope end does not. If either is missing,
// the text is no event.
bool COnvifRecvMsg::IsEventNotify(const char* text)
{
    if (text == nullptr) return false;
    const char* envelope = std::strstr(text, ONVIF_EVENT_ENVELOPE_END);
    const char* extension = std::strstr(text, ONVIF_EVENT_EXTENSION);
    return envelope != nullptr && extension != nullptr && extension < envelope;
}

void COnvifRecvMsg::AddRecvTask(const char* adapterName)
{
    if (adapterName == nullptr) return;
    void* param;
    {
        // The pool gets a text that stays valid until Stop, after the worker has ended.
        CAutoLock lock(&m_TaskLock);
        // An adapter named twice gets the pointer of the text already held, and inserting further
        // names does not move the earlier ones. The const is cast away only to fit the pool's
        // parameter; RecvTaskProc reads the text as const again.
        param = const_cast<char*>(m_TaskNames.insert(adapterName).first->c_str());
    }
    m_ThreadPool.AddTask(RecvTaskProc, param, 1);
}

void COnvifRecvMsg::RecvTaskProc(void* adapterName)
{
    if (adapterName == nullptr) return;
    // Loaded once, so that the test and the call see the same receiver.
    COnvifRecvMsg* receiver = g_pOnvifRecvMsg.load();
    if (receiver != nullptr) receiver->RecvProbeMatch(static_cast<const char*>(adapterName));
}

// =============================================================================================
// COnvifDevSearch: start, stop, passes

COnvifDevSearch::COnvifDevSearch()
    : CForeignSearchSkeleton(OnvifTraits()),
      m_ExcludeMask(0),
      m_NICListHook(nullptr),
      m_NICListHookUser(nullptr),
      m_WindowProbeSocket(-1)
{
    std::memset(m_MessageID, 0, sizeof m_MessageID);
}

// The search thread uses overrides and members of this class, so it is ended here while they still
// exist, and not left to the base destructor. The receiver's worker calls into this object as well
// and is stopped next.
COnvifDevSearch::~COnvifDevSearch()
{
    StopThreadForExit();
    m_RecvMsg.Stop();
}

bool COnvifDevSearch::Search_InitWithNICList(const NICInfoList& list)
{
    // Drops the exclusions of an earlier run, so AddExcludeProtocol has to be called after this
    // method to have an effect.
    m_ExcludeMask.store(0);
    m_LastSearchTick = 0;
    SetNICList(list);
    CDevSearchBase::Search_Init();  // a fresh stop waker for the coming run
    m_RecvMsg.Start(this);
    return true;
}

void COnvifDevSearch::Search_UnInit()
{
    // The worker calls RecvReply on this object, so it is stopped before the base class takes its
    // part down.
    m_RecvMsg.Stop();
    CForeignSearchSkeleton::Search_UnInit();
}

void COnvifDevSearch::Search_Once()
{
    QuillonThreadWakerScope scope(&StopWaker());
    SearchAllNIC();
}

void COnvifDevSearch::LoadNICList(NICInfoList& list)
{
    const NICListHook hook = m_NICListHook.load();
    if (hook != nullptr) {
        list.clear();
        hook(m_NICListHookUser.load(), list);
        return;
    }
    GetNICListForSocket(list);
}

void COnvifDevSearch::SetNICListHookForTest(NICListHook hook, void* user)
{
    // The user value is stored before the hook, so that a thread which sees the new hook also sees
    // the value that belongs to it.
    m_NICListHookUser.store(user);
    m_NICListHook.store(hook);
}

// Bits add up: 1 and then 4 give the mask 5. Nothing here takes a single bit back; the mask is
// emptied as a whole by Search_InitWithNICList.
void COnvifDevSearch::AddExcludeProtocol(unsigned int bit)
{
    m_ExcludeMask.fetch_or(bit);
}

// The pass works on its own copy, so m_NICLock is held for the copying alone and not for the
// length of the receive windows.
void COnvifDevSearch::LoadPassNICList(NICInfoList& list)
{
    CAutoLock lock(&m_NICLock);
    list = m_NICList;
}

// One pass at a time, whether it comes from Search_Once or elsewhere, because all passes share
// m_MessageID and the single probe socket. The mutex is recursive, so a thread that already holds
// it can enter again.
void COnvifDevSearch::SearchAllNIC()
{
    std::lock_guard<std::recursive_mutex> pass(m_PassLock);
    CForeignSearchSkeleton::SearchAllNIC();
}

void COnvifDevSearch::SearchOneNIC(const _nicInfo& entry)
{
    if (IsQuitting()) return;
    // An entry without an IPv4 address has nothing to send from or to listen on.
    if (entry.ip == 0) return;
    char name[sizeof entry.name + 1];
    std::memcpy(name, entry.name, sizeof entry.name);
    name[sizeof entry.name] = '\0';
    // The answer endpoint is open before the probe leaves, so that a quick answer finds it.
    const int endpoint = QUILLON_CreateUDPNetCommunication(name, ONVIF_PROBE_LOCAL_PORT, true);
    SendProbe(entry.ip, name);
    if (endpoint >= 1) {
        // While the probe socket (bound to the adapter's own address and the same port) is
        // open, unicast answers reach it rather than the endpoint: the window reads both, and
        // the probe socket closes only after it.
        const int probeSock = m_SocketPair.ProbeSocketDescriptor();
        if (probeSock >= 0) EnablePacketInfo(probeSock);
        m_WindowProbeSocket.store(probeSock);
        RecvReply(endpoint, name);
        m_WindowProbeSocket.store(-1);
    }
    m_SocketPair.CloseProbeSocket(entry.ip);
    if (endpoint >= 1) QUILLON_DestroyUDPNetCommunication(endpoint);
}

void COnvifDevSearch::SendProbe(unsigned int adapterIp, const char* adapterName)
{
    if (IsQuitting()) return;
    CreateMessageID(m_MessageID, sizeof m_MessageID);  // on failure the previous one goes out
    std::string probe;
    if (!BuildProbe(m_MessageID, probe)) return;
    m_SocketPair.OpenProbeSocket(adapterIp, ONVIF_PROBE_LOCAL_PORT, adapterName);
    m_SocketPair.SetProbeOptions(adapterIp);
    m_SocketPair.SendToWsDiscovery(probe.data(), static_cast<int>(probe.size()));
    // The probe socket stays open for the window (SearchOneNIC closes it).
}

int COnvifDevSearch::ReceiveDatagram(int sock, char* buffer, int capacity, uint32_t waitMs)
{
    const int socks[2] = {sock, m_WindowProbeSocket.load()};
    const int n = ReceiveFromAny(socks, socks[1] >= 0 ? 2 : 1, buffer, capacity, waitMs,
                                 &m_LastArrivalIf);
    // An over-long datagram is dropped; it does not end the window for the other devices.
    if (n == 0 && errno == EMSGSIZE) errno = EAGAIN;
    return n;
}

// The length goes unused: data is read as text up to its zero byte. Event notifications are
// dropped before any parsing, so they cannot become devices.
void COnvifDevSearch::ParseReply(const char* adapterName, const char* data, int)
{
    if (COnvifRecvMsg::IsEventNotify(data)) return;
    ParseProbeMatch(data, adapterName);
}

void COnvifDevSearch::ParseProbeMatch(const char* text, const char* adapterName)
{
    // Held from parsing through insertion, since answers can come from a search pass and from the
    // receiver's worker at the same time. An answer that is not accepted leaves the stored devices
    // as they are.
    CAutoLock lock(&m_DevLock);
    _devRecord record;
    std::string mapKey;
    if (!ParseAnswer(text, adapterName, m_ExcludeMask.load(), record, mapKey)) return;
    InsertDevice(mapKey, record);
}

std::string COnvifDevSearch::ReportModel(const _devRecord& record)
{
    // The field may be full without a closing zero, so the length is bounded by the array.
    return std::string(record.hardware, strnlen(record.hardware, sizeof record.hardware));
}

void COnvifDevSearch::FillDeviceInfo(_deviceInfo& info, const _devRecord& record)
{
    CForeignSearchSkeleton::FillDeviceInfo(info, record);
    // Comes after the base class has filled the record, so that this fixed model replaces what was
    // put there.
    CopyFieldText(info.productModel, ONVIF_INFO_MODEL);
}

// =============================================================================================
// Probe and answer texts

bool COnvifDevSearch::CreateMessageID(char* text, int size)
{
    if (text == nullptr || size <= 0) return false;
    GUID guid;
    // A failure returns before text is touched; SendProbe depends on this to go on with the
    // previous id.
    if (!CreateGuid(&guid)) {
        CORVELT_AbnormalOutput("ASSERT", ONVIF_SOURCE_FILE, ONVIF_GUID_ASSERT_LINE);
        return false;
    }
    // At most 64 bytes are written, closing zero included, even into a larger buffer; a smaller
    // one gets the id cut short.
    const size_t room = static_cast<size_t>(size < 64 ? size : 64);
    std::snprintf(text, room, ONVIF_MESSAGEID_FORMAT, guid.Data1, guid.Data2, guid.Data3,
                  guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return true;
}

void COnvifDevSearch::GetProbeTemplate(std::string& out)
{
    out = ONVIF_PROBE_TEMPLATE;
}

// Puts the message id into the template by path and prints the document again. A null id becomes
// an empty text. If the id element cannot be set, the result is false and out stays empty, so
// SendProbe sends nothing; a missing Probe element only means that its namespace is not added.
bool COnvifDevSearch::BuildProbe(const char* messageId, std::string& out)
{
    out.clear();
    std::string tmpl;
    GetProbeTemplate(tmpl);
    CSoapXmlHelper doc(tmpl);
    if (!doc.SetText(std::string(ONVIF_PROBE_MESSAGEID_PATH),
                     std::string(messageId != nullptr ? messageId : "")))
        return false;
    tinyxml2::XMLElement* probe = doc.FindElement(std::string(ONVIF_PROBE_ELEMENT_PATH));
    if (probe != nullptr) doc.SetAttribute(probe, "xmlns", ONVIF_DISCOVERY_NAMESPACE);
    const std::string& printed = doc.ToString();
    out.reserve(printed.size());
    for (char c : printed) {
        // Removes tabs and line ends wherever they stand, inside texts too; spaces stay.
        if (c != '\t' && c != '\n') out.push_back(c);
    }
    return true;
}

// Keeps empty items: "a", two blanks and "b" give "a", "" and "b". An empty text gives one empty
// item, a null text none.
int COnvifDevSearch::SplitString(const char* text, char separator, std::vector<std::string>& items)
{
    items.clear();
    if (text == nullptr) return 0;
    std::string item;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == separator) {
            items.push_back(item);
            item.clear();
        } else {
            item.push_back(*p);
        }
    }
    items.push_back(item);
    return 0;
}

// Rules whose bit is not in the mask are skipped, so a mask of 0 excludes nothing. One listed text
// found anywhere in the answer, in the same case, is enough; null entries just fill up a rule's
// list.
bool COnvifDevSearch::IsExcluded(const char* text, unsigned int mask)
{
    if (text == nullptr) return false;
    for (const OnvifExcludeRule& rule : ONVIF_EXCLUDE_RULES) {
        if ((mask & rule.bit) == 0) continue;
        for (const char* t : rule.texts) {
            if (t != nullptr && Contains(text, t)) return true;
        }
    }
    return false;
}

// Works by plain text search and not with an XML parser, seeking each tag from the one before it,
// so the tags must come in the order reference, address, service addresses. Every refusal comes
// before the first field is filled, so false leaves an empty record and key behind.
bool COnvifDevSearch::ParseAnswer(const char* text, const char* adapterName,
                                  unsigned int excludeMask, _devRecord& record,
                                  std::string& mapKey)
{
    // Every field empty (the record's assignment keeps model, nicName and serialNo).
    record = _devRecord();
    std::memset(record.model, 0, sizeof record.model);
    std::memset(record.nicName, 0, sizeof record.nicName);
    std::memset(record.serialNo, 0, sizeof record.serialNo);
    mapKey.clear();
    if (text == nullptr) return false;
    const std::string s(text);

    const size_t ref = s.find(ONVIF_TAG_ENDPOINT_REFERENCE);
    if (ref == std::string::npos) return false;
    // Starting at the endpoint reference passes over an Address in the SOAP header, such as a
    // reply address, which does not name the device.
    const size_t addressTag = s.find(ONVIF_TAG_ADDRESS, ref);
    if (addressTag == std::string::npos) return false;

    if (IsExcluded(text, excludeMask)) return false;
    // Another kind of WS-Discovery target that answers every probe is no ONVIF camera.
    if (!Contains(text, ONVIF_TYPE_MARK) && !Contains(text, ONVIF_DOMAIN_MARK)) return false;

    const size_t addressStart = addressTag + std::strlen(ONVIF_TAG_ADDRESS);
    const std::string endpoint = TextUpTo(s, addressStart, "<", ONVIF_MAX_ENDPOINT);
    if (endpoint.empty()) return false;

    const size_t xaddrsTag = s.find(ONVIF_TAG_XADDRS, addressTag);
    if (xaddrsTag == std::string::npos) return false;
    const std::string xaddrs =
        TextUpTo(s, xaddrsTag + std::strlen(ONVIF_TAG_XADDRS), "<", ONVIF_MAX_XADDRS);
    if (xaddrs.empty()) return false;

    CopyFieldText(record.nicName, adapterName != nullptr ? adapterName : "");

    // Service addresses: the head item gives the address and port; a head in 169.254/16
    // followed by another item gives the second address, the next item the address. Later
    // items give the second address.
    std::vector<std::string> items;
    SplitString(xaddrs.c_str(), ' ', items);
    std::string ip2;
    std::string address;
    uint16_t port = 0;
    if (!items.empty() && ScanServiceAddress(items[0], address, port)) {
        const std::string firstPart = address.substr(0, address.find('.'));
        if (items.size() >= 2 && firstPart == "169") {
            ip2 = address;
            ScanServiceAddress(items[1], address, port);
            record.ip = AddressOf(address);
            record.port = port;
        } else {
            record.ip = AddressOf(address);
            record.port = port;
            for (size_t i = 1; i < items.size(); ++i) {
                std::string later;
                uint16_t unused = 0;
                // The last item that can be read wins; one that cannot be read does not wipe out
                // an earlier find.
                if (ScanServiceAddress(items[i], later, unused)) ip2 = later;
            }
        }
    } else {
        // The head item has no dotted http address, for instance an IPv6 one. The main address and
        // port stay empty, yet the answer is still accepted.
        for (size_t i = 1; i < items.size(); ++i) {
            std::string later;
            uint16_t unused = 0;
            if (ScanServiceAddress(items[i], later, unused)) ip2 = later;
        }
    }
    CopyFieldText(record.ip2, ip2);

    // Device key: the last group of the endpoint address (a UUID's node field). The whole
    // endpoint address stands in for a null group, and for an address without a usable group,
    // so that such devices keep entries of their own.
    std::string key;
    // An endpoint ending in "-a105-001122334455" gives the key "001122334455". One without a dash,
    // or with nothing behind the last dash, is used whole.
    const size_t dash = endpoint.rfind('-');
    if (dash != std::string::npos) key = endpoint.substr(dash + 1, ONVIF_MAX_KEY_GROUP);
    if (key.empty() || key == ONVIF_NULL_KEY) key = endpoint;
    mapKey = key;
    CopyFieldText(record.key, key);

    const size_t scope = s.find(ONVIF_HARDWARE_SCOPE);
    if (scope != std::string::npos) {
        CopyFieldText(record.hardware,
                      TextUpTo(s, scope + std::strlen(ONVIF_HARDWARE_SCOPE), " <",
                               ONVIF_MAX_HARDWARE));
    }
    return true;
}

// =============================================================================================
// Device service texts

int COnvifDevSearch::MaskToPrefixLength(std::string mask)
{
    if (mask.empty()) return -1;
    int part[4] = {0, 0, 0, 0};
    std::sscanf(mask.c_str(), "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]);
    int length = 0;
    for (int p : part) {
        if (p == 255) {
            length += 8;
            continue;
        }
        for (int bit = 0; bit < 8; ++bit) length += (p >> bit) & 1;
    }
    return length;
}

// Sorts a whole HTTP reply into one of the answer codes; the order of the tests matters. Refusal
// texts come first, because a refusal may also carry a SOAP fault and would otherwise be reported
// as a plain fault. With a fault, xml still holds the answer from the XML mark on; for the codes
// before it, xml is empty.
int COnvifDevSearch::CheckSoapResponse(const char* reply, std::string& xml)
{
    xml.clear();
    if (reply == nullptr || reply[0] == '\0') return ONVIF_ANSWER_UNUSABLE;
    for (const char* refusal : ONVIF_REFUSAL_TEXTS) {
        if (Contains(reply, refusal)) return ONVIF_ANSWER_NOT_AUTHORIZED;
    }
    if (Contains(reply, ONVIF_BAD_REQUEST_TEXT) || !Contains(reply, ONVIF_ENVELOPE_MARK))
        return ONVIF_ANSWER_UNUSABLE;
    const char* start = std::strstr(reply, ONVIF_XML_MARK);
    if (start == nullptr) return ONVIF_ANSWER_NO_XML;
    xml = start;
    // A fault is the device's refusal of the request, not its acceptance.
    for (const char* mark : ONVIF_FAULT_MARKS) {
        if (xml.find(mark) != std::string::npos) return ONVIF_ANSWER_FAULT;
    }
    return ONVIF_ANSWER_OK;
}

// Writes up to 128 bytes, so created must have that much room. When an element is missing it
// returns with created untouched; the callers pass a zeroed buffer and so get an empty text.
void COnvifDevSearch::ParseSystemDateAndTime(const std::string& xml, char* created)
{
    if (created == nullptr) return;
    CSoapXmlHelper doc(xml);
    tinyxml2::XMLElement* time = nullptr;
    // The paths are tried in their order and the first element found is used.
    for (const char* path : ONVIF_TIME_PATHS) {
        time = doc.FindElement(std::string(path));
        if (time != nullptr) break;
    }
    if (time == nullptr) return;
    tinyxml2::XMLElement* utc = doc.FindElement(time, std::string("tt:UTCDateTime"));
    if (utc == nullptr) return;
    static const char* const kParts[6] = {"tt:Time/tt:Hour", "tt:Time/tt:Minute",
                                          "tt:Time/tt:Second", "tt:Date/tt:Year",
                                          "tt:Date/tt:Month", "tt:Date/tt:Day"};
    std::string value[6];
    for (int i = 0; i < 6; ++i) {
        if (!doc.GetText(utc, std::string(kParts[i]), value[i])) return;
    }
    // Indexes 3 to 5 are the date and 0 to 2 the time, so the date goes in first. The year is
    // passed on as text, the other parts as numbers for the format to lay out.
    std::snprintf(created, 128, ONVIF_CREATED_FORMAT, value[3].c_str(), std::atoi(value[4].c_str()),
                  std::atoi(value[5].c_str()), std::atoi(value[0].c_str()),
                  std::atoi(value[1].c_str()), std::atoi(value[2].c_str()));
}

// False means that the interfaces element is missing. An element without a token attribute still
// gives true, so a true result does not promise a token.
bool COnvifDevSearch::ParseInterfaceToken(const std::string& xml, std::string& token)
{
    token.clear();
    CSoapXmlHelper doc(xml);
    tinyxml2::XMLElement* elem = doc.FindElement(std::string(ONVIF_INTERFACES_PATH));
    if (elem == nullptr) {
        CORVELT_AbnormalOutput("ASSERT", ONVIF_SOURCE_FILE, ONVIF_TOKEN_ASSERT_LINE);
        return false;
    }
    doc.CXmlHelper::GetAttribute(elem, "token", token);
    return true;
}

void COnvifDevSearch::GetNetworkInterfacesTemplate(std::string& out)
{
    out = ONVIF_GET_NETWORK_INTERFACES;
}

// Fills the request template. An address is written only when dhcp is exactly "false"; with other
// values address and mask go unused and no Manual element is added. Elements missing from the
// template are skipped.
void COnvifDevSearch::BuildSetNetworkInterfaces(std::string& out, std::string address,
                                                std::string mask, std::string dhcp,
                                                std::string token)
{
    CSoapXmlHelper doc{std::string(ONVIF_SET_NETWORK_INTERFACES)};
    tinyxml2::XMLElement* set = doc.FindElement(std::string(ONVIF_SET_INTERFACES_PATH));
    if (set != nullptr) {
        doc.SetText(set, std::string("tds:InterfaceToken"), token);
        tinyxml2::XMLElement* ipv4 = doc.FindElement(set, std::string("tds:NetworkInterface/tt:IPv4"));
        if (ipv4 != nullptr) {
            doc.SetText(ipv4, std::string("tt:DHCP"), dhcp);
            if (dhcp == "false") {
                tinyxml2::XMLElement* manual = doc.AddNode(ipv4, std::string("tt:Manual"), std::string());
                doc.AddNode(manual, std::string("tt:Address"), address);
                doc.AddNode(manual, std::string("tt:PrefixLength"),
                            static_cast<unsigned int>(MaskToPrefixLength(mask)));
            }
        }
    }
    out = doc.ToString();
}

// Needs room for 33 characters in out: 32 hex digits and the closing zero.
void COnvifDevSearch::CreateNonce(char* out)
{
    if (out == nullptr) return;
    const uint64_t count = g_OnvifNonceCounter.fetch_add(1) + 1;
    const uint64_t sum = count + GetTickCountMs();
    // Random bytes make the nonce unpredictable; the counter keeps it unique in the process.
    unsigned char data[20] = {0};
    unsigned int length = 0;
    if (getrandom(data, 16, 0) == 16) length = 16;
    // Takes the low four bytes of the sum, lowest first. After 16 random bytes they fill data to
    // its 20th and last byte.
    for (int i = 0; i < 4; ++i) data[length++] = static_cast<unsigned char>(sum >> (8 * i));
    CalcMD5Hex(data, length, out, 33, false);
}

// Builds the WS-Security password digest: SHA-1 over nonce, creation time and password in that
// order, then Base64. The nonce goes in as its plain hex text, which is also what the device gets
// when it decodes the Nonce element; hashing the encoded form would make the two sides differ.
void COnvifDevSearch::CalcPasswordDigest(const char* nonce, const char* created, char* out,
                                         const char* password)
{
    if (out == nullptr) return;
    SHA1_CTX ctx;
    std::memset(&ctx, 0, sizeof ctx);
    SHA1Init(&ctx);
    if (nonce != nullptr) SHA1Update(&ctx, nonce, std::strlen(nonce));
    if (created != nullptr) SHA1Update(&ctx, created, std::strlen(created));
    if (password != nullptr) SHA1Update(&ctx, password, std::strlen(password));
    SHA1Final(&ctx);
    // Twenty bytes make 28 Base64 characters, and one more is for the closing zero; out must have
    // that room.
    unsigned int size = 29;
    CBase64Coder::Encode(ctx.buffer, 20, out, &size);
    // The context still holds data drawn from the password. A plain memset just before the end of
    // its life could be optimised away; this call is not.
    explicit_bzero(&ctx, sizeof ctx);
}

void COnvifDevSearch::Base64Encode(const char* text, char* out)
{
    if (text == nullptr || out == nullptr) return;
    const unsigned int length = static_cast<unsigned int>(std::strlen(text));
    // The room is worked out from the text and not told by the caller, so out must be large
    // enough: 32 characters need (32 + 2) / 3 * 4 + 1 = 45 bytes, the size AddSecurityHeader sets
    // aside.
    unsigned int room = (length + 2) / 3 * 4 + 1;
    CBase64Coder::Encode(reinterpret_cast<const unsigned char*>(text), length, out, &room);
}

// Writes user name, digest, nonce and creation time into elements that the template must already
// have. The first one that cannot be set ends the method with false, and the values before it stay
// in the document.
bool COnvifDevSearch::AddSecurityHeader(CSoapXmlHelper& doc, std::string created,
                                        const char* user, const char* password)
{
    const std::string token = ONVIF_USERNAME_TOKEN_PATH;
    if (!doc.SetText(token + "/wsse:Username", std::string(user != nullptr ? user : "")))
        return false;
    char nonce[33] = {0};
    CreateNonce(nonce);
    // Cut before the digest is made, because the digest and the Created element must carry the
    // very same text.
    if (created.size() > static_cast<size_t>(ONVIF_MAX_CREATED)) created.resize(ONVIF_MAX_CREATED);
    char digest[29] = {0};
    CalcPasswordDigest(nonce, created.c_str(), digest, password != nullptr ? password : "");
    if (!doc.SetText(token + "/wsse:Password", std::string(digest))) return false;
    char encodedNonce[45] = {0};
    Base64Encode(nonce, encodedNonce);
    if (!doc.SetText(token + "/wsse:Nonce", std::string(encodedNonce))) return false;
    if (!doc.SetText(token + "/wsu:Created", created)) return false;
    return true;
}

// Returns the length of the request, or -1 with out empty. The basic text is put in as it comes
// and may be empty. A null or empty body uses the form without one.
int COnvifDevSearch::BuildHttpPost(const char* path, const char* host, const char* body,
                                   unsigned int length, const std::string& basic,
                                   std::string& out)
{
    out.clear();
    if (path == nullptr || host == nullptr) return -1;
    std::vector<char> text(static_cast<size_t>(ONVIF_MAX_HTTP_REQUEST) + 1, 0);
    int n;
    if (body != nullptr && length > 0) {
        n = std::snprintf(text.data(), text.size(), ONVIF_HTTP_POST_FORMAT, path, basic.c_str(),
                          host, length, body);
    } else {
        n = std::snprintf(text.data(), text.size(), ONVIF_HTTP_POST_EMPTY_FORMAT, path,
                          basic.c_str(), host);
    }
    // A request that does not fit is not sent cut short.
    if (n < 0 || n > ONVIF_MAX_HTTP_REQUEST) return -1;
    out.assign(text.data(), static_cast<size_t>(n));
    return n;
}

std::string COnvifDevSearch::RedactedRequest(const char* xml)
{
    if (xml == nullptr) return std::string();
    CXmlHelper doc(nullptr, 0);
    // A request that cannot be read cannot be shown without the risk of showing its password.
    if (!doc.Parse(xml)) return std::string();
    ClearAttributeEverywhere(doc.GetRootElement(), "password");
    return doc.ToString();
}

// =============================================================================================
// Device service exchanges

int COnvifDevSearch::PostSoapRequest(const char* path, const char* host, unsigned short port,
                                     const char* body, unsigned int, char* reply,
                                     unsigned int capacity, unsigned int timeout,
                                     const std::string& basic)
{
    std::string copy(body != nullptr ? body : "");
    copy.erase(std::remove(copy.begin(), copy.end(), '\t'), copy.end());
    if (path == nullptr || reply == nullptr) return -1;
    std::string request;
    if (BuildHttpPost(path, host, copy.c_str(), static_cast<unsigned int>(copy.size()), basic,
                      request) < 0)
        return -1;
    HttpExchangeOptions options;
    options.connectWaitMs = timeout;
    options.timeoutMs = timeout;
    // A reply without a length of its own also ends with its envelope.
    options.endMarker = ONVIF_REPLY_END_MARKER;
    const HttpExchangeOutcome x =
        HttpExchange(host, port, request.data(), request.size(), reply, capacity, options);
    if (x.stage != HTTPX_SENT) return -1;
    return static_cast<int>(x.length);
}

// Carries no security header, since its answer is what supplies the creation time for one. Returns
// the answer code; created is filled only when the answer is good.
int COnvifDevSearch::GetSystemDateAndTime(char* created, const char* host, unsigned short port,
                                          const std::string& basic)
{
    CSoapXmlHelper doc{std::string(ONVIF_GET_SYSTEM_DATE_AND_TIME)};
    const std::string text = doc.ToString();
    // Zeroed, because the result of the exchange is not looked at: if nothing arrives, the empty
    // text is classed as unusable by CheckSoapResponse.
    std::vector<char> reply(ONVIF_REPLY_CAPACITY, 0);
    PostSoapRequest(ONVIF_DEVICE_SERVICE_PATH, host, port, text.c_str(),
                    static_cast<unsigned int>(text.size()), reply.data(), ONVIF_REPLY_CAPACITY,
                    ONVIF_REQUEST_TIMEOUT_MS, basic);
    std::string xml;
    const int code = CheckSoapResponse(reply.data(), xml);
    if (code == ONVIF_ANSWER_OK) ParseSystemDateAndTime(xml, created);
    return code;
}

int COnvifDevSearch::GetNetworkInterfaces(const std::string& host, unsigned int port,
                                          const std::string& user, const std::string& password,
                                          std::string& token, const std::string& basic)
{
    char created[128] = {0};
    // Takes the time from the device and not from this host, so that a difference between the
    // clocks does not make the signed header look stale. The code is ignored: without an answer
    // the header goes out with an empty creation time.
    GetSystemDateAndTime(created, host.c_str(), static_cast<unsigned short>(port), basic);
    std::string tmpl;
    GetNetworkInterfacesTemplate(tmpl);
    CSoapXmlHelper doc(tmpl);
    AddSecurityHeader(doc, created, user.c_str(), password.c_str());
    const std::string text = doc.ToString();
    std::vector<char> reply(ONVIF_REPLY_CAPACITY, 0);
    PostSoapRequest(ONVIF_DEVICE_SERVICE_PATH, host.c_str(), static_cast<unsigned short>(port),
                    text.c_str(), static_cast<unsigned int>(text.size()), reply.data(),
                    ONVIF_REPLY_CAPACITY, ONVIF_REQUEST_TIMEOUT_MS, basic);
    std::string xml;
    const int code = CheckSoapResponse(reply.data(), xml);
    // The token is touched only for a good answer, so the caller must look at the code first.
    if (code == ONVIF_ANSWER_OK) ParseInterfaceToken(xml, token);
    return code;
}

namespace {

// The outcome of one set-IP exchange, so that errno is set after everything else has run.
enum SetIPOutcome { SETIP_DONE, SETIP_FAILED, SETIP_REFUSED };

}  // namespace

bool COnvifDevSearch::SetDevIP(char*, const char* xml)
{
    {
        // A fixed address goes as the address and the prefix length of the mask: both must be
        // dotted IPv4 texts. A refused value is not printed: the refusal names the attribute.
        CXmlHelper doc(std::string(xml != nullptr ? xml : ""));
        tinyxml2::XMLElement* request = doc.FindElement("searchSetIP");
        std::string newIp, mask, dhcp;
        if (request != nullptr) {
            doc.GetAttribute(request, "ipAddr", newIp);
            doc.GetAttribute(request, "maskAddr", mask);
            if (!doc.GetAttribute(request, "dhcpSwitch", dhcp)) dhcp = "false";
            if (dhcp == "false" &&
                !CheckSetIPAddressFields({{"ipAddr", &newIp, true}, {"maskAddr", &mask, true}},
                                         ONVIF_SOURCE_FILE)) {
                SetLastErrorCode(EINVAL);
                return false;
            }
        }
    }
    {
        const std::string shown = RedactedRequest(xml);
        std::printf(ONVIF_SETIP_TRACE_FORMAT, shown.c_str());
        std::fflush(stdout);
    }
    SetIPOutcome outcome = SETIP_FAILED;
    {
        CXmlHelper doc(std::string(xml != nullptr ? xml : ""));
        SetLastErrorCode(0);
        tinyxml2::XMLElement* request = doc.FindElement("searchSetIP");
        std::string user, password, oldIp, newIp, mask, portText, dhcp;
        bool ok = request != nullptr;
        if (ok) {
            doc.GetAttribute(request, "userName", user);
            doc.GetAttribute(request, "password", password);
            doc.GetAttribute(request, "oldIpAddr", oldIp);
            doc.GetAttribute(request, "ipAddr", newIp);
            doc.GetAttribute(request, "maskAddr", mask);
            if (!doc.GetAttribute(request, "port", portText)) portText = "80";
            if (!doc.GetAttribute(request, "dhcpSwitch", dhcp)) dhcp = "false";
        }
        // The device is reached only at a numeric address and a real port; a fixed address
        // needs the address and the mask it is to take.
        unsigned long port = 0;
        if (ok) {
            char* end = nullptr;
            errno = 0;
            port = std::strtoul(portText.c_str(), &end, 10);
            ok = errno == 0 && end != portText.c_str() && *end == '\0' && port >= 1 &&
                 port <= 0xFFFF && IsNumericIPv4(oldIp);
            SetLastErrorCode(0);
        }
        if (ok && dhcp == "false") ok = !newIp.empty() && MaskToPrefixLength(mask) >= 0;
        if (ok) {
            // Every request goes without HTTP Basic credentials: the UsernameToken digest
            // authenticates, and the password never crosses the network in clear.
            const std::string basic;
            std::string token;
            const int code = GetNetworkInterfaces(oldIp, static_cast<unsigned int>(port), user,
                                                  password, token, basic);
            if (code == ONVIF_ANSWER_NOT_AUTHORIZED) {
                outcome = SETIP_REFUSED;
            } else if (code == ONVIF_ANSWER_OK) {
                std::string body;
                BuildSetNetworkInterfaces(body, newIp, mask, dhcp, token);
                CSoapXmlHelper setRequest(body);
                char created[128] = {0};
                GetSystemDateAndTime(created, oldIp.c_str(), static_cast<unsigned short>(port),
                                     basic);
                AddSecurityHeader(setRequest, created, user.c_str(), password.c_str());
                const std::string text = setRequest.ToString();
                std::vector<char> reply(ONVIF_REPLY_CAPACITY, 0);
                PostSoapRequest(ONVIF_DEVICE_SERVICE_PATH, oldIp.c_str(),
                                static_cast<unsigned short>(port), text.c_str(),
                                static_cast<unsigned int>(text.size()), reply.data(),
                                ONVIF_REPLY_CAPACITY, ONVIF_REQUEST_TIMEOUT_MS, basic);
                std::string answer;
                const int result = CheckSoapResponse(reply.data(), answer);
                if (result == ONVIF_ANSWER_OK)
                    outcome = SETIP_DONE;
                else if (result == ONVIF_ANSWER_NOT_AUTHORIZED)
                    outcome = SETIP_REFUSED;
            }
        }
        explicit_bzero(&password[0], password.size());
    }
    if (outcome == SETIP_DONE) return true;
    SetLastErrorCode(outcome == SETIP_REFUSED ? 1 : 0);
    return false;
}
