// Search handles and the delivery of device reports to the host's listener callbacks.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "dovrel_searchandnotifysdk.h"
#include "syncobjects.h"

// One registered search: its listener and device limit.
struct _searchHandleInfo {
    unsigned int hSearch;
    SearchXmlCallback xmlCallback;    // may be null
    SearchInfoCallback infoCallback;  // may be null
    void* pUser;                      // passed back unchanged
    int maxRecordCount;
};

// Search handle to its record, in ascending handle order.
typedef std::map<unsigned int, _searchHandleInfo> SearchHandleMap;

// Zeroes every field of info (all text fields in full, ports, addresses, reserved); returns info.
_deviceInfo& InitDeviceInfo(_deviceInfo& info);

// Copies src into a text field of `width` bytes: at most width - 1 characters, then zeros to the
// end of the field. A null src gives an empty text; width 0 writes nothing. Returns the number
// of characters copied.
size_t CopyFieldText(char* dst, size_t width, const char* src);
template <size_t N>
inline size_t CopyFieldText(char (&dst)[N], const char* src)
{
    return CopyFieldText(dst, N, src);
}
template <size_t N>
inline size_t CopyFieldText(char (&dst)[N], const std::string& src)
{
    return CopyFieldText(dst, N, src.c_str());
}

// One device report to one listener: the XML callback (when it and xml are not null), then the
// info callback (when it and info are not null). Each callback gets its own copies of the mac
// and ip texts and of the record, so a listener cannot change what the next one receives.
// nicName is passed on as it is (may be null).
void ReportToListener(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback, void* user,
                      const char* mac, const char* ip, int state, const char* xml,
                      const _deviceInfo* info, const char* nicName);

// The same report to every handle of `handles`, in ascending handle order, with each handle's
// user pointer. Takes handleLock (the lock of `handles`; the caller holds its device lock first)
// for the whole delivery and walks a copy of the records taken under it, so a callback may stop
// searches (erasing from `handles` on this thread) without disturbing the walk: a handle removed
// during the delivery gets no further callback from it.
void ReportToAllHandles(CCritSec& handleLock, const SearchHandleMap& handles, const char* mac,
                        const char* ip, int state, const char* xml, const _deviceInfo* info,
                        const char* nicName);

// True while the calling thread is inside a host callback made by the functions above (or
// inside a CDeviceReportScope). A thread in a report must never wait for a lock that another
// thread may hold while it waits for this report to end (start/stop serialisation).
bool IsInDeviceReport();

// Marks the calling thread as inside a report for its lifetime (nests).
class CDeviceReportScope {
public:
    CDeviceReportScope();
    ~CDeviceReportScope();
    CDeviceReportScope(const CDeviceReportScope&) = delete;
    CDeviceReportScope& operator=(const CDeviceReportScope&) = delete;
};

// Serialises the start and stop of one searcher or engine (init, handle registration, handle
// removal, shutdown) between host threads: holds `lock` for its lifetime. Always the first lock
// taken. On a thread inside a report (a host callback that starts or stops a search) it takes
// nothing: waiting there could deadlock with a host thread that holds the start/stop lock while
// it waits for this report to end (for the reporter's device lock, or for the reporting thread
// to finish). Registration and removal stay atomic under the object's own handle lock.
class CStartStopGuard {
public:
    explicit CStartStopGuard(CCritSec& lock);
    ~CStartStopGuard();
    CStartStopGuard(const CStartStopGuard&) = delete;
    CStartStopGuard& operator=(const CStartStopGuard&) = delete;

    bool Holds() const { return m_pLock != nullptr; }

private:
    CCritSec* m_pLock;  // null when not taken
};
