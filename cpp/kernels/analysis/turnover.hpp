// Quantile turnover: how much of each bin's membership changed since
// `period` rows earlier, per row.
//
// Calling convention.
//     int64_t turnover_start(View2D<T> bins);
//     BinCheck quantile_turnovers(View2D<T> bins, int64_t q, int64_t period,
//                                 int64_t start, int64_t used, T* res);
// T is double or float. `bins` is rows x cols, cells a bin number or NaN.
// turnover_start gives the first row from row 1 on that holds a value (row 0
// is never looked at); `rows` when there is none (1 when rows <= 1). The
// caller then checks (bins.hpp) that the value cells of rows
// [start + period, rows) are bins in 0..q-1 and passes `used` (1 + largest
// bin). q >= 1 and period >= 1. `res` holds q * rows elements, bin-major:
// element k * rows + d is bin k on row d; every element is written. Each bin
// is checked again where it is used (take_bin): a cell that no longer holds
// one of the `used` bins stops the kernel, which returns it (ok = false;
// `res` is then incomplete).
//
// Formula. Rows before `start` are NaN for every bin; rows start ..
// min(start + period, rows) - 1 are 0 for every bin. On each later row d,
// for each bin k with members (value cells whose bin is k):
//     res = changed / (period * members)
// where a member changed when its cell differs from the cell `period` rows
// earlier, compared as stored floats (1.5 after 1.0 changed, a NaN earlier
// counts as changed). The quotient is formed in double from the two integer
// counts (64-bit) and rounded once to T. A bin without members on row d is
// NaN there.
//
// Cost: one pass over the cells of each counted row and the cell `period`
// rows above; per row the counters of the bins touched are reset, so a row
// costs O(cols) however large q is. Column-major input is walked down its
// columns instead, with counters for all rows at once. Pure C++.
#pragma once

#include "kernels/analysis/bins.hpp"
#include "kernels/analysis/strided.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel::kernels::analysis {

template <typename T>
int64_t turnover_start(View2D<T> bins) {
  for (int64_t i = 1; i < bins.nrows; ++i) {
    for (int64_t j = 0; j < bins.ncols; ++j) {
      if (is_value(bins(i, j))) return i;
    }
  }
  return bins.nrows > 1 ? bins.nrows : 1;
}

template <typename T>
BinCheck quantile_turnovers(View2D<T> bins, int64_t q, int64_t period, int64_t start, int64_t used,
                            T* res) {
  const int64_t rows = bins.nrows;
  const int64_t cols = bins.ncols;
  BinCheck fault;
  std::fill(res, res + q * rows, std::numeric_limits<T>::quiet_NaN());
  const int64_t quiet_end = std::min(start + period, rows);
  for (int64_t d = start; d < quiet_end; ++d) {
    for (int64_t k = 0; k < q; ++k) res[k * rows + d] = T(0);
  }
  if (start + period >= rows || used <= 0) return fault;
  const int64_t first = start + period;
  auto share = [period](int64_t changed, int64_t members) {
    return static_cast<T>(static_cast<double>(changed) / static_cast<double>(period * members));
  };
  if (!bins.rows_are_near() && (rows - first) <= (int64_t{1} << 22) / used) {
    // Column-major data: walk down the columns, with counters for every
    // counted row at once (counts do not depend on the order they are taken).
    const size_t cells = static_cast<size_t>((rows - first) * used);
    std::vector<int64_t> members(cells, 0);
    std::vector<int64_t> changed(cells, 0);
    for (int64_t j = 0; j < cols; ++j) {
      for (int64_t d = first; d < rows; ++d) {
        const T b = bins(d, j);
        if (!is_value(b)) continue;
        int64_t k = 0;
        if (!take_bin(b, used, d, j, fault, k)) return fault;
        const int64_t at = (d - first) * used + k;
        ++members[at];
        if (b != bins(d - period, j)) ++changed[at];
      }
    }
    for (int64_t d = first; d < rows; ++d) {
      for (int64_t k = 0; k < used; ++k) {
        const int64_t at = (d - first) * used + k;
        if (members[at] > 0) res[k * rows + d] = share(changed[at], members[at]);
      }
    }
    return fault;
  }
  std::vector<int64_t> members(static_cast<size_t>(used), 0);
  std::vector<int64_t> changed(static_cast<size_t>(used), 0);
  std::vector<int64_t> touched;
  touched.reserve(static_cast<size_t>(std::min(used, cols)));
  for (int64_t d = first; d < rows; ++d) {
    for (int64_t j = 0; j < cols; ++j) {
      const T b = bins(d, j);
      if (!is_value(b)) continue;
      int64_t k = 0;
      if (!take_bin(b, used, d, j, fault, k)) return fault;
      if (members[k]++ == 0) touched.push_back(k);
      if (b != bins(d - period, j)) ++changed[k];
    }
    for (const int64_t k : touched) {
      res[k * rows + d] = share(changed[k], members[k]);
      members[k] = 0;
      changed[k] = 0;
    }
    touched.clear();
  }
  return fault;
}

}  // namespace corvel::kernels::analysis
