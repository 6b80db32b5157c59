// Adapters that are up without an IPv4 address take no place in the own protocol. The host
// namespace of the lab (labkit.h, labtopo.h) gets four such veths first, the last two ports of
// ub0, a bridge up without an address too, and only then its addressed adapters e1 and e2: both
// socket pairs (search and server) open on e1 and e2 exactly and find the peers on both LANs.
//
// The library's clocks run 10 times faster (DOVREL_LAB_TIME_SCALE overrides it). Tests wait for
// events with generous deadlines.
#include "labkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dovrel_searchandnotifysdk.h"
#include "dovrelprotocol.h"
#include "multicastsocketpair.h"
#include "nicinfo.h"

namespace {

std::string Name(const _nicInfo& n) { return std::string(n.name, strnlen(n.name, sizeof n.name)); }

std::vector<std::string> Names(const NICInfoList& list)
{
    std::vector<std::string> out;
    for (const _nicInfo& n : list) out.push_back(Name(n));
    return out;
}

class LabAddressless : public labkit::LabTest {
protected:
    LabAddressless()
    {
        options.layout = labtopo::Layout{{"u1", "u2", "u3", "u4", "ub0", "e1", "e2"}, "ub0", {"u3", "u4"}};
    }
};

}  // namespace

// The adapter lists of the host: every address-less adapter is up and listed first, and only
// e1 and e2 are usable. A pair opened on the system's adapters takes e1 and e2 and hears the
// answer group on both LANs: five datagrams from a device on each bridge, each one handed on
// once under the adapter it came in on.
TEST_F(LabAddressless, PairOpensOnTheAddressedAdaptersAndHearsBothLans)
{
    const std::string d1 = AddDevice(1, "d1", "10.99.1.11");
    const std::string d2 = AddDevice(2, "d2", "10.99.2.12");
    ASSERT_FALSE(d1.empty() || d2.empty());
    ASSERT_TRUE(EnterHost());

    NICInfoList up, usable;
    GetActiveNICList(up);
    GetUsableNICList(usable);
    ASSERT_EQ(Topo().HostAdapters(), Names(up)) << "the address-less adapters must come first and be up";
    for (const _nicInfo& n : up) EXPECT_EQ(Name(n)[0] == 'e', n.ip != 0) << Name(n);
    ASSERT_EQ((std::vector<std::string>{"e1", "e2"}), Names(usable));

    labkit::Recorder& heard = NewRecorder();
    struct Owner : IMulticastPairOwner {
        labkit::Recorder* into = nullptr;
        void OnRecvMsg(char* buf, int len, const char* adapterName, bool fromRcvGroup, uint32_t,
                       const uint8_t*) override
        {
            if (!fromRcvGroup || len < 8 || std::string(buf + 4, 4) != "LAB!") return;
            labkit::Report r;
            r.mac = "answer";
            r.nic = adapterName;
            into->Record(std::move(r));
        }
    } owner;
    owner.into = &heard;
    CMulticastSocketPair pair;
    ASSERT_TRUE(pair.Init(MHED_SEARCH_GROUP, MHED_ANSWER_GROUP, MHED_SEARCH_PORT, &owner));
    EXPECT_EQ(2, pair.GetNICCount());
    EXPECT_EQ(4, labkit::UdpSocketsOnPort(MHED_SEARCH_PORT));  // two receive sockets per adapter

    const char* const send =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))\n"
        "for i in range(5): s.sendto(b'MHEDLAB!' + bytes([i]) * 192, (sys.argv[2], int(sys.argv[3])))\n";
    for (const auto& dev : {std::make_pair(d1, "10.99.1.11"), std::make_pair(d2, "10.99.2.12")}) {
        const labns::RunResult r = labns::Run({"ip", "netns", "exec", dev.first, labtopo::kPython, "-c", send,
                                               dev.second, MHED_ANSWER_GROUP, std::to_string(MHED_SEARCH_PORT)});
        ASSERT_TRUE(r.ok()) << r.err;
    }
    EXPECT_TRUE(heard.WaitUntil([](const std::vector<labkit::Report>& all) {
        return labkit::Count(all, labkit::Any("answer").On("e1")) == 5 &&
               labkit::Count(all, labkit::Any("answer").On("e2")) == 5;
    })) << heard.Describe();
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
        sims[i] = Device(i + 1, "dev" + std::to_string(i + 1), ips[i],
                         {"--mac", macs[i], "--ip", ips[i], "--running", "frozen"});
        ASSERT_NE(nullptr, sims[i]);
    }

    labkit::Recorder& found = NewRecorder();
    const unsigned h = Start(found, labkit::Callbacks::InfoOnly, SEARCH_PROTOCOL_MHED, 8);
    ASSERT_NE(0u, h);
    const bool both = found.Wait(labkit::Info(macs[0], DEV_STATE_ONLINE).On("e1").Ip(ips[0])) &&
                      found.Wait(labkit::Info(macs[1], DEV_STATE_ONLINE).On("e2").Ip(ips[1]));
    const int sockets = labkit::UdpSocketsOnPort(MHED_SEARCH_PORT);
    Stop(h);
    EXPECT_TRUE(both) << "reports:\n" << found.Describe() << sims[0]->Output() << sims[1]->Output();
    EXPECT_EQ(4, sockets) << "the search pair must be open on e1 and e2 only";
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(sims[i]->LinesWith(std::string("search from ") + labtopo::kHostIp[i] + ":").empty())
            << sims[i]->Output();
}

// The server pair: the search-server role finds a simulated server on each LAN, asking
// through e1 and e2 only.
TEST_F(LabAddressless, ServerSearchFindsTheServersOnBothAddressedAdapters)
{
    const char* const guids[2] = {"{5E7A0A01-0B0C-4D0E-8F10-111213141516}", "{5E7A0A02-0B0C-4D0E-8F10-111213141516}"};
    const char* const ips[2] = {"10.99.1.21", "10.99.2.22"};
    labtopo::LabSim* sims[2] = {};
    for (int i = 0; i < 2; ++i) {
        sims[i] = Device(i + 1, "srv" + std::to_string(i + 1), ips[i], {"--guid", guids[i]}, "mhed_serversim.py");
        ASSERT_NE(nullptr, sims[i]);
    }
    ASSERT_TRUE(EnterHost());

    labkit::Recorder& found = NewRecorder();
    ASSERT_TRUE(DOVREL_SEARCH_AND_NOTIFY_Start_Search_Server(labkit::Recorder::OnServer, &found));
    auto server = [](const char* guid, const char* ip) {
        return labkit::Xml("", 1).Where([guid, ip](const labkit::Report& r) {
            return r.doc.find(guid) != std::string::npos &&
                   r.doc.find(std::string("<ip>") + ip + "</ip>") != std::string::npos;
        });
    };
    const bool both = found.Wait(server(guids[0], ips[0])) && found.Wait(server(guids[1], ips[1]));
    const int sockets = labkit::UdpSocketsOnPort(MHED_SERVER_PORT);
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search_Server();
    EXPECT_TRUE(both) << "reports:\n" << found.Describe() << sims[0]->Output() << sims[1]->Output();
    EXPECT_EQ(4, sockets) << "the server pair must be open on e1 and e2 only";
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(sims[i]->LinesWith(std::string("query from ") + labtopo::kHostIp[i] + ":").empty())
            << sims[i]->Output();
}
