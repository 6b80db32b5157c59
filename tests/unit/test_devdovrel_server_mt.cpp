// The engine's server roles without a network: the server pair is replaced by the send hook,
// announcements and queries are handed to the dispatcher as the receive threads would, and the
// ageing step is run at chosen library times. Announcements are built here byte by byte from
// the wire table; one announcement of the engine and the GUID texts are checked against Python's
// struct and uuid modules.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "devdovrel.h"
#include "devicereport.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kWaitMs = 30000;  // real-time deadline for one expected event

uint32_t Addr(const char* dotted)
{
    // Zero-initialised, so a text that inet_pton refuses gives 0. The result is in network byte
    // order, the form in which OnRecvMsg gets the adapter address here.
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

std::string Hex(const std::vector<char>& bytes)
{
    std::string s;
    char b[3];
    for (char c : bytes) {
        // The cast matters where char is signed: 0xA0 would be widened to ffffffa0 and, cut to two
        // characters by the buffer, printed as "ff".
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
        s += b;
    }
    return s;
}

// Output of /usr/bin/python3 -c script arg.
std::string Python(const std::string& script, const std::string& arg)
{
    // The script goes between single quotes and so must not contain one itself. arg is not quoted,
    // which suits the plain hex digits passed here.
    std::string cmd = "/usr/bin/python3 -c '" + script + "' " + arg;
    FILE* p = popen(cmd.c_str(), "r");
    // An empty result cannot equal an expected line, so a missing Python shows up as a failed
    // comparison.
    if (p == nullptr) return "";
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// ---- Wire side, written from the message table --------------------------------------------

struct Server {
    // The contents of one announcement, with defaults for an ordinary server; tests change the
    // members they need. The guid member holds wire bytes, where the first three groups are
    // little-endian, so 00 11 22 33 reads as 33221100 in the text.
    uint8_t used = 1;
    uint8_t guid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    std::string ip = "10.0.1.5";  // raw field bytes; 64 characters fill the field
    uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    uint16_t port = 6001;
    uint32_t type = 1;
    std::string version = "1.0.0";  // 76 characters fill the field
};

void PutLe(std::vector<char>& b, size_t off, uint64_t v, int width)
{
    // Writes the low width bytes, lowest first, without a bounds check: port 6001 is 0x1771 and
    // becomes 71 17.
    for (int i = 0; i < width; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::vector<char> Announcement(const Server& s)
{
    // A zeroed buffer of the exact announcement length, so the padding at 13 to 15, the unused
    // rest of the texts and the tail from 184 on are zero without being written.
    std::vector<char> b(196, 0);
    std::memcpy(b.data(), "MHED", 4);
    PutLe(b, 4, 0x20000, 4);
    // 25 is the command of an announcement; Query below uses 24.
    PutLe(b, 8, 25, 4);
    b[12] = static_cast<char>(s.used);
    std::memcpy(&b[16], s.guid, 16);
    // Copies the characters without adding a zero. A shorter text ends at the zeros of the buffer,
    // one of 64 characters has no end mark, and characters beyond 64 are dropped so they cannot
    // run into the MAC at 96.
    std::memcpy(&b[32], s.ip.data(), std::min<size_t>(s.ip.size(), 64));
    std::memcpy(&b[96], s.mac, 6);
    PutLe(b, 102, s.port, 2);
    PutLe(b, 104, s.type, 4);
    std::memcpy(&b[108], s.version.data(), std::min<size_t>(s.version.size(), 76));
    return b;
}

// A query is a header followed by zeros. Version and size are parameters because the tests vary
// them: 140 bytes is the shortest query that gets an answer. size must be at least 12 for the
// header.
std::vector<char> Query(uint32_t version = 0x20000, size_t size = 140)
{
    std::vector<char> b(size, 0);
    std::memcpy(b.data(), "MHED", 4);
    PutLe(b, 4, version, 4);
    PutLe(b, 8, 24, 4);
    return b;
}

uint32_t GetLe(const std::vector<char>& b, size_t off, int width)
{
    uint32_t v = 0;
    // The inner cast keeps a negative char from being sign-extended, which would set the bits of
    // the higher bytes. width may be 4 at most.
    for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[off + i])) << (8 * i);
    return v;
}

// Reads a text up to its zero or up to the field width, so a field that is completely filled is
// not read past its end.
std::string FieldText(const std::vector<char>& b, size_t off, size_t width)
{
    size_t n = 0;
    while (n < width && b[off + n] != '\0') ++n;
    return std::string(&b[off], n);
}

// ---- Host side ------------------------------------------------------------------------------

struct ServerReport {
    std::string mac;
    int state = 0;
    std::string xml;
    void* user = nullptr;
    bool inReport = false;  // made inside a CDeviceReportScope
    uint64_t tick = 0;      // library time of the report
};

// One datagram that the engine gave to the send hook; announcement tells an answer from a query.
// The tick is library time, so the distance between queries can be checked at any time scale.
struct Sent {
    std::vector<char> bytes;
    bool announcement = false;
    uint64_t tick = 0;
};

// The text of a child element of the document's root ("" when missing).
std::string DocText(const std::string& xml, const char* name)
{
    tinyxml2::XMLDocument doc;
    // A broken document gives a marker of its own, so it cannot be mistaken for an element that is
    // missing or empty.
    if (doc.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS || doc.RootElement() == nullptr) return "<bad>";
    const tinyxml2::XMLElement* e = doc.RootElement()->FirstChildElement(name);
    return e != nullptr && e->GetText() != nullptr ? e->GetText() : "";
}

// Runs one engine with both send paths replaced and records what it sends and reports. The
// callbacks may run on threads of the engine, so `lock` guards the lists, the notify settings and
// the nested functions. Those functions are copied under the lock and called after it is released,
// because they call back into the engine, which can re-enter the same callbacks on the same
// thread.
class ServerRoles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The time scale belongs to the library and not to one engine, so each test sets it at the
        // start and TearDown puts it back.
        CorveltSetTimeScaleForTest(1);
        engine = std::make_unique<CDevDovrel>();
        // Set before a role starts, so that even the first query goes to the hook and not to a
        // socket.
        engine->SetServerSendHookForTest(&SendHook, this);
        engine->SetSearchSendHookForTest(&SearchHook, this);
    }
    void TearDown() override
    {
        // The hooks may refer to a test's locals: none is called after its test.
        SetOnQuery(nullptr);
        SetOnReport(nullptr);
        SetOnNotify(nullptr);
        // Destroyed here and not left to the member destructors: engine is the first member
        // declared, so it would go last, when the mutex and the lists that its callbacks use are
        // already gone.
        engine.reset();
        CorveltSetTimeScaleForTest(1);
    }

    static bool SendHook(void* user, const char* buf, int len, bool announcement)
    {
        auto* self = static_cast<ServerRoles*>(user);
        std::function<void()> onQuery;
        {
            std::lock_guard<std::mutex> g(self->lock);
            self->sent.push_back(Sent{std::vector<char>(buf, buf + len), announcement, CorveltTickMs()});
            // A copy, because onQuery usually announces a server, which leads to OnServer and to
            // the same non-recursive mutex; calling it with the lock held would deadlock.
            onQuery = self->onQuery;
        }
        self->cond.notify_all();
        // An answer of the notify role must not trigger it; onQuery plays a server that hears a
        // query.
        if (!announcement && onQuery) onQuery();
        return true;
    }
    // Swallows the device search datagrams, so the Start_Search made inside a callback does not
    // reach the network either.
    static bool SearchHook(void*, const char*, int) { return true; }

    static void OnServer(char* mac, int state, const char* xml, void* user)
    {
        auto* self = static_cast<ServerRoles*>(user);
        ServerReport r;
        // A std::string must not be built from a null pointer, so null text is recorded as empty.
        r.mac = mac != nullptr ? mac : "";
        r.state = state;
        r.xml = xml != nullptr ? xml : "";
        r.user = user;
        // Taken here, inside the callback, since the scope that it tells about ends when the
        // report does.
        r.inReport = IsInDeviceReport();
        r.tick = CorveltTickMs();
        std::function<void(const ServerReport&)> nested;
        {
            std::lock_guard<std::mutex> g(self->lock);
            // Recorded before the nested function runs, so a test that waits on something the
            // nested function does already finds this report.
            self->reports.push_back(r);
            nested = self->onReport;
        }
        self->cond.notify_all();
        if (nested) nested(r);
    }

    static bool OnNotify(char* buf, int size, void* user)
    {
        auto* self = static_cast<ServerRoles*>(user);
        std::string doc;
        bool ret;
        bool fill;
        std::function<void()> nested;
        {
            std::lock_guard<std::mutex> g(self->lock);
            ++self->notifyCalls;
            self->notifySize = size;
            self->notifyBufferZero = true;
            // Must come before the buffer is written: it shows that the engine hands over a buffer
            // of zeros and not the text of an earlier query.
            for (int i = 0; i < size; ++i) self->notifyBufferZero = self->notifyBufferZero && buf[i] == 0;
            self->notifyInReport = IsInDeviceReport();
            doc = self->notifyDoc;
            ret = self->notifyResult;
            nested = self->onNotify;
            fill = self->notifyFill;
        }
        if (fill) {
            // Leaves no end mark, so the engine has to find the end by the size it passed.
            std::memset(buf, 'x', static_cast<size_t>(size));  // no NUL anywhere
        } else {
            // No zero is added after the text. The end mark is the zeroed buffer that was checked
            // above, and the copy is limited to the size the engine gave.
            std::memcpy(buf, doc.data(), std::min<size_t>(doc.size(), static_cast<size_t>(size)));
        }
        // Runs before the return, so a role stopped here is stopped while its own callback is
        // still active.
        if (nested) nested();
        return ret;
    }
    // Another host callback, to tell which one the role calls.
    static bool OnNotifyOther(char* buf, int size, void* user)
    {
        auto* self = static_cast<ServerRoles*>(user);
        {
            std::lock_guard<std::mutex> g(self->lock);
            // Counts apart from notifyCalls, so a test can tell the old callback from its
            // replacement.
            ++self->otherNotifyCalls;
        }
        const char doc[] = "<notifyServerInfos><used>true</used><port>1</port></notifyServerInfos>";
        // sizeof includes the closing zero of the literal.
        std::memcpy(buf, doc, std::min<size_t>(sizeof doc, static_cast<size_t>(size)));
        return true;
    }

    // Hands an announcement to the dispatcher on the calling thread. Tests read Reports() straight
    // afterwards, so they depend on the report being made before OnRecvMsg returns.
    void Announce(const Server& s, const char* nic = "eth0", uint32_t nicIp = 0)
    {
        std::vector<char> b = Announcement(s);
        engine->OnRecvMsg(b.data(), static_cast<int>(b.size()), nic, true, nicIp, s.mac);
    }
    // nicIp and nicMac describe the adapter that heard the query. The answer carries them as the
    // server's own ip and mac, which the notify tests check.
    void SendQuery(uint32_t nicIp, const uint8_t* nicMac, bool fromAnswerGroup = false, uint32_t version = 0x20000,
                   size_t size = 140)
    {
        std::vector<char> q = Query(version, size);
        engine->OnRecvMsg(q.data(), static_cast<int>(q.size()), "eth0", fromAnswerGroup, nicIp, nicMac);
    }

    // Returns a copy, so the caller can walk through it while threads of the engine add more
    // reports.
    std::vector<ServerReport> Reports()
    {
        std::lock_guard<std::mutex> g(lock);
        return reports;
    }
    std::vector<Sent> SentOf(bool announcement)
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.announcement == announcement) out.push_back(s);
        return out;
    }
    // The predicate runs with `lock` held, so it must look at the members directly or use
    // CountLocked. Reports() or SentOf() would lock the mutex a second time. It is evaluated again
    // when something is sent or reported, so it should depend on such events.
    bool WaitFor(const std::function<bool()>& pred, int timeoutMs = kWaitMs)
    {
        std::unique_lock<std::mutex> g(lock);
        return cond.wait_for(g, std::chrono::milliseconds(timeoutMs), pred);
    }
    // Polls a condition that no callback signals (role state changed by the worker).
    static bool Eventually(const std::function<bool()>& pred, int timeoutMs = kWaitMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The three settings change together under the lock, so a callback cannot see the new document
    // with the old result.
    void SetNotifyDoc(const std::string& doc, bool result = true, bool fill = false)
    {
        std::lock_guard<std::mutex> g(lock);
        notifyDoc = doc;
        notifyResult = result;
        notifyFill = fill;
    }
    void SetOnReport(std::function<void(const ServerReport&)> f)
    {
        std::lock_guard<std::mutex> g(lock);
        onReport = std::move(f);
    }
    void SetOnNotify(std::function<void()> f)
    {
        std::lock_guard<std::mutex> g(lock);
        onNotify = std::move(f);
    }
    void SetOnQuery(std::function<void()> f)
    {
        std::lock_guard<std::mutex> g(lock);
        onQuery = std::move(f);
    }
    // Datagrams sent of one kind; `lock` held (for WaitFor predicates).
    size_t CountLocked(bool announcement) const
    {
        size_t n = 0;
        for (const Sent& s : sent) n += s.announcement == announcement ? 1 : 0;
        return n;
    }

    // Owned through a pointer so that TearDown, or a test, can destroy it while the members below
    // still exist.
    std::unique_ptr<CDevDovrel> engine;
    std::mutex lock;
    std::condition_variable cond;
    std::vector<Sent> sent;
    std::vector<ServerReport> reports;
    std::function<void()> onQuery;                        // called after a query was sent
    std::function<void(const ServerReport&)> onReport;    // called inside a server report
    std::function<void()> onNotify;                       // called inside the notify callback
    std::string notifyDoc = "<notifyServerInfos><used>true</used></notifyServerInfos>";
    bool notifyResult = true;
    bool notifyFill = false;
    int notifyCalls = 0;
    int otherNotifyCalls = 0;
    int notifySize = 0;
    bool notifyBufferZero = false;
    bool notifyInReport = false;
};

