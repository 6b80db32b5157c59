// The server roles end to end, through the exported functions, in the two-LAN lab (labkit.h):
// the library runs in the host namespace with the adapters e1 (10.99.1.1) and e2 (10.99.2.1).
// Its peers are the MHED server simulator (sim/mhed_serversim.py, server mode and its query
// client) and a second library instance: this test program started again inside a device
// namespace (the disabled test LabServerChild.DISABLED_Run, which only runs when started so).
//
// The library's clocks run 10 times faster (DOVREL_LAB_TIME_SCALE overrides it; the second
// instance gets the same scale). Tests wait for events with generous deadlines.
#include "labkit.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "dovrel_searchandnotifysdk.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kWaitMs = 30000;  // real-time deadline for one expected event
const uint32_t kDefaultScale = 10;
const char kChildEnv[] = "DOVREL_SERVER_LAB_CHILD";
const char kSimGuid[] = "{5E7A0001-0B0C-4D0E-8F10-111213141516}";

uint32_t TimeScale() { return labkit::TimeScale(kDefaultScale); }

// Real milliseconds of `ms` milliseconds of library time.
int RealMs(int ms) { return static_cast<int>(ms / TimeScale()) + 1; }

std::string ServerSimPath() { return labkit::SimPath("mhed_serversim.py"); }

std::string DocText(const std::string& xml, const char* name)
{
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS || doc.RootElement() == nullptr) return "<bad>";
    const tinyxml2::XMLElement* e = doc.RootElement()->FirstChildElement(name);
    return e != nullptr && e->GetText() != nullptr ? e->GetText() : "";
}

// The value of "key" in one JSON line of the simulator's query client (a string or a number).
std::string JsonField(const std::string& line, const std::string& key)
{
    const std::string tag = "\"" + key + "\": ";
    size_t at = line.find(tag);
    if (at == std::string::npos) return "<missing>";
    at += tag.size();
    if (line[at] == '"') {
        const size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end - at - 1);
    }
    const size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

// ---- What a host receives ----------------------------------------------------------------------

struct ServerReport {
    std::string mac;  // the callback's first argument
    int state = 0;
    std::string used, id, ip, port, type, version, docMac;
    Clock::time_point when;
};

class ServerRecorder {
public:
    static void OnServer(char* mac, int state, const char* xml, void* user)
    {
        ServerReport r;
        r.mac = mac != nullptr ? mac : "";
        r.state = state;
        const std::string doc = xml != nullptr ? xml : "";
        r.used = DocText(doc, "used");
        r.id = DocText(doc, "id");
        r.ip = DocText(doc, "ip");
        r.port = DocText(doc, "port");
        r.type = DocText(doc, "type");
        r.version = DocText(doc, "version");
        r.docMac = DocText(doc, "mac");
        r.when = Clock::now();
        auto* self = static_cast<ServerRecorder*>(user);
        std::lock_guard<std::mutex> g(self->m_Lock);
        self->m_Reports.push_back(r);
        self->m_Cond.notify_all();
    }
    std::vector<ServerReport> All() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reports;
    }
    bool WaitFor(const std::function<bool(const std::vector<ServerReport>&)>& pred, int timeoutMs = kWaitMs) const
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_Reports); });
    }

private:
    mutable std::mutex m_Lock;
    mutable std::condition_variable m_Cond;
    std::vector<ServerReport> m_Reports;
};

size_t Count(const std::vector<ServerReport>& all, int state, const std::function<bool(const ServerReport&)>& pred)
{
    size_t n = 0;
    for (const ServerReport& r : all) n += (state == 0 || r.state == state) && pred(r) ? 1 : 0;
    return n;
}

std::string Describe(const std::vector<ServerReport>& all)
{
    std::string s;
    for (const ServerReport& r : all)
        s += "  state " + std::to_string(r.state) + " " + r.id + " " + r.ip + " " + r.version + " " + r.mac + "\n";
    return s;
}

// The notify-server document of a host: what this process announces.
std::string g_NotifyDoc;
std::mutex g_NotifyDocLock;

