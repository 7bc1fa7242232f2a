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
// cumulative_product(ret, out)
//   Per instrument the running product of (1 + r_t) over the present
//   returns: a NaN return leaves its own cell NaN and the product goes on
//   after it (pandas' skipping cumprod of 1 + returns).
#pragma once

#include "kernels/analysis/strided.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace corvel::kernels::analysis {

template <typename T>
void growth_index(const Strided<T>& ret, double* out) {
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

// out: row-major n x m, in the input's element type.
template <typename T>
void cumulative_product(const Strided<T>& ret, T* out) {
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
