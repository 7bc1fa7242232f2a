// corvel.rolling: the time-series (rolling-window) operators.
//
// A builder such as MA(factor, 20) returns a node that records a kernel, the
// window and the child nodes; the engine reads the node's `expr` pair and
// calls the kernel once per instrument on that instrument's series.  The node
// classes are built on corvel.interface.AbstractFactor; the kernels are the
// pure C++ kernels of cpp/kernels/rolling, bound with their Python calling
// forms and a native entry point each (kernels/engine/native_kernel.hpp) so
// the engine can call them on C++ buffers without Python objects.  Every
// kernel is one row of the registry (registry.cpp); the parts are listed in
// rolling.hpp.
#include "docs.hpp"
#include "rolling.hpp"

PYBIND11_MODULE(rolling, m) {
  namespace py = pybind11;
  using namespace corvel::rolling;
  const corvel::interop::ModuleBody body(m, docs::kModule);

  corvel::interop::from_import(m, "itertools", {"chain"});
  m.attr("np") = py::module_::import("numpy");
  py::module_ interface = py::module_::import("corvel.interface");
  m.attr("AbstractFactor") = interface.attr("AbstractFactor");
  m.attr("ShiftedFactor") = interface.attr("ShiftedFactor");
  m.attr("BinaryCombinedFactor") = interface.attr("BinaryCombinedFactor");
  corvel::interop::from_import(m, "corvel.utils", {"rolling_window"});

  corvel::interop::set_all(
      m, {"COUNT",         "TS_RANK",   "EVERY",       "PRODUCT", "COV",          "COVARIANCE",
          "TS_REGRESSION", "TS_ZSCORE", "TS_SKEW",     "TS_KURT", "AVEDEV",       "TS_ARGMAX",
          "TS_ARGMIN",     "CORR",      "CORRELATION", "MA",      "EMA",          "WMA",
          "SMA",           "STD",       "STDDEV",      "VAR",     "DECAY_LINEAR", "SLOPE",
          "SUM",           "TS_MIN",    "TS_MAX",      "HHV",     "LLV"});

  // Classes, kernels, builders and aliases, in the published order.
  define_kernels(m);
  corvel::interop::present_module(m);
}
