// A pool of worker threads that run queued tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "corvelt.h"
#include "syncobjects.h"

typedef void (*ThreadPoolTaskProc)(void* param);

// One queued task.
struct _poolTask {
    ThreadPoolTaskProc pfnTask;
    void* pParam;
};

// One worker.
struct _poolThreadInfo {
    bool bIdle;              // waits for work and may be handed a task
    CSyncEvent* pEvent;      // manual-reset wake-up signal, owned by the pool
    CORVELT_HTHREAD hThread;
    uint64_t threadId;       // the operating system's identifier of the thread
};

class CThreadPool {
public:
    CThreadPool(unsigned int initThreadCount, unsigned int maxThreadCount, bool createNow);
    CThreadPool(std::string name, unsigned int initThreadCount, unsigned int maxThreadCount,
                bool createNow);
    virtual ~CThreadPool();
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    // Starts the initial workers; false when one of them could not be started (the workers
    // started before it stay and the pool works with them).
    bool Init();
    // Starts one worker, idle or busy (its event set); false at the maximum or when the thread
    // could not be created.
    bool CreateThread(bool idle);
    // Queues a task (mode 1: at the back, else at the front) and wakes an idle worker or starts
    // a new one. A null task is ignored.
    void AddTask(ThreadPoolTaskProc task, void* param, int mode);
    // Ends every worker (a running task is waited for) and drops the tasks still queued.
    void Destroy();

    // Worker side.
    CSyncEvent* GetThreadEvent(uint64_t threadId);
    bool PopTask(uint64_t threadId, ThreadPoolTaskProc& task, void*& param);
    void SetThreadBusy(uint64_t threadId);
    void SetThreadIdle(uint64_t threadId);
    static void ThreadProc(void* pool);

    unsigned int GetInitThreadCount() const;
    // Stored only when greater than 0 as a signed 32-bit number.
    void SetInitThreadCount(unsigned int value);
    void SetMaxThreadCount(unsigned int value);

private:
    // Wakes, joins and forgets every worker, then empties the queue.
    void EndWorkers();

    std::string m_Name;
    bool m_bInit;
    std::list<_poolTask> m_TaskList;
    std::map<uint64_t, _poolThreadInfo> m_ThreadMap;
    std::atomic<uint32_t> m_InitThreadCount;
    std::atomic<uint32_t> m_MaxThreadCount;
    std::atomic<bool> m_bRunning;
    CCritSec m_Lock;
};
