// CDevDovrel: the engine's life with the host (Initial, Quit) and the adapter watch, which
// reopens the search pair and restarts the notify-server role when the up adapters change.
#include "devdovrel.h"

#include <cstdio>
#include <cstring>

namespace {

// Interval of "CheckNICListThread".
const uint32_t CHECK_NIC_LIST_INTERVAL_MS = 3000;

// One adapter record as the watch writes it: "O " for the list it had, "N " for the new one.
void OutputAdapter(const char* tag, const _nicInfo& nic, unsigned line)
{
    char text[4096];
    std::memset(text, 0, sizeof text);
    char name[sizeof nic.name + 1];
    std::memcpy(name, nic.name, sizeof nic.name);
    name[sizeof nic.name] = '\0';
    std::snprintf(text, sizeof text - 1,
                  "%s name=%s,ip=%d,mask=%d,Gateway=%d,state=%d,mac=%x:%x:%x:%x:**:**,bIsMaster=%d", tag,
                  name, static_cast<int32_t>(nic.ip), static_cast<int32_t>(nic.mask),
                  static_cast<int32_t>(nic.Gateway), static_cast<int>(nic.state), nic.mac[0], nic.mac[1],
                  nic.mac[2], nic.mac[3], nic.bIsMaster);
    CORVELT_NormalOutput(text, CORVELT_SOURCE, line);
}

}  // namespace

void CDevDovrel::SetNICListHookForTest(NICListHook hook, void* user)
{
    CAutoLock watch(&m_WatchLock);
    m_pNICListHookUser.store(user);
    m_pfnNICListHook.store(hook);
}

bool CDevDovrel::Initial()
{
    {
        CAutoLock watch(&m_WatchLock);
        m_bQuit.store(false);
        if (m_CheckNICListThread == nullptr) {
            NICInfoList list;
            NICListHook hook = m_pfnNICListHook.load();
            if (hook != nullptr) {
                hook(m_pNICListHookUser.load(), list);
            } else {
                GetActiveNICList(list);
            }
            m_NICList = list;
            // Started suspended: its identifier is known before its first check.
            CORVELT_HTHREAD thread =
                CORVELT_CreateThread(CheckNICListThreadProc, this, CHECK_NIC_LIST_INTERVAL_MS, true,
                                     CORVELT_SOURCE, __LINE__, "CheckNICListThread");
            if (thread != nullptr) {
                m_CheckNICListThread = thread;
                m_WatchThreadId.store(CORVELT_GetThreadID(thread));
                CORVELT_ResumeThread(thread);
            }
        } else if (m_WatchThreadId.load() == 0) {
            // Stopped by a Quit inside a host callback and not ended yet: it checks again, from
            // the list it saw last, so a change made meanwhile is still noticed.
            m_WatchThreadId.store(CORVELT_GetThreadID(m_CheckNICListThread));
        }
        // Otherwise the watch runs already and keeps its list: a list read here could hide a
        // change that the pair has not followed yet.
    }
    DelZeroCfgRoute();
    return true;
}

void CDevDovrel::Quit()
{
    // A thread inside a host callback (or on a receive thread of a pair) may be what a running
    // check waits for: the start/stop lock it holds, or its receive step ending in a reopen.
    // There the watch only stops checking: a later host-level Quit or the destructor ends it,
    // and Initial lets it check again.
    const bool mayWait =
        !IsInDeviceReport() && !m_SearchPair.IsReceiveThread() && !m_ServerPair.IsReceiveThread();
    CORVELT_HTHREAD ending = nullptr;
    {
        CAutoLock watch(&m_WatchLock);
        m_WatchThreadId.store(0);
        if (mayWait) {
            ending = m_CheckNICListThread;
            m_CheckNICListThread = nullptr;
        }
        m_bQuit.store(true);
    }
    // Joined outside the lock: a thread that the check waits for may itself be calling
    // Initial or Quit from a host callback.
    if (ending != nullptr) CORVELT_DestroyThread(ending, CORVELT_SOURCE, __LINE__);
}

void CDevDovrel::CheckNICListThreadProc(void* owner)
{
    auto* self = static_cast<CDevDovrel*>(owner);
    if (self == nullptr) return;
    // A watch stopped inside a host callback ticks on without checking until it is ended.
    if (self->m_WatchThreadId.load() != CORVELT_CurrentThreadID()) return;
    self->CheckNICListProc();
}

void CDevDovrel::CheckNICListProc()
{
    if (m_bDestroying.load()) return;
    NICInfoList list;
    NICListHook hook = m_pfnNICListHook.load();
    if (hook != nullptr) {
        hook(m_pNICListHookUser.load(), list);
    } else {
        GetActiveNICList(list);
    }
    {
        CAutoLock watch(&m_WatchLock);
        // Same records at the same places (_nicInfo::operator==): a change of order is a change.
        if (list == m_NICList) return;
        if (CLogWrapper::GetLevel() <= CLogWrapper::LOG_LEVEL_DEBUG) {
            CLogWrapper::Log(CLogWrapper::LOG_LEVEL_DEBUG, "Network card changes, m_NICList!=NICList",
                             CORVELT_SOURCE, __PRETTY_FUNCTION__, __LINE__);
        }
        for (const _nicInfo& nic : m_NICList) OutputAdapter("O", nic, __LINE__);
        for (const _nicInfo& nic : list) OutputAdapter("N", nic, __LINE__);
        m_NICList = list;
    }

    if (m_SearchPairUse.Get() >= 1) {
        // The reopen runs as the engine's deferred worker: work that nested calls leave
        // meanwhile finds the token taken and is drained here. The destructor takes the token,
        // then ends this thread, and only then takes the start/stop lock: a check being
        // destroyed gives up waiting for the token and never meets that lock held.
        bool token = false;
        while (!(token = !m_bDeferredThreadActive.exchange(true))) {
            if (m_bDestroying.load()) break;
            CorveltSleepMs(1);
        }
        bool reopened = false;
        if (token) {
            bool reopen = true;
            for (;;) {
                {
                    CAutoLock startStop(&m_StartStopLock);
                    if (reopen && !m_bDestroying.load()) {
                        ReopenSearchPair();
                        reopened = true;
                    }
                    reopen = false;
                    DrainDeferredWork();
                }
                m_bDeferredThreadActive.store(false);
                if (!m_bDeferredWork.load() || m_bDeferredThreadActive.exchange(true)) break;
            }
        }
        // The answers to a request sent shortly before the reopen, and a request that "devsearch"
        // sent into it, are lost with the old sockets: ask again at once, so that the devices on
        // the adapters still up are not reported gone and then new again.
        if (reopened && !m_bDestroying.load() && IsSearching()) DevSearchProc();
    }

    if (m_bDestroying.load()) return;
    // Held across the test and the restart, so that a host's Stop_Notify_Server in between is
    // not undone (the role operations take it again).
    CAutoLock role(&m_ServerRoleLock);
    NotifyServerCallback notifyServer = m_pfnNotifyServer.load();
    if (notifyServer != nullptr) {
        // The server pair opens on the adapters that are up now, and the host gets a new GUID.
        Stop_Notify_Server();
        Start_Notify_Server(notifyServer, m_pNotifyServerUser.load());
    }
}
