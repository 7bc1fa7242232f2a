// The transcendental operations of the factor arithmetic (log, power and
// signed power) run through numpy's own float64 inner loops.
//
// numpy's vectorised log and pow round differently from the C library on
// some machines, so a result equal to the Python kernels' (which call
// numpy.log and numpy.power) to the last bit needs numpy's loops themselves.
// A ufunc keeps one strided inner loop per type signature; the binding layer
// finds the 'd->d' loop of numpy.log and the 'dd->d' loop of numpy.power once,
// with the GIL held, checks them against numpy on probe values, and hands
// them here as plain function pointers.  The loops are ordinary C functions
// over buffers: they are called without the GIL, with the arguments and
// strides numpy itself passes for the same call on contiguous arrays (a
// scalar operand has stride 0).
//
//   log(a)            out[i] = log(a[i])                   a a series
//   power(a, b)       out[i] = pow(a[i], b[i])             a or b a series
//   signedpower(a, e) out[i] = sign(a[i]) * pow(|a[i]|, e[i])
//
// Bools and integers arrive as float64 values, as numpy converts them before
// these float64 loops.  A result of scalars only is not handled here (numpy
// answers with a scalar): the caller leaves it to Python.
//
// Pure C++: no Python headers.
#pragma once

#include "kernels/engine/ewops.hpp"

#include <cstdint>
#include <vector>

namespace corvel::kernels::engine {

// numpy's inner loop calling convention (PyUFuncGenericFunction); npy_intp is
// a pointer-sized signed integer.
using StridedLoopFn = void (*)(char** args, const intptr_t* dimensions, const intptr_t* steps,
                               void* data);

struct StridedLoop {
  StridedLoopFn fn = nullptr;
  void* data = nullptr;
  bool usable() const { return fn != nullptr; }
};

// The loops found in the running numpy (either may be missing).
struct MathLoops {
  StridedLoop log;    // numpy.log, 'd->d'
  StridedLoop power;  // numpy.power, 'dd->d'
};

enum class MathOp : uint8_t { kLog, kPower, kSignedPower };

inline int math_arity(MathOp op) { return op == MathOp::kLog ? 1 : 2; }

inline bool math_available(MathOp op, const MathLoops* loops) {
  if (loops == nullptr) return false;
  return op == MathOp::kLog ? loops->log.usable() : loops->power.usable();
}

// out[i] = log(a[i]) for n values.
inline void call_log(const StridedLoop& loop, const double* a, int64_t n, double* out) {
  if (n <= 0) return;
  char* args[2] = {const_cast<char*>(reinterpret_cast<const char*>(a)),
                   reinterpret_cast<char*>(out)};
  const intptr_t dims[1] = {static_cast<intptr_t>(n)};
  const intptr_t steps[2] = {sizeof(double), sizeof(double)};
  loop.fn(args, dims, steps, loop.data);
}

// out[i] = pow(a[i * sa], b[i * sb]) for n values; sa, sb are 1 for a series
// and 0 for a scalar.
inline void call_power(const StridedLoop& loop, const double* a, int64_t sa, const double* b,
                       int64_t sb, int64_t n, double* out) {
  if (n <= 0) return;
  char* args[3] = {const_cast<char*>(reinterpret_cast<const char*>(a)),
                   const_cast<char*>(reinterpret_cast<const char*>(b)),
                   reinterpret_cast<char*>(out)};
  const intptr_t dims[1] = {static_cast<intptr_t>(n)};
  const intptr_t steps[3] = {static_cast<intptr_t>(sa * sizeof(double)),
                             static_cast<intptr_t>(sb * sizeof(double)), sizeof(double)};
  loop.fn(args, dims, steps, loop.data);
}

// Runs `op` on its operands (as ew_run takes them) into `out`, with `tmp` as
// scratch; kIrregular when there is no loop, the lengths do not broadcast or
// no operand is a series.  The result is float64.
inline EwStatus math_run(MathOp op, const MathLoops& loops, const Operand* ops, int n,
                         std::vector<double>& out, std::vector<double>& tmp) {
  if (n != math_arity(op)) return EwStatus::kIrregular;
  int64_t len = 0;
  if (!broadcast_length(ops, n, len)) return EwStatus::kIrregular;
  out.resize(static_cast<size_t>(len));
  if (op == MathOp::kLog) {
    if (!loops.log.usable()) return EwStatus::kIrregular;
    // A length-1 series against nothing else: len is 1 too.
    call_log(loops.log, ops[0].data, len, out.data());
    return EwStatus::kOk;
  }
  if (!loops.power.usable()) return EwStatus::kIrregular;
  // A scalar or a broadcast length-1 series is read with stride 0.
  auto stride = [&](const Operand& o) -> int64_t {
    return (o.is_scalar() || (o.size == 1 && len != 1)) ? 0 : 1;
  };
  const Operand& a = ops[0];
  const Operand& e = ops[1];
  const double* ep = e.is_scalar() ? &e.scalar : e.data;
  if (op == MathOp::kPower) {
    const double* ap = a.is_scalar() ? &a.scalar : a.data;
    call_power(loops.power, ap, stride(a), ep, stride(e), len, out.data());
    return EwStatus::kOk;
  }
  // signedpower: sign(a) * power(|a|, e), numpy's three steps.
  const int64_t sa = stride(a);
  const int64_t na = a.is_scalar() ? 1 : a.size;
  tmp.resize(static_cast<size_t>(na));
  const double* av = a.is_scalar() ? &a.scalar : a.data;
  for (int64_t i = 0; i < na; ++i) tmp[static_cast<size_t>(i)] = std::fabs(av[i]);
  call_power(loops.power, tmp.data(), sa, ep, stride(e), len, out.data());
  for (int64_t i = 0; i < len; ++i) {
    out[static_cast<size_t>(i)] = sign_of(av[i * sa]) * out[static_cast<size_t>(i)];
  }
  return EwStatus::kOk;
}

}  // namespace corvel::kernels::engine
