// The zero-configuration route over rtnetlink.
#include "zerocfgroute.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "corvelt.h"

namespace {

// The kernel answers a route request at once; this only guards against a lost answer.
const int NETLINK_WAIT_MS = 2000;
const size_t NETLINK_BUFFER_SIZE = 32768;

struct HookState {
    std::mutex lock;
    ZeroCfgRouteHook hook = nullptr;
    void* user = nullptr;
};

HookState& Hook()
{
    static HookState* s = new HookState;  // never destroyed: usable until the very end
    return *s;
}

// Returns whether a hook is set, with the hook's own answer in `result`; without one `result` is
// untouched. The pair is copied under the lock and the hook called outside it, so a hook may
// itself change the hook without a deadlock.
bool CallHook(bool add, const NICInfoList* adapters, bool& result)
{
    HookState& h = Hook();
    ZeroCfgRouteHook hook;
    void* user;
    {
        std::lock_guard<std::mutex> g(h.lock);
        hook = h.hook;
        user = h.user;
    }
    if (hook == nullptr) return false;
    result = hook(user, add, adapters);
    return true;
}

void Trace(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Trace(const char* function, int line, const char* format, ...)
{
    if (CLogWrapper::GetLevel() > CLogWrapper::LOG_LEVEL_DEBUG) return;
    char text[4096] = {0};
    va_list args;
    va_start(args, format);
    // Text beyond 4094 characters is cut. The calls here may change errno, so callers that need it
    // save it first.
    vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    CLogWrapper::Log(CLogWrapper::LOG_LEVEL_DEBUG, text, CORVELT_SOURCE, function, line);
}

// One rtnetlink socket, made in the calling thread's network namespace.
class RouteSocket {
public:
    RouteSocket() = default;
    ~RouteSocket()
    {
        if (m_Fd >= 0) close(m_Fd);
    }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    bool Open()
    {
        m_Fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (m_Fd < 0) return false;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // With nl_pid 0 the kernel picks a free port id; getsockname reads it back, because
        // Transact accepts only answers that carry it.
        if (bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
        socklen_t len = sizeof local;
        if (getsockname(m_Fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
        m_PortId = local.nl_pid;
        return true;
    }

    uint32_t NextSeq() { return ++m_Seq; }

    bool Send(const std::vector<uint8_t>& msg)
    {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        const ssize_t sent = sendto(m_Fd, msg.data(), msg.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent == static_cast<ssize_t>(msg.size())) return true;
        if (sent >= 0) errno = EIO;
        return false;
    }

    // One datagram from the kernel into buf; its length, or -1 with errno.
    ssize_t Receive(uint8_t* buf, size_t capacity)
    {
        for (;;) {
            pollfd p{m_Fd, POLLIN, 0};
            const int ready = poll(&p, 1, NETLINK_WAIT_MS);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return -1;
            if (ready == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            sockaddr_nl from{};
            socklen_t fromLen = sizeof from;
            // MSG_TRUNC returns the datagram's full length even when buf is smaller: 40000 bytes
            // for a 32768-byte buffer are seen as cut and refused with EMSGSIZE, not parsed as a
            // partial message.
            const ssize_t got = recvfrom(m_Fd, buf, capacity, MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return -1;
            if (static_cast<size_t>(got) > capacity) {
                errno = EMSGSIZE;
                return -1;
            }
            if (from.nl_pid != 0) continue;  // only the kernel answers here
            return got;
        }
    }

    // Sends a request that asks for an acknowledgement and waits for it: 0, or the kernel's
    // negative error code (-errno of a local failure).
    int Transact(std::vector<uint8_t>& msg)
    {
        nlmsghdr* h = reinterpret_cast<nlmsghdr*>(msg.data());
        // A fresh number lets the loop below tell this request's acknowledgement from other
        // messages. h stays valid because msg is not resized here.
        h->nlmsg_seq = NextSeq();
        h->nlmsg_pid = 0;
        if (!Send(msg)) return -errno;
        std::vector<uint8_t> buf(NETLINK_BUFFER_SIZE);
        for (;;) {
            const ssize_t got = Receive(buf.data(), buf.size());
            if (got < 0) return -errno;
            size_t left = static_cast<size_t>(got);
            for (const nlmsghdr* r = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(r, left);
                 r = NLMSG_NEXT(r, left)) {
                // An acknowledgement is an NLMSG_ERROR message with error 0, a refusal one with a
                // negative code such as -EEXIST. Messages that do not match are passed over until
                // the right one comes or Receive fails.
                if (r->nlmsg_seq != h->nlmsg_seq || r->nlmsg_pid != m_PortId ||
                    r->nlmsg_type != NLMSG_ERROR)
                    continue;
                if (r->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -EPROTO;
                const nlmsgerr* e = static_cast<const nlmsgerr*>(NLMSG_DATA(r));
                return e->error;
            }
        }
    }

private:
    int m_Fd = -1;
    uint32_t m_PortId = 0;
    uint32_t m_Seq = 0;
};

// Appends one attribute at the next aligned offset and updates the message length. The resize may
// move the buffer, so pointers into msg from before the call must not be used afterwards;
// RouteMessage is done with h and r by then.
void AddAttribute(std::vector<uint8_t>& msg, uint16_t type, const void* data, size_t len)
{
    const size_t at = NLMSG_ALIGN(msg.size());
    msg.resize(at + RTA_SPACE(len), 0);
    rtattr* a = reinterpret_cast<rtattr*>(msg.data() + at);
    a->rta_type = type;
    // rta_len leaves out the padding, nlmsg_len counts it. A route header takes 28 bytes, and each
    // 4-byte attribute adds 8: 36 after the first, 44 after the second.
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_len = static_cast<uint32_t>(msg.size());
}

// A route request for one zero-configuration route (RTM_NEWROUTE or RTM_DELROUTE).
std::vector<uint8_t> RouteMessage(uint16_t type, const ZeroCfgRouteEntry& route)
{
    std::vector<uint8_t> msg(NLMSG_SPACE(sizeof(rtmsg)), 0);
    nlmsghdr* h = reinterpret_cast<nlmsghdr*>(msg.data());
    h->nlmsg_len = static_cast<uint32_t>(msg.size());
    h->nlmsg_type = type;
    // Without NLM_F_ACK a successful request gets no answer, and Transact would wait until its
    // time limit.
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    // A new route never replaces one that exists.
    if (type == RTM_NEWROUTE) h->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
    rtmsg* r = static_cast<rtmsg*>(NLMSG_DATA(h));
    r->rtm_family = AF_INET;
    r->rtm_dst_len = ZEROCFG_ROUTE_PREFIX_LEN;
    r->rtm_table = RT_TABLE_MAIN;
    r->rtm_protocol = ZEROCFG_ROUTE_PROTOCOL;
    // Taken from the entry, as are interface, metric and source, so that a delete describes the
    // same route that ListRoutes found.
    r->rtm_scope = route.scope;
    r->rtm_type = RTN_UNICAST;

    const uint32_t dst = htonl(ZEROCFG_ROUTE_NETWORK);
    const uint32_t table = RT_TABLE_MAIN;
    const int oif = static_cast<int>(route.ifIndex);
    AddAttribute(msg, RTA_TABLE, &table, sizeof table);
    AddAttribute(msg, RTA_DST, &dst, sizeof dst);
    AddAttribute(msg, RTA_OIF, &oif, sizeof oif);
    AddAttribute(msg, RTA_PRIORITY, &route.metric, sizeof route.metric);
    if (route.prefSrc != 0) AddAttribute(msg, RTA_PREFSRC, &route.prefSrc, sizeof route.prefSrc);
    return msg;
}

std::string AddressText(uint32_t addr)
{
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

// Collects the zero-configuration routes from a kernel dump, which can span several datagrams;
// ParseZeroCfgRouteDump returns 0 for each until the closing message gives 1. On false, `routes`
// may already hold entries of earlier datagrams.
bool ListRoutes(std::vector<ZeroCfgRouteEntry>& routes)
{
    routes.clear();
    RouteSocket sock;
    if (!sock.Open()) return false;
    std::vector<uint8_t> msg(NLMSG_SPACE(sizeof(rtmsg)), 0);
    nlmsghdr* h = reinterpret_cast<nlmsghdr*>(msg.data());
    h->nlmsg_len = static_cast<uint32_t>(msg.size());
    h->nlmsg_type = RTM_GETROUTE;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h->nlmsg_seq = sock.NextSeq();
    static_cast<rtmsg*>(NLMSG_DATA(h))->rtm_family = AF_INET;
    if (!sock.Send(msg)) return false;
    std::vector<uint8_t> buf(NETLINK_BUFFER_SIZE);
    for (;;) {
        const ssize_t got = sock.Receive(buf.data(), buf.size());
        if (got < 0) return false;
        const int state = ParseZeroCfgRouteDump(buf.data(), static_cast<size_t>(got), routes);
        if (state == 1) return true;
        if (state < 0) return false;
    }
}

}  // namespace

// IPv4 routes to one destination need different metrics to stand side by side in a table, so each
// interface gets its own: index 3 gives the base plus 3.
uint32_t ZeroCfgRouteMetric(unsigned int ifIndex) { return ZEROCFG_ROUTE_METRIC_BASE + ifIndex; }

// Adds the matching routes of one datagram to `routes`: 1 at the end of the dump, 0 when more must
// be read, -1 on an error or a malformed message. An empty datagram gives 0.
int ParseZeroCfgRouteDump(const void* data, size_t len, std::vector<ZeroCfgRouteEntry>& routes)
{
    if (data == nullptr) return -1;
    size_t left = len;
    const nlmsghdr* h = static_cast<const nlmsghdr*>(data);
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) return 1;
        if (h->nlmsg_type == NLMSG_ERROR) {
            errno = EPROTO;
            if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                const int err = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                if (err < 0) errno = -err;
            }
            return -1;
        }
        if (h->nlmsg_type != RTM_NEWROUTE) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
            errno = EPROTO;
            return -1;
        }
        const rtmsg* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
        // The dump carries the kernel's other routes too. The protocol mark, type and prefix
        // length must be those that RouteMessage writes, so ZeroCfgRoutesDelete is not handed
        // routes with another mark.
        if (r->rtm_family != AF_INET || r->rtm_dst_len != ZEROCFG_ROUTE_PREFIX_LEN ||
            r->rtm_protocol != ZEROCFG_ROUTE_PROTOCOL || r->rtm_type != RTN_UNICAST)
            continue;
        ZeroCfgRouteEntry e;
        // A first value: RTA_TABLE, when present, replaces it, because table numbers above 255 do
        // not fit the 8-bit field.
        e.table = r->rtm_table;
        e.protocol = r->rtm_protocol;
        e.scope = r->rtm_scope;
        bool haveDst = false, haveOif = false;
        uint32_t dst = 0;
        size_t attrLeft = h->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg));
        for (const rtattr* a = RTM_RTA(r); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
            const size_t payload = RTA_PAYLOAD(a);
            switch (a->rta_type) {
            case RTA_TABLE:
                if (payload >= 4) std::memcpy(&e.table, RTA_DATA(a), 4);
                break;
            case RTA_DST:
                if (payload >= 4) {
                    std::memcpy(&dst, RTA_DATA(a), 4);
                    haveDst = true;
                }
                break;
            case RTA_OIF:
                if (payload >= 4) {
                    int oif = 0;
                    std::memcpy(&oif, RTA_DATA(a), 4);
                    e.ifIndex = static_cast<unsigned int>(oif);
                    haveOif = oif > 0;
                }
                break;
            case RTA_PRIORITY:
                if (payload >= 4) std::memcpy(&e.metric, RTA_DATA(a), 4);
                break;
            case RTA_PREFSRC:
                if (payload >= 4) std::memcpy(&e.prefSrc, RTA_DATA(a), 4);
                break;
            default:
                break;
            }
        }
        // Both attributes must have been seen; the destination is compared in network byte order.
        // Other tables are left out because RouteMessage names the main table alone, so a delete
        // could not reach them.
        if (haveDst && haveOif && dst == htonl(ZEROCFG_ROUTE_NETWORK) && e.table == RT_TABLE_MAIN)
            routes.push_back(e);
    }
    // Bytes left over that do not make a whole message.
    if (left == 0) return 0;
    errno = EPROTO;
    return -1;
}

// Adds one route per usable interface. A failure does not stop the others; the first error code is
// kept and returned through errno with false. An empty or fully skipped list gives true.
bool ZeroCfgRoutesAdd(const NICInfoList& adapters)
{
    bool hooked = false;
    if (CallHook(true, &adapters, hooked)) return hooked;

    int firstError = 0;
    std::set<std::string> done;
    for (const _nicInfo& nic : adapters) {
        if (nic.state != 1 || nic.bIgnore != 0 || nic.ip == 0) continue;
        const std::string name(nic.name, strnlen(nic.name, sizeof nic.name));
        // The first usable entry of a name decides the source address: eth0 listed with two
        // addresses gets one route, from the first. The name is noted before the lookup, so a
        // failed interface is not tried again.
        if (!done.insert(name).second) continue;  // one route per interface
        ZeroCfgRouteEntry route;
        route.ifIndex = if_nametoindex(name.c_str());
        if (route.ifIndex == 0) {
            // Never 0, since firstError uses 0 for no error; taken before Trace can change errno.
            const int err = errno != 0 ? errno : ENODEV;
            Trace(__PRETTY_FUNCTION__, __LINE__, "zero-configuration route: no interface %s: %s",
                  name.c_str(), strerror(err));
            if (firstError == 0) firstError = err;
            continue;
        }
        route.metric = ZeroCfgRouteMetric(route.ifIndex);
        route.prefSrc = nic.ip;
        route.scope = RT_SCOPE_LINK;

        RouteSocket sock;
        int rc = sock.Open() ? 0 : -errno;
        if (rc == 0) {
            std::vector<uint8_t> msg = RouteMessage(RTM_NEWROUTE, route);
            rc = sock.Transact(msg);
        }
        // An existing route counts as success, so a repeated call gives true and changes nothing.
        if (rc == 0 || rc == -EEXIST) {
            Trace(__PRETTY_FUNCTION__, __LINE__,
                  "zero-configuration route %s via %s (index %u) metric %u src %s",
                  rc == 0 ? "added" : "already present", name.c_str(), route.ifIndex,
                  route.metric, AddressText(route.prefSrc).c_str());
            continue;
        }
        Trace(__PRETTY_FUNCTION__, __LINE__,
              "zero-configuration route via %s (index %u) metric %u not added: %s", name.c_str(),
              route.ifIndex, route.metric, strerror(-rc));
        if (firstError == 0) firstError = -rc;
    }
    if (firstError != 0) {
        errno = firstError;
        return false;
    }
    return true;
}

// Lists first, then deletes from that list. *removed is zeroed before anything can fail and stays
// 0 when a hook answers, since the hook is not given it.
bool ZeroCfgRoutesDelete(int* removed)
{
    if (removed != nullptr) *removed = 0;
    bool hooked = false;
    if (CallHook(false, nullptr, hooked)) return hooked;

    std::vector<ZeroCfgRouteEntry> routes;
    if (!ListRoutes(routes)) {
        const int err = errno;
        Trace(__PRETTY_FUNCTION__, __LINE__, "zero-configuration routes not listed: %s", strerror(err));
        errno = err;
        return false;
    }
    int firstError = 0;
    for (const ZeroCfgRouteEntry& route : routes) {
        RouteSocket sock;
        int rc = sock.Open() ? 0 : -errno;
        if (rc == 0) {
            std::vector<uint8_t> msg = RouteMessage(RTM_DELROUTE, route);
            rc = sock.Transact(msg);
        }
        // A route that went between listing and deleting is no error but is not counted: of three
        // listed with one already gone, *removed becomes 2 and the result is true.
        if (rc == 0 || rc == -ESRCH) {
            if (rc == 0 && removed != nullptr) ++*removed;
            Trace(__PRETTY_FUNCTION__, __LINE__,
                  "zero-configuration route via index %u metric %u %s", route.ifIndex,
                  route.metric, rc == 0 ? "removed" : "already gone");
            continue;
        }
        Trace(__PRETTY_FUNCTION__, __LINE__,
              "zero-configuration route via index %u metric %u not removed: %s", route.ifIndex,
              route.metric, strerror(-rc));
        if (firstError == 0) firstError = -rc;
    }
    if (firstError != 0) {
        errno = firstError;
        return false;
    }
    return true;
}

// Reads the kernel's table even when a test hook is set, unlike adding and deleting.
bool ZeroCfgRoutesList(std::vector<ZeroCfgRouteEntry>& routes) { return ListRoutes(routes); }

// A null hook brings back the real route changes. A call that has already copied the old pair may
// still run it after this returns, so `user` must stay valid until such calls end.
void SetZeroCfgRouteHookForTest(ZeroCfgRouteHook hook, void* user)
{
    HookState& h = Hook();
    std::lock_guard<std::mutex> g(h.lock);
    h.hook = hook;
    h.user = user;
}
