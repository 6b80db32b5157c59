// The Topsee searcher over loopback, with its thread: the lab's device simulator
// (tests/lab/sim/topsee_devsim.py, written from the wire tables) answers on 127.0.0.1, and the
// searcher's adapter list is loopback alone, so nothing leaves this host. Searches find, change
// and lose the device; set-IP messages reach the simulator, which checks them; the receive call
// keeps only datagrams of the window's adapter and ends at once on a stop.
//
// Library time runs 10 times faster here (a window is 0.5 s); the simulator answers in
// milliseconds. The simulated device gets a MAC and serial of this process, so a second run of
// this test on the same host (the same broadcast port) cannot be mistaken for ours.
#include "qivdevicesearch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../lab/labns.h"
#include "corvelt.h"
#include "qivprotocol.h"
#include "sockethelper.h"

namespace {

using Clock = std::chrono::steady_clock;
// Real milliseconds: the condition-variable waits that use it don't follow the library's test time
// scale. It is only an upper bound, since a wait returns as soon as its line or report is there.
const int kWaitMs = 30000;
// Given to the simulator and written into each request. The set-IP test also searches the captured
// output for it, so it has to be text that would not turn up there by chance.
const char kPassword[] = "Pw-0f-T0psee";

// ---- The simulator on loopback ---------------------------------------------------------------

class LoopSim {
public:
    // Stop does nothing on a second call, so this is harmless after TearDown. It also covers a
    // Start that failed halfway: destroying a thread that is still joinable would end the process.
    ~LoopSim() { Stop(); }

    // Makes a private directory, starts the simulator with its output on a pipe, starts the reader
    // thread and waits for the "ready" line. After false some of these may exist already; Stop
    // releases whatever was set up.
    bool Start(const std::vector<std::string>& args)
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/qivsimXXXXXX";
        if (mkdtemp(dir) == nullptr) return false;
        m_Dir = dir;
        m_Ctl = m_Dir + "/ctl";
        int out[2];
        // Close-on-exec keeps both ends out of other programs that this process starts. A stray
        // copy of the write end would hold off the end-of-file that Read waits for.
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(DOVREL_TEST_SOURCE_DIR) + "/lab/sim/topsee_devsim.py",
                                         "--ifaddr", "127.0.0.1", "--control", m_Ctl};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string error;
        m_Pid = labns::Spawn(argv, out[1], out[1], false, error);
        // The parent must give up its own write end. Otherwise read never returns 0 after the
        // simulator exits, and the join in Stop hangs.
        close(out[1]);
        if (m_Pid < 0) {
            // m_Fd is not set yet, so Stop would not close this end.
            close(out[0]);
            ADD_FAILURE() << error;
            return false;
        }
        // Set before the thread starts, because Read uses the descriptor without taking the lock.
        m_Fd = out[0];
        m_Reader = std::thread([this] { Read(); });
        // Index 0 also accepts a line that arrived before this call. If the simulator dies first,
        // the end of its output ends the wait early with false.
        return WaitLine("ready", 0, kWaitMs);
    }

    // The order matters: the process ends first, which closes the pipe's write end, so the reader
    // sees end-of-file and can be joined. Only then is the descriptor closed, as read may be using
    // it until the join.
    void Stop()
    {
        if (m_Pid > 0) {
            // The answer is ignored: a simulator that can't be reached or won't quit is dealt with
            // by the deadline and the kill below.
            Ctl("quit");
            int st = 0;
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            while (waitpid(m_Pid, &st, WNOHANG) == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // 0 means that the child is still running. If the loop above has already reaped it,
            // this returns -1 instead, so no signal goes to a process number that may have been
            // reused.
            if (waitpid(m_Pid, &st, WNOHANG) == 0) {
                kill(m_Pid, SIGKILL);
                waitpid(m_Pid, &st, 0);
            }
            m_Pid = -1;
        }
        if (m_Reader.joinable()) m_Reader.join();
        if (m_Fd >= 0) close(m_Fd);
        m_Fd = -1;
        if (!m_Dir.empty()) {
            // rmdir removes only an empty directory, so the control socket's file goes first.
            unlink(m_Ctl.c_str());
            rmdir(m_Dir.c_str());
            m_Dir.clear();
        }
    }

    // Taken as a mark before an action and passed to WaitLine as `from`, so that matching lines of
    // earlier actions don't count.
    size_t LineCount()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Lines.size();
    }
    // Waits for a line beginning with prefix at index `from` or later; it goes to *line.
    bool WaitLine(const std::string& prefix, size_t from, int timeoutMs, std::string* line = nullptr)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        bool found = false;
        // Each wake-up scans again from `from`. At end of output the predicate is true without a
        // match, so a dead simulator doesn't cost the full timeout; that is why the result is kept
        // in `found`. With a timeout of 0 only the lines already read are checked.
        m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < m_Lines.size(); ++i) {
                if (m_Lines[i].compare(0, prefix.size(), prefix) == 0) {
                    if (line != nullptr) *line = m_Lines[i];
                    found = true;
                    return true;
                }
            }
            return m_Eof;
        });
        return found;
    }
    std::string Output()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::string s;
        for (const std::string& l : m_Lines) s += l + "\n";
        return s;
    }

    // Sends one command over a connection of its own and returns the first line of the answer
    // without its newline. A failed connect or send gives an empty string, and an answer cut short
    // gives the part that came.
    std::string Ctl(const std::string& line)
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return "";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_Ctl.c_str());
        std::string answer;
        const std::string msg = line + "\n";
        // MSG_NOSIGNAL turns a write to a vanished simulator into an error; without it SIGPIPE
        // would end the whole test program.
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
            char buf[4096];
            timeval tv{10, 0};
            // The 10 seconds apply to each recv, not to the whole answer. A timeout makes recv
            // return -1, which ends the loop.
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ssize_t n;
            while (answer.find('\n') == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
                answer.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        const size_t nl = answer.find('\n');
        return nl == std::string::npos ? answer : answer.substr(0, nl);
    }

