// The engine's evaluator and its operations: the element-wise operations'
// result dtypes, values and broadcasting as numpy gives them (a table of
// cases), the slices' Python bounds, the transcendental operations through
// strided loops of numpy's calling convention (here plain C loops that record
// how they are called), the native kernel record, and whole programs on an
// instrument's traded days -- a fused group of operations against the same
// arithmetic written out, the fallback to one operation at a time and to the
// host, slices, native kernels and math nodes, the sources read in place or
// gathered, and the results written back onto the traded days.
#include "check.hpp"
#include "kernels/engine/ewops.hpp"
#include "kernels/engine/math_loops.hpp"
#include "kernels/engine/native_kernel.hpp"
#include "kernels/engine/program.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

using namespace corvel_test;
namespace eng = corvel::kernels::engine;
namespace native = corvel::native;
using eng::DType;
using eng::EwOp;

namespace {

eng::Operand series(const std::vector<double>& v, DType t) {
  eng::Operand o;
  o.scalar_kind = false;
  o.data = v.data();
  o.size = static_cast<int64_t>(v.size());
  o.dtype = t;
  return o;
}

eng::Operand scalar(double v, DType t) {
  eng::Operand o;
  o.scalar = v;
  o.dtype = t;
  return o;
}

}  // namespace

// The result dtype of every operation on bools, integers and floats, and the
// operations numpy refuses.
TEST(ew_result_dtypes_follow_numpy) {
  const DType B = DType::kBool, I = DType::kInt, F = DType::kFloat;
  struct Case {
    EwOp op;
    std::vector<DType> in;
    bool ok;
    DType out;
  };
  const Case cases[] = {
      {EwOp::kAdd, {B, B}, true, B},      {EwOp::kAdd, {B, I}, true, I},
      {EwOp::kMul, {I, F}, true, F},      {EwOp::kSub, {B, B}, false, B},
      {EwOp::kSub, {B, I}, true, I},      {EwOp::kDiv, {I, I}, true, F},
      {EwOp::kDiv, {B, B}, true, F},      {EwOp::kLt, {F, I}, true, B},
      {EwOp::kEq, {B, F}, true, B},       {EwOp::kOr, {F, F}, true, B},
      {EwOp::kAnd, {I, B}, true, B},      {EwOp::kNot, {F}, true, B},
      {EwOp::kNeg, {B}, false, B},        {EwOp::kNeg, {I}, true, I},
      {EwOp::kSign, {B}, false, B},       {EwOp::kSign, {F}, true, F},
      {EwOp::kAbs, {B}, true, B},         {EwOp::kAbs, {I}, true, I},
      {EwOp::kMin, {B, B}, true, B},      {EwOp::kMax, {I, F}, true, F},
      {EwOp::kWhere, {F, B, I}, true, I}, {EwOp::kWhere, {B, B, B}, true, B},
      {EwOp::kAsFloat, {B}, true, F},     {EwOp::kAdd, {F}, false, F},  // wrong arity
      {EwOp::kDelay, {F, I}, false, F},  // a slice, not an element-wise operation
  };
  for (const Case& c : cases) {
    DType out = DType::kFloat;
    const bool ok = eng::ew_dtype(c.op, c.in.data(), static_cast<int>(c.in.size()), out);
    CHECK_MSG(ok == c.ok && (!ok || out == c.out), "operation " << static_cast<int>(c.op));
  }
}

