// The Speco search end to end, through the exported functions, in the two-LAN lab (labkit.h):
// the library runs in the host namespace with the adapters e1 (10.99.1.1) and e2 (10.99.2.1),
// each on its own bridge; a Speco device simulator (sim/speco_devsim.py) answers on either
// bridge. The host namespace has no default route, so a limited broadcast that does not name
// its adapter cannot leave at all.
//
// The library's clocks run 10 times faster (DOVREL_LAB_TIME_SCALE overrides it), except around
// the set-IP calls, which run at real time. Events are awaited with generous deadlines.
#include "labkit.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using labkit::Addr;
using labkit::Info;
using labkit::Report;
using labkit::Text;

const char* const kMac1 = "02:53:50:00:00:11";
const char* const kMac2 = "02:53:50:00:00:22";

std::string SetIPXml(const char* mac, const char* oldIp, const std::string& ipAddr, const char* password,
                     const char* port)
{
    return std::string("<searchSetIP serialNo=\"") + mac + "\" productSeries=\"SPECO\" userName=\"admin\" password=\"" +
           password + "\" oldIpAddr=\"" + oldIp + "\" ipAddr=\"" + ipAddr +
           "\" maskAddr=\"255.255.255.0\" port=\"" + port + "\" dhcpSwitch=\"false\"/>";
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

class LabSpeco : public labkit::LabTest {
protected:
    LabSpeco()
    {
        options.sim = "speco_devsim.py";
        options.protocol = SEARCH_PROTOCOL_SPECO;
    }
};

TEST_F(LabSpeco, SearchSetIPChangesAndGoneThroughTheExportedFunctions)
{
    labtopo::LabSim* sim1 = Device(1, "sp1", "10.99.1.11",
                                   {"--mac", kMac1, "--ip", "10.99.1.11", "--model", "SPCLAB01", "--httpPort", "80"});
    labtopo::LabSim* sim2 = Device(2, "sp2", "10.99.2.12",
                                   {"--mac", kMac2, "--ip", "10.99.2.12", "--model", "SPCLAB02", "--httpPort", "81"});
    ASSERT_NE(sim1, nullptr);
    ASSERT_NE(sim2, nullptr);

    labkit::Recorder& rec = NewRecorder();
    const unsigned int h = Start(rec);
    ASSERT_NE(h, 0u);

    // ---- Found, each under the adapter of its own LAN, with every field.
    Report r1, r2;
    ASSERT_TRUE(rec.Wait(Info(kMac1, DEV_STATE_ONLINE).On("e1"), &r1)) << rec.Describe();
    ASSERT_TRUE(rec.Wait(Info(kMac2, DEV_STATE_ONLINE).On("e2"), &r2)) << rec.Describe();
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
    ASSERT_TRUE(rec.Wait(Info(kMac1, DEV_STATE_CHANGED).On("e1").From(mark).Where([](const Report& r) {
        return std::string(r.info.productModel) == "SPCNEW01";
    }),
                         &changed))
        << rec.Describe();

    // An answer that device 2 sends unprompted while e1's window is open arrives on e2: it is
    // not taken as a device of e1.
    mark = rec.Size();
    ASSERT_TRUE(rec.Wait(Info(kMac1, DEV_STATE_CHANGED).On("e1").From(mark))) << rec.Describe();
    ASSERT_TRUE(sim2->CtlOk("send"));

    // ---- Set IP: refused credentials, a value that tries to add a parameter, then success.
    size_t lines = sim1->LineCount();
    labkit::SetIPResult res = SetIP(SetIPXml(kMac1, "10.99.1.11", "10.99.1.50", "wrong-password", "80"), "", true);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, 1);
    EXPECT_TRUE(sim1->WaitLine("setip denied mac=" + std::string(kMac1) + " reason=credential", labkit::kWaitMs, lines))
        << sim1->Output();

    // An address that is no dotted IPv4 address is refused before anything is sent: the next
    // set-IP line of the device is the good request's.
    lines = sim1->LineCount();
    res = SetIP(SetIPXml(kMac1, "10.99.1.11", "10.99.1.60&amp;Network_Mode=4", "admin12345", "80"), "", true);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, EINVAL);

    mark = rec.Size();
    res = SetIP(SetIPXml(kMac1, "10.99.1.11", "10.99.1.50", "admin12345", "80"), "", true);
    EXPECT_TRUE(res.ok);
    size_t first = 0;
    ASSERT_TRUE(sim1->WaitLine("setip ", labkit::kWaitMs, lines, &first)) << sim1->Output();
    EXPECT_EQ(sim1->Lines()[first].text.rfind("setip ok mac=" + std::string(kMac1) +
                                                  " ip=10.99.1.50 mask=255.255.255.0 mode=1",
                                              0),
              0u)
        << sim1->Output();
    Report moved;
    ASSERT_TRUE(rec.Wait(Info(kMac1).From(mark).Where([](const Report& r) { return r.ip == "10.99.1.50"; }), &moved))
        << rec.Describe();
    EXPECT_EQ(moved.state, DEV_STATE_CHANGED);
    EXPECT_EQ(moved.nic, "e1");
    EXPECT_EQ(moved.info.ip, Addr("10.99.1.50"));

    // A device that does not listen on the request's port: no reply, false, not a refusal.
    res = SetIP(SetIPXml(kMac2, "10.99.2.12", "10.99.2.50", "admin12345", "8081"), "", true);
    EXPECT_FALSE(res.ok);
    EXPECT_NE(res.error, 1);

    // ---- Gone: device 2 stops answering.
    mark = rec.Size();
    ASSERT_TRUE(sim2->CtlOk("silent"));
    ASSERT_TRUE(rec.Wait(Info(kMac2, DEV_STATE_OFFLINE).On("e2").From(mark))) << rec.Describe();
    // Device 1 is still heard after that.
    mark = rec.Size();
    ASSERT_TRUE(rec.Wait(Info(kMac1, DEV_STATE_CHANGED).On("e1").From(mark))) << rec.Describe();

    Stop(h);
    const size_t atStop = rec.Size();
    CorveltSetTimeScaleForTest(1);

    // No device was ever reported under the other LAN's adapter; stopping reported nothing.
    for (const Report& r : rec.All()) {
        if (r.mac == kMac1) {
            EXPECT_EQ(r.nic, "e1") << rec.Describe();
        }
        if (r.mac == kMac2) {
            EXPECT_EQ(r.nic, "e2") << rec.Describe();
        }
        EXPECT_TRUE(r.mac == kMac1 || r.mac == kMac2) << r.mac;
    }
    EXPECT_EQ(rec.Size(), atStop);
    // No password in the simulators' lines either side of the exchange.
    EXPECT_EQ(sim1->Output().find("admin12345"), std::string::npos);
}

}  // namespace
