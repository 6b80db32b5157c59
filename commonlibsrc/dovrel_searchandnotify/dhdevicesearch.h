// The Dahua searcher: DHIP "DHDiscover.search" probes to 239.255.255.251:37810 on every adapter
// that was up at Search_Init, one socket per adapter address kept open until Search_UnInit; and
// the set-IP exchange with the device's configuration CGI (HTTP Basic or Digest).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dhprotocol.h"
#include "foreignsearchskeleton.h"

// One entry of the socket table.
struct _dhSockInfo {
    int sock;           // the UDP socket; -1 when the entry holds none
    char nicName[48];   // the adapter's name, at most 47 characters
    uint32_t nicIp;     // the adapter's IPv4 address, network byte order
};

class CDHDeviceSearch : public CForeignSearchSkeleton {
public:
    CDHDeviceSearch();
    ~CDHDeviceSearch();

    // Opens the socket table for the adapter addresses that are up now (at most 8): each socket
    // bound to 0.0.0.0:37810 with SO_REUSEADDR, non-blocking, sending multicast through its
    // adapter. True, also when no socket could be prepared.
    bool Search_Init() override;
    // The skeleton's shutdown (thread stopped, map emptied), then every socket of the table
    // leaves the group and is closed.
    void Search_UnInit() override;
    // The set-IP exchange; false with errno 1 when the device refused the credentials, false
    // with errno 0 for every other failure, true (errno 0) when the device confirmed.
    bool SetDevIP(char* serialNo, const char* xml) override;

    // ---- Text helpers (no state).

    // The quoted value after `key`: the first quotation mark after the first ":" that follows
    // the key, up to the next quotation mark. False when a part is missing or the value is empty.
    static bool GetJsonValue(const std::string& text, const char* key, std::string& out);
    // Removes every occurrence of `c` from text.
    static void NormalizeMac(std::string& text, char c);
    // The request document as it may be printed: every attribute whose name holds "password",
    // "passwd" or "pwd" (any letter case) left out. Empty when the text is not a document.
    static std::string RequestTextForOutput(const char* xml);

    // One WWW-Authenticate challenge: the scheme (lower case) and its parameters (names in
    // lower case, quoted values unquoted).
    struct AuthChallenge {
        std::string scheme;
        std::vector<std::pair<std::string, std::string>> params;
        const std::string* Param(const char* name) const;
    };
    // Every challenge of every WWW-Authenticate header line of a reply (in order); a line may
    // hold several challenges. The header section ends at the first empty line or at the end of
    // the text (a reply cut short).
    static std::vector<AuthChallenge> ParseChallenges(const std::string& reply);

    // Bytes of the whole reply once it is complete by HttpFindReplyEnd (its Content-Length body
    // or its last chunk is in); 0 before, and for a reply that only the peer's close ends.
    static size_t CompleteReplyLength(const char* data, size_t length);

protected:
    // The adapter entries that Search_Init prepares sockets for. Default: GetActiveNICList.
    virtual void LoadInitNICList(NICInfoList& list);

    // One pass: ProbeDHDevice for each table entry's adapter, a 200 ms pause after each.
    void SearchAllNIC() override;
    // One datagram from any socket of the table (they share the port, and a unicast answer
    // reaches only one of them), waiting up to waitMs (10 ms) and cut short by a stop; its
    // arrival adapter goes to m_LastArrivalIf. Nothing waiting, an empty or an oversized
    // datagram: 0 with errno EAGAIN (the window goes on).
    int ReceiveDatagram(int sock, char* buffer, int capacity, uint32_t waitMs) override;
    void ParseReply(const char* adapterName, const char* data, int length) override;

    // Builds a record from one answer (record: a fresh, zeroed one) and its map key (the whole
    // MAC text without colons). False when the answer is not taken.
    bool ParseAnswer(const char* adapterName, const char* data, int length, _devRecord& record,
                     std::string& mapKey) const;

    void BuildProbePacket();
    // Probe and receive window on every socket of the adapter, then ageing. False when a stop
    // cut it short (no ageing then).
    bool ProbeDHDevice(const char* adapterName);
    bool SearchNIC(const char* adapterName);  // ProbeDHDevice; nothing calls it

    // Set-IP pieces.
    static std::string Base64Encode(const std::string& text);
    // The Digest response (32 lower-case hexadecimal digits, and a zero, into out[33]) with
    // m_UserName and m_Password.
    void CalcDigestResponse(const char* realm, const char* nonce, const char* qop,
                            const char* cnonce, const char* nc, const char* uri, char* out);
    // One exchange on a connection of its own: sends the request and reads the reply into
    // `reply` (at most capacity - 1 bytes, always ended with a zero) until the reply's own end
    // (HttpExchange; a chunked body comes back decoded), the end marker in a reply without a
    // length of its own, a full buffer, the peer's close or the time-out.
    // The reply length; 0 when no byte came; -1 when the connection or the send failed.
    int SendHttpRequest(const char* request, unsigned int length, const char* host, uint16_t port,
                        char* reply, unsigned int capacity, unsigned int timeoutMs);

    _dhSockInfo m_SockTable[dhprotocol::kMaxSockets];
    int m_SockCount;
    unsigned char m_ProbePacket[dhprotocol::kProbeLength];
    sockaddr_in m_GroupAddr;
    std::string m_UserName;  // the credentials of the set-IP call in progress; wiped after it
    std::string m_Password;

private:
    static ForeignSearchTraits Traits();
    void CloseSocketTable();
    // SetDevIP without the last-error handling: *refused is set when the device refused the
    // credentials, *badAddress when an address field is no dotted IPv4 address (nothing sent).
    bool RunSetDevIP(const char* xml, bool* refused, bool* badAddress);
    void WipeCredentials();

    CCritSec m_SetIPLock;  // one set-IP exchange at a time (m_UserName, m_Password)
    // Interface index of each table entry's adapter (0: unknown): an answer is named after the
    // adapter it arrived on, whichever socket it was read from.
    unsigned int m_SockIfIndex[dhprotocol::kMaxSockets];
};
