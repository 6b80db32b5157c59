// The multicast socket pair on loopback: adapters are given as loopback records (several with
// different MACs stand for several adapters), the other end is a plain socket of the test.
//
// The descriptor watch, the recording owner and the messages come from ../support/pairtest.h,
// which the namespace-lab test of the pair shares.
#include "multicastsocketpair.h"

#include "../support/pairtest.h"
#include "corvelt.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using pairtest::Addr;
using pairtest::CountFds;
using pairtest::CountSockets;
using pairtest::Message;
using pairtest::Msg;
using pairtest::RecordingOwner;
using pairtest::WaitFor;

int CountThreads() { return pairtest::CountReceiveThreads(); }

// Groups and port of this process alone.
std::string Group(int which)
{
    // The remainder keeps the third octet within 0 to 249: process id 1234 gives 234, so Group(1)
    // is 239.202.234.1.
    return "239.202." + std::to_string(static_cast<unsigned>(getpid()) % 250) + "." + std::to_string(which);
}
// Gives 31000 to 50999, which fits 16 bits; process id 1234 gives 32234. Both groups share this
// port, so sockets tell the groups apart by the address they are bound to.
uint16_t Port() { return static_cast<uint16_t>(31000 + getpid() % 20000); }

_nicInfo LoNic(uint8_t macLast)
{
    _nicInfo n;
    memset(&n, 0, sizeof n);
    n.state = 1;
    strcpy(n.name, "lo");
    n.ip = Addr("127.0.0.1");
    n.mask = Addr("255.0.0.0");
    const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, macLast};
    memcpy(n.mac, mac, 6);
    return n;
}

// The records differ only in the last MAC byte: 0xa0, 0xa1 and so on. Name and address are the
// same, so the MAC is what a test uses to pick one adapter.
NICInfoList LoNics(int count)
{
    NICInfoList list;
    for (int i = 0; i < count; ++i) list.push_back(LoNic(static_cast<uint8_t>(0xa0 + i)));
    return list;
}

