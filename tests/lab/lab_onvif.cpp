// The ONVIF search end to end, through the exported functions, in the two-LAN lab (labtopo.h):
// the library runs in the host namespace with the adapters e1 and e2; ONVIF device simulators
// (sim/onvif_devsim.py) answer from device namespaces on either bridge, and wsdd2, a real
// WS-Discovery responder of another kind, answers from a third.
//
// Library time runs 5 times faster (DOVREL_LAB_TIME_SCALE overrides it), the set-IP exchanges
// too (1.6 s for each of their requests). Tests wait for events with generous deadlines.
#include "labtopo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "dovrel_searchandnotifysdk.h"

namespace {

using Clock = std::chrono::steady_clock;

// Real milliseconds, not scaled library time. It is an upper bound for waiting on an event, so a
// passing test returns as soon as the event arrives and only a failing one uses it up.
const int kWaitMs = 60000;
const uint32_t kDefaultScale = 5;
// The library reports a device under the last dash-separated group of its UUID:
// ...-a5a0-00408cde0001 arrives as the mac 00408cde0001. The kKey constants must therefore stay in
// step with the kUuid ones.
const char kUuid1[] = "4509a4c5-1d44-4b31-a5a0-00408cde0001";
const char kUuid2[] = "4509a4c5-1d44-4b31-a5a0-00408cde0002";
const char kKey1[] = "00408cde0001";
const char kKey2[] = "00408cde0002";

// Unset or non-numeric text gives 0, which is out of range like 250 and falls back to 5; 1 runs
// the library in real time and 100 is the largest factor accepted.
uint32_t TimeScale()
{
    const char* env = getenv("DOVREL_LAB_TIME_SCALE");
    const long v = env != nullptr ? strtol(env, nullptr, 10) : 0;
    return v >= 1 && v <= 100 ? static_cast<uint32_t>(v) : kDefaultScale;
}

// The result is in network byte order, so it compares directly with s_addr fields and with the ip
// of _deviceInfo.
uint32_t Addr(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// One callback of either kind. The xml flag tells which: doc is filled for XML reports and info
// for the others, and the unused one keeps its empty default.
struct Report {
    bool xml = false;
    std::string mac, ip, nic, doc;
    int state = 0;
    _deviceInfo info{};
};

// Collects what the search callbacks deliver and lets the test thread wait for it. All access to
// m_Reports goes through m_Lock, since reports may arrive while the test is reading.
class Recorder {
public:
    // Static so that it fits a plain function pointer; user is the Recorder that was handed to
    // Start_Search. The strings are copied into the Report, which does not depend on the library's
    // buffers after the return.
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
    // Returns a copy, so callers can loop over it without the lock while further reports are
    // appended.
    std::vector<Report> All() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reports;
    }
    // The predicate is tested before the first wait, so reports already recorded count. It runs
    // with m_Lock held and must use the vector it is given: calling All() or Size() from it would
    // lock the same mutex twice. False means the time ran out.
    bool WaitUntil(const std::function<bool(const std::vector<Report>&)>& pred, int timeoutMs = kWaitMs) const
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_Reports); });
    }
    // Waits for an info report (it follows the XML one) of mac with state; returns it.
    bool WaitFor(const std::string& mac, int state, Report* out, size_t from = 0,
                 const std::function<bool(const Report&)>& also = nullptr)
    {
        // Index from is a mark taken with Size() before the action under test. Older reports with
        // the same mac and state are passed over, so an earlier change cannot satisfy a later
        // wait.
        return WaitUntil([&](const std::vector<Report>& all) {
            for (size_t i = from; i < all.size(); ++i) {
                const Report& r = all[i];
                // Matching the second report of the pair means the XML one is already recorded on
                // return, and a test can look it up in All() without waiting again.
                if (!r.xml && r.mac == mac && r.state == state && (!also || also(r))) {
                    if (out != nullptr) *out = r;
                    return true;
                }
            }
            return false;
        });
    }
    size_t Size() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reports.size();
    }

private:
    void Add(Report r, const char* mac, const char* ip, int state, const char* nic)
    {
        r.mac = mac != nullptr ? mac : "";
        r.ip = ip != nullptr ? ip : "";
        // A missing adapter name becomes visible text, which keeps it apart from an empty name in
        // comparisons and in Describe's output.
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
        s << (r.xml ? "  xml " : "  info ") << r.mac << " " << r.ip << " state " << r.state << " on " << r.nic << "\n";
    return s.str();
}