// Values as numpy gives them: NaN counts as true, minimum and maximum
// propagate NaN and give the second operand on a tie (which tells -0.0 from
// 0.0), sign keeps NaN and gives 0 for either zero, bool sums and products are
// logical; scalars and length-1 series are broadcast over blocks.
TEST(ew_values_follow_numpy) {
  const DType B = DType::kBool, F = DType::kFloat, I = DType::kInt;
  const std::vector<double> x = {1.5, -0.0, 0.0, kNaN, -kInf, 3.0};
  const std::vector<double> y = {2.0, 0.0, -0.0, 1.0, kNaN, 3.0};
  const std::vector<double> half = {0.5};
  const std::vector<double> b1 = {1.0, 0.0, 1.0, 0.0, 1.0, 1.0};
  const std::vector<double> b2 = {1.0, 1.0, 0.0, 0.0, 1.0, 0.0};
  struct Case {
    const char* what;
    EwOp op;
    std::vector<eng::Operand> in;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"min", EwOp::kMin, {series(x, F), series(y, F)}, {1.5, 0.0, -0.0, kNaN, kNaN, 3.0}},
      {"max", EwOp::kMax, {series(x, F), series(y, F)}, {2.0, 0.0, -0.0, kNaN, kNaN, 3.0}},
      {"sign", EwOp::kSign, {series(x, F)}, {1.0, 0.0, 0.0, kNaN, -1.0, 1.0}},
      {"not", EwOp::kNot, {series(x, F)}, {0.0, 1.0, 1.0, 0.0, 0.0, 0.0}},
      {"or", EwOp::kOr, {series(x, F), series(b1, B)}, {1.0, 0.0, 1.0, 1.0, 1.0, 1.0}},
      {"and", EwOp::kAnd, {series(x, F), series(b2, B)}, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0}},
      {"bool sum", EwOp::kAdd, {series(b1, B), series(b2, B)}, {1.0, 1.0, 1.0, 0.0, 1.0, 1.0}},
      {"bool product", EwOp::kMul, {series(b1, B), series(b2, B)}, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0}},
      {"where",
       EwOp::kWhere,
       {series(x, F), series(b1, B), scalar(7.0, I)},
       {1.0, 7.0, 7.0, 0.0, 1.0, 1.0}},
      {"less", EwOp::kLt, {series(x, F), scalar(1.5, F)}, {0.0, 1.0, 1.0, 0.0, 1.0, 0.0}},
      {"not equal", EwOp::kNe, {series(x, F), series(y, F)}, {1.0, 0.0, 0.0, 1.0, 1.0, 0.0}},
      {"divide",
       EwOp::kDiv,
       {scalar(1.0, I), series(x, F)},
       {1.0 / 1.5, -kInf, kInf, kNaN, -0.0, 1.0 / 3.0}},
      {"subtract a length-1 series",
       EwOp::kSub,
       {series(x, F), series(half, F)},
       {1.0, -0.5, -0.5, kNaN, -kInf, 2.5}},
      {"abs", EwOp::kAbs, {series(x, F)}, {1.5, 0.0, 0.0, kNaN, kInf, 3.0}},
      {"negate", EwOp::kNeg, {series(y, F)}, {-2.0, -0.0, 0.0, -1.0, kNaN, -3.0}},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    DType dt = DType::kFloat;
    CHECK_MSG(eng::ew_run(c.op, c.in.data(), static_cast<int>(c.in.size()), out, dt) ==
                  eng::EwStatus::kOk,
              c.what);
    CHECK_MSG(same_cells(out, c.want), c.what);
  }
  // broadcasting: equal lengths, or length 1 against any (also 0); no
  // series, or lengths that differ, are left to numpy
  struct Shape {
    std::vector<int64_t> sizes;  // -1: a scalar
    bool ok;
    int64_t len;
  };
  const Shape shapes[] = {
      {{5, 5}, true, 5},  {{1, 5}, true, 5},     {{5, -1}, true, 5},
      {{1, 1}, true, 1},  {{0, 1}, true, 0},     {{-1, -1}, false, 0},
      {{4, 5}, false, 0}, {{1, 4, 5}, false, 0}, {{-1, 1, 7}, true, 7},
  };
  const std::vector<double> pool(8, 1.0);
  for (const Shape& s : shapes) {
    std::vector<eng::Operand> ops;
    for (int64_t n : s.sizes) {
      eng::Operand o = series(pool, F);
      o.size = n;
      ops.push_back(n < 0 ? scalar(1.0, F) : o);
    }
    int64_t len = -1;
    const bool ok = eng::broadcast_length(ops.data(), static_cast<int>(ops.size()), len);
    CHECK(ok == s.ok && (!ok || len == s.len));
  }
  // a long series runs block by block, a length-1 operand spread over each
  Random rng(1);
  std::vector<double> a(1000), one = {0.25};
  for (double& v : a) v = rng.normal();
  const std::vector<eng::Operand> ops = {series(a, F), series(one, F)};
  std::vector<double> out;
  DType dt = DType::kBool;
  CHECK(eng::ew_run(EwOp::kMul, ops.data(), 2, out, dt) == eng::EwStatus::kOk && dt == F);
  for (size_t i = 0; i < a.size(); ++i) CHECK(same(out[i], a[i] * 0.25));
  // numpy refuses bool subtraction: left to the Python kernel
  const std::vector<eng::Operand> bools = {series(b1, B), series(b2, B)};
  CHECK(eng::ew_run(EwOp::kSub, bools.data(), 2, out, dt) == eng::EwStatus::kIrregular);
}

