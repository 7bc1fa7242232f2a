// One rebalancing date of the one-call factor test, and the series built from
// all of them.
//
// Pure C++ (no Python). A date's cross-section is n stocks, in the order the
// caller sorted them, described by parallel arrays:
//   f[i]        preprocessed factor value (NaN = missing)
//   ret_col[i]  column of the stock in the forward-returns matrix, -1 if none
//   industry[i] industry code 0..n_industries-1, -1 if none
//   stock[i]    the stock's code 0..n_stocks-1, fixed for the whole test
// The forward-returns matrix has one column per instrument and one row per
// rebalancing date (column-major for DateStep::run, a view of any layout for
// the correlations, which read it fastest by rows); row t holds each stock's
// simple return from date t to the next one.  The prices matrix, when given,
// holds the closes the returns were taken from, one row more, in the same
// columns: row t of the returns is prices[t + 1] / prices[t] - 1.
//
// DateStep::run(returns, row, cs, out) computes, for the date of returns row
// `row`, what depends on the dates before it (the long-short return, the
// quantiles and their turnover, the pooling); DateStep::correlations(returns,
// prices, row, f, ret_col, n, work, out) what depends on the date alone (the
// IC and its decay), so that the dates' correlations can run on several
// threads (correlate_pending), each date computed alone (the results do not
// depend on the number of threads):
//   ic, p       correlation (Spearman or Pearson, times `sign`) between f and
//               the row's returns over the stocks whose two values are present
//               (kernels/common/correlation.hpp, the mean not refined)
//   long_short  sum of w[i] * ret[i] with w = -+ (f - mean f) / sum |f - mean f|
//               (negated when `ascending`), over the stocks with a weight and a
//               return; 0 when no stock has a weight, NaN when none of those
//               has a return
//   quantiles   the present f values ranked 1..c, ties in stock order, lowest
//               first when `ascending` (highest first otherwise), and cut into
//               q equal-frequency groups at the linear-interpolation quantiles
//               k/q of the ranks (edges e_k; rank v goes to the group g with
//               e_g < v <= e_(g+1), the lowest edge included). The cut fails
//               when two edges coincide (c <= 1 for q >= 2; c = 0 for q = 1
//               leaves every stock without a group). Per group: the mean of
//               the members' present returns (NaN without one), the number of
//               members and, when an earlier date was cut, the turnover: the
//               share of members that were not in the same group on the last
//               date cut. Groups without members have no turnover.
//   decay       for k = 1 .. min(rows left from `row`, window) - 1, the
//               correlation (times `sign`, no p-value, 0 without a pair) of f with the
//               compounded return over rows row .. row + k: the product of
//               (1 + r) over the present returns, minus 1; missing where the
//               return of row + k itself is missing.  With prices, a stock
//               whose prices of rows row .. row + k + 1 are all present and
//               positive takes prices[row + k + 1] / prices[row] - 1: the
//               same value in exact arithmetic, in one division, so that two
//               stocks whose prices grew by the same ratio tie.
//   pooling     every stock with an industry appends (f, ret) to its
//               industry's lists, in stock order; pooled_ics(n, threads)
//               gives the correlation (times `sign`, 0 without a pair) of
//               each industry's lists, industries on several threads.
//
// rows_by_date(src, nrows, ncols, rows, nout, dst): the rows `rows[0 ..
// nout-1]` of the column-major nrows x ncols matrix `src` as the rows of the
// row-major nout x ncols matrix `dst` (a row -1: NaN throughout); a row
// outside [-1, nrows) throws std::invalid_argument.
//
// most_values_in_rows(src, nrows, ncols, rows, nout, at): the most values
// (cells that are not NaN) that one of the rows `rows[0 .. nout-1]` of the
// same column-major matrix holds (a row -1 holds none), and in `at` the first
// k whose row holds that many (-1 when nout is 0); rows checked as above.
//
// Series helpers (whole-test results):
//   compound_skipping(x, n, out)       out[i] = prod_(j<=i, x_j present)(1+x_j) - 1,
//                                      NaN where x_i is missing
//   max_drawdown(r, n)                 largest (peak - level) / peak of the
//                                      level exp(cumsum log(1+r)), missing
//                                      returns skipped; 0 when undefined
//   rolling_mean(x, n, w, out)         mean of the window of w values ending at
//                                      i; NaN unless all w are present
#pragma once

