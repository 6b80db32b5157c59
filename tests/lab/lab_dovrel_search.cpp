// The own-protocol search end to end, through the exported functions, in the two-LAN lab
// (labkit.h): the library runs in the host namespace with the adapters e1 and e2, each on its
// own bridge; MHED device simulators answer from device namespaces on either bridge.
//
// Most tests run the library's clocks 10 times faster (DOVREL_LAB_TIME_SCALE overrides it): a
// search cycle then takes 1.5 s, and a device must answer within 1 s of a request. One test
// runs at the system's own timings. Tests wait for events with generous deadlines and order
// the simulators' changes by what they have seen, never by sleeping.
//
// The device limit of the engine only grows over the life of the process, so every search here
// uses the same limit kLimit (and the limit test depends on no other test's order).
#include "labkit.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using labkit::Addr;
using labkit::At;
using labkit::ChildNames;
using labkit::Clock;
using labkit::Info;
using labkit::Report;
using labkit::Text;
using labkit::ThreadId;
using labkit::Xml;

const int kLimit = 4;       // device limit of every search of this process
const int kWaitMs = 30000;  // real-time deadline for one expected event

double MsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- The search-result document ------------------------------------------------------------------

// Local time text of whole seconds since 1970, by Python's standard library (the reference).
std::string PythonLocalTime(long long seconds)
{
    const labns::RunResult r = labns::Run(
        {labtopo::kPython, "-c",
         "import sys, time; print(time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(int(sys.argv[1]))))",
         std::to_string(seconds)});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// ---- The fixture -------------------------------------------------------------------------------

class LabDovrelSearch : public labkit::LabTest {
protected:
    LabDovrelSearch()
    {
        // Every simulated device keeps its running time unless a test changes it.
        options.simArgs = {"--running", "frozen"};
        options.limit = kLimit;
    }

    // Waits until the simulator has seen n more search requests; returns the index of the last.
    static bool WaitSearches(labtopo::LabSim* sim, int n, size_t* last = nullptr)
    {
        return labkit::WaitLines(sim, "search from", n, last, SIZE_MAX, kWaitMs);
    }
    // Waits for a search request and for all the simulator's answers to it; afterwards almost a
    // whole cycle lies before the next request.
    static bool WaitAnswered(labtopo::LabSim* sim)
    {
        size_t at = 0;
        return WaitSearches(sim, 1, &at) && sim->WaitLine("sent ", kWaitMs, at + 1);
    }

    // Listeners outlive every handle (the fixture stops the handles in TearDown).
    labkit::Recorder m_RecA{kWaitMs}, m_RecB{kWaitMs};
};

const char* const kMacCam = "02:4D:48:01:00:01";
const char* const kMacNvr = "02:4D:48:02:00:02";

// ------------------------------------------------------------------------------------------------

// Two devices, one per bridge: each is reported new once, in the first cycle, under the adapter
// on which it was really heard, with every field of the document and the record as its reply
// says. The NVR's series is renamed in the report only, so its next answers are no change.
TEST_F(LabDovrelSearch, NewDevicesUnderTheirAdapterWithTheirFields)
{
    // 240-byte reply of version 0x10008: every field. The name fills its 20-byte field and
    // holds "]]>", which a CDATA section must not end at; the model prefix fills its field.
    labtopo::LabSim* cam = Device(
        1, "cam", "10.99.1.11",
        {"--mac", kMacCam, "--devName", "Lab ]]> Camera One12", "--dataPort", "34567", "--ip", "10.99.1.11",
         "--mask", "255.255.255.0", "--route", "10.99.1.1", "--softwareVer", "4.1.2.3", "--beta", "5",
         "--softwareBuildDate", "20240115", "--httpPort", "8080", "--productSeries", "2", "--productType", "17",
         "--kernelVer", "171", "--hardwareVer", "1.2.3.4", "--bootTime", "1700000000123456", "--runningTime", "100",
         "--deviceActivated", "1", "--customerAdminPasswdLevel", "2", "--dns1", "8.8.8.8", "--dns2", "8.8.4.4",
         "--ip2", "10.99.1.111", "--mask2", "255.255.0.0", "--modelPrefix", "IPC-PREFIX-01234",
         "--modelSuffix=-SUFFIX", "--factoryName", "SimFactory"});
    ASSERT_NE(cam, nullptr);
    // 140-byte reply of version 0x10004: no boot or running time, no model, no activation; an
    // NVR of product type 8192, reported as a DVR.
    labtopo::LabSim* nvr = Device(
        2, "nvr", "10.99.2.12",
        {"--mac", kMacNvr, "--version", "0x10004", "--devName", "Recorder", "--dataPort", "6036", "--ip",
         "10.99.2.12", "--mask", "255.255.255.0", "--route", "10.99.2.1", "--softwareVer", "3.2.1.0",
         "--softwareBuildDate", "20190301", "--httpPort", "80", "--productSeries", "3", "--productType", "8192",
         "--kernelVer", "0x1A2B3C4D", "--hardwareVer", "2.0.1", "--dns1", "10.99.2.1", "--dns2", "0.0.0.0", "--ip2",
         "192.168.7.12", "--mask2", "255.255.255.0", "--modelPrefix", "NOT-READ", "--factoryName", "NotRead"});
    ASSERT_NE(nvr, nullptr);

    const size_t camLines = cam->LineCount();
    const unsigned h = Start(m_RecA);
    ASSERT_TRUE(m_RecA.WaitCount(Info(kMacCam, DEV_STATE_ONLINE), 1) &&
                m_RecA.WaitCount(Info(kMacNvr, DEV_STATE_ONLINE), 1))
        << m_RecA.Describe();

    // Two more cycles: nothing else (no second adapter's copy, no change from the series rule,
    // no repeat taken for a change).
    ASSERT_TRUE(WaitSearches(cam, 2));
    ASSERT_TRUE(WaitAnswered(cam));
    const std::vector<Report> all = m_RecA.All();
    ASSERT_EQ(all.size(), 4u) << labkit::Describe(all);
    // Within the first cycle: before the simulator saw a second request.
    {
        const std::vector<labtopo::SimLine> searches = cam->LinesWith("search from", camLines);
        ASSERT_GE(searches.size(), 2u);
        const Clock::time_point reported = std::max(labkit::Select(all, Info(kMacCam, DEV_STATE_ONLINE)).at(0).when,
                                                    labkit::Select(all, Info(kMacNvr, DEV_STATE_ONLINE)).at(0).when);
        EXPECT_LT(reported, searches[1].when) << "reported only after the second request";
    }

    // Each device: the XML callback first, then the info callback, both with state 1.
    for (const char* mac : {kMacCam, kMacNvr}) {
        std::vector<const Report*> mine;
        for (const Report& r : all)
            if (r.mac == mac) mine.push_back(&r);
        ASSERT_EQ(mine.size(), 2u);
        EXPECT_TRUE(mine[0]->xml);
        EXPECT_FALSE(mine[1]->xml);
    }

    const Report camXml = labkit::Select(all, Xml(kMacCam, DEV_STATE_ONLINE)).at(0);
    const Report camInfo = labkit::Select(all, Info(kMacCam, DEV_STATE_ONLINE)).at(0);
    const Report nvrXml = labkit::Select(all, Xml(kMacNvr, DEV_STATE_ONLINE)).at(0);
    const Report nvrInfo = labkit::Select(all, Info(kMacNvr, DEV_STATE_ONLINE)).at(0);
    EXPECT_EQ(camXml.nic, "e1");
    EXPECT_EQ(camInfo.nic, "e1");
    EXPECT_EQ(nvrXml.nic, "e2");
    EXPECT_EQ(nvrInfo.nic, "e2");
    EXPECT_EQ(camXml.ip, "10.99.1.11");
    EXPECT_EQ(camInfo.ip, "10.99.1.11");
    EXPECT_EQ(nvrXml.ip, "10.99.2.12");

    // The camera's record.
    const _deviceInfo& ci = camInfo.info;
    EXPECT_STREQ(ci.mac, kMacCam);
    EXPECT_STREQ(ci.devName, "Lab ]]> Camera One12");
    EXPECT_STREQ(ci.productSeries, "ORX_IPC");
    EXPECT_STREQ(ci.productModel, "IPC-PREFIX-0123");  // the prefix alone, cut to 15
    EXPECT_STREQ(ci.softwareVer, "4.1.2.3.beta5");
    EXPECT_STREQ(ci.factoryName, "SimFactory");
    EXPECT_STREQ(ci.nicName, "e1");
    EXPECT_EQ(ci.dataPort, 34567);
    EXPECT_EQ(ci.httpPort, 8080);
    EXPECT_EQ(ci.ip, Addr("10.99.1.11"));
    EXPECT_EQ(ci.mask, Addr("255.255.255.0"));
    EXPECT_EQ(ci.route, Addr("10.99.1.1"));
    EXPECT_EQ(ci.dns1, Addr("8.8.8.8"));
    EXPECT_EQ(ci.dns2, Addr("8.8.4.4"));
    EXPECT_EQ(ci.reserved, 0);

    // The NVR's record: no model and no factory name before version 0x10007; named a DVR.
    const _deviceInfo& ni = nvrInfo.info;
    EXPECT_STREQ(ni.mac, kMacNvr);
    EXPECT_STREQ(ni.devName, "Recorder");
    EXPECT_STREQ(ni.productSeries, "ORX_DVR");
    EXPECT_STREQ(ni.productModel, "");
    EXPECT_STREQ(ni.softwareVer, "3.2.1");
    EXPECT_STREQ(ni.factoryName, "");
    EXPECT_STREQ(ni.nicName, "e2");
    EXPECT_EQ(ni.dataPort, 6036);
    EXPECT_EQ(ni.httpPort, 80);
    EXPECT_EQ(ni.ip, Addr("10.99.2.12"));
    EXPECT_EQ(ni.dns1, Addr("10.99.2.1"));
    EXPECT_EQ(ni.dns2, 0u);

    // The documents.
    struct Field {
        const char* path;
        std::string text;
    };
    const std::string boot = PythonLocalTime(1700000000);
    ASSERT_FALSE(boot.empty());
    const std::vector<Field> camFields = {
        {"tcpIp/ipAddr/item/ip", "10.99.1.11"},
        {"tcpIp/ipAddr/item/mask", "255.255.255.0"},
        {"tcpIp/ipAddr/item/route", "10.99.1.1"},
        {"tcpIp/ipAddr/item#2/ip", "10.99.1.111"},
        {"tcpIp/ipAddr/item#2/mask", "255.255.0.0"},
        {"tcpIp/dns1", "8.8.8.8"},
        {"tcpIp/dns2", "8.8.4.4"},
        {"port/dataPort", "34567"},
        {"port/httpPort", "8080"},
        {"productInfo/mac", kMacCam},
        {"productInfo/bootTime", boot},
        {"productInfo/runningTime", "100"},
        {"productInfo/softwareVer", "4.1.2.3.beta5"},
        {"productInfo/devName", "Lab ]]> Camera One12"},
        {"productInfo/hardwareVer", "1.2.3"},
        {"productInfo/softwareBulildDate", "20240115"},
        {"productInfo/kernelVer", "000000AB"},
        {"productInfo/productSeries", "ORX_IPC"},
        {"productInfo/productModel", "IPC-PREFIX-01234-SUFFIX"},
        {"productInfo/deviceActivated", "1"},
        {"productInfo/customerAdminPasswdLevel", "2"},
        {"productType", "17"},
    };
    const std::vector<Field> nvrFields = {
        {"tcpIp/ipAddr/item/ip", "10.99.2.12"},
        {"tcpIp/ipAddr/item#2/ip", "192.168.7.12"},
        {"tcpIp/dns1", "10.99.2.1"},
        {"tcpIp/dns2", "0.0.0.0"},
        {"port/dataPort", "6036"},
        {"productInfo/mac", kMacNvr},
        {"productInfo/bootTime", ""},
        {"productInfo/runningTime", "0"},
        {"productInfo/softwareVer", "3.2.1"},
        {"productInfo/devName", "Recorder"},
        {"productInfo/hardwareVer", "2.0.1"},
        {"productInfo/kernelVer", "1A2B3C4D"},
        {"productInfo/productSeries", "ORX_DVR"},
        {"productInfo/productModel", ""},
        {"productInfo/deviceActivated", "0"},
        {"productType", "8192"},
    };
    for (const auto& [report, fields] :
         {std::make_pair(&camXml, &camFields), std::make_pair(&nvrXml, &nvrFields)}) {
        SCOPED_TRACE(report->mac);
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(report->doc.c_str(), report->doc.size()), tinyxml2::XML_SUCCESS) << report->doc;
        const tinyxml2::XMLElement* root = doc.RootElement();
        ASSERT_NE(root, nullptr);
        EXPECT_STREQ(root->Name(), "multicastSearchResult");
        EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"types", "tcpIp", "port", "productInfo", "productType"}));
        std::vector<std::string> series;
        for (const tinyxml2::XMLElement* e = At(root, "types/productSeries/enum"); e != nullptr;
             e = e->NextSiblingElement("enum"))
            series.push_back(Text(e));
        EXPECT_EQ(series, (std::vector<std::string>{"ORX_DVR", "ORX_NVR", "ORX_IPC", "ORX_MDVR", "ORX_STORAGE",
                                                    "ORX_DECODER", "ORX_NETKEYBOARD"}));
        EXPECT_EQ(ChildNames(At(root, "tcpIp/ipAddr/itemType")), (std::vector<std::string>{"ip", "mask", "route"}));
        EXPECT_STREQ(At(root, "tcpIp/ipAddr")->Attribute("type"), "list");
        EXPECT_STREQ(At(root, "productInfo/runningTime")->Attribute("unit"), "s");
        EXPECT_STREQ(At(root, "productInfo/productSeries")->Attribute("type"), "productSeries");
        EXPECT_EQ(ChildNames(At(root, "productInfo")),
                  (std::vector<std::string>{"mac", "bootTime", "runningTime", "softwareVer", "devName", "hardwareVer",
                                            "softwareBulildDate", "kernelVer", "productSeries", "productModel",
                                            "deviceActivated", "customerAdminPasswdLevel"}));
        for (const Field& f : *fields) EXPECT_EQ(Text(At(root, f.path)), f.text) << f.path;
    }
    {
        tinyxml2::XMLDocument doc;
        doc.Parse(camXml.doc.c_str(), camXml.doc.size());
        EXPECT_STREQ(At(doc.RootElement(), "productInfo/productModel")->Attribute("factoryName"), "SimFactory");
        tinyxml2::XMLDocument nd;
        nd.Parse(nvrXml.doc.c_str(), nvrXml.doc.size());
        EXPECT_EQ(At(nd.RootElement(), "productInfo/productModel")->Attribute("factoryName"), nullptr);
    }
    Stop(h);
}

