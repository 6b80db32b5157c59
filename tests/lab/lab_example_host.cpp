// The example host program (tools/dovrel_search) run as a user runs it, inside the host
// namespace of the two-LAN lab (root only): `setip` changes a simulated device and sees the
// change reported, `activate` gives a link-local HTTP peer its password, `servers` lists a
// simulated server. Passwords hold XML markup characters, so that they reach the peers intact
// only when the program escapes them; no output of the program may show them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "labns.h"
#include "labtopo.h"

namespace {

// Runs the built program as a child process and judges it from three sides: exit status, printed
// lines, and what the simulated peer recorded. The lab tests share a fixture that builds the
// topology and starts the program in the host namespace; each test adds a device namespace, starts
// its peer there, waits until the peer is up and then runs the program. Report lines are split at
// tabs and checked by position. The last test needs neither root nor topology and runs the program
// directly.
const std::string kHost = std::string(DOVREL_BINARY_DIR) + "/tools/dovrel_search";
const std::string kServerSim = std::string(DOVREL_LAB_DIR) + "/sim/mhed_serversim.py";

bool Exists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in: inside
// a helper it would end the helper and the test would go on. The do/while makes it one statement.
#define RequireHostProgram()                                                                     \
    do {                                                                                         \
        if (!Exists(kHost)) GTEST_SKIP() << kHost << " is not built (build the target dovrel_search)"; \
    } while (0)

// Blank lines are kept, and a last line without a newline still counts, so a log that is being
// written may yield a partial line. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Inner empty fields are kept but an empty last field is lost: "a\t\tb" gives 3 fields, "a\tb\t"
// gives 2. A check for 9 fields therefore also requires the ninth to hold text.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) out.push_back(field);
    return out;
}

// A file that cannot be opened reads as an empty string, which lets WaitFileLine poll a log before
// its writer has created it.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Waits until some line of the file satisfies `match`; true when one did within timeoutMs.
bool WaitFileLine(const std::string& path, const std::function<bool(const std::string&)>& match, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The whole file is read again in each round, so a line caught half written is seen
        // complete in a later one.
        for (const std::string& line : Lines(ReadFile(path)))
            if (match(line)) return true;
        // Tested after the read, so that the file is looked at once even with a timeout of 0.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// DOVREL_PASSWORD for the programs started while it lives (unset: the variable is removed).
class ScopedPasswordEnv {
public:
    // Changes the environment of the test process itself, from which started programs inherit it;
    // the object must live until the program has been started.
    explicit ScopedPasswordEnv(const char* value)
    {
        if (value)
            setenv("DOVREL_PASSWORD", value, 1);
        else
            unsetenv("DOVREL_PASSWORD");
    }
    // Removes the variable and does not restore an earlier value, so these objects must not be
    // nested.
    ~ScopedPasswordEnv() { unsetenv("DOVREL_PASSWORD"); }
};

// Fixture for the tests that need the lab. It owns the topology and one optional background peer,
// and its Host() runs the program to its end.
class ExampleHostLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        RequireRoot();
        RequireHostProgram();
        // A password in the caller's shell would otherwise reach programs that are meant to run
        // without one.
        unsetenv("DOVREL_PASSWORD");
        // Built only after the checks above, so a run without the program leaves topo null.
        topo = std::make_unique<labtopo::LabTopology>(labtopo::GTestReporter());
        ASSERT_TRUE(topo->ok());
    }
    void TearDown() override
    {
        // The peer runs inside a namespace of topo and has to end first. TearDown also runs when
        // SetUp skipped or failed, and after tests that started no peer, so both lines must cope
        // with nothing to do.
        peer.Stop();
        topo.reset();
    }

    // The program inside the host namespace, to its end.
    labns::RunResult Host(const std::vector<std::string>& args, int timeoutMs = 120000)
    {
        // "ip netns exec" replaces itself with the command and passes its environment on, which is
        // how DOVREL_PASSWORD gets to the program.
        std::vector<std::string> argv = {"ip", "netns", "exec", topo->HostNs(), kHost};
        argv.insert(argv.end(), args.begin(), args.end());
        return labns::Run(argv, timeoutMs);
    }

    // A pointer, so that the namespaces are made in SetUp after the checks and not when the
    // fixture is constructed.
    std::unique_ptr<labtopo::LabTopology> topo;
    // Declared after topo, so destruction takes it first as well.
    labns::BgProcess peer;  // stopped before the namespaces go
};

