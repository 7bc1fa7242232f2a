// Results and labels: results are allocated here and wrapped into numpy
// arrays / pandas frames without another copy; labels become integer codes.
// (Inputs are read by arrays.hpp.)
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvel::interop {

namespace py = pybind11;

// New results, made here and handed to Python without another copy (sizes
// below 0 count as 0):
//   new_f64(n)                      a 1-D float64 array, not initialised;
//   new_vector<T>(n)                a 1-D array of T, not initialised;
//   new_matrix<T>(rows, cols[, order]) a 2-D array of T in C (row-major,
//                                   the default) or Fortran (column-major)
//                                   order, not initialised;
//   new_f64_matrix(rows, cols, fill) column-major float64, every cell `fill`;
//   array_of(values)                a 1-D array holding a copy of the values;
//   make_frame / make_series        a pandas object over such an array, which
//                                   pandas takes as it is (copy=False).
// (Results of dates x instruments that an evaluation keeps come from
// result_blocks.hpp's pool.)
//
// new_f64 goes straight to numpy's C API and is inline: the rolling kernels
// make one such result per call, so pybind11's general construction would
// weigh.
inline py::array_t<double> new_f64(int64_t n) {
  const auto& api = py::detail::npy_api::get();
  const Py_intptr_t dim = static_cast<Py_intptr_t>(n < 0 ? 0 : n);
  // PyArray_NewFromDescr takes over the descriptor's reference.
  PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
  if (descr == nullptr) throw py::error_already_set();
  PyObject* a =
      api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, &dim, nullptr, nullptr, 0, nullptr);
  if (a == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array_t<double>>(a);
}

template <typename T>
py::array_t<T> new_vector(int64_t n) {
  return py::array_t<T>(static_cast<py::ssize_t>(n < 0 ? 0 : n));
}

enum class Order : uint8_t { kC, kFortran };

template <typename T>
py::array_t<T> new_matrix(int64_t nrows, int64_t ncols, Order order = Order::kC) {
  const auto rows = static_cast<py::ssize_t>(nrows < 0 ? 0 : nrows);
  const auto cols = static_cast<py::ssize_t>(ncols < 0 ? 0 : ncols);
  constexpr auto size = static_cast<py::ssize_t>(sizeof(T));
  if (order == Order::kFortran) return py::array_t<T>({rows, cols}, {size, rows * size});
  return py::array_t<T>({rows, cols});
}

py::array_t<double, py::array::f_style> new_f64_matrix(int64_t nrows, int64_t ncols, double fill);

template <typename T>
py::array_t<T> array_of(const std::vector<T>& values) {
  py::array_t<T> out = new_vector<T>(static_cast<int64_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// pandas.DataFrame(values, index=index, columns=columns, copy=False).
py::object make_frame(const py::handle& values, const py::handle& index, const py::handle& columns);
// pandas.Series(values, index=index, name=name, copy=False).
py::object make_series(const py::handle& values, const py::handle& index, const py::handle& name);

// Labels -> integer codes (pandas.factorize): missing labels get -1.
struct LabelCodes {
  std::vector<int64_t> codes;
  py::object uniques;
  int64_t n_unique = 0;
};
LabelCodes encode_labels(const py::handle& labels);

// Checked conversion of a Python integer argument: anything else, truth
// values included, raises ValueError "WHAT must be an integer, got VALUE".
int64_t as_index(const py::handle& value, const char* what);

// A truth value (Python's bool or numpy's bool_, see is_truth_value) given
// where a count, a window, a lag or a number of bins is asked: True would
// count as 1 and False as 0 in silence.  Raises ValueError "WHAT must be
// EXPECTED, got VALUE" (VALUE as its repr); anything else passes.
void refuse_truth_value(const py::handle& value, const char* what,
                        const char* expected = "an integer");

// An integer of any kind (Python's int or a subclass, numpy's integers of
// any width and sign) as the Python int it stands for; truth values refused
// as refuse_truth_value says; anything else as it is, for the caller's own
// checks.  Nodes keep their windows, counts and lags in this form, so that
// their arithmetic (a shift, a comparison with a count) is Python's and
// cannot wrap around in a fixed width.
py::object plain_integer(const py::handle& value, const char* what,
                         const char* expected = "an integer");

// Checked reading of a flag argument: True or False, as Python's bool or
// numpy's bool_ (is_truth_value).  Anything else, whose truth would be taken
// in silence ('False' and 'no' are true, 0 and None false), raises `error`
// with "WHAT: expect True or False, got VALUE" (VALUE as its repr).
bool as_flag(const py::handle& value, const char* what,
             const py::handle& error = py::handle(PyExc_ValueError));

}  // namespace corvel::interop
