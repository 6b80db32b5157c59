// The own protocol's search engine without a network: replies are handed to the dispatcher
// directly (as a receive thread would), the search pair is never opened (a send hook takes the
// requests), and the reports are collected per search handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "devdovrel.h"

namespace {

using namespace std::chrono_literals;

// A search reply written from the wire table with literal offsets.
std::vector<uint8_t> MakeReply(uint8_t macLast, uint32_t version = 0x10007, size_t size = 240,
                               uint8_t ipLast = 10, uint32_t runningTime = 0)
{
    std::vector<uint8_t> b(size, 0);
    auto u32 = [&b](size_t off, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
    };
    std::memcpy(&b[0], "MHED", 4);
    u32(4, version);
    u32(8, 2);
    std::memcpy(&b[12], "dev", 3);
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, macLast};
    std::memcpy(&b[32], mac, 6);
    const uint8_t ip[4] = {10, 1, 0, ipLast};
    std::memcpy(&b[40], ip, 4);
    u32(64, 3);  // NVR
    u32(92, runningTime);
    return b;
}

void SetU32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

std::string MacText(uint8_t macLast)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "02:00:00:00:00:%02X", macLast);
    return buf;
}

struct Event {
    unsigned handle;
    bool xml;  // from the XML callback, else from the info callback
    std::string mac, ip, nic, infoNic;
    int state;
    uint64_t tick;
    uint64_t lastRequest;
};

class Fixture;

// One host listener: its callbacks record every report; an optional action runs inside them.
struct Listener {
    Fixture* fixture = nullptr;
    unsigned handle = 0;
    std::function<void(const Event&)> action;  // runs inside the callback (both kinds); Fixture::lock
};

class Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        CorveltSetTimeScaleForTest(1);
        engine = std::make_unique<CDevDovrel>();
        rawEngine = engine.get();
        engine->SetSearchSendHookForTest(&Fixture::SendHook, this);
    }
    void TearDown() override
    {
        engine.reset();
        CorveltSetTimeScaleForTest(1);
    }

    static bool SendHook(void* user, const char* buf, int len)
    {
        auto* self = static_cast<Fixture*>(user);
        std::function<void()> onSend;
        {
            std::lock_guard<std::mutex> g(self->lock);
            self->sends.emplace_back(buf, buf + len);
            self->sendTicks.push_back(CorveltTickMs());
            onSend = self->onSend;
        }
        self->changed.notify_all();
        if (onSend) onSend();
        return true;
    }

    static void Record(Listener* l, bool xml, char* mac, char* ip, int state, const char* nic,
                       const _deviceInfo* info)
    {
        Fixture* self = l->fixture;
        Event e{l->handle, xml, mac, ip, nic ? nic : "", info ? info->nicName : "", state,
                CorveltTickMs(), self->rawEngine->GetLastSearchTick()};
        std::function<void(const Event&)> action;
        {
            std::lock_guard<std::mutex> g(self->lock);
            self->events.push_back(e);
            action = l->action;
        }
        self->changed.notify_all();
        if (action) action(e);
    }
    static void XmlCb(char* mac, char* ip, int state, const char* xml, void* user, const char* nic)
    {
        EXPECT_NE(xml, nullptr);
        Record(static_cast<Listener*>(user), true, mac, ip, state, nic, nullptr);
    }
    static void InfoCb(char* mac, char* ip, int state, const _deviceInfo* info, void* user,
                       const char* nic)
    {
        EXPECT_NE(info, nullptr);
        Record(static_cast<Listener*>(user), false, mac, ip, state, nic, info);
    }

    void SetAction(Listener* l, std::function<void(const Event&)> action)
    {
        std::lock_guard<std::mutex> g(lock);
        l->action = std::move(action);
    }
    Listener* AddListener(unsigned handle)
    {
        listeners.push_back(std::make_unique<Listener>());
        listeners.back()->fixture = this;
        listeners.back()->handle = handle;
        return listeners.back().get();
    }
    Listener* Start(unsigned handle, int limit = 100, bool xml = true, bool info = true)
    {
        Listener* l = AddListener(handle);
        EXPECT_TRUE(engine->Start_Search(handle, xml ? &XmlCb : nullptr, info ? &InfoCb : nullptr, l,
                                         limit));
        return l;
    }

    void Inject(const std::vector<uint8_t>& reply, const char* nic = "eth0")
    {
        // A buffer of exactly the datagram's size, so that a read beyond it is caught by ASan.
        std::unique_ptr<char[]> buf(new char[reply.size()]);
        if (!reply.empty()) std::memcpy(buf.get(), reply.data(), reply.size());
        static const uint8_t adapterMac[6] = {0x0A, 0, 0, 0, 0, 1};
        engine->OnRecvMsg(buf.get(), static_cast<int>(reply.size()), nic, true, 0x0100000A,
                          adapterMac);
    }

    std::vector<Event> TakeEvents()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Event> out;
        out.swap(events);
        return out;
    }
    // Info-callback events only (one per report and handle).
    std::vector<Event> TakeReports()
    {
        std::vector<Event> out;
        for (const Event& e : TakeEvents()) {
            if (!e.xml) out.push_back(e);
        }
        return out;
    }
    bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, limit, [&] { return cond(); });
    }
    // Conditions on the engine alone, polled.
    static bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    size_t SendCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return sends.size();
    }

    std::unique_ptr<CDevDovrel> engine;
    CDevDovrel* rawEngine = nullptr;  // valid also while the engine is being destroyed
    std::vector<std::unique_ptr<Listener>> listeners;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Event> events;                // lock
    std::vector<std::vector<char>> sends;     // lock
    std::vector<uint64_t> sendTicks;          // lock
    std::function<void()> onSend;             // lock
};

