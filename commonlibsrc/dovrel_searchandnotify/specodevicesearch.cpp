#include "specodevicesearch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base64coder.h"
#include "httpexchange.h"
#include "httprespparser.h"
#include "setipaddress.h"
#include "sockethelper.h"
#include "sysbase.h"
#include "textconvert.h"

namespace {

ForeignSearchTraits SpecoTraits()
{
    ForeignSearchTraits t;
    t.sourceFile = specoproto::kSourceFile;
    t.threadName = specoproto::kThreadName;
    t.threadIntervalMs = specoproto::kThreadIntervalMs;
    t.ageLimitOnStart = specoproto::kAgeLimit;
    t.stopSignature = specoproto::kStopSignature;
    t.stopBeginLine = specoproto::kStopBeginLine;
    t.stopEndLine = specoproto::kStopEndLine;
    t.stopLogWithoutThread = true;
    t.recvWaitMs = specoproto::kRecvWaitMs;
    t.windowMs = specoproto::kWindowMs;
    t.recvBufferSize = specoproto::kRecvBufferSize;
    t.textAnswers = false;  // binary answers
    t.windowStopsOnQuit = true;
    t.ageTicks = specoproto::kAgeTicks;
    t.limitRule = FOREIGN_LIMIT_NEW_WHILE_FEWER;
    t.overflowLinePrefix = nullptr;  // dropped silently
    t.knownRule = FOREIGN_KNOWN_COPY;
    t.clearDevListEmptiesMap = false;
    t.productSeries = specoproto::kSeries;
    t.fixedModel = nullptr;
    t.defaultFactoryName = specoproto::kFactoryName;
    return t;
}

// Overwrites a text that held a credential before its memory is released.
void Wipe(std::string& text)
{
    // clear() sets only the length to zero and leaves the characters in the buffer, and a plain
    // memset before a release may be optimised away; explicit_bzero is not. Taking &text[0] is
    // limited to a text that has something to overwrite.
    if (!text.empty()) explicit_bzero(&text[0], text.size());
    text.clear();
}

void Wipe(std::vector<char>& buffer)
{
    // The vector keeps its size here, unlike the string overload, so afterwards it holds that many
    // zero bytes.
    if (!buffer.empty()) explicit_bzero(buffer.data(), buffer.size());
}

// One diagnostic line of the HTTP exchange (the host only, never the request).
void Diagnostic(const char* format, const char* host, unsigned value, unsigned line)
{
    // The zeroed buffer and the size reduced by one keep the last byte zero; a longer line is cut.
    char text[specoproto::kDiagnosticSize] = {0};
    // Both arguments are passed whatever the format uses: kAddConnectFail takes neither and
    // kConnectFail only the host, and printf functions ignore surplus arguments.
    std::snprintf(text, sizeof text - 1, format, host != nullptr ? host : "", value);
    CORVELT_NormalOutput(text, specoproto::kSourceFile, line);
}

// inet_pton takes nothing but the full dotted form, so a host name or a short form such as "10.1"
// is refused.
bool IsNumericIpv4(const std::string& text)
{
    in_addr addr;
    return !text.empty() && inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// A decimal port number from 1 to 65535, digits only; -1 otherwise.
int ParsePort(const std::string& text)
{
    // Five digits give at most 99999, so the sum below cannot overflow an int. Leading zeros count
    // as digits: "00080" gives 80, while "000080" is refused for its length.
    if (text.empty() || text.size() > 5) return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return (value >= 1 && value <= 65535) ? value : -1;
}

// One exchange by the shared HTTP code, with this searcher's diagnostic lines.
HttpExchangeOutcome Exchange(const char* host, unsigned short port, const char* request,
                             unsigned length, char* reply, unsigned size, unsigned timeoutMs)
{
    HttpExchangeOptions options;
    options.connectWaitMs = specoproto::kConnectWaitMs;
    options.timeoutMs = timeoutMs;
    options.pauseMs = specoproto::kRecvPauseMs;
    const HttpExchangeOutcome x = HttpExchange(host, port, request, length, reply, size, options);
    switch (x.stage) {
    case HTTPX_BAD_ARGUMENTS:
    case HTTPX_SENT:
        break;
    case HTTPX_NOT_STARTED:
        Diagnostic(specoproto::kAddConnectFail, host, 0, __LINE__);
        break;
    case HTTPX_CONNECT_PENDING:
        Diagnostic(specoproto::kConnectFail, host, 0, __LINE__);
        break;
    case HTTPX_CONNECT_FAILED:
        Diagnostic(specoproto::kConnectPending, host, 0, __LINE__);
        break;
    case HTTPX_CONNECT_TIMEOUT:
        Diagnostic(specoproto::kConnectTimeout, host, 0, __LINE__);
        break;
    case HTTPX_SEND_INCOMPLETE:
        Diagnostic(specoproto::kSendIncomplete, host, static_cast<unsigned>(x.notSent), __LINE__);
        break;
    }
    return x;
}

// What one set-IP exchange came to; mapped to the result and errno by SetDevIP.
enum SetIPOutcome { SETIP_DONE, SETIP_REFUSED, SETIP_FAILED, SETIP_BAD_ADDRESS };

SetIPOutcome RunSetIP(const char* xml)
{
    SpecoSetIPRequest request;
    if (!CSPECODevSearch::ParseSetIPRequest(xml, request)) return SETIP_FAILED;
    // Both values go into the query; a fixed address cannot go without its text.
    if (!CheckSetIPAddressFields({{"ipAddr", &request.ipAddr, request.dhcpSwitch != specoproto::kDhcpOn},
                                  {"maskAddr", &request.maskAddr, false}},
                                 specoproto::kSourceFile)) {
        Wipe(request.password);
        return SETIP_BAD_ADDRESS;
    }
    SetIPOutcome outcome = SETIP_FAILED;
    std::string text;
    if (request.port > 0 && CSPECODevSearch::BuildSetIPRequest(request, text)) {
        std::vector<char> reply(specoproto::kReplySize, '\0');
        const HttpExchangeOutcome x =
            Exchange(request.oldIpAddr.c_str(), static_cast<unsigned short>(request.port),
                     text.c_str(), static_cast<unsigned>(text.size()), reply.data(),
                     specoproto::kReplySize, specoproto::kHttpTimeoutMs);
        if (x.stage == HTTPX_SENT) {
            if (x.status == specoproto::kStatusUnauthorized) {
                outcome = SETIP_REFUSED;
            } else if (x.status >= 200 && x.status <= 299) {
                outcome = SETIP_DONE;
            } else if (x.status == 0) {
                // The whole request went out and the device closed or stayed silent without a
                // status line: a device that moves to its new address often drops the
                // connection before it answers, so this counts as done.
                outcome = SETIP_DONE;
            }
        }
        Wipe(reply);
    }
    Wipe(text);
    Wipe(request.password);
    return outcome;
}

}  // namespace

CSPECODevSearch::CSPECODevSearch()
    : CForeignSearchSkeleton(SpecoTraits()),
      m_SendAddr(0),
      m_AdapterIndex(0)
{
}

// The stop belongs in this destructor, because once it has finished the overrides and members of
// this class are gone, and a search thread still running could no longer use them.
CSPECODevSearch::~CSPECODevSearch()
{
    StopThreadForExit();
}

// ---------------------------------------------------------------------------------------------
// Search socket and datagram

void CSPECODevSearch::BuildSearchDatagram(unsigned char (&out)[specoproto::kSearchSize])
{
    // Bytes not set below must go out as zero, among them 15 and 16 between the text and the
    // command byte at 17. The array reference in the signature lets the compiler reject a buffer
    // of any other size.
    std::memset(out, 0, sizeof out);
    std::memcpy(out, specoproto::kSearchMagic, specoproto::kSearchMagicLength);
    out[specoproto::kSearchCommandOffset] = specoproto::kSearchCommand;
    out[specoproto::kSearchMarkOffset] = specoproto::kSearchMark;
    out[specoproto::kSearchFlagOffset] = specoproto::kSearchFlag;
}

int CSPECODevSearch::OpenSearchSocket(uint32_t adapterIp, const char* adapterName)
{
    if (IsQuitting()) return 0;
    CloseSocket(m_Socket);
    m_SendAddr = adapterIp;
    m_AdapterIndex = GetAdapterIndex(adapterName);
    if (CreateUdpSocket(m_Socket, nullptr, 1) != 0) return -1;  // SO_REUSEADDR 1
    const int on = 1;
    if (setsockopt(m_Socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        CloseSocket(m_Socket);
        return -1;
    }
    if (BindSocket(m_Socket, htonl(INADDR_ANY), specoproto::kSearchPort) != 0) return -1;
    if (!SetNonBlocking(m_Socket)) {
        CORVELT_AbnormalOutput("ASSERT", specoproto::kSourceFile,
                               specoproto::kAssertLineNonBlocking);
        CloseSocket(m_Socket);
        return -1;
    }
    // Bound to 0.0.0.0 the socket hears the answers of every adapter: the window names each
    // after the adapter it arrived on.
    EnablePacketInfo(m_Socket);
    return 0;
}

void CSPECODevSearch::SendProbe()
{
    SendMsg();
}

void CSPECODevSearch::SendMsg()
{
    if (IsQuitting() || m_Socket < 0) return;
    unsigned char datagram[specoproto::kSearchSize];
    BuildSearchDatagram(datagram);
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(specoproto::kSearchPort);
    to.sin_addr.s_addr = htonl(specoproto::kBroadcastHostOrder);
    iovec iov;
    iov.iov_base = datagram;
    iov.iov_len = sizeof datagram;
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // A limited broadcast from a socket bound to 0.0.0.0 leaves through the adapter and with
    // the source address that the control message names, not by the routing table's choice.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    std::memset(control, 0, sizeof control);
    // With neither index nor address known, no control message is attached and the routing table
    // picks the adapter.
    if (m_AdapterIndex != 0 || m_SendAddr != 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        // CMSG_LEN counts the header and data without the trailing padding, while the buffer and
        // msg_controllen use CMSG_SPACE, which includes it.
        cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info;
        std::memset(&info, 0, sizeof info);
        info.ipi_ifindex = static_cast<int>(m_AdapterIndex);
        info.ipi_spec_dst.s_addr = m_SendAddr;
        // Copied bytewise because CMSG_DATA need not be aligned for an in_pktinfo.
        std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    }
    ssize_t sent;
    do {
        sent = sendmsg(m_Socket, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // The failure is printed and not returned, so the caller goes on as after a successful send.
    if (sent != static_cast<ssize_t>(sizeof datagram)) {
        std::printf(specoproto::kSendFailedFormat, specoproto::kSourceFile,
                    specoproto::kSendFunction, specoproto::kSendFailedLine);
        std::fflush(stdout);
    }
}

void CSPECODevSearch::CloseSearchSocket()
{
    CloseSocket(m_Socket);
}

// ---------------------------------------------------------------------------------------------
// Answers

bool CSPECODevSearch::ParseAnswer(const char* adapterName, const unsigned char* data, int length,
                                  _devRecord& out)
{
    out = _devRecord();
    std::memset(out.model, 0, sizeof out.model);
    std::memset(out.nicName, 0, sizeof out.nicName);
    std::memset(out.serialNo, 0, sizeof out.serialNo);
    // 68 bytes cover the MAC (26 to 31), the address (32 to 35) and the model (60 to 67), so those
    // reads need no further checks. The record is already reset when false is returned.
    if (data == nullptr || length < specoproto::kAnswerMinSize) return false;
    const size_t size = static_cast<size_t>(length);
    CopyFieldText(out.nicName, adapterName);

    // The MAC text is the record's key, so a device keeps its key when its address changes.
    char mac[32] = {0};
    FormatMac(data + specoproto::kAnswerMacOffset, mac, sizeof mac);
    CopyFieldText(out.key, mac);

    // Up to 8 characters, ending at the first NUL.
    size_t n = 0;
    while (n < specoproto::kAnswerModelSize && data[specoproto::kAnswerModelOffset + n] != 0) ++n;
    std::memcpy(out.model, data + specoproto::kAnswerModelOffset, n);

    const unsigned char* ip = data + specoproto::kAnswerIpOffset;
    out.ip = (static_cast<uint32_t>(ip[0]) << 24) | (static_cast<uint32_t>(ip[1]) << 16) |
             (static_cast<uint32_t>(ip[2]) << 8) | static_cast<uint32_t>(ip[3]);
    // The port byte lies beyond the shortest answer taken; it reads as 0 when not received.
    out.port = (size > specoproto::kAnswerPortOffset) ? data[specoproto::kAnswerPortOffset] : 0;
    return true;
}

void CSPECODevSearch::ParseReply(const char* adapterName, const char* data, int length)
{
    if (IsQuitting()) return;
    _devRecord record;
    if (!ParseAnswer(adapterName, reinterpret_cast<const unsigned char*>(data), length, record)) {
        return;  // too short: among them our own search datagram
    }
    InsertDevice(record);
}

void CSPECODevSearch::FillDeviceInfo(_deviceInfo& info, const _devRecord& record)
{
    CForeignSearchSkeleton::FillDeviceInfo(info, record);
    // Has to follow the base call, which would otherwise fill the name in again. The record itself
    // keeps its adapter name.
    std::memset(info.nicName, 0, sizeof info.nicName);
}

// ---------------------------------------------------------------------------------------------
// Set IP

bool CSPECODevSearch::ParseSetIPRequest(const char* xml, SpecoSetIPRequest& out)
{
    out = SpecoSetIPRequest();
    if (xml == nullptr) return false;
    CXmlHelper doc(nullptr, 0);
    if (!doc.Parse(xml)) return false;
    tinyxml2::XMLElement* element = doc.FindElement(specoproto::kRequestElement);
    if (element == nullptr) return false;
    std::string name;
    if (!doc.GetName(element, name) || name != specoproto::kRequestElement) return false;
    // A missing attribute becomes an empty text and is not an error here; an empty oldIpAddr is
    // refused later by BuildSetIPRequest.
    auto text = [&](const char* attribute, std::string& value) {
        if (!doc.GetAttribute(element, attribute, value)) value.clear();
    };
    text("userName", out.userName);
    text("password", out.password);
    text("oldIpAddr", out.oldIpAddr);
    text("ipAddr", out.ipAddr);
    text("maskAddr", out.maskAddr);
    std::string value;
    // These two fields are written only when the attribute is found, so the defaults "false" and
    // 80 survive its absence. A malformed port becomes -1 and the function still returns true.
    if (doc.GetAttribute(element, "dhcpSwitch", value)) out.dhcpSwitch = value;
    if (doc.GetAttribute(element, "port", value)) out.port = ParsePort(value);
    return true;
}

std::string CSPECODevSearch::PercentEncode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and c >>
    // 4 would index outside kHex. As an example, "a&b" becomes "a%26b".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

bool CSPECODevSearch::BuildSetIPRequest(const SpecoSetIPRequest& request, std::string& out)
{
    out.clear();
    if (!IsNumericIpv4(request.oldIpAddr)) return false;
    // Basic credentials are "user:password": a colon in the user name would move the split.
    if (request.userName.find(':') != std::string::npos) return false;

    // Only the exact text "true" selects DHCP; "True" or "1" gives the static mode.
    const int mode = (request.dhcpSwitch == specoproto::kDhcpOn) ? specoproto::kNetworkModeDhcp
                                                                  : specoproto::kNetworkModeStatic;
    const std::string ip = PercentEncode(request.ipAddr);
    const std::string mask = PercentEncode(request.maskAddr);
    const int pathLength =
        std::snprintf(nullptr, 0, specoproto::kPathFormat, ip.c_str(), mask.c_str(), mode);
    // An overlong path is refused rather than cut, since a cut one could carry a different address
    // or mask.
    if (pathLength < 0 || static_cast<size_t>(pathLength) > specoproto::kPathMax) return false;
    // The extra character is room for snprintf's terminator; the resize after the call drops it
    // again.
    std::string path(static_cast<size_t>(pathLength) + 1, '\0');
    std::snprintf(&path[0], path.size(), specoproto::kPathFormat, ip.c_str(), mask.c_str(), mode);
    path.resize(static_cast<size_t>(pathLength));

    std::string credentials = request.userName + ":" + request.password;
    std::string encoded;
    const bool coded = CBase64Coder::EncodeToString(
        reinterpret_cast<const unsigned char*>(credentials.data()),
        static_cast<unsigned int>(credentials.size()), encoded);
    // Wiped before the result is looked at, so the success and failure paths are both covered.
    Wipe(credentials);
    if (!coded) {
        Wipe(encoded);
        return false;
    }
    const int length = std::snprintf(nullptr, 0, specoproto::kRequestFormat, path.c_str(),
                                     encoded.c_str(), request.oldIpAddr.c_str());
    // Nothing has been written to out since it was cleared at the top, so the caller gets an empty
    // text.
    if (length < 0 || static_cast<size_t>(length) > specoproto::kRequestMax) {
        Wipe(encoded);
        return false;
    }
    out.assign(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(&out[0], out.size(), specoproto::kRequestFormat, path.c_str(), encoded.c_str(),
                  request.oldIpAddr.c_str());
    out.resize(static_cast<size_t>(length));
    Wipe(encoded);
    return true;
}

int CSPECODevSearch::SendHttpRequest(const char* host, unsigned short port, const char* request,
                                     unsigned length, char* reply, unsigned size,
                                     unsigned timeoutMs)
{
    if (reply == nullptr || size < 2 || request == nullptr) return -1;
    const HttpExchangeOutcome x = Exchange(host, port, request, length, reply, size, timeoutMs);
    if (x.stage == HTTPX_BAD_ARGUMENTS || x.stage == HTTPX_NOT_STARTED) return -1;
    if (x.stage != HTTPX_SENT) return 0;
    if (x.timedOut) {
        std::memset(reply, 0, size);  // a reply that the time-out cut short counts as none
        return 0;
    }
    return static_cast<int>(x.length);
}

bool CSPECODevSearch::SetDevIP(char*, const char* xml)
{
    SetLastErrorCode(0);
    const SetIPOutcome outcome = RunSetIP(xml);
    if (outcome == SETIP_DONE) return true;
    if (outcome == SETIP_BAD_ADDRESS) {
        SetLastErrorCode(EINVAL);
        return false;
    }
    if (outcome == SETIP_REFUSED) {
        SetLastErrorCode(EPERM);  // refused for its credentials; nothing runs after this
        return false;
    }
    // errno 1 means refused credentials alone, whichever call failed on the way.
    if (errno == EPERM) SetLastErrorCode(EIO);
    return false;
}

// Appends to out without emptying it: "a,,b" split at the comma adds "a", "" and "b", an empty
// text adds one empty part, and null adds nothing.
int CSPECODevSearch::SplitString(const char* text, char separator, std::vector<std::string>& out)
{
    if (text == nullptr) return 0;
    const char* begin = text;
    for (const char* p = text;; ++p) {
        if (*p == separator || *p == '\0') {
            // The part is stored before the end of the text is tested, so the piece after the last
            // separator is included.
            out.emplace_back(begin, static_cast<size_t>(p - begin));
            if (*p == '\0') break;
            begin = p + 1;
        }
    }
    return 0;
}
