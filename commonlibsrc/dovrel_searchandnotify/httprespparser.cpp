#include "httprespparser.h"

#include <climits>
#include <cstring>
#include <string>

namespace {

const size_t kMaxValue = 511;

// Changes ASCII letters only and does not depend on the locale; bytes above 127 pass unchanged.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lowered(const char* text, size_t length)
{
    std::string out(text, length);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

// A decimal number as atoi reads it (leading white space, a sign, digits), saturated instead of
// overflowing.
long long ReadDecimal(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = (text[i] == '-');
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Digits are skipped once the value has reached LLONG_MAX / 16, so neither the
        // multiplication nor a later negation can overflow. The text " -42x" gives -42, and a text
        // without digits gives 0.
        if (value < LLONG_MAX / 16) value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

}  // namespace

CHttpRespParser::CHttpRespParser() : m_pRaw(nullptr), m_TotalLen(0) {}

CHttpRespParser::CHttpRespParser(const char* text) : m_pRaw(nullptr), m_TotalLen(0)
{
    SetResponse(text);
}

CHttpRespParser::~CHttpRespParser() = default;

CHttpRespParser& CHttpRespParser::SetResponse(const char* text)
{
    m_pRaw = text;
    if (text == nullptr) {
        m_Lower.clear();
    } else {
        m_Lower = Lowered(text, std::strlen(text));
    }
    return *this;
}

int CHttpRespParser::GetStatusCode() const
{
    // "http/1.0" and "http/1.1" alike: any one-digit minor version of HTTP/1.
    static const char kVersion[] = "http/1.x";
    if (m_Lower.compare(0, sizeof kVersion - 2, kVersion, sizeof kVersion - 2) != 0 ||
        m_Lower.size() < sizeof kVersion - 1 || m_Lower[sizeof kVersion - 2] < '0' ||
        m_Lower[sizeof kVersion - 2] > '9')
        return 501;
    const size_t lineEnd = m_Lower.find("\r\n");
    if (lineEnd == npos) return 501;
    // "http/1.1 %d" on the status line: white space, then a signed decimal number.
    const std::string rest = m_Lower.substr(sizeof kVersion - 1, lineEnd - (sizeof kVersion - 1));
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || (rest[i] >= '\t' && rest[i] <= '\r'))) ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    if (i >= rest.size() || rest[i] < '0' || rest[i] > '9') return 501;
    const long long code = ReadDecimal(rest);
    if (code == 200) return 200;
    if (code == 401) return 401;
    return 501;
}

size_t CHttpRespParser::Find(const char* needle, size_t from) const
{
    if (needle == nullptr) return npos;
    return m_Lower.find(Lowered(needle, std::strlen(needle)), from);
}

size_t CHttpRespParser::Find(const std::string& needle, size_t from) const
{
    return m_Lower.find(Lowered(needle.data(), needle.size()), from);
}

size_t CHttpRespParser::Find(const char* needle, size_t from, size_t count) const
{
    if (needle == nullptr) return npos;
    // The count may exceed the needle's length, as strnlen stops at its end.
    return m_Lower.find(Lowered(needle, strnlen(needle, count)), from);
}

size_t CHttpRespParser::FindChar(char c, size_t from) const
{
    return m_Lower.find(c, from);
}

size_t CHttpRespParser::GetLength() const
{
    return m_Lower.size();
}

bool CHttpRespParser::ReadValue(const std::string& name, std::string& out, size_t from,
                                const char* skip, const char* stop) const
{
    const size_t pos = Find(name, from);
    if (pos == npos) return false;
    // A value cut off in the middle of its line, as in a partly received reply, is refused here
    // instead of being returned short.
    if (m_Lower.find("\r\n", pos) == npos) return false;
    size_t i = pos + name.size();
    const size_t skipStart = i;
    // strchr also matches the terminator of the set, so NUL has to be ruled out first.
    while (i < m_Lower.size() && m_Lower[i] != '\0' && std::strchr(skip, m_Lower[i]) != nullptr) {
        ++i;
    }
    std::string value;
    // Without a separator the name was only the start of a longer word, so the value stays empty
    // although the call succeeds.
    if (i > skipStart) {
        while (i < m_Lower.size() && value.size() < kMaxValue && m_Lower[i] != '\0' &&
               std::strchr(stop, m_Lower[i]) == nullptr) {
            value.push_back(m_Lower[i]);
            ++i;
        }
    }
    out = value;
    return true;
}

bool CHttpRespParser::GetHeaderValue(const std::string& name, std::string& out, size_t from) const
{
    return ReadValue(name, out, from, " \t:", "\r\n");
}

