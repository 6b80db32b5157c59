#include "httprespparser.h"

#include <climits>
#include <cstring>

namespace {

const size_t kMaxValue = 511;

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
    static const char kVersion[] = "http/1.1";
    if (m_Lower.compare(0, sizeof kVersion - 1, kVersion) != 0) return 501;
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
    if (m_Lower.find("\r\n", pos) == npos) return false;
    size_t i = pos + name.size();
    const size_t skipStart = i;
    while (i < m_Lower.size() && m_Lower[i] != '\0' && std::strchr(skip, m_Lower[i]) != nullptr) {
        ++i;
    }
    std::string value;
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
    if (length < 0 || length >= size) return false;
    size_t count = static_cast<size_t>(length);
    const size_t available = m_Lower.size() - bodyStart;
    if (count > available) count = available;
    std::memcpy(out, m_pRaw + bodyStart, count);
    out[count] = '\0';
    return true;
}

unsigned int CHttpRespParser::GetTotalLength()
{
    if (m_TotalLen != 0) return m_TotalLen;
    const size_t headerEnd = m_Lower.find("\r\n\r\n");
    if (headerEnd == npos) return 0;
    unsigned long long total = headerEnd + 4;
    long long length = 0;
    if (FindContentLength(headerEnd, length) && length >= 0) {
        total += static_cast<unsigned long long>(length);
        if (total > UINT32_MAX) total = UINT32_MAX;
        m_TotalLen = static_cast<uint32_t>(total);
    }
    return static_cast<unsigned int>(total);
}
