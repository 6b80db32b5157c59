// The datagram socket, the socket helpers and the single multicast sockets, on loopback.
#include "dgsocket.h"
#include "multicastreceivesocket.h"
#include "multicastsendsocket.h"
#include "sockethelper.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#ifndef IP_MULTICAST_ALL
// Fallback for headers that lack the constant; 49 is the number Linux uses for this option.
#define IP_MULTICAST_ALL 49
#endif

namespace {

// The result stays in network byte order, the form sin_addr.s_addr holds, so it can be compared
// with or passed as a socket address without conversion.
uint32_t Addr(const char* text)
{
    in_addr a{};
    EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
    return a.s_addr;
}

// F_GETFD only reads the descriptor flags, so probing changes nothing. A true result says that the
// number is in use, not that it still belongs to the socket that first had it.
bool IsOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// The figure also counts the entries "." and ".." and the descriptor opendir itself holds, so
// three open descriptors give 6. That surplus is the same on each call, which is why only
// differences between two calls mean anything.
int CountOpenFds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// Asks the kernel for the bound address, the only way to learn a port that was chosen for a bind
// to port 0. sin_port is in network byte order, so callers apply ntohs before comparing.
sockaddr_in LocalOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)) << strerror(errno);
    return a;
}

int IntOption(int fd, int level, int option)
{
    // An unlikely start value keeps a failed getsockopt from looking like a valid 0 or 1.
    int v = -12345;
    socklen_t len = sizeof v;
    EXPECT_EQ(0, getsockopt(fd, level, option, &v, &len)) << strerror(errno);
    return v;
}

// A plain UDP socket bound to 127.0.0.1 (port 0: any), used as the other end.
int PlainSocket(uint16_t port = 0)
{
    // Built from raw system calls, so the far end does not depend on the helpers being tested. The
    // caller owns the descriptor and has to close it.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
    return fd;
}

// ASSERT_EQ in a void helper returns from the helper alone: after a failed send the failure is
// recorded, but the calling test runs on.
void SendBytes(int from, const sockaddr_in& to, size_t n, char fill)
{
    std::vector<char> data(n, fill);
    ASSERT_EQ(static_cast<ssize_t>(n),
              sendto(from, data.data(), n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to))
        << strerror(errno);
}

// A group and port of this process alone, so parallel test runs do not hear each other.
std::string TestGroup(int which)
{
    // The remainder stays within 0 to 249 and so is a valid octet. Process 1234 gets 234 here and
    // port 32234 from TestPort; process 1484 gets the same octet but port 32484, so the port still
    // separates the two.
    const unsigned pid = static_cast<unsigned>(getpid());
    return "239.201." + std::to_string(pid % 250) + "." + std::to_string(which);
}
// The remainder is taken before the addition, so the port lies between 31000 and 50999 and fits 16
// bits.
uint16_t TestPort() { return static_cast<uint16_t>(31000 + getpid() % 20000); }

}  // namespace

TEST(DGSocket, ConstructorLeavesNoSocketAndAZeroedGroup)
{
    CDGSocket s;
    EXPECT_EQ(-1, s.GetSocket());
    EXPECT_EQ(0, s.GetPort());
    // Compared over all 16 bytes, because a string comparison would stop at the first zero and
    // miss leftovers behind it.
    const char zero[16] = {};
    EXPECT_EQ(0, memcmp(zero, s.GetGroupIP(), 16));
}

