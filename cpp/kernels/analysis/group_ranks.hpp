// Per-date ranks for grouping instruments by a factor, and per-group means.
//
// Calling convention
//   Inputs are strided dates x instruments views (kernels/common View2D); outputs are row-major n x
//   m double buffers owned by the caller.
//
// ordinal_ranks(f, negate, out)
//   Per row, the present (non-NaN) values, multiplied by -1 when `negate`,
//   get the ranks 1..c in ascending order; equal values are ranked in column
//   order (a stable sort).  NaN cells are NaN.
//
// pct_ranks(f, ascending, out)
//   Per row, average ranks of the present values (ties share the mean of
//   their positions; with ascending false the largest value ranks first),
//   divided by the number of present values: ranks in (0, 1].  NaN stays NaN.
//
// pct_group(rank, q)
//   The group 1..q of a percentile rank: the first i with rank <= edge[i],
//   where edge[i] = i * (1 / q) for i < q and edge[q] = 1 (evenly spaced
//   edges from 0 to 1 as numpy's linspace gives them; a rank in
//   (edge[i-1], edge[i]] falls in group i).  0 for a rank <= 0, q + 1 for a
//   rank above 1 or NaN (no group).
//
// group_means(date, group, values, nd, q, out, has_date)
//   Observations k = 0..nobs-1 carry a date position date[k] (0..nd-1, or
//   negative: left out), a group group[k] (1..q, anything else: left out)
//   and one value per column (nobs x ncols strided).  For every date d and
//   column c, out[(d * q + g - 1) * ncols + c] = (mean of the column's
//   present values of the observations of date d in group g) - (mean of the
//   column's present values of all observations of date d): NaN where either
//   mean has no value.  has_date[d] = 1 when date d has an observation.
#pragma once

#include "kernels/analysis/strided.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace corvel::kernels::analysis {

namespace detail {

// Row i of f: NaN cells get NaN in dst; the present values (times -1 when
// `negate`) with their columns go to `cells`, sorted by value, then column.
template <typename T>
void sorted_row(const View2D<T>& f, int64_t i, bool negate, double* dst,
                std::vector<std::pair<double, int64_t>>& cells) {
  cells.clear();
  for (int64_t j = 0; j < f.ncols; ++j) {
    const double v = static_cast<double>(f.at(i, j));
    if (std::isnan(v)) {
      dst[j] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    cells.emplace_back(negate ? -v : v, j);
  }
  std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  });
}

}  // namespace detail

template <typename T>
void ordinal_ranks(const View2D<T>& f, bool negate, double* out) {
  std::vector<std::pair<double, int64_t>> cells;
  for (int64_t i = 0; i < f.nrows; ++i) {
    double* dst = out + i * f.ncols;
    detail::sorted_row(f, i, negate, dst, cells);
    for (size_t k = 0; k < cells.size(); ++k) dst[cells[k].second] = static_cast<double>(k + 1);
  }
}

template <typename T>
void pct_ranks(const View2D<T>& f, bool ascending, double* out) {
  std::vector<std::pair<double, int64_t>> cells;
  for (int64_t i = 0; i < f.nrows; ++i) {
    double* dst = out + i * f.ncols;
    detail::sorted_row(f, i, !ascending, dst, cells);
    const int64_t c = static_cast<int64_t>(cells.size());
    int64_t a = 0;
    while (a < c) {
      int64_t b = a + 1;
      while (b < c && cells[b].first == cells[a].first) ++b;
      const double rank = 0.5 * static_cast<double>(a + 1 + b);
      const double pct = rank / static_cast<double>(c);
      for (int64_t k = a; k < b; ++k) dst[cells[k].second] = pct;
      a = b;
    }
  }
}

inline int64_t pct_group(double rank, int64_t q) {
  if (std::isnan(rank)) return q + 1;
  const double step = 1.0 / static_cast<double>(q);
  for (int64_t i = 0; i <= q; ++i) {
    const double edge = (i == q) ? 1.0 : static_cast<double>(i) * step;
    if (rank <= edge) return i;
  }
  return q + 1;
}

template <typename T>
void group_means(const int64_t* date, const int64_t* group, const View2D<T>& values, int64_t nd,
                 int64_t q, double* out, uint8_t* has_date) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t nobs = values.nrows, nc = values.ncols;
  const size_t cells = static_cast<size_t>(nd * q * nc);
  std::vector<double> gsum(cells, 0.0), dsum(static_cast<size_t>(nd * nc), 0.0);
  std::vector<int64_t> gcnt(cells, 0), dcnt(static_cast<size_t>(nd * nc), 0);
  std::fill(has_date, has_date + nd, uint8_t{0});
  for (int64_t k = 0; k < nobs; ++k) {
    const int64_t d = date[k], g = group[k];
    if (d < 0 || d >= nd || g < 1 || g > q) continue;
    has_date[d] = 1;
    for (int64_t c = 0; c < nc; ++c) {
      const double v = static_cast<double>(values.at(k, c));
      if (std::isnan(v)) continue;
      const size_t gi = static_cast<size_t>((d * q + g - 1) * nc + c);
      gsum[gi] += v;
      gcnt[gi] += 1;
      dsum[static_cast<size_t>(d * nc + c)] += v;
      dcnt[static_cast<size_t>(d * nc + c)] += 1;
    }
  }
  for (int64_t d = 0; d < nd; ++d) {
    for (int64_t g = 0; g < q; ++g) {
      for (int64_t c = 0; c < nc; ++c) {
        const size_t gi = static_cast<size_t>((d * q + g) * nc + c);
        const size_t di = static_cast<size_t>(d * nc + c);
        const double gm = gcnt[gi] > 0 ? gsum[gi] / static_cast<double>(gcnt[gi]) : nan;
        const double dm = dcnt[di] > 0 ? dsum[di] / static_cast<double>(dcnt[di]) : nan;
        out[gi] = gm - dm;
      }
    }
  }
}

}  // namespace corvel::kernels::analysis
