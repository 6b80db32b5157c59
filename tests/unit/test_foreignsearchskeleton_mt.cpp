// The common searcher shape, proven on a small fake protocol over loopback: each adapter entry's
// socket is bound to 127.0.0.1, and the probe step sends the searcher's own probe and the
// scripted device answers of that pass to the socket itself, so every answer goes through the
// real receive window.
#include "foreignsearchskeleton.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sockethelper.h"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Report log: the user pointer names the listener.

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

struct Listener {
    int id;
    // Run inside the XML callback, may be empty.
    std::function<void(const std::string& key, int state)> onXml;
};

std::mutex g_Lock;
std::condition_variable g_Changed;
std::vector<Report> g_Reports;
std::vector<std::string> g_Events;  // reports and searcher steps, in order

void Note(const std::string& event)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Events.push_back(event);
    g_Changed.notify_all();
}

void XmlCb(char* mac, char* ip, int state, const char* xml, void* user, const char* nic)
{
    auto* l = static_cast<Listener*>(user);
    {
        std::lock_guard<std::mutex> g(g_Lock);
        Report r{l->id, 'x', mac, state, nic ? nic : "(null)", ip, xml, {}};
        g_Reports.push_back(r);
        g_Events.push_back(std::to_string(l->id) + "x:" + mac + "/" + std::to_string(state));
        g_Changed.notify_all();
    }
    if (l->onXml) l->onXml(mac, state);
}