bool OnNotifyServer(char* buf, int size, void*)
{
    std::lock_guard<std::mutex> g(g_NotifyDocLock);
    if (g_NotifyDoc.size() + 1 > static_cast<size_t>(size)) return false;
    std::memcpy(buf, g_NotifyDoc.c_str(), g_NotifyDoc.size() + 1);
    return true;
}

void SetNotifyDoc(const std::string& version, unsigned port, unsigned type)
{
    std::lock_guard<std::mutex> g(g_NotifyDocLock);
    g_NotifyDoc = "<notifyServerInfos><used>true</used><port>" + std::to_string(port) + "</port><version>" + version +
                  "</version><type>" + std::to_string(type) + "</type></notifyServerInfos>";
}

// ---- The second library instance ---------------------------------------------------------------

// Its side: both roles until SIGTERM, every server report as one line on standard output.
void ChildOnServer(char* mac, int state, const char* xml, void*)
{
    const std::string doc = xml != nullptr ? xml : "";
    printf("server state=%d id=%s ip=%s version=%s mac=%s\n", state, DocText(doc, "id").c_str(),
           DocText(doc, "ip").c_str(), DocText(doc, "version").c_str(), mac != nullptr ? mac : "");
    fflush(stdout);
}

TEST(LabServerChild, DISABLED_Run)
{
    if (getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only when the two-instance test starts it";
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);  // the library's threads inherit the mask
    CorveltSetTimeScaleForTest(TimeScale());
    SetNotifyDoc("child", 7002, 5);
    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Notify_Server(OnNotifyServer, nullptr));
    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Search_Server(ChildOnServer, nullptr));
    printf("child ready\n");
    fflush(stdout);
    const timespec limit{600, 0};  // never outlives a lost parent for long
    sigtimedwait(&term, nullptr, &limit);
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search_Server();
    DOVREL_SEARCH_AND_NOTIFY_Stop_Notify_Server();
    printf("child stopped\n");
    fflush(stdout);
}

// The parent's handle on it: the program again, inside a namespace, with its lines read.
class ChildLibrary {
public:
    ~ChildLibrary() { Stop(); }

    bool Start(const std::string& ns)
    {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return false;
        exe[n] = 0;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        const std::vector<std::string> argv = {"ip", "netns", "exec", ns, "env",
                                               std::string(kChildEnv) + "=1",
                                               "DOVREL_LAB_TIME_SCALE=" + std::to_string(TimeScale()), exe,
                                               "--gtest_also_run_disabled_tests",
                                               "--gtest_filter=LabServerChild.DISABLED_Run"};
        std::string error;
        m_Pid = labns::Spawn(argv, out[1], out[1], false, error);
        close(out[1]);
        if (m_Pid < 0) {
            close(out[0]);
            ADD_FAILURE() << error;
            return false;
        }
        m_Fd = out[0];
        m_Reader = std::thread([this] { Read(); });
        return WaitLine([](const std::string& l) { return l == "child ready"; });
    }

    bool WaitLine(const std::function<bool(const std::string&)>& pred, int timeoutMs = kWaitMs)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            return std::any_of(m_Lines.begin(), m_Lines.end(), pred) || m_Eof;
        }) && std::any_of(m_Lines.begin(), m_Lines.end(), pred);
    }
    size_t CountLines(const std::function<bool(const std::string&)>& pred)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return static_cast<size_t>(std::count_if(m_Lines.begin(), m_Lines.end(), pred));
    }
    std::string Output()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::string s;
        for (const std::string& l : m_Lines) s += "  " + l + "\n";
        return s;
    }

    // SIGTERM, then its exit status (0: it stopped its roles and passed).
    int Stop()
    {
        int status = -1;
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            int st = 0;
            pid_t r;
            while ((r = waitpid(m_Pid, &st, WNOHANG)) == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (r == 0) {
                kill(m_Pid, SIGKILL);
                waitpid(m_Pid, &st, 0);
            }
            status = labns::DecodeStatus(st);
            m_Pid = -1;
        }
        if (m_Reader.joinable()) m_Reader.join();
        if (m_Fd >= 0) close(m_Fd);
        m_Fd = -1;
        return status;
    }

