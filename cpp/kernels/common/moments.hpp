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
//   sample_std() = sqrt(ss / (count - 1)); variance() = ss / (count - 1)
//   (times 2^scale and 2^(2 scale), see below);
//   scaled_central(k) = s_k / count (k = 2, 3, 4), the biased central
//   moments (in the units of the sums, see below).
// Scale
//   The centred sums are those of the values times 2^-scale, taken about
//   scaled_mean, the mean in those units.  On ordinary data scale is 0 and
//   everything above is the arithmetic as written, bit for bit.  Where that
//   arithmetic leaves the normal doubles, every sum is taken again on the
//   values times 2^-scale, with scale the exponent of the largest counted
//   |value| (so that the values lie in (-2, 2)):
//     - the total overflows, or the mean's residuals do (values near
//       DBL_MAX / count, or of both signs near DBL_MAX);
//     - (order >= 2) the sum of squares overflows or falls below 2^-960
//       (ordinary_squares) while the values differ: deviations beyond about
//       1e154, or below about 1e-145, whose squares would overflow or lose
//       bits as subnormals (or vanish);
//     - (order >= 4) the same for the sum of fourth powers (deviations
//       beyond about 1e77 or below about 1e-72).
//   The scalings are exact and commute with every rounding of the
//   arithmetic, so the results do not depend on the data's scale: a run
//   multiplied by 2^k (staying within the normal doubles) gives the same
//   sums, bit for bit, with scale k larger, whichever way each is taken;
//   only where the plain sums hold subnormal terms (squares of their
//   smallest deviations) may the two differ, by an ulp or so.  Values below
//   2^-1022 times the largest become subnormal on the scaled path: their
//   bits below that level count for nothing next to the largest value.
//   In the data's own units: mean, sample_std(), variance(), each rounded
//   once from the scaled value (so infinite, or subnormal, where the value
//   is out of range: the deviation of values spread over more than
//   DBL_MAX, the variance of deviations beyond about 1e154).  In the sums'
//   units: scaled_mean, ss, s3, s4, scaled_std(), scaled_central(k), and
//   to_scaled() for the values themselves; standard_score() gives
//   (v - mean) / sample_std() computed in those units, which is finite for
//   every finite value of a run whose values differ, whatever its scale.
// Degenerate inputs
//   - no value counts: count 0, everything else NaN;
//   - infinities that count: the mean is +inf or -inf when one sign occurs,
//     NaN when both do; the centred sums are NaN (the deviations are
//     undefined);
//   - sample_std() and variance() of fewer than two values are NaN.
// Pure C++, header-only.
#pragma once

#include "kernels/common/compensated.hpp"
#include "kernels/common/powers_of_two.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvel::kernels {

// The missing value of the analysis kernels.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Whether a sum of squares (or of fourth powers) is one taken as written:
// finite, and large enough that none of its terms that matter can have lost
// bits as a subnormal (n of them lose at most n 2^-1075 together).
inline bool ordinary_squares(double squares) { return squares >= 0x1p-960 && squares <= DBL_MAX; }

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

// (v - mean) / s of a run's values, taken in the units of its centred sums.
struct StandardScore {
  PowerOfTwo unit;
  double centre = kNaN;
  double spread = kNaN;
  double operator()(double v) const { return (unit(v) - centre) / spread; }
};

struct Moments {
  int64_t count = 0;
  double mean = kNaN;
  double ss = kNaN;
  double s3 = kNaN;
  double s4 = kNaN;
  int scale = 0;              // the sums are of the values times 2^-scale
  double scaled_mean = kNaN;  // the mean in those units

  // A value in the units of the sums (v 2^-scale), and one of those units
  // back in the data's own (v 2^(power scale), rounded once).
  PowerOfTwo to_scaled() const { return PowerOfTwo(-scale); }
  double unscaled(double v, int power = 1) const {
    return scale == 0 ? v : std::ldexp(v, power * scale);
  }

