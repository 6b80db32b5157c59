// The two-LAN lab of the own-protocol tests: a host namespace "<prefix>-lib" with the adapters
// e1 (10.99.1.1/24) and e2 (10.99.2.1/24), each a port of its own bridge (br1, br2, in the
// namespace "<prefix>-br", IGMP snooping off), and device namespaces on either bridge that run
// the MHED device simulator (sim/mhed_devsim.py) with a control socket. Reverse-path filtering
// is loose in every namespace; only device namespaces have a multicast route, so a library that
// sends without naming its adapter fails in the host namespace.
//
//   labtopo::LabTopology topo(labtopo::GTestReporter());
//   ASSERT_TRUE(topo.ok());
//   const std::string d1 = topo.AddDevice(1, "d1", "10.99.1.11");
//   labtopo::LabSim* sim = topo.StartSim(d1, "10.99.1.11", {"--mac", "02:00:00:00:00:01"});
//   ASSERT_NE(sim, nullptr);                      // started and "ready"
//   auto host = topo.EnterHost();                 // this thread, and threads it starts now, are in lib
//   ... start the library here ...
//   sim->Ctl("silent");
//
// With Layout::FourAdapters the host namespace first gets u1 and u2, two veths that are up with
// carrier but hold no IPv4 address (their peers c1 and c2 sit in the namespace "<prefix>-ct", as
// container ends do), and only then e1 and e2: the unaddressed adapters have the lower interface
// indexes, as bridge ports and container veths have on real hosts.
//
// Everything is removed by the destructor (simulators stopped, namespaces deleted, the temporary
// folder emptied), also when a test fails half-way. Nothing here needs the test framework at link
// time: failures go to the reporter given to the constructor (GTestReporter() for tests), so
// benchmarks and tools without gtest can use the same lab.
#pragma once

#include "labns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace labtopo {

// Receives every failure of the lab helpers as one text.
using Reporter = std::function<void(const std::string&)>;

// A reporter that records each failure as a non-fatal test failure.
inline Reporter GTestReporter()
{
    return [](const std::string& text) { ADD_FAILURE() << text; };
}

inline Reporter StderrReporter()
{
    return [](const std::string& text) { fprintf(stderr, "lab: %s\n", text.c_str()); };
}

// The simulator script: beside the lab tests, or found from the source root.
inline std::string DefaultSimPath()
{
#if defined(DOVREL_LAB_DIR)
    return std::string(DOVREL_LAB_DIR) + "/sim/mhed_devsim.py";
#elif defined(DOVREL_SOURCE_ROOT)
    return std::string(DOVREL_SOURCE_ROOT) + "tests/lab/sim/mhed_devsim.py";
#else
    return "tests/lab/sim/mhed_devsim.py";
#endif
}

inline constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with the standard library

// Host adapters: index 0 is e1 on br1, index 1 is e2 on br2.
inline constexpr const char* kHostAdapter[2] = {"e1", "e2"};
inline constexpr const char* kHostIp[2] = {"10.99.1.1", "10.99.2.1"};
// The host adapters without an address of Layout::FourAdapters, and their peers in "<prefix>-ct".
inline constexpr const char* kBareAdapter[2] = {"u1", "u2"};
inline constexpr const char* kBarePeer[2] = {"c1", "c2"};

enum class Layout {
    TwoLans,       // e1 and e2
    FourAdapters,  // u1 and u2 (up, no address, lower indexes), then e1 and e2
};

// Puts the calling thread into a named network namespace until destroyed (then back); failures
// go to the reporter given.
using NetnsScope = labns::ScopedNetns;

// One line that a simulator wrote, with the time it was read.
struct SimLine {
    std::string text;
    std::chrono::steady_clock::time_point when;
};

// One simulator process in a device namespace: its event lines (read by a thread of its own, so
// the simulator never blocks on a full pipe) and its control socket.
class LabSim {
public:
    LabSim() = default;
    ~LabSim() { Stop(); }
    LabSim(const LabSim&) = delete;
    LabSim& operator=(const LabSim&) = delete;

