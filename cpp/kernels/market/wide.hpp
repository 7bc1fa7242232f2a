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
//   plan.build(chunks, n_ids, lo, hi, threads, skip_negative)
//                                marks and numbers the used instruments and
//                                days; false when a position is outside
//                                [0, n_ids) or a day outside [lo, hi]; with
//                                skip_negative, rows at position -1 are
//                                left out (rows of instruments not asked for)
//   plan.scatter(chunks, outs, threads)
//                                writes every field of every row into its
//                                cell of outs[f] (nrows x ncols, not
//                                initialised), then NaN into the cells no row
//                                gave; false when two rows fall in one cell.
//
// Both share the work among up to `threads` threads: pieces of up to 2^16
// rows of a chunk (the thread taking one writes every field of its rows),
// then pieces of the cells for the NaN.  When no two rows fall in one cell every cell is
// written once, by whichever thread, with the same value, so the result does
// not depend on the thread count.
//
// Rows named by row id.  A store whose rows of each instrument have
// consecutive row ids gives them as runs lo[j] <= row < hi[j];
//   positions_of_rows(rows, n, lo, hi, k, runs, out)
// writes out[i] = k[j] for the run j holding rows[i] (-1: an instrument not
// asked for); false when a row id lies in no run.  lo ascending, runs
// disjoint; a binary search only where a row leaves the previous row's run.
//
// A chunk is {k, d, n, values[f]}; n rows.  One pass over the rows to plan,
// one to write every field; O(rows x fields + hi - lo + n_ids) time, 8 bytes
// per day of [lo, hi], one bit per cell and, per thread, one byte per
// instrument and per day of [lo, hi] of scratch.  Pure C++, no Python
// headers.
#pragma once

#include "kernels/common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace corvel::kernels::market {

struct RowChunk {
  const int32_t* k = nullptr;
  const int32_t* d = nullptr;
  int64_t n = 0;
  std::vector<const double*> values;  // one array of n values per field
};

// task(thread, i) for i in [0, n), on up to `threads` threads (this one
// included) taking the next i in turn; `thread` numbers them from 0.
template <class Task>
void run_tasks(size_t threads, size_t n, Task&& task) {
  std::atomic<size_t> thread_ids{0};
  parallel_blocks(
      static_cast<int64_t>(n), static_cast<int64_t>(threads), [&] { return thread_ids++; },
      [&](int64_t i, size_t t) { task(t, static_cast<size_t>(i)); });
}

inline bool positions_of_rows(const int64_t* rows, int64_t n, const int64_t* lo, const int64_t* hi,
                              const int32_t* k, int64_t runs, int32_t* out) {
  int64_t j = -1;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t r = rows[i];
    if (j < 0 || r < lo[j] || r >= hi[j]) {
      j = static_cast<int64_t>(std::upper_bound(lo, lo + runs, r) - lo) - 1;
      if (j < 0 || r >= hi[j]) return false;
    }
    out[i] = k[j];
  }
  return true;
}

struct WidePlan {
  std::vector<int64_t> col_of;     // instrument position -> column, or -1
  std::vector<int64_t> row_of;     // day - day0 -> row, or -1
  std::vector<int64_t> used_ids;   // the instrument positions of the columns
  std::vector<int64_t> used_days;  // the day numbers of the rows
  int64_t day0 = 0;
  int64_t nrows = 0;
  int64_t ncols = 0;
  bool skip = false;  // rows at position -1 left out

