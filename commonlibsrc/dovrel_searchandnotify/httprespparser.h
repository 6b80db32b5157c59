// Reads an HTTP/1.1 reply held as text: status code, header values and parameters, the body and
// the total length the reply will have once complete. Every search ignores letter case: it runs
// on a lower-cased copy of the text, whose positions are positions in the reply too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CHttpRespParser {
public:
    static constexpr size_t npos = std::string::npos;  // an absent needle

    CHttpRespParser();                        // no text
    explicit CHttpRespParser(const char* text);  // null: no text
    ~CHttpRespParser();

    // A new text (NUL-terminated; not copied, it must stay valid while the parser is used).
    // The total length once found is kept, so the same growing buffer can be passed again.
    CHttpRespParser& SetResponse(const char* text);

    // 200 or 401 for a reply that starts with an "HTTP/1.1" status line of that code ended by
    // CR LF; 501 for anything else.
    int GetStatusCode() const;

    // Position of the lower-cased needle at or after `from`; npos when absent. With `count`,
    // only the first `count` characters of the needle are sought.
    size_t Find(const char* needle, size_t from) const;
    size_t Find(const std::string& needle, size_t from) const;
    size_t Find(const char* needle, size_t from, size_t count) const;
    // Position of c, as given, at or after `from`; npos when absent.
    size_t FindChar(char c, size_t from) const;
    size_t GetLength() const;

    // The first occurrence of the name at or after `from`, anywhere in the text, with a CR LF
    // after it: one or more blanks, tabs or colons, then the rest of the line (at most 511
    // characters, lower case) is the value. True also with an empty value (nothing skippable
    // after the name); false, out unchanged, when the name or the line end is missing.
    bool GetHeaderValue(const std::string& name, std::string& out, size_t from = 0) const;
    // As GetHeaderValue, skipping blanks, tabs, equals signs and quotation marks; the value ends
    // before CR, LF, ";" or a quotation mark.
    bool GetHeaderParam(const std::string& name, std::string& out, size_t from = 0) const;

    // The body after the header section: false without out, without a complete header section,
    // or when the Content-Length is not below size (or negative). With a Content-Length, that
    // many body bytes (fewer when the text ends first) are copied and out is terminated; without
    // one nothing is copied. True otherwise.
    bool GetBody(char* out, int size) const;

    // Expected length of the whole reply: the header section (up to and including the empty
    // line) plus the Content-Length, stored once found; without a Content-Length the header
    // section alone, not stored; 0 while the header section is incomplete.
    unsigned int GetTotalLength();

private:
    // The Content-Length of the header section (a header line of that name before headerEnd).
    bool FindContentLength(size_t headerEnd, long long& value) const;
    bool ReadValue(const std::string& name, std::string& out, size_t from, const char* skip,
                   const char* stop) const;

    const char* m_pRaw;
    std::string m_Lower;
    uint32_t m_TotalLen;
};
