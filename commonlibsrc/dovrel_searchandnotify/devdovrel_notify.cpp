// CDevDovrel, notify role: the host answers the own protocol's searches as a device with up to
// four descriptions of its own (its notifyIPInfos document), and receives the set-IP, set-MAC,
// restore-default and telnet requests through its callbacks.
//
// The role is one user of the search pair while it is active (Start_Notify to Stop_Notify). The
// descriptions are rewritten and read under m_NotifyLock only long enough to copy them, so an
// answer is built from one consistent set. Host callbacks are made with no engine lock held and
// inside a CDeviceReportScope, so library calls made from them follow the deferred rules.
#include "devdovrel.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "xmlhelper.h"

namespace {

// Room that the host's info callback gets for its notifyIPInfos document.
const int NOTIFY_INFO_BUFFER_SIZE = 8192;
// Descriptions of the host that are kept and answered.
const int32_t NOTIFY_INFO_MAX = 4;
// A credential handed to the host: the 28-byte field and a zero after it.
const size_t CREDENTIAL_TEXT_SIZE = MHED_SETIP_CREDENTIAL_SIZE + 1;

const char NOTIFY_ROOT[] = "notifyIPInfos";
const char NOTIFY_ITEM[] = "info";

std::string Attribute(CXmlHelper& xml, tinyxml2::XMLElement* elem, const char* name)
{
    std::string value;
    xml.GetAttribute(elem, name, value);
    return value;
}

uint32_t UnsignedAttribute(CXmlHelper& xml, tinyxml2::XMLElement* elem, const char* name)
{
    unsigned int value = 0;
    xml.GetAttribute(elem, name, value);  // absent or not a number: 0
    return value;
}

uint32_t AddressAttribute(CXmlHelper& xml, tinyxml2::XMLElement* elem, const char* name)
{
    unsigned int addr = 0;
    ParseIPv4(Attribute(xml, elem, name).c_str(), &addr);  // absent or invalid: 0
    return addr;
}

// Cut to the field's width minus one and zero-ended.
template <size_t N>
void CopyText(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

// Every field of one description from one element. The MAC stays as it was when the text is
// not a MAC (ParseMac leaves its output alone).
void ReadDescription(CXmlHelper& xml, tinyxml2::XMLElement* elem, _notifyInfo& info)
{
    CopyText(info.devName, Attribute(xml, elem, "devName"));
    ParseMac(Attribute(xml, elem, "MAC").c_str(), info.mac);
    info.ip = AddressAttribute(xml, elem, "ipAddr");
    info.mask = AddressAttribute(xml, elem, "maskAddr");
    info.route = AddressAttribute(xml, elem, "route");
    info.dns1 = AddressAttribute(xml, elem, "dns1");
    info.dns2 = AddressAttribute(xml, elem, "dns2");
    info.productSeries = UnsignedAttribute(xml, elem, "productSeries");
    info.productType = UnsignedAttribute(xml, elem, "productType");
    info.netPort = static_cast<uint16_t>(UnsignedAttribute(xml, elem, "netPort"));
    info.webPort = static_cast<uint16_t>(UnsignedAttribute(xml, elem, "webPort"));
    info.softVer = UnsignedAttribute(xml, elem, "softVer");
    info.softBuildDate = UnsignedAttribute(xml, elem, "softBuildDate");
    info.kernelVer = UnsignedAttribute(xml, elem, "kernelVer");
    info.hardwareVer = UnsignedAttribute(xml, elem, "hardwareVer");
    CopyText(info.productName, Attribute(xml, elem, "productName"));
    info.channelCount = static_cast<uint16_t>(UnsignedAttribute(xml, elem, "channelCount"));
    info.ip2 = AddressAttribute(xml, elem, "ipAddr2");
    info.mask2 = AddressAttribute(xml, elem, "maskAddr2");
    int activated = 0;
    xml.GetAttribute(elem, "devActivated", activated);
    info.devActivated = static_cast<uint8_t>(activated);
}

// The 240-byte search reply that answers for one description.
size_t BuildNotifyReply(const _notifyInfo& info, char* buf, size_t cap)
{
    _mhedSearchReply r;
    r.version = MHED_VER_NOTIFY_REPLY;
    std::memcpy(r.devName, info.devName, strnlen(info.devName, sizeof info.devName));
    std::memcpy(r.mac, info.mac, MHED_MAC_SIZE);
    r.dataPort = info.netPort;
    r.ip = info.ip;
    r.mask = info.mask;
    r.route = info.route;
    r.softwareVer = info.softVer;
    r.softwareBuildDate = info.softBuildDate;
    r.httpPort = info.webPort;
    r.productSeries = info.productSeries;
    r.productType = info.productType;
    r.kernelVer = info.kernelVer;
    r.hardwareVer = info.hardwareVer;
    r.deviceActivated = info.devActivated;
    r.dns1 = info.dns1;
    r.dns2 = info.dns2;
    r.ip2 = info.ip2;
    r.mask2 = info.mask2;
    std::memcpy(r.modelPrefix, info.productName, strnlen(info.productName, sizeof info.productName));
    return MhedBuildSearchReply(buf, cap, r, MHED_REPLY_EXT_SIZE);
}

// Zero-ended copy of a request's 28-byte credential field.
void CredentialText(const unsigned char* field, char (&text)[CREDENTIAL_TEXT_SIZE])
{
    std::memcpy(text, field, MHED_SETIP_CREDENTIAL_SIZE);
    text[MHED_SETIP_CREDENTIAL_SIZE] = '\0';
}

// Runs a host callback as a report: library calls made from it take no start/stop lock.
template <class Call>
void CallHost(Call call)
{
    CDeviceReportScope scope;
    try {
        call();
    } catch (...) {
        // Nothing of the host's may escape into a library thread.
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Role start and stop

bool CDevDovrel::Start_Notify(NotifyInfoCallback infoCb, NotifySetIPCallback setIPCb)
{
    {
        CStartStopGuard guard(m_StartStopLock);
        // The role is one user of the pair however often it is started.
        if (!m_bNotifyActive.exchange(true)) AcquireSearchPair();
        m_pfnSetIP.store(setIPCb);
        m_pfnNotifyInfo.store(infoCb);
    }
    // Outside every lock: the host is asked for its descriptions.
    if (infoCb != nullptr) UpdateReplySearch();
    return true;
}

void CDevDovrel::Stop_Notify()
{
    CStartStopGuard guard(m_StartStopLock);
    {
        CAutoLock notify(&m_NotifyLock);
        m_NotifyInfoCount = 0;
        m_pfnSetIP.store(nullptr);
        m_pfnRestoreDefault.store(nullptr);
        m_pfnNotifyInfo.store(nullptr);
        m_pfnOpTelnet.store(nullptr);
        // m_pfnSetMac stays.
    }
    // Only an active role gives its use back: a stop without a start must not take the use of
    // a running search.
    if (m_bNotifyActive.exchange(false)) ReleaseSearchPair();
}

void CDevDovrel::UpdateReplySearch()
{
    const NotifyInfoCallback infoCb = m_pfnNotifyInfo.load();
    if (infoCb == nullptr) return;

    std::vector<char> buffer(NOTIFY_INFO_BUFFER_SIZE, 0);
    CallHost([&] { infoCb(buffer.data(), NOTIFY_INFO_BUFFER_SIZE); });
    const std::string doc(buffer.data(), strnlen(buffer.data(), buffer.size()));

    std::fprintf(stdout, "[CDevDovrel::UpdateReplySearch] buffer:%sw \n ", doc.c_str());
    std::fflush(stdout);

    CXmlHelper xml;
    if (!xml.Parse(doc)) return;
    tinyxml2::XMLElement* root = xml.FindElement(NOTIFY_ROOT);
    if (root == nullptr) return;
    const uint32_t given = UnsignedAttribute(xml, root, "count");  // absent: 0
    const int32_t count = given > static_cast<uint32_t>(NOTIFY_INFO_MAX)
                              ? NOTIFY_INFO_MAX
                              : static_cast<int32_t>(given);

    // Read into a copy, then put the whole set in place at once: an answer sees the old set or
    // the new one, never a mixture. Descriptions without an element keep their contents.
    _notifyInfo infos[NOTIFY_INFO_MAX];
    {
        CAutoLock notify(&m_NotifyLock);
        std::memcpy(infos, m_NotifyInfos, sizeof infos);
    }
    int32_t read = 0;
    for (tinyxml2::XMLElement* elem = root->FirstChildElement(NOTIFY_ITEM);
         elem != nullptr && read < count; elem = xml.NextSiblingElement(elem), ++read) {
        ReadDescription(xml, elem, infos[read]);
    }

    CAutoLock notify(&m_NotifyLock);
    // A Stop_Notify while the host was asked has ended the role: its answer is not used.
    if (m_pfnNotifyInfo.load() != infoCb) return;
    for (int32_t i = 0; i < read; ++i) m_NotifyInfos[i] = infos[i];
    m_NotifyInfoCount = count;
}

// ---------------------------------------------------------------------------------------------
// Callbacks registered independently of the role

void CDevDovrel::Register_OpTelnet(OpTelnetCallback cb) { m_pfnOpTelnet.store(cb); }

void CDevDovrel::Register_RestorDefault(RestoreDefaultCallback cb) { m_pfnRestoreDefault.store(cb); }

void CDevDovrel::Register_SetMac(SetMacCallback cb) { m_pfnSetMac.store(cb); }

void CDevDovrel::SetNotifyReplyHookForTest(SearchSendHook hook, void* user)
{
    m_pNotifyReplyHookUser.store(user);
    m_pfnNotifyReplyHook.store(hook);
}

// ---------------------------------------------------------------------------------------------
// Requests addressed to the host (receive threads, from the dispatcher; no lock held)

void CDevDovrel::OnSearchRequest(char* buf, int len, const char*, bool, uint32_t, const uint8_t*)
{
    // Answered whichever group it came from; only the version counts.
    if (MhedGetU32(buf, static_cast<size_t>(len), MHED_VERSION_OFF) < MHED_VER_DNS) return;

    _notifyInfo infos[NOTIFY_INFO_MAX];
    int32_t count = 0;
    {
        CAutoLock notify(&m_NotifyLock);
        count = m_NotifyInfoCount;
        std::memcpy(infos, m_NotifyInfos, sizeof infos);
    }
    const SearchSendHook hook = m_pfnNotifyReplyHook.load();
    for (int32_t i = 0; i < count && i < NOTIFY_INFO_MAX; ++i) {
        char reply[MHED_REPLY_EXT_SIZE];
        const size_t size = BuildNotifyReply(infos[i], reply, sizeof reply);
        if (size == 0) continue;
        // Leaves only through the adapter whose MAC is the description's (SendReply's rule for
        // search replies); a failed send is not reported.
        if (hook != nullptr) {
            hook(m_pNotifyReplyHookUser.load(), reply, static_cast<int>(size));
        } else {
            m_SearchPair.SendReply(reply, static_cast<int>(size));
        }
    }
}

void CDevDovrel::OnSetIPRequest(char* buf, int len, bool fromRcvGroup)
{
    if (!fromRcvGroup) return;  // the library's own set-IP requests go to the send group
    _mhedSetIP req;
    if (!MhedParseSetIP(buf, static_cast<size_t>(len), &req) || req.version < MHED_VER_DNS) return;
    const NotifySetIPCallback cb = m_pfnSetIP.load();
    if (cb == nullptr) return;
    char mac[MHED_MAC_SIZE];
    std::memcpy(mac, req.mac, sizeof mac);
    char credential[CREDENTIAL_TEXT_SIZE];
    CredentialText(req.credential, credential);
    // The DHCP byte and a digest's nonce are not passed on.
    CallHost([&] { cb(mac, req.ip, req.mask, req.route, req.dns1, req.dns2, credential); });
}

void CDevDovrel::OnSetMacRequest(char* buf, int len, bool)
{
    _mhedSetMac req;
    if (!MhedParseSetMac(buf, static_cast<size_t>(len), &req) || req.version < MHED_VER_DNS) return;
    const SetMacCallback cb = m_pfnSetMac.load();
    if (cb == nullptr) return;
    char curMac[MHED_MAC_SIZE];
    char newMac[MHED_MAC_SIZE];
    std::memcpy(curMac, req.curMac, sizeof curMac);
    std::memcpy(newMac, req.newMac, sizeof newMac);
    CallHost([&] { cb(curMac, newMac); });
}

void CDevDovrel::OnRestoreDefaultRequest(char* buf, int len, bool fromRcvGroup)
{
    if (!fromRcvGroup) return;
    _mhedRestoreDefault req;
    if (!MhedParseRestoreDefault(buf, static_cast<size_t>(len), &req) || req.version < MHED_VER_DNS)
        return;
    const RestoreDefaultCallback cb = m_pfnRestoreDefault.load();
    if (cb == nullptr) return;
    char mac[MHED_MAC_SIZE];
    std::memcpy(mac, req.mac, sizeof mac);
    CallHost([&] { cb(mac); });
}

void CDevDovrel::OnTelnetRequest(char* buf, int len, bool fromRcvGroup, bool on)
{
    if (!fromRcvGroup) return;
    _mhedTelnet req;  // any version
    if (!MhedParseTelnet(buf, static_cast<size_t>(len), &req)) return;
    const OpTelnetCallback cb = m_pfnOpTelnet.load();
    if (cb == nullptr) return;
    char mac[MHED_MAC_SIZE];
    std::memcpy(mac, req.mac, sizeof mac);
    char credential[CREDENTIAL_TEXT_SIZE];
    CredentialText(req.credential, credential);
    CallHost([&] { cb(mac, credential, on); });
}
