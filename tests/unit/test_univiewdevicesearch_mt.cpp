// The Uniview searcher with its own thread over loopback: the adapter list of a pass is the
// loopback adapter (under one or two names), the probe goes out as a limited broadcast through
// it to a fake device's port, and the fake device answers the probe's sender as a device does.
// Library time runs 20 times faster: a 5000 ms window takes 250 ms.
#include "univiewdevicesearch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"

namespace {

using namespace std::chrono_literals;

std::string Answer(const std::string& mac, const std::string& xaddrs)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:tns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><SOAP-ENV:Header>"
           "<wsa:Action SOAP-ENV:mustUnderstand=\"true\">"
           "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
           "</SOAP-ENV:Header><SOAP-ENV:Body><tns:UniviewProbeMatches><tns:UniviewProbeMatch>"
           "<tns:Types>dn:NetworkVideoTransmitter</tns:Types><tns:Scopes>"
           "onvif://www.onvif.org/type/NetworkVideoTransmitter onvif://www.onvif.org/hardware/HW-1 "
           "onvif://www.onvif.org/macaddr/" + mac + "</tns:Scopes><tns:XAddrs>" + xaddrs +
           "</tns:XAddrs></tns:UniviewProbeMatch></tns:UniviewProbeMatches></SOAP-ENV:Body>"
           "</SOAP-ENV:Envelope>";
}

// ---------------------------------------------------------------------------------------------
// Reports

struct Report {
    std::string mac, ip, nic;
    int state;
};