private:
    void Read()
    {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t got = read(m_Fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending.append(buf, static_cast<size_t>(got));
            std::lock_guard<std::mutex> g(m_Lock);
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                m_Lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
            m_Cond.notify_all();
        }
        std::lock_guard<std::mutex> g(m_Lock);
        m_Eof = true;
        m_Cond.notify_all();
    }

    pid_t m_Pid = -1;
    int m_Fd = -1;
    std::thread m_Reader;
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    std::vector<std::string> m_Lines;
    bool m_Eof = false;
};

// A child line about a server: state and fields as printed by ChildOnServer.
bool ChildSays(const std::string& line, int state, const std::string& version, const std::string& ip = "",
               const std::string& id = "")
{
    if (line.rfind("server state=" + std::to_string(state) + " ", 0) != 0) return false;
    if (line.find(" version=" + version + " ") == std::string::npos) return false;
    if (!ip.empty() && line.find(" ip=" + ip + " ") == std::string::npos) return false;
    if (!id.empty() && line.find(" id=" + id + " ") == std::string::npos) return false;
    return true;
}

// ---- The fixture -------------------------------------------------------------------------------

class LabServerRoles : public labkit::LabTest {
protected:
    LabServerRoles()
    {
        options.sim = "mhed_serversim.py";
        options.timeScale = kDefaultScale;
    }
    void TearDown() override
    {
        DOVREL_SEARCH_AND_NOTIFY_Stop_Search_Server();
        DOVREL_SEARCH_AND_NOTIFY_Stop_Notify_Server();
        LabTest::TearDown();
    }

    // The MAC text of a host adapter, lower case as `ip` prints it.
    std::string HostMac(const char* dev)
    {
        std::string out;
        m_Topo->Ip(m_Topo->HostNs(), {"-o", "link", "show", "dev", dev}, &out);
        const size_t at = out.find("link/ether ");
        return at == std::string::npos ? "" : out.substr(at + 11, 17);
    }

    ServerRecorder m_Rec;
};

// ------------------------------------------------------------------------------------------------

