// Reads an HTTP/1.x reply held as text: status code, header values and parameters, the body and
// the total length the reply will have once complete. Every search ignores letter case: it runs
// on a lower-cased copy of the text, whose positions are positions in the reply too.
//
// Below the class: the reply-completion rule that every HTTP exchange of the library uses to know
// where a reply ends (Content-Length, last chunk, or the close), and header lookup by name
// without regard to case. These work on bytes and a length only, so they can be fed anything.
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

    // 200 or 401 for a reply that starts with an "HTTP/1.0" or "HTTP/1.1" status line (any
    // HTTP/1.x) of that code ended by CR LF; 501 for anything else.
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

// ---------------------------------------------------------------------------------------------
// Reply completion

enum HttpReplyState {
    HTTP_REPLY_INCOMPLETE,   // more bytes are needed before the end can be told
    HTTP_REPLY_COMPLETE,     // the whole reply is in: `length` bytes
    HTTP_REPLY_UNTIL_CLOSE,  // the reply has no length of its own: it ends when the peer closes
    HTTP_REPLY_INVALID       // its framing cannot be read (bad or huge length, bad chunk): stop
};

struct HttpReplyEnd {
    HttpReplyState state = HTTP_REPLY_INCOMPLETE;
    size_t length = 0;        // COMPLETE: bytes of the whole reply, interim 1xx replies included
    size_t headerLength = 0;  // bytes up to and including the empty line of the final reply;
                              // 0 while that header section is incomplete
    bool chunked = false;     // the final reply's body is in the chunked transfer coding
};

// Largest Content-Length or chunk size that is read; a larger one makes the reply INVALID.
constexpr unsigned long long kHttpMaxBodyLength = 1ull << 30;

// Where the reply held in data[0, size) ends, by the HTTP/1.x rules: a reply to a request that is
// not HEAD has no body for a 1xx (interim: the next reply follows), 204 or 304 status; otherwise
// a Transfer-Encoding whose last coding is "chunked" ends it at the last chunk and its trailer
// (chunk extensions and trailer fields skipped), another Transfer-Encoding at the close; else a
// Content-Length (digits only, several equal ones allowed) ends it after that many body bytes;
// else the close ends it. Header names are matched without regard to case. A reply that does
// not start with an "HTTP/1.x NNN" status line is read until the close. Never reads outside the
// given bytes; data may hold NUL bytes and need not be terminated.
HttpReplyEnd HttpFindReplyEnd(const char* data, size_t size);

// A COMPLETE chunked reply (end as HttpFindReplyEnd gave it) rewritten in place: the header
// section as it was, then the chunk data alone, then a NUL when room is left. Returns the new
// length (no longer than end.length); a reply that is not chunked keeps its length.
size_t HttpDecodeChunked(char* data, const HttpReplyEnd& end);

// The status code of the status line "HTTP/1.x NNN ..." at the start of data[0, size) (the
// version's letters in either case), once that line is complete (CR LF or LF); 0 otherwise.
int HttpStatusOf(const char* data, size_t size);

// The value of the first header field of that name (any letter case) in the header section
// data[0, size) (from after the status line to the empty line or the end of the bytes), without
// the blanks around it. False when no complete field line of that name is there.
bool HttpFindHeader(const char* data, size_t size, const char* name, std::string& value);
