// The exported search surface: handle numbering, the protocol mask and use counters, the
// searchers' initialisation and shutdown, the set operations' checks and the routing of set-IP
// requests, and concurrent starts and stops from several host threads.
//
// The own-protocol engine runs with its send hook set, so its search pair never opens and the
// tests send nothing to any network; the foreign searchers of this build start nothing.
#include "dovrel_globals.h"
#include "dovrel_searchandnotifysdk.h"
#include "dovrelmessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every datagram the engine would have sent to the search send group.
struct SentLog {
    std::mutex lock;
    std::vector<std::vector<char>> datagrams;

    static bool Hook(void* user, const char* buf, int len)
    {
        auto* self = static_cast<SentLog*>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->datagrams.emplace_back(buf, buf + len);
        return true;
    }
    // Datagrams of one command (any other than the periodic search request).
    size_t CountCommand(uint32_t command)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const auto& d : datagrams) {
            _mhedHeader h{};
            if (MhedReadHeader(d.data(), d.size(), &h) && h.command == command) ++n;
        }
        return n;
    }
};

SentLog g_Sent;

class EngineHookEnvironment : public testing::Environment {
public:
    void SetUp() override { g_DevDovrel.SetSearchSendHookForTest(&SentLog::Hook, &g_Sent); }
};

testing::Environment* const g_Env = testing::AddGlobalTestEnvironment(new EngineHookEnvironment);

struct Protocol {
    unsigned int bit;
    CAtomicInt* counter;
    CDevSearchBase* searcher;  // null for the own protocol
    const char* name;
};

const Protocol kProtocols[] = {
    {SEARCH_PROTOCOL_MHED, &g_DovrelSearchCount, nullptr, "MHED"},
    {SEARCH_PROTOCOL_ONVIF, &g_OnvifSearchCount, &g_OnvifDevSearch, "ONVIF"},
    {SEARCH_PROTOCOL_UPNP, &g_UPNPSearchCount, &g_UPNPSearch, "UPNP"},
    {SEARCH_PROTOCOL_DH, &g_DHSearchCount, &g_DHDeviceSearch, "DH"},
    {SEARCH_PROTOCOL_HIK, &g_HIKSearchCount, &g_HIKDevSearch, "HIK"},
    {SEARCH_PROTOCOL_UNIVIEW, &g_UNIVIEWSearchCount, &g_UNIVIEWDevSearch, "UNIVIEW"},
    {SEARCH_PROTOCOL_QIV, &g_QIVSearchCount, &g_QIVDevSearch, "QIV"},
    {SEARCH_PROTOCOL_SPECO, &g_SPECOSearchCount, &g_SPECODevSearch, "SPECO"},
};

const unsigned int kAllBits = 1 | 2 | 4 | 16 | 32 | 64 | 128 | 256;

// Counters and registrations of every protocol, for before/after comparisons.
struct Snapshot {
    std::vector<int> counters;
    std::vector<size_t> handles;
    std::vector<bool> running;

    static Snapshot Take()
    {
        Snapshot s;
        for (const Protocol& p : kProtocols) {
            s.counters.push_back(p.counter->Get());
            if (p.searcher) {
                s.handles.push_back(p.searcher->GetHandleCount());
                s.running.push_back(p.searcher->IsRunning());
            } else {
                s.handles.push_back(g_DevDovrel.GetHandleCount());
                s.running.push_back(g_DevDovrel.IsSearching());
            }
        }
        return s;
    }
    bool operator==(const Snapshot& o) const
    {
        return counters == o.counters && handles == o.handles && running == o.running;
    }
};

std::string Describe(const Snapshot& s)
{
    std::string out;
    for (size_t i = 0; i < s.counters.size(); ++i) {
        out += std::string(kProtocols[i].name) + "=" + std::to_string(s.counters[i]) + "/" +
               std::to_string(s.handles[i]) + (s.running[i] ? "R " : " ");
    }
    return out;
}