const char kGuid0Text[] = "{33221100-5544-7766-8899-AABBCCDDEEFF}";  // python3: uuid.UUID(bytes_le=00 11 .. ff)

// ---- Search-server role ---------------------------------------------------------------------

TEST_F(ServerRoles, SilenceOfMoreThan10000MsIsGoneAndNotBefore)
{
    ASSERT_TRUE(engine->Start_Search_Server(&OnServer, this));
    Server s;
    Announce(s);
    // These must make no report, which the count of 1 below proves, yet each one renews the time
    // the server was last heard.
    for (int i = 0; i < 3; ++i) Announce(s);  // the same record again: nothing new
    // The engine notes the time of the last announcement itself. Reading the clock before and
    // after it brackets that moment, so the limits below hold however long the call took.
    const uint64_t t0 = CorveltTickMs();
    Announce(s);
    const uint64_t t1 = CorveltTickMs();
    ASSERT_EQ(1u, Reports().size());
    EXPECT_EQ(DEV_STATE_ONLINE, Reports()[0].state);

    // The last announcement was heard at some time in [t0, t1].
    struct Row {
        // Times at which the server must still be known. The first is at most 10000 ms after the
        // last announcement, and the limit is more than 10000. The second lies before it, where an
        // unsigned difference would wrap to a huge value. In the third the difference is about
        // 2^32 + 100, whose low 32 bits are about 100.
        const char* what;
        uint64_t now;
    } kept[] = {
        {"exactly 10000 ms after it", t0 + 10000},
        {"a time before it", t0 - 1},
        {"a difference that is small again in 32 bits", t1 + (uint64_t(1) << 32) + 100},
    };
    for (const Row& r : kept) {
        // Runs the ageing step at a chosen time, so the test need not wait ten seconds.
        engine->AgeServers(r.now);
        EXPECT_EQ(1u, engine->GetServerCount()) << r.what;
    }
    EXPECT_EQ(1u, Reports().size());

    // The announcement was heard at t1 at the latest, so the silence is at least 10001 ms.
    engine->AgeServers(t1 + 10001);
    EXPECT_EQ(0u, engine->GetServerCount());
    std::vector<ServerReport> r = Reports();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(DEV_STATE_OFFLINE, r[1].state);
    EXPECT_EQ(kGuid0Text, DocText(r[1].xml, "id"));
    engine->AgeServers(t1 + 20000);
    EXPECT_EQ(2u, Reports().size());  // reported gone once

    // Ageing removed the record completely, so the same bytes count as a new server and are
    // ONLINE, not CHANGED.
    Announce(s);  // heard again: new again
    r = Reports();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(DEV_STATE_ONLINE, r[2].state);
    engine->Stop_SearchServer();
}

