#include "foreignsearchskeleton.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sockethelper.h"
#include "sysbase.h"

namespace {

// The searcher and start generation of the thread call in progress on this thread.
thread_local const CForeignSearchSkeleton* t_StepOwner = nullptr;
// IsQuitting compares this with m_RunGeneration, because m_bQuit alone cannot tell an old call
// that the search was restarted meanwhile.
thread_local unsigned int t_StepGeneration = 0;

// Marks the current thread as running a call of one searcher for the lifetime of the object. The
// previous values are restored instead of cleared, so a nested scope on the same thread leaves the
// outer call's identity intact. Copying is disabled because a copy's destructor would restore the
// values at the wrong time.
class CStepScope {
public:
    CStepScope(const CForeignSearchSkeleton* owner, unsigned int generation)
        : m_PrevOwner(t_StepOwner), m_PrevGeneration(t_StepGeneration)
    {
        t_StepOwner = owner;
        t_StepGeneration = generation;
    }
    ~CStepScope()
    {
        t_StepOwner = m_PrevOwner;
        t_StepGeneration = m_PrevGeneration;
    }
    CStepScope(const CStepScope&) = delete;
    CStepScope& operator=(const CStepScope&) = delete;

private:
    const CForeignSearchSkeleton* m_PrevOwner;
    unsigned int m_PrevGeneration;
};

// A device text for the document: characters that XML 1.0 does not allow (control characters
// other than tab, line feed and carriage return) are left out, so a device cannot make the
// host's document ill-formed.
std::string XmlSafeText(const char* text, size_t width)
{
    std::string out;
    const size_t n = strnlen(text, width);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // The unsigned cast matters: where char is signed, a byte such as 0xE4 would be -28, fall
        // below 0x20 and be dropped, which would damage UTF-8 text.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Reads a fixed text field that has no NUL when it is full. The width comes from the array type,
// so this accepts real arrays only, not pointers.
template <size_t N>
std::string FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// The caller passes its own __LINE__, so the log entry points at the stop step and not at this
// helper.
void StopLog(const ForeignSearchTraits& traits, const char* text, int line)
{
    if (CLogWrapper::GetLevel() > CLogWrapper::LOG_LEVEL_DEBUG) return;
    CLogWrapper::Log(CLogWrapper::LOG_LEVEL_DEBUG, text, traits.sourceFile, traits.stopSignature,
                     line);
}

}  // namespace

CForeignSearchSkeleton::CForeignSearchSkeleton(const ForeignSearchTraits& traits)
    : m_Socket(-1),
      m_LastSearchTick(0),
      m_bQuit(false),
      m_LastArrivalIf(0),
      m_Traits(traits),
      m_SearchThread(nullptr),
      m_RunGeneration(0)
{
}

CForeignSearchSkeleton::~CForeignSearchSkeleton()
{
    // The derived part of the object is already destroyed here. A derived class that overrides
    // steps used by the thread therefore has to end the thread in its own destructor, before this
    // one runs.
    StopThreadForExit();
}

void CForeignSearchSkeleton::StopThreadForExit()
{
    // The flag goes first so that a call in progress can leave its loops; the socket is closed
    // last because that call works on m_Socket.
    m_bQuit.store(true);
    CORVELT_HTHREAD thread = TakeSearchThread();
    DestroySearchThread(thread, m_Traits.sourceFile, __LINE__);
    CloseSocket(m_Socket);
}

CORVELT_HTHREAD CForeignSearchSkeleton::TakeSearchThread()
{
    // Reading and clearing the handle under one lock means that of two concurrent stops just one
    // receives it. Callers destroy the thread after the lock is released.
    CAutoLock lock(&m_ThreadLock);
    CORVELT_HTHREAD thread = m_SearchThread;
    m_SearchThread = nullptr;
    return thread;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void CForeignSearchSkeleton::Search_UnInit()
{
    CDevSearchBase::Search_UnInit();
    {
        // The inner block releases m_DevLock before the thread is ended. A call in progress may
        // need that lock in InsertDevice or CheckDevTimeout and would block if it were held across
        // the destroy.
        CAutoLock lock(&m_DevLock);
        m_DevMap.clear();
    }
    CORVELT_HTHREAD thread = TakeSearchThread();
    if (thread != nullptr) DestroySearchThread(thread, m_Traits.sourceFile, __LINE__);
}

void CForeignSearchSkeleton::BeginRun()
{
    m_bQuit.store(false);
    // Makes calls that began under the previous start count as stopped, although m_bQuit has just
    // been cleared.
    m_RunGeneration.fetch_add(1);
    // A negative trait value leaves m_AgeLimit as it is.
    if (m_Traits.ageLimitOnStart >= 0) m_AgeLimit = m_Traits.ageLimitOnStart;
    m_TickCount.Exchange(-1);
}

bool CForeignSearchSkeleton::Search_StartAuto()
{
    // Must come before the thread exists, otherwise its first call could still see the old quit
    // flag or generation.
    BeginRun();
    CORVELT_HTHREAD thread = CreateSearchThread(SearchThreadProc, m_Traits.threadIntervalMs,
                                                m_Traits.threadName, m_Traits.sourceFile,
                                                __LINE__);
    CORVELT_HTHREAD previous;
    {
        CAutoLock lock(&m_ThreadLock);
        previous = m_SearchThread;
        m_SearchThread = thread;
    }
    // Only a start without a stop before it leaves one: end it without touching the waker,
    // which now belongs to the new thread. Its calls see the old generation and do nothing.
    if (previous != nullptr) CORVELT_DestroyThread(previous, m_Traits.sourceFile, __LINE__);
    return true;
}

bool CForeignSearchSkeleton::Search_StopAuto()
{
    m_bQuit.store(true);
    CORVELT_HTHREAD thread = TakeSearchThread();
    // Stopping a search that has no thread counts as success. With stopLogWithoutThread set, both
    // log lines are written even then.
    if (thread == nullptr && !m_Traits.stopLogWithoutThread) return true;
    StopLog(m_Traits, m_Traits.stopBeginLine, __LINE__);
    DestroySearchThread(thread, m_Traits.sourceFile, __LINE__);
    StopLog(m_Traits, m_Traits.stopEndLine, __LINE__);
    return true;
}

bool CForeignSearchSkeleton::Search_Unsupported(void*)
{
    return false;
}

void CForeignSearchSkeleton::ClearDevList()
{
    // No offline reports are sent for the dropped records, so a device that answers afterwards is
    // reported online as if new.
    if (!m_Traits.clearDevListEmptiesMap) return;
    CAutoLock lock(&m_DevLock);
    m_DevMap.clear();
}

bool CForeignSearchSkeleton::IsQuitting() const
{
    if (m_bQuit.load()) return true;
    // The generation counts only on a thread that is inside a call of this searcher; elsewhere
    // m_bQuit alone decides. Example: a call starts with generation 1, a callback stops and
    // restarts the search, the generation becomes 2 and the flag is false again, yet the old call
    // still gets true here.
    return t_StepOwner == this && t_StepGeneration != m_RunGeneration.load();
}

// Waits up to ms and returns true as soon as the search is to stop, so callers can leave their
// loop on the result.
bool CForeignSearchSkeleton::PauseUnlessStopped(uint32_t ms)
{
    if (IsQuitting()) return true;
    const int fd = StopWaker().Descriptor();
    if (fd < 0) {
        // Without a descriptor the sleep cannot be cut short, so a stop is noticed only after the
        // full time.
        SleepMs(ms);
        return IsQuitting();
    }
    const uint64_t start = GetTickCountMs();
    for (;;) {
        // Elapsed time is recomputed each round, so signals do not lengthen the pause: with ms 500
        // and an interruption after 200, the next round starts from the remaining 300.
        const uint64_t spent = GetTickCountMs() - start;
        if (spent >= ms) break;
        pollfd p = {fd, POLLIN, 0};
        const int waitMs = static_cast<int>(CorveltWaitMs(static_cast<uint32_t>(ms - spent)));
        const int r = poll(&p, 1, waitMs);
        // The descriptor becoming readable is the stop signal. It is not read here, so this wait
        // does not consume the signal.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) break;
        if (IsQuitting()) return true;
    }
    return IsQuitting();
}

// ---------------------------------------------------------------------------------------------
// Thread and pass

void CForeignSearchSkeleton::SearchThreadProc(void* owner)
{
    auto* self = static_cast<CForeignSearchSkeleton*>(owner);
    // Calls never overlap, also not the last call of a thread that a callback stopped and the
    // first calls of the thread of a restart made from the same callback: the later one skips
    // its turn instead of waiting, so nothing can wait for a call that waits for it.
    std::unique_lock<std::mutex> step(self->m_StepLock, std::try_to_lock);
    // A skipped turn does not reach OnThreadTick, so it neither advances m_TickCount nor ages a
    // device.
    if (!step.owns_lock()) return;
    QuillonThreadWakerScope wakerScope(&self->StopWaker());
    CStepScope stepScope(self, self->m_RunGeneration.load());
    self->OnThreadTick();
}

void CForeignSearchSkeleton::OnThreadTick()
{
    if (IsQuitting()) return;
    const int t = m_TickCount.Increment();
    // Tick 1 is let through regardless of m_LastSearchTick, which BeginRun does not reset: after a
    // restart it may still hold a high value such as 100 and would otherwise hold back the first
    // pass. The 64-bit sum keeps the + 4 from overflowing.
    if (t != 1 && static_cast<int64_t>(t) < static_cast<int64_t>(m_LastSearchTick) + 4) return;
    SearchAllNIC();
    // A call of an earlier start (restarted from a callback) leaves the new start's ticks alone.
    if (t_StepOwner == this && t_StepGeneration != m_RunGeneration.load()) return;
    // Taken after the pass, so the gap to the next one counts from its end. This increment is
    // itself a tick: with a stamp of 2, the next pass is due once the counter reaches 6.
    m_LastSearchTick = m_TickCount.Increment();
}

void CForeignSearchSkeleton::LoadPassNICList(NICInfoList& list)
{
    GetActiveNICList(list);
}

void CForeignSearchSkeleton::SearchAllNIC()
{
    if (IsQuitting()) return;
    NICInfoList list;
    LoadPassNICList(list);
    DropAddresslessEntries(list);
    SetPassAdapters(list);
    for (const _nicInfo& entry : list) {
        if (IsQuitting()) break;
        SearchOneNIC(entry);
    }
}

void CForeignSearchSkeleton::SearchOneNIC(const _nicInfo& entry)
{
    // One byte longer than the field, so a name that fills it completely still gets its NUL.
    char name[sizeof entry.name + 1];
    std::memcpy(name, entry.name, sizeof entry.name);
    name[sizeof entry.name] = '\0';
    // The result is not used, since the later steps work on m_Socket. The receive step runs in any
    // case, so devices go on ageing even if no socket was opened.
    OpenSearchSocket(entry.ip, name);
    SendProbe();
    RecvReply(name);
    CloseSearchSocket();
}

int CForeignSearchSkeleton::OpenSearchSocket(uint32_t, const char*)
{
    // The default only releases a socket left from before and reports that none is open.
    CloseSocket(m_Socket);
    return -1;
}

void CForeignSearchSkeleton::SendProbe() {}

void CForeignSearchSkeleton::ParseReply(const char*, const char*, int) {}

void CForeignSearchSkeleton::CloseSearchSocket()
{
    CloseSocket(m_Socket);
}

int CForeignSearchSkeleton::ReceiveDatagram(int sock, char* buffer, int capacity, uint32_t waitMs)
{
    return ReceiveFromAny(&sock, 1, buffer, capacity, waitMs, &m_LastArrivalIf);
}

void CForeignSearchSkeleton::DropAddresslessEntries(NICInfoList& list)
{
    NICInfoList kept;
    for (const _nicInfo& entry : list) {
        if (entry.ip != 0) kept.push_back(entry);
    }
    list.swap(kept);
}

void CForeignSearchSkeleton::SetPassAdapters(const NICInfoList& list)
{
    m_PassAdapters.clear();
    for (const _nicInfo& entry : list) {
        const std::string name(entry.name, strnlen(entry.name, sizeof entry.name));
        const unsigned int index = GetAdapterIndex(name.c_str());
        if (index != 0) m_PassAdapters.emplace_back(index, name);
    }
}

const char* CForeignSearchSkeleton::ArrivalAdapterName(unsigned int ifIndex,
                                                       const char* windowName) const
{
    if (ifIndex == 0) return windowName;
    for (const auto& adapter : m_PassAdapters) {
        if (adapter.first == ifIndex) return adapter.second.c_str();
    }
    return windowName;
}

int CForeignSearchSkeleton::ReceiveFromAny(const int* socks, int count, char* buffer,
                                           int capacity, uint32_t waitMs,
                                           unsigned int* arrivalIf)
{
    if (arrivalIf != nullptr) *arrivalIf = 0;
    if (socks == nullptr || count <= 0 || count > 16) {
        errno = EBADF;
        return 0;
    }
    if (buffer == nullptr || capacity <= 0) {
        errno = EINVAL;
        return 0;
    }
    const QuillonWaker* waker = QuillonGetThreadWaker();
    const int wakeFd = (waker != nullptr) ? waker->Descriptor() : -1;
    pollfd fds[17];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (socks[i] < 0) continue;
        fds[n].fd = socks[i];
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        ++n;
    }
    if (n == 0) {
        errno = EBADF;
        return 0;
    }
    const int socketCount = n;
    if (wakeFd >= 0) {
        fds[n].fd = wakeFd;
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        ++n;
    }
    const uint64_t start = GetTickCountMs();
    for (;;) {
        if (waker != nullptr && waker->IsSignalled()) {
            errno = ECANCELED;
            return 0;
        }
        const uint64_t spent = GetTickCountMs() - start;
        if (spent >= waitMs) {
            errno = ETIMEDOUT;
            return 0;
        }
        for (int i = 0; i < n; ++i) fds[i].revents = 0;
        const uint32_t real = CorveltWaitMs(static_cast<uint32_t>(waitMs - spent));
        const int ready = poll(fds, static_cast<nfds_t>(n),
                               real > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(real));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return 0;  // errno as the wait left it
        }
        if (ready == 0) continue;  // the time is checked above
        if (waker != nullptr && waker->IsSignalled()) {
            errno = ECANCELED;
            return 0;
        }
        for (int i = 0; i < socketCount; ++i) {
            if (fds[i].revents == 0) continue;
            if ((fds[i].revents & POLLNVAL) != 0) {
                errno = EBADF;
                return 0;
            }
            unsigned int arrival = 0;
            const int got = RecvFromWithIfIndex(fds[i].fd, buffer, capacity, &arrival);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return 0;  // EMSGSIZE for an oversized datagram, or the socket's error
            }
            if (got == 0) continue;  // an empty datagram
            if (got < capacity) buffer[got] = '\0';
            if (arrivalIf != nullptr) *arrivalIf = arrival;
            return got;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Receive window

void CForeignSearchSkeleton::RecvReply(const char* adapterName)
{
    RecvReply(m_Socket, adapterName);
}

void CForeignSearchSkeleton::RecvReply(int sock, const char* adapterName)
{
    // A window cut short by a stop expires nothing, because devices may not have had their full
    // time to answer.
    if (RunReceiveWindow(sock, adapterName)) CheckDevTimeout();
}

bool CForeignSearchSkeleton::RunReceiveWindow(int sock, const char* adapterName)
{
    const bool stopsOnQuit = m_Traits.windowStopsOnQuit;
    if (stopsOnQuit && IsQuitting()) return false;
    if (adapterName == nullptr) adapterName = "";
    const int size = (m_Traits.recvBufferSize > 1) ? m_Traits.recvBufferSize : 2;
    // One byte more than a datagram may fill, so the data always ends with a zero.
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    // Every datagram is named after the adapter it arrived on (IP_PKTINFO).
    if (sock >= 0) EnablePacketInfo(sock);
    const uint64_t start = GetTickCountMs();
    for (;;) {
        if (stopsOnQuit && IsQuitting()) return false;
        if (GetTickCountMs() - start > m_Traits.windowMs) break;
        std::memset(buffer.data(), 0, buffer.size());
        errno = 0;
        m_LastArrivalIf = 0;
        const int n = ReceiveDatagram(sock, buffer.data(), size, m_Traits.recvWaitMs);
        if (n > 0) {
            const char* arrivalName = ArrivalAdapterName(m_LastArrivalIf, adapterName);
            size_t length = static_cast<size_t>(n < size ? n : size);
            if (m_Traits.textAnswers) {
                // Text up to the first NUL, at most size - 1 characters.
                const size_t limit = static_cast<size_t>(size - 1);
                length = strnlen(buffer.data(), length < limit ? length : limit);
            }
            buffer[length] = '\0';
            ParseReply(arrivalName, buffer.data(), static_cast<int>(length));
            continue;
        }
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
        break;
    }
    return !(stopsOnQuit && IsQuitting());
}

// ---------------------------------------------------------------------------------------------
// Device map

void CForeignSearchSkeleton::InsertDevice(const _devRecord& record)
{
    InsertDevice(FieldText(record.key), record);
}

void CForeignSearchSkeleton::InsertDevice(const std::string& mapKey, const _devRecord& answer)
{
    CAutoLock lock(&m_DevLock);
    const int limit = m_MaxRecordCount.load();
    const int size = static_cast<int>(m_DevMap.size());
    auto it = m_DevMap.find(mapKey);
    if (m_Traits.limitRule == FOREIGN_LIMIT_NEW_WHILE_FEWER && it == m_DevMap.end() &&
        !(size < limit)) {
        if (m_Traits.overflowLinePrefix != nullptr) {
            char line[4096] = {0};
            std::snprintf(line, sizeof line - 1,
                          "%s Search MaxRecordCount=%d, overflow. skip add %s \r\n",
                          m_Traits.overflowLinePrefix, limit, FieldText(answer.key).c_str());
            CORVELT_DebugOutput(line, m_Traits.sourceFile, __LINE__);
        }
        return;
    }

    _devRecord record(answer);  // a full copy
    record.lastSeen = static_cast<uint32_t>(m_TickCount.Get());
    if (it == m_DevMap.end()) {
        m_DevMap.emplace(mapKey, record);
        NotifyDevice(false, record, DEV_STATE_ONLINE, nullptr, nullptr, nullptr);
        return;
    }
    // Reports go out from copies: a callback may stop the search and empty the map.
    _devRecord& stored = it->second;
    const bool sameAdapter =
        std::strncmp(stored.nicName, record.nicName, sizeof record.nicName) == 0;
    switch (m_Traits.knownRule) {
    case FOREIGN_KNOWN_COPY:
        stored = record;
        NotifyDevice(false, record, DEV_STATE_CHANGED, nullptr, nullptr, nullptr);
        break;
    case FOREIGN_KNOWN_COMPARE_REFRESH:
        stored.lastSeen = record.lastSeen;
        if (!sameAdapter) {
            const _devRecord old(stored);
            NotifyDevice(false, old, DEV_STATE_OFFLINE, nullptr, nullptr, nullptr);
            NotifyDevice(false, record, DEV_STATE_ONLINE, nullptr, nullptr, nullptr);
            break;
        }
        if (stored != record) {
            stored = record;
            NotifyDevice(false, record, DEV_STATE_CHANGED, nullptr, nullptr, nullptr);
        }
        break;
    case FOREIGN_KNOWN_COMPARE:
        if (!sameAdapter) {
            NotifyDevice(false, record, DEV_STATE_OFFLINE, nullptr, nullptr, nullptr);
            NotifyDevice(false, record, DEV_STATE_ONLINE, nullptr, nullptr, nullptr);
            break;
        }
        if (stored != record) {
            stored = record;
            NotifyDevice(false, record, DEV_STATE_CHANGED, nullptr, nullptr, nullptr);
        }
        break;
    }
}

void CForeignSearchSkeleton::CheckDevTimeout()
{
    CAutoLock lock(&m_DevLock);
    const int now = m_TickCount.Get();
    // Keys are collected first because a callback may alter the map during the reports, which
    // would invalidate an iterator held across them.
    std::vector<std::string> expired;
    for (const auto& entry : m_DevMap) {
        // Unsigned subtraction survives a wrap of the counter: lastSeen 0xFFFFFFFE and now 3 give
        // 5. A stamp ahead of the counter gives a negative age, which does not expire as long as
        // ageTicks is not negative.
        const int32_t age =
            static_cast<int32_t>(static_cast<uint32_t>(now) - entry.second.lastSeen);
        if (age >= m_Traits.ageTicks) expired.push_back(entry.first);
    }
    for (const std::string& key : expired) {
        auto it = m_DevMap.find(key);
        if (it == m_DevMap.end()) continue;  // a callback emptied the map
        const _devRecord record(it->second);
        // Erased before the report, so a callback that queries the map no longer finds the device.
        m_DevMap.erase(it);
        NotifyDevice(false, record, DEV_STATE_OFFLINE, nullptr, nullptr, nullptr);
    }
}

void CForeignSearchSkeleton::ReportAllDev(SearchXmlCallback xmlCallback,
                                          SearchInfoCallback infoCallback, void* user)
{
    CAutoLock lock(&m_DevLock);
    if (xmlCallback == nullptr && infoCallback == nullptr) return;
    // The reports run over a copy, since a callback may empty the map. They go only to the
    // callbacks passed in, not to the registered handles.
    std::vector<_devRecord> view;
    view.reserve(m_DevMap.size());
    for (const auto& entry : m_DevMap) view.push_back(entry.second);
    for (const _devRecord& record : view) {
        NotifyDevice(true, record, DEV_STATE_ONLINE, xmlCallback, infoCallback, user);
    }
}

void CForeignSearchSkeleton::RemoveAllDev(SearchXmlCallback xmlCallback,
                                          SearchInfoCallback infoCallback, void* user)
{
    CAutoLock lock(&m_DevLock);
    std::vector<_devRecord> view;
    view.reserve(m_DevMap.size());
    for (const auto& entry : m_DevMap) view.push_back(entry.second);
    if (xmlCallback != nullptr || infoCallback != nullptr) {
        for (const _devRecord& record : view) {
            NotifyDevice(true, record, DEV_STATE_OFFLINE, xmlCallback, infoCallback, user);
        }
    }
    // Runs even when no callback was given. During the reports above the map is still filled.
    m_DevMap.clear();
}

size_t CForeignSearchSkeleton::GetDeviceCount()
{
    CAutoLock lock(&m_DevLock);
    return m_DevMap.size();
}

bool CForeignSearchSkeleton::GetDevice(const std::string& key, _devRecord& out)
{
    CAutoLock lock(&m_DevLock);
    auto it = m_DevMap.find(key);
    // On a miss, out is left untouched.
    if (it == m_DevMap.end()) return false;
    out = _devRecord(it->second);
    std::memcpy(out.model, it->second.model, sizeof out.model);
    std::memcpy(out.nicName, it->second.nicName, sizeof out.nicName);
    std::memcpy(out.serialNo, it->second.serialNo, sizeof out.serialNo);
    return true;
}

std::vector<std::string> CForeignSearchSkeleton::GetDeviceKeys()
{
    // These are the map keys, which can differ from a record's key field when InsertDevice was
    // given a separate one. GetDevice expects this form, and a listed device may be gone by the
    // time it is asked for.
    CAutoLock lock(&m_DevLock);
    std::vector<std::string> keys;
    for (const auto& entry : m_DevMap) keys.push_back(entry.first);
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Reports

std::string CForeignSearchSkeleton::IpText(uint32_t ip)
{
    char text[20];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>((ip >> 24) & 0xFF),
                  static_cast<int>((ip >> 16) & 0xFF), static_cast<int>((ip >> 8) & 0xFF),
                  static_cast<int>(ip & 0xFF));
    return text;
}

std::string CForeignSearchSkeleton::FactoryNameFor(const _devRecord& record) const
{
    const std::string model = FieldText(record.model);
    for (const auto& factory : m_FactoryMap) {
        for (const std::string& fragment : factory.second) {
            // A fragment may match anywhere in the model and the first hit in map order wins, so
            // overlapping fragments depend on that order. An empty fragment matches every model.
            if (model.find(fragment) != std::string::npos) return factory.first;
        }
    }
    return m_Traits.defaultFactoryName != nullptr ? m_Traits.defaultFactoryName : "";
}

std::string CForeignSearchSkeleton::ReportModel(const _devRecord& record)
{
    // A fixed model hides what the device reported. FillDeviceInfo makes the same choice by
    // itself, so a change here has to be repeated there to keep document and structure in
    // agreement.
    if (m_Traits.fixedModel != nullptr) return m_Traits.fixedModel;
    return FieldText(record.model);
}

void CForeignSearchSkeleton::FillDeviceInfo(_deviceInfo& info, const _devRecord& record)
{
    CopyFieldText(info.mac, FieldText(record.key));
    CopyFieldText(info.devName, "IPCamera");
    CopyFieldText(info.productSeries, m_Traits.productSeries);
    CopyFieldText(info.productModel,
                  m_Traits.fixedModel != nullptr ? std::string(m_Traits.fixedModel)
                                                 : FieldText(record.model));
    CopyFieldText(info.nicName, FieldText(record.nicName));
    info.dataPort = record.port;
    // The record holds the address in host order, as IpText expects, while the structure gets
    // network order.
    info.ip = htonl(record.ip);
    info.mask = 0;
}

std::string CForeignSearchSkeleton::BuildReportDocument(const _devRecord& record,
                                                        const std::string& ipText,
                                                        const std::string& factoryName)
{
    CXmlHelper xml;
    BuildSearchResult(xml);
    // The parent elements are looked up by path, so BuildSearchResult has to run first.
    tinyxml2::XMLElement* ipAddr = xml.FindElement("multicastSearchResult/tcpIp/ipAddr");
    tinyxml2::XMLElement* itemType = xml.AddNode(ipAddr, "itemType", "");
    xml.AddNode(itemType, "ip", "");
    tinyxml2::XMLElement* item = xml.AddNode(ipAddr, "item", "");
    // Needs no XmlSafeText because NotifyDevice passes the output of IpText, which is digits and
    // dots only.
    xml.AddNode(item, "ip", ipText);
    xml.AddNode(item, "mask", "0.0.0.0");
    // The second address is kept as text and gets its own item only when it is not empty.
    if (record.ip2[0] != '\0') {
        tinyxml2::XMLElement* second = xml.AddNode(ipAddr, "item", "");
        xml.AddNode(second, "ip", XmlSafeText(record.ip2, sizeof record.ip2));
    }
    tinyxml2::XMLElement* port = xml.FindElement("multicastSearchResult/port");
    xml.AddNode(port, "dataPort", static_cast<unsigned int>(record.port));
    xml.AddNode(port, "httpPort", static_cast<unsigned int>(record.port));
    tinyxml2::XMLElement* info = xml.FindElement("multicastSearchResult/productInfo");
    xml.AddNode(info, "mac", XmlSafeText(record.key, sizeof record.key));
    xml.SetAttribute(xml.AddNode(info, "productSeries", m_Traits.productSeries), "type",
                     "productSeries");
    xml.AddNode(info, "devName", "IPCamera", true);
    const std::string model = ReportModel(record);
    xml.SetAttribute(xml.AddNode(info, "productModel", XmlSafeText(model.c_str(), model.size()),
                                 true),
                     "factoryName", XmlSafeText(factoryName.c_str(), factoryName.size()));
    return xml.ToString();
}

void CForeignSearchSkeleton::NotifyDevice(bool direct, const _devRecord& record, int state,
                                          SearchXmlCallback xmlCallback,
                                          SearchInfoCallback infoCallback, void* user)
{
    // Leaves before the document is built when nobody would receive it.
    if (direct && xmlCallback == nullptr && infoCallback == nullptr) return;
    const std::string key = FieldText(record.key);
    const std::string ip = IpText(record.ip);
    const std::string nicName = FieldText(record.nicName);
    const std::string factoryName = FactoryNameFor(record);
    const std::string document = BuildReportDocument(record, ip, factoryName);
    _deviceInfo info;
    InitDeviceInfo(info);
    CopyFieldText(info.factoryName, factoryName);
    FillDeviceInfo(info, record);
    // A direct report goes to the given callbacks only; otherwise they are ignored and all
    // registered handles are served. The text pointers and info refer to locals of this call, so a
    // listener must copy what it wants to keep.
    if (direct) {
        ReportToListener(xmlCallback, infoCallback, user, key.c_str(), ip.c_str(), state,
                         document.c_str(), &info, nicName.c_str());
    } else {
        // The map methods call this while holding m_DevLock, so code that holds m_HandleLock must
        // not wait for m_DevLock.
        ReportToAllHandles(m_HandleLock, m_SearchHandles, key.c_str(), ip.c_str(), state,
                           document.c_str(), &info, nicName.c_str());
    }
}
