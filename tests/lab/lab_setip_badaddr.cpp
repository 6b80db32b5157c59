// Set-IP requests whose address fields are no dotted IPv4 address, for every protocol that
// changes a device over HTTP: the result is false with errno EINVAL, the device's web server
// sees no connection at all, and nothing but the field's name is written anywhere. The same
// request with good addresses reaches the server, so the peer does see what is sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "dhdevicesearch.h"
#include "hikdevicesearch.h"
#include "labns.h"
#include "onvifdevsearch.h"
#include "specodevicesearch.h"

namespace {

const char* const kHostIp = "10.99.8.1";
const char* const kDeviceIp = "10.99.8.2";
const uint16_t kPort = 8080;

enum Proto { HIK, SPECO, DAHUA, ONVIF, PROTO_COUNT };
const char* const kProtoName[PROTO_COUNT] = {"Hikvision", "Speco", "Dahua", "ONVIF"};
const char* const kSeries[PROTO_COUNT] = {"HIKVISION", "SPECO", "DAHUA", "ONVIF"};
// The address fields each protocol's request carries.
const std::vector<std::string> kFields[PROTO_COUNT] = {
    {"ipAddr", "maskAddr"}, {"ipAddr", "maskAddr"}, {"ipAddr", "maskAddr", "route"}, {"ipAddr", "maskAddr"}};

struct BadValue {
    const char* name;
    const char* xmlText;  // as it stands in the attribute
    const char* marker;   // a piece of it that must not be written anywhere ("" for none)
};

const BadValue kBadValues[] = {
    {"query that adds a setting", "10.77.1.60&amp;Network.eth0.DhcpEnable=true", "DhcpEnable"},
    {"quotation mark that adds an attribute", "10.77.1.60&quot; DHCP=&quot;1", "DHCP="},
    {"blank", "10.77.1.60 7", "10.77.1.60 7"},
    {"five fields", "10.77.1.60.5", "10.77.1.60.5"},
    {"256", "10.77.1.256", "10.77.1.256"},
    {"line end", "10.77.1.61&#13;&#10;X-Extra: 1", "X-Extra"},
};

std::string Request(Proto p, const std::map<std::string, std::string>& values)
{
    std::string xml = std::string("<searchSetIP serialNo=\"00:11:22:33:44:55\" productSeries=\"") + kSeries[p] +
                      "\" userName=\"admin\" password=\"admin12345\" oldIpAddr=\"" + kDeviceIp + "\" port=\"" +
                      std::to_string(kPort) + "\" dhcpSwitch=\"false\"";
    for (const auto& v : values) xml += " " + v.first + "=\"" + v.second + "\"";
    return xml + "/>";
}

std::map<std::string, std::string> GoodValues()
{
    return {{"ipAddr", "10.99.8.50"}, {"maskAddr", "255.255.255.0"}, {"route", "10.99.8.1"}};
}

bool RunSetIP(Proto p, const std::string& xml)
{
    switch (p) {
    case HIK: {
        CHIKDevSearch s;
        return s.SetDevIP(nullptr, xml.c_str());
    }
    case SPECO: {
        CSPECODevSearch s;
        return s.SetDevIP(nullptr, xml.c_str());
    }
    case DAHUA: {
        CDHDeviceSearch s;
        return s.SetDevIP(nullptr, xml.c_str());
    }
    case ONVIF: {
        COnvifDevSearch s;
        return s.SetDevIP(nullptr, xml.c_str());
    }
    default:
        return false;
    }
}

// Standard output and the log of one call, with errno right after it.
struct Captured {
    bool result = false;
    int error = 0;
    std::string text;
};

Captured Capture(const std::function<bool()>& call)
{
    Captured c;
    std::mutex lock;
    std::string log;
    CorveltSetLogLevelForTest(0);
    CorveltSetLogSinkForTest([&](const char* line) {
        std::lock_guard<std::mutex> g(lock);
        log += line;
        log += '\n';
    });
    fflush(stdout);
    FILE* file = tmpfile();
    const int saved = dup(STDOUT_FILENO);
    if (file != nullptr && saved >= 0) dup2(fileno(file), STDOUT_FILENO);
    errno = 0;
    c.result = call();
    c.error = errno;
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    if (file != nullptr) {
        rewind(file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file)) > 0) c.text.append(buf, n);
        fclose(file);
    }
    CorveltSetLogSinkForTest(nullptr);
    CorveltReloadLogLevelForTest();
    std::lock_guard<std::mutex> g(lock);
    c.text += log;
    return c;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool WaitForListener()
{
    for (int i = 0; i < 500; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, kDeviceIp, &to.sin_addr);
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(SetIPBadAddressLab, RefusedWithEinvalAndTheServerSeesNothing)
{
    RequireRoot();
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is needed for the peer";
    labns::Lab lab;
    const std::string host = lab.AddNamespace("h"), device = lab.AddNamespace("d");
    ASSERT_FALSE(host.empty() || device.empty());
    ASSERT_TRUE(lab.AddVeth(host, "e0", device, "e0"));
    ASSERT_TRUE(lab.Ip(host, {"addr", "add", std::string(kHostIp) + "/24", "dev", "e0"}));
    ASSERT_TRUE(lab.Ip(device, {"addr", "add", std::string(kDeviceIp) + "/24", "dev", "e0"}));
    ASSERT_TRUE(lab.Up(host, "e0") && lab.Up(device, "e0"));
    char dir[] = "/tmp/dovrel_setip_bad_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/peer.log";
    lab.Start(device,
              {"/usr/bin/python3", std::string(DOVREL_LAB_DIR) + "/sim/http_shape_peer.py", "--addr", kDeviceIp,
               "--port", std::to_string(kPort), "--shape", "length"},
              log);

    labns::ScopedNetns in(host);
    ASSERT_TRUE(in.ok());
    ASSERT_TRUE(WaitForListener()) << ReadFile(log);
    // The listener check's own connection, once the peer has written it.
    for (int i = 0; i < 500 && CountOf(ReadFile(log), "CONN ") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t connections = CountOf(ReadFile(log), "CONN ");
    ASSERT_EQ(connections, 1u) << ReadFile(log);

    for (int p = 0; p < PROTO_COUNT; ++p) {
        SCOPED_TRACE(kProtoName[p]);
        for (const std::string& field : kFields[p]) {
            std::vector<BadValue> values(std::begin(kBadValues), std::end(kBadValues));
            // A fixed address cannot go without its address (ONVIF sends the mask as a prefix
            // length, so it needs that too).
            if (field == "ipAddr" || (p == ONVIF && field == "maskAddr"))
                values.push_back({"empty where a fixed address needs one", "", ""});
            for (const BadValue& bad : values) {
                SCOPED_TRACE(field + ": " + bad.name);
                std::map<std::string, std::string> attrs = GoodValues();
                attrs[field] = bad.xmlText;
                const Captured c = Capture([&] { return RunSetIP(static_cast<Proto>(p), Request(static_cast<Proto>(p), attrs)); });
                EXPECT_FALSE(c.result);
                EXPECT_EQ(c.error, EINVAL);
                if (bad.marker[0] != '\0') {
                    EXPECT_EQ(c.text.find(bad.marker), std::string::npos) << c.text;
                }
                EXPECT_NE(c.text.find(field), std::string::npos) << c.text;  // the refusal names it
            }
        }
        // Nothing reached the server; the same request with good addresses does.
        EXPECT_EQ(CountOf(ReadFile(log), "CONN "), connections) << ReadFile(log);
        const Captured good = Capture([&] { return RunSetIP(static_cast<Proto>(p), Request(static_cast<Proto>(p), GoodValues())); });
        EXPECT_TRUE(good.result) << good.text;
        const size_t now = CountOf(ReadFile(log), "CONN ");
        EXPECT_GT(now, connections) << ReadFile(log);
        connections = now;
    }
    labns::Run({"rm", "-rf", dir});
}

}  // namespace
