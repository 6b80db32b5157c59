// The list of local network adapters: getifaddrs for links, MACs and IPv4 addresses,
// rtnetlink for the default routes.
#include "nicinfo.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

// Names are compared up to their terminating zero, so bytes after it do not matter, whereas the
// whole mac array is compared.
bool _nicInfo::operator==(const _nicInfo& other) const
{
    return state == other.state && strncmp(name, other.name, sizeof name) == 0 &&
           mask == other.mask && ip == other.ip && Gateway == other.Gateway &&
           memcmp(mac, other.mac, sizeof mac) == 0 && bIsMaster == other.bIsMaster &&
           bIgnore == other.bIgnore;
}

namespace {

// NLMSG_OK without its signed/unsigned comparison.
bool NlmsgFits(const struct nlmsghdr* h, int len)
{
    // The first test must come first, as it makes sure the header lies inside the data before
    // nlmsg_len is read. Refusing lengths below the header size also keeps NLMSG_NEXT moving
    // forward; a length of 0 would repeat the same message.
    return len >= static_cast<int>(sizeof(struct nlmsghdr)) && h->nlmsg_len >= sizeof(struct nlmsghdr) &&
           h->nlmsg_len <= static_cast<unsigned int>(len);
}


// Keeps at most 47 bytes, so the name stays zero-terminated, and clears the rest of the field.
void CopyName(char (&dst)[48], const std::string& src)
{
    const size_t n = std::min(src.size(), sizeof dst - 1);
    memset(dst, 0, sizeof dst);
    memcpy(dst, src.data(), n);
}

// The gateway of the lowest-metric default route through `ifIndex`; 0 when none.
uint32_t GatewayOf(const std::vector<NICSnapshotRoute>& routes, unsigned int ifIndex)
{
    const NICSnapshotRoute* best = nullptr;
    for (const NICSnapshotRoute& r : routes) {
        // Routes without a gateway are passed over, and index 0 stands for an unknown interface.
        // The strict comparison below keeps the first of two routes with equal metrics; of metrics
        // 100 and 600, the route with 100 wins.
        if (ifIndex == 0 || r.ifIndex != ifIndex || r.gateway == 0) continue;
        if (best == nullptr || r.metric < best->metric) best = &r;
    }
    return best != nullptr ? best->gateway : 0;
}

// The result points into the vector and is lost when the vector grows, so the caller keeps such a
// pointer only once the links are complete.
NICSnapshotLink* FindLink(std::vector<NICSnapshotLink>& links, const std::string& name)
{
    for (NICSnapshotLink& l : links)
        if (l.name == name) return &l;
    return nullptr;
}

NICSnapshotLink* FindLink(std::vector<NICSnapshotLink>& links, unsigned int index)
{
    if (index == 0) return nullptr;
    for (NICSnapshotLink& l : links)
        if (l.index == index) return &l;
    return nullptr;
}

}  // namespace

// Gives one record per IPv4 address, so a link with two addresses appears twice with the same name
// and mac. A link without addresses still gets one record, with ip and mask 0. The return value
// equals the size of the list.
int BuildNICList(const NICSnapshot& snapshot, NICInfoList& list)
{
    list.clear();
    std::vector<const NICSnapshotLink*> links;
    for (const NICSnapshotLink& l : snapshot.links)
        if ((l.flags & IFF_LOOPBACK) == 0) links.push_back(&l);
    // Links with an unknown index sort last instead of first, and the stable sort leaves them in
    // snapshot order.
    auto key = [](const NICSnapshotLink* l) { return l->index != 0 ? l->index : UINT_MAX; };
    std::stable_sort(links.begin(), links.end(),
                     [&](const NICSnapshotLink* a, const NICSnapshotLink* b) { return key(a) < key(b); });

    int count = 0;
    for (const NICSnapshotLink* l : links) {
        _nicInfo rec;
        // Also sets ip, mask, bIsMaster and bIgnore to 0, which the code below relies on for links
        // without addresses.
        memset(&rec, 0, sizeof rec);
        // Being switched on is not enough: an adapter that is up but not running, for example with
        // its cable unplugged, gets state 0.
        rec.state = ((l->flags & IFF_UP) != 0 && (l->flags & IFF_RUNNING) != 0) ? 1 : 0;
        CopyName(rec.name, l->name);
        rec.Gateway = GatewayOf(snapshot.defaultRoutes, l->index);
        memcpy(rec.mac, l->mac, sizeof rec.mac);
        if (l->addrs.empty()) {
            list.push_back(rec);
            ++count;
            continue;
        }
        for (const auto& a : l->addrs) {
            // The record is reused for the next address, with just these two fields changing.
            rec.ip = a.first;
            rec.mask = a.second;
            list.push_back(rec);
            ++count;
        }
    }
    return count;
}

