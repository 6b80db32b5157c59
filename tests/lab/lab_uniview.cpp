// The Uniview search end to end, through the exported functions, in the two-LAN lab
// (labtopo.h): the library runs in the host namespace with e1 (10.99.1.1) and e2 (10.99.2.1);
// Uniview device simulators (sim/uniview_devsim.py, the same as 'foreign_devsim.py uniview')
// answer from a device namespace on each bridge, one to the probe's sender, one by broadcast to
// the searcher's port.
//
// The library's clocks run 10 times faster (DOVREL_LAB_TIME_SCALE overrides it): a window of
// 5000 ms takes 0.5 s. Tests wait for events with generous deadlines and order the simulators'
// changes by what they have seen.
#include "labtopo.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "dovrel_searchandnotifysdk.h"

namespace {

const int kWaitMs = 60000;  // real-time deadline for one expected event
const uint32_t kDefaultScale = 10;

uint32_t TimeScale()
{
    const char* env = getenv("DOVREL_LAB_TIME_SCALE");
    const long v = env != nullptr ? strtol(env, nullptr, 10) : 0;
    return v >= 1 && v <= 100 ? static_cast<uint32_t>(v) : kDefaultScale;
}

std::string UniviewSimPath() { return std::string(DOVREL_LAB_DIR) + "/sim/uniview_devsim.py"; }

uint32_t Addr(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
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
    // The first info report of mac with state (and pred) from index `from` on, within the deadline.
    bool WaitInfo(const std::string& mac, int state, size_t from, Report* out,
                  const std::function<bool(const Report&)>& pred = nullptr) const
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] {
            for (size_t i = from; i < m_Reports.size(); ++i) {
                const Report& r = m_Reports[i];
                if (r.xml || r.mac != mac || r.state != state) continue;
                if (pred && !pred(r)) continue;
                if (out != nullptr) *out = r;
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

const Report* XmlOf(const std::vector<Report>& all, const std::string& mac, int state)
{
    for (const Report& r : all)
        if (r.xml && r.mac == mac && r.state == state) return &r;
    return nullptr;
}

class UniviewLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        RequireRoot();
        CorveltSetTimeScaleForTest(TimeScale());
    }
    void TearDown() override { CorveltSetTimeScaleForTest(1); }
};

TEST_F(UniviewLab, SearchFindsChangesAndLosesDevicesUnderTheirAdapters)
{
    labtopo::LabTopology topo(labtopo::GTestReporter(), UniviewSimPath());
    ASSERT_TRUE(topo.ok());
    const std::string d1 = topo.AddDevice(1, "u1", "10.99.1.11");
    const std::string d2 = topo.AddDevice(2, "u2", "10.99.2.12");
    ASSERT_FALSE(d1.empty());
    ASSERT_FALSE(d2.empty());
    // d1: answers the probe's sender, its device service on port 8080. d2: answers by broadcast
    // to the searcher's port, service on port 80 (no port in its URL), upper-case MAC.
    labtopo::LabSim* sim1 = topo.StartSim(d1, "10.99.1.11",
                                          {"--mac", "48:ea:63:01:02:03", "--model", "IPC2124LR3-PF40",
                                           "--httpPort", "8080"});
    labtopo::LabSim* sim2 = topo.StartSim(d2, "10.99.2.12",
                                          {"--reply-to", "bcast", "--mac", "48:EA:63:0A:0B:0C", "--model",
                                           "NVR302-16S"});
    ASSERT_NE(sim1, nullptr);
    ASSERT_NE(sim2, nullptr);
    const std::string k1 = "48:ea:63:01:02:03";
    const std::string k2 = "48:EA:63:0A:0B:0C";

    auto host = topo.EnterHost();
    ASSERT_TRUE(host->ok());
    Recorder rec;
    const unsigned int h = DOVREL_SEARCH_AND_NOTIFY_Start_Search(Recorder::OnXml, Recorder::OnInfo, &rec,
                                                                 SEARCH_PROTOCOL_UNIVIEW, 16);

    // New, each under the adapter on which it was heard, with the Uniview values.
    Report r1, r2;
    ASSERT_TRUE(rec.WaitInfo(k1, DEV_STATE_ONLINE, 0, &r1)) << sim1->Output();
    ASSERT_TRUE(rec.WaitInfo(k2, DEV_STATE_ONLINE, 0, &r2)) << sim2->Output();
    EXPECT_EQ(r1.nic, "e1");
    EXPECT_EQ(r1.ip, "10.99.1.11");
    EXPECT_STREQ(r1.info.mac, k1.c_str());
    EXPECT_STREQ(r1.info.devName, "IPCamera");
    EXPECT_STREQ(r1.info.productSeries, "UNIVIEW");
    EXPECT_STREQ(r1.info.productModel, "UNIVIEW");
    EXPECT_STREQ(r1.info.nicName, "e1");
    EXPECT_EQ(r1.info.dataPort, 8080);
    EXPECT_EQ(r1.info.ip, Addr("10.99.1.11"));
    EXPECT_EQ(r2.nic, "e2");
    EXPECT_EQ(r2.ip, "10.99.2.12");
    EXPECT_STREQ(r2.info.nicName, "e2");
    EXPECT_EQ(r2.info.dataPort, 80);
    EXPECT_EQ(r2.info.ip, Addr("10.99.2.12"));
    {
        const std::vector<Report> all = rec.All();
        const Report* x = XmlOf(all, k1, DEV_STATE_ONLINE);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->nic, "e1");
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(x->doc.c_str()), tinyxml2::XML_SUCCESS);
        const tinyxml2::XMLElement* root = doc.FirstChildElement("multicastSearchResult");
        ASSERT_NE(root, nullptr);
        const tinyxml2::XMLElement* info = root->FirstChildElement("productInfo");
        EXPECT_STREQ(info->FirstChildElement("mac")->GetText(), k1.c_str());
        EXPECT_STREQ(info->FirstChildElement("productSeries")->GetText(), "UNIVIEW");
        EXPECT_STREQ(info->FirstChildElement("productModel")->GetText(), "UNIVIEW");
        EXPECT_STREQ(root->FirstChildElement("port")->FirstChildElement("httpPort")->GetText(), "8080");
        EXPECT_STREQ(root->FirstChildElement("tcpIp")
                         ->FirstChildElement("ipAddr")
                         ->FirstChildElement("item")
                         ->FirstChildElement("ip")
                         ->GetText(),
                     "10.99.1.11");
    }
    // Each probe reached its device through its own adapter only, from the port 34567, and the
    // simulator took it for a UniviewProbe with a MessageID.
    EXPECT_TRUE(sim1->WaitLine("probe from 10.99.1.1:34567 len=", kWaitMs)) << sim1->Output();
    EXPECT_TRUE(sim2->WaitLine("probe from 10.99.2.1:34567 len=", kWaitMs)) << sim2->Output();
    for (const labtopo::SimLine& l : sim1->LinesWith("probe from "))
        EXPECT_EQ(l.text.find("probe from 10.99.1.1:34567 "), 0u) << l.text;
    for (const labtopo::SimLine& l : sim2->LinesWith("probe from "))
        EXPECT_EQ(l.text.find("probe from 10.99.2.1:34567 "), 0u) << l.text;
    EXPECT_NE(sim1->LinesWith("probe from ")[0].text.find(" mid=urn:uuid:"), std::string::npos);
    EXPECT_TRUE(sim1->LinesWith("ignored").empty()) << sim1->Output();

    // Changed: every answer of a known device is a state-3 report; a new port shows in one.
    size_t mark = rec.Size();
    ASSERT_TRUE(sim1->CtlOk("set httpPort=8081"));
    Report changed;
    EXPECT_TRUE(rec.WaitInfo(k1, DEV_STATE_CHANGED, mark, &changed,
                             [](const Report& r) { return r.info.dataPort == 8081; }));
    EXPECT_EQ(changed.nic, "e1");
    EXPECT_TRUE(rec.WaitInfo(k2, DEV_STATE_CHANGED, mark, nullptr));

    // The exported set IP has no route to this searcher: a UNIVIEW request goes to the ONVIF
    // searcher, which does not run, and is refused; the device keeps its address.
    mark = rec.Size();
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(
        nullptr, ("<searchSetIP serialNo=\"" + k1 +
                  "\" productSeries=\"UNIVIEW\" userName=\"admin\" password=\"admin12345\" "
                  "oldIpAddr=\"10.99.1.11\" ipAddr=\"10.99.1.50\" maskAddr=\"255.255.255.0\" port=\"8081\"/>")
                     .c_str()));
    EXPECT_TRUE(rec.WaitInfo(k1, DEV_STATE_CHANGED, mark, nullptr,
                             [](const Report& r) { return r.ip == "10.99.1.11"; }));

    // Gone: d2 silent for two passes; back again, it is new again.
    mark = rec.Size();
    ASSERT_TRUE(sim2->CtlOk("silent"));
    Report gone;
    EXPECT_TRUE(rec.WaitInfo(k2, DEV_STATE_OFFLINE, mark, &gone));
    EXPECT_EQ(gone.nic, "e2");
    mark = rec.Size();
    ASSERT_TRUE(sim2->CtlOk("resume"));
    Report back;
    EXPECT_TRUE(rec.WaitInfo(k2, DEV_STATE_ONLINE, mark, &back));
    EXPECT_EQ(back.nic, "e2");

    // A second handle gets the known devices at once, before Start_Search returns.
    Recorder late;
    const unsigned int h2 = DOVREL_SEARCH_AND_NOTIFY_Start_Search(Recorder::OnXml, Recorder::OnInfo, &late,
                                                                  SEARCH_PROTOCOL_UNIVIEW, 16);
    {
        std::vector<std::string> replay;
        for (const Report& r : late.All())
            if (!r.xml) replay.push_back(r.mac + "/" + std::to_string(r.state) + "@" + r.nic);
        EXPECT_EQ(replay, (std::vector<std::string>{k2 + "/1@e2", k1 + "/1@e1"}));  // key order
    }

    // The stops report nothing, and the thread ends: no probe leaves afterwards.
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h2);
    mark = rec.Size();
    const size_t lateMark = late.Size();
    const size_t probes1 = sim1->LinesWith("probe from ").size();
    const size_t probes2 = sim2->LinesWith("probe from ").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20000 / TimeScale() + 500));  // 4 passes' worth
    EXPECT_EQ(sim1->LinesWith("probe from ").size(), probes1);
    EXPECT_EQ(sim2->LinesWith("probe from ").size(), probes2);
    EXPECT_EQ(rec.Size(), mark);
    EXPECT_EQ(late.Size(), lateMark);
    for (const Report& r : rec.All()) EXPECT_TRUE(r.mac == k1 || r.mac == k2) << r.mac;

    // A new search starts without the devices of the last one and finds them again.
    Recorder again;
    const unsigned int h3 = DOVREL_SEARCH_AND_NOTIFY_Start_Search(Recorder::OnXml, Recorder::OnInfo, &again,
                                                                  SEARCH_PROTOCOL_UNIVIEW, 16);
    EXPECT_EQ(again.Size(), 0u);
    EXPECT_TRUE(again.WaitInfo(k1, DEV_STATE_ONLINE, 0, nullptr));
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h3);
}

}  // namespace
