// corvel._virel: the dynamic moving average kernels `virel` and `virel_array`.
//
// Inputs are any objects exporting a one-dimensional buffer of native 64-bit
// floats: numpy float64 arrays (read-only ones included, as pandas hands
// out), strided and reversed views, memoryviews, array.array('d'). They are
// read in place through their strides and never written. The result is a new
// float64 array; the loop runs with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "interop/interop.hpp"
#include "kernels/virel/virel.hpp"

namespace py = pybind11;
using namespace corvel::interop;
using corvel::kernels::virel::StridedF64;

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

bool is_native_f64_format(const char* fmt) {
  if (fmt == nullptr) return false;  // unformatted bytes
  if (std::strcmp(fmt, "d") == 0 || std::strcmp(fmt, "@d") == 0 || std::strcmp(fmt, "=d") == 0) {
    return true;
  }
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  const bool little = first == 1;
  return std::strcmp(fmt, little ? "<d" : ">d") == 0 || (!little && std::strcmp(fmt, "!d") == 0);
}

// A held buffer view of a 1-D float64 series, released on destruction.
class F64Series {
 public:
  F64Series(const py::handle& obj, const char* func, const char* arg) {
    if (!PyObject_CheckBuffer(obj.ptr())) {
      raise(PyExc_TypeError, format("{}() argument '{}' must be a 1-D float64 array, not {}", func,
                                    arg, py::type::handle_of(obj).attr("__name__")));
    }
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      // The exporter cannot describe itself as a strided buffer.
      py::error_already_set err;
      raise(PyExc_ValueError,
            format("{}() argument '{}' must be a 1-D float64 array: {}", func, arg, err.value()));
    }
    held_ = true;
    if (view_.ndim != 1) {
      release();
      raise(PyExc_ValueError, format("{}() argument '{}' must be 1-dimensional, got {} dimensions",
                                     func, arg, view_.ndim));
    }
    if (view_.itemsize != static_cast<Py_ssize_t>(sizeof(double)) ||
        !is_native_f64_format(view_.format)) {
      const std::string fmt = view_.format ? view_.format : "B";
      release();
      raise(PyExc_ValueError,
            format("{}() argument '{}' must hold float64 values, got buffer format {!r}", func, arg,
                   fmt));
    }
    size_ = static_cast<int64_t>(view_.shape[0]);
    stride_ = view_.strides ? static_cast<int64_t>(view_.strides[0])
                            : static_cast<int64_t>(sizeof(double));
  }
  F64Series(const F64Series&) = delete;
  F64Series& operator=(const F64Series&) = delete;
  ~F64Series() { release(); }

  int64_t size() const { return size_; }
  StridedF64 strided() const { return StridedF64{static_cast<const char*>(view_.buf), stride_}; }

 private:
  // A constructor that throws runs no destructor: checks release first.
  void release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
  }

  Py_buffer view_{};
  bool held_ = false;
  int64_t size_ = 0;
  int64_t stride_ = 0;
};

double as_weight(const py::handle& alpha) {
  const double a = PyFloat_AsDouble(alpha.ptr());
  if (a == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return a;
}

py::array_t<double> virel_impl(const py::object& s, const py::object& alpha) {
  F64Series series(s, "virel", "s");
  const double a = as_weight(alpha);
  const int64_t n = series.size();
  py::array_t<double> result = new_f64(n);
  if (n == 0) return result;
  double* out = result.mutable_data();
  const StridedF64 in = series.strided();
  {
    py::gil_scoped_release release;
    corvel::kernels::virel::smooth(in, n, a, out);
  }
  return result;
}

py::array_t<double> virel_array_impl(const py::object& s, const py::object& alpha) {
  F64Series series(s, "virel_array", "s");
  F64Series weights(alpha, "virel_array", "alpha");
  const int64_t n = series.size();
  bare_assert(weights.size() == n);
  if (weights.size() < n) {
    // Only reachable with assertions disabled: never read past the weights.
    raise(PyExc_ValueError,
          format("virel_array() needs one weight per element: {} values, {} weights", n,
                 weights.size()));
  }
  py::array_t<double> result = new_f64(n);
  if (n == 0) return result;
  double* out = result.mutable_data();
  const StridedF64 in = series.strided();
  const StridedF64 w = weights.strided();
  {
    py::gil_scoped_release release;
    corvel::kernels::virel::smooth_each(in, w, n, out);
  }
  return result;
}

}  // namespace

PYBIND11_MODULE(_virel, m) {
  py::options options;
  options.disable_function_signatures();

  m.attr("np") = py::module_::import("numpy");
  m.def("virel", &virel_impl, py::arg("s"), py::arg("alpha"), kVirelDoc);
  m.def("virel_array", &virel_array_impl, py::arg("s"), py::arg("alpha"), kVirelArrayDoc);
  corvel::interop::present_module(m);
}
