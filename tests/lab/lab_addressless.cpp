// Adapters that are up without an IPv4 address (labaddressless.h: four veths, two of them ports
// of a bridge, with the lowest interface indexes) take no place in the own protocol: the library
// runs in a host namespace whose only addressed adapters e1 and e2 come after them, and both
// socket pairs (search and server) open on e1 and e2 exactly and find the peers on both LANs.
//
// The library's clocks run 10 times faster (DOVREL_LAB_TIME_SCALE overrides it). Tests wait for
// events with generous deadlines.
#include "labaddressless.h"
#include "labtopo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "corvelt.h"
#include "dovrel_searchandnotifysdk.h"
#include "dovrelprotocol.h"
#include "multicastsocketpair.h"
#include "nicinfo.h"

namespace {

const int kWaitMs = 30000;  // real-time deadline for one expected event
const uint32_t kDefaultScale = 10;

uint32_t TimeScale()
{
    const char* env = getenv("DOVREL_LAB_TIME_SCALE");
    const long v = env != nullptr ? strtol(env, nullptr, 10) : 0;
    return v >= 1 && v <= 100 ? static_cast<uint32_t>(v) : kDefaultScale;
}

std::string ServerSimPath() { return std::string(DOVREL_LAB_DIR) + "/sim/mhed_serversim.py"; }

std::string Name(const _nicInfo& n) { return std::string(n.name, strnlen(n.name, sizeof n.name)); }

std::vector<std::string> Names(const NICInfoList& list)
{
    std::vector<std::string> out;
    for (const _nicInfo& n : list) out.push_back(Name(n));
    return out;
}

// UDP sockets bound to a port in the calling thread's network namespace.
int UdpSocketsOnPort(unsigned port)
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

// Collects (adapter name, what) pairs under a lock and lets a test wait for a condition on them.
class Collector {
public:
    void Add(const std::string& adapter, const std::string& what)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Items.emplace_back(adapter, what);
        m_Cond.notify_all();
    }
    size_t Count(const std::string& adapter, const std::string& what = "") const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return CountLocked(adapter, what);
    }
    bool WaitFor(const std::function<bool()>& pred, int timeoutMs = kWaitMs) const
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            g.unlock();
            const bool ok = pred();
            g.lock();
            return ok;
        });
    }
    std::string Describe() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::string s;
        for (const auto& i : m_Items) s += "  " + i.first + ": " + i.second + "\n";
        return s;
    }

private:
    size_t CountLocked(const std::string& adapter, const std::string& what) const
    {
        size_t n = 0;
        for (const auto& i : m_Items) n += i.first == adapter && (what.empty() || i.second == what) ? 1 : 0;
        return n;
    }
    mutable std::mutex m_Lock;
    mutable std::condition_variable m_Cond;
    std::vector<std::pair<std::string, std::string>> m_Items;
};

class LabAddressless : public ::testing::Test {
protected:
    void SetUp() override
    {
        RequireRoot();
        m_Topo = std::make_unique<labtopo::LabTopology>(labtopo::GTestReporter());
        ASSERT_TRUE(m_Topo->ok()) << "the lab topology could not be built";
        m_Lab = std::make_unique<labns::Lab>();
        ASSERT_TRUE(labaddressless::Build(*m_Lab, *m_Topo, m_Host)) << "the host namespace could not be built";
        CorveltSetTimeScaleForTest(TimeScale());
    }
    void TearDown() override
    {
        CorveltSetTimeScaleForTest(1);
        m_In.reset();
        m_Lab.reset();
        m_Topo.reset();
    }
    void EnterHost()
    {
        m_In = std::make_unique<labns::ScopedNetns>(m_Host.ns);
        ASSERT_TRUE(m_In->ok());
    }

    std::unique_ptr<labtopo::LabTopology> m_Topo;
    std::unique_ptr<labns::Lab> m_Lab;
    labaddressless::Host m_Host;
    std::unique_ptr<labns::ScopedNetns> m_In;
};

}  // namespace

// The adapter lists of the host: every address-less adapter is up and listed first, and only
// e1 and e2 are usable. A pair opened on the system's adapters takes e1 and e2 and hears the
// answer group on both LANs: five datagrams from a device on each bridge, each one handed on
// once under the adapter it came in on.
TEST_F(LabAddressless, PairOpensOnTheAddressedAdaptersAndHearsBothLans)
{
    const std::string d1 = m_Topo->AddDevice(1, "d1", "10.99.1.11");
    const std::string d2 = m_Topo->AddDevice(2, "d2", "10.99.2.12");
    ASSERT_FALSE(d1.empty() || d2.empty());
    EnterHost();

    NICInfoList up, usable;
    GetActiveNICList(up);
    GetUsableNICList(usable);
    std::vector<std::string> expectedUp = m_Host.addressless;
    expectedUp.insert(expectedUp.end(), {"e1", "e2"});
    ASSERT_EQ(expectedUp, Names(up)) << "the address-less adapters must come first and be up";
    for (const _nicInfo& n : up) EXPECT_EQ(Name(n)[0] == 'e', n.ip != 0) << Name(n);
    ASSERT_EQ((std::vector<std::string>{"e1", "e2"}), Names(usable));

    Collector heard;
    struct Owner : IMulticastPairOwner {
        Collector* into = nullptr;
        void OnRecvMsg(char* buf, int len, const char* adapterName, bool fromRcvGroup, uint32_t,
                       const uint8_t*) override
        {
            if (fromRcvGroup && len >= 8 && std::string(buf + 4, 4) == "LAB!") into->Add(adapterName, "answer");
        }
    } owner;
    owner.into = &heard;
    CMulticastSocketPair pair;
    ASSERT_TRUE(pair.Init(MHED_SEARCH_GROUP, MHED_ANSWER_GROUP, MHED_SEARCH_PORT, &owner));
    EXPECT_EQ(2, pair.GetNICCount());
    EXPECT_EQ(4, UdpSocketsOnPort(MHED_SEARCH_PORT));  // two receive sockets per adapter

    const char* const send =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))\n"
        "for i in range(5): s.sendto(b'MHEDLAB!' + bytes([i]) * 192, (sys.argv[2], int(sys.argv[3])))\n";
    for (const auto& dev : {std::make_pair(d1, "10.99.1.11"), std::make_pair(d2, "10.99.2.12")}) {
        const labns::RunResult r = m_Lab->Exec(dev.first, {labtopo::kPython, "-c", send, dev.second,
                                                           MHED_ANSWER_GROUP, std::to_string(MHED_SEARCH_PORT)});
        ASSERT_TRUE(r.ok()) << r.err;
    }
    EXPECT_TRUE(heard.WaitFor([&] { return heard.Count("e1") == 5 && heard.Count("e2") == 5; }))
        << heard.Describe();
    EXPECT_TRUE(pair.UnInit());
}

