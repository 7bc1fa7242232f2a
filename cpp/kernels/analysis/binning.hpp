// Quantile binning of per-date ranks, and weights within bins.
//
// bin_ranked_rows
//     void bin_ranked_rows(View2D<T> ranked, int64_t q,
//                          MutableView2D<T> out);
//   T is double or float; q >= 1 (the caller checks it); `out` has the shape
//   of `ranked` and every cell of it is written. Each row holds the 1-based
//   ranks 1..c of its c values (NaN elsewhere). With base = c / q and
//   rem = c % q (integer division), bin k (k = 0..q-1) ends at the point
//       P(k) = (k+1)*base + 1 + floor((k+1)*(rem-1) / q)
//   where the floor term is formed in double: (k+1) and (rem-1) converted,
//   multiplied, divided by q, rounded down. P is non-decreasing and
//   P(q-1) = c. A value x goes to the first k with x <= P(k) (for float rows
//   compared in float, P converted to float); a value above P(q-1) (+inf, a
//   rank above c) and every NaN cell give NaN; rows without values are all
//   NaN. Non-rank values are binned by the same comparison: 0, negatives and
//   -inf land in bin 0, 4.5 with points 4, 7, 10 in bin 1.
//   Cost: one counting pass and one binning pass. For small q the points
//   are tabulated once per row and scanned (bisected beyond 16 points); for
//   large q (more bins than a row can fill) the first point >= x is found by
//   bisection evaluating P directly, so no table of q entries is built.
//   Column-major input is walked down its columns with all rows' points
//   tabulated at once.
//
// bin_weight_rows
//     BinCheck bin_weight_rows(View2D<T> weight, View2D<T> bins,
//                              int64_t used, MutableView2D<T> out);
//   `weight` covers `bins`; `out` has the shape of `bins` and every cell is
//   written. The caller checked (bins.hpp) the bin of every cell whose
//   weight is a value and passes `used`, 1 + the largest such bin; each bin
//   is checked again where it is used (take_bin), and a cell that no longer
//   holds one of the `used` bins stops the kernel, which returns it (ok =
//   false; `out` is then incomplete). A cell is
//   valid when its weight and its bin are values; its
//   result is weight / (sum of the valid weights of its bin on its row),
//   summed and divided in T, column order; other cells get 0. A zero total
//   gives NaN (0/0) or an infinity by IEEE rules. Column-major input is
//   walked down its columns with all (row, bin) totals at once; each total
//   still adds its weights in column order, so both walks agree bit for bit.
//   Bins far beyond what a row can fill (used > 4 * cols + 64: a few large
//   bin numbers) get no table of `used` totals: each row's valid cells are
//   sorted by bin (stably, so each total still adds in column order), so
//   the work memory follows the columns, not the bin numbers. Pure C++.
#pragma once

#include "kernels/analysis/bins.hpp"
#include "kernels/analysis/strided.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel::kernels::analysis {

inline int64_t bin_point(int64_t k, int64_t base, int64_t rem, int64_t q) {
  const double lift = std::floor(static_cast<double>(k + 1) * static_cast<double>(rem - 1) /
                                 static_cast<double>(q));
  return (k + 1) * base + 1 + static_cast<int64_t>(lift);
}