private:
    // Body of the reader thread: cuts the pipe's bytes into lines until end-of-file or a read
    // error.
    void Read()
    {
        std::string pending;
        char buf[4096];
        ssize_t n;
        while ((n = read(m_Fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n < 0) continue;
            pending.append(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> g(m_Lock);
            size_t nl;
            // A read can end in the middle of a line. With "rea" and then "dy\nprobe", the first
            // pass stores nothing, the second stores "ready" and keeps "probe" in pending for the
            // next read.
            while ((nl = pending.find('\n')) != std::string::npos) {
                m_Lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
            m_Cond.notify_all();
        }
        std::lock_guard<std::mutex> g(m_Lock);
        // Set under the lock and announced, so that waiters wake and give up. Text after the last
        // newline is dropped.
        m_Eof = true;
        m_Cond.notify_all();
    }

    pid_t m_Pid = -1;
    int m_Fd = -1;
    std::string m_Dir, m_Ctl;
    std::thread m_Reader;
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    // Guarded by m_Lock, like m_Eof. Lines are only appended, so an index from LineCount stays
    // valid.
    std::vector<std::string> m_Lines;
    bool m_Eof = false;
};

// ---- Reports ---------------------------------------------------------------------------------

struct Report {
    // Copies of the callback's text, so the test thread can read a report after the callback has
    // returned.
    std::string mac, ip, nic;
    int state;
    int port;
};

// Hands the reports of one device from the search callback to the test thread. Reports are only
// appended, so a test can walk through them by index.
class Recorder {
public:
    static void OnXml(char*, char*, int, const char*, void*, const char*) {}
    // Static, to serve as a plain callback; `user` is the Recorder that StartSearch passed to
    // Search_Start.
    static void OnInfo(char* mac, char* ip, int state, const _deviceInfo* info, void* user, const char* nic)
    {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> g(self->m_Lock);
        if (self->m_Mac != mac) return;  // another process's device on the same port
        // The adapter name may be null here, and a std::string must not be built from a null
        // pointer.
        self->m_Reports.push_back({mac, ip, nic != nullptr ? nic : "", state, info->dataPort});
        self->m_Cond.notify_all();
    }
    // The text is compared exactly with the callback's, so it must have the same form: twelve hex
    // digits in upper case without colons, as in m_Key.
    explicit Recorder(std::string mac) : m_Mac(std::move(mac)) {}
    // Waits for a report after index `from` that pred accepts; its index goes to *at.
    bool Wait(size_t from, const std::function<bool(const Report&)>& pred, size_t* at = nullptr,
              int timeoutMs = kWaitMs)
    {
        // The report at `from` itself is checked too, so tests pass at + 1 to skip the one they
        // have already seen. pred runs with m_Lock held and must not call Size or At.
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < m_Reports.size(); ++i) {
                if (pred(m_Reports[i])) {
                    if (at != nullptr) *at = i;
                    return true;
                }
            }
            return false;
        });
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reports.size();
    }
    // Returns a copy, since a later report can make the vector move its elements.
    Report At(size_t i)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Reports.at(i);
    }

