// The building blocks of the rolling kernels and the kernels over them that
// the other tests leave: the lanes (scans for non-finite values and ranges,
// windows cut into clean and dirty stretches), the index queue, the exact
// sliding sums' fallback and their independence of where blocks start, the
// sliding variances (constant windows exactly 0, the rare blocks handed to
// the general method, standard deviation the square root of the variance to
// the bit), counting, ranking and products (hand-worked windows and series
// whose ranks are known, on both sides of the direct count), the extremes,
// and the dynamic moving average on strided views.  The statistics' values on
// random series are checked against window oracles by the Python tests of
// corvel.rolling.
#include "check.hpp"
#include "kernels/rolling/counting.hpp"
#include "kernels/rolling/lanes.hpp"
#include "kernels/rolling/reductions.hpp"
#include "kernels/rolling/window_sums.hpp"
#include "kernels/rolling/window_tools.hpp"
#include "kernels/rolling/window_var.hpp"
#include "kernels/virel/virel.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace corvel_test;
namespace r = corvel::kernels::rolling;
namespace lanes = corvel::kernels::rolling::lanes;
namespace k = corvel::kernels;

namespace {

// The overloaded kernels of double series, as plain functions.
void sum_of(const double* x, int64_t n, int64_t w, double* out) { r::sum(x, n, w, out); }
void product_of(const double* x, int64_t n, int64_t w, double* out) { r::product(x, n, w, out); }

template <class Kernel>
std::vector<double> windows(Kernel kernel, const std::vector<double>& x, int64_t w) {
  std::vector<double> out(x.size() - static_cast<size_t>(w) + 1, -777.0);
  kernel(x.data(), static_cast<int64_t>(x.size()), w, out.data());
  return out;
}

}  // namespace

// ---- lanes ---------------------------------------------------------------------

TEST(lanes_find_non_finite_values_and_ranges) {
  Random rng(1);
  for (int64_t n : {0, 1, 7, 8, 9, 16, 17, 40}) {
    for (int trial = 0; trial < 30; ++trial) {
      std::vector<double> x(static_cast<size_t>(n));
      for (double& v : x) {
        const int64_t pick = rng.below(25);
        v = pick == 0 ? kNaN : pick == 1 ? kInf : pick == 2 ? -kInf : rng.normal() * 1e3;
      }
      for (int64_t from = 0; from <= n; ++from) {
        int64_t want = from;
        while (want < n && std::isfinite(x[want])) ++want;
        CHECK_MSG(lanes::first_nonfinite(x.data(), from, n) == want, "n=" << n << " from " << from);
      }
      std::vector<double> finite;
      for (double v : x) {
        if (std::isfinite(v)) finite.push_back(v);
      }
      const lanes::AbsRange ar =
          lanes::abs_range(finite.data(), static_cast<int64_t>(finite.size()));
      double hi = 0.0, lo = kInf, vmin = kInf, vmax = -kInf;
      for (double v : finite) {
        hi = std::max(hi, std::fabs(v));
        lo = std::min(lo, std::fabs(v));
        vmin = std::min(vmin, v);
        vmax = std::max(vmax, v);
      }
      CHECK(ar.max == hi && ar.min == lo);
      if (!finite.empty()) {
        double a = 0.0, b = 0.0;
        lanes::value_range(finite.data(), static_cast<int64_t>(finite.size()), a, b);
        CHECK(a == vmin && b == vmax);
      }
    }
  }
}

