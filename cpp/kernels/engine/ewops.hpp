// Element-wise operations of the factor arithmetic, on per-instrument series.
//
// Values are float64 buffers carrying a dtype tag (bool, int64 or float64, the
// element type the same computation has in numpy).  Bools are stored as 0/1 and
// integers as their (exactly representable) values.  Each operation gives,
// value for value and with the same result dtype, what the numpy-based kernel
// of corvel._ewkernels gives; a case numpy refuses (boolean subtraction or
// negation, lengths that do not broadcast) reports kIrregular so that the
// caller runs the Python kernel instead and gets its error.
//
// Pure C++: no Python headers.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel::kernels::engine {

enum class DType : uint8_t { kBool = 0, kInt = 1, kFloat = 2 };

inline DType promote(DType a, DType b) { return a > b ? a : b; }

enum class EwOp : uint8_t {
  kAdd,
  kSub,
  kMul,
  kDiv,
  kLt,
  kLe,
  kGt,
  kGe,
  kEq,
  kNe,
  kOr,
  kAnd,
  kNot,
  kNeg,
  kAbs,
  kSign,
  kMin,
  kMax,
  kWhere,
  kAsFloat,
  kDelay,
  kDropFirst,
};

// Number of operands each operation takes.
inline int ew_arity(EwOp op) {
  switch (op) {
    case EwOp::kNot:
    case EwOp::kNeg:
    case EwOp::kAbs:
    case EwOp::kSign:
    case EwOp::kAsFloat: return 1;
    case EwOp::kWhere: return 3;
    default: return 2;
  }
}

// One operand: a scalar broadcast over the series, or a series.
struct Operand {
  const double* data = nullptr;  // nullptr for a scalar
  int64_t size = 0;              // series length (ignored for a scalar)
  double scalar = 0.0;
  DType dtype = DType::kFloat;
  bool is_scalar() const { return data == nullptr; }
  double at(int64_t i) const { return data == nullptr ? scalar : (size == 1 ? data[0] : data[i]); }
};

enum class EwStatus { kOk, kIrregular };

// numpy broadcasting of 1-D operands: equal lengths, or length 1 against any.
// Returns false when the lengths do not broadcast; a result of scalars only is
// not handled here (the caller keeps such operations in Python).
inline bool broadcast_length(const Operand* ops, int n, int64_t& len) {
  int64_t other = -1;
  bool any_series = false;
  bool any_one = false;
  for (int i = 0; i < n; ++i) {
    if (ops[i].is_scalar()) continue;
    any_series = true;
    if (ops[i].size == 1) {
      any_one = true;
      continue;
    }
    if (other < 0) {
      other = ops[i].size;
    } else if (other != ops[i].size) {
      return false;
    }
  }
  if (!any_series) return false;
  len = other >= 0 ? other : (any_one ? 1 : 0);
  return true;
}

inline double nan_value() { return std::numeric_limits<double>::quiet_NaN(); }

inline bool truth(double v) { return v != 0.0; }  // NaN counts as true

// Python's slice bound normalisation for x[:stop] / x[start:].
inline int64_t slice_bound(int64_t b, int64_t len) {
  if (b < 0) {
    b += len;
    if (b < 0) b = 0;
  }
  if (b > len) b = len;
  return b;
}