void InfoCb(char* mac, char* ip, int state, const _deviceInfo* info, void* user, const char* nic)
{
    auto* l = static_cast<Listener*>(user);
    std::lock_guard<std::mutex> g(g_Lock);
    Report r{l->id, 'i', mac, state, nic ? nic : "(null)", ip, "", *info};
    g_Reports.push_back(r);
    g_Events.push_back(std::to_string(l->id) + "i:" + mac + "/" + std::to_string(state));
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

// XML reports of one listener as "key/state@nic".
std::string XmlReportsOf(int listener)
{
    std::string s;
    for (const Report& r : Reports()) {
        if (r.listener != listener || r.kind != 'x') continue;
        s += r.key + "/" + std::to_string(r.state) + "@" + r.nic + " ";
    }
    return s;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 30s)
{
    std::unique_lock<std::mutex> g(g_Lock);
    return g_Changed.wait_for(g, limit, [&] { return pred(); });
}

size_t CountEventLocked(const std::string& event)
{
    size_t n = 0;
    for (const std::string& e : g_Events) n += (e == event);
    return n;
}

// ---------------------------------------------------------------------------------------------
// The fake protocol: an answer is "DEV key=... ip=... port=... model=... ip2=..." (fields may be
// left out); the searcher's own probe is "PROBE" and is dropped by the parser.

std::string Answer(const std::string& key, const std::string& ip = "10.1.2.3", int port = 80,
                   const std::string& model = "M1")
{
    return "DEV key=" + key + " ip=" + ip + " port=" + std::to_string(port) + " model=" + model;
}

ForeignSearchTraits TestTraits()
{
    ForeignSearchTraits t;
    t.sourceFile = "tests/unit/test_foreignsearchskeleton_mt";
    t.threadName = "test_foreign";
    t.stopSignature = "bool __cdecl CTestSearch::Search_StopAuto(void)";
    t.overflowLinePrefix = "======test device";
    t.productSeries = "TESTSERIES";
    // The window ends when a receive call times out, so it is as long as the answers need.
    t.windowMs = 600000;
    t.recvWaitMs = 2000;
    return t;
}

class CTestSearch : public CForeignSearchSkeleton {
public:
    // Answers that the probe step of adapter `nic` in pass `pass` (from 1) injects.
    typedef std::function<std::vector<std::string>(int pass, const std::string& nic)> Script;

    explicit CTestSearch(const ForeignSearchTraits& traits, bool manual)
        : CForeignSearchSkeleton(traits), m_Manual(manual)
    {
    }
    ~CTestSearch() { StopThreadForExit(); }

    bool SetDevIP(char*, const char*) override { return false; }

    bool Search_StartAuto() override
    {
        if (!m_Manual) return CForeignSearchSkeleton::Search_StartAuto();
        BeginRun();  // the test drives the ticks itself
        return true;
    }

    // The exported start and stop of one protocol, with its use counter.
    void ExportStart(unsigned int h, Listener* l, int limit)
    {
        CStartStopGuard guard(StartStopLock());
        if (m_Count.fetch_add(1) == 0) Search_Init();
        Search_Start(h, XmlCb, InfoCb, l, limit);
    }
    void ExportStop(unsigned int h)
    {
        CStartStopGuard guard(StartStopLock());
        if (Search_Stop(h) && m_Count.fetch_sub(1) == 1) Search_UnInit();
    }

    // Test access to the protected machinery.
    void Tick()
    {
        QuillonThreadWakerScope scope(&StopWaker());
        OnThreadTick();
    }
    void Begin() { BeginRun(); }
    void SetTick(int t) { m_TickCount.Exchange(t); }
    int GetTick() const { return m_TickCount.Get(); }
    int AgeLimit() const { return m_AgeLimit; }
    void Insert(const std::string& key, const std::string& nic, uint16_t port = 80,
                uint32_t ip = 0x0A010203)
    {
        _devRecord r;
        CopyFieldText(r.key, key);
        CopyFieldText(r.nicName, nic);
        CopyFieldText(r.model, "M1");
        r.port = port;
        r.ip = ip;
        InsertDevice(key, r);
    }
    void Age() { CheckDevTimeout(); }
    void Notify(const _devRecord& r, int state, Listener* l)
    {
        CAutoLock lock(&m_DevLock);
        NotifyDevice(true, r, state, XmlCb, InfoCb, l);
    }
    void SetFactories(const FactoryMap& map) { m_FactoryMap = map; }

    std::vector<std::string> m_Adapters{"nicA", "nicB"};
    std::string m_FailOpen;  // the adapter whose socket cannot be made
    Script m_Script;
    bool m_CountOnly = false;           // a pass only records its tick
    std::vector<int> m_PassTicks;       // tick values at which passes began
    std::atomic<int> m_Calls{0};        // thread-procedure calls
    std::vector<int> m_PassCalls;       // the calls that ran a pass
    std::atomic<int> m_FakeEagain{0};   // receive calls that return 0 with EAGAIN first
    std::atomic<int> m_RecvCalls{0};
    std::atomic<int> m_LastRecvErrno{0};
    std::atomic<int> m_Count{0};

protected:
    void OnThreadTick() override
    {
        const int call = ++m_Calls;
        m_PassRan = false;
        CForeignSearchSkeleton::OnThreadTick();
        if (m_PassRan) {
            std::lock_guard<std::mutex> g(g_Lock);
            m_PassCalls.push_back(call);
            g_Changed.notify_all();
        }
    }
    void SearchAllNIC() override
    {
        m_PassRan = true;
        m_PassTicks.push_back(GetTick());
        m_Pass = static_cast<int>(m_PassTicks.size());
        if (m_CountOnly) return;
        Note("pass:" + std::to_string(m_Pass));
        CForeignSearchSkeleton::SearchAllNIC();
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
    int OpenSearchSocket(uint32_t adapterIp, const char* adapterName) override
    {
        if (IsQuitting()) return 0;
        if (m_FailOpen == adapterName) return -1;
        if (CreateUdpSocket(m_Socket, nullptr, 1) != 0) return -1;
        if (BindSocket(m_Socket, adapterIp, 0) != 0) return -1;
        sockaddr_in self{};
        socklen_t len = sizeof self;
        getsockname(m_Socket, reinterpret_cast<sockaddr*>(&self), &len);
        m_Self = self;
        return 0;
    }
    void SendProbe() override
    {
        if (IsQuitting() || m_Socket < 0) return;
        std::vector<std::string> datagrams{"PROBE"};
        if (m_Script) {
            for (const std::string& a : m_Script(m_Pass, m_CurrentNic)) datagrams.push_back(a);
        }
        for (const std::string& d : datagrams) {
            sendto(m_Socket, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&m_Self),
                   sizeof m_Self);
        }
    }
    void SearchOneNIC(const _nicInfo& entry) override
    {
        m_CurrentNic = entry.name;
        CForeignSearchSkeleton::SearchOneNIC(entry);
        Note("close:" + m_CurrentNic);
    }
    int ReceiveDatagram(int sock, char* buffer, int capacity, uint32_t waitMs) override
    {
        if (m_FakeEagain > 0) {
            --m_FakeEagain;
            errno = EAGAIN;
            return 0;
        }
        ++m_RecvCalls;
        {
            std::lock_guard<std::mutex> g(g_Lock);
            g_Changed.notify_all();
        }
        const int n = CForeignSearchSkeleton::ReceiveDatagram(sock, buffer, capacity, waitMs);
        m_LastRecvErrno = (n > 0) ? 0 : errno;
        return n;
    }
    void ParseReply(const char* adapterName, const char* data, int length) override
    {
        if (static_cast<int>(std::strlen(data)) != length) return;
        std::string text(data, static_cast<size_t>(length));
        if (text.compare(0, 4, "DEV ") != 0) return;  // our own probe, or noise
        _devRecord r;
        CopyFieldText(r.nicName, adapterName);
        std::istringstream in(text.substr(4));
        std::string field;
        std::string key;
        while (in >> field) {
            const size_t eq = field.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = field.substr(0, eq), value = field.substr(eq + 1);
            if (name == "key") key = value;
            if (name == "ip") r.ip = ntohl(inet_addr(value.c_str()));
            if (name == "port") r.port = static_cast<uint16_t>(std::atoi(value.c_str()));
            if (name == "model") CopyFieldText(r.model, value);
            if (name == "ip2") CopyFieldText(r.ip2, value);
        }
        if (key.empty()) return;
        CopyFieldText(r.key, key);
        InsertDevice(r);
    }

private:
    const bool m_Manual;
    bool m_PassRan = false;  // thread calls never overlap
    int m_Pass = 0;
    std::string m_CurrentNic;
    sockaddr_in m_Self{};
};

// Captures the diagnostic lines for the lifetime of the object.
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

class ForeignSkeletonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearLog();
        CorveltSetTimeScaleForTest(50);  // a 1000 ms tick takes 20 ms, a 2000 ms wait 40 ms
    }
    void TearDown() override
    {
        CorveltSetTimeScaleForTest(1);
        ClearLog();
    }
};

