// The kit of the search lab tests: a recorder of the library's reports with waits and counts by
// key, state and adapter; a fixture that builds the lab of labtopo.h, runs the library's clocks
// faster, starts searches from the host namespace and stops everything afterwards; and the small
// helpers the tests share. A lab test for a protocol needs only its scenario:
//
//   class LabFoo : public labkit::LabTest {
//   protected:
//       LabFoo()
//       {
//           options.sim = "foo_devsim.py";              // the simulator of Device() (tests/lab/sim)
//           options.protocol = SEARCH_PROTOCOL_FOO;     // of Start()
//           options.layout = labtopo::Layout::FourAdapters;   // optional, see below
//       }
//   };
//
//   TEST_F(LabFoo, FindsAndLosesTheDevice)
//   {
//       labtopo::LabSim* d1 = Device(1, "d1", "10.99.1.11", {"--mac", "02:00:00:00:00:01"});
//       labtopo::LabSim* d2 = Device(2, "d2", "10.99.2.12", {}, "mhed_devsim.py");  // another simulator
//       ASSERT_TRUE(d1 != nullptr && d2 != nullptr);   // namespaces on LAN 1 and 2, simulators "ready"
//       labkit::Recorder& rec = NewRecorder();         // lives until the searches are stopped
//       Start(rec);                                    // both callbacks, from the host namespace
//       labkit::Report r;
//       ASSERT_TRUE(rec.Wait(labkit::Info("020000000001", DEV_STATE_ONLINE).On("e1"), &r)) << rec.Describe();
//       EXPECT_EQ(r.ip, "10.99.1.11");
//       ASSERT_TRUE(d1->CtlOk("silent"));
//       ASSERT_TRUE(rec.Wait(labkit::Any("020000000001", DEV_STATE_OFFLINE).From(r.index)));
//       EXPECT_EQ(rec.Count(labkit::Info("020000000001", DEV_STATE_ONLINE)), 1u);   // new exactly once
//       EXPECT_EQ(rec.Count(labkit::Any("", DEV_STATE_OFFLINE).On("e2")), 0u);      // nothing gone on e2
//       EXPECT_EQ(rec.Count(labkit::Any().On("u1")), 0u);   // nothing under an adapter without address
//   }
//
// The lab (labtopo.h): the host namespace has e1 (10.99.1.1/24) on LAN 1 and e2 (10.99.2.1/24) on
// LAN 2; Device(lan, ...) and AddDevice(lan, ...) put a device namespace on either LAN (AddDevice
// without a simulator, for real peers started with StartPeer). With Layout::FourAdapters the host
// namespace first gets u1 and u2, up with carrier but without an IPv4 address and with the lower
// interface indexes (Topo().HostAdapters() is {"u1", "u2", "e1", "e2"}), as container veths and
// bridge ports are on real hosts. Nothing leaves these namespaces.
//
// A Match selects reports: Any/Xml/Info(key, state) (key "" and state 0 match every one), then
// .On(adapter), .From(index) and .Where(condition). Recorder::Wait waits for the first match,
// WaitCount until n match (true when exactly n do), Count counts; Select/Count/Find do the same on
// a snapshot from All(). Every Report keeps its index, the time it arrived and the calling thread.
//
// The fixture skips when not root; TearDown stops the searches still running, the real peers, the
// simulators and the namespaces. A subclass with its own SetUp calls LabTest::SetUp() first and
// returns when IsSkipped() or HasFatalFailure(); one with its own TearDown ends with
// LabTest::TearDown().
#pragma once

#include "labtopo.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "dovrel_searchandnotifysdk.h"

