// The Hikvision searcher on its periodic thread over loopback: each pass opens the real search
// socket on 127.0.0.1, sends the probe to the group, and a device peer on the group answers it
// the way devices do (to the group and port). New, changed, gone and back again; no report on
// the stop.
//
// Other programs on this host may use the group too: the peer answers only this searcher's
// probes (by their Uuid), and only this process's device key is looked at.
#include "hikdevicesearch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "hikprotocol.h"
#include "sockethelper.h"

namespace {

using namespace std::chrono_literals;

struct Report {
    char kind;
    std::string key, ip, nic;
    int state;
    _deviceInfo info;
};

std::mutex g_Lock;
std::condition_variable g_Changed;
std::vector<Report> g_Reports;
std::set<std::string> g_OurUuids;        // Uuids of this searcher's probes
std::vector<std::string> g_Probes;       // this searcher's probes as the peer received them

void XmlCb(char* mac, char* ip, int state, const char*, void*, const char* nic)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({'x', mac, ip, nic ? nic : "(null)", state, {}});
    g_Changed.notify_all();
}

void InfoCb(char* mac, char* ip, int state, const _deviceInfo* info, void*, const char* nic)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({'i', mac, ip, nic ? nic : "(null)", state, *info});
    g_Changed.notify_all();
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 30s)
{
    std::unique_lock<std::mutex> g(g_Lock);
    return g_Changed.wait_for(g, limit, [&] { return pred(); });
}

// This process's device: a locally administered MAC made from the process id.
std::string OurMacText()
{
    const unsigned pid = static_cast<unsigned>(getpid());
    char text[32];
    std::snprintf(text, sizeof text, "02-%02X-%02X-%02X-%02X-7E", (pid >> 24) & 0xFF,
                  (pid >> 16) & 0xFF, (pid >> 8) & 0xFF, pid & 0xFF);
    return text;
}

std::string WithoutDashes(std::string s)
{
    std::string out;
    for (char c : s)
        if (c != '-') out.push_back(c);
    return out;
}

// One searcher adapter entry: loopback, named "lo".
class CHikLoop : public CHIKDevSearch {
public:
    ~CHikLoop() { StopThreadForExit(); }

protected:
    void LoadPassNICList(NICInfoList& list) override
    {
        list.clear();
        _nicInfo nic;
        std::memset(&nic, 0, sizeof nic);
        nic.state = 1;
        std::strcpy(nic.name, "lo");
        nic.ip = htonl(INADDR_LOOPBACK);
        nic.mask = htonl(0xFF000000u);
        list.push_back(nic);
    }
    void SendProbe() override
    {
        if (IsQuitting() || m_Socket < 0) return;
        CHIKDevSearch::SendProbe();
        std::lock_guard<std::mutex> g(g_Lock);
        g_OurUuids.insert(m_Uuid);
        g_Changed.notify_all();
    }
};

