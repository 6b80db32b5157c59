// The multicast socket pair in the two-LAN lab of labtopo.h: the host namespace with the
// adapters e1 and e2 on two bridges (no IGMP snooping, loose reverse-path filtering) and one
// device namespace on each bridge. Devices are Python standard-library sockets.
//
//   d1 (10.99.1.11) --- br1 --- e1 (10.99.1.1) [host] e2 (10.99.2.1) --- br2 --- d2 (10.99.2.12)
//
// The descriptor watch, the recording owner and the messages come from ../support/pairtest.h,
// which the loopback unit test of the pair shares.
#include "labtopo.h"
#include "multicastreceivesocket.h"
#include "multicastsocketpair.h"
#include "sockethelper.h"

#include "../support/pairtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using pairtest::Addr;
using pairtest::CountSockets;
using pairtest::Message;
using pairtest::Msg;
using pairtest::RecordingOwner;
using pairtest::WaitFor;

const char* const kSearchGroup = "234.55.55.55";
const char* const kAnswerGroup = "234.55.55.56";
const uint16_t kPort = 23456;

// Sends datagrams "SIZE:TAG[:CMD]" to GROUP:PORT out of the interface with address IFADDR.
// Each is "MHED", command CMD (default 2) at 8, TAG at byte 20, zeros elsewhere.
const char* const kSendPy = R"PY(
import socket, struct, sys
grp, port, ifaddr = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
for item in sys.argv[4:]:
    parts = item.split(":")
    size, tag = int(parts[0]), parts[1]
    cmd = int(parts[2]) if len(parts) > 2 else 2
    d = bytearray(max(size, 21))
    d[0:4] = b"MHED"
    d[8:12] = struct.pack("<I", cmd)
    d[20] = ord(tag)
    s.sendto(bytes(d[:size]), (grp, port))
print("SENT")
)PY";

// Joins GROUP on IFADDR, prints READY, then one line "GOT len source command tag" per
// datagram, until a datagram tagged Z (or 60 s of silence).
const char* const kRecvPy = R"PY(
import socket, struct, sys
grp, port, ifaddr = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IP, 49, 0)
s.bind((grp, port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(grp) + socket.inet_aton(ifaddr))
s.settimeout(60)
print("READY", flush=True)
while True:
    try:
        d, src = s.recvfrom(65535)
    except socket.timeout:
        print("TIMEOUT", flush=True)
        break
    cmd = struct.unpack_from("<I", d, 8)[0] if len(d) >= 12 else -1
    tag = chr(d[20]) if len(d) > 20 else "-"
    print("GOT", len(d), src[0], cmd, tag, flush=True)
    if tag == "Z":
        break
)PY";

// Sends a tagged datagram to GROUP:PORT every 2 ms out of IFADDR for SECONDS.
const char* const kFeedPy = R"PY(
import socket, struct, sys, time
grp, port, ifaddr, secs = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
d = bytearray(150); d[0:4] = b"MHED"; d[8:12] = struct.pack("<I", 2); d[20] = ord("F")
end = time.time() + secs
while time.time() < end:
    s.sendto(bytes(d), (grp, port))
    time.sleep(0.002)
)PY";

// Takes the address in network byte order, as Addr returns it and as the adapter records hold it,
// so the values compare without swapping.
std::string Dotted(uint32_t v)
{
    in_addr a{};
    a.s_addr = v;
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// A file that does not exist yet reads as an empty string, so callers can poll a log before its
// process has created it.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The "GOT ..." lines of a receiver's log.
std::vector<std::string> GotLines(const std::string& log)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    // rfind with position 0 tests only the start of the line, so READY and TIMEOUT lines are left
    // out and the order of arrival is kept.
    while (std::getline(in, line))
        if (line.rfind("GOT ", 0) == 0) out.push_back(line);
    return out;
}

int CountReceiveThreads() { return pairtest::CountReceiveThreads(); }

class PairLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        RequireRoot();
        topo = std::make_unique<labtopo::LabTopology>(labtopo::GTestReporter());
        ASSERT_TRUE(topo->ok()) << "the lab topology could not be built";
        lib = topo->HostNs();
        // The devices may join and send without naming an interface; lib has no such route, so
        // a send that forgets its adapter fails there.
        d1 = topo->AddDevice(1, "d1", "10.99.1.11");
        d2 = topo->AddDevice(2, "d2", "10.99.2.12");
        ASSERT_FALSE(d1.empty() || d2.empty());

        in.reset(new labns::ScopedNetns(lib));
        ASSERT_TRUE(in->ok());
        ASSERT_TRUE(WaitFor([&] {
            NICInfoList up;
            return GetActiveNICList(up) == 2;
        })) << "the two adapters of lib never came up";
        NICInfoList up;
        GetActiveNICList(up);
        for (const _nicInfo& n : up) nics[n.name] = n;
        ASSERT_EQ(1u, nics.count("e1"));
        ASSERT_EQ(1u, nics.count("e2"));
        baseSockets = CountSockets();
        baseThreads = CountReceiveThreads();
        dir = topo->TempDir();
    }
    void TearDown() override
    {
        pair.UnInit();
        in.reset();
        procs.clear();  // they stop before their namespaces go
        topo.reset();
    }

    labns::RunResult Send(const std::string& ns, const char* group, const std::string& ifaddr,
                          const std::vector<std::string>& items)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", "-c", kSendPy, group, std::to_string(kPort), ifaddr};
        argv.insert(argv.end(), items.begin(), items.end());
        argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
        return labns::Run(argv);
    }
    // A background process inside ns, stopped by TearDown.
    labns::BgProcess& Start(const std::string& ns, const std::vector<std::string>& argv, const std::string& log = "")
    {
        procs.push_back(std::make_unique<labns::BgProcess>());
        procs.back()->StartIn(ns, argv, log);
        return *procs.back();
    }
    // A receiver in ns, ready when this returns; its log path.
    std::string StartReceiver(const std::string& ns, const char* group, const std::string& ifaddr)
    {
        const std::string log = dir + "/" + ns + "-" + group + ".log";
        Start(ns, {"/usr/bin/python3", "-c", kRecvPy, group, std::to_string(kPort), ifaddr}, log);
        EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("READY") != std::string::npos; }))
            << "receiver in " << ns << " did not start: " << ReadFile(log);
        return log;
    }
    bool Ended(const std::string& log)
    {
        return WaitFor([&] {
            const std::string t = ReadFile(log);
            return t.find(" Z\n") != std::string::npos || t.find("TIMEOUT") != std::string::npos;
        });
    }
    void ExpectAllClosed()
    {
        EXPECT_EQ(baseSockets, CountSockets());
        EXPECT_TRUE(WaitFor([&] { return CountReceiveThreads() == baseThreads; }))
            << CountReceiveThreads() << " receive threads left";
    }
    std::vector<uint8_t> Mac(const char* name) { return std::vector<uint8_t>(nics[name].mac, nics[name].mac + 6); }

    std::unique_ptr<labtopo::LabTopology> topo;
    std::vector<std::unique_ptr<labns::BgProcess>> procs;
    std::string lib, d1, d2, dir;
    std::unique_ptr<labns::ScopedNetns> in;
    std::map<std::string, _nicInfo> nics;
    RecordingOwner owner;
    // Declared after owner, so it is destroyed first and no receive thread can call an owner that
    // is already gone.
    CMulticastSocketPair pair;
    int baseSockets = 0;
    int baseThreads = 0;
};

}  // namespace

TEST_F(PairLab, EachDatagramReachesTheOwnerOnceWithTheAdapterItArrivedOn)
{
    ASSERT_TRUE(pair.Init(kSearchGroup, kAnswerGroup, kPort, &owner));
    ASSERT_EQ(2, pair.GetNICCount());
    EXPECT_EQ(baseThreads + 4, CountReceiveThreads());

    // d1 answers: 139 bytes (dropped), 140, 196, then its end marker Y. d2 sends a request to
    // the search group (x) and its marker Z last: a copy of d1's answers leaking into e2's
    // sockets would come before Z.
    ASSERT_TRUE(Send(d1, kAnswerGroup, "10.99.1.11", {"139:a", "140:b", "196:c", "150:Y"}).ok());
    ASSERT_TRUE(WaitFor([&] { return owner.HasTag('Y'); }));
    ASSERT_TRUE(Send(d2, kSearchGroup, "10.99.2.12", {"140:x:1"}).ok());
    ASSERT_TRUE(WaitFor([&] { return owner.HasTag('x'); }));
    ASSERT_TRUE(Send(d2, kAnswerGroup, "10.99.2.12", {"150:Z"}).ok());
    ASSERT_TRUE(WaitFor([&] { return owner.HasTag('Z'); }));

    std::map<std::string, std::vector<std::string>> seen;  // adapter -> "tag len group"
    for (const Msg& m : owner.Snapshot()) {
        seen[m.adapter].push_back(std::string(1, m.Tag()) + " " + std::to_string(m.data.size()) + " " +
                                  (m.fromRcvGroup ? "answer" : "search"));
        const _nicInfo& nic = nics[m.adapter];
        EXPECT_EQ(nic.ip, m.ip) << m.adapter;
        EXPECT_EQ(Mac(m.adapter.c_str()), m.mac) << m.adapter;
    }
    EXPECT_EQ((std::vector<std::string>{"b 140 answer", "c 196 answer", "Y 150 answer"}), seen["e1"]);
    EXPECT_EQ((std::vector<std::string>{"x 140 search", "Z 150 answer"}), seen["e2"]);
    EXPECT_EQ(2u, seen.size());
    EXPECT_EQ(Addr("10.99.1.1"), nics["e1"].ip);
}