namespace labkit {

using Clock = std::chrono::steady_clock;

inline constexpr int kWaitMs = 60000;  // real-time deadline for one expected event

// ---- Small helpers -----------------------------------------------------------------------------

// The library's clock speed-up: DOVREL_LAB_TIME_SCALE (1 to 100) when set, else `byDefault`.
inline uint32_t TimeScale(uint32_t byDefault)
{
    const char* env = getenv("DOVREL_LAB_TIME_SCALE");
    const long v = env != nullptr ? strtol(env, nullptr, 10) : 0;
    return v >= 1 && v <= 100 ? static_cast<uint32_t>(v) : byDefault;
}

// A simulator script of tests/lab/sim by file name.
inline std::string SimPath(const std::string& file)
{
#if defined(DOVREL_LAB_DIR)
    return std::string(DOVREL_LAB_DIR) + "/sim/" + file;
#else
    return "tests/lab/sim/" + file;
#endif
}

// Network-order value of a dotted address, as the library's records hold it.
inline uint32_t Addr(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

inline long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Polls cond until it holds or timeoutMs passed (for state outside the recorder: files, /proc).
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = kWaitMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Waits until the simulator has written n more lines beginning with prefix, counting from line
// `start` (from its present line count when SIZE_MAX); the index of the last goes to *last.
inline bool WaitLines(labtopo::LabSim* sim, const std::string& prefix, int n, size_t* last = nullptr,
                      size_t start = SIZE_MAX, int timeoutMs = kWaitMs)
{
    size_t from = start == SIZE_MAX ? sim->LineCount() : start;
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        if (!sim->WaitLine(prefix, timeoutMs, from, &at)) return false;
        from = at + 1;
    }
    if (last != nullptr) *last = at;
    return true;
}

// UDP sockets bound to a port in the calling thread's network namespace.
inline int UdpSocketsOnPort(unsigned port)
{
    std::ifstream f("/proc/thread-self/net/udp");
    std::string line;
    int n = 0;
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string slot, local;
        s >> slot >> local;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) ++n;
    }
    return n;
}

// Threads of this process with the given name (cut to 15 characters, as the kernel keeps it).
inline int ThreadsNamed(const std::string& name)
{
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name.substr(0, 15)) ++n;
    }
    closedir(dir);
    return n;
}

// ---- Report documents --------------------------------------------------------------------------

// All text of an element (its text and CDATA children, in order); "<missing>" without one.
inline std::string Text(const tinyxml2::XMLElement* e)
{
    if (e == nullptr) return "<missing>";
    std::string s;
    for (const tinyxml2::XMLNode* n = e->FirstChild(); n != nullptr; n = n->NextSibling())
        if (const tinyxml2::XMLText* t = n->ToText()) s += t->Value();
    return s;
}

// The element at a path of child names ("a/b/c") from `from`; "name#2" is the second child of
// that name. Null when any step is missing.
inline const tinyxml2::XMLElement* At(const tinyxml2::XMLElement* from, const std::string& path)
{
    std::istringstream parts(path);
    std::string part;
    const tinyxml2::XMLElement* e = from;
    while (e != nullptr && std::getline(parts, part, '/')) {
        int nth = 1;
        const size_t hash = part.find('#');
        if (hash != std::string::npos) {
            nth = atoi(part.c_str() + hash + 1);
            part.resize(hash);
        }
        e = e->FirstChildElement(part.c_str());
        while (e != nullptr && --nth > 0) e = e->NextSiblingElement(part.c_str());
    }
    return e;
}

inline std::vector<std::string> ChildNames(const tinyxml2::XMLElement* e)
{
    std::vector<std::string> names;
    for (const tinyxml2::XMLElement* c = e != nullptr ? e->FirstChildElement() : nullptr; c != nullptr;
         c = c->NextSiblingElement())
        names.push_back(c->Name());
    return names;
}

// The text at a path below the root "multicastSearchResult" of a report document ("<missing>"
// when the document does not parse or has no such element).
inline std::string DocText(const std::string& doc, const std::string& path)
{
    tinyxml2::XMLDocument x;
    if (x.Parse(doc.c_str(), doc.size()) != tinyxml2::XML_SUCCESS) return "<missing>";
    return Text(At(x.FirstChildElement("multicastSearchResult"), path));
}

// ---- The recorder ------------------------------------------------------------------------------

