// The receiver of one UPnP search socket: on request it reads the SSDP answers waiting on the
// socket, fetches each answering device's description over HTTP and hands the complete answer
// to its CUPNPSearch.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "corvelt.h"
#include "quillon.h"
#include "upnpprotocol.h"

class CUPNPSearch;

// The description address of one SSDP answer.
struct _upnpLocation {
    char ip[UPNP_LOCATION_IP_SIZE];      // address text, at most 19 characters
    uint16_t port;
    char path[UPNP_LOCATION_PATH_SIZE];  // path without its leading "/", at most 63 characters

    _upnpLocation();  // every field zero
};

class CUPNPRecvMsg {
public:
    CUPNPRecvMsg();
    // Stops a thread that still runs (process exit), quietly.
    ~CUPNPRecvMsg();
    CUPNPRecvMsg(const CUPNPRecvMsg&) = delete;
    CUPNPRecvMsg& operator=(const CUPNPRecvMsg&) = delete;

    // Serves `socket` (opened, made non-blocking and closed by the owner) for `owner`: clears the
    // stop flag and starts the thread "recv_upnp_search_result" (every 100 ms). False when the
    // thread cannot be made.
    bool Start(CUPNPSearch* owner, int socket);
    // Asks for one receive run.
    void StartRecv();
    // The last receive run has ended.
    bool IsFinished() const { return m_bFinished.load(); }
    // Sets the stop flag, cuts the waits short and destroys the thread (returns when the
    // procedure no longer runs; from the thread itself: after its current call).
    void Quit();
    // Quit without the log lines (process exit).
    void StopForExit() { StopThread(false); }
    // True while stopping, and on a run of an earlier Start than the current one.
    bool IsQuitting() const;

    // One receive run: every datagram that has already arrived, until a read fails or a
    // datagram of 10 bytes or fewer; each SSDP success answer's description is fetched.
    void RecvSearchResponse();
    // 0 when `answer` is an SSDP success answer ("200 OK"), with the values of its last
    // "LOCATION:" line in `out` (cleared parts where that line does not match); -1 otherwise.
    int ParseSearchResponse(char* answer, _upnpLocation& out);
    // Whether an answer that came from fromAddr (network byte order) may have its description
    // fetched from `location`: only from the numeric IPv4 address that answered, on a port.
    static bool IsFetchAllowed(const _upnpLocation& location, uint32_t fromAddr);
    // One description fetch (HttpExchange: the answer is read to its own end, a chunked body
    // comes back decoded), handed to the owner when it is whole: 0 when the request went out,
    // -1 when the connection or the send failed.
    int HttpGetXmlFile(const _upnpLocation& location);
    // The body length when the HTTP answer in `text` is complete (HttpFindReplyEnd), 0 when it
    // has no length of its own or one that cannot be read (or declares 0), -1 when more is
    // needed.
    static int IsHttpComplete(const char* text);

    // How long a description fetch waits for more data (library time): since the last data,
    // and in all.
    static constexpr uint32_t kFetchIdleMs = 2000;
    static constexpr uint32_t kFetchTotalMs = 10000;
    static constexpr uint32_t kConnectWaitMs = 1000;

private:
    static void RecvThreadProc(void* receiver);
    void StopThread(bool log);

    int m_Socket;
    CORVELT_HTHREAD m_RecvThread;
    CUPNPSearch* m_pOwner;
    std::atomic<bool> m_bRecv;
    std::atomic<bool> m_bFinished;
    std::atomic<bool> m_bQuit;

    QuillonWaker m_Waker;                  // signalled by Quit; current on the thread's calls
    std::mutex m_StepLock;                 // held by the thread call in progress
    std::atomic<unsigned int> m_Generation;  // advanced by every Start

    char m_Datagram[MAX_BUFF_SIZE + 1];
    char RecvBuf[MAX_BUFF_SIZE];
};
