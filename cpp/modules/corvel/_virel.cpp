// corvel._virel: the dynamic moving average kernels `virel` and `virel_array`.
//
// Inputs are any objects exporting a one-dimensional buffer of native 64-bit
// floats: numpy float64 arrays (read-only ones included, as pandas hands
// out), strided and reversed views, memoryviews, array.array('d'). They are
// read by interop's array reader, in place through their strides, and never
// written. The result is a new
// float64 array; the loop runs with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "interop/interop.hpp"
#include "kernels/virel/virel.hpp"

namespace py = pybind11;
using namespace corvel::interop;
using corvel::kernels::View1D;

namespace {

constexpr const char* kVirelDoc = R"doc(动态移动平均（固定权重）。

对序列做指数平滑：第一个值原样保留，之后每个值等于
(1 - alpha) * 前一个结果 + alpha * 当前输入。序列中出现 NaN 后，
其后的结果都是 NaN。

Parameters
----------
s : numpy.ndarray
    一维 float64 序列；可以是只读数组或带步长的视图，不会被修改
alpha : float
    当前输入的权重，不检查取值范围

Returns
-------
numpy.ndarray
    与 s 等长的新 float64 数组
)doc";

constexpr const char* kVirelArrayDoc = R"doc(动态移动平均（逐点权重）。

与 virel 相同的指数平滑，但每个位置使用自己的权重：第 i 个结果等于
(1 - alpha[i]) * 第 i-1 个结果 + alpha[i] * s[i]；alpha[0] 不会被使用。

Parameters
----------
s : numpy.ndarray
    一维 float64 序列；可以是只读数组或带步长的视图，不会被修改
alpha : numpy.ndarray
    一维 float64 权重序列，长度必须与 s 相同

Returns
-------
numpy.ndarray
    与 s 等长的新 float64 数组
)doc";

// A 1-D float64 buffer of any exporter, held while the kernel reads it.
Vector<double> series(const py::handle& obj, const char* func, const char* arg) {
  static constexpr ArrayMessages kMessages{
      {Error::kType, "{owner}() argument '{arg}' must be a 1-D float64 array, not {type}"},
      {Error::kValue, "{owner}() argument '{arg}' must be a 1-D float64 array: {error}"},
      {Error::kValue, "{owner}() argument '{arg}' must be 1-dimensional, got {ndim} dimensions"},
      {Error::kValue,
       "{owner}() argument '{arg}' must hold float64 values, got buffer format {format!r}"}};
  Read how;
  how.arg = arg;
  how.owner = func;
  how.from = From::kBuffer;
  how.elements = Elements::kExact;
  how.layout = Layout::kStrided;
  how.messages = &kMessages;
  return read_vector<double>(obj, how);
}

double as_weight(const py::handle& alpha) {
  const double a = PyFloat_AsDouble(alpha.ptr());
  if (a == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return a;
}

py::array_t<double> virel_impl(const py::object& s, const py::object& alpha) {
  const Vector<double> values = series(s, "virel", "s");
  const double a = as_weight(alpha);
  const int64_t n = values.size;
  py::array_t<double> result = new_f64(n);
  if (n == 0) return result;
  double* out = result.mutable_data();
  const View1D<double> in = values.view();
  {
    py::gil_scoped_release release;
    corvel::kernels::virel::smooth(in, n, a, out);
  }
  return result;
}

py::array_t<double> virel_array_impl(const py::object& s, const py::object& alpha) {
  const Vector<double> values = series(s, "virel_array", "s");
  const Vector<double> weights = series(alpha, "virel_array", "alpha");
  const int64_t n = values.size;
  bare_assert(weights.size == n);
  if (weights.size < n) {
    // Only reachable with assertions disabled: never read past the weights.
    raise(PyExc_ValueError,
          format("virel_array() needs one weight per element: {} values, {} weights", n,
                 weights.size));
  }
  py::array_t<double> result = new_f64(n);
  if (n == 0) return result;
  double* out = result.mutable_data();
  const View1D<double> in = values.view();
  const View1D<double> w = weights.view();
  {
    py::gil_scoped_release release;
    corvel::kernels::virel::smooth_each(in, w, n, out);
  }
  return result;
}

}  // namespace

PYBIND11_MODULE(_virel, m) {
  const corvel::interop::ModuleBody body(m);

  m.attr("np") = py::module_::import("numpy");
  m.def("virel", &virel_impl, py::arg("s"), py::arg("alpha"), kVirelDoc);
  m.def("virel_array", &virel_array_impl, py::arg("s"), py::arg("alpha"), kVirelArrayDoc);
  corvel::interop::present_module(m);
}
