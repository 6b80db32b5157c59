#include "quillon.h"

#include "corvelt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Waker

QuillonWaker::QuillonWaker() : m_Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

QuillonWaker::~QuillonWaker()
{
    if (m_Fd >= 0) close(m_Fd);
}

// Adds 1 to the eventfd counter; any non-zero counter makes the descriptor readable, which is what
// the polls in WaitFor and IsSignalled look for.
void QuillonWaker::Signal()
{
    if (m_Fd < 0) return;
    const uint64_t one = 1;
    // errno is put back at the end, so a caller can signal between a failed call and its error
    // report.
    const int saved = errno;
    // EAGAIN only when the counter is saturated, which still reads as signalled.
    while (write(m_Fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    errno = saved;
}

// One read takes the whole counter and sets it to zero, so it undoes any number of earlier
// signals. If the counter is already zero, the non-blocking read fails at once instead of hanging.
void QuillonWaker::Reset()
{
    if (m_Fd < 0) return;
    const int saved = errno;
    uint64_t value = 0;
    while (read(m_Fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
    errno = saved;
}

bool QuillonWaker::IsSignalled() const
{
    if (m_Fd < 0) return false;
    // A zero time-out only looks: the counter is not read, so the signal stays in place for the
    // waits.
    pollfd p{m_Fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

namespace {
// Not owned, and separate for each thread. A signal from another thread reaches a wait through the
// shared eventfd, not through this pointer.
thread_local QuillonWaker* t_CurrentWaker = nullptr;
}

QuillonWaker* QuillonSetThreadWaker(QuillonWaker* waker)
{
    QuillonWaker* previous = t_CurrentWaker;
    t_CurrentWaker = waker;
    return previous;
}

QuillonWaker* QuillonGetThreadWaker() { return t_CurrentWaker; }

// ---------------------------------------------------------------------------------------------
// Waiting

namespace {

// The monotonic clock does not jump when the wall clock is set, so deadlines keep their length.
// For example, 5 s and 250000000 ns give 5250.
uint64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// A point in real time, from a wait in library time.
class Deadline {
public:
    // The end is computed once, so a loop that waits many times shares one budget. At scale 1, a
    // 500 ms wait made at 10000 ends at 10500.
    explicit Deadline(uint32_t ms)
        : m_Infinite(ms == 0xFFFFFFFFu), m_End(MonotonicMs() + CorveltWaitMs(ms))
    {
    }
    // Milliseconds left for poll: -1 without limit, 0 when passed.
    int Remaining() const
    {
        // Must come first: for an unlimited wait m_End is still a finite number and must not be
        // compared.
        if (m_Infinite) return -1;
        const uint64_t now = MonotonicMs();
        if (now >= m_End) return 0;
        const uint64_t left = m_End - now;
        // poll takes an int. A wait of 3000000000 ms is therefore split: the first poll gets
        // 2147483647, and WaitFor loops for the remaining 852516353.
        return left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    }
    bool Passed() const { return Remaining() == 0; }

private:
    bool m_Infinite;
    uint64_t m_End;
};

enum WaitResult { kWaitReady, kWaitTimedOut, kWaitCancelled, kWaitError };

// Polls fd for events and the thread's waker until the deadline. Sets errno to ETIMEDOUT,
// ECANCELED or the poll error when the socket is not ready.
WaitResult WaitFor(int fd, short events, const Deadline& deadline, short* revents = nullptr)
{
    QuillonWaker* waker = t_CurrentWaker;
    const bool withWaker = waker != nullptr && waker->IsValid();
    for (;;) {
        // Without a valid waker the second slot holds -1 and is left out of the count, so its
        // revents stay 0.
        pollfd p[2] = {{fd, events, 0}, {withWaker ? waker->Descriptor() : -1, POLLIN, 0}};
        // Recomputed on each pass, so a poll interrupted by a signal goes on with the time left
        // and does not start the wait afresh.
        const int left = deadline.Remaining();
        const int r = poll(p, withWaker ? 2 : 1, left);
        if (r < 0) {
            if (errno == EINTR) continue;
            return kWaitError;
        }
        // A stop wins over data that is ready at the same time.
        if (withWaker && (p[1].revents & POLLIN) != 0) {
            errno = ECANCELED;
            return kWaitCancelled;
        }
        // Tested before the general case below, which would otherwise report a descriptor that is
        // not open as ready.
        if (p[0].revents & POLLNVAL) {
            errno = EBADF;
            return kWaitError;
        }
        // POLLERR and POLLHUP arrive without being asked for and also count as ready; the caller's
        // next socket call then picks up the error or the end of the stream.
        if (p[0].revents != 0) {
            if (revents) *revents = p[0].revents;
            return kWaitReady;
        }
        // Checked after the poll, so a wait of 0 ms still looks at the socket once. When poll
        // returns early with time left, the loop goes round again.
        if (left == 0 || deadline.Passed()) {
            errno = ETIMEDOUT;
            return kWaitTimedOut;
        }
    }
}

bool ParseHost(const char* host, unsigned short port, sockaddr_in* out)
{
    std::memset(out, 0, sizeof *out);
    // The output is already zeroed here, but it is a usable address only when the function returns
    // true.
    if (host == nullptr || port == 0) return false;
    if (inet_pton(AF_INET, host, &out->sin_addr) != 1) return false;
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return true;
}

// For cleanup on error paths: the caller still finds the errno of the failure, not one left by
// close.
void CloseKeepErrno(int fd)
{
    if (fd < 0) return;
    const int saved = errno;
    close(fd);
    errno = saved;
}

// Starts a non-blocking connect. Returns the descriptor (-1 with errno when no socket could be
// made); *connectErr is 0 when already connected, EINPROGRESS while pending, else the error.
int StartConnect(const sockaddr_in& to, int* connectErr)
{
    // Non-blocking from the start, so connect does not hold the thread and the outcome can be
    // awaited in WaitFor, where a stop or the deadline applies.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r;
    do {
        r = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (r < 0 && errno == EINTR);
    *connectErr = r == 0 ? 0 : errno;
    return fd;
}

// The outcome of a pending connect that poll reported: 0 connected, else the error.
int ConnectError(int fd, short revents)
{
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so callers must keep the result instead of asking again.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    // No stored error but no writability either, such as a bare hang-up, is not a connection and
    // is reported as a reset.
    if (err == 0 && (revents & POLLOUT) == 0) err = ECONNRESET;
    return err;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UDP

namespace {

std::string InterfaceOfLabel(const char* label)
{
    const char* colon = std::strchr(label, ':');
    return colon ? std::string(label, colon) : std::string(label);
}

// The IPv4 addresses (network order) of the named adapter. False when no such adapter exists.
bool AdapterAddresses(const char* name, std::vector<uint32_t>* addrs)
{
    // Both sides are cut at the colon, so "eth0" and "eth0:1" find each other and the addresses of
    // the whole interface are collected.
    const std::string wanted = InterfaceOfLabel(name);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) < 0) return false;
    bool found = false;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr || InterfaceOfLabel(a->ifa_name) != wanted) continue;
        // Set before the address is examined, so an adapter with no IPv4 address returns true with
        // an empty list. The caller uses this to tell EADDRNOTAVAIL from ENODEV.
        found = true;
        // An entry may have no address at all, so the pointer is tested before the family is read.
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET)
            addrs->push_back(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return found;
}

// Keeps only datagrams whose IPv4 destination is one of addrs (network order).
bool AttachDestinationFilter(int fd, const std::vector<uint32_t>& addrs)
{
    const size_t n = addrs.size();
    if (n == 0 || n > 200) return false;  // jump offsets are 8 bits
    std::vector<sock_filter> code;
    // Loads bytes 16 to 19 of the IPv4 header, the destination address. SKF_NET_OFF counts from
    // the network header, which is needed because a UDP socket's filter otherwise starts at the
    // UDP header. The load yields host order, hence ntohl in the comparisons.
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 16)));
    // A jump counts from the following instruction. With two addresses the program is load 0,
    // compares 1 and 2, drop 3, keep 4: the first compare jumps 2 and the second jumps 1, both
    // landing on 4. If none matches, control falls through to the drop.
    for (size_t i = 0; i < n; ++i)
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(addrs[i]),
                                static_cast<uint8_t>(n - i), 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));            // drop
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));  // keep all of it
    // The program only points into the vector; the kernel copies it during setsockopt, so the
    // vector may go afterwards.
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

// Closes before setting errno, so close cannot replace the reported error. Callers pass errno by
// value, so it is read before the close.
int Fail(int fd, int err)
{
    if (fd >= 0) close(fd);
    errno = err;
    return -1;
}

}  // namespace