bool CHttpRespParser::GetHeaderParam(const std::string& name, std::string& out, size_t from) const
{
    return ReadValue(name, out, from, " \t=\"", "\r\n;\"");
}

bool CHttpRespParser::FindContentLength(size_t headerEnd, long long& value) const
{
    // Plain characters: a static string would be destroyed at exit while receive threads parse.
    static const char kName[] = "content-length";
    // Only a header line of that name counts: not a longer header name that ends with it, and
    // not the text of the body.
    for (size_t pos = m_Lower.find(kName); pos != npos && pos < headerEnd;
         pos = m_Lower.find(kName, pos + 1)) {
        if (pos == 0 || m_Lower[pos - 1] != '\n') continue;
        std::string text;
        if (!GetHeaderValue(kName, text, pos)) return false;
        value = ReadDecimal(text);
        return true;
    }
    return false;
}

bool CHttpRespParser::GetBody(char* out, int size) const
{
    if (out == nullptr) return false;
    const size_t headerEnd = m_Lower.find("\r\n\r\n");
    if (headerEnd == npos) return false;
    const size_t bodyStart = headerEnd + 4;
    long long length = 0;
    if (!FindContentLength(headerEnd, length)) return true;
    // A length equal to size is refused too, because the terminator needs one byte: a size of 1024
    // takes at most 1023 body bytes.
    if (length < 0 || length >= size) return false;
    size_t count = static_cast<size_t>(length);
    // Cannot wrap below zero, since the empty line was found and the text therefore reaches at
    // least to bodyStart.
    const size_t available = m_Lower.size() - bodyStart;
    if (count > available) count = available;
    std::memcpy(out, m_pRaw + bodyStart, count);
    out[count] = '\0';
    return true;
}

unsigned int CHttpRespParser::GetTotalLength()
{
    // Zero can stand for "not found yet" because a stored total includes at least the four bytes
    // of the empty line.
    if (m_TotalLen != 0) return m_TotalLen;
    const size_t headerEnd = m_Lower.find("\r\n\r\n");
    if (headerEnd == npos) return 0;
    // With the empty line starting at offset 96 and a Content-Length of 30, the total is 96 + 4 +
    // 30 = 130.
    unsigned long long total = headerEnd + 4;
    long long length = 0;
    if (FindContentLength(headerEnd, length) && length >= 0) {
        total += static_cast<unsigned long long>(length);
        // Held at the 32-bit maximum, since the cast below would otherwise turn a huge length into
        // a small total.
        if (total > UINT32_MAX) total = UINT32_MAX;
        m_TotalLen = static_cast<uint32_t>(total);
    }
    return static_cast<unsigned int>(total);
}

// ---------------------------------------------------------------------------------------------
// Reply completion

namespace {

const size_t kMaxInterimReplies = 16;  // 1xx replies before the final one
const size_t kMaxChunkLine = 4096;     // a chunk-size line or trailer field line
const size_t kMaxHexDigits = 15;       // chunk-size digits read (leading zeros included)

bool IsBlankByte(char c) { return c == ' ' || c == '\t'; }

// Position of the two bytes CR LF at or after `from` in data[0, size); npos when absent.
size_t FindCrLf(const char* data, size_t size, size_t from)
{
    if (from >= size) return std::string::npos;
    const void* p = memmem(data + from, size - from, "\r\n", 2);
    return p == nullptr ? std::string::npos : static_cast<size_t>(static_cast<const char*>(p) - data);
}

bool SameTextIgnoringCase(const char* a, size_t n, const char* b)
{
    const size_t m = std::strlen(b);
    if (n != m) return false;
    for (size_t i = 0; i < n; ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

void TrimBlanks(const char*& p, size_t& n)
{
    while (n > 0 && IsBlankByte(*p)) {
        ++p;
        --n;
    }
    while (n > 0 && (IsBlankByte(p[n - 1]) || p[n - 1] == '\r')) --n;
}

// "HTTP/1.x NNN" followed by a blank or the line end, at data[at]; the status line must be
// complete (ended by LF). -1 when it is not such a line, 0 while it is not complete yet.
int StatusLineCode(const char* data, size_t size, size_t at)
{
    static const char kPrefix[] = "http/1.";
    const size_t prefix = sizeof kPrefix - 1;
    for (size_t i = 0; i < prefix; ++i) {
        if (at + i >= size) return 0;
        if (LowerAscii(data[at + i]) != kPrefix[i]) return -1;
    }
    const void* lf = std::memchr(data + at, '\n', size - at);
    if (lf == nullptr) return 0;
    const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - data);
    size_t i = at + prefix;
    if (i >= end || data[i] < '0' || data[i] > '9') return -1;
    ++i;
    if (i >= end || data[i] != ' ') return -1;
    while (i < end && data[i] == ' ') ++i;
    if (i + 3 > end) return -1;
    int code = 0;
    for (size_t k = 0; k < 3; ++k) {
        const char c = data[i + k];
        if (c < '0' || c > '9') return -1;
        code = code * 10 + (c - '0');
    }
    i += 3;
    if (i < end && data[i] != ' ' && data[i] != '\r') return -1;
    if (code < 100) return -1;
    return code;
}

// Digits only, at most kHttpMaxBodyLength; false otherwise.
bool ReadLength(const char* p, size_t n, unsigned long long& value)
{
    if (n == 0) return false;
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        value = value * 10 + static_cast<unsigned long long>(p[i] - '0');
        if (value > kHttpMaxBodyLength) return false;
    }
    return true;
}

// The chunk-size line data[at, lineEnd): hexadecimal digits, then optional blanks and a chunk
// extension after ";". False for anything else or a size above kHttpMaxBodyLength.
bool ReadChunkSize(const char* data, size_t at, size_t lineEnd, unsigned long long& value)
{
    value = 0;
    size_t i = at;
    size_t digits = 0;
    for (; i < lineEnd; ++i) {
        const char c = LowerAscii(data[i]);
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            break;
        }
        if (++digits > kMaxHexDigits) return false;
        value = value * 16 + static_cast<unsigned long long>(d);
    }
    if (digits == 0 || value > kHttpMaxBodyLength) return false;
    while (i < lineEnd && IsBlankByte(data[i])) ++i;
    return i == lineEnd || data[i] == ';';
}

