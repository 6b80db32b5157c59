// The Uniview searcher without its thread: the probe text, the answer parser on real-shaped and
// hostile answers, the device map with its reports, the search socket and set IP.
#include "univiewdevicesearch.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvelt.h"
#include "sockethelper.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Answers in the shape a device sends (SOAP 1.2, WS-Addressing 2004/08, WS-Discovery 2005/04).

const char kAnswerHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
    "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:tns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
    "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><SOAP-ENV:Header>"
    "<wsa:MessageID>urn:uuid:0c3e1f5a-7b2d-4e8f-9a61-2d4c8b7e9f10</wsa:MessageID>"
    "<wsa:RelatesTo>urn:uuid:6B29FC40-CA47-1067-b31d-00DD010662DA</wsa:RelatesTo>"
    "<wsa:To SOAP-ENV:mustUnderstand=\"true\">"
    "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
    "<wsa:Action SOAP-ENV:mustUnderstand=\"true\">"
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
    "</SOAP-ENV:Header><SOAP-ENV:Body><tns:UniviewProbeMatches><tns:UniviewProbeMatch>"
    "<wsa:EndpointReference><wsa:Address>urn:uuid:5f0d6d1c-2a8e-5b1e-9c1f-1a2b3c4d5e6f"
    "</wsa:Address></wsa:EndpointReference><tns:Types>dn:NetworkVideoTransmitter</tns:Types>";
// Closes the elements that kAnswerHead leaves open: the match, the list of matches, the Body and
// the Envelope. Scopes and XAddrs go between the two halves, so a change of nesting in one half
// has to be mirrored in the other.
const char kAnswerTail[] =
    "<tns:MetadataVersion>1</tns:MetadataVersion></tns:UniviewProbeMatch>"
    "</tns:UniviewProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Four scopes with one blank between them. The expected records take the model from the hardware
// item and the key from the macaddr item; the type and name items leave no trace in them.
const char kStdScopes[] =
    "onvif://www.onvif.org/type/NetworkVideoTransmitter onvif://www.onvif.org/hardware/IPC2124LR3 "
    "onvif://www.onvif.org/name/UNV-CAM onvif://www.onvif.org/macaddr/48:ea:63:1a:2b:3c";

// An answer with these Scopes and XAddrs texts; null leaves the element out.
std::string Answer(const char* scopes, const char* xaddrs)
{
    // An empty string is not the same as null here: it still writes the element, with nothing in
    // it, which the table uses as a case of its own. The texts go in unescaped, so a caller can
    // place markup characters, tabs or control bytes exactly where it wants them.
    std::string s = kAnswerHead;
    if (scopes != nullptr) s += std::string("<tns:Scopes>") + scopes + "</tns:Scopes>";
    if (xaddrs != nullptr) s += std::string("<tns:XAddrs>") + xaddrs + "</tns:XAddrs>";
    return s + kAnswerTail;
}

