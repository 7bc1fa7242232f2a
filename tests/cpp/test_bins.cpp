// The quantile kernels of the analysis library against hand-worked rows (the
// bin points, the weights within bins, turnovers and the returns of staggered
// holdings), the bin checks, and their layouts: row-major, column-major,
// reversed and sliced views give the same values to the bit, and so do the
// paths they take (points tabulated or bisected, rows walked across or down
// the columns).  A bin changed after its check stops a kernel at that cell.
// The formulas on random data are checked against plain references by the
// Python tests of the library (tests/analysis/lib).
#include "check.hpp"
#include "kernels/analysis/binning.hpp"
#include "kernels/analysis/bins.hpp"
#include "kernels/analysis/quantile_returns.hpp"
#include "kernels/analysis/strided.hpp"
#include "kernels/analysis/turnover.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace corvel_test;
namespace a = corvel::kernels::analysis;
namespace k = corvel::kernels;

namespace {

const k::View2D<double>* const kEqual = nullptr;  // no weights: equal ones

// A rows x cols matrix (given row-major) laid out in memory one of four
// ways: 0 row-major, 1 column-major, 2 both axes reversed, 3 column-major
// inside a larger array, every other row and every other column.
template <typename T>
struct Laid {
  std::vector<T> buf;
  T* base = nullptr;
  int64_t rows = 0, cols = 0, rs = 0, cs = 0;
  k::View2D<T> view() const { return {base, rows, cols, rs, cs}; }
  k::MutableView2D<T> out() { return {{base, rows, cols, rs, cs}}; }
  // the values back, row-major
  std::vector<T> values() const {
    std::vector<T> v(static_cast<size_t>(rows * cols));
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < cols; ++j) v[i * cols + j] = base[i * rs + j * cs];
    }
    return v;
  }
};

template <typename T>
Laid<T> lay(const std::vector<T>& v, int64_t rows, int64_t cols, int layout) {
  Laid<T> l;
  l.rows = rows;
  l.cols = cols;
  int64_t offset = 0;
  switch (layout) {
    case 0: l.rs = cols, l.cs = 1; break;
    case 1: l.rs = 1, l.cs = rows; break;
    case 2: l.rs = -cols, l.cs = -1, offset = rows * cols - 1; break;
    default: l.rs = 2, l.cs = 2 * (2 * rows + 1); break;
  }
  const int64_t span = layout == 3 ? l.cs * cols + 1 : rows * cols;
  l.buf.assign(static_cast<size_t>(std::max<int64_t>(span, 1)), T(-77));
  l.base = l.buf.data() + offset;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) l.base[i * l.rs + j * l.cs] = v[i * cols + j];
  }
  return l;
}

// Ranks 1..c of a row's present cells, in a random order, NaN elsewhere.
std::vector<double> random_ranks(Random& rng, int64_t rows, int64_t cols, int64_t gaps) {
  std::vector<double> v(static_cast<size_t>(rows * cols), kNaN);
  for (int64_t i = 0; i < rows; ++i) {
    std::vector<int64_t> present;
    for (int64_t j = 0; j < cols; ++j) {
      if (rng.below(gaps) != 0) present.push_back(j);
    }
    for (int64_t p = static_cast<int64_t>(present.size()) - 1; p > 0; --p) {
      std::swap(present[p], present[rng.below(p + 1)]);
    }
    for (size_t r = 0; r < present.size(); ++r)
      v[i * cols + present[r]] = static_cast<double>(r + 1);
  }
  return v;
}

}  // namespace

// ---- the bin checks -----------------------------------------------------------

TEST(bins_qualify_as_indexes_exactly_when_inside_minus_one_and_q) {
  struct Case {
    double x;
    bool ok;
    int64_t bin;
  };
  const Case cases[] = {
      {0.0, true, 0},    {-0.0, true, 0},  {-0.5, true, 0},          {1.7, true, 1},
      {4.999, true, 4},  {5.0, false, 0},  {-1.0, false, 0},         {kInf, false, 0},
      {-kInf, false, 0}, {kNaN, false, 0}, {-0.9999999999, true, 0},
  };
  for (const Case& c : cases) {
    a::BinCheck fault;
    int64_t bin = -1;
    const bool ok = a::take_bin(c.x, 5, 3, 4, fault, bin);
    CHECK_MSG(ok == c.ok && fault.ok == c.ok, show(c.x));
    if (ok) CHECK_MSG(bin == c.bin, show(c.x));
    if (!ok) CHECK(fault.row == 3 && fault.col == 4 && same(fault.value, c.x));
    // the float bins of the same value
    const float f = static_cast<float>(c.x);
    CHECK_MSG(a::bin_in_range(f, 5) == a::bin_in_range(static_cast<double>(f), 5), show(c.x));
  }
  CHECK(a::is_value(kInf) && !a::is_value(kNaN) && a::is_value(-0.0f));
}

