// The Speco searcher's pieces: the search datagram byte for byte, the answer parser on real-shaped
// and hostile answers, the set-IP request text and its safe forms, and the set-IP exchange
// against a loopback HTTP peer (result, errno, and no credential in any diagnostic line).
//
// Golden values were computed with Python's standard library:
//   search datagram: b = bytearray(48); b[0:15] = b"iCanIPinstaller"; b[17] = 3; b[20] = 0x30;
//                    b[21] = 1; b.hex()
//   credentials:     base64.b64encode(text.encode()).decode()
//   query values:    urllib.parse.quote(text, safe='')
#include "specodevicesearch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Two lower-case digits for each byte, high half first, so that a binary mismatch can be read in
// the failure message.
std::string Hex(const unsigned char* data, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[data[i] >> 4]);
        s.push_back(kDigits[data[i] & 15]);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Search datagram

TEST(SpecoDatagram, SearchDatagramIsTheFixed48Bytes)
{
    unsigned char d[specoproto::kSearchSize];
    std::memset(d, 0xAA, sizeof d);  // every byte must be written
    CSPECODevSearch::BuildSearchDatagram(d);
    // 96 digits for 48 bytes. After the 15 characters of the magic come two zero bytes, then 03 at
    // offset 17, 30 at 20 and 01 at 21; the rest is zero.
    EXPECT_EQ(Hex(d, sizeof d),
              "6943616e4950696e7374616c6c6572000003000030010000000000000000000000000000000000000000"
              "000000000000");
}

// ---------------------------------------------------------------------------------------------
// Answers

// A real-shaped answer (the layout the devices send: the magic, 4 at 17, MAC, address, mask,
// gateway, DHCP flag, model, HTTP port, serial, firmware, name), cut or zero-padded to size.
std::vector<unsigned char> Answer(size_t size, const unsigned char mac[6], const unsigned char ip[4],
                                  const std::string& model, unsigned char port)
{
    // Filled at full length first and brought to the wanted size at the end, so that each field
    // can be written without a range check even for a short answer.
    std::vector<unsigned char> b(128, 0);
    std::memcpy(b.data(), "iCanIPinstaller", 15);
    // The search datagram starts with the same magic but has 3 at this offset; 4 marks an answer.
    b[17] = 4;
    b[20] = 0x30;
    b[21] = 1;
    std::memcpy(&b[26], mac, 6);
    std::memcpy(&b[32], ip, 4);
    const unsigned char mask[4] = {255, 255, 255, 0}, gw[4] = {192, 168, 1, 1};
    std::memcpy(&b[36], mask, 4);
    std::memcpy(&b[40], gw, 4);
    // The model field is the 8 bytes from 60 to 67. A shorter name is followed by zeros, and one
    // of eight characters has no terminator.
    std::memcpy(&b[60], model.data(), std::min<size_t>(model.size(), 8));
    // The port is a single byte here, so the cases stay at 255 or below.
    b[73] = port;
    std::memcpy(&b[76], "SPECOSER00000001", 16);
    std::memcpy(&b[92], "FW-2.1.0", 8);
    std::memcpy(&b[108], "CAM-NAME", 8);
    // Cutting removes the fields behind the new end: at 68 bytes the model is still whole but the
    // port byte at 73 is gone, while at 74 bytes the port is the last byte.
    b.resize(size, 0);
    return b;
}

// One row of the parsing table. The fields behind taken are compared only when the answer is
// accepted, so rejected rows leave them empty or zero.
struct AnswerCase {
    const char* name;
    std::vector<unsigned char> data;  // parsed from an exact-size heap copy
    const char* adapter;
    bool taken;
    const char* key;
    const char* ip;
    const char* model;
    unsigned port;
    const char* nic;
};

