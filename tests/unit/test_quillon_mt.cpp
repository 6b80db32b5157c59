// Socket layer against small peers on loopback: UDP receive waits, the one-shot TCP request and
// the step-by-step TCP calls.
#include "quillon.h"

#include "corvelt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

using Clock = std::chrono::steady_clock;

// Counts on the steady clock and drops part milliseconds, so a wall clock change during a test
// can't break the elapsed-time bounds.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// These are the errno values that tell a caller to call again. The receive tests check that a
// time-out, a stop or an oversize datagram never reports one of them, since a caller that retries
// on them would loop instead of seeing the wait end.
bool IsRetryErrno(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Gives the bound port in host order. The sockets here bind to port 0 and let the kernel choose,
// so this is how a test learns where to send. The address starts zeroed, so a failed getsockname
// yields 0.
uint16_t LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Takes the port in host order and converts it here, so callers pass the result of Port() as it
// is. Port 0 in a bind asks the kernel for a free one. Despite the name, any dotted IPv4 text
// works, and the adapter test passes a non-loopback one.
sockaddr_in Loopback(const char* addr, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// A UDP socket on 127.0.0.1 that sends test datagrams.
class UdpSender {
public:
    UdpSender() : m_Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        const sockaddr_in a = Loopback("127.0.0.1", 0);
        bind(m_Fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    ~UdpSender() { close(m_Fd); }
    void Send(const std::string& data, uint16_t port, const char* to = "127.0.0.1")
    {
        const sockaddr_in a = Loopback(to, port);
        // A fatal assertion in a helper leaves only the helper. If the send falls short, the
        // failure is recorded, but the test runs on and its receive fails as well.
        ASSERT_EQ(sendto(m_Fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                         sizeof a),
                  static_cast<ssize_t>(data.size()));
    }
    uint16_t Port() const { return LocalPort(m_Fd); }

private:
    int m_Fd;
};

// An endpoint that is closed when the test ends.
struct Endpoint {
    // Port 0 gives each endpoint its own free port, so tests don't collide. Creation can fail, so
    // tests check that fd is at least 1 before they rely on it.
    explicit Endpoint(const char* side, bool reuse = false)
        : fd(QUILLON_CreateUDPNetCommunication(side, 0, reuse))
    {
    }
    ~Endpoint() { QUILLON_DestroyUDPNetCommunication(fd); }
    uint16_t Port() const { return LocalPort(fd); }
    int fd;
};

// ---------------------------------------------------------------------------------------------
// UDP

TEST(QuillonUdp, EndpointReceivesADatagramWithItsSender)
{
    Endpoint ep("127.0.0.1");
    ASSERT_GE(ep.fd, 1);
    UdpSender sender;
    sender.Send("hello", ep.Port());

    char buf[64];
    // Fills the buffer with a non-zero letter, so the string compare below passes only if the
    // receive itself wrote the closing zero. addr and port start at 1 for the same reason: both
    // must be overwritten.
    std::memset(buf, 'Z', sizeof buf);
    uint32_t addr = 1;
    uint16_t port = 1;
    ASSERT_EQ(QUILLON_UDPRecv(ep.fd, &addr, &port, buf, sizeof buf, 5000), 5);
    EXPECT_STREQ(buf, "hello");  // a zero follows the datagram
    // The sender's address comes back in network order but its port in host order, so only the
    // address is compared through htonl.
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(port, sender.Port());
}

TEST(QuillonUdp, SocketOptions)
{
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse);
        Endpoint ep("127.0.0.1", reuse);
        ASSERT_GE(ep.fd, 1);
        int v = -1;
        socklen_t len = sizeof v;
        ASSERT_EQ(getsockopt(ep.fd, IPPROTO_IP, IP_MULTICAST_ALL, &v, &len), 0);
        // Linux turns this option on by default, so 0 proves that the endpoint changed it. With it
        // off, a socket gets multicast only from groups it joined itself, not from groups joined
        // by other sockets on the host.
        EXPECT_EQ(v, 0);
        ASSERT_EQ(getsockopt(ep.fd, SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
        EXPECT_EQ(v != 0, reuse);
        // Port sharing must come from SO_REUSEADDR alone, so this option stays off whichever value
        // reuse has.
        ASSERT_EQ(getsockopt(ep.fd, SOL_SOCKET, SO_REUSEPORT, &v, &len), 0);
        EXPECT_EQ(v, 0);
        EXPECT_NE(fcntl(ep.fd, F_GETFD) & FD_CLOEXEC, 0);
    }
}

TEST(QuillonUdp, ReuseLetsTwoEndpointsShareAPort)
{
    Endpoint first("127.0.0.1", true);
    ASSERT_GE(first.fd, 1);
    // On Linux two UDP sockets can bind the same address and port only when both have
    // SO_REUSEADDR, so both endpoints are created with reuse on. The port is passed explicitly
    // here, as 0 would pick another one and prove nothing.
    const int second = QUILLON_CreateUDPNetCommunication("127.0.0.1", first.Port(), true);
    EXPECT_GE(second, 1);
    QUILLON_DestroyUDPNetCommunication(second);

    // The opposite case: without reuse on either side, the second bind to a taken port must fail
    // with -1 and leave the bind error in errno.
    Endpoint exclusive("127.0.0.1", false);
    ASSERT_GE(exclusive.fd, 1);
    EXPECT_EQ(QUILLON_CreateUDPNetCommunication("127.0.0.1", exclusive.Port(), false), -1);
    EXPECT_EQ(errno, EADDRINUSE);
}

// The local side is an address, nothing (any address) or an adapter name. An adapter endpoint
// takes only datagrams addressed to that adapter's addresses: lo holds 127.0.0.1, not 127.0.0.2
// (which is still local through lo's /8 route).
TEST(QuillonUdp, LocalSideForms)
{
    struct Case {
        const char* side;
        const char* sendTo;
        bool received;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {nullptr, "127.0.0.1", true},
        {"", "127.0.0.2", true},
        {"lo", "127.0.0.1", true},
        {"lo:7", "127.0.0.1", true},  // an alias label counts as its interface
        {"lo", "127.0.0.2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.side ? c.side : "(null)") + " <- " + c.sendTo);
        Endpoint ep(c.side);
        ASSERT_GE(ep.fd, 1);
        UdpSender sender;
        sender.Send("dgram", ep.Port(), c.sendTo);
        // A marker datagram to 127.0.0.1 on an endpoint that drops the first shows the drop
        // without waiting for a time-out.
        if (!c.received) sender.Send("marker", ep.Port(), "127.0.0.1");
        char buf[64] = {};
        const int n = QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 5000);
        ASSERT_GT(n, 0);
        EXPECT_STREQ(buf, c.received ? "dgram" : "marker");
    }
}

// A peer on this host answers to the adapter's own address: that datagram comes over loopback
// and is still the adapter's.
TEST(QuillonUdp, AdapterEndpointTakesDatagramsToItsAddress)
{
    std::string name;
    char addrText[INET_ADDRSTRLEN] = {};
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    // Stops at the first IPv4 address on an adapter that isn't loopback. An empty name after the
    // loop means that the host has none.
    for (ifaddrs* a = list; a != nullptr && name.empty(); a = a->ifa_next) {
        // getifaddrs also lists interfaces without an address, and their ifa_addr is null, so that
        // check has to come before the family is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        name = a->ifa_name;
        // The address is turned into text here because the list it points into is freed before the
        // text is used.
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, addrText,
                  sizeof addrText);
    }
    freeifaddrs(list);
    if (name.empty()) GTEST_SKIP() << "no adapter with an IPv4 address besides loopback";

    Endpoint ep(name.c_str());
    ASSERT_GE(ep.fd, 1);
    UdpSender sender;
    // The unwanted datagram goes first on purpose: if the endpoint accepted it, the single receive
    // below would return it in place of "to adapter".
    sender.Send("to loopback", ep.Port(), "127.0.0.1");  // not the adapter's: dropped
    sender.Send("to adapter", ep.Port(), addrText);
    char buf[64] = {};
    ASSERT_GT(QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 5000), 0);
    EXPECT_STREQ(buf, "to adapter");
}

TEST(QuillonUdp, UnknownAdapterFails)
{
    EXPECT_EQ(QUILLON_CreateUDPNetCommunication("no-such-if0", 0, true), -1);
    EXPECT_EQ(errno, ENODEV);
}

TEST(QuillonUdp, DescriptorZeroIsNeverReturned)
{
    // A new descriptor takes the lowest free number, so closing 0 makes the next socket come out
    // as 0 unless the library moves it. Standard input is kept in a copy and put back at the end.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    close(0);
    const int fd = QUILLON_CreateUDPNetCommunication("127.0.0.1", 0, false);
    // The checks from here on are non-fatal, so the lines that restore standard input run even
    // when one of them fails.
    EXPECT_GE(fd, 1);
    // Close-on-exec belongs to the descriptor and a plain dup clears it, so a socket moved away
    // from 0 must have the flag set on its new number too.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    QUILLON_DestroyUDPNetCommunication(fd);
    dup2(savedStdin, 0);
    close(savedStdin);
}

TEST(QuillonUdp, TimeOutEndsTheWaitWithANonRetryErrno)
{
    Endpoint ep("127.0.0.1");
    ASSERT_GE(ep.fd, 1);
    char buf[64];
    // Starts non-zero to show that a receive that ends without a datagram clears the sender's
    // address.
    uint32_t addr = 7;
    const auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(QUILLON_UDPRecv(ep.fd, &addr, nullptr, buf, sizeof buf, 300), 0);
    // errno is copied at once, before later calls can change it.
    const int e = errno;
    EXPECT_EQ(e, ETIMEDOUT);
    EXPECT_FALSE(IsRetryErrno(e));
    EXPECT_EQ(addr, 0u);
    // The lower bound sits 50 ms under the 300 ms asked for, which leaves room for timer rounding
    // while still proving that the call waited.
    EXPECT_GE(MsSince(start), 250);  // it did wait

    errno = 0;
    EXPECT_EQ(QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 0), 0);  // no wait
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(QuillonUdp, WaitFollowsTheLibraryTimeBase)
{
    Endpoint ep("127.0.0.1");
    ASSERT_GE(ep.fd, 1);
    char buf[64];
    // With a factor of 20, the 20000 ms asked for below pass in 20000 / 20 = 1000 real ms. The
    // factor goes back to 1 before the checks, and nothing between the two calls can leave the
    // test early, so later tests run at normal speed.
    CorveltSetTimeScaleForTest(20);
    const auto start = Clock::now();
    const int n = QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 20000);
    const int e = errno;
    const long long took = MsSince(start);
    CorveltSetTimeScaleForTest(1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(e, ETIMEDOUT);
    // The clock used here measures real time. A receive that ignored the factor would take 20000
    // ms and miss this bound, while 1000 ms leaves a wide margin for a slow machine.
    EXPECT_LT(took, 15000);  // 20000 ms of library time is 1000 real ms here
}

TEST(QuillonUdp, OversizeDatagramFailsAndIsConsumed)
{
    Endpoint ep("127.0.0.1");
    ASSERT_GE(ep.fd, 1);
    UdpSender sender;
    // Four datagrams are queued for a 50-byte buffer: 100 bytes, 50 bytes, an empty one and 1
    // byte. Three receives must use them all up: the first fails, the second returns 50 and the
    // third passes over the empty one to return 1.
    sender.Send(std::string(100, 'A'), ep.Port());
    sender.Send(std::string(50, 'B'), ep.Port());  // exactly the capacity: fits
    sender.Send("", ep.Port());                    // empty: skipped
    sender.Send("C", ep.Port());

    char buf[50];
    errno = 0;
    // The oversize datagram is reported as 0 with EMSGSIZE and isn't cut to fit. It must also
    // leave the queue, or the next call would fail on it again.
    EXPECT_EQ(QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 5000), 0);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_FALSE(IsRetryErrno(errno));

    EXPECT_EQ(QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 5000), 50);
    // A datagram that fills the buffer leaves no room for a closing zero, so it is compared by
    // length. The one-byte datagram after it has room and can be compared as a C string.
    EXPECT_EQ(std::string(buf, 50), std::string(50, 'B'));

    EXPECT_EQ(QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 5000), 1);
    EXPECT_STREQ(buf, "C");
}

