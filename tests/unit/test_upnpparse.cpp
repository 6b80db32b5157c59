// UPnP answer parsing: SSDP answers and their LOCATION, the completeness of a description
// answer, the fetch rule for the answering address, the description document and the report
// built from it. The answers are shaped like those of real peers (miniupnpd, minidlna) and of
// the two known camera kinds, with malformed and hostile variants.
#include "upnpsearch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <tinyxml2.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// SSDP answers

struct LocationCase {
    const char* name;
    std::string answer;
    // 0 stands for a search answer, even one whose LOCATION is missing or unusable; -1 stands for
    // text that is no 200 answer, such as a NOTIFY or a 404. In the -1 cases the expected parts
    // are empty, although the text does carry a LOCATION line.
    int result;
    // The parts fail one by one: a port of 99999 leaves the address in place but gives port 0 and
    // no path. An empty text or a 0 therefore means "not found", and the caller has to look at
    // each part, not at the result alone.
    const char* ip;
    int port;
    const char* path;
};

// Ends each line with CR LF and then adds an empty line, which is what closes a header block. The
// list passed in must therefore not hold the closing empty line itself.
std::string Crlf(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s + "\r\n";
}

const std::string kMiniupnpd = Crlf({"HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=120",
                                      "ST: upnp:rootdevice",
                                      "USN: uuid:0a0b0c0d-1111-2222-3333-444455556666::upnp:rootdevice",
                                      "EXT:", "SERVER: Debian/7.3.0 UPnP/1.1 MiniUPnPd/2.3.1",
                                      "LOCATION: http://10.99.2.12:49152/rootDesc.xml",
                                      "OPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01",
                                      "01-NLS: 1798273549", "BOOTID.UPNP.ORG: 1798273549",
                                      "CONFIGID.UPNP.ORG: 1337"});
const std::string kMinidlna = Crlf({"HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=70",
                                     "DATE: Sat, 26 Dec 2026 08:23:18 GMT", "ST: upnp:rootdevice",
                                     "USN: uuid:12345678-aaaa-bbbb-cccc-0123456789ab::upnp:rootdevice",
                                     "EXT:", "SERVER: Debian DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.0",
                                     "LOCATION: http://10.99.1.11:8200/rootDesc.xml",
                                     "Content-Length: 0"});

