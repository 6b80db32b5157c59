/*
 * Runs queued tasks on worker threads that Init starts up front or AddTask starts on demand.
 * AddTask puts a task in m_TaskList and sets the event of an idle worker, or starts a new one;
 * ThreadProc waits on that event, pops and runs tasks, and goes idle again once the queue is
 * empty. m_Lock guards the queue and the worker map, while m_bRunning tells workers to leave.
 * Destroy clears that flag before EndWorkers sets the events, so a woken worker sees it.
 */
#include "threadpool.h"

#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "sysbase.h"

namespace {

const char kSource[] = "commonfile/common/layer3_abstract/threadpool";
const size_t kTextSize = 4096;

}  // namespace

CThreadPool::CThreadPool(unsigned int initThreadCount, unsigned int maxThreadCount, bool createNow)
    : CThreadPool(std::string("#ThreadPool"), initThreadCount, maxThreadCount, createNow)
{
}

CThreadPool::CThreadPool(std::string name, unsigned int initThreadCount, unsigned int maxThreadCount,
                         bool createNow)
    : m_Name(std::move(name)),
      m_bInit(false),
      m_InitThreadCount(initThreadCount),
      m_MaxThreadCount(maxThreadCount),
      m_bRunning(true)
{
    // Called from the body, when the members are already built, because the workers receive this
    // pointer and use m_Lock and m_bRunning straight away.
    if (createNow && !Init()) {
        // The pool stays usable: AddTask starts workers on demand.
        CORVELT_AbnormalOutput("The thread pool creation thread failed during initialization", kSource,
                               __LINE__);
    }
}

CThreadPool::~CThreadPool() { Destroy(); }

bool CThreadPool::Init()
{
    // Has to happen before m_bRunning goes back to true: a worker that had not yet seen false
    // would stay in its loop while EndWorkers waits for it.
    if (m_bInit && !m_bRunning.load()) {
        // Workers started for tasks added after Destroy have left already; forget them.
        EndWorkers();
    }
    m_bRunning.store(true);
    bool ok = true;
    {
        // CreateThread takes the same lock again inside the loop, so this relies on a lock that
        // its owner may enter twice.
        CAutoLock lock(&m_Lock);
        const uint32_t count = m_InitThreadCount.load();
        for (uint32_t i = 0; i < count; ++i) {
            if (!CreateThread(true)) {
                ok = false;
                break;
            }
        }
    }
    m_bInit = true;
    return ok;
}

bool CThreadPool::CreateThread(bool idle)
{
    CAutoLock lock(&m_Lock);
    const uint32_t maximum = m_MaxThreadCount.load();
    // Idle and busy workers both count. With a maximum of 4 and 4 entries the call fails; with a
    // maximum of 0 no worker can start.
    if (m_ThreadMap.size() >= maximum) {
        char text[kTextSize] = {};
        std::snprintf(text, sizeof text, "Warning: CThreadPool No idle threads %d", static_cast<int>(maximum));
        CORVELT_DebugOutput(text, kSource, __LINE__);
        return false;
    }
    // Created suspended so that the map entry exists before ThreadProc looks up its event by
    // thread identifier; this is why the thread is resumed last.
    CORVELT_HTHREAD thread = CORVELT_CreateRunOneThread(ThreadProc, this, true, kSource, __LINE__, m_Name.c_str());
    if (thread == nullptr) {
        CORVELT_NormalOutput("The thread pool creation thread failed ", kSource, __LINE__);
        return false;
    }
    const uint64_t threadId = CORVELT_GetThreadID(thread);
    if (CLogWrapper::GetLevel() < 20001) {
        char text[kTextSize] = {};
        std::snprintf(text, sizeof text, "create Thread:CThreadPool:%u\n", GetThreadIdByHandle(thread));
        CLogWrapper::Log(20000, text, kSource, "bool __cdecl CThreadPool::CreateThread(bool)", __LINE__);
    }
    CSyncEvent* event = nullptr;
    try {
        event = new CSyncEvent(true);
        // A worker started busy passes its first Wait at once and goes straight to the queue.
        if (!idle) event->Set();
        _poolThreadInfo info;
        info.bIdle = idle;
        info.pEvent = event;
        info.hThread = thread;
        info.threadId = threadId;
        auto stale = m_ThreadMap.find(threadId);
        if (stale != m_ThreadMap.end()) {
            // A worker that left after Destroy and whose identifier the system has reused: its
            // thread has ended, so joining it returns at once.
            CORVELT_DestroyThread(stale->second.hThread, kSource, __LINE__);
            delete stale->second.pEvent;
            m_ThreadMap.erase(stale);
        }
        m_ThreadMap.insert(std::make_pair(threadId, info));
    } catch (...) {
        // The suspended thread ends without running its procedure.
        delete event;
        CORVELT_DestroyThread(thread, kSource, __LINE__);
        CORVELT_NormalOutput("The thread pool creation thread failed ", kSource, __LINE__);
        return false;
    }
    CORVELT_ResumeThread(thread);
    return true;
}

