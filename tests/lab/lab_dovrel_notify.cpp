// The notify role end to end, through the exported functions, in the two-LAN lab (labtopo.h):
// the library runs in the host namespace with the adapters e1 (LAN 1) and e2 (LAN 2) and plays
// a device; the MHED client tool (sim/mhed_client.py, written from the wire tables) searches and
// sends requests from a client namespace on either LAN and prints what it hears as JSON lines.
#include "labtopo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dovrel_searchandnotifysdk.h"
#include "nicinfo.h"

namespace {

const int kWaitMs = 30000;  // deadline for one expected callback

std::string ClientPath() { return std::string(DOVREL_LAB_DIR) + "/sim/mhed_client.py"; }

uint32_t Addr(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

std::string MacText(const uint8_t* mac)
{
    char text[32];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::string Hex(const char* bytes, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
        s += b;
    }
    return s;
}

// The raw value of "key" in one flat JSON line of the client (strings without their quotes;
// the client's texts here are plain ASCII). Empty when the key is absent.
std::string Field(const std::string& line, const std::string& key)
{
    const std::string tag = "\"" + key + "\": ";
    const size_t at = line.find(tag);
    if (at == std::string::npos) return "";
    size_t p = at + tag.size();
    if (p < line.size() && line[p] == '"') {
        const size_t end = line.find('"', p + 1);
        return line.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
    }
    const size_t end = line.find_first_of(",}", p);
    return line.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

// Lines of the client output whose event is `event`.
std::vector<std::string> Events(const std::string& out, const std::string& event)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(start, nl - start);
        if (Field(line, "event") == event) lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

// ---- The host's side -----------------------------------------------------------------------------

struct HostState {
    std::mutex lock;
    std::condition_variable cond;
    std::string doc;
    struct SetIP {
        std::string mac;
        uint32_t ip, mask, gateway, dns1, dns2;
        std::string credentialText;  // as a host reads it: up to the zero
        std::string credentialHex;   // the 28 bytes of the field
    };
    std::vector<SetIP> setIP;
    std::vector<std::pair<std::string, std::string>> setMac;
    std::vector<std::pair<std::string, bool>> telnet;
    std::vector<std::string> telnetCredentials;
};
HostState g_Host;

bool OnInfo(char* buf, int size)
{
    std::lock_guard<std::mutex> g(g_Host.lock);
    snprintf(buf, static_cast<size_t>(size), "%s", g_Host.doc.c_str());
    return true;
}

void OnSetIP(char* mac, unsigned ip, unsigned mask, unsigned gateway, unsigned dns1, unsigned dns2, char* credential)
{
    std::lock_guard<std::mutex> g(g_Host.lock);
    g_Host.setIP.push_back({MacText(reinterpret_cast<uint8_t*>(mac)), ip, mask, gateway, dns1, dns2, credential,
                            Hex(credential, 28)});
    g_Host.cond.notify_all();
}

void OnSetMac(char* curMac, const char* newMac)
{
    std::lock_guard<std::mutex> g(g_Host.lock);
    g_Host.setMac.emplace_back(MacText(reinterpret_cast<uint8_t*>(curMac)),
                               MacText(reinterpret_cast<const uint8_t*>(newMac)));
    g_Host.cond.notify_all();
}

void OnTelnet(char* mac, char* credential, bool on)
{
    std::lock_guard<std::mutex> g(g_Host.lock);
    g_Host.telnet.emplace_back(MacText(reinterpret_cast<uint8_t*>(mac)), on);
    g_Host.telnetCredentials.emplace_back(credential);
    g_Host.cond.notify_all();
}

template <class Pred>
bool WaitHost(Pred pred)
{
    std::unique_lock<std::mutex> g(g_Host.lock);
    return g_Host.cond.wait_for(g, std::chrono::milliseconds(kWaitMs), pred);
}

// The lab, with client namespaces c1 (10.99.1.11, LAN 1) and c2 (10.99.2.12, LAN 2), the
// calling thread in the host namespace, and the host's adapter MACs. Ends the role (and the
// callbacks registered) before the namespaces go.
class NotifyLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "lab test skipped: it needs root to create network namespaces";
        topo = std::make_unique<labtopo::LabTopology>(labtopo::GTestReporter());
        ASSERT_TRUE(topo->ok());
        c1 = topo->AddDevice(1, "c1", "10.99.1.11");
        c2 = topo->AddDevice(2, "c2", "10.99.2.12");
        ASSERT_FALSE(c1.empty());
        ASSERT_FALSE(c2.empty());
        host = topo->EnterHost();
        NICInfoList nics;
        GetActiveNICList(nics);
        for (const _nicInfo& n : nics) {
            if (std::strcmp(n.name, "e1") == 0) e1Mac = MacText(n.mac);
            if (std::strcmp(n.name, "e2") == 0) e2Mac = MacText(n.mac);
        }
        ASSERT_FALSE(e1Mac.empty());
        ASSERT_FALSE(e2Mac.empty());
        std::lock_guard<std::mutex> g(g_Host.lock);
        g_Host.setIP.clear();
        g_Host.setMac.clear();
        g_Host.telnet.clear();
        g_Host.telnetCredentials.clear();
    }
    void TearDown() override
    {
        DOVREL_SEARCH_AND_NOTIFY_Stop_Notify();
        DOVREL_SEARCH_AND_NOTIFY_Register_SetMac(nullptr);  // Stop_Notify keeps it
        host.reset();
        topo.reset();
    }

    // Runs the client in a namespace: `mhed_client.py COMMAND --ifaddr IFADDR args...`.
    std::string Client(const std::string& ns, const std::string& ifaddr, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"ip", "netns", "exec", ns, labtopo::kPython, ClientPath()};
        argv.insert(argv.end(), args.begin(), args.begin() + 1);
        argv.insert(argv.end(), {"--ifaddr", ifaddr});
        argv.insert(argv.end(), args.begin() + 1, args.end());
        const labns::RunResult r = labns::Run(argv);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << labns::Join(argv) << ": " << r.err;
        return r.out;
    }