#include "kernels/analysis/summary_stats.hpp"
#include "kernels/common/compensated.hpp"
#include "kernels/common/correlation.hpp"
#include "kernels/common/moments.hpp"
#include "kernels/common/parallel.hpp"
#include "kernels/common/views.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace corvel::kernels::analysis {

struct ReturnsMatrix {
  const double* data = nullptr;  // column-major
  int64_t nrows = 0;
  int64_t ncols = 0;
  double at(int64_t row, int64_t col) const { return col < 0 ? kNaN : data[col * nrows + row]; }
};

struct CrossSection {
  const double* f = nullptr;
  const int64_t* ret_col = nullptr;
  const int64_t* industry = nullptr;
  const int64_t* stock = nullptr;
  int64_t n = 0;
};

struct StepConfig {
  CorrelationKind kind = CorrelationKind::kSpearman;
  double sign = 1.0;
  bool ascending = true;
  int64_t groups = 5;
  int64_t decay_window = 20;
  // How many dates the test may pool (a hint, 0 if unknown): an industry's
  // lists get room for as many dates as its first date has stocks, not
  // grown step by step.
  int64_t dates = 0;
};

// Edges of the equal-frequency cut of the ranks 1..c into q groups, as the
// linear-interpolation quantiles at k/q (k/q rounded up by one unit in the
// last place when k/q is not exact in binary).
inline void rank_cut_edges(int64_t c, int64_t q, std::vector<double>& edges) {
  edges.resize(static_cast<size_t>(q + 1));
  const double step = 1.0 / static_cast<double>(q);
  const double last = static_cast<double>(c - 1);
  for (int64_t k = 0; k <= q; ++k) {
    double level = k < q ? static_cast<double>(k) * step : 1.0;
    if (static_cast<double>(q) * level != static_cast<double>(k)) {
      level = std::nextafter(level, 1.0);
    }
    const double v = last * level;
    if (c == 0) {
      edges[k] = kNaN;
    } else if (v >= last) {
      edges[k] = static_cast<double>(c);
    } else {
      const double below = std::floor(v);
      const double gamma = v - below;
      const double a = below + 1.0, b = below + 2.0, diff = b - a;
      edges[k] = gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
    }
  }
}

struct DateResult {
  double long_short = kNaN;
  std::vector<double> group_mean;   // q
  std::vector<int64_t> group_size;  // q
  std::vector<double> turnover;     // q, NaN where no entry
  bool has_turnover = false;
};

// The correlations of one date.
struct DateCorrelations {
  Correlation ic;
  std::vector<double> decay;  // k = 1 .. : decay[k - 1]
};

// A date whose correlations are still to be computed: its returns row and
// its cross-section (f and ret_col as in CrossSection).
struct PendingDate {
  int64_t row = 0;
  std::vector<double> f;
  std::vector<int64_t> ret_col;
};

// Scratch of the correlations, one per thread.
struct CorrelationWork {
  FixedSide fixed;
  CorrelationScratch scratch;
  std::vector<double> ret, compounded, first, growth;
  std::vector<char> whole;
};

class DateStep {
 public:
  DateStep(const StepConfig& cfg, int64_t n_stocks) : cfg_(cfg), last_group_(n_stocks, -1) {}

