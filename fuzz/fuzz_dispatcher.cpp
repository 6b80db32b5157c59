// Fuzz target of the own-protocol dispatcher, CDevDovrel::OnRecvMsg, with a search handle
// registered (so replies are tracked, stored and reported). Each input is a sequence of steps
// against an engine with no device: a search is started before and stopped after each input
// (the engine's send hook is set: no socket, no traffic). A step is one byte of options followed by its data:
//
//   op = byte & 7: 0-5 a datagram, 6 start a second handle (replay), 7 stop it (goodbye)
//   bit 3 fromRcvGroup; bits 4-5 the adapter name (e1, e2, a 47-character name, empty);
//   bit 6 the datagram is laid over a valid 240-byte search reply (so deep paths are reached
//   quickly); bit 7 the MAC of that template comes from the data (else one of four fixed ones)
//   then a datagram step has a 2-byte length (little-endian, cut to what is left) and its bytes.
//
// Every datagram is copied into a heap buffer of exactly its length, so reading past it is
// caught by AddressSanitizer. The callbacks check what they get: zero-ended text fields in the
// record, a well-formed document whose devName holds the device's name.
#include <tinyxml2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "devdovrel.h"
#include "dovrelmessage.h"

namespace {

bool DropRequest(void*, const char*, int) { return true; }

const char* const kAdapterNames[4] = {"e1", "e2", "adapter-name-of-forty-seven-characters-0123456", ""};

void Check(bool ok)
{
    if (!ok) abort();
}

// True when a text field of `width` bytes ends with a zero inside it.
bool ZeroEnded(const char* field, size_t width) { return memchr(field, 0, width) != nullptr; }

// All text of an element: its text and CDATA children in order.
std::string ElementText(const tinyxml2::XMLElement* e)
{
    std::string s;
    for (const tinyxml2::XMLNode* n = e->FirstChild(); n != nullptr; n = n->NextSibling())
        if (const tinyxml2::XMLText* t = n->ToText()) s += t->Value() != nullptr ? t->Value() : "";
    return s;
}

struct Expect {
    // devName of the datagram being dispatched, when it is all printable ASCII (the document's
    // devName must then read back the same); empty: not checked.
    std::string devName;
    bool checkName = false;
};
Expect g_Expect;

void OnXml(char* mac, char* ip, int state, const char* xml, void*, const char* nicName)
{
    Check(mac != nullptr && ip != nullptr && xml != nullptr && nicName != nullptr);
    Check(strlen(mac) == 17 && strlen(ip) <= 15 && strlen(nicName) < 256);
    Check(state >= DEV_STATE_ONLINE && state <= DEV_STATE_CHANGED);
    tinyxml2::XMLDocument doc;
    Check(doc.Parse(xml, strlen(xml)) == tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* root = doc.FirstChildElement("multicastSearchResult");
    Check(root != nullptr);
    const tinyxml2::XMLElement* info = root->FirstChildElement("productInfo");
    Check(info != nullptr && info->FirstChildElement("devName") != nullptr);
    const tinyxml2::XMLElement* macEl = info->FirstChildElement("mac");
    Check(macEl != nullptr && ElementText(macEl) == mac);
    // Replays and goodbyes carry a stored reply, not the datagram being dispatched.
    if (state != DEV_STATE_OFFLINE && g_Expect.checkName)
        Check(ElementText(info->FirstChildElement("devName")) == g_Expect.devName);
}

void OnInfo(char* mac, char* ip, int state, const _deviceInfo* info, void*, const char* nicName)
{
    Check(mac != nullptr && ip != nullptr && info != nullptr && nicName != nullptr);
    Check(state >= DEV_STATE_ONLINE && state <= DEV_STATE_CHANGED);
    Check(ZeroEnded(info->mac, sizeof info->mac) && ZeroEnded(info->devName, sizeof info->devName) &&
          ZeroEnded(info->productSeries, sizeof info->productSeries) &&
          ZeroEnded(info->productModel, sizeof info->productModel) &&
          ZeroEnded(info->softwareVer, sizeof info->softwareVer) &&
          ZeroEnded(info->factoryName, sizeof info->factoryName) && ZeroEnded(info->nicName, sizeof info->nicName));
    Check(strcmp(info->mac, mac) == 0 && info->reserved == 0);
    Check(strncmp(info->nicName, nicName, sizeof info->nicName - 1) == 0);
}

// A valid 240-byte reply of version 0x10008 to lay fuzz data over.
void MakeTemplate(uint8_t* out, const uint8_t* mac)
{
    _mhedSearchReply r;
    r.version = MHED_VER_TIME;
    snprintf(r.devName, sizeof r.devName, "%s", "fuzz-device");
    memcpy(r.mac, mac, 6);
    r.ip = 0x0B01630A;
    r.mask = 0x00FFFFFF;
    r.softwareVer = 0x04010203;
    r.softwareBuildDate = 20240115;
    r.productSeries = MHED_SERIES_IPC;
    r.runningTime = 100;
    snprintf(r.modelPrefix, sizeof r.modelPrefix, "%s", "SIM");
    snprintf(r.factoryName, sizeof r.factoryName, "%s", "Factory");
    MhedBuildSearchReply(out, MHED_REPLY_EXT_SIZE, r, MHED_REPLY_EXT_SIZE);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint8_t kMacs[4][6] = {
        {0x02, 0x4D, 0, 0, 0, 1}, {0x02, 0x4D, 0, 0, 0, 2}, {0x02, 0x4D, 0, 0, 0, 3}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    static const uint8_t kAdapterMac[6] = {0x02, 0, 0, 0, 0, 0x11};

    // One engine for the run; the last Stop_Search of each input empties its device map, so
    // every input starts from no device and no handle.
    static CDevDovrel& engine = *[] {
        CDevDovrel* e = new CDevDovrel();
        e->SetSearchSendHookForTest(DropRequest, nullptr);
        return e;
    }();
    engine.Start_Search(1, OnXml, OnInfo, nullptr, 8);
    bool second = false;

    size_t pos = 0;
    int steps = 0;
    while (pos < size && steps++ < 64) {
        const uint8_t opt = data[pos++];
        const unsigned op = opt & 7u;
        g_Expect.checkName = false;  // a replay or goodbye carries stored replies
        if (op == 6) {
            if (!second) second = engine.Start_Search(2, OnXml, OnInfo, nullptr, 4);
            continue;
        }
        if (op == 7) {
            if (second) engine.Stop_Search(2);
            second = false;
            continue;
        }
        if (size - pos < 2) break;
        size_t len = static_cast<size_t>(data[pos]) | (static_cast<size_t>(data[pos + 1]) << 8);
        pos += 2;
        if (len > size - pos) len = size - pos;
        const uint8_t* bytes = data + pos;
        pos += len;

        size_t dgLen = len;
        std::unique_ptr<uint8_t[]> dg;
        if (opt & 0x40) {
            // Over the template: the data replaces its first bytes; a longer datagram keeps all
            // of the data.
            uint8_t mac[6];
            if ((opt & 0x80) && len >= 6) {
                memcpy(mac, bytes, 6);
                bytes += 6;
                len -= 6;
            } else {
                memcpy(mac, kMacs[(opt >> 4) & 3], 6);
            }
            uint8_t base[MHED_REPLY_EXT_SIZE];
            MakeTemplate(base, mac);
            // The data lands after the header so that the datagram stays a search reply.
            dgLen = MHED_REPLY_EXT_SIZE > MHED_HEADER_SIZE + len ? MHED_REPLY_EXT_SIZE : MHED_HEADER_SIZE + len;
            if (len > 0 && bytes[0] < 0x40) dgLen = MHED_REPLY_BASE_SIZE + bytes[0];  // vary the length too
            dg.reset(new uint8_t[dgLen]);
            memset(dg.get(), 0, dgLen);
            memcpy(dg.get(), base, dgLen < sizeof base ? dgLen : sizeof base);
            const size_t room = dgLen - MHED_HEADER_SIZE;
            memcpy(dg.get() + MHED_HEADER_SIZE, bytes, len < room ? len : room);
        } else {
            dg.reset(new uint8_t[dgLen > 0 ? dgLen : 1]);
            if (dgLen > 0) memcpy(dg.get(), bytes, dgLen);
        }
        SetExpectation(dg.get(), dgLen);
        const char* adapter = kAdapterNames[(opt >> 4) & 3];
        engine.OnRecvMsg(reinterpret_cast<char*>(dg.get()), static_cast<int>(dgLen), adapter, (opt & 0x08) != 0,
                         0x0101630Au, kAdapterMac);
    }
    g_Expect.checkName = false;
    if (second) engine.Stop_Search(2);
    engine.Stop_Search(1);
    return 0;
}
