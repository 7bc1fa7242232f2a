// corvel.ombrix: cross-sectional factor nodes and operators.
//
// A cross-sectional node's value for an instrument on a date depends on the
// whole cross-section of that date.  The engine evaluates such a node frame by
// frame: it computes the sub-factors' date x instrument frames, masks them
// with the universe and calls the node's `execute`, which applies a frame
// function.  Each operator is a pair: a lower-case frame function working on
// frames and an upper-case factory that checks its arguments and returns a
// node binding the frame function.
//
// The frame functions run their per-date work in the kernels of
// kernels/cross_section over the frames' float64 values, with the GIL
// released.  The parts are listed in ombrix.hpp.  Inputs that are not plain numeric frames (or
// keyword arguments the kernels do not take) go to the equivalent pandas expression, so that
// pandas' own behaviour and errors stand for them.
#include "docs.hpp"
#include "interop/result_blocks.hpp"
#include "ombrix.hpp"

namespace corvel::ombrix {
namespace {

void import_names(py::module_& m) {
  corvel::interop::import_modules(m, {{"np", "numpy"}, {"pd", "pandas"}});
  corvel::interop::from_import(m, "collections", {"defaultdict"});
  corvel::interop::from_import(m, "functools", {"partial"});
  corvel::interop::from_import(m, "corvel.interface", {"AbstractFactor"});

  interop::set_all(
      m, {"RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
          "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA", "SYMMETRIC_ORTH"});
}

// rank, scale, demean, zscore, quantile, top, bottom and industry_neutralize:
// the unary operators, each frame function followed by its factory.
void define_unary_operators(py::module_& m) {
  m.def("rank", &rank_frame, py::arg("df"), docs::rank_frame());
  m.def("RANK", &rank_factor, py::arg("factor"), py::arg("method") = "average",
        py::arg("ascending") = true, docs::rank_factor());
  m.def("scale", &scale_frame, py::arg("df"), py::arg("to") = 1, docs::scale_frame());
  m.def("SCALE", &scale_factor, py::arg("factor"), py::arg("to") = 1, docs::scale_factor());
  m.def("demean", &demean_frame, py::arg("df"), docs::demean_frame());
  m.def("DEMEAN", &demean_factor, py::arg("factor"), docs::demean_factor());
  m.def("zscore", &zscore_frame, py::arg("df"), docs::zscore_frame());
  m.def("CS_ZSCORE", &zscore_factor, py::arg("factor"), docs::zscore_factor());
  m.def("cut_wrapper", &cut_wrapper, py::arg("s"), py::arg("bins"), py::arg("labels"));
  // quantile keeps the module's own cut_wrapper (presented) to compare with.
  corvel::interop::present_module(m);
  m.def(
      "quantile",
      [own_cut = py::object(m.attr("cut_wrapper"))](py::object df, py::object bins,
                                                    py::object ascending) {
        return quantile_frame(df, bins, ascending, own_cut);
      },
      py::arg("df"), py::arg("bins") = 5, py::arg("ascending") = true, docs::quantile_frame());
  m.def("QUANTILE", &quantile_factor, py::arg("factor"), py::arg("bins") = 5,
        py::arg("ascending") = true, docs::quantile_factor());
  m.def("top", &top_frame, py::arg("df"), py::arg("threshold") = 50, py::arg("pct") = false,
        docs::top_frame());
  m.def("bottom", &bottom_frame, py::arg("df"), py::arg("threshold") = 50, py::arg("pct") = false,
        docs::bottom_frame());
  m.def("TOP", &top_factor, py::arg("factor"), py::arg("threshold") = 50, py::arg("pct") = false,
        docs::top_factor());
  m.def("BOTTOM", &bottom_factor, py::arg("factor"), py::arg("threshold") = 50,
        py::arg("pct") = false, docs::bottom_factor());
  m.def("industry_neutralize", &industry_neutralize_frame, py::arg("df"),
        py::arg("source") = "citics_2019", docs::industry_neutralize_frame());
  m.def("INDUSTRY_NEUTRALIZE", &industry_neutralize_factor, py::arg("factor"),
        py::arg("source") = "citics_2019", docs::industry_neutralize_factor());
}

// regression, fillna and symmetric_orth, after the combined node class.
void define_remaining_operators(py::module_& m) {
  m.def("regression", &regression_frame, py::arg("Y"), py::kw_only(), py::arg("add_const") = true,
        docs::regression_frame());
  m.def("CS_REGRESSION_RESIDUAL", &regression_factor, py::arg("Y"), py::kw_only(),
        py::arg("add_const") = true, docs::regression_factor());
  m.def("fillna", &fillna_frame, py::arg("df"), py::arg("source") = "citics_2019",
        docs::fillna_frame());
  m.def("CS_FILLNA", &fillna_factor, py::arg("factor"), py::arg("source") = "citics_2019",
        docs::fillna_factor());
  m.def("_symmetric_orth", &symmetric_orth_block, py::arg("df"));
  m.def("symmetric_orth", &symmetric_orth_frame);
  m.def("SYMMETRIC_ORTH", &symmetric_orth_factor, py::arg("X1"), py::arg("X2"),
        docs::symmetric_orth_factor());
}

// The memory kept for the results of evaluations (interop/result_blocks.hpp):
// its state, and the smallest result that uses it when min_bytes is given.
py::dict result_blocks_state(py::object min_bytes) {
  auto& pool = corvel::interop::result_blocks();
  if (!min_bytes.is_none()) {
    pool.set_min_bytes(static_cast<size_t>(corvel::interop::as_index(min_bytes, "min_bytes")));
  }
  const auto s = pool.stats(false);
  py::dict d;
  d["open"] = s.open;
  d["kept_blocks"] = s.kept_blocks;
  d["kept_bytes"] = s.kept_bytes;
  d["idle_limit"] = s.idle_limit;
  d["keep"] = s.keep;
  d["fresh"] = s.fresh;
  d["reused"] = s.reused;
  d["min_bytes"] = pool.min_bytes();
  return d;
}

}  // namespace
}  // namespace corvel::ombrix

PYBIND11_MODULE(ombrix, m) {
  using namespace corvel::ombrix;
  const corvel::interop::ModuleBody body(m);

  import_names(m);
  define_classes(m, m.attr("AbstractFactor"));
  define_unary_class(m);
  define_unary_operators(m);
  define_combined_class(m);
  define_remaining_operators(m);
  corvel::interop::publish_result_blocks(m);
  m.def("_result_blocks", &result_blocks_state, py::arg("min_bytes") = py::none());
  corvel::interop::present_module(m);
}
