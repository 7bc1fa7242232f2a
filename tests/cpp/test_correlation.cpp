// The correlation of the analysis kernels against direct formulas: Pearson's
// r against the two-pass formula in long double, Spearman's against Pearson's
// of ranks counted directly, the p-values against the closed forms and the
// integral of r's null density, pairs with a NaN dropped, and the degenerate
// cases.
#include "check.hpp"
#include "kernels/analysis/ic.hpp"
#include "kernels/common/correlation.hpp"
#include "kernels/common/pearson.hpp"
#include "reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace corvel_test;
namespace a = corvel::kernels::analysis;
namespace k = corvel::kernels;

namespace {

struct RP {
  double r, p;
};

// The kernel under test: the correlation of the IC (kernels/common's, with
// the IC's rule) of the pairs (x[i], y[i]) with a NaN on neither side.
RP correlation(const std::vector<double>& x, const std::vector<double>& y, bool rank) {
  static k::CorrelationScratch scratch;
  const k::Correlation c =
      k::correlate(x.data(), int64_t{1}, y.data(), int64_t{1}, static_cast<int64_t>(x.size()),
                   a::ic_rule(rank, true), scratch);
  return {c.r, c.p};
}

// Pearson's r by the two-pass formula, in long double.
long double direct_pearson(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = x.size();
  long double mx = 0.0L, my = 0.0L;
  for (size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= n;
  my /= n;
  long double sxy = 0.0L, sxx = 0.0L, syy = 0.0L;
  for (size_t i = 0; i < n; ++i) {
    const long double dx = x[i] - mx, dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  return sxy / std::sqrt(sxx * syy);
}

// The two-sided p-value of r over n pairs from r's density under
// independence, proportional to (1 - s^2)^((n - 4) / 2): closed forms for
// n = 3, 4, 5, and for even n the tail integral over the whole by Simpson's
// rule (the integrand is smooth there) in long double.
long double direct_p(double r, int64_t n) {
  const long double q = std::fabs(static_cast<long double>(r));
  const long double pi = 3.14159265358979323846264338327950288L;
  if (n == 3) return 1.0L - 2.0L / pi * std::asin(q);
  if (n == 4) return 1.0L - q;
  if (n == 5) return 1.0L - 2.0L / pi * (std::asin(q) + q * std::sqrt(1.0L - q * q));
  const long double power = static_cast<long double>(n - 4) / 2.0L;
  auto integral = [&](long double from) {
    const int steps = 20000;
    const long double h = (1.0L - from) / steps;
    long double s = 0.0L;
    for (int i = 0; i <= steps; ++i) {
      const long double t = from + h * i;
      const long double f = std::pow(std::max(0.0L, 1.0L - t * t), power);
      s += f * (i == 0 || i == steps ? 1.0L : (i % 2 == 1 ? 4.0L : 2.0L));
    }
    return s * h / 3.0L;
  };
  return integral(q) / integral(0.0L);
}

// n correlated pairs: y = rho x + noise, both shifted by `offset` and scaled
// by `scale`.
void correlated(Random& rng, int64_t n, double rho, double offset, double scale,
                std::vector<double>& x, std::vector<double>& y) {
  x.resize(static_cast<size_t>(n));
  y.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double u = rng.normal(), v = rng.normal();
    x[i] = offset + scale * u;
    y[i] = offset + scale * (rho * u + std::sqrt(1.0 - rho * rho) * v);
  }
}

}  // namespace

// Data far from the origin (1e9 with moves of 1), and scaled near the ends
// of the range of doubles (where the product of the two sums of squares
// leaves it).
TEST(pearson_agrees_with_the_two_pass_formula) {
  Random rng(21);
  for (int64_t n : {3, 10, 250, 3000}) {
    for (double rho : {0.0, 0.3, -0.8, 0.999}) {
      for (double offset : {0.0, 1e9}) {
        for (double scale : {1.0, 1e-150, 1e150}) {
          if (offset != 0.0 && scale != 1.0) continue;
          std::vector<double> x, y;
          correlated(rng, n, rho, offset, scale, x, y);
          const double r = correlation(x, y, false).r;
          const long double want = direct_pearson(x, y);
          // Near 1e9 the means, rounded to doubles, are off by up to 6e-8
          // against a spread of 1: each sum of products moves by n times
          // (6e-8)^2, a few 1e-15 of it, more when the pairs are few.
          const long double tol = offset == 0.0 ? 4e-15L : 1e-13L;
          CHECK_MSG(std::fabs(r - want) <= tol,
                    "n=" << n << " rho=" << rho << " offset=" << offset << " scale=" << scale
                         << ": r " << show(r) << ", direct " << show(static_cast<double>(want)));
        }
      }
    }
  }
}

// Sides scaled by powers of two have the correlation and p-value of the
// sides as they are, to the bit, whether the product of the two sums of
// squares then overflows, falls to 0, falls among the subnormals, or stays a
// normal double.
TEST(pearson_is_the_same_at_any_power_of_two_scale) {
  Random rng(25);
  for (int64_t n : {3, 10, 250}) {
    // sums of squares near n: 2^(2k) n on both sides makes a product near
    // 2^-1040, below DBL_MIN (2^-1022) but above 0
    const int sub = (-1040 - 2 * std::ilogb(static_cast<double>(n))) / 4;
    const struct {
      int x, y;
      const char* product;
    } scales[] = {{400, 400, "overflows"},
                  {480, 60, "overflows"},
                  {-400, -400, "is 0"},
                  {sub, sub, "is subnormal"},
                  {400, -400, "is normal"}};
    for (double rho : {0.3, -0.8, 0.999}) {
      std::vector<double> x, y;
      correlated(rng, n, rho, 0.0, 1.0, x, y);
      const RP plain = correlation(x, y, false);
      for (const auto& s : scales) {
        std::vector<double> sx(x), sy(y);
        for (double& v : sx) v = std::ldexp(v, s.x);
        for (double& v : sy) v = std::ldexp(v, s.y);
        const RP got = correlation(sx, sy, false);
        CHECK_MSG(same(got.r, plain.r) && same(got.p, plain.p),
                  "n=" << n << " rho=" << rho << " scales 2^" << s.x << ", 2^" << s.y
                       << " (the product " << s.product << "): r " << show(got.r) << ", unscaled "
                       << show(plain.r));
      }
    }
  }
}

// The division alone: the quotient as written where the product is a normal
// double; the same value for spreads moved out of range by powers of two; NaN
// for sums that are not finite.
TEST(pearson_ratio_is_the_plain_quotient_or_its_scaled_value) {
  // sxx 2^(2e), syy 2^(2f), sxy 2^(e+f): all normal doubles, their product
  // out of range but for the last pair
  const struct {
    int e, f;
  } scales[] = {{500, 500},   {300, 300},  {500, 40},    {-500, -500},
                {-300, -300}, {-500, -20}, {-260, -258}, {500, -500}};
  Random rng(26);
  for (int k = 0; k < 200; ++k) {
    const double sxx = rng.uniform(0.1, 10.0), syy = rng.uniform(0.1, 10.0);
    const double r = (k % 2 == 0 ? 1.0 : -1.0) * rng.uniform(0.01, 1.0);
    const double sxy = r * std::sqrt(sxx * syy);
    const double plain = sxy / std::sqrt(sxx * syy);
    CHECK(same(k::pearson_ratio(sxy, sxx, syy), plain));
    for (const auto& s : scales) {
      const double got = k::pearson_ratio(std::ldexp(sxy, s.e + s.f), std::ldexp(sxx, 2 * s.e),
                                          std::ldexp(syy, 2 * s.f));
      CHECK_MSG(same(got, plain),
                "2^" << s.e << ", 2^" << s.f << ": " << show(got) << ", unscaled " << show(plain));
    }
  }
  // a subnormal spread (two significant bits, held exactly) is split exactly
  for (const double sxy : {0x1.4p-1000, -0x1.3p-1010}) {
    const double got = k::pearson_ratio(sxy, 0x1.8p-1040, 0x1.2p-100);
    const double want = k::pearson_ratio(std::ldexp(sxy, 300), 0x1.8p-440, 0x1.2p-100);
    CHECK_MSG(same(got, want), show(got) << ", scaled into range " << show(want));
  }
  CHECK(std::isnan(k::pearson_ratio(1.0, kInf, 1.0)));
  CHECK(std::isnan(k::pearson_ratio(kInf, 1e300, 1e300)));
  CHECK(std::isnan(k::pearson_ratio(kNaN, 1e-300, 1e-300)));
}

TEST(spearman_is_pearson_of_the_average_ranks) {
  Random rng(22);
  for (int64_t n : {3, 7, 100, 1500}) {
    for (int ties : {0, 1}) {
      std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        x[i] = ties ? static_cast<double>(rng.below(5)) - 2.0 : rng.normal();
        y[i] = ties ? static_cast<double>(rng.below(3)) + 0.5 * x[i] : x[i] + rng.normal();
      }
      if (ties) x[0] = -0.0, x[1] = 0.0;  // the two zeros tie
      const double r = correlation(x, y, true).r;
      const long double want =
          direct_pearson(corvel_test::counted_ranks(x, k::TieMethod::kAverage, true),
                         corvel_test::counted_ranks(y, k::TieMethod::kAverage, true));
      CHECK_MSG(std::fabs(r - want) <= 1e-14L, "n=" << n << " ties=" << ties << ": r " << show(r)
                                                    << ", direct "
                                                    << show(static_cast<double>(want)));
    }
  }
  // a monotonic transform leaves Spearman's r as it is
  std::vector<double> x, y;
  correlated(rng, 300, 0.5, 0.0, 1.0, x, y);
  std::vector<double> ex(x);
  for (double& v : ex) v = std::exp(3.0 * v);
  CHECK(same(correlation(x, y, true).r, correlation(ex, y, true).r));
}