// Only the length decides here: the empty text is accepted and clears the group. Whether the text
// is a usable address comes up later, when a receive socket's Init refuses "234.55.55".
TEST(DGSocket, SetGroupIPAcceptsAtMostFifteenCharacters)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"255.255.255.255", true},    // 15 characters: the longest dotted address
        {"255.255.255.2555", false},  // 16
        {"0123456789abcdefghij", false},
        {nullptr, false},
        {"1.2.3.4", true},
        {"", true},
    };
    for (const Case& c : cases) {
        CDGSocket s;
        ASSERT_TRUE(s.SetGroupIP("234.55.55.55"));
        // A copy is needed, since the next call may change the stored text and a refused one must
        // leave exactly these bytes.
        char before[16];
        memcpy(before, s.GetGroupIP(), 16);
        EXPECT_EQ(c.accepted, s.SetGroupIP(c.text)) << (c.text ? c.text : "(null)");
        char expected[16] = {};
        if (c.accepted)
            memcpy(expected, c.text, strlen(c.text));
        else
            memcpy(expected, before, 16);
        // All 16 characters: the rest of a longer old address is cleared, a refused text
        // keeps the old one.
        EXPECT_EQ(0, memcmp(expected, s.GetGroupIP(), 16)) << (c.text ? c.text : "(null)");
    }
}

// CloseSocket takes the variable by reference and sets it to -1. That reset is what makes a second
// close harmless.
TEST(SockHelper, CloseSocketClosesOnceAndNeverTouchesAReusedNumber)
{
    int none = -1;
    CloseSocket(none);
    EXPECT_EQ(-1, none);

    int a = -1;
    ASSERT_EQ(0, CreateUdpSocket(a, nullptr, 1));
    // Saved because CloseSocket overwrites the variable, and the old number is needed to see that
    // the descriptor is really gone.
    const int number = a;
    ASSERT_TRUE(IsOpen(number));
    CloseSocket(a);
    EXPECT_EQ(-1, a);
    EXPECT_FALSE(IsOpen(number));

    int b = -1;
    ASSERT_EQ(0, CreateUdpSocket(b, nullptr, 1));  // most likely the same number again
    // The kernel hands out the lowest free number, so b probably has the one a had. Had a kept its
    // old value, this call would close b's socket.
    CloseSocket(a);                                  // a second close of the first variable
    EXPECT_TRUE(IsOpen(b));
    CloseSocket(b);
}

