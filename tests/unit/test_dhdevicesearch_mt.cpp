// The Dahua searcher.
// - Answer parsing: tables of real-shaped, malformed and hostile answers, and a mutation run.
// - The probe byte for byte, on the wire too.
// - Searches through the real thread over loopback (the socket table holds loopback entries),
//   against the device simulator tests/lab/sim/foreign_devsim.py, which is written from the wire
//   description and not from this code: new, changed, gone, the device limit, two adapters, stop.
// - The set-IP exchange against a scripted loopback HTTP peer (exact requests, every outcome,
//   keep-alive replies) and against the simulator, which checks Basic and Digest itself; Digest
//   responses are also recomputed with Python's hashlib.
// Everything runs in one executable so that its simulators never answer another test's probes.
#include "dhdevicesearch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "sockethelper.h"

// Passed to posix_spawn by RunPython and LoopSim::Start, so the Python children inherit the
// environment of the test process.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kPython = "/usr/bin/python3";

// The macro must expand to a string literal, because it is turned into a std::string here. It
// names the directory that holds lab/sim.
std::string SimPath() { return std::string(DOVREL_TEST_SOURCE_DIR) + "/lab/sim/foreign_devsim.py"; }

// The probe, computed with Python:
//   b = b'{ "method" : "DHDiscover.search", "params" : { "mac" : "" } }\n'
//   (struct.pack('<I4s8sQQ', 32, b'DHIP', bytes(8), len(b), len(b)) + b).hex()
const char kProbeHex[] =
    "200000004448495000000000000000003e000000000000003e00000000000000"
    "7b20226d6574686f6422203a20224448446973636f7665722e73656172636822"
    "2c2022706172616d7322203a207b20226d616322203a202222207d207d0a";

// Turns two hex digits at a time into one byte, so "7b20" gives 0x7B 0x20. A single digit left at
// the end is dropped, and std::stoi throws on text that starts with no hex digit.
std::string FromHex(const char* hex)
{
    std::string out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// A DHIP datagram around a JSON text.
std::string Datagram(const std::string& json, uint32_t headerLength = 32, const char* magic = "DHIP")
{
    // The header is 32 bytes that start as zero: the header length at 0, the magic at 4, eight
    // zero bytes at 8, and the body length twice, at 16 and at 24. For the 62-byte probe body both
    // length fields start with 3e, as kProbeHex shows.
    std::string d(32, '\0');
    // Written low byte first whatever the host's byte order. Passing 0x20000000 therefore stores
    // 00 00 00 20, which is 32 in big-endian order; the answer table uses that to check that the
    // parser refuses it.
    for (int i = 0; i < 4; ++i) d[i] = static_cast<char>((headerLength >> (8 * i)) & 0xFF);
    std::memcpy(&d[4], magic, 4);
    for (int i = 0; i < 8; ++i) {
        d[16 + i] = static_cast<char>((static_cast<uint64_t>(json.size()) >> (8 * i)) & 0xFF);
        d[24 + i] = d[16 + i];
    }
    return d + json;
}

// An answer as devices send it: one line, blanks around every colon.
std::string DeviceAnswer(const std::string& mac = "3c:ef:8c:12:34:56", const std::string& ip = "192.168.1.108",
                         const std::string& port = "80", const std::string& model = "IPC-HDW1230T1-S5")
{
    // The arguments are pasted in unescaped, so a caller can break the JSON types on purpose, for
    // example with a port that carries its own quotation marks. The IPv6 object holds an IPAddress
    // member too, which must not be mistaken for the IPv4 one, and HttpPort is followed by a
    // comma, which the parser needs to read it.
    return "{ \"mac\" : \"" + mac +
           "\", \"method\" : \"client.notifyDevInfo\", \"params\" : { \"deviceInfo\" : { "
           "\"AlarmInputChannels\" : 0, \"DeviceClass\" : \"IPC\", \"DeviceType\" : \"" +
           model + "\", \"HttpPort\" : " + port +
           ", \"IPv4Address\" : { \"DefaultGateway\" : \"192.168.1.1\", \"DhcpEnable\" : false, "
           "\"IPAddress\" : \"" +
           ip +
           "\", \"SubnetMask\" : \"255.255.255.0\" }, \"IPv6Address\" : { \"DefaultGateway\" : \"\", "
           "\"DhcpEnable\" : false, \"IPAddress\" : \"2001:db8::5\\/64\", \"LinkLocalAddress\" : "
           "\"fe80::3eef:8cff:fe12:3456\\/64\" }, \"MachineName\" : \"Cam-Front\", \"Port\" : 37777, "
           "\"SerialNo\" : \"5J0123456789ABC\", \"Vendor\" : \"Private\", \"Version\" : "
           "\"2.800.0000000.26.R\" } } }\n";
}

// ---------------------------------------------------------------------------------------------
// Reports

struct Report {
    char kind;  // 'x' XML, 'i' info
    std::string key, ip, nic, xml;
    int state;
    // Filled for kind 'i' when the callback got a structure; otherwise it is value-initialised, so
    // its numbers are 0 and its texts are empty.
    _deviceInfo info;
};

// Guards g_Reports, which the callbacks fill while the test thread reads it. The mutex is not
// recursive, so ReportsOf and ClearReports must not be called by code that already holds it.
std::mutex g_Lock;
std::condition_variable g_Changed;
std::vector<Report> g_Reports;

// Copies the texts into the report, so the pointers need not outlive the call. A null adapter name
// or null XML becomes ordinary text that a comparison can reject; mac and ip must not be null,
// since a std::string is built from them directly.
void XmlCb(char* mac, char* ip, int state, const char* xml, void*, const char* nic)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({'x', mac, ip, nic ? nic : "(null)", xml ? xml : "", state, {}});
    g_Changed.notify_all();
}

// Stores the structure by value for the same reason. XML and info reports share one list in order
// of arrival, and ReportsOf separates them again by kind.
void InfoCb(char* mac, char* ip, int state, const _deviceInfo* info, void*, const char* nic)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({'i', mac, ip, nic ? nic : "(null)", "", state, info ? *info : _deviceInfo{}});
    g_Changed.notify_all();
}

// Indexes obtained from WaitReport or ReportsOf mean nothing after this, because counting starts
// again at 0.
void ClearReports()
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.clear();
}

// XML reports of keys that start with `prefix` (other simulators may share the loopback).
std::vector<Report> ReportsOf(const std::string& prefix, char kind = 'x')
{
    // Returns copies, so the caller can look at them without the lock while the search goes on
    // adding reports. Arrival order is kept, and an index counts within this filtered list, not
    // within g_Reports. An empty prefix selects the whole list of that kind.
    std::lock_guard<std::mutex> g(g_Lock);
    std::vector<Report> out;
    for (const Report& r : g_Reports)
        if (r.kind == kind && r.key.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
    return out;
}

std::string Describe(const std::vector<Report>& reports)
{
    // Yields text such as "0244480C0001/1@lo " for each report, with a blank at the end.
    // DeviceLimitAndSecondAdapter compares this form exactly, so a change of layout must be made
    // there as well.
    std::string s;
    for (const Report& r : reports) s += r.key + "/" + std::to_string(r.state) + "@" + r.nic + " ";
    return s;
}

// Waits until pred() holds (pred takes g_Lock itself), re-checking at every report.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s)
{
    // The condition is tested before the deadline, so it is evaluated at least once even with a
    // limit of 0.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (Clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> g(g_Lock);
        // A report that arrives between pred() and this wait has already sent its notification,
        // which would then be lost. The 100 ms bound makes the loop look again anyway, so such a
        // report costs a short delay and not the whole limit. Spurious wake-ups merely cause one
        // more check.
        g_Changed.wait_for(g, 100ms);
    }
}

// Waits for a report of `key` with `state` after `from` earlier ones of that key; its index.
bool WaitReport(const std::string& key, int state, size_t from, size_t* at = nullptr,
                std::chrono::milliseconds limit = 60s)
{
    // Takes a fresh copy of the list at each check. Callers pass the index of the last match plus
    // one as `from` to demand a later report; with 0 an old one satisfies the wait as well.
    auto find = [&]() -> bool {
        const std::vector<Report> all = ReportsOf(key);
        for (size_t i = from; i < all.size(); ++i) {
            // ReportsOf matches by prefix, so a longer key that begins with this one could be in
            // the list. The comparison for equality keeps such reports from being taken, while
            // they still count in the index.
            if (all[i].key == key && all[i].state == state) {
                if (at != nullptr) *at = i;
                return true;
            }
        }
        return false;
    };
    return WaitFor(find, limit);
}

// ---------------------------------------------------------------------------------------------
// Output and log capture

// Captures what the process writes to standard output and standard error, and the diagnostic
// lines, between construction and Finish.
class OutputCapture {
public:
    OutputCapture()
    {
        CorveltSetLogLevelForTest(0);
        // The sink holds a pointer to this object, so it has to be taken out before the object
        // goes; Finish does that, and the destructor calls Finish. Lines may come from the search
        // thread, hence the lock.
        CorveltSetLogSinkForTest([this](const char* line) {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Log += line;
            m_Log += "\n";
        });
        // Text that stdio still buffers from before the capture must leave now, or it would be
        // written to the capture file at the next flush and count as captured.
        std::fflush(stdout);
        std::fflush(stderr);
        char path[] = "/tmp/dvt_dh_out_XXXXXX";
        m_Fd = mkstemp(path);
        // The file stays usable through its descriptor after its name is gone, so nothing is left
        // in /tmp even if the test process dies.
        unlink(path);
        // Duplicates of the real streams, which Finish puts back over descriptors 1 and 2.
        // Redirecting at descriptor level also catches output that bypasses stdio.
        m_SavedOut = dup(1);
        m_SavedErr = dup(2);
        dup2(m_Fd, 1);
        dup2(m_Fd, 2);
    }
    // Restores the streams when a test leaves early, for instance through a failed ASSERT. After
    // an explicit Finish this does nothing further.
    ~OutputCapture() { Finish(); }
    // Everything written (standard output, standard error, diagnostics).
    std::string Finish()
    {
        // The descriptor doubles as the "still capturing" flag. A second call skips the restoring
        // and returns the text collected by the first one.
        if (m_Fd >= 0) {
            // Flushed while descriptors 1 and 2 still point to the file; flushed after the dup2
            // calls, the remaining text would go to the real output and be missing from the
            // result.
            std::fflush(stdout);
            std::fflush(stderr);
            dup2(m_SavedOut, 1);
            dup2(m_SavedErr, 2);
            close(m_SavedOut);
            close(m_SavedErr);
            // The duplicated descriptors share one file offset, which stands behind the last byte
            // written. Without going back to the start the loop would read nothing.
            lseek(m_Fd, 0, SEEK_SET);
            char buf[4096];
            ssize_t n;
            while ((n = read(m_Fd, buf, sizeof buf)) > 0) m_Text.append(buf, static_cast<size_t>(n));
            close(m_Fd);
            m_Fd = -1;
            // Detached before the collected lines are added, so later diagnostics no longer go to
            // this object. The diagnostics are appended after the printed text, so the result does
            // not show how the two were interleaved; the tests just search it for substrings.
            CorveltSetLogSinkForTest(nullptr);
            CorveltReloadLogLevelForTest();
            std::lock_guard<std::mutex> g(m_Lock);
            m_Text += m_Log;
        }
        return m_Text;
    }

private:
    std::mutex m_Lock;
    std::string m_Log;
    std::string m_Text;
    int m_Fd = -1;
    int m_SavedOut = -1;
    int m_SavedErr = -1;
};