private:
    std::string m_Mac;
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    std::vector<Report> m_Reports;
};

// ---- The searcher on loopback ----------------------------------------------------------------

class CLoopQiv : public CQIVDevSearch {
public:
    ~CLoopQiv() { StopThreadForExit(); }
    void LoadPassNICList(NICInfoList& list) override
    {
        list.clear();
        _nicInfo nic;
        std::memset(&nic, 0, sizeof nic);
        nic.state = 1;
        CopyFieldText(nic.name, "lo");
        nic.ip = htonl(INADDR_LOOPBACK);
        list.push_back(nic);
    }
    int Receive(int sock, char* buf, int cap, uint32_t waitMs)
    {
        QuillonThreadWakerScope scope(&StopWaker());
        return ReceiveDatagram(sock, buf, cap, waitMs);
    }
    void SetWindowAdapter(unsigned int ifIndex) { m_SendIfIndex = ifIndex; }
    unsigned int LastArrival() const { return m_LastArrivalIf; }
    void Signal() { SignalStopWaker(); }
    void Reset() { ResetStopWaker(); }
};

// The process's standard output, caught in a temporary file until Finish (called once).
class StdoutCapture {
public:
    StdoutCapture()
    {
        // Text already buffered has to go to the real output before the descriptor is switched, or
        // it would land in the file.
        fflush(stdout);
        m_File = tmpfile();
        m_Saved = dup(STDOUT_FILENO);
        // The switch is made at descriptor level, so it takes in output from every thread of the
        // process, however it is written.
        dup2(fileno(m_File), STDOUT_FILENO);
    }
    // Puts the real output back and returns what was caught. There is no destructor to do it, so
    // leaving this call out would keep standard output redirected.
    std::string Finish()
    {
        // Must come before the descriptor is restored, so that the last buffered text still
        // reaches the file.
        fflush(stdout);
        dup2(m_Saved, STDOUT_FILENO);
        close(m_Saved);
        // The duplicated descriptor shares its file position, which now stands after the written
        // text; reading from there would give nothing.
        rewind(m_File);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, m_File)) > 0) s.append(buf, n);
        fclose(m_File);
        return s;
    }

private:
    FILE* m_File;
    int m_Saved;
};