    static void SetDoc(const std::string& doc)
    {
        std::lock_guard<std::mutex> g(g_Host.lock);
        g_Host.doc = doc;
    }

    std::unique_ptr<labtopo::LabTopology> topo;
    std::unique_ptr<labtopo::NetnsScope> host;
    std::string c1, c2, e1Mac, e2Mac;
};

// Expected fields of one description, as the client prints them.
struct Described {
    std::string devName, mac, ip, mask, route, dns1, dns2, ip2, mask2, productName;
    unsigned series, type, netPort, webPort, softVer, buildDate, kernelVer, hardwareVer, activated;
    std::string softVerText, seriesName;
};

std::string InfoElement(const Described& d)
{
    return "<info devName=\"" + d.devName + "\" MAC=\"" + d.mac + "\" ipAddr=\"" + d.ip + "\" maskAddr=\"" + d.mask +
           "\" route=\"" + d.route + "\" dns1=\"" + d.dns1 + "\" dns2=\"" + d.dns2 + "\" ipAddr2=\"" + d.ip2 +
           "\" maskAddr2=\"" + d.mask2 + "\" productName=\"" + d.productName + "\" productSeries=\"" +
           std::to_string(d.series) + "\" productType=\"" + std::to_string(d.type) + "\" netPort=\"" +
           std::to_string(d.netPort) + "\" webPort=\"" + std::to_string(d.webPort) + "\" softVer=\"" +
           std::to_string(d.softVer) + "\" softBuildDate=\"" + std::to_string(d.buildDate) + "\" kernelVer=\"" +
           std::to_string(d.kernelVer) + "\" hardwareVer=\"" + std::to_string(d.hardwareVer) +
           "\" devActivated=\"" + std::to_string(d.activated) + "\" channelCount=\"4\"/>";
}