using DevDovrelEngine = Fixture;

// ---------------------------------------------------------------------------------------------
// Tracking

TEST_F(DevDovrelEngine, FirstHandleStartsTheSearchAndSendsTheRequest)
{
    EXPECT_FALSE(engine->IsSearchPairOpen());
    Start(1);
    EXPECT_TRUE(engine->IsSearching());
    EXPECT_EQ(engine->GetSearchPairUse(), 1);
    EXPECT_TRUE(engine->IsSearchPairOpen());
    ASSERT_TRUE(WaitFor([&] { return !sends.empty(); }));
    std::vector<char> req;
    {
        std::lock_guard<std::mutex> g(lock);
        req = sends[0];
    }
    // 140 bytes: "MHED", version 0x10008, command 1, zeros.
    std::vector<char> expected(140, 0);
    const char head[12] = {'M', 'H', 'E', 'D', 0x08, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
    std::memcpy(expected.data(), head, sizeof head);
    EXPECT_EQ(req, expected);
}

TEST_F(DevDovrelEngine, RepliesWithoutAHandleAreNotStored)
{
    Inject(MakeReply(1));
    EXPECT_EQ(engine->GetDeviceCount(), 0u);
    Start(1);
    EXPECT_TRUE(TakeEvents().empty());  // nothing to replay
}

TEST_F(DevDovrelEngine, NewRepeatAndChange)
{
    Start(1);
    const auto a = MakeReply(1, 0x10008, 240, 10, 100);
    Inject(a);
    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, DEV_STATE_ONLINE);
    EXPECT_EQ(reports[0].mac, MacText(1));
    EXPECT_EQ(reports[0].ip, "10.1.0.10");
    EXPECT_EQ(reports[0].nic, "eth0");
    EXPECT_EQ(reports[0].infoNic, "eth0");

    // The same answer heard again, and one whose running time advanced by less than 5 s.
    Inject(a);
    auto repeat = MakeReply(1, 0x10008, 240, 10, 104);
    repeat[200] = 0x55;
    Inject(repeat);
    EXPECT_TRUE(TakeReports().empty());
    // Running time 5 s on, otherwise the same: the first 140 bytes differ, a change.
    Inject(MakeReply(1, 0x10008, 240, 10, 105));
    reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, DEV_STATE_CHANGED);

    // A new address is a change, reported with the new data (the running time moved on too:
    // with the same running time it would count as a repeat).
    Inject(MakeReply(1, 0x10008, 240, 20, 110));
    reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, DEV_STATE_CHANGED);
    EXPECT_EQ(reports[0].ip, "10.1.0.20");
    EXPECT_EQ(engine->GetDeviceCount(), 1u);
}

