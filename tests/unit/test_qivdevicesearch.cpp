// The Topsee searcher without the network: its two messages byte for byte, the reading of
// Key="value" answers (real-shaped, malformed and hostile ones), the reports built from them,
// the device map rules with the Topsee values, and the set-IP request checks and printouts.
//
// Golden texts were computed with the lab's own Python client (tests/lab/sim/selftest_foreign.py,
// written from the wire tables): ts_search() and ts_setip("TS0001", "001122AABBCC", "false",
// "10.99.0.80", "255.255.0.0", "10.99.0.1"), with hashlib.sha256 over the bytes. The answer text
// is one that tests/lab/sim/foreign_devsim.py topsee sent to a search (--mac 00:11:22:aa:bb:cc
// --serial TS0001 --model TS-IPC2000 --httpPort 81).
#include "qivdevicesearch.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qivprotocol.h"

namespace {

// Lines end in a bare line feed and nothing follows the closing XML_TOPSEE tag. The text also
// serves as input: AnswerTable and the device map tests feed it back as an answer, which must be
// refused because it carries no serial number, MAC or address.
const char kSearchGolden[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_TOPSEE>\n<MESSAGE_HEADER\n"
    "Msg_type=\"SYSTEM_SEARCHIPC_MESSAGE\"\nMsg_code=\"1\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n"
    "</MESSAGE_BODY>\n</XML_TOPSEE>";
// A check independent of the literal above: if the builder and the golden text were changed in the
// same way, the direct comparison would still pass but this digest would not.
const char kSearchSha256[] = "d3904fa6362c6a4a26c81bf383d7eb3dea0ea85b3eb0593c52ce2da5820336ed";

// Expected result for a MAC passed without colons and DHCP off: the builder puts in the colons and
// writes DHCP as "0". The two DNS values are not arguments of BuildSetIPMsg(), so they are part of
// the fixed text.
const char kSetIPGolden[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_TOPSEE>\n<MESSAGE_HEADER\n"
    "Msg_type=\"SYSTEM_SEARCHIPC_MESSAGE\"\nMsg_code=\"2\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n"
    "<IPC_SERIALNUMBER\nSerialNumber=\"TS0001\"\n/><LANConfig\nMacAddress=\"00:11:22:AA:BB:CC\"\n"
    "DHCP=\"0\"\nIPAddress=\"10.99.0.80\"\nNetmask=\"255.255.0.0\"\nGateway=\"10.99.0.1\"\n"
    "DNS1=\"9.9.9.9\"\nDNS2=\"1.1.1.1\"\n/></MESSAGE_BODY>\n</XML_TOPSEE>";
const char kSetIPSha256[] = "765b22ac938f0bcbe5cb197635a882660634f92aaa8c4b87f4083b4849dab3b0";

// Base text for most answer cases, which AnswerWith() varies one value at a time. Its MAC is in
// lower case while the device key is expected in upper case, and its Password value lets the
// report test check that this field is not passed on.
const std::string kAnswer =
    "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_TOPSEE>\n<MESSAGE_HEADER\n"
    "Msg_type=\"SYSTEM_SEARCHIPC_MESSAGE\"\nMsg_code=\"1\"\nMsg_flag=\"1\"\n/>\n<MESSAGE_BODY>\n"
    "<IPC_SERIALNUMBER\nSerialNumber=\"TS0001\"\n/><LANConfig\nMacAddress=\"00:11:22:aa:bb:cc\"\n"
    "DHCP=\"0\"\nIPAddress=\"10.99.1.11\"\nNetmask=\"255.255.255.0\"\nGateway=\"0.0.0.0\"\n"
    "DNS1=\"0.0.0.0\"\nDNS2=\"0.0.0.0\"\nWEBPort=\"81\"\n/><DeviceInfo\nDeviceType=\"TS-IPC2000\"\n"
    "DeviceName=\"TS-SIM\"\nFirmwareVersion=\"V1.0.0 build 240101\"\nUsername=\"admin\"\n"
    "Password=\"******\"\n/></MESSAGE_BODY>\n</XML_TOPSEE>";

// kAnswer with the first `from` replaced by `to`.
std::string AnswerWith(const std::string& from, const std::string& to)
{
    // Works on a copy, so kAnswer stays the same for the cases that follow.
    std::string s = kAnswer;
    const size_t at = s.find(from);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. The test fails here when a pattern no longer occurs in kAnswer, instead of
    // running on with an unchanged answer.
    EXPECT_NE(at, std::string::npos) << from;
    // std::string::replace() throws for a position past the end, so a missing pattern must not
    // reach it.
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// SHA-256 of a text, by coreutils.
std::string Sha256(const std::string& text)
{
    // mkstemp() writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/qivtestXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    // A short write counts as a failure. The result then stays empty, which can't equal a digest,
    // so the calling test fails.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    std::string out;
    if (written) {
        FILE* p = popen((std::string("sha256sum ") + path).c_str(), "r");
        if (p != nullptr) {
            char line[256] = {0};
            // sha256sum prints the digest, blanks and the file name; cutting at the first blank
            // leaves the 64 hex digits.
            if (fgets(line, sizeof line, p) != nullptr) out.assign(line, strcspn(line, " "));
            pclose(p);
        }
    }
    // The file has to exist until pclose() has waited for the command, so it is removed last.
    unlink(path);
    return out;
}

// Standard output of the calling code, caught in a temporary file.
class StdoutCapture {
public:
    // Redirects descriptor 1 itself, so text from printf() and from direct writes is caught alike.
    // The old descriptor is kept in m_Saved for Finish() to restore.
    StdoutCapture()
    {
        // Text still buffered from earlier code must go to the real output first, or it would
        // appear at the start of the captured text.
        fflush(stdout);
        m_File = tmpfile();
        m_Saved = dup(STDOUT_FILENO);
        if (m_File != nullptr && m_Saved >= 0) dup2(fileno(m_File), STDOUT_FILENO);
    }
    // Restores standard output also when the test leaves the scope before calling Finish().
    ~StdoutCapture() { Finish(); }
    // Puts standard output back and returns what was caught. It can be called repeatedly: the
    // first call sets m_Saved to -1, and later ones, the destructor's included, return the kept
    // text.
    std::string Finish()
    {
        if (m_Saved < 0) return m_Text;
        // Must come before dup2(): text still in the stdio buffer belongs to the capture and would
        // otherwise go to the restored output.
        fflush(stdout);
        dup2(m_Saved, STDOUT_FILENO);
        close(m_Saved);
        m_Saved = -1;
        if (m_File != nullptr) {
            // The redirected descriptor shares its file offset with m_File, so the offset stands
            // behind the last captured byte and reading has to start over.
            rewind(m_File);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, m_File)) > 0) m_Text.append(buf, n);
            // A file from tmpfile() is deleted when it is closed, so no clean-up by name is
            // needed.
            fclose(m_File);
            m_File = nullptr;
        }
        return m_Text;
    }

private:
    FILE* m_File = nullptr;
    int m_Saved = -1;
    std::string m_Text;
};

// One callback call, with its texts copied so that a test can read them after the callback's
// pointers are gone. `kind` is 'x' for XmlCb, which fills `xml`, and 'i' for InfoCb, which fills
// `info`.
struct Report {
    char kind;
    std::string mac, ip, nic, xml;
    int state;
    _deviceInfo info;
};
// Global because the callbacks are plain functions and Start() passes them no context pointer.
// There is no lock: the tests read it right after Answer() or Search_Start() returns and rely on
// the callbacks having run by then. SetUp() empties it before each test.
std::vector<Report> g_Reports;

// A null adapter name is recorded as "(null)", since building a std::string from a null pointer is
// undefined.
void XmlCb(char* mac, char* ip, int state, const char* xml, void*, const char* nic)
{
    g_Reports.push_back({'x', mac, ip, nic ? nic : "(null)", xml, state, {}});
}
// Copies the whole structure, so the report does not depend on how long `info` stays valid.
void InfoCb(char* mac, char* ip, int state, const _deviceInfo* info, void*, const char* nic)
{
    g_Reports.push_back({'i', mac, ip, nic ? nic : "(null)", "", state, *info});
}

// The searcher with its passes left to the test and no adapter unless the test gives one.
class CTestQiv : public CQIVDevSearch {
public:
    // Has to happen in this destructor: once it has finished, m_Nics is gone and virtual calls no
    // longer reach the overrides of this class.
    ~CTestQiv() { StopThreadForExit(); }
    // Begins a run and does nothing more, so the tests decide when an answer arrives or a receive
    // window passes, by calling the helpers below.
    bool Search_StartAuto() override
    {
        BeginRun();
        return true;
    }
    // Hands out m_Nics in place of the machine's adapters, so results do not depend on the host
    // the test runs on.
    void LoadPassNICList(NICInfoList& list) override { list = m_Nics; }
    // Feeds a text in as if it had arrived on adapter `nic`. The length is passed along, so a NUL
    // inside the text does not shorten it here.
    void Answer(const char* nic, const std::string& text)
    {
        ParseReply(nic, text.data(), static_cast<int>(text.size()));
    }
    // Sets the searcher's clock directly, so the ageing test needs no real waiting.
    void SetTick(int t) { m_TickCount.Exchange(t); }
    void Age() { CheckDevTimeout(); }
    // The window of an adapter entry whose socket could not be made.
    void WindowWithoutSocket(const char* nic) { RecvReply(-1, nic); }