// ---------------------------------------------------------------------------------------------
// Python

// Runs a Python script with arguments (each passed as one word) and returns its output.
std::string RunPython(const std::string& script, const std::vector<std::string>& args)
{
    // The script goes through a temporary file and the arguments go straight into argv. No shell
    // is involved, so quotes, blanks and '&' in an argument need no escaping. Failures come back
    // as text, which then differs from the output the caller expects.
    char path[] = "/tmp/dvt_dh_py_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    if (!written) return "write failed";
    int out[2];
    // With O_CLOEXEC the child loses the original pipe ends at exec and keeps just the copies that
    // adddup2 places on 1 and 2, which do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    std::vector<std::string> argv = {kPython, path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The pointers refer to the strings inside argv, so argv must not be changed or destroyed
    // before the spawn. The list has to end with a null pointer.
    for (std::string& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Standard error joins the same pipe, so a Python traceback appears in the returned text and
    // shows up in the failed comparison.
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kPython, &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its own write end before reading. While it stayed open the pipe
    // would never report end of file and the read loop would hang after the child had ended.
    close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        int st = 0;
        // Reaps the child so that no zombie stays behind. The exit status is not passed on; the
        // output is what callers judge by.
        waitpid(pid, &st, 0);
    } else {
        text = "cannot start python";
    }
    close(out[0]);
    unlink(path);
    return text;
}

std::string WriteTemp(const std::string& data)
{
    // Returns the path of the new file, which the caller has to unlink, or an empty string when
    // the file cannot be created or written in full.
    char path[] = "/tmp/dvt_dh_req_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    return ok ? path : "";
}

// Recomputes the Digest response of a request (RFC 2617, qop auth) with hashlib and checks the
// uri parameter against the request line: "ok" or what differs.
std::string PythonCheckDigest(const std::string& request, const std::string& user, const std::string& password)
{
    // User and password come from the test, while realm, nonce, nc, cnonce, qop and uri are read
    // out of the request itself. The script therefore confirms that the header agrees with itself
    // and with the request line. Latin-1 maps each byte to one character, so decoding cannot fail.
    // The pattern takes quoted and bare values (nc=00000001 is bare). print adds a line end, which
    // makes success "ok\n".
    const std::string file = WriteTemp(request);
    const std::string out = RunPython(
        "import hashlib, re, sys\n"
        "req = open(sys.argv[1], 'rb').read().decode('latin-1')\n"
        "user, password = sys.argv[2], sys.argv[3]\n"
        "line = req.split('\\r\\n', 1)[0]\n"
        "method, target, _ = line.split(' ')\n"
        "auth = [l for l in req.split('\\r\\n') if l.startswith('Authorization: Digest ')]\n"
        "if len(auth) != 1: print('no single Digest header'); sys.exit()\n"
        "p = dict((m.group(1), m.group(3) if m.group(3) is not None else m.group(4))\n"
        "         for m in re.finditer(r'(\\w+)=(\"([^\"]*)\"|([^,]*))', auth[0][len('Authorization: Digest '):]))\n"
        "md5 = lambda s: hashlib.md5(s.encode('latin-1')).hexdigest()\n"
        "ha1 = md5('%s:%s:%s' % (user, p['realm'], password))\n"
        "ha2 = md5('%s:%s' % (method, p['uri']))\n"
        "want = md5(':'.join([ha1, p['nonce'], p['nc'], p['cnonce'], p['qop'], ha2]))\n"
        "bad = []\n"
        "if p['uri'] != target: bad.append('uri')\n"
        "if p['username'] != user: bad.append('username')\n"
        "if p['response'] != want: bad.append('response %s != %s' % (p['response'], want))\n"
        "print('ok' if not bad else ' '.join(bad))\n",
        {file, user, password});
    unlink(file.c_str());
    return out;
}

// ---------------------------------------------------------------------------------------------
// A scripted HTTP peer on 127.0.0.1

class ScriptPeer {
public:
    // One turn serves one accepted connection, in the order given. A script with two turns thus
    // stands for a client that connects twice.
    struct Turn {
        std::string reply;
        bool keepOpen;  // after the reply, wait for the client to close
    };

    explicit ScriptPeer(std::vector<Turn> turns) : m_Turns(std::move(turns))
    {
        m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the kernel picks a free one and peers can run without
        // agreeing on numbers. If this fails, no thread is started, the port stays 0 and the
        // destructor has nothing to join.
        if (bind(m_Listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_Listen, 8) != 0) {
            ADD_FAILURE() << "peer: " << strerror(errno);
            return;
        }
        socklen_t len = sizeof a;
        getsockname(m_Listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
        // Started last, because Run uses the listening socket and the members declared after
        // m_Thread, and these are complete by the time the constructor body runs.
        m_Thread = std::thread([this] { Run(); });
    }
    ~ScriptPeer()
    {
        // Flag, join, close, in this order. The waits in Run are cut into 20 ms polls, so the
        // thread notices the flag soon. Closing the socket before the join would let its number be
        // reused while Run still polls it.
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
        close(m_Listen);
    }
    uint16_t Port() const { return m_Port; }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Requests;
    }

private:
    void Run()
    {
        size_t turn = 0;
        // Connections are served strictly one after another. While a kept-open connection has not
        // been closed by the client, a second connect waits in the backlog; the Digest exchange
        // therefore goes on just when the client hangs up after the first reply.
        while (!m_Stop) {
            pollfd p{m_Listen, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const int c = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            const auto deadline = Clock::now() + 10s;
            // Reads up to the blank line that ends the header section, for at most 10 s. A body
            // would not be waited for, which suits the GET requests sent here.
            while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline && !m_Stop) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 20) <= 0) continue;
                char buf[4096];
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> g(m_Lock);
                // Recorded before the reply goes out, so a client that has received its reply can
                // rely on Requests() holding the request. A connection closed without sending
                // anything is recorded as an empty or partial text, which makes the number of
                // entries the number of connections served.
                m_Requests.push_back(request);
            }
            // A connection beyond the script gets a 500 and is still recorded, so an unexpected
            // extra request shows up as a wrong count and does not leave the client waiting.
            const Turn t = turn < m_Turns.size() ? m_Turns[turn]
                                                  : Turn{"HTTP/1.1 500 Unexpected\r\nContent-Length: 0\r\n\r\n", false};
            ++turn;
            // The client may already have closed, for example after filling its buffer.
            // MSG_NOSIGNAL turns that into an ignored error; otherwise SIGPIPE would end the whole
            // test process.
            send(c, t.reply.data(), t.reply.size(), MSG_NOSIGNAL);
            if (t.keepOpen) {
                // Thirty seconds is far beyond the 5 s time-out that
                // ExchangeStopsAtTheEndOfTheReply passes in, so a client that waits for the peer
                // to close fails the time check there. Further bytes from the client are read and
                // thrown away.
                const auto limit = Clock::now() + 30s;
                while (!m_Stop && Clock::now() < limit) {
                    pollfd q{c, POLLIN, 0};
                    if (poll(&q, 1, 20) <= 0) continue;
                    char buf[512];
                    if (recv(c, buf, sizeof buf, 0) <= 0) break;  // the client closed
                }
            }
            close(c);
        }
    }

    std::vector<Turn> m_Turns;
    int m_Listen = -1;
    uint16_t m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
    std::mutex m_Lock;
    std::vector<std::string> m_Requests;
};

// ---------------------------------------------------------------------------------------------
// The device simulator on a loopback address

class LoopSim {
public:
    ~LoopSim() { Stop(); }

    bool Start(const std::vector<std::string>& args)
    {
        // A private directory for the control socket keeps simulators that run side by side apart.
        // The resulting path has 31 characters, which fits the small fixed array of a Unix socket
        // address.
        char dir[] = "/tmp/dvt_dh_sim_XXXXXX";
        if (mkdtemp(dir) == nullptr) return false;
        m_Dir = dir;
        m_Ctl = m_Dir + "/ctl.sock";
        std::vector<std::string> argv = {kPython, SimPath(), "dahua"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Added after the caller's arguments; Ctl and Stop connect to this path, so Start fills it
        // in for the caller.
        argv.insert(argv.end(), {"--control", m_Ctl});
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Input comes from /dev/null, so the simulator cannot read from the terminal or pipe the
        // tests were started with.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        const int rc = posix_spawn(&m_Pid, kPython, &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // Leaves the child as the holder of the write end. ReadLoop then sees end of file when the
        // simulator exits, which Stop depends on for its join.
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            // After a failed spawn the pid has no defined value. Back at -1, it keeps Stop from
            // signalling or waiting for an unrelated process.
            m_Pid = -1;
            return false;
        }
        m_Fd = out[0];
        m_Reader = std::thread([this] { ReadLoop(); });
        // Tests may send probes or requests as soon as Start returns true, so it waits up to 20 s
        // for the simulator to say it is ready. On failure the process may still run; Stop, called
        // by the destructor, clears it away.
        if (WaitLine("ready", 20000)) return true;
        ADD_FAILURE() << "simulator did not get ready:\n" << Output();
        return false;
    }