TEST_F(DevDovrelEngine, RunningTimeZeroSkipsTheRepeatTest)
{
    Start(1);
    Inject(MakeReply(1, 0x10008, 240, 10, 0));
    ASSERT_EQ(TakeReports().size(), 1u);
    // Same length, running time 0 (below 5 s "on" if the test applied): still compared.
    Inject(MakeReply(1, 0x10008, 240, 11, 0));
    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, DEV_STATE_CHANGED);
    // Another length: the repeat test does not apply either.
    Inject(MakeReply(1, 0x10008, 200, 12, 0));
    reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].ip, "10.1.0.12");
}

TEST_F(DevDovrelEngine, LowerVersionOnlyMarksTheDeviceSeen)
{
    Start(1);
    Inject(MakeReply(1, 0x10007, 240, 10));
    ASSERT_EQ(TakeReports().size(), 1u);
    Inject(MakeReply(1, 0x10006, 240, 99));
    EXPECT_TRUE(TakeReports().empty());
    // The stored reply was not replaced: the first answer again is no change.
    Inject(MakeReply(1, 0x10007, 240, 10));
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(DevDovrelEngine, UnchangedFirst140BytesChangeNothing)
{
    Start(1);
    auto stored = MakeReply(1, 0x10007, 240, 10);
    Inject(stored);
    ASSERT_EQ(TakeReports().size(), 1u);
    // Only the version word differs.
    auto v = stored;
    SetU32(v, 4, 0x10008);
    Inject(v);
    // Only bytes from 140 on differ, also the length.
    auto tail = stored;
    tail[140] = 1;
    tail[239] = 0x7F;
    Inject(tail);
    Inject(MakeReply(1, 0x10007, 300, 10));
    Inject(MakeReply(1, 0x10007, 140, 10));
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(DevDovrelEngine, SeriesRuleCausesNoFalseChange)
{
    Start(1);
    auto nvr = MakeReply(1, 0x10007, 240, 10);
    SetU32(nvr, 68, 8192);  // reported as ORX_DVR
    Inject(nvr);
    Inject(nvr);
    Inject(nvr);
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, DEV_STATE_ONLINE);
}

TEST_F(DevDovrelEngine, MoveBetweenAdapters)
{
    Start(1);
    Inject(MakeReply(1, 0x10007, 240, 10), "eth0");
    ASSERT_EQ(TakeReports().size(), 1u);
    // Unchanged data on another adapter: nothing.
    Inject(MakeReply(1, 0x10007, 240, 10), "eth1");
    EXPECT_TRUE(TakeReports().empty());
    // Changed data on another adapter: gone under the old name, then new under the new one,
    // both with the new data.
    Inject(MakeReply(1, 0x10007, 240, 30), "eth1");
    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].state, DEV_STATE_OFFLINE);
    EXPECT_EQ(reports[0].nic, "eth0");
    EXPECT_EQ(reports[0].infoNic, "eth0");
    EXPECT_EQ(reports[0].ip, "10.1.0.30");
    EXPECT_EQ(reports[1].state, DEV_STATE_ONLINE);
    EXPECT_EQ(reports[1].nic, "eth1");
    EXPECT_EQ(reports[1].infoNic, "eth1");
    // A change on the new adapter is a plain change.
    Inject(MakeReply(1, 0x10007, 240, 31), "eth1");
    reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, DEV_STATE_CHANGED);
    EXPECT_EQ(reports[0].nic, "eth1");
}

TEST_F(DevDovrelEngine, DeviceLimit)
{
    Start(1, 0);
    Inject(MakeReply(1));
    Inject(MakeReply(2));
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(engine->GetDeviceCount(), 0u);

    // The limit is the largest of all handles and never falls.
    Start(2, 2);
    Start(3, 1);
    EXPECT_EQ(engine->GetMaxRecordCount(), 2);
    for (uint8_t m = 1; m <= 3; ++m) Inject(MakeReply(m));
    Inject(MakeReply(3));  // tried again, dropped again
    EXPECT_EQ(engine->GetDeviceCount(), 2u);
    EXPECT_EQ(TakeReports().size(), 2u * 3u);  // two devices to three handles
    ASSERT_TRUE(engine->Stop_Search(2));
    EXPECT_EQ(engine->GetMaxRecordCount(), 2);
    EXPECT_TRUE(engine->Stop_Search(1));
    EXPECT_TRUE(engine->Stop_Search(3));
    EXPECT_EQ(engine->GetMaxRecordCount(), 2);
}

