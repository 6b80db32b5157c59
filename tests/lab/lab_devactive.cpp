// Device activation in network namespaces (root only).
//
// The host namespace H has two adapters: e0 (10.99.5.1/24), a veth to the device namespace D,
// and e1 (10.99.6.1/24), a veth whose other end stays in H. D holds only the link-local
// address 169.254.77.10/16 (and a route back to 10.99.5.0/24), so H reaches the device only
// through the zero-configuration route. The device is a Python http.server that, while it
// handles the request, lists H's 169.254 routes with `ip -j`; a real lighttpd stands for a
// device web server that refuses the request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "devactiveprotocol.h"
#include "devdovrel.h"
#include "labns.h"
#include "nicinfo.h"
#include "zerocfgroute.h"

namespace {

const char kDeviceIp[] = "169.254.77.10";
const char kPython[] = "/usr/bin/python3";

// The device: argv bind-address port mode(ok|401|silent) log-file host-namespace ip-program.
// Each request appends to the log: REQUEST <client>, HEADER lines, BODYHEX <hex>, one ROUTE
// line per 169.254 route of the host namespace at that moment, END.
const char kPeerScript[] = R"PY(
import http.server, json, socket, subprocess, sys, threading
bind, port, mode, log, hostns, ip = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
lock = threading.Lock()

def routes():
    out = subprocess.run([ip, '-j', '-n', hostns, 'route', 'show', 'table', 'all'],
                         capture_output=True, text=True).stdout
    lines = []
    for r in json.loads(out or '[]'):
        if not str(r.get('dst', '')).startswith('169.254.'):
            continue
        lines.append('ROUTE dst=%s dev=%s protocol=%s scope=%s prefsrc=%s metric=%s table=%s' % (
            r.get('dst'), r.get('dev'), r.get('protocol', 'boot'), r.get('scope', 'global'),
            r.get('prefsrc', '-'), r.get('metric', 0), r.get('table', 'main')))
    return sorted(lines)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    def do_POST(self):
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n)
        rec = ['REQUEST %s %s' % (self.client_address[0], self.path)]
        rec += ['HEADER %s: %s' % (k, v) for k, v in self.headers.items()]
        rec += ['BODYHEX ' + body.hex()] + routes() + ['END']
        with lock, open(log, 'a') as f:
            f.write('\n'.join(rec) + '\n')
        if mode == 'ok':
            self.send_response(200)
        else:
            self.send_response(401)
            self.send_header('WWW-Authenticate', 'Basic realm="device"')
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass

if mode == 'silent':
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((bind, port))
    s.listen(16)
    held = []
    while True:
        c, _ = s.accept()
        held.append(c)
else:
    http.server.ThreadingHTTPServer((bind, port), Handler).serve_forever()
)PY";

// lighttpd asking for Basic credentials on the activation path.
const char kLighttpdConf[] = R"CONF(
server.document-root = var.CWD
server.bind = "169.254.77.10"
server.port = 8082
server.errorlog = var.CWD + "/lighttpd-error.log"
server.modules = ("mod_auth", "mod_authn_file")
auth.backend = "plain"
auth.backend.plain.userfile = var.CWD + "/plain.pw"
auth.require = ( "/ActiveDeviceConfig" => ( "method" => "basic", "realm" => "device", "require" => "valid-user" ) )
)CONF";

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
    return static_cast<bool>(f);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Runs fn on a new thread inside namespace ns (the calling thread's namespace is not changed).
template <typename Fn>
void InNamespace(const std::string& ns, Fn fn)
{
    std::thread t([&] {
        labns::ScopedNetns in(ns);
        if (in.ok()) fn();
    });
    t.join();
}

// Clears CAP_NET_ADMIN from the calling thread's effective set (capabilities are per thread).
bool DropNetAdminOnThisThread()
{
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &head, data) != 0) return false;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    return syscall(SYS_capset, &head, data) == 0;
}

class DevActiveLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        RequireRoot();
        lab = std::make_unique<labns::Lab>();
        host = lab->AddNamespace("h");
        dev = lab->AddNamespace("d");
        ASSERT_FALSE(host.empty() || dev.empty());
        ASSERT_TRUE(lab->AddVeth(host, "e0", dev, "e0"));
        ASSERT_TRUE(lab->AddVeth(host, "e1", host, "e1p"));
        ASSERT_TRUE(lab->Ip(host, {"addr", "add", "10.99.5.1/24", "dev", "e0"}));
        ASSERT_TRUE(lab->Ip(host, {"addr", "add", "10.99.6.1/24", "dev", "e1"}));
        ASSERT_TRUE(lab->Ip(dev, {"addr", "add", std::string(kDeviceIp) + "/16", "dev", "e0"}));
        ASSERT_TRUE(lab->Up(host, "e0") && lab->Up(host, "e1") && lab->Up(host, "e1p") && lab->Up(dev, "e0"));
        ASSERT_TRUE(lab->Ip(dev, {"route", "add", "10.99.5.0/24", "dev", "e0"}));

        // Both host adapters up and running, and their interface indexes.
        InNamespace(host, [&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                NICInfoList list;
                GetActiveNICList(list);
                int found = 0;
                for (const _nicInfo& n : list)
                    if ((std::string(n.name) == "e0" || std::string(n.name) == "e1") && n.ip != 0) ++found;
                if (found == 2 || std::chrono::steady_clock::now() > deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            e0Index = if_nametoindex("e0");
            e1Index = if_nametoindex("e1");
        });
        ASSERT_NE(e0Index, 0u);
        ASSERT_NE(e1Index, 0u);

        char tmpl[] = "/tmp/dvtactiveXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(WriteFile(dir + "/peer.py", kPeerScript));
    }
    void TearDown() override
    {
        CorveltSetTimeScaleForTest(1);
        lab.reset();
        if (!dir.empty()) labns::Run({"rm", "-rf", dir});
    }

    // Starts the Python device on kDeviceIp:port and waits until it accepts connections.
    std::string StartPeer(uint16_t port, const std::string& mode)
    {
        const std::string log = dir + "/peer-" + std::to_string(port) + ".log";
        lab->Start(dev, {kPython, dir + "/peer.py", kDeviceIp, std::to_string(port), mode, log, host,
                         labns::FindProgram("ip")},
                   dir + "/peer-" + std::to_string(port) + ".out");
        EXPECT_TRUE(WaitForListener(port)) << "device peer on port " << port << " did not start";
        return log;
    }

    bool WaitForListener(uint16_t port)
    {
        bool ok = false;
        InNamespace(dev, [&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!ok && std::chrono::steady_clock::now() < deadline) {
                const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                inet_pton(AF_INET, kDeviceIp, &a.sin_addr);
                ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                close(s);
                if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        return ok;
    }

    // The host namespace's 169.254 routes of the main table with our tag, as `ip` prints them.
    std::string TaggedRoutes()
    {
        std::string out;
        lab->Ip(host, {"route", "show", "table", "all", "proto", std::to_string(ZEROCFG_ROUTE_PROTOCOL)}, &out);
        return out;
    }
    bool DeviceReachable()
    {
        return labns::Run({"ip", "-n", host, "route", "get", kDeviceIp}).ok();
    }
    std::string OurRoute(const char* devName, unsigned index, const char* src)
    {
        return std::string("ROUTE dst=169.254.0.0/16 dev=") + devName + " protocol=215 scope=link prefsrc=" + src +
               " metric=" + std::to_string(ZeroCfgRouteMetric(index)) + " table=main";
    }

    // Runs the activation call in the host namespace; returns its "activate: ..." result lines.
    std::vector<std::string> Activate(const std::string& doc, std::map<std::string, bool>& result)
    {
        std::vector<std::string> outcomes;
        labns::ScopedNetns in(host);
        if (!in.ok()) return outcomes;
        std::mutex m;
        CorveltSetLogSinkForTest([&](const char* line) {
            const std::string text(line);
            const size_t at = text.find("activate: ");
            std::lock_guard<std::mutex> g(m);
            if (at != std::string::npos) outcomes.push_back(text.substr(at, text.find(" (", at) - at));
        });
        CorveltSetLogLevelForTest(CLogWrapper::LOG_LEVEL_DEBUG);
        EXPECT_TRUE(engine.Device_Active(doc.c_str(), result));
        CorveltSetLogSinkForTest(nullptr);
        CorveltReloadLogLevelForTest();
        return outcomes;
    }

    std::string Doc(const std::vector<std::pair<uint16_t, std::string>>& items, const std::string& password)
    {
        std::string doc = "<deviceActive>";
        for (const auto& it : items)
            doc += "<item><ip>" + std::string(kDeviceIp) + "</ip><mac>" + it.second + "</mac><password>" + password +
                   "</password><port>" + std::to_string(it.first) + "</port></item>";
        return doc + "</deviceActive>";
    }

    std::unique_ptr<labns::Lab> lab;
    std::string host, dev, dir;
    unsigned e0Index = 0, e1Index = 0;
    CDevDovrel engine;
};

TEST_F(DevActiveLab, LinkLocalDeviceIsActivatedThroughTheRouteThatExistsOnlyDuringTheCall)
{
    const std::string log = StartPeer(8080, "ok");
    EXPECT_FALSE(DeviceReachable()) << "the host must not reach the device before the call";

    std::map<std::string, bool> result;
    {
        labns::ScopedNetns in(host);
        ASSERT_TRUE(in.ok());
        EXPECT_TRUE(engine.Device_Active(Doc({{8080, "00:11:22:33:44:55"}}, "Lab-pw-1").c_str(), result));
    }
    EXPECT_EQ(result, (std::map<std::string, bool>{{"00:11:22:33:44:55", true}}));

    const std::string text = ReadFile(log);
    ASSERT_EQ(Lines(text, "REQUEST").size(), 1u) << text;
    // The device was reached from e0's address, the route's preferred source.
    EXPECT_EQ(Lines(text, "REQUEST")[0], "REQUEST 10.99.5.1 /ActiveDeviceConfig");
    const std::vector<std::string> headers = Lines(text, "HEADER");
    EXPECT_NE(std::find(headers.begin(), headers.end(), "HEADER User-Agent: Pellmar"), headers.end()) << text;
    EXPECT_NE(std::find(headers.begin(), headers.end(), std::string("HEADER Host: ") + kDeviceIp), headers.end()) << text;
    EXPECT_EQ(Lines(text, "BODYHEX"), std::vector<std::string>{"BODYHEX " + Hex(BuildActivationBody("Lab-pw-1", false))});
    // While the device handled the request: one route per up adapter, nothing else.
    EXPECT_EQ(Lines(text, "ROUTE"),
              (std::vector<std::string>{OurRoute("e0", e0Index, "10.99.5.1"), OurRoute("e1", e1Index, "10.99.6.1")}))
        << text;

    // Afterwards the routes are gone and the device is out of reach again.
    EXPECT_EQ(TaggedRoutes(), "");
    EXPECT_FALSE(DeviceReachable());
}

TEST_F(DevActiveLab, RefusingAndSilentDevicesAreNotActivated)
{
    const std::string log401 = StartPeer(8081, "401");
    StartPeer(8083, "silent");
    CorveltSetTimeScaleForTest(10);  // the silent device's 5000 ms wait takes 500 ms

    std::map<std::string, bool> result;
    const std::vector<std::string> outcomes = Activate(Doc({{8081, "401"}, {8083, "silent"}}, "Lab-pw-2"), result);
    EXPECT_EQ(result, (std::map<std::string, bool>{{"401", false}, {"silent", false}}));
    // Each for its own reason: the 401, and no answer within the wait.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"activate: 169.254.77.10 Device Error\xA3\xA1" "status:401",
                                                  "activate: 169.254.77.10 Device Error\xA3\xA1" "errcode:0"}));

    const std::string text = ReadFile(log401);
    EXPECT_EQ(Lines(text, "REQUEST").size(), 1u) << text;
    EXPECT_EQ(Lines(text, "ROUTE"),
              (std::vector<std::string>{OurRoute("e0", e0Index, "10.99.5.1"), OurRoute("e1", e1Index, "10.99.6.1")}))
        << text;
    EXPECT_EQ(TaggedRoutes(), "");
}