    bool WaitLine(const std::string& prefix, int timeoutMs, size_t from = 0, size_t* at = nullptr)
    {
        // Looks for a line that begins with prefix at index `from` or later. Passing LineCount()
        // as `from` asks for a line that has not been printed yet; the default of 0 also accepts
        // one from the past.
        std::unique_lock<std::mutex> g(m_Lock);
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (size_t i = from; i < m_Lines.size(); ++i) {
                if (m_Lines[i].compare(0, prefix.size(), prefix) == 0) {
                    if (at != nullptr) *at = i;
                    return true;
                }
            }
            // At end of file no further line can come, so the wait ends early and does not use up
            // the time-out. The list is searched once more because the lock was released during
            // the wait and the wanted line may have come in right at the deadline.
            if (m_Eof || m_Cond.wait_until(g, deadline) == std::cv_status::timeout) {
                for (size_t i = from; i < m_Lines.size(); ++i)
                    if (m_Lines[i].compare(0, prefix.size(), prefix) == 0) {
                        if (at != nullptr) *at = i;
                        return true;
                    }
                return false;
            }
        }
    }
    size_t LineCount()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Lines.size();
    }
    std::vector<std::string> LinesWith(const std::string& prefix, size_t from = 0)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<std::string> out;
        for (size_t i = from; i < m_Lines.size(); ++i)
            if (m_Lines[i].compare(0, prefix.size(), prefix) == 0) out.push_back(m_Lines[i]);
        return out;
    }
    std::string Output()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::string s;
        for (const std::string& l : m_Lines) s += l + "\n";
        return s;
    }

    // One control command; its answer line.
    std::string Ctl(const std::string& line)
    {
        // Each command uses its own connection. An empty result stands for a failed connection or
        // a missing answer, so callers compare the beginning of the text with "ok".
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return "";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_Ctl.c_str());
        std::string answer;
        const std::string msg = line + "\n";
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
            const auto deadline = Clock::now() + 10s;
            while (answer.find('\n') == std::string::npos && Clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                char buf[4096];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<size_t>(n));
            }
        }
        close(fd);
        // Cuts the answer at its first line end. If the peer closed or the 10 s ran out before one
        // came, the part received so far is returned.
        const size_t nl = answer.find('\n');
        return nl == std::string::npos ? answer : answer.substr(0, nl);
    }

    void Stop()
    {
        if (m_Pid > 0) {
            Ctl("quit");
            bool done = false;
            // Gives the simulator 300 polls of 10 ms, about 3 s, to leave by itself. After that it
            // is killed, and the blocking waitpid collects it, so no process outlives the test.
            for (int i = 0; i < 300 && !done; ++i) {
                int st = 0;
                done = waitpid(m_Pid, &st, WNOHANG) == m_Pid;
                if (!done) std::this_thread::sleep_for(10ms);
            }
            if (!done) {
                kill(m_Pid, SIGKILL);
                int st = 0;
                waitpid(m_Pid, &st, 0);
            }
            m_Pid = -1;
        }
        // Joined after the process is gone, because its exit closes the pipe and ends the read in
        // ReadLoop. The descriptor is closed after the join, since its number could otherwise be
        // reused while the thread still reads from it.
        if (m_Reader.joinable()) m_Reader.join();
        if (m_Fd >= 0) close(m_Fd);
        m_Fd = -1;
        if (!m_Dir.empty()) {
            // rmdir needs an empty directory, so the socket goes first. An error here, such as a
            // socket the simulator has already removed, is ignored.
            unlink(m_Ctl.c_str());
            rmdir(m_Dir.c_str());
            m_Dir.clear();
        }
    }

private:
    void ReadLoop()
    {
        // Holds the unfinished line between two reads, as one read may end in the middle of a line
        // or bring several. Text without a line end at the close of the pipe is not stored.
        std::string pending;
        char buf[8192];
        for (;;) {
            const ssize_t n = read(m_Fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            // Taken after the blocking read, so WaitLine and the other readers are not locked out
            // while the simulator is quiet.
            std::lock_guard<std::mutex> g(m_Lock);
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                m_Lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
            m_Cond.notify_all();
        }
        std::lock_guard<std::mutex> g(m_Lock);
        // Set under the lock and followed by a notification, so a WaitLine that is already waiting
        // learns at once that nothing more will come.
        m_Eof = true;
        m_Cond.notify_all();
    }

    pid_t m_Pid = -1;
    int m_Fd = -1;
    std::string m_Dir, m_Ctl;
    std::thread m_Reader;
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    std::vector<std::string> m_Lines;
    bool m_Eof = false;
};

// A TCP port that is free on `ip` right now.
uint16_t FreePort(const char* ip)
{
    // Binds to port 0, reads back the number the kernel chose and closes the socket again. Nothing
    // reserves the port afterwards, so it should be used promptly. It serves both as a port for
    // the simulator and as one where nobody listens; 0 means that the bind failed.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

// ---------------------------------------------------------------------------------------------
// The searcher under test

class CTestDH : public CDHDeviceSearch {
public:
    // Has to happen in this destructor. Its body runs while m_Adapters and the LoadInitNICList
    // override still exist, whereas in the base destructor the derived part would already be gone
    // and a virtual call would reach the base version.
    ~CTestDH() { StopThreadForExit(); }

    using CDHDeviceSearch::ParseAnswer;
    using CDHDeviceSearch::SendHttpRequest;

    // Built with an explicit length, because the header contains zero bytes that would end a C
    // string early.
    std::string Probe() const { return std::string(reinterpret_cast<const char*>(m_ProbePacket), sizeof m_ProbePacket); }
    std::string Digest(const char* user, const char* password, const char* realm, const char* nonce,
                       const char* qop, const char* cnonce, const char* nc, const char* uri)
    {
        // The calculation takes no credentials as arguments, so they are put into the members
        // first. The buffer has room for 32 hexadecimal digits and the final zero.
        m_UserName = user;
        m_Password = password;
        char out[33] = {0};
        CalcDigestResponse(realm, nonce, qop, cnonce, nc, uri, out);
        return out;
    }

    // The exported start and stop of the protocol, with its use counter.
    void Start(unsigned int h, int limit)
    {
        // The lock covers the counter and the calls that depend on it. Starting handles 1 and 2
        // and then stopping both gives one Search_Init at the first start and one Search_UnInit at
        // the second stop.
        CStartStopGuard guard(StartStopLock());
        if (m_Count++ == 0) Search_Init();
        Search_Start(h, XmlCb, InfoCb, nullptr, limit);
    }
    void Stop(unsigned int h)
    {
        CStartStopGuard guard(StartStopLock());
        // The counter goes down just when Search_Stop reports success. An unknown handle therefore
        // cannot shut the sockets of a search that is still in use.
        if (Search_Stop(h) && --m_Count == 0) Search_UnInit();
    }

    int SockCount() const { return m_SockCount; }
    _dhSockInfo Entry(int i) const { return m_SockTable[i]; }

    // The adapter entries Search_Init sees: (name, address text).
    std::vector<std::pair<std::string, std::string>> m_Adapters{{"lo", "127.0.0.1"}};

protected:
    void LoadInitNICList(NICInfoList& list) override
    {
        list.clear();
        for (const auto& a : m_Adapters) {
            _nicInfo nic;
            std::memset(&nic, 0, sizeof nic);
            nic.state = 1;
            CopyFieldText(nic.name, a.first);
            inet_pton(AF_INET, a.second.c_str(), &nic.ip);
            list.push_back(nic);
        }
    }

private:
    int m_Count = 0;
};

// =============================================================================================
// Probe and answers

TEST(DHProbe, ProbeIsTheDhipDatagramByteForByte)
{
    CTestDH s;
    const std::string probe = s.Probe();
    // 32 bytes of header and 62 bytes of JSON. The size is checked separately, so a wrong length
    // is reported as a number and not just as two differing binary strings.
    EXPECT_EQ(probe.size(), 94u);
    EXPECT_EQ(probe, FromHex(kProbeHex));
}

struct ParseCase {
    const char* name;
    std::string datagram;
    bool taken;
    // The full key for the device map. The next member is the key as held in the record's
    // fixed-size field, which keeps 63 characters; the 100-character MAC case shows the two
    // drifting apart.
    std::string mapKey;
    std::string key;
    uint32_t ip;
    uint16_t port;
    std::string model;
};

TEST(DHAnswer, AnswersOfEveryShape)
{
    const std::string real = DeviceAnswer();
    const std::string longMac(100, 'A');
    const std::string longModel(100, 'M');
    // The simulator's layout (Python json.dumps with the separators ", " and " : ").
    const std::string sim =
        "{\"mac\" : \"02:44:48:00:00:01\", \"method\" : \"client.notifyDevInfo\", \"params\" : "
        "{\"deviceInfo\" : {\"DeviceType\" : \"SIM-DH-IPC\", \"HttpPort\" : 8080, \"IPv4Address\" : "
        "{\"DefaultGateway\" : \"10.0.0.1\", \"DhcpEnable\" : false, \"IPAddress\" : \"10.0.0.5\", "
        "\"SubnetMask\" : \"255.255.255.0\"}, \"MachineName\" : \"DH-SIM\", \"Port\" : 37777}}}\n";
    std::string withNul = DeviceAnswer();
    // The length must be given, since a literal of two zero bytes taken as a C string is empty and
    // nothing would be inserted. The expected result equals that of the undisturbed answer.
    withNul.insert(1, std::string("\0\0", 2));

    // The table separates refusal from acceptance with gaps. A wrong header, no IPv4Address object
    // or one without a closing brace refuses the answer, while a missing or unreadable address
    // gives 0 and a missing MAC gives empty keys. HttpPort is read up to the next comma, so
    // without one it is 0. 65616 is 65536 + 80 and ends up as 80, and a number too long for an
    // integer as 0xFFFF.
    const std::vector<ParseCase> cases = {
        {"device answer", Datagram(real), true, "3cef8c123456", "3cef8c123456", 0xC0A8016C, 80,
         "IPC-HDW1230T1-S5"},
        {"simulator layout", Datagram(sim), true, "024448000001", "024448000001", 0x0A000005, 8080, "SIM-DH-IPC"},
        {"MAC letters keep their case", Datagram(DeviceAnswer("00:11:22:aa:BB:cc")), true, "001122aaBBcc",
         "001122aaBBcc", 0xC0A8016C, 80, "IPC-HDW1230T1-S5"},
        {"NUL bytes in the body", Datagram(withNul), true, "3cef8c123456", "3cef8c123456", 0xC0A8016C, 80,
         "IPC-HDW1230T1-S5"},
        {"header alone", Datagram(""), false, "", "", 0, 0, ""},
        {"33 bytes", Datagram("{"), false, "", "", 0, 0, ""},
        {"header word 33", Datagram(real, 33), false, "", "", 0, 0, ""},
        {"header word big-endian", Datagram(real, 0x20000000), false, "", "", 0, 0, ""},
        {"other magic", Datagram(real, 32, "DHIQ"), false, "", "", 0, 0, ""},
        {"own probe", FromHex(kProbeHex), false, "", "", 0, 0, ""},
        {"start of own probe", FromHex(kProbeHex).substr(0, 60), false, "", "", 0, 0, ""},
        {"no IPv4Address", Datagram("{ \"mac\" : \"00:11:22:33:44:55\", \"HttpPort\" : 80, }"), false, "", "", 0, 0,
         ""},
        {"IPv4Address without a closing brace",
         Datagram("{ \"mac\" : \"00:11:22:33:44:55\", \"IPv4Address\" : { \"IPAddress\" : \"1.2.3.4\""), false, "",
         "", 0, 0, ""},
        {"no IPAddress in the IPv4 object (the IPv6 one has one)",
         Datagram("{ \"mac\" : \"00:11:22:33:44:55\", \"IPv4Address\" : { \"SubnetMask\" : \"255.0.0.0\" }, "
                  "\"IPv6Address\" : { \"IPAddress\" : \"10.9.9.9\" }, \"HttpPort\" : 81, }"),
         true, "001122334455", "001122334455", 0, 81, ""},
        {"address that is not IPv4 text", Datagram(DeviceAnswer("00:11:22:33:44:55", "192.168.1.300")), true,
         "001122334455", "001122334455", 0, 80, "IPC-HDW1230T1-S5"},
        {"empty address", Datagram(DeviceAnswer("00:11:22:33:44:55", "")), true, "001122334455", "001122334455", 0,
         80, "IPC-HDW1230T1-S5"},
        {"no mac: the empty key",
         Datagram("{ \"method\" : \"client.notifyDevInfo\", \"IPv4Address\" : { \"IPAddress\" : \"1.2.3.4\" } }"),
         true, "", "", 0x01020304, 0, ""},
        {"mac only inside another value",
         Datagram("{ \"MachineName\" : \"mac-room\", \"IPv4Address\" : { \"IPAddress\" : \"1.2.3.4\" } }"),
         true, "", "", 0x01020304, 0, ""},
        {"100-character MAC", Datagram(DeviceAnswer(longMac)), true, longMac, longMac.substr(0, 63), 0xC0A8016C, 80,
         "IPC-HDW1230T1-S5"},
        {"100-character device type", Datagram(DeviceAnswer("00:11:22:33:44:55", "1.2.3.4", "80", longModel)), true,
         "001122334455", "001122334455", 0x01020304, 80, longModel.substr(0, 63)},
        {"port as the last member takes the digits before the next comma",
         Datagram("{ \"mac\" : \"00:11:22:33:44:55\", \"IPv4Address\" : { \"IPAddress\" : \"1.2.3.4\" }, "
                  "\"deviceInfo\" : { \"HttpPort\" : 8080 }, \"Port\" : 37777 }"),
         true, "001122334455", "001122334455", 0x01020304, 8080, ""},
        {"port without a later comma",
         Datagram("{ \"mac\" : \"00:11:22:33:44:55\", \"IPv4Address\" : { \"IPAddress\" : \"1.2.3.4\" }, "
                  "\"HttpPort\" : 8080 }"),
         true, "001122334455", "001122334455", 0x01020304, 0, ""},
        {"port beyond 16 bits keeps its low 16 bits", Datagram(DeviceAnswer("00:11:22:33:44:55", "1.2.3.4", "65616")),
         true, "001122334455", "001122334455", 0x01020304, 80, "IPC-HDW1230T1-S5"},
        {"port beyond every integer",
         Datagram(DeviceAnswer("00:11:22:33:44:55", "1.2.3.4", "999999999999999999999999999999")), true,
         "001122334455", "001122334455", 0x01020304, 0xFFFF, "IPC-HDW1230T1-S5"},
        {"quoted port reads as 0", Datagram(DeviceAnswer("00:11:22:33:44:55", "1.2.3.4", "\"8080\"")), true,
         "001122334455", "001122334455", 0x01020304, 0, "IPC-HDW1230T1-S5"},
    };
    CTestDH s;
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The exact length, so that a read past the datagram is caught by the address sanitizer.
        std::vector<char> data(c.datagram.begin(), c.datagram.end());
        _devRecord r;
        // A starting text that no case expects, so the cases with an empty key prove that the
        // parser really wrote it.
        std::string mapKey = "unchanged";
        const bool taken = s.ParseAnswer("a-very-long-adapter-name", data.data(), static_cast<int>(data.size()),
                                         r, mapKey);
        ASSERT_EQ(taken, c.taken);
        if (!taken) continue;
        EXPECT_EQ(mapKey, c.mapKey);
        EXPECT_EQ(std::string(r.key), c.key);
        EXPECT_EQ(r.ip, c.ip);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(std::string(r.model), c.model);
        // The name is cut to 15 characters and still ends with a zero.
        EXPECT_STREQ(r.nicName, "a-very-long-ada");
        // These fields are not filled from the answer: the serial number stays empty although the
        // device answer contains one.
        EXPECT_EQ(r.lastSeen, 0u);
        EXPECT_STREQ(r.ip2, "");
        EXPECT_STREQ(r.serialNo, "");
        EXPECT_STREQ(r.hardware, "");
    }
    // A null answer and a negative length.
    _devRecord r;
    // Both calls must be refused without touching the data, the first despite a plausible length
    // and the second despite a valid pointer.
    std::string k;
    EXPECT_FALSE(s.ParseAnswer("lo", nullptr, 100, r, k));
    EXPECT_FALSE(s.ParseAnswer("lo", "x", -1, r, k));
}

