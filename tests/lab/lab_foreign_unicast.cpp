// The foreign-protocol searchers through the exported functions on hosts with several adapters:
// devices that answer by unicast as well as by group or broadcast, answers that reach the host
// while another adapter's window is open, adapters that are up without an IPv4 address, a device
// limit below the number of devices, and a WS-Discovery responder on the host itself.
//
// The lab is the two-LAN topology of labtopo.h (host adapters e1 10.99.1.1 and e2 10.99.2.1, each
// on its own bridge). The four-adapter form adds two up veths without an address: nx1 between e1
// and e2 in interface-index order, nx2 after them, as bridge ports and container veths are on real
// hosts. Device simulators (sim/*_devsim.py, written from the wire descriptions) answer from
// device namespaces. The library's clocks run 10 times faster (DOVREL_LAB_TIME_SCALE overrides).
#include "labtopo.h"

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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "dovrel_searchandnotifysdk.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kWaitMs = 90000;
// The device limit of every search here. A searcher keeps the largest limit any handle brought
// for the life of the process, so every test of this program uses the same one.
const int kLimit = 5;
const uint32_t kDefaultScale = 10;

uint32_t TimeScale()
{
    const char* env = getenv("DOVREL_LAB_TIME_SCALE");
    const long v = env != nullptr ? strtol(env, nullptr, 10) : 0;
    return v >= 1 && v <= 100 ? static_cast<uint32_t>(v) : kDefaultScale;
}

std::string Script(const std::string& proto) { return std::string(DOVREL_LAB_DIR) + "/sim/" + proto + "_devsim.py"; }

// ---- What the host receives ----------------------------------------------------------------------

struct Report {
    std::string mac, ip, nic;
    int state = 0;
    Clock::time_point when;
};

class Recorder {
public:
    static void OnXml(char* mac, char* ip, int state, const char*, void* user, const char* nic)
    {
        Report r;
        r.mac = mac != nullptr ? mac : "";
        r.ip = ip != nullptr ? ip : "";
        r.nic = nic != nullptr ? nic : "(null)";
        r.state = state;
        r.when = Clock::now();
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> g(self->m_Lock);
        self->m_Reports.push_back(r);
        self->m_Cond.notify_all();
    }
    std::vector<Report> All() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reports;
    }
    bool WaitUntil(const std::function<bool(const std::vector<Report>&)>& pred, int timeoutMs = kWaitMs) const
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_Reports); });
    }

private:
    mutable std::mutex m_Lock;
    mutable std::condition_variable m_Cond;
    std::vector<Report> m_Reports;
};

std::vector<Report> Of(const std::vector<Report>& all, const std::string& ip, int state = 0)
{
    std::vector<Report> out;
    for (const Report& r : all)
        if (r.ip == ip && (state == 0 || r.state == state)) out.push_back(r);
    return out;
}

std::string Describe(const std::vector<Report>& all)
{
    std::ostringstream s;
    for (const Report& r : all) s << "  " << r.ip << " " << r.mac << " state " << r.state << " on " << r.nic << "\n";
    return s.str();
}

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

// Waits, on the simulator's own lines, until n lines beginning with prefix have been read.
bool WaitLines(labtopo::LabSim* sim, const std::string& prefix, size_t n, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t from = 0;
    for (size_t k = 0; k < n; ++k) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        size_t at = 0;
        if (left <= 0 || !sim->WaitLine(prefix, static_cast<int>(left), from, &at)) return false;
        from = at + 1;
    }
    return true;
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

class LabForeignUnicast : public ::testing::Test {
protected:
    void SetUp() override
    {
        RequireRoot();
        m_Topo = std::make_unique<labtopo::LabTopology>(labtopo::GTestReporter(), Script("hik"));
        ASSERT_TRUE(m_Topo->ok()) << "the lab topology could not be built";
        CorveltSetTimeScaleForTest(TimeScale());
    }
    void TearDown() override
    {
        if (m_Handle != 0) DOVREL_SEARCH_AND_NOTIFY_Stop_Search(m_Handle);
        m_Handle = 0;
        CorveltSetTimeScaleForTest(1);
        m_Host.reset();
        m_Sims.clear();
        m_Topo.reset();
    }