TEST_F(PairLab, SendToSendGroupLeavesThroughBothAdapters)
{
    ASSERT_TRUE(pair.Init(kSearchGroup, kAnswerGroup, kPort, &owner));
    const std::string log1 = StartReceiver(d1, kSearchGroup, "10.99.1.11");
    const std::string log2 = StartReceiver(d2, kSearchGroup, "10.99.2.12");
    const std::vector<char> request = Message(140, 1, nullptr, 32, 'Z');
    EXPECT_TRUE(pair.SendToSendGroup(request.data(), 140));
    ASSERT_TRUE(Ended(log1) && Ended(log2));
    EXPECT_EQ(std::vector<std::string>{"GOT 140 10.99.1.1 1 Z"}, GotLines(ReadFile(log1)));
    EXPECT_EQ(std::vector<std::string>{"GOT 140 10.99.2.1 1 Z"}, GotLines(ReadFile(log2)));

    // After the leave and rejoin both answer sockets still hear their LAN.
    ASSERT_TRUE(Send(d1, kAnswerGroup, "10.99.1.11", {"150:p"}).ok());
    ASSERT_TRUE(Send(d2, kAnswerGroup, "10.99.2.12", {"150:q"}).ok());
    EXPECT_TRUE(WaitFor([&] { return owner.HasTag('p') && owner.HasTag('q'); }));
}

TEST_F(PairLab, RepliesLeaveOnlyThroughTheAdapterWithTheirMac)
{
    ASSERT_TRUE(pair.Init(kSearchGroup, kAnswerGroup, kPort, &owner));
    const std::string log1 = StartReceiver(d1, kAnswerGroup, "10.99.1.11");
    const std::string log2 = StartReceiver(d2, kAnswerGroup, "10.99.2.12");
    const std::vector<char> reply = Message(240, 2, nics["e2"].mac, 32, 'r');    // search reply of e2
    const std::vector<char> server = Message(196, 25, nics["e1"].mac, 96, 's');  // announcement of e1
    const std::vector<char> other = Message(140, 3, nullptr, 32, 'Z');            // any other command
    EXPECT_TRUE(pair.SendReply(reply.data(), 240));
    EXPECT_TRUE(pair.SendServerReply(server.data(), 196));
    EXPECT_TRUE(pair.SendReply(other.data(), 140));
    ASSERT_TRUE(Ended(log1) && Ended(log2));
    EXPECT_EQ((std::vector<std::string>{"GOT 196 10.99.1.1 25 s", "GOT 140 10.99.1.1 3 Z"}), GotLines(ReadFile(log1)));
    EXPECT_EQ((std::vector<std::string>{"GOT 240 10.99.2.1 2 r", "GOT 140 10.99.2.1 3 Z"}), GotLines(ReadFile(log2)));
}

