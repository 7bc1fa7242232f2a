// Row statistics of one cross-section: scaling, de-meaning, z-scores and
// group (industry) means.
//
// The statistics of a row are taken over its finite cells only: NaN and
// +/-inf are left out.  The cells themselves still go through the
// arithmetic, so an infinite cell keeps its sign where the row's statistics
// are finite.  The mean and the sample standard deviation are those of
// kernels/common/moments.hpp (compensated, the mean refined once), so a row of
// equal values has exactly that value as its mean and a zero deviation.
//
// Scale.  The results do not depend on the scale of a row's finite cells,
// over every normal double: on ordinary rows the arithmetic is the plain
// expression, bit for bit; where it would leave the normal doubles it is
// taken on the cells times a power of two (exactly), so a row multiplied by
// 2^k gives the same results (within a few ulps; to the bit where both rows
// are out of the ordinary range):
//   scale   a total of absolute values that overflows (cells near
//           DBL_MAX / count) or is subnormal: the cells and the total are
//           brought near 1 first (1.5e308 and 1.7e308 give 1.5 / 3.2 and
//           1.7 / 3.2);
//   demean  the mean of moments.hpp at any scale (an overflowed total);
//           a result beyond DBL_MAX (cells of both signs near it) is
//           infinite, as the difference is;
//   zscore  moments.hpp's standard score: one cell of 1e160 among 1, 2, 3
//           gives -0.5, -0.5, -0.5, 1.5 (the squares' sum would overflow),
//           cells near 1e-160 keep every digit (their squares would be
//           subnormal); every z-score of finite cells is finite;
//   group means  a group whose total or residuals overflow takes its mean
//           from moments.hpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/common/compensated.hpp"
#include "kernels/common/moments.hpp"
#include "kernels/common/powers_of_two.hpp"
#include "kernels/cross_section/rows.hpp"

namespace corvel::kernels {

// The moments of a row's finite cells (mean refined, sample deviation when
// `want_std`).
inline Moments row_moments(const double* row, int64_t n, bool want_std) {
  MomentsRule rule;
  rule.counted = Counted::kFinite;
  rule.order = want_std ? 2 : 1;
  return moments(row, n, 1, rule);
}

// Each cell divided by the row's sum of absolute finite values, times `to`.
struct ScaleRow {
  double to = 1.0;
  void operator()(int64_t, const double* const* in, int64_t n, double* out) const {
    const double* row = in[0];
    CompensatedSum s;
    for (int64_t j = 0; j < n; ++j) {
      if (std::isfinite(row[j])) s.add(std::fabs(row[j]));
    }
    const double total = s.value();
    if (total == 0.0 || (total >= DBL_MIN && total <= DBL_MAX)) {
      for (int64_t j = 0; j < n; ++j) out[j] = row[j] / total * to;
      return;
    }
    // An overflowed (or subnormal) total: the same on the cells brought near 1.
    double top = 0.0;
    for (int64_t j = 0; j < n; ++j) {
      if (std::isfinite(row[j])) top = std::max(top, std::fabs(row[j]));
    }
    const PowerOfTwo unit = to_unit_range(top);
    CompensatedSum scaled;
    for (int64_t j = 0; j < n; ++j) {
      if (std::isfinite(row[j])) scaled.add(std::fabs(unit(row[j])));
    }
    const double scaled_total = scaled.value();
    for (int64_t j = 0; j < n; ++j) out[j] = unit(row[j]) / scaled_total * to;
  }
};

// Each cell minus the row's finite mean.
struct DemeanRow {
  void operator()(int64_t, const double* const* in, int64_t n, double* out) const {
    const double* row = in[0];
    const Moments m = row_moments(row, n, false);
    for (int64_t j = 0; j < n; ++j) out[j] = row[j] - m.mean;
  }
};

// (cell - finite mean) / finite sample standard deviation.
struct ZscoreRow {
  void operator()(int64_t, const double* const* in, int64_t n, double* out) const {
    const double* row = in[0];
    const StandardScore z = row_moments(row, n, true).standard_score();
    for (int64_t j = 0; j < n; ++j) out[j] = z(row[j]);
  }
};

// Group means of one row.  `codes[j]` in [0, ngroups) is the group of column
// j.  Non-finite cells count as missing.
//   neutralise: finite cells minus their group's mean, all others missing;
//   fill:       finite cells unchanged, all others their group's mean
//               (missing where the group has no finite cell on that row).
// When `empty_groups` is set, the flag of every group that has columns but no
// finite cell on some row is raised (several threads may raise one flag).
struct GroupMeanRow {
  const int64_t* codes = nullptr;
  int64_t ngroups = 0;
  bool fill = false;
  std::atomic<unsigned char>* empty_groups = nullptr;
  std::vector<CompensatedSum> sums;
  std::vector<int64_t> counts;
  std::vector<char> members;
  std::vector<double> means, residuals, members_values;

