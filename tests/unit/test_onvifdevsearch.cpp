// The ONVIF searcher's wire texts and its set-IP exchange: the probe byte for byte, tables of
// ProbeMatch answers shaped like real devices' (and malformed and hostile ones), the device
// service requests and answers, the UsernameToken digest against Python's hashlib and zeep,
// and SetDevIP against a loopback device service that records every request.
#include "onvifdevsearch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base64coder.h"
#include "soapxmlhelper.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

std::string FieldText(const char* field, size_t width)
{
    // Record fields are fixed arrays. strnlen stops at the width, so a field filled without a
    // terminator is shown in full instead of being read past its end.
    return std::string(field, strnlen(field, width));
}
// sizeof gives the width only for a real array. Handing in a pointer would compile and silently
// limit the text to the size of a pointer.
#define FIELD(f) FieldText((f), sizeof(f))

// Expects host byte order, the form in which a device record keeps its address: the top byte is
// printed first. The longest result has 15 characters, so the buffer suffices.
std::string IpText(uint32_t hostOrder)
{
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", hostOrder >> 24, (hostOrder >> 16) & 0xFF,
                  (hostOrder >> 8) & 0xFF, hostOrder & 0xFF);
    return text;
}

// A ProbeMatch as devices built on the common SOAP toolkits send it (SOAP-ENV prefix, every
// namespace declared on the envelope).
std::string Match(const std::string& address, const std::string& xaddrs,
                  const std::string& scopes =
                      "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/Profile/Streaming "
                      "onvif://www.onvif.org/hardware/IPC-B140 onvif://www.onvif.org/name/Camera1 "
                      "onvif://www.onvif.org/location/",
                  const std::string& types = "tdn:NetworkVideoTransmitter tds:Device")
{
    // The four parameters are inserted without escaping, so a caller can also place broken text
    // there. Both ONVIF namespaces are declared on the envelope whatever the parameters say. An
    // answer with foreign types and empty scopes is therefore still recognised as ONVIF, which
    // DroppedAnswers relies on.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" "
           "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
           "<SOAP-ENV:Header><wsa:MessageID>uuid:1419d68a-1dd2-11b2-a105-010203040506</wsa:MessageID>"
           "<wsa:RelatesTo>uuid:0A1B2C3D-4E5F-6a7b-8C9D-0E1F2A3B4C5D</wsa:RelatesTo>"
           "<wsa:To SOAP-ENV:mustUnderstand=\"true\">"
           "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
           "<wsa:Action SOAP-ENV:mustUnderstand=\"true\">"
           "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
           "<wsdd:AppSequence InstanceId=\"1\" MessageNumber=\"3\"></wsdd:AppSequence>"
           "</SOAP-ENV:Header><SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch>"
           "<wsa:EndpointReference><wsa:Address>" +
           address +
           "</wsa:Address></wsa:EndpointReference>"
           "<wsdd:Types>" +
           types + "</wsdd:Types><wsdd:Scopes>" + scopes + "</wsdd:Scopes><wsdd:XAddrs>" + xaddrs +
           "</wsdd:XAddrs><wsdd:MetadataVersion>10</wsdd:MetadataVersion>"
           "</wsdd:ProbeMatch></wsdd:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The last dash group, 00408cde2a1b, is what the parser takes as the device key, so many
// expectations below repeat it.
const char kUuid[] = "urn:uuid:4509a4c5-1d44-4b31-a5a0-00408cde2a1b";
const char kService[] = "http://192.168.1.20/onvif/device_service";

// Gathers the return value and both outputs of one ParseAnswer call. mapKey is kept apart from
// record.key because it may be longer: 127 characters against 63.
struct Parsed {
    bool taken = false;
    _devRecord record;
    std::string mapKey;
};

// A mask of 0 excludes no vendor, and the default adapter name is a plain one, so a test names
// just what it is about.
Parsed Parse(const std::string& text, unsigned int mask = 0, const char* nic = "eth0")
{
    Parsed p;
    p.taken = COnvifDevSearch::ParseAnswer(text.c_str(), nic, mask, p.record, p.mapKey);
    return p;
}

// Runs `script` with Debian's python3 and the arguments; its standard output.
std::string RunPython(const std::string& script, const std::vector<std::string>& args,
                      int* status = nullptr)
{
    // mkstemp replaces the X characters in place, hence the writable array. The script goes
    // through a file and not through the command line, so its quotes need no shell escaping.
    char path[] = "/tmp/onvif-test-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    // A short write counts as a failure. Running half a script could give a misleading answer,
    // whereas an empty output fails the caller's comparison.
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    std::string out;
    if (written) {
        std::string cmd = std::string("/usr/bin/python3 ") + path;
        // Single quotes protect spaces and shell characters in an argument, but an argument must
        // not contain a single quote itself.
        for (const std::string& a : args) cmd += " '" + a + "'";
        // Error output is merged in, so a Python traceback appears in the failing comparison
        // instead of getting lost.
        cmd += " 2>&1";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            const int st = pclose(p);
            // Set once the interpreter has been started and has ended. If the script cannot be
            // written or started, the variable keeps its old value, so a caller should preset it
            // to something other than 0.
            if (status != nullptr) *status = st;
        }
    }
    unlink(path);
    return out;
}

std::string Base64(const std::string& text)
{
    std::string out;
    CBase64Coder::EncodeToString(reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<unsigned int>(text.size()), out);
    return out;
}

std::string Base64Decode(const std::string& text)
{
    // Decoded data is at most three quarters of the text's length, so this is ample, and the extra
    // 4 keep the buffer non-empty for an empty text.
    std::vector<unsigned char> buf(text.size() + 4);
    // Carries the capacity in and the decoded length out. The returned string is built with that
    // length, so zero bytes in binary data survive.
    unsigned int size = static_cast<unsigned int>(buf.size());
    if (!CBase64Coder::Decode(text, buf.data(), &size)) return "";
    return std::string(reinterpret_cast<char*>(buf.data()), size);
}

// The text of the first element named `name` (any prefix) in an XML text.
std::string ElementText(const std::string& xml, const std::string& name)
{
    // The text group excludes "<" and must be followed directly by a closing tag, so an element
    // with child elements does not match and a leaf of that name further on may be found instead.
    // An empty or self-closing element gives "", an absent one "<missing>", which lets a test tell
    // the two apart.
    std::smatch m;
    const std::regex re("<([A-Za-z0-9_-]+:)?" + name + "(\\s[^>]*)?>([^<]*)</");
    if (std::regex_search(xml, m, re)) return m[3].str();
    if (std::regex_search(xml, std::regex("<([A-Za-z0-9_-]+:)?" + name + "(\\s[^>]*)?/>"))) return "";
    return "<missing>";
}

bool HasElement(const std::string& xml, const std::string& name)
{
    // A space, slash or bracket must follow the name, so GetSystemDateAndTime does not match
    // GetSystemDateAndTimeResponse. Closing tags do not count, because the name or its prefix must
    // come right after "<".
    return std::regex_search(xml, std::regex("<([A-Za-z0-9_-]+:)?" + name + "[\\s/>]"));
}

// ---------------------------------------------------------------------------------------------
// The probe

TEST(OnvifProbe, TextIsOneLineByteForByte)
{
    // The indentation blanks are part of the expected text, while line breaks are not. A change to
    // the template that looks harmless in an XML editor still fails here.
    std::string probe;
    ASSERT_TRUE(COnvifDevSearch::BuildProbe("uuid:0A1B2C3D-4E5F-6a7b-8C9D-0E1F2A3B4C5D", probe));
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
        "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
        "    <s:Header>"
        "        <wsa:MessageID>uuid:0A1B2C3D-4E5F-6a7b-8C9D-0E1F2A3B4C5D</wsa:MessageID>"
        "        <wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
        "        <wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>"
        "    </s:Header>"
        "    <s:Body>"
        "        <Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">"
        "            <Types>dn:NetworkVideoTransmitter</Types>"
        "            <Scopes/>"
        "        </Probe>"
        "    </s:Body>"
        "</s:Envelope>";
    EXPECT_EQ(probe, expected);
    // Already implied by the comparison above, but it names the rule for whoever changes the
    // expected text: no tabs and no line ends.
    EXPECT_EQ(probe.find_first_of("\t\r\n"), std::string::npos);
}

