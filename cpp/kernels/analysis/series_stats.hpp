// Order statistics of one series of values, skipping missing values:
// median, median absolute deviation and percentiles, and clipping.  They
// serve the per-cross-section winsorising functions (whose mean and sample
// standard deviation are kernels/common/moments.hpp's).
//
// Pure C++ (no Python).  Calling convention: every function reads n values
// x[0], x[stride], ..., x[(n - 1) * stride] (stride in elements, n >= 0; a
// negative n counts as 0) and never writes into them.  NaN means missing and
// is skipped everywhere; the remaining m values are "the values" below.
// Functions that select order statistics take a scratch vector that they
// resize and reorder freely (one vector can serve many calls without
// allocating again).
//
// Formulas, over the values v_1 .. v_m:
//   median       the middle value; for even m the mean of the two middle
//                values, (a + b) * 0.5.  NaN when m = 0; NaN when the two
//                middle values are infinities of opposite sign.
//   mad          median of |v_i - c| for a given centre c, the deviations
//                computed in double.  No consistency factor.  NaN when m = 0
//                or when c is NaN.
//   percentile   linear interpolation between order statistics, the way
//                numpy's nanpercentile does it by default: for a fraction q
//                in [0, 1] (the percentage divided by 100), the virtual index
//                h = (m - 1) * q; below the last index, lo = floor(h),
//                g = h - lo and the result is a + (b - a) * g for g < 0.5,
//                b - (b - a) * (1 - g) otherwise, with a = v_(lo), b =
//                v_(lo+1) (0-based order statistics); at or beyond the last
//                index a = b = v_(m-1) and g = h + 1.  The same arithmetic
//                reproduces numpy's result with infinities too (inf - inf
//                gives NaN there).  NaN when m = 0 and for a q outside [0, 1]
//                (the caller reports such fractions).
//   clip         out[i] = lower when x[i] < lower, upper when x[i] > upper,
//                x[i] otherwise (NaN stays NaN); a NaN bound clips nothing on
//                its side, and two bounds in the wrong order are swapped.
//   finite_range the smallest and the largest finite value (lo > hi when
//                there is none; a zero bound is the first zero of x, with
//                its sign, as a scan in order keeping the first extreme
//                gives it) and whether +inf and -inf occur; contiguous x.
//                Vectorisable min/max lanes; the infinities, rare, are then
//                looked for in a second, exact scan.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace corvel::kernels::series_stats {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies the non-missing values into `out` (resized) and returns their count.
inline int64_t gather(const double* x, int64_t n, int64_t stride, std::vector<double>& out) {
  out.clear();
  if (n <= 0) return 0;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double v = x[i * stride];
    if (!std::isnan(v)) out.push_back(v);
  }
  return static_cast<int64_t>(out.size());
}

inline int64_t count(const double* x, int64_t n, int64_t stride = 1) {
  int64_t m = 0;
  for (int64_t i = 0; i < n; ++i) m += std::isnan(x[i * stride]) ? 0 : 1;
  return m;
}

// The k-th smallest (0-based) of buf[0 .. m-1]; reorders buf.
inline double select(std::vector<double>& buf, int64_t m, int64_t k) {
  auto first = buf.begin();
  std::nth_element(first, first + k, first + m);
  return buf[static_cast<size_t>(k)];
}

// Median of buf[0 .. m-1] (m >= 1, no NaN); reorders buf.
inline double median_of(std::vector<double>& buf, int64_t m) {
  const int64_t h = m / 2;
  const double a = select(buf, m, h);
  if (m % 2 == 1) return a;
  // After selecting position h, buf[0 .. h-1] holds the h smallest values:
  // the lower middle value is their largest.
  const double b = *std::max_element(buf.begin(), buf.begin() + h);
  return (b + a) * 0.5;
}

inline double median(const double* x, int64_t n, int64_t stride, std::vector<double>& scratch) {
  const int64_t m = gather(x, n, stride, scratch);
  return m == 0 ? kNaN : median_of(scratch, m);
}

inline double mad(const double* x, int64_t n, int64_t stride, double centre,
                  std::vector<double>& scratch) {
  if (std::isnan(centre)) return kNaN;
  const int64_t m = gather(x, n, stride, scratch);
  if (m == 0) return kNaN;
  for (int64_t i = 0; i < m; ++i) scratch[i] = std::fabs(scratch[i] - centre);
  return median_of(scratch, m);
}