TEST_F(ServerRoles, ChangedRecordIsReportedChangedOnce)
{
    ASSERT_TRUE(engine->Start_Search_Server(&OnServer, this));
    Server s;
    Announce(s);
    Server changed = s;
    changed.version = "1.0.1";
    Announce(changed);
    // The changed record is now the known one, so repeating it reports nothing.
    Announce(changed);
    Server trailing = changed;  // a byte after the version's NUL differs: the record differs
    // The length 7 is needed to get "1.0.1", the zero and the z into the string; without it the
    // literal would end at the zero. The text in the report stays "1.0.1", so the comparison must
    // cover the raw bytes of the record.
    trailing.version = std::string("1.0.1\0z", 7);
    Announce(trailing);
    std::vector<ServerReport> r = Reports();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(DEV_STATE_ONLINE, r[0].state);
    EXPECT_EQ(DEV_STATE_CHANGED, r[1].state);
    EXPECT_EQ("1.0.1", DocText(r[1].xml, "version"));
    EXPECT_EQ(DEV_STATE_CHANGED, r[2].state);
    EXPECT_EQ(1u, engine->GetServerCount());
    engine->Stop_SearchServer();
}

TEST_F(ServerRoles, ServerAnsweringEvery3000MsIsReportedOnceThenGoneAfterSilence)
{
    // Library time runs 20 times faster: the 3000 ms between queries take 150 ms and the 10000 ms
    // of silence half a second.
    CorveltSetTimeScaleForTest(20);
    std::atomic<bool> answering{true};
    std::atomic<uint64_t> lastAnswer{0};
    std::atomic<int> answers{0};
    Server s;
    // Called from SendHook, so the server answers each query at once on the thread that sent it.
    SetOnQuery([&] {
        if (!answering.load()) return;
        Announce(s);
        lastAnswer.store(CorveltTickMs());
        ++answers;
    });
    ASSERT_TRUE(engine->Start_Search_Server(&OnServer, this));
    // Six answers cover at least 15000 ms of library time, more than the 10000 ms after which a
    // silent server is dropped. Staying ONLINE that long needs each answer to renew the record.
    ASSERT_TRUE(WaitFor([&] { return answers.load() >= 6; }));
    answering.store(false);
    const uint64_t silentFrom = lastAnswer.load();

    std::vector<Sent> queries = SentOf(false);
    ASSERT_GE(queries.size(), 6u);
    for (size_t i = 1; i < queries.size(); ++i) {
        // 100 ms below the interval is allowed for the moment at which the tick is taken; at this
        // scale that is 5 ms of real time.
        EXPECT_GE(queries[i].tick - queries[i - 1].tick, 2900u) << "query " << i;  // every 3000 ms
    }
    for (const Sent& q : queries) {
        ASSERT_EQ(140u, q.bytes.size());
        EXPECT_EQ(0, std::memcmp(q.bytes.data(), "MHED", 4));
        EXPECT_EQ(0x20000u, GetLe(q.bytes, 4, 4));
        EXPECT_EQ(24u, GetLe(q.bytes, 8, 4));
        // The 128 bytes after the 12-byte header must be zero.
        EXPECT_EQ(std::vector<char>(128, 0), std::vector<char>(q.bytes.begin() + 12, q.bytes.end()));
    }

    // Reads `reports` directly, since the predicate already holds the lock.
    ASSERT_TRUE(WaitFor([&] { return reports.size() >= 2; }));
    std::vector<ServerReport> r = Reports();
    // Exactly two: the repeated answers made no report of their own, and the silence made one.
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(DEV_STATE_ONLINE, r[0].state);
    EXPECT_EQ(DEV_STATE_OFFLINE, r[1].state);
    EXPECT_GT(r[1].tick - silentFrom, 10000u);
    EXPECT_EQ(0u, engine->GetServerCount());
    engine->Stop_SearchServer();
    EXPECT_EQ(2u, Reports().size());  // nothing left to say goodbye to
}

