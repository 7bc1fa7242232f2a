// Row-wise z-scores of a dates x instruments matrix.
//
// Calling convention
//   standardise_rows(v, out): v is a strided view (kernels/common View2D) of
//   float or double; out is row-major n x m of the same type.
//
// Formula, per row over its present (non-NaN) cells
//   z = (v - mean) / s, the mean and s, the sample standard deviation
//   (divisor c - 1 for c present cells), those of kernels/common/moments.hpp
//   (the mean refined by the mean residual; a row whose present cells are all
//   equal has exactly that value as its mean).  The arithmetic is done in
//   double and rounded once to the output type.
//
// Scale
//   z is moments.hpp's standard score: a row of any scale within the normal
//   doubles has the z-scores of the same row near 1 (a row multiplied by 2^k
//   keeps its bits), ordinary rows by the plain expression, rows whose
//   squared deviations would overflow or be subnormal (deviations beyond
//   about 1e154 or below about 1e-145, such as one value of 1e160 among
//   ordinary ones) by sums taken on the row brought near 1.  Float rows
//   never leave the ordinary range.
//
// Degenerate inputs
//   - NaN cells stay NaN; a row without present cells stays NaN;
//   - one present cell, or all present cells equal: 0 / 0, NaN;
//   - an infinite z (infinite inputs; a finite row's z-scores are finite)
//     becomes 0.
#pragma once

#include "kernels/analysis/strided.hpp"
#include "kernels/common/moments.hpp"

#include <cmath>
#include <cstdint>

namespace corvel::kernels::analysis {

// One row of z-scores: row[j * stride], j < m, into dst[0 .. m).
template <typename T>
void standardise_row(const T* row, int64_t m, int64_t stride, T* dst) {
  const StandardScore score = corvel::kernels::moments(row, m, stride).standard_score();
  for (int64_t j = 0; j < m; ++j) {
    double z = score(static_cast<double>(row[j * stride]));
    if (std::isinf(z)) z = 0.0;
    dst[j] = static_cast<T>(z);
  }
}

template <typename T>
void standardise_rows(const View2D<T>& v, T* out) {
  for (int64_t i = 0; i < v.nrows; ++i) {
    standardise_row(v.row(i), v.ncols, v.col_stride, out + i * v.ncols);
  }
}

}  // namespace corvel::kernels::analysis