bool Registered(const Protocol& p, unsigned int h)
{
    // The engine has no per-handle query; the counter and handle count stand for it.
    return p.searcher ? p.searcher->IsHandleRegistered(h) : g_DevDovrel.GetHandleCount() > 0;
}

unsigned int Start(unsigned int mask, void* user = nullptr)
{
    return DOVREL_SEARCH_AND_NOTIFY_Start_Search(nullptr, nullptr, user, mask, 100);
}

// Every test begins and ends with no search running.
class ExportsTest : public testing::Test {
protected:
    void SetUp() override { AssertIdle(); }
    void TearDown() override { AssertIdle(); }
    static void AssertIdle()
    {
        for (const Protocol& p : kProtocols) {
            ASSERT_EQ(p.counter->Get(), 0) << p.name;
        }
        ASSERT_EQ(g_DevDovrel.GetHandleCount(), 0u);
    }
};

TEST_F(ExportsTest, HandlesAreNumberedFromOneAlsoForMaskZero)
{
    const int before = g_SearchHandleSeq.Get();
    const unsigned int h1 = Start(0);
    const unsigned int h2 = Start(SEARCH_PROTOCOL_MHED);
    if (before == 0) {
        EXPECT_EQ(h1, 1u) << "the first search after loading";
    }
    EXPECT_EQ(h1, static_cast<unsigned int>(before) + 1);
    EXPECT_EQ(h2, h1 + 1);
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h1);
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h2);
}

TEST_F(ExportsTest, MaskWithoutProtocolStartsNothing)
{
    // 0, and bits that name nothing (8, above 256).
    for (unsigned int mask : {0u, 8u, 512u, 0x80000000u, 8u | 1024u}) {
        SCOPED_TRACE(mask);
        const Snapshot before = Snapshot::Take();
        const unsigned int h = Start(mask);
        EXPECT_NE(h, 0u);
        EXPECT_TRUE(Snapshot::Take() == before) << Describe(Snapshot::Take());
        DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
        EXPECT_TRUE(Snapshot::Take() == before) << Describe(Snapshot::Take());
    }
}

TEST_F(ExportsTest, EachBitRaisesItsOwnCounterOnly)
{
    for (const Protocol& p : kProtocols) {
        SCOPED_TRACE(p.name);
        const unsigned int h = Start(p.bit | 8u);
        for (const Protocol& q : kProtocols) {
            EXPECT_EQ(q.counter->Get(), q.bit == p.bit ? 1 : 0) << q.name;
            if (q.searcher) {
                EXPECT_EQ(q.searcher->IsHandleRegistered(h), q.bit == p.bit) << q.name;
            }
        }
        EXPECT_EQ(g_DevDovrel.GetHandleCount(), p.bit == SEARCH_PROTOCOL_MHED ? 1u : 0u);
        DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
        for (const Protocol& q : kProtocols) EXPECT_EQ(q.counter->Get(), 0) << q.name;
    }

    // Two handles over every protocol count twice; stopping one counts once.
    const unsigned int a = Start(kAllBits);
    const unsigned int b = Start(kAllBits);
    for (const Protocol& p : kProtocols) EXPECT_EQ(p.counter->Get(), 2) << p.name;
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(a);
    for (const Protocol& p : kProtocols) {
        EXPECT_EQ(p.counter->Get(), 1) << p.name;
        EXPECT_TRUE(Registered(p, b)) << p.name;
        if (p.searcher) {
            EXPECT_FALSE(p.searcher->IsHandleRegistered(a)) << p.name;
        }
    }
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(b);
}

TEST_F(ExportsTest, UnknownHandleAndSecondStopChangeNothing)
{
    const unsigned int h = Start(kAllBits);
    const Snapshot running = Snapshot::Take();
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h + 1000);  // never issued
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(0);
    EXPECT_TRUE(Snapshot::Take() == running) << Describe(Snapshot::Take());

    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
    const Snapshot stopped = Snapshot::Take();
    for (int c : stopped.counters) EXPECT_EQ(c, 0);
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
    EXPECT_TRUE(Snapshot::Take() == stopped) << Describe(Snapshot::Take());
}

