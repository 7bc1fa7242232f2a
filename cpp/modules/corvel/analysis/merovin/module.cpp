// corvel.analysis.merovin: the result objects of the analysis steps.
//
// Module body, in order: scipy.stats; bokeh's plotting, layouts and models;
// bokeh.io's output_notebook and output_file; every public name of
// corvel.analysis.plot (as a star import takes them: the builders, the
// constants, np, pd, bokeh and the bokeh classes and palettes); __all__;
// the notebook switch USE_JUPYTER_NOTEBOOK; then the classes ColorGenerator,
// BaseResult, ICMerovin, QuantileReturnMerovin, FactorReturnMerovin and
// QuantileStyleMerovin.
//
// BaseResult.show() draws the list of figures that a result's _figs()
// returns as one column: into the notebook when the switch is on, otherwise
// into "<step name>.html" in the working directory (page title: the step
// name), logging the file's path at INFO on this module's logger.
#include "modules/corvel/analysis/chart_output.hpp"
#include "modules/corvel/analysis/chart_version.hpp"
#include "modules/corvel/analysis/merovin/docs.hpp"
#include "modules/corvel/analysis/merovin/merovin.hpp"

#include <string>

namespace py = pybind11;
using namespace corvel::interop;

namespace corvel::merovin {

namespace {

// True inside a Jupyter kernel: IPython's current shell is a class of the
// ipykernel package. Any failure on the way (no IPython, no shell) means no.
bool in_notebook() {
  try {
    py::module_ ipython = py::module_::import("IPython");
    py::object shell = ipython.attr("get_ipython")();
    py::object shell_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(shell.ptr())));
    py::object module_name = shell_type.attr("__module__");
    return truthy(module_name.attr("startswith")("ipykernel."));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

// "<name>.html" with every path separator replaced, so that the file always
// lands in the working directory whatever the step is called.
py::str html_name(const py::object& name) {
  py::object text = format("{}.html", name);
  text = text.attr("replace")("/", "_");
  text = text.attr("replace")("\\", "_");
  return py::str(text);
}

py::object new_figure(py::kwargs kwargs) {
  py::object bokeh = global("bokeh");
  py::dict params;
  params["x_axis_type"] = "datetime";
  params["tools"] = global("TOOLS");
  params["sizing_mode"] = "scale_width";
  const std::string version = py::str(bokeh.attr("__version__")).cast<std::string>();
  if (corvel::analysis_charts::bokeh_sizes_renamed(version)) {
    params["width"] = 600;
    params["height"] = 300;
  } else {
    params["plot_width"] = 600;
    params["plot_height"] = 300;
  }
  params.attr("update")(kwargs);
  py::object fig = bokeh.attr("plotting").attr("figure")(**params);
  fig.attr("xgrid").attr("grid_line_color") = "white";
  fig.attr("ygrid").attr("grid_line_color") = "white";
  fig.attr("background_fill_color") = "#EFE8E2";
  fig.attr("title").attr("text_font_size") = "12pt";
  if (compare(params["x_axis_type"], py::str("datetime"), Py_EQ)) {
    fig.attr("xaxis").attr("formatter") =
        global("DatetimeTickFormatter")(py::arg("months") = "%Y-%m");
  }
  return fig;
}

// The figures one below the other, each keeping its own width-scaled size
// (600 x 300 scaled to the page's width) and the page scrolling: a column
// that stretched to the window's height too would squeeze nine charts into
// 1000 pixels, a few pixels of plot each.
py::object show(py::object self, py::args args, py::kwargs kwargs) {
  py::object figs = self.attr("_figs")(*args, **kwargs);
  if (figs.is_none()) return py::none();
  const bool notebook = truthy(global("USE_JUPYTER_NOTEBOOK"));
  py::object file_name = self.attr("fig_name");
  if (notebook) {
    global("output_notebook")();
  } else {
    global("output_file")(file_name,
                          py::arg("title") = corvel::analysis_charts::page_title(file_name));
  }
  py::object layout =
      global("layouts").attr("column")(figs, py::arg("sizing_mode") = "stretch_width");
  global("plotting").attr("show")(layout);
  if (!notebook) corvel::analysis_charts::log_page_written(kModule, file_name);
  return py::none();
}

}  // namespace

py::object add_base_classes(py::module_& m) {
  py::object object = py::module_::import("builtins").attr("object");

  ClassBuilder(m, "ColorGenerator", object, docs::kColorGenerator)
      .def(
          "__init__", [](py::object self) { self.attr("idx") = 0; }, py::arg("self"),
          docs::kColorGeneratorInit)
      .def(
          "nxt_color",
          [](py::object self) {
            // The palette wraps around after its last colour.
            py::object palette = global("Category20_20");
            py::object idx = self.attr("idx");
            py::object position = py::reinterpret_steal<py::object>(
                PyNumber_Remainder(idx.ptr(), py::int_(py::len(palette)).ptr()));
            if (!position) throw py::error_already_set();
            py::object color = palette[position];
            self.attr("idx") = idx + py::int_(1);
            return color;
          },
          py::arg("self"), docs::kNxtColor)
      .finish();

  return ClassBuilder(m, "BaseResult", object)
      .attr("fig_name", py::str("Merovin.html"))
      .def(
          "_set_fig_name",
          [](py::object self, py::object name) { self.attr("fig_name") = html_name(name); },
          py::arg("self"), py::arg("name"), docs::kSetFigName)
      .def_staticmethod("new_figure", &new_figure, docs::kNewFigure)
      .def(
          "_figs", [](py::object, py::args, py::kwargs) { return py::none(); }, py::arg("self"),
          docs::kBaseFigs)
      .def("show", &show, py::arg("self"), docs::kShow)
      .finish();
}

}  // namespace corvel::merovin

PYBIND11_MODULE(merovin, m) {
  namespace cm = corvel::merovin;
  namespace docs = corvel::merovin::docs;
  py::options options;
  options.disable_function_signatures();
  m.doc() = docs::kModule;

  m.attr("stats") = py::module_::import("scipy.stats");
  for (const char* name : {"plotting", "layouts", "models"}) {
    m.attr(name) = py::module_::import((std::string("bokeh.") + name).c_str());
  }
  py::module_ bokeh_io = py::module_::import("bokeh.io");
  m.attr("output_notebook") = bokeh_io.attr("output_notebook");
  m.attr("output_file") = bokeh_io.attr("output_file");

  // from corvel.analysis.plot import *  (plot has no __all__)
  py::module_ plot = py::module_::import("corvel.analysis.plot");
  for (auto item : py::reinterpret_borrow<py::dict>(plot.attr("__dict__"))) {
    if (!PyUnicode_Check(item.first.ptr())) continue;
    const std::string name = py::str(item.first).cast<std::string>();
    if (name.empty() || name[0] == '_') continue;
    m.attr(name.c_str()) = item.second;
  }

  py::list all;
  for (const char* name :
       {"ICMerovin", "QuantileReturnMerovin", "FactorReturnMerovin", "QuantileStyleMerovin"}) {
    all.append(name);
  }
  m.attr("__all__") = all;

  m.def("_in_notebook", &cm::in_notebook, docs::kInNotebook);
  m.attr("USE_JUPYTER_NOTEBOOK") = false;
  m.attr("USE_JUPYTER_NOTEBOOK") = py::bool_(cm::in_notebook());

  py::object base = cm::add_base_classes(m);
  cm::add_result_classes(m, base);
}
