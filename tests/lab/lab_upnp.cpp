// The UPnP search end to end, through the exported functions with the protocol bit 4, in the
// two-LAN lab (labkit.h): the library runs in the host namespace with the adapters e1
// (10.99.1.1) and e2 (10.99.2.1). On the LANs:
//   10.99.1.21  camera simulator (sim/upnp_devsim.py), Hikvision description
//   10.99.2.22  camera simulator, Dahua description (presentationURL without a port)
//   10.99.1.23  camera simulator whose LOCATION points at 10.99.1.21 (another device)
//   10.99.1.11  miniupnpd (real), manufacturer HIKVISION but another first service
//   10.99.2.12  minidlna (real), a media server
// gssdp-discover (gssdp-tools) checks, as an independent SSDP client, that the simulators answer
// like any UPnP device.
//
// The library's clocks run 5 times faster (DOVREL_LAB_TIME_SCALE overrides it): a pass every
// 2 s. One test runs at the system's own timings. Waits are for events, with generous deadlines.
#include "labkit.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using labkit::Any;
using labkit::kWaitMs;
using labkit::ReadFile;
using labkit::Report;
using labkit::WaitFor;

// The fields of a report document.
struct Doc {
    // Tells text that is not XML, or has another root element, from a report that merely lacks
    // some fields, which stay empty.
    bool parsed = false;
    std::string ip, dataPort, httpPort, mac, devName, productModel, productSeries;
};

Doc ReadDoc(const std::string& text)
{
    Doc d;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.c_str()) != tinyxml2::XML_SUCCESS) return d;
    const tinyxml2::XMLElement* root = doc.FirstChildElement("multicastSearchResult");
    if (root == nullptr) return d;
    // Building a std::string from a null pointer is undefined, so a missing element and an element
    // without text both become "".
    auto txt = [](const tinyxml2::XMLElement* e) {
        return std::string(e != nullptr && e->GetText() != nullptr ? e->GetText() : "");
    };
    // Passes null along, so a nested lookup can run through a missing element. Without "tcpIp",
    // for example, each further step yields null and txt ends the chain with "".
    auto child = [](const tinyxml2::XMLElement* e, const char* name) {
        return e != nullptr ? e->FirstChildElement(name) : nullptr;
    };
    d.parsed = true;
    d.ip = txt(child(child(child(child(root, "tcpIp"), "ipAddr"), "item"), "ip"));
    d.dataPort = txt(child(child(root, "port"), "dataPort"));
    d.httpPort = txt(child(child(root, "port"), "httpPort"));
    const tinyxml2::XMLElement* info = child(root, "productInfo");
    d.mac = txt(child(info, "mac"));
    d.devName = txt(child(info, "devName"));
    d.productModel = txt(child(info, "productModel"));
    d.productSeries = txt(child(info, "productSeries"));
    return d;
}

// ---- The lab ----------------------------------------------------------------------------------

class UpnpLab : public labkit::LabTest {
protected:
    UpnpLab()
    {
        options.sim = "upnp_devsim.py";
        options.protocol = SEARCH_PROTOCOL_UPNP;
        options.limit = 10;
        options.timeScale = 5;
    }

    // miniupnpd on bridge 1 at 10.99.1.11, with a spare veth as its external interface.
    bool StartMiniupnpd()
    {
        const std::string ns = AddDevice(1, "mupnp", "10.99.1.11");
        if (ns.empty()) return false;
        if (!m_Topo->Ip(ns, {"link", "add", "wan0", "type", "veth", "peer", "name", "wan0p"}) ||
            !m_Topo->Ip(ns, {"addr", "add", "198.51.100.2/24", "dev", "wan0"}) ||
            !m_Topo->Ip(ns, {"link", "set", "wan0", "up"}) || !m_Topo->Ip(ns, {"link", "set", "wan0p", "up"}))
            return false;
        const std::string dir = m_Topo->TempDir();
        std::ofstream conf(dir + "/miniupnpd.conf");
        conf << "ext_ifname=wan0\nlistening_ip=e0\nhttp_port=49152\nenable_natpmp=no\nenable_upnp=yes\n"
                "secure_mode=yes\nnotify_interval=30\nfriendly_name=IPC Sim 2\nmanufacturer_name=HIKVISION\n"
                "model_name=IPC-2000\nmodel_number=2000-A\nserial=SER-0002\n"
                "uuid=0a0b0c0d-1111-2222-3333-444455556666\npresentation_url=http://10.99.1.11:80/\n"
                "allow 1024-65535 10.99.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        conf.close();
        m_MiniupnpdLog = dir + "/miniupnpd.log";
        return StartPeer(ns, {"miniupnpd", "-d", "-f", dir + "/miniupnpd.conf", "-P", dir + "/miniupnpd.pid"},
                         m_MiniupnpdLog);
    }