TEST(SockHelper, CreateUdpSocketOptions)
{
    for (int reuse : {0, 1}) {
        int s = -1;
        ASSERT_EQ(0, CreateUdpSocket(s, "ignored", reuse));
        ASSERT_NE(-1, s);
        EXPECT_NE(0, fcntl(s, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(SOCK_DGRAM, IntOption(s, SOL_SOCKET, SO_TYPE));
        // Reduced to 0 or 1, since for a switched-on option only a nonzero value matters.
        EXPECT_EQ(reuse, IntOption(s, SOL_SOCKET, SO_REUSEADDR) != 0 ? 1 : 0);
        EXPECT_EQ(0, IntOption(s, SOL_SOCKET, SO_REUSEPORT));
        // With this option at 0, the socket gets multicast only for groups it joined itself. The
        // Linux default of 1 would also deliver groups joined by other sockets on the host.
        EXPECT_EQ(0, IntOption(s, IPPROTO_IP, IP_MULTICAST_ALL));
        CloseSocket(s);
    }
}

TEST(SockHelper, FailedBindClosesTheSocketAndLeavesMinusOne)
{
    // Baseline for the leak check after both failed binds; every descriptor opened in between must
    // be closed again by then.
    const int fdsBefore = CountOpenFds();
    int s = -1;
    ASSERT_EQ(0, CreateUdpSocket(s, nullptr, 1));
    const int number = s;
    // 192.0.2.1 (documentation range) is no address of this host.
    EXPECT_EQ(-1, BindSocket(s, Addr("192.0.2.1"), 23456));
    EXPECT_EQ(-1, s);
    EXPECT_FALSE(IsOpen(number));

    // The failed bind left s at -1, so the same variable can take a new socket without losing an
    // open one.
    ASSERT_EQ(0, CreateUdpSocket(s, nullptr, 1));
    EXPECT_EQ(-1, BindAnyPort(s, Addr("192.0.2.1")));
    EXPECT_EQ(-1, s);
    EXPECT_EQ(fdsBefore, CountOpenFds());

    ASSERT_EQ(0, CreateUdpSocket(s, nullptr, 1));
    ASSERT_EQ(0, BindAnyPort(s, Addr("127.0.0.1")));
    const sockaddr_in local = LocalOf(s);
    EXPECT_EQ(Addr("127.0.0.1"), local.sin_addr.s_addr);
    EXPECT_NE(0, ntohs(local.sin_port));
    CloseSocket(s);
}

TEST(DGSocket, WithoutASocketNothingReachesTheSystem)
{
    CDGSocket s;
    SockWaitSet set;
    set.sock = -1;  // even a set that claims the missing socket is readable
    set.readable = true;
    // Both the set and the object hold -1 here, so comparing the numbers alone would report a
    // match; a missing socket must never count as readable.
    EXPECT_EQ(0, s.IsSet(&set));
    // A marker value that no call here is expected to produce, so any change to errno shows up.
    errno = 4242;
    EXPECT_EQ(-1, s.WaitReadable(&set, 0));
    EXPECT_EQ(4242, errno);  // no system call was made
    EXPECT_EQ(-1, set.sock);
    char buf[8];
    EXPECT_EQ(-1, s.Receive(buf, sizeof buf));
    s.ShutDown();
    EXPECT_EQ(-1, s.GetSocket());
}

TEST(SockHelper, WaitEmptiesTheSetAndReportsOnlyItsSocket)
{
    const int rx = PlainSocket();
    const int tx = PlainSocket();
    const int other = PlainSocket();
    SockWaitSet set;
    // The set starts with a different socket marked readable, so stale contents that survive the
    // wait would be noticed.
    set.sock = other;
    set.readable = true;
    EXPECT_EQ(0, WaitSocketReadable(rx, &set, 0));
    EXPECT_EQ(rx, set.sock);  // the set now holds only the socket waited on
    EXPECT_FALSE(set.readable);

    SendBytes(tx, LocalOf(rx), 10, 'x');
    // The 10000 ms are an upper limit, not a delay: the wait ends as soon as the datagram is
    // there.
    EXPECT_EQ(1, WaitSocketReadable(rx, &set, 10000));
    EXPECT_EQ(rx, set.sock);
    EXPECT_TRUE(set.readable);

    // A descriptor that is not open is an error.
    int closed = PlainSocket();
    // CloseSocket resets the variable, so the number is kept apart. Nothing is opened before the
    // wait, so it cannot have been given to a new descriptor of this test.
    const int number = closed;
    CloseSocket(closed);
    errno = 0;
    EXPECT_EQ(-1, WaitSocketReadable(number, &set, 0));
    EXPECT_EQ(EBADF, errno);
    close(rx);
    close(tx);
    close(other);
}

TEST(SockHelper, WakeDescriptorCutsTheWaitShort)
{
    const int rx = PlainSocket();
    // A nonzero initial counter makes an eventfd readable at once, so no second thread is needed
    // to signal it.
    const int wake = eventfd(1, EFD_CLOEXEC);  // already signalled
    ASSERT_GE(wake, 0);
    SockWaitSet set;
    const auto t0 = std::chrono::steady_clock::now();
    // A result of 1 means that the wait ended early, not that the socket has data. Callers that
    // pass a wake descriptor have to look at set.readable before receiving.
    EXPECT_EQ(1, WaitSocketReadable(rx, &set, 600000, wake));
    // Half the ten-minute timeout is a wide margin: a slow machine still passes, while a wait that
    // ran to its end fails.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(300));
    EXPECT_FALSE(set.readable);  // woken, but the socket has nothing
    close(wake);
    close(rx);
}

// "No socket" fails at once, as every helper does: no wait, not even for the wake descriptor,
// and the set is left empty.
TEST(SockHelper, WaitWithoutASocketFailsAtOnce)
{
    const int wake = eventfd(1, EFD_CLOEXEC);  // signalled: a wait that polls it returns 1
    ASSERT_GE(wake, 0);
    struct Case {
        int sock;
        int timeoutMs;
        int wakeFd;
    };
    // Covers no wake descriptor, a signalled one, and a long timeout that must not be waited out.
    // The -7 shows that other negative numbers are treated like -1.
    const Case cases[] = {{-1, 0, -1}, {-1, 0, wake}, {-1, 600000, wake}, {-7, 0, wake}};
    for (const Case& c : cases) {
        SockWaitSet set;
        // Filled with a plausible old result, so the checks below prove that the failing call
        // empties the set rather than leaving it alone.
        set.sock = 5;
        set.readable = true;
        errno = 0;
        EXPECT_EQ(-1, WaitSocketReadable(c.sock, &set, c.timeoutMs, c.wakeFd)) << c.sock << " " << c.timeoutMs;
        EXPECT_EQ(EBADF, errno);
        EXPECT_EQ(-1, set.sock);
        EXPECT_FALSE(set.readable);
    }
    // The set is optional, also on the failure path.
    EXPECT_EQ(-1, WaitSocketReadable(-1, nullptr, 0, wake));
    close(wake);
}

TEST(DGSocket, IsSetNamesOnlyTheSocketThatWasWaitedOn)
{
    CMulticastSendSocket a, b;
    ASSERT_EQ(0, a.Open(Addr("127.0.0.1"), "lo", 1));
    ASSERT_EQ(0, b.Open(Addr("127.0.0.1"), "lo", 1));
    const int tx = PlainSocket();
    SendBytes(tx, LocalOf(a.GetSocket()), 20, 'a');
    SockWaitSet set;
    ASSERT_EQ(1, a.WaitReadable(&set, 10000));
    EXPECT_EQ(1, a.IsSet(&set));
    // The set remembers which socket was waited on, so b gets 0 although the set is marked
    // readable. One set therefore cannot answer for two sockets.
    EXPECT_EQ(0, b.IsSet(&set));
    close(tx);
}

TEST(DGSocket, ReceiveRefusesADatagramLongerThanTheBuffer)
{
    CMulticastSendSocket s;  // a bound datagram socket
    ASSERT_EQ(0, s.Open(Addr("127.0.0.1"), "lo", 1));
    const int tx = PlainSocket();
    const sockaddr_in to = LocalOf(s.GetSocket());
    struct Case {
        size_t sent;
        int expected;
    };
    // The values straddle the 100-byte buffer: 99 and 100 fit, 101 does not. 65507 is the largest
    // UDP payload over IPv4 (65535 less 20 and 8 header bytes). The final 1 shows that a refused
    // datagram does not disturb the next.
    const Case cases[] = {{99, 99}, {100, 100}, {101, -1}, {65507, -1}, {1, 1}};
    // All are queued before the first receive, so a refused datagram that stayed in the queue
    // would be met again in the next round and break the expected sequence.
    for (const Case& c : cases) SendBytes(tx, to, c.sent, 'q');
    for (const Case& c : cases) {
        char buf[100];
        SockWaitSet set;
        ASSERT_EQ(1, s.WaitReadable(&set, 10000));
        errno = 0;
        EXPECT_EQ(c.expected, s.Receive(buf, sizeof buf)) << c.sent;
        if (c.expected < 0) {
            EXPECT_EQ(EMSGSIZE, errno);  // consumed, not cut
        }
    }
    close(tx);
}

TEST(SockHelper, RecvFromWithIfIndexNamesTheArrivalAdapter)
{
    int s = PlainSocket();
    // The kernel supplies the arrival adapter as ancillary data only while this option is on, so
    // it is set before anything is sent.
    ASSERT_EQ(0, EnablePacketInfo(s));
    const int tx = PlainSocket();
    SendBytes(tx, LocalOf(s), 50, 'p');
    SendBytes(tx, LocalOf(s), 300, 'p');
    char buf[200];
    // Preset to an unlikely index, so that a call which never stores one is noticed.
    unsigned int index = 999;
    EXPECT_EQ(50, RecvFromWithIfIndex(s, buf, sizeof buf, &index));
    EXPECT_EQ(if_nametoindex("lo"), index);
    errno = 0;
    // The second datagram has 300 bytes for a buffer of 200, so it is refused instead of being
    // returned cut to 200.
    EXPECT_EQ(-1, RecvFromWithIfIndex(s, buf, sizeof buf, &index));
    EXPECT_EQ(EMSGSIZE, errno);
    close(tx);
    CloseSocket(s);
}

TEST(SockHelper, RecvBatchTakesWhatWaitsInOrderAndFailsOnlyTheOversizeOne)
{
    // Seven datagrams are read through five slots, so one call fills its limit and the next
    // returns fewer than asked. Each datagram is filled with its own letter, 'a' to 'g', which
    // ties a slot's content to its place in the sending order.
    int s = PlainSocket();
    ASSERT_EQ(0, EnablePacketInfo(s));
    const int tx = PlainSocket();
    // 101 bytes do not fit a slot of 100; every other datagram keeps its own slot and length.
    const size_t sent[] = {99, 100, 101, 1, 65507, 100, 7};
    for (size_t i = 0; i < sizeof sent / sizeof sent[0]; ++i)
        SendBytes(tx, LocalOf(s), sent[i], static_cast<char>('a' + i));
    // Only readiness matters here, so no set is passed.
    ASSERT_EQ(1, WaitSocketReadable(s, nullptr, 10000));

    char bufs[5][100];
    RecvBatchSlot slots[5];
    for (int i = 0; i < 5; ++i) {
        // The caller supplies buffer and size for each slot; the call fills in len and ifIndex.
        // The same slots can be passed again without setting them up anew.
        slots[i].buf = bufs[i];
        slots[i].size = sizeof bufs[i];
    }
    ASSERT_EQ(5, RecvBatchWithIfIndex(s, slots, 5));  // no more than asked for
    // Sizes 99, 100, 101, 1 and 65507 against slots of 100: the third and fifth get -1. They still
    // use up a slot and count towards the returned 5, so a caller has to check each len.
    const int first[] = {99, 100, -1, 1, -1};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(first[i], slots[i].len) << i;
        EXPECT_EQ(if_nametoindex("lo"), slots[i].ifIndex) << i;
        if (slots[i].len > 0) {
            EXPECT_EQ(std::string(static_cast<size_t>(slots[i].len), static_cast<char>('a' + i)),
                      std::string(bufs[i], static_cast<size_t>(slots[i].len)));
        }
    }
    // Datagrams 5 and 6 remain, 100 bytes of 'f' and 7 of 'g'. They land in slots 0 and 1, since
    // each call fills from the start; slots past the returned count are not part of the result.
    ASSERT_EQ(2, RecvBatchWithIfIndex(s, slots, 5));  // the rest; it does not wait for more
    EXPECT_EQ(100, slots[0].len);
    EXPECT_EQ('f', bufs[0][0]);
    EXPECT_EQ(7, slots[1].len);
    EXPECT_EQ('g', bufs[1][0]);
    // An empty queue gives 0 and not -1, so a caller can tell "nothing there" from a real failure
    // such as the closed socket below.
    EXPECT_EQ(0, RecvBatchWithIfIndex(s, slots, 5));  // nothing waits
    EXPECT_EQ(0, RecvBatchWithIfIndex(s, slots, 0));

    CloseSocket(s);
    errno = 0;
    EXPECT_EQ(-1, RecvBatchWithIfIndex(s, slots, 5));
    EXPECT_EQ(EBADF, errno);
    close(tx);
}

TEST(DGSocket, OpenClosesTheEarlierSocketFirst)
{
    CMulticastSendSocket s;
    ASSERT_EQ(0, s.Open(Addr("127.0.0.1"), "lo", 1));
    // Taken with one socket already open, so equality after five more Opens means that each
    // replaced its predecessor.
    const int fds = CountOpenFds();
    const uint16_t firstPort = ntohs(LocalOf(s.GetSocket()).sin_port);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, s.Open(Addr("127.0.0.1"), "lo", 1));
    EXPECT_EQ(fds, CountOpenFds());
    // The first socket's port is free again: a socket without address reuse can take it.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Addr("127.0.0.1");
    a.sin_port = htons(firstPort);
    // This bind would fail with "address in use" if the first socket still held the port.
    EXPECT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
    close(probe);
    EXPECT_STREQ("lo", s.GetAdapterName());
    EXPECT_EQ(Addr("127.0.0.1"), s.GetLocalIP());
}

