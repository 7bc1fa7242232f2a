// The traded days of the engine's instruments against a direct scan of their
// volumes: a day is traded when its volume is above zero (not NaN, not zero,
// not negative); an instrument without a volume column trades on no day; one
// trading every day has no positions. Columns padded beyond the days
// (ld > ndays), instruments sharing a column, and several thread counts.
// The runs hold the same days as the positions, each run as long as it goes.
// The positions' memory comes from a pool when one is given.
#include "check.hpp"
#include "kernels/engine/traded.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace corvel_test;
namespace eng = corvel::kernels::engine;

namespace {

// The volume of one day of an instrument of the given kind.
double volume_of(int kind, int64_t day, Random& rng) {
  switch (kind) {
    case 0: return 1.0 + rng.uniform();                                  // every day
    case 1: return 0.0;                                                  // never
    case 2: return rng.below(3) == 0 ? kNaN : 5.0;                       // NaN gaps
    case 3: return day < 40 ? 0.0 : (rng.below(10) == 0 ? -1.0 : 2.0);   // listed late
    case 4: return day % 11 < 2 || day % 13 == 5 ? 0.0 : 3.0;            // short suspensions
    default: return rng.below(2) == 0 ? 0.0 : rng.uniform(1e-300, 1e9);  // sparse
  }
}

}  // namespace

TEST(traded_days_match_a_direct_scan) {
  Random rng(41);
  for (const int64_t ndays :
       {int64_t{0}, int64_t{1}, int64_t{4}, int64_t{7}, int64_t{13}, int64_t{300}}) {
    const int64_t ld = ndays + 3;  // padding never read
    const int64_t ncols = 12;
    std::vector<double> volume(static_cast<size_t>(ld * ncols), 1.0);
    for (int64_t c = 0; c < ncols; ++c) {
      for (int64_t d = 0; d < ndays; ++d) {
        volume[static_cast<size_t>(c * ld + d)] = volume_of(static_cast<int>(c % 6), d, rng);
      }
      for (int64_t d = ndays; d < ld; ++d) volume[static_cast<size_t>(c * ld + d)] = kNaN;
    }
    // Instruments: every column, a shared one, and two without data.
    std::vector<int64_t> columns;
    for (int64_t c = ncols - 1; c >= 0; --c) columns.push_back(c);
    columns.push_back(2);
    columns.push_back(-1);
    columns.push_back(ncols);
    const int64_t n = static_cast<int64_t>(columns.size());
    // Positions on the heap and in a pool's blocks (every size pooled).
    corvel::kernels::BlockPool pool;
    pool.set_min_bytes(0);
    struct Way {
      int threads;
      corvel::kernels::BlockPool* pool;
    };
    for (const Way way : {Way{1, nullptr}, Way{3, nullptr}, Way{1, &pool}, Way{3, &pool}}) {
      eng::TradedDays table;
      CHECK(table.build(volume.data(), ld, ndays, columns.data(), n, ncols, way.threads, way.pool));
      CHECK(table.size() == n);
      for (int64_t i = 0; i < n; ++i) {
        const int64_t c = columns[static_cast<size_t>(i)];
        std::vector<int64_t> expected;
        if (c >= 0 && c < ncols) {
          for (int64_t d = 0; d < ndays; ++d) {
            if (volume[static_cast<size_t>(c * ld + d)] > 0.0) expected.push_back(d);
          }
        }
        const eng::Traded t = table.of(i);
        const int64_t k = static_cast<int64_t>(expected.size());
        CHECK_MSG(t.k == k, "ndays " << ndays << " instrument " << i << ": " << t.k << " vs " << k);
        if (t.k != k) continue;
        CHECK_MSG(t.every_day() == (k == ndays), "ndays " << ndays << " instrument " << i);
        for (int64_t j = 0; j < k; ++j) {
          CHECK_MSG(t.row(j) == expected[static_cast<size_t>(j)],
                    "ndays " << ndays << " instrument " << i << " day " << j);
        }
        // The runs: maximal, in order, covering the positions.
        int64_t covered = 0;
        for (int64_t r = 0; r < t.nruns; ++r) {
          const eng::TradedRun run = t.runs[r];
          bool ok = run.length >= 1 && covered + run.length <= k;
          for (int64_t q = 0; ok && q < run.length; ++q) {
            ok = expected[static_cast<size_t>(covered + q)] == run.row + q;
          }
          if (ok && covered + run.length < k) {
            ok = expected[static_cast<size_t>(covered + run.length)] > run.row + run.length;
          }
          CHECK_MSG(ok, "ndays " << ndays << " instrument " << i << " run " << r);
          covered += run.length;
        }
        CHECK_MSG(covered == (t.every_day() ? 0 : k), "ndays " << ndays << " instrument " << i);
      }
    }
  }
}