// The expected texts are pointers to string literals, which live as long as the program, while the
// answers are owned strings because some are put together at run time. The vector can thus be
// returned by value without leaving a pointer to a local.
std::vector<LocationCase> LocationCases()
{
    // 200 characters is well beyond the 63 that the path keeps. The cut must give a shortened path
    // and still leave address and port filled in, unlike the overlong address run, which clears
    // all three parts.
    const std::string longPath(200, 'p');
    return {
        {"miniupnpd", kMiniupnpd, 0, "10.99.2.12", 49152, "rootDesc.xml"},
        {"minidlna", kMinidlna, 0, "10.99.1.11", 8200, "rootDesc.xml"},
        {"camera", "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.64:8000/upnpdevicedesc.xml\r\n\r\n",
         0, "192.168.1.64", 8000, "upnpdevicedesc.xml"},
        {"line feeds only", "HTTP/1.1 200 OK\nST: upnp:rootdevice\nLOCATION: http://1.2.3.4:80/d.xml\n\n",
         0, "1.2.3.4", 80, "d.xml"},
        {"header name in mixed case",
         "HTTP/1.1 200 OK\r\nLocation: http://1.2.3.4:80/d.xml\r\n\r\n", 0, "1.2.3.4", 80, "d.xml"},
        {"header name in lower case (GSSDP)",
         "HTTP/1.1 200 OK\r\nlocation: http://1.2.3.5:81/e.xml\r\n\r\n", 0, "1.2.3.5", 81, "e.xml"},
        {"no LOCATION line", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", 0, "", 0, ""},
        {"a NOTIFY is no answer",
         "NOTIFY * HTTP/1.1\r\nLOCATION: http://1.2.3.4:80/d.xml\r\nNTS: ssdp:alive\r\n\r\n", -1, "",
         0, ""},
        {"an error answer is no answer", "HTTP/1.1 404 Not Found\r\nLOCATION: http://1.2.3.4:80/d\r\n\r\n",
         -1, "", 0, ""},
        {"no port: port 0, no path", "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/d.xml\r\n\r\n", 0,
         "1.2.3.4", 0, ""},
        {"the last LOCATION line counts, with its own cleared parts",
         "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4:80/a.xml\r\nX-LOCATION: http://5.6.7.8\r\n\r\n",
         0, "5.6.7.8", 0, ""},
        {"a host name is no address", "HTTP/1.1 200 OK\r\nLOCATION: http://cam.local:80/d.xml\r\n\r\n",
         0, "80", 0, ""},
        {"port above 65535", "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4:99999/d.xml\r\n\r\n", 0,
         "1.2.3.4", 0, ""},
        {"address run longer than its field",
         "HTTP/1.1 200 OK\r\nLOCATION: http://" + std::string(300, '1') + ":80/d.xml\r\n\r\n", 0, "",
         0, ""},
        {"path cut to 63 characters",
         "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4:80/" + longPath + "\r\n\r\n", 0, "1.2.3.4", 80,
         "ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"},
        {"path ends at a blank or control character",
         "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4:80/a.xml HTTP/1.1\r\n\r\n", 0, "1.2.3.4", 80,
         "a.xml"},
        {"path ends at a control character",
         std::string("HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4:80/a\x01GET /b\r\n\r\n"), 0,
         "1.2.3.4", 80, "a"},
    };
}

// One receiver parses all the answers in turn while the output record is new for each, so a value
// carried over from the case before would show up as a wrong part in the next one.
TEST(UpnpSsdpAnswer, LocationOfEachAnswer)
{
    CUPNPRecvMsg receiver;
    for (const LocationCase& c : LocationCases()) {
        SCOPED_TRACE(c.name);
        // ParseSearchResponse takes a writable char pointer, so it gets a copy of the answer. The
        // copy needs its own ending zero, since the range of a std::string from begin to end does
        // not include one.
        std::vector<char> buffer(c.answer.begin(), c.answer.end());
        buffer.push_back('\0');
        _upnpLocation out;
        EXPECT_EQ(receiver.ParseSearchResponse(buffer.data(), out), c.result);
        // The read is limited to the width of the field, so a missing zero shows as a failed
        // comparison and not as a read into the memory behind it. A full field would give strnlen
        // equal to sizeof, which the last two checks refuse.
        EXPECT_STREQ(std::string(out.ip, strnlen(out.ip, sizeof out.ip)).c_str(), c.ip);
        EXPECT_EQ(out.port, c.port);
        EXPECT_STREQ(std::string(out.path, strnlen(out.path, sizeof out.path)).c_str(), c.path);
        // Every field stays zero-ended within its width.
        EXPECT_LT(strnlen(out.ip, sizeof out.ip), sizeof out.ip);
        EXPECT_LT(strnlen(out.path, sizeof out.path), sizeof out.path);
    }
}

// The rule compares the address text of a LOCATION with the binary address of the sender. Each
// refused pair breaks one condition, while the accepted pair shows that a port other than 80, here
// 49152, is no obstacle.
TEST(UpnpSsdpAnswer, DescriptionIsFetchedOnlyFromTheAddressThatAnswered)
{
    auto loc = [](const char* ip, uint16_t port) {
        _upnpLocation l;
        // strncpy fills the rest of its range with zeros, so these short addresses end properly.
        // The last byte of the field is outside that range and keeps what the record was created
        // with.
        std::strncpy(l.ip, ip, sizeof l.ip - 1);
        l.port = port;
        return l;
    };
    // Gives the address in network byte order, the form in which a socket reports a sender.
    // Because the structure starts zeroed, a text that inet_pton refuses would come out as 0, the
    // value used below for an unknown sender.
    auto addr = [](const char* ip) {
        in_addr a{};
        inet_pton(AF_INET, ip, &a);
        return a.s_addr;
    };
    EXPECT_TRUE(CUPNPRecvMsg::IsFetchAllowed(loc("10.99.2.12", 49152), addr("10.99.2.12")));
    // A LOCATION that points elsewhere (another host, loopback, another LAN) is not followed.
    EXPECT_FALSE(CUPNPRecvMsg::IsFetchAllowed(loc("10.99.2.13", 80), addr("10.99.2.12")));
    EXPECT_FALSE(CUPNPRecvMsg::IsFetchAllowed(loc("127.0.0.1", 80), addr("10.99.2.12")));
    EXPECT_FALSE(CUPNPRecvMsg::IsFetchAllowed(loc("169.254.169.254", 80), addr("10.99.2.12")));
    // Unusable values: no port, no address, not a dotted quad, unknown sender.
    EXPECT_FALSE(CUPNPRecvMsg::IsFetchAllowed(loc("10.99.2.12", 0), addr("10.99.2.12")));
    EXPECT_FALSE(CUPNPRecvMsg::IsFetchAllowed(loc("", 80), addr("10.99.2.12")));
    EXPECT_FALSE(CUPNPRecvMsg::IsFetchAllowed(loc("80", 80), addr("0.0.0.80")));
    EXPECT_FALSE(CUPNPRecvMsg::IsFetchAllowed(loc("10.99.2", 80), addr("10.99.0.2")));
    EXPECT_FALSE(CUPNPRecvMsg::IsFetchAllowed(loc("10.99.2.12", 80), 0));
}

// ---------------------------------------------------------------------------------------------
// Description answers

TEST(UpnpDescriptionAnswer, Completeness)
{
    // The body is 22 bytes long: 6 for the opening tag, 9 for the device element and 7 for the
    // closing tag. The chunked cases rely on this, because their size line "16" is hexadecimal for
    // 22; a changed body needs a changed size line.
    const std::string body = "<root><device/></root>";
    const std::string len = std::to_string(body.size());
    struct Case {
        const char* name;
        std::string text;
        // -1 asks for more data, and a positive value is the number of body bytes that belong to
        // the answer. 0 means that no usable length was found, so the reader has to go on until
        // the close; a declared length of 0 gives the same value.
        int result;
    };
    // In the complete chunked case the framing counts as body: 4 bytes for "16" and its line end,
    // 22 of content, 2 for the line end after it and 5 for the last chunk, so 33, or 22 + 11. The
    // short case drops 3 bytes and leaves 19 of the 22 declared.
    const std::vector<Case> cases = {
        {"headers not complete", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", -1},
        {"complete", "HTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\n\r\n" + body,
         static_cast<int>(body.size())},
        {"upper-case header", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + len + "\r\n\r\n" + body,
         static_cast<int>(body.size())},
        {"body still short", "HTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\n\r\n" + body.substr(3),
         -1},
        {"body longer than declared: the rest is not this answer's",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" + body, 3},
        {"lower-case header", "HTTP/1.1 200 OK\r\ncontent-length: " + len + "\r\n\r\n" + body,
         static_cast<int>(body.size())},
        {"chunked, last chunk missing",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n16\r\n" + body, -1},
        {"chunked, complete: the body as sent",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n16\r\n" + body + "\r\n0\r\n\r\n",
         static_cast<int>(body.size()) + 11},
        {"no length: the close ends it", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n" + body, 0},
        {"declared 0 with an empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
        {"a length in the body is no header",
         "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nContent-Length: 3\r\nabc", 0},
        {"absurd length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CUPNPRecvMsg::IsHttpComplete(c.text.c_str()), c.result);
    }
}

// The scan starts at the first digit and does not need a scheme in front. A port that is missing,
// not a number or above 65535 does not make it fail: the address is still good and the port stays
// as the caller set it.
TEST(UpnpDescriptionAnswer, UrlAddressScan)
{
    struct Case {
        const char* text;
        bool ok;
        const char* ip;
        int port;
    };
    // 65535 and 65536 are the two sides of the port range. The run of 20 digits in the last case
    // would need 21 bytes with its ending zero, one more than the address field has, so it is
    // refused and not cut.
    const std::vector<Case> cases = {
        {"http://192.168.1.64:8080/", true, "192.168.1.64", 8080},
        {"http://192.168.1.64/", true, "192.168.1.64", 80},
        {"192.168.1.64:81", true, "192.168.1.64", 81},  // nothing before the first digit
        {"http://10.0.0.1:65535", true, "10.0.0.1", 65535},
        {"http://10.0.0.1:65536/", true, "10.0.0.1", 80},
        {"http://10.0.0.1:http/", true, "10.0.0.1", 80},
        {"/index.html", false, "", 80},
        {"", false, "", 80},
        {"http://12345678901234567890/", false, "", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char ip[20];
        // Filling the field with a letter proves that the scan ends the text itself. In the
        // failing cases it also proves that the field is set to an empty text and not left as it
        // was.
        std::memset(ip, 'x', sizeof ip);
        // The caller supplies the default port, and the scan overwrites it when it finds a valid
        // one. That is why the cases without a usable port expect 80.
        uint16_t port = 80;
        EXPECT_EQ(CUPNPSearch::ScanUrlAddress(c.text, ip, port), c.ok);
        EXPECT_STREQ(ip, c.ip);
        EXPECT_EQ(port, c.port);
    }
}

// ---------------------------------------------------------------------------------------------
// Description documents and the reports made from them

struct Report {
    // Owned copies, so a report can be examined after the callback has returned, whatever becomes
    // of the buffers that were passed in.
    std::string mac, ip, xml;
    int state;
    // The interface name is kept as a flag because it may be null, and a std::string cannot be
    // built from a null pointer. The three texts above have no such flag: the callback has to be
    // given real strings for them.
    bool nicNull;
};

// Held by both callbacks while they record and by TakeReports while it empties the list. The list
// outlives a single test, so the fixture clears it before each run.
std::mutex g_Lock;
std::vector<Report> g_Reports;
// Counted apart from the XML reports because the expected number is always 0: the searcher accepts
// an info callback but does not call it for descriptions.
int g_InfoCalls = 0;

void XmlCb(char* mac, char* ip, int state, const char* xml, void*, const char* nic)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({mac, ip, xml, state, nic == nullptr});
}

void InfoCb(char*, char*, int, const _deviceInfo*, void*, const char*)
{
    std::lock_guard<std::mutex> g(g_Lock);
    ++g_InfoCalls;
}

// Hands over the reports collected since the last call and leaves the list empty. Tests use it in
// two ways: to examine the news of one step, and, with the result ignored, to drop earlier reports
// so that a later count covers just what follows.
std::vector<Report> TakeReports()
{
    std::lock_guard<std::mutex> g(g_Lock);
    std::vector<Report> r;
    r.swap(g_Reports);
    return r;
}

// A searcher without threads: its start only prepares the run, the test makes the ticks.
class CManualUpnp : public CUPNPSearch {
public:
    // The stop belongs in this destructor and not in a base one: while this body runs, virtual
    // calls still reach the overrides of this class, and afterwards they no longer do.
    ~CManualUpnp() { StopThreadForExit(); }
    bool Search_StartAuto() override
    {
        BeginRun();
        return true;
    }
    void Age() { CheckDevTimeout(); }
    // Ticks take the place of time. Parsing a description stores the current value in lastSeen,
    // and Age compares the two, so a test can let a device grow old by setting a number instead of
    // waiting.
    void SetTick(int t) { m_TickCount.Exchange(t); }
};

// The defaults describe a camera that is accepted, so a test changes just the field it is about.
// The values go into the document unescaped, which lets a test pass entities such as &amp; but
// also means that a bare < would break the XML.
struct Description {
    std::string serviceType = "urn:schemas-upnp-org:service:EmbeddedNetDeviceControl:1";
    std::string manufacturer = "HIKVISION";
    std::string udn = "uuid:Upnp-ABC";
    std::string presentationURL = "http://192.168.1.64:8080/";
    std::string modelName = "DS-2CD2032-I";
    std::string modelNumber = "DS-2CD2032";
    bool declaration = false;
    // Puts an unrelated service in front of the known one. Such a description is expected to be
    // refused although the right service is there, since the first service in the list decides.
    bool otherServiceFirst = false;
};

std::string Body(const Description& d)
{
    std::string s;
    if (d.declaration) s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
         "<specVersion><major>1</major><minor>0</minor></specVersion>\n"
         "<device>\n"
         "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>\n"
         "<friendlyName>cam</friendlyName>\n";
    // An empty manufacturer leaves the whole element out, as does an empty presentationURL further
    // down. The tests for missing elements depend on this; an element that is present but empty
    // cannot be made with this function.
    if (!d.manufacturer.empty()) s += "<manufacturer>" + d.manufacturer + "</manufacturer>\n";
    s += "<modelName>" + d.modelName + "</modelName>\n";
    s += "<modelNumber>" + d.modelNumber + "</modelNumber>\n";
    s += "<UDN>" + d.udn + "</UDN>\n";
    s += "<serviceList>\n";
    if (d.otherServiceFirst)
        s += "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
             "</service>\n";
    s += "<service><serviceType>" + d.serviceType + "</serviceType><serviceId>urn:upnp-org:serviceId:x"
         "</serviceId></service>\n</serviceList>\n";
    if (!d.presentationURL.empty())
        s += "<presentationURL>" + d.presentationURL + "</presentationURL>\n";
    s += "</device>\n</root>\n";
    return s;
}

// The length is taken from the finished body, so header and content agree whatever fields a test
// has changed.
std::string Answer(const Description& d)
{
    const std::string body = Body(d);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The fields of a report document, read with tinyxml2.
struct Doc {
    bool parsed = false;
    // The odd starting values tell a missing element from an empty one. Both would read as "", so
    // "?" and "none" remain when the element is not there, and "" shows that it was there without
    // text.
    std::string itemTypeIp = "?", ip, mask = "none", dataPort, httpPort;
    std::vector<std::string> productInfoOrder;
    std::string mac, devName, productModel, productSeries, seriesType, factoryName = "none";
    bool cdata = false;
    int items = 0;
};

// Text that is not well-formed returns with parsed still false, so a test has to check that flag
// first. A document with another root returns with parsed set and the starting values untouched.
Doc ReadDoc(const std::string& text)
{
    Doc d;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.c_str()) != tinyxml2::XML_SUCCESS) return d;
    d.parsed = true;
    // GetText gives null for an element without text, and building a string from null is
    // undefined. Missing and empty elements therefore both become "" here.
    auto txt = [](const tinyxml2::XMLElement* e) {
        return std::string(e && e->GetText() ? e->GetText() : "");
    };
    const tinyxml2::XMLElement* root = doc.FirstChildElement("multicastSearchResult");
    if (!root) return d;
    const tinyxml2::XMLElement* ipAddr = root->FirstChildElement("tcpIp")->FirstChildElement("ipAddr");
    const tinyxml2::XMLElement* itemType = ipAddr->FirstChildElement("itemType");
    // The report has two places for an address: one under itemType, which is expected to be
    // present but empty, and one under item, which holds the device's address. They are read
    // separately so that a mix-up shows.
    if (itemType && itemType->FirstChildElement("ip")) d.itemTypeIp = txt(itemType->FirstChildElement("ip"));
    for (const tinyxml2::XMLElement* it = ipAddr->FirstChildElement("item"); it;
         it = it->NextSiblingElement("item"))
        ++d.items;
    const tinyxml2::XMLElement* item = ipAddr->FirstChildElement("item");
    if (item) {
        d.ip = txt(item->FirstChildElement("ip"));
        if (item->FirstChildElement("mask")) d.mask = txt(item->FirstChildElement("mask"));
    }
    const tinyxml2::XMLElement* port = root->FirstChildElement("port");
    d.dataPort = txt(port->FirstChildElement("dataPort"));
    d.httpPort = txt(port->FirstChildElement("httpPort"));
    const tinyxml2::XMLElement* info = root->FirstChildElement("productInfo");
    // Names are collected in document order, because a test compares the whole sequence. An added,
    // missing or moved element fails it even when the single values are right.
    for (const tinyxml2::XMLElement* e = info->FirstChildElement(); e; e = e->NextSiblingElement())
        d.productInfoOrder.push_back(e->Name());
    d.mac = txt(info->FirstChildElement("mac"));
    d.devName = txt(info->FirstChildElement("devName"));
    const tinyxml2::XMLElement* model = info->FirstChildElement("productModel");
    d.productModel = txt(model);
    if (model && model->Attribute("factoryName")) d.factoryName = model->Attribute("factoryName");
    // GetText returns the same characters for plain text and for a CDATA section, so the text node
    // itself has to be asked. devName and productModel carry text taken from the peer, which has
    // to arrive escaped and not wrapped.
    for (const tinyxml2::XMLElement* e : {info->FirstChildElement("devName"), model}) {
        if (e && e->FirstChild() && e->FirstChild()->ToText() && e->FirstChild()->ToText()->CData())
            d.cdata = true;
    }
    const tinyxml2::XMLElement* series = info->FirstChildElement("productSeries");
    d.productSeries = txt(series);
    if (series && series->Attribute("type")) d.seriesType = series->Attribute("type");
    return d;
}

// googletest builds a new fixture object for each test, so each one starts with an empty device
// map. The report list and the info counter are global and have to be reset by hand.
class UpnpDescriptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TakeReports();
        g_InfoCalls = 0;
        // Both callbacks are registered, so a zero in the info counter means that the searcher
        // chose not to call it and not that there was nothing to call.
        m_Search.Search_Start(7, XmlCb, InfoCb, nullptr, 0);
    }
    void TearDown() override { m_Search.Search_Stop(7); }

    CManualUpnp m_Search;
};

TEST_F(UpnpDescriptionTest, HikvisionDescriptionIsReportedWithItsFields)
{
    m_Search.ParseDescription(Answer(Description()).c_str());
    const std::vector<Report> r = TakeReports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].state, DEV_STATE_ONLINE);
    // The default UDN is "uuid:Upnp-ABC". Taking "uuid:" off the front leaves "Upnp-ABC", and
    // taking "Upnp-" off that leaves ABC, which serves as map key and as the reported mac.
    EXPECT_EQ(r[0].mac, "ABC");
    EXPECT_EQ(r[0].ip, "192.168.1.64");
    EXPECT_TRUE(r[0].nicNull);
    EXPECT_EQ(g_InfoCalls, 0);

    const Doc d = ReadDoc(r[0].xml);
    ASSERT_TRUE(d.parsed) << r[0].xml;
    EXPECT_EQ(d.itemTypeIp, "");
    EXPECT_EQ(d.items, 1);
    EXPECT_EQ(d.ip, "192.168.1.64");
    EXPECT_EQ(d.mask, "none");
    // A description has one port, that of the presentationURL, and the report gives it twice, as
    // data port and as HTTP port.
    EXPECT_EQ(d.dataPort, "8080");
    EXPECT_EQ(d.httpPort, "8080");
    EXPECT_EQ(d.productInfoOrder,
              (std::vector<std::string>{"mac", "devName", "productModel", "productSeries"}));
    EXPECT_EQ(d.mac, "ABC");
    // The names cross over here: devName is filled from modelName and productModel from
    // modelNumber. The series is the name of the recognised kind and not the manufacturer text, as
    // the Dahua case shows, where "General" becomes "DAHUA".
    EXPECT_EQ(d.devName, "DS-2CD2032-I");
    EXPECT_EQ(d.productModel, "DS-2CD2032");
    EXPECT_EQ(d.productSeries, "HIKVISION");
    EXPECT_EQ(d.seriesType, "productSeries");
    EXPECT_EQ(d.factoryName, "none");
    EXPECT_FALSE(d.cdata);

    _upnpDevInfo rec;
    ASSERT_TRUE(m_Search.GetDevice("ABC", rec));
    EXPECT_EQ(rec.devType, UPNP_DEV_HIKVISION);
    EXPECT_EQ(rec.port, 8080);

    // The _deviceInfo form (nothing reports it).
    _deviceInfo info;
    // The record is initialised before it is filled, so the fields that a UPnP description has no
    // value for are not left undefined.
    InitDeviceInfo(info);
    m_Search.FillDeviceInfo(info, rec);
    EXPECT_EQ(info.ip, inet_addr("192.168.1.64"));
    EXPECT_EQ(info.dataPort, 8080);
    EXPECT_STREQ(info.mac, "ABC");
    EXPECT_STREQ(info.devName, "DS-2CD2032-I");
    EXPECT_STREQ(info.productSeries, "HIKVISION");
    EXPECT_STREQ(info.productModel, "DS-2CD2032");  // 10 of at most 15
}

// Service type and manufacturer have to match as a pair, with the exact letter case. Each refused
// case starts from the accepted defaults and spoils one thing, so the refusal can be traced to
// that one change.
TEST_F(UpnpDescriptionTest, KindsAndRejectedDescriptions)
{
    struct Case {
        const char* name;
        Description d;
        bool taken;
        // For a refused case the key, series and port are fillers: the loop goes on to the next
        // case before it reads them.
        const char* key;
        const char* series;
        int port;
    };
    std::vector<Case> cases;
    {
        Description d;
        d.serviceType = "urn:schemas-upnp-org:service:Dummy:1";
        d.manufacturer = "General";
        d.udn = "uuid:4c2ac5e3-0000-1000-8000-00112233aabb";
        // Without a port in the URL the HTTP default applies, so this case expects 80 in the
        // report. Its UDN has just the "uuid:" prefix, and the rest becomes the key unchanged.
        d.presentationURL = "http://10.1.1.108/";
        cases.push_back({"Dahua without a port", d, true, "4c2ac5e3-0000-1000-8000-00112233aabb",
                         "DAHUA", 80});
    }
    {
        Description d;
        d.declaration = true;
        cases.push_back({"with an XML declaration", d, true, "ABC", "HIKVISION", 8080});
    }
    {
        Description d;
        d.manufacturer = "hikvision";
        cases.push_back({"manufacturer in lower case", d, false, "", "", 0});
    }
    {
        Description d;
        d.otherServiceFirst = true;
        cases.push_back({"another service first", d, false, "", "", 0});
    }
    {
        Description d;
        d.manufacturer = "General";  // the Dahua manufacturer with the Hikvision service
        cases.push_back({"crossed pair", d, false, "", "", 0});
    }
    {
        Description d;
        d.manufacturer.clear();
        cases.push_back({"no manufacturer", d, false, "", "", 0});
    }
    {
        Description d;
        d.presentationURL.clear();
        cases.push_back({"no presentationURL", d, false, "", "", 0});
    }
    {
        Description d;
        d.presentationURL = "/index.asp";
        cases.push_back({"relative presentationURL", d, false, "", "", 0});
    }
    {
        Description d;
        // The 1 in the host name gives a search for the first digit something to start at, which
        // the relative URL above lacks. It must still not pass for an address.
        d.presentationURL = "http://cam1.local/";
        cases.push_back({"presentationURL with a name", d, false, "", "", 0});
    }
    {
        Description d;
        d.presentationURL = "http://" + std::string(500, '9') + "/";
        cases.push_back({"address run longer than its field", d, false, "", "", 0});
    }
    {
        Description d;
        // "uuid:" is looked for first and does not stand at the front, so it stays; then "Upnp-"
        // does and is removed. Checking in the other order, or repeating the checks, would give
        // XYZ instead of uuid:XYZ.
        d.udn = "Upnp-uuid:XYZ";  // only a leading "Upnp-" goes, the "uuid:" inside stays
        cases.push_back({"prefixes only at the very start", d, true, "uuid:XYZ", "HIKVISION", 8080});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Accepted devices stay in the map from one case to the next. Without the clearing, the
        // count of 0 in a refused case would fail after an accepted one, and a repeated key such
        // as ABC would not count as new.
        m_Search.ClearDevList();
        TakeReports();
        m_Search.ParseDescription(Answer(c.d).c_str());
        const std::vector<Report> r = TakeReports();
        if (!c.taken) {
            EXPECT_TRUE(r.empty());
            EXPECT_EQ(m_Search.GetDeviceCount(), 0u);
            continue;
        }
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].mac, c.key);
        const Doc d = ReadDoc(r[0].xml);
        EXPECT_EQ(d.productSeries, c.series);
        EXPECT_EQ(d.dataPort, std::to_string(c.port));
    }
}

