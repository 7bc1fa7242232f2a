// The look every chart of corvel.analysis.plot and corvel.analysis.merovin
// shares: a 600 x 300 figure scaled to the page's width, background
// "#EFE8E2", white grid lines, 12pt titles, months "%Y-%m" on date axes, the
// legend at the top left, and hovers that show dates "%Y-%m-%d" and values
// with four decimals.
//
// The bokeh classes a helper needs (DatetimeTickFormatter, HoverTool) are
// read from the calling module's globals (`names`) at each call, as the
// module's own code would read them, so patching the module changes them.
#pragma once

#include "interop/interop.hpp"
#include "modules/corvel/analysis/charts/sources.hpp"
#include "modules/corvel/analysis/charts/version.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace corvel::charts {

namespace py = pybind11;
using interop::ModuleGlobals;

inline constexpr int kWidth = 600;
inline constexpr int kHeight = 300;
inline constexpr const char* kSizingMode = "scale_width";
inline constexpr const char* kBackground = "#EFE8E2";

// params[width] = 600 and params[height] = 300, under the size keywords of
// bokeh `version`.
inline void add_default_size(py::dict& params, const std::string& version) {
  const SizeKeywords keywords = size_keywords(version);
  params[keywords.width] = kWidth;
  params[keywords.height] = kHeight;
}

// fig.xaxis.formatter = DatetimeTickFormatter(months="%Y-%m")
inline void month_ticks(const ModuleGlobals& names, const py::object& fig) {
  fig.attr("xaxis").attr("formatter") = names("DatetimeTickFormatter")(py::arg("months") = "%Y-%m");
}

// grid_line_color "white" on the x and/or y grids
inline void white_grid(const py::object& fig, bool x, bool y) {
  if (x) fig.attr("xgrid").attr("grid_line_color") = "white";
  if (y) fig.attr("ygrid").attr("grid_line_color") = "white";
}

inline void background(const py::object& fig) { fig.attr("background_fill_color") = kBackground; }

inline void title_12pt(const py::object& fig) { fig.attr("title").attr("text_font_size") = "12pt"; }

// legend at the top left, background alpha 0.4
inline void legend_top_left(const py::object& fig) {
  py::object legend = fig.attr("legend");
  legend.attr("location") = "top_left";
  legend.attr("background_fill_alpha") = 0.4;
}

// White y grid lines (and x ones when x_grid), the background colour, the
// legend at the top left when `legend`, a 12pt title.
inline void chart_style(const py::object& fig, bool x_grid, bool legend) {
  white_grid(fig, x_grid, true);
  background(fig);
  if (legend) legend_top_left(fig);
  title_12pt(fig);
}

// the figure's hover tool: fig.select_one(HoverTool)
inline py::object hover_tool(const ModuleGlobals& names, const py::object& fig) {
  return fig.attr("select_one")(names("HoverTool"));
}

// [(label, field), ...]
inline py::list tooltip_rows(std::initializer_list<std::pair<py::object, py::object>> rows) {
  py::list out;
  for (const auto& row : rows) out.append(py::make_tuple(row.first, row.second));
  return out;
}

// The date row of a chart over dates: ("日期", "@<column>{%Y-%m-%d}").
inline std::pair<py::object, py::object> date_row(const char* column) {
  return {py::str("日期"), py::str("@" + std::string(column) + "{%Y-%m-%d}")};
}

// The hover of a chart over dates: `tooltips`, with the source column `field`
// ("@index", "@date") read as a datetime.
inline void dated_hover(const ModuleGlobals& names, const py::object& fig, const char* field,
                        const py::list& tooltips) {
  py::object hover = hover_tool(names, fig);
  py::dict formatters;
  formatters[py::str(field)] = "datetime";
  hover.attr("formatters") = formatters;
  hover.attr("tooltips") = tooltips;
}

// What date_lines draws for one series: its legend entry, its colour and
// the label of its tooltip row.
struct LineLabels {
  py::object legend;
  py::object color;
  py::object tip;
};

// One line of width 2 per series of `columns` against its date column `x`,
// all from one ColumnDataSource, with a hover showing the date and every
// series' value with four decimals; `labels(i)` gives the LineLabels of the
// i-th series, asked in order. Legends and tooltip labels are text; the
// tooltip fields name the series by their keys (sources.hpp).
template <typename Labels>
void date_lines(const ModuleGlobals& names, const py::object& fig, const SeriesColumns& columns,
                const char* x, Labels&& labels) {
  py::object source = names("ColumnDataSource")(py::arg("data") = columns.data());
  py::list tooltips = tooltip_rows({date_row(x)});
  const std::vector<py::str>& keys = columns.keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    const LineLabels line = labels(i);
    fig.attr("line")(py::arg("x") = x, py::arg("y") = keys[i],
                     py::arg("legend_label") = line.legend, py::arg("color") = line.color,
                     py::arg("line_width") = 2, py::arg("source") = source);
    tooltips.append(py::make_tuple(line.tip, four_decimals_field(keys[i])));
  }
  dated_hover(names, fig, ("@" + std::string(x)).c_str(), tooltips);
}

}  // namespace corvel::charts
