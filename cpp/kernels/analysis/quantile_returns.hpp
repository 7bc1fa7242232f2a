// Daily returns of quantile portfolios under staggered rebalancing, equally
// weighted or with given weights.
//
// Calling convention.
//     BinCheck quantile_returns(View2D<T> bins, View2D<T> values,
//                               const View2D<T>* weight, int64_t q, int64_t period,
//                               int64_t used, T* res);
// T is double or float. `bins` is n x m (rows are dates); `values` (each
// instrument's cumulative net value, the running product of 1 + its daily
// return) and, for the weighted form, `weight` cover it. weight == nullptr
// gives equal weights. The caller has checked (bins.hpp) that every value
// cell of bins rows 1..n-1 is a bin in 0..q-1 and passes `used` (1 + largest
// bin); q >= 1, period >= 1. `res` holds q * n elements, bin-major (element
// k * n + d is bin k on row d), and every element is written. Each bin is
// checked again where it is used (take_bin): a cell that no longer holds one
// of the `used` bins stops the kernel, which returns it (ok = false; `res` is
// then incomplete); otherwise the result is ok.
//
// Formula. Phase p (0 <= p < period) rebalances on the rows r >= p with
// r % period == p. The holding formed on row r covers rows r+1 .. r+period
// (cut at the last row) and takes its members from bins row r+1: the value
// cells whose net value on row r is a value too, in bin trunc(cell). On a
// row d of the holding, over the members whose net value on d is a value:
//     equal:     rel[d][k] = (sum of values[d]/values[r]) / (members counted)
//     weighted:  rel[d][k] = sum of (w * values[d]) / values[r],
//                w = weight[r+1][j], not tested for NaN, no renormalising
// A bin with no member counted on d has no value there, and neither has a
// bin one of whose counted members gives a NaN ratio or weight (0/0, a NaN
// weight): the NaN stays in the sum, so the result never depends on the
// order of the columns. Then each relative value becomes a daily return, the
// growth since the last row of the same holding before d on which the bin
// has a value, e: rel[d] / rel[e] - 1; rel[d] - 1 (the growth since the
// rebalancing row) when there is no such row. Compounding a bin's returns
// over a holding thus gives its growth over the holding, whatever rows lack
// a value. res[k][d] is the mean of the phases' returns that are values on
// row d; 0 when there is none. Row 0 is always 0.
//
// Precision. Ratios, products, sums, divisions by counts, ratios of
// relative values and the final mean are in T; the "- 1" is taken in
// double on the T value and rounded back to T. Counts are 64-bit integers.
// The sum over phases runs in phase order, the sums over members in column
// order, whatever loop order the memory layout calls for.
//
// Cost: O(min(period, n) * n * (m + used)) time; work memory O(n * used),
// independent of period (phases are folded into res one after the other).
// Row-major net values are walked row by row, column-major ones down each
// column. Pure C++.
#pragma once

#include "kernels/analysis/bins.hpp"
#include "kernels/analysis/strided.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel::kernels::analysis {

namespace detail {

template <typename T>
inline T minus_one(T v) {
  return static_cast<T>(static_cast<double>(v) - 1.0);
}

template <typename T>
struct Member {
  int64_t col;
  int64_t bin;
  T base;    // net value on the rebalancing row
  T weight;  // weighted form only
};

}  // namespace detail

