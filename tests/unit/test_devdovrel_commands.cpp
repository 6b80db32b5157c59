// The engine's device commands (set IP, set MAC, restore default) without a network: an
// own-protocol search runs with the engine's send hook, which takes every datagram that would go
// to the search send group. Expected messages are written from the wire tables with literal
// offsets; Base64 and the digest are computed by /usr/bin/python3 (base64, hashlib) from the
// password and the nonce found in the captured request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corvelt.h"
#include "devdovrel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Addr = std::array<uint8_t, 4>;

const Addr kZero = {0, 0, 0, 0};
const Addr kNone = {255, 255, 255, 255};  // what inet_addr gives for a text that is no address

const char kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, static_cast<char>(0xEF)};
const char kNewMac[6] = {0x02, 0x00, 0x5E, static_cast<char>(0xA0), 0x01, 0x7F};

std::string Hex(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string RunPython(const std::string& script, const std::string& args)
{
    const std::string cmd = "/usr/bin/python3 -c '" + script + "' " + args;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Base64 text of the password's bytes (Python's base64).
std::string PyBase64(const std::string& password)
{
    return RunPython("import base64,sys; "
                     "print(base64.b64encode(bytes.fromhex(sys.argv[1][1:])).decode())",
                     "h" + Hex(password));
}

// Digest of the first 27 bytes of the password with the nonce, as 40 hexadecimal digits
// (Python's hashlib): SHA-1 of the upper-case MD5 digits followed by "%010d" of the nonce.
std::string PyDigestHex(const std::string& password, uint32_t nonce)
{
    return RunPython("import hashlib,sys; p=bytes.fromhex(sys.argv[1][1:])[:27]; "
                     "n=int(sys.argv[2]); "
                     "print(hashlib.sha1((hashlib.md5(p).hexdigest().upper()"
                     "+\"%010d\"%n).encode()).hexdigest())",
                     "h" + Hex(password) + " " + std::to_string(nonce));
}

Bytes HexBytes(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string XmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

uint32_t GetU32(const Bytes& b, size_t off)
{
    return static_cast<uint32_t>(b.at(off)) | (static_cast<uint32_t>(b.at(off + 1)) << 8) |
           (static_cast<uint32_t>(b.at(off + 2)) << 16) |
           (static_cast<uint32_t>(b.at(off + 3)) << 24);
}

void PutU32(Bytes& b, size_t off, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

void PutBytes(Bytes& b, size_t off, const void* p, size_t n)
{
    std::memcpy(&b.at(off), p, n);
    (void)b.at(off + n - 1);
}

// Zero bytes with the request header: "MHED", version 0x10008, the command.
Bytes Request(size_t size, uint32_t command)
{
    Bytes b(size, 0);
    PutBytes(b, 0, "MHED", 4);
    PutU32(b, 4, 0x10008);
    PutU32(b, 8, command);
    return b;
}

bool Contains(const Bytes& hay, const std::string& needle)
{
    if (needle.empty()) return false;
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CorveltSetTimeScaleForTest(1);
        engine.SetSearchSendHookForTest(&CommandsTest::SendHook, this);
        // An own-protocol search runs, as the exports require; its "devsearch" requests reach
        // the hook too and are filtered out by command.
        ASSERT_TRUE(engine.Start_Search(1, nullptr, nullptr, nullptr, 0));
        ASSERT_TRUE(engine.IsSearchPairOpen());
    }
    void TearDown() override { engine.Stop_Search(1); }

    static bool SendHook(void* user, const char* buf, int len)
    {
        auto* self = static_cast<CommandsTest*>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->sends.emplace_back(buf, buf + len);
        return self->hookResult;
    }

    // The command requests sent since the last call (search requests left out).
    std::vector<Bytes> TakeCommands()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Bytes> out;
        for (Bytes& b : sends)
            if (b.size() < 12 || GetU32(b, 8) != 1) out.push_back(std::move(b));
        sends.clear();
        return out;
    }

    // Runs Set_DevIP and returns the one request it sent (empty when it sent none).
    Bytes SetIP(const std::string& xml, int mode, bool* result = nullptr)
    {
        TakeCommands();
        const bool ok = engine.Set_DevIP(kMac, xml.c_str(), mode);
        if (result != nullptr) *result = ok;
        std::vector<Bytes> got = TakeCommands();
        EXPECT_LE(got.size(), 1u);
        EXPECT_EQ(ok, got.size() == 1u);
        return got.empty() ? Bytes() : got[0];
    }

    CDevDovrel engine;
    std::mutex lock;
    std::vector<Bytes> sends;
    bool hookResult = true;
};

// One set-IP case: the searchSetIP attributes besides the password, and the expected fields.
struct SetIPCase {
    const char* name;
    const char* attrs;
    Addr ip, mask, route, dns1, dns2;
    uint8_t dhcp;
};

const SetIPCase kSetIPCases[] = {
    {"static", "ipAddr=\"192.168.1.20\" maskAddr=\"255.255.255.0\" route=\"192.168.1.1\" "
               "dns1=\"8.8.8.8\" dns2=\"1.0.0.1\" dhcpSwitch=\"false\"",
     {192, 168, 1, 20}, {255, 255, 255, 0}, {192, 168, 1, 1}, {8, 8, 8, 8}, {1, 0, 0, 1}, 0},
    {"dhcp", "dhcpSwitch=\"true\"", kZero, kZero, kZero, kZero, kZero, 1},
    {"dhcp other capitals", "dhcpSwitch=\"True\" ipAddr=\"10.0.0.9\"",
     {10, 0, 0, 9}, kZero, kZero, kZero, kZero, 0},
    {"dhcp padded", "dhcpSwitch=\" true\"", kZero, kZero, kZero, kZero, kZero, 0},
    {"all absent", "", kZero, kZero, kZero, kZero, kZero, 0},
    {"empty texts", "ipAddr=\"\" maskAddr=\"\" route=\"\" dns1=\"\" dns2=\"\" dhcpSwitch=\"\"",
     kNone, kNone, kZero, kNone, kNone, 0},
};

Bytes ExpectedSetIP(const SetIPCase& c)
{
    Bytes b = Request(140, 3);
    PutBytes(b, 32, kMac, 6);
    PutBytes(b, 40, c.ip.data(), 4);
    PutBytes(b, 44, c.mask.data(), 4);
    PutBytes(b, 48, c.route.data(), 4);
    PutBytes(b, 112, c.dns1.data(), 4);
    PutBytes(b, 116, c.dns2.data(), 4);
    b.at(138) = c.dhcp;
    return b;
}

std::string SetIPXml(const SetIPCase& c, const std::string* password)
{
    std::string xml = "<searchSetIP serialNo=\"00:1A:2B:3C:4D:EF\" productSeries=\"ORX_IPC\" ";
    if (password != nullptr) xml += "password=\"" + XmlEscape(*password) + "\" ";
    return xml + c.attrs + "/>";
}

TEST_F(CommandsTest, SetIPTextCredentialByteTable)
{
    // Passwords that fit: the Base64 text and its NUL take at most the 28 bytes from 84.
    const std::string passwords[] = {"admin", "", "Ab1&<>\"'\xC3\xA9xyz09+/=", "123456789012345678"};
    for (const std::string& pw : passwords) ASSERT_LE(pw.size(), 18u);
    for (const SetIPCase& c : kSetIPCases) {
        for (const std::string& pw : passwords) {
            SCOPED_TRACE(std::string(c.name) + " / password of " + std::to_string(pw.size()));
            const Bytes got = SetIP(SetIPXml(c, &pw), 0);
            Bytes want = ExpectedSetIP(c);
            const std::string b64 = PyBase64(pw);
            ASSERT_EQ(b64.size(), (pw.size() + 2) / 3 * 4);
            if (!b64.empty()) PutBytes(want, 84, b64.data(), b64.size());  // NUL follows
            EXPECT_EQ(got, want);
        }
        // No password attribute at all: the credential of the empty password.
        SCOPED_TRACE(std::string(c.name) + " / no password");
        EXPECT_EQ(SetIP(SetIPXml(c, nullptr), 0), ExpectedSetIP(c));
    }
}

TEST_F(CommandsTest, SetIPTextCredentialRefusedWhenItWouldReachTheDnsFields)
{
    // 18 characters give 24 Base64 characters (sent); from 19 on the text and its NUL need 29
    // or more bytes. A 30-character password is cut to 27 first and still does not fit.
    const std::string attrs =
        "ipAddr=\"10.0.0.5\" maskAddr=\"255.0.0.0\" dns1=\"8.8.8.8\" dns2=\"8.8.4.4\"";
    for (size_t n : {18u, 19u, 20u, 24u, 27u, 30u}) {
        SCOPED_TRACE(n);
        const std::string pw(n, 'q');
        bool ok = false;
        const Bytes got = SetIP("<searchSetIP password=\"" + pw + "\" " + attrs + "/>", 0, &ok);
        EXPECT_EQ(ok, n <= 18);
        if (ok) {
            EXPECT_EQ(std::string(got.begin() + 84, got.begin() + 108), PyBase64(pw));
            EXPECT_EQ(got.at(108), 0);
            EXPECT_EQ(GetU32(got, 112), 0x08080808u);
            EXPECT_EQ(GetU32(got, 116), 0x04040808u);
        }
    }
}

TEST_F(CommandsTest, SetIPDigestCredentialByteTable)
{
    const std::string long30 = "abcdefghijklmnopqrstuvwxyz0123";
    const std::string passwords[] = {"admin", "", "Ab1&<>\"'\xC3\xA9xyz09+/=",
                                     long30.substr(0, 27), long30};
    const SetIPCase& c = kSetIPCases[0];
    for (const std::string& pw : passwords) {
        SCOPED_TRACE("password of " + std::to_string(pw.size()));
        const Bytes got = SetIP(SetIPXml(c, &pw), 1);
        ASSERT_EQ(got.size(), 140u);
        const uint32_t nonce = GetU32(got, 104);
        EXPECT_GE(nonce, 1u);
        EXPECT_LE(nonce, 999999999u);

        Bytes want = ExpectedSetIP(c);
        const Bytes digest = HexBytes(PyDigestHex(pw, nonce));
        ASSERT_EQ(digest.size(), 20u);
        PutBytes(want, 84, digest.data(), 20);
        PutU32(want, 104, nonce);  // 108 to 111 stay zero
        EXPECT_EQ(got, want);

        // The password itself never stands in this form, neither as text nor as Base64.
        EXPECT_FALSE(Contains(got, pw.substr(0, 27)));
        EXPECT_FALSE(Contains(got, PyBase64(pw.substr(0, 27))));
    }
    // Absent password: the digest of the empty password.
    const Bytes got = SetIP(SetIPXml(c, nullptr), 1);
    ASSERT_EQ(got.size(), 140u);
    const Bytes digest = HexBytes(PyDigestHex("", GetU32(got, 104)));
    EXPECT_EQ(Bytes(got.begin() + 84, got.begin() + 104), digest);
}

TEST_F(CommandsTest, SetIPDigestNoncesDifferBetweenRequests)
{
    std::set<uint32_t> nonces;
    for (int i = 0; i < 20; ++i) {
        const Bytes got = SetIP("<searchSetIP password=\"admin\"/>", 1);
        ASSERT_EQ(got.size(), 140u);
        nonces.insert(GetU32(got, 104));
    }
    // Twenty requests within a second or so: a time-seeded generator would repeat here.
    EXPECT_EQ(nonces.size(), 20u);
}

TEST_F(CommandsTest, SetIPRefusesBadRequestsAndSendsNothing)
{
    struct Bad {
        const char* name;
        const char* xml;
        int mode;
    };
    const Bad cases[] = {
        {"not xml", "<searchSetIP password=\"admin\"", 0},
        {"empty", "", 0},
        {"other root without the element", "<request><other password=\"admin\"/></request>", 0},
        {"element deeper than the root's children",
         "<request><inner><searchSetIP password=\"admin\"/></inner></request>", 1},
        {"mode other than 0 or 1", "<searchSetIP password=\"admin\"/>", 2},
        {"negative mode", "<searchSetIP password=\"admin\"/>", -1},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = true;
        EXPECT_TRUE(SetIP(c.xml, c.mode, &ok).empty());
        EXPECT_FALSE(ok);
    }
    TakeCommands();
    EXPECT_FALSE(engine.Set_DevIP(nullptr, "<searchSetIP/>", 0));
    EXPECT_FALSE(engine.Set_DevIP(kMac, nullptr, 0));
    EXPECT_TRUE(TakeCommands().empty());

    // The element as the root's first child of that name is found like the root itself.
    const Bytes got = SetIP("<request><searchSetIP ipAddr=\"1.2.3.4\"/>"
                            "<searchSetIP ipAddr=\"5.6.7.8\"/></request>",
                            0);
    ASSERT_EQ(got.size(), 140u);
    EXPECT_EQ(GetU32(got, 40), 0x04030201u);
}

// Texts that are no dotted IPv4 address (four decimal fields 0..255), for any address field.
const char* const kNotDottedIPv4[] = {
    "10.77.1.60&Network.eth0.DhcpEnable=true",  // a query that adds a setting
    "10.77.1.60\" DHCP=\"1",                    // an attribute that adds a setting
    "10.77.1.60 ",                               // a blank
    " 10.77.1.60",
    "10.77.1.60.5",                              // five fields
    "10.77.1.256",                               // a field above 255
    "300.1.1.1",
    "10.77.1",                                   // three fields
    "10.77..60",
    "0x0A.0.0.1",                                // inet_addr's other number forms
    "010.0.0.1",
    "10.1.258",
    "-1",
    "abc",
};

TEST_F(CommandsTest, SetIPRefusesAddressFieldsThatAreNoDottedIPv4)
{
    std::mutex logLock;
    std::string log;
    CorveltSetLogSinkForTest([&](const char* line) {
        std::lock_guard<std::mutex> g(logLock);
        log += line;
        log += '\n';
    });
    CorveltSetLogLevelForTest(0);
    const char* const fields[] = {"ipAddr", "maskAddr", "route", "dns1", "dns2"};
    for (const char* field : fields) {
        for (const char* bad : kNotDottedIPv4) {
            for (int mode : {0, 1}) {
                SCOPED_TRACE(std::string(field) + "=" + bad + " mode " + std::to_string(mode));
                // The other fields hold good addresses: only the one under test is bad.
                std::string xml = "<searchSetIP password=\"admin\"";
                for (const char* other : fields) {
                    const std::string text = other == field ? std::string(bad) : "10.77.1.1";
                    xml += std::string(" ") + other + "=\"" + XmlEscape(text) + "\"";
                }
                xml += "/>";
                {
                    std::lock_guard<std::mutex> g(logLock);
                    log.clear();
                }
                errno = 0;
                bool ok = true;
                EXPECT_TRUE(SetIP(xml, mode, &ok).empty());
                const int err = errno;
                EXPECT_FALSE(ok);
                EXPECT_EQ(err, EINVAL);
                std::lock_guard<std::mutex> g(logLock);
                EXPECT_NE(log.find(field), std::string::npos) << log;
                EXPECT_EQ(log.find(bad), std::string::npos) << log;
            }
        }
    }
    CorveltSetLogSinkForTest(nullptr);
    CorveltReloadLogLevelForTest();
    // The same request with dotted texts goes out.
    bool ok = false;
    EXPECT_FALSE(SetIP("<searchSetIP password=\"admin\" ipAddr=\"10.77.1.60\" maskAddr=\"255.255.255.0\" "
                       "route=\"10.77.1.1\" dns1=\"0.0.0.0\" dns2=\"255.255.255.255\"/>",
                       0, &ok)
                     .empty());
    EXPECT_TRUE(ok);
}

TEST_F(CommandsTest, SetMacAndRestoreDefaultByteTables)
{
    TakeCommands();
    ASSERT_TRUE(engine.Set_DevMac(kMac, kNewMac));
    ASSERT_TRUE(engine.Set_DevRestoreDefault(kMac));
    const std::vector<Bytes> got = TakeCommands();
    ASSERT_EQ(got.size(), 2u);

    Bytes mac = Request(172, 4);
    PutBytes(mac, 32, kMac, 6);
    PutBytes(mac, 40, kNewMac, 6);
    EXPECT_EQ(got[0], mac);

    Bytes restore = Request(140, 23);
    PutBytes(restore, 32, kMac, 6);
    EXPECT_EQ(got[1], restore);

    EXPECT_FALSE(engine.Set_DevMac(nullptr, kNewMac));
    EXPECT_FALSE(engine.Set_DevMac(kMac, nullptr));
    EXPECT_FALSE(engine.Set_DevRestoreDefault(nullptr));
    EXPECT_TRUE(TakeCommands().empty());
}

TEST_F(CommandsTest, FailedSendIsReportedAsFailure)
{
    {
        std::lock_guard<std::mutex> g(lock);
        hookResult = false;
    }
    EXPECT_FALSE(engine.Set_DevIP(kMac, "<searchSetIP password=\"admin\"/>", 0));
    EXPECT_FALSE(engine.Set_DevIP(kMac, "<searchSetIP password=\"admin\"/>", 1));
    EXPECT_FALSE(engine.Set_DevMac(kMac, kNewMac));
    EXPECT_FALSE(engine.Set_DevRestoreDefault(kMac));
    std::lock_guard<std::mutex> g(lock);
    hookResult = true;
}

TEST(DevDovrelCommands, PairOpenOnNoAdapterSendsNothing)
{
    // No hook and no search: the search pair holds no socket, so nothing can leave.
    CDevDovrel engine;
    EXPECT_FALSE(engine.Set_DevIP(kMac, "<searchSetIP password=\"admin\" ipAddr=\"10.0.0.1\"/>", 0));
    EXPECT_FALSE(engine.Set_DevIP(kMac, "<searchSetIP password=\"admin\"/>", 1));
    EXPECT_FALSE(engine.Set_DevMac(kMac, kNewMac));
    EXPECT_FALSE(engine.Set_DevRestoreDefault(kMac));
}

TEST(DevDovrelCommands, MakeSetIPDigestMatchesHashlib)
{
    struct Case {
        std::string password;
        int nonce;
    };
    // ("admin", 9): the first nonce whose digest holds a zero byte (byte 17).
    const Case cases[] = {{"admin", 9}, {"admin", 1}, {"admin", 999999999}, {"", 123456789},
                          {"\xC3\xA9t\xC3\xA9 & co", 42}, {std::string(27, 'z'), 500000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password + " / " + std::to_string(c.nonce));
        uint8_t out[21];
        std::memset(out, 0xA5, sizeof out);
        MakeSetIPDigest(c.password.c_str(), c.nonce, out);
        const Bytes want = HexBytes(PyDigestHex(c.password, static_cast<uint32_t>(c.nonce)));
        ASSERT_EQ(want.size(), 20u);
        EXPECT_EQ(Bytes(out, out + 20), want);
        EXPECT_EQ(out[20], 0xA5);  // nothing beyond the 20 bytes
        if (c.nonce == 9) {
            EXPECT_EQ(want.at(17), 0);
        }
    }
    // A null password is the empty one; a null output is left alone.
    uint8_t a[20], b[20];
    MakeSetIPDigest(nullptr, 7, a);
    MakeSetIPDigest("", 7, b);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
    MakeSetIPDigest("admin", 7, nullptr);
}

TEST(DevDovrelCommands, HexToBytes)
{
    struct Case {
        const char* hex;
        Bytes want;
    };
    const Case cases[] = {
        {"00ff10Ab7F80c3e9000102030405060708090a0B",
         {0x00, 0xFF, 0x10, 0xAB, 0x7F, 0x80, 0xC3, 0xE9, 0x00, 0x01,
          0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", Bytes(20, 0xFF)},
        // Beyond the text, and for a digit that is not one, the value 0: nothing is read past
        // the text and all 20 bytes are still written.
        {"abc", {0xAB, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"g1", {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        uint8_t out[21];
        std::memset(out, 0x5A, sizeof out);
        CDevDovrel::HexToBytes(c.hex, out);
        EXPECT_EQ(Bytes(out, out + 20), c.want);
        EXPECT_EQ(out[20], 0x5A);
    }
    CDevDovrel::HexToBytes("00", nullptr);
}

TEST(DevDovrelCommands, MakeNonceIsRandomInRange)
{
    std::set<int> seen;
    int below = 0, above = 0, previous = 0;
    for (int i = 0; i < 2000; ++i) {
        const int n = MakeNonce();
        ASSERT_GE(n, 1);
        ASSERT_LE(n, 999999999);
        EXPECT_NE(n, previous);  // calls within one second never repeat
        previous = n;
        seen.insert(n);
        (n < 500000000 ? below : above)++;
    }
    // Spread over the whole range (not the 32768 values of a 15-bit generator), practically no
    // repeats among 2000 draws from a billion.
    EXPECT_GT(below, 0);
    EXPECT_GT(above, 0);
    EXPECT_GE(seen.size(), 1990u);
}

TEST_F(CommandsTest, NoSecretInDiagnosticsOrOutput)
{
    const std::string pwText = "Secr3tPw";                         // sent as Base64
    const std::string pwDigest = "0therSecr3t!";                   // sent as a digest
    const std::string pwLong = "TooLongSecretForTheTextForm12";    // refused in mode 0
    std::mutex logLock;
    std::string log;
    CorveltSetLogSinkForTest([&](const char* line) {
        std::lock_guard<std::mutex> g(logLock);
        log += line;
        log += '\n';
    });
    CorveltSetLogLevelForTest(0);

    fflush(stdout);
    FILE* capture = tmpfile();
    ASSERT_NE(capture, nullptr);
    const int savedStdout = dup(STDOUT_FILENO);
    ASSERT_GE(savedStdout, 0);
    ASSERT_GE(dup2(fileno(capture), STDOUT_FILENO), 0);

    const std::string attrs = " ipAddr=\"10.0.0.5\" maskAddr=\"255.0.0.0\" dhcpSwitch=\"true\"/>";
    TakeCommands();
    const bool textOk = engine.Set_DevIP(kMac, ("<searchSetIP password=\"" + pwText + "\"" + attrs).c_str(), 0);
    const bool digestOk =
        engine.Set_DevIP(kMac, ("<searchSetIP password=\"" + pwDigest + "\"" + attrs).c_str(), 1);
    const bool longOk = engine.Set_DevIP(kMac, ("<searchSetIP password=\"" + pwLong + "\"" + attrs).c_str(), 0);
    const bool longDigestOk =
        engine.Set_DevIP(kMac, ("<searchSetIP password=\"" + pwLong + "\"" + attrs).c_str(), 1);
    const bool badOk = engine.Set_DevIP(kMac, ("<searchSetIP password=\"" + pwText + "\"").c_str(), 0);

    fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    CorveltSetLogSinkForTest(nullptr);
    CorveltReloadLogLevelForTest();

    std::string out;
    rewind(capture);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, capture)) > 0) out.append(buf, n);
    fclose(capture);

    EXPECT_TRUE(textOk);
    EXPECT_TRUE(digestOk);
    EXPECT_FALSE(longOk);
    EXPECT_TRUE(longDigestOk);
    EXPECT_FALSE(badOk);
    const std::vector<Bytes> sent = TakeCommands();
    ASSERT_EQ(sent.size(), 3u);

    std::vector<std::string> secrets = {pwText, pwDigest, pwLong, pwLong.substr(0, 27),
                                        PyBase64(pwText), PyBase64(pwDigest),
                                        PyBase64(pwLong.substr(0, 27))};
    const std::string d1 = PyDigestHex(pwDigest, GetU32(sent[1], 104));
    const std::string d2 = PyDigestHex(pwLong, GetU32(sent[2], 104));
    for (const std::string& d : {d1, d2}) {
        ASSERT_EQ(d.size(), 40u);
        secrets.push_back(d);
        std::string upper = d;
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        secrets.push_back(upper);
        secrets.push_back(std::string(reinterpret_cast<const char*>(HexBytes(d).data()), 20));
    }
    // The refusal of the long password leaves a diagnostic line: the sink did capture.
    EXPECT_NE(log.find("Set_DevIP"), std::string::npos) << log;
    for (const std::string& s : secrets) {
        EXPECT_EQ(log.find(s), std::string::npos) << "diagnostics hold a secret";
        EXPECT_EQ(out.find(s), std::string::npos) << "output holds a secret";
    }
}

}  // namespace
