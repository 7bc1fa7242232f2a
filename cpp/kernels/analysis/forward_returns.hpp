// Growth indexes and forward returns of daily simple returns.
//
// Calling convention
//   Matrices are dates x instruments, given as strided views (strides in
//   elements, any sign); outputs are row-major buffers owned by the caller.
//
// growth_index(ret, out)
//   Per instrument, g_t = prod_{s <= t} (1 + r_s) with a missing return
//   counting as 0 (no change); out_t = g_t, or NaN where r_t itself is NaN.
//
// forward_returns(growth, rows, p, out)
//   out[i, j] = growth[rows[i] + p, j] / growth[rows[i], j] - 1: the
//   compounded return from the close of date rows[i] to the close p rows
//   later.  NaN when either growth value is NaN or rows[i] + p lies past the
//   last row; a negative row position gives a NaN row.
//
// prices_match_returns(prices, ret)
//   Whether the returns are the daily changes of the prices: prices has one
//   row more than ret (the close before ret's first date) and the same
//   columns, and every ret[t, j] is exactly prices[t + 1, j] / prices[t, j]
//   - 1 (NaN where that is NaN).
//
// forward_price_returns(growth, prices, n, m, rows, nrows_out, p, out)
//   forward_returns for returns that are the changes of `prices` (checked by
//   prices_match_returns): where the prices of date rows[i], of the day
//   before it and of every day up to p rows later are present and positive,
//   out[i, j] = prices[rows[i] + 1 + p, j] / prices[rows[i] + 1, j] - 1,
//   which is the compounded return in exact arithmetic, in one division: two
//   instruments whose prices grew by the same ratio get the same forward
//   return, where the product of their daily growths could differ in the
//   last bit.  Every other cell is forward_returns' value.
//
// next_changes(prices, out)
//   out[t, j] = prices[t + 1, j] / prices[t, j] - 1 for t < nrows - 1: each
//   date's change to the next date (pandas' pct_change shifted back one
//   row, its last row dropped), written column-major ((nrows - 1) x ncols,
//   each instrument's changes contiguous).
//
// cumulative_product(ret, out)
//   Per instrument the running product of (1 + r_t) over the present
//   returns: a NaN return leaves its own cell NaN and the product goes on
//   after it (pandas' skipping cumprod of 1 + returns).
#pragma once

#include "kernels/analysis/strided.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel::kernels::analysis {

template <typename T>
void growth_index(const View2D<T>& ret, double* out) {
  const int64_t n = ret.nrows, m = ret.ncols;
  for (int64_t j = 0; j < m; ++j) {
    double g = 1.0;
    for (int64_t t = 0; t < n; ++t) {
      const double r = static_cast<double>(ret.at(t, j));
      if (std::isnan(r)) {
        out[t * m + j] = std::numeric_limits<double>::quiet_NaN();
      } else {
        g *= 1.0 + r;
        out[t * m + j] = g;
      }
    }
  }
}

// growth: row-major n x m.
inline void forward_returns(const double* growth, int64_t n, int64_t m, const int64_t* rows,
                            int64_t nrows_out, int64_t p, double* out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int64_t i = 0; i < nrows_out; ++i) {
    double* dst = out + i * m;
    const int64_t t = rows[i];
    if (t < 0 || t >= n || p > n - 1 - t) {
      for (int64_t j = 0; j < m; ++j) dst[j] = nan;
      continue;
    }
    const double* now = growth + t * m;
    const double* later = growth + (t + p) * m;
    for (int64_t j = 0; j < m; ++j) dst[j] = later[j] / now[j] - 1.0;
  }
}

inline bool prices_match_returns(const View2D<double>& prices, const View2D<double>& ret) {
  if (prices.nrows != ret.nrows + 1 || prices.ncols != ret.ncols) return false;
  for (int64_t j = 0; j < ret.ncols; ++j) {
    for (int64_t t = 0; t < ret.nrows; ++t) {
      const double want = prices.at(t + 1, j) / prices.at(t, j) - 1.0;
      const double got = ret.at(t, j);
      if (!(got == want || (std::isnan(got) && std::isnan(want)))) return false;
    }
  }
  return true;
}

// growth: row-major n x m; prices: (n + 1) x m.
inline void forward_price_returns(const double* growth, const View2D<double>& prices, int64_t n,
                                  int64_t m, const int64_t* rows, int64_t nrows_out, int64_t p,
                                  double* out) {
  forward_returns(growth, n, m, rows, nrows_out, p, out);
  if (prices.nrows != n + 1 || prices.ncols != m) return;
  // run[k]: the first row of the unbroken run of usable prices that ends at
  // row k (k + 1 when price k itself is not usable)
  std::vector<int64_t> run(static_cast<size_t>(n + 1));
  for (int64_t j = 0; j < m; ++j) {
    for (int64_t k = 0; k <= n; ++k) {
      const double v = prices.at(k, j);
      const bool usable = v > 0.0 && std::isfinite(v);
      run[k] = !usable ? k + 1 : (k > 0 && run[k - 1] <= k - 1 ? run[k - 1] : k);
    }
    for (int64_t i = 0; i < nrows_out; ++i) {
      const int64_t t = rows[i];
      if (t < 0 || t >= n || p > n - 1 - t) continue;
      // price rows t .. t + 1 + p: the close before date t up to p rows after it
      if (run[t + 1 + p] <= t) out[i * m + j] = prices.at(t + 1 + p, j) / prices.at(t + 1, j) - 1.0;
    }
  }
}

// out: column-major (prices.nrows - 1) x prices.ncols; nothing for fewer than two rows.
inline void next_changes(const View2D<double>& prices, double* out) {
  const int64_t n = prices.nrows - 1, m = prices.ncols;
  if (n <= 0) return;
  for (int64_t j = 0; j < m; ++j) {
    double* col = out + j * n;
    for (int64_t t = 0; t < n; ++t) col[t] = prices.at(t + 1, j) / prices.at(t, j) - 1.0;
  }
}

// out: row-major n x m, in the input's element type.
template <typename T>
void cumulative_product(const View2D<T>& ret, T* out) {
  const int64_t n = ret.nrows, m = ret.ncols;
  for (int64_t j = 0; j < m; ++j) {
    T g = T(1);
    for (int64_t t = 0; t < n; ++t) {
      const T r = ret.at(t, j);
      if (std::isnan(r)) {
        out[t * m + j] = r;
      } else {
        g *= T(1) + r;
        out[t * m + j] = g;
      }
    }
  }
}

}  // namespace corvel::kernels::analysis
