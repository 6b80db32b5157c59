// CDevDovrel, device report: one stored search reply turned into the multicastSearchResult
// document and the _deviceInfo record, and delivered to one listener or to every handle.
#include "devdovrel.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "timepoint.h"
#include "xmlhelper.h"

namespace {

struct SeriesEntry {
    uint32_t code;
    const char* name;
};

// In this order also the enum list of the document.
const SeriesEntry kSeriesTable[] = {
    {MHED_SERIES_DVR, MHED_SERIES_NAME_DVR},
    {MHED_SERIES_NVR, MHED_SERIES_NAME_NVR},
    {MHED_SERIES_IPC, MHED_SERIES_NAME_IPC},
    {MHED_SERIES_MDVR, MHED_SERIES_NAME_MDVR},
    {MHED_SERIES_STORAGE, MHED_SERIES_NAME_STORAGE},
    {MHED_SERIES_DECODER, MHED_SERIES_NAME_DECODER},
    {MHED_SERIES_NETKEYBOARD, MHED_SERIES_NAME_NETKEYBOARD},
};

// An NVR of this product type or above is reported as a DVR.
const uint32_t NVR_AS_DVR_MIN_PRODUCT_TYPE = 8192;
// IP cameras built before this date (yyyymmdd) carry no usable factory name.
const uint32_t IPC_FACTORY_NAME_MIN_BUILD_DATE = 20150101;
const char* const FACTORY_NAME_IPC_DEFAULT = "IP Camera";
const char* const FACTORY_NAME_CUSTOMER = "Customer";
const char* const FACTORY_NAME_QZ_DOME = "QZ_DOME";
const char* const ITEM_TYPE_FRAGMENT = "<itemType><ip/><mask/><route/></itemType>";
const uint64_t MICROSECONDS_PER_SECOND = 1000000;
const size_t ADAPTER_NAME_MAX = 256;

// Every text of one report.
struct ReportTexts {
    std::string mac, ip, mask, route;
    std::string dns1, dns2, ip2, mask2;  // empty before MHED_VER_DNS
    std::string softwareVer, hardwareVer, buildDate, kernelVer;
    std::string bootTime;                // empty before MHED_VER_TIME
    uint32_t runningTime = 0;            // 0 before MHED_VER_TIME
    unsigned activated = 0, passwdLevel = 0;
    std::string devName;
    std::string model;                   // prefix followed by suffix
    std::string modelPrefix;
    std::string factoryName;
    const char* seriesName = nullptr;    // after the series rule; null: no series
};

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...)
{
    char buf[128];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n < 0) return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// "%d.%d.%d.%d" of an address field, first octet (the low byte of the little-endian value) first.
std::string AddressText(uint32_t addr)
{
    return Format("%d.%d.%d.%d", static_cast<int>(addr & 0xFF), static_cast<int>((addr >> 8) & 0xFF),
                  static_cast<int>((addr >> 16) & 0xFF), static_cast<int>((addr >> 24) & 0xFF));
}

int PackedPart(uint32_t packed, unsigned shift)
{
    return static_cast<int>((packed >> shift) & 0xFF);
}

// Characters that XML 1.0 does not allow anywhere, not even in CDATA, become '?'.
std::string XmlSafeText(std::string text)
{
    for (char& c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') c = '?';
    }
    return text;
}

std::string AdapterText(const char* adapterName)
{
    if (adapterName == nullptr) return std::string();
    return std::string(adapterName, strnlen(adapterName, ADAPTER_NAME_MAX));
}

bool IsReported(const _mhedSearchReply& r)
{
    if (GetProductSeriesName(r.productSeries) == nullptr) return false;
    if (r.version >= MHED_VER_TIME && r.hasModel &&
        std::strcmp(r.factoryName, FACTORY_NAME_QZ_DOME) == 0) {
        return false;
    }
    return true;
}

