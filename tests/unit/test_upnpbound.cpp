// The UPnP device map is bounded: a peer that serves descriptions under ever new UDNs fills it up
// to 4096 devices and no further (and, once full, new UDNs' descriptions are not fetched), while
// the devices it holds still update, and room made by the ageing is taken again.
#include "upnpsearch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex g_Lock;
int g_States[4] = {0, 0, 0, 0};

void XmlCb(char*, char*, int state, const char*, void*, const char*)
{
    std::lock_guard<std::mutex> g(g_Lock);
    if (state >= 1 && state <= 3) ++g_States[state];
}

int Count(int state)
{
    std::lock_guard<std::mutex> g(g_Lock);
    return g_States[state];
}

class CManualUpnp : public CUPNPSearch {
public:
    ~CManualUpnp() { StopThreadForExit(); }
    bool Search_StartAuto() override
    {
        BeginRun();
        return true;
    }
    void Age() { CheckDevTimeout(); }
    void SetTick(int t) { m_TickCount.Exchange(t); }
};

// A Hikvision description answer with its own UDN and model name.
std::string Answer(int n, const std::string& modelName = "DS-2CD2032-I")
{
    char udn[32];
    std::snprintf(udn, sizeof udn, "uuid:Upnp-B%05d", n);
    const std::string body =
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n<device>\n"
        "<manufacturer>HIKVISION</manufacturer>\n<modelName>" +
        modelName + "</modelName>\n<modelNumber>DS-2CD2032</modelNumber>\n<UDN>" + udn +
        "</UDN>\n<serviceList><service><serviceType>urn:schemas-upnp-org:service:"
        "EmbeddedNetDeviceControl:1</serviceType></service></serviceList>\n"
        "<presentationURL>http://10.99.1.64:8080/</presentationURL>\n</device>\n</root>\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string Key(int n)
{
    char key[16];
    std::snprintf(key, sizeof key, "B%05d", n);
    return key;
}

TEST(UpnpBound, MapStopsAt4096AndKnownDevicesStillUpdate)
{
    const int kBound = 4096;
    CManualUpnp s;
    s.Search_Start(1, XmlCb, nullptr, nullptr, 0);
    s.SetTick(1);
    for (int n = 0; n < kBound + 20; ++n) s.ParseDescription(Answer(n).c_str());
    EXPECT_EQ(s.GetDeviceCount(), static_cast<size_t>(kBound));
    EXPECT_EQ(Count(1), kBound);
    _upnpDevInfo rec;
    EXPECT_TRUE(s.GetDevice(Key(0), rec));
    EXPECT_TRUE(s.GetDevice(Key(kBound - 1), rec));
    EXPECT_FALSE(s.GetDevice(Key(kBound), rec));
    EXPECT_FALSE(s.GetDevice(Key(kBound + 19), rec));

    // A known device changes while the map is full: updated and reported.
    s.ParseDescription(Answer(7, "DS-2CD2142FWD-I").c_str());
    ASSERT_TRUE(s.GetDevice(Key(7), rec));
    EXPECT_STREQ(rec.modelName, "DS-2CD2142FWD-I");
    EXPECT_EQ(Count(3), 1);
    EXPECT_EQ(s.GetDeviceCount(), static_cast<size_t>(kBound));

    // While the map is full, only known devices' descriptions are fetched (the answer's USN
    // names the UDN); an answer without a USN is fetched and left to the bound.
    auto ssdp = [](const std::string& usn) {
        return "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n" + usn +
               "LOCATION: http://10.99.1.64:49152/d.xml\r\n\r\n";
    };
    EXPECT_TRUE(s.WantsDescription(ssdp("USN: uuid:Upnp-" + Key(7) + "::upnp:rootdevice\r\n").c_str()));
    EXPECT_TRUE(s.WantsDescription(ssdp("usn:uuid:Upnp-" + Key(9) + "\r\n").c_str()));
    EXPECT_FALSE(s.WantsDescription(ssdp("USN: uuid:Upnp-" + Key(kBound) + "::upnp:rootdevice\r\n").c_str()));
    EXPECT_TRUE(s.WantsDescription(ssdp("").c_str()));

    // Once the devices have aged out, a new one is taken again.
    s.SetTick(100);
    s.Age();
    EXPECT_EQ(s.GetDeviceCount(), 0u);
    EXPECT_EQ(Count(2), kBound);
    EXPECT_TRUE(s.WantsDescription(ssdp("USN: uuid:Upnp-" + Key(kBound) + "\r\n").c_str()));
    s.ParseDescription(Answer(kBound + 5).c_str());
    EXPECT_TRUE(s.GetDevice(Key(kBound + 5), rec));
    s.Search_Stop(1);
}

}  // namespace
