// The Uniview search end to end, through the exported functions, in the two-LAN lab
// (labkit.h): the library runs in the host namespace with e1 (10.99.1.1) and e2 (10.99.2.1);
// Uniview device simulators (sim/uniview_devsim.py, the same as 'foreign_devsim.py uniview')
// answer from a device namespace on each bridge, one to the probe's sender, one by broadcast to
// the searcher's port.
//
// The library's clocks run 10 times faster (DOVREL_LAB_TIME_SCALE overrides it): a window of
// 5000 ms takes 0.5 s. Tests wait for events with generous deadlines and order the simulators'
// changes by what they have seen.
#include "labkit.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using labkit::Addr;
using labkit::Report;

class UniviewLab : public labkit::LabTest {
protected:
    UniviewLab()
    {
        options.sim = "uniview_devsim.py";
        options.protocol = SEARCH_PROTOCOL_UNIVIEW;
    }
};

TEST_F(UniviewLab, SearchFindsChangesAndLosesDevicesUnderTheirAdapters)
{
    // d1: answers the probe's sender, its device service on port 8080. d2: answers by broadcast
    // to the searcher's port, service on port 80 (no port in its URL), upper-case MAC.
    labtopo::LabSim* sim1 = Device(1, "u1", "10.99.1.11",
                                   {"--mac", "48:ea:63:01:02:03", "--model", "IPC2124LR3-PF40", "--httpPort", "8080"});
    labtopo::LabSim* sim2 =
        Device(2, "u2", "10.99.2.12", {"--reply-to", "bcast", "--mac", "48:EA:63:0A:0B:0C", "--model", "NVR302-16S"});
    ASSERT_NE(sim1, nullptr);
    ASSERT_NE(sim2, nullptr);
    const std::string k1 = "48:ea:63:01:02:03";
    const std::string k2 = "48:EA:63:0A:0B:0C";

    labkit::Recorder& rec = NewRecorder();
    const unsigned int h = Start(rec);

    // New, each under the adapter on which it was heard, with the Uniview values.
    Report r1, r2;
    ASSERT_TRUE(rec.Wait(labkit::Info(k1, DEV_STATE_ONLINE), &r1)) << sim1->Output();
    ASSERT_TRUE(rec.Wait(labkit::Info(k2, DEV_STATE_ONLINE), &r2)) << sim2->Output();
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
        const Report* x = labkit::Find(all, labkit::Xml(k1, DEV_STATE_ONLINE));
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
    EXPECT_TRUE(sim1->WaitLine("probe from 10.99.1.1:34567 len=", labkit::kWaitMs)) << sim1->Output();
    EXPECT_TRUE(sim2->WaitLine("probe from 10.99.2.1:34567 len=", labkit::kWaitMs)) << sim2->Output();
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
    EXPECT_TRUE(rec.Wait(
        labkit::Info(k1, DEV_STATE_CHANGED).From(mark).Where([](const Report& r) { return r.info.dataPort == 8081; }),
        &changed));
    EXPECT_EQ(changed.nic, "e1");
    EXPECT_TRUE(rec.Wait(labkit::Info(k2, DEV_STATE_CHANGED).From(mark)));

    // The exported set IP has no route to this searcher: a UNIVIEW request goes to the ONVIF
    // searcher, which does not run, and is refused; the device keeps its address.
    mark = rec.Size();
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(
        nullptr, ("<searchSetIP serialNo=\"" + k1 +
                  "\" productSeries=\"UNIVIEW\" userName=\"admin\" password=\"admin12345\" "
                  "oldIpAddr=\"10.99.1.11\" ipAddr=\"10.99.1.50\" maskAddr=\"255.255.255.0\" port=\"8081\"/>")
                     .c_str()));
    EXPECT_TRUE(rec.Wait(
        labkit::Info(k1, DEV_STATE_CHANGED).From(mark).Where([](const Report& r) { return r.ip == "10.99.1.11"; })));

    // Gone: d2 silent for two passes; back again, it is new again.
    mark = rec.Size();
    ASSERT_TRUE(sim2->CtlOk("silent"));
    Report gone;
    EXPECT_TRUE(rec.Wait(labkit::Info(k2, DEV_STATE_OFFLINE).From(mark), &gone));
    EXPECT_EQ(gone.nic, "e2");
    mark = rec.Size();
    ASSERT_TRUE(sim2->CtlOk("resume"));
    Report back;
    EXPECT_TRUE(rec.Wait(labkit::Info(k2, DEV_STATE_ONLINE).From(mark), &back));
    EXPECT_EQ(back.nic, "e2");

    // A second handle gets the known devices at once, before Start_Search returns.
    labkit::Recorder& late = NewRecorder();
    const unsigned int h2 = Start(late);
    {
        std::vector<std::string> replay;
        for (const Report& r : late.All())
            if (!r.xml) replay.push_back(r.mac + "/" + std::to_string(r.state) + "@" + r.nic);
        EXPECT_EQ(replay, (std::vector<std::string>{k2 + "/1@e2", k1 + "/1@e1"}));  // key order
    }

    // The stops report nothing, and the thread ends: no probe leaves afterwards.
    Stop(h);
    Stop(h2);
    mark = rec.Size();
    const size_t lateMark = late.Size();
    const size_t probes1 = sim1->LinesWith("probe from ").size();
    const size_t probes2 = sim2->LinesWith("probe from ").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20000 / Scale() + 500));  // 4 passes' worth
    EXPECT_EQ(sim1->LinesWith("probe from ").size(), probes1);
    EXPECT_EQ(sim2->LinesWith("probe from ").size(), probes2);
    EXPECT_EQ(rec.Size(), mark);
    EXPECT_EQ(late.Size(), lateMark);
    for (const Report& r : rec.All()) EXPECT_TRUE(r.mac == k1 || r.mac == k2) << r.mac;

    // A new search starts without the devices of the last one and finds them again.
    labkit::Recorder& again = NewRecorder();
    const unsigned int h3 = Start(again);
    EXPECT_EQ(again.Size(), 0u);
    EXPECT_TRUE(again.Wait(labkit::Info(k1, DEV_STATE_ONLINE)));
    Stop(h3);
}

}  // namespace
