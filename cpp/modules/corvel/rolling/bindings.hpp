// The Python calling forms of the kernels of corvel.rolling and their native
// entry points, over the pure C++ kernels of kernels/rolling:
//   - kernel(series, window) and kernel(window, a, b);
//   - float, integer and boolean numpy arrays and pandas series as inputs,
//     never written, strided and read-only views accepted;
//   - the result dtypes of each operation (counts as integers, sums, products
//     and extremes in the series' own dtype, everything else float64);
//   - run_series/run_pair: the native entry points (kernels/engine/
//     native_kernel.hpp) that give the same values on float64 buffers.
// Templates, instantiated by the registry (registry.cpp).
#pragma once

#include "kernels/rolling/counting.hpp"
#include "kernels/rolling/moments.hpp"
#include "kernels/rolling/reductions.hpp"
#include "kernels/rolling/two_series.hpp"
#include "rolling.hpp"

#include <type_traits>

namespace corvel::rolling {

namespace kr = corvel::kernels::rolling;

// Calls f with a contiguous typed view of the series: bool, int64, uint64 or
// double (other integer widths widened, other floats converted to double).
template <typename F>
py::array with_typed(const Series& s, F&& f) {
  switch (s.kind) {
    case 'b': return f(as_typed<bool>(s));
    case 'i': return f(as_typed<int64_t>(s));
    case 'u': return f(as_typed<uint64_t>(s));
    default: break;
  }
  return f(as_typed<double>(s));
}

// ---- kernels with a float64 result over float64 values

using F64Kernel = void (*)(const double*, int64_t, int64_t, double*);
using F64PairKernel = void (*)(const double*, const double*, int64_t, int64_t, double*);

// Series shorter than this are computed without releasing the GIL: the
// work is then smaller than handing the GIL over and taking it back.
inline constexpr int64_t kReleaseFrom = 1024;

// fn() over a series of n values: with the GIL released from kReleaseFrom
// values on (every binding's one rule).
template <typename F>
void compute(int64_t n, F&& fn) {
  if (n < kReleaseFrom) {
    fn();
  } else {
    py::gil_scoped_release release;
    fn();
  }
}

inline py::array run_f64(F64Kernel kernel, const double* x, int64_t n, int64_t w) {
  const int64_t m = native::output_length(n, w);
  py::array_t<double> out = interop::new_f64(m);
  if (m > 0) {
    double* o = out.mutable_data();
    compute(n, [&] { kernel(x, n, w, o); });
  }
  return out;
}

template <F64Kernel K>
py::array f64_series(const char* name, const char* param, py::handle x, py::handle window) {
  const int64_t w = window_value(window, name);
  {
    const double* data = nullptr;
    int64_t n = 0;
    if (interop::plain_f64_vector(x, data, n)) return run_f64(K, data, n, w);
  }
  const Series s = read_series(x, name, param);
  const auto v = as_typed<double>(s);
  return run_f64(K, v.data, s.size, w);
}

template <F64PairKernel K>
py::array f64_pair(const char* name, const char* pa, const char* pb, py::handle window,
                   py::handle a, py::handle b) {
  const int64_t w = window_value(window, name);
  const Series sa = read_series(a, name, pa);
  const Series sb = read_series(b, name, pb);
  if (sa.size != sb.size) {
    interop::raise_value_error("{}: {} and {} must have the same length, got {} and {}", name, pa,
                               pb, sa.size, sb.size);
  }
  const auto va = as_typed<double>(sa);
  const auto vb = as_typed<double>(sb);
  const int64_t n = sa.size;
  const int64_t m = native::output_length(n, w);
  py::array_t<double> out = interop::new_f64(m);
  if (m > 0) {
    double* o = out.mutable_data();
    const double* pa_data = va.data;
    const double* pb_data = vb.data;
    compute(n, [&] { K(pa_data, pb_data, n, w, o); });
  }
  return out;
}

// ---- kernels with typed behaviour

// The typed kernels as function objects, so that one binding and one native
// entry point serve each of them whatever the element types.
#define CORVEL_TYPED_OP(Op, fn)                                                                    \
  struct Op {                                                                                      \
    template <typename T, typename O>                                                              \
    void operator()(const T* x, int64_t n, int64_t w, O* out) const {                              \
      kr::fn(x, n, w, out);                                                                        \
    }                                                                                              \
  }

CORVEL_TYPED_OP(CountOp, count);
CORVEL_TYPED_OP(TsRankOp, ts_rank);
CORVEL_TYPED_OP(ProductOp, product);
CORVEL_TYPED_OP(SumOp, sum);
CORVEL_TYPED_OP(TsMinOp, ts_min);
CORVEL_TYPED_OP(TsMaxOp, ts_max);
CORVEL_TYPED_OP(TsArgmaxOp, ts_argmax);
CORVEL_TYPED_OP(TsArgminOp, ts_argmin);

#undef CORVEL_TYPED_OP

// Runs `op` on the typed values into `out` (nothing for an empty result).
template <typename Op, typename Values, typename Out>
py::array run_typed(const Values& values, Out out, int64_t n, int64_t w, int64_t m) {
  if (m > 0) {
    auto* o = out.mutable_data();
    const auto* d = values.data;
    compute(n, [&] { Op{}(d, n, w, o); });
  }
  return out;
}

// One call of a single-series kernel: the checked window, the series, its
// length and the result's.
struct SeriesCall {
  int64_t w;
  Series s;
  int64_t n;
  int64_t m;