TEST_F(DevActiveLab, RealWebServerErrorIsNotActivated)
{
    if (access("/usr/sbin/lighttpd", X_OK) != 0) GTEST_SKIP() << "lighttpd is not installed (apt-get install lighttpd)";
    ASSERT_TRUE(WriteFile(dir + "/lighttpd.conf", kLighttpdConf));
    ASSERT_TRUE(WriteFile(dir + "/plain.pw", "admin:s3cret\n"));
    lab->Start(dev, {"/usr/sbin/lighttpd", "-D", "-f", dir + "/lighttpd.conf"}, dir + "/lighttpd.out");
    ASSERT_TRUE(WaitForListener(8082)) << ReadFile(dir + "/lighttpd.out");

    std::map<std::string, bool> result;
    const std::vector<std::string> outcomes = Activate(Doc({{8082, "lighttpd"}}, "Lab-pw-5"), result);
    EXPECT_EQ(result, (std::map<std::string, bool>{{"lighttpd", false}}));
    // lighttpd rejects the request's line of a single space before the headers (RFC 7230
    // section 3) with 400, before it would ask for credentials: an HTTP error all the same.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"activate: 169.254.77.10 Device Error\xA3\xA1" "status:400"}));
    EXPECT_EQ(TaggedRoutes(), "");
}

