// Device activation against a loopback HTTP peer: the request byte for byte, the body's
// password handling (checked with Python's XML parser), the per-item results, the shared
// zero-configuration route of concurrent calls (through the route test hook, so no route of
// this machine is ever touched) and the absence of the password in every diagnostic line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "devactiveprotocol.h"
#include "devdovrel.h"
#include "zerocfgroute.h"

namespace {

using Clock = std::chrono::steady_clock;

// Marker replies of the peer's responder.
const char kSilent[] = "\x01silent";  // keep the connection open, send nothing, until the peer stops
const char kCloseOnly[] = "";         // close without a byte

// A TCP peer on 127.0.0.1 that reads one HTTP request per connection (headers and
// Content-Length bytes), records it, and answers what the responder returns for it.
class HttpPeer {
public:
    using Responder = std::function<std::string(const std::string& request, int index)>;

    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
    // back. If bind or listen fails, a test failure is recorded, no acceptor thread starts and
    // Port() stays 0.
    explicit HttpPeer(Responder responder) : m_Responder(std::move(responder))
    {
        // Written once by the destructor and never read, so it stays readable and wakes each
        // thread that polls it, not just the first.
        m_Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(m_Listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_Listen, 16) != 0) {
            ADD_FAILURE() << "peer cannot listen";
            return;
        }
        socklen_t len = sizeof a;
        getsockname(m_Listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
        m_Acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~HttpPeer()
    {
        // Set before the eventfd is written, so a thread woken by it already finds m_Stop true
        // when it checks its loop condition.
        m_Stop = true;
        uint64_t one = 1;
        if (write(m_Wake, &one, sizeof one) < 0) {
        }
        m_Cv.notify_all();
        // The acceptor is joined first because it alone adds workers; after that the list taken
        // below is complete.
        if (m_Acceptor.joinable()) m_Acceptor.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            // The threads are moved out under the lock and joined without it: a worker needs
            // m_Lock to record its request, so joining with the lock held could deadlock.
            workers.swap(m_Workers);
        }
        for (std::thread& t : workers) t.join();
        close(m_Listen);
        close(m_Wake);
    }

    uint16_t Port() const { return m_Port; }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Requests;
    }
    int Connections() { return m_Connections.load(); }
    // Counts finished replies, including the silent and the close-only ones, and not just those
    // that sent bytes.
    int Answered() { return m_Answered.load(); }
    // Waits until n requests have been read (or the peer stops / 10 s pass).
    bool WaitForRequests(size_t n)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        // A stop ends the wait early, so the size is tested once more: the result is true only if
        // n requests are really there.
        return m_Cv.wait_for(g, std::chrono::seconds(10), [&] { return m_Stop || m_Requests.size() >= n; }) &&
               m_Requests.size() >= n;
    }
    bool Stopping() const { return m_Stop.load(); }

