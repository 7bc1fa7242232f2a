// Shared helpers of the module's parts: globals read at call time, float
// matrices over numpy buffers (read by interop's reader), argument checks.
#include "sorvane.hpp"

#include <type_traits>

namespace corvel::sorvane {

using namespace corvel::interop;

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

namespace {

// True when every column of the frame is of numpy's float32 or float64 (of
// float32 only, when `only32`).
bool float_columns(const py::handle& df, bool only32) {
  const py::dtype f32 = py::dtype::of<float>(), f64 = py::dtype::of<double>();
  py::list dtypes = df.attr("dtypes").attr("tolist")();
  PyObject* last = nullptr;
  for (py::handle d : dtypes) {
    if (d.ptr() == last) continue;
    last = d.ptr();
    if (!py::isinstance<py::dtype>(d)) return false;
    const auto dt = py::reinterpret_borrow<py::dtype>(d);
    if (!dt.equal(f32) && (only32 || !dt.equal(f64))) return false;
  }
  return true;
}

}  // namespace

py::object numeric_frame(const py::object& df, const char* what) {
  if (!is_frame(df) || float_columns(df, false)) return df;
  const Matrix<double> m = require_numbers(df, what, true);
  // the values read as numbers are a new array (a conversion of every other dtype)
  return make_frame(m.owner, df.attr("index"), df.attr("columns"));
}

py::dtype float_dtype(const py::handle& df) {
  if (is_frame(df) && py::len(df.attr("columns")) > 0 && float_columns(df, true)) {
    return py::dtype::of<float>();
  }
  return py::dtype::of<double>();
}

namespace {

// An integer >= 1, or -1 for anything else: non-integers, and truth values,
// which would count as 1 (a period "P_True") or 0.
int64_t positive_int(const py::handle& v) {
  if (is_truth_value(v) || !PyIndex_Check(v.ptr())) return -1;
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
