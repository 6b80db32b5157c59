// Dovrel_SearchAndNotify: finds IP video devices on the local networks by several discovery
// protocols, changes their network settings, and answers the maker's own protocol as a device or
// server. The host loads libDovrel_SearchAndNotify.so and calls the functions below (by name
// with dlsym, or linked). Results come back on the library's threads through the callbacks.
//
// Rules for the host
// - Every pointer passed to a callback is valid only during the call; copy what you keep.
// - Callbacks run while the library holds its locks: they must return without waiting for
//   another call into the library (from another thread) to finish.
// - A MAC argument of type char* points to the device's six raw MAC bytes.
// - Stop every search and role and call DOVREL_SEARCH_AND_NOTIFY_Quit before unloading.
#ifndef DOVREL_SEARCHANDNOTIFYSDK_H
#define DOVREL_SEARCHANDNOTIFYSDK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#define DOVREL_SEARCH_AND_NOTIFY_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------------------------
// Protocol mask of DOVREL_SEARCH_AND_NOTIFY_Start_Search. Bit 8 and bits above 256 are ignored.

constexpr unsigned int SEARCH_PROTOCOL_MHED = 1;      // the maker's own multicast protocol
constexpr unsigned int SEARCH_PROTOCOL_ONVIF = 2;     // ONVIF WS-Discovery
constexpr unsigned int SEARCH_PROTOCOL_UPNP = 4;      // UPnP SSDP
constexpr unsigned int SEARCH_PROTOCOL_DH = 16;       // Dahua
constexpr unsigned int SEARCH_PROTOCOL_HIK = 32;      // Hikvision
constexpr unsigned int SEARCH_PROTOCOL_UNIVIEW = 64;  // Uniview
constexpr unsigned int SEARCH_PROTOCOL_QIV = 128;     // Topsee
constexpr unsigned int SEARCH_PROTOCOL_SPECO = 256;   // Speco

// State of every device and server report.
enum DevReportState {
    DEV_STATE_ONLINE = 1,   // new, or a known device replayed to a newly started search
    DEV_STATE_OFFLINE = 2,  // gone: aged out, search stopped, or moved to another adapter
    DEV_STATE_CHANGED = 3   // a known device answered with changed data
};

// ---------------------------------------------------------------------------------------------
// One device as the info callback receives it. 252 bytes, natural alignment, little-endian.
// Addresses are IPv4 in network byte order; texts are zero-terminated; fields that the device's
// protocol does not give are zero.

struct _deviceInfo {
    char mac[64];            // identity text, as the mac argument of the callbacks
    char devName[64];        // device name
    char productSeries[16];  // "ORX_IPC", "ORX_NVR", ...; "DAHUA", "HIKVISION", "ONVIF", ...
    char productModel[16];   // model text
    char softwareVer[32];    // software version text
    char factoryName[16];    // product name given by the maker
    char nicName[16];        // local adapter on which the device was heard
    uint16_t dataPort;       // data (command) port
    uint16_t httpPort;       // HTTP port
    uint32_t ip;             // address
    uint32_t route;          // default gateway
    uint32_t mask;           // subnet mask
    uint32_t dns1;           // first DNS server
    uint32_t dns2;           // second DNS server
    uint16_t reserved;       // always 0
};

static_assert(sizeof(_deviceInfo) == 252, "_deviceInfo is 252 bytes");
static_assert(offsetof(_deviceInfo, mac) == 0, "_deviceInfo::mac");
static_assert(offsetof(_deviceInfo, devName) == 64, "_deviceInfo::devName");
static_assert(offsetof(_deviceInfo, productSeries) == 128, "_deviceInfo::productSeries");
static_assert(offsetof(_deviceInfo, productModel) == 144, "_deviceInfo::productModel");
static_assert(offsetof(_deviceInfo, softwareVer) == 160, "_deviceInfo::softwareVer");
static_assert(offsetof(_deviceInfo, factoryName) == 192, "_deviceInfo::factoryName");
static_assert(offsetof(_deviceInfo, nicName) == 208, "_deviceInfo::nicName");
static_assert(offsetof(_deviceInfo, dataPort) == 224, "_deviceInfo::dataPort");
static_assert(offsetof(_deviceInfo, httpPort) == 226, "_deviceInfo::httpPort");
static_assert(offsetof(_deviceInfo, ip) == 228, "_deviceInfo::ip");
static_assert(offsetof(_deviceInfo, route) == 232, "_deviceInfo::route");
static_assert(offsetof(_deviceInfo, mask) == 236, "_deviceInfo::mask");
static_assert(offsetof(_deviceInfo, dns1) == 240, "_deviceInfo::dns1");
static_assert(offsetof(_deviceInfo, dns2) == 244, "_deviceInfo::dns2");
static_assert(offsetof(_deviceInfo, reserved) == 248, "_deviceInfo::reserved");

