// The engine's adapter watch and its life with the host (Initial, Quit), without a network: the
// adapter list comes from a test hook, the search pair is never opened (a send hook takes the
// requests), the zero-configuration route hook records the route changes, and the diagnostic
// lines are read from the log sink.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "devdovrel.h"
#include "zerocfgroute.h"

namespace {

using namespace std::chrono_literals;

const char* const kChangeLine = "Network card changes, m_NICList!=NICList";

_nicInfo Nic(const char* name, const char* ip, const char* mask, const char* gateway,
             std::vector<uint8_t> mac)
{
    _nicInfo n;
    std::memset(&n, 0, sizeof n);
    n.state = 1;
    std::snprintf(n.name, sizeof n.name, "%s", name);
    inet_pton(AF_INET, ip, &n.ip);
    inet_pton(AF_INET, mask, &n.mask);
    inet_pton(AF_INET, gateway, &n.Gateway);
    for (size_t i = 0; i < 6 && i < mac.size(); ++i) n.mac[i] = mac[i];
    return n;
}

// Two up adapters. e1's MAC holds a zero byte early, so that a comparison that stops at a zero
// byte would miss a difference after it.
NICInfoList BaseList()
{
    return {Nic("e1", "10.99.1.1", "255.255.255.0", "10.99.1.254", {0x02, 0x00, 0x4D, 0x48, 0x01, 0x0B}),
            Nic("e2", "10.99.2.200", "255.255.0.0", "0.0.0.0", {0x02, 0x4D, 0x48, 0x02, 0xFE, 0xFF})};
}

// A search reply of the own protocol (header, MAC at 32, address at 40), from the wire table.
std::vector<char> MakeReply(uint8_t macLast, const char* name)
{
    std::vector<char> b(240, 0);
    auto u32 = [&b](size_t off, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
    };
    std::memcpy(&b[0], "MHED", 4);
    u32(4, 0x10007);
    u32(8, 2);
    std::snprintf(&b[12], 20, "%s", name);
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, macLast};
    std::memcpy(&b[32], mac, 6);
    const uint8_t ip[4] = {10, 1, 0, macLast};
    std::memcpy(&b[40], ip, 4);
    u32(64, 3);
    return b;
}

// Threads of this process named like the adapter watch (names are cut to 15 characters).
int WatchThreads()
{
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        if (comm == "CheckNICListThr") ++n;
    }
    closedir(dir);
    return n;
}

// The text of a written diagnostic line: "HH:MM:SS.mmm [tid] K text (source ...:line)".
std::string LineText(const std::string& line)
{
    const size_t head = line.find("] ");
    const size_t tail = line.rfind(" (");
    if (head == std::string::npos || tail == std::string::npos || tail < head + 4) return line;
    return line.substr(head + 4, tail - head - 4);
}

// The adapter lines that the watch writes for a list, formatted by Python from the dotted
// addresses (the reference for the signed 32-bit value of a network-order address).
std::vector<std::string> PythonAdapterLines(const char* tag, const NICInfoList& list)
{
    std::string cmd =
        "/usr/bin/python3 -c 'import socket,struct,sys\n"
        "v=lambda a: struct.unpack(\"<i\", socket.inet_aton(a))[0]\n"
        "a=sys.argv[1:]\n"
        "for i in range(1, len(a), 6):\n"
        "  n,ip,mask,gw,st,mac=a[i:i+6]; m=[int(x,16) for x in mac.split(\":\")]\n"
        "  print(\"%s name=%s,ip=%d,mask=%d,Gateway=%d,state=%d,mac=%x:%x:%x:%x:**:**,bIsMaster=0\" "
        "% (a[0], n, v(ip), v(mask), v(gw), int(st), m[0], m[1], m[2], m[3]))' ";
    cmd += tag;
    for (const _nicInfo& n : list) {
        char ip[16], mask[16], gw[16], mac[32];
        inet_ntop(AF_INET, &n.ip, ip, sizeof ip);
        inet_ntop(AF_INET, &n.mask, mask, sizeof mask);
        inet_ntop(AF_INET, &n.Gateway, gw, sizeof gw);
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", n.mac[0], n.mac[1], n.mac[2],
                      n.mac[3], n.mac[4], n.mac[5]);
        cmd += std::string(" ") + n.name + " " + ip + " " + mask + " " + gw + " " +
               std::to_string(n.state) + " " + mac;
    }
    std::vector<std::string> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::string s(buf);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        out.push_back(s);
    }
    pclose(p);
    return out;
}

