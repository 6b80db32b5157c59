// The Speco searcher's passes over loopback: the search socket is the real one (0.0.0.0:65534),
// the adapter entries are "lo" (127.0.0.1), the search datagram really goes out as a limited
// broadcast through lo, and the scripted device answers of a pass are broadcast through lo on
// port 65534 right after it, so they go through the real receive window. Broadcasts reach every
// socket on the port, so the tests take only their own devices (MACs made from the process id).
#include "specodevicesearch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sockethelper.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Reports

struct Report {
    int listener;
    char kind;  // 'x' XML, 'i' info
    std::string key;
    int state;
    std::string nic;
    std::string ip;
    std::string xml;
    _deviceInfo info;
};

std::mutex g_Lock;
std::condition_variable g_Changed;
std::vector<Report> g_Reports;
std::vector<std::string> g_Events;  // own reports and pass steps, in order

// The MAC prefix of this process's devices.
unsigned char g_Prefix[4];
std::string g_PrefixText;

bool Own(const char* key)
{
    return std::strncmp(key, g_PrefixText.c_str(), g_PrefixText.size()) == 0;
}

void Note(const std::string& e)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Events.push_back(e);
    g_Changed.notify_all();
}

// The last two MAC bytes name a test device: "D05" for 00:05.
std::string Short(const std::string& key)
{
    return "D" + key.substr(key.size() - 5, 2) + key.substr(key.size() - 2);
}

void XmlCb(char* mac, char* ip, int state, const char* xml, void* user, const char* nic)
{
    if (!Own(mac)) return;
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(user));
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({id, 'x', mac, state, nic ? nic : "(null)", ip, xml, {}});
    g_Events.push_back(std::to_string(id) + "x:" + Short(mac) + "/" + std::to_string(state) + "@" +
                       (nic ? nic : "(null)"));
    g_Changed.notify_all();
}

void InfoCb(char* mac, char* ip, int state, const _deviceInfo* info, void* user, const char* nic)
{
    if (!Own(mac)) return;
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(user));
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({id, 'i', mac, state, nic ? nic : "(null)", ip, "", *info});
    g_Changed.notify_all();
}

void ClearLog()
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.clear();
    g_Events.clear();
}

std::vector<Report> Reports()
{
    std::lock_guard<std::mutex> g(g_Lock);
    return g_Reports;
}

std::vector<std::string> Events()
{
    std::lock_guard<std::mutex> g(g_Lock);
    return g_Events;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 30s)
{
    std::unique_lock<std::mutex> g(g_Lock);
    return g_Changed.wait_for(g, limit, [&] { return pred(); });
}

// ---------------------------------------------------------------------------------------------
// Devices

struct Device {
    unsigned char id;  // last MAC byte
    unsigned char ip[4];
    std::string model;
    unsigned char port;
};

std::string KeyOf(unsigned char id)
{
    char t[32];
    std::snprintf(t, sizeof t, "%s00:%02X", g_PrefixText.c_str(), id);
    return t;
}

std::vector<unsigned char> AnswerOf(const Device& d, size_t size = 128)
{
    std::vector<unsigned char> b(size, 0);
    std::memcpy(b.data(), "iCanIPinstaller", 15);
    b[17] = 4;
    b[20] = 0x30;
    b[21] = 1;
    std::memcpy(&b[26], g_Prefix, 4);
    b[30] = 0;
    b[31] = d.id;
    std::memcpy(&b[32], d.ip, 4);
    std::memcpy(&b[60], d.model.data(), std::min<size_t>(d.model.size(), 8));
    if (size > 73) b[73] = d.port;
    return b;
}

// A socket that broadcasts through lo (IP_PKTINFO) to port 65534.
class Injector {
public:
    Injector()
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_Fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Injector() { close(m_Fd); }
    void Send(const std::vector<unsigned char>& d) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(specoproto::kSearchPort);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        iovec iov{const_cast<unsigned char*>(d.data()), d.size()};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(GetAdapterIndex("lo"));
        std::memcpy(CMSG_DATA(cm), &info, sizeof info);
        EXPECT_EQ(sendmsg(m_Fd, &msg, 0), static_cast<ssize_t>(d.size())) << strerror(errno);
    }

private:
    int m_Fd = -1;
};

// ---------------------------------------------------------------------------------------------
// The searcher with loopback adapter entries

