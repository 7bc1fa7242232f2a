// Bin numbers stored in float arrays, and the check that makes them safe to
// use as indices.
//
// Calling convention. A bin array is a View2D<T> (T = double or float) whose
// cells hold a bin number 0 .. q-1 as a float, or NaN for "no bin". A cell's
// bin is its value truncated toward zero (1.7 -> 1, -0.5 -> 0), so a value x
// may serve as an index into q slots exactly when -1 < x < q (compared in
// double, which holds every float exactly). Infinities never qualify.
//
//     BinCheck check_bin_rows(bins, row_begin, row_end, q)
//         checks every value cell of rows [row_begin, row_end);
//     BinCheck check_weighted_bins(weight, bins, q)
//         checks the value cells of `bins` whose weight (same row and
//         column of `weight`, which covers `bins`) is a value too.
// Both report the first offending cell they meet (in memory order) and, when
// all are fine, `used`: 1 + the largest bin seen (0 when none), the number of
// slots a kernel actually needs.
//
//     bool take_bin(x, slots, i, j, fault, k)
//         a bin read again where a kernel uses it as an index. The checks
//         above run before the kernel, but the caller's memory may change
//         meanwhile (another thread may write it while the kernel runs
//         without the interpreter lock), so every use checks the cell again:
//         k = its bin when it lies in 0..slots-1; otherwise the cell goes
//         into `fault` (ok = false) and the kernel stops and returns it.
// Pure C++.
#pragma once

#include "kernels/analysis/strided.hpp"

#include <cstdint>

namespace corvel::kernels::analysis {

template <typename T>
inline bool bin_in_range(T x, int64_t q) {
  const double d = static_cast<double>(x);
  return d > -1.0 && d < static_cast<double>(q);
}

// Truncation toward zero; only for values that passed bin_in_range.
template <typename T>
inline int64_t bin_of(T x) {
  return static_cast<int64_t>(x);
}

struct BinCheck {
  bool ok = true;
  int64_t row = 0;
  int64_t col = 0;
  double value = 0.0;
  int64_t used = 0;  // 1 + largest bin seen
};

namespace detail {

// Visit (i, j) for rows [r0, r1) and all columns, the inner loop along the
// axis that is nearer in memory; stop when f returns false.
template <typename T, typename F>
void visit_cells(View2D<T> v, int64_t r0, int64_t r1, F&& f) {
  if (v.rows_are_near()) {
    for (int64_t i = r0; i < r1; ++i) {
      for (int64_t j = 0; j < v.ncols; ++j) {
        if (!f(i, j)) return;
      }
    }
  } else {
    for (int64_t j = 0; j < v.ncols; ++j) {
      for (int64_t i = r0; i < r1; ++i) {
        if (!f(i, j)) return;
      }
    }
  }
}

template <typename T>
inline bool note_bin(BinCheck& check, T x, int64_t q, int64_t i, int64_t j) {
  if (!bin_in_range(x, q)) {
    check.ok = false;
    check.row = i;
    check.col = j;
    check.value = static_cast<double>(x);
    return false;
  }
  const int64_t k = bin_of(x);
  if (k + 1 > check.used) check.used = k + 1;
  return true;
}

}  // namespace detail

template <typename T>
inline bool take_bin(T x, int64_t slots, int64_t i, int64_t j, BinCheck& fault, int64_t& k) {
  if (bin_in_range(x, slots)) {
    k = bin_of(x);
    return true;
  }
  fault.ok = false;
  fault.row = i;
  fault.col = j;
  fault.value = static_cast<double>(x);
  return false;
}

template <typename T>
BinCheck check_bin_rows(View2D<T> bins, int64_t row_begin, int64_t row_end, int64_t q) {
  BinCheck check;
  if (row_begin < 0) row_begin = 0;
  if (row_end > bins.nrows) row_end = bins.nrows;
  if (row_begin >= row_end) return check;
  detail::visit_cells(bins, row_begin, row_end, [&](int64_t i, int64_t j) {
    const T x = bins(i, j);
    return !is_value(x) || detail::note_bin(check, x, q, i, j);
  });
  return check;
}

template <typename T>
BinCheck check_weighted_bins(View2D<T> weight, View2D<T> bins, int64_t q) {
  BinCheck check;
  detail::visit_cells(bins, 0, bins.nrows, [&](int64_t i, int64_t j) {
    if (!is_value(weight(i, j))) return true;
    const T x = bins(i, j);
    return !is_value(x) || detail::note_bin(check, x, q, i, j);
  });
  return check;
}

}  // namespace corvel::kernels::analysis
