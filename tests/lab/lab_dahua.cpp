// The Dahua search and set-IP end to end, through the exported functions, in the two-LAN lab
// (labkit.h): the library runs in the host namespace with e1 (10.99.1.1) and e2 (10.99.2.1),
// each on its own bridge; Dahua device simulators (sim/dahua_devsim.py, written from the wire
// description) answer from device namespaces on either bridge, and real web servers (lighttpd
// with mod_auth and mod_cgi, Apache with mod_auth_digest, mod_auth_basic and mod_cgi) stand in
// for the configuration CGI to check our Basic and Digest requests against servers that are not
// ours. A test whose server is not installed skips itself.
//
// The library's clocks run 10 times faster during searches (DOVREL_LAB_TIME_SCALE overrides it);
// set-IP exchanges run at real time so that their 5 s time-outs are real.
#include "labkit.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using labkit::Addr;
using labkit::At;
using labkit::Clock;
using labkit::Info;
using labkit::ReadFile;
using labkit::Report;
using labkit::Text;
using labkit::Xml;

std::string SetIPXml(const std::string& key, const std::string& oldIp, const std::string& newIp,
                     const std::string& user, const std::string& password, const std::string& port)
{
    std::string x = "<searchSetIP serialNo=\"" + key + "\" productSeries=\"DAHUA\" userName=\"" + user +
                    "\" password=\"" + password + "\" oldIpAddr=\"" + oldIp + "\" ipAddr=\"" + newIp +
                    "\" maskAddr=\"255.255.255.0\" route=\"10.99.1.1\" dhcpSwitch=\"false\"";
    if (!port.empty()) x += " port=\"" + port + "\"";
    return x + "/>";
}

// ---- The fixture -------------------------------------------------------------------------------

const char* const kMac1 = "02:44:48:01:00:01";
const char* const kKey1 = "024448010001";
const char* const kMac2 = "02:44:48:02:00:02";
const char* const kKey2 = "024448020002";
const char* const kMac3 = "02:44:48:03:00:03";
const char* const kKey3 = "024448030003";
const char* const kPassword = "Lab-Pw-91";

class LabDahua : public labkit::LabTest {
protected:
    LabDahua()
    {
        options.sim = "dahua_devsim.py";
        options.simArgs = {"--user", "admin", "--password", kPassword};
        options.protocol = SEARCH_PROTOCOL_DH;
    }
    labtopo::LabSim* Device(int lan, const std::string& tag, const std::string& ip, std::vector<std::string> args)
    {
        args.insert(args.end(), {"--ip", ip});
        return LabTest::Device(lan, tag, ip, args);
    }

    labkit::Recorder m_Rec;
};

