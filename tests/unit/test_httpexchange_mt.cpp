// The shared HTTP exchange against a scripted loopback peer: which event ends a reply (its
// length, its last chunk, the close, the end marker of an unframed reply, a full buffer, bad
// framing, the stop check, silence, the time-out) and what the caller is told.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvelt.h"
#include "httpexchange.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Piece {
    std::string bytes;
    int delayMs;  // before this piece
};

// Accepts one connection on 127.0.0.1, reads the request head, sends the pieces, then closes or
// holds the connection until the client closes it.
class ScriptPeer {
public:
    ScriptPeer(std::vector<Piece> pieces, bool closeAfter) : m_Pieces(std::move(pieces)), m_Close(closeAfter)
    {
        m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(m_Listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(m_Listen, 4) == 0 &&
            getsockname(m_Listen, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            m_Port = ntohs(a.sin_port);
        m_Thread = std::thread([this] { Serve(); });
    }
    ~ScriptPeer()
    {
        m_Quit = true;
        m_Thread.join();
        close(m_Listen);
    }
    uint16_t Port() const { return m_Port; }
    std::string Request() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Request;
    }

private:
    void Serve()
    {
        pollfd p{m_Listen, POLLIN, 0};
        while (!m_Quit && poll(&p, 1, 20) == 0) {
        }
        if (m_Quit) return;
        const int c = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Request = request;
        }
        for (const Piece& piece : m_Pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(piece.delayMs));
            if (send(c, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) break;
        }
        if (!m_Close) {
            // Held open until the client closes it (or the test ends).
            pollfd q{c, POLLIN, 0};
            while (!m_Quit) {
                if (poll(&q, 1, 20) > 0 && recv(c, buf, sizeof buf, 0) <= 0) break;
            }
        }
        close(c);
    }

    std::vector<Piece> m_Pieces;
    bool m_Close;
    int m_Listen = -1;
    uint16_t m_Port = 0;
    std::atomic<bool> m_Quit{false};
    mutable std::mutex m_Lock;
    std::string m_Request;
    std::thread m_Thread;
};

const std::string kRequest = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool closeAfter;
    size_t capacity;
    const char* endMarker;
    uint32_t idleMs;
    // Expected outcome
    std::string reply;  // what the buffer holds
    bool complete, closed, timedOut, full, invalid;
    int status;
};