TEST_F(ServerRoles, SameGuidFromTwoAdaptersIsTwoServers)
{
    ASSERT_TRUE(engine->Start_Search_Server(&OnServer, this));
    Server a;
    // The server with the larger ip is announced first, so the order of arrival differs from the
    // key order that the stop uses further down.
    a.ip = "10.0.2.5";
    Server b = a;
    b.ip = "10.0.1.5";
    b.mac[5] = 0x02;
    Announce(a, "eth1", Addr("10.0.2.1"));
    Announce(b, "eth0", Addr("10.0.1.1"));
    // The GUID alone does not identify a server; guid and ip together do. With one key the second
    // announcement would have been a CHANGED report.
    EXPECT_EQ(2u, engine->GetServerCount());
    std::vector<ServerReport> r = Reports();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(DEV_STATE_ONLINE, r[0].state);
    EXPECT_EQ("10.0.2.5", DocText(r[0].xml, "ip"));
    EXPECT_EQ(DEV_STATE_ONLINE, r[1].state);
    EXPECT_EQ("10.0.1.5", DocText(r[1].xml, "ip"));
    EXPECT_EQ(DocText(r[0].xml, "id"), DocText(r[1].xml, "id"));

    // The goodbye of the stop goes in key order (GUID text, then ip text), with the callback.
    engine->Stop_SearchServer();
    // The stop reports on its way out, so the two goodbyes are there as soon as it has returned.
    r = Reports();
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(DEV_STATE_OFFLINE, r[2].state);
    EXPECT_EQ("10.0.1.5", DocText(r[2].xml, "ip"));
    EXPECT_EQ(DEV_STATE_OFFLINE, r[3].state);
    EXPECT_EQ("10.0.2.5", DocText(r[3].xml, "ip"));
    EXPECT_EQ(0u, engine->GetServerCount());

    Announce(a);  // no role: ignored and not stored
    EXPECT_EQ(4u, Reports().size());
    EXPECT_EQ(0u, engine->GetServerCount());
}

TEST_F(ServerRoles, ReportDocumentCarriesTheRecordWithLowerCaseMac)
{
    ASSERT_TRUE(engine->Start_Search_Server(&OnServer, this));
    // One record with the texts expected in each element; what names the row in a failure message.
    struct Case {
        const char* what;
        Server s;
        std::string used, id, ip, port, type, version, mac;
    };
    Server plain;
    // Letters in upper case and the byte 0D check that the report writes lower case and keeps the
    // leading zero.
    const uint8_t upperMac[6] = {0xAA, 0xBB, 0xCC, 0x0D, 0xEE, 0xFF};
    std::memcpy(plain.mac, upperMac, 6);
    plain.ip = "192.168.7.20";
    // The largest port and type show that both are printed unsigned.
    plain.port = 65535;
    plain.type = 0xFFFFFFFFu;
    // Markup characters and the end mark of a CDATA section must come back unchanged from a
    // parser.
    plain.version = "v<1> & \"x\" ]]> end";
    Server full;  // texts that fill their fields have no NUL; used 2 is not "true"
    const uint8_t guid1[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04,
                               0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};
    std::memcpy(full.guid, guid1, 16);
    full.used = 2;
    full.ip = std::string(64, '9');
    // 75 characters and a control character fill the 76 bytes exactly. The control character is
    // not allowed in XML and comes back as '?'.
    full.version = std::string(75, 'a') + "\x01";
    full.port = 0;
    full.type = 0;
    Server unused = plain;
    // The GUID must differ from that of plain, which has the same ip. With the same key this row
    // would be reported CHANGED and not ONLINE.
    unused.guid[0] = 0x01;
    unused.used = 0;
    const Case cases[] = {
        {"ordinary record", plain, "true", kGuid0Text, "192.168.7.20", "65535", "4294967295",
         "v<1> & \"x\" ]]> end", "aa:bb:cc:0d:ee:ff"},
        // python3: uuid.UUID(bytes_le=de ad be ef 01 02 03 04 80 .. 87)
        {"full fields", full, "false", "{EFBEADDE-0201-0403-8081-828384858687}", std::string(64, '9'), "0", "0",
         std::string(75, 'a') + "?", "02:00:00:00:00:01"},
        {"used 0", unused, "false", "{33221101-5544-7766-8899-AABBCCDDEEFF}", "192.168.7.20", "65535",
         "4294967295", "v<1> & \"x\" ]]> end", "aa:bb:cc:0d:ee:ff"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        Announce(c.s);
        std::vector<ServerReport> r = Reports();
        // Each row adds exactly one report, so the last one belongs to this row.
        ASSERT_EQ(++n, r.size()) << c.what;
        const ServerReport& rep = r.back();
        EXPECT_EQ(DEV_STATE_ONLINE, rep.state) << c.what;
        EXPECT_EQ(c.mac, rep.mac) << c.what;
        EXPECT_EQ(this, rep.user) << c.what;
        EXPECT_TRUE(rep.inReport) << c.what;

        tinyxml2::XMLDocument doc;
        ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(rep.xml.c_str())) << c.what << "\n" << rep.xml;
        const tinyxml2::XMLElement* root = doc.RootElement();
        ASSERT_NE(nullptr, root);
        EXPECT_STREQ("multicastSearchServerResult", root->Name());
        std::vector<std::string> names;
        for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
            names.push_back(e->Name());
        // Compares the whole list, so a missing, extra or reordered element fails.
        EXPECT_EQ((std::vector<std::string>{"used", "id", "ip", "port", "type", "version", "mac"}), names)
            << c.what;
        EXPECT_EQ(c.used, DocText(rep.xml, "used")) << c.what;
        EXPECT_EQ(c.id, DocText(rep.xml, "id")) << c.what;
        EXPECT_EQ(c.ip, DocText(rep.xml, "ip")) << c.what;
        EXPECT_EQ(c.port, DocText(rep.xml, "port")) << c.what;
        EXPECT_EQ(c.type, DocText(rep.xml, "type")) << c.what;
        EXPECT_EQ(c.version, DocText(rep.xml, "version")) << c.what;
        EXPECT_EQ(c.mac, DocText(rep.xml, "mac")) << c.what;
    }
    engine->Stop_SearchServer();
}