// A device on the group: answers the probes of this process's searcher with `answer`.
class DevicePeer {
public:
    DevicePeer()
    {
        CreateUdpSocket(m_Recv, nullptr, 1);
        BindSocket(m_Recv, inet_addr(hikproto::kGroup), hikproto::kPort);
        JoinMulticastGroup(m_Recv, inet_addr(hikproto::kGroup), htonl(INADDR_LOOPBACK));
        CreateUdpSocket(m_Send, nullptr, 0);
        SetMulticastInterface(m_Send, htonl(INADDR_LOOPBACK));
        m_Thread = std::thread([this] { Run(); });
    }
    ~DevicePeer()
    {
        m_Stop = true;
        m_Thread.join();
        CloseSocket(m_Recv);
        CloseSocket(m_Send);
    }
    bool ok() const { return m_Recv >= 0 && m_Send >= 0; }
    void SetAnswer(const std::string& a)
    {
        std::lock_guard<std::mutex> g(m_AnswerLock);
        m_Answer = a;
    }
    void SetSilent(bool s) { m_Silent = s; }

private:
    void Run()
    {
        while (!m_Stop) {
            pollfd p{m_Recv, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[9000];
            const ssize_t n = recv(m_Recv, buf, sizeof buf, 0);
            if (n <= 0) continue;
            const std::string d(buf, static_cast<size_t>(n));
            const size_t u = d.find("<Uuid>");
            if (d.find("<Probe>") == std::string::npos || u == std::string::npos) continue;
            const std::string uuid = d.substr(u + 6, 36);
            {
                // The searcher notes its Uuid right after sending: wait for it briefly.
                std::unique_lock<std::mutex> g(g_Lock);
                if (!g_Changed.wait_for(g, 200ms, [&] { return g_OurUuids.count(uuid) != 0; }))
                    continue;
                g_Probes.push_back(d);
            }
            if (m_Silent) continue;
            std::string answer;
            {
                std::lock_guard<std::mutex> g(m_AnswerLock);
                answer = m_Answer;
            }
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(hikproto::kPort);
            to.sin_addr.s_addr = inet_addr(hikproto::kGroup);
            sendto(m_Send, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
    }

    int m_Recv = -1;
    int m_Send = -1;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Silent{false};
    std::mutex m_AnswerLock;
    std::string m_Answer;
    std::thread m_Thread;
};

std::string Answer(const std::string& mac, unsigned httpPort)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ProbeMatch><Uuid>x</Uuid>"
           "<Types>inquiry</Types><DeviceType>138153</DeviceType>"
           "<DeviceDescription>DS-2CD2042WD-I</DeviceDescription><DeviceSN>SN1</DeviceSN>"
           "<CommandPort>8000</CommandPort><HttpPort>" +
           std::to_string(httpPort) + "</HttpPort><MAC>" + mac +
           "</MAC><IPv4Address>10.99.1.11</IPv4Address><IPv4SubnetMask>255.255.255.0"
           "</IPv4SubnetMask><DHCP>false</DHCP></ProbeMatch>";
}

// Index of the first report of `key` with `state` (and kind) at or after `from`; -1 if none.
int FindReport(const std::string& key, int state, char kind, size_t from)
{
    for (size_t i = from; i < g_Reports.size(); ++i) {
        const Report& r = g_Reports[i];
        if (r.key == key && r.state == state && r.kind == kind) return static_cast<int>(i);
    }
    return -1;
}

TEST(HikSearchLoop, NewChangedGoneAndBackOnThePeriodicThread)
{
    {
        std::lock_guard<std::mutex> g(g_Lock);
        g_Reports.clear();
        g_OurUuids.clear();
        g_Probes.clear();
    }
    CorveltSetTimeScaleForTest(50);  // a 1000 ms tick takes 20 ms, a 5000 ms window 100 ms
    const std::string mac = OurMacText();
    const std::string key = WithoutDashes(mac);
    DevicePeer peer;
    ASSERT_TRUE(peer.ok());
    peer.SetAnswer(Answer(mac, 80));

    CHikLoop s;
    ASSERT_TRUE(s.Search_Init());
    ASSERT_TRUE(s.Search_Start(1, XmlCb, InfoCb, nullptr, 100));

    // New, on the loopback entry, with the answer's fields.
    ASSERT_TRUE(WaitFor([&] { return FindReport(key, DEV_STATE_ONLINE, 'i', 0) >= 0; }));
    {
        std::lock_guard<std::mutex> g(g_Lock);
        const int x = FindReport(key, DEV_STATE_ONLINE, 'x', 0);
        ASSERT_GE(x, 0);
        const Report& i = g_Reports[static_cast<size_t>(FindReport(key, DEV_STATE_ONLINE, 'i', 0))];
        EXPECT_EQ(g_Reports[static_cast<size_t>(x)].nic, "lo");
        EXPECT_EQ(i.ip, "10.99.1.11");
        EXPECT_STREQ(i.info.productSeries, "HIKVISION");
        EXPECT_STREQ(i.info.productModel, "DS-2CD2042WD-I");
        EXPECT_EQ(i.info.dataPort, 80);
    }
    // Every further answer is a changed report; a new port shows in one.
    ASSERT_TRUE(WaitFor([&] { return FindReport(key, DEV_STATE_CHANGED, 'x', 0) >= 0; }));
    peer.SetAnswer(Answer(mac, 8080));
    ASSERT_TRUE(WaitFor([&] {
        for (const Report& r : g_Reports)
            if (r.key == key && r.kind == 'i' && r.state == DEV_STATE_CHANGED &&
                r.info.dataPort == 8080)
                return true;
        return false;
    }));

    // Silent for two passes: gone, and forgotten.
    size_t mark;
    {
        std::lock_guard<std::mutex> g(g_Lock);
        mark = g_Reports.size();
    }
    peer.SetSilent(true);
    ASSERT_TRUE(WaitFor([&] { return FindReport(key, DEV_STATE_OFFLINE, 'x', mark) >= 0; }));
    _devRecord r;
    EXPECT_FALSE(s.GetDevice(key, r));

    // Back again: new once more.
    {
        std::lock_guard<std::mutex> g(g_Lock);
        mark = g_Reports.size();
    }
    peer.SetSilent(false);
    ASSERT_TRUE(WaitFor([&] { return FindReport(key, DEV_STATE_ONLINE, 'x', mark) >= 0; }));

    // The stop reports nothing; the shutdown forgets the devices.
    ASSERT_TRUE(s.Search_Stop(1));
    {
        std::lock_guard<std::mutex> g(g_Lock);
        mark = g_Reports.size();
    }
    s.Search_UnInit();
    EXPECT_EQ(s.GetDeviceCount(), 0u);
    {
        std::lock_guard<std::mutex> g(g_Lock);
        EXPECT_EQ(g_Reports.size(), mark);
        // Every probe had the probe text with a Uuid of its own.
        ASSERT_GE(g_Probes.size(), 4u);
        std::set<std::string> uuids;
        for (const std::string& p : g_Probes) {
            const std::string uuid = p.substr(p.find("<Uuid>") + 6, 36);
            EXPECT_EQ(p, "<?xml version=\"1.0\" encoding=\"utf-8\"?><Probe><Uuid>" + uuid +
                             "</Uuid><Types>inquiry</Types></Probe>");
            EXPECT_TRUE(uuids.insert(uuid).second) << uuid;
        }
    }
    CorveltSetTimeScaleForTest(1);
}

}  // namespace