// The chunked body from `at`: COMPLETE with its end, INCOMPLETE or INVALID.
HttpReplyState ScanChunks(const char* data, size_t size, size_t at, size_t& end)
{
    for (;;) {
        const size_t lineEnd = FindCrLf(data, size, at);
        if (lineEnd == std::string::npos) {
            return size - at > kMaxChunkLine ? HTTP_REPLY_INVALID : HTTP_REPLY_INCOMPLETE;
        }
        if (lineEnd - at > kMaxChunkLine) return HTTP_REPLY_INVALID;
        unsigned long long chunk = 0;
        if (!ReadChunkSize(data, at, lineEnd, chunk)) return HTTP_REPLY_INVALID;
        at = lineEnd + 2;
        if (chunk == 0) {
            // Trailer fields up to the empty line.
            for (;;) {
                const size_t fieldEnd = FindCrLf(data, size, at);
                if (fieldEnd == std::string::npos) {
                    return size - at > kMaxChunkLine ? HTTP_REPLY_INVALID : HTTP_REPLY_INCOMPLETE;
                }
                if (fieldEnd == at) {
                    end = at + 2;
                    return HTTP_REPLY_COMPLETE;
                }
                if (fieldEnd - at > kMaxChunkLine) return HTTP_REPLY_INVALID;
                at = fieldEnd + 2;
            }
        }
        const size_t n = static_cast<size_t>(chunk);
        if (size - at < n + 2) return HTTP_REPLY_INCOMPLETE;
        if (data[at + n] != '\r' || data[at + n + 1] != '\n') return HTTP_REPLY_INVALID;
        at += n + 2;
    }
}

}  // namespace