// One callback of a search, as it arrived.
struct Report {
    size_t index = 0;  // its place among the recorder's reports
    bool xml = false;  // from the XML callback, else from the info callback
    std::string mac;   // the key the library passed (a MAC, a UDN, ...)
    std::string ip;
    std::string nic;   // the adapter name; "(null)" when the library passed none
    std::string doc;   // the XML document (XML reports)
    int state = 0;
    _deviceInfo info{};  // the record (info reports)
    Clock::time_point when;
    long tid = 0;  // the thread that called back
};

enum class Kind { Any, Xml, Info };

// Which reports to wait for, count or select: kind, key, state (0: any), adapter ("" any), the
// first index to look at, and a further condition. Built as Info(key, state).On("e1").From(i).
struct Match {
    Kind kind = Kind::Any;
    std::string key;
    int state = 0;
    std::string nic;
    size_t from = 0;
    std::function<bool(const Report&)> where;

    Match On(const std::string& adapter) const
    {
        Match m = *this;
        m.nic = adapter;
        return m;
    }
    Match From(size_t index) const
    {
        Match m = *this;
        m.from = index;
        return m;
    }
    Match Where(std::function<bool(const Report&)> cond) const
    {
        Match m = *this;
        m.where = std::move(cond);
        return m;
    }
    bool operator()(const Report& r) const
    {
        if (r.index < from) return false;
        if ((kind == Kind::Xml && !r.xml) || (kind == Kind::Info && r.xml)) return false;
        if (!key.empty() && r.mac != key) return false;
        if (state != 0 && r.state != state) return false;
        if (!nic.empty() && r.nic != nic) return false;
        return !where || where(r);
    }
};

inline Match Any(const std::string& key = "", int state = 0) { return Match{Kind::Any, key, state, "", 0, nullptr}; }
inline Match Xml(const std::string& key = "", int state = 0) { return Match{Kind::Xml, key, state, "", 0, nullptr}; }
inline Match Info(const std::string& key = "", int state = 0) { return Match{Kind::Info, key, state, "", 0, nullptr}; }

inline std::vector<Report> Select(const std::vector<Report>& all, const Match& m)
{
    std::vector<Report> out;
    for (const Report& r : all)
        if (m(r)) out.push_back(r);
    return out;
}

inline size_t Count(const std::vector<Report>& all, const Match& m)
{
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Report& r) { return m(r); }));
}

// The first matching report, or null.
inline const Report* Find(const std::vector<Report>& all, const Match& m)
{
    for (const Report& r : all)
        if (m(r)) return &r;
    return nullptr;
}

// One line per report, for failure messages.
inline std::string Describe(const std::vector<Report>& all)
{
    std::ostringstream s;
    for (const Report& r : all) {
        s << "  #" << r.index << (r.xml ? " xml " : " info ") << r.mac << " " << r.ip << " state " << r.state
          << " on " << r.nic;
        if (!r.xml) s << " name '" << r.info.devName << "' model '" << r.info.productModel << "'";
        s << "\n";
    }
    return s.str();
}

// The listener of one or more searches: keeps every callback in order. Callbacks come on the
// library's threads; every member may be called from any thread. It must outlive the searches
// it listens to.
class Recorder {
public:
    explicit Recorder(int waitMs = kWaitMs) : m_WaitMs(waitMs) {}
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The callbacks of DOVREL_SEARCH_AND_NOTIFY_Start_Search, with the recorder as user pointer.
    static void OnXml(char* mac, char* ip, int state, const char* xml, void* user, const char* nic)
    {
        Report r;
        r.xml = true;
        r.doc = xml != nullptr ? xml : "";
        static_cast<Recorder*>(user)->Add(std::move(r), mac, ip, state, nic);
    }
    static void OnInfo(char* mac, char* ip, int state, const _deviceInfo* info, void* user, const char* nic)
    {
        Report r;
        if (info != nullptr) r.info = *info;
        static_cast<Recorder*>(user)->Add(std::move(r), mac, ip, state, nic);
    }