// A device that answers with changed data is reported with state 3 under its adapter; its
// unchanged repeats before that are not reported.
TEST_F(LabDovrelSearch, ChangedDeviceGivesStateChanged)
{
    labtopo::LabSim* cam = Device(1, "cam", "10.99.1.21", {"--mac", kMacCam, "--devName", "Before"});
    ASSERT_NE(cam, nullptr);
    Start(m_RecA);
    ASSERT_TRUE(m_RecA.WaitCount(Info(kMacCam, DEV_STATE_ONLINE), 1));
    ASSERT_TRUE(WaitSearches(cam, 1));
    ASSERT_TRUE(WaitAnswered(cam));  // a repeat answer, heard and ignored
    EXPECT_EQ(m_RecA.Size(), 2u) << m_RecA.Describe();

    ASSERT_TRUE(cam->CtlOk("set devName=After runningTime=400"));
    ASSERT_TRUE(m_RecA.WaitCount(Info(kMacCam, DEV_STATE_CHANGED), 1)) << m_RecA.Describe();
    ASSERT_TRUE(WaitAnswered(cam));
    ASSERT_TRUE(WaitAnswered(cam));
    const std::vector<Report> all = m_RecA.All();
    ASSERT_EQ(all.size(), 4u) << labkit::Describe(all);
    const Report x = labkit::Select(all, Xml(kMacCam, DEV_STATE_CHANGED)).at(0);
    const Report i = labkit::Select(all, Info(kMacCam, DEV_STATE_CHANGED)).at(0);
    EXPECT_EQ(x.nic, "e1");
    EXPECT_EQ(i.nic, "e1");
    EXPECT_STREQ(i.info.devName, "After");
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(x.doc.c_str(), x.doc.size()), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(Text(At(doc.RootElement(), "productInfo/devName")), "After");
    EXPECT_EQ(Text(At(doc.RootElement(), "productInfo/runningTime")), "400");
}

