#include "upnpsearch.h"

// Finds nothing yet: no thread, no socket, no device.

CUPNPSearch::CUPNPSearch() = default;

CUPNPSearch::~CUPNPSearch() = default;

bool CUPNPSearch::Search_StartAuto() { return true; }

bool CUPNPSearch::Search_StopAuto() { return true; }

bool CUPNPSearch::SetDevIP(char*, const char*) { return false; }

bool CUPNPSearch::Search_Unsupported(void*) { return false; }

void CUPNPSearch::ClearDevList() {}

void CUPNPSearch::ReportAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}

void CUPNPSearch::RemoveAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}