TEST(QuillonUdp, CallersOwnBlockingSocket)
{
    // Made without SOCK_NONBLOCK and outside the library, so a plain recv on it would block for
    // good once the queue is empty.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_in a = Loopback("127.0.0.1", 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    UdpSender sender;
    sender.Send("one", LocalPort(fd));
    char buf[16] = {};
    EXPECT_EQ(QUILLON_UDPRecv(fd, nullptr, nullptr, buf, sizeof buf, 5000), 3);
    EXPECT_STREQ(buf, "one");
    // Blocking socket, nothing queued: the wait still ends.
    EXPECT_EQ(QUILLON_UDPRecv(fd, nullptr, nullptr, buf, sizeof buf, 50), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    close(fd);
}

TEST(QuillonUdp, BadArguments)
{
    char buf[8];
    // A receive reports bad input as 0 plus errno, unlike the create call, which returns -1. A
    // caller therefore can't tell bad arguments from a time-out by the result alone.
    EXPECT_EQ(QUILLON_UDPRecv(-1, nullptr, nullptr, buf, sizeof buf, 10), 0);
    EXPECT_EQ(errno, EBADF);
    Endpoint ep("127.0.0.1");
    EXPECT_EQ(QUILLON_UDPRecv(ep.fd, nullptr, nullptr, nullptr, 8, 10), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, 0, 10), 0);
    EXPECT_EQ(errno, EINVAL);
    QUILLON_DestroyUDPNetCommunication(0);  // does nothing
    QUILLON_DestroyUDPNetCommunication(-1);
}