// A table's positions taken from a pool go back to it when the table is
// rebuilt or gone, and the next table takes them again.
TEST(traded_days_positions_return_to_their_pool) {
  const int64_t ndays = 600, n = 500;  // 1.2 MB of positions
  std::vector<double> volume(static_cast<size_t>(ndays * n));
  for (size_t i = 0; i < volume.size(); ++i) volume[i] = i % 7 == 3 ? 0.0 : 1.0;
  std::vector<int64_t> columns(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) columns[static_cast<size_t>(i)] = n - 1 - i;
  corvel::kernels::BlockPool pool;  // taking blocks from 1 MiB
  pool.open();
  {
    eng::TradedDays table;
    CHECK(table.build(volume.data(), ndays, ndays, columns.data(), n, n, 2, &pool));
    CHECK(pool.stats(false).fresh == 1 && pool.stats(false).kept_blocks == 0);
    // Rebuilt: the old positions go back before the new ones are taken.
    CHECK(table.build(volume.data(), ndays, ndays, columns.data(), n, n, 2, &pool));
    CHECK(pool.stats(false).fresh == 1 && pool.stats(false).reused == 1);
    // Instrument 0 reads the last column, which misses every seventh day from day 0.
    const eng::Traded t = table.of(0);
    CHECK(t.k == ndays - (ndays + 6) / 7 && t.row(0) == 1 && t.row(6) == 8);
  }
  CHECK(pool.stats(false).kept_blocks == 1);
  {
    eng::TradedDays again;
    CHECK(again.build(volume.data(), ndays, ndays, columns.data(), n, n, 1, &pool));
    CHECK(pool.stats(false).reused == 2 && pool.stats(false).kept_blocks == 0);
  }
  // Below the pool's smallest block the positions come from the heap.
  const auto before = pool.stats(false);
  {
    eng::TradedDays small;
    CHECK(small.build(volume.data(), ndays, 10, columns.data(), 3, n, 1, &pool));
    CHECK(small.of(0).k == 8);
  }
  CHECK(pool.stats(false).fresh == before.fresh && pool.stats(false).reused == before.reused);
  pool.close();
}

TEST(traded_days_refuse_what_they_cannot_hold) {
  const double volume[4] = {1.0, 1.0, 1.0, 1.0};
  const int64_t columns[1] = {0};
  eng::TradedDays table;
  CHECK(!table.build(volume, 2, 3, columns, 1, 1, 1));  // ld below the days
  CHECK(!table.build(volume, 4, -1, columns, 1, 1, 1));
  CHECK(!table.build(volume, int64_t{1} << 32, int64_t{1} << 31, columns, 1, 1, 1));
  CHECK(!table.build(volume, 4, 4, columns, -1, 1, 1));
}

// for_each_span: the traded days from the first-th on, as spans of
// consecutive rows, the same through runs, through positions alone and for
// an instrument trading every day.
TEST(traded_spans_cover_the_days_from_the_first_asked) {
  const int32_t pos[] = {1, 2, 3, 6, 7, 9};
  const eng::TradedRun runs[] = {{1, 3}, {6, 2}, {9, 1}};
  const eng::Traded with_runs{pos, 6, runs, 3}, positions_only{pos, 6}, every{nullptr, 5};
  auto rows_of = [](const eng::Traded& t, int64_t first) {
    std::vector<int64_t> rows;
    int64_t next = first;
    bool in_order = true;
    eng::for_each_span(t, first, [&](int64_t j, int64_t row, int64_t length) {
      in_order = in_order && j == next && length >= 1;
      next = j + length;
      for (int64_t q = 0; q < length; ++q) rows.push_back(row + q);
    });
    CHECK(in_order);
    return rows;
  };
  for (const int64_t first : {0, 2, 3, 4, 5, 6, 9}) {
    std::vector<int64_t> expected;
    for (int64_t j = first; j < 6; ++j) expected.push_back(pos[j]);
    CHECK_MSG(rows_of(with_runs, first) == expected, "first " << first);
    CHECK_MSG(rows_of(positions_only, first) == expected, "first " << first);
  }
  CHECK((rows_of(every, 3) == std::vector<int64_t>{3, 4}));
  CHECK(rows_of(every, 5).empty());
}
