#include "upnpsearch.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "sockethelper.h"

namespace {

const char* const kSource = "commonlibsrc/dovrel_searchandnotify/upnpsearch";

ForeignSearchTraits UpnpTraits()
{
    ForeignSearchTraits t;
    t.sourceFile = kSource;
    t.threadName = "devsearch_upnp";
    t.threadIntervalMs = 1000;
    t.ageLimitOnStart = 10;
    t.stopSignature = "bool __cdecl CUPNPSearch::Search_StopAuto(void)";
    t.stopBeginLine = "--Search_StopAuto--begin";
    t.stopEndLine = "--Search_StopAuto--end";
    t.stopLogWithoutThread = true;
    t.limitRule = FOREIGN_LIMIT_NONE;
    t.overflowLinePrefix = nullptr;
    t.clearDevListEmptiesMap = true;
    t.productSeries = "";
    return t;
}

template <size_t N>
std::string FieldText(const char (&field)[N])
{
    // strnlen keeps the read inside the array when the text fills the field and has no closing
    // zero.
    return std::string(field, strnlen(field, N));
}

template <size_t N>
bool SameText(const char (&a)[N], const char (&b)[N])
{
    return std::strncmp(a, b, N) == 0;
}

// A device text for the document: characters that XML 1.0 does not allow (control characters
// other than tab, line feed and carriage return) are left out.
std::string XmlSafeText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // As plain char, the bytes of a UTF-8 character can be negative and would pass for control
        // characters below 0x20; unsigned, 0xC3 stays 195 and is kept.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        out.push_back(ch);
    }
    return out;
}

