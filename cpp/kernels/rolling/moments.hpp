// Rolling moment kernels: ema, wma, slope, zscore, skew, kurt.
//
// Pure C++ (no Python). Every kernel has the form
//     void NAME(const double* x, int64_t n, int64_t w, double* out);
// x holds n values (NaN = missing), the caller guarantees 1 <= w <= n, and
// out receives n - w + 1 values: out[i] belongs to the window x[i .. i+w-1]
// (oldest value first), i.e. to the day of its newest value. A window or
// length outside that contract writes nothing.
//
// Values per window v_0 (oldest) .. v_(w-1) (newest):
//   ema    sum v_j * a * (1-a)^(w-1-j), a = 2/(w+1); the weights are kept as
//          they are (they add up to 1 - (1-a)^w, not to 1)
//   wma    sum v_j * 2(j+1) / (w(w+1))
//   slope  least-squares slope of v_j against j
//   zscore (v_(w-1) - mean) / population standard deviation
//   skew   population skewness, times sqrt(w(w-1))/(w-2) when w > 2
//   kurt   bias-corrected excess kurtosis; -3, -2, -1.5 for w = 1, 2, 3
//          whatever the data
//
// Method. Each kernel runs once over the series with sliding sums of the
// values shifted by a reference c (the mean of the window where the sums
// were last seeded), kept in compensated accumulators. The sums are seeded
// again from the window itself (a two-pass: mean, then centred sums) by the
// rule of kernels/common/rebuild.hpp: every rebuild_period(w) windows, after
// a window with a non-finite value, when the window's mean has drifted far
// from c compared with its spread (the power sums would cancel), and when a
// value far larger than the window's own (an outlier that has left) has
// passed through the sums (its rounding residue would remain).
// Results match the exact value of the formula to ~1e-13 relative to the
// size of the window's values (its spread, for the shift-invariant ones) in
// O(n); only series built to defeat the checks cost up to O(n w).
//
// Missing and degenerate windows. A NaN or an infinity in a window gives NaN,
// except for ema and wma, whose positive weights carry an infinity through
// (+inf, -inf, or NaN when both signs are present). A constant window (all
// values equal) has no spread: zscore, skew and kurt give NaN there, slope
// gives 0 and wma the value itself, exactly. skew of a two-value window that
// is not constant is 0.
#pragma once

#include "kernels/common/compensated.hpp"
#include "kernels/common/mean.hpp"
#include "kernels/common/rebuild.hpp"
#include "kernels/rolling/lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvel::kernels::rolling {

namespace detail {

using corvel::kernels::CompensatedSum;

// Mean square of the values v = c + d of a window from the shifted sums
// {sum d, sum d^2} (in lanes, divided at once).
inline double mean_square(double c, lanes::Lanes sums, int64_t w) {
  const double wd = static_cast<double>(w);
  const lanes::Lanes m = sums / lanes::both_lanes(wd, wd);
  return c * c + 2.0 * c * m[0] + m[1];
}

// The driver shared by the single-series kernels. Acc provides
//   seed(v)                    sums from the window v[0..w-1]
//   slide(old, new)            drop the oldest value, add the newest
//   emit(v, constant, fresh, out) -> false to ask for a new seed (never when fresh)
//   nonfinite(v)               the value of a window holding an infinity but no NaN
// Windows holding a NaN give NaN.
template <class Acc>
void run_single(const double* x, int64_t n, int64_t w, double* out, Acc& acc) {
  const int64_t m = n - w + 1;
  RebuildClock clock(w);
  int64_t last_nan = -1, last_inf = -1;  // last positions of NaN / infinity seen
  int64_t run = 0;                       // equal values ending at the current position
  auto track = [&](int64_t e) {
    const double v = x[e];
    if (std::isnan(v)) {
      last_nan = e;
    } else if (std::isinf(v)) {
      last_inf = e;
    }
    run = (e > 0 && v == x[e - 1]) ? run + 1 : 1;
  };
  for (int64_t e = 0; e < w - 1; ++e) track(e);
  for (int64_t i = 0; i < m; ++i) {
    const int64_t e = i + w - 1;
    track(e);
    const double* v = x + i;
    if (last_nan >= i) {
      out[i] = std::numeric_limits<double>::quiet_NaN();
      clock.spoil();
      continue;
    }
    if (last_inf >= i) {
      out[i] = acc.nonfinite(v);
      clock.spoil();
      continue;
    }
    const bool constant = run >= w;
    if (clock.due()) {
      acc.seed(v);
      clock.rebuilt();
    } else {
      acc.slide(x[i - 1], x[e]);
      clock.slid();
    }
    if (!acc.emit(v, constant, clock.fresh(), out[i])) {
      acc.seed(v);
      clock.rebuilt();
      acc.emit(v, constant, true, out[i]);
    }
  }
}

// A single-series kernel over the driver, for windows within the contract.
template <class Acc>
void run_kernel(const double* x, int64_t n, int64_t w, double* out) {
  if (w < 1 || n < w) return;
  Acc acc(w);
  run_single(x, n, w, out, acc);
}

// Exponentially weighted sum with the unnormalised weights a * q^(w-1-j).
struct EmaAcc {
  int64_t w;
  double a, q, a_qw, weight_sum;
  double c = 0.0;
  double e = 0.0;     // sum of weights * (v - c); contractive update, no compensation needed
  double peak = 0.0;  // largest |v - c| since the seed
  lanes::CompensatedLanes sums;  // {sum (v - c), sum (v - c)^2} over the window

