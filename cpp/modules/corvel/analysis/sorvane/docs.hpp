// Help texts of corvel.analysis.sorvane (Chinese, as users read them).
#pragma once

namespace corvel::sorvane::docs {

// The definitions live in docs.cpp. The pointer and the characters are both const, so each name
// refers to one fixed text for the whole run.
extern const char* const kModule;
// engine.cpp attaches kFactorSorvane, kAppend, kAnalysis, kAnalyserAnalysis, kGetReturnFields and
// kValidateDataFrame. A text added here also needs its definition in docs.cpp, or linking fails.
extern const char* const kFactorSorvane;
extern const char* const kAppend;
extern const char* const kAnalysis;
extern const char* const kFactorPreprocessor;
extern const char* const kPreprocessorProcess;
extern const char* const kAnalyserAnalysis;
extern const char* const kValidateDataFrame;
extern const char* const kGetReturnFields;
extern const char* const kGetAllIndustryData;
extern const char* const kGetAllIndustryCategory;
extern const char* const kLoadIndustryData;
extern const char* const kGetIcFunc;
extern const char* const kGetDatetimeFreq;
extern const char* const kIsDateFrequencyIndex;
extern const char* const kWinzorizationInit;
extern const char* const kWinzorizationProcess;
extern const char* const kNormalization;
extern const char* const kNormalizationProcess;
extern const char* const kNeutralizationInit;
extern const char* const kNeutralizationProcess;
extern const char* const kPrepareX;
extern const char* const kICAnalysisInit;
extern const char* const kICAnalysisAnalysis;
extern const char* const kQuantileReturnInit;
extern const char* const kQuantileReturnAnalysis;
extern const char* const kQuantileStyle;
extern const char* const kQuantileStyleAnalysis;
extern const char* const kFactorReturn;
extern const char* const kFactorReturnAnalysis;

}  // namespace corvel::sorvane::docs
