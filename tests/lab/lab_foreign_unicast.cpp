// The foreign-protocol searchers through the exported functions on hosts with several adapters:
// devices that answer by unicast as well as by group or broadcast, answers that reach the host
// while another adapter's window is open, adapters that are up without an IPv4 address, a device
// limit below the number of devices, and a WS-Discovery responder on the host itself.
//
// The lab is the two-LAN topology of the lab kit (labkit.h, labtopo.h: host adapters e1 10.99.1.1
// and e2 10.99.2.1, each on its own bridge). The four-adapter form has two up veths without an
// address besides: u1 between e1 and e2 in interface-index order, u2 after them, as bridge ports
// and container veths are on real hosts. Device simulators (sim/*_devsim.py, written from the wire
// descriptions) answer from device namespaces. The library's clocks run 10 times faster
// (DOVREL_LAB_TIME_SCALE overrides).
#include "labkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dovrel_searchandnotifysdk.h"

namespace {

using Clock = std::chrono::steady_clock;
using labkit::Any;
using labkit::Report;

const int kWaitMs = 90000;
// The device limit of every search here. A searcher keeps the largest limit any handle brought
// for the life of the process, so every test of this program uses the same one.
const int kLimit = 5;

// ---- Devices -------------------------------------------------------------------------------------

// One simulated device: its protocol, LAN, address and the simulator's arguments.
struct DeviceSpec {
    const char* proto;     // hik, speco, dahua, uniview, topsee, onvif, upnp
    int bridge;            // 1 (e1's LAN) or 2 (e2's LAN)
    const char* ip;
    const char* replyTo;   // --reply-to of the foreign simulators; null: the simulator's default
    std::string extra;     // more arguments, blank-separated
};

unsigned int MaskOf(const std::string& proto)
{
    if (proto == "hik") return SEARCH_PROTOCOL_HIK;
    if (proto == "speco") return SEARCH_PROTOCOL_SPECO;
    if (proto == "dahua") return SEARCH_PROTOCOL_DH;
    if (proto == "uniview") return SEARCH_PROTOCOL_UNIVIEW;
    if (proto == "topsee") return SEARCH_PROTOCOL_QIV;
    if (proto == "onvif") return SEARCH_PROTOCOL_ONVIF;
    return SEARCH_PROTOCOL_UPNP;
}

// The searcher's port that a unicast answer is sent to (the probe's source port).
uint16_t AnswerPort(const std::string& proto)
{
    if (proto == "hik") return 37020;
    if (proto == "speco") return 65534;
    if (proto == "dahua") return 37810;
    if (proto == "uniview") return 34567;
    return 35678;  // topsee
}

// Probes one device sees per pass of its searcher (the UPnP search sends its request three times).
size_t ProbesPerPass(const std::string& proto) { return proto == "upnp" ? 3 : 1; }
const char* ProbeLine(const std::string& proto) { return proto == "upnp" ? "msearch from" : "probe from"; }

std::vector<std::string> Split(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// A MAC for device n of a protocol, unique across the lab.
std::string MacFor(const std::string& proto, int n)
{
    char text[32];
    snprintf(text, sizeof text, "02:%02X:55:00:00:%02X", static_cast<unsigned>(proto[0]) & 0xFF, n & 0xFF);
    return text;
}

// Counts the UDP datagrams that cross a set of host adapters (AF_PACKET, both directions).
class UdpCounter {
public:
    bool Start(const std::vector<std::string>& devs)
    {
        for (const std::string& d : devs) {
            const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
            if (fd < 0) return false;
            sockaddr_ll a{};
            a.sll_family = AF_PACKET;
            a.sll_protocol = htons(ETH_P_IP);
            a.sll_ifindex = static_cast<int>(if_nametoindex(d.c_str()));
            if (a.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                return false;
            }
            m_Fds.push_back(fd);
        }
        m_Thread = std::thread([this] { Loop(); });
        return true;
    }
    ~UdpCounter()
    {
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
        for (int fd : m_Fds) close(fd);
    }
    int Count() const { return m_Count.load(); }
    std::string Seen() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Seen;
    }

private:
    void Loop()
    {
        std::vector<pollfd> p;
        for (int fd : m_Fds) p.push_back({fd, POLLIN, 0});
        while (!m_Stop) {
            if (poll(p.data(), p.size(), 50) <= 0) continue;
            for (pollfd& x : p) {
                if ((x.revents & POLLIN) == 0) continue;
                unsigned char buf[2048];
                const ssize_t n = recv(x.fd, buf, sizeof buf, 0);
                if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
                iphdr h;
                memcpy(&h, buf, sizeof h);
                if (h.protocol != IPPROTO_UDP) continue;
                ++m_Count;
                char from[INET_ADDRSTRLEN], to[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &h.saddr, from, sizeof from);
                inet_ntop(AF_INET, &h.daddr, to, sizeof to);
                std::lock_guard<std::mutex> g(m_Lock);
                m_Seen += std::string("  udp ") + from + " -> " + to + "\n";
            }
        }
    }

    std::vector<int> m_Fds;
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Count{0};
    mutable std::mutex m_Lock;
    std::string m_Seen;
};

// ---- The fixture ---------------------------------------------------------------------------------

class LabForeignUnicast : public labkit::LabTest {
protected:
    LabForeignUnicast()
    {
        options.sim = "hik_devsim.py";
        options.limit = kLimit;
    }