    std::vector<Report> All() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reports;
    }
    size_t Size() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reports.size();
    }
    std::vector<Report> Select(const Match& m) const { return labkit::Select(All(), m); }
    size_t Count(const Match& m) const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return labkit::Count(m_Reports, m);
    }
    std::string Describe() const { return labkit::Describe(All()); }

    // Waits for the first report that m accepts (it may have come already); copies it to *out.
    // timeoutMs < 0: the recorder's deadline.
    bool Wait(const Match& m, Report* out = nullptr, int timeoutMs = -1) const
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, Deadline(timeoutMs), [&] {
            const Report* r = labkit::Find(m_Reports, m);
            if (r != nullptr && out != nullptr) *out = *r;
            return r != nullptr;
        });
    }
    // Waits until at least n reports match; true when exactly n do then.
    bool WaitCount(const Match& m, size_t n, int timeoutMs = -1) const
    {
        std::unique_lock<std::mutex> g(m_Lock);
        size_t have = 0;
        m_Cond.wait_for(g, Deadline(timeoutMs), [&] { return (have = labkit::Count(m_Reports, m)) >= n; });
        return have == n;
    }
    // Waits until pred holds over all reports so far.
    bool WaitUntil(const std::function<bool(const std::vector<Report>&)>& pred, int timeoutMs = -1) const
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, Deadline(timeoutMs), [&] { return pred(m_Reports); });
    }

private:
    std::chrono::milliseconds Deadline(int timeoutMs) const
    {
        return std::chrono::milliseconds(timeoutMs < 0 ? m_WaitMs : timeoutMs);
    }
    void Add(Report r, const char* mac, const char* ip, int state, const char* nic)
    {
        r.mac = mac != nullptr ? mac : "";
        r.ip = ip != nullptr ? ip : "";
        r.nic = nic != nullptr ? nic : "(null)";
        r.state = state;
        r.when = Clock::now();
        r.tid = ThreadId();
        std::lock_guard<std::mutex> g(m_Lock);
        r.index = m_Reports.size();
        m_Reports.push_back(std::move(r));
        m_Cond.notify_all();
    }

    const int m_WaitMs;
    mutable std::mutex m_Lock;
    mutable std::condition_variable m_Cond;
    std::vector<Report> m_Reports;
};

// ---- Set IP ------------------------------------------------------------------------------------

struct SetIPResult {
    bool ok = false;
    int error = 0;    // errno right after the call (set to 55 before it)
    std::string out;  // what the library printed to standard output meanwhile
};

// DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(mac, xml); mac null passes a null pointer. With realTime
// the library's clocks run at their own speed during the call (its time-outs are then real) and
// go back to `scale` afterwards.
inline SetIPResult SetDevIP(const std::string& xml, const char* mac = "", bool realTime = false, uint32_t scale = 1)
{
    char buf[64] = {};
    if (mac != nullptr) strncpy(buf, mac, sizeof buf - 1);
    if (realTime) CorveltSetTimeScaleForTest(1);
    SetIPResult r;
    testing::internal::CaptureStdout();
    errno = 55;
    r.ok = DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(mac != nullptr ? buf : nullptr, xml.c_str());
    r.error = errno;
    r.out = testing::internal::GetCapturedStdout();
    if (realTime) CorveltSetTimeScaleForTest(scale);
    return r;
}

// ---- The fixture -------------------------------------------------------------------------------

// Which callbacks a search is started with.
enum class Callbacks { Both, XmlOnly, InfoOnly };

struct LabOptions {
    std::string sim = "mhed_devsim.py";      // the simulator of Device() (tests/lab/sim)
    std::vector<std::string> simArgs;        // appended to the arguments of every Device()
    labtopo::Layout layout = labtopo::Layout::TwoLans;
    uint32_t timeScale = 10;                 // the library's clock speed-up (DOVREL_LAB_TIME_SCALE wins)
    unsigned protocol = SEARCH_PROTOCOL_MHED;  // of Start()
    int limit = 16;                          // device limit of Start()
};

class LabTest : public ::testing::Test {
protected:
    // Set in the subclass's constructor; read by SetUp.
    LabOptions options;