// Each device is reported new under the adapter on which it was heard, never under the other,
// with the fields of its answer (also a device that answers by unicast, which may reach the other
// adapter's socket); a change of its port is reported as a change; a silent device is reported
// gone after 60 ticks.
TEST_F(LabDahua, DevicesUnderTheirAdaptersChangedAndGone)
{
    labtopo::LabSim* d1 = Device(1, "dh1", "10.99.1.11", {"--mac", kMac1, "--model", "DH-LAB-ONE", "--httpPort", "80"});
    ASSERT_NE(d1, nullptr);
    labtopo::LabSim* d2 =
        Device(2, "dh2", "10.99.2.12", {"--mac", kMac2, "--model", "DH-LAB-TWO", "--httpPort", "8080"});
    ASSERT_NE(d2, nullptr);
    // Answers by unicast to 10.99.1.1:37810, which only one of the sockets sharing the port gets.
    labtopo::LabSim* d3 = Device(1, "dh3", "10.99.1.14", {"--mac", kMac3, "--reply-to", "sender"});
    ASSERT_NE(d3, nullptr);

    Start(m_Rec);
    ASSERT_TRUE(m_Rec.Wait(Info(kKey1, DEV_STATE_ONLINE)) && m_Rec.Wait(Info(kKey2, DEV_STATE_ONLINE)) &&
                m_Rec.Wait(Info(kKey3, DEV_STATE_ONLINE)))
        << m_Rec.Describe();
    EXPECT_EQ(labkit::Select(m_Rec.All(), Xml(kKey3, DEV_STATE_ONLINE)).at(0).nic, "e1");

    const std::vector<Report> all = m_Rec.All();
    const Report x1 = labkit::Select(all, Xml(kKey1, DEV_STATE_ONLINE)).at(0);
    const Report i1 = labkit::Select(all, Info(kKey1, DEV_STATE_ONLINE)).at(0);
    const Report i2 = labkit::Select(all, Info(kKey2, DEV_STATE_ONLINE)).at(0);
    EXPECT_EQ(x1.nic, "e1");
    EXPECT_EQ(x1.ip, "10.99.1.11");
    EXPECT_EQ(i2.nic, "e2");
    EXPECT_EQ(i2.ip, "10.99.2.12");
    EXPECT_STREQ(i1.info.mac, kKey1);
    EXPECT_STREQ(i1.info.devName, "IPCamera");
    EXPECT_STREQ(i1.info.productSeries, "DAHUA");
    EXPECT_STREQ(i1.info.productModel, "DH-LAB-ONE");
    EXPECT_STREQ(i1.info.factoryName, "");
    EXPECT_STREQ(i1.info.nicName, "e1");
    EXPECT_EQ(i1.info.dataPort, 80);
    EXPECT_EQ(i1.info.ip, Addr("10.99.1.11"));
    EXPECT_EQ(i1.info.mask, 0u);
    EXPECT_EQ(i2.info.dataPort, 8080);
    EXPECT_STREQ(i2.info.productModel, "DH-LAB-TWO");

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(x1.doc.c_str()), tinyxml2::XML_SUCCESS) << x1.doc;
    const tinyxml2::XMLElement* root = doc.RootElement();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Name(), "multicastSearchResult");
    EXPECT_EQ(Text(At(root, "tcpIp/ipAddr/item/ip")), "10.99.1.11");
    EXPECT_EQ(Text(At(root, "tcpIp/ipAddr/item/mask")), "0.0.0.0");
    EXPECT_EQ(Text(At(root, "port/dataPort")), "80");
    EXPECT_EQ(Text(At(root, "port/httpPort")), "80");
    EXPECT_EQ(Text(At(root, "productInfo/mac")), kKey1);
    EXPECT_EQ(Text(At(root, "productInfo/productSeries")), "DAHUA");
    EXPECT_EQ(Text(At(root, "productInfo/devName")), "IPCamera");
    EXPECT_EQ(Text(At(root, "productInfo/productModel")), "DH-LAB-ONE");

    // The next answers are changes on the same adapter; then the new port.
    ASSERT_TRUE(m_Rec.Wait(Info(kKey1, DEV_STATE_CHANGED))) << m_Rec.Describe();
    ASSERT_TRUE(d1->CtlOk("set httpPort=8081"));
    ASSERT_TRUE(
        m_Rec.Wait(Info(kKey1, DEV_STATE_CHANGED).Where([](const Report& r) { return r.info.dataPort == 8081; })))
        << m_Rec.Describe();

    // Silent: gone under its adapter, after 60 ticks (about 12 passes).
    ASSERT_TRUE(d2->CtlOk("silent"));
    Report gone;
    ASSERT_TRUE(m_Rec.Wait(Xml(kKey2, DEV_STATE_OFFLINE), &gone, 120000)) << m_Rec.Describe();
    EXPECT_EQ(gone.nic, "e2");
    EXPECT_EQ(m_Rec.Count(Xml(kKey1, DEV_STATE_OFFLINE)), 0u);

    // Never under the other adapter.
    for (const Report& r : m_Rec.All()) {
        const char* want = (r.mac == kKey1 || r.mac == kKey3) ? "e1" : r.mac == kKey2 ? "e2" : nullptr;
        if (want != nullptr) {
            EXPECT_EQ(r.nic, want) << m_Rec.Describe();
        }
    }
    EXPECT_GE(d3->LinesWith("sent 1 answers to 10.99.1.1:37810").size(), 2u) << d3->Output();
    // Every probe a device saw came from the host's adapter on its own LAN.
    for (const labtopo::SimLine& l : d1->LinesWith("probe from"))
        EXPECT_EQ(l.text.find("probe from 10.99.1.1:37810 len=94"), 0u) << l.text;
    for (const labtopo::SimLine& l : d2->LinesWith("probe from"))
        EXPECT_EQ(l.text.find("probe from 10.99.2.1:37810 len=94"), 0u) << l.text;
}