// The test's own end: sends from 127.0.0.1 through loopback and listens on a group.
class Peer {
public:
    Peer()
    {
        m_Tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr lo{};
        lo.s_addr = Addr("127.0.0.1");
        // Names loopback as the outgoing interface; otherwise the routing table would choose one
        // for the group.
        setsockopt(m_Tx, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    }
    ~Peer()
    {
        close(m_Tx);
        if (m_Rx >= 0) close(m_Rx);
    }
    void Send(const std::string& group, const std::vector<char>& data)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Addr(group.c_str());
        to.sin_port = htons(Port());
        // A failed ASSERT leaves only this function, so the calling test is marked as failed but
        // carries on.
        ASSERT_EQ(static_cast<ssize_t>(data.size()),
                  sendto(m_Tx, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to))
            << strerror(errno);
    }
    void Listen(const std::string& group)
    {
        m_Rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1, off = 0;
        // The pair's receive sockets may already be bound to the same group and port, and this
        // lets a further socket bind there too.
        setsockopt(m_Rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // With this option off the socket hears the groups it joined itself, not groups joined by
        // other sockets on the host.
        setsockopt(m_Rx, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Addr(group.c_str());
        a.sin_port = htons(Port());
        ASSERT_EQ(0, bind(m_Rx, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = a.sin_addr.s_addr;
        m.imr_address.s_addr = Addr("127.0.0.1");
        ASSERT_EQ(0, setsockopt(m_Rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m)) << strerror(errno);
        // Bounds the wait in Next, which then returns an empty vector instead of blocking forever
        // when nothing arrives.
        timeval tv{20, 0};
        setsockopt(m_Rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The next datagram heard on the group (empty after the generous time-out).
    std::vector<char> Next()
    {
        // Larger than the biggest IPv4 UDP payload, 65507 bytes, so a datagram is not cut and its
        // size can be compared.
        std::vector<char> buf(65536);
        const ssize_t n = recv(m_Rx, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    // Datagrams heard before the marker (a datagram beginning with "MARK") that the test sends
    // to the same group after its other traffic.
    std::vector<std::vector<char>> UntilMarker(const std::string& group)
    {
        // The marker is queued behind what was sent earlier to this socket over loopback, so
        // reading up to it shows both which copies arrived and that no more are coming. This
        // avoids waiting out a time-out to prove that nothing was sent.
        Send(group, Marker());
        std::vector<std::vector<char>> got;
        for (;;) {
            std::vector<char> d = Next();
            if (d.empty()) {
                ADD_FAILURE() << "marker never arrived";
                return got;
            }
            if (d.size() >= 4 && memcmp(d.data(), "MARK", 4) == 0) return got;
            got.push_back(d);
        }
    }
    int ListenFds() const { return m_Rx >= 0 ? 1 : 0; }
    static std::vector<char> Marker()
    {
        std::vector<char> m(150, 0);
        memcpy(m.data(), "MARK", 4);
        return m;
    }

private:
    int m_Tx = -1;
    int m_Rx = -1;
};

// Takes descriptor, socket and thread counts before each test and compares against them later, so
// leaks show as differences. The owner is declared before the pair and is therefore destroyed
// after it, which keeps the callback target alive while the pair still exists.
class PairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Fds = CountFds();
        m_Sockets = CountSockets();
        m_Threads = CountThreads();
    }
    // Also runs when an ASSERT ended the test early, so the pair is closed and the time scale
    // restored before the next test.
    void TearDown() override
    {
        pair.UnInit();
        CorveltSetTimeScaleForTest(1);
    }
    // Every socket closed and every thread ended since SetUp.
    void ExpectAllClosed()
    {
        // The peer's send socket was opened in its constructor and is already in the baseline; its
        // listening socket is opened later, so it is added here.
        EXPECT_EQ(m_Fds + peer.ListenFds(), CountFds());
        // Polled rather than compared once, because the /proc entry of an ending thread can linger
        // for a moment.
        EXPECT_TRUE(WaitFor([&] { return CountThreads() == m_Threads; })) << CountThreads() << " vs " << m_Threads;
    }

    const std::string g1 = Group(1);  // send group
    const std::string g2 = Group(2);  // receive group
    RecordingOwner owner;
    CMulticastSocketPair pair;
    Peer peer;
    int m_Fds = 0;
    int m_Sockets = 0;
    int m_Threads = 0;
};

}  // namespace

TEST_F(PairTest, HandsEachDatagramToTheOwnerWithItsAdapterAndGroup)
{
    const NICInfoList nics = LoNics(1);
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, nics));
    EXPECT_EQ(1, pair.GetNICCount());
    EXPECT_EQ(m_Threads + 2, CountThreads());  // one receive thread per group
    EXPECT_EQ(m_Sockets + 4, CountSockets());  // and a send socket per group

    const std::vector<char> a = Message(140, 2, nullptr, 32, 'a');
    const std::vector<char> b = Message(196, 1, nullptr, 32, 'b');
    peer.Send(g2, a);
    // The two groups are served by different threads. Waiting for the first datagram before
    // sending the second fixes the order of the records checked below.
    ASSERT_TRUE(WaitFor([&] { return owner.Count() == 1; }));
    peer.Send(g1, b);
    ASSERT_TRUE(WaitFor([&] { return owner.Count() == 2; }));
    const std::vector<Msg> got = owner.Take();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(a, got[0].data);
    EXPECT_TRUE(got[0].fromRcvGroup);
    EXPECT_EQ(b, got[1].data);
    EXPECT_FALSE(got[1].fromRcvGroup);
    for (const Msg& m : got) {
        EXPECT_EQ("lo", m.adapter);
        EXPECT_EQ(Addr("127.0.0.1"), m.ip);
        EXPECT_EQ(std::vector<uint8_t>(nics.front().mac, nics.front().mac + 6), m.mac);
        EXPECT_EQ("Multicast recei", m.threadName);  // "Multicast receiving thread", cut to 15
    }
}

TEST_F(PairTest, DeliversFrom140To32000BytesOnlyEachOnce)
{
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, LoNics(1)));
    // Values on both sides of the limits: 139 and 1 are too short, 32001 and 65507 too long. The
    // acceptable 141 comes last; one thread serves this group in order, so once it is recorded the
    // earlier sizes have been dealt with.
    const size_t sizes[] = {139, 140, 196, 1, 32001, 65507, 32000, 141};
    for (size_t n : sizes) peer.Send(g2, Message(n, 2, nullptr, 32, static_cast<char>(n & 0x7f)));
    ASSERT_TRUE(WaitFor([&] { return owner.HasLength(141); }));
    std::vector<size_t> lengths;
    for (const Msg& m : owner.Take()) lengths.push_back(m.data.size());
    EXPECT_EQ((std::vector<size_t>{140, 196, 32000, 141}), lengths);
}

TEST_F(PairTest, WithoutAdaptersNothingRunsAndNothingIsSent)
{
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, NICInfoList()));
    EXPECT_EQ(0, pair.GetNICCount());
    EXPECT_EQ(m_Threads, CountThreads());
    const std::vector<char> m = Message(140, 3);
    EXPECT_FALSE(pair.SendToSendGroup(m.data(), 140));
    EXPECT_FALSE(pair.SendReply(m.data(), 140));
    // Unlike the two calls above, this one reports success even with no adapter to send through.
    EXPECT_TRUE(pair.SendServerReply(m.data(), 140));
    EXPECT_TRUE(pair.UnInit());
    ExpectAllClosed();
}

