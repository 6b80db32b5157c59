// Fuzz target of the HTTP reply readers: the shared reply completion (where a reply ends, the
// chunked decoding, status and header lookup, on the received bytes as they are), the reply
// parser (status, header values and parameters, body, the total length of a reply that grows as
// it is received), the completion rules of the description fetch and of the Dahua exchange, and
// the reader of the WWW-Authenticate challenges.
//
// An input: one byte that says where the reply is cut while it grows, then the reply text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dhdevicesearch.h"
#include "fuzz_support.h"
#include "httprespparser.h"
#include "upnprecvmsg.h"

using fuzzsupport::Check;

namespace {

const size_t kBodyRoom = 256;
const unsigned char kGuard = 0xA5;

bool LowerCase(const std::string& s)
{
    for (char c : s)
        if (c >= 'A' && c <= 'Z') return false;
    return true;
}

void Parser(const std::string& reply, size_t firstCut)
{
    // The same growing buffer, as a receive loop passes it: first a part, then all of it.
    std::string buffer = reply.substr(0, firstCut);
    CHttpRespParser parser(buffer.c_str());
    const unsigned int partial = parser.GetTotalLength();
    buffer = reply;
    parser.SetResponse(buffer.c_str());
    const unsigned int total = parser.GetTotalLength();
    if (partial != 0) Check(total != 0, "a length found stays found");

    const int status = parser.GetStatusCode();
    Check(status == 200 || status == 401 || status == 501, "status code");
    static const char* const kNames[] = {"content-length", "www-authenticate", "transfer-encoding", "location",
                                         "realm", "nonce", "qop", "Content-Type"};
    for (const char* name : kNames) {
        std::string value;
        if (parser.GetHeaderValue(name, value)) Check(value.size() <= 511, "header value at most 511 characters");
        parser.GetHeaderParam(name, value);
        const size_t at = parser.Find(name, 0);
        Check(at == CHttpRespParser::npos || at < buffer.size(), "Find inside the text");
    }
    std::vector<char> body(kBodyRoom + 16, static_cast<char>(kGuard));
    parser.GetBody(body.data(), static_cast<int>(kBodyRoom));
    for (size_t i = kBodyRoom; i < body.size(); ++i) Check(static_cast<unsigned char>(body[i]) == kGuard, "body inside its room");
}

bool Trimmed(const std::string& v)
{
    return v.empty() || (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t');
}

// The shared completion on exactly the received bytes (not terminated, NUL bytes allowed).
void Completion(const std::vector<char>& bytes)
{
    const char* data = bytes.empty() ? nullptr : bytes.data();
    const HttpReplyEnd end = HttpFindReplyEnd(data, bytes.size());
    Check(end.headerLength <= bytes.size(), "header section inside the bytes");
    if (end.state == HTTP_REPLY_COMPLETE) {
        Check(end.length <= bytes.size() && end.headerLength <= end.length, "a complete reply inside the bytes");
        // Cut where it is complete, it is complete there.
        std::vector<char> cut(bytes.begin(), bytes.begin() + static_cast<long>(end.length));
        const HttpReplyEnd again = HttpFindReplyEnd(cut.empty() ? nullptr : cut.data(), cut.size());
        Check(again.state == HTTP_REPLY_COMPLETE && again.length == end.length, "a complete reply stays complete");
        if (end.chunked && !cut.empty()) {
            const size_t n = HttpDecodeChunked(cut.data(), end);
            Check(n <= end.length && n >= end.headerLength, "decoded reply within the reply");
        }
    }
    const int status = HttpStatusOf(data, bytes.size());
    Check(status >= 0 && status <= 999, "status of three digits");
    static const char* const kNames[] = {"Content-Length", "transfer-encoding", "WWW-Authenticate", "location"};
    for (const char* name : kNames) {
        std::string value;
        if (HttpFindHeader(data, bytes.size(), name, value)) Check(Trimmed(value), "header value without blanks around it");
    }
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
    const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string text(raw.c_str());  // the text readers stop at the first NUL
    Parser(text, text.empty() ? 0 : data[0] % (text.size() + 1));

    CUPNPRecvMsg::IsHttpComplete(text.c_str());
    // Exactly the received bytes.
    std::vector<char> bytes(raw.begin(), raw.end());
    Completion(bytes);
    const size_t complete = CDHDeviceSearch::CompleteReplyLength(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    // A reply cut where it is complete is complete there.
    if (complete != 0 && complete <= bytes.size())
        Check(CDHDeviceSearch::CompleteReplyLength(bytes.data(), complete) == complete, "a complete reply stays complete");
    for (const auto& c : CDHDeviceSearch::ParseChallenges(text)) {
        Check(LowerCase(c.scheme), "challenge scheme in lower case");
        for (const auto& p : c.params) Check(LowerCase(p.first), "challenge parameter name in lower case");
    }
    return 0;
}