// Spearman's r is Pearson's r of the average ranks to the last bit, both
// with and without the refined mean, with ties and both zeros, on either
// side of the size below which its sums are taken exactly.
TEST(spearman_is_pearson_of_the_ranks_bit_for_bit) {
  Random rng(23);
  k::CorrelationScratch scratch;
  k::RankScratch ranking;
  const int64_t exact = int64_t{1} << 17;
  for (int64_t n :
       {int64_t{3}, int64_t{4}, int64_t{60}, int64_t{1000}, int64_t{5000}, exact - 1, exact + 1}) {
    for (int ties : {0, 1}) {
      std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        x[i] = ties ? static_cast<double>(rng.below(7)) - 3.0 : rng.normal();
        y[i] = ties ? std::round(4.0 * (x[i] + rng.normal())) : x[i] + rng.normal();
      }
      if (ties) x[0] = -0.0, x[1] = 0.0;
      std::vector<double> rx(x.size()), ry(y.size());
      k::average_ranks(x.data(), n, ranking, rx.data());
      k::average_ranks(y.data(), n, ranking, ry.data());
      for (bool refined : {false, true}) {
        const k::Correlation got =
            k::correlate(x.data(), int64_t{1}, y.data(), int64_t{1}, n,
                         k::CorrelationRule::of(true, true, refined), scratch);
        const k::Correlation want =
            k::correlate(rx.data(), int64_t{1}, ry.data(), int64_t{1}, n,
                         k::CorrelationRule::of(false, true, refined), scratch);
        CHECK_MSG(same(got.r, want.r) && same(got.p, want.p),
                  "n=" << n << " ties=" << ties << " refined=" << refined << ": r " << show(got.r)
                       << ", Pearson of the ranks " << show(want.r));
      }
    }
  }
}

