// The kernel registry of corvel.rolling: one row per kernel, in the module's
// published order, holding everything bound for it: the Python kernel (its
// parameters and calling form), its native entry point record, its builder
// (name, help text, factor parameters) and the aliases bound after it.  The
// module binds from it, and publishes it as `_KERNELS` for the tests and
// benchmarks to read.
#include "bindings.hpp"
#include "docs.hpp"
#include "rolling.hpp"

#include <cstring>

namespace corvel::rolling {

using namespace corvel::interop;

namespace {

constexpr uint32_t kAllInputs = native::kAcceptsFloat | native::kAcceptsInt | native::kAcceptsBool;

// Another name bound to a builder, right after the row's builder.
struct Alias {
  const char* name = nullptr;
  const char* builder = nullptr;
};

// The kernel's Python function: its parameters and how it binds them.
struct Signature {
  const char* series;  // the series parameter (the first one of two)
  const char* second;  // the second series parameter, or nullptr
  const char* window;  // the window parameter
  SeriesBinding bind_series;
  PairBinding bind_pair;
};

// The kernel's builder: its name, window parameter, the first paragraphs of
// its help text and, for two-series builders, their factor parameters with
// texts and whether the node takes them in reverse order.
struct BuilderSpec {
  const char* name;
  const char* window;
  const char* summary;
  const char* first = nullptr;
  const char* first_text = nullptr;
  const char* second = nullptr;
  const char* second_text = nullptr;
  bool swap = false;
};

struct KernelRow {
  const char* family;  // counting, moments, sums, spread, extremes, two_series
  // The native record: its name is the kernel's, its form tells the calling
  // form, its result the dtype the Python kernel returns for float64 series
  // (sum, product, ts_min and ts_max keep an integer or boolean series' own
  // dtype, and kurt with a window of 1 to 3 too).
  native::NativeKernel record;
  Signature python;
  BuilderSpec builder;
  Alias aliases[2];

