// The rolling moment and two-series kernels (ema, wma, slope, zscore, skew,
// kurt; covariance, correlation, regression) against their contract: the
// windows they write and leave alone, the fixed and degenerate values (constant
// windows, too few values, NaN and infinities), correlation at scales where
// the variances' product leaves the doubles, and every window of a long
// series slid over outliers, level jumps and gaps within the tolerance of the
// same window computed alone (where the sums are seeded from the window
// itself). The formulas' values are checked against window oracles by the
// Python tests of corvel.rolling.
#include "check.hpp"
#include "kernels/common/pearson.hpp"
#include "kernels/rolling/moments.hpp"
#include "kernels/rolling/two_series.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace corvel_test;
namespace r = corvel::kernels::rolling;

namespace {

const double kUntouched = -12345.0;  // what a cell nobody writes keeps

struct Single {
  const char* name;
  r::Kernel run;
};
const Single kSingles[] = {{"ema", r::ema},       {"wma", r::wma},   {"slope", r::slope},
                           {"zscore", r::zscore}, {"skew", r::skew}, {"kurt", r::kurt}};

struct Pair {
  const char* name;
  r::PairKernel run;
};
const Pair kPairs[] = {
    {"covariance", r::covariance}, {"correlation", r::correlation}, {"regression", r::regression}};

// The kernel's windows of x, in a buffer two cells longer than it may write.
std::vector<double> windows(r::Kernel k, const std::vector<double>& x, int64_t w) {
  const int64_t n = static_cast<int64_t>(x.size());
  std::vector<double> out(static_cast<size_t>(std::max<int64_t>(n - w + 1, 0) + 2), kUntouched);
  k(x.data(), n, w, out.data());
  return out;
}

std::vector<double> windows(r::PairKernel k, const std::vector<double>& a,
                            const std::vector<double>& b, int64_t w) {
  const int64_t n = static_cast<int64_t>(a.size());
  std::vector<double> out(static_cast<size_t>(std::max<int64_t>(n - w + 1, 0) + 2), kUntouched);
  k(a.data(), b.data(), n, w, out.data());
  return out;
}

int index_of(const char* name) {
  for (int i = 0; i < 6; ++i) {
    if (std::string(kSingles[i].name) == name) return i;
  }
  for (int i = 0; i < 3; ++i) {
    if (std::string(kPairs[i].name) == name) return i;
  }
  return -1;
}

// A series of one kind: 0 noise, 1 near 1e6 with moves of 1e-3, 2 a trend,
// 3 flat stretches far apart in level, 4 spikes of 1e9, 1e15 and -1e12 passing
// through noise, 5 small integers with constant stretches, NaN and infinities.
std::vector<double> series(Random& rng, int kind, int64_t n) {
  std::vector<double> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double e = rng.normal();
    switch (kind) {
      case 0: x[i] = e; break;
      case 1: x[i] = 1e6 + 1e-3 * e; break;
      case 2: x[i] = 0.5 * static_cast<double>(i) + e; break;
      case 3: x[i] = 1e-3 * e + (i % 700 < 350 ? 1e6 : -1e6); break;
      case 4: {
        const int64_t pick = rng.below(150);
        x[i] = pick == 0 ? 1e9 : pick == 1 ? 1e15 : pick == 2 ? -1e12 : e;
        break;
      }
      default: {
        const int64_t pick = rng.below(60);
        x[i] = pick == 0   ? kNaN
               : pick == 1 ? kInf
               : pick == 2 ? -kInf
                           : static_cast<double>(rng.below(4));
        if (i % 500 >= 300 && i % 500 < 340) x[i] = 2.0;
      }
    }
  }
  return x;
}

// The largest and smallest finite value of a window.
void span(const double* v, int64_t w, double& lo, double& hi) {
  lo = kInf;
  hi = -kInf;
  for (int64_t j = 0; j < w; ++j) {
    lo = std::min(lo, v[j]);
    hi = std::max(hi, v[j]);
  }
}

// got is want within tol; non-finite values must be the same.
bool close(double got, double want, double tol) {
  if (!std::isfinite(want)) return same(got, want);
  return std::fabs(got - want) <= tol;
}

}  // namespace

