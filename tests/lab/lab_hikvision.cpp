// The Hikvision search end to end, through the exported functions, in the two-LAN lab
// (labkit.h): the library runs in the host namespace with e1 (10.99.1.1) and e2 (10.99.2.1);
// Hikvision device simulators (sim/hik_devsim.py, the same as 'foreign_devsim.py hik') answer
// from a device namespace on each bridge, one to the group, one to the sender.
//
// The library's clocks run 10 times faster (DOVREL_LAB_TIME_SCALE overrides it): a window of
// 5000 ms takes 0.5 s. Tests wait for events with generous deadlines and order the simulators'
// changes by what they have seen, never by sleeping.
#include "labkit.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using labkit::Addr;
using labkit::Report;

std::string SetIpXml(const std::string& key, const std::string& oldIp, const std::string& newIp,
                     const std::string& password, const std::string& portAttr)
{
    return "<searchSetIP serialNo=\"" + key + "\" productSeries=\"HIKVISION\" userName=\"admin\" password=\"" +
           password + "\" oldIpAddr=\"" + oldIp + "\" ipAddr=\"" + newIp +
           "\" maskAddr=\"255.255.255.0\" route=\"10.99.1.254\" dhcpSwitch=\"false\"" + portAttr + "/>";
}

class HikLab : public labkit::LabTest {
protected:
    HikLab()
    {
        options.sim = "hik_devsim.py";
        options.protocol = SEARCH_PROTOCOL_HIK;
    }
};

