// System utilities: interface counters and the bandwidth report (/sys/class/net).
#include <dirent.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>

#include "sysbase.h"
#include "sysutil.h"
#include "sysutil_internal.h"

namespace {

// Ethernet framing (ARPHRD_ETHER).
constexpr int64_t kEthernetType = 1;
// Link speeds in /sys are in Mbit/s.
constexpr uint64_t kBitsPerMbit = 1000000;

// Only the exact state "up" sets *up; "unknown" counts as down. A false return means the state
// could not be read and leaves *up alone.
bool ReadOperState(const std::string& folder, bool* up)
{
    char buf[32];
    size_t len = 0;
    if (!SysReadText(folder + "/operstate", buf, sizeof(buf), &len)) return false;
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' ')) buf[--len] = '\0';
    *up = std::strcmp(buf, "up") == 0;
    return true;
}

// *value is written only on success. A double holds whole byte counts exactly up to 2^53.
bool ReadCounter(const std::string& path, double* value)
{
    int64_t v = 0;
    if (!SysReadInteger(path, &v) || v < 0) return false;
    *value = static_cast<double>(v);
    return true;
}

}  // namespace

// Returns the link speed in bit/s, or 0 when the adapter is not listed or fails one of the checks.
// *received and *sent are written only along with a nonzero speed; GetAdapterBandwidthOf relies on
// that.
uint64_t GetInterfaceCounters(const char* adapterName, double* received, double* sent)
{
    const std::string net = SysUtilPath("/sys/class/net");
    DIR* dir = ::opendir(net.c_str());
    if (!dir) {
        std::fputs("Some error occured!\n", stdout);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::printf("dwNumEntries = %u\n", static_cast<unsigned>(names.size()));

    if (!adapterName || !*adapterName) return 0;
    uint64_t speed = 0;
    for (const std::string& name : names) {
        // The adapter is matched by its whole name: "eth1" is not "eth10". Only listed names are
        // used in paths, so the caller's text never forms one.
        if (name != adapterName) continue;
        const std::string folder = net + "/" + name;
        int64_t type = 0, flags = 0, addrLen = 0, mbits = 0;
        bool operUp = false;
        if (!SysReadInteger(folder + "/type", &type) || type != kEthernetType) continue;
        // The kernel writes flags in hexadecimal, which SysReadInteger accepts: "0x1003" has the
        // IFF_UP bit set. This bit is the administrative state, while operstate tells whether the
        // link works.
        if (!SysReadInteger(folder + "/flags", &flags) || (flags & IFF_UP) == 0) continue;
        if (!SysReadInteger(folder + "/addr_len", &addrLen) || addrLen != 6) continue;
        if (!ReadOperState(folder, &operUp) || !operUp) continue;
        // Unknown speed reads as -1 or fails to read.
        if (!SysReadInteger(folder + "/speed", &mbits) || mbits <= 0) continue;
        // Both counters are read into locals first, so a failure of the second cannot leave the
        // caller with half a pair.
        double rx = 0, tx = 0;
        if (!ReadCounter(folder + "/statistics/rx_bytes", &rx) ||
            !ReadCounter(folder + "/statistics/tx_bytes", &tx))
            continue;
        speed = static_cast<uint64_t>(mbits) * kBitsPerMbit;
        if (received) *received = rx;
        if (sent) *sent = tx;
    }
    return speed;
}

// Turns the bytes moved between two readings into a rate and subtracts it from totalRate. The 3 is
// the seconds between the readings and must change together with the SleepMs(3000) in
// GetAdapterBandwidthOf. With totalRate 1000000 and 3840000 bytes, 30720000 / 3072 = 10000 is used
// and 990000 stays free.
uint32_t ComputeFreeRate(uint32_t totalRate, int64_t bytesDelta)
{
    if (bytesDelta <= 0) return totalRate;
    const uint64_t bytes = static_cast<uint64_t>(bytesDelta);
    // Above UINT64_MAX / 8 the product would overflow, so used is pinned to the maximum and the
    // result is 0.
    const uint64_t used = bytes > (UINT64_MAX >> 3) ? UINT64_MAX : bytes * 8 / (3 * 1024);
    return used >= totalRate ? 0 : totalRate - static_cast<uint32_t>(used);
}

void GetAdapterBandwidthOf(const NICInfoList& adapters, std::vector<_nicBandwidth>& report)
{
    std::vector<_nicBandwidth> records;
    for (const _nicInfo& nic : adapters) {
        // The copy gets a forced zero in its last byte, so a name that fills its field still ends.
        char name[sizeof(nic.name)];
        std::memcpy(name, nic.name, sizeof(name));
        name[sizeof(name) - 1] = '\0';
        double r0 = 0, s0 = 0;
        const uint64_t speed = GetInterfaceCounters(name, &r0, &s0);
        if (speed == 0) continue;
        _nicBandwidth rec{};
        std::memcpy(rec.name, name, sizeof(rec.name));
        // A 1000 Mbit/s link arrives as 1000000000 bit/s and gives 1000000 here.
        const uint64_t kbits = speed / 1000;
        rec.totalRate = kbits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kbits);
        rec.freeRate = rec.totalRate;
        // The wait blocks the caller once per usable adapter, one after another: three of them
        // take at least nine seconds.
        SleepMs(3000);
        // Starting from the first readings matters: if the adapter goes down during the wait, the
        // second call writes nothing, the delta is 0 and the whole rate counts as free.
        double r1 = r0, s1 = s0;
        GetInterfaceCounters(rec.name, &r1, &s1);
        // Counters that were reset in between make a negative delta, which counts as no traffic.
        const double delta = r1 + s1 - r0 - s0;
        // Converting a double outside the int64_t range is undefined, so values from 9.0e18, just
        // below 2^63, are capped first.
        const int64_t bytes = delta <= 0        ? 0
                              : delta >= 9.0e18 ? INT64_MAX
                                                : static_cast<int64_t>(delta);
        rec.freeRate = ComputeFreeRate(rec.totalRate, bytes);
        records.push_back(rec);
    }
    // The swap replaces the old report in one step; without usable adapters it becomes empty.
    report.swap(records);
}

void GetAdapterBandwidth(std::vector<_nicBandwidth>& report)
{
    NICInfoList adapters;
    GetNICList(adapters);
    GetAdapterBandwidthOf(adapters, report);
}
