// The Topsee searcher.
#pragma once

#include "devsearchbase.h"

class CQIVDevSearch : public CDevSearchBase {
public:
    CQIVDevSearch();
    ~CQIVDevSearch();

    bool Search_StartAuto() override;
    bool Search_StopAuto() override;
    bool SetDevIP(char* serialNo, const char* xml) override;
    bool Search_Unsupported(void* param) override;
    void ClearDevList() override;
    void ReportAllDev(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                      void* user) override;
    void RemoveAllDev(SearchXmlCallback xmlCallback, SearchInfoCallback infoCallback,
                      void* user) override;
};