void CThreadPool::AddTask(ThreadPoolTaskProc task, void* param, int mode)
{
    if (task == nullptr) return;
    {
        CAutoLock lock(&m_Lock);
        const _poolTask entry = {task, param};
        // With A and B queued, adding C with mode 1 gives A, B, C; with another mode it gives C,
        // A, B.
        if (mode == 1) {
            m_TaskList.push_back(entry);
        } else {
            m_TaskList.push_front(entry);
        }
    }
    CAutoLock lock(&m_Lock);
    for (auto& worker : m_ThreadMap) {
        if (worker.second.bIdle) {
            // Marked busy under the lock, before the worker has woken, so that the next AddTask
            // picks another one: with two idle workers, two quick calls wake both.
            worker.second.bIdle = false;
            worker.second.pEvent->Set();
            return;
        }
    }
    // No idle worker: a new one starts busy and takes the task; at the maximum the task waits
    // for a busy worker, which does not go idle while tasks are queued.
    CreateThread(false);
}

void CThreadPool::Destroy()
{
    // m_bInit stays true afterwards, so a repeated call also gathers workers started by a later
    // AddTask. Must not be called from a task, as the worker would wait for its own end.
    if (!m_bInit) return;
    m_bRunning.store(false);
    EndWorkers();
}

void CThreadPool::EndWorkers()
{
    // Workers are joined without the lock (they take it on their way out). A task still running
    // may start another worker meanwhile, so repeat until the map stays empty.
    for (;;) {
        // Copies of the entries, so the lock can be released during the joins. The events are
        // deleted after the joins because a leaving worker may still reset its own.
        std::vector<_poolThreadInfo> workers;
        {
            CAutoLock lock(&m_Lock);
            for (auto& worker : m_ThreadMap) {
                worker.second.pEvent->Set();
                workers.push_back(worker.second);
            }
        }
        if (workers.empty()) break;
        for (const _poolThreadInfo& worker : workers) {
            CORVELT_DestroyThread(worker.hThread, kSource, __LINE__);
        }
        CAutoLock lock(&m_Lock);
        for (const _poolThreadInfo& worker : workers) {
            delete worker.pEvent;
            m_ThreadMap.erase(worker.threadId);
        }
    }
    CAutoLock lock(&m_Lock);
    m_TaskList.clear();
}

CSyncEvent* CThreadPool::GetThreadEvent(uint64_t threadId)
{
    CAutoLock lock(&m_Lock);
    auto it = m_ThreadMap.find(threadId);
    return it == m_ThreadMap.end() ? nullptr : it->second.pEvent;
}

bool CThreadPool::PopTask(uint64_t /*threadId*/, ThreadPoolTaskProc& task, void*& param)
{
    CAutoLock lock(&m_Lock);
    if (m_TaskList.empty()) return false;
    task = m_TaskList.front().pfnTask;
    param = m_TaskList.front().pParam;
    m_TaskList.pop_front();
    return true;
}

void CThreadPool::SetThreadBusy(uint64_t threadId)
{
    CAutoLock lock(&m_Lock);
    auto it = m_ThreadMap.find(threadId);
    if (it != m_ThreadMap.end()) it->second.bIdle = false;
}

void CThreadPool::SetThreadIdle(uint64_t threadId)
{
    CAutoLock lock(&m_Lock);
    // Testing the queue and resetting the event under one lock prevents a lost wake-up: a task
    // queued earlier keeps this worker busy with its event set, and one queued later finds it idle
    // and sets the event again.
    if (!m_TaskList.empty()) return;
    auto it = m_ThreadMap.find(threadId);
    if (it == m_ThreadMap.end()) return;
    it->second.bIdle = true;
    it->second.pEvent->Reset();
}

void CThreadPool::ThreadProc(void* arg)
{
    if (arg == nullptr) {
        CORVELT_AbnormalOutput("An incorrect thread parameter for the thread pool caused the exit", kSource,
                               __LINE__);
        return;
    }
    CThreadPool* pool = static_cast<CThreadPool*>(arg);
    const uint64_t threadId = GetCurThreadId();
    CSyncEvent* event = pool->GetThreadEvent(threadId);
    for (;;) {
        if (event != nullptr) {
            event->Wait(INFINITE);
        } else {
            SleepMs(10);
            event = pool->GetThreadEvent(threadId);
            if (pool->m_bRunning.load()) continue;
        }
        if (!pool->m_bRunning.load()) break;
        ThreadPoolTaskProc task = nullptr;
        void* param = nullptr;
        // Fails when another worker was quicker to take the task; this one then goes back to idle.
        if (pool->PopTask(threadId, task, param)) {
            pool->SetThreadBusy(threadId);
            // Runs without m_Lock, so other workers carry on and the task itself may call AddTask.
            task(param);
        }
        pool->SetThreadIdle(threadId);
        // Checked again because SetThreadIdle may have reset the event just set by EndWorkers;
        // returning to Wait would then block and hang the join.
        if (!pool->m_bRunning.load()) break;
    }
    CORVELT_NormalOutput("A thread in the thread pool exits due to a shutdown event signal", kSource, __LINE__);
}

unsigned int CThreadPool::GetInitThreadCount() const { return m_InitThreadCount.load(); }

void CThreadPool::SetInitThreadCount(unsigned int value)
{
    if (static_cast<int32_t>(value) > 0) m_InitThreadCount.store(value);
}

// CreateThread reads this on its next call; lowering it ends no existing worker.
void CThreadPool::SetMaxThreadCount(unsigned int value) { m_MaxThreadCount.store(value); }
