// Help texts of corvel.analysis._lib.
#pragma once

namespace corvel::analysis_lib::docs {

// All are defined in docs.cpp. The composed texts only receive their values during that file's
// dynamic initialisation.
extern const char* const kModule;
extern const char* const kKernelClass;
extern const char* const kBinRanked2d;
extern const char* const kCalcQuantileTurnovers;
extern const char* const kCalcQuantileReturns;
extern const char* const kBinWeight;
extern const char* const kCalcQuantileWeightedReturns;
extern const char* const kWinsorizeMad;

}  // namespace corvel::analysis_lib::docs