TEST_F(ServerRoles, AnnouncementsOfOtherLengthsOrWithoutTheRoleAreIgnored)
{
    Server s;
    // Must be neither reported nor kept: the count is still 0 after the role has started.
    Announce(s);  // no search-server role yet
    ASSERT_TRUE(engine->Start_Search_Server(&OnServer, this));
    std::vector<char> b = Announcement(s);
    // One byte more than an announcement. The length has to match exactly, unlike that of a query,
    // where longer ones are accepted.
    b.push_back(0);  // 197 bytes
    engine->OnRecvMsg(b.data(), 197, "eth0", true, 0, s.mac);
    // Back to the right length, so the next refusal is due to the damaged magic alone.
    b.resize(196);
    b[0] = 'X';  // no magic
    engine->OnRecvMsg(b.data(), 196, "eth0", true, 0, s.mac);
    EXPECT_EQ(0u, engine->GetServerCount());
    EXPECT_TRUE(Reports().empty());

    // The role has not been stopped at this point, so Quit by itself must keep the announcement
    // out.
    engine->Quit();  // quitting: the dispatcher ignores server traffic
    Announce(s);
    EXPECT_TRUE(Reports().empty());
    engine->Stop_SearchServer();
}

TEST_F(ServerRoles, ServerMapIsBounded)
{
    ASSERT_TRUE(engine->Start_Search_Server(&OnServer, this));
    Server s;
    // Ten more than the map holds.
    const uint32_t kMany = 4096 + 10;
    for (uint32_t i = 0; i < kMany; ++i) {
        // Writing the counter into the first four GUID bytes makes each announcement a different
        // server while the ip stays the same.
        std::memcpy(s.guid, &i, sizeof i);
        Announce(s);
    }
    EXPECT_EQ(4096u, engine->GetServerCount());
    // The ten servers beyond the limit are neither stored nor reported, so the host never gets an
    // ONLINE without a later OFFLINE.
    EXPECT_EQ(4096u, Reports().size());
    // A known server is still heard and updated while the map is full.
    uint32_t first = 0;
    // Counter 0 was the first server stored. With another port its record differs, so it is
    // CHANGED; as a new server it would have been dropped.
    std::memcpy(s.guid, &first, sizeof first);
    s.port = 1;
    Announce(s);
    std::vector<ServerReport> r = Reports();
    ASSERT_EQ(4097u, r.size());
    EXPECT_EQ(DEV_STATE_CHANGED, r.back().state);
    engine->Stop_SearchServer();
    // 4096 ONLINE reports and one CHANGED, then one goodbye for each of the 4096 known servers.
    EXPECT_EQ(4097u + 4096u, Reports().size());
}

// ---- Notify-server role ---------------------------------------------------------------------

