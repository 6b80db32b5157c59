// Fuzz target of the own protocol's dispatcher, CDevDovrel::OnRecvMsg, with every role that
// takes a datagram registered once for the whole run: a search handle, the notify role (four
// descriptions of this host, the set-IP, set-MAC, restore-default and telnet callbacks) and both
// server roles. Every send of the engine goes to a hook (no socket is opened), and the process
// runs in a network namespace of its own. No thread is started or joined per input: each input
// ends by forgetting every device and ageing every server out, so the next one starts from empty
// maps.
//
// An input is a sequence of up to 6 steps; a step is one byte of options and a piece (a 2-byte
// little-endian length, cut to what is left, and its bytes):
//
//   kind = opt & 15:
//     0      the piece is the datagram
//     1-13   a valid datagram of one command (kTemplates), changed by the piece:
//            [offset][length change, signed][bytes written from offset on]
//     14     a host command through the engine (piece[0] & 3: set-IP with the text credential,
//            set-IP with the digest, set-MAC, restore default; the rest of the piece is the
//            searchSetIP document or the new MAC); the request the engine sends is dispatched
//            back as a datagram from the receive group and must reach its callback
//     15     control (piece[0] % 5): a second search handle on or off, devices aged, servers
//            aged, the rest of the piece as the host's notifyServerInfos document, or as its
//            notifyIPInfos document (read at once; the defaults are back after the input)
//   bit 4 the datagram came from the receive group; bits 5-6 the adapter that heard it
//   (e1, e2, a 47-character name, empty); bit 7 the template's device MAC (two fixed ones).
//
// Every datagram is copied into a heap buffer of exactly its length, so reading past it is
// caught by AddressSanitizer. The callbacks and hooks check what they get.
#include <tinyxml2.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvelt.h"
#include "devdovrel.h"
#include "dovrelmessage.h"
#include "fuzz_support.h"

using fuzzsupport::Check;

