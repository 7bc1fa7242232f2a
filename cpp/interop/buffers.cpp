#include "interop/buffers.hpp"

#include "interop/messages.hpp"

namespace corvel::interop {

F64Vector as_f64_vector(const py::handle& obj, const char* what) {
  F64Vector v;
  v.array = F64Array::ensure(obj);
  if (!v.array) {
    PyErr_Clear();
    raise_value_error("{} must be convertible to a float64 array", py::str(what));
  }
  if (v.array.ndim() != 1) {
    raise_value_error("{} must be one-dimensional, got {} dimensions", py::str(what),
                      v.array.ndim());
  }
  v.data = v.array.data();
  v.size = static_cast<int64_t>(v.array.shape(0));
  return v;
}

static F64Matrix wrap_matrix(F64FArray arr, const char* what) {
  if (!arr) {
    PyErr_Clear();
    raise_value_error("{} must be convertible to a float64 array", py::str(what));
  }
  if (arr.ndim() != 2) {
    raise_value_error("{} must be two-dimensional, got {} dimensions", py::str(what), arr.ndim());
  }
  F64Matrix m;
  m.nrows = static_cast<int64_t>(arr.shape(0));
  m.ncols = static_cast<int64_t>(arr.shape(1));
  m.data = arr.data();
  m.array = std::move(arr);
  return m;
}

F64Matrix frame_values(const py::handle& frame) {
  py::object values = frame.attr("to_numpy")(py::arg("dtype") = "float64");
  return wrap_matrix(F64FArray::ensure(values), "frame values");
}

F64Matrix as_f64_matrix(const py::handle& array2d, const char* what) {
  return wrap_matrix(F64FArray::ensure(array2d), what);
}

py::array_t<double> new_f64(int64_t n) {
  if (n < 0) n = 0;
  return py::array_t<double>(static_cast<py::ssize_t>(n));
}

py::array_t<double, py::array::f_style> new_f64_matrix(int64_t nrows, int64_t ncols, double fill) {
  if (nrows < 0) nrows = 0;
  if (ncols < 0) ncols = 0;
  py::array_t<double, py::array::f_style> out(
      {static_cast<py::ssize_t>(nrows), static_cast<py::ssize_t>(ncols)});
  double* p = out.mutable_data();
  const int64_t total = nrows * ncols;
  for (int64_t i = 0; i < total; ++i) p[i] = fill;
  return out;
}

py::object make_frame(const py::handle& values, const py::handle& index,
                      const py::handle& columns) {
  py::object pd = py::module_::import("pandas");
  return pd.attr("DataFrame")(values, py::arg("index") = index, py::arg("columns") = columns,
                              py::arg("copy") = false);
}

LabelCodes encode_labels(const py::handle& labels) {
  py::object pd = py::module_::import("pandas");
  py::tuple res = pd.attr("factorize")(labels, py::arg("use_na_sentinel") = true);
  auto codes = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(res[0]);
  LabelCodes out;
  out.codes.assign(codes.data(), codes.data() + codes.size());
  out.uniques = res[1];
  out.n_unique = static_cast<int64_t>(py::len(out.uniques));
  return out;
}

int64_t as_index(const py::handle& value, const char* what) {
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    raise_value_error("{} must be an integer, got {!r}", py::str(what), value);
  }
  Py_ssize_t v = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(v);
}

}  // namespace corvel::interop
