// The ONVIF searcher: WS-Discovery probes for network video transmitters on every adapter given
// at its start, ProbeMatch answers read by text search into the device map, and the set-IP
// exchange with a device's ONVIF device service (SOAP 1.2 with a WS-Security UsernameToken
// password digest).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foreignsearchskeleton.h"
#include "multicastsocketpair.h"
#include "onvifprotocol.h"
#include "sockethelper.h"
#include "threadpool.h"

class COnvifDevSearch;
class CSoapXmlHelper;

// The receive side of the searcher: one receive window on an adapter, the event filter, and a
// one-worker thread pool that lives from the searcher's initialisation to its shutdown. The
// searcher's own passes run on its periodic thread; the pool runs only tasks queued with
// AddRecvTask.
class COnvifRecvMsg {
public:
    COnvifRecvMsg();
    ~COnvifRecvMsg();
    COnvifRecvMsg(const COnvifRecvMsg&) = delete;
    COnvifRecvMsg& operator=(const COnvifRecvMsg&) = delete;

    // Makes this the receive object of RecvTaskProc, sets the owner and starts the idle worker.
    bool Start(COnvifDevSearch* owner);
    // Ends the worker (a running task is waited for), then clears the owner.
    void Stop();
    // One receive window on the adapter: its own endpoint on the answer port, the window, the
    // owner's ageing. Nothing without an owner.
    void RecvProbeMatch(const char* adapterName);
    // True for an event notification: "<tns1:Extension>" stands before the first "Envelope>".
    static bool IsEventNotify(const char* text);
    // Queues a receive window on the adapter at the back of the pool's queue.
    void AddRecvTask(const char* adapterName);
    // The pool task: RecvProbeMatch of the receive object started last; null does nothing.
    static void RecvTaskProc(void* adapterName);

    COnvifDevSearch* Owner() const { return m_pOwner.load(); }

private:
    std::atomic<COnvifDevSearch*> m_pOwner;
    CThreadPool m_ThreadPool;
    CCritSec m_TaskLock;
    std::set<std::string> m_TaskNames;  // adapter names queued; their texts stay until Stop
};

// The receive object started last; only the pool's task function reads it.
extern std::atomic<COnvifRecvMsg*> g_pOnvifRecvMsg;
// Incremented before each UsernameToken nonce.
extern std::atomic<uint64_t> g_OnvifNonceCounter;

class COnvifDevSearch : public CForeignSearchSkeleton {
    friend class COnvifRecvMsg;

public:
    COnvifDevSearch();
    ~COnvifDevSearch();

    // ---- Start, stop, passes.
    // Stores the adapters to search (every adapter given, up or down), clears the exclusions
    // and the pass tick, resets the stop waker and starts the receive object. True.
    virtual bool Search_InitWithNICList(const NICInfoList& list);
    // Stops the receive object, then the skeleton's shutdown (thread stopped, map empty).
    void Search_UnInit() override;
    // One search pass over the adapters of Search_InitWithNICList; nothing while stopping.
    void Search_Once() override;
    // The set-IP exchange of a searchSetIP request with the device service at oldIpAddr:port.
    // The serial text is not used. False with errno 1 when the device refused the credentials.
    bool SetDevIP(char* serialNo, const char* xml) override;

    // Every adapter address, up or down.
    void LoadNICList(NICInfoList& list);
    // Ignores the answers of the vendor that this protocol bit names (16, 32, 64, 128).
    void AddExcludeProtocol(unsigned int bit);
    unsigned int GetExcludeMask() const { return m_ExcludeMask.load(); }

    // Test hook: LoadNICList takes its adapters from the hook instead of the system (null: the
    // system's). Set before the searcher starts.
    typedef void (*NICListHook)(void* user, NICInfoList& list);
    void SetNICListHookForTest(NICListHook hook, void* user);