// A device that stops answering is reported gone (state 2, under its adapter) by the first
// check at least 10 s of library time after the request it did not answer; when it answers
// again it is new again.
TEST_F(LabDovrelSearch, SilentDeviceGoesAndComesBack)
{
    labtopo::LabSim* cam = Device(2, "cam", "10.99.2.31", {"--mac", kMacCam});
    ASSERT_NE(cam, nullptr);
    Start(m_RecA);
    ASSERT_TRUE(m_RecA.WaitCount(Info(kMacCam, DEV_STATE_ONLINE), 1));
    ASSERT_TRUE(WaitAnswered(cam));
    ASSERT_TRUE(cam->CtlOk("silent"));
    size_t at = 0;
    ASSERT_TRUE(WaitSearches(cam, 1, &at));
    const uint64_t requestTick = CorveltTickMs();  // read after the request: a little late
    ASSERT_TRUE(m_RecA.WaitCount(Info(kMacCam, DEV_STATE_OFFLINE), 1)) << m_RecA.Describe();
    const uint64_t goneTick = CorveltTickMs();
    const std::vector<Report> all = m_RecA.All();
    const Report x = labkit::Select(all, Xml(kMacCam, DEV_STATE_OFFLINE)).at(0);
    const Report i = labkit::Select(all, Info(kMacCam, DEV_STATE_OFFLINE)).at(0);
    EXPECT_EQ(x.nic, "e2");
    EXPECT_EQ(i.nic, "e2");
    EXPECT_EQ(i.ip, "10.99.2.31");
    // Not at a check before 10 s after the request (library time; the real-time test measures
    // the window exactly). Both ticks were read late; allow 100 ms of real time for that.
    const uint64_t slack = 100u * CorveltGetTimeScale();
    EXPECT_GE(goneTick - requestTick + slack, 10000u) << "gone too early";

    ASSERT_TRUE(cam->CtlOk("resume"));
    ASSERT_TRUE(m_RecA.WaitCount(Info(kMacCam, DEV_STATE_ONLINE), 2)) << m_RecA.Describe();
    EXPECT_EQ(labkit::Select(m_RecA.All(), Info(kMacCam, DEV_STATE_ONLINE)).back().nic, "e2");
}

