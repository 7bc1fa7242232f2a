// The return arithmetic of the analysis kernels on hand-worked rows: growth
// indexes and forward returns (one division over a run of usable prices, so
// equal price ratios give equal returns), factor-mimicking weights and their
// staggered holdings (the same on any number of threads), group summaries,
// the chart helpers, per-date ranks against the counting reference, and the
// calendar of the rebalancing grid (month and week keys against known dates
// and the lengths of every month over four thousand years).
#include "check.hpp"
#include "kernels/analysis/charts.hpp"
#include "kernels/analysis/factor_returns.hpp"
#include "kernels/analysis/forward_returns.hpp"
#include "kernels/analysis/group_ranks.hpp"
#include "kernels/analysis/group_returns.hpp"
#include "kernels/analysis/rebalance_grid.hpp"
#include "reference.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace corvel_test;
namespace a = corvel::kernels::analysis;
namespace k = corvel::kernels;

namespace {

// A row-major n x m matrix as a view.
k::View2D<double> rows_of(const std::vector<double>& v, int64_t n, int64_t m) {
  return {v.data(), n, m, m, 1};
}

}  // namespace

// ---- growth and forward returns ----------------------------------------------

TEST(growth_index_and_forward_returns_hand_worked) {
  // two instruments, five dates; a missing return counts as no change
  const std::vector<double> ret = {0.1,  0.0,   //
                                   kNaN, 0.5,   //
                                   -0.5, -0.5,  //
                                   0.2,  kNaN,  //
                                   0.0,  1.0};
  const double g0[] = {1.1, kNaN, 1.1 * 0.5, 1.1 * 0.5 * 1.2, 1.1 * 0.5 * 1.2};
  const double g1[] = {1.0, 1.5, 0.75, kNaN, 1.5};
  std::vector<double> growth(10, -1.0);
  // column-major input: the view's strides
  std::vector<double> cm(10);
  for (int64_t t = 0; t < 5; ++t) {
    for (int64_t j = 0; j < 2; ++j) cm[j * 5 + t] = ret[t * 2 + j];
  }
  a::growth_index(k::View2D<double>{cm.data(), 5, 2, 1, 5}, growth.data());
  for (int64_t t = 0; t < 5; ++t) {
    CHECK_MSG(same(growth[t * 2], g0[t]) && same(growth[t * 2 + 1], g1[t]), "date " << t);
  }
  // forward p rows from each asked row; past the end, before the start, a
  // NaN growth on either side: NaN
  const int64_t rows[] = {0, 2, 3, 4, -1, 9};
  std::vector<double> fwd(12, -1.0);
  a::forward_returns(growth.data(), 5, 2, rows, 6, 2, fwd.data());
  const std::vector<double> want = {g0[2] / g0[0] - 1.0,
                                    g1[2] / g1[0] - 1.0,  //
                                    g0[4] / g0[2] - 1.0,
                                    g1[4] / g1[2] - 1.0,  //
                                    kNaN,
                                    kNaN,
                                    kNaN,
                                    kNaN,
                                    kNaN,
                                    kNaN,
                                    kNaN,
                                    kNaN};
  CHECK(same_cells(fwd, want));
  a::forward_returns(growth.data(), 5, 2, rows, 2, 0, fwd.data());  // p = 0: no change
  CHECK(fwd[0] == 0.0 && fwd[1] == 0.0 && fwd[2] == 0.0 && fwd[3] == 0.0);
  // cumulative product of 1 + r, in the input's type, NaN cells left NaN
  std::vector<float> fr(ret.begin(), ret.end()), cum(10);
  a::cumulative_product(k::View2D<float>{fr.data(), 5, 2, 2, 1}, cum.data());
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const float c0[] = {1.1f, fnan, 1.1f * 0.5f, 1.1f * 0.5f * 1.2f, 1.1f * 0.5f * 1.2f};
  for (int64_t t = 0; t < 5; ++t) CHECK(same(cum[t * 2], c0[t]));
}

