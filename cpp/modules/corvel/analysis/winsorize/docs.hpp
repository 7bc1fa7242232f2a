// Help texts of corvel.analysis.winsorize.
#pragma once

namespace corvel::winsorize_docs {

// Each pointer is defined in docs.cpp; module.cpp passes them as the docstrings of its module and
// functions.
extern const char* const kModule;
extern const char* const kWinsorizeStd;
extern const char* const kWinsorizePercentile;
extern const char* const kWinsorizeMad;
extern const char* const kBatchWinsorizeMad;
extern const char* const kWinsorize;
extern const char* const kIdentity;

}  // namespace corvel::winsorize_docs
