// The UPnP searcher and its receivers over loopback: a fake SSDP device (UDP on 127.0.0.1) that
// answers the searcher's requests, and small HTTP servers on loopback addresses that serve the
// description documents, also in pieces, too long, without a length or not at all. The
// searcher's adapter entries are loopback addresses and its request goes to the fake device
// instead of the SSDP group, so nothing leaves the host.
#include "upnpsearch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sockethelper.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tests pred every 2 ms until it holds or the limit has passed; false means the limit ran out.
// pred is tested before the clock, so it runs at least once even with a limit of zero. It runs on
// the calling thread, so whatever it reads from other threads must be atomic or locked.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 30s)
{
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The result is in network byte order, so it goes into sin_addr and compares with s_addr without
// htonl.
uint32_t Addr(const char* ip)
{
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return a.s_addr;
}

// Threads of this process whose OS name is `name` (cut to 15 characters).
int CountThreadsNamed(const std::string& name)
{
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    // -1 and not 0, so that a caller expecting "no such threads" fails instead of passing when
    // /proc can't be read.
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // A thread may end between readdir and this open; the line then stays empty and isn't
        // counted.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        // Linux keeps at most 15 characters of a thread name, so "recv_upnp_search_result" is
        // compared as "recv_upnp_searc".
        if (line == name.substr(0, 15)) ++n;
    }
    closedir(dir);
    return n;
}

// ---------------------------------------------------------------------------------------------
// A small HTTP server on one loopback address: it reads each request up to its empty line and
// answers with the current plan (pieces with pauses before them), then keeps the connection
// open (the request asks for keep-alive) until the client closes it, or closes it itself.

struct Piece {
    std::string data;
    // Real milliseconds waited before data is sent; the library's time scale does not shorten
    // them. 0 sends at once.
    int pauseMs;
};

// One thread accepts and serves one connection at a time, so a second client waits in the listen
// queue until the first connection ends. m_Lock guards the plan, its close flag and the recorded
// requests; the connection count is atomic and is read without it.
class FakeHttp {
public:
    explicit FakeHttp(const char* ip) : m_Ip(ip)
    {
        m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Addr(ip);
        // Port 0 lets the kernel pick a free port, which getsockname reads back below; several
        // servers can then share one address.
        a.sin_port = 0;
        m_Ok = bind(m_Listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(m_Listen, 16) == 0;
        socklen_t len = sizeof a;
        getsockname(m_Listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
        // The destructor writes one byte into this pipe and nobody reads it, so the read end stays
        // readable and each later poll in the thread sees the stop.
        if (pipe2(m_Stop, O_CLOEXEC) != 0) m_Ok = false;
        // Started last, in the constructor's body: Run needs both descriptors, and the lock and
        // the plan are declared after m_Thread but are already constructed here.
        m_Thread = std::thread([this] { Run(); });
    }
    // The order matters: wake the thread, join it, then close. Closing first would leave the
    // thread polling descriptor numbers that may already belong to something else.
    ~FakeHttp()
    {
        if (write(m_Stop[1], "x", 1) != 1) {
        }
        m_Thread.join();
        close(m_Listen);
        close(m_Stop[0]);
        close(m_Stop[1]);
    }
    bool ok() const { return m_Ok; }
    uint16_t Port() const { return m_Port; }
    // Takes effect with the next request that is read to its end: Handle copies the plan at that
    // point, so an answer already under way keeps the old one. An empty plan sends nothing.
    void Serve(std::vector<Piece> plan, bool closeAfter = false)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Plan = std::move(plan);
        m_CloseAfter = closeAfter;
    }
    // One piece without a pause, and the connection stays open, so the client must find the end of
    // the answer by itself.
    void Serve(const std::string& answer) { Serve({{answer, 0}}); }
    // Counts accepted connections, including one that has not sent its request yet.
    int Connections() const { return m_Connections.load(); }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Requests;
    }
    std::string Location(const std::string& path = "desc.xml") const
    {
        return "http://" + m_Ip + ":" + std::to_string(m_Port) + "/" + path;
    }

private:
    // A pause that can be cut short: it sleeps up to waitMs but returns true as soon as the stop
    // byte is there, so the destructor doesn't have to sit out a long plan.
    bool Stopped(int waitMs)
    {
        pollfd p{m_Stop[0], POLLIN, 0};
        return poll(&p, 1, waitMs) > 0;
    }
    void Run()
    {
        for (;;) {
            pollfd p[2] = {{m_Listen, POLLIN, 0}, {m_Stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            // Checked before the listener, so no waiting connection is accepted once the stop is
            // set.
            if (p[1].revents) return;
            const int c = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Counted before the answer starts, so a test can wait for Connections() and act while
            // the answer is still being sent.
            ++m_Connections;
            Handle(c);
            // Handle leaves on many paths without closing; this is the one place that does.
            close(c);
        }
    }
    void Handle(int c)
    {
        std::string request;
        char buf[4096];
        // The whole text is searched after each read, so an empty line split over two reads is
        // still found. A client that stays silent for 10 s is dropped, as it would hold up the
        // ones queued behind it.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p[2] = {{c, POLLIN, 0}, {m_Stop[0], POLLIN, 0}};
            if (poll(p, 2, 10000) <= 0 || p[1].revents) return;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
        }
        // Copied under the lock and sent without it, so a test can call Serve or Requests while a
        // slow plan is still running.
        std::vector<Piece> plan;
        bool closeAfter;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            // Recorded before the first byte of the answer goes out: whoever has seen an answer
            // also finds its request in the list.
            m_Requests.push_back(request);
            plan = m_Plan;
            closeAfter = m_CloseAfter;
        }
        for (const Piece& piece : plan) {
            if (piece.pauseMs > 0 && Stopped(piece.pauseMs)) return;
            // MSG_NOSIGNAL turns a write to a client that has gone into an error return; the
            // default SIGPIPE would end the whole test process.
            if (send(c, piece.data.data(), piece.data.size(), MSG_NOSIGNAL) < 0) return;
        }
        if (closeAfter) return;
        // Keep-alive: wait until the client closes (or the server stops).
        for (;;) {
            pollfd p[2] = {{c, POLLIN, 0}, {m_Stop[0], POLLIN, 0}};
            if (poll(p, 2, 30000) <= 0 || p[1].revents) return;
            // Anything sent after the first request is read and dropped; one connection gets one
            // answer.
            if (recv(c, buf, sizeof buf, 0) <= 0) return;
        }
    }