// The values are pasted in without XML escaping, so pass plain text free of quotes, ampersands and
// angle brackets. dhcp is the literal "true" or "false"; the DHCP case passes an empty newIp.
std::string SetIPRequest(const std::string& key, const std::string& password, const std::string& oldIp,
                         const std::string& newIp, const std::string& dhcp)
{
    return "<searchSetIP serialNo=\"" + key + "\" productSeries=\"ONVIF\" userName=\"admin\" password=\"" +
           password + "\" oldIpAddr=\"" + oldIp + "\" ipAddr=\"" + newIp +
           "\" maskAddr=\"255.255.255.0\" port=\"8080\" dhcpSwitch=\"" + dhcp + "\"/>";
}

// Set_DevIP with its standard output; errno after the call.
struct SetIPResult {
    bool ok = false;
    int error = 0;
    std::string out;
};

// Standard output is captured so that the tests can check that the password is not printed. errno
// is cleared first and saved straight after the call, because fetching the captured text may
// change it.
SetIPResult SetIP(const std::string& xml)
{
    char mac[6] = {0, 0, 0, 0, 0, 0};
    SetIPResult r;
    testing::internal::CaptureStdout();
    errno = 0;
    r.ok = DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(mac, xml.c_str());
    r.error = errno;
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// Builds a fresh topology for each test. The usual order is Device(), then Start(), which moves
// the test thread into the host namespace, then SetIP(), which needs a running search.
class LabOnvif : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or failure here keeps the test body from running, but TearDown still runs; it
        // copes because resetting empty pointers and looping over no handles does nothing.
        if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
        m_Topo = std::make_unique<labtopo::LabTopology>(labtopo::GTestReporter(),
                                                        std::string(DOVREL_LAB_DIR) + "/sim/onvif_devsim.py");
        ASSERT_TRUE(m_Topo->ok()) << "the lab topology could not be built";
        CorveltSetTimeScaleForTest(TimeScale());
    }
    void TearDown() override
    {
        // The order matters: searches stop while their adapters still exist, then the thread
        // leaves the host namespace, and the topology that namespace belongs to goes last.
        for (unsigned h : m_Handles) DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
        m_Handles.clear();
        CorveltSetTimeScaleForTest(1);
        m_Host.reset();
        m_Topo.reset();
    }

    // The address must belong to the bridge's LAN: 10.99.1.x on bridge 1, 10.99.2.x on bridge 2.
    // Returns null if the namespace could not be made, so callers check before use.
    labtopo::LabSim* Device(int bridge, const std::string& tag, const std::string& ip,
                            const std::vector<std::string>& args)
    {
        const std::string ns = m_Topo->AddDevice(bridge, tag, ip);
        if (ns.empty()) return nullptr;
        return m_Topo->StartSim(ns, ip, args);
    }

    unsigned Start(Recorder& rec, int limit = 16)
    {
        // A network namespace belongs to a thread and is inherited by threads it creates, so it
        // must be entered before the search starts. The scope is kept for the rest of the test and
        // reused by later calls.
        if (!m_Host) m_Host = m_Topo->EnterHost();
        EXPECT_TRUE(m_Host->ok());
        const unsigned h = DOVREL_SEARCH_AND_NOTIFY_Start_Search(Recorder::OnXml, Recorder::OnInfo, &rec,
                                                                 SEARCH_PROTOCOL_ONVIF, limit);
        // Remembered so that TearDown stops the search even when an assertion ends the test early.
        // A test that stops a search itself must remove the handle.
        m_Handles.push_back(h);
        return h;
    }

    // Declared before m_Host so that, by reverse destruction, the namespace scope would also go
    // first without TearDown's resets.
    std::unique_ptr<labtopo::LabTopology> m_Topo;
    std::unique_ptr<labtopo::NetnsScope> m_Host;
    std::vector<unsigned> m_Handles;
};