// Mutated and cut answers never make the parser read or write outside its buffers, and every
// text it fills stays zero-ended.
TEST(DHAnswer, MutatedAnswersAreHandledSafely)
{
    CTestDH s;
    const std::string base = Datagram(DeviceAnswer());
    // The fixed seed makes the run repeatable. The generator's sequence is laid down by the C++
    // standard and the numbers are reduced with %, not with a library distribution, so a failing
    // round comes up again on another machine.
    std::mt19937 rng(20240611);
    int taken = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string d = base;
        // One to eight edits in a row: overwrite a byte, remove up to 16, insert one of seven
        // characters that matter to the parser (a zero byte among them), or cut the text off.
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % d.size();
            switch (rng() % 4) {
            case 0: d[at] = static_cast<char>(rng() & 0xFF); break;
            case 1: d.erase(at, 1 + rng() % 16); break;
            case 2: d.insert(at, 1, "\":{},\0 "[rng() % 7]); break;
            default: d.resize(at); break;
            }
            // A cut at position 0 or a removal can leave nothing, and the next edit would then
            // compute a remainder by zero.
            if (d.empty()) d = "x";
        }
        // In about half of the rounds the header length is put back to 32. Without this, damage to
        // the first four bytes would end many rounds at the header check and leave the JSON part
        // less exercised.
        if (d.size() >= 4 && rng() % 2 == 0) d.replace(0, 4, std::string("\x20\0\0\0", 4));
        std::vector<char> data(d.begin(), d.end());
        _devRecord r;
        std::string key;
        if (s.ParseAnswer("lo", data.data(), static_cast<int>(data.size()), r, key)) ++taken;
        // strnlen returns the field size when it finds no zero, so a smaller result proves the
        // text ends inside the field. Refused answers are checked too, because the record must be
        // usable after either result.
        ASSERT_LT(strnlen(r.key, sizeof r.key), sizeof r.key);
        ASSERT_LT(strnlen(r.model, sizeof r.model), sizeof r.model);
        ASSERT_LT(strnlen(r.nicName, sizeof r.nicName), sizeof r.nicName);
    }
    EXPECT_GT(taken, 0);  // the mutations also produced answers that are still taken
}

TEST(DHAnswer, JsonValueAndNormalize)
{
    struct Case {
        std::string text;
        const char* key;
        bool found;
        std::string value;
    };
    // Keys are passed with their quotation marks, which keeps a key from matching part of a longer
    // word. The value is the next quoted text after the colon: for a : 5, b : y the result for a
    // is "b", so the function suits string members and not numbers.
    const std::vector<Case> cases = {
        {"{ \"a\" : \"x y\" }", "\"a\"", true, "x y"},
        {"{ \"a\":\"x\" }", "\"a\"", true, "x"},
        {"{ \"b\" : \"x\" }", "\"a\"", false, ""},
        {"{ \"a\" \"x\" }", "\"a\"", false, ""},                      // no colon after the key
        {"{ \"a\" : \"\" }", "\"a\"", false, ""},                     // empty value
        {"{ \"a\" : 5, \"b\" : \"y\" }", "\"a\"", true, "b"},         // the next quoted text
        {"{ \"a\" : \"x", "\"a\"", false, ""},                        // unterminated
        {"", "\"a\"", false, ""},
        {"{ \"a\" : \"x\" }", nullptr, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Preset so that the comparison below also proves that a failed lookup leaves the output
        // as it was.
        std::string out = "kept";
        EXPECT_EQ(CDHDeviceSearch::GetJsonValue(c.text, c.key, out), c.found);
        EXPECT_EQ(out, c.found ? c.value : "kept");
    }
    std::string mac = "00:11:22:aa:BB:cc";
    CDHDeviceSearch::NormalizeMac(mac, ':');
    EXPECT_EQ(mac, "001122aaBBcc");
    // Despite its name the function removes whatever character it is given; here it strips blanks
    // from a number.
    std::string port = " 8 0 ";
    CDHDeviceSearch::NormalizeMac(port, ' ');
    EXPECT_EQ(port, "80");
}

// =============================================================================================
// HTTP pieces

TEST(DHHttp, ChallengesOfRealServersAndOddShapes)
{
    // What ParseChallenges should yield: the scheme and the parameter names in lower case, the
    // values with their case kept, and the parameters in the order in which they were sent.
    // Comparing the pairs as a vector makes that order part of the check.
    struct Expected {
        std::string scheme;
        std::vector<std::pair<std::string, std::string>> params;
    };
    struct Case {
        const char* name;
        std::string reply;
        std::vector<Expected> challenges;
    };
    // The cases fix where a challenge starts and ends. A comma separates parameters as well as
    // challenges, so "Basic realm=..., Digest realm=..." gives two, while commas inside quotes
    // separate nothing. Escaped quotes are resolved, a header that breaks off still yields what
    // was read, and text behind the blank line is body and does not count.
    const std::vector<Case> cases = {
        {"apache mod_auth_digest",
         "HTTP/1.1 401 Unauthorized\r\nDate: Tue, 11 Jun 2024 10:00:00 GMT\r\nWWW-Authenticate: Digest "
         "realm=\"Login to CAM0001\", nonce=\"h50PPYVjBgA=b9b9f32184d2b4e9\", algorithm=MD5, domain=\"/cgi-bin/\", "
         "qop=\"auth\"\r\nContent-Length: 381\r\n\r\n<p>This server could not verify ... Basic ...</p>",
         {{"digest",
           {{"realm", "Login to CAM0001"},
            {"nonce", "h50PPYVjBgA=b9b9f32184d2b4e9"},
            {"algorithm", "MD5"},
            {"domain", "/cgi-bin/"},
            {"qop", "auth"}}}}},
        {"lighttpd, two header lines",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"Login to CAM0002\", charset=\"UTF-8\", "
         "algorithm=MD5, nonce=\"6b2f7b1a:2515fc098ccbbff3fa5b8cc8bee840cf\", qop=\"auth\"\r\nWWW-Authenticate: Basic "
         "realm=\"Login to CAM0002\", charset=\"UTF-8\"\r\nContent-Length: 0\r\n\r\n",
         {{"digest",
           {{"realm", "Login to CAM0002"},
            {"charset", "UTF-8"},
            {"algorithm", "MD5"},
            {"nonce", "6b2f7b1a:2515fc098ccbbff3fa5b8cc8bee840cf"},
            {"qop", "auth"}}},
          {"basic", {{"realm", "Login to CAM0002"}, {"charset", "UTF-8"}}}}},
        {"two challenges on one line, commas inside quotes",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"a, b\", Digest realm=\"r\", nonce=\"n\", "
         "qop=\"auth,auth-int\", opaque=\"o\"\r\n\r\n",
         {{"basic", {{"realm", "a, b"}}},
          {"digest", {{"realm", "r"}, {"nonce", "n"}, {"qop", "auth,auth-int"}, {"opaque", "o"}}}}},
        {"lower-case header name, escaped quote, token value, reply cut short",
         "HTTP/1.1 401 Unauthorized\r\nwww-authenticate:DIGEST Realm=\"a\\\"b\" , NONCE=abc,qop=auth",
         {{"digest", {{"realm", "a\"b"}, {"nonce", "abc"}, {"qop", "auth"}}}}},
        {"a header line in the body is no challenge",
         "HTTP/1.1 401 Unauthorized\r\nContent-Length: 30\r\n\r\nWWW-Authenticate: Basic x=\"y\"\r\n",
         {}},
        {"no status line end", "HTTP/1.1 401 Unauthorized", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CDHDeviceSearch::AuthChallenge> got = CDHDeviceSearch::ParseChallenges(c.reply);
        // An ASSERT, because the loop below indexes both lists with the same number.
        ASSERT_EQ(got.size(), c.challenges.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].scheme, c.challenges[i].scheme);
            EXPECT_EQ(got[i].params, c.challenges[i].params);
        }
    }
}

