// The quantile cut of one rebalancing date against a direct one: the present
// factor values ranked by a stable sort (ties in stock order, -0.0 equal to
// 0.0, distinct doubles of one float apart), cut at the rank edges, each group's mean return summed
// in stock order. Cross-sections on both sides of the radix sort's threshold.  The IC and decay of
// a date against the compounding written out.
#include "check.hpp"
#include "kernels/analysis/rebalance_date.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace corvel_test;
namespace k = corvel::kernels;
namespace a = corvel::kernels::analysis;

namespace {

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

// One date of factor values f and returns r (stock i in column i, no
// industries) cut into five groups: each group's mean return is the direct
// computation's.
void check_group_means(const std::vector<double>& f, const std::vector<double>& r, bool ascending,
                       const char* what) {
  const int64_t n = static_cast<int64_t>(f.size());
  std::vector<int64_t> ret_col(static_cast<size_t>(n)), stock(static_cast<size_t>(n));
  std::vector<int64_t> industry(static_cast<size_t>(n), -1);
  for (int64_t i = 0; i < n; ++i) ret_col[i] = stock[i] = i;
  a::StepConfig cfg;
  cfg.ascending = ascending;
  cfg.groups = 5;
  a::DateStep step(cfg, n);
  const a::CrossSection cs{f.data(), ret_col.data(), industry.data(), stock.data(), n};
  // one row of returns, column i = stock i
  a::ReturnsMatrix returns{r.data(), 1, n};
  a::DateResult out;
  CHECK(step.run(returns, 0, cs, out));
  const std::vector<double> want = direct_group_means(f, r, cfg.groups, ascending);
  for (int64_t g = 0; g < cfg.groups; ++g) {
    CHECK_MSG(same(out.group_mean[g], want[g]),
              what << " n=" << n << " ascending=" << ascending << " group " << g << ": "
                   << show(out.group_mean[g]) << ", want " << show(want[g]));
  }
}

}  // namespace

TEST(quantile_cut_keeps_ties_in_stock_order) {
  Random rng(41);
  const double inf = std::numeric_limits<double>::infinity();
  // Ties, both zeros, and distinct values that round to one float (near 1,
  // near 0, beyond the float range): the long cross-sections are sorted on
  // floats first, each run of one float then by its doubles.
  const double few[] = {-1.0,          -0.0,    0.0,    0.5,  2.0,   1.0 + 0x1p-52, 1.0,
                        1.0 + 0x1p-50, -1e-300, 1e-300, 1e39, -1e39, inf,           -inf};
  const int64_t nfew = static_cast<int64_t>(sizeof(few) / sizeof(few[0]));
  for (int64_t n : {50, 767, 768, 800, 3000}) {
    // n = 800: few ties, so that runs of one float are short
    const int64_t tied = n == 800 ? 1 : 5;
    for (bool ascending : {true, false}) {
      std::vector<double> f(static_cast<size_t>(n)), r(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        const int64_t pick = rng.below(10);
        f[i] = pick == 0 ? kNaN : pick <= tied ? few[rng.below(nfew)] : rng.normal();
        r[i] = rng.below(20) == 0 ? kNaN : rng.normal();
      }
      check_group_means(f, r, ascending, "ties");
    }
  }
}

TEST(quantile_cut_orders_the_doubles_of_one_float) {
  // Runs of seven distinct doubles rounding to one float (1000 + k, apart by
  // 2^-40), shuffled: the runs straddle the group edges, so a run left in
  // stock order moves stocks between groups.
  Random rng(7);
  const int64_t n = 1001;
  std::vector<double> f(static_cast<size_t>(n)), r(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    f[i] = 1000.0 + static_cast<double>(i / 7) + static_cast<double>(i % 7) * 0x1p-40;
    r[i] = rng.normal();
  }
  for (int64_t i = n - 1; i > 0; --i) std::swap(f[i], f[rng.below(i + 1)]);
  for (bool ascending : {true, false}) check_group_means(f, r, ascending, "runs of one float");
}