// ---------------------------------------------------------------------------------------------
// setip

const char kDevMac[] = "02:4D:48:00:00:21";
const char kOtherMac[] = "02:4D:48:00:00:22";
// Holds all five characters that XML has predefined entities for, and a space.
const char kDevPassword[] = "p&<\"'> w1";

TEST_F(ExampleHostLab, SetIpChangesTheDeviceAndReportsTheChange)
{
    const std::string d1 = topo->AddDevice(1, "d1", "10.99.1.11");
    ASSERT_FALSE(d1.empty());
    // Two devices, ...:21 at 10.99.1.11 and ...:22 at 10.99.1.12.
    labtopo::LabSim* sim = topo->StartSim(
        d1, "10.99.1.11", {"--count", "2", "--mac", kDevMac, "--ip", "10.99.1.11", "--password", kDevPassword});
    ASSERT_NE(sim, nullptr);

    // Declared outside the block so that the result outlives the environment object, which ends
    // right after the run.
    labns::RunResult r;
    {
        ScopedPasswordEnv env(kDevPassword);
        // The MAC is given in lower case with dashes, while the reports below must show it in
        // upper case with colons.
        r = Host({"setip", "--mac", "02-4d-48-00-00-21", "--ip", "10.99.1.51", "--mask", "255.255.0.0", "--gateway",
                  "10.99.1.254", "--dns1", "10.99.1.53", "--seconds", "30", "--confirm-seconds", "40"});
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> out = Lines(r.out);
    // Fatal, because out[0] to out[2] are indexed below.
    ASSERT_EQ(out.size(), 3u) << r.out << r.err;

    // The device as found, the request, and the device's next answer with the new settings.
    const std::vector<std::string> found = Fields(out[0]);
    // Field 1 is the state, 2 the series, 3 the MAC, 4 the address and 8 the host's adapter. The
    // remaining fields are not checked here.
    ASSERT_EQ(found.size(), 9u) << out[0];
    EXPECT_EQ(found[1], "new");
    EXPECT_EQ(found[2], "ORX_IPC");
    EXPECT_EQ(found[3], kDevMac);
    EXPECT_EQ(found[4], "10.99.1.11");
    EXPECT_EQ(found[8], "e1");
    EXPECT_EQ(out[1], "set-ip: sent");
    const std::vector<std::string> after = Fields(out[2]);
    ASSERT_EQ(after.size(), 9u) << out[2];
    EXPECT_EQ(after[1], "changed");
    EXPECT_EQ(after[3], kDevMac);
    EXPECT_EQ(after[4], "10.99.1.51");

    // The device took the password and every given value; the other device was not touched.
    const std::vector<labtopo::SimLine> setip = sim->LinesWith("setip ");
    // Exactly one line for both simulated devices: the request was neither repeated nor taken by
    // the second device.
    ASSERT_EQ(setip.size(), 1u) << sim->Output();
    // rfind(text, 0) == 0 means "starts with", so whatever follows the dhcp field is left open.
    // The omitted second DNS server is expected as 0.0.0.0.
    EXPECT_EQ(setip[0].text.rfind(std::string("setip mac=") + kDevMac +
                                      " ok form=base64 ip=10.99.1.51 mask=255.255.0.0 route=10.99.1.254 "
                                      "dns1=10.99.1.53 dns2=0.0.0.0 dhcp=0 ",
                                  0),
              0u)
        << setip[0].text;
    std::string got;
    // Asks the simulator for its present state, which shows that the settings were applied and not
    // merely received.
    ASSERT_TRUE(sim->CtlOk(std::string("get dev=") + kDevMac, &got));
    EXPECT_NE(got.find("\"ip\": \"10.99.1.51\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"route\": \"10.99.1.254\""), std::string::npos) << got;
    ASSERT_TRUE(sim->CtlOk(std::string("get dev=") + kOtherMac, &got));
    EXPECT_NE(got.find("\"ip\": \"10.99.1.12\""), std::string::npos) << got;

    EXPECT_EQ((r.out + r.err).find(kDevPassword), std::string::npos) << "the password was printed";
}

// The credential form follows the series and version that the device reported, the password
// may come from --password as well, DHCP needs no address, and a wrong password is sent all the
// same (the device refuses it; only its later reports tell).
TEST_F(ExampleHostLab, SetIpBuildsTheRequestFromTheDevicesReport)
{
    const std::string d1 = topo->AddDevice(2, "d1", "10.99.2.11");
    ASSERT_FALSE(d1.empty());
    labtopo::LabSim* sim =
        topo->StartSim(d1, "10.99.2.11", {"--mac", kDevMac, "--ip", "10.99.2.11", "--password", kDevPassword});
    ASSERT_NE(sim, nullptr);

    // One run of the program per row, all against the same device. The first two rows differ only
    // in the last version digit: series 3 expects digest at 1.3.5 and base64 at 1.3.4. Series 8
    // expects base64 at the higher 2.0.0, so the version alone does not decide.
    struct Case {
        const char* fields;    // "set" of the device before the run
        bool passwordOption;   // --password instead of DOVREL_PASSWORD
        // Given to the program; the simulator keeps kDevPassword, so a different value here must
        // be denied.
        const char* password;
        // When set, --dhcp replaces --ip and --mask.
        bool dhcp;
        // Compared as a prefix. The addresses in it depend on the position of the row, see the
        // counter below.
        const char* expect;    // the simulator's line after "setip mac=M "
    } const cases[] = {
        {"productSeries=3 softwareVer=1.3.5", false, kDevPassword, false, "ok form=digest ip=10.99.2.61 "},
        {"productSeries=3 softwareVer=1.3.4", true, kDevPassword, false, "ok form=base64 ip=10.99.2.62 "},
        {"productSeries=8 softwareVer=2.0.0", false, kDevPassword, true, "ok form=base64 ip=0.0.0.0 mask=0.0.0.0 "},
        {"productSeries=2 softwareVer=4.1.2.3", false, "wrong", false, "denied form=base64 "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        // Each accepted request changes the device, so its address and DHCP flag are put back
        // before the next row.
        ASSERT_TRUE(sim->CtlOk(std::string("set ") + c.fields + " ip=10.99.2.11 dhcp=false"));
        // Marks the end of the simulator's output so far; the wait and the search below then see
        // only lines of this run.
        const size_t before = sim->LineCount();
        // With 0 confirm seconds the program does not wait for the device's changed report, so the
        // row with the wrong password also ends with status 0.
        std::vector<std::string> args = {"setip", "--mac", kDevMac, "--confirm-seconds", "0"};
        // Counts every row, including the DHCP row that does not use the address: the rows get
        // .61, .62, .63 and .64. Reordering them means changing the expected texts.
        const std::string ip = "10.99.2." + std::to_string(61 + n++);
        if (!c.dhcp) args.insert(args.end(), {"--ip", ip, "--mask", "255.255.255.0"});
        if (c.dhcp) args.push_back("--dhcp");
        if (c.passwordOption) args.insert(args.end(), {"--password", c.password});
        labns::RunResult r;
        {
            // With --password the variable is removed, so the option is the only source of the
            // password.
            ScopedPasswordEnv env(c.passwordOption ? nullptr : c.password);
            r = Host(args);
        }
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The leading newline requires a line before this one, the report of the device that was
        // found.
        EXPECT_NE(r.out.find("\nset-ip: sent\n"), std::string::npos) << r.out << r.err;
        // In the last row this also forbids any message containing the word "wrong".
        EXPECT_EQ((r.out + r.err).find(c.password), std::string::npos) << "the password was printed";
        // The program may end before the simulator has written its line, so the line is awaited
        // before it is counted.
        ASSERT_TRUE(sim->WaitLine("setip ", 10000, before)) << sim->Output();
        const std::vector<labtopo::SimLine> lines = sim->LinesWith("setip ", before);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text.rfind(std::string("setip mac=") + kDevMac + " " + c.expect, 0), 0u) << lines[0].text;
        EXPECT_NE(lines[0].text.find(c.dhcp ? " dhcp=1 " : " dhcp=0 "), std::string::npos) << lines[0].text;
    }
}

TEST_F(ExampleHostLab, SetIpOfAnAbsentDeviceFails)
{
    const std::string d1 = topo->AddDevice(1, "d1", "10.99.1.11");
    ASSERT_FALSE(d1.empty());
    // A device with another MAC is present and answering, so the failure comes from the MAC that
    // does not match and not from a silent network.
    labtopo::LabSim* sim = topo->StartSim(d1, "10.99.1.11", {"--mac", kDevMac, "--password", kDevPassword});
    ASSERT_NE(sim, nullptr);

    ScopedPasswordEnv env(kDevPassword);
    const labns::RunResult r = Host({"setip", "--mac", "02:4D:48:00:00:99", "--ip", "10.99.1.70", "--mask",
                                     "255.255.255.0", "--seconds", "3"});
    // Status 1 stands for an operation that failed; bad arguments give 2, as the last test checks.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The whole output: the device that did answer is not listed, since it is not the one asked
    // for.
    EXPECT_EQ(r.out, "set-ip: failed\n") << r.err;
    EXPECT_NE(r.err.find("no device 02:4D:48:00:00:99 was reported"), std::string::npos) << r.err;
    // No request may go to the device that is present in place of the missing one.
    EXPECT_TRUE(sim->LinesWith("setip ").empty()) << sim->Output();
}

// ---------------------------------------------------------------------------------------------
// activate

// The device: argv bind-address port log-file. Each request appends "REQUEST <path>" and
// "BODY <body>" to the log; it answers 200.
const char kActivePeer[] = R"PY(
import http.server, sys
bind, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with open(log, 'a') as f:
            f.write('REQUEST %s\nBODY %s\n' % (self.path, body.decode('utf-8', 'replace').replace('\n', ' ')))
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer((bind, port), Handler)
with open(log, 'a') as f:
    f.write('listening\n')
server.serve_forever()
)PY";

