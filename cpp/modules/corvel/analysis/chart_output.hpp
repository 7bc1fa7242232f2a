// How the chart modules (corvel.analysis.merovin and corvel.analysis.tellurin)
// name and report the HTML pages they write.
#pragma once

#include <pybind11/pybind11.h>

namespace corvel::analysis_charts {

namespace py = pybind11;

// The page title of a chart file: its name without a trailing ".html"
// ("ic_step.html" -> "ic_step"), so the browser tab names the step instead of
// bokeh's "Bokeh Plot".
inline py::str page_title(const py::handle& file_name) {
  py::str name = py::str(file_name);
  if (PyObject_IsTrue(name.attr("endswith")(".html").ptr()) == 1) {
    return py::str(name[py::slice(py::none(), py::int_(-5), py::none())]);
  }
  return name;
}

// Logs at INFO on the logger of `module` where a chart page was written (its
// absolute path), so a script's user learns where to open it.
inline void log_page_written(const char* module, const py::handle& file_name) {
  py::object path = py::module_::import("os.path").attr("abspath")(file_name);
  py::module_::import("logging").attr("getLogger")(module).attr("info")("charts written to %s",
                                                                        path);
}

}  // namespace corvel::analysis_charts