// Percentiles of the values at the fractions q[0 .. nq-1] (each in [0, 1]),
// written to out[0 .. nq-1].
inline void percentiles(const double* x, int64_t n, int64_t stride, const double* q, int64_t nq,
                        double* out, std::vector<double>& scratch) {
  const int64_t m = gather(x, n, stride, scratch);
  // Positions of the order statistics each fraction needs (lo and lo + 1, or
  // the last one), -1 for a fraction outside [0, 1].
  std::vector<int64_t> lo(static_cast<size_t>(nq > 0 ? nq : 0), -1);
  std::vector<int64_t> needed;
  const double last = static_cast<double>(m - 1);
  for (int64_t j = 0; j < nq; ++j) {
    if (m == 0 || !(q[j] >= 0.0 && q[j] <= 1.0)) continue;
    const double h = last * q[j];
    lo[j] = h >= last ? m - 1 : static_cast<int64_t>(std::floor(h));
    needed.push_back(lo[j]);
    if (lo[j] < m - 1) needed.push_back(lo[j] + 1);
  }
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  // Successive selections: after placing position k, everything before it is
  // no larger, so the next position is selected among the values after k.
  auto first = scratch.begin();
  int64_t from = 0;
  for (int64_t k : needed) {
    std::nth_element(first + from, first + k, first + m);
    from = k + 1;
  }
  for (int64_t j = 0; j < nq; ++j) {
    if (lo[j] < 0) {
      out[j] = kNaN;
      continue;
    }
    const double h = last * q[j];
    double a, b, g;
    if (h >= last) {
      a = b = scratch[static_cast<size_t>(m - 1)];
      g = h + 1.0;
    } else {
      a = scratch[static_cast<size_t>(lo[j])];
      b = scratch[static_cast<size_t>(lo[j] + 1)];
      g = h - static_cast<double>(lo[j]);
    }
    const double diff = b - a;
    out[j] = (g >= 0.5) ? b - diff * (1.0 - g) : a + diff * g;
  }
}

// Clips x (n values, given stride) into out (n contiguous values).
inline void clip(const double* x, int64_t n, int64_t stride, double lower, double upper,
                 double* out) {
  const bool has_lower = !std::isnan(lower);
  const bool has_upper = !std::isnan(upper);
  if (has_lower && has_upper && upper < lower) std::swap(lower, upper);
  for (int64_t i = 0; i < n; ++i) {
    const double v = x[i * stride];
    if (has_lower && v < lower) {
      out[i] = lower;
    } else if (has_upper && v > upper) {
      out[i] = upper;
    } else {
      out[i] = v;
    }
  }
}

struct FiniteRange {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool pos_inf = false, neg_inf = false;
  bool any_finite() const { return lo <= hi; }
};

inline FiniteRange finite_range(const double* x, int64_t n) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  FiniteRange r;
  if (n <= 0) return r;
  // The extremes of the values that are not NaN, infinities included: a
  // comparison with NaN is false, so NaN never enters a lane.
  constexpr int kLanes = 4;
  double lo[kLanes], hi[kLanes];
  for (int k = 0; k < kLanes; ++k) {
    lo[k] = kInf;
    hi[k] = -kInf;
  }
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int k = 0; k < kLanes; ++k) {
      const double v = x[i + k];
      lo[k] = v < lo[k] ? v : lo[k];
      hi[k] = v > hi[k] ? v : hi[k];
    }
  }
  for (; i < n; ++i) {
    const double v = x[i];
    lo[0] = v < lo[0] ? v : lo[0];
    hi[0] = v > hi[0] ? v : hi[0];
  }
  for (int k = 0; k < kLanes; ++k) {
    r.lo = lo[k] < r.lo ? lo[k] : r.lo;
    r.hi = hi[k] > r.hi ? hi[k] : r.hi;
  }
  if (r.lo == -kInf || r.hi == kInf) {
    // An infinity: the finite extremes in one exact scan.
    r = FiniteRange();
    for (int64_t j = 0; j < n; ++j) {
      const double v = x[j];
      if (std::isfinite(v)) {
        if (v < r.lo) r.lo = v;
        if (v > r.hi) r.hi = v;
      } else if (v == kInf) {
        r.pos_inf = true;
      } else if (v == -kInf) {
        r.neg_inf = true;
      }
    }
    return r;
  }
  // A zero extreme takes the sign of the first zero (the lanes may have met
  // +0.0 and -0.0 in another order).
  if (r.lo == 0.0 || r.hi == 0.0) {
    for (int64_t j = 0; j < n; ++j) {
      if (x[j] == 0.0) {
        if (r.lo == 0.0) r.lo = x[j];
        if (r.hi == 0.0) r.hi = x[j];
        break;
      }
    }
  }
  return r;
}

}  // namespace corvel::kernels::series_stats
