// Row-wise MAD winsorising: clip every row to median +- n * MAD.
//
// Calling convention.
//     void winsorize_mad_rows(View2D<T> in, double n,
//                             MutableView2D<T> out, double* scratch);
// T is double or float. `in` and `out` have the same shape (rows x cols);
// `scratch` holds at least `cols` doubles and is overwritten. Every cell of
// `out` is written; `in` is only read (it may not alias `out`).
//
// Formula, per row, over the row's values x (cells with x == x; NaN cells are
// missing and stay NaN in the result):
//     med   = median of the values: the middle one of m values when m is odd,
//             (lower middle + upper middle) * 0.5 when m is even
//     dev_j = |x_j - med| computed in double (for float rows rounded to float
//             before it enters the next median)
//     mad   = median of the deviations that are not NaN, times n
//             (the raw median absolute deviation; no 1.4826 factor)
//     lower = med - mad, upper = med + mad
//     y_j   = lower if x_j < lower, else upper if x_j > upper, else x_j
// The bounds and both comparisons are doubles; a float row stores lower or
// upper rounded to float, or its input value unchanged.
//
// Degenerate rows. A row without values, and a row whose median is NaN (its
// two middle values are infinities of opposite sign), stays all NaN. When no
// deviation is a value, or n is NaN, or n * MAD is NaN (0 * inf), the bounds
// are NaN and no value is clipped. More than half of the values equal gives
// MAD 0: every value becomes the median. A negative n puts lower above upper;
// the lower bound is tested first.
//
// Cost. Medians are found by selection (std::nth_element, an introselect
// whose partition splits runs of equal values evenly), so a row costs
// expected O(cols) even when most of its values are equal; the lower middle
// of an even count is the largest element left of the upper middle.
// Column-major input is copied in blocks of rows into a row-major buffer (and
// the results back), so memory is walked along its near axis. Pure C++.
#pragma once

#include "kernels/analysis/strided.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel::kernels::analysis {

// Median of the m values in v (no NaN among them); v is reordered. NaN when
// m <= 0.
inline double median_in_place(double* v, int64_t m) {
  if (m <= 0) return std::numeric_limits<double>::quiet_NaN();
  const int64_t half = m / 2;
  std::nth_element(v, v + half, v + m);
  const double upper_middle = v[half];
  if (m % 2 == 1) return upper_middle;
  const double lower_middle = *std::max_element(v, v + half);
  return (lower_middle + upper_middle) * 0.5;
}

// The deviation as stored for the second median: rounded to the row's type.
template <typename T>
inline double stored_deviation(double d) {
  return static_cast<double>(static_cast<T>(d));
}

namespace detail {

// One row: get(j) reads column j, put(j, v) writes the result of column j
// (after every read of that column, so a row may be winsorised in place).
template <typename T, typename Get, typename Put>
void winsorize_row(int64_t cols, double n, double* scratch, Get&& get, Put&& put) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  int64_t m = 0;
  for (int64_t j = 0; j < cols; ++j) {
    const T x = get(j);
    if (is_value(x)) scratch[m++] = static_cast<double>(x);
  }
  const double med = median_in_place(scratch, m);
  if (std::isnan(med)) {
    for (int64_t j = 0; j < cols; ++j) put(j, static_cast<T>(nan));
    return;
  }
  int64_t md = 0;
  for (int64_t j = 0; j < cols; ++j) {
    const T x = get(j);
    if (!is_value(x)) continue;
    const double d = stored_deviation<T>(std::fabs(static_cast<double>(x) - med));
    if (!std::isnan(d)) scratch[md++] = d;  // inf - inf leaves no deviation
  }
  const double mad = median_in_place(scratch, md) * n;
  const double lower = med - mad;
  const double upper = med + mad;
  for (int64_t j = 0; j < cols; ++j) {
    const T x = get(j);
    if (!is_value(x)) {
      put(j, static_cast<T>(nan));
    } else if (static_cast<double>(x) < lower) {
      put(j, static_cast<T>(lower));
    } else if (static_cast<double>(x) > upper) {
      put(j, static_cast<T>(upper));
    } else {
      put(j, x);
    }
  }
}

}  // namespace detail

template <typename T>
void winsorize_mad_rows(View2D<T> in, double n, MutableView2D<T> out, double* scratch) {
  const int64_t rows = in.nrows;
  const int64_t cols = in.ncols;
  if (cols == 0) return;
  if (in.rows_are_near() || rows <= 1) {
    for (int64_t i = 0; i < rows; ++i) {
      detail::winsorize_row<T>(
          cols, n, scratch, [&](int64_t j) { return in(i, j); },
          [&](int64_t j, T v) { out.set(i, j, v); });
    }
    return;
  }
  // Column-major data: copy a block of rows into a row-major buffer walking
  // down the columns, winsorise its rows there, and copy them back the same
  // way, so that memory is read and written along its near axis.
  const int64_t block = std::max<int64_t>(1, std::min<int64_t>(32, (int64_t{1} << 22) / cols));
  std::vector<T> buf(static_cast<size_t>(block * cols));
  for (int64_t i0 = 0; i0 < rows; i0 += block) {
    const int64_t nb = std::min(block, rows - i0);
    for (int64_t j = 0; j < cols; ++j) {
      for (int64_t r = 0; r < nb; ++r) buf[r * cols + j] = in(i0 + r, j);
    }
    for (int64_t r = 0; r < nb; ++r) {
      T* row = buf.data() + r * cols;
      detail::winsorize_row<T>(
          cols, n, scratch, [row](int64_t j) { return row[j]; },
          [row](int64_t j, T v) { row[j] = v; });
    }
    for (int64_t j = 0; j < cols; ++j) {
      for (int64_t r = 0; r < nb; ++r) out.set(i0 + r, j, buf[r * cols + j]);
    }
  }
}

}  // namespace corvel::kernels::analysis
