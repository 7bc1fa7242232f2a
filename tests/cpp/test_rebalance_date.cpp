// The quantile cut of one rebalancing date against a direct one: the present
// factor values ranked by a stable sort (ties in stock order, -0.0 equal to
// 0.0), cut at the rank edges, each group's mean return summed in stock
// order. Cross-sections on both sides of the radix sort's threshold.
#include "check.hpp"
#include "kernels/analysis/rebalance_date.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using corvel_test::Random;
using corvel_test::same;
using corvel_test::show;
namespace k = corvel::kernels;
namespace a = corvel::kernels::analysis;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each group's mean return by the direct cut.
std::vector<double> direct_group_means(const std::vector<double>& f, const std::vector<double>& r,
                                       int64_t q, bool ascending) {
  std::vector<int64_t> order;
  for (size_t i = 0; i < f.size(); ++i) {
    if (!std::isnan(f[i])) order.push_back(static_cast<int64_t>(i));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t x, int64_t y) { return ascending ? f[x] < f[y] : f[x] > f[y]; });
  const int64_t c = static_cast<int64_t>(order.size());
  std::vector<double> edges;
  a::rank_cut_edges(c, q, edges);
  std::vector<int64_t> group(f.size(), -1);
  for (int64_t pos = 0; pos < c; ++pos) {
    const double v = static_cast<double>(pos + 1);
    for (int64_t g = 0; g < q; ++g) {
      if ((g == 0 ? edges[0] <= v : edges[g] < v) && v <= edges[g + 1]) {
        group[order[pos]] = g;
        break;
      }
    }
  }
  std::vector<k::CompensatedSum> sums(static_cast<size_t>(q));
  std::vector<int64_t> count(static_cast<size_t>(q), 0);
  for (size_t i = 0; i < f.size(); ++i) {
    if (group[i] < 0 || std::isnan(r[i])) continue;
    sums[group[i]].add(r[i]);
    ++count[group[i]];
  }
  std::vector<double> means(static_cast<size_t>(q), kNaN);
  for (int64_t g = 0; g < q; ++g) {
    if (count[g] > 0) means[g] = sums[g].value() / static_cast<double>(count[g]);
  }
  return means;
}

}  // namespace

TEST(quantile_cut_keeps_ties_in_stock_order) {
  Random rng(41);
  static const double few[] = {-1.0, -0.0, 0.0, 0.5, 2.0};
  for (int64_t n : {50, 767, 768, 3000}) {
    for (bool ascending : {true, false}) {
      std::vector<double> f(static_cast<size_t>(n)), r(static_cast<size_t>(n));
      std::vector<int64_t> ret_col(static_cast<size_t>(n)), stock(static_cast<size_t>(n));
      std::vector<int64_t> industry(static_cast<size_t>(n), -1);
      for (int64_t i = 0; i < n; ++i) {
        const int64_t pick = rng.below(10);
        f[i] = pick == 0 ? kNaN : pick < 6 ? few[rng.below(5)] : rng.normal();
        r[i] = rng.below(20) == 0 ? kNaN : rng.normal();
        ret_col[i] = i;
        stock[i] = i;
      }
      a::StepConfig cfg;
      cfg.ascending = ascending;
      cfg.groups = 5;
      a::DateStep step(cfg, n);
      a::CrossSection cs;
      cs.f = f.data();
      cs.ret_col = ret_col.data();
      cs.industry = industry.data();
      cs.stock = stock.data();
      cs.n = n;
      // one row of returns, column i = stock i
      a::ReturnsMatrix returns{r.data(), 1, n};
      a::DateResult out;
      CHECK(step.run(returns, 0, cs, out));
      const std::vector<double> want = direct_group_means(f, r, cfg.groups, ascending);
      for (int64_t g = 0; g < cfg.groups; ++g) {
        CHECK_MSG(same(out.group_mean[g], want[g]),
                  "n=" << n << " ascending=" << ascending << " group " << g << ": "
                       << show(out.group_mean[g]) << ", want " << show(want[g]));
      }
    }
  }
}

// A date's returns row read from a row-major copy gives what the column-major
// matrix gives: the copy holds the asked rows (NaN for row -1), in their order.
TEST(rows_by_date_copies_the_asked_rows) {
  Random rng(7);
  const int64_t nrows = 70, ncols = 130;  // more dates than one block of the copy
  std::vector<double> m(static_cast<size_t>(nrows * ncols));
  for (double& v : m) v = rng.below(9) == 0 ? kNaN : rng.normal();
  std::vector<int64_t> rows;
  for (int64_t r = nrows - 1; r >= 0; --r) rows.push_back(r);
  rows.push_back(-1);
  rows.push_back(3);
  const int64_t nout = static_cast<int64_t>(rows.size());
  std::vector<double> copy(static_cast<size_t>(nout * ncols));
  a::rows_by_date(m.data(), nrows, ncols, rows.data(), nout, copy.data());
  for (int64_t r = 0; r < nout; ++r) {
    for (int64_t c = 0; c < ncols; ++c) {
      const double want = rows[r] < 0 ? kNaN : m[c * nrows + rows[r]];
      CHECK_MSG(same(copy[r * ncols + c], want), "row " << r << " column " << c);
    }
  }
  for (int64_t bad : {int64_t{-2}, nrows}) {
    bool threw = false;
    try {
      a::rows_by_date(m.data(), nrows, ncols, &bad, 1, copy.data());
    } catch (const std::invalid_argument&) {
      threw = true;
    }
    CHECK_MSG(threw, "row " << bad);
  }

  // Both forms of DateStep::run on a date whose stocks read scattered columns.
  const int64_t n = 100, row = 5;
  std::vector<double> f(static_cast<size_t>(n));
  std::vector<int64_t> ret_col(static_cast<size_t>(n)), stock(static_cast<size_t>(n));
  std::vector<int64_t> industry(static_cast<size_t>(n), -1);
  for (int64_t i = 0; i < n; ++i) {
    f[i] = rng.below(10) == 0 ? kNaN : rng.normal();
    ret_col[i] = rng.below(12) == 0 ? -1 : rng.below(ncols);
    stock[i] = i;
  }
  a::CrossSection cs;
  cs.f = f.data();
  cs.ret_col = ret_col.data();
  cs.industry = industry.data();
  cs.stock = stock.data();
  cs.n = n;
  std::vector<int64_t> all(static_cast<size_t>(nrows));
  for (int64_t r = 0; r < nrows; ++r) all[r] = r;
  std::vector<double> by_date(static_cast<size_t>(nrows * ncols));
  a::rows_by_date(m.data(), nrows, ncols, all.data(), nrows, by_date.data());
  a::StepConfig cfg;
  a::DateStep by_matrix(cfg, n), by_row(cfg, n);
  a::DateResult want, got;
  CHECK(by_matrix.run(a::ReturnsMatrix{m.data(), nrows, ncols}, row, cs, want));
  CHECK(by_row.run(by_date.data() + row * ncols, ncols, cs, got));
  CHECK(same(got.long_short, want.long_short));
  for (int64_t g = 0; g < cfg.groups; ++g) CHECK(same(got.group_mean[g], want.group_mean[g]));
  ret_col[0] = ncols;
  bool threw = false;
  try {
    by_row.run(by_date.data() + row * ncols, ncols, cs, got);
  } catch (const std::invalid_argument&) {
    threw = true;
  }
  CHECK(threw);
}
