// The row statistics of one cross-section on hand-worked rows: the row driver
// (any input layout, several inputs, any thread count, results column-major),
// scaling, de-meaning, z-scores and group means over the finite cells, the
// last finite row of chosen columns, standardised rows, MAD winsorising (its
// degenerate rows, and every layout to the bit), the regressors of a
// cross-section regression, and the summary of an IC series.  The formulas on
// random data are checked against references by the Python tests
// (tests/zintar, tests/analysis/lib).
#include "check.hpp"
#include "kernels/analysis/regressors.hpp"
#include "kernels/analysis/series_stats.hpp"
#include "kernels/analysis/standardise.hpp"
#include "kernels/analysis/summary_stats.hpp"
#include "kernels/analysis/winsorize.hpp"
#include "kernels/cross_section/row_scaling.hpp"
#include "kernels/cross_section/rows.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace corvel_test;
namespace a = corvel::kernels::analysis;
namespace k = corvel::kernels;
namespace reg = corvel::kernels::regressors;

// ---- the row driver ----------------------------------------------------------------

// A row function sees row r of every input, contiguous, whatever the inputs'
// layouts; its results land column-major; each thread has its own worker.
TEST(rows_driver_hands_contiguous_rows_and_writes_column_major) {
  Random rng(1);
  for (int64_t nrows : {1, 33, 700}) {
    const int64_t ncols = nrows == 700 ? 150 : 21;  // the last large enough for threads
    std::vector<double> a0(static_cast<size_t>(nrows * ncols)), a1(a0.size()), a2(a0.size());
    for (double& v : a0) v = rng.normal();
    // the same values column-major, and reversed in both axes in a strided buffer
    for (int64_t i = 0; i < nrows; ++i) {
      for (int64_t j = 0; j < ncols; ++j) a1[j * nrows + i] = a0[i * ncols + j] * 2.0;
    }
    std::vector<double> big(static_cast<size_t>(nrows * ncols * 3));
    for (int64_t i = 0; i < nrows; ++i) {
      for (int64_t j = 0; j < ncols; ++j)
        big[((nrows - 1 - i) * ncols + (ncols - 1 - j)) * 3] = a0[i * ncols + j] * 3.0;
    }
    const std::vector<k::MatrixView> inputs = {
        {a0.data(), nrows, ncols, ncols, 1},
        {a1.data(), nrows, ncols, 1, nrows},
        {big.data() + (nrows * ncols - 1) * 3, nrows, ncols, -ncols * 3, -3}};
    std::atomic<int> workers{0};
    struct Worker {
      void operator()(int64_t row, const double* const* in, int64_t n, double* out) const {
        for (int64_t j = 0; j < n; ++j)
          out[j] = in[0][j] + 10.0 * in[1][j] + 100.0 * in[2][j] + row;
      }
    };
    std::vector<double> out(a0.size(), -1.0);
    k::for_each_row<double>(inputs, out.data(), [&]() {
      ++workers;
      return Worker{};
    });
    bool ok = true;
    for (int64_t i = 0; i < nrows; ++i) {
      for (int64_t j = 0; j < ncols; ++j) {
        const double v = a0[i * ncols + j];
        ok = ok && same(out[j * nrows + i], v + 10.0 * (v * 2.0) + 100.0 * (v * 3.0) + i);
      }
    }
    CHECK_MSG(ok && workers >= 1, "rows " << nrows);
    // results of another type: one byte per cell
    std::vector<uint8_t> flags(a0.size(), 7);
    k::for_each_row<uint8_t>(std::vector<k::MatrixView>{inputs[1]}, flags.data(), [] {
      return [](int64_t, const double* const* in, int64_t n, uint8_t* o) {
        for (int64_t j = 0; j < n; ++j) o[j] = in[0][j] > 0.0 ? 1 : 0;
      };
    });
    bool flags_ok = true;
    for (int64_t i = 0; i < nrows; ++i) {
      for (int64_t j = 0; j < ncols; ++j)
        flags_ok = flags_ok && flags[j * nrows + i] == (a0[i * ncols + j] > 0.0 ? 1 : 0);
    }
    CHECK_MSG(flags_ok, "rows " << nrows);
  }
  // no input, no rows: nothing is called
  double untouched = -1.0;
  k::for_each_row<double>(std::vector<k::MatrixView>{}, &untouched, [] {
    return [](int64_t, const double* const*, int64_t, double* o) { o[0] = 1.0; };
  });
  k::for_each_row<double>(std::vector<k::MatrixView>{{&untouched, 0, 5, 5, 1}}, &untouched, [] {
    return [](int64_t, const double* const*, int64_t, double* o) { o[0] = 1.0; };
  });
  CHECK(untouched == -1.0);
}