// Forward returns of prices: where the prices of the run are usable, one
// division of the two end prices, so that instruments whose prices grew by
// the same ratio get the same return (their daily growths compounded may
// differ in the last bit); elsewhere the compounded growth.
TEST(forward_price_returns_take_one_division_over_usable_prices) {
  // prices: n + 1 rows (the close before the first date); columns 0 and 1 grow
  // 10 -> 12.1 and 20 -> 24.2 by different paths, column 2 has a zero price
  const int64_t n = 4, m = 3;
  const std::vector<double> prices = {10.0, 20.0, 5.0,  //
                                      11.0, 21.0, 5.5,  //
                                      12.1, 24.2, 0.0,  //
                                      13.0, 23.0, 6.0,  //
                                      12.0, 26.0, 6.6};
  std::vector<double> ret(static_cast<size_t>(n * m));
  for (int64_t t = 0; t < n; ++t) {
    for (int64_t j = 0; j < m; ++j)
      ret[t * m + j] = prices[(t + 1) * m + j] / prices[t * m + j] - 1.0;
  }
  CHECK(a::prices_match_returns(rows_of(prices, n + 1, m), rows_of(ret, n, m)));
  std::vector<double> off = ret;
  off[4] = std::nextafter(off[4], 1.0);
  CHECK(!a::prices_match_returns(rows_of(prices, n + 1, m), rows_of(off, n, m)));
  CHECK(!a::prices_match_returns(rows_of(prices, n, m), rows_of(ret, n, m)));
  std::vector<double> growth(static_cast<size_t>(n * m));
  a::growth_index(rows_of(ret, n, m), growth.data());
  const int64_t rows[] = {0, 1, 3};
  std::vector<double> out(9, -1.0), plain(9, -1.0);
  a::forward_price_returns(growth.data(), rows_of(prices, n + 1, m), n, m, rows, 3, 1, out.data());
  a::forward_returns(growth.data(), n, m, rows, 3, 1, plain.data());
  // date 0, p = 1: prices rows 0 .. 2, the return from row 1 to row 2
  CHECK(same(out[0], 12.1 / 11.0 - 1.0) && same(out[1], 24.2 / 21.0 - 1.0));
  CHECK(same(out[2], plain[2]));  // a zero price in the run
  CHECK(same(out[3], 13.0 / 12.1 - 1.0) && same(out[5], plain[5]));
  CHECK(std::isnan(out[6]) && std::isnan(out[7]) && std::isnan(out[8]));  // past the end
  std::vector<double> two(6, -1.0);
  const int64_t from0[] = {0, 0};
  a::forward_price_returns(growth.data(), rows_of(prices, n + 1, m), n, m, from0, 2, 0, two.data());
  CHECK(two[0] == 0.0 && two[2] == 0.0);
  // p = 2 from date 0: 10 -> 12.1 against 20 -> 24.2, equal ratios
  const int64_t first[] = {0};
  std::vector<double> far(3);
  a::forward_price_returns(growth.data(), rows_of(prices, n + 1, m), n, m, first, 1, 2, far.data());
  CHECK(same(far[0], 13.0 / 11.0 - 1.0));
  // rows 1 .. 4: column 0 goes 11 -> 13 by 12.1 and 13, column 1 22 -> 26
  // by 24.2 and 24, the same ratio
  std::vector<double> p2 = prices;
  p2[4 * m] = 13.0;
  p2[1 * m + 1] = 22.0;
  p2[3 * m + 1] = 24.0;
  p2[4 * m + 1] = 26.0;
  std::vector<double> r2(static_cast<size_t>(n * m)), g2(static_cast<size_t>(n * m));
  for (int64_t t = 0; t < n; ++t) {
    for (int64_t j = 0; j < m; ++j) r2[t * m + j] = p2[(t + 1) * m + j] / p2[t * m + j] - 1.0;
  }
  a::growth_index(rows_of(r2, n, m), g2.data());
  const int64_t one[] = {0};
  std::vector<double> eq(3);
  a::forward_price_returns(g2.data(), rows_of(p2, n + 1, m), n, m, one, 1, 3, eq.data());
  CHECK_MSG(same(eq[0], eq[1]) && same(eq[0], 13.0 / 11.0 - 1.0),
            show(eq[0]) << " against " << show(eq[1]));
  // each date's change to the next, column-major
  std::vector<double> changes(static_cast<size_t>(n * m), -1.0);
  a::next_changes(rows_of(prices, n + 1, m), changes.data());
  for (int64_t j = 0; j < m; ++j) {
    for (int64_t t = 0; t < n; ++t) CHECK(same(changes[j * n + t], ret[t * m + j]));
  }
  double untouched = -1.0;
  a::next_changes(rows_of(prices, 1, m), &untouched);
  CHECK(untouched == -1.0);
}