// ---------------------------------------------------------------------------------------------
// Tick schedule

TEST_F(ForeignSkeletonTest, FirstPassOnTheSecondCallThenFourCallsAfterEachPass)
{
    CTestSearch s(TestTraits(), true);
    s.m_CountOnly = true;
    s.Begin();
    EXPECT_EQ(s.GetTick(), -1);
    EXPECT_EQ(s.AgeLimit(), 10);
    for (int call = 0; call < 14; ++call) s.Tick();
    // Calls 2, 6, 10 and 14 run passes; each pass adds a tick of its own.
    EXPECT_EQ(s.m_PassCalls, (std::vector<int>{2, 6, 10, 14}));
    EXPECT_EQ(s.m_PassTicks, (std::vector<int>{1, 6, 11, 16}));

    // Stopped: the procedure does nothing, the ticks stand still.
    s.Search_StopAuto();
    const int tick = s.GetTick();
    s.Tick();
    EXPECT_EQ(s.GetTick(), tick);
    EXPECT_EQ(s.m_PassTicks.size(), 4u);

    // A new start runs its first pass on its second call again, whatever the last pass left.
    s.Begin();
    s.m_PassCalls.clear();
    s.m_Calls = 0;
    s.Tick();
    s.Tick();
    EXPECT_EQ(s.m_PassCalls, (std::vector<int>{2}));
}

// The periodic thread of the runner follows the same schedule, and a second handle gets every
// report of the passes just as the first.
TEST_F(ForeignSkeletonTest, PeriodicThreadRunsPassesAndReportsToEveryHandle)
{
    CTestSearch s(TestTraits(), false);
    s.m_Adapters = {"nicA"};
    s.m_Script = [](int, const std::string&) { return std::vector<std::string>{Answer("K1")}; };
    Listener l1{1, nullptr}, l2{2, nullptr};
    s.ExportStart(7, &l1, 100);
    s.ExportStart(9, &l2, 100);
    ASSERT_TRUE(WaitFor([&] { return s.m_PassCalls.size() >= 3; }));
    s.ExportStop(7);
    s.ExportStop(9);
    EXPECT_EQ(s.m_Count.load(), 0);
    std::vector<int> calls;
    {
        std::lock_guard<std::mutex> g(g_Lock);
        calls = s.m_PassCalls;
    }
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], 2);
    EXPECT_EQ(calls[1], 6);
    EXPECT_EQ(calls[2], 10);

    // Handle 7 was registered alone for the first pass only if the thread was quick; both see
    // K1 new once and then changed, and nothing gone on the stop.
    const std::vector<Report> reports = Reports();
    for (int listener : {1, 2}) {
        std::vector<int> states;
        for (const Report& r : reports)
            if (r.listener == listener && r.kind == 'x') states.push_back(r.state);
        ASSERT_GE(states.size(), 2u) << listener;
        EXPECT_EQ(states[0], DEV_STATE_ONLINE) << listener;
        for (size_t i = 1; i < states.size(); ++i) EXPECT_EQ(states[i], DEV_STATE_CHANGED);
    }
    for (const Report& r : reports) {
        EXPECT_EQ(r.nic, "nicA");
        EXPECT_EQ(r.key, "K1");
    }
    // Every XML report of a handle is followed by its info report; handles in ascending order.
    const std::vector<std::string> events = Events();
    std::vector<std::string> reportEvents;
    for (const std::string& e : events)
        if (e.find("x:") != std::string::npos || e.find("i:") != std::string::npos)
            reportEvents.push_back(e);
    for (size_t i = 0; i + 1 < reportEvents.size(); i += 2) {
        EXPECT_EQ(reportEvents[i][1], 'x');
        EXPECT_EQ(reportEvents[i + 1][1], 'i');
        EXPECT_EQ(reportEvents[i][0], reportEvents[i + 1][0]);
    }
}