// The windows of a series cut into stretches: in order, covering every
// window once, clean ones holding only finite values, dirty ones each holding
// a non-finite value, and two dirty stretches never next to each other
// within one piece of windows.
TEST(lanes_cut_windows_into_clean_and_dirty_stretches) {
  Random rng(2);
  struct Case {
    int64_t n, w, every;  // a non-finite value about every `every` values (0: none)
  };
  const Case cases[] = {{20000, 5, 300}, {20000, 50, 2000}, {9000, 1, 7},       {100, 100, 30},
                        {50, 3, 1},      {30000, 2, 0},     {17000, 8192, 5000}};
  for (const Case& c : cases) {
    std::vector<double> x(static_cast<size_t>(c.n));
    for (double& v : x)
      v = (c.every > 0 && rng.below(c.every) == 0) ? (rng.below(2) ? kNaN : -kInf) : 1.0;
    const int64_t m = c.n - c.w + 1;
    int64_t next = 0;
    bool last_dirty = false, ok = true;
    auto holds_bad = [&](int64_t j) {
      for (int64_t t = j; t < j + c.w; ++t) {
        if (!std::isfinite(x[t])) return true;
      }
      return false;
    };
    lanes::for_window_runs(
        x.data(), c.n, c.w,
        [&](int64_t j0, int64_t j1) {
          ok = ok && j0 == next && j1 > j0;
          for (int64_t j = j0; j < j1 && ok; ++j) ok = !holds_bad(j);
          next = j1;
          last_dirty = false;
        },
        [&](int64_t j0, int64_t j1) {
          ok = ok && j0 == next && j1 > j0;
          ok = ok && !(last_dirty && j0 % lanes::kRunPiece != 0);
          for (int64_t j = j0; j < j1 && ok; ++j) ok = holds_bad(j);
          next = j1;
          last_dirty = true;
        });
    CHECK_MSG(ok && next == m, "n=" << c.n << " w=" << c.w << ": up to " << next << " of " << m);
  }
}

TEST(lanes_pair_operations) {
  if constexpr (lanes::kHavePairs) {
    using lanes::Pair;
    const Pair a = lanes::pair(1.0, -2.0), b = lanes::pair(3.0, -2.0);
    CHECK(lanes::lane(a, 0) == 1.0 && lanes::lane(a, 1) == -2.0 &&
          lanes::lane(lanes::splat(4.0), 1) == 4.0);
    CHECK(lanes::lane(lanes::abs(a), 1) == 2.0 &&
          lanes::lane(lanes::sqrt(lanes::pair(4.0, 9.0)), 1) == 3.0);
    const auto lt = lanes::less(a, b), le = lanes::less_equal(a, b);
    CHECK(lanes::lane_set(lt, 0) && !lanes::lane_set(lt, 1) && lanes::all(le) && lanes::any(lt) &&
          !lanes::all(lt));
    CHECK(!lanes::any(lanes::both(lt, lanes::nonzero(lanes::pair(0.0, 1.0)))));
    CHECK(lanes::all(lanes::either(lt, lanes::nonzero(lanes::pair(0.0, 1.0)))));
    CHECK(!lanes::any(lanes::less(lanes::pair(kNaN, 1.0), lanes::pair(2.0, kNaN))));
    const Pair lo = lanes::low_lanes(a, b), hi = lanes::high_lanes(a, b),
               hl = lanes::high_low(a, b);
    CHECK(lo[0] == 1.0 && lo[1] == 3.0 && hi[0] == -2.0 && hi[1] == -2.0 && hl[0] == -2.0 &&
          hl[1] == 3.0);
    const double mem[] = {5.0, 6.0, 7.0};
    const Pair l = lanes::load(mem + 1);
    CHECK(l[0] == 6.0 && l[1] == 7.0);
  }
  CHECK(lanes::splat_as<double>(2.5) == 2.5 && lanes::less(1.0, 2.0) && !lanes::nonzero(0.0));
}

// ---- window tools -------------------------------------------------------------------

TEST(index_queue_and_missing_values_of_any_type) {
  r::streaming::IndexQueue q(5);
  CHECK(q.empty());
  for (int64_t i = 0; i < 5; ++i) q.push_back(i * 10);
  CHECK(q.front() == 0 && q.back() == 40);
  q.pop_front();
  q.pop_back();
  CHECK(q.front() == 10 && q.back() == 30 && !q.empty());
  q.pop_front();
  q.pop_front();
  q.pop_back();
  CHECK(q.empty());
  r::streaming::IndexQueue none(0);
  none.push_back(7);  // room for one index even when sized for none
  CHECK(none.front() == 7);
  CHECK(r::streaming::is_nan(kNaN) &&
        r::streaming::is_nan(std::numeric_limits<float>::quiet_NaN()));
  CHECK(!r::streaming::is_nan(kInf) && !r::streaming::is_nan(int64_t{3}) &&
        !r::streaming::is_nan(true));
}

// ---- exact sliding sums ------------------------------------------------------------

