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
// The two series' sums and checks run side by side in the lanes of a vector,
// and a window's last divisions (the products' mean, then the correlation's
// square root and division or the regression's division) wait for the next
// window that needs them, so that two windows share each divider
// instruction; a window of a power-of-two length multiplies by 1 / w instead
// of dividing (the same quotient). Each window takes the very operations it
// would take alone: its value does not depend on the window it is paired with.
//
// Missing and degenerate windows: a NaN or an infinity in either window gives
// NaN. A constant window has no spread: covariance is 0 when either series is
// constant, correlation is NaN, regression is NaN when x is constant and 0
// when only y is.
//
// Extreme scales. Correlation does not depend on the scale of either series
// while the squared deviations from the window means and their sums are
// normal doubles (deviations of about 1e-154 to 1e153): a window whose product
// var_a var_b is a normal double, which every ordinary window's is, takes the
// quotient cov / sqrt(var_a var_b) as written, bit for bit; a window whose
// product would overflow or fall below DBL_MIN (both series near 1e150 or
// 1e-100, or outliers of 1e150 beside values of 1e12) takes, alone, the
// same quotient with the variances split into fractions and powers of two
// (pearson_ratio_scaled, kernels/common/pearson.hpp): the value it would have
// with an unbounded exponent, to the bit for series scaled by powers of two.
// Covariance and regression take no such product; their values scale with
// the data. Past that range the sums themselves fail: squares that overflow
// give NaN, subnormal squares lose bits, and a window whose squares all
// underflow to 0 has no spread (NaN, except covariance's 0).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/common/pearson.hpp"
#include "kernels/rolling/lanes.hpp"
#include "kernels/rolling/moments.hpp"

namespace corvel::kernels::rolling {

namespace detail {

using lanes::both_lanes;
using lanes::CompensatedLanes;
using lanes::Lanes;

struct PairSums {
  int64_t w;
  Lanes c = both_lanes(0.0, 0.0);     // the references {ca, cb}
  Lanes peak = both_lanes(0.0, 0.0);  // largest {|a - ca|, |b - cb|} since the seed
  CompensatedLanes s, ss;             // {a, b} and {aa, bb}, shifted by c
  CompensatedSum sab;

  explicit PairSums(int64_t w_) : w(w_) {}
  void seed(const double* a, const double* b) {
    // window_mean(x, w).hi of each series, the two in lanes: the
    // compensated total's parts added, divided by w.
    CompensatedLanes total;
    for (int64_t j = 0; j < w; ++j) total.add(both_lanes(a[j], b[j]));
    c = per_window(total.value());
    s.reset();
    ss.reset();
    sab.reset();
    peak = both_lanes(0.0, 0.0);
    for (int64_t j = 0; j < w; ++j) add(both_lanes(a[j], b[j]) - c);
  }
  void slide(double a_old, double a_new, double b_old, double b_new) {
    add(both_lanes(a_new, b_new) - c);
    remove(both_lanes(a_old, b_old) - c);
  }
  // d = {a - ca, b - cb} comes in; the peaks take |d| (as std::max would).
  void add(Lanes d) {
    s.add(d);
    ss.add(d * d);
    sab.add(d[0] * d[1]);
    peak = lanes::max(peak, lanes::abs(d));
  }
  // d goes out: the sums add -d, -d^2, -d_a d_b.
  void remove(Lanes d) {
    s.sub(d);
    ss.sub(d * d);
    sab.sub(d[0] * d[1]);
  }

  // The part of a window's value that waits for its division: the
  // covariance is sab / w - mab, with the variances beside it.
  struct Moments {
    double sab, mab, var_a, var_b;
  };
  // The moments of two non-constant windows, short of the covariance's
  // division. Returns false when the sums cannot be trusted for this window
  // (the caller seeds again).
  bool moments(Moments& r, bool fresh) const {
    const Lanes m = per_window(s.value());
    const Lanes q = per_window(ss.value());
    const Lanes var = q - m * m;
    if (!fresh && !trusted(m, q, var)) return false;
    r.var_a = var[0];
    r.var_b = var[1];
    r.sab = sab.value();
    r.mab = m[0] * m[1];
    return true;
  }
  // Neither series' mean drifted too far from its reference, nor has an
  // outlier passed through its sums: drifted(m, var, 16) and
  // outgrown(peak, q, 1e6) of kernels/common/rebuild.hpp false in both lanes,
  // tested with one branch.
  bool trusted(Lanes m, Lanes q, Lanes var) const {
    using lanes::both;
    using lanes::less_equal;
    const auto spread = both(lanes::less(both_lanes(0.0, 0.0), var),
                             less_equal(m * m, both_lanes(16.0, 16.0) * var));
    return lanes::all(both(spread, less_equal(peak * peak, both_lanes(1e6, 1e6) * q)));
  }
  // The population covariances of two windows' moments, {x, y}.
  Lanes covariances(const Moments& x, const Moments& y) const {
    return per_window(both_lanes(x.sab, y.sab)) - both_lanes(x.mab, y.mab);
  }
  // x / w in each lane. A power of two divides exactly as its reciprocal
  // multiplies (both round the same quotient), and spares the divider.
  Lanes per_window(Lanes x) const { return exact_inverse ? x * inverse : x / wl; }

