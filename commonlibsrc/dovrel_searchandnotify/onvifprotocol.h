// ONVIF wire constants: WS-Discovery (April 2005) probe and answer texts, the device service
// requests (SOAP 1.2 over HTTP/1.1) with their WS-Security UsernameToken, and the searcher's
// own values.
#pragma once

#include <cstdint>

// ---- Namespaces.
#define ONVIF_NS_SOAP_ENV "http://www.w3.org/2003/05/soap-envelope"
#define ONVIF_NS_NETWORK_WSDL "http://www.onvif.org/ver10/network/wsdl"
#define ONVIF_NS_DEVICE_WSDL "http://www.onvif.org/ver10/device/wsdl"
#define ONVIF_NS_SCHEMA "http://www.onvif.org/ver10/schema"
#define ONVIF_NS_ADDRESSING "http://schemas.xmlsoap.org/ws/2004/08/addressing"
#define ONVIF_NS_DISCOVERY "http://schemas.xmlsoap.org/ws/2005/04/discovery"
#define ONVIF_NS_WSSE \
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
#define ONVIF_NS_WSU \
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
#define ONVIF_PASSWORD_DIGEST_TYPE                                                     \
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0" \
    "#PasswordDigest"

constexpr const char ONVIF_DISCOVERY_NAMESPACE[] = ONVIF_NS_DISCOVERY;
// Wire text kept for reference: the security header below carries it.
constexpr const char ONVIF_PASSWORD_TYPE[] = ONVIF_PASSWORD_DIGEST_TYPE;

// ---- WS-Discovery.
constexpr uint16_t ONVIF_PROBE_LOCAL_PORT = 34455;  // probe source and answer port
// Wire values of the probe kept for reference: the multicast socket pair sends to the group
// and port with this TTL, and the probe template below holds the three texts.
constexpr const char ONVIF_DISCOVERY_GROUP[] = "239.255.255.250";
constexpr uint16_t ONVIF_DISCOVERY_PORT = 3702;
constexpr int ONVIF_PROBE_TTL = 5;
constexpr const char ONVIF_PROBE_TYPES[] = "dn:NetworkVideoTransmitter";
constexpr const char ONVIF_DISCOVERY_TO[] = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr const char ONVIF_PROBE_ACTION[] = ONVIF_NS_DISCOVERY "/Probe";