  explicit EmaAcc(int64_t w_) : w(w_) {
    a = 2.0 / static_cast<double>(w + 1);
    q = 1.0 - a;
    const double qw = std::pow(q, static_cast<double>(w));
    a_qw = a * qw;
    weight_sum = 1.0 - qw;
  }
  void seed(const double* v) {
    c = window_mean(v, w).hi;
    e = 0.0;
    peak = 0.0;
    sums.reset();
    for (int64_t j = 0; j < w; ++j) {
      const double d = v[j] - c;
      e = q * e + a * d;
      sums.add(lanes::both_lanes(d, d * d));
      peak = std::max(peak, std::fabs(d));
    }
  }
  void slide(double old_v, double new_v) {
    const double dn = new_v - c, dold = old_v - c;
    e = q * e + a * dn - a_qw * dold;
    sums.add(lanes::both_lanes(dn, dn * dn));
    sums.add(lanes::both_lanes(-dold, -(dold * dold)));
    peak = std::max(peak, std::fabs(dn));
  }
  bool emit(const double* v, bool constant, bool fresh, double& out) const {
    if (constant) {
      out = v[0] * weight_sum;
      return true;
    }
    if (!fresh && outgrown(std::fabs(c) + peak, mean_square(c, sums.value(), w), 1e4)) {
      return false;
    }
    out = c * weight_sum + e;
    return true;
  }
  double nonfinite(const double* v) const {
    // Horner from the oldest value: the weights are all positive, so infinities
    // of one sign carry through and mixed signs give NaN.
    double s = 0.0;
    for (int64_t j = 0; j < w; ++j) s = q * s + a * v[j];
    return s;
  }
};

// Linearly weighted average: weights 2(j+1) / (w(w+1)), adding up to 1.
struct WmaAcc {
  int64_t w;
  double scale;  // 2 / (w(w+1))
  double c = 0.0;
  double peak = 0.0;          // largest |d| since the seed
  lanes::CompensatedLanes s;  // {sum d_j, sum d_j^2}, with d = v - c
  CompensatedSum t;           // sum (j+1) d_j

  explicit WmaAcc(int64_t w_) : w(w_) {
    scale = 2.0 / (static_cast<double>(w) * static_cast<double>(w + 1));
  }
  void seed(const double* v) {
    c = window_mean(v, w).hi;
    s.reset();
    t.reset();
    peak = 0.0;
    for (int64_t j = 0; j < w; ++j) {
      const double d = v[j] - c;
      s.add(lanes::both_lanes(d, d * d));
      t.add(static_cast<double>(j + 1) * d);
      peak = std::max(peak, std::fabs(d));
    }
  }
  void slide(double old_v, double new_v) {
    const double dn = new_v - c, dold = old_v - c;
    t.add(-s.value()[0]);
    t.add(static_cast<double>(w) * dn);
    s.add(lanes::both_lanes(dn, dn * dn));
    s.add(lanes::both_lanes(-dold, -(dold * dold)));
    peak = std::max(peak, std::fabs(dn));
  }
  bool emit(const double* v, bool constant, bool fresh, double& out) const {
    if (constant) {
      out = v[0];
      return true;
    }
    if (!fresh && outgrown(std::fabs(c) + peak, mean_square(c, s.value(), w), 1e4)) {
      return false;
    }
    out = c + scale * t.value();
    return true;
  }
  double nonfinite(const double* v) const {
    double r = 0.0;
    for (int64_t j = 0; j < w; ++j) r += v[j] * (static_cast<double>(j + 1) * scale);
    return r;
  }
};

// Least-squares slope against the positions 0 .. w-1.
struct SlopeAcc {
  int64_t w;
  double xbar, denom;  // mean position, sum (j - xbar)^2 = w(w^2-1)/12
  double c = 0.0;
  double peak = 0.0;          // largest |d| since the seed
  lanes::CompensatedLanes s;  // {sum d, sum d^2}
  CompensatedSum t;           // sum j d

