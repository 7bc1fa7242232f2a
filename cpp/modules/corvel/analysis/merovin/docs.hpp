// corvel.analysis.merovin: help texts.
#pragma once

namespace corvel::merovin::docs {

extern const char* const kModule;
extern const char* const kInNotebook;

extern const char* const kColorGenerator;
extern const char* const kColorGeneratorInit;
extern const char* const kNxtColor;

extern const char* const kSetFigName;
extern const char* const kNewFigure;
extern const char* const kBaseFigs;
extern const char* const kShow;

// One group per result class, in the order add_result_classes registers them.
extern const char* const kIC;
extern const char* const kICInit;
extern const char* const kICRolling;
extern const char* const kICSummary;
extern const char* const kICFigs;

extern const char* const kQuantileReturn;
extern const char* const kQuantileReturnInit;
extern const char* const kTopMinusBottom;
extern const char* const kQuantileReturnFigs;

extern const char* const kFactorReturn;
extern const char* const kFactorReturnInit;
extern const char* const kMaxDrawdown;
extern const char* const kStd;
extern const char* const kFactorReturnFigs;

extern const char* const kQuantileStyle;
extern const char* const kQuantileStyleInit;
extern const char* const kQuantileStyleFigs;

}  // namespace corvel::merovin::docs
