// Moments and the row statistics built on them at every scale of the
// doubles: the powers of two that carry a run near 1 and back, the moments of
// a run multiplied by 2^k (the same sums, bit for bit, whether the plain sums
// would overflow, lose bits as subnormals or stay ordinary), and the
// z-scores, means, scalings and group means of rows far from 1, hand-worked.
#include "check.hpp"
#include "kernels/analysis/standardise.hpp"
#include "kernels/analysis/summary_stats.hpp"
#include "kernels/common/moments.hpp"
#include "kernels/common/powers_of_two.hpp"
#include "kernels/cross_section/row_scaling.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace corvel_test;
namespace a = corvel::kernels::analysis;
namespace k = corvel::kernels;

namespace {

// Within `ulps` units in the last place of `want` (NaN matching NaN,
// infinities matching themselves).
bool near(double got, double want, double ulps = 4.0) {
  if (std::isnan(want) || std::isinf(want)) return same(got, want);
  const double unit = std::nextafter(std::fabs(want), INFINITY) - std::fabs(want);
  return std::fabs(got - want) <= ulps * unit;
}

bool near_cells(const std::vector<double>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return false;
  for (size_t j = 0; j < got.size(); ++j) {
    if (!near(got[j], want[j])) return false;
  }
  return true;
}

std::string cells(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += show(x) + " ";
  return s;
}

// Values of both signs between 0.01 and 4 in magnitude, with NaN among them
// when `missing`.
std::vector<double> run(Random& rng, int64_t n, bool missing) {
  std::vector<double> x(static_cast<size_t>(n));
  for (double& v : x) {
    v = (rng.uniform() < 0.4 ? -1.0 : 1.0) * rng.uniform(0.01, 4.0);
    if (missing && rng.uniform() < 0.1) v = kNaN;
  }
  return x;
}

}  // namespace

// ---- powers of two -------------------------------------------------------------------

TEST(powers_of_two_split_and_scale_exactly) {
  const struct {
    double v, fraction;
    int exponent;
  } splits[] = {{1.0, 1.0, 0},
                {3.0, 1.5, 1},
                {0.1, 1.6, -4},
                {DBL_MAX, 2.0 - 0x1p-52, 1023},
                {DBL_MIN, 1.0, -1022},
                {0x1p-1074, 1.0, -1074},
                {0x1.8p-1060, 1.5, -1060}};
  for (const auto& s : splits) {
    int e = 0;
    const double f = k::split_power_of_two(s.v, e);
    CHECK_MSG(near(f, s.fraction, 1.0) && e == s.exponent && std::ldexp(f, e) == s.v,
              show(s.v) << ": " << show(f) << " 2^" << e);
  }
  // v 2^k as ldexp gives it, wherever v and the product are normal (or v is
  // subnormal and the product normal)
  Random rng(61);
  for (int kk : {-2044, -1500, -1023, -1022, -1, 1, 1023, 1074, 1500, 2046}) {
    const k::PowerOfTwo scaling(kk);
    for (int trial = 0; trial < 200; ++trial) {
      // an exponent for v that keeps v 2^kk within [2^-1022, 2^1023]
      const int lo = std::max(-1074, -1022 - kk), hi = std::min(1023, 1023 - kk);
      const int e = lo + static_cast<int>(rng.below(hi - lo + 1));
      const double v = std::ldexp(rng.uniform(1.0, 2.0), e) * (trial % 2 == 0 ? 1.0 : -1.0);
      CHECK_MSG(same(scaling(v), std::ldexp(v, kk)), show(v) << " 2^" << kk);
    }
  }
  const k::PowerOfTwo none(0);
  CHECK(std::isnan(none(kNaN)) && none(kInf) == kInf && none(-kInf) == -kInf);
  CHECK(same(none(-0.0), -0.0) && same(none(0x1p-1074), 0x1p-1074));
  for (double top : {DBL_MAX, 1e160, 3.0, 1e-160, DBL_MIN, 0x1p-1074}) {
    const double unit = k::to_unit_range(top)(top);
    CHECK_MSG(unit >= 1.0 && unit < 2.0, show(top) << " -> " << show(unit));
  }
}

// ---- moments of a run multiplied by 2^k --------------------------------------------

