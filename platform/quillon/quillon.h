// Socket layer: UDP receive with a wait, TCP connections driven step by step, and a one-shot TCP
// request with reply. IPv4 only. Internal to the library; nothing here is exported.
//
// Common rules
// - Hosts are numeric IPv4 texts ("a.b.c.d", inet_pton); no call ever looks a name up.
// - Every descriptor is opened close-on-exec. TCP sends use MSG_NOSIGNAL.
// - Every wait goes through the library's time base (CorveltWaitMs), so a test speed-up shortens
//   it; 0xFFFFFFFF means no limit.
// - Every wait can be cut short by a stop: it polls, beside its socket, the calling thread's
//   current QuillonWaker (see below). A wait cut short this way ends with errno ECANCELED.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Wake-up for blocking waits.
//
// A QuillonWaker is an eventfd. Signal() is sticky: once signalled, every wait that polls the
// waker returns at once (ECANCELED) until Reset(), so a stop that comes just before a wait begins
// is not lost. Signal, Reset and IsSignalled may be called from any thread.
//
// A thread associates a waker with its waits through QuillonSetThreadWaker or, for a scope,
// QuillonThreadWakerScope; every QUILLON_* wait on that thread then polls it. A searcher owns one
// waker, sets it as current at the top of its thread procedure, signals it when it stops and
// resets it when it starts again. The waker must outlive every wait that polls it.
class QuillonWaker {
public:
    QuillonWaker();
    ~QuillonWaker();
    QuillonWaker(const QuillonWaker&) = delete;
    QuillonWaker& operator=(const QuillonWaker&) = delete;

    bool IsValid() const { return m_Fd >= 0; }  // false when no eventfd could be made
    void Signal();
    void Reset();
    bool IsSignalled() const;
    int Descriptor() const { return m_Fd; }  // readable while signalled

private:
    int m_Fd;
};

// Makes waker (null: none) the calling thread's current waker; returns the previous one.
QuillonWaker* QuillonSetThreadWaker(QuillonWaker* waker);
QuillonWaker* QuillonGetThreadWaker();

// Sets a current waker for its lifetime and restores the previous one afterwards.
class QuillonThreadWakerScope {
public:
    explicit QuillonThreadWakerScope(QuillonWaker* waker) : m_Previous(QuillonSetThreadWaker(waker)) {}
    ~QuillonThreadWakerScope() { QuillonSetThreadWaker(m_Previous); }
    QuillonThreadWakerScope(const QuillonThreadWakerScope&) = delete;
    QuillonThreadWakerScope& operator=(const QuillonThreadWakerScope&) = delete;

private:
    QuillonWaker* m_Previous;
};

// ---------------------------------------------------------------------------------------------
// UDP

// Opens a UDP endpoint on `port` and returns its descriptor (always 1 or above); -1 on failure,
// with errno. IP_MULTICAST_ALL is 0; SO_REUSEADDR is set when `reuse` is true (SO_REUSEPORT never).
// localSide selects where it listens:
// - null or "": every local address (0.0.0.0).
// - a numeric IPv4 text: bound to that address.
// - an adapter name as the adapter list gives it ("eth0"; an alias label "eth0:1" counts as its
//   interface): bound to 0.0.0.0, and a socket filter keeps only datagrams addressed to one of the
//   IPv4 addresses that the adapter holds when the endpoint is made. Unicast answers to any
//   address of the adapter are received, also those of a peer on this host (which come over
//   loopback). An unknown name fails with ENODEV, an adapter without IPv4 with EADDRNOTAVAIL.
int QUILLON_CreateUDPNetCommunication(const char* localSide, unsigned short port, bool reuse);