// A local port from 1024 to 65535.
uint16_t RandomPort()
{
    uint16_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        value = static_cast<uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // 64512 is the count of ports from 1024 to 65535: a value of 64511 gives 65535, while 64512
    // wraps to 1024.
    return static_cast<uint16_t>(1024u + value % 64512u);
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// _upnpDevInfo

_upnpDevInfo::_upnpDevInfo()
{
    lastSeen = 0;
    std::memset(udn, 0, sizeof udn);
    port = 0;
    std::memset(ip, 0, sizeof ip);
    devType = UPNP_DEV_NONE;
    std::memset(modelNumber, 0, sizeof modelNumber);
    std::memset(modelName, 0, sizeof modelName);
}

bool _upnpDevInfo::operator==(const _upnpDevInfo& other) const
{
    // lastSeen takes part, so ParseDescription first sets it equal on both sides; otherwise each
    // new answer would look like a changed device.
    return lastSeen == other.lastSeen && SameText(udn, other.udn) && port == other.port &&
           SameText(ip, other.ip) && devType == other.devType &&
           SameText(modelNumber, other.modelNumber) && SameText(modelName, other.modelName);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

CUPNPSearch::CUPNPSearch() : CForeignSearchSkeleton(UpnpTraits()), m_SockCount(0)
{
    for (int& s : m_Sockets) s = -1;
    std::memset(&m_GroupAddr, 0, sizeof m_GroupAddr);
}

CUPNPSearch::~CUPNPSearch()
{
    // The threads use m_DevMap, m_ReportGate and the sockets, and m_ReportGate is destroyed before
    // m_RecvMsg, so they are stopped here, while the members still exist. The search thread goes
    // first because SearchAllNIC uses the sockets and receivers.
    StopThreadForExit();
    StopReceiversAndCloseSockets(false);
}

void CUPNPSearch::LoadInitNICList(NICInfoList& list)
{
    GetActiveNICList(list);
}

bool CUPNPSearch::Search_Init()
{
    CForeignSearchSkeleton::Search_Init();
    // An Init without UnInit before it must not leave receivers or sockets behind.
    StopReceiversAndCloseSockets(true);

    NICInfoList list;
    LoadInitNICList(list);
    int n = 0;
    for (const _nicInfo& entry : list) {
        // n counts only slots that work, so an adapter that fails leaves its slot to the next one
        // and slots 0 to n - 1 stay without gaps.
        if (n >= kMaxSockets) break;
        if (entry.ip == 0) continue;  // an adapter without IPv4 cannot send the request
        int sock = -1;
        bool bound = false;
        for (int attempt = 0; attempt < kBindAttempts && !bound; ++attempt) {
            if (CreateUdpSocket(sock, entry.name, 0) != 0) break;
            if (BindSocket(sock, entry.ip, RandomPort()) == 0) {
                bound = true;
            } else if (errno == EADDRNOTAVAIL) {
                break;  // the address has gone: another port will not help
            }
        }
        if (!bound) {
            CloseSocket(sock);
            continue;
        }
        // The request leaves through this adapter (the bound address picks it too).
        SetMulticastInterface(sock, entry.ip);
        // A receive run ends when a read finds nothing more; on a blocking socket that read would
        // hang, and SearchAllNIC would wait for the run until a stop.
        if (!SetNonBlocking(sock)) {
            CloseSocket(sock);
            continue;
        }
        m_Sockets[n] = sock;
        if (!m_RecvMsg[n].Start(this, sock)) {
            m_RecvMsg[n].Quit();
            CloseSocket(m_Sockets[n]);
            continue;
        }
        ++n;
    }
    // Set after the loop, so stopping and sending use completed slots only. Zero sockets still
    // count as success: passes then send nothing and only the ageing goes on.
    m_SockCount = n;
    std::memset(&m_GroupAddr, 0, sizeof m_GroupAddr);
    m_GroupAddr.sin_family = AF_INET;
    m_GroupAddr.sin_addr.s_addr = htonl(UPNP_SSDP_GROUP_HOST);
    m_GroupAddr.sin_port = htons(UPNP_SSDP_PORT);
    return true;
}

void CUPNPSearch::Search_UnInit()
{
    CForeignSearchSkeleton::Search_UnInit();
    StopReceiversAndCloseSockets(true);
}

// Takes the count to zero first, so a second call finds no socket to close again. `log` chooses
// between Quit and the silent StopForExit.
void CUPNPSearch::StopReceiversAndCloseSockets(bool log)
{
    const int count = m_SockCount;
    m_SockCount = 0;
    for (int i = 0; i < count; ++i) {
        if (log) {
            // The receiver stops before its socket is closed, because a closed descriptor number
            // can be given to another file, which a running receiver would then read.
            m_RecvMsg[i].Quit();
        } else {
            m_RecvMsg[i].StopForExit();
        }
        CloseSocket(m_Sockets[i]);
    }
    // At exit also the receivers that a host callback stopped, which may still end their call.
    if (!log) {
        for (CUPNPRecvMsg& receiver : m_RecvMsg) receiver.StopForExit();
    }
}

void CUPNPSearch::Search_Once()
{
    CForeignSearchSkeleton::Search_Once();
    SearchAllNIC();
}

bool CUPNPSearch::SetDevIP(char*, const char*)
{
    return false;
}

void CUPNPSearch::ClearDevList()
{
    CAutoLock lock(&m_DevLock);
    m_DevMap.clear();
}

void CUPNPSearch::ReportAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}

void CUPNPSearch::RemoveAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}

size_t CUPNPSearch::GetDeviceCount()
{
    CAutoLock lock(&m_DevLock);
    return m_DevMap.size();
}