TEST(OnvifProbe, MessageIdIsAFreshUuidText)
{
    // Data1, Data2, Data4 upper case; Data3 lower case; never the same twice.
    const std::regex form("uuid:[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char id[64];
        // Filled with a visible character so that bytes the function leaves untouched would spoil
        // the match. The full text has 41 characters and fits easily.
        std::memset(id, 'x', sizeof id);
        ASSERT_TRUE(COnvifDevSearch::CreateMessageID(id, sizeof id));
        ASSERT_TRUE(std::regex_match(std::string(id), form)) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so 200 entries mean 200 different ids.
    EXPECT_EQ(seen.size(), 200u);
    // The text never runs past a short buffer.
    char small[10];
    std::memset(small, 'x', sizeof small);
    // Ten bytes hold 9 characters and the terminator. Cutting the id is not treated as a failure:
    // the call still returns true.
    ASSERT_TRUE(COnvifDevSearch::CreateMessageID(small, sizeof small));
    EXPECT_EQ(std::strlen(small), 9u);
    EXPECT_EQ(std::string(small, 5), "uuid:");
}

// ---------------------------------------------------------------------------------------------
// Answers

TEST(OnvifAnswer, RealShapedAnswerGivesEveryField)
{
    // The plain case against which the rules below vary. The service address names no port, so 80
    // is filled in. The second address, model and serial number stay empty, as this answer offers
    // nothing for them.
    const Parsed p = Parse(Match(kUuid, kService), 0, "enp3s0");
    ASSERT_TRUE(p.taken);
    EXPECT_EQ(p.mapKey, "00408cde2a1b");
    EXPECT_EQ(FIELD(p.record.key), "00408cde2a1b");
    EXPECT_EQ(IpText(p.record.ip), "192.168.1.20");
    EXPECT_EQ(p.record.port, 80);
    EXPECT_EQ(FIELD(p.record.ip2), "");
    EXPECT_EQ(FIELD(p.record.nicName), "enp3s0");
    EXPECT_EQ(FIELD(p.record.hardware), "IPC-B140");
    EXPECT_EQ(FIELD(p.record.model), "");
    EXPECT_EQ(FIELD(p.record.serialNo), "");
}

TEST(OnvifAnswer, ServiceAddressRules)
{
    struct Case {
        const char* xaddrs;
        const char* ip;
        int port;
        const char* ip2;
    };
    // With three items the first gives the address and the last one the second address, so a later
    // item overwrites an earlier one. Two blanks in a row produce an empty item, which is passed
    // over. A port of 70000 is reduced to 16 bits, 70000 - 65536 = 4464, and a port that is no
    // number falls back to 80.
    const Case cases[] = {
        {"http://192.168.1.20/onvif/device_service", "192.168.1.20", 80, ""},
        {"http://192.168.1.20:8080/onvif/device_service", "192.168.1.20", 8080, ""},
        // A link-local head with a second item: the second item is the address.
        {"http://169.254.3.4/onvif/device_service http://192.168.1.20/onvif/device_service",
         "192.168.1.20", 80, "169.254.3.4"},
        {"http://192.168.1.20/onvif/device_service http://169.254.3.4/onvif/device_service",
         "192.168.1.20", 80, "169.254.3.4"},
        {"http://169.254.3.4:81/onvif/device_service", "169.254.3.4", 81, ""},
        // An IPv6 head leaves address and port 0; a later IPv4 item gives only the second address.
        {"http://[fe80::1]/onvif/device_service http://192.168.1.20/onvif/device_service", "0.0.0.0",
         0, "192.168.1.20"},
        // After a link-local head the next item is taken even when it does not scan.
        {"http://169.254.3.4/a http://[fe80::1]/b", "255.255.255.255", 80, "169.254.3.4"},
        {"http://10.0.0.1/a http://10.0.0.2/b http://10.0.0.3/c", "10.0.0.1", 80, "10.0.0.3"},
        {"http://10.0.0.1/a  http://10.0.0.2/b", "10.0.0.1", 80, "10.0.0.2"},
        {"http://10.0.0.1:70000/a", "10.0.0.1", 70000 & 0xFFFF, ""},
        {"http://10.0.0.1:x/a", "10.0.0.1", 80, ""},
        // Not a dotted quad: the all-ones address (no shortened or octal forms).
        {"http://10.1/a", "255.255.255.255", 80, ""},
        {"http://192.168.1.020/a", "255.255.255.255", 80, ""},
        {"https://10.0.0.1/a", "0.0.0.0", 0, ""},
        {"http://localhost:10101/onvif/device_service", "0.0.0.0", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xaddrs);
        const Parsed p = Parse(Match(kUuid, c.xaddrs));
        // Even an unreadable service address does not drop the device. It is taken with address 0
        // or all ones, so the caller has to be ready for both.
        ASSERT_TRUE(p.taken);
        EXPECT_EQ(IpText(p.record.ip), c.ip);
        EXPECT_EQ(p.record.port, c.port);
        EXPECT_EQ(FIELD(p.record.ip2), c.ip2);
    }
}

TEST(OnvifAnswer, DeviceKeyFromEndpointAddress)
{
    // Address text from the answer and the key expected from it. std::string is needed because one
    // address is built first and used as both.
    struct Case {
        std::string address;
        std::string key;
    };
    const std::string nullGroup = "urn:uuid:4509a4c5-1d44-4b31-a5a0-000000000000";
    // The key is the part behind the last dash, cut to 12 characters: 1234567890abcdef becomes
    // 1234567890ab. When there is no dash, or nothing behind it, the whole address serves as the
    // key.
    const Case cases[] = {
        {kUuid, "00408cde2a1b"},
        {"uuid:c9790c3a-701b-464d-a189-0060351c8ada", "0060351c8ada"},
        {nullGroup, nullGroup},
        {"urn:uuid:a-b-1234567890abcdef", "1234567890ab"},
        // No usable group: the whole address, so that such devices do not share one entry.
        {"uuid:nodashes", "uuid:nodashes"},
        {"urn:uuid:abc-", "urn:uuid:abc-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const Parsed p = Parse(Match(c.address, kService));
        ASSERT_TRUE(p.taken);
        EXPECT_EQ(p.mapKey, c.key);
        // The map key keeps the full text, while the record's field holds 63 characters and the
        // terminator.
        EXPECT_EQ(FIELD(p.record.key), c.key.substr(0, 63));
    }
    // Neither address has a dash group. If both fell back to one common key, the second device
    // would replace the first in a map.
    const Parsed a = Parse(Match("uuid:first", kService));
    const Parsed b = Parse(Match("uuid:second", kService));
    EXPECT_NE(a.mapKey, b.mapKey);
}

TEST(OnvifAnswer, HardwareScope)
{
    struct Case {
        std::string scopes;
        std::string hardware;
    };
    // The value is copied as sent, so %20 is not decoded. An empty hardware scope stays empty and
    // is not filled from the name scope, the first of two hardware scopes wins, and 100 characters
    // are cut to the 63 that fit beside the terminator.
    const Case cases[] = {
        {"onvif://www.onvif.org/name/A onvif://www.onvif.org/hardware/DS-2CD2042WD-I", "DS-2CD2042WD-I"},
        {"onvif://www.onvif.org/hardware/M1065-L%20Mk%20II", "M1065-L%20Mk%20II"},
        {"onvif://www.onvif.org/hardware/ onvif://www.onvif.org/name/A", ""},
        {"onvif://www.onvif.org/name/A", ""},
        {"onvif://www.onvif.org/hardware/" + std::string(100, 'H'), std::string(63, 'H')},
        {"onvif://www.onvif.org/hardware/First onvif://www.onvif.org/hardware/Second", "First"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scopes);
        const Parsed p = Parse(Match(kUuid, kService, c.scopes));
        ASSERT_TRUE(p.taken);
        EXPECT_EQ(FIELD(p.record.hardware), c.hardware);
    }
}

TEST(OnvifAnswer, DroppedAnswers)
{
    // A WS-Discovery target of another kind answers every probe: not an ONVIF camera.
    const std::string wrongType =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
        "xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
        "xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\" "
        "xmlns:pub=\"http://schemas.microsoft.com/windows/pub/2005/07\"><soap:Header>"
        "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
        "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
        "<wsa:MessageID>urn:uuid:6a3b9e1e-9cc3-4b24-8f3e-8ba3e4d1a0f1</wsa:MessageID>"
        "</soap:Header><soap:Body><wsd:ProbeMatches><wsd:ProbeMatch><wsa:EndpointReference>"
        "<wsa:Address>urn:uuid:3d1219c7-0f21-5e9f-a5d8-1c2b3a4d5e6f</wsa:Address>"
        "</wsa:EndpointReference><wsd:Types>wsdp:Device pub:Computer</wsd:Types>"
        "<wsd:XAddrs>http://10.99.2.12:3702/3d1219c7-0f21-5e9f-a5d8-1c2b3a4d5e6f</wsd:XAddrs>"
        "<wsd:MetadataVersion>2</wsd:MetadataVersion></wsd:ProbeMatch></wsd:ProbeMatches>"
        "</soap:Body></soap:Envelope>";
    std::string addressFirst = Match(kUuid, kService);
    // 23 and 24 are the lengths of the opening and closing tag. Removing the first and turning the
    // second into an opening tag leaves the Address element in front of the reference, where the
    // parser must not pick it up.
    addressFirst.replace(addressFirst.find("<wsa:EndpointReference>"), 23, "");
    addressFirst.replace(addressFirst.find("</wsa:EndpointReference>"), 24, "<wsa:EndpointReference>");
    // Apart from the second entry, which the loop skips, each of these must be dropped. The second
    // one is taken because of its namespaces and is tested separately, with and without them.
    const std::string cases[] = {
        wrongType,
        Match(kUuid, kService, "", "wsdp:Device"),  // no ONVIF type, namespace only on tdn/tds
        "",
        "not xml at all",
        "<wsa:EndpointReference><wsa:Address>" + std::string(kUuid) + "</wsa:Address>",  // no XAddrs
        addressFirst,                      // the only Address stands before the reference
        Match("", kService),               // empty endpoint address
        Match(kUuid, ""),                  // empty service addresses
    };
    // The first sample without its ONVIF namespaces is dropped; with them it is an ONVIF device.
    std::string noOnvif = cases[1];
    // The second text ends without a blank because it is the last attribute, directly before the
    // bracket. Both must match Match() to the letter: find() would otherwise return npos and
    // replace() would throw.
    for (const char* ns : {"xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\" ",
                           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""})
        noOnvif.replace(noOnvif.find(ns), std::strlen(ns), "");
    EXPECT_TRUE(Parse(cases[1]).taken) << "ONVIF namespaces make it an ONVIF answer";
    EXPECT_FALSE(Parse(noOnvif).taken);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (i == 1) continue;
        SCOPED_TRACE(i);
        EXPECT_FALSE(Parse(cases[i]).taken) << cases[i];
    }
    _devRecord r;
    std::string key;
    // A null text counts as an answer to drop, not as a precondition the caller has to check.
    EXPECT_FALSE(COnvifDevSearch::ParseAnswer(nullptr, "eth0", 0, r, key));
    // Without Types but with ONVIF scopes: an ONVIF device.
    std::string noTypes = Match(kUuid, kService);
    // 13 is the length of the closing Types tag, so the element disappears whole. The default
    // scopes still contain the ONVIF address, which is enough to accept the answer.
    noTypes.replace(noTypes.find("<wsdd:Types>"),
                    noTypes.find("</wsdd:Types>") + 13 - noTypes.find("<wsdd:Types>"), "");
    EXPECT_TRUE(Parse(noTypes).taken);
}

TEST(OnvifAnswer, VendorExclusion)
{
    struct Case {
        unsigned int mask;
        const char* mark;
        bool dropped;
    };
    // Each bit of the mask switches on its own set of marks, and a mark whose bit is off has no
    // effect: the same text is dropped under 16 and kept under 32. Marks are compared with case,
    // so a spelling in other letters passes. Several bits may be combined, and one hit is enough
    // to drop the answer.
    const Case cases[] = {
        {0, "Dahua", false},          {16, "Dahua", true},          {16, "unique_identifier", true},
        {16, "IP_PTZ_Dome", true},    {16, "dahua", false},         {32, "Dahua", false},
        {32, "HIKVISION", true},      {32, "HIK", true},            {32, "Hik", false},
        {64, "UNIVIEW", true},        {64, "HIKVISION", false},     {128, "A_ONVIF_CAMERA", true},
        {16 | 32 | 64 | 128, "plain", false}, {16 | 64, "UNIVIEW", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mark) + " mask " + std::to_string(c.mask));
        // The mark is placed in the name scope and the hardware scope stays neutral, so the answer
        // is otherwise complete and a drop can be put down to the mark alone.
        const std::string scopes = std::string("onvif://www.onvif.org/name/") + c.mark +
                                   " onvif://www.onvif.org/hardware/IPC";
        EXPECT_EQ(Parse(Match(kUuid, kService, scopes), c.mask).taken, !c.dropped);
    }
    // The mark counts anywhere in the datagram, not only in the scopes.
    EXPECT_FALSE(Parse(Match(kUuid, kService) + "<!-- Dahua -->", 16).taken);
}