    // Two more host adapters, up with carrier and no IPv4 address: nx1 takes an interface index
    // between e1's and e2's (e2 is made again after it), nx2 comes last. They are the two ends of
    // one veth pair, so whatever leaves through one arrives on the other.
    bool AddAddresslessAdapters()
    {
        const std::string& h = m_Topo->HostNs();
        const std::string& br = m_Topo->BridgeNs();
        std::string out;
        if (!m_Topo->Ip(h, {"-o", "link", "show", "dev", "e2"}, &out)) return false;
        const int e2Index = atoi(out.c_str());
        if (e2Index < 2) return false;
        return m_Topo->Ip(h, {"link", "del", "e2"}) &&
               m_Topo->Ip(h, {"link", "add", "nx1", "index", std::to_string(e2Index), "type", "veth", "peer", "name",
                              "nx2", "index", std::to_string(e2Index + 20)}) &&
               m_Topo->Ip("", {"link", "add", "e2", "netns", h, "index", std::to_string(e2Index + 10), "type", "veth",
                               "peer", "name", "lib-e2", "netns", br}) &&
               m_Topo->Ip(br, {"link", "set", "lib-e2", "master", "br2"}) && m_Topo->Ip(br, {"link", "set", "lib-e2", "up"}) &&
               m_Topo->Ip(h, {"addr", "add", "10.99.2.1/24", "dev", "e2"}) && m_Topo->Ip(h, {"link", "set", "e2", "up"}) &&
               m_Topo->Ip(h, {"link", "set", "nx1", "up"}) && m_Topo->Ip(h, {"link", "set", "nx2", "up"}) &&
               WaitCarrier({"e2", "nx1", "nx2"});
    }

