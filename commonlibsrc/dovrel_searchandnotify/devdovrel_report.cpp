// CDevDovrel, device report: one stored search reply turned into the multicastSearchResult
// document and the _deviceInfo record, and delivered to one listener or to every handle.
#include "devdovrel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "corvelt.h"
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
const uint64_t MICROSECONDS_PER_SECOND = 1000000;
const size_t ADAPTER_NAME_MAX = 256;
// The time zone is read again at least this often (a changed system zone file), and at once
// when TZ changes.
const uint64_t ZONE_RECHECK_MS = 1000;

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

// The texts are written by hand, not by printf: the report is built for every change.

// Decimal digits ("%u").
void AppendDecimal(std::string& out, uint32_t value)
{
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out += digits[--n];
}

// Upper-case hexadecimal, exactly `width` digits of the low bits ("%02X", "%08X").
void AppendHex(std::string& out, uint32_t value, unsigned width)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned i = width; i > 0; --i) out += kHex[(value >> (4 * (i - 1))) & 0xF];
}

// "%d.%d.%d.%d" of an address field, first octet (the low byte of the little-endian value) first.
std::string AddressText(uint32_t addr)
{
    std::string text;
    for (unsigned shift = 0; shift < 32; shift += 8) {
        if (shift != 0) text += '.';
        AppendDecimal(text, (addr >> shift) & 0xFF);
    }
    return text;
}

uint32_t PackedPart(uint32_t packed, unsigned shift)
{
    return (packed >> shift) & 0xFF;
}

// "%d.%d.%d" of three packed parts.
std::string PackedText(uint32_t packed, unsigned first, unsigned second, unsigned third)
{
    std::string text;
    AppendDecimal(text, PackedPart(packed, first));
    text += '.';
    AppendDecimal(text, PackedPart(packed, second));
    text += '.';
    AppendDecimal(text, PackedPart(packed, third));
    return text;
}

// Reads the time zone (tzset) when TZ differs from what this thread saw at its last read, or
// when that read is ZONE_RECHECK_MS old. tzset looks at /etc/localtime on every call while TZ
// is unset, which would cost a file-system lookup per report.
void RefreshTimeZone()
{
    struct ZoneSeen {
        bool valid;
        bool hasTz;
        uint64_t tickMs;
        char tz[128];
    };
    thread_local ZoneSeen seen = {};
    const char* tz = std::getenv("TZ");
    const uint64_t now = CorveltTickMs();
    if (seen.valid && now - seen.tickMs < ZONE_RECHECK_MS &&
        (tz == nullptr ? !seen.hasTz : (seen.hasTz && std::strcmp(tz, seen.tz) == 0))) {
        return;
    }
    tzset();
    // A TZ too long to keep is read again every time.
    seen.valid = tz == nullptr || std::strlen(tz) < sizeof seen.tz;
    seen.hasTz = tz != nullptr;
    seen.tz[0] = '\0';
    if (seen.valid && tz != nullptr) std::strcpy(seen.tz, tz);
    seen.tickMs = now;
}