// The most values one of the asked rows holds, and the first of them.
TEST(most_values_in_rows_counts_the_asked_rows) {
  const int64_t nrows = 4, ncols = 3;
  // column-major: row 0 has 1 value, row 1 has 3, row 2 has 0, row 3 has 3
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> m = {1.0,  2.0, kNaN, 4.0,  //
                                 kNaN, inf, kNaN, 5.0,  //
                                 kNaN, 0.0, kNaN, 6.0};
  int64_t at = 99;
  const std::vector<int64_t> rows = {0, -1, 3, 1, 2};
  CHECK(a::most_values_in_rows(m.data(), nrows, ncols, rows.data(), 5, at) == 3 && at == 2);
  const std::vector<int64_t> few = {2, -1};
  CHECK(a::most_values_in_rows(m.data(), nrows, ncols, few.data(), 2, at) == 0 && at == 0);
  CHECK(a::most_values_in_rows(m.data(), nrows, ncols, rows.data(), 0, at) == 0 && at == -1);
  for (int64_t bad : {int64_t{-2}, nrows}) {
    bool threw = false;
    try {
      a::most_values_in_rows(m.data(), nrows, ncols, &bad, 1, at);
    } catch (const std::invalid_argument&) {
      threw = true;
    }
    CHECK_MSG(threw, "row " << bad);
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
  const a::CrossSection cs{f.data(), ret_col.data(), industry.data(), stock.data(), n};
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

// The IC and decay of a date against the compounding written out: the
// compounded return of each stock over rows row .. row + k (the ratio of its
// closes while they are all present and positive, the product of 1 + r
// otherwise; missing where row + k's return is), correlated with the factor
// by correlate(). The same whether the matrices are read by rows or by
// columns; stocks without a column, gaps in the returns and in the closes,
// a window cut short by the last row.
TEST(decay_compounds_each_window_and_reads_any_layout) {
  Random rng(41);
  const int64_t nrows = 12, ncols = 40, n = 36;
  std::vector<double> ret(nrows * ncols), close((nrows + 1) * ncols);  // row-major
  for (int64_t c = 0; c < ncols; ++c) {
    double level = 10.0 + static_cast<double>(c);
    for (int64_t t = 0; t <= nrows; ++t) {
      double v = level;
      if (rng.below(15) == 0) v = rng.below(2) ? kNaN : 0.0;  // a close that cannot serve
      close[t * ncols + c] = v;
      if (t < nrows) {
        const double r = std::round(rng.normal() * 40.0) / 1000.0;  // ties among stocks
        ret[t * ncols + c] = rng.below(12) == 0 ? kNaN : r;
        level *= 1.0 + r;
      }
    }
  }
  std::vector<double> ret_cm(ret.size()), close_cm(close.size());  // column-major
  for (int64_t t = 0; t < nrows; ++t)
    for (int64_t c = 0; c < ncols; ++c) ret_cm[c * nrows + t] = ret[t * ncols + c];
  for (int64_t t = 0; t <= nrows; ++t)
    for (int64_t c = 0; c < ncols; ++c) close_cm[c * (nrows + 1) + t] = close[t * ncols + c];
  std::vector<double> f(n);
  std::vector<int64_t> col(n);
  for (int64_t i = 0; i < n; ++i) {
    f[i] = rng.below(10) == 0 ? kNaN : std::round(rng.normal() * 4.0);
    col[i] = i % 9 == 4 ? -1 : (i * 7) % ncols;
  }
  const k::View2D<double> by_rows{ret.data(), nrows, ncols, ncols, 1};
  const k::View2D<double> by_cols{ret_cm.data(), nrows, ncols, 1, nrows};
  const k::View2D<double> close_rows{close.data(), nrows + 1, ncols, ncols, 1};
  const k::View2D<double> close_cols{close_cm.data(), nrows + 1, ncols, 1, nrows + 1};
  for (bool rank : {true, false}) {
    a::StepConfig cfg;
    cfg.kind = rank ? k::CorrelationKind::kSpearman : k::CorrelationKind::kPearson;
    cfg.sign = -1.0;
    cfg.decay_window = 6;
    const a::DateStep step(cfg, ncols);
    k::CorrelationRule rule;
    rule.kind = cfg.kind;
    rule.p_value = false;
    for (int64_t row : {int64_t{0}, int64_t{4}, nrows - 3, nrows - 1}) {
      const int64_t rows = std::min(nrows - row, cfg.decay_window);
      std::vector<double> want;
      for (int64_t k = 1; k < rows; ++k) {
        std::vector<double> y(n, kNaN);
        for (int64_t i = 0; i < n; ++i) {
          if (col[i] < 0) continue;
          auto usable = [](double v) { return v > 0.0 && std::isfinite(v); };
          bool whole = usable(close[row * ncols + col[i]]);
          double growth = 1.0;
          for (int64_t j = 0; j <= k; ++j) {
            const double v = ret[(row + j) * ncols + col[i]];
            whole = whole && usable(close[(row + j + 1) * ncols + col[i]]);
            if (std::isnan(v)) {
              y[i] = kNaN;
              continue;
            }
            growth *= 1.0 + v;
            y[i] = whole ? close[(row + j + 1) * ncols + col[i]] / close[row * ncols + col[i]] - 1.0
                         : growth - 1.0;
          }
        }
        k::CorrelationScratch s;
        const k::Correlation c =
            k::correlate(f.data(), int64_t{1}, y.data(), int64_t{1}, n, rule, s);
        want.push_back(c.empty() ? 0.0 : c.r * cfg.sign);
      }
      a::PendingDate date;
      date.row = row;
      date.f = f;
      date.ret_col = col;
      for (int layout = 0; layout < 2; ++layout) {
        a::CorrelationWork work;
        a::DateCorrelations got;
        a::correlate_pending(step, layout ? by_cols : by_rows, layout ? &close_cols : &close_rows,
                             date, work, got);
        CHECK_MSG(got.decay.size() == want.size(),
                  "row " << row << ": " << got.decay.size() << " horizons, want " << want.size());
        for (size_t k = 0; k < std::min(want.size(), got.decay.size()); ++k) {
          CHECK_MSG(same(got.decay[k], want[k]),
                    "rank=" << rank << " row " << row << " layout " << layout << " horizon "
                            << k + 1 << ": " << show(got.decay[k]) << ", want " << show(want[k]));
        }
        std::vector<double> r0(n);
        for (int64_t i = 0; i < n; ++i) r0[i] = col[i] < 0 ? kNaN : ret[row * ncols + col[i]];
        k::CorrelationScratch s;
        rule.p_value = true;
        const k::Correlation ic =
            k::correlate(f.data(), int64_t{1}, r0.data(), int64_t{1}, n, rule, s);
        rule.p_value = false;
        CHECK_MSG(same(got.ic.r, ic.r * cfg.sign) && same(got.ic.p, ic.p),
                  "rank=" << rank << " row " << row << ": IC " << show(got.ic.r));
      }
    }
  }
}