// ---------------------------------------------------------------------------------------------
// Callbacks.

// A device report as a multicastSearchResult document (UTF-8). mac: the device's identity text;
// ip: dotted IPv4 text; state: a DevReportState; user: the search's user pointer; nicName: the
// adapter on which the device was heard (may be null).
typedef void (*SearchXmlCallback)(char* mac, char* ip, int state, const char* xml, void* user,
                                  const char* nicName);
// The same report as a _deviceInfo record.
typedef void (*SearchInfoCallback)(char* mac, char* ip, int state, const _deviceInfo* info,
                                   void* user, const char* nicName);

// Notify role: a telnet switch request for this host.
typedef void (*OpTelnetCallback)(char* mac, char* credential, bool on);
// Notify role: a restore-default request for this host.
typedef void (*RestoreDefaultCallback)(char* mac);
// Notify role: a set-MAC request for this host.
typedef void (*SetMacCallback)(char* curMac, const char* newMac);
// Notify role: fill buf (size bytes) with the notifyIPInfos description of this host.
typedef bool (*NotifyInfoCallback)(char* buf, int size);
// Notify role: a set-IP request for this host.
typedef void (*NotifySetIPCallback)(char* mac, unsigned ip, unsigned mask, unsigned gateway,
                                    unsigned dns1, unsigned dns2, char* credential);
// Notify-server role: fill buf (size bytes) with the notifyServerInfos description.
typedef bool (*NotifyServerCallback)(char* buf, int size, void* user);
// Search-server role: a server report (multicastSearchServerResult document).
typedef void (*SearchServerCallback)(char* mac, int state, const char* xml, void* user);

// ---------------------------------------------------------------------------------------------
// Exported functions (unmangled names).

extern "C" {

DOVREL_SEARCH_AND_NOTIFY_API bool DOVREL_SEARCH_AND_NOTIFY_Initial();
DOVREL_SEARCH_AND_NOTIFY_API void DOVREL_SEARCH_AND_NOTIFY_Quit();
DOVREL_SEARCH_AND_NOTIFY_API void DOVREL_SEARCH_AND_NOTIFY_Register_OpTelnet(
    OpTelnetCallback callback);
DOVREL_SEARCH_AND_NOTIFY_API void DOVREL_SEARCH_AND_NOTIFY_Register_RestorDefault(
    RestoreDefaultCallback callback);
DOVREL_SEARCH_AND_NOTIFY_API void DOVREL_SEARCH_AND_NOTIFY_Register_SetMac(
    SetMacCallback callback);
DOVREL_SEARCH_AND_NOTIFY_API bool DOVREL_SEARCH_AND_NOTIFY_SET_DevMac(char* curMac,
                                                                      const char* newMac);
DOVREL_SEARCH_AND_NOTIFY_API bool DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(char* mac, const char* xml);
DOVREL_SEARCH_AND_NOTIFY_API bool DOVREL_SEARCH_AND_NOTIFY_Set_DevRestoreDefault(char* mac);
DOVREL_SEARCH_AND_NOTIFY_API bool DOVREL_SEARCH_AND_NOTIFY_Start_Notify(
    NotifyInfoCallback infoCallback, NotifySetIPCallback setIPCallback);
DOVREL_SEARCH_AND_NOTIFY_API bool DOVREL_SEARCH_AND_NOTIFY_Start_Notify_Server(
    NotifyServerCallback callback, void* user);
DOVREL_SEARCH_AND_NOTIFY_API unsigned int DOVREL_SEARCH_AND_NOTIFY_Start_Search(
    SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback, void* user,
    unsigned int protocolMask, int maxRecordCount);
DOVREL_SEARCH_AND_NOTIFY_API bool DOVREL_SEARCH_AND_NOTIFY_Start_Search_Server(
    SearchServerCallback callback, void* user);
DOVREL_SEARCH_AND_NOTIFY_API void DOVREL_SEARCH_AND_NOTIFY_Stop_Notify();
DOVREL_SEARCH_AND_NOTIFY_API void DOVREL_SEARCH_AND_NOTIFY_Stop_Notify_Server();
DOVREL_SEARCH_AND_NOTIFY_API void DOVREL_SEARCH_AND_NOTIFY_Stop_Search(unsigned int hSearch);
DOVREL_SEARCH_AND_NOTIFY_API void DOVREL_SEARCH_AND_NOTIFY_Stop_Search_Server();
DOVREL_SEARCH_AND_NOTIFY_API void DOVREL_SEARCH_AND_NOTIFY_UpdateDeviceInfo();
DOVREL_SEARCH_AND_NOTIFY_API bool DOVREL_SEARCH_AND_NOTIFY_Device_Active(
    const char* xml, std::map<std::string, bool>& result);

}  // extern "C"

#endif  // DOVREL_SEARCHANDNOTIFYSDK_H
