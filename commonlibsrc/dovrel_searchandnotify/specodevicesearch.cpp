#include "specodevicesearch.h"

// Finds nothing yet: no thread, no socket, no device.

CSPECODevSearch::CSPECODevSearch() = default;

CSPECODevSearch::~CSPECODevSearch() = default;

bool CSPECODevSearch::Search_StartAuto() { return true; }

bool CSPECODevSearch::Search_StopAuto() { return true; }

bool CSPECODevSearch::SetDevIP(char*, const char*) { return false; }

bool CSPECODevSearch::Search_Unsupported(void*) { return false; }

void CSPECODevSearch::ClearDevList() {}

void CSPECODevSearch::ReportAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}

void CSPECODevSearch::RemoveAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}
