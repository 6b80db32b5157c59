// The own protocol's device report: the multicastSearchResult document, the _deviceInfo
// record, the factory-name rules, the version texts and the product-series table.
//
// Replies are written byte by byte from the wire table with literal offsets (not the library's
// constants), so a wrong constant shows up here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "devdovrel.h"
#include "xmlhelper.h"

namespace {

// Builds the bytes of one search reply. The buffer starts zeroed and the setters return *this, so
// a test chains just the fields it cares about and the others read as zero. An unset series is
// therefore 0, which the series table maps to ORX_DVR, not to an unknown device.
class Reply {
public:
    explicit Reply(uint32_t version, size_t size = 240) : m_Bytes(size, 0)
    {
        // This copy is not bounds-checked, unlike the setters, so size must be at least 4; the U32
        // calls after it need 12.
        std::memcpy(&m_Bytes[0], "MHED", 4);
        U32(4, version);
        // 2 is the command of a search reply. MalformedInputsBuildNothing overwrites it with 1 and
        // expects the reply to be refused.
        U32(8, 2);
    }
    Reply& U8(size_t off, uint8_t v)
    {
        // at() throws std::out_of_range when a field does not fit, so a setter used on a reply
        // that is too short fails the test instead of writing past the vector. The wider setters
        // all come down to this one.
        m_Bytes.at(off) = v;
        return *this;
    }
    // Low byte first: port 6036 is 0x1794, so 0x94 goes to off and 0x17 to off + 1.
    Reply& U16(size_t off, uint16_t v) { return U8(off, v & 0xFF).U8(off + 1, v >> 8); }
    Reply& U32(size_t off, uint32_t v)
    {
        // Byte i takes bits 8*i and up, whatever the byte order of the host: 0x04010203 is stored
        // as 03 02 01 04.
        for (size_t i = 0; i < 4; ++i) U8(off + i, static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Reply& U64(size_t off, uint64_t v)
    {
        for (size_t i = 0; i < 8; ++i) U8(off + i, static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Raw characters, no terminating zero added (a text may fill its field).
    Reply& Text(size_t off, const std::string& s)
    {
        // Writes exactly s.size() bytes and clears nothing behind them. When a field is set twice,
        // the second text must be at least as long as the first, or the tail of the first stays in
        // the reply.
        for (size_t i = 0; i < s.size(); ++i) U8(off + i, static_cast<uint8_t>(s[i]));
        return *this;
    }
    // The octets go out in reading order, first octet at the lowest offset, which is network byte
    // order. The integer setters above store the other way round.
    Reply& Addr(size_t off, int a, int b, int c, int d)
    {
        return U8(off, a).U8(off + 1, b).U8(off + 2, c).U8(off + 3, d);
    }

    // Field offsets of the search reply.
    Reply& DevName(const std::string& s) { return Text(12, s); }
    // Taking a reference to an array of six makes the compiler refuse an array of another length.
    Reply& Mac(const uint8_t (&m)[6])
    {
        for (size_t i = 0; i < 6; ++i) U8(32 + i, m[i]);
        return *this;
    }
    Reply& Series(uint32_t v) { return U32(64, v); }
    Reply& Type(uint32_t v) { return U32(68, v); }
    Reply& SoftVer(uint32_t v) { return U32(52, v); }
    Reply& BuildDate(uint32_t v) { return U32(56, v); }
    Reply& Beta(uint8_t v) { return U8(96, v); }
    // The three texts lie back to back: suffix 180 to 195, prefix 196 to 211, factory name 212 to
    // 239. The last one ends exactly where a 240-byte reply ends, which is why 240 is the length
    // that decides whether they are read.
    Reply& ModelSuffix(const std::string& s) { return Text(180, s); }
    Reply& ModelPrefix(const std::string& s) { return Text(196, s); }
    Reply& Factory(const std::string& s) { return Text(212, s); }

    const uint8_t* data() const { return m_Bytes.data(); }
    // Signed, like the lengths -1 and 139 that MalformedInputsBuildNothing passes by hand.
    int32_t size() const { return static_cast<int32_t>(m_Bytes.size()); }

private:
    std::vector<uint8_t> m_Bytes;
};

// The leading 00 and the letters show both the zero padding and the upper-case digits of the text
// form "00:1A:2B:3C:4D:5E".
const uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

// Every field set, also those that the older versions do not carry.
Reply FullReply(uint32_t version, size_t size)
{
    Reply r(version, size);
    r.DevName("Front Door").Mac(kMac).U16(38, 6036);
    // Address, mask and route of the first item, in that order.
    r.Addr(40, 192, 168, 1, 10).Addr(44, 255, 255, 255, 0).Addr(48, 192, 168, 1, 1);
    // The build date is a plain decimal number, not packed digits, and series 3 with type 100
    // stays below the limit of 8192 that would turn ORX_NVR into ORX_DVR.
    r.SoftVer(0x04010203).BuildDate(20230115).U16(60, 80).Series(3).Type(100);
    r.U32(72, 0xAB).U32(80, 0x01020304);
    // The boot time is in microseconds: 1700000000123456 is 1700000000 seconds plus a fraction
    // that the document drops. The running time beside it is in seconds.
    r.U64(84, 1700000000123456ULL).U32(92, 3600);
    r.Beta(5).U8(97, 1).U8(98, 2);
    // Two DNS servers, then the second address with its mask. The last of these bytes is 135, so
    // they fit the shortest reply of 140 bytes. The second address has no route, and so its item
    // in the golden document has no route element.
    r.Addr(112, 8, 8, 8, 8).Addr(116, 1, 1, 1, 1).Addr(128, 10, 0, 0, 5).Addr(132, 255, 0, 0, 0);
    // Offsets from 180 on do not exist in a 140-byte reply, where at() would throw. A 239-byte
    // reply skips the texts too, so it is one byte short and has zeros there.
    if (size >= 240) r.ModelSuffix("-16P").ModelPrefix("NVR5").Factory("Acme Corp");
    return r;
}

// Outcome of one BuildDeviceReport call. The tests look at xml and info after checking that
// reported is true.
struct Report {
    bool reported = false;
    std::string xml;
    _deviceInfo info;
};

Report Make(const Reply& r, const char* adapter = "eth0")
{
    Report out;
    // The record is filled with 0xEE first, so a field that BuildDeviceReport forgets to write or
    // to clear shows up as garbage rather than as a lucky zero.
    std::memset(&out.info, 0xEE, sizeof out.info);
    out.reported = CDevDovrel::BuildDeviceReport(r.data(), r.size(), adapter, out.xml, out.info);
    return out;
}

std::string Text(const std::string& xml, const std::string& path)
{
    // Parses the document anew on each call. A missing element is recorded as a failure and the
    // test goes on with "", so an expected "" means that the element is there and empty, not that
    // it is absent.
    CXmlHelper doc(xml);
    std::string out;
    EXPECT_TRUE(doc.GetText(path, out)) << path;
    return out;
}

std::string Attribute(const std::string& xml, const std::string& path, const std::string& name,
                      bool* present = nullptr)
{
    CXmlHelper doc(xml);
    std::string out;
    // Unlike Text, a missing attribute is not a failure here. The caller tells it from an empty
    // one through present, or passes null when the value alone matters.
    const bool ok = doc.GetAttribute(path, name, out);
    if (present != nullptr) *present = ok;
    return out;
}

std::string FactoryName(const Report& rep, bool* present)
{
    return Attribute(rep.xml, "multicastSearchResult/productInfo/productModel", "factoryName",
                     present);
}

// Pins the time zone of the process to UTC for tests that compare bootTime, which is local time,
// and puts the former setting back afterwards.
class UtcTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        m_HadTz = tz != nullptr;
        // The value is copied before setenv runs, because the pointer from getenv may no longer be
        // valid once the environment changes.
        if (m_HadTz) m_OldTz = tz;
        setenv("TZ", "UTC", 1);
        // Makes the C library read TZ again; localtime_r is not required to do that by itself.
        tzset();
    }
    void TearDown() override
    {
        // Unset and empty are kept apart: an unset TZ means the system's default zone, so
        // restoring it as an empty string would leave a different zone for later tests.
        if (m_HadTz) {
            setenv("TZ", m_OldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_HadTz = false;
    std::string m_OldTz;
};

// ---------------------------------------------------------------------------------------------
// Golden documents

// The newest form: every element of the document filled.
const char* const kGolden10008 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<multicastSearchResult>\n"
    "    <types>\n"
    "        <productSeries>\n"
    "            <enum>ORX_DVR</enum>\n"
    "            <enum>ORX_NVR</enum>\n"
    "            <enum>ORX_IPC</enum>\n"
    "            <enum>ORX_MDVR</enum>\n"
    "            <enum>ORX_STORAGE</enum>\n"
    "            <enum>ORX_DECODER</enum>\n"
    "            <enum>ORX_NETKEYBOARD</enum>\n"
    "        </productSeries>\n"
    "    </types>\n"
    "    <tcpIp>\n"
    "        <ipAddr type=\"list\">\n"
    "            <itemType>\n"
    "                <ip/>\n"
    "                <mask/>\n"
    "                <route/>\n"
    "            </itemType>\n"
    "            <item>\n"
    "                <ip>192.168.1.10</ip>\n"
    "                <mask>255.255.255.0</mask>\n"
    "                <route>192.168.1.1</route>\n"
    "            </item>\n"
    "            <item>\n"
    "                <ip>10.0.0.5</ip>\n"
    "                <mask>255.0.0.0</mask>\n"
    "            </item>\n"
    "        </ipAddr>\n"
    "        <dns1>8.8.8.8</dns1>\n"
    "        <dns2>1.1.1.1</dns2>\n"
    "    </tcpIp>\n"
    "    <port>\n"
    "        <dataPort>6036</dataPort>\n"
    "        <httpPort>80</httpPort>\n"
    "    </port>\n"
    "    <productInfo>\n"
    "        <mac>00:1A:2B:3C:4D:5E</mac>\n"
    // Python: time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(1700000000))
    "        <bootTime>2023-11-14 22:13:20</bootTime>\n"
    "        <runningTime unit=\"s\">3600</runningTime>\n"
    "        <softwareVer>4.1.2.3.beta5</softwareVer>\n"
    "        <devName><![CDATA[Front Door]]></devName>\n"
    "        <hardwareVer>1.2.3</hardwareVer>\n"
    "        <softwareBulildDate>20230115</softwareBulildDate>\n"
    "        <kernelVer>000000AB</kernelVer>\n"
    "        <productSeries type=\"productSeries\">ORX_NVR</productSeries>\n"
    "        <productModel factoryName=\"Acme Corp\"><![CDATA[NVR5-16P]]></productModel>\n"
    "        <deviceActivated>1</deviceActivated>\n"
    "        <customerAdminPasswdLevel>2</customerAdminPasswdLevel>\n"
    "    </productInfo>\n"
    "    <productType>100</productType>\n"
    "</multicastSearchResult>\n";

// The oldest form (before 0x10004) of the same bytes: one address, no DNS, no times, no
// activation bytes, no model, the beta byte ignored (major 4 gives three parts and beta3).
const char* const kGolden10003 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<multicastSearchResult>\n"
    "    <types>\n"
    "        <productSeries>\n"
    "            <enum>ORX_DVR</enum>\n"
    "            <enum>ORX_NVR</enum>\n"
    "            <enum>ORX_IPC</enum>\n"
    "            <enum>ORX_MDVR</enum>\n"
    "            <enum>ORX_STORAGE</enum>\n"
    "            <enum>ORX_DECODER</enum>\n"
    "            <enum>ORX_NETKEYBOARD</enum>\n"
    "        </productSeries>\n"
    "    </types>\n"
    "    <tcpIp>\n"
    "        <ipAddr type=\"list\">\n"
    "            <itemType>\n"
    "                <ip/>\n"
    "                <mask/>\n"
    "                <route/>\n"
    "            </itemType>\n"
    "            <item>\n"
    "                <ip>192.168.1.10</ip>\n"
    "                <mask>255.255.255.0</mask>\n"
    "                <route>192.168.1.1</route>\n"
    "            </item>\n"
    "        </ipAddr>\n"
    "        <dns1></dns1>\n"
    "        <dns2></dns2>\n"
    "    </tcpIp>\n"
    "    <port>\n"
    "        <dataPort>6036</dataPort>\n"
    "        <httpPort>80</httpPort>\n"
    "    </port>\n"
    "    <productInfo>\n"
    "        <mac>00:1A:2B:3C:4D:5E</mac>\n"
    "        <bootTime></bootTime>\n"
    "        <runningTime unit=\"s\">0</runningTime>\n"
    "        <softwareVer>4.1.2.beta3</softwareVer>\n"
    "        <devName><![CDATA[Front Door]]></devName>\n"
    "        <hardwareVer>1.2.3</hardwareVer>\n"
    "        <softwareBulildDate>20230115</softwareBulildDate>\n"
    "        <kernelVer>000000AB</kernelVer>\n"
    "        <productSeries type=\"productSeries\">ORX_NVR</productSeries>\n"
    "        <productModel><![CDATA[]]></productModel>\n"
    "        <deviceActivated>0</deviceActivated>\n"
    "        <customerAdminPasswdLevel>0</customerAdminPasswdLevel>\n"
    "    </productInfo>\n"
    "    <productType>100</productType>\n"
    "</multicastSearchResult>\n";

// Compares the whole text, so indentation, element order, the form of empty elements and even the
// spelling softwareBulildDate are fixed. A change to any of these breaks this test though a parser
// might not notice.
TEST_F(UtcTime, GoldenDocumentOfTheNewestForm)
{
    const Report rep = Make(FullReply(0x10008, 240));
    ASSERT_TRUE(rep.reported);
    EXPECT_EQ(rep.xml, kGolden10008);
}

TEST_F(UtcTime, GoldenDocumentOfTheOldestForm)
{
    // Also a 240-byte reply: the version alone decides.
    for (size_t size : {size_t(140), size_t(240)}) {
        // The 240-byte reply carries DNS, times, beta byte, model and factory name, and version
        // 0x10003 must still ignore them, giving the same text as the 140-byte one.
        const Report rep = Make(FullReply(0x10003, size));
        ASSERT_TRUE(rep.reported);
        EXPECT_EQ(rep.xml, kGolden10003) << size;
    }
}

// The version and length steps between the two golden forms, element by element.
TEST_F(UtcTime, FieldsAppearWithTheirVersionAndLength)
{
    // One row per step: items counts the item children of ipAddr, and the texts are what a parser
    // reads from the elements.
    struct Case {
        uint32_t version;
        size_t size;
        int items;
        const char* dns1;
        const char* bootTime;
        const char* running;
        const char* activated;
        const char* model;
        const char* softVer;
    };
    // The rows sit on both sides of each step. 0x10004 brings the second address and DNS, 0x10007
    // the activation bytes and the beta byte, and 0x10008 the two times. The model also needs 240
    // bytes, hence the pair 239 and 240. 300 bytes and 0x20000 show that the limits are minimums,
    // not exact matches.
    const Case cases[] = {
        {0x10003, 240, 1, "", "", "0", "0", "", "4.1.2.beta3"},
        {0x10004, 240, 2, "8.8.8.8", "", "0", "0", "", "4.1.2.beta3"},
        {0x10006, 240, 2, "8.8.8.8", "", "0", "0", "", "4.1.2.beta3"},
        {0x10007, 140, 2, "8.8.8.8", "", "0", "1", "", "4.1.2.3.beta5"},
        {0x10007, 239, 2, "8.8.8.8", "", "0", "1", "", "4.1.2.3.beta5"},
        {0x10007, 240, 2, "8.8.8.8", "", "0", "1", "NVR5-16P", "4.1.2.3.beta5"},
        {0x10008, 140, 2, "8.8.8.8", "2023-11-14 22:13:20", "3600", "1", "", "4.1.2.3.beta5"},
        {0x10008, 300, 2, "8.8.8.8", "2023-11-14 22:13:20", "3600", "1", "NVR5-16P", "4.1.2.3.beta5"},
        {0x20000, 240, 2, "8.8.8.8", "2023-11-14 22:13:20", "3600", "1", "NVR5-16P", "4.1.2.3.beta5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version << std::dec << " len " << c.size);
        const Report rep = Make(FullReply(c.version, c.size));
        ASSERT_TRUE(rep.reported);
        CXmlHelper doc(rep.xml);
        // Counts by element name, so the itemType child that describes the list is not included.
        EXPECT_EQ(doc.CountChildElements("multicastSearchResult/tcpIp/ipAddr", "item"), c.items);
        EXPECT_EQ(Text(rep.xml, "multicastSearchResult/tcpIp/dns1"), c.dns1);
        EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/bootTime"), c.bootTime);
        EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/runningTime"), c.running);
        EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/deviceActivated"), c.activated);
        EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/productModel"), c.model);
        EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/softwareVer"), c.softVer);
        // The record follows the same rules.
        EXPECT_STREQ(rep.info.softwareVer, c.softVer);
        // The record takes the prefix alone while the document joins prefix and suffix, so "NVR5"
        // here goes with "NVR5-16P" above. Both need the version and the length.
        EXPECT_STREQ(rep.info.productModel, c.size >= 240 && c.version >= 0x10007 ? "NVR5" : "");
        EXPECT_EQ(rep.info.dns1 != 0, c.version >= 0x10004);
    }
}

// Sets its own zone instead of using UtcTime, to show that the boot time is converted and not
// merely printed in UTC.
TEST(DevDovrelReport, BootTimeIsLocalTime)
{
    const char* old = std::getenv("TZ");
    // Copied for the same reason as in UtcTime: the setenv below may invalidate the pointer.
    const std::string saved = old ? old : "";
    setenv("TZ", "XYZ-5:30", 1);  // POSIX form: 5 h 30 min east of UTC, no tz database needed
    tzset();
    // The time text is made inside this call, so the zone has to be in force just here.
    const Report rep = Make(FullReply(0x10008, 240));
    // The zone is restored before the first ASSERT, which would leave the function early and let
    // the test zone leak into later tests.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    ASSERT_TRUE(rep.reported);
    // 22:13:20 UTC plus 5:30 is 27:43:20, that is 03:43:20 on the following day, so the date has
    // to move as well.
    EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/bootTime"), "2023-11-15 03:43:20");
}

// ---------------------------------------------------------------------------------------------
// The record

TEST(DevDovrelReport, RecordFieldsOfTheNewestForm)
{
    // The adapter name has 24 characters, more than nicName takes, so the cut is tested along with
    // the other fields.
    const Report rep = Make(FullReply(0x10008, 240), "enp0s31f6-very-long-name");
    ASSERT_TRUE(rep.reported);
    const _deviceInfo& i = rep.info;
    EXPECT_STREQ(i.mac, "00:1A:2B:3C:4D:5E");
    EXPECT_STREQ(i.devName, "Front Door");
    EXPECT_STREQ(i.productSeries, "ORX_NVR");
    EXPECT_STREQ(i.productModel, "NVR5");  // the prefix alone
    EXPECT_STREQ(i.softwareVer, "4.1.2.3.beta5");
    EXPECT_STREQ(i.factoryName, "Acme Corp");
    EXPECT_STREQ(i.nicName, "enp0s31f6-very-");  // 15 characters
    EXPECT_EQ(i.dataPort, 6036);
    EXPECT_EQ(i.httpPort, 80);
    // Addresses as they stand on the wire (network byte order).
    const uint8_t ip[4] = {192, 168, 1, 10}, route[4] = {192, 168, 1, 1}, mask[4] = {255, 255, 255, 0};
    const uint8_t dns1[4] = {8, 8, 8, 8}, dns2[4] = {1, 1, 1, 1};
    // Compares bytes rather than integers, so the check holds on a host of either byte order.
    EXPECT_EQ(std::memcmp(&i.ip, ip, 4), 0);
    EXPECT_EQ(std::memcmp(&i.route, route, 4), 0);
    EXPECT_EQ(std::memcmp(&i.mask, mask, 4), 0);
    EXPECT_EQ(std::memcmp(&i.dns1, dns1, 4), 0);
    EXPECT_EQ(std::memcmp(&i.dns2, dns2, 4), 0);
    // Nothing on the wire feeds this field; it must be cleared, since Make filled it with 0xEE.
    EXPECT_EQ(i.reserved, 0);
    // Every text field is zero from its end to the field's end (the record was filled with 0xEE).
    auto zeroTail = [](const char* field, size_t width) {
        // strnlen stops at the field width, so a field without a zero is not read past its end.
        // Such a field would pass here with k equal to width; the string comparisons above are
        // what check where the text ends.
        for (size_t k = strnlen(field, width); k < width; ++k) {
            if (field[k] != 0) return false;
        }
        return true;
    };
    EXPECT_TRUE(zeroTail(i.mac, sizeof i.mac));
    EXPECT_TRUE(zeroTail(i.devName, sizeof i.devName));
    EXPECT_TRUE(zeroTail(i.productSeries, sizeof i.productSeries));
    EXPECT_TRUE(zeroTail(i.productModel, sizeof i.productModel));
    EXPECT_TRUE(zeroTail(i.softwareVer, sizeof i.softwareVer));
    EXPECT_TRUE(zeroTail(i.factoryName, sizeof i.factoryName));
    EXPECT_TRUE(zeroTail(i.nicName, sizeof i.nicName));
}

TEST(DevDovrelReport, RecordOfTheOldestFormLeavesNewerFieldsZero)
{
    // The reply is long enough to hold the newer fields and has them filled, so the zeros below
    // come from the version rule and not from missing bytes.
    const Report rep = Make(FullReply(0x10003, 240));
    ASSERT_TRUE(rep.reported);
    EXPECT_STREQ(rep.info.productModel, "");
    EXPECT_STREQ(rep.info.factoryName, "");
    EXPECT_EQ(rep.info.dns1, 0u);
    EXPECT_EQ(rep.info.dns2, 0u);
    EXPECT_STREQ(rep.info.softwareVer, "4.1.2.beta3");
}

TEST(DevDovrelReport, FullFieldsAreCutAndZeroEnded)
{
    Reply r = FullReply(0x10008, 240);
    // Fills bytes 12 to 31. A reader that looked for a zero would run on into the MAC at 32; its
    // first byte happens to be 0, but the length must come from the field width all the same.
    r.DevName("ABCDEFGHIJKLMNOPQRST");           // 20 bytes, no zero: the MAC follows
    r.ModelPrefix("PPPPPPPPPPPPPPPP");           // 16 bytes each
    // The suffix field is followed directly by the prefix, so reading too far would append P
    // characters to the S characters.
    r.ModelSuffix("SSSSSSSSSSSSSSSS");
    r.Factory("ABCDEFGHIJKLMNOPQRSTUVWXYZ01");   // 28 bytes, to the end of the reply
    // Overwrites the version set by FullReply. All bits set gives the widest number in each part.
    r.U32(52, 0xFFFFFFFF).Beta(255);
    const Report rep = Make(r);
    ASSERT_TRUE(rep.reported);
    EXPECT_STREQ(rep.info.devName, "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/devName"), "ABCDEFGHIJKLMNOPQRST");
    // Record and document differ on purpose here: the record keeps 15 of the 16 prefix characters
    // so that a zero fits, while the document carries both full fields, 32 characters together.
    EXPECT_STREQ(rep.info.productModel, "PPPPPPPPPPPPPPP");
    EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/productModel"),
              "PPPPPPPPPPPPPPPPSSSSSSSSSSSSSSSS");
    // The same cut for the factory name, 15 characters of 28, and again the attribute in the
    // document has the full text.
    EXPECT_STREQ(rep.info.factoryName, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(FactoryName(rep, nullptr), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01");
    // The longest version text fits the 32-byte field.
    EXPECT_STREQ(rep.info.softwareVer, "255.255.255.255.beta255");
}

// ---------------------------------------------------------------------------------------------
// Factory name

TEST(DevDovrelReport, FactoryNameRules)
{
    struct Case {
        uint32_t series;
        uint32_t version;
        size_t size;
        uint32_t buildDate;
        const char* field;
        const char* expected;  // null: no factoryName attribute, empty record field
    };
    // For series 2 a build date before 20150101 gives "IP Camera" whatever the field says, except
    // QZ_DOME. From that date on the field counts, unless it is empty or exactly "Customer";
    // lower-case "customer" passes. A reply that does not carry the field, by version or by
    // length, gives "IP Camera" too. Other series never get this default: an empty or uncarried
    // field means no attribute.
    const Case cases[] = {
        // IP cameras
        {2, 0x10007, 240, 20141231, "OtherMaker", "IP Camera"},
        {2, 0x10007, 240, 20150101, "OtherMaker", "OtherMaker"},
        {2, 0x10007, 240, 20150101, "", "IP Camera"},
        {2, 0x10007, 240, 20150101, "Customer", "IP Camera"},
        {2, 0x10007, 240, 20150101, "customer", "customer"},
        {2, 0x10007, 240, 20141231, "QZ_DOME", "QZ_DOME"},
        {2, 0x10007, 240, 20150101, "QZ_DOME", "QZ_DOME"},
        {2, 0x10008, 140, 20200101, "", "IP Camera"},
        {2, 0x10003, 240, 20200101, "OtherMaker", "IP Camera"},
        {2, 0x10007, 239, 20200101, "", "IP Camera"},
        // other series take the field as it is
        {3, 0x10007, 240, 20100101, "OtherMaker", "OtherMaker"},
        {3, 0x10007, 240, 20200101, "", nullptr},
        {3, 0x10007, 240, 20200101, "Customer", "Customer"},
        {0, 0x10007, 240, 20200101, "QZ_DOME", "QZ_DOME"},
        {5, 0x10008, 140, 20200101, "", nullptr},
        {8, 0x10006, 240, 20200101, "OtherMaker", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "series " << c.series << " version " << std::hex
                                        << c.version << std::dec << " len " << c.size << " date "
                                        << c.buildDate << " field '" << c.field << "'");
        Reply r(c.version, c.size);
        r.Mac(kMac).Series(c.series).BuildDate(c.buildDate);
        // The field is written just where the reply has room for all of it; the shorter rows have
        // an empty text anyway.
        if (c.size >= 240) r.Factory(c.field);
        const Report rep = Make(r);
        ASSERT_TRUE(rep.reported);
        bool present = false;
        const std::string attr = FactoryName(rep, &present);
        // Absent and empty are different results: an attribute with an empty value would fail
        // here.
        if (c.expected == nullptr) {
            EXPECT_FALSE(present);
            EXPECT_STREQ(rep.info.factoryName, "");
        } else {
            EXPECT_TRUE(present);
            EXPECT_EQ(attr, c.expected);
            // Record and attribute can be compared with the same text because the names in this
            // table have at most 15 characters; a longer one would be cut in the record.
            EXPECT_STREQ(rep.info.factoryName, c.expected);
        }
    }
}

TEST(DevDovrelReport, QzDomeIsHiddenFromVersion10008)
{
    Reply r7(0x10007, 240);
    // The early build date shows that at 0x10007 the name is reported even for an old camera, as
    // in the table above.
    r7.Mac(kMac).Series(2).BuildDate(20100101).Factory("QZ_DOME");
    EXPECT_TRUE(Make(r7).reported);
    Reply r8(0x10008, 240);
    // The same name one version later: the device is not reported at all, rather than reported
    // under another name.
    r8.Mac(kMac).Series(2).Factory("QZ_DOME");
    EXPECT_FALSE(Make(r8).reported);
    // Only the exact text, and only where the reply carries the field.
    r8.Factory("QZ_DOMEX");
    EXPECT_TRUE(Make(r8).reported);
    Reply shortReply(0x10008, 239);
    // The seven characters end at byte 218 and are really in the reply, but with 239 bytes the
    // field does not count as carried, so the name does not hide the device.
    shortReply.Mac(kMac).Series(2).Text(212, "QZ_DOME");
    EXPECT_TRUE(Make(shortReply).reported);
}

// ---------------------------------------------------------------------------------------------
// Version texts

TEST(DevDovrelReport, SoftwareVersionTexts)
{
    struct Case {
        uint32_t version;
        uint32_t softwareVer;
        uint8_t beta;
        const char* expected;
    };
    // From 0x10007 on and with a major number of at least 4, the four bytes are four parts and the
    // separate beta byte follows. Otherwise there are three parts and the low byte is the beta:
    // 0x04010203 at 0x10006 gives 4.1.2.beta3. A beta of 0 adds no suffix.
    const Case cases[] = {
        {0x10007, 0x04010203, 5, "4.1.2.3.beta5"},
        {0x10007, 0x04010203, 0, "4.1.2.3"},
        {0x10006, 0x04010203, 5, "4.1.2.beta3"},
        {0x10003, 0x04010200, 5, "4.1.2"},
        {0x10008, 0x03020100, 0, "3.2.1"},
        {0x10008, 0x03020107, 9, "3.2.1.beta7"},  // major below 4: the low byte is the beta
        {0x10008, 0x03020100, 9, "3.2.1"},
        {0x10007, 0x04000000, 0, "4.0.0.0"},
        {0x10008, 0xFFFFFFFF, 255, "255.255.255.255.beta255"},
        {0x10006, 0xFFFFFFFF, 255, "255.255.255.beta255"},
    };
    for (const Case& c : cases) {
        // The helper is called directly first, so a failure here points at the text rules and one
        // below at the reading of the reply.
        EXPECT_EQ(CDevDovrel::MakeSoftwareVersionText(c.version, c.softwareVer, c.beta), c.expected)
            << std::hex << c.version << " " << c.softwareVer << " " << int(c.beta);
        // The same through a reply, whose beta byte the reader takes only from 0x10007 on.
        Reply r(c.version, 240);
        r.Mac(kMac).Series(3).SoftVer(c.softwareVer).Beta(c.beta);
        const Report rep = Make(r);
        ASSERT_TRUE(rep.reported);
        EXPECT_STREQ(rep.info.softwareVer, c.expected);
    }
}

TEST(DevDovrelReport, HardwareKernelAndBuildDateTexts)
{
    Reply r(0x10008, 140);
    // The low byte FF of the hardware version must not appear in the text, which has three parts.
    // Kernel version 171 is 0xAB, padded to eight digits.
    r.Mac(kMac).Series(3).U32(80, 0x010203FF).U32(72, 171).BuildDate(20150101);
    Report rep = Make(r);
    ASSERT_TRUE(rep.reported);
    EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/hardwareVer"), "1.2.3");
    EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/kernelVer"), "000000AB");
    EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/softwareBulildDate"), "20150101");
    // Changes the one field and builds again from the same reply. A value with all eight digits
    // shows that nothing is cut and that the letters are upper case.
    r.U32(72, 0xDEADBEEF);
    rep = Make(r);
    EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/kernelVer"), "DEADBEEF");
}

// ---------------------------------------------------------------------------------------------
// Series table

TEST(DevDovrelReport, SeriesTable)
{
    struct Case {
        uint32_t code;
        const char* name;  // null: not reported
    };
    // 1 and 7 are gaps inside the table and 9 is just past its end. 0x100 has a low byte of 0, so
    // it would come out as ORX_DVR if the code were cut to eight bits.
    const Case cases[] = {
        {0, "ORX_DVR"}, {1, nullptr}, {2, "ORX_IPC"}, {3, "ORX_NVR"}, {4, "ORX_MDVR"},
        {5, "ORX_DECODER"}, {6, "ORX_STORAGE"}, {7, nullptr}, {8, "ORX_NETKEYBOARD"},
        {9, nullptr}, {0x100, nullptr}, {0xFFFFFFFF, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const char* name = GetProductSeriesName(c.code);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            EXPECT_STREQ(name, c.name);
        }
        // The oldest and a newer form, since an unknown series must suppress the report whatever
        // the version.
        for (uint32_t version : {0x10003u, 0x10008u}) {
            Reply r(version, 240);
            r.Mac(kMac).Series(c.code);
            const Report rep = Make(r);
            EXPECT_EQ(rep.reported, c.name != nullptr);
            // Without a report there is no document to read, and Text would count that as a
            // failure.
            if (!rep.reported) continue;
            EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/productSeries"), c.name);
            EXPECT_STREQ(rep.info.productSeries, c.name);
        }
    }
}

TEST(DevDovrelReport, NvrOfProductType8192OrMoreIsReportedAsDvr)
{
    struct Case {
        uint32_t series;
        uint32_t type;
        const char* name;
    };
    // 8191 and 8192 are the two sides of the limit, and 0xFFFFFFFF shows that the type is compared
    // unsigned. Series 2 and 6 with large types keep their names, so the rule belongs to series 3
    // alone.
    const Case cases[] = {
        {3, 8191, "ORX_NVR"}, {3, 8192, "ORX_DVR"}, {3, 0xFFFFFFFF, "ORX_DVR"},
        {2, 8192, "ORX_IPC"}, {6, 9000, "ORX_STORAGE"},
    };
    for (const Case& c : cases) {
        Reply r(0x10008, 240);
        r.Mac(kMac).Series(c.series).Type(c.type);
        // A copy taken before the call, to compare with the reply afterwards.
        const std::vector<uint8_t> before(r.data(), r.data() + r.size());
        const Report rep = Make(r);
        ASSERT_TRUE(rep.reported);
        EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productInfo/productSeries"), c.name);
        EXPECT_STREQ(rep.info.productSeries, c.name);
        // The type is passed on unchanged and unsigned, 4294967295 for the largest one, even where
        // the series name was replaced.
        EXPECT_EQ(Text(rep.xml, "multicastSearchResult/productType"), std::to_string(c.type));
        // The reply itself keeps the device's own series.
        EXPECT_EQ(std::memcmp(before.data(), r.data(), before.size()), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Untrusted texts stay well formed

bool XmllintAccepts(const std::string& xml, std::string& output)
{
    // mkstemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/devdovrel_reportXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    // A short write counts as failure; xmllint would otherwise judge a cut document.
    const bool written = write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
    close(fd);
    bool ok = false;
    if (written) {
        // xmllint writes its complaints to stderr; they are sent to the pipe so that the caller
        // can print them with the failure.
        const std::string cmd = std::string("xmllint --noout ") + path + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (p != nullptr) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
            // pclose waits for the command and returns its status, so ok needs xmllint to end with
            // exit code 0. Reading to the end of the output first keeps the command from stopping
            // on a closed pipe.
            ok = pclose(p) == 0;
        }
    }
    // Reached on each path once the file exists, also when the write or popen failed.
    unlink(path);
    return ok;
}

TEST(DevDovrelReport, HostileNamesStayWellFormed)
{
    // xmllint is optional. Without it the parser checks below still run, and the test is marked as
    // skipped at its end.
    const bool haveXmllint = std::system("xmllint --version >/dev/null 2>&1") == 0;
    struct Case {
        std::string name;         // devName, at most 20 bytes
        std::string model;        // model prefix, at most 16 bytes
        std::string factory;      // factory name, at most 28 bytes
        std::string nameBack;     // what a parser reads back
        std::string modelBack;
    };
    // "]]>" would end a CDATA section early, so the writer must break it up, also when several
    // follow each other. Quotes and ampersands test the factoryName attribute. Tab and newline are
    // legal in XML and stay, while control characters such as 07 and 1b are not legal and become
    // one '?' each, giving "bell?esc?".
    const Case cases[] = {
        {"a]]>b", "M]]>", "F\"<&>'", "a]]>b", "M]]>"},
        {"]]>]]>]]>", "]]]]>>", "]]>", "]]>]]>]]>", "]]]]>>"},
        {"<![CDATA[x", "</devName>", "&amp;", "<![CDATA[x", "</devName>"},
        {"tab\tnl\nend", "ok", "ok", "tab\tnl\nend", "ok"},
        {std::string("bell\x07" "esc\x1b"), std::string("\x01\x1f"), std::string("f\x02"),
         "bell?esc?", "??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nameBack);
        Reply r(0x10007, 240);
        r.Mac(kMac).Series(3).DevName(c.name).ModelPrefix(c.model).Factory(c.factory);
        const Report rep = Make(r);
        ASSERT_TRUE(rep.reported);
        CXmlHelper doc;
        // Stops here on a parse error, printing the document, because the reads below would say
        // nothing useful.
        ASSERT_TRUE(doc.Parse(rep.xml)) << rep.xml;
        std::string name, model;
        ASSERT_TRUE(doc.GetText("multicastSearchResult/productInfo/devName", name));
        ASSERT_TRUE(doc.GetText("multicastSearchResult/productInfo/productModel", model));
        EXPECT_EQ(name, c.nameBack);
        EXPECT_EQ(model, c.modelBack);
        // Nothing of a name leaks out of its element.
        EXPECT_EQ(doc.CountChildElements("multicastSearchResult/productInfo"), 12);
        if (haveXmllint) {
            std::string output;
            EXPECT_TRUE(XmllintAccepts(rep.xml, output)) << output << rep.xml;
        }
        // The record keeps the device's own bytes.
        EXPECT_EQ(std::string(rep.info.devName), c.name);
    }
    // Placed after the loop so that the other checks have run. A failure recorded before it still
    // counts as a failure.
    if (!haveXmllint) GTEST_SKIP() << "xmllint not installed: checked with tinyxml2 only";
}

TEST(DevDovrelReport, MalformedInputsBuildNothing)
{
    std::string xml;
    // Left uninitialised, as it is read only after the successful call at the end.
    _deviceInfo info;
    Reply r(0x10008, 240);
    r.Mac(kMac).Series(3);
    EXPECT_FALSE(CDevDovrel::BuildDeviceReport(nullptr, 240, "eth0", xml, info));
    // One byte below the shortest accepted reply. The -1 below must be refused as it is, and not
    // pass as a huge unsigned length.
    EXPECT_FALSE(CDevDovrel::BuildDeviceReport(r.data(), 139, "eth0", xml, info));
    EXPECT_FALSE(CDevDovrel::BuildDeviceReport(r.data(), -1, "eth0", xml, info));
    Reply wrong(0x10008, 240);
    wrong.Mac(kMac).Series(3).U32(8, 1);  // a search request, not a reply
    EXPECT_FALSE(CDevDovrel::BuildDeviceReport(wrong.data(), wrong.size(), "eth0", xml, info));
    // One string served all the refused calls, so this shows that none of them left part of a
    // document behind.
    EXPECT_TRUE(xml.empty());
    // A null adapter name gives an empty nicName.
    ASSERT_TRUE(CDevDovrel::BuildDeviceReport(r.data(), r.size(), nullptr, xml, info));
    EXPECT_STREQ(info.nicName, "");
}

}  // namespace
