// Set-IP requests whose address fields are no dotted IPv4 address, for every protocol that
// changes a device over HTTP: the result is false with errno EINVAL, the device's web server
// sees no connection at all, and nothing but the field's name is written anywhere. The same
// request with good addresses reaches the server, so the peer does see what is sent.
//
// The lab is the two-LAN lab of the kit (labkit.h): the library in the host namespace, the web
// server (sim/http_shape_peer.py) in a device namespace on LAN 1.
#include "labkit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "corvelt.h"
#include "dhdevicesearch.h"
#include "hikdevicesearch.h"
#include "onvifdevsearch.h"
#include "specodevicesearch.h"

namespace {

using labkit::CountOf;
using labkit::ReadFile;

const char* const kDeviceIp = "10.99.1.12";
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
    return {{"ipAddr", "10.99.1.50"}, {"maskAddr", "255.255.255.0"}, {"route", labtopo::kHostIp[0]}};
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

class SetIPBadAddressLab : public labkit::LabTest {};

TEST_F(SetIPBadAddressLab, RefusedWithEinvalAndTheServerSeesNothing)
{
    if (access(labtopo::kPython, X_OK) != 0) GTEST_SKIP() << labtopo::kPython << " is needed for the peer";
    const std::string device = AddDevice(1, "d", kDeviceIp);
    ASSERT_FALSE(device.empty());
    const std::string log = Topo().TempDir() + "/peer.log";
    ASSERT_NE(StartPeer(device,
                        {labtopo::kPython, labkit::SimPath("http_shape_peer.py"), "--addr", kDeviceIp, "--port",
                         std::to_string(kPort), "--shape", "length"},
                        log),
              nullptr);

    ASSERT_TRUE(EnterHost());
    CorveltSetTimeScaleForTest(1);  // the good requests' exchanges at their own speed
    ASSERT_TRUE(labkit::WaitListening(kDeviceIp, kPort)) << ReadFile(log);
    // The listener check's own connection, once the peer has written it.
    labkit::WaitFor([&] { return CountOf(ReadFile(log), "CONN ") != 0; });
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
                const labkit::Captured c = labkit::CaptureCall([&] { return RunSetIP(static_cast<Proto>(p), Request(static_cast<Proto>(p), attrs)); });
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
        const labkit::Captured good = labkit::CaptureCall([&] { return RunSetIP(static_cast<Proto>(p), Request(static_cast<Proto>(p), GoodValues())); });
        EXPECT_TRUE(good.result) << good.text;
        const size_t now = CountOf(ReadFile(log), "CONN ");
        EXPECT_GT(now, connections) << ReadFile(log);
        connections = now;
    }
}

}  // namespace