std::vector<AnswerCase> AnswerCases()
{
    const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const unsigned char ip[4] = {192, 168, 1, 64};
    unsigned char own[specoproto::kSearchSize];
    CSPECODevSearch::BuildSearchDatagram(own);

    std::vector<AnswerCase> c;
    c.push_back({"real-shaped 128 bytes", Answer(128, mac, ip, "SPC-IPC1", 200), "eth0", true,
                 "00:1A:2B:3C:4D:5E", "192.168.1.64", "SPC-IPC1", 200, "eth0"});
    // One byte short of the minimum: the model field ends at 60 + 8 = 68, and an answer without
    // the whole field is dropped.
    c.push_back({"67 bytes", Answer(67, mac, ip, "SPC", 80), "eth0", false, "", "", "", 0, ""});
    // From 68 bytes on the answer counts, but a port byte that did not arrive must read as 0, not
    // as whatever lies behind the data.
    c.push_back({"68 bytes: the port byte was not received", Answer(68, mac, ip, "SPC", 80),
                 "eth0", true, "00:1A:2B:3C:4D:5E", "192.168.1.64", "SPC", 0, "eth0"});
    c.push_back({"73 bytes: still no port", Answer(73, mac, ip, "SPC", 80), "eth0", true,
                 "00:1A:2B:3C:4D:5E", "192.168.1.64", "SPC", 0, "eth0"});
    c.push_back({"74 bytes: port byte 255", Answer(74, mac, ip, "SPC", 255), "eth0", true,
                 "00:1A:2B:3C:4D:5E", "192.168.1.64", "SPC", 255, "eth0"});
    // A searcher may hear its own datagram; this one has the right magic but is shorter than 68
    // bytes and carries 3 instead of 4 at offset 17.
    c.push_back({"our own search datagram", std::vector<unsigned char>(own, own + sizeof own),
                 "eth0", false, "", "", "", 0, ""});
    c.push_back({"empty", {}, "eth0", false, "", "", "", 0, ""});

    // Eight model bytes without a NUL, then more text that must not be taken.
    std::vector<unsigned char> full = Answer(128, mac, ip, "ABCDEFGH", 81);
    // Offset 68 is the first byte behind the model field. A copy that ran on to the next NUL would
    // give ABCDEFGHX.
    full[68] = 'X';
    c.push_back({"eight model bytes without NUL", full, "eth0", true, "00:1A:2B:3C:4D:5E",
                 "192.168.1.64", "ABCDEFGH", 81, "eth0"});
    std::vector<unsigned char> inner = Answer(128, mac, ip, "AB", 81);
    // A and B fill 60 and 61. Copying the eight bytes is fine as long as the text ends at the zero
    // in 62 and Z never shows.
    inner[63] = 'Z';  // after the NUL at 62
    c.push_back({"model ends at its first NUL", inner, "eth0", true, "00:1A:2B:3C:4D:5E",
                 "192.168.1.64", "AB", 81, "eth0"});

    // Bytes from 0x80 up would print as negative or overlong numbers if they were read as signed;
    // FE and 128 have to come out as they are.
    const unsigned char macHigh[6] = {0xFF, 0xFE, 0x80, 0x7F, 0x01, 0x00};
    const unsigned char ipHigh[4] = {255, 0, 128, 1};
    std::vector<unsigned char> hostile = Answer(68, macHigh, ipHigh, "", 0);
    hostile[60] = '<';
    hostile[61] = ']';
    hostile[62] = ']';
    hostile[63] = '>';
    hostile[64] = 0x01;
    hostile[65] = 0xFF;
    // Markup and control bytes reach the model field unchanged, so escaping is left to whoever
    // prints it. The adapter name is cut to its first 15 characters.
    c.push_back({"high bytes and markup", hostile, "a-very-long-adapter-name", true,
                 "FF:FE:80:7F:01:00", "255.0.128.1", "<]]>\x01\xFF", 0, "a-very-long-ada"});
    // The largest case: the bytes behind the known fields are ignored, and an empty adapter name
    // is accepted.
    c.push_back({"datagram-sized answer", Answer(8192, mac, ip, "BIG", 7), "", true,
                 "00:1A:2B:3C:4D:5E", "192.168.1.64", "BIG", 7, ""});
    return c;
}

TEST(SpecoAnswer, ParsingTable)
{
    for (const AnswerCase& c : AnswerCases()) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so that a read past the answer shows under AddressSanitizer.
        std::unique_ptr<unsigned char[]> copy(new unsigned char[c.data.size() + 1]);
        if (!c.data.empty()) std::memcpy(copy.get(), c.data.data(), c.data.size());
        _devRecord r;
        std::memset(r.ip2, 'x', sizeof r.ip2);  // the parse must start from a zeroed record
        const bool taken = CSPECODevSearch::ParseAnswer(c.adapter, copy.get(),
                                                        static_cast<int>(c.data.size()), r);
        ASSERT_EQ(taken, c.taken);
        // The content of the record is checked only for accepted answers.
        if (!taken) continue;
        EXPECT_STREQ(r.key, c.key);
        EXPECT_EQ(CForeignSearchSkeleton::IpText(r.ip), c.ip);
        EXPECT_STREQ(r.model, c.model);
        EXPECT_EQ(r.port, c.port);
        EXPECT_STREQ(r.nicName, c.nic);
        EXPECT_STREQ(r.ip2, "");
        // Answer writes a serial number and a firmware text into the datagram, yet these two
        // fields stay empty: the parser does not carry them over.
        EXPECT_STREQ(r.serialNo, "");
        EXPECT_STREQ(r.hardware, "");
        EXPECT_EQ(r.lastSeen, 0u);
    }
}