// The search-server role finds the simulated server with every field of its record (the MAC in
// lower case), reports it once while it answers every query, and gone after more than 10000 ms
// of silence. The simulator's query client finds the notify-server role, announced through the
// adapter that heard the query with the host document's values.
TEST_F(LabServerRoles, LibraryAndSimulatorFindEachOther)
{
    const std::string d1 = AddDevice(1, "s1", "10.99.1.11");
    ASSERT_FALSE(d1.empty());
    labtopo::LabSim* sim = m_Topo->StartSim(d1, "10.99.1.11",
                                            {"--guid", kSimGuid, "--mac", "02:AB:CD:EF:00:11", "--port", "6100",
                                             "--type", "3", "--version", "sim 1.2"});
    ASSERT_NE(nullptr, sim);
    ASSERT_TRUE(EnterHost());

    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Search_Server(ServerRecorder::OnServer, &m_Rec));
    auto isSim = [](const ServerReport& r) { return r.id == kSimGuid; };
    ASSERT_TRUE(m_Rec.WaitFor([&](const std::vector<ServerReport>& all) { return Count(all, 1, isSim) >= 1; }))
        << Describe(m_Rec.All()) << sim->Output();
    {
        const std::vector<ServerReport> all = m_Rec.All();
        const ServerReport& r = *std::find_if(all.begin(), all.end(), isSim);
        EXPECT_EQ("02:ab:cd:ef:00:11", r.mac);
        EXPECT_EQ("02:ab:cd:ef:00:11", r.docMac);
        EXPECT_EQ("true", r.used);
        EXPECT_EQ("10.99.1.11", r.ip);
        EXPECT_EQ("6100", r.port);
        EXPECT_EQ("3", r.type);
        EXPECT_EQ("sim 1.2", r.version);
    }
    // The queries: from e1, to the server send group, 140 bytes of version 0x20000; every one
    // answered, and the server reported only once meanwhile.
    size_t from = sim->LineCount();
    for (int i = 0; i < 4; ++i) {
        size_t at = 0;
        ASSERT_TRUE(sim->WaitLine("query from 10.99.1.1:", kWaitMs, from, &at)) << sim->Output();
        const std::string q = sim->Lines()[at].text;
        EXPECT_NE(std::string::npos, q.find("group=234.55.55.57 version=0x00020000 len=140")) << q;
        from = at + 1;
    }
    EXPECT_EQ(1u, Count(m_Rec.All(), 0, isSim)) << Describe(m_Rec.All());

    // Silence: gone at a query more than 10000 ms after the last announcement.
    ASSERT_TRUE(sim->CtlOk("silent"));
    const std::vector<labtopo::SimLine> sentLines = sim->LinesWith("sent ");
    ASSERT_FALSE(sentLines.empty());
    const Clock::time_point lastSent = sentLines.back().when;
    ASSERT_TRUE(m_Rec.WaitFor([&](const std::vector<ServerReport>& all) { return Count(all, 2, isSim) >= 1; }))
        << Describe(m_Rec.All());
    const std::vector<ServerReport> all = m_Rec.All();
    const ServerReport& gone = *std::find_if(all.begin(), all.end(), [&](const ServerReport& r) {
        return r.state == 2 && isSim(r);
    });
    const double silentMs = std::chrono::duration<double, std::milli>(gone.when - lastSent).count();
    EXPECT_GT(silentMs * TimeScale(), 10000 * 0.95) << "library ms of silence before the report";
    EXPECT_EQ(2u, Count(all, 0, isSim));

    // The notify-server role alone (so that no query of the library's own makes it announce),
    // asked by the simulator's query client on bridge 1.
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search_Server();
    SetNotifyDoc("lib 9", 7100, 11);
    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Notify_Server(OnNotifyServer, nullptr));
    const labns::RunResult q = labns::Run({"ip", "netns", "exec", d1, labtopo::kPython, ServerSimPath(), "query",
                                           "--ifaddr", "10.99.1.11", "--wait-ms", "3000"});
    ASSERT_TRUE(q.ok()) << q.out << q.err;
    std::vector<std::string> announcements;
    size_t start = 0;
    while (start < q.out.size()) {
        size_t nl = q.out.find('\n', start);
        if (nl == std::string::npos) nl = q.out.size();
        const std::string line = q.out.substr(start, nl - start);
        if (JsonField(line, "event") == "announce") announcements.push_back(line);
        start = nl + 1;
    }
    ASSERT_EQ(1u, announcements.size()) << q.out;
    const std::string& a = announcements[0];
    EXPECT_EQ("10.99.1.1", JsonField(a, "src").substr(0, 9)) << a;
    EXPECT_EQ("234.55.55.58", JsonField(a, "group")) << a;
    EXPECT_EQ("131072", JsonField(a, "wireVersion")) << a;
    EXPECT_EQ("25", JsonField(a, "command")) << a;
    EXPECT_EQ("196", JsonField(a, "length")) << a;
    EXPECT_EQ("1", JsonField(a, "used")) << a;
    EXPECT_EQ("10.99.1.1", JsonField(a, "ip")) << a;
    EXPECT_EQ(HostMac("e1"), JsonField(a, "mac")) << a;
    EXPECT_EQ("7100", JsonField(a, "port")) << a;
    EXPECT_EQ("11", JsonField(a, "type")) << a;
    EXPECT_EQ("lib 9", JsonField(a, "version")) << a;
    EXPECT_EQ("true", JsonField(a, "padZero")) << a;
    EXPECT_NE(kSimGuid, JsonField(a, "id")) << a;
}