// A window or a length outside 1 <= w <= n writes nothing.
TEST(rolling_moments_write_nothing_outside_their_windows) {
  const std::vector<double> x = {1.0, 2.0, 4.0};
  const std::vector<double> y = {3.0, 1.0, 2.0};
  for (int64_t w : {int64_t{-1}, int64_t{0}, int64_t{4}}) {
    for (const Single& k : kSingles) {
      std::vector<double> out(3, kUntouched);
      k.run(x.data(), 3, w, out.data());
      for (double v : out) CHECK_MSG(same(v, kUntouched), k.name << " w=" << w);
    }
    for (const Pair& k : kPairs) {
      std::vector<double> out(3, kUntouched);
      k.run(x.data(), y.data(), 3, w, out.data());
      for (double v : out) CHECK_MSG(same(v, kUntouched), k.name << " w=" << w);
    }
  }
  // within the contract: exactly n - w + 1 cells
  for (const Single& k : kSingles) {
    const std::vector<double> out = windows(k.run, x, 2);
    CHECK_MSG(!same(out[1], kUntouched) && same(out[2], kUntouched), k.name);
  }
}

// The values the contract fixes whatever the arithmetic: a window with a NaN,
// with infinities (carried by the positive weights of ema and wma), constant
// windows, too few values, and the window after a missing value.
TEST(rolling_moments_fixed_and_degenerate_values) {
  struct Case {
    const char* kernel;
    std::vector<double> x;
    int64_t w;
    std::vector<double> want;  // NaN where NaN; an exact value otherwise
  };
  const double seven = 0.7;
  const Case cases[] = {
      {"kurt", {1.0, kNaN, 3.0, 8.0}, 1, {-3.0, -3.0, -3.0, -3.0}},
      {"kurt", {1.0, kNaN, kInf, 8.0}, 2, {-2.0, -2.0, -2.0}},
      {"kurt", {kNaN, kNaN, 3.0, 8.0}, 3, {-1.5, -1.5}},
      {"kurt", {1.0, 2.0, 3.0, 4.0}, 4, {-1.2}},
      {"skew", {1.0, 3.0, 3.0, 1e6, 1e6 + 1e-9}, 2, {0.0, kNaN, 0.0, 0.0}},
      {"skew", {5.0, 5.0, 5.0, 6.0}, 3, {kNaN, 1.7320508075688772}},
      {"zscore", {1.0, 2.0, 3.0}, 1, {kNaN, kNaN, kNaN}},
      {"slope", {1.0, 2.0, 3.0}, 1, {kNaN, kNaN, kNaN}},
      {"slope", {seven, seven, seven}, 3, {0.0}},
      {"wma", {seven, seven, seven, seven}, 3, {seven, seven}},
      {"wma", {-2.5, 4.0}, 1, {-2.5, 4.0}},
      {"ema", {-2.5, 4.0}, 1, {-2.5, 4.0}},
      {"zscore", {seven, seven, seven, seven, 2.0}, 4, {kNaN, 1.7320508075688772}},
      {"kurt", {seven, seven, seven, seven, seven}, 4, {kNaN, kNaN}},
      // a NaN spoils every window holding it, ema and wma too
      {"ema", {1.0, kNaN, 2.0, 3.0}, 2, {kNaN, kNaN, 22.0 / 9.0}},
      {"wma", {1.0, kNaN, 2.0, 3.0}, 2, {kNaN, kNaN, 8.0 / 3.0}},
      {"zscore", {1.0, 2.0, kNaN, 1.0, 2.0}, 2, {1.0, kNaN, kNaN, 1.0}},
      // infinities: ema and wma carry them, both signs give NaN
      {"wma", {0.5, kInf, 2.0, 3.0}, 2, {kInf, kInf, 8.0 / 3.0}},
      {"ema", {0.5, -kInf, 2.0}, 2, {-kInf, -kInf}},
      {"wma", {kInf, 1.0, -kInf}, 3, {kNaN}},
      {"ema", {-kInf, kInf}, 2, {kNaN}},
      {"slope", {1.0, kInf, 2.0, 3.0}, 2, {kNaN, kNaN, 1.0}},
      {"skew", {1.0, 2.0, -kInf, 4.0}, 3, {kNaN, kNaN}},
      {"kurt", {1.0, 2.0, kInf, 4.0, 5.0}, 4, {kNaN, kNaN}},
  };
  for (const Case& c : cases) {
    const int k = index_of(c.kernel);
    const std::vector<double> got = windows(kSingles[k].run, c.x, c.w);
    for (size_t j = 0; j < c.want.size(); ++j) {
      const double want = c.want[j];
      const bool ok = close(got[j], want, 1e-14 * std::fabs(want));
      CHECK_MSG(ok, c.kernel << " w=" << c.w << " window " << j << ": " << show(got[j]) << ", want "
                             << show(want));
    }
  }
  // Constant windows give exactly 0 (slope) and the value itself (wma) also
  // where the mean of the window does not round back to its value, and deep
  // in a series, after the sums were slid and seeded many times.
  Random rng(3);
  std::vector<double> x = series(rng, 0, 5000);
  for (int64_t i = 4000; i < 4100; ++i) x[i] = 0.7;
  for (int64_t i = 4500; i < 4600; ++i) x[i] = 1e6 + 0.1;
  for (int64_t w : {3, 6, 50}) {
    const std::vector<double> wma = windows(r::wma, x, w), slope = windows(r::slope, x, w),
                              z = windows(r::zscore, x, w), sk = windows(r::skew, x, w),
                              ku = windows(r::kurt, x, w);
    for (int64_t j = 0; j + w <= 5000; ++j) {
      const bool constant = (j >= 4000 && j + w <= 4100) || (j >= 4500 && j + w <= 4600);
      if (!constant) continue;
      CHECK_MSG(
          wma[j] == x[j] && slope[j] == 0.0 && std::isnan(z[j]) && std::isnan(sk[j]) &&
              (w < 4 || std::isnan(ku[j])),
          "w=" << w << " window " << j << ": wma " << show(wma[j]) << " slope " << show(slope[j]));
    }
  }
}