TEST_F(ExportsTest, OnvifExclusionsComeFromTheFirstMaskOnly)
{
    const unsigned int first = Start(SEARCH_PROTOCOL_ONVIF | SEARCH_PROTOCOL_DH);
    EXPECT_EQ(g_OnvifDevSearch.GetExcludeMask(), SEARCH_PROTOCOL_DH);
    EXPECT_TRUE(g_DHDeviceSearch.IsHandleRegistered(first)) << "the Dahua searcher runs too";

    const unsigned int second = Start(SEARCH_PROTOCOL_ONVIF | SEARCH_PROTOCOL_HIK);
    EXPECT_EQ(g_OnvifDevSearch.GetExcludeMask(), SEARCH_PROTOCOL_DH) << "a later search adds none";
    EXPECT_TRUE(g_HIKDevSearch.IsHandleRegistered(second));
    EXPECT_TRUE(g_OnvifDevSearch.IsHandleRegistered(second));

    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(first);
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(second);

    // Every vendor bit of a new first mask, and nothing of the earlier masks.
    const unsigned int third = Start(SEARCH_PROTOCOL_ONVIF | SEARCH_PROTOCOL_HIK | SEARCH_PROTOCOL_UNIVIEW |
                                     SEARCH_PROTOCOL_QIV | SEARCH_PROTOCOL_SPECO);
    EXPECT_EQ(g_OnvifDevSearch.GetExcludeMask(), SEARCH_PROTOCOL_HIK | SEARCH_PROTOCOL_UNIVIEW | SEARCH_PROTOCOL_QIV);
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(third);
}

TEST_F(ExportsTest, SearcherIsInitialisedOnceAndShutDownWithItsLastHandle)
{
    for (const Protocol& p : kProtocols) {
        if (!p.searcher) continue;
        SCOPED_TRACE(p.name);
        const DovrelLifecycleCounts start = DovrelGetLifecycleCountsForTest(p.bit);
        const unsigned int a = Start(p.bit);
        const unsigned int b = Start(p.bit);
        DovrelLifecycleCounts now = DovrelGetLifecycleCountsForTest(p.bit);
        EXPECT_EQ(now.inits, start.inits + 1);
        EXPECT_EQ(now.uninits, start.uninits);
        EXPECT_TRUE(p.searcher->IsRunning());

        DOVREL_SEARCH_AND_NOTIFY_Stop_Search(a);
        now = DovrelGetLifecycleCountsForTest(p.bit);
        EXPECT_EQ(now.uninits, start.uninits) << "the second handle keeps it running";
        EXPECT_TRUE(p.searcher->IsRunning());

        DOVREL_SEARCH_AND_NOTIFY_Stop_Search(b);
        now = DovrelGetLifecycleCountsForTest(p.bit);
        EXPECT_EQ(now.inits, start.inits + 1);
        EXPECT_EQ(now.uninits, start.uninits + 1);
        EXPECT_FALSE(p.searcher->IsRunning());
    }
}

