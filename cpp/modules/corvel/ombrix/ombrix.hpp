// The parts of corvel.ombrix and what they share:
//   module.cpp    the module's surface
//   frames.cpp    frames <-> the cross-sectional kernels' strided views
//   nodes.cpp     the node classes and the builders' node factory
//   ranking.cpp   rank, scale, demean, zscore, quantile, top and bottom
//   industry.cpp  industry_neutralize and fillna
//   fits.cpp      regression and symmetric_orth
//   docs.cpp      help texts
// Each operator is a pair: a lower-case frame function working on frames and
// an upper-case factory (`*_FACTOR` below) that checks its arguments and
// returns a node binding the frame function.
#pragma once

#include "interop/interop.hpp"
#include "interop/result_blocks.hpp"
#include "kernels/cross_section/rows.hpp"

#include <cstdint>
#include <optional>

namespace corvel::ombrix {

namespace py = pybind11;
namespace kc = corvel::kernels;
using interop::numpy;
using interop::pandas;

inline constexpr interop::ModuleGlobals global{"corvel.ombrix"};

// ---- frames.cpp

// A frame's values as a strided float64 view (interop's array reader),
// holding them alive.
using FrameView = interop::Matrix<double>;

// The values of a frame of numbers (interop's read_numbers: any real dtype,
// booleans as 0 and 1, nullable and Arrow-backed numbers, objects holding
// numbers), or nothing for anything else (not a frame, or a column that holds
// no numbers), which goes to pandas instead.
std::optional<FrameView> native_frame(const py::handle& df);

// The values of a frame of numbers (as native_frame reads them) or of an
// array-like, as float64.
FrameView values_of(const py::handle& obj, const char* what);

// A frame of `values` with df's index and columns.
py::object frame_like(const py::handle& values, const py::handle& df);

// Runs a one-input row kernel over a frame into a new float64 frame.
template <typename MakeWorker>
py::object apply_rows(const py::handle& df, const FrameView& fv, MakeWorker make_worker) {
  auto out = interop::new_result_matrix(fv.nrows, fv.ncols);
  double* dst = out.mutable_data();
  {
    py::gil_scoped_release release;
    kc::for_each_row<double>({fv.view()}, dst, make_worker);
  }
  return frame_like(out, df);
}

bool equals(const py::handle& a, const char* b);

// A Python int or float as a double; nothing for anything else.
std::optional<double> plain_real(const py::handle& obj);

py::object multiply(const py::handle& a, const py::handle& b);

[[noreturn]] void raise_type_error(const py::handle& message);

// The frame with +/-inf read as missing, for the pandas route of the row
// statistics.
py::object without_infinities(const py::handle& df);

// ---- nodes.cpp

// func(*args, **kwargs) with a copy of kwargs (None: no keywords).
py::object call_with(const py::handle& func, const py::tuple& args, const py::handle& kwargs);

// UnaryOmbrixFactor(<the module's function func_name>, factor, *extra, **kwargs).
py::object unary_node(const char* func_name, const py::object& factor, py::tuple extra,
                      py::dict kwargs);

void define_classes(py::module_& m, const py::object& base);
void define_unary_class(py::module_& m);
void define_combined_class(py::module_& m);

// ---- ranking.cpp

py::object rank_frame(py::object df, py::kwargs kwargs);
py::object rank_factor(py::object factor, py::object method, py::object ascending);
py::object scale_frame(py::object df, py::object to);
py::object scale_factor(py::object factor, py::object to);
py::object demean_frame(py::object df);
py::object demean_factor(py::object factor);
py::object zscore_frame(py::object df);
py::object zscore_factor(py::object factor);
py::object cut_wrapper(py::object s, py::object bins, py::object labels);
// `own_cut` is the module's own cut_wrapper (see ranking.cpp).
py::object quantile_frame(py::object df, py::object bins, py::object ascending,
                          const py::object& own_cut);
py::object quantile_factor(py::object factor, py::object bins, py::object ascending);
py::object top_frame(py::object df, py::object threshold, py::object pct);
py::object bottom_frame(py::object df, py::object threshold, py::object pct);
py::object top_factor(py::object factor, py::object threshold, py::object pct);
py::object bottom_factor(py::object factor, py::object threshold, py::object pct);

// ---- industry.cpp

py::object industry_neutralize_frame(py::object df, py::object source);
py::object fillna_frame(py::object df, py::object source);
py::object industry_neutralize_factor(py::object factor, py::object source);
py::object fillna_factor(py::object factor, py::object source);

// While it lives, a node evaluating `func`: when that is the module's
// industry_neutralize, a date on which an industry has no value gives NaN
// there without a "Mean of empty slice" warning (the node's result is
// defined; the frame function called by itself warns as numpy's nanmean).
class QuietEmptyGroups {
 public:
  explicit QuietEmptyGroups(const py::handle& func);
  ~QuietEmptyGroups();
  QuietEmptyGroups(const QuietEmptyGroups&) = delete;
  QuietEmptyGroups& operator=(const QuietEmptyGroups&) = delete;

 private:
  bool was_;
};

// ---- fits.cpp

py::object regression_frame(py::object Y, py::args X, py::object add_const);
py::object regression_factor(py::object Y, py::args X, py::object add_const);
py::object symmetric_orth_frame(py::args dfs, py::kwargs kwargs);
py::object symmetric_orth_block(py::object df);
py::object symmetric_orth_factor(py::object X1, py::object X2, py::args X);

}  // namespace corvel::ombrix