TEST(rolling_pairs_fixed_and_degenerate_values) {
  struct Case {
    const char* kernel;
    std::vector<double> a, b;
    int64_t w;
    std::vector<double> want;
  };
  const Case cases[] = {
      // a constant series: covariance 0, correlation NaN; regression NaN
      // when x is constant and 0 when only y is
      {"covariance", {0.7, 0.7, 0.7}, {1.0, 5.0, 2.0}, 3, {0.0}},
      {"covariance", {1.0, 5.0, 2.0}, {0.7, 0.7, 0.7}, 3, {0.0}},
      {"correlation", {0.7, 0.7, 0.7}, {1.0, 5.0, 2.0}, 3, {kNaN}},
      {"correlation", {1.0, 5.0, 2.0}, {0.7, 0.7, 0.7}, 3, {kNaN}},
      {"regression", {0.7, 0.7, 0.7}, {1.0, 5.0, 2.0}, 3, {kNaN}},
      {"regression", {1.0, 5.0, 2.0}, {0.7, 0.7, 0.7}, 3, {0.0}},
      {"regression", {0.7, 0.7}, {0.7, 0.7}, 2, {kNaN}},
      // a window of one value is constant in both series
      {"covariance", {1.0, 3.0}, {2.0, 9.0}, 1, {0.0, 0.0}},
      {"correlation", {1.0, 3.0}, {2.0, 9.0}, 1, {kNaN, kNaN}},
      {"regression", {1.0, 3.0}, {2.0, 9.0}, 1, {kNaN, kNaN}},
      // NaN or an infinity on either side spoils the windows holding it
      {"covariance", {1.0, kNaN, 2.0, 4.0}, {1.0, 2.0, 3.0, 5.0}, 2, {kNaN, kNaN, 1.0}},
      {"correlation", {1.0, 2.0, 3.0, 4.0}, {1.0, kInf, 3.0, 5.0}, 2, {kNaN, kNaN, 1.0}},
      {"regression", {1.0, -kInf, 3.0, 4.0}, {1.0, 2.0, 3.0, 5.0}, 2, {kNaN, kNaN, 2.0}},
      {"correlation", {1.0, 2.0, 3.0}, {6.0, 4.0, 2.0}, 3, {-1.0}},
      {"regression", {2.0, 4.0, 6.0}, {1.0, 2.0, 3.0}, 3, {0.5}},
      // outliers near 1e150 on different days beside values near 1e12: the
      // variances' product overflows; the correlation is that of two
      // indicator vectors, -1 / (w - 1)
      {"correlation", {1e12, 1.2e150, 2e12, 3e12}, {2e12, 1e12, 0.8e150, 4e12}, 4, {-1.0 / 3.0}},
      // squares past the range of doubles: the sums overflow
      {"correlation", {1e155, 3e155, 2e155}, {1.0, 2.0, 4.0}, 3, {kNaN}},
  };
  for (const Case& c : cases) {
    const int k = index_of(c.kernel);
    const std::vector<double> got = windows(kPairs[k].run, c.a, c.b, c.w);
    for (size_t j = 0; j < c.want.size(); ++j) {
      const double want = c.want[j];
      const bool ok = close(got[j], want, 1e-14 * std::fabs(want));
      CHECK_MSG(ok, c.kernel << " w=" << c.w << " window " << j << ": " << show(got[j]) << ", want "
                             << show(want));
    }
    CHECK_MSG(same(got[c.want.size()], kUntouched), c.kernel << " wrote past its windows");
  }
  // correlation stays within [-1, 1] on exactly collinear series
  Random rng(6);
  std::vector<double> a(3000), up(3000), down(3000);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = 1e5 + 1e3 * rng.normal();
    up[i] = 3.0 * a[i] + 7.0;
    down[i] = -a[i];
  }
  for (int64_t w : {2, 10, 250}) {
    for (const std::vector<double>* b : {&up, &down}) {
      const std::vector<double> c = windows(r::correlation, a, *b, w);
      const double sign = b == &up ? 1.0 : -1.0;
      for (size_t j = 0; j + w <= a.size(); ++j) {
        CHECK_MSG(std::fabs(c[j]) <= 1.0 && std::fabs(c[j] - sign) <= 1e-12,
                  "w=" << w << " window " << j << ": " << show(c[j]));
      }
    }
  }
}