class Recorder {
public:
    static void OnXml(char*, char*, int, const char*, void*, const char*) {}
    static void OnInfo(char* mac, char* ip, int state, const _deviceInfo*, void* user, const char* nic)
    {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> g(self->m_Lock);
        self->m_Reports.push_back({mac, ip, nic != nullptr ? nic : "(null)", state});
        self->m_Cond.notify_all();
    }
    std::vector<Report> All()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reports;
    }
    // Index of the first report at or after `from` that matches, or -1 after the deadline.
    int Wait(const std::function<bool(const Report&)>& pred, size_t from = 0,
             std::chrono::milliseconds limit = 30s)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        int found = -1;
        m_Cond.wait_for(g, limit, [&] {
            for (size_t i = from; i < m_Reports.size(); ++i)
                if (pred(m_Reports[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    std::vector<Report> m_Reports;
};

// ---------------------------------------------------------------------------------------------
// A fake device on 0.0.0.0:<ephemeral port>: records every probe with its source and destination
// address and answers it to the sender while it is not silent.

struct Probe {
    std::string text;
    std::string from;  // source address text
    uint16_t fromPort;
    std::string to;    // destination address text
};

class FakeDevice {
public:
    explicit FakeDevice(uint16_t port = 0, bool reuse = false)
    {
        m_Sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (reuse) setsockopt(m_Sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(m_Sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        m_Bound = bind(m_Sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        getsockname(m_Sock, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
        if (pipe2(m_Stop, O_CLOEXEC) != 0) m_Stop[0] = m_Stop[1] = -1;
        m_Thread = std::thread([this] { Run(); });
    }
    ~FakeDevice()
    {
        if (m_Stop[1] >= 0) (void)!write(m_Stop[1], "x", 1);
        m_Thread.join();
        close(m_Sock);
        if (m_Stop[0] >= 0) close(m_Stop[0]);
        if (m_Stop[1] >= 0) close(m_Stop[1]);
    }
    bool ok() const { return m_Bound && m_Stop[0] >= 0; }
    uint16_t Port() const { return m_Port; }
    void SetAnswers(std::vector<std::string> answers)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Answers = std::move(answers);
    }
    std::vector<Probe> Probes()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Probes;
    }
    bool WaitProbes(size_t n, std::chrono::milliseconds limit = 30s)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, limit, [&] { return m_Probes.size() >= n; });
    }

private:
    void Run()
    {
        for (;;) {
            pollfd p[2] = {{m_Sock, POLLIN, 0}, {m_Stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents != 0) return;
            char buf[65536];
            alignas(cmsghdr) char control[256];
            sockaddr_in from{};
            iovec iov{buf, sizeof buf - 1};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(m_Sock, &msg, 0);
            if (n <= 0) continue;
            Probe probe;
            probe.text.assign(buf, static_cast<size_t>(n));
            char text[INET_ADDRSTRLEN];
            probe.from = inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            probe.fromPort = ntohs(from.sin_port);
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    probe.to = inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
                }
            }
            std::vector<std::string> answers;
            {
                std::lock_guard<std::mutex> g(m_Lock);
                m_Probes.push_back(probe);
                answers = m_Answers;
                m_Cond.notify_all();
            }
            for (const std::string& a : answers)
                sendto(m_Sock, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }

    int m_Sock = -1;
    int m_Stop[2] = {-1, -1};
    bool m_Bound = false;
    uint16_t m_Port = 0;
    std::thread m_Thread;
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    std::vector<Probe> m_Probes;
    std::vector<std::string> m_Answers;
};

// ---------------------------------------------------------------------------------------------
// The searcher over loopback: each pass lists the loopback address under the names given.

class CLoopUniview : public CUNIVIEWDevSearch {
public:
    CLoopUniview(std::vector<std::string> names, uint16_t probePort, uint16_t localPort = 0)
        : m_Names(std::move(names))
    {
        m_ProbePort = probePort;
        m_LocalPort = localPort;
    }
    ~CLoopUniview() { StopThreadForExit(); }

    void Start(unsigned int h, Recorder* r, int limit = 100)
    {
        CStartStopGuard guard(StartStopLock());
        if (m_Uses++ == 0) Search_Init();
        Search_Start(h, Recorder::OnXml, Recorder::OnInfo, r, limit);
    }
    void Stop(unsigned int h)
    {
        CStartStopGuard guard(StartStopLock());
        if (Search_Stop(h) && --m_Uses == 0) Search_UnInit();
    }

protected:
    void LoadPassNICList(NICInfoList& list) override
    {
        list.clear();
        for (const std::string& name : m_Names) {
            _nicInfo nic;
            std::memset(&nic, 0, sizeof nic);
            nic.state = 1;
            CopyFieldText(nic.name, name);
            nic.ip = htonl(INADDR_LOOPBACK);
            list.push_back(nic);
        }
    }

private:
    const std::vector<std::string> m_Names;
    int m_Uses = 0;
};

class UniviewThreadTest : public ::testing::Test {
protected:
    void SetUp() override { CorveltSetTimeScaleForTest(20); }
    void TearDown() override { CorveltSetTimeScaleForTest(1); }
};

std::string MessageIdOf(const std::string& probe)
{
    const std::string open = "<wsa:MessageID>", close = "</wsa:MessageID>";
    const size_t at = probe.find(open);
    if (at == std::string::npos) return "";
    const size_t end = probe.find(close, at);
    if (end == std::string::npos) return "";
    const std::string id = probe.substr(at + open.size(), end - at - open.size());
    return id.compare(0, 9, "urn:uuid:") == 0 && id.size() == 45 ? id : "";
}

// A device that answers every pass: one state-1 report, then a state-3 report per answer; a new
// handle gets the known device at once; silent for two passes, it is reported gone.
TEST_F(UniviewThreadTest, NewChangedAndGoneThroughRealPasses)
{
    FakeDevice dev;
    ASSERT_TRUE(dev.ok());
    dev.SetAnswers({Answer("48:ea:63:00:00:01", "http://127.0.0.1:8080/onvif/device_service")});
    CLoopUniview s({"lo"}, dev.Port());
    Recorder r1, r2;
    s.Start(1, &r1);

    const int online = r1.Wait([](const Report& x) { return x.state == 1; });
    ASSERT_GE(online, 0);
    const Report first = r1.All()[static_cast<size_t>(online)];
    EXPECT_EQ(first.mac, "48:ea:63:00:00:01");
    EXPECT_EQ(first.ip, "127.0.0.1");
    EXPECT_EQ(first.nic, "lo");
    ASSERT_GE(r1.Wait([](const Report& x) { return x.state == 3; }, static_cast<size_t>(online) + 1), 0);

    // The replay to a second handle, on this thread, before Start returns.
    s.Start(2, &r2);
    {
        const std::vector<Report> replay = r2.All();
        ASSERT_GE(replay.size(), 1u);
        EXPECT_EQ(replay[0].state, 1);
        EXPECT_EQ(replay[0].mac, "48:ea:63:00:00:01");
    }

    dev.SetAnswers({});
    const size_t before = r1.All().size();
    const int gone = r1.Wait([](const Report& x) { return x.state == 2; }, before);
    ASSERT_GE(gone, 0);
    EXPECT_EQ(r1.All()[static_cast<size_t>(gone)].mac, "48:ea:63:00:00:01");
    EXPECT_GE(r2.Wait([](const Report& x) { return x.state == 2; }), 0);
    EXPECT_EQ(s.GetDeviceCount(), 0u);

    s.Stop(1);
    s.Stop(2);

    // Every probe: a limited broadcast, sent from the adapter's address and the window's socket,
    // the template's bytes with a MessageID of its own.
    const std::vector<Probe> probes = dev.Probes();
    ASSERT_GE(probes.size(), 3u);
    std::vector<std::string> ids;
    for (const Probe& p : probes) {
        EXPECT_EQ(p.to, "255.255.255.255");
        EXPECT_EQ(p.from, "127.0.0.1");
        const std::string id = MessageIdOf(p.text);
        ASSERT_FALSE(id.empty()) << p.text;
        std::string expected;
        ASSERT_TRUE(CUNIVIEWDevSearch::BuildProbe(id.c_str(), expected));
        EXPECT_EQ(p.text, expected);
        for (const std::string& seen : ids) EXPECT_NE(seen, id);
        ids.push_back(id);
    }
}

// With two adapter entries the probe goes out twice per pass, and each answer is reported under
// the adapter it arrived on, whichever window is open (the entry "other" has no interface of
// that name: the address alone chooses the way out, and its answer arrives on lo).
TEST_F(UniviewThreadTest, TwoAdaptersTwoProbesPerPassAnswersUnderTheirArrivalAdapter)
{
    FakeDevice dev;
    ASSERT_TRUE(dev.ok());
    dev.SetAnswers({Answer("48:ea:63:00:00:02", "http://127.0.0.1/")});
    CLoopUniview s({"other", "lo"}, dev.Port());
    Recorder r;
    s.Start(1, &r);
    ASSERT_GE(r.Wait([](const Report& x) { return x.state == 3 && x.nic == "lo"; }), 0);
    ASSERT_TRUE(dev.WaitProbes(2));
    s.Stop(1);
    const std::vector<Report> all = r.All();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].state, 1);
    EXPECT_EQ(all[0].nic, "lo");
    EXPECT_EQ(all[1].state, 3);
    EXPECT_EQ(all[1].nic, "lo");
    const std::vector<Probe> probes = dev.Probes();
    EXPECT_EQ(probes[0].from, "127.0.0.1");
    EXPECT_EQ(probes[1].from, "127.0.0.1");
    EXPECT_NE(MessageIdOf(probes[0].text), MessageIdOf(probes[1].text));
    // The last handle's stop and the uninitialisation forget the devices without reports.
    const size_t reports = r.All().size();
    EXPECT_EQ(s.GetDeviceCount(), 0u);
    EXPECT_EQ(r.All().size(), reports);
    for (const Report& x : r.All()) EXPECT_NE(x.state, 2);
}

// When the probe is sent to the searcher's own port, the broadcast comes back to its socket (a
// second socket on that port sees it too) and is dropped: nothing is reported.
TEST_F(UniviewThreadTest, OwnBroadcastComingBackIsDropped)
{
    FakeDevice witness(0, true);
    ASSERT_TRUE(witness.ok());
    CLoopUniview s({"lo"}, witness.Port(), witness.Port());
    Recorder r;
    s.Start(1, &r);
    ASSERT_TRUE(witness.WaitProbes(2));  // two passes, each window open while its probe came back
    s.Stop(1);
    EXPECT_TRUE(r.All().empty());
    EXPECT_FALSE(MessageIdOf(witness.Probes()[0].text).empty());
}

}  // namespace