  double scaled_variance() const {
    if (count < 2) return kNaN;
    return ss / (static_cast<double>(count) - 1.0);
  }
  double scaled_std() const {
    if (count < 2) return kNaN;
    return std::sqrt(ss / (static_cast<double>(count) - 1.0));
  }
  double variance() const { return unscaled(scaled_variance(), 2); }
  double sample_std() const { return unscaled(scaled_std()); }
  double scaled_central(int k) const {
    const double sum = k == 2 ? ss : k == 3 ? s3 : k == 4 ? s4 : kNaN;
    return sum / static_cast<double>(count);
  }
  // The standard score of the run's values by its sample standard deviation.
  StandardScore standard_score() const { return {to_scaled(), scaled_mean, scaled_std()}; }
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

// The values as they are (the scale of ordinary runs).
struct AsIs {
  double operator()(double v) const { return v; }
};

// The mean of the counted values, each taken through `unit`, whose
// compensated total is `total`: the quotient, refined once by the mean of
// the residuals when `refine`.
template <Counted kCounted, typename T, typename Stride, typename Scaling>
double mean_of(const T* x, int64_t n, Stride stride, Scaling unit, double total, double c,
               bool refine) {
  double mean = total / c;
  if (refine && std::isfinite(mean)) {
    CompensatedSum resid;
    for (int64_t i = 0; i < n; ++i) {
      const double v = static_cast<double>(x[i * stride]);
      if (counts<kCounted>(v)) resid.add(unit(v) - mean);
    }
    mean += resid.value() / c;
  }
  return mean;
}

// ss (and s3, s4 for order >= 4) of the counted values, each taken through
// `unit`, about `mean`, into m.
template <Counted kCounted, typename T, typename Stride, typename Scaling>
void centred_sums(const T* x, int64_t n, Stride stride, Scaling unit, double mean, double c,
                  int order, Moments& m) {
  double d1 = 0.0;  // enough for the correction, which is small where it matters
  CompensatedSum d2, d3, d4;
  const bool higher = order >= 4;
  for (int64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(x[i * stride]);
    if (!counts<kCounted>(v)) continue;
    const double d = unit(v) - mean;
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
}

// The moments of `count` counted values, all finite and not all equal, taken
// on the values times 2^-scale (the exponent of the largest |value|).
template <Counted kCounted, typename T, typename Stride>
Moments scaled_moments(const T* x, int64_t n, Stride stride, const MomentsRule& rule,
                       int64_t count) {
  Moments m;
  m.count = count;
  double top = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(x[i * stride]);
    if (counts<kCounted>(v)) top = std::fabs(v) > top ? std::fabs(v) : top;
  }
  if (!(top > 0.0 && top <= DBL_MAX)) return m;  // not reached: the values differ
  split_power_of_two(top, m.scale);
  const PowerOfTwo unit = m.to_scaled();
  CompensatedSum sum;
  for (int64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(x[i * stride]);
    if (counts<kCounted>(v)) sum.add(unit(v));
  }
  const double c = static_cast<double>(count);
  m.scaled_mean = mean_of<kCounted>(x, n, stride, unit, sum.value(), c, rule.refine);
  m.mean = m.unscaled(m.scaled_mean);
  if (rule.order >= 2) centred_sums<kCounted>(x, n, stride, unit, m.scaled_mean, c, rule.order, m);
  return m;
}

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
    m.mean = m.scaled_mean = v;
    if (rule.order >= 2) m.ss = 0.0;
    if (rule.order >= 4) m.s3 = m.s4 = 0.0;
    return m;
  };
  if (!std::isfinite(sum.value())) {
    double lo, hi;
    range(lo, hi);
    const bool pos_inf = hi == kInf, neg_inf = lo == -kInf;
    if (pos_inf || neg_inf) {
      m.mean = m.scaled_mean = (pos_inf && neg_inf) ? kNaN : (pos_inf ? kInf : -kInf);
      return m;
    }
    if (lo == hi) return one_value(lo);
    return scaled_moments<kCounted>(x, n, stride, rule, m.count);  // the total overflowed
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
  const double mean = mean_of<kCounted>(x, n, stride, AsIs(), sum.value(), c, rule.refine);
  // residuals that overflowed: values of both signs near DBL_MAX
  if (!std::isfinite(mean)) return scaled_moments<kCounted>(x, n, stride, rule, m.count);
  m.mean = m.scaled_mean = mean;
  if (rule.order < 2) return m;
  centred_sums<kCounted>(x, n, stride, AsIs(), mean, c, rule.order, m);
  if (ordinary_squares(m.ss) && (rule.order < 4 || ordinary_squares(m.s4))) return m;
  if (m.ss == 0.0) {
    // every deviation 0 (a run of one value), or all lost to underflow
    bool differ = false;
    for (int64_t i = 0; i < n && !differ; ++i) {
      const double v = static_cast<double>(x[i * stride]);
      differ = counts<kCounted>(v) && v != mean;
    }
    if (!differ) return m;
  }
  return scaled_moments<kCounted>(x, n, stride, rule, m.count);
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