namespace {

const char* const kAdapterNames[4] = {"e1", "e2", "adapter-name-of-forty-seven-characters-0123456", ""};
const uint8_t kDeviceMacs[2][6] = {{0x02, 0x4D, 0, 0, 0, 1}, {0x02, 0x4D, 0, 0, 0, 2}};
const uint8_t kAdapterMac[6] = {0x02, 0, 0, 0, 0, 0x11};
const uint32_t kAdapterIp = 0x0101630Au;  // 10.99.1.1, network byte order
// Steps per input: enough for a device that appears, changes, moves and goes, and short enough
// that an input stays cheap.
const int kMaxSteps = 6;

// Every description complete (a description without an element, or a MAC that does not read,
// keeps what it had): putting this document back undoes whatever an input's document set.
const char kNotifyInfos[] =
    "<notifyIPInfos count=\"4\">"
    "<info devName=\"host-one\" MAC=\"02:00:00:00:00:11\" ipAddr=\"10.99.1.1\" maskAddr=\"255.255.255.0\" "
    "route=\"10.99.1.254\" dns1=\"10.99.1.53\" dns2=\"10.99.1.54\" productSeries=\"2\" productType=\"1\" "
    "netPort=\"6060\" webPort=\"80\" softVer=\"67174915\" softBuildDate=\"20240115\" kernelVer=\"1\" "
    "hardwareVer=\"2\" productName=\"HOST\" channelCount=\"4\" ipAddr2=\"10.99.2.1\" maskAddr2=\"255.255.255.0\" "
    "devActivated=\"1\"/>"
    "<info devName=\"a-name-longer-than-nineteen\" MAC=\"02-00-00-00-00-12\" ipAddr=\"10.99.1.2\"/>"
    "<info devName=\"third\" MAC=\"02:00:00:00:00:13\" ipAddr=\"999.1.1.1\" productName=\"a-product-name-too-long\"/>"
    "<info devName=\"fourth\" MAC=\"02:00:00:00:00:14\"/>"
    "</notifyIPInfos>";
const char kNotifyServerInfos[] =
    "<notifyServerInfos><used>true</used><port>7070</port><version>V1.2.3</version><type>5</type>"
    "</notifyServerInfos>";

// Templates: one valid datagram per command form.
std::vector<std::vector<uint8_t>> g_Templates[2];  // by device MAC

// Never destroyed: the search threads run until the process ends.
CDevDovrel* g_Engine = nullptr;

// The request a host command sent (the main thread's calls only; the search threads' requests
// are dropped).
thread_local std::vector<uint8_t>* t_Capture = nullptr;

// What the callbacks saw since the last reset.
struct Seen {
    int setIP = 0, setMac = 0, restore = 0, telnet = 0;
    uint8_t mac[6] = {};
    uint8_t newMac[6] = {};
};
Seen g_Seen;

// devName of the search reply being dispatched, when it is all printable ASCII (the document's
// devName must then read back the same).
struct Expect {
    std::string devName;
    bool checkName = false;
};
Expect g_Expect;

bool ZeroEnded(const char* field, size_t width) { return memchr(field, 0, width) != nullptr; }

void OnXml(char* mac, char* ip, int state, const char* xml, void*, const char* nicName)
{
    Check(mac != nullptr && ip != nullptr && xml != nullptr && nicName != nullptr, "xml report arguments");
    Check(strlen(mac) == 17 && strlen(ip) <= 15 && strlen(nicName) < 256, "xml report texts");
    Check(state >= DEV_STATE_ONLINE && state <= DEV_STATE_CHANGED, "xml report state");
    // Parsing dominates the run: a document already read (the same reply to another handle,
    // its replay or goodbye) is taken from the last few read.
    struct Read {
        std::string xml, mac, devName;
    };
    static Read cache[4];
    static unsigned next = 0;
    const Read* read = nullptr;
    for (const Read& r : cache)
        if (r.xml == xml) read = &r;
    if (read == nullptr) {
        tinyxml2::XMLDocument doc;
        Check(doc.Parse(xml, strlen(xml)) == tinyxml2::XML_SUCCESS, "report document well-formed");
        const tinyxml2::XMLElement* root = doc.FirstChildElement("multicastSearchResult");
        Check(root != nullptr, "report root");
        const tinyxml2::XMLElement* info = root->FirstChildElement("productInfo");
        Check(info != nullptr && info->FirstChildElement("devName") != nullptr, "report productInfo");
        Read& r = cache[next++ % 4];
        r.xml = xml;
        r.mac = fuzzsupport::ElementText(info->FirstChildElement("mac"));
        r.devName = fuzzsupport::ElementText(info->FirstChildElement("devName"));
        read = &r;
    }
    Check(read->mac == mac, "report mac");
    // Replays and goodbyes carry a stored reply, not the datagram being dispatched.
    if (state != DEV_STATE_OFFLINE && g_Expect.checkName) Check(read->devName == g_Expect.devName, "report devName");
}

void OnInfo(char* mac, char* ip, int state, const _deviceInfo* info, void*, const char* nicName)
{
    Check(mac != nullptr && ip != nullptr && info != nullptr && nicName != nullptr, "info report arguments");
    Check(state >= DEV_STATE_ONLINE && state <= DEV_STATE_CHANGED, "info report state");
    Check(ZeroEnded(info->mac, sizeof info->mac) && ZeroEnded(info->devName, sizeof info->devName) &&
              ZeroEnded(info->productSeries, sizeof info->productSeries) &&
              ZeroEnded(info->productModel, sizeof info->productModel) &&
              ZeroEnded(info->softwareVer, sizeof info->softwareVer) &&
              ZeroEnded(info->factoryName, sizeof info->factoryName) && ZeroEnded(info->nicName, sizeof info->nicName),
          "info record texts zero-ended");
    Check(strcmp(info->mac, mac) == 0 && info->reserved == 0, "info record mac");
    Check(strncmp(info->nicName, nicName, sizeof info->nicName - 1) == 0, "info record nicName");
}

// The host's documents that the callbacks hand over (an input may change them for a while).
std::string g_NotifyInfos = kNotifyInfos;
std::string g_NotifyServerInfos = kNotifyServerInfos;

// Copies a document into a callback's buffer, cut to its room.
bool Fill(char* buf, int size, const std::string& doc)
{
    if (buf == nullptr || size <= 0) return false;
    const size_t n = doc.size() < static_cast<size_t>(size) - 1 ? doc.size() : static_cast<size_t>(size) - 1;
    memcpy(buf, doc.data(), n);
    buf[n] = '\0';
    return true;
}

bool NotifyInfo(char* buf, int size) { return Fill(buf, size, g_NotifyInfos); }

void NotifySetIP(char* mac, unsigned, unsigned, unsigned, unsigned, unsigned, char* credential)
{
    Check(mac != nullptr && credential != nullptr, "set-IP arguments");
    Check(strlen(credential) <= MHED_SETIP_CREDENTIAL_SIZE, "set-IP credential zero-ended");
    ++g_Seen.setIP;
    memcpy(g_Seen.mac, mac, 6);
}

void OpTelnet(char* mac, char* credential, bool)
{
    Check(mac != nullptr && credential != nullptr, "telnet arguments");
    Check(strlen(credential) <= MHED_SETIP_CREDENTIAL_SIZE, "telnet credential zero-ended");
    ++g_Seen.telnet;
}

void RestoreDefault(char* mac)
{
    Check(mac != nullptr, "restore-default argument");
    ++g_Seen.restore;
    memcpy(g_Seen.mac, mac, 6);
}

void SetMac(char* curMac, const char* newMac)
{
    Check(curMac != nullptr && newMac != nullptr, "set-MAC arguments");
    ++g_Seen.setMac;
    memcpy(g_Seen.mac, curMac, 6);
    memcpy(g_Seen.newMac, newMac, 6);
}

bool NotifyServer(char* buf, int size, void*) { return Fill(buf, size, g_NotifyServerInfos); }

void SearchServer(char* mac, int state, const char* xml, void*)
{
    Check(mac != nullptr && strlen(mac) == 17, "server report mac");
    Check(state >= DEV_STATE_ONLINE && state <= DEV_STATE_CHANGED, "server report state");
    Check(fuzzsupport::WellFormed(xml, "multicastSearchServerResult"), "server report document well-formed");
}

bool SearchSend(void*, const char* buf, int len)
{
    if (t_Capture != nullptr && buf != nullptr && len > 0) t_Capture->assign(buf, buf + len);
    return true;
}

bool NotifyReply(void*, const char* buf, int len)
{
    _mhedSearchReply r;
    Check(len == static_cast<int>(MHED_REPLY_EXT_SIZE) && MhedParseSearchReply(buf, static_cast<size_t>(len), &r),
          "notify reply is a search reply");
    Check(r.version == MHED_VER_NOTIFY_REPLY, "notify reply version");
    return true;
}

bool ServerSend(void*, const char* buf, int len, bool announcement)
{
    if (announcement) {
        _serverInfo record;
        Check(MhedParseServerReply(buf, static_cast<size_t>(len), &record), "announcement readable");
        if (g_NotifyServerInfos == kNotifyServerInfos)
            Check(record.port == 7070 && record.type == 5 && record.used == 1, "announcement values");
    } else {
        MhedCommand cmd;
        Check(MhedCheckDatagram(buf, static_cast<size_t>(len), &cmd) && cmd == MHED_CMD_SERVER_QUERY, "server query");
    }
    return true;
}

std::vector<uint8_t> Bytes(const void* p, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

std::vector<uint8_t> SearchReply(const uint8_t* mac, uint32_t version, size_t size)
{
    _mhedSearchReply r;
    r.version = version;
    snprintf(r.devName, sizeof r.devName, "%s", "fuzz-device");
    memcpy(r.mac, mac, 6);
    r.ip = 0x0B01630A;
    r.mask = 0x00FFFFFF;
    r.softwareVer = 0x04010203;
    r.softwareBuildDate = 20240115;
    r.productSeries = MHED_SERIES_IPC;
    r.runningTime = 100;
    snprintf(r.modelPrefix, sizeof r.modelPrefix, "%s", "SIM");
    snprintf(r.modelSuffix, sizeof r.modelSuffix, "%s", "-X1");
    snprintf(r.factoryName, sizeof r.factoryName, "%s", "Factory");
    uint8_t buf[MHED_REPLY_EXT_SIZE];  // the largest message
    return Bytes(buf, MhedBuildSearchReply(buf, sizeof buf, r, size));
}

std::vector<uint8_t> SetIP(const uint8_t* mac, bool digest)
{
    _mhedSetIP req;
    memcpy(req.mac, mac, 6);
    req.ip = 0x0C01630A;
    req.mask = 0x00FFFFFF;
    req.route = 0xFE01630A;
    req.dns1 = 0x3501630A;
    if (digest) {
        uint8_t d[MHED_SETIP_DIGEST_SIZE];
        MakeSetIPDigest("admin", 123456789, d);
        MhedPutCredentialDigest(req.credential, d, 123456789);
    } else {
        MhedPutCredentialText(req.credential, "YWRtaW4=");
    }
    uint8_t buf[MHED_REPLY_EXT_SIZE];  // the largest message
    return Bytes(buf, MhedBuildSetIP(buf, sizeof buf, req));
}

std::vector<uint8_t> Telnet(const uint8_t* mac, bool on)
{
    uint8_t buf[MHED_TELNET_MIN_SIZE];
    memset(buf, 0, sizeof buf);
    MhedPutText(buf, sizeof buf, MHED_MAGIC_OFF, MHED_MAGIC_SIZE + 1, MHED_MAGIC_TEXT);
    MhedPutU32(buf, sizeof buf, MHED_VERSION_OFF, MHED_VER_REQUEST);
    MhedPutU32(buf, sizeof buf, MHED_COMMAND_OFF, on ? MHED_CMD_TELNET_ON : MHED_CMD_TELNET_OFF);
    memcpy(buf + MHED_TELNET_MAC_OFF, mac, 6);
    memcpy(buf + MHED_TELNET_CREDENTIAL_OFF, "YWRtaW4=", 8);
    return Bytes(buf, sizeof buf);
}

std::vector<uint8_t> ServerAnnouncement()
{
    _serverInfo record;
    memset(&record, 0, sizeof record);
    record.used = 1;
    for (size_t i = 0; i < sizeof record.id; ++i) record.id[i] = static_cast<unsigned char>(i + 1);
    MhedServerInfoSetIp(record, "10.99.1.20");
    memcpy(record.mac, kDeviceMacs[0], 6);
    record.port = 7070;
    record.type = 5;
    MhedServerInfoSetVersion(record, "V2.0.0");
    uint8_t buf[MHED_SERVER_REPLY_SIZE];
    return Bytes(buf, MhedBuildServerReply(buf, sizeof buf, record));
}

void MakeTemplates()
{
    for (int m = 0; m < 2; ++m) {
        const uint8_t* mac = kDeviceMacs[m];
        std::vector<std::vector<uint8_t>>& t = g_Templates[m];
        uint8_t buf[MHED_REPLY_EXT_SIZE];  // the largest message
        t.push_back({});  // kind 0: no template
        t.push_back(Bytes(buf, MhedBuildSearchRequest(buf, sizeof buf, MHED_VER_REQUEST)));
        t.push_back(Bytes(buf, MhedBuildSearchRequest(buf, sizeof buf, MHED_VER_DNS - 1)));
        t.push_back(SearchReply(mac, MHED_VER_DNS, MHED_REPLY_BASE_SIZE));
        t.push_back(SearchReply(mac, MHED_VER_EXT, MHED_REPLY_EXT_SIZE));
        t.push_back(SearchReply(mac, MHED_VER_TIME, MHED_REPLY_EXT_SIZE));
        t.push_back(SetIP(mac, false));
        t.push_back(SetIP(mac, true));
        t.push_back(Bytes(buf, MhedBuildSetMac(buf, sizeof buf, mac, kDeviceMacs[1 - m])));
        t.push_back(Bytes(buf, MhedBuildRestoreDefault(buf, sizeof buf, mac)));
        t.push_back(Telnet(mac, true));
        t.push_back(Telnet(mac, false));
        t.push_back(Bytes(buf, MhedBuildServerQuery(buf, sizeof buf)));
        t.push_back(ServerAnnouncement());
    }
}

void SetExpectation(const uint8_t* buf, size_t len)
{
    g_Expect.checkName = false;
    if (len < MHED_REPLY_DEVNAME_OFF + MHED_REPLY_DEVNAME_SIZE) return;
    const char* name = reinterpret_cast<const char*>(buf + MHED_REPLY_DEVNAME_OFF);
    const size_t n = strnlen(name, MHED_REPLY_DEVNAME_SIZE);
    for (size_t i = 0; i < n; ++i)
        if (name[i] < 0x20 || name[i] > 0x7E) return;
    g_Expect.devName.assign(name, n);
    g_Expect.checkName = true;
}

void Dispatch(const std::vector<uint8_t>& datagram, uint8_t opt)
{
    // Exactly its length on the heap.
    std::unique_ptr<uint8_t[]> dg(new uint8_t[datagram.empty() ? 1 : datagram.size()]);
    if (!datagram.empty()) memcpy(dg.get(), datagram.data(), datagram.size());
    SetExpectation(dg.get(), datagram.size());
    g_Engine->OnRecvMsg(reinterpret_cast<char*>(dg.get()), static_cast<int>(datagram.size()),
                        kAdapterNames[(opt >> 5) & 3], (opt & 0x10) != 0, kAdapterIp, kAdapterMac);
    g_Expect.checkName = false;
}

// A template changed by the piece: [offset][length change][bytes].
std::vector<uint8_t> FromTemplate(const std::vector<uint8_t>& base, const std::string& piece)
{
    std::vector<uint8_t> dg(base);
    if (piece.empty()) return dg;
    const size_t offset = static_cast<uint8_t>(piece[0]);
    const int change = piece.size() > 1 ? static_cast<int8_t>(piece[1]) : 0;
    const size_t patch = piece.size() > 2 ? piece.size() - 2 : 0;
    long size = static_cast<long>(dg.size()) + change;
    if (size < 0) size = 0;
    if (patch > 0 && offset + patch > static_cast<size_t>(size)) size = static_cast<long>(offset + patch);
    dg.resize(static_cast<size_t>(size), 0);
    if (patch > 0) memcpy(dg.data() + offset, piece.data() + 2, patch);
    return dg;
}

void HostCommand(const std::string& piece, uint8_t opt)
{
    const int which = piece.empty() ? 0 : (static_cast<uint8_t>(piece[0]) & 3);
    const std::string arg = piece.size() > 1 ? piece.substr(1) : std::string();
    const uint8_t* mac = kDeviceMacs[opt >> 7];
    std::vector<uint8_t> request;
    t_Capture = &request;
    bool sent = false;
    switch (which) {
    case 0:
    case 1:
        sent = g_Engine->Set_DevIP(reinterpret_cast<const char*>(mac), arg.c_str(), which);
        break;
    case 2: {
        char newMac[6] = {};
        memcpy(newMac, arg.data(), arg.size() < 6 ? arg.size() : 6);
        sent = g_Engine->Set_DevMac(reinterpret_cast<const char*>(mac), newMac);
        break;
    }
    default:
        sent = g_Engine->Set_DevRestoreDefault(reinterpret_cast<const char*>(mac));
        break;
    }
    t_Capture = nullptr;
    Check(sent == !request.empty(), "a command reports what it sent");
    if (!sent) return;
    // The host's own request, heard back from the receive group: the notify role takes it.
    const Seen before = g_Seen;
    Dispatch(request, static_cast<uint8_t>(opt | 0x10));
    switch (which) {
    case 0:
    case 1:
        Check(g_Seen.setIP == before.setIP + 1 && memcmp(g_Seen.mac, mac, 6) == 0, "set-IP request reaches its callback");
        break;
    case 2:
        Check(g_Seen.setMac == before.setMac + 1 && memcmp(g_Seen.mac, mac, 6) == 0 &&
                  memcmp(g_Seen.newMac, arg.data(), arg.size() < 6 ? arg.size() : 6) == 0,
              "set-MAC request reaches its callback");
        break;
    default:
        Check(g_Seen.restore == before.restore + 1 && memcmp(g_Seen.mac, mac, 6) == 0,
              "restore-default request reaches its callback");
        break;
    }
}

void AgeDevices()
{
    g_Engine->DevSearchProc();  // every device unseen from now on
    g_Engine->AgeDevices(CorveltTickMs() + 20000);
}

void AgeServers() { g_Engine->AgeServers(CorveltTickMs() + 20000); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::IsolateOrStop();
    // The notify role prints the host's document on standard output; the run's output is
    // libFuzzer's (standard error).
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    MakeTemplates();
    g_Engine = new CDevDovrel();
    CDevDovrel& e = *g_Engine;
    e.SetSearchSendHookForTest(SearchSend, nullptr);
    e.SetNotifyReplyHookForTest(NotifyReply, nullptr);
    e.SetServerSendHookForTest(ServerSend, nullptr);
    e.Start_Search(1, OnXml, OnInfo, nullptr, 8);
    e.Start_Notify(NotifyInfo, NotifySetIP);
    e.Register_OpTelnet(OpTelnet);
    e.Register_RestorDefault(RestoreDefault);
    e.Register_SetMac(SetMac);
    e.Start_Notify_Server(NotifyServer, nullptr);
    e.Start_Search_Server(SearchServer, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::Input in(data, size);
    bool second = false;
    bool notifyChanged = false;
    for (int steps = 0; !in.Empty() && steps < kMaxSteps; ++steps) {
        const uint8_t opt = in.Byte();
        const unsigned kind = opt & 15u;
        const std::string piece = in.Piece();
        if (kind == 0) {
            Dispatch(std::vector<uint8_t>(piece.begin(), piece.end()), opt);
        } else if (kind <= 13) {
            Dispatch(FromTemplate(g_Templates[opt >> 7][kind], piece), opt);
        } else if (kind == 14) {
            HostCommand(piece, opt);
        } else {
            const std::string doc = piece.size() > 1 ? piece.substr(1) : std::string();
            switch ((piece.empty() ? 0 : static_cast<uint8_t>(piece[0])) % 5) {
            case 0:
                if (second) {
                    g_Engine->Stop_Search(2);
                    second = false;
                } else {
                    second = g_Engine->Start_Search(2, OnXml, OnInfo, nullptr, 4);
                }
                break;
            case 1:
                AgeDevices();
                break;
            case 2:
                AgeServers();
                break;
            case 3:
                g_NotifyServerInfos = doc;
                break;
            default:
                g_NotifyInfos = doc;
                g_Engine->UpdateReplySearch();
                notifyChanged = true;
                break;
            }
        }
    }
    if (second) g_Engine->Stop_Search(2);
    // Forgotten without reports: ageing is a step of its own, and the reports dominate the run.
    g_Engine->ForgetDevicesForTest();
    AgeServers();
    g_NotifyServerInfos = kNotifyServerInfos;
    if (notifyChanged) {
        g_NotifyInfos = kNotifyInfos;
        g_Engine->UpdateReplySearch();
    }
    Check(g_Engine->GetDeviceCount() == 0 && g_Engine->GetServerCount() == 0, "every device and server aged out");
    g_Seen = Seen();
    return 0;
}