class CTestSpeco : public CSPECODevSearch {
public:
    // Answers sent right after the probe of adapter entry `nic` in pass `pass` (from 1).
    typedef std::function<std::vector<std::vector<unsigned char>>(int pass, const std::string& nic)> Script;

    explicit CTestSpeco(bool manual) : m_Manual(manual) {}
    ~CTestSpeco() { StopThreadForExit(); }

    bool Search_StartAuto() override
    {
        if (!m_Manual) return CSPECODevSearch::Search_StartAuto();
        BeginRun();  // the test drives the ticks itself
        return true;
    }
    void ExportStart(unsigned int h, int listener, int limit)
    {
        CStartStopGuard guard(StartStopLock());
        if (m_Count.fetch_add(1) == 0) Search_Init();
        Search_Start(h, XmlCb, InfoCb, reinterpret_cast<void*>(static_cast<intptr_t>(listener)), limit);
    }
    void ExportStop(unsigned int h)
    {
        CStartStopGuard guard(StartStopLock());
        if (Search_Stop(h) && m_Count.fetch_sub(1) == 1) Search_UnInit();
    }
    void Tick()
    {
        QuillonThreadWakerScope scope(&StopWaker());
        OnThreadTick();
    }
    void Parse(const char* nic, const std::vector<unsigned char>& d)
    {
        std::vector<char> buffer(d.begin(), d.end());
        buffer.resize(specoproto::kRecvBufferSize + 1, '\0');
        ParseReply(nic, buffer.data(), static_cast<int>(d.size()));
    }
    void SetTick(int t) { m_TickCount.Exchange(t); }
    int Passes() const { return m_Passes.load(); }

    // Adapter entries, all on 127.0.0.1. An entry named "far" stands for another adapter: its
    // socket is told that its adapter has an index that no datagram arrives on.
    std::vector<std::string> m_Adapters{"lo"};
    Script m_Script;
    std::atomic<int> m_Probes{0};

protected:
    void SearchAllNIC() override
    {
        const int pass = ++m_Passes;
        Note("pass:" + std::to_string(pass));
        CSPECODevSearch::SearchAllNIC();
    }
    void LoadPassNICList(NICInfoList& list) override
    {
        list.clear();
        for (const std::string& name : m_Adapters) {
            _nicInfo nic;
            std::memset(&nic, 0, sizeof nic);
            nic.state = 1;
            CopyFieldText(nic.name, name);
            nic.ip = htonl(INADDR_LOOPBACK);
            list.push_back(nic);
        }
    }
    void SearchOneNIC(const _nicInfo& entry) override
    {
        m_Nic = entry.name;
        CSPECODevSearch::SearchOneNIC(entry);
        Note("close:" + m_Nic);
    }
    int OpenSearchSocket(uint32_t adapterIp, const char* adapterName) override
    {
        const int r = CSPECODevSearch::OpenSearchSocket(adapterIp, adapterName);
        if (r == 0 && m_Socket >= 0 && m_Nic == "far") {
            m_AdapterIndex = 0x7FFF0000u;
        }
        return r;
    }
    void SendProbe() override
    {
        if (IsQuitting() || m_Socket < 0) return;
        if (m_Nic != "far") {
            CSPECODevSearch::SendProbe();
            ++m_Probes;
        }
        if (m_Script) {
            for (const auto& d : m_Script(m_Passes.load(), m_Nic)) m_Injector.Send(d);
        }
    }

private:
    const bool m_Manual;
    std::atomic<int> m_Passes{0};
    std::atomic<int> m_Count{0};
    std::string m_Nic;
    Injector m_Injector;
};

class LogCapture {
public:
    LogCapture()
    {
        CorveltSetLogLevelForTest(0);
        CorveltSetLogSinkForTest([this](const char* line) {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Lines.emplace_back(line);
        });
    }
    ~LogCapture()
    {
        CorveltSetLogSinkForTest(nullptr);
        CorveltReloadLogLevelForTest();
    }
    std::vector<std::string> Lines(const std::string& containing)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<std::string> out;
        for (const auto& l : m_Lines)
            if (l.find(containing) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

class SpecoSearchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const unsigned pid = static_cast<unsigned>(getpid());
        g_Prefix[0] = 0x02;  // locally administered
        g_Prefix[1] = 0x5C;
        g_Prefix[2] = static_cast<unsigned char>(pid >> 8);
        g_Prefix[3] = static_cast<unsigned char>(pid);
        char t[32];
        std::snprintf(t, sizeof t, "%02X:%02X:%02X:%02X:", g_Prefix[0], g_Prefix[1], g_Prefix[2],
                      g_Prefix[3]);
        g_PrefixText = t;
    }
    void SetUp() override
    {
        ClearLog();
        CorveltSetTimeScaleForTest(50);  // a 5000 ms receive wait takes 100 ms
    }
    void TearDown() override
    {
        CorveltSetTimeScaleForTest(1);
        ClearLog();
    }
};

