// Rolling two-series kernels: covariance, correlation, regression.
//
// Pure C++ (no Python). Forms:
//     void covariance(const double* a, const double* b, int64_t n, int64_t w, double* out);
//     void correlation(const double* a, const double* b, int64_t n, int64_t w, double* out);
//     void regression(const double* x, const double* y, int64_t n, int64_t w, double* out);
// Both series hold n values (NaN = missing) and position k of both is the same
// day; the caller guarantees 1 <= w <= n; out receives n - w + 1 values, out[i]
// for the windows a[i .. i+w-1], b[i .. i+w-1]. A window or length outside
// that contract writes nothing.
//
// Values per window:
//   covariance   population covariance, mean(ab) - mean(a) mean(b)
//   correlation  Pearson correlation (population standard deviations),
//                kept within [-1, 1]
//   regression   least-squares slope of y on x (with intercept),
//                sum (x - mean x)(y - mean y) / sum (x - mean x)^2
//
// Method: sliding compensated sums of the two series shifted by per-seed
// references (the window means), seeded again from the window by the rule of
// kernels/common/rebuild.hpp: every rebuild_period(w) windows, after
// non-finite values, when a mean drifts far from its reference against the
// spread, and after an outlier has left. O(n), ~1e-13 relative to the spreads.
//
// Missing and degenerate windows: a NaN or an infinity in either window gives
// NaN. A constant window has no spread: covariance is 0 when either series is
// constant, correlation is NaN, regression is NaN when x is constant and 0
// when only y is.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/rolling/lanes.hpp"
#include "kernels/rolling/moments.hpp"

namespace corvel::kernels::rolling {

namespace detail {

using lanes::both_lanes;
using lanes::CompensatedLanes;
using lanes::Lanes;

struct PairSums {
  int64_t w;
  double ca = 0.0, cb = 0.0;
  double peak_a = 0.0, peak_b = 0.0;  // largest |a - ca|, |b - cb| since the seed
  CompensatedLanes s, ss;             // {a, b} and {aa, bb}, shifted by {ca, cb}
  CompensatedSum sab;

  explicit PairSums(int64_t w_) : w(w_) {}
  void seed(const double* a, const double* b) {
    // window_mean(x, w).hi of each series, the two in lanes: the
    // compensated total's parts added, divided by w.
    CompensatedLanes total;
    for (int64_t j = 0; j < w; ++j) total.add(both_lanes(a[j], b[j]));
    const double wd = static_cast<double>(w);
    const Lanes c = total.value() / both_lanes(wd, wd);
    ca = c[0];
    cb = c[1];
    s.reset();
    ss.reset();
    sab.reset();
    peak_a = peak_b = 0.0;
    for (int64_t j = 0; j < w; ++j) {
      const double da = a[j] - ca, db = b[j] - cb;
      push(da, db, 1.0);
      peak_a = std::max(peak_a, std::fabs(da));
      peak_b = std::max(peak_b, std::fabs(db));
    }
  }
  void slide(double a_old, double a_new, double b_old, double b_new) {
    const double da = a_new - ca, db = b_new - cb;
    push(da, db, 1.0);
    push(a_old - ca, b_old - cb, -1.0);
    peak_a = std::max(peak_a, std::fabs(da));
    peak_b = std::max(peak_b, std::fabs(db));
  }
  void push(double da, double db, double sign) {
    const Lanes d = both_lanes(da, db);
    const Lanes sg = both_lanes(sign, sign);
    s.add(sg * d);
    ss.add(sg * (d * d));
    sab.add(sign * (da * db));
  }