// The width is the size of the record's array. strnlen stops there, so a value that fills the
// array without a terminator is still read within its bounds and then shows up as too long in the
// comparison.
std::string Field(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

// The answer parser on a heap copy of exactly the answer's bytes (no terminator after them), so
// a read beyond the datagram is caught by the address sanitizer.
bool ParseExact(const std::string& text, _devRecord& rec, std::string& key,
                const char* nic = "e1")
{
    // Empty text still gets a block of one byte, so the parser sees a real pointer with length 0.
    // The null pointer is a separate case, tried in HostileLengthsStayInsideTheDatagram.
    std::unique_ptr<char[]> buf(new char[text.size() ? text.size() : 1]);
    std::memcpy(buf.get(), text.data(), text.size());
    return CUNIVIEWDevSearch::ParseAnswer(nic, buf.get(), static_cast<int>(text.size()), rec, key);
}

// ---------------------------------------------------------------------------------------------
// Probe

// The printed probe: declaration, then every start tag and the end tag of each element that
// holds elements after four blanks per nesting level; no tab, no line feed, nothing after the
// root's end tag. Written out by hand from that rule.
std::string ExpectedProbe(const std::string& id)
{
    // Types shows the rule at its deepest: Envelope is level 0, Body 1, UniviewProbe 2 and Types
    // 3, so twelve blanks stand before it. Its end tag follows the text directly, because it holds
    // text and no elements.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" "
           "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:tns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
           "xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\">"
           "    <SOAP-ENV:Header>"
           "        <wsa:MessageID>" + id + "</wsa:MessageID>"
           "        <wsa:To SOAP-ENV:mustUnderstand=\"true\">"
           "urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
           "        <wsa:Action SOAP-ENV:mustUnderstand=\"true\">"
           "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>"
           "    </SOAP-ENV:Header>"
           "    <SOAP-ENV:Body>"
           "        <tns:UniviewProbe>"
           "            <tns:Types>dn:NetworkVideoTransmitter</tns:Types>"
           "        </tns:UniviewProbe>"
           "    </SOAP-ENV:Body>"
           "</SOAP-ENV:Envelope>";
}

// The MessageID differs on each run, so the expected text is built around the same id that went
// into the probe; everything else in it is fixed.
TEST(UniviewProbe, PrintedByteForByteWithTheMessageIdAndNoTabOrLineFeed)
{
    char id[64] = {0};
    ASSERT_TRUE(CUNIVIEWDevSearch::CreateMessageID(id, sizeof id));
    std::string probe;
    ASSERT_TRUE(CUNIVIEWDevSearch::BuildProbe(id, probe));
    EXPECT_EQ(probe, ExpectedProbe(id));
    // The comparison above already rules these three characters out. Looking for each one by
    // itself names the culprit when a printer setting changes, instead of leaving two long lines
    // to compare by eye.
    EXPECT_EQ(probe.find('\t'), std::string::npos);
    EXPECT_EQ(probe.find('\n'), std::string::npos);
    EXPECT_EQ(probe.find('\0'), std::string::npos);
}

// "urn:uuid:" and a version-4 GUID of the RFC 4122 variant: Data3's group, which begins with 4,
// is the only one printed in lower case.
bool IsMessageId(const std::string& id)
{
    // U, l and v in this pattern are classes, and any other character stands for itself. That
    // works because the fixed prefix contains none of the three; a literal one added to the
    // pattern would be taken for a class.
    const std::string shape = "urn:uuid:UUUUUUUU-UUUU-4lll-vUUU-UUUUUUUUUUUU";
    // The lengths have to agree before the loop, which indexes both strings with the same i.
    if (id.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = id[i], k = shape[i];
        // Digits belong to both classes, so only the letters A to F can reveal a group printed in
        // the wrong case.
        const bool upper = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        const bool lower = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (k == 'U' && !upper) return false;
        if (k == 'l' && !lower) return false;
        // The RFC 4122 variant fixes the top two bits of this digit to 10, which leaves 8, 9, A
        // and B.
        if (k == 'v' && !(c == '8' || c == '9' || c == 'A' || c == 'B')) return false;
        if (k != 'U' && k != 'l' && k != 'v' && c != k) return false;
    }
    return true;
}

TEST(UniviewProbe, MessageIdIsAFreshUrnUuidWithTheThirdGroupInLowerCase)
{
    char a[64] = {0}, b[64] = {0};
    ASSERT_TRUE(CUNIVIEWDevSearch::CreateMessageID(a, sizeof a));
    ASSERT_TRUE(CUNIVIEWDevSearch::CreateMessageID(b, sizeof b));
    EXPECT_TRUE(IsMessageId(a)) << a;
    EXPECT_TRUE(IsMessageId(b)) << b;
    // Nine characters of prefix and 36 of GUID (32 digits and four hyphens) make 45, so the
    // 64-byte buffers have room for the terminator.
    EXPECT_EQ(std::strlen(a), 45u);
    EXPECT_STRNE(a, b);

    // The size limit holds: a short buffer gets a cut, terminated text and nothing beyond it.
    char small[12];
    // Filling the array with x makes a stray write visible. With a limit of 10 the text takes
    // indexes 0 to 8 and the terminator index 9, so index 10 must still hold its x. The cut itself
    // counts as success: the call returns true.
    std::memset(small, 'x', sizeof small);
    ASSERT_TRUE(CUNIVIEWDevSearch::CreateMessageID(small, 10));
    EXPECT_EQ(std::strlen(small), 9u);
    EXPECT_EQ(std::string(small, 9), "urn:uuid:");
    EXPECT_EQ(small[10], 'x');
    EXPECT_FALSE(CUNIVIEWDevSearch::CreateMessageID(nullptr, 64));
}

// An independent reader (Python's ElementTree) sees a UniviewProbe in the WS-Discovery 2005/04
// namespace with the MessageID, the To and Action addressing headers marked mustUnderstand and
// the NetworkVideoTransmitter type, and no other element.
TEST(UniviewProbe, PythonElementTreeReadsTheProbe)
{
    char id[64] = {0};
    ASSERT_TRUE(CUNIVIEWDevSearch::CreateMessageID(id, sizeof id));
    std::string probe;
    ASSERT_TRUE(CUNIVIEWDevSearch::BuildProbe(id, probe));
    // mkstemp writes the final name over the X characters, so the path has to be a writable array
    // and not a pointer to a literal. The same goes for the script's path below.
    char path[] = "/tmp/univiewprobe-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
    close(fd);
    // iter() walks the elements in document order and prints tag, text and attributes with a blank
    // between them. ElementTree writes a tag as its namespace in braces plus the local name, so
    // the prefixes chosen in the probe don't matter. strip() removes the indentation, which would
    // otherwise count as the text of the outer elements.
    const std::string script =
        "import sys, xml.etree.ElementTree as ET\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "for el in root.iter():\n"
        "    attrs = ' '.join('%s=%s' % kv for kv in sorted(el.attrib.items()))\n"
        "    print(el.tag, (el.text or '').strip(), attrs)\n";
    char scriptPath[] = "/tmp/univiewprobe-py-XXXXXX";
    const int sfd = mkstemp(scriptPath);
    ASSERT_GE(sfd, 0);
    ASSERT_EQ(write(sfd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(sfd);
    // Standard error is joined to the output, so a parse error or a missing interpreter appears in
    // the failed comparison instead of as a bare empty string.
    FILE* p = popen(("/usr/bin/python3 " + std::string(scriptPath) + " " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[1024];
    while (fgets(line, sizeof line, p) != nullptr) out += line;
    pclose(p);
    unlink(path);
    unlink(scriptPath);
    const std::string env = "{http://www.w3.org/2003/05/soap-envelope}";
    const std::string wsa = "{http://schemas.xmlsoap.org/ws/2004/08/addressing}";
    const std::string wsd = "{http://schemas.xmlsoap.org/ws/2005/04/discovery}";
    const std::string must = env + "mustUnderstand=true";
    // Elements with neither text nor attributes end in two blanks, both separators of the print
    // call; those with text alone end in one. Since the whole output is compared, an extra,
    // missing or reordered element fails the test.
    EXPECT_EQ(out, env + "Envelope  \n" + env + "Header  \n" + wsa + "MessageID " + id + " \n" + wsa +
                       "To urn:schemas-xmlsoap-org:ws:2005:04:discovery " + must + "\n" + wsa +
                       "Action http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe " + must +
                       "\n" + env + "Body  \n" + wsd + "UniviewProbe  \n" + wsd +
                       "Types dn:NetworkVideoTransmitter \n");
}

// ---------------------------------------------------------------------------------------------
// Answer parsing

struct ParseCase {
    // Shown through SCOPED_TRACE, so a failed check tells which row it belongs to.
    const char* name;
    std::string text;
    // When this is false, the fields after it are fillers: the tests read only the name and the
    // text of such a row.
    bool taken;
    std::string key;     // the record's key
    // Same as the key when there is one. With an empty key it is a blank followed by the dotted
    // address, so devices that send no MAC don't all fall onto one entry.
    std::string mapKey;  // the device map's key
    std::string model;
    // Dotted text for easy reading; AnswersTable converts it to the number that the record holds.
    std::string ip;
    // Also 80 in the rows whose URL has no port or an unusable one, since such an answer is still
    // taken with the default HTTP port.
    uint16_t port;
};

std::vector<ParseCase> ParseCases()
{
    // Both are longer than what the record keeps (80 against 63 characters, 40 against 31), so the
    // expected values can only come from a cut.
    const std::string longModel(80, 'M');
    const std::string longMac = std::string(40, 'a');
    // Some rows pin down finer rules. The one with a tab and a line feed contains no blank, so it
    // is a single item, yet both HW and M1 are expected from it. In the overwriting row, BB
    // replaces AA, and the empty macaddr after it leaves BB alone. The NUL row carries a full
    // answer behind the NUL byte and is still refused, so the search for the marker ends at the
    // first NUL even though the length goes further.
    return {
        {"full answer, no port in the URL", Answer(kStdScopes, "http://10.99.1.11/onvif/device_service"),
         true, "48:ea:63:1a:2b:3c", "48:ea:63:1a:2b:3c", "IPC2124LR3", "10.99.1.11", 80},
        {"port 8080", Answer(kStdScopes, "http://10.99.1.11:8080/onvif/device_service"), true,
         "48:ea:63:1a:2b:3c", "48:ea:63:1a:2b:3c", "IPC2124LR3", "10.99.1.11", 8080},
        {"only the first of several addresses",
         Answer(kStdScopes, "http://192.168.0.7:81/onvif/device_service http://10.0.0.9:82/x"), true,
         "48:ea:63:1a:2b:3c", "48:ea:63:1a:2b:3c", "IPC2124LR3", "192.168.0.7", 81},
        {"macaddr scope last, right before the closing tag",
         Answer("onvif://www.onvif.org/hardware/HW1 onvif://www.onvif.org/macaddr/00-11-22-33-44-55",
                "http://1.2.3.4/"),
         true, "00-11-22-33-44-55", "00-11-22-33-44-55", "HW1", "1.2.3.4", 80},
        {"a later scope overwrites an earlier one; an empty value does not",
         Answer("onvif://x/macaddr/AA onvif://x/hardware/H1  onvif://x/macaddr/BB onvif://x/macaddr/ "
                "onvif://x/hardware/",
                "http://1.2.3.4:1/"),
         true, "BB", "BB", "H1", "1.2.3.4", 1},
        {"values end at white space, items only at blanks",
         Answer("onvif://x/hardware/HW\tX\nonvif://x/macaddr/M1\r\n", "http://1.2.3.4/"), true, "M1",
         "M1", "HW", "1.2.3.4", 80},
        {"long values are cut to 63 and 31 characters",
         Answer(("onvif://x/hardware/" + longModel + " onvif://x/macaddr/" + longMac).c_str(),
                "http://1.2.3.4/"),
         true, std::string(31, 'a'), std::string(31, 'a'), std::string(63, 'M'), "1.2.3.4", 80},
        {"no Scopes: empty key, the map keys the device by its address", Answer(nullptr, "http://10.9.8.7/"),
         true, "", " 10.9.8.7", "", "10.9.8.7", 80},
        {"no macaddr scope", Answer("onvif://x/hardware/HW onvif://x/name/N", "http://10.9.8.6:8000/"), true,
         "", " 10.9.8.6", "HW", "10.9.8.6", 8000},
        {"port 65535", Answer(kStdScopes, "http://1.2.3.4:65535/"), true, "48:ea:63:1a:2b:3c",
         "48:ea:63:1a:2b:3c", "IPC2124LR3", "1.2.3.4", 65535},
        {"a port number above 65535 is no port", Answer(kStdScopes, "http://1.2.3.4:65616/"), true,
         "48:ea:63:1a:2b:3c", "48:ea:63:1a:2b:3c", "IPC2124LR3", "1.2.3.4", 80},
        {"port 0, a sign or a huge number are no port",
         Answer(kStdScopes, "http://1.2.3.4:0/ http://1.2.3.4:-1/"), true, "48:ea:63:1a:2b:3c",
         "48:ea:63:1a:2b:3c", "IPC2124LR3", "1.2.3.4", 80},
        {"negative port", Answer(kStdScopes, "http://1.2.3.4:-8080/"), true, "48:ea:63:1a:2b:3c",
         "48:ea:63:1a:2b:3c", "IPC2124LR3", "1.2.3.4", 80},
        {"20-digit port", Answer(kStdScopes, "http://1.2.3.4:99999999999999999999/"), true,
         "48:ea:63:1a:2b:3c", "48:ea:63:1a:2b:3c", "IPC2124LR3", "1.2.3.4", 80},

        // Ignored answers.
        {"a WS-Discovery ProbeMatches, not a Uniview one",
         "<?xml version=\"1.0\"?><s:Envelope><s:Body><d:ProbeMatches><d:ProbeMatch><d:Scopes>"
         "onvif://x/macaddr/AA</d:Scopes><d:XAddrs>http://1.2.3.4/</d:XAddrs></d:ProbeMatch>"
         "</d:ProbeMatches></s:Body></s:Envelope>",
         false, "", "", "", "", 0},
        {"no XAddrs", Answer(kStdScopes, nullptr), false, "", "", "", "", 0},
        {"empty XAddrs", Answer(kStdScopes, ""), false, "", "", "", "", 0},
        {"a host name instead of an address", Answer(kStdScopes, "http://camera.local/onvif"), false, "",
         "", "", "", 0},
        {"an IPv6 address", Answer(kStdScopes, "http://[fe80::1]/onvif"), false, "", "", "", "", 0},
        {"https", Answer(kStdScopes, "https://1.2.3.4/onvif"), false, "", "", "", "", 0},
        {"white space before the URL", Answer(kStdScopes, " http://1.2.3.4/onvif"), false, "", "", "", "", 0},
        {"three-part address", Answer(kStdScopes, "http://10.1.2/onvif"), false, "", "", "", "", 0},
        {"an address part above 255", Answer(kStdScopes, "http://10.1.2.256/"), false, "", "", "", "", 0},
        {"five-part address", Answer(kStdScopes, "http://10.1.2.3.4/"), false, "", "", "", "", 0},
        {"a run of digits and dots longer than any address",
         Answer(kStdScopes, ("http://" + std::string(200, '1') + "/").c_str()), false, "", "", "", "", 0},
        {"the marker hidden behind a NUL byte",
         std::string("<x/>") + std::string(1, '\0') + Answer(kStdScopes, "http://1.2.3.4/"), false, "",
         "", "", "", 0},
        {"empty datagram", "", false, "", "", "", "", 0},
    };
}

// Each row goes through ParseExact, so the table checks the bounds of the reads as well as the
// values.
TEST(UniviewParse, AnswersTable)
{
    for (const ParseCase& c : ParseCases()) {
        SCOPED_TRACE(c.name);
        _devRecord rec;
        // The old content proves that the parser sets the key on both paths: a refused answer has
        // to leave it empty, not untouched.
        std::string mapKey = "stale";
        const bool taken = ParseExact(c.text, rec, mapKey, "a-very-long-adapter-name");
        // A mismatch ends the test here, because the checks below only make sense for a record
        // that the parser filled.
        ASSERT_EQ(taken, c.taken);
        if (!taken) {
            EXPECT_EQ(mapKey, "");
            continue;
        }
        EXPECT_EQ(Field(rec.key, sizeof rec.key), c.key);
        EXPECT_EQ(mapKey, c.mapKey);
        EXPECT_EQ(Field(rec.model, sizeof rec.model), c.model);
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, c.ip.c_str(), &a), 1);
        // The record holds the address in host byte order, while inet_pton gives network order,
        // hence ntohl. The _deviceInfo handed to callbacks uses network order instead, as
        // ReportCarriesTheUniviewValuesInBothForms shows.
        EXPECT_EQ(rec.ip, ntohl(a.s_addr));
        EXPECT_EQ(rec.port, c.port);
        EXPECT_EQ(Field(rec.nicName, sizeof rec.nicName), "a-very-long-ada");  // 15 characters
        // The parser leaves the second address, the serial number, the hardware text and the time
        // stamp empty, even for an answer with a hardware scope: that value goes to model.
        EXPECT_EQ(rec.ip2[0], '\0');
        EXPECT_EQ(rec.serialNo[0], '\0');
        EXPECT_EQ(rec.hardware[0], '\0');
        EXPECT_EQ(rec.lastSeen, 0u);
    }
}

// Our own probe comes back to the socket on the lab's links (the answers' port is where the
// probe is sent from): it is not an answer.
TEST(UniviewParse, OwnProbeIsDropped)
{
    // The probe's element name, UniviewProbe, is also the beginning of UniviewProbeMatches, so a
    // looser search for the name would match it. The probe has no XAddrs either, and thus no
    // address to report.
    char id[64] = {0};
    ASSERT_TRUE(CUNIVIEWDevSearch::CreateMessageID(id, sizeof id));
    std::string probe;
    ASSERT_TRUE(CUNIVIEWDevSearch::BuildProbe(id, probe));
    _devRecord rec;
    std::string key;
    EXPECT_FALSE(ParseExact(probe, rec, key));
}

// Hostile sizes: the parser reads only the bytes it was given and at most 8191 of them, however
// long the marked texts run; a text after the 8191st byte is not seen.
TEST(UniviewParse, HostileLengthsStayInsideTheDatagram)
{
    // A Scopes text of 8000 bytes without a "<" after it, and no XAddrs: ignored.
    std::string big = std::string(kAnswerHead) + "<tns:Scopes>" + std::string(8000, 'x');
    // The record and key are shared by all the calls below, and a successful call must overwrite
    // what the earlier ones left in them.
    _devRecord rec;
    std::string key;
    // Together with the head, the 8000 characters go past byte 8191, so neither an end tag nor the
    // end of the text lies within the part that is read.
    EXPECT_FALSE(ParseExact(big, rec, key));

    // A 300-character XAddrs text: only 255 are read, the first URL still counts.
    std::string xaddrs = "http://10.1.1.1:555/" + std::string(280, 'p');
    // The URL with its port takes the first 20 characters, so the cut at 255 falls into the
    // padding and port 555 is unaffected.
    EXPECT_TRUE(ParseExact(Answer(kStdScopes, xaddrs.c_str()), rec, key));
    EXPECT_EQ(rec.port, 555);

    // The XAddrs marker beyond byte 8191: not seen.
    std::string late = std::string(kAnswerHead) + std::string(8200, ' ') +
                       "<tns:XAddrs>http://1.2.3.4/</tns:XAddrs>" + kAnswerTail;
    // The blanks alone are more than 8191 bytes, which puts the marker out of reach whatever the
    // length of the head.
    EXPECT_FALSE(ParseExact(late, rec, key));
    // The same answer cut by the caller's length before the marker: not seen either.
    const std::string whole = Answer(kStdScopes, "http://1.2.3.4/");
    // The cut falls inside the opening tag, just before the element's name. The remaining bytes
    // still follow in memory, so a parser that ran on to the terminator instead of obeying the
    // length would find the address and fail this check.
    const size_t cut = whole.find("XAddrs>");
    EXPECT_FALSE(CUNIVIEWDevSearch::ParseAnswer("e1", whole.data(), static_cast<int>(cut), rec, key));
    // These calls bypass ParseExact, which cannot pass a null buffer or a length that disagrees
    // with its text.
    EXPECT_FALSE(CUNIVIEWDevSearch::ParseAnswer("e1", nullptr, 10, rec, key));
    EXPECT_FALSE(CUNIVIEWDevSearch::ParseAnswer("e1", whole.data(), -1, rec, key));
    // A null adapter name gives an empty one.
    ASSERT_TRUE(CUNIVIEWDevSearch::ParseAnswer(nullptr, whole.data(), static_cast<int>(whole.size()), rec, key));
    EXPECT_EQ(rec.nicName[0], '\0');
}

// A delimiter ends an item. Two in a row or one at the front therefore give an empty item, while
// one at the very end gives nothing after it: "a b " is two items, not three. Scopes with double
// blanks produce such empty items, so code that walks the list has to put up with them.
TEST(UniviewParse, SplitString)
{
    struct Case {
        const char* text;
        std::vector<std::string> items;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a b", {"a", "b"}},
        {"a  b", {"a", "", "b"}},
        {" a", {"", "a"}},
        {"a b ", {"a", "b"}},
        {"a\tb", {"a\tb"}},
    };
    for (const Case& c : cases) {
        // The stale entry shows that the list is emptied first and not appended to. The return
        // value is 0 for each input here, null included, so it says nothing about how many items
        // were found.
        std::vector<std::string> items{"stale"};
        EXPECT_EQ(CUNIVIEWDevSearch::SplitString(c.text, ' ', items), 0);
        EXPECT_EQ(items, c.items) << "'" << c.text << "'";
    }
    std::vector<std::string> items{"stale"};
    EXPECT_EQ(CUNIVIEWDevSearch::SplitString(nullptr, ' ', items), 0);
    EXPECT_TRUE(items.empty());
}

// ---------------------------------------------------------------------------------------------
// Device map and reports, driven by hand (no thread, no adapter)

struct Report {
    // Tells which callback made the entry: true for OnXml, which fills doc, and false for OnInfo,
    // which fills info.
    bool xml;
    std::string mac, ip, nic, doc;
    // The tests below see 1 for a new device, 2 for one that has aged out and 3 for another answer
    // of a known one.
    int state;
    _deviceInfo info;
};

// Guards g_Reports. Both callbacks and TakeReports hold it while they touch the list, so they
// could also be used with a searcher that reports from its own thread.
std::mutex g_Lock;
// Global because the callbacks are plain functions that ignore their context argument. It outlives
// a single test, so each test that uses it has to start with an empty list.
std::vector<Report> g_Reports;

// Copies the texts into strings, so an entry doesn't depend on the caller's buffers after the
// return. A null adapter name becomes a visible word, since a std::string must not be built from
// null; mac, ip and xml are expected to be non-null.
void OnXml(char* mac, char* ip, int state, const char* xml, void*, const char* nic)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({true, mac, ip, nic != nullptr ? nic : "(null)", xml, state, {}});
}

// Copies the whole structure, so info has to point to a valid one during the call. The doc text
// stays empty.
void OnInfo(char* mac, char* ip, int state, const _deviceInfo* info, void*, const char* nic)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Reports.push_back({false, mac, ip, nic != nullptr ? nic : "(null)", "", state, *info});
}

// Swapping hands over the entries and leaves the list empty in one step under the lock. Tests use
// it both to read reports and to throw away those they don't care about; a second call in a row
// returns nothing.
std::vector<Report> TakeReports()
{
    std::lock_guard<std::mutex> g(g_Lock);
    std::vector<Report> out;
    out.swap(g_Reports);
    return out;
}

// Puts the test in the place of the search thread: it feeds answers, sets the clock and triggers
// ageing in its own order, so the results don't depend on timing. It also opens up the socket
// functions and the members that the socket tests need.
class CManualUniview : public CUNIVIEWDevSearch {
public:
    // Done in this destructor, while the overrides of this class are still in force; once the base
    // destructor runs, virtual calls no longer reach them.
    ~CManualUniview() { StopThreadForExit(); }
    bool Search_StartAuto() override
    {
        BeginRun();  // no thread: the test feeds the answers
        return true;
    }
    void Feed(const char* nic, const std::string& text)
    {
        // At most 8192 bytes are copied into 8193 zeroed ones, so a zero byte follows the text. It
        // is a fresh writable copy for each call, as a receive buffer would be.
        std::vector<char> buf(8193, 0);
        std::memcpy(buf.data(), text.data(), text.size() < 8192 ? text.size() : 8192);
        ParseReply(nic, buf.data(), static_cast<int>(text.size()));
    }
    // Sets the clock against which the age of a device is measured. It has to be set before Feed
    // to decide when a device was heard, and before Age to decide how old it is by then.
    void SetTick(int t) { m_TickCount.Exchange(t); }
    void Age() { CheckDevTimeout(); }
    using CUNIVIEWDevSearch::OpenSearchSocket;
    using CUNIVIEWDevSearch::CloseSearchSocket;
    // The value is -1 while no socket is open.
    int Socket() const { return m_Socket; }
    // Has to come before OpenSearchSocket, which binds to this port. Tests choose a free one so
    // that they don't depend on the searcher's own port being available.
    void SetLocalPort(uint16_t port) { m_LocalPort = port; }
    // Only raises the flag, without stopping anything, so a test can see how OpenSearchSocket
    // behaves in the middle of a shutdown.
    void Quit() { m_bQuit.store(true); }
};

// Gives each test a started searcher without a thread and with both callbacks set, so each event
// arrives twice.
class UniviewMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TakeReports();
        // The last argument is the limit on the number of devices; 100 is far above what these
        // tests feed. UniviewLimit passes 0 to reach it.
        s.Search_Start(1, OnXml, OnInfo, nullptr, 100);
    }
    void TearDown() override
    {
        // The search is stopped before it is uninitialised, and the list is emptied last, so a
        // report made on the way down cannot leak into the next test.
        s.Search_Stop(1);
        s.Search_UnInit();
        TakeReports();
    }
    CManualUniview s;
};