TEST(DHHttp, CompleteReplyLength)
{
    // The largest size_t cannot be a real length, so it can stand for "as long as the text" and
    // spare counting by hand. A result of 0 means that the end is not reached or cannot be told
    // from the data.
    const size_t kWhole = static_cast<size_t>(-1);  // the whole text
    struct Case {
        const char* name;
        std::string reply;
        size_t complete;
    };
    // 17 bytes of status line, 19 of Content-Length and 2 of blank line make 38. With the 5 bytes
    // of "hello" the complete reply has 43, and with just "he" it is unfinished.
    const std::string head200 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";  // 38 bytes
    // One chunk of 4 bytes, "OK" and its line end, followed by the zero chunk and the closing
    // blank line. Dropping the last two characters removes that blank line, and the reply must
    // then count as incomplete.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nOK\r\n\r\n0\r\n\r\n";
    const std::vector<Case> cases = {
        {"Content-Length", head200 + "hello", 43},
        {"Content-Length, body still coming", head200 + "he", 0},
        {"header section incomplete", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0},
        {"odd spelling and blanks", "HTTP/1.1 401 Unauthorized\r\ncontent-LENGTH:   12\r\n\r\nUnauthorized",
         51 + 12},
        {"no Content-Length: the close ends it", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nOK\r\n", 0},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n", kWhole},
        {"chunked, complete", chunked, kWhole},
        {"chunked, last chunk incomplete", chunked.substr(0, chunked.size() - 2), 0},
        {"chunked with a trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n", kWhole},
        {"chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0},
        {"Content-Length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nOK", 0},
        {"Content-Length beyond any reply", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> data(c.reply.begin(), c.reply.end());
        EXPECT_EQ(CDHDeviceSearch::CompleteReplyLength(data.data(), data.size()),
                  c.complete == kWhole ? c.reply.size() : c.complete);
    }
    EXPECT_EQ(CDHDeviceSearch::CompleteReplyLength(nullptr, 10), 0u);
}

// The known-answer vector of a real Apache exchange (lab notes), checked with hashlib.
TEST(DHHttp, DigestResponseKnownAnswer)
{
    CTestDH s;
    // The inputs are fixed, the client nonce included, so the result is a constant. It catches a
    // changed order or separator in the hashed text, which a check of the form of the response
    // alone would let through.
    EXPECT_EQ(s.Digest("admin", "s3cret", "Login to CAM0001", "PYoQPYVjBgA=9f47b34de05f9c0c", "auth",
                       "MWI0MGE0Nzg3ZjI5YjJiMTYyN2UyODJhZjQxNTNlOTE=", "00000001", "/digest/index.txt"),
              "3181af5ae6b67e97808c1cc75c969a08");
}

TEST(DHHttp, RequestTextForOutputLeavesSecretsOut)
{
    // The values to hide share the beginning "Pw-", so one search covers five places: password
    // attributes in several spellings and cases, and an element's text. The checks after it make
    // sure that user name, address and serial number stay readable.
    const std::string shown = CDHDeviceSearch::RequestTextForOutput(
        "<searchSetIP serialNo=\"3cef8c123456\" productSeries=\"DAHUA\" userName=\"admin\" password=\"Pw-1\" "
        "PassWord=\"Pw-2\" oldPwd=\"Pw-3\" ipAddr=\"10.0.0.9\"><password>Pw-4</password><x passwd=\"Pw-5\"/>"
        "</searchSetIP>");
    EXPECT_EQ(shown.find("Pw-"), std::string::npos) << shown;
    EXPECT_NE(shown.find("userName=\"admin\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("ipAddr=\"10.0.0.9\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("serialNo=\"3cef8c123456\""), std::string::npos) << shown;
    // Unfinished XML gives an empty text, so a password in a damaged request is not printed
    // either.
    EXPECT_EQ(CDHDeviceSearch::RequestTextForOutput("<searchSetIP password=\"Pw-1\""), "");
    EXPECT_EQ(CDHDeviceSearch::RequestTextForOutput(nullptr), "");
}

// The exchange stops as soon as the reply is whole, also on connections the peer keeps open.
TEST(DHHttp, ExchangeStopsAtTheEndOfTheReply)
{
    struct Case {
        const char* name;
        std::string reply;
        bool keepOpen;
        std::string expected = "";  // empty: the reply as sent
    };
    // With 19 bytes of header the reply has 619 bytes and cannot fit the 512-byte buffer.
    const std::string big(600, 'x');
    const std::vector<Case> cases = {
        {"Content-Length, kept open", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nOK\r\n", true},
        {"end marker, no length, kept open", "HTTP/1.1 200 OK\r\n\r\nOK\n", true},
        {"chunked, kept open (handed back decoded)",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nOK\r\n\r\n0\r\n\r\n", true,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nOK\r\n"},
        {"no length, closed", "HTTP/1.1 401 Unauthorized\r\n\r\nError\r\n", false},
        {"longer than the buffer (511 bytes are read), kept open", "HTTP/1.1 200 OK\r\n\r\n" + big, true},
    };
    CorveltSetTimeScaleForTest(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptPeer peer({{c.reply, c.keepOpen}});
        CTestDH s;
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        char reply[512];
        const auto t0 = Clock::now();
        // The buffer keeps one byte for the final zero, so at most 511 bytes of reply are
        // returned. The next lines compute the expected length accordingly: 511 for the long
        // reply, the full size for the shorter ones. The chunked case is compared with its decoded
        // form.
        const int n = s.SendHttpRequest(request.c_str(), static_cast<unsigned>(request.size()), "127.0.0.1",
                                        peer.Port(), reply, sizeof reply, 5000);
        const auto spent = Clock::now() - t0;
        const std::string& sent = c.expected.empty() ? c.reply : c.expected;
        const size_t length = sent.size() < 511 ? sent.size() : 511;
        ASSERT_EQ(n, static_cast<int>(length));
        EXPECT_EQ(std::string(reply), sent.substr(0, length));
        // Far below the 5 s time-out, which only a reply that never ends may use.
        EXPECT_LT(spent, 2500ms);
        ASSERT_EQ(peer.Requests().size(), 1u);
        EXPECT_EQ(peer.Requests()[0], request);
    }
    // Nobody listening: -1.
    CTestDH s;
    char reply[16];
    // The port was free a moment ago and nothing listens on it, so the connection is refused.
    const uint16_t closedPort = FreePort("127.0.0.1");
    EXPECT_EQ(s.SendHttpRequest("GET / HTTP/1.1\r\n\r\n", 18, "127.0.0.1", closedPort, reply, sizeof reply, 5000), -1);
    // The buffer was not initialised before the call, so this also checks that a failed exchange
    // still leaves an empty, ended text.
    EXPECT_STREQ(reply, "");
}

// =============================================================================================
// Set IP against a scripted peer

const char* const kUser = "admin";
const char* const kPassword = "Pw-S3cr3t-77";
// base64.b64encode(b"admin:Pw-S3cr3t-77") in Python.
const char* const kBasicCredential = "YWEriV45DPviXvCyvfI0GRl6";

// The CGI path for 192.168.1.20, 255.255.255.0, gateway 192.168.1.1 and DHCP false.
const char* const kPath =
    "/cgi-bin/configManager.cgi?action=setConfig&Network.eth0.DefaultGateway=192.168.1.1&Network.eth0.DhcpEnable="
    "false&Network.eth0.IPAddress=192.168.1.20&Network.eth0.SubnetMask=255.255.255.0";

std::string PlainRequest(const std::string& path = kPath)
{
    // Compared byte for byte, so its peculiarities count: there is no blank after "User-Agent:"
    // here, while the requests with an Authorization line have one, and Host carries no port even
    // though the peer listens on a random one.
    return "GET " + path +
           " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-CN\r\nUser-Agent:ORX\r\nAccept-Encoding: gzip, deflate\r\n"
           "Host: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n";
}

// The defaults describe the request whose path is kPath. oldIp is where the request is sent, the
// local peer, and ip, mask and route are the settings it asks for.
struct SetIPArgs {
    std::string user = kUser;
    std::string password = kPassword;
    std::string oldIp = "127.0.0.1";
    std::string ip = "192.168.1.20";
    std::string mask = "255.255.255.0";
    std::string route = "192.168.1.1";
    std::string dhcp;  // empty: attribute left out
    std::string port;  // empty: attribute left out
};

std::string Attr(const char* name, const std::string& value)
{
    // Line breaks are written as character references, because an XML parser turns literal ones in
    // an attribute into blanks. Only in this way does the real CR LF of the RequestChecks case
    // reach the code under test.
    std::string v;
    for (const char c : value) {
        if (c == '"') v += "&quot;";
        else if (c == '&') v += "&amp;";
        else if (c == '<') v += "&lt;";
        else if (c == '\r') v += "&#13;";
        else if (c == '\n') v += "&#10;";
        else v.push_back(c);
    }
    return std::string(" ") + name + "=\"" + v + "\"";
}

std::string SetIPXml(const SetIPArgs& a)
{
    std::string x = "<searchSetIP serialNo=\"3cef8c123456\" productSeries=\"DAHUA\"" + Attr("userName", a.user) +
                    Attr("password", a.password) + Attr("oldIpAddr", a.oldIp) + Attr("ipAddr", a.ip) +
                    Attr("maskAddr", a.mask) + Attr("route", a.route);
    // An absent attribute and an empty one are different inputs; leaving it out lets the searcher
    // use its own default.
    if (!a.dhcp.empty()) x += Attr("dhcpSwitch", a.dhcp);
    if (!a.port.empty()) x += Attr("port", a.port);
    return x + "/>";
}

struct SetIPOutcome {
    bool result;
    int err;
    std::string output;  // standard output, standard error and diagnostics during the call
};

SetIPOutcome RunSetIP(const std::string& xml)
{
    CTestDH s;
    OutputCapture capture;
    // An arbitrary value that no case expects. A result of 0 thus proves that the call set errno
    // itself and did not just leave it alone.
    errno = 77;
    const bool r = s.SetDevIP(const_cast<char*>("3cef8c123456"), xml.c_str());
    // Saved right after the call, because Finish makes system calls that may change errno.
    const int e = errno;
    return {r, e, capture.Finish()};
}

const char* const k401Digest =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"Login to DHSIM\", qop=\"auth\", "
    "nonce=\"0a1b2c3d4e5f60718293\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\nContent-Length: 7\r\n"
    "Connection: keep-alive\r\n\r\nError\r\n";
const char* const k401Basic =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n\r\n";
const char* const k200Ok = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\nOK\r\n";

// Matches text against pattern, in which each '#' stands for one lower-case hexadecimal digit;
// each run of such digits goes to runs.
bool MatchHex(const std::string& text, const std::string& pattern, std::vector<std::string>& runs)
{
    // For the pattern "a=##;b=#" the text "a=1f;b=7" matches and gives the runs "1f" and "7". Two
    // runs with nothing between them would be one. After a false result the list may be partly
    // filled.
    runs.clear();
    // Equal lengths are a precondition for the loop, which uses one index for both texts.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '#') {
            if (text[i] != pattern[i]) return false;
            continue;
        }
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        // A new run starts where the character before it in the pattern is not a '#'; further
        // digits go to the run opened last.
        if (i == 0 || pattern[i - 1] != '#') runs.emplace_back();
        runs.back().push_back(c);
    }
    return true;
}

std::string Authorization(const std::string& request)
{
    // The search includes the preceding line end, so the word is found at the start of a header
    // line and not within the path or a value. The returned line has neither its leading nor its
    // trailing line end.
    const size_t a = request.find("\r\nAuthorization:");
    if (a == std::string::npos) return "";
    const size_t e = request.find("\r\n", a + 2);
    return request.substr(a + 2, e - a - 2);
}

// A Digest challenge gets the second request in the exact form, with a fresh cnonce that is not
// the nonce, a response that hashlib confirms, and Connection: Close; keep-alive replies with a
// Content-Length are not waited out; nothing secret is written anywhere.
TEST(DHSetIP, DigestExchange)
{
    CorveltSetTimeScaleForTest(1);
    std::vector<std::string> cnonces;
    // Two full exchanges with the same server nonce, so that the client nonces can be compared at
    // the end; a constant one would pass each round alone.
    for (int round = 0; round < 2; ++round) {
        // Both connections are held open by the peer, which serves one at a time. The second
        // request is therefore read just after the client has closed the first connection by
        // itself.
        ScriptPeer peer({{k401Digest, true}, {k200Ok, true}});
        SetIPArgs a;
        a.port = std::to_string(peer.Port());
        const auto t0 = Clock::now();
        const SetIPOutcome o = RunSetIP(SetIPXml(a));
        EXPECT_LT(Clock::now() - t0, 2500ms) << "a keep-alive reply was waited out";
        EXPECT_TRUE(o.result) << o.output;
        EXPECT_EQ(o.err, 0);
        const std::vector<std::string> req = peer.Requests();
        ASSERT_EQ(req.size(), 2u);
        EXPECT_EQ(req[0], PlainRequest());
        const std::string hex32(32, '#');
        const std::string form =
            "GET " + std::string(kPath) +
            " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-CN\r\nUser-Agent: ORX\r\n"
            "Accept-Encoding: gzip, deflate\r\nHost: 127.0.0.1\r\n"
            "Authorization: Digest username=\"admin\",realm=\"Login to DHSIM\",nonce=\"0a1b2c3d4e5f60718293\","
            "uri=\"" + std::string(kPath) + "\",algorithm=\"MD5\",cnonce=\"" + hex32 + "\",nc=00000001,qop=\"auth\","
            "response=\"" + hex32 + "\",opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
            "Connection: Close\r\n\r\n";
        std::vector<std::string> m;
        // The runs come in the order of the form: m[0] is the client nonce, m[1] the response. The
        // digits in the server nonce and in the path are literal in the form and open no run.
        ASSERT_TRUE(MatchHex(req[1], form, m)) << req[1];
        ASSERT_EQ(m.size(), 2u);
        EXPECT_NE(m[0], "0a1b2c3d4e5f60718293");
        cnonces.push_back(m[0]);
        EXPECT_EQ(PythonCheckDigest(req[1], kUser, kPassword), "ok\n");
        // Nothing secret in any output line.
        EXPECT_EQ(o.output.find(kPassword), std::string::npos) << o.output;
        // The response is derived from the password, so it has to stay out of the output as well.
        EXPECT_EQ(o.output.find(m[1]), std::string::npos);
        EXPECT_EQ(o.output.find("Authorization"), std::string::npos);
        EXPECT_NE(o.output.find("#####################szXmlData ="), std::string::npos) << o.output;
        EXPECT_NE(o.output.find("Modify dahua ipaddr  success"), std::string::npos) << o.output;
        EXPECT_NE(o.output.find("userName=admin"), std::string::npos) << o.output;
    }
    EXPECT_NE(cnonces[0], cnonces[1]);
}

struct ExchangeCase {
    const char* name;
    std::vector<ScriptPeer::Turn> turns;
    bool result;
    // The errno expected: 1 where the second reply refuses the credentials, as another 401 or as
    // the text "Invalid Authority", and 0 in the other cases, failures included.
    int err;
    size_t requests;
    // Basic is expected with two blanks after the colon and Digest with one. An empty text
    // together with two requests means that the plain request is repeated.
    const char* secondAuthorization;  // prefix of the second request's Authorization line; "" none
};

TEST(DHSetIP, ChallengesAndOutcomes)
{
    const std::string basic401 = k401Basic;
    // Basic is listed first, so choosing Digest cannot be explained by taking the first offer.
    const std::string both401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nWWW-Authenticate: Digest "
        "realm=\"cam\", nonce=\"abc\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n";
    // The qop value is a list; "auth" being one of its entries is enough for an answer, whereas
    // "auth-int" alone in authInt401 is not.
    const std::string noOpaque401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", algorithm=MD5, "
        "qop=\"auth,auth-int\"\r\nContent-Length: 0\r\n\r\n";
    const std::string noNonce401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", qop=\"auth\", opaque=\"o\"\r\n"
        "Content-Length: 0\r\n\r\n";
    const std::string authInt401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", qop=\"auth-int\"\r\n"
        "Content-Length: 0\r\n\r\n";
    const std::string sha401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\", "
        "algorithm=SHA-256\r\nContent-Length: 0\r\n\r\n";
    // Once unescaped, the realm contains a quotation mark, which would end the quoted parameter
    // early if it were copied into the answer. The expected outcome is that no second request is
    // sent.
    const std::string hostile401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\\\"x\", nonce=\"abc\", qop=\"auth\"\r\n"
        "Content-Length: 0\r\n\r\n";
    const std::string plain401 = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    // A refusal under status 200: success cannot be judged by the status line, the body has to be
    // looked at as well.
    const std::string invalid =
        "HTTP/1.1 200 OK\r\nContent-Length: 27\r\n\r\nError\r\nInvalid Authority!\r\n";
    const std::string err400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 20\r\n\r\nError\r\nBad Request!\r\n";
    const std::string err500 = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    const std::string okMarker = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nOK\n";

    // An answer to a challenge is sent only if it can be computed; otherwise the exchange ends
    // after one request with errno 0. A first reply that carries no challenge and is no success
    // leads to the same plain request once more, which may then succeed.
    const std::vector<ExchangeCase> cases = {
        {"Basic", {{basic401, false}, {k200Ok, false}}, true, 0, 2, "Authorization:  Basic "},
        {"Basic and Digest offered: Digest", {{both401, false}, {k200Ok, false}}, true, 0, 2,
         "Authorization: Digest "},
        {"Digest without opaque", {{noOpaque401, false}, {k200Ok, false}}, true, 0, 2, "Authorization: Digest "},
        {"Digest without nonce: no second request", {{noNonce401, false}}, false, 0, 1, ""},
        {"Digest without qop auth: no second request", {{authInt401, false}}, false, 0, 1, ""},
        {"Digest with another algorithm: no second request", {{sha401, false}}, false, 0, 1, ""},
        {"Digest with a quotation mark in the realm: no second request", {{hostile401, false}}, false, 0, 1,
         ""},
        {"accepted without a challenge: done after one request", {{k200Ok, true}}, true, 0, 1, ""},
        {"refusal without a challenge: the plain request again", {{plain401, false}, {k200Ok, false}}, true, 0, 2,
         ""},
        {"failure without a challenge: the plain request again", {{err500, false}, {okMarker, true}}, true, 0, 2, ""},
        {"Invalid Authority", {{k401Digest, false}, {invalid, false}}, false, 1, 2, "Authorization: Digest "},
        {"refused again", {{k401Digest, false}, {k401Digest, false}}, false, 1, 2, "Authorization: Digest "},
        {"bad request", {{k401Digest, false}, {err400, false}}, false, 0, 2, "Authorization: Digest "},
        {"server error", {{basic401, false}, {err500, false}}, false, 0, 2, "Authorization:  Basic "},
    };
    CorveltSetTimeScaleForTest(1);
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptPeer peer(c.turns);
        SetIPArgs a;
        a.port = std::to_string(peer.Port());
        const SetIPOutcome o = RunSetIP(SetIPXml(a));
        EXPECT_EQ(o.result, c.result) << o.output;
        EXPECT_EQ(o.err, c.err);
        const std::vector<std::string> req = peer.Requests();
        ASSERT_EQ(req.size(), c.requests);
        EXPECT_EQ(req[0], PlainRequest());
        EXPECT_EQ(o.output.find(kPassword), std::string::npos) << o.output;
        // The Base64 form can be decoded without any key, so it must be kept out of the output
        // just like the password itself.
        EXPECT_EQ(o.output.find(kBasicCredential), std::string::npos) << o.output;
        if (c.requests < 2) continue;
        const std::string auth = Authorization(req[1]);
        if (std::string(c.secondAuthorization).empty()) {
            EXPECT_EQ(req[1], PlainRequest());
            continue;
        }
        EXPECT_EQ(auth.compare(0, std::strlen(c.secondAuthorization), c.secondAuthorization), 0) << req[1];
        if (auth.find("Basic") != std::string::npos) {
            EXPECT_EQ(req[1], "GET " + std::string(kPath) +
                                  " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-CN\r\nUser-Agent: ORX\r\n"
                                  "Accept-Encoding: gzip, deflate\r\nHost: 127.0.0.1\r\nAuthorization:  Basic " +
                                  kBasicCredential + "\r\nConnection: Keep-Alive\r\n\r\n");
        } else {
            EXPECT_EQ(PythonCheckDigest(req[1], kUser, kPassword), "ok\n") << req[1];
            // The opaque value belongs in the answer exactly when the challenge contained one.
            const bool opaqueOffered = Authorization(req[0]).empty() &&
                                       c.turns[0].reply.find("opaque=") != std::string::npos;
            EXPECT_EQ(auth.find(",opaque=") != std::string::npos, opaqueOffered) << auth;
        }
        // Reached by the cases with two requests; those that stop after one have already left the
        // loop body.
        if (!c.result && c.err == 0) {
            EXPECT_NE(o.output.find("modify dahua ip  failed"), std::string::npos) << o.output;
        }
    }
}

