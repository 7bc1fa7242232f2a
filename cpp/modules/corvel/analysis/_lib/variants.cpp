#include "variants.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "docs.hpp"
#include "interop/interop.hpp"
#include "kernels/analysis/strided.hpp"
#include "kernels/analysis/winsorize.hpp"

namespace corvel::analysis_lib {

namespace ka = corvel::kernels::analysis;
using ka::MutableView2D;

namespace {

// ------------------------------------------------------------------ results

// A new (rows x cols) array of T; column-major when `column_major`.
template <typename T>
py::array new_matrix(int64_t rows, int64_t cols, bool column_major) {
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows),
                                       static_cast<py::ssize_t>(cols)};
  if (column_major) return py::array_t<T, py::array::f_style>(shape);
  return py::array_t<T, py::array::c_style>(shape);
}

template <typename T>
MutableView2D<T> mutable_view(py::array& arr) {
  MutableView2D<T> v;
  v.base = static_cast<char*>(arr.mutable_data());
  v.rows = static_cast<int64_t>(arr.shape(0));
  v.cols = static_cast<int64_t>(arr.shape(1));
  v.row_stride = static_cast<int64_t>(arr.strides(0));
  v.col_stride = static_cast<int64_t>(arr.strides(1));
  return v;
}

// ------------------------------------------------------------ winsorize_mad

const Signature kWinsorizeMadSig{"winsorize_mad", {{"arr"}, {"n", true, 4.449}}};

template <typename T>
py::object winsorize_mad(const py::args& args, const py::kwargs& kwargs) {
  const std::vector<py::object> a = bind_arguments(kWinsorizeMadSig, args, kwargs);
  const BufferView<T> buffer(a[0]);
  const double n = as_double(a[1]);
  const ka::View2D<T>& in = buffer.view();
  // The result follows the input's layout, so a frame's column-major values
  // give a column-major result.
  py::array result = new_matrix<T>(in.rows, in.cols, !in.rows_are_near());
  const MutableView2D<T> out = mutable_view<T>(result);
  std::vector<double> scratch(static_cast<size_t>(in.cols));
  {
    py::gil_scoped_release release;
    ka::winsorize_mad_rows<T>(in, n, out, scratch.data());
  }
  return result;
}

}  // namespace

const std::vector<KernelEntry>& kernel_entries() {
  static const std::vector<KernelEntry> entries{
      {&kWinsorizeMadSig, &winsorize_mad<double>, &winsorize_mad<float>, docs::kWinsorizeMad,
       "(arr, n=4.449)"},
  };
  return entries;
}

}  // namespace corvel::analysis_lib