TEST(HttpExchange, WhatEndsTheReply)
{
    CorveltSetTimeScaleForTest(1);
    const std::string cl = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases = {
        {"length, kept open", {{cl, 0}}, false, 512, nullptr, 0, cl, true, false, false, false, false, 200},
        {"length in pieces, kept open", {{cl.substr(0, 10), 0}, {cl.substr(10, 30), 30}, {cl.substr(40), 30}}, false,
         512, nullptr, 0, cl, true, false, false, false, false, 200},
        {"chunked in pieces, kept open: decoded",
         {{chunkedHead + "3;ext=1\r\nhel", 0}, {"\r\n2\r\nlo\r\n", 30}, {"0\r\nT: 1\r\n\r\n", 30}}, false, 512,
         nullptr, 0, chunkedHead + "hello", true, false, false, false, false, 200},
        {"HTTP/1.0 until the close", {{"HTTP/1.0 200 OK\r\n\r\nbody", 0}}, true, 512, nullptr, 0,
         "HTTP/1.0 200 OK\r\n\r\nbody", true, false, false, false, false, 200},
        {"closed before its length", {{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 9\r\n\r\nabc", 0}}, true, 512,
         nullptr, 0, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 9\r\n\r\nabc", false, true, false, false, false,
         401},
        {"closed without a byte", {}, true, 512, nullptr, 0, "", false, true, false, false, false, 0},
        {"unframed, kept open: the time-out", {{"HTTP/1.1 200 OK\r\n\r\nOK\n", 0}}, false, 512, nullptr, 0,
         "HTTP/1.1 200 OK\r\n\r\nOK\n", false, false, true, false, false, 200},
        {"unframed, kept open: the marker", {{"HTTP/1.1 200 OK\r\n\r\nOK\n", 0}}, false, 512, "OK\n", 0,
         "HTTP/1.1 200 OK\r\n\r\nOK\n", true, false, false, false, false, 200},
        {"chunked: the marker in a chunk does not end it",
         {{chunkedHead + "3\r\nOK\n\r\n", 0}, {"0\r\n\r\n", 100}}, false, 512, "OK\n", 0, chunkedHead + "OK\n", true,
         false, false, false, false, 200},
        {"silent after the head: the idle limit", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", 0}}, false,
         512, nullptr, 200, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", false, false, true, false, false,
         200},
        {"longer than the buffer", {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), 0}},
         false, 64, nullptr, 0, ("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')).substr(0, 63),
         false, false, false, true, false, 200},
        {"bad framing stops the reading", {{"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", 0}}, false, 512,
         nullptr, 0, "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", false, false, false, false, true, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptPeer peer(c.pieces, c.closeAfter);
        ASSERT_NE(peer.Port(), 0);
        std::vector<char> reply(c.capacity + 1, 'z');
        HttpExchangeOptions options;
        options.timeoutMs = 1500;
        options.idleMs = c.idleMs;
        options.endMarker = c.endMarker;
        const auto t0 = Clock::now();
        const HttpExchangeOutcome x =
            HttpExchange("127.0.0.1", peer.Port(), kRequest.data(), kRequest.size(), reply.data(), c.capacity, options);
        const auto spent = Clock::now() - t0;
        EXPECT_EQ(x.stage, HTTPX_SENT);
        EXPECT_EQ(std::string(reply.data(), x.length), c.reply);
        EXPECT_EQ(reply[x.length], '\0');
        EXPECT_EQ(reply[c.capacity], 'z');  // nothing written past the capacity
        EXPECT_EQ(x.complete, c.complete);
        EXPECT_EQ(x.closed, c.closed);
        EXPECT_EQ(x.timedOut, c.timedOut);
        EXPECT_EQ(x.full, c.full);
        EXPECT_EQ(x.invalid, c.invalid);
        EXPECT_EQ(x.status, c.status);
        // Only a reply that never ends waits for the time-out.
        if (!c.timedOut) {
            EXPECT_LT(spent, 750ms);
        }
        EXPECT_EQ(peer.Request(), kRequest);
    }
}

TEST(HttpExchange, StopCheckEndsTheWait)
{
    ScriptPeer peer({}, false);
    char reply[64];
    std::atomic<int> asked{0};
    HttpExchangeOptions options;
    options.timeoutMs = 60000;
    options.stop = [&] { return ++asked > 5; };
    const HttpExchangeOutcome x = HttpExchange("127.0.0.1", peer.Port(), kRequest.data(), kRequest.size(), reply,
                                               sizeof reply, options);
    EXPECT_EQ(x.stage, HTTPX_SENT);
    EXPECT_TRUE(x.stopped);
    EXPECT_FALSE(x.complete);
    EXPECT_EQ(x.length, 0u);
    EXPECT_GE(asked.load(), 6);
}

TEST(HttpExchange, ConnectionStages)
{
    char reply[64];
    HttpExchangeOptions options;
    options.timeoutMs = 2000;
    // A port nobody listens on: the attempt fails at once.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
    const uint16_t closedPort = ntohs(a.sin_port);
    close(fd);
    EXPECT_EQ(HttpExchange("127.0.0.1", closedPort, "x", 1, reply, sizeof reply, options).stage, HTTPX_CONNECT_FAILED);
    EXPECT_EQ(HttpExchange("localhost", 80, "x", 1, reply, sizeof reply, options).stage, HTTPX_NOT_STARTED);
    EXPECT_EQ(HttpExchange("127.0.0.1", 0, "x", 1, reply, sizeof reply, options).stage, HTTPX_NOT_STARTED);
    EXPECT_EQ(HttpExchange("127.0.0.1", 80, "x", 1, reply, 1, options).stage, HTTPX_BAD_ARGUMENTS);
    EXPECT_EQ(HttpExchange("127.0.0.1", 80, nullptr, 1, reply, sizeof reply, options).stage, HTTPX_BAD_ARGUMENTS);
    EXPECT_STREQ(reply, "");
}

}  // namespace