TEST_F(ServerRoles, NotifyServerAnswersQueriesWithTheHostDocument)
{
    ASSERT_TRUE(engine->Start_Notify_Server(&OnNotify, this));
    const uint8_t nicMac[6] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    // Longer than the version field, to see the cut.
    const std::string v100(100, 'v');
    struct Case {
        // A row gives the host's document and return value, whether an announcement must follow,
        // and the fields expected in it.
        const char* what;
        std::string doc;
        bool result;
        bool fill;
        bool sent;
        uint8_t used;
        uint16_t port;
        std::string version;
        uint32_t type;
    } cases[] = {
        {"every field", "<notifyServerInfos><used>true</used><port>8080</port><version>2.1.0</version>"
                        "<type>7</type></notifyServerInfos>", true, false, true, 1, 8080, "2.1.0", 7},
        {"used in capitals, port above 16 bits, long version", "<notifyServerInfos><used>TRUE</used><port>70000"
                        "</port><version>" + v100 + "</version></notifyServerInfos>", true, false, true, 0, 4464,
         std::string(75, 'v'), 0},
        {"only other words", "<notifyServerInfos><used>yes</used></notifyServerInfos>", true, false, true, 0, 0, "",
         0},
        {"below another root", "<root><notifyServerInfos><used>true</used><type>3</type></notifyServerInfos></root>",
         true, false, true, 1, 0, "", 3},
        {"callback says false", "<notifyServerInfos><used>true</used></notifyServerInfos>", false, false, false, 0,
         0, "", 0},
        {"no notifyServerInfos", "<other><used>true</used></other>", true, false, false, 0, 0, "", 0},
        {"not a document", "used=true", true, false, false, 0, 0, "", 0},
        {"empty text", "", true, false, false, 0, 0, "", 0},
        {"buffer filled without a NUL", "", true, true, false, 0, 0, "", 0},
    };
    int calls = 0;
    for (const Case& c : cases) {
        SetNotifyDoc(c.doc, c.result, c.fill);
        // Counted afresh for each row, so the row is judged by what its own query caused.
        const size_t before = SentOf(true).size();
        SendQuery(Addr("10.1.2.3"), nicMac);
        ++calls;
        {
            std::lock_guard<std::mutex> g(lock);
            // The host is asked once per query, also in the rows that end without an announcement.
            EXPECT_EQ(calls, notifyCalls) << c.what;
            EXPECT_EQ(8192, notifySize) << c.what;
            EXPECT_TRUE(notifyBufferZero) << c.what;
            EXPECT_TRUE(notifyInReport) << c.what;
        }
        std::vector<Sent> ann = SentOf(true);
        if (!c.sent) {
            EXPECT_EQ(before, ann.size()) << c.what;
            continue;
        }
        ASSERT_EQ(before + 1, ann.size()) << c.what;
        const std::vector<char>& a = ann.back().bytes;
        ASSERT_EQ(196u, a.size()) << c.what;
        EXPECT_EQ(0, std::memcmp(a.data(), "MHED", 4)) << c.what;
        EXPECT_EQ(0x20000u, GetLe(a, 4, 4)) << c.what;
        EXPECT_EQ(25u, GetLe(a, 8, 4)) << c.what;
        EXPECT_EQ(c.used, static_cast<uint8_t>(a[12])) << c.what;
        // The three bytes between used and the GUID are padding and must not carry stray memory.
        EXPECT_EQ(0, a[13] | a[14] | a[15]) << c.what;
        const GUID guid = engine->GetServerGuid();
        // The GUID is converted to its wire form first; the memory layout of the struct is not
        // what is sent.
        uint8_t id[16];
        MhedGuidToBytes(guid, id);
        EXPECT_EQ(0, std::memcmp(id, &a[16], 16)) << c.what;
        // The ip text is made from the adapter address given with the query, not from the host's
        // document.
        EXPECT_EQ("10.1.2.3", FieldText(a, 32, 64)) << c.what;
        EXPECT_EQ(0, std::memcmp(nicMac, &a[96], 6)) << c.what;
        EXPECT_EQ(c.port, GetLe(a, 102, 2)) << c.what;
        EXPECT_EQ(c.type, GetLe(a, 104, 4)) << c.what;
        EXPECT_EQ(c.version, FieldText(a, 108, 76)) << c.what;
        // The last 12 bytes, 184 to 195, stay zero even after a version that fills its field.
        EXPECT_EQ(std::vector<char>(12, 0), std::vector<char>(a.begin() + 184, a.end())) << c.what;
    }

    // Any query of at least 140 bytes, any version, either group; a shorter one is dropped.
    SetNotifyDoc("<notifyServerInfos><used>true</used></notifyServerInfos>");
    size_t before = SentOf(true).size();
    // The shortest length with an older version on one group, then a longer query on the other;
    // both must be answered. 139 below is one byte too short.
    SendQuery(Addr("10.1.2.3"), nicMac, true, 0x10008, 140);
    SendQuery(Addr("10.1.2.3"), nicMac, false, 0x20000, 196);
    EXPECT_EQ(before + 2, SentOf(true).size());
    SendQuery(Addr("10.1.2.3"), nicMac, false, 0x20000, 139);
    EXPECT_EQ(before + 2, SentOf(true).size());
    engine->Stop_Notify_Server();
}

TEST_F(ServerRoles, AnnouncementMatchesAnIndependentDecoder)
{
    ASSERT_TRUE(engine->Start_Notify_Server(&OnNotify, this));
    SetNotifyDoc("<notifyServerInfos><used>true</used><port>6002</port><version>srv 4.5</version>"
                 "<type>9</type></notifyServerInfos>");
    const uint8_t nicMac[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    SendQuery(Addr("172.16.200.9"), nicMac);
    std::vector<Sent> ann = SentOf(true);
    ASSERT_EQ(1u, ann.size());
    // The format begins with "<", so Python adds no padding: 4+4+4+1+3+16+64+6+2+4+76+12 = 196
    // bytes. unpack raises an error for any other length. The script uses double quotes throughout
    // because Python() wraps it in single ones.
    const char* script =
        "import struct,sys,uuid\n"
        "d=bytes.fromhex(sys.argv[1])\n"
        "m,v,c,u,r,g,ip,mac,port,t,ver,tail=struct.unpack(\"<4sIIB3s16s64s6sHI76s12s\",d)\n"
        "print(len(d),m.decode(),hex(v),c,u,r.hex(),\"{\"+str(uuid.UUID(bytes_le=g)).upper()+\"}\","
        "ip.rstrip(b\"\\0\").decode(),\":\".join(\"%02x\"%x for x in mac),port,t,ver.rstrip(b\"\\0\").decode(),"
        "tail.hex(),sep=\"|\")\n";
    // Built from the inputs of this test and the engine's GUID, with the fields in the order in
    // which the script prints them.
    const std::string want = "196|MHED|0x20000|25|1|000000|" + GuidToString(engine->GetServerGuid()) +
                             "|172.16.200.9|a0:b1:c2:d3:e4:f5|6002|9|srv 4.5|000000000000000000000000";
    EXPECT_EQ(want, Python(script, Hex(ann[0].bytes)));
    engine->Stop_Notify_Server();
}

TEST_F(ServerRoles, EveryStartTakesANewGuidAndNullKeepsTheCallback)
{
    const uint8_t nicMac[6] = {0x02, 0, 0, 0, 0, 9};
    ASSERT_TRUE(engine->Start_Notify_Server(&OnNotify, this));
    const GUID g1 = engine->GetServerGuid();
    EXPECT_FALSE(IsNullGuid(g1));
    SendQuery(Addr("10.0.0.1"), nicMac);

    // The role is still running here. A second start succeeds, draws a new GUID and, given null,
    // goes on with the callback and user pointer it already has.
    ASSERT_TRUE(engine->Start_Notify_Server(nullptr, nullptr));
    const GUID g2 = engine->GetServerGuid();
    EXPECT_NE(g1, g2);
    EXPECT_FALSE(IsNullGuid(g2));
    SendQuery(Addr("10.0.0.1"), nicMac);  // the first callback with its user pointer
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(2, notifyCalls);
    }
    std::vector<Sent> ann = SentOf(true);
    ASSERT_EQ(2u, ann.size());
    uint8_t id1[16], id2[16];
    MhedGuidToBytes(g1, id1);
    MhedGuidToBytes(g2, id2);
    // Each announcement carries the GUID that was valid when its query came, so the second start
    // did not affect the first answer.
    EXPECT_EQ(0, std::memcmp(id1, &ann[0].bytes[16], 16));
    EXPECT_EQ(0, std::memcmp(id2, &ann[1].bytes[16], 16));

    ASSERT_TRUE(engine->Start_Notify_Server(&OnNotifyOther, this));
    EXPECT_NE(g2, engine->GetServerGuid());
    SendQuery(Addr("10.0.0.1"), nicMac);
    {
        std::lock_guard<std::mutex> g(lock);
        // A callback that is not null replaces the earlier one, which is therefore not called
        // again.
        EXPECT_EQ(2, notifyCalls);
        EXPECT_EQ(1, otherNotifyCalls);
    }

    engine->Stop_Notify_Server();
    SendQuery(Addr("10.0.0.1"), nicMac);
    // Still the three answers from before; the query after the stop added none.
    EXPECT_EQ(3u, SentOf(true).size());
    EXPECT_FALSE(engine->IsServerPairOpen());
    engine->Stop_Notify_Server();  // not running: nothing to do
    EXPECT_FALSE(engine->IsNotifyServerRunning());
}