// ---- scaling, de-meaning, z-scores and group means -------------------------------

TEST(row_statistics_over_the_finite_cells) {
  k::ScaleRow scale;
  scale.to = 2.0;
  CHECK(same_cells(row_of(scale, {1.0, -3.0, kNaN, kInf, 0.0}), {0.5, -1.5, kNaN, kInf, 0.0}));
  CHECK(same_cells(row_of(scale, {kNaN, -kInf}), {kNaN, -kInf}));  // a total of 0
  k::DemeanRow demean;
  CHECK(same_cells(row_of(demean, {1.0, 2.0, 6.0, kNaN, -kInf}), {-2.0, -1.0, 3.0, kNaN, -kInf}));
  // equal values: exactly that value as the mean (their plain mean does not
  // round back to it)
  CHECK(same_cells(row_of(demean, {0.7, 0.7, 0.7, kInf}), {0.0, 0.0, 0.0, kInf}));
  k::ZscoreRow z;
  CHECK(same_cells(row_of(z, {1.0, 2.0, 3.0, kNaN, kInf}), {-1.0, 0.0, 1.0, kNaN, kInf}));
  const std::vector<double> flat = row_of(z, {0.7, 0.7, 0.7});
  CHECK(std::isnan(flat[0]) && std::isnan(flat[2]));
  CHECK(std::isnan(row_of(z, {4.0, kNaN})[0]));  // one finite cell: no deviation
}

TEST(group_means_neutralise_and_fill_rows) {
  const int64_t codes[] = {0, 1, 0, 2, 1, 0};
  std::atomic<unsigned char> empty[3];
  for (auto& e : empty) e.store(0);
  k::GroupMeanRow g;
  g.codes = codes;
  g.ngroups = 3;
  g.empty_groups = empty;
  const std::vector<double> x = {1.0, 10.0, 3.0, kNaN, kInf, 8.0};
  CHECK(same_cells(row_of(g, x), {-3.0, 0.0, -1.0, kNaN, kNaN, 4.0}));
  CHECK(empty[0] == 0 && empty[1] == 0 && empty[2] == 1);  // group 2's one cell is missing
  g.fill = true;
  CHECK(same_cells(row_of(g, x), {1.0, 10.0, 3.0, kNaN, 10.0, 8.0}));
  g.empty_groups = nullptr;
  const std::vector<double> y = {0.7, kNaN, 0.7, 2.0, kNaN, 0.7};
  CHECK(same_cells(row_of(g, y), {0.7, kNaN, 0.7, 2.0, kNaN, 0.7}));
  g.fill = false;
  CHECK(same_cells(row_of(g, y), {0.0, kNaN, 0.0, 0.0, kNaN, 0.0}));
}

TEST(last_finite_row_of_chosen_columns) {
  // 4 dates x 4 columns, column-major as a frame's values; an infinite cell
  // is no value
  const std::vector<double> x = {1.0,  2.0,  kNaN, kNaN,  // ends on row 1
                                 kNaN, kNaN, kNaN, kNaN,  // no value
                                 3.0,  kNaN, 4.0,  kInf,  // ends on row 2
                                 kNaN, kNaN, kNaN, 5.0};  // ends on the last row
  k::View2D<double> v{x.data(), 4, 4, 1, 4};
  const int64_t cols[] = {3, 0, 2, 1, 0};
  int64_t out[5] = {9, 9, 9, 9, 9};
  k::last_finite_rows(v, cols, 5, out);
  CHECK(out[0] == 3 && out[1] == 1 && out[2] == 2 && out[3] == -1 && out[4] == 1);
  // the same matrix row-major: strides swapped, transposed reading
  k::View2D<double> t{x.data(), 4, 4, 4, 1};
  k::last_finite_rows(t, cols, 5, out);
  CHECK(out[0] == 3 && out[1] == 2 && out[2] == 2 && out[3] == 0 && out[4] == 2);
}

// ---- standardised rows ------------------------------------------------------------

