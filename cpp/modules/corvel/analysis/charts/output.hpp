// Where the chart modules (corvel.analysis.merovin and
// corvel.analysis.tellurin) send their charts: the notebook switch each sets
// at import, and the HTML pages they write outside a notebook (titled, and
// their paths logged).
#pragma once

#include "interop/interop.hpp"
#include "modules/corvel/analysis/charts/page_file.hpp"

#include <exception>

namespace corvel::charts {

namespace py = pybind11;

// True inside a Jupyter kernel: IPython's current shell is a class of the
// ipykernel package. Any failure on the way (no IPython, no shell, a broken
// IPython raising whatever it raises) means no; only KeyboardInterrupt and
// SystemExit go through, since they stop the program rather than answer the
// question.
inline bool in_notebook() {
  try {
    py::module_ ipython = py::module_::import("IPython");
    py::object shell = ipython.attr("get_ipython")();
    py::object module_name = py::type::of(shell).attr("__module__");
    return interop::truthy(module_name.attr("startswith")("ipykernel."));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    return false;
  } catch (std::exception&) {
    return false;
  }
}

// The module's notebook switch: USE_JUPYTER_NOTEBOOK set to False, then to
// what in_notebook() finds. Functions read it at each call, so assigning the
// module attribute later changes where they draw.
inline void set_notebook_switch(py::module_& m) {
  m.attr("USE_JUPYTER_NOTEBOOK") = py::bool_(false);
  m.attr("USE_JUPYTER_NOTEBOOK") = py::bool_(in_notebook());
}

// Whether BokehJS is in the running notebook already: bokeh keeps the
// resources of its last load into the notebook in bokeh.io.notebook, whoever
// asked for it (an earlier chart, or the user's own output_notebook()). A
// bokeh without that record answers no, and every chart loads BokehJS.
inline bool bokehjs_loaded() {
  py::object record =
      py::getattr(py::module_::import("bokeh.io.notebook"), "_NOTEBOOK_LOADED", py::none());
  return !record.is_none();
}

// Notebook output for the next show(). Loading BokehJS writes the whole
// library into the notebook (some 8 MB with BOKEH_RESOURCES=inline), so only
// the first chart of a kernel session loads it, through `output_notebook`
// (bokeh.io's, as the module reads it); later charts only select notebook
// output (bokeh's curstate().output_notebook()) and use the copy loaded.
inline void output_to_notebook(const py::object& output_notebook) {
  if (bokehjs_loaded()) {
    py::module_::import("bokeh.io.state").attr("curstate")().attr("output_notebook")();
  } else {
    output_notebook();
  }
}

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

// One chart page into a file, as bokeh's show() would write it but whole or
// not at all: `output_file(file, title=title)` (bokeh's output_file as the
// module reads it, so bokeh's output state names the page, as after show()),
// then bokeh's save() of `layout` with that state's resources and `title`
// into a new file renamed over `file` (page_file.hpp), then the page's path
// logged on the logger of `module`, then the page opened as show() opens it:
// in the browser bokeh's controller gives for `browser` (None: the default
// one, or BOKEH_BROWSER; "none": none).
inline void write_page(const char* module, const py::object& output_file, const py::object& file,
                       const py::object& title, const py::object& layout,
                       const py::object& browser) {
  output_file(file, py::arg("title") = title);
  py::module_ io = py::module_::import("bokeh.io");
  py::object state = py::module_::import("bokeh.io.state").attr("curstate")();
  py::object config = state.attr("file");
  py::object resources = config.is_none()
                             ? py::module_::import("bokeh.resources").attr("Resources")()
                             : py::object(config.attr("resources"));
  write_whole(file, [&](const py::object& path) {
    io.attr("save")(layout, py::arg("filename") = path, py::arg("resources") = resources,
                    py::arg("title") = title, py::arg("state") = state);
  });
  log_page_written(module, file);
  py::module_ browsers = py::module_::import("bokeh.util.browser");
  py::object where = py::module_::import("os.path").attr("abspath")(file);
  browsers.attr("get_browser_controller")(py::arg("browser") = browser)
      .attr("open")(py::str("file://") + py::str(where),
                    py::arg("new") = browsers.attr("NEW_PARAM")["tab"]);
}

}  // namespace corvel::charts