// ---- Both roles -----------------------------------------------------------------------------

TEST_F(ServerRoles, StoppingOneRoleLeavesTheOtherWorking)
{
    CorveltSetTimeScaleForTest(20);  // "serversearch" every 150 ms
    const uint8_t nicMac[6] = {0x02, 0, 0, 0, 0, 7};
    auto answers = [&] { return SentOf(true).size(); };
    // Goes through Reports(), which takes the lock, so it must not be used inside a WaitFor
    // predicate.
    auto onlineWithIp = [&](const char* ip) {
        for (const ServerReport& r : Reports())
            if (r.state == DEV_STATE_ONLINE && DocText(r.xml, "ip") == ip) return true;
        return false;
    };

    ASSERT_TRUE(engine->Start_Notify_Server(&OnNotify, this));
    ASSERT_TRUE(engine->Start_Search_Server(&OnServer, this));
    EXPECT_TRUE(engine->IsServerPairOpen());
    SendQuery(Addr("10.0.0.1"), nicMac);
    // Both roles run at once here, and the search role's own queries do not count, since answers
    // looks at announcements alone.
    EXPECT_EQ(1u, answers());

    // The notify-server role stops: the pair stays open for the search, which goes on querying
    // and hearing servers; queries are no longer answered.
    engine->Stop_Notify_Server();
    EXPECT_FALSE(engine->IsNotifyServerRunning());
    EXPECT_TRUE(engine->IsServerPairOpen());
    EXPECT_TRUE(engine->IsSearchServerRunning());
    size_t q = SentOf(false).size();
    // Two more than at the stop, so that one query already on its way cannot satisfy the check.
    EXPECT_TRUE(WaitFor([&] { return CountLocked(false) >= q + 2; }));
    SendQuery(Addr("10.0.0.1"), nicMac);
    EXPECT_EQ(1u, answers());
    Server s;
    s.ip = "10.0.9.9";
    Announce(s);
    EXPECT_TRUE(onlineWithIp("10.0.9.9"));

    // It starts again and the search stops: announcements go on, known servers are said
    // goodbye, new announcements are not heard and no query leaves any more.
    ASSERT_TRUE(engine->Start_Notify_Server(&OnNotify, this));
    SendQuery(Addr("10.0.0.1"), nicMac);
    EXPECT_EQ(2u, answers());
    engine->Stop_SearchServer();
    EXPECT_TRUE(engine->IsServerPairOpen());
    EXPECT_FALSE(engine->IsSearchServerRunning());
    EXPECT_EQ(0u, engine->GetServerCount());
    int balance = 0;
    for (const ServerReport& r : Reports()) {
        // Adds up ONLINE against OFFLINE; CHANGED reports do not count. Zero means that each
        // server reported as new was also said goodbye.
        if (r.state == DEV_STATE_ONLINE) ++balance;
        if (r.state == DEV_STATE_OFFLINE) --balance;
    }
    EXPECT_EQ(0, balance);
    // Taken after the stop has returned, so its goodbyes are included and a later report would
    // show up as a difference.
    const size_t reportsAfterStop = Reports().size();
    SendQuery(Addr("10.0.0.1"), nicMac);
    EXPECT_EQ(3u, answers());
    Server s2;
    s2.ip = "10.0.9.10";
    Announce(s2);
    EXPECT_EQ(reportsAfterStop, Reports().size());
    q = SentOf(false).size();
    // 400 ms at scale 20 are 8000 ms of library time, against an interval of 3000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // more than two intervals
    EXPECT_EQ(q, SentOf(false).size());

    engine->Stop_Notify_Server();
    // The pair closes only now, when neither role needs it any more.
    EXPECT_FALSE(engine->IsServerPairOpen());
    EXPECT_FALSE(engine->IsNotifyServerRunning());
}

