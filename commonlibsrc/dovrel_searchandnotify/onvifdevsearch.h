// The ONVIF WS-Discovery searcher.
#pragma once

#include "devsearchbase.h"

class COnvifDevSearch : public CDevSearchBase {
public:
    COnvifDevSearch();
    ~COnvifDevSearch();

    bool Search_StartAuto() override;
    bool Search_StopAuto() override;
    bool SetDevIP(char* serialNo, const char* xml) override;
    bool Search_Unsupported(void* param) override;
    void ClearDevList() override;
    void ReportAllDev(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                      void* user) override;
    void RemoveAllDev(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                      void* user) override;
    // Takes `list` as the adapters to search (SetNICList), clears the exclusions; true.
    virtual bool Search_InitWithNICList(const NICInfoList& list);

    // Fills `list` with every adapter address, up or down.
    void LoadNICList(NICInfoList& list);
    // Ignores the devices of the vendor that this protocol bit names (16, 32, 64, 128).
    void AddExcludeProtocol(unsigned int bit);
    unsigned int GetExcludeMask() const { return m_ExcludeMask; }

protected:
    int m_LastSearchTick;
    unsigned int m_ExcludeMask;
};