void ExpectReply(const std::string& line, const Described& d, const char* src)
{
    SCOPED_TRACE(line);
    EXPECT_EQ(Field(line, "src").substr(0, Field(line, "src").find(':')), src);
    EXPECT_EQ(Field(line, "version"), "65543");  // 0x10007
    EXPECT_EQ(Field(line, "command"), "2");
    EXPECT_EQ(Field(line, "length"), "240");
    EXPECT_EQ(Field(line, "devName"), d.devName);
    EXPECT_EQ(Field(line, "mac"), d.mac);
    EXPECT_EQ(Field(line, "ip"), d.ip);
    EXPECT_EQ(Field(line, "mask"), d.mask);
    EXPECT_EQ(Field(line, "route"), d.route);
    EXPECT_EQ(Field(line, "dns1"), d.dns1);
    EXPECT_EQ(Field(line, "dns2"), d.dns2);
    EXPECT_EQ(Field(line, "ip2"), d.ip2);
    EXPECT_EQ(Field(line, "mask2"), d.mask2);
    EXPECT_EQ(Field(line, "modelPrefix"), d.productName);
    EXPECT_EQ(Field(line, "modelSuffix"), "");
    EXPECT_EQ(Field(line, "factoryName"), "");
    EXPECT_EQ(Field(line, "productSeries"), std::to_string(d.series));
    EXPECT_EQ(Field(line, "seriesName"), d.seriesName);
    EXPECT_EQ(Field(line, "productType"), std::to_string(d.type));
    EXPECT_EQ(Field(line, "dataPort"), std::to_string(d.netPort));
    EXPECT_EQ(Field(line, "httpPort"), std::to_string(d.webPort));
    EXPECT_EQ(Field(line, "softwareVer"), std::to_string(d.softVer));
    EXPECT_EQ(Field(line, "softwareVerText"), d.softVerText);
    EXPECT_EQ(Field(line, "softwareBuildDate"), std::to_string(d.buildDate));
    EXPECT_EQ(Field(line, "kernelVer"), std::to_string(d.kernelVer));
    EXPECT_EQ(Field(line, "hardwareVer"), std::to_string(d.hardwareVer));
    EXPECT_EQ(Field(line, "deviceActivated"), std::to_string(d.activated));
}

TEST_F(NotifyLab, SearchesAreAnsweredWithEachDescriptionThroughItsOwnAdapter)
{
    const Described onE1{"lab-e1", e1Mac, "10.99.1.1", "255.255.255.0", "10.99.1.254", "10.99.1.53", "10.99.1.54",
                         "172.16.1.1", "255.255.0.0", "IPC-LAB-ONE", 2, 8193, 6036, 8080,
                         0x04010203, 20240131, 0x12345678, 0x01020300, 1, "4.1.2.3", "ORX_IPC"};
    const Described onE2{"lab-e2", e2Mac, "10.99.2.1", "255.255.255.0", "10.99.2.254", "10.99.2.53", "10.99.2.54",
                         "172.16.2.1", "255.255.0.0", "NVR-LAB-TWO", 3, 16, 7036, 8081,
                         0x03050100, 20230615, 0x0000ABCD, 0x02000000, 0, "3.5.1", "ORX_NVR"};
    Described ghost = onE1;
    ghost.devName = "ghost";
    ghost.mac = "02:00:5E:00:00:77";  // no adapter of the host has it
    SetDoc("<notifyIPInfos count=\"3\">" + InfoElement(onE1) + InfoElement(onE2) + InfoElement(ghost) +
           "</notifyIPInfos>");
    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Notify(&OnInfo, &OnSetIP));

    // Each search is answered on both adapters, each description only through the adapter of
    // its MAC: a client on LAN 1 hears the e1 description alone, one on LAN 2 the e2 one.
    std::vector<std::string> r1 = Events(Client(c1, "10.99.1.11", {"search", "--wait-ms", "3000"}), "reply");
    ASSERT_EQ(r1.size(), 1u);
    ExpectReply(r1[0], onE1, "10.99.1.1");
    std::vector<std::string> r2 = Events(Client(c2, "10.99.2.12", {"search", "--wait-ms", "3000"}), "reply");
    ASSERT_EQ(r2.size(), 1u);
    ExpectReply(r2[0], onE2, "10.99.2.1");

    // A request of version 0x10003 is not answered; the search sent after it on the same group
    // (so handled after it by the same receive thread) is.
    r1 = Events(Client(c1, "10.99.1.11", {"search", "--version", "0x10003", "--search-after", "--wait-ms", "3000"}),
                "reply");
    ASSERT_EQ(r1.size(), 1u);
    ExpectReply(r1[0], onE1, "10.99.1.1");

    // An update takes effect at once; after Stop_Notify nothing is answered.
    Described renamed = onE1;
    renamed.devName = "lab-e1-renamed";
    SetDoc("<notifyIPInfos count=\"1\">" + InfoElement(renamed) + "</notifyIPInfos>");
    DOVREL_SEARCH_AND_NOTIFY_UpdateDeviceInfo();
    r1 = Events(Client(c1, "10.99.1.11", {"search", "--count", "1", "--wait-ms", "10000"}), "reply");
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(Field(r1[0], "devName"), "lab-e1-renamed");
    DOVREL_SEARCH_AND_NOTIFY_Stop_Notify();
    EXPECT_TRUE(Events(Client(c1, "10.99.1.11", {"search", "--wait-ms", "2000"}), "reply").empty());
}