    // minidlna on bridge 2 at 10.99.2.12, logging its HTTP requests.
    bool StartMinidlna()
    {
        const std::string ns = AddDevice(2, "mdlna", "10.99.2.12");
        if (ns.empty()) return false;
        const std::string dir = m_Topo->TempDir() + "/dlna";
        for (const char* sub : {"", "/media", "/db", "/log"}) mkdir((dir + sub).c_str(), 0755);
        std::ofstream conf(dir + "/minidlna.conf");
        conf << "port=8200\nnetwork_interface=e0\nmedia_dir=" << dir << "/media\ndb_dir=" << dir
             << "/db\nlog_dir=" << dir << "/log\n"
             << "log_level=general,artwork,database,inotify,scanner,metadata,tivo=warn,http=debug\n"
                "inotify=no\nnotify_interval=30\nfriendly_name=TestCam-01\nmodel_name=IPC-Sim\n"
                "model_number=MN-42\nserial=SN0001\nuuid=12345678-aaaa-bbbb-cccc-0123456789ab\n"
                "presentation_url=http://10.99.2.12:8200/\n";
        conf.close();
        m_MinidlnaLog = dir + "/log/minidlna.log";
        return StartPeer(ns, {"minidlnad", "-S", "-f", dir + "/minidlna.conf", "-P", dir + "/minidlna.pid"},
                         dir + "/minidlna.out");
    }

    std::string m_MiniupnpdLog, m_MinidlnaLog;
};