TEST_F(PairTest, UsesTheFirstFourAdaptersOnly)
{
    const NICInfoList nics = LoNics(5);
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, nics));
    EXPECT_EQ(4, pair.GetNICCount());
    // Four adapters with two groups each make eight receive threads; the fifth record adds none.
    EXPECT_EQ(m_Threads + 8, CountThreads());
    peer.Listen(g2);
    auto it = nics.begin();
    std::advance(it, 3);
    const std::vector<char> fourth = Message(240, 2, it->mac, 32, '4');
    ++it;
    const std::vector<char> fifth = Message(240, 2, it->mac, 32, '5');
    // The fifth record's MAC ends in 0xa4 and belongs to no opened adapter, so the reply is
    // refused. The marker check below confirms that only the fourth adapter's packet left.
    EXPECT_FALSE(pair.SendReply(fifth.data(), 240));
    EXPECT_TRUE(pair.SendReply(fourth.data(), 240));
    EXPECT_EQ(std::vector<std::vector<char>>{fourth}, peer.UntilMarker(g2));
    EXPECT_TRUE(pair.UnInit());
    ExpectAllClosed();
}

// Records that cannot carry the protocol come first in the list and take none of the four
// places: up without an address (a bridge port), down, set aside. The two usable adapters
// after them are opened, hear the groups and send.
TEST_F(PairTest, AdaptersWithoutAnAddressOrDownTakeNoPlace)
{
    NICInfoList nics;
    for (int i = 0; i < 4; ++i) {
        _nicInfo n = LoNic(static_cast<uint8_t>(0x10 + i));
        n.ip = 0;
        n.mask = 0;
        nics.push_back(n);
    }
    _nicInfo down = LoNic(0x20);
    down.state = 0;
    nics.push_back(down);
    _nicInfo ignored = LoNic(0x21);
    ignored.bIgnore = 1;
    nics.push_back(ignored);
    const NICInfoList usable = LoNics(2);
    nics.insert(nics.end(), usable.begin(), usable.end());

    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, nics));
    EXPECT_EQ(2, pair.GetNICCount());
    EXPECT_EQ(m_Threads + 4, CountThreads());
    peer.Send(g2, Message(150, 2));
    ASSERT_TRUE(WaitFor([&] { return owner.Count() == 2; }));
    for (const Msg& m : owner.Take()) EXPECT_EQ(Addr("127.0.0.1"), m.ip);

    peer.Listen(g2);
    const std::vector<char> toSecond = Message(240, 2, usable.back().mac, 32, '2');
    const std::vector<char> toAddressless = Message(240, 2, nics.front().mac, 32, '0');
    EXPECT_FALSE(pair.SendReply(toAddressless.data(), 240));
    EXPECT_TRUE(pair.SendReply(toSecond.data(), 240));
    EXPECT_EQ(std::vector<std::vector<char>>{toSecond}, peer.UntilMarker(g2));
    EXPECT_TRUE(pair.UnInit());
    ExpectAllClosed();
}

