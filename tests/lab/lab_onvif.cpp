// The ONVIF search end to end, through the exported functions, in the two-LAN lab (labkit.h):
// the library runs in the host namespace with the adapters e1 and e2; ONVIF device simulators
// (sim/onvif_devsim.py) answer from device namespaces on either bridge, and wsdd2, a real
// WS-Discovery responder of another kind, answers from a third.
//
// Library time runs 5 times faster (DOVREL_LAB_TIME_SCALE overrides it), the set-IP exchanges
// too (1.6 s for each of their requests). Tests wait for events with generous deadlines.
#include "labkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using labkit::Addr;
using labkit::Clock;
using labkit::Info;
using labkit::kWaitMs;
using labkit::Report;

// The library reports a device under the last dash-separated group of its UUID:
// ...-a5a0-00408cde0001 arrives as the mac 00408cde0001. The kKey constants must therefore stay in
// step with the kUuid ones.
const char kUuid1[] = "4509a4c5-1d44-4b31-a5a0-00408cde0001";
const char kUuid2[] = "4509a4c5-1d44-4b31-a5a0-00408cde0002";
const char kKey1[] = "00408cde0001";
const char kKey2[] = "00408cde0002";

// The values are pasted in without XML escaping, so pass plain text free of quotes, ampersands and
// angle brackets. dhcp is the literal "true" or "false"; the DHCP case passes an empty newIp.
std::string SetIPRequest(const std::string& key, const std::string& password, const std::string& oldIp,
                         const std::string& newIp, const std::string& dhcp)
{
    return "<searchSetIP serialNo=\"" + key + "\" productSeries=\"ONVIF\" userName=\"admin\" password=\"" +
           password + "\" oldIpAddr=\"" + oldIp + "\" ipAddr=\"" + newIp +
           "\" maskAddr=\"255.255.255.0\" port=\"8080\" dhcpSwitch=\"" + dhcp + "\"/>";
}

class LabOnvif : public labkit::LabTest {
protected:
    LabOnvif()
    {
        options.sim = "onvif_devsim.py";
        options.protocol = SEARCH_PROTOCOL_ONVIF;
        options.timeScale = 5;
    }
};

