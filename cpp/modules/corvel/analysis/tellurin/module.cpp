// corvel.analysis.tellurin: the one-call factor test.
//
// The module body binds, in this order: its imports (random, datetime,
// logging, pd, np, defaultdict, namedtuple, stats, brisol, winsorize,
// neutralize and the two exception classes), the notebook switch, the result
// type with its drawing and saving functions, and then the statistics, the
// returns loaders, the date grid and factor_analysis itself. bokeh and the
// chart builders are imported by the drawing functions when they run.
#include "docs.hpp"
#include "tellurin.hpp"

namespace corvel::tellurin {

void raise_invalid_argument(const py::handle& message) {
  interop::raise(py::module_::import("corvel.exception").attr("InvalidArgument"), message);
}

void raise_user_exception(const py::handle& message) {
  interop::raise(py::module_::import("corvel.exception").attr("CorvelUserException"), message);
}

namespace {

void bind_imports(py::module_& m) {
  corvel::interop::import_modules(m, {{"random", "random"},
                                      {"datetime", "datetime"},
                                      {"logging", "logging"},
                                      {"pd", "pandas"},
                                      {"np", "numpy"}});
  py::module_ collections = py::module_::import("collections");
  m.attr("defaultdict") = collections.attr("defaultdict");
  m.attr("namedtuple") = collections.attr("namedtuple");
  corvel::interop::import_modules(m, {{"stats", "scipy.stats"}, {"brisol", "brisol"}});
  corvel::interop::from_import(m, "corvel.analysis.winsorize", {"winsorize"});
  corvel::interop::from_import(m, "corvel.analysis.neutralize", {"neutralize"});
  py::module_ exception = py::module_::import("corvel.exception");
  m.attr("CorvelUserException") = exception.attr("CorvelUserException");
  m.attr("InvalidArgument") = exception.attr("InvalidArgument");
}

}  // namespace
}  // namespace corvel::tellurin

CORVEL_MODULE(tellurin, m) {
  namespace py = pybind11;
  using namespace corvel::tellurin;
  const corvel::interop::ModuleBody body(m, docs::kModule);

  bind_imports(m);
  define_figures(m);
  define_summaries(m);
  define_returns(m);
  define_cross_section_tools(m);
  define_grid(m);
  define_analysis(m);
  corvel::interop::present_module(m);
}
