// Frames and arrays <-> contiguous C++ buffers.
//
// Inputs are read as contiguous float64 without ever writing into them
// (pandas hands out read-only views): a conversion copies only when the
// input is not already contiguous float64.  Results are allocated here and
// wrapped into numpy arrays / pandas frames without another copy.
//
// A frame's values are read column-major: column j (one instrument's series)
// is data + j * nrows.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace corvel::interop {

namespace py = pybind11;

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using F64FArray = py::array_t<double, py::array::f_style | py::array::forcecast>;

// A 1-D float64 view of any array-like (bools and integers are converted).
struct F64Vector {
  F64Array array;  // keeps the data alive
  const double* data = nullptr;
  int64_t size = 0;
};
F64Vector as_f64_vector(const py::handle& obj, const char* what = "array");

// A 2-D float64 column-major view of a frame's values (or a 2-D array).
struct F64Matrix {
  F64FArray array;
  const double* data = nullptr;
  int64_t nrows = 0;
  int64_t ncols = 0;
  const double* column(int64_t j) const { return data + j * nrows; }
};
F64Matrix frame_values(const py::handle& frame);
F64Matrix as_f64_matrix(const py::handle& array2d, const char* what = "array");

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
