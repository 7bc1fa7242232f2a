// Row-wise z-scores of a dates x instruments matrix.
//
// Calling convention
//   standardise_rows(v, out): v is a strided view (forward_returns.hpp's
//   Strided) of float or double; out is row-major n x m of the same type.
//
// Formula, per row over its present (non-NaN) cells
//   z = (v - mean) / s, s the sample standard deviation (divisor c - 1 for c
//   present cells); the mean is refined by the mean residual, and a row whose
//   present cells are all equal has exactly that value as its mean.  The
//   arithmetic is done in double and rounded once to the output type.
//
// Degenerate inputs
//   - NaN cells stay NaN; a row without present cells stays NaN;
//   - one present cell, or all present cells equal: 0 / 0, NaN;
//   - an infinite z (a finite deviation over a zero deviation, or infinite
//     inputs) becomes 0.
#pragma once

#include "kernels/analysis/forward_returns.hpp"
#include "kernels/common/compensated.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvel::kernels::analysis {

template <typename T>
void standardise_rows(const Strided<T>& v, T* out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t n = v.nrows, m = v.ncols;
  for (int64_t i = 0; i < n; ++i) {
    T* dst = out + i * m;
    CompensatedSum s;
    int64_t c = 0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int64_t j = 0; j < m; ++j) {
      const double x = static_cast<double>(v.at(i, j));
      if (std::isnan(x)) continue;
      s.add(x);
      ++c;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    if (c == 0) {
      for (int64_t j = 0; j < m; ++j) dst[j] = static_cast<T>(nan);
      continue;
    }
    double mean = s.value() / static_cast<double>(c);
    if (std::isfinite(mean)) {
      CompensatedSum d;
      for (int64_t j = 0; j < m; ++j) {
        const double x = static_cast<double>(v.at(i, j));
        if (!std::isnan(x)) d.add(x - mean);
      }
      mean += d.value() / static_cast<double>(c);
    }
    if (lo == hi) mean = lo;
    CompensatedSum ss;
    for (int64_t j = 0; j < m; ++j) {
      const double x = static_cast<double>(v.at(i, j));
      if (!std::isnan(x)) ss.add((x - mean) * (x - mean));
    }
    const double sd = c > 1 ? std::sqrt(ss.value() / static_cast<double>(c - 1)) : nan;
    for (int64_t j = 0; j < m; ++j) {
      const double x = static_cast<double>(v.at(i, j));
      double z = (x - mean) / sd;
      if (std::isinf(z)) z = 0.0;
      dst[j] = static_cast<T>(z);
    }
  }
}

}  // namespace corvel::kernels::analysis
