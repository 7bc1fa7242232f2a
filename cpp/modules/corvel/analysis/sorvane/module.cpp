// corvel.analysis.sorvane: the factor-testing pipeline.
//
// Module body, in order: the imports (as module globals, read by every part
// at call time), __all__, the two constants, the frame helpers, the industry
// loaders, the correlation and frequency helpers, the preprocessing steps,
// the analysis steps and the engine.
#include "docs.hpp"
#include "sorvane.hpp"

namespace py = pybind11;
using namespace corvel::interop;
namespace sv = corvel::sorvane;

// Fills in the module in the order its later parts need. The imports come first because
// define_industry wraps its loaders with the module's ttl_cache and define_neutralization reads
// FactorPreprocessor back from the module. Each define_* call can therefore rely only on what
// earlier lines and earlier calls have already set on `m`, so the sequence of calls below must not
// be reordered freely.
PYBIND11_MODULE(sorvane, m) {
  const corvel::interop::ModuleBody body(m, sv::docs::kModule);

  py::module_ collections = py::module_::import("collections");
  corvel::interop::import_modules(m, {{"datetime", "datetime"}, {"warnings", "warnings"}});
  m.attr("defaultdict") = collections.attr("defaultdict");
  m.attr("ChainMap") = collections.attr("ChainMap");
  corvel::interop::import_modules(
      m, {{"pd", "pandas"}, {"np", "numpy"}, {"stats", "scipy.stats"}, {"brisol", "brisol"}});
  corvel::interop::from_import(m, "brisol.decorators", {"ttl_cache"});
  py::module_ winsorize = py::module_::import("corvel.analysis.winsorize");
  m.attr("WINSORIZE_METHODS") = winsorize.attr("WINSORIZE_METHODS");
  m.attr("BATCH_WINSORIZE_METHODS") = winsorize.attr("BATCH_WINSORIZE_METHODS");
  py::module_ merovin = py::module_::import("corvel.analysis.merovin");
  // Takes merovin's __all__ when it has one; otherwise takes every name in its namespace that does
  // not start with an underscore. Each of these names is then copied onto this module under the
  // same name.
  py::object merovin_names = py::getattr(merovin, "__all__", py::none());
  if (merovin_names.is_none()) {
    merovin_names = py::list();
    for (py::handle name : merovin.attr("__dict__").attr("keys")()) {
      if (!py::str(name).attr("startswith")("_").cast<bool>()) merovin_names.attr("append")(name);
    }
  }
  for (py::handle name : merovin_names) {
    m.attr(name) = merovin.attr(name);
  }
  m.attr("_lib") = py::module_::import("corvel.analysis._lib");

  py::list all;
  for (const char* name :
       {"Winzorization", "Normalization", "Neutralization", "ICAnalysis", "QuantileReturnAnalysis",
        "FactorReturnAnalysis", "QuantileStyleAnalysis", "FactorSorvane"}) {
    all.append(name);
  }
  m.attr("__all__") = all;

  m.attr("VALID_INDUSTRY_SOURCE") = py::make_tuple("citics_2019", "sws", "hsi");
  // A ChainMap's keys are the union of both maps' keys, so VALID_WINSORIZE_METHODS holds every
  // method name from either table, each once.
  py::object chain =
      m.attr("ChainMap")(m.attr("BATCH_WINSORIZE_METHODS"), m.attr("WINSORIZE_METHODS"));
  m.attr("VALID_WINSORIZE_METHODS") = py::set(chain.attr("keys")());

  sv::define_frame_helpers(m);
  sv::define_industry(m);
  sv::define_helpers(m);
  sv::define_preprocessors(m);
  sv::define_neutralization(m);
  sv::define_analyser_base(m);
  sv::define_ic(m);
  sv::define_quantile_return(m);
  sv::define_quantile_style(m);
  sv::define_factor_return(m);
  sv::define_engine(m);
  corvel::interop::present_module(m);
}