// At the system's own timings: a device is reported new, and after it falls silent, gone 10 to
// 13 s after the first request it did not answer.
TEST_F(LabDovrelSearch, RealTimingsNewThenGoneAfterSilence)
{
    CorveltSetTimeScaleForTest(1);
    labtopo::LabSim* cam = Device(1, "cam", "10.99.1.41", {"--mac", kMacCam});
    ASSERT_NE(cam, nullptr);
    const auto start = Clock::now();
    Start(m_RecA);
    ASSERT_TRUE(m_RecA.WaitCount(Info(kMacCam, DEV_STATE_ONLINE), 1));
    EXPECT_LT(MsBetween(start, labkit::Select(m_RecA.All(), Info(kMacCam, DEV_STATE_ONLINE))[0].when), 5000.0)
        << "the first request should go out as the search starts";
    ASSERT_TRUE(cam->CtlOk("silent"));
    size_t at = 0;
    ASSERT_TRUE(WaitSearches(cam, 1, &at));
    const Clock::time_point request = cam->Lines().at(at).when;
    ASSERT_TRUE(m_RecA.WaitCount(Info(kMacCam, DEV_STATE_OFFLINE), 1, 40000)) << m_RecA.Describe();
    const double gapMs = MsBetween(request, labkit::Select(m_RecA.All(), Info(kMacCam, DEV_STATE_OFFLINE))[0].when);
    // The request time is when the simulator's line was read (a few ms late): allow for that
    // below and for a loaded machine above.
    EXPECT_GE(gapMs, 10000.0 - 250.0);
    EXPECT_LE(gapMs, 13000.0 + 1500.0);
    printf("request to gone report: %.0f ms\n", gapMs);
}