TEST_F(UpnpDescriptionTest, MalformedAnswersAreIgnored)
{
    // This body is accepted when it comes whole and behind headers, so the two answers made from
    // it fail for the missing headers and for the cut alone.
    const std::string body = Body(Description());
    const std::vector<std::string> answers = {
        "",
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n",  // no body at all
        body,                                          // no headers: the body is never found
        "HTTP/1.1 200 OK\r\n\r\nnot xml at all <<<",
        "HTTP/1.1 200 OK\r\n\r\n" + body.substr(0, body.size() / 2),
        "HTTP/1.1 200 OK\r\n\r\n<root><device><manufacturer>HIKVISION</manufacturer></device></root>",
    };
    for (const std::string& a : answers) {
        m_Search.ParseDescription(a.c_str());
    }
    m_Search.ParseDescription(nullptr);
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_EQ(m_Search.GetDeviceCount(), 0u);
}

TEST_F(UpnpDescriptionTest, LongAndHostileTextsAreCutAndKeepTheDocumentWellFormed)
{
    Description d;
    d.udn = "uuid:" + std::string(100, 'U');
    // Decoded, the name starts with A&B <x>, a blank, a control character and ]]>, followed by the
    // N's. It covers characters that need escaping, one that XML 1.0 does not allow at all, and
    // the sequence that would close a CDATA section early.
    d.modelName = "A&amp;B &lt;x&gt; &#1;]]&gt;" + std::string(300, 'N');
    d.modelNumber = std::string(200, 'M');
    m_Search.ParseDescription(Answer(d).c_str());
    const std::vector<Report> r = TakeReports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].mac, std::string(63, 'U'));
    const Doc doc = ReadDoc(r[0].xml);
    ASSERT_TRUE(doc.parsed) << r[0].xml;
    EXPECT_EQ(doc.devName.size(), 127u - 1u);  // 127 characters less the dropped control one
    // The cut comes first: 12 decoded characters and 115 N's make 127. The control character is
    // then left out of the report, so 126 remain and the first N moves up to the twelfth place.
    EXPECT_EQ(doc.devName.substr(0, 12), "A&B <x> ]]>N");
    EXPECT_EQ(doc.productModel, std::string(127, 'M'));
    // The map key is the whole UDN; the record keeps 63 characters of it.
    _upnpDevInfo rec;
    // Lookups need the full 100 characters, while the reported mac comes from the record and has
    // 63. For such a long UDN the two differ.
    ASSERT_TRUE(m_Search.GetDevice(std::string(100, 'U'), rec));
    EXPECT_EQ(std::string(rec.udn), std::string(63, 'U'));
}