// ---------------------------------------------------------------------------------------------
// Receive window, ageing

TEST_F(ForeignSkeletonTest, DeviceMissingTwoPassesIsGoneAtTheFirstWindowOfTheSecond)
{
    CTestSearch s(TestTraits(), true);
    // D answers on nicA in passes 1, 2 and 5; E answers on nicB in every pass.
    s.m_Script = [](int pass, const std::string& nic) {
        std::vector<std::string> out;
        if (nic == "nicA" && (pass <= 2 || pass == 5)) out.push_back(Answer("D"));
        if (nic == "nicB") out.push_back(Answer("E"));
        return out;
    };
    Listener l{1, nullptr};
    s.ExportStart(1, &l, 100);
    for (int call = 0; call < 18; ++call) s.Tick();  // passes at calls 2, 6, 10, 14, 18
    ASSERT_EQ(s.m_PassTicks, (std::vector<int>{1, 6, 11, 16, 21}));

    std::vector<std::string> flow;
    for (const std::string& e : Events())
        if (e[0] != '1' || e[1] == 'x') flow.push_back(e);
    const std::vector<std::string> expected = {
        "pass:1", "1x:D/1", "close:nicA", "1x:E/1", "close:nicB",
        "pass:2", "1x:D/3", "close:nicA", "1x:E/3", "close:nicB",
        "pass:3", "close:nicA", "1x:E/3", "close:nicB",
        // D last answered at tick 6; at tick 16 it is 10 ticks old: gone after nicA's window.
        "pass:4", "1x:D/2", "close:nicA", "1x:E/3", "close:nicB",
        "pass:5", "1x:D/1", "close:nicA", "1x:E/3", "close:nicB",
    };
    EXPECT_EQ(flow, expected);
    EXPECT_EQ(s.GetDeviceCount(), 2u);
    s.ExportStop(1);
    EXPECT_EQ(s.GetDeviceCount(), 0u);  // forgotten without reports
}

// An adapter entry without a socket receives nothing, and the devices are still aged after its
// (empty) window.
TEST_F(ForeignSkeletonTest, EntryWithoutSocketStillAges)
{
    CTestSearch s(TestTraits(), true);
    s.m_Adapters = {"nicX"};
    s.m_FailOpen = "nicX";
    s.m_Script = [](int, const std::string&) { return std::vector<std::string>{Answer("Q")}; };
    Listener l{1, nullptr};
    s.ExportStart(1, &l, 100);
    s.SetTick(1);
    s.Insert("D", "eth0");
    s.SetTick(10);
    s.Tick();  // tick 11: a pass
    EXPECT_EQ(Events(), (std::vector<std::string>{"1x:D/1", "1i:D/1", "pass:1", "1x:D/2",
                                                  "1i:D/2", "close:nicX"}));
    s.ExportStop(1);
}

// A receive call that ends with EAGAIN (or EINTR) does not end the window; one that times out
// does. Answers are cut at their first NUL byte.
TEST_F(ForeignSkeletonTest, WindowGoesOnAfterWouldBlock)
{
    CTestSearch s(TestTraits(), true);
    s.m_Adapters = {"nicA"};
    s.m_Script = [](int, const std::string&) {
        std::string withNul = Answer("N1");
        withNul += std::string(1, '\0') + " trailing";
        return std::vector<std::string>{Answer("A1"), withNul};
    };
    Listener l{1, nullptr};
    s.ExportStart(1, &l, 100);
    s.m_FakeEagain = 3;
    s.Tick();
    s.Tick();
    EXPECT_EQ(XmlReportsOf(1), "A1/1@nicA N1/1@nicA ");
    EXPECT_EQ(s.m_LastRecvErrno.load(), ETIMEDOUT);
    s.ExportStop(1);
}

// ---------------------------------------------------------------------------------------------
// Device limit and known devices

struct LimitCase {
    const char* name;
    ForeignLimitRule rule;
    int limit;
    std::vector<std::string> keys;  // answers in order, all on eth0 at tick 1
    std::string reports;            // XML reports of the one handle
    size_t lines;                   // overflow lines written
};