template <typename T>
BinCheck quantile_returns(View2D<T> bins, View2D<T> values, const View2D<T>* weight, int64_t q,
                          int64_t period, int64_t used, T* res) {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const int64_t n = bins.nrows;
  const int64_t m = bins.ncols;
  const int64_t K = used;
  BinCheck fault;
  std::fill(res, res + q * n, T(0));
  if (n < 2 || K <= 0) return fault;
  const int64_t phases = std::min<int64_t>(period, n - 1);
  const bool row_inner = values.rows_are_near();

  std::vector<T> rel(static_cast<size_t>(n * K));
  std::vector<int64_t> phase_count(static_cast<size_t>(n * K), 0);
  // Members counted into each bin and row of the phase; the first one starts
  // the sum, so a NaN from any of them stays in it.
  std::vector<int64_t> counted(static_cast<size_t>(n * K));
  std::vector<detail::Member<T>> members;
  std::vector<T> latest(static_cast<size_t>(K));

  for (int64_t p = 0; p < phases; ++p) {
    std::fill(rel.begin() + (p + 1) * K, rel.end(), nan);
    std::fill(counted.begin() + (p + 1) * K, counted.end(), 0);
    auto add = [&](int64_t d, const detail::Member<T>& mb) {
      const T now = values(d, mb.col);
      if (!is_value(now)) return;
      T& cell = rel[d * K + mb.bin];
      int64_t& count = counted[d * K + mb.bin];
      if (count++ == 0) cell = T(0);
      cell += weight ? (mb.weight * now) / mb.base : now / mb.base;
    };
    // The member of column j in the holding formed on row `prev`, if any
    // (none, and `fault` set, when its bin is no longer one checked).
    auto member = [&](int64_t prev, int64_t j, detail::Member<T>& mb) {
      const T b = bins(prev + 1, j);
      if (!is_value(b)) return false;
      const T base = values(prev, j);
      if (!is_value(base)) return false;
      int64_t k = 0;
      if (!take_bin(b, K, prev + 1, j, fault, k)) return false;
      mb = {j, k, base, weight ? (*weight)(prev + 1, j) : T(0)};
      return true;
    };
    // Forward: relative values of every holding. Row-major data is walked
    // row by row over the holding's members; column-major data down each
    // column. Either way each cell adds its members in column order.
    if (row_inner) {
      members.reserve(static_cast<size_t>(m));
      for (int64_t prev = p; prev + 1 < n; prev += period) {
        const int64_t last = std::min(prev + period, n - 1);
        members.clear();
        detail::Member<T> mb;
        for (int64_t j = 0; j < m; ++j) {
          if (member(prev, j, mb)) members.push_back(mb);
        }
        if (!fault.ok) return fault;
        for (int64_t d = prev + 1; d <= last; ++d) {
          for (const auto& each : members) add(d, each);
        }
      }
    } else {
      for (int64_t j = 0; j < m; ++j) {
        for (int64_t prev = p; prev + 1 < n; prev += period) {
          detail::Member<T> mb;
          if (!member(prev, j, mb)) {
            if (!fault.ok) return fault;
            continue;
          }
          const int64_t last = std::min(prev + period, n - 1);
          for (int64_t d = prev + 1; d <= last; ++d) add(d, mb);
        }
      }
    }
    if (!weight) {
      for (int64_t d = p + 1; d < n; ++d) {
        for (int64_t k = 0; k < K; ++k) {
          const int64_t c = counted[d * K + k];
          if (c > 0) rel[d * K + k] /= static_cast<T>(c);
        }
      }
    }
    // Relative values to daily returns: `latest` holds each bin's relative
    // value on the latest row of the current holding that has one (NaN
    // before the first).
    for (int64_t d = p + 1; d < n; ++d) {
      if ((d - 1) % period == p) std::fill(latest.begin(), latest.end(), nan);
      for (int64_t k = 0; k < K; ++k) {
        T& cell = rel[d * K + k];
        if (!is_value(cell)) continue;
        const T before = latest[k];
        latest[k] = cell;
        cell = is_value(before) ? detail::minus_one(static_cast<T>(cell / before))
                                : detail::minus_one(cell);
      }
    }
    // Fold the phase into the running totals.
    for (int64_t d = p + 1; d < n; ++d) {
      for (int64_t k = 0; k < K; ++k) {
        const T v = rel[d * K + k];
        if (!is_value(v)) continue;
        res[k * n + d] += v;
        ++phase_count[d * K + k];
      }
    }
  }
  for (int64_t d = 1; d < n; ++d) {
    for (int64_t k = 0; k < K; ++k) {
      const int64_t c = phase_count[d * K + k];
      if (c > 0) res[k * n + d] = res[k * n + d] / static_cast<T>(c);
    }
  }
  return fault;
}

}  // namespace corvel::kernels::analysis
