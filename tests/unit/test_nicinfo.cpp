// Adapter list: records built from interface snapshots, getifaddrs chains turned into
// snapshots, default routes read out of rtnetlink messages, and record equality.
#include "nicinfo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// The result stays in network byte order, the form Dotted() hands back to inet_ntop, so a text
// survives the round trip through a record unchanged. The check is a non-fatal EXPECT because
// gtest's ASSERT macros return without a value and do not compile in a function that returns one.
uint32_t A(const char* text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

std::string Dotted(uint32_t v)
{
    // Expects network byte order, as A() produces. INET_ADDRSTRLEN covers the longest dotted quad
    // with its terminator, so inet_ntop has no reason to return null, which std::string could not
    // take.
    in_addr a{};
    a.s_addr = v;
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// "name state ip/mask gw mac" - one line per record, for readable comparisons.
std::string Line(const _nicInfo& r)
{
    // Six bytes print as 12 hex digits and 5 colons, 17 characters, so nothing is cut here.
    char mac[32];
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", r.mac[0], r.mac[1], r.mac[2], r.mac[3],
             r.mac[4], r.mac[5]);
    // strnlen keeps the read inside the field even for a record whose name has no terminator, such
    // as the 0xAB-filled one in RecordsFromSnapshots. The two flags add a suffix when they are not
    // zero, so an expected line without a suffix also states that both are zero.
    return std::string(r.name, strnlen(r.name, sizeof r.name)) + " " + std::to_string(r.state) + " " +
           Dotted(r.ip) + "/" + Dotted(r.mask) + " " + Dotted(r.Gateway) + " " + mac +
           (r.bIsMaster != 0 ? " master" : "") + (r.bIgnore != 0 ? " ignore" : "");
}

// Turning a list into texts lets one EXPECT_EQ check count, order and content together, and a
// failure prints readable records instead of raw bytes.
std::vector<std::string> Lines(const NICInfoList& list)
{
    std::vector<std::string> out;
    for (const _nicInfo& r : list) out.push_back(Line(r));
    return out;
}

// IFF_UP and IFF_RUNNING are the pair that yields state 1. The other two flags are there for
// realism: the "up" case below reaches state 1 without them.
constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;

// Builds one interface as the system would report it. Addresses are (ip, mask) pairs and keep the
// order given. The default MAC is not zero, so that a MAC which gets lost on the way shows up in
// the expected lines.
NICSnapshotLink Link(const char* name, unsigned index, unsigned flags,
                     std::vector<std::pair<const char*, const char*>> addrs = {},
                     std::vector<uint8_t> mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01})
{
    NICSnapshotLink l;
    l.name = name;
    l.index = index;
    l.flags = flags;
    // At most six bytes are copied. An empty vector leaves the link's own initial bytes, which the
    // case "a link without MAC keeps zeros" expects to be zeros.
    for (size_t i = 0; i < mac.size() && i < 6; ++i) l.mac[i] = mac[i];
    for (const auto& a : addrs) l.addrs.emplace_back(A(a.first), A(a.second));
    return l;
}

// A default route is reduced to the three values that gateway selection uses: the interface index
// it leaves through, the gateway, and the metric, where lower is better.
NICSnapshotRoute Route(unsigned ifIndex, const char* gw, uint32_t metric)
{
    return NICSnapshotRoute{ifIndex, A(gw), metric};
}

// One row of the table: the text shown on failure, the input, and the exact Line() texts in the
// order the list must have.
struct BuildCase {
    const char* what;
    NICSnapshot snapshot;
    std::vector<std::string> expected;
};

// Longer than the 47 characters a record's name can hold, to force a cut. BuildCases() is a
// function and not a global table, so this string is initialized before it is read.
const std::string kName60(60, 'n');