class Watch : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_Self = this;
        CorveltSetTimeScaleForTest(1);
        CorveltSetLogLevelForTest(CLogWrapper::LOG_LEVEL_DEBUG);
        CorveltSetLogSinkForTest([](const char* line) { s_Self->OnLog(line); });
        SetZeroCfgRouteHookForTest(&Watch::RouteHook, this);
        m_Adapters = BaseList();
        NewEngine();
    }
    void TearDown() override
    {
        engine.reset();
        SetZeroCfgRouteHookForTest(nullptr, nullptr);
        CorveltSetLogSinkForTest(nullptr);
        CorveltSetLogLevelForTest(CLogWrapper::LOG_LEVEL_OFF);
        CorveltSetTimeScaleForTest(1);
        s_Self = nullptr;
    }

    void NewEngine()
    {
        engine.reset();
        engine = std::make_unique<CDevDovrel>();
        engine->SetSearchSendHookForTest(&Watch::SendHook, this);
        engine->SetNICListHookForTest(&Watch::NicHook, this);
    }

    // ---- The adapter source -------------------------------------------------------------------
    static void NicHook(void* user, NICInfoList& list)
    {
        auto* self = static_cast<Watch*>(user);
        std::function<void()> onCall;
        {
            std::lock_guard<std::mutex> g(self->m_Lock);
            list = self->m_Adapters;
            ++self->m_Calls;
            self->m_CallTicks.push_back(CorveltTickMs());
            if (self->m_FlipEveryCall) self->m_Adapters.reverse();
            onCall = self->m_OnCall;
        }
        self->m_Changed.notify_all();
        if (onCall) onCall();
    }
    void SetAdapters(const NICInfoList& list, uint64_t* callsAtChange = nullptr)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Adapters = list;
        if (callsAtChange != nullptr) *callsAtChange = m_Calls;
    }
    uint64_t Calls()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Calls;
    }

    // ---- Diagnostics ---------------------------------------------------------------------------
    void OnLog(const char* line)
    {
        std::function<void(const std::string&)> onLine;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Lines.push_back(LineText(line));
            if (m_Lines.back() == kChangeLine) m_CallsAtChange.push_back(m_Calls);
            onLine = m_OnLine;
        }
        m_Changed.notify_all();
        if (onLine) onLine(LineText(line));
    }
    size_t Count(const std::string& text)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        size_t n = 0;
        for (const std::string& l : m_Lines) n += l == text ? 1 : 0;
        return n;
    }
    std::vector<std::string> AdapterLines()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<std::string> out;
        for (const std::string& l : m_Lines)
            if (l.compare(0, 7, "O name=") == 0 || l.compare(0, 7, "N name=") == 0) out.push_back(l);
        return out;
    }
    void ClearLines()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Lines.clear();
        m_CallsAtChange.clear();
    }
    bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Changed.wait_for(g, limit, [&] { return cond(); });
    }
    bool WaitChanges(size_t n)
    {
        return WaitFor([&] { return m_CallsAtChange.size() >= n; });
    }

    // ---- Requests to the search group (in place of the search pair) ---------------------------
    static bool SendHook(void* user, const char* buf, int len)
    {
        auto* self = static_cast<Watch*>(user);
        {
            std::lock_guard<std::mutex> g(self->m_Lock);
            self->m_Sends.emplace_back(buf, buf + len);
        }
        self->m_Changed.notify_all();
        return true;
    }
    size_t Sends()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Sends.size();
    }

    // ---- Route commands ------------------------------------------------------------------------
    static bool RouteHook(void* user, bool add, const NICInfoList*)
    {
        auto* self = static_cast<Watch*>(user);
        (add ? self->m_RouteAdds : self->m_RouteDels).fetch_add(1);
        return true;
    }

    // ---- Reports ---------------------------------------------------------------------------------
    static void OnInfo(char* mac, char*, int state, const _deviceInfo*, void* user, const char*)
    {
        auto* self = static_cast<Watch*>(user);
        std::function<void()> onReport;
        {
            std::lock_guard<std::mutex> g(self->m_Lock);
            self->m_Reports.push_back(std::string(mac) + "/" + std::to_string(state));
            onReport = self->m_OnReport;
        }
        self->m_Changed.notify_all();
        if (onReport) onReport();
    }
    std::vector<std::string> TakeReports()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<std::string> out;
        out.swap(m_Reports);
        return out;
    }
    void Inject(const std::vector<char>& reply)
    {
        std::vector<char> buf(reply);
        static const uint8_t adapterMac[6] = {0x02, 0x00, 0x4D, 0x48, 0x01, 0x0B};
        engine->OnRecvMsg(buf.data(), static_cast<int>(buf.size()), "e1", true, 0x0101630A, adapterMac);
    }

    static Watch* s_Self;
    std::unique_ptr<CDevDovrel> engine;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    NICInfoList m_Adapters;                      // m_Lock
    uint64_t m_Calls = 0;                        // m_Lock
    std::vector<uint64_t> m_CallTicks;           // m_Lock
    bool m_FlipEveryCall = false;                // m_Lock
    std::function<void()> m_OnCall;              // m_Lock
    std::vector<std::string> m_Lines;            // m_Lock
    std::vector<uint64_t> m_CallsAtChange;       // m_Lock: hook calls made when a change was logged
    std::function<void(const std::string&)> m_OnLine;  // m_Lock
    std::vector<std::string> m_Reports;          // m_Lock
    std::vector<std::vector<char>> m_Sends;      // m_Lock
    std::function<void()> m_OnReport;            // m_Lock
    std::atomic<int> m_RouteAdds{0}, m_RouteDels{0};
};