private:
    void AcceptLoop()
    {
        while (!m_Stop) {
            pollfd p[2] = {{m_Listen, POLLIN, 0}, {m_Wake, POLLIN, 0}};
            // A timeout, an error or a wake-up all go back to the loop condition, which ends the
            // loop once m_Stop is set.
            if (poll(p, 2, 1000) <= 0 || (p[1].revents & POLLIN) != 0) continue;
            const int fd = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Numbers connections from 0 in the order they are accepted; responders use it to
            // answer the first device differently from the second.
            const int index = m_Connections++;
            std::lock_guard<std::mutex> g(m_Lock);
            m_Workers.emplace_back([this, fd, index] { Serve(fd, index); });
        }
    }

    // Reads until the headers and Content-Length body bytes are in, or 5 s pass.
    std::string ReadRequest(int fd)
    {
        std::string in;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            const size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                // Stays 0 without a Content-Length header ahead of the blank line, and the request
                // then counts as complete at the end of its headers.
                size_t want = 0;
                const size_t cl = in.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", so the number is read right behind it.
                // The cl < end test keeps the same text inside a body from being taken for the
                // header.
                if (cl != std::string::npos && cl < end) want = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
                // With the blank line at offset 150 and a length of 220, the request is complete
                // at 150 + 4 + 220 = 374 bytes.
                if (in.size() >= end + 4 + want) return in;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || m_Stop) return in;
            pollfd p[2] = {{fd, POLLIN, 0}, {m_Wake, POLLIN, 0}};
            if (poll(p, 2, static_cast<int>(left)) <= 0) continue;
            if ((p[1].revents & POLLIN) != 0) return in;
            char buf[4096];
            const ssize_t got = read(fd, buf, sizeof buf);
            // A closed or failed connection returns what has arrived so far, so a request cut
            // short is still recorded and shows up in the comparison.
            if (got <= 0) return in;
            in.append(buf, static_cast<size_t>(got));
        }
    }

    void Serve(int fd, int index)
    {
        const std::string request = ReadRequest(fd);
        {
            std::lock_guard<std::mutex> g(m_Lock);
            // Recorded before the responder runs, so a responder that calls WaitForRequests finds
            // its own request already counted.
            m_Requests.push_back(request);
        }
        m_Cv.notify_all();
        // Called without m_Lock, on the worker's thread. Responders of several connections can run
        // at the same time and may block, so whatever they share needs its own lock.
        const std::string reply = m_Responder(request, index);
        if (reply == kSilent) {
            pollfd p{m_Wake, POLLIN, 0};
            while (!m_Stop) poll(&p, 1, 1000);
        } else if (!reply.empty()) {
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
            }
        }
        // Raised before the close, so whoever sees the connection end also finds this reply
        // counted.
        m_Answered++;
        close(fd);
    }

    Responder m_Responder;
    int m_Listen = -1;
    int m_Wake = -1;
    uint16_t m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Connections{0};
    std::atomic<int> m_Answered{0};
    std::thread m_Acceptor;
    std::mutex m_Lock;
    std::condition_variable m_Cv;
    // Guarded by m_Lock, as m_Requests is: the acceptor appends here, the workers append there,
    // and the test thread reads or empties them.
    std::vector<std::thread> m_Workers;
    std::vector<std::string> m_Requests;
};

