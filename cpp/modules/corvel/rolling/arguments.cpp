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
  if (PyBool_Check(window.ptr()) || !PyIndex_Check(window.ptr())) bad_window(who, window);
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
  return window_value(window, py::str(kernel));
}

Series read_series(const py::handle& obj, const char* kernel, const char* param) {
  // A numpy array is read as it is; anything else goes through numpy.
  py::array a = py::isinstance<py::array>(obj) ? py::reinterpret_borrow<py::array>(obj)
                                               : py::array::ensure(obj);
  if (!a) {
    raise(PyExc_TypeError, format("{}: {} must be a numeric array, got {}", kernel, param,
                                  py::str(py::type::handle_of(obj).attr("__name__"))));
  }
  if (a.ndim() != 1) {
    raise_value_error("{}: {} must be one-dimensional, got {} dimensions", kernel, param, a.ndim());
  }
  Series s;
  const char k = a.dtype().kind();
  switch (k) {
    case 'b': s.kind = Kind::kBool; break;
    case 'i': s.kind = Kind::kInt; break;
    case 'u': s.kind = Kind::kUInt; break;
    case 'f': s.kind = Kind::kFloat; break;
    case 'O': {
      // Objects holding numbers (a list of floats and None, for example).
      auto f = py::array_t<double, py::array::forcecast>::ensure(a);
      if (!f) {
        raise(PyExc_TypeError,
              format("{}: {} must be a numeric array, got dtype object", kernel, param));
      }
      a = f;
      s.kind = Kind::kFloat;
      break;
    }
    default:
      raise(PyExc_TypeError,
            format("{}: {} must be a numeric array, got dtype {}", kernel, param, a.dtype()));
  }
  s.is_f64 = s.kind == Kind::kFloat && a.dtype().is(py::dtype::of<double>());
  s.size = static_cast<int64_t>(a.shape(0));
  s.values = std::move(a);
  return s;
}

py::array in_series_dtype(py::array result, const Series& s) {
  if (result.dtype().is(s.values.dtype())) return result;
  return result.attr("astype")(s.values.dtype());
}

}  // namespace corvel::rolling