    // Left empty by the tests here, which is why a set-IP request that is valid in all else ends
    // with ENETUNREACH.
    NICInfoList m_Nics;
};

// Gives each test its own searcher: gtest builds a new fixture object per test, so no device or
// handle carries over. Tests that need a running search call Start() themselves.
class QivTest : public ::testing::Test {
protected:
    void SetUp() override { g_Reports.clear(); }
    void TearDown() override
    {
        // False when the test did not start a search or has already shut it down itself, so that
        // handle 1 is not stopped twice.
        if (m_Started) {
            CStartStopGuard guard(m_Search.StartStopLock());
            m_Search.Search_Stop(1);
            m_Search.Search_UnInit();
        }
    }
    // Registers both callbacks under handle 1, the handle that TearDown() stops. Init and start
    // happen under one hold of the start/stop lock. `limit` is the number of devices the map may
    // hold, which LimitDropsNewKeysOnlyWhileTheMapIsFull sets to 1.
    void Start(int limit = 100)
    {
        CStartStopGuard guard(m_Search.StartStopLock());
        m_Search.Search_Init();
        m_Search.Search_Start(1, XmlCb, InfoCb, nullptr, limit);
        m_Started = true;
    }
    // The XML reports in order of arrival. An accepted answer gives one XML and one info report,
    // so counting the XML ones counts each event once.
    std::vector<Report> Xml() const
    {
        std::vector<Report> out;
        for (const Report& r : g_Reports)
            if (r.kind == 'x') out.push_back(r);
        return out;
    }

