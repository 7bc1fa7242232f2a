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

py::object four_decimals_field(const py::handle& label) {
  py::object at = py::str("@");
  py::object joined = at + py::reinterpret_borrow<py::object>(label);
  return joined + py::str("{0.0000}");
}

py::dict frame_columns(const py::object& df) {
  py::object np = global("np");
  py::dict data;
  py::object index = df.attr("index");
  py::object name = index.attr("name");
  data[name.is_none() ? py::str("index") : name] = np.attr("array")(index);
  for (py::handle item : df.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    data[pair[0]] = np.attr("array")(pair[1]);
  }
  return data;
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