TEST_F(DevDovrelEngine, ReportToEveryHandleInHandleOrder)
{
    Start(7, 100, true, false);  // XML callback only
    Start(3);
    Start(5);
    TakeEvents();
    Inject(MakeReply(1));
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), 5u);
    const unsigned handles[5] = {3, 3, 5, 5, 7};
    const bool xml[5] = {true, false, true, false, true};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(events[i].handle, handles[i]) << i;
        EXPECT_EQ(events[i].xml, xml[i]) << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Handles

class ThreeDevices : public Fixture {
protected:
    void SetUp() override
    {
        Fixture::SetUp();
        first = Start(1);
        for (uint8_t m : {3, 1, 2}) Inject(MakeReply(m));
        ASSERT_EQ(TakeReports().size(), 3u);
    }
    Listener* first = nullptr;
};

TEST_F(ThreeDevices, ReplayToASecondHandle)
{
    Start(2);
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reports[i].handle, 2u);
        EXPECT_EQ(reports[i].state, DEV_STATE_ONLINE);
        EXPECT_EQ(reports[i].mac, MacText(static_cast<uint8_t>(i + 1)));  // ascending key order
    }
    EXPECT_EQ(engine->GetSearchPairUse(), 2);
}

TEST_F(ThreeDevices, StopOfOneOfTwoHandles)
{
    Start(2);
    TakeEvents();
    ASSERT_TRUE(engine->Stop_Search(2));
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 3u);
    for (const Event& e : reports) {
        EXPECT_EQ(e.handle, 2u);
        EXPECT_EQ(e.state, DEV_STATE_OFFLINE);
    }
    EXPECT_EQ(engine->GetDeviceCount(), 3u);
    EXPECT_TRUE(engine->IsSearching());
    EXPECT_EQ(engine->GetSearchPairUse(), 1);
    // An unknown or already stopped handle changes nothing.
    EXPECT_FALSE(engine->Stop_Search(2));
    EXPECT_FALSE(engine->Stop_Search(99));
    EXPECT_EQ(engine->GetSearchPairUse(), 1);
    EXPECT_TRUE(TakeEvents().empty());
    // The remaining handle still hears everything.
    Inject(MakeReply(4));
    const auto after = TakeReports();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].handle, 1u);
}

TEST_F(ThreeDevices, StopOfTheLastHandle)
{
    ASSERT_TRUE(engine->Stop_Search(1));
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 3u);
    for (const Event& e : reports) EXPECT_EQ(e.state, DEV_STATE_OFFLINE);
    EXPECT_FALSE(engine->IsSearching());
    EXPECT_EQ(engine->GetDeviceCount(), 0u);
    EXPECT_EQ(engine->GetSearchPairUse(), 0);
    EXPECT_FALSE(engine->IsSearchPairOpen());
    // A new first handle starts from an empty map.
    Start(2);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_TRUE(engine->IsSearching());
}

