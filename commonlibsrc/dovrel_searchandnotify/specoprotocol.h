// Wire constants of the Speco discovery ("iCanIPinstaller" broadcast) and of its set-IP
// request (one HTTP GET of the device's configuration CGI with Basic authentication).
#pragma once

#include <cstddef>
#include <cstdint>

namespace specoproto {

// ---- Searcher values

constexpr const char* kSourceFile = "commonlibsrc/dovrel_searchandnotify/specodevicesearch";
constexpr const char* kThreadName = "#####################Search_SPECODevice";
constexpr uint32_t kThreadIntervalMs = 1000;
constexpr int kAgeLimit = 10;
constexpr const char* kStopSignature = "bool __cdecl CSPECODevSearch::Search_StopAuto(void)";
constexpr const char* kStopBeginLine = "---CSPECODevSearch::Search_StopAuto()---begin";
constexpr const char* kStopEndLine = "---CSPECODevSearch::Search_StopAuto()---end";
constexpr uint32_t kRecvWaitMs = 5000;   // one receive call
constexpr uint32_t kWindowMs = 10000;    // one adapter entry's receive window
constexpr int kRecvBufferSize = 8192;
constexpr int kAgeTicks = 10;
constexpr const char* kSeries = "SPECO";
constexpr const char* kFactoryName = "SPECO";

// Diagnostics of the search socket and the broadcast.
constexpr unsigned kAssertLineNonBlocking = 356;
constexpr int kSendFailedLine = 388;
constexpr const char* kSendFunction = "CSPECODevSearch::SendMsg";
constexpr const char* kSendFailedFormat = "%s,%s:%d, sendto failed.\n";

// ---- Search datagram: 48 bytes, zero but for these.

constexpr uint16_t kSearchPort = 65534;               // bound locally and sent to
constexpr uint32_t kBroadcastHostOrder = 0xFFFFFFFFu;  // 255.255.255.255
constexpr size_t kSearchSize = 48;
constexpr const char* kSearchMagic = "iCanIPinstaller";  // at offset 0, without its zero
constexpr size_t kSearchMagicLength = 15;
constexpr size_t kSearchCommandOffset = 17;
constexpr uint8_t kSearchCommand = 3;
constexpr size_t kSearchMarkOffset = 20;
constexpr uint8_t kSearchMark = 0x30;  // "0"
constexpr size_t kSearchFlagOffset = 21;
constexpr uint8_t kSearchFlag = 1;

// ---- Answer datagram, as read (bytes beyond the received length read as 0).

constexpr int kAnswerMinSize = 68;
constexpr size_t kAnswerMacOffset = 26;    // 6 raw bytes
constexpr size_t kAnswerIpOffset = 32;     // 4 octets, first octet first
constexpr size_t kAnswerModelOffset = 60;  // up to 8 characters, to the first NUL
constexpr size_t kAnswerModelSize = 8;
constexpr size_t kAnswerPortOffset = 73;   // HTTP port, one byte

// ---- Set IP

constexpr const char* kRequestElement = "searchSetIP";
constexpr unsigned kDefaultHttpPort = 80;
constexpr const char* kDhcpOn = "true";
constexpr int kNetworkModeDhcp = 4;
constexpr int kNetworkModeStatic = 1;
// user:password of the Basic credentials; wire text kept for reference.
constexpr const char* kCredentialsFormat = "%s:%s";
constexpr const char* kPathFormat =
    "config.cgi?mode=set&IP_Address=%s&Subnet_Mask=%s&Network_Mode=%d";
constexpr size_t kPathMax = 127;  // characters
constexpr const char* kRequestFormat =
    "GET /%s HTTP/1.1\r\n"
    "Content-Type: application/soap+xml; charset=utf-8\r\n"
    "User-Agent: Pellmar\r\n"
    "Authorization: Basic %s\r\n"
    "Host: %s\r\n"
    "\r\n";
constexpr size_t kRequestMax = 8191;  // characters
constexpr unsigned kReplySize = 8192;
constexpr unsigned kHttpTimeoutMs = 1500;
constexpr int kStatusOk = 200;
constexpr int kStatusUnauthorized = 401;

// HTTP exchange.
constexpr uint32_t kConnectWaitMs = 700;
constexpr unsigned kRecvPauseMs = 2;
constexpr size_t kDiagnosticSize = 4096;
constexpr const char* kAddConnectFail = "AddConnect fail!";
constexpr const char* kConnectFail = "Connect to %s fail!";
constexpr const char* kConnectPending = "Connect to %s fail, it's pending now!";
constexpr const char* kConnectTimeout = "Connect to %s time out!";
constexpr const char* kSendIncomplete = "http send to %s , %u bytes not send success !";

}  // namespace specoproto
