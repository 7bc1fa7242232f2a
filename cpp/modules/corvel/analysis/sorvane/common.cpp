// Shared helpers of the module's parts: globals read at call time, float
// matrices over numpy buffers, argument checks.
#include "sorvane.hpp"

namespace corvel::sorvane {

using namespace corvel::interop;

py::module_ pandas() { return py::module_::import("pandas"); }
py::module_ numpy() { return py::module_::import("numpy"); }
py::object brisol() { return global("brisol"); }

py::object builtin_object() { return py::module_::import("builtins").attr("object"); }

void raise_type_error(const py::handle& message) { raise(PyExc_TypeError, message); }

namespace {

// Strides in elements when they are whole and the data aligned; else -1.
bool element_strides(const py::array& arr, int64_t itemsize, int64_t& rs, int64_t& cs) {
  const auto s0 = static_cast<int64_t>(arr.strides(0));
  const auto s1 = static_cast<int64_t>(arr.strides(1));
  const auto addr = reinterpret_cast<std::uintptr_t>(arr.data());
  if (s0 % itemsize != 0 || s1 % itemsize != 0 ||
      addr % static_cast<std::uintptr_t>(itemsize) != 0) {
    return false;
  }
  rs = s0 / itemsize;
  cs = s1 / itemsize;
  return true;
}

}  // namespace

FloatMatrix float_matrix(const py::handle& values, bool keep32, const char* what) {
  py::object np = numpy();
  py::array arr = np.attr("asarray")(values);
  if (arr.ndim() != 2) {
    raise_value_error("{} must be two-dimensional, got {} dimensions", py::str(what), arr.ndim());
  }
  FloatMatrix out;
  const bool is32 = keep32 && arr.dtype().equal(py::dtype::of<float>());
  if (is32) {
    out.is32 = true;
  } else if (!arr.dtype().equal(py::dtype::of<double>())) {
    arr = np.attr("asarray")(arr, py::arg("dtype") = np.attr("float64"));
  }
  const int64_t itemsize = is32 ? 4 : 8;
  if (!element_strides(arr, itemsize, out.rs, out.cs)) {
    arr = np.attr("ascontiguousarray")(arr);
    element_strides(arr, itemsize, out.rs, out.cs);
  }
  out.nrows = static_cast<int64_t>(arr.shape(0));
  out.ncols = static_cast<int64_t>(arr.shape(1));
  out.array = std::move(arr);
  return out;
}

FloatMatrix frame_floats(const py::handle& frame, bool keep32, const char* what) {
  if (py::hasattr(frame, "to_numpy")) {
    return float_matrix(frame.attr("to_numpy")(), keep32, what);
  }
  return float_matrix(frame, keep32, what);
}

py::array_t<double> new_f64_2d(int64_t nrows, int64_t ncols) {
  return py::array_t<double>({static_cast<py::ssize_t>(std::max<int64_t>(nrows, 0)),
                              static_cast<py::ssize_t>(std::max<int64_t>(ncols, 0))});
}

py::array_t<float> new_f32_2d(int64_t nrows, int64_t ncols) {
  return py::array_t<float>({static_cast<py::ssize_t>(std::max<int64_t>(nrows, 0)),
                             static_cast<py::ssize_t>(std::max<int64_t>(ncols, 0))});
}

py::object new_frame(const py::handle& values, const py::handle& index, const py::handle& columns) {
  return pandas().attr("DataFrame")(values, py::arg("index") = index, py::arg("columns") = columns);
}

namespace {

// An integer >= 1 (non-integers refused), or -1.
int64_t positive_int(const py::handle& v) {
  if (!PyIndex_Check(v.ptr())) return -1;
  Py_ssize_t x = PyNumber_AsSsize_t(v.ptr(), nullptr);
  if (x == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return x >= 1 ? static_cast<int64_t>(x) : -1;
}

}  // namespace

std::vector<int64_t> checked_periods(const py::handle& periods) {
  std::vector<int64_t> out;
  if (PyList_Check(periods.ptr()) || PyTuple_Check(periods.ptr())) {
    for (py::handle p : periods) {
      const int64_t v = positive_int(p);
      if (v < 1) raise_value_error("periods: expect integers >= 1, got {!r}", periods);
      out.push_back(v);
    }
    return out;
  }
  const int64_t v = positive_int(periods);
  if (v < 1) raise_value_error("periods: expect integers >= 1, got {!r}", periods);
  out.push_back(v);
  return out;
}

py::str period_field(const py::handle& p) { return format("P_{}", p); }

int64_t checked_quantile(const py::handle& quantile) {
  const int64_t v = positive_int(quantile);
  if (v < 1) {
    raise_value_error("quantile: expect an integer >= 1, got {!r}", quantile);
  }
  return v;
}

}  // namespace corvel::sorvane