// Covers the whole life of a known device: the first description reports it as online, a repeated
// one is silent, and a changed one is reported once with the new values.
TEST_F(UpnpDescriptionTest, UnchangedGivesNothingChangedGivesStateThree)
{
    Description d;
    for (int i = 0; i < 3; ++i) m_Search.ParseDescription(Answer(d).c_str());
    std::vector<Report> r = TakeReports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].state, DEV_STATE_ONLINE);

    // A later tick alone is no change.
    m_Search.SetTick(5);
    m_Search.ParseDescription(Answer(d).c_str());
    EXPECT_TRUE(TakeReports().empty());
    _upnpDevInfo rec;
    ASSERT_TRUE(m_Search.GetDevice("ABC", rec));
    // The tick is stored although nothing was reported. The equality of two records does count
    // lastSeen, so deciding on a change by plainly comparing the stored record with the new one
    // would have given a report here.
    EXPECT_EQ(rec.lastSeen, 5u);

    struct Change {
        const char* name;
        void (*apply)(Description&);
        const char* field;
    };
    const Change changes[] = {
        {"modelName", [](Description& x) { x.modelName = "renamed"; }, "renamed"},
        {"modelNumber", [](Description& x) { x.modelNumber = "M2"; }, "M2"},
        {"address", [](Description& x) { x.presentationURL = "http://192.168.1.65:8080/"; },
         "192.168.1.65"},
        {"port", [](Description& x) { x.presentationURL = "http://192.168.1.65:81/"; }, "81"},
        {"kind", [](Description& x) {
             // Service and manufacturer change together, because one without the other is a
             // crossed pair, which is refused and would give no report at all.
             x.serviceType = "urn:schemas-upnp-org:service:Dummy:1";
             x.manufacturer = "General";
         }, "DAHUA"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        c.apply(d);
        m_Search.ParseDescription(Answer(d).c_str());
        r = TakeReports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].state, DEV_STATE_CHANGED);
        EXPECT_NE(r[0].xml.find(c.field), std::string::npos) << r[0].xml;
        // The same answer again must be silent, which proves that the new values were stored and
        // not just reported.
        m_Search.ParseDescription(Answer(d).c_str());
        EXPECT_TRUE(TakeReports().empty());
    }
    // The UDN stayed the same throughout, so even the change of kind updated the one record and
    // did not add a second.
    EXPECT_EQ(m_Search.GetDeviceCount(), 1u);
}

