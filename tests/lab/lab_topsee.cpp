// The Topsee search end to end, through the exported functions, in the two-LAN lab (labtopo.h):
// the library runs in the host namespace with the adapters e1 and e2, each on its own bridge;
// Topsee device simulators (sim/topsee_devsim.py) answer from device namespaces on either
// bridge. The host namespace has no route at all for 255.255.255.255, so every search and
// set-IP message must name the adapter it leaves through.
//
// Most tests run the library's clocks 10 times faster (DOVREL_LAB_TIME_SCALE overrides it): a
// receive window then lasts 0.5 s. One test runs at the system's own timings. Tests wait for
// events with generous deadlines and never order anything by sleeping.
#include "labtopo.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "corvelt.h"
#include "dovrel_searchandnotifysdk.h"

namespace {

const int kWaitMs = 30000;
const int kLimit = 16;
const uint32_t kDefaultScale = 10;
const char kPassword[] = "Lab-T0psee-Pw";

const char kKey1[] = "001122AABBCC";  // on br1, 10.99.1.11
const char kKey2[] = "001122AABBDD";  // on br2, 10.99.2.12

uint32_t TimeScale()
{
    const char* env = getenv("DOVREL_LAB_TIME_SCALE");
    const long v = env != nullptr ? strtol(env, nullptr, 10) : 0;
    return v >= 1 && v <= 100 ? static_cast<uint32_t>(v) : kDefaultScale;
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
    // Waits for an XML report from index `from` on that pred accepts; its index goes to *at.
    bool WaitXml(size_t from, const std::function<bool(const Report&)>& pred, size_t* at = nullptr,
                 int timeoutMs = kWaitMs) const
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < m_Reports.size(); ++i) {
                if (m_Reports[i].xml && pred(m_Reports[i])) {
                    if (at != nullptr) *at = i;
                    return true;
                }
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

std::function<bool(const Report&)> Is(const std::string& mac, int state, const std::string& nic = "")
{
    return [=](const Report& r) { return r.mac == mac && r.state == state && (nic.empty() || r.nic == nic); };
}

// Text of a path under multicastSearchResult ("a/b"), "" when missing.
std::string DocText(const std::string& doc, const char* a, const char* b)
{
    tinyxml2::XMLDocument x;
    if (x.Parse(doc.c_str()) != tinyxml2::XML_SUCCESS) return "";
    tinyxml2::XMLElement* e = x.FirstChildElement("multicastSearchResult");
    if (e != nullptr) e = e->FirstChildElement(a);
    if (e != nullptr) e = e->FirstChildElement(b);
    return e != nullptr && e->GetText() != nullptr ? e->GetText() : "";
}

// Standard output of the calling code, caught in a temporary file.
class StdoutCapture {
public:
    StdoutCapture()
    {
        fflush(stdout);
        m_File = tmpfile();
        m_Saved = dup(STDOUT_FILENO);
        if (m_File != nullptr) dup2(fileno(m_File), STDOUT_FILENO);
    }
    std::string Finish()
    {
        fflush(stdout);
        dup2(m_Saved, STDOUT_FILENO);
        close(m_Saved);
        std::string s;
        if (m_File == nullptr) return s;
        rewind(m_File);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, m_File)) > 0) s.append(buf, n);
        fclose(m_File);
        return s;
    }

private:
    FILE* m_File = nullptr;
    int m_Saved = -1;
};

class LabTopsee : public ::testing::Test {
protected:
    void SetUp() override
    {
        RequireRoot();
        m_Topo = std::make_unique<labtopo::LabTopology>(labtopo::GTestReporter(),
                                                        std::string(DOVREL_LAB_DIR) + "/sim/topsee_devsim.py");
        ASSERT_TRUE(m_Topo->ok()) << "the lab topology could not be built";
        m_Sim1 = Device(1, "d1", "10.99.1.11",
                        {"--mac", "00:11:22:aa:bb:cc", "--serial", "TS0001", "--model", "TS-LAB-1", "--httpPort", "81"});
        m_Sim2 = Device(2, "d2", "10.99.2.12",
                        {"--mac", "00:11:22:aa:bb:dd", "--serial", "TS0002", "--model", "TS-LAB-2", "--httpPort", "8081"});
        ASSERT_NE(m_Sim1, nullptr);
        ASSERT_NE(m_Sim2, nullptr);
        m_Host = m_Topo->EnterHost();
        ASSERT_TRUE(m_Host->ok());
        CorveltSetTimeScaleForTest(TimeScale());
    }
    void TearDown() override
    {
        for (unsigned h : m_Handles) DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
        m_Handles.clear();
        CorveltSetTimeScaleForTest(1);
        m_Host.reset();
        m_Topo.reset();
    }