bool CUPNPSearch::GetDevice(const std::string& udn, _upnpDevInfo& out)
{
    CAutoLock lock(&m_DevLock);
    auto it = m_DevMap.find(udn);
    if (it == m_DevMap.end()) return false;
    // The copy is made under the lock, so the caller keeps valid data when the device is later
    // erased; an unknown udn leaves `out` as it was.
    out = it->second;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Schedule and pass

void CUPNPSearch::OnThreadTick()
{
    if (IsQuitting()) return;
    const int c = m_TickCount.Increment();
    // 64-bit values keep the difference from overflowing. With m_AgeLimit 10 and a last pass at
    // tick 5, the next starts at tick 15; a tick at or below the stored one, as after a counter
    // reset, starts a pass at once.
    const int64_t since = static_cast<int64_t>(c) - static_cast<int64_t>(m_LastRoundTick);
    if (since >= m_AgeLimit || since <= 0) {
        m_LastRoundTick = c;
        SearchAllNIC();
    }
    // Runs after the pass, so devices that have just answered are renewed before their age is
    // tested.
    CheckDevTimeout();
}

void CUPNPSearch::SearchAllNIC()
{
    if (IsQuitting()) return;
    const int count = m_SockCount;
    int asked = 0;
    for (int i = 0; i < count; ++i) {
        if (IsQuitting()) return;
        SendMSearch(m_Sockets[i]);
        if (PauseUnlessStopped(kSendPauseMs)) return;
        SendMSearch(m_Sockets[i]);
        SendMSearch(m_Sockets[i]);
        m_RecvMsg[i].StartRecv();
        asked = i + 1;
    }
    // Waiting comes after all sockets have been served, so the receivers work side by side.
    // Without it, the ageing could run before the answers of this pass are taken.
    for (int i = 0; i < asked; ++i) {
        while (!m_RecvMsg[i].IsFinished()) {
            if (PauseUnlessStopped(kFinishPollMs)) return;
        }
    }
}

void CUPNPSearch::SendMSearch(int socket)
{
    if (IsQuitting() || socket < 0) return;
    // A failure is not noticed: the next pass sends again.
    (void)sendto(socket, UPNP_MSEARCH_REQUEST, UPNP_MSEARCH_REQUEST_LEN, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&m_GroupAddr), sizeof m_GroupAddr);
}

// ---------------------------------------------------------------------------------------------
// Devices