TEST_F(ExportsTest, SetMacAndRestoreDefaultNeedAnOwnSearch)
{
    char cur[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const char next[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
    const size_t macSent = g_Sent.CountCommand(MHED_CMD_SET_MAC);
    const size_t restoreSent = g_Sent.CountCommand(MHED_CMD_RESTORE_DEFAULT);

    // A foreign search is no own-protocol search.
    const unsigned int foreign = Start(kAllBits & ~SEARCH_PROTOCOL_MHED);
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_SET_DevMac(cur, next));
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_Set_DevRestoreDefault(cur));
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(foreign);
    EXPECT_EQ(g_Sent.CountCommand(MHED_CMD_SET_MAC), macSent);
    EXPECT_EQ(g_Sent.CountCommand(MHED_CMD_RESTORE_DEFAULT), restoreSent);

    // While it runs the engine is asked (its result is the engine's).
    const unsigned int own = Start(SEARCH_PROTOCOL_MHED);
    DOVREL_SEARCH_AND_NOTIFY_SET_DevMac(cur, next);
    DOVREL_SEARCH_AND_NOTIFY_Set_DevRestoreDefault(cur);
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_SET_DevMac(nullptr, next));
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_Set_DevRestoreDefault(nullptr));
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(own);

    const size_t macAfter = g_Sent.CountCommand(MHED_CMD_SET_MAC);
    const size_t restoreAfter = g_Sent.CountCommand(MHED_CMD_RESTORE_DEFAULT);
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_SET_DevMac(cur, next));
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_Set_DevRestoreDefault(cur));
    EXPECT_EQ(g_Sent.CountCommand(MHED_CMD_SET_MAC), macAfter);
    EXPECT_EQ(g_Sent.CountCommand(MHED_CMD_RESTORE_DEFAULT), restoreAfter);
}

// ---- Set-IP routing -----------------------------------------------------------------------------

std::string Request(const std::string& series, const char* version = nullptr,
                    const std::string& serialNo = "02:11:22:33:44:55")
{
    std::string xml = "<searchSetIP serialNo=\"" + serialNo + "\"";
    if (!series.empty()) xml += " productSeries=\"" + series + "\"";
    if (version) xml += std::string(" version=\"") + version + "\"";
    xml += " ipAddr=\"10.1.2.3\" maskAddr=\"255.255.255.0\" password=\"pw\"/>";
    return xml;
}

struct Routed {
    bool result;
    DovrelSetIPTrace trace;
};

Routed SetIP(const std::string& xml)
{
    char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const bool r = DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(mac, xml.c_str());
    return {r, DovrelGetLastSetIPForTest()};
}

TEST_F(ExportsTest, SetIPOfAnOwnNvrChoosesTheCredentialFormByVersion)
{
    const unsigned int h = Start(SEARCH_PROTOCOL_MHED);
    struct Case {
        const char* version;  // null: no attribute
        int mode;
    };
    const Case cases[] = {
        {"1.3.5", 1}, {"2.0.0", 1}, {"1.4.0", 1}, {"1.3.10", 1}, {"10.0", 1}, {"1.4", 1},
        {"1.3.4", 0}, {"1.2.9", 0}, {"1", 0},     {nullptr, 0},  {"", 0},    {"1.3", 0},
        {"0.9.9", 0}, {"x.y.z", 0}, {"1.3.5a", 1}, {"-2.0.0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "(none)");
        const Routed r = SetIP(Request("ORX_NVR", c.version));
        EXPECT_EQ(r.trace.protocol, SEARCH_PROTOCOL_MHED);
        EXPECT_EQ(r.trace.mode, c.mode);
    }
    // Only the NVR series reads the version.
    for (const char* series : {"ORX_IPC", "ORX_DVR", "ORX_DECODER", "ORX_NETKEYBOARD"}) {
        SCOPED_TRACE(series);
        const Routed r = SetIP(Request(series, "2.0.0"));
        EXPECT_EQ(r.trace.protocol, SEARCH_PROTOCOL_MHED);
        EXPECT_EQ(r.trace.mode, 0);
    }
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
}

TEST_F(ExportsTest, SetIPRefusesBadRequestsBeforeAnyProtocol)
{
    const unsigned int h = Start(kAllBits);
    const char* const bad[] = {
        "",                                                        // does not parse
        "<searchSetIP serialNo=\"02:11:22:33:44:55\"",             // does not parse
        "<other serialNo=\"02:11:22:33:44:55\" productSeries=\"ORX_IPC\"/>",
        "<r><x><searchSetIP serialNo=\"02:11:22:33:44:55\" productSeries=\"ORX_IPC\"/></x></r>",
        "<searchSetIP productSeries=\"ORX_IPC\"/>",                // no serialNo
        "<searchSetIP productSeries=\"DAHUA\"/>",
    };
    for (const char* xml : bad) {
        SCOPED_TRACE(xml);
        const Routed r = SetIP(xml);
        EXPECT_FALSE(r.result);
        EXPECT_EQ(r.trace.protocol, 0u);
    }
    char mac[6] = {};
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(mac, nullptr));
    EXPECT_FALSE(DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(nullptr, Request("ORX_IPC").c_str()));

    // An own device is named by MAC text with colons only.
    for (const char* serial : {"02-11-22-33-44-55", "021122334455", "02:11:22:33:44", "gg:11:22:33:44:55"}) {
        SCOPED_TRACE(serial);
        const Routed r = SetIP(Request("ORX_IPC", nullptr, serial));
        EXPECT_FALSE(r.result);
        EXPECT_EQ(r.trace.protocol, 0u);
    }
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
}

