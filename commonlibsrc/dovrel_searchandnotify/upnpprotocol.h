// Wire constants of the UPnP search: the SSDP request, the answer and description texts that
// are looked for, and the HTTP request of the description fetch.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- SSDP -----------------------------------------------------------------------------------

inline constexpr uint32_t    UPNP_SSDP_GROUP_HOST = 0xEFFFFFFAu;  // 239.255.255.250, host order
inline constexpr uint16_t    UPNP_SSDP_PORT = 1900;
// Wire texts kept for reference: the search request below holds them.
inline constexpr const char* UPNP_SSDP_GROUP = "239.255.255.250";
inline constexpr const char* UPNP_SEARCH_TARGET = "upnp:rootdevice";

// The search request: six CR LF ended lines, sent without a NUL.
inline constexpr char UPNP_MSEARCH_REQUEST[] =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST:239.255.255.250:1900\r\n"
    "ST:upnp:rootdevice\r\n"
    "Man:\"ssdp:discover\"\r\n"
    "MX:3\r\n"
    "\r\n";
inline constexpr size_t UPNP_MSEARCH_REQUEST_LEN = sizeof UPNP_MSEARCH_REQUEST - 1;
static_assert(UPNP_MSEARCH_REQUEST_LEN == 97, "the search request is 97 bytes");

// An SSDP answer counts only when it holds this text; the description address is on the line
// that holds the header name (in any letter case, anywhere in the line).
inline constexpr const char* UPNP_ANSWER_OK = "200 OK";
inline constexpr const char* UPNP_LOCATION_HEADER = "LOCATION:";
// Datagrams of this many bytes or fewer end a receive run.
inline constexpr int UPNP_MIN_ANSWER_BYTES = 10;

// Devices kept at most: a new UDN beyond this is not taken (known ones still update), so a peer
// that serves ever new UDNs cannot grow the map without end.
inline constexpr size_t UPNP_MAX_DEVICES = 4096;

// ---- Buffers --------------------------------------------------------------------------------

// Datagram buffer, request buffer and description answer buffer (one byte stays for the NUL).
inline constexpr int MAX_BUFF_SIZE = 10240;
inline constexpr size_t UPNP_LOCATION_IP_SIZE = 20;    // address text, at most 19 characters
inline constexpr size_t UPNP_LOCATION_PATH_SIZE = 64;  // path without "/", at most 63

// ---- Description fetch ----------------------------------------------------------------------

// Formatted with the path (without its leading "/"), the address text and the port.
inline constexpr const char* UPNP_DESCRIPTION_REQUEST_FORMAT =
    "GET /%s HTTP/1.1\r\n"
    "Host: %s:%d\r\n"
    "User-Agent: HTTP Image Reader\r\n"
    "Connection: Keep-Alive\r\n"
    "Accept: text/xml, application/xml\r\n"
    "Cache-Control: no-cache\r\n"
    "Pragma: no-cache\r\n"
    "\r\n";
inline constexpr const char* UPNP_HTTP_HEADER_END = "\r\n\r\n";

// ---- Description document -------------------------------------------------------------------

inline constexpr const char* UPNP_PATH_SERVICE_TYPE = "root/device/serviceList/service/serviceType";
inline constexpr const char* UPNP_PATH_MANUFACTURER = "root/device/manufacturer";
inline constexpr const char* UPNP_PATH_PRESENTATION_URL = "root/device/presentationURL";
inline constexpr const char* UPNP_PATH_UDN = "root/device/UDN";
inline constexpr const char* UPNP_PATH_MODEL_NAME = "root/device/modelName";
inline constexpr const char* UPNP_PATH_MODEL_NUMBER = "root/device/modelNumber";

// The two known (first service, manufacturer) pairs, compared exactly.
inline constexpr const char* UPNP_HIK_SERVICE_TYPE =
    "urn:schemas-upnp-org:service:EmbeddedNetDeviceControl:1";
inline constexpr const char* UPNP_HIK_MANUFACTURER = "HIKVISION";
inline constexpr const char* UPNP_DAHUA_SERVICE_TYPE = "urn:schemas-upnp-org:service:Dummy:1";
inline constexpr const char* UPNP_DAHUA_MANUFACTURER = "General";

// Prefixes removed from the UDN, each only at the very start, in this order.
inline constexpr const char* UPNP_UDN_PREFIX_UUID = "uuid:";
inline constexpr const char* UPNP_UDN_PREFIX_UPNP = "Upnp-";

// Port of a presentationURL that names none.
inline constexpr uint16_t UPNP_DEFAULT_PRESENTATION_PORT = 80;

// Device kinds of _upnpDevInfo::devType and their report series.
enum UpnpDevType : uint32_t {
    UPNP_DEV_NONE = 16,
    UPNP_DEV_HIKVISION = 17,
    UPNP_DEV_DAHUA = 18
};
inline constexpr const char* UPNP_SERIES_HIKVISION = "HIKVISION";
inline constexpr const char* UPNP_SERIES_DAHUA = "DAHUA";