namespace detail {

// Tables of q points per row are built when they are no larger than the row
// they serve (plus a little) and, for a whole array at once, below this size.
constexpr int64_t kMaxPointTable = int64_t{1} << 22;

inline bool table_fits(int64_t rows, int64_t per_row) {
  return rows <= 0 || per_row <= kMaxPointTable / rows;
}

template <typename T>
void fill_points(T* points, int64_t c, int64_t q) {
  const int64_t base = c / q;
  const int64_t rem = c % q;
  for (int64_t k = 0; k < q; ++k) points[k] = static_cast<T>(bin_point(k, base, rem, q));
}

// First k with x <= points[k]; q when there is none (a NaN x gives 0).
template <typename T>
int64_t find_bin(const T* points, int64_t q, T x) {
  if (q <= 16) {
    // The points do not decrease, so the first k with x <= points[k] is the
    // number of points below x; counting them needs no unpredictable branch.
    int64_t k = 0;
    for (int64_t i = 0; i < q; ++i) k += points[i] < x ? 1 : 0;
    return k;
  }
  return std::lower_bound(points, points + q, x) - points;
}

// The same search evaluating the points on the fly (no table).
template <typename T>
int64_t find_bin_untabulated(int64_t c, int64_t q, T x) {
  const int64_t base = c / q;
  const int64_t rem = c % q;
  int64_t lo = 0;
  int64_t hi = q;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (static_cast<T>(bin_point(mid, base, rem, q)) < x) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace detail

template <typename T>
void bin_ranked_rows(View2D<T> ranked, int64_t q, MutableView2D<T> out) {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const int64_t rows = ranked.nrows;
  const int64_t cols = ranked.ncols;
  const bool tabulate = q <= 4 * cols + 64;
  if (!ranked.rows_are_near() && tabulate && detail::table_fits(rows, q)) {
    // Column-major data: walk down the columns, with every row's points at hand.
    std::vector<int64_t> count(static_cast<size_t>(rows), 0);
    for (int64_t j = 0; j < cols; ++j) {
      for (int64_t i = 0; i < rows; ++i) count[i] += is_value(ranked(i, j)) ? 1 : 0;
    }
    std::vector<T> points(static_cast<size_t>(rows * q));
    for (int64_t i = 0; i < rows; ++i) {
      if (count[i] > 0) detail::fill_points(points.data() + i * q, count[i], q);
    }
    for (int64_t j = 0; j < cols; ++j) {
      for (int64_t i = 0; i < rows; ++i) {
        const T x = ranked(i, j);
        // a NaN compares false with every point: searched like any value, then dropped
        int64_t k = detail::find_bin(points.data() + i * q, q, x);
        k = is_value(x) ? k : q;
        out.set(i, j, k < q ? static_cast<T>(k) : nan);
      }
    }
    return;
  }
  std::vector<T> points(tabulate ? static_cast<size_t>(q) : 0);
  for (int64_t i = 0; i < rows; ++i) {
    int64_t c = 0;
    for (int64_t j = 0; j < cols; ++j) c += is_value(ranked(i, j)) ? 1 : 0;
    if (c == 0) {
      for (int64_t j = 0; j < cols; ++j) out.set(i, j, nan);
      continue;
    }
    if (tabulate) detail::fill_points(points.data(), c, q);
    for (int64_t j = 0; j < cols; ++j) {
      const T x = ranked(i, j);
      int64_t k =
          tabulate ? detail::find_bin(points.data(), q, x) : detail::find_bin_untabulated(c, q, x);
      k = is_value(x) ? k : q;
      out.set(i, j, k < q ? static_cast<T>(k) : nan);
    }
  }
}

template <typename T>
BinCheck bin_weight_rows(View2D<T> weight, View2D<T> bins, int64_t used, MutableView2D<T> out) {
  const int64_t rows = bins.nrows;
  const int64_t cols = bins.ncols;
  BinCheck fault;
  // The cell's bin when its weight and its bin are values, else -1; -2 (and
  // `fault` set) when the bin is no longer one checked.
  auto bin_at = [&](int64_t i, int64_t j, T& w) -> int64_t {
    w = weight(i, j);
    if (!is_value(w)) return -1;
    const T b = bins(i, j);
    if (!is_value(b)) return -1;
    int64_t k = 0;
    return take_bin(b, used, i, j, fault, k) ? k : -2;
  };
  if (!bins.rows_are_near() && detail::table_fits(rows, used)) {
    // Column-major data: every (row, bin) total at once. Each total still
    // adds its weights in column order.
    std::vector<T> sums(static_cast<size_t>(rows * used), T(0));
    T w;
    for (int64_t j = 0; j < cols; ++j) {
      for (int64_t i = 0; i < rows; ++i) {
        const int64_t k = bin_at(i, j, w);
        if (k == -2) return fault;
        if (k >= 0) sums[i * used + k] += w;
      }
    }
    for (int64_t j = 0; j < cols; ++j) {
      for (int64_t i = 0; i < rows; ++i) {
        const int64_t k = bin_at(i, j, w);
        if (k == -2) return fault;
        out.set(i, j, k >= 0 ? static_cast<T>(w / sums[i * used + k]) : T(0));
      }
    }
    return fault;
  }
  T w;
  if (used > 4 * cols + 64) {
    // Few cells, large bin numbers: each row's valid cells sorted by bin.
    struct Cell {
      int64_t bin, col;
      T weight;
    };
    std::vector<Cell> cells;
    cells.reserve(static_cast<size_t>(cols));
    for (int64_t i = 0; i < rows; ++i) {
      cells.clear();
      for (int64_t j = 0; j < cols; ++j) {
        const int64_t k = bin_at(i, j, w);
        if (k == -2) return fault;
        if (k >= 0) cells.push_back({k, j, w});
        out.set(i, j, T(0));
      }
      // by bin, then column (the columns of a row are distinct)
      std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
        return a.bin != b.bin ? a.bin < b.bin : a.col < b.col;
      });
      for (size_t a = 0; a < cells.size();) {
        size_t b = a;
        T total = T(0);
        for (; b < cells.size() && cells[b].bin == cells[a].bin; ++b) total += cells[b].weight;
        for (; a < b; ++a) out.set(i, cells[a].col, static_cast<T>(cells[a].weight / total));
      }
    }
    return fault;
  }
  std::vector<T> sums(static_cast<size_t>(used), T(0));
  std::vector<int64_t> touched;  // the slot of each cell this row added
  touched.reserve(static_cast<size_t>(cols));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      const int64_t k = bin_at(i, j, w);
      if (k == -2) return fault;
      if (k >= 0) {
        sums[k] += w;
        touched.push_back(k);
      }
    }
    for (int64_t j = 0; j < cols; ++j) {
      const int64_t k = bin_at(i, j, w);
      if (k == -2) return fault;
      out.set(i, j, k >= 0 ? static_cast<T>(w / sums[k]) : T(0));
    }
    for (const int64_t k : touched) sums[k] = T(0);
    touched.clear();
  }
  return fault;
}

}  // namespace corvel::kernels::analysis
