// The Topsee search end to end, through the exported functions, in the two-LAN lab (labkit.h):
// the library runs in the host namespace with the adapters e1 and e2, each on its own bridge;
// Topsee device simulators (sim/topsee_devsim.py) answer from device namespaces on either
// bridge. The host namespace has no route at all for 255.255.255.255, so every search and
// set-IP message must name the adapter it leaves through.
//
// Most tests run the library's clocks 10 times faster (DOVREL_LAB_TIME_SCALE overrides it): a
// receive window then lasts 0.5 s. One test runs at the system's own timings. Tests wait for
// events with generous deadlines and never order anything by sleeping.
#include "labkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using labkit::Report;
using labkit::Xml;

const int kWaitMs = 30000;
const char kPassword[] = "Lab-T0psee-Pw";

const char kKey1[] = "001122AABBCC";  // on br1, 10.99.1.11
const char kKey2[] = "001122AABBDD";  // on br2, 10.99.2.12

class LabTopsee : public labkit::LabTest {
protected:
    LabTopsee()
    {
        options.sim = "topsee_devsim.py";
        options.simArgs = {"--password", kPassword};
        options.protocol = SEARCH_PROTOCOL_QIV;
    }
    void SetUp() override
    {
        LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_Sim1 = Device(1, "d1", "10.99.1.11",
                        {"--mac", "00:11:22:aa:bb:cc", "--serial", "TS0001", "--model", "TS-LAB-1", "--httpPort", "81"});
        m_Sim2 = Device(2, "d2", "10.99.2.12",
                        {"--mac", "00:11:22:aa:bb:dd", "--serial", "TS0002", "--model", "TS-LAB-2", "--httpPort", "8081"});
        ASSERT_NE(m_Sim1, nullptr);
        ASSERT_NE(m_Sim2, nullptr);
        ASSERT_TRUE(EnterHost());
    }
    // Both devices found, each under its own adapter.
    void WaitBoth(labkit::Recorder& rec)
    {
        ASSERT_TRUE(rec.Wait(Xml(kKey1, DEV_STATE_ONLINE))) << m_Sim1->Output();
        ASSERT_TRUE(rec.Wait(Xml(kKey2, DEV_STATE_ONLINE))) << m_Sim2->Output();
    }
    // No report of either device ever named the other LAN's adapter.
    static void ExpectRightAdapters(const labkit::Recorder& rec)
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

    labtopo::LabSim* m_Sim1 = nullptr;
    labtopo::LabSim* m_Sim2 = nullptr;
    labkit::Recorder m_RecA{kWaitMs}, m_RecB{kWaitMs};  // outlive every handle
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
            EXPECT_EQ(labkit::DocText(r.doc, "productInfo/mac"), r.mac);
            EXPECT_EQ(labkit::DocText(r.doc, "productInfo/productSeries"), "QIV");
            EXPECT_EQ(labkit::DocText(r.doc, "productInfo/productModel"), "QIV");
            EXPECT_EQ(labkit::DocText(r.doc, "port/httpPort"), one ? "81" : "8081");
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
    EXPECT_TRUE(m_RecA.Wait(Xml(kKey1, DEV_STATE_CHANGED).On("e1")));
    EXPECT_TRUE(m_RecA.Wait(Xml(kKey2, DEV_STATE_CHANGED).On("e2")));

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
    ASSERT_TRUE(m_RecA.Wait(Xml(kKey1, DEV_STATE_CHANGED)));
    for (int round = 0; round < 3; ++round) {
        const size_t from = m_RecA.Size();
        // Until the first device has answered again (so an e1 window came and went).
        for (;;) {
            ASSERT_TRUE(m_Sim2->CtlOk("send"));
            if (m_RecA.Wait(Xml(kKey1, DEV_STATE_CHANGED).From(from), nullptr, 50)) break;
        }
    }
    ExpectRightAdapters(m_RecA);
}

TEST_F(LabTopsee, SilentDeviceIsGoneAndNewAgainWhenItAnswers)
{
    Start(m_RecA);
    WaitBoth(m_RecA);
    ASSERT_TRUE(m_Sim2->CtlOk("silent"));
    Report gone;
    ASSERT_TRUE(m_RecA.Wait(Xml(kKey2, DEV_STATE_OFFLINE).On("e2"), &gone));
    // The first device stays.
    for (const Report& r : m_RecA.All()) EXPECT_FALSE(r.mac == kKey1 && r.state == DEV_STATE_OFFLINE);
    ASSERT_TRUE(m_Sim2->CtlOk("resume"));
    EXPECT_TRUE(m_RecA.Wait(Xml(kKey2, DEV_STATE_ONLINE).On("e2").From(gone.index + 1)));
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
    const char* const mac = "00:11:22:AA:BB:CC";
    const labkit::SetIPResult set = SetIP(xml, mac);
    const std::string& out = set.out;
    EXPECT_TRUE(set.ok);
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
    EXPECT_TRUE(m_RecA.Wait(Xml(kKey1, DEV_STATE_CHANGED).On("e1").From(reports).Where([](const Report& r) {
        return r.ip == "10.99.1.50";
    }))) << m_Sim1->Output();

    // A device that the search does not know is not sent anything.
    const std::string unknown =
        "<searchSetIP serialNo=\"0011220000FF\" productSeries=\"QIV\" oldIpAddr=\"10.99.1.60\" ipAddr=\"10.99.1.61\"/>";
    const labkit::SetIPResult refused = SetIP(unknown, mac);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error, 1);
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