// A device moves: the same MAC now answers, with other data, from a namespace on the other
// bridge, and the first one is silent. It is reported gone under the old adapter and then new
// under the new one, both reports with the new reply; no ageing is involved.
TEST_F(LabDovrelSearch, MovedDeviceGoneUnderOldAdapterThenNewUnderNew)
{
    labtopo::LabSim* first = Device(1, "old", "10.99.1.51", {"--mac", kMacCam, "--runningTime", "100"});
    ASSERT_NE(first, nullptr);
    labtopo::LabSim* second =
        Device(2, "new", "10.99.2.51", {"--mac", kMacCam, "--runningTime", "1000", "--silent", "true"});
    ASSERT_NE(second, nullptr);
    const size_t firstLines = first->LineCount();
    Start(m_RecA);
    ASSERT_TRUE(m_RecA.WaitCount(Info(kMacCam, DEV_STATE_ONLINE), 1));
    // Switch at once, early in the cycle whose reply was just handled: a later reply of the first
    // simulator could still wait in the library's socket and move the device back.
    const size_t before = m_RecA.Size();
    ASSERT_TRUE(first->CtlOk("silent"));
    ASSERT_EQ(first->LinesWith("search from", firstLines).size(), 1u) << "the switch came too late in the cycle";
    ASSERT_TRUE(second->CtlOk("resume"));
    ASSERT_TRUE(second->CtlOk("send"));  // heard at once, within the cycle the device was seen in
    ASSERT_TRUE(m_RecA.WaitCount(Info(kMacCam, DEV_STATE_ONLINE), 2)) << m_RecA.Describe();
    ASSERT_TRUE(WaitAnswered(second));
    ASSERT_TRUE(WaitAnswered(second));

    const std::vector<Report> all = m_RecA.All();
    std::vector<Report> after(all.begin() + static_cast<long>(before), all.end());
    ASSERT_EQ(after.size(), 4u) << labkit::Describe(all);
    const int states[4] = {DEV_STATE_OFFLINE, DEV_STATE_OFFLINE, DEV_STATE_ONLINE, DEV_STATE_ONLINE};
    const char* nics[4] = {"e1", "e1", "e2", "e2"};
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(after[k].xml, k % 2 == 0);
        EXPECT_EQ(after[k].state, states[k]);
        EXPECT_EQ(after[k].nic, nics[k]);
        EXPECT_EQ(after[k].ip, "10.99.2.51");  // the new reply, also in the report under e1
    }
    EXPECT_STREQ(after[1].info.nicName, "e1");
    EXPECT_STREQ(after[3].info.nicName, "e2");
    EXPECT_EQ(after[3].info.ip, Addr("10.99.2.51"));
}

