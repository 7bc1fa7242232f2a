// Help texts of corvel.analysis.tellurin (docs.cpp). A text that begins with
// "name(args)\n--\n\n" gives the function its signature for help() and
// inspect.signature; __doc__ keeps the rest.
#pragma once

namespace corvel::tellurin::docs {

extern const char* const kModule;
extern const char* const kDrawMerovin;
extern const char* const kSaveAnalysisFigs;
extern const char* const kNormalize;
extern const char* const kIcSummary;
extern const char* const kDate2Str;
extern const char* const kDate2Int;
extern const char* const kLoadReturns;
extern const char* const kLoadReturnsV2;
extern const char* const kFilterInf;
extern const char* const kGetIcFunc;
extern const char* const kIcWrapper;
extern const char* const kProgressBar;
extern const char* const kProgressMore;
extern const char* const kProgressUpdateState;
extern const char* const kProgressProgress;
extern const char* const kParseNeutralization;
extern const char* const kAdjustIndex;
extern const char* const kFactorAnalysis;

}  // namespace corvel::tellurin::docs