TEST_F(UniviewMapTest, ReportCarriesTheUniviewValuesInBothForms)
{
    s.Feed("e1", Answer(kStdScopes, "http://10.99.1.11:8080/onvif/device_service"));
    const std::vector<Report> r = TakeReports();
    // One answer gives two reports, first the XML form and then the structure. Other tests here
    // rely on that order when they read r[1] for the structure.
    ASSERT_EQ(r.size(), 2u);
    ASSERT_TRUE(r[0].xml);
    ASSERT_FALSE(r[1].xml);
    for (const Report& x : r) {
        EXPECT_EQ(x.mac, "48:ea:63:1a:2b:3c");
        EXPECT_EQ(x.ip, "10.99.1.11");
        EXPECT_EQ(x.nic, "e1");
        EXPECT_EQ(x.state, 1);
    }

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(r[0].doc.c_str()), tinyxml2::XML_SUCCESS) << r[0].doc;
    tinyxml2::XMLElement* root = doc.FirstChildElement("multicastSearchResult");
    ASSERT_NE(root, nullptr);
    tinyxml2::XMLElement* ipAddr = root->FirstChildElement("tcpIp")->FirstChildElement("ipAddr");
    ASSERT_NE(ipAddr, nullptr);
    ASSERT_NE(ipAddr->FirstChildElement("itemType"), nullptr);
    tinyxml2::XMLElement* item = ipAddr->FirstChildElement("item");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->FirstChildElement("ip")->GetText(), "10.99.1.11");
    // The answer carries no network mask, so the document shows the zero address in its place.
    EXPECT_STREQ(item->FirstChildElement("mask")->GetText(), "0.0.0.0");
    EXPECT_EQ(item->NextSiblingElement("item"), nullptr);  // no second address
    tinyxml2::XMLElement* port = root->FirstChildElement("port");
    EXPECT_STREQ(port->FirstChildElement("dataPort")->GetText(), "8080");
    // The document repeats the port from the URL as the HTTP port, whereas the structure below has
    // it only in dataPort and leaves httpPort at 0. Receivers of the two forms therefore see
    // different values.
    EXPECT_STREQ(port->FirstChildElement("httpPort")->GetText(), "8080");
    tinyxml2::XMLElement* info = root->FirstChildElement("productInfo");
    EXPECT_STREQ(info->FirstChildElement("mac")->GetText(), "48:ea:63:1a:2b:3c");
    EXPECT_STREQ(info->FirstChildElement("productSeries")->GetText(), "UNIVIEW");
    EXPECT_STREQ(info->FirstChildElement("productSeries")->Attribute("type"), "productSeries");
    EXPECT_STREQ(info->FirstChildElement("devName")->GetText(), "IPCamera");
    // The report shows the fixed model name, although the answer's hardware scope names another
    // one. The parser does keep that one in the record, but it doesn't get into either form of the
    // report.
    EXPECT_STREQ(info->FirstChildElement("productModel")->GetText(), "UNIVIEW");
    EXPECT_STREQ(info->FirstChildElement("productModel")->Attribute("factoryName"), "");
    // GetText returns the same string for plain text and CDATA, so the raw document is searched to
    // see that the CDATA form was used.
    EXPECT_NE(r[0].doc.find("<devName><![CDATA[IPCamera]]></devName>"), std::string::npos);
    EXPECT_NE(r[0].doc.find("<![CDATA[UNIVIEW]]>"), std::string::npos);

    const _deviceInfo& d = r[1].info;
    EXPECT_STREQ(d.mac, "48:ea:63:1a:2b:3c");
    EXPECT_STREQ(d.devName, "IPCamera");
    EXPECT_STREQ(d.productSeries, "UNIVIEW");
    EXPECT_STREQ(d.productModel, "UNIVIEW");
    EXPECT_STREQ(d.factoryName, "");
    EXPECT_STREQ(d.nicName, "e1");
    EXPECT_STREQ(d.softwareVer, "");
    EXPECT_EQ(d.dataPort, 8080);
    EXPECT_EQ(d.httpPort, 0);
    in_addr a{};
    inet_pton(AF_INET, "10.99.1.11", &a);
    // Network byte order, taken as inet_pton gives it, unlike the host order of the stored record.
    EXPECT_EQ(d.ip, a.s_addr);
    EXPECT_EQ(d.mask, 0u);
    EXPECT_EQ(d.route, 0u);
    EXPECT_EQ(d.dns1, 0u);
    EXPECT_EQ(d.dns2, 0u);
}