    // Starts `ip netns exec NS python3 SIM --ifaddr IFADDR --control CTL args...`.
    bool Start(const std::string& ns, const std::string& simPath, const std::string& ifaddr,
               const std::string& ctlPath, const std::vector<std::string>& args, Reporter report)
    {
        m_Report = std::move(report);
        m_CtlPath = ctlPath;
        m_Name = ns;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            Fail("pipe failed");
            return false;
        }
        std::vector<std::string> argv = {"ip", "netns", "exec", ns, kPython, simPath, "--ifaddr", ifaddr,
                                         "--control", ctlPath};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string error;
        m_Pid = labns::Spawn(argv, out[1], out[1], false, error);
        close(out[1]);
        if (m_Pid < 0) {
            close(out[0]);
            Fail(error);
            return false;
        }
        m_ReadFd = out[0];
        m_Reader = std::thread([this] { ReadLoop(); });
        return true;
    }

    // Waits until a line beginning with `prefix` was read at index `from` or later; its index
    // goes to *at. False after timeoutMs, or when the simulator ended first.
    bool WaitLine(const std::string& prefix, int timeoutMs, size_t from = 0, size_t* at = nullptr)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t i = from;
        for (;;) {
            for (; i < m_Lines.size(); ++i) {
                if (m_Lines[i].text.compare(0, prefix.size(), prefix) == 0) {
                    if (at != nullptr) *at = i;
                    return true;
                }
            }
            if (m_Eof) return false;
            if (m_Cond.wait_until(g, deadline) == std::cv_status::timeout && i == m_Lines.size()) return false;
        }
    }
    bool WaitReady(int timeoutMs)
    {
        if (WaitLine("ready", timeoutMs)) return true;
        Fail("simulator in " + m_Name + " did not get ready; its output:\n" + Output());
        return false;
    }

    std::vector<SimLine> Lines() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Lines;
    }
    size_t LineCount() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Lines.size();
    }
    // Lines from index `from` on that begin with `prefix`.
    std::vector<SimLine> LinesWith(const std::string& prefix, size_t from = 0) const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<SimLine> out;
        for (size_t i = from; i < m_Lines.size(); ++i)
            if (m_Lines[i].text.compare(0, prefix.size(), prefix) == 0) out.push_back(m_Lines[i]);
        return out;
    }
    std::string Output() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::string s;
        for (const SimLine& l : m_Lines) s += l.text + "\n";
        return s;
    }

    // Sends one control command and returns its answer line ("" when there was none).
    std::string Ctl(const std::string& line, int timeoutMs = 10000)
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return "";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (m_CtlPath.size() >= sizeof addr.sun_path) {
            close(fd);
            return "";
        }
        memcpy(addr.sun_path, m_CtlPath.c_str(), m_CtlPath.size() + 1);
        std::string answer;
        const std::string msg = line + "\n";
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            std::string buf;
            while (buf.find('\n') == std::string::npos) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()).count();
                if (left <= 0) break;
                pollfd p{fd, POLLIN, 0};
                const int n = poll(&p, 1, static_cast<int>(left));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                char chunk[4096];
                const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                buf.append(chunk, static_cast<size_t>(got));
            }
            const size_t nl = buf.find('\n');
            if (nl != std::string::npos) answer = buf.substr(0, nl);
        }
        close(fd);
        return answer;
    }
    // A control command that must answer "ok[ ...]"; failures are reported.
    bool CtlOk(const std::string& line, std::string* answer = nullptr)
    {
        const std::string a = Ctl(line);
        if (answer != nullptr) *answer = a;
        if (a == "ok" || a.compare(0, 3, "ok ") == 0) return true;
        Fail("simulator in " + m_Name + ": '" + line + "' -> '" + a + "'");
        return false;
    }

    pid_t Pid() const { return m_Pid; }

    // Asks the simulator to quit, then signals it; reaps it and ends the reader.
    void Stop()
    {
        if (m_Pid > 0) {
            if (!Exited(0)) {
                Ctl("quit", 2000);
                if (!Exited(3000)) {
                    kill(m_Pid, SIGTERM);
                    if (!Exited(5000)) {
                        kill(m_Pid, SIGKILL);
                        int st = 0;
                        while (waitpid(m_Pid, &st, 0) < 0 && errno == EINTR) {
                        }
                    }
                }
            }
            m_Pid = -1;
        }
        if (m_Reader.joinable()) m_Reader.join();
        if (m_ReadFd >= 0) close(m_ReadFd);
        m_ReadFd = -1;
    }