// Waits up to waitMs for one datagram on sock (an endpoint above, or any IPv4 UDP socket, blocking
// or not) and returns its length. When the datagram is shorter than capacity a zero follows it in
// the buffer. The sender's address (network byte order) and port (host order) are written to
// fromAddr and fromPort when they are not null (0 when no datagram came).
// Without a datagram it returns 0 and errno tells why; never EAGAIN, EWOULDBLOCK or EINTR, so a
// caller's receive window ends:
//   ETIMEDOUT  nothing arrived within the wait
//   EMSGSIZE   the datagram was larger than capacity (it is consumed; nothing is copied out)
//   ECANCELED  the thread's current waker was signalled
//   EBADF, EINVAL, or the socket's own error (recvfrom) otherwise
// Empty datagrams are skipped and the wait goes on.
int QUILLON_UDPRecv(int sock, uint32_t* fromAddr, uint16_t* fromPort, char* buffer, int capacity,
                    uint32_t waitMs);

// Closes an endpoint; a value below 1 does nothing.
void QUILLON_DestroyUDPNetCommunication(int endpoint);

// ---------------------------------------------------------------------------------------------
// TCP, step by step. A connection is named by a handle; 0 is no connection. Handles are not
// reused while open, and a closed or unknown handle is refused by every call (no crash).

typedef uint32_t QUILLON_HCONN;

enum {
    QUILLON_CONNECT_PENDING = 0,  // no outcome yet
    QUILLON_CONNECT_OK = 1,
    QUILLON_CONNECT_FAILED = 2
};

// Starts a non-blocking connection to host:port and returns its handle; 0 when the host is not a
// numeric IPv4 text, the port is 0 or no socket can be made (errno EINVAL or the socket error).
// A connection refused at once is not a failure here: its outcome is QUILLON_CONNECT_FAILED.
// `reserved` has no meaning; callers pass 0.
QUILLON_HCONN QUILLON_AddConnect(int reserved, const char* host, unsigned short port);

// Waits up to waitMs for the attempt's outcome. True when there is one; *state is then
// QUILLON_CONNECT_OK or QUILLON_CONNECT_FAILED (errno holds the reason). False when the wait
// ended first (ETIMEDOUT, ECANCELED) or the handle is unknown (EBADF); *state is then
// QUILLON_CONNECT_PENDING. The outcome stays: a later call returns it again at once.
bool QUILLON_PopConnectResult(QUILLON_HCONN conn, int* state, uint32_t waitMs);

// Sends data, waiting up to budgetMs in all for room in the socket; returns the number of bytes
// sent (0 to length, never negative). Fewer than length: errno says why (ETIMEDOUT, ECANCELED,
// EPIPE, ...).
int QUILLON_Send_Immediate(QUILLON_HCONN conn, const char* data, int length, uint32_t budgetMs);

// Reads what has arrived, without waiting: the number of bytes copied (at most capacity), 0 when
// nothing is waiting. *closed is written every time: true when the connection has ended (the peer
// closed, an error, a failed connect, an unknown handle); the caller keeps what it has.
int QUILLON_Recv_Immediate(QUILLON_HCONN conn, char* buffer, int capacity, bool* closed);

// Closes the connection; 0 or an unknown handle does nothing.
void QUILLON_DestroyHNetCommunication(QUILLON_HCONN conn);

// ---------------------------------------------------------------------------------------------
// One-shot TCP request.
//
// Connects to host:port (numeric IPv4 only), sends the whole request and reads into reply until
// the end marker has arrived, the buffer is full, the peer closes or timeoutMs has passed; the one
// time-out covers the connection, the send and the reply. At most replyCapacity - 1 bytes are
// written and the reply is always ended with a zero, so it can be read as text (also on failure:
// then it is empty). An empty or null endMarker means none.
// Returns the reply length (above 0, also when the time-out cut the reply short); 0 when the
// request went out but no reply byte came (errno ETIMEDOUT, ENODATA for a close without reply,
// ECANCELED, ...); -1 when the arguments are unusable (EINVAL: non-numeric host, port 0,
// replyCapacity below 2), the connection failed or timed out, or the request could not be sent.
// `reserved` has no meaning; callers pass true.
int QUILLON_SimpleClientComm(const char* host, unsigned short port, const char* request,
                             int requestLength, char* reply, int replyCapacity,
                             const char* endMarker, uint32_t timeoutMs, bool reserved);
