// The adapter watch end to end in the two-LAN lab (labkit.h): the library runs in the host
// namespace with the adapters e1 and e2, each on its own bridge; MHED device simulators answer
// from device namespaces on either bridge. Adapters really go down, and e1 is really made
// again behind e2, while the library searches through the exported functions.
//
// The library's clocks run 10 times faster (DOVREL_LAB_TIME_SCALE overrides it): a check every
// 300 ms, a search cycle every 1.5 s. The watch reads the real adapter list through a counting
// wrapper (the engine's adapter-list test hook), so that "noticed by the next check" is counted
// in checks, never measured in time; one test holds that wrapper's view still while it swaps
// the adapters, so that the watch sees the swap as one change.
#include "labkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "dovrel_globals.h"
#include "dovrel_searchandnotifysdk.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kLimit = 4;
const int kWaitMs = 30000;
const char* const kChangeLine = "Network card changes, m_NICList!=NICList";
const char* const kSearchPairInit = "(pGroupIP=234.55.55.55,pRcvGroupIP=234.55.55.56,nGroupPort=23456)";
const char* const kServerPairInit = "(pGroupIP=234.55.55.57,pRcvGroupIP=234.55.55.58,nGroupPort=23457)";
const char* const kMac1 = "02:4D:48:11:00:01";  // the device on br1
const char* const kMac2 = "02:4D:48:22:00:02";  // the device on br2
const char* const kMac3 = "02:4D:48:22:00:03";

using labkit::Any;
using labkit::Report;

// The reports of one device from index `from` on.
std::vector<Report> Of(const std::vector<Report>& all, const std::string& mac, size_t from = 0)
{
    return labkit::Select(all, Any(mac).From(from));
}

// ---- The process ---------------------------------------------------------------------------

int CountDir(const char* path)
{
    int n = 0;
    DIR* d = opendir(path);
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor, for /proc/self/fd
}

int Threads() { return CountDir("/proc/self/task") + 1; }
int Descriptors() { return CountDir("/proc/self/fd"); }

// The names of the up adapters of the calling thread's namespace, in list order.
std::vector<std::string> UpAdapterNames()
{
    NICInfoList list;
    GetActiveNICList(list);
    std::vector<std::string> names;
    for (const _nicInfo& n : list) names.push_back(n.name);
    return names;
}

// ---- The fixture ---------------------------------------------------------------------------

struct LogLine {
    std::string text;
    uint64_t checks;  // adapter reads of the watch made when the line was written
};

class LabWatch : public labkit::LabTest {
protected:
    LabWatch() { options.limit = kLimit; }
    void SetUp() override
    {
        LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        s_Self = this;
        CorveltSetLogLevelForTest(CLogWrapper::LOG_LEVEL_DEBUG);
        CorveltSetLogSinkForTest([](const char* line) { s_Self->OnLog(line); });
        g_DevDovrel.SetNICListHookForTest(&LabWatch::NicHook, this);
    }
    void TearDown() override
    {
        StopAll();
        DOVREL_SEARCH_AND_NOTIFY_Stop_Notify_Server();
        DOVREL_SEARCH_AND_NOTIFY_Quit();
        g_DevDovrel.SetNICListHookForTest(nullptr, nullptr);
        CorveltSetLogSinkForTest(nullptr);
        CorveltSetLogLevelForTest(CLogWrapper::LOG_LEVEL_OFF);
        LabTest::TearDown();
        s_Self = nullptr;
    }