// Set IP through the export against the simulators: Digest (the simulator checks it), Basic,
// both offered, a keep-alive device; refused credentials give false with errno 1, in both of the
// device's ways of refusing; the changed address is in the device's next answer.
TEST_F(LabDahua, SetIPThroughTheExport)
{
    labtopo::LabSim* d1 = Device(1, "dh1", "10.99.1.11", {"--mac", kMac1, "--auth", "digest", "--httpPort", "80"});
    ASSERT_NE(d1, nullptr);
    labtopo::LabSim* d2 = Device(2, "dh2", "10.99.2.12",
                                 {"--mac", kMac2, "--auth", "basic", "--httpPort", "8080", "--httpReply", "keepalive"});
    ASSERT_NE(d2, nullptr);

    // No Dahua search: refused before any exchange.
    EnterHost();
    EXPECT_FALSE(SetIP(SetIPXml(kKey1, "10.99.1.11", "10.99.1.50", "admin", kPassword, ""), "", true).ok);
    EXPECT_TRUE(d1->LinesWith("http from").empty());

    Start(m_Rec);
    ASSERT_TRUE(m_Rec.Wait(Info(kKey1, DEV_STATE_ONLINE)) && m_Rec.Wait(Info(kKey2, DEV_STATE_ONLINE)))
        << m_Rec.Describe();

    struct Step {
        const char* name;
        labtopo::LabSim* sim;
        const char* ctl;  // a change of the device first ("" none)
        std::string xml;
        bool ok;
        int err;
        const char* line;
    };
    const std::vector<Step> steps = {
        {"digest, wrong password", d1, "", SetIPXml(kKey1, "10.99.1.11", "10.99.1.50", "admin", "wrong", ""), false,
         1, "setip denied mac=02:44:48:01:00:01 auth=digest reason=credential"},
        {"digest, Invalid Authority", d1, "set denyStyle=invalid-authority",
         SetIPXml(kKey1, "10.99.1.11", "10.99.1.50", "admin", "wrong", "80"), false, 1,
         "setip denied mac=02:44:48:01:00:01 auth=digest reason=credential"},
        {"digest", d1, "", SetIPXml(kKey1, "10.99.1.11", "10.99.1.50", "admin", kPassword, ""), true, 0,
         "setip ok mac=02:44:48:01:00:01 auth=digest ip=10.99.1.50 mask=255.255.255.0 gateway=10.99.1.1 dhcp=false"},
        {"basic, keep-alive, wrong password", d2, "", SetIPXml(kKey2, "10.99.2.12", "10.99.2.60", "admin", "x", "8080"),
         false, 1, "setip denied mac=02:44:48:02:00:02 auth=basic reason=credential"},
        {"basic, keep-alive", d2, "", SetIPXml(kKey2, "10.99.2.12", "10.99.2.60", "admin", kPassword, "8080"), true, 0,
         "setip ok mac=02:44:48:02:00:02 auth=basic ip=10.99.2.60"},
        {"both offered", d2, "set auth=both", SetIPXml(kKey2, "10.99.2.12", "10.99.2.61", "admin", kPassword, "8080"),
         true, 0, "setip ok mac=02:44:48:02:00:02 auth=digest ip=10.99.2.61"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (*s.ctl != '\0') {
            ASSERT_TRUE(s.sim->CtlOk(s.ctl));
        }
        const size_t from = s.sim->LineCount();
        const auto t0 = Clock::now();
        const labkit::SetIPResult r = SetIP(s.xml, "", true);
        // Far below the two 5 s time-outs, which a keep-alive reply must not use up.
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(4000));
        EXPECT_EQ(r.ok, s.ok) << s.sim->Output();
        EXPECT_EQ(r.error, s.err);
        EXPECT_TRUE(s.sim->WaitLine(s.line, 10000, from)) << s.sim->Output();
    }
    // The new address is in the next answers.
    ASSERT_TRUE(m_Rec.Wait(Xml(kKey1, DEV_STATE_CHANGED).On("e1").Where([](const Report& r) {
        return r.ip == "10.99.1.50";
    }))) << m_Rec.Describe();
}

// ---- A real web server as the device's configuration CGI ---------------------------------------

const char* const kRealm = "Login to LABCAM";

// Writes a file; false on failure.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
    f.close();
    return f.good() && chmod(path.c_str(), mode) == 0;
}

