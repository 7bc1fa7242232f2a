// corvel.analysis.plot: what the parts of the module share.
//
// Every builder reads the module's globals (the figure factory, the bokeh
// classes and palettes, the constants) by name when it runs, the way a
// Python function reads its module's globals, so patching a name in the
// module changes what the builders use.
#pragma once

#include "interop/interop.hpp"
#include "modules/corvel/analysis/charts/look.hpp"
#include "modules/corvel/analysis/charts/sources.hpp"

#include <utility>

namespace corvel::plot {

namespace py = pybind11;

inline constexpr const char* kModule = "corvel.analysis.plot";

inline constexpr corvel::interop::ModuleGlobals global{kModule};

// --- pieces the builders share ---------------------------------------------
// The look of every chart, its hover and its lines over dates are the chart
// library's (charts/look.hpp), given this module's globals to read bokeh's
// classes from; the figures and the rest are plot's own (here and parts.cpp).

// _figure(plot_width=600, plot_height=300, **keywords): every builder's
// figure (the factory adapts the size keywords to the installed bokeh).
template <typename... Keywords>
py::object sized_figure(Keywords&&... keywords) {
  return global("_figure")(py::arg("plot_width") = charts::kWidth,
                           py::arg("plot_height") = charts::kHeight,
                           std::forward<Keywords>(keywords)...);
}

// A figure over dates: sized_figure(title=title, x_axis_type="datetime",
// **keywords) with months "%Y-%m" on its x axis.
template <typename... Keywords>
py::object date_figure(const py::object& title, Keywords&&... keywords) {
  py::object fig = sized_figure(py::arg("title") = title, py::arg("x_axis_type") = "datetime",
                                std::forward<Keywords>(keywords)...);
  charts::month_ticks(global, fig);
  return fig;
}

// tools=TOOLS, the module's tool set read at the call.
inline py::arg_v tools() { return py::arg("tools") = global("TOOLS"); }

// factor x (last - first).total_seconds() x 1000 / len(index): a bar width in
// milliseconds on a datetime axis, spread over the number of dates.
double date_bar_width(const py::object& index, double factor);

// The display name of an industry classification read from `obj.industry`.
py::object industry_label(const py::handle& obj);

// The source columns of one line per row of `frame` (rows = series, columns
// = dates): "index" holding the dates, then every row under the key that
// charts/sources.hpp gives its label (the label itself when it is a plain
// word). The frame goes through _ensure_column transposed, as a source over
// the transposed frame would.
corvel::charts::SeriesColumns row_series(const py::object& frame);

// --- the figure factory and frame preparation (module.cpp) ------------------
py::object ensure_column(py::object df);

// --- builders ---------------------------------------------------------------
py::object factor_distribute(py::object factors);
py::object factor_correlation(py::object corr);
py::object factor_industry_distribute(py::object distribute, py::object title);
py::object factor_market_cap_distribute(py::object distribute, py::object title);

py::object ic_series(py::object series, py::object title, py::object rolling);
py::object ic_heatmap(py::object series);
py::object ic_histogram(py::object series);
py::object ic_industry_distribute(py::object distribute, py::object title);
py::object ic_decay(py::object decay, py::object title);

py::object quantile_factor_returns(py::object cumulative_returns, py::object benchmark,
                                   py::object title);
py::object top_bottom_spread_returns(py::object returns);
py::object quantile_turnover(py::object turnover, py::object title);

}  // namespace corvel::plot
