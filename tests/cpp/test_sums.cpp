// The kernels' sums against exact references: the error-free transformations,
// the compensated and running sums, the means, and the rolling sums and means
// (every window of an exact block rounded once from the exact sum, every
// other within the rebuild tolerance).
#include "check.hpp"
#include "exact.hpp"
#include "kernels/common/compensated.hpp"
#include "kernels/common/mean.hpp"
#include "kernels/common/moments.hpp"
#include "kernels/common/rebuild.hpp"
#include "kernels/rolling/lanes.hpp"
#include "kernels/rolling/reductions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace corvel_test;
namespace k = corvel::kernels;

namespace {

constexpr double kU = 0x1p-53;

// A value with a random sign, a random 53-bit significand and a power of two
// between 2^lo and 2^hi.
double spread_value(Random& rng, int lo, int hi) {
  const double v = std::ldexp(rng.uniform(0.5, 1.0), lo + static_cast<int>(rng.below(hi - lo + 1)));
  return rng.below(2) == 0 ? v : -v;
}

// n values whose sum is about 2^-b times the sum of their magnitudes (the
// construction of Ogita, Rump and Oishi): half of them with exponents up to
// b, the other half each chosen to cancel most of the sum so far, with
// exponents falling from b to 0; then shuffled.
std::vector<double> ill_conditioned(Random& rng, int64_t n, int b) {
  std::vector<double> x(static_cast<size_t>(n));
  const int64_t half = n / 2;
  Exact s;
  for (int64_t i = 0; i < half; ++i) {
    x[i] = spread_value(rng, 0, b);
    s.add(x[i]);
  }
  for (int64_t i = half; i < n; ++i) {
    const int e = static_cast<int>(b - (b * (i - half)) / std::max<int64_t>(1, n - half - 1));
    x[i] = static_cast<double>(spread_value(rng, e, e) - s.approx());
    s.add(x[i]);
  }
  for (int64_t i = n - 1; i > 0; --i) std::swap(x[i], x[rng.below(i + 1)]);
  return x;
}

double abs_total(const std::vector<double>& x) {
  long double t = 0.0L;
  for (double v : x) t += std::fabs(v);
  return static_cast<double>(t);
}

}  // namespace

TEST(two_sum_and_two_prod_are_exact) {
  Random rng(1);
  for (int t = 0; t < 20000; ++t) {
    const double a = spread_value(rng, -300, 300);
    const double b = t % 4 == 0 ? -a * (1.0 + 0x1p-40) : spread_value(rng, -300, 300);
    double s, e;
    k::two_sum(a, b, s, e);
    Exact rest(a);
    rest.add(b);
    rest.sub(s);
    rest.sub(e);
    CHECK_MSG(rest.sign() == 0 && s == a + b, show(a) << " + " << show(b));
    double p, pe;
    k::two_prod(a, b, p, pe);
    Exact prod;
    prod.add_product(a, b);
    prod.sub(p);
    prod.sub(pe);
    CHECK_MSG(prod.sign() == 0 && p == a * b, show(a) << " * " << show(b));
  }
}

