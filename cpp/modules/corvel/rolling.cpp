// corvel.rolling: the time-series (rolling-window) operators.
//
// A builder such as MA(factor, 20) returns a node that records a kernel, the
// window and the child nodes; the engine reads the node's `expr` pair and
// calls the kernel once per instrument on that instrument's series.  The node
// classes are built on corvel.interface.AbstractFactor; the kernels are the
// pure C++ kernels of cpp/kernels/rolling, bound here with:
//   - the Python calling forms kernel(series, window) and kernel(window, a, b);
//   - float, integer and boolean numpy arrays and pandas series as inputs,
//     never written, strided and read-only views accepted;
//   - the result dtypes of each operation (counts as integers, sums, products
//     and extremes in the series' own dtype, everything else float64);
//   - a native entry point per kernel (interop/native_kernel.hpp) so the
//     engine can call it on C++ buffers without Python objects.
#include "interop/interop.hpp"
#include "kernels/rolling/counting.hpp"
#include "kernels/rolling/moments.hpp"
#include "kernels/rolling/reductions.hpp"
#include "kernels/rolling/two_series.hpp"

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <type_traits>

namespace py = pybind11;
using namespace corvel::interop;
namespace kr = corvel::kernels::rolling;
namespace native = corvel::native;

namespace {

// Nodes and builders look this module up at call time, so attributes replaced on the live module
// take effect.
constexpr const char* kModule = "corvel.rolling";

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

[[noreturn]] void bad_window(const py::handle& who, const py::handle& window) {
  // Never returns: raise_value_error throws, which lets window_value use it as a bare exit.
  raise_value_error("{}: window must be a positive integer, got {!r}", who, window);
}

// The window as a count of values.  Integers of any kind (bools excepted)
// of at least 1; a window too large for 64 bits is simply longer than any
// series.
int64_t window_value(const py::handle& window, const py::handle& who) {
  // bool is an int subclass in Python, so it is refused explicitly. Anything with __index__ (numpy
  // integers included) passes on to PyNumber_Index.
  if (PyBool_Check(window.ptr()) || !PyIndex_Check(window.ptr())) bad_window(who, window);
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(window.ptr()));
  if (!index) {
    PyErr_Clear();  // numpy's bool_ has an __index__ that refuses
    bad_window(who, window);
  }
  int overflow = 0;
  // Overflow above 64 bits maps to INT64_MAX, e.g. 2**70 behaves as a window no series reaches.
  // Negative overflow, 0 or -5 are refused.
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // A -1 result is ambiguous; only with an error set is it a failure, which is rethrown.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return std::numeric_limits<int64_t>::max();
  if (overflow < 0 || v < 1) bad_window(who, window);
  return static_cast<int64_t>(v);
}

// Same check, with the kernel's name as the label in the error message.
int64_t window_value(const py::handle& window, const char* kernel) {
  return window_value(window, py::str(kernel));
}

// The numpy dtype kinds a series may have; each selects the typed view the kernels receive.
enum class Kind { kBool, kInt, kUInt, kFloat };

// One input series: a 1-D numpy array over the caller's data.
struct Series {
  // Holds the caller's array, or a float64 copy when the input had object dtype.
  py::array values;
  Kind kind = Kind::kFloat;
  bool is_f64 = true;  // float64 already: float results need no cast back
  int64_t size = 0;
};

// py::array::ensure turns lists, pandas series and arrays into an array without writing them.
// Dtype kinds other than the five handled, such as complex, strings or datetimes, are refused with
// TypeError.
Series read_series(const py::handle& obj, const char* kernel, const char* param) {
  py::array a = py::array::ensure(obj);
  if (!a) {
    raise(PyExc_TypeError, format("{}: {} must be a numeric array, got {}", kernel, param,
                                  py::str(py::type::handle_of(obj).attr("__name__"))));
  }
  if (a.ndim() != 1) {
    raise_value_error("{}: {} must be one-dimensional, got {} dimensions", kernel, param,
                      a.ndim());
  }
  Series s;
  const char k = a.dtype().kind();
  switch (k) {
    case 'b': s.kind = Kind::kBool; break;
    case 'i': s.kind = Kind::kInt; break;
    case 'u': s.kind = Kind::kUInt; break;
    case 'f': s.kind = Kind::kFloat; break;
    case 'O': {
      // Objects holding numbers (a list of floats and None, for example).
      auto f = py::array_t<double, py::array::forcecast>::ensure(a);
      if (!f) {
        raise(PyExc_TypeError,
              format("{}: {} must be a numeric array, got dtype object", kernel, param));
      }
      a = f;
      s.kind = Kind::kFloat;
      break;
    }
    default:
      raise(PyExc_TypeError,
            format("{}: {} must be a numeric array, got dtype {}", kernel, param, a.dtype()));
  }
  // True only for exact float64; float32 or float16 series are computed in double and, where a
  // kernel keeps the series' dtype, cast back.
  s.is_f64 = s.kind == Kind::kFloat && a.dtype().is(py::dtype::of<double>());
  s.size = static_cast<int64_t>(a.shape(0));
  s.values = std::move(a);
  return s;
}

