// Adapter list read inside a namespace made for the test, compared with what iproute2 reports
// (`ip -j link/addr/route`, turned into the expected records by a Python reference). Also
// checks the namespace helper itself.
#include "labns.h"
#include "labtopo.h"
#include "nicinfo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Dotted(uint32_t v)
{
    in_addr a{};
    a.s_addr = v;
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// The same line format as the reference script prints.
std::vector<std::string> Lines(const NICInfoList& list)
{
    std::vector<std::string> out;
    for (const _nicInfo& r : list) {
        char mac[32];
        snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", r.mac[0], r.mac[1], r.mac[2], r.mac[3],
                 r.mac[4], r.mac[5]);
        out.push_back(std::string(r.name, strnlen(r.name, sizeof r.name)) + " " + std::to_string(r.state) + " " +
                      Dotted(r.ip) + "/" + Dotted(r.mask) + " " + Dotted(r.Gateway) + " " + mac);
    }
    return out;
}

// Reads iproute2's JSON in the namespace it runs in and prints, in the adapter list's rules,
// "R <record>" per expected record, "L <label>" per address label and "O <ifname> <operstate>".
const char* const kReference = R"PY(
import ipaddress, json, subprocess
def ipj(*args):
    return json.loads(subprocess.run(["ip", "-j", *args], check=True, capture_output=True, text=True).stdout)
links = ipj("link", "show")
addrs = {a["ifname"]: [i for i in a.get("addr_info", []) if i.get("family") == "inet"] for a in ipj("addr", "show")}
best = {}
for r in ipj("-4", "route", "show", "table", "main"):
    if r.get("dst") != "default" or "gateway" not in r or r.get("type", "unicast") != "unicast":
        continue
    m = r.get("metric", 0)
    if r["dev"] not in best or m < best[r["dev"]][0]:
        best[r["dev"]] = (m, r["gateway"])
for l in sorted(links, key=lambda l: l["ifindex"]):
    name = l["ifname"]
    print("O", name, l.get("operstate", "?"))
    if "LOOPBACK" in l["flags"]:
        continue
    up = 1 if "UP" in l["flags"] and l.get("operstate") in ("UP", "UNKNOWN") else 0
    mac = ([int(x, 16) for x in l.get("address", "").split(":") if x] + [0] * 6)[:6]
    mac = ":".join("%02x" % b for b in mac)
    gw = best.get(name, (0, "0.0.0.0"))[1]
    entries = [(i["local"], str(ipaddress.IPv4Network("0.0.0.0/%d" % i["prefixlen"]).netmask)) for i in addrs.get(name, [])]
    for i in addrs.get(name, []):
        print("L", i.get("label", name))
    for ip, mask in entries or [("0.0.0.0", "0.0.0.0")]:
        print("R", name, up, ip + "/" + mask, gw, mac)
)PY";

struct Reference {
    std::vector<std::string> records;
    std::vector<std::string> labels;
    std::vector<std::string> operstates;  // "ifname operstate"
};

Reference ReadReference(labns::Lab& lab, const std::string& ns)
{
    Reference ref;
    const labns::RunResult r = lab.Exec(ns, {"/usr/bin/python3", "-c", kReference});
    EXPECT_TRUE(r.ok()) << "reference script failed: " << r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("R ", 0) == 0) ref.records.push_back(line.substr(2));
        if (line.rfind("L ", 0) == 0) ref.labels.push_back(line.substr(2));
        if (line.rfind("O ", 0) == 0) ref.operstates.push_back(line.substr(2));
    }
    return ref;
}

bool Contains(const std::vector<std::string>& v, const std::string& s)
{
    for (const std::string& x : v)
        if (x == s) return true;
    return false;
}