  explicit SlopeAcc(int64_t w_) : w(w_) {
    const double wd = static_cast<double>(w);
    xbar = (wd - 1.0) / 2.0;
    denom = wd * (wd * wd - 1.0) / 12.0;
  }
  void seed(const double* v) {
    c = window_mean(v, w).hi;
    s.reset();
    t.reset();
    peak = 0.0;
    for (int64_t j = 0; j < w; ++j) {
      const double d = v[j] - c;
      s.add(lanes::both_lanes(d, d * d));
      t.add(static_cast<double>(j) * d);
      peak = std::max(peak, std::fabs(d));
    }
  }
  void slide(double old_v, double new_v) {
    const double dn = new_v - c, dold = old_v - c;
    s.add(lanes::both_lanes(dn, dn * dn));
    s.add(lanes::both_lanes(-dold, -(dold * dold)));
    t.add(static_cast<double>(w) * dn);
    t.add(-s.value()[0]);
    peak = std::max(peak, std::fabs(dn));
  }
  bool emit(const double*, bool constant, bool fresh, double& out) const {
    if (w == 1) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (constant) {
      out = 0.0;
      return true;
    }
    const double wd = static_cast<double>(w);
    const lanes::Lanes sums = s.value();
    const lanes::Lanes m = sums / lanes::both_lanes(wd, wd);  // mean of d, of d^2
    if (!fresh && (drifted(m[0], m[1] - m[0] * m[0], 16.0) || outgrown(peak, m[1], 1e4))) {
      return false;
    }
    out = (t.value() - xbar * sums[0]) / denom;
    return true;
  }
  double nonfinite(const double*) const { return std::numeric_limits<double>::quiet_NaN(); }
};

// Shifted power sums up to order K (2, 3 or 4) and the central moments they give.
// The sums go two by two in lanes: {d, d^2}, then {d^3, d^4} (or d^3 alone).
template <int K>
struct PowerSums {
  static_assert(K >= 2 && K <= 4, "power sums of order 2 to 4");
  int64_t w;
  double c = 0.0;
  double peak = 0.0;             // largest |v - c| since the seed
  lanes::CompensatedLanes low;   // {sum d, sum d^2}
  lanes::CompensatedLanes high;  // {sum d^3, sum d^4} (K == 4)
  CompensatedSum third;          // sum d^3 (K == 3)

