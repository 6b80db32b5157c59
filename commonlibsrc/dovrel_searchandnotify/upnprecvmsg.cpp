#include "upnprecvmsg.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "httpexchange.h"
#include "sysbase.h"
#include "upnpsearch.h"

namespace {

const char* const kSource = "commonlibsrc/dovrel_searchandnotify/upnprecvmsg";
const char* const kQuitSignature = "void __cdecl CUPNPRecvMsg::Quit(void)";
const char* const kThreadName = "recv_upnp_search_result";
constexpr uint32_t kThreadIntervalMs = 100;

// The receiver and start generation of the thread call in progress on this thread.
thread_local const CUPNPRecvMsg* t_StepReceiver = nullptr;
thread_local unsigned int t_StepGeneration = 0;

class CStepScope {
public:
    CStepScope(const CUPNPRecvMsg* receiver, unsigned int generation)
        : m_PrevReceiver(t_StepReceiver), m_PrevGeneration(t_StepGeneration)
    {
        t_StepReceiver = receiver;
        t_StepGeneration = generation;
    }
    ~CStepScope()
    {
        t_StepReceiver = m_PrevReceiver;
        t_StepGeneration = m_PrevGeneration;
    }
    CStepScope(const CStepScope&) = delete;
    CStepScope& operator=(const CStepScope&) = delete;

private:
    const CUPNPRecvMsg* m_PrevReceiver;
    unsigned int m_PrevGeneration;
};

void QuitLog(const char* text, int line)
{
    if (CLogWrapper::GetLevel() > CLogWrapper::LOG_LEVEL_DEBUG) return;
    CLogWrapper::Log(CLogWrapper::LOG_LEVEL_DEBUG, text, kSource, kQuitSignature, line);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names are matched without regard to case ("LOCATION:", "Location:", "location:").
bool ContainsIgnoringCase(std::string_view text, std::string_view needle)
{
    if (needle.empty()) return true;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && LowerAscii(text[i + k]) == LowerAscii(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

// The values of one LOCATION line: everything up to the first digit is skipped, the run of
// digits and dots is the address, then ":" and the decimal port, then "/" and the path up to
// the next blank or control character. Parts that do not match stay cleared; an address run
// too long for the field gives no address.
void ScanLocationLine(std::string_view line, _upnpLocation& out)
{
    size_t i = 0;
    while (i < line.size() && !IsDigit(line[i])) ++i;
    size_t end = i;
    while (end < line.size() && (IsDigit(line[end]) || line[end] == '.')) ++end;
    if (end == i || end - i >= sizeof out.ip) return;
    std::memcpy(out.ip, line.data() + i, end - i);
    i = end;
    if (i >= line.size() || line[i] != ':') return;
    ++i;
    uint32_t port = 0;
    size_t digits = 0;
    while (i < line.size() && IsDigit(line[i]) && digits < 6) {
        port = port * 10 + static_cast<uint32_t>(line[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || port > 65535 || (i < line.size() && IsDigit(line[i]))) return;
    out.port = static_cast<uint16_t>(port);
    if (i >= line.size() || line[i] != '/') return;
    ++i;
    size_t n = 0;
    while (i < line.size() && n < sizeof out.path - 1) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c <= 0x20 || c == 0x7F) break;
        out.path[n++] = static_cast<char>(c);
        ++i;
    }
}

}  // namespace

_upnpLocation::_upnpLocation()
{
    std::memset(ip, 0, sizeof ip);
    port = 0;
    std::memset(path, 0, sizeof path);
}

CUPNPRecvMsg::CUPNPRecvMsg()
    : m_Socket(-1),
      m_RecvThread(nullptr),
      m_pOwner(nullptr),
      m_bRecv(false),
      m_bFinished(true),
      m_bQuit(false),
      m_Generation(0)
{
    std::memset(m_Datagram, 0, sizeof m_Datagram);
    std::memset(RecvBuf, 0, sizeof RecvBuf);
}

CUPNPRecvMsg::~CUPNPRecvMsg()
{
    StopThread(false);
}

bool CUPNPRecvMsg::Start(CUPNPSearch* owner, int socket)
{
    if (m_RecvThread != nullptr) StopThread(true);
    m_bQuit.store(false);
    m_Generation.fetch_add(1);
    m_pOwner = owner;
    m_Socket = socket;
    m_bRecv.store(false);
    m_bFinished.store(true);
    m_Waker.Reset();
    m_RecvThread = CORVELT_CreateThread(RecvThreadProc, this, kThreadIntervalMs, false, kSource,
                                        __LINE__, kThreadName);
    if (m_RecvThread == nullptr) return false;
    char text[64] = {0};
    std::snprintf(text, sizeof text, "threadid = %d",
                  static_cast<int>(GetThreadIdByHandle(m_RecvThread)));
    CORVELT_NormalOutput(text, kSource, __LINE__);
    return true;
}

void CUPNPRecvMsg::StartRecv()
{
    m_bFinished.store(false);
    m_bRecv.store(true);
}

void CUPNPRecvMsg::Quit()
{
    StopThread(true);
}

void CUPNPRecvMsg::StopThread(bool log)
{
    m_bQuit.store(true);
    if (log) QuitLog("--CUPNPRecvMsg::Quit--begin", __LINE__);
    m_Waker.Signal();
    CORVELT_HTHREAD thread = m_RecvThread;
    m_RecvThread = nullptr;
    CORVELT_DestroyThread(thread, kSource, __LINE__);
    // A thread that was told to end from inside its own call (a host callback that stopped the
    // search) may still be in that call: wait for it, unless this is that call.
    if (t_StepReceiver != this) {
        std::lock_guard<std::mutex> wait(m_StepLock);
    }
    if (log) QuitLog("--CUPNPRecvMsg::Quit--end", __LINE__);
}

bool CUPNPRecvMsg::IsQuitting() const
{
    if (m_bQuit.load()) return true;
    return t_StepReceiver == this && t_StepGeneration != m_Generation.load();
}

void CUPNPRecvMsg::RecvThreadProc(void* receiver)
{
    auto* self = static_cast<CUPNPRecvMsg*>(receiver);
    // A thread of an earlier Start that ends after its current call (Quit from inside a host
    // callback on it, then Start again) and the new thread never run a call at the same time.
    std::unique_lock<std::mutex> step(self->m_StepLock, std::try_to_lock);
    if (!step.owns_lock()) return;
    QuillonThreadWakerScope wakerScope(&self->m_Waker);
    CStepScope stepScope(self, self->m_Generation.load());
    if (self->IsQuitting()) return;
    // The request is taken before the run, so a request made while a run ends is not lost.
    if (self->m_bRecv.exchange(false)) self->RecvSearchResponse();
}

// ---------------------------------------------------------------------------------------------
// Receive run

void CUPNPRecvMsg::RecvSearchResponse()
{
    if (IsQuitting()) return;
    const int sock = m_Socket;
    uint32_t from = 0;
    std::memset(m_Datagram, 0, sizeof m_Datagram);
    // The socket's own waits are not used: a wait of 0 reads only what has arrived.
    int n = QUILLON_UDPRecv(sock, &from, nullptr, m_Datagram, MAX_BUFF_SIZE, 0);
    if (IsQuitting()) return;
    while (n > UPNP_MIN_ANSWER_BYTES) {
        if (IsQuitting()) return;
        m_Datagram[n < MAX_BUFF_SIZE ? n : MAX_BUFF_SIZE - 1] = '\0';
        _upnpLocation location;
        if (ParseSearchResponse(m_Datagram, location) == 0 && IsFetchAllowed(location, from) &&
            (m_pOwner == nullptr || m_pOwner->WantsDescription(m_Datagram, this))) {
            HttpGetXmlFile(location);
        }
        if (IsQuitting()) return;
        from = 0;
        std::memset(m_Datagram, 0, sizeof m_Datagram);
        n = QUILLON_UDPRecv(sock, &from, nullptr, m_Datagram, MAX_BUFF_SIZE, 0);
    }
    m_bFinished.store(true);
}

int CUPNPRecvMsg::ParseSearchResponse(char* answer, _upnpLocation& out)
{
    if (answer == nullptr) return -1;
    const char* ok = std::strstr(answer, UPNP_ANSWER_OK);
    if (ok == nullptr) return -1;
    const std::string_view text(ok);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find_first_of("\r\n", pos);
        const size_t stop = (end == std::string_view::npos) ? text.size() : end;
        const std::string_view line = text.substr(pos, stop - pos);
        pos = (end == std::string_view::npos) ? text.size() : text.find_first_not_of("\r\n", end);
        if (pos == std::string_view::npos) pos = text.size();
        if (line.empty()) continue;
        if (IsQuitting()) return -1;
        if (!ContainsIgnoringCase(line, UPNP_LOCATION_HEADER)) continue;
        out = _upnpLocation();
        ScanLocationLine(line, out);
    }
    return 0;
}

bool CUPNPRecvMsg::IsFetchAllowed(const _upnpLocation& location, uint32_t fromAddr)
{
    if (location.port == 0 || fromAddr == 0) return false;
    char ip[sizeof location.ip + 1] = {0};
    std::memcpy(ip, location.ip, sizeof location.ip);
    in_addr addr{};
    if (inet_pton(AF_INET, ip, &addr) != 1) return false;
    return addr.s_addr == fromAddr;
}

// ---------------------------------------------------------------------------------------------
// Description fetch

int CUPNPRecvMsg::HttpGetXmlFile(const _upnpLocation& location)
{
    if (IsQuitting()) return -1;
    char ip[sizeof location.ip + 1] = {0};
    std::memcpy(ip, location.ip, sizeof location.ip);
    char path[sizeof location.path + 1] = {0};
    std::memcpy(path, location.path, sizeof location.path);
    char request[MAX_BUFF_SIZE] = {0};
    const int length = std::snprintf(request, sizeof request, UPNP_DESCRIPTION_REQUEST_FORMAT, path,
                                     ip, static_cast<int>(location.port));
    if (length <= 0 || length >= static_cast<int>(sizeof request)) return -1;

    // Numeric IPv4 hosts only: the connection refuses anything else.
    HttpExchangeOptions options;
    options.connectWaitMs = kConnectWaitMs;
    options.timeoutMs = kFetchTotalMs;
    options.idleMs = kFetchIdleMs;
    options.pauseMs = 1;
    options.stop = [this]() { return IsQuitting(); };
    const HttpExchangeOutcome x = HttpExchange(ip, location.port, request,
                                               static_cast<size_t>(length), RecvBuf,
                                               sizeof RecvBuf, options);
    if (x.stage != HTTPX_SENT) return -1;
    if (x.full) {
        char line[4096] = {0};
        std::snprintf(line, sizeof line - 1,
                      "error CUPNPRecvMsg::HttpGetXmlFileRecv "
                      "(strlen(RecvBuf)+strlen(tmp))>=MAX_BUFF_SIZE,strlen(RecvBuf)=%d,"
                      "strlen(tmp)=%d",
                      static_cast<int>(x.length), 0);
        CORVELT_AbnormalOutput(line, kSource, __LINE__);
        return 0;
    }
    // Only a whole answer (its length, its last chunk, or the close) is a description.
    if (x.complete && !IsQuitting() && m_pOwner != nullptr) m_pOwner->ParseDescription(RecvBuf, this);
    return 0;
}

int CUPNPRecvMsg::IsHttpComplete(const char* text)
{
    if (text == nullptr) return -1;
    const HttpReplyEnd end = HttpFindReplyEnd(text, std::strlen(text));
    switch (end.state) {
    case HTTP_REPLY_COMPLETE:
        return static_cast<int>(end.length - end.headerLength);
    case HTTP_REPLY_INCOMPLETE:
        return -1;
    default:
        return 0;  // no length of its own (the close ends it), or none that can be read
    }
}
