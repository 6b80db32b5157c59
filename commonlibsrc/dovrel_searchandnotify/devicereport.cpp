/*
 * Delivers a device report to host callbacks, either to one listener or to each search in a handle
 * map, and tracks per thread whether such a callback is running. Both report paths open a
 * CDeviceReportScope before calling out, so a start or stop made from inside a callback finds
 * IsInDeviceReport() true and CStartStopGuard leaves its lock alone. The remaining helpers clear
 * device records and fill their fixed-width text fields.
 */
#include "devicereport.h"

#include <cstring>
#include <vector>

namespace {

// A count, not a flag, because reports can nest: a report made inside a callback raises it to 2,
// and its end leaves 1, so the outer callback still counts as running.
thread_local int t_ReportDepth = 0;

// One listener's callbacks, each with fresh copies of the texts and of the record.
void CallListener(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback, void* user,
                  const std::string& mac, const std::string& ip, int state, const char* xml,
                  const _deviceInfo* info, const char* nicName, const SearchHandleMap* live,
                  unsigned int hSearch)
{
    if (xmlCallback != nullptr && xml != nullptr) {
        // Whatever a callback writes into its texts stays out of the next call. An empty text
        // still gives a valid pointer, to its terminating NUL.
        std::string macCopy(mac), ipCopy(ip);
        xmlCallback(&macCopy[0], &ipCopy[0], state, xml, user, nicName);
    }
    // The XML callback may have stopped this very search.
    if (live != nullptr && live->find(hSearch) == live->end()) return;
    if (infoCallback != nullptr && info != nullptr) {
        std::string macCopy(mac), ipCopy(ip);
        _deviceInfo record = *info;
        infoCallback(&macCopy[0], &ipCopy[0], state, &record, user, nicName);
    }
}

}  // namespace

_deviceInfo& InitDeviceInfo(_deviceInfo& info)
{
    std::memset(info.mac, 0, sizeof info.mac);
    std::memset(info.devName, 0, sizeof info.devName);
    std::memset(info.productSeries, 0, sizeof info.productSeries);
    std::memset(info.productModel, 0, sizeof info.productModel);
    std::memset(info.softwareVer, 0, sizeof info.softwareVer);
    std::memset(info.factoryName, 0, sizeof info.factoryName);
    std::memset(info.nicName, 0, sizeof info.nicName);
    info.dataPort = 0;
    info.httpPort = 0;
    info.ip = 0;
    info.route = 0;
    info.mask = 0;
    info.dns1 = 0;
    info.dns2 = 0;
    info.reserved = 0;
    return info;
}

// Cuts the text to width - 1 and zeroes the rest, so no old bytes remain: ten characters into a
// width of 8 store 7 plus a NUL and return 7. A null source clears the field.
size_t CopyFieldText(char* dst, size_t width, const char* src)
{
    if (dst == nullptr || width == 0) return 0;
    const size_t n = (src == nullptr) ? 0 : strnlen(src, width - 1);
    if (n > 0) std::memcpy(dst, src, n);
    std::memset(dst + n, 0, width - n);
    return n;
}

void ReportToListener(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback, void* user,
                      const char* mac, const char* ip, int state, const char* xml,
                      const _deviceInfo* info, const char* nicName)
{
    CDeviceReportScope scope;
    // Without a handle map, the info callback runs whatever the XML callback did.
    CallListener(xmlCallback, infoCallback, user, mac ? mac : "", ip ? ip : "", state, xml, info,
                 nicName, nullptr, 0);
}

void ReportToAllHandles(CCritSec& handleLock, const SearchHandleMap& handles, const char* mac,
                        const char* ip, int state, const char* xml, const _deviceInfo* info,
                        const char* nicName)
{
    CAutoLock lock(&handleLock);
    CDeviceReportScope scope;
    // Iterating a copy keeps the loop valid when a callback erases handles; a search added
    // meanwhile misses this report.
    std::vector<std::pair<unsigned int, _searchHandleInfo>> view(handles.begin(), handles.end());
    const std::string macText(mac ? mac : ""), ipText(ip ? ip : "");
    for (const auto& entry : view) {
        // Only this thread can change `handles` while we hold the lock: a callback that stopped
        // a search further on in the view.
        if (handles.find(entry.first) == handles.end()) continue;
        const _searchHandleInfo& h = entry.second;
        CallListener(h.xmlCallback, h.infoCallback, h.pUser, macText, ipText, state, xml, info,
                     nicName, &handles, entry.first);
    }
}

bool IsInDeviceReport() { return t_ReportDepth > 0; }

CDeviceReportScope::CDeviceReportScope() { ++t_ReportDepth; }

CDeviceReportScope::~CDeviceReportScope() { --t_ReportDepth; }

// Decided once here, so the destructor unlocks exactly what was locked.
CStartStopGuard::CStartStopGuard(CCritSec& lock) : m_pLock(IsInDeviceReport() ? nullptr : &lock)
{
    if (m_pLock != nullptr) m_pLock->Lock();
}

CStartStopGuard::~CStartStopGuard()
{
    if (m_pLock != nullptr) m_pLock->Unlock();
}
