// Row-wise z-scores of a dates x instruments matrix.
//
// Calling convention
//   standardise_rows(v, out): v is a strided view (forward_returns.hpp's
//   Strided) of float or double; out is row-major n x m of the same type.
//
// Formula, per row over its present (non-NaN) cells
//   z = (v - mean) / s, the mean and s, the sample standard deviation
//   (divisor c - 1 for c present cells), those of kernels/common/moments.hpp
//   (the mean refined by the mean residual; a row whose present cells are all
//   equal has exactly that value as its mean).  The arithmetic is done in
//   double and rounded once to the output type.
//
// Degenerate inputs
//   - NaN cells stay NaN; a row without present cells stays NaN;
//   - one present cell, or all present cells equal: 0 / 0, NaN;
//   - an infinite z (a finite deviation over a zero deviation, or infinite
//     inputs) becomes 0.
#pragma once

#include "kernels/analysis/forward_returns.hpp"
#include "kernels/common/moments.hpp"

#include <cmath>
#include <cstdint>

namespace corvel::kernels::analysis {

template <typename T>
void standardise_rows(const Strided<T>& v, T* out) {
  const int64_t n = v.nrows, m = v.ncols;
  for (int64_t i = 0; i < n; ++i) {
    T* dst = out + i * m;
    const T* row = v.data + i * v.rs;
    const Moments mo = corvel::kernels::moments(row, m, v.cs);
    const double mean = mo.mean, sd = mo.sample_std();
    for (int64_t j = 0; j < m; ++j) {
      double z = (static_cast<double>(row[j * v.cs]) - mean) / sd;
      if (std::isinf(z)) z = 0.0;
      dst[j] = static_cast<T>(z);
    }
  }
}

}  // namespace corvel::kernels::analysis
