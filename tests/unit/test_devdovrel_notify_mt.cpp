// The notify role without a network: requests are handed to the dispatcher directly (as a
// receive thread would), the search pair is never opened (a send hook), and the answers that
// would go to SendReply are collected by a reply hook on the thread that answered. Expected
// replies and requests are written from the wire tables with literal offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "devdovrel.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

void PutU32(Bytes& b, size_t off, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
void PutU16(Bytes& b, size_t off, uint16_t v)
{
    b.at(off) = static_cast<uint8_t>(v);
    b.at(off + 1) = static_cast<uint8_t>(v >> 8);
}
void PutBytes(Bytes& b, size_t off, const std::vector<uint8_t>& v)
{
    for (size_t i = 0; i < v.size(); ++i) b.at(off + i) = v[i];
}
void PutText(Bytes& b, size_t off, const std::string& s)
{
    for (size_t i = 0; i < s.size(); ++i) b.at(off + i) = static_cast<uint8_t>(s[i]);
}
uint32_t GetU32(const Bytes& b, size_t off)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b.at(off + i)) << (8 * i);
    return v;
}
std::string GetText(const Bytes& b, size_t off, size_t width)
{
    std::string s;
    for (size_t i = 0; i < width && b.at(off + i) != 0; ++i) s += static_cast<char>(b[off + i]);
    return s;
}

// A request: "MHED", version, command, zero to `size` bytes.
Bytes Request(uint32_t command, uint32_t version, size_t size = 140)
{
    Bytes b(size, 0);
    PutText(b, 0, "MHED");
    PutU32(b, 4, version);
    PutU32(b, 8, command);
    return b;
}

// An address in network byte order from its four numbers (first number in the low byte).
uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
           static_cast<uint32_t>(d) << 24;
}

// ---- What the host's callbacks receive ---------------------------------------------------------

struct SetIPCall {
    Bytes mac;
    uint32_t ip, mask, gateway, dns1, dns2;
    std::string credential;  // read as text, as a host would
};
struct SetMacCall {
    Bytes curMac, newMac;
};
struct TelnetCall {
    Bytes mac;
    std::string credential;
    bool on;
};

class NotifyFixture;
NotifyFixture* g_Fixture = nullptr;
// Replies made on this thread go here (the reply hook runs on the answering thread).
thread_local std::vector<Bytes>* t_Replies = nullptr;

class NotifyFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        CorveltSetTimeScaleForTest(1);
        // The document line of every update goes to standard output; tests read it from here.
        testing::internal::CaptureStdout();
        g_Fixture = this;
        engine = std::make_unique<CDevDovrel>();
        engine->SetSearchSendHookForTest(&NotifyFixture::SendHook, this);
        engine->SetNotifyReplyHookForTest(&NotifyFixture::ReplyHook, this);
    }
    void TearDown() override
    {
        engine.reset();
        g_Fixture = nullptr;
        testing::internal::GetCapturedStdout();
    }

    // What was written to standard output since the last call (capturing goes on).
    static std::string TakeStdout()
    {
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return out;
    }

    static bool SendHook(void*, const char*, int) { return true; }
    static bool ReplyHook(void*, const char* buf, int len)
    {
        if (t_Replies != nullptr) t_Replies->emplace_back(buf, buf + len);
        return true;
    }

    // ---- Host callbacks (plain functions, as the exported interface has them) ----
    static bool InfoCb(char* buf, int size)
    {
        NotifyFixture* f = g_Fixture;
        std::string doc;
        std::function<void(char*, int)> action;
        {
            std::lock_guard<std::mutex> g(f->lock);
            ++f->infoCalls;
            f->infoInReport = f->infoInReport && IsInDeviceReport();
            doc = f->doc;
            action = f->infoAction;
        }
        if (action) {
            action(buf, size);
        } else {
            std::strncpy(buf, doc.c_str(), static_cast<size_t>(size) - 1);
        }
        return true;
    }
    static void SetIPCb(char* mac, unsigned ip, unsigned mask, unsigned gateway, unsigned dns1, unsigned dns2,
                        char* credential)
    {
        NotifyFixture* f = g_Fixture;
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> g(f->lock);
            f->setIPCalls.push_back({Bytes(mac, mac + 6), ip, mask, gateway, dns1, dns2, credential});
            action = f->hostAction;
        }
        if (action) action();
    }
    static void SetMacCb(char* curMac, const char* newMac)
    {
        NotifyFixture* f = g_Fixture;
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> g(f->lock);
            f->setMacCalls.push_back({Bytes(curMac, curMac + 6), Bytes(newMac, newMac + 6)});
            action = f->hostAction;
        }
        if (action) action();
    }
    static void RestoreCb(char* mac)
    {
        NotifyFixture* f = g_Fixture;
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> g(f->lock);
            f->restoreCalls.emplace_back(mac, mac + 6);
            action = f->hostAction;
        }
        if (action) action();
    }
    static void TelnetCb(char* mac, char* credential, bool on)
    {
        NotifyFixture* f = g_Fixture;
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> g(f->lock);
            f->telnetCalls.push_back({Bytes(mac, mac + 6), credential, on});
            action = f->hostAction;
        }
        if (action) action();
    }

    void RegisterAll()
    {
        engine->Register_SetMac(&SetMacCb);
        engine->Register_RestorDefault(&RestoreCb);
        engine->Register_OpTelnet(&TelnetCb);
    }

    // Starts the role with the given document.
    void StartWith(const std::string& document)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            doc = document;
        }
        ASSERT_TRUE(engine->Start_Notify(&InfoCb, &SetIPCb));
    }
    void Update(const std::string& document)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            doc = document;
        }
        engine->UpdateReplySearch();
    }

    // Hands a datagram to the dispatcher; returns the replies made while it was handled.
    std::vector<Bytes> Deliver(Bytes msg, bool fromRcvGroup)
    {
        std::vector<Bytes> replies;
        t_Replies = &replies;
        const uint8_t adapterMac[6] = {0x02, 0xAA, 0, 0, 0, 1};
        engine->OnRecvMsg(reinterpret_cast<char*>(msg.data()), static_cast<int>(msg.size()), "e1", fromRcvGroup,
                          Addr(10, 99, 1, 1), adapterMac);
        t_Replies = nullptr;
        return replies;
    }
    std::vector<Bytes> Search(uint32_t version = 0x10008, bool fromRcvGroup = false)
    {
        return Deliver(Request(1, version), fromRcvGroup);
    }

    std::unique_ptr<CDevDovrel> engine;
    std::mutex lock;
    std::string doc;
    std::function<void(char*, int)> infoAction;  // replaces the writing of doc
    std::function<void()> hostAction;            // runs inside the request callbacks
    int infoCalls = 0;
    bool infoInReport = true;
    std::vector<SetIPCall> setIPCalls;
    std::vector<SetMacCall> setMacCalls;
    std::vector<Bytes> restoreCalls;
    std::vector<TelnetCall> telnetCalls;
};