Watch* Watch::s_Self = nullptr;

// Ends the process when a call does not return: a deadlock must fail the run, not hang it.
void MustReturn(const char* what, std::chrono::seconds limit, const std::function<void()>& call)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        call();
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, limit, [&] { return done; })) {
        std::fprintf(stderr, "DEADLOCK: %s did not return within %lld s\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    g.unlock();
    t.join();
}

// ---------------------------------------------------------------------------------------------
// Initial and Quit

TEST_F(Watch, InitialStartsOneWatchAndRemovesAStaleRoute)
{
    EXPECT_TRUE(engine->Initial());
    EXPECT_FALSE(engine->IsQuitting());
    EXPECT_TRUE(engine->IsWatchingAdapters());
    EXPECT_EQ(WatchThreads(), 1);
    EXPECT_EQ(m_RouteDels.load(), 1);
    EXPECT_EQ(m_RouteAdds.load(), 0);

    // A repeated Initial keeps the one watch and its list: a change made before it is still
    // noticed by the next check (a list read again here would hide it).
    ASSERT_TRUE(WaitFor([&] { return m_Calls >= 1; }));
    NICInfoList one = BaseList();
    one.pop_front();
    SetAdapters(one);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(engine->Initial());
    EXPECT_EQ(WatchThreads(), 1);
    EXPECT_EQ(m_RouteDels.load(), 4);
    CorveltSetTimeScaleForTest(20);
    ASSERT_TRUE(WaitChanges(1)) << "the change made before the repeated Initial was not noticed";

    // Quit ends the watch before it returns.
    engine->Quit();
    EXPECT_TRUE(engine->IsQuitting());
    EXPECT_FALSE(engine->IsWatchingAdapters());
    EXPECT_EQ(WatchThreads(), 0);
    EXPECT_EQ(m_RouteDels.load(), 4);
}

TEST_F(Watch, QuitWithoutInitialOnlySetsTheQuittingState)
{
    engine->Quit();
    EXPECT_TRUE(engine->IsQuitting());
    EXPECT_EQ(WatchThreads(), 0);
    EXPECT_EQ(Calls(), 0u);
    engine->Quit();
    EXPECT_TRUE(engine->Initial());
    EXPECT_FALSE(engine->IsQuitting());
    EXPECT_EQ(WatchThreads(), 1);
    engine->Quit();
    EXPECT_EQ(WatchThreads(), 0);
    // And again: Initial after Quit starts the watch afresh, from the list up now.
    EXPECT_TRUE(engine->Initial());
    EXPECT_EQ(WatchThreads(), 1);
    EXPECT_FALSE(engine->IsQuitting());
}

TEST_F(Watch, QuitSilencesTheEngineAndInitialBringsItBack)
{
    ASSERT_TRUE(engine->Start_Search(7, nullptr, &Watch::OnInfo, this, 10));
    Inject(MakeReply(1, "one"));
    EXPECT_EQ(TakeReports(), std::vector<std::string>{"02:00:00:00:00:01/1"});
    ASSERT_TRUE(engine->Initial());

    engine->Quit();
    Inject(MakeReply(2, "two"));      // a new device
    Inject(MakeReply(1, "renamed"));  // a change of a known one
    EXPECT_TRUE(engine->Start_Search(8, nullptr, &Watch::OnInfo, this, 10));  // no replay
    EXPECT_TRUE(engine->Stop_Search(8));                                       // no goodbye
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_EQ(engine->GetDeviceCount(), 1u);  // the datagrams were ignored, not stored
    EXPECT_TRUE(engine->IsSearching());       // nothing else was stopped

    ASSERT_TRUE(engine->Initial());
    Inject(MakeReply(2, "two"));
    Inject(MakeReply(1, "renamed"));
    EXPECT_EQ(TakeReports(), (std::vector<std::string>{"02:00:00:00:00:02/1", "02:00:00:00:00:01/3"}));
    EXPECT_TRUE(engine->Stop_Search(7));
}

// ---------------------------------------------------------------------------------------------
// What counts as a change

TEST_F(Watch, EveryFieldOrderAndLengthCountsNameBytesAfterItsEndDoNot)
{
    ASSERT_TRUE(engine->Initial());
    engine->Quit();  // the watch ends; its list stays, and each check below is made directly
    ASSERT_EQ(WatchThreads(), 0);

    struct Case {
        const char* what;
        std::function<void(NICInfoList&)> edit;
        bool change;
    };
    auto second = [](NICInfoList& l) -> _nicInfo& { return *std::next(l.begin()); };
    const std::vector<Case> cases = {
        {"the same records", [](NICInfoList&) {}, false},
        {"name bytes after its end", [](NICInfoList& l) { l.front().name[10] = 'x'; }, false},
        {"first adapter down", [](NICInfoList& l) { l.pop_front(); }, true},
        {"no adapter (list not readable)", [](NICInfoList& l) { l.clear(); }, true},
        {"an adapter more", [](NICInfoList& l) { l.push_back(l.front()); }, true},
        {"order swapped", [](NICInfoList& l) { l.reverse(); }, true},
        {"fifth MAC byte", [&](NICInfoList& l) { second(l).mac[4] ^= 1; }, true},
        {"sixth MAC byte", [&](NICInfoList& l) { second(l).mac[5] ^= 1; }, true},
        {"MAC byte after a zero byte", [](NICInfoList& l) { l.front().mac[2] ^= 1; }, true},
        {"name", [](NICInfoList& l) { l.front().name[1] = '9'; }, true},
        {"state", [](NICInfoList& l) { l.front().state = 0; }, true},
        {"ip", [](NICInfoList& l) { l.front().ip ^= htonl(1); }, true},
        {"mask", [](NICInfoList& l) { l.front().mask = htonl(0xFFFF0000u); }, true},
        {"Gateway", [&](NICInfoList& l) { second(l).Gateway = htonl(0x0A6302FEu); }, true},
        {"bIsMaster", [](NICInfoList& l) { l.front().bIsMaster = 1; }, true},
        {"bIgnore", [](NICInfoList& l) { l.front().bIgnore = 1; }, true},
    };
    for (const Case& c : cases) {
        NICInfoList variant = BaseList();
        c.edit(variant);
        ClearLines();
        SetAdapters(variant);
        engine->CheckNICListProc();
        EXPECT_EQ(Count(kChangeLine), c.change ? 1u : 0u) << c.what;
        // Back to the base list (a change again when the variant was one).
        ClearLines();
        SetAdapters(BaseList());
        engine->CheckNICListProc();
        EXPECT_EQ(Count(kChangeLine), c.change ? 1u : 0u) << c.what << " (back)";
    }
}

TEST_F(Watch, AChangeWritesTheOldAndTheNewList)
{
    ASSERT_TRUE(engine->Initial());
    engine->Quit();
    NICInfoList swapped = BaseList();
    swapped.reverse();
    swapped.front().bIsMaster = 0;
    ClearLines();
    SetAdapters(swapped);
    engine->CheckNICListProc();

    std::vector<std::string> expected = PythonAdapterLines("O", BaseList());
    const std::vector<std::string> news = PythonAdapterLines("N", swapped);
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_EQ(news.size(), 2u);
    expected.insert(expected.end(), news.begin(), news.end());
    EXPECT_EQ(AdapterLines(), expected);
    // One of the values is negative as a signed number (10.99.2.200: 0xC802630A).
    EXPECT_NE(expected[1].find("ip=-939367670,"), std::string::npos) << expected[1];
    EXPECT_EQ(Count(kChangeLine), 1u);
}

TEST_F(Watch, WithoutAnUpAdapterTheListIsEmptyAndTheFirstAdapterIsAChange)
{
    SetAdapters({});
    ASSERT_TRUE(engine->Initial());
    engine->Quit();
    ClearLines();
    engine->CheckNICListProc();
    EXPECT_EQ(Count(kChangeLine), 0u);  // empty stays empty

    NICInfoList one = BaseList();
    one.pop_back();
    SetAdapters(one);
    engine->CheckNICListProc();
    EXPECT_EQ(Count(kChangeLine), 1u);
    EXPECT_EQ(AdapterLines(), PythonAdapterLines("N", one));
}

// The search pair reopened while searching: the answers to the last request may be lost with
// the old sockets, so a search request goes out at once on the new ones.
TEST_F(Watch, AChangeWhileSearchingSendsASearchRequestAtOnce)
{
    ASSERT_TRUE(engine->Start_Search(1, nullptr, &Watch::OnInfo, this, 10));
    ASSERT_TRUE(WaitFor([&] { return m_Sends.size() >= 1; }));  // the first request, at once
    ASSERT_TRUE(engine->Initial());
    engine->Quit();
    NICInfoList one = BaseList();
    one.pop_front();

    const size_t before = Sends();
    const uint64_t lastRequest = engine->GetLastSearchTick();
    SetAdapters(one);
    engine->CheckNICListProc();
    ASSERT_EQ(Sends(), before + 1);
    {
        std::lock_guard<std::mutex> g(m_Lock);
        const std::vector<char>& r = m_Sends.back();
        ASSERT_EQ(r.size(), 140u);
        EXPECT_EQ(std::string(r.data(), 4), "MHED");
        EXPECT_EQ(r[8], 1);  // search request
    }
    EXPECT_GE(engine->GetLastSearchTick(), lastRequest);

    engine->CheckNICListProc();  // no change: no request
    EXPECT_EQ(Sends(), before + 1);

    // Without a search (and so without a user of the pair) a change sends nothing.
    ASSERT_TRUE(engine->Stop_Search(1));
    SetAdapters(BaseList());
    engine->CheckNICListProc();
    EXPECT_EQ(Count(kChangeLine), 2u);
    EXPECT_EQ(Sends(), before + 1);
}

// ---------------------------------------------------------------------------------------------
// The notify-server role follows a change

namespace server {

std::vector<std::vector<char>> g_Announcements;  // guarded by g_Lock
std::mutex g_Lock;
std::atomic<void*> g_LastUser{nullptr};

bool SendHook(void*, const char* buf, int len, bool announcement)
{
    if (announcement) {
        std::lock_guard<std::mutex> g(g_Lock);
        g_Announcements.emplace_back(buf, buf + len);
    }
    return true;
}

bool NotifyCb(char* buf, int size, void* user)
{
    g_LastUser = user;
    std::snprintf(buf, static_cast<size_t>(size),
                  "<notifyServerInfos><used>true</used><port>6001</port><version>9.1</version>"
                  "<type>2</type></notifyServerInfos>");
    return true;
}

void SearchCb(char*, int, const char*, void*) {}

}  // namespace server

TEST_F(Watch, AChangeRestartsTheNotifyServerWithANewGuidAndNothingElse)
{
    {
        std::lock_guard<std::mutex> g(server::g_Lock);
        server::g_Announcements.clear();
    }
    engine->SetServerSendHookForTest(&server::SendHook, nullptr);
    ASSERT_TRUE(engine->Initial());
    engine->Quit();
    NICInfoList one = BaseList();
    one.pop_front();
    const std::string stopLine = "CDevDovrel::Stop_Notify_Server", startLine = "CDevDovrel::Start_Notify_Server";
    auto change = [&](bool toOne) {
        ClearLines();
        SetAdapters(toOne ? one : BaseList());
        engine->CheckNICListProc();
        EXPECT_EQ(Count(kChangeLine), 1u);
    };
    // No role, and the search-server role alone: nothing is restarted.
    change(true);
    EXPECT_EQ(Count(stopLine) + Count(startLine), 0u);
    ASSERT_TRUE(engine->Start_Search_Server(&server::SearchCb, nullptr));
    change(false);
    EXPECT_EQ(Count(stopLine) + Count(startLine), 0u);
    EXPECT_TRUE(engine->IsSearchServerRunning());

    // The notify-server role: stopped and started again, with its callback and user pointer,
    // under a new GUID.
    int userTag = 0;
    ASSERT_TRUE(engine->Start_Notify_Server(&server::NotifyCb, &userTag));
    const GUID before = engine->GetServerGuid();
    change(true);
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<std::string> order;
        for (const std::string& l : m_Lines)
            if (l == kChangeLine || l == stopLine || l == startLine) order.push_back(l);
        EXPECT_EQ(order, (std::vector<std::string>{kChangeLine, stopLine, startLine}));
    }
    const GUID after = engine->GetServerGuid();
    EXPECT_NE(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_TRUE(engine->IsNotifyServerRunning());
    EXPECT_TRUE(engine->IsSearchServerRunning());

    // Its callback and user pointer answer a query, with the new GUID (offset 16). Initial lets
    // the dispatcher take the query; the list stays as the watch saw it.
    ASSERT_TRUE(engine->Initial());
    {
        std::vector<char> query(140, 0);
        std::memcpy(&query[0], "MHED", 4);
        query[6] = 2;   // version 0x20000
        query[8] = 24;  // server query
        static const uint8_t mac[6] = {0x02, 0x4D, 0x48, 0x02, 0xFE, 0xFF};
        engine->OnRecvMsg(query.data(), 140, "e2", true, 0xC802630A, mac);
    }
    engine->Quit();
    EXPECT_EQ(server::g_LastUser.load(), &userTag);
    {
        std::lock_guard<std::mutex> g(server::g_Lock);
        ASSERT_EQ(server::g_Announcements.size(), 1u);
        ASSERT_EQ(server::g_Announcements[0].size(), 196u);
        EXPECT_EQ(std::memcmp(&server::g_Announcements[0][16], &after, 16), 0);
    }

    // A role that the host stopped stays stopped.
    engine->Stop_Notify_Server();
    change(false);
    EXPECT_EQ(Count(startLine), 0u);
    EXPECT_FALSE(engine->IsNotifyServerRunning());
    engine->Stop_SearchServer();
}

// ---------------------------------------------------------------------------------------------
// The watch thread

TEST_F(Watch, TheNextCheckNoticesAChangeAndChecksAre3000MsApart)
{
    CorveltSetTimeScaleForTest(20);
    ASSERT_TRUE(engine->Initial());
    ASSERT_TRUE(WaitFor([&] { return m_Calls >= 2; }));
    for (int round = 0; round < 3; ++round) {
        NICInfoList next = BaseList();
        if (round % 2 == 0) next.pop_front();
        uint64_t callsAtChange = 0;
        SetAdapters(next, &callsAtChange);
        ASSERT_TRUE(WaitChanges(static_cast<size_t>(round) + 1));
        std::lock_guard<std::mutex> g(m_Lock);
        EXPECT_EQ(m_CallsAtChange.back(), callsAtChange + 1) << "not noticed by the first check after it";
    }
    engine->Quit();
    std::lock_guard<std::mutex> g(m_Lock);
    // The first read is Initial's own; the watch's first check follows at once.
    ASSERT_GE(m_CallTicks.size(), 5u);
    for (size_t i = 2; i < m_CallTicks.size(); ++i)
        EXPECT_GE(m_CallTicks[i] - m_CallTicks[i - 1], 2950u) << "check " << i;
}

// A host callback that calls Quit while a check waits for the start/stop lock that the
// callback's own thread holds (Start_Search replays under it): Quit must not wait for the
// check. The watch then stops checking; a later Initial makes it check again.
TEST_F(Watch, QuitInsideAReportDoesNotWaitForTheCheck)
{
    // Real time until the replay is over: the stored device must not age out before it.
    ASSERT_TRUE(engine->Start_Search(1, nullptr, &Watch::OnInfo, this, 10));
    Inject(MakeReply(1, "one"));
    TakeReports();
    ASSERT_TRUE(engine->Initial());
    ASSERT_TRUE(WaitFor([&] { return m_Calls >= 1; }));

    std::atomic<bool> quitReturned{false};
    m_OnReport = [&] {
        {
            // Runs on a copy: clearing the member here is safe.
            std::lock_guard<std::mutex> g(m_Lock);
            m_OnReport = nullptr;
        }
        NICInfoList one = BaseList();
        one.pop_front();
        SetAdapters(one);
        // The check has seen the change and is on its way to the start/stop lock.
        ASSERT_TRUE(WaitChanges(1));
        engine->Quit();
        quitReturned = true;
    };
    MustReturn("Start_Search whose replay calls Quit", 60s,
               [&] { engine->Start_Search(2, nullptr, &Watch::OnInfo, this, 10); });
    EXPECT_TRUE(quitReturned.load());
    CorveltSetTimeScaleForTest(20);
    EXPECT_TRUE(engine->IsQuitting());
    EXPECT_FALSE(engine->IsWatchingAdapters());

    // Stopped, not ended: no check follows, however long it ticks.
    const uint64_t calls = Calls();
    EXPECT_EQ(WatchThreads(), 1);
    EXPECT_FALSE(WaitFor([&] { return m_Calls > calls; }, 500ms));

    // Initial revives the same watch with the list it had: a change since is noticed.
    ASSERT_TRUE(engine->Initial());
    EXPECT_EQ(WatchThreads(), 1);
    SetAdapters(BaseList());
    ASSERT_TRUE(WaitChanges(2));
    MustReturn("Quit", 60s, [&] { engine->Quit(); });
    EXPECT_EQ(WatchThreads(), 0);
    engine->Stop_Search(1);
    engine->Stop_Search(2);
}

// Initial and Quit from several host threads while every check is a change and the search
// pair is in use: no deadlock, and afterwards exactly one watch or none.
TEST_F(Watch, InitialAndQuitFromManyThreads)
{
    CorveltSetTimeScaleForTest(100);
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_FlipEveryCall = true;
    }
    ASSERT_TRUE(engine->Start_Search(1, nullptr, &Watch::OnInfo, this, 10));
    MustReturn("concurrent Initial and Quit", 120s, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([this, t] {
                std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
                for (int i = 0; i < 150; ++i) {
                    if (rng() % 2 == 0) {
                        engine->Initial();
                    } else {
                        engine->Quit();
                    }
                    if (rng() % 8 == 0) std::this_thread::sleep_for(1ms);
                }
            });
        }
        for (std::thread& t : threads) t.join();
    });
    ASSERT_TRUE(engine->Initial());
    EXPECT_EQ(WatchThreads(), 1);
    const size_t changes = [&] {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_CallsAtChange.size();
    }();
    ASSERT_TRUE(WaitChanges(changes + 2));  // it checks
    MustReturn("Quit", 60s, [&] { engine->Quit(); });
    EXPECT_EQ(WatchThreads(), 0);
    EXPECT_TRUE(engine->Stop_Search(1));
}