TEST(standardise_rows_hand_worked) {
  struct Case {
    std::vector<double> row, want;
  };
  const Case cases[] = {
      {{1.0, 2.0, 3.0, kNaN}, {-1.0, 0.0, 1.0, kNaN}},
      {{5.0, kNaN}, {kNaN, kNaN}},            // one cell: 0 / 0
      {{0.7, 0.7, 0.7}, {kNaN, kNaN, kNaN}},  // all equal: 0 / 0
      {{kNaN, kNaN}, {kNaN, kNaN}},
      // squares that underflow: the deviations are taken near 1 instead
      {{1e-200, 2e-200}, {-std::sqrt(0.5), std::sqrt(0.5)}},
  };
  for (const Case& c : cases) {
    const int64_t m = static_cast<int64_t>(c.row.size());
    std::vector<double> out(c.row.size(), -1.0);
    a::standardise_rows(k::View2D<double>{c.row.data(), 1, m, m, 1}, out.data());
    CHECK_MSG(same_cells(out, c.want), show(c.row[0]) << ": " << show(out[0]));
  }
  // float rows: computed in double, each z rounded once; rows read with any strides
  const std::vector<float> f = {1.0f, 4.0f, 2.0f, 2.5f, 9.0f, 1.0f};  // column-major 2 x 3
  std::vector<float> out(6);
  a::standardise_rows(k::View2D<float>{f.data(), 2, 3, 1, 2}, out.data());
  const double mean = (1.0 + 2.0 + 9.0) / 3.0;
  const double sd = std::sqrt(
      ((1.0 - mean) * (1.0 - mean) + (2.0 - mean) * (2.0 - mean) + (9.0 - mean) * (9.0 - mean)) /
      2.0);
  CHECK(out[0] == static_cast<float>((1.0 - mean) / sd) &&
        out[2] == static_cast<float>((9.0 - mean) / sd));
}

// ---- MAD winsorising --------------------------------------------------------------------

TEST(winsorize_rows_hand_worked_and_degenerate) {
  struct Case {
    const char* what;
    double n;
    std::vector<double> row, want;
  };
  const Case cases[] = {
      {"odd count", 1.0, {1.0, 2.0, 3.0, 4.0, 100.0}, {2.0, 2.0, 3.0, 4.0, 4.0}},
      {"wider bounds", 2.0, {1.0, 2.0, 3.0, 4.0, 100.0}, {1.0, 2.0, 3.0, 4.0, 5.0}},
      {"even count", 1.0, {1.0, 2.0, 3.0, 10.0}, {1.5, 2.0, 3.0, 3.5}},
      {"missing cells",
       1.0,
       {kNaN, 1.0, 2.0, kNaN, 3.0, 4.0, 100.0},
       {kNaN, 2.0, 2.0, kNaN, 3.0, 4.0, 4.0}},
      {"more than half equal: MAD 0", 3.0, {5.0, 5.0, 5.0, 1.0, 9.0}, {5.0, 5.0, 5.0, 5.0, 5.0}},
      {"negative n: lower tested first",
       -1.0,
       {1.0, 2.0, 3.0, 4.0, 100.0},
       {4.0, 4.0, 4.0, 2.0, 2.0}},
      {"n NaN: no clipping", kNaN, {1.0, 2.0, 100.0}, {1.0, 2.0, 100.0}},
      {"the median infinite: no clipping", 1.0, {1.0, kInf, kInf}, {1.0, kInf, kInf}},
      {"middle values of both signs' infinity", 1.0, {-kInf, kInf}, {kNaN, kNaN}},
      {"no value", 1.0, {kNaN, kNaN}, {kNaN, kNaN}},
      {"one value", 1.0, {-2.5}, {-2.5}},
  };
  std::vector<double> scratch(16);
  for (const Case& c : cases) {
    const int64_t m = static_cast<int64_t>(c.row.size());
    std::vector<double> out(c.row.size(), -1.0);
    a::winsorize_mad_rows(k::View2D<double>{c.row.data(), 1, m, m, 1}, c.n,
                          k::MutableView2D<double>{{out.data(), 1, m, m, 1}}, scratch.data());
    CHECK_MSG(same_cells(out, c.want), c.what << ": " << show(out[0]) << " " << show(out.back()));
  }
  // a float row: deviations rounded to float before their median, bounds
  // stored rounded to float, other values unchanged
  const std::vector<float> f = {0.1f, 0.2f, 0.3f, 0.4f, 7.0f};
  std::vector<float> fo(5);
  a::winsorize_mad_rows(k::View2D<float>{f.data(), 1, 5, 5, 1}, 1.0,
                        k::MutableView2D<float>{{fo.data(), 1, 5, 5, 1}}, scratch.data());
  const double med = static_cast<double>(0.3f);
  const double mad =
      static_cast<double>(static_cast<float>(std::fabs(static_cast<double>(0.2f) - med)));
  CHECK(fo[0] == static_cast<float>(med - mad) && fo[1] == 0.2f &&
        fo[4] == static_cast<float>(med + mad));
}

