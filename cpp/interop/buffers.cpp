/*
 * Implements the result builders and argument checks declared in buffers.hpp: a filled
 * column-major float64 matrix, pandas wrappers that pass copy=False, label factorization into
 * codes, and checked integer and flag conversions. plain_integer and as_index call
 * refuse_truth_value before converting, so a bool raises instead of counting as 0 or 1.
 */
#include "interop/buffers.hpp"

#include "interop/arrays.hpp"
#include "interop/messages.hpp"
#include "interop/pyobjects.hpp"

namespace corvel::interop {

py::array_t<double, py::array::f_style> new_f64_matrix(int64_t nrows, int64_t ncols, double fill) {
  if (nrows < 0) nrows = 0;
  if (ncols < 0) ncols = 0;
  py::array_t<double, py::array::f_style> out(
      {static_cast<py::ssize_t>(nrows), static_cast<py::ssize_t>(ncols)});
  double* p = out.mutable_data();
  // Sizes are clamped to 0 first, so total is never negative; e.g. 3 x 2 gives 6 cells, all set to
  // fill, so layout order does not matter here.
  const int64_t total = nrows * ncols;
  for (int64_t i = 0; i < total; ++i) p[i] = fill;
  return out;
}

py::object make_frame(const py::handle& values, const py::handle& index,
                      const py::handle& columns) {
  return pandas().attr("DataFrame")(values, py::arg("index") = index, py::arg("columns") = columns,
                                    py::arg("copy") = false);
}

py::object make_series(const py::handle& values, const py::handle& index, const py::handle& name) {
  return pandas().attr("Series")(values, py::arg("index") = index, py::arg("name") = name,
                                 py::arg("copy") = false);
}

LabelCodes encode_labels(const py::handle& labels) {
  // With use_na_sentinel, missing labels get code -1 and stay out of uniques, so n_unique counts
  // only real labels.
  py::tuple res = pandas().attr("factorize")(labels, py::arg("use_na_sentinel") = true);
  LabelCodes out;
  out.codes = i64_values(res[0], "label codes");
  out.uniques = res[1];
  out.n_unique = static_cast<int64_t>(py::len(out.uniques));
  return out;
}

void refuse_truth_value(const py::handle& value, const char* what, const char* expected) {
  if (is_truth_value(value)) {
    raise_value_error("{} must be {}, got {!r}", py::str(what), py::str(expected), value);
  }
}

py::object plain_integer(const py::handle& value, const char* what, const char* expected) {
  // An exact int returns at once; bool is a subclass, not exact, so it still reaches the
  // truth-value check.
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  refuse_truth_value(value, what, expected);
  // Values with no __index__ come back unchanged for the caller's own checks.
  if (!PyIndex_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  PyObject* r = PyNumber_Index(value.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

int64_t as_index(const py::handle& value, const char* what) {
  refuse_truth_value(value, what);
  if (!PyIndex_Check(value.ptr())) {
    raise_value_error("{} must be an integer, got {!r}", py::str(what), value);
  }
  Py_ssize_t v = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
  // A result of -1 is also a valid index; only a pending error marks failure, such as overflow
  // past Py_ssize_t.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(v);
}

bool as_flag(const py::handle& value, const char* what, const py::handle& error) {
  if (!is_truth_value(value)) {
    raise(error, format("{}: expect True or False, got {!r}", py::str(what), value));
  }
  return truthy(value);
}

}  // namespace corvel::interop
