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

bool plain_f64_series(const py::handle& obj, const double*& data, int64_t& size) {
  const auto& api = py::detail::npy_api::get();
  if (!api.PyArray_Check_(obj.ptr())) return false;
  const auto* a = py::detail::array_proxy(obj.ptr());
  // Aligned, C-contiguous, native byte order (NPY_ARRAY_NOTSWAPPED).
  constexpr int kNotSwapped = 0x0200;
  constexpr int kNeeded = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                          py::detail::npy_api::NPY_ARRAY_ALIGNED_ | kNotSwapped;
  if (a->nd != 1 || (a->flags & kNeeded) != kNeeded) return false;
  if (py::detail::array_descriptor_proxy(a->descr)->type_num != py::detail::npy_api::NPY_DOUBLE_)
    return false;
  data = reinterpret_cast<const double*>(a->data);
  size = static_cast<int64_t>(a->dimensions[0]);
  return true;
}

py::array_t<double> new_f64_result(int64_t m) {
  const auto& api = py::detail::npy_api::get();
  const Py_intptr_t dim = static_cast<Py_intptr_t>(m);
  // PyArray_NewFromDescr takes over the descriptor's reference.
  PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
  if (descr == nullptr) throw py::error_already_set();
  PyObject* a =
      api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, &dim, nullptr, nullptr, 0, nullptr);
  if (a == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array_t<double>>(a);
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