// Rows walked across (row-major) or copied in blocks down the columns
// (column-major, more rows than one block) give the same values to the bit.
TEST(winsorize_rows_agree_across_layouts) {
  Random rng(2);
  const int64_t rows = 70, cols = 33;
  std::vector<double> v(static_cast<size_t>(rows * cols));
  for (double& x : v) {
    const int64_t pick = rng.below(12);
    x = pick == 0 ? kNaN : pick == 1 ? 5.0 : std::exp(2.0 * rng.normal());
  }
  std::vector<double> cm(v.size());
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) cm[j * rows + i] = v[i * cols + j];
  }
  std::vector<double> scratch(static_cast<size_t>(cols));
  std::vector<double> want(v.size()), got(v.size()), rev(v.size());
  a::winsorize_mad_rows(k::View2D<double>{v.data(), rows, cols, cols, 1}, 2.5,
                        k::MutableView2D<double>{{want.data(), rows, cols, cols, 1}},
                        scratch.data());
  a::winsorize_mad_rows(k::View2D<double>{cm.data(), rows, cols, 1, rows}, 2.5,
                        k::MutableView2D<double>{{got.data(), rows, cols, 1, rows}},
                        scratch.data());
  a::winsorize_mad_rows(k::View2D<double>{v.data() + rows * cols - 1, rows, cols, -cols, -1}, 2.5,
                        k::MutableView2D<double>{{rev.data(), rows, cols, cols, 1}},
                        scratch.data());
  bool ok = true;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      ok = ok && same(got[j * rows + i], want[i * cols + j]);
      ok = ok && same(rev[i * cols + j], want[(rows - 1 - i) * cols + (cols - 1 - j)]);
    }
  }
  CHECK(ok);
}

// ---- order statistics of a series ----------------------------------------------------

// Medians, deviations, percentiles and clipping over the non-missing values,
// read with a stride; the percentiles are numpy's nanpercentile (the values
// below are its answers), infinities included.
TEST(series_order_statistics_hand_worked) {
  namespace ss = k::series_stats;
  std::vector<double> scratch;
  // the values 3, 1, 4, 1, 5, 9, 2, 6 at every other position, a NaN among them
  const double x[] = {3, -1, kNaN, -1, 1, -1, 4, -1, 1, -1, 5, -1, 9, -1, 2, -1, 6};
  CHECK(ss::count(x, 9, 2) == 8 && ss::median(x, 9, 2, scratch) == 3.5);
  CHECK(ss::mad(x, 9, 2, 3.5, scratch) == 2.0 && std::isnan(ss::mad(x, 9, 2, kNaN, scratch)));
  CHECK(std::isnan(ss::median(x, -3, 2, scratch)) && std::isnan(ss::mad(x, 0, 1, 1.0, scratch)));
  const double inf_mid[] = {1.0, kInf, -kInf, 2.0};
  CHECK(ss::median(inf_mid, 4, 1, scratch) == 1.5);
  const double opposite[] = {-kInf, kInf};
  CHECK(std::isnan(ss::median(opposite, 2, 1, scratch)));
  struct Pct {
    std::vector<double> v, q, want;
  };
  const Pct pct[] = {
      {{3, kNaN, 1, 4, 1, 5, 9, 2, 6},
       {0.0, 0.1, 0.25, 0.5, 0.9, 1.0, -0.1, 1.5},
       {1.0, 1.0, 1.75, 3.5, 6.8999999999999995, 9.0, kNaN, kNaN}},
      {{1, kInf, 2}, {0.0, 0.5, 0.75, 1.0}, {1.0, kNaN, kNaN, kNaN}},
      {{-kInf, 1, kInf}, {0.0, 0.25, 0.5, 1.0}, {kNaN, -kInf, kNaN, kNaN}},
      {{7.5}, {0.0, 0.5, 1.0}, {7.5, 7.5, 7.5}},
      {{0.1, 0.2, 0.7}, {0.5, 0.45, 0.55}, {0.2, 0.19, 0.25000000000000006}},
      {{kNaN}, {0.5}, {kNaN}},
  };
  for (const Pct& p : pct) {
    std::vector<double> out(p.q.size(), -1.0);
    ss::percentiles(p.v.data(), static_cast<int64_t>(p.v.size()), 1, p.q.data(),
                    static_cast<int64_t>(p.q.size()), out.data(), scratch);
    CHECK_MSG(same_cells(out, p.want), show(p.v[0]) << ": " << show(out[0]) << " " << show(out[1]));
  }
  // clipping: NaN stays, a NaN bound clips nothing on its side, bounds swapped
  const double c[] = {-5.0, 0.5, kNaN, 7.0};
  double out[4];
  ss::clip(c, 4, 1, 0.0, 1.0, out);
  CHECK(same_cells(std::vector<double>(out, out + 4), {0.0, 0.5, kNaN, 1.0}));
  ss::clip(c, 4, 1, 1.0, 0.0, out);
  CHECK(same_cells(std::vector<double>(out, out + 4), {0.0, 0.5, kNaN, 1.0}));
  ss::clip(c, 4, 1, kNaN, 1.0, out);
  CHECK(same_cells(std::vector<double>(out, out + 4), {-5.0, 0.5, kNaN, 1.0}));
  ss::clip(c + 3, 2, -3, 0.0, kNaN, out);  // reversed, every third value: 7, -5
  CHECK(out[0] == 7.0 && out[1] == 0.0);
}