std::string Info(const std::string& name, const std::string& mac, const std::string& extra = "")
{
    return "<info devName=\"" + name + "\" MAC=\"" + mac + "\" " + extra + "/>";
}

// ---- Descriptions and answers --------------------------------------------------------------------

TEST_F(NotifyFixture, EveryDescriptionFieldGoesToItsOffsetAndNothingElse)
{
    StartWith(
        "<notifyIPInfos count=\"1\">"
        "<info devName=\"frontdoor\" MAC=\"02:1a:2B:3c:4D:5e\" ipAddr=\"10.1.2.3\" maskAddr=\"255.255.0.0\""
        " route=\"10.1.0.254\" dns1=\"8.8.4.4\" dns2=\"1.0.0.1\" productSeries=\"2\" productType=\"8193\""
        " netPort=\"6036\" webPort=\"8080\" softVer=\"67174915\" softBuildDate=\"20150101\""
        " kernelVer=\"305419896\" hardwareVer=\"16909056\" productName=\"IPC-1234\" channelCount=\"16\""
        " ipAddr2=\"192.168.7.9\" maskAddr2=\"255.255.255.128\" devActivated=\"1\"/>"
        "</notifyIPInfos>");
    const std::vector<Bytes> replies = Search(0x10004);
    ASSERT_EQ(replies.size(), 1u);

    Bytes want(240, 0);
    PutText(want, 0, "MHED");
    PutU32(want, 4, 0x10007);
    PutU32(want, 8, 2);
    PutText(want, 12, "frontdoor");
    PutBytes(want, 32, {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    PutU16(want, 38, 6036);
    PutBytes(want, 40, {10, 1, 2, 3});
    PutBytes(want, 44, {255, 255, 0, 0});
    PutBytes(want, 48, {10, 1, 0, 254});
    PutU32(want, 52, 67174915);  // 0x04010203: 4.1.2.3
    PutU32(want, 56, 20150101);
    PutU16(want, 60, 8080);
    PutU32(want, 64, 2);
    PutU32(want, 68, 8193);
    PutU32(want, 72, 305419896);
    PutU32(want, 80, 16909056);
    want.at(97) = 1;
    PutBytes(want, 112, {8, 8, 4, 4});
    PutBytes(want, 116, {1, 0, 0, 1});
    PutBytes(want, 128, {192, 168, 7, 9});
    PutBytes(want, 132, {255, 255, 255, 128});
    PutText(want, 196, "IPC-1234");
    EXPECT_EQ(replies[0], want);  // channelCount is not sent
}

// Names of the descriptions answered for a document (one search of version 0x10004).
struct DocCase {
    const char* what;
    std::string doc;
    std::vector<std::string> names;
};

TEST_F(NotifyFixture, WhichElementsBecomeDescriptions)
{
    const std::string m = "02:00:00:00:00:01";
    std::string six;
    for (int i = 0; i < 6; ++i) six += Info("D" + std::to_string(i), m);
    const std::vector<DocCase> cases = {
        {"count above 4 gives 4", "<notifyIPInfos count=\"6\">" + six + "</notifyIPInfos>", {"D0", "D1", "D2", "D3"}},
        {"count below the elements", "<notifyIPInfos count=\"2\">" + six + "</notifyIPInfos>", {"D0", "D1"}},
        {"other element names after the first info",
         "<notifyIPInfos count=\"3\"><info devName=\"A\"/><other devName=\"B\"/><x devName=\"C\"/></notifyIPInfos>",
         {"A", "B", "C"}},
        {"elements before the first info are skipped",
         "<notifyIPInfos count=\"2\"><x devName=\"X\"/><info devName=\"A\"/><y devName=\"B\"/></notifyIPInfos>",
         {"A", "B"}},
        {"fewer elements than count: the rest are zero",
         "<notifyIPInfos count=\"3\"><info devName=\"A\"/></notifyIPInfos>", {"A", "", ""}},
        {"no count", "<notifyIPInfos><info devName=\"A\"/></notifyIPInfos>", {}},
        {"count not a number", "<notifyIPInfos count=\"x\"><info devName=\"A\"/></notifyIPInfos>", {}},
        {"under a root of another name",
         "<host><notifyIPInfos count=\"1\"><info devName=\"A\"/></notifyIPInfos></host>", {"A"}},
        {"with a declaration",
         "<?xml version=\"1.0\"?><notifyIPInfos count=\"1\"><info devName=\"A\"/></notifyIPInfos>", {"A"}},
    };
    for (const DocCase& c : cases) {
        SCOPED_TRACE(c.what);
        engine = std::make_unique<CDevDovrel>();
        engine->SetSearchSendHookForTest(&NotifyFixture::SendHook, this);
        engine->SetNotifyReplyHookForTest(&NotifyFixture::ReplyHook, this);
        StartWith(c.doc);
        std::vector<std::string> names;
        for (const Bytes& r : Search(0x10004)) {
            ASSERT_EQ(r.size(), 240u);
            names.push_back(GetText(r, 12, 20));
        }
        EXPECT_EQ(names, c.names);
        engine->Stop_Notify();
    }
}

TEST_F(NotifyFixture, DescriptionsWithoutAnElementKeepTheirEarlierContents)
{
    StartWith("<notifyIPInfos count=\"2\">" + Info("A", "02:00:00:00:00:0A", "ipAddr=\"10.0.0.10\"") +
              Info("B", "02:00:00:00:00:0B", "ipAddr=\"10.0.0.11\"") + "</notifyIPInfos>");
    Update("<notifyIPInfos count=\"2\">" + Info("C", "02:00:00:00:00:0C") + "</notifyIPInfos>");
    std::vector<Bytes> r = Search();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(GetText(r[0], 12, 20), "C");
    EXPECT_EQ(GetU32(r[0], 40), 0u);  // an absent address reads 0
    EXPECT_EQ(GetText(r[1], 12, 20), "B");
    EXPECT_EQ(GetU32(r[1], 40), Addr(10, 0, 0, 11));
    EXPECT_EQ(r[1].at(37), 0x0B);

    // Documents without notifyIPInfos, or that do not parse, leave everything in force.
    for (const char* bad : {"<other count=\"1\"/>", "<notifyIPInfos count=\"1\">", "", "not xml"}) {
        SCOPED_TRACE(bad);
        Update(bad);
        r = Search();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(GetText(r[0], 12, 20), "C");
        EXPECT_EQ(GetText(r[1], 12, 20), "B");
    }
    // A count of 0 makes the host unfindable until the next update.
    Update("<notifyIPInfos count=\"0\">" + Info("D", "02:00:00:00:00:0D") + "</notifyIPInfos>");
    EXPECT_TRUE(Search().empty());
    Update("<notifyIPInfos count=\"1\"/>");
    r = Search();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(GetText(r[0], 12, 20), "C");
}

TEST_F(NotifyFixture, LongNamesAreCut)
{
    const std::string name25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
    const std::string product20 = "abcdefghijklmnopqrst";
    StartWith("<notifyIPInfos count=\"1\"><info devName=\"" + name25 + "\" productName=\"" + product20 +
              "\" MAC=\"02:00:00:00:00:01\" ipAddr=\"255.255.255.255\"/></notifyIPInfos>");
    const std::vector<Bytes> r = Search();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(GetText(r[0], 12, 20), name25.substr(0, 19));
    EXPECT_EQ(r[0].at(31), 0);  // the name's field ends with a zero; the MAC follows
    EXPECT_EQ(r[0].at(32), 0x02);
    EXPECT_EQ(GetText(r[0], 196, 16), product20.substr(0, 15));
    EXPECT_EQ(r[0].at(211), 0);
    EXPECT_EQ(GetText(r[0], 212, 28), "");  // no factory name
}

// One attribute's text and the reply bytes it gives.
struct AttrCase {
    std::string attrs;
    size_t off;
    std::vector<uint8_t> bytes;
};

TEST_F(NotifyFixture, AttributeTextsThatAreNotNumbersOrAddresses)
{
    const std::vector<AttrCase> cases = {
        {"ipAddr=\"300.1.1.1\"", 40, {0, 0, 0, 0}},
        {"ipAddr=\"10.1.1\"", 40, {0, 0, 0, 0}},
        {"maskAddr=\"mask\"", 44, {0, 0, 0, 0}},
        {"dns2=\"1.2.3.4.5\"", 116, {1, 2, 3, 4}},  // what follows the fourth number is not read
        {"netPort=\"70000\"", 38, {0x70, 0x11}},    // 70000 & 0xFFFF = 4464
        {"webPort=\"80x\"", 60, {80, 0}},
        {"devActivated=\"258\"", 97, {2}},
        {"devActivated=\"-1\"", 97, {0xFF}},
        {"softVer=\"abc\"", 52, {0, 0, 0, 0}},
        {"productType=\" 12\"", 68, {12, 0, 0, 0}},
        {"MAC=\"0:1:2:3:4:f\"", 32, {0, 1, 2, 3, 4, 0x0F}},
        // A MAC text that is not a MAC leaves the earlier MAC (02:00:00:00:00:99, below).
        {"MAC=\"02-11-22-33-44-55\"", 32, {0x02, 0, 0, 0, 0, 0x99}},
        {"", 32, {0x02, 0, 0, 0, 0, 0x99}},
    };
    for (const AttrCase& c : cases) {
        SCOPED_TRACE(c.attrs);
        engine = std::make_unique<CDevDovrel>();
        engine->SetSearchSendHookForTest(&NotifyFixture::SendHook, this);
        engine->SetNotifyReplyHookForTest(&NotifyFixture::ReplyHook, this);
        StartWith("<notifyIPInfos count=\"1\"><info MAC=\"02:00:00:00:00:99\"/></notifyIPInfos>");
        Update("<notifyIPInfos count=\"1\"><info " + c.attrs + "/></notifyIPInfos>");
        const std::vector<Bytes> r = Search();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(Bytes(r[0].begin() + static_cast<long>(c.off), r[0].begin() + static_cast<long>(c.off + c.bytes.size())),
                  c.bytes);
    }
}

TEST_F(NotifyFixture, OnlyRequestsOfVersion0x10004OrLaterAreAnswered)
{
    StartWith("<notifyIPInfos count=\"2\">" + Info("A", "02:00:00:00:00:01") + Info("B", "02:00:00:00:00:02") +
              "</notifyIPInfos>");
    for (bool fromRcvGroup : {false, true}) {
        SCOPED_TRACE(fromRcvGroup ? "answer group" : "send group");
        EXPECT_TRUE(Search(0x10003, fromRcvGroup).empty());
        EXPECT_TRUE(Search(0, fromRcvGroup).empty());
        for (uint32_t version : {0x10004u, 0x10008u, 0x20000u}) {
            const std::vector<Bytes> r = Search(version, fromRcvGroup);
            ASSERT_EQ(r.size(), 2u);
            // One reply per description, each naming that description's MAC (the pair sends a
            // search reply only through the adapter of bytes 32 to 37).
            EXPECT_EQ(r[0].at(37), 1);
            EXPECT_EQ(r[1].at(37), 2);
        }
    }
    // A search request of more than 140 bytes is answered the same way.
    Bytes longer = Request(1, 0x10008, 240);
    EXPECT_EQ(Deliver(longer, false).size(), 2u);
    // Before any description, and without the role, nothing is answered.
    engine->Stop_Notify();
    EXPECT_TRUE(Search().empty());
}

TEST_F(NotifyFixture, InfoCallbackGetsAZeroed8192ByteBufferThatItMayFillWholly)
{
    bool zeroed = false;
    int gotSize = 0;
    infoAction = [&](char* buf, int size) {
        gotSize = size;
        zeroed = true;
        for (int i = 0; i < size; ++i) zeroed = zeroed && buf[i] == 0;
        std::memset(buf, 'x', static_cast<size_t>(size));  // no NUL anywhere
    };
    StartWith("");
    EXPECT_EQ(gotSize, 8192);
    EXPECT_TRUE(zeroed);
    EXPECT_TRUE(Search().empty());

    // A document that fills the buffer but one byte is still read whole.
    std::string doc = "<notifyIPInfos count=\"1\"><info devName=\"A\"/></notifyIPInfos>";
    doc += std::string(8191 - doc.size(), ' ');
    infoAction = [&](char* buf, int size) { std::memcpy(buf, doc.data(), std::min<size_t>(doc.size(), size)); };
    engine->UpdateReplySearch();
    const std::vector<Bytes> r = Search();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(GetText(r[0], 12, 20), "A");
}

TEST_F(NotifyFixture, UpdateWritesTheDocumentLine)
{
    const std::string document = "<notifyIPInfos count=\"1\"><info devName=\"A\"/></notifyIPInfos>";
    TakeStdout();
    StartWith(document);
    const std::string out = TakeStdout();
    EXPECT_EQ(out, "[CDevDovrel::UpdateReplySearch] buffer:" + document + "w \n ");
}

// ---- Requests addressed to the host --------------------------------------------------------------

struct GroupCase {
    uint32_t command;
    uint32_t version;
    bool fromRcvGroup;
    bool reaches;
};

TEST_F(NotifyFixture, GroupAndVersionRulesOfEachRequest)
{
    RegisterAll();
    StartWith("");
    const std::vector<GroupCase> cases = {
        // set IP: 0x10004 or later, answer group only
        {3, 0x10004, true, true},     {3, 0x10008, true, true},     {3, 0x10003, true, false},
        {3, 0x10008, false, false},
        // set MAC: 0x10004 or later, either group
        {4, 0x10004, true, true},     {4, 0x10008, false, true},    {4, 0x10003, true, false},
        {4, 0x10003, false, false},
        // restore default: 0x10004 or later, answer group only
        {23, 0x10004, true, true},    {23, 0x10008, false, false},  {23, 0x10003, true, false},
        // telnet: any version, answer group only
        {100, 0x10008, true, true},   {100, 0x10003, true, true},   {100, 0, true, true},
        {100, 0x10008, false, false}, {101, 0x10003, true, true},   {101, 0x10008, false, false},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE("command " + std::to_string(c.command) + " version " + std::to_string(c.version) +
                     (c.fromRcvGroup ? " answer group" : " send group"));
        const size_t before = setIPCalls.size() + setMacCalls.size() + restoreCalls.size() + telnetCalls.size();
        const size_t size = c.command == 4 ? 172 : 140;
        Bytes msg = Request(c.command, c.version, size);
        PutBytes(msg, 32, {0x02, 0, 0, 0, 0, 0x42});
        EXPECT_TRUE(Deliver(msg, c.fromRcvGroup).empty());  // no answer to any of them
        const size_t after = setIPCalls.size() + setMacCalls.size() + restoreCalls.size() + telnetCalls.size();
        EXPECT_EQ(after - before, c.reaches ? 1u : 0u);
        if (c.reaches && (c.command == 100 || c.command == 101)) {
            EXPECT_EQ(telnetCalls.back().on, c.command == 100);
        }
    }
    EXPECT_EQ(setIPCalls.size(), 2u);
    EXPECT_EQ(setMacCalls.size(), 2u);
    EXPECT_EQ(restoreCalls.size(), 1u);
    EXPECT_EQ(telnetCalls.size(), 4u);

    // Without callbacks the requests are dropped.
    engine->Register_SetMac(nullptr);
    engine->Register_RestorDefault(nullptr);
    engine->Register_OpTelnet(nullptr);
    engine->Start_Notify(&InfoCb, nullptr);
    for (uint32_t command : {3u, 4u, 23u, 100u, 101u}) Deliver(Request(command, 0x10008, 172), true);
    EXPECT_EQ(setIPCalls.size() + setMacCalls.size() + restoreCalls.size() + telnetCalls.size(), 9u);
}

TEST_F(NotifyFixture, RequestFieldsReachTheCallbacks)
{
    RegisterAll();
    StartWith("");
    CorveltSetLogLevelForTest(CLogWrapper::LOG_LEVEL_ALL);
    std::vector<std::string> logLines;
    std::mutex logLock;
    CorveltSetLogSinkForTest([&](const char* line) {
        std::lock_guard<std::mutex> g(logLock);
        logLines.emplace_back(line);
    });
    TakeStdout();

    // A credential that fills its 28 bytes, followed by non-zero DNS bytes: the host reads
    // exactly the 28 bytes as text.
    const std::string full = "QUJDREVGR0hJSktMTU5PUFFSU1RV";  // 28 characters
    ASSERT_EQ(full.size(), 28u);
    Bytes setIP = Request(3, 0x10008);
    PutBytes(setIP, 32, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    PutBytes(setIP, 40, {10, 99, 1, 50});
    PutBytes(setIP, 44, {255, 255, 255, 0});
    PutBytes(setIP, 48, {10, 99, 1, 254});
    PutText(setIP, 84, full);
    PutBytes(setIP, 112, {9, 9, 9, 9});
    PutBytes(setIP, 116, {149, 112, 112, 112});
    setIP.at(138) = 1;  // DHCP: not passed on
    Deliver(setIP, true);
    ASSERT_EQ(setIPCalls.size(), 1u);
    const SetIPCall& s = setIPCalls[0];
    EXPECT_EQ(s.mac, Bytes({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(s.ip, Addr(10, 99, 1, 50));
    EXPECT_EQ(s.mask, Addr(255, 255, 255, 0));
    EXPECT_EQ(s.gateway, Addr(10, 99, 1, 254));
    EXPECT_EQ(s.dns1, Addr(9, 9, 9, 9));
    EXPECT_EQ(s.dns2, Addr(149, 112, 112, 112));
    EXPECT_EQ(s.credential, full);

    // The Base64 text form, NUL-ended inside the field ("c2VjcmV0" is Base64 of "secret").
    Bytes setIP2 = Request(3, 0x10004);
    PutText(setIP2, 84, "c2VjcmV0");
    PutBytes(setIP2, 112, {1, 1, 1, 1});
    Deliver(setIP2, true);
    ASSERT_EQ(setIPCalls.size(), 2u);
    EXPECT_EQ(setIPCalls[1].credential, "c2VjcmV0");

    Bytes setMac = Request(4, 0x10008, 172);
    PutBytes(setMac, 32, {0x02, 1, 2, 3, 4, 5});
    PutBytes(setMac, 40, {0x02, 6, 7, 8, 9, 10});
    Deliver(setMac, false);
    ASSERT_EQ(setMacCalls.size(), 1u);
    EXPECT_EQ(setMacCalls[0].curMac, Bytes({0x02, 1, 2, 3, 4, 5}));
    EXPECT_EQ(setMacCalls[0].newMac, Bytes({0x02, 6, 7, 8, 9, 10}));

    Bytes restore = Request(23, 0x10008);
    PutBytes(restore, 32, {0x02, 0xDE, 0xAD, 0xBE, 0xEF, 0});
    Deliver(restore, true);
    ASSERT_EQ(restoreCalls.size(), 1u);
    EXPECT_EQ(restoreCalls[0], Bytes({0x02, 0xDE, 0xAD, 0xBE, 0xEF, 0}));

    for (uint32_t command : {100u, 101u}) {
        Bytes telnet = Request(command, 0x10003);
        PutBytes(telnet, 32, {0x02, 0, 0, 0, 0, static_cast<uint8_t>(command)});
        PutText(telnet, 84, full);
        PutText(telnet, 112, "TRAILING");
        Deliver(telnet, true);
    }
    ASSERT_EQ(telnetCalls.size(), 2u);
    EXPECT_EQ(telnetCalls[0].mac, Bytes({0x02, 0, 0, 0, 0, 100}));
    EXPECT_TRUE(telnetCalls[0].on);
    EXPECT_EQ(telnetCalls[0].credential, full);
    EXPECT_FALSE(telnetCalls[1].on);
    EXPECT_EQ(telnetCalls[1].credential, full);

    // No credential in any diagnostic or output line.
    const std::string out = TakeStdout();
    CorveltSetLogSinkForTest(nullptr);
    CorveltReloadLogLevelForTest();
    EXPECT_EQ(out.find(full.substr(0, 8)), std::string::npos);
    EXPECT_EQ(out.find("c2VjcmV0"), std::string::npos);
    std::lock_guard<std::mutex> g(logLock);
    for (const std::string& line : logLines) {
        EXPECT_EQ(line.find(full.substr(0, 8)), std::string::npos) << line;
        EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
    }
}

// ---- Stop and the use count ------------------------------------------------------------------------

TEST_F(NotifyFixture, StopClearsTheRoleButKeepsTheSetMacCallback)
{
    RegisterAll();
    StartWith("<notifyIPInfos count=\"1\">" + Info("A", "02:00:00:00:00:01") + "</notifyIPInfos>");
    ASSERT_EQ(Search().size(), 1u);
    const int infoBefore = infoCalls;

    engine->Stop_Notify();
    EXPECT_TRUE(Search().empty());             // count 0
    engine->UpdateReplySearch();               // info callback cleared
    EXPECT_EQ(infoCalls, infoBefore);
    EXPECT_TRUE(Search().empty());
    Bytes setIP = Request(3, 0x10008);
    Deliver(setIP, true);
    Deliver(Request(23, 0x10008), true);
    Deliver(Request(100, 0x10008), true);
    Deliver(Request(101, 0x10008), true);
    Deliver(Request(4, 0x10008, 172), false);
    EXPECT_TRUE(setIPCalls.empty());
    EXPECT_TRUE(restoreCalls.empty());         // registered, then cleared by the stop
    EXPECT_TRUE(telnetCalls.empty());
    EXPECT_EQ(setMacCalls.size(), 1u);         // kept

    // A new start does not bring the cleared callbacks back, and a stop without a role clears
    // what it clears all the same.
    StartWith("<notifyIPInfos count=\"1\">" + Info("B", "02:00:00:00:00:02") + "</notifyIPInfos>");
    Deliver(Request(23, 0x10008), true);
    EXPECT_TRUE(restoreCalls.empty());
    engine->Stop_Notify();
    engine->Register_OpTelnet(&TelnetCb);
    engine->Stop_Notify();
    Deliver(Request(100, 0x10008), true);
    EXPECT_TRUE(telnetCalls.empty());
    Deliver(Request(4, 0x10008, 172), true);
    EXPECT_EQ(setMacCalls.size(), 2u);
}

void NoXml(char*, char*, int, const char*, void*, const char*) {}
void NoInfo(char*, char*, int, const _deviceInfo*, void*, const char*) {}

TEST_F(NotifyFixture, TheRoleIsOneUserOfTheSearchPair)
{
    // A stop without a role takes no use away: a later first search still opens the pair.
    engine->Stop_Notify();
    EXPECT_EQ(engine->GetSearchPairUse(), 0);
    ASSERT_TRUE(engine->Start_Search(1, &NoXml, &NoInfo, nullptr, 10));
    EXPECT_EQ(engine->GetSearchPairUse(), 1);
    EXPECT_TRUE(engine->IsSearchPairOpen());
    engine->Stop_Notify();
    EXPECT_EQ(engine->GetSearchPairUse(), 1);
    EXPECT_TRUE(engine->IsSearchPairOpen());
    ASSERT_TRUE(engine->Stop_Search(1));
    EXPECT_EQ(engine->GetSearchPairUse(), 0);
    EXPECT_FALSE(engine->IsSearchPairOpen());

    // Started twice, the role still holds one use, which one stop gives back.
    StartWith("");
    StartWith("");
    EXPECT_EQ(engine->GetSearchPairUse(), 1);
    EXPECT_TRUE(engine->IsSearchPairOpen());
    ASSERT_TRUE(engine->Start_Search(2, &NoXml, &NoInfo, nullptr, 10));
    EXPECT_EQ(engine->GetSearchPairUse(), 2);
    engine->Stop_Notify();
    EXPECT_EQ(engine->GetSearchPairUse(), 1);
    EXPECT_TRUE(engine->IsSearchPairOpen());
    ASSERT_TRUE(engine->Stop_Search(2));
    EXPECT_EQ(engine->GetSearchPairUse(), 0);
    EXPECT_FALSE(engine->IsSearchPairOpen());

    // Start_Notify without an info callback opens the pair and asks for nothing.
    EXPECT_TRUE(engine->Start_Notify(nullptr, nullptr));
    EXPECT_EQ(engine->GetSearchPairUse(), 1);
    EXPECT_EQ(infoCalls, 2);
    engine->Stop_Notify();
    EXPECT_EQ(engine->GetSearchPairUse(), 0);
}

// ---- Host callbacks, locks and nested calls ----------------------------------------------------

// Calls that need every engine lock, run on another thread; true when they finished in time
// (they cannot while the calling thread holds one of those locks).
bool OtherThreadGetsEveryLock(CDevDovrel* engine, uint32_t handle)
{
    auto done = std::async(std::launch::async, [engine, handle] {
        engine->Start_Search(handle, &NoXml, &NoInfo, nullptr, 10);
        engine->GetDeviceCount();
        engine->Stop_Search(handle);
        Bytes search = Request(1, 0x10008);  // takes the descriptions' lock
        const uint8_t mac[6] = {};
        engine->OnRecvMsg(reinterpret_cast<char*>(search.data()), 140, "e1", false, 0, mac);
    });
    return done.wait_for(30s) == std::future_status::ready;
}

TEST_F(NotifyFixture, HostCallbacksRunWithoutLocksInsideAReportScope)
{
    RegisterAll();
    std::atomic<int> checked{0};
    std::atomic<bool> allFree{true};
    std::atomic<bool> allInReport{true};
    std::atomic<uint32_t> handle{100};
    auto check = [&] {
        allInReport = allInReport && IsInDeviceReport();
        allFree = allFree && OtherThreadGetsEveryLock(engine.get(), ++handle);
        ++checked;
    };
    infoAction = [&](char* buf, int) {
        check();
        std::strcpy(buf, "<notifyIPInfos count=\"1\"><info devName=\"A\"/></notifyIPInfos>");
    };
    hostAction = check;
    StartWith("");  // info callback on the host thread, from Start_Notify
    engine->UpdateReplySearch();
    Deliver(Request(3, 0x10008), true);
    Deliver(Request(4, 0x10008, 172), false);
    Deliver(Request(23, 0x10008), true);
    Deliver(Request(100, 0x10008), true);
    EXPECT_EQ(checked.load(), 6);
    EXPECT_TRUE(allInReport.load());
    EXPECT_TRUE(allFree.load());
    EXPECT_FALSE(IsInDeviceReport());
}

TEST_F(NotifyFixture, CallbacksMayCallTheLibrary)
{
    RegisterAll();
    StartWith("<notifyIPInfos count=\"1\">" + Info("old", "02:00:00:00:00:01") + "</notifyIPInfos>");

    // A host that changes its address in the set-IP callback and updates its description there.
    hostAction = [&] {
        {
            std::lock_guard<std::mutex> g(lock);
            doc = "<notifyIPInfos count=\"1\">" + Info("new", "02:00:00:00:00:01") + "</notifyIPInfos>";
        }
        engine->UpdateReplySearch();
    };
    Deliver(Request(3, 0x10008), true);
    std::vector<Bytes> r = Search();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(GetText(r[0], 12, 20), "new");

    // A host that ends the role from a callback on a receive thread: the pair is closed later,
    // off that thread.
    hostAction = [&] { engine->Stop_Notify(); };
    std::thread receive([&] { Deliver(Request(100, 0x10008), true); });
    receive.join();
    EXPECT_EQ(engine->GetSearchPairUse(), 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (engine->IsSearchPairOpen() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(engine->IsSearchPairOpen());
    EXPECT_TRUE(Search().empty());
}

// ---- Concurrency -------------------------------------------------------------------------------------

// Set A: two descriptions "A0", "A1"; set B: three, "B0" to "B2". Each description's address
// and product name repeat its name, so a reply mixed from two sets shows.
std::string DescriptionSet(char set, int count)
{
    std::string d = "<notifyIPInfos count=\"" + std::to_string(count) + "\">";
    for (int i = 0; i < count; ++i) {
        const std::string name = std::string(1, set) + std::to_string(i);
        d += "<info devName=\"" + name + "\" productName=\"" + name + "\" MAC=\"02:00:00:00:00:0" + std::to_string(i) +
             "\" ipAddr=\"10." + std::to_string(set) + ".0." + std::to_string(i) + "\"/>";
    }
    return d + "</notifyIPInfos>";
}

TEST_F(NotifyFixture, AnswersNeverMixTwoDescriptionSets)
{
    StartWith(DescriptionSet('A', 2));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> receivers;
    for (int t = 0; t < 4; ++t) {
        receivers.emplace_back([&] {
            while (!stop.load()) {
                const std::vector<Bytes> r = Search();
                if (r.size() != 2 && r.size() != 3) {
                    ++bad;
                    continue;
                }
                const char set = r.size() == 2 ? 'A' : 'B';
                for (size_t i = 0; i < r.size(); ++i) {
                    const std::string name = std::string(1, set) + std::to_string(i);
                    if (GetText(r[i], 12, 20) != name || GetText(r[i], 196, 16) != name ||
                        GetU32(r[i], 40) != Addr(10, static_cast<uint8_t>(set), 0, static_cast<uint8_t>(i)) ||
                        r[i].at(37) != static_cast<uint8_t>(i))
                        ++bad;
                }
                ++answered;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) Update(DescriptionSet(i % 2 == 0 ? 'B' : 'A', i % 2 == 0 ? 3 : 2));
    while (answered.load() < 100) std::this_thread::sleep_for(1ms);
    stop = true;
    for (std::thread& t : receivers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(NotifyFixture, ConcurrentStartsAndStopsKeepOneUse)
{
    ASSERT_TRUE(engine->Start_Search(1, &NoXml, &NoInfo, nullptr, 10));
    std::atomic<int> outOfRange{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if ((i + t) % 2 == 0) {
                    engine->Start_Notify(&InfoCb, &SetIPCb);
                } else {
                    engine->Stop_Notify();
                }
                const int use = engine->GetSearchPairUse();
                if (use < 1 || use > 2) ++outOfRange;
            }
        });
    }
    for (std::thread& t : hosts) t.join();
    EXPECT_EQ(outOfRange.load(), 0);
    engine->Stop_Notify();
    EXPECT_EQ(engine->GetSearchPairUse(), 1);
    ASSERT_TRUE(engine->Stop_Search(1));
    EXPECT_EQ(engine->GetSearchPairUse(), 0);
    EXPECT_FALSE(engine->IsSearchPairOpen());
}

}  // namespace