// The checks report the first offending cell they meet in memory order and,
// when all are fine, 1 + the largest bin; weights that are not values exempt
// their cells.
TEST(bin_checks_report_the_first_offending_cell_in_memory_order) {
  const std::vector<double> bins = {0.0, 1.0,  9.0,  //
                                    7.0, kNaN, 2.0,  //
                                    1.0, 0.0,  3.0};
  const std::vector<double> weight = {1.0, 1.0, kNaN,  //
                                      1.0, 1.0, 1.0,   //
                                      1.0, 1.0, 1.0};
  // row-major meets (0, 2) first, column-major (1, 0)
  const a::BinCheck by_rows = a::check_bin_rows(lay(bins, 3, 3, 0).view(), 0, 3, 5);
  CHECK(!by_rows.ok && by_rows.row == 0 && by_rows.col == 2 && by_rows.value == 9.0);
  const a::BinCheck by_cols = a::check_bin_rows(lay(bins, 3, 3, 1).view(), 0, 3, 5);
  CHECK(!by_cols.ok && by_cols.row == 1 && by_cols.col == 0 && by_cols.value == 7.0);
  // rows 2 .. 2 (and a range reaching past the rows, which is cut)
  const a::BinCheck last = a::check_bin_rows(lay(bins, 3, 3, 2).view(), 2, 10, 5);
  CHECK(last.ok && last.used == 4);
  CHECK(a::check_bin_rows(lay(bins, 3, 3, 0).view(), -4, 0, 5).used == 0);
  CHECK(a::check_bin_rows(lay(bins, 3, 3, 0).view(), 2, 1, 5).ok);
  // the 9 has no weight; the 7 does
  const a::BinCheck weighted =
      a::check_weighted_bins(lay(weight, 3, 3, 0).view(), lay(bins, 3, 3, 0).view(), 5);
  CHECK(!weighted.ok && weighted.row == 1 && weighted.col == 0);
  std::vector<double> fine = bins;
  fine[3] = 4.0;
  const a::BinCheck ok =
      a::check_weighted_bins(lay(weight, 3, 3, 1).view(), lay(fine, 3, 3, 3).view(), 5);
  CHECK(ok.ok && ok.used == 5);
}

// ---- binning ------------------------------------------------------------------

// P(k) = (k+1) base + 1 + floor((k+1)(rem-1) / q) never decreases and ends
// at the row's count.
TEST(bin_points_rise_to_the_count) {
  for (int64_t c = 1; c <= 300; ++c) {
    for (int64_t q : {1, 2, 3, 5, 7, 10, 64, 299, 300, 301, 1000}) {
      const int64_t base = c / q, rem = c % q;
      int64_t prev = 0;
      bool rising = true;
      for (int64_t kk = 0; kk < q; ++kk) {
        const int64_t p = a::bin_point(kk, base, rem, q);
        rising = rising && p >= prev;
        prev = p;
      }
      CHECK_MSG(rising && prev == c, "c=" << c << " q=" << q << ": last point " << prev);
    }
  }
}