// ---------------------------------------------------------------------------------------------
// Waker

// Records that a thread is about to wait, so the signalling side knows the waiter has begun.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    // Sets the flag under the lock that the waiter holds while testing it, so the wake-up can't
    // fall between the waiter's test and its sleep.
    void Open()
    {
        std::lock_guard<std::mutex> g(lock);
        open = true;
        cv.notify_all();
    }
    // Tests the flag and not just the wake-up, so it returns at once if Open() came first. Gives
    // false after 30 seconds, so a thread that never starts fails the test instead of hanging it.
    bool WaitOpen()
    {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(30), [this] { return open; });
    }
};

TEST(QuillonWakerTest, StopInterruptsAReceiveWait)
{
    Endpoint ep("127.0.0.1");
    ASSERT_GE(ep.fd, 1);
    QuillonWaker waker;
    ASSERT_TRUE(waker.IsValid());
    Gate started;
    std::atomic<int> result{-1};
    std::atomic<int> err{0};
    std::atomic<long long> took{0};
    std::thread receiver([&] {
        // A waker applies to the thread that installs it, so the scope has to be created inside
        // the receiving thread and not in the test body.
        QuillonThreadWakerScope scope(&waker);
        char buf[64];
        started.Open();
        const auto start = Clock::now();
        result = QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 60000);
        // errno is kept per thread. It must be read here, as the test body would see its own value
        // after the join.
        err = errno;
        took = MsSince(start);
    });
    ASSERT_TRUE(started.WaitOpen());
    waker.Signal();  // before or during the wait: the signal is sticky
    receiver.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(err.load(), ECANCELED);
    EXPECT_FALSE(IsRetryErrno(err.load()));
    // The receive may wait 60000 ms, so ending in under 30000 shows that the signal ended it and
    // not the time-out.
    EXPECT_LT(took.load(), 30000);
}