TEST(MulticastSendSocket, OpenBindsToTheAdapterAndSetsItsOptions)
{
    CMulticastSendSocket s;
    ASSERT_EQ(0, s.Open(Addr("127.0.0.1"), "lo", 1));
    const sockaddr_in local = LocalOf(s.GetSocket());
    EXPECT_EQ(Addr("127.0.0.1"), local.sin_addr.s_addr);
    EXPECT_NE(0, ntohs(local.sin_port));
    // Reading IP_MULTICAST_IF yields the address of the outgoing adapter, not an index, hence an
    // in_addr instead of IntOption.
    in_addr mcIf{};
    socklen_t len = sizeof mcIf;
    ASSERT_EQ(0, getsockopt(s.GetSocket(), IPPROTO_IP, IP_MULTICAST_IF, &mcIf, &len));
    EXPECT_EQ(Addr("127.0.0.1"), mcIf.s_addr);
    EXPECT_EQ(0, IntOption(s.GetSocket(), IPPROTO_IP, IP_MULTICAST_ALL));

    EXPECT_EQ(0, s.SetTTL(5));
    EXPECT_EQ(5, IntOption(s.GetSocket(), IPPROTO_IP, IP_MULTICAST_TTL));
    for (int loop : {0, 1}) {
        EXPECT_EQ(0, s.SetLoop(loop));
        EXPECT_EQ(loop, IntOption(s.GetSocket(), IPPROTO_IP, IP_MULTICAST_LOOP));
    }
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    // Differs from mac in the last byte only; below, that byte is restored and the first one
    // changed. A comparison that skipped either end would fail one of the two checks.
    uint8_t other[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f};
    s.SetMac(mac);
    EXPECT_TRUE(s.IsSameMac(mac));
    EXPECT_FALSE(s.IsSameMac(other));
    other[5] = 0x5e;
    other[0] = 0x01;
    EXPECT_FALSE(s.IsSameMac(other));
}