  // false when the quantile cut fails (nothing is pooled or remembered then).
  bool run(const ReturnsMatrix& returns, int64_t row, const CrossSection& cs, DateResult& out) {
    const int64_t n = cs.n;
    ret_.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) ret_[i] = returns.at(row, cs.ret_col[i]);
    return run_on_returns(cs, out);
  }

  // The same with the date's returns row laid out by column (`row_values`,
  // `ncols` values, the row of a row-major copy of the matrix): what the
  // stocks read are then next to each other.  A column outside the row
  // throws std::invalid_argument.
  bool run(const double* row_values, int64_t ncols, const CrossSection& cs, DateResult& out) {
    const int64_t n = cs.n;
    ret_.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      const int64_t col = cs.ret_col[i];
      if (col >= ncols)
        throw std::invalid_argument("DateStep::run: a return column is out of range");
      ret_[i] = col < 0 ? kNaN : row_values[col];
    }
    return run_on_returns(cs, out);
  }

 private:
  bool run_on_returns(const CrossSection& cs, DateResult& out) {
    const int64_t n = cs.n;
    if (!cut(cs)) return false;

    out.long_short = long_short(cs.f, n);
    groups(cs, out);
    pool(cs);
    return true;
  }

 public:
  // The IC of one date and its decay; reads nothing but its arguments and
  // the configuration, so that dates may run on several threads at once.
  // `returns` and `prices` are views of the matrices (rows contiguous read
  // fastest: the window's rows are read one after the other).
  void correlations(const View2D<double>& returns, const View2D<double>* prices, int64_t row,
                    const double* f, const int64_t* ret_col, int64_t n, CorrelationWork& work,
                    DateCorrelations& out) const {
    const int64_t rows = std::min(returns.nrows - row, cfg_.decay_window);
    gather_window(returns, prices, row, rows, ret_col, n, work);
    work.fixed.set(f, n, rule(true));
    out.ic = work.fixed.against(work.ret.data(), work.scratch);
    out.ic.r *= cfg_.sign;
    out.decay.clear();
    work.fixed.without_p_value();  // the decay keeps only r
    for (int64_t k = 1; k < rows; ++k) {
      Correlation c = work.fixed.against(work.compounded.data() + (k - 1) * n, work.scratch);
      out.decay.push_back(c.empty() ? 0.0 : c.r * cfg_.sign);
    }
  }

  // Pooled observations of each industry seen so far.
  std::vector<std::vector<double>> pooled_f, pooled_r;

  // The correlation (times the sign) of the pooled observations of each of
  // industries 0 .. n - 1 (0 for one without a pair), on up to `threads`
  // threads, each industry computed alone.
  std::vector<double> pooled_ics(int64_t n, int64_t threads) const {
    std::vector<double> out(static_cast<size_t>(std::max<int64_t>(n, 0)), 0.0);
    parallel_blocks(
        static_cast<int64_t>(out.size()), threads, [] { return CorrelationScratch(); },
        [&](int64_t g, CorrelationScratch& s) { out[g] = pooled_ic(g, s); });
    return out;
  }

 private:
  // Correlation (times the sign) of one industry's pooled observations.
  double pooled_ic(int64_t industry, CorrelationScratch& s) const {
    if (industry < 0 || industry >= static_cast<int64_t>(pooled_f.size())) return 0.0;
    const auto& f = pooled_f[industry];
    const auto& r = pooled_r[industry];
    Correlation c = correlate(f.data(), int64_t{1}, r.data(), int64_t{1},
                              static_cast<int64_t>(f.size()), rule(false), s);
    return c.empty() ? 0.0 : c.r * cfg_.sign;
  }

  // The test's correlation: pairs with a missing value dropped, the mean not
  // refined, with or without the p-value.
  CorrelationRule rule(bool p_value) const {
    CorrelationRule r;
    r.kind = cfg_.kind;
    r.p_value = p_value;
    return r;
  }

  bool cut(const CrossSection& cs) {
    const int64_t n = cs.n, q = cfg_.groups;
    order_.clear();
    for (int64_t i = 0; i < n; ++i) {
      if (!std::isnan(cs.f[i])) order_.push_back(i);
    }
    stable_order(cs.f);
    const int64_t c = static_cast<int64_t>(order_.size());
    rank_cut_edges(c, q, edges_);
    if (q + 1 != 2) {
      for (int64_t k = 0; k < q; ++k) {
        if (!(edges_[k] < edges_[k + 1])) return false;
      }
    }
    group_.assign(static_cast<size_t>(n), -1);
    if (c == 0) return true;
    // Ranks rise by one along order_, so the group index only moves forward.
    int64_t g = 0;
    for (int64_t pos = 0; pos < c; ++pos) {
      const double v = static_cast<double>(pos + 1);
      while (g < q && edges_[g + 1] < v) ++g;
      if (g < q) group_[order_[pos]] = g;
    }
    return true;
  }

  // order_ (stock positions) sorted by f, lowest first when ascending,
  // equal values in stock order: a stable sort.  Long cross-sections go
  // through ranks.hpp's sort_by_float_keys on the values rounded to float
  // (rounding keeps the order; -0.0 keyed as 0.0, which it equals;
  // descending on the complemented keys), each run of equal keys then put
  // in the order of its doubles.
  void stable_order(const double* f) {
    const size_t c = order_.size();
    const bool up = cfg_.ascending;
    auto before = [f, up](int64_t a, int64_t b) { return up ? f[a] < f[b] : f[a] > f[b]; };
    // (order_ ascends: its last position is its largest)
    if (c < ranks_detail::kRadixMinimum || order_.back() > int64_t{0xFFFFFFFF}) {
      std::stable_sort(order_.begin(), order_.end(), before);
      return;
    }
    keyed32_.resize(c);
    for (size_t k = 0; k < c; ++k) {
      const double v = f[order_[k]];
      const uint32_t key = ranks_detail::order_key32(static_cast<float>(v == 0.0 ? 0.0 : v));
      keyed32_[k] = {up ? key : ~key, static_cast<uint32_t>(order_[k])};
    }
    ranks_detail::sort_by_float_keys(keyed32_, keyed32_spare_, counts_, before);
    for (size_t k = 0; k < c; ++k) order_[k] = keyed32_[k].index;
  }

  double long_short(const double* f, int64_t n) {
    const Moments m = moments(f, n, 1, MomentsRule::mean_only(false));
    if (m.count == 0) return 0.0;
    CompensatedSum abs_sum;
    for (int64_t i = 0; i < n; ++i) {
      if (!std::isnan(f[i])) abs_sum.add(std::fabs(f[i] - m.mean));
    }
    const double scale = abs_sum.value();
    const double dir = cfg_.ascending ? -1.0 : 1.0;
    CompensatedSum total;
    bool any_weight = false, any_pair = false;
    for (int64_t i = 0; i < n; ++i) {
      if (std::isnan(f[i])) continue;
      const double w = dir * (f[i] - m.mean) / scale;
      if (std::isnan(w)) continue;
      any_weight = true;
      if (std::isnan(ret_[i])) continue;
      any_pair = true;
      total.add(w * ret_[i]);
    }
    if (!any_weight) return 0.0;
    return any_pair ? total.value() : kNaN;
  }

  void groups(const CrossSection& cs, DateResult& out) {
    const int64_t q = cfg_.groups, n = cs.n;
    out.group_mean.assign(static_cast<size_t>(q), kNaN);
    out.group_size.assign(static_cast<size_t>(q), 0);
    out.turnover.assign(static_cast<size_t>(q), kNaN);
    std::vector<CompensatedSum> sums(static_cast<size_t>(q));
    std::vector<int64_t> present(static_cast<size_t>(q), 0), moved(static_cast<size_t>(q), 0);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t g = group_[i];
      if (g < 0) continue;
      ++out.group_size[g];
      if (last_group_[cs.stock[i]] != g) ++moved[g];
      if (!std::isnan(ret_[i])) {
        sums[g].add(ret_[i]);
        ++present[g];
      }
    }
    for (int64_t g = 0; g < q; ++g) {
      if (present[g] > 0) out.group_mean[g] = sums[g].value() / static_cast<double>(present[g]);
      if (has_last_ && out.group_size[g] > 0) {
        out.turnover[g] = static_cast<double>(moved[g]) / static_cast<double>(out.group_size[g]);
      }
    }
    out.has_turnover = has_last_;
    // Remember this date's groups for the next date's turnover.
    for (int64_t s : remembered_) last_group_[s] = -1;
    remembered_.clear();
    for (int64_t i = 0; i < n; ++i) {
      if (group_[i] < 0) continue;
      last_group_[cs.stock[i]] = group_[i];
      remembered_.push_back(cs.stock[i]);
    }
    has_last_ = true;
  }

  // The date's returns (work.ret) and the compounded returns of the decay
  // over rows row .. row + k, k = 1 .. rows - 1 (work.compounded, horizon k
  // at (k - 1) * n), a row of the window after the other; each stock's
  // running product and whether its prices are whole so far are kept
  // between rows (work.growth, work.whole).
  void gather_window(const View2D<double>& returns, const View2D<double>* prices, int64_t row,
                     int64_t rows, const int64_t* ret_col, int64_t n, CorrelationWork& work) const {
    if (prices != nullptr &&
        (prices->nrows != returns.nrows + 1 || prices->ncols != returns.ncols)) {
      prices = nullptr;
    }
    auto usable = [](double v) { return v > 0.0 && std::isfinite(v); };
    work.ret.resize(static_cast<size_t>(n));
    work.compounded.resize(static_cast<size_t>(std::max<int64_t>(rows - 1, 0) * n));
    work.first.resize(static_cast<size_t>(n));
    work.growth.assign(static_cast<size_t>(n), 1.0);
    work.whole.resize(static_cast<size_t>(n));
    double* first = work.first.data();
    double* growth = work.growth.data();
    char* whole = work.whole.data();
    const int64_t rcs = returns.col_stride;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t col = ret_col[i];
      first[i] = prices == nullptr || col < 0 ? kNaN : prices->at(row, col);
      whole[i] = prices != nullptr && col >= 0 && usable(first[i]);
    }
    for (int64_t k = 0; k < rows; ++k) {
      const double* r = returns.row(row + k);
      const double* p = prices == nullptr ? nullptr : prices->row(row + k + 1);
      const int64_t pcs = prices == nullptr ? 0 : prices->col_stride;
      double* out = k == 0 ? work.ret.data() : work.compounded.data() + (k - 1) * n;
      for (int64_t i = 0; i < n; ++i) {
        const int64_t col = ret_col[i];
        if (col < 0) {
          out[i] = kNaN;
          continue;
        }
        const double v = r[col * rcs];
        whole[i] = whole[i] && usable(p[col * pcs]);
        if (std::isnan(v)) {
          out[i] = kNaN;
          continue;
        }
        growth[i] *= 1.0 + v;
        if (k == 0) {
          out[i] = v;  // the date's own return, as it is
        } else {
          out[i] = whole[i] ? p[col * pcs] / first[i] - 1.0 : growth[i] - 1.0;
        }
      }
    }
  }

  void pool(const CrossSection& cs) {
    for (int64_t i = 0; i < cs.n; ++i) {
      const int64_t g = cs.industry[i];
      if (g < 0) continue;
      if (g >= static_cast<int64_t>(pooled_f.size())) {
        pooled_f.resize(static_cast<size_t>(g + 1));
        pooled_r.resize(static_cast<size_t>(g + 1));
      }
      if (pooled_f[g].capacity() == 0 && cfg_.dates > 1) reserve_pool(cs, g);
      pooled_f[g].push_back(cs.f[i]);
      pooled_r[g].push_back(ret_[i]);
    }
  }

  // Room in industry g's lists for the test's dates at the count of stocks
  // it has on this, its first date (memory not reached is never touched).
  void reserve_pool(const CrossSection& cs, int64_t g) {
    int64_t count = 0;
    for (int64_t i = 0; i < cs.n; ++i) count += cs.industry[i] == g ? 1 : 0;
    const size_t room =
        static_cast<size_t>(count + count / 8 + 1) * static_cast<size_t>(cfg_.dates);
    pooled_f[g].reserve(room);
    pooled_r[g].reserve(room);
  }

  StepConfig cfg_;
  std::vector<int64_t> last_group_;  // by stock code, -1 = in no group
  std::vector<int64_t> remembered_;
  bool has_last_ = false;
  std::vector<double> ret_, edges_;
  std::vector<int64_t> order_, group_;
  std::vector<ranks_detail::KeyedPosition32> keyed32_, keyed32_spare_;
  std::vector<size_t> counts_;
};