    // ---- Wire texts, pure (public for the tests).
    // "uuid:" and a fresh GUID; false (text unchanged, "ASSERT" line) when none could be made.
    static bool CreateMessageID(char* text, int size);
    static void GetProbeTemplate(std::string& out);
    // The one-line probe carrying messageId; false when the template could not take it.
    static bool BuildProbe(const char* messageId, std::string& out);
    // Items of text split at every occurrence of separator (each one ends an item). 0.
    static int SplitString(const char* text, char separator, std::vector<std::string>& items);
    // Vendor exclusion of a whole answer under the given mask.
    static bool IsExcluded(const char* text, unsigned int mask);
    // The device record and map key of one ProbeMatch answer; false when it is dropped.
    // nicName, key, port, ip, ip2 and hardware are filled (lastSeen is the map's business).
    static bool ParseAnswer(const char* text, const char* adapterName, unsigned int excludeMask,
                            _devRecord& record, std::string& mapKey);

    // Device service requests and answers.
    static int MaskToPrefixLength(std::string mask);
    static int CheckSoapResponse(const char* reply, std::string& xml);
    static void ParseSystemDateAndTime(const std::string& xml, char* created);
    static bool ParseInterfaceToken(const std::string& xml, std::string& token);
    static void GetNetworkInterfacesTemplate(std::string& out);
    static void BuildSetNetworkInterfaces(std::string& out, std::string address, std::string mask,
                                          std::string dhcp, std::string token);
    // 32 lower-case hexadecimal digits, never the same twice in a process.
    static void CreateNonce(char* out);
    // Base64(SHA-1(nonce text + created + password)): 28 characters and a zero.
    static void CalcPasswordDigest(const char* nonce, const char* created, char* out,
                                   const char* password);
    // CBase64Coder::Encode of the text's bytes; out holds (length + 2) / 3 * 4 + 1 bytes.
    static void Base64Encode(const char* text, char* out);
    static bool AddSecurityHeader(CSoapXmlHelper& doc, std::string created, const char* user,
                                  const char* password);
    // The HTTP request around body with the given Basic credentials; the characters formatted.
    static int BuildHttpPost(const char* path, const char* host, const char* body,
                             unsigned int length, const std::string& basic, std::string& out);
    // The request text of SetDevIP with its password attribute values emptied.
    static std::string RedactedRequest(const char* xml);

    // One POST and its reply (text, at most capacity - 1 bytes, zero-ended).
    int PostSoapRequest(const char* path, const char* host, unsigned short port, const char* body,
                        unsigned int length, char* reply, unsigned int capacity,
                        unsigned int timeout, const std::string& basic);
    int GetSystemDateAndTime(char* created, const char* host, unsigned short port,
                             const std::string& basic);
    int GetNetworkInterfaces(const std::string& host, unsigned int port, const std::string& user,
                             const std::string& password, std::string& token,
                             const std::string& basic);

protected:
    // ---- Skeleton hooks.
    void LoadPassNICList(NICInfoList& list) override;
    void SearchAllNIC() override;
    void SearchOneNIC(const _nicInfo& entry) override;
    void ParseReply(const char* adapterName, const char* data, int length) override;
    int ReceiveDatagram(int sock, char* buffer, int capacity, uint32_t waitMs) override;
    std::string ReportModel(const _devRecord& record) override;
    void FillDeviceInfo(_deviceInfo& info, const _devRecord& record) override;

    // The probe on one adapter through the probe socket of m_SocketPair, which stays open for
    // the adapter's window; nothing while stopping.
    void SendProbe(unsigned int adapterIp, const char* adapterName);
    using CForeignSearchSkeleton::SendProbe;
    // One answer into the device map (under m_DevLock) with its reports.
    void ParseProbeMatch(const char* text, const char* adapterName);

    char m_MessageID[64];
    CMulticastSocketPair m_SocketPair;
    COnvifRecvMsg m_RecvMsg;
    CSockHelper m_SockHelper;
    std::atomic<unsigned int> m_ExcludeMask;
    std::recursive_mutex m_PassLock;  // one pass at a time (the thread's and Search_Once)
    std::atomic<NICListHook> m_NICListHook;
    std::atomic<void*> m_NICListHookUser;
    std::atomic<int> m_WindowProbeSocket;  // the probe socket during its window; -1 otherwise
};