TEST_F(ThreeDevices, QuittingDropsEverything)
{
    engine->Quit();
    EXPECT_TRUE(engine->IsQuitting());
    Inject(MakeReply(9));
    Inject(MakeReply(1, 0x10007, 240, 77));
    EXPECT_EQ(engine->GetDeviceCount(), 3u);
    Start(2);                         // no replay
    ASSERT_TRUE(engine->Stop_Search(2));  // no goodbye
    EXPECT_TRUE(TakeEvents().empty());
    // Initial ends the quitting state.
    EXPECT_TRUE(engine->Initial());
    Inject(MakeReply(9));
    EXPECT_EQ(TakeReports().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Ageing, with the library's time running 20 times faster

TEST_F(DevDovrelEngine, SilentDeviceIsGoneTenToThirteenSecondsAfterTheRequest)
{
    CorveltSetTimeScaleForTest(20);
    const auto loyal = MakeReply(2);
    {
        // The loyal device answers every request, from the sending thread itself.
        std::lock_guard<std::mutex> g(lock);
        onSend = [this, loyal] { Inject(loyal); };
    }
    Start(1);
    ASSERT_TRUE(WaitFor([&] { return sends.size() >= 1; }));
    Inject(MakeReply(1));  // answers the first request only
    ASSERT_TRUE(WaitFor([&] {
        for (const Event& e : events) {
            if (!e.xml && e.state == DEV_STATE_OFFLINE) return true;
        }
        return false;
    }));
    std::vector<Event> gone;
    for (const Event& e : TakeReports()) {
        if (e.state == DEV_STATE_OFFLINE) gone.push_back(e);
    }
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].mac, MacText(1));
    const uint64_t age = gone[0].tick - gone[0].lastRequest;
    EXPECT_GE(age, 10000u);
    EXPECT_LT(age, 15000u) << "gone only after the next request";  // 13000 plus scheduling
    {
        // It was the request after the one it answered that it missed.
        std::lock_guard<std::mutex> g(lock);
        ASSERT_GE(sendTicks.size(), 2u);
        EXPECT_GE(gone[0].tick - sendTicks[0], 15000u);
    }
    EXPECT_EQ(engine->GetDeviceCount(), 1u);  // the loyal one stays
    // Its next answer makes it new again.
    Inject(MakeReply(1));
    const auto back = TakeReports();
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.back().state, DEV_STATE_ONLINE);
    EXPECT_EQ(back.back().mac, MacText(1));
    {
        std::lock_guard<std::mutex> g(lock);
        onSend = nullptr;
    }
    engine->Stop_Search(1);
}

// Ageing at a given library time: the 10000 ms bound exactly, only the devices that missed the
// last request, and nothing for a time before that request.
TEST_F(DevDovrelEngine, AgeingAtAGivenTimeForgetsOnlyTheUnseen)
{
    Start(1);
    ASSERT_TRUE(WaitFor([&] { return sends.size() >= 1; }));
    Inject(MakeReply(1));
    Inject(MakeReply(2));
    engine->DevSearchProc();  // a new request: both unseen
    const uint64_t last = engine->GetLastSearchTick();
    Inject(MakeReply(2));  // only the second answers it
    TakeReports();

    engine->AgeDevices(last - 1);
    engine->AgeDevices(last + 9999);
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_EQ(engine->GetDeviceCount(), 2u);

    engine->AgeDevices(last + 10000);
    const std::vector<Event> gone = TakeReports();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].state, DEV_STATE_OFFLINE);
    EXPECT_EQ(gone[0].mac, MacText(1));
    EXPECT_EQ(engine->GetDeviceCount(), 1u);

    // Forgetting for a test reports nothing.
    engine->ForgetDevicesForTest();
    EXPECT_EQ(engine->GetDeviceCount(), 0u);
    EXPECT_TRUE(TakeReports().empty());
    engine->Stop_Search(1);
    EXPECT_TRUE(TakeReports().empty());
}

// ---------------------------------------------------------------------------------------------
// Host callbacks that stop searches from inside a report

TEST_F(DevDovrelEngine, CallbackStopsOtherSearchesInsideAReport)
{
    Listener* a = Start(1);
    Start(2);
    Start(3);
    // Handle 1's XML callback stops handle 3 and then itself: handle 1 gets no info callback of
    // this report, handle 3 none at all, handle 2 both.
    SetAction(a, [this](const Event& e) {
        if (e.xml && e.state == DEV_STATE_ONLINE) {
            EXPECT_TRUE(engine->Stop_Search(3));
            EXPECT_TRUE(engine->Stop_Search(1));
        }
    });
    Inject(MakeReply(1));
    const auto events = TakeEvents();
    int online1 = 0, online2 = 0, online3 = 0;
    for (const Event& e : events) {
        if (e.state != DEV_STATE_ONLINE) continue;
        (e.handle == 1 ? online1 : e.handle == 2 ? online2 : online3)++;
    }
    EXPECT_EQ(online1, 1);  // the XML callback only
    EXPECT_EQ(online2, 2);
    EXPECT_EQ(online3, 0);
    EXPECT_EQ(engine->GetHandleCount(), 1u);
    EXPECT_TRUE(Eventually([&] { return engine->GetSearchPairUse() == 1; }));
    EXPECT_TRUE(engine->IsSearching());
    EXPECT_EQ(engine->GetDeviceCount(), 1u);
}

