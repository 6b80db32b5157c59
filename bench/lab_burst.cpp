// Lab burst run: many simulated devices answer one own-protocol search at once on two adapters.
// Prints how many the library reported new in the first cycle, how many replies the kernel
// dropped in the host namespace, and how long it took from the first answer to the last report,
// beside a bare receiver (a plain socket joined to the answer group on the same adapter, in the
// same run) that counts the same burst.
//
//   lab_burst [--per-bridge N] [--spread-ms MS] [--cycles C] [--quiet-ms MS]   (as root)
//
// It builds its own namespaces (tests/lab/labtopo.h) and removes them at the end; without root
// it says so and exits 0. A plain main(): it uses nothing of Google Benchmark.
#include "../tests/lab/labtopo.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "dovrel_searchandnotifysdk.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point a, Clock::time_point b)
{
    // The result is signed and keeps fractions: it is negative when b lies before a, which is why
    // the end-of-cycle report compares the times first.
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- Udp counters of the calling thread's namespace --------------------------------------------

std::map<std::string, long long> ReadUdpCounters()
{
    // The file holds two "Udp:" lines, first the names and then the values, and they are paired by
    // position. A file that cannot be read gives an empty map, and the lookups in main then read
    // 0.
    std::map<std::string, long long> out;
    std::ifstream f("/proc/thread-self/net/snmp");
    std::string header, values, line;
    while (std::getline(f, line)) {
        // Four characters with the colon are compared, so the "UdpLite:" lines do not match.
        if (line.compare(0, 4, "Udp:") != 0) continue;
        if (header.empty())
            header = line;
        else {
            values = line;
            break;
        }
    }
    std::istringstream hs(header), vs(values);
    std::string name, value;
    // Drops the "Udp:" label from both lines, so that the first name meets the first value.
    hs >> name;
    vs >> value;
    while (hs >> name && vs >> value) out[name] = atoll(value.c_str());
    return out;
}

// ---- The bare receiver: one plain socket per adapter, counting what arrives ----------------------

struct BareCount {
    long long datagrams = 0;
    uint32_t overflow = 0;  // SO_RXQ_OVFL: drops on this socket since it opened
    bool any = false;
    Clock::time_point first{}, last{};
};

// Counts the answers with as little work as possible, as a yardstick for the library. One thread
// reads both sockets and writes m_Count under m_Lock; main reads it through Get and Reset. The
// descriptors are set before the thread starts and closed after it is joined, so they need no
// lock.
class BareReceiver {
public:
    // Must be called on a thread that is in the host namespace, since a socket belongs to the
    // namespace it was created in. After a failure the descriptors opened so far stay in the
    // members and the destructor closes them.
    bool Open()
    {
        for (int i = 0; i < 2; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
            if (fd < 0) return false;
            m_Fd[i] = fd;
            int one = 1, zero = 0;
            // Both sockets bind the same group address and port; without this option the second
            // bind would fail.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // By default Linux also delivers groups that other sockets of the host have joined.
            // With two sockets on one address, each would then count the answers of both adapters.
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
            // Makes the kernel attach the socket's drop counter to received datagrams as a control
            // message, which Loop picks up.
            setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(23456);
            // Binding to the group address instead of any address keeps unicast datagrams to this
            // port out of the count.
            inet_pton(AF_INET, "234.55.55.56", &a.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
            ip_mreqn m{};
            inet_pton(AF_INET, "234.55.55.56", &m.imr_multiaddr);
            inet_pton(AF_INET, labtopo::kHostIp[i], &m.imr_address);
            // A nonzero index selects the adapter and takes precedence over imr_address.
            m.imr_ifindex = static_cast<int>(if_nametoindex(labtopo::kHostAdapter[i]));
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return false;
            socklen_t len = sizeof m_RcvBuf;
            getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_RcvBuf, &len);
        }
        if (pipe2(m_Wake, O_CLOEXEC) != 0) return false;
        // Started last, so Loop finds every descriptor in place.
        m_Thread = std::thread([this] { Loop(); });
        return true;
    }
    ~BareReceiver()
    {
        // The thread blocks in poll without a timeout, so a byte in the pipe wakes it. It is
        // joined before the descriptors are closed, otherwise it could poll a closed or reused
        // number.
        if (m_Thread.joinable()) {
            const char c = 0;
            if (write(m_Wake[1], &c, 1) != 1) {
            }
            m_Thread.join();
        }
        for (int fd : {m_Fd[0], m_Fd[1], m_Wake[0], m_Wake[1]})
            if (fd >= 0) close(fd);
    }
    BareCount Get(int i)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Count[i];
    }
    // Starts a new cycle but keeps the drop counter. If it were zeroed and no new counter arrived,
    // main would compute 0 - 12 for an earlier value of 12, and the unsigned result would wrap to
    // 4294967284.
    void Reset()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (BareCount& c : m_Count) {
            const uint32_t ovfl = c.overflow;  // cumulative, as the kernel counts it
            c = BareCount();
            c.overflow = ovfl;
        }
    }
    int RcvBuf() const { return m_RcvBuf; }

