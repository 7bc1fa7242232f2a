// The result type of factor_analysis and its five charts: FactorMerovin,
// draw_merovin (display) and save_analysis_figs (HTML files). bokeh and the
// chart builders of corvel.analysis.plot are imported at each call. Every
// page written is titled after its chart or set, and its path is logged at
// INFO on the logger "corvel.analysis.tellurin". In a notebook BokehJS is
// loaded with the first chart of the kernel session only (charts/output.hpp).
#include "docs.hpp"
#include "modules/corvel/analysis/charts/output.hpp"
#include "tellurin.hpp"

#include <string>
#include <utility>
#include <vector>

namespace corvel::tellurin {

using interop::compare;
using interop::format;
using interop::truthy;

namespace {

const char* const kFields[] = {"ic",
                               "ic_rolling",
                               "ic_summary",
                               "ic_decay",
                               "quantile_factor_returns",
                               "quantile_turnover",
                               "ic_industry_distribute",
                               "benchmark_return",
                               "total_return",
                               "max_drawdown",
                               "volatility"};

void check_mode(const py::object& mode) {
  for (const char* ok : {"split", "column", "grid"}) {
    if (compare(mode, py::str(ok), Py_EQ)) return;
  }
  raise_invalid_argument(format("Invalid mode {}, support [split/column/grid] only.", mode));
}

bool mode_is(const py::object& mode, const char* name) {
  return compare(mode, py::str(name), Py_EQ);
}

// Layout keywords: the caller's, over a default that lets the page scroll.
// Each figure keeps its width-scaled size (600 x 300 scaled to the page's or
// the grid cell's width); a layout that also stretched to the window's height
// would squeeze the column's five charts to a fifth of the window each, and
// push the grid's right half off a tall window.
py::dict layout_config(const py::kwargs& kwargs) {
  py::dict config;
  config["sizing_mode"] = "stretch_width";
  for (auto item : kwargs) config[item.first] = item.second;
  return config;
}

// The five figures, in drawing order, and the file-name suffix of each in
// 'split' mode.
const char* const kSplitSuffixes[] = {"_ic", "_ic_decay", "_ic_industry_distribute",
                                      "_quantile_factor_returns", "_quantile_turnover"};

std::vector<py::object> build_figures(const py::object& result) {
  py::module_ plot = py::module_::import("corvel.analysis.plot");
  std::vector<py::object> figs;
  figs.push_back(plot.attr("ic_series")(result.attr("ic")));
  figs.push_back(plot.attr("ic_decay")(result.attr("ic_decay")));
  figs.push_back(plot.attr("ic_industry_distribute")(result.attr("ic_industry_distribute"),
                                                     py::str("IC 行业分布")));
  figs.push_back(plot.attr("quantile_factor_returns")(result.attr("quantile_factor_returns"),
                                                      result.attr("benchmark_return")));
  figs.push_back(plot.attr("quantile_turnover")(result.attr("quantile_turnover")));
  return figs;
}

py::list as_list(const std::vector<py::object>& figs) {
  py::list out;
  for (const auto& f : figs) out.append(f);
  return out;
}

py::object call_with_config(const py::object& fn, const py::object& first, const py::dict& config) {
  PyObject* r = PyObject_Call(fn.ptr(), py::make_tuple(first).ptr(), config.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The name of the charts of one analysis in page titles.
constexpr const char* kSetName = "factor_analysis";

// The page title of one chart's own file: the chart's title, then the name
// of the set it belongs to ("IC 变化图 - factor_analysis").
py::str chart_page_title(const py::object& fig, const py::object& set_name) {
  return format("{} - {}", fig.attr("title").attr("text"), set_name);
}

// `path` without one trailing ".html".
py::object without_html(const py::object& path) {
  return py::module_::import("re").attr("sub")("\\.html$", "", path);
}

// bokeh's output side, imported by the drawing functions at each call.
struct Bokeh {
  py::module_ io = py::module_::import("bokeh.io");
  py::object show = py::module_::import("bokeh.plotting").attr("show");
  py::module_ layouts = py::module_::import("bokeh.layouts");
};

// The five figures shown or saved as `mode` says, each page given to
// `emit(layout, file suffix, page title)`: in 'split' mode one page per
// figure (suffix "_ic", ..., titled "<chart title> - <set_name>"), otherwise
// one page holding them all (no suffix, titled `set_name`) in a column or in
// a grid of `config["ncols"]` columns, two when not given.
template <typename Emit>
void lay_out(const Bokeh& bokeh, const py::object& mode, const std::vector<py::object>& figs,
             py::dict& config, const py::object& set_name, Emit&& emit) {
  if (mode_is(mode, "split")) {
    for (size_t i = 0; i < figs.size(); ++i) {
      emit(figs[i], py::str(kSplitSuffixes[i]), chart_page_title(figs[i], set_name));
    }
  } else if (mode_is(mode, "column")) {
    emit(call_with_config(bokeh.layouts.attr("column"), as_list(figs), config), py::str(""),
         set_name);
  } else {
    if (!config.contains("ncols")) config["ncols"] = 2;
    emit(call_with_config(bokeh.layouts.attr("gridplot"), as_list(figs), config), py::str(""),
         set_name);
  }
}

void draw_merovin(py::object result, py::object mode, py::kwargs kwargs) {
  check_mode(mode);
  Bokeh bokeh;
  bokeh.io.attr("reset_output")();
  const bool notebook = truthy(global("USE_JUPYTER_NOTEBOOK"));
  if (notebook) charts::output_to_notebook(bokeh.io.attr("output_notebook"));
  py::dict config = layout_config(kwargs);
  std::vector<py::object> figs = build_figures(result);

  // Outside a notebook the pages go where bokeh puts a shown document by
  // default (beside the running script and named after it, or a temporary
  // file), each chart of 'split' mode into a file of its own there rather
  // than all five over one file; each page is titled, its path logged, and
  // bokeh's output is left unset again afterwards.
  py::object stem = py::none();
  if (!notebook) {
    stem = without_html(py::module_::import("bokeh.io.util").attr("default_filename")("html"));
  }
  lay_out(bokeh, mode, figs, config, py::str(kSetName),
          [&](const py::object& layout, const py::str& suffix, const py::object& title) {
            if (notebook) {
              bokeh.show(layout);
              return;
            }
            charts::write_page(kModuleName, bokeh.io.attr("output_file"),
                               stem + suffix + py::str(".html"), title, layout, py::none());
          });
  if (!notebook) bokeh.io.attr("reset_output")();
}

void save_analysis_figs(py::object result, py::object mode, py::object to, py::object filetype,
                        py::object silent, py::kwargs kwargs) {
  check_mode(mode);
  if (!compare(filetype, py::str("html"), Py_EQ)) {
    raise_invalid_argument(format("Invalid filetype {}, support [html] only.", filetype));
  }
  py::module_ re = py::module_::import("re");
  Bokeh bokeh;
  bokeh.io.attr("reset_output")();
  py::dict config = layout_config(kwargs);
  py::object browser = truthy(silent) ? py::object(py::str("none")) : py::object(py::none());
  py::object suffix = py::str(".") + py::str(filetype);
  to = re.attr("sub")(format("\\.{}$", filetype), py::str(""), to);
  // The pages are titled by the file name given (its last part).
  py::object set_name = py::module_::import("os.path").attr("basename")(to);
  if (!truthy(set_name)) set_name = py::str(kSetName);

  std::vector<py::object> figs = build_figures(result);
  lay_out(bokeh, mode, figs, config, set_name,
          [&](const py::object& layout, const py::str& name, const py::object& title) {
            charts::write_page(kModuleName, bokeh.io.attr("output_file"), to + name + suffix, title,
                               layout, browser);
          });
}

py::object as_method(const py::object& fn) {
  PyObject* bound = PyInstanceMethod_New(fn.ptr());
  if (bound == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bound);
}

}  // namespace

void define_figures(py::module_& m) {
  charts::set_notebook_switch(m);

  py::list fields;
  for (const char* f : kFields) fields.append(f);
  py::object cls =
      py::module_::import("collections")
          .attr("namedtuple")("FactorMerovin", fields, py::arg("module") = kModuleName);
  m.attr("FactorMerovin") = cls;

  m.def("draw_merovin", &draw_merovin, py::arg("result"), py::arg("mode") = "column",
        docs::kDrawMerovin);
  m.def("save_analysis_figs", &save_analysis_figs, py::arg("result"), py::arg("mode") = "split",
        py::arg("to") = "factor_analysis", py::arg("filetype") = "html", py::arg("silent") = true,
        docs::kSaveAnalysisFigs);

  py::object draw = m.attr("draw_merovin");
  py::setattr(cls, "draw", as_method(draw));
  py::setattr(cls, "show", as_method(draw));
  py::setattr(cls, "save_figs", as_method(m.attr("save_analysis_figs")));
}

}  // namespace corvel::tellurin