// Works in two passes, because an address can be attached only to a link that is already known,
// whatever the order of the entries. Replaces the links of the snapshot and leaves its default
// routes alone. nameToIndex may be null, which turns off the lookups by index.
void NICSnapshotFromIfaddrs(const struct ifaddrs* head, NICSnapshot& snapshot,
                            unsigned int (*nameToIndex)(const char*))
{
    std::vector<NICSnapshotLink>& links = snapshot.links;
    links.clear();

    // Links first: the AF_PACKET entries, and link entries without a hardware address.
    for (const struct ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
        if (p->ifa_name == nullptr) continue;
        if (p->ifa_addr != nullptr && p->ifa_addr->sa_family != AF_PACKET) continue;
        // An entry without an address is a link, unless its name is an address label.
        if (p->ifa_addr == nullptr && strchr(p->ifa_name, ':') != nullptr) continue;
        NICSnapshotLink link;
        link.name = p->ifa_name;
        link.flags = p->ifa_flags;
        if (p->ifa_addr != nullptr) {
            const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(p->ifa_addr);
            link.index = ll->sll_ifindex > 0 ? static_cast<unsigned int>(ll->sll_ifindex) : 0;
            // Limits the copy to the mac field, as some link types report longer hardware
            // addresses.
            const size_t n = std::min<size_t>(ll->sll_halen, sizeof link.mac);
            memcpy(link.mac, ll->sll_addr, n);
        }
        if (link.index == 0 && nameToIndex != nullptr) link.index = nameToIndex(p->ifa_name);
        // The first entry for a name wins, so an interface listed twice yields one link.
        if (FindLink(links, link.name) != nullptr) continue;
        links.push_back(link);
    }

    // Then the IPv4 addresses, in the order listed, each under its interface.
    for (const struct ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
        if (p->ifa_name == nullptr || p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET)
            continue;
        const std::string label = p->ifa_name;
        // Cuts an address label down to its interface: eth0:1 is looked up as eth0. Without a
        // colon, find returns npos and substr keeps the whole name.
        NICSnapshotLink* link = FindLink(links, label.substr(0, label.find(':')));
        // Second try by index, for a label that does not start with the interface name. A lookup
        // that fails with 0 finds nothing.
        if (link == nullptr && nameToIndex != nullptr) link = FindLink(links, nameToIndex(p->ifa_name));
        if (link == nullptr) continue;
        // Kept in network byte order, as are the mask and the gateways read from netlink.
        const uint32_t ip = reinterpret_cast<const struct sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
        uint32_t mask = 0;
        if (p->ifa_netmask != nullptr && p->ifa_netmask->sa_family == AF_INET)
            mask = reinterpret_cast<const struct sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
        link->addrs.emplace_back(ip, mask);
    }
}

