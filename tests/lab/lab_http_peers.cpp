// Every HTTP client of the library against web servers that answer in each shape a device may
// use: HTTP/1.0, keep-alive chunked, keep-alive with Content-Length, close-delimited, and never.
// The shapes come from a peer written from the HTTP rules (sim/http_shape_peer.py) and from a
// real server (lighttpd: a CGI answered with Content-Length or, streamed, chunked; both on a
// connection kept open). For each case and protocol the set-IP (or activation) result and the
// time it took are checked: a reply that has ended must end the exchange, long before the
// time-out that only a silent device may use.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "devdovrel.h"
#include "dovrel_searchandnotifysdk.h"
#include "dhdevicesearch.h"
#include "hikdevicesearch.h"
#include "labns.h"
#include "onvifdevsearch.h"
#include "specodevicesearch.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kHostIp = "10.99.7.1";
const char* const kDeviceIp = "10.99.7.2";
const uint16_t kPort = 8080;

enum Proto { HIK, SPECO, DAHUA, ONVIF, ACTIVATION, PROTO_COUNT };
const char* const kProtoName[PROTO_COUNT] = {"Hikvision", "Speco", "Dahua", "ONVIF", "activation"};
// The time-out of one exchange of each protocol, in ms.
const int kExchangeTimeoutMs[PROTO_COUNT] = {5000, 1500, 5000, 8000, 5000};

std::string SetIPXml(const char* series)
{
    return std::string("<searchSetIP serialNo=\"00:11:22:33:44:55\" productSeries=\"") + series +
           "\" userName=\"admin\" password=\"admin12345\" oldIpAddr=\"" + kDeviceIp +
           "\" ipAddr=\"10.99.7.50\" maskAddr=\"255.255.255.0\" route=\"10.99.7.1\" port=\"" +
           std::to_string(kPort) + "\" dhcpSwitch=\"false\"/>";
}

// One set-IP (or activation) on the calling thread; the result and the time it took.
bool RunProto(Proto p, long& ms)
{
    const auto t0 = Clock::now();
    bool ok = false;
    switch (p) {
    case HIK: {
        CHIKDevSearch s;
        ok = s.SetDevIP(nullptr, SetIPXml("HIKVISION").c_str());
        break;
    }
    case SPECO: {
        CSPECODevSearch s;
        ok = s.SetDevIP(nullptr, SetIPXml("SPECO").c_str());
        break;
    }
    case DAHUA: {
        CDHDeviceSearch s;
        ok = s.SetDevIP(nullptr, SetIPXml("DAHUA").c_str());
        break;
    }
    case ONVIF: {
        COnvifDevSearch s;
        ok = s.SetDevIP(nullptr, SetIPXml("ONVIF").c_str());
        break;
    }
    case ACTIVATION: {
        CDevDovrel engine;
        ok = engine.ActiveDevice(kDeviceIp, std::to_string(kPort).c_str(), "<config/>");
        break;
    }
    default:
        break;
    }
    ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    return ok;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits (event-based, bounded) until something accepts connections on the device's port.
bool WaitForListener()
{
    for (int i = 0; i < 500; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, kDeviceIp, &to.sin_addr);
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct PeerCase {
    const char* name;
    const char* shape;      // http_shape_peer.py shape; nullptr: lighttpd
    bool lighttpdStreamed;  // lighttpd: stream the CGI's output (chunked) instead of a length
    bool answers;           // the peer answers at all
    // lighttpd answers the activation request 400 at once: the request's second line is a
    // single blank, which RFC 9112 servers refuse (obsolete line folding).
    bool refusesActivation;
};

const PeerCase kPeerCases[] = {
    {"HTTP/1.0, close-delimited", "http10", false, true, false},
    {"HTTP/1.1 chunked, kept open", "chunked", false, true, false},
    {"HTTP/1.1 Content-Length, kept open", "length", false, true, false},
    {"HTTP/1.1 close-delimited", "close", false, true, false},
    {"lighttpd CGI, Content-Length, kept open", nullptr, false, true, true},
    {"lighttpd CGI streamed (chunked), kept open", nullptr, true, true, true},
    {"never answers", "never", false, false, false},
};

// What a device that never answers gives: Speco counts a request that went out whole and met
// silence as done (the device may have moved already); the others fail.
const bool kSilentResult[PROTO_COUNT] = {false, true, false, false, false};

class HttpPeersLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        RequireRoot();
        if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is needed for the peer";
        m_Host = m_Lab.AddNamespace("h");
        m_Device = m_Lab.AddNamespace("d");
        ASSERT_FALSE(m_Host.empty() || m_Device.empty());
        ASSERT_TRUE(m_Lab.AddVeth(m_Host, "e0", m_Device, "e0"));
        ASSERT_TRUE(m_Lab.Ip(m_Host, {"addr", "add", std::string(kHostIp) + "/24", "dev", "e0"}));
        ASSERT_TRUE(m_Lab.Ip(m_Device, {"addr", "add", std::string(kDeviceIp) + "/24", "dev", "e0"}));
        ASSERT_TRUE(m_Lab.Up(m_Host, "e0") && m_Lab.Up(m_Device, "e0"));
        char dir[] = "/tmp/dovrel_http_peers_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_Dir = dir;
    }
    void TearDown() override
    {
        if (!m_Dir.empty()) labns::Run({"rm", "-rf", m_Dir});
    }

    // lighttpd serving every path with one CGI: "OK", or a SOAP envelope under /onvif/.
    bool StartLighttpd(bool streamed, labns::BgProcess*& proc)
    {
        const std::string cgi = m_Dir + "/reply.cgi";
        std::ofstream(cgi) << "#!/bin/sh\n"
                              "cat > /dev/null\n"
                              "printf 'Content-Type: text/xml\\r\\n\\r\\n'\n"
                              "case \"$REQUEST_URI\" in\n"
                              "/onvif/*) printf '<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">' ;"
                              " sleep 0.1 ;"
                              " printf '<s:Body><tds:GetNetworkInterfacesResponse xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
                              "<tds:NetworkInterfaces token=\"eth0\"/></tds:GetNetworkInterfacesResponse></s:Body></s:Envelope>' ;;\n"
                              "*) printf 'O' ; sleep 0.1 ; printf 'K\\r\\n' ;;\n"
                              "esac\n";
        if (chmod(cgi.c_str(), 0755) != 0) return false;
        const std::string conf = m_Dir + "/lighttpd.conf";
        std::ofstream(conf) << "server.document-root = \"" << m_Dir << "\"\n"
                            << "server.bind = \"" << kDeviceIp << "\"\n"
                            << "server.port = " << kPort << "\n"
                            << "server.modules = ( \"mod_rewrite\", \"mod_cgi\" )\n"
                            << "url.rewrite-once = ( \"^/.*\" => \"/reply.cgi\" )\n"
                            << "cgi.assign = ( \".cgi\" => \"\" )\n"
                            << (streamed ? "server.stream-response-body = 2\n" : "");
        proc = &m_Lab.Start(m_Device, {labns::FindProgram("lighttpd"), "-D", "-f", conf}, m_Dir + "/lighttpd.log");
        return true;
    }

    labns::Lab m_Lab;
    std::string m_Host, m_Device, m_Dir;
};

