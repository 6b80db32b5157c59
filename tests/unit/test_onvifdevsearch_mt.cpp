// The ONVIF searcher end to end over loopback: its adapter list is the loopback adapter, and a
// WS-Discovery target in this process (joined to 239.255.255.250 on 127.0.0.1, port 3702)
// records every probe and answers it with scripted ProbeMatch datagrams to the probe's sender,
// after a short delay as WS-Discovery targets do. Library time runs faster (ticks, windows);
// the scale changes only while no searcher thread runs.
#include "onvifdevsearch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "devicereport.h"

namespace {

using namespace std::chrono_literals;

// SetUp passes this to CorveltSetTimeScaleForTest, and TearDown puts 1 back.
// StopEndsThePassAndForgets also goes back to 1 for its first half, because it measures a real
// window.
constexpr uint32_t kTimeScale = 10;

// ---------------------------------------------------------------------------------------------
// Reports

struct Report {
    // The handle number, read back from the user pointer, so one list can hold the reports of
    // several handles.
    int listener;
    char kind;  // 'x' XML, 'i' info
    // Owned copies, so a report outlives the callback's pointers. nic reads "(null)" when the
    // callback got a null adapter name, and xml stays empty in an 'i' report.
    std::string key, ip, nic, xml;
    int state;
    // A copy of the callback's structure in an 'i' report, all zero in an 'x' report.
    _deviceInfo info;
};

// Guards g_Reports, which searcher threads append to while the test thread reads. g_Changed is
// used with this same mutex, so no append can slip in between a waiter's check and its sleep.
std::mutex g_Lock;
std::condition_variable g_Changed;
std::vector<Report> g_Reports;

// May run on a searcher thread or on the thread that starts a handle. It stores the report under
// g_Lock and then wakes WaitFor, which evaluates its condition again.
void XmlCb(char* mac, char* ip, int state, const char* xml, void* user, const char* nic)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({static_cast<int>(reinterpret_cast<intptr_t>(user)), 'x', mac, ip,
                         nic != nullptr ? nic : "(null)", xml, state, {}});
    g_Changed.notify_all();
}

// Dereferences info without a check, so it relies on the searcher passing a structure with each
// call.
void InfoCb(char* mac, char* ip, int state, const _deviceInfo* info, void* user, const char* nic)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({static_cast<int>(reinterpret_cast<intptr_t>(user)), 'i', mac, ip,
                         nic != nullptr ? nic : "(null)", "", state, *info});
    g_Changed.notify_all();
}

// Returns a copy, so callers can loop over it or keep references into it without the lock while
// new reports arrive.
std::vector<Report> Reports()
{
    std::lock_guard<std::mutex> g(g_Lock);
    return g_Reports;
}

void ClearReports()
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.clear();
}

// XML reports of one listener as "key/state" in order.
std::vector<std::string> XmlStates(int listener)
{
    std::vector<std::string> out;
    // The temporary copy lives until the loop ends, and g_Lock is free again by the time the body
    // runs.
    for (const Report& r : Reports())
        if (r.kind == 'x' && r.listener == listener) out.push_back(r.key + "/" + std::to_string(r.state));
    return out;
}

// The condition runs with g_Lock held, so it must read g_Reports directly or through CountLocked.
// Calling Reports() or XmlStates() in it would lock the same non-recursive mutex twice. After the
// limit the result is whatever the condition gives at that moment.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 60s)
{
    std::unique_lock<std::mutex> g(g_Lock);
    return g_Changed.wait_for(g, limit, pred);
}

// The caller must hold g_Lock, as a WaitFor condition does. Only XML reports count, so a device
// reported once gives 1 although an info report came with it.
size_t CountLocked(int listener, const std::string& key, int state)
{
    size_t n = 0;
    for (const Report& r : g_Reports)
        n += (r.kind == 'x' && r.listener == listener && r.key == key && r.state == state);
    return n;
}

// The inverse of the cast in the callbacks: 2 becomes a pointer with the value 2, which they turn
// back into listener 2. Nothing ever dereferences it.
void* User(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }

// ---------------------------------------------------------------------------------------------
// The WS-Discovery target