    std::string m_Ip;
    int m_Listen = -1;
    int m_Stop[2] = {-1, -1};
    bool m_Ok = false;
    uint16_t m_Port = 0;
    std::thread m_Thread;
    std::mutex m_Lock;
    std::vector<Piece> m_Plan;
    bool m_CloseAfter = false;
    std::vector<std::string> m_Requests;
    std::atomic<int> m_Connections{0};
};

// ---------------------------------------------------------------------------------------------
// A fake SSDP device: answers every datagram it receives with the current answers.

struct Datagram {
    std::string data;
    sockaddr_in from;
    // Taken on the steady clock right after the read, so differences between datagrams show the
    // pauses of the sender.
    Clock::time_point when;
};

// Requests are read and answered on the same socket, so an answer comes from the address the
// request was sent to. The lock guards the answers and the recorded datagrams.
class FakeSsdp {
public:
    FakeSsdp()
    {
        m_Sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_Sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_Sock, reinterpret_cast<sockaddr*>(&a), &len);
        // Holds the port the kernel chose. It is set before the thread starts and not changed
        // later, so Address() needs no lock.
        m_Addr = a;
        if (pipe2(m_Stop, O_CLOEXEC) != 0) return;
        m_Thread = std::thread([this] { Run(); });
    }
    ~FakeSsdp()
    {
        if (write(m_Stop[1], "x", 1) != 1) {
        }
        m_Thread.join();
        close(m_Sock);
        close(m_Stop[0]);
        close(m_Stop[1]);
    }
    sockaddr_in Address() const { return m_Addr; }
    // Each entry goes out as its own datagram, and each request gets the whole list: with one
    // entry, three requests bring three answers. An empty list makes the device silent while it
    // goes on recording.
    void Answer(std::vector<std::string> answers)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Answers = std::move(answers);
    }
    std::vector<Datagram> Received()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Received;
    }

