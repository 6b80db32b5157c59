// A host namespace whose lowest-numbered adapters are up without an IPv4 address, as bridge
// ports and veths often are on Linux, followed by two addressed adapters on the two bridges of
// the two-LAN lab (labtopo.h):
//   a0 a1 a2 a3   veths, up with carrier, no IPv4 address (a2 and a3 are ports of bx0)
//   bx0           a bridge, up, no IPv4 address
//   e1            10.99.1.2/24 on the lab's br1
//   e2            10.99.2.2/24 on the lab's br2
// Device namespaces and simulators come from the LabTopology as usual (topo.AddDevice, StartSim);
// a library started in this host namespace instead of the topology's own must find them through
// e1 and e2 only.
//
//   labtopo::LabTopology topo(labtopo::GTestReporter());
//   labns::Lab lab;
//   labaddressless::Host host;
//   ASSERT_TRUE(topo.ok() && labaddressless::Build(lab, topo, host));
//   labns::ScopedNetns in(host.ns);   // then start the library on this thread
#pragma once

#include "labns.h"
#include "labtopo.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace labaddressless {

inline constexpr int kAddressless = 4;  // veths a0..a3
inline constexpr const char* kAdapter[2] = {"e1", "e2"};
inline constexpr const char* kIp[2] = {"10.99.1.2", "10.99.2.2"};

struct Host {
    std::string ns;                         // the host namespace
    std::vector<std::string> addressless;   // a0..a3 and bx0, in index order
};

// Waits until dev in ns reports carrier.
inline bool WaitCarrier(const std::string& ns, const std::string& dev)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const labns::RunResult r = labns::Run({"ip", "-n", ns, "-o", "link", "show", "dev", dev});
        if (r.ok() && r.out.find("LOWER_UP") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "no carrier on " << dev << " in " << ns << ": " << r.out << r.err;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Builds the host namespace in `lab` (which removes it) on the bridges of `topo`. False after a
// failure, which is reported.
inline bool Build(labns::Lab& lab, labtopo::LabTopology& topo, Host& out)
{
    out.ns = lab.AddNamespace("host");
    const std::string side = lab.AddNamespace("side");  // the far ends of a0..a3
    if (out.ns.empty() || side.empty()) return false;
    // Created first, so they get the lowest interface indexes after lo.
    for (int i = 0; i < kAddressless; ++i) {
        const std::string dev = "a" + std::to_string(i);
        const std::string peer = "p" + std::to_string(i);
        if (!lab.AddVeth(out.ns, dev, side, peer) || !lab.Up(side, peer) || !lab.Up(out.ns, dev)) return false;
        out.addressless.push_back(dev);
    }
    if (!lab.AddBridge(out.ns, "bx0") || !lab.AddToBridge(out.ns, "a2", "bx0") ||
        !lab.AddToBridge(out.ns, "a3", "bx0"))
        return false;
    out.addressless.push_back("bx0");
    for (int i = 0; i < 2; ++i) {
        const std::string dev = kAdapter[i];
        const std::string port = std::string("ax-") + dev;
        if (!lab.Ip("", {"link", "add", dev, "netns", out.ns, "type", "veth", "peer", "name", port, "netns",
                         topo.BridgeNs()}) ||
            !lab.AddToBridge(topo.BridgeNs(), port, i == 0 ? "br1" : "br2") ||
            !lab.Ip(out.ns, {"addr", "add", std::string(kIp[i]) + "/24", "dev", dev}) || !lab.Up(out.ns, dev))
            return false;
    }
    for (const std::string& dev : out.addressless)
        if (!WaitCarrier(out.ns, dev)) return false;
    return WaitCarrier(out.ns, kAdapter[0]) && WaitCarrier(out.ns, kAdapter[1]);
}

}  // namespace labaddressless
