// One HTTP request and its reply over a TCP connection of the socket library, shared by every
// HTTP client of the library. The reply is read to its real end (HttpFindReplyEnd): its
// Content-Length, its last chunk, or the close, whichever it uses; a chunked body is handed
// back decoded. Nothing here logs; callers write their own diagnostics from the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "httprespparser.h"

enum HttpExchangeStage {
    HTTPX_BAD_ARGUMENTS,    // nothing usable to send or no reply buffer
    HTTPX_NOT_STARTED,      // the connection could not be started (non-numeric host, port 0)
    HTTPX_CONNECT_FAILED,   // the attempt failed (refused, unreachable)
    HTTPX_CONNECT_PENDING,  // no outcome within the connect wait
    HTTPX_CONNECT_TIMEOUT,  // connected, but after the whole time-out
    HTTPX_SEND_INCOMPLETE,  // part of the request did not go out
    HTTPX_SENT              // the whole request went out; the reply fields tell the rest
};

struct HttpExchangeOptions {
    uint32_t connectWaitMs = 700;  // wait for the connection's outcome (capped by timeoutMs)
    uint32_t timeoutMs = 5000;     // the whole exchange, from the start
    uint32_t idleMs = 0;           // a reply that stays silent this long ends; 0: no such limit
    uint32_t pauseMs = 2;          // pause between two reads that found nothing
    std::function<bool()> stop;    // asked between reads: true ends the exchange at once
    const char* endMarker = nullptr;  // a reply without a length of its own (one that only the
                                      // close would end) also ends once it holds this text
};

struct HttpExchangeOutcome {
    HttpExchangeStage stage = HTTPX_BAD_ARGUMENTS;
    size_t notSent = 0;     // HTTPX_SEND_INCOMPLETE: bytes of the request that did not go out
    size_t length = 0;      // reply bytes in the buffer (after the chunked body was decoded)
    bool complete = false;  // the reply ended at its own end (length, last chunk, or the close)
    bool closed = false;    // the peer closed (or the connection broke) before the end
    bool timedOut = false;  // the time-out (or idle limit) ended the reply first
    bool stopped = false;   // the stop check ended it
    bool full = false;      // the buffer filled first
    bool invalid = false;   // the reply's framing could not be read; reading stopped
    int status = 0;         // status code of a complete "HTTP/1.x NNN" line in the reply; 0: none
};

// Connects to host:port (numeric IPv4), sends request[0, length) and reads the reply into
// reply[0, capacity - 1), always terminated with a NUL (empty when nothing came). The reply ends
// at its own end, when the peer closes, the buffer is full, the stop check says so, or the time
// runs out; the outcome tells which.
HttpExchangeOutcome HttpExchange(const char* host, uint16_t port, const char* request,
                                 size_t length, char* reply, size_t capacity,
                                 const HttpExchangeOptions& options);
