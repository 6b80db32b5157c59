// Where an HTTP reply ends (Content-Length, chunked, close-delimited, bodiless statuses), the
// chunked body decoding, the status line of HTTP/1.0 and 1.1, and header lookup without regard
// to case.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "httprespparser.h"

namespace {

// The largest size_t stands for "the reply's full size", so a row need not count its own bytes. No
// reply here could really be that long, so it can't clash with a literal length.
const size_t kWhole = static_cast<size_t>(-1);  // the whole text

// States are compared by name so that a failed check prints INCOMPLETE or INVALID instead of a
// bare number. A value outside the four falls through to "?", which matches no name a table row
// expects.
const char* StateName(HttpReplyState s)
{
    switch (s) {
    case HTTP_REPLY_INCOMPLETE: return "INCOMPLETE";
    case HTTP_REPLY_COMPLETE: return "COMPLETE";
    case HTTP_REPLY_UNTIL_CLOSE: return "UNTIL_CLOSE";
    case HTTP_REPLY_INVALID: return "INVALID";
    }
    return "?";
}

// The reply bytes in a buffer of their own, so that a read past them is an ASan finding.
HttpReplyEnd EndOf(const std::string& text)
{
    // The vector holds the text without a closing NUL, so the parser has to go by the size it is
    // given. An empty text gives size 0, and data() may then be null.
    std::vector<char> bytes(text.begin(), text.end());
    return HttpFindReplyEnd(bytes.data(), bytes.size());
}

// Writes a chunk size as chunked coding wants it: hexadecimal, no prefix, so 40 bytes become "28".
// A 64-bit size needs 16 digits at most, well within the 32-byte buffer.
std::string Hex(size_t n)
{
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

// One reply and the verdict expected for it. The length is compared only for COMPLETE rows; the 0
// in the others is a filler.
struct EndCase {
    const char* name;
    std::string reply;
    HttpReplyState state;
    size_t length;  // COMPLETE: the reply's length (kWhole: all of it)
};

// Each row is a finished text judged in one call. INCOMPLETE means more bytes could still settle
// the matter, INVALID that no further bytes can repair it, and UNTIL_CLOSE that the text itself
// doesn't mark the end.
TEST(HttpReplyEnd, Table)
{
    // Both status lines are 17 bytes and end with their own CRLF only. Each row adds its header
    // fields and then the empty line that closes the header section.
    const std::string ok11 = "HTTP/1.1 200 OK\r\n";
    const std::string ok10 = "HTTP/1.0 200 OK\r\n";
    const std::string te = "Transfer-Encoding: chunked\r\n";
    const std::vector<EndCase> cases = {
        // Content-Length
        {"length, whole", ok11 + "Content-Length: 5\r\n\r\nhello", HTTP_REPLY_COMPLETE, kWhole},
        {"length, HTTP/1.0", ok10 + "Content-Length: 5\r\n\r\nhello", HTTP_REPLY_COMPLETE, kWhole},
        {"length, body short", ok11 + "Content-Length: 5\r\n\r\nhell", HTTP_REPLY_INCOMPLETE, 0},
        {"length, more follows (the next reply)", ok11 + "Content-Length: 2\r\n\r\nhello", HTTP_REPLY_COMPLETE,
         ok11.size() + 21 + 2},
        {"length 0", ok11 + "Content-Length: 0\r\n\r\n", HTTP_REPLY_COMPLETE, kWhole},
        {"length in odd case and blanks", ok11 + "cOnTeNt-LeNgTh:   3  \r\n\r\nabc", HTTP_REPLY_COMPLETE, kWhole},
        {"length twice, equal", ok11 + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", HTTP_REPLY_COMPLETE,
         kWhole},
        {"length twice, different", ok11 + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         HTTP_REPLY_INVALID, 0},
        {"length not a number", ok11 + "Content-Length: abc\r\n\r\nabc", HTTP_REPLY_INVALID, 0},
        {"length negative", ok11 + "Content-Length: -1\r\n\r\n", HTTP_REPLY_INVALID, 0},
        {"length with a sign", ok11 + "Content-Length: +3\r\n\r\nabc", HTTP_REPLY_INVALID, 0},
        {"length empty", ok11 + "Content-Length:\r\n\r\n", HTTP_REPLY_INVALID, 0},
        {"length huge", ok11 + "Content-Length: 99999999999999999999999\r\n\r\n", HTTP_REPLY_INVALID, 0},
        {"length above the limit", ok11 + "Content-Length: 1073741825\r\n\r\n", HTTP_REPLY_INVALID, 0},
        {"length at the limit waits", ok11 + "Content-Length: 1073741824\r\n\r\nabc", HTTP_REPLY_INCOMPLETE, 0},
        {"a longer name is another header", ok11 + "X-Content-Length: 3\r\n\r\nabc", HTTP_REPLY_UNTIL_CLOSE, 0},
        {"a length in the body is no header", ok11 + "Server: x\r\n\r\nContent-Length: 3\r\n\r\nabc",
         HTTP_REPLY_UNTIL_CLOSE, 0},
        {"header section incomplete", ok11 + "Content-Length: 5\r\n", HTTP_REPLY_INCOMPLETE, 0},
        // Chunked
        {"chunked", ok11 + te + "\r\n5\r\nhello\r\n0\r\n\r\n", HTTP_REPLY_COMPLETE, kWhole},
        {"chunked, several chunks, upper-case hex", ok11 + te + "\r\n1\r\na\r\nA\r\n0123456789\r\n0\r\n\r\n",
         HTTP_REPLY_COMPLETE, kWhole},
        {"chunked, leading zeros", ok11 + te + "\r\n0005\r\nhello\r\n000\r\n\r\n", HTTP_REPLY_COMPLETE, kWhole},
        {"chunked, extensions", ok11 + te + "\r\n5;name=value;x\r\nhello\r\n0 ;last\r\n\r\n", HTTP_REPLY_COMPLETE,
         kWhole},
        {"chunked, trailer fields", ok11 + te + "\r\n5\r\nhello\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
         HTTP_REPLY_COMPLETE, kWhole},
        {"chunked, more follows", ok11 + te + "\r\n2\r\nhi\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", HTTP_REPLY_COMPLETE,
         ok11.size() + te.size() + 2 + 7 + 5},
        {"chunked, name in lower case", ok11 + "transfer-encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         HTTP_REPLY_COMPLETE, kWhole},
        {"chunked, last coding decides", ok11 + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         HTTP_REPLY_COMPLETE, kWhole},
        {"chunked overrides a length", ok11 + "Content-Length: 2\r\n" + te + "\r\n2\r\nhi\r\n0\r\n\r\n",
         HTTP_REPLY_COMPLETE, kWhole},
        {"chunked, trailer incomplete", ok11 + te + "\r\n2\r\nhi\r\n0\r\nX-A: 1\r\n", HTTP_REPLY_INCOMPLETE, 0},
        {"chunked, last chunk missing", ok11 + te + "\r\n2\r\nhi\r\n", HTTP_REPLY_INCOMPLETE, 0},
        {"chunked, data longer than its size", ok11 + te + "\r\n2\r\nhello\r\n0\r\n\r\n", HTTP_REPLY_INVALID, 0},
        {"chunked, size no number", ok11 + te + "\r\nzz\r\nhi\r\n0\r\n\r\n", HTTP_REPLY_INVALID, 0},
        {"chunked, size empty", ok11 + te + "\r\n\r\nhi\r\n0\r\n\r\n", HTTP_REPLY_INVALID, 0},
        {"chunked, size with junk", ok11 + te + "\r\n2x\r\nhi\r\n0\r\n\r\n", HTTP_REPLY_INVALID, 0},
        {"chunked, size huge", ok11 + te + "\r\nFFFFFFFFFFFFFFFFFF\r\nhi\r\n", HTTP_REPLY_INVALID, 0},
        {"chunked, size above the limit", ok11 + te + "\r\n40000001\r\nhi\r\n", HTTP_REPLY_INVALID, 0},
        {"chunked, size line without end", ok11 + te + "\r\n" + std::string(5000, '0'), HTTP_REPLY_INVALID, 0},
        {"another coding: the close ends it", ok11 + "Transfer-Encoding: chunked, gzip\r\n\r\nxyz",
         HTTP_REPLY_UNTIL_CLOSE, 0},
        // Close-delimited
        {"HTTP/1.0 without a length", ok10 + "Server: x\r\n\r\nhello", HTTP_REPLY_UNTIL_CLOSE, 0},
        {"HTTP/1.1 without a length", ok11 + "Connection: keep-alive\r\n\r\nhello", HTTP_REPLY_UNTIL_CLOSE, 0},
        {"not HTTP at all", "\x01\x02\x03 nothing like HTTP\r\n\r\n", HTTP_REPLY_UNTIL_CLOSE, 0},
        {"not HTTP/1.x", "HTTP/2.0 200 OK\r\n\r\n", HTTP_REPLY_UNTIL_CLOSE, 0},
        {"status line without a code", "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", HTTP_REPLY_UNTIL_CLOSE, 0},
        {"status line cut short", "HTTP/1.", HTTP_REPLY_INCOMPLETE, 0},
        {"empty", "", HTTP_REPLY_INCOMPLETE, 0},
        // Statuses without a body
        {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", HTTP_REPLY_COMPLETE, kWhole},
        {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", HTTP_REPLY_COMPLETE, kWhole},
        {"100 then the reply", "HTTP/1.1 100 Continue\r\n\r\n" + ok11 + "Content-Length: 2\r\n\r\nok",
         HTTP_REPLY_COMPLETE, kWhole},
        {"100 alone", "HTTP/1.1 100 Continue\r\n\r\n", HTTP_REPLY_INCOMPLETE, 0},
        {"101: the close ends it", "HTTP/1.1 101 Switching Protocols\r\n\r\n", HTTP_REPLY_UNTIL_CLOSE, 0},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReplyEnd end = EndOf(c.reply);
        EXPECT_STREQ(StateName(end.state), StateName(c.state));
        // Only a complete reply has an end to check. Where kWhole is given, the reply must use up
        // its text to the last byte.
        if (c.state == HTTP_REPLY_COMPLETE) {
            EXPECT_EQ(end.length, c.length == kWhole ? c.reply.size() : c.length);
        }
    }
    // A null buffer counts as nothing received yet, even when the size claims 10 bytes.
    EXPECT_EQ(HttpFindReplyEnd(nullptr, 10).state, HTTP_REPLY_INCOMPLETE);
}

// A reply that arrives in two reads at any split point is incomplete until its last byte is in,
// and then complete at the same length; a close-delimited one stays so at every split.
TEST(HttpReplyEnd, EverySplitPoint)
{
    // Each reply ends in another way: a length, a trailer after the last chunk, a final reply
    // after an interim one, and an empty line alone. In the fourth, the first 25 bytes are a
    // finished "100 Continue", yet the result must stay INCOMPLETE until the 200 reply and its one
    // body byte are in.
    const std::vector<std::string> replies = {
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: keep-alive\r\n\r\nhello world",
        "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n"
        "0\r\nX-Trailer: yes\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
        "HTTP/1.1 204 No Content\r\n\r\n",
    };
    for (const std::string& reply : replies) {
        SCOPED_TRACE(reply);
        // n stops one short of the full size; the whole reply is judged after the loop, where the
        // state must change.
        for (size_t n = 0; n < reply.size(); ++n) {
            const HttpReplyEnd end = EndOf(reply.substr(0, n));
            ASSERT_EQ(end.state, HTTP_REPLY_INCOMPLETE) << "after " << n << " bytes";
        }
        const HttpReplyEnd end = EndOf(reply);
        ASSERT_EQ(end.state, HTTP_REPLY_COMPLETE);
        EXPECT_EQ(end.length, reply.size());
    }
    const std::string open = "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nbody until the close";
    // The search finds offset 26, and 4 more step over the empty line, giving 30. The loop starts
    // there because a shorter prefix still lacks its header end and would be INCOMPLETE.
    const size_t header = open.find("\r\n\r\n") + 4;
    for (size_t n = header; n <= open.size(); ++n)
        EXPECT_EQ(EndOf(open.substr(0, n)).state, HTTP_REPLY_UNTIL_CLOSE) << n;
}

// Builds random chunked replies and keeps the plain body beside the wire form, so the decoded
// buffer can be compared byte for byte with header plus body.
TEST(HttpReplyEnd, ChunkedBodyIsDecodedInPlace)
{
    // The fixed seed gives the same replies on every run, so the round number in the trace is
    // enough to reproduce a failure.
    std::mt19937 rng(12345);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        std::string wire = head, body;
        // Between 0 and 5 chunks; with 0 the body is empty and only the closing zero chunk is
        // sent.
        const int chunks = static_cast<int>(rng() % 6);
        for (int i = 0; i < chunks; ++i) {
            // Sizes run from 1 to 40 and never 0, because a chunk of size 0 would end the body
            // early and leave the rest as stray bytes.
            std::string data(1 + rng() % 40, 'a');
            for (char& ch : data) ch = static_cast<char>(rng() % 256);  // any byte, "\r\n" and NUL too
            body += data;
            // Ten bytes of data go out as "a", perhaps an extension, CRLF, the data and another
            // CRLF. The CRLF after the data is not counted in the size.
            wire += Hex(data.size()) + (rng() % 2 ? ";e=\"1\"" : "") + "\r\n" + data + "\r\n";
        }
        // The zero chunk ends the data; trailer fields may follow, and the empty line then ends
        // the reply. Neither belongs to the decoded body.
        wire += "0\r\n";
        if (rng() % 2) wire += "X-Check: 1\r\n";
        wire += "\r\n";
        std::vector<char> bytes(wire.begin(), wire.end());
        const HttpReplyEnd end = HttpFindReplyEnd(bytes.data(), bytes.size());
        ASSERT_EQ(end.state, HTTP_REPLY_COMPLETE);
        ASSERT_TRUE(end.chunked);
        // The header length includes the empty line, so it is also the offset where the first
        // chunk size starts.
        EXPECT_EQ(end.headerLength, head.size());
        // Decoding relies on the result found for these same, still unchanged bytes. It moves the
        // chunk data together behind the header and returns header plus body length, not the body
        // length alone.
        const size_t n = HttpDecodeChunked(bytes.data(), end);
        ASSERT_EQ(n, head.size() + body.size());
        EXPECT_EQ(std::string(bytes.data(), n), head + body);
        // A NUL follows the decoded text. Index n is inside the buffer because the decoded form is
        // shorter than the wire form by at least the 5 bytes of "0\r\n\r\n".
        EXPECT_EQ(bytes[n], '\0');
    }
    // A reply that is not chunked keeps its length and its bytes.
    std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
    std::vector<char> bytes(plain.begin(), plain.end());
    const HttpReplyEnd end = HttpFindReplyEnd(bytes.data(), bytes.size());
    EXPECT_EQ(HttpDecodeChunked(bytes.data(), end), plain.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), plain);
}

// A status of 0 means that no usable status line was found. The code must have exactly three
// digits, so 20 and 2000 give 0, as does 099; extra blanks before it and a line ended by LF alone
// are accepted.
TEST(HttpReplyEnd, StatusOfHttp10And11Alike)
{
    const struct {
        std::string text;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/1.0 200 OK\r\n", 200},
        {"http/1.0 401 Unauthorized\r\n", 401},
        {"HTTP/1.1 204\r\n", 204},
        {"HTTP/1.1 500 Internal Server Error\n", 500},
        {"HTTP/1.1  302 Found\r\n", 302},
        {"HTTP/1.1 200 OK", 0},  // the line is not complete yet
        {"HTTP/2 200 OK\r\n", 0},
        {"HTTP/1.1 20 OK\r\n", 0},
        {"HTTP/1.1 2000 OK\r\n", 0},
        {"HTTP/1.1 099 Odd\r\n", 0},
        {" HTTP/1.1 200 OK\r\n", 0},
        {"ICY 200 OK\r\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> bytes(c.text.begin(), c.text.end());
        EXPECT_EQ(HttpStatusOf(bytes.data(), bytes.size()), c.status);
    }
}

TEST(HttpReplyEnd, HeaderLookupIgnoresCase)
{
    // The value of WWW-AUTHENTICATE has blanks on both sides to show that they are trimmed, and
    // the Server line stands after the empty line, where the lookup must not reach it.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nLocation: http://10.99.1.11:80/a.xml\r\nx-location-extra: no\r\n"
        "WWW-AUTHENTICATE:  Digest realm=\"r\"  \r\nEmpty:\r\n\r\nServer: in the body\r\n";
    const struct {
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"location", true, "http://10.99.1.11:80/a.xml"},
        {"LOCATION", true, "http://10.99.1.11:80/a.xml"},
        {"Location", true, "http://10.99.1.11:80/a.xml"},
        {"www-authenticate", true, "Digest realm=\"r\""},
        {"Www-Authenticate", true, "Digest realm=\"r\""},
        {"empty", true, ""},
        {"ocation", false, ""},      // not a suffix of a name
        {"location-extra", false, ""},
        {"server", false, ""},       // after the header section
        {"HTTP/1.1 200 OK", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preset text tells two outcomes apart: a header with no value is found and sets "",
        // while a failed lookup leaves the caller's string as it was.
        std::string value = "unchanged";
        EXPECT_EQ(HttpFindHeader(reply.data(), reply.size(), c.name, value), c.found);
        EXPECT_EQ(value, c.found ? std::string(c.value) : std::string("unchanged"));
    }
    // A field line that has not ended yet is not read.
    const std::string cut = "HTTP/1.1 200 OK\r\nLocation: http://10.99";
    std::string value;
    EXPECT_FALSE(HttpFindHeader(cut.data(), cut.size(), "location", value));
    // SSDP answers written with LF alone.
    const std::string lf = "HTTP/1.1 200 OK\nlocation: http://10.99.1.11/d.xml\n\n";
    EXPECT_TRUE(HttpFindHeader(lf.data(), lf.size(), "LOCATION", value));
    EXPECT_EQ(value, "http://10.99.1.11/d.xml");
}

// Mutated replies: whatever the bytes, the result stays inside them.
TEST(HttpReplyEnd, MutatedRepliesStayInBounds)
{
    // The seeds cover chunked coding with extension and trailer, a plain length, and an interim
    // reply before a bodiless one, so that small edits land in each of these paths.
    const std::vector<std::string> seeds = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\nT: 1\r\n\r\n",
        "HTTP/1.0 401 Unauthorized\r\nContent-Length: 3\r\n\r\nabc",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
    };
    std::mt19937 rng(777);
    // Mostly characters that carry meaning in a reply, so that a replacement often yields a nearly
    // valid text. The array also holds a closing NUL, which the "sizeof alphabet - 1" below leaves
    // out of the draw.
    const char alphabet[] = "\r\n:;0123456789abcdefHTTP/1. ";
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        // The check for an empty text protects the modulo by text.size() in the next step, since
        // an erase can shorten the text.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = rng() % text.size();
            switch (rng() % 3) {
            case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
            // Up to 3 bytes are removed; near the end of the text, erase takes only what is left.
            case 1: text.erase(at, 1 + rng() % 3); break;
            default: text.insert(at, 1, static_cast<char>(rng() % 256)); break;
            }
        }
        std::vector<char> bytes(text.begin(), text.end());
        const HttpReplyEnd end = HttpFindReplyEnd(bytes.data(), bytes.size());
        // The header length must stay in bounds in every state, not only when the reply is
        // complete.
        ASSERT_LE(end.headerLength, bytes.size()) << text;
        // Only a complete result carries a length to decode by. The bounds are asserted before the
        // decoder runs, because it writes into the buffer on the strength of them.
        if (end.state == HTTP_REPLY_COMPLETE) {
            ASSERT_LE(end.length, bytes.size()) << text;
            ASSERT_LE(end.headerLength, end.length) << text;
            const size_t n = HttpDecodeChunked(bytes.data(), end);
            ASSERT_LE(n, end.length) << text;
        }
        // The results of these two lookups don't matter; they run so that a read outside the
        // buffer shows up under a sanitizer. After a chunked decode they see the rewritten bytes,
        // at the original size.
        HttpStatusOf(bytes.data(), bytes.size());
        std::string value;
        HttpFindHeader(bytes.data(), bytes.size(), "content-length", value);
    }
}

}  // namespace
