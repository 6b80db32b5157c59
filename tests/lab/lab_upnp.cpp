// The UPnP search end to end, through the exported functions with the protocol bit 4, in the
// two-LAN lab (labtopo.h): the library runs in the host namespace with the adapters e1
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
#include "labtopo.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "corvelt.h"
#include "dovrel_searchandnotifysdk.h"

namespace {

// Real-time upper bound for one wait, not divided by the time scale. A wait returns as soon as its
// event is seen, so the large value only costs time when a test is about to fail.
const int kWaitMs = 60000;
const uint32_t kDefaultScale = 5;

// strtol gives 0 for text that does not start with a number, and an unset variable is treated as 0
// too, so both fall outside 1 to 100 and select the default. With "20" the clocks run 20 times
// faster; "200" is out of range and gives 5.
uint32_t TimeScale()
{
    const char* env = getenv("DOVREL_LAB_TIME_SCALE");
    const long v = env != nullptr ? strtol(env, nullptr, 10) : 0;
    return v >= 1 && v <= 100 ? static_cast<uint32_t>(v) : kDefaultScale;
}

std::string SimPath()
{
    return std::string(DOVREL_LAB_DIR) + "/sim/upnp_devsim.py";
}

// A file that cannot be opened reads as an empty string. This lets a caller poll a log that its
// daemon has not created yet: the text sought is simply not there so far.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls every 20 ms, for conditions such as text in another process's log, which cannot wake a
// condition variable here. The predicate is tested before the clock, so it runs at least once, and
// it is tested once more after the last sleep.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = kWaitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Walks this process's threads in /proc and compares their names. Linux keeps at most 15
// characters of a thread name, so the wanted name is cut the same way: "recv_upnp_search_result"
// is compared as "recv_upnp_searc". The result is -1 when the folder cannot be opened, so a test
// that expects 0 fails instead of passing unproven.
int CountThreadsNamed(const std::string& name)
{
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // A thread may end between readdir and this open. The name then stays empty and is not
        // counted.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name.substr(0, 15)) ++n;
    }
    closedir(dir);
    return n;
}

// ---- What the host receives -------------------------------------------------------------------

struct Report {
    // True for a report from the XML callback, false for one from the info callback.
    bool xml = false;
    std::string mac, ip, nic, doc;
    int state = 0;
};

// Keeps the reports of both callbacks in order of arrival and lets the test thread wait for one of
// them. The callbacks are static because they are passed as plain function pointers; the user
// argument carries the address of the Recorder.
class Recorder {
public:
    // The strings are copied before the callback returns, so a stored report does not depend on
    // the caller's buffers.
    static void OnXml(char* mac, char* ip, int state, const char* xml, void* user, const char* nic)
    {
        Report r;
        r.xml = true;
        r.doc = xml != nullptr ? xml : "";
        static_cast<Recorder*>(user)->Add(std::move(r), mac, ip, state, nic);
    }
    // The structure itself is not kept. The entry, with xml false, is enough for a test to see
    // that this callback was used at all.
    static void OnInfo(char* mac, char* ip, int state, const _deviceInfo*, void* user, const char* nic)
    {
        static_cast<Recorder*>(user)->Add(Report(), mac, ip, state, nic);
    }
    // Returns a copy, so the test can read it without the lock while further reports come in.
    // Pointers that Find returns into that copy are valid only as long as the copy lives.
    std::vector<Report> All() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reports;
    }
    // The predicate sees the whole history, so a report that arrived before the call satisfies it
    // at once. It runs with m_Lock held and must not call All or Wait on the same recorder, which
    // would lock the mutex a second time.
    bool Wait(const std::function<bool(const std::vector<Report>&)>& pred, int timeoutMs = kWaitMs) const
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_Reports); });
    }
    // Searches from the first report on, so it cannot wait for a second occurrence of the same
    // state of the same device.
    bool WaitState(const std::string& mac, int state, int timeoutMs = kWaitMs) const
    {
        return Wait([&](const std::vector<Report>& all) { return Find(all, mac, state) != nullptr; }, timeoutMs);
    }
    static const Report* Find(const std::vector<Report>& all, const std::string& mac, int state)
    {
        for (const Report& r : all)
            if (r.mac == mac && r.state == state) return &r;
        return nullptr;
    }