TEST_F(LabOnvif, FindsChangesSetsAndLosesDevices)
{
    labtopo::LabSim* d1 = Device(1, "d1", "10.99.1.11", {"--uuid", kUuid1, "--hardware", "IPC-A1"});
    labtopo::LabSim* d2 = Device(2, "d2", "10.99.2.12", {"--uuid", kUuid2, "--hardware", "NVT-B2", "--style", "other"});
    ASSERT_NE(d1, nullptr);
    ASSERT_NE(d2, nullptr);
    labkit::Recorder& rec = NewRecorder();
    Start(rec);

    // Each device under the adapter on whose LAN it is, with the fields of its answer.
    Report r1, r2;
    ASSERT_TRUE(rec.Wait(Info(kKey1, DEV_STATE_ONLINE), &r1)) << rec.Describe();
    ASSERT_TRUE(rec.Wait(Info(kKey2, DEV_STATE_ONLINE), &r2)) << rec.Describe();
    EXPECT_EQ(r1.nic, "e1");
    EXPECT_EQ(r1.ip, "10.99.1.11");
    EXPECT_STREQ(r1.info.nicName, "e1");
    EXPECT_STREQ(r1.info.mac, kKey1);
    EXPECT_STREQ(r1.info.productSeries, "ONVIF");
    EXPECT_STREQ(r1.info.productModel, "ONVIF");
    EXPECT_STREQ(r1.info.factoryName, "ONVIF");
    EXPECT_STREQ(r1.info.devName, "IPCamera");
    EXPECT_EQ(r1.info.dataPort, 8080);
    EXPECT_EQ(r1.info.ip, Addr("10.99.1.11"));
    EXPECT_EQ(r2.nic, "e2");
    EXPECT_EQ(r2.ip, "10.99.2.12");
    EXPECT_STREQ(r2.info.nicName, "e2");
    std::string doc1;
    for (const Report& r : rec.All())
        if (r.xml && r.mac == kKey1 && r.state == DEV_STATE_ONLINE) doc1 = r.doc;
    EXPECT_NE(doc1.find("<productModel factoryName=\"ONVIF\"><![CDATA[IPC-A1]]></productModel>"), std::string::npos)
        << doc1;
    EXPECT_NE(doc1.find("<ip>10.99.1.11</ip>"), std::string::npos) << doc1;

    // The probes each device saw came from the adapter of its own LAN, port 34455.
    const std::vector<labtopo::SimLine> probes1 = d1->LinesWith("probe from ");
    const std::vector<labtopo::SimLine> probes2 = d2->LinesWith("probe from ");
    ASSERT_FALSE(probes1.empty());
    ASSERT_FALSE(probes2.empty());
    for (const labtopo::SimLine& l : probes1) {
        EXPECT_EQ(l.text.find("probe from 10.99.1.1:34455 "), 0u) << l.text;
        EXPECT_NE(l.text.find(" mid=uuid:"), std::string::npos) << l.text;
        EXPECT_NE(l.text.find(" types=dn:NetworkVideoTransmitter match=yes"), std::string::npos) << l.text;
    }
    for (const labtopo::SimLine& l : probes2) {
        EXPECT_EQ(l.text.find("probe from 10.99.2.1:34455 "), 0u) << l.text;
    }

    // A changed hardware scope: state 3 with the new model.
    size_t mark = rec.Size();
    ASSERT_TRUE(d1->CtlOk("set hardware=IPC-A1-V2"));
    ASSERT_TRUE(rec.Wait(Info(kKey1, DEV_STATE_CHANGED).From(mark))) << rec.Describe();
    bool changedDoc = false;
    for (const Report& r : rec.All())
        changedDoc |= r.xml && r.state == DEV_STATE_CHANGED && r.doc.find("IPC-A1-V2") != std::string::npos;
    EXPECT_TRUE(changedDoc);

    // Set IP with a wrong password: refused, errno 1, nothing changes.
    labkit::SetIPResult s = SetIP(SetIPRequest(kKey1, "wrong", "10.99.1.11", "10.99.1.51", "false"));
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, 1);
    EXPECT_TRUE(d1->WaitLine("auth denied op=GetNetworkInterfaces reason=digest", 10000));
    EXPECT_TRUE(d1->LinesWith("setip ok").empty());
    EXPECT_EQ(s.out.find("wrong"), std::string::npos) << s.out;

    // Set IP to a fixed address: the device takes it, and its next answer is reported changed.
    mark = rec.Size();
    s = SetIP(SetIPRequest(kKey1, "s3cret", "10.99.1.11", "10.99.1.51", "false"));
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.out.find("s3cret"), std::string::npos) << s.out;
    EXPECT_TRUE(d1->WaitLine("setip ok dhcp=false address=10.99.1.51 prefix=24 token=eth0", 10000))
        << d1->Output();
    Report moved;
    ASSERT_TRUE(
        rec.Wait(Info(kKey1, DEV_STATE_CHANGED).From(mark).Where([](const Report& r) { return r.ip == "10.99.1.51"; }),
                 &moved))
        << rec.Describe();
    EXPECT_EQ(moved.nic, "e1");
    EXPECT_EQ(moved.info.ip, Addr("10.99.1.51"));

    // Set IP to DHCP on the device that writes other namespace prefixes.
    s = SetIP(SetIPRequest(kKey2, "s3cret", "10.99.2.12", "", "true"));
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(d2->WaitLine("setip ok dhcp=true", 10000)) << d2->Output();
    for (const labtopo::SimLine& l : d2->LinesWith("auth ")) {
        EXPECT_EQ(l.text.find("auth ok"), 0u) << l.text;
    }

    // A device that stops answering is reported gone; the other stays.
    mark = rec.Size();
    ASSERT_TRUE(d2->CtlOk("silent"));
    ASSERT_TRUE(rec.Wait(Info(kKey2, DEV_STATE_OFFLINE).From(mark))) << rec.Describe();
    for (const Report& r : rec.All()) {
        if (r.state == DEV_STATE_OFFLINE) {
            EXPECT_EQ(r.mac, kKey2) << rec.Describe();
        }
    }

    // After the stop nothing more is reported.
    Stop(m_Handles.back());
    const size_t after = rec.Size();
    ASSERT_TRUE(d1->CtlOk("set hardware=IPC-A1-V3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(rec.Size(), after);
    // Set IP is refused while no ONVIF search runs.
    EXPECT_FALSE(SetIP(SetIPRequest(kKey1, "s3cret", "10.99.1.11", "10.99.1.52", "false")).ok);
}

// A WS-Discovery Probe as wsdd2 reads them (prefixes soap:, wsa:, wsd:).
std::string WsdProbe()
{
    // The probe asks for the camera type on purpose: wsdd2 answers it although it is no camera,
    // and that answer is what the test needs.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><soap:Header>"
           "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
           "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>"
           "<wsa:MessageID>urn:uuid:7c1e8a52-3f4b-4d2a-9b1c-5e6f7a8b9c0d</wsa:MessageID></soap:Header>"
           "<soap:Body><wsd:Probe><wsd:Types>dn:NetworkVideoTransmitter</wsd:Types></wsd:Probe>"
           "</soap:Body></soap:Envelope>";
}

TEST_F(LabOnvif, WrongTypeResponderIsNoCamera)
{
    const std::string wsdd2 = labns::FindProgram("wsdd2");
    if (wsdd2.empty()) GTEST_SKIP() << "wsdd2 is not installed";
    labtopo::LabSim* cam = Device(1, "d1", "10.99.1.11", {"--uuid", kUuid1});
    ASSERT_NE(cam, nullptr);
    const std::string ns3 = AddDevice(1, "w3", "10.99.1.13");
    ASSERT_FALSE(ns3.empty());
    labns::BgProcess responder;
    ASSERT_TRUE(responder.StartIn(ns3, {wsdd2, "-4", "-w", "-i", "e0", "-H", "CAM-WSDD2", "-W", "-b",
                                        "vendor:ExampleCam,model:IPC-2000,serial:SER2"},
                                  m_Topo->TempDir() + "/wsdd2.log"));
    ASSERT_TRUE(EnterHost());

    // A real answer of wsdd2 to a probe for dn:NetworkVideoTransmitter.
    std::string answer;
    {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = Addr("10.99.1.1");
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        in_addr ifaddr{};
        ifaddr.s_addr = Addr("10.99.1.1");
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
        timeval tv{1, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(3702);
        group.sin_addr.s_addr = Addr("239.255.255.250");
        const std::string probe = WsdProbe();
        for (int attempt = 0; attempt < 20 && answer.empty(); ++attempt) {
            sendto(s, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0 && from.sin_addr.s_addr == Addr("10.99.1.13")) answer.assign(buf, static_cast<size_t>(n));
        }
        close(s);
    }
    ASSERT_FALSE(answer.empty()) << "wsdd2 did not answer";
    ASSERT_NE(answer.find("ProbeMatch"), std::string::npos) << answer;
    ASSERT_NE(answer.find("XAddrs>"), std::string::npos) << answer;
    ASSERT_EQ(answer.find("NetworkVideoTransmitter"), std::string::npos) << answer;
    const size_t at = answer.find("Address>urn:uuid:");
    ASSERT_NE(at, std::string::npos);
    const std::string endpoint = answer.substr(at + 8, answer.find('<', at) - at - 8);
    const std::string wsddKey = endpoint.substr(endpoint.rfind('-') + 1);

    // While the search runs, that answer reaches the searcher's answer port from wsdd2's host
    // in every receive window, beside wsdd2's own answers to the searcher's probes.
    int replay = -1;
    {
        labtopo::NetnsScope in(ns3, labtopo::GTestReporter());
        ASSERT_TRUE(in.ok());
        replay = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(34455);
        to.sin_addr.s_addr = Addr("10.99.1.1");
        while (!stop) {
            sendto(replay, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    labkit::Recorder& rec = NewRecorder();
    Start(rec);
    ASSERT_TRUE(rec.Wait(Info(kKey1, DEV_STATE_ONLINE))) << rec.Describe();
    // Three more passes over e1 with the answer arriving throughout.
    const size_t probes = cam->LinesWith("probe from ").size();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (cam->LinesWith("probe from ").size() < probes + 3 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    sender.join();
    close(replay);
    EXPECT_GE(cam->LinesWith("probe from ").size(), probes + 3);
    for (const Report& r : rec.All()) {
        EXPECT_NE(r.mac, wsddKey) << rec.Describe();
        EXPECT_NE(r.ip, "10.99.1.13") << rec.Describe();
    }
}

}  // namespace