TEST_F(NotifyLab, RequestsReachTheHostCallbacksWithTheirFields)
{
    SetDoc("<notifyIPInfos count=\"1\"><info devName=\"lab-e1\" MAC=\"" + e1Mac + "\"/></notifyIPInfos>");
    DOVREL_SEARCH_AND_NOTIFY_Register_SetMac(&OnSetMac);
    DOVREL_SEARCH_AND_NOTIFY_Register_OpTelnet(&OnTelnet);
    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Notify(&OnInfo, &OnSetIP));
    const std::vector<std::string> fields = {"--mac", e1Mac, "--ip", "10.99.1.77", "--mask", "255.255.255.0",
                                             "--route", "10.99.1.254", "--dns1", "10.99.1.53", "--dns2",
                                             "10.99.1.54", "--password", "secret"};

    // To the request group (as this library sends its own) a set-IP reaches no callback: the
    // search sent after it on that group is answered, so the set-IP was handled before.
    std::vector<std::string> args = {"setip", "--search-after", "--count", "1", "--wait-ms", "10000"};
    args.insert(args.end(), fields.begin(), fields.end());
    ASSERT_EQ(Events(Client(c1, "10.99.1.11", args), "reply").size(), 1u);
    {
        std::lock_guard<std::mutex> g(g_Host.lock);
        EXPECT_TRUE(g_Host.setIP.empty());
    }

    // To the answer group it reaches the set-IP callback with the request's fields.
    args = {"setip", "--group", "answer", "--wait-ms", "0"};
    args.insert(args.end(), fields.begin(), fields.end());
    Client(c1, "10.99.1.11", args);
    ASSERT_TRUE(WaitHost([] { return g_Host.setIP.size() == 1; }));
    {
        std::lock_guard<std::mutex> g(g_Host.lock);
        const HostState::SetIP& s = g_Host.setIP[0];
        EXPECT_EQ(s.mac, e1Mac);
        EXPECT_EQ(s.ip, Addr("10.99.1.77"));
        EXPECT_EQ(s.mask, Addr("255.255.255.0"));
        EXPECT_EQ(s.gateway, Addr("10.99.1.254"));
        EXPECT_EQ(s.dns1, Addr("10.99.1.53"));
        EXPECT_EQ(s.dns2, Addr("10.99.1.54"));
        EXPECT_EQ(s.credentialText, "c2VjcmV0");  // Base64 of "secret" (Python's base64.b64encode)
    }

    // The digest form: the host gets the 28 bytes of the field. Computed with Python's hashlib:
    // sha1(md5("secret").hexdigest().upper() + "%010d" % 12345).digest() + pack("<I", 12345) + 4 zeros.
    args = {"setip", "--group", "answer", "--wait-ms", "0", "--mode", "1", "--nonce", "12345"};
    args.insert(args.end(), fields.begin(), fields.end());
    Client(c1, "10.99.1.11", args);
    ASSERT_TRUE(WaitHost([] { return g_Host.setIP.size() == 2; }));
    {
        std::lock_guard<std::mutex> g(g_Host.lock);
        EXPECT_EQ(g_Host.setIP[1].credentialHex, "aaa95a2c457c35036d3dca3fefd3eb0332e746163930000000000000");
    }

    // Set-MAC from the request group reaches its callback; telnet from the answer group.
    Client(c1, "10.99.1.11", {"setmac", "--wait-ms", "0", "--mac", e1Mac, "--new-mac", "02:12:34:56:78:9A"});
    ASSERT_TRUE(WaitHost([] { return g_Host.setMac.size() == 1; }));
    Client(c1, "10.99.1.11",
           {"telnet", "--group", "answer", "--wait-ms", "0", "--mac", e1Mac, "--off", "--password", "secret"});
    ASSERT_TRUE(WaitHost([] { return g_Host.telnet.size() == 1; }));
    std::lock_guard<std::mutex> g(g_Host.lock);
    EXPECT_EQ(g_Host.setMac[0].first, e1Mac);
    EXPECT_EQ(g_Host.setMac[0].second, "02:12:34:56:78:9A");
    EXPECT_EQ(g_Host.telnet[0].first, e1Mac);
    EXPECT_FALSE(g_Host.telnet[0].second);
    EXPECT_EQ(g_Host.telnetCredentials[0], "c2VjcmV0");
}

}  // namespace