    // Starts the device's simulator in a namespace of its own; null after a failure.
    labtopo::LabSim* Device(const DeviceSpec& d, int n)
    {
        const std::string tag = std::string(d.proto).substr(0, 3) + std::to_string(m_Devices++);
        const std::string proto = d.proto;
        std::vector<std::string> args;
        if (proto == "onvif") {
            char uuid[64];
            snprintf(uuid, sizeof uuid, "5e1a%04d-0000-4000-8000-%012d", n, n);
            args = {"--uuid", uuid};
        } else if (proto == "upnp") {
            args = {"--kind", "hik", "--udn", "uuid:Upnp-LAB-" + std::to_string(n)};
        } else {
            args = {"--ip", d.ip, "--mac", MacFor(proto, n)};
            if (d.replyTo != nullptr) args.insert(args.end(), {"--reply-to", d.replyTo});
        }
        for (const std::string& w : Split(d.extra)) args.push_back(w);
        return LabTest::Device(d.bridge, tag, d.ip, args, proto + "_devsim.py");
    }

    // Device(devs[i], i + 1) for each, their simulators to sims and protocols to mask; false
    // after a failure.
    bool Devices(const std::vector<DeviceSpec>& devs, std::vector<labtopo::LabSim*>& sims, unsigned int& mask)
    {
        for (size_t i = 0; i < devs.size(); ++i) {
            sims.push_back(Device(devs[i], static_cast<int>(i + 1)));
            EXPECT_NE(sims.back(), nullptr) << devs[i].proto;
            if (sims.back() == nullptr) return false;
            mask |= MaskOf(devs[i].proto);
        }
        return true;
    }

    // A search of the protocols in mask from the host, with the XML callback only.
    void Start(unsigned int mask) { ASSERT_NE(LabTest::Start(m_Rec, labkit::Callbacks::XmlOnly, mask), 0u); }

