#include "qivdevicesearch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "qivprotocol.h"
#include "setipaddress.h"
#include "sockethelper.h"
#include "sysbase.h"
#include "textconvert.h"

namespace {

ForeignSearchTraits QivTraits()
{
    ForeignSearchTraits t;
    t.sourceFile = qivproto::kSourceFile;
    t.threadName = qivproto::kThreadName;
    t.threadIntervalMs = qivproto::kThreadIntervalMs;
    t.ageLimitOnStart = qivproto::kAgeLimit;
    t.stopSignature = qivproto::kStopSignature;
    t.recvWaitMs = qivproto::kRecvWaitMs;
    t.windowMs = qivproto::kWindowMs;
    t.recvBufferSize = qivproto::kRecvBufferSize;
    t.textAnswers = true;
    t.windowStopsOnQuit = true;
    t.ageTicks = qivproto::kAgeTicks;
    t.limitRule = FOREIGN_LIMIT_NEW_WHILE_FEWER;
    t.overflowLinePrefix = qivproto::kOverflowLinePrefix;
    t.knownRule = FOREIGN_KNOWN_COPY;
    t.clearDevListEmptiesMap = false;
    t.productSeries = qivproto::kProductSeries;
    t.fixedModel = qivproto::kProductModel;
    t.defaultFactoryName = "";
    return t;
}

// atoi as the device's tools read it: leading white space, a sign, decimal digits up to the
// first other character; a value beyond int gives INT_MAX or INT_MIN. Bounded by the view.
int DecimalValue(std::string_view text)
{
    // The range from tab to carriage return also covers line feed, vertical tab and form feed, so
    // white space is judged without the locale.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        // Stopping here keeps v at 21474836489 or less, so a long run of digits cannot overflow
        // it. 2147483648 itself may pass, because with a minus sign it is still a valid int.
        if (v > static_cast<long long>(INT_MAX) + 1) break;
    }
    // The sign goes on before the limits are applied, so "-99999999999" ends at INT_MIN and not at
    // -INT_MAX.
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A value that can stand between the quotation marks of one attribute line of the message.
bool IsAttributeText(const std::string& text)
{
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters without this cast. An empty text passes, which lets a request leave out
        // maskAddr or route.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Decides how far an attribute or element name reaches on both sides of the word "password", so
// that "userPassword2" is handled as one name.
bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Changes A to Z alone and ignores the locale; other bytes come back as they are.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Position of the next "password" (any letter case) at or after `from`; npos when none.
size_t FindPasswordWord(const std::string& text, size_t from)
{
    static const char kWord[] = "password";
    const size_t len = sizeof kWord - 1;
    // Written as a sum because text.size() - len would wrap round for a text shorter than eight
    // characters.
    for (size_t i = from; i + len <= text.size(); ++i) {
        size_t k = 0;
        while (k < len && LowerAscii(text[i + k]) == kWord[k]) ++k;
        if (k == len) return i;
    }
    return std::string::npos;
}

void Print(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// The arguments go through C varargs: pass c_str() and not a std::string, and keep their number
// and types in step with the format constant.
template <typename... Args>
void PrintFormatted(const char* format, Args... args)
{
    std::printf(format, args...);
    std::fflush(stdout);
}

// The last step of a refused request: errno says why (never 1, which means refused credentials).
bool Refuse(int error)
{
    errno = error;
    return false;
}

}  // namespace

// Index 0 means no adapter, and SendMsg refuses it, so nothing can be broadcast before
// OpenSearchSocket has succeeded.
CQIVDevSearch::CQIVDevSearch() : CForeignSearchSkeleton(QivTraits()), m_SendIfIndex(0), m_SendAddr(0) {}

CQIVDevSearch::~CQIVDevSearch()
{
    // The stop has to happen in this destructor: the search thread uses the overrides and members
    // of this class, and these are gone once the base destructor runs.
    StopThreadForExit();
}

// ---------------------------------------------------------------------------------------------
// Texts

void CQIVDevSearch::BuildSearchMsg(std::string& out)
{
    char text[qivproto::kMessageBufferSize] = {0};
    // The result needs no check: the one variable part is a small integer, and the text of 179
    // characters is far below the buffer size.
    std::snprintf(text, sizeof text, qivproto::kSearchMsgFormat, qivproto::kMsgCodeSearch);
    out.assign(text);
}

bool CQIVDevSearch::BuildSetIPMsg(const std::string& serialNo, const std::string& key, bool dhcp,
                                  const std::string& ipAddr, const std::string& maskAddr,
                                  const std::string& route, std::string& out)
{
    out.clear();
    std::string macText;
    // Map keys are stored without separators, so the colons are put back here: "A1B2C3D4E5F6"
    // becomes "A1:B2:C3:D4:E5:F6".
    FormatMacText(key.c_str(), qivproto::kMacSeparator, macText);
    char text[qivproto::kMessageBufferSize] = {0};
    // The values are pasted in without escaping, so ipAddr, maskAddr and route must have passed
    // IsAttributeText. snprintf returns the length the whole text needs: 2047 still fits with its
    // NUL, 2048 means it was cut.
    const int n = std::snprintf(text, sizeof text, qivproto::kSetIPMsgFormat,
                                qivproto::kMsgCodeSetLan, serialNo.c_str(), macText.c_str(),
                                dhcp ? 1 : 0, ipAddr.c_str(), maskAddr.c_str(), route.c_str(),
                                qivproto::kDns1, qivproto::kDns2);
    // A cut message would reach the device without its end; it is not sent at all.
    if (n < 0 || n >= static_cast<int>(sizeof text)) return false;
    out.assign(text, static_cast<size_t>(n));
    return true;
}

// Gives different spellings of one MAC the same map key: "a1:b2:c3:d4:e5:f6" and "A1B2C3D4E5F6"
// both end as the latter. Other punctuation stays in the text. Null, or a text of separators
// alone, gives an empty key, which ParseAnswer rejects.
int CQIVDevSearch::NormalizeMac(const char* text, char separator, std::string& out)
{
    out.clear();
    if (text == nullptr) return 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == separator) continue;
        out.push_back((*p >= 'a' && *p <= 'z') ? static_cast<char>(*p - 'a' + 'A') : *p);
    }
    return 0;
}