void MakeTexts(const _mhedSearchReply& r, ReportTexts& t)
{
    t.mac = Format("%02X:%02X:%02X:%02X:%02X:%02X", r.mac[0], r.mac[1], r.mac[2], r.mac[3],
                   r.mac[4], r.mac[5]);
    t.ip = AddressText(r.ip);
    t.mask = AddressText(r.mask);
    t.route = AddressText(r.route);
    if (r.hasDns) {
        t.dns1 = AddressText(r.dns1);
        t.dns2 = AddressText(r.dns2);
        t.ip2 = AddressText(r.ip2);
        t.mask2 = AddressText(r.mask2);
    }
    t.softwareVer = CDevDovrel::MakeSoftwareVersionText(r.version, r.softwareVer, r.beta);
    t.hardwareVer = Format("%d.%d.%d", PackedPart(r.hardwareVer, MHED_PACKED_MAJOR_SHIFT),
                           PackedPart(r.hardwareVer, MHED_PACKED_MINOR_SHIFT),
                           PackedPart(r.hardwareVer, MHED_PACKED_THIRD_SHIFT));
    t.buildDate = Format("%d", static_cast<int>(r.softwareBuildDate));
    t.kernelVer = Format("%08X", r.kernelVer);
    if (r.hasTime) {
        const CTimePoint boot(static_cast<time_t>(r.bootTime / MICROSECONDS_PER_SECOND));
        t.bootTime = Format("%04d-%02d-%02d %02d:%02d:%02d", boot.GetYear(), boot.GetMonth(),
                            boot.GetDay(), boot.GetHour(), boot.GetMinute(), boot.GetSecond());
        t.runningTime = r.runningTime;
    }
    t.devName = r.devName;

    const bool isIpc = r.productSeries == MHED_SERIES_IPC;
    if (r.hasExt) {
        t.activated = r.deviceActivated;
        t.passwdLevel = r.customerAdminPasswdLevel;
        if (r.hasModel) {
            t.modelPrefix = r.modelPrefix;
            t.model = std::string(r.modelPrefix) + r.modelSuffix;
            const std::string field = r.factoryName;
            if (isIpc && r.softwareBuildDate < IPC_FACTORY_NAME_MIN_BUILD_DATE) {
                // no factory name from the reply
            } else if (isIpc) {
                t.factoryName = (field.empty() || field == FACTORY_NAME_CUSTOMER)
                                    ? FACTORY_NAME_IPC_DEFAULT
                                    : field;
            } else {
                t.factoryName = field;
            }
            if (field == FACTORY_NAME_QZ_DOME) t.factoryName = FACTORY_NAME_QZ_DOME;
        }
    }
    if (isIpc && t.factoryName.empty()) t.factoryName = FACTORY_NAME_IPC_DEFAULT;

    // The series rule names the device for this report only; the stored reply keeps its own
    // series, so its next answer is not taken for a change.
    uint32_t series = r.productSeries;
    if (series == MHED_SERIES_NVR && r.productType >= NVR_AS_DVR_MIN_PRODUCT_TYPE) {
        series = MHED_SERIES_DVR;
    }
    t.seriesName = GetProductSeriesName(series);
}

void FillRecord(_deviceInfo& info, const _mhedSearchReply& r, const ReportTexts& t,
                const uint8_t* reply, size_t len)
{
    CopyFieldText(info.mac, t.mac);
    CopyFieldText(info.devName, t.devName);
    CopyFieldText(info.productSeries, t.seriesName);
    CopyFieldText(info.softwareVer, t.softwareVer);
    // The addresses as they stand in the reply (network byte order).
    MhedGetBytes(reply, len, MHED_REPLY_IP_OFF, &info.ip, sizeof info.ip);
    MhedGetBytes(reply, len, MHED_REPLY_ROUTE_OFF, &info.route, sizeof info.route);
    MhedGetBytes(reply, len, MHED_REPLY_MASK_OFF, &info.mask, sizeof info.mask);
    info.dataPort = r.dataPort;
    info.httpPort = r.httpPort;
    if (r.hasModel) CopyFieldText(info.productModel, t.modelPrefix);
    CopyFieldText(info.factoryName, t.factoryName);
    if (r.hasDns) {
        MhedGetBytes(reply, len, MHED_REPLY_DNS1_OFF, &info.dns1, sizeof info.dns1);
        MhedGetBytes(reply, len, MHED_REPLY_DNS2_OFF, &info.dns2, sizeof info.dns2);
    }
    info.reserved = 0;
}