    // The watch's adapter source: the real list of the calling thread's namespace (the watch
    // runs in the host namespace), or, while frozen, the list it read last.
    static void NicHook(void* user, NICInfoList& list)
    {
        auto* self = static_cast<LabWatch*>(user);
        std::lock_guard<std::mutex> g(self->m_Lock);
        if (!self->m_Frozen) GetActiveNICList(self->m_LastRead);
        list = self->m_LastRead;
        ++self->m_Reads;
    }
    void Freeze(bool on)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Frozen = on;
    }
    uint64_t Reads()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reads;
    }

    void OnLog(const char* line)
    {
        std::string text(line);
        const size_t head = text.find("] ");
        const size_t tail = text.rfind(" (");
        if (head != std::string::npos && tail != std::string::npos && tail > head + 4)
            text = text.substr(head + 4, tail - head - 4);
        std::lock_guard<std::mutex> g(m_Lock);
        m_Lines.push_back({text, m_Reads});
        m_Cond.notify_all();
    }
    size_t LineCount()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Lines.size();
    }
    // Waits for a line that contains `part`, at index `from` or later; its index goes to *at.
    bool WaitLog(const std::string& part, size_t from, size_t* at = nullptr, int timeoutMs = kWaitMs)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < m_Lines.size(); ++i) {
                if (m_Lines[i].text.find(part) != std::string::npos) {
                    if (at != nullptr) *at = i;
                    return true;
                }
            }
            return false;
        });
    }
    LogLine Line(size_t i)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Lines.at(i);
    }
    // The adapter lines ("O name=..." or "N name=...") that follow line `change`, once `total`
    // of them (old and new) have been written (the watch writes them after the change line).
    std::vector<std::string> AdapterLines(size_t change, char tag, size_t total)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        std::vector<std::string> out;
        m_Cond.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] {
            out.clear();
            size_t n = 0;
            for (size_t i = change + 1; i < m_Lines.size(); ++i) {
                const std::string& t = m_Lines[i].text;
                if (t.compare(1, 6, " name=") != 0) continue;  // other threads' lines between
                if (++n > total) break;
                if (t[0] == tag) out.push_back(t.substr(2));
            }
            return n >= total;
        });
        return out;
    }
    static std::vector<std::string> Names(const std::vector<std::string>& adapterLines)
    {
        std::vector<std::string> names;
        for (const std::string& l : adapterLines) names.push_back(l.substr(5, l.find(',') - 5));
        return names;
    }

    labtopo::LabSim* Device(int bridge, const std::string& tag, const std::string& ip, const char* mac,
                            std::vector<std::string> args = {})
    {
        const std::string ns = AddDevice(bridge, tag, ip);
        if (ns.empty()) return nullptr;
        m_DevNs[mac] = ns;
        args.insert(args.end(), {"--mac", mac, "--ip", ip, "--devName", tag, "--running", "frozen"});
        return m_Topo->StartSim(ns, ip, args);
    }
    // d1 on br1 and d2 on br2, the engine initialised, a search running (and with `serve` the
    // notify server) and both devices reported.
    void StartWithTwoDevices(labtopo::LabSim*& d1, labtopo::LabSim*& d2, bool serve = false)
    {
        d1 = Device(1, "d1", "10.99.1.11", kMac1);
        d2 = Device(2, "d2", "10.99.2.12", kMac2);
        ASSERT_TRUE(d1 != nullptr && d2 != nullptr);
        EnterHostAndInitial();
        Start(m_Rec);
        if (serve) {
            ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Notify_Server(&LabWatch::NotifyServerCb, this));
        }
        ASSERT_TRUE(m_Rec.Wait(Any(kMac1, DEV_STATE_ONLINE)) && m_Rec.Wait(Any(kMac2, DEV_STATE_ONLINE)))
            << m_Rec.Describe();
    }
    void EnterHostAndInitial()
    {
        ASSERT_TRUE(EnterHost());
        ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Initial());
        ASSERT_TRUE(g_DevDovrel.IsWatchingAdapters());
    }
    unsigned Start(labkit::Recorder& rec) { return LabTest::Start(rec, labkit::Callbacks::InfoOnly); }
    // Waits until the simulator has seen n more search requests from `from` (an address text,
    // or any when empty); the index of the last goes to *last.
    static bool WaitSearches(labtopo::LabSim* sim, int n, const std::string& from = "", size_t* last = nullptr,
                             size_t start = SIZE_MAX)
    {
        return labkit::WaitLines(sim, "search from " + from, n, last, start, kWaitMs);
    }

    // The GUID that the notify-server role announces to a query from a device namespace.
    std::string QueryServerGuid(const std::string& ns, const std::string& ifaddr)
    {
        const labns::RunResult r =
            labns::Run({"ip", "netns", "exec", ns, labtopo::kPython,
                        std::string(DOVREL_LAB_DIR) + "/sim/mhed_serversim.py", "query", "--ifaddr", ifaddr,
                        "--count", "1", "--wait-ms", "10000", "--interval-ms", "500"});
        const size_t at = r.out.find("\"id\": \"");
        if (at == std::string::npos) {
            ADD_FAILURE() << "no server announcement: " << r.out << r.err;
            return "";
        }
        return r.out.substr(at + 7, 38);
    }

    static bool NotifyServerCb(char* buf, int size, void*)
    {
        snprintf(buf, static_cast<size_t>(size),
                 "<notifyServerInfos><used>true</used><port>6001</port><version>lab</version>"
                 "<type>1</type></notifyServerInfos>");
        return true;
    }

    static LabWatch* s_Self;
    std::map<std::string, std::string> m_DevNs;
    labkit::Recorder m_Rec{kWaitMs};

    std::mutex m_Lock;
    std::condition_variable m_Cond;
    bool m_Frozen = false;          // m_Lock
    NICInfoList m_LastRead;         // m_Lock
    uint64_t m_Reads = 0;           // m_Lock
    std::vector<LogLine> m_Lines;   // m_Lock
};