TEST(OnvifAnswer, TextsAreCutToTheirFields)
{
    // An endpoint address of more than 127 characters is cut first, so its dash falls away.
    const std::string longAddress = "urn:" + std::string(150, 'x') + "-ABCDEF";
    Parsed p = Parse(Match(longAddress, kService));
    ASSERT_TRUE(p.taken);
    // The address has 4 + 150 + 7 = 161 characters. The cut to 127 happens before the search for
    // the dash, so no dash is left and the cut text itself becomes the key.
    EXPECT_EQ(p.mapKey, longAddress.substr(0, 127));
    EXPECT_EQ(FIELD(p.record.key), longAddress.substr(0, 63));

    // Address text of one item at most 63 characters; second address at most 19.
    p = Parse(Match(kUuid, "http://169." + std::string(70, '1') + "/a http://10.0.0.1/b"));
    ASSERT_TRUE(p.taken);
    // The first item starts with 169. and is treated as link-local although it is no valid
    // address. It therefore moves to the second address, cut to 19 characters, and the next item
    // supplies the main one.
    EXPECT_EQ(FIELD(p.record.ip2), ("169." + std::string(70, '1')).substr(0, 19));
    EXPECT_EQ(IpText(p.record.ip), "10.0.0.1");

    // Service addresses beyond 511 characters are not read.
    const std::string filler(520, 'y');
    p = Parse(Match(kUuid, "http://10.0.0.1/" + filler + " http://10.0.0.2/"));
    ASSERT_TRUE(p.taken);
    // The first item alone is 16 + 520 characters long, so the second one starts beyond the 511
    // that are read and must not show up.
    EXPECT_EQ(FIELD(p.record.ip2), "");

    // The adapter name is cut to its field.
    // (a fresh Parsed: the record's assignment keeps the adapter name)
    const Parsed named = Parse(Match(kUuid, kService), 0, "an-adapter-name-longer-than-sixteen");
    ASSERT_TRUE(named.taken);
    // The field holds 15 characters and a terminator, the same limit Linux sets for an interface
    // name.
    EXPECT_EQ(FIELD(named.record.nicName), std::string("an-adapter-name-longer-than-sixteen").substr(0, 15));
}

TEST(OnvifAnswer, HostileTextsStayInBounds)
{
    // A fixed seed makes the sequence the same in every run, so a failing round can be repeated.
    std::mt19937 rng(20240102);
    // These are the markers the parser searches for, together with separators, numbers and
    // non-UTF-8 bytes. Joined at random they produce tags in the wrong order, repeated, or cut
    // off, which plain random bytes would hardly ever do.
    const std::string pieces[] = {"EndpointReference>", "Address>", "XAddrs>", "<", " ", "-",
                                  "http://", "169.254.1.1", ":", "65535", "1.2.3.4",
                                  "onvif://www.onvif.org/hardware/", "onvif.org", "\xff\xfe", "0"};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            if (rng() % 4 == 0) {
                // About a quarter of the pieces are runs of up to 299 letters, longer than the
                // record's fields, to put pressure on the cuts.
                text += std::string(rng() % 300, static_cast<char>('a' + rng() % 26));
            } else {
                text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
            }
        }
        text = text.substr(0, 8191);
        const Parsed p = Parse(text, rng() % 256);
        // Whether such a text is accepted does not matter here. If it is, the record has to be
        // well formed.
        if (!p.taken) continue;
        // A length below the field's size means that a terminator was found inside the field.
        EXPECT_LT(strnlen(p.record.key, sizeof p.record.key), sizeof p.record.key);
        EXPECT_LT(strnlen(p.record.ip2, sizeof p.record.ip2), sizeof p.record.ip2);
        EXPECT_LT(strnlen(p.record.hardware, sizeof p.record.hardware), sizeof p.record.hardware);
        EXPECT_LE(p.mapKey.size(), 127u);
    }
    // Nothing after the last tags at all.
    for (const char* t : {"EndpointReference>Address>", "EndpointReference>Address>x XAddrs>",
                          "EndpointReference>Address>x XAddrs>http://1.2.3.4:"}) {
        SCOPED_TRACE(t);
        // There is no expectation on the result: the text ends exactly where the parser wants to
        // read on, and the call has to return without reading past the end.
        Parse(t);
    }
    // About the least that is accepted: both address markers, a key with a dash, a service
    // address, and the ONVIF name anywhere in the text. No angle bracket closes a value, so the
    // port has to end at the blank.
    const Parsed tail = Parse("EndpointReference>Address>a-b XAddrs>http://1.2.3.4:99 onvif.org");
    ASSERT_TRUE(tail.taken);
    EXPECT_EQ(tail.record.port, 99);
}

TEST(OnvifAnswer, EventNotificationFilter)
{
    // What counts is the position: the extension element must stand before the closing envelope
    // tag. Behind that tag, or with no such tag at all, the text is not taken for a notification.
    EXPECT_TRUE(COnvifRecvMsg::IsEventNotify(
        "<s:Body><tns1:Extension>x</tns1:Extension></s:Body></s:Envelope>"));
    EXPECT_FALSE(COnvifRecvMsg::IsEventNotify(
        "<s:Envelope>...</s:Envelope><tns1:Extension>x</tns1:Extension>"));
    EXPECT_FALSE(COnvifRecvMsg::IsEventNotify("<tns1:Extension>x</tns1:Extension>"));
    EXPECT_FALSE(COnvifRecvMsg::IsEventNotify(Match(kUuid, kService).c_str()));
    EXPECT_FALSE(COnvifRecvMsg::IsEventNotify(nullptr));
}

TEST(OnvifAnswer, SplitStringKeepsEmptyItems)
{
    std::vector<std::string> items;
    // The number of items is the number of separators plus one: three blanks give four items, the
    // last one empty. An empty text therefore gives one empty item and not an empty list. The same
    // vector is reused below, so each call has to replace its content.
    EXPECT_EQ(COnvifDevSearch::SplitString("a  b ", ' ', items), 0);
    EXPECT_EQ(items, (std::vector<std::string>{"a", "", "b", ""}));
    COnvifDevSearch::SplitString("", ' ', items);
    EXPECT_EQ(items, (std::vector<std::string>{""}));
    COnvifDevSearch::SplitString("one", ' ', items);
    EXPECT_EQ(items, (std::vector<std::string>{"one"}));
}

// ---------------------------------------------------------------------------------------------
// Device service texts

TEST(OnvifDeviceService, MaskToPrefixLength)
{
    const std::pair<const char*, int> cases[] = {
        {"", -1},           {"255.255.255.0", 24}, {"255.255.0.255", 24}, {"255.255.255.255", 32},
        {"0.0.0.0", 0},     {"255.255.254.0", 23}, {"255.255", 16},       {"abc", 0},
        {"128.0.0.0", 1},   {"256.0.0.0", 0},      {"255.255.255.252", 30},
    };
    for (const auto& c : cases) EXPECT_EQ(COnvifDevSearch::MaskToPrefixLength(c.first), c.second) << c.first;
}