TEST(MulticastSendSocket, FailedOpenLeavesNoSocket)
{
    const int fds = CountOpenFds();
    CMulticastSendSocket s;
    EXPECT_EQ(-1, s.Open(Addr("192.0.2.1"), "lo", 1));
    EXPECT_EQ(-1, s.GetSocket());
    EXPECT_EQ(-1, s.OpenBound(Addr("192.0.2.1"), 34455, "lo", 1));
    EXPECT_EQ(-1, s.GetSocket());
    // The port has to be checked before it is narrowed to 16 bits: 70000 would become 4464, a
    // valid port, and the bind could then succeed on the wrong one.
    EXPECT_EQ(-1, s.OpenBound(Addr("127.0.0.1"), 70000, "lo", 1));  // no such port
    EXPECT_EQ(fds, CountOpenFds());
    errno = 4242;
    // After the failed opens the object has no socket, and sending or setting options has to
    // report that with -1.
    EXPECT_EQ(-1, s.SendToGroup("x", 1));
    EXPECT_EQ(-1, s.SetTTL(5));
    EXPECT_EQ(-1, s.SendToWsDiscovery("x", 1));
}

TEST(MulticastSendSocket, OpenBoundTakesTheGivenPortAndDropsAnEarlierSocket)
{
    const int fds = CountOpenFds();
    CMulticastSendSocket s;
    // Borrows a port from the kernel and releases it again, which avoids a fixed number that might
    // be taken on the test machine.
    const int tmp = PlainSocket();
    const uint16_t port = ntohs(LocalOf(tmp).sin_port);  // a port that was free a moment ago
    close(tmp);
    ASSERT_EQ(0, s.OpenBound(Addr("127.0.0.1"), port, "lo", 1));
    EXPECT_EQ(port, ntohs(LocalOf(s.GetSocket()).sin_port));
    // Asks for the very port the object already holds, so the old socket must be closed before the
    // new one is bound.
    ASSERT_EQ(0, s.OpenBound(Addr("127.0.0.1"), port, "lo", 1));  // again: the old one is closed
    // The baseline was taken before any socket existed, so exactly one more is open after two
    // successful opens.
    EXPECT_EQ(fds + 1, CountOpenFds());
    s.ShutDown();
    EXPECT_EQ(fds, CountOpenFds());
}