int QUILLON_CreateUDPNetCommunication(const char* localSide, unsigned short port, bool reuse)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    std::vector<uint32_t> adapterAddrs;
    bool filtered = false;
    if (localSide != nullptr && localSide[0] != '\0') {
        // The numeric form is tried first; only a text that is not an address is looked up as an
        // adapter name.
        if (inet_pton(AF_INET, localSide, &local.sin_addr) != 1) {
            if (!AdapterAddresses(localSide, &adapterAddrs)) return Fail(-1, ENODEV);
            if (adapterAddrs.empty()) return Fail(-1, EADDRNOTAVAIL);
            filtered = true;
        }
    }

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (fd == 0) {  // 0 reads as a failure to callers: move it up
        // Duplicates to the lowest free descriptor from 1 upwards. The original is closed after
        // that, and the error is saved first because close may change errno.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        const int err = errno;
        close(fd);
        if (moved < 0) return Fail(-1, err);
        fd = moved;
    }
    const int off = 0;
    // Turned off so that the socket gets multicast only for groups it joined itself, not for
    // groups joined by other sockets on the host.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) < 0) return Fail(fd, errno);
    if (reuse) {
        const int on = 1;
        // Has to be set before bind, which is where the address conflict is decided.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return Fail(fd, errno);
    }
    // The filter goes on before bind so that nothing unfiltered is ever queued.
    if (filtered && !AttachDestinationFilter(fd, adapterAddrs)) return Fail(fd, errno ? errno : EINVAL);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) return Fail(fd, errno);
    return fd;
}