// The engine destroyed while a check is about to reopen the search pair: the check must give up
// and end. A check is held after reading its (changed) list until the destructor has had time to
// take the deferred worker's token.
TEST_F(Watch, DestroyedWhileACheckReopens)
{
    CorveltSetTimeScaleForTest(100);
    for (int round = 0; round < 4; ++round) {
        NewEngine();
        std::atomic<bool> armed{false}, paused{false}, destroying{false};
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_FlipEveryCall = true;  // every check is a change
            m_OnCall = [&] {
                if (!armed.exchange(false)) return;
                paused = true;
                const auto end = std::chrono::steady_clock::now() + 30s;
                while (!destroying.load() && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(50ms);
            };
        }
        ASSERT_TRUE(engine->Start_Search(1, nullptr, &Watch::OnInfo, this, 10));
        ASSERT_TRUE(engine->Initial());
        armed = true;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!paused.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(paused.load());
        destroying = true;
        MustReturn("the destructor", 60s, [&] { engine.reset(); });
        EXPECT_EQ(WatchThreads(), 0);
        std::lock_guard<std::mutex> g(m_Lock);
        m_OnCall = nullptr;
    }
}

// The destructor ends the watch before it takes the start/stop lock: a check that waits for that
// lock while the engine is being destroyed (as a reopen does) gets it, and the destructor returns.
TEST_F(Watch, DestroyedWhileACheckWaitsForTheStartStopLock)
{
    CorveltSetTimeScaleForTest(100);
    for (int round = 0; round < 3; ++round) {
        NewEngine();
        CDevDovrel* raw = engine.get();
        std::atomic<bool> armed{false}, paused{false}, destroying{false}, locked{false};
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_OnCall = [&] {
                if (!armed.exchange(false)) return;
                paused = true;
                const auto end = std::chrono::steady_clock::now() + 30s;
                while (!destroying.load() && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(1ms);
                // Time for the destructor to get past the deferred worker and the watch's end.
                std::this_thread::sleep_for(50ms);
                CAutoLock startStop(&raw->StartStopLock());
                locked = true;
            };
        }
        ASSERT_TRUE(engine->Initial());
        armed = true;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!paused.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(paused.load());
        destroying = true;
        MustReturn("the destructor", 60s, [&] { engine.reset(); });
        EXPECT_TRUE(locked.load());
        EXPECT_EQ(WatchThreads(), 0);
        std::lock_guard<std::mutex> g(m_Lock);
        m_OnCall = nullptr;
    }
}

}  // namespace
