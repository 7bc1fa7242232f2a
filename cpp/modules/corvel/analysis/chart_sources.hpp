// Pieces of bokeh data sources and tooltips that the chart modules
// (corvel.analysis.plot and corvel.analysis.merovin) build alike.
#pragma once

#include <pybind11/pybind11.h>

namespace corvel::analysis_charts {

namespace py = pybind11;

// The columns of a data source over a frame, as bokeh lays a frame out: the
// row index under its name ("index" when it has none), then every column,
// each as np.array(...) of the caller's numpy module `np`.
inline py::dict frame_columns(const py::object& df, const py::object& np) {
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

// "@" + label + "{0.0000}" with Python's +, so a label that is not text fails
// the way joining text with it fails.
inline py::object four_decimals_field(const py::handle& label) {
  py::object joined = py::object(py::str("@")) + py::reinterpret_borrow<py::object>(label);
  return joined + py::str("{0.0000}");
}

}  // namespace corvel::analysis_charts