TEST(bin_ranked_rows_hand_worked) {
  struct Case {
    int64_t q;
    std::vector<double> row, want;
  };
  const Case cases[] = {
      // c = 10, q = 3: points 4, 7, 10
      {3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 0, 0, 0, 1, 1, 1, 2, 2, 2}},
      // values that are no ranks: by the same comparison
      // (ten values, the infinities among them: points 4, 7, 10 again)
      {3,
       {0.0, -1.0, -kInf, 4.5, 10.0, 10.5, kInf, kNaN, 7.0, 7.5, 3.0},
       {0, 0, 0, 1, 2, kNaN, kNaN, kNaN, 1, 2, 0}},
      // c = 5, q = 3: points 2, 3, 5
      {3, {5, kNaN, 4, 3, 2, 1}, {2, kNaN, 2, 1, 0, 0}},
      // c = 2, q = 5: points 1, 1, 1, 1, 2
      {5, {2, 1}, {4, 0}},
      // more bins than a row can fill: points found by bisection (c = 3,
      // q = 100: 1 up to k = 48, 2 up to 98, then 3)
      {100, {3, 1, 2}, {99, 0, 49}},
      {1, {3, 1, kNaN, 2}, {0, 0, kNaN, 0}},
      {4, {kNaN, kNaN}, {kNaN, kNaN}},
  };
  for (const Case& c : cases) {
    const int64_t cols = static_cast<int64_t>(c.row.size());
    for (int layout : {0, 1, 2, 3}) {
      const Laid<double> in = lay(c.row, 1, cols, layout);
      Laid<double> out = lay(std::vector<double>(c.row.size(), -5.0), 1, cols, 3 - layout);
      a::bin_ranked_rows(in.view(), c.q, out.out());
      CHECK_MSG(same_cells(out.values(), c.want), "q=" << c.q << " layout " << layout);
    }
  }
}

// Random rows: every layout of the ranks and of the result, rows binned
// across or down the columns, points tabulated or bisected (the same row
// among many NaN cells has the same count), in double and in float.
TEST(bin_ranked_rows_agree_across_layouts_and_paths) {
  Random rng(1);
  const int64_t rows = 40, cols = 60;
  for (int64_t q : {1, 3, 10, 17, 60, 300, 1000}) {
    const std::vector<double> ranks = random_ranks(rng, rows, cols, 5);
    Laid<double> first = lay(std::vector<double>(ranks.size()), rows, cols, 0);
    a::bin_ranked_rows(lay(ranks, rows, cols, 0).view(), q, first.out());
    const std::vector<double> want = first.values();
    for (int layout : {1, 2, 3}) {
      Laid<double> out = lay(std::vector<double>(ranks.size()), rows, cols, (layout + 1) % 4);
      a::bin_ranked_rows(lay(ranks, rows, cols, layout).view(), q, out.out());
      CHECK_MSG(same_cells(out.values(), want), "q=" << q << " layout " << layout);
    }
    // each row alone, padded with q NaN cells (its points tabulated) or not
    // (bisected when q is beyond 4 cols + 64)
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t pad : {int64_t{0}, q}) {
        std::vector<double> row(ranks.begin() + i * cols, ranks.begin() + (i + 1) * cols);
        row.resize(static_cast<size_t>(cols + pad), kNaN);
        Laid<double> out = lay(std::vector<double>(row.size()), 1, cols + pad, 0);
        a::bin_ranked_rows(lay(row, 1, cols + pad, 1).view(), q, out.out());
        const std::vector<double> got = out.values();
        CHECK(same_cells(
            std::vector<double>(got.begin(), got.begin() + cols),
            std::vector<double>(want.begin() + i * cols, want.begin() + (i + 1) * cols)));
      }
    }
    // float ranks (exact below 2^24) give the same bins
    std::vector<float> franks(ranks.begin(), ranks.end());
    Laid<float> fout = lay(std::vector<float>(ranks.size()), rows, cols, 1);
    a::bin_ranked_rows(lay(franks, rows, cols, 2).view(), q, fout.out());
    const std::vector<float> fgot = fout.values();
    CHECK(same_cells(std::vector<double>(fgot.begin(), fgot.end()), want));
  }
}