TEST_F(ServerRoles, CallbacksMayStartAndStopRolesAndSearches)
{
    CorveltSetTimeScaleForTest(20);
    CDevDovrel* e = engine.get();
    std::atomic<int> nested{0};
    SetOnReport([&, e](const ServerReport& r) {
        // The queued stop reports OFFLINE through this same function; without this line that
        // goodbye would start the roles again.
        if (r.state != DEV_STATE_ONLINE) return;
        // Inside a server report (the server lock held): queued, never waited for.
        e->Stop_SearchServer();
        e->Start_Notify_Server(&OnNotify, this);
        // A device search is started and stopped as well, since those calls share the engine with
        // the server roles and must not wait here either.
        e->Start_Search(77, nullptr, nullptr, nullptr, 4);
        e->Stop_Search(77);
        ++nested;
    });
    ASSERT_TRUE(engine->Start_Search_Server(&OnServer, this));
    Server s;
    Announce(s);
    // Already 1 when Announce returns: the four calls came back at once, although the work they
    // ask for is still to be done.
    EXPECT_EQ(1, nested.load());
    // The effect comes later on a worker of the engine, so it is polled.
    EXPECT_TRUE(Eventually([&] { return !e->IsSearchServerRunning() && e->IsNotifyServerRunning(); }));
    EXPECT_TRUE(engine->IsServerPairOpen());
    std::vector<ServerReport> r = Reports();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(DEV_STATE_OFFLINE, r[1].state);  // the queued stop said goodbye

    // The notify-server callback stops its role: this query is still answered.
    SetOnReport(nullptr);
    // The stop is requested in the middle of answering. The answer in progress still goes out, and
    // the role ends afterwards.
    SetOnNotify([e] { e->Stop_Notify_Server(); });
    const uint8_t nicMac[6] = {0x02, 0, 0, 0, 0, 3};
    SendQuery(Addr("10.0.0.1"), nicMac);
    EXPECT_EQ(1u, SentOf(true).size());
    EXPECT_TRUE(Eventually([&] { return !e->IsNotifyServerRunning() && !e->IsServerPairOpen(); }));
    SetOnNotify(nullptr);

    // The ageing report on "serversearch" itself stops the role that runs the thread.
    SetOnReport([e](const ServerReport& rep) {
        // This report comes from the thread that the stop has to end. Waiting for it here would be
        // a thread waiting for itself.
        if (rep.state == DEV_STATE_OFFLINE) e->Stop_SearchServer();
    });
    ASSERT_TRUE(engine->Start_Search_Server(&OnServer, this));
    Announce(s);
    // Nobody answers any more, so the server ages out after 10000 ms of library time, about half a
    // second here.
    EXPECT_TRUE(Eventually([&] { return !e->IsSearchServerRunning() && !e->IsServerPairOpen(); }));
    r = Reports();
    // ONLINE and OFFLINE from the first part and the same pair from this one; the stop found
    // nothing left to report.
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(DEV_STATE_OFFLINE, r[3].state);
}

TEST_F(ServerRoles, HostLevelStopWhileACallbackStopsToo)
{
    // A host thread stops the search while "serversearch" reports to a callback that stops it
    // as well: neither waits for the other.
    CorveltSetTimeScaleForTest(20);
    CDevDovrel* e = engine.get();
    std::atomic<bool> inCallback{false};
    std::atomic<bool> release{false};
    SetOnReport([&, e](const ServerReport& r) {
        // exchange returns the former value, so just the first OFFLINE report blocks here and a
        // later one returns at once.
        if (r.state != DEV_STATE_OFFLINE || inCallback.exchange(true)) return;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        e->Stop_SearchServer();
    });
    ASSERT_TRUE(engine->Start_Search_Server(&OnServer, this));
    Server s;
    Announce(s);
    ASSERT_TRUE(Eventually([&] { return inCallback.load(); }));  // aged out on "serversearch"
    std::thread host([e] { e->Stop_SearchServer(); });
    // Gives the host thread time to get into its stop while the callback is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.store(true);
    // If the two stops waited for each other, this join would not return.
    host.join();
    EXPECT_TRUE(Eventually([&] { return !e->IsSearchServerRunning() && !e->IsServerPairOpen(); }));
}

TEST_F(ServerRoles, ConcurrentStartsAndStopsWithTraffic)
{
    CorveltSetTimeScaleForTest(20);
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        Server s;
        const uint8_t nicMac[6] = {0x02, 0, 0, 0, 0, 5};
        uint32_t i = 0;
        while (!stop.load()) {
            // Cycles through eight GUIDs, so known servers are heard again and new ones turn up
            // after each restart of the search.
            s.guid[0] = static_cast<uint8_t>(i++ % 8);
            Announce(s);
            SendQuery(Addr("10.0.0.1"), nicMac);
        }
    });
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // The offset by t makes the four threads begin with different calls. Over 40
                // rounds each thread makes each call ten times, so starts meet running roles and
                // stops meet roles that are not running.
                switch ((i + t) % 4) {
                case 0: engine->Start_Notify_Server(&OnNotify, this); break;
                case 1: engine->Start_Search_Server(&OnServer, this); break;
                case 2: engine->Stop_Notify_Server(); break;
                case 3: engine->Stop_SearchServer(); break;
                }
            }
        });
    }
    for (std::thread& h : hosts) h.join();
    // The traffic ends before the final stops, so no announcement can arrive behind them and
    // disturb the counts below.
    stop.store(true);
    traffic.join();
    // The threads may leave either role running, depending on which call came last; stopping a
    // role that is not running does nothing.
    engine->Stop_Notify_Server();
    engine->Stop_SearchServer();
    EXPECT_FALSE(engine->IsServerPairOpen());
    EXPECT_FALSE(engine->IsNotifyServerRunning());
    EXPECT_FALSE(engine->IsSearchServerRunning());
    EXPECT_EQ(0u, engine->GetServerCount());
    // Every server reported new was reported gone by the end.
    int balance = 0;
    // Also covers servers reported while a stop was under way: one left without its goodbye would
    // make the sum positive.
    for (const ServerReport& r : Reports()) {
        if (r.state == DEV_STATE_ONLINE) ++balance;
        if (r.state == DEV_STATE_OFFLINE) --balance;
    }
    EXPECT_EQ(0, balance);
}

TEST_F(ServerRoles, EngineGoesWithRolesRunningAndACallQueued)
{
    CorveltSetTimeScaleForTest(20);
    // The plain pointer is needed because unique_ptr sets engine to null before it destroys the
    // object, and a report made during destruction still calls the stop.
    CDevDovrel* e = engine.get();
    SetOnReport([e](const ServerReport&) { e->Stop_SearchServer(); });
    ASSERT_TRUE(engine->Start_Notify_Server(&OnNotify, this));
    ASSERT_TRUE(engine->Start_Search_Server(&OnServer, this));
    Server s;
    Announce(s);  // queues a stop
    // Two roles and a queued stop are pending here. TearDown resets the pointer again, which does
    // nothing on an empty one.
    engine.reset();  // must neither crash nor hang; every thread ends
    SUCCEED();
}

}  // namespace