private:
    void Run()
    {
        for (;;) {
            pollfd p[2] = {{m_Sock, POLLIN, 0}, {m_Stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            // Larger than the biggest UDP payload over IPv4, so no request is cut.
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m_Sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            std::vector<std::string> answers;
            {
                std::lock_guard<std::mutex> g(m_Lock);
                // Stored before the answers are sent, so a request that was answered is already in
                // Received().
                m_Received.push_back({std::string(buf, static_cast<size_t>(n)), from, Clock::now()});
                answers = m_Answers;
            }
            for (const std::string& a : answers)
                sendto(m_Sock, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }

    int m_Sock = -1;
    int m_Stop[2] = {-1, -1};
    sockaddr_in m_Addr{};
    std::thread m_Thread;
    std::mutex m_Lock;
    std::vector<std::string> m_Answers;
    std::vector<Datagram> m_Received;
};

// A chunk size as the chunked coding writes it (hexadecimal, computed by the C library).
std::string Hex(size_t n)
{
    char text[32];
    // For example 40 becomes "28".
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

// Only LOCATION varies. The receiver tests use it to point at a server on the sender's address, at
// one elsewhere, or at another path.
std::string SsdpAnswer(const std::string& location)
{
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nEXT:\r\nST: upnp:rootdevice\r\n"
           "USN: uuid:Upnp-CAM-1::upnp:rootdevice\r\nLOCATION: " +
           location + "\r\nSERVER: Linux/3.0 UPnP/1.0 cam/1.0\r\n\r\n";
}

// The tests see both arguments again in the reports: the UDN "uuid:Upnp-CAM-1" comes back as the
// mac "CAM-1", and modelName as the devName element of the XML.
std::string HikBody(const std::string& modelName = "DS-2CD2032-I", const std::string& udn = "uuid:Upnp-CAM-1")
{
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
           "<manufacturer>HIKVISION</manufacturer><modelName>" +
           modelName + "</modelName><modelNumber>DS-2CD2032</modelNumber><UDN>" + udn +
           "</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
           "EmbeddedNetDeviceControl:1</serviceType></service></serviceList>"
           "<presentationURL>http://127.0.0.1:8080/</presentationURL></device></root>";
}

// Content-Length counts the body alone, which lets the client finish although the connection stays
// open.
std::string HttpAnswer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// ---------------------------------------------------------------------------------------------
// Reports

struct Report {
    // The user pointer given to Search_Start, turned back into a number; it tells which handle a
    // report was made for.
    unsigned int listener;
    std::string mac;
    int state;
    std::string xml;
};

// Guards both the report list and the hook: reports arrive on receiver or search threads while the
// test thread reads.
std::mutex g_Lock;
std::vector<Report> g_Reports;
std::function<void(const Report&)> g_OnReport;

// Copies the texts, so a Report stays valid after the callback returns, then runs the hook on the
// thread that reported.
void XmlCb(char* mac, char*, int state, const char* xml, void* user, const char*)
{
    Report r{static_cast<unsigned int>(reinterpret_cast<uintptr_t>(user)), mac, state, xml};
    std::function<void(const Report&)> hook;
    {
        std::lock_guard<std::mutex> g(g_Lock);
        g_Reports.push_back(r);
        // The hook is copied here and called after the lock is released. It may stop the searcher
        // and wait for other threads, or read the reports itself; with g_Lock held, either could
        // block for good.
        hook = g_OnReport;
    }
    if (hook) hook(r);
}

std::vector<Report> Reports()
{
    std::lock_guard<std::mutex> g(g_Lock);
    return g_Reports;
}

// The states as one string in order of arrival, so a single comparison checks number and sequence:
// new, changed and gone give "132".
std::string States()
{
    std::string s;
    for (const Report& r : Reports()) s += std::to_string(r.state);
    return s;
}

// Drops the hook as well, since it may refer to locals of a test that has ended.
void ClearReports()
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.clear();
    g_OnReport = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The searcher on loopback.

class CLoopUpnp : public CUPNPSearch {
public:
    // With manual set no search thread is started, and the test drives each step itself through
    // Tick().
    explicit CLoopUpnp(bool manual) : m_Manual(manual) {}
    // Stopped here and not left to the base class: the search thread calls overrides that use this
    // class's members, and those are gone once this destructor has finished.
    ~CLoopUpnp() { StopThreadForExit(); }

    bool Search_StartAuto() override
    {
        if (!m_Manual) return CUPNPSearch::Search_StartAuto();
        // Prepares a run and reports success without a thread behind it.
        BeginRun();
        return true;
    }
    bool Search_Init() override
    {
        const bool ok = CUPNPSearch::Search_Init();
        // Must follow the base call, which sets the SSDP group address that is replaced here. Port
        // 0 means that no fake device was given, and the group address stays.
        if (m_Target.sin_port != 0) m_GroupAddr = m_Target;
        return ok;
    }
    // Replaces the host's adapter list, so sockets are opened only for the addresses in m_Entries.
    // Fields not set here are zero.
    void LoadInitNICList(NICInfoList& list) override
    {
        list.clear();
        for (const uint32_t ip : m_Entries) {
            _nicInfo nic;
            std::memset(&nic, 0, sizeof nic);
            nic.state = 1;
            CopyFieldText(nic.name, "lo");
            nic.ip = ip;
            list.push_back(nic);
        }
    }
    // The pass is counted and its tick noted before any sending. With m_CountOnly it ends there,
    // so the rhythm of passes can be checked without network or receivers.
    void SearchAllNIC() override
    {
        ++m_Passes;
        m_PassTicks.push_back(m_TickCount.Get());
        if (!m_CountOnly) CUPNPSearch::SearchAllNIC();
    }
    // Does one step of the search thread's work on the caller's thread. The waker scope stays in
    // place until OnThreadTick has returned.
    void Tick()
    {
        QuillonThreadWakerScope scope(&StopWaker());
        ++m_Calls;
        OnThreadTick();
    }
    int Socket(int i) const { return m_Sockets[i]; }
    sockaddr_in Group() const { return m_GroupAddr; }
    int GetTick() const { return m_TickCount.Get(); }

    sockaddr_in m_Target{};
    // Set before Search_Init, which is where the entries are turned into sockets.
    std::vector<uint32_t> m_Entries{Addr("127.0.0.1")};
    bool m_CountOnly = false;
    // Atomic because the passes run on the search thread when the searcher isn't manual.
    // m_PassTicks has no such protection and is read only in a manual test.
    std::atomic<int> m_Passes{0};
    std::vector<int> m_PassTicks;
    int m_Calls = 0;

private:
    const bool m_Manual;
};

// The reports, the hook and the time scale are shared by the whole test program, so they are reset
// both before and after each test.
class UpnpLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearReports();
        CorveltSetTimeScaleForTest(10);  // a 500 ms pause takes 50 ms
    }
    void TearDown() override
    {
        ClearReports();
        // Back to real time for tests that don't use this fixture.
        CorveltSetTimeScaleForTest(1);
    }
};

// The search request's six lines, written out here on their own.
const std::string kExpectedRequest = std::string("M-SEARCH * HTTP/1.1\r\n") + "HOST:239.255.255.250:1900\r\n" +
                                     "ST:upnp:rootdevice\r\n" + "Man:\"ssdp:discover\"\r\n" + "MX:3\r\n" + "\r\n";

TEST_F(UpnpLoopTest, PassSendsThreeRequestsPerSocketThenWaitsForTheReceivers)
{
    FakeSsdp device;
    CLoopUpnp s(true);
    s.m_Target = device.Address();
    ASSERT_TRUE(s.Search_Init());
    ASSERT_EQ(s.GetSocketCount(), 1);
    // With their line ends the lines take 21 + 27 + 20 + 21 + 6 + 2 = 97 bytes.
    EXPECT_EQ(kExpectedRequest.size(), 97u);

    s.Search_Start(1, XmlCb, nullptr, reinterpret_cast<void*>(1), 0);
    s.Tick();
    // Read without waiting: the three requests must be with the device by the time Tick returns.
    const std::vector<Datagram> got = device.Received();
    ASSERT_EQ(got.size(), 3u);
    // Devices answer to the port a request came from, so the requests have to leave from the very
    // socket the searcher listens on.
    sockaddr_in self{};
    socklen_t len = sizeof self;
    getsockname(s.Socket(0), reinterpret_cast<sockaddr*>(&self), &len);
    for (const Datagram& d : got) {
        EXPECT_EQ(d.data, kExpectedRequest);
        EXPECT_EQ(d.from.sin_addr.s_addr, Addr("127.0.0.1"));
        EXPECT_EQ(d.from.sin_port, self.sin_port);
    }
    EXPECT_GE(ntohs(self.sin_port), 1024);
    // 500 ms of library time (50 ms at the test's scale) lie between the first two requests,
    // none between the second and the third.
    EXPECT_GE(got[1].when - got[0].when, 40ms);
    s.Search_Stop(1);
    s.Search_UnInit();
    EXPECT_EQ(s.GetSocketCount(), 0);
}

TEST(UpnpSearchGroup, RequestGoesToTheSsdpGroup)
{
    // Leaves m_Target at port 0, so Search_Init keeps the real group address. With no entries
    // there is no socket that could send to it.
    CLoopUpnp s(true);
    s.m_Entries.clear();  // nothing to open
    ASSERT_TRUE(s.Search_Init());
    EXPECT_EQ(s.GetSocketCount(), 0);
    const sockaddr_in g = s.Group();
    EXPECT_EQ(g.sin_family, AF_INET);
    EXPECT_EQ(g.sin_addr.s_addr, Addr("239.255.255.250"));
    EXPECT_EQ(ntohs(g.sin_port), 1900);
    s.Search_UnInit();
}

TEST_F(UpnpLoopTest, FirstPassOnTheFirstCallThenEveryTenth)
{
    CLoopUpnp s(true);
    s.m_CountOnly = true;
    s.m_Entries.clear();
    s.Search_Init();
    s.Search_Start(1, XmlCb, nullptr, nullptr, 0);
    std::vector<int> passCalls;
    // Call n runs at tick n - 1: call 1 at tick 0, call 11 at tick 10, call 31 at tick 30. The two
    // lists checked below are the same passes seen from both sides.
    for (int call = 1; call <= 31; ++call) {
        const int before = s.m_Passes;
        s.Tick();
        if (s.m_Passes != before) passCalls.push_back(call);
    }
    EXPECT_EQ(passCalls, (std::vector<int>{1, 11, 21, 31}));
    EXPECT_EQ(s.m_PassTicks, (std::vector<int>{0, 10, 20, 30}));
    EXPECT_EQ(s.GetTick(), 30);  // one tick per call, none per pass

    // Stopped: nothing runs, the ticks stand still.
    s.Search_Stop(1);
    s.Tick();
    EXPECT_EQ(s.GetTick(), 30);
    EXPECT_EQ(s.m_Passes, 4);
    // Started again: a pass on the first call.
    s.Search_Start(2, XmlCb, nullptr, nullptr, 0);
    s.Tick();
    EXPECT_EQ(s.m_Passes, 5);
    s.Search_Stop(2);
    s.Search_UnInit();
}

TEST_F(UpnpLoopTest, DeviceIsNewThenUnchangedThenChangedThenGone)
{
    FakeHttp http("127.0.0.1");
    ASSERT_TRUE(http.ok());
    http.Serve(HttpAnswer(HikBody()));
    FakeSsdp device;
    // The port is known only once the server is listening, so the answer is built after it.
    device.Answer({SsdpAnswer(http.Location())});
    CLoopUpnp s(true);
    s.m_Target = device.Address();
    ASSERT_TRUE(s.Search_Init());
    s.Search_Start(1, XmlCb, nullptr, reinterpret_cast<void*>(1), 0);

    s.Tick();  // c = 0: pass
    ASSERT_EQ(States(), "1");
    // The part of the UDN after "uuid:Upnp-".
    EXPECT_EQ(Reports()[0].mac, "CAM-1");
    // The description request, byte for byte.
    const std::vector<std::string> requests = http.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], "GET /desc.xml HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http.Port()) +
                               "\r\nUser-Agent: HTTP Image Reader\r\nConnection: Keep-Alive\r\n"
                               "Accept: text/xml, application/xml\r\nCache-Control: no-cache\r\n"
                               "Pragma: no-cache\r\n\r\n");

    for (int c = 1; c <= 10; ++c) s.Tick();  // c = 10: pass, same description
    EXPECT_EQ(States(), "1");
    // Shows that the second pass did fetch the document again: no report came because the content
    // was the same, not because the fetch was skipped.
    EXPECT_GT(http.Requests().size(), requests.size());

    // Only the model name differs and the UDN stays, so this must count as a change of the known
    // device and not as a new one.
    http.Serve(HttpAnswer(HikBody("renamed")));
    for (int c = 11; c <= 20; ++c) s.Tick();  // c = 20: pass, changed
    ASSERT_EQ(States(), "13");
    EXPECT_NE(Reports()[1].xml.find("<devName>renamed</devName>"), std::string::npos) << Reports()[1].xml;

    // Gone: the device neither answers nor serves any more.
    device.Answer({});
    http.Serve({}, true);  // closes at once, without an answer
    // Last seen at tick 20. At tick 31 the gap is 11, which is not yet more than 11; at tick 32 it
    // is 12 and the device goes.
    for (int c = 21; c <= 31; ++c) s.Tick();  // c = 30: pass that misses it, 31: still known
    EXPECT_EQ(States(), "13");
    s.Tick();  // c = 32: more than 11 ticks since 20
    ASSERT_EQ(States(), "132");
    EXPECT_EQ(Reports()[2].mac, "CAM-1");
    EXPECT_EQ(s.GetDeviceCount(), 0u);
    s.Search_Stop(1);
    s.Search_UnInit();
}

