// The zero-configuration route: the link-local network 169.254.0.0/16 routed through an up
// adapter, so that a new device that still has its link-local address can be reached.
//
// Routes are made in-process over rtnetlink (no command, no shell) in the network namespace of
// the calling thread (a netlink socket belongs to the namespace its creator is in). Each route
// is scope link, leaves through its adapter, has its own metric per adapter and, when the
// adapter has an address, that address as preferred source. Every route made here carries the
// private protocol tag ZEROCFG_ROUTE_PROTOCOL; removal lists the routes and deletes only those
// with this tag, destination 169.254.0.0/16 and the main table, each by its own device and
// metric, so a route that the system or a user made is never touched.
//
// Changing routes needs CAP_NET_ADMIN; without it every change fails quietly (false, errno
// EPERM, a level-20000 diagnostic and nothing else).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nicinfo.h"

// rtm_protocol of every route this library adds. iproute2's rt_protos leaves the numbers above
// 200 unnamed (its own table ends at 192 "eigrp").
constexpr uint8_t ZEROCFG_ROUTE_PROTOCOL = 0xD7;  // 215
// 169.254.0.0/16, host byte order.
constexpr uint32_t ZEROCFG_ROUTE_NETWORK = 0xA9FE0000u;
constexpr uint8_t ZEROCFG_ROUTE_PREFIX_LEN = 16;
// Metric of the route through interface index i: base + i. Above the 1000 that network
// managers give their own link-local routes, so an existing route of theirs keeps precedence.
constexpr uint32_t ZEROCFG_ROUTE_METRIC_BASE = 3000;

uint32_t ZeroCfgRouteMetric(unsigned int ifIndex);

// One zero-configuration route as the kernel lists it.
struct ZeroCfgRouteEntry {
    unsigned int ifIndex = 0;  // output device
    uint32_t metric = 0;       // RTA_PRIORITY (0 when absent)
    uint32_t prefSrc = 0;      // network byte order, 0 when absent
    uint32_t table = 0;
    uint8_t protocol = 0;
    uint8_t scope = 0;
};

// Adds one route per up adapter of the list, through the first record of each interface that
// holds an IPv4 address (a record with address 0 gets none, as a route through it could carry
// no source). A route that already exists with the same destination, device and metric is left
// as it is (never replaced). Returns true when every route is in place; false otherwise, with
// errno of the first failure.
bool ZeroCfgRoutesAdd(const NICInfoList& adapters);
// Deletes every route of this library (tag, 169.254.0.0/16, main table), on whatever device.
// Returns true when none is left; `removed` (when not null) gets the number deleted.
bool ZeroCfgRoutesDelete(int* removed = nullptr);
// Lists the routes of this library (tag, 169.254.0.0/16, main table).
bool ZeroCfgRoutesList(std::vector<ZeroCfgRouteEntry>& routes);

// Reads a buffer of rtnetlink route messages (a dump) and appends the routes of this library
// to `routes`; every other route is skipped. Returns 1 at the end of the dump, -1 for an error
// message or a malformed buffer, 0 when more messages are to come.
int ParseZeroCfgRouteDump(const void* data, size_t len, std::vector<ZeroCfgRouteEntry>& routes);

// Test hook: while set, ZeroCfgRoutesAdd (add true, the adapter list) and ZeroCfgRoutesDelete
// (add false, null) call the hook instead of changing routes, and return its result. Null
// restores the kernel.
typedef bool (*ZeroCfgRouteHook)(void* user, bool add, const NICInfoList* adapters);
void SetZeroCfgRouteHookForTest(ZeroCfgRouteHook hook, void* user);
