// The library's process-wide objects behind the exported functions, and what the tests may
// observe of those functions. Internal: nothing here is exported.
#pragma once

#include <string>

#include "devdovrel.h"
#include "dhdevicesearch.h"
#include "hikdevicesearch.h"
#include "onvifdevsearch.h"
#include "qivdevicesearch.h"
#include "specodevicesearch.h"
#include "syncobjects.h"
#include "univiewdevicesearch.h"
#include "upnpsearch.h"

// The engine of the own protocol and one searcher per foreign protocol, constructed in this
// order when the library loads and destroyed in the reverse order when it unloads.
extern CDevDovrel g_DevDovrel;
extern COnvifDevSearch g_OnvifDevSearch;
extern CUPNPSearch g_UPNPSearch;
extern CDHDeviceSearch g_DHDeviceSearch;
extern CHIKDevSearch g_HIKDevSearch;
extern CUNIVIEWDevSearch g_UNIVIEWDevSearch;
extern CQIVDevSearch g_QIVDevSearch;
extern CSPECODevSearch g_SPECODevSearch;

// Source of the search handles (1, 2, 3 ...).
extern CAtomicInt g_SearchHandleSeq;
// Search handles registered with each protocol.
extern CAtomicInt g_DovrelSearchCount;
extern CAtomicInt g_OnvifSearchCount;
extern CAtomicInt g_UPNPSearchCount;
extern CAtomicInt g_DHSearchCount;
extern CAtomicInt g_HIKSearchCount;
extern CAtomicInt g_UNIVIEWSearchCount;
extern CAtomicInt g_QIVSearchCount;
extern CAtomicInt g_SPECOSearchCount;

// The credential form of an own device's set-IP request for its product series and software
// version text "a.b.c": 1 (digest) for "ORX_NVR" from version 1.3.5 on, else 0 (Base64).
int DovrelSetIPMode(const std::string& productSeries, const std::string& version);

// The configuration document that activates a device with its first administrator password.
std::string DovrelBuildActivationBody(const std::string& password, bool withOnvifPassword);

// ---- Test views ------------------------------------------------------------------------------

// What the calling thread's last DOVREL_SEARCH_AND_NOTIFY_Set_DevIP did: the protocol bit whose
// set operation it called (0: it returned before calling one) and the mode it gave the own
// engine (-1: the engine was not called).
struct DovrelSetIPTrace {
    unsigned int protocol;
    int mode;
};
DovrelSetIPTrace DovrelGetLastSetIPForTest();

// How often the exported functions initialised and shut down the searcher of one foreign
// protocol bit since loading, and how often one of these began while another of the same
// protocol still ran.
struct DovrelLifecycleCounts {
    int inits;
    int uninits;
    int overlaps;
};
DovrelLifecycleCounts DovrelGetLifecycleCountsForTest(unsigned int protocolBit);
