// The Hikvision searcher's own parts: answer parsing (real-shaped, malformed and hostile
// answers), the probe on the wire, the reports' values, and the set-IP exchange against a
// scripted HTTP peer on loopback (request bytes, status handling, errno 1 on refused
// credentials, no credential in any diagnostic or standard-output line).
#include "hikdevicesearch.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "hikprotocol.h"
#include "sockethelper.h"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Reports

struct Report {
    char kind;  // 'x' XML, 'i' info
    // Key is the callback's first argument. A null nic is stored as "(null)", so a missing name
    // differs from an empty one. For 'i' reports xml stays empty, and for 'x' reports info stays
    // zeroed.
    std::string key, ip, nic, xml;
    int state;
    _deviceInfo info;
};

// Guards g_Reports. The callbacks are plain function pointers, so what they receive is gathered in
// globals that every test in this program shares; a test has to drain them before it counts
// reports.
std::mutex g_Lock;
std::vector<Report> g_Reports;

// Copies each text into std::string, because the pointers need not stay valid after the callback
// returns. The nic is checked for null first, since building a std::string from a null pointer is
// undefined.
void XmlCb(char* mac, char* ip, int state, const char* xml, void*, const char* nic)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({'x', mac, ip, nic ? nic : "(null)", xml, state, {}});
}

// Stores a copy of *info, so a test can read the structure long after the call.
void InfoCb(char* mac, char* ip, int state, const _deviceInfo* info, void*, const char* nic)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({'i', mac, ip, nic ? nic : "(null)", "", state, *info});
}

// Swaps the list out under the lock, which returns the reports and empties the list in one step.
// Tests use it both to read the reports since the last call and to throw away leftovers.
std::vector<Report> TakeReports()
{
    std::lock_guard<std::mutex> g(g_Lock);
    std::vector<Report> out;
    out.swap(g_Reports);
    return out;
}