// two_diff is exact, and a compensated sum's sub(x) leaves the very bits
// add(-x) leaves, in a CompensatedSum and in each lane of CompensatedLanes,
// through cancellations to zero and across magnitudes.
TEST(two_diff_is_exact_and_sub_is_adding_the_negation) {
  Random rng(4);
  for (int t = 0; t < 20000; ++t) {
    const double a = spread_value(rng, -300, 300);
    const double b = t % 4 == 0   ? a * (1.0 + 0x1p-40)
                     : t % 7 == 0 ? a
                                  : spread_value(rng, -300, 300);
    double s, e;
    k::two_diff(a, b, s, e);
    Exact rest(a);
    rest.sub(b);
    rest.sub(s);
    rest.sub(e);
    CHECK_MSG(rest.sign() == 0 && s == a - b, show(a) << " - " << show(b));
  }
  namespace lanes = corvel::kernels::rolling::lanes;
  k::CompensatedSum by_sub, by_add;
  lanes::CompensatedLanes lanes_by_sub, lanes_by_add;
  for (int t = 0; t < 20000; ++t) {
    // now and then the value that brings the total back to zero
    const double x = t % 9 == 0 ? by_add.hi : spread_value(rng, -40, 40);
    const double y = t % 11 == 0 ? lanes_by_add.hi[1] : spread_value(rng, -60, 60);
    const lanes::Lanes xy = lanes::both_lanes(x, y);
    if (rng.below(2) == 0) {
      by_sub.add(x);
      by_add.add(x);
      lanes_by_sub.add(xy);
      lanes_by_add.add(xy);
    } else {
      by_sub.sub(x);
      by_add.add(-x);
      lanes_by_sub.sub(xy);
      lanes_by_add.add(lanes::both_lanes(-x, -y));
    }
    bool ok = same(by_sub.hi, by_add.hi) && same(by_sub.lo, by_add.lo);
    for (int i = 0; i < 2; ++i) {
      ok = ok && same(lanes_by_sub.hi[i], lanes_by_add.hi[i]) &&
           same(lanes_by_sub.lo[i], lanes_by_add.lo[i]);
    }
    CHECK_MSG(ok, "step " << t);
    if (!ok) break;
  }
}

// |sum - S| <= u |S| + gamma_{n-1}^2 sum |x| (the bound of the cascaded
// two-sum, as if computed in twice the precision), on data of condition
// numbers up to 2^120, where the plain sum has no correct digit at all.
TEST(compensated_sum_keeps_its_error_bound_on_ill_conditioned_data) {
  Random rng(2);
  int plain_wrong = 0;
  for (int b : {10, 40, 60, 90, 120}) {
    for (int64_t n : {2, 3, 10, 100, 1000, 10000}) {
      const std::vector<double> x = ill_conditioned(rng, n, b);
      k::CompensatedSum cs;
      k::RunningSum rs;
      double plain = 0.0;
      for (double v : x) {
        cs.add(v);
        rs.add(v);
        plain += v;
      }
      Exact exact = corvel_test::exact_sum(x.data(), n);
      const double gamma = (n - 1) * kU / (1.0 - (n - 1) * kU);
      CHECK_MSG(within(exact, cs.value(), kU, gamma * gamma * abs_total(x)),
                "b=" << b << " n=" << n << " sum " << show(cs.value()) << " exact "
                     << show(static_cast<double>(exact.approx())));
      // both sums give the same total, bit for bit
      CHECK_MSG(same(rs.value(), cs.value()), "b=" << b << " n=" << n);
      if (!within(exact, plain, 0.5)) ++plain_wrong;
    }
  }
  CHECK(plain_wrong >= 10);  // the data are hard: the plain sum fails on them
}

TEST(compensated_sum_of_infinite_values_reads_nan_and_running_sum_keeps_overflow) {
  k::CompensatedSum cs;
  cs.add(1.0);
  cs.add(kInf);
  CHECK(std::isnan(cs.value()));
  k::RunningSum rs;
  rs.add(0x1.fffffffffffffp1023);
  rs.add(0x1.fffffffffffffp1023);
  CHECK(rs.value() == kInf);
  CHECK(k::untrusted(rs, 1.0));
}