  SeriesCall(const char* name, const char* param, py::handle x, py::handle window)
      : w(window_value(window, name)),
        s(read_series(x, name, param)),
        n(s.size),
        m(native::output_length(n, w)) {}

  // Runs `op` on the typed values into a new result of element type Out.
  template <typename Op, typename Out, typename Values>
  py::array run(const Values& values) const {
    return run_typed<Op>(values, interop::new_vector<Out>(m), n, w, m);
  }
};

// A result of type Out whatever the series' type: count (int64), ts_rank,
// ts_argmax and ts_argmin (float64).
template <typename Out, typename Op>
py::array fixed_result(const char* name, const char* param, py::handle x, py::handle window) {
  const SeriesCall call(name, param, x, window);
  return with_typed(call.s, [&](auto v) -> py::array { return call.run<Op, Out>(v); });
}

// Sums and products: integers (and bools) give 64-bit integers of the
// series' signedness, floats their own dtype.
template <typename Op>
void f64_instance(const double* x, int64_t n, int64_t w, double* out);

template <typename Op>
py::array accumulate(const char* name, const char* param, py::handle x, py::handle window) {
  {
    const double* data = nullptr;
    int64_t n = 0;
    if (interop::plain_f64_vector(x, data, n)) {
      return run_f64(&f64_instance<Op>, data, n, window_value(window, name));
    }
  }
  const SeriesCall call(name, param, x, window);
  const Series& s = call.s;
  switch (s.kind) {
    case 'b':
      // A sum of bools counts them directly; a product multiplies them as 0 and 1.
      if constexpr (std::is_same_v<Op, SumOp>) {
        return call.run<Op, int64_t>(as_typed<bool>(s));
      } else {
        return call.run<Op, int64_t>(as_typed<int64_t>(s));
      }
    case 'i': return call.run<Op, int64_t>(as_typed<int64_t>(s));
    case 'u': return call.run<Op, uint64_t>(as_typed<uint64_t>(s));
    default: break;
  }
  py::array r = call.run<Op, double>(as_typed<double>(s));
  return s.is_f64 ? r : in_series_dtype(r, s);
}

// ts_min / ts_max: the series' own dtype.
template <typename Op>
py::array extreme(const char* name, const char* param, py::handle x, py::handle window) {
  const SeriesCall call(name, param, x, window);
  py::array r = with_typed(call.s, [&](auto v) -> py::array {
    return call.run<Op, std::remove_cv_t<std::remove_pointer_t<decltype(v.data)>>>(v);
  });
  return in_series_dtype(r, call.s);
}

// kurt(s, n): float64, except that the fixed values of windows 1 to 3 come in
// the series' own dtype.
inline py::array kurt_series(const char* name, const char* param, py::handle x, py::handle window) {
  const int64_t w = window_value(window, name);
  const Series s = read_series(x, name, param);
  const auto v = as_typed<double>(s);
  py::array r = run_f64(&kr::kurt, v.data, s.size, w);
  return (w <= 3 && !s.is_f64) ? in_series_dtype(r, s) : r;
}

// ---- native entry points

template <F64Kernel K>
int run_series(const double* const* inputs, int64_t n, int64_t w, double* out) {
  if (w < 1) return native::kBadWindow;
  if (n < 0) return native::kBadInput;
  if (n < w) return native::kOk;
  if (inputs == nullptr || inputs[0] == nullptr || out == nullptr) return native::kBadInput;
  K(inputs[0], n, w, out);
  return native::kOk;
}

template <F64PairKernel K>
int run_pair(const double* const* inputs, int64_t n, int64_t w, double* out) {
  if (w < 1) return native::kBadWindow;
  if (n < 0) return native::kBadInput;
  if (n < w) return native::kOk;
  if (inputs == nullptr || inputs[0] == nullptr || inputs[1] == nullptr || out == nullptr) {
    return native::kBadInput;
  }
  K(inputs[0], inputs[1], n, w, out);
  return native::kOk;
}

// The float64 instance of a typed kernel, with the single-series signature.
template <typename Op>
void f64_instance(const double* x, int64_t n, int64_t w, double* out) {
  Op{}(x, n, w, out);
}

}  // namespace corvel::rolling