std::vector<BuildCase> BuildCases()
{
    // In the gateway case eth0 has routes with metrics 100, 50, 50 and 1. The one with metric 1
    // has a zero gateway and does not count, and of the two with 50 the first listed wins, giving
    // the .50 gateway. The route of eth2 has the highest metric a uint32_t can hold and must still
    // be found, so that value cannot serve as a marker for "no route yet". Index 0 means unknown:
    // "odd" sorts behind eth0, and the route with index 0 must not be matched to it.
    return {
        {"interfaces come in index order, whatever order the system lists them in",
         {{Link("eth2", 5, kUpRunning, {{"10.0.5.1", "255.255.255.0"}}),
           Link("eth0", 2, kUpRunning, {{"10.0.2.1", "255.255.255.0"}}),
           Link("wlan0", 3, kUpRunning, {{"10.0.3.1", "255.255.0.0"}})},
          {}},
         {"eth0 1 10.0.2.1/255.255.255.0 0.0.0.0 02:00:00:00:00:01",
          "wlan0 1 10.0.3.1/255.255.0.0 0.0.0.0 02:00:00:00:00:01",
          "eth2 1 10.0.5.1/255.255.255.0 0.0.0.0 02:00:00:00:00:01"}},
        {"several addresses: one record each, kernel order kept, adapter fields repeated",
         {{Link("eth0", 2, kUpRunning,
                {{"192.168.7.9", "255.255.255.0"}, {"10.1.0.1", "255.0.0.0"}, {"172.16.0.1", "255.255.0.0"}},
                {0xa4, 0xbb, 0x6d, 0x01, 0x02, 0x03})},
          {Route(2, "192.168.7.1", 0)}},
         {"eth0 1 192.168.7.9/255.255.255.0 192.168.7.1 a4:bb:6d:01:02:03",
          "eth0 1 10.1.0.1/255.0.0.0 192.168.7.1 a4:bb:6d:01:02:03",
          "eth0 1 172.16.0.1/255.255.0.0 192.168.7.1 a4:bb:6d:01:02:03"}},
        {"an interface without IPv4 gives one record with address 0",
         {{Link("eth1", 3, kUpRunning)}, {}},
         {"eth1 1 0.0.0.0/0.0.0.0 0.0.0.0 02:00:00:00:00:01"}},
        {"up needs both IFF_UP and IFF_RUNNING",
         {{Link("down", 2, IFF_BROADCAST, {{"10.0.0.1", "255.255.255.0"}}),
           Link("nocarrier", 3, IFF_UP | IFF_BROADCAST, {{"10.0.1.1", "255.255.255.0"}}),
           Link("runonly", 4, IFF_RUNNING, {{"10.0.2.1", "255.255.255.0"}}),
           Link("up", 5, IFF_UP | IFF_RUNNING, {{"10.0.3.1", "255.255.255.0"}})},
          {}},
         {"down 0 10.0.0.1/255.255.255.0 0.0.0.0 02:00:00:00:00:01",
          "nocarrier 0 10.0.1.1/255.255.255.0 0.0.0.0 02:00:00:00:00:01",
          "runonly 0 10.0.2.1/255.255.255.0 0.0.0.0 02:00:00:00:00:01",
          "up 1 10.0.3.1/255.255.255.0 0.0.0.0 02:00:00:00:00:01"}},
        {"loopback is left out",
         {{Link("lo", 1, IFF_UP | IFF_RUNNING | IFF_LOOPBACK, {{"127.0.0.1", "255.0.0.0"}}, {}),
           Link("eth0", 2, kUpRunning, {{"10.0.0.1", "255.255.255.0"}})},
          {Route(1, "127.0.0.2", 0)}},
         {"eth0 1 10.0.0.1/255.255.255.0 0.0.0.0 02:00:00:00:00:01"}},
        {"gateway: the lowest metric through this interface, first listed among equals",
         {{Link("eth0", 2, kUpRunning, {{"10.0.0.1", "255.255.255.0"}}),
           Link("eth1", 3, kUpRunning, {{"10.0.1.1", "255.255.255.0"}}),
           Link("eth2", 4, kUpRunning, {{"10.0.2.1", "255.255.255.0"}})},
          {Route(2, "10.0.0.100", 100), Route(3, "10.0.1.1", 0), Route(2, "10.0.0.50", 50),
           Route(2, "10.0.0.51", 50), Route(2, "0.0.0.0", 1), Route(4, "10.0.2.254", 4294967295u)}},
         {"eth0 1 10.0.0.1/255.255.255.0 10.0.0.50 02:00:00:00:00:01",
          "eth1 1 10.0.1.1/255.255.255.0 10.0.1.1 02:00:00:00:00:01",
          "eth2 1 10.0.2.1/255.255.255.0 10.0.2.254 02:00:00:00:00:01"}},
        {"a link whose index is unknown comes last and gets no gateway",
         {{Link("odd", 0, kUpRunning), Link("eth0", 2, kUpRunning)}, {Route(0, "10.9.9.9", 0)}},
         {"eth0 1 0.0.0.0/0.0.0.0 0.0.0.0 02:00:00:00:00:01",
          "odd 1 0.0.0.0/0.0.0.0 0.0.0.0 02:00:00:00:00:01"}},
        {"names are cut to 47 characters; a link without MAC keeps zeros",
         {{Link(kName60.c_str(), 2, kUpRunning, {}, {}),
           Link(std::string(47, 'x').c_str(), 3, 0, {}, {})},
          {}},
         {std::string(47, 'n') + " 1 0.0.0.0/0.0.0.0 0.0.0.0 00:00:00:00:00:00",
          std::string(47, 'x') + " 0 0.0.0.0/0.0.0.0 0.0.0.0 00:00:00:00:00:00"}},
        {"nothing but loopback: empty list", {{Link("lo", 1, IFF_UP | IFF_RUNNING | IFF_LOOPBACK)}, {}}, {}},
    };
}