// Requests that cannot be sent as they are never reach the network; hostile values cannot add
// settings or header lines; DHCP defaults to false.
TEST(DHSetIP, RequestChecks)
{
    CorveltSetTimeScaleForTest(1);
    // The script stays untouched through the refused requests, which are addressed to this port so
    // that anything sent by mistake would be recorded. Its two turns are used up by the first
    // request that is allowed to go out.
    ScriptPeer peer({{k401Basic, false}, {k200Ok, false}});
    const std::string port = std::to_string(peer.Port());

    SetIPOutcome o = RunSetIP("<other userName=\"admin\" password=\"Pw-S3cr3t-77\"/>");
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, 0);
    EXPECT_NE(o.output.find("################    can not find  first item  \r\n"), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find(kPassword), std::string::npos);
    EXPECT_FALSE(RunSetIP("not xml password=\"Pw-S3cr3t-77\"").result);

    struct Bad {
        const char* name;
        SetIPArgs args;
    };
    std::vector<Bad> bad(5);
    bad[0] = {"no old address", {}};
    bad[0].args.oldIp = "";
    bad[1] = {"no new address", {}};
    bad[1].args.ip = "";
    bad[2] = {"old address that is a name", {}};
    bad[2].args.oldIp = "localhost";
    bad[3] = {"port 0", {}};
    bad[3].args.port = "0";
    bad[4] = {"port beyond 16 bits", {}};
    // Reduced to 16 bits this number is the peer's own port. If the value were cut instead of
    // refused, the request would arrive at the peer and the check for no requests would fail.
    bad[4].args.port = std::to_string(65536 + peer.Port());
    for (Bad& b : bad) {
        SCOPED_TRACE(b.name);
        if (b.args.port.empty()) b.args.port = port;
        o = RunSetIP(SetIPXml(b.args));
        EXPECT_FALSE(o.result);
        // A missing new address is an address field that a fixed address needs.
        EXPECT_EQ(o.err, b.args.ip.empty() ? EINVAL : 0);
        EXPECT_EQ(o.output.find(kPassword), std::string::npos);
    }
    EXPECT_TRUE(peer.Requests().empty());

    // A new address that tries to add a setting and a header line is refused before anything
    // is sent, and the refusal does not print it.
    SetIPArgs hostile;
    hostile.port = port;
    // The '&' part would become a further setting in the query, and the line break would start a
    // header line of its own. Attr encodes both so that they survive the XML.
    hostile.ip = "1.2.3.4&Network.eth0.Evil=1\r\nX-Evil: 1";
    o = RunSetIP(SetIPXml(hostile));
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, EINVAL);
    EXPECT_EQ(o.output.find("Evil"), std::string::npos) << o.output;
    EXPECT_TRUE(peer.Requests().empty());

    // A user name with a quotation mark (harmless in Basic, refused in Digest below).
    hostile.ip = "1.2.3.4";
    // Basic encodes the name in Base64, where the quotation mark does no harm, so the exchange
    // succeeds. Digest would have to put it inside a quoted parameter, and the second half expects
    // it to stop after the first request.
    hostile.user = "ad\"min";
    o = RunSetIP(SetIPXml(hostile));
    EXPECT_TRUE(o.result);
    const std::vector<std::string> req = peer.Requests();
    ASSERT_EQ(req.size(), 2u);
    const std::string path =
        "/cgi-bin/configManager.cgi?action=setConfig&Network.eth0.DefaultGateway=192.168.1.1&Network.eth0."
        "DhcpEnable=false&Network.eth0.IPAddress=1.2.3.4&Network.eth0."
        "SubnetMask=255.255.255.0";
    EXPECT_EQ(req[0], PlainRequest(path));

    ScriptPeer digest({{k401Digest, false}});
    hostile.port = std::to_string(digest.Port());
    o = RunSetIP(SetIPXml(hostile));
    EXPECT_FALSE(o.result);
    EXPECT_EQ(digest.Requests().size(), 1u);

    // DHCP on is passed through as it is.
    ScriptPeer dhcp({{k200Ok, false}});
    SetIPArgs on;
    on.port = std::to_string(dhcp.Port());
    on.dhcp = "true";
    EXPECT_TRUE(RunSetIP(SetIPXml(on)).result);
    ASSERT_EQ(dhcp.Requests().size(), 1u);
    EXPECT_NE(dhcp.Requests()[0].find("&Network.eth0.DhcpEnable=true&"), std::string::npos);
}