// A contiguous array of T over the series (a copy only when the layout or the
// element type differs).
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> as_typed(const Series& s) {
  // A copy is made only when the layout is not C-contiguous or the element type differs; a failed
  // conversion becomes TypeError.
  auto t = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(s.values);
  if (!t) raise(PyExc_TypeError, py::str("cannot convert the series to a numeric array"));
  return t;
}

// `result` in the series' own dtype.
py::array in_series_dtype(py::array result, const Series& s) {
  // Returns the result untouched when the dtypes match; otherwise astype converts, e.g. a double
  // result over a float32 series becomes float32.
  if (result.dtype().is(s.values.dtype())) return result;
  return result.attr("astype")(s.values.dtype());
}

// Calls f with a contiguous typed view of the series: bool, int64, uint64 or
// double (other integer widths widened, other floats converted to double).
template <typename F>
py::array with_typed(const Series& s, F&& f) {
  // Signed integers of any width are viewed as int64, unsigned ones as uint64, and every float
  // kind as double, so each kernel needs only four instantiations.
  switch (s.kind) {
    case Kind::kBool: return f(as_typed<bool>(s));
    case Kind::kInt: return f(as_typed<int64_t>(s));
    case Kind::kUInt: return f(as_typed<uint64_t>(s));
    case Kind::kFloat: break;
  }
  return f(as_typed<double>(s));
}

template <typename T>
T* out_data(py::array_t<T>& out) {
  return out.mutable_data();
}

// ---------------------------------------------------------------------------
// Kernels with a float64 result over float64 values
// ---------------------------------------------------------------------------

using F64Kernel = void (*)(const double*, int64_t, int64_t, double*);
using F64PairKernel = void (*)(const double*, const double*, int64_t, int64_t, double*);

// When output_length gives 0 (typically a series shorter than the window) an empty array is
// returned and the kernel is never called. The output pointer is taken before the GIL is released
// because it touches a Python object.
py::array run_f64(F64Kernel kernel, const double* x, int64_t n, int64_t w) {
  const int64_t m = native::output_length(n, w);
  py::array_t<double> out(m);
  if (m > 0) {
    double* o = out_data(out);
    py::gil_scoped_release release;
    kernel(x, n, w, o);
  }
  return out;
}

template <F64Kernel K>
py::array f64_series(const char* name, const char* param, py::handle x, py::handle window) {
  // The window is checked before the series is read, so a bad window is reported even when the
  // series is also invalid.
  const int64_t w = window_value(window, name);
  const Series s = read_series(x, name, param);
  auto v = as_typed<double>(s);
  return run_f64(K, v.data(), s.size, w);
}

