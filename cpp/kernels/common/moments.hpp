// The moments of a run of values: how many count, their mean and their
// centred sums.  Every kernel that needs a mean or a standard deviation of a
// cross-section, a series or a column takes it from here.
//
//   moments(x, n, stride, rule) -> Moments
//       reads x[0], x[stride], ..., x[(n - 1) * stride] (float or double,
//       taken as double; stride in elements; n <= 0 reads nothing) and never
//       writes into them.
//   Which values count (rule.counted): every value but NaN (kPresent), only
//   the finite ones (kFinite: +-inf left out too), or every value (kEvery:
//   the caller has no NaN, and nothing is looked at).
//   mean   the compensated sum over the count.  With rule.refine (the
//          default) it is refined once by the compensated mean of the
//          residuals v - mean, which recovers the rounding of the quotient;
//          without it the plain quotient stays (a caller whose results are
//          defined on it).  When every counted value is the same, the mean
//          is that value exactly and the centred sums are 0.
//   ss     (rule.order >= 2) the centred sum of squares by the corrected
//          two-pass formula: sum (v - mean)^2 - (sum (v - mean))^2 / count,
//          never below 0; the squares' sum is compensated, the deviations'
//          sum plain (the correction is tiny next to the squares' sum, and
//          matters only on values whose spread is within about 1e-8 of
//          their size, where the plain sum is accurate enough for it).
//   s3, s4 (rule.order >= 4) sum (v - mean)^3 and sum (v - mean)^4,
//          compensated.
//   sample_std() = sqrt(ss / (count - 1)); variance() = ss / (count - 1);
//   central(k) = s_k / count (k = 2, 3, 4), the biased central moments.
// Degenerate inputs
//   - no value counts: count 0, everything else NaN;
//   - infinities that count: the mean is +inf or -inf when one sign occurs,
//     NaN when both do; the centred sums are NaN (the deviations are
//     undefined);
//   - a sum that overflows reads NaN (CompensatedSum), and so does what is
//     derived from it;
//   - sample_std() and variance() of fewer than two values are NaN.
// Pure C++, header-only.
#pragma once

#include "kernels/common/compensated.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace corvel::kernels {

// The missing value of the analysis kernels.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Counted { kPresent, kFinite, kEvery };

struct MomentsRule {
  Counted counted = Counted::kPresent;
  bool refine = true;  // the mean refined by the mean of the residuals
  int order = 2;       // 1: the mean; 2: and ss; 4: and s3, s4

  static MomentsRule mean_only(bool refine = true, Counted counted = Counted::kPresent) {
    MomentsRule r;
    r.counted = counted;
    r.refine = refine;
    r.order = 1;
    return r;
  }
};

struct Moments {
  int64_t count = 0;
  double mean = kNaN;
  double ss = kNaN;
  double s3 = kNaN;
  double s4 = kNaN;

  double variance() const {
    if (count < 2) return kNaN;
    return ss / (static_cast<double>(count) - 1.0);
  }
  double sample_std() const {
    if (count < 2) return kNaN;
    return std::sqrt(ss / (static_cast<double>(count) - 1.0));
  }
  double central(int k) const {
    const double sum = k == 2 ? ss : k == 3 ? s3 : k == 4 ? s4 : kNaN;
    return sum / static_cast<double>(count);
  }
};