int CQIVDevSearch::FormatMacText(const char* text, char separator, std::string& out)
{
    out.clear();
    const size_t n = text != nullptr ? strnlen(text, 12) : 0;
    // Six pairs with the separator between them, as "%c%c:%c%c:..." would write them; the text
    // ends at the first missing character.
    char mac[18] = {0};
    size_t pos = 0;
    for (size_t pair = 0; pair < 6; ++pair) {
        // Missing characters become NUL, and the text is later cut at the first one. "A1B2C"
        // therefore gives "A1:B2:C", while "A1B2" gives "A1:B2:" because the separator after the
        // second pair is already written.
        mac[pos++] = 2 * pair < n ? text[2 * pair] : '\0';
        mac[pos++] = 2 * pair + 1 < n ? text[2 * pair + 1] : '\0';
        // Twelve characters and five separators make 17, which leaves the last byte of mac as the
        // NUL.
        if (pair < 5) mac[pos++] = separator;
    }
    out.assign(mac, strnlen(mac, sizeof mac - 1));
    return 0;
}

CQIVDevSearch::AnswerValue CQIVDevSearch::FindValue(std::string_view text,
                                                    std::string_view keyWithEquals)
{
    AnswerValue v;
    if (keyWithEquals.empty()) return v;
    const size_t at = text.find(keyWithEquals);
    if (at == std::string_view::npos) return v;
    // Set before the value is looked at, so a caller can tell a missing key from one whose value
    // has no end.
    v.found = true;
    // The character after "=" is taken to be the opening quotation mark, whatever it is.
    const size_t start = at + keyWithEquals.size() + 1;
    if (start >= text.size()) return v;
    // For SerialNumber="AB12" the key takes 13 characters, the quotation mark stands at 13, start
    // is 14 and end is 18, so the value is AB12. With WEBPort="" the search hits at once and gives
    // a closed, empty value.
    const size_t end = text.find('"', start);
    if (end == std::string_view::npos) return v;
    v.closed = true;
    // The value is a view into the caller's text and must be used or copied while that buffer is
    // unchanged.
    v.value = text.substr(start, end - start);
    return v;
}

