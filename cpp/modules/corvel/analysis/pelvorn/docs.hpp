// Help texts of corvel.analysis.pelvorn.
#pragma once

namespace corvel::pelvorn_docs {

// Each pointer is defined in docs.cpp and used once by module.cpp as a docstring; kIsStStock and
// kIsSuspended are set at static initialisation rather than being literals.
extern const char* const kModule;
extern const char* const kPelvorn;
extern const char* const kInit;
extern const char* const kGetTradingDates;
extern const char* const kIsStStock;
extern const char* const kGetClosePrice;
extern const char* const kIsNewStock;
extern const char* const kIsSuspended;
extern const char* const kGetIndustryTag;
extern const char* const kGetPriceChangeRate;
extern const char* const kGetCombinedIndexComponents;
extern const char* const kGetStyleFactor;
extern const char* const kGetMarketCap;
extern const char* const kGetattr;

}  // namespace corvel::pelvorn_docs
