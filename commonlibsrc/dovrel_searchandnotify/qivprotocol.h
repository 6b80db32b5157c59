// Wire constants of the Topsee discovery protocol: small XML_TOPSEE texts broadcast to UDP port
// 3001 (search, code 1; LAN configuration, code 2), answered with Key="value" text.
#pragma once

#include <cstdint>

namespace qivproto {

// ---- Ports

inline constexpr uint16_t kDevicePort = 3001;       // where every message is sent
inline constexpr uint16_t kSearchLocalPort = 35678; // local port of the search sockets
inline constexpr uint16_t kSetIPLocalPort = 35679;  // local port of the set-IP sockets
inline constexpr uint32_t kBroadcastHostOrder = 0xFFFFFFFFu;  // 255.255.255.255

// ---- Messages. Plain 8-bit text, lines ended by a line feed alone, none after the last line,
// no NUL sent.

inline constexpr int kMsgCodeSearch = 1;
inline constexpr int kMsgCodeSetLan = 2;

// Lines 1 to 8 of both messages; %d is the message code.
#define QIV_MESSAGE_HEAD                                                                          \
    "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n"                                           \
    "<XML_TOPSEE>\n"                                                                           \
    "<MESSAGE_HEADER\n"                                                                        \
    "Msg_type=\"SYSTEM_SEARCHIPC_MESSAGE\"\n"                                                  \
    "Msg_code=\"%d\"\n"                                                                        \
    "Msg_flag=\"0\"\n"                                                                         \
    "/>\n"                                                                                     \
    "<MESSAGE_BODY>\n"

// The search message (179 bytes with code 1).
inline constexpr const char kSearchMsgFormat[] = QIV_MESSAGE_HEAD
    "</MESSAGE_BODY>\n"
    "</XML_TOPSEE>";
inline constexpr int kSearchMsgLength = 179;

// The set-IP message: code, serial number, MAC text, DHCP (0/1), address, mask, gateway, DNS1,
// DNS2.
inline constexpr const char kSetIPMsgFormat[] = QIV_MESSAGE_HEAD
    "<IPC_SERIALNUMBER\n"
    "SerialNumber=\"%s\"\n"
    "/><LANConfig\n"
    "MacAddress=\"%s\"\n"
    "DHCP=\"%d\"\n"
    "IPAddress=\"%s\"\n"
    "Netmask=\"%s\"\n"
    "Gateway=\"%s\"\n"
    "DNS1=\"%s\"\n"
    "DNS2=\"%s\"\n"
    "/></MESSAGE_BODY>\n"
    "</XML_TOPSEE>";

#undef QIV_MESSAGE_HEAD

inline constexpr int kMessageBufferSize = 2048;  // at most 2047 characters per message

// The two DNS servers every set-IP message carries (public resolvers).
inline constexpr const char* kDns1 = "9.9.9.9";
inline constexpr const char* kDns2 = "1.1.1.1";

// MAC text of the set-IP message over the key's first 12 characters: pairs joined by
// kMacSeparator. The format is the wire text kept for reference.
inline constexpr const char* kMacTextFormat = "%c%c:%c%c:%c%c:%c%c:%c%c:%c%c";
inline constexpr char kMacSeparator = ':';

// ---- Answers: the value of a key runs from the second character after its "=" to the next
// double quotation mark. Case-sensitive, any order, first occurrence.

inline constexpr const char* kKeySerialNumber = "SerialNumber=";
inline constexpr const char* kKeyMacAddress = "MacAddress=";
inline constexpr const char* kKeyIPAddress = "IPAddress=";
inline constexpr const char* kKeyWebPort = "WEBPort=";
inline constexpr const char* kKeyDeviceType = "DeviceType=";

// ---- Receiving

inline constexpr int kRecvBufferSize = 4096;  // an answer is at most 4095 characters
inline constexpr uint32_t kRecvWaitMs = 5000;
inline constexpr uint32_t kWindowMs = 5000;
inline constexpr uint32_t kSetIPDrainMs = 5000;

// ---- Requests

inline constexpr const char* kTrueText = "true";     // the only dhcpSwitch that means DHCP
inline constexpr const char* kFalseText = "false";   // dhcpSwitch when missing
inline constexpr int kDefaultHttpPort = 80;          // port of the trace line when missing

// ---- Searcher values and diagnostics

inline constexpr const char* kSourceFile = "commonlibsrc/dovrel_searchandnotify/qivdevicesearch";
inline constexpr const char* kThreadName = "#####################Search_QIVDevice";
inline constexpr const char* kStopSignature = "bool __cdecl CQIVDevSearch::Search_StopAuto(void)";
inline constexpr const char* kOverflowLinePrefix = "======uniview  device";
inline constexpr const char* kProductSeries = "QIV";
inline constexpr const char* kProductModel = "QIV";
inline constexpr uint32_t kThreadIntervalMs = 1000;
inline constexpr int kAgeLimit = 10;
inline constexpr int kAgeTicks = 10;

inline constexpr unsigned kAssertLineNonBlocking = 306;  // source line named by the "ASSERT"s
inline constexpr unsigned kAssertLineGuid = 323;

inline constexpr const char* kRequestLineFormat = "#####################CQIVDevSearch  szXmlData =%s \r\n";
inline constexpr const char* kNoRequestLine = "################    can not find  first item  \r\n";
inline constexpr const char* kTraceLineFormat =
    "#####################CQIVDevSearch  gateway=%s oldIpAddr=%s ipAddr=%s port=%d userName=%s "
    "dhcpSwitch=%s \r\n";

// MessageID text (Uniview form).
inline constexpr const char* kMessageIdFormat =
    "urn:uuid:%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X";

}  // namespace qivproto