TEST(NICInfoBuild, RecordsFromSnapshots)
{
    for (const BuildCase& c : BuildCases()) {
        SCOPED_TRACE(c.what);
        NICInfoList list;
        // The list starts with a record of 0xAB bytes. If BuildNICList appended instead of
        // replacing, both the count and the lines would differ from the expectation.
        _nicInfo stale;
        memset(&stale, 0xAB, sizeof stale);
        list.push_back(stale);  // old records must go
        // The return value is the number of records, not of interfaces: an interface with three
        // addresses counts three times.
        const int n = BuildNICList(c.snapshot, list);
        EXPECT_EQ(n, static_cast<int>(list.size()));
        EXPECT_EQ(Lines(list), c.expected);
    }
}

TEST(NICInfoBuild, RecordBytesAreZeroFilled)
{
    // Every byte that no field value sets is zero: the tail of name and both flags.
    NICSnapshot snap;
    // The long name has index 2 and the short one index 3, so front() and back() below are known
    // records. Both carry state 1, which leaves name and flags as the fields under test.
    snap.links.push_back(Link(kName60.c_str(), 2, kUpRunning, {{"10.0.0.1", "255.255.255.0"}}));
    snap.links.push_back(Link("e", 3, kUpRunning));
    NICInfoList list;
    ASSERT_EQ(BuildNICList(snap, list), 2);

    const _nicInfo& longName = list.front();
    EXPECT_EQ(std::string(longName.name, 47), std::string(47, 'n'));
    // The field has 48 bytes: 47 characters of the cut name, and the last byte reserved for the
    // terminator.
    EXPECT_EQ(longName.name[47], '\0');

    const _nicInfo& shortName = list.back();
    // The initializer sets the first byte and the language zeroes the other 47. Comparing the
    // whole array therefore checks the tail behind the terminator as well, which a string
    // comparison would not see.
    const char expectName[48] = {'e'};
    EXPECT_EQ(memcmp(shortName.name, expectName, sizeof expectName), 0);
    for (const _nicInfo& r : list) {
        EXPECT_EQ(r.bIsMaster, 0);
        EXPECT_EQ(r.bIgnore, 0);
    }
}

// ---- getifaddrs chains ----

// Owns a hand-made getifaddrs chain.
class FakeIfaddrs {
public:
    // Adds a link-level entry. The length field takes the full size of hw, so a reader sees 8 for
    // an eight-byte address and has to limit its own copy to the six bytes a record holds.
    void Packet(const char* name, unsigned flags, int index, std::vector<uint8_t> hw)
    {
        sockaddr_ll& ll = m_ll.emplace_back();
        memset(&ll, 0, sizeof ll);
        ll.sll_family = AF_PACKET;
        ll.sll_ifindex = index;
        ll.sll_halen = static_cast<unsigned char>(hw.size());
        memset(ll.sll_addr, 0xEE, sizeof ll.sll_addr);  // bytes past the length are not the MAC
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes. The minimum keeps the copy inside sll_addr.
        if (!hw.empty()) memcpy(ll.sll_addr, hw.data(), std::min(hw.size(), sizeof ll.sll_addr));
        Add(name, flags, reinterpret_cast<sockaddr*>(&ll), nullptr);
    }
    // Makes an entry whose ifa_addr is null, which getifaddrs permits. A reader has to test the
    // pointer before it looks at the address family.
    void NoAddress(const char* name, unsigned flags) { Add(name, flags, nullptr, nullptr); }
    void Inet(const char* label, unsigned flags, const char* ip, const char* mask)
    {
        // The address pointer is taken before the mask is stored in the same deque. That works
        // because growing a deque at its end does not move the elements already there.
        sockaddr* a = In(ip);
        Add(label, flags, a, mask != nullptr ? In(mask) : nullptr);
    }
    // An entry of another family for an interface that also has IPv4. It must neither add a record
    // nor disturb the IPv4 ones, which the expected lists show by not mentioning it.
    void Inet6(const char* name, unsigned flags)
    {
        sockaddr_in6& a = m_in6.emplace_back();
        memset(&a, 0, sizeof a);
        a.sin6_family = AF_INET6;
        a.sin6_addr.s6_addr[15] = 1;
        Add(name, flags, reinterpret_cast<sockaddr*>(&a), nullptr);
    }
    const ifaddrs* Head()
    {
        // The links are set here, once all entries exist. The last entry keeps the null ifa_next
        // it got from memset, which ends the chain. Writing the condition as i + 1 < size() avoids
        // the wrap that size() - 1 would give on an empty chain. Calling this again sets the same
        // links, and the test does so.
        for (size_t i = 0; i + 1 < m_entries.size(); ++i) m_entries[i].ifa_next = &m_entries[i + 1];
        return m_entries.empty() ? nullptr : &m_entries.front();
    }

private:
    sockaddr* In(const char* text)
    {
        sockaddr_in& a = m_in.emplace_back();
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = A(text);
        return reinterpret_cast<sockaddr*>(&a);
    }
    void Add(const char* name, unsigned flags, sockaddr* addr, sockaddr* mask)
    {
        m_names.emplace_back(name);
        ifaddrs& e = m_entries.emplace_back();
        // Zeroing the entry also sets ifa_next to null, on which the end of the chain in Head()
        // depends.
        memset(&e, 0, sizeof e);
        // Points into the string object held by the deque. A short string may keep its characters
        // inside the object itself, so the object must not move for as long as the chain is used.
        e.ifa_name = &m_names.back()[0];
        e.ifa_flags = flags;
        e.ifa_addr = addr;
        e.ifa_netmask = mask;
    }
    // All five containers are deques because the entries hold raw pointers into the others:
    // appending to a deque leaves references to existing elements valid, whereas a growing vector
    // would move them.
    std::deque<std::string> m_names;
    std::deque<sockaddr_ll> m_ll;
    std::deque<sockaddr_in> m_in;
    std::deque<sockaddr_in6> m_in6;
    std::deque<ifaddrs> m_entries;
};