  explicit PowerSums(int64_t w_) : w(w_) {}
  void seed(const double* v) {
    c = window_mean(v, w).hi;
    low.reset();
    high.reset();
    third.reset();
    peak = 0.0;
    for (int64_t j = 0; j < w; ++j) {
      const double d = v[j] - c;
      push(d, 1.0);
      peak = std::max(peak, std::fabs(d));
    }
  }
  void slide(double old_v, double new_v) {
    const double dn = new_v - c;
    push(dn, 1.0);
    push(old_v - c, -1.0);
    peak = std::max(peak, std::fabs(dn));
  }
  // The powers d, d^2, ... each the previous times d.
  void push(double d, double sign) {
    const lanes::Lanes sg = lanes::both_lanes(sign, sign);
    const double p2 = d * d;
    low.add(sg * lanes::both_lanes(d, p2));
    if constexpr (K >= 3) {
      const double p3 = p2 * d;
      if constexpr (K == 3) {
        third.add(sign * p3);
      } else {
        high.add(sg * lanes::both_lanes(p3, p3 * d));
      }
    }
  }
  // Central moments m2 .. mK (mom[0] = shifted mean, mom[1] = m2, ...).
  // Returns false when the shifted mean is large against the spread (the
  // power sums then cancel): the caller seeds again.
  bool moments(double* mom, bool fresh, double limit) const {
    const double wd = static_cast<double>(w);
    const lanes::Lanes wl = lanes::both_lanes(wd, wd);
    const lanes::Lanes e12 = low.value() / wl;  // {mean of d, mean of d^2}
    const double mu = e12[0];
    const double e2 = e12[1];
    const double m2 = e2 - mu * mu;
    if (!fresh && (drifted(mu, m2, limit) || outgrown(peak, e2, 1e6))) return false;
    mom[0] = mu;
    mom[1] = m2;
    if constexpr (K == 3) {
      const double e3 = third.value() / wd;
      mom[2] = e3 - 3.0 * mu * e2 + 2.0 * mu * mu * mu;
    } else if constexpr (K == 4) {
      const lanes::Lanes e34 = high.value() / wl;
      const double e3 = e34[0];
      const double e4 = e34[1];
      mom[2] = e3 - 3.0 * mu * e2 + 2.0 * mu * mu * mu;
      const double mu2 = mu * mu;
      mom[3] = e4 - 4.0 * mu * e3 + 6.0 * mu2 * e2 - 3.0 * mu2 * mu2;
    }
    return true;
  }
};

struct ZscoreAcc : PowerSums<2> {
  using PowerSums<2>::PowerSums;
  bool emit(const double* v, bool constant, bool fresh, double& out) const {
    if (constant) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    double mom[2];
    if (!moments(mom, fresh, 16.0)) return false;
    const double newest = v[w - 1] - c;
    out = mom[1] > 0.0 ? (newest - mom[0]) / std::sqrt(mom[1])
                       : std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  double nonfinite(const double*) const { return std::numeric_limits<double>::quiet_NaN(); }
};

struct SkewAcc : PowerSums<3> {
  double correction;
  explicit SkewAcc(int64_t w_) : PowerSums<3>(w_) {
    const double wd = static_cast<double>(w_);
    correction = w_ > 2 ? std::sqrt(wd * (wd - 1.0)) / (wd - 2.0) : 1.0;
  }
  bool emit(const double*, bool constant, bool fresh, double& out) const {
    if (constant) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (w == 2) {  // two different values: symmetric
      out = 0.0;
      return true;
    }
    double mom[3];
    if (!moments(mom, fresh, 4.0)) return false;
    out = mom[1] > 0.0 ? correction * (mom[2] / (mom[1] * std::sqrt(mom[1])))
                       : std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  double nonfinite(const double*) const { return std::numeric_limits<double>::quiet_NaN(); }
};

struct KurtAcc : PowerSums<4> {
  double f1, f2, f3;  // (w^2-1), 3(w-1)^2, 1/((w-2)(w-3))
  explicit KurtAcc(int64_t w_) : PowerSums<4>(w_) {
    const double wd = static_cast<double>(w_);
    f1 = wd * wd - 1.0;
    f2 = 3.0 * (wd - 1.0) * (wd - 1.0);
    f3 = 1.0 / ((wd - 2.0) * (wd - 3.0));
  }
  bool emit(const double*, bool constant, bool fresh, double& out) const {
    if (constant) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    double mom[4];
    if (!moments(mom, fresh, 4.0)) return false;
    out = mom[1] > 0.0 ? f3 * (f1 * mom[3] / (mom[1] * mom[1]) - f2)
                       : std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  double nonfinite(const double*) const { return std::numeric_limits<double>::quiet_NaN(); }
};

}  // namespace detail

// The kernels, as plain functions of the form above.
using Kernel = void (*)(const double* x, int64_t n, int64_t w, double* out);
inline constexpr Kernel ema = detail::run_kernel<detail::EmaAcc>;
inline constexpr Kernel wma = detail::run_kernel<detail::WmaAcc>;
inline constexpr Kernel slope = detail::run_kernel<detail::SlopeAcc>;
inline constexpr Kernel zscore = detail::run_kernel<detail::ZscoreAcc>;
inline constexpr Kernel skew = detail::run_kernel<detail::SkewAcc>;

inline void kurt(const double* x, int64_t n, int64_t w, double* out) {
  if (w < 1 || n < w) return;
  if (w <= 3) {
    // Too few values for the corrected formula: fixed values, data ignored.
    const double fixed = w == 1 ? -3.0 : (w == 2 ? -2.0 : -1.5);
    for (int64_t i = 0; i < n - w + 1; ++i) out[i] = fixed;
    return;
  }
  detail::run_kernel<detail::KurtAcc>(x, n, w, out);
}

}  // namespace corvel::kernels::rolling
