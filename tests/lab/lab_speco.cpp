// The Speco search end to end, through the exported functions, in the two-LAN lab (labtopo.h):
// the library runs in the host namespace with the adapters e1 (10.99.1.1) and e2 (10.99.2.1),
// each on its own bridge; a Speco device simulator (sim/speco_devsim.py) answers on either
// bridge. The host namespace has no default route, so a limited broadcast that does not name
// its adapter cannot leave at all.
//
// The library's clocks run 10 times faster (DOVREL_LAB_TIME_SCALE overrides it), except around
// the set-IP calls, which run at real time. Events are awaited with generous deadlines.
#include "labtopo.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "corvelt.h"
#include "dovrel_searchandnotifysdk.h"

namespace {

const int kWaitMs = 60000;  // real-time deadline for one expected event
const uint32_t kDefaultScale = 10;

const char* const kMac1 = "02:53:50:00:00:11";
const char* const kMac2 = "02:53:50:00:00:22";

uint32_t TimeScale()
{
    const char* env = getenv("DOVREL_LAB_TIME_SCALE");
    const long v = env != nullptr ? strtol(env, nullptr, 10) : 0;
    return v >= 1 && v <= 100 ? static_cast<uint32_t>(v) : kDefaultScale;
}

std::string SpecoSimPath()
{
#if defined(DOVREL_LAB_DIR)
    return std::string(DOVREL_LAB_DIR) + "/sim/speco_devsim.py";
#else
    return "tests/lab/sim/speco_devsim.py";
#endif
}

struct Report {
    bool xml = false;
    std::string mac, ip, nic, doc;
    int state = 0;
    _deviceInfo info{};
};

class Recorder {
public:
    static void OnXml(char* mac, char* ip, int state, const char* xml, void* user, const char* nic)
    {
        Report r;
        r.xml = true;
        r.doc = xml != nullptr ? xml : "";
        static_cast<Recorder*>(user)->Add(std::move(r), mac, ip, state, nic);
    }
    static void OnInfo(char* mac, char* ip, int state, const _deviceInfo* info, void* user, const char* nic)
    {
        Report r;
        if (info != nullptr) r.info = *info;
        static_cast<Recorder*>(user)->Add(std::move(r), mac, ip, state, nic);
    }
    std::vector<Report> All() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reports;
    }
    size_t Size() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reports.size();
    }
    // Waits for an info report from index `from` on that satisfies pred; copies it to *out.
    bool WaitInfo(const std::function<bool(const Report&)>& pred, size_t from = 0, Report* out = nullptr,
                  int timeoutMs = kWaitMs) const
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < m_Reports.size(); ++i) {
                if (m_Reports[i].xml || !pred(m_Reports[i])) continue;
                if (out != nullptr) *out = m_Reports[i];
                return true;
            }
            return false;
        });
    }

private:
    void Add(Report r, const char* mac, const char* ip, int state, const char* nic)
    {
        r.mac = mac != nullptr ? mac : "";
        r.ip = ip != nullptr ? ip : "";
        r.nic = nic != nullptr ? nic : "(null)";
        r.state = state;
        std::lock_guard<std::mutex> g(m_Lock);
        m_Reports.push_back(std::move(r));
        m_Cond.notify_all();
    }

    mutable std::mutex m_Lock;
    mutable std::condition_variable m_Cond;
    std::vector<Report> m_Reports;
};

std::string Describe(const std::vector<Report>& all)
{
    std::ostringstream s;
    for (const Report& r : all)
        s << (r.xml ? "  xml " : "  info ") << r.mac << " " << r.ip << " state " << r.state << " on " << r.nic
          << " model " << r.info.productModel << "\n";
    return s.str();
}

std::function<bool(const Report&)> Is(const std::string& mac, int state, const std::string& nic)
{
    return [=](const Report& r) { return r.mac == mac && r.state == state && r.nic == nic; };
}