// An element meant to hold other elements (no text node, so it prints indented).
tinyxml2::XMLElement* AddContainer(CXmlHelper& xml, tinyxml2::XMLElement* parent, const char* name)
{
    tinyxml2::XMLElement* elem =
        parent == nullptr ? xml.AddNodeToRoot(name, "", false) : xml.AddNode(parent, name, "");
    xml.DeleteChildren(elem);
    return elem;
}

std::string BuildDocument(const _mhedSearchReply& r, const ReportTexts& t)
{
    CXmlHelper xml;
    tinyxml2::XMLElement* root = AddContainer(xml, nullptr, "multicastSearchResult");

    tinyxml2::XMLElement* types = AddContainer(xml, root, "types");
    tinyxml2::XMLElement* series = AddContainer(xml, types, "productSeries");
    for (const SeriesEntry& entry : kSeriesTable) xml.AddNode(series, "enum", entry.name);

    tinyxml2::XMLElement* tcpIp = AddContainer(xml, root, "tcpIp");
    tinyxml2::XMLElement* ipAddr = AddContainer(xml, tcpIp, "ipAddr");
    xml.SetAttribute(ipAddr, "type", std::string("list"));
    xml.AppendXml(ipAddr, ITEM_TYPE_FRAGMENT);
    tinyxml2::XMLElement* item = AddContainer(xml, ipAddr, "item");
    xml.AddNode(item, "ip", t.ip);
    xml.AddNode(item, "mask", t.mask);
    xml.AddNode(item, "route", t.route);
    if (r.hasDns) {
        tinyxml2::XMLElement* item2 = AddContainer(xml, ipAddr, "item");
        xml.AddNode(item2, "ip", t.ip2);
        xml.AddNode(item2, "mask", t.mask2);
    }
    xml.AddNode(tcpIp, "dns1", t.dns1);
    xml.AddNode(tcpIp, "dns2", t.dns2);

    tinyxml2::XMLElement* port = AddContainer(xml, root, "port");
    xml.AddNode(port, "dataPort", std::to_string(r.dataPort));
    xml.AddNode(port, "httpPort", std::to_string(r.httpPort));

    tinyxml2::XMLElement* info = AddContainer(xml, root, "productInfo");
    xml.AddNode(info, "mac", t.mac);
    xml.AddNode(info, "bootTime", t.bootTime);
    tinyxml2::XMLElement* running = xml.AddNode(info, "runningTime", std::to_string(t.runningTime));
    xml.SetAttribute(running, "unit", std::string("s"));
    xml.AddNode(info, "softwareVer", t.softwareVer);
    xml.AddNode(info, "devName", XmlSafeText(t.devName), true);
    xml.AddNode(info, "hardwareVer", t.hardwareVer);
    xml.AddNode(info, "softwareBulildDate", t.buildDate);
    xml.AddNode(info, "kernelVer", t.kernelVer);
    tinyxml2::XMLElement* seriesElem = xml.AddNode(info, "productSeries",
                                                   std::string(t.seriesName ? t.seriesName : ""));
    xml.SetAttribute(seriesElem, "type", std::string("productSeries"));
    tinyxml2::XMLElement* model = xml.AddNode(info, "productModel", XmlSafeText(t.model), true);
    if (!t.factoryName.empty()) {
        xml.SetAttribute(model, "factoryName", XmlSafeText(t.factoryName));
    }
    xml.AddNode(info, "deviceActivated", std::to_string(t.activated));
    xml.AddNode(info, "customerAdminPasswdLevel", std::to_string(t.passwdLevel));

    xml.AddNode(root, "productType", std::to_string(r.productType));
    return xml.ToString();
}

}  // namespace