TEST_F(PairTest, RepliesLeaveOnlyThroughTheAdapterTheirMacNames)
{
    const NICInfoList nics = LoNics(2);
    const uint8_t* macA = nics.front().mac;
    const uint8_t* macB = nics.back().mac;
    const uint8_t macNone[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0xff};
    const uint8_t zero[6] = {};
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, nics));
    peer.Listen(g2);
    struct Case {
        const char* what;
        bool server;  // SendServerReply, else SendReply
        std::vector<char> packet;
        bool result;
        size_t copies;
    };
    // Search replies carry their MAC at 32 and need 38 bytes; announcements carry it at 96 and
    // need 102, so lengths 36 and 100 fall just short. With no matching adapter SendReply returns
    // false, while SendServerReply returns true and sends nothing. Commands 3 and 24 are not tied
    // to a MAC and leave through both adapters, hence two copies.
    const Case cases[] = {
        {"search reply, first adapter's MAC", false, Message(240, 2, macA, 32), true, 1},
        {"search reply, second adapter's MAC", false, Message(140, 2, macB, 32), true, 1},
        {"search reply, MAC of no adapter", false, Message(240, 2, macNone, 32), false, 0},
        {"search reply too short to hold a MAC", false, Message(36, 2), false, 0},
        {"other command", false, Message(140, 3, macA, 32), true, 2},
        {"announcement, zero MAC", true, Message(196, 25, zero, 96), true, 0},
        {"announcement, second adapter's MAC", true, Message(196, 25, macB, 96), true, 1},
        {"announcement, MAC of no adapter", true, Message(196, 25, macNone, 96), true, 0},
        {"announcement too short to hold a MAC", true, Message(100, 25, nullptr, 96), true, 0},
        {"server query", true, Message(140, 24, macA, 96), true, 2},
    };
    for (const Case& c : cases) {
        const bool r = c.server ? pair.SendServerReply(c.packet.data(), static_cast<int>(c.packet.size()))
                                : pair.SendReply(c.packet.data(), static_cast<int>(c.packet.size()));
        EXPECT_EQ(c.result, r) << c.what;
        // A marker per case, so a surplus copy is charged to the case that caused it and not to
        // the next one.
        const std::vector<std::vector<char>> got = peer.UntilMarker(g2);
        EXPECT_EQ(c.copies, got.size()) << c.what;
        for (const std::vector<char>& d : got) EXPECT_EQ(c.packet, d) << c.what;
    }
}

TEST_F(PairTest, SendToSendGroupLeavesThroughEveryAdapterAndKeepsTheReplyGroup)
{
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, LoNics(2)));
    peer.Listen(g1);
    const std::vector<char> request = Message(140, 1);
    EXPECT_TRUE(pair.SendToSendGroup(request.data(), 140));
    EXPECT_EQ((std::vector<std::vector<char>>{request, request}), peer.UntilMarker(g1));
    // The leave and rejoin of the reply group left both reply sockets members.
    owner.Take();
    peer.Send(g2, Message(150, 2));
    // Both adapters have a receive socket on this group and port, and a multicast datagram is
    // delivered to each member socket, so a single send has to produce two records.
    ASSERT_TRUE(WaitFor([&] { return owner.Count() >= 2; }));
}

TEST_F(PairTest, FailedAdapterStopsTheOpeningThere)
{
    NICInfoList badFirst = LoNics(2);
    // An interface name that does not exist makes the first adapter fail. Init still returns true
    // and the count still gives the two adapters handed over, but no thread runs and sends return
    // false, so the good second adapter is not tried.
    strcpy(badFirst.front().name, "nosuchif0");
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, badFirst));
    EXPECT_EQ(2, pair.GetNICCount());
    EXPECT_EQ(m_Threads, CountThreads());
    const std::vector<char> m = Message(140, 3);
    EXPECT_FALSE(pair.SendReply(m.data(), 140));
    EXPECT_FALSE(pair.SendToSendGroup(m.data(), 140));
    EXPECT_FALSE(pair.UnInit());  // its groups were never joined
    ExpectAllClosed();

    NICInfoList badSecond = LoNics(2);
    strcpy(badSecond.back().name, "nosuchif0");
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, badSecond));
    EXPECT_EQ(2, pair.GetNICCount());
    // Here the first adapter opened before the failure and keeps its two receive threads.
    EXPECT_EQ(m_Threads + 2, CountThreads());
    EXPECT_TRUE(pair.SendReply(m.data(), 140));  // its own copy comes back (loop-back)
    peer.Send(g2, Message(150, 2));
    // Two records: the pair's own looped-back reply and the peer's datagram, both received by the
    // one open adapter.
    ASSERT_TRUE(WaitFor([&] { return owner.Count() == 2; }));
    pair.UnInit();
    ExpectAllClosed();
}

