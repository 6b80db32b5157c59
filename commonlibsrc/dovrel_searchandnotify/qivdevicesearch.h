// The Topsee searcher: an XML_TOPSEE search message broadcast to port 3001 through each up
// adapter from local port 35678, answers read as Key="value" text (serial number, MAC, address,
// web port, device type), and the LAN configuration message (set IP) broadcast the same way from
// local port 35679.
//
// The tick schedule, passes, receive windows, device map, ageing and reports are those of
// CForeignSearchSkeleton with the Topsee values.
//
// Broadcasts leave through the adapter of the step (IP_PKTINFO with the adapter's index and
// address) while the sockets stay bound to 0.0.0.0 on their fixed ports; an answer is named after
// the adapter it arrived on (IP_PKTINFO), whichever adapter's window is open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foreignsearchskeleton.h"

class CQIVDevSearch : public CForeignSearchSkeleton {
public:
    CQIVDevSearch();
    ~CQIVDevSearch();

    // The LAN configuration of a known device (key = the MAC key as reported): the set-IP
    // message with the device's stored serial number, broadcast through every up adapter, each
    // followed by a 5 s drain of the answers. True when the message left through at least one
    // adapter (the device's answer is not examined: a refusal cannot be told apart). False
    // without searchSetIP, with an empty oldIpAddr or ipAddr, for a key the map does not hold,
    // for values that cannot stand in a quoted attribute (quotation mark or control character)
    // or a message longer than its buffer; then errno is EINVAL or ENOENT (ENETUNREACH when no
    // adapter could send). errno is never 1: the message carries no credential.
    bool SetDevIP(char* key, const char* request) override;

    // A new GUID as "urn:uuid:..." text. False (and "ASSERT") when no GUID could be made.
    static bool CreateMessageID(char* text, int size);

    // ---- Message texts and answer reading (pure).

    // The search message (code 1).
    static void BuildSearchMsg(std::string& out);
    // The set-IP message (code 2); false when it would not fit into its 2048-byte buffer
    // (nothing is cut).
    static bool BuildSetIPMsg(const std::string& serialNo, const std::string& key, bool dhcp,
                              const std::string& ipAddr, const std::string& maskAddr,
                              const std::string& route, std::string& out);
    // out = text without any separator, letters a to z in upper case. Always 0.
    static int NormalizeMac(const char* text, char separator, std::string& out);
    // The key as six pairs joined by the separator, over its first 12 characters; a shorter
    // key gives only the characters it has. Always 0.
    static int FormatMacText(const char* text, char separator, std::string& out);

    // The value of one key in an answer text of `text.size()` characters: found when the key
    // (with its "=") occurs; closed when a double quotation mark ends the value.
    struct AnswerValue {
        bool found = false;
        bool closed = false;
        std::string_view value;
    };
    static AnswerValue FindValue(std::string_view text, std::string_view keyWithEquals);
    // Builds the device record of one answer; false when the answer is not a usable device
    // answer (no serial number, MAC or address key, an empty MAC, an address that converts to
    // 0 or has no closing quotation mark).
    static bool ParseAnswer(const char* adapterName, std::string_view text, _devRecord& record);

    // The request text as it may be printed: the value of every attribute (and the text of every
    // element) whose name contains "password", in any letter case, is removed.
    static std::string RequestTextWithoutPassword(const char* request);

protected:
    // 0.0.0.0:35678 for the adapter entry (IP_PKTINFO on); 0, or -1 without a socket (also
    // while quitting).
    int OpenSearchSocket(uint32_t adapterIp, const char* adapterName) override;
    // The search message through the adapter of the entry; nothing while quitting.
    void SendProbe() override;
    // One answer of the window of adapterName: the record of ParseAnswer into the device map.
    void ParseReply(const char* adapterName, const char* data, int length) override;

    // A UDP socket with SO_REUSEADDR and SO_BROADCAST, bound to 0.0.0.0:port, IP_PKTINFO on,
    // non-blocking; -1 on any failure. adapterName is not used.
    static int OpenSearchSocket(const char* adapterName, uint16_t port);
    // The text (without NUL) to 255.255.255.255:3001 through the adapter ifIndex from its
    // address srcAddr (network order; 0: the adapter's own choice). True when sent whole.
    static bool SendMsg(const std::string& text, int sock, unsigned int ifIndex, uint32_t srcAddr);
    // Discards whatever arrives on sock for 5000 ms (each wait up to 5000 ms); a wait that ends
    // without a datagram ends it (except EAGAIN, EWOULDBLOCK, EINTR).
    static void RecvSetIPReply(int sock, const char* adapterName);

    // The adapter of the entry being searched (search thread only).
    unsigned int m_SendIfIndex;
    uint32_t m_SendAddr;  // network order
};
