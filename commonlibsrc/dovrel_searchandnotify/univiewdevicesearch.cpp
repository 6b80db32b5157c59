#include "univiewdevicesearch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sockethelper.h"
#include "soapxmlhelper.h"
#include "textconvert.h"
#include "univiewprotocol.h"

namespace {

ForeignSearchTraits UniviewTraits()
{
    ForeignSearchTraits t;
    t.sourceFile = univiewproto::kSourceFile;
    t.threadName = univiewproto::kThreadName;
    t.threadIntervalMs = 1000;
    t.ageLimitOnStart = 10;
    t.stopSignature = univiewproto::kStopSignature;
    t.recvWaitMs = 5000;
    t.windowMs = 5000;
    t.recvBufferSize = 8192;
    t.textAnswers = true;
    t.windowStopsOnQuit = true;
    t.ageTicks = 10;
    t.limitRule = FOREIGN_LIMIT_NEW_WHILE_FEWER;
    t.overflowLinePrefix = univiewproto::kOverflowLinePrefix;
    t.knownRule = FOREIGN_KNOWN_COPY;
    t.clearDevListEmptiesMap = false;
    t.productSeries = univiewproto::kProductSeries;
    t.fixedModel = univiewproto::kProductModel;
    t.defaultFactoryName = univiewproto::kDefaultFactoryName;
    return t;
}

// The characters of text from `from` up to the next `end` character (or the end of the text), at
// most max of them.
std::string TextUpTo(const std::string& text, size_t from, char end, size_t max)
{
    size_t n = 0;
    while (from + n < text.size() && n < max && text[from + n] != end) ++n;
    // substr throws if from lies past the end. Callers pass the position just after a mark they
    // found, which is at most text.size(), and there the result is empty.
    return text.substr(from, n);
}

// The value of a scope item after prefix, up to the next white-space character, at most max
// characters; out keeps its text when the item has no such value.
void ScopeValue(const std::string& item, const char* prefix, size_t max, std::string& out)
{
    // The prefix may stand anywhere in the item: with "macaddr/", an item ending in
    // "/macaddr/48ea63" gives "48ea63".
    const size_t at = item.find(prefix);
    if (at == std::string::npos) return;
    const size_t from = at + std::strlen(prefix);
    size_t n = 0;
    while (from + n < item.size() && n < max &&
           !std::isspace(static_cast<unsigned char>(item[from + n])))
        ++n;
    // An empty value does not overwrite out, so over several items the last non-empty value wins.
    if (n > 0) out = item.substr(from, n);
}

// The first URL of an XAddrs text, "http://A.B.C.D[:PORT]...": the dotted address (network
// order) and the port (80 when none is given, or when the number is no port). False when the
// text does not begin with such a URL or the address is not a dotted IPv4 address.
bool FirstUrlAddress(const std::string& xaddrs, uint32_t& addr, uint16_t& port)
{
    const std::string scheme = univiewproto::kUrlScheme;
    if (xaddrs.compare(0, scheme.size(), scheme) != 0) return false;
    size_t i = scheme.size();
    const size_t start = i;
    while (i < xaddrs.size() && ((xaddrs[i] >= '0' && xaddrs[i] <= '9') || xaddrs[i] == '.')) ++i;
    const size_t length = i - start;
    if (length == 0 || length > static_cast<size_t>(univiewproto::kAddressTextMax)) return false;
    in_addr a;
    if (inet_pton(AF_INET, xaddrs.substr(start, length).c_str(), &a) != 1) return false;
    addr = a.s_addr;

    // Set before the port is read, so each later return leaves a usable port.
    port = univiewproto::kDefaultPort;
    if (i >= xaddrs.size() || xaddrs[i] != ':') return true;
    ++i;
    // A decimal number as a formatted reading takes it: blanks and a plus sign before it.
    while (i < xaddrs.size() && std::isspace(static_cast<unsigned char>(xaddrs[i]))) ++i;
    if (i < xaddrs.size() && xaddrs[i] == '+') ++i;
    unsigned long value = 0;
    size_t digits = 0;
    while (i < xaddrs.size() && xaddrs[i] >= '0' && xaddrs[i] <= '9') {
        // Stopping at the sixth digit keeps value at 99999 or less, so it cannot overflow.
        // "123456" ends here, "70000" fails the range check below, and both leave port 80.
        if (++digits > 5) return true;  // no port; the default stands
        value = value * 10 + static_cast<unsigned long>(xaddrs[i] - '0');
        ++i;
    }
    if (digits > 0 && value >= 1 && value <= 65535) port = static_cast<uint16_t>(value);
    return true;
}

// One datagram to addr:port (network order, host order) that leaves with the source address
// srcAddr through the interface ifIndex (either may be 0: the other one chooses). The result of
// sendmsg.
ssize_t SendThrough(int sock, const std::string& data, uint32_t addr, uint16_t port,
                    uint32_t srcAddr, unsigned int ifIndex)
{
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = addr;
    iovec iov;
    // iov_base is not const, but sendmsg only reads the data.
    iov.iov_base = const_cast<char*>(data.data());
    iov.iov_len = data.size();
    // The buffer is accessed through a cmsghdr pointer, so it needs that type's alignment.
    // CMSG_SPACE counts the header, the data and the padding.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    std::memset(control, 0, sizeof control);
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both must be set before this; with no
    // control buffer it returns null.
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes; the header must carry
    // this shorter length.
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info;
    std::memset(&info, 0, sizeof info);
    info.ipi_ifindex = static_cast<int>(ifIndex);
    info.ipi_spec_dst.s_addr = srcAddr;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return sendmsg(sock, &msg, MSG_NOSIGNAL);
}

}  // namespace