TEST_F(HttpPeersLab, EveryProtocolEndsEachReplyShapeAtItsEnd)
{
    const bool haveLighttpd = labns::FindProgram("lighttpd") != "lighttpd";
    std::string table = "case                                         ";
    for (const char* n : kProtoName) table += std::string(n) + "        ";
    table += "\n";
    for (const PeerCase& c : kPeerCases) {
        SCOPED_TRACE(c.name);
        if (c.shape == nullptr && !haveLighttpd) {
            ADD_FAILURE() << "lighttpd is not installed (scripts/deps.txt)";
            continue;
        }
        labns::BgProcess* peer = nullptr;
        const std::string log = m_Dir + "/peer-" + std::to_string(&c - kPeerCases) + ".log";
        if (c.shape != nullptr) {
            peer = &m_Lab.Start(m_Device,
                                {"/usr/bin/python3", std::string(DOVREL_LAB_DIR) + "/sim/http_shape_peer.py", "--addr",
                                 kDeviceIp, "--port", std::to_string(kPort), "--shape", c.shape},
                                log);
        } else {
            ASSERT_TRUE(StartLighttpd(c.lighttpdStreamed, peer));
        }
        {
            labns::ScopedNetns in(m_Host);
            ASSERT_TRUE(in.ok());
            ASSERT_TRUE(WaitForListener()) << ReadFile(log) << ReadFile(m_Dir + "/lighttpd.log");
            char line[96];
            std::snprintf(line, sizeof line, "%-45s", c.name);
            table += line;
            for (int p = 0; p < PROTO_COUNT; ++p) {
                SCOPED_TRACE(kProtoName[p]);
                long ms = 0;
                const bool ok = RunProto(static_cast<Proto>(p), ms);
                std::snprintf(line, sizeof line, "%-5s %6ld ms  ", ok ? "true" : "false", ms);
                table += line;
                if (c.answers) {
                    EXPECT_EQ(ok, !(p == ACTIVATION && c.refusesActivation));
                    // The reply ended the exchange: well before even one exchange's time-out.
                    EXPECT_LT(ms, kExchangeTimeoutMs[p] / 2);
                } else {
                    EXPECT_EQ(ok, kSilentResult[p]);
                }
            }
            table += "\n";
        }
        if (c.shape != nullptr) {
            const std::string requests = ReadFile(log);
            // Hikvision sends its reboot after the address request was answered (or not at all).
            EXPECT_NE(requests.find("REQ PUT /Network/interfaces/1/ipAddress"), std::string::npos) << requests;
            EXPECT_NE(requests.find("REQ PUT /ISAPI/System/reboot"), std::string::npos) << requests;
            EXPECT_NE(requests.find("REQ GET /config.cgi?mode=set&IP_Address=10.99.7.50"), std::string::npos)
                << requests;
            EXPECT_NE(requests.find("REQ GET /cgi-bin/configManager.cgi?action=setConfig"), std::string::npos)
                << requests;
            EXPECT_NE(requests.find("REQ POST /onvif/device_service"), std::string::npos) << requests;
            EXPECT_NE(requests.find("REQ POST /ActiveDeviceConfig"), std::string::npos) << requests;
        }
        peer->Stop();
    }
    std::printf("%s", table.c_str());
}