template <F64PairKernel K>
py::array f64_pair(const char* name, const char* pa, const char* pb, py::handle window,
                   py::handle a, py::handle b) {
  const int64_t w = window_value(window, name);
  const Series sa = read_series(a, name, pa);
  const Series sb = read_series(b, name, pb);
  // Both series must be the same length; the kernel reads n values from each.
  if (sa.size != sb.size) {
    raise_value_error("{}: {} and {} must have the same length, got {} and {}", name, pa, pb,
                      sa.size, sb.size);
  }
  auto va = as_typed<double>(sa);
  auto vb = as_typed<double>(sb);
  const int64_t n = sa.size;
  const int64_t m = native::output_length(n, w);
  py::array_t<double> out(m);
  if (m > 0) {
    double* o = out_data(out);
    // Both data pointers are taken while the GIL is held; the typed arrays va and vb stay alive
    // past the kernel call, keeping them valid.
    const double* pa_data = va.data();
    const double* pb_data = vb.data();
    py::gil_scoped_release release;
    K(pa_data, pb_data, n, w, o);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Kernels with typed behaviour
// ---------------------------------------------------------------------------

// The typed kernels as function objects, so that one binding and one native
// entry point serve each of them whatever the element types.
#define CORVEL_TYPED_OP(Op, fn)                                              \
  struct Op {                                                                \
    template <typename T, typename O>                                        \
    void operator()(const T* x, int64_t n, int64_t w, O* out) const {        \
      kr::fn(x, n, w, out);                                                  \
    }                                                                        \
  }

// One function object per typed kernel; the template operator picks kr's overload from the input
// and output element types.
CORVEL_TYPED_OP(CountOp, count);
CORVEL_TYPED_OP(TsRankOp, ts_rank);
CORVEL_TYPED_OP(ProductOp, product);
CORVEL_TYPED_OP(SumOp, sum);
CORVEL_TYPED_OP(TsMinOp, ts_min);
CORVEL_TYPED_OP(TsMaxOp, ts_max);
CORVEL_TYPED_OP(TsArgmaxOp, ts_argmax);
CORVEL_TYPED_OP(TsArgminOp, ts_argmin);

#undef CORVEL_TYPED_OP

// A result of type Out whatever the series' type: count (int64), ts_rank,
// ts_argmax and ts_argmin (float64).
template <typename Out, typename Op>
py::array fixed_result(const char* name, const char* param, py::handle x, py::handle window) {
  // The output array is allocated once, before dispatch. Every typed view writes into the same Out
  // buffer, e.g. count over an int8 series still gives int64.
  const int64_t w = window_value(window, name);
  const Series s = read_series(x, name, param);
  const int64_t n = s.size;
  const int64_t m = native::output_length(n, w);
  py::array_t<Out> out(m);
  return with_typed(s, [&](auto v) -> py::array {
    if (m > 0) {
      Out* o = out_data(out);
      const auto* d = v.data();
      py::gil_scoped_release release;
      Op{}(d, n, w, o);
    }
    return out;
  });
}

// Sums and products: integers (and bools) give 64-bit integers of the
// series' signedness, floats their own dtype.
template <typename Op>
py::array accumulate(const char* name, const char* param, py::handle x, py::handle window) {
  // The output type depends on the series kind: bool and signed give int64, unsigned gives uint64,
  // floats give double.
  const int64_t w = window_value(window, name);
  const Series s = read_series(x, name, param);
  const int64_t n = s.size;
  const int64_t m = native::output_length(n, w);
  auto run = [&](auto values, auto out) -> py::array {
    if (m > 0) {
      auto* o = out_data(out);
      const auto* d = values.data();
      py::gil_scoped_release release;
      Op{}(d, n, w, o);
    }
    return out;
  };
  switch (s.kind) {
    case Kind::kBool:
      // A sum of bools counts them directly; a product multiplies them as 0 and 1.
      if constexpr (std::is_same_v<Op, SumOp>) {
        return run(as_typed<bool>(s), py::array_t<int64_t>(m));
      } else {
        return run(as_typed<int64_t>(s), py::array_t<int64_t>(m));
      }
    case Kind::kInt: return run(as_typed<int64_t>(s), py::array_t<int64_t>(m));
    case Kind::kUInt: return run(as_typed<uint64_t>(s), py::array_t<uint64_t>(m));
    case Kind::kFloat: break;
  }
  py::array r = run(as_typed<double>(s), py::array_t<double>(m));
  // A float32 sum is computed in double and cast back to float32; a float64 result is returned
  // without the extra astype.
  return s.is_f64 ? r : in_series_dtype(r, s);
}

// ts_min / ts_max: the series' own dtype.
template <typename Op>
py::array extreme(const char* name, const char* param, py::handle x, py::handle window) {
  const int64_t w = window_value(window, name);
  const Series s = read_series(x, name, param);
  const int64_t n = s.size;
  const int64_t m = native::output_length(n, w);
  // Each view allocates an output of its own element type, so bool minima stay bool. Narrow
  // integers are computed in 64 bits and then cast back to, for example, int8 by in_series_dtype.
  py::array r = with_typed(s, [&](auto v) -> py::array {
    using T = typename decltype(v)::value_type;
    py::array_t<T> out(m);
    if (m > 0) {
      T* o = out_data(out);
      const T* d = v.data();
      py::gil_scoped_release release;
      Op{}(d, n, w, o);
    }
    return out;
  });
  return in_series_dtype(r, s);
}

// kurt(s, n): float64, except that the fixed values of windows 1 to 3 come in
// the series' own dtype.
py::array kurt_series(const char* name, const char* param, py::handle x, py::handle window) {
  const int64_t w = window_value(window, name);
  const Series s = read_series(x, name, param);
  auto v = as_typed<double>(s);
  py::array r = run_f64(&kr::kurt, v.data(), s.size, w);
  // The cast back to the series' dtype applies only to windows 1 to 3 over non-float64 series;
  // every other case stays float64.
  return (w <= 3 && !s.is_f64) ? in_series_dtype(r, s) : r;
}

// ---------------------------------------------------------------------------
// Native entry points
// ---------------------------------------------------------------------------

constexpr uint32_t kAllInputs =
    native::kAcceptsFloat | native::kAcceptsInt | native::kAcceptsBool;

template <F64Kernel K>
int run_series(const double* const* inputs, int64_t n, int64_t w, double* out) {
  // The checks run in a fixed order: window, negative length, then a series shorter than the
  // window succeeds with nothing written. Only then are the pointers required, so null buffers are
  // accepted for short series.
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

// The `result` field is the dtype the Python kernel returns for float64
// series; sum, product, ts_min and ts_max keep an integer or boolean series'
// own dtype, and kurt with a window of 1 to 3 too.
#define CORVEL_SERIES_KERNEL(ident, pyname, fn, dtype)                                      \
  const native::NativeKernel ident{native::kAbiVersion, pyname, native::Form::kSeries, 1, 1, \
                                   kAllInputs, native::DType::dtype, &run_series<fn>}
// Pair records use the window-first form with two inputs, float64 output, and run_pair as the
// entry point.
#define CORVEL_PAIR_KERNEL(ident, pyname, fn)                                               \
  const native::NativeKernel ident{native::kAbiVersion, pyname, native::Form::kWindowFirst, \
                                   2, 0, kAllInputs, native::DType::kFloat64, &run_pair<fn>}

// count is the only record whose result is int64; the others declare float64, the type the Python
// kernel returns for float64 series.
CORVEL_SERIES_KERNEL(kNativeCount, "count", &f64_instance<CountOp>, kInt64);
CORVEL_SERIES_KERNEL(kNativeTsRank, "ts_rank", &f64_instance<TsRankOp>, kFloat64);
CORVEL_SERIES_KERNEL(kNativeProduct, "product", &f64_instance<ProductOp>, kFloat64);
CORVEL_SERIES_KERNEL(kNativeZscore, "zscore", &kr::zscore, kFloat64);
CORVEL_SERIES_KERNEL(kNativeSkew, "skew", &kr::skew, kFloat64);
CORVEL_SERIES_KERNEL(kNativeKurt, "kurt", &kr::kurt, kFloat64);
CORVEL_SERIES_KERNEL(kNativeAvedev, "avedev", &kr::avedev, kFloat64);
CORVEL_SERIES_KERNEL(kNativeTsArgmax, "ts_argmax", &f64_instance<TsArgmaxOp>, kFloat64);
CORVEL_SERIES_KERNEL(kNativeTsArgmin, "ts_argmin", &f64_instance<TsArgminOp>, kFloat64);
CORVEL_SERIES_KERNEL(kNativeMa, "ma", &kr::ma, kFloat64);
CORVEL_SERIES_KERNEL(kNativeEma, "ema", &kr::ema, kFloat64);
CORVEL_SERIES_KERNEL(kNativeWma, "wma", &kr::wma, kFloat64);
CORVEL_SERIES_KERNEL(kNativeStd, "std", &kr::stddev, kFloat64);
CORVEL_SERIES_KERNEL(kNativeVar, "var", &kr::var, kFloat64);
CORVEL_SERIES_KERNEL(kNativeSlope, "slope", &kr::slope, kFloat64);
CORVEL_SERIES_KERNEL(kNativeSum, "sum", &f64_instance<SumOp>, kFloat64);
CORVEL_SERIES_KERNEL(kNativeTsMin, "ts_min", &f64_instance<TsMinOp>, kFloat64);
CORVEL_SERIES_KERNEL(kNativeTsMax, "ts_max", &f64_instance<TsMaxOp>, kFloat64);
CORVEL_PAIR_KERNEL(kNativeCovariance, "covariance", &kr::covariance);
CORVEL_PAIR_KERNEL(kNativeCorrelation, "correlation", &kr::correlation);
CORVEL_PAIR_KERNEL(kNativeRegression, "regression", &kr::regression);

#undef CORVEL_SERIES_KERNEL
#undef CORVEL_PAIR_KERNEL

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

py::dict module_dict() { return live_module(kModule).attr("__dict__"); }

// AbstractFactor is read from the live module on each check, the same object the node classes
// derive from.
bool is_factor(const py::handle& obj) {
  return is_instance(obj, module_global(kModule, "AbstractFactor"));
}

// A node refuses the windows its kernel would refuse.
void check_node_window(const py::handle& func, const py::handle& window) {
  // The error message uses func.__name__ when it is a str, otherwise "rolling window". The window
  // value itself is discarded: only the refusal matters.
  py::object who = py::getattr(func, "__name__", py::none());
  if (!py::isinstance<py::str>(who)) who = py::str("rolling window");
  (void)window_value(window, who);
}

constexpr const char* kRollingWindowFactorDoc = R"doc(滑动窗口因子类。

对单个输入因子的每只股票序列，用窗口函数在长度为 window 的滑动窗口上计算。

Parameters
----------
func : function
    窗口函数
window : int
    窗口大小
factor : corvel.interface.AbstractFactor
    输入因子
)doc";

constexpr const char* kCombinedRollingWindowFactorDoc = R"doc(组合滑动因子类。

对多个输入因子的每只股票序列，用窗口函数在长度为 window 的滑动窗口上计算；
各输入因子先对齐到同一个最后交易日。

Parameters
----------
func : function
    窗口函数
window : int
    窗口大小
args : corvel.interface.AbstractFactor
    输入因子

Notes
-----
args 中的每一个元素都必须是 AbstractFactor 子类的实例。
)doc";

void define_rolling_window_factor(py::module_& m) {
  ClassBuilder(m, "RollingWindowFactor", m.attr("AbstractFactor"), kRollingWindowFactorDoc)
      .def("__init__",
           [](py::object self, py::object func, py::object window, py::object factor) {
             // The child must be an AbstractFactor, and the window must pass the kernel's own
             // check, before any attribute is stored.
             bare_assert(is_factor(factor));
             check_node_window(func, window);
             self.attr("_func") = func;
             self.attr("_factor") = factor;
             self.attr("_window") = window;
           },
           py::arg("self"), py::arg("func"), py::arg("window"), py::arg("factor"))
      .def_property("dependencies",
                    [](py::object self) { return self.attr("_factor").attr("dependencies"); })
      .def_property("expr",
                    [](py::object self) {
                      // expr is (func, (child expr, window)), matching the kernel(series, window)
                      // calling form the engine uses.
                      return py::make_tuple(
                          self.attr("_func"),
                          py::make_tuple(self.attr("_factor").attr("expr"), self.attr("_window")));
                    })
      .def_property("shift",
                    [](py::object self) -> py::object {
                      // A window of w needs w - 1 earlier rows on top of the child's own shift,
                      // e.g. window 20 over a child with shift 0 gives shift 19.
                      py::object window = self.attr("_window");
                      return (window - py::int_(1)) + self.attr("_factor").attr("shift");
                    })
      .def("__repr__",
           [](py::object self) {
             return format("{}({!r}, {})", self.attr("_func").attr("__name__"),
                           self.attr("_factor"), self.attr("_window"));
           },
           py::arg("self"))
      .finish();
}

void define_combined_rolling_window_factor(py::module_& m) {
  ClassBuilder(m, "CombinedRollingWindowFactor", m.attr("AbstractFactor"),
               kCombinedRollingWindowFactorDoc)
      .def("__init__",
           [](py::object self, py::object func, py::object window, py::args args) {
             // Every child is checked before the window, so a non-factor argument fails first.
             for (py::handle arg : args) bare_assert(is_factor(arg));
             check_node_window(func, window);
             py::list shifts;
             for (py::handle arg : args) shifts.append(arg.attr("shift"));
             // The built-in maximum, so that a node without children fails
             // with its error for an empty sequence.
             py::object max_shift = py::module_::import("builtins").attr("max")(shifts);
             py::object shifted = module_global(kModule, "ShiftedFactor");
             py::list factors;
             for (size_t i = 0; i < args.size(); ++i) {
               py::object arg = args[i];
               py::object s = shifts[i];
               // Children with a smaller shift are wrapped in ShiftedFactor by the difference, so
               // all start on the same last day. For example, shifts [0, 4] wrap the first child
               // with 4 and keep the second.
               if (s < max_shift) {
                 factors.append(shifted(arg, max_shift - s));
               } else {
                 factors.append(arg);
               }
             }
             self.attr("_func") = func;
             self.attr("_window") = window;
             self.attr("_factors") = factors;
             // The node needs the largest child shift plus window - 1 rows, e.g. max shift 4 with
             // window 10 gives 13.
             self.attr("_shift") = (max_shift + window) - py::int_(1);
           },
           py::arg("self"), py::arg("func"), py::arg("window"))
      .def_property("expr",
                    [](py::object self) {
                      // expr is (func, (window, expr1, expr2, ...)), matching the kernel(window,
                      // a, b) calling form.
                      py::list items;
                      items.append(self.attr("_window"));
                      for (py::handle f : py::list(self.attr("_factors"))) {
                        items.append(f.attr("expr"));
                      }
                      return py::make_tuple(self.attr("_func"), py::tuple(items));
                    })
      .def_property("shift", [](py::object self) { return self.attr("_shift"); })
      .def_property("dependencies",
                    [](py::object self) {
                      py::list deps;
                      // Dependencies of all children are concatenated in order; duplicates are
                      // kept.
                      for (py::handle f : py::list(self.attr("_factors"))) {
                        for (py::handle d : f.attr("dependencies")) deps.append(d);
                      }
                      return deps;
                    })
      .def("__repr__",
           [](py::object self) {
             py::list parts;
             for (py::handle f : py::list(self.attr("_factors"))) parts.append(py::repr(f));
             return format("{}({})", self.attr("_func").attr("__name__"),
                           py::str(", ").attr("join")(parts));
           },
           py::arg("self"))
      .finish();
}

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

py::object single_node(const char* kernel, py::object factor, py::object window) {
  // Both the node class and the kernel are looked up by name in the module at call time, so a
  // replaced kernel attribute is what the node records.
  py::dict g = module_dict();
  return g["RollingWindowFactor"](g[kernel], window, factor);
}

py::object pair_node(const char* kernel, py::object first, py::object second,
                     py::object window) {
  py::dict g = module_dict();
  // The window goes before the children, as CombinedRollingWindowFactor's __init__ expects.
  return g["CombinedRollingWindowFactor"](g[kernel], window, first, second);
}

// Help texts outlive the module's functions.
const char* keep(std::string text) {
  // A deque never moves existing elements on push_back, and the static store lives for the whole
  // process. The c_str pointers handed to pybind11 therefore stay valid.
  static std::deque<std::string> store;
  store.push_back(std::move(text));
  return store.back().c_str();
}

// Builds a numpy-style help text with the factor and window parameters and the returned node
// class.
const char* single_doc(const char* summary, const char* window_name) {
  return keep(std::string(summary) +
              "\n\nParameters\n----------\n"
              "factor : corvel.interface.AbstractFactor\n    输入因子\n" +
              window_name +
              " : int\n    窗口长度（交易日数）\n\n"
              "Returns\n-------\ncorvel.rolling.RollingWindowFactor\n");
}

const char* pair_doc(const char* summary, const char* first, const char* first_text,
                     const char* second, const char* second_text) {
  return keep(std::string(summary) + "\n\nParameters\n----------\n" + first +
              " : corvel.interface.AbstractFactor\n    " + first_text + "\n" + second +
              " : corvel.interface.AbstractFactor\n    " + second_text +
              "\nwindow : int\n    窗口长度（交易日数）\n\n"
              "Returns\n-------\ncorvel.rolling.CombinedRollingWindowFactor\n");
}

constexpr const char* kEveryDoc = R"doc(滑动窗口全为真：最近 window 个交易日的值都为真（非零，缺失值也算真）时为真。

Parameters
----------
factor : corvel.interface.AbstractFactor
    输入因子
window : int
    窗口长度（交易日数）

Returns
-------
corvel.interface.BinaryCombinedFactor
)doc";