// True once a TCP connection to ip:port succeeds (from the calling thread's namespace).
bool WaitListening(const char* ip, uint16_t port, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = Addr(ip);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The four set-IP calls against a web server on 10.99.1.13 with Digest on port 80 (the request
// carries no port, so the default is used) and Basic on port 8081, and the CGI log they leave:
// wrong passwords give false with errno 1, right ones true, and the CGI ran once for each
// accepted request with the user and the settings.
void CheckAgainstWebServer(const std::string& run, uint32_t scale)
{
    auto set = [scale](const std::string& xml) { return labkit::SetDevIP(xml, "", true, scale); };
    labkit::SetIPResult r = set(SetIPXml("any", "10.99.1.13", "10.99.1.77", "admin", "wrong", ""));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, 1);
    r = set(SetIPXml("any", "10.99.1.13", "10.99.1.77", "admin", kPassword, ""));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, 0);
    r = set(SetIPXml("any", "10.99.1.13", "10.99.1.78", "admin", "wrong", "8081"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, 1);
    r = set(SetIPXml("any", "10.99.1.13", "10.99.1.78", "admin", kPassword, "8081"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(ReadFile(run + "/cgi.log"),
              "admin action=setConfig&Network.eth0.DefaultGateway=10.99.1.1&Network.eth0.DhcpEnable=false&"
              "Network.eth0.IPAddress=10.99.1.77&Network.eth0.SubnetMask=255.255.255.0\n"
              "admin action=setConfig&Network.eth0.DefaultGateway=10.99.1.1&Network.eth0.DhcpEnable=false&"
              "Network.eth0.IPAddress=10.99.1.78&Network.eth0.SubnetMask=255.255.255.0\n");
}

class LabDahuaWeb : public LabDahua {
protected:
    // The web server's namespace on bridge 1, its folder with the htdigest file and the CGI that
    // records the user and the query it got. A Dahua search runs, so set-IP is allowed.
    void Prepare()
    {
        ASSERT_NE(Device(1, "dh1", "10.99.1.11", {"--mac", kMac1}), nullptr);
        m_WebNs = AddDevice(1, "web", "10.99.1.13");
        ASSERT_FALSE(m_WebNs.empty());
        m_Run = m_Topo->TempDir() + "/web";
        ASSERT_EQ(mkdir(m_Run.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_Run + "/www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_Run + "/www/cgi-bin").c_str(), 0755), 0);
        ASSERT_EQ(chmod(m_Topo->TempDir().c_str(), 0755), 0);  // Apache's children run as nobody
        // The htdigest line, by Python's hashlib.
        const labns::RunResult ha1 = labns::Run(
            {labtopo::kPython, "-c", "import hashlib, sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest())",
             std::string("admin:") + kRealm + ":" + kPassword});
        ASSERT_TRUE(ha1.ok()) << ha1.err;
        ASSERT_TRUE(WriteFile(m_Run + "/digest.pw", std::string("admin:") + kRealm + ":" + ha1.out.substr(0, 32) + "\n"));
        ASSERT_TRUE(WriteFile(m_Run + "/cgi.log", "", 0666));
        ASSERT_TRUE(WriteFile(m_Run + "/www/cgi-bin/configManager.cgi",
                              "#!/bin/sh\n"
                              "printf '%s %s\\n' \"$REMOTE_USER\" \"$QUERY_STRING\" >> '" + m_Run + "/cgi.log'\n"
                              "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                              "printf 'OK\\r\\n'\n",
                              0755));
    }
    // Starts the search and waits until both ports answer.
    void StartAndWait()
    {
        Start(m_Rec);
        ASSERT_TRUE(WaitListening("10.99.1.13", 80, 20000)) << ReadFile(m_Run + "/server.log");
        ASSERT_TRUE(WaitListening("10.99.1.13", 8081, 20000)) << ReadFile(m_Run + "/server.log");
    }

    std::string m_WebNs;
    std::string m_Run;
};

TEST_F(LabDahuaWeb, SetIPAgainstLighttpd)
{
    const std::string lighttpd = labns::FindProgram("lighttpd");
    if (access(lighttpd.c_str(), X_OK) != 0) GTEST_SKIP() << "lighttpd is not installed (Debian package lighttpd)";
    Prepare();
    for (const auto& [port, method] : {std::pair<int, const char*>{80, "digest"}, {8081, "basic"}}) {
        const std::string p = std::to_string(port);
        const std::string conf = m_Run + "/lighttpd-" + p + ".conf";
        ASSERT_TRUE(WriteFile(conf,
                              "var.run = \"" + m_Run + "\"\n"
                              "server.port = " + p + "\n"
                              "server.bind = \"10.99.1.13\"\n"
                              "server.document-root = var.run + \"/www\"\n"
                              "server.pid-file = var.run + \"/lighttpd-" + p + ".pid\"\n"
                              "server.errorlog = var.run + \"/server.log\"\n"
                              "server.modules = ( \"mod_auth\", \"mod_authn_file\", \"mod_cgi\" )\n"
                              "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = ( \".cgi\" => \"\" ) }\n"
                              "auth.backend = \"htdigest\"\n"
                              "auth.backend.htdigest.userfile = var.run + \"/digest.pw\"\n"
                              "auth.require = ( \"/cgi-bin/\" => ( \"method\" => \"" + std::string(method) +
                                  "\", \"realm\" => \"" + kRealm + "\", \"require\" => \"valid-user\" ) )\n"));
        ASSERT_TRUE(StartPeer(m_WebNs, {lighttpd, "-D", "-f", conf}, m_Run + "/server.log"));
    }
    StartAndWait();
    CheckAgainstWebServer(m_Run, Scale());
}

// Apache's mod_auth_digest (Digest on port 80) and mod_auth_basic (port 8081). Apache runs in a
// session of its own: in the foreground it signals its whole process group when it stops.
TEST_F(LabDahuaWeb, SetIPAgainstApache)
{
    const std::string apache = labns::FindProgram("apache2");
    const labns::RunResult mods = labns::Run({"dpkg", "-L", "apache2-bin"});
    const size_t at = mods.out.find("/mod_auth_digest.so");
    if (access(apache.c_str(), X_OK) != 0 || at == std::string::npos)
        GTEST_SKIP() << "apache2 is not installed (Debian package apache2)";
    const size_t lineStart = mods.out.rfind('\n', at) + 1;
    const std::string moddir = mods.out.substr(lineStart, at - lineStart);
    Prepare();
    const labns::RunResult pw = labns::Run({"htpasswd", "-cbB", m_Run + "/basic.pw", "admin", kPassword});
    ASSERT_TRUE(pw.ok()) << pw.err;
    ASSERT_EQ(chmod((m_Run + "/basic.pw").c_str(), 0644), 0);
    std::string conf = "ServerRoot \"" + m_Run + "\"\nServerName cam-sim\nListen 10.99.1.13:80\nListen 10.99.1.13:8081\n"
                       "PidFile \"" + m_Run + "/httpd.pid\"\nErrorLog \"" + m_Run + "/server.log\"\nLogLevel warn\n"
                       "User nobody\nGroup nogroup\nStartServers 1\nMinSpareServers 1\nMaxSpareServers 2\n";
    for (const char* mod : {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
                            "auth_digest", "alias", "cgi"})
        conf += std::string("LoadModule ") + mod + "_module \"" + moddir + "/mod_" + mod + ".so\"\n";
    conf += "DocumentRoot \"" + m_Run + "/www\"\nScriptAlias /cgi-bin/ \"" + m_Run + "/www/cgi-bin/\"\n"
            "<VirtualHost 10.99.1.13:80>\n<Location \"/cgi-bin/\">\nAuthType Digest\nAuthName \"" + std::string(kRealm) +
            "\"\nAuthDigestProvider file\nAuthUserFile \"" + m_Run + "/digest.pw\"\nAuthDigestQop auth\n"
            "Require valid-user\n</Location>\n</VirtualHost>\n"
            "<VirtualHost 10.99.1.13:8081>\n<Location \"/cgi-bin/\">\nAuthType Basic\nAuthName \"" + std::string(kRealm) +
            "\"\nAuthBasicProvider file\nAuthUserFile \"" + m_Run + "/basic.pw\"\nRequire valid-user\n</Location>\n"
            "</VirtualHost>\n";
    ASSERT_TRUE(WriteFile(m_Run + "/httpd.conf", conf));
    ASSERT_TRUE(StartPeer(m_WebNs, {apache, "-f", m_Run + "/httpd.conf", "-DFOREGROUND"}, m_Run + "/apache.log", true));
    StartAndWait();
    CheckAgainstWebServer(m_Run, Scale());
    if (HasFailure()) ADD_FAILURE() << ReadFile(m_Run + "/server.log") << ReadFile(m_Run + "/apache.log");
}

}  // namespace
