// CDevDovrel: device activation, and the zero-configuration route that it needs while it runs.
#include "devdovrel.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "devactiveprotocol.h"
#include "httpexchange.h"
#include "quillon.h"
#include "xmlhelper.h"
#include "zerocfgroute.h"

namespace {

// The command texts of the route change, shown in the diagnostics (no command is run).
const char ROUTE_ADD_TEXT[] = "route add 169.254.0.0 mask 255.255.0.0 ";
const char ROUTE_DEL_TEXT[] = "route del 169.254.0.0 mask 255.255.0.0 ";
// A full-width exclamation mark in GB2312, the end of the result lines.
const char RESULT_MARK[] = "\xA3\xA1";

void Output(unsigned line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Output(unsigned line, const char* format, ...)
{
    char text[4096] = {0};
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    CORVELT_NormalOutput(text, CORVELT_SOURCE, line);
}

void Trace(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Trace(const char* function, int line, const char* format, ...)
{
    if (CLogWrapper::GetLevel() > CLogWrapper::LOG_LEVEL_DEBUG) return;
    char text[4096] = {0};
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    CLogWrapper::Log(CLogWrapper::LOG_LEVEL_DEBUG, text, CORVELT_SOURCE, function, line);
}

// Activation calls that currently need the zero-configuration route, per network namespace.
// Process-wide, like the routes themselves: the first call of a namespace adds the route, the
// last one removes it, so one call never takes away the route that another still uses.
struct RouteUsers {
    std::mutex lock;
    std::map<uint64_t, int> count;  // by namespace
};

RouteUsers& Users()
{
    static RouteUsers* users = new RouteUsers;  // never destroyed: usable until the very end
    return *users;
}

// The calling thread's network namespace (0 when it cannot be told).
uint64_t NamespaceKey()
{
    struct stat st{};
    if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_ino);
}

void TraceCommands(const char* function, int line, const char* command, const NICInfoList& adapters)
{
    if (CLogWrapper::GetLevel() > CLogWrapper::LOG_LEVEL_DEBUG) return;
    for (const _nicInfo& nic : adapters) {
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &nic.ip, ip, sizeof ip);
        Trace(function, line, "%s%s", command, ip);
    }
}

// Removes the routes of this library in the calling thread's namespace (lock held).
void RemoveZeroCfgRoutes()
{
    NICInfoList adapters;
    GetActiveNICList(adapters);
    TraceCommands(__PRETTY_FUNCTION__, __LINE__, ROUTE_DEL_TEXT, adapters);
    int removed = 0;
    if (!ZeroCfgRoutesDelete(&removed)) {
        const int err = errno;
        Trace(__PRETTY_FUNCTION__, __LINE__, "zero-configuration route not removed: %s", strerror(err));
    }
}

// The route for the duration of one activation call: taken before the first request, given
// back on every way out of the call.
class CRouteUse {
public:
    explicit CRouteUse(CDevDovrel& engine) : m_Engine(engine), m_Key(NamespaceKey()) {}
    ~CRouteUse()
    {
        try {
            Output(__LINE__, "DelZeroCfgRoute bAddZeroCfgRoute = %d", m_Added ? 1 : 0);
        } catch (...) {
        }
        if (!m_Added) return;
        RouteUsers& users = Users();
        std::lock_guard<std::mutex> g(users.lock);
        auto it = users.count.find(m_Key);
        if (it == users.count.end() || --it->second > 0) return;
        users.count.erase(it);
        try {
            RemoveZeroCfgRoutes();
        } catch (...) {
        }
    }
    CRouteUse(const CRouteUse&) = delete;
    CRouteUse& operator=(const CRouteUse&) = delete;

