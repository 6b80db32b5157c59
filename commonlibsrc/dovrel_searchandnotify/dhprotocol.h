// Dahua wire constants: the DHIP discovery datagram over UDP multicast and the set-IP exchange
// with the device's configuration CGI over HTTP.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dhprotocol {

// ---- Discovery -------------------------------------------------------------------------------

constexpr const char* kGroup = "239.255.255.251";
constexpr uint32_t kGroupHostOrder = 0xEFFFFFFBu;  // 239.255.255.251
constexpr uint16_t kPort = 37810;                  // probe destination, and every socket's port

// DHIP header: header length (32, little-endian 32-bit) at 0, the magic at 4, zero at 8, the
// body length (little-endian 64-bit) at 16 and again at 24; the body follows at 32.
constexpr size_t kHeaderLength = 32;
constexpr size_t kMagicOffset = 4;
constexpr size_t kMagicLength = 4;
constexpr const char kMagic[] = "DHIP";
constexpr size_t kBodyLengthOffset = 16;
constexpr size_t kBodyLengthOffset2 = 24;

// The probe's body, without a terminating NUL on the wire.
constexpr const char kProbeBody[] =
    "{ \"method\" : \"DHDiscover.search\", \"params\" : { \"mac\" : \"\" } }\n";
constexpr size_t kProbeBodyLength = sizeof kProbeBody - 1;
constexpr size_t kProbeLength = kHeaderLength + kProbeBodyLength;
static_assert(kProbeBodyLength == 62, "the probe body is 62 bytes");
static_assert(kProbeLength == 94, "the probe is 94 bytes");

// Keys of the answer's JSON text, as they are sought.
constexpr const char* kKeyIPv4Address = "\"IPv4Address\"";
constexpr const char* kKeyIPAddress = "\"IPAddress\"";
constexpr const char* kKeyMac = "\"mac\"";
constexpr const char* kKeyHttpPort = "\"HttpPort\"";
constexpr const char* kKeyDeviceType = "\"DeviceType\"";

// Search values.
constexpr int kMaxSockets = 8;
constexpr uint32_t kThreadIntervalMs = 1000;
constexpr uint32_t kWindowMs = 3000;        // receive window per socket
constexpr uint32_t kPollPauseMs = 10;       // pause after a receive that found nothing
constexpr uint32_t kAdapterPauseMs = 200;   // pause after each table entry of a pass
constexpr int kRecvBufferSize = 4096;
constexpr int kAgeTicks = 60;
constexpr int kAgeLimitOnStart = 10;

// ---- Set IP ------------------------------------------------------------------------------------

constexpr const char* kInterface = "eth0";
constexpr uint16_t kDefaultHttpPort = 80;
constexpr const char* kDefaultDhcp = "false";
constexpr const char* kNonceCount = "00000001";
constexpr const char* kDigestQop = "auth";
constexpr int kReplyCapacity = 512;
constexpr uint32_t kExchangeTimeoutMs = 5000;
constexpr const char* kEndMarker = "OK\n";
constexpr size_t kCnonceBytes = 16;

// Attributes of the searchSetIP request.
constexpr const char* kRequestElement = "searchSetIP";
constexpr const char* kAttrUserName = "userName";
constexpr const char* kAttrPassword = "password";
constexpr const char* kAttrOldIp = "oldIpAddr";
constexpr const char* kAttrIp = "ipAddr";
constexpr const char* kAttrMask = "maskAddr";
constexpr const char* kAttrRoute = "route";
constexpr const char* kAttrDhcp = "dhcpSwitch";
constexpr const char* kAttrPort = "port";

// The CGI path: interface, gateway, interface, DHCP text, interface, address, interface, mask.
constexpr const char kCgiPathFormat[] =
    "/cgi-bin/configManager.cgi?action=setConfig&Network.%s.DefaultGateway=%s"
    "&Network.%s.DhcpEnable=%s&Network.%s.IPAddress=%s&Network.%s.SubnetMask=%s";