// Two library instances, in two processes on bridge 2, find each other through the server
// roles; the host also finds itself once per adapter (the same GUID from e1 and e2). Stopping
// the host's notify-server role leaves its search working, and a restart brings a new GUID;
// stopping its search leaves its announcements going.
TEST_F(LabServerRoles, TwoLibraryInstancesFindEachOther)
{
    const std::string c2 = AddDevice(2, "c2", "10.99.2.21");
    ASSERT_FALSE(c2.empty());
    ChildLibrary child;
    ASSERT_TRUE(child.Start(c2)) << child.Output();

    ASSERT_TRUE(EnterHost());
    SetNotifyDoc("parent", 7001, 4);
    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Notify_Server(OnNotifyServer, nullptr));
    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Search_Server(ServerRecorder::OnServer, &m_Rec));

    auto isChild = [](const ServerReport& r) { return r.version == "child"; };
    auto isSelf = [](const ServerReport& r) { return r.version == "parent"; };
    ASSERT_TRUE(m_Rec.WaitFor([&](const std::vector<ServerReport>& all) {
        return Count(all, 1, isChild) >= 1 && Count(all, 1, isSelf) >= 2;
    })) << Describe(m_Rec.All());
    std::vector<ServerReport> all = m_Rec.All();
    const ServerReport childServer = *std::find_if(all.begin(), all.end(), isChild);
    EXPECT_EQ("10.99.2.21", childServer.ip);
    EXPECT_EQ("7002", childServer.port);
    std::vector<ServerReport> self;
    for (const ServerReport& r : all)
        if (isSelf(r)) self.push_back(r);
    ASSERT_EQ(2u, self.size()) << Describe(all);
    EXPECT_EQ(self[0].id, self[1].id);
    std::vector<std::string> ips = {self[0].ip, self[1].ip};
    std::sort(ips.begin(), ips.end());
    EXPECT_EQ((std::vector<std::string>{"10.99.1.1", "10.99.2.1"}), ips);
    const std::string firstId = self[0].id;

    // The other instance hears the host on its bridge only.
    ASSERT_TRUE(child.WaitLine([&](const std::string& l) { return ChildSays(l, 1, "parent", "10.99.2.1", firstId); }))
        << child.Output();
    EXPECT_EQ(0u, child.CountLines([&](const std::string& l) { return ChildSays(l, 1, "parent", "10.99.1.1"); }));

    // The notify-server role stops; the search goes on: the host's own entries age out, the
    // other instance's server stays, and the other instance sees the host go.
    DOVREL_SEARCH_AND_NOTIFY_Stop_Notify_Server();
    ASSERT_TRUE(m_Rec.WaitFor([&](const std::vector<ServerReport>& all) { return Count(all, 2, isSelf) >= 2; }))
        << Describe(m_Rec.All());
    ASSERT_TRUE(child.WaitLine([&](const std::string& l) { return ChildSays(l, 2, "parent", "10.99.2.1", firstId); }))
        << child.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(RealMs(4000)));  // more than a query cycle
    EXPECT_EQ(0u, Count(m_Rec.All(), 2, isChild)) << Describe(m_Rec.All());

    // Started again: a new GUID, seen as a new server by the other instance.
    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Notify_Server(OnNotifyServer, nullptr));
    std::string secondId;
    ASSERT_TRUE(child.WaitLine([&](const std::string& l) {
        return ChildSays(l, 1, "parent", "10.99.2.1") && l.find(" id=" + firstId + " ") == std::string::npos;
    })) << child.Output();
    ASSERT_TRUE(m_Rec.WaitFor([&](const std::vector<ServerReport>& all) {
        return Count(all, 1, [&](const ServerReport& r) { return isSelf(r) && r.id != firstId; }) >= 2;
    })) << Describe(m_Rec.All());
    for (const ServerReport& r : m_Rec.All())
        if (isSelf(r) && r.id != firstId) secondId = r.id;

    // The search stops: the host still answers, so the other instance keeps it well beyond the
    // silence limit.
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search_Server();
    all = m_Rec.All();
    EXPECT_EQ(Count(all, 1, [](const ServerReport&) { return true; }),
              Count(all, 2, [](const ServerReport&) { return true; }))
        << "every server said goodbye at the stop\n" << Describe(all);
    std::this_thread::sleep_for(std::chrono::milliseconds(RealMs(15000)));
    EXPECT_EQ(0u, child.CountLines([&](const std::string& l) { return ChildSays(l, 2, "parent", "", secondId); }))
        << child.Output();
    EXPECT_EQ(all.size(), m_Rec.All().size()) << "no report after the stop";

    EXPECT_EQ(0, child.Stop()) << child.Output();
}

}  // namespace