TEST_F(UpnpLoopTest, OnlyTheFirstEightEntriesGetSocketsAndReceivers)
{
    // A difference is measured, so receiver threads that already exist don't disturb the count.
    const int before = CountThreadsNamed("recv_upnp_search_result");
    CLoopUpnp s(true);
    s.m_Entries = {0};  // an adapter without IPv4 takes no place
    for (int i = 2; i <= 10; ++i) s.m_Entries.push_back(Addr(("127.0.0." + std::to_string(i)).c_str()));
    ASSERT_TRUE(s.Search_Init());
    ASSERT_EQ(s.GetSocketCount(), 8);
    for (int i = 0; i < 8; ++i) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(s.Socket(i), reinterpret_cast<sockaddr*>(&a), &len), 0);
        EXPECT_EQ(a.sin_addr.s_addr, Addr(("127.0.0." + std::to_string(i + 2)).c_str()));
        EXPECT_GE(ntohs(a.sin_port), 1024);
    }
    // Polled, since a new thread may need a moment before it shows up under its name.
    EXPECT_TRUE(WaitUntil([&] { return CountThreadsNamed("recv_upnp_search_result") == before + 8; }));
    s.Search_UnInit();
    EXPECT_EQ(s.GetSocketCount(), 0);
    // Checked at once, unlike the start: Search_UnInit may return only after the receiver threads
    // have ended.
    EXPECT_EQ(CountThreadsNamed("recv_upnp_search_result"), before);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s.Socket(i), -1);
    // A new Init opens them again.
    ASSERT_TRUE(s.Search_Init());
    EXPECT_EQ(s.GetSocketCount(), 8);
    s.Search_UnInit();
}