TEST_F(ExportsTest, SetIPFindsTheRequestAtTheRootOrAsItsFirstChild)
{
    const unsigned int h = Start(SEARCH_PROTOCOL_MHED);
    const std::string asChild = "<request><other/><searchSetIP serialNo=\"02:11:22:33:44:55\" "
                                "productSeries=\"ORX_NVR\" version=\"1.3.5\"/></request>";
    for (const std::string& xml : {Request("ORX_NVR", "1.3.5"), asChild}) {
        SCOPED_TRACE(xml);
        const Routed r = SetIP(xml);
        EXPECT_EQ(r.trace.protocol, SEARCH_PROTOCOL_MHED);
        EXPECT_EQ(r.trace.mode, 1);
    }
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
}

TEST_F(ExportsTest, SetIPRoutesEachSeriesToItsRunningProtocol)
{
    struct Case {
        const char* series;  // null: no attribute
        unsigned int bit;
    };
    const Case cases[] = {
        {"ORX_IPC", SEARCH_PROTOCOL_MHED},   {"ORX_NVR", SEARCH_PROTOCOL_MHED},
        {"ORX_DVR", SEARCH_PROTOCOL_MHED},   {"ORX_DECODER", SEARCH_PROTOCOL_MHED},
        {"ORX_NETKEYBOARD", SEARCH_PROTOCOL_MHED},
        {"DAHUA", SEARCH_PROTOCOL_DH},       {"QIV", SEARCH_PROTOCOL_QIV},
        {"SPECO", SEARCH_PROTOCOL_SPECO},    {"HIKVISION", SEARCH_PROTOCOL_HIK},
        {"ONVIF", SEARCH_PROTOCOL_ONVIF},    {"UNIVIEW", SEARCH_PROTOCOL_ONVIF},
        {"ORX_MDVR", SEARCH_PROTOCOL_ONVIF}, {"orx_ipc", SEARCH_PROTOCOL_ONVIF},
        {"dahua", SEARCH_PROTOCOL_ONVIF},    {"", SEARCH_PROTOCOL_ONVIF},
        {nullptr, SEARCH_PROTOCOL_ONVIF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.series ? c.series : "(none)");
        const std::string xml = c.series ? Request(c.series) : Request("");
        // Every protocol but the named one runs: refused without touching any.
        const unsigned int others = Start(kAllBits & ~c.bit);
        Routed r = SetIP(xml);
        EXPECT_FALSE(r.result);
        EXPECT_EQ(r.trace.protocol, 0u);

        // With the named protocol running the request reaches it.
        const unsigned int named = Start(c.bit);
        r = SetIP(xml);
        EXPECT_EQ(r.trace.protocol, c.bit);
        DOVREL_SEARCH_AND_NOTIFY_Stop_Search(named);
        DOVREL_SEARCH_AND_NOTIFY_Stop_Search(others);

        r = SetIP(xml);
        EXPECT_FALSE(r.result);
        EXPECT_EQ(r.trace.protocol, 0u);
    }
}