// A cell's weight over the total of its bin's valid weights on its row,
// summed in column order; cells without a weight or a bin get 0; a zero total
// follows IEEE rules; a bin that no longer checks stops the kernel there.
TEST(bin_weights_hand_worked_and_in_every_layout) {
  const int64_t rows = 3, cols = 4;
  const std::vector<double> weight = {1.0, 2.0,  3.0, kNaN,  //
                                      1.0, -1.0, 2.0, 0.0,   //
                                      0.0, 0.0,  5.0, 1.0};
  const std::vector<double> bins = {0.0, 1.0, 0.0,  0.0,  //
                                    0.0, 0.0, kNaN, 1.0,  //
                                    1.0, 1.0, 2.0,  2.9};
  const std::vector<double> want = {0.25, 1.0,   0.75,      0.0,   //
                                    kInf, -kInf, 0.0,       kNaN,  //
                                    kNaN, kNaN,  5.0 / 6.0, 1.0 / 6.0};
  for (int wl : {0, 1, 2, 3}) {
    for (int bl : {0, 1, 2, 3}) {
      Laid<double> out = lay(std::vector<double>(bins.size(), -5.0), rows, cols, (wl + bl) % 4);
      const a::BinCheck r = a::bin_weight_rows(lay(weight, rows, cols, wl).view(),
                                               lay(bins, rows, cols, bl).view(), 3, out.out());
      CHECK_MSG(r.ok && same_cells(out.values(), want), "layouts " << wl << ", " << bl);
    }
  }
  // column order of the sums, whatever the walk: random rows in float
  Random rng(2);
  const int64_t nr = 30, nc = 50;
  std::vector<float> w(static_cast<size_t>(nr * nc)), b(static_cast<size_t>(nr * nc));
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = rng.below(10) == 0 ? std::numeric_limits<float>::quiet_NaN()
                              : static_cast<float>(rng.uniform(0.0, 1e4));
    b[i] = rng.below(10) == 0 ? std::numeric_limits<float>::quiet_NaN()
                              : static_cast<float>(rng.below(6));
  }
  Laid<float> first = lay(std::vector<float>(w.size()), nr, nc, 0);
  CHECK(a::bin_weight_rows(lay(w, nr, nc, 0).view(), lay(b, nr, nc, 0).view(), 6, first.out()).ok);
  for (int layout : {1, 2, 3}) {
    Laid<float> out = lay(std::vector<float>(w.size()), nr, nc, layout);
    CHECK(a::bin_weight_rows(lay(w, nr, nc, layout).view(), lay(b, nr, nc, layout).view(), 6,
                             out.out())
              .ok);
    CHECK_MSG(same_cells(out.values(), first.values()), "layout " << layout);
  }
  // a bin beyond `used` (changed since its check) stops the kernel there
  for (int layout : {0, 1}) {
    Laid<double> out = lay(std::vector<double>(bins.size()), rows, cols, layout);
    const a::BinCheck r = a::bin_weight_rows(lay(weight, rows, cols, layout).view(),
                                             lay(bins, rows, cols, layout).view(), 2, out.out());
    CHECK(!r.ok && r.row == 2 && r.value == 2.0 && (r.col == 2));
  }
}

// A few bins far up (more than a row's cells could fill) are weighed without a
// table of every bin: the same weights, bit for bit, as the same grouping
// under small bin numbers, in every layout.
TEST(bin_weights_of_far_bins_equal_those_of_near_ones) {
  Random rng(4);
  const int64_t nr = 20, nc = 30;
  const double far[] = {0.0, 1e6, 2147483520.0};  // exact in float too
  std::vector<double> w(static_cast<size_t>(nr * nc)), near(w.size()), away(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = rng.below(10) == 0 ? kNaN : rng.uniform(0.0, 1e4);
    const int64_t k = rng.below(4);
    near[i] = k == 3 ? kNaN : static_cast<double>(k);
    away[i] = k == 3 ? kNaN : far[k];
  }
  Laid<double> want = lay(std::vector<double>(w.size()), nr, nc, 0);
  CHECK(
      a::bin_weight_rows(lay(w, nr, nc, 0).view(), lay(near, nr, nc, 0).view(), 3, want.out()).ok);
  for (int layout : {0, 1, 2, 3}) {
    Laid<double> out = lay(std::vector<double>(w.size(), -5.0), nr, nc, layout);
    CHECK(a::bin_weight_rows(lay(w, nr, nc, layout).view(), lay(away, nr, nc, layout).view(),
                             2147483521, out.out())
              .ok);
    CHECK_MSG(same_cells(out.values(), want.values()), "layout " << layout);
  }
  // a far bin beyond `used` still stops the kernel at its cell
  std::vector<double> wild(away);
  wild[5 * nc + 7] = 2147483521.0;
  w[5 * nc + 7] = 1.0;
  Laid<double> out = lay(std::vector<double>(w.size()), nr, nc, 0);
  const a::BinCheck r = a::bin_weight_rows(lay(w, nr, nc, 0).view(), lay(wild, nr, nc, 0).view(),
                                           2147483521, out.out());
  CHECK(!r.ok && r.row == 5 && r.col == 7);
}

// ---- turnover -------------------------------------------------------------------