// The device is seen at tick 0. At tick 11 its age is 11, which is still allowed; at tick 12 it is
// 12, more than 11, and the device is removed and reported as offline.
TEST_F(UpnpDescriptionTest, AgeingAfterMoreThanElevenTicks)
{
    m_Search.SetTick(0);
    m_Search.ParseDescription(Answer(Description()).c_str());
    // Drops the online report, so the empty list after the loop speaks for the ageing alone.
    TakeReports();
    for (int t = 1; t <= 11; ++t) {
        m_Search.SetTick(t);
        m_Search.Age();
    }
    EXPECT_TRUE(TakeReports().empty());
    m_Search.SetTick(12);
    m_Search.Age();
    const std::vector<Report> r = TakeReports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].state, DEV_STATE_OFFLINE);
    EXPECT_EQ(r[0].mac, "ABC");
    EXPECT_EQ(m_Search.GetDeviceCount(), 0u);
    // Known again: new.
    m_Search.ParseDescription(Answer(Description()).c_str());
    // at() throws when the list is empty, so a missing report fails the test instead of reading
    // past the end.
    EXPECT_EQ(TakeReports().at(0).state, DEV_STATE_ONLINE);
}

TEST_F(UpnpDescriptionTest, NoReplayNoInfoCallbackNoReportWhileStopped)
{
    m_Search.ParseDescription(Answer(Description()).c_str());
    TakeReports();
    // A second handle gets nothing for the known device, only later news.
    m_Search.Search_Start(8, XmlCb, InfoCb, nullptr, 0);
    EXPECT_TRUE(TakeReports().empty());
    Description d;
    d.modelName = "other";
    m_Search.ParseDescription(Answer(d).c_str());
    // One change gives one report per registered XML callback, here for handles 7 and 8.
    EXPECT_EQ(TakeReports().size(), 2u);  // state 3 to both handles
    // An info-only handle receives nothing.
    m_Search.Search_Start(9, nullptr, InfoCb, nullptr, 0);
    d.modelName = "third";
    m_Search.ParseDescription(Answer(d).c_str());
    // Still two although three handles are registered: handle 9 has no XML callback, and its info
    // callback is not used in place of it.
    EXPECT_EQ(TakeReports().size(), 2u);
    EXPECT_EQ(g_InfoCalls, 0);
    // Handle 7 stays registered. The silence checked below is therefore due to the stopped run and
    // not to a lack of receivers.
    m_Search.Search_Stop(8);
    m_Search.Search_Stop(9);
    // While stopping nothing is reported.
    m_Search.Search_StopAuto();
    // A new model name would be reported as a change during a run, so an unchanged description
    // would prove nothing here.
    d.modelName = "fourth";
    m_Search.ParseDescription(Answer(d).c_str());
    EXPECT_TRUE(TakeReports().empty());
}