const Device kCam1{0x01, {192, 168, 1, 64}, "SPC-IPC1", 200};
const Device kCam2{0x02, {10, 0, 0, 7}, "NVR8", 80};

// ---------------------------------------------------------------------------------------------

// One pass: the search datagram goes out through lo as a 48-byte limited broadcast from port
// 65534; it comes back to the searcher, which drops it; the answers become devices of the
// adapter entry with every report field.
TEST_F(SpecoSearchTest, PassBroadcastsTheProbeAndReportsTheAnswers)
{
    // Hears every datagram to port 65534 on this host, with its destination address.
    int observer = -1;
    ASSERT_EQ(CreateUdpSocket(observer, nullptr, 1), 0);
    ASSERT_EQ(BindSocket(observer, htonl(INADDR_ANY), specoproto::kSearchPort), 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(observer, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);

    CTestSpeco s(true);
    s.m_Script = [](int, const std::string&) {
        return std::vector<std::vector<unsigned char>>{AnswerOf(kCam1), AnswerOf(kCam2, 68)};
    };
    s.ExportStart(1, 1, 100);
    s.Tick();
    s.Tick();  // the first pass
    ASSERT_EQ(s.Passes(), 1);
    ASSERT_EQ(s.m_Probes.load(), 1);

    // The probe on the wire.
    bool probeSeen = false;
    for (;;) {
        pollfd p{observer, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        unsigned char buf[256];
        alignas(cmsghdr) unsigned char control[256];
        sockaddr_in from{};
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(observer, &msg, 0);
        if (n != 48 || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
        in_pktinfo info{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) std::memcpy(&info, CMSG_DATA(c), sizeof info);
        unsigned char expected[48];
        CSPECODevSearch::BuildSearchDatagram(expected);
        EXPECT_EQ(std::memcmp(buf, expected, 48), 0);
        EXPECT_EQ(ntohs(from.sin_port), specoproto::kSearchPort);
        EXPECT_EQ(info.ipi_addr.s_addr, htonl(INADDR_BROADCAST));
        EXPECT_EQ(static_cast<unsigned>(info.ipi_ifindex), GetAdapterIndex("lo"));
        probeSeen = true;
    }
    CloseSocket(observer);
    EXPECT_TRUE(probeSeen);

    // Only the two devices (the probe that came back is no device), each new, under "lo".
    EXPECT_EQ(Events(), (std::vector<std::string>{"pass:1", "1x:D0001/1@lo", "1x:D0002/1@lo", "close:lo"}));
    const std::vector<Report> reports = Reports();
    ASSERT_EQ(reports.size(), 4u);
    const Report& x1 = reports[0];
    const Report& i1 = reports[1];
    EXPECT_EQ(x1.key, KeyOf(0x01));
    EXPECT_EQ(x1.ip, "192.168.1.64");
    EXPECT_NE(x1.xml.find("<productSeries type=\"productSeries\">SPECO</productSeries>"), std::string::npos)
        << x1.xml;
    EXPECT_NE(x1.xml.find("<productModel factoryName=\"SPECO\"><![CDATA[SPC-IPC1]]></productModel>"),
              std::string::npos)
        << x1.xml;
    EXPECT_NE(x1.xml.find("<mac>" + KeyOf(0x01) + "</mac>"), std::string::npos) << x1.xml;
    EXPECT_NE(x1.xml.find("<dataPort>200</dataPort>"), std::string::npos) << x1.xml;
    EXPECT_NE(x1.xml.find("<httpPort>200</httpPort>"), std::string::npos) << x1.xml;
    EXPECT_NE(x1.xml.find("<ip>192.168.1.64</ip>"), std::string::npos) << x1.xml;
    EXPECT_EQ(x1.xml.find("<item>", x1.xml.find("<item>") + 1), std::string::npos) << "one item only";
    EXPECT_EQ(i1.kind, 'i');
    EXPECT_STREQ(i1.info.mac, KeyOf(0x01).c_str());
    EXPECT_STREQ(i1.info.devName, "IPCamera");
    EXPECT_STREQ(i1.info.productSeries, "SPECO");
    EXPECT_STREQ(i1.info.productModel, "SPC-IPC1");
    EXPECT_STREQ(i1.info.factoryName, "SPECO");
    EXPECT_STREQ(i1.info.nicName, "") << "the adapter comes as the callback argument only";
    EXPECT_EQ(i1.nic, "lo");
    EXPECT_EQ(i1.info.dataPort, 200);
    EXPECT_EQ(i1.info.httpPort, 0);
    EXPECT_EQ(i1.info.ip, htonl(0xC0A80140u));
    EXPECT_EQ(i1.info.mask, 0u);
    // The 68-byte answer: the port byte was not received.
    EXPECT_EQ(reports[3].info.dataPort, 0);
    EXPECT_EQ(reports[3].ip, "10.0.0.7");
    s.ExportStop(1);
}

// An answer is named after the adapter it arrived on, also when another adapter's window is
// open: never lost, never under the window's adapter.
TEST_F(SpecoSearchTest, AnswersAreNamedAfterTheAdapterTheyArrivedOn)
{
    CTestSpeco s(true);
    s.m_Adapters = {"far", "lo"};
    s.m_Script = [](int, const std::string& nic) {
        std::vector<std::vector<unsigned char>> out;
        if (nic == "far") out.push_back(AnswerOf(kCam1));  // arrives on lo during far's window
        if (nic == "lo") out.push_back(AnswerOf(kCam2));
        return out;
    };
    s.ExportStart(1, 1, 100);
    s.Tick();
    s.Tick();
    EXPECT_EQ(Events(), (std::vector<std::string>{"pass:1", "1x:D0001/1@lo", "close:far",
                                                  "1x:D0002/1@lo", "close:lo"}));
    s.ExportStop(1);
}

// New, then changed on every answer, gone after missing two passes, new again.
TEST_F(SpecoSearchTest, DeviceLifecycleOverPasses)
{
    CTestSpeco s(true);
    // Cam1 answers in passes 1, 2 and 5; Cam2 in every pass, with a new model from pass 3 on.
    s.m_Script = [](int pass, const std::string&) {
        std::vector<std::vector<unsigned char>> out;
        if (pass <= 2 || pass == 5) out.push_back(AnswerOf(kCam1));
        Device cam2 = kCam2;
        if (pass >= 3) cam2.model = "NVR16";
        out.push_back(AnswerOf(cam2));
        return out;
    };
    s.ExportStart(1, 1, 100);
    for (int call = 0; call < 18; ++call) s.Tick();  // passes on calls 2, 6, 10, 14, 18
    ASSERT_EQ(s.Passes(), 5);
    const std::vector<std::string> expected = {
        "pass:1", "1x:D0001/1@lo", "1x:D0002/1@lo", "close:lo",
        "pass:2", "1x:D0001/3@lo", "1x:D0002/3@lo", "close:lo",
        "pass:3", "1x:D0002/3@lo", "close:lo",
        // Cam1 last answered at tick 6; at tick 16 it is 10 ticks old.
        "pass:4", "1x:D0002/3@lo", "1x:D0001/2@lo", "close:lo",
        "pass:5", "1x:D0001/1@lo", "1x:D0002/3@lo", "close:lo",
    };
    EXPECT_EQ(Events(), expected);
    // The changed report carries the answer's model.
    std::string lastModel;
    for (const Report& r : Reports())
        if (r.kind == 'i' && r.key == KeyOf(0x02)) lastModel = r.info.productModel;
    EXPECT_EQ(lastModel, "NVR16");

    // A second handle gets the known devices at once, in key order; the first gets nothing.
    ClearLog();
    s.ExportStart(2, 2, 100);
    EXPECT_EQ(Events(), (std::vector<std::string>{"2x:D0001/1@lo", "2x:D0002/1@lo"}));
    ClearLog();
    s.ExportStop(2);
    s.ExportStop(1);
    EXPECT_TRUE(Events().empty()) << "stopping reports nothing";
    EXPECT_EQ(s.GetDeviceCount(), 0u);
}

// The limit drops new keys while the map is full, without a diagnostic line; a known key is
// always refreshed.
TEST_F(SpecoSearchTest, DeviceLimitDropsNewKeysSilently)
{
    LogCapture log;
    CTestSpeco s(true);
    s.ExportStart(1, 1, 1);
    s.SetTick(1);
    s.Parse("eth0", AnswerOf(kCam1));
    s.Parse("eth0", AnswerOf(kCam2));
    s.Parse("eth0", AnswerOf(kCam1));
    EXPECT_EQ(Events(), (std::vector<std::string>{"1x:D0001/1@eth0", "1x:D0001/3@eth0"}));
    EXPECT_TRUE(log.Lines("MaxRecordCount").empty());
    // Short answers are dropped before the map.
    s.Parse("eth0", AnswerOf(kCam2, 67));
    EXPECT_EQ(s.GetDeviceCount(), 1u);
    s.ExportStop(1);
}

// A known device heard on another adapter: state 3 with the answer's adapter, while the stored
// record keeps the adapter it was first heard on.
TEST_F(SpecoSearchTest, KnownDeviceOnAnotherAdapterIsAChange)
{
    CTestSpeco s(true);
    s.ExportStart(1, 1, 100);
    s.SetTick(1);
    s.Parse("e1", AnswerOf(kCam1));
    s.Parse("e2", AnswerOf(kCam1));
    EXPECT_EQ(Events(), (std::vector<std::string>{"1x:D0001/1@e1", "1x:D0001/3@e2"}));
    _devRecord stored;
    ASSERT_TRUE(s.GetDevice(KeyOf(0x01), stored));
    EXPECT_STREQ(stored.nicName, "e1");
    s.ExportStop(1);
}

// The periodic thread runs passes; a stop in the middle of a receive wait ends at once, and the
// stop lines are written also when no thread runs.
TEST_F(SpecoSearchTest, ThreadRunsPassesAndStopCutsTheWaitShort)
{
    CorveltSetTimeScaleForTest(1);  // real waits: a receive call waits 5 s
    LogCapture log;
    CTestSpeco s(false);
    s.m_Script = [](int, const std::string&) { return std::vector<std::vector<unsigned char>>{AnswerOf(kCam1)}; };
    s.ExportStart(1, 1, 100);
    ASSERT_TRUE(WaitFor([] {
        for (const std::string& e : g_Events)
            if (e == "1x:D0001/1@lo") return true;
        return false;
    }));
    // The window now waits for more answers for up to 5 s.
    const auto start = Clock::now();
    s.ExportStop(1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(ms, 2500) << "the stop waited for the receive call";
    EXPECT_FALSE(s.IsRunning());
    EXPECT_EQ(log.Lines("---CSPECODevSearch::Search_StopAuto()---begin").size(), 1u);
    EXPECT_EQ(log.Lines("---CSPECODevSearch::Search_StopAuto()---end").size(), 1u);

    // Stopping with no thread writes both lines again.
    s.Search_StopAuto();
    EXPECT_EQ(log.Lines("---CSPECODevSearch::Search_StopAuto()---begin").size(), 2u);
    EXPECT_EQ(log.Lines("---CSPECODevSearch::Search_StopAuto()---end").size(), 2u);
}

// Several host threads start and stop searches while passes run and report.
TEST_F(SpecoSearchTest, ConcurrentStartsAndStopsWhilePassesRun)
{
    CTestSpeco s(false);
    s.m_Script = [](int, const std::string&) {
        return std::vector<std::vector<unsigned char>>{AnswerOf(kCam1), AnswerOf(kCam2)};
    };
    s.ExportStart(100, 100, 100);
    ASSERT_TRUE(WaitFor([&] { return s.Passes() >= 1; }));
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&s, t] {
            for (int i = 0; i < 20; ++i) {
                const unsigned int h = static_cast<unsigned int>(1 + t * 100 + i);
                s.ExportStart(h, static_cast<int>(h), 100);
                std::this_thread::sleep_for(1ms);
                s.ExportStop(h);
            }
        });
    }
    for (std::thread& h : hosts) h.join();
    ASSERT_TRUE(WaitFor([&] { return s.Passes() >= 3; }));
    s.ExportStop(100);
    EXPECT_EQ(s.GetHandleCount(), 0u);
    EXPECT_EQ(s.GetDeviceCount(), 0u);
    for (const Report& r : Reports()) EXPECT_EQ(r.nic, "lo");
}

}  // namespace