// ---- Activation ---------------------------------------------------------------------------------

TEST_F(ExportsTest, ActivationSkipsIncompleteItemsAndBadDocuments)
{
    std::map<std::string, bool> result{{"stale", true}};
    EXPECT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Device_Active("<deviceActive><item>", result));
    EXPECT_TRUE(result.empty());

    result["stale"] = true;
    EXPECT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Device_Active(nullptr, result));
    EXPECT_TRUE(result.empty());

    // Items without an address, a password or a port get no request and no entry.
    const char* incomplete =
        "<deviceActive>"
        "<item><ip>127.0.0.1</ip><mac>a</mac><port>9</port></item>"
        "<item><mac>b</mac><password>pw</password><port>9</port></item>"
        "<item><ip>127.0.0.1</ip><mac>c</mac><password>pw</password></item>"
        "</deviceActive>";
    EXPECT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Device_Active(incomplete, result));
    EXPECT_TRUE(result.empty());
}

TEST(ActivationBody, HoldsThePasswordAsCData)
{
    EXPECT_EQ(DovrelBuildActivationBody("a]]>b", false),
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
              "<config version=\"1.0\" xmlns=\"http://www.pellmar.com/ver10\">\n"
              "    <userPassword>\n"
              "        <password type=\"string\" maxLen=\"63\"><![CDATA[a]]]]><![CDATA[>b]]></password>\n"
              "    </userPassword>\n"
              "</config>\n");
    const std::string withOnvif = DovrelBuildActivationBody("pw", true);
    EXPECT_NE(withOnvif.find("<onvifPassword><![CDATA[pw]]></onvifPassword>"), std::string::npos) << withOnvif;
    EXPECT_EQ(DovrelBuildActivationBody("pw", false).find("onvifPassword"), std::string::npos);
}

// ---- Host callbacks that throw ------------------------------------------------------------------

std::atomic<int> g_ThrowingCalls{0};

void ThrowingInfo(char*, char*, int, const _deviceInfo*, void*, const char*)
{
    ++g_ThrowingCalls;
    throw std::runtime_error("host callback failed");
}

std::atomic<int> g_XmlCalls{0};

void CountingXml(char*, char*, int, const char*, void*, const char*) { ++g_XmlCalls; }

TEST_F(ExportsTest, ExceptionOfAHostCallbackStaysInTheCallback)
{
    const unsigned int first = Start(SEARCH_PROTOCOL_MHED);
    // One device heard by the engine.
    _mhedSearchReply reply;
    reply.version = MHED_VER_NOTIFY_REPLY;
    std::strcpy(reply.devName, "cam");
    const unsigned char mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    std::memcpy(reply.mac, mac, 6);
    reply.productSeries = MHED_SERIES_IPC;
    reply.ip = 0x0A01A8C0;
    std::vector<char> buf(1024);
    const size_t len = MhedBuildSearchReply(buf.data(), buf.size(), reply);
    ASSERT_GT(len, 0u);
    g_DevDovrel.OnRecvMsg(buf.data(), static_cast<int>(len), "test0", true, 0, mac);
    ASSERT_EQ(g_DevDovrel.GetDeviceCount(), 1u);

    // The replay to the new handle throws in the host; the handle is registered all the same
    // and the next listener still gets its calls.
    const int throwsBefore = g_ThrowingCalls.load();
    const int xmlBefore = g_XmlCalls.load();
    unsigned int second = 0;
    EXPECT_NO_THROW(second = DOVREL_SEARCH_AND_NOTIFY_Start_Search(CountingXml, ThrowingInfo, nullptr,
                                                                   SEARCH_PROTOCOL_MHED, 100));
    EXPECT_EQ(g_ThrowingCalls.load(), throwsBefore + 1);
    EXPECT_EQ(g_XmlCalls.load(), xmlBefore + 1);
    EXPECT_EQ(g_DovrelSearchCount.Get(), 2);
    EXPECT_EQ(g_DevDovrel.GetHandleCount(), 2u);

    // And its goodbye (state 2) throws again, inside Stop_Search.
    EXPECT_NO_THROW(DOVREL_SEARCH_AND_NOTIFY_Stop_Search(second));
    EXPECT_EQ(g_ThrowingCalls.load(), throwsBefore + 2);
    EXPECT_EQ(g_DovrelSearchCount.Get(), 1);
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(first);
    EXPECT_EQ(g_DevDovrel.GetSearchPairUse(), 0);
    EXPECT_EQ(g_DevDovrel.GetDeviceCount(), 0u);
}