    CTestQiv m_Search;
    bool m_Started = false;
};

// ---------------------------------------------------------------------------------------------
// Messages

TEST(QivMessages, SearchMessageByteForByte)
{
    std::string msg;
    CQIVDevSearch::BuildSearchMsg(msg);
    EXPECT_EQ(msg, kSearchGolden);
    EXPECT_EQ(msg.size(), 179u);
    // Ties the protocol constant to the text really built, so that neither can change without the
    // other.
    EXPECT_EQ(static_cast<int>(msg.size()), qivproto::kSearchMsgLength);
    EXPECT_EQ(Sha256(msg), kSearchSha256);
}

TEST(QivMessages, SetIPMessageByteForByte)
{
    std::string msg;
    ASSERT_TRUE(CQIVDevSearch::BuildSetIPMsg("TS0001", "001122AABBCC", false, "10.99.0.80",
                                             "255.255.0.0", "10.99.0.1", msg));
    EXPECT_EQ(msg, kSetIPGolden);
    EXPECT_EQ(Sha256(msg), kSetIPSha256);

    // Short and empty arguments: "0011" becomes "00:11:" with a colon after the last pair too,
    // DHCP on is written as "1", and empty addresses stay in the message as empty values instead
    // of being left out.
    ASSERT_TRUE(CQIVDevSearch::BuildSetIPMsg("S", "0011", true, "", "", "", msg));
    EXPECT_NE(msg.find("\nMacAddress=\"00:11:\"\nDHCP=\"1\"\nIPAddress=\"\"\nNetmask=\"\"\n"
                       "Gateway=\"\"\nDNS1=\"9.9.9.9\"\nDNS2=\"1.1.1.1\"\n"),
              std::string::npos)
        << msg;
}

TEST(QivMessages, SetIPMessageThatWouldBeCutIsNotBuilt)
{
    std::string msg = "stale";
    const std::string fixed = std::string(kSetIPGolden);
    // The golden message with a longer address: fits up to 2047 characters, not one more.
    const size_t room = 2047 - fixed.size() + std::strlen("10.99.0.80");
    // The golden address has 10 characters, and `room` is those 10 plus whatever the golden
    // message lacks to 2047. Replacing the address by `room` digits therefore gives exactly 2047
    // characters.
    EXPECT_TRUE(CQIVDevSearch::BuildSetIPMsg("TS0001", "001122AABBCC", false, std::string(room, '1'),
                                             "255.255.0.0", "10.99.0.1", msg));
    EXPECT_EQ(msg.size(), 2047u);
    EXPECT_FALSE(CQIVDevSearch::BuildSetIPMsg("TS0001", "001122AABBCC", false,
                                              std::string(room + 1, '1'), "255.255.0.0",
                                              "10.99.0.1", msg));
    // A refused build must also clear its output, which still holds the 2047 characters of the
    // build before; otherwise a caller could send an old message.
    EXPECT_TRUE(msg.empty());
}

TEST(QivMessages, MacTexts)
{
    // Normalizing drops the given separator and upper-cases the rest; other signs stay, so
    // "zz-yy:xx" gives "ZZ-YYXX". Formatting takes the first 12 characters as they are, in pairs,
    // with a separator after each full pair except the sixth. "00:11:22:aa:bb:cc" splits into 00,
    // :1, 1:, 22, :a, a: and so gains colons in odd places; callers must pass a text without
    // separators to get a usual MAC.
    struct {
        const char* in;
        const char* normalized;
        const char* formatted;
    } cases[] = {
        {"00:11:22:aa:bb:cc", "001122AABBCC", "00::1:1::22::a:a:"},  // formatted from the raw text
        {"001122AABBCC", "001122AABBCC", "00:11:22:AA:BB:CC"},
        {"ABC", "ABC", "AB:C"},
        {"AB", "AB", "AB:"},
        {"ABCD", "ABCD", "AB:CD:"},
        {"", "", ""},
        {"001122AABBCCDDEE", "001122AABBCCDDEE", "00:11:22:AA:BB:CC"},
        {"zz-yy:xx", "ZZ-YYXX", "zz:-y:y::xx:"},
    };
    for (const auto& c : cases) {
        // Starts with old content to show that the output is replaced, which matters for the empty
        // input.
        std::string out = "stale";
        EXPECT_EQ(CQIVDevSearch::NormalizeMac(c.in, ':', out), 0);
        EXPECT_EQ(out, c.normalized) << c.in;
        EXPECT_EQ(CQIVDevSearch::FormatMacText(c.in, ':', out), 0);
        EXPECT_EQ(out, c.formatted) << c.in;
    }
    std::string out = "stale";
    // A null text is treated like an empty one and clears what the output held.
    CQIVDevSearch::NormalizeMac(nullptr, ':', out);
    EXPECT_EQ(out, "");
    CQIVDevSearch::FormatMacText(nullptr, ':', out);
    EXPECT_EQ(out, "");
}

TEST(QivMessages, MessageIdIsAUuidUrn)
{
    char id[64];
    ASSERT_TRUE(CQIVDevSearch::CreateMessageID(id, sizeof id));
    // 9 characters of prefix and 36 of UUID. The UUID's dashes stand at its offsets 8, 13, 18 and
    // 23, which are 17, 22, 27 and 32 in the whole text.
    ASSERT_EQ(std::strlen(id), 45u) << id;
    EXPECT_EQ(std::string(id, 9), "urn:uuid:");
    for (size_t i = 9; i < 45; ++i) {
        const bool dash = (i == 17 || i == 22 || i == 27 || i == 32);
        EXPECT_EQ(id[i] == '-', dash) << id;
    }
    // Room for nine characters and the NUL, exactly the prefix. A buffer that is too small gives a
    // cut text and still counts as success, so callers must size it themselves.
    char small[10];
    ASSERT_TRUE(CQIVDevSearch::CreateMessageID(small, sizeof small));
    EXPECT_STREQ(small, "urn:uuid:");
    EXPECT_FALSE(CQIVDevSearch::CreateMessageID(nullptr, 10));
}

// ---------------------------------------------------------------------------------------------
// Answers

TEST(QivAnswers, FindValueStaysInsideTheText)
{
    // `found` says that the key occurs, `closed` that its value ends in a quotation mark. An
    // unclosed value is returned as empty rather than as the rest of the text, so "A=\"v" does not
    // give "v".
    struct {
        std::string text;
        bool found, closed;
        const char* value;
    } cases[] = {
        {"A=\"v\"", true, true, "v"},
        {"x A=\"\" A=\"w\"", true, true, ""},      // first occurrence
        {"A='v\"", true, true, "v"},               // any opening character
        {"A=\"v", true, false, ""},                // no closing mark
        {"A=\"", true, false, ""},
        {"A=", true, false, ""},                   // the text ends at the "="
        {"a=\"v\"", false, false, ""},             // case-sensitive
        {"", false, false, ""},
    };
    for (const auto& c : cases) {
        // The view ends before a quotation mark that a scan past the end would find.
        const std::string backing = c.text + "\"tail\"";
        // With the text "A=" the backing string reads A="tail", so code that ignored the view's
        // length would return "tail" as a closed value.
        const auto v = CQIVDevSearch::FindValue(std::string_view(backing.data(), c.text.size()), "A=");
        EXPECT_EQ(v.found, c.found) << c.text;
        EXPECT_EQ(v.closed, c.closed) << c.text;
        EXPECT_EQ(std::string(v.value), c.value) << c.text;
    }
}

TEST(QivAnswers, RealShapedAnswer)
{
    _devRecord r;
    ASSERT_TRUE(CQIVDevSearch::ParseAnswer("e1", kAnswer, r));
    // The key is the normalized MAC, without colons and in upper case, although the answer has it
    // with colons and in lower case.
    EXPECT_STREQ(r.key, "001122AABBCC");
    EXPECT_STREQ(r.serialNo, "TS0001");
    EXPECT_EQ(r.ip, 0x0A63010Bu);  // 10.99.1.11 in host order
    EXPECT_EQ(r.port, 81);
    EXPECT_STREQ(r.model, "TS-IPC2000");
    EXPECT_STREQ(r.nicName, "e1");
    // Fields for which nothing is taken from the answer must be empty strings; the answer's
    // FirmwareVersion is not stored as hardware.
    EXPECT_STREQ(r.ip2, "");
    EXPECT_STREQ(r.hardware, "");
}

TEST(QivAnswers, AnswerTable)
{
    const std::string longText(100, 'x');
    // An answer needs all three keys SerialNumber, MacAddress and IPAddress. MAC and address must
    // also be closed, while an unclosed serial is taken as empty. Address zero refuses the answer,
    // but a text that is no address is taken as 0xFFFFFFFF. The port keeps its low 16 bits, so
    // 70000 becomes 4464 and -1 becomes 65535. In the unclosed WEBPort case, 11 characters reach
    // just before the closing mark, which gives port 0, and the cut also removes DeviceType.
    struct Case {
        const char* what;
        std::string text;
        bool taken;
        const char* key;
        uint32_t ip;
        int port;
        const char* model;
        const char* serial;
    } cases[] = {
        {"no WEBPort", AnswerWith("WEBPort=\"81\"", ""), true, "001122AABBCC", 0x0A63010B, 0, "TS-IPC2000", "TS0001"},
        {"WEBPort unclosed at the end", kAnswer.substr(0, kAnswer.find("WEBPort=\"81\"") + 11), true, "001122AABBCC", 0x0A63010B, 0, "", "TS0001"},
        {"WEBPort 70000", AnswerWith("\"81\"", "\"70000\""), true, "001122AABBCC", 0x0A63010B, 70000 & 0xFFFF, "TS-IPC2000", "TS0001"},
        {"WEBPort beyond int", AnswerWith("\"81\"", "\"99999999999999999999\""), true, "001122AABBCC", 0x0A63010B, 0xFFFF, "TS-IPC2000", "TS0001"},
        {"WEBPort -1", AnswerWith("\"81\"", "\"-1\""), true, "001122AABBCC", 0x0A63010B, 0xFFFF, "TS-IPC2000", "TS0001"},
        {"WEBPort text", AnswerWith("\"81\"", "\"http\""), true, "001122AABBCC", 0x0A63010B, 0, "TS-IPC2000", "TS0001"},
        {"no DeviceType", AnswerWith("DeviceType=\"TS-IPC2000\"", ""), true, "001122AABBCC", 0x0A63010B, 81, "", "TS0001"},
        {"no SerialNumber", AnswerWith("SerialNumber=\"TS0001\"", ""), false, "", 0, 0, "", ""},
        {"no MacAddress", AnswerWith("MacAddress=\"00:11:22:aa:bb:cc\"", ""), false, "", 0, 0, "", ""},
        {"no IPAddress", AnswerWith("IPAddress=\"10.99.1.11\"", ""), false, "", 0, 0, "", ""},
        {"address 0.0.0.0", AnswerWith("10.99.1.11", "0.0.0.0"), false, "", 0, 0, "", ""},
        {"address 0", AnswerWith("10.99.1.11", "0"), false, "", 0, 0, "", ""},
        {"address not an address", AnswerWith("10.99.1.11", "camera"), true, "001122AABBCC", 0xFFFFFFFF, 81, "TS-IPC2000", "TS0001"},
        {"address empty", AnswerWith("\"10.99.1.11\"", "\"\""), true, "001122AABBCC", 0xFFFFFFFF, 81, "TS-IPC2000", "TS0001"},
        {"empty MAC", AnswerWith("00:11:22:aa:bb:cc", ""), false, "", 0, 0, "", ""},
        {"MAC of colons", AnswerWith("00:11:22:aa:bb:cc", ":::::"), false, "", 0, 0, "", ""},
        {"serial unclosed", std::string("IPAddress=\"10.0.0.1\" MacAddress=\"aa\" SerialNumber=\"TS"), true, "AA", 0x0A000001, 0, "", ""},
        {"MAC unclosed", std::string("SerialNumber=\"S\" IPAddress=\"10.0.0.1\" MacAddress=\"aa:bb"), false, "", 0, 0, "", ""},
        {"address unclosed", std::string("SerialNumber=\"S\" MacAddress=\"aa\" IPAddress=\"10.0.0.1"), false, "", 0, 0, "", ""},
        {"key at the very end", std::string("SerialNumber=\"S\" MacAddress=\"aa\" IPAddress="), false, "", 0, 0, "", ""},
        {"keys in another order", std::string("WEBPort=\"8080\" IPAddress=\"192.168.0.9\" MacAddress=\"0a:0b\" SerialNumber=\"Z\""), true, "0A0B", 0xC0A80009, 8080, "", "Z"},
        {"lower-case key is not the key", AnswerWith("SerialNumber=", "serialnumber="), false, "", 0, 0, "", ""},
        {"long texts are cut", AnswerWith("TS0001", longText), true, "001122AABBCC", 0x0A63010B, 81, "TS-IPC2000", ""},
        {"text after a NUL does not count", std::string("SerialNumber=\"S\" MacAddress=\"aa\"") + '\0' + " IPAddress=\"10.0.0.1\"", false, "", 0, 0, "", ""},
        {"our own search message", std::string(kSearchGolden), false, "", 0, 0, "", ""},
        {"empty", std::string(), false, "", 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        // A new record per case, so no value left from the case before can make a comparison pass.
        _devRecord r;
        const bool taken = CQIVDevSearch::ParseAnswer("e1", c.text, r);
        EXPECT_EQ(taken, c.taken) << c.what;
        // The remaining columns of a refused case are placeholders, and after a mismatch in
        // `taken` more failures would add nothing.
        if (!taken || !c.taken) continue;
        EXPECT_STREQ(r.key, c.key) << c.what;
        EXPECT_EQ(r.ip, c.ip) << c.what;
        EXPECT_EQ(r.port, c.port) << c.what;
        // The table's serial column is left empty for this case because the expected value, 63 of
        // the 100 characters, is built here.
        if (std::string(c.what) == "long texts are cut") {
            EXPECT_EQ(std::string(r.serialNo), std::string(63, 'x'));
        } else {
            EXPECT_STREQ(r.serialNo, c.serial) << c.what;
            EXPECT_STREQ(r.model, c.model) << c.what;
        }
    }
}

TEST(QivAnswers, FieldsAreCutToTheirWidths)
{
    const std::string mac(200, 'a');
    const std::string text = "SerialNumber=\"" + std::string(300, 's') + "\" MacAddress=\"" + mac +
                             "\" IPAddress=\"10.1.1.1\" DeviceType=\"" + std::string(90, 'm') + "\"";
    _devRecord r;
    // The adapter name goes through the same cutting as the answer's values, but to 15 characters,
    // and "an-adapter-name" is exactly that long. The other texts keep 63.
    ASSERT_TRUE(CQIVDevSearch::ParseAnswer("an-adapter-name-longer-than-15", text, r));
    EXPECT_EQ(std::string(r.key), std::string(63, 'A'));
    EXPECT_EQ(std::string(r.serialNo), std::string(63, 's'));
    EXPECT_EQ(std::string(r.model), std::string(63, 'm'));
    EXPECT_EQ(std::string(r.nicName), "an-adapter-name");
}

TEST(QivAnswers, OnlyTheFirst4095CharactersCount)
{
    // Serial and MAC stand at the front, so the blanks put in between move the address alone
    // across the limit.
    const std::string head = "SerialNumber=\"S\" MacAddress=\"aa\" ";
    const std::string tail = "IPAddress=\"10.0.0.1\"";
    _devRecord r;
    // The address ends at character 4095: still inside.
    std::string text = head + std::string(4095 - head.size() - tail.size(), ' ') + tail;
    ASSERT_EQ(text.size(), 4095u);
    EXPECT_TRUE(CQIVDevSearch::ParseAnswer("e1", text, r));
    // One character more pushes its closing mark out.
    text = head + std::string(4096 - head.size() - tail.size(), ' ') + tail;
    // Without its closing mark the address counts as unclosed, and that refuses the whole answer.
    EXPECT_FALSE(CQIVDevSearch::ParseAnswer("e1", text, r));
}

TEST(QivAnswers, HostileBytesStayInsideTheBuffer)
{
    // Every prefix of the answer (the cut falls inside every key and value), as a buffer of
    // exactly that size: ASan sees any read past it.
    for (size_t n = 0; n <= kAnswer.size(); ++n) {
        std::vector<char> buf(kAnswer.begin(), kAnswer.begin() + static_cast<long>(n));
        _devRecord r;
        const bool taken = CQIVDevSearch::ParseAnswer("e1", std::string_view(buf.data(), buf.size()), r);
        // The address is the last of the three required values in kAnswer. Its 10 characters and
        // the closing mark end at this length, so shorter prefixes are refused and this one and
        // all longer ones are taken.
        const size_t ipEnd = kAnswer.find("10.99.1.11\"") + 11;
        EXPECT_EQ(taken, n >= ipEnd) << n;
    }
    // Control bytes, high bytes and markup inside values.
    std::string weird = "SerialNumber=\"\x01\xff<]]>&\" MacAddress=\"\xe4\xb8\xad\n\" IPAddress=\"1.2.3.4\"";
    _devRecord r;
    ASSERT_TRUE(CQIVDevSearch::ParseAnswer("e1", weird, r));
    EXPECT_EQ(std::string(r.serialNo), "\x01\xff<]]>&");
    // Upper-casing must leave bytes outside ASCII letters alone, and a line feed stays in the key
    // because just the separator is removed.
    EXPECT_EQ(std::string(r.key), "\xe4\xb8\xad\n");
}

// ---------------------------------------------------------------------------------------------
// Reports and the device map

TEST_F(QivTest, ReportDocumentAndDeviceInfo)
{
    Start();
    m_Search.Answer("e1", kAnswer);
    // One answer calls both callbacks, the XML one first.
    ASSERT_EQ(g_Reports.size(), 2u);
    const Report& x = g_Reports[0];
    const Report& i = g_Reports[1];
    EXPECT_EQ(x.kind, 'x');
    EXPECT_EQ(x.mac, "001122AABBCC");
    EXPECT_EQ(x.ip, "10.99.1.11");
    EXPECT_EQ(x.nic, "e1");
    EXPECT_EQ(x.state, DEV_STATE_ONLINE);
    // The answer's Password value must not appear in what the host receives.
    EXPECT_EQ(x.xml.find("******"), std::string::npos);

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(x.xml.c_str()), tinyxml2::XML_SUCCESS) << x.xml;
    tinyxml2::XMLElement* root = doc.FirstChildElement("multicastSearchResult");
    ASSERT_NE(root, nullptr);
    // Gives an empty text when an element is missing on the way, so a changed document fails a
    // comparison instead of crashing the test on a null pointer.
    auto text = [&](const char* a, const char* b, const char* c = nullptr) -> std::string {
        tinyxml2::XMLElement* e = root->FirstChildElement(a);
        if (e != nullptr) e = e->FirstChildElement(b);
        if (e != nullptr && c != nullptr) e = e->FirstChildElement(c);
        return e != nullptr && e->GetText() != nullptr ? e->GetText() : "";
    };
    tinyxml2::XMLElement* ipAddr = root->FirstChildElement("tcpIp")->FirstChildElement("ipAddr");
    ASSERT_NE(ipAddr, nullptr);
    ASSERT_NE(ipAddr->FirstChildElement("itemType"), nullptr);
    tinyxml2::XMLElement* item = ipAddr->FirstChildElement("item");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->FirstChildElement("ip")->GetText(), "10.99.1.11");
    EXPECT_STREQ(item->FirstChildElement("mask")->GetText(), "0.0.0.0");
    EXPECT_EQ(item->NextSiblingElement("item"), nullptr);  // no second address
    EXPECT_EQ(text("port", "dataPort"), "81");
    EXPECT_EQ(text("port", "httpPort"), "81");
    EXPECT_EQ(text("productInfo", "mac"), "001122AABBCC");
    EXPECT_EQ(text("productInfo", "productSeries"), "QIV");
    EXPECT_EQ(text("productInfo", "devName"), "IPCamera");
    // A fixed text for this protocol: the answer's DeviceType, TS-IPC2000, goes into the device
    // record but not into the reports.
    EXPECT_EQ(text("productInfo", "productModel"), "QIV");
    tinyxml2::XMLElement* model = root->FirstChildElement("productInfo")->FirstChildElement("productModel");
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(model->Attribute("factoryName"), "");
    EXPECT_STREQ(root->FirstChildElement("productInfo")->FirstChildElement("productSeries")->Attribute("type"),
                 "productSeries");
    // Compared as raw text because GetText() gives the same result for a CDATA section and for
    // plain text.
    EXPECT_NE(x.xml.find("<productModel factoryName=\"\"><![CDATA[QIV]]></productModel>"), std::string::npos);