TEST_F(ForeignSkeletonTest, DeviceLimitRules)
{
    const LimitCase cases[] = {
        // Only new keys are limited (with a line each); known keys are always refreshed.
        {"limit-0", FOREIGN_LIMIT_NEW_WHILE_FEWER, 0, {"A", "B", "A"}, "", 3},
        {"limit-2", FOREIGN_LIMIT_NEW_WHILE_FEWER, 2, {"A", "B", "C", "D", "A", "B"},
         "A/1@eth0 B/1@eth0 A/3@eth0 B/3@eth0 ", 2},
        {"limit-2-full-then-known", FOREIGN_LIMIT_NEW_WHILE_FEWER, 2, {"A", "B", "C", "A"},
         "A/1@eth0 B/1@eth0 A/3@eth0 ", 1},
        {"none", FOREIGN_LIMIT_NONE, 0, {"A", "B", "C"}, "A/1@eth0 B/1@eth0 C/1@eth0 ", 0},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        LogCapture log;
        ForeignSearchTraits t = TestTraits();
        t.limitRule = c.rule;
        CTestSearch s(t, true);
        Listener l{1, nullptr};
        s.ExportStart(1, &l, c.limit);
        s.SetTick(1);
        for (const std::string& key : c.keys) s.Insert(key, "eth0");
        EXPECT_EQ(XmlReportsOf(1), c.reports);
        EXPECT_EQ(log.Lines("Search MaxRecordCount=").size(), c.lines);
        s.ExportStop(1);
    }
}

// A full map keeps its devices alive: the known one is refreshed at every answer and never
// ages out while it answers; a new key gets in only once room is made.
TEST_F(ForeignSkeletonTest, FullMapRefreshesKnownDevicesAndTakesANewOneWhenRoomIsMade)
{
    LogCapture log;
    CTestSearch s(TestTraits(), true);
    Listener l{1, nullptr};
    s.ExportStart(1, &l, 1);
    s.SetTick(1);
    s.Insert("A", "eth0");
    s.Insert("B", "eth0");
    const std::vector<std::string> lines = log.Lines("Search MaxRecordCount=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("======test device Search MaxRecordCount=1, overflow. skip add B \r\n"),
              std::string::npos)
        << lines[0];
    s.SetTick(8);
    s.Insert("A", "eth0");  // refreshed although the map is full
    s.SetTick(15);
    s.Age();  // 7 ticks since the refresh: stays
    s.Insert("B", "eth0");  // still refused
    s.SetTick(18);
    s.Age();  // 10 ticks: gone
    s.Insert("B", "eth0");
    EXPECT_EQ(XmlReportsOf(1), "A/1@eth0 A/3@eth0 A/2@eth0 B/1@eth0 ");
    s.ExportStop(1);
}

TEST_F(ForeignSkeletonTest, KnownDeviceRules)
{
    struct Step {
        int tick;
        const char* nic;
        uint16_t port;
    };
    struct Case {
        const char* name;
        ForeignKnownRule rule;
        std::vector<Step> steps;
        std::string reports;
        const char* storedNic;
        uint32_t storedLastSeen;
        uint16_t storedPort;
    };
    const Case cases[] = {
        // Every answer: copy and state 3 with the answer (the stored adapter name stays).
        {"copy", FOREIGN_KNOWN_COPY, {{1, "eth0", 80}, {1, "eth0", 80}, {2, "eth1", 81}},
         "A/1@eth0 A/3@eth0 A/3@eth1 ", "eth0", 2, 81},
        // Compared with lastSeen included; another adapter reports the answer gone and new and
        // leaves the stored record alone.
        {"compare", FOREIGN_KNOWN_COMPARE,
         {{1, "eth0", 80}, {1, "eth0", 80}, {2, "eth0", 80}, {3, "eth1", 80}},
         "A/1@eth0 A/3@eth0 A/2@eth1 A/1@eth1 ", "eth0", 2, 80},
        // lastSeen renewed first, so equal data gives nothing; another adapter reports the
        // stored record gone and the answer new.
        {"refresh", FOREIGN_KNOWN_COMPARE_REFRESH,
         {{1, "eth0", 80}, {2, "eth0", 80}, {3, "eth0", 81}, {4, "eth1", 82}},
         "A/1@eth0 A/3@eth0 A/2@eth0 A/1@eth1 ", "eth0", 4, 81},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        ForeignSearchTraits t = TestTraits();
        t.limitRule = FOREIGN_LIMIT_NONE;
        t.knownRule = c.rule;
        CTestSearch s(t, true);
        Listener l{1, nullptr};
        s.ExportStart(1, &l, 10);
        for (const Step& step : c.steps) {
            s.SetTick(step.tick);
            s.Insert("A", step.nic, step.port);
        }
        EXPECT_EQ(XmlReportsOf(1), c.reports);
        _devRecord stored;
        ASSERT_TRUE(s.GetDevice("A", stored));
        EXPECT_STREQ(stored.nicName, c.storedNic);
        EXPECT_EQ(stored.lastSeen, c.storedLastSeen);
        EXPECT_EQ(stored.port, c.storedPort);
        s.ExportStop(1);
    }
}

// ---------------------------------------------------------------------------------------------
// Reports to every handle, replay

