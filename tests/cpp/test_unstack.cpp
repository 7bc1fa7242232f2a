// Long rows into wide matrices against a plain unstack (a map from each pair
// of codes to its row's values): several chunks and fields, both layouts,
// every thread count, rows left out by -1, axes keeping unused codes or in a
// given order, repeated cells refused or the last row winning, codes outside
// their range, and the way back.  Then the market-data layer over it (the wide
// plan, row ids to positions) and the day-set answers.
#include "check.hpp"
#include "kernels/common/unstack.hpp"
#include "kernels/market/days.hpp"
#include "kernels/market/wide.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

using namespace corvel_test;
namespace k = corvel::kernels;
namespace m = corvel::kernels::market;

namespace {

// Long rows: codes and values per field, split in chunks.
struct Long {
  std::vector<std::vector<int64_t>> row, col;
  std::vector<std::vector<std::vector<double>>> values;  // chunk, field, row
  std::vector<k::CodedRows<int64_t>> chunks() const {
    std::vector<k::CodedRows<int64_t>> out;
    for (size_t c = 0; c < row.size(); ++c) {
      k::CodedRows<int64_t> ch{
          row[c].data(), col[c].data(), static_cast<int64_t>(row[c].size()), {}};
      for (const auto& f : values[c]) ch.values.push_back(f.data());
      out.push_back(ch);
    }
    return out;
  }
};

// Distinct (row, col) pairs from [rlo, rhi] x [clo, chi] (some codes never
// used), in random order, in chunks of the given sizes; `skipped` rows get
// column code -1.
Long random_long(Random& rng, int64_t rlo, int64_t rhi, int64_t clo, int64_t chi,
                 const std::vector<int64_t>& sizes, int64_t fields, int64_t skipped) {
  std::set<std::pair<int64_t, int64_t>> seen;
  Long l;
  for (int64_t size : sizes) {
    l.row.emplace_back();
    l.col.emplace_back();
    l.values.emplace_back(static_cast<size_t>(fields));
    for (int64_t i = 0; i < size; ++i) {
      int64_t r, c;
      do {
        r = rlo + rng.below(rhi - rlo + 1);
        c = clo + rng.below(chi - clo + 1);
        if (((r % 7) + 7) % 7 == 3) r = r > rlo ? r - 1 : r + 1;  // codes 7k + 3 stay unused
      } while (!seen.insert({r, c}).second);
      l.row.back().push_back(r);
      l.col.back().push_back(c);
      for (int64_t f = 0; f < fields; ++f) l.values.back()[f].push_back(rng.normal() + 10.0 * f);
    }
  }
  for (int64_t s = 0; s < skipped; ++s) {
    l.row[0].push_back(rlo + rng.below(rhi - rlo + 1));
    l.col[0].push_back(-1);
    for (auto& f : l.values[0]) f.push_back(99.0);
  }
  return l;
}

// The plain unstack: the used codes of each axis ascending, or the listed
// ones, and every cell from the map of pairs (the last row of a pair wins).
struct Plain {
  std::vector<int64_t> rows, cols;
  std::vector<std::vector<double>> cells;  // field, row-major
};
Plain plain_unstack(const Long& l, int64_t fields, bool skip_cols,
                    const std::vector<int64_t>* all_rows, double fill) {
  std::map<std::pair<int64_t, int64_t>, std::vector<double>> pairs;
  std::set<int64_t> rows, cols;
  for (size_t c = 0; c < l.row.size(); ++c) {
    for (size_t i = 0; i < l.row[c].size(); ++i) {
      if (skip_cols && l.col[c][i] == -1) continue;
      std::vector<double> v;
      for (int64_t f = 0; f < fields; ++f) v.push_back(l.values[c][f][i]);
      pairs[{l.row[c][i], l.col[c][i]}] = v;
      rows.insert(l.row[c][i]);
      cols.insert(l.col[c][i]);
    }
  }
  Plain p;
  p.rows = all_rows != nullptr ? *all_rows : std::vector<int64_t>(rows.begin(), rows.end());
  p.cols.assign(cols.begin(), cols.end());
  p.cells.assign(static_cast<size_t>(fields),
                 std::vector<double>(p.rows.size() * p.cols.size(), fill));
  for (size_t i = 0; i < p.rows.size(); ++i) {
    for (size_t j = 0; j < p.cols.size(); ++j) {
      const auto it = pairs.find({p.rows[i], p.cols[j]});
      if (it == pairs.end()) continue;
      for (int64_t f = 0; f < fields; ++f) p.cells[f][i * p.cols.size() + j] = it->second[f];
    }
  }
  return p;
}

// The outputs of an unstack (nrows x ncols each), read back row-major.
std::vector<std::vector<double>> scatter_all(const k::Unstack& u, const Long& l, int64_t fields,
                                             double fill, int threads, bool* ok,
                                             k::Repeats repeats = k::Repeats::kRefuse) {
  const int64_t nr = u.nrows(), nc = u.ncols();
  std::vector<std::vector<double>> outs(static_cast<size_t>(fields),
                                        std::vector<double>(static_cast<size_t>(nr * nc), -777.0));
  std::vector<double*> ptrs;
  for (auto& o : outs) ptrs.push_back(o.data());
  *ok = u.scatter(l.chunks(), ptrs, fill, threads, repeats);
  std::vector<std::vector<double>> rm(static_cast<size_t>(fields),
                                      std::vector<double>(static_cast<size_t>(nr * nc)));
  for (int64_t f = 0; f < fields; ++f) {
    for (int64_t i = 0; i < nr; ++i) {
      for (int64_t j = 0; j < nc; ++j)
        rm[f][i * nc + j] = outs[f][i * u.row_stride() + j * u.col_stride()];
    }
  }
  return rm;
}

}  // namespace