TEST_F(PairTest, InitTwiceReopensInsteadOfAddingSockets)
{
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, LoNics(2)));
    // Measured after the first Init, so the second one must arrive at exactly the same totals.
    const int fds = CountFds();
    const int sockets = CountSockets();
    EXPECT_EQ(4, CountThreads());
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, LoNics(2)));
    EXPECT_EQ(fds, CountFds());
    EXPECT_EQ(sockets, CountSockets());
    EXPECT_EQ(4, CountThreads());
    peer.Send(g2, Message(150, 2));
    // One datagram gives one record per adapter. Receive sockets left over from the first opening
    // would raise the count above two.
    ASSERT_TRUE(WaitFor([&] { return owner.Count() == 2; }));
    EXPECT_TRUE(pair.UnInit());
    EXPECT_EQ(0, pair.GetNICCount());
    ExpectAllClosed();
}

// A leave that fails (here the membership was dropped behind the pair's back) must not keep
// any socket or thread alive.
TEST_F(PairTest, FailedLeaveStillClosesEverything)
{
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, LoNics(2)));
    int dropped = 0;
    // The pair does not expose its descriptors, so a receive socket is found by scanning this
    // process's open ones for the reply group's address and port. The peer is not listening in
    // this test, so a match belongs to the pair.
    DIR* d = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, d);
    while (const dirent* e = readdir(d)) {
        const int fd = atoi(e->d_name);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (e->d_name[0] == '.' || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
        if (a.sin_family != AF_INET || a.sin_addr.s_addr != Addr(g2.c_str()) || ntohs(a.sin_port) != Port()) continue;
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = a.sin_addr.s_addr;
        m.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) == 0) ++dropped;
        break;  // one socket is enough
    }
    closedir(d);
    ASSERT_EQ(1, dropped);
    // The failed leave is reported in the result, yet the adapter count drops to zero and
    // descriptors and threads must all be gone.
    EXPECT_FALSE(pair.UnInit());
    EXPECT_EQ(0, pair.GetNICCount());
    ExpectAllClosed();

    // After a failed leave the same object can be opened again and closes normally.
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, LoNics(1)));
    peer.Send(g2, Message(150, 2));
    ASSERT_TRUE(WaitFor([&] { return owner.Count() == 1; }));
    EXPECT_TRUE(pair.UnInit());
    ExpectAllClosed();
}

TEST_F(PairTest, ReceiveThreadCannotOpenOrCloseItsOwnPair)
{
    std::atomic<int> answers{0};
    std::atomic<bool> onReceiveThread{false}, initRefused{false}, unInitRefused{false};
    // Runs on a receive thread, where closing the pair would mean waiting for the very thread that
    // asks. Both calls must therefore return false and leave the pair as it is.
    owner.hook = [&](char*, int) {
        onReceiveThread = pair.IsReceiveThread();
        unInitRefused = !pair.UnInit();
        initRefused = !pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, LoNics(1));
        // Raised after the flags are stored, so a test thread that sees the new count also sees
        // the final flags.
        answers++;
        return false;
    };
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, LoNics(1)));
    peer.Send(g2, Message(150, 2));
    ASSERT_TRUE(WaitFor([&] { return answers.load() == 1; }));
    EXPECT_TRUE(onReceiveThread);
    EXPECT_TRUE(unInitRefused);
    EXPECT_TRUE(initRefused);
    // The same question asked from the test's own thread, which is not one of the pair's.
    EXPECT_FALSE(pair.IsReceiveThread());
    // The pair is still open and still delivers.
    peer.Send(g1, Message(150, 1));
    ASSERT_TRUE(WaitFor([&] { return answers.load() == 2; }));
    EXPECT_TRUE(pair.UnInit());
    // The hook refers to local variables of this test, so it is dropped before they go away, and
    // after UnInit so that no receive thread is inside it.
    owner.hook = nullptr;
    ExpectAllClosed();
}