int QUILLON_UDPRecv(int sock, uint32_t* fromAddr, uint16_t* fromPort, char* buffer, int capacity,
                    uint32_t waitMs)
{
    if (fromAddr) *fromAddr = 0;
    if (fromPort) *fromPort = 0;
    if (sock < 0) {
        errno = EBADF;
        return 0;
    }
    if (buffer == nullptr || capacity <= 0) {
        errno = EINVAL;
        return 0;
    }
    // One deadline for the whole loop: skipped datagrams use up the same wait and do not extend
    // it.
    const Deadline deadline(waitMs);
    for (;;) {
        const WaitResult w = WaitFor(sock, POLLIN, deadline);
        if (w != kWaitReady) {
            // poll can itself fail with EAGAIN; such codes are turned into EIO so that callers do
            // not take them for a reason to retry.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) errno = EIO;
            return 0;
        }
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        // MSG_TRUNC makes the result the datagram's full length, which is how an oversized one is
        // noticed: 1500 bytes into a capacity of 1024 returns 1500. MSG_DONTWAIT keeps a blocking
        // socket from hanging when the readiness was false.
        const ssize_t n = recvfrom(sock, buffer, static_cast<size_t>(capacity),
                                   MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                   &fromLen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (deadline.Passed()) {
                    errno = ETIMEDOUT;
                    return 0;
                }
                continue;  // readiness without a datagram (e.g. a bad checksum)
            }
            return 0;
        }
        if (n == 0) {
            // WaitFor still reports a ready socket after the deadline, so without this check a
            // steady stream of empty datagrams could hold the caller past its wait.
            if (deadline.Passed()) {
                errno = ETIMEDOUT;
                return 0;
            }
            continue;
        }
        if (n > capacity) {
            errno = EMSGSIZE;
            return 0;
        }
        if (from.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
            if (fromAddr) *fromAddr = in->sin_addr.s_addr;
            if (fromPort) *fromPort = ntohs(in->sin_port);
        }
        // A datagram that fills the buffer exactly leaves no room for the zero, so callers must go
        // by the returned length.
        if (n < capacity) buffer[n] = '\0';
        return static_cast<int>(n);
    }
}

void QUILLON_DestroyUDPNetCommunication(int endpoint)
{
    if (endpoint < 1) return;
    CloseKeepErrno(endpoint);
}

// ---------------------------------------------------------------------------------------------
// TCP, step by step