std::string Upper(std::string s)
{
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// MAC and serial of this process.
std::string PidHex()
{
    const unsigned p = static_cast<unsigned>(getpid());
    char text[8];
    // The low 24 bits of the process number as six digits: 43981 is 0xABCD and gives "00abcd".
    // Linux process numbers stay below 2^24, so no two running processes share the text.
    std::snprintf(text, sizeof text, "%02x%02x%02x", (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
    return text;
}

// Each test gets a new simulator and searcher. SetUp starts only the simulator; a test starts the
// search itself, and TearDown stops it if it is still running.
class QivLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // After a skip the test body doesn't run but TearDown does, which works with neither a
        // search nor a simulator started.
        if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is needed for the simulator";
        CorveltSetTimeScaleForTest(10);
        ASSERT_TRUE(m_Sim.Start({"--mac", m_MacText, "--serial", m_Serial, "--model", "TS-LOOP", "--httpPort",
                                 "81", "--password", kPassword}))
            << m_Sim.Output();
    }
    void TearDown() override
    {
        // The search ends while the simulator is still there, and the time scale goes back to 1
        // last so that it doesn't carry over into the next test.
        StopSearch();
        m_Sim.Stop();
        CorveltSetTimeScaleForTest(1);
    }
    void StartSearch()
    {
        CStartStopGuard guard(m_Search.StartStopLock());
        m_Search.Search_Init();
        // &m_Rec comes back as OnInfo's `user`, so the recorder must outlive the search.
        m_Search.Search_Start(1, Recorder::OnXml, Recorder::OnInfo, &m_Rec, 16);
        m_Running = true;
    }
    void StopSearch()
    {
        // Lets TearDown call this in a test that never started the search.
        if (!m_Running) return;
        CStartStopGuard guard(m_Search.StartStopLock());
        m_Search.Search_Stop(1);
        m_Search.Search_UnInit();
        m_Running = false;
    }
    // `extra` goes in as ready-made attributes, without escaping. The serialNo attribute carries
    // the MAC key, not the device's serial.
    std::string Request(const std::string& extra) const
    {
        return "<searchSetIP serialNo=\"" + m_Key + "\" productSeries=\"QIV\" userName=\"admin\" password=\"" +
               kPassword + "\" oldIpAddr=\"127.0.0.1\" " + extra + "/>";
    }
    // SetDevIP on this thread with standard output caught; errno after it goes to *error.
    bool SetIP(const std::string& xml, std::string* out, int* error)
    {
        // SetDevIP takes the key as a non-const char pointer, so it gets a writable,
        // null-terminated copy.
        std::vector<char> key(m_Key.begin(), m_Key.end());
        key.push_back('\0');
        StdoutCapture capture;
        // errno is read right after this call and before Finish, whose file calls could change it.
        const bool r = m_Search.SetDevIP(key.data(), xml.c_str());
        *error = errno;
        *out = capture.Finish();
        return r;
    }

    // Members are initialised in the order of declaration, so this one must stay above those built
    // from it. With "00abcd" the MAC is 02:54:53:00:ab:cd, the key 02545300ABCD and the serial
    // TSL00abcd.
    const std::string m_Hex = PidHex();
    const std::string m_MacText = "02:54:53:" + m_Hex.substr(0, 2) + ":" + m_Hex.substr(2, 2) + ":" + m_Hex.substr(4, 2);
    const std::string m_Key = "025453" + Upper(m_Hex);
    const std::string m_Serial = "TSL" + m_Hex;
    LoopSim m_Sim;
    Recorder m_Rec{m_Key};
    CLoopQiv m_Search;  // last: its thread ends before the recorder goes
    bool m_Running = false;
};

// Follows one device through four states. Each wait starts at at + 1, so an earlier report can't
// satisfy a later step.
TEST_F(QivLoop, SearchFindsChangesAndLosesTheDevice)
{
    StartSearch();
    size_t at = 0;
    ASSERT_TRUE(m_Rec.Wait(0, [](const Report& r) { return r.state == DEV_STATE_ONLINE; }, &at)) << m_Sim.Output();
    const Report first = m_Rec.At(at);
    EXPECT_EQ(first.ip, "127.0.0.1");
    EXPECT_EQ(first.nic, "lo");
    EXPECT_EQ(first.port, 81);
    // The probe was sent before the first report, hence index 0. The check pins its source port
    // and length as the simulator saw them.
    EXPECT_TRUE(m_Sim.WaitLine("probe from 127.0.0.1:35678 len=179", 0, kWaitMs)) << m_Sim.Output();

    // The test alters nothing at the simulator before this, so a further answer from an unaltered
    // device has to be reported as changed.
    ASSERT_TRUE(m_Rec.Wait(at + 1, [](const Report& r) { return r.state == DEV_STATE_CHANGED; }, &at));

    ASSERT_EQ(m_Sim.Ctl("silent"), "ok n=1");
    ASSERT_TRUE(m_Rec.Wait(at + 1, [](const Report& r) { return r.state == DEV_STATE_OFFLINE; }, &at));
    // Read straight after the offline report, so the device must already be out of the count by
    // then.
    EXPECT_EQ(m_Search.GetDeviceCount(), 0u);

    ASSERT_EQ(m_Sim.Ctl("resume"), "ok n=1");
    // Starting after the offline report rules out the first online one: a lost device that answers
    // again must be reported as online anew.
    EXPECT_TRUE(m_Rec.Wait(at + 1, [](const Report& r) { return r.state == DEV_STATE_ONLINE; }, &at));
}

TEST_F(QivLoop, SetIPReachesTheDeviceWithItsSerialAndNoPassword)
{
    StartSearch();
    size_t at = 0;
    ASSERT_TRUE(m_Rec.Wait(0, [](const Report& r) { return r.state == DEV_STATE_ONLINE; }, &at)) << m_Sim.Output();

    std::string out;
    int error = 0;
    // Marked before sending, since the simulator may print its line before SetIP returns.
    size_t from = m_Sim.LineCount();
    ASSERT_TRUE(SetIP(Request("ipAddr=\"10.200.0.5\" maskAddr=\"255.255.0.0\" route=\"10.200.0.1\" "
                              "dhcpSwitch=\"false\""),
                      &out, &error));
    std::string line;
    const std::string okLine = "setip ok mac=" + Upper(m_MacText) + " ";
    ASSERT_TRUE(m_Sim.WaitLine(okLine, from, kWaitMs, &line)) << m_Sim.Output();
    EXPECT_EQ(line, "setip ok mac=" + Upper(m_MacText) + " serial=" + m_Serial +
                        " ip=10.200.0.5 mask=255.255.0.0 gateway=10.200.0.1 dns1=9.9.9.9 dns2=1.1.1.1 dhcp=0 "
                        "from=127.0.0.1:35679");
    // The library prints the request it was given, and the password's value must be blank in that
    // text.
    EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
    EXPECT_NE(out.find("szXmlData =<searchSetIP"), std::string::npos) << out;
    EXPECT_NE(out.find("password=\"\""), std::string::npos) << out;
    // The device's next answer carries the new address.
    EXPECT_TRUE(m_Rec.Wait(at + 1, [](const Report& r) { return r.ip == "10.200.0.5"; }));

    // Only the exact text "true" switches DHCP on.
    from = m_Sim.LineCount();
    // "TRUE" in upper case must leave DHCP off, while the new address is still applied.
    ASSERT_TRUE(SetIP(Request("ipAddr=\"10.200.0.6\" dhcpSwitch=\"TRUE\""), &out, &error));
    ASSERT_TRUE(m_Sim.WaitLine(okLine, from, kWaitMs, &line));
    EXPECT_NE(line.find(" ip=10.200.0.6 "), std::string::npos) << line;
    EXPECT_NE(line.find(" dhcp=0 "), std::string::npos) << line;
    from = m_Sim.LineCount();
    ASSERT_TRUE(SetIP(Request("ipAddr=\"10.200.0.7\" dhcpSwitch=\"true\""), &out, &error));
    ASSERT_TRUE(m_Sim.WaitLine(okLine, from, kWaitMs, &line));
    EXPECT_NE(line.find(" dhcp=1 "), std::string::npos) << line;
}

TEST_F(QivLoop, AddressFieldsThatAreNoDottedIPv4ReachNothing)
{
    StartSearch();
    ASSERT_TRUE(m_Rec.Wait(0, [](const Report& r) { return r.state == DEV_STATE_ONLINE; })) << m_Sim.Output();
    const char* const bad[] = {"10.77.1.60&amp;Network.eth0.DhcpEnable=true", "10.77.1.60&quot; DHCP=&quot;1",
                               "10.77.1.60 ", "10.77.1.60.5", "10.77.1.256", "0x0A.0.0.1", "abc"};
    const char* const fields[] = {"ipAddr", "maskAddr", "route"};
    const size_t from = m_Sim.LineCount();
    for (const char* field : fields) {
        for (const char* value : bad) {
            SCOPED_TRACE(std::string(field) + "=" + value);
            std::string attrs;
            for (const char* f : fields)
                attrs += std::string(f) + "=\"" + (f == field ? value : "10.200.0.1") + "\" ";
            std::string out;
            int error = 0;
            EXPECT_FALSE(SetIP(Request(attrs), &out, &error));
            EXPECT_EQ(error, EINVAL);
            EXPECT_EQ(out.find("10.77.1.60"), std::string::npos) << out;  // nothing but the name
            EXPECT_EQ(out.find("abc"), std::string::npos) << out;
        }
    }
    // An empty address where the message needs one.
    std::string out;
    int error = 0;
    EXPECT_FALSE(SetIP(Request("ipAddr=\"\" maskAddr=\"255.255.0.0\""), &out, &error));
    EXPECT_EQ(error, EINVAL);
    // A good request marks the point by which anything sent before would have arrived: it is the
    // first set-IP message the device saw.
    ASSERT_TRUE(SetIP(Request("ipAddr=\"10.200.0.11\" maskAddr=\"255.255.0.0\" route=\"10.200.0.1\""), &out,
                      &error));
    std::string line;
    ASSERT_TRUE(m_Sim.WaitLine("setip", from, kWaitMs, &line)) << m_Sim.Output();
    EXPECT_NE(line.find(" ip=10.200.0.11 "), std::string::npos) << line;
}

TEST_F(QivLoop, RefusalIsSilentAndAnUnknownDeviceGetsNothing)
{
    StartSearch();
    ASSERT_TRUE(m_Rec.Wait(0, [](const Report& r) { return r.state == DEV_STATE_ONLINE; })) << m_Sim.Output();

    // The device's serial changed after its first answer: the message carries the stored one,
    // and the device refuses without a word, so the result only says that it went out.
    ASSERT_EQ(m_Sim.Ctl("set serial=NEW" + m_Serial), "ok n=1");
    std::string out, line;
    int error = 0;
    size_t from = m_Sim.LineCount();
    EXPECT_TRUE(SetIP(Request("ipAddr=\"10.200.0.9\""), &out, &error));
    // 1 is EPERM on Linux: the device's refusal must not show up as a permission error, because
    // the sender gets no word of it.
    EXPECT_NE(error, 1);
    ASSERT_TRUE(m_Sim.WaitLine("setip denied mac=" + Upper(m_MacText) + " ", from, kWaitMs, &line))
        << m_Sim.Output();
    // The line shows the serial that the message carried: the old one, without the NEW in front
    // that the device now has.
    EXPECT_NE(line.find("reason=serial serial=" + m_Serial + " "), std::string::npos) << line;

    // A key that the map does not hold: false, and nothing reaches the device. A later message
    // for the known device marks the point by which anything sent before would have arrived.
    from = m_Sim.LineCount();
    std::string xml = Request("ipAddr=\"10.200.0.9\"");
    char other[] = "0254530000FF";
    {
        StdoutCapture capture;
        // Cleared first, so that the ENOENT checked below can only come from this call.
        errno = 0;
        const bool result = m_Search.SetDevIP(other, xml.c_str());
        error = errno;
        capture.Finish();
        EXPECT_FALSE(result);
        EXPECT_EQ(error, ENOENT);
    }
    EXPECT_TRUE(SetIP(Request("ipAddr=\"10.200.0.10\""), &out, &error));
    ASSERT_TRUE(m_Sim.WaitLine("setip denied mac=" + Upper(m_MacText) + " ", from, kWaitMs)) << m_Sim.Output();
    // The marker line is already here, so a timeout of 0 is enough: only the lines read so far are
    // looked through.
    EXPECT_FALSE(m_Sim.WaitLine("setip unknown mac=02:54:53:00:00:FF", from, 0)) << m_Sim.Output();
}

// ---- The receive call ------------------------------------------------------------------------

TEST(QivReceive, AnswersCarryTheirArrivalAdapterAndAStopEndsTheWaitAtOnce)
{
    CorveltSetTimeScaleForTest(1);
    CLoopQiv search;
    int sock = -1;
    ASSERT_EQ(CreateUdpSocket(sock, nullptr, 0), 0);
    ASSERT_EQ(BindAnyPort(sock, htonl(INADDR_LOOPBACK)), 0);
    ASSERT_EQ(EnablePacketInfo(sock), 0);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&self), &len), 0);
    const unsigned int lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    auto send = [&](const char* text) {
        sendto(sock, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
    };
    char buf[qivproto::kRecvBufferSize];

    search.SetWindowAdapter(lo + 1000);  // the window belongs to another adapter
    send("from lo");
    EXPECT_EQ(search.Receive(sock, buf, sizeof buf, 5000), 7);  // taken, named after lo
    EXPECT_STREQ(buf, "from lo");
    EXPECT_EQ(search.LastArrival(), lo);

    search.SetWindowAdapter(lo);
    send("from lo again");
    EXPECT_EQ(search.Receive(sock, buf, sizeof buf, 5000), 13);
    EXPECT_STREQ(buf, "from lo again");

    // Larger than the buffer: counts as failed, consumed.
    const std::string big(qivproto::kRecvBufferSize + 1, 'b');
    send(big.c_str());
    errno = 0;
    EXPECT_EQ(search.Receive(sock, buf, sizeof buf, 5000), 0);
    EXPECT_EQ(errno, EMSGSIZE);

    errno = 0;
    EXPECT_EQ(search.Receive(sock, buf, sizeof buf, 1), 0);
    EXPECT_EQ(errno, ETIMEDOUT);

    // A wait without limit ends when the searcher stops.
    std::atomic<int> result{-1}, resultErrno{0};
    std::thread waiter([&] {
        result = search.Receive(sock, buf, sizeof buf, 0xFFFFFFFFu);
        resultErrno = errno;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    search.Signal();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(resultErrno.load(), ECANCELED);
    search.Reset();

    int none = -1;
    errno = 0;
    EXPECT_EQ(search.Receive(none, buf, sizeof buf, 5000), 0);
    EXPECT_EQ(errno, EBADF);
    CloseSocket(sock);
}

}  // namespace