private:
    void Add(Report r, const char* mac, const char* ip, int state, const char* nic)
    {
        r.mac = mac != nullptr ? mac : "";
        r.ip = ip != nullptr ? ip : "";
        // A null adapter name is stored as the text "(null)", which keeps it distinct from an
        // empty name; the tests check for exactly this text.
        r.nic = nic != nullptr ? nic : "(null)";
        r.state = state;
        std::lock_guard<std::mutex> g(m_Lock);
        m_Reports.push_back(std::move(r));
        m_Cond.notify_all();
    }

    // The mutex and the condition are mutable because the const readers lock and wait on them.
    mutable std::mutex m_Lock;
    mutable std::condition_variable m_Cond;
    std::vector<Report> m_Reports;
};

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

class UpnpLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp before the topology exists. GoogleTest still calls TearDown
        // then, which therefore has to work with an empty m_Topo. The time scale is left to each
        // test, as one of them needs the real timings.
        RequireRoot();
        m_Topo = std::make_unique<labtopo::LabTopology>(labtopo::GTestReporter(), SimPath());
        ASSERT_TRUE(m_Topo->ok());
    }
    void TearDown() override
    {
        // The scale outlives the fixture, so it is put back for the next test in the same process.
        CorveltSetTimeScaleForTest(1);
        m_Peers.clear();  // the real peers stop before their namespaces go
        m_Topo.reset();
    }

    labtopo::LabSim* Camera(int bridge, const std::string& tag, const std::string& ip,
                            const std::vector<std::string>& args)
    {
        const std::string ns = m_Topo->AddDevice(bridge, tag, ip);
        if (ns.empty()) return nullptr;
        return m_Topo->StartSim(ns, ip, args);
    }

    // miniupnpd on bridge 1 at 10.99.1.11, with a spare veth as its external interface.
    bool StartMiniupnpd()
    {
        const std::string ns = m_Topo->AddDevice(1, "mupnp", "10.99.1.11");
        if (ns.empty()) return false;
        // Both ends of the pair stay in the device's namespace. A veth end has a carrier only
        // while its peer is up too, hence the second "set up". The address is from a range
        // reserved for documentation, so it cannot overlap the lab's LANs.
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
        // Closing flushes the stream, so the daemon started below reads a complete configuration.
        conf.close();
        m_MiniupnpdLog = dir + "/miniupnpd.log";
        m_Peers.push_back(std::make_unique<labns::BgProcess>());
        // With -d the daemon stays in the foreground and prints its debug output, so BgProcess
        // keeps hold of the right process and the requests end up in the log. True means only that
        // the process was started, not that it answers already, so the test polls the log later.
        return m_Peers.back()->StartIn(ns, {"miniupnpd", "-d", "-f", dir + "/miniupnpd.conf", "-P",
                                            dir + "/miniupnpd.pid"},
                                       m_MiniupnpdLog);
    }

    // minidlna on bridge 2 at 10.99.2.12, logging its HTTP requests.
    bool StartMinidlna()
    {
        const std::string ns = m_Topo->AddDevice(2, "mdlna", "10.99.2.12");
        if (ns.empty()) return false;
        const std::string dir = m_Topo->TempDir() + "/dlna";
        // mkdir creates one level at a time, so the empty suffix, the base folder itself, has to
        // come first.
        for (const char* sub : {"", "/media", "/db", "/log"}) mkdir((dir + sub).c_str(), 0755);
        std::ofstream conf(dir + "/minidlna.conf");
        // The level http=debug is what puts the request lines into the log that the test searches.
        conf << "port=8200\nnetwork_interface=e0\nmedia_dir=" << dir << "/media\ndb_dir=" << dir
             << "/db\nlog_dir=" << dir << "/log\n"
             << "log_level=general,artwork,database,inotify,scanner,metadata,tivo=warn,http=debug\n"
                "inotify=no\nnotify_interval=30\nfriendly_name=TestCam-01\nmodel_name=IPC-Sim\n"
                "model_number=MN-42\nserial=SN0001\nuuid=12345678-aaaa-bbbb-cccc-0123456789ab\n"
                "presentation_url=http://10.99.2.12:8200/\n";
        conf.close();
        m_MinidlnaLog = dir + "/log/minidlna.log";
        m_Peers.push_back(std::make_unique<labns::BgProcess>());
        // The option -S keeps the daemon in the foreground, under the control of BgProcess. Its
        // console output goes to minidlna.out, apart from the minidlna.log that it writes into its
        // own log folder.
        return m_Peers.back()->StartIn(ns, {"minidlnad", "-S", "-f", dir + "/minidlna.conf", "-P",
                                            dir + "/minidlna.pid"},
                                       dir + "/minidlna.out");
    }

    // Declared before m_Peers and so destroyed after it, which keeps the order of TearDown even
    // where the members are only destructed.
    std::unique_ptr<labtopo::LabTopology> m_Topo;
    std::vector<std::unique_ptr<labns::BgProcess>> m_Peers;
    std::string m_MiniupnpdLog, m_MinidlnaLog;
};