// ---- factor-mimicking portfolios -------------------------------------------------

TEST(neutral_weights_and_staggered_returns_hand_worked) {
  const std::vector<double> f = {1.0,  2.0,  3.0,  kNaN,  //
                                 5.0,  5.0,  kNaN, 5.0,   //
                                 kNaN, kNaN, kNaN, kNaN};
  std::vector<double> w(12, -1.0);
  a::neutral_weights(f.data(), 3, 4, false, w.data());
  CHECK(same_cells(std::vector<double>(w.begin(), w.begin() + 4), {-0.5, 0.0, 0.5, kNaN}));
  for (int64_t j = 4; j < 12; ++j) CHECK(std::isnan(w[j]));  // all equal: 0 / 0; no value
  a::neutral_weights(f.data(), 1, 4, true, w.data());
  CHECK(same_cells(std::vector<double>(w.begin(), w.begin() + 4), {0.5, -0.0, -0.5, kNaN}));

  // two instruments, three dates, held two days by two staggered copies
  const std::vector<double> wt = {0.0, 0.0, 0.5, -0.5, -0.5, 0.5};
  const std::vector<double> cum = {1.0, 1.0, 1.1, 0.9, 1.21, 0.99};
  std::vector<double> out(3, -1.0);
  a::staggered_returns(wt.data(), cum.data(), 3, 2, 2, out.data(), 1);
  // copy 1 rebalances on row 1; copy 2 on row 2 (0 before it)
  const double r1 = 0.5 * (1.1 / 1.0 - 1.0) + -0.5 * (0.9 / 1.0 - 1.0);
  const double r1_day2 = 0.5 * (1.21 / 1.0 - 1.0) + -0.5 * (0.99 / 1.0 - 1.0);
  const double r2 = -0.5 * (1.21 / 1.1 - 1.0) + 0.5 * (0.99 / 0.9 - 1.0);
  CHECK(std::isnan(out[0]));
  CHECK_MSG(std::fabs(out[1] - (r1 + 0.0) / 2.0) <= 1e-16, show(out[1]));
  const double day2 = ((1.0 + r1_day2) / (1.0 + r1) - 1.0 + r2) / 2.0;
  CHECK_MSG(std::fabs(out[2] - day2) <= 1e-16, show(out[2]) << ", want " << show(day2));
  // compounding of daily values, a NaN counting as 0
  const double daily[] = {0.1, kNaN, -0.5, 0.2};
  double comp[4];
  a::compound(daily, 4, comp);
  CHECK(same(comp[0], 1.1 - 1.0) && same(comp[1], 1.1 - 1.0) && same(comp[2], 1.1 * 0.5 - 1.0) &&
        same(comp[3], 1.1 * 0.5 * 1.2 - 1.0));
}

TEST(staggered_returns_do_not_depend_on_the_thread_count) {
  Random rng(5);
  const int64_t n = 400, m = 200;
  std::vector<double> f(static_cast<size_t>(n * m)), cum(static_cast<size_t>(n * m));
  for (int64_t j = 0; j < m; ++j) {
    double c = 1.0;
    for (int64_t d = 0; d < n; ++d) {
      c *= 1.0 + 0.02 * rng.normal();
      cum[d * m + j] = rng.below(50) == 0 ? kNaN : c;
      f[d * m + j] = rng.below(20) == 0 ? kNaN : rng.normal();
    }
  }
  std::vector<double> w(f.size());
  a::neutral_weights(f.data(), n, m, false, w.data());
  for (int64_t p : {1, 5, 20}) {
    std::vector<double> one(static_cast<size_t>(n)), many(static_cast<size_t>(n));
    a::staggered_returns(w.data(), cum.data(), n, m, p, one.data(), 1);
    a::staggered_returns(w.data(), cum.data(), n, m, p, many.data(), 8);
    CHECK_MSG(same_cells(one, many), "p=" << p);
  }
}

