// Long market-data rows into wide matrices, in one pass and without sorting.
//
// An answer is a set of rows (instrument position k in [0, n_ids), day
// number d, one value per field), in any order, split in chunks.  Its wide
// form has one row per day that occurs and one column per instrument that
// occurs, both ascending, column-major (each instrument's days contiguous),
// NaN where no row gives a cell -- what pandas' unstack of the same rows
// gives.
//
//   WidePlan plan;
//   plan.build(chunks, n_ids, lo, hi)
//                                marks and numbers the used instruments and
//                                days; false when a position is outside
//                                [0, n_ids) or a day outside [lo, hi]
//   plan.scatter(chunks, outs, threads)
//                                writes every field of every row into its
//                                cell of outs[f] (nrows x ncols, not
//                                initialised), then NaN into the cells no row
//                                gave; false when two rows fall in one cell.
//                                Fields go to up to `threads` threads (each
//                                field's matrix is written by one thread, so
//                                the result does not depend on the count).
//
// A chunk is {k, d, n, values[f]}; n rows.  One pass over the rows to plan,
// one per field to write; O(rows x fields + hi - lo + n_ids) time, 8 bytes
// per day of [lo, hi] and one bit per cell of scratch.  Pure C++, no Python
// headers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace corvel::kernels::market {

struct RowChunk {
  const int32_t* k = nullptr;
  const int32_t* d = nullptr;
  int64_t n = 0;
  std::vector<const double*> values;  // one array of n values per field
};

struct WidePlan {
  std::vector<int64_t> col_of;     // instrument position -> column, or -1
  std::vector<int64_t> row_of;     // day - day0 -> row, or -1
  std::vector<int64_t> used_ids;   // the instrument positions of the columns
  std::vector<int64_t> used_days;  // the day numbers of the rows
  int64_t day0 = 0;
  int64_t nrows = 0;
  int64_t ncols = 0;

  bool build(const std::vector<RowChunk>& chunks, int64_t n_ids, int64_t lo, int64_t hi) {
    if (n_ids < 0 || hi < lo) return false;
    col_of.assign(static_cast<size_t>(n_ids), -1);
    row_of.assign(static_cast<size_t>(hi - lo + 1), -1);
    day0 = lo;
    for (const RowChunk& c : chunks) {
      for (int64_t r = 0; r < c.n; ++r) {
        const int64_t k = c.k[r];
        const int64_t d = c.d[r];
        if (k < 0 || k >= n_ids || d < lo || d > hi) return false;
        col_of[static_cast<size_t>(k)] = 0;
        row_of[static_cast<size_t>(d - lo)] = 0;
      }
    }
    used_ids.clear();
    for (int64_t k = 0; k < n_ids; ++k) {
      if (col_of[static_cast<size_t>(k)] == 0) {
        col_of[static_cast<size_t>(k)] = static_cast<int64_t>(used_ids.size());
        used_ids.push_back(k);
      }
    }
    used_days.clear();
    for (size_t i = 0; i < row_of.size(); ++i) {
      if (row_of[i] == 0) {
        row_of[i] = static_cast<int64_t>(used_days.size());
        used_days.push_back(lo + static_cast<int64_t>(i));
      }
    }
    ncols = static_cast<int64_t>(used_ids.size());
    nrows = static_cast<int64_t>(used_days.size());
    return true;
  }

  // Writes field f of every row; with `seen`, also marks the cells and
  // returns false at the first one marked twice.
  bool scatter_field(const std::vector<RowChunk>& chunks, size_t f, double* out,
                     std::vector<uint64_t>* seen) const {
    for (const RowChunk& c : chunks) {
      const double* v = c.values[f];
      for (int64_t r = 0; r < c.n; ++r) {
        const int64_t at = col_of[static_cast<size_t>(c.k[r])] * nrows +
                           row_of[static_cast<size_t>(c.d[r] - day0)];
        if (seen != nullptr) {
          uint64_t& word = (*seen)[static_cast<size_t>(at >> 6)];
          const uint64_t bit = uint64_t{1} << (at & 63);
          if (word & bit) return false;
          word |= bit;
        }
        out[at] = v[r];
      }
    }
    return true;
  }

  // NaN into the cells that `seen` does not mark, 64 at a time.
  void fill_holes(const std::vector<uint64_t>& seen, double* out) const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int64_t cells = nrows * ncols;
    for (int64_t w = 0; w * 64 < cells; ++w) {
      const uint64_t word = seen[static_cast<size_t>(w)];
      if (word == ~uint64_t{0}) continue;
      const int64_t end = std::min<int64_t>(cells, (w + 1) * 64);
      for (int64_t at = w * 64; at < end; ++at) {
        if (!((word >> (at & 63)) & 1)) out[at] = nan;
      }
    }
  }

  // Every field into outs[f] (nrows x ncols, not initialised), the fields
  // shared among up to `threads` threads; false when two rows fall in one
  // cell (the outputs are then partly written).
  bool scatter(const std::vector<RowChunk>& chunks, const std::vector<double*>& outs,
               int threads) const {
    const size_t nf = outs.size();
    std::vector<uint64_t> seen(static_cast<size_t>((nrows * ncols + 63) / 64), 0);
    if (nf == 0) {
      // Only the check.
      for (const RowChunk& c : chunks) {
        for (int64_t r = 0; r < c.n; ++r) {
          const int64_t at = col_of[static_cast<size_t>(c.k[r])] * nrows +
                             row_of[static_cast<size_t>(c.d[r] - day0)];
          uint64_t& word = seen[static_cast<size_t>(at >> 6)];
          const uint64_t bit = uint64_t{1} << (at & 63);
          if (word & bit) return false;
          word |= bit;
        }
      }
      return true;
    }
    // Field 0 (with the check) first, on this thread; the others meanwhile
    // on up to threads - 1 more, then each fills its holes from `seen`.
    const size_t workers = std::min<size_t>(nf - 1, static_cast<size_t>(std::max(threads, 1) - 1));
    std::vector<std::thread> pool;
    std::atomic<size_t> next{1};
    auto others = [&]() {
      for (size_t f = next++; f < nf; f = next++) scatter_field(chunks, f, outs[f], nullptr);
    };
    for (size_t t = 0; t < workers; ++t) pool.emplace_back(others);
    const bool unique = scatter_field(chunks, 0, outs[0], &seen);
    if (unique) others();
    for (auto& t : pool) t.join();
    if (!unique) return false;
    std::atomic<size_t> hole{0};
    auto holes = [&]() {
      for (size_t f = hole++; f < nf; f = hole++) fill_holes(seen, outs[f]);
    };
    pool.clear();
    for (size_t t = 0; t < std::min(workers, nf - 1); ++t) pool.emplace_back(holes);
    holes();
    for (auto& t : pool) t.join();
    return true;
  }
};

}  // namespace corvel::kernels::market