// A run multiplied by 2^k has the mean and the standard deviation of the run
// times 2^k, and the same standard scores, to the bit: at ordinary scales by
// the plain sums, beyond them (sums of squares that would overflow, or fall
// among the subnormals or to 0) by the sums of the values brought near 1.
TEST(moments_are_the_same_at_any_power_of_two_scale) {
  const struct {
    const char* what;
    k::MomentsRule rule;
  } rules[] = {
      {"order 2, refined", k::MomentsRule()},
      {"order 2, plain mean",
       [] {
         k::MomentsRule r;
         r.refine = false;
         return r;
       }()},
      {"order 4, plain mean",
       [] {
         k::MomentsRule r;
         r.refine = false;
         r.order = 4;
         return r;
       }()},
      {"mean", k::MomentsRule::mean_only()},
  };
  // 2^1020 times values up to 4 makes a total beyond DBL_MAX; 2^-1000 keeps
  // the smallest values (0.01) normal
  const int scales[] = {-1000, -960, -700, -520, -480, -300, -100, 0,
                        100,   300,  480,  520,  700,  960,  1020};
  Random rng(62);
  for (int64_t n : {2, 7, 250}) {
    const std::vector<double> x = run(rng, n, n > 2);
    for (const auto& r : rules) {
      const k::Moments m0 = k::moments(x.data(), n, 1, r.rule);
      const k::StandardScore z0 = m0.standard_score();
      for (int s : scales) {
        std::vector<double> xs(x);
        for (double& v : xs) v = std::ldexp(v, s);
        const k::Moments m = k::moments(xs.data(), n, 1, r.rule);
        // back in the run's own units: ldexp(sum, p (m.scale - s))
        auto back = [&](double sum, int p) { return std::ldexp(sum, p * (m.scale - s)); };
        bool ok = m.count == m0.count && same(m.mean, std::ldexp(m0.mean, s));
        if (r.rule.order >= 2) {
          ok = ok && same(back(m.ss, 2), m0.ss) &&
               same(m.sample_std(), std::ldexp(m0.sample_std(), s));
          const k::StandardScore z = m.standard_score();
          for (int64_t i = 0; i < n; ++i) ok = ok && same(z(xs[i]), z0(x[i]));
        }
        if (r.rule.order >= 4) ok = ok && same(back(m.s3, 3), m0.s3) && same(back(m.s4, 4), m0.s4);
        // ordinary scales take the plain sums
        if (std::abs(s) <= 100) ok = ok && m.scale == 0;
        CHECK_MSG(ok, r.what << ", n=" << n << ", 2^" << s << ": mean " << show(m.mean) << ", sd "
                             << show(m.sample_std()) << ", scale " << m.scale);
      }
    }
  }
}

// The sums leave the plain path only where they leave the normal doubles,
// and a run of one value keeps its exact mean and zero sums at any scale.
TEST(moments_take_the_scaled_sums_only_out_of_range) {
  const struct {
    std::vector<double> x;
    bool scaled;
    double mean, sd;
  } cases[] = {
      {{1.0, 2.0, 3.0, 1e154}, false, 2.5e153, 5e153},
      {{1.0, 2.0, 3.0, 1e160}, true, 2.5e159, 5e159},             // squares beyond DBL_MAX
      {{1e-160, 2e-160, 3e-160}, true, 2e-160, 1e-160},           // squares subnormal
      {{1e-200, 3e-200}, true, 2e-200, std::sqrt(2.0) * 1e-200},  // squares 0
      {{1.5e308, 1.7e308, 1.6e308}, true, 1.6e308, 1e307},        // the total overflows
      {{1.7e308, -1.7e308, 1.7e308}, true, 1.7e308 / 3.0, kInf},  // residuals overflow
      {{1e-300, 1e-300, 1e-300}, false, 1e-300, 0.0},             // one value: no spread
      {{DBL_MAX, DBL_MAX}, false, DBL_MAX, 0.0},
  };
  for (const auto& c : cases) {
    const int64_t n = static_cast<int64_t>(c.x.size());
    const k::Moments m = k::moments(c.x.data(), n, 1);
    CHECK_MSG((m.scale != 0) == c.scaled && near(m.mean, c.mean) && near(m.sample_std(), c.sd),
              show(c.x[0]) << "...: scale " << m.scale << ", mean " << show(m.mean) << ", sd "
                           << show(m.sample_std()));
  }
  // fourth powers out of range while the squares are not: skewness and
  // kurtosis of deviations near 1e-100 and 1e100 are those near 1
  const std::vector<double> x = {1.0, 2.0, 4.0, 8.0, 3.0};
  k::MomentsRule rule;
  rule.order = 4;
  const k::Moments m0 = k::moments(x.data(), 5, 1, rule);
  for (double f : {0x1p-330, 0x1p330}) {
    std::vector<double> xs(x);
    for (double& v : xs) v *= f;
    const k::Moments m = k::moments(xs.data(), 5, 1, rule);
    CHECK_MSG(m.scale != 0 && same(m.scaled_central(3) / std::pow(m.scaled_central(2), 1.5),
                                   m0.scaled_central(3) / std::pow(m0.scaled_central(2), 1.5)),
              show(f));
  }
}

// ---- row statistics far from 1 ---------------------------------------------------