// Has no Content-Length, so a test can append any body without having to count it.
const char kOkHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\n\r\n";

std::string Envelope(const std::string& body)
{
    // Declares the prefixes that the answer bodies below use. A body with some other prefix would
    // have to bring its own declaration to be valid XML.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
           "xmlns:ter=\"http://www.onvif.org/ver10/error\">"
           "<SOAP-ENV:Header></SOAP-ENV:Header><SOAP-ENV:Body>" +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string Fault(const std::string& subcode, const std::string& reason)
{
    // Subcode and reason are separate parameters because either of them can reveal refused
    // credentials: AnswerCodes tests one case through the subcode and one through the reason text
    // alone.
    return Envelope("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
                    "<SOAP-ENV:Subcode><SOAP-ENV:Value>" + subcode +
                    "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code><SOAP-ENV:Reason>"
                    "<SOAP-ENV:Text xml:lang=\"en\">" + reason +
                    "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>");
}

TEST(OnvifDeviceService, AnswerCodes)
{
    const std::string ok = Envelope("<tds:SetNetworkInterfacesResponse><tds:RebootNeeded>false"
                                    "</tds:RebootNeeded></tds:SetNetworkInterfacesResponse>");
    struct Case {
        std::string reply;
        int code;
    };
    // The rows fix which rule wins. Refused credentials are recognised whatever the status is,
    // even under 200, and a 401 needs no body. Another fault gives the fault code although its
    // status is 500, whereas a sound answer under status 400 is unusable. An envelope without its
    // XML declaration has a code of its own.
    const Case cases[] = {
        {"", ONVIF_ANSWER_UNUSABLE},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"onvif\"\r\n\r\n",
         ONVIF_ANSWER_NOT_AUTHORIZED},
        {std::string("HTTP/1.1 400 Bad Request\r\n\r\n") + Fault("ter:NotAuthorized", "Sender not Authorized"),
         ONVIF_ANSWER_NOT_AUTHORIZED},
        {std::string(kOkHead) + Fault("ter:Other", "The action requested requires authorization and "
                                                   "the sender could not be authenticated"),
         ONVIF_ANSWER_NOT_AUTHORIZED},
        {std::string("HTTP/1.1 400 Bad Request\r\n\r\n") + ok, ONVIF_ANSWER_UNUSABLE},
        {std::string(kOkHead) + "<html><body>hello</body></html>", ONVIF_ANSWER_UNUSABLE},
        {std::string(kOkHead) + ok.substr(ok.find("<SOAP-ENV:Envelope")), ONVIF_ANSWER_NO_XML},
        {std::string(kOkHead) + ok, ONVIF_ANSWER_OK},
        // A fault for anything but the credentials is a refusal of the request.
        {std::string("HTTP/1.1 500 Internal Server Error\r\n\r\n") +
             Fault("ter:InvalidArgVal", "Invalid IPv4 address"),
         ONVIF_ANSWER_FAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // The preset text would show up in the comparison below if a good answer failed to replace
        // the output. For the other codes the content of xml is left open.
        std::string xml = "stale";
        EXPECT_EQ(COnvifDevSearch::CheckSoapResponse(c.reply.c_str(), xml), c.code);
        if (c.code == ONVIF_ANSWER_OK) {
            // The HTTP head is gone and the text starts at the XML declaration, ready for a
            // parser.
            EXPECT_EQ(xml, ok);
        }
    }
    std::string xml;
    // A null reply is treated like an empty one.
    EXPECT_EQ(COnvifDevSearch::CheckSoapResponse(nullptr, xml), ONVIF_ANSWER_UNUSABLE);
}

std::string ClockAnswer(const std::string& envPrefix, const std::string& tdsPrefix,
                        const std::string& ttPrefix, const std::string& utcInner)
{
    const std::string e = envPrefix, d = tdsPrefix, t = ttPrefix;
    // The local time is given as hour 11 and the UTC time used by the tests as hour 3, so a parser
    // that reads the wrong element produces a different text. The UTC part comes before the local
    // one, which the long-year test depends on.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + e + ":Envelope xmlns:" + e +
           "=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:" + d +
           "=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:" + t +
           "=\"http://www.onvif.org/ver10/schema\"><" + e + ":Body><" + d +
           ":GetSystemDateAndTimeResponse><" + d + ":SystemDateAndTime><" + t +
           ":DateTimeType>NTP</" + t + ":DateTimeType><" + t + ":DaylightSavings>false</" + t +
           ":DaylightSavings><" + t + ":TimeZone><" + t + ":TZ>CST-8</" + t + ":TZ></" + t +
           ":TimeZone>" + utcInner + "<" + t + ":LocalDateTime><" + t + ":Time><" + t +
           ":Hour>11</" + t + ":Hour><" + t + ":Minute>4</" + t + ":Minute><" + t + ":Second>5</" +
           t + ":Second></" + t + ":Time><" + t + ":Date><" + t + ":Year>2024</" + t + ":Year><" +
           t + ":Month>1</" + t + ":Month><" + t + ":Day>2</" + t + ":Day></" + t + ":Date></" +
           t + ":LocalDateTime></" + d + ":SystemDateAndTime></" + d +
           ":GetSystemDateAndTimeResponse></" + e + ":Body></" + e + ":Envelope>";
}

std::string Utc(const std::string& t, const std::string& time, const std::string& date)
{
    // Time and date are passed in as finished XML, so a case can leave out a single part of
    // either.
    return "<" + t + ":UTCDateTime>" + time + date + "</" + t + ":UTCDateTime>";
}

TEST(OnvifDeviceService, DeviceClockInAnyPrefixes)
{
    // Hour, minute, second, month and day are single digits without a leading zero. The expected
    // text 2024-01-02T03:04:05Z therefore also checks the padding to two digits.
    auto fullUtc = [](const std::string& t) {
        return Utc(t,
                   "<" + t + ":Time><" + t + ":Hour>3</" + t + ":Hour><" + t + ":Minute>4</" + t +
                       ":Minute><" + t + ":Second>5</" + t + ":Second></" + t + ":Time>",
                   "<" + t + ":Date><" + t + ":Year>2024</" + t + ":Year><" + t + ":Month>1</" +
                       t + ":Month><" + t + ":Day>2</" + t + ":Day></" + t + ":Date>");
    };
    struct Case {
        std::string xml;
        std::string created;
    };
    // The first three rows differ just in their prefixes, which a device may choose freely. In the
    // row without a Second element the other five values are present, yet nothing may be written:
    // a time that is partly guessed would be worse than none.
    const Case cases[] = {
        {ClockAnswer("s", "tds", "tt", fullUtc("tt")), "2024-01-02T03:04:05Z"},
        {ClockAnswer("SOAP-ENV", "tds", "tt", fullUtc("tt")), "2024-01-02T03:04:05Z"},
        {ClockAnswer("env", "ns1", "ns2", fullUtc("ns2")), "2024-01-02T03:04:05Z"},
        // No UTC time, or a part of it missing: nothing is written (the local time is not used).
        {ClockAnswer("s", "tds", "tt", ""), ""},
        {ClockAnswer("s", "tds", "tt",
                     Utc("tt", "<tt:Time><tt:Hour>3</tt:Hour><tt:Minute>4</tt:Minute></tt:Time>",
                         "<tt:Date><tt:Year>2024</tt:Year><tt:Month>1</tt:Month><tt:Day>2</tt:Day></tt:Date>")),
         ""},
        {"<?xml version=\"1.0\"?><broken", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // ParseSystemDateAndTime reports no success or failure here, so the buffer has to be empty
        // beforehand: an empty text afterwards means that no time was found.
        char created[128] = {0};
        COnvifDevSearch::ParseSystemDateAndTime(c.xml, created);
        EXPECT_EQ(std::string(created), c.created);
    }
    // A year text as long as the device likes stays within the buffer.
    std::string big = ClockAnswer("s", "tds", "tt", fullUtc("tt"));
    // Replaces the four digits behind the bracket. find() returns the first year in the text,
    // which is the UTC one, so the oversized value really reaches the parser.
    big.replace(big.find(">2024<") + 1, 4, std::string(500, '9'));
    char created[128];
    std::memset(created, 0, sizeof created);
    COnvifDevSearch::ParseSystemDateAndTime(big, created);
    // 500 digits are cut to 127 characters, and the last byte of the 128 remains the terminator.
    EXPECT_EQ(std::strlen(created), 127u);
}

TEST(OnvifDeviceService, InterfaceToken)
{
    std::vector<std::string> lines;
    // Level 0 lets every line through to the sink, so the test can also state that a good answer
    // logs nothing.
    CorveltSetLogLevelForTest(0);
    CorveltSetLogSinkForTest([&](const char* line) { lines.push_back(line); });
    std::string token;
    // With several interfaces the first one in the document is chosen.
    EXPECT_TRUE(COnvifDevSearch::ParseInterfaceToken(
        Envelope("<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\">"
                 "<tt:Enabled>true</tt:Enabled></tds:NetworkInterfaces><tds:NetworkInterfaces "
                 "token=\"wlan0\"></tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>"),
        token));
    EXPECT_EQ(token, "eth0");
    // An element without a token attribute still counts as found: the result is true, the token is
    // empty and nothing is logged. The old value "eth0" must not remain.
    EXPECT_TRUE(COnvifDevSearch::ParseInterfaceToken(
        Envelope("<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces>"
                 "</tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>"),
        token));
    EXPECT_EQ(token, "");
    EXPECT_TRUE(lines.empty());
    token = "stale";
    // Without the element the call fails, clears the token and writes one line containing
    // "ASSERT".
    EXPECT_FALSE(COnvifDevSearch::ParseInterfaceToken(Envelope("<tds:Other/>"), token));
    EXPECT_EQ(token, "");
    // The sink refers to the local vector, so it has to be removed before the function can return.
    // That includes the early return of the ASSERT_EQ below, which is why the checks on the lines
    // come after it.
    CorveltSetLogSinkForTest(nullptr);
    CorveltReloadLogLevelForTest();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ASSERT"), std::string::npos);
}

TEST(OnvifDeviceService, SetNetworkInterfacesBody)
{
    std::string fixed, dhcp;
    // The same values are used twice, with just the DHCP switch changed, so that every difference
    // between the bodies comes from that switch.
    COnvifDevSearch::BuildSetNetworkInterfaces(fixed, "10.0.0.9", "255.255.255.0", "false", "eth0");
    COnvifDevSearch::BuildSetNetworkInterfaces(dhcp, "10.0.0.9", "255.255.255.0", "true", "eth0");
    for (const std::string* body : {&fixed, &dhcp}) {
        CSoapXmlHelper doc(*body);
        tinyxml2::XMLElement* set = doc.FindElement(std::string("s:Envelope/s:Body/tds:SetNetworkInterfaces"));
        // A fatal check, because the calls below search inside this element.
        ASSERT_NE(set, nullptr) << *body;
        std::string text;
        EXPECT_TRUE(doc.GetText(set, std::string("tds:InterfaceToken"), text));
        EXPECT_EQ(text, "eth0");
        tinyxml2::XMLElement* ipv4 = doc.FindElement(set, std::string("tds:NetworkInterface/tt:IPv4"));
        ASSERT_NE(ipv4, nullptr);
        EXPECT_TRUE(doc.GetText(ipv4, std::string("tt:Enabled"), text));
        EXPECT_EQ(text, "true");
        // The security fields are there, empty.
        EXPECT_NE(doc.FindElement(std::string("s:Envelope/s:Header/wsse:Security/wsse:UsernameToken/wsse:Nonce")),
                  nullptr);
    }
    EXPECT_EQ(ElementText(fixed, "DHCP"), "false");
    EXPECT_EQ(ElementText(fixed, "Address"), "10.0.0.9");
    EXPECT_EQ(ElementText(fixed, "PrefixLength"), "24");
    EXPECT_EQ(ElementText(dhcp, "DHCP"), "true");
    EXPECT_FALSE(HasElement(dhcp, "Manual"));
    // Manual is the last child of IPv4.
    EXPECT_NE(fixed.find("</tt:Manual>"), std::string::npos);
    // Checks by position in the text that Manual follows Enabled and closes inside IPv4. The order
    // of the children matters to devices that validate against a schema.
    EXPECT_LT(fixed.find("<tt:Enabled>"), fixed.find("<tt:Manual>"));
    EXPECT_LT(fixed.find("</tt:Manual>"), fixed.find("</tt:IPv4>"));
    // Texts from the host are escaped, never markup.
    std::string hostile;
    // Both the address and the token try to break out, one by closing its element and opening
    // another, the other through a quote and a bracket. The mask is a good one and must still give
    // 8.
    COnvifDevSearch::BuildSetNetworkInterfaces(hostile, "1.2.3.4</tt:Address><x>", "255.0.0.0", "false",
                                               "a\"b<c>");
    CSoapXmlHelper doc(hostile);
    EXPECT_EQ(ElementText(hostile, "PrefixLength"), "8");
    EXPECT_FALSE(HasElement(hostile, "x"));
}

TEST(OnvifDeviceService, HttpPostText)
{
    std::string out;
    const std::string body = "<?xml version=\"1.0\"?><a/>";
    // The path is handed over without its leading slash, which the function adds. The body has 21
    // + 4 = 25 characters, the number expected in Content-Length.
    const int n = COnvifDevSearch::BuildHttpPost("onvif/device_service", "10.1.2.3", body.c_str(),
                                                 static_cast<unsigned>(body.size()), "", out);
    EXPECT_EQ(out,
              "POST /onvif/device_service HTTP/1.1\r\nAuthorization: Basic \r\nUser-Agent: Pellmar\r\n"
              "Host: 10.1.2.3\r\nContent-Length: 25\r\n"
              "Content-Type: application/soap+xml; charset=utf-8\r\n\r\n<?xml version=\"1.0\"?><a/>");
    EXPECT_EQ(n, static_cast<int>(out.size()));
    // Without a body both content headers are left out, and the request ends with the blank line.
    COnvifDevSearch::BuildHttpPost("p", "h", nullptr, 0, "QQ==", out);
    EXPECT_EQ(out, "POST /p HTTP/1.1\r\nAuthorization: Basic QQ==\r\nUser-Agent: Pellmar\r\nHost: h\r\n\r\n");
    // A request that does not fit is refused, not cut.
    const std::string huge(9000, 'x');
    // A cut request would carry a wrong Content-Length. The call gives -1 instead and empties the
    // output, which still holds the previous request at this point.
    EXPECT_EQ(COnvifDevSearch::BuildHttpPost("p", "h", huge.c_str(), 9000, "", out), -1);
    EXPECT_TRUE(out.empty());
}

// ---------------------------------------------------------------------------------------------
// UsernameToken

TEST(OnvifDigest, KnownVectors)
{
    // Values computed with Python: base64.b64encode(hashlib.sha1(nonce + created + password)
    // .digest()); the first is the ONVIF programmer's guide example (binary nonce).
    const std::string guideNonce = Base64Decode("LKqI6G/AikKCQrN0zqZFlg==");
    // Confirms the decoding before the value is used. The digest function takes the nonce as a
    // pointer without a length, so binary nonces can be passed only if they contain no zero byte.
    ASSERT_EQ(guideNonce.size(), 16u);
    struct Case {
        std::string nonce, created, password, digest;
    };
    // The password with quotes and angle brackets is hashed as it is: escaping belongs to the XML
    // text and must not reach the digest. The empty creation time shows that the field may be
    // missing without upsetting the result.
    const Case cases[] = {
        {guideNonce, "2010-09-16T07:50:45Z", "userpassword", "tuPHnTkVsKCkmge1NLPppEcEAAD="},
        {"0123456789abcdef0123456789abcdef", "2024-01-02T03:04:05Z", "s3cret", "HiSeafyBla0eQ3uAdaZSIASGUdI="},
        {"ffffffffffffffffffffffffffffffff", "", "p@ss:w\"rd<&>", "NTajiU8OuX+RrC9r1N74jjtzftM="},
    };
    for (const Case& c : cases) {
        // SHA-1 gives 20 bytes, which become 28 Base64 characters; the 29th byte is the
        // terminator.
        char digest[29];
        std::memset(digest, 'x', sizeof digest);
        COnvifDevSearch::CalcPasswordDigest(c.nonce.c_str(), c.created.c_str(), digest, c.password.c_str());
        EXPECT_EQ(std::string(digest), c.digest);
    }
    // 32 characters of nonce text become 44 in Base64, so 45 bytes are the least that will do.
    char encoded[45];
    COnvifDevSearch::Base64Encode("0123456789abcdef0123456789abcdef", encoded);
    EXPECT_EQ(std::string(encoded), "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
}

TEST(OnvifDigest, NoncesAreFreshLowerCaseHex)
{
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        char nonce[33];
        // With the buffer full of 'x', a nonce that is too short or not terminated would fail the
        // match below.
        std::memset(nonce, 'x', sizeof nonce);
        COnvifDevSearch::CreateNonce(nonce);
        ASSERT_TRUE(std::regex_match(std::string(nonce), std::regex("[0-9a-f]{32}"))) << nonce;
        seen.insert(nonce);
    }
    // No nonce may repeat, since the nonce is what makes two digests of the same password and
    // second differ.
    EXPECT_EQ(seen.size(), 2000u);
}

// The security header of a request document: username, digest, nonce text, created.
struct Token {
    std::string user, digest, nonceB64, created, passwordType;
};

Token ReadToken(const std::string& xml)
{
    Token t;
    t.user = ElementText(xml, "Username");
    t.digest = ElementText(xml, "Password");
    t.nonceB64 = ElementText(xml, "Nonce");
    t.created = ElementText(xml, "Created");
    std::smatch m;
    // The type sits in an attribute, which ElementText cannot deliver. If the attribute is
    // missing, passwordType stays empty and the caller's comparison fails.
    if (std::regex_search(xml, m, std::regex("<wsse:Password Type=\"([^\"]*)\""))) t.passwordType = m[1];
    return t;
}

// Checks lines "nonceB64 created digest password" with hashlib; prints "ok" or "bad LINE".
const char kHashlibCheck[] =
    "import base64, hashlib, sys\n"
    "for line in open(sys.argv[1]).read().splitlines():\n"
    "    n, c, d, p = line.split('\\t')\n"
    "    raw = base64.b64decode(n)\n"
    "    want = base64.b64encode(hashlib.sha1(raw + c.encode() + p.encode()).digest()).decode()\n"
    "    ok = want == d and len(raw) == 32 and all(ch in '0123456789abcdef' for ch in raw.decode())\n"
    "    print('ok' if ok else 'bad ' + line)\n";

std::string CheckWithHashlib(const std::vector<Token>& tokens, const std::string& password)
{
    char path[] = "/tmp/onvif-tokens-XXXXXX";
    const int fd = mkstemp(path);
    std::string lines;
    // Tabs separate the fields, so an empty creation time or a password with blanks keeps its
    // place. No field may contain a tab or a line end.
    for (const Token& t : tokens) lines += t.nonceB64 + "\t" + t.created + "\t" + t.digest + "\t" + password + "\n";
    const bool written = fd >= 0 && write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    if (fd >= 0) close(fd);
    // A file that could not be written gives a text that matches no expected output, so the test
    // fails with a reason instead of passing without a check.
    std::string out = written ? RunPython(kHashlibCheck, {path}) : "cannot write";
    unlink(path);
    return out;
}

TEST(OnvifDigest, SecurityHeaderAgreesWithHashlib)
{
    std::vector<Token> tokens;
    // The creation time is taken over as text and not checked: an empty one or "x" is sent and
    // hashed like a proper one.
    for (const char* created : {"2024-01-02T03:04:05Z", "", "x"}) {
        CSoapXmlHelper doc{std::string(ONVIF_GET_NETWORK_INTERFACES)};
        ASSERT_TRUE(COnvifDevSearch::AddSecurityHeader(doc, created, "admin", "s3cret"));
        const Token t = ReadToken(doc.ToString());
        EXPECT_EQ(t.user, "admin");
        EXPECT_EQ(t.created, created);
        // 32 nonce characters encode to 44, and the 20 digest bytes to 28.
        EXPECT_EQ(t.nonceB64.size(), 44u);
        EXPECT_EQ(t.digest.size(), 28u);
        EXPECT_EQ(t.passwordType,
                  "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
                  "#PasswordDigest");
        tokens.push_back(t);
    }
    // A creation time is cut to 63 characters.
    CSoapXmlHelper doc{std::string(ONVIF_GET_NETWORK_INTERFACES)};
    COnvifDevSearch::AddSecurityHeader(doc, std::string(100, '7'), "admin", "s3cret");
    const Token longCreated = ReadToken(doc.ToString());
    // The digest has to cover the cut text and not the original 100 characters. The check below
    // shows this, because it computes with the creation time that was actually sent.
    EXPECT_EQ(longCreated.created, std::string(63, '7'));
    tokens.push_back(longCreated);
    EXPECT_EQ(CheckWithHashlib(tokens, "s3cret"), "ok\nok\nok\nok\n");
}

// zeep's own UsernameToken code (python3-zeep) builds the token from our nonce text and
// creation time; its digest and nonce must be ours.
const char kZeepCheck[] =
    "import datetime, sys\n"
    "from lxml import etree\n"
    "from zeep.wsse.username import UsernameToken\n"
    "user, password, nonce, created = sys.argv[1:5]\n"
    "dt = datetime.datetime.strptime(created, '%Y-%m-%dT%H:%M:%SZ')\n"
    "env = etree.fromstring(b'<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
    "<s:Header/><s:Body/></s:Envelope>')\n"
    "UsernameToken(user, password, use_digest=True, nonce=nonce, created=dt, zulu_timestamp=True).apply(env, {})\n"
    "ns = {'wsse': 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd',\n"
    "      'wsu': 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd'}\n"
    "for tag in ('wsse:Password', 'wsse:Nonce', 'wsu:Created'):\n"
    "    print(env.findtext('.//' + tag, namespaces=ns))\n";

TEST(OnvifDigest, SecurityHeaderAgreesWithZeep)
{
    // Preset to a failure, so the test is skipped, not run on a false assumption, if Python cannot
    // be started at all.
    int status = -1;
    RunPython("import zeep\n", {}, &status);
    if (status != 0) GTEST_SKIP() << "python3-zeep is not installed for /usr/bin/python3";
    for (const char* password : {"s3cret", "userpassword", "p@ss word"}) {
        CSoapXmlHelper doc{std::string(ONVIF_GET_NETWORK_INTERFACES)};
        ASSERT_TRUE(COnvifDevSearch::AddSecurityHeader(doc, "2010-09-16T07:50:45Z", "admin", password));
        const Token t = ReadToken(doc.ToString());
        // zeep encodes the nonce by itself, so it is given the decoded text. Passing the Base64
        // form would encode it twice and change the digest.
        const std::string nonceText = Base64Decode(t.nonceB64);
        ASSERT_EQ(nonceText.size(), 32u);
        const std::string out = RunPython(kZeepCheck, {"admin", password, nonceText, t.created}, &status);
        ASSERT_EQ(status, 0) << out;
        // The script prints password, nonce and creation time, one per line, and the expected text
        // is put together in the same order.
        EXPECT_EQ(out, t.digest + "\n" + t.nonceB64 + "\n" + t.created + "\n") << password;
    }
}

// ---------------------------------------------------------------------------------------------
// Set IP against a loopback device service

// A device service on 127.0.0.1: records every request and answers it with the handler's text,
// then closes the connection.
class SoapPeer {
public:
    using Handler = std::function<std::string(const std::string& request, size_t index)>;

    // Port 0 lets the system choose a free port, which Port() then reports, so tests do not
    // compete for a fixed one.
    explicit SoapPeer(Handler handler, uint16_t port = 0) : m_Handler(std::move(handler))
    {
        m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Allows the port to be bound again while old connections on it are still in TIME_WAIT,
        // which matters when a fixed port is asked for.
        setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // On failure the socket is closed and no thread is started. ok() then returns false and
        // the destructor has nothing to do, so a caller can skip the test.
        if (bind(m_Listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_Listen, 8) != 0) {
            close(m_Listen);
            m_Listen = -1;
            return;
        }
        socklen_t len = sizeof a;
        // Reads back the address the system assigned. With a requested port of 0 this is the only
        // way to learn the number.
        getsockname(m_Listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
        // Started as the last step, from the constructor's body: at that point all members exist
        // and the socket is listening, so the thread finds nothing unfinished.
        m_Thread = std::thread([this] { Loop(); });
    }
    ~SoapPeer()
    {
        // The order matters: set the flag, wait for the thread, then close. Closing the socket
        // first would take it away from a poll() or accept4() still in progress. The wait is
        // usually no longer than the 50 ms of the poll.
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
        if (m_Listen >= 0) close(m_Listen);
    }
    bool ok() const { return m_Listen >= 0; }
    uint16_t Port() const { return m_Port; }
    std::vector<std::string> Requests()
    {
        // Returns a copy made under the lock, as the thread may append to the vector at any time.
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Requests;
    }

private:
    void Loop()
    {
        while (!m_Stop) {
            pollfd p{m_Listen, POLLIN, 0};
            // The timeout exists so that the stop flag is looked at regularly. Timeouts and errors
            // both lead back to the loop's condition.
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const std::string request = ReadRequest(c);
            size_t index;
            {
                // The request is stored before it is answered. Once a client has received its
                // reply or seen the connection close, Requests() is certain to include it, so the
                // tests need no waiting.
                std::lock_guard<std::mutex> g(m_Lock);
                index = m_Requests.size();
                m_Requests.push_back(request);
            }
            // Called without the lock, so a slow handler does not block Requests().
            const std::string reply = m_Handler(request, index);
            size_t sent = 0;
            while (sent < reply.size()) {
                // send() may accept just a part, hence the loop. MSG_NOSIGNAL turns a client that
                // has gone away into an error instead of a signal that would end the test program.
                const ssize_t n = send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            // Closing marks the end of the answer. With an empty reply it is all the client sees,
            // which is how a device that does not answer is played.
            close(c);
        }
    }
    static std::string ReadRequest(int c)
    {
        std::string data;
        for (;;) {
            const size_t head = data.find("\r\n\r\n");
            if (head != std::string::npos) {
                // Stays 0 without a Content-Length header, so such a request is complete at the
                // blank line. The position must lie before the end of the head, so the same words
                // inside a body do not count. 16 is the length of the header's name with colon and
                // blank.
                size_t length = 0;
                const size_t at = data.find("Content-Length: ");
                if (at != std::string::npos && at < head) length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
                // Complete when the head, its 4-byte end mark and the announced body have arrived.
                // A TCP read can stop anywhere, so this is tested anew after each one.
                if (data.size() >= head + 4 + length) return data;
            }
            pollfd p{c, POLLIN, 0};
            // After 5 seconds of silence, what has arrived is returned. The test then fails on an
            // incomplete request instead of hanging.
            if (poll(&p, 1, 5000) <= 0) return data;
            char buf[4096];
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return data;
            data.append(buf, static_cast<size_t>(n));
        }
    }

    Handler m_Handler;
    int m_Listen = -1;
    uint16_t m_Port = 0;
    // Atomic because the destructor writes it while the thread reads it, without taking the lock.
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
    std::mutex m_Lock;
    std::vector<std::string> m_Requests;
};

std::string Http(const std::string& status, const std::string& xml)
{
    // Unlike kOkHead this carries the body's real length, as these replies go over a connection to
    // a client.
    return "HTTP/1.1 " + status + "\r\nServer: gSOAP/2.8\r\nContent-Type: application/soap+xml; "
           "charset=utf-8\r\nContent-Length: " + std::to_string(xml.size()) +
           "\r\nConnection: close\r\n\r\n" + xml;
}

std::string Body(const std::string& request)
{
    const size_t head = request.find("\r\n\r\n");
    return head == std::string::npos ? "" : request.substr(head + 4);
}

std::string Operation(const std::string& request)
{
    // The names cannot be confused with one another, since HasElement compares a whole name. "?"
    // stands for anything else and fails the comparison with the expected order.
    for (const char* op : {"GetSystemDateAndTime", "GetNetworkInterfaces", "SetNetworkInterfaces"})
        if (HasElement(Body(request), op)) return op;
    return "?";
}

// A device that accepts every request: its clock says 2024-01-02T03:04:05Z, its first
// interface is "eth0". `setReply` answers SetNetworkInterfaces.
struct Device {
    // Holds just the XML text, which the handler wraps with status 200. The two members below are
    // complete HTTP replies, so a test can change their status too.
    std::string clock = ClockAnswer("SOAP-ENV", "tds", "tt",
                                    Utc("tt", "<tt:Time><tt:Hour>3</tt:Hour><tt:Minute>4</tt:Minute>"
                                              "<tt:Second>5</tt:Second></tt:Time>",
                                        "<tt:Date><tt:Year>2024</tt:Year><tt:Month>1</tt:Month>"
                                        "<tt:Day>2</tt:Day></tt:Date>"));
    std::string interfaces = Http("200 OK", Envelope("<tds:GetNetworkInterfacesResponse>"
                                                     "<tds:NetworkInterfaces token=\"eth0\"><tt:Enabled>true"
                                                     "</tt:Enabled></tds:NetworkInterfaces>"
                                                     "</tds:GetNetworkInterfacesResponse>"));
    std::string setReply = Http("200 OK", Envelope("<tds:SetNetworkInterfacesResponse><tds:RebootNeeded>"
                                                   "false</tds:RebootNeeded></tds:SetNetworkInterfacesResponse>"));

    SoapPeer::Handler Handler()
    {
        // The handler refers to this object and reads the members on each call. The Device
        // therefore has to outlive the peer, which the tests ensure by declaring it first.
        return [this](const std::string& request, size_t) {
            const std::string op = Operation(request);
            if (op == "GetSystemDateAndTime") return Http("200 OK", clock);
            if (op == "GetNetworkInterfaces") return interfaces;
            if (op == "SetNetworkInterfaces") return setReply;
            return Http("400 Bad Request", "");
        };
    }
};

std::string SetIPRequest(uint16_t port, const std::string& dhcp = "false", const std::string& extra = "")
{
    // The old address is where the request is sent, here the loopback service; ipAddr and maskAddr
    // are the values to be set on the device. The tests look for these attribute texts literally,
    // so a change of spelling or spacing affects them.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><searchSetIP serialNo=\"00408cde2a1b\" "
           "productSeries=\"ONVIF\" userName=\"admin\" password=\"s3cret\" oldIpAddr=\"127.0.0.1\" "
           "ipAddr=\"10.99.1.51\" maskAddr=\"255.255.255.0\" port=\"" + std::to_string(port) +
           "\" dhcpSwitch=\"" + dhcp + "\" " + extra + "/>";
}

// SetDevIP with its standard output and diagnostics (every level) collected.
struct SetIPRun {
    bool result = false;
    // -1 is no errno value, so a run that was not carried out cannot be mistaken for one with
    // error 0.
    int error = -1;
    std::string stdoutText;
    std::vector<std::string> diagnostics;
};

SetIPRun RunSetIP(COnvifDevSearch& searcher, const std::string& xml)
{
    SetIPRun run;
    CorveltSetLogLevelForTest(0);
    // The sink holds a reference to the local run and has to be removed before the function
    // returns.
    CorveltSetLogSinkForTest([&](const char* line) { run.diagnostics.push_back(line); });
    testing::internal::CaptureStdout();
    // The first parameter is passed as writable characters, so a vector is used in place of a
    // string literal.
    std::vector<char> serial = {'k', '\0'};
    // A value nobody else sets. If errno is 0 or 1 afterwards, SetDevIP must have set it, and it
    // was not simply left over.
    errno = 1234;
    run.result = searcher.SetDevIP(serial.data(), xml.c_str());
    // Read immediately after the call, because the capture and log functions below may change
    // errno.
    run.error = errno;
    run.stdoutText = testing::internal::GetCapturedStdout();
    CorveltSetLogSinkForTest(nullptr);
    CorveltReloadLogLevelForTest();
    return run;
}

void ExpectNoSecret(const SetIPRun& run, const std::vector<std::string>& requests)
{
    // Looks for the password in three forms: plain, Base64-encoded together with the user name as
    // HTTP Basic would send it, and Base64-encoded alone. A search for the plain text would miss
    // the other two.
    const std::string secrets[] = {"s3cret", Base64("admin:s3cret"), Base64("s3cret")};
    for (const std::string& s : secrets) {
        EXPECT_EQ(run.stdoutText.find(s), std::string::npos) << run.stdoutText;
        for (const std::string& line : run.diagnostics) EXPECT_EQ(line.find(s), std::string::npos) << line;
        for (const std::string& r : requests) EXPECT_EQ(r.find(s), std::string::npos) << r;
    }
}

TEST(OnvifSetIP, FixedAddressExchange)
{
    Device device;
    SoapPeer peer(device.Handler());
    ASSERT_TRUE(peer.ok());
    COnvifDevSearch searcher;
    const SetIPRun run = RunSetIP(searcher, SetIPRequest(peer.Port()));
    EXPECT_TRUE(run.result);

    const std::vector<std::string> requests = peer.Requests();
    // Fatal, because the requests are accessed by index from here on.
    ASSERT_EQ(requests.size(), 4u);
    // The clock is read before each of the two secured requests, so the creation time is fresh for
    // both and does not depend on how long the first one took.
    const char* order[] = {"GetSystemDateAndTime", "GetNetworkInterfaces", "GetSystemDateAndTime",
                           "SetNetworkInterfaces"};
    std::vector<Token> tokens;
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& r = requests[i];
        EXPECT_EQ(Operation(r), order[i]);
        const std::string body = Body(r);
        // The head is compared in full. The Authorization header is present without credentials,
        // since those travel in the security header of the body, and Host names no port although
        // the service is not on port 80.
        EXPECT_EQ(r.substr(0, r.find("\r\n\r\n") + 4),
                  "POST /onvif/device_service HTTP/1.1\r\nAuthorization: Basic \r\nUser-Agent: Pellmar\r\n"
                  "Host: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n\r\n");
        EXPECT_EQ(body.find('\t'), std::string::npos);
        EXPECT_EQ(body.compare(0, 5, "<?xml"), 0);
        // Requests 1 and 3 are the secured ones. The clock requests between them must go out
        // without a security header, as the time needed for one is not known yet.
        if (i % 2 == 1) {
            const Token t = ReadToken(body);
            EXPECT_EQ(t.user, "admin");
            EXPECT_EQ(t.created, "2024-01-02T03:04:05Z") << "the device's own UTC clock";
            tokens.push_back(t);
        } else {
            EXPECT_FALSE(HasElement(body, "Security"));
        }
    }
    ASSERT_EQ(tokens.size(), 2u);
    // Both tokens have the same creation time and password, so a reused nonce would make them
    // identical.
    EXPECT_NE(tokens[0].nonceB64, tokens[1].nonceB64);
    EXPECT_EQ(CheckWithHashlib(tokens, "s3cret"), "ok\nok\n");

    const std::string set = Body(requests[3]);
    EXPECT_EQ(ElementText(set, "InterfaceToken"), "eth0");
    EXPECT_EQ(ElementText(set, "DHCP"), "false");
    EXPECT_EQ(ElementText(set, "Enabled"), "true");
    EXPECT_EQ(ElementText(set, "Address"), "10.99.1.51");
    EXPECT_EQ(ElementText(set, "PrefixLength"), "24");

    // The trace line shows the request with an empty password, and nothing shows the password.
    EXPECT_EQ(run.stdoutText.compare(0, 32, "#####################szXmlData ="), 0) << run.stdoutText;
    // The password is blanked and the user name stays, so the trace remains useful for finding
    // errors.
    EXPECT_NE(run.stdoutText.find("password=\"\""), std::string::npos) << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("userName=\"admin\""), std::string::npos);
    ExpectNoSecret(run, requests);
}

TEST(OnvifSetIP, DhcpExchangeAndDefaults)
{
    Device device;
    SoapPeer peer(device.Handler());
    ASSERT_TRUE(peer.ok());
    COnvifDevSearch searcher;
    SetIPRun run = RunSetIP(searcher, SetIPRequest(peer.Port(), "true"));
    EXPECT_TRUE(run.result);
    std::vector<std::string> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(ElementText(Body(requests[3]), "DHCP"), "true");
    EXPECT_FALSE(HasElement(Body(requests[3]), "Manual"));

    // Without dhcpSwitch the fixed address is set.
    std::string noDhcp = SetIPRequest(peer.Port());
    // 18 is the length of the whole attribute. Removing it leaves valid XML with the switch
    // missing, which has to mean a fixed address.
    noDhcp.replace(noDhcp.find("dhcpSwitch=\"false\""), 18, "");
    run = RunSetIP(searcher, noDhcp);
    EXPECT_TRUE(run.result);
    requests = peer.Requests();
    // The peer keeps collecting across runs: the second exchange adds four more requests, so its
    // last one has index 7.
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(ElementText(Body(requests[7]), "DHCP"), "false");
    EXPECT_EQ(ElementText(Body(requests[7]), "Address"), "10.99.1.51");

    // A request whose root holds searchSetIP.
    std::string nested = SetIPRequest(peer.Port(), "true");
    // Puts the element one level deeper, under a root of another name; the closing tag follows on
    // the next line.
    nested.replace(nested.find("<searchSetIP"), 12, "<root><searchSetIP");
    nested += "</root>";
    EXPECT_TRUE(RunSetIP(searcher, nested).result);
}

TEST(OnvifSetIP, DefaultPortIs80)
{
    Device device;
    SoapPeer peer(device.Handler(), 80);
    // The port may be in use or reserved for privileged processes. That says nothing about the
    // code under test, so the test is skipped.
    if (!peer.ok()) GTEST_SKIP() << "cannot listen on 127.0.0.1:80 here";
    COnvifDevSearch searcher;
    std::string request = SetIPRequest(80);
    request.replace(request.find("port=\"80\""), 9, "");
    EXPECT_TRUE(RunSetIP(searcher, request).result);
    EXPECT_EQ(peer.Requests().size(), 4u);
}

TEST(OnvifSetIP, RefusedCredentialsSetErrnoOne)
{
    // One searcher serves both exchanges, so the outcome of the first must not influence the
    // second.
    COnvifDevSearch searcher;
    {
        // HTTP 401 to GetNetworkInterfaces: no SetNetworkInterfaces follows.
        Device device;
        // Written out by hand because this reply has an extra header and no body.
        device.interfaces = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"onvif\", "
                            "nonce=\"abc\"\r\nContent-Length: 0\r\n\r\n";
        SoapPeer peer(device.Handler());
        ASSERT_TRUE(peer.ok());
        const SetIPRun run = RunSetIP(searcher, SetIPRequest(peer.Port()));
        EXPECT_FALSE(run.result);
        EXPECT_EQ(run.error, 1);
        const std::vector<std::string> requests = peer.Requests();
        // The clock request and the refused one. After the refusal nothing more may be sent, above
        // all not the change itself.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(Operation(requests[1]), "GetNetworkInterfaces");
        ExpectNoSecret(run, requests);
    }
    {
        // A NotAuthorized fault to SetNetworkInterfaces.
        Device device;
        // Here the refusal comes at the last step, after the other three requests have been
        // answered. It has to lead to the same error number as the earlier one.
        device.setReply = Http("400 Bad Request", Fault("ter:NotAuthorized", "Sender not Authorized"));
        SoapPeer peer(device.Handler());
        ASSERT_TRUE(peer.ok());
        const SetIPRun run = RunSetIP(searcher, SetIPRequest(peer.Port()));
        EXPECT_FALSE(run.result);
        EXPECT_EQ(run.error, 1);
        EXPECT_EQ(peer.Requests().size(), 4u);
    }
}

TEST(OnvifSetIP, OtherFailuresLeaveErrnoZero)
{
    COnvifDevSearch searcher;
    struct Case {
        const char* name;
        std::function<void(Device&)> shape;
        // Shows how far the exchange got: 4 means that the change was sent and its answer
        // rejected, 2 that the run stopped at the interface list.
        size_t requests;
    };
    const Case cases[] = {
        // A fault for the request itself is a failure, not a success.
        {"invalid argument fault",
         [](Device& d) { d.setReply = Http("500 Internal Server Error", Fault("ter:InvalidArgVal", "bad address")); },
         4},
        {"set answer without envelope", [](Device& d) { d.setReply = Http("200 OK", "<html/>"); }, 4},
        {"interfaces answer without xml declaration",
         [](Device& d) {
             d.interfaces = Http("200 OK", "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/"
                                           "soap-envelope\"><SOAP-ENV:Body/></SOAP-ENV:Envelope>");
         },
         2},
        {"device closes without an answer", [](Device& d) { d.interfaces = ""; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        c.shape(device);
        SoapPeer peer(device.Handler());
        ASSERT_TRUE(peer.ok());
        const SetIPRun run = RunSetIP(searcher, SetIPRequest(peer.Port()));
        EXPECT_FALSE(run.result);
        // RunSetIP starts with another value, so the 0 was set on purpose. It lets a caller tell
        // these failures from refused credentials, which give 1.
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(peer.Requests().size(), c.requests);
    }
    // Nobody listening.
    uint16_t closedPort;
    {
        // The peer exists just long enough to be given a free port. Once its scope ends the port
        // is closed, and a connection to it is refused at once.
        SoapPeer gone([](const std::string&, size_t) { return std::string(); });
        closedPort = gone.Port();
    }
    const SetIPRun run = RunSetIP(searcher, SetIPRequest(closedPort));
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.error, 0);
}

TEST(OnvifSetIP, DeviceQuirksStillSendTheRequest)
{
    COnvifDevSearch searcher;
    {
        // No UTC time in the clock answer: the secured requests go out with an empty creation time.
        Device device;
        // The answer is otherwise in order and still holds the local time, which must not be used
        // as a substitute.
        device.clock = ClockAnswer("s", "tds", "tt", "");
        SoapPeer peer(device.Handler());
        ASSERT_TRUE(peer.ok());
        EXPECT_TRUE(RunSetIP(searcher, SetIPRequest(peer.Port())).result);
        const std::vector<std::string> requests = peer.Requests();
        ASSERT_EQ(requests.size(), 4u);
        const Token t = ReadToken(Body(requests[3]));
        EXPECT_EQ(t.created, "");
        // The digest is then computed over an empty creation time, matching the empty element that
        // is sent.
        EXPECT_EQ(CheckWithHashlib({t}, "s3cret"), "ok\n");
    }
    {
        // No interface element: an "ASSERT" line and an empty token.
        Device device;
        // The response element is there but empty, so the answer passes the SOAP check and the
        // missing interface is noticed later, when the token is read.
        device.interfaces = Http("200 OK", Envelope("<tds:GetNetworkInterfacesResponse/>"));
        SoapPeer peer(device.Handler());
        ASSERT_TRUE(peer.ok());
        const SetIPRun run = RunSetIP(searcher, SetIPRequest(peer.Port()));
        EXPECT_TRUE(run.result);
        const std::vector<std::string> requests = peer.Requests();
        ASSERT_EQ(requests.size(), 4u);
        // The change is still sent, with an empty token, and it is left to the device to accept or
        // refuse it.
        EXPECT_EQ(ElementText(Body(requests[3]), "InterfaceToken"), "");
        bool assertLine = false;
        for (const std::string& line : run.diagnostics) assertLine |= line.find("ASSERT") != std::string::npos;
        EXPECT_TRUE(assertLine);
    }
}

TEST(OnvifSetIP, UnusableRequestsSendNothing)
{
    Device device;
    SoapPeer peer(device.Handler());
    ASSERT_TRUE(peer.ok());
    COnvifDevSearch searcher;
    const uint16_t port = peer.Port();
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string r = SetIPRequest(port);
        r.replace(r.find(from), from.size(), to);
        return r;
    };
    struct Case {
        std::string request;
        int error;  // EINVAL: an address field that a fixed address needs is missing
    };
    // The old address has to be a dotted quad. A host name is refused, and so is an address
    // followed by a line break and more text, which would otherwise end up as an extra header in
    // the HTTP request. A port must be a whole number within 16 bits: neither 70000 nor "80x" will
    // do.
    const Case cases[] = {
        {"", 0},
        {"not xml", 0},
        {"<other userName=\"admin\" password=\"s3cret\"/>", 0},
        {replaced("oldIpAddr=\"127.0.0.1\"", "oldIpAddr=\"localhost\""), 0},
        {replaced("oldIpAddr=\"127.0.0.1\"", "oldIpAddr=\"127.0.0.1\r\nX-Injected: 1\""), 0},
        {replaced("maskAddr=\"255.255.255.0\"", ""), EINVAL},
        {replaced("ipAddr=\"10.99.1.51\"", ""), EINVAL},
        {replaced("port=\"" + std::to_string(port) + "\"", "port=\"70000\""), 0},
        {replaced("port=\"" + std::to_string(port) + "\"", "port=\"80x\""), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const SetIPRun run = RunSetIP(searcher, c.request);
        EXPECT_FALSE(run.result);
        EXPECT_EQ(run.error, c.error);
        ExpectNoSecret(run, {});
    }
    // One check for the whole table: the peer was listening all the time, so an empty list means
    // that not even the clock was asked for.
    EXPECT_TRUE(peer.Requests().empty());
    // A request that does not parse is not echoed, since its password cannot be found in it.
    const SetIPRun broken = RunSetIP(searcher, "<searchSetIP password=\"s3cret\"");
    // The trace line still appears, with nothing after the equals sign.
    EXPECT_EQ(broken.stdoutText, "#####################szXmlData = \r\n");
}

TEST(OnvifSetIP, RedactedRequestClearsEveryPasswordAttribute)
{
    // The attribute name is matched in any mix of upper and lower case and at any depth, also in
    // elements that have nothing to do with the request.
    const std::string shown = COnvifDevSearch::RedactedRequest(
        "<root Password=\"a1\"><searchSetIP password=\"b2\" userName=\"u\"/><x><y PASSWORD=\"c3\"/></x></root>");
    for (const char* secret : {"a1", "b2", "c3"}) EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    EXPECT_NE(shown.find("userName=\"u\""), std::string::npos);
    // A null request is shown as an empty text, so the trace line can be written without a test
    // beforehand.
    EXPECT_EQ(COnvifDevSearch::RedactedRequest(nullptr), "");
}

}  // namespace