namespace {

// Default routes of one RTM_NEWROUTE message (payload `rtm`, `len` bytes after the header).
void ParseRoute(const struct rtmsg* rtm, size_t len, std::vector<NICSnapshotRoute>& routes)
{
    if (len < NLMSG_ALIGN(sizeof *rtm)) return;
    // A destination length of 0 marks a default route. The type test drops routes that discard or
    // reject traffic, and the flag test drops cached entries.
    if (rtm->rtm_family != AF_INET || rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST ||
        (rtm->rtm_flags & RTM_F_CLONED) != 0)
        return;
    // A starting value from an 8-bit field; RTA_TABLE, when present, replaces it with the full
    // 32-bit number, as for table 1000. The table is therefore checked after the attribute loop.
    uint32_t table = rtm->rtm_table;
    uint32_t metric = 0;
    uint32_t oif = 0;
    uint32_t gateway = 0;
    const struct rtattr* multipath = nullptr;
    size_t multipathLen = 0;

    // Signed, because RTA_NEXT subtracts the aligned attribute length and may take it below zero.
    int remaining = static_cast<int>(len - NLMSG_ALIGN(sizeof *rtm));
    for (const struct rtattr* a = RTM_RTA(rtm); RTA_OK(a, remaining); a = RTA_NEXT(a, remaining)) {
        const size_t payload = RTA_PAYLOAD(a);
        switch (a->rta_type) {
        case RTA_TABLE:
            if (payload >= 4) memcpy(&table, RTA_DATA(a), 4);
            break;
        case RTA_PRIORITY:
            if (payload >= 4) memcpy(&metric, RTA_DATA(a), 4);
            break;
        case RTA_OIF:
            if (payload >= 4) memcpy(&oif, RTA_DATA(a), 4);
            break;
        case RTA_GATEWAY:
            if (payload >= 4) memcpy(&gateway, RTA_DATA(a), 4);
            break;
        case RTA_MULTIPATH:
            // Only remembered here, since the metric that applies to the next hops may stand in a
            // later attribute.
            multipath = a;
            multipathLen = payload;
            break;
        default:
            break;
        }
    }
    if (table != RT_TABLE_MAIN) return;

    if (multipath == nullptr) {
        if (oif != 0 && gateway != 0) routes.push_back({oif, gateway, metric});
        return;
    }
    // One entry per next hop, each with the route's metric.
    const auto* p = static_cast<const unsigned char*>(RTA_DATA(multipath));
    size_t left = multipathLen;
    while (left >= sizeof(struct rtnexthop)) {
        const auto* nh = reinterpret_cast<const struct rtnexthop*>(p);
        // The lower limit guarantees progress, and the upper one keeps the hop inside the payload.
        if (nh->rtnh_len < sizeof *nh || nh->rtnh_len > left) break;
        uint32_t nhGateway = 0;
        // What follows the 8-byte hop header: a hop of 16 bytes leaves 8, enough for one attribute
        // header and an IPv4 gateway.
        int attrLen = static_cast<int>(nh->rtnh_len - RTNH_ALIGN(sizeof *nh));
        if (attrLen > 0) {
            for (const struct rtattr* a = RTNH_DATA(nh); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen))
                if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) >= 4) memcpy(&nhGateway, RTA_DATA(a), 4);
        }
        if (nh->rtnh_ifindex > 0 && nhGateway != 0)
            routes.push_back({static_cast<unsigned int>(nh->rtnh_ifindex), nhGateway, metric});
        const size_t step = RTNH_ALIGN(nh->rtnh_len);
        // Stops at the last hop; left is unsigned, so subtracting a larger step would wrap to a
        // huge value.
        if (step >= left) break;
        p += step;
        left -= step;
    }
}

}  // namespace

// Returns 1 at the end marker of a dump, -1 on an error message or malformed data, and 0 when the
// data is used up and more has to be received. Routes found before an error stay in the vector, so
// the caller must discard them.
int ParseNICRouteMessages(const void* data, size_t len, std::vector<NICSnapshotRoute>& routes)
{
    int remaining = static_cast<int>(std::min<size_t>(len, INT_MAX));
    const auto* h = static_cast<const struct nlmsghdr*>(data);
    for (; NlmsgFits(h, remaining); h = NLMSG_NEXT(h, remaining)) {
        if (h->nlmsg_type == NLMSG_DONE) return 1;
        if (h->nlmsg_type == NLMSG_ERROR) return -1;
        if (h->nlmsg_type == RTM_NEWROUTE)
            ParseRoute(static_cast<const struct rtmsg*>(NLMSG_DATA(h)), h->nlmsg_len - NLMSG_HDRLEN, routes);
    }
    // The aligned step can overshoot a last message without padding: 30 bytes left minus 32 gives
    // -2, which still counts as fully read. Bytes left over that form no message are an error.
    return remaining <= 0 ? 0 : -1;
}

