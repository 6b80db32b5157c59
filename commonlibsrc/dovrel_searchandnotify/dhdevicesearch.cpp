#include "dhdevicesearch.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tinyxml2.h>

#include "base64coder.h"
#include "httpexchange.h"
#include "httprespparser.h"
#include "setipaddress.h"
#include "md5.h"
#include "sockethelper.h"
#include "sysbase.h"

namespace {

const char* const kSourceFile = "commonlibsrc/dovrel_searchandnotify/dhdevicesearch";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The measuring call uses up its argument list, so the writing call needs a copy taken
    // beforehand.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out;
    if (n > 0) {
        // vsnprintf also writes a closing zero: a text of 5 characters needs 6 bytes and is then
        // cut back to 5. An empty result or a format error gives an empty string.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[0], out.size(), format, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// Overwrites a text that held a secret before its memory goes back.
void Wipe(std::string& text)
{
    // Unlike a plain memset before the memory is given up, explicit_bzero is not optimised away.
    // It runs before clear, while size still covers the old text.
    if (!text.empty()) explicit_bzero(&text[0], text.size());
    text.clear();
}

// Writes one progress line to standard output at once.
void Print(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

std::string Lower(const std::string& text)
{
    std::string out(text);
    // tolower is defined for unsigned char values and EOF only, so bytes above 0x7F need the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& text)
{
    size_t a = 0, b = text.size();
    while (a < b && IsBlank(text[a])) ++a;
    while (b > a && IsBlank(text[b - 1])) --b;
    // For a text of blanks alone a has reached b, which gives an empty string.
    return text.substr(a, b - a);
}

bool IsIpv4Text(const std::string& text)
{
    // inet_pton wants all four decimal parts, so host names and short forms such as 10.1 fail.
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// A query value with everything but RFC 3986's unreserved characters percent-encoded, so that a
// value can neither add settings to the query nor end the request line. Address and switch
// texts pass unchanged.
std::string QueryValue(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            // The byte is written as its two hexadecimal halves: '&' is 0x26 and becomes %26, a
            // blank becomes %20.
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// A text that can stand inside a quoted header parameter as it is.
bool IsQuotableText(const std::string& text)
{
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // A quotation mark or backslash would change where the quoted value ends, and a line end
        // would end the header line. Bytes from 0x80 up pass.
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
}

// The device's port: decimal, 1 to 65535 (blanks before it and anything after the digits are
// ignored, as atoi does); 0 for anything else.
uint16_t ParsePort(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // A minus sign is not skipped, so a negative number has no leading digit and gives 0.
    if (i < text.size() && text[i] == '+') ++i;
    unsigned long value = 0;
    bool digits = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        digits = true;
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        // Tested after each digit, which keeps value far from overflow: 70000 passes as 7000 and
        // is refused at its fifth digit.
        if (value > 65535) return 0;
    }
    return digits ? static_cast<uint16_t>(value) : 0;
}

// The status of a reply by the HTTP reply parser (200, 401, or 501 for anything else).
int StatusOf(const char* reply)
{
    return CHttpRespParser(reply).GetStatusCode();
}

// The body: what follows the first empty line; empty without one.
std::string BodyOf(const char* reply)
{
    const char* end = std::strstr(reply, "\r\n\r\n");
    return end != nullptr ? std::string(end + 4) : std::string();
}

// The device confirmed the change: a 200 reply whose body says OK.
bool Confirms(const char* reply)
{
    if (StatusOf(reply) != 200) return false;
    const std::string body = BodyOf(reply);
    // A 200 status alone is not enough, and the refusal text overrules an OK elsewhere in the
    // body.
    return body.find(dhprotocol::kTextOk) != std::string::npos &&
           body.find(dhprotocol::kTextInvalidAuthority) == std::string::npos;
}

// A device reply as it may be printed: lines naming an Authorization are left out (a device may
// echo the request), control characters other than line ends and tabs become dots.
std::string PrintableReply(const char* reply)
{
    std::string out;
    const std::string text(reply);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The line feed stays with its line, so the kept lines join up again unchanged; a last
        // line without one runs to the end of the text.
        end = (end == std::string::npos) ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        start = end;
        if (Lower(line).find("authorization") != std::string::npos) continue;
        for (const char ch : line) {
            const unsigned char c = static_cast<unsigned char>(ch);
            out.push_back((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7F ? '.' : ch);
        }
    }
    return out;
}

// A challenge that our Digest answer can meet: realm and nonce given, qop offering "auth",
// algorithm MD5 or none, and every value quotable.
bool IsUsableDigest(const CDHDeviceSearch::AuthChallenge& c)
{
    const std::string* realm = c.Param("realm");
    const std::string* nonce = c.Param("nonce");
    const std::string* qop = c.Param("qop");
    const std::string* algorithm = c.Param("algorithm");
    const std::string* opaque = c.Param("opaque");
    // An empty realm is accepted, an empty nonce is not. qop is required because
    // CalcDigestResponse hashes the form with qop, count and cnonce, which a device using the
    // older form would not match.
    if (realm == nullptr || nonce == nullptr || nonce->empty() || qop == nullptr) return false;
    if (algorithm != nullptr && Lower(Trim(*algorithm)) != "md5") return false;
    bool auth = false;
    size_t start = 0;
    // Whole list items are compared, since "auth-int" contains "auth" but is a different method:
    // "auth-int, auth" matches at its second item. An empty list gives one empty item and ends.
    while (start <= qop->size()) {
        size_t comma = qop->find(',', start);
        if (comma == std::string::npos) comma = qop->size();
        if (Lower(Trim(qop->substr(start, comma - start))) == dhprotocol::kDigestQop) auth = true;
        start = comma + 1;
    }
    if (!auth) return false;
    return IsQuotableText(*realm) && IsQuotableText(*nonce) &&
           (opaque == nullptr || IsQuotableText(*opaque));
}

bool IsTokenChar(char ch)
{
    const unsigned char c = static_cast<unsigned char>(ch);
    // Blanks and the separators end a token; bytes from 0x80 up belong to it.
    return c > 0x20 && c != 0x7F && c != ',' && c != '=' && c != '"' && c != ';';
}

// The challenges of one WWW-Authenticate value: "scheme param=value, param="quoted", scheme2 ...".
void ParseChallengeList(const std::string& value, std::vector<CDHDeviceSearch::AuthChallenge>& out)
{
    const size_t n = value.size();
    size_t i = 0;
    // Parameters ahead of the first scheme have no challenge to go to; they are read and dropped.
    bool haveCurrent = false;
    while (i < n) {
        while (i < n && (IsBlank(value[i]) || value[i] == ',')) ++i;
        if (i >= n) break;
        const size_t tokenStart = i;
        while (i < n && IsTokenChar(value[i])) ++i;
        if (i == tokenStart) {
            // Without this step a stray '=' or quotation mark would keep the loop on the same
            // position for good.
            ++i;  // a character that starts nothing
            continue;
        }
        const std::string token = value.substr(tokenStart, i - tokenStart);
        size_t j = i;
        while (j < n && IsBlank(value[j])) ++j;
        // An equals sign after the token makes it a parameter of the latest challenge, anything
        // else makes it a new scheme. Thus Digest realm="a", Basic realm="b" gives two challenges
        // with one parameter each, although a comma separates schemes and parameters alike.
        if (j < n && value[j] == '=') {
            i = j + 1;
            while (i < n && IsBlank(value[i])) ++i;
            std::string v;
            if (i < n && value[i] == '"') {
                ++i;
                while (i < n && value[i] != '"') {
                    // A backslash makes the next character plain text, so an escaped quotation
                    // mark does not end the value.
                    if (value[i] == '\\' && i + 1 < n) ++i;
                    v.push_back(value[i]);
                    ++i;
                }
                if (i < n) ++i;  // the closing quotation mark
            } else {
                while (i < n && value[i] != ',' && !IsBlank(value[i])) v.push_back(value[i++]);
            }
            if (haveCurrent) out.back().params.emplace_back(Lower(token), v);
            continue;
        }
        CDHDeviceSearch::AuthChallenge challenge;
        challenge.scheme = Lower(token);
        out.push_back(challenge);
        haveCurrent = true;
        i = j;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

ForeignSearchTraits CDHDeviceSearch::Traits()
{
    ForeignSearchTraits t;
    t.sourceFile = kSourceFile;
    t.threadName = "search_DHDevice";
    t.threadIntervalMs = dhprotocol::kThreadIntervalMs;
    t.ageLimitOnStart = dhprotocol::kAgeLimitOnStart;
    t.stopSignature = "bool __cdecl CDHDeviceSearch::Search_StopAuto(void)";
    t.recvWaitMs = dhprotocol::kPollPauseMs;
    t.windowMs = dhprotocol::kWindowMs;
    t.recvBufferSize = dhprotocol::kRecvBufferSize;
    t.textAnswers = false;
    t.windowStopsOnQuit = true;
    t.ageTicks = dhprotocol::kAgeTicks;
    t.limitRule = FOREIGN_LIMIT_NEW_WHILE_FEWER;
    t.overflowLinePrefix = dhprotocol::kLineOverflowPrefix;
    t.knownRule = FOREIGN_KNOWN_COMPARE;
    t.clearDevListEmptiesMap = true;
    t.productSeries = "DAHUA";
    t.fixedModel = nullptr;
    t.defaultFactoryName = "";
    return t;
}

CDHDeviceSearch::CDHDeviceSearch() : CForeignSearchSkeleton(Traits()), m_SockCount(0)
{
    for (_dhSockInfo& entry : m_SockTable) {
        // 0 is a valid descriptor, so an unused entry is marked with -1.
        entry.sock = -1;
        std::memset(entry.nicName, 0, sizeof entry.nicName);
        entry.nicIp = 0;
    }
    std::memset(m_SockIfIndex, 0, sizeof m_SockIfIndex);
    std::memset(&m_GroupAddr, 0, sizeof m_GroupAddr);
    // The probe is the same for each send, so it is built once. ParseAnswer compares incoming
    // datagrams with it as well.
    BuildProbePacket();
}

CDHDeviceSearch::~CDHDeviceSearch()
{
    // The search thread uses the socket table and this class's overrides, so it has to end before
    // either goes away.
    StopThreadForExit();
    CloseSocketTable();
    WipeCredentials();
}

void CDHDeviceSearch::BuildProbePacket()
{
    using namespace dhprotocol;
    // Header bytes that no field below covers are sent as zero.
    std::memset(m_ProbePacket, 0, sizeof m_ProbePacket);
    const uint32_t header = static_cast<uint32_t>(kHeaderLength);
    // Lowest byte first whatever the host's byte order: 0x0102 would be stored as 02 01 00 00.
    // ParseAnswer reads the field back in the same order.
    for (int i = 0; i < 4; ++i) m_ProbePacket[i] = static_cast<unsigned char>(header >> (8 * i));
    std::memcpy(m_ProbePacket + kMagicOffset, kMagic, kMagicLength);
    const uint64_t body = kProbeBodyLength;
    for (int i = 0; i < 8; ++i) {
        // The header carries the body length twice, each time as 64 bits with the lowest byte
        // first.
        m_ProbePacket[kBodyLengthOffset + i] = static_cast<unsigned char>(body >> (8 * i));
        m_ProbePacket[kBodyLengthOffset2 + i] = static_cast<unsigned char>(body >> (8 * i));
    }
    std::memcpy(m_ProbePacket + kHeaderLength, kProbeBody, kProbeBodyLength);
}

// ---------------------------------------------------------------------------------------------
// Socket table

void CDHDeviceSearch::LoadInitNICList(NICInfoList& list)
{
    GetActiveNICList(list);
}

// An adapter whose socket cannot be prepared is skipped, so the table may hold fewer entries than
// the list, or none; the result is true even then.
bool CDHDeviceSearch::Search_Init()
{
    CForeignSearchSkeleton::Search_Init();
    CloseSocketTable();  // left open only by an Init without UnInit
    // CloseSocketTable goes by the old count, so the reset has to come after it.
    m_SockCount = 0;
    NICInfoList list;
    LoadInitNICList(list);
    m_LastSearchTick = 0;
    for (const _nicInfo& nic : list) {
        if (m_SockCount >= dhprotocol::kMaxSockets) break;
        if (nic.ip == 0) continue;  // no IPv4 address: nothing to search from
        // One byte longer than the field, so that a name filling it completely still gets a
        // closing zero.
        char name[sizeof nic.name + 1];
        std::memcpy(name, nic.name, sizeof nic.name);
        name[sizeof nic.name] = '\0';
        int sock = -1;
        // All adapters' sockets bind the same port, which needs address reuse, hence the 1.
        if (CreateUdpSocket(sock, name, 1) != 0) {
            std::perror(dhprotocol::kLineCreateFailed);
            continue;
        }
        if (BindSocket(sock, htonl(INADDR_ANY), dhprotocol::kPort) != 0) {
            std::perror(dhprotocol::kLineBindFailed);
            continue;
        }
        // ReceiveDatagram polls and does its own waiting; a blocking read would keep a stop
        // waiting until some datagram came.
        if (!SetNonBlocking(sock)) {
            CORVELT_AbnormalOutput("ASSERT", kSourceFile, __LINE__);
            CloseSocket(sock);
            continue;
        }
        // The probe must leave through this adapter, whatever the routes say.
        if (SetMulticastInterface(sock, nic.ip) != 0) {
            std::perror(dhprotocol::kLineMulticastIfFailed);
            CloseSocket(sock);
            continue;
        }
        // The arrival interface of each datagram: the sockets share the port, so a unicast
        // answer may reach another adapter's socket; it names the answer.
        const unsigned int ifIndex = EnablePacketInfo(sock) == 0 ? GetAdapterIndex(name) : 0;
        // 0 stands for an unknown index and turns off the check by arrival interface in
        // ReceiveDatagram. The slot must be the one the table entry takes, so it is written before
        // the count moves on.
        m_SockIfIndex[m_SockCount] = ifIndex;
        _dhSockInfo& entry = m_SockTable[m_SockCount++];
        entry.sock = sock;
        CopyFieldText(entry.nicName, name);
        entry.nicIp = nic.ip;
    }
    m_GroupAddr.sin_family = AF_INET;
    m_GroupAddr.sin_port = htons(dhprotocol::kPort);
    m_GroupAddr.sin_addr.s_addr = htonl(dhprotocol::kGroupHostOrder);
    return true;
}

void CDHDeviceSearch::Search_UnInit()
{
    CForeignSearchSkeleton::Search_UnInit();  // the thread has ended when this returns
    // Closing has to wait for the thread's end, or a receive window could still be reading from
    // these sockets.
    CloseSocketTable();
}

void CDHDeviceSearch::CloseSocketTable()
{
    for (int i = 0; i < m_SockCount && i < dhprotocol::kMaxSockets; ++i) {
        _dhSockInfo& entry = m_SockTable[i];
        // The count is not reset here, so a later call visits the same entries again and passes
        // over those at -1.
        if (entry.sock < 0) continue;
        LeaveMulticastGroup(entry.sock, htonl(dhprotocol::kGroupHostOrder), entry.nicIp);
        CloseSocket(entry.sock);
    }
}

// ---------------------------------------------------------------------------------------------
// Pass

void CDHDeviceSearch::SearchAllNIC()
{
    if (IsQuitting()) return;
    m_PassAdapters.clear();
    for (int i = 0; i < m_SockCount && i < dhprotocol::kMaxSockets; ++i) {
        if (m_SockIfIndex[i] != 0) {
            m_PassAdapters.emplace_back(
                m_SockIfIndex[i],
                std::string(m_SockTable[i].nicName,
                            strnlen(m_SockTable[i].nicName, sizeof m_SockTable[i].nicName)));
        }
    }
    for (int i = 0; i < m_SockCount; ++i) {
        char name[sizeof m_SockTable[i].nicName];
        std::memcpy(name, m_SockTable[i].nicName, sizeof name);
        name[sizeof name - 1] = '\0';
        if (!IsQuitting()) ProbeDHDevice(name);
        PauseUnlessStopped(dhprotocol::kAdapterPauseMs);
    }
}

bool CDHDeviceSearch::SearchNIC(const char* adapterName)
{
    return ProbeDHDevice(adapterName);
}

// False means that a stop cut the call short or that no name was given. A name without an open
// socket sends nothing, yet the list is aged and the result is true.
bool CDHDeviceSearch::ProbeDHDevice(const char* adapterName)
{
    if (IsQuitting() || adapterName == nullptr) return false;
    const uint32_t group = htonl(dhprotocol::kGroupHostOrder);
    for (int i = 0; i < m_SockCount; ++i) {
        if (IsQuitting()) return false;
        const _dhSockInfo& entry = m_SockTable[i];
        if (std::strncmp(entry.nicName, adapterName, sizeof entry.nicName) != 0) continue;
        if (entry.sock < 0) continue;
        // Joined before the send, so that an answer sent to the group right after the probe is not
        // missed, and left again once the window is over.
        JoinMulticastGroup(entry.sock, group, entry.nicIp);
        const ssize_t sent =
            sendto(entry.sock, m_ProbePacket, sizeof m_ProbePacket, 0,
                   reinterpret_cast<const sockaddr*>(&m_GroupAddr), sizeof m_GroupAddr);
        // A failed send is only printed: the window still runs, and the group is left on the same
        // path as after a good send.
        if (sent < 0) std::perror(dhprotocol::kLineSendFailed);
        RunReceiveWindow(entry.sock, entry.nicName);
        LeaveMulticastGroup(entry.sock, group, entry.nicIp);
    }
    // A stop during the last window ends the pass without ageing too.
    if (IsQuitting()) return false;
    // Runs once for each call, so a pass over three adapters checks the time-outs three times.
    CheckDevTimeout();
    return true;
}

int CDHDeviceSearch::ReceiveDatagram(int, char* buffer, int capacity, uint32_t waitMs)
{
    // The table's sockets share the port, and a unicast answer reaches only one of them (the
    // one bound last), whichever adapter it answers: every window reads them all, and the
    // adapter the answer arrived on names it.
    int socks[dhprotocol::kMaxSockets];
    int count = 0;
    for (int i = 0; i < m_SockCount && i < dhprotocol::kMaxSockets; ++i) {
        if (m_SockTable[i].sock >= 0) socks[count++] = m_SockTable[i].sock;
    }
    const int n = ReceiveFromAny(socks, count, buffer, capacity, waitMs, &m_LastArrivalIf);
    if (n > 0) return n;
    const int e = errno;
    if (e == ETIMEDOUT || e == EMSGSIZE || e == EAGAIN || e == EWOULDBLOCK) {
        // Nothing within the poll step, or a datagram larger than the buffer (consumed and
        // dropped): the window goes on.
        errno = EAGAIN;
        return 0;
    }
    errno = e;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Answers

bool CDHDeviceSearch::GetJsonValue(const std::string& text, const char* key, std::string& out)
{
    if (key == nullptr || text.empty()) return false;
    const size_t p = text.find(key);
    if (p == std::string::npos) return false;
    // This is a text search, not a JSON parser: it takes what stands between the next two
    // quotation marks after the colon. A key with a bare number would thus pick up the following
    // name: in "A":80,"B":"x" the key "A" yields B.
    const size_t colon = text.find(':', p + std::strlen(key));
    if (colon == std::string::npos) return false;
    const size_t q1 = text.find('"', colon + 1);
    if (q1 == std::string::npos) return false;
    const size_t q2 = text.find('"', q1 + 1);
    // An empty value counts as missing, and out keeps its former content as it does on each other
    // failure.
    if (q2 == std::string::npos || q2 == q1 + 1) return false;
    out = text.substr(q1 + 1, q2 - q1 - 1);
    return true;
}

void CDHDeviceSearch::NormalizeMac(std::string& text, char c)
{
    // remove moves the kept characters to the front and erase cuts off the rest: a0:b1:c2 becomes
    // a0b1c2.
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
}

bool CDHDeviceSearch::ParseAnswer(const char* adapterName, const char* data, int length,
                                  _devRecord& record, std::string& mapKey) const
{
    using namespace dhprotocol;
    // A datagram that is no longer than the header has no body; refusing it here also keeps the
    // header reads below inside the data.
    if (IsQuitting() || data == nullptr || length <= static_cast<int>(kHeaderLength)) return false;
    const size_t size = static_cast<size_t>(length);
    // Our own probe, looped back through the group.
    const size_t compared = size < kProbeLength ? size : kProbeLength;
    // Compared over the shorter of the two lengths, so a datagram that matches just the beginning
    // of the probe is dropped as well.
    if (std::memcmp(data, m_ProbePacket, compared) == 0) return false;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(data);
    const uint32_t headerLength = static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
                                  (static_cast<uint32_t>(u[2]) << 16) |
                                  (static_cast<uint32_t>(u[3]) << 24);
    if (headerLength != kHeaderLength) return false;
    if (std::memcmp(data + kMagicOffset, kMagic, kMagicLength) != 0) return false;

    // Built with an explicit length, so a zero byte does not cut the body short.
    const std::string body(data + kHeaderLength, size - kHeaderLength);
    const size_t section = body.find(kKeyIPv4Address);
    if (section == std::string::npos) return false;
    // The section ends at its first closing brace, so an address key further on in the body cannot
    // be taken for the IPv4 one.
    const size_t sectionEnd = body.find('}', section);
    if (sectionEnd == std::string::npos) return false;
    const std::string address = body.substr(section, sectionEnd - section);

    std::string value;
    if (GetJsonValue(address, kKeyIPAddress, value)) {
        in_addr a{};
        // Anything but a numeric IPv4 text leaves the address at 0.
        if (inet_pton(AF_INET, value.c_str(), &a) == 1) record.ip = ntohl(a.s_addr);
    }
    // An answer without a MAC is still accepted: mapKey and record.key are then empty, and
    // InsertDevice gets them like that.
    mapKey.clear();
    if (GetJsonValue(body, kKeyMac, value)) {
        NormalizeMac(value, ':');
        mapKey = value;
        CopyFieldText(record.key, value);
    }
    CopyFieldText(record.nicName, adapterName != nullptr ? adapterName : "");

    const size_t portKey = body.find(kKeyHttpPort);
    if (portKey != std::string::npos) {
        // The port is a bare number, which GetJsonValue cannot read, so the text from the colon to
        // the next comma is used. When no comma follows, the port stays 0.
        const size_t colon = body.find(':', portKey + std::strlen(kKeyHttpPort));
        const size_t comma = colon == std::string::npos ? std::string::npos : body.find(',', colon + 1);
        if (comma != std::string::npos) {
            std::string digits = body.substr(colon + 1, comma - colon - 1);
            NormalizeMac(digits, ':');
            NormalizeMac(digits, ' ');
            // atoi's reading without its overflow: the low 16 bits of the clamped number.
            const long port = std::strtol(digits.c_str(), nullptr, 10);
            // A number beyond 16 bits keeps its low part: 65616 is 0x10050 and gives 80.
            record.port = static_cast<uint16_t>(static_cast<unsigned long>(port) & 0xFFFFu);
        }
    }
    if (GetJsonValue(body, kKeyDeviceType, value)) CopyFieldText(record.model, value);
    return true;
}

void CDHDeviceSearch::ParseReply(const char* adapterName, const char* data, int length)
{
    // The constructor zeroes the record, so whatever the answer does not mention stays empty or 0.
    _devRecord record;
    std::string mapKey;
    if (!ParseAnswer(adapterName, data, length, record, mapKey)) return;
    InsertDevice(mapKey, record);
}

// ---------------------------------------------------------------------------------------------
// Set IP

const std::string* CDHDeviceSearch::AuthChallenge::Param(const char* name) const
{
    // ParseChallengeList stores the names in lower case, so name must be in lower case too. The
    // first of several equal names wins, and the pointer is good only while the challenge is alive
    // and unchanged.
    for (const auto& p : params)
        if (p.first == name) return &p.second;
    return nullptr;
}

std::vector<CDHDeviceSearch::AuthChallenge> CDHDeviceSearch::ParseChallenges(const std::string& reply)
{
    std::vector<AuthChallenge> out;
    size_t headerEnd = reply.find("\r\n\r\n");
    // Without an empty line the whole text counts as header, so a cut-off reply can still yield
    // its challenges.
    if (headerEnd == std::string::npos) headerEnd = reply.size();
    size_t start = reply.find("\r\n");  // past the status line
    if (start == std::string::npos) return out;
    start += 2;
    while (start < headerEnd) {
        size_t end = reply.find("\r\n", start);
        // headerEnd is where the last header line's own line end begins, so that line is still
        // read in full and the body is not.
        if (end == std::string::npos || end > headerEnd) end = headerEnd;
        const std::string line = reply.substr(start, end - start);
        start = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (Lower(Trim(line.substr(0, colon))) != dhprotocol::kHeaderAuthenticate) continue;
        // Challenges from several header lines gather in one list, in the order in which the
        // device sent them.
        ParseChallengeList(line.substr(colon + 1), out);
    }
    return out;
}

size_t CDHDeviceSearch::CompleteReplyLength(const char* data, size_t length)
{
    const HttpReplyEnd end = HttpFindReplyEnd(data, length);
    return end.state == HTTP_REPLY_COMPLETE ? end.length : 0;
}

int CDHDeviceSearch::SendHttpRequest(const char* request, unsigned int length, const char* host,
                                     uint16_t port, char* reply, unsigned int capacity,
                                     unsigned int timeoutMs)
{
    if (reply != nullptr && capacity > 0) reply[0] = '\0';
    if (request == nullptr || reply == nullptr || capacity < 2 || host == nullptr) {
        errno = EINVAL;
        return -1;
    }
    HttpExchangeOptions options;
    options.connectWaitMs = timeoutMs;
    options.timeoutMs = timeoutMs;
    options.pauseMs = 5;
    // A reply without a length of its own also ends at the marker, so a keep-alive device is
    // not waited for.
    options.endMarker = dhprotocol::kEndMarker;
    const HttpExchangeOutcome x = HttpExchange(host, port, request, length, reply, capacity, options);
    if (x.stage != HTTPX_SENT) return -1;
    if (x.length == 0) {
        errno = x.closed ? ENODATA : ETIMEDOUT;
        return 0;
    }
    return static_cast<int>(x.length);
}

std::string CDHDeviceSearch::Base64Encode(const std::string& text)
{
    std::string out;
    CBase64Coder::EncodeToString(reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<unsigned int>(text.size()), out);
    return out;
}

// out must have room for 33 bytes, the 32 hexadecimal digits and the closing zero. The user name
// and password come from the members, so RunSetDevIP has to fill them first.
void CDHDeviceSearch::CalcDigestResponse(const char* realm, const char* nonce, const char* qop,
                                         const char* cnonce, const char* nc, const char* uri,
                                         char* out)
{
    using namespace dhprotocol;
    std::string a1 = Format(kDigestHa1Format, m_UserName.c_str(), realm, m_Password.c_str());
    char ha1[33] = {0};
    CalcMD5Hex(a1.data(), static_cast<unsigned int>(a1.size()), ha1, sizeof ha1, false);
    // a1 contains the password as plain text.
    Wipe(a1);
    const std::string a2 = Format(kDigestHa2Format, kDigestMethod, uri);
    char ha2[33] = {0};
    CalcMD5Hex(a2.data(), static_cast<unsigned int>(a2.size()), ha2, sizeof ha2, false);
    std::string r = Format(kDigestResponseFormat, ha1, nonce, nc, cnonce, qop, ha2);
    CalcMD5Hex(r.data(), static_cast<unsigned int>(r.size()), out, 33, false);
    // r contains ha1, which can stand in for the password in this realm, so both are wiped.
    Wipe(r);
    explicit_bzero(ha1, sizeof ha1);
}

void CDHDeviceSearch::WipeCredentials()
{
    Wipe(m_UserName);
    Wipe(m_Password);
}

std::string CDHDeviceSearch::RequestTextForOutput(const char* xml)
{
    if (xml == nullptr) return "";
    tinyxml2::XMLDocument doc;
    // Text that does not parse is not returned as it came, since a password in it could not be
    // found and removed.
    if (doc.Parse(xml) != tinyxml2::XML_SUCCESS) return "";
    auto secret = [](const char* name) {
        const std::string n = Lower(name != nullptr ? name : "");
        // A part of the name is enough and case does not matter, so NewPassword and userPwd both
        // count as secret.
        return n.find("password") != std::string::npos || n.find("passwd") != std::string::npos ||
               n.find("pwd") != std::string::npos;
    };
    // Every element, without recursion.
    std::vector<tinyxml2::XMLElement*> pending;
    for (tinyxml2::XMLElement* e = doc.FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        pending.push_back(e);
    while (!pending.empty()) {
        tinyxml2::XMLElement* e = pending.back();
        pending.pop_back();
        // Names are copied first and deleted afterwards: deleting an attribute during the walk
        // would free the node that Next is called on.
        std::vector<std::string> drop;
        for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next())
            if (secret(a->Name())) drop.push_back(a->Name());
        for (const std::string& name : drop) e->DeleteAttribute(name.c_str());
        if (secret(e->Name())) {
            // The content goes together with nested elements, so there is nothing below to visit;
            // the element itself stays in the output.
            e->DeleteChildren();
            continue;
        }
        for (tinyxml2::XMLElement* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
            pending.push_back(c);
    }
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc.Print(&printer);
    return printer.CStr();
}

bool CDHDeviceSearch::SetDevIP(char*, const char* xml)
{
    bool refused = false;
    bool badAddress = false;
    bool ok;
    {
        CAutoLock lock(&m_SetIPLock);
        SetLastErrorCode(0);
        ok = RunSetDevIP(xml, &refused, &badAddress);
        WipeCredentials();
    }
    SetLastErrorCode(badAddress ? EINVAL : refused ? 1 : 0);
    return ok;
}

bool CDHDeviceSearch::RunSetDevIP(const char* xml, bool* refused, bool* badAddress)
{
    using namespace dhprotocol;
    CXmlHelper doc(std::string(xml != nullptr ? xml : ""));
    tinyxml2::XMLElement* item = doc.FindElement(kRequestElement);
    if (item != nullptr) {
        // The query carries the address, the mask and the gateway. A refused value is not
        // printed anywhere: the refusal names the attribute only.
        std::string ip, mask, route;
        doc.GetAttribute(item, kAttrIp, ip);
        doc.GetAttribute(item, kAttrMask, mask);
        doc.GetAttribute(item, kAttrRoute, route);
        if (!CheckSetIPAddressFields({{kAttrIp, &ip, true}, {kAttrMask, &mask, false},
                                      {kAttrRoute, &route, false}},
                                     kSourceFile)) {
            *badAddress = true;
            return false;
        }
    }
    const std::string shown = RequestTextForOutput(xml);
    Print(Format(kLineRequestFormat, shown.empty() ? kLineRequestUnreadable : shown.c_str()));

    if (item == nullptr) {
        Print(kLineNoItem);
        return false;
    }
    auto read = [&](const char* name, std::string& out, const char* fallback) {
        if (!doc.GetAttribute(item, name, out)) out = fallback;
    };
    std::string oldIp, ip, mask, route, dhcp, portText;
    read(kAttrUserName, m_UserName, "");
    read(kAttrPassword, m_Password, "");
    read(kAttrOldIp, oldIp, "");
    read(kAttrIp, ip, "");
    read(kAttrMask, mask, "");
    read(kAttrRoute, route, "");
    read(kAttrDhcp, dhcp, kDefaultDhcp);
    const bool havePort = doc.GetAttribute(item, kAttrPort, portText);
    const uint16_t port = havePort ? ParsePort(portText) : kDefaultHttpPort;

    Print(Format(kLineTraceFormat, route.c_str(), oldIp.c_str(), ip.c_str(), static_cast<int>(port),
                 m_UserName.c_str(), dhcp.c_str()));
    if (oldIp.empty() || ip.empty()) return false;
    // The device is reached by a numeric address on a real port only; the address also goes
    // into the Host header as it is.
    if (!IsIpv4Text(oldIp) || port == 0) return false;

    const std::string path =
        Format(kCgiPathFormat, kInterface, QueryValue(route).c_str(), kInterface,
               QueryValue(dhcp).c_str(), kInterface, QueryValue(ip).c_str(), kInterface,
               QueryValue(mask).c_str());
    const std::string plain = Format(kPlainRequestFormat, path.c_str(), oldIp.c_str());

    char reply[kReplyCapacity];
    std::memset(reply, 0, sizeof reply);
    SendHttpRequest(plain.c_str(), static_cast<unsigned int>(plain.size()), oldIp.c_str(), port,
                    reply, sizeof reply, kExchangeTimeoutMs);
    // A device that took the request without asking for credentials has changed already; the
    // same request again would go to an address it may no longer have.
    if (Confirms(reply)) {
        Print(kLineSuccess);
        return true;
    }

    std::string second = plain;
    const bool challenged =
        std::strstr(reply, kTextUnauthorized) != nullptr || StatusOf(reply) == 401;
    if (challenged) {
        const std::vector<AuthChallenge> challenges = ParseChallenges(reply);
        const AuthChallenge* digest = nullptr;
        bool digestOffered = false, basicOffered = false;
        for (const AuthChallenge& c : challenges) {
            if (c.scheme == kSchemeDigest) {
                digestOffered = true;
                if (digest == nullptr && IsUsableDigest(c)) digest = &c;
            } else if (c.scheme == kSchemeBasic) {
                basicOffered = true;
            }
        }
        if (digestOffered) {
            if (digest == nullptr || !IsQuotableText(m_UserName)) return false;
            unsigned char random[kCnonceBytes];
            if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
            char cnonce[2 * kCnonceBytes + 1];
            for (size_t i = 0; i < kCnonceBytes; ++i)
                std::snprintf(cnonce + 2 * i, 3, "%02x", static_cast<unsigned int>(random[i]));
            const std::string& realm = *digest->Param("realm");
            const std::string& nonce = *digest->Param("nonce");
            const std::string* opaque = digest->Param("opaque");
            char response[33] = {0};
            CalcDigestResponse(realm.c_str(), nonce.c_str(), kDigestQop, cnonce, kNonceCount,
                               path.c_str(), response);
            second = Format(kDigestRequestHeadFormat, path.c_str(), oldIp.c_str()) +
                     Format(kDigestAuthorizationFormat, m_UserName.c_str(), realm.c_str(),
                            nonce.c_str(), path.c_str(), cnonce, kNonceCount, kDigestQop, response) +
                     (opaque != nullptr ? Format(kDigestOpaqueFormat, opaque->c_str()) : std::string()) +
                     kDigestRequestTail;
        } else if (basicOffered) {
            std::string credential = m_UserName + ":" + m_Password;
            std::string encoded = Base64Encode(credential);
            Wipe(credential);
            second = Format(kBasicRequestFormat, path.c_str(), oldIp.c_str(), encoded.c_str());
            Wipe(encoded);
        }
    }

    std::memset(reply, 0, sizeof reply);
    SendHttpRequest(second.c_str(), static_cast<unsigned int>(second.size()), oldIp.c_str(), port,
                    reply, sizeof reply, kExchangeTimeoutMs);
    Wipe(second);
    if (Confirms(reply)) {
        Print(kLineSuccess);
        return true;
    }
    const int status = StatusOf(reply);
    if (status == 200 && std::strstr(reply, kTextInvalidAuthority) != nullptr) {
        *refused = true;
        return false;
    }
    if (status == 401) *refused = true;
    Print(Format(kLineFailedFormat, PrintableReply(reply).c_str()));
    return false;
}
