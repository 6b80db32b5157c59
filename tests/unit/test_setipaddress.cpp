// The dotted IPv4 rule of set-IP address fields, checked against Python's ipaddress module (which
// takes exactly four decimal fields 0..255 without leading zeros), and the refusal's error and
// log line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "corvelt.h"
#include "setipaddress.h"

namespace {

// Python's verdict for each text (one per line, hexadecimal so any byte passes): "1" or "0".
std::vector<bool> PythonVerdicts(const std::vector<std::string>& texts)
{
    char path[] = "/tmp/dovrel_ipv4_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    std::string input;
    for (const std::string& t : texts) {
        static const char kHex[] = "0123456789abcdef";
        for (unsigned char c : t) {
            input.push_back(kHex[c >> 4]);
            input.push_back(kHex[c & 15]);
        }
        input.push_back('\n');
    }
    const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fd);
    std::vector<bool> out;
    if (written) {
        const std::string cmd =
            "/usr/bin/python3 -c 'import sys, ipaddress\n"
            "for line in open(sys.argv[1]):\n"
            "    t = bytes.fromhex(line.strip()).decode(\"latin-1\")\n"
            "    try:\n"
            "        ipaddress.IPv4Address(t); print(1)\n"
            "    except ValueError:\n"
            "        print(0)\n' " +
            std::string(path);
        FILE* p = popen(cmd.c_str(), "r");
        if (p != nullptr) {
            char line[16];
            while (std::fgets(line, sizeof line, p) != nullptr) out.push_back(line[0] == '1');
            pclose(p);
        }
    }
    unlink(path);
    return out;
}

TEST(SetIPAddress, DottedIPv4AgreesWithPython)
{
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is needed as the reference";
    std::vector<std::string> texts = {
        "10.77.1.60", "0.0.0.0", "255.255.255.255", "1.2.3.4", "192.168.001.1", "010.0.0.1", "00.0.0.0",
        "10.77.1.60&Network.eth0.DhcpEnable=true", "10.77.1.60\" DHCP=\"1", "10.77.1.60 ", " 10.77.1.60",
        "10.77.1.60.5", "10.77.1.256", "256.0.0.0", "10.77.1", "10.77..60", ".10.77.1.60", "10.77.1.60.",
        "0x0A.0.0.1", "10.1.258", "-1.0.0.0", "+1.0.0.0", "1.2.3.4\n", "1.2.3.4\r\n", "1.2.3.4/24", "1.2.3.4:80",
        "", "abc", "1e1.0.0.0", "1234.0.0.0", "１.2.3.4", std::string("1.2.3\0.4", 8), "999.999.999.999",
    };
    std::mt19937 rng(4242);
    const char alphabet[] = "0123456789...25 x";
    for (int i = 0; i < 3000; ++i) {
        std::string t;
        const size_t n = rng() % 17;
        for (size_t k = 0; k < n; ++k) t.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        texts.push_back(t);
    }
    for (int i = 0; i < 1000; ++i) {
        // Near-addresses: four numbers of 0..300, some with a leading zero.
        std::string t;
        for (int k = 0; k < 4; ++k) {
            if (k > 0) t.push_back('.');
            if (rng() % 10 == 0) t.push_back('0');
            t += std::to_string(rng() % 301);
        }
        texts.push_back(t);
    }
    const std::vector<bool> python = PythonVerdicts(texts);
    ASSERT_EQ(python.size(), texts.size());
    size_t valid = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(IsDottedIPv4(texts[i]), python[i]) << "\"" << texts[i] << "\"";
        valid += python[i] ? 1 : 0;
    }
    EXPECT_GT(valid, 200u);  // the table holds both kinds
}

TEST(SetIPAddress, RefusalNamesTheFieldOnly)
{
    std::mutex lock;
    std::string log;
    CorveltSetLogLevelForTest(0);
    CorveltSetLogSinkForTest([&](const char* line) {
        std::lock_guard<std::mutex> g(lock);
        log += line;
        log += '\n';
    });
    const std::string good = "10.77.1.60", bad = "10.77.1.60&Network.eth0.DhcpEnable=true", empty;
    struct Case {
        const char* name;
        std::vector<SetIPAddressField> fields;
        bool ok;
        const char* logged;  // the field named by the refusal
    };
    const std::vector<Case> cases = {
        {"all good", {{"ipAddr", &good, true}, {"maskAddr", &good, false}}, true, nullptr},
        {"empty and optional", {{"ipAddr", &good, true}, {"route", &empty, false}}, true, nullptr},
        {"empty and required", {{"ipAddr", &empty, true}}, false, "ipAddr"},
        {"bad second field", {{"ipAddr", &good, true}, {"maskAddr", &bad, false}}, false, "maskAddr"},
        {"first bad field named", {{"dns1", &bad, false}, {"dns2", &bad, false}}, false, "dns1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        errno = 0;
        bool ok = false;
        switch (c.fields.size()) {
        case 1: ok = CheckSetIPAddressFields({c.fields[0]}, "test"); break;
        default: ok = CheckSetIPAddressFields({c.fields[0], c.fields[1]}, "test"); break;
        }
        const int err = errno;
        EXPECT_EQ(ok, c.ok);
        std::lock_guard<std::mutex> g(lock);
        if (c.ok) {
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_EQ(err, EINVAL);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find("DhcpEnable"), std::string::npos) << log;
        EXPECT_EQ(log.find(good), std::string::npos) << log;
    }
    CorveltSetLogSinkForTest(nullptr);
    CorveltReloadLogLevelForTest();
}

}  // namespace