    bool WaitCarrier(const std::vector<std::string>& devs)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (const std::string& d : devs) {
            for (;;) {
                const labns::RunResult r = labns::Run({"ip", "-n", m_Topo->HostNs(), "-o", "link", "show", "dev", d});
                if (r.ok() && r.out.find("LOWER_UP") != std::string::npos) break;
                if (Clock::now() >= deadline) {
                    ADD_FAILURE() << "no carrier on " << d << ": " << r.out << r.err;
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return true;
    }

    // Starts the device's simulator in a namespace of its own; null after a failure.
    labtopo::LabSim* Device(const DeviceSpec& d, int n)
    {
        const std::string tag = std::string(d.proto).substr(0, 3) + std::to_string(m_Sims.size());
        const std::string ns = m_Topo->AddDevice(d.bridge, tag, d.ip);
        if (ns.empty()) return nullptr;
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
        const std::string ctl = m_Topo->TempDir() + "/u" + std::to_string(m_Sims.size()) + ".sock";
        m_Sims.push_back(std::make_unique<labtopo::LabSim>());
        labtopo::LabSim* sim = m_Sims.back().get();
        if (!sim->Start(ns, Script(proto), d.ip, ctl, args, labtopo::GTestReporter()) || !sim->WaitReady(30000))
            return nullptr;
        return sim;
    }

    void Start(unsigned int mask, int limit)
    {
        if (!m_Host) m_Host = m_Topo->EnterHost();
        ASSERT_TRUE(m_Host->ok());
        m_Handle = DOVREL_SEARCH_AND_NOTIFY_Start_Search(Recorder::OnXml, nullptr, &m_Rec, mask, limit);
        ASSERT_NE(m_Handle, 0u);
    }

    // Every device: reported new exactly once, never gone, every report under the adapter of its
    // LAN (UPnP reports name no adapter), and its first report made before its simulator saw the
    // probe of the searcher's second pass.
    void ExpectEachOnceUnderItsAdapterInTheFirstPass(const std::vector<DeviceSpec>& devs,
                                                    const std::vector<labtopo::LabSim*>& sims)
    {
        ASSERT_TRUE(m_Rec.WaitUntil([&](const std::vector<Report>& all) {
            for (const DeviceSpec& d : devs)
                if (Of(all, d.ip, DEV_STATE_ONLINE).empty()) return false;
            return true;
        })) << "not every device was reported:\n"
            << Describe(m_Rec.All());
        // Let every searcher finish a further pass, so that a late wrong report would show.
        for (size_t i = 0; i < devs.size(); ++i) {
            EXPECT_TRUE(WaitLines(sims[i], ProbeLine(devs[i].proto), 2 * ProbesPerPass(devs[i].proto) + 1, kWaitMs))
                << devs[i].proto << " " << devs[i].ip << " saw too few probes:\n"
                << sims[i]->Output();
        }
        const std::vector<Report> all = m_Rec.All();
        for (size_t i = 0; i < devs.size(); ++i) {
            const DeviceSpec& d = devs[i];
            SCOPED_TRACE(std::string(d.proto) + " " + d.ip + (d.replyTo ? std::string(" reply-to ") + d.replyTo : ""));
            const std::vector<Report> mine = Of(all, d.ip);
            EXPECT_EQ(Of(all, d.ip, DEV_STATE_ONLINE).size(), 1u) << Describe(all);
            EXPECT_TRUE(Of(all, d.ip, DEV_STATE_OFFLINE).empty()) << Describe(all);
            const std::string want = std::string(d.proto) == "upnp" ? "(null)" : d.bridge == 1 ? "e1" : "e2";
            for (const Report& r : mine) EXPECT_EQ(r.nic, want) << Describe(all);
            const std::vector<labtopo::SimLine> probes = sims[i]->LinesWith(ProbeLine(d.proto));
            const size_t firstOfSecondPass = ProbesPerPass(d.proto);
            ASSERT_GT(probes.size(), firstOfSecondPass) << sims[i]->Output();
            ASSERT_FALSE(mine.empty());
            EXPECT_TRUE(mine.front().when < probes[firstOfSecondPass].when)
                << "reported only after the first pass:\n"
                << sims[i]->Output();
        }
    }

    std::unique_ptr<labtopo::LabTopology> m_Topo;
    std::unique_ptr<labtopo::NetnsScope> m_Host;
    std::vector<std::unique_ptr<labtopo::LabSim>> m_Sims;
    unsigned int m_Handle = 0;
    Recorder m_Rec;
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
    for (size_t i = 0; i < devs.size(); ++i) {
        sims.push_back(Device(devs[i], static_cast<int>(i + 1)));
        ASSERT_NE(sims.back(), nullptr) << devs[i].proto;
        mask |= MaskOf(devs[i].proto);
    }
    Start(mask, kLimit);
    ExpectEachOnceUnderItsAdapterInTheFirstPass(devs, sims);
}

// Four adapters, two of them up without an IPv4 address; devices of every protocol answer by
// unicast on one LAN and by group or broadcast on the other. Each is reported exactly once, under
// its own adapter, in the first pass; no searcher sends anything through the address-less
// adapters, and every probe a device sees comes from the host's address on its own LAN.
TEST_F(LabForeignUnicast, FourAdaptersTwoWithoutAddressEveryDeviceOnceUnderItsOwnAdapter)
{
    ASSERT_TRUE(AddAddresslessAdapters());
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
    for (size_t i = 0; i < devs.size(); ++i) {
        sims.push_back(Device(devs[i], static_cast<int>(i + 1)));
        ASSERT_NE(sims.back(), nullptr) << devs[i].proto;
        mask |= MaskOf(devs[i].proto);
    }
    m_Host = m_Topo->EnterHost();
    ASSERT_TRUE(m_Host->ok());
    UdpCounter addressless;
    ASSERT_TRUE(addressless.Start({"nx1", "nx2"}));
    Start(mask, kLimit);
    ExpectEachOnceUnderItsAdapterInTheFirstPass(devs, sims);
    EXPECT_EQ(addressless.Count(), 0) << "datagrams through the adapters without an address:\n" << addressless.Seen();
    for (size_t i = 0; i < devs.size(); ++i) {
        const std::string own = devs[i].bridge == 1 ? "10.99.1.1:" : "10.99.2.1:";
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
    Start(mask, kLimit);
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
        EXPECT_TRUE(m_Rec.WaitUntil([&](const std::vector<Report>& all) { return !Of(all, x.farIp, DEV_STATE_ONLINE).empty(); },
                                    30000))
            << Describe(m_Rec.All());
    }
    const std::vector<Report> all = m_Rec.All();
    for (const Pair& x : pairs) {
        SCOPED_TRACE(x.proto);
        for (const Report& r : Of(all, x.farIp)) EXPECT_EQ(r.nic, "e1") << Describe(all);
        for (const Report& r : Of(all, x.watchIp)) EXPECT_EQ(r.nic, "e2") << Describe(all);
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
    Start(mask, kLimit);
    // Passes that cover the ageing of each searcher more than twice over: 10 ticks (two passes)
    // for most, 60 ticks (about twelve passes of two adapters) for Dahua.
    for (size_t i = 0; i < sims.size(); ++i) {
        const size_t passes = std::string(protos[i]) == "dahua" ? 26 : 7;
        EXPECT_TRUE(WaitLines(sims[i], "probe from", passes, 240000)) << protos[i] << ":\n" << sims[i]->Output();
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
        EXPECT_EQ(taken.size(), static_cast<size_t>(kLimit)) << Describe(all);
        EXPECT_EQ(gone, 0u) << Describe(all);
        // Each device taken is new once only: it never came back after an ageing.
        for (const std::string& ip : taken) EXPECT_EQ(Of(all, ip, DEV_STATE_ONLINE).size(), 1u) << ip;
    }
}

// A WS-Discovery listener on the host itself (joined on e1, on port 3702) receives the ONVIF probe
// that the library sends through e1, as one on the LAN does.
TEST_F(LabForeignUnicast, WsDiscoveryListenerOnTheHostReceivesTheProbe)
{
    m_Host = m_Topo->EnterHost();
    ASSERT_TRUE(m_Host->ok());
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

    Start(SEARCH_PROTOCOL_ONVIF, kLimit);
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
