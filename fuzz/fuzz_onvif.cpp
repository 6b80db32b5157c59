// Fuzz target of the ONVIF device service's answer readers and of the SOAP document helper
// they stand on: the answer check (refusal, fault, XML start), the clock answer's UTC time, the
// network interface token, and the helper's namespace learning, path translation and readers.
//
// An input: one byte of options, then the answer text (up to its first NUL, as the HTTP
// reading hands it on). Bits 0-1 of the options pick which reader also gets the answer's text
// as it is (not only the XML that the check finds in it); bit 2 sends the text through the
// helper's readers instead, with the paths the device service uses and the first words of the
// text as a path and a pattern.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "onvifdevsearch.h"
#include "onvifprotocol.h"
#include "soapxmlhelper.h"

using fuzzsupport::Check;

namespace {

const size_t kCreatedSize = 128;  // the callers' buffer

void ReadClock(const std::string& xml)
{
    char created[kCreatedSize + 16];
    memset(created, 0x5A, sizeof created);
    created[0] = '\0';
    COnvifDevSearch::ParseSystemDateAndTime(xml, created);
    Check(memchr(created, 0, kCreatedSize) != nullptr, "created time zero-ended in its buffer");
    for (size_t i = kCreatedSize; i < sizeof created; ++i) Check(created[i] == 0x5A, "created time inside its buffer");
}

void ReadToken(const std::string& xml)
{
    std::string token = "stale";
    if (!COnvifDevSearch::ParseInterfaceToken(xml, token)) Check(token.empty(), "no token without interfaces");
}

void Helper(const std::string& text)
{
    CSoapXmlHelper doc(text);
    tinyxml2::XMLElement* root = doc.GetRootElement();
    std::string name;
    if (root != nullptr) doc.GetName(root, name);
    static const char* const kPaths[] = {
        "s:Envelope/s:Body/tds:GetSystemDateAndTimeResponse/tds:SystemDateAndTime/tt:UTCDateTime/tt:Time/tt:Hour",
        "s:Envelope/s:Body/tds:GetNetworkInterfacesResponse/tds:NetworkInterfaces",
        "s:Envelope/s:Body/s:Fault/s:Code/s:Subcode/s:Value",
        "s:Envelope/s:Header/wsa:MessageID",
        "s:Envelope/s:Body/d:ProbeMatches/d:ProbeMatch/d:XAddrs",
    };
    // Every path read as text; the other readers once each (each translation costs).
    for (const char* p : kPaths) {
        std::string out;
        doc.GetText(std::string(p), out);
    }
    unsigned int n = 0;
    doc.GetText(std::string(kPaths[0]), n);
    std::map<std::string, std::string> attrs;
    doc.GetAttributes(std::string(kPaths[1]), attrs);
    doc.CountChildElements(std::string(kPaths[4]));
    std::string translated = kPaths[2];
    doc.TranslatePath(translated);
    doc.TranslateResult(translated);
    // The first words of the text as a path and as patterns.
    const size_t cut = text.find(' ');
    const std::string head = text.substr(0, cut == std::string::npos ? 16 : cut);
    std::string out;
    doc.GetText(head, out);
    doc.TranslateResult(out);
    if (!head.empty()) {
        const size_t at = CSoapXmlHelper::FindNoCase(text, head, 1);
        Check(at == std::string::npos || at + head.size() <= text.size(), "FindNoCase inside the subject");
        const size_t r = CSoapXmlHelper::RFindNoCase(text, head);
        Check(r == std::string::npos || r + head.size() <= text.size(), "RFindNoCase inside the subject");
        CSoapXmlHelper::EndsWithNoCase(text, head);
    }
    std::string again = doc.ToString();
    CSoapXmlHelper reparsed;
    reparsed.Parse(again);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::IsolateOrStop();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t opt = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
    if (opt & 4) {
        Helper(text);
        return 0;
    }
    std::string xml = "stale";
    const int code = COnvifDevSearch::CheckSoapResponse(text.c_str(), xml);
    Check(code == ONVIF_ANSWER_OK || code == ONVIF_ANSWER_FAULT ? !xml.empty() : xml.empty(), "answer check's XML");
    if (code == ONVIF_ANSWER_OK) {
        ReadClock(xml);
        ReadToken(xml);
    }
    switch (opt & 3) {
    case 1:
        ReadClock(text);
        break;
    case 2:
        ReadToken(text);
        break;
    default:
        break;
    }
    return 0;
}