TEST(p_values_agree_with_the_null_distribution_of_r) {
  Random rng(23);
  for (int64_t n : {3, 4, 5, 6, 12, 40, 102}) {
    for (double rho : {0.05, 0.4, -0.7}) {
      for (bool rank : {false, true}) {
        std::vector<double> x, y;
        correlated(rng, n, rho, 0.0, 1.0, x, y);
        const RP c = correlation(x, y, rank);
        const long double want = direct_p(c.r, n);
        CHECK_MSG(std::fabs(c.p - want) <= 1e-12L * want + 1e-300L,
                  "n=" << n << " r=" << show(c.r) << ": p " << show(c.p) << ", direct "
                       << show(static_cast<double>(want)));
      }
    }
  }
}

// A pair with a NaN on either side takes no part: the result is that of the
// complete pairs alone, to the bit.
TEST(pairs_with_a_missing_side_are_left_out) {
  Random rng(24);
  for (bool rank : {false, true}) {
    for (int64_t n : {5, 60, 2000}) {
      std::vector<double> x, y;
      correlated(rng, n, 0.6, 3.0, 2.0, x, y);
      std::vector<double> cx, cy;
      for (int64_t i = 0; i < n; ++i) {
        const int64_t pick = rng.below(6);
        if (pick == 0) x[i] = kNaN;
        if (pick == 1) y[i] = kNaN;
        if (pick == 2) x[i] = y[i] = kNaN;
        if (pick > 2) {
          cx.push_back(x[i]);
          cy.push_back(y[i]);
        }
      }
      const RP with_gaps = correlation(x, y, rank), complete = correlation(cx, cy, rank);
      CHECK_MSG(same(with_gaps.r, complete.r) && same(with_gaps.p, complete.p),
                "rank=" << rank << " n=" << n << ": r " << show(with_gaps.r) << " against "
                        << show(complete.r));
    }
  }
}

