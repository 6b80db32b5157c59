#include "dhdevicesearch.h"

// Finds nothing yet: no thread, no socket, no device.

CDHDeviceSearch::CDHDeviceSearch() = default;

CDHDeviceSearch::~CDHDeviceSearch() = default;

bool CDHDeviceSearch::Search_StartAuto() { return true; }

bool CDHDeviceSearch::Search_StopAuto() { return true; }

bool CDHDeviceSearch::SetDevIP(char*, const char*) { return false; }

bool CDHDeviceSearch::Search_Unsupported(void*) { return false; }

void CDHDeviceSearch::ClearDevList() {}

void CDHDeviceSearch::ReportAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}

void CDHDeviceSearch::RemoveAllDev(SearchXmlCallback, SearchInfoCallback, void*) {}