// ---- group summaries ------------------------------------------------------------

TEST(group_return_summaries_hand_worked) {
  // q = 2 groups, n = 3 days, group-major
  std::vector<double> x = {0.1, kNaN, -0.5, 0.2, 0.0, kNaN};
  a::zero_nan(x.data(), 6);
  CHECK((x == std::vector<double>{0.1, 0.0, -0.5, 0.2, 0.0, 0.0}));
  std::vector<double> cum(6);
  a::compound_groups(x.data(), 2, 3, cum.data());
  CHECK(same(cum[0], 1.1 - 1.0) && same(cum[2], 1.1 * 1.0 * 0.5 - 1.0) && same(cum[5], 1.2 - 1.0));
  std::vector<double> spread(3);
  a::first_minus_last(x.data(), 2, 3, spread.data());
  CHECK(same(spread[0], (1.0 + (0.1 - 0.2)) - 1.0) &&
        same(spread[2], (1.0 + (0.1 - 0.2)) * 1.0 * 0.5 - 1.0));
  std::vector<double> ann(2);
  a::annualized(cum.data(), 2, 3, ann.data());
  CHECK(same(ann[0], std::pow(cum[2] + 1.0, 84.0) - 1.0) &&
        same(ann[1], std::pow(cum[5] + 1.0, 84.0) - 1.0));
  const double bench[] = {0.05, 0.0, -0.1};
  std::vector<double> ex(2);
  a::excess_annualized(x.data(), bench, 2, 3, ex.data());
  const double p0 = ((0.1 - 0.05) + 1.0) * ((0.0 - 0.0) + 1.0) * ((-0.5 + 0.1) + 1.0);
  CHECK(same(ex[0], std::pow(p0, 84.0) - 1.0));
  std::vector<float> xf = {0.5f, 0.25f}, cf(2);
  a::compound_groups(xf.data(), 1, 2, cf.data());
  CHECK(cf[1] == 1.5f * 1.25f - 1.0f);
}

// ---- chart helpers ------------------------------------------------------------------

TEST(chart_helpers_hand_worked) {
  // outliers row by row, within a row column by column; NaN fences and cells none
  const double x[] = {1.0,  5.0,  kNaN,   // column 0 of rows 0, 1, 2
                      -3.0, 2.0,  9.0,    // column 1
                      4.0,  kNaN, -9.0};  // column 2
  const double lower[] = {0.0, 1.0, kNaN}, upper[] = {3.0, 4.0, 1.0};
  std::vector<int64_t> rows;
  std::vector<double> vals;
  a::box_outliers(x, 3, 3, lower, upper, rows, vals);
  CHECK((rows == std::vector<int64_t>{0, 0, 1, 2}) &&
        (vals == std::vector<double>{-3.0, 4.0, 5.0, 9.0}));

  const double pts[] = {0.0, 1.0, -2.0};
  double pdf[3];
  a::normal_pdf(pts, 3, 0.0, 1.0, pdf);
  const double top = 1.0 / std::sqrt(2.0 * 3.14159265358979323846);
  CHECK(std::fabs(pdf[0] - top) <= 1e-16 && std::fabs(pdf[1] - top * std::exp(-0.5)) <= 1e-16 &&
        std::fabs(pdf[2] - top * std::exp(-2.0)) <= 1e-16);
  a::normal_pdf(pts, 2, 0.0, 0.0, pdf);  // sigma 0: the IEEE results
  CHECK(std::isnan(pdf[0]) && std::isnan(pdf[1]));

  struct Drawdown {
    std::vector<double> x;
    double want;
  };
  const Drawdown dd[] = {
      {{0.1, -0.1, 0.2, kNaN, -0.5}, (1.2 - 0.5) / 1.2},
      {{-0.2, 0.1}, (1.0 - (1.0 - 0.2)) / 1.0},  // the peak starts at the initial wealth
      {{0.1, 0.2, 0.3}, 0.0},
      {{kNaN, kNaN}, kNaN},
      {{}, kNaN},
  };
  for (const Drawdown& d : dd) {
    CHECK(same(a::wealth_max_drawdown(d.x.data(), static_cast<int64_t>(d.x.size()), 1), d.want));
  }
  const double strided[] = {0.5, 99.0, -0.5, 99.0};
  CHECK(same(a::wealth_max_drawdown(strided, 2, 2), (1.5 - 0.5) / 1.5));

  const double cumulative[] = {0.1, 0.21, kNaN, 0.5, -1.0, 0.3};
  double period[6];
  a::implied_period_returns(cumulative, 6, 1, period);
  const std::vector<double> want = {0.1, (1.0 + 0.21) / (1.0 + 0.1) - 1.0, kNaN, kNaN, -1.0, kNaN};
  CHECK(same_cells(std::vector<double>(period, period + 6), want));
}

