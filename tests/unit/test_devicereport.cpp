#include "devicereport.h"
#include "devsearchbase.h"
#include "dovrel_searchandnotifysdk.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// _deviceInfo

TEST(DeviceInfo, InitZeroesEveryField)
{
    _deviceInfo info;
    std::memset(&info, 0xAA, sizeof info);
    _deviceInfo& back = InitDeviceInfo(info);
    EXPECT_EQ(&back, &info);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
    for (size_t i = 0; i < 250; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

std::string RunCapture(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

std::string WriteTemp(const void* data, size_t size)
{
    char name[] = "/tmp/dovrel_devicereport_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return std::string();
    const bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    return ok ? name : std::string();
}

// The host's view of the record: Python's struct module reads the bytes with the published
// layout (little-endian, 252 bytes) and prints each field.
TEST(DeviceInfo, LayoutAsHostReadsIt)
{
    _deviceInfo info;
    std::memset(&info, 0, sizeof info);  // padding too, so the bytes are defined
    CopyFieldText(info.mac, "00:11:22:33:44:55");
    CopyFieldText(info.devName, "camera-1");
    CopyFieldText(info.productSeries, "ORX_IPC");
    CopyFieldText(info.productModel, "M-100");
    CopyFieldText(info.softwareVer, "1.2.3");
    CopyFieldText(info.factoryName, "Pellmar");
    CopyFieldText(info.nicName, "eth0");
    info.dataPort = 0x1234;
    info.httpPort = 80;
    info.ip = 0x0100A8C0;  // 192.168.0.1 in network order
    info.route = 0xFE00A8C0;
    info.mask = 0x00FFFFFF;
    info.dns1 = 0x08080808;
    info.dns2 = 0x04040808;
    const std::string file = WriteTemp(&info, sizeof info);
    ASSERT_FALSE(file.empty());
    const std::string script =
        "import socket,struct,sys\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "f='<64s64s16s16s32s16s16sHHIIIIIH2x'\n"
        "assert struct.calcsize(f)==len(d)==252\n"
        "v=struct.unpack(f,d)\n"
        "t=lambda b:b.split(b'\\0')[0].decode()\n"
        "a=lambda x:socket.inet_ntoa(struct.pack('<I',x))\n"
        "print('|'.join([t(x) for x in v[:7]]+[str(v[7]),str(v[8])]+[a(x) for x in v[9:14]]+[str(v[14])]))\n";
    int status = -1;
    // The script travels in the environment, so no quoting of its text is needed.
    setenv("DOVREL_PY", script.c_str(), 1);
    const std::string got = RunCapture("/usr/bin/python3 -c \"$DOVREL_PY\" " + file, &status);
    unsetenv("DOVREL_PY");
    std::remove(file.c_str());
    ASSERT_EQ(status, 0) << got;
    EXPECT_EQ(got,
              "00:11:22:33:44:55|camera-1|ORX_IPC|M-100|1.2.3|Pellmar|eth0|4660|80|"
              "192.168.0.1|192.168.0.254|255.255.255.0|8.8.8.8|8.8.4.4|0\n");
}

// ---------------------------------------------------------------------------------------------
// Text fields

TEST(CopyFieldText, CutsToWidthMinusOneAndZeroes)
{
    struct Case {
        size_t width;
        const char* src;
        std::string expected;
    };
    const std::string s15(15, 'a'), s16(16, 'b'), s40(40, 'c');
    const Case cases[] = {
        {16, "", ""},
        {16, "abc", "abc"},
        {16, s15.c_str(), s15},
        {16, s16.c_str(), std::string(15, 'b')},
        {16, s40.c_str(), std::string(15, 'c')},
        {16, nullptr, ""},
        {1, "abc", ""},
        {2, "abc", "a"},
    };
    for (const Case& c : cases) {
        char field[32];
        std::memset(field, 0xAA, sizeof field);
        const size_t n = CopyFieldText(field, c.width, c.src);
        EXPECT_EQ(n, c.expected.size()) << c.width << " " << (c.src ? c.src : "(null)");
        EXPECT_EQ(std::string(field), c.expected);
        for (size_t i = c.expected.size(); i < c.width; ++i) EXPECT_EQ(field[i], '\0') << i;
        for (size_t i = c.width; i < sizeof field; ++i) EXPECT_EQ(field[i], '\xAA') << i;
    }
    char untouched[4] = {'x', 'y', 'z', 'w'};
    EXPECT_EQ(CopyFieldText(untouched, 0, "abc"), 0u);
    EXPECT_EQ(untouched[0], 'x');
}

TEST(CopyFieldText, DeviceInfoFieldsTakeWidthMinusOne)
{
    _deviceInfo info;
    InitDeviceInfo(info);
    const std::string longText(100, 'n');
    CopyFieldText(info.devName, longText);
    CopyFieldText(info.productModel, longText);
    CopyFieldText(info.nicName, "a-very-long-adapter-name");
    EXPECT_EQ(std::string(info.devName), std::string(63, 'n'));
    EXPECT_EQ(std::string(info.productModel), std::string(15, 'n'));
    EXPECT_EQ(std::string(info.nicName), "a-very-long-ada");
    EXPECT_EQ(info.softwareVer[0], '\0');  // the neighbours are untouched
    EXPECT_EQ(info.factoryName[0], '\0');
    EXPECT_EQ(info.dataPort, 0);
}

// ---------------------------------------------------------------------------------------------
// Delivery

struct Call {
    int listener;
    char kind;
    std::string mac, ip;
    int state;
    std::string detail;  // XML text, or the record's devName
    std::string nic;
    bool inReport;
};
std::vector<Call> g_Calls;

struct Listener {
    int id;
    bool scribble;  // writes into the texts it receives
};

void XmlCb(char* mac, char* ip, int state, const char* xml, void* user, const char* nic)
{
    auto* l = static_cast<Listener*>(user);
    g_Calls.push_back({l->id, 'x', mac, ip, state, xml, nic ? nic : "(null)", IsInDeviceReport()});
    if (l->scribble) {
        mac[0] = 'Z';
        ip[0] = 'Z';
    }
}

void InfoCb(char* mac, char* ip, int state, const _deviceInfo* info, void* user, const char* nic)
{
    auto* l = static_cast<Listener*>(user);
    g_Calls.push_back(
        {l->id, 'i', mac, ip, state, info->devName, nic ? nic : "(null)", IsInDeviceReport()});
    if (l->scribble) {
        mac[0] = 'Z';
        const_cast<_deviceInfo*>(info)->devName[0] = 'Z';
    }
}

std::string Order(const std::vector<Call>& calls)
{
    std::string s;
    for (const Call& c : calls) s += std::to_string(c.listener) + c.kind + " ";
    return s;
}

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Calls.clear();
        InitDeviceInfo(m_Info);
        CopyFieldText(m_Info.devName, "cam");
    }
    _deviceInfo m_Info;
};

TEST_F(DeliveryTest, EveryHandleInAscendingOrderSkippingNullCallbacks)
{
    Listener l2{2, false}, l5{5, false}, l7{7, false}, l9{9, false};
    SearchHandleMap handles;
    CCritSec lock;
    // Inserted out of order; each handle has another combination of callbacks.
    handles[7] = {7, nullptr, InfoCb, &l7, 1};
    handles[2] = {2, XmlCb, InfoCb, &l2, 1};
    handles[9] = {9, nullptr, nullptr, &l9, 1};
    handles[5] = {5, XmlCb, nullptr, &l5, 1};

    EXPECT_FALSE(IsInDeviceReport());
    ReportToAllHandles(lock, handles, "AABBCC", "10.0.0.7", DEV_STATE_CHANGED, "<doc/>", &m_Info,
                       "eth1");
    EXPECT_FALSE(IsInDeviceReport());
    EXPECT_EQ(Order(g_Calls), "2x 2i 5x 7i ");
    for (const Call& c : g_Calls) {
        EXPECT_EQ(c.mac, "AABBCC");
        EXPECT_EQ(c.ip, "10.0.0.7");
        EXPECT_EQ(c.state, DEV_STATE_CHANGED);
        EXPECT_EQ(c.detail, c.kind == 'x' ? "<doc/>" : "cam");
        EXPECT_EQ(c.nic, "eth1");
        EXPECT_TRUE(c.inReport);
    }
    EXPECT_EQ(handles.size(), 4u);
}

TEST_F(DeliveryTest, ListenersCannotChangeWhatTheNextOneGets)
{
    Listener l1{1, true}, l2{2, false};
    SearchHandleMap handles;
    CCritSec lock;
    handles[1] = {1, XmlCb, InfoCb, &l1, 1};
    handles[2] = {2, XmlCb, InfoCb, &l2, 1};
    ReportToAllHandles(lock, handles, "MAC", "1.2.3.4", DEV_STATE_ONLINE, "<d/>", &m_Info, "e");
    ASSERT_EQ(g_Calls.size(), 4u);
    EXPECT_EQ(g_Calls[1].mac, "MAC");  // 1's info call after its XML call scribbled
    EXPECT_EQ(g_Calls[2].mac, "MAC");
    EXPECT_EQ(g_Calls[2].ip, "1.2.3.4");
    EXPECT_EQ(g_Calls[3].detail, "cam");
    EXPECT_STREQ(m_Info.devName, "cam");
}

TEST_F(DeliveryTest, OneListenerXmlThenInfoEachOnlyWhenSet)
{
    struct Case {
        SearchXmlCallback xml;
        SearchInfoCallback info;
        const char* doc;
        bool withRecord;
        const char* order;
    };
    const Case cases[] = {
        {XmlCb, InfoCb, "<d/>", true, "3x 3i "},
        {nullptr, InfoCb, "<d/>", true, "3i "},
        {XmlCb, nullptr, "<d/>", true, "3x "},
        {nullptr, nullptr, "<d/>", true, ""},
        {XmlCb, InfoCb, nullptr, true, "3i "},  // no document: XML callback skipped
        {XmlCb, InfoCb, "<d/>", false, "3x "},  // no record (XML-only reporters)
    };
    Listener l3{3, false};
    for (const Case& c : cases) {
        g_Calls.clear();
        ReportToListener(c.xml, c.info, &l3, "M", "1.1.1.1", DEV_STATE_OFFLINE, c.doc,
                         c.withRecord ? &m_Info : nullptr, nullptr);
        EXPECT_EQ(Order(g_Calls), c.order);
        for (const Call& call : g_Calls) {
            EXPECT_EQ(call.state, DEV_STATE_OFFLINE);
            EXPECT_EQ(call.nic, "(null)");
            EXPECT_TRUE(call.inReport);
        }
    }
    EXPECT_FALSE(IsInDeviceReport());
}

// ---------------------------------------------------------------------------------------------
// Search-result skeleton

TEST(SearchResultSkeleton, PrintsTheSkeletonInOrder)
{
    CXmlHelper xml;
    CDevSearchBase::BuildSearchResult(xml);
    // Every element holds an (empty) text node. tinyxml2's printer keeps what follows a text
    // node on its line until the element that holds the text closes; then each node starts on
    // a new line, indented by four spaces per level.
    const std::string golden =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<multicastSearchResult><types><productSeries><enum>ORX_IPC</enum>\n"
        "            <enum>ORX_DVR</enum>\n"
        "            <enum>ONVIF</enum>\n"
        "            <enum>HK</enum>\n"
        "            <enum>DH</enum>\n"
        "        </productSeries>\n"
        "    </types>\n"
        "    <tcpIp><ipAddr type=\"list\"></ipAddr>\n"
        "    </tcpIp>\n"
        "    <port></port>\n"
        "    <productInfo></productInfo>\n"
        "</multicastSearchResult>\n";
    const std::string text = xml.ToString();
    EXPECT_EQ(text, golden);

    // The paths the searchers fill are reachable.
    EXPECT_NE(xml.FindElement("multicastSearchResult/tcpIp/ipAddr"), nullptr);
    EXPECT_NE(xml.FindElement("multicastSearchResult/port"), nullptr);
    EXPECT_NE(xml.FindElement("multicastSearchResult/productInfo"), nullptr);

    int status = -1;
    RunCapture("command -v xmllint >/dev/null 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "xmllint is not installed";
    const std::string file = WriteTemp(text.data(), text.size());
    ASSERT_FALSE(file.empty());
    const std::string lint = RunCapture("xmllint --noout " + file + " 2>&1", &status);
    std::remove(file.c_str());
    EXPECT_EQ(status, 0) << lint;
}

}  // namespace