TEST_F(ForeignSkeletonTest, NewHandleGetsTheKnownDevicesAloneInKeyOrder)
{
    CTestSearch s(TestTraits(), true);
    Listener l5{5, nullptr}, l3{3, nullptr}, l9{9, nullptr};
    s.ExportStart(5, &l5, 10);
    s.SetTick(1);
    for (const char* key : {"C", "A", "B"}) s.Insert(key, "eth0");
    ClearLog();

    s.ExportStart(3, &l3, 10);
    EXPECT_EQ(Events(), (std::vector<std::string>{"3x:A/1", "3i:A/1", "3x:B/1", "3i:B/1",
                                                  "3x:C/1", "3i:C/1"}));
    ClearLog();
    // A report to every handle goes in ascending handle order, XML before info.
    s.Insert("A", "eth0");
    EXPECT_EQ(Events(), (std::vector<std::string>{"3x:A/3", "3i:A/3", "5x:A/3", "5i:A/3"}));
    ClearLog();
    s.ExportStart(9, &l9, 10);
    EXPECT_EQ(XmlReportsOf(9), "A/1@eth0 B/1@eth0 C/1@eth0 ");
    EXPECT_EQ(XmlReportsOf(3), "");
    EXPECT_EQ(XmlReportsOf(5), "");

    // Stopping sends nothing gone; the last stop forgets the devices silently.
    ClearLog();
    s.ExportStop(3);
    s.ExportStop(9);
    s.ExportStop(5);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(s.GetDeviceCount(), 0u);

    // RemoveAllDev: every device gone to the given callbacks, then an empty map.
    s.ExportStart(1, &l3, 10);
    s.Insert("Z", "eth0");
    s.Insert("Y", "eth0");
    ClearLog();
    s.RemoveAllDev(XmlCb, nullptr, &l9);
    EXPECT_EQ(XmlReportsOf(9), "Y/2@eth0 Z/2@eth0 ");
    EXPECT_EQ(s.GetDeviceCount(), 0u);
    s.ExportStop(1);
}

// A callback that stops the last search from inside the ageing walk: the map is emptied under
// the walk, which must neither crash nor report the devices that went with it.
TEST_F(ForeignSkeletonTest, CallbackStopsTheSearchInsideTheAgeingWalk)
{
    CTestSearch s(TestTraits(), true);
    Listener l2{2, nullptr};
    Listener l1{1, [&](const std::string& key, int state) {
                    if (key == "A" && state == DEV_STATE_OFFLINE) {
                        s.ExportStop(1);
                        s.ExportStop(2);
                    }
                }};
    s.ExportStart(1, &l1, 10);
    s.ExportStart(2, &l2, 10);
    s.SetTick(1);
    for (const char* key : {"A", "B", "C"}) s.Insert(key, "eth0");
    ClearLog();
    s.SetTick(20);
    s.Age();
    // Handle 1 got A's XML report and stopped both handles: nothing more to anybody.
    EXPECT_EQ(Events(), (std::vector<std::string>{"1x:A/2"}));
    EXPECT_EQ(s.GetDeviceCount(), 0u);
    EXPECT_EQ(s.GetHandleCount(), 0u);
    EXPECT_FALSE(s.IsRunning());
}

// The same on the searcher's own thread: the stop from inside a report ends the thread without
// a deadlock (it cannot join itself), the other handle still gets that report, and nothing
// follows.
TEST_F(ForeignSkeletonTest, CallbackStopsTheSearchOnTheSearchThread)
{
    CTestSearch s(TestTraits(), false);
    s.m_Script = [](int, const std::string& nic) {
        return std::vector<std::string>{Answer(nic == "nicA" ? "A" : "B")};
    };
    std::atomic<bool> stopped{false};
    Listener l2{2, [&](const std::string&, int) {
                    if (!stopped.exchange(true)) s.ExportStop(2);
                }};
    Listener l1{1, [&](const std::string&, int) { s.ExportStop(1); }};
    s.ExportStart(1, &l1, 10);
    s.ExportStart(2, &l2, 10);
    ASSERT_TRUE(WaitFor([&] { return stopped.load(); }));
    EXPECT_TRUE(WaitFor([&] { return !s.IsRunning() && s.m_Count.load() == 0; }));
    std::this_thread::sleep_for(200ms);  // would show reports that should not come
    EXPECT_EQ(Events(), (std::vector<std::string>{"pass:1", "1x:A/1", "2x:A/1", "close:nicA"}));
    EXPECT_EQ(s.GetDeviceCount(), 0u);

    // The searcher starts again cleanly afterwards.
    ClearLog();
    stopped = true;
    Listener l3{3, nullptr};
    s.ExportStart(3, &l3, 10);
    EXPECT_TRUE(WaitFor([&] { return CountEventLocked("3x:B/1") == 1; }));
    s.ExportStop(3);
}

