// Fuzz target of the UPnP readers: the SSDP answer (status and LOCATION line, the fetch rule)
// and the device description of a complete HTTP answer up to the report it builds, with a
// search handle registered and no thread or socket.
//
// An input: one byte of options, then the text (up to its first NUL, as the receiver reads
// it). Bit 0: the text is an SSDP answer, else a description answer; bit 1: a description
// answer is handed on twice (a known device); bit 2: the map is aged out after it.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "upnprecvmsg.h"
#include "upnpsearch.h"

using fuzzsupport::Check;

namespace {

void OnXml(char* mac, char* ip, int state, const char* xml, void*, const char* nicName)
{
    // UPnP reports name no adapter.
    Check(mac != nullptr && ip != nullptr && xml != nullptr && nicName == nullptr, "upnp report arguments");
    Check(state >= DEV_STATE_ONLINE && state <= DEV_STATE_CHANGED, "upnp report state");
    in_addr a{};
    Check(inet_pton(AF_INET, ip, &a) == 1, "upnp report address is numeric IPv4");
    Check(fuzzsupport::WellFormed(xml, "multicastSearchResult"), "upnp report document well-formed");
}

void OnInfo(char*, char*, int, const _deviceInfo*, void*, const char*) {}

// The searcher with no thread and no socket.
class CFedUpnp : public CUPNPSearch {
public:
    CFedUpnp() { Search_Start(1, OnXml, OnInfo, nullptr, 16); }
    ~CFedUpnp() { StopThreadForExit(); }
    bool Search_StartAuto() override
    {
        BeginRun();
        return true;
    }
    void Age()
    {
        m_TickCount.Exchange(m_TickCount.Get() + m_AgeLimit + 2);
        CheckDevTimeout();
    }
};

CFedUpnp* g_Search;
CUPNPRecvMsg* g_Receiver;

bool Zeroed(const char* field, size_t width) { return memchr(field, 0, width) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::IsolateOrStop();
    g_Search = new CFedUpnp();
    g_Receiver = new CUPNPRecvMsg();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t opt = data[0];
    const size_t n = strnlen(reinterpret_cast<const char*>(data + 1), size - 1);
    // Exactly the text and its zero.
    std::unique_ptr<char[]> text(new char[n + 1]);
    memcpy(text.get(), data + 1, n);
    text[n] = '\0';

    if (opt & 1) {
        _upnpLocation loc;
        if (g_Receiver->ParseSearchResponse(text.get(), loc) == 0) {
            Check(Zeroed(loc.ip, sizeof loc.ip) && Zeroed(loc.path, sizeof loc.path), "location texts zero-ended");
            CUPNPRecvMsg::IsFetchAllowed(loc, 0x0B01630Au);
        }
        CUPNPRecvMsg::IsHttpComplete(text.get());
        char ip[20];
        uint16_t port = 0;
        if (CUPNPSearch::ScanUrlAddress(text.get(), ip, port)) Check(Zeroed(ip, sizeof ip), "URL address zero-ended");
        return 0;
    }
    g_Search->ParseDescription(text.get());
    if (opt & 2) g_Search->ParseDescription(text.get());
    if (opt & 4) g_Search->Age();
    g_Search->ClearDevList();
    return 0;
}