    EXPECT_EQ(i.kind, 'i');
    EXPECT_STREQ(i.info.mac, "001122AABBCC");
    EXPECT_STREQ(i.info.devName, "IPCamera");
    EXPECT_STREQ(i.info.productSeries, "QIV");
    EXPECT_STREQ(i.info.productModel, "QIV");
    EXPECT_STREQ(i.info.factoryName, "");
    EXPECT_STREQ(i.info.nicName, "e1");
    EXPECT_EQ(i.info.dataPort, 81);
    // The two reports differ here: the XML has 81 as both ports, while the structure has it as
    // dataPort alone.
    EXPECT_EQ(i.info.httpPort, 0);
    // Network byte order, unlike the `ip` of a _devRecord, which is in host order.
    EXPECT_EQ(i.info.ip, inet_addr("10.99.1.11"));
    EXPECT_EQ(i.info.mask, 0u);
}

TEST_F(QivTest, EveryAnswerOfAKnownDeviceIsAChangeAndKeepsTheFirstSerial)
{
    Start();
    m_Search.Answer("e1", kAnswer);
    // Same MAC, so the same device, although both the adapter and the serial number differ.
    m_Search.Answer("e2", AnswerWith("TS0001", "TS0002"));
    m_Search.Answer("e2", AnswerWith("10.99.1.11", "10.99.1.50"));
    const std::vector<Report> xml = Xml();
    ASSERT_EQ(xml.size(), 3u);
    EXPECT_EQ(xml[0].state, DEV_STATE_ONLINE);
    EXPECT_EQ(xml[1].state, DEV_STATE_CHANGED);
    EXPECT_EQ(xml[2].state, DEV_STATE_CHANGED);
    EXPECT_EQ(xml[2].ip, "10.99.1.50");
    _devRecord stored;
    ASSERT_TRUE(m_Search.GetDevice("001122AABBCC", stored));
    EXPECT_STREQ(stored.serialNo, "TS0001");  // the first answer's, used by the set-IP
    EXPECT_STREQ(stored.nicName, "e1");
    // The address follows the latest answer (0x32 is 50), while the adapter above stays that of
    // the first one.
    EXPECT_EQ(stored.ip, 0x0A630132u);
    // Malformed answers report nothing.
    m_Search.Answer("e1", kSearchGolden);
    m_Search.Answer("e1", AnswerWith("10.99.1.11", "0.0.0.0"));
    EXPECT_EQ(Xml().size(), 3u);
}