// ---- regressors -----------------------------------------------------------------------

TEST(regressors_of_a_cross_section_regression) {
  const double x[] = {std::exp(1.0), 0.0, -1.0, kInf, kNaN, 1e-320, 1.0};
  double out[7];
  reg::log_or_missing(x, 7, out);
  CHECK(same_cells(std::vector<double>(out, out + 7),
                   {std::log(std::exp(1.0)), kNaN, kNaN, kNaN, kNaN, std::log(1e-320), 0.0}));
  const double y[] = {1.0, kInf, kNaN, -kInf, -0.0};
  double fin[5];
  CHECK(reg::finite_or_missing(y, 5, fin));
  CHECK(same_cells(std::vector<double>(fin, fin + 5), {1.0, kNaN, kNaN, kNaN, -0.0}));
  CHECK(!reg::finite_or_missing(y, 1, fin));
  // usable rows: y and every column finite
  const double yy[] = {1.0, 2.0, kNaN, 4.0, 5.0};
  const double c1[] = {1.0, kInf, 3.0, 4.0, 5.0}, c2[] = {1.0, 2.0, 3.0, kNaN, 5.0};
  std::vector<char> ok;
  reg::usable_rows(yy, 5, {c1, c2}, ok);
  CHECK((ok == std::vector<char>{1, 0, 0, 0, 1}));
  // groups with a usable row, and their dummy columns in group order
  const int64_t codes[] = {2, 0, 2, -1, 3};
  const std::vector<char> keep = reg::groups_in_fit(codes, 5, 4, ok);
  CHECK((keep == std::vector<char>{0, 0, 1, 1}));
  std::vector<char> all_ok(5, 1);
  const std::vector<char> keep_all = reg::groups_in_fit(codes, 5, 4, all_ok);
  CHECK((keep_all == std::vector<char>{1, 0, 1, 1}));
  std::vector<double> dummies(15, -1.0);
  reg::dummy_columns(codes, 5, keep_all, dummies.data());
  CHECK((dummies == std::vector<double>{0, 1, 0, 0, 0,     // group 0
                                        1, 0, 1, 0, 0,     // group 2
                                        0, 0, 0, 0, 1}));  // group 3
  CHECK(reg::groups_in_fit(codes, 5, 0, ok).empty());
}

// ---- the IC summary --------------------------------------------------------------------

