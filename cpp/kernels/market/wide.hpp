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
// The work is that of the unstack kernel (kernels/common/unstack.hpp):
// instruments are its columns (positions 0..n_ids-1, -1 skipped with
// skip_negative), days its rows (lo..hi); shared among up to `threads`
// threads, with a result that does not depend on their number.
//
// Rows named by row id.  A store whose rows of each instrument have
// consecutive row ids gives them as runs lo[j] <= row < hi[j];
//   positions_of_rows(rows, n, lo, hi, k, runs, out)
// writes out[i] = k[j] for the run j holding rows[i] (-1: an instrument not
// asked for); false when a row id lies in no run.  lo ascending, runs
// disjoint; a binary search only where a row leaves the previous row's run.
//
// A chunk is {row: days d, col: positions k, n, values[f]}; n rows.  One pass over the rows to
// plan, one to write every field; O(rows x fields + hi - lo + n_ids) time, 8 bytes per day of [lo,
// hi], one bit per cell and, per thread, one byte per instrument and per day of [lo, hi] of
// scratch.  Pure C++, no Python headers.
#pragma once

#include "kernels/common/parallel.hpp"
#include "kernels/common/unstack.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel::kernels::market {

// The unstack kernel's rows as they are: `row` the day numbers, `col` the
// instrument positions.
using RowChunk = CodedRows<int32_t>;

using corvel::kernels::run_tasks;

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
  std::vector<int64_t> used_ids;   // the instrument positions of the columns
  std::vector<int64_t> used_days;  // the day numbers of the rows
  int64_t nrows = 0;
  int64_t ncols = 0;

  bool build(const std::vector<RowChunk>& chunks, int64_t n_ids, int64_t lo, int64_t hi,
             int threads = 1, bool skip_negative = false) {
    if (n_ids < 0 || hi < lo) return false;
    unstack_.rows = UnstackAxis::range(lo, hi);
    unstack_.cols = UnstackAxis::range(0, n_ids - 1);
    unstack_.cols.skip_missing = skip_negative;
    if (!unstack_.plan(chunks, threads)) return false;
    used_ids = unstack_.cols.codes;
    used_days = unstack_.rows.codes;
    nrows = unstack_.nrows();
    ncols = unstack_.ncols();
    return true;
  }

  // Every field into outs[f] (nrows x ncols, not initialised); false when
  // two rows fall in one cell (the outputs are then partly written).
  bool scatter(const std::vector<RowChunk>& chunks, const std::vector<double*>& outs,
               int threads) const {
    return unstack_.scatter(chunks, outs, std::numeric_limits<double>::quiet_NaN(), threads);
  }

 private:
  Unstack unstack_;
};

}  // namespace corvel::kernels::market
