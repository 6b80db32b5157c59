// CDevDovrel: device commands, notify role, server roles, adapter watch and activation. Not
// built yet: every operation here is a stand-in that changes nothing and reports failure.
#include "devdovrel.h"

#include <cstring>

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