// The adapter watch reopens the pair while other threads send through it and while receive
// threads answer from inside OnRecvMsg. No send may use a closed or reused descriptor, and
// nothing may deadlock.
TEST_F(PairTest, ReopenWhileOthersSendUsesNoStaleDescriptor)
{
    CorveltSetTimeScaleForTest(10);  // shortens the 20 ms pauses of the request sends
    const NICInfoList nics = LoNics(2);
    std::atomic<int> answered{0};
    owner.hook = [&](char* buf, int len) {
        if (len < 21 || buf[20] != 'F') return true;  // answer only the feeder, not ourselves
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // widen the window
        const std::vector<char> reply = Message(160, 3, nullptr, 32, 'R');
        if (pair.SendReply(reply.data(), static_cast<int>(reply.size()))) answered++;
        return true;
    };
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, nics));
    // A deadlock shows as a failure with a message rather than as a hung test.
    std::mutex doneLock;
    std::condition_variable doneCv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> g(doneLock);
        if (!doneCv.wait_for(g, std::chrono::seconds(240), [&] { return done; })) {
            fprintf(stderr, "deadlock: the reopen loop did not finish\n");
            abort();
        }
    });

    pairtest::StartWatch();
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0}, announcements{0}, fed{0};
    std::thread requester([&] {
        const std::vector<char> m = Message(140, 1);
        while (!stop) requests += pair.SendToSendGroup(m.data(), 140) ? 1 : 0;
    });
    std::thread announcer([&] {
        const std::vector<char> m = Message(196, 25, nics.back().mac, 96);
        while (!stop) announcements += pair.SendServerReply(m.data(), 196) ? 1 : 0;
    });
    std::thread feeder([&] {
        Peer p;
        const std::vector<char> m = Message(150, 2, nullptr, 32, 'F');
        while (!stop) {
            p.Send(g2, m);
            fed++;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    const int cycles = 40;
    for (int i = 0; i < cycles; ++i) {
        const int before = answered.load();
        // Let each opening do some work before it closes again.
        WaitFor([&] { return answered.load() > before; }, 5000);
        pair.UnInit();
        EXPECT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, nics));
        EXPECT_EQ(2, pair.GetNICCount());
    }
    stop = true;
    requester.join();
    announcer.join();
    feeder.join();
    pairtest::StopWatch();
    {
        std::lock_guard<std::mutex> g(doneLock);
        done = true;
    }
    doneCv.notify_all();
    watchdog.join();

    pairtest::ExpectCleanWatch();
    EXPECT_GT(requests.load(), 0);
    EXPECT_GT(announcements.load(), 0);
    EXPECT_GT(answered.load(), cycles / 2);
    EXPECT_TRUE(pair.UnInit());
    owner.hook = nullptr;
    ExpectAllClosed();
}

// CPU time of this process (user and system), in seconds.
double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A close while a slow owner step (a host callback) runs on the first socket to be shut down:
// every other receive thread has been asked to stop and must end or block meanwhile, never
// spin. The bound is loose: spinning threads would use about as much CPU time as the close
// takes, per thread.
TEST_F(PairTest, CloseUnderASlowStepDoesNotSpin)
{
    std::atomic<int> inStep{0};
    owner.hook = [&](char*, int) {
        inStep++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return true;
    };
    ASSERT_TRUE(pair.Init(g1.c_str(), g2.c_str(), Port(), &owner, LoNics(2)));
    // To the send group: the send-group sockets of both adapters take it, and the first of them
    // is the first socket that the close shuts down.
    peer.Send(g1, Message(140, 1));
    ASSERT_TRUE(WaitFor([&] { return inStep.load() == 2; }));

    const double cpuBefore = ProcessCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    EXPECT_TRUE(pair.UnInit());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    EXPECT_GT(wall, 0.5) << "the close did not wait for the slow step";
    EXPECT_LT(cpu, 0.25 * wall) << "CPU " << cpu << " s during a close of " << wall << " s";
    owner.hook = nullptr;
    ExpectAllClosed();
}

// ---- Read-ahead of one receive socket ------------------------------------------------------

