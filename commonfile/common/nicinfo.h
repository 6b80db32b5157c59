// The list of local network adapters with their IPv4 addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

struct ifaddrs;

// One IPv4 address of one adapter. Addresses are 32-bit in network byte order.
struct _nicInfo {
    uint32_t state;     // 1 = up (administratively up and running), 0 = down
    char name[48];      // interface name, at most 47 characters, zero-ended, rest zero
    uint32_t ip;        // this record's IPv4 address (0 for an adapter without IPv4)
    uint32_t mask;      // its subnet mask
    uint32_t Gateway;   // the adapter's default gateway, 0 when none
    uint8_t mac[6];     // hardware address, zeros when the link has none
    uint8_t bIsMaster;  // always 0 in records built here
    uint8_t bIgnore;    // always 0 in records built here; set: left out of the up list

    // Field by field: state, name (as text), mask, ip, Gateway, all six MAC bytes, bIsMaster,
    // bIgnore.
    bool operator==(const _nicInfo& other) const;
    bool operator!=(const _nicInfo& other) const { return !(*this == other); }
};
static_assert(sizeof(_nicInfo) == 72, "_nicInfo must keep its natural 72-byte layout");

// Records in the order they were made: interfaces by index, each one's addresses in kernel order.
typedef std::list<_nicInfo> NICInfoList;

// Empties `list` and fills it with one record per IPv4 address of every interface except
// loopback (one record with address 0 for an interface without IPv4). Returns the number of
// records; 0 with an empty list when the interfaces cannot be read.
int GetNICList(NICInfoList& list);
// Empties `list` and fills it with the records of GetNICList whose state is 1 and bIgnore 0,
// in the same order. Returns their number.
int GetActiveNICList(NICInfoList& list);

// The adapters that sockets are made for. A record without an IPv4 address (bridge and bond
// member ports, veths and tunnels are often up with none) can neither send nor receive, so it
// takes no socket and no place where only the first adapters are used.
// A record that is up (state 1), not ignored and has an IPv4 address.
bool IsUsableNIC(const _nicInfo& nic);
// Removes every record of `list` that IsUsableNIC refuses, keeping the order. Returns the number
// left.
int KeepUsableNICs(NICInfoList& list);
// GetActiveNICList without the records that have no IPv4 address, in the same order. Returns
// their number.
int GetUsableNICList(NICInfoList& list);

// ---- Building blocks of the two calls above (pure, apart from ReadNICSnapshot). ----

// One link as the system lists it.
struct NICSnapshotLink {
    std::string name;                  // interface name
    unsigned int index = 0;            // interface index; 0 when unknown
    unsigned int flags = 0;            // IFF_* flags
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    std::vector<std::pair<uint32_t, uint32_t>> addrs;  // IPv4 address and mask, network order,
                                                       // in kernel order
};

// One IPv4 default route of the main table.
struct NICSnapshotRoute {
    unsigned int ifIndex = 0;  // output interface
    uint32_t gateway = 0;      // network order
    uint32_t metric = 0;
};

struct NICSnapshot {
    std::vector<NICSnapshotLink> links;          // any order
    std::vector<NICSnapshotRoute> defaultRoutes; // kernel order
};

// Turns a snapshot into records (empties `list` first): loopback left out, interfaces in
// index order (unknown index last), one record per address or one with address 0, up when both
// IFF_UP and IFF_RUNNING are set, gateway of the lowest-metric default route through the
// interface (the first listed among equal metrics), names cut to 47 characters. Returns the
// number of records.
int BuildNICList(const NICSnapshot& snapshot, NICInfoList& list);

// Collects the links and IPv4 addresses of a getifaddrs chain into `snapshot.links` (replacing
// them). Links come from the AF_PACKET entries (and entries without an address); an address
// labelled "eth0:1" belongs to "eth0". `nameToIndex` resolves the index of a link entry that
// carries no hardware address, and of an address whose label names no listed link; null: such
// links keep index 0 and such addresses are dropped.
void NICSnapshotFromIfaddrs(const struct ifaddrs* head, NICSnapshot& snapshot,
                            unsigned int (*nameToIndex)(const char*));

// Reads the default routes out of a buffer of rtnetlink route messages (appends to `routes`).
// Returns 1 when the buffer holds the end of the dump, -1 for an error message or a malformed
// buffer, 0 when more messages are to come.
int ParseNICRouteMessages(const void* data, size_t len, std::vector<NICSnapshotRoute>& routes);

// Reads the interfaces (getifaddrs) and the default routes (rtnetlink) of the calling thread's
// network namespace. False when the interfaces cannot be read; a failed route read leaves
// `snapshot.defaultRoutes` empty.
bool ReadNICSnapshot(NICSnapshot& snapshot);