// ---- UPnP: the description fetch in every shape, the SSDP location header in any case --------

class UpnpReports {
public:
    static void OnXml(char* mac, char*, int state, const char*, void* user, const char*)
    {
        auto* self = static_cast<UpnpReports*>(user);
        std::lock_guard<std::mutex> g(self->m_Lock);
        if (state == DEV_STATE_ONLINE && mac != nullptr) self->m_Online.push_back(mac);
        self->m_Cond.notify_all();
    }
    bool WaitOnline(const std::string& mac, int timeoutMs)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (const std::string& m : m_Online)
                if (m == mac) return true;
            return false;
        });
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    std::vector<std::string> m_Online;
};

TEST_F(HttpPeersLab, UpnpDescriptionInEveryShapeAndLocationInAnyCase)
{
    ASSERT_TRUE(m_Lab.Ip(m_Host, {"route", "add", "224.0.0.0/4", "dev", "e0"}));
    const struct {
        const char* shape;
        const char* header;  // the SSDP answer's location header name
        bool reported;
    } cases[] = {
        {"length", "LOCATION", true},
        {"length", "Location", true},
        {"length", "location", true},  // as GSSDP-based devices write it
        {"http10", "location", true},
        {"chunked", "Location", true},
        {"close", "LOCATION", true},
        {"never", "LOCATION", false},
    };
    CorveltSetTimeScaleForTest(5);  // a search pass every 2 s
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.shape) + " / " + c.header);
        const std::string log = m_Dir + "/upnp-" + c.shape + "-" + c.header + ".log";
        labns::BgProcess& peer =
            m_Lab.Start(m_Device,
                        {"/usr/bin/python3", std::string(DOVREL_LAB_DIR) + "/sim/http_shape_peer.py", "--addr",
                         kDeviceIp, "--port", std::to_string(kPort), "--shape", c.shape, "--ssdp", c.header},
                        log);
        {
            labns::ScopedNetns in(m_Host);
            ASSERT_TRUE(in.ok());
            ASSERT_TRUE(WaitForListener()) << ReadFile(log);
            UpnpReports reports;
            const unsigned int h =
                DOVREL_SEARCH_AND_NOTIFY_Start_Search(UpnpReports::OnXml, nullptr, &reports, SEARCH_PROTOCOL_UPNP, 10);
            ASSERT_NE(h, 0u);
            if (c.reported) {
                EXPECT_TRUE(reports.WaitOnline("SHAPE-1", 30000)) << ReadFile(log);
            } else {
                // The description was asked for, and a device that never answers is not reported.
                for (int i = 0; i < 1500 && ReadFile(log).find("REQ GET /desc.xml") == std::string::npos; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_NE(ReadFile(log).find("REQ GET /desc.xml"), std::string::npos) << ReadFile(log);
                EXPECT_FALSE(reports.WaitOnline("SHAPE-1", 1000));
            }
            DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
        }
        const std::string requests = ReadFile(log);
        EXPECT_NE(requests.find("SSDP " + std::string(kHostIp)), std::string::npos) << requests;
        if (c.reported) {
            EXPECT_NE(requests.find("REQ GET /desc.xml"), std::string::npos) << requests;
        }
        peer.Stop();
    }
    CorveltSetTimeScaleForTest(1);
}

}  // namespace
