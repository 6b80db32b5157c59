#include "hikdevicesearch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64coder.h"
#include "httpexchange.h"
#include "httprespparser.h"
#include "hikprotocol.h"
#include "setipaddress.h"
#include "sockethelper.h"
#include "sysbase.h"
#include "textconvert.h"
#include "xmlhelper.h"

namespace {

ForeignSearchTraits HikTraits()
{
    ForeignSearchTraits t;  // the defaults are this protocol's values
    t.sourceFile = hikproto::kSourceFile;
    t.threadName = hikproto::kThreadName;
    t.stopSignature = hikproto::kStopSignature;
    t.overflowLinePrefix = hikproto::kOverflowLinePrefix;
    t.productSeries = hikproto::kProductSeries;
    t.defaultFactoryName = "";
    return t;
}

// The text after the first occurrence of marker up to the next "<" (or the end), at most max
// characters (the "%[^<]" reading of the answer's fields). False when the marker is missing.
bool FieldAfter(const char* text, const char* marker, size_t max, std::string& out)
{
    out.clear();
    const char* p = std::strstr(text, marker);
    if (p == nullptr) return false;
    p += std::strlen(marker);
    size_t n = 0;
    while (n < max && p[n] != '\0' && p[n] != '<') ++n;
    out.assign(p, n);
    return true;
}

// A required field: the marker and at least one character before the next "<".
bool RequiredField(const char* text, const char* marker, size_t max, std::string& out)
{
    return FieldAfter(text, marker, max, out) && !out.empty();
}

// The marker, followed somewhere by a character other than white space.
bool MarkerBeforeNonSpace(const char* text, const char* marker)
{
    const char* p = std::strstr(text, marker);
    if (p == nullptr) return false;
    for (p += std::strlen(marker); *p != '\0'; ++p) {
        if (!std::isspace(static_cast<unsigned char>(*p))) return true;
    }
    return false;
}

// The low 16 bits of the decimal value (atoi's reading, without its undefined overflow).
uint16_t PortValue(const std::string& text)
{
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<uint16_t>(static_cast<unsigned long>(v));
}

// Text for an element's content: the characters with a meaning in XML as references, so a
// request value cannot add elements to the body.
std::string XmlEscaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// The port attribute: decimal 1..65535, nothing else.
bool ParsePort(const std::string& text, unsigned short& port)
{
    if (text.empty() || text.size() > 5) return false;
    unsigned long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = static_cast<unsigned short>(v);
    return true;
}

bool IsNumericIPv4(const std::string& text)
{
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// The texts of one set-IP exchange that hold the credentials: overwritten before their memory
// is released, on every way out.
struct CredentialTexts {
    std::string password, pair, basic, setRequest, rebootRequest;
    std::vector<char> reply;
    CredentialTexts() = default;
    CredentialTexts(const CredentialTexts&) = delete;
    CredentialTexts& operator=(const CredentialTexts&) = delete;
    ~CredentialTexts()
    {
        for (std::string* s : {&password, &pair, &basic, &setRequest, &rebootRequest}) {
            Wipe(s->empty() ? nullptr : &(*s)[0], s->size());
        }
        Wipe(reply.data(), reply.size());
    }
    static void Wipe(char* p, size_t n)
    {
        volatile char* v = p;
        for (size_t i = 0; i < n; ++i) v[i] = 0;
    }
};

// A formatted request in a std::string; false when it is longer than max characters.
template <typename... Args>
bool FormatText(std::string& out, size_t max, const char* format, Args... args)
{
    const int n = std::snprintf(nullptr, 0, format, args...);
    if (n < 0 || static_cast<size_t>(n) > max) return false;
    out.assign(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&out[0], out.size(), format, args...);
    out.resize(static_cast<size_t>(n));
    return true;
}

void Diagnostic(const char* format, const char* host, unsigned value, unsigned line)
{
    char text[4096] = {0};
    std::snprintf(text, sizeof text - 1, format, host != nullptr ? host : "", value);
    CORVELT_NormalOutput(text, hikproto::kSourceFile, line);
}

// Status of a reply: 200, 401 or 501 (anything else, also no reply).
int ReplyStatus(int got, const char* reply)
{
    if (got <= 0) return 0;
    return CHttpRespParser(reply).GetStatusCode();
}

// The exchange of SetDevIP; *refused when the device answered 401.
bool RunSetIP(const char* xml, bool& refused)
{
    refused = false;
    if (xml == nullptr) return false;
    CXmlHelper doc(nullptr, 0);
    if (!doc.Parse(xml)) return false;
    tinyxml2::XMLElement* request = doc.FindElement("searchSetIP");
    if (request == nullptr) return false;

    CredentialTexts secret;
    std::string user, oldIp, newIp, mask, portText, dhcp;
    doc.GetAttribute(request, "userName", user);
    doc.GetAttribute(request, "password", secret.password);
    doc.GetAttribute(request, "oldIpAddr", oldIp);
    doc.GetAttribute(request, "ipAddr", newIp);
    doc.GetAttribute(request, "maskAddr", mask);
    unsigned short port = hikproto::kDefaultHttpPort;
    if (doc.GetAttribute(request, "port", portText) && !ParsePort(portText, port)) return false;
    if (!doc.GetAttribute(request, "dhcpSwitch", dhcp)) dhcp = "false";
    // The body carries the address and the mask; a fixed address cannot go without its text.
    if (!CheckSetIPAddressFields({{"ipAddr", &newIp, dhcp != "true"}, {"maskAddr", &mask, false}},
                                 hikproto::kSourceFile))
        return false;

    // The device is named by its address alone: only a numeric address is connected to, and it
    // is also the Host header.
    if (!IsNumericIPv4(oldIp)) return false;

    // The whole "user:password" is encoded: credentials are never cut to fit a field.
    secret.pair = user + ":" + secret.password;
    CBase64Coder::EncodeToString(reinterpret_cast<const unsigned char*>(secret.pair.data()),
                                 static_cast<unsigned int>(secret.pair.size()), secret.basic);

    std::string head, body;
    if (!FormatText(head, hikproto::kBodyMax, hikproto::kBodyStartFormat,
                    hikproto::kXmlNamespace) ||
        !FormatText(body, hikproto::kBodyMax, hikproto::kBodyRestFormat,
                    dhcp == "true" ? hikproto::kAddressingDynamic : hikproto::kAddressingStatic,
                    XmlEscaped(newIp).c_str(), XmlEscaped(mask).c_str()))
        return false;
    body = head + body;
    // Nothing is sent that would not fit: no cut request reaches the device.
    if (body.size() > hikproto::kBodyMax ||
        !FormatText(secret.setRequest, hikproto::kRequestMax, hikproto::kSetIpRequestFormat,
                    secret.basic.c_str(), oldIp.c_str(), static_cast<unsigned>(port),
                    static_cast<unsigned>(body.size()), body.c_str()) ||
        !FormatText(secret.rebootRequest, hikproto::kRequestMax, hikproto::kRebootRequestFormat,
                    secret.basic.c_str(), oldIp.c_str(), static_cast<unsigned>(port)))
        return false;

    secret.reply.resize(hikproto::kReplySize);
    int got = CHIKDevSearch::SendHttpRequest(oldIp.c_str(), port, secret.setRequest.c_str(),
                                             static_cast<unsigned>(secret.setRequest.size()),
                                             secret.reply.data(), hikproto::kReplySize,
                                             hikproto::kHttpTimeoutMs);
    if (got > 0) {
        const int status = ReplyStatus(got, secret.reply.data());
        if (status == hikproto::kStatusUnauthorized) refused = true;
        if (status != hikproto::kStatusOk) return false;
    }
    // No reply (or no connection) to the address request: the reboot goes out all the same.
    got = CHIKDevSearch::SendHttpRequest(oldIp.c_str(), port, secret.rebootRequest.c_str(),
                                         static_cast<unsigned>(secret.rebootRequest.size()),
                                         secret.reply.data(), hikproto::kReplySize,
                                         hikproto::kHttpTimeoutMs);
    const int status = ReplyStatus(got, secret.reply.data());
    if (status == hikproto::kStatusUnauthorized) refused = true;
    return status == hikproto::kStatusOk;
}

}  // namespace

CHIKDevSearch::CHIKDevSearch() : CForeignSearchSkeleton(HikTraits()), m_GroupNICAddr(0)
{
    std::memset(m_Uuid, 0, sizeof m_Uuid);
}

CHIKDevSearch::~CHIKDevSearch()
{
    StopThreadForExit();
}

// ---------------------------------------------------------------------------------------------
// Search socket and probe

int CHIKDevSearch::OpenSearchSocket(uint32_t adapterIp, const char*)
{
    if (IsQuitting()) return 0;
    CloseSocket(m_Socket);
    // An adapter without an IPv4 address can neither join the group nor be named as the
    // probe's interface; its entry gets no socket (its window is empty).
    if (adapterIp == 0) return -1;
    if (CreateUdpSocket(m_Socket, nullptr, 1) != 0) return -1;  // SO_REUSEADDR 1
    if (BindSocket(m_Socket, htonl(INADDR_ANY), hikproto::kPort) != 0) return -1;
    if (!SetNonBlocking(m_Socket)) {
        CORVELT_AbnormalOutput("ASSERT", hikproto::kSourceFile, hikproto::kAssertLineNonBlocking);
        CloseSocket(m_Socket);
        return -1;
    }
    // The probe leaves through this adapter: a socket bound to 0.0.0.0 would otherwise send
    // every adapter's probe by the default multicast route (or fail without one).
    SetMulticastInterface(m_Socket, adapterIp);
    JoinMulticastGroup(m_Socket, htonl(hikproto::kGroupHostOrder), adapterIp);
    m_GroupNICAddr = adapterIp;
    return 0;
}

bool CHIKDevSearch::CreateUuid(char* text, int size)
{
    if (text == nullptr || size <= 0) return false;
    GUID g;
    if (!CreateGuid(&g)) {
        CORVELT_AbnormalOutput("ASSERT", hikproto::kSourceFile, hikproto::kAssertLineGuid);
        return false;
    }
    std::snprintf(text, static_cast<size_t>(size), hikproto::kUuidFormat,
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return true;
}

void CHIKDevSearch::SendProbe()
{
    if (IsQuitting() || m_Socket < 0) return;
    CreateUuid(m_Uuid, static_cast<int>(sizeof m_Uuid));
    char probe[hikproto::kProbeBufferSize] = {0};
    std::snprintf(probe, sizeof probe, hikproto::kProbeFormat, m_Uuid);
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(hikproto::kPort);
    to.sin_addr.s_addr = htonl(hikproto::kGroupHostOrder);
    // A failed send is not reported: the window runs as usual.
    (void)sendto(m_Socket, probe, std::strlen(probe), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void CHIKDevSearch::CloseSearchSocket()
{
    if (m_Socket >= 0) {
        LeaveMulticastGroup(m_Socket, htonl(hikproto::kGroupHostOrder), m_GroupNICAddr);
    }
    CloseSocket(m_Socket);
}

void CHIKDevSearch::GetProbeTemplate(std::string& out)
{
    out = hikproto::kProbeTemplate;
}

// ---------------------------------------------------------------------------------------------
// Answers

int CHIKDevSearch::NormalizeMac(const char* text, char separator, std::string& out)
{
    out.clear();
    if (text == nullptr) return 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != separator) out.push_back(*p);
    }
    return 0;
}

void CHIKDevSearch::ParseReply(const char* adapterName, const char* data, int)
{
    if (data == nullptr) return;  // the text ends at its NUL
    _devRecord record;
    CopyFieldText(record.nicName, adapterName);

    std::string mac, ip, port, model;
    if (!RequiredField(data, hikproto::kMarkerMac, hikproto::kMacTextMax, mac)) return;
    if (!RequiredField(data, hikproto::kMarkerIp, hikproto::kFieldTextMax, ip)) return;
    if (!RequiredField(data, hikproto::kMarkerHttpPort, hikproto::kFieldTextMax, port)) return;
    FieldAfter(data, hikproto::kMarkerDescription, hikproto::kModelTextMax, model);
    if (!MarkerBeforeNonSpace(data, hikproto::kMarkerCommandPort)) return;

    std::string key;
    NormalizeMac(mac.c_str(), hikproto::kMacSeparator, key);
    if (key.empty()) return;  // a MAC text of dashes alone names nothing
    CopyFieldText(record.key, key);
    // inet_addr: a text that does not convert is the all-ones address.
    record.ip = ntohl(inet_addr(ip.c_str()));
    record.port = PortValue(port);
    CopyFieldText(record.model, model);
    InsertDevice(key, record);
}

// ---------------------------------------------------------------------------------------------
// Set IP

int CHIKDevSearch::SendHttpRequest(const char* host, unsigned short port, const char* request,
                                   unsigned length, char* reply, unsigned size,
                                   unsigned timeoutMs)
{
    if (reply == nullptr || size < 2 || request == nullptr) return -1;
    HttpExchangeOptions options;
    options.connectWaitMs = hikproto::kConnectWaitMs;
    options.timeoutMs = timeoutMs;
    options.pauseMs = hikproto::kSendPauseMs;
    const HttpExchangeOutcome x = HttpExchange(host, port, request, length, reply, size, options);
    switch (x.stage) {
    case HTTPX_BAD_ARGUMENTS:
        return -1;
    case HTTPX_NOT_STARTED:
        Diagnostic("AddConnect fail!", host, 0, __LINE__);
        return -1;
    case HTTPX_CONNECT_PENDING:
        Diagnostic("Connect to %s fail!", host, 0, __LINE__);
        return 0;
    case HTTPX_CONNECT_FAILED:
        Diagnostic("Connect to %s fail, it's pending now!", host, 0, __LINE__);
        return 0;
    case HTTPX_CONNECT_TIMEOUT:
        Diagnostic("Connect to %s time out!", host, 0, __LINE__);
        return 0;
    case HTTPX_SEND_INCOMPLETE:
        Diagnostic("http send to %s , %u bytes not send success !", host,
                   static_cast<unsigned>(x.notSent), __LINE__);
        return 0;
    case HTTPX_SENT:
        break;
    }
    // A reply that the time-out cut short counts as none.
    if (x.timedOut) {
        std::memset(reply, 0, size);
        return 0;
    }
    return static_cast<int>(x.length);
}

bool CHIKDevSearch::SetDevIP(char*, const char* xml)
{
    SetLastErrorCode(0);
    bool refused = false;
    const bool ok = RunSetIP(xml, refused);
    if (!ok && refused) {
        SetLastErrorCode(hikproto::kErrorCredentials);
    } else if (!ok && errno == EPERM) {
        // A socket call's own EPERM must not read as refused credentials.
        SetLastErrorCode(0);
    }
    return ok;
}