// Several chunks (one longer than a thread's piece of rows), one and three
// fields, both layouts, any number of threads: what the plain unstack gives,
// the codes of each axis those used, ascending; rows at column -1 left out.
TEST(unstack_matches_the_plain_unstack) {
  Random rng(1);
  for (int64_t fields : {1, 3}) {
    // one chunk longer than a thread's piece of rows (2^16) for one field
    const int64_t first = fields == 1 ? 66000 : 3000;
    const Long l = random_long(rng, -50, 400, 10, 299, {first, 13, 0, 2500}, fields, 40);
    const Plain want = plain_unstack(l, fields, true, nullptr, kNaN);
    for (bool row_major : {false, true}) {
      for (int threads : {1, 8}) {
        k::Unstack u;
        u.rows = k::UnstackAxis::range(-50, 400);
        u.cols = k::UnstackAxis::range(10, 299);
        u.cols.skip_missing = true;
        u.row_major = row_major;
        CHECK(u.plan(l.chunks(), threads));
        CHECK(u.rows.codes == want.rows && u.cols.codes == want.cols);
        bool ok = false;
        const auto got = scatter_all(u, l, fields, kNaN, threads, &ok);
        CHECK(ok);
        for (int64_t f = 0; f < fields; ++f) {
          CHECK_MSG(same_cells(got[f], want.cells[f]), "fields " << fields << " row_major "
                                                                 << row_major << " threads "
                                                                 << threads << " field " << f);
        }
      }
    }
  }
}

