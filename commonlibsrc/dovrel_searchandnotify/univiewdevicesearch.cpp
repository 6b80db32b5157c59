#include "univiewdevicesearch.h"

// Finds nothing yet: no thread, no socket, no device.

CUNIVIEWDevSearch::CUNIVIEWDevSearch() = default;

CUNIVIEWDevSearch::~CUNIVIEWDevSearch() = default;

bool CUNIVIEWDevSearch::Search_StartAuto() { return true; }

bool CUNIVIEWDevSearch::Search_StopAuto() { return true; }

bool CUNIVIEWDevSearch::SetDevIP(char*, const char*) { return false; }

bool CUNIVIEWDevSearch::Search_Unsupported(void*) { return false; }

void CUNIVIEWDevSearch::ClearDevList() {}

void CUNIVIEWDevSearch::ReportAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}

void CUNIVIEWDevSearch::RemoveAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}