// Takes the place of if_nametoindex and, like it, returns 0 for an unknown name. "weird" is given
// index 4, the index of ib0, so its address can reach a link by number although no link has that
// name.
unsigned FakeIndex(const char* name)
{
    if (strcmp(name, "tun0") == 0) return 9;
    if (strcmp(name, "weird") == 0) return 4;
    return 0;
}

TEST(NICInfoIfaddrs, ChainToRecords)
{
    // Shaped like glibc's answer: link entries first (in kernel order, not index order), then
    // the addresses, labelled as the kernel labels them.
    FakeIfaddrs f;
    f.Packet("lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, 1, {0, 0, 0, 0, 0, 0});
    f.Packet("eth1", IFF_UP | IFF_BROADCAST, 3, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    f.Packet("eth0", kUpRunning, 2, {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee});
    f.NoAddress("tun0", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT);           // no hardware address
    f.Packet("ib0", kUpRunning, 4, {1, 2, 3, 4, 5, 6, 7, 8});                // longer than six
    f.Packet("veth9", kUpRunning, 10, {});                                  // zero-length address
    f.Inet("lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0");
    f.Inet("eth0", kUpRunning, "10.0.0.1", "255.255.255.0");
    f.Inet("eth0:1", kUpRunning, "10.0.1.1", "255.255.0.0");                 // alias label
    f.Inet("eth0", kUpRunning, "10.0.2.1", nullptr);                         // no mask given
    f.Inet6("eth0", kUpRunning);
    f.Inet("tun0", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT, "10.8.0.1", "255.255.255.255");
    f.Inet("weird", kUpRunning, "10.4.0.1", "255.255.255.0");                // label naming no link
    f.Inet("gone:3", kUpRunning, "10.5.0.1", "255.255.255.0");               // no such link at all

    NICSnapshot snap;
    // This link must be gone after the conversion, which replaces the links already in the
    // snapshot.
    snap.links.push_back(Link("stale", 99, kUpRunning));
    NICSnapshotFromIfaddrs(f.Head(), snap, FakeIndex);
    // The routes are set after the conversion and reused below. The second conversion has to leave
    // them alone, since the same eth0 gateway is expected again.
    snap.defaultRoutes = {Route(2, "10.0.0.254", 0), Route(9, "10.8.0.5", 10)};
    NICInfoList list;
    BuildNICList(snap, list);
    // The order follows the indexes 2, 3, 4, 9 and 10, not the order of the chain. eth1 lacks
    // IFF_RUNNING and has state 0. ib0 keeps the first six of its eight bytes and receives the
    // address labelled "weird" through index 4. The address without a mask gets mask 0. lo and the
    // address of "gone:3" do not appear.
    const std::vector<std::string> expected = {
        "eth0 1 10.0.0.1/255.255.255.0 10.0.0.254 02:aa:bb:cc:dd:ee",
        "eth0 1 10.0.1.1/255.255.0.0 10.0.0.254 02:aa:bb:cc:dd:ee",
        "eth0 1 10.0.2.1/0.0.0.0 10.0.0.254 02:aa:bb:cc:dd:ee",
        "eth1 0 0.0.0.0/0.0.0.0 0.0.0.0 02:11:22:33:44:55",
        "ib0 1 10.4.0.1/255.255.255.0 0.0.0.0 01:02:03:04:05:06",
        "tun0 1 10.8.0.1/255.255.255.255 10.8.0.5 00:00:00:00:00:00",
        "veth9 1 0.0.0.0/0.0.0.0 0.0.0.0 00:00:00:00:00:00",
    };
    EXPECT_EQ(Lines(list), expected);

    // Without a resolver the link without hardware address has no index (last, no gateway) and
    // the address whose label names no link is dropped.
    NICSnapshotFromIfaddrs(f.Head(), snap, nullptr);
    BuildNICList(snap, list);
    // tun0 keeps its address, because the label equals the link's name, but with index 0 it sorts
    // behind veth9 and the route for index 9 no longer finds it. ib0 falls back to a record with
    // address 0. The eth0:1 address still belongs to eth0, so aliases must be matched without a
    // resolver.
    const std::vector<std::string> unresolved = {
        "eth0 1 10.0.0.1/255.255.255.0 10.0.0.254 02:aa:bb:cc:dd:ee",
        "eth0 1 10.0.1.1/255.255.0.0 10.0.0.254 02:aa:bb:cc:dd:ee",
        "eth0 1 10.0.2.1/0.0.0.0 10.0.0.254 02:aa:bb:cc:dd:ee",
        "eth1 0 0.0.0.0/0.0.0.0 0.0.0.0 02:11:22:33:44:55",
        "ib0 1 0.0.0.0/0.0.0.0 0.0.0.0 01:02:03:04:05:06",
        "veth9 1 0.0.0.0/0.0.0.0 0.0.0.0 00:00:00:00:00:00",
        "tun0 1 10.8.0.1/255.255.255.255 0.0.0.0 00:00:00:00:00:00",
    };
    EXPECT_EQ(Lines(list), unresolved);

    // A null chain is a valid, empty answer: the links of the earlier conversion must be cleared,
    // not kept.
    NICSnapshotFromIfaddrs(nullptr, snap, FakeIndex);
    EXPECT_TRUE(snap.links.empty());
}

// ---- rtnetlink route messages ----

// Builds a buffer of netlink messages.
class NlBuffer {
public:
    // Starts an RTM_NEWROUTE message.
    void Route(uint8_t dstLen, uint8_t table, uint8_t type = RTN_UNICAST, uint8_t family = AF_INET,
               uint32_t flags = 0)
    {
        // Opens the message; the attribute calls that follow extend it until the next Begin(). The
        // order of calls therefore matters: U32(), Addr() and Multipath() belong to the latest
        // Route().
        Begin(RTM_NEWROUTE);
        rtmsg r{};
        r.rtm_family = family;
        r.rtm_dst_len = dstLen;
        r.rtm_table = table;
        r.rtm_type = type;
        r.rtm_flags = flags;
        Put(&r, sizeof r);
    }
    // Numbers such as index, metric and table travel in host byte order, while Addr() writes
    // network byte order, so the two are not interchangeable.
    void U32(uint16_t type, uint32_t v) { Attr(type, &v, 4); }
    void Addr(uint16_t type, const char* ip)
    {
        const uint32_t v = A(ip);
        Attr(type, &v, 4);
    }
    // RTA_MULTIPATH with (ifindex, gateway) next hops.
    void Multipath(std::vector<std::pair<int, const char*>> hops)
    {
        std::vector<uint8_t> body;
        for (const auto& h : hops) {
            rtnexthop nh{};
            // A next hop carries its own nested attributes, and its length covers them: 8 bytes of
            // rtnexthop and 8 for the gateway attribute make 16. As that is a multiple of four,
            // hops can follow one another without padding.
            nh.rtnh_len = sizeof nh + RTA_LENGTH(4);
            nh.rtnh_ifindex = h.first;
            rtattr a{};
            a.rta_len = RTA_LENGTH(4);
            a.rta_type = RTA_GATEWAY;
            const uint32_t gw = A(h.second);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&nh);
            body.insert(body.end(), p, p + sizeof nh);
            p = reinterpret_cast<const uint8_t*>(&a);
            body.insert(body.end(), p, p + sizeof a);
            p = reinterpret_cast<const uint8_t*>(&gw);
            body.insert(body.end(), p, p + 4);
        }
        Attr(RTA_MULTIPATH, body.data(), body.size());
    }
    // Ends a dump. The parser is expected to report this message with 1, where a buffer without it
    // gives 0.
    void Done() { Begin(NLMSG_DONE); int zero = 0; Put(&zero, sizeof zero); }
    void Error() { Begin(NLMSG_ERROR); nlmsgerr e{}; e.error = -EBUSY; Put(&e, sizeof e); }
    std::vector<uint8_t>& Bytes() { return m_buf; }

private:
    void Begin(uint16_t type)
    {
        // An offset and not a pointer, since every append may reallocate the buffer.
        m_msg = m_buf.size();
        nlmsghdr h{};
        h.nlmsg_type = type;
        Put(&h, sizeof h);
    }
    void Attr(uint16_t type, const void* data, size_t len)
    {
        rtattr a{};
        // The attribute's length counts its header and payload but not the padding after it: a
        // 4-byte value gives 8.
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        a.rta_type = type;
        Put(&a, sizeof a);
        Put(data, len);
    }
    void Put(const void* data, size_t len)
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        m_buf.insert(m_buf.end(), p, p + len);
        // Each piece is padded to four bytes, so the next header starts aligned, as netlink
        // requires.
        m_buf.resize(NLMSG_ALIGN(m_buf.size()), 0);
        // The length is rewritten after every append, so the message is complete at any moment
        // without a closing call. With a 16-byte header and a 12-byte rtmsg it reads 28, and one
        // U32 attribute raises it to 36.
        reinterpret_cast<nlmsghdr*>(&m_buf[m_msg])->nlmsg_len = static_cast<uint32_t>(m_buf.size() - m_msg);
    }
    std::vector<uint8_t> m_buf;
    size_t m_msg = 0;
};