// A single-child builder: NAME(factor, window) -> RollingWindowFactor(kernel, ...).
void def_single_builder(py::module_& m, const char* name, const char* kernel,
                        const char* window_name, const char* summary) {
  // kernel is a string literal pointer captured by value; the node is built only when the builder
  // is called.
  m.def(
      name,
      [kernel](py::object factor, py::object window) {
        return single_node(kernel, factor, window);
      },
      py::arg("factor"), py::arg(window_name), single_doc(summary, window_name));
}

// A two-child builder; `swap` builds the node with the children reversed.
void def_pair_builder(py::module_& m, const char* name, const char* kernel, const char* first,
                      const char* first_text, const char* second, const char* second_text,
                      bool swap, const char* summary) {
  m.def(
      name,
      [kernel, swap](py::object a, py::object b, py::object window) {
        // With swap, TS_REGRESSION(Y, X) builds the node with X first, matching regression(window,
        // x, y).
        return swap ? pair_node(kernel, b, a, window) : pair_node(kernel, a, b, window);
      },
      py::arg(first), py::arg(second), py::arg("window"),
      pair_doc(summary, first, first_text, second, second_text));
}

// A kernel: the Python function (no help text), then its native entry point.
template <typename F, typename... Extra>
void def_kernel(py::module_& m, const char* name, const native::NativeKernel* record, F&& fn,
                const Extra&... extra) {
  // The function object is created first, then read back from the module so the native record can
  // be attached to it.
  m.def(name, std::forward<F>(fn), extra...);
  native::attach_native(m.attr(name), record);
}