// =============================================================================================
// Set IP against the simulator (its own Basic and Digest checks)

struct SimCase {
    const char* name;
    std::vector<std::string> simArgs;
    std::string password;
    bool result;
    int err;
    // Compared as a prefix by WaitLine, so the simulator may print more after it, such as the new
    // settings.
    const char* simLine;  // the simulator's verdict line
};

TEST(DHSetIP, AgainstTheSimulator)
{
    CorveltSetTimeScaleForTest(1);
    const std::vector<SimCase> cases = {
        {"digest", {"--auth", "digest"}, kPassword, true, 0, "setip ok mac=02:44:48:00:00:77 auth=digest"},
        {"digest, keep-alive", {"--auth", "digest", "--httpReply", "keepalive"}, kPassword, true, 0,
         "setip ok mac=02:44:48:00:00:77 auth=digest"},
        {"digest without opaque", {"--auth", "digest", "--digestOpaque", "false"}, kPassword, true, 0,
         "setip ok mac=02:44:48:00:00:77 auth=digest"},
        {"basic", {"--auth", "basic"}, kPassword, true, 0, "setip ok mac=02:44:48:00:00:77 auth=basic"},
        {"both", {"--auth", "both"}, kPassword, true, 0, "setip ok mac=02:44:48:00:00:77 auth=digest"},
        {"none", {"--auth", "none"}, kPassword, true, 0, "setip ok mac=02:44:48:00:00:77 auth=none"},
        {"digest, wrong password", {"--auth", "digest"}, "wrong", false, 1,
         "setip denied mac=02:44:48:00:00:77 auth=digest reason=credential"},
        {"digest, wrong password, Invalid Authority",
         {"--auth", "digest", "--denyStyle", "invalid-authority", "--httpReply", "keepalive"}, "wrong", false, 1,
         "setip denied mac=02:44:48:00:00:77 auth=digest reason=credential"},
        {"basic, wrong password", {"--auth", "basic"}, "wrong", false, 1,
         "setip denied mac=02:44:48:00:00:77 auth=basic reason=credential"},
    };
    for (const SimCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = FreePort("127.0.0.3");
        LoopSim sim;
        std::vector<std::string> args = {"--ifaddr", "127.0.0.3", "--httpPort", std::to_string(port), "--silent",
                                         "true", "--mac", "02:44:48:00:00:77", "--ip", "127.0.0.3", "--password",
                                         kPassword, "--user", kUser};
        args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
        ASSERT_TRUE(sim.Start(args));
        SetIPArgs a;
        a.oldIp = "127.0.0.3";
        a.password = c.password;
        a.port = std::to_string(port);
        const auto t0 = Clock::now();
        const SetIPOutcome o = RunSetIP(SetIPXml(a));
        EXPECT_LT(Clock::now() - t0, 4000ms);
        EXPECT_EQ(o.result, c.result) << o.output << sim.Output();
        EXPECT_EQ(o.err, c.err);
        // The verdict travels through a pipe and the reader thread, so it can appear after the
        // call has returned; hence a wait and not a direct look.
        EXPECT_TRUE(sim.WaitLine(c.simLine, 10000)) << sim.Output();
        if (c.result) {
            const std::vector<std::string> ok = sim.LinesWith("setip ok mac=02:44:48:00:00:77 auth=");
            // Exactly one success line shows that the setting was applied once, not repeated by a
            // second accepted request.
            ASSERT_EQ(ok.size(), 1u) << sim.Output();
            EXPECT_NE(ok[0].find(" ip=192.168.1.20 mask=255.255.255.0 gateway=192.168.1.1 dhcp=false "),
                      std::string::npos)
                << ok[0];
        }
        // Uses the password of the case, so the wrong one must not be printed either.
        EXPECT_EQ(o.output.find(c.password), std::string::npos) << o.output;
    }
}

// =============================================================================================
// Searches over loopback

class DHSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearReports();
        CorveltSetTimeScaleForTest(20);  // a tick is 50 ms, a window 150 ms
    }
    void TearDown() override
    {
        // The scale belongs to the whole process and the other tests measure in real time. By now
        // the test body has ended and its searcher is destroyed, even after a failed ASSERT, so no
        // late report can follow the clearing.
        CorveltSetTimeScaleForTest(1);
        ClearReports();
    }
};