TEST_F(UpnpLab, CamerasFoundChangedAndGoneRealPeersAndForeignLocationsIgnored)
{
    // FindProgram returns the bare name when it finds nothing and a full path otherwise, so a
    // slash in the result means that the program is installed.
    if (labns::FindProgram("miniupnpd").find('/') == std::string::npos ||
        labns::FindProgram("minidlnad").find('/') == std::string::npos)
        GTEST_SKIP() << "needs the Debian packages miniupnpd and minidlna";
    // The reported key is the UDN without its prefix: "uuid:Upnp-HIK-0001" becomes "HIK-0001",
    // while "uuid:4c2ac5e3-dahua-0002" loses only "uuid:".
    labtopo::LabSim* hik = Camera(1, "hik", "10.99.1.21",
                                  {"--kind", "hik", "--udn", "uuid:Upnp-HIK-0001", "--presentation",
                                   "http://10.99.1.21:8000/", "--model-name", "DS-2CD2032-I",
                                   "--model-number", "DS-2CD2032"});
    labtopo::LabSim* dahua = Camera(2, "dahua", "10.99.2.22",
                                    {"--kind", "dahua", "--udn", "uuid:4c2ac5e3-dahua-0002",
                                     "--presentation", "http://10.99.2.22/", "--model-name", "IPC-HDW",
                                     "--model-number", "HDW1230"});
    // The path hostile.xml occurs nowhere else, so a request for it in the log of the first camera
    // can only stem from this answer.
    labtopo::LabSim* hostile = Camera(1, "hostile", "10.99.1.23",
                                      {"--kind", "hik", "--udn", "uuid:Upnp-HOSTILE", "--location",
                                       "http://10.99.1.21:49153/hostile.xml"});
    ASSERT_TRUE(hik && dahua && hostile);
    ASSERT_TRUE(StartMiniupnpd());
    ASSERT_TRUE(StartMinidlna());

    // gssdp-discover, another SSDP client, finds the simulator as a UPnP root device.
    if (labns::FindProgram("gssdp-discover").find('/') != std::string::npos) {
        // The test thread has not entered the host namespace yet, so the tool is run there through
        // ip netns exec. Where it is not installed, only this check is left out.
        const labns::RunResult r = labns::Run({"ip", "netns", "exec", m_Topo->HostNs(), "gssdp-discover", "-i",
                                               "e1", "-t", "upnp:rootdevice", "-n", "3"});
        EXPECT_NE(r.out.find("http://10.99.1.21:49153/desc.xml"), std::string::npos) << r.out << r.err;
    }

    CorveltSetTimeScaleForTest(TimeScale());
    // Must come before Start_Search: a new thread begins in the network namespace of the thread
    // that creates it.
    auto host = m_Topo->EnterHost();
    Recorder rec;
    const unsigned int h = DOVREL_SEARCH_AND_NOTIFY_Start_Search(Recorder::OnXml, Recorder::OnInfo, &rec,
                                                                 SEARCH_PROTOCOL_UPNP, 10);
    ASSERT_TRUE(rec.WaitState("HIK-0001", DEV_STATE_ONLINE));
    ASSERT_TRUE(rec.WaitState("4c2ac5e3-dahua-0002", DEV_STATE_ONLINE));
    {
        const std::vector<Report> all = rec.All();
        // Cannot be null: the wait above has seen this report, and the recorder never removes one.
        const Report* r = Recorder::Find(all, "HIK-0001", DEV_STATE_ONLINE);
        EXPECT_EQ(r->ip, "10.99.1.21");
        EXPECT_EQ(r->nic, "(null)");
        Doc d = ReadDoc(r->doc);
        ASSERT_TRUE(d.parsed) << r->doc;
        EXPECT_EQ(d.ip, "10.99.1.21");
        // Both ports are the one in the presentation URL, 8000. The Dahua URL below names none,
        // which gives the HTTP default, 80.
        EXPECT_EQ(d.dataPort, "8000");
        EXPECT_EQ(d.httpPort, "8000");
        EXPECT_EQ(d.mac, "HIK-0001");
        EXPECT_EQ(d.devName, "DS-2CD2032-I");
        EXPECT_EQ(d.productModel, "DS-2CD2032");
        EXPECT_EQ(d.productSeries, "HIKVISION");
        r = Recorder::Find(all, "4c2ac5e3-dahua-0002", DEV_STATE_ONLINE);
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
        // The client appears as an IPv4-mapped IPv6 address. Waiting for both fetches gives the
        // check at the end its weight: the search has really asked these peers for their
        // descriptions and still not reported them.
        return ReadFile(m_MiniupnpdLog).find("HTTP REQUEST from [::ffff:10.99.1.1]") != std::string::npos;
    })) << ReadFile(m_MiniupnpdLog);
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(m_MinidlnaLog).find("HTTP REQUEST: GET /rootDesc.xml") != std::string::npos;
    })) << ReadFile(m_MinidlnaLog);

    // Changed: the Hikvision camera's modelName.
    ASSERT_TRUE(hik->CtlOk("set modelName=DS-renamed"));
    ASSERT_TRUE(rec.WaitState("HIK-0001", DEV_STATE_CHANGED));
    {
        const std::vector<Report> all = rec.All();
        // Find returns the earliest match, so this also requires that no change was reported
        // before the renaming.
        EXPECT_EQ(ReadDoc(Recorder::Find(all, "HIK-0001", DEV_STATE_CHANGED)->doc).devName, "DS-renamed");
    }

    // The answer whose LOCATION names another device (10.99.1.21) is read in the receive run of
    // its pass or of the next one. Six more answers (three per pass) mean that a later pass has
    // begun, so those runs are over: nothing may have been fetched from there for it.
    size_t at = hostile->LineCount();
    for (int answer = 0; answer < 6; ++answer) {
        ASSERT_TRUE(hostile->WaitLine("answered 10.99.1.1:", kWaitMs, at, &at));
        // Steps past the line just matched; otherwise the next wait would find the same answer
        // again.
        ++at;
    }
    // Requests to this camera are expected, since its own answers lead to its description. Only
    // the path tells the two causes apart.
    for (const labtopo::SimLine& l : hik->LinesWith("http from "))
        EXPECT_EQ(l.text.find("hostile"), std::string::npos) << l.text;
    // The answering device must not be asked either, as its LOCATION does not name it.
    EXPECT_TRUE(hostile->LinesWith("http from ").empty()) << hostile->Output();

    // Gone: the Dahua camera falls silent.
    ASSERT_TRUE(dahua->CtlOk("silent"));
    ASSERT_TRUE(rec.WaitState("4c2ac5e3-dahua-0002", DEV_STATE_OFFLINE));

    // No set-IP route to this protocol.
    char mac[] = "HIK-0001";
    // Refused even though the search is running and knows this device. The key is in a writable
    // array because the parameter is a plain char pointer.
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(
        mac, "<searchSetIP serialNo=\"HIK-0001\" productSeries=\"HIKVISION\"><ip>10.99.1.50</ip></searchSetIP>"));

    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
    // Counted right after the stop, without waiting, so Stop_Search must not return before its
    // threads have ended.
    EXPECT_EQ(CountThreadsNamed("recv_upnp_search_result"), 0);
    EXPECT_EQ(CountThreadsNamed("devsearch_upnp"), 0);

    const std::vector<Report> all = rec.All();
    for (const Report& r : all) {
        // Both callbacks were registered, yet this protocol may use only the XML one.
        EXPECT_TRUE(r.xml) << "an info callback was called for " << r.mac;
        EXPECT_NE(r.mac, "HOSTILE");
        EXPECT_EQ(r.mac.find("0a0b0c0d"), std::string::npos);  // miniupnpd
        EXPECT_EQ(r.mac.find("12345678-aaaa"), std::string::npos);  // minidlna
    }
    // Nothing after the stop.
    const size_t count = all.size();
    // Gives a search that was still running something to report.
    ASSERT_TRUE(hik->CtlOk("set modelName=after-stop"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(rec.All().size(), count);
}

TEST_F(UpnpLab, FoundAtTheSystemsOwnTimings)
{
    // No time scale is set in this test, so the library runs at the speed that TearDown restores.
    labtopo::LabSim* hik = Camera(2, "hik", "10.99.2.21", {"--kind", "hik", "--udn", "uuid:Upnp-REAL-1"});
    ASSERT_NE(hik, nullptr);
    auto host = m_Topo->EnterHost();
    Recorder rec;
    const auto t0 = std::chrono::steady_clock::now();
    // Only the XML callback is passed, so the search also has to work with a null info callback.
    const unsigned int h = DOVREL_SEARCH_AND_NOTIFY_Start_Search(Recorder::OnXml, nullptr, &rec,
                                                                 SEARCH_PROTOCOL_UPNP, 10);
    // The first pass runs at once: two adapters, 500 ms each.
    EXPECT_TRUE(rec.WaitState("REAL-1", DEV_STATE_ONLINE, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
}

}  // namespace