TEST(UpnpSearchValues, NoSetIpAndNoDeviceLimit)
{
    CManualUpnp s;
    EXPECT_FALSE(s.SetDevIP(nullptr, "<x/>"));
    char mac[] = "ABC";
    EXPECT_FALSE(s.SetDevIP(mac, nullptr));
    EXPECT_FALSE(s.Search_Unsupported(nullptr));
    // A limit of 0 does not stop the map from growing.
    s.Search_Start(1, XmlCb, nullptr, nullptr, 0);
    // Each round has its own UDN, from dev0 to dev49, so each one adds a device and a report. With
    // a repeated UDN the round would just update a record.
    for (int i = 0; i < 50; ++i) {
        Description d;
        d.udn = "uuid:dev" + std::to_string(i);
        s.ParseDescription(Answer(d).c_str());
    }
    EXPECT_EQ(s.GetDeviceCount(), 50u);
    EXPECT_EQ(TakeReports().size(), 50u);
    s.Search_Stop(1);
}

// The first comparison of two fresh records requires that creating one sets the compared fields;
// leftover memory would make the result random.
TEST(UpnpSearchValues, RecordEqualityTakesEveryField)
{
    _upnpDevInfo a, b;
    EXPECT_EQ(a.devType, UPNP_DEV_NONE);
    EXPECT_TRUE(a == b);
    b.lastSeen = 1;
    EXPECT_FALSE(a == b);
    // Copying a back before each change keeps the two records different in a single field, so each
    // check shows that this field alone is enough to make them unequal.
    b = a;
    b.port = 1;
    EXPECT_FALSE(a == b);
    b = a;
    b.modelName[0] = 'x';
    EXPECT_FALSE(a == b);
    b = a;
    b.devType = UPNP_DEV_DAHUA;
    EXPECT_FALSE(a == b);
}

}  // namespace