// delay keeps x[:len - k], drop_first x[k:], with Python's bounds.
TEST(ew_slices_follow_python_bounds) {
  struct Case {
    EwOp op;
    int64_t len, k, begin, end;
  };
  const Case cases[] = {
      {EwOp::kDelay, 10, 3, 0, 7},        {EwOp::kDelay, 10, 0, 0, 10},
      {EwOp::kDelay, 10, 12, 0, 8},       {EwOp::kDelay, 10, 25, 0, 0},
      {EwOp::kDelay, 10, -2, 0, 10},      {EwOp::kDropFirst, 10, 3, 3, 10},
      {EwOp::kDropFirst, 10, 12, 10, 10}, {EwOp::kDropFirst, 10, -3, 7, 10},
      {EwOp::kDropFirst, 10, -30, 0, 10}, {EwOp::kDelay, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t begin = -1, end = -1;
    eng::slice_range(c.op, c.len, c.k, begin, end);
    CHECK_MSG(begin == c.begin && end == c.end,
              "len " << c.len << " k " << c.k << ": [" << begin << ", " << end << ")");
  }
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
  const std::vector<eng::Operand> ops = {series(x, DType::kInt), scalar(1.0, DType::kInt)};
  std::vector<double> out;
  DType dt = DType::kFloat;
  CHECK(eng::ew_run(EwOp::kDelay, ops.data(), 2, out, dt) == eng::EwStatus::kOk);
  CHECK((out == std::vector<double>{1.0, 2.0, 3.0}) && dt == DType::kInt);
  // a float count is no slice bound
  const std::vector<eng::Operand> bad = {series(x, DType::kInt), scalar(1.0, DType::kFloat)};
  CHECK(eng::ew_run(EwOp::kDropFirst, bad.data(), 2, out, dt) == eng::EwStatus::kIrregular);
}

// ---- transcendental operations through strided loops -------------------------

namespace {

// What the loops were last called with.
struct LoopCalls {
  int64_t calls = 0;
  intptr_t steps[3] = {0, 0, 0};
};

void plain_log(char** args, const intptr_t* dims, const intptr_t* steps, void* data) {
  auto* calls = static_cast<LoopCalls*>(data);
  ++calls->calls;
  for (int i = 0; i < 2; ++i) calls->steps[i] = steps[i];
  for (intptr_t i = 0; i < dims[0]; ++i) {
    const double a = *reinterpret_cast<const double*>(args[0] + i * steps[0]);
    *reinterpret_cast<double*>(args[1] + i * steps[1]) = std::log(a);
  }
}

void plain_pow(char** args, const intptr_t* dims, const intptr_t* steps, void* data) {
  auto* calls = static_cast<LoopCalls*>(data);
  ++calls->calls;
  for (int i = 0; i < 3; ++i) calls->steps[i] = steps[i];
  for (intptr_t i = 0; i < dims[0]; ++i) {
    const double a = *reinterpret_cast<const double*>(args[0] + i * steps[0]);
    const double b = *reinterpret_cast<const double*>(args[1] + i * steps[1]);
    *reinterpret_cast<double*>(args[2] + i * steps[2]) = std::pow(a, b);
  }
}

}  // namespace

// log, power and signed power through the loops: a scalar or broadcast
// length-1 operand is read with step 0, signed power is sign(a) |a|^e; no
// loop, a wrong arity, lengths that do not broadcast and scalars alone are
// left to numpy.
TEST(math_operations_run_through_the_strided_loops) {
  LoopCalls log_calls, pow_calls;
  eng::MathLoops loops;
  loops.log = {plain_log, &log_calls};
  loops.power = {plain_pow, &pow_calls};
  const DType F = DType::kFloat;
  const std::vector<double> a = {4.0, -8.0, 0.0, -0.0, kNaN, 2.25};
  const std::vector<double> e = {0.5, 1.0 / 3.0, 2.0, -1.0, 2.0, 0.5};
  std::vector<double> out, tmp;
  {
    const std::vector<eng::Operand> ops = {series(a, F)};
    CHECK(eng::math_run(eng::MathOp::kLog, loops, ops.data(), 1, out, tmp) == eng::EwStatus::kOk);
    for (size_t i = 0; i < a.size(); ++i) CHECK(same(out[i], std::log(a[i])));
    CHECK(log_calls.steps[0] == 8 && log_calls.steps[1] == 8);
  }
  {
    const std::vector<eng::Operand> ops = {series(a, F), scalar(2.0, DType::kInt)};
    CHECK(eng::math_run(eng::MathOp::kPower, loops, ops.data(), 2, out, tmp) == eng::EwStatus::kOk);
    for (size_t i = 0; i < a.size(); ++i) CHECK(same(out[i], std::pow(a[i], 2.0)));
    CHECK(pow_calls.steps[0] == 8 && pow_calls.steps[1] == 0 && pow_calls.steps[2] == 8);
    const std::vector<double> three = {3.0};
    const std::vector<eng::Operand> base = {series(three, F), series(e, F)};
    CHECK(eng::math_run(eng::MathOp::kPower, loops, base.data(), 2, out, tmp) ==
          eng::EwStatus::kOk);
    CHECK(out.size() == e.size() && pow_calls.steps[0] == 0 && pow_calls.steps[1] == 8);
    for (size_t i = 0; i < e.size(); ++i) CHECK(same(out[i], std::pow(3.0, e[i])));
  }
  {
    const std::vector<eng::Operand> ops = {series(a, F), series(e, F)};
    CHECK(eng::math_run(eng::MathOp::kSignedPower, loops, ops.data(), 2, out, tmp) ==
          eng::EwStatus::kOk);
    for (size_t i = 0; i < a.size(); ++i) {
      const double want = eng::sign_of(a[i]) * std::pow(std::fabs(a[i]), e[i]);
      CHECK_MSG(same(out[i], want), i << ": " << show(out[i]) << ", want " << show(want));
    }
    CHECK(same(out[1], -2.0) && std::isnan(out[3]));  // sign 0 times 0^-1 = inf
    const std::vector<eng::Operand> neg = {scalar(-8.0, F), series(e, F)};
    CHECK(eng::math_run(eng::MathOp::kSignedPower, loops, neg.data(), 2, out, tmp) ==
          eng::EwStatus::kOk);
    for (size_t i = 0; i < e.size(); ++i) CHECK(same(out[i], -std::pow(8.0, e[i])));
  }
  const std::vector<eng::Operand> two = {series(a, F), series(e, F)};
  const std::vector<double> pair = {1.0, 2.0};
  const std::vector<eng::Operand> odd = {series(a, F), series(pair, F)};
  const std::vector<eng::Operand> scalars = {scalar(2.0, F), scalar(3.0, F)};
  eng::MathLoops none;
  CHECK(eng::math_run(eng::MathOp::kPower, none, two.data(), 2, out, tmp) ==
        eng::EwStatus::kIrregular);
  CHECK(eng::math_run(eng::MathOp::kLog, loops, two.data(), 2, out, tmp) ==
        eng::EwStatus::kIrregular);
  CHECK(eng::math_run(eng::MathOp::kPower, loops, odd.data(), 2, out, tmp) ==
        eng::EwStatus::kIrregular);
  CHECK(eng::math_run(eng::MathOp::kPower, loops, scalars.data(), 2, out, tmp) ==
        eng::EwStatus::kIrregular);
  CHECK(!eng::math_available(eng::MathOp::kLog, &none) &&
        !eng::math_available(eng::MathOp::kLog, nullptr));
  CHECK(eng::math_available(eng::MathOp::kSignedPower, &loops));
}

// ---- the native kernel record --------------------------------------------------

namespace {

// A rolling sum over plain loops: the kind of entry point a kernel offers.
int rolling_total(const double* const* in, int64_t n, int64_t window, double* out) {
  if (window < 1) return native::kBadWindow;
  for (int64_t j = 0; j + window <= n; ++j) {
    double s = 0.0;
    for (int64_t k = j; k < j + window; ++k) s += in[0][k];
    out[j] = s;
  }
  return native::kOk;
}

// A two-series kernel called as kernel(window, a, b): the windows' sums of a - b.
int rolling_gap(const double* const* in, int64_t n, int64_t window, double* out) {
  if (window < 1) return native::kBadWindow;
  for (int64_t j = 0; j + window <= n; ++j) {
    double s = 0.0;
    for (int64_t k = j; k < j + window; ++k) s += in[0][k] - in[1][k];
    out[j] = s;
  }
  return native::kOk;
}

const native::NativeKernel kTotal = {native::kAbiVersion,
                                     "total",
                                     native::Form::kSeries,
                                     1,
                                     1,
                                     native::kAcceptsFloat | native::kAcceptsInt,
                                     native::DType::kFloat64,
                                     rolling_total};
const native::NativeKernel kGap = {
    native::kAbiVersion,     "gap",      native::Form::kWindowFirst, 2, 0, native::kAcceptsFloat,
    native::DType::kFloat64, rolling_gap};

}  // namespace

TEST(native_kernel_records_and_output_lengths) {
  struct Len {
    int64_t n, w, out;
  };
  for (const Len& l : {Len{10, 3, 8}, Len{10, 10, 1}, Len{10, 11, 0}, Len{10, 0, 0}, Len{0, 1, 0},
                       Len{5, -2, 0}}) {
    CHECK(native::output_length(l.n, l.w) == l.out);
  }
  CHECK(native::callable(kTotal) && native::callable(kGap));
  native::NativeKernel k = kTotal;
  k.abi_version = native::kAbiVersion + 1;
  CHECK(!native::callable(k));
  k = kTotal;
  k.run = nullptr;
  CHECK(!native::callable(k));
  k = kTotal;
  k.n_series = 0;
  CHECK(!native::callable(k));
  k.n_series = native::kMaxSeries + 1;
  k.window_pos = 0;
  CHECK(!native::callable(k));
  k = kGap;
  k.window_pos = 3;  // past the arguments
  CHECK(!native::callable(k));
}

// ---- programs -----------------------------------------------------------------

namespace {

// A program over served values: nodes added in evaluation order.
struct Builder {
  eng::Program p;
  int32_t add(eng::Node n) {
    p.nodes.push_back(std::move(n));
    return static_cast<int32_t>(p.nodes.size() - 1);
  }
  int32_t constant(double v, DType t) {
    eng::Node n;
    n.kind = eng::NodeKind::kConst;
    n.const_native = true;
    n.const_value = v;
    n.const_dtype = t;
    return add(n);
  }
  int32_t object() {
    eng::Node n;
    n.kind = eng::NodeKind::kConst;
    return add(n);
  }
  int32_t source(int32_t s) {
    eng::Node n;
    n.kind = eng::NodeKind::kSource;
    n.source = s;
    return add(n);
  }
  int32_t op(eng::NodeKind kind, EwOp ew, std::vector<int32_t> args) {
    eng::Node n;
    n.kind = kind;
    n.ew = ew;
    n.args = std::move(args);
    return add(n);
  }
  int32_t ew(EwOp ew, std::vector<int32_t> args) {
    return op(eng::NodeKind::kEw, ew, std::move(args));
  }
  int32_t math(eng::MathOp m, std::vector<int32_t> args) {
    eng::Node n;
    n.kind = eng::NodeKind::kMath;
    n.math = m;
    n.args = std::move(args);
    return add(n);
  }
  int32_t kernel(const native::NativeKernel* k, std::vector<int32_t> args) {
    eng::Node n;
    n.kind = eng::NodeKind::kNative;
    n.kernel = k;
    n.args = std::move(args);
    return add(n);
  }
  int32_t call(std::vector<int32_t> args) {
    eng::Node n;
    n.kind = eng::NodeKind::kCall;
    n.args = std::move(args);
    p.needs_python = true;
    return add(n);
  }
};

// Served values: ndays x ncols column-major, with a padding row per column.
struct Served {
  int64_t ndays, ncols;
  std::vector<double> values;
  eng::Source source(int64_t shift, std::vector<int64_t> columns) const {
    eng::Source s;
    s.values = values.data();
    s.ndays = ndays;
    s.ld = ndays + 1;
    s.ncols = ncols;
    s.column = std::move(columns);
    s.shift = shift;
    return s;
  }
};

Served served(Random& rng, int64_t ndays, int64_t ncols) {
  Served s{ndays, ncols, std::vector<double>(static_cast<size_t>((ndays + 1) * ncols))};
  for (double& v : s.values) v = rng.below(40) == 0 ? kNaN : rng.uniform(1.0, 50.0);
  return s;
}

// A host that runs a node's Python callable: here a product of its numeric
// operands (as the Python kernel would), counting its calls.
struct ProductHost : eng::Host {
  int64_t calls = 0;
  void call(int32_t, const eng::Value* const* args, int n, eng::Value& out) override {
    ++calls;
    int64_t len = -1;
    for (int i = 0; i < n; ++i) {
      if (args[i]->kind == eng::ValueKind::kSeries) len = args[i]->size;
    }
    if (len < 0) {
      double v = 1.0;
      for (int i = 0; i < n; ++i) v *= args[i]->scalar;
      out.kind = eng::ValueKind::kScalar;
      out.dtype = DType::kFloat;
      out.scalar = v;
      return;
    }
    double* d = out.own_series(len, DType::kFloat);
    for (int64_t j = 0; j < len; ++j) {
      d[j] = 1.0;
      for (int i = 0; i < n; ++i) {
        d[j] *= args[i]->kind == eng::ValueKind::kSeries ? args[i]->data[j] : args[i]->scalar;
      }
    }
  }
};

std::vector<double> result_of(const eng::Workspace& ws) {
  const eng::Value& v = ws.values.back();
  return std::vector<double>(v.data, v.data + v.size);
}

}  // namespace

// (close - open) / open * 2 + 1 as one fused group, on instruments trading
// every day (the values read in place) and on some days (gathered), over more
// values than one block: the arithmetic written out, value for value.
TEST(program_fused_group_matches_the_arithmetic_written_out) {
  Random rng(2);
  const int64_t ndays = 700;
  const Served close = served(rng, ndays, 3), open = served(rng, ndays, 3);
  Builder b;
  // both without their first traded day; instrument 2 has no close
  b.p.sources = {close.source(1, {2, 0, -1}), open.source(1, {0, 1, 2})};
  const int32_t c = b.source(0), o = b.source(1);
  const int32_t diff = b.ew(EwOp::kSub, {c, o});
  const int32_t ratio = b.ew(EwOp::kDiv, {diff, o});
  const int32_t scaled = b.ew(EwOp::kMul, {ratio, b.constant(2.0, DType::kInt)});
  const int32_t root = b.ew(EwOp::kAdd, {scaled, b.constant(1.0, DType::kFloat)});
  b.p.plan();
  CHECK(b.p.groups.size() == 1 && b.p.nodes[root].group == 0 && b.p.nodes[diff].group < 0);
  CHECK(b.p.groups[0].nodes.size() == 4 && b.p.groups[0].outside.size() == 4);
  eng::Workspace ws;
  b.p.prepare(ws);
  std::vector<int32_t> some;
  for (int32_t d = 0; d < ndays; d += 3) some.push_back(d);
  for (int64_t inst = 0; inst < 3; ++inst) {
    for (int every = 0; every < 2; ++every) {
      const eng::Traded t = every ? eng::Traded{nullptr, ndays}
                                  : eng::Traded{some.data(), static_cast<int64_t>(some.size())};
      CHECK(b.p.run(ws, inst, t, false, nullptr) == eng::Status::kOk);
      const std::vector<double> got = result_of(ws);
      const int64_t m = t.k - 1;
      bool ok = got.size() == static_cast<size_t>(m) && ws.values.back().dtype == DType::kFloat;
      const int64_t cc = b.p.sources[0].column[inst], oc = b.p.sources[1].column[inst];
      for (int64_t j = 0; ok && j < m; ++j) {
        const double cv = cc < 0 ? kNaN : close.values[cc * (ndays + 1) + t.row(j + 1)];
        const double ov = open.values[oc * (ndays + 1) + t.row(j + 1)];
        ok = same(got[j], (cv - ov) / ov * 2.0 + 1.0);
      }
      CHECK_MSG(ok, "instrument " << inst << (every ? ", every day" : ", some days"));
    }
  }
}

// The served values: read in place for an instrument trading every day,
// gathered from its traded days otherwise, without the first `shift` of them;
// an instrument without data gets NaN.
TEST(program_sources_are_read_in_place_or_gathered) {
  Random rng(3);
  const int64_t ndays = 600;
  const Served s = served(rng, ndays, 2);
  const eng::Source src = s.source(2, {1, -1, 0, 7});
  std::vector<int32_t> pos;
  for (int32_t d = 1; d < ndays; d += 2) pos.push_back(d);
  eng::Value v;
  eng::Program::gather(src, 0, eng::Traded{nullptr, ndays}, v);
  CHECK(v.size == ndays - 2 && v.data == s.values.data() + 1 * (ndays + 1) + 2 && v.own.empty());
  eng::Program::gather(src, 2, eng::Traded{pos.data(), static_cast<int64_t>(pos.size())}, v);
  bool ok = v.size == static_cast<int64_t>(pos.size()) - 2;
  for (int64_t j = 0; ok && j < v.size; ++j) ok = same(v.data[j], s.values[pos[j + 2]]);
  CHECK(ok);
  for (int64_t inst : {1, 3}) {  // no column, a column past the served ones
    eng::Program::gather(src, inst, eng::Traded{pos.data(), 5}, v);
    CHECK(v.size == 3 && std::isnan(v.data[0]) && std::isnan(v.data[2]));
  }
  eng::Program::gather(src, 0, eng::Traded{pos.data(), 1}, v);  // fewer days than the shift
  CHECK(v.size == 0);
  // Runs of consecutive rows are copied whole, the shift cutting into the
  // first ones; the same values as the positions give.
  std::vector<int32_t> rows;
  std::vector<eng::TradedRun> runs;
  for (const auto& [row, length] : {std::pair<int32_t, int32_t>{0, 1}, {3, 40}, {50, 200}}) {
    runs.push_back({row, length});
    for (int32_t q = 0; q < length; ++q) rows.push_back(row + q);
  }
  const int64_t k = static_cast<int64_t>(rows.size());
  for (const int64_t shift : {0, 1, 2, 41, 100}) {
    const eng::Source shifted = s.source(shift, {1});
    eng::Value by_runs, by_positions;
    eng::Program::gather(shifted, 0, eng::Traded{rows.data(), k, runs.data(), 3}, by_runs);
    eng::Program::gather(shifted, 0, eng::Traded{rows.data(), k}, by_positions);
    bool same_values = by_runs.size == k - shift && by_positions.size == k - shift;
    for (int64_t j = 0; same_values && j < k - shift; ++j) {
      same_values = same(by_runs.data[j], by_positions.data[j]) &&
                    same(by_runs.data[j], s.values[(ndays + 1) + rows[j + shift]]);
    }
    CHECK_MSG(same_values, "shift " << shift);
  }
}

// A group that cannot run fused (an operation on two scalars inside it) runs
// one operation at a time, the scalar one through the host; without Python
// allowed the instrument is irregular.  Slices, native kernels, math nodes
// and calls in one program, on both paths.
TEST(program_falls_back_to_single_operations_and_the_host) {
  Random rng(4);
  const int64_t ndays = 300;
  const Served s = served(rng, ndays, 1);
  LoopCalls log_calls, pow_calls;
  eng::MathLoops loops;
  loops.log = {plain_log, &log_calls};
  loops.power = {plain_pow, &pow_calls};
  Builder b;
  b.p.loops = &loops;
  b.p.sources = {s.source(0, {0})};
  const int32_t x = b.source(0);
  // (3 * 0.5) * x: the inner product has no series among its operands
  const int32_t inner =
      b.ew(EwOp::kMul, {b.constant(3.0, DType::kFloat), b.constant(0.5, DType::kFloat)});
  const int32_t scaled = b.ew(EwOp::kMul, {inner, x});
  const int32_t lagged =
      b.op(eng::NodeKind::kSlice, EwOp::kDelay, {scaled, b.constant(2.0, DType::kInt)});
  const int32_t logged = b.math(eng::MathOp::kLog, {lagged});
  const int32_t window = b.constant(5.0, DType::kInt);
  const int32_t total = b.kernel(&kTotal, {logged, window});
  const int32_t gap = b.kernel(&kGap, {window, total, total});
  b.call({gap, b.constant(2.0, DType::kFloat)});
  b.p.plan();
  eng::Workspace ws;
  b.p.prepare(ws);
  const eng::Traded every{nullptr, ndays};
  CHECK(b.p.run(ws, 0, every, false, nullptr) == eng::Status::kIrregular);
  ProductHost host;
  CHECK(b.p.run(ws, 0, every, true, &host) == eng::Status::kOk);
  CHECK(host.calls == 2);  // the scalar product and the call
  // the native result before the call, value for value
  const int64_t m = ndays - 2 - 5 + 1;
  const eng::Value& tv = ws.values[total];
  bool ok = tv.size == m;
  for (int64_t j = 0; ok && j < m; ++j) {
    double t = 0.0;
    for (int64_t k = j; k < j + 5; ++k) t += std::log(1.5 * s.values[k]);
    ok = same(tv.data[j], t);
  }
  CHECK(ok);
  // the call's result: twice the windows' gaps of that series with itself
  const std::vector<double> got = result_of(ws);
  CHECK(static_cast<int64_t>(got.size()) == m - 4);
  for (int64_t j = 0; j < m - 4 && j < static_cast<int64_t>(got.size()); ++j) {
    bool nan_window = false;
    for (int64_t k = j; k < j + 5; ++k) nan_window = nan_window || std::isnan(tv.data[k]);
    CHECK_MSG(nan_window ? std::isnan(got[j]) : got[j] == 0.0, "window " << j);
  }
  // a native kernel that does not accept its input's dtype, or a window that
  // is not an integer, goes to the host too
  Builder c;
  c.p.sources = {s.source(0, {0})};
  const int32_t y = c.source(0);
  const int32_t flags = c.ew(EwOp::kGt, {y, c.constant(10.0, DType::kFloat)});
  c.kernel(&kGap, {c.constant(3.0, DType::kInt), flags, flags});
  c.p.plan();
  eng::Workspace ws2;
  c.p.prepare(ws2);
  CHECK(c.p.run(ws2, 0, every, false, nullptr) == eng::Status::kIrregular);
  Builder d;
  d.p.sources = {s.source(0, {0})};
  d.kernel(&kTotal, {d.source(0), d.constant(3.0, DType::kFloat)});
  d.p.plan();
  eng::Workspace ws3;
  d.p.prepare(ws3);
  CHECK(d.p.run(ws3, 0, every, false, nullptr) == eng::Status::kIrregular);
}

// An object constant among the operands sends its node to the host; the
// result dtype of a group is that of its operations (bools stay bools).
TEST(program_objects_go_to_the_host_and_dtypes_follow_the_operations) {
  Random rng(5);
  const Served s = served(rng, 50, 1);
  Builder b;
  b.p.sources = {s.source(0, {0})};
  const int32_t x = b.source(0);
  const int32_t above = b.ew(EwOp::kGt, {x, b.constant(25.0, DType::kFloat)});
  const int32_t both = b.ew(EwOp::kAnd, {above, b.constant(1.0, DType::kBool)});
  b.ew(EwOp::kNot, {both});
  b.p.plan();
  eng::Workspace ws;
  b.p.prepare(ws);
  CHECK(b.p.run(ws, 0, eng::Traded{nullptr, 50}, false, nullptr) == eng::Status::kOk);
  CHECK(ws.values.back().dtype == DType::kBool);
  const std::vector<double> got = result_of(ws);
  for (int64_t j = 0; j < 50; ++j) CHECK(got[j] == (s.values[j] > 25.0 ? 0.0 : 1.0));
  Builder c;
  c.p.sources = {s.source(0, {0})};
  c.ew(EwOp::kAdd, {c.source(0), c.object()});
  c.p.plan();
  eng::Workspace ws2;
  c.p.prepare(ws2);
  CHECK(c.p.run(ws2, 0, eng::Traded{nullptr, 50}, false, nullptr) == eng::Status::kIrregular);
  ProductHost host;
  CHECK(c.p.run(ws2, 0, eng::Traded{nullptr, 50}, true, &host) == eng::Status::kOk &&
        host.calls == 1);
}

// A result onto an instrument's traded days: a scalar on each, a series on
// the last ones; a series longer than the traded days, or an object, is left
// to the caller.
TEST(program_results_are_written_onto_the_traded_days) {
  const int64_t ndays = 8;
  const int32_t pos[] = {1, 2, 4, 7};
  const eng::Traded some{pos, 4}, every{nullptr, ndays};
  eng::Value scalar_value;
  scalar_value.kind = eng::ValueKind::kScalar;
  scalar_value.scalar = 2.5;
  std::vector<double> col(ndays, -1.0);
  CHECK(eng::write_result(scalar_value, some, ndays, col.data()) == eng::Status::kOk);
  CHECK((col == std::vector<double>{-1, 2.5, 2.5, -1, 2.5, -1, -1, 2.5}));
  CHECK(eng::write_result(scalar_value, every, ndays, col.data()) == eng::Status::kOk);
  CHECK((col == std::vector<double>(ndays, 2.5)));
  eng::Value v;
  double* d = v.own_series(2, DType::kFloat);
  d[0] = 10.0;
  d[1] = 20.0;
  col.assign(ndays, -1.0);
  CHECK(eng::write_result(v, some, ndays, col.data()) == eng::Status::kOk);
  CHECK((col == std::vector<double>{-1, -1, -1, -1, 10, -1, -1, 20}));
  col.assign(ndays, -1.0);
  CHECK(eng::write_result(v, every, ndays, col.data()) == eng::Status::kOk);
  CHECK(col[6] == 10.0 && col[7] == 20.0 && col[5] == -1.0);
  eng::Value longer;
  longer.own_series(5, DType::kFloat);
  CHECK(eng::write_result(longer, some, ndays, col.data()) == eng::Status::kIrregular);
  eng::Value empty;
  empty.own_series(0, DType::kFloat);
  col.assign(ndays, -1.0);
  CHECK(eng::write_result(empty, some, ndays, col.data()) == eng::Status::kOk);
  CHECK((col == std::vector<double>(ndays, -1.0)));
  eng::Value object;
  object.kind = eng::ValueKind::kObject;
  CHECK(eng::write_result(object, some, ndays, col.data()) == eng::Status::kIrregular);
}

// write_column: the whole column, NaN wherever write_result writes nothing,
// through runs (long ones), through positions and for every day alike; a
// result it cannot write leaves the column all NaN.
TEST(program_columns_are_written_whole) {
  const int64_t ndays = 40;
  std::vector<int32_t> rows;
  for (int32_t d = 2; d < 20; ++d) rows.push_back(d);
  for (int32_t d = 25; d < 39; ++d) rows.push_back(d);
  const eng::TradedRun runs[] = {{2, 18}, {25, 14}};
  const int64_t k = static_cast<int64_t>(rows.size());
  const eng::Traded traded[] = {{rows.data(), k, runs, 2}, {rows.data(), k}, {nullptr, ndays}};
  eng::Value scalar_value;
  scalar_value.kind = eng::ValueKind::kScalar;
  scalar_value.scalar = -3.0;
  for (const eng::Traded& t : traded) {
    for (const int64_t m : {int64_t{0}, int64_t{1}, int64_t{15}, t.k, int64_t{-1}}) {
      eng::Value series;
      const eng::Value* v = &scalar_value;
      if (m >= 0) {
        double* d = series.own_series(m, DType::kFloat);
        for (int64_t j = 0; j < m; ++j) d[j] = static_cast<double>(j + 1);
        v = &series;
      }
      std::vector<double> expected(ndays, kNaN), got(ndays, 7.0);
      CHECK(eng::write_result(*v, t, ndays, expected.data()) == eng::Status::kOk);
      CHECK(eng::write_column(*v, t, ndays, got.data()) == eng::Status::kOk);
      bool ok = true;
      for (int64_t d = 0; d < ndays; ++d) ok = ok && same(got[d], expected[d]);
      CHECK_MSG(ok, "k " << t.k << " m " << m);
    }
    eng::Value longer;
    longer.own_series(t.k + 1, DType::kFloat);
    std::vector<double> col(ndays, 7.0);
    CHECK(eng::write_column(longer, t, ndays, col.data()) == eng::Status::kIrregular);
    CHECK(std::all_of(col.begin(), col.end(), [](double x) { return std::isnan(x); }));
  }
}