// changed / (period * members) per bin and row, NaN before the first row with
// a value, 0 on the first `period` rows from it, NaN for a bin without
// members; cells compared as stored (1.5 after 1.0 changed, NaN before a
// value changed).
TEST(turnover_hand_worked) {
  const int64_t rows = 5, cols = 3, q = 3;
  const std::vector<double> bins = {0.0,  1.0,  0.0,   // row 0: never looked at
                                    kNaN, kNaN, kNaN,  // row 1: no value
                                    0.0,  1.0,  kNaN,  // row 2: the first with one
                                    1.0,  1.0,  0.0,   //
                                    1.5,  0.0,  0.0};
  struct Case {
    int64_t period;
    std::vector<double> want;  // bin-major: bin k on row d at k * rows + d
  };
  const Case cases[] = {
      {1,
       {kNaN, kNaN, 0.0, 1.0, 0.5,  //
        kNaN, kNaN, 0.0, 0.5, 1.0,  //
        kNaN, kNaN, 0.0, kNaN, kNaN}},
      {2,
       {kNaN, kNaN, 0.0, 0.0, 0.5,  //
        kNaN, kNaN, 0.0, 0.0, 0.5,  //
        kNaN, kNaN, 0.0, 0.0, kNaN}},
      {9, {kNaN, kNaN, 0.0, 0.0, 0.0, kNaN, kNaN, 0.0, 0.0, 0.0, kNaN, kNaN, 0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    for (int layout : {0, 1, 2, 3}) {
      const Laid<double> b = lay(bins, rows, cols, layout);
      const int64_t start = a::turnover_start(b.view());
      CHECK(start == 2);
      std::vector<double> res(static_cast<size_t>(q * rows), -5.0);
      const a::BinCheck r = a::quantile_turnovers(b.view(), q, c.period, start, 2, res.data());
      CHECK_MSG(r.ok && same_cells(res, c.want), "period " << c.period << " layout " << layout);
    }
  }
  // no row with a value from row 1 on, and too few rows
  const std::vector<double> empty = {1.0, kNaN, kNaN, kNaN};
  CHECK(a::turnover_start(lay(empty, 2, 2, 0).view()) == 2);
  CHECK(a::turnover_start(lay(empty, 1, 2, 0).view()) == 1);
  // a bin beyond `used` stops the kernel at its cell
  std::vector<double> res(static_cast<size_t>(q * rows));
  const a::BinCheck r =
      a::quantile_turnovers(lay(bins, rows, cols, 0).view(), q, 1, 2, 1, res.data());
  CHECK(!r.ok && r.row == 3 && r.col == 0);
}

TEST(turnover_agrees_across_layouts) {
  Random rng(3);
  const int64_t rows = 60, cols = 45, q = 7;
  std::vector<float> bins(static_cast<size_t>(rows * cols));
  for (float& v : bins) {
    v = rng.below(8) == 0 ? std::numeric_limits<float>::quiet_NaN()
                          : static_cast<float>(rng.below(q)) + (rng.below(5) == 0 ? 0.5f : 0.0f);
  }
  for (int64_t period : {1, 4, 59, 70}) {
    std::vector<float> want;
    for (int layout : {0, 1, 2, 3}) {
      const Laid<float> b = lay(bins, rows, cols, layout);
      std::vector<float> res(static_cast<size_t>(q * rows));
      const int64_t start = a::turnover_start(b.view());
      CHECK(a::quantile_turnovers(b.view(), q, period, start, q, res.data()).ok);
      if (layout == 0) want = res;
      CHECK_MSG(same_cells(res, want), "period " << period << " layout " << layout);
    }
  }
}

// ---- quantile returns ------------------------------------------------------------

// Two instruments that swap bins, held one day: each bin's return is its
// member's growth; row 0 is 0.
TEST(quantile_returns_hand_worked) {
  const int64_t n = 3, m = 2, q = 2;
  const std::vector<double> bins = {kNaN, kNaN, 0.0, 1.0, 1.0, 0.0};
  const std::vector<double> values = {1.0, 1.0, 1.1, 0.9, 1.21, 0.99};
  const std::vector<double> weight = {0.0, 0.0, 2.0, 3.0, 0.5, 4.0};
  const double g1 = 1.1 / 1.0 - 1.0, g2 = 0.9 / 1.0 - 1.0;
  const std::vector<double> equal = {0.0, g1, 0.99 / 0.9 - 1.0,  //
                                     0.0, g2, 1.21 / 1.1 - 1.0};
  const std::vector<double> weighted = {0.0, (2.0 * 1.1) / 1.0 - 1.0, (4.0 * 0.99) / 0.9 - 1.0,  //
                                        0.0, (3.0 * 0.9) / 1.0 - 1.0, (0.5 * 1.21) / 1.1 - 1.0};
  for (int layout : {0, 1, 2, 3}) {
    const Laid<double> b = lay(bins, n, m, layout), v = lay(values, n, m, (layout + 1) % 4),
                       w = lay(weight, n, m, (layout + 2) % 4);
    std::vector<double> res(static_cast<size_t>(q * n), -5.0);
    CHECK(a::quantile_returns(b.view(), v.view(), kEqual, q, 1, 2, res.data()).ok);
    CHECK_MSG(same_cells(res, equal), "equal, layout " << layout);
    const k::View2D<double> wv = w.view();
    CHECK(a::quantile_returns(b.view(), v.view(), &wv, q, 1, 2, res.data()).ok);
    CHECK_MSG(same_cells(res, weighted), "weighted, layout " << layout);
  }
}

// A holding of two days (period 2, phases 0 and 1): a day without a value
// for the bin's member is skipped in the compounding; the phases' returns are
// averaged; a bin without any member is 0.
TEST(quantile_returns_staggered_holdings) {
  const int64_t n = 4, m = 1, q = 2;
  const std::vector<double> bins = {kNaN, 0.0, 0.0, 0.0};
  const std::vector<double> values = {1.0, 2.0, kNaN, 8.0};
  std::vector<double> res(static_cast<size_t>(q * n), -5.0);
  CHECK(a::quantile_returns(lay(bins, n, m, 0).view(), lay(values, n, m, 1).view(), kEqual, q, 2, 1,
                            res.data())
            .ok);
  // phase 0: holding from row 0 covers rows 1, 2 (2/1, no value), then from
  // row 2 (no base) nothing.  Phase 1: holding from row 1 covers rows 2, 3:
  // row 3 is 8 / 2 since the rebalancing row.
  const std::vector<double> want = {0.0, 1.0, 0.0, 3.0, 0.0, 0.0, 0.0, 0.0};
  CHECK_MSG(same_cells(res, want), show(res[1]) << " " << show(res[2]) << " " << show(res[3]));
  // a bin beyond `used` stops the kernel at its cell
  const std::vector<double> two = {kNaN, 0.0, 1.0, 0.0};
  const a::BinCheck r = a::quantile_returns(lay(two, n, m, 0).view(), lay(values, n, m, 0).view(),
                                            kEqual, q, 1, 1, res.data());
  CHECK(!r.ok && r.row == 2 && r.col == 0 && r.value == 1.0);
}

TEST(quantile_returns_agree_across_layouts) {
  Random rng(4);
  const int64_t n = 50, m = 40, q = 5;
  std::vector<float> bins(static_cast<size_t>(n * m)), values(static_cast<size_t>(n * m)),
      weight(static_cast<size_t>(n * m));
  for (int64_t j = 0; j < m; ++j) {
    float v = 1.0f;
    for (int64_t i = 0; i < n; ++i) {
      v *= static_cast<float>(1.0 + 0.02 * rng.normal());
      values[i * m + j] = rng.below(15) == 0 ? std::numeric_limits<float>::quiet_NaN() : v;
      bins[i * m + j] = rng.below(10) == 0 ? std::numeric_limits<float>::quiet_NaN()
                                           : static_cast<float>(rng.below(q));
      weight[i * m + j] = static_cast<float>(rng.uniform(0.0, 0.1));
    }
  }
  for (int64_t period : {1, 3, 60}) {
    for (bool weighted : {false, true}) {
      std::vector<float> want;
      for (int layout : {0, 1, 2, 3}) {
        const Laid<float> b = lay(bins, n, m, layout), v = lay(values, n, m, layout),
                          w = lay(weight, n, m, 3 - layout);
        const k::View2D<float> wv = w.view();
        std::vector<float> res(static_cast<size_t>(q * n));
        CHECK(a::quantile_returns(b.view(), v.view(), weighted ? &wv : nullptr, q, period, q,
                                  res.data())
                  .ok);
        if (layout == 0) want = res;
        CHECK_MSG(same_cells(res, want),
                  "period " << period << " weighted " << weighted << " layout " << layout);
      }
    }
  }
}