TEST_F(DevDovrelEngine, CallbackStopsTheLastSearchOnTheReceivingThread)
{
    Listener* a = Start(1);
    Inject(MakeReply(1));
    TakeEvents();
    SetAction(a, [this](const Event& e) {
        if (!e.xml && e.state == DEV_STATE_CHANGED) {
            EXPECT_TRUE(engine->Stop_Search(1));
        }
    });
    // The change report of device 1 stops the search: the goodbye (nested) still reaches it,
    // and the map is emptied under the running report without harm.
    Inject(MakeReply(1, 0x10007, 240, 50));
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].state, DEV_STATE_CHANGED);
    EXPECT_EQ(reports[1].state, DEV_STATE_OFFLINE);
    EXPECT_EQ(engine->GetDeviceCount(), 0u);
    EXPECT_FALSE(engine->IsSearching());
    EXPECT_TRUE(Eventually([&] { return !engine->IsSearchPairOpen(); }));
    EXPECT_EQ(engine->GetSearchPairUse(), 0);
    // The move case empties the map between its two reports.
    a = Start(2);
    Inject(MakeReply(1), "eth0");
    TakeEvents();
    bool stopped = false;
    SetAction(a, [this, &stopped](const Event& e) {
        if (!e.xml && e.state == DEV_STATE_OFFLINE && !stopped) {
            stopped = true;
            EXPECT_TRUE(engine->Stop_Search(2));
        }
    });
    Inject(MakeReply(1, 0x10007, 240, 60), "eth1");
    const auto moved = TakeReports();
    ASSERT_EQ(moved.size(), 2u);  // gone under eth0, then the goodbye; no "new" under eth1
    EXPECT_EQ(moved[0].nic, "eth0");
    EXPECT_EQ(moved[1].state, DEV_STATE_OFFLINE);
    EXPECT_TRUE(Eventually([&] { return !engine->IsSearchPairOpen(); }));
}

TEST_F(DevDovrelEngine, CallbackStopsTheLastSearchOnTheAgeingThread)
{
    CorveltSetTimeScaleForTest(20);
    Listener* a = Start(1);
    Inject(MakeReply(1));
    Inject(MakeReply(2));
    std::atomic<int> stops{0};
    SetAction(a, [this, &stops](const Event& e) {
        if (!e.xml && e.state == DEV_STATE_OFFLINE && stops.fetch_add(1) == 0) {
            // On "devsearch_check", inside its report: that thread, and "devsearch", end later.
            EXPECT_TRUE(engine->Stop_Search(1));
        }
    });
    ASSERT_TRUE(Eventually([&] { return stops.load() > 0; }));
    EXPECT_TRUE(Eventually([&] { return !engine->IsSearchPairOpen(); }));
    EXPECT_FALSE(engine->IsSearching());
    EXPECT_EQ(engine->GetDeviceCount(), 0u);
    EXPECT_EQ(engine->GetHandleCount(), 0u);
    // The engine is usable again at once.
    TakeEvents();
    Start(2);
    EXPECT_TRUE(engine->IsSearching());
    Inject(MakeReply(3));
    EXPECT_EQ(TakeReports().size(), 1u);
}

TEST_F(ThreeDevices, CallbackStartsAndStopsInsideTheReplay)
{
    // The replay to handle 2 stops handle 1 and starts handle 3 from inside its first report.
    Listener* b = AddListener(2);
    Listener* c = AddListener(3);
    bool done = false;
    SetAction(b, [&](const Event& e) {
        if (done || e.xml) return;
        done = true;
        EXPECT_TRUE(engine->Stop_Search(1));
        EXPECT_TRUE(engine->Start_Search(3, &XmlCb, &InfoCb, c, 100));
    });
    EXPECT_TRUE(engine->Start_Search(2, &XmlCb, &InfoCb, b, 100));
    EXPECT_EQ(engine->GetHandleCount(), 2u);
    EXPECT_TRUE(engine->IsSearching());
    EXPECT_EQ(engine->GetSearchPairUse(), 2);
    EXPECT_TRUE(engine->IsSearchPairOpen());
    EXPECT_EQ(engine->GetDeviceCount(), 3u);
    int goodbyes1 = 0, replay2 = 0, replay3 = 0;
    for (const Event& e : TakeReports()) {
        if (e.handle == 1 && e.state == DEV_STATE_OFFLINE) ++goodbyes1;
        if (e.handle == 2 && e.state == DEV_STATE_ONLINE) ++replay2;
        if (e.handle == 3 && e.state == DEV_STATE_ONLINE) ++replay3;
    }
    EXPECT_EQ(goodbyes1, 3);
    EXPECT_EQ(replay2, 3);
    EXPECT_EQ(replay3, 3);
}