// A window whose variances' product is a normal double, as every ordinary
// window's is, gets the quotient as written, cov / sqrt(var_a var_b) clipped
// to [-1, 1], to the bit: windows computed alone (sums seeded from the
// window) against that expression on the same window's moments.
TEST(rolling_correlation_of_ordinary_windows_is_the_plain_quotient) {
  Random rng(28);
  const int64_t n = 400;
  for (int kind = 0; kind < 5; ++kind) {
    const std::vector<double> x = series(rng, kind, n);
    std::vector<double> y = series(rng, 0, n);
    for (int64_t i = 0; i < n; ++i) y[i] += 0.3 * x[i];
    for (int64_t w : {2, 3, 8, 20, 61}) {
      const double wd = static_cast<double>(w);
      int bad = 0;
      for (int64_t j = 0; j + w <= n && bad < 3; ++j) {
        r::detail::PairSums sums(w);
        sums.seed(x.data() + j, y.data() + j);
        r::detail::PairSums::Moments m{};
        sums.moments(m, true);
        if (!(m.var_a > 0.0) || !(m.var_b > 0.0)) continue;
        CHECK(corvel::kernels::in_product_range(m.var_a * m.var_b));
        const double q = (m.sab / wd - m.mab) / std::sqrt(m.var_a * m.var_b);
        const double want = std::min(1.0, std::max(-1.0, q));
        double got = kUntouched;
        r::correlation(x.data() + j, y.data() + j, w, w, &got);
        if (!same(got, want)) ++bad;
        CHECK_MSG(same(got, want), "kind " << kind << " w=" << w << " window " << j << ": "
                                           << show(got) << ", the quotient " << show(want));
      }
    }
  }
}

// Both series scaled by powers of two give the correlation of the series as
// they are, every window to the bit: where the variances' product then
// overflows, falls to 0, or stays normal (2^400 and 2^-400), and on series
// whose spread changes by 2^100 every seven days, where at 2^200 or 2^-300
// some windows' products leave the range while others' (finished in the same
// lanes) do not.
TEST(rolling_correlation_is_the_same_at_any_power_of_two_scale) {
  const struct {
    int a, b;
  } scales[] = {{400, 400},  {-400, -400}, {380, 180},  {-420, -180},
                {400, -400}, {200, 200},   {-300, -300}};
  Random rng(27);
  const int64_t n = 700;
  for (int kind = 0; kind < 7; ++kind) {
    std::vector<double> x(static_cast<size_t>(n)), y(x.size());
    if (kind < 6) {
      x = series(rng, kind, n);
      y = series(rng, kind == 5 ? 5 : 0, n);
      for (int64_t i = 0; i < n; ++i) y[i] += 0.3 * x[i];
    } else {
      for (int64_t i = 0; i < n; ++i) {
        const double spread = (i / 7) % 2 == 0 ? 1.0 : 0x1p100;
        x[i] = spread * rng.normal();
        y[i] = 0.5 * x[i] + spread * rng.normal();
      }
    }
    for (int64_t w : {2, 3, 5, 20}) {
      const std::vector<double> plain = windows(r::correlation, x, y, w);
      for (const auto& s : scales) {
        std::vector<double> sx(x), sy(y);
        for (double& v : sx) v = std::ldexp(v, s.a);
        for (double& v : sy) v = std::ldexp(v, s.b);
        const std::vector<double> got = windows(r::correlation, sx, sy, w);
        size_t j = 0;
        while (j < got.size() && same(got[j], plain[j])) ++j;
        CHECK_MSG(j == got.size(), "kind " << kind << " w=" << w << " scales 2^" << s.a << ", 2^"
                                           << s.b << " window " << j << ": " << show(got[j])
                                           << ", unscaled " << show(plain[j]));
      }
    }
  }
}