    void SetUp() override
    {
        RequireRoot();
        m_Scale = TimeScale(options.timeScale);
        m_Topo = std::make_unique<labtopo::LabTopology>(labtopo::GTestReporter(), SimPath(options.sim), options.layout);
        ASSERT_TRUE(m_Topo->ok()) << "the lab topology could not be built";
        CorveltSetTimeScaleForTest(m_Scale);
    }
    void TearDown() override
    {
        StopAll();
        CorveltSetTimeScaleForTest(1);
        m_Host.reset();
        for (auto& p : m_Peers) p->Stop();
        m_Peers.clear();
        m_Topo.reset();
    }

    labtopo::LabTopology& Topo() { return *m_Topo; }
    // The scale SetUp set (DOVREL_LAB_TIME_SCALE or options.timeScale).
    uint32_t Scale() const { return m_Scale; }

    // A device namespace "<prefix>-<tag>" at ip on LAN 1 or 2 (tag: at most 8 characters).
    std::string AddDevice(int lan, const std::string& tag, const std::string& ip)
    {
        return m_Topo->AddDevice(lan, tag, ip);
    }
    // A device namespace with a simulator answering from ip, started with args and
    // options.simArgs, "ready". sim: another script than options.sim. Null after a failure.
    labtopo::LabSim* Device(int lan, const std::string& tag, const std::string& ip, std::vector<std::string> args = {},
                            const std::string& sim = "")
    {
        const std::string ns = m_Topo->AddDevice(lan, tag, ip);
        if (ns.empty()) return nullptr;
        args.insert(args.end(), options.simArgs.begin(), options.simArgs.end());
        return m_Topo->StartSimAt(SimPath(sim.empty() ? options.sim : sim), ns, ip, args);
    }
    // A real peer (a daemon) in ns, stopped before the namespaces go.
    bool StartPeer(const std::string& ns, const std::vector<std::string>& argv, const std::string& logPath = "",
                   bool newSession = false)
    {
        m_Peers.push_back(std::make_unique<labns::BgProcess>());
        return m_Peers.back()->StartIn(ns, argv, logPath, newSession);
    }

    // Puts this thread into the host namespace (once); the library must be started after it.
    bool EnterHost()
    {
        if (!m_Host) m_Host = m_Topo->EnterHost();
        EXPECT_TRUE(m_Host->ok());
        return m_Host->ok();
    }
    // A search of options.protocol (or `protocol`) from the host namespace, reporting to rec.
    unsigned Start(Recorder& rec, Callbacks which = Callbacks::Both, unsigned protocol = 0, int limit = 0)
    {
        EnterHost();
        const unsigned h = DOVREL_SEARCH_AND_NOTIFY_Start_Search(
            which == Callbacks::InfoOnly ? nullptr : &Recorder::OnXml,
            which == Callbacks::XmlOnly ? nullptr : &Recorder::OnInfo, &rec,
            protocol != 0 ? protocol : options.protocol, limit != 0 ? limit : options.limit);
        EXPECT_NE(h, 0u);
        m_Handles.push_back(h);
        return h;
    }
    void Stop(unsigned h)
    {
        DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
        m_Handles.erase(std::remove(m_Handles.begin(), m_Handles.end(), h), m_Handles.end());
    }
    // Stops every search still running.
    void StopAll()
    {
        for (unsigned h : m_Handles) DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
        m_Handles.clear();
    }
    // A recorder that outlives every search of the test (fixture members do too; a recorder
    // local to the test body does not, as TearDown stops the searches after the body ends).
    Recorder& NewRecorder(int waitMs = kWaitMs)
    {
        m_Recorders.push_back(std::make_unique<Recorder>(waitMs));
        return *m_Recorders.back();
    }
    // Set IP through the export; see labkit::SetDevIP.
    SetIPResult SetIP(const std::string& xml, const char* mac = "", bool realTime = false)
    {
        return SetDevIP(xml, mac, realTime, m_Scale);
    }

    std::unique_ptr<labtopo::LabTopology> m_Topo;
    std::unique_ptr<labtopo::NetnsScope> m_Host;
    std::vector<unsigned> m_Handles;
    std::vector<std::unique_ptr<labns::BgProcess>> m_Peers;
    std::vector<std::unique_ptr<Recorder>> m_Recorders;
    uint32_t m_Scale = 1;
};

}  // namespace labkit
