#include "devsearchbase.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Listeners: the user pointer names one, and every callback is logged.

struct Call {
    int listener;
    char kind;  // 'x' XML, 'i' info
    std::string mac;
    int state;
};

struct Listener {
    int id;
    std::function<void(const char* mac)> onXml;  // run inside the XML callback, may be empty
};

std::mutex g_CallLock;
std::vector<Call> g_Calls;

void XmlCb(char* mac, char*, int state, const char*, void* user, const char*)
{
    auto* l = static_cast<Listener*>(user);
    {
        std::lock_guard<std::mutex> g(g_CallLock);
        g_Calls.push_back({l->id, 'x', mac, state});
    }
    if (l->onXml) l->onXml(mac);
}

void InfoCb(char* mac, char*, int state, const _deviceInfo* info, void* user, const char*)
{
    auto* l = static_cast<Listener*>(user);
    EXPECT_STREQ(info->mac, mac);
    std::lock_guard<std::mutex> g(g_CallLock);
    g_Calls.push_back({l->id, 'i', mac, state});
}

std::vector<Call> TakeCalls()
{
    std::lock_guard<std::mutex> g(g_CallLock);
    std::vector<Call> out;
    out.swap(g_Calls);
    return out;
}

std::string Describe(const std::vector<Call>& calls)
{
    std::string s;
    for (const Call& c : calls) {
        s += std::to_string(c.listener) + c.kind + ":" + c.mac + "/" + std::to_string(c.state) + " ";
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// A searcher with a fake device map that counts what the base asks of it. With a thread it
// runs a CORVELT thread that reports every device to every handle on each call.

class TestSearcher : public CDevSearchBase {
public:
    explicit TestSearcher(bool withThread = false) : m_WithThread(withThread) {}
    ~TestSearcher()
    {
        DestroySearchThread(m_Thread, CORVELT_SOURCE, __LINE__);
    }

    bool Search_Init() override
    {
        if (m_InInitOrUnInit.exchange(true)) ++m_Overlaps;
        ++m_InitCalls;
        std::this_thread::yield();
        m_InInitOrUnInit = false;
        return CDevSearchBase::Search_Init();
    }
    void Search_UnInit() override
    {
        if (m_InInitOrUnInit.exchange(true)) ++m_Overlaps;
        ++m_UnInitCalls;
        CDevSearchBase::Search_UnInit();
        m_InInitOrUnInit = false;
    }
    bool Search_StartAuto() override
    {
        ++m_StartAutoCalls;
        if (m_Alive.exchange(true)) ++m_DoubleStarts;
        if (m_WithThread) m_Thread = CreateSearchThread(Proc, 1, "test_search", CORVELT_SOURCE, __LINE__);
        return true;
    }
    bool Search_StopAuto() override
    {
        ++m_StopAutoCalls;
        m_Alive = false;
        DestroySearchThread(m_Thread, CORVELT_SOURCE, __LINE__);
        return true;
    }
    bool SetDevIP(char*, const char*) override { return false; }
    bool Search_Unsupported(void*) override { return false; }
    void ClearDevList() override
    {
        CAutoLock lock(&m_DevLock);
        ++m_ClearCalls;
        m_Devs.clear();
    }
    void ReportAllDev(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                      void* user) override
    {
        CAutoLock lock(&m_DevLock);
        for (const auto& d : m_Devs) {
            _deviceInfo info;
            InitDeviceInfo(info);
            CopyFieldText(info.mac, d.first);
            ReportToListener(xmlCallback, infoCallback, user, d.first.c_str(), d.second.c_str(),
                             DEV_STATE_ONLINE, "<d/>", &info, "eth0");
        }
    }
    void RemoveAllDev(SearchXmlCallback, SearchInfoCallback, void*) override {}

    // A pass's reports: every device to every handle. A callback may stop searches and so
    // empty the map: the walk goes over the keys and looks each one up again.
    void ReportEveryDevice(int state)
    {
        CAutoLock lock(&m_DevLock);
        std::vector<std::string> keys;
        for (const auto& d : m_Devs) keys.push_back(d.first);
        for (const std::string& key : keys) {
            auto it = m_Devs.find(key);
            if (it == m_Devs.end()) continue;
            const std::string ip = it->second;
            _deviceInfo info;
            InitDeviceInfo(info);
            CopyFieldText(info.mac, key);
            ReportToAllHandles(m_HandleLock, m_SearchHandles, key.c_str(), ip.c_str(), state,
                               "<d/>", &info, "eth0");
        }
    }

    void AddDev(const std::string& key, const std::string& ip = "10.0.0.1")
    {
        CAutoLock lock(&m_DevLock);
        m_Devs[key] = ip;
    }
    size_t DevCount()
    {
        CAutoLock lock(&m_DevLock);
        return m_Devs.size();
    }
    NICInfoList NICs()
    {
        CAutoLock lock(&m_NICLock);
        return m_NICList;
    }
    void ForceRunning(bool v) { m_bRunning = v; }
    bool ThreadAlive() const { return m_Alive.load(); }
    bool WakerSignalled() { return StopWaker().IsSignalled(); }

    static void Proc(void* owner)
    {
        auto* self = static_cast<TestSearcher*>(owner);
        QuillonThreadWakerScope scope(&self->StopWaker());
        ++self->m_ProcCalls;
        if (self->m_BlockInRecv) {
            const int sock = QUILLON_CreateUDPNetCommunication("127.0.0.1", 0, false);
            char buf[64];
            self->m_InRecv = true;
            const int n = QUILLON_UDPRecv(sock, nullptr, nullptr, buf, sizeof buf, 120000);
            self->m_LastRecvErrno = (n > 0) ? 0 : errno;
            QUILLON_DestroyUDPNetCommunication(sock);
        }
        if (self->m_ReportEveryCall || self->m_ReportOnce.exchange(false)) {
            self->ReportEveryDevice(DEV_STATE_CHANGED);
        }
    }

    // Exported-function sequences for one protocol, with its use counter.
    void ExportStart(CAtomicInt& counter, unsigned int h, Listener* l, int limit)
    {
        CStartStopGuard guard(StartStopLock());
        bool ok = true;
        if (counter.Increment() == 1) ok = Search_Init();
        if (ok) Search_Start(h, XmlCb, InfoCb, l, limit);
    }
    void ExportStop(CAtomicInt& counter, unsigned int h)
    {
        CStartStopGuard guard(StartStopLock());
        if (Search_Stop(h) && counter.Decrement() == 0) Search_UnInit();
    }

    const bool m_WithThread;
    CORVELT_HTHREAD m_Thread = nullptr;
    std::map<std::string, std::string> m_Devs;  // key -> ip text, under m_DevLock
    std::atomic<int> m_InitCalls{0}, m_UnInitCalls{0}, m_StartAutoCalls{0}, m_StopAutoCalls{0},
        m_ClearCalls{0}, m_ProcCalls{0}, m_DoubleStarts{0}, m_Overlaps{0};
    std::atomic<bool> m_Alive{false}, m_InInitOrUnInit{false};
    std::atomic<bool> m_ReportEveryCall{false}, m_ReportOnce{false};
    std::atomic<bool> m_BlockInRecv{false}, m_InRecv{false};
    std::atomic<int> m_LastRecvErrno{0};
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
    std::vector<std::string> Lines(const char* containing)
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

class DevSearchBaseTest : public ::testing::Test {
protected:
    void SetUp() override { TakeCalls(); }
    void TearDown() override { TakeCalls(); }
};

// ---------------------------------------------------------------------------------------------
// Registration

TEST_F(DevSearchBaseTest, FirstHandleGetsReplayBeforeRegistrationThenClearsAndStarts)
{
    TestSearcher s;
    s.AddDev("BB");
    s.AddDev("AA");
    bool registeredDuringReplay = true;
    Listener l1{1, [&](const char*) { registeredDuringReplay = s.IsHandleRegistered(7); }};

    EXPECT_TRUE(s.Search_Start(7, XmlCb, InfoCb, &l1, 10));

    EXPECT_FALSE(registeredDuringReplay);
    auto calls = TakeCalls();
    EXPECT_EQ(Describe(calls), "1x:AA/1 1i:AA/1 1x:BB/1 1i:BB/1 ");
    EXPECT_EQ(s.m_ClearCalls, 1);
    EXPECT_EQ(s.DevCount(), 0u);  // the first handle empties the map after its replay
    EXPECT_EQ(s.m_StartAutoCalls, 1);
    EXPECT_TRUE(s.IsRunning());
    EXPECT_TRUE(s.IsHandleRegistered(7));

    // A later handle gets the current devices; nothing is emptied or started again.
    s.AddDev("CC");
    Listener l2{2, nullptr};
    EXPECT_TRUE(s.Search_Start(8, nullptr, InfoCb, &l2, 1));
    EXPECT_EQ(Describe(TakeCalls()), "2i:CC/1 ");
    EXPECT_EQ(s.m_ClearCalls, 1);
    EXPECT_EQ(s.m_StartAutoCalls, 1);
    EXPECT_EQ(s.DevCount(), 1u);
}

TEST_F(DevSearchBaseTest, LimitOnlyGrows)
{
    TestSearcher s;
    Listener l{1, nullptr};
    EXPECT_EQ(s.GetMaxRecordCount(), 0);
    s.Search_Start(1, XmlCb, nullptr, &l, 5);
    s.Search_Start(2, XmlCb, nullptr, &l, 3);
    EXPECT_EQ(s.GetMaxRecordCount(), 5);
    EXPECT_TRUE(s.Search_Stop(1));
    EXPECT_EQ(s.GetMaxRecordCount(), 5);
    s.Search_Start(3, XmlCb, nullptr, &l, -1);  // signed comparison
    EXPECT_EQ(s.GetMaxRecordCount(), 5);
    s.Search_Start(4, XmlCb, nullptr, &l, 6);
    EXPECT_EQ(s.GetMaxRecordCount(), 6);
}

TEST_F(DevSearchBaseTest, LastStopStopsButKeepsDevices)
{
    TestSearcher s;
    Listener l{1, nullptr};
    s.Search_Start(1, XmlCb, InfoCb, &l, 5);
    s.Search_Start(2, XmlCb, InfoCb, &l, 5);
    s.AddDev("AA");
    TakeCalls();

    EXPECT_TRUE(s.Search_Stop(1));
    EXPECT_TRUE(s.IsRunning());
    EXPECT_EQ(s.m_StopAutoCalls, 0);

    EXPECT_TRUE(s.Search_Stop(2));
    EXPECT_FALSE(s.IsRunning());
    EXPECT_EQ(s.m_StopAutoCalls, 1);
    EXPECT_EQ(s.DevCount(), 1u);         // devices stay until UnInit or the next first handle
    EXPECT_TRUE(TakeCalls().empty());    // nothing is reported to a leaving handle

    EXPECT_FALSE(s.Search_Stop(2));      // unknown handle: nothing changes
    EXPECT_FALSE(s.Search_Stop(99));
    EXPECT_EQ(s.m_StopAutoCalls, 1);

    s.Search_UnInit();                   // not running: no second StopAuto, map emptied
    EXPECT_EQ(s.m_StopAutoCalls, 1);
    EXPECT_EQ(s.DevCount(), 0u);
}

TEST_F(DevSearchBaseTest, UnInitWhileRunningStopsFirst)
{
    TestSearcher s;
    Listener l{1, nullptr};
    s.Search_Start(1, XmlCb, nullptr, &l, 5);
    s.AddDev("AA");
    s.Search_UnInit();
    EXPECT_EQ(s.m_StopAutoCalls, 1);
    EXPECT_EQ(s.DevCount(), 0u);
}

TEST_F(DevSearchBaseTest, DuplicateHandleAssertsAndKeepsFirstRegistration)
{
    LogCapture log;
    TestSearcher s;
    Listener first{1, nullptr}, second{2, nullptr};
    s.Search_Start(5, XmlCb, nullptr, &first, 2);
    EXPECT_TRUE(log.Lines("ASSERT").empty());
    s.AddDev("AA");

    EXPECT_TRUE(s.Search_Start(5, XmlCb, InfoCb, &second, 9));
    auto asserts = log.Lines("ASSERT");
    ASSERT_EQ(asserts.size(), 1u);
    EXPECT_NE(asserts[0].find("commonlibsrc/dovrel_searchandnotify/devsearchbase"), std::string::npos)
        << asserts[0];
    // The replay went to the second caller, the limit rose, the first record stays in force.
    EXPECT_EQ(Describe(TakeCalls()), "2x:AA/1 2i:AA/1 ");
    EXPECT_EQ(s.GetMaxRecordCount(), 9);
    EXPECT_EQ(s.GetHandleCount(), 1u);
    s.ReportEveryDevice(DEV_STATE_CHANGED);
    EXPECT_EQ(Describe(TakeCalls()), "1x:AA/3 ");
    EXPECT_EQ(s.m_StartAutoCalls, 1);  // a duplicate of the only handle is no first handle
    EXPECT_EQ(s.m_ClearCalls, 1);
    EXPECT_EQ(s.DevCount(), 1u);
}

TEST_F(DevSearchBaseTest, FirstHandleWhileMarkedRunningAssertsAndStartsAnyway)
{
    LogCapture log;
    TestSearcher s;
    s.ForceRunning(true);
    Listener l{1, nullptr};
    s.Search_Start(1, XmlCb, nullptr, &l, 1);
    EXPECT_EQ(log.Lines("ASSERT").size(), 1u);
    EXPECT_EQ(s.m_ClearCalls, 1);
    EXPECT_EQ(s.m_StartAutoCalls, 1);
    EXPECT_TRUE(s.IsRunning());
}

// ---------------------------------------------------------------------------------------------
// Device record

_devRecord MakeRecord(const char* key, uint16_t port, uint32_t ip, const char* model,
                      uint32_t lastSeen, const char* ip2, const char* nic, const char* serial,
                      const char* hardware)
{
    _devRecord r;
    CopyFieldText(r.key, key);
    r.port = port;
    r.ip = ip;
    CopyFieldText(r.model, model);
    r.lastSeen = lastSeen;
    CopyFieldText(r.ip2, ip2);
    CopyFieldText(r.nicName, nic);
    CopyFieldText(r.serialNo, serial);
    CopyFieldText(r.hardware, hardware);
    return r;
}

TEST(DevRecord, ConstructedAllZero)
{
    alignas(_devRecord) unsigned char raw[sizeof(_devRecord)];
    std::memset(raw, 0xAA, sizeof raw);
    auto* r = new (raw) _devRecord();
    // Every field (the padding aside) is zero.
    EXPECT_EQ(r->port, 0);
    EXPECT_EQ(r->ip, 0u);
    EXPECT_EQ(r->lastSeen, 0u);
    for (const char* field : {r->key, r->model, r->ip2, r->nicName, r->serialNo, r->hardware}) {
        EXPECT_EQ(field[0], '\0');
    }
    for (unsigned char b : r->key) EXPECT_EQ(b, 0);
    for (unsigned char b : r->hardware) EXPECT_EQ(b, 0);
    r->~_devRecord();
}

TEST(DevRecord, AssignmentTakesSixFieldsAndKeepsThree)
{
    _devRecord stored = MakeRecord("OLDKEY", 80, 0x0A000001, "stored-model", 3, "10.0.0.9",
                                   "eth0", "SER-1", "old-hw");
    const _devRecord fresh = MakeRecord("NEWKEY", 8000, 0x0A000002, "new-model", 17, "10.0.0.8",
                                        "eth1", "SER-2", "new-hw");
    stored = fresh;
    EXPECT_STREQ(stored.key, "NEWKEY");
    EXPECT_EQ(stored.port, 8000);
    EXPECT_EQ(stored.ip, 0x0A000002u);
    EXPECT_EQ(stored.lastSeen, 17u);
    EXPECT_STREQ(stored.ip2, "10.0.0.8");
    EXPECT_STREQ(stored.hardware, "new-hw");
    EXPECT_STREQ(stored.model, "stored-model");
    EXPECT_STREQ(stored.nicName, "eth0");
    EXPECT_STREQ(stored.serialNo, "SER-1");

    // A shorter text leaves nothing of the longer one behind it.
    _devRecord shortKey = MakeRecord("K", 0, 0, "", 0, "", "", "", "");
    stored = shortKey;
    EXPECT_STREQ(stored.key, "K");
    for (size_t i = 1; i < sizeof stored.key; ++i) EXPECT_EQ(stored.key[i], '\0');

    // The copy constructor (map insertion) copies everything.
    const _devRecord copy(fresh);
    EXPECT_STREQ(copy.model, "new-model");
    EXPECT_STREQ(copy.nicName, "eth1");
    EXPECT_STREQ(copy.serialNo, "SER-2");
}

TEST(DevRecord, EqualityComparesSixFields)
{
    const _devRecord base = MakeRecord("KEY", 80, 1, "model", 5, "1.2.3.4", "eth0", "S", "hw");
    struct Case {
        const char* what;
        _devRecord other;
        bool equal;
    };
    const Case cases[] = {
        {"identical", base, true},
        {"model", MakeRecord("KEY", 80, 1, "other", 5, "1.2.3.4", "eth0", "S", "hw"), true},
        {"nicName", MakeRecord("KEY", 80, 1, "model", 5, "1.2.3.4", "eth9", "S", "hw"), true},
        {"serialNo", MakeRecord("KEY", 80, 1, "model", 5, "1.2.3.4", "eth0", "T", "hw"), true},
        {"key", MakeRecord("KEX", 80, 1, "model", 5, "1.2.3.4", "eth0", "S", "hw"), false},
        {"key prefix", MakeRecord("KE", 80, 1, "model", 5, "1.2.3.4", "eth0", "S", "hw"), false},
        {"port", MakeRecord("KEY", 81, 1, "model", 5, "1.2.3.4", "eth0", "S", "hw"), false},
        {"ip", MakeRecord("KEY", 80, 2, "model", 5, "1.2.3.4", "eth0", "S", "hw"), false},
        {"lastSeen", MakeRecord("KEY", 80, 1, "model", 6, "1.2.3.4", "eth0", "S", "hw"), false},
        {"ip2", MakeRecord("KEY", 80, 1, "model", 5, "1.2.3.5", "eth0", "S", "hw"), false},
        {"hardware", MakeRecord("KEY", 80, 1, "model", 5, "1.2.3.4", "eth0", "S", "hx"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base == c.other, c.equal) << c.what;
        EXPECT_EQ(base != c.other, !c.equal) << c.what;
        EXPECT_EQ(c.other == base, c.equal) << c.what;
    }
    // Bytes after the terminating zero do not count.
    _devRecord tail = base;
    tail.key[10] = 'Z';
    EXPECT_TRUE(base == tail);
}

// ---------------------------------------------------------------------------------------------
// Adapter list

uint32_t Ip(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(DevSearchBaseNIC, AddAndRemove)
{
    TestSearcher s;
    EXPECT_TRUE(s.AddNIC("eth0", Ip("10.0.0.1")));
    EXPECT_FALSE(s.AddNIC("eth0", Ip("10.0.0.2")));  // same name
    EXPECT_FALSE(s.AddNIC("eth1", Ip("10.0.0.1")));  // same address
    EXPECT_TRUE(s.AddNIC("eth1", Ip("10.0.1.1")));
    const std::string longName(60, 'n');
    EXPECT_TRUE(s.AddNIC(longName.c_str(), Ip("10.0.2.1")));

    NICInfoList list = s.NICs();
    ASSERT_EQ(list.size(), 3u);
    auto it = list.begin();
    EXPECT_STREQ(it->name, "eth0");
    EXPECT_EQ(it->ip, Ip("10.0.0.1"));
    EXPECT_EQ(it->state, 0u);
    EXPECT_EQ(it->mask, 0u);
    EXPECT_EQ(it->Gateway, 0u);
    ++it;
    ++it;
    EXPECT_EQ(std::string(it->name), std::string(47, 'n'));  // cut to 47 characters
    EXPECT_FALSE(s.AddNIC(std::string(47, 'n').c_str(), Ip("10.0.3.1")));

    // A name that no entry has, but an address that one has, removes that entry.
    EXPECT_TRUE(s.RemoveNIC("nope", Ip("10.0.1.1")));
    EXPECT_FALSE(s.RemoveNIC("nope", Ip("10.9.9.9")));
    EXPECT_TRUE(s.RemoveNIC("eth0", 0));
    list = s.NICs();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().ip, Ip("10.0.2.1"));
}

TEST(DevSearchBaseNIC, SetNICListReplaces)
{
    TestSearcher s;
    s.AddNIC("old", 1);
    NICInfoList list(2);
    for (auto& n : list) std::memset(&n, 0, sizeof n);
    CopyFieldText(list.front().name, "a");
    CopyFieldText(list.back().name, "b");
    EXPECT_TRUE(s.SetNICList(list));
    const NICInfoList got = s.NICs();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(got.front().name, "a");
    EXPECT_STREQ(got.back().name, "b");
}

// ---------------------------------------------------------------------------------------------
// Reports from inside which a callback stops searches

TEST_F(DevSearchBaseTest, CallbackStopsHandlesInsideReportToEveryHandle)
{
    TestSearcher s;
    Listener l1{1, nullptr}, l2{2, nullptr}, l3{3, nullptr}, l4{4, nullptr};
    l1.onXml = [&](const char*) {
        EXPECT_TRUE(s.Search_Stop(3));  // later in the walk
        EXPECT_TRUE(s.Search_Stop(1));  // itself: its info callback is not called
    };
    for (auto p : {std::make_pair(1u, &l1), std::make_pair(2u, &l2), std::make_pair(3u, &l3),
                   std::make_pair(4u, &l4)}) {
        s.Search_Start(p.first, XmlCb, InfoCb, p.second, 10);
    }
    s.AddDev("AA");
    s.AddDev("BB");
    s.ReportEveryDevice(DEV_STATE_CHANGED);
    EXPECT_EQ(Describe(TakeCalls()),
              "1x:AA/3 2x:AA/3 2i:AA/3 4x:AA/3 4i:AA/3 2x:BB/3 2i:BB/3 4x:BB/3 4i:BB/3 ");
    EXPECT_EQ(s.GetHandleCount(), 2u);

    // The last handles stop from inside: the periodic work stops, the walk ends cleanly.
    l2.onXml = [&](const char*) {
        s.Search_Stop(2);
        s.Search_Stop(4);
    };
    s.ReportEveryDevice(DEV_STATE_CHANGED);
    EXPECT_EQ(Describe(TakeCalls()), "2x:AA/3 ");
    EXPECT_FALSE(s.IsRunning());
    EXPECT_EQ(s.m_StopAutoCalls, 1);
}

// Waits for `cond` up to a generous deadline; a deadlock makes the test fail, not hang.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 30s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// On the searcher's own thread, a callback stops the only handle (the exported sequence) while
// a host thread holds the start/stop lock and waits in Search_Start for the device lock.
TEST_F(DevSearchBaseTest, StopFromSearchThreadWhileHostStartsNeitherDeadlocksNorLosesHandle)
{
    TestSearcher s(true);
    CAtomicInt counter;
    std::atomic<bool> inCallback{false}, hostHoldsLock{false}, callbackDone{false};
    std::atomic<bool> hostDone{false};
    Listener l1{1, nullptr}, l2{2, nullptr};
    l1.onXml = [&](const char*) {
        inCallback = true;
        if (!WaitFor([&] { return hostHoldsLock.load(); })) return;
        // The host thread may now be blocked on our device lock inside Search_Start.
        s.ExportStop(counter, 1);
        callbackDone = true;
    };
    s.ExportStart(counter, 1, &l1, 10);
    ASSERT_TRUE(s.IsRunning());
    s.AddDev("AA");
    s.m_ReportOnce = true;
    ASSERT_TRUE(WaitFor([&] { return inCallback.load(); }));

    std::thread host([&] {
        CAutoLock hold(&s.StartStopLock());
        hostHoldsLock = true;
        s.ExportStart(counter, 2, &l2, 10);
        hostDone = true;
    });
    const bool finished = WaitFor([&] { return hostDone.load() && callbackDone.load(); });
    if (!finished) {
        std::fprintf(stderr, "deadlock between a stop inside a report and a host start\n");
        std::_Exit(1);
    }
    host.join();

    // Handle 2 is registered and the periodic work runs for it.
    EXPECT_FALSE(s.IsHandleRegistered(1));
    EXPECT_TRUE(s.IsHandleRegistered(2));
    EXPECT_TRUE(s.IsRunning());
    EXPECT_TRUE(s.ThreadAlive());
    EXPECT_EQ(s.m_StartAutoCalls, 2);
    EXPECT_EQ(s.m_StopAutoCalls, 1);
    EXPECT_EQ(counter.Get(), 1);
    EXPECT_EQ(s.m_DoubleStarts, 0);
    const int calls = s.m_ProcCalls;
    EXPECT_TRUE(WaitFor([&] { return s.m_ProcCalls > calls + 2; }));  // a live thread

    s.ExportStop(counter, 2);
    EXPECT_FALSE(s.IsRunning());
    // The stop inside the report may have shut the searcher down before the host's start
    // initialised it again; either way every init has its shutdown.
    EXPECT_EQ(s.m_UnInitCalls.load(), s.m_InitCalls.load());
    EXPECT_EQ(s.DevCount(), 0u);
}

// The last handle stopped from inside a report on the searcher's thread shuts the searcher
// down there (its thread cannot join itself) and empties the map under the reporter's walk.
TEST_F(DevSearchBaseTest, LastStopAndShutdownFromInsideThreadReport)
{
    TestSearcher s(true);
    CAtomicInt counter;
    std::atomic<bool> done{false};
    Listener l1{1, nullptr};
    l1.onXml = [&](const char*) {
        s.ExportStop(counter, 1);
        done = true;
    };
    s.ExportStart(counter, 1, &l1, 10);
    s.AddDev("AA");
    s.AddDev("BB");
    s.m_ReportOnce = true;
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    EXPECT_EQ(Describe(TakeCalls()), "1x:AA/3 ");
    EXPECT_EQ(s.m_StopAutoCalls, 1);
    EXPECT_EQ(s.m_UnInitCalls, 1);
    EXPECT_EQ(counter.Get(), 0);
    EXPECT_FALSE(s.IsRunning());
    EXPECT_TRUE(WaitFor([&] { return s.DevCount() == 0; }));

    // The searcher starts again normally.
    Listener l2{2, nullptr};
    s.ExportStart(counter, 2, &l2, 10);
    EXPECT_TRUE(s.IsRunning());
    EXPECT_EQ(s.m_InitCalls, 2);
    s.ExportStop(counter, 2);
    EXPECT_EQ(s.m_UnInitCalls, 2);
}

// ---------------------------------------------------------------------------------------------
// Concurrent starts and stops of one protocol from several host threads, while the searcher's
// thread reports to every handle on every call.

TEST_F(DevSearchBaseTest, ConcurrentStartStopKeepsHandlesAndThreadsConsistent)
{
    TestSearcher s(true);
    s.m_ReportEveryCall = true;
    CAtomicInt counter;
    CAtomicInt handleSeq;
    constexpr int kThreads = 4;
    constexpr int kRounds = 1000;
    std::atomic<int> lostThreads{0};
    Listener quiet{0, nullptr};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const unsigned h = static_cast<unsigned>(handleSeq.Increment());
                s.ExportStart(counter, h, &quiet, 5);
                if ((i + t) % 7 == 0) s.AddDev("D" + std::to_string(h));
                // Our handle is registered: the periodic work must be running for it.
                if (!s.IsHandleRegistered(h) || !s.IsRunning() || !s.ThreadAlive()) ++lostThreads;
                std::this_thread::yield();
                s.ExportStop(counter, h);
            }
        });
    }
    for (auto& th : threads) th.join();
    TakeCalls();

    EXPECT_EQ(lostThreads, 0);
    EXPECT_EQ(s.m_DoubleStarts, 0);
    EXPECT_EQ(s.m_Overlaps, 0);
    EXPECT_EQ(counter.Get(), 0);
    EXPECT_EQ(s.GetHandleCount(), 0u);
    EXPECT_FALSE(s.IsRunning());
    EXPECT_FALSE(s.ThreadAlive());
    EXPECT_EQ(s.m_Thread, nullptr);
    EXPECT_EQ(s.m_StartAutoCalls.load(), s.m_StopAutoCalls.load());
    EXPECT_EQ(s.m_InitCalls.load(), s.m_UnInitCalls.load());
    EXPECT_EQ(s.DevCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Stop waker: a stop cuts the searcher's blocking receive short.

TEST_F(DevSearchBaseTest, StopCutsBlockingReceiveShortAndInitResetsWaker)
{
    TestSearcher s(true);
    s.m_BlockInRecv = true;
    CAtomicInt counter;
    Listener l{1, nullptr};
    s.ExportStart(counter, 1, &l, 1);
    ASSERT_TRUE(WaitFor([&] { return s.m_InRecv.load(); }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        s.ExportStop(counter, 1);
        stopped = true;
    });
    // Far less than the receive's own two minutes.
    const bool ok = WaitFor([&] { return stopped.load(); }, 30s);
    if (!ok) {
        std::fprintf(stderr, "the stop did not cut the receive short\n");
        std::_Exit(1);
    }
    stopper.join();
    EXPECT_EQ(s.m_LastRecvErrno, ECANCELED);
    EXPECT_TRUE(s.WakerSignalled());

    // The next start's init resets it, so the new thread's waits are not cut short at once.
    s.ExportStart(counter, 2, &l, 1);
    EXPECT_FALSE(s.WakerSignalled());
    s.m_BlockInRecv = false;
    s.ExportStop(counter, 2);
}

}  // namespace
