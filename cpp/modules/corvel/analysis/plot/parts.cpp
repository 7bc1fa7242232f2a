// corvel.analysis.plot: figure pieces shared by the builders.
#include "modules/corvel/analysis/plot/plot.hpp"

namespace corvel::plot {

using namespace corvel::interop;

double date_bar_width(const py::object& index, double factor) {
  py::object first = index.attr("__getitem__")(0);
  py::object last = index.attr("__getitem__")(-1);
  py::object span = last - first;
  const double seconds = span.attr("total_seconds")().cast<double>();
  const double count = static_cast<double>(py::len(index));
  return factor * seconds * 1000.0 / count;
}

void month_ticks(const py::object& fig) {
  fig.attr("xaxis").attr("formatter") =
      global("DatetimeTickFormatter")(py::arg("months") = "%Y-%m");
}

void white_grid(const py::object& fig, bool x, bool y) {
  if (x) fig.attr("xgrid").attr("grid_line_color") = "white";
  if (y) fig.attr("ygrid").attr("grid_line_color") = "white";
}

void background(const py::object& fig) { fig.attr("background_fill_color") = kBackground; }

void title_12pt(const py::object& fig) { fig.attr("title").attr("text_font_size") = "12pt"; }

void legend_top_left(const py::object& fig) {
  py::object legend = fig.attr("legend");
  legend.attr("location") = "top_left";
  legend.attr("background_fill_alpha") = 0.4;
}

void chart_style(const py::object& fig, bool x_grid, bool legend) {
  white_grid(fig, x_grid, true);
  background(fig);
  if (legend) legend_top_left(fig);
  title_12pt(fig);
}

py::object hover_tool(const py::object& fig) { return fig.attr("select_one")(global("HoverTool")); }

py::dict datetime_formatter(const char* field) {
  py::dict d;
  d[py::str(field)] = "datetime";
  return d;
}

py::list tooltip_rows(std::initializer_list<std::pair<py::object, py::object>> rows) {
  py::list out;
  for (const auto& row : rows) out.append(py::make_tuple(row.first, row.second));
  return out;
}

void dated_hover(const py::object& fig, const char* field, const py::list& tooltips) {
  py::object hover = hover_tool(fig);
  hover.attr("formatters") = datetime_formatter(field);
  hover.attr("tooltips") = tooltips;
}

void index_line(const py::object& fig, const py::object& source, const py::str& key,
                const py::object& legend, const py::object& color, const py::object& tip,
                py::list& tooltips) {
  fig.attr("line")(py::arg("x") = "index", py::arg("y") = key, py::arg("legend_label") = legend,
                   py::arg("color") = color, py::arg("line_width") = 2, py::arg("source") = source);
  tooltips.append(py::make_tuple(tip, corvel::analysis_charts::four_decimals_field(key)));
}

corvel::analysis_charts::SeriesColumns row_series(const py::object& frame) {
  py::object by_date = ensure_column(frame.attr("T"));
  corvel::analysis_charts::SeriesColumns columns("index", by_date.attr("index"), global("np"));
  columns.add_frame(by_date);
  return columns;
}

py::object industry_label(const py::handle& obj) {
  // The classification the values were grouped by: the object's `industry`
  // attribute, Shenwan when it has none. Known source keys get their display
  // name; any other source key is shown as it is, and a classification of
  // the user's own (a mapping of ids to industries) as plain "行业".
  py::object key = py::str("sws");
  if (py::hasattr(obj, "industry")) key = obj.attr("industry");
  if (PyUnicode_Check(key.ptr())) {
    py::object mapping = global("NAME_MAPPING");
    if (contains(mapping, key)) return mapping[key];
    return key;
  }
  return py::str("行业");
}

}  // namespace corvel::plot