  struct Moments {
    double cov, var_a, var_b;
  };
  // Population covariance and variances of two non-constant windows.
  // Returns false when a mean drifted too far from its reference, or an
  // outlier has passed through the sums (the caller seeds again).
  bool moments(Moments& r, bool fresh) const {
    const double wd = static_cast<double>(w);
    const Lanes wl = both_lanes(wd, wd);
    const Lanes m = s.value() / wl;
    const Lanes q = ss.value() / wl;
    const Lanes var = q - m * m;
    const double ma = m[0], mb = m[1];
    r.var_a = var[0];
    r.var_b = var[1];
    if (!fresh && (drifted(ma, r.var_a, 16.0) || drifted(mb, r.var_b, 16.0) ||
                   outgrown(peak_a, q[0], 1e6) || outgrown(peak_b, q[1], 1e6))) {
      return false;
    }
    r.cov = sab.value() / wd - ma * mb;
    return true;
  }
};

struct CovarianceAcc : PairSums {
  using PairSums::PairSums;
  bool emit(bool const_a, bool const_b, bool fresh, double& out) const {
    if (const_a || const_b) {
      out = 0.0;
      return true;
    }
    Moments r;
    if (!moments(r, fresh)) return false;
    out = r.cov;
    return true;
  }
};

struct CorrelationAcc : PairSums {
  using PairSums::PairSums;
  bool emit(bool const_a, bool const_b, bool fresh, double& out) const {
    if (const_a || const_b) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    Moments r;
    if (!moments(r, fresh)) return false;
    if (!(r.var_a > 0.0) || !(r.var_b > 0.0)) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    const double c = r.cov / std::sqrt(r.var_a * r.var_b);
    out = std::min(1.0, std::max(-1.0, c));
    return true;
  }
};

// a = x (regressor), b = y (dependent).
struct RegressionAcc : PairSums {
  using PairSums::PairSums;
  bool emit(bool const_x, bool const_y, bool fresh, double& out) const {
    if (const_x) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (const_y) {
      out = 0.0;
      return true;
    }
    Moments r;
    if (!moments(r, fresh)) return false;
    out = r.var_a > 0.0 ? r.cov / r.var_a : std::numeric_limits<double>::quiet_NaN();
    return true;
  }
};

// The driver of the two-series kernels; see run_single in moments.hpp.
template <class Acc>
void run_pair(const double* a, const double* b, int64_t n, int64_t w, double* out, Acc& acc) {
  const int64_t m = n - w + 1;
  RebuildClock clock(w);
  int64_t last_bad = -1;
  int64_t run_a = 0, run_b = 0;
  auto track = [&](int64_t e) {
    if (!std::isfinite(a[e]) || !std::isfinite(b[e])) last_bad = e;
    run_a = (e > 0 && a[e] == a[e - 1]) ? run_a + 1 : 1;
    run_b = (e > 0 && b[e] == b[e - 1]) ? run_b + 1 : 1;
  };
  for (int64_t e = 0; e < w - 1; ++e) track(e);
  for (int64_t i = 0; i < m; ++i) {
    const int64_t e = i + w - 1;
    track(e);
    if (last_bad >= i) {
      out[i] = std::numeric_limits<double>::quiet_NaN();
      clock.spoil();
      continue;
    }
    const bool const_a = run_a >= w, const_b = run_b >= w;
    if (clock.due()) {
      acc.seed(a + i, b + i);
      clock.rebuilt();
    } else {
      acc.slide(a[i - 1], a[e], b[i - 1], b[e]);
      clock.slid();
    }
    if (!acc.emit(const_a, const_b, clock.fresh(), out[i])) {
      acc.seed(a + i, b + i);
      clock.rebuilt();
      acc.emit(const_a, const_b, true, out[i]);
    }
  }
}

// A two-series kernel over the driver, for windows within the contract.
template <class Acc>
void run_pair_kernel(const double* a, const double* b, int64_t n, int64_t w, double* out) {
  if (w < 1 || n < w) return;
  Acc acc(w);
  run_pair(a, b, n, w, out, acc);
}

}  // namespace detail

// The kernels, as plain functions of the form above.
using PairKernel = void (*)(const double* a, const double* b, int64_t n, int64_t w, double* out);
inline constexpr PairKernel covariance = detail::run_pair_kernel<detail::CovarianceAcc>;
inline constexpr PairKernel correlation = detail::run_pair_kernel<detail::CorrelationAcc>;
// x is the regressor, y the dependent series.
inline constexpr PairKernel regression = detail::run_pair_kernel<detail::RegressionAcc>;

}  // namespace corvel::kernels::rolling
