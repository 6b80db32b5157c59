// Every HTTP client of the library against web servers that answer in each shape a device may
// use: HTTP/1.0, keep-alive chunked, keep-alive with Content-Length, close-delimited, and never.
// The shapes come from a peer written from the HTTP rules (sim/http_shape_peer.py) and from a
// real server (lighttpd: a CGI answered with Content-Length or, streamed, chunked; both on a
// connection kept open). For each case and protocol the set-IP (or activation) result and the
// time it took are checked: a reply that has ended must end the exchange, long before the
// time-out that only a silent device may use.
//
// The lab is the two-LAN lab of the kit (labkit.h): the library in the host namespace (e1
// 10.99.1.1, e2 10.99.2.1), the web server in a device namespace on LAN 1.
#include "labkit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "corvelt.h"
#include "devdovrel.h"
#include "dovrel_searchandnotifysdk.h"
#include "dhdevicesearch.h"
#include "hikdevicesearch.h"
#include "onvifdevsearch.h"
#include "specodevicesearch.h"

namespace {

using Clock = std::chrono::steady_clock;
using labkit::ReadFile;

const char* const kHostIp = labtopo::kHostIp[0];
const char* const kDeviceIp = "10.99.1.12";
const uint16_t kPort = 8080;

enum Proto { HIK, SPECO, DAHUA, ONVIF, ACTIVATION, PROTO_COUNT };
const char* const kProtoName[PROTO_COUNT] = {"Hikvision", "Speco", "Dahua", "ONVIF", "activation"};
// The time-out of one exchange of each protocol, in ms.
const int kExchangeTimeoutMs[PROTO_COUNT] = {5000, 1500, 5000, 8000, 5000};

std::string SetIPXml(const char* series)
{
    return std::string("<searchSetIP serialNo=\"00:11:22:33:44:55\" productSeries=\"") + series +
           "\" userName=\"admin\" password=\"admin12345\" oldIpAddr=\"" + kDeviceIp +
           "\" ipAddr=\"10.99.1.50\" maskAddr=\"255.255.255.0\" route=\"" + kHostIp + "\" port=\"" +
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

class HttpPeersLab : public labkit::LabTest {
protected:
    void SetUp() override
    {
        LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (access(labtopo::kPython, X_OK) != 0) GTEST_SKIP() << labtopo::kPython << " is needed for the peer";
        m_Device = AddDevice(1, "d", kDeviceIp);
        ASSERT_FALSE(m_Device.empty());
        m_Dir = Topo().TempDir();
        ASSERT_TRUE(EnterHost());
    }

    // The HTTP shape peer (sim/http_shape_peer.py) on the device's port; null when it did not start.
    labns::BgProcess* StartShapePeer(const std::vector<std::string>& args, const std::string& log)
    {
        std::vector<std::string> argv = {labtopo::kPython, labkit::SimPath("http_shape_peer.py"), "--addr", kDeviceIp,
                                         "--port", std::to_string(kPort)};
        argv.insert(argv.end(), args.begin(), args.end());
        return StartPeer(m_Device, argv, log);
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
        proc = StartPeer(m_Device, {labns::FindProgram("lighttpd"), "-D", "-f", conf}, m_Dir + "/lighttpd.log");
        return proc != nullptr;
    }

    std::string m_Device, m_Dir;
};

TEST_F(HttpPeersLab, EveryProtocolEndsEachReplyShapeAtItsEnd)
{
    CorveltSetTimeScaleForTest(1);  // the exchanges' time-outs in real time: the check is to end before them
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
            peer = StartShapePeer({"--shape", c.shape}, log);
            ASSERT_NE(peer, nullptr);
        } else {
            ASSERT_TRUE(StartLighttpd(c.lighttpdStreamed, peer));
        }
        {
            ASSERT_TRUE(labkit::WaitListening(kDeviceIp, kPort))
                << ReadFile(log) << ReadFile(m_Dir + "/lighttpd.log");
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
            EXPECT_NE(requests.find("REQ GET /config.cgi?mode=set&IP_Address=10.99.1.50"), std::string::npos)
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

TEST_F(HttpPeersLab, UpnpDescriptionInEveryShapeAndLocationInAnyCase)
{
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
        labns::BgProcess* peer = StartShapePeer({"--shape", c.shape, "--ssdp", c.header}, log);
        ASSERT_NE(peer, nullptr);
        {
            ASSERT_TRUE(labkit::WaitListening(kDeviceIp, kPort)) << ReadFile(log);
            labkit::Recorder& reports = NewRecorder();
            const labkit::Match online = labkit::Xml("SHAPE-1", DEV_STATE_ONLINE);
            const unsigned int h = Start(reports, labkit::Callbacks::XmlOnly, SEARCH_PROTOCOL_UPNP, 10);
            ASSERT_NE(h, 0u);
            if (c.reported) {
                EXPECT_TRUE(reports.Wait(online, nullptr, 30000)) << ReadFile(log);
            } else {
                // The description was asked for, and a device that never answers is not reported.
                EXPECT_TRUE(labkit::WaitFor(
                    [&] { return ReadFile(log).find("REQ GET /desc.xml") != std::string::npos; }, 30000))
                    << ReadFile(log);
                EXPECT_FALSE(reports.Wait(online, nullptr, 1000));
            }
            Stop(h);
        }
        const std::string requests = ReadFile(log);
        EXPECT_NE(requests.find("SSDP " + std::string(kHostIp)), std::string::npos) << requests;
        if (c.reported) {
            EXPECT_NE(requests.find("REQ GET /desc.xml"), std::string::npos) << requests;
        }
        peer->Stop();
    }
}

}  // namespace