private:
    void Fail(const std::string& text)
    {
        if (m_Report) m_Report(text);
    }
    // True when the process has ended (reaped) within waitMs.
    bool Exited(int waitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            int st = 0;
            const pid_t r = waitpid(m_Pid, &st, WNOHANG);
            if (r == m_Pid || (r < 0 && errno == ECHILD)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void ReadLoop()
    {
        std::string pending;
        char buf[65536];
        for (;;) {
            const ssize_t got = read(m_ReadFd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending.append(buf, static_cast<size_t>(got));
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> g(m_Lock);
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                m_Lines.push_back({pending.substr(0, nl), now});
                pending.erase(0, nl + 1);
            }
            m_Cond.notify_all();
        }
        std::lock_guard<std::mutex> g(m_Lock);
        if (!pending.empty()) m_Lines.push_back({pending, std::chrono::steady_clock::now()});
        m_Eof = true;
        m_Cond.notify_all();
    }

    Reporter m_Report;
    std::string m_Name;
    std::string m_CtlPath;
    pid_t m_Pid = -1;
    int m_ReadFd = -1;
    std::thread m_Reader;
    mutable std::mutex m_Lock;
    std::condition_variable m_Cond;
    std::vector<SimLine> m_Lines;
    bool m_Eof = false;
};

class LabTopology {
public:
    explicit LabTopology(Reporter report = StderrReporter(), std::string simPath = DefaultSimPath(),
                         Layout layout = Layout::TwoLans)
        : m_Report(std::move(report)), m_SimPath(std::move(simPath)), m_Prefix(labns::UniquePrefix())
    {
        char tmpl[] = "/tmp/dvtlab-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            Fail(std::string("mkdtemp failed: ") + strerror(errno));
            return;
        }
        m_TempDir = tmpl;
        m_BridgeNs = AddNamespace("br");
        m_HostNs = AddNamespace("lib");
        if (m_BridgeNs.empty() || m_HostNs.empty()) return;
        if (!Ip(m_BridgeNs, {"link", "add", "br1", "type", "bridge", "mcast_snooping", "0"}) ||
            !Ip(m_BridgeNs, {"link", "add", "br2", "type", "bridge", "mcast_snooping", "0"}) ||
            !Ip(m_BridgeNs, {"link", "set", "br1", "up"}) || !Ip(m_BridgeNs, {"link", "set", "br2", "up"}))
            return;
        if (layout == Layout::FourAdapters && !AddBareAdapters()) return;
        for (int i = 0; i < 2; ++i) {
            const std::string dev = kHostAdapter[i];
            const std::string port = std::string("lib-") + dev;
            if (!Ip("", {"link", "add", dev, "netns", m_HostNs, "type", "veth", "peer", "name", port, "netns", m_BridgeNs}) ||
                !Ip(m_BridgeNs, {"link", "set", port, "master", i == 0 ? "br1" : "br2"}) ||
                !Ip(m_BridgeNs, {"link", "set", port, "up"}) ||
                !Ip(m_HostNs, {"addr", "add", std::string(kHostIp[i]) + "/24", "dev", dev}) ||
                !Ip(m_HostNs, {"link", "set", dev, "up"}))
                return;
        }
        if (!WaitCarrier(m_HostNs, "e1") || !WaitCarrier(m_HostNs, "e2")) return;
        m_HostAdapters.insert(m_HostAdapters.end(), {kHostAdapter[0], kHostAdapter[1]});
        m_Ok = layout != Layout::FourAdapters || CheckIndexOrder();
    }

    ~LabTopology()
    {
        m_Sims.clear();  // stops every simulator before its namespace goes
        for (auto it = m_Namespaces.rbegin(); it != m_Namespaces.rend(); ++it) labns::Run({"ip", "netns", "del", *it});
        if (!m_TempDir.empty()) labns::Run({"rm", "-rf", "--", m_TempDir});
    }
    LabTopology(const LabTopology&) = delete;
    LabTopology& operator=(const LabTopology&) = delete;

    bool ok() const { return m_Ok; }
    const std::string& Prefix() const { return m_Prefix; }
    const std::string& HostNs() const { return m_HostNs; }
    const std::string& BridgeNs() const { return m_BridgeNs; }
    const std::string& TempDir() const { return m_TempDir; }
    const std::string& SimPath() const { return m_SimPath; }
    // "<prefix>-ct" of Layout::FourAdapters ("" otherwise).
    const std::string& ContainerNs() const { return m_ContainerNs; }
    // Every adapter of the host namespace but lo, in interface-index order.
    const std::vector<std::string>& HostAdapters() const { return m_HostAdapters; }

    // A device namespace "<prefix>-<tag>" with e0 at ip/24 on bridge 1 or 2, up, with a multicast
    // route. Returns its name ("" after a failure). tag: at most 8 characters.
    std::string AddDevice(int bridge, const std::string& tag, const std::string& ip)
    {
        if (bridge != 1 && bridge != 2) {
            Fail("bridge must be 1 or 2");
            return "";
        }
        const std::string ns = AddNamespace(tag);
        if (ns.empty()) return "";
        const std::string port = tag + "-e0";
        if (!Ip("", {"link", "add", "e0", "netns", ns, "type", "veth", "peer", "name", port, "netns", m_BridgeNs}) ||
            !Ip(m_BridgeNs, {"link", "set", port, "master", bridge == 1 ? "br1" : "br2"}) ||
            !Ip(m_BridgeNs, {"link", "set", port, "up"}) || !Ip(ns, {"addr", "add", ip + "/24", "dev", "e0"}) ||
            !Ip(ns, {"link", "set", "e0", "up"}) || !Ip(ns, {"route", "add", "224.0.0.0/4", "dev", "e0"}) ||
            !WaitCarrier(ns, "e0"))
            return "";
        return ns;
    }

    // Starts a simulator answering on ifaddr inside devNs with a control socket in the temporary
    // folder, and waits for its "ready". Null after a failure (reported with its output).
    LabSim* StartSim(const std::string& devNs, const std::string& ifaddr, const std::vector<std::string>& args = {},
                     int readyTimeoutMs = 30000)
    {
        return StartSimAt(m_SimPath, devNs, ifaddr, args, readyTimeoutMs);
    }
    // The same with another simulator script than the topology's own.
    LabSim* StartSimAt(const std::string& simPath, const std::string& devNs, const std::string& ifaddr,
                       const std::vector<std::string>& args = {}, int readyTimeoutMs = 30000)
    {
        const std::string ctl = m_TempDir + "/sim" + std::to_string(m_Sims.size()) + ".sock";
        m_Sims.push_back(std::make_unique<LabSim>());
        LabSim* sim = m_Sims.back().get();
        if (!sim->Start(devNs, simPath, ifaddr, ctl, args, m_Report) || !sim->WaitReady(readyTimeoutMs)) return nullptr;
        return sim;
    }

    // Puts the calling thread into the host namespace; the library must be started after this
    // on the same thread so that its sockets and threads are there too.
    std::unique_ptr<NetnsScope> EnterHost() { return std::make_unique<NetnsScope>(m_HostNs, m_Report); }

    // `ip [-n NS] args...`; failures are reported.
    bool Ip(const std::string& ns, const std::vector<std::string>& args, std::string* out = nullptr)
    {
        std::vector<std::string> argv = {"ip"};
        if (!ns.empty()) argv.insert(argv.end(), {"-n", ns});
        argv.insert(argv.end(), args.begin(), args.end());
        const labns::RunResult r = labns::Run(argv);
        if (out != nullptr) *out = r.out;
        if (!r.ok()) Fail(labns::Join(argv) + " -> " + std::to_string(r.status) + ": " + r.err);
        return r.ok();
    }

private:
    void Fail(const std::string& text)
    {
        if (m_Report) m_Report(text);
    }

    // "<prefix>-<tag>" with lo up and loose reverse-path filtering on every interface.
    std::string AddNamespace(const std::string& tag)
    {
        const std::string ns = m_Prefix + "-" + tag;
        const labns::RunResult r = labns::Run({"ip", "netns", "add", ns});
        if (!r.ok()) {
            Fail("ip netns add " + ns + ": " + r.err);
            return "";
        }
        m_Namespaces.push_back(ns);
        if (!Ip(ns, {"link", "set", "lo", "up"}) || !labns::SetRpFilterLoose(ns, m_Report)) return "";
        return ns;
    }

    // u1 and u2: veths up with carrier and no IPv4 address, their peers up in "<prefix>-ct".
    bool AddBareAdapters()
    {
        m_ContainerNs = AddNamespace("ct");
        if (m_ContainerNs.empty()) return false;
        for (int i = 0; i < 2; ++i) {
            const std::string dev = kBareAdapter[i];
            const std::string peer = kBarePeer[i];
            if (!Ip("", {"link", "add", dev, "netns", m_HostNs, "type", "veth", "peer", "name", peer, "netns",
                         m_ContainerNs}) ||
                !Ip(m_ContainerNs, {"link", "set", peer, "up"}) || !Ip(m_HostNs, {"link", "set", dev, "up"}) ||
                !WaitCarrier(m_HostNs, dev))
                return false;
            m_HostAdapters.push_back(dev);
        }
        return true;
    }

    // The host adapters' interface indexes rise in the order they were made.
    bool CheckIndexOrder()
    {
        int last = 0;
        for (const std::string& dev : m_HostAdapters) {
            std::string out;
            if (!Ip(m_HostNs, {"-o", "link", "show", "dev", dev}, &out)) return false;
            const int index = atoi(out.c_str());
            if (index <= last) {
                Fail("adapter " + dev + " has index " + std::to_string(index) + ", not above " + std::to_string(last));
                return false;
            }
            last = index;
        }
        return true;
    }

    // Waits until a veth end reports carrier (the adapter list counts an adapter as up only then).
    bool WaitCarrier(const std::string& ns, const std::string& dev)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const labns::RunResult r = labns::Run({"ip", "-n", ns, "-o", "link", "show", "dev", dev});
            if (r.ok() && r.out.find("LOWER_UP") != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) {
                Fail("no carrier on " + dev + " in " + ns + ": " + r.out + r.err);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    Reporter m_Report;
    std::string m_SimPath;
    std::string m_Prefix;
    std::string m_TempDir;
    std::string m_BridgeNs;
    std::string m_HostNs;
    std::string m_ContainerNs;
    std::vector<std::string> m_HostAdapters;
    bool m_Ok = false;
    std::vector<std::string> m_Namespaces;
    std::vector<std::unique_ptr<LabSim>> m_Sims;
};

}  // namespace labtopo