private:
    void Loop()
    {
        pollfd p[3] = {{m_Fd[0], POLLIN, 0}, {m_Fd[1], POLLIN, 0}, {m_Wake[0], POLLIN, 0}};
        for (;;) {
            // An interrupted poll falls through to the checks below; that does no harm because the
            // read does not block.
            if (poll(p, 3, -1) < 0 && errno != EINTR) return;
            if (p[2].revents != 0) return;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0) continue;
                char buf[2048];
                char ctl[CMSG_SPACE(sizeof(uint32_t))];
                iovec iov{buf, sizeof buf};
                msghdr mh{};
                mh.msg_iov = &iov;
                mh.msg_iovlen = 1;
                mh.msg_control = ctl;
                mh.msg_controllen = sizeof ctl;
                // Takes one datagram per ready socket and round, so a burst on one adapter does
                // not starve the other. Poll reports a socket again as long as data is left in it.
                const ssize_t got = recvmsg(m_Fd[i], &mh, MSG_DONTWAIT);
                if (got < 0) continue;
                // The time is when the datagram was read, not when it reached the adapter, and it
                // is taken before waiting for the lock.
                const auto now = Clock::now();
                std::lock_guard<std::mutex> g(m_Lock);
                BareCount& c = m_Count[i];
                for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm))
                    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_RXQ_OVFL)
                        memcpy(&c.overflow, CMSG_DATA(cm), sizeof c.overflow);
                ++c.datagrams;
                if (!c.any) c.first = now;
                c.any = true;
                c.last = now;
            }
        }
    }

    int m_Fd[2] = {-1, -1};
    int m_Wake[2] = {-1, -1};
    int m_RcvBuf = 0;
    std::thread m_Thread;
    std::mutex m_Lock;
    BareCount m_Count[2];
};

// ---- What the library reports ----------------------------------------------------------------

struct Reports {
    // Guards all the fields below: the library's callbacks write them while main reads them. The
    // counters run from the start of the search, so main gets a cycle's figures by subtracting the
    // previous ones.
    std::mutex lock;
    long long online[2] = {0, 0};
    long long gone = 0, changed = 0, other = 0, xmlCalls = 0;
    // Never cleared, so a device that is reported new again in a later cycle still counts once.
    std::set<std::string> macs;
    bool any = false;
    Clock::time_point last{};
};

// Returns the index shared by kHostAdapter, Reports::online and the bare receiver's counts, or -1
// for a null or unknown name.
int AdapterIndex(const char* nicName)
{
    if (nicName == nullptr) return -1;
    for (int i = 0; i < 2; ++i)
        if (strcmp(nicName, labtopo::kHostAdapter[i]) == 0) return i;
    return -1;
}

void OnXml(char*, char*, int, const char* xml, void* user, const char*)
{
    Reports* r = static_cast<Reports*>(user);
    std::lock_guard<std::mutex> g(r->lock);
    if (xml != nullptr) ++r->xmlCalls;
}