namespace {

// Owned through shared pointers, and the descriptor closes with the last one. A call still working
// on the connection keeps it open after the handle is destroyed, so the descriptor number cannot
// be reused under that call.
struct Connection {
    explicit Connection(int descriptor) : fd(descriptor) {}
    ~Connection() { CloseKeepErrno(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const int fd;
    std::atomic<int> state{QUILLON_CONNECT_PENDING};
    // Has a meaning only while state is QUILLON_CONNECT_FAILED.
    std::atomic<int> error{0};
};

// The lock guards both the table and the last handle given out.
struct Registry {
    std::mutex lock;
    std::unordered_map<QUILLON_HCONN, std::shared_ptr<Connection>> open;
    QUILLON_HCONN last = 0;
};

// Never destroyed: threads of the library's global objects may still connect and receive while
// the process exits, until those objects' destructors end them.
Registry& Connections()
{
    static Registry* r = new Registry;
    return *r;
}

// The pointer is copied under the lock, so the connection outlives the lookup even if another
// thread removes the handle straight afterwards.
std::shared_ptr<Connection> Find(QUILLON_HCONN h)
{
    if (h == 0) return nullptr;
    Registry& r = Connections();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.open.find(h);
    return it == r.open.end() ? nullptr : it->second;
}

}  // namespace

QUILLON_HCONN QUILLON_AddConnect(int /*reserved*/, const char* host, unsigned short port)
{
    sockaddr_in to{};
    if (!ParseHost(host, port, &to)) {
        errno = EINVAL;
        return 0;
    }
    int connectErr = 0;
    const int fd = StartConnect(to, &connectErr);
    if (fd < 0) return 0;
    auto c = std::make_shared<Connection>(fd);
    if (connectErr == 0) {
        c->state = QUILLON_CONNECT_OK;
    } else if (connectErr != EINPROGRESS) {
        // The failure is kept for PopConnectResult and a handle is still returned. No lock is
        // needed yet, because the connection is not in the table.
        c->state = QUILLON_CONNECT_FAILED;
        c->error = connectErr;
    }
    Registry& r = Connections();
    std::lock_guard<std::mutex> g(r.lock);
    // The counter may wrap: after 0xFFFFFFFF comes 0, which is skipped because it means no
    // connection, then 1, unless that handle is still open.
    do {
        ++r.last;
    } while (r.last == 0 || r.open.count(r.last) != 0);
    r.open.emplace(r.last, std::move(c));
    return r.last;
}

bool QUILLON_PopConnectResult(QUILLON_HCONN conn, int* state, uint32_t waitMs)
{
    if (state) *state = QUILLON_CONNECT_PENDING;
    const std::shared_ptr<Connection> c = Find(conn);
    if (!c) {
        errno = EBADF;
        return false;
    }
    int s = c->state.load();
    if (s == QUILLON_CONNECT_PENDING) {
        short revents = 0;
        if (WaitFor(c->fd, POLLOUT, Deadline(waitMs), &revents) != kWaitReady) return false;
        const int err = ConnectError(c->fd, revents);
        int expected = QUILLON_CONNECT_PENDING;
        // Stored before the state changes, so a thread that sees the failed state also finds its
        // reason.
        if (err != 0) c->error = err;
        // Succeeds only from the pending state, so a recorded outcome is not replaced; the load
        // below returns whichever outcome was stored.
        c->state.compare_exchange_strong(expected,
                                         err == 0 ? QUILLON_CONNECT_OK : QUILLON_CONNECT_FAILED);
        s = c->state.load();
    }
    if (state) *state = s;
    if (s == QUILLON_CONNECT_FAILED) errno = c->error.load();
    return true;
}

int QUILLON_Send_Immediate(QUILLON_HCONN conn, const char* data, int length, uint32_t budgetMs)
{
    const std::shared_ptr<Connection> c = Find(conn);
    if (!c) {
        errno = EBADF;
        return 0;
    }
    if (length <= 0) return 0;
    if (data == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // Only a known failure is refused. A connection still pending goes on to the loop, within the
    // same budget.
    if (c->state.load() == QUILLON_CONNECT_FAILED) {
        errno = c->error.load();
        return 0;
    }
    const Deadline deadline(budgetMs);
    int sent = 0;
    while (sent < length) {
        // The socket may take only part: if 6000 of 10000 bytes go out, the next pass sends the
        // remaining 4000 from offset 6000. MSG_NOSIGNAL turns a vanished peer into EPIPE instead
        // of a SIGPIPE that could end the process.
        const ssize_t n = send(c->fd, data + sent, static_cast<size_t>(length - sent),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Leaves the loop, not the function, so the bytes already sent are still counted and
            // errno holds the reason the wait ended.
            if (WaitFor(c->fd, POLLOUT, deadline) != kWaitReady) break;
            continue;
        }
        break;
    }
    return sent;
}

int QUILLON_Recv_Immediate(QUILLON_HCONN conn, char* buffer, int capacity, bool* closed)
{
    if (closed) *closed = false;
    const std::shared_ptr<Connection> c = Find(conn);
    if (!c) {
        if (closed) *closed = true;
        errno = EBADF;
        return 0;
    }
    if (buffer == nullptr || capacity <= 0) {
        // closed stays false here, so a caller whose buffer is full does not mistake that for the
        // end of the connection.
        errno = buffer == nullptr ? EINVAL : ENOBUFS;
        return 0;
    }
    if (c->state.load() == QUILLON_CONNECT_FAILED) {
        if (closed) *closed = true;
        errno = c->error.load();
        return 0;
    }
    ssize_t n;
    do {
        n = recv(c->fd, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (closed) *closed = true;  // the peer closed (n == 0) or the connection broke
    return 0;
}

void QUILLON_DestroyHNetCommunication(QUILLON_HCONN conn)
{
    if (conn == 0) return;
    // Declared before the guard because locals are destroyed in reverse order: the mutex is
    // released first, and only then may the last reference close the socket.
    std::shared_ptr<Connection> gone;  // closes outside the lock
    Registry& r = Connections();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.open.find(conn);
    if (it == r.open.end()) return;
    gone = std::move(it->second);
    r.open.erase(it);
}

// ---------------------------------------------------------------------------------------------
// One-shot request

int QUILLON_SimpleClientComm(const char* host, unsigned short port, const char* request,
                             int requestLength, char* reply, int replyCapacity,
                             const char* endMarker, uint32_t timeoutMs, bool /*reserved*/)
{
    // Done before the arguments are checked, so a refused call also leaves an empty text.
    if (reply != nullptr && replyCapacity > 0) reply[0] = '\0';
    sockaddr_in to{};
    if (reply == nullptr || replyCapacity < 2 || requestLength < 0 ||
        (request == nullptr && requestLength > 0) || !ParseHost(host, port, &to)) {
        errno = EINVAL;
        return -1;
    }
    const Deadline deadline(timeoutMs);

    int connectErr = 0;
    const int fd = StartConnect(to, &connectErr);
    if (fd < 0) return -1;
    // Closes the socket on every return below and keeps the errno that return has set.
    struct Closer {
        int fd;
        ~Closer() { CloseKeepErrno(fd); }
    } closer{fd};

    if (connectErr == EINPROGRESS) {
        short revents = 0;
        if (WaitFor(fd, POLLOUT, deadline, &revents) != kWaitReady) return -1;
        connectErr = ConnectError(fd, revents);
    }
    if (connectErr != 0) {
        errno = connectErr;
        return -1;
    }

    int sent = 0;
    while (sent < requestLength) {
        const ssize_t n = send(fd, request + sent, static_cast<size_t>(requestLength - sent),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // A request cut short is a failure even if part of it went out; no reply is read then.
            if (WaitFor(fd, POLLOUT, deadline) != kWaitReady) return -1;
            continue;
        }
        return -1;
    }

    const size_t markerLen = endMarker ? std::strlen(endMarker) : 0;
    // One byte is held back for the closing zero, which is why a capacity below 2 is refused
    // above.
    const int room = replyCapacity - 1;
    int got = 0;
    int why = 0;
    while (got < room) {
        const WaitResult w = WaitFor(fd, POLLIN, deadline);
        // Breaks instead of returning, so whatever part of the reply has arrived is still handed
        // over. The reason is reported only when nothing came.
        if (w != kWaitReady) {
            why = errno;
            break;
        }
        const ssize_t n = recv(fd, reply + got, static_cast<size_t>(room - got), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            why = errno;
            break;
        }
        if (n == 0) {
            why = ENODATA;  // the peer closed
            break;
        }
        const int before = got;
        got += static_cast<int>(n);
        // Only the new bytes and the last markerLen - 1 old ones are searched. With a marker of 4
        // and 100 bytes already held, the search starts at 97; with 2 held it starts at 0.
        if (markerLen > 0 && static_cast<size_t>(got) >= markerLen) {
            // The marker may straddle the previous chunk's end.
            const size_t from = static_cast<size_t>(before) >= markerLen - 1
                                    ? static_cast<size_t>(before) - (markerLen - 1)
                                    : 0;
            // memmem works by length, so zero bytes in the reply do not stop it and no terminator
            // is needed yet. Bytes received after the marker stay in the reply and count in its
            // length.
            if (memmem(reply + from, static_cast<size_t>(got) - from, endMarker, markerLen)) break;
        }
    }
    reply[got] = '\0';
    if (got == 0) {
        errno = why != 0 ? why : ENODATA;
        return 0;
    }
    return got;
}