// ---- per-date ranks and group means ------------------------------------------------

TEST(group_ranks_against_counted_ranks) {
  Random rng(6);
  const int64_t n = 20, m = 37;
  std::vector<double> f(static_cast<size_t>(n * m));
  for (double& v : f) {
    const int64_t pick = rng.below(10);
    v = pick == 0 ? kNaN : pick < 4 ? static_cast<double>(rng.below(4)) : rng.normal();
    if (pick == 4) v = rng.below(2) == 0 ? -0.0 : 0.0;
  }
  // column-major and reversed views of the same values
  std::vector<double> cm(f.size());
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < m; ++j) cm[j * n + i] = f[i * m + j];
  }
  const k::View2D<double> views[] = {
      {f.data(), n, m, m, 1}, {cm.data(), n, m, 1, n}, {f.data() + n * m - 1, n, m, -m, -1}};
  for (int v = 0; v < 3; ++v) {
    for (bool flag : {false, true}) {
      std::vector<double> ord(f.size()), pct(f.size());
      a::ordinal_ranks(views[v], flag, ord.data());
      a::pct_ranks(views[v], flag, pct.data());
      for (int64_t i = 0; i < n; ++i) {
        std::vector<double> row(static_cast<size_t>(m));
        for (int64_t j = 0; j < m; ++j) row[j] = views[v].at(i, j);
        const std::vector<double> first =
            corvel_test::counted_ranks(row, k::TieMethod::kFirst, !flag);
        const std::vector<double> average =
            corvel_test::counted_ranks(row, k::TieMethod::kAverage, flag);
        int64_t c = 0;
        for (double x : row) c += std::isnan(x) ? 0 : 1;
        for (int64_t j = 0; j < m; ++j) {
          CHECK_MSG(same(ord[i * m + j], first[j]),
                    "view " << v << " negate " << flag << " row " << i);
          const double want = std::isnan(average[j]) ? kNaN : average[j] / static_cast<double>(c);
          CHECK_MSG(same(pct[i * m + j], want),
                    "view " << v << " ascending " << flag << " row " << i);
        }
      }
    }
  }
  // the group of a percentile rank: evenly spaced edges i * (1 / q)
  struct Group {
    double rank;
    int64_t q, group;
  };
  const Group groups[] = {
      {0.2, 5, 1},    {0.2000000001, 5, 2}, {0.6, 5, 3},  {1.0, 5, 5},
      {1e-300, 5, 1}, {0.0, 5, 0},          {-0.1, 5, 0}, {1.5, 5, 6},
      {kNaN, 5, 6},   {2.0 / 3.0, 3, 2},    {0.5, 1, 1},
  };
  for (const Group& g : groups) {
    CHECK_MSG(a::pct_group(g.rank, g.q) == g.group, show(g.rank) << " of " << g.q);
  }
}