// step.correlations for one pending date, after checking that its row and
// columns lie in the matrices (std::invalid_argument otherwise).  Callers
// run dates on several threads (kernels/common/parallel.hpp), each date with
// its own `out`.
inline void correlate_pending(const DateStep& step, const View2D<double>& returns,
                              const View2D<double>* prices, const PendingDate& date,
                              CorrelationWork& work, DateCorrelations& out) {
  if (date.row < 0 || date.row >= returns.nrows || date.f.size() != date.ret_col.size()) {
    throw std::invalid_argument(
        "correlate_pending: the date's row or cross-section is out of range");
  }
  for (int64_t c : date.ret_col) {
    if (c < -1 || c >= returns.ncols) {
      throw std::invalid_argument("correlate_pending: a return column is out of range");
    }
  }
  step.correlations(returns, prices, date.row, date.f.data(), date.ret_col.data(),
                    static_cast<int64_t>(date.f.size()), work, out);
}

// ---------------------------------------------------------------------------
// Whole-test series

inline void rows_by_date(const double* src, int64_t nrows, int64_t ncols, const int64_t* rows,
                         int64_t nout, double* dst) {
  if (nrows < 0 || ncols < 0 || nout < 0) {
    throw std::invalid_argument("rows_by_date: negative size");
  }
  for (int64_t r = 0; r < nout; ++r) {
    if (rows[r] < -1 || rows[r] >= nrows) {
      throw std::invalid_argument("rows_by_date: a row is out of range");
    }
  }
  // Blocks of dates: the block's rows of dst stay in cache while the columns
  // are read one after the other.
  constexpr int64_t kBlock = 64;
  for (int64_t r0 = 0; r0 < nout; r0 += kBlock) {
    const int64_t r1 = std::min(nout, r0 + kBlock);
    for (int64_t c = 0; c < ncols; ++c) {
      const double* column = src + c * nrows;
      for (int64_t r = r0; r < r1; ++r) {
        dst[r * ncols + c] = rows[r] < 0 ? kNaN : column[rows[r]];
      }
    }
  }
}

