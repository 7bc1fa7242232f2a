// Building blocks shared by the rolling-window kernels: compensated sums,
// double-double window means, and an index queue for monotonic deques.
// Pure C++ (no Python headers); nothing here allocates more than O(n).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace corvel::kernels::rolling::streaming {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename T>
inline bool is_nan(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(v);
  } else {
    (void)v;
    return false;
  }
}

// a + b = s + e exactly (Knuth's two-sum).
inline void two_sum(double a, double b, double& s, double& e) {
  s = a + b;
  const double bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

// a * b = p + e exactly (Dekker's product with Veltkamp splitting; no fused
// multiply-add, so the result does not depend on the instruction set).
inline void two_prod(double a, double b, double& p, double& e) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  p = a * b;
  const double ca = kSplit * a;
  const double ahi = ca - (ca - a);
  const double alo = a - ahi;
  const double cb = kSplit * b;
  const double bhi = cb - (cb - b);
  const double blo = b - bhi;
  e = ((ahi * bhi - p) + ahi * blo + alo * bhi) + alo * blo;
}

// A compensated sum (Knuth's two-sum, branch-free).  The rounding error of
// every addition is kept exactly and gathered in `lo`, so adding values and
// later removing them (adding their negations) leaves only the roundings of
// `lo` itself.  Those stay tiny unless a value far larger than the window's
// (an outlier of 1e150 among values near 1) has passed through; `drift`
// bounds them, and a caller seeds the sum afresh from the window's values
// when the bound is no longer small next to the total.  Only finite values
// are ever added.
struct CompensatedSum {
  double hi = 0.0;
  double lo = 0.0;
  double drift = 0.0;  // sum of |lo| after each step: the roundings of lo are <= eps * drift

  void add(double v) {
    double s, e;
    two_sum(hi, v, s, e);
    hi = s;
    lo += e;
    drift += std::fabs(lo);
  }
  // Adds `in` and removes `out` with one rounding on the running total's
  // chain: the difference is formed exactly first (as d + de).
  void replace(double in, double out) {
    double d, de, s, e;
    two_sum(in, -out, d, de);
    two_sum(hi, d, s, e);
    hi = s;
    lo += e + de;
    drift += std::fabs(lo);
  }
  void reset() { hi = lo = drift = 0.0; }
  // The total rounded to double (an overflowed total stays infinite).
  double value() const { return std::isfinite(hi) ? hi + lo : hi; }
  // Bound of the accumulated rounding of the total.
  double error_bound() const { return drift * 0x1p-53; }
};

// Relative error accepted from a running sum before it is seeded again.
inline constexpr double kRunningTolerance = 0x1p-47;  // about 7e-15

// A window mean carried to about twice double precision: mean = hi + lo.
// Deviations (x - hi) - lo are then exact to the last bit for values near the
// mean, which keeps centred sums accurate on series with a large offset
// (prices around 1e6 with small moves, for example).
struct Mean2 {
  double hi = 0.0;
  double lo = 0.0;
  double deviation(double x) const { return (x - hi) - lo; }
};

inline Mean2 mean_of(const CompensatedSum& s, int64_t count) {
  Mean2 m;
  double total, err;
  two_sum(s.hi, s.lo, total, err);
  const double c = static_cast<double>(count);
  m.hi = total / c;
  if (!std::isfinite(m.hi)) {
    m.lo = 0.0;
    return m;
  }
  double p, pe;
  two_prod(m.hi, c, p, pe);
  // total + err - hi * c, with hi * c = p + pe and total - p exact (they are
  // within one rounding of each other).
  m.lo = (((total - p) - pe) + err) / c;
  if (!std::isfinite(m.lo)) m.lo = 0.0;
  return m;
}

// The mean of x[0..w) (all finite), with its low part.
inline Mean2 window_mean(const double* x, int64_t w) {
  CompensatedSum s;
  for (int64_t k = 0; k < w; ++k) s.add(x[k]);
  return mean_of(s, w);
}

// Sum of non-negative terms f(k), k in [0, w), with four partial sums (the
// terms are all >= 0, so there is no cancellation to guard against).
template <typename F>
inline double positive_sum(int64_t w, F f) {
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  int64_t k = 0;
  for (; k + 4 <= w; k += 4) {
    a0 += f(k);
    a1 += f(k + 1);
    a2 += f(k + 2);
    a3 += f(k + 3);
  }
  for (; k < w; ++k) a0 += f(k);
  return (a0 + a1) + (a2 + a3);
}

// A queue of indices in a buffer of n slots: every index is pushed at most
// once, so the buffer never overflows.  Used as a FIFO and as the monotonic
// deque of the running extremes.
class IndexQueue {
 public:
  explicit IndexQueue(int64_t n) : buf_(static_cast<size_t>(n > 0 ? n : 1)) {}
  bool empty() const { return head_ == tail_; }
  int64_t front() const { return buf_[static_cast<size_t>(head_)]; }
  int64_t back() const { return buf_[static_cast<size_t>(tail_ - 1)]; }
  void push_back(int64_t i) { buf_[static_cast<size_t>(tail_++)] = i; }
  void pop_front() { ++head_; }
  void pop_back() { --tail_; }

 private:
  std::vector<int64_t> buf_;
  int64_t head_ = 0;
  int64_t tail_ = 0;
};

}  // namespace corvel::kernels::rolling::streaming
