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

// One input series: a 1-D numpy array over the caller's data (interop's
// numeric read: bool, integer or float elements; `is_f64` when float64
// already, so that float results need no cast back).  The float64 series the
// engine passes are taken by interop::plain_f64_vector before any of this.
using Series = interop::NumericArray;

Series read_series(const py::handle& obj, const char* kernel, const char* param);

// A contiguous vector of T over the series (a copy only when the layout or the
// element type differs).
template <typename T>
interop::Vector<T> as_typed(const Series& s) {
  static constexpr interop::ArrayMessages kMessages{
      {interop::Error::kType, "cannot convert the series to a numeric array"}, {}, {}, {}};
  interop::Read how;
  how.arg = "series";
  how.messages = &kMessages;
  return interop::contiguous<T>(s, how);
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