TEST_F(UpnpLab, CamerasFoundChangedAndGoneRealPeersAndForeignLocationsIgnored)
{
    if (labns::FindProgram("miniupnpd").find('/') == std::string::npos ||
        labns::FindProgram("minidlnad").find('/') == std::string::npos)
        GTEST_SKIP() << "needs the Debian packages miniupnpd and minidlna";
    labtopo::LabSim* hik = Device(1, "hik", "10.99.1.21",
                                  {"--kind", "hik", "--udn", "uuid:Upnp-HIK-0001", "--presentation",
                                   "http://10.99.1.21:8000/", "--model-name", "DS-2CD2032-I",
                                   "--model-number", "DS-2CD2032"});
    labtopo::LabSim* dahua = Device(2, "dahua", "10.99.2.22",
                                    {"--kind", "dahua", "--udn", "uuid:4c2ac5e3-dahua-0002",
                                     "--presentation", "http://10.99.2.22/", "--model-name", "IPC-HDW",
                                     "--model-number", "HDW1230"});
    labtopo::LabSim* hostile = Device(1, "hostile", "10.99.1.23",
                                      {"--kind", "hik", "--udn", "uuid:Upnp-HOSTILE", "--location",
                                       "http://10.99.1.21:49153/hostile.xml"});
    ASSERT_TRUE(hik && dahua && hostile);
    ASSERT_TRUE(StartMiniupnpd());
    ASSERT_TRUE(StartMinidlna());

    // gssdp-discover, another SSDP client, finds the simulator as a UPnP root device.
    if (labns::FindProgram("gssdp-discover").find('/') != std::string::npos) {
        const labns::RunResult r = labns::Run({"ip", "netns", "exec", m_Topo->HostNs(), "gssdp-discover", "-i",
                                               "e1", "-t", "upnp:rootdevice", "-n", "3"});
        EXPECT_NE(r.out.find("http://10.99.1.21:49153/desc.xml"), std::string::npos) << r.out << r.err;
    }

    labkit::Recorder& rec = NewRecorder();
    const unsigned int h = Start(rec);
    ASSERT_TRUE(rec.Wait(Any("HIK-0001", DEV_STATE_ONLINE)));
    ASSERT_TRUE(rec.Wait(Any("4c2ac5e3-dahua-0002", DEV_STATE_ONLINE)));
    {
        const std::vector<Report> all = rec.All();
        const Report* r = labkit::Find(all, Any("HIK-0001", DEV_STATE_ONLINE));
        EXPECT_EQ(r->ip, "10.99.1.21");
        EXPECT_EQ(r->nic, "(null)");
        Doc d = ReadDoc(r->doc);
        ASSERT_TRUE(d.parsed) << r->doc;
        EXPECT_EQ(d.ip, "10.99.1.21");
        EXPECT_EQ(d.dataPort, "8000");
        EXPECT_EQ(d.httpPort, "8000");
        EXPECT_EQ(d.mac, "HIK-0001");
        EXPECT_EQ(d.devName, "DS-2CD2032-I");
        EXPECT_EQ(d.productModel, "DS-2CD2032");
        EXPECT_EQ(d.productSeries, "HIKVISION");
        r = labkit::Find(all, Any("4c2ac5e3-dahua-0002", DEV_STATE_ONLINE));
        EXPECT_EQ(r->ip, "10.99.2.22");
        EXPECT_EQ(r->nic, "(null)");
        d = ReadDoc(r->doc);
        EXPECT_EQ(d.dataPort, "80");
        EXPECT_EQ(d.productSeries, "DAHUA");
        EXPECT_EQ(d.devName, "IPC-HDW");
    }

    // Each adapter sent the 97-byte request from its own address.
    EXPECT_FALSE(hik->LinesWith("msearch from 10.99.1.1:").empty()) << hik->Output();
    EXPECT_FALSE(dahua->LinesWith("msearch from 10.99.2.1:").empty()) << dahua->Output();
    for (const labtopo::SimLine& l : hik->LinesWith("msearch from "))
        EXPECT_NE(l.text.find(" len=97 st=upnp:rootdevice"), std::string::npos) << l.text;

    // The real peers answered and their descriptions were fetched, but neither is a camera of
    // a known kind (miniupnpd's first service is not the Hikvision one), so neither is reported.
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(m_MiniupnpdLog).find("HTTP REQUEST from [::ffff:10.99.1.1]") != std::string::npos;
    })) << ReadFile(m_MiniupnpdLog);
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(m_MinidlnaLog).find("HTTP REQUEST: GET /rootDesc.xml") != std::string::npos;
    })) << ReadFile(m_MinidlnaLog);

    // Changed: the Hikvision camera's modelName.
    ASSERT_TRUE(hik->CtlOk("set modelName=DS-renamed"));
    ASSERT_TRUE(rec.Wait(Any("HIK-0001", DEV_STATE_CHANGED)));
    {
        const std::vector<Report> all = rec.All();
        EXPECT_EQ(ReadDoc(labkit::Find(all, Any("HIK-0001", DEV_STATE_CHANGED))->doc).devName, "DS-renamed");
    }

    // The answer whose LOCATION names another device (10.99.1.21) is read in the receive run of
    // its pass or of the next one. Six more answers (three per pass) mean that a later pass has
    // begun, so those runs are over: nothing may have been fetched from there for it.
    size_t at = hostile->LineCount();
    for (int answer = 0; answer < 6; ++answer) {
        ASSERT_TRUE(hostile->WaitLine("answered 10.99.1.1:", kWaitMs, at, &at));
        ++at;
    }
    for (const labtopo::SimLine& l : hik->LinesWith("http from "))
        EXPECT_EQ(l.text.find("hostile"), std::string::npos) << l.text;
    EXPECT_TRUE(hostile->LinesWith("http from ").empty()) << hostile->Output();

    // Gone: the Dahua camera falls silent.
    ASSERT_TRUE(dahua->CtlOk("silent"));
    ASSERT_TRUE(rec.Wait(Any("4c2ac5e3-dahua-0002", DEV_STATE_OFFLINE)));

    // No set-IP route to this protocol.
    char mac[] = "HIK-0001";
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(
        mac, "<searchSetIP serialNo=\"HIK-0001\" productSeries=\"HIKVISION\"><ip>10.99.1.50</ip></searchSetIP>"));

    Stop(h);
    EXPECT_EQ(labkit::ThreadsNamed("recv_upnp_search_result"), 0);
    EXPECT_EQ(labkit::ThreadsNamed("devsearch_upnp"), 0);

    const std::vector<Report> all = rec.All();
    for (const Report& r : all) {
        EXPECT_TRUE(r.xml) << "an info callback was called for " << r.mac;
        EXPECT_NE(r.mac, "HOSTILE");
        EXPECT_EQ(r.mac.find("0a0b0c0d"), std::string::npos);  // miniupnpd
        EXPECT_EQ(r.mac.find("12345678-aaaa"), std::string::npos);  // minidlna
    }
    // Nothing after the stop.
    const size_t count = all.size();
    ASSERT_TRUE(hik->CtlOk("set modelName=after-stop"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(rec.All().size(), count);
}

TEST_F(UpnpLab, FoundAtTheSystemsOwnTimings)
{
    CorveltSetTimeScaleForTest(1);
    labtopo::LabSim* hik = Device(2, "hik", "10.99.2.21", {"--kind", "hik", "--udn", "uuid:Upnp-REAL-1"});
    ASSERT_NE(hik, nullptr);
    ASSERT_TRUE(EnterHost());
    labkit::Recorder& rec = NewRecorder();
    const auto t0 = std::chrono::steady_clock::now();
    const unsigned int h = Start(rec, labkit::Callbacks::XmlOnly);
    // The first pass runs at once: two adapters, 500 ms each.
    EXPECT_TRUE(rec.Wait(Any("REAL-1", DEV_STATE_ONLINE), nullptr, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    Stop(h);
}

}  // namespace