// ---------------------------------------------------------------------------------------------
// Several host threads at once

TEST_F(DevDovrelEngine, ConcurrentStartAndStop)
{
    const int threads = 6, rounds = 40;
    std::atomic<unsigned> nextHandle{1};
    std::atomic<int> faults{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                const unsigned h = nextHandle.fetch_add(1);
                Listener* l;
                {
                    std::lock_guard<std::mutex> g(lock);
                    l = AddListener(h);
                }
                engine->Start_Search(h, &XmlCb, &InfoCb, l, 50);
                // While our handle is registered the search threads must run.
                if (!engine->IsSearching()) faults.fetch_add(1);
                Inject(MakeReply(static_cast<uint8_t>(t * rounds + r), 0x10007, 240), t % 2 ? "eth1" : "eth0");
                if (!engine->Stop_Search(h)) faults.fetch_add(1);
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(engine->GetHandleCount(), 0u);
    EXPECT_FALSE(engine->IsSearching());
    EXPECT_EQ(engine->GetDeviceCount(), 0u);
    EXPECT_EQ(engine->GetSearchPairUse(), 0);
    EXPECT_FALSE(engine->IsSearchPairOpen());
}

TEST_F(DevDovrelEngine, NoDeviceIsMissedBetweenReplayAndRegistration)
{
    Start(1, 1000);
    const int devices = 200, handles = 40;
    std::thread receiver([&] {
        for (int d = 0; d < devices; ++d) Inject(MakeReply(static_cast<uint8_t>(d)));
    });
    for (int h = 2; h < 2 + handles; ++h) Start(static_cast<unsigned>(h), 1000);
    receiver.join();
    // Every handle knows every device exactly once, from its replay or from a report.
    std::map<unsigned, std::map<std::string, int>> online;
    for (const Event& e : TakeReports()) {
        if (e.state == DEV_STATE_ONLINE) online[e.handle][e.mac]++;
    }
    for (int h = 1; h < 2 + handles; ++h) {
        SCOPED_TRACE(h);
        EXPECT_EQ(online[static_cast<unsigned>(h)].size(), static_cast<size_t>(devices));
        for (const auto& m : online[static_cast<unsigned>(h)]) EXPECT_EQ(m.second, 1) << m.first;
    }
}

TEST_F(DevDovrelEngine, RepliesFromManyReceiveThreads)
{
    Start(1, 1000);
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&, t] {
            const char* nic = t % 2 ? "eth1" : "eth0";
            for (int r = 0; r < 200; ++r) Inject(MakeReply(static_cast<uint8_t>(r % 50), 0x10007, 240, static_cast<uint8_t>(r % 7)), nic);
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(engine->GetDeviceCount(), 50u);
    ASSERT_TRUE(engine->Stop_Search(1));
    EXPECT_EQ(engine->GetDeviceCount(), 0u);
}

// The same devices answer on four adapters at once with changing data. Whatever the receive
// threads' interleaving, the reports must tell one story per device: new only while it is not
// known, gone and changed only under the adapter it is known on, every move a goodbye followed
// at once by the new report with the same data, and the last report equal to what the engine
// stored (replayed to a second handle).
TEST_F(DevDovrelEngine, ConcurrentRepliesGiveOneConsistentStoryPerDevice)
{
    Start(1, 1000);
    const int kDevices = 8;
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&, t] {
            const std::string nic = "eth" + std::to_string(t);
            std::mt19937 rng(static_cast<unsigned>(100 + t));
            for (int r = 0; r < 400; ++r)
                Inject(MakeReply(static_cast<uint8_t>(rng() % kDevices), 0x10007, 240, static_cast<uint8_t>(rng() % 3)),
                       nic.c_str());
        });
    }
    for (auto& th : pool) th.join();
    const std::vector<Event> reports = TakeReports();

    struct Known {
        bool online = false;
        std::string nic, ip;
    };
    std::map<std::string, Known> known;
    int moves = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
        const Event& e = reports[i];
        ASSERT_EQ(e.handle, 1u);
        ASSERT_EQ(e.nic, e.infoNic) << i;
        Known& k = known[e.mac];
        switch (e.state) {
        case DEV_STATE_ONLINE:
            ASSERT_FALSE(k.online) << "new while known, report " << i;
            k = Known{true, e.nic, e.ip};
            break;
        case DEV_STATE_CHANGED:
            ASSERT_TRUE(k.online && k.nic == e.nic) << "changed under another adapter, report " << i;
            ASSERT_NE(k.ip, e.ip) << i;
            k.ip = e.ip;
            break;
        case DEV_STATE_OFFLINE:
            ASSERT_TRUE(k.online && k.nic == e.nic) << "gone under another adapter, report " << i;
            ASSERT_LT(i + 1, reports.size());
            ASSERT_EQ(reports[i + 1].mac, e.mac) << i;
            ASSERT_EQ(reports[i + 1].state, DEV_STATE_ONLINE) << i;
            ASSERT_NE(reports[i + 1].nic, e.nic) << i;
            ASSERT_EQ(reports[i + 1].ip, e.ip) << "the goodbye of a move carries the new data, report " << i;
            k.online = false;
            ++moves;
            break;
        default:
            FAIL() << "state " << e.state;
        }
    }
    EXPECT_EQ(known.size(), static_cast<size_t>(kDevices));
    EXPECT_GT(moves, 0);

    Start(2, 1000);
    std::map<std::string, Known> replayed;
    for (const Event& e : TakeReports()) {
        ASSERT_EQ(e.handle, 2u);
        ASSERT_EQ(e.state, DEV_STATE_ONLINE);
        replayed[e.mac] = Known{true, e.nic, e.ip};
    }
    ASSERT_EQ(replayed.size(), known.size());
    for (const auto& entry : known) {
        const Known& last = entry.second;
        const Known& stored = replayed[entry.first];
        EXPECT_TRUE(last.online) << entry.first;
        EXPECT_EQ(last.nic, stored.nic) << entry.first;
        EXPECT_EQ(last.ip, stored.ip) << entry.first;
    }
}

