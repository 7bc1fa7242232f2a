// corvel.analysis.plot: help texts.
#pragma once

namespace corvel::plot::docs {

// Help texts that module.cpp hands to pybind11. kModule is the module's docstring, and each other
// text is the docstring of the function or factory whose name it echoes.
extern const char* const kModule;
// Both figure factories use kFigure as the docstring of the `_figure` callable, whichever bokeh
// version selected it.
extern const char* const kFigure;
extern const char* const kFigureFactory;
extern const char* const kEnsureColumn;
extern const char* const kFactorDistribute;
extern const char* const kFactorCorrelation;
extern const char* const kFactorIndustryDistribute;
extern const char* const kFactorMarketCapDistribute;
extern const char* const kIcSeries;
extern const char* const kIcHeatmap;
extern const char* const kIcHistogram;
extern const char* const kIcIndustryDistribute;
extern const char* const kIcDecay;
extern const char* const kQuantileFactorReturns;
extern const char* const kTopBottomSpreadReturns;
extern const char* const kQuantileTurnover;

}  // namespace corvel::plot::docs
