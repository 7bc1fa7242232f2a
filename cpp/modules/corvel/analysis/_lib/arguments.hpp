// Argument handling of the analysis kernels: binding positional and keyword
// arguments to parameter names, converting the integer and float scalars,
// and the kernels' array arguments as interop's reader reads them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "interop/arrays.hpp"
#include "kernels/common/views.hpp"

namespace corvel::analysis_lib {

namespace py = pybind11;
using corvel::kernels::View2D;

struct Param {
  const char* name;
  bool has_default = false;
  double default_value = 0.0;  // the only defaulted parameter is a float
};

struct Signature {
  const char* kernel;  // the name users call, used in every message
  std::vector<Param> params;
};

// Bind (args, kwargs) to the parameters the way a Python `def` would: wrong
// counts, missing arguments, an argument given twice or an unknown keyword
// raise TypeError naming the kernel. Defaults are filled in.
std::vector<py::object> bind_arguments(const Signature& sig, const py::args& args,
                                       const py::kwargs& kwargs);

// A 32-bit signed int parameter: a Python int as it is, anything else through
// its integer conversion (__int__, then __index__), so 5.9 gives 5 and True
// gives 1. No conversion: TypeError; outside the 32-bit range: OverflowError.
int32_t as_int32(const py::handle& value, const char* kernel, const char* name);

// A float parameter: a float as it is, anything else through float
// conversion; a non-number raises the interpreter's TypeError.
double as_double(const py::handle& value);

// Array parameters, read by interop::read_matrix<T> in place (read-only
// arrays too: the kernels never write their inputs):
//   ndarray_arg(name)  a numpy array (or subclass), else TypeError; then
//   buffer_arg()       winsorize_mad's `arr`: any object exporting a buffer
//                      (the exporter's own error when it exports none);
// both then checking two dimensions (ValueError naming the expected and the
// found count) and the element type in native byte order (ValueError naming
// the expected and the found type by their C names). `require_ndarray`
// checks an argument's type alone, so that every array argument's type is
// checked before any is read.
interop::Read ndarray_arg(const char* name);
interop::Read buffer_arg();
void require_ndarray(const py::handle& value, const char* name);

// Precondition failures: ValueError naming the argument.
[[noreturn]] void fail_argument(const char* kernel, const char* name, const py::str& why);
void require_at_least_one(int32_t value, const char* kernel, const char* name);
// `array` must have at least as many rows and columns as `bins`.
template <typename T>
void require_covers(const View2D<T>& array, const char* array_name, const View2D<T>& bins,
                    const char* bins_name, const char* kernel);

}  // namespace corvel::analysis_lib