void OnInfo(char* mac, char*, int state, const _deviceInfo*, void* user, const char* nicName)
{
    Reports* r = static_cast<Reports*>(user);
    // Taken before the lock, so that waiting for main or another callback does not make the report
    // look later.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> g(r->lock);
    const int i = AdapterIndex(nicName);
    // A new device on an adapter outside the lab is not counted here but falls through to `other`.
    // Only this branch moves `last`, so goodbyes and changes do not stretch the measured time to
    // the last new report.
    if (state == DEV_STATE_ONLINE && i >= 0) {
        ++r->online[i];
        r->macs.insert(mac);
        r->any = true;
        r->last = now;
    } else if (state == DEV_STATE_OFFLINE) {
        ++r->gone;
    } else if (state == DEV_STATE_CHANGED) {
        ++r->changed;
    } else {
        ++r->other;
    }
}

// The signal handler does nothing but set this flag; the loops in main look at it and leave in the
// normal way.
std::atomic<bool> g_Interrupted{false};

void OnSignal(int) { g_Interrupted = true; }

struct Options {
    int perBridge = 500;
    int spreadMs = 200;
    int cycles = 1;
    int quietMs = 1500;
};

// Returns false for an unknown option, a missing value or a number out of range, and main then
// exits with 2. Text that is not a number becomes 0 through atoi, so "--cycles abc" is refused by
// the range check, while a spread of 0 is accepted.
bool ParseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference, so reading the value also moves the loop past it.
        auto next = [&](int& v) {
            if (i + 1 >= argc) return false;
            v = atoi(argv[++i]);
            return true;
        };
        // An option without its value makes next() return false; no other name matches, so control
        // reaches the usage line.
        if ((a == "--per-bridge" && next(o.perBridge)) || (a == "--spread-ms" && next(o.spreadMs)) ||
            (a == "--cycles" && next(o.cycles)) || (a == "--quiet-ms" && next(o.quietMs)))
            continue;
        fprintf(stderr, "usage: %s [--per-bridge N] [--spread-ms MS] [--cycles C] [--quiet-ms MS]\n", argv[0]);
        return false;
    }
    return o.perBridge > 0 && o.perBridge <= 60000 && o.spreadMs >= 0 && o.cycles >= 1 && o.quietMs > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!ParseArgs(argc, argv, opt)) return 2;
    if (geteuid() != 0) {
        printf("lab_burst: skipped: it needs root to create network namespaces (run it as root)\n");
        return 0;
    }
    // Installed before the namespaces exist. The default action would end the process without
    // running the destructors, and with them the removal of the lab.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    labtopo::LabTopology topo(labtopo::StderrReporter());
    if (!topo.ok()) return 1;
    const std::string devIp[2] = {"10.99.1.11", "10.99.2.11"};
    labtopo::LabSim* sims[2] = {nullptr, nullptr};
    for (int b = 0; b < 2; ++b) {
        const std::string ns = topo.AddDevice(b + 1, "d" + std::to_string(b + 1), devIp[b]);
        if (ns.empty()) return 1;
        char mac[32];
        // The third byte tells the bridges apart: 02:4D:01:00:00:00 for the first and
        // 02:4D:02:00:00:00 for the second.
        snprintf(mac, sizeof mac, "02:4D:%02X:00:00:00", b + 1);
        sims[b] = topo.StartSim(ns, devIp[b],
                                {"--count", std::to_string(opt.perBridge), "--spread-ms", std::to_string(opt.spreadMs),
                                 "--seed", std::to_string(7 + b), "--mac", mac, "--running", "frozen",
                                 "--devName", "burst-{i}"},
                                60000);
        if (sims[b] == nullptr) return 1;
    }

    // Declared outside the block below because the library holds a pointer to it until
    // Stop_Search, which still reports into it.
    Reports reports;
    int status = 0;
    {
        // The sockets, the search and the counter readings below all rely on this thread being in
        // the host namespace. The block ends before `topo` is destroyed.
        auto host = topo.EnterHost();
        if (!host->ok()) return 1;
        // Opened before the search starts, so it has joined the group before the first request can
        // be answered.
        BareReceiver bare;
        if (!bare.Open()) {
            fprintf(stderr, "lab_burst: cannot open the bare receiver: %s\n", strerror(errno));
            return 1;
        }
        CorveltSetTimeScaleForTest(1);
        printf("lab burst: %d devices per bridge on 2 bridges (%d in all), answer spread %d ms, %d cycle(s)\n",
               opt.perBridge, 2 * opt.perBridge, opt.spreadMs, opt.cycles);
        printf("bare receiver: one plain socket per adapter, SO_RCVBUF %d bytes (the default)\n", bare.RcvBuf());

        // Baseline for the first cycle. t0 is likewise the earliest time from which silence is
        // measured when nothing has arrived.
        std::map<std::string, long long> udp0 = ReadUdpCounters();
        const auto t0 = Clock::now();
        // The last argument grows with the burst and is twice the number of simulated devices:
        // 2000 for the default 2 * 500.
        const unsigned int h = DOVREL_SEARCH_AND_NOTIFY_Start_Search(OnXml, OnInfo, &reports, SEARCH_PROTOCOL_MHED,
                                                                     4 * opt.perBridge);
        // Position in each simulator's output from which the next wait searches, so that a "sent "
        // line of an earlier cycle is not taken for this one.
        size_t searchLine[2] = {0, 0};
        long long prevOnline[2] = {0, 0}, prevGone = 0, prevChanged = 0;
        uint32_t ovfl0[2] = {0, 0};  // the bare sockets' drop counters at the start of the cycle
        for (int cycle = 1; cycle <= opt.cycles && !g_Interrupted; ++cycle) {
            // The cycle's request reaches both simulators; all their answers are out.
            bool out = true;
            for (int b = 0; b < 2 && out; ++b) {
                size_t at = 0;
                out = sims[b]->WaitLine("sent ", 40000, searchLine[b], &at);
                searchLine[b] = at + 1;
            }
            // Leaves only the cycle loop: the search is still stopped and its goodbyes are
            // counted, and the exit status becomes 1.
            if (!out) {
                fprintf(stderr, "lab_burst: cycle %d: a simulator did not answer a request\n", cycle);
                status = 1;
                break;
            }
            // Then until neither the bare receiver nor the library has had anything for quietMs.
            for (;;) {
                // Silence is checked every 100 ms, so the wait may run about that much longer than
                // quietMs. An adapter without any datagram has a default time, which max passes
                // over in favour of t0 or a later one.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                Clock::time_point last = t0;
                for (int i = 0; i < 2; ++i) last = std::max(last, bare.Get(i).last);
                {
                    std::lock_guard<std::mutex> g(reports.lock);
                    last = std::max(last, reports.last);
                }
                if (MsBetween(last, Clock::now()) >= opt.quietMs || g_Interrupted) break;
            }
            std::map<std::string, long long> udp1 = ReadUdpCounters();
            long long online[2], distinct, gone, changed;
            Clock::time_point lastReport;
            bool anyReport;
            {
                // One copy under the lock gives figures of a single moment, and the callbacks do
                // not have to wait for the printing.
                std::lock_guard<std::mutex> g(reports.lock);
                online[0] = reports.online[0];
                online[1] = reports.online[1];
                distinct = static_cast<long long>(reports.macs.size());
                gone = reports.gone;
                changed = reports.changed;
                lastReport = reports.last;
                anyReport = reports.any;
            }
            BareCount bc[2] = {bare.Get(0), bare.Get(1)};
            Clock::time_point firstAnswer{};
            bool anyAnswer = false;
            // Finds the earliest answer on either adapter. A count with `any` false is skipped,
            // because its default time would otherwise win.
            for (const BareCount& c : bc)
                if (c.any && (!anyAnswer || c.first < firstAnswer)) {
                    firstAnswer = c.first;
                    anyAnswer = true;
                }
            // A name missing from the map reads as 0. Linux adds a datagram dropped for a full
            // buffer to InErrors as well, so the two differences overlap and must not be added up.
            const long long rcvbufErr = udp1["RcvbufErrors"] - udp0["RcvbufErrors"];
            const long long inErr = udp1["InErrors"] - udp0["InErrors"];
            // Subtracted as 32-bit unsigned values and widened afterwards, so a kernel counter
            // that wraps still gives the right difference: from 4294967290 to 4 is 10.
            const long long bareOvfl[2] = {static_cast<long long>(bc[0].overflow - ovfl0[0]),
                                           static_cast<long long>(bc[1].overflow - ovfl0[1])};
            const long long bareDrops = bareOvfl[0] + bareOvfl[1];

            printf("\n-- cycle %d\n", cycle);
            for (int i = 0; i < 2; ++i)
                printf("  %s: bare receiver got %lld of %d replies (%lld dropped on its socket); library reported "
                       "%lld new under %s\n",
                       labtopo::kHostAdapter[i], bc[i].datagrams, opt.perBridge, bareOvfl[i],
                       online[i] - prevOnline[i], labtopo::kHostAdapter[i]);
            printf("  library, this cycle: %lld of %d devices reported new, %lld gone, %lld changed; since the start "
                   "%lld distinct devices reported new\n",
                   online[0] - prevOnline[0] + online[1] - prevOnline[1], 2 * opt.perBridge, gone - prevGone,
                   changed - prevChanged, distinct);
            // The kernel counter covers the whole namespace, so the library's share is what
            // remains: 120 errors with 45 on the bare sockets leave about 75. The two sources are
            // read at different moments, hence the floor of 0.
            printf("  kernel, host namespace: Udp RcvbufErrors +%lld, InErrors +%lld; of these the bare receiver's "
                   "sockets %lld, so the library's sockets about %lld\n",
                   rcvbufErr, inErr, bareDrops, std::max(0LL, rcvbufErr - bareDrops));
            // `anyReport` and `lastReport` survive from earlier cycles. The time comparison keeps
            // an old report from being set against this cycle's first answer, which would give a
            // negative duration.
            if (anyAnswer && anyReport && lastReport > firstAnswer)
                printf("  first answer to last new report: %.1f ms (bare receiver: first to last answer %.1f ms)\n",
                       MsBetween(firstAnswer, lastReport),
                       MsBetween(firstAnswer, std::max(bc[0].any ? bc[0].last : firstAnswer,
                                                       bc[1].any ? bc[1].last : firstAnswer)));
            else
                printf("  first answer to last new report: no new report in this cycle\n");
            // Shows each cycle as it ends, even when the output goes to a pipe or a file.
            fflush(stdout);
            // This cycle's readings become the next one's baselines. The drop counters need one
            // too, because Reset leaves them running.
            udp0 = udp1;
            prevOnline[0] = online[0];
            prevOnline[1] = online[1];
            prevGone = gone;
            prevChanged = changed;
            ovfl0[0] = bc[0].overflow;
            ovfl0[1] = bc[1].overflow;
            bare.Reset();
        }
        long long goneBefore;
        {
            std::lock_guard<std::mutex> g(reports.lock);
            // Read just before the stop, so that the difference holds only the goodbyes that the
            // stop itself causes.
            goneBefore = reports.gone;
        }
        const auto s0 = Clock::now();
        // Called without holding reports.lock, since OnInfo needs that lock to record the
        // goodbyes.
        DOVREL_SEARCH_AND_NOTIFY_Stop_Search(h);
        const double stopMs = MsBetween(s0, Clock::now());
        long long goneAfter;
        {
            std::lock_guard<std::mutex> g(reports.lock);
            goneAfter = reports.gone;
        }
        printf("\nStop_Search: %.1f ms, %lld goodbye reports (state 2 of every stored device)\n", stopMs,
               goneAfter - goneBefore);
    }
    // 130 is the shell's convention for an end by SIGINT (128 + 2); it is returned for SIGTERM
    // too.
    return g_Interrupted ? 130 : status;
}