CUNIVIEWDevSearch::CUNIVIEWDevSearch()
    : CForeignSearchSkeleton(UniviewTraits()),
      m_SendAddr(0),
      m_SendIf(0),
      m_LocalPort(univiewproto::kLocalPort),
      m_ProbePort(univiewproto::kProbePort),
      m_ProbeAddr(htonl(univiewproto::kProbeAddrHostOrder))
{
    // An all-zero buffer is an empty string, so the ID is valid text before the first probe.
    std::memset(m_MessageID, 0, sizeof m_MessageID);
}

CUNIVIEWDevSearch::~CUNIVIEWDevSearch()
{
    // Done here and not left to the base destructor: by then the overrides and members of this
    // class are gone, and a running thread could no longer use them.
    StopThreadForExit();
}

bool CUNIVIEWDevSearch::SetDevIP(char*, const char*)
{
    errno = ENOTSUP;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Probe

bool CUNIVIEWDevSearch::CreateMessageID(char* text, int size)
{
    if (text == nullptr || size <= 0) return false;
    GUID g;
    if (!CreateGuid(&g)) {
        CORVELT_AbnormalOutput("ASSERT", univiewproto::kSourceFile,
                               univiewproto::kAssertLineGuid);
        return false;
    }
    // The text needs 46 bytes with its NUL. A smaller buffer gets a shortened, still terminated
    // text, and the result is true all the same.
    std::snprintf(text, static_cast<size_t>(size), univiewproto::kMessageIdFormat,
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return true;
}

void CUNIVIEWDevSearch::GetProbeTemplate(std::string& out)
{
    out = univiewproto::kProbeTemplate;
}

bool CUNIVIEWDevSearch::BuildProbe(const char* messageId, std::string& out)
{
    out.clear();
    std::string tmpl;
    GetProbeTemplate(tmpl);
    CSoapXmlHelper xml(tmpl);
    if (!xml.SetText(std::string(univiewproto::kMessageIdPath),
                     std::string(messageId != nullptr ? messageId : ""))) {
        return false;
    }
    // This reference belongs to xml, so it is valid only while xml lives and is not changed.
    const std::string& printed = xml.ToString();
    out.reserve(printed.size());
    for (const char c : printed) {
        if (c != '\t' && c != '\n') out.push_back(c);
    }
    return true;
}

int CUNIVIEWDevSearch::OpenSearchSocket(uint32_t adapterIp, const char* adapterName)
{
    // The previous window's socket goes first, so a failure further down does not leave the old
    // one in use.
    CloseSocket(m_Socket);
    if (IsQuitting()) return 0;
    m_SendAddr = adapterIp;
    m_SendIf = (adapterName != nullptr) ? GetAdapterIndex(adapterName) : 0;
    // The socket stays in a local variable until it is fully set up; m_Socket never holds one that
    // is half configured.
    int sock = -1;
    if (CreateUdpSocket(sock, adapterName, 1) != 0) return -1;
    const int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        CloseSocket(sock);
        return -1;
    }
    // Bound to any address because the way out is chosen for each datagram, in SendThrough.
    if (BindSocket(sock, htonl(INADDR_ANY), m_LocalPort) != 0) return -1;
    if (!SetNonBlocking(sock)) {
        CORVELT_AbnormalOutput("ASSERT", univiewproto::kSourceFile,
                               univiewproto::kAssertLineNonBlocking);
        CloseSocket(sock);
        return -1;
    }
    m_Socket = sock;
    return 0;
}

void CUNIVIEWDevSearch::SendProbe()
{
    if (IsQuitting() || m_Socket < 0) return;
    // An adapter without an IPv4 address has nobody to answer a probe; the window still runs.
    if (m_SendAddr == 0) return;
    CreateMessageID(m_MessageID, sizeof m_MessageID);
    std::string probe;
    if (!BuildProbe(m_MessageID, probe)) return;
    // A failed send is not reported; the window runs as usual.
    SendThrough(m_Socket, probe, m_ProbeAddr, m_ProbePort, m_SendAddr, m_SendIf);
}

// ---------------------------------------------------------------------------------------------
// Answers

int CUNIVIEWDevSearch::SplitString(const char* text, char separator,
                                   std::vector<std::string>& items)
{
    items.clear();
    if (text == nullptr) return 0;
    std::string item;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == separator) {
            items.push_back(item);
            item.clear();
        } else {
            item.push_back(*p);
        }
    }
    // With a blank as separator, "a  b " gives "a", "" and "b"; the separator at the end adds no
    // further item.
    if (!item.empty()) items.push_back(item);
    return 0;
}