// Eight devices answer a search with the limit 4: exactly four are stored and reported, and stay;
// the others are never reported.
TEST_F(LabDovrelSearch, DeviceLimitHolds)
{
    labtopo::LabSim* many = Device(1, "many", "10.99.1.61", {"--count", "8", "--mac", "02:4D:4C:00:00:00"});
    ASSERT_NE(many, nullptr);
    Start(m_RecA);
    ASSERT_TRUE(m_RecA.WaitUntil(
        [](const std::vector<Report>& all) { return labkit::Count(all, Info("", DEV_STATE_ONLINE)) >= kLimit; }));
    ASSERT_TRUE(WaitAnswered(many));
    ASSERT_TRUE(WaitAnswered(many));
    ASSERT_TRUE(WaitAnswered(many));
    const std::vector<Report> all = m_RecA.All();
    std::set<std::string> macs;
    for (const Report& r : labkit::Select(all, Info("", DEV_STATE_ONLINE))) macs.insert(r.mac);
    EXPECT_EQ(macs.size(), static_cast<size_t>(kLimit)) << labkit::Describe(all);
    EXPECT_EQ(labkit::Count(all, Info("", DEV_STATE_ONLINE)), static_cast<size_t>(kLimit)) << labkit::Describe(all);
    EXPECT_EQ(labkit::Count(all, Info("", DEV_STATE_OFFLINE)) + labkit::Count(all, Info("", DEV_STATE_CHANGED)), 0u)
        << labkit::Describe(all);
}