TEST(summary_of_an_ic_series_hand_worked) {
  // four evenly spaced ICs: mean 0.25, skewness 0, excess kurtosis -1.36
  const double ic[] = {0.1, 0.2, 0.3, 0.4};
  const double p[] = {0.001, 0.5, 0.009, 0.02};
  const a::IcSummary s = a::summarize_ic(ic, p, 4);
  const double sd = std::sqrt(0.05 / 3.0);
  CHECK(std::fabs(s.mean - 0.25) <= 1e-16 && std::fabs(s.std - sd) <= 1e-16);
  CHECK(s.positive == 4 && s.negative == 0);
  CHECK(s.significance == 0.5 && s.sig_positive == 0.5 && s.sig_negative == 0.0);
  const double t = s.mean / (s.std / 2.0);
  CHECK(std::fabs(s.t_stat - t) <= 1e-14 * t);
  // Student's t with 3 degrees of freedom in closed form
  const double u = t / std::sqrt(3.0);
  const double want_p = 1.0 - 2.0 / 3.14159265358979323846 * (std::atan(u) + u / (1.0 + u * u));
  CHECK_MSG(std::fabs(s.p_value - want_p) <= 1e-12 * want_p, show(s.p_value)
                                                                 << ", want " << show(want_p));
  CHECK(std::fabs(s.skew) <= 1e-13 && std::fabs(s.kurtosis + 1.36) <= 1e-13);
  CHECK(std::fabs(s.ir - s.mean / s.std) == 0.0);
  // a missing IC: mean and deviation over the rest, the test statistics NaN
  const double gap[] = {0.1, kNaN, -0.3, 0.2};
  const a::IcSummary g = a::summarize_ic(gap, p, 4);
  CHECK(std::fabs(g.mean - 0.0) <= 1e-16 && g.positive == 2 && g.negative == 1);
  CHECK(std::isnan(g.t_stat) && std::isnan(g.p_value) && std::isnan(g.skew) &&
        std::isnan(g.kurtosis));
  // equal ICs: the spread lost, no skewness or kurtosis
  const double flat[] = {0.05, 0.05, 0.05};
  const a::IcSummary f = a::summarize_ic(flat, p, 3);
  CHECK(f.mean == 0.05 && f.std == 0.0 && std::isnan(f.skew) && std::isnan(f.kurtosis));
  // no IC at all
  const a::IcSummary none = a::summarize_ic(ic, p, 0);
  CHECK(std::isnan(none.mean) && std::isnan(none.significance) && none.positive == 0);
  // standardising a cross-section and the mean of a complete run
  const double xs[] = {1.0, 2.0, 3.0, kNaN};
  double z[4];
  a::normalize(xs, 4, z);
  CHECK(same_cells(std::vector<double>(z, z + 4), {-1.0, 0.0, 1.0, kNaN}));
  const double eq[] = {0.3, kNaN, 0.3};
  a::normalize(eq, 3, z);
  CHECK(same_cells(std::vector<double>(z, z + 3), {0.0, kNaN, 0.0}));
  a::normalize(xs + 1, 1, z);
  CHECK(std::isnan(z[0]));
  CHECK(a::complete_mean(xs, 3) == 2.0 && std::isnan(a::complete_mean(xs, 4)) &&
        std::isnan(a::complete_mean(xs, 0)));
}

TEST(summary_of_an_ic_series_leaving_missing_dates_out) {
  // the dates of a missing IC, or marked, are left out of all but the share
  // of p < 0.01, which counts every date
  const double ic[] = {0.1, kNaN, 0.2, -0.3, 0.4, 0.3};
  const double p[] = {0.001, 0.002, 0.5, 0.009, 0.02, 0.003};
  const uint8_t skip[] = {0, 0, 0, 0, 0, 1};
  const a::IcSummary d = a::summarize_ic(ic, p, 6, a::MissingIc::kDrop, skip);
  const double kept_ic[] = {0.1, 0.2, -0.3, 0.4};
  const double kept_p[] = {0.001, 0.5, 0.009, 0.02};
  const a::IcSummary k = a::summarize_ic(kept_ic, kept_p, 4);
  for (size_t j = 0; j < a::IcSummary::kNames.size(); ++j) {
    if (j == 4) continue;  // the share of significant dates
    CHECK_MSG(d.values()[j] == k.values()[j], a::IcSummary::kNames[j] << ": " << show(d.values()[j])
                                                                      << ", want "
                                                                      << show(k.values()[j]));
  }
  CHECK(d.significance == 4.0 / 6.0 && k.significance == 0.5);
  CHECK(d.positive == 3 && d.negative == 1 && d.sig_positive == 0.25 && d.sig_negative == 0.25);
  CHECK(!std::isnan(d.t_stat) && !std::isnan(d.skew));
  // every date left out: nothing but the share of significant dates
  const double none_ic[] = {kNaN, kNaN};
  const a::IcSummary e = a::summarize_ic(none_ic, p, 2, a::MissingIc::kDrop);
  CHECK(std::isnan(e.mean) && std::isnan(e.sig_positive) && e.significance == 1.0);
  CHECK(e.positive == 0 && std::isnan(e.t_stat));
}
