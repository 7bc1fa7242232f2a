// Numeric helpers of the analysis charts and result summaries.
//
// Pure C++ (no Python). Every function reads plain double buffers that the
// caller owns and either returns a value or writes into an output it sized.
// NaN stands for a missing value throughout.
//
// box_outliers(x, nrows, ncols, lower, upper, rows, vals)
//     x is column-major (column j = x + j*nrows). Appends, row by row and
//     within a row column by column, every cell with x > upper[row] or
//     x < lower[row] to `rows` (its row number) and `vals` (its value).
//     NaN cells and rows whose fences are NaN contribute nothing (every
//     comparison with NaN is false).
//
// normal_pdf(x, n, mu, sigma, out)
//     out[i] = exp(-(x[i]-mu)^2 / (2 sigma^2)) / (sigma sqrt(2 pi)).
//     sigma = 0 or NaN, or mu NaN, give the IEEE results of the formula
//     (NaN or an infinity); nothing is checked.
//
// wealth_max_drawdown(x, n, stride)
//     x[k*stride], k = 0..n-1, are cumulative returns since a start at which
//     wealth was 1, so wealth after period k is w_k = 1 + x_k. The running
//     peak starts at the initial wealth 1 (m_k = max(1, w_0..w_k)) and the
//     result is max_k (m_k - w_k) / m_k: the deepest fall from a previous
//     high, 0.25 for a fall of 25 %. Missing values are skipped (they set no
//     peak and no drawdown); a series without any value gives NaN.
//
// implied_period_returns(x, n, stride, out)
//     The per-period returns that cumulative returns x imply, with wealth 1
//     before the first period: out[0] = w_0 - 1 = x[0] (copied as it is) and
//     out[k] = w_k / w_(k-1) - 1 for k >= 1. A missing x[k] or x[k-1] gives
//     NaN for out[k] (x[-1] counts as 0, the start); a previous wealth of
//     exactly 0 (everything lost) gives NaN, as no return is defined from it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace corvel::kernels::analysis {

inline void box_outliers(const double* x, int64_t nrows, int64_t ncols, const double* lower,
                         const double* upper, std::vector<int64_t>& rows,
                         std::vector<double>& vals) {
  for (int64_t i = 0; i < nrows; ++i) {
    const double lo = lower[i];
    const double hi = upper[i];
    for (int64_t j = 0; j < ncols; ++j) {
      const double v = x[j * nrows + i];
      if (v > hi || v < lo) {
        rows.push_back(i);
        vals.push_back(v);
      }
    }
  }
}

inline void normal_pdf(const double* x, int64_t n, double mu, double sigma, double* out) {
  const double pi = 3.14159265358979323846;
  const double scale = 1.0 / (sigma * std::sqrt(2.0 * pi));
  const double denom = 2.0 * sigma * sigma;
  for (int64_t i = 0; i < n; ++i) {
    const double d = x[i] - mu;
    out[i] = scale * std::exp(-(d * d) / denom);
  }
}

inline double wealth_max_drawdown(const double* x, int64_t n, int64_t stride) {
  double peak = 1.0;
  double worst = 0.0;
  bool any = false;
  for (int64_t k = 0; k < n; ++k) {
    const double v = x[k * stride];
    if (std::isnan(v)) continue;
    any = true;
    const double w = 1.0 + v;
    if (w > peak) peak = w;
    const double d = (peak - w) / peak;
    if (d > worst) worst = d;
  }
  return any ? worst : std::nan("");
}

inline void implied_period_returns(const double* x, int64_t n, int64_t stride, double* out) {
  const double nan = std::nan("");
  double prev = 0.0;  // cumulative return before the first period
  for (int64_t k = 0; k < n; ++k) {
    const double v = x[k * stride];
    const double w_prev = 1.0 + prev;
    if (std::isnan(v) || std::isnan(prev) || w_prev == 0.0) {
      out[k] = nan;
    } else if (k == 0) {
      out[k] = v;  // exactly, without the rounding of (1 + v) - 1
    } else {
      out[k] = (1.0 + v) / w_prev - 1.0;
    }
    prev = v;
  }
}

}  // namespace corvel::kernels::analysis