LabWatch* LabWatch::s_Self = nullptr;

// ---------------------------------------------------------------------------------------------

// e1 goes down while the library searches and serves: the next check notices it, the search
// pair and the server pair reopen on e2 alone, the notify server announces a new GUID, and the
// device on br2 stays known throughout (no gone, no second new); the device on br1, now out of
// reach, is reported gone once.
TEST_F(LabWatch, AdapterDownIsNoticedByTheNextCheckAndTheSearchGoesOn)
{
    labtopo::LabSim *d1 = nullptr, *d2 = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartWithTwoDevices(d1, d2, true));
    EXPECT_EQ(labkit::UdpSocketsOnPort(23456), 4);  // two receive sockets per adapter
    EXPECT_EQ(labkit::UdpSocketsOnPort(23457), 4);
    const std::string guid1 = QueryServerGuid(m_DevNs[kMac2], "10.99.2.12");
    ASSERT_FALSE(guid1.empty());

    const size_t logFrom = LineCount();
    ASSERT_TRUE(m_Topo->Ip(m_Topo->HostNs(), {"link", "set", "e1", "down"}));
    const uint64_t readsWhenDown = Reads();
    size_t change = 0;
    ASSERT_TRUE(WaitLog(kChangeLine, logFrom, &change));
    // The read in progress when e1 went down may have missed it; the one after may not.
    EXPECT_LE(Line(change).checks, readsWhenDown + 1);
    EXPECT_EQ(Names(AdapterLines(change, 'O', 3)), (std::vector<std::string>{"e1", "e2"}));
    EXPECT_EQ(Names(AdapterLines(change, 'N', 3)), (std::vector<std::string>{"e2"}));

    // Both pairs reopen, on e2 alone; the notify server takes a new GUID.
    size_t searchInit = 0, serverInit = 0;
    ASSERT_TRUE(WaitLog(kSearchPairInit, change, &searchInit));
    ASSERT_TRUE(WaitLog(kServerPairInit, change, &serverInit));
    EXPECT_TRUE(WaitLog("CDevDovrel::Start_Notify_Server", change));
    EXPECT_EQ(labkit::UdpSocketsOnPort(23456), 2);
    EXPECT_EQ(labkit::UdpSocketsOnPort(23457), 2);

    // Searching goes on through e2 for three more cycles, beyond two ageing windows.
    ASSERT_TRUE(WaitSearches(d2, 3, "10.99.2.1:"));
    ASSERT_TRUE(m_Rec.Wait(Any(kMac1, DEV_STATE_OFFLINE))) << m_Rec.Describe();
    ASSERT_TRUE(WaitSearches(d2, 2, "10.99.2.1:"));
    const std::vector<Report> all = m_Rec.All();
    const std::vector<Report> of2 = Of(all, kMac2);
    ASSERT_EQ(of2.size(), 1u) << "the device on the remaining adapter was reported again:\n" << labkit::Describe(all);
    EXPECT_EQ(of2[0].state, DEV_STATE_ONLINE);
    EXPECT_EQ(of2[0].nic, "e2");
    const std::vector<Report> of1 = Of(all, kMac1);
    ASSERT_EQ(of1.size(), 2u) << labkit::Describe(all);
    EXPECT_EQ(of1[1].state, DEV_STATE_OFFLINE);
    EXPECT_EQ(of1[1].nic, "e1");

    const std::string guid2 = QueryServerGuid(m_DevNs[kMac2], "10.99.2.12");
    EXPECT_FALSE(guid2.empty());
    EXPECT_NE(guid2, guid1) << "the notify server did not restart";
}