TEST(QuillonWakerTest, SignalIsStickyUntilResetAndOnlyForItsThreads)
{
    Endpoint ep("127.0.0.1");
    ASSERT_GE(ep.fd, 1);
    QuillonWaker waker;
    ASSERT_TRUE(waker.IsValid());
    // Signals don't add up: after two of them, the single Reset() further down must clear the
    // waker.
    waker.Signal();
    waker.Signal();
    EXPECT_TRUE(waker.IsSignalled());
    char buf[16];

    // A thread without this waker waits out its time.
    EXPECT_EQ(QuillonGetThreadWaker(), nullptr);
    EXPECT_EQ(QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 20), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    {
        QuillonThreadWakerScope scope(&waker);
        EXPECT_EQ(QuillonGetThreadWaker(), &waker);
        // Runs twice to show that a cancelled receive doesn't use up the signal. If it did, the
        // second call would wait out its 60 seconds and report ETIMEDOUT.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 60000), 0);
            EXPECT_EQ(errno, ECANCELED);
        }
        // A stop wins over a datagram that is ready.
        UdpSender sender;
        sender.Send("x", ep.Port());
        EXPECT_EQ(QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 60000), 0);
        EXPECT_EQ(errno, ECANCELED);

        waker.Reset();
        EXPECT_FALSE(waker.IsSignalled());
        // The cancelled receive left "x" in the queue, so it arrives now as one byte. The next
        // call finds the queue empty and times out, which shows that the datagram was delivered
        // only once.
        EXPECT_EQ(QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 5000), 1);
        EXPECT_EQ(QUILLON_UDPRecv(ep.fd, nullptr, nullptr, buf, sizeof buf, 20), 0);
        EXPECT_EQ(errno, ETIMEDOUT);
    }
    // Leaving the scope must take the waker off the thread, or later waits on this thread would
    // refer to a waker that has been destroyed.
    EXPECT_EQ(QuillonGetThreadWaker(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// TCP peers

// A TCP server on 127.0.0.1 that takes one connection and hands it to a behaviour. Released()
// tells a behaviour that holds its connection open when the test is done with it.
class TcpPeer {
public:
    using Behaviour = std::function<void(int conn, TcpPeer& peer)>;

    // The socket listens before the constructor returns, so a client can connect at once, even if
    // the thread hasn't reached its accept. The thread starts in the body and not in the
    // initialiser list because it uses the mutex and flags, which are declared after m_Thread and
    // so are built later.
    explicit TcpPeer(Behaviour behaviour) : m_Listen(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const sockaddr_in a = Loopback("127.0.0.1", 0);
        bind(m_Listen, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        listen(m_Listen, 4);
        m_Thread = std::thread([this, behaviour] {
            const int conn = AcceptOne();
            if (conn < 0) return;
            behaviour(conn, *this);
            // Returning from the behaviour closes the connection, so a behaviour picks between
            // closing and staying open by returning or by calling WaitReleased() first.
            close(conn);
        });
    }
    // Order matters. Release() comes first because the thread may be waiting for a client, a
    // request or the release, and the join would stall without it. The listening socket is closed
    // last because the thread polls it until it ends.
    ~TcpPeer()
    {
        Release();
        m_Thread.join();
        close(m_Listen);
    }
    uint16_t Port() const { return LocalPort(m_Listen); }

    void Release()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Released = true;
        m_Cv.notify_all();
    }
    // The 60-second limit keeps a behaviour from holding its thread forever if the test never
    // releases it.
    void WaitReleased()
    {
        std::unique_lock<std::mutex> g(m_Lock);
        m_Cv.wait_for(g, std::chrono::seconds(60), [this] { return m_Released; });
    }
    // Takes m_Lock, which isn't recursive, so it must not be called by code that already holds
    // that lock.
    bool Released()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Released;
    }
    // Reads until n bytes have come (or the client closes); stores them.
    void ReadRequest(int conn, size_t n)
    {
        std::string got;
        char buf[65536];
        while (got.size() < n) {
            pollfd p{conn, POLLIN, 0};
            // Polls in 50 ms steps instead of blocking in recv, so a release is noticed even when
            // the client sends nothing more.
            if (poll(&p, 1, 50) == 0) {
                if (Released()) break;
                continue;
            }
            const ssize_t r = recv(conn, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        // Stores the result once, at the end, whether the request is complete or was cut short by
        // a close, an error or a release. WaitRequest() therefore only says that reading is over,
        // and tests compare Request() to learn whether everything came.
        std::lock_guard<std::mutex> g(m_Lock);
        m_Request = got;
        m_HaveRequest = true;
        m_Cv.notify_all();
    }
    bool WaitRequest()
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cv.wait_for(g, std::chrono::seconds(30), [this] { return m_HaveRequest; });
    }
    // Returns a copy made under the lock. It is empty until ReadRequest() has finished.
    std::string Request()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Request;
    }

private:
    // Returns -1 when the peer is released before any client connects, and the thread then ends
    // without running the behaviour. The 50 ms poll is what lets it notice the release.
    int AcceptOne()
    {
        while (!Released()) {
            pollfd p{m_Listen, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        }
        return -1;
    }

    int m_Listen;
    std::thread m_Thread;
    std::mutex m_Lock;
    // Shared by the wait for the release and the wait for the request, which run on different
    // threads, so both signalling sides use notify_all and each waiter tests its own flag.
    std::condition_variable m_Cv;
    bool m_Released = false;
    bool m_HaveRequest = false;
    std::string m_Request;
};

// send may take only part of the data, so it continues from the offset reached. An error ends it
// silently, as the client may already have gone, and MSG_NOSIGNAL keeps that from raising SIGPIPE.
// An empty text sends nothing, which the silent cases below use.
void SendAll(int conn, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = send(conn, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// A TCP port on 127.0.0.1 that refuses connections: bound, not listening.
class ClosedPort {
public:
    // Holding the bound socket keeps the kernel from giving the port to someone else during the
    // test. As listen is never called, a connect to it is refused at once.
    ClosedPort() : m_Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const sockaddr_in a = Loopback("127.0.0.1", 0);
        bind(m_Fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    ~ClosedPort() { close(m_Fd); }
    uint16_t Port() const { return LocalPort(m_Fd); }

private:
    int m_Fd;
};

// ---------------------------------------------------------------------------------------------
// One-shot request

const std::string kSoapReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\n\r\n"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>ok</s:Body>"
    "</s:Envelope>";

// The reply ends at the marker, also when it comes in two pieces and the peer keeps the
// connection open; a long request goes out whole.
TEST(QuillonSimpleClientComm, ExchangeEndsAtTheMarker)
{
    // In the split case the last 6 characters, "elope>", form the second piece, so the first ends
    // in ":Env" and neither holds the whole marker. Only a search over the joined reply finds it.
    // The long request is 3 MiB, meant to need more than one send.
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const char* marker;
        size_t requestSize;
    } cases[] = {
        {"one piece", {kSoapReply}, ":Envelope>", 300},
        {"marker split", {kSoapReply.substr(0, kSoapReply.size() - 6), kSoapReply.substr(kSoapReply.size() - 6)},
         ":Envelope>", 300},
        {"OK line", {"HTTP/1.1 200 ", "OK\n"}, "OK\n", 300},
        {"long request", {kSoapReply}, ":Envelope>", 3u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request(c.requestSize, 'r');
        // A repeating alphabet instead of one letter makes lost or shifted bytes show up: index 27
        // must hold 'b', for instance.
        for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 26);
        TcpPeer peer([&](int conn, TcpPeer& p) {
            p.ReadRequest(conn, request.size());
            for (const std::string& piece : c.pieces) {
                SendAll(conn, piece);
                // The pause makes it likely that the client reads the pieces separately instead of
                // finding them joined in its socket buffer.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            p.WaitReleased();  // no close: only the marker can end the reply
        });
        std::string expected;
        for (const std::string& piece : c.pieces) expected += piece;
        std::vector<char> reply(8192, 'Z');
        const auto start = Clock::now();
        const int n = QUILLON_SimpleClientComm("127.0.0.1", peer.Port(), request.data(),
                                               static_cast<int>(request.size()), reply.data(),
                                               static_cast<int>(reply.size()), c.marker, 60000, true);
        // The peer keeps the connection open, so a missed marker would run into the 60000 ms
        // time-out and break this bound.
        EXPECT_LT(MsSince(start), 30000);
        ASSERT_EQ(n, static_cast<int>(expected.size()));
        // Builds the string without a length, so it also checks for the closing zero: the buffer
        // was filled with 'Z' and would otherwise read on past the reply.
        EXPECT_EQ(std::string(reply.data()), expected);
        peer.Release();
        ASSERT_TRUE(peer.WaitRequest());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a failure, and
        // they can be 3 MiB long.
        EXPECT_TRUE(peer.Request() == request);
    }
}

// The reply is what came before the peer closed, or before the time-out with no end marker.
TEST(QuillonSimpleClientComm, PeerClosesEarlyOrGoesQuiet)
{
    struct Case {
        const char* name;
        const char* sent;  // what the peer answers
        bool closes;       // then closes, or stays silent
        const char* marker;
        uint32_t timeoutMs;
        // Equals the length of the text sent: 7 for "partial", 12 for "whole answer", 3 for "abc".
        // Bytes that came before the end count as a reply even if the marker never arrived.
        int result;
        int err;  // errno when nothing came
    } cases[] = {
        {"closes after part", "partial", true, "OK\n", 60000, 7, 0},
        {"closes silently", "", true, "OK\n", 60000, 0, ENODATA},
        {"no marker, closes", "whole answer", true, "", 60000, 12, 0},
        {"no marker, quiet", "abc", false, "", 300, 3, 0},
        {"never answers", "", false, "", 300, 0, ETIMEDOUT},
        {"never answers, marker", "", false, ":Envelope>", 300, 0, ETIMEDOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request = "GET / HTTP/1.1\r\n\r\n";
        TcpPeer peer([&](int conn, TcpPeer& p) {
            // The request is read in full before the peer answers and closes. Closing with unread
            // data makes Linux send a reset, and the client could then lose the answer.
            p.ReadRequest(conn, request.size());
            SendAll(conn, c.sent);
            if (!c.closes) p.WaitReleased();
        });
        char reply[256];
        std::memset(reply, 'Z', sizeof reply);
        errno = 0;
        const auto start = Clock::now();
        const int n = QUILLON_SimpleClientComm("127.0.0.1", peer.Port(), request.data(),
                                               static_cast<int>(request.size()), reply, sizeof reply,
                                               c.marker, c.timeoutMs, true);
        const int e = errno;
        const long long took = MsSince(start);
        EXPECT_EQ(n, c.result);
        // Holds for the empty cases too: a call that received nothing must still leave an empty
        // string in the buffer.
        EXPECT_STREQ(reply, c.sent);
        // errno is checked only when nothing came, as that is where it tells a close (ENODATA)
        // from a time-out (ETIMEDOUT).
        if (c.result == 0) {
            EXPECT_EQ(e, c.err);
        }
        if (c.closes) {
            EXPECT_LT(took, 30000);  // the close ends it, not the time-out
        } else {
            EXPECT_GE(took, 250);    // the time-out holds
            EXPECT_LT(took, 30000);
        }
        peer.Release();
    }
}

TEST(QuillonSimpleClientComm, ReplyLargerThanTheBufferIsCutAndZeroEnded)
{
    const std::string big(5000, 'x');
    TcpPeer peer([&](int conn, TcpPeer& p) {
        p.ReadRequest(conn, 3);
        SendAll(conn, big);
        p.WaitReleased();
    });
    // The array is longer than the 256 bytes the call is told about, so the last 44 serve as a
    // guard that shows any write past the end.
    char area[300];
    // 0x7F is the largest value that stays positive where char is signed, so the compare with the
    // int constant below works on either kind of platform.
    std::memset(area, 0x7F, sizeof area);
    const int n = QUILLON_SimpleClientComm("127.0.0.1", peer.Port(), "req", 3, area, 256, "OK\n",
                                           60000, true);
    // One of the 256 bytes is kept for the closing zero, so 255 of the 5000 come back, and a full
    // buffer ends the call although the marker was never seen.
    EXPECT_EQ(n, 255);
    EXPECT_EQ(area[255], '\0');
    EXPECT_EQ(std::strlen(area), 255u);
    for (size_t i = 256; i < sizeof area; ++i) ASSERT_EQ(area[i], 0x7F) << i;  // nothing beyond
    peer.Release();
}

TEST(QuillonSimpleClientComm, ClosedPortFails)
{
    ClosedPort closed;
    char reply[64];
    std::memset(reply, 'Z', sizeof reply);
    // A connection that can't be made gives -1, while one that was made but brought no reply gives
    // 0, as in the tests above.
    EXPECT_EQ(QUILLON_SimpleClientComm("127.0.0.1", closed.Port(), "x", 1, reply, sizeof reply, "",
                                       5000, true),
              -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_STREQ(reply, "");
}

TEST(QuillonSimpleClientComm, UnusableArgumentsAreRefused)
{
    // Only numeric IPv4 texts; a name is never looked up.
    const char* hosts[] = {"localhost", "example.invalid", "127.1", " 127.0.0.1", "127.0.0.1 ",
                           "::1", "", nullptr};
    for (const char* host : hosts) {
        SCOPED_TRACE(host ? host : "(null)");
        // Starts with text in it to show that even a refused call leaves an empty string behind,
        // so a caller that prints the reply doesn't show old data.
        char reply[16] = "junk";
        errno = 0;
        EXPECT_EQ(QUILLON_SimpleClientComm(host, 80, "x", 1, reply, sizeof reply, "", 1000, true), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_STREQ(reply, "");
        // The step-by-step call applies the same address rule but reports a refusal as handle 0,
        // because it returns a handle and not a count.
        EXPECT_EQ(QUILLON_AddConnect(0, host, 80), 0u);
        EXPECT_EQ(errno, EINVAL);
    }
    char reply[16];
    EXPECT_EQ(QUILLON_SimpleClientComm("127.0.0.1", 0, "x", 1, reply, sizeof reply, "", 1000, true), -1);
    // A capacity of 1 has room for the closing zero and no reply byte, so it is refused, yet that
    // zero is still written.
    EXPECT_EQ(QUILLON_SimpleClientComm("127.0.0.1", 80, "x", 1, reply, 1, "", 1000, true), -1);
    EXPECT_EQ(reply[0], '\0');
    EXPECT_EQ(QUILLON_SimpleClientComm("127.0.0.1", 80, "x", 1, nullptr, 16, "", 1000, true), -1);
    EXPECT_EQ(QUILLON_AddConnect(0, "127.0.0.1", 0), 0u);
}

TEST(QuillonSimpleClientComm, StopInterruptsTheReplyWait)
{
    TcpPeer peer([&](int conn, TcpPeer& p) {
        p.ReadRequest(conn, 3);
        p.WaitReleased();
    });
    QuillonWaker waker;
    std::atomic<int> result{99};
    std::atomic<int> err{0};
    std::thread client([&] {
        QuillonThreadWakerScope scope(&waker);
        char reply[64];
        result = QUILLON_SimpleClientComm("127.0.0.1", peer.Port(), "req", 3, reply, sizeof reply,
                                          ":Envelope>", 120000, true);
        err = errno;
    });
    // Without this wait the signal could come while the client is still connecting or sending, and
    // the test would cover a different step from the reply wait.
    ASSERT_TRUE(peer.WaitRequest());  // the request is out: the client waits for the reply
    waker.Signal();
    client.join();
    // The connection was made and the request went out, so a stop counts as an empty reply: 0 with
    // ECANCELED, not -1.
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(err.load(), ECANCELED);
    peer.Release();
}

// ---------------------------------------------------------------------------------------------
// Step by step

TEST(QuillonStepByStep, ConnectSendReceiveUntilClosed)
{
    const std::string request = "PUT /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    TcpPeer peer([&](int conn, TcpPeer& p) {
        p.ReadRequest(conn, request.size());
        SendAll(conn, answer);
    });
    const QUILLON_HCONN h = QUILLON_AddConnect(0, "127.0.0.1", peer.Port());
    // A non-zero handle means only that the attempt has begun. Whether the connection was made
    // comes from PopConnectResult.
    ASSERT_NE(h, 0u);
    int state = -1;
    ASSERT_TRUE(QUILLON_PopConnectResult(h, &state, 700));
    EXPECT_EQ(state, QUILLON_CONNECT_OK);
    ASSERT_TRUE(QUILLON_PopConnectResult(h, &state, 0));  // the outcome stays
    EXPECT_EQ(state, QUILLON_CONNECT_OK);
    EXPECT_EQ(QUILLON_Send_Immediate(h, request.data(), static_cast<int>(request.size()), 5000),
              static_cast<int>(request.size()));

    std::string got;
    bool closed = false;
    const auto start = Clock::now();
    // The receive call doesn't wait, so the test polls with a short sleep. The buffer holds 16
    // bytes and the answer is 43, so at least three calls are needed, and the 30-second limit ends
    // the loop if the close is never reported.
    while (!closed && MsSince(start) < 30000) {
        char buf[16];
        const int n = QUILLON_Recv_Immediate(h, buf, sizeof buf, &closed);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, static_cast<int>(sizeof buf));
        // Bytes are kept before closed is looked at again, so data delivered by the same call that
        // reports the close isn't lost.
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        else if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, answer);
    ASSERT_TRUE(peer.WaitRequest());
    EXPECT_EQ(peer.Request(), request);
    QUILLON_DestroyHNetCommunication(h);

    // A destroyed handle is refused everywhere.
    closed = false;
    char buf[8];
    EXPECT_EQ(QUILLON_Recv_Immediate(h, buf, sizeof buf, &closed), 0);
    // A dead handle reports closed as true, so a polling loop like the one above ends instead of
    // running on.
    EXPECT_TRUE(closed);
    EXPECT_FALSE(QUILLON_PopConnectResult(h, &state, 0));
    // A refused call still writes the state, so the earlier OK value doesn't survive to mislead a
    // caller that ignores the return value.
    EXPECT_EQ(state, QUILLON_CONNECT_PENDING);
    EXPECT_EQ(QUILLON_Send_Immediate(h, "x", 1, 10), 0);
    QUILLON_DestroyHNetCommunication(h);  // twice: nothing happens
    QUILLON_DestroyHNetCommunication(0);
}

TEST(QuillonStepByStep, NothingWaitingIsNotClosed)
{
    TcpPeer peer([&](int conn, TcpPeer& p) {
        (void)conn;
        p.WaitReleased();
    });
    const QUILLON_HCONN h = QUILLON_AddConnect(0, "127.0.0.1", peer.Port());
    ASSERT_NE(h, 0u);
    int state = 0;
    ASSERT_TRUE(QUILLON_PopConnectResult(h, &state, 700));
    ASSERT_EQ(state, QUILLON_CONNECT_OK);
    // Starts true so that the check below proves the call wrote false. A result of 0 has two
    // meanings, nothing waiting or closed, and this flag is the only way to tell them apart.
    bool closed = true;
    char buf[8];
    EXPECT_EQ(QUILLON_Recv_Immediate(h, buf, sizeof buf, &closed), 0);
    EXPECT_FALSE(closed);
    QUILLON_DestroyHNetCommunication(h);
    peer.Release();
}

TEST(QuillonStepByStep, ClosedPortGivesAFailedOutcome)
{
    ClosedPort closedPort;
    const QUILLON_HCONN h = QUILLON_AddConnect(0, "127.0.0.1", closedPort.Port());
    ASSERT_NE(h, 0u);
    int state = -1;
    const auto start = Clock::now();
    // True means that an outcome is known, not that it is good. The failure shows in the state,
    // and errno carries its cause.
    ASSERT_TRUE(QUILLON_PopConnectResult(h, &state, 700));
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_NE(state, QUILLON_CONNECT_OK);
    EXPECT_EQ(state, QUILLON_CONNECT_FAILED);
    EXPECT_LT(MsSince(start), 30000);
    EXPECT_EQ(QUILLON_Send_Immediate(h, "abc", 3, 100), 0);
    bool closed = false;
    char buf[8];
    EXPECT_EQ(QUILLON_Recv_Immediate(h, buf, sizeof buf, &closed), 0);
    // A connection that never came up counts as closed, so a caller that polls for data stops here
    // too.
    EXPECT_TRUE(closed);
    QUILLON_DestroyHNetCommunication(h);
}

// A peer that does not read: the budget ends the send with the count of bytes that went out.
TEST(QuillonStepByStep, SendStopsAtItsBudget)
{
    TcpPeer peer([&](int conn, TcpPeer& p) {
        (void)conn;
        p.WaitReleased();
    });
    const QUILLON_HCONN h = QUILLON_AddConnect(0, "127.0.0.1", peer.Port());
    ASSERT_NE(h, 0u);
    int state = 0;
    ASSERT_TRUE(QUILLON_PopConnectResult(h, &state, 700));
    // 64 MiB is meant to be far more than the socket buffers of both ends hold. The kernel takes
    // the first part and then stalls because the peer doesn't read, which gives a count above 0
    // but below the full size.
    const std::vector<char> data(64u << 20, 'd');
    errno = 0;
    const int sent = QUILLON_Send_Immediate(h, data.data(), static_cast<int>(data.size()), 300);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
    EXPECT_EQ(errno, ETIMEDOUT);
    QUILLON_DestroyHNetCommunication(h);
    peer.Release();
}

// Sending to a peer that has gone must not raise SIGPIPE (which would end this process).
TEST(QuillonStepByStep, SendToAClosedPeerRaisesNoSignal)
{
    // Sets the default action explicitly: if something had set the signal to be ignored, this test
    // would pass without proving anything.
    signal(SIGPIPE, SIG_DFL);
    TcpPeer peer([&](int conn, TcpPeer&) {
        // Lingering switched on with a time of 0 makes close send a reset instead of the normal
        // end of stream. The peer's thread closes the connection as soon as this behaviour
        // returns.
        linger l{1, 0};  // reset at close
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    const QUILLON_HCONN h = QUILLON_AddConnect(0, "127.0.0.1", peer.Port());
    ASSERT_NE(h, 0u);
    int state = 0;
    ASSERT_TRUE(QUILLON_PopConnectResult(h, &state, 700));
    // Wait until the reset has arrived.
    bool closed = false;
    const auto start = Clock::now();
    char buf[8];
    while (!closed && MsSince(start) < 30000) {
        QUILLON_Recv_Immediate(h, buf, sizeof buf, &closed);
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(closed);
    // Tries several times because the first send after a reset and the later ones can fail with
    // different errors, and EPIPE is the one that comes with SIGPIPE. Each must fall short of the
    // full 6 bytes.
    for (int i = 0; i < 3; ++i) EXPECT_LT(QUILLON_Send_Immediate(h, "abcdef", 6, 100), 6);
    QUILLON_DestroyHNetCommunication(h);

    // The same for the one-shot request: the peer resets while the request goes out.
    TcpPeer resetter([&](int conn, TcpPeer&) {
        linger l{1, 0};
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    // 16 MiB keeps the client sending long enough for the reset to arrive in the middle of the
    // request.
    const std::vector<char> request(16u << 20, 'q');
    char reply[16];
    // The peer never answers, so no positive count is possible. Both 0 and -1 are accepted, as the
    // result depends on the step at which the reset is noticed.
    EXPECT_LT(QUILLON_SimpleClientComm("127.0.0.1", resetter.Port(), request.data(),
                                       static_cast<int>(request.size()), reply, sizeof reply, "",
                                       30000, true),
              1);
}

}  // namespace