uint32_t Addr(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

std::string Text(const tinyxml2::XMLElement* e)
{
    std::string s;
    if (e == nullptr) return "<missing>";
    for (const tinyxml2::XMLNode* n = e->FirstChild(); n != nullptr; n = n->NextSibling())
        if (const tinyxml2::XMLText* t = n->ToText()) s += t->Value();
    return s;
}

std::string SetIPXml(const char* mac, const char* oldIp, const std::string& ipAddr, const char* password,
                     const char* port)
{
    return std::string("<searchSetIP serialNo=\"") + mac + "\" productSeries=\"SPECO\" userName=\"admin\" password=\"" +
           password + "\" oldIpAddr=\"" + oldIp + "\" ipAddr=\"" + ipAddr +
           "\" maskAddr=\"255.255.255.0\" port=\"" + port + "\" dhcpSwitch=\"false\"/>";
}

struct SetIPResult {
    bool ok;
    int error;
};

// The exported set-IP at the system's own timings.
SetIPResult SetIP(const std::string& xml)
{
    CorveltSetTimeScaleForTest(1);
    char mac[6] = {0};
    errno = 0;
    const bool ok = DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(mac, xml.c_str());
    const int error = errno;
    CorveltSetTimeScaleForTest(TimeScale());
    return {ok, error};
}

// The sources of the probes a simulator heard ("probe from A:P len=L").
std::vector<std::string> ProbeSources(const labtopo::LabSim& sim)
{
    std::vector<std::string> out;
    for (const labtopo::SimLine& l : sim.LinesWith("probe from ")) {
        std::istringstream in(l.text.substr(11));
        std::string from, len;
        in >> from >> len;
        out.push_back(from + " " + len);
    }
    return out;
}

TEST(LabSpeco, SearchSetIPChangesAndGoneThroughTheExportedFunctions)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    labtopo::LabTopology topo(labtopo::GTestReporter(), SpecoSimPath());
    ASSERT_TRUE(topo.ok());
    const std::string d1 = topo.AddDevice(1, "sp1", "10.99.1.11");
    const std::string d2 = topo.AddDevice(2, "sp2", "10.99.2.12");
    ASSERT_FALSE(d1.empty());
    ASSERT_FALSE(d2.empty());
    labtopo::LabSim* sim1 = topo.StartSim(
        d1, "10.99.1.11", {"--mac", kMac1, "--ip", "10.99.1.11", "--model", "SPCLAB01", "--httpPort", "80"});
    labtopo::LabSim* sim2 = topo.StartSim(
        d2, "10.99.2.12", {"--mac", kMac2, "--ip", "10.99.2.12", "--model", "SPCLAB02", "--httpPort", "81"});
    ASSERT_NE(sim1, nullptr);
    ASSERT_NE(sim2, nullptr);

    auto host = topo.EnterHost();
    ASSERT_TRUE(host->ok());
    CorveltSetTimeScaleForTest(TimeScale());
    Recorder rec;
    const unsigned int h = DOVREL_SEARCH_AND_NOTIFY_Start_Search(Recorder::OnXml, Recorder::OnInfo, &rec,
                                                                 SEARCH_PROTOCOL_SPECO, 16);
    ASSERT_NE(h, 0u);

    // ---- Found, each under the adapter of its own LAN, with every field.
    Report r1, r2;
    ASSERT_TRUE(rec.WaitInfo(Is(kMac1, DEV_STATE_ONLINE, "e1"), 0, &r1)) << Describe(rec.All());
    ASSERT_TRUE(rec.WaitInfo(Is(kMac2, DEV_STATE_ONLINE, "e2"), 0, &r2)) << Describe(rec.All());
    EXPECT_EQ(r1.ip, "10.99.1.11");
    EXPECT_STREQ(r1.info.mac, kMac1);
    EXPECT_STREQ(r1.info.devName, "IPCamera");
    EXPECT_STREQ(r1.info.productSeries, "SPECO");
    EXPECT_STREQ(r1.info.productModel, "SPCLAB01");
    EXPECT_STREQ(r1.info.factoryName, "SPECO");
    EXPECT_STREQ(r1.info.nicName, "");
    EXPECT_EQ(r1.info.dataPort, 80);
    EXPECT_EQ(r1.info.ip, Addr("10.99.1.11"));
    EXPECT_EQ(r2.ip, "10.99.2.12");
    EXPECT_EQ(r2.info.dataPort, 81);
    EXPECT_STREQ(r2.info.productModel, "SPCLAB02");

    // The XML form of the first report of device 1.
    std::string doc;
    for (const Report& r : rec.All())
        if (r.xml && r.mac == kMac1) {
            doc = r.doc;
            break;
        }
    tinyxml2::XMLDocument x;
    ASSERT_EQ(x.Parse(doc.c_str()), tinyxml2::XML_SUCCESS) << doc;
    const tinyxml2::XMLElement* root = x.FirstChildElement("multicastSearchResult");
    ASSERT_NE(root, nullptr) << doc;
    const tinyxml2::XMLElement* info = root->FirstChildElement("productInfo");
    ASSERT_NE(info, nullptr) << doc;
    EXPECT_EQ(Text(info->FirstChildElement("mac")), kMac1);
    EXPECT_EQ(Text(info->FirstChildElement("productSeries")), "SPECO");
    EXPECT_EQ(Text(info->FirstChildElement("productModel")), "SPCLAB01");
    const tinyxml2::XMLElement* model = info->FirstChildElement("productModel");
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(model->Attribute("factoryName"), "SPECO");
    const tinyxml2::XMLElement* item = root->FirstChildElement("tcpIp");
    item = item ? item->FirstChildElement("ipAddr") : nullptr;
    item = item ? item->FirstChildElement("item") : nullptr;
    ASSERT_NE(item, nullptr) << doc;
    EXPECT_EQ(Text(item->FirstChildElement("ip")), "10.99.1.11");

    // Each LAN heard 48-byte probes from its own adapter only, from port 65534.
    for (const std::string& p : ProbeSources(*sim1)) EXPECT_EQ(p, "10.99.1.1:65534 len=48");
    for (const std::string& p : ProbeSources(*sim2)) EXPECT_EQ(p, "10.99.2.1:65534 len=48");
    EXPECT_FALSE(ProbeSources(*sim1).empty());
    EXPECT_FALSE(ProbeSources(*sim2).empty());

    // ---- Changed: the next answer carries the new model (state 3).
    size_t mark = rec.Size();
    ASSERT_TRUE(sim1->CtlOk("set model=SPCNEW01"));
    Report changed;
    ASSERT_TRUE(rec.WaitInfo(
        [](const Report& r) { return r.mac == kMac1 && r.state == DEV_STATE_CHANGED && r.nic == "e1" &&
                                     std::string(r.info.productModel) == "SPCNEW01"; },
        mark, &changed))
        << Describe(rec.All());

    // An answer that device 2 sends unprompted while e1's window is open arrives on e2: it is
    // not taken as a device of e1.
    mark = rec.Size();
    ASSERT_TRUE(rec.WaitInfo(Is(kMac1, DEV_STATE_CHANGED, "e1"), mark)) << Describe(rec.All());
    ASSERT_TRUE(sim2->CtlOk("send"));

    // ---- Set IP: refused credentials, a value that tries to add a parameter, then success.
    size_t lines = sim1->LineCount();
    SetIPResult res = SetIP(SetIPXml(kMac1, "10.99.1.11", "10.99.1.50", "wrong-password", "80"));
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, 1);
    EXPECT_TRUE(sim1->WaitLine("setip denied mac=" + std::string(kMac1) + " reason=credential", kWaitMs, lines))
        << sim1->Output();

    // An address that is no dotted IPv4 address is refused before anything is sent: the next
    // set-IP line of the device is the good request's.
    lines = sim1->LineCount();
    res = SetIP(SetIPXml(kMac1, "10.99.1.11", "10.99.1.60&amp;Network_Mode=4", "admin12345", "80"));
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, EINVAL);

    mark = rec.Size();
    res = SetIP(SetIPXml(kMac1, "10.99.1.11", "10.99.1.50", "admin12345", "80"));
    EXPECT_TRUE(res.ok);
    size_t first = 0;
    ASSERT_TRUE(sim1->WaitLine("setip ", kWaitMs, lines, &first)) << sim1->Output();
    EXPECT_EQ(sim1->Lines()[first].text.rfind("setip ok mac=" + std::string(kMac1) +
                                                  " ip=10.99.1.50 mask=255.255.255.0 mode=1",
                                              0),
              0u)
        << sim1->Output();
    Report moved;
    ASSERT_TRUE(rec.WaitInfo([](const Report& r) { return r.mac == kMac1 && r.ip == "10.99.1.50"; }, mark, &moved))
        << Describe(rec.All());
    EXPECT_EQ(moved.state, DEV_STATE_CHANGED);
    EXPECT_EQ(moved.nic, "e1");
    EXPECT_EQ(moved.info.ip, Addr("10.99.1.50"));

    // A device that does not listen on the request's port: no reply, false, not a refusal.
    res = SetIP(SetIPXml(kMac2, "10.99.2.12", "10.99.2.50", "admin12345", "8081"));
    EXPECT_FALSE(res.ok);
    EXPECT_NE(res.error, 1);

    // ---- Gone: device 2 stops answering.
    mark = rec.Size();
    ASSERT_TRUE(sim2->CtlOk("silent"));
    ASSERT_TRUE(rec.WaitInfo(Is(kMac2, DEV_STATE_OFFLINE, "e2"), mark)) << Describe(rec.All());
    // Device 1 is still heard after that.
    mark = rec.Size();
    ASSERT_TRUE(rec.WaitInfo(Is(kMac1, DEV_STATE_CHANGED, "e1"), mark)) << Describe(rec.All());

    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
    const size_t atStop = rec.Size();
    CorveltSetTimeScaleForTest(1);

    // No device was ever reported under the other LAN's adapter; stopping reported nothing.
    for (const Report& r : rec.All()) {
        if (r.mac == kMac1) {
            EXPECT_EQ(r.nic, "e1") << Describe(rec.All());
        }
        if (r.mac == kMac2) {
            EXPECT_EQ(r.nic, "e2") << Describe(rec.All());
        }
        EXPECT_TRUE(r.mac == kMac1 || r.mac == kMac2) << r.mac;
    }
    EXPECT_EQ(rec.Size(), atStop);
    // No password in the simulators' lines either side of the exchange.
    EXPECT_EQ(sim1->Output().find("admin12345"), std::string::npos);
}

}  // namespace