std::vector<std::string> RouteLines(const std::vector<NICSnapshotRoute>& routes)
{
    std::vector<std::string> out;
    for (const NICSnapshotRoute& r : routes)
        out.push_back(std::to_string(r.ifIndex) + " " + Dotted(r.gateway) + " " + std::to_string(r.metric));
    return out;
}

TEST(NICInfoRoutes, DefaultRoutesOfTheMainTable)
{
    // Nine messages, of which three qualify. A route counts when it is IPv4, unicast, in the main
    // table, has prefix length 0 and names a gateway. The rejected messages are there to break one
    // or more of these conditions.
    NlBuffer b;
    b.Route(0, RT_TABLE_MAIN);  // default via 10.0.0.1 dev 3 metric 100
    b.U32(RTA_TABLE, RT_TABLE_MAIN);
    b.U32(RTA_PRIORITY, 100);
    b.Addr(RTA_GATEWAY, "10.0.0.1");
    b.U32(RTA_OIF, 3);
    b.Route(24, RT_TABLE_MAIN);  // 10.0.0.0/24 dev 3: not a default route
    b.Addr(RTA_DST, "10.0.0.0");
    b.Addr(RTA_GATEWAY, "10.0.0.9");
    b.U32(RTA_OIF, 3);
    b.Route(0, RT_TABLE_MAIN);  // default dev 4 (no gateway)
    b.U32(RTA_OIF, 4);
    b.Route(0, RT_TABLE_COMPAT);  // table 1000, shown as compat in the header
    // The header's table field has 8 bits and cannot hold 1000, so the real number comes in this
    // attribute, which has to take precedence over the header.
    b.U32(RTA_TABLE, 1000);
    b.Addr(RTA_GATEWAY, "10.0.0.2");
    b.U32(RTA_OIF, 3);
    b.Route(0, RT_TABLE_LOCAL, RTN_LOCAL);
    b.Addr(RTA_GATEWAY, "10.0.0.3");
    b.U32(RTA_OIF, 3);
    b.Route(0, RT_TABLE_MAIN, RTN_UNREACHABLE);
    b.U32(RTA_PRIORITY, 1);
    b.Route(0, RT_TABLE_MAIN, RTN_UNICAST, AF_INET6);
    b.Addr(RTA_GATEWAY, "10.0.0.4");
    b.U32(RTA_OIF, 3);
    b.Route(0, RT_TABLE_MAIN);  // multipath: one entry per next hop, with the route's metric
    b.U32(RTA_PRIORITY, 7);
    // The metric 7 stands once on the route, outside the hops, and has to be copied to both
    // resulting entries.
    b.Multipath({{5, "10.5.0.1"}, {6, "10.6.0.1"}});
    b.Route(0, RT_TABLE_MAIN);  // no metric attribute: metric 0
    b.U32(RTA_OIF, 8);
    b.Addr(RTA_GATEWAY, "10.8.0.1");

    std::vector<NICSnapshotRoute> routes;
    // 0 means the buffer was read but the dump is not finished, so a caller has more to receive.
    EXPECT_EQ(ParseNICRouteMessages(b.Bytes().data(), b.Bytes().size(), routes), 0);
    const std::vector<std::string> expected = {"3 10.0.0.1 100", "5 10.5.0.1 7", "6 10.6.0.1 7", "8 10.8.0.1 0"};
    EXPECT_EQ(RouteLines(routes), expected);

    b.Done();
    // Emptied so that the second comparison sees just what the second parse delivers.
    routes.clear();
    EXPECT_EQ(ParseNICRouteMessages(b.Bytes().data(), b.Bytes().size(), routes), 1);
    EXPECT_EQ(RouteLines(routes), expected);
}