const char* GetProductSeriesName(uint32_t code)
{
    for (const SeriesEntry& entry : kSeriesTable) {
        if (entry.code == code) return entry.name;
    }
    return nullptr;
}

std::string CDevDovrel::MakeSoftwareVersionText(uint32_t version, uint32_t softwareVer, uint8_t beta)
{
    const int major = PackedPart(softwareVer, MHED_PACKED_MAJOR_SHIFT);
    const int minor = PackedPart(softwareVer, MHED_PACKED_MINOR_SHIFT);
    const int third = PackedPart(softwareVer, MHED_PACKED_THIRD_SHIFT);
    const int low = PackedPart(softwareVer, MHED_PACKED_LOW_SHIFT);
    if (version < MHED_VER_EXT || static_cast<uint32_t>(major) < MHED_SOFTVER_FOURTH_PART_MIN_MAJOR) {
        if (low == 0) return Format("%d.%d.%d", major, minor, third);
        return Format("%d.%d.%d.beta%d", major, minor, third, low);
    }
    if (beta == 0) return Format("%d.%d.%d.%d", major, minor, third, low);
    return Format("%d.%d.%d.%d.beta%d", major, minor, third, low, static_cast<int>(beta));
}

void CDevDovrel::FillDeviceInfo(_deviceInfo& info, const uint8_t* reply, int32_t len)
{
    if (reply == nullptr || len < 0) return;
    _mhedSearchReply r;
    if (!MhedParseSearchReply(reply, static_cast<size_t>(len), &r)) return;
    ReportTexts t;
    MakeTexts(r, t);
    FillRecord(info, r, t, reply, static_cast<size_t>(len));
}

bool CDevDovrel::BuildDeviceReport(const uint8_t* reply, int32_t len, const char* adapterName,
                                   std::string& xml, _deviceInfo& info)
{
    if (reply == nullptr || len < 0) return false;
    const size_t size = static_cast<size_t>(len);
    _mhedSearchReply r;
    if (!MhedParseSearchReply(reply, size, &r) || !IsReported(r)) return false;
    ReportTexts t;
    MakeTexts(r, t);
    xml = BuildDocument(r, t);
    InitDeviceInfo(info);
    FillRecord(info, r, t, reply, size);
    CopyFieldText(info.nicName, adapterName);
    return true;
}

void CDevDovrel::NotifyDevice(bool direct, const uint8_t* reply, int32_t len, int state,
                              const char* adapterName, SearchXmlCallback xmlCb,
                              SearchInfoCallback infoCb, void* user)
{
    if (m_bQuit.load() || m_bDestroying.load()) return;
    if (reply == nullptr || len < 0) return;
    // Our own copies: a callback may stop the search and free the stored device.
    const std::vector<uint8_t> copy(reply, reply + len);
    const std::string adapter = AdapterText(adapterName);
    std::string xml;
    _deviceInfo info;
    if (!BuildDeviceReport(copy.data(), len, adapter.c_str(), xml, info)) return;
    const std::string mac = info.mac;
    char ip[16];
    std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", copy[MHED_REPLY_IP_OFF], copy[MHED_REPLY_IP_OFF + 1],
                  copy[MHED_REPLY_IP_OFF + 2], copy[MHED_REPLY_IP_OFF + 3]);
    if (direct) {
        ReportToListener(xmlCb, infoCb, user, mac.c_str(), ip, state, xml.c_str(), &info,
                         adapter.c_str());
    } else {
        ReportToAllHandles(m_HandleLock, m_HandleMap, mac.c_str(), ip, state, xml.c_str(), &info,
                           adapter.c_str());
    }
}