// Clears the record first and fills it as it goes, so after false it may be half filled and must
// not be used. Serial number, MAC and address decide the result; model and port are optional and
// keep their defaults when absent.
bool CQIVDevSearch::ParseAnswer(const char* adapterName, std::string_view text, _devRecord& record)
{
    record = _devRecord();
    // The answer is the text up to the first NUL, at most 4095 characters.
    const size_t limit = static_cast<size_t>(qivproto::kRecvBufferSize - 1);
    if (text.size() > limit) text = text.substr(0, limit);
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);

    CopyFieldText(record.nicName, adapterName);

    const AnswerValue serial = FindValue(text, qivproto::kKeySerialNumber);
    // The key alone is enough here: a serial number without its closing quotation mark leaves the
    // field empty, and the device is still accepted.
    if (!serial.found) return false;
    if (serial.closed) CopyFieldText(record.serialNo, std::string(serial.value));

    // A device is known by its MAC: an answer without a usable one names no device.
    const AnswerValue mac = FindValue(text, qivproto::kKeyMacAddress);
    if (!mac.found || !mac.closed) return false;
    std::string key;
    NormalizeMac(std::string(mac.value).c_str(), qivproto::kMacSeparator, key);
    if (key.empty()) return false;
    CopyFieldText(record.key, key);

    // An address without its closing quotation mark is no address, as one that converts to 0.
    const AnswerValue ip = FindValue(text, qivproto::kKeyIPAddress);
    if (!ip.found || !ip.closed) return false;
    const in_addr_t addr = inet_addr(std::string(ip.value).c_str());
    if (addr == 0) return false;
    record.ip = ntohl(addr);  // a text that does not convert is 255.255.255.255

    const AnswerValue model = FindValue(text, qivproto::kKeyDeviceType);
    if (model.found && model.closed) CopyFieldText(record.model, std::string(model.value));
    const AnswerValue port = FindValue(text, qivproto::kKeyWebPort);
    if (port.found && port.closed) {
        // Keeps the low 16 bits of the number: "8080" stays 8080, "70000" becomes 4464 and "-1"
        // becomes 65535.
        record.port = static_cast<uint16_t>(static_cast<unsigned int>(DecimalValue(port.value)) & 0xFFFFu);
    }
    return true;
}

// Copies the text piece by piece and leaves out the values; i marks the first character not yet
// dealt with. It works on raw text and not on parsed XML, because SetDevIP prints the request
// before parsing it, even when it turns out to be malformed.
std::string CQIVDevSearch::RequestTextWithoutPassword(const char* request)
{
    const std::string in = request != nullptr ? request : "";
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const size_t word = FindPasswordWord(in, i);
        if (word == std::string::npos) {
            out.append(in, i, std::string::npos);
            break;
        }
        // Going back stops at i, since what lies before it has already been copied or dropped. The
        // start found is needed below to see whether a "<" opens the name.
        size_t nameStart = word;
        while (nameStart > i && IsNameChar(in[nameStart - 1])) --nameStart;
        size_t nameEnd = word + 8;
        while (nameEnd < in.size() && IsNameChar(in[nameEnd])) ++nameEnd;
        out.append(in, i, nameEnd - i);
        size_t p = nameEnd;
        while (p < in.size() && IsBlank(in[p])) ++p;
        if (p < in.size() && in[p] == '=') {
            ++p;
            while (p < in.size() && IsBlank(in[p])) ++p;
            out.append(in, nameEnd, p - nameEnd);
            if (p < in.size() && (in[p] == '"' || in[p] == '\'')) {
                const size_t close = in.find(in[p], p + 1);
                out.push_back(in[p]);
                if (close == std::string::npos) break;  // the rest is the value
                // Resuming on the closing mark makes the next round copy it, so userPassword="x1"
                // comes out as userPassword="".
                i = close;
                continue;
            }
            // A value without quotation marks: up to white space or the end of the tag.
            while (p < in.size() && !IsBlank(in[p]) && in[p] != '>' && in[p] != '/' && in[p] != '"' &&
                   in[p] != '\'')
                ++p;
            i = p;
            continue;
        }
        if (p < in.size() && in[p] == '>' && nameStart > 0 && in[nameStart - 1] == '<') {
            // An element of that name: its text goes.
            out.append(in, nameEnd, p + 1 - nameEnd);
            const size_t next = in.find('<', p + 1);
            if (next == std::string::npos) break;
            // Resuming at the next tag turns <password>abc</password> into <password></password>.
            // The name in the closing tag follows a "/", so it is copied as plain text.
            i = next;
            continue;
        }
        // A name with no value after it, such as the word in running text. nameEnd lies at least
        // eight characters past i, so the loop moves on.
        i = nameEnd;
    }
    return out;
}