std::string Match(const std::string& node, const std::string& hardware, int port = 8080,
                  const std::string& extraScope = "")
{
    // The node ends the endpoint UUID and is what the tests expect as device key and MAC. XAddrs
    // lists two services, the loopback address with the given port and a link-local one without a
    // port, so a report can be checked for both addresses. extraScope becomes one more entry in
    // the scope list.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><SOAP-ENV:Header>"
           "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
           "</SOAP-ENV:Header><SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch><wsa:EndpointReference>"
           "<wsa:Address>urn:uuid:4509a4c5-1d44-4b31-a5a0-" + node +
           "</wsa:Address></wsa:EndpointReference><wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types>"
           "<wsdd:Scopes>onvif://www.onvif.org/hardware/" + hardware + " onvif://www.onvif.org/name/cam " +
           extraScope + "</wsdd:Scopes><wsdd:XAddrs>http://127.0.0.1:" + std::to_string(port) +
           "/onvif/device_service http://169.254.9.9/onvif/device_service</wsdd:XAddrs>"
           "<wsdd:MetadataVersion>1</wsdd:MetadataVersion></wsdd:ProbeMatch></wsdd:ProbeMatches>"
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

struct Probe {
    std::string text;
    uint32_t fromAddr;  // host order
    uint16_t fromPort;
};

// One thread receives the probes, records them and sends the answers. m_Lock guards the script,
// the probe list and m_Answering, which the test thread uses at the same time.
class Target {
public:
    // Answers to the probe with this index (from 0).
    using Script = std::function<std::vector<std::string>(size_t probe)>;

    Target()
    {
        m_Sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1, zero = 0;
        // Has to come before bind, where it lets this socket share port 3702 with another one that
        // also allows it.
        setsockopt(m_Sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // On Linux a socket otherwise also receives groups that other sockets of the host have
        // joined. With 0 it gets only its own membership, the one on the loopback adapter.
        setsockopt(m_Sock, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(3702);
        inet_pton(AF_INET, "239.255.255.250", &a.sin_addr);
        ip_mreqn m{};
        inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
        inet_pton(AF_INET, "127.0.0.1", &m.imr_address);
        // Binding to the group address keeps out datagrams sent to port 3702 of a unicast address.
        // If bind fails the join is skipped, and SetUp reports either failure through ok().
        m_Ok = bind(m_Sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               setsockopt(m_Sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
        // Never bound, so the system picks a source port at the first answer.
        m_Reply = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Started last, when both sockets exist and m_Ok is settled, because Loop uses m_Sock at
        // once.
        m_Thread = std::thread([this] { Loop(); });
    }
    ~Target()
    {
        // The order matters: Loop sees the flag after its poll timeout or its current answer, the
        // join waits for that, and only then are the descriptors closed. Closed earlier, they
        // could be reused while Loop still polls them.
        m_Stop = true;
        m_Thread.join();
        close(m_Sock);
        close(m_Reply);
    }
    bool ok() const { return m_Ok; }
    // Loop calls the script with m_Lock held, so once this returns the previous script is no
    // longer running. A null script leaves the target silent, though it still records probes.
    void SetScript(Script s)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Script = std::move(s);
    }
    std::vector<Probe> Probes()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Probes;
    }
    size_t ProbeCount()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Probes.size();
    }
    // n is a total since construction, so callers add to ProbeCount() to wait for new probes. The
    // m_Answering condition holds the wait back until the answers to the counted probes have been
    // sent.
    bool WaitProbes(size_t n, std::chrono::milliseconds limit = 60s)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, limit, [&] { return m_Probes.size() >= n && m_Answering == 0; });
    }
    // One datagram to 127.0.0.1:34455, unprompted.
    void Send(const std::string& data)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(34455);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(m_Reply, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    void Loop()
    {
        while (!m_Stop) {
            // The 20 ms limit lets the loop look at m_Stop even when no probe arrives.
            pollfd p{m_Sock, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            // Larger than any UDP payload, so no probe is cut.
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m_Sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            // Filled under the lock but sent after it is released, so the test can read the probes
            // or change the script during the delay.
            std::vector<std::string> answers;
            {
                std::lock_guard<std::mutex> g(m_Lock);
                m_Probes.push_back({std::string(buf, static_cast<size_t>(n)), ntohl(from.sin_addr.s_addr),
                                    ntohs(from.sin_port)});
                // The new probe is already in the list, so the first one gets index 0. The script
                // runs under m_Lock and must not call a Target method that takes it.
                if (m_Script) answers = m_Script(m_Probes.size() - 1);
                // Raised in the same locked block that adds the probe. Otherwise WaitProbes could
                // see the new count with m_Answering still 0 and return before the answers are
                // out.
                ++m_Answering;
            }
            // A target waits a little before it answers a multicast probe.
            std::this_thread::sleep_for(20ms);
            for (const std::string& a : answers)
                sendto(m_Reply, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            std::lock_guard<std::mutex> g(m_Lock);
            --m_Answering;
            m_Cond.notify_all();
        }
    }

    int m_Sock = -1;
    int m_Reply = -1;
    bool m_Ok = false;
    // Atomic because the destructor sets it while Loop reads it without m_Lock.
    std::atomic<bool> m_Stop{false};
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    Script m_Script;
    std::vector<Probe> m_Probes;
    // Probes recorded but not yet answered. With a single receiving thread this is 0 or 1.
    int m_Answering = 0;
    // Declared last, so the members Loop uses are constructed before the thread can exist.
    std::thread m_Thread;
};

// ---------------------------------------------------------------------------------------------
// The searcher on the loopback adapter, started and stopped as the exported functions do.

void LoopbackList(void*, NICInfoList& list)
{
    _nicInfo nic{};
    nic.state = 1;
    std::strcpy(nic.name, "lo");
    nic.ip = htonl(INADDR_LOOPBACK);
    nic.mask = htonl(0xFF000000u);
    list.push_back(nic);
}

// Counts its running handles: the first start initialises the search and the last stop ends it,
// all under the start/stop lock.
class TestOnvif : public COnvifDevSearch {
public:
    // Set in the constructor, so that even the first LoadNICList sees the loopback adapter alone.
    TestOnvif() { SetNICListHookForTest(&LoopbackList, nullptr); }
    // Ends the searcher thread while the derived object is still whole. Left to the base
    // destructor, the thread could run on a partly destroyed object.
    ~TestOnvif() { StopThreadForExit(); }

    void Start(unsigned int h, int limit, unsigned int mask = 0)
    {
        CStartStopGuard guard(StartStopLock());
        // The adapter list and the exclude mask are applied on the first start only. A second
        // handle shares them, and its mask argument has no effect.
        if (m_Count++ == 0) {
            NICInfoList list;
            LoadNICList(list);
            Search_InitWithNICList(list);
            for (unsigned int bit : {16u, 32u, 64u, 128u})
                if (mask & bit) AddExcludeProtocol(bit);
        }
        // The handle number also serves as user pointer, so its reports carry it as listener.
        Search_Start(h, XmlCb, InfoCb, User(static_cast<int>(h)), limit);
    }
    void Stop(unsigned int h)
    {
        CStartStopGuard guard(StartStopLock());
        // The count drops only if Search_Stop accepted the handle. With handles 1 and 2 running,
        // Stop(2) leaves 1 and Stop(1) reaches 0 and uninitialises.
        if (Search_Stop(h) && --m_Count == 0) Search_UnInit();
    }
    // Feeds an answer in on the calling thread, without a socket; its reports have been made when
    // this returns.
    void Answer(const std::string& text, const char* nic) { ParseProbeMatch(text.c_str(), nic); }
    COnvifRecvMsg& Receiver() { return m_RecvMsg; }
    void SetLimit(int limit) { m_MaxRecordCount = limit; }

private:
    // Changed only under StartStopLock.
    int m_Count = 0;
};

class OnvifLoopback : public testing::Test {
protected:
    void SetUp() override
    {
        CorveltSetTimeScaleForTest(kTimeScale);
        ClearReports();
        // A fatal failure in SetUp keeps the test body from running, so without the multicast
        // membership no test waits for its limit.
        ASSERT_TRUE(m_Target.ok()) << "cannot join 239.255.255.250 on the loopback adapter";
    }
    void TearDown() override { CorveltSetTimeScaleForTest(1); }

    Target m_Target;
};

// Matched against the whole probe, spaces included. The third group of the UUID is lower-case hex
// and the others upper-case; capture 1 is the MessageID.
const std::regex kProbeForm(
    "<\\?xml version=\"1.0\" encoding=\"utf-8\"\\?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/"
    "soap-envelope\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" xmlns:wsa=\"http://"
    "schemas.xmlsoap.org/ws/2004/08/addressing\">    <s:Header>        <wsa:MessageID>(uuid:[0-9A-F]{8}-"
    "[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12})</wsa:MessageID>        <wsa:To>urn:schemas-"
    "xmlsoap-org:ws:2005:04:discovery</wsa:To>        <wsa:Action>http://schemas.xmlsoap.org/ws/2005/"
    "04/discovery/Probe</wsa:Action>    </s:Header>    <s:Body>        <Probe xmlns=\"http://schemas."
    "xmlsoap.org/ws/2005/04/discovery\">            <Types>dn:NetworkVideoTransmitter</Types>       "
    "     <Scopes/>        </Probe>    </s:Body></s:Envelope>");

TEST_F(OnvifLoopback, FindsTracksAndLosesADevice)
{
    // Atomic because the script reads it on the target's thread while the test changes it.
    std::atomic<int> mode{0};  // 0 answer, 1 changed hardware, 2 silent
    m_Target.SetScript([&](size_t) -> std::vector<std::string> {
        if (mode == 2) return {};
        return {Match("00408cde2a1b", mode == 0 ? "IPC-B140" : "IPC-B140-V2")};
    });
    TestOnvif searcher;
    searcher.Start(1, 64);

    // A device gives an XML report and then an info report, so waiting for one could catch the
    // list between the two.
    ASSERT_TRUE(WaitFor([] { return g_Reports.size() >= 2; }));
    std::vector<Report> reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    const Report& x = reports[0];
    const Report& i = reports[1];
    EXPECT_EQ(x.kind, 'x');
    EXPECT_EQ(x.ip, "127.0.0.1");
    EXPECT_EQ(x.nic, "lo");
    for (const char* part : {"<mac>00408cde2a1b</mac>", "<productSeries type=\"productSeries\">ONVIF</productSeries>",
                             "<devName><![CDATA[IPCamera]]></devName>",
                             "<productModel factoryName=\"ONVIF\"><![CDATA[IPC-B140]]></productModel>",
                             "<dataPort>8080</dataPort>", "<httpPort>8080</httpPort>", "<ip>169.254.9.9</ip>",
                             "<ip>127.0.0.1</ip>", "<mask>0.0.0.0</mask>"})
        EXPECT_NE(x.xml.find(part), std::string::npos) << part << "\n" << x.xml;
    EXPECT_EQ(i.kind, 'i');
    EXPECT_STREQ(i.info.mac, "00408cde2a1b");
    EXPECT_STREQ(i.info.devName, "IPCamera");
    EXPECT_STREQ(i.info.productSeries, "ONVIF");
    EXPECT_STREQ(i.info.productModel, "ONVIF");
    EXPECT_STREQ(i.info.factoryName, "ONVIF");
    EXPECT_STREQ(i.info.nicName, "lo");
    EXPECT_EQ(i.info.dataPort, 8080);
    // The structure leaves httpPort at 0, while the XML gives 8080 for both ports.
    EXPECT_EQ(i.info.httpPort, 0);
    EXPECT_EQ(i.info.ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(i.info.mask, 0u);

    // Every probe: the one-line text with a fresh MessageID, from 127.0.0.1:34455.
    const size_t seen = m_Target.ProbeCount();
    // Two further probes guarantee at least two MessageIDs for the comparison of neighbours below.
    ASSERT_TRUE(m_Target.WaitProbes(seen + 2));
    std::vector<std::string> ids;
    for (const Probe& p : m_Target.Probes()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(p.text, m, kProbeForm)) << p.text;
        ids.push_back(m[1]);
        EXPECT_EQ(p.fromAddr, INADDR_LOOPBACK);
        EXPECT_EQ(p.fromPort, 34455);
    }
    for (size_t k = 1; k < ids.size(); ++k) EXPECT_NE(ids[k], ids[k - 1]);
    // The same answer again reports nothing.
    EXPECT_EQ(XmlStates(1), (std::vector<std::string>{"00408cde2a1b/1"}));

    // A changed hardware scope: one state-3 report.
    mode = 1;
    ASSERT_TRUE(WaitFor([] { return CountLocked(1, "00408cde2a1b", 3) > 0; }));
    // Two more answered probes give a repeated state-3 report time to appear, which the exact list
    // would then show.
    ASSERT_TRUE(m_Target.WaitProbes(m_Target.ProbeCount() + 2));
    EXPECT_EQ(XmlStates(1), (std::vector<std::string>{"00408cde2a1b/1", "00408cde2a1b/3"}));
    std::string lastXml;
    for (const Report& r : Reports())
        if (r.kind == 'x') lastXml = r.xml;
    EXPECT_NE(lastXml.find("IPC-B140-V2"), std::string::npos);

    // Silent: gone once its last answer is 20 ticks old, and forgotten.
    mode = 2;
    const size_t probesWhenSilent = m_Target.ProbeCount();
    ASSERT_TRUE(WaitFor([] { return CountLocked(1, "00408cde2a1b", 2) > 0; }, 120s));
    EXPECT_GE(m_Target.ProbeCount(), probesWhenSilent + 3) << "not before a few passes without it";
    EXPECT_EQ(searcher.GetDeviceCount(), 0u);
    EXPECT_EQ(XmlStates(1), (std::vector<std::string>{"00408cde2a1b/1", "00408cde2a1b/3", "00408cde2a1b/2"}));

    // Back: new again.
    mode = 0;
    // The first state-1 report is still in the list, so a second one marks the return.
    ASSERT_TRUE(WaitFor([] { return CountLocked(1, "00408cde2a1b", 1) > 1; }));
    searcher.Stop(1);
}

TEST_F(OnvifLoopback, DeviceLimitAndReplay)
{
    std::atomic<bool> firstSilent{false};
    // The answers go out in the order 1, 2, 3, so with a limit of 2 the third device finds no
    // room.
    m_Target.SetScript([&](size_t) {
        std::vector<std::string> out;
        if (!firstSilent) out.push_back(Match("000000000001", "A"));
        out.push_back(Match("000000000002", "B"));
        out.push_back(Match("000000000003", "C"));
        return out;
    });
    TestOnvif searcher;
    searcher.Start(1, 2);
    ASSERT_TRUE(WaitFor([] { return CountLocked(1, "000000000002", 1) > 0; }));
    ASSERT_TRUE(m_Target.WaitProbes(m_Target.ProbeCount() + 2));
    EXPECT_EQ(XmlStates(1), (std::vector<std::string>{"000000000001/1", "000000000002/1"}));

    // A second handle gets every known device at once, in key order, and the first nothing.
    searcher.Start(2, 2);
    // Read without waiting: the replay is made inside Start, before it returns.
    EXPECT_EQ(XmlStates(2), (std::vector<std::string>{"000000000001/1", "000000000002/1"}));
    EXPECT_EQ(XmlStates(1).size(), 2u);
    for (const Report& r : Reports()) {
        if (r.listener == 2 && r.kind == 'i') {
            EXPECT_STREQ(r.info.factoryName, "ONVIF");
        }
    }

    // When one ages out, the third takes its place.
    firstSilent = true;
    // One report reaches the handles one after the other: wait until both have it.
    ASSERT_TRUE(WaitFor([] { return CountLocked(1, "000000000003", 1) > 0 && CountLocked(2, "000000000003", 1) > 0; },
                        120s));
    // The state-2 report of device 1 comes before the state-1 report of device 3, because the
    // place has to be free first.
    EXPECT_EQ(XmlStates(1), (std::vector<std::string>{"000000000001/1", "000000000002/1", "000000000001/2",
                                                      "000000000003/1"}));
    EXPECT_EQ(XmlStates(2), XmlStates(1));
    searcher.Stop(2);
    searcher.Stop(1);
}

TEST_F(OnvifLoopback, ExcludedVendorsEventsAndOverlongDatagrams)
{
    m_Target.SetScript([&](size_t) {
        std::string event = Match("0000000000ee", "E");
        // 15 is the length of "<SOAP-ENV:Body>", so the extension element lands directly after the
        // opening tag.
        event.replace(event.find("<SOAP-ENV:Body>"), 15, "<SOAP-ENV:Body><tns1:Extension>x</tns1:Extension>");
        // The plain answer is sent last, so its report shows that the three others had their turn
        // before it.
        return std::vector<std::string>{std::string(9000, 'z'), Match("0000000000d1", "D", 80, "Dahua"),
                                        event, Match("0000000000aa", "Plain")};
    });
    TestOnvif searcher;
    searcher.Start(1, 64, 16);
    EXPECT_EQ(searcher.GetExcludeMask(), 16u);
    ASSERT_TRUE(WaitFor([] { return CountLocked(1, "0000000000aa", 1) > 0; }));
    ASSERT_TRUE(m_Target.WaitProbes(m_Target.ProbeCount() + 1));
    EXPECT_EQ(XmlStates(1), (std::vector<std::string>{"0000000000aa/1"}));
    searcher.Stop(1);
}

TEST_F(OnvifLoopback, StopEndsThePassAndForgets)
{
    // At the system's own timings (set while no searcher thread runs), so a window lasts 3 s.
    CorveltSetTimeScaleForTest(1);
    m_Target.SetScript([&](size_t) { return std::vector<std::string>{Match("00000000beef", "S")}; });
    TestOnvif searcher;
    searcher.Start(1, 64);
    ASSERT_TRUE(WaitFor([] { return CountLocked(1, "00000000beef", 1) > 0; }, 30s));
    // The window that took the answer would wait for nearly 3 s more: the stop cuts it short.
    const auto begin = std::chrono::steady_clock::now();
    searcher.Stop(1);
    // Half the 3 s window: a stop that sat the window out would take longer than this.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
    const size_t reports = Reports().size();
    const size_t probes = m_Target.ProbeCount();
    // Both counts were taken after the stop, so a thread that still ran would raise one of them
    // during this pause.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Reports().size(), reports);
    EXPECT_EQ(m_Target.ProbeCount(), probes);
    EXPECT_EQ(searcher.GetDeviceCount(), 0u);
    EXPECT_EQ(searcher.Receiver().Owner(), nullptr);

    // The next start begins with no devices: nothing is replayed.
    CorveltSetTimeScaleForTest(kTimeScale);
    ClearReports();
    // With no script nothing answers, so any report to handle 3 could only be a replay of an old
    // device.
    m_Target.SetScript(nullptr);
    searcher.Start(3, 64);
    EXPECT_TRUE(XmlStates(3).empty());
    searcher.Stop(3);
}

TEST_F(OnvifLoopback, AnswerThroughAnotherAdapter)
{
    TestOnvif searcher;
    searcher.Start(1, 64);
    const std::string answer = Match("0000000000ab", "M");
    // No script is set, so these four calls are the only source of reports. The first gives state
    // 1. Each eth7 answer differs from the stored adapter "lo" and gives a 2 and a 1. The last
    // matches the stored adapter and gives nothing, which makes five.
    searcher.Answer(answer, "lo");
    searcher.Answer(answer, "eth7");
    searcher.Answer(answer, "eth7");
    searcher.Answer(answer, "lo");
    EXPECT_EQ(XmlStates(1), (std::vector<std::string>{"0000000000ab/1", "0000000000ab/2", "0000000000ab/1",
                                                      "0000000000ab/2", "0000000000ab/1"}));
    // The stored record keeps its first adapter; the reports name the old one, then the new one.
    std::vector<std::string> nics;
    for (const Report& r : Reports())
        if (r.kind == 'x') nics.push_back(r.nic);
    EXPECT_EQ(nics, (std::vector<std::string>{"lo", "lo", "eth7", "lo", "eth7"}));
    _devRecord stored;
    ASSERT_TRUE(searcher.GetDevice("0000000000ab", stored));
    EXPECT_STREQ(stored.nicName, "lo");
    searcher.Stop(1);
}

TEST_F(OnvifLoopback, PoolTaskRunsAWindow)
{
    TestOnvif searcher;
    NICInfoList list;
    searcher.LoadNICList(list);
    searcher.Search_InitWithNICList(list);
    searcher.SetLimit(8);  // as a handle would; no handle, so no thread and no pass
    ASSERT_EQ(searcher.Receiver().Owner(), &searcher);
    EXPECT_EQ(g_pOnvifRecvMsg.load(), &searcher.Receiver());
    searcher.Receiver().AddRecvTask("lo");
    // The worker's window takes an answer sent to the answer port.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Sent again every 20 ms, because a datagram that arrives before the worker has opened its
    // socket is lost. Repeats share one key, so the count stays at 1.
    while (searcher.GetDeviceCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        m_Target.Send(Match("0000000000cc", "Pool"));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(searcher.GetDeviceCount(), 1u);
    searcher.Search_UnInit();
    EXPECT_EQ(searcher.GetDeviceCount(), 0u);
    EXPECT_EQ(searcher.Receiver().Owner(), nullptr);
    // A null task must return without touching a receiver.
    COnvifRecvMsg::RecvTaskProc(nullptr);  // nothing
}

}  // namespace