// Captures the diagnostic lines (every level) for the lifetime of the object.
class LogCapture {
public:
    // The sink holds this object's address and appends under m_Lock, so lines logged from another
    // thread are not lost or mixed. Level 0 lets the lowest level through as well.
    LogCapture()
    {
        CorveltSetLogLevelForTest(0);
        CorveltSetLogSinkForTest([this](const char* line) {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Lines.emplace_back(line);
        });
    }
    // Takes the sink away before the members it writes to are destroyed, then goes back to the
    // configured level so that later tests do not inherit level 0.
    ~LogCapture()
    {
        CorveltSetLogSinkForTest(nullptr);
        CorveltReloadLogLevelForTest();
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Lines;
    }
    // Filters the copy that Lines() returns. It takes no lock itself: std::mutex is not recursive,
    // so holding m_Lock while calling Lines() would deadlock.
    std::vector<std::string> Lines(const std::string& containing)
    {
        std::vector<std::string> out;
        for (const std::string& l : Lines())
            if (l.find(containing) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

// The searcher with its protected steps reachable and no periodic thread: the tests drive it.
class CHikUnderTest : public CHIKDevSearch {
public:
    // Stopping here, not in a base destructor, means the object is still a CHikUnderTest while the
    // thread ends, so virtual calls made meanwhile still reach this class.
    ~CHikUnderTest() { StopThreadForExit(); }
    // Prepares the run with BeginRun but starts no thread, so answers and probes come from the
    // test's own calls, in a known order.
    bool Search_StartAuto() override
    {
        BeginRun();
        return true;
    }
    // Passes the length beside the pointer, as a receive loop would. Nothing is escaped or
    // checked, so broken text reaches ParseReply as written.
    void Parse(const std::string& nic, const std::string& text)
    {
        ParseReply(nic.c_str(), text.c_str(), static_cast<int>(text.size()));
    }
    int Open(uint32_t adapterIp) { return OpenSearchSocket(adapterIp, "lo"); }
    void Probe() { SendProbe(); }
    void Close() { CloseSearchSocket(); }
    std::string Uuid() const { return m_Uuid; }
    int Socket() const { return m_Socket; }
    // Sets the quit flag with no way back: after it Open makes no socket and Probe sends nothing,
    // so it belongs at the end of a test.
    void Quit() { m_bQuit = true; }
};

// An answer in the layout devices send; `omit` names elements to leave out, `set` replaces
// element texts (element name -> text).
std::string Answer(const std::vector<std::pair<std::string, std::string>>& set = {},
                   const std::set<std::string>& omit = {})
{
    // A vector keeps the elements in this order in the text. The default MAC is in lower case, so
    // Answer() without changes gives the key 4419b6010203, not 4419B6010203.
    std::vector<std::pair<std::string, std::string>> items = {
        {"Uuid", "7A1B2C3D-0E0F-4a1b-9C2D-3E4F5A6B7C8D"},
        {"Types", "inquiry"},
        {"DeviceType", "138153"},
        {"DeviceDescription", "DS-2CD2042WD-I"},
        {"DeviceSN", "DS-2CD2042WD-I20160712AAWR600000000"},
        {"CommandPort", "8000"},
        {"HttpPort", "80"},
        {"MAC", "44-19-b6-01-02-03"},
        {"IPv4Address", "10.99.1.11"},
        {"IPv4SubnetMask", "255.255.255.0"},
        {"IPv4Gateway", "10.99.1.254"},
        {"IPv6Address", "::"},
        {"DHCP", "false"},
        {"AnalogChannelNum", "0"},
        {"DigitalChannelNum", "1"},
        {"SoftwareVersion", "V5.4.5build 170123"},
        {"DSPVersion", "V7.3 build 170107"},
        {"BootTime", "2024-01-02 03:04:05"},
        {"Activated", "true"},
    };
    std::string body;
    // Replacement comes before omission, so an element named in both is left out. If `set` names
    // an element twice the later text wins, and a name that is not in the list has no effect.
    for (auto& item : items) {
        for (const auto& s : set)
            if (s.first == item.first) item.second = s.second;
        if (omit.count(item.first) != 0) continue;
        // Values go in raw, without XML escaping. Tests rely on this to place "<", "&" and "]]>"
        // inside an element.
        body += "<" + item.first + ">" + item.second + "</" + item.first + ">\r\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ProbeMatch>\r\n" + body +
           "</ProbeMatch>\r\n";
}

// The element's text and CDATA children joined (a CDATA text holding "]]>" is split in two).
std::string AllText(const tinyxml2::XMLElement* e)
{
    // GetText() looks at the first text child alone, so for a value split over two CDATA sections
    // it would give just the first half. Walking the siblings collects both.
    std::string s;
    for (const tinyxml2::XMLNode* n = e->FirstChild(); n != nullptr; n = n->NextSibling())
        if (n->ToText() != nullptr) s += n->Value();
    return s;
}

// Starts a searcher with both callbacks and a limit of 100 records, far more than a test here
// adds, so the limit does not interfere. The shared reports are cleared before and after, which
// keeps one test's leftovers out of the next. Search_Stop must get the same number, 1, that
// Search_Start got.
class HikParseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TakeReports();
        m_Search.Search_Init();
        m_Search.Search_Start(1, XmlCb, InfoCb, nullptr, 100);
    }
    void TearDown() override
    {
        m_Search.Search_Stop(1);
        m_Search.Search_UnInit();
        TakeReports();
    }
    CHikUnderTest m_Search;
};

// ---------------------------------------------------------------------------------------------
// Answer parsing

struct ParseCase {
    const char* name;
    std::string text;
    // With an empty key the fields below are not compared, so dropped answers just fill them with
    // "", 0 and "".
    std::string key;  // empty: the answer is dropped
    const char* ip;
    uint16_t port;
    std::string model;
};

// The cases run through one searcher, so their keys must differ: a key seen before would be
// reported as DEV_STATE_CHANGED, not the DEV_STATE_ONLINE checked below.
TEST_F(HikParseTest, AnswersTable)
{
    // Cutting to 31 characters leaves ten pairs with their dashes, 30 characters, and one more
    // "0". Without the dashes that is 20 + 1 = 21 characters: 4419B6010203040506070.
    const std::string longMac = "44-19-B6-01-02-03-04-05-06-07-08-09-0A-0B-0C";  // 44 characters
    // Longer than the record's model field: 63 of the 80 characters are expected back.
    const std::string longModel(80, 'M');
    const std::vector<ParseCase> cases = {
        {"real-shaped", Answer({{"MAC", "44-19-B6-01-02-03"}}), "4419B6010203", "10.99.1.11", 80,
         "DS-2CD2042WD-I"},
        {"lower case is its own key", Answer(), "4419b6010203", "10.99.1.11", 80, "DS-2CD2042WD-I"},
        {"no CommandPort", Answer({{"MAC", "AA-00-00-00-00-01"}}, {"CommandPort"}), "", "", 0, ""},
        {"no DeviceDescription", Answer({{"MAC", "AA-00-00-00-00-02"}}, {"DeviceDescription"}),
         "AA0000000002", "10.99.1.11", 80, ""},
        {"empty DeviceDescription",
         Answer({{"MAC", "AA-00-00-00-00-03"}, {"DeviceDescription", ""}}), "AA0000000003",
         "10.99.1.11", 80, ""},
        {"no MAC", Answer({}, {"MAC"}), "", "", 0, ""},
        {"empty MAC", Answer({{"MAC", ""}}), "", "", 0, ""},
        {"MAC of dashes alone", Answer({{"MAC", "-----"}}), "", "", 0, ""},
        {"no address", Answer({{"MAC", "AA-00-00-00-00-04"}}, {"IPv4Address"}), "", "", 0, ""},
        {"empty address", Answer({{"MAC", "AA-00-00-00-00-05"}, {"IPv4Address", ""}}), "", "", 0,
         ""},
        {"no HttpPort", Answer({{"MAC", "AA-00-00-00-00-06"}}, {"HttpPort"}), "", "", 0, ""},
        {"empty HttpPort", Answer({{"MAC", "AA-00-00-00-00-07"}, {"HttpPort", ""}}), "", "", 0,
         ""},
        {"address that does not convert",
         Answer({{"MAC", "AA-00-00-00-00-08"}, {"IPv4Address", "ten.one"}}), "AA0000000008",
         "255.255.255.255", 80, "DS-2CD2042WD-I"},
        {"port beyond 16 bits keeps the low 16",
         Answer({{"MAC", "AA-00-00-00-00-09"}, {"HttpPort", "65617"}}), "AA0000000009",
         "10.99.1.11", 81, "DS-2CD2042WD-I"},
        {"negative port", Answer({{"MAC", "AA-00-00-00-00-0A"}, {"HttpPort", "-1"}}),
         "AA000000000A", "10.99.1.11", 65535, "DS-2CD2042WD-I"},
        {"port that is not a number",
         Answer({{"MAC", "AA-00-00-00-00-0B"}, {"HttpPort", "http"}}), "AA000000000B",
         "10.99.1.11", 0, "DS-2CD2042WD-I"},
        {"huge port digits", Answer({{"MAC", "AA-00-00-00-00-0C"},
                                     {"HttpPort", "9999999999999999999999999999999"}}),
         "AA000000000C", "10.99.1.11", 65535, "DS-2CD2042WD-I"},
        // 31 characters of the MAC text are taken, then the dashes go.
        {"long MAC text", Answer({{"MAC", longMac}}), "4419B6010203040506070", "10.99.1.11", 80,
         "DS-2CD2042WD-I"},
        {"long description", Answer({{"MAC", "AA-00-00-00-00-0D"}, {"DeviceDescription", longModel}}),
         "AA000000000D", "10.99.1.11", 80, std::string(63, 'M')},
        {"CommandPort followed by blanks alone",
         "<ProbeMatch><MAC>AA-00-00-00-00-0E</MAC><IPv4Address>10.0.0.1</IPv4Address>"
         "<HttpPort>80</HttpPort><CommandPort> \t\r\n",
         "", "", 0, ""},
        {"fields without closing tags up to the end of the text",
         "<CommandPort>8000<HttpPort>81<IPv4Address>10.0.0.2<MAC>AA-00-00-00-00-0F", "AA000000000F",
         "10.0.0.2", 81, ""},
        {"our own probe",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><Probe><Uuid>7A1B2C3D-0E0F-4a1b-9C2D-"
         "3E4F5A6B7C8D</Uuid><Types>inquiry</Types></Probe>",
         "", "", 0, ""},
        {"markers at the very end", "MAC>", "", "", 0, ""},
        {"empty text", "", "", "", 0, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_Search.Parse("eth7", c.text);
        const std::vector<Report> reports = TakeReports();
        // A dropped answer must cause no callback at all, neither XML nor info.
        if (c.key.empty()) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        // ASSERT, not EXPECT, because the lines below index into the vector.
        ASSERT_EQ(reports.size(), 2u);  // XML, then info
        EXPECT_EQ(reports[0].key, c.key);
        EXPECT_EQ(reports[0].state, DEV_STATE_ONLINE);
        EXPECT_EQ(reports[0].ip, c.ip);
        EXPECT_EQ(reports[0].nic, "eth7");
        _devRecord r;
        // The record is looked up by the same text that was reported as key, which shows that the
        // list and the reports agree on upper and lower case.
        ASSERT_TRUE(m_Search.GetDevice(c.key, r));
        EXPECT_STREQ(r.key, c.key.c_str());
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(CForeignSearchSkeleton::IpText(r.ip), c.ip);
        EXPECT_EQ(std::string(r.model), c.model);
        EXPECT_STREQ(r.nicName, "eth7");
        // The answers built by Answer() do carry a DeviceSN and a SoftwareVersion, but the record
        // is not filled from them. These checks pin the empty fields.
        EXPECT_STREQ(r.ip2, "");
        EXPECT_STREQ(r.serialNo, "");
        EXPECT_STREQ(r.hardware, "");
    }
}

// The key decides whether a device is known: both answers have the same MAC, so the second updates
// the record and the count stays 1.
TEST_F(HikParseTest, AnswerOfAKnownDeviceIsReportedChanged)
{
    m_Search.Parse("eth0", Answer());
    m_Search.Parse("eth0", Answer({{"HttpPort", "8080"}}));
    const std::vector<Report> reports = TakeReports();
    // Two reports for each answer: 0 and 1 belong to the first, 2 and 3 to the second, whose info
    // must already hold the new port.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].state, DEV_STATE_ONLINE);
    EXPECT_EQ(reports[2].state, DEV_STATE_CHANGED);
    EXPECT_EQ(reports[3].info.dataPort, 8080);
    EXPECT_EQ(m_Search.GetDeviceCount(), 1u);
}

// A long adapter name is cut to the field; answers at the buffer's size and hostile bytes
// stay inside it (run under AddressSanitizer).
TEST_F(HikParseTest, HostileAnswersStayInTheirFields)
{
    // 40 characters go in and 15 are reported, so the copy must cut the name and still end it.
    m_Search.Parse(std::string(40, 'n'), Answer({{"MAC", "AA-00-00-00-01-01"}}));
    std::vector<Report> reports = TakeReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].nic, std::string(15, 'n'));

    // The largest text answer (8191 characters) with the fields at its end, values unended.
    std::string big(8191 - 100, ' ');
    // The blanks take 8191 - 100 = 8091 characters and this text 51, which makes 8142. That leaves
    // 49 F's to reach 8191.
    big += "<CommandPort>1<HttpPort>80<IPv4Address>1.2.3.4<MAC>";
    big += std::string(8191 - big.size(), 'F');
    ASSERT_EQ(big.size(), 8191u);
    m_Search.Parse("eth0", big);
    reports = TakeReports();
    ASSERT_EQ(reports.size(), 2u);
    // The MAC runs to the last byte of the text with no "<" to end it. 31 of the 49 F's are kept,
    // the same limit as for the long MAC in the table.
    EXPECT_EQ(reports[0].key, std::string(31, 'F'));

    // Control characters and a CDATA end in the description: the document stays well-formed
    // and carries the model.
    const std::string model = std::string("A]]>B") + '\x01' + "C&<D";
    // Answer() escapes nothing, so the "<" in the model ends the description early and the final D
    // is not part of it.
    m_Search.Parse("eth0", Answer({{"MAC", "AA-00-00-00-01-02"}, {"DeviceDescription", model}}));
    reports = TakeReports();
    ASSERT_EQ(reports.size(), 2u);
    tinyxml2::XMLDocument doc;
    // Parsing succeeds only if the report broke up "]]>" inside its CDATA and left the 0x01 out,
    // as XML 1.0 does not allow that character.
    ASSERT_EQ(doc.Parse(reports[0].xml.c_str()), tinyxml2::XML_SUCCESS) << reports[0].xml;
    // The description runs to the next "<": A]]>B, the control character, C&.
    _devRecord r;
    ASSERT_TRUE(m_Search.GetDevice("AA0000000102", r));
    // The record keeps the raw 0x01, unlike the XML report. The literal is split because a hex
    // escape takes in all hex digits that follow, so "\x01C" would be read as one larger number.
    EXPECT_EQ(std::string(r.model), std::string("A]]>B\x01" "C&"));
    const tinyxml2::XMLElement* pm =
        doc.FirstChildElement("multicastSearchResult")->FirstChildElement("productInfo")
            ->FirstChildElement("productModel");
    ASSERT_NE(pm, nullptr);
    // AllText is needed because the "]]>" forces the value into more than one CDATA section.
    EXPECT_EQ(AllText(pm), "A]]>BC&");
}

// ---------------------------------------------------------------------------------------------
// Report values

TEST_F(HikParseTest, ReportCarriesTheHikvisionValues)
{
    // One port from the answer feeds several fields: the XML shows 8081 as both dataPort and
    // httpPort, while the info structure has it in dataPort alone and 0 in httpPort.
    m_Search.Parse("e1", Answer({{"MAC", "44-19-B6-01-02-03"},
                                 {"DeviceDescription", "DS-2CD2142FWD-IWS"},
                                 {"HttpPort", "8081"}}));
    const std::vector<Report> reports = TakeReports();
    ASSERT_EQ(reports.size(), 2u);

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(reports[0].xml.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* root = doc.FirstChildElement("multicastSearchResult");
    ASSERT_NE(root, nullptr);
    const tinyxml2::XMLElement* ipAddr = root->FirstChildElement("tcpIp")->FirstChildElement("ipAddr");
    ASSERT_NE(ipAddr, nullptr);
    const tinyxml2::XMLElement* item = ipAddr->FirstChildElement("item");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->FirstChildElement("ip")->GetText(), "10.99.1.11");
    EXPECT_STREQ(item->FirstChildElement("mask")->GetText(), "0.0.0.0");
    EXPECT_EQ(item->NextSiblingElement("item"), nullptr);  // no second address
    const tinyxml2::XMLElement* port = root->FirstChildElement("port");
    EXPECT_STREQ(port->FirstChildElement("dataPort")->GetText(), "8081");
    EXPECT_STREQ(port->FirstChildElement("httpPort")->GetText(), "8081");
    const tinyxml2::XMLElement* info = root->FirstChildElement("productInfo");
    EXPECT_STREQ(info->FirstChildElement("mac")->GetText(), "4419B6010203");
    EXPECT_STREQ(info->FirstChildElement("productSeries")->GetText(), "HIKVISION");
    EXPECT_STREQ(info->FirstChildElement("productSeries")->Attribute("type"), "productSeries");
    EXPECT_STREQ(info->FirstChildElement("devName")->GetText(), "IPCamera");
    EXPECT_STREQ(info->FirstChildElement("productModel")->GetText(), "DS-2CD2142FWD-IWS");
    EXPECT_STREQ(info->FirstChildElement("productModel")->Attribute("factoryName"), "");
    // Searched in the raw text because GetText() gives the same result for plain text and CDATA,
    // so the parsed document could not show the difference.
    EXPECT_NE(reports[0].xml.find("<![CDATA[DS-2CD2142FWD-IWS]]>"), std::string::npos);

    const _deviceInfo& d = reports[1].info;
    EXPECT_STREQ(d.mac, "4419B6010203");
    EXPECT_STREQ(d.devName, "IPCamera");
    EXPECT_STREQ(d.productSeries, "HIKVISION");
    // The model has 17 characters, so the info structure loses the final "WS", while the XML
    // report above carries it whole.
    EXPECT_STREQ(d.productModel, "DS-2CD2142FWD-I");  // 15 characters
    EXPECT_STREQ(d.factoryName, "");
    EXPECT_STREQ(d.nicName, "e1");
    EXPECT_STREQ(d.softwareVer, "");
    EXPECT_EQ(d.dataPort, 8081);
    EXPECT_EQ(d.httpPort, 0);
    in_addr a{};
    inet_pton(AF_INET, "10.99.1.11", &a);
    // Both sides are in network byte order, as inet_pton writes it, so no ntohl is needed.
    EXPECT_EQ(d.ip, a.s_addr);
    EXPECT_EQ(d.mask, 0u);
    EXPECT_EQ(d.route, 0u);
}

TEST(HikLimit, OverflowDropsNewKeysWithItsLineAndRefreshesKnownOnes)
{
    TakeReports();
    LogCapture log;
    CHikUnderTest s;
    s.Search_Init();
    s.Search_Start(1, XmlCb, InfoCb, nullptr, 1);
    s.Parse("e1", Answer({{"MAC", "AA-00-00-00-00-01"}}));
    s.Parse("e1", Answer({{"MAC", "AA-00-00-00-00-02"}}));  // new, over the limit
    s.Parse("e1", Answer({{"MAC", "AA-00-00-00-00-01"}}));  // known: always refreshed
    const std::vector<Report> reports = TakeReports();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].key, "AA0000000001");
    EXPECT_EQ(reports[2].key, "AA0000000001");
    EXPECT_EQ(reports[2].state, DEV_STATE_CHANGED);
    EXPECT_EQ(log.Lines("======hik device Search MaxRecordCount=1, overflow. skip add AA0000000002 ")
                  .size(),
              1u);
    EXPECT_EQ(log.Lines("skip add AA0000000001").size(), 0u);
    s.Search_Stop(1);
    s.Search_UnInit();
    EXPECT_EQ(s.GetDeviceCount(), 0u);
    EXPECT_TRUE(TakeReports().empty());  // stopping reports nothing
}