TEST(SpecoAnswer, NullOrNegativeLengthIsDropped)
{
    _devRecord r;
    EXPECT_FALSE(CSPECODevSearch::ParseAnswer("eth0", nullptr, 128, r));
    const unsigned char b[4] = {0};
    // The buffer holds just 4 bytes. A negative length must be refused as such, since converted to
    // unsigned it would look like a very long answer.
    EXPECT_FALSE(CSPECODevSearch::ParseAnswer("eth0", b, -1, r));
    EXPECT_FALSE(CSPECODevSearch::ParseAnswer(nullptr, nullptr, 0, r));
}

// ---------------------------------------------------------------------------------------------
// Set-IP request

TEST(SpecoSetIPRequest, AttributesAndDefaults)
{
    struct Case {
        const char* name;
        const char* xml;
        bool found;
        const char* user;
        const char* oldIp;
        const char* dhcp;
        int port;
    };
    // A missing port means 80, while a present but unusable one gives -1 and the element still
    // counts as found, so the caller has to test the port itself. The whole attribute must be a
    // number from 1 to 65535: 80abc, an empty text and 65536 all give -1. The element may be the
    // root or stand below it, also after another child.
    const Case cases[] = {
        {"full", "<searchSetIP userName=\"u\" password=\"p\" oldIpAddr=\"10.0.0.9\" ipAddr=\"10.0.0.8\" "
                 "maskAddr=\"255.0.0.0\" port=\"8080\" dhcpSwitch=\"true\"/>",
         true, "u", "10.0.0.9", "true", 8080},
        {"defaults", "<searchSetIP/>", true, "", "", "false", 80},
        {"as first child", "<request><other/><searchSetIP userName=\"v\"/></request>", true, "v", "",
         "false", 80},
        {"port 65535", "<searchSetIP port=\"65535\"/>", true, "", "", "false", 65535},
        {"port 0", "<searchSetIP port=\"0\"/>", true, "", "", "false", -1},
        {"port 65536", "<searchSetIP port=\"65536\"/>", true, "", "", "false", -1},
        {"port with text", "<searchSetIP port=\"80abc\"/>", true, "", "", "false", -1},
        {"negative port", "<searchSetIP port=\"-80\"/>", true, "", "", "false", -1},
        {"empty port", "<searchSetIP port=\"\"/>", true, "", "", "false", -1},
        {"other root", "<setIP userName=\"u\"/>", false, "", "", "false", 80},
        {"not XML", "searchSetIP", false, "", "", "false", 80},
        {"empty", "", false, "", "", "false", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpecoSetIPRequest r;
        // The parser must overwrite what the record held: the row without a userName expects an
        // empty one, not this text.
        r.userName = "stale";
        ASSERT_EQ(CSPECODevSearch::ParseSetIPRequest(c.xml, r), c.found);
        if (!c.found) continue;
        EXPECT_EQ(r.userName, c.user);
        EXPECT_EQ(r.oldIpAddr, c.oldIp);
        EXPECT_EQ(r.dhcpSwitch, c.dhcp);
        EXPECT_EQ(r.port, c.port);
    }
    SpecoSetIPRequest r;
    EXPECT_FALSE(CSPECODevSearch::ParseSetIPRequest(nullptr, r));
}

// Fills a request without going through XML, with a static address and a valid old address as
// defaults. The port is left alone because the request text does not contain it.
SpecoSetIPRequest Req(const std::string& user, const std::string& password, const std::string& ip,
                      const std::string& mask, const std::string& dhcp = "false",
                      const std::string& oldIp = "192.168.1.64")
{
    SpecoSetIPRequest r;
    r.userName = user;
    r.password = password;
    r.ipAddr = ip;
    r.maskAddr = mask;
    r.dhcpSwitch = dhcp;
    r.oldIpAddr = oldIp;
    return r;
}

// The complete request with its header order; a GET without a body, so it ends with the empty
// line. Host is the old address without a port, also when the device listens on another port than
// 80.
std::string Expected(const std::string& query, const std::string& basic, const std::string& host)
{
    return "GET /config.cgi?" + query + " HTTP/1.1\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
           "User-Agent: Pellmar\r\nAuthorization: Basic " + basic + "\r\nHost: " + host + "\r\n\r\n";
}

TEST(SpecoSetIPRequest, RequestTextByteForByte)
{
    struct Case {
        const char* name;
        SpecoSetIPRequest request;
        std::string expected;
    };
    // Only the exact lower-case text true selects Network_Mode 4; TRUE, 1 and anything else give
    // 1. The credentials are joined by a colon before encoding, so empty ones still encode that
    // single colon, and a password may contain colons of its own because the user name ends at the
    // first one.
    const Case cases[] = {
        {"static", Req("admin", "admin12345", "10.1.2.3", "255.255.255.0"),
         Expected("mode=set&IP_Address=10.1.2.3&Subnet_Mask=255.255.255.0&Network_Mode=1",
                  "YWRtaW46YWRtaW4xMjM0NQ==", "192.168.1.64")},
        {"dhcp", Req("admin", "admin12345", "10.1.2.3", "255.255.255.0", "true"),
         Expected("mode=set&IP_Address=10.1.2.3&Subnet_Mask=255.255.255.0&Network_Mode=4",
                  "YWRtaW46YWRtaW4xMjM0NQ==", "192.168.1.64")},
        {"TRUE is not true", Req("admin", "admin12345", "10.1.2.3", "255.255.255.0", "TRUE"),
         Expected("mode=set&IP_Address=10.1.2.3&Subnet_Mask=255.255.255.0&Network_Mode=1",
                  "YWRtaW46YWRtaW4xMjM0NQ==", "192.168.1.64")},
        {"1 is not true", Req("admin", "admin12345", "10.1.2.3", "255.255.255.0", "1"),
         Expected("mode=set&IP_Address=10.1.2.3&Subnet_Mask=255.255.255.0&Network_Mode=1",
                  "YWRtaW46YWRtaW4xMjM0NQ==", "192.168.1.64")},
        {"empty credentials and values", Req("", "", "", ""),
         Expected("mode=set&IP_Address=&Subnet_Mask=&Network_Mode=1", "Og==", "192.168.1.64")},
        {"colons in the password", Req("user", "p:a:ss", "10.1.2.3", "255.0.0.0"),
         Expected("mode=set&IP_Address=10.1.2.3&Subnet_Mask=255.0.0.0&Network_Mode=1",
                  "dXNlcjpwOmE6c3M=", "192.168.1.64")},
        {"UTF-8 credentials", Req("op\xC3\xA9rateur", "p\xC3\xA4sswo\xCC\x88rd", "10.1.2.3", "255.0.0.0"),
         Expected("mode=set&IP_Address=10.1.2.3&Subnet_Mask=255.0.0.0&Network_Mode=1",
                  "b3DDqXJhdGV1cjpww6Rzc3dvzIhyZA==", "192.168.1.64")},
        // 81 characters of credentials: more than a 64-byte Base64 field would hold.
        {"long credentials are not cut", Req(std::string(40, 'a'), std::string(40, 'b'), "10.1.2.3", "255.0.0.0"),
         Expected("mode=set&IP_Address=10.1.2.3&Subnet_Mask=255.0.0.0&Network_Mode=1",
                  "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYTpiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJi"
                  "YmJiYmJiYmJiYmJiYmJi",
                  "192.168.1.64")},
        // Values that would add a parameter or end the request line are percent-encoded.
        {"parameter injection", Req("admin", "pw", "1.2.3.4&Network_Mode=4", "255.0.0.0"),
         Expected("mode=set&IP_Address=1.2.3.4%26Network_Mode%3D4&Subnet_Mask=255.0.0.0&Network_Mode=1",
                  "YWRtaW46cHc=", "192.168.1.64")},
        {"request-line injection", Req("admin", "pw", "10.1.2.3", "1.2.3.4 HTTP/1.1\r\nX-Evil: 1"),
         Expected("mode=set&IP_Address=10.1.2.3&Subnet_Mask=1.2.3.4%20HTTP%2F1.1%0D%0AX-Evil%3A%201&"
                  "Network_Mode=1",
                  "YWRtaW46cHc=", "192.168.1.64")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old content must be replaced, not extended.
        std::string out = "stale";
        ASSERT_TRUE(CSPECODevSearch::BuildSetIPRequest(c.request, out));
        EXPECT_EQ(out, c.expected);
    }
}

TEST(SpecoSetIPRequest, PercentEncodingMatchesPythonQuote)
{
    // Letters, digits and the characters ~ _ - . stay as they are; every other byte becomes a
    // percent sign and two upper-case digits, so é in UTF-8 gives %C3%A9. Slashes are encoded as
    // well, and the string with a NUL is given its length of 10 so that the bytes behind the NUL
    // are covered.
    const struct {
        std::string in, out;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"", ""},
        {"a/b?c#d%e+f", "a%2Fb%3Fc%23d%25e%2Bf"},
        {"\xC3\xA9~_-.", "%C3%A9~_-."},
        {std::string("10.0.0.1\0x", 10), "10.0.0.1%00x"},
        {"1.2.3.4 HTTP/1.1\r\nX-Evil: 1", "1.2.3.4%20HTTP%2F1.1%0D%0AX-Evil%3A%201"},
    };
    for (const auto& c : cases) EXPECT_EQ(CSPECODevSearch::PercentEncode(c.in), c.out) << c.in;
}

TEST(SpecoSetIPRequest, UnsafeOrOversizedValuesAreRefused)
{
    struct Case {
        const char* name;
        SpecoSetIPRequest request;
    };
    // The old address goes into the Host line without encoding, so it has to be a plain dotted
    // IPv4 address. A colon in the user name is refused because ad:min with pw would read as user
    // ad with password min:pw. A password of 6200 characters gives 6206 with the name and colon,
    // which is 8276 in Base64 and over the limit by itself.
    const Case cases[] = {
        {"host line injection", Req("admin", "pw", "10.1.2.3", "255.0.0.0", "false", "10.0.0.1\r\nX-Evil: 1")},
        {"host name", Req("admin", "pw", "10.1.2.3", "255.0.0.0", "false", "camera.local")},
        {"address with port", Req("admin", "pw", "10.1.2.3", "255.0.0.0", "false", "10.0.0.1:80")},
        {"empty old address", Req("admin", "pw", "10.1.2.3", "255.0.0.0", "false", "")},
        {"octet out of range", Req("admin", "pw", "10.1.2.3", "255.0.0.0", "false", "10.0.0.256")},
        {"colon in the user name", Req("ad:min", "pw", "10.1.2.3", "255.0.0.0")},
        // The path holds at most 127 characters, the request at most 8191.
        {"path too long", Req("admin", "pw", std::string(60, '1'), std::string(40, '2'))},
        {"request too long", Req("admin", std::string(6200, 'p'), "10.1.2.3", "255.0.0.0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "stale";
        EXPECT_FALSE(CSPECODevSearch::BuildSetIPRequest(c.request, out));
        // A refusal also empties the output, so a caller that overlooks the result has no old
        // request to send.
        EXPECT_TRUE(out.empty());
    }
    // The longest path still taken: 127 characters.
    const std::string ip(48, '1'), mask(20, '2');
    std::string out;
    ASSERT_TRUE(CSPECODevSearch::BuildSetIPRequest(Req("a", "b", ip, mask), out));
    // The counted path starts behind the leading slash and ends before the space.
    const size_t start = out.find("config.cgi"), end = out.find(" HTTP/1.1");
    EXPECT_EQ(end - start, 127u);
    EXPECT_FALSE(CSPECODevSearch::BuildSetIPRequest(Req("a", "b", ip + "1", mask), out));
}

TEST(SpecoSplitString, EveryPartIncludingEmptyOnes)
{
    std::vector<std::string> out{"kept"};
    // The parts are added behind what the vector already holds, and the return value is 0, not a
    // count. Three separators give four parts, the last one empty; an empty text gives one empty
    // part.
    EXPECT_EQ(CSPECODevSearch::SplitString("a,,b,", ',', out), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "", "b", ""}));
    out.clear();
    CSPECODevSearch::SplitString("", ',', out);
    EXPECT_EQ(out, (std::vector<std::string>{""}));
    out.clear();
    CSPECODevSearch::SplitString("abc", ',', out);
    EXPECT_EQ(out, (std::vector<std::string>{"abc"}));
}

// ---------------------------------------------------------------------------------------------
// Set-IP exchange against a loopback HTTP peer

// Accepts one connection on 127.0.0.1, reads the request (up to its empty line), answers with
// a canned reply (none when empty) and closes, or holds the connection until the client leaves.
class HttpPeer {
public:
    // Port 0 in the zeroed address lets the kernel pick a free one, and getsockname reads it back.
    // The socket already listens when the constructor returns, so a client can connect before the
    // thread reaches accept. If a step fails, the port stays 0 and no thread is started.
    explicit HttpPeer(std::string reply, bool holdOpen = false)
        : m_Reply(std::move(reply)), m_HoldOpen(holdOpen)
    {
        m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_Listen < 0 || bind(m_Listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_Listen, 4) != 0 ||
            getsockname(m_Listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "HTTP peer: " << strerror(errno);
            return;
        }
        m_Port = ntohs(a.sin_port);
        // Started last, because Run uses the listening socket and the other members.
        m_Thread = std::thread([this] { Run(); });
    }
    ~HttpPeer()
    {
        // The order matters: the flag ends the waits in Run, the join makes sure that the thread
        // is done, and only then is the socket it polls closed.
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
        if (m_Listen >= 0) close(m_Listen);
    }
    unsigned short Port() const { return m_Port; }
    // Returns a copy under the lock, since the thread stores the text. Run stores it before it
    // replies, so a client that has received the reply finds the request complete here.
    std::string Request()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Request;
    }
    int Connections() const { return m_Connections.load(); }

private:
    // Waits in slices of 20 ms so that the stop flag is noticed soon. It also returns true when
    // the other side has hung up or the socket has an error; the recv that follows then returns 0
    // or less and ends the loop.
    bool WaitReadable(int fd, Clock::time_point deadline)
    {
        while (!m_Stop && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    void Run()
    {
        // One limit for the whole connection, so that a client which never connects or never
        // closes cannot keep the thread alive for good.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        if (!WaitReadable(m_Listen, deadline)) return;
        const int fd = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++m_Connections;
        std::string got;
        char buf[4096];
        // A request may arrive in several pieces, so reading goes on until the empty line that
        // ends the headers. No body is read.
        while (got.find("\r\n\r\n") == std::string::npos && WaitReadable(fd, deadline)) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> g(m_Lock);
            // Stored before the reply goes out; otherwise a test could get its answer and read an
            // empty request.
            m_Request = got;
        }
        // Without MSG_NOSIGNAL a client that has already gone would raise SIGPIPE and end the
        // whole test program.
        if (!m_Reply.empty()) send(fd, m_Reply.data(), m_Reply.size(), MSG_NOSIGNAL);
        // Keeps the connection open, discarding input, until the client closes or the peer is
        // stopped. With an empty reply this plays a device that accepts but never answers.
        if (m_HoldOpen) {
            while (WaitReadable(fd, deadline)) {
                if (recv(fd, buf, sizeof buf, 0) <= 0) break;
            }
        }
        // For a reply without a Content-Length this close is what marks its end.
        close(fd);
    }

    const std::string m_Reply;
    const bool m_HoldOpen;
    int m_Listen = -1;
    unsigned short m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Connections{0};
    std::thread m_Thread;
    std::mutex m_Lock;
    std::string m_Request;
};

// A loopback port with nothing listening on it.
unsigned short ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Bound but never put into listening state, so once the socket is closed a connection to this
    // port is refused.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Unusual enough that finding it in captured output means it was really written there.
const char* const kPassword = "S3cr3t-Pa55";
const char* const kBasic = "YWRtaW46UzNjcjN0LVBhNTU=";  // base64 of "admin:S3cr3t-Pa55"

// The values are inserted unescaped, so a caller that wants an ampersand or line break in the
// address passes the XML entities for it. The old address is the loopback one, which leads the
// exchange to the local peer.
std::string SetIPXml(unsigned short port, const std::string& ipAddr = "10.1.2.3",
                     const char* dhcp = nullptr, const std::string& password = kPassword)
{
    std::string xml = "<searchSetIP serialNo=\"00:1A:2B:3C:4D:5E\" productSeries=\"SPECO\" userName=\"admin\" "
                      "password=\"" + password + "\" oldIpAddr=\"127.0.0.1\" ipAddr=\"" + ipAddr +
                      "\" maskAddr=\"255.255.255.0\" port=\"" + std::to_string(port) + "\"";
    // A null pointer leaves the attribute out, which tests the default and differs from passing
    // false.
    if (dhcp != nullptr) xml += std::string(" dhcpSwitch=\"") + dhcp + "\"";
    return xml + "/>";
}

// Captures the diagnostic lines and standard output for its lifetime.
class OutputCapture {
public:
    OutputCapture()
    {
        CorveltSetLogLevelForTest(0);
        // The sink refers to this object, so it must be removed before the object goes away;
        // Restore does that. The lock allows for lines written by other threads.
        CorveltSetLogSinkForTest([this](const char* line) {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Log += line;
            m_Log += "\n";
        });
        // Text still in the stdio buffer belongs to the real standard output and must leave before
        // the descriptor is redirected.
        std::fflush(stdout);
        m_File = std::tmpfile();
        m_SavedStdout = dup(STDOUT_FILENO);
        if (m_File != nullptr) dup2(fileno(m_File), STDOUT_FILENO);
    }
    ~OutputCapture()
    {
        Restore();
        if (m_File != nullptr) std::fclose(m_File);
    }
    // Puts standard output and logging back and collects what was printed. The flush comes before
    // dup2 so that buffered text still lands in the temporary file. A second call returns at once,
    // because the saved descriptor is -1 by then; the destructor relies on this after an explicit
    // call.
    void Restore()
    {
        if (m_SavedStdout < 0) return;
        std::fflush(stdout);
        dup2(m_SavedStdout, STDOUT_FILENO);
        close(m_SavedStdout);
        m_SavedStdout = -1;
        CorveltSetLogSinkForTest(nullptr);
        CorveltReloadLogLevelForTest();
        if (m_File != nullptr) {
            std::rewind(m_File);
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, m_File)) > 0) m_Stdout.append(buf, n);
        }
    }
    // The printed part is filled in by Restore, so before that call only the log lines are
    // returned.
    std::string All()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Log + m_Stdout;
    }
    std::string Log()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Log;
    }