    bool Added() const { return m_Added; }
    void Add()
    {
        if (m_Added) return;
        RouteUsers& users = Users();
        std::lock_guard<std::mutex> g(users.lock);
        // Counted first: a failure below still leaves one use to give back.
        m_Added = true;
        if (users.count[m_Key]++ == 0) m_Engine.AddZeroCfgRoute();
    }

private:
    CDevDovrel& m_Engine;
    const uint64_t m_Key;
    bool m_Added = false;
};

bool ReadItemText(CXmlHelper& doc, tinyxml2::XMLElement* item, const char* name, std::string& out)
{
    out.clear();
    if (!doc.GetText(item, name, out)) out.clear();
    return !out.empty();
}

}  // namespace

// ---- Wire texts ----------------------------------------------------------------------------

std::string BuildActivationBody(const std::string& password, bool withOnvifPassword)
{
    CXmlHelper body{std::string(ACTIVE_BODY_DECLARATION)};
    // Container elements hold no text node, so the document prints one element a line.
    tinyxml2::XMLElement* config = body.AddNode("config", "");
    body.DeleteChildren(config);
    body.SetAttribute(config, "version", ACTIVE_CONFIG_VERSION);
    body.SetAttribute(config, "xmlns", ACTIVE_CONFIG_NAMESPACE);
    tinyxml2::XMLElement* user = body.AddNode(config, "userPassword", "");
    body.DeleteChildren(user);
    tinyxml2::XMLElement* pass = body.AddNode(user, "password", password, true);
    body.SetAttribute(pass, "type", ACTIVE_PASSWORD_TYPE);
    body.SetAttribute(pass, "maxLen", ACTIVE_PASSWORD_MAXLEN);
    if (withOnvifPassword) body.AddNode(user, "onvifPassword", password, true);
    return body.ToString();
}

std::string BuildActivationRequest(const std::string& host, const std::string& body)
{
    std::string request;
    request.reserve(160 + host.size() + body.size());
    request += "POST ";
    request += ACTIVE_REQUEST_PATH;
    request += " HTTP/1.1\r\n";
    request += " \r\n";
    request += "User-Agent: ";
    request += ACTIVE_USER_AGENT;
    request += "\r\n";
    request += "Host: " + host + "\r\n";
    request += "Cache-Control: no-cache\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    return request;
}

uint16_t ActivationPort(const char* portText)
{
    if (portText == nullptr) return 0;
    const char* p = portText;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t value = 0;  // modulo 2^32 and then 2^16: the low 16 bits of the number
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    if (negative) value = 0u - value;
    return static_cast<uint16_t>(value & 0xFFFFu);
}

int ActivationReplyStatus(const char* reply, int length)
{
    // "HTTP/" digit "." digit SP digit digit digit
    if (reply == nullptr || length < 12) return 0;
    if (std::strncmp(reply, "HTTP/", 5) != 0) return 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(reply[5]) || reply[6] != '.' || !digit(reply[7]) || reply[8] != ' ') return 0;
    if (!digit(reply[9]) || !digit(reply[10]) || !digit(reply[11])) return 0;
    if (length > 12 && reply[12] != ' ' && reply[12] != '\r' && reply[12] != '\n') return 0;
    return (reply[9] - '0') * 100 + (reply[10] - '0') * 10 + (reply[11] - '0');
}

bool IsActivationHost(const char* host)
{
    in_addr addr{};
    return host != nullptr && inet_pton(AF_INET, host, &addr) == 1;
}

// ---- Zero-configuration route --------------------------------------------------------------

void CDevDovrel::AddZeroCfgRoute()
{
    NICInfoList adapters;
    GetActiveNICList(adapters);
    TraceCommands(__PRETTY_FUNCTION__, __LINE__, ROUTE_ADD_TEXT, adapters);
    if (!ZeroCfgRoutesAdd(adapters)) {
        const int err = errno;
        Trace(__PRETTY_FUNCTION__, __LINE__, "zero-configuration route not added: %s", strerror(err));
    }
}

void CDevDovrel::DelZeroCfgRoute()
{
    RouteUsers& users = Users();
    std::lock_guard<std::mutex> g(users.lock);
    auto it = users.count.find(NamespaceKey());
    if (it != users.count.end() && it->second > 0) {
        // The last activation call of this namespace removes it.
        Trace(__PRETTY_FUNCTION__, __LINE__, "zero-configuration route kept: %d activation call(s) use it",
              it->second);
        return;
    }
    RemoveZeroCfgRoutes();
}

