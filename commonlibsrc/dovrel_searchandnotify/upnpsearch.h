// The UPnP searcher: SSDP "M-SEARCH" requests for "upnp:rootdevice" from one socket per up
// adapter (at most 8), one receiver per socket that fetches the device descriptions, and the
// Hikvision and Dahua devices among them reported to the XML callbacks of every handle.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "foreignsearchskeleton.h"
#include "upnpprotocol.h"
#include "upnprecvmsg.h"

// One device.
struct _upnpDevInfo {
    uint32_t lastSeen;       // m_TickCount when its description was last taken
    char udn[64];            // UDN without the "uuid:" and "Upnp-" prefixes
    uint16_t port;           // port of the presentationURL (80 when it names none)
    char ip[20];             // address text of the presentationURL
    uint32_t devType;        // UpnpDevType
    char modelNumber[128];
    char modelName[128];

    _upnpDevInfo();  // texts and numbers cleared, devType UPNP_DEV_NONE
    // All seven fields (texts up to their zero).
    bool operator==(const _upnpDevInfo& other) const;
    bool operator!=(const _upnpDevInfo& other) const { return !(*this == other); }
};

class CUPNPSearch : public CForeignSearchSkeleton {
public:
    static constexpr int kMaxSockets = 8;
    static constexpr uint32_t kSendPauseMs = 500;  // between the first request and the other two
    static constexpr uint32_t kFinishPollMs = 10;  // test interval of the wait for the receivers
    static constexpr int kBindAttempts = 16;       // random ports tried per adapter entry

    typedef std::map<std::string, _upnpDevInfo> UpnpDevMap;

    CUPNPSearch();
    // Stops the search thread and the receivers that still run and closes the sockets
    // (process exit).
    ~CUPNPSearch();

    // Opens one socket per up adapter entry (at most 8) and starts its receiver. True.
    bool Search_Init() override;
    // Stops the search, empties the map, stops each receiver and closes its socket.
    void Search_UnInit() override;
    // When not running: empties the map; then one pass.
    void Search_Once() override;
    bool SetDevIP(char* serialNo, const char* xml) override;  // false: no set-IP route
    void ClearDevList() override;  // empties the map under m_DevLock
    // No replay to a new handle and no removal reports.
    void ReportAllDev(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                      void* user) override;
    void RemoveAllDev(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                      void* user) override;

    // Takes or updates one device from a complete HTTP answer holding its description; called
    // by a receiver on its own thread (`from`: that receiver, whose stop ends a wait here).
    void ParseDescription(const char* answer, const CUPNPRecvMsg* from = nullptr);
    // Whether the description behind an SSDP answer is to be fetched: always while the map has
    // room; once it is full, only for a device it holds (the UDN of the answer's USN header),
    // when the answer names no UDN, or while another thread updates the map (it never waits).
    // False once the searcher or `from` (the asking receiver) is stopping.
    bool WantsDescription(const char* ssdpAnswer, const CUPNPRecvMsg* from = nullptr);
    // The UDN named by an SSDP answer's USN header (any letter case), without a leading "uuid:"
    // and then "Upnp-", up to a "::" or the end of the value. False when there is none.
    static bool UdnOfAnswer(const char* ssdpAnswer, std::string& udn);
    // The _deviceInfo form of a device (nothing reports it).
    void FillDeviceInfo(_deviceInfo& info, const _upnpDevInfo& record);

    // Views, under m_DevLock.
    size_t GetDeviceCount();
    bool GetDevice(const std::string& udn, _upnpDevInfo& out);
    int GetSocketCount() const { return m_SockCount; }

    // The address and port text of a URL: everything before the first digit is skipped, the
    // run of digits and dots (at most 19) is the address, a ":" and a decimal port may follow
    // (the port stays as given otherwise). False when there is no address.
    static bool ScanUrlAddress(const char* text, char (&ip)[20], uint16_t& port);

protected:
    using CForeignSearchSkeleton::FillDeviceInfo;

    // Schedule: c = the incremented tick; a pass when c - m_LastRoundTick >= m_AgeLimit or
    // c <= m_LastRoundTick (storing c there); the ageing at every call.
    void OnThreadTick() override;
    // One pass: per socket the request, 500 ms, the request twice more, a receive run; then
    // the wait until every run has ended. Stops at once on a stop.
    void SearchAllNIC() override;
    // The adapter entries of Search_Init. Default: GetActiveNICList.
    virtual void LoadInitNICList(NICInfoList& list);
    void SendMSearch(int socket);
    // Erases and reports (state 2) every device more than m_AgeLimit + 1 ticks old.
    void CheckDevTimeout();
    // One report to the XML callback of every handle (the caller holds m_DevLock).
    void NotifyDevice(const _upnpDevInfo& record, int state);
    std::string BuildUpnpReportDocument(const _upnpDevInfo& record);

    int m_Sockets[kMaxSockets];
    int m_SockCount;
    sockaddr_in m_GroupAddr;
    UpnpDevMap m_DevMap;  // under m_DevLock
    CUPNPRecvMsg m_RecvMsg[kMaxSockets];

private:
    // The map updates of the receivers and the ageing of the search thread pass this gate
    // before m_DevLock, so that each of them can give up waiting when it is stopped, also
    // while another one is in a host callback that stops the search.
    bool EnterReportGate(const CUPNPRecvMsg* from);
    void StopReceiversAndCloseSockets(bool log);

    std::mutex m_ReportGate;
};