// The plain request: CGI path, device address. No blank after "User-Agent:".
constexpr const char kPlainRequestFormat[] =
    "GET %s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-CN\r\nUser-Agent:ORX\r\n"
    "Accept-Encoding: gzip, deflate\r\nHost: %s\r\nConnection: Keep-Alive\r\n\r\n";

// The Basic request: CGI path, device address, Base64 of "user:password". Two blanks after
// "Authorization:".
constexpr const char kBasicRequestFormat[] =
    "GET %s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-CN\r\nUser-Agent: ORX\r\n"
    "Accept-Encoding: gzip, deflate\r\nHost: %s\r\nAuthorization:  Basic %s\r\n"
    "Connection: Keep-Alive\r\n\r\n";

// The Digest request, in three parts: the head (CGI path, device address), the credentials
// (user name, realm, nonce, uri, cnonce, nonce count, qop, response), the opaque value when the
// challenge carried one, and the tail.
constexpr const char kDigestRequestHeadFormat[] =
    "GET %s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-CN\r\nUser-Agent: ORX\r\n"
    "Accept-Encoding: gzip, deflate\r\nHost: %s\r\n";
constexpr const char kDigestAuthorizationFormat[] =
    "Authorization: Digest username=\"%s\",realm=\"%s\",nonce=\"%s\",uri=\"%s\","
    "algorithm=\"MD5\",cnonce=\"%s\",nc=%s,qop=\"%s\",response=\"%s\"";
constexpr const char kDigestOpaqueFormat[] = ",opaque=\"%s\"";
constexpr const char kDigestRequestTail[] = "\r\nConnection: Close\r\n\r\n";

// Digest computation inputs.
constexpr const char kDigestHa1Format[] = "%s:%s:%s";            // user, realm, password
constexpr const char kDigestHa2Format[] = "%s:%s";               // method, uri
constexpr const char kDigestResponseFormat[] = "%s:%s:%s:%s:%s:%s";  // HA1 nonce nc cnonce qop HA2
constexpr const char* kDigestMethod = "GET";

// Texts sought in the device's replies.
constexpr const char* kTextUnauthorized = "Unauthorized";
constexpr const char* kTextOk = "OK";
constexpr const char* kTextInvalidAuthority = "Invalid Authority";
constexpr const char* kSchemeBasic = "basic";    // compared without letter case
constexpr const char* kSchemeDigest = "digest";
constexpr const char* kHeaderAuthenticate = "www-authenticate";
constexpr const char* kHeaderContentLength = "content-length";
constexpr const char* kHeaderTransferEncoding = "transfer-encoding";

// ---- Output lines ------------------------------------------------------------------------------

constexpr const char* kLineCreateFailed = "======CDHDeviceSearch create socket faild!\n";
constexpr const char* kLineBindFailed = "======CDHDeviceSearch bind faild!\n";
constexpr const char* kLineMulticastIfFailed = "======CDHDeviceSearch setsockopt IP_MULTICAST_IF faild!";
constexpr const char* kLineSendFailed = "======ProbeDHDevice sendto error!";
constexpr const char* kLineOverflowPrefix = "======Dahua device";

constexpr const char kLineRequestFormat[] = "#####################szXmlData =%s \r\n";
constexpr const char* kLineRequestUnreadable = "(not a readable document; not shown)";
constexpr const char* kLineNoItem = "################    can not find  first item  \r\n";
constexpr const char kLineTraceFormat[] =
    "#####################dahua set ip: route=%s oldIpAddr=%s ipAddr=%s port=%d userName=%s "
    "dhcpSwitch=%s \r\n";
constexpr const char* kLineSuccess =
    "#########################Modify dahua ipaddr  success  #########################\r\n";
constexpr const char kLineFailedFormat[] = "##############################modify dahua ip  failed  = \n%s \r\n";

}  // namespace dhprotocol