TEST(group_means_relative_to_the_date) {
  // observations: (date, group, two columns)
  const int64_t date[] = {0, 0, 0, 1, 1, -1, 0, 1};
  const int64_t group[] = {1, 2, 1, 2, 3, 1, 7, 2};
  const std::vector<double> values = {1.0,   10.0,   //
                                      4.0,   kNaN,   //
                                      7.0,   30.0,   //
                                      2.0,   5.0,    //
                                      kNaN,  1.0,    //
                                      100.0, 100.0,  // no date
                                      100.0, 100.0,  // no group
                                      4.0,   kNaN};
  const int64_t nd = 3, q = 3, nc = 2;
  std::vector<double> out(static_cast<size_t>(nd * q * nc), -1.0);
  uint8_t has[3] = {9, 9, 9};
  a::group_means(date, group, rows_of(values, 8, 2), nd, q, out.data(), has);
  CHECK(has[0] == 1 && has[1] == 1 && has[2] == 0);
  auto at = [&](int64_t d, int64_t g, int64_t c) { return out[(d * q + g - 1) * nc + c]; };
  // date 0: column 0 mean 4, column 1 mean 20
  CHECK(same(at(0, 1, 0), 4.0 - 4.0) && same(at(0, 2, 0), 4.0 - 4.0) && std::isnan(at(0, 3, 0)));
  CHECK(same(at(0, 1, 1), 20.0 - 20.0) && std::isnan(at(0, 2, 1)));
  // date 1: column 0 mean 3, column 1 mean 3
  CHECK(same(at(1, 2, 0), 3.0 - 3.0) && std::isnan(at(1, 3, 0)));
  CHECK(same(at(1, 2, 1), 5.0 - 3.0) && same(at(1, 3, 1), 1.0 - 3.0));
  CHECK(std::isnan(at(2, 1, 0)) && std::isnan(at(2, 3, 1)));
}

// ---- the rebalancing calendar ----------------------------------------------------------

TEST(calendar_keys_against_known_dates) {
  struct Day {
    int64_t day, year, month;
    bool monday;
  };
  const Day days[] = {
      {0, 1970, 1, false},        {-1, 1969, 12, false},    {11016, 2000, 2, false},
      {11017, 2000, 3, false},    {-25509, 1900, 2, false}, {-25508, 1900, 3, false},
      {47540, 2100, 2, false},    {47541, 2100, 3, true},   {157113, 2400, 2, false},
      {-135140, 1600, 1, false},  {-719162, 1, 1, true},    {20087, 2024, 12, true},
      {2932896, 9999, 12, false},
  };
  for (const Day& d : days) {
    CHECK_MSG(a::month_key(d.day) == d.year * 12 + d.month - 1, "day " << d.day);
    CHECK_MSG((a::week_key(d.day) != a::week_key(d.day - 1)) == d.monday, "day " << d.day);
  }
  CHECK(a::week_key(0) == 0 && a::week_key(-3) == 0 && a::week_key(-4) == -1 &&
        a::week_key(4) == 1);
  // every month from 0001 to 4000 has its length (February 29 days in the
  // Gregorian leap years), weeks have seven days and start on Mondays
  int64_t run = 0, key = a::month_key(-719162);
  bool ok = key == 12 && a::week_key(-719162) != a::week_key(-719163);
  for (int64_t day = -719162; day < 741000 && ok; ++day) {
    const int64_t next = a::month_key(day + 1);
    ++run;
    if (next != key) {
      const int64_t year = key / 12, month = key % 12 + 1;
      const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      const int64_t length = month == 2 ? (leap ? 29 : 28)
                             : (month == 4 || month == 6 || month == 9 || month == 11) ? 30
                                                                                       : 31;
      ok = next == key + 1 && run == length;
      CHECK_MSG(ok, "month " << year << "-" << month << ": " << run << " days");
      run = 0;
      key = next;
    }
    if ((a::week_key(day + 1) != a::week_key(day)) != ((day + 1 + 3) % 7 == 0)) {
      ok = false;
      CHECK_MSG(false, "week change at day " << day + 1);
    }
  }
}

TEST(calendar_picks_one_date_in_each_long_enough_period) {
  const int64_t keys[] = {1, 1, 1, 2, 2, 3, 5, 5, 5, 5};
  struct Case {
    int64_t interval;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {1, {0, 3, 5, 6}}, {2, {1, 4, 7}}, {3, {2, 8}}, {4, {9}}, {-1, {2, 4, 5, 9}},
      {-2, {1, 3, 8}},   {-4, {6}},      {5, {}},     {0, {}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> out;
    a::pick_in_periods(keys, 10, c.interval, out);
    CHECK_MSG(out == c.want, "interval " << c.interval);
  }
  std::vector<int64_t> none;
  a::pick_in_periods(keys, 0, 1, none);
  CHECK(none.empty());
}