 private:
  Lanes wl = both_lanes(static_cast<double>(w), static_cast<double>(w));
  Lanes inverse = both_lanes(1.0, 1.0) / wl;
  bool exact_inverse = (w & (w - 1)) == 0;
};

// What an accumulator's emit did with a window.
enum class Emitted {
  value,    // wrote the window's value
  moments,  // filled the moments; the value comes from finish()
  reseed,   // the sums must be seeded again from this window
};

struct CovarianceAcc : PairSums {
  using PairSums::PairSums;
  Emitted emit(bool const_a, bool const_b, bool fresh, Moments& r, double& out) const {
    if (const_a || const_b) {
      out = 0.0;
      return Emitted::value;
    }
    return moments(r, fresh) ? Emitted::moments : Emitted::reseed;
  }
  void finish(const Moments& x, const Moments& y, double& out_x, double& out_y) const {
    const Lanes cov = covariances(x, y);
    out_x = cov[0];
    out_y = cov[1];
  }
};

struct CorrelationAcc : PairSums {
  using PairSums::PairSums;
  // A window whose variances are positive with a normal product waits for
  // finish(), which divides two such windows at a time; any other window is
  // settled here, alone: NaN without spread, pearson_ratio_scaled where the
  // product leaves the normal doubles.  The variances of slid sums are
  // positive (trusted() asks it): a slid window with a normal product is
  // settled by that one test, a freshly seeded one is tested for spread too
  // (two negative variances have a positive product).
  Emitted emit(bool const_a, bool const_b, bool fresh, Moments& r, double& out) const {
    if (const_a || const_b) {
      out = std::numeric_limits<double>::quiet_NaN();
      return Emitted::value;
    }
    if (!moments(r, fresh)) return Emitted::reseed;
    const bool ordinary = in_product_range(r.var_a * r.var_b);
    if (ordinary && !fresh) return Emitted::moments;
    if (!(r.var_a > 0.0) || !(r.var_b > 0.0)) {
      out = std::numeric_limits<double>::quiet_NaN();
      return Emitted::value;
    }
    if (ordinary) return Emitted::moments;
    const double cov = per_window(both_lanes(r.sab, r.sab))[0] - r.mab;
    const double q = pearson_ratio_scaled(cov, r.var_a, r.var_b);
    out = std::isnan(q) ? q : std::min(1.0, std::max(-1.0, q));
    return Emitted::value;
  }
  void finish(const Moments& x, const Moments& y, double& out_x, double& out_y) const {
    const Lanes spread = lanes::sqrt(both_lanes(x.var_a, y.var_a) * both_lanes(x.var_b, y.var_b));
    const Lanes r = covariances(x, y) / spread;
    const Lanes kept = lanes::min(both_lanes(1.0, 1.0), lanes::max(both_lanes(-1.0, -1.0), r));
    out_x = kept[0];
    out_y = kept[1];
  }
};

// a = x (regressor), b = y (dependent).
struct RegressionAcc : PairSums {
  using PairSums::PairSums;
  Emitted emit(bool const_x, bool const_y, bool fresh, Moments& r, double& out) const {
    if (const_x) {
      out = std::numeric_limits<double>::quiet_NaN();
      return Emitted::value;
    }
    if (const_y) {
      out = 0.0;
      return Emitted::value;
    }
    if (!moments(r, fresh)) return Emitted::reseed;
    if (!(r.var_a > 0.0)) {
      out = std::numeric_limits<double>::quiet_NaN();
      return Emitted::value;
    }
    return Emitted::moments;
  }
  void finish(const Moments& x, const Moments& y, double& out_x, double& out_y) const {
    const Lanes slope = covariances(x, y) / both_lanes(x.var_a, y.var_a);
    out_x = slope[0];
    out_y = slope[1];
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
  // A window whose moments wait for the next such window's, to finish the
  // two in lanes.
  typename Acc::Moments held{};
  int64_t held_at = -1;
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
    typename Acc::Moments r;
    Emitted done = acc.emit(const_a, const_b, clock.fresh(), r, out[i]);
    if (done == Emitted::reseed) {
      acc.seed(a + i, b + i);
      clock.rebuilt();
      done = acc.emit(const_a, const_b, true, r, out[i]);
    }
    if (done != Emitted::moments) continue;
    if (held_at < 0) {
      held = r;
      held_at = i;
    } else {
      acc.finish(held, r, out[held_at], out[i]);
      held_at = -1;
    }
  }
  if (held_at >= 0) acc.finish(held, held, out[held_at], out[held_at]);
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