namespace {

// Memory accounting of a socket (SO_MEMINFO): bytes held in its receive queue, its buffer size,
// and how many datagrams it dropped for want of room.
struct SockMem {
    uint32_t rmem = 0, rcvbuf = 0, drops = 0;
};
SockMem MemOf(int fd)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    EXPECT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len)) << strerror(errno);
    SockMem m;
    m.rmem = info[SK_MEMINFO_RMEM_ALLOC];
    m.rcvbuf = info[SK_MEMINFO_RCVBUF];
    m.drops = info[SK_MEMINFO_DROPS];
    return m;
}

// A datagram of the read-ahead tests: "MHED", its sequence number at 24 (little-endian).
std::vector<char> Numbered(uint32_t seq, size_t len = 150)
{
    std::vector<char> m = Message(std::max<size_t>(len, 28), 2);
    memcpy(m.data() + 24, &seq, sizeof seq);
    m.resize(len);
    return m;
}
uint32_t SeqOf(const std::vector<char>& m)
{
    uint32_t seq = 0xffffffffu;
    if (m.size() >= 28) memcpy(&seq, m.data() + 24, sizeof seq);
    return seq;
}

// The callback of the socket under test: records every datagram and, while a hold is set,
// stops in the datagram with that sequence number until the test releases it.
class Gate {
public:
    static void OnRecv(void* user, char* buf, int len, const char*, uint32_t, const uint8_t*)
    {
        Gate* g = static_cast<Gate*>(user);
        std::vector<char> d(buf, buf + len);
        std::unique_lock<std::mutex> lock(g->m_Lock);
        g->m_Got.push_back(d);
        g->m_Cv.notify_all();
        if (SeqOf(d) != g->m_HoldAt) return;
        g->m_Held = true;
        g->m_Cv.notify_all();
        g->m_Cv.wait(lock, [g] { return !g->m_Held; });
    }
    void HoldAt(uint32_t seq)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_HoldAt = seq;
    }
    // Waits until the callback stops in the held datagram.
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_Held; });
    }
    // Lets the held callback return; the next hold is at seq.
    void Release(uint32_t nextHold = 0xffffffffu)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_HoldAt = nextHold;
        m_Held = false;
        m_Cv.notify_all();
    }
    bool WaitCount(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_Got.size() >= n; });
    }
    std::vector<uint32_t> Seqs()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::vector<uint32_t> out;
        for (const std::vector<char>& d : m_Got) out.push_back(SeqOf(d));
        return out;
    }
    std::vector<size_t> Lengths()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::vector<size_t> out;
        for (const std::vector<char>& d : m_Got) out.push_back(d.size());
        return out;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Cv;
    std::vector<std::vector<char>> m_Got;
    uint32_t m_HoldAt = 0xffffffffu;
    bool m_Held = false;
};

// A plain member of the group on loopback that the test never reads: it holds what the socket
// under test would hold if that read one datagram per callback, with the same default buffer.
class Witness {
public:
    explicit Witness(const std::string& group)
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1, off = 0;
        setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Addr(group.c_str());
        a.sin_port = htons(Port());
        EXPECT_EQ(0, bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = a.sin_addr.s_addr;
        m.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
        EXPECT_EQ(0, setsockopt(m_Fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m)) << strerror(errno);
    }
    ~Witness() { close(m_Fd); }
    SockMem Mem() const { return MemOf(m_Fd); }

private:
    int m_Fd = -1;
};

class ReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Threads = CountThreads();
        ASSERT_TRUE(rx.SetGroupIP(group.c_str()));
        rx.SetPort(Port());
        Open();
        peer.Listen(group);
    }
    void TearDown() override
    {
        gate.Release();
        rx.ShutDown();
        EXPECT_TRUE(WaitFor([&] { return CountThreads() == m_Threads; }));
    }
    void Open()
    {
        const uint8_t mac[6] = {2, 0, 0x5e, 0, 0, 1};
        ASSERT_EQ(0, rx.Init(Addr("127.0.0.1"), mac, "lo", 1));
        ASSERT_EQ(0, rx.JoinGroup());
        rx.SetCallback(Gate::OnRecv, &gate);
        rx.StartThread();
    }
    // Sends from..to, and returns when the test's own member of the group has heard the last:
    // the kernel hands a multicast datagram to every member at once, so by then it waits in the
    // socket under test too.
    void SendSeqs(uint32_t from, uint32_t to)
    {
        for (uint32_t s = from; s <= to; ++s) peer.Send(group, Numbered(s));
        HeardByPeer(to);
    }
    void HeardByPeer(uint32_t seq)
    {
        for (;;) {
            const std::vector<char> d = peer.Next();
            ASSERT_FALSE(d.empty()) << "the test's member never heard " << seq;
            if (SeqOf(d) == seq) return;
        }
    }
    // Nothing waits in the socket under test.
    bool SocketEmpty()
    {
        pollfd p{rx.GetSocket(), POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    static std::vector<uint32_t> Range(uint32_t from, uint32_t to)
    {
        std::vector<uint32_t> v;
        for (uint32_t s = from; s <= to; ++s) v.push_back(s);
        return v;
    }

    const std::string group = Group(3);
    Gate gate;
    CMulticastReceiveSocket rx;
    Peer peer;
    int m_Threads = 0;
};

}  // namespace