  void operator()(int64_t, const double* const* in, int64_t n, double* out) {
    const double* row = in[0];
    sums.assign(static_cast<size_t>(ngroups), CompensatedSum{});
    counts.assign(static_cast<size_t>(ngroups), 0);
    members.assign(static_cast<size_t>(ngroups), 0);
    means.resize(static_cast<size_t>(ngroups));
    for (int64_t j = 0; j < n; ++j) {
      members[codes[j]] = 1;
      if (!std::isfinite(row[j])) continue;
      sums[codes[j]].add(row[j]);
      ++counts[codes[j]];
    }
    if (empty_groups != nullptr) {
      for (int64_t g = 0; g < ngroups; ++g) {
        if (members[g] && counts[g] == 0) empty_groups[g].store(1, std::memory_order_relaxed);
      }
    }
    for (int64_t g = 0; g < ngroups; ++g) {
      means[g] = counts[g] > 0 ? sums[g].value() / static_cast<double>(counts[g])
                               : std::numeric_limits<double>::quiet_NaN();
    }
    // Each mean refined once by the mean of its residuals, as moments.hpp
    // refines a row's: a group of equal values has exactly that value as its
    // mean (their residuals are one small multiple of an ulp, summed exactly).
    residuals.assign(static_cast<size_t>(ngroups), 0.0);
    for (int64_t j = 0; j < n; ++j) {
      if (std::isfinite(row[j])) residuals[codes[j]] += row[j] - means[codes[j]];
    }
    for (int64_t g = 0; g < ngroups; ++g) {
      if (counts[g] > 0 && std::isfinite(means[g])) {
        means[g] += residuals[g] / static_cast<double>(counts[g]);
      }
      if (counts[g] > 0 && !std::isfinite(means[g])) means[g] = overflowed_mean(row, n, g);
    }
    for (int64_t j = 0; j < n; ++j) {
      const double x = row[j];
      const bool finite = std::isfinite(x);
      if (fill) {
        out[j] = finite ? x : means[codes[j]];
      } else {
        out[j] = finite ? x - means[codes[j]] : std::numeric_limits<double>::quiet_NaN();
      }
    }
  }

 private:
  // The mean of group g's finite cells, whose total or residuals overflowed,
  // by moments.hpp (which takes such sums on the values brought near 1).
  double overflowed_mean(const double* row, int64_t n, int64_t g) {
    members_values.clear();
    for (int64_t j = 0; j < n; ++j) {
      if (codes[j] == g && std::isfinite(row[j])) members_values.push_back(row[j]);
    }
    const int64_t m = static_cast<int64_t>(members_values.size());
    return moments(members_values.data(), m, 1, MomentsRule::mean_only(true, Counted::kEvery)).mean;
  }
};

// For each of the `n` columns `cols` (each in [0, x.ncols)), the last row of
// `x` on which it holds a finite value, or -1 when it holds none: the date a
// column's group is taken on when the frame's last date gives it none.
inline void last_finite_rows(const View2D<double>& x, const int64_t* cols, int64_t n,
                             int64_t* out) {
  for (int64_t i = 0; i < n; ++i) {
    int64_t r = x.nrows - 1;
    while (r >= 0 && !std::isfinite(x.at(r, cols[i]))) --r;
    out[i] = r;
  }
}

}  // namespace corvel::kernels