// "YYYY-MM-DD hh:mm:ss" in local time of seconds since 1970; every field 0 when the C library
// cannot convert the moment.
std::string LocalTimeText(time_t seconds)
{
    RefreshTimeZone();
    struct tm t = {};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (localtime_r(&seconds, &t) != nullptr) {
        year = t.tm_year + 1900;
        month = t.tm_mon + 1;
        day = t.tm_mday;
        hour = t.tm_hour;
        minute = t.tm_min;
        second = t.tm_sec;
    }
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                                hour, minute, second);
    if (n < 0) return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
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
    for (size_t i = 0; i < sizeof r.mac; ++i) {
        if (i != 0) t.mac += ':';
        AppendHex(t.mac, r.mac[i], 2);
    }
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
    t.hardwareVer = PackedText(r.hardwareVer, MHED_PACKED_MAJOR_SHIFT, MHED_PACKED_MINOR_SHIFT,
                               MHED_PACKED_THIRD_SHIFT);
    t.buildDate = std::to_string(static_cast<int>(r.softwareBuildDate));  // "%d"
    AppendHex(t.kernelVer, r.kernelVer, 8);
    if (r.hasTime) {
        t.bootTime = LocalTimeText(static_cast<time_t>(r.bootTime / MICROSECONDS_PER_SECOND));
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

// Written straight through the printer (no document tree): the report is made for every change.
std::string BuildDocument(const _mhedSearchReply& r, const ReportTexts& t)
{
    CXmlWriter xml;
    xml.OpenElement("multicastSearchResult");

    xml.OpenElement("types");
    xml.OpenElement("productSeries");
    for (const SeriesEntry& entry : kSeriesTable) xml.AddElement("enum", entry.name);
    xml.CloseElement();
    xml.CloseElement();

    xml.OpenElement("tcpIp");
    xml.OpenElement("ipAddr");
    xml.AddAttribute("type", "list");
    xml.OpenElement("itemType");
    xml.AddElement("ip", nullptr);
    xml.AddElement("mask", nullptr);
    xml.AddElement("route", nullptr);
    xml.CloseElement();
    xml.OpenElement("item");
    xml.AddElement("ip", t.ip.c_str());
    xml.AddElement("mask", t.mask.c_str());
    xml.AddElement("route", t.route.c_str());
    xml.CloseElement();
    if (r.hasDns) {
        xml.OpenElement("item");
        xml.AddElement("ip", t.ip2.c_str());
        xml.AddElement("mask", t.mask2.c_str());
        xml.CloseElement();
    }
    xml.CloseElement();
    xml.AddElement("dns1", t.dns1.c_str());
    xml.AddElement("dns2", t.dns2.c_str());
    xml.CloseElement();

    xml.OpenElement("port");
    xml.AddElement("dataPort", std::to_string(r.dataPort).c_str());
    xml.AddElement("httpPort", std::to_string(r.httpPort).c_str());
    xml.CloseElement();

    xml.OpenElement("productInfo");
    xml.AddElement("mac", t.mac.c_str());
    xml.AddElement("bootTime", t.bootTime.c_str());
    xml.OpenElement("runningTime");
    xml.AddAttribute("unit", "s");
    xml.AddText(std::to_string(t.runningTime).c_str());
    xml.CloseElement();
    xml.AddElement("softwareVer", t.softwareVer.c_str());
    xml.AddElement("devName", XmlSafeText(t.devName).c_str(), true);
    xml.AddElement("hardwareVer", t.hardwareVer.c_str());
    xml.AddElement("softwareBulildDate", t.buildDate.c_str());
    xml.AddElement("kernelVer", t.kernelVer.c_str());
    xml.OpenElement("productSeries");
    xml.AddAttribute("type", "productSeries");
    xml.AddText(t.seriesName != nullptr ? t.seriesName : "");
    xml.CloseElement();
    xml.OpenElement("productModel");
    if (!t.factoryName.empty()) xml.AddAttribute("factoryName", XmlSafeText(t.factoryName).c_str());
    xml.AddText(XmlSafeText(t.model).c_str(), true);
    xml.CloseElement();
    xml.AddElement("deviceActivated", std::to_string(t.activated).c_str());
    xml.AddElement("customerAdminPasswdLevel", std::to_string(t.passwdLevel).c_str());
    xml.CloseElement();

    xml.AddElement("productType", std::to_string(r.productType).c_str());
    xml.CloseElement();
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
    std::string text = PackedText(softwareVer, MHED_PACKED_MAJOR_SHIFT, MHED_PACKED_MINOR_SHIFT,
                                  MHED_PACKED_THIRD_SHIFT);
    const uint32_t major = PackedPart(softwareVer, MHED_PACKED_MAJOR_SHIFT);
    const uint32_t low = PackedPart(softwareVer, MHED_PACKED_LOW_SHIFT);
    // Three parts and the low byte as the beta number, or four parts and the beta byte.
    uint32_t betaNumber = low;
    if (version >= MHED_VER_EXT && major >= MHED_SOFTVER_FOURTH_PART_MIN_MAJOR) {
        text += '.';
        AppendDecimal(text, low);
        betaNumber = beta;
    }
    if (betaNumber != 0) {
        text += ".beta";
        AppendDecimal(text, betaNumber);
    }
    return text;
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

void CDevDovrel::MakeReportAhead(const uint8_t* reply, int32_t len, const std::string& adapterName,
                                 _reportAhead& out)
{
    out.reply.assign(reply, reply + (reply != nullptr && len > 0 ? len : 0));
    out.adapterName = adapterName;
    out.reportable = BuildDeviceReport(out.reply.data(), len, adapterName.c_str(), out.xml, out.info);
}

void CDevDovrel::NotifyDevice(bool direct, const uint8_t* reply, int32_t len, int state,
                              const char* adapterName, SearchXmlCallback xmlCb,
                              SearchInfoCallback infoCb, void* user, const _reportAhead* ahead)
{
    if (m_bQuit.load() || m_bDestroying.load()) return;
    if (reply == nullptr || len < 0) return;
    // Our own copies: a callback may stop the search and free the stored device.
    const std::vector<uint8_t> copy(reply, reply + len);
    const std::string adapter = AdapterText(adapterName);
    std::string built;
    _deviceInfo builtInfo;
    const std::string* xmlText = &built;
    const _deviceInfo* record = &builtInfo;
    if (ahead != nullptr && ahead->adapterName == adapter && ahead->reply == copy) {
        if (!ahead->reportable) return;
        xmlText = &ahead->xml;
        record = &ahead->info;
    } else if (!BuildDeviceReport(copy.data(), len, adapter.c_str(), built, builtInfo)) {
        return;
    }
    const std::string& xml = *xmlText;
    const _deviceInfo& info = *record;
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