TEST_F(DevActiveLab, RoutesThatTheLibraryDidNotAddSurvive)
{
    const std::string log = StartPeer(8080, "ok");
    const std::string e1Metric = std::to_string(ZeroCfgRouteMetric(e1Index));
    // A user's link-local route, one on e1 with exactly the metric the library would use there,
    // and two routes with the library's tag that are not its route (another prefix, another
    // table).
    ASSERT_TRUE(lab->Ip(host, {"route", "add", "169.254.0.0/16", "dev", "e0", "metric", "5"}));
    ASSERT_TRUE(lab->Ip(host, {"route", "add", "169.254.0.0/16", "dev", "e1", "metric", e1Metric, "proto", "static"}));
    ASSERT_TRUE(lab->Ip(host, {"route", "add", "169.254.0.0/24", "dev", "e0", "proto", "215"}));
    ASSERT_TRUE(lab->Ip(host, {"route", "add", "169.254.0.0/16", "dev", "e0", "proto", "215", "table", "100"}));
    std::string before;
    ASSERT_TRUE(lab->Ip(host, {"route", "show", "table", "all", "169.254.0.0/16"}, &before));
    std::string before24;
    ASSERT_TRUE(lab->Ip(host, {"route", "show", "table", "all", "169.254.0.0/24"}, &before24));

    std::map<std::string, bool> result;
    {
        labns::ScopedNetns in(host);
        ASSERT_TRUE(in.ok());
        EXPECT_TRUE(engine.Device_Active(Doc({{8080, "m"}}, "Lab-pw-3").c_str(), result));
        // A route left by an earlier run is removed by DelZeroCfgRoute alone, with the same care.
        engine.AddZeroCfgRoute();
        engine.DelZeroCfgRoute();
    }
    EXPECT_EQ(result, (std::map<std::string, bool>{{"m", true}}));

    // During the call the library's e0 route stood beside the user's; on e1 the user's route
    // with the same metric was kept as it was.
    const std::string text = ReadFile(log);
    const std::vector<std::string> routes = Lines(text, "ROUTE");
    EXPECT_NE(std::find(routes.begin(), routes.end(), OurRoute("e0", e0Index, "10.99.5.1")), routes.end()) << text;
    EXPECT_NE(std::find(routes.begin(), routes.end(),
                        "ROUTE dst=169.254.0.0/16 dev=e1 protocol=static scope=link prefsrc=- metric=" + e1Metric +
                            " table=main"),
              routes.end())
        << text;

    std::string after;
    ASSERT_TRUE(lab->Ip(host, {"route", "show", "table", "all", "169.254.0.0/16"}, &after));
    std::string after24;
    ASSERT_TRUE(lab->Ip(host, {"route", "show", "table", "all", "169.254.0.0/24"}, &after24));
    EXPECT_EQ(after, before);
    EXPECT_EQ(after24, before24);
    EXPECT_NE(after.find("metric 5"), std::string::npos) << after;
    EXPECT_NE(after.find("table 100"), std::string::npos) << after;
}

TEST_F(DevActiveLab, WithoutNetAdminTheRouteFailsQuietly)
{
    StartPeer(8080, "ok");
    bool dropped = false, added = true;
    int addErrno = 0;
    std::map<std::string, bool> result;
    std::string captured;
    std::mutex m;
    std::vector<std::string> lines;
    InNamespace(host, [&] {
        dropped = DropNetAdminOnThisThread();
        if (!dropped) return;
        NICInfoList list;
        GetActiveNICList(list);
        errno = 0;
        added = ZeroCfgRoutesAdd(list);
        addErrno = errno;

        // Above level 20000 nothing at all is written, on standard output or as a diagnostic.
        CorveltSetLogSinkForTest([&](const char* line) {
            std::lock_guard<std::mutex> g(m);
            lines.emplace_back(line);
        });
        CorveltSetLogLevelForTest(CLogWrapper::LOG_LEVEL_DEBUG + 1);
        testing::internal::CaptureStdout();
        engine.AddZeroCfgRoute();
        engine.DelZeroCfgRoute();
        engine.Device_Active(Doc({{8080, "m"}}, "Lab-pw-4").c_str(), result);
        captured = testing::internal::GetCapturedStdout();
        CorveltSetLogSinkForTest(nullptr);
        CorveltReloadLogLevelForTest();
    });
    ASSERT_TRUE(dropped) << "cannot drop CAP_NET_ADMIN: " << strerror(errno);
    EXPECT_FALSE(added);
    EXPECT_EQ(addErrno, EPERM);
    EXPECT_EQ(captured, "");
    EXPECT_TRUE(lines.empty()) << lines.front();
    // Without the route the device stays out of reach.
    EXPECT_EQ(result, (std::map<std::string, bool>{{"m", false}}));
    EXPECT_EQ(TaggedRoutes(), "");
}

}  // namespace