bool CQIVDevSearch::CreateMessageID(char* text, int size)
{
    if (text == nullptr || size <= 0) return false;
    GUID guid;
    if (!CreateGuid(&guid)) {
        CORVELT_AbnormalOutput("ASSERT", qivproto::kSourceFile, qivproto::kAssertLineGuid);
        return false;
    }
    // The full text has 45 characters, so a caller needs 46 bytes. A smaller buffer gets a
    // shortened, still terminated text, and the result is true all the same.
    std::snprintf(text, static_cast<size_t>(size), qivproto::kMessageIdFormat, guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Sockets

int CQIVDevSearch::OpenSearchSocket(const char* adapterName, uint16_t port)
{
    int sock = -1;
    if (CreateUdpSocket(sock, adapterName, 1) != 0) return -1;
    const int on = 1;
    // Without SO_BROADCAST the system refuses to send to 255.255.255.255.
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        CloseSocket(sock);
        return -1;
    }
    if (BindSocket(sock, htonl(INADDR_ANY), port) != 0) return -1;  // closed by BindSocket
    // Makes the system report the arrival adapter of a datagram, which ReceiveDatagram needs to
    // drop answers from the wrong one.
    if (EnablePacketInfo(sock) != 0) {
        CloseSocket(sock);
        return -1;
    }
    // A socket reported as readable can still have nothing to read, for instance after a datagram
    // with a bad checksum is discarded. A blocking read would then hang past the window and past a
    // stop.
    if (!SetNonBlocking(sock)) {
        CORVELT_AbnormalOutput("ASSERT", qivproto::kSourceFile, qivproto::kAssertLineNonBlocking);
        CloseSocket(sock);
        return -1;
    }
    return sock;
}

bool CQIVDevSearch::SendMsg(const std::string& text, int sock, unsigned int ifIndex, uint32_t srcAddr)
{
    // SetDevIP relies on this check: it passes on the result of OpenSearchSocket without testing
    // it.
    if (sock < 0) {
        errno = EBADF;
        return false;
    }
    // Without a known adapter the system would pick one: nothing is sent.
    if (ifIndex == 0) {
        errno = ENODEV;
        return false;
    }
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(qivproto::kDevicePort);
    to.sin_addr.s_addr = htonl(qivproto::kBroadcastHostOrder);
    iovec iov;
    iov.iov_base = const_cast<char*>(text.data());
    iov.iov_len = text.size();
    // CMSG_SPACE includes the padding after the data, and the alignment is needed because the
    // bytes are accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    std::memset(control, 0, sizeof control);
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both must be set before this line.
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info;
    std::memset(&info, 0, sizeof info);
    info.ipi_ifindex = static_cast<int>(ifIndex);
    info.ipi_spec_dst.s_addr = srcAddr;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    ssize_t n;
    do {
        n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

void CQIVDevSearch::RecvSetIPReply(int sock, const char* /*adapterName*/)
{
    char buffer[qivproto::kRecvBufferSize];
    const uint64_t start = GetTickCountMs();
    while (GetTickCountMs() - start <= qivproto::kSetIPDrainMs) {
        std::memset(buffer, 0, sizeof buffer);
        // Cleared so that an EAGAIN left by an earlier call cannot keep the loop going when the
        // receive returns without setting errno.
        errno = 0;
        // The time limit is tested between receives, so one that starts just before 5000 ms may
        // add its own full wait, nearly 10 seconds in all.
        const int n = QUILLON_UDPRecv(sock, nullptr, nullptr, buffer, sizeof buffer,
                                      qivproto::kRecvWaitMs);
        if (n > 0) continue;  // discarded unread
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
        break;
    }
}

int CQIVDevSearch::OpenSearchSocket(uint32_t adapterIp, const char* adapterName)
{
    CloseSocket(m_Socket);
    // Both fields are cleared now and set again after the socket has opened, so a failed open
    // leaves index 0 and a later send is refused.
    m_SendIfIndex = 0;
    m_SendAddr = 0;
    if (IsQuitting()) return -1;
    const unsigned int ifIndex = GetAdapterIndex(adapterName);
    if (ifIndex == 0) return -1;  // a vanished adapter: nothing to send through or hear on
    m_Socket = OpenSearchSocket(adapterName, qivproto::kSearchLocalPort);
    if (m_Socket < 0) return -1;
    m_SendIfIndex = ifIndex;
    m_SendAddr = adapterIp;
    return 0;
}

void CQIVDevSearch::SendProbe()
{
    if (IsQuitting() || m_Socket < 0) return;
    std::string msg;
    BuildSearchMsg(msg);
    SendMsg(msg, m_Socket, m_SendIfIndex, m_SendAddr);  // a failure is not noticed
}

void CQIVDevSearch::ParseReply(const char* adapterName, const char* data, int length)
{
    if (data == nullptr || length <= 0) return;
    _devRecord record;
    if (!ParseAnswer(adapterName, std::string_view(data, static_cast<size_t>(length)), record)) return;
    InsertDevice(record);
}

// ---------------------------------------------------------------------------------------------
// Set IP

bool CQIVDevSearch::SetDevIP(char* key, const char* request)
{
    {
        // The message carries the address, the mask and the gateway. A refused value is not
        // printed anywhere: the refusal names the attribute only.
        CXmlHelper doc(nullptr, 0);
        tinyxml2::XMLElement* item = nullptr;
        if (request != nullptr && doc.Parse(request)) item = doc.FindElement("searchSetIP");
        if (item != nullptr) {
            std::string ipAddr, maskAddr, route;
            doc.GetAttribute(item, "ipAddr", ipAddr);
            doc.GetAttribute(item, "maskAddr", maskAddr);
            doc.GetAttribute(item, "route", route);
            if (!CheckSetIPAddressFields({{"ipAddr", &ipAddr, true}, {"maskAddr", &maskAddr, false},
                                          {"route", &route, false}},
                                         qivproto::kSourceFile))
                return Refuse(EINVAL);
        }
    }
    const std::string printable = RequestTextWithoutPassword(request);
    PrintFormatted(qivproto::kRequestLineFormat, printable.c_str());

    CXmlHelper doc(nullptr, 0);
    tinyxml2::XMLElement* item = nullptr;
    if (request != nullptr && doc.Parse(request)) item = doc.FindElement("searchSetIP");
    if (item == nullptr) {
        Print(qivproto::kNoRequestLine);
        return Refuse(EINVAL);
    }
    std::string oldIpAddr, ipAddr, maskAddr, route, dhcpSwitch, userName, portText;
    doc.GetAttribute(item, "oldIpAddr", oldIpAddr);
    doc.GetAttribute(item, "ipAddr", ipAddr);
    doc.GetAttribute(item, "maskAddr", maskAddr);
    doc.GetAttribute(item, "route", route);
    if (!doc.GetAttribute(item, "dhcpSwitch", dhcpSwitch)) dhcpSwitch = qivproto::kFalseText;
    doc.GetAttribute(item, "userName", userName);
    int port = qivproto::kDefaultHttpPort;
    if (doc.GetAttribute(item, "port", portText)) port = DecimalValue(portText);
    PrintFormatted(qivproto::kTraceLineFormat, route.c_str(), oldIpAddr.c_str(), ipAddr.c_str(),
                   port, userName.c_str(), dhcpSwitch.c_str());

    if (oldIpAddr.empty() || ipAddr.empty()) return Refuse(EINVAL);
    // The values go between quotation marks of the message: none may end its line or its value.
    if (!IsAttributeText(ipAddr) || !IsAttributeText(maskAddr) || !IsAttributeText(route)) {
        return Refuse(EINVAL);
    }

    const std::string keyText = key != nullptr ? key : "";
    std::string serialNo;
    {
        CAutoLock lock(&m_DevLock);
        auto it = m_DevMap.find(keyText);
        if (key == nullptr || it == m_DevMap.end()) return Refuse(ENOENT);
        serialNo.assign(it->second.serialNo, strnlen(it->second.serialNo, sizeof it->second.serialNo));
    }

    std::string msg;
    if (!BuildSetIPMsg(serialNo, keyText, dhcpSwitch == qivproto::kTrueText, ipAddr, maskAddr,
                       route, msg)) {
        return Refuse(EINVAL);
    }

    NICInfoList list;
    LoadPassNICList(list);
    bool sent = false;
    for (const _nicInfo& entry : list) {
        char name[sizeof entry.name + 1];
        std::memcpy(name, entry.name, sizeof entry.name);
        name[sizeof entry.name] = '\0';
        int sock = OpenSearchSocket(name, qivproto::kSetIPLocalPort);
        if (SendMsg(msg, sock, GetAdapterIndex(name), entry.ip)) sent = true;
        RecvSetIPReply(sock, name);
        CloseSocket(sock);
    }
    // The device's answer is not examined; a message that left through no adapter is a failure.
    if (!sent) return Refuse(ENETUNREACH);
    return true;
}
