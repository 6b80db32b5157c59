// CDevDovrel: device commands, notify role, server roles, adapter watch and activation. Not
// built yet: every operation here is a stand-in that changes nothing and reports failure.
#include "devdovrel.h"

#include <cstring>

// ---- Server roles -------------------------------------------------------------------------

// Not built yet: the server pair is not opened.
bool CDevDovrel::Start_Notify_Server(NotifyServerCallback, void*) { return false; }

// Not built yet: nothing to stop.
void CDevDovrel::Stop_Notify_Server() {}

// Not built yet: no "serversearch" thread is started.
bool CDevDovrel::Start_Search_Server(SearchServerCallback, void*) { return false; }

// Not built yet: nothing to stop.
void CDevDovrel::Stop_SearchServer() {}

// Not built yet: the step does nothing.
void CDevDovrel::ServerSearchThreadProc(void* owner)
{
    if (owner != nullptr) static_cast<CDevDovrel*>(owner)->ServerSearchProc();
}

// Not built yet: sends no query.
void CDevDovrel::ServerSearchProc() {}

// Not built yet: reports nothing.
void CDevDovrel::NotifyServer(const _serverInfo&, int) {}

// Not built yet: server queries are dropped.
void CDevDovrel::OnServerQuery(char*, int, const char*, uint32_t, const uint8_t*) {}

// Not built yet: server announcements are dropped.
void CDevDovrel::OnServerAnnouncement(char*, int) {}

// ---- Adapter watch and zero-configuration route -------------------------------------------

// Only the quitting state so far: no adapter watch, no route command.
bool CDevDovrel::Initial()
{
    m_bQuit.store(false);
    return true;
}

// Only the quitting state so far: from now on datagrams and reports are dropped.
void CDevDovrel::Quit() { m_bQuit.store(true); }

// Not built yet: the step does nothing.
void CDevDovrel::CheckNICListThreadProc(void* owner)
{
    if (owner != nullptr) static_cast<CDevDovrel*>(owner)->CheckNICListProc();
}

// Not built yet: compares nothing.
void CDevDovrel::CheckNICListProc() {}