// e1 is made again (same name, MAC and address) and so comes after e2 in the adapter list: the
// same two records in the other order are one change; the pair reopens in the new order and
// reaches both bridges again, and the device on br2 is never reported again.
TEST_F(LabWatch, SwappedAdaptersAreAChange)
{
    labtopo::LabSim *d1 = nullptr, *d2 = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartWithTwoDevices(d1, d2));
    ASSERT_EQ(UpAdapterNames(), (std::vector<std::string>{"e1", "e2"}));

    std::string link;
    ASSERT_TRUE(m_Topo->Ip(m_Topo->HostNs(), {"-o", "link", "show", "dev", "e1"}, &link));
    const size_t ether = link.find("link/ether ");
    ASSERT_NE(ether, std::string::npos) << link;
    const std::string mac = link.substr(ether + 11, 17);

    // Made again while the watch's view is held, so that it sees the swap as one change.
    Freeze(true);
    const size_t logFrom = LineCount();
    const std::string& host = m_Topo->HostNs();
    const std::string& br = m_Topo->BridgeNs();
    ASSERT_TRUE(m_Topo->Ip(host, {"link", "del", "e1"}));
    ASSERT_TRUE(m_Topo->Ip("", {"link", "add", "e1", "netns", host, "address", mac, "type", "veth", "peer", "name",
                                "lib-e1", "netns", br}));
    ASSERT_TRUE(m_Topo->Ip(br, {"link", "set", "lib-e1", "master", "br1"}));
    ASSERT_TRUE(m_Topo->Ip(br, {"link", "set", "lib-e1", "up"}));
    ASSERT_TRUE(m_Topo->Ip(host, {"addr", "add", "10.99.1.1/24", "dev", "e1"}));
    ASSERT_TRUE(m_Topo->Ip(host, {"link", "set", "e1", "up"}));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (UpAdapterNames() != std::vector<std::string>{"e2", "e1"} && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(UpAdapterNames(), (std::vector<std::string>{"e2", "e1"}));
    EXPECT_FALSE(WaitLog(kChangeLine, logFrom, nullptr, 0)) << "a change seen while the view was held";
    Freeze(false);

    size_t change = 0;
    ASSERT_TRUE(WaitLog(kChangeLine, logFrom, &change));
    const std::vector<std::string> olds = AdapterLines(change, 'O', 4);
    const std::vector<std::string> news = AdapterLines(change, 'N', 4);
    ASSERT_EQ(Names(olds), (std::vector<std::string>{"e1", "e2"}));
    ASSERT_EQ(Names(news), (std::vector<std::string>{"e2", "e1"}));
    EXPECT_EQ(olds[0], news[1]);  // the same records, only their places changed
    EXPECT_EQ(olds[1], news[0]);
    size_t reopen = 0;
    ASSERT_TRUE(WaitLog(kSearchPairInit, change, &reopen));
    EXPECT_EQ(labkit::UdpSocketsOnPort(23456), 4);
    EXPECT_FALSE(WaitLog(kChangeLine, change + 1, nullptr, 1000)) << "a second change for one swap";

    // Both bridges are searched again, and d1 is heard again through the new e1.
    ASSERT_TRUE(WaitSearches(d1, 3, "10.99.1.1:"));
    ASSERT_TRUE(WaitSearches(d2, 1, "10.99.2.1:"));
    const size_t settled = m_Rec.Size();
    ASSERT_TRUE(WaitSearches(d1, 3, "10.99.1.1:"));
    const std::vector<Report> all = m_Rec.All();
    const std::vector<Report> of1 = Of(all, kMac1);
    ASSERT_FALSE(of1.empty());
    EXPECT_EQ(of1.back().state, DEV_STATE_ONLINE) << labkit::Describe(all);
    EXPECT_EQ(of1.back().nic, "e1");
    EXPECT_TRUE(Of(all, kMac1, settled).empty())
        << "d1 is not heard steadily after the reopen:\n" << labkit::Describe(all);
    EXPECT_EQ(Of(all, kMac2).size(), 1u) << labkit::Describe(all);
}