TEST(exact_sums_powers_of_two_and_their_fallback) {
  namespace es = r::exact_sums;
  struct Pow {
    double v, up, down;
  };
  for (const Pow& p :
       {Pow{1.0, 1.0, 1.0}, Pow{3.0, 4.0, 2.0}, Pow{0.75, 1.0, 0.5},
        Pow{0x1.0000000000001p10, 0x1p11, 0x1p10}, Pow{1e-300, 0x1p-996, 0x1p-997}}) {
    CHECK_MSG(es::pow2_at_least(p.v) == p.up && es::pow2_at_most(p.v) == p.down, show(p.v));
  }
  // a block of values too large to split goes to the fallback, whole; the
  // others are summed here
  std::vector<double> x(3000, 1.5);
  for (int64_t i = 1200; i < 1210; ++i) x[i] = 0x1p1010;
  int64_t handed = 0, from_first = -1;
  std::vector<double> out(x.size() - 9);
  es::window_sums<false>(x.data(), static_cast<int64_t>(out.size()), 10, out.data(),
                         [&](const double* xs, int64_t len, double* os) {
                           ++handed;
                           from_first = xs - x.data();
                           for (int64_t j = 0; j + 10 <= len; ++j) os[j] = -1.0;  // marked
                         });
  CHECK(handed >= 1);
  for (size_t j = 0; j < out.size(); ++j) {
    if (out[j] == -1.0) continue;
    CHECK_MSG(out[j] == 15.0, "window " << j << ": " << show(out[j]));
  }
  CHECK(out[1205] == -1.0 && out[0] == 15.0 && from_first >= 0);
}

// In exact blocks every window's sum is the exact sum rounded once, so it
// does not depend on where the blocks start: the windows of a series and of
// the same series without its first values agree to the bit.
TEST(exact_sums_do_not_depend_on_where_blocks_start) {
  Random rng(3);
  std::vector<double> x(30000);
  for (double& v : x) v = rng.uniform(100.0, 200.0);
  for (int64_t w : {2, 7, 40, 333}) {
    const std::vector<double> whole = windows(sum_of, x, w);
    for (int64_t skip : {1, 17, 1000}) {
      const std::vector<double> tail(x.begin() + skip, x.end());
      const std::vector<double> part = windows(sum_of, tail, w);
      bool equal = true;
      for (size_t j = 0; j < part.size(); ++j) equal = equal && same(part[j], whole[j + skip]);
      CHECK_MSG(equal, "w=" << w << " skip " << skip);
    }
  }
}

// ---- sliding variances ---------------------------------------------------------------

// A constant window has a variance of exactly 0 (short windows from their
// pairs, long ones slid), also deep in a series and next to large values; a
// window with a non-finite value gives NaN, one value 0; the standard
// deviation is the square root of the variance to the bit.
TEST(sliding_variances_of_constant_and_degenerate_windows) {
  Random rng(4);
  std::vector<double> x(6000);
  for (double& v : x) v = rng.normal() * 10.0;
  for (int64_t i = 2000; i < 2400; ++i) x[i] = 0.7;
  for (int64_t i = 3000; i < 3400; ++i) x[i] = 1e6 + 0.1;
  for (int64_t i = 4000; i < 4400; ++i) x[i] = -3e-5;
  x[2400] = 1e12;
  x[5000] = kNaN;
  x[5100] = kInf;
  for (int64_t w : {2, 3, 7, 8, 64, 300}) {
    const std::vector<double> var = windows(r::var, x, w), sd = windows(r::stddev, x, w);
    for (int64_t j = 0; j + w <= 6000; ++j) {
      const bool constant = (j >= 2000 && j + w <= 2400) || (j >= 3000 && j + w <= 3400) ||
                            (j >= 4000 && j + w <= 4400);
      const bool bad = (j <= 5000 && 5000 < j + w) || (j <= 5100 && 5100 < j + w);
      if (constant) CHECK_MSG(var[j] == 0.0, "w=" << w << " window " << j << ": " << show(var[j]));
      if (bad) CHECK_MSG(std::isnan(var[j]), "w=" << w << " window " << j);
      CHECK_MSG(same(sd[j], std::sqrt(var[j])), "w=" << w << " window " << j);
    }
  }
  const std::vector<double> ones = windows(r::var, std::vector<double>{1.0, kNaN, -kInf, 5.0}, 1);
  CHECK(same_cells(ones, {0.0, kNaN, kNaN, 0.0}));
  // a window of 1e200s and -1e200s (squares beyond the range of doubles):
  // the general method's two-pass
  const std::vector<double> huge = {1e200, -1e200, 1e200, -1e200, 1e200};
  for (int64_t w : {2, 4}) {
    for (double v : windows(r::var, huge, w)) CHECK_MSG(v == kInf, "w=" << w << ": " << show(v));
  }
}