TEST(MulticastSendSocket, SendToGroupReachesAMemberOnLoopback)
{
    const std::string group = TestGroup(1);
    const uint16_t port = TestPort();
    CMulticastReceiveSocket rx;
    // Group and port come before Init, because Init binds to them; JoinGroup in turn needs the
    // socket that Init creates.
    ASSERT_TRUE(rx.SetGroupIP(group.c_str()));
    rx.SetPort(port);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    ASSERT_EQ(0, rx.Init(Addr("127.0.0.1"), mac, "lo", 1));
    ASSERT_EQ(0, rx.JoinGroup());

    CMulticastSendSocket tx;
    ASSERT_TRUE(tx.SetGroupIP(group.c_str()));
    tx.SetPort(port);
    ASSERT_EQ(0, tx.Open(Addr("127.0.0.1"), "lo", 1));
    // On Linux the sending socket decides whether the own host hears its multicast, so this
    // belongs on tx; without loopback the receiver here would get nothing.
    ASSERT_EQ(0, tx.SetLoop(1));
    const std::string text(150, 'm');
    EXPECT_EQ(150, tx.SendToGroup(text.data(), 150));

    SockWaitSet set;
    ASSERT_EQ(1, rx.WaitReadable(&set, 10000));
    char buf[200];
    unsigned int index = 0;
    // The adapter index is available without a call to EnablePacketInfo, because Init has already
    // switched packet info on.
    EXPECT_EQ(150, RecvFromWithIfIndex(rx.GetSocket(), buf, sizeof buf, &index));
    EXPECT_EQ(if_nametoindex("lo"), index);
    EXPECT_EQ(0, rx.LeaveGroup());
    EXPECT_EQ(-1, rx.LeaveGroup());  // not a member any more
}