// The probe as it leaves: a member of the group on loopback receives exactly the 94 bytes.
TEST_F(DHSearch, ProbeOnTheWire)
{
    int sock = -1;
    ASSERT_EQ(CreateUdpSocket(sock, nullptr, 1), 0);
    // The searcher sends from this same port, as the simulator's probe lines show, so the two
    // sockets have to share it.
    ASSERT_EQ(BindSocket(sock, htonl(INADDR_ANY), 37810), 0);
    in_addr group{}, lo{};
    inet_pton(AF_INET, "239.255.255.251", &group);
    inet_pton(AF_INET, "127.0.0.1", &lo);
    // The group has to be joined before the search starts; a multicast datagram sent earlier would
    // not be delivered to this socket.
    ASSERT_EQ(JoinMulticastGroup(sock, group.s_addr, lo.s_addr), 0);
    CTestDH s;
    s.Start(1, 16);
    std::string got;
    const auto deadline = Clock::now() + 30s;
    // Datagrams of another length are passed over until one of 94 bytes comes or the 30 s are up.
    // Being a multicast receiver, the socket may see other traffic too.
    while (got.size() != 94 && Clock::now() < deadline) {
        if (WaitSocketReadable(sock, nullptr, 200) <= 0) continue;
        char buf[4096];
        const int n = RecvFrom(sock, 0, 0, buf, sizeof buf);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    s.Stop(1);
    CloseSocket(sock);
    EXPECT_EQ(got, FromHex(kProbeHex));
}

// A device is reported new with every field, then changed at every later answer (also with a
// changed port), gone after 60 ticks of silence, and new again when it answers again.
TEST_F(DHSearch, NewChangedGoneAndBack)
{
    LoopSim sim;
    // The model name contains the end mark of a CDATA section and an ampersand, both special in
    // XML. The info callback has to deliver it unchanged.
    ASSERT_TRUE(sim.Start({"--ifaddr", "127.0.0.2", "--mac", "02:44:48:0A:0B:0C", "--ip", "10.1.2.3", "--httpPort",
                           std::to_string(FreePort("127.0.0.2")), "--model", "DH-IPC-TEST]]>&"}));
    const std::string key = "0244480A0B0C";
    CTestDH s;
    s.Start(1, 16);
    size_t at = 0;
    ASSERT_TRUE(WaitReport(key, DEV_STATE_ONLINE, 0, &at)) << Describe(ReportsOf("")) << sim.Output();
    {
        const Report x = ReportsOf(key)[at];
        EXPECT_EQ(x.ip, "10.1.2.3");
        EXPECT_EQ(x.nic, "lo");
        EXPECT_NE(x.xml.find("<productSeries type=\"productSeries\">DAHUA</productSeries>"), std::string::npos)
            << x.xml;
        EXPECT_NE(x.xml.find("<mac>0244480A0B0C</mac>"), std::string::npos) << x.xml;
        EXPECT_NE(x.xml.find("factoryName=\"\""), std::string::npos) << x.xml;
        EXPECT_NE(x.xml.find("<ip>10.1.2.3</ip>"), std::string::npos) << x.xml;
        // The info callback follows the XML callback of the same report.
        ASSERT_TRUE(WaitFor([&] { return !ReportsOf(key, 'i').empty(); }));
        const std::vector<Report> infos = ReportsOf(key, 'i');
        EXPECT_STREQ(infos[0].info.mac, "0244480A0B0C");
        EXPECT_STREQ(infos[0].info.productSeries, "DAHUA");
        EXPECT_STREQ(infos[0].info.devName, "IPCamera");
        EXPECT_STREQ(infos[0].info.productModel, "DH-IPC-TEST]]>&");
        EXPECT_STREQ(infos[0].info.nicName, "lo");
        EXPECT_EQ(infos[0].info.ip, htonl(0x0A010203));
        EXPECT_EQ(infos[0].info.mask, 0u);
    }
    // Starts behind the report already seen and moves the index on, so the match is a later
    // report.
    ASSERT_TRUE(WaitReport(key, DEV_STATE_CHANGED, at + 1, &at));

    ASSERT_EQ(sim.Ctl("set httpPort=8090").compare(0, 2, "ok"), 0);
    // Looks for the new port in the info reports, since the change may show up several answers
    // after the command; reports with the old port can still come in between.
    ASSERT_TRUE(WaitFor([&] {
        for (const Report& r : ReportsOf(key, 'i'))
            if (r.state == DEV_STATE_CHANGED && r.info.dataPort == 8090) return true;
        return false;
    })) << Describe(ReportsOf(key));

    ASSERT_EQ(sim.Ctl("silent").compare(0, 2, "ok"), 0);
    // At 50 ms a tick, 60 ticks of silence are about 3 s. The search starts at 0, which is fine
    // because this device has not been offline before, and `at` then marks the offline report.
    ASSERT_TRUE(WaitReport(key, DEV_STATE_OFFLINE, 0, &at)) << Describe(ReportsOf(key));
    // The gone report is the only one for at least two passes (about ten ticks).
    const size_t probes = sim.LinesWith("probe from").size();
    // Passing the current line count demands a probe that has not been printed yet. Two of them in
    // a row prove that the search went on running while no further report came.
    ASSERT_TRUE(sim.WaitLine("probe from", 30000, sim.LineCount()));
    ASSERT_TRUE(sim.WaitLine("probe from", 30000, sim.LineCount()));
    EXPECT_GE(sim.LinesWith("probe from").size(), probes + 2);
    // The offline report must be the last in the list: no second one, and no change reported for a
    // device that is gone.
    EXPECT_EQ(ReportsOf(key).size(), at + 1) << Describe(ReportsOf(key));

    ASSERT_EQ(sim.Ctl("resume").compare(0, 2, "ok"), 0);
    ASSERT_TRUE(WaitReport(key, DEV_STATE_ONLINE, at + 1)) << Describe(ReportsOf(key));
    s.Stop(1);
    // Every probe the simulator saw was the 94-byte probe from the socket's port.
    for (const std::string& l : sim.LinesWith("probe from"))
        EXPECT_EQ(l.find("probe from 127.0.0.1:37810 len=94 mac=-"), 0u) << l;
}

// With a limit of 1 the first device is taken (and refreshed at each answer) and every new one
// is dropped with the overflow line; with two socket-table entries (lo and a name of no
// interface) every answer is named after lo, the adapter it arrived on.
TEST_F(DHSearch, DeviceLimitAndSecondAdapter)
{
    {
        LoopSim sim;
        ASSERT_TRUE(sim.Start({"--ifaddr", "127.0.0.2", "--count", "3", "--mac", "02:44:48:0B:00:01", "--httpPort",
                               std::to_string(FreePort("127.0.0.2"))}));
        // Declared before the searcher, so if a check fails the searcher is destroyed first and
        // the capture last.
        OutputCapture capture;
        CTestDH s;
        s.Start(1, 1);
        ASSERT_TRUE(sim.WaitLine("probe from", 30000));
        // Waiting for a further probe and then for its three answers makes sure that the limit is
        // met by repeated answers, from the device already taken as well as from those dropped.
        ASSERT_TRUE(sim.WaitLine("probe from", 30000, sim.LineCount()));
        ASSERT_TRUE(sim.WaitLine("sent 3 answers", 30000, sim.LineCount()));
        s.Stop(1);
        const std::string out = capture.Finish();
        const std::vector<Report> news = ReportsOf("0244480B", 'x');
        ASSERT_FALSE(news.empty());
        EXPECT_EQ(news[0].state, DEV_STATE_ONLINE);
        for (const Report& r : news) EXPECT_EQ(r.key, news[0].key) << Describe(news);
        // Which of the three devices answers first is not fixed, so the text is compared up to the
        // part their keys share.
        EXPECT_NE(out.find("======Dahua device Search MaxRecordCount=1, overflow. skip add 0244480B00"),
                  std::string::npos)
            << out;
    }
    ClearReports();
    {
        LoopSim sim;
        ASSERT_TRUE(sim.Start({"--ifaddr", "127.0.0.2", "--mac", "02:44:48:0C:00:01", "--httpPort",
                               std::to_string(FreePort("127.0.0.2"))}));
        CTestDH s;
        s.m_Adapters = {{"lo", "127.0.0.1"}, {"lo2", "127.0.0.1"}};
        s.Start(1, 16);
        const std::string key = "0244480C0001";
        ASSERT_TRUE(WaitFor([&] { return ReportsOf(key).size() >= 3; })) << Describe(ReportsOf(key));
        s.Stop(1);
        const std::vector<Report> r = ReportsOf(key);
        // The answers to lo2's probes arrive on lo too: they are lo's, never lo2's.
        EXPECT_EQ(Describe({r[0], r[1], r[2]}), key + "/1@lo " + key + "/3@lo " + key + "/3@lo ");
        for (const Report& x : r) EXPECT_EQ(x.nic, "lo") << Describe(r);
    }
}

// The socket table: one socket per adapter address with IPv4, at most 8, in list order, open
// from Search_Init to Search_UnInit; a stop in the middle of a window ends it at once.
TEST_F(DHSearch, SocketTableAndStop)
{
    CorveltSetTimeScaleForTest(1);
    CTestDH s;
    s.m_Adapters.clear();
    // Without an IPv4 address this entry must not take a place in the table. It comes first, so
    // finding lo0 at index 0 proves that it was skipped; lo8 and lo9 fall beyond the limit of 8.
    s.m_Adapters.push_back({"noip", "0.0.0.0"});
    for (int i = 0; i < 10; ++i) s.m_Adapters.push_back({"lo" + std::to_string(i), "127.0.0.1"});
    s.Search_Init();
    ASSERT_EQ(s.SockCount(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(s.Entry(i).nicName, ("lo" + std::to_string(i)).c_str());
        EXPECT_GE(s.Entry(i).sock, 0);
        EXPECT_EQ(s.Entry(i).nicIp, htonl(INADDR_LOOPBACK));
    }
    s.Search_UnInit();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s.Entry(i).sock, -1);

    LoopSim sim;
    ASSERT_TRUE(sim.Start({"--ifaddr", "127.0.0.2", "--mac", "02:44:48:0D:00:01", "--httpPort",
                           std::to_string(FreePort("127.0.0.2"))}));
    s.m_Adapters = {{"lo", "127.0.0.1"}};
    // The same object is initialised again after its shutdown, so this also shows that the table
    // can be rebuilt. Init and start are called directly, without the counter of CTestDH::Start,
    // to look at the sockets between the steps.
    s.Search_Init();
    const int sock = s.Entry(0).sock;
    s.Search_Start(1, XmlCb, InfoCb, nullptr, 16);
    // Real time: the first window lasts 3 s; the device answers at its start.
    ASSERT_TRUE(WaitReport("0244480D0001", DEV_STATE_ONLINE, 0));
    const auto t0 = Clock::now();
    EXPECT_TRUE(s.Search_Stop(1));
    // The device answers at the start of the 3 s window, so most of the window is still to come. A
    // stop that waited for its end would take longer than 1.5 s.
    EXPECT_LT(Clock::now() - t0, 1500ms);
    // Stopped, not shut down: the socket stays open.
    EXPECT_EQ(s.Entry(0).sock, sock);
    // F_GETFD changes nothing and fails on a number that is not open, which makes it a test for an
    // open descriptor.
    EXPECT_NE(fcntl(sock, F_GETFD), -1);
    s.Search_UnInit();
    EXPECT_EQ(s.Entry(0).sock, -1);
    // Checked right after the shutdown, because a later open could receive the same number and
    // make the closed socket look open.
    EXPECT_EQ(fcntl(sock, F_GETFD), -1);
    EXPECT_EQ(s.GetDeviceCount(), 0u);
}

}  // namespace
