// Fuzz target of the foreign searchers' answer parsers, each up to the report it builds: the
// Hikvision, Speco, Dahua, Uniview, Topsee and ONVIF (ProbeMatch; once without and once with
// every vendor exclusion) searchers, each with a search handle registered and no thread (the
// target hands the answers to ParseReply as a receive window would).
//
// An input: one byte that picks the searcher, then steps of one byte of options and a piece
// (2-byte little-endian length and its bytes): the piece is one answer; bits 0-1 of the
// options pick the adapter it came on, bit 2 lets the searcher's time pass by its age limit
// first (the known devices age out), bit 3 removes every device first (the goodbye reports of a
// stopping search). Each input ends with the map emptied (without reports), so the next one
// starts from an empty map.
//
// A binary answer is copied into a heap buffer of exactly its length, a text answer (cut at
// its first NUL, as the receive window does) into one of its length and a zero, so a read past
// either is caught by AddressSanitizer. Every report is checked: a well-formed
// multicastSearchResult document, zero-ended record texts, the key and address the callbacks
// name.
#include <tinyxml2.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dhdevicesearch.h"
#include "fuzz_support.h"
#include "hikdevicesearch.h"
#include "onvifdevsearch.h"
#include "qivdevicesearch.h"
#include "specodevicesearch.h"
#include "univiewdevicesearch.h"

using fuzzsupport::Check;

namespace {

const char* const kAdapterNames[4] = {"eth0", "e2", "an-adapter-name-longer-than-its-field", ""};
const int kMaxSteps = 8;

bool ZeroEnded(const char* field, size_t width) { return memchr(field, 0, width) != nullptr; }

void OnXml(char* mac, char* ip, int state, const char* xml, void*, const char* nicName)
{
    Check(mac != nullptr && ip != nullptr && xml != nullptr && nicName != nullptr, "xml report arguments");
    Check(state >= DEV_STATE_ONLINE && state <= DEV_STATE_CHANGED, "xml report state");
    // A document read already (a known device's repeated answer, its goodbye) is not read again.
    static std::string read[4];
    static unsigned next = 0;
    for (const std::string& r : read)
        if (r == xml) return;
    Check(fuzzsupport::WellFormed(xml, "multicastSearchResult"), "report document well-formed");
    read[next++ % 4] = xml;
}

void OnInfo(char* mac, char* ip, int state, const _deviceInfo* info, void*, const char* nicName)
{
    Check(mac != nullptr && ip != nullptr && info != nullptr && nicName != nullptr, "info report arguments");
    Check(state >= DEV_STATE_ONLINE && state <= DEV_STATE_CHANGED, "info report state");
    Check(ZeroEnded(info->mac, sizeof info->mac) && ZeroEnded(info->devName, sizeof info->devName) &&
              ZeroEnded(info->productSeries, sizeof info->productSeries) &&
              ZeroEnded(info->productModel, sizeof info->productModel) &&
              ZeroEnded(info->softwareVer, sizeof info->softwareVer) &&
              ZeroEnded(info->factoryName, sizeof info->factoryName) && ZeroEnded(info->nicName, sizeof info->nicName),
          "info record texts zero-ended");
}

// The answer feeding a searcher needs, whatever its protocol.
class IFeed {
public:
    virtual ~IFeed() = default;
    virtual void Feed(const char* adapter, const std::string& answer) = 0;
    virtual void Age() = 0;
    virtual void Goodbye() = 0;
    virtual void Reset() = 0;
};

// A searcher with no thread: the target is its receive window.
template <class Searcher>
class CFed : public Searcher, public IFeed {
public:
    explicit CFed(bool init)
    {
        if (init) this->Search_Init();
        this->Search_Start(1, OnXml, OnInfo, nullptr, 16);
    }
    ~CFed() override { this->StopThreadForExit(); }
    bool Search_StartAuto() override
    {
        this->BeginRun();
        return true;
    }
    void Feed(const char* adapter, const std::string& answer) override
    {
        const ForeignSearchTraits& t = this->CForeignSearchSkeleton::Traits();
        if (t.textAnswers) {
            const size_t limit = static_cast<size_t>(t.recvBufferSize - 1);
            const size_t n = strnlen(answer.c_str(), answer.size() < limit ? answer.size() : limit);
            std::unique_ptr<char[]> buf(new char[n + 1]);
            memcpy(buf.get(), answer.data(), n);
            buf[n] = '\0';
            this->ParseReply(adapter, buf.get(), static_cast<int>(n));
        } else {
            const size_t limit = static_cast<size_t>(t.recvBufferSize);
            const size_t n = answer.size() < limit ? answer.size() : limit;
            std::unique_ptr<char[]> buf(new char[n > 0 ? n : 1]);
            memcpy(buf.get(), answer.data(), n);
            this->ParseReply(adapter, buf.get(), static_cast<int>(n));
        }
    }
    void Age() override
    {
        this->m_TickCount.Exchange(this->m_TickCount.Get() + this->CForeignSearchSkeleton::Traits().ageTicks);
        this->CheckDevTimeout();
    }
    void Goodbye() override { this->RemoveAllDev(OnXml, OnInfo, nullptr); }
    // Without reports: the reports dominate the run, and the goodbye is a step of its own.
    void Reset() override
    {
        {
            CAutoLock lock(&this->m_DevLock);
            this->m_DevMap.clear();
        }
        this->m_TickCount.Exchange(0);
    }
};

IFeed* g_Searchers[7];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::IsolateOrStop();
    g_Searchers[0] = new CFed<CHIKDevSearch>(true);
    g_Searchers[1] = new CFed<CSPECODevSearch>(true);
    g_Searchers[2] = new CFed<CDHDeviceSearch>(true);
    g_Searchers[3] = new CFed<CUNIVIEWDevSearch>(true);
    g_Searchers[4] = new CFed<CQIVDevSearch>(true);
    // The ONVIF searcher's initialisation starts its receive pool: not needed to parse.
    g_Searchers[5] = new CFed<COnvifDevSearch>(false);
    auto* excluding = new CFed<COnvifDevSearch>(false);
    for (unsigned bit = 16; bit <= 128; bit <<= 1) excluding->AddExcludeProtocol(bit);
    g_Searchers[6] = excluding;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::Input in(data, size);
    IFeed& s = *g_Searchers[in.Byte() % 7];
    for (int steps = 0; !in.Empty() && steps < kMaxSteps; ++steps) {
        const uint8_t opt = in.Byte();
        const std::string answer = in.Piece();
        if (opt & 4) s.Age();
        if (opt & 8) s.Goodbye();
        s.Feed(kAdapterNames[opt & 3], answer);
    }
    s.Reset();
    return 0;
}
