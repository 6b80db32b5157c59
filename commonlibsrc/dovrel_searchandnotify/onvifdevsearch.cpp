#include "onvifdevsearch.h"

// Finds nothing yet: no thread, no socket, no device.

COnvifDevSearch::COnvifDevSearch() : m_LastSearchTick(0), m_ExcludeMask(0) {}

COnvifDevSearch::~COnvifDevSearch() = default;

bool COnvifDevSearch::Search_StartAuto() { return true; }

bool COnvifDevSearch::Search_StopAuto() { return true; }

bool COnvifDevSearch::SetDevIP(char*, const char*) { return false; }

bool COnvifDevSearch::Search_Unsupported(void*) { return false; }

void COnvifDevSearch::ClearDevList() {}

void COnvifDevSearch::ReportAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}

void COnvifDevSearch::RemoveAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}

bool COnvifDevSearch::Search_InitWithNICList(const NICInfoList& list)
{
    m_ExcludeMask = 0;
    m_LastSearchTick = 0;
    SetNICList(list);
    CDevSearchBase::Search_Init();
    return true;
}

void COnvifDevSearch::LoadNICList(NICInfoList& list) { GetNICList(list); }

void COnvifDevSearch::AddExcludeProtocol(unsigned int bit) { m_ExcludeMask |= bit; }
