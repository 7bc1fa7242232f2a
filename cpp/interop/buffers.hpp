// Results and labels: results are allocated here and wrapped into numpy
// arrays / pandas frames without another copy; labels become integer codes.
// (Inputs are read by arrays.hpp.)
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace corvel::interop {

namespace py = pybind11;

// New uninitialised results: a 1-D float64 array of n values (none for n < 0).
// Straight from numpy's C API and inline: the rolling kernels make one such
// result per call, so pybind11's general construction would weigh.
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
// Column-major (rows x cols), filled with `fill`.
py::array_t<double, py::array::f_style> new_f64_matrix(int64_t nrows, int64_t ncols, double fill);
inline double* mutable_data(py::array_t<double>& a) { return a.mutable_data(); }

// pandas.DataFrame(values, index=index, columns=columns, copy=False).
py::object make_frame(const py::handle& values, const py::handle& index, const py::handle& columns);

// Labels -> integer codes (pandas.factorize): missing labels get -1.
struct LabelCodes {
  std::vector<int64_t> codes;
  py::object uniques;
  int64_t n_unique = 0;
};
LabelCodes encode_labels(const py::handle& labels);

// Checked conversion of a Python integer argument (bools refused).
int64_t as_index(const py::handle& value, const char* what);

}  // namespace corvel::interop
