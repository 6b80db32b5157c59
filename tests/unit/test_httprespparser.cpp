#include "httprespparser.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A heap copy of exactly text.size() + 1 bytes, so that a read past the text's end is caught
// by AddressSanitizer.
std::unique_ptr<char[]> Exact(const std::string& text)
{
    std::unique_ptr<char[]> p(new char[text.size() + 1]);
    std::memcpy(p.get(), text.c_str(), text.size() + 1);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Status

TEST(HttpRespParser, StatusCodes)
{
    struct Case {
        const char* text;
        int status;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},
        {"http/1.1 401 Unauthorized\r\n\r\n", 401},
        {"HTTP/1.1 401\r\nWWW-Authenticate: Basic\r\n\r\n", 401},
        {"HTTP/1.1 404 Not Found\r\n", 501},
        {"HTTP/1.1 204 No Content\r\n", 501},
        {"HTTP/1.1 302 Found\r\n", 501},
        {"HTTP/1.1 500 Internal Server Error\r\n", 501},
        {"HTTP/1.0 200 OK\r\n", 200},                // HTTP/1.0 alike
        {"http/1.0 401 Unauthorized\r\n", 401},
        {"HTTP/1.0 404 Not Found\r\n", 501},
        {"HTTP/2.0 200 OK\r\n", 501},                // not HTTP/1.x
        {"HTTP/1. 200 OK\r\n", 501},
        {"HTTP/1.1 200 OK", 501},                    // no line end
        {" HTTP/1.1 200 OK\r\n", 501},               // something before the status line
        {"HTTP/1.1 OK\r\n", 501},                    // no number
        {"HTTP/1.1\r\n200 OK\r\n", 501},             // the number is not on the status line
        {"HTTP/1.1 99999999999999999999\r\n", 501},  // out of range, read without overflow
        {"HTTP/1.1 -200\r\n", 501},
        {"HTTP/1.1  200 OK\r\n", 200},
        {"HTTP/1.", 501},
        {"", 501},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto text = Exact(c.text);
        EXPECT_EQ(CHttpRespParser(text.get()).GetStatusCode(), c.status);
    }
    EXPECT_EQ(CHttpRespParser().GetStatusCode(), 501);
    EXPECT_EQ(CHttpRespParser(nullptr).GetStatusCode(), 501);
}

// ---------------------------------------------------------------------------------------------
// Total length

TEST(HttpRespParser, TotalLengthFromHeaderSectionAndContentLength)
{
    // 17 + 19 + 2 bytes of header section, 5 of body.
    const std::string full = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    ASSERT_EQ(full.size(), 43u);
    auto text = Exact(full);
    CHttpRespParser parser(text.get());
    EXPECT_EQ(parser.GetTotalLength(), 43u);

    // Cut before the empty line: not known yet.
    auto cut = Exact(full.substr(0, 36));
    CHttpRespParser partial(cut.get());
    EXPECT_EQ(partial.GetTotalLength(), 0u);

    // Once found it is kept, whatever the next buffer says.
    auto other = Exact("HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n");
    parser.SetResponse(other.get());
    EXPECT_EQ(parser.GetTotalLength(), 43u);
}

TEST(HttpRespParser, TotalLengthWithoutContentLengthIsComputedAgain)
{
    auto a = Exact("HTTP/1.1 200 OK\r\n\r\nbody");
    auto b = Exact("HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody");
    CHttpRespParser parser(a.get());
    EXPECT_EQ(parser.GetTotalLength(), 19u);
    parser.SetResponse(b.get());
    EXPECT_EQ(parser.GetTotalLength(), 30u);
}