// The short windows' rare chunks go to the sliding method: values beyond
// 2^500 and windows whose sum of squared differences is positive but tiny;
// the others are computed from their pairs, a constant one exactly 0.
TEST(short_window_variances_hand_their_rare_chunks_on) {
  std::vector<double> x(600, 2.0);
  for (int64_t i = 0; i < 600; i += 3) x[i] = 5.0;
  x[100] = 0x1p600;
  // values of 2^-460 one unit apart: squared differences of 2^-1024
  for (int64_t i = 395; i < 410; ++i) x[i] = 0x1p-460;
  x[400] = 0x1p-460 * (1.0 + 0x1p-52);
  int64_t calls = 0;
  std::vector<int64_t> starts;
  std::vector<double> out(600 - 3 + 1, -1.0);
  namespace ev = r::exact_var;
  ev::short_window_var<false>(x.data(), static_cast<int64_t>(out.size()), 3, out.data(),
                              [&](const double* xs, int64_t nwin, double* os) {
                                ++calls;
                                starts.push_back(xs - x.data());
                                for (int64_t j = 0; j < nwin; ++j) os[j] = -2.0;
                              });
  CHECK(calls == 2 && starts[0] == 0 && starts[1] == 256);
  CHECK(out[0] == -2.0 && out[255] == -2.0 && out[511] == -2.0 && out[512] != -2.0);
  // windows from their pairs: (2, 5, 2) has variance 2
  CHECK(std::fabs(out[512] - 2.0) <= 4.5e-16 && out[300] == -2.0);
  // more than seven values: the sliding method itself
  int64_t slid = 0;
  ev::short_window_var<true>(x.data(), 10, 8, out.data(),
                             [&](const double*, int64_t, double*) { ++slid; });
  CHECK(slid == 1);
}

// ---- counting, ranking and products ---------------------------------------------------

TEST(counting_windows_hand_worked) {
  const std::vector<double> x = {1.0, 0.0, kNaN, -0.0, kInf, 2.0};
  std::vector<double> c(5);
  r::count(x.data(), 6, 2, c.data());
  CHECK((c == std::vector<double>{1, 1, 1, 1, 2}));  // NaN counts as true, -0.0 not
  const bool flags[] = {true, false, true, true};
  int64_t ci[3];
  r::count(flags, 4, 2, ci);
  CHECK(ci[0] == 1 && ci[1] == 1 && ci[2] == 2);
  struct Rank {
    std::vector<double> x;
    int64_t w;
    std::vector<double> want;
  };
  const Rank ranks[] = {
      {{3.0, 1.0, 2.0}, 3, {1.0 / 3.0}},
      {{2.0, 2.0, 2.0, 2.0}, 4, {3.0 / 4.0}},  // older equal values rank lower
      {{1.0, 2.0, kNaN}, 3, {2.0 / 3.0}},      // NaN sorts above every number
      {{1.0, kNaN, 2.0}, 3, {1.0 / 3.0}},
      {{kNaN, kNaN, 2.0}, 3, {0.0}},
      {{5.0, kNaN, 1.0, 7.0}, 1, {0.0, 0.0, 0.0, 0.0}},
      {{-0.0, 0.0, -0.0}, 2, {0.5, 0.5}},
  };
  for (const Rank& rk : ranks) {
    CHECK_MSG(same_cells(windows(r::ts_rank<double>, rk.x, rk.w), rk.want), "w=" << rk.w);
  }
}