TEST_F(HikLab, SearchFindsChangesLosesAndSetsIpThroughTheExports)
{
    // d1: upper-case MAC, HTTP on 80, answers to the group. d2: lower-case MAC, HTTP on 8081,
    // answers to the sender.
    labtopo::LabSim* sim1 = Device(1, "h1", "10.99.1.11", {"--mac", "44-19-B6-01-02-03", "--model", "DS-2CD2042WD-I"});
    labtopo::LabSim* sim2 = Device(2, "h2", "10.99.2.12",
                                   {"--reply-to", "sender", "--mac", "44-19-b6-0a-0b-0c", "--model", "DS-7608NI-K2/8P",
                                    "--httpPort", "8081"});
    ASSERT_NE(sim1, nullptr);
    ASSERT_NE(sim2, nullptr);
    const std::string k1 = "4419B6010203";
    const std::string k2 = "4419b60a0b0c";

    labkit::Recorder& rec = NewRecorder();
    const unsigned int h = Start(rec);

    // New, each under the adapter on which it was heard, with the answer's fields.
    Report r1, r2;
    ASSERT_TRUE(rec.Wait(labkit::Info(k1, DEV_STATE_ONLINE), &r1)) << sim1->Output();
    ASSERT_TRUE(rec.Wait(labkit::Info(k2, DEV_STATE_ONLINE), &r2)) << sim2->Output();
    EXPECT_EQ(r1.nic, "e1");
    EXPECT_EQ(r1.ip, "10.99.1.11");
    EXPECT_STREQ(r1.info.mac, k1.c_str());
    EXPECT_STREQ(r1.info.productSeries, "HIKVISION");
    EXPECT_STREQ(r1.info.productModel, "DS-2CD2042WD-I");
    EXPECT_STREQ(r1.info.nicName, "e1");
    EXPECT_EQ(r1.info.dataPort, 80);
    EXPECT_EQ(r1.info.ip, Addr("10.99.1.11"));
    EXPECT_EQ(r2.nic, "e2");
    EXPECT_EQ(r2.ip, "10.99.2.12");
    EXPECT_STREQ(r2.info.productModel, "DS-7608NI-K2/8P");
    EXPECT_EQ(r2.info.dataPort, 8081);
    {
        const std::vector<Report> all = rec.All();
        const Report* x = labkit::Find(all, labkit::Xml(k2, DEV_STATE_ONLINE));
        ASSERT_NE(x, nullptr);
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(x->doc.c_str()), tinyxml2::XML_SUCCESS);
        const tinyxml2::XMLElement* info =
            doc.FirstChildElement("multicastSearchResult")->FirstChildElement("productInfo");
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->FirstChildElement("mac")->GetText(), k2.c_str());
        EXPECT_STREQ(info->FirstChildElement("productSeries")->GetText(), "HIKVISION");
        EXPECT_STREQ(info->FirstChildElement("productModel")->GetText(), "DS-7608NI-K2/8P");
        EXPECT_EQ(x->nic, "e2");
    }
    // Each probe reached its device through its own adapter only.
    EXPECT_TRUE(sim1->WaitLine("probe from 10.99.1.1:37020", labkit::kWaitMs)) << sim1->Output();
    EXPECT_TRUE(sim2->WaitLine("probe from 10.99.2.1:37020", labkit::kWaitMs)) << sim2->Output();
    EXPECT_TRUE(sim1->LinesWith("probe from 10.99.2.").empty());
    EXPECT_TRUE(sim2->LinesWith("probe from 10.99.1.").empty());

    // Changed: a new HTTP port shows in a state-3 report.
    size_t mark = rec.Size();
    ASSERT_TRUE(sim2->CtlOk("set httpPort=8082"));
    Report changed;
    EXPECT_TRUE(rec.Wait(
        labkit::Info(k2, DEV_STATE_CHANGED).From(mark).Where([](const Report& r) { return r.info.dataPort == 8082; }),
        &changed));
    EXPECT_EQ(changed.nic, "e2");

    // Refused credentials: false with errno 1, nothing changed on the device.
    const size_t simMark = sim1->LineCount();
    const labkit::SetIPResult refused = SetIP(SetIpXml(k1, "10.99.1.11", "10.99.1.50", "wrong", ""), nullptr);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, 1);
    EXPECT_TRUE(sim1->WaitLine("setip denied", labkit::kWaitMs, simMark)) << sim1->Output();
    EXPECT_TRUE(sim1->LinesWith("reboot", simMark).empty());

    // Set IP without a port attribute: port 80; the address takes effect at the reboot and the
    // device's next answer carries it.
    mark = rec.Size();
    EXPECT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(
        nullptr, SetIpXml(k1, "10.99.1.11", "10.99.1.50", "admin12345", "").c_str()))
        << sim1->Output();
    EXPECT_TRUE(sim1->WaitLine("setip ok mac=44-19-B6-01-02-03 ip=10.99.1.50 mask=255.255.255.0 addressing=static",
                               labkit::kWaitMs, simMark))
        << sim1->Output();
    EXPECT_TRUE(sim1->WaitLine("reboot ok mac=44-19-B6-01-02-03 applied ip=10.99.1.50", labkit::kWaitMs, simMark))
        << sim1->Output();
    Report moved;
    EXPECT_TRUE(rec.Wait(
        labkit::Info(k1, DEV_STATE_CHANGED).From(mark).Where([](const Report& r) { return r.ip == "10.99.1.50"; }),
        &moved));
    EXPECT_EQ(moved.info.ip, Addr("10.99.1.50"));
    EXPECT_EQ(moved.nic, "e1");

    // Set IP with the port attribute on d2 (8082 now), switching it to DHCP.
    const size_t sim2Mark = sim2->LineCount();
    EXPECT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(
        nullptr, "<searchSetIP serialNo=\"4419b60a0b0c\" productSeries=\"HIKVISION\" userName=\"admin\" "
                 "password=\"admin12345\" oldIpAddr=\"10.99.2.12\" ipAddr=\"10.99.2.60\" "
                 "maskAddr=\"255.255.255.0\" port=\"8082\" dhcpSwitch=\"true\"/>"))
        << sim2->Output();
    EXPECT_TRUE(sim2->WaitLine("setip ok mac=44-19-b6-0a-0b-0c ip=10.99.2.60 mask=255.255.255.0 addressing=dynamic",
                               labkit::kWaitMs, sim2Mark))
        << sim2->Output();

    // Gone: d2 silent for two passes.
    mark = rec.Size();
    ASSERT_TRUE(sim2->CtlOk("silent"));
    Report gone;
    EXPECT_TRUE(rec.Wait(labkit::Info(k2, DEV_STATE_OFFLINE).From(mark), &gone));
    EXPECT_EQ(gone.nic, "e2");

    // The stop reports nothing; d1 is still known until then.
    Stop(h);
    mark = rec.Size();
    // After the stop, set IP is refused: no search of this protocol runs.
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(
        nullptr, SetIpXml(k1, "10.99.1.50", "10.99.1.51", "admin12345", "").c_str()));
    EXPECT_EQ(rec.Size(), mark);
    for (const Report& r : rec.All()) EXPECT_TRUE(r.mac == k1 || r.mac == k2) << r.mac;
}

}  // namespace