// ---------------------------------------------------------------------------------------------
// Stopping

TEST_F(ForeignSkeletonTest, StopInterruptsAReceiveWindowWithoutLimit)
{
    ForeignSearchTraits t = TestTraits();
    t.recvWaitMs = 0xFFFFFFFF;  // a receive call that never times out
    t.windowMs = 0xFFFFFFFF;
    CTestSearch s(t, false);
    s.m_Adapters = {"nicA", "nicB"};
    s.m_Script = [](int, const std::string&) { return std::vector<std::string>{Answer("W")}; };
    Listener l{1, nullptr};
    s.ExportStart(1, &l, 10);
    ASSERT_TRUE(WaitFor([&] { return CountEventLocked("1x:W/1") == 1; }));
    // PROBE, W, then the call that waits without limit.
    ASSERT_TRUE(WaitFor([&] { return s.m_RecvCalls.load() >= 3; }));
    auto stop = std::async(std::launch::async, [&] { s.ExportStop(1); });
    ASSERT_EQ(stop.wait_for(30s), std::future_status::ready) << "the stop waited for the window";
    EXPECT_EQ(s.m_LastRecvErrno.load(), ECANCELED);
    // The window ended without ageing, and nicB was passed without a socket or a window.
    const std::vector<std::string> events = Events();
    EXPECT_EQ(events, (std::vector<std::string>{"pass:1", "1x:W/1", "1i:W/1", "close:nicA"}));
}

TEST_F(ForeignSkeletonTest, StopAutoLogLines)
{
    for (bool logAlways : {false, true}) {
        SCOPED_TRACE(logAlways);
        LogCapture log;
        ForeignSearchTraits t = TestTraits();
        t.stopLogWithoutThread = logAlways;
        t.stopBeginLine = "--Search_StopAuto--begin";
        t.stopEndLine = "--Search_StopAuto--end";
        {
            CTestSearch idle(t, true);
            idle.Search_StopAuto();  // no thread recorded
        }
        EXPECT_EQ(log.Lines("--Search_StopAuto--").size(), logAlways ? 2u : 0u);
        CTestSearch s(t, false);
        s.m_Adapters = {};
        Listener l{1, nullptr};
        s.ExportStart(1, &l, 10);
        s.ExportStop(1);
        const std::vector<std::string> begin = log.Lines("--Search_StopAuto--begin");
        const std::vector<std::string> end = log.Lines("--Search_StopAuto--end");
        ASSERT_EQ(begin.size(), logAlways ? 2u : 1u);
        ASSERT_EQ(end.size(), logAlways ? 2u : 1u);
        EXPECT_NE(begin.back().find("CTestSearch::Search_StopAuto"), std::string::npos)
            << begin.back();
    }
}

// ---------------------------------------------------------------------------------------------
// The report

// Runs a Python snippet on a document (stdin) and returns its standard output.
std::string Python(const std::string& script, const std::string& input)
{
    char path[] = "/tmp/dvt_skel_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    const ssize_t written = write(fd, input.data(), input.size());
    close(fd);
    if (written != static_cast<ssize_t>(input.size())) return "write failed";
    const std::string cmd = "/usr/bin/python3 -c '" + script + "' < " + path + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::remove(path);
    return out;
}