// A running sum slid over a series with outliers of 1e15 passing through:
// its total stays within its own bound of gathered rounding, and the bound
// grows when the outliers pass (which is what makes its owner rebuild).
TEST(running_sum_stays_within_its_error_bound_while_sliding) {
  Random rng(3);
  const int64_t n = 20000, w = 50;
  std::vector<double> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    x[i] = rng.uniform(-1.0, 1.0) * (rng.below(97) == 0 ? 1e15 : 1.0);
  }
  k::RunningSum rs;
  Exact exact;
  for (int64_t i = 0; i < w; ++i) {
    rs.add(x[i]);
    exact.add(x[i]);
  }
  double largest_bound = 0.0;
  for (int64_t j = 1; j + w <= n; ++j) {
    rs.replace(x[j + w - 1], x[j - 1]);
    exact.add(x[j + w - 1]);
    exact.sub(x[j - 1]);
    Exact sum = exact;
    const double total = static_cast<double>(sum.approx());
    CHECK_MSG(within(exact, rs.value(), 2 * kU, 2.0 * rs.error_bound() + 0x1p-1074),
              "window " << j << ": " << show(rs.value()) << " exact " << show(total) << " bound "
                        << show(rs.error_bound()));
    largest_bound = std::max(largest_bound, rs.error_bound());
  }
  CHECK(largest_bound > 0.0);
}

TEST(window_mean_carries_twice_double_precision) {
  Random rng(4);
  for (int t = 0; t < 2000; ++t) {
    const int64_t w = 1 + rng.below(300);
    std::vector<double> x(static_cast<size_t>(w));
    const double offset = std::ldexp(1.0, static_cast<int>(rng.below(40)));
    for (double& v : x) v = offset + rng.normal();
    const k::Mean2 m = k::window_mean(x.data(), w);
    // (hi + lo) w against the exact sum: within 2^-100 of it
    Exact err = corvel_test::exact_sum(x.data(), w);
    err.add_product(-m.hi, static_cast<double>(w));
    err.add_product(-m.lo, static_cast<double>(w));
    Exact sum = corvel_test::exact_sum(x.data(), w);
    CHECK_MSG(std::fabs(err.approx()) <= 0x1p-100L * std::fabs(sum.approx()), "w=" << w);
    // hi is the compensated total divided by w, rounded once
    k::CompensatedSum cs;
    for (double v : x) cs.add(v);
    CHECK(m.hi == cs.value() / static_cast<double>(w));
  }
}

TEST(refined_mean_of_equal_values_is_that_value) {
  for (double v : {0.1, 1.0 / 3.0, -7.3e-5, 123456.789, 1e300}) {
    for (int64_t n : {1, 3, 10, 49, 1000}) {
      const std::vector<double> x(static_cast<size_t>(n), v);
      CHECK_MSG(k::moments(x.data(), n, 1, k::MomentsRule::mean_only()).mean == v,
                show(v) << " x " << n);
    }
  }
  // and only the values that count (here: all but NaN) count
  const double x[] = {0.1, kNaN, 0.1, 0.1, kNaN};
  CHECK(k::moments(x, 5, 1, k::MomentsRule::mean_only()).mean == 0.1);
}

// ---- rolling sums and means ---------------------------------------------

namespace {

struct RollingCase {
  const char* what;
  int64_t n, w;
  // the values: kind 0 close together (exact blocks: every window rounded
  // once from the exact sum), kind 1 of every size with cancelling outliers
  // and zeros (checked blocks), kind 2 a price series near 1e6 with small
  // moves, kind 3 close together across a power of two (exact blocks again,
  // but their differences are not all exact).
  int kind;
};

std::vector<double> rolling_values(Random& rng, const RollingCase& c) {
  std::vector<double> x(static_cast<size_t>(c.n));
  double price = 1e6;
  for (int64_t i = 0; i < c.n; ++i) {
    switch (c.kind) {
      case 0: x[i] = rng.uniform(100.0, 200.0); break;
      case 3: x[i] = rng.uniform(100.0, 250.0); break;
      case 1: {
        const int64_t pick = rng.below(20);
        if (pick == 0) {
          x[i] = 0.0;
        } else if (pick == 1) {
          x[i] = spread_value(rng, 30, 60);
        } else if (pick == 2 && i >= c.w / 2) {
          x[i] = -x[i - c.w / 2];  // cancels a value of the same window
        } else {
          x[i] = spread_value(rng, -40, 10);
        }
        break;
      }
      default: price += rng.normal() * 1e-3; x[i] = price;
    }
  }
  return x;
}

}  // namespace