// The probe template; the MessageID receives "uuid:" and a fresh GUID and Probe the xmlns
// attribute before it is sent.
constexpr const char ONVIF_PROBE_TEMPLATE[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<s:Envelope xmlns:s=\"" ONVIF_NS_SOAP_ENV "\" xmlns:dn=\"" ONVIF_NS_NETWORK_WSDL
    "\" xmlns:wsa=\"" ONVIF_NS_ADDRESSING "\">"
    "<s:Header>"
    "<wsa:MessageID></wsa:MessageID>"
    "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
    "<wsa:Action>" ONVIF_NS_DISCOVERY "/Probe</wsa:Action>"
    "</s:Header>"
    "<s:Body>"
    "<Probe>"
    "<Types>dn:NetworkVideoTransmitter</Types>"
    "<Scopes></Scopes>"
    "</Probe>"
    "</s:Body>"
    "</s:Envelope>";
constexpr const char ONVIF_PROBE_MESSAGEID_PATH[] = "s:Envelope/s:Header/wsa:MessageID";
constexpr const char ONVIF_PROBE_ELEMENT_PATH[] = "s:Envelope/s:Body/Probe";
constexpr const char ONVIF_MESSAGEID_FORMAT[] =
    "uuid:%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X";

// ---- Answers (read by text search).
constexpr const char ONVIF_TAG_ENDPOINT_REFERENCE[] = "EndpointReference>";
constexpr const char ONVIF_TAG_ADDRESS[] = "Address>";
constexpr const char ONVIF_TAG_XADDRS[] = "XAddrs>";
constexpr const char ONVIF_HARDWARE_SCOPE[] = "onvif://www.onvif.org/hardware/";
constexpr const char ONVIF_EVENT_ENVELOPE_END[] = "Envelope>";
constexpr const char ONVIF_EVENT_EXTENSION[] = "<tns1:Extension>";
constexpr const char ONVIF_NULL_KEY[] = "000000000000";
// An answer is an ONVIF device's when it names the probed type or any ONVIF namespace or scope
// (every ONVIF device declares one for its types and scopes); other WS-Discovery targets that
// answer every probe (a file-sharing host, say) carry neither.
constexpr const char ONVIF_TYPE_MARK[] = "NetworkVideoTransmitter";
constexpr const char ONVIF_DOMAIN_MARK[] = "onvif.org";

// Widths of the texts read from an answer (characters, without the terminator).
constexpr int ONVIF_MAX_ENDPOINT = 127;
constexpr int ONVIF_MAX_XADDRS = 511;
constexpr int ONVIF_MAX_ITEM_ADDRESS = 63;
constexpr int ONVIF_MAX_KEY_GROUP = 12;
constexpr int ONVIF_MAX_HARDWARE = 63;
constexpr uint16_t ONVIF_DEFAULT_HTTP_PORT = 80;

// Vendor exclusion: protocol bits of the exported mask and the answer texts that name their
// vendors' devices, in the order the tests run.
struct OnvifExcludeRule {
    unsigned int bit;
    const char* texts[3];  // null-ended
};
constexpr OnvifExcludeRule ONVIF_EXCLUDE_RULES[] = {
    {128, {"A_ONVIF_CAMERA", nullptr, nullptr}},                  // Topsee
    {32, {"HIKVISION", "HIK", nullptr}},                           // Hikvision
    {16, {"Dahua", "unique_identifier", "IP_PTZ_Dome"}},           // Dahua
    {64, {"UNIVIEW", nullptr, nullptr}},                           // Uniview
};

// ---- Searcher values.
constexpr const char ONVIF_SOURCE_FILE[] = "commonlibsrc/dovrel_searchandnotify/onvifdevsearch";
constexpr const char ONVIF_THREAD_NAME[] = "onvif_search_Probe";
constexpr uint32_t ONVIF_THREAD_INTERVAL_MS = 1000;
constexpr uint32_t ONVIF_RECV_WAIT_MS = 3000;
constexpr uint32_t ONVIF_WINDOW_MS = 3000;
constexpr int ONVIF_RECV_BUFFER = 8192;
constexpr int ONVIF_AGE_TICKS = 20;
constexpr const char ONVIF_PRODUCT_SERIES[] = "ONVIF";
constexpr const char ONVIF_FACTORY_NAME[] = "ONVIF";
constexpr const char ONVIF_INFO_MODEL[] = "ONVIF";
constexpr const char ONVIF_STOP_SIGNATURE[] = "bool __cdecl COnvifDevSearch::Search_StopAuto(void)";
constexpr unsigned ONVIF_GUID_ASSERT_LINE = 860;
constexpr unsigned ONVIF_TOKEN_ASSERT_LINE = 695;

// ---- Device service.
constexpr const char ONVIF_DEVICE_SERVICE_PATH[] = "onvif/device_service";
// Wire text kept for reference: the HTTP request formats below hold it.
constexpr const char ONVIF_USER_AGENT[] = "Pellmar";
constexpr int ONVIF_REPLY_CAPACITY = 8192;
constexpr uint32_t ONVIF_REQUEST_TIMEOUT_MS = 8000;
constexpr const char ONVIF_REPLY_END_MARKER[] = ":Envelope>";
constexpr int ONVIF_MAX_HTTP_REQUEST = 8191;
constexpr int ONVIF_MAX_CREATED = 63;

#define ONVIF_DEVICE_ENVELOPE_START                                                       \
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"                                         \
    "<s:Envelope xmlns:s=\"" ONVIF_NS_SOAP_ENV "\" xmlns:tds=\"" ONVIF_NS_DEVICE_WSDL   \
    "\" xmlns:tt=\"" ONVIF_NS_SCHEMA "\" xmlns:wsse=\"" ONVIF_NS_WSSE "\" xmlns:wsu=\"" \
    ONVIF_NS_WSU "\">"
#define ONVIF_SECURITY_HEADER                                                          \
    "<s:Header><wsse:Security><wsse:UsernameToken>"                                    \
    "<wsse:Username></wsse:Username>"                                                  \
    "<wsse:Password Type=\"" ONVIF_PASSWORD_DIGEST_TYPE "\"></wsse:Password>"          \
    "<wsse:Nonce></wsse:Nonce>"                                                        \
    "<wsu:Created></wsu:Created>"                                                      \
    "</wsse:UsernameToken></wsse:Security></s:Header>"

constexpr const char ONVIF_GET_SYSTEM_DATE_AND_TIME[] =
    ONVIF_DEVICE_ENVELOPE_START
    "<s:Header></s:Header>"
    "<s:Body><tds:GetSystemDateAndTime></tds:GetSystemDateAndTime></s:Body>"
    "</s:Envelope>";
constexpr const char ONVIF_GET_NETWORK_INTERFACES[] =
    ONVIF_DEVICE_ENVELOPE_START ONVIF_SECURITY_HEADER
    "<s:Body><tds:GetNetworkInterfaces></tds:GetNetworkInterfaces></s:Body>"
    "</s:Envelope>";
constexpr const char ONVIF_SET_NETWORK_INTERFACES[] =
    ONVIF_DEVICE_ENVELOPE_START ONVIF_SECURITY_HEADER
    "<s:Body><tds:SetNetworkInterfaces>"
    "<tds:InterfaceToken></tds:InterfaceToken>"
    "<tds:NetworkInterface><tt:IPv4>"
    "<tt:DHCP></tt:DHCP>"
    "<tt:Enabled>true</tt:Enabled>"
    "</tt:IPv4></tds:NetworkInterface>"
    "</tds:SetNetworkInterfaces></s:Body>"
    "</s:Envelope>";

constexpr const char ONVIF_USERNAME_TOKEN_PATH[] =
    "s:Envelope/s:Header/wsse:Security/wsse:UsernameToken";
constexpr const char ONVIF_TIME_PATHS[3][96] = {
    "s:Envelope/s:Body/tds:GetSystemDateAndTimeResponse/tds:SystemDateAndTime",
    "SOAP-ENV:Envelope/SOAP-ENV:Body/tds:GetSystemDateAndTimeResponse/tds:SystemDateAndTime",
    "s:Envelope/s:Body/GetSystemDateAndTimeResponse/tds:SystemDateAndTime",
};
constexpr const char ONVIF_INTERFACES_PATH[] =
    "s:Envelope/s:Body/tds:GetNetworkInterfacesResponse/tds:NetworkInterfaces";
constexpr const char ONVIF_SET_INTERFACES_PATH[] = "s:Envelope/s:Body/tds:SetNetworkInterfaces";
constexpr const char ONVIF_CREATED_FORMAT[] = "%s-%02d-%02dT%02d:%02d:%02dZ";

// The HTTP request around one SOAP body, and the short form without a body.
constexpr const char ONVIF_HTTP_POST_FORMAT[] =
    "POST /%s HTTP/1.1\r\nAuthorization: Basic %s\r\nUser-Agent: Pellmar\r\nHost: %s\r\n"
    "Content-Length: %u\r\nContent-Type: application/soap+xml; charset=utf-8\r\n\r\n%s";
constexpr const char ONVIF_HTTP_POST_EMPTY_FORMAT[] =
    "POST /%s HTTP/1.1\r\nAuthorization: Basic %s\r\nUser-Agent: Pellmar\r\nHost: %s\r\n\r\n";

// Answer codes of one device-service reply.
enum OnvifAnswerCode {
    ONVIF_ANSWER_OK = 0,              // accepted; the XML runs from the first "<?xml" to the end
    ONVIF_ANSWER_NOT_AUTHORIZED = 1,  // the device refused the credentials
    ONVIF_ANSWER_UNUSABLE = 2,        // empty, "Bad Request", or no SOAP envelope
    ONVIF_ANSWER_NO_XML = 3,          // no XML declaration
    ONVIF_ANSWER_FAULT = 4            // a SOAP fault for anything but the credentials
};
// Texts of a refusal of the credentials, anywhere in the reply.
constexpr const char* const ONVIF_REFUSAL_TEXTS[] = {"NotAuthorized", "401 Unauthorized",
                                                     "not be authenticated"};
constexpr const char ONVIF_BAD_REQUEST_TEXT[] = "Bad Request";
constexpr const char ONVIF_ENVELOPE_MARK[] = ":Envelope";
constexpr const char ONVIF_XML_MARK[] = "<?xml";
// A SOAP fault element, with a prefix or in the default namespace.
constexpr const char* const ONVIF_FAULT_MARKS[] = {":Fault>", ":Fault ", "<Fault>", "<Fault "};

// Diagnostic line of a set-IP request (the password attribute shown empty).
constexpr const char ONVIF_SETIP_TRACE_FORMAT[] = "#####################szXmlData =%s \r\n";
