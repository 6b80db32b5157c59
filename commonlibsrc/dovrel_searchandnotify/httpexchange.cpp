#include "httpexchange.h"

#include <cstring>

#include "quillon.h"
#include "sysbase.h"

namespace {

class CConnection {
public:
    explicit CConnection(QUILLON_HCONN conn) : m_Conn(conn) {}
    ~CConnection() { QUILLON_DestroyHNetCommunication(m_Conn); }
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;
    QUILLON_HCONN Get() const { return m_Conn; }

private:
    QUILLON_HCONN m_Conn;
};

}  // namespace

HttpExchangeOutcome HttpExchange(const char* host, uint16_t port, const char* request,
                                 size_t length, char* reply, size_t capacity,
                                 const HttpExchangeOptions& options)
{
    HttpExchangeOutcome out;
    const uint64_t start = GetTickCountMs();
    if (reply != nullptr && capacity > 0) std::memset(reply, 0, capacity);
    if (host == nullptr || request == nullptr || reply == nullptr || capacity < 2 ||
        length > 0x7FFFFFFFu)
        return out;
    const uint64_t timeout = options.timeoutMs;
    auto spent = [&]() { return GetTickCountMs() - start; };
    auto left = [&]() -> uint32_t {
        const uint64_t s = spent();
        return s >= timeout ? 0 : static_cast<uint32_t>(timeout - s);
    };

    const QUILLON_HCONN handle = QUILLON_AddConnect(0, host, port);
    if (handle == 0) {
        out.stage = HTTPX_NOT_STARTED;
        return out;
    }
    CConnection conn(handle);
    int state = QUILLON_CONNECT_PENDING;
    const uint32_t wait = options.connectWaitMs < left() ? options.connectWaitMs : left();
    if (!QUILLON_PopConnectResult(conn.Get(), &state, wait)) {
        out.stage = HTTPX_CONNECT_PENDING;
        return out;
    }
    if (state != QUILLON_CONNECT_OK) {
        out.stage = HTTPX_CONNECT_FAILED;
        return out;
    }
    if (spent() > timeout) {
        out.stage = HTTPX_CONNECT_TIMEOUT;
        return out;
    }
    const int sent = QUILLON_Send_Immediate(conn.Get(), request, static_cast<int>(length), left());
    if (sent < 0 || static_cast<size_t>(sent) < length) {
        out.stage = HTTPX_SEND_INCOMPLETE;
        out.notSent = length - static_cast<size_t>(sent < 0 ? 0 : sent);
        return out;
    }
    out.stage = HTTPX_SENT;

    const size_t room = capacity - 1;
    size_t got = 0;
    uint64_t lastData = spent();
    HttpReplyEnd end;
    for (;;) {
        if (options.stop && options.stop()) {
            out.stopped = true;
            break;
        }
        bool closed = false;
        const int n = QUILLON_Recv_Immediate(conn.Get(), reply + got, static_cast<int>(room - got),
                                             &closed);
        if (n > 0) {
            got += static_cast<size_t>(n);
            lastData = spent();
            end = HttpFindReplyEnd(reply, got);
            if (end.state == HTTP_REPLY_COMPLETE) {
                out.complete = true;
                break;
            }
            if (end.state == HTTP_REPLY_INVALID) {
                out.invalid = true;
                break;
            }
            if (end.state == HTTP_REPLY_UNTIL_CLOSE && options.endMarker != nullptr &&
                options.endMarker[0] != '\0' &&
                memmem(reply, got, options.endMarker, std::strlen(options.endMarker)) != nullptr) {
                out.complete = true;
                break;
            }
            if (got >= room) {
                out.full = true;
                break;
            }
            continue;
        }
        if (closed) {
            // The close ends a reply that has no length of its own.
            if (got > 0 && HttpFindReplyEnd(reply, got).state == HTTP_REPLY_UNTIL_CLOSE)
                out.complete = true;
            else
                out.closed = true;
            break;
        }
        const uint64_t now = spent();
        if (now > timeout || (options.idleMs != 0 && now - lastData > options.idleMs)) {
            out.timedOut = true;
            break;
        }
        SleepMs(options.pauseMs);
    }
    if (out.complete && end.state == HTTP_REPLY_COMPLETE) {
        got = HttpDecodeChunked(reply, end);
    }
    reply[got] = '\0';
    out.length = got;
    out.status = HttpStatusOf(reply, got);
    return out;
}
