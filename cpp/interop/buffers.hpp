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

// New uninitialised results.
py::array_t<double> new_f64(int64_t n);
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
