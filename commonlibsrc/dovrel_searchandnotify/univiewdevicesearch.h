// The Uniview searcher: a SOAP probe (tns:UniviewProbe) with a fresh MessageID, broadcast to
// 255.255.255.255:3702 from port 34567 through each up adapter in turn, and the
// UniviewProbeMatches answers read as text (macaddr and hardware scopes, the first XAddrs URL).
// The protocol has no set-IP exchange.
//
// The tick schedule, passes, receive windows, device map, ageing and reports are those of
// CForeignSearchSkeleton with the Uniview values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foreignsearchskeleton.h"

class CUNIVIEWDevSearch : public CForeignSearchSkeleton {
public:
    CUNIVIEWDevSearch();
    ~CUNIVIEWDevSearch();

    // The protocol cannot change a device's settings: false, errno ENOTSUP.
    bool SetDevIP(char* serialNo, const char* xml) override;

    // A new GUID as "urn:uuid:..." (45 characters, the third group in lower case), written with
    // the size limit. False (and "ASSERT") when no GUID could be made; text is then untouched.
    static bool CreateMessageID(char* text, int size);
    static void GetProbeTemplate(std::string& out);
    // The probe text with this MessageID: the template in the SOAP helper, the MessageID set,
    // the document printed and its tabs and line feeds removed. False when the template cannot
    // take the MessageID (out is then empty).
    static bool BuildProbe(const char* messageId, std::string& out);
    // Items of text, each ended by a separator (two in a row give an empty item); the end of
    // the text ends the last item unless it is empty. Always 0.
    static int SplitString(const char* text, char separator, std::vector<std::string>& items);

    // One answer text (at most length characters, up to its first NUL) heard in the window of
    // adapterName, as a record and its map key. False when it is not an answer, has no usable
    // XAddrs URL, or its address is not a dotted IPv4 address.
    static bool ParseAnswer(const char* adapterName, const char* data, int length,
                            _devRecord& record, std::string& mapKey);

protected:
    // 0.0.0.0:34567 with SO_REUSEADDR and SO_BROADCAST, non-blocking; the adapter's address and
    // index choose the broadcast's way out (SendProbe). 0 (also while quitting: no socket), -1
    // on failure (m_Socket -1).
    int OpenSearchSocket(uint32_t adapterIp, const char* adapterName) override;
    // A fresh MessageID, then the probe broadcast through the window's adapter (IP_PKTINFO:
    // source address and interface); nothing while quitting or without a socket.
    void SendProbe() override;
    // ParseAnswer, then InsertDevice.
    void ParseReply(const char* adapterName, const char* data, int length) override;

    char m_MessageID[64];     // MessageID of the last probe; empty before the first
    uint32_t m_SendAddr;      // the window adapter's address, network order (probe source)
    unsigned int m_SendIf;    // its interface index; 0 when unknown (the address chooses)
    // The wire's ports and probe address (network order); a test may move them.
    uint16_t m_LocalPort;
    uint16_t m_ProbePort;
    uint32_t m_ProbeAddr;
};