TEST_F(LabOnvif, FindsChangesSetsAndLosesDevices)
{
    labtopo::LabSim* d1 = Device(1, "d1", "10.99.1.11", {"--uuid", kUuid1, "--hardware", "IPC-A1"});
    // The second device writes its XML with other namespace prefixes, so finding it shows that the
    // parsing does not hang on one spelling.
    labtopo::LabSim* d2 = Device(2, "d2", "10.99.2.12", {"--uuid", kUuid2, "--hardware", "NVT-B2", "--style", "other"});
    ASSERT_NE(d1, nullptr);
    ASSERT_NE(d2, nullptr);
    Recorder rec;
    Start(rec);

    // Each device under the adapter on whose LAN it is, with the fields of its answer.
    Report r1, r2;
    ASSERT_TRUE(rec.WaitFor(kKey1, DEV_STATE_ONLINE, &r1)) << Describe(rec.All());
    ASSERT_TRUE(rec.WaitFor(kKey2, DEV_STATE_ONLINE, &r2)) << Describe(rec.All());
    EXPECT_EQ(r1.nic, "e1");
    EXPECT_EQ(r1.ip, "10.99.1.11");
    EXPECT_STREQ(r1.info.nicName, "e1");
    EXPECT_STREQ(r1.info.mac, kKey1);
    EXPECT_STREQ(r1.info.productSeries, "ONVIF");
    // The structure holds the fixed text ONVIF as model; the hardware name given to the simulator
    // is looked for in the XML document below.
    EXPECT_STREQ(r1.info.productModel, "ONVIF");
    EXPECT_STREQ(r1.info.factoryName, "ONVIF");
    EXPECT_STREQ(r1.info.devName, "IPCamera");
    EXPECT_EQ(r1.info.dataPort, 8080);
    EXPECT_EQ(r1.info.ip, Addr("10.99.1.11"));
    EXPECT_EQ(r2.nic, "e2");
    EXPECT_EQ(r2.ip, "10.99.2.12");
    EXPECT_STREQ(r2.info.nicName, "e2");
    std::string doc1;
    for (const Report& r : rec.All())
        if (r.xml && r.mac == kKey1 && r.state == DEV_STATE_ONLINE) doc1 = r.doc;
    EXPECT_NE(doc1.find("<productModel factoryName=\"ONVIF\"><![CDATA[IPC-A1]]></productModel>"), std::string::npos)
        << doc1;
    EXPECT_NE(doc1.find("<ip>10.99.1.11</ip>"), std::string::npos) << doc1;

    // The probes each device saw came from the adapter of its own LAN, port 34455.
    const std::vector<labtopo::SimLine> probes1 = d1->LinesWith("probe from ");
    const std::vector<labtopo::SimLine> probes2 = d2->LinesWith("probe from ");
    ASSERT_FALSE(probes1.empty());
    ASSERT_FALSE(probes2.empty());
    for (const labtopo::SimLine& l : probes1) {
        // A find result of 0 means the line starts with this text. The space after the port makes
        // the number match whole, and the source address is that of e1, so a probe sent from e2's
        // address would fail.
        EXPECT_EQ(l.text.find("probe from 10.99.1.1:34455 "), 0u) << l.text;
        EXPECT_NE(l.text.find(" mid=uuid:"), std::string::npos) << l.text;
        EXPECT_NE(l.text.find(" types=dn:NetworkVideoTransmitter match=yes"), std::string::npos) << l.text;
    }
    for (const labtopo::SimLine& l : probes2) {
        EXPECT_EQ(l.text.find("probe from 10.99.2.1:34455 "), 0u) << l.text;
    }

    // A changed hardware scope: state 3 with the new model.
    size_t mark = rec.Size();
    // The mark is taken before the command; taken after it, a quick report could fall below the
    // mark and the wait would miss it.
    ASSERT_TRUE(d1->CtlOk("set hardware=IPC-A1-V2"));
    ASSERT_TRUE(rec.WaitFor(kKey1, DEV_STATE_CHANGED, nullptr, mark)) << Describe(rec.All());
    bool changedDoc = false;
    for (const Report& r : rec.All())
        changedDoc |= r.xml && r.state == DEV_STATE_CHANGED && r.doc.find("IPC-A1-V2") != std::string::npos;
    EXPECT_TRUE(changedDoc);

    // Set IP with a wrong password: refused, errno 1, nothing changes.
    SetIPResult s = SetIP(SetIPRequest(kKey1, "wrong", "10.99.1.11", "10.99.1.51", "false"));
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, 1);
    // The device refuses at GetNetworkInterfaces, a read, so the log must hold no successful set.
    EXPECT_TRUE(d1->WaitLine("auth denied op=GetNetworkInterfaces reason=digest", 10000));
    EXPECT_TRUE(d1->LinesWith("setip ok").empty());
    EXPECT_EQ(s.out.find("wrong"), std::string::npos) << s.out;

    // Set IP to a fixed address: the device takes it, and its next answer is reported changed.
    mark = rec.Size();
    s = SetIP(SetIPRequest(kKey1, "s3cret", "10.99.1.11", "10.99.1.51", "false"));
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.out.find("s3cret"), std::string::npos) << s.out;
    EXPECT_TRUE(d1->WaitLine("setip ok dhcp=false address=10.99.1.51 prefix=24 token=eth0", 10000))
        << d1->Output();
    Report moved;
    // The extra condition skips any change report that still carries the old address 10.99.1.11.
    ASSERT_TRUE(rec.WaitFor(kKey1, DEV_STATE_CHANGED, &moved, mark,
                            [](const Report& r) { return r.ip == "10.99.1.51"; }))
        << Describe(rec.All());
    EXPECT_EQ(moved.nic, "e1");
    EXPECT_EQ(moved.info.ip, Addr("10.99.1.51"));

    // Set IP to DHCP on the device that writes other namespace prefixes.
    s = SetIP(SetIPRequest(kKey2, "s3cret", "10.99.2.12", "", "true"));
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(d2->WaitLine("setip ok dhcp=true", 10000)) << d2->Output();
    // This device was only ever sent the right password, so every auth line must be a success. The
    // same check on d1 would fail, as it logged the refusal above.
    for (const labtopo::SimLine& l : d2->LinesWith("auth ")) {
        EXPECT_EQ(l.text.find("auth ok"), 0u) << l.text;
    }

    // A device that stops answering is reported gone; the other stays.
    mark = rec.Size();
    ASSERT_TRUE(d2->CtlOk("silent"));
    ASSERT_TRUE(rec.WaitFor(kKey2, DEV_STATE_OFFLINE, nullptr, mark)) << Describe(rec.All());
    // Looks through the whole run rather than from the mark, so it also shows that d1's move to a
    // new address was not reported as a loss.
    for (const Report& r : rec.All()) {
        if (r.state == DEV_STATE_OFFLINE) {
            EXPECT_EQ(r.mac, kKey2) << Describe(rec.All());
        }
    }

    // After the stop nothing more is reported.
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(m_Handles.back());
    // Removed so that TearDown does not stop the same handle a second time.
    m_Handles.pop_back();
    const size_t after = rec.Size();
    ASSERT_TRUE(d1->CtlOk("set hardware=IPC-A1-V3"));
    // There is no event to wait for when nothing should happen. At the default scale 1.5 s is 7.5
    // s of library time, and the hardware change gives a search that was still running something
    // to report.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(rec.Size(), after);
    // Set IP is refused while no ONVIF search runs.
    EXPECT_FALSE(SetIP(SetIPRequest(kKey1, "s3cret", "10.99.1.11", "10.99.1.52", "false")).ok);
}