TEST(rolling_sums_are_the_exact_sums_rounded_once_or_within_tolerance) {
  const RollingCase cases[] = {
      {"close values, w=2", 5000, 2, 0},   {"close values, w=3", 70, 3, 0},
      {"close values, w=20", 9000, 20, 0}, {"close values, w=250", 20000, 250, 0},
      {"mixed sizes, w=2", 5000, 2, 1},    {"mixed sizes, w=10", 9000, 10, 1},
      {"mixed sizes, w=60", 20000, 60, 1}, {"mixed sizes, few windows", 80, 40, 1},
      {"prices, w=5", 10000, 5, 2},        {"prices, w=500", 30000, 500, 2},
      {"across 128, w=4", 5000, 4, 3},     {"across 128, w=100", 5000, 100, 3},
  };
  Random rng(5);
  for (const RollingCase& c : cases) {
    const std::vector<double> x = rolling_values(rng, c);
    const int64_t nwin = c.n - c.w + 1;
    std::vector<double> sum(static_cast<size_t>(nwin)), mean(static_cast<size_t>(nwin));
    k::rolling::sum(x.data(), c.n, c.w, sum.data());
    k::rolling::ma(x.data(), c.n, c.w, mean.data());
    Exact exact = corvel_test::exact_sum(x.data(), c.w);
    const double wd = static_cast<double>(c.w);
    for (int64_t j = 0; j < nwin; ++j) {
      if (j > 0) {
        exact.add(x[j + c.w - 1]);
        exact.sub(x[j - 1]);
      }
      if (c.kind != 1) {
        CHECK_MSG(rounds_to(exact, sum[j]), c.what << ", window " << j << ": " << show(sum[j]));
      } else {
        CHECK_MSG(within(exact, sum[j], k::kRunningTolerance),
                  c.what << ", window " << j << ": " << show(sum[j]));
      }
      // the mean: the window's sum times 1 / w where the sums are exact
      if (c.kind != 1) {
        CHECK_MSG(same(mean[j], sum[j] * (1.0 / wd)), c.what << ", window " << j);
      } else {
        CHECK_MSG(within(exact, mean[j] * wd, k::kRunningTolerance + 4 * kU),
                  c.what << ", window " << j << ": " << show(mean[j]));
      }
    }
  }
}

// Windows holding non-finite values: a NaN, or infinities of both signs, give
// NaN; infinities of one sign that infinity; the windows after them the
// finite sums again.
TEST(rolling_sums_of_windows_with_non_finite_values) {
  struct Case {
    std::vector<double> x;
    int64_t w;
    std::vector<double> want;
  };
  const Case cases[] = {
      {{1, kNaN, 2, 3, 4}, 2, {kNaN, kNaN, 5, 7}},
      {{1, kInf, 2, -kInf, 4, 5}, 2, {kInf, kInf, -kInf, -kInf, 9}},
      {{1, kInf, -kInf, 4, 5}, 3, {kNaN, kNaN, -kInf}},
      {{kInf, 1, 2, 3}, 2, {kInf, 3, 5}},
      {{0.5, 0.25, kNaN}, 1, {0.5, 0.25, kNaN}},
      {{1e308, 1e308, -1e308, 1.0}, 2, {kInf, 0.0, -1e308 + 1.0}},
  };
  for (const Case& c : cases) {
    const int64_t n = static_cast<int64_t>(c.x.size());
    std::vector<double> out(static_cast<size_t>(n - c.w + 1), -1.0);
    k::rolling::sum(c.x.data(), n, c.w, out.data());
    for (size_t j = 0; j < out.size(); ++j) {
      CHECK_MSG(same(out[j], c.want[j]),
                "n=" << n << " w=" << c.w << " window " << j << ": " << show(out[j]));
    }
  }
}
