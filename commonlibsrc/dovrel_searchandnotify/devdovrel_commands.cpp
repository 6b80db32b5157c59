// CDevDovrel, device commands: set IP, set MAC and restore default, sent through the search
// pair to the search send group. The device is named by the MAC inside the request; no answer
// is awaited, so a result of true only says that the request left the computer.
//
// The set-IP request proves the administrator password either by its Base64 text (mode 0) or by
// a SHA-1 digest over the password's MD5 and a fresh nonce (mode 1). Neither the password nor
// anything made from it is ever written to a diagnostic line, and the copies made here are
// wiped before their memory is given back.
#include "devdovrel.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "base64coder.h"
#include "md5.h"
#include "setipaddress.h"
#include "sha1.h"
#include "xmlhelper.h"

namespace {

const char* const SETIP_ELEMENT = "searchSetIP";
const char* const ATTR_PASSWORD = "password";
const char* const ATTR_IP = "ipAddr";
const char* const ATTR_MASK = "maskAddr";
const char* const ATTR_ROUTE = "route";
const char* const ATTR_DNS1 = "dns1";
const char* const ATTR_DNS2 = "dns2";
const char* const ATTR_DHCP = "dhcpSwitch";
const char* const DHCP_ON_TEXT = "true";

// Credential forms of the set-IP request.
enum { SETIP_MODE_TEXT = 0, SETIP_MODE_DIGEST = 1 };

// Nonces of the digest form.
const uint32_t NONCE_MIN = 1;
const uint32_t NONCE_MAX = 999999999;

// Room for the MD5 digits and their zero.
const unsigned MD5_HEX_ROOM = MHED_SETIP_DIGEST_MD5_DIGITS + 1;
// Room for the largest Base64 text of a password we take, and its zero.
const unsigned BASE64_ROOM = (MHED_SETIP_PASSWORD_MAX + 2) / 3 * 4 + 1;

// An address in the request's form (the four octets in transmission order, the first in the low
// byte) read the way inet_addr of Windows Sockets reads it: the numbers may be decimal, octal or
// hexadecimal, and "a", "a.b" and "a.b.c" spread the last number over the remaining octets. A
// text that is no address gives 255.255.255.255, as there.
uint32_t AddressOf(const std::string& text)
{
    struct in_addr addr;
    if (text.empty() || inet_aton(text.c_str(), &addr) == 0) return 0xFFFFFFFFu;
    unsigned char octets[MHED_IPV4_SIZE];
    std::memcpy(octets, &addr.s_addr, sizeof octets);  // s_addr holds the octets in order
    return static_cast<uint32_t>(octets[0]) | (static_cast<uint32_t>(octets[1]) << 8) |
           (static_cast<uint32_t>(octets[2]) << 16) | (static_cast<uint32_t>(octets[3]) << 24);
}

void Wipe(void* p, size_t n)
{
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

void Wipe(std::string& s)
{
    if (!s.empty()) Wipe(&s[0], s.size());
    s.clear();
}

// Value of one hexadecimal digit; anything else counts as 0.
uint8_t HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 0;
}

// Four random bytes from the kernel; false only when no source answered.
bool RandomWord(uint32_t* out)
{
    unsigned char bytes[sizeof(uint32_t)];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    std::memcpy(out, bytes, sizeof bytes);
    return true;
}

// The last nonce handed out: the next one is always another number.
std::atomic<int> g_LastNonce(0);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Digest form

int MakeNonce()
{
    const uint32_t span = NONCE_MAX - NONCE_MIN + 1;
    // Words at or above the last whole multiple of span are drawn again, so every nonce is
    // equally likely.
    const uint32_t limit = static_cast<uint32_t>((uint64_t(1) << 32) / span * span);
    for (;;) {
        uint32_t word = 0;
        if (!RandomWord(&word)) {
            std::random_device device;
            word = static_cast<uint32_t>(device());
        }
        if (word >= limit) continue;
        const int nonce = static_cast<int>(NONCE_MIN + word % span);
        if (g_LastNonce.exchange(nonce) != nonce) return nonce;
    }
}

void MakeSetIPDigest(const char* password, int nonce, uint8_t* out)
{
    if (out == nullptr) return;
    const char* pw = (password != nullptr) ? password : "";
    char md5[MD5_HEX_ROOM] = {0};
    CalcMD5Hex(pw, static_cast<unsigned int>(std::strlen(pw)), md5, sizeof md5, true);

    char nonceText[16] = {0};
    std::snprintf(nonceText, sizeof nonceText, "%010d", nonce);
    std::string text(md5, MHED_SETIP_DIGEST_MD5_DIGITS);
    text += nonceText;

    CSHA1 sha;
    sha.Update(text);
    std::string hex = sha.Final();
    CDevDovrel::HexToBytes(hex, out);

    Wipe(md5, sizeof md5);
    Wipe(text);
    Wipe(hex);
}

void CDevDovrel::HexToBytes(std::string hex, uint8_t* out)
{
    if (out == nullptr) return;
    // A digit missing from a short text counts as 0: all 20 bytes are always written.
    for (size_t i = 0; i < MHED_SETIP_DIGEST_SIZE; ++i) {
        const char hi = (2 * i < hex.size()) ? hex[2 * i] : '0';
        const char lo = (2 * i + 1 < hex.size()) ? hex[2 * i + 1] : '0';
        out[i] = static_cast<uint8_t>((HexDigitValue(hi) << 4) | HexDigitValue(lo));
    }
    Wipe(hex);
}

// ---------------------------------------------------------------------------------------------
// Requests

bool CDevDovrel::Set_DevIP(const char* mac, const char* xml, int mode)
{
    if (mac == nullptr || xml == nullptr) return false;
    if (mode != SETIP_MODE_TEXT && mode != SETIP_MODE_DIGEST) return false;

    CXmlHelper doc;
    if (!doc.Parse(xml)) return false;
    tinyxml2::XMLElement* elem = doc.FindElement(SETIP_ELEMENT);
    if (elem == nullptr) return false;

    {
        // Every address field that has a text must be a dotted IPv4 address: a text that is no
        // address would go out as 255.255.255.255. An empty text keeps its meaning.
        std::string ip, mask, route, dns1, dns2;
        doc.GetAttribute(elem, ATTR_IP, ip);
        doc.GetAttribute(elem, ATTR_MASK, mask);
        doc.GetAttribute(elem, ATTR_ROUTE, route);
        doc.GetAttribute(elem, ATTR_DNS1, dns1);
        doc.GetAttribute(elem, ATTR_DNS2, dns2);
        if (!CheckSetIPAddressFields({{ATTR_IP, &ip, false},
                                      {ATTR_MASK, &mask, false},
                                      {ATTR_ROUTE, &route, false},
                                      {ATTR_DNS1, &dns1, false},
                                      {ATTR_DNS2, &dns2, false}},
                                     CORVELT_SOURCE))
            return false;
    }

    _mhedSetIP req;
    std::memcpy(req.mac, mac, MHED_MAC_SIZE);

    std::string password;
    doc.GetAttribute(elem, ATTR_PASSWORD, password);  // absent: the empty password
    if (password.size() > MHED_SETIP_PASSWORD_MAX) {
        Wipe(&password[MHED_SETIP_PASSWORD_MAX], password.size() - MHED_SETIP_PASSWORD_MAX);
        password.resize(MHED_SETIP_PASSWORD_MAX);
    }

    bool credentialOk = true;
    if (mode == SETIP_MODE_TEXT) {
        char text[BASE64_ROOM] = {0};
        std::memcpy(text, password.data(), password.size());
        CBase64Coder coder;
        credentialOk = coder.EncodeInPlace(text, static_cast<unsigned int>(password.size()),
                                           sizeof text) &&
                       MhedPutCredentialText(req.credential, text);
        Wipe(text, sizeof text);
    } else {
        const int nonce = MakeNonce();
        uint8_t digest[MHED_SETIP_DIGEST_SIZE] = {0};
        MakeSetIPDigest(password.c_str(), nonce, digest);
        MhedPutCredentialDigest(req.credential, digest, static_cast<uint32_t>(nonce));
        Wipe(digest, sizeof digest);
    }
    Wipe(password);
    if (!credentialOk) {
        // The text would run on over the DNS fields: such a request is not sent.
        Wipe(req.credential, sizeof req.credential);
        CORVELT_DebugOutput("Set_DevIP: the password is too long for the text credential; "
                            "nothing sent",
                            CORVELT_SOURCE, __LINE__);
        return false;
    }

    std::string value;
    if (doc.GetAttribute(elem, ATTR_IP, value)) req.ip = AddressOf(value);
    if (doc.GetAttribute(elem, ATTR_MASK, value)) req.mask = AddressOf(value);
    if (doc.GetAttribute(elem, ATTR_ROUTE, value) && !value.empty()) req.route = AddressOf(value);
    if (doc.GetAttribute(elem, ATTR_DNS1, value)) req.dns1 = AddressOf(value);
    if (doc.GetAttribute(elem, ATTR_DNS2, value)) req.dns2 = AddressOf(value);
    if (doc.GetAttribute(elem, ATTR_DHCP, value))
        req.dhcp = (value == DHCP_ON_TEXT) ? MHED_DHCP_ENABLED : MHED_DHCP_DISABLED;

    char request[MHED_SET_IP_SIZE];
    const size_t len = MhedBuildSetIP(request, sizeof request, req);
    Wipe(req.credential, sizeof req.credential);
    const bool sent = len != 0 && SendToSearchGroup(request, static_cast<int>(len));
    Wipe(request, sizeof request);
    return sent;
}

bool CDevDovrel::Set_DevMac(const char* curMac, const char* newMac)
{
    if (curMac == nullptr || newMac == nullptr) return false;
    char request[MHED_SET_MAC_SIZE];
    const size_t len = MhedBuildSetMac(request, sizeof request,
                                       reinterpret_cast<const unsigned char*>(curMac),
                                       reinterpret_cast<const unsigned char*>(newMac));
    return len != 0 && SendToSearchGroup(request, static_cast<int>(len));
}

bool CDevDovrel::Set_DevRestoreDefault(const char* mac)
{
    if (mac == nullptr) return false;
    char request[MHED_RESTORE_DEFAULT_SIZE];
    const size_t len = MhedBuildRestoreDefault(request, sizeof request,
                                               reinterpret_cast<const unsigned char*>(mac));
    return len != 0 && SendToSearchGroup(request, static_cast<int>(len));
}