bool CUPNPSearch::EnterReportGate(const CUPNPRecvMsg* from)
{
    // Polled: the gate is only busy for as long as another thread's update and its reports.
    for (;;) {
        // On true the caller owns the gate and must release it; both callers adopt it into a
        // unique_lock.
        if (m_ReportGate.try_lock()) return true;
        if (IsQuitting() || (from != nullptr && from->IsQuitting())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool CUPNPSearch::ScanUrlAddress(const char* text, char (&ip)[20], uint16_t& port)
{
    std::memset(ip, 0, sizeof ip);
    if (text == nullptr) return false;
    size_t i = 0;
    while (text[i] != '\0' && !IsDigit(text[i])) ++i;
    size_t end = i;
    while (IsDigit(text[end]) || text[end] == '.') ++end;
    if (end == i || end - i >= sizeof ip) return false;
    std::memcpy(ip, text + i, end - i);
    if (text[end] != ':') return true;
    uint32_t value = 0;
    size_t digits = 0;
    size_t j = end + 1;
    // Six digits are enough to tell a port that is too large without overflowing value: ":8080"
    // gives 8080, while ":65536" and ":1234567" leave the port unchanged and still return true.
    while (IsDigit(text[j]) && digits < 6) {
        value = value * 10 + static_cast<uint32_t>(text[j] - '0');
        ++j;
        ++digits;
    }
    if (digits > 0 && value <= 65535 && !IsDigit(text[j])) port = static_cast<uint16_t>(value);
    return true;
}

void CUPNPSearch::ParseDescription(const char* answer, const CUPNPRecvMsg* from)
{
    if (answer == nullptr) return;
    const char* body = std::strstr(answer, UPNP_HTTP_HEADER_END);
    if (body == nullptr) return;
    body += std::strlen(UPNP_HTTP_HEADER_END);
    CXmlHelper xml{std::string(body)};

    std::string serviceType, manufacturer;
    if (!xml.GetText(UPNP_PATH_SERVICE_TYPE, serviceType)) serviceType.clear();
    if (!xml.GetText(UPNP_PATH_MANUFACTURER, manufacturer)) manufacturer.clear();
    uint32_t kind = UPNP_DEV_NONE;
    if (serviceType == UPNP_HIK_SERVICE_TYPE && manufacturer == UPNP_HIK_MANUFACTURER) {
        kind = UPNP_DEV_HIKVISION;
    } else if (serviceType == UPNP_DAHUA_SERVICE_TYPE && manufacturer == UPNP_DAHUA_MANUFACTURER) {
        kind = UPNP_DEV_DAHUA;
    } else {
        return;
    }

    _upnpDevInfo record;
    record.devType = kind;
    std::string presentation;
    if (!xml.GetText(UPNP_PATH_PRESENTATION_URL, presentation)) presentation.clear();
    record.port = UPNP_DEFAULT_PRESENTATION_PORT;
    if (!ScanUrlAddress(presentation.c_str(), record.ip, record.port)) return;
    // The address goes to the host as the device's address: a numeric IPv4 address only.
    in_addr check{};
    if (inet_pton(AF_INET, record.ip, &check) != 1) return;

    std::string udn, modelName, modelNumber;
    if (!xml.GetText(UPNP_PATH_UDN, udn)) udn.clear();
    if (!xml.GetText(UPNP_PATH_MODEL_NAME, modelName)) modelName.clear();
    if (!xml.GetText(UPNP_PATH_MODEL_NUMBER, modelNumber)) modelNumber.clear();
    if (StartsWith(udn, UPNP_UDN_PREFIX_UUID)) udn.erase(0, std::strlen(UPNP_UDN_PREFIX_UUID));
    if (StartsWith(udn, UPNP_UDN_PREFIX_UPNP)) udn.erase(0, std::strlen(UPNP_UDN_PREFIX_UPNP));
    CopyFieldText(record.udn, udn);
    CopyFieldText(record.modelName, modelName);
    CopyFieldText(record.modelNumber, modelNumber);

    if (!EnterReportGate(from)) return;
    std::unique_lock<std::mutex> gate(m_ReportGate, std::adopt_lock);
    CAutoLock lock(&m_DevLock);
    record.lastSeen = static_cast<uint32_t>(m_TickCount.Get());
    auto it = m_DevMap.find(udn);
    if (it == m_DevMap.end()) {
        if (m_DevMap.size() >= UPNP_MAX_DEVICES) return;
        m_DevMap.emplace(udn, record);
        NotifyDevice(record, DEV_STATE_ONLINE);
        return;
    }
    // Reports go out from the local record: a callback may stop the search and empty the map.
    it->second.lastSeen = record.lastSeen;
    if (it->second != record) {
        it->second = record;
        NotifyDevice(record, DEV_STATE_CHANGED);
    }
}

bool CUPNPSearch::UdnOfAnswer(const char* ssdpAnswer, std::string& udn)
{
    udn.clear();
    if (ssdpAnswer == nullptr) return false;
    const char* line = ssdpAnswer;
    while (*line != '\0') {
        const char* end = line;
        while (*end != '\0' && *end != '\r' && *end != '\n') ++end;
        if (end - line >= 4 && strncasecmp(line, "USN:", 4) == 0) {
            std::string value(line + 4, static_cast<size_t>(end - line - 4));
            const size_t first = value.find_first_not_of(" \t");
            if (first == std::string::npos) return false;
            value.erase(0, first);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            if (StartsWith(value, UPNP_UDN_PREFIX_UUID)) value.erase(0, std::strlen(UPNP_UDN_PREFIX_UUID));
            const size_t cut = value.find("::");
            if (cut != std::string::npos) value.erase(cut);
            if (StartsWith(value, UPNP_UDN_PREFIX_UPNP)) value.erase(0, std::strlen(UPNP_UDN_PREFIX_UPNP));
            if (value.empty()) return false;
            udn = value;
            return true;
        }
        line = end;
        while (*line == '\r' || *line == '\n') ++line;
    }
    return false;
}

bool CUPNPSearch::WantsDescription(const char* ssdpAnswer, const CUPNPRecvMsg* from)
{
    if (IsQuitting() || (from != nullptr && from->IsQuitting())) return false;
    // Never waits: while another thread holds the map (an update, or a host callback that may
    // be stopping this receiver), the description is fetched and left to the map's bound.
    if (!m_DevLock.TryLock()) return true;
    bool wanted = m_DevMap.size() < UPNP_MAX_DEVICES;
    if (!wanted) {
        std::string udn;
        wanted = !UdnOfAnswer(ssdpAnswer, udn) || m_DevMap.count(udn) != 0;
    }
    m_DevLock.Unlock();
    return wanted;
}

void CUPNPSearch::CheckDevTimeout()
{
    if (IsQuitting()) return;
    if (!EnterReportGate(nullptr)) return;
    std::unique_lock<std::mutex> gate(m_ReportGate, std::adopt_lock);
    CAutoLock lock(&m_DevLock);
    const int now = m_TickCount.Get();
    std::vector<std::string> expired;
    for (const auto& entry : m_DevMap) {
        // The unsigned difference stays right when the tick counter wraps. With m_AgeLimit 10, a
        // device last seen at tick 20 stays at tick 31 (age 11) and goes at tick 32 (age 12).
        const int32_t age =
            static_cast<int32_t>(static_cast<uint32_t>(now) - entry.second.lastSeen);
        if (static_cast<int64_t>(age) > static_cast<int64_t>(m_AgeLimit) + 1) {
            expired.push_back(entry.first);
        }
    }
    // Keys are gathered first and looked up again, because a callback in NotifyDevice may empty
    // the map and leave an iterator dangling.
    for (const std::string& key : expired) {
        auto it = m_DevMap.find(key);
        if (it == m_DevMap.end()) continue;  // a callback emptied the map
        // Copied before the erase, which destroys the map's record; erased before the report, so a
        // callback no longer finds the device.
        const _upnpDevInfo record(it->second);
        m_DevMap.erase(it);
        NotifyDevice(record, DEV_STATE_OFFLINE);
    }
}

// ---------------------------------------------------------------------------------------------
// Reports

std::string CUPNPSearch::BuildUpnpReportDocument(const _upnpDevInfo& record)
{
    CXmlHelper xml;
    BuildSearchResult(xml);
    tinyxml2::XMLElement* ipAddr = xml.FindElement("multicastSearchResult/tcpIp/ipAddr");
    tinyxml2::XMLElement* itemType = xml.AddNode(ipAddr, "itemType", "");
    xml.AddNode(itemType, "ip", "");
    tinyxml2::XMLElement* item = xml.AddNode(ipAddr, "item", "");
    xml.AddNode(item, "ip", XmlSafeText(FieldText(record.ip)));
    tinyxml2::XMLElement* port = xml.FindElement("multicastSearchResult/port");
    xml.AddNode(port, "dataPort", static_cast<unsigned int>(record.port));
    xml.AddNode(port, "httpPort", static_cast<unsigned int>(record.port));
    tinyxml2::XMLElement* info = xml.FindElement("multicastSearchResult/productInfo");
    // The "mac" node carries the UDN, and the one presentation port above serves as both data and
    // HTTP port.
    xml.AddNode(info, "mac", XmlSafeText(FieldText(record.udn)));
    xml.AddNode(info, "devName", XmlSafeText(FieldText(record.modelName)));
    xml.AddNode(info, "productModel", XmlSafeText(FieldText(record.modelNumber)));
    const char* series =
        record.devType == UPNP_DEV_DAHUA ? UPNP_SERIES_DAHUA : UPNP_SERIES_HIKVISION;
    xml.SetAttribute(xml.AddNode(info, "productSeries", series), "type", "productSeries");
    return xml.ToString();
}

void CUPNPSearch::NotifyDevice(const _upnpDevInfo& record, int state)
{
    // Tested once more because a stop can come between entering the gate and the report, or from a
    // callback in the middle of CheckDevTimeout's loop.
    if (IsQuitting()) return;
    const std::string udn = FieldText(record.udn);
    const std::string ip = FieldText(record.ip);
    const std::string document = BuildUpnpReportDocument(record);
    // XML callbacks only, with no adapter name.
    ReportToAllHandles(m_HandleLock, m_SearchHandles, udn.c_str(), ip.c_str(), state,
                       document.c_str(), nullptr, nullptr);
}

void CUPNPSearch::FillDeviceInfo(_deviceInfo& info, const _upnpDevInfo& record)
{
    in_addr addr{};
    const std::string ip = FieldText(record.ip);
    // s_addr keeps network byte order; text that is not a numeric IPv4 address gives 0.
    info.ip = (inet_pton(AF_INET, ip.c_str(), &addr) == 1) ? addr.s_addr : 0;
    info.dataPort = record.port;
    info.mask = 0;
    CopyFieldText(info.mac, FieldText(record.udn));
    CopyFieldText(info.devName, FieldText(record.modelName));
    CopyFieldText(info.productSeries,
                  record.devType == UPNP_DEV_DAHUA ? UPNP_SERIES_DAHUA : UPNP_SERIES_HIKVISION);
    CopyFieldText(info.productModel, FieldText(record.modelNumber));
}
