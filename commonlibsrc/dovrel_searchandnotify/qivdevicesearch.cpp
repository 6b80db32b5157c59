#include "qivdevicesearch.h"

// Finds nothing yet: no thread, no socket, no device.

CQIVDevSearch::CQIVDevSearch() = default;

CQIVDevSearch::~CQIVDevSearch() = default;

bool CQIVDevSearch::Search_StartAuto() { return true; }

bool CQIVDevSearch::Search_StopAuto() { return true; }

bool CQIVDevSearch::SetDevIP(char*, const char*) { return false; }

bool CQIVDevSearch::Search_Unsupported(void*) { return false; }

void CQIVDevSearch::ClearDevList() {}

void CQIVDevSearch::ReportAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}

void CQIVDevSearch::RemoveAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}