// ---------------------------------------------------------------------------------------------
// One receiver on its own socket, with answers sent to it directly.

class ReceiverTest : public UpnpLoopTest {
protected:
    void SetUp() override
    {
        UpnpLoopTest::SetUp();
        // Registers the handle that the reports go to. The searcher is manual, so no pass of its
        // own interferes with the datagrams a test sends.
        m_Search.Search_Start(1, XmlCb, nullptr, reinterpret_cast<void*>(1), 0);
        m_Sock = -1;
        ASSERT_EQ(CreateUdpSocket(m_Sock, nullptr, 0), 0);
        ASSERT_EQ(BindSocket(m_Sock, Addr("127.0.0.1"), 0), 0);
        // A run reads until the socket is empty; on a blocking socket the last read would hang.
        ASSERT_TRUE(SetNonBlocking(m_Sock));
        socklen_t len = sizeof m_Self;
        getsockname(m_Sock, reinterpret_cast<sockaddr*>(&m_Self), &len);
        m_Peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Addr("127.0.0.1");
        bind(m_Peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ASSERT_TRUE(m_Receiver.Start(&m_Search, m_Sock));
    }
    void TearDown() override
    {
        // The receiver has to end before its socket is closed and before the handle is stopped,
        // since its thread uses both.
        m_Receiver.Quit();
        CloseSocket(m_Sock);
        close(m_Peer);
        m_Search.Search_Stop(1);
        UpnpLoopTest::TearDown();
    }
    void Send(const std::string& datagram)
    {
        sendto(m_Peer, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&m_Self), sizeof m_Self);
    }
    // The run reads only what has arrived: loopback queues a datagram within its send, and
    // this waits until the first one is readable.
    void WaitQueued()
    {
        pollfd p{m_Sock, POLLIN, 0};
        poll(&p, 1, 10000);
    }
    // Starts one run and waits until it is marked finished. Pass false when nothing was sent;
    // otherwise WaitQueued would sit out its full 10 s.
    bool Run(bool queued = true)
    {
        if (queued) WaitQueued();
        m_Receiver.StartRecv();
        return WaitUntil([&] { return m_Receiver.IsFinished(); });
    }

    // Declared before m_Receiver and so destroyed after it: the receiver is given a pointer to
    // this searcher.
    CLoopUpnp m_Search{true};
    CUPNPRecvMsg m_Receiver;
    int m_Sock = -1;
    int m_Peer = -1;
    sockaddr_in m_Self{};
};

