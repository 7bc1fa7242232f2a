// The parts of corvel.rolling and what they share:
//   module.cpp     the module's surface, in its published order
//   registry.cpp   the kernel registry: one row per kernel (its Python
//                  binding, native entry point, builder and aliases), which
//                  the module binds and publishes as _KERNELS
//   arguments.cpp  windows and series as the kernels take them
//   bindings.hpp   the Python calling forms and result dtypes of the kernels,
//                  and their native entry points (templates the registry
//                  instantiates)
//   nodes.cpp      RollingWindowFactor and CombinedRollingWindowFactor
//   docs.cpp       help texts
#pragma once

#include "interop/interop.hpp"

#include <cstdint>

namespace corvel::rolling {

namespace py = pybind11;
namespace native = corvel::native;

inline constexpr interop::ModuleGlobals global{"corvel.rolling"};

// ---- arguments.cpp

// The window as a count of values: integers of any kind (bools excepted) of at
// least 1; a window too large for 64 bits is simply longer than any series.
// `who` names the caller in the error.
int64_t window_value(const py::handle& window, const py::handle& who);
int64_t window_value(const py::handle& window, const char* kernel);

enum class Kind { kBool, kInt, kUInt, kFloat };

// One input series: a 1-D numpy array over the caller's data.
struct Series {
  py::array values;
  Kind kind = Kind::kFloat;
  bool is_f64 = true;  // float64 already: float results need no cast back
  int64_t size = 0;
};

Series read_series(const py::handle& obj, const char* kernel, const char* param);

// The common case read without numpy's general machinery: true, with the
// values and their count, when obj is a 1-D aligned C-contiguous float64
// ndarray in native byte order; false (nothing set) otherwise.
bool plain_f64_series(const py::handle& obj, const double*& data, int64_t& size);

// A new uninitialised 1-D float64 array of m values.
py::array_t<double> new_f64_result(int64_t m);

// A contiguous array of T over the series (a copy only when the layout or the
// element type differs).
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> as_typed(const Series& s) {
  using Typed = py::array_t<T, py::array::c_style | py::array::forcecast>;
  // Already contiguous T (the common case): taken as it is, without numpy's
  // general conversion machinery.
  if (Typed::check_(s.values)) return py::reinterpret_borrow<Typed>(s.values);
  auto t = Typed::ensure(s.values);
  if (!t) {
    interop::raise(PyExc_TypeError, py::str("cannot convert the series to a numeric array"));
  }
  return t;
}

// `result` in the series' own dtype.
py::array in_series_dtype(py::array result, const Series& s);

// ---- bindings.hpp

// How a kernel's Python function binds its arguments:
//   single series: (kernel name, series parameter name, series, window)
//   two series:    (kernel name, first and second parameter names, window, a, b)
using SeriesBinding = py::array (*)(const char*, const char*, py::handle, py::handle);
using PairBinding = py::array (*)(const char*, const char*, const char*, py::handle, py::handle,
                                  py::handle);

// ---- nodes.cpp

void define_rolling_window_factor(py::module_& m);
void define_combined_rolling_window_factor(py::module_& m);

// ---- registry.cpp

// Binds every kernel, builder and alias of the registry into `m` in the
// module's published order, with the node classes and EVERY where that order
// puts them, then publishes the registry as _KERNELS.
void define_kernels(py::module_& m);

}  // namespace corvel::rolling