    labtopo::LabSim* Device(int bridge, const std::string& tag, const std::string& ip, std::vector<std::string> args)
    {
        const std::string ns = m_Topo->AddDevice(bridge, tag, ip);
        if (ns.empty()) return nullptr;
        args.insert(args.end(), {"--password", kPassword});
        return m_Topo->StartSim(ns, ip, args);
    }
    unsigned Start(Recorder& rec)
    {
        const unsigned h = DOVREL_SEARCH_AND_NOTIFY_Start_Search(Recorder::OnXml, Recorder::OnInfo, &rec,
                                                                 SEARCH_PROTOCOL_QIV, kLimit);
        EXPECT_NE(h, 0u);
        m_Handles.push_back(h);
        return h;
    }
    void Stop(unsigned h)
    {
        DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
        for (auto it = m_Handles.begin(); it != m_Handles.end(); ++it) {
            if (*it == h) {
                m_Handles.erase(it);
                break;
            }
        }
    }
    // Both devices found, each under its own adapter.
    void WaitBoth(Recorder& rec)
    {
        ASSERT_TRUE(rec.WaitXml(0, Is(kKey1, DEV_STATE_ONLINE))) << m_Sim1->Output();
        ASSERT_TRUE(rec.WaitXml(0, Is(kKey2, DEV_STATE_ONLINE))) << m_Sim2->Output();
    }
    // No report of either device ever named the other LAN's adapter.
    static void ExpectRightAdapters(const Recorder& rec)
    {
        for (const Report& r : rec.All()) {
            if (r.mac == kKey1) {
                EXPECT_EQ(r.nic, "e1") << "state " << r.state;
            }
            if (r.mac == kKey2) {
                EXPECT_EQ(r.nic, "e2") << "state " << r.state;
            }
        }
    }

    std::unique_ptr<labtopo::LabTopology> m_Topo;
    std::unique_ptr<labtopo::NetnsScope> m_Host;
    labtopo::LabSim* m_Sim1 = nullptr;
    labtopo::LabSim* m_Sim2 = nullptr;
    std::vector<unsigned> m_Handles;
    Recorder m_RecA, m_RecB;  // outlive every handle
};

TEST_F(LabTopsee, FindsEachDeviceUnderItsAdapterWithItsFields)
{
    Start(m_RecA);
    WaitBoth(m_RecA);
    // Each adapter sent the 179-byte search message from its own address and the fixed port.
    EXPECT_TRUE(m_Sim1->WaitLine("probe from 10.99.1.1:35678 len=179", kWaitMs)) << m_Sim1->Output();
    EXPECT_TRUE(m_Sim2->WaitLine("probe from 10.99.2.1:35678 len=179", kWaitMs)) << m_Sim2->Output();

    for (const Report& r : m_RecA.All()) {
        if (r.state != DEV_STATE_ONLINE) continue;
        const bool one = r.mac == kKey1;
        ASSERT_TRUE(one || r.mac == kKey2) << r.mac;
        EXPECT_EQ(r.ip, one ? "10.99.1.11" : "10.99.2.12");
        EXPECT_EQ(r.nic, one ? "e1" : "e2");
        if (r.xml) {
            EXPECT_EQ(DocText(r.doc, "productInfo", "mac"), r.mac);
            EXPECT_EQ(DocText(r.doc, "productInfo", "productSeries"), "QIV");
            EXPECT_EQ(DocText(r.doc, "productInfo", "productModel"), "QIV");
            EXPECT_EQ(DocText(r.doc, "port", "httpPort"), one ? "81" : "8081");
            EXPECT_EQ(r.doc.find("******"), std::string::npos);
        } else {
            EXPECT_STREQ(r.info.productSeries, "QIV");
            EXPECT_STREQ(r.info.productModel, "QIV");
            EXPECT_STREQ(r.info.nicName, one ? "e1" : "e2");
            EXPECT_EQ(r.info.dataPort, one ? 81 : 8081);
            EXPECT_EQ(r.info.ip, inet_addr(one ? "10.99.1.11" : "10.99.2.12"));
        }
    }
    // Every further answer is a change.
    EXPECT_TRUE(m_RecA.WaitXml(0, Is(kKey1, DEV_STATE_CHANGED, "e1")));
    EXPECT_TRUE(m_RecA.WaitXml(0, Is(kKey2, DEV_STATE_CHANGED, "e2")));

    // A second search gets both devices at once, before its start returns.
    Start(m_RecB);
    const std::vector<Report> replay = m_RecB.All();
    ASSERT_EQ(replay.size(), 4u);
    EXPECT_EQ(replay[0].mac, kKey1);
    EXPECT_EQ(replay[0].state, DEV_STATE_ONLINE);
    EXPECT_EQ(replay[2].mac, kKey2);
    ExpectRightAdapters(m_RecA);
}