// While a callback runs, the socket's own buffer must only hold what arrives during that one
// callback: what waited before it was read ahead. Two bursts that each fit the default buffer,
// but not together, both arrive whole although each comes in while a callback is stopped.
TEST_F(ReadAheadTest, BurstsThatOverflowTheSocketBufferTogetherAllArrive)
{
    Witness witness(group);
    gate.HoldAt(0);
    SendSeqs(0, 0);
    ASSERT_TRUE(gate.WaitHeld());
    // The witness holds datagram 0 alone: its size in the accounting gives the buffer's room.
    const SockMem one = witness.Mem();
    ASSERT_GT(one.rmem, 0u);
    const uint32_t room = one.rcvbuf / one.rmem;
    ASSERT_GE(room, 8u);
    const uint32_t n = room * 3 / 4;  // one burst fits, two do not

    SendSeqs(1, n);
    EXPECT_EQ(0u, witness.Mem().drops);
    gate.Release(1);  // the next callback stops at once, at the first datagram of the burst
    ASSERT_TRUE(gate.WaitHeld());
    SendSeqs(n + 1, 2 * n);
    EXPECT_GT(witness.Mem().drops, 0u);  // one datagram per callback would have lost some
    gate.Release();
    ASSERT_TRUE(gate.WaitCount(2 * n + 1)) << gate.Seqs().size() << " of " << 2 * n + 1;
    EXPECT_EQ(Range(0, 2 * n), gate.Seqs());
    EXPECT_EQ(0u, MemOf(rx.GetSocket()).drops);
}

// Datagrams read ahead together are each checked alone: too short, too long for the buffer.
TEST_F(ReadAheadTest, EachDatagramOfOneReadAheadIsCheckedAlone)
{
    gate.HoldAt(0);
    SendSeqs(0, 0);
    ASSERT_TRUE(gate.WaitHeld());
    const size_t sizes[] = {139, 140, 32001, 196, 65507, 1, 32000, 141, 28};
    uint32_t seq = 1;
    for (size_t len : sizes) peer.Send(group, Numbered(seq++, len));
    SendSeqs(99, 99);
    gate.Release();
    ASSERT_TRUE(gate.WaitCount(6));
    EXPECT_EQ((std::vector<size_t>{150, 140, 196, 32000, 141, 150}), gate.Lengths());
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 4, 7, 8, 99}), gate.Seqs());
}

// A stop asked for while datagrams wait in the read-ahead ends the thread after the running
// callback: nothing more is handed on, and a reopened socket starts with nothing from before.
TEST_F(ReadAheadTest, StopWhileDatagramsAreReadAheadHandsOnNoMoreAndReopensEmpty)
{
    gate.HoldAt(0);
    SendSeqs(0, 0);
    ASSERT_TRUE(gate.WaitHeld());
    SendSeqs(1, 40);
    gate.Release(1);
    ASSERT_TRUE(gate.WaitHeld());
    EXPECT_TRUE(SocketEmpty());  // 2 to 40 were read ahead before the callback of 1
    rx.RequestStop();
    std::thread closer([&] { rx.ShutDown(); });
    gate.Release();
    closer.join();
    EXPECT_FALSE(rx.IsThreadRunning());
    EXPECT_EQ(-1, rx.GetSocket());
    EXPECT_EQ(m_Threads, CountThreads());
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), gate.Seqs());

    Open();
    SendSeqs(500, 500);
    ASSERT_TRUE(gate.WaitCount(3));
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 500}), gate.Seqs());
}