TEST(NICInfoRoutes, ErrorsAndDamagedBuffers)
{
    std::vector<NICSnapshotRoute> routes;
    {
        NlBuffer b;
        b.Error();
        EXPECT_EQ(ParseNICRouteMessages(b.Bytes().data(), b.Bytes().size(), routes), -1);
    }
    {
        // A message longer than the buffer that holds it.
        NlBuffer b;
        b.Route(0, RT_TABLE_MAIN);
        b.Addr(RTA_GATEWAY, "10.0.0.1");
        b.U32(RTA_OIF, 3);
        // The message is 16 + 12 + 8 + 8 = 44 bytes long and says so in its header, but 40 bytes
        // are handed over. The 3-byte call below cannot even hold a message header.
        std::vector<uint8_t> cut(b.Bytes().begin(), b.Bytes().end() - 4);
        EXPECT_EQ(ParseNICRouteMessages(cut.data(), cut.size(), routes), -1);
        EXPECT_EQ(ParseNICRouteMessages(b.Bytes().data(), 3, routes), -1);
    }
    {
        // Attributes and next hops whose lengths point past their container are not followed.
        NlBuffer b;
        b.Route(0, RT_TABLE_MAIN);
        b.U32(RTA_OIF, 3);
        b.Multipath({{5, "10.5.0.1"}});
        b.Addr(RTA_GATEWAY, "10.0.0.1");
        std::vector<uint8_t>& bytes = b.Bytes();
        // Offset of the first attribute: 16 bytes of message header and 12 of rtmsg give 28. The
        // RTA_OIF attribute takes 8, so the multipath attribute starts at 36 and its first hop,
        // behind a 4-byte attribute header, at 40.
        const size_t attrs = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
        const size_t mp = attrs + RTA_LENGTH(4);                   // the RTA_MULTIPATH attribute
        auto* nh = reinterpret_cast<rtnexthop*>(&bytes[mp + RTA_LENGTH(0)]);
        nh->rtnh_len = 200;                                        // longer than its attribute
        std::vector<NICSnapshotRoute> got;
        // Damage inside one message is no error of the buffer: the result stays 0 and the route is
        // simply not reported.
        EXPECT_EQ(ParseNICRouteMessages(bytes.data(), bytes.size(), got), 0);
        EXPECT_EQ(RouteLines(got), std::vector<std::string>{});   // multipath wins; its hop is bad
        // Less than the 8 bytes of the rtnexthop header itself. A walk that trusted such a length
        // would take its next step inside the same hop.
        nh->rtnh_len = 4;                                          // shorter than a next hop
        EXPECT_EQ(ParseNICRouteMessages(bytes.data(), bytes.size(), got), 0);
        EXPECT_TRUE(got.empty());
        // 65520 bytes reach far beyond the message. Since this is the first attribute, nothing
        // behind it can be located, so the gateway further on must not be found either.
        reinterpret_cast<rtattr*>(&bytes[attrs])->rta_len = 0xFFF0;  // first attribute too long
        EXPECT_EQ(ParseNICRouteMessages(bytes.data(), bytes.size(), got), 0);
        EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(ParseNICRouteMessages(nullptr, 0, routes), 0);
}

// ---- record equality ----

TEST(NICInfoRecord, EqualityLooksAtEveryField)
{
    _nicInfo base;
    // Clears the padding and the tail of name too, so the copies made below differ from this
    // record just by the change applied to them.
    memset(&base, 0, sizeof base);
    base.state = 1;
    strcpy(base.name, "eth0");
    base.ip = A("10.0.0.1");
    base.mask = A("255.255.255.0");
    base.Gateway = A("10.0.0.254");
    // The second byte is zero on purpose: a comparison that treats the address as a C string would
    // stop there and miss the changes to the later bytes.
    const uint8_t mac[6] = {0x02, 0x00, 0x11, 0x22, 0x33, 0x44};
    memcpy(base.mac, mac, 6);

    struct Change {
        const char* what;
        void (*apply)(_nicInfo&);
        bool equal;
    };
    // Each row alters a copy of the base record in one place. "eth0.5" begins with the whole base
    // name, so a comparison limited to the shorter length would wrongly call the two equal.
    const Change changes[] = {
        {"nothing", [](_nicInfo&) {}, true},
        {"bytes after the name's end", [](_nicInfo& r) { r.name[20] = 'x'; }, true},
        {"state", [](_nicInfo& r) { r.state = 0; }, false},
        {"name", [](_nicInfo& r) { r.name[3] = '1'; }, false},
        {"name longer", [](_nicInfo& r) { strcpy(r.name, "eth0.5"); }, false},
        {"ip", [](_nicInfo& r) { r.ip ^= 1u << 24; }, false},
        {"mask", [](_nicInfo& r) { r.mask = 0; }, false},
        {"Gateway", [](_nicInfo& r) { r.Gateway = 0; }, false},
        {"MAC byte 1, a zero", [](_nicInfo& r) { r.mac[1] = 9; }, false},
        {"MAC byte 3 (after a zero byte)", [](_nicInfo& r) { r.mac[3] = 9; }, false},
        {"MAC byte 5", [](_nicInfo& r) { r.mac[4] = 9; }, false},
        {"MAC byte 6", [](_nicInfo& r) { r.mac[5] = 9; }, false},
        {"bIsMaster", [](_nicInfo& r) { r.bIsMaster = 1; }, false},
        {"bIgnore", [](_nicInfo& r) { r.bIgnore = 1; }, false},
    };
    for (const Change& c : changes) {
        _nicInfo other = base;
        c.apply(other);
        // Asked from both sides, and with != as well, so that the operators cannot disagree with
        // each other.
        EXPECT_EQ(base == other, c.equal) << c.what;
        EXPECT_EQ(other == base, c.equal) << c.what;
        EXPECT_EQ(base != other, !c.equal) << c.what;
    }

    // Lists compare position by position: a swap is a change.
    _nicInfo second = base;
    strcpy(second.name, "eth1");
    NICInfoList a = {base, second};
    NICInfoList b = {second, base};
    EXPECT_FALSE(a == b);
    b.reverse();
    EXPECT_TRUE(a == b);
}

// ---- the live system ----

TEST(NICInfoSystem, ListsOfThisMachineAreConsistent)
{
    NICInfoList all;
    _nicInfo stale;
    memset(&stale, 0x5A, sizeof stale);
    all.push_back(stale);
    const int n = GetNICList(all);
    ASSERT_EQ(n, static_cast<int>(all.size()));
    // This list also starts with a stale record, to show that the second function replaces the
    // content too.
    NICInfoList up = {stale};
    const int m = GetActiveNICList(up);
    ASSERT_EQ(m, static_cast<int>(up.size()));

    // The up list is the full list without its down records, in the same order (the system may
    // change between the two reads, so only check when the full list is the same again).
    NICInfoList again;
    GetNICList(again);
    if (again != all) GTEST_SKIP() << "the interfaces changed during the test";
    NICInfoList expected;
    // The expected list is derived from the full one instead of being written down, as the
    // adapters differ from machine to machine.
    for (const _nicInfo& r : all)
        if (r.state == 1) expected.push_back(r);
    EXPECT_EQ(Lines(up), Lines(expected));
    for (const _nicInfo& r : all) {
        EXPECT_NE(std::string(r.name), "lo");
        EXPECT_EQ(r.name[sizeof r.name - 1], '\0');
        // The name in the record must still be one the kernel knows, so it can be used in later
        // calls by name.
        EXPECT_NE(if_nametoindex(r.name), 0u) << r.name;
    }
}

// The adapters that sockets are made for: up, not set aside, with an address; the rest keep
// their order.
TEST(NICInfoUsable, OnlyUpRecordsWithAnAddressRemainInOrder)
{
    struct Rec {
        const char* name;
        uint32_t state;
        const char* ip;
        uint8_t ignore;
        bool usable;
    };
    const Rec recs[] = {
        {"veth0", 1, "0.0.0.0", 0, false},       // up bridge or bond port without an address
        {"eth0", 1, "10.1.0.2", 0, true},
        {"eth1", 0, "10.2.0.2", 0, false},       // down
        {"eth2", 1, "10.3.0.2", 1, false},       // set aside
        {"br0", 1, "0.0.0.0", 0, false},
        {"eth3", 1, "10.4.0.2", 0, true},
        {"eth3", 1, "10.4.1.2", 0, true},        // second address of the same adapter
    };
    NICInfoList list;
    std::vector<std::string> expected;
    for (const Rec& r : recs) {
        _nicInfo n;
        memset(&n, 0, sizeof n);
        snprintf(n.name, sizeof n.name, "%s", r.name);
        n.state = r.state;
        n.ip = A(r.ip);
        n.bIgnore = r.ignore;
        // The predicate is checked on the single record first. KeepUsableNICs below must then
        // reach the same verdict for the whole list.
        EXPECT_EQ(r.usable, IsUsableNIC(n)) << r.name << " " << r.ip;
        list.push_back(n);
        if (r.usable) expected.push_back(Line(n));
    }
    // The three survivors are eth0 and both records of eth3: the filter works per address and does
    // not merge records of one adapter.
    EXPECT_EQ(3, KeepUsableNICs(list));
    EXPECT_EQ(expected, Lines(list));

    // The system's list: the up list without its address-less records.
    NICInfoList up, usable;
    GetActiveNICList(up);
    const int n = GetUsableNICList(usable);
    ASSERT_EQ(n, static_cast<int>(usable.size()));
    // The up list is read before and after the usable list. Equal readings on both sides make it
    // reasonable to compare the one in between.
    NICInfoList again;
    GetActiveNICList(again);
    if (again != up) GTEST_SKIP() << "the interfaces changed during the test";
    // Applying the filter to the up list by hand must give what GetUsableNICList delivered in one
    // call.
    KeepUsableNICs(up);
    EXPECT_EQ(Lines(up), Lines(usable));
}

}  // namespace