// ---------------------------------------------------------------------------------------------
// The probe on the wire (loopback: the group joined on 127.0.0.1)

// Python's uuid module on a Uuid text: "<version> <is RFC 4122 variant>".
std::string PythonUuidCheck(const std::string& text)
{
    // stderr is joined to stdout, so a Python error, such as a malformed UUID, lands in the
    // returned text and shows up in the failed comparison.
    const std::string cmd = "/usr/bin/python3 -c 'import sys,uuid; u=uuid.UUID(sys.argv[1]); "
                            "print(u.version, u.variant == uuid.RFC_4122)' " +
                            text + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    char line[256] = {0};
    std::string out;
    while (fgets(line, sizeof line, p) != nullptr) out += line;
    pclose(p);
    // print adds a newline, so a good random UUID comes back as "4 True\n".
    return out;
}

// 8-4-4-4-12 hexadecimal digits, upper case but for the third group, which is lower case.
bool UuidForm(const std::string& t)
{
    static const char* const upper = "0123456789ABCDEF";
    static const char* const lower = "0123456789abcdef";
    // 32 digits and 4 dashes.
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return false;
            continue;
        }
        // Indexes 14 to 17 are the third group, for example 4a1b in
        // 7A1B2C3D-0E0F-4a1b-9C2D-3E4F5A6B7C8D.
        const char* digits = (i > 13 && i < 18) ? lower : upper;
        if (std::strchr(digits, t[i]) == nullptr) return false;
    }
    return true;
}