// ---- Activation ----------------------------------------------------------------------------

bool CDevDovrel::ActiveDevice(const char* host, const char* portText, const char* body)
{
    if (host == nullptr || portText == nullptr || body == nullptr) return false;
    if (!IsActivationHost(host)) {
        // The text is not shown: it is not an address.
        Output(__LINE__, "activate: the device address is no numeric IPv4 address, nothing sent");
        return false;
    }
    const std::string request = BuildActivationRequest(host, body);
    if (request.size() > static_cast<size_t>(INT_MAX)) return false;
    char reply[ACTIVE_REPLY_CAPACITY] = {0};
    // The reply is read to its own end (its length, last chunk or the close), so a keep-alive
    // device is not waited for.
    HttpExchangeOptions options;
    options.connectWaitMs = ACTIVE_TIMEOUT_MS;
    options.timeoutMs = ACTIVE_TIMEOUT_MS;
    options.endMarker = ACTIVE_END_MARKER;
    const HttpExchangeOutcome x = HttpExchange(host, ActivationPort(portText), request.data(),
                                               request.size(), reply, sizeof reply, options);
    const int got = x.stage != HTTPX_SENT ? -1 : static_cast<int>(x.length);
    // The body is never written: it holds the password.
    if (got < 1) {
        Output(__LINE__, "activate: %s Device Error%serrcode:%d", host, RESULT_MARK, got);
        return false;
    }
    // Only a success status of the device's web server counts; an HTTP error such as 401, or an
    // answer that is no HTTP at all, does not.
    const int status = ActivationReplyStatus(reply, got);
    if (status < 200 || status > 299) {
        Output(__LINE__, "activate: %s Device Error%sstatus:%d", host, RESULT_MARK, status);
        return false;
    }
    Output(__LINE__, "activate: %s Device Success%s", host, RESULT_MARK);
    return true;
}

bool CDevDovrel::Device_Active(const char* xml, std::map<std::string, bool>& result)
{
    result.clear();
    if (xml == nullptr) return true;
    CXmlHelper doc(nullptr, 0);
    doc.Parse(xml);
    CRouteUse route(*this);

    tinyxml2::XMLElement* list = doc.FindElement("deviceActive");
    tinyxml2::XMLElement* item = list != nullptr ? doc.FindElement(list, "item") : nullptr;
    for (; item != nullptr; item = doc.NextSiblingElement(item)) {
        std::string name;
        if (!doc.GetName(item, name) || name != "item") continue;
        // Names the call only: the request holds passwords.
        Output(__LINE__, "DOVREL_SEARCH_AND_NOTIFY_Device_Active: item");
        std::string ip, mac, password, port, status;
        ReadItemText(doc, item, "ip", ip);
        ReadItemText(doc, item, "mac", mac);
        ReadItemText(doc, item, "password", password);
        ReadItemText(doc, item, "port", port);
        tinyxml2::XMLElement* onvif = doc.FindElement(item, "onvifPassword");
        if (onvif == nullptr || !doc.GetAttribute(onvif, "status", status)) status.clear();
        if (ip.empty() || password.empty() || port.empty()) continue;
        if (!IsActivationHost(ip.c_str())) {
            Output(__LINE__, "activate: the device address is no numeric IPv4 address, nothing sent");
            result.insert({mac, false});
            continue;
        }

        const std::string body = BuildActivationBody(password, status == "true");
        Output(__LINE__, "AddZeroCfgRoute bAddZeroCfgRoute = %d", route.Added() ? 1 : 0);
        route.Add();
        const bool ok = ActiveDevice(ip.c_str(), port.c_str(), body.c_str());
        // The first outcome of a MAC stays.
        result.insert({mac, ok});
    }
    return true;
}