// An axis keeping its unused codes has a position for every code of its
// range; one in a given order numbers its codes in that order.
TEST(unstack_axes_keep_unused_codes_and_follow_an_order) {
  Random rng(2);
  const Long l = random_long(rng, 0, 30, 0, 9, {120}, 1, 0);
  std::vector<int64_t> every;
  for (int64_t c = 0; c <= 30; ++c) every.push_back(c);
  {
    k::Unstack u;
    u.rows = k::UnstackAxis::range(0, 30);
    u.rows.keep_unused = true;
    u.cols = k::UnstackAxis::range(0, 9);
    CHECK(u.plan(l.chunks(), 2));
    CHECK(u.rows.codes == every);
    bool ok = false;
    const auto got = scatter_all(u, l, 1, -1.5, 2, &ok);
    CHECK(ok && same_cells(got[0], plain_unstack(l, 1, false, &every, -1.5).cells[0]));
  }
  {
    // the rows in reverse: order[k] is the k-th code - lo
    std::vector<int64_t> order;
    for (int64_t c = 30; c >= 0; --c) order.push_back(c);
    k::Unstack u;
    u.rows = k::UnstackAxis::range(0, 30);
    u.rows.order = order.data();
    u.cols = k::UnstackAxis::range(0, 9);
    CHECK(u.plan(l.chunks(), 1));
    const Plain want = plain_unstack(l, 1, false, &u.rows.codes, kNaN);
    CHECK(u.rows.codes.size() == std::set<int64_t>(l.row[0].begin(), l.row[0].end()).size());
    CHECK(std::is_sorted(u.rows.codes.rbegin(), u.rows.codes.rend()));
    bool ok = false;
    CHECK(same_cells(scatter_all(u, l, 1, kNaN, 1, &ok)[0], want.cells[0]) && ok);
  }
  // an order that is no permutation of the range is refused
  for (const std::vector<int64_t>& bad : {std::vector<int64_t>{0, 1, 1}, {0, 1, 3}, {2, -1, 0}}) {
    const std::vector<int64_t> rows = {0, 1, 2}, cols = {0, 0, 0};
    const std::vector<double> v = {1.0, 2.0, 3.0};
    std::vector<k::CodedRows<int64_t>> chunks = {{rows.data(), cols.data(), 3, {v.data()}}};
    k::Unstack u;
    u.rows = k::UnstackAxis::range(0, 2);
    u.rows.order = bad.data();
    u.cols = k::UnstackAxis::range(0, 0);
    CHECK(!u.plan(chunks, 1));
  }
}

TEST(unstack_refuses_codes_outside_their_range_and_repeated_cells) {
  const std::vector<int64_t> rows = {0, 1, 2, 1}, cols = {5, 5, 6, 5};
  const std::vector<double> v = {1.0, 2.0, 3.0, 4.0};
  const std::vector<k::CodedRows<int64_t>> chunks = {{rows.data(), cols.data(), 4, {v.data()}}};
  struct Range {
    int64_t rlo, rhi, clo, chi;
    bool skip;
    bool planned;
  };
  const Range ranges[] = {
      {0, 2, 5, 6, false, true},  {0, 1, 5, 6, false, false}, {0, 2, 6, 6, false, false},
      {1, 2, 5, 6, false, false}, {0, 2, 5, 3, false, false},  // hi below lo - 1
  };
  for (const Range& r : ranges) {
    k::Unstack u;
    u.rows = k::UnstackAxis::range(r.rlo, r.rhi);
    u.cols = k::UnstackAxis::range(r.clo, r.chi);
    CHECK(u.plan(chunks, 2) == r.planned);
  }
  // -1 is out of range unless the axis skips it
  const std::vector<int64_t> gap_cols = {5, -1, 6, 5};
  const std::vector<k::CodedRows<int64_t>> gap = {{rows.data(), gap_cols.data(), 4, {v.data()}}};
  for (bool skip : {false, true}) {
    k::Unstack u;
    u.rows = k::UnstackAxis::range(0, 2);
    u.cols = k::UnstackAxis::range(5, 6);
    u.cols.skip_missing = skip;
    CHECK(u.plan(gap, 1) == skip);
  }
  // rows 1 and 3 fall in one cell: refused on any number of threads, or the
  // later one kept
  for (int threads : {1, 4}) {
    k::Unstack u;
    u.rows = k::UnstackAxis::range(0, 2);
    u.cols = k::UnstackAxis::range(5, 6);
    CHECK(u.plan(chunks, threads));
    std::vector<double> out(6, -1.0);
    CHECK(!u.scatter(chunks, std::vector<double*>{out.data()}, kNaN, threads));
    CHECK(
        u.scatter(chunks, std::vector<double*>{out.data()}, kNaN, threads, k::Repeats::kLastWins));
    CHECK(out[u.cell(1, 5)] == 4.0 && out[u.cell(0, 5)] == 1.0 && out[u.cell(2, 6)] == 3.0);
    CHECK(std::isnan(out[u.cell(0, 6)]) && std::isnan(out[u.cell(1, 6)]) &&
          std::isnan(out[u.cell(2, 5)]));
  }
}

