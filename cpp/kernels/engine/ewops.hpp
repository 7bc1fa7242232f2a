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
// The arithmetic itself is one function, ew_block, over plain arrays of one
// block of values (scalars and length-1 operands are spread over a block
// first).  ew_run evaluates one operation over a whole series block by block;
// the evaluator (program.hpp) also calls ew_block directly to run a chain of
// operations block by block without materialising the intermediate series.
// Both give the same values: each output element is the same IEEE operation
// on the same operand elements.
//
// Pure C++: no Python headers.
#pragma once

#include <algorithm>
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

// Values per block of the block-wise evaluation: small enough that a chain's
// blocks stay in the first-level cache.
inline constexpr int64_t kBlock = 256;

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

// delay and drop_first select a slice of their series; every other operation
// maps elements.
inline bool is_slice_op(EwOp op) { return op == EwOp::kDelay || op == EwOp::kDropFirst; }

// One operand: a scalar broadcast over the series, or a series.
struct Operand {
  const double* data = nullptr;
  int64_t size = 0;  // series length (ignored for a scalar)
  double scalar = 0.0;
  DType dtype = DType::kFloat;
  bool scalar_kind = true;
  bool is_scalar() const { return scalar_kind; }
};

enum class EwStatus { kOk, kIrregular };

// The result dtype of `op` on operands of the given dtypes, as numpy gives it;
// false where numpy refuses the operation (boolean subtraction, negation or
// sign).
inline bool ew_dtype(EwOp op, const DType* in, int n, DType& out) {
  if (n != ew_arity(op) || is_slice_op(op)) return false;
  switch (op) {
    case EwOp::kAdd:
    case EwOp::kMul:
    case EwOp::kMin:
    case EwOp::kMax: out = promote(in[0], in[1]); return true;
    case EwOp::kSub:
      if (in[0] == DType::kBool && in[1] == DType::kBool) return false;
      out = promote(in[0], in[1]);
      return true;
    case EwOp::kDiv:
    case EwOp::kAsFloat: out = DType::kFloat; return true;
    case EwOp::kLt:
    case EwOp::kLe:
    case EwOp::kGt:
    case EwOp::kGe:
    case EwOp::kEq:
    case EwOp::kNe:
    case EwOp::kOr:
    case EwOp::kAnd:
    case EwOp::kNot: out = DType::kBool; return true;
    case EwOp::kNeg:
    case EwOp::kSign:
      if (in[0] == DType::kBool) return false;
      out = in[0];
      return true;
    case EwOp::kAbs: out = in[0]; return true;
    case EwOp::kWhere: out = promote(in[1], in[2]); return true;
    default: return false;
  }
}

// numpy broadcasting of 1-D operands: equal lengths, or length 1 against any.
// Returns false when the lengths do not broadcast or no operand is a series (a
// result of scalars only is left to numpy).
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

// The slice [begin, end) that delay (x[:len - k]) or drop_first (x[k:]) keeps
// of a series of `len` values.
inline void slice_range(EwOp op, int64_t len, int64_t k, int64_t& begin, int64_t& end) {
  begin = 0;
  end = len;
  if (op == EwOp::kDelay) {
    end = slice_bound(len - k, len);
  } else {
    begin = slice_bound(k, len);
  }
  if (end < begin) end = begin;
}

// sign as numpy gives it for a float: NaN stays NaN, zeros (of either sign)
// give 0.
inline double sign_of(double x) {
  return std::isnan(x) ? x : (x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0));
}

