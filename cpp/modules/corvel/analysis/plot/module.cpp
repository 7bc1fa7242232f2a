// corvel.analysis.plot: the chart builders of the factor analysis.
//
// The module body runs in the order a reader of the module would expect:
// the imports (numpy, pandas, the market-data client, the bokeh classes and
// palettes, bokeh itself), the figure factory chosen for the installed bokeh,
// then the constants and builders, each constant just before its first user.
// The module has no __all__: a star import takes every public name, the
// imported ones included, and the result classes rely on that.
#include "modules/corvel/analysis/charts/imports.hpp"
#include "modules/corvel/analysis/charts/look.hpp"
#include "modules/corvel/analysis/charts/version.hpp"
#include "modules/corvel/analysis/plot/docs.hpp"
#include "modules/corvel/analysis/plot/plot.hpp"

#include <string>

namespace py = pybind11;
using namespace corvel::interop;

namespace corvel::plot {

namespace {

[[noreturn]] void sizing_mode_twice() {
  raise(PyExc_TypeError,
        py::str("figure() got multiple values for keyword argument 'sizing_mode'"));
}

// bokeh before 3.0: the size keywords go through as they are.
py::object figure_passthrough(py::args args, py::kwargs kwargs) {
  if (kwargs.contains("sizing_mode")) sizing_mode_twice();
  py::dict kw;
  kw["sizing_mode"] = charts::kSizingMode;
  for (auto item : kwargs) kw[item.first] = item.second;
  return global("figure")(*args, **kw);
}

// bokeh 3.0 and later: plot_width/plot_height become width/height (600 and
// 300 when not given), replacing any width/height passed directly.
py::object figure_renaming(py::args args, py::kwargs kwargs) {
  if (kwargs.contains("sizing_mode")) sizing_mode_twice();
  py::dict kw;
  for (auto item : kwargs) kw[item.first] = item.second;
  py::object width = kw.attr("pop")("plot_width", charts::kWidth);
  py::object height = kw.attr("pop")("plot_height", charts::kHeight);
  kw["width"] = width;
  kw["height"] = height;
  kw["sizing_mode"] = charts::kSizingMode;
  return global("figure")(*args, **kw);
}

py::object figure_factory(const std::string& version) {
  py::options options;  // also when called after import
  options.disable_function_signatures();
  if (charts::bokeh_sizes_renamed(version)) {
    return py::cpp_function(&figure_renaming, py::name("_figure"), docs::kFigure);
  }
  return py::cpp_function(&figure_passthrough, py::name("_figure"), docs::kFigure);
}

py::dict ordered_dict(std::initializer_list<std::pair<const char*, const char*>> items) {
  py::dict d;
  for (const auto& item : items) d[py::str(item.first)] = py::str(item.second);
  return d;
}

}  // namespace

py::object ensure_column(py::object df) {
  py::object pd = global("pd");
  if (is_instance(df.attr("columns"), pd.attr("CategoricalIndex"))) {
    df = df.attr("copy")();
    df.attr("columns") = as_list(df.attr("columns"));
  }
  // A renamed index object, so that an index this frame shares with another
  // (the columns of the frame it was transposed from) keeps its own name.
  df.attr("index") = df.attr("index").attr("rename")("index");
  return df;
}

}  // namespace corvel::plot

PYBIND11_MODULE(plot, m) {
  namespace cp = corvel::plot;
  namespace cc = corvel::charts;
  namespace docs = corvel::plot::docs;
  const corvel::interop::ModuleBody body(m, docs::kModule);

  // 1. numpy, pandas and the market-data client.
  corvel::interop::import_modules(m, {{"np", "numpy"}, {"pd", "pandas"}, {"brisol", "brisol"}});

  // 2. bokeh: figure, the models, the palettes, then bokeh itself.
  cc::from_import(m, "bokeh.plotting", {"figure"});
  cc::from_import(
      m, "bokeh.models",
      {"ColumnDataSource", "HoverTool", "DatetimeTickFormatter", "Span", "Range1d", "LinearAxis",
       "LinearColorMapper", "ColorBar", "BasicTicker", "PrintfTickFormatter"});
  cc::from_import(m, "bokeh.palettes", {"Set1_5", "Spectral6", "Category20_20"});
  py::module_ bokeh = py::module_::import("bokeh");
  m.attr("bokeh") = bokeh;

  // 3. The figure factory for the installed bokeh.
  m.def(
      "_figure_factory",
      [](py::object version) { return cp::figure_factory(py::str(version).cast<std::string>()); },
      py::arg("version"), docs::kFigureFactory);
  m.attr("_figure") = cp::figure_factory(cc::bokeh_version(bokeh));

  // 4. Factor distribution charts and their constants.
  m.attr("NAME_MAPPING") = cp::ordered_dict({{"sws", "申万一级"}, {"citics_2019", "中信一级"}});
  m.def("factor_distribute", &cp::factor_distribute, py::arg("factors"), docs::kFactorDistribute);
  m.attr("TOOLS") = py::str("hover, save, pan, box_zoom, reset, wheel_zoom");
  m.def("factor_correlation", &cp::factor_correlation, py::arg("corr"), docs::kFactorCorrelation);
  m.def("factor_industry_distribute", &cp::factor_industry_distribute, py::arg("distribute"),
        py::arg("title"), docs::kFactorIndustryDistribute);
  m.attr("MARKET_CAP_LABELS") = cp::ordered_dict({{"smallest", "超小型"},
                                                  {"small", "小型"},
                                                  {"medium", "中型"},
                                                  {"large", "大型"},
                                                  {"largest", "超大型"}});
  m.def("_ensure_column", &cp::ensure_column, py::arg("df"), docs::kEnsureColumn);
  m.def("factor_market_cap_distribute", &cp::factor_market_cap_distribute, py::arg("distribute"),
        py::arg("title"), docs::kFactorMarketCapDistribute);

  // 5. IC charts.
  m.def("ic_series", &cp::ic_series, py::arg("series"), py::arg("title") = "IC 变化图",
        py::arg("rolling") = 12, docs::kIcSeries);
  py::list heatmap_colors;
  for (const char* c : {"#313695", "#4575b4", "#74add1", "#abd9e9", "#e0f3f8", "#ffffbf", "#fee090",
                        "#fdae61", "#f46d43", "#d73027", "#a50026"}) {
    heatmap_colors.append(py::str(c));
  }
  m.attr("HEATMAP_COLORS") = heatmap_colors;
  m.def("ic_heatmap", &cp::ic_heatmap, py::arg("series"), docs::kIcHeatmap);
  m.def("ic_histogram", &cp::ic_histogram, py::arg("series"), docs::kIcHistogram);
  m.def("ic_industry_distribute", &cp::ic_industry_distribute, py::arg("distribute"),
        py::arg("title"), docs::kIcIndustryDistribute);
  m.def("ic_decay", &cp::ic_decay, py::arg("decay"), py::arg("title") = "IC衰减率", docs::kIcDecay);

  // 6. Quantile charts.
  m.def("quantile_factor_returns", &cp::quantile_factor_returns, py::arg("cumulative_returns"),
        py::arg("benchmark") = py::none(), py::arg("title") = "分组累积收益分析",
        docs::kQuantileFactorReturns);
  m.def("top_bottom_spread_returns", &cp::top_bottom_spread_returns, py::arg("returns"),
        docs::kTopBottomSpreadReturns);
  m.def("quantile_turnover", &cp::quantile_turnover, py::arg("turnover"),
        py::arg("title") = "分组换手率", docs::kQuantileTurnover);
  corvel::interop::present_module(m);
}