TEST(row_statistics_at_extreme_scales_hand_worked) {
  const double h = std::sqrt(0.5);
  const double big = 1.7e308;
  const struct {
    std::vector<double> row, z, demeaned;
  } cases[] = {
      // one huge outlier among ordinary values
      {{1.0, 2.0, 3.0, 1e160}, {-0.5, -0.5, -0.5, 1.5}, {-2.5e159, -2.5e159, -2.5e159, 7.5e159}},
      {{1e-160, 2e-160, 3e-160, kNaN}, {-1.0, 0.0, 1.0, kNaN}, {-1e-160, 0.0, 1e-160, kNaN}},
      {{1e-200, 2e-200, kInf}, {-h, h, kInf}, {-5e-201, 5e-201, kInf}},
      {{1.5e308, 1.7e308, -kInf}, {-h, h, -kInf}, {-1e307, 1e307, -kInf}},
      // deviations beyond DBL_MAX: the z-scores stay finite, the difference
      // of the middle cell from the mean does not
      {{big, -big, big},
       {1.0 / std::sqrt(3.0), -2.0 / std::sqrt(3.0), 1.0 / std::sqrt(3.0)},
       {big - big / 3.0, -kInf, big - big / 3.0}},
  };
  k::ZscoreRow z;
  k::DemeanRow demean;
  for (const auto& c : cases) {
    const std::vector<double> got_z = row_of(z, c.row), got_d = row_of(demean, c.row);
    CHECK_MSG(near_cells(got_z, c.z), "z of " << cells(c.row) << ": " << cells(got_z));
    CHECK_MSG(near_cells(got_d, c.demeaned), "demeaned " << cells(c.row) << ": " << cells(got_d));
    // the standardising steps agree with the z-score here (no infinite z)
    std::vector<double> finite_row(c.row), want(c.z);
    for (size_t j = 0; j < finite_row.size(); ++j) {
      if (std::isinf(finite_row[j])) finite_row[j] = want[j] = kNaN;
    }
    const int64_t m = static_cast<int64_t>(finite_row.size());
    std::vector<double> standardised(finite_row.size()), normalized(finite_row.size());
    a::standardise_rows(k::View2D<double>{finite_row.data(), 1, m, m, 1}, standardised.data());
    a::normalize(finite_row.data(), m, normalized.data());
    CHECK_MSG(near_cells(standardised, want) && near_cells(normalized, want),
              cells(c.row) << ": " << cells(standardised) << "/ " << cells(normalized));
  }
  k::ScaleRow scale;
  scale.to = 2.0;
  CHECK(near_cells(row_of(scale, {1.5e308, 1.7e308, kNaN, -kInf}),
                   {2.0 * 1.5 / 3.2, 2.0 * 1.7 / 3.2, kNaN, -kInf}));
  CHECK(near_cells(row_of(scale, {0x1p-1074, -0x1p-1073}), {2.0 / 3.0, -4.0 / 3.0}));
  // group means whose totals overflow
  const int64_t codes[] = {0, 0, 1, 1, 0};
  k::GroupMeanRow g;
  g.codes = codes;
  g.ngroups = 2;
  CHECK(
      near_cells(row_of(g, {1.5e308, 1.7e308, 1.0, 3.0, kNaN}), {-1e307, 1e307, -1.0, 1.0, kNaN}));
  CHECK(near_cells(row_of(g, {big, big, 1.0, 3.0, big}), {0.0, 0.0, -1.0, 1.0, 0.0}));
  g.fill = true;
  CHECK(near_cells(row_of(g, {1.5e308, 1.7e308, 1.0, 3.0, kNaN}),
                   {1.5e308, 1.7e308, 1.0, 3.0, 1.6e308}));
}

// The IC summary's spread, skewness and kurtosis of a series scaled far from
// 1 are those of the series itself.
TEST(summary_of_a_series_at_extreme_scales) {
  const std::vector<double> ic = {0.02, -0.01, 0.05, 0.03, -0.04, 0.01, 0.06};
  const std::vector<double> p(ic.size(), 0.5);
  const int64_t n = static_cast<int64_t>(ic.size());
  const a::IcSummary s0 = a::summarize_ic(ic.data(), p.data(), n);
  for (int e : {-900, -300, 300, 900}) {
    std::vector<double> scaled(ic);
    for (double& v : scaled) v = std::ldexp(v, e);
    const a::IcSummary s = a::summarize_ic(scaled.data(), p.data(), n);
    CHECK_MSG(same(s.std, std::ldexp(s0.std, e)) && same(s.skew, s0.skew) &&
                  same(s.kurtosis, s0.kurtosis) && same(s.t_stat, s0.t_stat),
              "2^" << e << ": skew " << show(s.skew) << ", kurtosis " << show(s.kurtosis));
  }
}