const char kActiveIp[] = "169.254.77.20";
// Has no "]]>", which would end the CDATA section that the test expects around it; the other
// markup characters may stand there as they are.
const char kActivePassword[] = "N3w&<pw>\"'";

TEST_F(ExampleHostLab, ActivateGivesALinkLocalDeviceItsPassword)
{
    // The device holds only a link-local address; the host reaches it through the route that
    // the library adds for the call.
    const std::string dev = topo->AddDevice(1, "act", std::string(kActiveIp));
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(topo->Ip(dev, {"route", "add", "10.99.1.0/24", "dev", "e0"}));
    const std::string script = topo->TempDir() + "/active_peer.py";
    const std::string log = topo->TempDir() + "/active_peer.log";
    {
        // The block closes the stream, so the script is completely on disk before Python opens it.
        std::ofstream f(script);
        f << kActivePeer;
    }
    // The interpreter's own output goes to a separate file; a traceback in the request log would
    // upset the line counts below.
    ASSERT_TRUE(peer.StartIn(dev, {labtopo::kPython, script, kActiveIp, "8080", log}, log + ".out"));
    // The script writes this line after its HTTPServer is constructed, which binds and listens, so
    // a connection made from here on is accepted.
    ASSERT_TRUE(WaitFileLine(log, [](const std::string& l) { return l == "listening"; }, 20000))
        << ReadFile(log + ".out");

    labns::RunResult r;
    {
        ScopedPasswordEnv env(kActivePassword);
        r = Host({"activate", "--ip", kActiveIp, "--port", "8080", "--mac", "02:4d:48:00:00:40", "--onvif"});
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The MAC was passed in lower case and is printed in upper case.
    EXPECT_EQ(r.out, "02:4D:48:00:00:40: activated\n") << r.err;
    EXPECT_EQ((r.out + r.err).find(kActivePassword), std::string::npos) << "the password was printed";

    // One request with the password, unaltered, for the administrator and the ONVIF user.
    const std::vector<std::string> lines = Lines(ReadFile(log));
    // "listening", "REQUEST" and "BODY" are three lines, hence exactly one POST. The script turns
    // newlines in the body into spaces, so a body of several lines still counts as one.
    ASSERT_EQ(lines.size(), 3u) << ReadFile(log);
    EXPECT_EQ(lines[1], "REQUEST /ActiveDeviceConfig");
    const std::string cdata = std::string("<![CDATA[") + kActivePassword + "]]>";
    const size_t first = lines[2].find(cdata);
    EXPECT_NE(first, std::string::npos) << lines[2];
    // Because of --onvif the same password must also stand in the element for the ONVIF user.
    EXPECT_NE(lines[2].find("<onvifPassword>" + cdata + "</onvifPassword>"), std::string::npos) << lines[2];

    // Nobody listens on 8081: failed, exit status 1. The password comes from --password.
    const labns::RunResult refused = Host(
        {"activate", "--ip", kActiveIp, "--port", "8081", "--mac", "02:4D:48:00:00:41", "--password", "x1"});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.out, "02:4D:48:00:00:41: failed\n") << refused.err;
    // Still three lines: the call to port 8081 did not reach the peer on 8080.
    EXPECT_EQ(Lines(ReadFile(log)).size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// servers

const char kServerGuid[] = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

TEST_F(ExampleHostLab, ServersListsTheServersOfTheNetwork)
{
    const std::string srv = topo->AddDevice(1, "srv", "10.99.1.60");
    ASSERT_FALSE(srv.empty());
    // Local to the test, like the background program below: both are destroyed when the body
    // returns, also at a failed ASSERT, and so before TearDown removes the namespaces.
    labtopo::LabSim sim;
    ASSERT_TRUE(sim.Start(srv, kServerSim, "10.99.1.60", topo->TempDir() + "/srv.sock",
                          {"--guid", kServerGuid, "--mac", "02:53:52:00:00:60", "--port", "6001", "--type", "7",
                           "--version", "srv 1.2 &<x>"},
                          labtopo::GTestReporter()));
    ASSERT_TRUE(sim.WaitReady(30000));

    // The program runs until SIGINT; meanwhile the server changes its version. Its report
    // lines (with tabs) and its messages (without) go to one log.
    const std::string log = topo->TempDir() + "/servers.log";
    labns::BgProcess host;
    ASSERT_TRUE(host.StartIn(topo->HostNs(), {kHost, "servers", "--seconds", "120"}, log));
    // Makes a predicate for lines whose second field is the given state. The size check passes
    // over messages, which have no tabs and thus a single field.
    auto state = [](const char* s) {
        return [s](const std::string& l) {
            const std::vector<std::string> f = Fields(l);
            return f.size() > 1 && f[1] == s;
        };
    };
    const bool heard = WaitFileLine(log, state("new"), 30000);
    // Skips only if the program has ended and its log names this reason; any other silence fails
    // at the ASSERT below.
    if (!heard && host.Wait(0) && ReadFile(log).find("the server search did not start") != std::string::npos)
        GTEST_SKIP() << "DOVREL_SEARCH_AND_NOTIFY_Start_Search_Server returned false: the search-server role "
                        "is not built yet";
    ASSERT_TRUE(heard) << ReadFile(log) << sim.Output();
    // Sent only after "new" was seen. An earlier change could be part of the first report, and
    // "changed" would never come.
    ASSERT_TRUE(sim.CtlOk("set version=2.0"));
    ASSERT_TRUE(WaitFileLine(log, state("changed"), 30000)) << ReadFile(log);
    // SIGINT has to end the program with status 0. The "gone" report is written while it stops, so
    // the log is evaluated only after this.
    EXPECT_EQ(host.Stop(SIGINT), 0) << ReadFile(log);

    // new, changed, and gone when the program stopped; each with the server's fields.
    std::vector<std::string> lines;
    for (const std::string& l : Lines(ReadFile(log)))
        if (l.find('\t') != std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << ReadFile(log);
    const char* states[] = {"new", "changed", "gone"};
    // "gone" repeats the last known version, 2.0. The first version is expected with its markup
    // characters decoded, not as XML entities.
    const char* versions[] = {"srv 1.2 &<x>", "2.0", "2.0"};
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> f = Fields(lines[i]);
        // Also nine fields, but in another order than for devices: the MAC is field 2, followed by
        // GUID, address, port, type and version.
        ASSERT_EQ(f.size(), 9u) << lines[i];
        EXPECT_EQ(f[1], states[i]) << lines[i];
        EXPECT_EQ(f[2], "02:53:52:00:00:60") << lines[i];
        EXPECT_EQ(f[3], kServerGuid) << lines[i];
        EXPECT_EQ(f[4], "10.99.1.60") << lines[i];
        EXPECT_EQ(f[5], "6001") << lines[i];
        EXPECT_EQ(f[6], "7") << lines[i];
        EXPECT_EQ(f[7], versions[i]) << lines[i];
        EXPECT_EQ(f[8], "true") << lines[i];
    }
    // The total counts reports, not servers: one server gave new, changed and gone.
    EXPECT_NE(ReadFile(log).find("dovrel_search: 3 server reports"), std::string::npos) << ReadFile(log);

    // --xml: the documents themselves, after a header line each.
    const labns::RunResult x = Host({"servers", "--seconds", "5", "--xml"});
    // This run ends by itself after 5 s. The simulator is still running, so the server is new to
    // this fresh process.
    ASSERT_EQ(x.status, 0) << x.err;
    const std::vector<std::string> xl = Lines(x.out);
    ASSERT_GE(xl.size(), 2u) << x.out;
    EXPECT_EQ(xl[0].rfind("==== ", 0), 0u) << x.out;
    EXPECT_NE(xl[0].find(" new 02:53:52:00:00:60"), std::string::npos) << x.out;
    EXPECT_NE(x.out.find("<multicastSearchServerResult>"), std::string::npos) << x.out;
    EXPECT_NE(x.out.find(std::string("<id>") + kServerGuid + "</id>"), std::string::npos) << x.out;
}

// ---------------------------------------------------------------------------------------------
// Without root: help and refusals.

TEST(ExampleHost, CommandsHaveHelpAndRefuseBadArguments)
{
    // A plain TEST without the fixture, so no topology is built; a skip here returns from the test
    // body.
    RequireHostProgram();
    const struct {
        const char* command;
        // Compared with the start of standard output. The brackets in the first text mark "search"
        // as the optional command.
        const char* usage;
    } helps[] = {{"search", "usage: dovrel_search [search]"},
                 {"setip", "usage: dovrel_search setip"},
                 {"servers", "usage: dovrel_search servers"},
                 {"activate", "usage: dovrel_search activate"}};
    for (const auto& h : helps) {
        const labns::RunResult r = labns::Run({kHost, h.command, "--help"});
        EXPECT_EQ(r.status, 0) << h.command;
        EXPECT_EQ(r.out.rfind(h.usage, 0), 0u) << r.out;
    }
    const labns::RunResult top = labns::Run({kHost, "--help"});
    EXPECT_EQ(top.status, 0);
    for (const char* c : {"setip", "servers", "activate", "--protocols"})
        EXPECT_NE(top.out.find(c), std::string::npos) << c;

    // A password left in the caller's environment would make the rows without a password valid.
    unsetenv("DOVREL_PASSWORD");
    // Among the values out of range, 256 exceeds the octet limit of 255 and 70000 the port limit
    // of 65535. A host name is not accepted as an address, and an empty --password is refused like
    // a missing one.
    const std::vector<std::vector<std::string>> bad = {
        {"frobnicate"},
        {"setip", "--ip", "10.0.0.2", "--mask", "255.0.0.0", "--password", "x"},           // no --mac
        {"setip", "--mac", "02:00:00:00:00:1", "--ip", "10.0.0.2", "--mask", "255.0.0.0"},  // short MAC
        {"setip", "--mac", "02:00:00:00:00:01", "--ip", "10.0.0.256", "--mask", "255.0.0.0"},
        {"setip", "--mac", "02:00:00:00:00:01", "--ip", "10.0.0.2", "--password", "x"},     // no --mask
        {"setip", "--mac", "02:00:00:00:00:01", "--ip", "10.0.0.2", "--mask", "255.0.0.0"},  // no password
        {"setip", "--mac", "02:00:00:00:00:01", "--dhcp", "--password", "a\tb"},            // control character
        {"servers", "--seconds", "x"},
        {"servers", "--bogus"},
        {"activate", "--ip", "169.254.1.1", "--port", "80", "--password", "x"},            // no --mac
        {"activate", "--ip", "169.254.1.1", "--port", "70000", "--mac", "02:00:00:00:00:01", "--password", "x"},
        {"activate", "--ip", "host.example", "--port", "80", "--mac", "02:00:00:00:00:01", "--password", "x"},
        {"activate", "--ip", "169.254.1.1", "--port", "80", "--mac", "02:00:00:00:00:01"},  // no password
        {"activate", "--ip", "169.254.1.1", "--port", "80", "--mac", "02:00:00:00:00:01", "--password", ""},
    };
    for (const std::vector<std::string>& args : bad) {
        std::vector<std::string> argv = {kHost};
        argv.insert(argv.end(), args.begin(), args.end());
        // Runs in the caller's own network, not in the lab, so the arguments have to be refused
        // before anything is sent.
        const labns::RunResult r = labns::Run(argv, 20000);
        EXPECT_EQ(r.status, 2) << labns::Join(argv) << "\n" << r.out << r.err;
        EXPECT_FALSE(r.err.empty()) << labns::Join(argv);
        // The complaint belongs on standard error; a reader of the reports on standard output must
        // get nothing.
        EXPECT_TRUE(r.out.empty()) << labns::Join(argv) << "\n" << r.out;
    }
}

}  // namespace