namespace detail {

// delay(x, k) = x[:-k] and drop_first(x, k) = x[k:], with Python's slice
// bounds; k is an integer scalar (a double holding an integer value).
inline EwStatus slice(EwOp op, const Operand& x, const Operand& k, std::vector<double>& out,
                      DType& out_dtype) {
  if (x.is_scalar() || !k.is_scalar() || k.dtype != DType::kInt) return EwStatus::kIrregular;
  const int64_t len = x.size;
  const int64_t kv = static_cast<int64_t>(k.scalar);
  int64_t begin = 0;
  int64_t end = len;
  if (op == EwOp::kDelay) {
    end = slice_bound(len - kv, len);
  } else {
    begin = slice_bound(kv, len);
  }
  if (end < begin) end = begin;
  out.assign(x.data + begin, x.data + end);
  out_dtype = x.dtype;
  return EwStatus::kOk;
}

// add, sub, mul, div.
inline EwStatus arithmetic(EwOp op, const Operand& a, const Operand& b, int64_t len, double* r,
                           DType& out_dtype) {
  switch (op) {
    case EwOp::kAdd:
    case EwOp::kMul: {
      out_dtype = promote(a.dtype, b.dtype);
      const bool is_bool = out_dtype == DType::kBool;
      for (int64_t i = 0; i < len; ++i) {
        double v = op == EwOp::kAdd ? a.at(i) + b.at(i) : a.at(i) * b.at(i);
        r[i] = is_bool ? (v != 0.0 ? 1.0 : 0.0) : v;
      }
      return EwStatus::kOk;
    }
    case EwOp::kSub:
      if (a.dtype == DType::kBool && b.dtype == DType::kBool) return EwStatus::kIrregular;
      out_dtype = promote(a.dtype, b.dtype);
      for (int64_t i = 0; i < len; ++i) r[i] = a.at(i) - b.at(i);
      return EwStatus::kOk;
    case EwOp::kDiv:
      out_dtype = DType::kFloat;
      for (int64_t i = 0; i < len; ++i) r[i] = a.at(i) / b.at(i);
      return EwStatus::kOk;
    default: return EwStatus::kIrregular;
  }
}

// lt, le, gt, ge, eq, ne: booleans.
inline EwStatus comparison(EwOp op, const Operand& a, const Operand& b, int64_t len, double* r,
                           DType& out_dtype) {
  out_dtype = DType::kBool;
  for (int64_t i = 0; i < len; ++i) {
    const double x = a.at(i);
    const double y = b.at(i);
    bool v = false;
    switch (op) {
      case EwOp::kLt: v = x < y; break;
      case EwOp::kLe: v = x <= y; break;
      case EwOp::kGt: v = x > y; break;
      case EwOp::kGe: v = x >= y; break;
      case EwOp::kEq: v = x == y; break;
      default: v = x != y; break;
    }
    r[i] = v ? 1.0 : 0.0;
  }
  return EwStatus::kOk;
}

// or, and (of two operands), not (of one): booleans of the operands' truth.
inline EwStatus logic(EwOp op, const Operand* ops, int64_t len, double* r, DType& out_dtype) {
  const Operand& a = ops[0];
  out_dtype = DType::kBool;
  if (op == EwOp::kNot) {
    for (int64_t i = 0; i < len; ++i) r[i] = truth(a.at(i)) ? 0.0 : 1.0;
    return EwStatus::kOk;
  }
  const Operand& b = ops[1];
  for (int64_t i = 0; i < len; ++i) {
    const bool v =
        op == EwOp::kOr ? (truth(a.at(i)) || truth(b.at(i))) : (truth(a.at(i)) && truth(b.at(i)));
    r[i] = v ? 1.0 : 0.0;
  }
  return EwStatus::kOk;
}

// neg, abs, sign, as_float.
inline EwStatus unary(EwOp op, const Operand& a, int64_t len, double* r, DType& out_dtype) {
  switch (op) {
    case EwOp::kNeg:
      if (a.dtype == DType::kBool) return EwStatus::kIrregular;
      out_dtype = a.dtype;
      for (int64_t i = 0; i < len; ++i) r[i] = -a.at(i);
      return EwStatus::kOk;
    case EwOp::kAbs:
      out_dtype = a.dtype;
      for (int64_t i = 0; i < len; ++i) r[i] = std::fabs(a.at(i));
      return EwStatus::kOk;
    case EwOp::kSign:
      if (a.dtype == DType::kBool) return EwStatus::kIrregular;
      out_dtype = a.dtype;
      for (int64_t i = 0; i < len; ++i) {
        const double x = a.at(i);
        r[i] = std::isnan(x) ? x : (x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0));
      }
      return EwStatus::kOk;
    case EwOp::kAsFloat:
      out_dtype = DType::kFloat;
      for (int64_t i = 0; i < len; ++i) r[i] = a.at(i);
      return EwStatus::kOk;
    default: return EwStatus::kIrregular;
  }
}

// numpy.minimum/maximum: NaN propagates; on equal values the second operand
// is returned (which matters for -0.0 against 0.0).
inline EwStatus extreme(EwOp op, const Operand& a, const Operand& b, int64_t len, double* r,
                        DType& out_dtype) {
  out_dtype = promote(a.dtype, b.dtype);
  for (int64_t i = 0; i < len; ++i) {
    const double x = a.at(i);
    const double y = b.at(i);
    const bool take_x = op == EwOp::kMin ? (x < y || std::isnan(x)) : (x > y || std::isnan(x));
    r[i] = take_x ? x : y;
  }
  return EwStatus::kOk;
}

// where(cond, x, y).
inline EwStatus where(const Operand* ops, int64_t len, double* r, DType& out_dtype) {
  const Operand& cond = ops[0];
  const Operand& x = ops[1];
  const Operand& y = ops[2];
  out_dtype = promote(x.dtype, y.dtype);
  for (int64_t i = 0; i < len; ++i) r[i] = truth(cond.at(i)) ? x.at(i) : y.at(i);
  return EwStatus::kOk;
}

}  // namespace detail

// Runs `op` on its operands into `out` (resized) and sets the result dtype.
// delay/drop_first take a series and an integer scalar (passed as a double
// holding an integer value, dtype kInt).
inline EwStatus ew_run(EwOp op, const Operand* ops, int n, std::vector<double>& out,
                       DType& out_dtype) {
  if (n != ew_arity(op)) return EwStatus::kIrregular;
  if (op == EwOp::kDelay || op == EwOp::kDropFirst) {
    return detail::slice(op, ops[0], ops[1], out, out_dtype);
  }
  int64_t len = 0;
  if (!broadcast_length(ops, n, len)) return EwStatus::kIrregular;
  out.resize(static_cast<size_t>(len));
  double* r = out.data();
  switch (op) {
    case EwOp::kAdd:
    case EwOp::kSub:
    case EwOp::kMul:
    case EwOp::kDiv: return detail::arithmetic(op, ops[0], ops[1], len, r, out_dtype);
    case EwOp::kLt:
    case EwOp::kLe:
    case EwOp::kGt:
    case EwOp::kGe:
    case EwOp::kEq:
    case EwOp::kNe: return detail::comparison(op, ops[0], ops[1], len, r, out_dtype);
    case EwOp::kOr:
    case EwOp::kAnd:
    case EwOp::kNot: return detail::logic(op, ops, len, r, out_dtype);
    case EwOp::kNeg:
    case EwOp::kAbs:
    case EwOp::kSign:
    case EwOp::kAsFloat: return detail::unary(op, ops[0], len, r, out_dtype);
    case EwOp::kMin:
    case EwOp::kMax: return detail::extreme(op, ops[0], ops[1], len, r, out_dtype);
    case EwOp::kWhere: return detail::where(ops, len, r, out_dtype);
    default: return EwStatus::kIrregular;
  }
}

}  // namespace corvel::kernels::engine