    // Every device: reported new exactly once, never gone, every report under the adapter of its
    // LAN (UPnP reports name no adapter), and its first report made before its simulator saw the
    // probe of the searcher's second pass.
    void ExpectEachOnceUnderItsAdapterInTheFirstPass(const std::vector<DeviceSpec>& devs,
                                                    const std::vector<labtopo::LabSim*>& sims)
    {
        for (const DeviceSpec& d : devs)
            ASSERT_TRUE(m_Rec.Wait(Any("", DEV_STATE_ONLINE).Ip(d.ip)))
                << "not every device was reported: " << d.proto << " " << d.ip << "\n"
                << m_Rec.Describe();
        // Let every searcher finish a further pass, so that a late wrong report would show.
        for (size_t i = 0; i < devs.size(); ++i) {
            const int probes = static_cast<int>(2 * ProbesPerPass(devs[i].proto) + 1);
            EXPECT_TRUE(labkit::WaitLines(sims[i], ProbeLine(devs[i].proto), probes, nullptr, 0, kWaitMs))
                << devs[i].proto << " " << devs[i].ip << " saw too few probes:\n"
                << sims[i]->Output();
        }
        const std::vector<Report> all = m_Rec.All();
        for (size_t i = 0; i < devs.size(); ++i) {
            const DeviceSpec& d = devs[i];
            SCOPED_TRACE(std::string(d.proto) + " " + d.ip + (d.replyTo ? std::string(" reply-to ") + d.replyTo : ""));
            const std::vector<Report> mine = labkit::Select(all, Any().Ip(d.ip));
            EXPECT_EQ(labkit::Count(all, Any("", DEV_STATE_ONLINE).Ip(d.ip)), 1u) << labkit::Describe(all);
            EXPECT_EQ(labkit::Count(all, Any("", DEV_STATE_OFFLINE).Ip(d.ip)), 0u) << labkit::Describe(all);
            const std::string want = std::string(d.proto) == "upnp" ? "(null)" : d.bridge == 1 ? "e1" : "e2";
            for (const Report& r : mine) EXPECT_EQ(r.nic, want) << labkit::Describe(all);
            const std::vector<labtopo::SimLine> probes = sims[i]->LinesWith(ProbeLine(d.proto));
            const size_t firstOfSecondPass = ProbesPerPass(d.proto);
            ASSERT_GT(probes.size(), firstOfSecondPass) << sims[i]->Output();
            ASSERT_FALSE(mine.empty());
            EXPECT_TRUE(mine.front().when < probes[firstOfSecondPass].when)
                << "reported only after the first pass:\n"
                << sims[i]->Output();
        }
    }