private:
    std::mutex m_Lock;
    std::string m_Log;
    std::string m_Stdout;
    FILE* m_File = nullptr;
    int m_SavedStdout = -1;
};

class SpecoSetIPTest : public ::testing::Test {
protected:
    // The time scale is global and would otherwise speed up the time-outs of later tests.
    void TearDown() override { CorveltSetTimeScaleForTest(1); }
    CSPECODevSearch m_Search;
};

// refused is set only where the device rejects the credentials, which SetDevIP reports by
// returning false with errno 1.
struct ExchangeCase {
    const char* name;
    std::string reply;
    bool holdOpen;
    bool result;
    bool refused;  // errno 1
};

TEST_F(SpecoSetIPTest, ResultFollowsTheDeviceAnswer)
{
    CorveltSetTimeScaleForTest(10);  // the 1500 ms exchange time-out takes 150 ms
    const ExchangeCase cases[] = {
        {"200 with length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nOK\r\n", false, true, false},
        {"200 then close", "HTTP/1.1 200 OK\r\n\r\nOK\r\n", false, true, false},
        {"200 complete, connection kept", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nOK\r\n", true,
         true, false},
        {"401", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n\r\n",
         false, false, true},
        {"400", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false, false, false},
        {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false, false, false},
        {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\n\r\n", false, true, false},
        {"HTTP/1.0 200, connection kept", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK", true, true, false},
        {"HTTP/1.0 401", "HTTP/1.0 401 Unauthorized\r\n\r\n", false, false, true},
        {"HTTP/1.0 500", "HTTP/1.0 500 Internal Server Error\r\n\r\n", false, false, false},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", true, true, false},
        {"302", "HTTP/1.1 302 Found\r\nLocation: /\r\nContent-Length: 0\r\n\r\n", false, false, false},
        {"chunked 200, connection kept", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n0\r\n\r\n",
         true, true, false},
        // The whole request went out and no status line came: a device that moves to its new
        // address often drops the connection first, so these count as done.
        {"garbage", "\x01\x02\x03 nothing like HTTP", false, true, false},
        {"closed without a reply", "", false, true, false},
        {"no reply in time", "", true, true, false},
        {"status line cut short", "HTTP/1.1 40", true, true, false},
        {"incomplete 200 reply in time", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nOK", true, true, false},
        {"incomplete 500 reply in time", "HTTP/1.1 500 Oops\r\nContent-Length: 10\r\n\r\nOK", true, false, false},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer(c.reply, c.holdOpen);
        const std::string xml = SetIPXml(peer.Port());
        errno = EPERM;  // a stale value must not survive
        const bool r = m_Search.SetDevIP(nullptr, xml.c_str());
        const int e = errno;
        EXPECT_EQ(r, c.result);
        if (c.refused)
            EXPECT_EQ(e, 1);
        else
            EXPECT_NE(e, 1);
        EXPECT_EQ(peer.Connections(), 1);
    }
}

TEST_F(SpecoSetIPTest, RequestOnTheWire)
{
    struct Case {
        const char* dhcp;
        const char* mode;
    };
    const Case cases[] = {{"true", "4"}, {"false", "1"}, {"True", "1"}, {nullptr, "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dhcp ? c.dhcp : "(none)");
        HttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nOK\r\n");
        const std::string xml = SetIPXml(peer.Port(), "10.1.2.3", c.dhcp);
        ASSERT_TRUE(m_Search.SetDevIP(nullptr, xml.c_str()));
        EXPECT_EQ(peer.Request(),
                  Expected(std::string("mode=set&IP_Address=10.1.2.3&Subnet_Mask=255.255.255.0&Network_Mode=") +
                               c.mode,
                           kBasic, "127.0.0.1"));
    }
    // An address that would change the request is refused before any connection.
    HttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nOK\r\n");
    const std::string xml = SetIPXml(peer.Port(), "10.1.2.3&amp;Network_Mode=4&#13;&#10;X: y");
    errno = 0;
    EXPECT_FALSE(m_Search.SetDevIP(nullptr, xml.c_str()));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(peer.Connections(), 0);
}

TEST_F(SpecoSetIPTest, RefusedRequestsSendNothing)
{
    // One peer is enough for all the cases, because none of them may connect to it.
    HttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nOK\r\n");
    const std::string port = std::to_string(peer.Port());
    // In turn: a wrong element, no XML, a colon in the user name, a line break in the old address,
    // and a port out of range. Four zeros behind the peer's port do the last: 40000 would become
    // 400000000.
    const std::string cases[] = {
        "<other/>",
        "not xml",
        "<searchSetIP userName=\"ad:min\" password=\"x\" oldIpAddr=\"127.0.0.1\" ipAddr=\"10.1.2.3\" "
        "maskAddr=\"255.0.0.0\" port=\"" + port + "\"/>",
        "<searchSetIP userName=\"admin\" password=\"x\" oldIpAddr=\"127.0.0.1&#13;&#10;X: y\" "
        "ipAddr=\"10.1.2.3\" maskAddr=\"255.0.0.0\" port=\"" + port + "\"/>",
        "<searchSetIP userName=\"admin\" password=\"x\" oldIpAddr=\"127.0.0.1\" ipAddr=\"10.1.2.3\" "
        "maskAddr=\"255.0.0.0\" port=\"" + port + "0000\"/>",
    };
    for (const std::string& xml : cases) {
        SCOPED_TRACE(xml);
        errno = EPERM;
        EXPECT_FALSE(m_Search.SetDevIP(nullptr, xml.c_str()));
        EXPECT_NE(errno, 1);
    }
    EXPECT_FALSE(m_Search.SetDevIP(nullptr, nullptr));
    // The peer counts a connection as soon as it accepts it, so zero means that each refusal came
    // before any connect, not just before sending.
    EXPECT_EQ(peer.Connections(), 0);
}

TEST_F(SpecoSetIPTest, NoCredentialInAnyDiagnosticOrOutputLine)
{
    CorveltSetTimeScaleForTest(10);
    OutputCapture capture;
    // Refused connection, no reply in time, refused credentials, a host the socket layer
    // refuses: every path that writes a line.
    const std::string refusedXml = SetIPXml(ClosedPort());
    EXPECT_FALSE(m_Search.SetDevIP(nullptr, refusedXml.c_str()));
    {
        // Silence after the whole request went out counts as done.
        HttpPeer silent("", true);
        const std::string xml = SetIPXml(silent.Port());
        EXPECT_TRUE(m_Search.SetDevIP(nullptr, xml.c_str()));
    }
    {
        HttpPeer denied("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        const std::string xml = SetIPXml(denied.Port());
        EXPECT_FALSE(m_Search.SetDevIP(nullptr, xml.c_str()));
        EXPECT_EQ(errno, 1);
    }
    char reply[64];
    EXPECT_EQ(CSPECODevSearch::SendHttpRequest("not-an-address", 80, "x", 1, reply, sizeof reply, 100), -1);
    capture.Restore();
    const std::string all = capture.All();
    EXPECT_NE(capture.Log().find("Connect to 127.0.0.1 fail"), std::string::npos) << all;
    EXPECT_NE(capture.Log().find("AddConnect fail!"), std::string::npos) << all;
    EXPECT_EQ(all.find(kPassword), std::string::npos) << all;
    EXPECT_EQ(all.find(kBasic), std::string::npos) << all;
    EXPECT_EQ(all.find("Authorization"), std::string::npos) << all;
}

TEST_F(SpecoSetIPTest, ExchangeEndsAsSoonAsTheWholeReplyHasArrived)
{
    // At real time a reply that waited out the 1500 ms time-out would show; a complete reply
    // with its Content-Length must end the exchange at once although the peer keeps the
    // connection open.
    HttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true);
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    std::vector<char> reply(8192);
    const auto start = Clock::now();
    // The size passed leaves out the array's closing NUL, which is not part of the request.
    const int got = CSPECODevSearch::SendHttpRequest("127.0.0.1", peer.Port(), request, sizeof request - 1,
                                                     reply.data(), static_cast<unsigned>(reply.size()), 60000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(got, 43);
    EXPECT_STREQ(reply.data(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_LT(ms, 30000);
}

TEST_F(SpecoSetIPTest, ReplyIsCutToTheBufferAndStaysTerminated)
{
    const std::string body(300, 'b');
    HttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + body, true);
    // One byte more than the size passed below, so that a write past the limit would change the
    // last x.
    std::vector<char> reply(65, 'x');
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    const int got = CSPECODevSearch::SendHttpRequest("127.0.0.1", peer.Port(), request, sizeof request - 1,
                                                     reply.data(), 64, 60000);
    // One of the 64 bytes is kept for the terminator. The headers take 40 bytes, so 23 of the 300
    // body bytes fit, and the return value is the stored length, not that of the full reply.
    EXPECT_EQ(got, 63);
    EXPECT_EQ(reply[63], '\0');
    EXPECT_EQ(reply[64], 'x');  // nothing written past the given size
}

}  // namespace