// The way back: each pair's value from its cell, `missing` for a pair
// without one; no rows at all give an empty result.
TEST(unstack_takes_values_back_by_their_cells) {
  Random rng(3);
  const Long l = random_long(rng, 0, 40, 100, 140, {300}, 1, 0);
  k::Unstack u;
  u.rows = k::UnstackAxis::range(0, 40);
  u.cols = k::UnstackAxis::range(100, 140);
  u.row_major = true;
  CHECK(u.plan(l.chunks(), 1));
  std::vector<double> wide(static_cast<size_t>(u.nrows() * u.ncols()));
  CHECK(u.scatter(l.chunks(), std::vector<double*>{wide.data()}, kNaN, 1));
  std::vector<int64_t> row = l.row[0], col = l.col[0];
  row.push_back(3);  // never used: no position
  col.push_back(100);
  row.push_back(0);
  col.push_back(999);  // outside the range
  std::vector<double> back(row.size());
  u.take(row.data(), col.data(), static_cast<int64_t>(row.size()), wide.data(), -5.0, back.data());
  for (size_t i = 0; i < l.row[0].size(); ++i) CHECK(same(back[i], l.values[0][0][i]));
  CHECK(back[back.size() - 2] == -5.0 && back.back() == -5.0);
  // no rows
  k::Unstack empty;
  empty.rows = k::UnstackAxis::range(0, 10);
  empty.cols = k::UnstackAxis::range(0, 10);
  const std::vector<k::CodedRows<int64_t>> none;
  CHECK(empty.plan(none, 4) && empty.nrows() == 0 && empty.ncols() == 0);
  CHECK(empty.scatter(none, std::vector<double*>{}, kNaN, 4));
}

// ---- the market-data layer --------------------------------------------------

TEST(wide_plan_spreads_days_and_instruments) {
  Random rng(4);
  const int64_t n_ids = 30, lo = 18000, hi = 18400;
  std::vector<int32_t> day, pos;
  std::vector<double> close, volume;
  std::set<std::pair<int32_t, int32_t>> seen;
  while (day.size() < 2000) {
    const int32_t d = static_cast<int32_t>(lo + rng.below(hi - lo + 1));
    const int32_t p = static_cast<int32_t>(rng.below(n_ids + 1)) - 1;  // -1: not asked for
    if (!seen.insert({d, p}).second && p >= 0) continue;
    day.push_back(d);
    pos.push_back(p);
    close.push_back(rng.uniform(1.0, 100.0));
    volume.push_back(rng.uniform(0.0, 1e6));
  }
  const std::vector<m::RowChunk> chunks = {
      {day.data(), pos.data(), 1500, {close.data(), volume.data()}},
      {day.data() + 1500, pos.data() + 1500, 500, {close.data() + 1500, volume.data() + 1500}}};
  m::WidePlan refused;
  CHECK(!refused.build(chunks, n_ids, lo, hi, 2, false));     // position -1 without skipping
  CHECK(!refused.build(chunks, n_ids, lo + 1, hi, 2, true));  // a day below the range
  for (int threads : {1, 5}) {
    m::WidePlan plan;
    CHECK(plan.build(chunks, n_ids, lo, hi, threads, true));
    CHECK(std::is_sorted(plan.used_ids.begin(), plan.used_ids.end()));
    CHECK(std::is_sorted(plan.used_days.begin(), plan.used_days.end()));
    std::vector<double> c(static_cast<size_t>(plan.nrows * plan.ncols), -1.0),
        v(static_cast<size_t>(plan.nrows * plan.ncols), -1.0);
    CHECK(plan.scatter(chunks, {c.data(), v.data()}, threads));
    // every row in its cell (column-major), NaN elsewhere
    std::map<std::pair<int64_t, int64_t>, size_t> at;
    for (size_t i = 0; i < day.size(); ++i) {
      if (pos[i] >= 0) at[{day[i], pos[i]}] = i;
    }
    bool ok = true;
    for (int64_t r = 0; r < plan.nrows; ++r) {
      for (int64_t q = 0; q < plan.ncols; ++q) {
        const auto it = at.find({plan.used_days[r], plan.used_ids[q]});
        const double wc = it == at.end() ? kNaN : close[it->second];
        const double wv = it == at.end() ? kNaN : volume[it->second];
        ok = ok && same(c[q * plan.nrows + r], wc) && same(v[q * plan.nrows + r], wv);
      }
    }
    CHECK(ok);
  }
}