TEST(HttpRespParser, TotalLengthReadsOnlyAContentLengthHeaderLine)
{
    struct Case {
        const char* text;
        unsigned int total;
    };
    const Case cases[] = {
        // A body that talks about a length does not make the reply longer.
        {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 99\r\n", 19},
        // Nor does another header whose name ends with it.
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 99\r\n\r\n", 41},
        {"HTTP/1.1 200 OK\r\ncontent-LENGTH:   12\r\n\r\n", 41 + 12},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 38},
        // A negative length is no length; a huge one is capped, never wrapped.
        {"HTTP/1.1 200 OK\r\nContent-Length: -30\r\n\r\n", 40},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", UINT_MAX},
        {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto text = Exact(c.text);
        CHttpRespParser parser(text.get());
        EXPECT_EQ(parser.GetTotalLength(), c.total);
    }
}

// ---------------------------------------------------------------------------------------------
// Header values and parameters

TEST(HttpRespParser, HeaderValues)
{
    auto text = Exact(
        "HTTP/1.1 401 Unauthorized\r\n"
        "content-LENGTH:   12\r\n"
        "WWW-Authenticate: Digest realm=\"Video Cam\", nonce=\"AbC123\"; qop=\"auth\"\r\n"
        "Plain12\r\n"
        "Server:\t Web\r\n"
        "\r\n");
    CHttpRespParser parser(text.get());
    std::string value = "unchanged";
    EXPECT_TRUE(parser.GetHeaderValue("Content-Length", value));
    EXPECT_EQ(value, "12");
    EXPECT_TRUE(parser.GetHeaderValue("www-authenticate", value));
    EXPECT_EQ(value, "digest realm=\"video cam\", nonce=\"abc123\"; qop=\"auth\"");  // lower case
    EXPECT_TRUE(parser.GetHeaderValue("server", value));
    EXPECT_EQ(value, "web");
    // A name followed directly by the digits: an empty value, still found.
    EXPECT_TRUE(parser.GetHeaderValue("Plain", value));
    EXPECT_EQ(value, "");
    value = "unchanged";
    EXPECT_FALSE(parser.GetHeaderValue("Location", value));
    EXPECT_EQ(value, "unchanged");

    EXPECT_TRUE(parser.GetHeaderParam("realm", value));
    EXPECT_EQ(value, "video cam");
    EXPECT_TRUE(parser.GetHeaderParam("nonce", value));
    EXPECT_EQ(value, "abc123");
    EXPECT_TRUE(parser.GetHeaderParam("qop", value));
    EXPECT_EQ(value, "auth");

    // From a position: the second "realm" is not there.
    const size_t realm = parser.Find("REALM", 0);
    ASSERT_NE(realm, CHttpRespParser::npos);
    EXPECT_FALSE(parser.GetHeaderParam("realm", value, realm + 1));
}

TEST(HttpRespParser, HeaderValueNeedsALineEndAndIsCutAt511)
{
    auto open = Exact("HTTP/1.1 200 OK\r\nServer: web");
    std::string value = "unchanged";
    EXPECT_FALSE(CHttpRespParser(open.get()).GetHeaderValue("server", value));
    EXPECT_EQ(value, "unchanged");

    const std::string longValue(600, 'v');
    auto text = Exact("HTTP/1.1 200 OK\r\nX-Long: " + longValue + "\r\nX-P: longparam=\"" +
                      longValue + "\"\r\n\r\n");
    CHttpRespParser parser(text.get());
    EXPECT_TRUE(parser.GetHeaderValue("x-long", value));
    EXPECT_EQ(value, std::string(511, 'v'));
    EXPECT_TRUE(parser.GetHeaderParam("longparam", value));
    EXPECT_EQ(value, std::string(511, 'v'));
    // A colon is no parameter separator: nothing skipped, an empty value.
    EXPECT_TRUE(parser.GetHeaderParam("x-long", value));
    EXPECT_EQ(value, "");
}

TEST(HttpRespParser, FindIgnoresCase)
{
    auto text = Exact("HTTP/1.1 200 OK\r\nContent-Type: text/XML\r\n\r\n");
    CHttpRespParser parser(text.get());
    EXPECT_EQ(parser.GetLength(), std::strlen(text.get()));
    EXPECT_EQ(parser.Find("content-type", 0), 17u);
    EXPECT_EQ(parser.Find(std::string("TEXT/xml"), 0), 31u);
    EXPECT_EQ(parser.Find("ok", 0), 13u);
    EXPECT_EQ(parser.Find("ok", 14), CHttpRespParser::npos);
    EXPECT_EQ(parser.Find("XMLNOTHERE", 0, 3), 36u);   // only "xml" is sought
    EXPECT_EQ(parser.Find("XML", 0, 100), 36u);         // a count beyond the needle's end
    EXPECT_EQ(parser.Find(static_cast<const char*>(nullptr), 0), CHttpRespParser::npos);
    EXPECT_EQ(parser.FindChar('x', 0), 33u);
    EXPECT_EQ(parser.FindChar('X', 0), CHttpRespParser::npos);  // searched as given
    EXPECT_EQ(parser.Find("http", 1000), CHttpRespParser::npos);
}

// ---------------------------------------------------------------------------------------------
// Body

TEST(HttpRespParser, Body)
{
    char out[16];
    auto hello = Exact("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHeLLo");
    std::memset(out, 'x', sizeof out);
    EXPECT_TRUE(CHttpRespParser(hello.get()).GetBody(out, sizeof out));
    EXPECT_STREQ(out, "HeLLo");  // from the reply itself, not the lowered copy

    auto tooLong = Exact("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789");
    EXPECT_FALSE(CHttpRespParser(tooLong.get()).GetBody(out, sizeof out));
    auto exactSize = Exact("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n0123456789012345");
    EXPECT_FALSE(CHttpRespParser(exactSize.get()).GetBody(out, sizeof out));
    auto fits = Exact("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n012345678901234");
    EXPECT_TRUE(CHttpRespParser(fits.get()).GetBody(out, sizeof out));
    EXPECT_STREQ(out, "012345678901234");

    // Only the announced bytes; fewer when the reply is still short.
    auto more = Exact("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef");
    EXPECT_TRUE(CHttpRespParser(more.get()).GetBody(out, sizeof out));
    EXPECT_STREQ(out, "abc");
    auto shortBody = Exact("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    EXPECT_TRUE(CHttpRespParser(shortBody.get()).GetBody(out, sizeof out));
    EXPECT_STREQ(out, "ab");

    // No length: true, nothing copied. No header end, no buffer, a negative length: false.
    auto noLength = Exact("HTTP/1.1 200 OK\r\n\r\nabc");
    std::strcpy(out, "kept");
    EXPECT_TRUE(CHttpRespParser(noLength.get()).GetBody(out, sizeof out));
    EXPECT_STREQ(out, "kept");
    auto noEnd = Exact("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n");
    EXPECT_FALSE(CHttpRespParser(noEnd.get()).GetBody(out, sizeof out));
    EXPECT_FALSE(CHttpRespParser(hello.get()).GetBody(nullptr, 16));
    EXPECT_FALSE(CHttpRespParser(hello.get()).GetBody(out, 0));
    auto negative = Exact("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc");
    EXPECT_FALSE(CHttpRespParser(negative.get()).GetBody(out, sizeof out));
}

// Every prefix of a full reply, each in a buffer of its own exact size: every operation stays
// inside the text (AddressSanitizer watches), and the total becomes known exactly when the
// empty line has arrived.
TEST(HttpRespParser, TruncatedRepliesStayInsideTheirBuffer)
{
    const std::string full =
        "HTTP/1.1 200 OK\r\n"
        "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\"\r\n"
        "Content-Length: 11\r\n"
        "\r\n"
        "<ok>yes</ok>";
    const size_t headerEnd = full.find("\r\n\r\n") + 4;
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        auto text = Exact(full.substr(0, n));
        CHttpRespParser parser(text.get());
        std::string value;
        char body[64];
        parser.GetStatusCode();
        parser.GetHeaderValue("content-length", value);
        parser.GetHeaderParam("nonce", value);
        parser.GetHeaderParam("realm", value);
        parser.GetBody(body, sizeof body);
        parser.Find("ok", 0, 2);
        parser.FindChar('<', 0);
        EXPECT_EQ(parser.GetTotalLength(), n >= headerEnd ? headerEnd + 11 : 0u);
    }
}

// The growing-buffer use of the HTTP exchange: the same buffer passed again as bytes arrive.
TEST(HttpRespParser, GrowingBufferKeepsTheTotal)
{
    const std::string full = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    std::vector<char> buffer(full.size() + 1, '\0');
    CHttpRespParser parser;
    size_t got = 0;
    for (size_t step : {10u, 20u, 8u, 4u}) {
        std::memcpy(buffer.data() + got, full.data() + got, step);
        got += step;
        parser.SetResponse(buffer.data());
        if (got < 38) {
            EXPECT_EQ(parser.GetTotalLength(), 0u) << got;
        }
    }
    EXPECT_EQ(got, full.size());
    EXPECT_EQ(parser.GetTotalLength(), full.size());
    EXPECT_EQ(parser.GetStatusCode(), 200);
}

}  // namespace