TEST(MulticastReceiveSocket, InitBindsToTheGroupAndRefusesBadInput)
{
    const std::string group = TestGroup(2);
    const uint16_t port = TestPort();
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 2};
    const int fds = CountOpenFds();
    {
        // The inner scope ends the lives of both receive sockets before the descriptors are
        // counted again.
        CMulticastReceiveSocket rx;
        ASSERT_TRUE(rx.SetGroupIP(group.c_str()));
        rx.SetPort(port);
        ASSERT_EQ(0, rx.Init(Addr("127.0.0.1"), mac, "lo", 1));
        const sockaddr_in local = LocalOf(rx.GetSocket());
        EXPECT_EQ(Addr(group.c_str()), local.sin_addr.s_addr);  // the group, not the adapter
        EXPECT_EQ(port, ntohs(local.sin_port));
        EXPECT_EQ(1, IntOption(rx.GetSocket(), IPPROTO_IP, IP_PKTINFO));
        EXPECT_EQ(0, IntOption(rx.GetSocket(), IPPROTO_IP, IP_MULTICAST_ALL));
        EXPECT_EQ(if_nametoindex("lo"), rx.GetAdapterIndex());
        EXPECT_FALSE(rx.IsThreadRunning());

        // A second receive socket on the same group and port (address reuse).
        CMulticastReceiveSocket rx2;
        ASSERT_TRUE(rx2.SetGroupIP(group.c_str()));
        rx2.SetPort(port);
        EXPECT_EQ(0, rx2.Init(Addr("127.0.0.1"), mac, "lo", 1));

        // An adapter that does not exist, and a group that is no address.
        EXPECT_EQ(-1, rx2.Init(Addr("127.0.0.1"), mac, "nosuchif0", 1));
        EXPECT_EQ(-1, rx2.GetSocket());
        EXPECT_EQ(-1, rx2.JoinGroup());
        EXPECT_EQ(EBADF, errno);
        // Nine characters pass the length rule of SetGroupIP, so the incomplete address is found
        // only when Init parses it.
        ASSERT_TRUE(rx2.SetGroupIP("234.55.55"));
        EXPECT_EQ(-1, rx2.Init(Addr("127.0.0.1"), mac, "lo", 1));
        EXPECT_EQ(-1, rx2.GetSocket());
    }
    EXPECT_EQ(fds, CountOpenFds());  // the destructors closed what was open
}

