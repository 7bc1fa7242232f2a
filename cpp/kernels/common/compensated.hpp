// Compensated summation: how the kernels add up many doubles.
//
// Every addition's rounding error is computed exactly (Knuth's two-sum) and
// gathered in a second double, so a total is exact to within about one
// rounding for ordinary data, and adding values and later removing them
// (adding their negations) leaves only the roundings of the gathered error.
// Two sums, which differ in what they are for:
//
//   CompensatedSum  a total of values, read when it is needed.  A total that
//                   is not finite (an infinite value added, or an overflow)
//                   reads as NaN.
//   RunningSum      the total of a sliding window: values come in and go out
//                   (`replace`), and the sum keeps a bound of the rounding it
//                   has gathered so that its owner rebuilds it from the
//                   window's own values when the bound is no longer small
//                   next to the total (the rule is in rebuild.hpp).  Only
//                   finite values are added; an overflowed total reads as
//                   infinite.
//
// Both give the same total, bit for bit, for the same finite values added in
// the same order.  `positive_sum` is the plain sum of non-negative terms,
// where no cancellation can happen and so no compensation is needed.
// Pure C++, header-only.
#pragma once

#include <cmath>
#include <cstdint>

namespace corvel::kernels {

// a + b = s + e exactly (Knuth's two-sum, branch-free), for doubles or
// lanes of doubles.
template <class T>
inline void two_sum(T a, T b, T& s, T& e) {
  s = a + b;
  const T bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

// a - b = s + e exactly: two_sum(a, -b) without negating b, for doubles or
// lanes of doubles. The same bits, but for the sign of a zero e when a is -0:
// a - b is a + (-b), and (-b) - bb rounds to -(b + bb) (rounding to nearest
// is symmetric) except that an exact zero is +0 from both.
template <class T>
inline void two_diff(T a, T b, T& s, T& e) {
  s = a - b;
  const T bb = s - a;
  e = (a - (s - bb)) - (b + bb);
}

// a * b = p + e exactly (Dekker's product with Veltkamp splitting; no fused
// multiply-add, so the result does not depend on the instruction set).
inline void two_prod(double a, double b, double& p, double& e) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1: splits a double into two 26-bit halves
  p = a * b;
  const double ca = kSplit * a;
  const double ahi = ca - (ca - a);
  const double alo = a - ahi;
  const double cb = kSplit * b;
  const double bhi = cb - (cb - b);
  const double blo = b - bhi;
  e = ((ahi * bhi - p) + ahi * blo + alo * bhi) + alo * blo;
}

// A total of values with its exact rounding errors gathered aside: of
// doubles, or of lanes of doubles (a total in each lane, kernels/rolling/
// lanes.hpp).
template <class T>
struct BasicCompensatedSum {
  T hi = T{};  // the rounded running total
  T lo = T{};  // the sum of the additions' exact rounding errors

  void add(T x) {
    T s, e;
    two_sum(hi, x, s, e);
    hi = s;
    lo += e;
  }
  // add(-x) bit for bit, without negating x (see two_diff: hi is never -0,
  // as a sum is -0 only when both its terms are, and hi starts at +0).
  void sub(T x) {
    T s, e;
    two_diff(hi, x, s, e);
    hi = s;
    lo += e;
  }
  void reset() { hi = lo = T{}; }
  T value() const { return hi + lo; }
};
using CompensatedSum = BasicCompensatedSum<double>;

// The total of a sliding window.  `drift`, the sum of |lo| after each step,
// bounds the roundings of lo itself (they are at most eps * drift): small
// unless values far larger than the window's (an outlier of 1e150 among
// values near 1) have passed through.
struct RunningSum {
  double hi = 0.0;
  double lo = 0.0;
  double drift = 0.0;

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

}  // namespace corvel::kernels