namespace moments_detail {

template <Counted kCounted>
inline bool counts(double v) {
  if (kCounted == Counted::kEvery) return true;
  return kCounted == Counted::kFinite ? std::isfinite(v) : !std::isnan(v);
}

// Stride is int64_t, or Unit for contiguous values (a stride the compiler
// sees).
struct Unit {
  operator int64_t() const { return 1; }
};

template <Counted kCounted, typename T, typename Stride>
Moments moments(const T* x, int64_t n, Stride stride, const MomentsRule& rule) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Moments m;
  CompensatedSum sum;
  for (int64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(x[i * stride]);
    if (!counts<kCounted>(v)) continue;
    ++m.count;
    sum.add(v);
  }
  if (m.count == 0) return m;
  // The least and the greatest value tell infinities and runs of one value;
  // they are looked at only where the plain sums cannot serve: a total that
  // is not finite (an infinity or an overflow), and a mean that is not
  // refined (a refined mean of one repeated value is that value exactly).
  auto range = [&](double& lo, double& hi) {
    lo = kInf;
    hi = -kInf;
    for (int64_t i = 0; i < n; ++i) {
      const double v = static_cast<double>(x[i * stride]);
      if (!counts<kCounted>(v)) continue;
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
  };
  auto one_value = [&](double v) {
    m.mean = v;
    if (rule.order >= 2) m.ss = 0.0;
    if (rule.order >= 4) m.s3 = m.s4 = 0.0;
    return m;
  };
  if (!std::isfinite(sum.value())) {
    double lo, hi;
    range(lo, hi);
    const bool pos_inf = hi == kInf, neg_inf = lo == -kInf;
    if (pos_inf || neg_inf) {
      m.mean = (pos_inf && neg_inf) ? kNaN : (pos_inf ? kInf : -kInf);
      return m;
    }
    if (lo == hi) return one_value(lo);
  } else if (!rule.refine) {
    // one repeated value, found without a full pass on other data
    int64_t i = 0;
    double first = kNaN;
    for (; i < n; ++i) {
      first = static_cast<double>(x[i * stride]);
      if (counts<kCounted>(first)) break;
    }
    bool same = true;
    for (++i; i < n && same; ++i) {
      const double v = static_cast<double>(x[i * stride]);
      same = !counts<kCounted>(v) || v == first;
    }
    if (same) return one_value(first);
  }
  const double c = static_cast<double>(m.count);
  double mean = sum.value() / c;
  if (rule.refine && std::isfinite(mean)) {
    CompensatedSum resid;
    for (int64_t i = 0; i < n; ++i) {
      const double v = static_cast<double>(x[i * stride]);
      if (counts<kCounted>(v)) resid.add(v - mean);
    }
    mean += resid.value() / c;
  }
  m.mean = mean;
  if (rule.order < 2 || !std::isfinite(mean)) return m;
  double d1 = 0.0;  // enough for the correction, which is small where it matters
  CompensatedSum d2, d3, d4;
  const bool higher = rule.order >= 4;
  for (int64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(x[i * stride]);
    if (!counts<kCounted>(v)) continue;
    const double d = v - mean;
    const double dd = d * d;
    d1 += d;
    d2.add(dd);
    if (higher) {
      d3.add(dd * d);
      d4.add(dd * dd);
    }
  }
  const double s1 = d1;
  const double ss = d2.value() - s1 * s1 / c;
  m.ss = ss < 0.0 ? 0.0 : ss;
  if (higher) {
    m.s3 = d3.value();
    m.s4 = d4.value();
  }
  return m;
}

}  // namespace moments_detail

template <typename T>
Moments moments(const T* x, int64_t n, int64_t stride, const MomentsRule& rule = MomentsRule()) {
  using moments_detail::moments;
  using moments_detail::Unit;
  if (stride == 1) {
    switch (rule.counted) {
      case Counted::kFinite: return moments<Counted::kFinite>(x, n, Unit(), rule);
      case Counted::kEvery: return moments<Counted::kEvery>(x, n, Unit(), rule);
      default: return moments<Counted::kPresent>(x, n, Unit(), rule);
    }
  }
  switch (rule.counted) {
    case Counted::kFinite: return moments<Counted::kFinite>(x, n, stride, rule);
    case Counted::kEvery: return moments<Counted::kEvery>(x, n, stride, rule);
    default: return moments<Counted::kPresent>(x, n, stride, rule);
  }
}

}  // namespace corvel::kernels
