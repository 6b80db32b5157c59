// Base class of the foreign-protocol searchers, and the device record they keep.
#pragma once

#include <atomic>
#include <cstdint>

#include "corvelt.h"
#include "devicereport.h"
#include "nicinfo.h"
#include "quillon.h"
#include "syncobjects.h"
#include "xmlhelper.h"

// One device in a searcher's device map (keyed by `key`).
struct _devRecord {
    char key[64];        // MAC text in the protocol's form, or an endpoint text
    uint16_t port;       // the device's port
    uint32_t ip;         // IPv4 address, host byte order
    char model[64];      // model text
    uint32_t lastSeen;   // the searcher's tick when the device last answered
    char ip2[20];        // second address text
    char nicName[16];    // adapter on which the device answered
    char serialNo[64];   // first protocol text (serial number)
    char hardware[64];   // second protocol text (hardware model)

    _devRecord();  // every field zero
    _devRecord(const _devRecord&) = default;  // a full copy, for the map
    // Takes key, port, ip, lastSeen, ip2 and hardware; keeps model, nicName and serialNo.
    _devRecord& operator=(const _devRecord& other);
    // Compares key, port, ip, lastSeen, ip2 and hardware (texts up to their zero).
    bool operator==(const _devRecord& other) const;
    bool operator!=(const _devRecord& other) const { return !(*this == other); }
};

class CDevSearchBase {
public:
    CDevSearchBase();
    CDevSearchBase(const CDevSearchBase&) = delete;
    CDevSearchBase& operator=(const CDevSearchBase&) = delete;

    // Virtual operations, in slot order.
    virtual bool Search_Init();                          // true; resets the stop waker
    virtual bool SetNICList(const NICInfoList& list);    // replaces m_NICList; true
    virtual void Search_UnInit();                        // StopAuto while running, then ClearDevList
    virtual void Search_Once();                          // ClearDevList while not running
    virtual bool Search_StartAuto() = 0;                 // start the periodic thread
    virtual bool Search_StopAuto() = 0;                  // stop it
    virtual bool AddNIC(const char* name, uint32_t ip);  // false when name or address is listed
    virtual bool RemoveNIC(const char* name, uint32_t ip);  // first entry with name or address
    virtual bool SetDevIP(char* serialNo, const char* xml) = 0;
    virtual bool Search_Unsupported(void* param) = 0;
    virtual void ClearDevList() = 0;  // empty the device map under m_DevLock
    // Under m_DevLock, every known device with DEV_STATE_ONLINE to these callbacks alone.
    virtual void ReportAllDev(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                              void* user) = 0;
    // Under m_DevLock, every known device with DEV_STATE_OFFLINE to these callbacks, then empty.
    virtual void RemoveAllDev(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                              void* user) = 0;

    // Replays the known devices to the new listener, then registers it; the first handle empties
    // the map and starts the periodic work. Always true.
    bool Search_Start(unsigned int hSearch, SearchXmlCallback xmlCallback,
                      SearchInfoCallback infoCallback, void* user, int maxRecordCount);
    // Removes the handle; the last one stops the periodic work (the devices stay). False when
    // the handle is not registered here.
    bool Search_Stop(unsigned int hSearch);

    // Adds the skeleton of the multicastSearchResult document to a fresh helper.
    static void BuildSearchResult(CXmlHelper& xml);

    // Serialises this searcher's start and stop: callers of Search_Init, Search_Start,
    // Search_Stop and Search_UnInit hold it (through CStartStopGuard) around the whole sequence,
    // together with the protocol's use counter. Re-entrant; always taken before any other lock
    // of the searcher.
    CCritSec& StartStopLock() { return m_StartStopLock; }

    // Read-only views, for the exported functions and diagnostics.
    bool IsRunning() const { return m_bRunning.load(); }
    int GetMaxRecordCount() const { return m_MaxRecordCount.load(); }
    bool IsHandleRegistered(unsigned int hSearch);
    size_t GetHandleCount();

protected:
    // Not virtual: the searchers are static objects, never deleted through a base pointer.
    ~CDevSearchBase();

    // The wake-up that cuts the searcher's blocking waits short when it stops. Its thread
    // procedure makes it current for each call (QuillonThreadWakerScope).
    QuillonWaker& StopWaker() { return m_StopWaker; }
    void SignalStopWaker() { m_StopWaker.Signal(); }
    void ResetStopWaker() { m_StopWaker.Reset(); }
    // Resets the waker and starts `proc` with this searcher as owner (CORVELT_CreateThread).
    CORVELT_HTHREAD CreateSearchThread(CORVELT_THREAD_PROC proc, uint32_t intervalMs,
                                       const char* threadName, const char* sourceFile,
                                       int sourceLine);
    // Signals the waker, destroys `thread` (null does nothing) and clears it.
    void DestroySearchThread(CORVELT_HTHREAD& thread, const char* sourceFile, int sourceLine);

    int m_AgeLimit;
    int m_LastRoundTick;
    CAtomicInt m_TickCount;
    CCritSec m_DevLock;                   // the searcher's device map
    std::atomic<int> m_MaxRecordCount;    // written under m_HandleLock, read under m_DevLock
    SearchHandleMap m_SearchHandles;      // under m_HandleLock
    NICInfoList m_NICList;                // under m_NICLock
    CCritSec m_NICLock;
    CCritSec m_HandleLock;
    std::atomic<bool> m_bRunning;         // from the first handle to the removal of the last

private:
    CCritSec m_StartStopLock;
    QuillonWaker m_StopWaker;
};