TEST(degenerate_correlations) {
  struct Case {
    const char* what;
    std::vector<double> x, y;
    bool rank;
    double r, p;
  };
  const Case cases[] = {
      {"no pair", {}, {}, false, kNaN, kNaN},
      {"one pair", {1.0}, {2.0}, false, kNaN, kNaN},
      {"one complete pair", {1.0, kNaN, 3.0}, {2.0, 5.0, kNaN}, true, kNaN, kNaN},
      {"constant x", {2.0, 2.0, 2.0, 2.0}, {1.0, 2.0, 3.0, 5.0}, false, kNaN, kNaN},
      {"constant y", {1.0, 2.0, 3.0}, {-0.0, 0.0, 0.0}, true, kNaN, kNaN},
      {"two pairs, Pearson", {1.0, 2.0}, {5.0, 3.0}, false, -1.0, 1.0},
      {"two pairs, Spearman", {1.0, 2.0}, {3.0, 5.0}, true, 1.0, kNaN},
      {"exact line", {1.0, 2.0, 3.0}, {3.0, 2.0, 1.0}, false, -1.0, 0.0},
      {"exact ranks", {0.1, 0.7, 0.3, 0.9}, {10.0, 30.0, 20.0, 40.0}, true, 1.0, 0.0},
      {"an infinite value, Pearson", {1.0, kInf, 3.0}, {1.0, 2.0, 4.0}, false, kNaN, kNaN},
      {"an infinite value, Spearman", {1.0, kInf, 3.0}, {1.0, 4.0, 2.0}, true, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    const RP got = correlation(c.x, c.y, c.rank);
    CHECK_MSG(same(got.r, c.r) && same(got.p, c.p),
              c.what << ": r " << show(got.r) << " p " << show(got.p));
  }
}

// One fixed side against sides with and without gaps, with ties on the fixed
// side: every result is what correlate() gives for the same pairs (the
// fixed side's ranks among a gapped side's pairs come from its one order).
TEST(fixed_side_against_gapped_sides_equals_the_pairs_alone) {
  Random rng(31);
  for (bool rank : {false, true}) {
    for (int64_t n : {5, 600, 3000}) {
      std::vector<double> x(static_cast<size_t>(n));
      for (double& v : x) {
        const int64_t pick = rng.below(10);
        v = pick == 0 ? kNaN : pick < 4 ? static_cast<double>(rng.below(5)) : rng.normal();
        if (pick == 1 && rng.below(2) == 0) v = -0.0;
      }
      k::FixedSide fixed;
      fixed.set(x.data(), n, a::ic_rule(rank, true));
      k::CorrelationScratch scratch;
      for (int side = 0; side < 6; ++side) {
        std::vector<double> y(static_cast<size_t>(n));
        for (double& v : y) v = (side % 2 == 1 && rng.below(4) == 0) ? kNaN : rng.normal();
        const k::Correlation got = fixed.against(y.data(), scratch);
        const RP want = correlation(x, y, rank);
        CHECK_MSG(same(got.r, want.r) && same(got.p, want.p),
                  "rank=" << rank << " n=" << n << " side " << side << ": r " << show(got.r)
                          << " against " << show(want.r));
      }
    }
  }
}

// The IC of every date and field, with the factor column-major and the fields
// in other layouts (row-major, reversed columns, fewer dates): each cell is
// what correlate() gives for that date's row pair; cells of dates past a
// field's rows keep what they held.
TEST(ic_by_date_matches_each_row_pair_in_any_layout) {
  Random rng(43);
  const int64_t nd = 37, ni = 50;
  for (bool rank : {false, true}) {
    std::vector<double> factor(static_cast<size_t>(nd * ni));  // column-major
    for (double& v : factor) {
      const int64_t pick = rng.below(8);
      v = pick == 0 ? kNaN : pick < 3 ? static_cast<double>(rng.below(4)) : rng.normal();
    }
    auto gappy = [&](int64_t n) {
      std::vector<double> v(static_cast<size_t>(n));
      for (double& x : v) x = rng.below(5) == 0 ? kNaN : rng.normal();
      return v;
    };
    const std::vector<double> wide = gappy(nd * ni), reversed = gappy(nd * ni),
                              short_ = gappy((nd - 5) * ni);
    const k::View2D<double> F{factor.data(), nd, ni, 1, nd};
    const std::vector<k::View2D<double>> R{
        {wide.data(), nd, ni, ni, 1},
        {reversed.data() + ni - 1, nd, ni, ni, -1},
        {short_.data(), nd - 5, ni, ni, 1},
    };
    const int64_t nf = static_cast<int64_t>(R.size());
    std::vector<double> out(static_cast<size_t>(nd * nf * 2), -7.0);
    a::ic_by_date(F, R, rank, out.data());
    for (int64_t t = 0; t < nd; ++t) {
      for (int64_t f = 0; f < nf; ++f) {
        std::vector<double> x(static_cast<size_t>(ni)), y(static_cast<size_t>(ni));
        for (int64_t j = 0; j < ni; ++j) x[j] = F.at(t, j);
        RP want{-7.0, -7.0};
        if (t < R[f].nrows) {
          for (int64_t j = 0; j < ni; ++j) y[j] = R[f].at(t, j);
          want = correlation(x, y, rank);
        }
        const double* got = out.data() + (t * nf + f) * 2;
        CHECK_MSG(same(got[0], want.r) && same(got[1], want.p),
                  "rank=" << rank << " date " << t << " field " << f << ": r " << show(got[0])
                          << " against " << show(want.r));
      }
    }
  }
}

// The breakdowns of the IC: over lagged dates (the instruments present in the
// factor and in every field at the lag) and over groups of observations (the
// pairs present on both sides), each set's correlation is what correlate()
// gives for its pairs, 0 below two pairs; `has` marks the sets with an
// observation.
TEST(ic_breakdowns_match_each_set_alone) {
  Random rng(44);
  const int64_t nd = 23, ni = 40, nlags = 3;
  for (bool rank : {false, true}) {
    std::vector<double> f(static_cast<size_t>(nd * ni)), r0(f.size()), r1(f.size());
    for (size_t c = 0; c < f.size(); ++c) {
      f[c] = rng.below(6) == 0 ? kNaN : static_cast<double>(rng.below(5)) + 0.1 * rng.normal();
      r0[c] = rng.below(5) == 0 ? kNaN : rng.normal();
      r1[c] = rng.below(9) == 0 ? kNaN : rng.normal();
    }
    for (int64_t j = 0; j < ni; ++j) f[5 * ni + j] = j < 2 ? 1.0 : kNaN;  // date 5: two cells
    const std::vector<const double*> R = {r0.data(), r1.data()};
    a::LaggedSets lagged;
    lagged.F = f.data();
    lagged.R = &R;
    lagged.nd = nd;
    lagged.ni = ni;
    lagged.nlags = nlags;
    std::vector<double> out(static_cast<size_t>(lagged.count() * 2), -7.0);
    std::vector<uint8_t> has(static_cast<size_t>(lagged.count()), 9);
    a::breakdown_ics(lagged, f.data(), R, rank, out.data(), has.data());
    // a set's IC: the correlation of its pairs, 0 below two pairs
    k::CorrelationScratch scratch;
    auto set_ic = [&](const std::vector<double>& x, const std::vector<double>& y) {
      const k::Correlation c =
          k::correlate(x.data(), int64_t{1}, y.data(), int64_t{1}, static_cast<int64_t>(x.size()),
                       a::ic_rule(rank, false), scratch);
      return c.pairs < 2 ? 0.0 : c.r;
    };
    for (int64_t lag = 1; lag <= nlags; ++lag) {
      for (int64_t t = 0; t < nd; ++t) {
        const int64_t s = (lag - 1) * nd + t;
        std::vector<double> x, y0, y1;
        for (int64_t j = 0; t + lag < nd && j < ni; ++j) {
          const double fv = f[t * ni + j], a0 = r0[(t + lag) * ni + j], a1 = r1[(t + lag) * ni + j];
          if (std::isnan(fv) || std::isnan(a0) || std::isnan(a1)) continue;
          x.push_back(fv);
          y0.push_back(a0);
          y1.push_back(a1);
        }
        CHECK(has[s] == (x.empty() ? 0 : 1));
        const std::vector<double>* ys[] = {&y0, &y1};
        for (int64_t field = 0; field < 2; ++field) {
          CHECK_MSG(same(out[s * 2 + field], set_ic(x, *ys[field])),
                    "rank=" << rank << " lag " << lag << " date " << t << " field " << field << ": "
                            << show(out[s * 2 + field]));
        }
      }
    }
    // groups of observations: codes 0 .. 3 (group 3 has none), -1 in no group
    const int64_t nobs = 200;
    std::vector<int64_t> code(static_cast<size_t>(nobs));
    for (int64_t& c : code) c = rng.below(4) - 1;
    const a::GroupSets groups(code.data(), nobs, 4, 2);
    std::vector<double> gout(8, -7.0);
    std::vector<uint8_t> ghas(4, 9);
    a::breakdown_ics(groups, f.data(), R, rank, gout.data(), ghas.data());
    for (int64_t g = 0; g < 4; ++g) {
      std::vector<double> x, y0, y1;
      for (int64_t i = 0; i < nobs; ++i) {
        if (code[i] != g) continue;
        x.push_back(f[i]);
        y0.push_back(r0[i]);
        y1.push_back(r1[i]);
      }
      CHECK(ghas[g] == (x.empty() ? 0 : 1));
      const std::vector<double>* ys[] = {&y0, &y1};
      for (int64_t field = 0; field < 2; ++field) {
        CHECK_MSG(same(gout[g * 2 + field], set_ic(x, *ys[field])),
                  "rank=" << rank << " group " << g << " field " << field);
      }
    }
  }
}
