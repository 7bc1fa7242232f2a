// Shared helpers of the module's parts: globals read at call time, float
// matrices over numpy buffers (read by interop's reader), argument checks.
#include "sorvane.hpp"

#include <type_traits>

namespace corvel::sorvane {

using namespace corvel::interop;

py::module_ pandas() { return py::module_::import("pandas"); }
py::module_ numpy() { return py::module_::import("numpy"); }
py::object brisol() { return global("brisol"); }

py::object builtin_object() { return builtin("object"); }

void raise_type_error(const py::handle& message) { raise(PyExc_TypeError, message); }

namespace {

template <typename T>
FloatMatrix read_floats(const py::handle& values, const char* what) {
  const Matrix<T> m = read_matrix<T>(values, strided_values(what));
  FloatMatrix out;
  out.is32 = std::is_same_v<T, float>;
  out.nrows = m.nrows;
  out.ncols = m.ncols;
  out.rs = m.row_stride;
  out.cs = m.col_stride;
  out.array = py::reinterpret_borrow<py::array>(m.owner);
  return out;
}

}  // namespace

FloatMatrix float_matrix(const py::handle& values, bool keep32, const char* what) {
  if (keep32 && is_array_of<float>(values)) return read_floats<float>(values, what);
  return read_floats<double>(values, what);
}

FloatMatrix frame_floats(const py::handle& frame, bool keep32, const char* what) {
  return float_matrix(pandas_values(frame, nullptr), keep32, what);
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