TEST(wide_positions_of_rows_by_their_runs) {
  // runs of row ids per instrument: [0, 5) -> 7, [5, 6) -> -1, [10, 20) -> 2
  const int64_t lo[] = {0, 5, 10}, hi[] = {5, 6, 20};
  const int32_t k_of[] = {7, -1, 2};
  const std::vector<int64_t> rows = {0, 4, 4, 12, 5, 19, 1, 10};
  std::vector<int32_t> out(rows.size(), 99);
  CHECK(m::positions_of_rows(rows.data(), static_cast<int64_t>(rows.size()), lo, hi, k_of, 3,
                             out.data()));
  CHECK((out == std::vector<int32_t>{7, 7, 7, 2, -1, 2, 7, 2}));
  for (int64_t stray : {6, 9, 20, -1}) {
    const int64_t one[] = {3, stray};
    int32_t got[2];
    CHECK(!m::positions_of_rows(one, 2, lo, hi, k_of, 3, got));
  }
}

TEST(market_days_answer_for_the_asked_instruments) {
  // rows (day, code), days ascending
  const int64_t day[] = {10, 10, 11, 13, 13, 15};
  const int64_t code[] = {2, 0, 2, 4, 1, 3};
  const int64_t asked[] = {0, 1, 2, 3, 4, -1, 9};
  struct Case {
    int64_t lo, hi;
    bool ok;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {10, 10, true, {true, false, true, false, false, false, false}},
      {11, 13, true, {false, true, true, false, true, false, false}},
      {12, 12, true, {false, false, false, false, false, false, false}},
      {0, 100, true, {true, true, true, true, true, false, false}},
      {14, 9, true, {false, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    bool out[7];
    CHECK(m::day_flags(day, code, 6, 5, c.lo, c.hi, asked, 7, out) == c.ok);
    for (int j = 0; j < 7; ++j)
      CHECK_MSG(out[j] == c.want[j], "days " << c.lo << ".." << c.hi << " code " << asked[j]);
  }
  // a row in the range with a code outside [0, width)
  bool out[7];
  CHECK(!m::day_flags(day, code, 6, 4, 13, 13, asked, 7, out));
  CHECK(m::day_flags(day, code, 6, 4, 10, 11, asked, 7, out));

  // in force: listed <= ymd < delisted, with a row, asked (repeats and
  // strays ignored), ascending
  const int64_t row_of[] = {3, -1, 0, 5, 1};
  const int64_t listed[] = {20100101, 20100101, 20200101, 20000101, 20190601};
  const int64_t delisted[] = {99991231, 99991231, 99991231, 20190601, 99991231};
  const int64_t ask[] = {4, 0, 1, 3, 2, 4, 7, -2};
  int64_t codes[5], rows_out[5];
  const int64_t nf = m::in_force(ask, 8, row_of, listed, delisted, 5, 20190601, codes, rows_out);
  CHECK(nf == 2 && codes[0] == 0 && rows_out[0] == 3 && codes[1] == 4 && rows_out[1] == 1);
  CHECK(m::in_force(ask, 8, row_of, listed, delisted, 5, 20190531, codes, rows_out) == 2);
  CHECK(codes[0] == 0 && codes[1] == 3);
}