// Every window of a long series, slid over outliers, level jumps, offsets,
// gaps and infinities, is within the contract's tolerance of the same window
// computed alone (sums seeded from the window itself): the rebuild rule leaves
// no rounding residue of values that have left.
TEST(rolling_moments_slid_windows_match_windows_computed_alone) {
  Random rng(11);
  const int64_t n = 2500;
  for (int kind = 0; kind < 6; ++kind) {
    const std::vector<double> x = series(rng, kind, n);
    for (int64_t w : {2, 3, 5, 20, 60, 250}) {
      const int64_t step = w > 100 ? 3 : 1;  // long windows: every third one
      for (const Single& k : kSingles) {
        const std::vector<double> got = windows(k.run, x, w);
        int bad = 0;
        for (int64_t j = 0; j + w <= n && bad < 3; j += step) {
          double alone = kUntouched;
          k.run(x.data() + j, w, w, &alone);
          double lo, hi;
          span(x.data() + j, w, lo, hi);
          const std::string name = k.name;
          double scale = 1.0 + std::fabs(alone);  // dimensionless results
          if (name == "ema" || name == "wma") scale = std::max(std::fabs(lo), std::fabs(hi));
          if (name == "slope") scale = (hi - lo) / static_cast<double>(w);
          const bool ok = close(got[j], alone, 1e-12 * scale);
          if (!ok) ++bad;
          CHECK_MSG(ok, k.name << " kind " << kind << " w=" << w << " window " << j << ": "
                               << show(got[j]) << ", alone " << show(alone));
        }
      }
      std::vector<double> y = series(rng, kind == 5 ? 5 : 0, n);
      for (int64_t i = 0; i < n; ++i) y[i] += 0.3 * x[i];
      for (const Pair& k : kPairs) {
        const std::vector<double> got = windows(k.run, x, y, w);
        int bad = 0;
        for (int64_t j = 0; j + w <= n && bad < 3; j += step) {
          double alone = kUntouched;
          k.run(x.data() + j, y.data() + j, w, w, &alone);
          // the spreads of the two windows
          const corvel::kernels::Mean2 mx = corvel::kernels::window_mean(x.data() + j, w),
                                       my = corvel::kernels::window_mean(y.data() + j, w);
          double sx = 0.0, sy = 0.0;
          for (int64_t t = 0; t < w; ++t) {
            const double dx = mx.deviation(x[j + t]), dy = my.deviation(y[j + t]);
            sx += dx * dx;
            sy += dy * dy;
          }
          const double sa = std::sqrt(sx / static_cast<double>(w)),
                       sb = std::sqrt(sy / static_cast<double>(w));
          const std::string name = k.name;
          const double scale = name == "covariance"   ? sa * sb
                               : name == "regression" ? sb / sa
                                                      : 1.0;
          const bool ok = close(got[j], alone, 1e-12 * scale);
          if (!ok) ++bad;
          CHECK_MSG(ok, k.name << " kind " << kind << " w=" << w << " window " << j << ": "
                               << show(got[j]) << ", alone " << show(alone));
        }
      }
    }
  }
}

// A pair kernel's window is fixed by the values up to its end: the series cut
// after any window gives every window before the cut the very same bits,
// whatever follows it (windows with missing values, constant ones, ones seeded
// again after a drift, or none) and whether the windows before the cut are an
// odd or an even number.
TEST(rolling_pairs_windows_do_not_depend_on_the_windows_after_them) {
  Random rng(23);
  const int64_t n = 240;
  for (int kind = 0; kind < 6; ++kind) {
    const std::vector<double> x = series(rng, kind, n);
    std::vector<double> y = series(rng, kind == 5 ? 5 : 2, n);
    for (int64_t i = 0; i < n; ++i) y[i] += 0.3 * x[i];
    for (int64_t w : {1, 2, 4, 5, 6}) {
      for (const Pair& k : kPairs) {
        const std::vector<double> whole = windows(k.run, x, y, w);
        int bad = 0;
        for (int64_t cut = w; cut < n && bad < 3; ++cut) {
          const std::vector<double> xs(x.begin(), x.begin() + cut), ys(y.begin(), y.begin() + cut);
          const std::vector<double> part = windows(k.run, xs, ys, w);
          const int64_t m = cut - w + 1;
          bool ok = same(part[m], kUntouched);
          for (int64_t j = 0; j < m; ++j) ok = ok && same(part[j], whole[j]);
          if (!ok) ++bad;
          CHECK_MSG(ok, k.name << " kind " << kind << " w=" << w << " cut after " << cut);
        }
      }
    }
  }
}