TEST_F(PairLab, CloseWithAVanishedAdapterEndsEveryThreadAndSocket)
{
    ASSERT_TRUE(pair.Init(kSearchGroup, kAnswerGroup, kPort, &owner));
    EXPECT_EQ(baseSockets + 8, CountSockets());
    EXPECT_EQ(baseThreads + 4, CountReceiveThreads());
    ASSERT_TRUE(topo->Ip(lib, {"link", "del", "e2"}));
    const std::vector<char> request = Message(140, 1, nullptr, 32, 'x');
    EXPECT_TRUE(pair.SendToSendGroup(request.data(), 140));  // e1 still sends
    // Linux still lets a socket leave a group of a deleted adapter; make one leave fail for
    // certain by dropping that membership of e1's answer socket behind the pair's back.
    int dropped = 0;
    DIR* d = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, d);
    const unsigned int e1 = if_nametoindex("e1");
    while (const dirent* e = readdir(d)) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const int fd = atoi(e->d_name);
        if (e->d_name[0] == '.' || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
        if (a.sin_family != AF_INET || a.sin_addr.s_addr != Addr(kAnswerGroup)) continue;
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = a.sin_addr.s_addr;
        m.imr_ifindex = static_cast<int>(e1);
        if (setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) == 0) ++dropped;
    }
    closedir(d);
    ASSERT_EQ(1, dropped);
    EXPECT_FALSE(pair.UnInit());
    EXPECT_EQ(0, pair.GetNICCount());
    ExpectAllClosed();

    // Reopened, the pair uses the adapter that is left.
    ASSERT_TRUE(pair.Init(kSearchGroup, kAnswerGroup, kPort, &owner));
    EXPECT_EQ(1, pair.GetNICCount());
    ASSERT_TRUE(Send(d1, kAnswerGroup, "10.99.1.11", {"150:k"}).ok());
    EXPECT_TRUE(WaitFor([&] { return owner.HasTag('k'); }));
    EXPECT_TRUE(pair.UnInit());
    ExpectAllClosed();
}

TEST_F(PairLab, CloseAfterAnAdapterWasDeletedStillClosesEverything)
{
    ASSERT_TRUE(pair.Init(kSearchGroup, kAnswerGroup, kPort, &owner));
    ASSERT_TRUE(topo->Ip(lib, {"link", "del", "e1"}));
    pair.UnInit();  // whether the leave is refused is the kernel's business; the close is ours
    EXPECT_EQ(0, pair.GetNICCount());
    ExpectAllClosed();
}