// ---- Host callbacks that stop searches ------------------------------------------------------------

// One engine device, heard on adapter "test0".
void HearDevice(unsigned char last)
{
    _mhedSearchReply reply;
    reply.version = MHED_VER_NOTIFY_REPLY;
    std::strcpy(reply.devName, "cam");
    const unsigned char mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, last};
    std::memcpy(reply.mac, mac, 6);
    reply.productSeries = MHED_SERIES_IPC;
    reply.ip = 0x0A01A8C0;
    std::vector<char> buf(1024);
    const size_t len = MhedBuildSearchReply(buf.data(), buf.size(), reply);
    ASSERT_GT(len, 0u);
    g_DevDovrel.OnRecvMsg(buf.data(), static_cast<int>(len), "test0", true, 0, mac);
}

// What a listener saw, and the handle it stops from inside its callbacks.
struct Stopper {
    std::atomic<unsigned int> stopHandle{0};
    std::atomic<int> xmlCalls{0};
    std::atomic<int> infoCalls{0};
    std::vector<int> states;  // the info callback's states, on the reporting thread
};

void StopperXml(char*, char*, int, const char*, void* user, const char*)
{
    auto* s = static_cast<Stopper*>(user);
    ++s->xmlCalls;
    const unsigned int h = s->stopHandle.load();
    if (h != 0) DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
}

void StopperInfo(char*, char*, int state, const _deviceInfo*, void* user, const char*)
{
    auto* s = static_cast<Stopper*>(user);
    ++s->infoCalls;
    s->states.push_back(state);
}

// The listener of a handle stays valid while its own callbacks stop it (during the replay, the
// goodbye or a report to every handle); run under AddressSanitizer this finds any use of a
// freed listener.
TEST_F(ExportsTest, CallbacksMayStopTheirOwnSearch)
{
    const unsigned int keeper = Start(SEARCH_PROTOCOL_MHED);
    HearDevice(1);
    HearDevice(2);
    ASSERT_EQ(g_DevDovrel.GetDeviceCount(), 2u);

    // Stopped from inside its own replay, before it is registered: the stop finds nothing and
    // the search stays registered afterwards.
    Stopper early;
    early.stopHandle = static_cast<unsigned int>(g_SearchHandleSeq.Get()) + 1;
    const unsigned int h1 =
        DOVREL_SEARCH_AND_NOTIFY_Start_Search(StopperXml, StopperInfo, &early, SEARCH_PROTOCOL_MHED, 100);
    EXPECT_EQ(h1, early.stopHandle.load());
    EXPECT_EQ(early.infoCalls.load(), 2) << "both devices replayed";
    EXPECT_EQ(g_DovrelSearchCount.Get(), 2);
    early.stopHandle = 0;

    // Stopped again from inside its own goodbye: the nested stop changes nothing, every
    // device still says goodbye.
    early.states.clear();
    early.stopHandle = h1;
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h1);
    EXPECT_EQ(early.states, (std::vector<int>{DEV_STATE_OFFLINE, DEV_STATE_OFFLINE}));
    EXPECT_EQ(g_DovrelSearchCount.Get(), 1);

    // Stopped from its XML callback in a report to every handle: it gets the goodbye of the
    // three stored devices but not the info callback of that report, and the other handle
    // still gets the report.
    Stopper live;
    Stopper other;
    const unsigned int h2 =
        DOVREL_SEARCH_AND_NOTIFY_Start_Search(StopperXml, StopperInfo, &live, SEARCH_PROTOCOL_MHED, 100);
    const unsigned int h3 =
        DOVREL_SEARCH_AND_NOTIFY_Start_Search(StopperXml, StopperInfo, &other, SEARCH_PROTOCOL_MHED, 100);
    live.states.clear();
    other.states.clear();
    live.stopHandle = h2;
    HearDevice(3);
    EXPECT_EQ(live.states, (std::vector<int>{DEV_STATE_OFFLINE, DEV_STATE_OFFLINE, DEV_STATE_OFFLINE}));
    EXPECT_EQ(other.states, (std::vector<int>{DEV_STATE_ONLINE}));
    EXPECT_EQ(g_DovrelSearchCount.Get(), 2);
    HearDevice(4);
    EXPECT_EQ(other.states, (std::vector<int>{DEV_STATE_ONLINE, DEV_STATE_ONLINE}));

    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h3);
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(keeper);
    EXPECT_EQ(g_DevDovrel.GetSearchPairUse(), 0);
    EXPECT_EQ(g_DevDovrel.GetDeviceCount(), 0u);
}