// A MAC text with markup characters and a control character still gives a well-formed document.
TEST_F(UniviewMapTest, HostileMacTextKeepsTheDocumentWellFormed)
{
    // The hex escape ends at the bracket, which is no hex digit, so it is the single byte 1. The
    // bracket sequence after it is the one that would end a CDATA section early.
    s.Feed("e1", Answer("onvif://x/macaddr/a&amp;b\"c'\x01]]>d", "http://10.99.1.11/"));
    const std::vector<Report> r = TakeReports();
    ASSERT_EQ(r.size(), 2u);
    // The callback gets the text as the device sent it: the entity is not decoded and the control
    // byte is still there.
    EXPECT_EQ(r[1].mac, "a&amp;b\"c'\x01]]>d");
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(r[0].doc.c_str()), tinyxml2::XML_SUCCESS) << r[0].doc;
    // XML 1.0 does not allow the control byte, so the document drops it; the rest must come back
    // unchanged. The entity survives as its five characters, so its ampersand was protected when
    // the document was written. GetText reads only the first text node, so the value also has to
    // be in one piece.
    EXPECT_STREQ(doc.FirstChildElement("multicastSearchResult")
                     ->FirstChildElement("productInfo")
                     ->FirstChildElement("mac")
                     ->GetText(),
                 "a&amp;b\"c']]>d");
}

