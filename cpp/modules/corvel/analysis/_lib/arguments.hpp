// Argument handling of the analysis kernels: binding positional and keyword
// arguments to parameter names, converting the integer and float scalars,
// and turning array arguments into strided views without copying them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "kernels/analysis/strided.hpp"

namespace corvel::analysis_lib {

namespace py = pybind11;
using corvel::kernels::analysis::View2D;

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

// Array parameters of the ndarray kernels. `require_ndarray` raises
// TypeError unless the object is a numpy array (or subclass);
// `array_view<T>` then checks two dimensions (ValueError naming the expected
// and the found count) and the element type in native byte order (ValueError
// naming the expected and the found type). Read-only arrays are accepted: the
// kernels never write their inputs.
void require_ndarray(const py::handle& value, const char* name);
template <typename T>
View2D<T> array_view(const py::handle& value, const char* name);

// A buffer exported by any object (winsorize_mad's `arr`), held for the life
// of this object. Same dimension and element-type checks as array_view.
template <typename T>
class BufferView {
 public:
  explicit BufferView(const py::handle& value);
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView();
  const View2D<T>& view() const { return view_; }

 private:
  void release();
  Py_buffer buffer_{};
  bool held_ = false;
  View2D<T> view_{};
};

// C name of an element type, as the messages show it ("double", "float").
template <typename T>
const char* type_name();

// Precondition failures: ValueError naming the argument.
[[noreturn]] void fail_argument(const char* kernel, const char* name, const py::str& why);
void require_at_least_one(int32_t value, const char* kernel, const char* name);
// `array` must have at least as many rows and columns as `bins`.
template <typename T>
void require_covers(const View2D<T>& array, const char* array_name, const View2D<T>& bins,
                    const char* bins_name, const char* kernel);

}  // namespace corvel::analysis_lib