bool CUNIVIEWDevSearch::ParseAnswer(const char* adapterName, const char* data, int length,
                                    _devRecord& record, std::string& mapKey)
{
    mapKey.clear();
    if (data == nullptr || length <= 0) return false;
    // strnlen stays within this limit, so data needs no terminating NUL.
    const size_t limit = static_cast<size_t>(length < 8191 ? length : 8191);
    const std::string text(data, strnlen(data, limit));
    if (text.find(univiewproto::kAnswerMark) == std::string::npos) return false;

    std::string model, key;
    // The mark has no namespace prefix, so "<d:Scopes>" matches as well as "<Scopes>". An answer
    // without it is still accepted, with model and key empty.
    const size_t scopesAt = text.find(univiewproto::kScopesMark);
    if (scopesAt != std::string::npos) {
        const std::string scopes =
            TextUpTo(text, scopesAt + std::strlen(univiewproto::kScopesMark), '<',
                     static_cast<size_t>(univiewproto::kScopesTextMax));
        std::vector<std::string> items;
        SplitString(scopes.c_str(), univiewproto::kScopeSeparator, items);
        for (const std::string& item : items) {
            ScopeValue(item, univiewproto::kHardwareScope,
                       static_cast<size_t>(univiewproto::kModelTextMax), model);
            ScopeValue(item, univiewproto::kMacScope,
                       static_cast<size_t>(univiewproto::kKeyTextMax), key);
        }
    }

    // Unlike the scopes, this element is required, since the address comes from it. Up to here
    // record is untouched, and it stays so on each false return.
    const size_t xaddrsAt = text.find(univiewproto::kXAddrsMark);
    if (xaddrsAt == std::string::npos) return false;
    const std::string xaddrs = TextUpTo(text, xaddrsAt + std::strlen(univiewproto::kXAddrsMark),
                                        '<', static_cast<size_t>(univiewproto::kXAddrsTextMax));
    if (xaddrs.empty()) return false;
    uint32_t addr = 0;
    uint16_t port = univiewproto::kDefaultPort;
    if (!FirstUrlAddress(xaddrs, addr, port)) return false;

    // A fresh record (the assignment of _devRecord keeps some fields).
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    CopyFieldText(record.key, key);
    CopyFieldText(record.model, model);
    CopyFieldText(record.nicName, adapterName != nullptr ? adapterName : "");
    // The record holds the address in host order, while FirstUrlAddress gives network order.
    record.ip = ntohl(addr);
    record.port = port;
    mapKey = key.empty() ? std::string(1, univiewproto::kAddressKeyPrefix) + IpText(record.ip)
                         : key;
    return true;
}

void CUNIVIEWDevSearch::ParseReply(const char* adapterName, const char* data, int length)
{
    _devRecord record;
    std::string mapKey;
    // Datagrams that are no usable answer are dropped silently; record is filled only when the
    // result is true.
    if (!ParseAnswer(adapterName, data, length, record, mapKey)) return;
    InsertDevice(mapKey, record);
}