// Two searches share the engine: the second gets the known devices replayed with state 1 on the
// caller's thread before Start_Search returns (the first gets nothing then); a change reaches
// both; stopping one sends the goodbye (state 2 of every device) to it alone, and the other keeps
// its devices. The last stop closes every socket and ends the requests.
TEST_F(LabDovrelSearch, TwoSearchesShareTheEngine)
{
    labtopo::LabSim* cam = Device(1, "cam", "10.99.1.71", {"--mac", kMacCam});
    ASSERT_NE(cam, nullptr);
    labtopo::LabSim* nvr = Device(2, "nvr", "10.99.2.71", {"--mac", kMacNvr, "--productSeries", "3"});
    ASSERT_NE(nvr, nullptr);
    const long me = ThreadId();

    const unsigned a = Start(m_RecA);
    ASSERT_TRUE(m_RecA.WaitCount(Info(kMacCam, DEV_STATE_ONLINE), 1) &&
                m_RecA.WaitCount(Info(kMacNvr, DEV_STATE_ONLINE), 1));
    ASSERT_TRUE(WaitAnswered(cam));
    const size_t aBefore = m_RecA.Size();

    const unsigned b = Start(m_RecB);
    EXPECT_GT(b, a);
    {
        // The replay happened inside the call, on this thread.
        const std::vector<Report> replay = m_RecB.All();
        ASSERT_EQ(replay.size(), 4u) << labkit::Describe(replay);
        for (const Report& r : replay) {
            EXPECT_EQ(r.state, DEV_STATE_ONLINE);
            EXPECT_EQ(r.tid, me);
        }
        EXPECT_EQ(labkit::Select(replay, Info(kMacCam, DEV_STATE_ONLINE)).at(0).nic, "e1");
        EXPECT_EQ(labkit::Select(replay, Info(kMacNvr, DEV_STATE_ONLINE)).at(0).nic, "e2");
        EXPECT_EQ(m_RecA.Size(), aBefore);
    }

    // A change reaches both.
    ASSERT_TRUE(cam->CtlOk("set devName=Changed runningTime=500"));
    for (labkit::Recorder* rec : {&m_RecA, &m_RecB})
        ASSERT_TRUE(rec->WaitCount(Info(kMacCam, DEV_STATE_CHANGED), 1)) << rec->Describe();

    // Stopping b: the goodbye reaches b alone, on this thread, before the call returns.
    const size_t aAtStop = m_RecA.Size(), bAtStop = m_RecB.Size();
    Stop(b);
    {
        const std::vector<Report> bye = m_RecB.All();
        ASSERT_EQ(bye.size(), bAtStop + 4) << labkit::Describe(bye);
        EXPECT_EQ(labkit::Count(bye, Info(kMacCam, DEV_STATE_OFFLINE).From(bAtStop)), 1u);
        EXPECT_EQ(labkit::Count(bye, Info(kMacNvr, DEV_STATE_OFFLINE).From(bAtStop)), 1u);
        EXPECT_EQ(labkit::Count(bye, Xml("", DEV_STATE_OFFLINE).From(bAtStop)), 2u);
        for (size_t k = bAtStop; k < bye.size(); ++k) EXPECT_EQ(bye[k].tid, me);
        EXPECT_EQ(m_RecA.Size(), aAtStop);
    }

    // a keeps both devices: the next change is a change (not new), and b hears nothing more.
    ASSERT_TRUE(nvr->CtlOk("set devName=Changed2 runningTime=600"));
    ASSERT_TRUE(m_RecA.WaitCount(Info(kMacNvr, DEV_STATE_CHANGED), 1)) << m_RecA.Describe();
    ASSERT_TRUE(WaitAnswered(nvr));
    EXPECT_EQ(m_RecB.Size(), bAtStop + 4);
    EXPECT_EQ(m_RecA.Count(Info("", DEV_STATE_ONLINE)), 2u) << m_RecA.Describe();
    EXPECT_EQ(m_RecA.Count(Info("", DEV_STATE_OFFLINE)), 0u) << m_RecA.Describe();

    // The last stop: goodbye to a; then no socket on the port and no more requests or reports.
    const size_t aAtLast = m_RecA.Size();
    Stop(a);
    EXPECT_EQ(m_RecA.Count(Info("", DEV_STATE_OFFLINE).From(aAtLast)), 2u) << m_RecA.Describe();
    EXPECT_EQ(labkit::UdpSocketsOnPort(23456), 0) << "the search pair is still open";
    const size_t camLines = cam->LineCount();
    const size_t aAfter = m_RecA.Size();
    // Three cycles of library time with no request (the simulator would log each one).
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * CorveltWaitMs(15000) + 500));
    EXPECT_TRUE(cam->LinesWith("search from", camLines).empty()) << cam->Output();
    EXPECT_EQ(m_RecA.Size(), aAfter);
}

}  // namespace
