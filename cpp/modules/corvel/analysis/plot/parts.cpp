// corvel.analysis.plot: pieces the builders share beyond the common look.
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

charts::SeriesColumns row_series(const py::object& frame) {
  py::object by_date = ensure_column(frame.attr("T"));
  charts::SeriesColumns columns("index", by_date.attr("index"), global("np"));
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
