// corvel.analysis.sorvane: what the parts of the module share.
//
// The module is the factor-testing pipeline: FactorSorvane runs
// preprocessing steps (each returning a new factor frame) and analysis steps
// (each returning a result object of corvel.analysis.merovin).  Every part
// reads the module's globals (brisol, pd, np, stats, the winsorising tables,
// the result classes, _lib) at call time, so replacing one of them on the
// module (a recording client in a test, say) takes effect at once.
#pragma once

#include "interop/interop.hpp"
#include "kernels/analysis/forward_returns.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace corvel::sorvane {

namespace py = pybind11;

inline constexpr const char* kModule = "corvel.analysis.sorvane";

// A global of the module, read at call time.
inline constexpr corvel::interop::ModuleGlobals global{kModule};
using interop::numpy;
using interop::pandas;
py::object brisol();

py::object builtin_object();
[[noreturn]] void raise_type_error(const py::handle& message);

// A 2-D float array of one of the two float types, as interop's reader reads
// it: in place when its strides allow it; arrays of any other dtype are
// converted to float64.
struct FloatMatrix {
  py::array array = py::reinterpret_borrow<py::array>(py::handle());  // keeps the data alive
  bool is32 = false;
  int64_t nrows = 0, ncols = 0, rs = 0, cs = 0;
  template <typename T>
  corvel::kernels::View2D<T> view() const {
    return {static_cast<const T*>(array.data()), nrows, ncols, rs, cs};
  }
  // fn(view) over the view of the matrix's own float type, the GIL released.
  template <typename Fn>
  void visit_released(Fn&& fn) const {
    if (is32) {
      auto v = view<float>();
      py::gil_scoped_release release;
      fn(v);
    } else {
      auto v = view<double>();
      py::gil_scoped_release release;
      fn(v);
    }
  }
};
// keep32: float32 input stays float32; otherwise everything becomes float64.
FloatMatrix float_matrix(const py::handle& values, bool keep32, const char* what);
// A frame's (or array's) values as a 2-D float matrix.
FloatMatrix frame_floats(const py::handle& frame, bool keep32, const char* what);

// A step's frame as numbers: the frame itself when every column is of
// numpy's float32 or float64; otherwise a new float64 frame on the same axes
// of its values read by interop's read_numbers (integers and booleans,
// nullable and Arrow-backed numbers and objects holding numbers, missing
// values NaN), or TypeError "{what} must hold numbers, got dtype ...".
py::object numeric_frame(const py::object& df, const char* what);
// The float type of a frame's values: float32 when every column is of
// float32, float64 otherwise.
py::dtype float_dtype(const py::handle& df);

// The periods of a step as a list of ints >= 1; ValueError otherwise.
std::vector<int64_t> checked_periods(const py::handle& periods);
// "P_{}".format(p) for each p.
py::str period_field(const py::handle& p);

// A quantile count: an int >= 1; ValueError otherwise.
int64_t checked_quantile(const py::handle& quantile);

// Module parts, registered in the module's source order.
void define_frame_helpers(py::module_& m);
void define_industry(py::module_& m);
void define_helpers(py::module_& m);
void define_preprocessors(py::module_& m);
void define_neutralization(py::module_& m);
void define_analyser_base(py::module_& m);
void define_ic(py::module_& m);
void define_quantile_return(py::module_& m);
void define_quantile_style(py::module_& m);
void define_factor_return(py::module_& m);
void define_engine(py::module_& m);

// _validate_data_frame(df, name)
void validate_data_frame(const py::handle& df, const py::handle& name);
// The close prices behind a returns frame that the engine loaded for
// returns='daily' (one row more than the returns: the close before their
// first date), or None for any other frame.
py::object daily_closes(const py::handle& returns);
// Whether `f` is a correlation function made by _get_ic_func; if so, `rank`
// tells which correlation it computes.
bool is_own_ic_func(const py::handle& f, bool& rank);

}  // namespace corvel::sorvane
