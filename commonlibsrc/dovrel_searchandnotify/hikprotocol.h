// Wire constants of the Hikvision discovery protocol (XML over UDP multicast) and of its
// set-IP exchange (HTTP PUT with Basic authentication).
#pragma once

#include <cstdint>

namespace hikproto {

// ---- Discovery

// Group and port of the probe; devices answer to the same group and port.
inline constexpr const char* kGroup = "239.255.255.250";
inline constexpr uint32_t kGroupHostOrder = 0xEFFFFFFAu;  // 239.255.255.250
inline constexpr uint16_t kPort = 37020;

// The probe; %s is the probe's Uuid. No white space between the elements, no NUL sent.
inline constexpr const char* kProbeFormat =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Probe><Uuid>%s</Uuid>"
    "<Types>inquiry</Types></Probe>";
inline constexpr int kProbeBufferSize = 256;

// The probe template with blanks between the parts, as GetProbeTemplate gives it; the probe
// that is sent is kProbeFormat.
inline constexpr const char* kProbeTemplate =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>            <Probe>            <Uuid/>"
    "            <Types>inquiry</Types>            </Probe>";

// Uuid text of a probe: Data1, Data2, Data3 (the one lower-case group), then Data4's bytes.
inline constexpr const char* kUuidFormat = "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X";

// Answer markers: each value runs from the marker to the next "<".
inline constexpr const char* kMarkerMac = "MAC>";
inline constexpr const char* kMarkerIp = "IPv4Address>";
inline constexpr const char* kMarkerHttpPort = "HttpPort>";
inline constexpr const char* kMarkerDescription = "DeviceDescription>";
inline constexpr const char* kMarkerCommandPort = "CommandPort>";
inline constexpr int kMacTextMax = 31;     // characters taken of the MAC text
inline constexpr int kFieldTextMax = 31;   // of the address and the HTTP port
inline constexpr int kModelTextMax = 63;   // of the device description
inline constexpr char kMacSeparator = '-';

// ---- Set IP

inline constexpr uint16_t kDefaultHttpPort = 80;
inline constexpr uint32_t kHttpTimeoutMs = 5000;
inline constexpr uint32_t kConnectWaitMs = 700;
inline constexpr unsigned int kReplySize = 8192;
inline constexpr unsigned int kRequestMax = 8191;  // characters of one request
inline constexpr unsigned int kBodyMax = 1023;     // characters of the address body
inline constexpr unsigned int kSendPauseMs = 2;    // pause while no reply byte is waiting

// Namespace of the device's version-1.0 XML schema.
inline constexpr const char* kXmlNamespace = "http://www.hikvision.com/ver10/XMLSchema";

// The address body: addressing type ("static" or "dynamic"), address, mask.
inline constexpr const char* kBodyStartFormat = "<IPAddress version=\"1.0\" xmlns=\"%s\">";
inline constexpr const char* kBodyRestFormat =
    "\t\t<ipVersion>v4</ipVersion> \t\t<addressingType>%s</addressingType> "
    "\t\t<ipAddress>%s</ipAddress> \t\t<subnetMask>%s</subnetMask> \t</IPAddress>";
inline constexpr const char* kAddressingStatic = "static";
inline constexpr const char* kAddressingDynamic = "dynamic";

// Requests: Basic credentials, host, port (and for the address: body length, body).
inline constexpr const char* kSetIpRequestFormat =
    "PUT /Network/interfaces/1/ipAddress HTTP/1.1\r\nAuthorization: Basic %s\r\n"
    "User-Agent: Pellmar\r\nHost: %s:%u\r\nContent-Length: %u\r\n\r\n%s";
inline constexpr const char* kRebootRequestFormat =
    "PUT /ISAPI/System/reboot HTTP/1.1\r\nAuthorization: Basic %s\r\n"
    "User-Agent: Pellmar\r\nHost: %s:%u\r\nContent-Length: 0\r\n\r\n";

inline constexpr int kStatusOk = 200;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr unsigned int kErrorCredentials = 1;  // last-error value of a refused login

// ---- Diagnostics

inline constexpr const char* kSourceFile = "commonlibsrc/dovrel_searchandnotify/hikdevicesearch";
inline constexpr const char* kThreadName = "#####################Search_HIKDevice";
inline constexpr const char* kStopSignature = "bool __cdecl CHIKDevSearch::Search_StopAuto(void)";
inline constexpr const char* kOverflowLinePrefix = "======hik device";
inline constexpr const char* kProductSeries = "HIKVISION";
inline constexpr unsigned kAssertLineNonBlocking = 522;
inline constexpr unsigned kAssertLineGuid = 547;

}  // namespace hikproto
