// The Speco searcher: a 48-byte "iCanIPinstaller" broadcast to port 65534 through each up
// adapter in turn, binary answers, and set-IP by one HTTP GET of the device's configuration CGI
// with Basic authentication.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foreignsearchskeleton.h"
#include "specoprotocol.h"

// The attributes of a searchSetIP request that the Speco set-IP reads.
struct SpecoSetIPRequest {
    std::string userName;
    std::string password;
    std::string oldIpAddr;
    std::string ipAddr;
    std::string maskAddr;
    std::string dhcpSwitch = "false";
    int port = static_cast<int>(specoproto::kDefaultHttpPort);  // -1: not a port number
};

class CSPECODevSearch : public CForeignSearchSkeleton {
public:
    CSPECODevSearch();
    ~CSPECODevSearch();

    // The set-IP request of a searchSetIP document; the MAC argument is not used. True for a 2xx
    // status (HTTP/1.0 or 1.1), and when the whole request went out and the device closed or
    // stayed silent without a status line (a device that moves to its new address often drops
    // the connection first). False when the request has no searchSetIP element, holds a value
    // that cannot be sent safely (oldIpAddr not a numeric IPv4 address, ipAddr or maskAddr not a
    // dotted IPv4 address: errno EINVAL, a port that is not a decimal number from 1 to 65535, a
    // user name with a colon, a request too long for its buffer), without a connection, when
    // the request did not go out whole, or with any status outside 2xx; a 401 sets errno to
    // EPERM (1) as the last step. Runs on the caller's thread, uses no member, takes no lock.
    bool SetDevIP(char* serialNo, const char* xml) override;

    // ---- Pieces of the exchange, also used by the tests.

    // The 48 bytes of the search datagram.
    static void BuildSearchDatagram(unsigned char (&out)[specoproto::kSearchSize]);
    // One answer into a zeroed record (key, ip, port, model, nicName = adapterName cut to 15
    // characters). Reads only the `length` bytes given: bytes beyond it read as 0. False for an
    // answer shorter than 68 bytes (our own 48-byte broadcast, which comes back to us, too).
    static bool ParseAnswer(const char* adapterName, const unsigned char* data, int length,
                            _devRecord& out);
    // The attributes of the searchSetIP element (the root itself or the root's first child of
    // that name). False when the text does not parse or has no such element.
    static bool ParseSetIPRequest(const char* xml, SpecoSetIPRequest& out);
    // The HTTP request text. The new address and mask are percent-encoded (every byte but
    // A-Z a-z 0-9 - . _ ~), so they cannot end the query or the request line; the credentials
    // go Base64-encoded into the Authorization line. False (out empty) for an oldIpAddr that is
    // not a numeric IPv4 address (it is the Host line), a user name holding a colon, a path
    // longer than 127 or a request longer than 8191 characters.
    static bool BuildSetIPRequest(const SpecoSetIPRequest& request, std::string& out);
    // Every byte outside A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hexadecimal).
    static std::string PercentEncode(const std::string& text);
    // One HTTP exchange over a socket-library TCP connection: the number of reply bytes (the
    // reply is a terminated text), 0 on failure or time-out, -1 when the connection cannot even
    // be started. Diagnostics name the host only.
    static int SendHttpRequest(const char* host, unsigned short port, const char* request,
                               unsigned length, char* reply, unsigned size, unsigned timeoutMs);
    // Splits text at every separator and appends each part (empty parts too); 0.
    static int SplitString(const char* text, char separator, std::vector<std::string>& out);

protected:
    // Socket of one adapter entry: UDP, SO_REUSEADDR, SO_BROADCAST, bound to 0.0.0.0:65534,
    // non-blocking, with IP_PKTINFO so that the window names each answer after the adapter it
    // arrived on. 0 ready (or nothing made while quitting), -1 failed.
    int OpenSearchSocket(uint32_t adapterIp, const char* adapterName) override;
    void SendProbe() override;  // SendMsg
    // One search datagram to 255.255.255.255:65534, out through the adapter of this entry
    // (IP_PKTINFO control message with its index and address). Nothing while quitting.
    void SendMsg();
    void ParseReply(const char* adapterName, const char* data, int length) override;
    void CloseSearchSocket() override;
    // The skeleton's record, with nicName left empty (the adapter reaches the host as the
    // callbacks' adapter-name argument).
    void FillDeviceInfo(_deviceInfo& info, const _devRecord& record) override;

    uint32_t m_SendAddr;          // address of the entry being searched (network order)
    unsigned int m_AdapterIndex;  // its interface index; 0 when unknown
};