TEST_F(QivTest, LimitDropsNewKeysOnlyWhileTheMapIsFull)
{
    Start(1);
    m_Search.Answer("e1", kAnswer);                                               // taken
    m_Search.Answer("e1", AnswerWith("00:11:22:aa:bb:cc", "00:00:00:00:00:02"));  // dropped
    m_Search.Answer("e1", kAnswer);                                               // refreshed
    // Three answers but two reports: the one dropped at the limit is not reported to the host at
    // all, while a known key is still refreshed with the map full.
    ASSERT_EQ(Xml().size(), 2u);
    EXPECT_EQ(Xml()[1].state, DEV_STATE_CHANGED);
    EXPECT_EQ(m_Search.GetDeviceCount(), 1u);
}

TEST_F(QivTest, DevicesAgeAfterTenTicksAlsoBehindAnAdapterWithoutSocket)
{
    Start();
    // The answer is stamped with tick 5. At tick 14 its age is 9 and the device stays; at tick 15
    // it is 10 and the device goes with an offline report.
    m_Search.SetTick(5);
    m_Search.Answer("e1", kAnswer);
    m_Search.SetTick(14);
    m_Search.WindowWithoutSocket("e1");
    EXPECT_EQ(m_Search.GetDeviceCount(), 1u);
    m_Search.SetTick(15);
    m_Search.WindowWithoutSocket("e1");
    EXPECT_EQ(m_Search.GetDeviceCount(), 0u);
    const std::vector<Report> xml = Xml();
    ASSERT_EQ(xml.size(), 2u);
    EXPECT_EQ(xml[1].state, DEV_STATE_OFFLINE);
    EXPECT_EQ(xml[1].mac, "001122AABBCC");
}