// ---- Concurrency ----------------------------------------------------------------------------------

// Host threads start and stop searches over every protocol at once. While a thread's handle is
// registered, every protocol it named must be initialised and running; at the end everything is
// shut down exactly as often as it was initialised.
TEST_F(ExportsTest, ConcurrentStartsAndStopsKeepEveryProtocolConsistent)
{
    std::vector<DovrelLifecycleCounts> before;
    for (const Protocol& p : kProtocols) before.push_back(DovrelGetLifecycleCountsForTest(p.bit));

    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                // Threads alternate between all protocols and single ones, so counters
                // cross 0 and 1 often.
                const unsigned int mask = ((i + t) % 5 == 0) ? kAllBits : kProtocols[(i + t) % 8].bit;
                const unsigned int h = Start(mask);
                // Looked at a few times: a racing shutdown would show after the start returned.
                for (int look = 0; look < 3; ++look) {
                    for (const Protocol& p : kProtocols) {
                        if (!(mask & p.bit)) continue;
                        bool ok;
                        if (p.searcher) {
                            const DovrelLifecycleCounts c = DovrelGetLifecycleCountsForTest(p.bit);
                            ok = p.searcher->IsHandleRegistered(h) && p.searcher->IsRunning() &&
                                 c.inits - c.uninits == 1 && p.counter->Get() >= 1;
                        } else {
                            ok = g_DevDovrel.IsSearching() && g_DevDovrel.GetHandleCount() >= 1 &&
                                 g_DevDovrel.GetSearchPairUse() >= 1 && p.counter->Get() >= 1;
                        }
                        if (!ok) {
                            ++failures;
                            fprintf(stderr, "thread %d round %d: %s not running for handle %u\n", t, i, p.name, h);
                        }
                    }
                    std::this_thread::yield();
                }
                DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures.load(), 0);
    for (size_t i = 0; i < std::size(kProtocols); ++i) {
        const Protocol& p = kProtocols[i];
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.counter->Get(), 0);
        if (!p.searcher) continue;
        EXPECT_EQ(p.searcher->GetHandleCount(), 0u);
        EXPECT_FALSE(p.searcher->IsRunning());
        const DovrelLifecycleCounts after = DovrelGetLifecycleCountsForTest(p.bit);
        EXPECT_EQ(after.inits - before[i].inits, after.uninits - before[i].uninits);
        EXPECT_EQ(after.overlaps, before[i].overlaps) << "an initialisation and a shutdown ran at once";
        EXPECT_GE(after.inits - before[i].inits, 1);
    }
    EXPECT_FALSE(g_DevDovrel.IsSearching());
    EXPECT_EQ(g_DevDovrel.GetSearchPairUse(), 0);
}

}  // namespace