TEST_F(ReceiverTest, EveryWaitingAnswerIsFetchedFromTheAddressThatAnswered)
{
    FakeHttp here("127.0.0.1");
    FakeHttp elsewhere("127.0.0.2");
    ASSERT_TRUE(here.ok() && elsewhere.ok());
    here.Serve(HttpAnswer(HikBody()));
    elsewhere.Serve(HttpAnswer(HikBody("x", "uuid:OTHER")));
    // The first answer read is handled like the later ones; one points away from its sender.
    Send(SsdpAnswer(here.Location()));
    Send(SsdpAnswer(elsewhere.Location()));
    // A good location in a datagram that is not a search answer; it must not lead to a fetch.
    Send("NOTIFY * HTTP/1.1\r\nLOCATION: " + here.Location() + "\r\n\r\n");
    Send(SsdpAnswer(here.Location("other.xml")));
    ASSERT_TRUE(Run());
    EXPECT_EQ(here.Connections(), 2);
    EXPECT_EQ(elsewhere.Connections(), 0);
    const std::vector<std::string> r = here.Requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].compare(0, 23, "GET /desc.xml HTTP/1.1\r"), 0);
    EXPECT_EQ(r[1].compare(0, 24, "GET /other.xml HTTP/1.1\r"), 0);
    // Both documents carry the same UDN, so they are one device, and the second brings no report.
    EXPECT_EQ(States(), "1");
    EXPECT_EQ(m_Search.GetDeviceCount(), 1u);
}

TEST_F(ReceiverTest, ShortDatagramEndsTheRunAndTheRestWaitsForTheNext)
{
    FakeHttp a("127.0.0.1");
    ASSERT_TRUE(a.ok());
    a.Serve(HttpAnswer(HikBody()));
    Send(SsdpAnswer(a.Location("first.xml")));
    Send("0123456789");  // 10 bytes
    Send(SsdpAnswer(a.Location("second.xml")));
    // This run takes the first answer and the short datagram and stops there; the third stays
    // queued in the socket.
    ASSERT_TRUE(Run());
    ASSERT_EQ(a.Requests().size(), 1u);
    EXPECT_NE(a.Requests()[0].find("first.xml"), std::string::npos);
    // Nothing new is sent: the answer left from before makes the socket readable at once.
    ASSERT_TRUE(Run());
    ASSERT_EQ(a.Requests().size(), 2u);
    EXPECT_NE(a.Requests()[1].find("second.xml"), std::string::npos);
    // An empty socket gives an empty run that still finishes.
    ASSERT_TRUE(Run(false));
    EXPECT_EQ(a.Requests().size(), 2u);
}