TEST_F(QivTest, NewHandleGetsTheKnownDevicesAndUnInitForgetsThem)
{
    Start();
    m_Search.Answer("e1", AnswerWith("00:11:22:aa:bb:cc", "00:00:00:00:00:0b"));
    m_Search.Answer("e1", kAnswer);
    // Drops the reports that the two answers gave to handle 1, so what follows comes from starting
    // handle 2.
    g_Reports.clear();
    {
        CStartStopGuard guard(m_Search.StartStopLock());
        m_Search.Search_Start(2, XmlCb, InfoCb, nullptr, 100);
    }
    std::vector<Report> xml = Xml();
    // Both handles use the same callbacks, so exactly two XML reports also show that handle 1 is
    // not told about its devices again.
    ASSERT_EQ(xml.size(), 2u);
    EXPECT_EQ(xml[0].mac, "00000000000B");
    EXPECT_EQ(xml[1].mac, "001122AABBCC");
    // For the new handle a known device is online, not changed, though no new answer has arrived.
    EXPECT_EQ(xml[0].state, DEV_STATE_ONLINE);
    {
        CStartStopGuard guard(m_Search.StartStopLock());
        m_Search.Search_Stop(2);
        m_Search.Search_Stop(1);
        m_Search.Search_UnInit();
    }
    // The search is already shut down here, so TearDown() must not do it again.
    m_Started = false;
    EXPECT_EQ(m_Search.GetDeviceCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Set IP without the network

TEST(QivRequest, PasswordValuesLeaveThePrintedRequest)
{
    // A name counts when it ends in "password" in any letter case, as attribute or as element. The
    // value goes up to the same kind of quotation mark that opened it, so s3"cret in single quotes
    // is removed whole. A bare value ends at the blank, element text at the next tag, and an
    // unclosed value takes the rest of the text with it. The word as a value, as in
    // userName="password", is left alone.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"<searchSetIP userName=\"admin\" password=\"s3cret\" ipAddr=\"1.2.3.4\"/>",
         "<searchSetIP userName=\"admin\" password=\"\" ipAddr=\"1.2.3.4\"/>"},
        {"<searchSetIP password='s3\"cret'/>", "<searchSetIP password=''/>"},
        {"<searchSetIP password = \"s3cret\" PassWord=\"x\" adminPassword=\"y\"/>",
         "<searchSetIP password = \"\" PassWord=\"\" adminPassword=\"\"/>"},
        {"<searchSetIP password=\"never closed", "<searchSetIP password=\""},
        {"<searchSetIP password=bare ipAddr=\"1\"/>", "<searchSetIP password= ipAddr=\"1\"/>"},
        {"<r><password>s3cret</password><searchSetIP/></r>", "<r><password></password><searchSetIP/></r>"},
        {"<r><password>s3cret", "<r><password>"},
        {"<searchSetIP userName=\"password\" route=\"1\"/>", "<searchSetIP userName=\"password\" route=\"1\"/>"},
        {"<searchSetIP ipAddr=\"1.2.3.4\"/>", "<searchSetIP ipAddr=\"1.2.3.4\"/>"},
        {"password", "password"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CQIVDevSearch::RequestTextWithoutPassword(c.in), c.out) << c.in;
    EXPECT_EQ(CQIVDevSearch::RequestTextWithoutPassword(nullptr), "");
}

TEST_F(QivTest, RefusedRequestsSendNothingAndSayWhy)
{
    Start();
    m_Search.Answer("e1", kAnswer);
    // A writable array, because SetDevIP() takes its key as a plain char*.
    char key[] = "001122AABBCC";
    char unknown[] = "0011220000FF";
    // A request with nothing wrong in it, so the cases that use it fail for their key or the
    // adapter list and not for their content.
    const char* ok = "<searchSetIP serialNo=\"001122AABBCC\" productSeries=\"QIV\" userName=\"admin\" "
                     "password=\"Pw-0f-T0psee\" oldIpAddr=\"10.99.1.11\" ipAddr=\"10.99.1.50\" "
                     "maskAddr=\"255.255.255.0\" route=\"10.99.1.1\"/>";
    // The entities &quot; and &#10; turn into a quotation mark and a line end once the XML is
    // read. Copied into the message, they would end the value early and add fields such as DHCP or
    // DNS1, so such requests are refused with EINVAL. ENOENT stands for a key that is not in the
    // device map, and ENETUNREACH for a known device with no adapter to send from.
    struct {
        const char* what;
        char* key;
        std::string xml;
        int error;
        bool noItemLine;
        const char* unprinted = nullptr;  // an address value refused before anything is printed
    } cases[] = {
        {"not XML", key, "password=\"Pw-0f-T0psee\" <<<", EINVAL, true},
        {"no searchSetIP", key, "<other password=\"Pw-0f-T0psee\"/>", EINVAL, true},
        {"empty oldIpAddr", key, "<searchSetIP password=\"Pw-0f-T0psee\" ipAddr=\"10.99.1.50\"/>", EINVAL, false},
        {"empty ipAddr", key, "<searchSetIP password=\"Pw-0f-T0psee\" oldIpAddr=\"10.99.1.11\" maskAddr=\"255.0.0.0\"/>",
         EINVAL, false, "255.0.0.0"},
        {"quotation mark in a value", key,
         "<searchSetIP password=\"Pw-0f-T0psee\" oldIpAddr=\"1\" ipAddr=\"10.0.0.5&quot; DHCP=&quot;1\"/>", EINVAL, false,
         "DHCP"},
        {"line end in a value", key,
         "<searchSetIP password=\"Pw-0f-T0psee\" oldIpAddr=\"1\" ipAddr=\"10.0.0.5\" route=\"1&#10;DNS1=&quot;6.6.6.6&quot;\"/>",
         EINVAL, false, "6.6.6.6"},
        {"message too long", key,
         "<searchSetIP password=\"Pw-0f-T0psee\" oldIpAddr=\"1\" ipAddr=\"" + std::string(3000, '9') + "\"/>", EINVAL, false,
         "9999"},
        {"unknown key", unknown, ok, ENOENT, false},
        {"null key", nullptr, ok, ENOENT, false},
        {"no adapter", key, ok, ENETUNREACH, false},  // the test's adapter list is empty
    };
    for (const auto& c : cases) {
        // A known wrong value: if SetDevIP() failed without setting errno, the checks below would
        // still see EPERM.
        errno = EPERM;
        StdoutCapture capture;
        const bool result = m_Search.SetDevIP(c.key, c.xml.c_str());
        // Read at once, because the calls inside Finish() can change errno.
        const int error = errno;
        const std::string out = capture.Finish();
        EXPECT_FALSE(result) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_NE(error, 1) << c.what;
        // Holds for all cases, also for text that is not XML, where no parser can tell which part
        // is the password.
        EXPECT_EQ(out.find("Pw-0f-T0psee"), std::string::npos) << c.what << ": " << out;
        const std::string head = "#####################CQIVDevSearch  szXmlData =";
        if (c.unprinted != nullptr) {
            EXPECT_EQ(out.find(c.unprinted), std::string::npos) << c.what << ": " << out;
            // Without the heading as well, so the request was not printed in a cut or altered form
            // either.
            EXPECT_EQ(out.find(head), std::string::npos) << c.what << ": " << out;
            continue;
        }
        EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
        // Checked both ways: the line has to appear for a text without a searchSetIP element and
        // must be absent when the element was found.
        EXPECT_EQ(out.find("################    can not find  first item  \r\n") != std::string::npos, c.noItemLine)
            << c.what << ": " << out;
    }
}

TEST_F(QivTest, RequestPrintoutAndTraceLine)
{
    Start();
    m_Search.Answer("e1", kAnswer);
    char key[] = "001122AABBCC";
    StdoutCapture capture;
    // The result is not checked, since with no adapter the request can't succeed. Both printouts
    // come before that point.
    m_Search.SetDevIP(key, "<searchSetIP serialNo=\"001122AABBCC\" userName=\"admin\" password=\"Pw-0f-T0psee\" "
                           "oldIpAddr=\"10.99.1.11\" ipAddr=\"10.99.1.50\" route=\"10.99.1.1\"/>");
    const std::string out = capture.Finish();
    // The whole output is compared, so an extra line fails too. The gateway comes from the `route`
    // attribute; port 80 and dhcpSwitch=false are the values used when the request names neither.
    EXPECT_EQ(out,
              "#####################CQIVDevSearch  szXmlData =<searchSetIP serialNo=\"001122AABBCC\" "
              "userName=\"admin\" password=\"\" oldIpAddr=\"10.99.1.11\" ipAddr=\"10.99.1.50\" "
              "route=\"10.99.1.1\"/> \r\n"
              "#####################CQIVDevSearch  gateway=10.99.1.1 oldIpAddr=10.99.1.11 "
              "ipAddr=10.99.1.50 port=80 userName=admin dhcpSwitch=false \r\n");
}

}  // namespace