namespace {

// Dumps the IPv4 routes of the calling thread's namespace and keeps the default routes.
bool ReadDefaultRoutes(std::vector<NICSnapshotRoute>& routes)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct sockaddr_nl local;
    memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return false;
    }
    socklen_t localLen = sizeof local;
    // Bound with port 0, the socket got its port from the kernel; it is read back here to
    // recognise the replies.
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &localLen);

    struct {
        struct nlmsghdr h;
        struct rtmsg r;
    } req;
    memset(&req, 0, sizeof req);
    // The 16-byte header plus 12 bytes of rtmsg give 28.
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.r);
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.r.rtm_family = AF_INET;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof kernel) < 0) {
        close(fd);
        return false;
    }

    std::vector<unsigned char> buf(64 * 1024);
    // Collected apart from the result, so that a dump that breaks off leaves the caller's routes
    // unchanged.
    std::vector<NICSnapshotRoute> found;
    int state = 0;
    while (state == 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // Waits up to five seconds for each datagram, not for the whole dump. A timeout leaves
        // state at 0 and ends in failure, while an interrupted wait starts again.
        const int ready = poll(&pfd, 1, 5000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        struct sockaddr_nl from;
        struct iovec iov = {buf.data(), buf.size()};
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = recvmsg(fd, &msg, 0);
        if (n < 0 && errno == EINTR) continue;
        // A datagram larger than the buffer arrives cut off, and its missing routes cannot be
        // recovered, so the dump is given up.
        if (n <= 0 || (msg.msg_flags & MSG_TRUNC) != 0) break;
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump
        // Every message of the answer carries our sequence number and port.
        bool ours = true;
        int left = static_cast<int>(n);
        for (const auto* h = reinterpret_cast<const struct nlmsghdr*>(buf.data()); NlmsgFits(h, left);
             h = NLMSG_NEXT(h, left))
            if (h->nlmsg_seq != req.h.nlmsg_seq || (h->nlmsg_pid != 0 && h->nlmsg_pid != local.nl_pid))
                ours = false;
        // One foreign message rejects the whole datagram, and the loop goes on waiting for the
        // real answer.
        if (!ours) continue;
        state = ParseNICRouteMessages(buf.data(), static_cast<size_t>(n), found);
    }
    close(fd);
    // Only the end marker proves that the list is complete.
    if (state != 1) return false;
    routes = std::move(found);
    return true;
}

}  // namespace

bool ReadNICSnapshot(NICSnapshot& snapshot)
{
    snapshot.links.clear();
    snapshot.defaultRoutes.clear();
    struct ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return false;
    NICSnapshotFromIfaddrs(head, snapshot, if_nametoindex);
    freeifaddrs(head);
    // Missing routes are no failure: links and addresses are still returned, and their Gateway
    // becomes 0.
    if (!ReadDefaultRoutes(snapshot.defaultRoutes)) snapshot.defaultRoutes.clear();
    return true;
}

// A result of 0 can mean a failed read as well as a machine without adapters other than loopback.
int GetNICList(NICInfoList& list)
{
    list.clear();
    NICSnapshot snapshot;
    if (!ReadNICSnapshot(snapshot)) return 0;
    return BuildNICList(snapshot, list);
}

int GetActiveNICList(NICInfoList& list)
{
    list.clear();
    NICInfoList all;
    // The count is not needed, because a failed read leaves the list empty and the loop adds
    // nothing.
    GetNICList(all);
    int count = 0;
    for (const _nicInfo& rec : all) {
        // Records from BuildNICList carry bIgnore 0, so here state decides. An active adapter with
        // two addresses counts twice.
        if (rec.state != 1 || rec.bIgnore != 0) continue;
        list.push_back(rec);
        ++count;
    }
    return count;
}

bool IsUsableNIC(const _nicInfo& nic) { return nic.state == 1 && nic.bIgnore == 0 && nic.ip != 0; }

int KeepUsableNICs(NICInfoList& list)
{
    list.remove_if([](const _nicInfo& rec) { return !IsUsableNIC(rec); });
    return static_cast<int>(list.size());
}

int GetUsableNICList(NICInfoList& list)
{
    GetActiveNICList(list);
    return KeepUsableNICs(list);
}