HttpReplyEnd HttpFindReplyEnd(const char* data, size_t size)
{
    HttpReplyEnd out;
    if (data == nullptr) return out;
    size_t start = 0;
    for (size_t interim = 0; interim <= kMaxInterimReplies; ++interim) {
        const int code = StatusLineCode(data, size, start);
        if (code < 0) {
            out.state = HTTP_REPLY_UNTIL_CLOSE;  // no HTTP/1.x reply: no framing to read
            return out;
        }
        const void* he = start < size ? memmem(data + start, size - start, "\r\n\r\n", 4) : nullptr;
        if (code == 0 || he == nullptr) return out;  // INCOMPLETE
        const size_t headerLength = static_cast<size_t>(static_cast<const char*>(he) - data) + 4;
        out.headerLength = headerLength;
        if (code == 101) {
            out.state = HTTP_REPLY_UNTIL_CLOSE;
            return out;
        }
        if (code < 200) {  // an interim reply: the final one follows it
            start = headerLength;
            out.headerLength = 0;
            continue;
        }
        if (code == 204 || code == 304) {
            out.state = HTTP_REPLY_COMPLETE;
            out.length = headerLength;
            return out;
        }

        bool chunked = false, otherCoding = false, haveLength = false;
        unsigned long long length = 0;
        size_t line = FindCrLf(data, headerLength, start) + 2;  // past the status line
        while (line + 2 < headerLength) {
            const size_t lineEnd = FindCrLf(data, headerLength, line);
            const char* colon =
                static_cast<const char*>(std::memchr(data + line, ':', lineEnd - line));
            if (colon != nullptr) {
                const char* name = data + line;
                size_t nameLength = static_cast<size_t>(colon - name);
                while (nameLength > 0 && IsBlankByte(name[nameLength - 1])) --nameLength;
                const char* value = colon + 1;
                size_t valueLength = static_cast<size_t>(data + lineEnd - value);
                TrimBlanks(value, valueLength);
                if (SameTextIgnoringCase(name, nameLength, "transfer-encoding")) {
                    // The last coding decides.
                    const char* last = value;
                    size_t lastLength = valueLength;
                    for (size_t k = valueLength; k > 0; --k) {
                        if (value[k - 1] == ',') {
                            last = value + k;
                            lastLength = valueLength - k;
                            break;
                        }
                    }
                    TrimBlanks(last, lastLength);
                    if (SameTextIgnoringCase(last, lastLength, "chunked")) {
                        chunked = true;
                        otherCoding = false;
                    } else {
                        chunked = false;
                        otherCoding = true;
                    }
                } else if (SameTextIgnoringCase(name, nameLength, "content-length")) {
                    unsigned long long v = 0;
                    if (!ReadLength(value, valueLength, v) || (haveLength && v != length)) {
                        out.state = HTTP_REPLY_INVALID;
                        return out;
                    }
                    haveLength = true;
                    length = v;
                }
            }
            line = lineEnd + 2;
        }

        if (chunked) {
            out.chunked = true;
            size_t end = 0;
            out.state = ScanChunks(data, size, headerLength, end);
            if (out.state == HTTP_REPLY_COMPLETE) out.length = end;
            return out;
        }
        if (otherCoding || !haveLength) {
            out.state = HTTP_REPLY_UNTIL_CLOSE;
            return out;
        }
        if (size - headerLength >= length) {
            out.state = HTTP_REPLY_COMPLETE;
            out.length = headerLength + static_cast<size_t>(length);
        }
        return out;
    }
    out.state = HTTP_REPLY_INVALID;  // more interim replies than any server sends
    out.headerLength = 0;
    return out;
}

size_t HttpDecodeChunked(char* data, const HttpReplyEnd& end)
{
    if (data == nullptr || end.state != HTTP_REPLY_COMPLETE) return end.length;
    if (!end.chunked) return end.length;
    size_t at = end.headerLength;
    size_t to = end.headerLength;
    for (;;) {
        const size_t lineEnd = FindCrLf(data, end.length, at);
        unsigned long long chunk = 0;
        if (lineEnd == std::string::npos || !ReadChunkSize(data, at, lineEnd, chunk)) break;
        at = lineEnd + 2;
        if (chunk == 0) break;
        const size_t n = static_cast<size_t>(chunk);
        if (end.length - at < n) break;
        std::memmove(data + to, data + at, n);
        to += n;
        at += n + 2;
    }
    if (to < end.length) data[to] = '\0';
    return to;
}

int HttpStatusOf(const char* data, size_t size)
{
    if (data == nullptr) return 0;
    const int code = StatusLineCode(data, size, 0);
    return code > 0 ? code : 0;
}

bool HttpFindHeader(const char* data, size_t size, const char* name, std::string& value)
{
    if (data == nullptr || name == nullptr) return false;
    const void* lf = std::memchr(data, '\n', size);
    if (lf == nullptr) return false;
    size_t line = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
    while (line < size) {
        const void* next = std::memchr(data + line, '\n', size - line);
        if (next == nullptr) return false;  // an incomplete line
        const size_t lineEnd = static_cast<size_t>(static_cast<const char*>(next) - data);
        size_t textEnd = lineEnd;
        if (textEnd > line && data[textEnd - 1] == '\r') --textEnd;
        if (textEnd == line) return false;  // the empty line ends the header section
        const char* colon = static_cast<const char*>(std::memchr(data + line, ':', textEnd - line));
        if (colon != nullptr) {
            const char* n = data + line;
            size_t nameLength = static_cast<size_t>(colon - n);
            while (nameLength > 0 && IsBlankByte(n[nameLength - 1])) --nameLength;
            if (SameTextIgnoringCase(n, nameLength, name)) {
                const char* v = colon + 1;
                size_t valueLength = static_cast<size_t>(data + textEnd - v);
                TrimBlanks(v, valueLength);
                value.assign(v, valueLength);
                return true;
            }
        }
        line = lineEnd + 1;
    }
    return false;
}
