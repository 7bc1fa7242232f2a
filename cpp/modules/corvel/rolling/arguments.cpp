// Windows and series as the kernels of corvel.rolling take them.
#include "rolling.hpp"

#include <limits>

namespace corvel::rolling {

using namespace corvel::interop;

namespace {

[[noreturn]] void bad_window(const py::handle& who, const py::handle& window) {
  raise_value_error("{}: window must be a positive integer, got {!r}", who, window);
}

}  // namespace

int64_t window_value(const py::handle& window, const py::handle& who) {
  if (interop::is_truth_value(window) || !PyIndex_Check(window.ptr())) bad_window(who, window);
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(window.ptr()));
  if (!index) {
    PyErr_Clear();  // numpy's bool_ has an __index__ that refuses
    bad_window(who, window);
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return std::numeric_limits<int64_t>::max();
  if (overflow < 0 || v < 1) bad_window(who, window);
  return static_cast<int64_t>(v);
}

int64_t window_value(const py::handle& window, const char* kernel) {
  // A plain int is read directly (the kernel's name is formatted only for
  // an error).
  if (PyLong_CheckExact(window.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(window.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<int64_t>::max();
    if (overflow == 0 && v >= 1) return static_cast<int64_t>(v);
  }
  return window_value(window, py::str(kernel));
}

Series read_series(const py::handle& obj, const char* kernel, const char* param) {
  // A numpy array is read as it is; anything else goes through numpy.  Objects
  // holding numbers (a list of floats and None, for example) become float64.
  static constexpr ArrayMessages kMessages{
      {Error::kType, "{owner}: {arg} must be a numeric array, got {type}"},
      {},
      {Error::kValue, "{owner}: {arg} must be one-dimensional, got {ndim} dimensions"},
      {Error::kType, "{owner}: {arg} must be a numeric array, got dtype {dtype}"}};
  Read how;
  how.arg = param;
  how.owner = kernel;
  how.messages = &kMessages;
  return read_numeric(obj, 1, how);
}

py::array in_series_dtype(py::array result, const Series& s) {
  if (result.dtype().is(s.array.dtype())) return result;
  return result.attr("astype")(s.array.dtype());
}

}  // namespace corvel::rolling