// One block: r[i] = op(in[0][i], in[1][i], in[2][i]) for i < nb, with
// `out_dtype` the result dtype ew_dtype gave.  Every input is an array of nb
// values; `r` may be one of them.
inline void ew_block(EwOp op, DType out_dtype, const double* const* in, int64_t nb, double* r) {
  const double* a = in[0];
  switch (op) {
    case EwOp::kAdd: {
      const double* b = in[1];
      if (out_dtype == DType::kBool) {
        for (int64_t i = 0; i < nb; ++i) r[i] = (a[i] + b[i]) != 0.0 ? 1.0 : 0.0;
      } else {
        for (int64_t i = 0; i < nb; ++i) r[i] = a[i] + b[i];
      }
      return;
    }
    case EwOp::kMul: {
      const double* b = in[1];
      if (out_dtype == DType::kBool) {
        for (int64_t i = 0; i < nb; ++i) r[i] = (a[i] * b[i]) != 0.0 ? 1.0 : 0.0;
      } else {
        for (int64_t i = 0; i < nb; ++i) r[i] = a[i] * b[i];
      }
      return;
    }
    case EwOp::kSub: {
      const double* b = in[1];
      for (int64_t i = 0; i < nb; ++i) r[i] = a[i] - b[i];
      return;
    }
    case EwOp::kDiv: {
      const double* b = in[1];
      for (int64_t i = 0; i < nb; ++i) r[i] = a[i] / b[i];
      return;
    }
    case EwOp::kLt: {
      const double* b = in[1];
      for (int64_t i = 0; i < nb; ++i) r[i] = a[i] < b[i] ? 1.0 : 0.0;
      return;
    }
    case EwOp::kLe: {
      const double* b = in[1];
      for (int64_t i = 0; i < nb; ++i) r[i] = a[i] <= b[i] ? 1.0 : 0.0;
      return;
    }
    case EwOp::kGt: {
      const double* b = in[1];
      for (int64_t i = 0; i < nb; ++i) r[i] = a[i] > b[i] ? 1.0 : 0.0;
      return;
    }
    case EwOp::kGe: {
      const double* b = in[1];
      for (int64_t i = 0; i < nb; ++i) r[i] = a[i] >= b[i] ? 1.0 : 0.0;
      return;
    }
    case EwOp::kEq: {
      const double* b = in[1];
      for (int64_t i = 0; i < nb; ++i) r[i] = a[i] == b[i] ? 1.0 : 0.0;
      return;
    }
    case EwOp::kNe: {
      const double* b = in[1];
      for (int64_t i = 0; i < nb; ++i) r[i] = a[i] != b[i] ? 1.0 : 0.0;
      return;
    }
    case EwOp::kOr: {
      const double* b = in[1];
      for (int64_t i = 0; i < nb; ++i) r[i] = (truth(a[i]) || truth(b[i])) ? 1.0 : 0.0;
      return;
    }
    case EwOp::kAnd: {
      const double* b = in[1];
      for (int64_t i = 0; i < nb; ++i) r[i] = (truth(a[i]) && truth(b[i])) ? 1.0 : 0.0;
      return;
    }
    case EwOp::kNot:
      for (int64_t i = 0; i < nb; ++i) r[i] = truth(a[i]) ? 0.0 : 1.0;
      return;
    case EwOp::kNeg:
      for (int64_t i = 0; i < nb; ++i) r[i] = -a[i];
      return;
    case EwOp::kAbs:
      for (int64_t i = 0; i < nb; ++i) r[i] = std::fabs(a[i]);
      return;
    case EwOp::kSign:
      for (int64_t i = 0; i < nb; ++i) r[i] = sign_of(a[i]);
      return;
    case EwOp::kMin: {
      // numpy.minimum/maximum: NaN propagates; on equal values the second
      // operand is returned (which matters for -0.0 against 0.0).
      const double* b = in[1];
      for (int64_t i = 0; i < nb; ++i) {
        const double x = a[i];
        const double y = b[i];
        r[i] = (x < y || std::isnan(x)) ? x : y;
      }
      return;
    }
    case EwOp::kMax: {
      const double* b = in[1];
      for (int64_t i = 0; i < nb; ++i) {
        const double x = a[i];
        const double y = b[i];
        r[i] = (x > y || std::isnan(x)) ? x : y;
      }
      return;
    }
    case EwOp::kWhere: {
      const double* x = in[1];
      const double* y = in[2];
      for (int64_t i = 0; i < nb; ++i) r[i] = truth(a[i]) ? x[i] : y[i];
      return;
    }
    case EwOp::kAsFloat:
      for (int64_t i = 0; i < nb; ++i) r[i] = a[i];
      return;
    default: return;
  }
}

// A block of kBlock copies of v.
inline void spread(double v, double* block) { std::fill(block, block + kBlock, v); }

// Runs the element-wise operation `op` on its operands into `out` (resized)
// and sets the result dtype; the slice operations take a series and an
// integer scalar (a double holding an integer value, dtype kInt).
inline EwStatus ew_run(EwOp op, const Operand* ops, int n, std::vector<double>& out,
                       DType& out_dtype) {
  if (n != ew_arity(op)) return EwStatus::kIrregular;
  if (is_slice_op(op)) {
    const Operand& x = ops[0];
    const Operand& k = ops[1];
    if (x.is_scalar() || !k.is_scalar() || k.dtype != DType::kInt) return EwStatus::kIrregular;
    int64_t begin, end;
    slice_range(op, x.size, static_cast<int64_t>(k.scalar), begin, end);
    out.assign(x.data + begin, x.data + end);
    out_dtype = x.dtype;
    return EwStatus::kOk;
  }
  DType dtypes[3];
  for (int i = 0; i < n; ++i) dtypes[i] = ops[i].dtype;
  if (!ew_dtype(op, dtypes, n, out_dtype)) return EwStatus::kIrregular;
  int64_t len = 0;
  if (!broadcast_length(ops, n, len)) return EwStatus::kIrregular;
  out.resize(static_cast<size_t>(len));
  // Scalars and length-1 series are spread over a block once.
  double spread_blocks[3][kBlock];
  bool spreads[3] = {false, false, false};
  for (int i = 0; i < n; ++i) {
    if (ops[i].is_scalar() || ops[i].size == 1) {
      spread(ops[i].is_scalar() ? ops[i].scalar : ops[i].data[0], spread_blocks[i]);
      spreads[i] = true;
    }
  }
  const double* in[3] = {nullptr, nullptr, nullptr};
  for (int64_t b0 = 0; b0 < len; b0 += kBlock) {
    const int64_t nb = std::min(kBlock, len - b0);
    for (int i = 0; i < n; ++i) in[i] = spreads[i] ? spread_blocks[i] : ops[i].data + b0;
    ew_block(op, out_dtype, in, nb, out.data() + b0);
  }
  return EwStatus::kOk;
}

}  // namespace corvel::kernels::engine