TEST(SockHelper, SmallHelpers)
{
    int s = PlainSocket();
    EXPECT_TRUE(SetNonBlocking(s));
    EXPECT_NE(0, fcntl(s, F_GETFL) & O_NONBLOCK);
    char buf[4];
    errno = 0;
    // Made non-blocking above, the empty socket returns at once; a blocking one would hang the
    // test here.
    EXPECT_EQ(-1, RecvFrom(s, 0, 0, buf, sizeof buf));  // nothing waiting, and it does not block
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    CloseSocket(s);
    EXPECT_FALSE(SetNonBlocking(s));

    // Reports success even without a socket or a name, so a 0 from this call does not show that a
    // socket exists.
    EXPECT_EQ(0, SetSocketAdapterFlag(-1, nullptr, true));
    EXPECT_EQ(0, SetSocketAdapterFlag(5, "eth0", false));

    EXPECT_EQ(if_nametoindex("lo"), GetAdapterIndex("lo"));
    EXPECT_EQ(0u, GetAdapterIndex("nosuchif0"));
    EXPECT_EQ(0u, GetAdapterIndex(nullptr));
    EXPECT_EQ(0u, GetAdapterIndex(""));

    uint32_t a = 7;
    EXPECT_TRUE(ParseGroupAddress("234.55.55.56", a));
    EXPECT_EQ(Addr("234.55.55.56"), a);
    // One part too few, a part above 255, empty text and letters: each way of not being a dotted
    // address is refused.
    for (const char* bad : {"234.55.55", "234.55.55.256", "", "x.y.z.w"}) EXPECT_FALSE(ParseGroupAddress(bad, a)) << bad;
    EXPECT_FALSE(ParseGroupAddress(nullptr, a));

    CSockHelper helper;
    (void)helper;
}

TEST(SockHelper, AdapterLookups)
{
    NICInfoList viaHelper, direct;
    EXPECT_EQ(GetNICList(direct), GetNICListForSocket(viaHelper));
    EXPECT_EQ(direct.size(), viaHelper.size());

    _nicAddrInfo info;
    memset(&info, 0, sizeof info);
    // Recognisable values in all three fields, because a lookup that finds nothing must leave the
    // caller's structure as it was. The caller gets no other sign of a miss here.
    strcpy(info.name, "keep");
    info.ip = 0x01020304;
    info.mask = 0x05060708;
    FindNICByName("nosuchif0", info);
    EXPECT_STREQ("keep", info.name);
    EXPECT_EQ(0x01020304u, info.ip);
    EXPECT_EQ(0x05060708u, info.mask);
    FindNICByName(nullptr, info);
    EXPECT_EQ(0x01020304u, info.ip);

    // The last listed address of an adapter wins.
    for (const _nicInfo& nic : direct) {
        uint32_t lastIp = 0, lastMask = 0;
        for (const _nicInfo& n : direct)
            if (strcmp(n.name, nic.name) == 0) {
                lastIp = n.ip;
                lastMask = n.mask;
            }
        _nicAddrInfo found{};
        FindNICByName(nic.name, found);
        EXPECT_EQ(lastIp, found.ip) << nic.name;
        EXPECT_EQ(lastMask, found.mask) << nic.name;
    }
}