// A WS-Discovery Probe as wsdd2 reads them (prefixes soap:, wsa:, wsd:).
std::string WsdProbe()
{
    // The probe asks for the camera type on purpose: wsdd2 answers it although it is no camera,
    // and that answer is what the test needs.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><soap:Header>"
           "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
           "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>"
           "<wsa:MessageID>urn:uuid:7c1e8a52-3f4b-4d2a-9b1c-5e6f7a8b9c0d</wsa:MessageID></soap:Header>"
           "<soap:Body><wsd:Probe><wsd:Types>dn:NetworkVideoTransmitter</wsd:Types></wsd:Probe>"
           "</soap:Body></soap:Envelope>";
}

// Captures a genuine wsdd2 answer, keeps sending it to the searcher, and checks that neither its
// key nor its address is reported. The simulated camera on the same LAN proves that the search was
// working meanwhile.
TEST_F(LabOnvif, WrongTypeResponderIsNoCamera)
{
    const std::string wsdd2 = labns::FindProgram("wsdd2");
    if (wsdd2.empty()) GTEST_SKIP() << "wsdd2 is not installed";
    labtopo::LabSim* cam = Device(1, "d1", "10.99.1.11", {"--uuid", kUuid1});
    ASSERT_NE(cam, nullptr);
    const std::string ns3 = m_Topo->AddDevice(1, "w3", "10.99.1.13");
    ASSERT_FALSE(ns3.empty());
    labns::BgProcess responder;
    ASSERT_TRUE(responder.StartIn(ns3, {wsdd2, "-4", "-w", "-i", "e0", "-H", "CAM-WSDD2", "-W", "-b",
                                        "vendor:ExampleCam,model:IPC-2000,serial:SER2"},
                                  m_Topo->TempDir() + "/wsdd2.log"));
    // Entered here already because the probe socket below must be created in the host namespace;
    // Start() then finds the scope and reuses it.
    if (!m_Host) m_Host = m_Topo->EnterHost();
    ASSERT_TRUE(m_Host->ok());

    // A real answer of wsdd2 to a probe for dn:NetworkVideoTransmitter.
    std::string answer;
    {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        // The port stays 0, so the system picks a free one and the socket stays off the searcher's
        // port 34455. The bind sets the source address, and IP_MULTICAST_IF sends the multicast
        // out through e1.
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = Addr("10.99.1.1");
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        in_addr ifaddr{};
        ifaddr.s_addr = Addr("10.99.1.1");
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
        // Without a timeout a lost probe would block recvfrom for good. With it, 20 silent
        // attempts end after about 20 seconds.
        timeval tv{1, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(3702);
        group.sin_addr.s_addr = Addr("239.255.255.250");
        const std::string probe = WsdProbe();
        for (int attempt = 0; attempt < 20 && answer.empty(); ++attempt) {
            sendto(s, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0 && from.sin_addr.s_addr == Addr("10.99.1.13")) answer.assign(buf, static_cast<size_t>(n));
        }
        close(s);
    }
    ASSERT_FALSE(answer.empty()) << "wsdd2 did not answer";
    // Preconditions for the rest: the answer is a match with a service address but lacks the
    // camera type. Otherwise its absence from the reports would say nothing about the type check.
    ASSERT_NE(answer.find("ProbeMatch"), std::string::npos) << answer;
    ASSERT_NE(answer.find("XAddrs>"), std::string::npos) << answer;
    ASSERT_EQ(answer.find("NetworkVideoTransmitter"), std::string::npos) << answer;
    const size_t at = answer.find("Address>urn:uuid:");
    ASSERT_NE(at, std::string::npos);
    // The 8 skips "Address>", leaving the text up to the next '<'. The part after its last dash is
    // the key under which the library would report this endpoint, as with kKey1.
    const std::string endpoint = answer.substr(at + 8, answer.find('<', at) - at - 8);
    const std::string wsddKey = endpoint.substr(endpoint.rfind('-') + 1);

    // While the search runs, that answer reaches the searcher's answer port from wsdd2's host
    // in every receive window, beside wsdd2's own answers to the searcher's probes.
    int replay = -1;
    {
        // A socket keeps the namespace it was created in, so the sender thread can use it from the
        // host side and its packets still come from wsdd2's namespace.
        labtopo::NetnsScope in(ns3, labtopo::GTestReporter());
        ASSERT_TRUE(in.ok());
        replay = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    std::atomic<bool> stop{false};
    // Started before the search, so the foreign answer is already arriving during the first pass.
    // At the default scale the 50 ms pause is 250 ms of library time.
    std::thread sender([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(34455);
        to.sin_addr.s_addr = Addr("10.99.1.1");
        while (!stop) {
            sendto(replay, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    Recorder rec;
    Start(rec);
    ASSERT_TRUE(rec.WaitFor(kKey1, DEV_STATE_ONLINE, nullptr)) << Describe(rec.All());
    // Three more passes over e1 with the answer arriving throughout.
    const size_t probes = cam->LinesWith("probe from ").size();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    // The camera's probe log serves as a pass counter: with 2 lines at this point the loop runs
    // until there are 5. It can also end on the deadline, which the count check after it turns
    // into a failure.
    while (cam->LinesWith("probe from ").size() < probes + 3 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    // Joined before the close, so the thread cannot send on a closed descriptor, whose number
    // might already be in use again.
    sender.join();
    close(replay);
    EXPECT_GE(cam->LinesWith("probe from ").size(), probes + 3);
    // Key and address are checked separately, so a report is caught even if it carries the
    // responder's address under another key.
    for (const Report& r : rec.All()) {
        EXPECT_NE(r.mac, wsddKey) << Describe(rec.All());
        EXPECT_NE(r.ip, "10.99.1.13") << Describe(rec.All());
    }
}

}  // namespace