// Series whose ranks are known, on both sides of the length up to which
// windows are counted directly: rising (the newest is the largest), falling
// (the smallest), constant (every older value ties below it), and rising
// values between NaN (a NaN newest ranks above all; a number newest has every
// older number at or below it).
TEST(counting_ranks_of_known_series_on_both_paths) {
  for (int64_t w : {r::streaming::kDirectRankMax, r::streaming::kDirectRankMax + 1, int64_t{700}}) {
    const int64_t n = 2000;
    std::vector<double> up(n), down(n), flat(n, 4.0), gaps(n);
    for (int64_t i = 0; i < n; ++i) {
      up[i] = static_cast<double>(i);
      down[i] = -static_cast<double>(i);
      gaps[i] = i % 2 == 0 ? kNaN : static_cast<double>(i);
    }
    const double top = static_cast<double>(w - 1) / static_cast<double>(w);
    const std::vector<double> ru = windows(r::ts_rank<double>, up, w),
                              rd = windows(r::ts_rank<double>, down, w),
                              rf = windows(r::ts_rank<double>, flat, w),
                              rg = windows(r::ts_rank<double>, gaps, w);
    bool ok = true;
    for (int64_t j = 0; j + w <= n; ++j) {
      ok = ok && ru[j] == top && rd[j] == 0.0 && rf[j] == top;
      const int64_t newest = j + w - 1;
      int64_t older_numbers = 0;
      for (int64_t t = j; t < newest; ++t) older_numbers += t % 2 == 1 ? 1 : 0;
      const double want =
          newest % 2 == 0 ? top : static_cast<double>(older_numbers) / static_cast<double>(w);
      ok = ok && rg[j] == want;
    }
    CHECK_MSG(ok, "w=" << w);
  }
}

// Ranks of doubles against a plain count of each window (NaN at or below
// nothing, a NaN newest above all), bit for bit, on awkward values and at
// every remainder of the windows the direct count takes four at a time.
TEST(counting_ranks_count_each_window) {
  Random rng(88);
  const double pool[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1.0, -1.0, 0.5};
  const int64_t sizes[] = {1, 2, 3, 4, 5, 7, 10, 20, 60, 127, 128, 129};
  for (int64_t w : sizes) {
    for (int64_t extra = 0; extra < 10; ++extra) {
      const int64_t n = w + extra + (extra == 9 ? 300 : 0);
      std::vector<double> x(static_cast<size_t>(n));
      for (double& v : x) v = rng.below(3) == 0 ? pool[rng.below(8)] : rng.normal();
      const std::vector<double> got = windows(r::ts_rank<double>, x, w);
      for (int64_t j = 0; j + w <= n; ++j) {
        const double* v = x.data() + j;
        int64_t count = w - 1;
        if (!std::isnan(v[w - 1])) {
          count = 0;
          for (int64_t t = 0; t < w - 1; ++t) count += v[t] <= v[w - 1] ? 1 : 0;
        }
        const double want = static_cast<double>(count) / static_cast<double>(w);
        CHECK_MSG(same(got[j], want), "n=" << n << " w=" << w << " j=" << j << ": " << show(got[j])
                                           << " want " << show(want));
      }
    }
  }
}

TEST(counting_products_by_blocks) {
  Random rng(5);
  std::vector<double> x(1000);
  for (double& v : x) v = rng.uniform(0.5, 2.0);
  for (int64_t w : {1, 2, 7, 100}) {
    const std::vector<double> p = windows(product_of, x, w);
    for (int64_t j = 0; j + w <= 1000; ++j) {
      double left = 1.0;
      long double exact = 1.0L;
      for (int64_t t = j; t < j + w; ++t) {
        left = t == j ? x[t] : left * x[t];
        exact *= x[t];
      }
      // a window that is a whole block is multiplied left to right; any
      // other within the roundings of its w factors
      if (j % w == 0) CHECK_MSG(same(p[j], left), "w=" << w << " window " << j);
      CHECK_MSG(std::fabs(p[j] - exact) <= 1.2e-16L * w * std::fabs(exact),
                "w=" << w << " window " << j);
    }
  }
  CHECK(same_cells(windows(product_of, std::vector<double>{0.0, kInf, 3.0, -2.0, kNaN, 1.0}, 2),
                   {kNaN, kInf, -6.0, kNaN, kNaN}));
  // integers wrap around as fixed-width integers do, whatever the grouping
  const std::vector<int64_t> big = {int64_t{1} << 40, 3, int64_t{1} << 30, -7, 5,
                                    int64_t{1} << 62, 11};
  std::vector<int64_t> out(big.size() - 2);
  r::product(big.data(), static_cast<int64_t>(big.size()), 3, out.data());
  for (size_t j = 0; j < out.size(); ++j) {
    uint64_t want = 1;
    for (size_t t = j; t < j + 3; ++t) want *= static_cast<uint64_t>(big[t]);
    CHECK(static_cast<uint64_t>(out[j]) == want);
  }
}