// The own-protocol search through the exported functions: the requests leave through e1 and
// e2 (each device sees them from the host's address on its LAN), and the devices on both LANs
// are reported under those adapters.
TEST_F(LabAddressless, SearchFindsTheDevicesOnBothAddressedAdapters)
{
    const char* const macs[2] = {"02:4D:48:0A:00:01", "02:4D:48:0A:00:02"};
    const char* const ips[2] = {"10.99.1.11", "10.99.2.12"};
    labtopo::LabSim* sims[2] = {};
    for (int i = 0; i < 2; ++i) {
        const std::string ns = m_Topo->AddDevice(i + 1, "dev" + std::to_string(i + 1), ips[i]);
        ASSERT_FALSE(ns.empty());
        sims[i] = m_Topo->StartSim(ns, ips[i], {"--mac", macs[i], "--ip", ips[i], "--running", "frozen"});
        ASSERT_NE(nullptr, sims[i]);
    }
    EnterHost();

    Collector found;
    struct Listener {
        static void OnInfo(char* mac, char* ip, int state, const _deviceInfo*, void* user, const char* nic)
        {
            if (state == DEV_STATE_ONLINE)
                static_cast<Collector*>(user)->Add(nic != nullptr ? nic : "", std::string(mac) + " " + ip);
        }
    };
    const unsigned h = DOVREL_SEARCH_AND_NOTIFY_Start_Search(nullptr, Listener::OnInfo, &found, SEARCH_PROTOCOL_MHED, 8);
    ASSERT_NE(0u, h);
    const bool both = found.WaitFor([&] {
        return found.Count("e1", std::string(macs[0]) + " " + ips[0]) >= 1 &&
               found.Count("e2", std::string(macs[1]) + " " + ips[1]) >= 1;
    });
    const int sockets = UdpSocketsOnPort(MHED_SEARCH_PORT);
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
    EXPECT_TRUE(both) << "reports:\n" << found.Describe() << sims[0]->Output() << sims[1]->Output();
    EXPECT_EQ(4, sockets) << "the search pair must be open on e1 and e2 only";
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(sims[i]->LinesWith(std::string("search from ") + labaddressless::kIp[i] + ":").empty())
            << sims[i]->Output();
}

// The server pair: the search-server role finds a simulated server on each LAN, asking
// through e1 and e2 only.
TEST_F(LabAddressless, ServerSearchFindsTheServersOnBothAddressedAdapters)
{
    const char* const guids[2] = {"{5E7A0A01-0B0C-4D0E-8F10-111213141516}", "{5E7A0A02-0B0C-4D0E-8F10-111213141516}"};
    const char* const ips[2] = {"10.99.1.21", "10.99.2.22"};
    std::vector<std::unique_ptr<labtopo::LabSim>> sims;
    for (int i = 0; i < 2; ++i) {
        const std::string ns = m_Topo->AddDevice(i + 1, "srv" + std::to_string(i + 1), ips[i]);
        ASSERT_FALSE(ns.empty());
        sims.push_back(std::make_unique<labtopo::LabSim>());
        ASSERT_TRUE(sims.back()->Start(ns, ServerSimPath(), ips[i], m_Topo->TempDir() + "/srv" + std::to_string(i) + ".sock",
                                       {"--guid", guids[i]}, labtopo::GTestReporter()));
        ASSERT_TRUE(sims.back()->WaitReady(kWaitMs));
    }
    EnterHost();

    Collector found;
    struct Listener {
        static void OnServer(char*, int state, const char* xml, void* user)
        {
            const std::string doc = xml != nullptr ? xml : "";
            if (state == 1) static_cast<Collector*>(user)->Add("server", doc);
        }
    };
    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Search_Server(Listener::OnServer, &found));
    auto has = [&](const char* guid, const char* ip) {
        const std::string all = found.Describe();
        return all.find(guid) != std::string::npos && all.find(std::string("<ip>") + ip + "</ip>") != std::string::npos;
    };
    const bool both = found.WaitFor([&] { return has(guids[0], ips[0]) && has(guids[1], ips[1]); });
    const int sockets = UdpSocketsOnPort(MHED_SERVER_PORT);
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search_Server();
    EXPECT_TRUE(both) << "reports:\n" << found.Describe() << sims[0]->Output() << sims[1]->Output();
    EXPECT_EQ(4, sockets) << "the server pair must be open on e1 and e2 only";
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(sims[i]->LinesWith(std::string("query from ") + labaddressless::kIp[i] + ":").empty())
            << sims[i]->Output();
}