// Quit silences the engine: nothing is reported while devices change, appear and are aged out
// unseen, and the watch ends; Initial brings the reports back (every device, which the silent
// engine forgot, is new again) and the watch with them.
TEST_F(LabWatch, QuitSilencesTheEngineAndInitialBringsItBack)
{
    labtopo::LabSim *d1 = nullptr, *d2 = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartWithTwoDevices(d1, d2));

    DOVREL_SEARCH_AND_NOTIFY_Quit();
    EXPECT_FALSE(g_DevDovrel.IsWatchingAdapters());
    const size_t quiet = m_Rec.Size();
    const size_t logFrom = LineCount();
    ASSERT_TRUE(d1->CtlOk("set devName=renamed"));
    ASSERT_TRUE(d2->CtlOk("add mac=02:4D:48:22:00:03 ip=10.99.2.13 devName=d3"));
    // The devices keep answering three cycles, beyond the ageing window; an adapter goes down.
    size_t at = 0;
    ASSERT_TRUE(WaitSearches(d2, 1, "", &at));
    ASSERT_TRUE(m_Topo->Ip(m_Topo->HostNs(), {"link", "set", "e1", "down"}));
    ASSERT_TRUE(WaitSearches(d2, 3, "", &at));
    ASSERT_TRUE(d2->WaitLine("sent 2 replies", kWaitMs, at));
    EXPECT_EQ(m_Rec.Size(), quiet) << m_Rec.Describe();
    EXPECT_FALSE(WaitLog(kChangeLine, logFrom, nullptr, 0)) << "the watch ran on after Quit";
    EXPECT_TRUE(g_DevDovrel.IsSearching());  // nothing else was stopped
    ASSERT_TRUE(m_Topo->Ip(m_Topo->HostNs(), {"link", "set", "e1", "up"}));

    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Initial());
    EXPECT_TRUE(g_DevDovrel.IsWatchingAdapters());
    ASSERT_TRUE(m_Rec.Wait(Any(kMac1, DEV_STATE_ONLINE).From(quiet)) &&
                m_Rec.Wait(Any(kMac2, DEV_STATE_ONLINE).From(quiet)) &&
                m_Rec.Wait(Any(kMac3, DEV_STATE_ONLINE).From(quiet)))
        << m_Rec.Describe();
    const std::vector<Report> after = Of(m_Rec.All(), kMac1, quiet);
    EXPECT_STREQ(after.at(0).info.devName, "renamed");
    EXPECT_EQ(after.at(0).nic, "e1");

    // The watch runs again.
    const size_t again = LineCount();
    ASSERT_TRUE(m_Topo->Ip(m_Topo->HostNs(), {"link", "set", "e2", "down"}));
    size_t change = 0;
    ASSERT_TRUE(WaitLog(kChangeLine, again, &change));
    EXPECT_EQ(Names(AdapterLines(change, 'N', 3)), (std::vector<std::string>{"e1"}));
}