// Repeats are not filtered: the second answer equals the first and still gives state 3. The third
// comes over another adapter, and its report names that adapter although the stored record keeps
// the first one.
TEST_F(UniviewMapTest, EveryAnswerOfAKnownDeviceIsAChangeReportWithTheAnswersValues)
{
    s.Feed("e1", Answer(kStdScopes, "http://10.99.1.11/"));
    s.Feed("e1", Answer(kStdScopes, "http://10.99.1.11/"));
    s.Feed("e2", Answer(kStdScopes, "http://10.99.2.11:81/"));
    std::vector<std::string> seen;
    // Only the structure form is listed, so each event counts once.
    for (const Report& r : TakeReports())
        if (!r.xml) seen.push_back(std::to_string(r.state) + "@" + r.nic + "/" + r.ip + ":" +
                                   std::to_string(r.info.dataPort));
    EXPECT_EQ(seen, (std::vector<std::string>{"1@e1/10.99.1.11:80", "3@e1/10.99.1.11:80",
                                              "3@e2/10.99.2.11:81"}));
    // The stored record took the address and port; it keeps the adapter it was first heard on.
    _devRecord stored;
    ASSERT_TRUE(s.GetDevice("48:ea:63:1a:2b:3c", stored));
    EXPECT_EQ(stored.port, 81);
    EXPECT_EQ(CForeignSearchSkeleton::IpText(stored.ip), "10.99.2.11");
    EXPECT_STREQ(stored.nicName, "e1");
    EXPECT_EQ(s.GetDeviceCount(), 1u);
}

