// Socket helpers: thin wrappers over single IPv4/UDP socket calls, shared by the multicast
// sockets and the foreign-protocol searchers.
//
// Rules common to every helper:
// - "No socket" is -1. Every descriptor is opened close-on-exec.
// - Addresses are 32-bit in network byte order; ports are in host order.
// - Nothing here logs or locks; a failure comes back as -1 (or false) with errno as the failing
//   call left it. A helper that closes a socket because a later step failed sets the caller's
//   socket variable to -1, so a later close never closes a reused descriptor.
#pragma once

#include <cstdint>

#include "nicinfo.h"

// What one wait saw, in place of a set of descriptors: the wait empties it, puts its socket in
// it and marks whether that socket became readable.
struct SockWaitSet {
    int sock = -1;          // the socket of the last wait; -1: none
    bool readable = false;  // that socket can be read (a datagram or an error is waiting)
};

// Empty helper object held by some searchers; it has no state.
class CSockHelper {
public:
    CSockHelper();
    ~CSockHelper();
};

// Address and mask of a named adapter (FindNICByName).
struct _nicAddrInfo {
    char name[48];
    uint32_t ip;
    uint32_t mask;
};

// socket(AF_INET, SOCK_DGRAM) into sock, close-on-exec, with SO_REUSEADDR = reuse and
// IP_MULTICAST_ALL = 0 (the socket gets only the groups it joined itself, on the adapter where
// it joined them). 0, or -1 with sock -1 (a created socket is closed again). adapterName is
// not used.
int CreateUdpSocket(int& sock, const char* adapterName, int reuse);
// bind to AF_INET ip:port. 0, or -1: the socket is closed and sock is -1.
int BindSocket(int& sock, uint32_t ip, uint16_t port);
// BindSocket with port 0 (the system picks the port).
int BindAnyPort(int& sock, uint32_t ip);
// IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP of group on the adapter: by interface index when
// ifIndex is not 0, else by the adapter's address. setsockopt's result (0 or -1).
int JoinMulticastGroup(int sock, uint32_t group, uint32_t adapterIp, unsigned int ifIndex = 0);
int LeaveMulticastGroup(int sock, uint32_t group, uint32_t adapterIp, unsigned int ifIndex = 0);
// IP_MULTICAST_IF: multicast sent on sock leaves through this adapter (by index when not 0,
// else by address). 0 or -1.
int SetMulticastInterface(int sock, uint32_t adapterIp, unsigned int ifIndex = 0);
// IP_PKTINFO on, so that RecvFromWithIfIndex learns the arrival adapter. 0 or -1.
int EnablePacketInfo(int sock);
// One datagram into buf; the sender's address is thrown away and ip and port have no effect.
// The datagram's length, or -1: also for a datagram longer than len (errno EMSGSIZE; it is
// consumed and counts as failed instead of being cut).
int RecvFrom(int sock, uint32_t ip, uint16_t port, char* buf, int len);
// As RecvFrom, and *ifIndex = the index of the adapter the datagram arrived on (0 when the
// socket does not report it).
int RecvFromWithIfIndex(int sock, char* buf, int len, unsigned int* ifIndex);
// One datagram of a batch read (RecvBatchWithIfIndex). The caller sets buf and size.
struct RecvBatchSlot {
    char* buf = nullptr;        // where the datagram goes
    int size = 0;               // bytes at buf
    int len = -1;               // the datagram's length; -1: longer than size (consumed, not cut)
    unsigned int ifIndex = 0;   // the adapter it arrived on (0 when the socket does not report it)
};
enum { RECV_BATCH_MAX = 64 };  // slots one batch read fills at most
// Reads, without waiting, the datagrams already waiting on sock, at most count (and at most
// RECV_BATCH_MAX) of them, one per slot in arrival order. Returns the number of slots filled,
// 0 when nothing was waiting, or -1 on an error before the first datagram (errno as the system
// left it). A datagram longer than its slot is consumed and marked with len -1, as RecvFrom
// fails on it.
int RecvBatchWithIfIndex(int sock, RecvBatchSlot* slots, int count);
// Empties set, puts sock into it and waits up to timeoutMs (real milliseconds; below 0: no
// limit) for sock to become readable, or for wakeFd (-1: none) to become readable, which cuts
// the wait short. Returns the number of ready descriptors (0 on time-out) or -1 on error
// (a descriptor that is not open gives -1, errno EBADF; "no socket", -1 or below, gives that at
// once, with no system call). set may be null.
int WaitSocketReadable(int sock, SockWaitSet* set, int timeoutMs, int wakeFd = -1);
// O_NONBLOCK on; true on success (false for -1).
bool SetNonBlocking(int& sock);
// When sock is not -1: shutdown, close, sock = -1. Nothing for -1.
void CloseSocket(int& sock);
// Has no effect; always 0.
int SetSocketAdapterFlag(int sock, const char* adapterName, bool flag);
// GetNICList: every adapter and IPv4 address, up or not. Its result.
int GetNICListForSocket(NICInfoList& list);
// For every adapter record named adapterName (strcmp), copies its address and mask into info:
// with several addresses the last one listed wins; an unknown name leaves info as it was.
void FindNICByName(const char* adapterName, _nicAddrInfo& info);
// The interface index of an adapter name (if_nametoindex); 0 when there is none.
unsigned int GetAdapterIndex(const char* adapterName);
// Numeric IPv4 text to an address in network byte order; false for anything else (null too).
bool ParseGroupAddress(const char* text, uint32_t& addr);