// The search pair is reopened at every check while the engine sends (requests, commands from a
// host thread) and its receive threads deliver and answer (the notify role answers the
// library's own looped-back requests): no crash, no deadlock, and when everything has stopped
// no thread and no descriptor is left over.
TEST_F(LabWatch, ReopenWhileSendingAndReceiving)
{
    labtopo::LabSim* d1 = Device(1, "d1", "10.99.1.11", kMac1, {"--repeatMs", "20"});
    ASSERT_NE(d1, nullptr);
    ASSERT_TRUE(EnterHost());
    const int threadsBefore = Threads();
    const int fdsBefore = Descriptors();

    // While `flip` is set, every read gives the adapters in the other order: every check is a
    // change.
    static std::atomic<bool> flip;
    flip = true;
    g_DevDovrel.SetNICListHookForTest(
        [](void*, NICInfoList& list) {
            static std::atomic<unsigned> n{0};
            GetActiveNICList(list);
            if (flip.load() && n.fetch_add(1) % 2 == 1) list.reverse();
        },
        nullptr);
    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Initial());
    Start(m_Rec);
    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Notify(
        [](char* buf, int size) {
            snprintf(buf, static_cast<size_t>(size),
                     "<notifyIPInfos count=\"1\"><info devName=\"host\" MAC=\"02:4D:48:99:00:01\" "
                     "ipAddr=\"10.99.1.1\"/></notifyIPInfos>");
            return true;
        },
        nullptr));

    std::atomic<bool> stop{false};
    std::atomic<int> commands{0};
    std::thread sender([&] {
        const char unknown[6] = {0x02, 0x4D, 0x48, 0x77, 0x00, 0x01};
        while (!stop.load()) {
            g_DevDovrel.Set_DevRestoreDefault(unknown);
            commands.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    size_t from = LineCount();
    int reopens = 0;
    for (; reopens < 15; ++reopens) {
        size_t at = 0;
        if (!WaitLog(kSearchPairInit, from, &at)) break;
        from = at + 1;
    }
    stop = true;
    sender.join();
    EXPECT_EQ(reopens, 15);
    EXPECT_GT(commands.load(), 0);
    EXPECT_TRUE(d1->WaitLine("restore mac=02:4D:48:77:00:01 unknown", kWaitMs));

    // The adapters settle: the device is known at the end, through e1.
    flip = false;
    ASSERT_TRUE(WaitSearches(d1, 3, "10.99.1.1:"));
    const std::vector<Report> of1 = Of(m_Rec.All(), kMac1);
    ASSERT_FALSE(of1.empty());
    EXPECT_EQ(of1.back().state, DEV_STATE_ONLINE) << m_Rec.Describe();
    EXPECT_EQ(of1.back().nic, "e1");

    DOVREL_SEARCH_AND_NOTIFY_Quit();
    DOVREL_SEARCH_AND_NOTIFY_Stop_Notify();
    for (unsigned h : m_Handles) DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
    m_Handles.clear();
    EXPECT_EQ(labkit::UdpSocketsOnPort(23456), 0);
    // Threads that end at their own pace (the deferred "devsearch_stop") are given time.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((Threads() > threadsBefore || Descriptors() > fdsBefore) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(Threads(), threadsBefore);
    EXPECT_LE(Descriptors(), fdsBefore);
}

}  // namespace