// ---------------------------------------------------------------------------------------------
// Untrusted datagrams and teardown

TEST_F(DevDovrelEngine, DispatcherStaysInsideTheDatagram)
{
    Start(1);
    std::mt19937 rng(12345);
    const size_t lengths[] = {0, 1, 11, 12, 139, 140, 141, 195, 196, 197, 239, 240, 241, 1000};
    const uint32_t commands[] = {1, 2, 3, 4, 23, 24, 25, 100, 101, 0, 0xFFFFFFFF};
    for (int round = 0; round < 400; ++round) {
        const size_t len = lengths[rng() % (sizeof lengths / sizeof lengths[0])];
        std::vector<uint8_t> b(len);
        for (auto& c : b) c = static_cast<uint8_t>(rng());
        if (len >= 12 && rng() % 4 != 0) {
            std::memcpy(&b[0], "MHED", 4);
            SetU32(b, 8, commands[rng() % (sizeof commands / sizeof commands[0])]);
        }
        Inject(b, round % 3 ? "eth0" : "");
    }
    engine->OnRecvMsg(nullptr, 240, "eth0", true, 0, nullptr);
    auto r = MakeReply(1);
    engine->OnRecvMsg(reinterpret_cast<char*>(r.data()), -1, "eth0", true, 0, nullptr);
    engine->OnRecvMsg(reinterpret_cast<char*>(r.data()), static_cast<int>(r.size()), nullptr, false,
                      0, nullptr);
    EXPECT_TRUE(engine->Stop_Search(1));
}

TEST_F(DevDovrelEngine, DestructorEndsARunningSearch)
{
    CorveltSetTimeScaleForTest(20);
    Start(1);
    Start(2);
    Inject(MakeReply(1));
    ASSERT_TRUE(WaitFor([&] { return sends.size() >= 2; }));
    engine.reset();  // no Stop_Search: the threads end, nothing crashes
    const size_t count = SendCount();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(SendCount(), count);
}

}  // namespace