  bool build(const std::vector<RowChunk>& chunks, int64_t n_ids, int64_t lo, int64_t hi,
             int threads = 1, bool skip_negative = false) {
    if (n_ids < 0 || hi < lo) return false;
    skip = skip_negative;
    const size_t span = static_cast<size_t>(hi - lo + 1);
    // Each thread marks what its chunks use in bytes of its own.
    const std::vector<Piece> pieces = pieces_of(chunks);
    const size_t nt = std::min(pieces.size(), static_cast<size_t>(std::max(threads, 1)));
    std::vector<std::vector<uint8_t>> ids_seen(std::max<size_t>(nt, 1)), days_seen(ids_seen.size());
    std::atomic<bool> in_range{true};
    run_tasks(nt, pieces.size(), [&](size_t t, size_t i) {
      std::vector<uint8_t>& ks = ids_seen[t];
      std::vector<uint8_t>& ds = days_seen[t];
      if (ks.empty()) ks.assign(static_cast<size_t>(n_ids) + 1, 0);
      if (ds.empty()) ds.assign(span, 0);
      const RowChunk& c = chunks[pieces[i].chunk];
      for (int64_t r = pieces[i].from; r < pieces[i].to; ++r) {
        const int64_t k = c.k[r];
        const int64_t d = c.d[r];
        if (k == -1 && skip) continue;
        if (k < 0 || k >= n_ids || d < lo || d > hi) {
          in_range.store(false, std::memory_order_relaxed);
          return;
        }
        ks[static_cast<size_t>(k)] = 1;
        ds[static_cast<size_t>(d - lo)] = 1;
      }
    });
    if (!in_range.load()) return false;
    auto used = [](const std::vector<std::vector<uint8_t>>& seen, size_t i) {
      for (const auto& s : seen) {
        if (!s.empty() && s[i]) return true;
      }
      return false;
    };
    col_of.assign(static_cast<size_t>(n_ids), -1);
    row_of.assign(span, -1);
    day0 = lo;
    used_ids.clear();
    for (int64_t k = 0; k < n_ids; ++k) {
      if (used(ids_seen, static_cast<size_t>(k))) {
        col_of[static_cast<size_t>(k)] = static_cast<int64_t>(used_ids.size());
        used_ids.push_back(k);
      }
    }
    used_days.clear();
    for (size_t i = 0; i < span; ++i) {
      if (used(days_seen, i)) {
        row_of[i] = static_cast<int64_t>(used_days.size());
        used_days.push_back(lo + static_cast<int64_t>(i));
      }
    }
    ncols = static_cast<int64_t>(used_ids.size());
    nrows = static_cast<int64_t>(used_days.size());
    return true;
  }

  // Every field into outs[f] (nrows x ncols, not initialised); false when
  // two rows fall in one cell (the outputs are then partly written).
  bool scatter(const std::vector<RowChunk>& chunks, const std::vector<double*>& outs,
               int threads) const {
    const size_t nf = outs.size();
    const int64_t cells = nrows * ncols;
    const size_t words = static_cast<size_t>((cells + 63) / 64);
    // One bit per cell, set by the row that writes it.
    std::unique_ptr<std::atomic<uint64_t>[]> seen(new std::atomic<uint64_t>[words]);
    for (size_t w = 0; w < words; ++w) seen[w].store(0, std::memory_order_relaxed);
    std::atomic<bool> unique{true};
    const size_t nt = static_cast<size_t>(std::max(threads, 1));
    const std::vector<Piece> rows = pieces_of(chunks);
    run_tasks(std::min(nt, rows.size()), rows.size(), [&](size_t, size_t i) {
      const RowChunk& c = chunks[rows[i].chunk];
      for (int64_t r = rows[i].from; r < rows[i].to; ++r) {
        if (skip && c.k[r] == -1) continue;
        const int64_t at = col_of[static_cast<size_t>(c.k[r])] * nrows +
                           row_of[static_cast<size_t>(c.d[r] - day0)];
        const uint64_t bit = uint64_t{1} << (at & 63);
        if (seen[static_cast<size_t>(at >> 6)].fetch_or(bit, std::memory_order_relaxed) & bit) {
          unique.store(false, std::memory_order_relaxed);
          return;
        }
        for (size_t f = 0; f < nf; ++f) outs[f][at] = c.values[f][r];
      }
    });
    if (!unique.load() || nf == 0) return unique.load();
    // NaN into the cells no row marked, a piece of 2^14 words (2^20 cells)
    // at a time.
    constexpr size_t kPiece = size_t{1} << 14;
    const size_t pieces = (words + kPiece - 1) / kPiece;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    run_tasks(std::min(nt, pieces), pieces, [&](size_t, size_t p) {
      const size_t w1 = std::min(words, (p + 1) * kPiece);
      for (size_t w = p * kPiece; w < w1; ++w) {
        const uint64_t word = seen[w].load(std::memory_order_relaxed);
        if (word == ~uint64_t{0}) continue;
        const int64_t from = static_cast<int64_t>(w) * 64;
        const int64_t end = std::min<int64_t>(cells, from + 64);
        for (int64_t at = from; at < end; ++at) {
          if ((word >> (at & 63)) & 1) continue;
          for (size_t f = 0; f < nf; ++f) outs[f][at] = nan;
        }
      }
    });
    return true;
  }

 private:
  // Rows from..to - 1 of one chunk: a task of up to 2^16 rows.
  struct Piece {
    size_t chunk;
    int64_t from, to;
  };
  static std::vector<Piece> pieces_of(const std::vector<RowChunk>& chunks) {
    constexpr int64_t kRows = int64_t{1} << 16;
    std::vector<Piece> out;
    for (size_t c = 0; c < chunks.size(); ++c) {
      for (int64_t r = 0; r < chunks[c].n; r += kRows) {
        out.push_back(Piece{c, r, std::min(chunks[c].n, r + kRows)});
      }
    }
    return out;
  }
};

}  // namespace corvel::kernels::market
