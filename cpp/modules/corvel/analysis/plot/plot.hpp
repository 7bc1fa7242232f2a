// corvel.analysis.plot: what the parts of the module share.
//
// Every builder reads the module's globals (the figure factory, the bokeh
// classes and palettes, the constants) by name when it runs, the way a
// Python function reads its module's globals, so patching a name in the
// module changes what the builders use.
#pragma once

#include "interop/interop.hpp"
#include "modules/corvel/analysis/chart_sources.hpp"

#include <initializer_list>
#include <utility>

namespace corvel::plot {

namespace py = pybind11;

inline constexpr const char* kModule = "corvel.analysis.plot";
inline constexpr const char* kBackground = "#EFE8E2";

inline constexpr corvel::interop::ModuleGlobals global{kModule};

// --- shared figure pieces (parts.cpp) --------------------------------------

// factor x (last - first).total_seconds() x 1000 / len(index): a bar width in
// milliseconds on a datetime axis, spread over the number of dates.
double date_bar_width(const py::object& index, double factor);

// fig.xaxis.formatter = DatetimeTickFormatter(months="%Y-%m")
void month_ticks(const py::object& fig);
// grid_line_color "white" on the x and/or y grids
void white_grid(const py::object& fig, bool x, bool y);
void background(const py::object& fig);
void title_12pt(const py::object& fig);
// legend at the top left, background alpha 0.4
void legend_top_left(const py::object& fig);
// The look every chart shares: white y grid lines (and x ones when x_grid),
// the background colour, the legend at the top left when `legend`, a 12pt
// title.
void chart_style(const py::object& fig, bool x_grid, bool legend);
// the figure's hover tool: fig.select_one(HoverTool)
py::object hover_tool(const py::object& fig);
// {"<field>": "datetime"}
py::dict datetime_formatter(const char* field);
// [(label, field), ...]
py::list tooltip_rows(std::initializer_list<std::pair<py::object, py::object>> rows);
// The hover of a chart over dates: `tooltips`, with the source column `field`
// ("@index", "@date") read as a datetime.
void dated_hover(const py::object& fig, const char* field, const py::list& tooltips);
// A line of width 2 over the source's "index" column against its column
// `key`, named `legend` in the legend; adds (tip, "@key{0.0000}") to
// `tooltips`.
void index_line(const py::object& fig, const py::object& source, const py::str& key,
                const py::object& legend, const py::object& color, const py::object& tip,
                py::list& tooltips);
// The display name of an industry classification read from `obj.industry`.
py::object industry_label(const py::handle& obj);

// The source columns of one line per row of `frame` (rows = series, columns
// = dates): "index" holding the dates, then every row under the key that
// chart_sources.hpp gives its label (the label itself when it is a plain
// word). The frame goes through _ensure_column transposed, as a source over
// the transposed frame would.
corvel::analysis_charts::SeriesColumns row_series(const py::object& frame);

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