TEST_F(ForeignSkeletonTest, ReportDocumentAndDeviceInfo)
{
    CTestSearch s(TestTraits(), true);
    _devRecord r;
    CopyFieldText(r.key, "4419B6010203");
    r.ip = 0xC0A80140;  // 192.168.1.64
    r.port = 8000;
    CopyFieldText(r.model, "DS-2CD2T47G2-L]]><x/>&");
    CopyFieldText(r.ip2, "169.254.3.4");
    CopyFieldText(r.nicName, "eth0");
    Listener l{4, nullptr};
    s.Notify(r, DEV_STATE_CHANGED, &l);

    const std::vector<Report> reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    const Report& x = reports[0];
    EXPECT_EQ(x.kind, 'x');
    EXPECT_EQ(x.key, "4419B6010203");
    EXPECT_EQ(x.ip, "192.168.1.64");
    EXPECT_EQ(x.state, DEV_STATE_CHANGED);
    EXPECT_EQ(x.nic, "eth0");
    const std::string golden =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<multicastSearchResult><types><productSeries><enum>ORX_IPC</enum>\n"
        "            <enum>ORX_DVR</enum>\n"
        "            <enum>ONVIF</enum>\n"
        "            <enum>HK</enum>\n"
        "            <enum>DH</enum>\n"
        "        </productSeries>\n"
        "    </types>\n"
        "    <tcpIp><ipAddr type=\"list\"><itemType><ip></ip>\n"
        "            </itemType>\n"
        "            <item><ip>192.168.1.64</ip>\n"
        "                <mask>0.0.0.0</mask>\n"
        "            </item>\n"
        "            <item><ip>169.254.3.4</ip>\n"
        "            </item>\n"
        "        </ipAddr>\n"
        "    </tcpIp>\n"
        "    <port><dataPort>8000</dataPort>\n"
        "        <httpPort>8000</httpPort>\n"
        "    </port>\n"
        "    <productInfo><mac>4419B6010203</mac>\n"
        "        <productSeries type=\"productSeries\">TESTSERIES</productSeries>\n"
        "        <devName><![CDATA[IPCamera]]></devName>\n"
        "        <productModel factoryName=\"\"><![CDATA[DS-2CD2T47G2-L]]]]><![CDATA[><x/>&]]></productModel>\n"
        "    </productInfo>\n"
        "</multicastSearchResult>\n";
    EXPECT_EQ(x.xml, golden);

    // An independent reader (Python's XML parser) sees the intended elements and texts.
    const std::string dump = Python(
        "import sys, xml.etree.ElementTree as E\n"
        "r = E.fromstring(sys.stdin.buffer.read())\n"
        "print([i.findtext(\"ip\") for i in r.find(\"tcpIp/ipAddr\").findall(\"item\")])\n"
        "print(r.findtext(\"port/dataPort\"), r.findtext(\"port/httpPort\"))\n"
        "p = r.find(\"productInfo\")\n"
        "print([c.tag for c in p])\n"
        "print(repr(p.findtext(\"productModel\")), p.find(\"productModel\").get(\"factoryName\"))\n",
        x.xml);
    EXPECT_EQ(dump,
              "['192.168.1.64', '169.254.3.4']\n"
              "8000 8000\n"
              "['mac', 'productSeries', 'devName', 'productModel']\n"
              "'DS-2CD2T47G2-L]]><x/>&' \n");

    const Report& i = reports[1];
    EXPECT_EQ(i.kind, 'i');
    EXPECT_STREQ(i.info.mac, "4419B6010203");
    EXPECT_STREQ(i.info.devName, "IPCamera");
    EXPECT_STREQ(i.info.productSeries, "TESTSERIES");
    EXPECT_STREQ(i.info.productModel, "DS-2CD2T47G2-L]");  // cut to 15 characters
    EXPECT_STREQ(i.info.factoryName, "");
    EXPECT_STREQ(i.info.nicName, "eth0");
    EXPECT_EQ(i.info.dataPort, 8000);
    EXPECT_EQ(i.info.httpPort, 0);
    EXPECT_EQ(i.info.ip, htonl(0xC0A80140));
    EXPECT_EQ(i.info.mask, 0u);
    EXPECT_EQ(i.info.route, 0u);
    EXPECT_STREQ(i.info.softwareVer, "");
}

TEST_F(ForeignSkeletonTest, FactoryNameFixedModelAndUnsafeDeviceText)
{
    ForeignSearchTraits t = TestTraits();
    t.fixedModel = "FIXED";
    t.defaultFactoryName = "DEFAULTFACTORY";
    CTestSearch s(t, true);
    _devRecord r;
    CopyFieldText(r.key, "AA\x01\x1f");
    CopyFieldText(r.model, "ACME-100 cam");
    r.ip = 0x0A000001;
    Listener l{1, nullptr};

    s.Notify(r, DEV_STATE_ONLINE, &l);  // empty factory table: the default
    s.SetFactories({{"Zeta", {"nothing"}}, {"Acme", {"xyz", "ACME-"}}, {"Beta", {"cam"}}});
    s.Notify(r, DEV_STATE_ONLINE, &l);  // first table entry in key order with a fragment found

    const std::vector<Report> reports = Reports();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_STREQ(reports[1].info.factoryName, "DEFAULTFACTORY");
    EXPECT_STREQ(reports[3].info.factoryName, "Acme");
    EXPECT_STREQ(reports[1].info.productModel, "FIXED");
    EXPECT_NE(reports[2].xml.find("<productModel factoryName=\"Acme\"><![CDATA[FIXED]]>"),
              std::string::npos);
    // The callbacks get the key as it is; the document leaves out what XML cannot hold.
    EXPECT_EQ(reports[0].key, "AA\x01\x1f");
    EXPECT_NE(reports[0].xml.find("<mac>AA</mac>"), std::string::npos);
    EXPECT_EQ(Python("import sys, xml.etree.ElementTree as E\n"
                     "print(E.fromstring(sys.stdin.buffer.read()).findtext(\"productInfo/mac\"))\n",
                     reports[0].xml),
              "AA\n");
    EXPECT_EQ(s.IpText(0x0A000001), "10.0.0.1");
}

}  // namespace