// A socket on the group and port that hears what is sent to the group over loopback.
int GroupListener()
{
    int s = -1;
    if (CreateUdpSocket(s, nullptr, 1) != 0) return -1;
    // Bound to the group address instead of the wildcard, so on Linux the socket gets datagrams
    // sent to the group and not other traffic for that port.
    if (BindSocket(s, inet_addr(hikproto::kGroup), hikproto::kPort) != 0) return -1;
    // The group is joined on loopback because the tests open the searcher's socket on the same
    // interface; on another interface the probe would not be heard.
    JoinMulticastGroup(s, inet_addr(hikproto::kGroup), htonl(INADDR_LOOPBACK));
    return s;
}

// The next datagram holding `needle`, within 10 s (other programs' traffic is skipped).
std::string ReceiveHolding(int s, const std::string& needle)
{
    // A steady clock, so a change of the system time cannot stretch or shorten the wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{s, POLLIN, 0};
        // Waiting in slices of 200 ms brings the loop back to the deadline check. A timeout and an
        // interrupted poll are treated alike.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[9000];
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::string d(buf, static_cast<size_t>(n));
        if (d.find(needle) != std::string::npos) return d;
    }
    // An empty result makes the caller's comparison fail and print the datagram it expected.
    return "";
}

TEST(HikProbe, ProbeTextByteForByteWithAFreshUuidEachTime)
{
    // The listener must exist before the first probe: a multicast datagram sent before the join is
    // not delivered later.
    int listener = GroupListener();
    ASSERT_GE(listener, 0);
    CHikUnderTest s;
    // No Uuid exists until a probe has been made.
    EXPECT_EQ(s.Uuid(), "");
    ASSERT_EQ(s.Open(htonl(INADDR_LOOPBACK)), 0);
    ASSERT_GE(s.Socket(), 0);

    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        // SendProbe makes a new Uuid before it sends, so the value has to be read after this call.
        // It then serves to pick this very probe out of the group's traffic.
        s.Probe();
        const std::string uuid = s.Uuid();
        ASSERT_EQ(uuid.size(), 36u);
        EXPECT_TRUE(UuidForm(uuid)) << uuid;
        EXPECT_EQ(PythonUuidCheck(uuid), "4 True\n") << uuid;
        EXPECT_TRUE(seen.insert(uuid).second) << "Uuid repeated: " << uuid;
        const std::string wire = ReceiveHolding(listener, uuid);
        // The comparison covers the full datagram, so a trailing zero byte or line break on the
        // wire would also fail it.
        EXPECT_EQ(wire, "<?xml version=\"1.0\" encoding=\"utf-8\"?><Probe><Uuid>" + uuid +
                            "</Uuid><Types>inquiry</Types></Probe>");
    }
    s.Close();
    EXPECT_EQ(s.Socket(), -1);

    // While quitting nothing is made and nothing is sent.
    s.Quit();
    // Open returns 0 while quitting although there is no socket. Success alone therefore does not
    // mean a socket exists, hence the check of Socket().
    EXPECT_EQ(s.Open(htonl(INADDR_LOOPBACK)), 0);
    EXPECT_EQ(s.Socket(), -1);
    const std::string before = s.Uuid();
    s.Probe();
    // An unchanged Uuid shows that the probe stopped before making a new one, not just before
    // sending.
    EXPECT_EQ(s.Uuid(), before);
    CloseSocket(listener);

    std::string tmpl;
    // The template differs from the wire text: it has runs of blanks between the elements and an
    // empty Uuid element.
    CHIKDevSearch::GetProbeTemplate(tmpl);
    EXPECT_EQ(tmpl, "<?xml version=\"1.0\" encoding=\"utf-8\"?>            <Probe>            "
                    "<Uuid/>            <Types>inquiry</Types>            </Probe>");
}

