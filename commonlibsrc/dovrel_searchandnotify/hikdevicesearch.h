// The Hikvision searcher: an XML probe with a fresh Uuid to the group 239.255.255.250:37020 on
// each up adapter, answers read as text (MAC, address, HTTP port, description), and the set-IP
// exchange over HTTP (the interface address, then a reboot, both with Basic credentials).
//
// The tick schedule, passes, receive windows, device map, ageing and reports are those of
// CForeignSearchSkeleton with the Hikvision values (its defaults).
#pragma once

#include <cstdint>
#include <string>

#include "foreignsearchskeleton.h"

class CHIKDevSearch : public CForeignSearchSkeleton {
public:
    CHIKDevSearch();
    ~CHIKDevSearch();

    // The set-IP exchange for a searchSetIP request (the MAC argument is not used): the address
    // PUT, then the reboot PUT, both at oldIpAddr:port. True when the reboot was answered with
    // 200. False otherwise; a 401 to either request sets errno to 1 as the very last step.
    // Requests that cannot be sent safely (oldIpAddr not a numeric IPv4 address, a port outside
    // 1..65535, a request or body longer than its buffer) are refused before any connection.
    bool SetDevIP(char* serialNo, const char* xml) override;

    // A new GUID as the probe's Uuid text (36 characters, the third group in lower case), written
    // with the size limit. False (and "ASSERT") when no GUID could be made; text is then
    // untouched.
    static bool CreateUuid(char* text, int size);
    // out = text without any separator character. Always 0.
    static int NormalizeMac(const char* text, char separator, std::string& out);
    // One HTTP exchange over a TCP connection of the socket library: the number of reply bytes
    // (the reply is always a terminated text), 0 on a failure or time-out after the connection
    // was started, -1 when it could not even be started. A reply ends at its own end
    // (Content-Length, last chunk, or the close; HttpExchange), or when the buffer is full; a
    // chunked body comes back decoded.
    static int SendHttpRequest(const char* host, unsigned short port, const char* request,
                               unsigned length, char* reply, unsigned size, unsigned timeoutMs);
    static void GetProbeTemplate(std::string& out);

protected:
    // 0.0.0.0:37020 with SO_REUSEADDR, non-blocking, joined to the group on the adapter, which is
    // also the probe's outgoing interface. 0 (also while quitting), -1 on failure and for an
    // adapter without an address.
    int OpenSearchSocket(uint32_t adapterIp, const char* adapterName) override;
    // One probe with a fresh Uuid; nothing while quitting or without a socket.
    void SendProbe() override;
    // One answer: MAC (dashes removed: the key), address, HTTP port, description; dropped when
    // a required part is missing.
    void ParseReply(const char* adapterName, const char* data, int length) override;
    // Leaves the group, closes the socket.
    void CloseSearchSocket() override;

    uint32_t m_GroupNICAddr;  // adapter address of the join, network order
    char m_Uuid[64];          // Uuid of the last probe; empty before the first
};