TEST_F(LabTopsee, AnswersHeardOnTheOtherAdapterDoNotCountForAWindow)
{
    Start(m_RecA);
    WaitBoth(m_RecA);
    // The second device broadcasts unprompted answers all the time: those that arrive on e2
    // while e1's window is open must not name e1.
    size_t at = 0;
    ASSERT_TRUE(m_RecA.WaitXml(0, Is(kKey1, DEV_STATE_CHANGED), &at));
    for (int round = 0; round < 3; ++round) {
        const size_t from = m_RecA.Size();
        // Until the first device has answered again (so an e1 window came and went).
        for (;;) {
            ASSERT_TRUE(m_Sim2->CtlOk("send"));
            if (m_RecA.WaitXml(from, Is(kKey1, DEV_STATE_CHANGED), nullptr, 50)) break;
        }
    }
    ExpectRightAdapters(m_RecA);
}

TEST_F(LabTopsee, SilentDeviceIsGoneAndNewAgainWhenItAnswers)
{
    Start(m_RecA);
    WaitBoth(m_RecA);
    ASSERT_TRUE(m_Sim2->CtlOk("silent"));
    size_t gone = 0;
    ASSERT_TRUE(m_RecA.WaitXml(0, Is(kKey2, DEV_STATE_OFFLINE, "e2"), &gone));
    // The first device stays.
    for (const Report& r : m_RecA.All()) EXPECT_FALSE(r.mac == kKey1 && r.state == DEV_STATE_OFFLINE);
    ASSERT_TRUE(m_Sim2->CtlOk("resume"));
    EXPECT_TRUE(m_RecA.WaitXml(gone + 1, Is(kKey2, DEV_STATE_ONLINE, "e2")));
    ExpectRightAdapters(m_RecA);
}

TEST_F(LabTopsee, SetDevIPChangesTheDevice)
{
    Start(m_RecA);
    WaitBoth(m_RecA);
    const std::string xml =
        std::string("<searchSetIP serialNo=\"") + kKey1 +
        "\" productSeries=\"QIV\" userName=\"admin\" password=\"" + kPassword +
        "\" oldIpAddr=\"10.99.1.11\" ipAddr=\"10.99.1.50\" maskAddr=\"255.255.255.0\" route=\"10.99.1.1\" "
        "dhcpSwitch=\"false\" port=\"81\"/>";
    const size_t from1 = m_Sim1->LineCount(), from2 = m_Sim2->LineCount();
    const size_t reports = m_RecA.Size();
    char mac[] = "00:11:22:AA:BB:CC";
    StdoutCapture capture;
    const bool ok = DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(mac, xml.c_str());
    const std::string out = capture.Finish();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
    EXPECT_NE(out.find("#####################CQIVDevSearch  szXmlData =<searchSetIP"), std::string::npos) << out;

    // The message went out through both adapters, each from its own address; only the device
    // with that MAC and serial took it.
    EXPECT_TRUE(m_Sim1->WaitLine("setip ok mac=00:11:22:AA:BB:CC serial=TS0001 ip=10.99.1.50 mask=255.255.255.0 "
                                 "gateway=10.99.1.1 dns1=9.9.9.9 dns2=1.1.1.1 dhcp=0 from=10.99.1.1:35679",
                                 kWaitMs, from1))
        << m_Sim1->Output();
    EXPECT_TRUE(m_Sim2->WaitLine("setip unknown mac=00:11:22:AA:BB:CC serial=TS0001 from=10.99.2.1:35679", kWaitMs,
                                 from2))
        << m_Sim2->Output();
    for (const labtopo::SimLine& l : m_Sim1->Lines()) EXPECT_EQ(l.text.find(kPassword), std::string::npos);

    // The device's next answer carries its new address.
    EXPECT_TRUE(m_RecA.WaitXml(reports, [](const Report& r) {
        return r.mac == kKey1 && r.state == DEV_STATE_CHANGED && r.ip == "10.99.1.50" && r.nic == "e1";
    })) << m_Sim1->Output();

    // A device that the search does not know is not sent anything.
    const std::string unknown =
        "<searchSetIP serialNo=\"0011220000FF\" productSeries=\"QIV\" oldIpAddr=\"10.99.1.60\" ipAddr=\"10.99.1.61\"/>";
    StdoutCapture quiet;
    errno = 0;
    const bool refused = !DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(mac, unknown.c_str());
    const int error = errno;
    quiet.Finish();
    EXPECT_TRUE(refused);
    EXPECT_NE(error, 1);
    EXPECT_TRUE(m_Sim1->LinesWith("setip unknown").empty());
    ExpectRightAdapters(m_RecA);
}

// At the system's own timings: the first pass runs on the second thread call (after 1 s), a
// window lasts 5 s per adapter, so both devices are found within about 11 s.
TEST_F(LabTopsee, RealTimings)
{
    CorveltSetTimeScaleForTest(1);
    Start(m_RecA);
    WaitBoth(m_RecA);
    Stop(m_Handles.back());
    const size_t after = m_RecA.Size();
    ExpectRightAdapters(m_RecA);
    // The last handle's stop reports nothing.
    EXPECT_EQ(m_RecA.Size(), after);
}

}  // namespace