// How a single-series kernel binds its arguments: (kernel name, name of the
// series parameter, series, window) -> result.
using SeriesBinding = py::array (*)(const char*, const char*, py::handle, py::handle);

// A single-series kernel: kernel(series, window).
template <SeriesBinding B>
void def_series_kernel(py::module_& m, const char* name, const char* series, const char* window,
                       const native::NativeKernel* record) {
  // name and series are string literals, so capturing the pointers is enough; the lambda forwards
  // to the binding chosen by B.
  def_kernel(
      m, name, record,
      [name, series](py::handle x, py::handle w) { return B(name, series, x, w); },
      py::arg(series), py::arg(window));
}

// A two-series kernel: kernel(window, a, b).
template <F64PairKernel K>
void def_pair_kernel(py::module_& m, const char* name, const char* a, const char* b,
                     const native::NativeKernel* record) {
  def_kernel(
      m, name, record,
      [name, a, b](py::handle window, py::handle x, py::handle y) {
        return f64_pair<K>(name, a, b, window, x, y);
      },
      py::arg("window"), py::arg(a), py::arg(b));
}

}  // namespace

PYBIND11_MODULE(rolling, m) {
  py::options options;
  // Turns off pybind11's generated signature lines so each help text reads exactly as written.
  options.disable_function_signatures();

  m.doc() = "时间序列算子：滑动窗口因子节点、构造函数及其窗口函数。";

  // Nodes and EVERY look these names up through the module dict when they are called.
  m.attr("chain") = py::module_::import("itertools").attr("chain");
  m.attr("np") = py::module_::import("numpy");
  py::module_ interface = py::module_::import("corvel.interface");
  m.attr("AbstractFactor") = interface.attr("AbstractFactor");
  m.attr("ShiftedFactor") = interface.attr("ShiftedFactor");
  m.attr("BinaryCombinedFactor") = interface.attr("BinaryCombinedFactor");
  m.attr("rolling_window") = py::module_::import("corvel.utils").attr("rolling_window");

  // __all__ lists the builders and aliases only; the lowercase kernels and node classes are not
  // exported by a star import.
  py::list all;
  for (const char* name :
       {"COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION",
        "TS_ZSCORE", "TS_SKEW", "TS_KURT", "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR",
        "CORRELATION", "MA", "EMA", "WMA", "SMA", "STD", "STDDEV", "VAR", "DECAY_LINEAR",
        "SLOPE", "SUM", "TS_MIN", "TS_MAX", "HHV", "LLV"}) {
    all.append(name);
  }
  m.attr("__all__") = all;

  // Classes, kernels, builders and aliases, in this order.
  define_rolling_window_factor(m);

  // Each kernel is defined before its builder and alias lines. Each alias copies an attribute that
  // must already exist, so it must follow its builder.
  def_series_kernel<&fixed_result<int64_t, CountOp>>(m, "count", "x", "window", &kNativeCount);
  def_single_builder(m, "COUNT", "count", "window",
                     "滑动窗口计数：最近 window 个交易日中值为真（非零，缺失值也算真）的天数。");

  def_series_kernel<&fixed_result<double, TsRankOp>>(m, "ts_rank", "x", "window", &kNativeTsRank);
  def_single_builder(m, "TS_RANK", "ts_rank", "window",
                     "时间序列滑动排名：当日值在最近 window 个值中从小到大的名次（从 0 起）"
                     "除以 window，取值 0 到 (window - 1) / window。\n\n"
                     "相等的值中较早的排名较低；缺失值排在所有数值之后。");

  m.def(
      "EVERY",
      [](py::object factor, py::object window) {
        // EVERY is true where the window's count of truthy values equals the window itself, e.g.
        // window 5 with all 5 days truthy.
        py::dict g = module_dict();
        return g["BinaryCombinedFactor"](g["np"].attr("equal"), g["COUNT"](factor, window),
                                         window);
      },
      py::arg("factor"), py::arg("window"), kEveryDoc);

  def_series_kernel<&accumulate<ProductOp>>(m, "product", "s", "window", &kNativeProduct);
  def_single_builder(m, "PRODUCT", "product", "window", "滑动窗口连乘积。");

  // Defined before the first pair builder, which builds CombinedRollingWindowFactor nodes.
  define_combined_rolling_window_factor(m);

  def_pair_kernel<&kr::covariance>(m, "covariance", "a", "b", &kNativeCovariance);
  def_pair_builder(m, "COVARIANCE", "covariance", "a", "第一个因子", "b", "第二个因子", false,
                   "滑动协方差：两个因子在最近 window 个交易日上的总体协方差（除以 window）。");
  // COV is the same function object as COVARIANCE, not a wrapper.
  m.attr("COV") = m.attr("COVARIANCE");

  def_pair_kernel<&kr::regression>(m, "regression", "x", "y", &kNativeRegression);
  // Here swap is true, so the first argument Y is passed to the kernel second.
  def_pair_builder(m, "TS_REGRESSION", "regression", "Y", "因变量", "X", "自变量", true,
                   "滑动回归拟合：最近 window 个交易日上 Y 对 X 做最小二乘回归（含截距）的斜率。");

  def_series_kernel<&f64_series<&kr::zscore>>(m, "zscore", "s", "window", &kNativeZscore);
  def_single_builder(m, "TS_ZSCORE", "zscore", "window",
                     "滑动 z 分数：当日值减去最近 window 个值的均值，再除以它们的总体标准差。");

  def_series_kernel<&f64_series<&kr::skew>>(m, "skew", "s", "n", &kNativeSkew);
  def_single_builder(m, "TS_SKEW", "skew", "window", "滑动偏度（窗口长于 2 时做样本偏差修正）。");

  // kurt uses kurt_series rather than f64_series so that windows 1 to 3 keep the series' dtype.
  def_series_kernel<&kurt_series>(m, "kurt", "s", "n", &kNativeKurt);
  def_single_builder(m, "TS_KURT", "kurt", "window",
                     "滑动峰度：偏差修正后的样本超额峰度；窗口为 1、2、3 时分别为固定值 "
                     "-3、-2、-1.5。");

  def_series_kernel<&f64_series<&kr::avedev>>(m, "avedev", "s", "window", &kNativeAvedev);
  def_single_builder(m, "AVEDEV", "avedev", "window",
                     "滑动平均绝对偏差：窗口内各值与窗口均值之差的绝对值的平均。");

  def_series_kernel<&fixed_result<double, TsArgmaxOp>>(m, "ts_argmax", "x", "n",
                                                        &kNativeTsArgmax);
  def_single_builder(m, "TS_ARGMAX", "ts_argmax", "n",
                     "滑动窗口内最大值的位置：0 为窗口中最早的一天，n - 1 为当日；最大值出现多次"
                     "时取最早的一次，窗口内有缺失值时取第一个缺失值的位置。\n\n"
                     "另见 TS_ARGMIN（求最小值的位置）。");

  def_series_kernel<&fixed_result<double, TsArgminOp>>(m, "ts_argmin", "x", "n",
                                                        &kNativeTsArgmin);
  def_single_builder(m, "TS_ARGMIN", "ts_argmin", "n",
                     "滑动窗口内最小值的位置：0 为窗口中最早的一天，n - 1 为当日；最小值出现多次"
                     "时取最早的一次，窗口内有缺失值时取第一个缺失值的位置。\n\n"
                     "另见 TS_ARGMAX（求最大值的位置）。");

  def_pair_kernel<&kr::correlation>(m, "correlation", "a", "b", &kNativeCorrelation);
  def_pair_builder(m, "CORRELATION", "correlation", "a", "第一个因子", "b", "第二个因子", false,
                   "滑动皮尔逊相关系数：两个因子在最近 window 个交易日上的相关系数。");
  m.attr("CORR") = m.attr("CORRELATION");

  def_series_kernel<&f64_series<&kr::ma>>(m, "ma", "x", "n", &kNativeMa);
  def_single_builder(m, "MA", "ma", "window", "简单移动平均。");
  // Each alias below binds the same function object as its target.
  m.attr("SMA") = m.attr("MA");

  def_series_kernel<&f64_series<&kr::ema>>(m, "ema", "x", "n", &kNativeEma);
  def_single_builder(m, "EMA", "ema", "window",
                     "指数移动平均：平滑系数 2，即 alpha = 2 / (window + 1)，只用最近 window 个值，"
                     "权重不再归一化。");

  def_series_kernel<&f64_series<&kr::wma>>(m, "wma", "x", "n", &kNativeWma);
  def_single_builder(m, "WMA", "wma", "window",
                     "加权移动平均：最早到当日的权重依次正比于 1, 2, ..., window，权重之和为 1。");
  m.attr("DECAY_LINEAR") = m.attr("WMA");

  def_series_kernel<&f64_series<&kr::stddev>>(m, "std", "x", "n", &kNativeStd);
  def_single_builder(m, "STD", "std", "window", "移动标准差（总体标准差，除以 window）。");
  m.attr("STDDEV") = m.attr("STD");

  def_series_kernel<&f64_series<&kr::var>>(m, "var", "x", "n", &kNativeVar);
  def_single_builder(m, "VAR", "var", "window", "移动方差（总体方差，除以 window）。");

  def_series_kernel<&f64_series<&kr::slope>>(m, "slope", "y", "n", &kNativeSlope);
  def_single_builder(m, "SLOPE", "slope", "window",
                     "滑动线性拟合斜率：最近 window 个值对交易日序号（0 为最早）做最小二乘回归的"
                     "斜率。");

  def_series_kernel<&accumulate<SumOp>>(m, "sum", "x", "n", &kNativeSum);
  def_single_builder(m, "SUM", "sum", "window", "滑动求和。");

  def_series_kernel<&extreme<TsMinOp>>(m, "ts_min", "x", "n", &kNativeTsMin);
  def_single_builder(m, "TS_MIN", "ts_min", "window", "滑动最小值。");

  def_series_kernel<&extreme<TsMaxOp>>(m, "ts_max", "x", "n", &kNativeTsMax);
  def_single_builder(m, "TS_MAX", "ts_max", "window", "滑动最大值。");
  // HHV and LLV alias TS_MAX and TS_MIN, so both must already be defined.
  m.attr("HHV") = m.attr("TS_MAX");
  m.attr("LLV") = m.attr("TS_MIN");
}