// The adapter watch reopens the pair while other threads send and while the receive threads
// answer a device from inside OnRecvMsg.
TEST_F(PairLab, ReopenWhileOthersSendUsesNoStaleDescriptor)
{
    std::atomic<int> answered{0};
    owner.hook = [&](char* buf, int len) {
        if (len < 21 || buf[20] != 'F') return false;
        const std::vector<char> reply = Message(160, 3, nullptr, 32, 'R');
        if (pair.SendReply(reply.data(), static_cast<int>(reply.size()))) answered++;
        return true;
    };
    ASSERT_TRUE(pair.Init(kSearchGroup, kAnswerGroup, kPort, &owner));
    labns::BgProcess& feeder =
        Start(d1, {"/usr/bin/python3", "-c", kFeedPy, kAnswerGroup, std::to_string(kPort), "10.99.1.11", "600"});
    ASSERT_TRUE(WaitFor([&] { return answered.load() > 0; }));

    pairtest::StartWatch();
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0}, announcements{0};
    std::thread requester([&] {
        const std::vector<char> m = Message(140, 1, nullptr, 32, 'q');
        while (!stop) requests += pair.SendToSendGroup(m.data(), 140) ? 1 : 0;
    });
    std::thread announcer([&] {
        const std::vector<char> m = Message(196, 25, nics["e2"].mac, 96, 'a');
        while (!stop) {
            announcements += pair.SendServerReply(m.data(), 196) ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const int cycles = 15;
    for (int i = 0; i < cycles; ++i) {
        const int before = answered.load();
        WaitFor([&] { return answered.load() > before; }, 10000);
        pair.UnInit();
        EXPECT_TRUE(pair.Init(kSearchGroup, kAnswerGroup, kPort, &owner));
    }
    stop = true;
    requester.join();
    announcer.join();
    pairtest::StopWatch();
    feeder.Stop();

    pairtest::ExpectCleanWatch();
    EXPECT_GT(requests.load(), 0);
    EXPECT_GT(announcements.load(), 0);
    EXPECT_GE(answered.load(), cycles);
    EXPECT_TRUE(pair.UnInit());
    owner.hook = nullptr;
    ExpectAllClosed();
}

TEST_F(PairLab, FindNICByNameTakesTheLastAddressOfTheAdapter)
{
    ASSERT_TRUE(topo->Ip(lib, {"addr", "add", "10.99.7.5/16", "dev", "e1"}));
    _nicAddrInfo info{};
    FindNICByName("e1", info);
    EXPECT_EQ("10.99.7.5", Dotted(info.ip));
    EXPECT_EQ("255.255.0.0", Dotted(info.mask));
    FindNICByName("e2", info);
    EXPECT_EQ("10.99.2.1", Dotted(info.ip));
    EXPECT_EQ("255.255.255.0", Dotted(info.mask));
}

// A receive socket that the system also hands the other adapter's datagrams (here through a
// second membership added behind its back) reads them ahead together with its own and still
// drops each of them alone: what it hands on is exactly its adapter's datagrams, in order.
TEST_F(PairLab, ReadAheadDropsEachDatagramOfAnotherAdapter)
{
    struct Held {
        std::mutex lock;
        std::condition_variable cv;
        std::string tags;
        bool holding = false, released = false;
        static void OnRecv(void* user, char* buf, int len, const char* adapterName, uint32_t, const uint8_t*)
        {
            Held* h = static_cast<Held*>(user);
            std::unique_lock<std::mutex> g(h->lock);
            h->tags += len > 20 ? buf[20] : '-';
            if (strcmp(adapterName, "e1") != 0) h->tags += '!';
            h->cv.notify_all();
            if (buf[20] != 'a') return;
            h->holding = true;
            h->cv.notify_all();
            h->cv.wait(g, [h] { return h->released; });
        }
    } held;
    CMulticastReceiveSocket rx;
    ASSERT_TRUE(rx.SetGroupIP(kAnswerGroup));
    rx.SetPort(kPort);
    ASSERT_EQ(0, rx.Init(nics["e1"].ip, nics["e1"].mac, "e1", 1));
    ASSERT_EQ(0, rx.JoinGroup());
    ASSERT_EQ(0, JoinMulticastGroup(rx.GetSocket(), Addr(kAnswerGroup), nics["e2"].ip, if_nametoindex("e2")));
    rx.SetCallback(Held::OnRecv, &held);
    rx.StartThread();

    // The test's own member on both adapters tells when a datagram has reached the host.
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1, off = 0;
    setsockopt(control, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(control, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Addr(kAnswerGroup);
    a.sin_port = htons(kPort);
    ASSERT_EQ(0, bind(control, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
    for (const char* name : {"e1", "e2"})
        ASSERT_EQ(0, JoinMulticastGroup(control, Addr(kAnswerGroup), nics[name].ip, if_nametoindex(name)));
    timeval tv{30, 0};
    setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string heard;
    auto hearUntil = [&](char tag) {
        while (heard.find(tag) == std::string::npos) {
            char buf[2048];
            const ssize_t n = recv(control, buf, sizeof buf, 0);
            if (n <= 20) return false;
            heard += buf[20];
        }
        return true;
    };

    ASSERT_TRUE(Send(d1, kAnswerGroup, "10.99.1.11", {"150:a"}).ok());
    {
        std::unique_lock<std::mutex> g(held.lock);
        ASSERT_TRUE(held.cv.wait_for(g, std::chrono::seconds(30), [&] { return held.holding; }));
    }
    ASSERT_TRUE(Send(d2, kAnswerGroup, "10.99.2.12", {"150:x", "150:y"}).ok());
    ASSERT_TRUE(hearUntil('y'));
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    ASSERT_EQ(0, getsockopt(rx.GetSocket(), SOL_SOCKET, SO_MEMINFO, info, &len));
    EXPECT_GT(info[SK_MEMINFO_RMEM_ALLOC], 0u);  // e2's datagrams do wait in this socket
    ASSERT_TRUE(Send(d1, kAnswerGroup, "10.99.1.11", {"150:b", "150:c"}).ok());
    ASSERT_TRUE(Send(d2, kAnswerGroup, "10.99.2.12", {"150:z"}).ok());
    ASSERT_TRUE(Send(d1, kAnswerGroup, "10.99.1.11", {"150:Y"}).ok());
    ASSERT_TRUE(hearUntil('z') && hearUntil('Y')) << heard;
    {
        std::lock_guard<std::mutex> g(held.lock);
        held.released = true;
        held.cv.notify_all();
    }
    {
        std::unique_lock<std::mutex> g(held.lock);
        EXPECT_TRUE(held.cv.wait_for(g, std::chrono::seconds(30),
                                     [&] { return held.tags.find('Y') != std::string::npos; }));
        EXPECT_EQ("abcY", held.tags);
    }
    rx.ShutDown();
    close(control);
}