  const char* name() const { return record.name; }
  bool pair() const { return record.form == native::Form::kWindowFirst; }
};

constexpr KernelRow series_kernel(const char* name, const char* family, const char* series,
                                  const char* window, SeriesBinding bind, native::RunFn run,
                                  native::DType result, const char* builder,
                                  const char* builder_window, const char* summary, Alias alias = {},
                                  Alias another = {}) {
  const native::NativeKernel record{
      native::kAbiVersion, name, native::Form::kSeries, 1, 1, kAllInputs, result, run};
  return KernelRow{family,
                   record,
                   Signature{series, nullptr, window, bind, nullptr},
                   BuilderSpec{builder, builder_window, summary},
                   {alias, another}};
}

constexpr KernelRow pair_kernel(const char* name, const char* a, const char* b, PairBinding bind,
                                native::RunFn run, const char* builder, const char* first,
                                const char* first_text, const char* second, const char* second_text,
                                bool swap, const char* summary, Alias alias = {}) {
  const native::NativeKernel record{
      native::kAbiVersion,     name, native::Form::kWindowFirst, 2, 0, kAllInputs,
      native::DType::kFloat64, run};
  return KernelRow{
      "two_series",
      record,
      Signature{a, b, "window", nullptr, bind},
      BuilderSpec{builder, "window", summary, first, first_text, second, second_text, swap},
      {alias, {}}};
}

using native::DType;

const KernelRow kKernels[] = {
    series_kernel("count", "counting", "x", "window", &fixed_result<int64_t, CountOp>,
                  &run_series<&f64_instance<CountOp>>, DType::kInt64, "COUNT", "window",
                  "滑动窗口计数：最近 window 个交易日中值为真（非零，缺失值也算真）的天数。"),
    series_kernel("ts_rank", "counting", "x", "window", &fixed_result<double, TsRankOp>,
                  &run_series<&f64_instance<TsRankOp>>, DType::kFloat64, "TS_RANK", "window",
                  "时间序列滑动排名：当日值在最近 window 个值中从小到大的名次（从 0 起）"
                  "除以 window，取值 0 到 (window - 1) / window。\n\n"
                  "相等的值中较早的排名较低；缺失值排在所有数值之后。"),
    series_kernel("product", "counting", "s", "window", &accumulate<ProductOp>,
                  &run_series<&f64_instance<ProductOp>>, DType::kFloat64, "PRODUCT", "window",
                  "滑动窗口连乘积。"),
    pair_kernel("covariance", "a", "b", &f64_pair<kr::covariance>, &run_pair<kr::covariance>,
                "COVARIANCE", "a", "第一个因子", "b", "第二个因子", false,
                "滑动协方差：两个因子在最近 window 个交易日上的总体协方差（除以 window）。",
                {"COV", "COVARIANCE"}),
    pair_kernel("regression", "x", "y", &f64_pair<kr::regression>, &run_pair<kr::regression>,
                "TS_REGRESSION", "Y", "因变量", "X", "自变量", true,
                "滑动回归拟合：最近 window 个交易日上 Y 对 X 做最小二乘回归（含截距）的斜率。"),
    series_kernel("zscore", "moments", "s", "window", &f64_series<kr::zscore>,
                  &run_series<kr::zscore>, DType::kFloat64, "TS_ZSCORE", "window",
                  "滑动 z 分数：当日值减去最近 window 个值的均值，再除以它们的总体标准差。"),
    series_kernel("skew", "moments", "s", "n", &f64_series<kr::skew>, &run_series<kr::skew>,
                  DType::kFloat64, "TS_SKEW", "window",
                  "滑动偏度（窗口长于 2 时做样本偏差修正）。"),
    series_kernel("kurt", "moments", "s", "n", &kurt_series, &run_series<&kr::kurt>,
                  DType::kFloat64, "TS_KURT", "window",
                  "滑动峰度：偏差修正后的样本超额峰度；窗口为 1、2、3 时分别为固定值 "
                  "-3、-2、-1.5。"),
    series_kernel("avedev", "spread", "s", "window", &f64_series<&kr::avedev>,
                  &run_series<&kr::avedev>, DType::kFloat64, "AVEDEV", "window",
                  "滑动平均绝对偏差：窗口内各值与窗口均值之差的绝对值的平均。"),
    series_kernel("ts_argmax", "extremes", "x", "n", &fixed_result<double, TsArgmaxOp>,
                  &run_series<&f64_instance<TsArgmaxOp>>, DType::kFloat64, "TS_ARGMAX", "n",
                  "滑动窗口内最大值的位置：0 为窗口中最早的一天，n - 1 为当日；最大值出现多次"
                  "时取最早的一次，窗口内有缺失值时取第一个缺失值的位置。\n\n"
                  "另见 TS_ARGMIN（求最小值的位置）。"),
    series_kernel("ts_argmin", "extremes", "x", "n", &fixed_result<double, TsArgminOp>,
                  &run_series<&f64_instance<TsArgminOp>>, DType::kFloat64, "TS_ARGMIN", "n",
                  "滑动窗口内最小值的位置：0 为窗口中最早的一天，n - 1 为当日；最小值出现多次"
                  "时取最早的一次，窗口内有缺失值时取第一个缺失值的位置。\n\n"
                  "另见 TS_ARGMAX（求最大值的位置）。"),
    pair_kernel("correlation", "a", "b", &f64_pair<kr::correlation>, &run_pair<kr::correlation>,
                "CORRELATION", "a", "第一个因子", "b", "第二个因子", false,
                "滑动皮尔逊相关系数：两个因子在最近 window 个交易日上的相关系数。",
                {"CORR", "CORRELATION"}),
    series_kernel("ma", "sums", "x", "n", &f64_series<&kr::ma>, &run_series<&kr::ma>,
                  DType::kFloat64, "MA", "window", "简单移动平均。", {"SMA", "MA"}),
    series_kernel("ema", "moments", "x", "n", &f64_series<kr::ema>, &run_series<kr::ema>,
                  DType::kFloat64, "EMA", "window",
                  "指数移动平均：平滑系数 2，即 alpha = 2 / (window + 1)，只用最近 window 个值，"
                  "权重不再归一化。"),
    series_kernel("wma", "moments", "x", "n", &f64_series<kr::wma>, &run_series<kr::wma>,
                  DType::kFloat64, "WMA", "window",
                  "加权移动平均：最早到当日的权重依次正比于 1, 2, ..., window，权重之和为 1。",
                  {"DECAY_LINEAR", "WMA"}),
    series_kernel("std", "spread", "x", "n", &f64_series<&kr::stddev>, &run_series<&kr::stddev>,
                  DType::kFloat64, "STD", "window", "移动标准差（总体标准差，除以 window）。",
                  {"STDDEV", "STD"}),
    series_kernel("var", "spread", "x", "n", &f64_series<&kr::var>, &run_series<&kr::var>,
                  DType::kFloat64, "VAR", "window", "移动方差（总体方差，除以 window）。"),
    series_kernel("slope", "moments", "y", "n", &f64_series<kr::slope>, &run_series<kr::slope>,
                  DType::kFloat64, "SLOPE", "window",
                  "滑动线性拟合斜率：最近 window 个值对交易日序号（0 为最早）做最小二乘回归的"
                  "斜率。"),
    series_kernel("sum", "sums", "x", "n", &accumulate<SumOp>, &run_series<&f64_instance<SumOp>>,
                  DType::kFloat64, "SUM", "window", "滑动求和。"),
    series_kernel("ts_min", "extremes", "x", "n", &extreme<TsMinOp>,
                  &run_series<&f64_instance<TsMinOp>>, DType::kFloat64, "TS_MIN", "window",
                  "滑动最小值。"),
    series_kernel("ts_max", "extremes", "x", "n", &extreme<TsMaxOp>,
                  &run_series<&f64_instance<TsMaxOp>>, DType::kFloat64, "TS_MAX", "window",
                  "滑动最大值。", {"HHV", "TS_MAX"}, {"LLV", "TS_MIN"}),
};

// The builders' single-child form: NAME(factor, window) ->
// RollingWindowFactor(kernel, window, factor), classes and kernels read at
// call time.
py::object single_node(const char* kernel, py::object factor, py::object window) {
  return global("RollingWindowFactor")(global(kernel), window, factor);
}

py::object pair_node(const char* kernel, py::object first, py::object second, py::object window) {
  return global("CombinedRollingWindowFactor")(global(kernel), window, first, second);
}

// The Python kernel (no help text), then its native entry point.
void bind_kernel(py::module_& m, const KernelRow& k) {
  const char* name = k.name();
  if (k.pair()) {
    m.def(
        name,
        [bind = k.python.bind_pair, name, a = k.python.series, b = k.python.second](
            py::handle window, py::handle x, py::handle y) {
          return bind(name, a, b, window, x, y);
        },
        py::arg("window"), py::arg(k.python.series), py::arg(k.python.second));
  } else {
    m.def(
        name,
        [bind = k.python.bind_series, name, series = k.python.series](py::handle x, py::handle w) {
          return bind(name, series, x, w);
        },
        py::arg(k.python.series), py::arg(k.python.window));
  }
  native::attach_native(m.attr(name), &k.record);
}

void bind_builder(py::module_& m, const KernelRow& k) {
  const char* kernel = k.name();
  if (k.pair()) {
    m.def(
        k.builder.name,
        [kernel, swap = k.builder.swap](py::object a, py::object b, py::object window) {
          return swap ? pair_node(kernel, b, a, window) : pair_node(kernel, a, b, window);
        },
        py::arg(k.builder.first), py::arg(k.builder.second), py::arg("window"),
        docs::pair_builder(k.builder.summary, k.builder.first, k.builder.first_text,
                           k.builder.second, k.builder.second_text));
  } else {
    m.def(
        k.builder.name,
        [kernel](py::object factor, py::object window) {
          return single_node(kernel, factor, window);
        },
        py::arg("factor"), py::arg(k.builder.window),
        docs::single_builder(k.builder.summary, k.builder.window));
  }
}

// EVERY(factor, window): COUNT(factor, window) == window, the count node
// checking the factor and the window first; the count is compared with the
// window as the Python int the count node keeps.
void define_every(py::module_& m) {
  m.def(
      "EVERY",
      [](py::object factor, py::object window) {
        py::object count = global("COUNT")(factor, window);
        return global("BinaryCombinedFactor")(global("np").attr("equal"), count,
                                              plain_integer(window, "window"));
      },
      py::arg("factor"), py::arg("window"), docs::every());
}

// The registry as Python sees it: a tuple of namespaces (name, family, form,
// params, result, builder, aliases), in module order.
py::tuple published() {
  py::object ns = py::module_::import("types").attr("SimpleNamespace");
  py::list rows;
  for (const KernelRow& k : kKernels) {
    py::list aliases;
    for (const KernelRow& other : kKernels) {
      for (const Alias& a : other.aliases) {
        if (a.name != nullptr && std::strcmp(a.builder, k.builder.name) == 0)
          aliases.append(a.name);
      }
    }
    py::tuple params = k.pair()
                           ? py::tuple(py::make_tuple("window", k.python.series, k.python.second))
                           : py::tuple(py::make_tuple(k.python.series, k.python.window));
    rows.append(ns(py::arg("name") = k.name(), py::arg("family") = k.family,
                   py::arg("form") = k.pair() ? "window_first" : "series",
                   py::arg("params") = params,
                   py::arg("result") = k.record.result == DType::kInt64 ? "int64" : "float64",
                   py::arg("builder") = k.builder.name, py::arg("aliases") = py::tuple(aliases)));
  }
  return py::tuple(rows);
}

}  // namespace

void define_kernels(py::module_& m) {
  define_rolling_window_factor(m);
  bool combined_defined = false;
  for (const KernelRow& k : kKernels) {
    // The combined node class comes before the first two-series kernel, and
    // EVERY (built on COUNT) after TS_RANK, as the module publishes them.
    if (k.pair() && !combined_defined) {
      define_combined_rolling_window_factor(m);
      combined_defined = true;
    }
    bind_kernel(m, k);
    bind_builder(m, k);
    for (const Alias& a : k.aliases) {
      if (a.name != nullptr) m.attr(a.name) = m.attr(a.builder);
    }
    if (std::strcmp(k.name(), "ts_rank") == 0) define_every(m);
  }
  m.attr("_KERNELS") = published();
}

}  // namespace corvel::rolling
