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
// returns as one column: into the notebook when the switch is on (loading
// BokehJS with the first chart of the kernel session only), otherwise
// into "<step name>.html" in the working directory (page title: the step
// name), logging the file's path at INFO on this module's logger.
#include "modules/corvel/analysis/charts/imports.hpp"
#include "modules/corvel/analysis/charts/look.hpp"
#include "modules/corvel/analysis/charts/output.hpp"
#include "modules/corvel/analysis/charts/version.hpp"
#include "modules/corvel/analysis/merovin/docs.hpp"
#include "modules/corvel/analysis/merovin/merovin.hpp"

#include <string>

namespace py = pybind11;
using namespace corvel::interop;

namespace corvel::merovin {

namespace {

// "<name>.html" with every path separator replaced, so that the file always
// lands in the working directory whatever the step is called.
py::str html_name(const py::object& name) {
  py::object text = format("{}.html", name);
  text = text.attr("replace")("/", "_");
  text = text.attr("replace")("\\", "_");
  return py::str(text);
}

// The uniform figure of the result classes: a datetime x axis, the module's
// TOOLS, 600 x 300 under the size keywords of the bokeh found in the module's
// globals now, scaled to the page's width; the caller's keywords replace any
// of these. Then the common look: white grid lines, the background, a 12pt
// title and month ticks when the x axis is still a datetime one.
py::object new_figure(py::kwargs kwargs) {
  py::object bokeh = global("bokeh");
  py::dict params;
  params["x_axis_type"] = "datetime";
  params["tools"] = global("TOOLS");
  params["sizing_mode"] = charts::kSizingMode;
  charts::add_default_size(params, charts::bokeh_version(bokeh));
  params.attr("update")(kwargs);
  py::object fig = bokeh.attr("plotting").attr("figure")(**params);
  charts::white_grid(fig, true, true);
  charts::background(fig);
  charts::title_12pt(fig);
  if (compare(params["x_axis_type"], py::str("datetime"), Py_EQ)) {
    charts::month_ticks(global, fig);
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
  py::object file_name = self.attr("fig_name");
  auto column = [&] {
    return global("layouts").attr("column")(figs, py::arg("sizing_mode") = "stretch_width");
  };
  if (truthy(global("USE_JUPYTER_NOTEBOOK"))) {
    charts::output_to_notebook(global("output_notebook"));
    global("plotting").attr("show")(column());
  } else {
    charts::write_page(kModule, global("output_file"), file_name, charts::page_title(file_name),
                       column(), py::none());
  }
  return py::none();
}

}  // namespace

py::object add_base_classes(py::module_& m) {
  py::object object = builtin("object");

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

CORVEL_MODULE(merovin, m) {
  namespace cm = corvel::merovin;
  namespace cc = corvel::charts;
  namespace docs = corvel::merovin::docs;
  const corvel::interop::ModuleBody body(m, docs::kModule);

  cc::from_import(m, "scipy", {"stats"});
  cc::from_import(m, "bokeh", {"plotting", "layouts", "models"});
  cc::from_import(m, "bokeh.io", {"output_notebook", "output_file"});
  cc::star_import(m, "corvel.analysis.plot");  // plot has no __all__

  set_all(m, {"ICMerovin", "QuantileReturnMerovin", "FactorReturnMerovin", "QuantileStyleMerovin"});

  m.def("_in_notebook", &cc::in_notebook, docs::kInNotebook);
  cc::set_notebook_switch(m);

  py::object base = cm::add_base_classes(m);
  cm::add_result_classes(m, base);
  corvel::interop::present_module(m);
}
