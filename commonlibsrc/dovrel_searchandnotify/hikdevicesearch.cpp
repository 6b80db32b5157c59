#include "hikdevicesearch.h"

// Finds nothing yet: no thread, no socket, no device.

CHIKDevSearch::CHIKDevSearch() = default;

CHIKDevSearch::~CHIKDevSearch() = default;

bool CHIKDevSearch::Search_StartAuto() { return true; }

bool CHIKDevSearch::Search_StopAuto() { return true; }

bool CHIKDevSearch::SetDevIP(char*, const char*) { return false; }

bool CHIKDevSearch::Search_Unsupported(void*) { return false; }

void CHIKDevSearch::ClearDevList() {}

void CHIKDevSearch::ReportAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}

void CHIKDevSearch::RemoveAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}