TEST_F(ReceiverTest, DescriptionAnswersInEveryShape)
{
    const std::string body = HikBody();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    // The long model name alone takes the document past 10240 characters, while its Content-Length
    // is correct; only the size can be the reason for refusing it.
    std::string huge = HikBody(std::string(11000, 'N'));
    struct Case {
        const char* name;
        std::vector<Piece> plan;
        bool closeAfter;
        // Whether the document counts as complete. Where it does not and the server keeps the
        // connection open, the run can end only because the receiver gives up waiting.
        bool reported;
    };
    // In the chunked case with an extension, the first chunk is the body's first 40 bytes,
    // announced as "28;x=1". The rest follows 30 ms later with the closing zero chunk and a
    // trailer.
    const std::vector<Case> cases = {
        {"in one piece", {{head + body, 0}}, false, true},
        {"in pieces with pauses", {{head.substr(0, 20), 0}, {head.substr(20) + body.substr(0, 50), 30},
                                   {body.substr(50), 30}}, false, true},
        {"then closed", {{head + body, 0}}, true, true},
        {"closed before complete", {{head + body.substr(0, 40), 0}}, true, false},
        {"without a length: the close ends it",
         {{"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body, 0}}, true, true},
        {"without a length, never closed", {{"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body, 0}},
         false, false},
        {"chunk-size line missing", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 0}}, false, false},
        {"chunked in pieces with an extension and a trailer, kept open",
         {{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + Hex(40) + ";x=1\r\n" + body.substr(0, 40), 0},
          {"\r\n" + Hex(body.size() - 40) + "\r\n" + body.substr(40) + "\r\n0\r\nX-T: 1\r\n\r\n", 30}},
         false, true},
        {"chunked, last chunk never comes",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Hex(body.size()) + "\r\n" + body + "\r\n", 0}},
         false, false},
        {"10240 characters or more", {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(huge.size()) +
                                           "\r\n\r\n" + huge, 0}}, false, false},
        {"headers only, body never comes", {{head, 0}}, false, false},
        {"nothing at all", {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases but the huge one serve the same description. Without this the device would be
        // known from an earlier case, and a complete answer would bring no report.
        m_Search.ClearDevList();
        ClearReports();
        // A new server for each case, so the connection count starts at zero.
        FakeHttp http("127.0.0.1");
        ASSERT_TRUE(http.ok());
        http.Serve(c.plan, c.closeAfter);
        Send(SsdpAnswer(http.Location()));
        ASSERT_TRUE(Run());
        EXPECT_EQ(http.Connections(), 1);
        EXPECT_EQ(States(), c.reported ? "1" : "");
    }
}

TEST_F(ReceiverTest, OverlongAnswerWritesTheErrorLine)
{
    std::mutex lock;
    std::vector<std::string> lines;
    CorveltSetLogLevelForTest(0);
    CorveltSetLogSinkForTest([&](const char* l) {
        // The receiver thread logs too, so the sink needs its own lock.
        std::lock_guard<std::mutex> g(lock);
        lines.emplace_back(l);
    });
    FakeHttp http("127.0.0.1");
    const std::string body(12000, 'x');
    http.Serve({{"HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n\r\n" + body, 0}});
    Send(SsdpAnswer(http.Location()));
    ASSERT_TRUE(Run());
    // Removed before the lines are read without the lock and before the locals it refers to go
    // away.
    CorveltSetLogSinkForTest(nullptr);
    CorveltReloadLogLevelForTest();
    bool found = false;
    for (const std::string& l : lines)
        found |= l.find("error CUPNPRecvMsg::HttpGetXmlFileRecv (strlen(RecvBuf)+strlen(tmp))>=MAX_BUFF_SIZE,"
                        "strlen(RecvBuf)=") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_EQ(States(), "");
}

TEST_F(ReceiverTest, QuitEndsAFetchThatKeepsTrickling)
{
    // Real time again, so that Quit ends the fetch and not a time limit of the receiver that the
    // scale has shortened.
    CorveltSetTimeScaleForTest(1);
    FakeHttp http("127.0.0.1");
    std::vector<Piece> trickle = {{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", 0}};
    for (int i = 0; i < 200; ++i) trickle.push_back({"x", 50});  // 10 s of data, never complete
    http.Serve(trickle);
    Send(SsdpAnswer(http.Location()));
    WaitQueued();
    // StartRecv is called directly, because Run would wait for a finish that this test must not
    // reach.
    m_Receiver.StartRecv();
    ASSERT_TRUE(WaitUntil([&] { return http.Connections() == 1; }));
    // Lets a few more bytes arrive, about one every 50 ms, so Quit meets a fetch in the middle of
    // its body.
    std::this_thread::sleep_for(200ms);
    const auto t0 = Clock::now();
    m_Receiver.Quit();
    // Well below the 10 s the server would go on sending, so a Quit that waited for the data would
    // fail here.
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_FALSE(m_Receiver.IsFinished());  // a run ended by the stop is not marked finished
    // Started again it serves the socket as before.
    ASSERT_TRUE(m_Receiver.Start(&m_Search, m_Sock));
    // The server abandons the old trickle when sending to the closed connection fails, and only
    // then accepts the new one.
    http.Serve(HttpAnswer(HikBody()));
    Send(SsdpAnswer(http.Location()));
    ASSERT_TRUE(Run());
    EXPECT_EQ(States(), "1");
}

TEST_F(ReceiverTest, ThreadIdLineOnStart)
{
    std::mutex lock;
    std::vector<std::string> lines;
    CorveltSetLogLevelForTest(0);
    CorveltSetLogSinkForTest([&](const char* l) {
        std::lock_guard<std::mutex> g(lock);
        lines.emplace_back(l);
    });
    // The fixture's own receiver was started before the sink was set and quits after it is
    // removed, so each line is expected once, from this one.
    CUPNPRecvMsg other;
    ASSERT_TRUE(other.Start(&m_Search, m_Sock));
    other.Quit();
    CorveltSetLogSinkForTest(nullptr);
    CorveltReloadLogLevelForTest();
    int threadId = 0, begin = 0, end = 0;
    for (const std::string& l : lines) {
        threadId += l.find("threadid = ") != std::string::npos;
        begin += l.find("--CUPNPRecvMsg::Quit--begin") != std::string::npos;
        end += l.find("--CUPNPRecvMsg::Quit--end") != std::string::npos;
    }
    EXPECT_EQ(threadId, 1);
    EXPECT_EQ(begin, 1);
    EXPECT_EQ(end, 1);
}

// ---------------------------------------------------------------------------------------------
// The searcher on its own thread.

TEST_F(UpnpLoopTest, FoundOnTheSearchThreadAndAHandleStoppedFromInsideItsReport)
{
    FakeHttp http("127.0.0.1");
    ASSERT_TRUE(http.ok());
    http.Serve(HttpAnswer(HikBody()));
    FakeSsdp device;
    device.Answer({SsdpAnswer(http.Location())});
    CLoopUpnp s(false);
    s.m_Target = device.Address();
    std::atomic<bool> stopped{false};
    {
        std::lock_guard<std::mutex> g(g_Lock);
        // The exported stop of the last handle, from inside the report on the receiver thread:
        // the handle goes, the search thread is stopped, the receivers and sockets are closed.
        g_OnReport = [&](const Report& r) {
            // Acts on the first online report only; stopped keeps a later report from shutting
            // down the restarted searcher.
            if (r.state != DEV_STATE_ONLINE || stopped) return;
            s.Search_Stop(1);
            s.Search_UnInit();
            // Set last, so the test thread goes on only after both calls have returned.
            stopped = true;
        };
    }
    ASSERT_TRUE(s.Search_Init());
    s.Search_Start(1, XmlCb, nullptr, reinterpret_cast<void*>(1), 0);
    ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
    EXPECT_EQ(s.GetSocketCount(), 0);
    EXPECT_EQ(s.GetDeviceCount(), 0u);
    {
        // Locked, because a receiver thread could be copying the hook at this moment.
        std::lock_guard<std::mutex> g(g_Lock);
        g_OnReport = nullptr;
    }
    // Everything starts again.
    ClearReports();
    ASSERT_TRUE(s.Search_Init());
    s.Search_Start(2, XmlCb, nullptr, reinterpret_cast<void*>(2), 0);
    ASSERT_TRUE(WaitUntil([&] { return States() == "1"; }));
    // The report belongs to the new handle; nothing is left over from the first.
    EXPECT_EQ(Reports()[0].listener, 2u);
    s.Search_Stop(2);
    s.Search_UnInit();
    EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("recv_upnp_search_result") == 0; }));
}

// Two receivers take the same device at once: the first is in the host's callback, the second
// waits for the device map. The callback stops the last handle and shuts the searcher down,
// which ends the waiting receiver: nothing may deadlock.
TEST_F(UpnpLoopTest, StopFromAReportWhileAnotherReceiverWaitsForTheMap)
{
    FakeHttp http("127.0.0.1");
    ASSERT_TRUE(http.ok());
    // The server handles one client at a time, so it has to close after each answer or the second
    // receiver would never get its description.
    http.Serve({{HttpAnswer(HikBody()), 0}}, true);  // one connection after the other
    FakeSsdp device;
    device.Answer({SsdpAnswer(http.Location())});
    CLoopUpnp s(false);
    s.m_Target = device.Address();
    // The same address twice gives two sockets with ports of their own, and so two receivers that
    // hear of the same device.
    s.m_Entries = {Addr("127.0.0.1"), Addr("127.0.0.1")};
    std::atomic<bool> stopped{false};
    std::atomic<bool> inReport{false};
    {
        std::lock_guard<std::mutex> g(g_Lock);
        g_OnReport = [&](const Report&) {
            // Only the first report gets past this; the flag is never cleared.
            if (inReport.exchange(true)) return;
            // Long enough for the other receiver to fetch the same description and wait.
            WaitUntil([&] { return http.Connections() >= 2; }, 5s);
            std::this_thread::sleep_for(100ms);
            s.Search_Stop(1);
            s.Search_UnInit();
            stopped = true;
        };
    }
    ASSERT_TRUE(s.Search_Init());
    ASSERT_EQ(s.GetSocketCount(), 2);
    s.Search_Start(1, XmlCb, nullptr, nullptr, 0);
    ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
    // Shows that the second receiver did fetch the description, so the situation under test came
    // about.
    EXPECT_GE(http.Connections(), 2);
    // The waiting receiver ends without a report of its own.
    EXPECT_EQ(States(), "1");
    // The receiver that stopped everything from its report ends after that call.
    EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("recv_upnp_search_result") == 0; }));
}

