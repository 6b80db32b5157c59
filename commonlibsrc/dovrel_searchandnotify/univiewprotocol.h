// Wire constants of the Uniview discovery protocol: a SOAP message shaped like a WS-Discovery
// probe with its own body element (tns:UniviewProbe), broadcast to UDP port 3702, answered with
// tns:UniviewProbeMatches; and the searcher's own values.
#pragma once

#include <cstdint>

namespace univiewproto {

// ---- Namespaces of the probe.
#define UNIVIEW_NS_SOAP_ENV "http://www.w3.org/2003/05/soap-envelope"
#define UNIVIEW_NS_SOAP_ENC "http://www.w3.org/2003/05/soap-encoding"
#define UNIVIEW_NS_XSI "http://www.w3.org/2001/XMLSchema-instance"
#define UNIVIEW_NS_XSD "http://www.w3.org/2001/XMLSchema"
#define UNIVIEW_NS_XOP "http://www.w3.org/2004/08/xop/include"
#define UNIVIEW_NS_WSA "http://schemas.xmlsoap.org/ws/2004/08/addressing"
#define UNIVIEW_NS_DISCOVERY "http://schemas.xmlsoap.org/ws/2005/04/discovery"
#define UNIVIEW_NS_NETWORK_WSDL "http://www.onvif.org/ver10/network/wsdl"
#define UNIVIEW_NS_WSA5 "http://www.w3.org/2005/08/addressing"

// ---- Discovery.
inline constexpr uint32_t kProbeAddrHostOrder = 0xFFFFFFFFu;  // 255.255.255.255
inline constexpr uint16_t kProbePort = 3702;    // devices listen here
inline constexpr uint16_t kLocalPort = 34567;   // the probe's source port; answers come back here

// Wire texts of the probe kept for reference: the probe template below holds them.
inline constexpr const char* kProbeTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
inline constexpr const char* kProbeAction = UNIVIEW_NS_DISCOVERY "/Probe";
inline constexpr const char* kProbeTypes = "dn:NetworkVideoTransmitter";

// The probe template. The MessageID element receives the probe's MessageID; the printed document
// is sent without its tabs and line feeds and without a terminating NUL.
inline constexpr const char* kProbeTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<SOAP-ENV:Envelope"
    " xmlns:SOAP-ENV=\"" UNIVIEW_NS_SOAP_ENV "\""
    " xmlns:SOAP-ENC=\"" UNIVIEW_NS_SOAP_ENC "\""
    " xmlns:xsi=\"" UNIVIEW_NS_XSI "\""
    " xmlns:xsd=\"" UNIVIEW_NS_XSD "\""
    " xmlns:xop=\"" UNIVIEW_NS_XOP "\""
    " xmlns:wsa=\"" UNIVIEW_NS_WSA "\""
    " xmlns:tns=\"" UNIVIEW_NS_DISCOVERY "\""
    " xmlns:dn=\"" UNIVIEW_NS_NETWORK_WSDL "\""
    " xmlns:wsa5=\"" UNIVIEW_NS_WSA5 "\">"
    "<SOAP-ENV:Header>"
    "<wsa:MessageID></wsa:MessageID>"
    "<wsa:To SOAP-ENV:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
    "<wsa:Action SOAP-ENV:mustUnderstand=\"true\">" UNIVIEW_NS_DISCOVERY "/Probe</wsa:Action>"
    "</SOAP-ENV:Header>"
    "<SOAP-ENV:Body>"
    "<tns:UniviewProbe>"
    "<tns:Types>dn:NetworkVideoTransmitter</tns:Types>"
    "</tns:UniviewProbe>"
    "</SOAP-ENV:Body>"
    "</SOAP-ENV:Envelope>";
inline constexpr const char* kMessageIdPath = "SOAP-ENV:Envelope/SOAP-ENV:Header/wsa:MessageID";
// Data1, Data2, Data3 (the one lower-case group), then the eight bytes of Data4.
inline constexpr const char* kMessageIdFormat =
    "urn:uuid:%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X";

// ---- Answers (read as text).
inline constexpr const char* kAnswerMark = "UniviewProbeMatches";
inline constexpr const char* kScopesMark = "Scopes>";
inline constexpr const char* kXAddrsMark = "XAddrs>";
inline constexpr const char* kHardwareScope = "hardware/";
inline constexpr const char* kMacScope = "macaddr/";
inline constexpr const char* kUrlScheme = "http://";
inline constexpr char kScopeSeparator = ' ';
inline constexpr int kScopesTextMax = 4095;   // characters of the Scopes text
inline constexpr int kXAddrsTextMax = 255;    // of the XAddrs text
inline constexpr int kAddressTextMax = 63;    // of the dotted address in the first XAddrs URL
inline constexpr int kModelTextMax = 63;      // of the hardware scope's value
inline constexpr int kKeyTextMax = 31;        // of the macaddr scope's value
inline constexpr uint16_t kDefaultPort = 80;  // an XAddrs URL without a port

// Map key of an answer without a macaddr scope: a blank (which a scope value never holds, so no
// MAC key can equal it) followed by the device's address text.
inline constexpr char kAddressKeyPrefix = ' ';

// ---- The searcher's values.
inline constexpr const char* kSourceFile = "commonlibsrc/dovrel_searchandnotify/univiewdevicesearch";
inline constexpr const char* kThreadName = "#####################Search_UNIVIEWDevice";
inline constexpr const char* kStopSignature =
    "bool __cdecl CUNIVIEWDevSearch::Search_StopAuto(void)";
inline constexpr const char* kOverflowLinePrefix = "======uniview  device";
inline constexpr const char* kProductSeries = "UNIVIEW";
inline constexpr const char* kProductModel = "UNIVIEW";
inline constexpr const char* kDefaultFactoryName = "";

// Lines named by the two "ASSERT" diagnostics.
inline constexpr unsigned kAssertLineNonBlocking = 221;
inline constexpr unsigned kAssertLineGuid = 257;

}  // namespace univiewproto