// ---- extremes and spreads -------------------------------------------------------------------

TEST(extremes_and_spreads_of_hand_worked_windows) {
  const std::vector<double> x = {3.0, 1.0, 3.0, kNaN, 2.0, 1.0, 1.0, 5.0};
  CHECK(same_cells(windows(r::ts_max, x, 3), {3.0, kNaN, kNaN, kNaN, 2.0, 5.0}));
  CHECK(same_cells(windows(r::ts_min, x, 3), {1.0, kNaN, kNaN, kNaN, 1.0, 1.0}));
  // the first extreme, or the first NaN, counted from the oldest value
  CHECK(same_cells(windows(r::ts_argmax, x, 3), {0.0, 2.0, 1.0, 0.0, 0.0, 2.0}));
  CHECK(same_cells(windows(r::ts_argmin, x, 3), {1.0, 2.0, 1.0, 0.0, 1.0, 0.0}));
  const std::vector<int64_t> ints = {4, 9, 9, 2, 7};
  std::vector<int64_t> mx(3);
  std::vector<double> amx(3);
  r::ts_max(ints.data(), 5, 3, mx.data());
  r::ts_argmax(ints.data(), 5, 3, amx.data());
  CHECK((mx == std::vector<int64_t>{9, 9, 9}) && (amx == std::vector<double>{1.0, 0.0, 0.0}));
  // the mean absolute deviation: NaN or an infinity in the window gives NaN
  const std::vector<double> y = {1.0, 2.0, 6.0, kInf, 1.0, 1.0};
  CHECK(same_cells(windows(r::avedev, y, 3), {2.0, kNaN, kNaN, kNaN}));
  CHECK(windows(r::avedev, std::vector<double>{0.7, 0.7, 0.7}, 3)[0] == 0.0);
}

// ---- the dynamic moving average -----------------------------------------------------------------

TEST(dynamic_moving_average_reads_strided_views) {
  Random rng(6);
  std::vector<double> s(200), alpha(200);
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = rng.normal();
    alpha[i] = rng.uniform();
  }
  std::vector<double> want(100), got(100);
  // every other value, and the same values reversed
  std::vector<double> every_other(100), rev_alpha(100);
  for (int64_t i = 0; i < 100; ++i) {
    every_other[i] = s[2 * i];
    rev_alpha[i] = alpha[99 - i];
  }
  k::virel::smooth(k::View1D<double>{every_other.data(), 100, 1}, 100, 0.3, want.data());
  k::virel::smooth(k::View1D<double>{s.data(), 100, 2}, 100, 0.3, got.data());
  CHECK(same_cells(got, want));
  k::virel::smooth_each(k::View1D<double>{every_other.data(), 100, 1},
                        k::View1D<double>{rev_alpha.data(), 100, 1}, 100, want.data());
  k::virel::smooth_each(k::View1D<double>{s.data(), 100, 2},
                        k::View1D<double>{alpha.data() + 99, 100, -1}, 100, got.data());
  CHECK(same_cells(got, want));
  // hand-worked: out[0] = s[0]; alpha[0] is never read
  const double hs[] = {1.0, 2.0, 3.0}, ha[] = {kNaN, 0.5, 0.25};
  double out[3];
  k::virel::smooth_each(k::View1D<double>{hs, 3, 1}, k::View1D<double>{ha, 3, 1}, 3, out);
  CHECK(out[0] == 1.0 && out[1] == 1.5 && out[2] == 0.75 * 1.5 + 0.25 * 3.0);
  k::virel::smooth(k::View1D<double>{hs, 3, 1}, 3, 0.5, out);
  CHECK(out[0] == 1.0 && out[1] == 1.5 && out[2] == 2.25);
  double untouched = -1.0;
  k::virel::smooth(k::View1D<double>{hs, 0, 1}, 0, 0.5, &untouched);
  k::virel::smooth_each(k::View1D<double>{hs, 0, 1}, k::View1D<double>{ha, 0, 1}, -1, &untouched);
  CHECK(untouched == -1.0);
}