TEST_F(UpnpLoopTest, StopWhileTheReceiversAreBusyEndsPromptly)
{
    CorveltSetTimeScaleForTest(1);
    FakeHttp http("127.0.0.1");
    std::vector<Piece> trickle = {{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", 0}};
    // 300 bytes at 50 ms each are 15 s of data, and still short of the promised 500, so the fetch
    // can't complete by itself while the stop runs.
    for (int i = 0; i < 300; ++i) trickle.push_back({"x", 50});
    http.Serve(trickle);
    FakeSsdp device;
    device.Answer({SsdpAnswer(http.Location())});
    CLoopUpnp s(false);
    s.m_Target = device.Address();
    ASSERT_TRUE(s.Search_Init());
    s.Search_Start(1, XmlCb, nullptr, nullptr, 0);
    ASSERT_TRUE(WaitUntil([&] { return http.Connections() >= 1; }));
    const auto t0 = Clock::now();
    s.Search_Stop(1);
    s.Search_UnInit();
    EXPECT_LT(Clock::now() - t0, 5s);
    // An incomplete description is dropped when the stop cuts it off.
    EXPECT_EQ(States(), "");
}

TEST_F(UpnpLoopTest, DevicesOfSeveralReceiversAreAgedByTheSearchThread)
{
    FakeHttp one("127.0.0.1");
    ASSERT_TRUE(one.ok());
    one.Serve(HttpAnswer(HikBody("a", "uuid:ONE")));
    FakeSsdp device;
    device.Answer({SsdpAnswer(one.Location())});
    CLoopUpnp s(false);
    s.m_Target = device.Address();
    s.m_Entries = {Addr("127.0.0.1"), Addr("127.0.0.1")};  // two sockets on one address
    ASSERT_TRUE(s.Search_Init());
    ASSERT_EQ(s.GetSocketCount(), 2);
    s.Search_Start(1, XmlCb, nullptr, nullptr, 0);
    // Both receivers find the device, yet it is reported as new once.
    ASSERT_TRUE(WaitUntil([&] { return States() == "1"; }));
    device.Answer({});
    one.Serve({}, true);
    // Goes by the search thread's own ticks: the device has to be missed for more than 11 of them,
    // hence the longer limit. "12" also means that it is reported gone a single time.
    ASSERT_TRUE(WaitUntil([&] { return States() == "12"; }, 60s));
    s.Search_Stop(1);
    s.Search_UnInit();
}

}  // namespace