std::string Reply(const std::string& status) { return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n"; }

// Keeps markup characters in a test value from changing the input document, so a password with
// "]]>" or "</password>" reaches the engine as plain element text.
std::string XmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// One entry of the activation document. An empty ip, password, port or onvifStatus leaves its
// element out altogether, while mac is written even when empty.
struct Item {
    Item(std::string ip_, std::string mac_, std::string password_, std::string port_, std::string onvif = "")
        : ip(std::move(ip_)), mac(std::move(mac_)), password(std::move(password_)), port(std::move(port_)),
          onvifStatus(std::move(onvif))
    {
    }
    std::string ip, mac, password, port;
    std::string onvifStatus;  // "" : no onvifPassword element
    // Element name of the entry; a test sets it to "device" to place an element that is not an
    // item among the items.
    std::string tag = "item";
};

std::string Document(const std::vector<Item>& items)
{
    std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?><deviceActive>";
    for (const Item& it : items) {
        doc += "<" + it.tag + ">";
        if (!it.ip.empty()) doc += "<ip>" + XmlEscape(it.ip) + "</ip>";
        doc += "<mac>" + XmlEscape(it.mac) + "</mac>";
        if (!it.password.empty()) doc += "<password>" + XmlEscape(it.password) + "</password>";
        if (!it.port.empty()) doc += "<port>" + XmlEscape(it.port) + "</port>";
        if (!it.onvifStatus.empty()) doc += "<onvifPassword status=\"" + XmlEscape(it.onvifStatus) + "\"/>";
        doc += "</" + it.tag + ">";
    }
    return doc + "</deviceActive>";
}

std::string Body(const std::string& request)
{
    const size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// Route changes the engine asked for, through the route test hook.
struct RouteLog {
    std::mutex lock;
    std::vector<char> events;  // 'A' add, 'D' delete
    std::function<void(char)> onEvent;
};

// Stands in for the real route change: it logs the event and reports success. The handler is
// copied under the lock but called after it is released, so a handler that takes the same lock or
// runs long does not block the log.
bool RecordRoute(void* user, bool add, const NICInfoList*)
{
    RouteLog* log = static_cast<RouteLog*>(user);
    std::function<void(char)> on;
    {
        std::lock_guard<std::mutex> g(log->lock);
        log->events.push_back(add ? 'A' : 'D');
        on = log->onEvent;
    }
    if (on) on(add ? 'A' : 'D');
    return true;
}

// Installs the recording hook before each test body and removes it afterwards. The time scale is
// process-wide, so it is reset here even if a test left early through a failed ASSERT.
class DevActiveTest : public ::testing::Test {
protected:
    void SetUp() override { SetZeroCfgRouteHookForTest(RecordRoute, &routes); }
    void TearDown() override
    {
        SetZeroCfgRouteHookForTest(nullptr, nullptr);
        CorveltSetTimeScaleForTest(1);
    }
    std::vector<char> RouteEvents()
    {
        std::lock_guard<std::mutex> g(routes.lock);
        return routes.events;
    }
    std::string PortText(const HttpPeer& peer) { return std::to_string(peer.Port()); }

    // Declared before engine, so it is destroyed after it.
    RouteLog routes;
    CDevDovrel engine;
};

// ---- The request ------------------------------------------------------------------------

TEST_F(DevActiveTest, RequestIsSentByteForByte)
{
    // Content-Length values: len() of the bodies in Python (220 and 275 bytes).
    const std::string bodyPlain =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
        "<config version=\"1.0\" xmlns=\"http://www.pellmar.com/ver10\">\n"
        "    <userPassword>\n"
        "        <password type=\"string\" maxLen=\"63\"><![CDATA[pw1]]></password>\n"
        "    </userPassword>\n"
        "</config>\n";
    // Differs from bodyPlain by one line of 8 spaces, 46 characters of element and a newline.
    // Those 55 bytes take Content-Length from 220 to 275.
    const std::string bodyOnvif =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
        "<config version=\"1.0\" xmlns=\"http://www.pellmar.com/ver10\">\n"
        "    <userPassword>\n"
        "        <password type=\"string\" maxLen=\"63\"><![CDATA[pw1]]></password>\n"
        "        <onvifPassword><![CDATA[pw1]]></onvifPassword>\n"
        "    </userPassword>\n"
        "</config>\n";
    // The second line holds a single space, so the peer's search for "\r\n\r\n" does not stop
    // there and finds the end of the headers behind Content-Length.
    const std::string head =
        "POST /ActiveDeviceConfig HTTP/1.1\r\n"
        " \r\n"
        "User-Agent: Pellmar\r\n"
        "Host: 127.0.0.1\r\n"
        "Cache-Control: no-cache\r\n";
    // Only the exact text "true" adds the onvifPassword line; "TRUE" and "false" give the same
    // request as no element at all.
    struct Case {
        const char* status;  // onvifPassword status attribute ("" : no element)
        std::string expected;
    } cases[] = {
        {"", head + "Content-Length: 220\r\n\r\n" + bodyPlain},
        {"true", head + "Content-Length: 275\r\n\r\n" + bodyOnvif},
        {"TRUE", head + "Content-Length: 220\r\n\r\n" + bodyPlain},
        {"false", head + "Content-Length: 220\r\n\r\n" + bodyPlain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("onvifPassword status '") + c.status + "'");
        HttpPeer peer([](const std::string&, int) { return Reply("200 OK"); });
        std::map<std::string, bool> result;
        EXPECT_TRUE(engine.Device_Active(Document({{"127.0.0.1", "m1", "pw1", PortText(peer), c.status}}).c_str(), result));
        // No wait is needed: the peer records a request before it answers, and the call above
        // returns once the answer has been dealt with.
        const std::vector<std::string> got = peer.Requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.expected);
        EXPECT_EQ(result, (std::map<std::string, bool>{{"m1", true}}));
    }
}

TEST_F(DevActiveTest, PasswordCannotAddMarkupToTheBody)
{
    // Each password must come back unchanged from Python's XML parser, in exactly one password
    // element and (with status "true") one onvifPassword element.
    const std::vector<std::string> passwords = {
        "a]]><admin>1</admin><![CDATA[b",
        "</password></userPassword><userPassword><password>x",
        "&amp; <!-- \" ' > ]]",
        "p\xC3\xA4sswort ]]]]>>",
    };
    // A writable array and not a pointer to a literal, because mkdtemp replaces the XXXXXX in
    // place.
    char dir[] = "/tmp/devactiveXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/body.xml";
    // Prints the number of password and onvifPassword elements, then the bytes of the first
    // password. The length assertions allow one child under the root and no other elements inside
    // it, so markup that a password had added would end the script with a non-zero exit code.
    const std::string script =
        "import sys, xml.etree.ElementTree as ET\n"
        "ns = '{http://www.pellmar.com/ver10}'\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "assert root.tag == ns + 'config', root.tag\n"
        "p = root.findall(ns + 'userPassword/' + ns + 'password')\n"
        "o = root.findall(ns + 'userPassword/' + ns + 'onvifPassword')\n"
        "assert len(root) == 1 and len(root[0]) == len(p) + len(o)\n"
        "assert all(x.text == p[0].text for x in o)\n"
        "sys.stdout.buffer.write(b'%d %d\\n' % (len(p), len(o)) + p[0].text.encode())\n";
    const std::string scriptFile = std::string(dir) + "/check.py";
    FILE* sf = fopen(scriptFile.c_str(), "w");
    ASSERT_NE(sf, nullptr);
    fputs(script.c_str(), sf);
    fclose(sf);

    for (const std::string& pw : passwords) {
        for (bool onvif : {false, true}) {
            SCOPED_TRACE(pw + (onvif ? " with onvifPassword" : ""));
            HttpPeer peer([](const std::string&, int) { return Reply("200 OK"); });
            std::map<std::string, bool> result;
            engine.Device_Active(Document({{"127.0.0.1", "m", pw, PortText(peer), onvif ? "true" : ""}}).c_str(), result);
            const std::vector<std::string> got = peer.Requests();
            ASSERT_EQ(got.size(), 1u);
            const std::string body = Body(got[0]);
            FILE* f = fopen(file.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fwrite(body.data(), 1, body.size(), f);
            fclose(f);
            // Error output is merged into the pipe, so a Python traceback ends up in out and is
            // shown with the failure.
            FILE* p = popen(("/usr/bin/python3 " + scriptFile + " " + file + " 2>&1").c_str(), "r");
            ASSERT_NE(p, nullptr);
            std::string out;
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            EXPECT_EQ(pclose(p), 0) << out << "\nbody:\n" << body;
            // For the first password without onvifPassword the expected output is "1 0", a newline
            // and the password exactly as it was put in, "]]>" included.
            EXPECT_EQ(out, std::string(onvif ? "1 1\n" : "1 0\n") + pw) << body;
        }
    }
    // Both files go first, since rmdir removes only an empty directory.
    unlink(file.c_str());
    unlink(scriptFile.c_str());
    rmdir(dir);
}

TEST(DevActivePort, PortTextIsItsLeadingNumberModulo65536)
{
    // Leading blanks and a sign are accepted and reading stops at the first other character;
    // without a number the port is 0. The value then wraps at 65536: 70000 - 65536 = 4464, and -1
    // becomes 65535.
    const struct {
        const char* text;
        uint16_t port;
    } cases[] = {
        {"80", 80},     {"80x", 80},   {"70000", 4464}, {"65536", 0}, {"65535", 65535},
        {" \t8080", 8080}, {"+81", 81}, {"-1", 65535},   {"x80", 0},   {"", 0},
        {"4294967377", 81},  // the low 32 bits are 81, as a C int conversion keeps them
    };
    for (const auto& c : cases) EXPECT_EQ(ActivationPort(c.text), c.port) << "'" << c.text << "'";
    EXPECT_EQ(ActivationPort(nullptr), 0);
}

TEST_F(DevActiveTest, PortTextReachesTheDeviceAsItsLeadingNumberModulo65536)
{
    HttpPeer peer([](const std::string&, int) { return Reply("200 OK"); });
    const std::string withLetter = PortText(peer) + "x";
    // Adding 65536 wraps back to the peer's own port: for port 40000 the text is "105536", which
    // is reduced to 40000 again.
    const std::string wrapped = std::to_string(peer.Port() + 65536);
    std::map<std::string, bool> result;
    engine.Device_Active(Document({{"127.0.0.1", "a", "pw", withLetter}, {"127.0.0.1", "b", "pw", wrapped}}).c_str(),
                         result);
    EXPECT_EQ(peer.Requests().size(), 2u);
    EXPECT_EQ(result, (std::map<std::string, bool>{{"a", true}, {"b", true}}));
}

// ---- Results ------------------------------------------------------------------------------

TEST(DevActiveStatus, OnlyAnHttpStatusLineIsRead)
{
    // The status needs upper-case "HTTP/" at the very first byte and exactly three digits, so
    // "2000" and "20" both give 0. Nothing has to follow the digits: "HTTP/1.1 200" is enough.
    const struct {
        const char* reply;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 200},
        {"HTTP/1.0 204 No Content\r\n", 204},
        {"HTTP/1.1 401 Unauthorized\r\n", 401},
        {"HTTP/1.1 200\r\n", 200},
        {"HTTP/1.1 200", 200},
        {"HTTP/1.1 2000 OK\r\n", 0},
        {"HTTP/1.1 20", 0},
        {"http/1.1 200 OK\r\n", 0},
        {" HTTP/1.1 200 OK\r\n", 0},
        {"OK\n", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ActivationReplyStatus(c.reply, static_cast<int>(strlen(c.reply))), c.status) << c.reply;
}

TEST_F(DevActiveTest, OnlyA2xxAnswerCountsAsActivated)
{
    const struct {
        std::string reply;
        bool ok;
    } cases[] = {
        {Reply("200 OK"), true},
        {"HTTP/1.0 204 No Content\r\n\r\n", true},
        {Reply("401 Unauthorized"), false},
        {Reply("500 Internal Server Error"), false},
        {"OK\n", false},  // an answer that is no HTTP
        {kCloseOnly, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const std::string reply = c.reply;
        HttpPeer peer([reply](const std::string&, int) { return reply; });
        std::map<std::string, bool> result;
        // The return value is true even where the device refuses or says nothing; the outcome of
        // an item is found only in the map.
        EXPECT_TRUE(engine.Device_Active(Document({{"127.0.0.1", "m", "pw", PortText(peer)}}).c_str(), result));
        EXPECT_EQ(result, (std::map<std::string, bool>{{"m", c.ok}}));
    }
}

TEST_F(DevActiveTest, SilentDeviceGetsFalseAfterTheWait)
{
    CorveltSetTimeScaleForTest(50);  // the 5000 ms wait takes 100 ms
    HttpPeer peer([](const std::string&, int) { return std::string(kSilent); });
    std::map<std::string, bool> result;
    EXPECT_TRUE(engine.Device_Active(Document({{"127.0.0.1", "m", "pw", PortText(peer)}}).c_str(), result));
    EXPECT_EQ(result, (std::map<std::string, bool>{{"m", false}}));
    EXPECT_EQ(peer.Requests().size(), 1u);
    // The route is removed again although the device never answered.
    EXPECT_EQ(RouteEvents(), (std::vector<char>{'A', 'D'}));
}

TEST_F(DevActiveTest, ItemsWithoutPasswordAreSkippedAndTheRouteIsAddedOnce)
{
    HttpPeer peer([](const std::string&, int) { return Reply("200 OK"); });
    std::map<std::string, bool> result;
    EXPECT_TRUE(engine.Device_Active(
        Document({{"127.0.0.1", "with", "pw", PortText(peer)}, {"127.0.0.1", "without", "", PortText(peer)}}).c_str(),
        result));
    EXPECT_EQ(peer.Requests().size(), 1u);
    // A skipped item gets no entry at all, unlike a failed one, which is listed with false.
    EXPECT_EQ(result, (std::map<std::string, bool>{{"with", true}}));
    EXPECT_EQ(RouteEvents(), (std::vector<char>{'A', 'D'}));
}

TEST_F(DevActiveTest, SameMacKeepsTheFirstOutcomeAndBothDevicesGetARequest)
{
    for (bool firstOk : {true, false}) {
        SCOPED_TRACE(firstOk ? "first 200, second 401" : "first 401, second 200");
        HttpPeer peer([firstOk](const std::string&, int index) {
            // With firstOk true, index 0 gets 200 and index 1 gets 401; with false the comparison
            // turns this round, so index 0 gets 401 and index 1 gets 200.
            return Reply((index == 0) == firstOk ? "200 OK" : "401 Unauthorized");
        });
        std::map<std::string, bool> result;
        engine.Device_Active(
            Document({{"127.0.0.1", "00:11", "pw1", PortText(peer)}, {"127.0.0.1", "00:11", "pw2", PortText(peer)}}).c_str(),
            result);
        const std::vector<std::string> got = peer.Requests();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NE(Body(got[0]).find("[pw1]"), std::string::npos);
        EXPECT_NE(Body(got[1]).find("[pw2]"), std::string::npos);
        // The second item's outcome is opposite to the first in both rounds, so the expected value
        // shows that a later result does not replace an earlier one.
        EXPECT_EQ(result, (std::map<std::string, bool>{{"00:11", firstOk}}));
    }
}

TEST_F(DevActiveTest, ElementsOfOtherNamesBetweenItemsAreSkipped)
{
    HttpPeer peer([](const std::string&, int) { return Reply("200 OK"); });
    Item device{"127.0.0.1", "dev", "pwdev", PortText(peer)};
    // Placed between two items, so the walk through the document has to go on past it to reach
    // "two".
    device.tag = "device";
    std::map<std::string, bool> result;
    engine.Device_Active(
        Document({{"127.0.0.1", "one", "pw1", PortText(peer)}, device, {"127.0.0.1", "two", "pw2", PortText(peer)}}).c_str(),
        result);
    const std::vector<std::string> got = peer.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(Body(got[0]).find("[pw1]"), std::string::npos);
    EXPECT_NE(Body(got[1]).find("[pw2]"), std::string::npos);
    EXPECT_EQ(result, (std::map<std::string, bool>{{"one", true}, {"two", true}}));
}

TEST_F(DevActiveTest, NonNumericHostsGetFalseWithoutAConnection)
{
    HttpPeer peer([](const std::string&, int) { return Reply("200 OK"); });
    const std::string port = PortText(peer);
    std::map<std::string, bool> result;
    // A host name, the short form "127.1", an address with a CRLF and more text behind it, and one
    // with a trailing blank. In the third, the text after the CRLF would become a header line of
    // its own if it were copied into the Host line.
    engine.Device_Active(Document({{"localhost", "a", "pw", port},
                                   {"127.1", "b", "pw", port},
                                   {"127.0.0.1\r\nX-Injected: 1", "c", "pw", port},
                                   {"127.0.0.1 ", "d", "pw", port}})
                             .c_str(),
                         result);
    EXPECT_EQ(result, (std::map<std::string, bool>{{"a", false}, {"b", false}, {"c", false}, {"d", false}}));
    EXPECT_EQ(peer.Connections(), 0);
    // Nothing was sent, so no route was needed.
    EXPECT_TRUE(RouteEvents().empty());
    // Calls the single-device method directly, so the host check is shown to hold without the
    // document handling around it.
    EXPECT_FALSE(engine.ActiveDevice("localhost", port.c_str(), "<x/>"));
    EXPECT_EQ(peer.Connections(), 0);
}

TEST_F(DevActiveTest, DocumentsWithoutItemsSendNothingAndAddNoRoute)
{
    // In order: empty text, a tag that is never closed, an item under another root, and the right
    // root without any item.
    for (const char* doc : {"", "<deviceActive", "<other><item><ip>127.0.0.1</ip></item></other>",
                            "<deviceActive><device><ip>127.0.0.1</ip><password>p</password><port>1</port></device></deviceActive>"}) {
        SCOPED_TRACE(doc);
        // Filled beforehand to show that the call empties the map even when it finds nothing to
        // do.
        std::map<std::string, bool> result{{"stale", true}};
        EXPECT_TRUE(engine.Device_Active(doc, result));
        EXPECT_TRUE(result.empty());
    }
    std::map<std::string, bool> result{{"stale", true}};
    EXPECT_TRUE(engine.Device_Active(nullptr, result));
    EXPECT_TRUE(result.empty());
    EXPECT_TRUE(RouteEvents().empty());
}

// ---- Concurrent calls ---------------------------------------------------------------------

TEST_F(DevActiveTest, ConcurrentCallsShareTheRouteUntilTheLastEnds)
{
    // Call A's device answers only once call B's request has arrived; B's device answers only
    // after call A has returned. The route must be added once, before A's request, and removed
    // once, after B's answer; a removal from elsewhere meanwhile must leave it in place.
    std::mutex m;
    std::condition_variable cv;
    bool aReturned = false;
    // The responder needs the peer, which does not exist yet while the lambda is being built. It
    // goes through this pointer, which is set before the first connection is made.
    HttpPeer* peerPtr = nullptr;
    HttpPeer peer([&](const std::string& request, int) {
        if (request.find("[pwA]") != std::string::npos) {
            // A's own request is already counted at this point, so the second one can only be B's.
            peerPtr->WaitForRequests(2);
            return Reply("200 OK");
        }
        std::unique_lock<std::mutex> g(m);
        // Bounded, so a call that never returns makes the expectations fail instead of leaving
        // this worker waiting for ever.
        cv.wait_for(g, std::chrono::seconds(10), [&] { return aReturned; });
        return Reply("200 OK");
    });
    peerPtr = &peer;
    std::atomic<int> answeredAtDelete{-1};
    {
        std::lock_guard<std::mutex> g(routes.lock);
        routes.onEvent = [&](char e) {
            // Notes how many devices had been answered when the route went; 2 shows that the
            // removal came after B's answer and not when A returned.
            if (e == 'D') answeredAtDelete = peer.Answered();
        };
    }

    std::map<std::string, bool> resultA, resultB;
    std::thread a([&] {
        engine.Device_Active(Document({{"127.0.0.1", "A", "pwA", PortText(peer)}}).c_str(), resultA);
        std::lock_guard<std::mutex> g(m);
        aReturned = true;
        cv.notify_all();
    });
    // A's request has arrived, so A is holding the route. This makes the removal below meet a
    // route in use, and B start while A is still running.
    ASSERT_TRUE(peer.WaitForRequests(1));
    // What the adapter watch's start does: the route is in use, so it stays.
    engine.DelZeroCfgRoute();
    std::thread b([&] { engine.Device_Active(Document({{"127.0.0.1", "B", "pwB", PortText(peer)}}).c_str(), resultB); });
    // A returns while B is still held by its device; aReturned is what lets B's device answer, so
    // b can be joined only after this.
    a.join();
    b.join();

    EXPECT_EQ(resultA, (std::map<std::string, bool>{{"A", true}}));
    EXPECT_EQ(resultB, (std::map<std::string, bool>{{"B", true}}));
    EXPECT_EQ(RouteEvents(), (std::vector<char>{'A', 'D'}));
    EXPECT_EQ(answeredAtDelete.load(), 2);
    {
        std::lock_guard<std::mutex> g(routes.lock);
        // The handler refers to locals of this test, which are gone before the fixture is torn
        // down. Clearing it also keeps the removal below from overwriting answeredAtDelete.
        routes.onEvent = nullptr;
    }
    // Unused again: a removal goes through.
    engine.DelZeroCfgRoute();
    // The last 'D' has no 'A' of its own: with no call using the route, a removal is passed on
    // whether or not one was added before.
    EXPECT_EQ(RouteEvents(), (std::vector<char>{'A', 'D', 'D'}));
}

// ---- Diagnostics --------------------------------------------------------------------------

TEST_F(DevActiveTest, NoDiagnosticLineHoldsThePassword)
{
    std::mutex m;
    std::vector<std::string> lines;
    CorveltSetLogSinkForTest([&](const char* line) {
        // The sink may be called from threads other than the test's, so the list has its own lock.
        std::lock_guard<std::mutex> g(m);
        lines.emplace_back(line);
    });
    // Level 0 lets the lower levels through as well, so the search also covers debug lines.
    CorveltSetLogLevelForTest(0);
    CorveltSetTimeScaleForTest(50);

    const std::string secret = "Zq7-secret-Pw";
    HttpPeer ok([](const std::string&, int) { return Reply("200 OK"); });
    HttpPeer refused([](const std::string&, int) { return Reply("401 Unauthorized"); });
    HttpPeer silent([](const std::string&, int) { return std::string(kSilent); });
    std::map<std::string, bool> result;
    // One item for each way an activation can end: accepted, refused, no answer, no connection,
    // and a host that is no address.
    engine.Device_Active(Document({{"127.0.0.1", "1", secret, PortText(ok), "true"},
                                   {"127.0.0.1", "2", secret, PortText(refused)},
                                   {"127.0.0.1", "3", secret, PortText(silent)},
                                   {"127.0.0.1", "4", secret, "1"},  // nothing listens on port 1
                                   {"not-an-address", "5", secret, PortText(ok)}})
                             .c_str(),
                         result);
    // Passes a body that holds the password twice straight to the single-device method, so its own
    // log lines are covered too.
    engine.ActiveDevice("127.0.0.1", PortText(refused).c_str(), BuildActivationBody(secret, true).c_str());
    // The sink goes before lines and m leave scope, and the level is read from the environment
    // again so that later tests do not run at level 0.
    CorveltSetLogSinkForTest(nullptr);
    CorveltReloadLogLevelForTest();

    EXPECT_EQ(result, (std::map<std::string, bool>{{"1", true}, {"2", false}, {"3", false}, {"4", false}, {"5", false}}));
    std::lock_guard<std::mutex> g(m);
    // Without any line the loop below would pass while checking nothing.
    ASSERT_FALSE(lines.empty());
    bool sawSuccess = false, sawError = false;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // A logged request body would show up by this word even if the password in it had been cut
        // or masked.
        EXPECT_EQ(line.find("CDATA"), std::string::npos) << line;
        sawSuccess |= line.find("activate: 127.0.0.1 Device Success\xA3\xA1") != std::string::npos;
        sawError |= line.find("activate: 127.0.0.1 Device Error\xA3\xA1") != std::string::npos;
    }
    EXPECT_TRUE(sawSuccess);
    EXPECT_TRUE(sawError);
}

}  // namespace