// Devices without a macaddr scope are told apart by their address: a second one is a new device,
// reported with the empty MAC, and the first one is still there.
TEST_F(UniviewMapTest, DevicesWithoutMacAreKeptApartByAddress)
{
    s.Feed("e1", Answer("onvif://x/hardware/A", "http://10.99.1.21/"));
    s.Feed("e1", Answer("onvif://x/hardware/B", "http://10.99.1.22/"));
    // This answer has no Scopes at all, but its address gives the same map key as the first one,
    // so it is a change of that device and not a third device.
    s.Feed("e1", Answer(nullptr, "http://10.99.1.21/"));
    std::vector<std::string> seen;
    for (const Report& r : TakeReports())
        if (!r.xml) seen.push_back(std::to_string(r.state) + "/" + r.ip + "/'" + r.mac + "'");
    EXPECT_EQ(seen, (std::vector<std::string>{"1/10.99.1.21/''", "1/10.99.1.22/''", "3/10.99.1.21/''"}));
    // The leading blank keeps these keys apart from real MAC texts: scope items are split at
    // blanks, so a macaddr value cannot contain one.
    EXPECT_EQ(s.GetDeviceKeys(), (std::vector<std::string>{" 10.99.1.21", " 10.99.1.22"}));
}

TEST_F(UniviewMapTest, IgnoredAnswersReportNothing)
{
    // Runs the refused rows of the parser's table through the whole path, to show that a refusal
    // leaves both the callbacks and the map alone.
    for (const ParseCase& c : ParseCases()) {
        if (!c.taken) s.Feed("e1", c.text);
    }
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_EQ(s.GetDeviceCount(), 0u);
}