TEST(LabNICInfo, ListMatchesIproute2)
{
    RequireRoot();
    labns::Lab lab;
    const std::string lib = lab.AddNamespace("lib");
    const std::string peer = lab.AddNamespace("peer");
    ASSERT_FALSE(lib.empty());
    ASSERT_FALSE(peer.empty());

    // vup: carrier, three addresses (one under an alias label), two default routes.
    ASSERT_TRUE(lab.AddVeth(lib, "vup", peer, "pup"));
    ASSERT_TRUE(lab.Ip(lib, {"link", "set", "vup", "address", "02:d0:76:00:00:01"}));
    ASSERT_TRUE(lab.Ip(lib, {"addr", "add", "10.77.1.1/24", "dev", "vup"}));
    ASSERT_TRUE(lab.Ip(lib, {"addr", "add", "10.77.1.2/24", "dev", "vup"}));  // secondary: listed last
    ASSERT_TRUE(lab.Ip(lib, {"addr", "add", "10.77.2.1/16", "dev", "vup", "label", "vup:1"}));
    ASSERT_TRUE(lab.Up(lib, "vup") && lab.Up(peer, "pup"));
    // vnc: up, but its peer is down, so no carrier; it has a default route of its own.
    ASSERT_TRUE(lab.AddVeth(lib, "vnc", peer, "pnc"));
    ASSERT_TRUE(lab.Ip(lib, {"addr", "add", "10.77.3.1/24", "dev", "vnc"}));
    ASSERT_TRUE(lab.Up(lib, "vnc"));
    // vnoip: carrier, no IPv4 address.
    ASSERT_TRUE(lab.AddVeth(lib, "vnoip", peer, "pnoip"));
    ASSERT_TRUE(lab.Up(lib, "vnoip") && lab.Up(peer, "pnoip"));
    // vdown: administratively down, with an address.
    ASSERT_TRUE(lab.AddVeth(lib, "vdown", peer, "pdown"));
    ASSERT_TRUE(lab.Ip(lib, {"addr", "add", "10.77.4.1/24", "dev", "vdown"}));

    ASSERT_TRUE(lab.Ip(lib, {"route", "add", "default", "via", "10.77.1.254", "dev", "vup", "metric", "100"}));
    ASSERT_TRUE(lab.Ip(lib, {"route", "add", "default", "via", "10.77.2.254", "dev", "vup", "metric", "50"}));
    ASSERT_TRUE(lab.Ip(lib, {"route", "add", "default", "via", "10.77.3.254", "dev", "vnc", "metric", "300"}));

    // The operational state follows the carrier a moment later; wait until it has settled.
    Reference ref;
    for (int i = 0; i < 500; ++i) {
        ref = ReadReference(lab, lib);
        if (Contains(ref.operstates, "vup UP") && Contains(ref.operstates, "vnoip UP")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(Contains(ref.operstates, "vup UP") && Contains(ref.operstates, "vnoip UP"))
        << "veth links never came up";
    ASSERT_TRUE(Contains(ref.labels, "vup:1")) << "the alias label is missing from the setup";

    // What the fixture must give, independent of the reference's reading of the rules.
    ASSERT_GE(ref.records.size(), 6u);
    EXPECT_EQ(ref.records[0], "vup 1 10.77.1.1/255.255.255.0 10.77.2.254 02:d0:76:00:00:01");
    EXPECT_EQ(ref.records[1], "vup 1 10.77.2.1/255.255.0.0 10.77.2.254 02:d0:76:00:00:01");
    EXPECT_EQ(ref.records[2], "vup 1 10.77.1.2/255.255.255.0 10.77.2.254 02:d0:76:00:00:01");

    NICInfoList all, up, fromThread;
    int nAll = 0, nUp = 0;
    {
        labns::ScopedNetns in(lib);
        ASSERT_TRUE(in.ok());
        nAll = GetNICList(all);
        nUp = GetActiveNICList(up);
        // A thread started from inside the namespace reads the same namespace.
        std::thread t([&] { GetNICList(fromThread); });
        t.join();
    }
    const Reference after = ReadReference(lab, lib);
    ASSERT_EQ(after.records, ref.records) << "the namespace changed while the test read it";

    EXPECT_EQ(nAll, static_cast<int>(all.size()));
    EXPECT_EQ(Lines(all), ref.records);
    std::vector<std::string> expectedUp;
    for (const std::string& rec : ref.records)
        if (rec.find(" 1 ") != std::string::npos) expectedUp.push_back(rec);
    EXPECT_EQ(nUp, static_cast<int>(up.size()));
    EXPECT_EQ(Lines(up), expectedUp);
    EXPECT_EQ(Lines(fromThread), ref.records);

    // Each kind of link shows as it should.
    const std::vector<std::string> lines = Lines(all);
    auto findName = [&](const std::string& name) {
        std::vector<std::string> v;
        for (const std::string& l : lines)
            if (l.rfind(name + " ", 0) == 0) v.push_back(l);
        return v;
    };
    EXPECT_EQ(findName("vup").size(), 3u);
    ASSERT_EQ(findName("vnc").size(), 1u);
    EXPECT_EQ(findName("vnc")[0].rfind("vnc 0 10.77.3.1/255.255.255.0 10.77.3.254 ", 0), 0u) << findName("vnc")[0];
    ASSERT_EQ(findName("vnoip").size(), 1u);
    EXPECT_EQ(findName("vnoip")[0].rfind("vnoip 1 0.0.0.0/0.0.0.0 0.0.0.0 ", 0), 0u) << findName("vnoip")[0];
    ASSERT_EQ(findName("vdown").size(), 1u);
    EXPECT_EQ(findName("vdown")[0].rfind("vdown 0 10.77.4.1/255.255.255.0 0.0.0.0 ", 0), 0u) << findName("vdown")[0];
    EXPECT_TRUE(findName("lo").empty());

    // Back in the original namespace the lab's links are gone from the list.
    NICInfoList outside;
    GetNICList(outside);
    for (const std::string& l : Lines(outside)) EXPECT_NE(l.rfind("vup ", 0), 0u) << l;
}

// The four-adapter lab: the up list of the host namespace holds the two adapters without an
// address first (address 0, lower indexes), then the two LAN adapters.
TEST(LabNICInfo, FourAdapterLabListsTheBareAdaptersFirst)
{
    RequireRoot();
    labtopo::LabTopology topo(labtopo::GTestReporter(), labtopo::DefaultSimPath(), labtopo::Layout::FourAdapters);
    ASSERT_TRUE(topo.ok());
    EXPECT_EQ(topo.HostAdapters(), (std::vector<std::string>{"u1", "u2", "e1", "e2"}));
    NICInfoList up;
    {
        auto host = topo.EnterHost();
        ASSERT_TRUE(host->ok());
        GetActiveNICList(up);
    }
    std::vector<std::string> got;
    for (const std::string& line : Lines(up)) got.push_back(line.substr(0, line.rfind(' ')));  // without the MAC
    EXPECT_EQ(got, (std::vector<std::string>{"u1 1 0.0.0.0/0.0.0.0 0.0.0.0", "u2 1 0.0.0.0/0.0.0.0 0.0.0.0",
                                             "e1 1 10.99.1.1/255.255.255.0 0.0.0.0",
                                             "e2 1 10.99.2.1/255.255.255.0 0.0.0.0"}));
}

TEST(LabHelper, CommandsProcessesAndCleanup)
{
    RequireRoot();
    std::string prefix;
    std::string ns;
    {
        labns::Lab lab;
        prefix = lab.Prefix();
        ns = lab.AddNamespace("h");
        ASSERT_FALSE(ns.empty());

        // Commands: output, error output and exit code.
        const labns::RunResult r = lab.Exec(
            ns, {"/usr/bin/python3", "-c", "import sys; print('out'); print('err', file=sys.stderr); sys.exit(3)"});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "out\n");
        EXPECT_EQ(r.err, "err\n");
        const labns::RunResult missing = labns::Run({"/nonexistent/program"});
        EXPECT_EQ(missing.status, -1);
        EXPECT_NE(missing.err.find("cannot start"), std::string::npos) << missing.err;

        // Loose reverse-path filtering in the new namespace.
        EXPECT_EQ(lab.Exec(ns, {"cat", "/proc/sys/net/ipv4/conf/all/rp_filter"}).out, "2\n");

        // A bridge with snooping off and a port.
        const std::string other = lab.AddNamespace("o");
        ASSERT_TRUE(lab.AddBridge(ns, "br0"));
        ASSERT_TRUE(lab.AddVeth(ns, "p0", other, "e0"));
        ASSERT_TRUE(lab.AddToBridge(ns, "p0", "br0"));
        std::string out;
        ASSERT_TRUE(lab.Ip(ns, {"-d", "-j", "link", "show", "br0"}, &out));
        EXPECT_NE(out.find("\"mcast_snooping\":0"), std::string::npos) << out;
        ASSERT_TRUE(lab.Ip(ns, {"-j", "link", "show", "p0"}, &out));
        EXPECT_NE(out.find("\"master\":\"br0\""), std::string::npos) << out;

        // A background process runs in the namespace and is stopped and reaped.
        labns::BgProcess& p = lab.Start(ns, {"sleep", "600"});
        ASSERT_GT(p.Pid(), 0);
        struct stat want {}, got {};
        ASSERT_EQ(stat(("/run/netns/" + ns).c_str(), &want), 0);
        const std::string nsLink = "/proc/" + std::to_string(p.Pid()) + "/ns/net";
        bool same = false;
        for (int i = 0; i < 500 && !same; ++i) {  // until `ip netns exec` has switched and exec'd
            same = stat(nsLink.c_str(), &got) == 0 && got.st_ino == want.st_ino && got.st_dev == want.st_dev;
            if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(same) << "background process is not in " << ns;
        EXPECT_TRUE(p.Running());
        EXPECT_EQ(p.Stop(), 128 + SIGTERM);
        EXPECT_FALSE(p.Running());

        labns::BgProcess& q = lab.Start(ns, {"sleep", "600"});
        ASSERT_GT(q.Pid(), 0);
        // q is left running: the destructor must stop it before deleting the namespaces.
    }
    const labns::RunResult list = labns::Run({"ip", "netns", "list"});
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list.out.find(prefix + "-"), std::string::npos) << list.out;
}

}  // namespace