inline int64_t most_values_in_rows(const double* src, int64_t nrows, int64_t ncols,
                                   const int64_t* rows, int64_t nout, int64_t& at) {
  if (nrows < 0 || ncols < 0 || nout < 0) {
    throw std::invalid_argument("most_values_in_rows: negative size");
  }
  for (int64_t r = 0; r < nout; ++r) {
    if (rows[r] < -1 || rows[r] >= nrows) {
      throw std::invalid_argument("most_values_in_rows: a row is out of range");
    }
  }
  std::vector<int64_t> count(static_cast<size_t>(nout), 0);
  for (int64_t c = 0; c < ncols; ++c) {
    const double* column = src + c * nrows;
    for (int64_t r = 0; r < nout; ++r) {
      if (rows[r] >= 0 && !std::isnan(column[rows[r]])) ++count[r];
    }
  }
  at = -1;
  int64_t most = 0;
  for (int64_t r = 0; r < nout; ++r) {
    if (at < 0 || count[r] > most) {
      most = count[r];
      at = r;
    }
  }
  return most;
}

inline void compound_skipping(const double* x, int64_t n, double* out) {
  double growth = 1.0;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) {
      out[i] = kNaN;
      continue;
    }
    growth *= 1.0 + x[i];
    out[i] = growth - 1.0;
  }
}

inline double max_drawdown(const double* r, int64_t n) {
  CompensatedSum log_sum;
  double peak = kNaN, worst = kNaN;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(r[i])) continue;
    log_sum.add(std::log1p(r[i]));
    const double level = std::exp(log_sum.value());
    if (std::isnan(level)) continue;
    if (std::isnan(peak) || level > peak) peak = level;
    const double dd = (peak - level) / peak;
    if (!std::isnan(dd) && (std::isnan(worst) || dd > worst)) worst = dd;
  }
  return std::isnan(worst) ? 0.0 : worst;
}

inline void rolling_mean(const double* x, int64_t n, int64_t w, double* out) {
  for (int64_t i = 0; i < n; ++i) {
    if (i + 1 < w) {
      out[i] = kNaN;
      continue;
    }
    out[i] = complete_mean(x + i + 1 - w, w);
  }
}

}  // namespace corvel::kernels::analysis