TEST_F(UniviewMapTest, DeviceTenTicksOldIsGone)
{
    // Heard at tick 5, the device is 9 ticks old at tick 14 and stays. At tick 15 it is 10 ticks
    // old and goes, so the limit itself already counts as too old.
    s.SetTick(5);
    s.Feed("e1", Answer(kStdScopes, "http://10.99.1.11/"));
    // Throws away the arrival reports, so the later checks see only what ageing produces.
    TakeReports();
    s.SetTick(14);
    s.Age();
    EXPECT_TRUE(TakeReports().empty());
    s.SetTick(15);
    s.Age();
    const std::vector<Report> r = TakeReports();
    // A removal is reported in both forms as well, and still carries the MAC of the device that
    // has just left the map.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].state, 2);
    EXPECT_EQ(r[1].mac, "48:ea:63:1a:2b:3c");
    EXPECT_EQ(s.GetDeviceCount(), 0u);
}

// Captures the diagnostic lines while it lives.
class LogCapture {
public:
    LogCapture()
    {
        // Level and sink are set outside this object, so both have to be put back when it goes.
        // Two captures alive at once would take the sink from each other.
        CorveltSetLogLevelForTest(0);
        // The sink holds a pointer to this object, so it must be removed before the object goes
        // away. Lines are copied under the lock, as they may arrive from another thread.
        CorveltSetLogSinkForTest([this](const char* line) {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Lines.emplace_back(line);
        });
    }
    ~LogCapture()
    {
        // The sink goes first, so no new line is handed to an object that is being destroyed;
        // after that the usual level comes back.
        CorveltSetLogSinkForTest(nullptr);
        CorveltReloadLogLevelForTest();
    }
    // Finds lines by part of their text and returns copies, in the order they arrived. An empty
    // result means that no captured line contains the text.
    std::vector<std::string> Lines(const std::string& containing)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<std::string> out;
        for (const std::string& l : m_Lines)
            if (l.find(containing) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

TEST(UniviewLimit, OverTheLimitNewKeysAreDroppedWithTheUniviewLine)
{
    TakeReports();
    LogCapture log;
    CManualUniview s;
    s.Search_Start(1, OnXml, OnInfo, nullptr, 1);
    s.Feed("e1", Answer("onvif://x/macaddr/K1", "http://10.0.0.1/"));
    s.Feed("e1", Answer("onvif://x/macaddr/K2", "http://10.0.0.2/"));
    s.Feed("e1", Answer("onvif://x/macaddr/K1", "http://10.0.0.1/"));
    std::vector<std::string> seen;
    for (const Report& r : TakeReports())
        if (!r.xml) seen.push_back(r.mac + "/" + std::to_string(r.state));
    EXPECT_EQ(seen, (std::vector<std::string>{"K1/1", "K1/3"}));
    EXPECT_EQ(log.Lines("======uniview  device Search MaxRecordCount=1, overflow. skip add K2 \r\n").size(), 1u);
    EXPECT_EQ(log.Lines("overflow. skip add K1").size(), 0u);
    s.Search_Stop(1);
    s.Search_UnInit();
}

// ---------------------------------------------------------------------------------------------
// Values, socket, set IP

TEST(UniviewValues, TraitsOfTheSearcher)
{
    CUNIVIEWDevSearch s;
    const ForeignSearchTraits& t = s.Traits();
    EXPECT_STREQ(t.threadName, "#####################Search_UNIVIEWDevice");
    EXPECT_STREQ(t.stopSignature, "bool __cdecl CUNIVIEWDevSearch::Search_StopAuto(void)");
    EXPECT_STREQ(t.sourceFile, "commonlibsrc/dovrel_searchandnotify/univiewdevicesearch");
    EXPECT_EQ(t.threadIntervalMs, 1000u);
    EXPECT_EQ(t.ageLimitOnStart, 10);
    EXPECT_EQ(t.recvWaitMs, 5000u);
    EXPECT_EQ(t.windowMs, 5000u);
    EXPECT_EQ(t.recvBufferSize, 8192);
    EXPECT_TRUE(t.textAnswers);
    EXPECT_TRUE(t.windowStopsOnQuit);
    EXPECT_EQ(t.ageTicks, 10);
    EXPECT_EQ(t.limitRule, FOREIGN_LIMIT_NEW_WHILE_FEWER);
    EXPECT_EQ(t.knownRule, FOREIGN_KNOWN_COPY);
    EXPECT_FALSE(t.clearDevListEmptiesMap);
    EXPECT_STREQ(t.overflowLinePrefix, "======uniview  device");
    EXPECT_STREQ(t.productSeries, "UNIVIEW");
    EXPECT_STREQ(t.fixedModel, "UNIVIEW");
    EXPECT_STREQ(t.defaultFactoryName, "");
    EXPECT_FALSE(s.Search_Unsupported(nullptr));
}

int IntOption(int sock, int level, int name)
{
    // Stays -1 if the call fails, which cannot be mistaken for the 0 or 1 that the tests expect of
    // a flag.
    int v = -1;
    socklen_t len = sizeof v;
    if (getsockopt(sock, level, name, &v, &len) != 0) return -1;
    return v;
}

// Binds to port 0, which makes the kernel choose a free port, reads the choice back and closes the
// socket so that the searcher can bind there.
uint16_t FreeUdpPort()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

TEST(UniviewSocket, BoundToAnyAddressOnTheAnswerPortWithBroadcastAndNonBlocking)
{
    CManualUniview s;
    const uint16_t port = FreeUdpPort();
    s.SetLocalPort(port);
    // The address passed in is that of the adapter; the checks below show that the socket is bound
    // to any address all the same.
    ASSERT_EQ(s.OpenSearchSocket(htonl(INADDR_LOOPBACK), "lo"), 0);
    const int sock = s.Socket();
    ASSERT_GE(sock, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(a.sin_port), port);
    EXPECT_EQ(IntOption(sock, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(IntOption(sock, SOL_SOCKET, SO_BROADCAST), 1);
    EXPECT_EQ(IntOption(sock, SOL_SOCKET, SO_REUSEPORT), 0);
    // Linux sets this option by default, and a socket then also gets multicast for groups that
    // other sockets on the host have joined. With 0 it gets only those it joined itself.
    EXPECT_EQ(IntOption(sock, IPPROTO_IP, IP_MULTICAST_ALL), 0);
    EXPECT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(sock, F_GETFD) & FD_CLOEXEC);
    s.CloseSearchSocket();
    EXPECT_EQ(s.Socket(), -1);
    // The number was saved before the close, because Socket() no longer returns it. fcntl failing
    // on it shows that the descriptor was really closed and not merely forgotten.
    EXPECT_EQ(fcntl(sock, F_GETFD), -1);  // closed
}

TEST(UniviewSocket, BindFailureAndQuittingLeaveNoSocket)
{
    CManualUniview s;
    // The port is held by a socket without SO_REUSEADDR: the bind fails.
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 and the any address, both from the zeroed structure: the kernel picks the port, and
    // the holder occupies it on each local address, so it collides with the searcher's bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    s.SetLocalPort(ntohs(a.sin_port));
    // A failed bind returns -1 and must leave the member at -1 as well, so that a half-prepared
    // socket is not used later.
    EXPECT_EQ(s.OpenSearchSocket(htonl(INADDR_LOOPBACK), "lo"), -1);
    EXPECT_EQ(s.Socket(), -1);
    close(holder);

    s.SetLocalPort(FreeUdpPort());
    s.Quit();
    // While quitting, the call returns 0 although it opens nothing. Success therefore doesn't mean
    // that there is a socket; a caller has to look at the socket itself.
    EXPECT_EQ(s.OpenSearchSocket(htonl(INADDR_LOOPBACK), "lo"), 0);
    EXPECT_EQ(s.Socket(), -1);
}

// The protocol has no set-IP exchange: the request is refused, not reported as done.
TEST(UniviewSetIP, RefusedAsNotSupported)
{
    LogCapture log;
    CUNIVIEWDevSearch s;
    char key[] = "48:ea:63:1a:2b:3c";
    // Cleared before each call, so ENOTSUP can only come from that call and not from an earlier
    // one.
    errno = 0;
    EXPECT_FALSE(s.SetDevIP(key, "<searchSetIP serialNo=\"48:ea:63:1a:2b:3c\" productSeries=\"UNIVIEW\" "
                                 "password=\"secret\" ipAddr=\"10.0.0.5\"/>"));
    EXPECT_EQ(errno, ENOTSUP);
    errno = 0;
    // Null arguments get the same refusal, so the call doesn't need a valid key or document to
    // give its answer.
    EXPECT_FALSE(s.SetDevIP(nullptr, nullptr));
    EXPECT_EQ(errno, ENOTSUP);
    // The request contains a password, and refusing it must not put that text into any diagnostic
    // line.
    EXPECT_TRUE(log.Lines("secret").empty());
}

}  // namespace