    int m_Devices = 0;
    labkit::Recorder m_Rec{kWaitMs};
};

// The same lab with the host adapters e1, u1, e2, u2: u1 and u2 are up without an IPv4 address.
class LabForeignUnicastFourAdapters : public LabForeignUnicast {
protected:
    LabForeignUnicastFourAdapters() { options.layout = labtopo::Layout{{"e1", "u1", "e2", "u2"}}; }
};

// Two adapters, and one device per protocol on the first one answering by unicast to the probe's
// sender: each is reported under e1 in the first pass. With every adapter's socket on the same
// port, such an answer reaches the socket bound last (e2's), which must not lose it.
TEST_F(LabForeignUnicast, UnicastAnswerOnTheFirstOfTwoAdaptersIsReportedUnderIt)
{
    const std::vector<DeviceSpec> devs = {
        {"dahua", 1, "10.99.1.21", "sender", ""},  {"hik", 1, "10.99.1.22", "sender", ""},
        {"speco", 1, "10.99.1.23", "sender", ""},  {"uniview", 1, "10.99.1.24", "sender", ""},
        {"topsee", 1, "10.99.1.25", "sender", ""}, {"onvif", 1, "10.99.1.26", nullptr, ""},
        {"upnp", 1, "10.99.1.27", nullptr, ""},
    };
    std::vector<labtopo::LabSim*> sims;
    unsigned int mask = 0;
    ASSERT_TRUE(Devices(devs, sims, mask));
    Start(mask);
    ExpectEachOnceUnderItsAdapterInTheFirstPass(devs, sims);
}

// Four adapters, two of them up without an IPv4 address; devices of every protocol answer by
// unicast on one LAN and by group or broadcast on the other. Each is reported exactly once, under
// its own adapter, in the first pass; no searcher sends anything through the address-less
// adapters, and every probe a device sees comes from the host's address on its own LAN.
TEST_F(LabForeignUnicastFourAdapters, TwoWithoutAddressEveryDeviceOnceUnderItsOwnAdapter)
{
    const std::vector<DeviceSpec> devs = {
        {"dahua", 1, "10.99.1.31", "sender", ""},  {"dahua", 2, "10.99.2.31", "group", ""},
        {"hik", 2, "10.99.2.32", "sender", ""},    {"hik", 1, "10.99.1.32", "group", ""},
        {"speco", 1, "10.99.1.33", "sender", ""},  {"speco", 2, "10.99.2.33", "bcast", ""},
        {"uniview", 2, "10.99.2.34", "sender", ""}, {"uniview", 1, "10.99.1.34", "bcast", ""},
        {"topsee", 1, "10.99.1.35", "sender", ""}, {"topsee", 2, "10.99.2.35", "bcast", ""},
        {"onvif", 1, "10.99.1.36", nullptr, ""},   {"onvif", 2, "10.99.2.36", nullptr, ""},
        {"upnp", 2, "10.99.2.37", nullptr, ""},    {"upnp", 1, "10.99.1.37", nullptr, ""},
    };
    std::vector<labtopo::LabSim*> sims;
    unsigned int mask = 0;
    ASSERT_TRUE(Devices(devs, sims, mask));
    ASSERT_TRUE(EnterHost());
    UdpCounter addressless;
    ASSERT_TRUE(addressless.Start({"u1", "u2"}));
    Start(mask);
    ExpectEachOnceUnderItsAdapterInTheFirstPass(devs, sims);
    EXPECT_EQ(addressless.Count(), 0) << "datagrams through the adapters without an address:\n" << addressless.Seen();
    for (size_t i = 0; i < devs.size(); ++i) {
        const std::string own = std::string(labtopo::kHostIp[devs[i].bridge - 1]) + ":";
        for (const labtopo::SimLine& l : sims[i]->LinesWith(ProbeLine(devs[i].proto)))
            EXPECT_NE(l.text.find(std::string(ProbeLine(devs[i].proto)) + " " + own), std::string::npos)
                << devs[i].proto << ": " << l.text;
    }
}

// A unicast answer from a device on e1 that reaches the host while e2's window is open (sent the
// moment a device on e2's LAN sees e2's probe) is reported under e1: neither lost nor taken for an
// e2 device. The e1 device answers no probe itself (its answers are held back for ten minutes).
TEST_F(LabForeignUnicast, UnicastAnswerDuringAnotherAdaptersWindowIsNamedAfterItsArrivalAdapter)
{
    const char* const protos[] = {"hik", "speco", "dahua", "uniview", "topsee"};
    struct Pair {
        std::string proto, farIp, watchIp;
        labtopo::LabSim* far;
        labtopo::LabSim* watch;
    };
    std::vector<Pair> pairs;
    unsigned int mask = 0;
    int n = 1;
    for (const char* p : protos) {
        Pair x;
        x.proto = p;
        x.farIp = "10.99.1." + std::to_string(40 + n);
        x.watchIp = "10.99.2." + std::to_string(40 + n);
        x.far = Device({p, 1, x.farIp.c_str(), "sender", "--delayMs 600000"}, 2 * n);
        x.watch = Device({p, 2, x.watchIp.c_str(), nullptr, ""}, 2 * n + 1);
        ASSERT_NE(x.far, nullptr) << p;
        ASSERT_NE(x.watch, nullptr) << p;
        pairs.push_back(x);
        mask |= MaskOf(p);
        ++n;
    }
    Start(mask);
    std::vector<std::thread> senders;
    for (Pair& x : pairs) {
        senders.emplace_back([&x] {
            // e2's probe has reached its LAN: e2's window is open now.
            if (!x.watch->WaitLine("probe from 10.99.2.1:", kWaitMs)) return;
            x.far->Ctl("send to=10.99.1.1:" + std::to_string(AnswerPort(x.proto)));
        });
    }
    for (std::thread& t : senders) t.join();
    for (const Pair& x : pairs) {
        SCOPED_TRACE(x.proto);
        ASSERT_TRUE(x.far->WaitLine("ctl sent 1 answers to 10.99.1.1:", 10000)) << x.far->Output();
        EXPECT_TRUE(m_Rec.Wait(Any("", DEV_STATE_ONLINE).Ip(x.farIp), nullptr, 30000)) << m_Rec.Describe();
    }
    const std::vector<Report> all = m_Rec.All();
    for (const Pair& x : pairs) {
        SCOPED_TRACE(x.proto);
        for (const Report& r : labkit::Select(all, Any().Ip(x.farIp))) EXPECT_EQ(r.nic, "e1") << labkit::Describe(all);
        for (const Report& r : labkit::Select(all, Any().Ip(x.watchIp))) EXPECT_EQ(r.nic, "e2") << labkit::Describe(all);
    }
}

// Eight devices per protocol and a limit of 5 (kLimit): five are taken, and they stay (none is ever
// reported gone while it answers, over passes that outlast the ageing several times); no sixth
// device is ever reported.
TEST_F(LabForeignUnicast, LimitBelowTheDeviceCountKeepsTheFirstDevicesAlive)
{
    const char* const protos[] = {"hik", "speco", "dahua", "uniview", "topsee"};
    std::vector<labtopo::LabSim*> sims;
    std::vector<std::string> bases;
    unsigned int mask = 0;
    int n = 1;
    for (const char* p : protos) {
        const std::string ip = "10.99.1." + std::to_string(100 + 10 * n);
        bases.push_back(ip);
        sims.push_back(Device({p, 1, ip.c_str(), "sender", "--count 8"}, 16 * n));
        ASSERT_NE(sims.back(), nullptr) << p;
        mask |= MaskOf(p);
        ++n;
    }
    Start(mask);
    // Passes that cover the ageing of each searcher more than twice over: 10 ticks (two passes)
    // for most, 60 ticks (about twelve passes of two adapters) for Dahua.
    for (size_t i = 0; i < sims.size(); ++i) {
        const int passes = std::string(protos[i]) == "dahua" ? 26 : 7;
        EXPECT_TRUE(labkit::WaitLines(sims[i], "probe from", passes, nullptr, 0, 240000))
            << protos[i] << ":\n" << sims[i]->Output();
    }
    const std::vector<Report> all = m_Rec.All();
    for (size_t i = 0; i < sims.size(); ++i) {
        SCOPED_TRACE(protos[i]);
        const std::string prefix = bases[i].substr(0, bases[i].rfind('.') + 1);
        const int first = atoi(bases[i].c_str() + prefix.size());
        std::set<std::string> taken;
        size_t gone = 0;
        for (const Report& r : all) {
            if (r.ip.compare(0, prefix.size(), prefix) != 0) continue;
            const int last = atoi(r.ip.c_str() + prefix.size());
            if (last < first || last >= first + 8) continue;
            if (r.state == DEV_STATE_ONLINE) taken.insert(r.ip);
            if (r.state == DEV_STATE_OFFLINE) ++gone;
        }
        EXPECT_EQ(taken.size(), static_cast<size_t>(kLimit)) << labkit::Describe(all);
        EXPECT_EQ(gone, 0u) << labkit::Describe(all);
        // Each device taken is new once only: it never came back after an ageing.
        for (const std::string& ip : taken) EXPECT_EQ(labkit::Count(all, Any("", DEV_STATE_ONLINE).Ip(ip)), 1u) << ip;
    }
}

// A WS-Discovery listener on the host itself (joined on e1, on port 3702) receives the ONVIF probe
// that the library sends through e1, as one on the LAN does.
TEST_F(LabForeignUnicast, WsDiscoveryListenerOnTheHostReceivesTheProbe)
{
    ASSERT_TRUE(EnterHost());
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, 49 /* IP_MULTICAST_ALL */, &off, sizeof off);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3702);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ip_mreqn m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    m.imr_ifindex = static_cast<int>(if_nametoindex("e1"));
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);

    Start(SEARCH_PROTOCOL_ONVIF);
    std::string probe, from;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (probe.empty() && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[65536];
        sockaddr_in src{};
        socklen_t len = sizeof src;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
        if (n <= 0) continue;
        const std::string text(buf, static_cast<size_t>(n));
        if (text.find("NetworkVideoTransmitter") == std::string::npos) continue;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &src.sin_addr, ip, sizeof ip);
        from = std::string(ip) + ":" + std::to_string(ntohs(src.sin_port));
        probe = text;
    }
    close(fd);
    ASSERT_FALSE(probe.empty()) << "no probe reached the listener on the host";
    EXPECT_EQ(from, "10.99.1.1:34455");
    EXPECT_NE(probe.find("Probe"), std::string::npos);
}

}  // namespace