TEST(HikProbe, NormalizeMacRemovesEverySeparator)
{
    // Starts with content to show that the output is replaced, not appended to.
    std::string out = "x";
    EXPECT_EQ(CHIKDevSearch::NormalizeMac("44-19-B6-01-02-03", '-', out), 0);
    EXPECT_EQ(out, "4419B6010203");
    CHIKDevSearch::NormalizeMac("--a--b-", '-', out);
    EXPECT_EQ(out, "ab");
    // Just the separator passed in is removed, so a MAC written with colons passes through
    // unchanged when '-' is given.
    CHIKDevSearch::NormalizeMac("44:19", '-', out);
    EXPECT_EQ(out, "44:19");
    // A null input is allowed and clears the output, which still held "44:19" from the call
    // before.
    CHIKDevSearch::NormalizeMac(nullptr, '-', out);
    EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------------------------
// Set IP against a scripted HTTP peer on 127.0.0.1

struct HttpStep {
    std::string reply;      // sent once the whole request has arrived; empty: nothing
    bool hold = false;      // keep the connection open until the client closes it
};

// Without the length header the client can tell the end of the reply only from the connection
// closing, which some cases below use on purpose.
std::string Reply(int status, const std::string& reason, const std::string& body = "OK",
                  bool withLength = true)
{
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: application/xml\r\n";
    if (withLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// Accepts one connection per step, in order, and records each request's bytes.
class HttpPeer {
public:
    // The socket is already listening when the constructor returns, so a client may connect at
    // once, even before the thread first calls accept.
    explicit HttpPeer(std::vector<HttpStep> steps) : m_Steps(std::move(steps))
    {
        m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the kernel picks a free one and getsockname
        // below reads it back.
        bind(m_Listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_Listen, 8);
        socklen_t len = sizeof a;
        getsockname(m_Listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
        // Started last, because Run uses the listening socket and the steps set up above.
        m_Thread = std::thread([this] { Run(); });
    }
    // The flag ends any wait within about 50 ms, even if the script was not played to its end. The
    // socket is closed after the join, since the thread may be polling it until then.
    ~HttpPeer()
    {
        m_Stop = true;
        m_Thread.join();
        close(m_Listen);
    }
    unsigned short Port() const { return m_Port; }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Requests;
    }

private:
    bool WaitReadable(int fd)
    {
        while (!m_Stop) {
            pollfd p{fd, POLLIN, 0};
            // A hang-up also makes poll return, so the caller learns of a closed connection from
            // recv returning 0.
            if (poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    void Run()
    {
        // Serves one connection at a time and takes the next step after closing the last, so the
        // order of m_Requests is the order of the connections.
        for (const HttpStep& step : m_Steps) {
            if (!WaitReadable(m_Listen)) return;
            const int c = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string req;
            bool clientClosed = false;
            while (!Complete(req) && WaitReadable(c)) {
                char buf[4096];
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    // Remembered so that a step with hold does not wait again on a connection that
                    // has already ended.
                    clientClosed = true;
                    break;
                }
                req.append(buf, static_cast<size_t>(n));
            }
            {
                // Stored before the reply is sent. A client that has its answer can thus rely on
                // finding the request in Requests(), with no race in the tests that read it right
                // after SetDevIP.
                std::lock_guard<std::mutex> g(m_Lock);
                m_Requests.push_back(req);
            }
            // The client may have gone already; MSG_NOSIGNAL turns that into an error return
            // instead of a SIGPIPE that would end the test program.
            if (!step.reply.empty()) send(c, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
            // Reads and discards until the client closes or the peer is stopped. This plays a
            // device that keeps its connection open.
            while (step.hold && !clientClosed && WaitReadable(c)) {
                char buf[256];
                if (recv(c, buf, sizeof buf, 0) <= 0) break;
            }
            close(c);
        }
    }
    // A request is complete when the blank line and the announced number of body bytes are there.
    // The 16 is the length of "Content-Length: ", and the 4 is the blank line's "\r\n\r\n". With
    // length 0, as in the reboot request, the headers alone are enough.
    static bool Complete(const std::string& req)
    {
        const size_t end = req.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        size_t length = 0;
        const size_t cl = req.find("Content-Length: ");
        // The position must lie before the blank line, so the same words inside a body do not
        // count. stoul stops at the "\r" after the digits.
        if (cl != std::string::npos && cl < end) length = std::stoul(req.substr(cl + 16));
        return req.size() >= end + 4 + length;
    }

    std::vector<HttpStep> m_Steps;
    int m_Listen = -1;
    unsigned short m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::mutex m_Lock;
    std::vector<std::string> m_Requests;
    std::thread m_Thread;
};

// oldIpAddr is where the request is sent, the peer on loopback, and ipAddr is the new address
// placed in the body. The arguments go into the attributes unescaped, so a caller must pass text
// that is already valid XML. Port 0 leaves the attribute out.
std::string SetIpXml(unsigned short port, const std::string& extra = "",
                     const std::string& user = "admin", const std::string& password = "admin12345")
{
    std::string xml = "<searchSetIP serialNo=\"4419B6010203\" productSeries=\"HIKVISION\" userName=\"" +
                      user + "\" password=\"" + password +
                      "\" oldIpAddr=\"127.0.0.1\" ipAddr=\"10.99.1.50\" maskAddr=\"255.255.255.0\"";
    if (port != 0) xml += " port=\"" + std::to_string(port) + "\"";
    return xml + " " + extra + "/>";
}

// The exact body for SetIpXml's default addresses, tabs and blanks included. A change to ipAddr or
// maskAddr there needs the same change here.
const std::string kBodyStatic =
    "<IPAddress version=\"1.0\" xmlns=\"http://www.hikvision.com/ver10/XMLSchema\">"
    "\t\t<ipVersion>v4</ipVersion> \t\t<addressingType>static</addressingType> "
    "\t\t<ipAddress>10.99.1.50</ipAddress> \t\t<subnetMask>255.255.255.0</subnetMask> "
    "\t</IPAddress>";

// base64.b64encode(b"admin:admin12345") in Python.
const char* const kBasicAdmin = "YWRtaW46YWRtaW4xMjM0NQ==";

// Header order and spelling are part of the comparison. Content-Length is worked out from the
// body, so it stays right when the body changes.
std::string AddressRequest(unsigned short port, const std::string& body, const char* basic)
{
    return std::string("PUT /Network/interfaces/1/ipAddress HTTP/1.1\r\nAuthorization: Basic ") +
           basic + "\r\nUser-Agent: Pellmar\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Same headers as the address request but no body, so it ends at the blank line with a length of
// 0.
std::string RebootRequest(unsigned short port, const char* basic)
{
    return std::string("PUT /ISAPI/System/reboot HTTP/1.1\r\nAuthorization: Basic ") + basic +
           "\r\nUser-Agent: Pellmar\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: 0\r\n\r\n";
}

class HikSetIpTest : public ::testing::Test {
protected:
    void SetUp() override { CorveltSetTimeScaleForTest(10); }  // a 5000 ms wait takes 0.5 s
    // The scale is put back so that tests outside this fixture wait at normal speed.
    void TearDown() override { CorveltSetTimeScaleForTest(1); }

    // SetDevIP and the errno it left.
    bool Run(const std::string& xml, int& err)
    {
        // A value that is neither 0 nor 1, so a 1 left by an earlier call cannot be mistaken for a
        // refusal. errno is read straight after the call, before other calls can change it.
        errno = 77;
        const bool ok = m_Search.SetDevIP(nullptr, xml.c_str());
        err = errno;
        return ok;
    }
    CHIKDevSearch m_Search;
};

TEST_F(HikSetIpTest, AddressThenRebootByteForByte)
{
    // Two steps, because the reboot goes out on a connection of its own after the address request.
    HttpPeer peer({{Reply(200, "OK")}, {Reply(200, "OK")}});
    int err = 0;
    EXPECT_TRUE(Run(SetIpXml(peer.Port()), err));
    EXPECT_NE(err, 1);
    const std::vector<std::string> req = peer.Requests();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0], AddressRequest(peer.Port(), kBodyStatic, kBasicAdmin));
    EXPECT_EQ(req[1], RebootRequest(peer.Port(), kBasicAdmin));
}

TEST_F(HikSetIpTest, AddressingTypeIsDynamicOnlyForExactlyTrue)
{
    const struct {
        const char* attr;
        const char* type;
    } cases[] = {{"dhcpSwitch=\"true\"", "dynamic"}, {"dhcpSwitch=\"TRUE\"", "static"},
                 {"dhcpSwitch=\"1\"", "static"},     {"dhcpSwitch=\"false\"", "static"},
                 {"", "static"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attr);
        // A new peer for each case, since a script serves two connections and is then used up. The
        // port therefore changes from case to case.
        HttpPeer peer({{Reply(200, "OK")}, {Reply(200, "OK")}});
        int err = 0;
        EXPECT_TRUE(Run(SetIpXml(peer.Port(), c.attr), err));
        const std::vector<std::string> req = peer.Requests();
        ASSERT_EQ(req.size(), 2u);
        // Both tags are part of the search, so the type must fill the element exactly.
        EXPECT_NE(req[0].find(std::string("<addressingType>") + c.type + "</addressingType>"),
                  std::string::npos);
    }
}

TEST_F(HikSetIpTest, StatusHandling)
{
    // An address reply other than HTTP/1.1 with status 200 ends the exchange before the reboot.
    // Silence does not: a device that has just changed its address may be unable to answer, so the
    // reboot decides the result. The reboot itself must be answered with 200. A 401 at either step
    // leaves errno 1. In a step, {"", true} means no reply with the connection held open, and {""}
    // means closed without one.
    const struct {
        const char* name;
        std::vector<HttpStep> steps;
        bool ok;
        bool refused;       // errno 1
        size_t requests;    // how many the device received
    } cases[] = {
        {"address refused: no reboot", {{Reply(401, "Unauthorized")}}, false, true, 1},
        {"reboot refused", {{Reply(200, "OK")}, {Reply(401, "Unauthorized")}}, false, true, 2},
        {"address 404: no reboot", {{Reply(404, "Not Found")}}, false, false, 1},
        {"address 204 counts as failure", {{Reply(204, "No Content", "")}}, false, false, 1},
        {"HTTP/1.0 reply counts as failure", {{"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"}},
         false, false, 1},
        {"reboot 500", {{Reply(200, "OK")}, {Reply(500, "Internal Server Error")}}, false, false, 2},
        {"address unanswered: the reboot still goes out",
         {{"", true}, {Reply(200, "OK")}}, true, false, 2},
        {"address closed without reply: the reboot still goes out",
         {{""}, {Reply(200, "OK")}}, true, false, 2},
        {"reboot unanswered", {{Reply(200, "OK")}, {"", true}}, false, false, 2},
        // The reply is complete at its Content-Length although the device keeps the connection.
        {"complete replies on open connections",
         {{Reply(200, "OK"), true}, {Reply(200, "OK"), true}}, true, false, 2},
        // Without a Content-Length only the close ends a reply.
        {"reply without length, then close",
         {{Reply(200, "OK", "OK", false)}, {Reply(200, "OK", "OK", false)}}, true, false, 2},
        {"reboot reply without length on an open connection times out",
         {{Reply(200, "OK")}, {Reply(200, "OK", "OK", false), true}}, false, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer(c.steps);
        int err = 0;
        EXPECT_EQ(Run(SetIpXml(peer.Port()), err), c.ok);
        // A refusal has its own errno so that a caller can tell wrong credentials from other
        // failures. For those no particular value is promised, just not 1.
        if (c.refused)
            EXPECT_EQ(err, 1);
        else
            EXPECT_NE(err, 1);
        EXPECT_EQ(peer.Requests().size(), c.requests);
    }
}

TEST_F(HikSetIpTest, NoDeviceListening)
{
    // A port of this host where nothing listens.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding to port 0 and closing again yields a port number that was free a moment ago, so
    // connecting to it is refused at once instead of timing out.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const unsigned short port = ntohs(a.sin_port);
    close(s);

    LogCapture log;
    int err = 0;
    // A failed connection for the address request is treated like silence, so the reboot is still
    // attempted; its failure makes the result false.
    EXPECT_FALSE(Run(SetIpXml(port), err));
    EXPECT_NE(err, 1);
    // Both requests tried; each connection failure has its line.
    EXPECT_EQ(log.Lines("Connect to 127.0.0.1 fail").size(), 2u);
}

TEST_F(HikSetIpTest, UnsafeOrUnusableRequestsAreRefusedBeforeAnyConnection)
{
    // The peer would answer both requests with 200, so an entry let through by mistake would
    // succeed and be recorded.
    HttpPeer peer({{Reply(200, "OK")}, {Reply(200, "OK")}});
    const std::string port = std::to_string(peer.Port());
    // A valid port for the later entries, so that the host text or the size is what gets them
    // refused.
    const std::string p = " port=\"" + port + "\"";
    // A port has to be a number from 1 to 65535. The XML parser turns &#13;&#10; into a real line
    // break, which would start a new header line. For the body, 1000 digits plus the surrounding
    // elements pass 1023. For the request, Base64 turns every 3 bytes into 4 characters, so 7000
    // characters of password become more than 9300.
    const std::vector<std::string> refused = {
        "",
        "not xml",
        "<other/>",
        "<searchSetIP oldIpAddr=\"127.0.0.1\" port=\"x\"/>",
        "<searchSetIP oldIpAddr=\"127.0.0.1\" port=\"70000\"/>",
        "<searchSetIP oldIpAddr=\"127.0.0.1\" port=\"0\"/>",
        "<searchSetIP oldIpAddr=\"127.0.0.1\" port=\"-80\"/>",
        // The host text goes into the Host header: only a numeric address is taken.
        "<searchSetIP oldIpAddr=\"127.0.0.1&#13;&#10;X-Injected: 1\"" + p + "/>",
        "<searchSetIP oldIpAddr=\"localhost\"" + p + "/>",
        "<searchSetIP" + p + "/>",
        // A body over 1023 characters.
        "<searchSetIP oldIpAddr=\"127.0.0.1\"" + p + " ipAddr=\"" + std::string(1000, '1') + "\"/>",
        // A request over 8191 characters.
        "<searchSetIP oldIpAddr=\"127.0.0.1\"" + p + " password=\"" + std::string(7000, 'p') + "\"/>",
    };
    for (const std::string& xml : refused) {
        // Cut to 120 characters because two entries are thousands of characters or close to it,
        // which would flood the output of a failure.
        SCOPED_TRACE(xml.substr(0, 120));
        int err = 0;
        EXPECT_FALSE(Run(xml, err));
        EXPECT_NE(err, 1);
    }
    errno = 0;
    EXPECT_FALSE(m_Search.SetDevIP(nullptr, nullptr));
    // Checked once after all entries: none of them may have opened a connection.
    EXPECT_TRUE(peer.Requests().empty());
}

// Address values that would add elements to the body (or that no device could take) are refused
// before any connection, with EINVAL.
TEST_F(HikSetIpTest, BodyValuesThatAreNoAddressesAreRefused)
{
    HttpPeer peer({{Reply(200, "OK")}, {Reply(200, "OK")}});
    const std::string head = "<searchSetIP userName=\"admin\" password=\"admin12345\" oldIpAddr=\"127.0.0.1\" port=\"" +
                             std::to_string(peer.Port()) + "\" ";
    const std::string cases[] = {
        "ipAddr=\"1.2.3.4&lt;/ipAddress&gt;&lt;addressingType&gt;dynamic\" maskAddr=\"255.0.0.0\"",
        "ipAddr=\"1.2.3.4\" maskAddr=\"a&amp;b\"",
        "ipAddr=\"\" maskAddr=\"255.0.0.0\"",  // a fixed address without its text
    };
    for (const std::string& attrs : cases) {
        SCOPED_TRACE(attrs);
        int err = 0;
        EXPECT_FALSE(Run(head + attrs + "/>", err));
        EXPECT_EQ(err, EINVAL);
    }
    EXPECT_TRUE(peer.Requests().empty());
    // Dynamic addressing carries the empty texts as they are.
    int err = 0;
    EXPECT_TRUE(Run(head + "dhcpSwitch=\"true\" ipAddr=\"\" maskAddr=\"\"/>", err));
    const std::vector<std::string> req = peer.Requests();
    ASSERT_EQ(req.size(), 2u);
    const std::string body = req[0].substr(req[0].find("\r\n\r\n") + 4);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(body.c_str()), tinyxml2::XML_SUCCESS) << body;
    const tinyxml2::XMLElement* root = doc.FirstChildElement("IPAddress");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->FirstChildElement("addressingType")->GetText(), "dynamic");
    EXPECT_EQ(root->FirstChildElement("ipAddress")->GetText(), nullptr);
}

// Credentials longer than a fixed Base64 field are sent whole, never cut.
TEST_F(HikSetIpTest, LongCredentialsAreSentWhole)
{
    HttpPeer peer({{Reply(200, "OK")}, {Reply(200, "OK")}});
    // 20 + 13 + 30 = 63 characters. With "installer:" in front that is 73 bytes, which Base64
    // turns into 25 groups of 4, or 100 characters, ending in "==".
    const std::string password = std::string(20, 'p') + "-long-secret-" + std::string(30, 'q');
    int err = 0;
    EXPECT_TRUE(Run(SetIpXml(peer.Port(), "", "installer", password), err));
    // base64.b64encode(b"installer:" + b"p"*20 + b"-long-secret-" + b"q"*30) in Python.
    const char* basic =
        "aW5zdGFsbGVyOnBwcHBwcHBwcHBwcHBwcHBwcHBwLWxvbmctc2VjcmV0LXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcQ==";
    const std::vector<std::string> req = peer.Requests();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0], AddressRequest(peer.Port(), kBodyStatic, basic));
    EXPECT_EQ(req[1], RebootRequest(peer.Port(), basic));
}

// Every exchange outcome, with every diagnostic level on and standard output captured: no line
// holds the password or the Basic credentials.
TEST_F(HikSetIpTest, NoCredentialInAnyDiagnosticOrOutputLine)
{
    const std::string password = "Sup3r-S3cret!";
    // base64.b64encode(b"admin:Sup3r-S3cret!") in Python.
    const std::string basic = "YWRtaW46U3VwM3ItUzNjcmV0IQ==";
    LogCapture log;
    // Flushed before the switch, so output already buffered goes to the real standard output and
    // not into the file.
    fflush(stdout);
    char path[] = "/tmp/hik-stdout-XXXXXX";
    const int out = mkstemp(path);
    ASSERT_GE(out, 0);
    // Keeps the real standard output open under another number, since dup2 replaces descriptor 1.
    const int saved = dup(STDOUT_FILENO);
    dup2(out, STDOUT_FILENO);

    // One script for each kind of ending: success, refused credentials, no answer to either
    // request, and an error status for the address.
    std::vector<std::vector<HttpStep>> scripts = {
        {{Reply(200, "OK")}, {Reply(200, "OK")}},
        {{Reply(401, "Unauthorized")}},
        {{"", true}, {"", true}},
        {{Reply(500, "Error")}},
    };
    for (const auto& steps : scripts) {
        HttpPeer peer(steps);
        int err = 0;
        Run(SetIpXml(peer.Port(), "", "admin", password), err);
        ASSERT_GE(peer.Requests().size(), 1u);
        EXPECT_NE(peer.Requests()[0].find(basic), std::string::npos);  // it did go to the device
    }
    int err = 0;
    Run(SetIpXml(1, "", "admin", password), err);  // nothing listens on port 1

    // Flushed before descriptor 1 is switched back; text still in stdio's buffer would otherwise
    // miss the file and escape the check.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string printed;
    // The redirected descriptor shares its file position with this one, so after the writes it
    // stands at the end and must be moved back before reading.
    lseek(out, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(n));
    close(out);
    unlink(path);

    std::vector<std::string> lines = log.Lines();
    // The captured output is checked as one more line, by the same rules as the diagnostics.
    lines.push_back(printed);
    // Without this the loop below could pass simply because nothing had been logged.
    EXPECT_FALSE(log.Lines().empty());  // the diagnostics were on
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find(password), std::string::npos) << l;
        EXPECT_EQ(l.find(basic), std::string::npos) << l;
        // The header name is looked for as well, which would reveal a request being printed even
        // if its credentials were cut or changed.
        EXPECT_EQ(l.find("Authorization"), std::string::npos) << l;
    }
}

}  // namespace
