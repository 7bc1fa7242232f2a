// Factor-mimicking portfolio returns: dollar-neutral weights from the
// demeaned factor, held for p days by p staggered copies.
//
// Calling convention
//   All matrices are dates x instruments, row-major double buffers of n x m.
//
// neutral_weights(factor, n, m, negate, out)
//   Per row: w = (f - mean f) / sum |f - mean f| over the present cells
//   (NaN cells stay NaN; the mean of kernels/common/moments.hpp), negated
//   when `negate`.  A row without a present
//   cell, or whose present cells are all equal (0 / 0), is all NaN.
//
// staggered_returns(weights, cum, n, m, p, out)
//   For each offset lv = 1..p a portfolio rebalances on the rows
//   lv, lv + p, lv + 2p, ...; on row d its last rebalance row is r (the
//   largest such row <= d) and it holds the weights of row r:
//     wr(d) = sum_j w[r, j] (cum[d, j] / cum[r - 1, j] - 1)   (NaN terms skipped,
//             0 when none; 0 on the rows before lv)
//     rate(d) = wr(d) on rebalance rows,
//               (1 + wr(d)) / (1 + wr(d - 1)) - 1 on the other rows >= 1,
//               NaN on row 0.
//   out[d] = mean over lv of rate(d), NaN skipped (NaN when all are NaN).
//   p >= 1 (the caller checks); the copies run on up to `max_threads`
//   threads and are summed in offset order, so results do not depend on the
//   thread count.
//
// compound(daily, n, out)
//   out[d] = prod_{s <= d} (1 + x_s) - 1 with a NaN x_s counting as 0.
#pragma once

#include "kernels/common/compensated.hpp"
#include "kernels/common/moments.hpp"
#include "kernels/cross_section/rows.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel::kernels::analysis {

inline void neutral_weights(const double* f, int64_t n, int64_t m, bool negate, double* out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int64_t i = 0; i < n; ++i) {
    const double* row = f + i * m;
    double* dst = out + i * m;
    const Moments mo = corvel::kernels::moments(row, m, 1, MomentsRule::mean_only());
    if (mo.count == 0) {
      for (int64_t j = 0; j < m; ++j) dst[j] = nan;
      continue;
    }
    const double mean = mo.mean;
    CompensatedSum gross;
    for (int64_t j = 0; j < m; ++j) {
      if (!std::isnan(row[j])) gross.add(std::fabs(row[j] - mean));
    }
    const double g = gross.value();
    for (int64_t j = 0; j < m; ++j) {
      const double w = (row[j] - mean) / g;
      dst[j] = negate ? -w : w;
    }
  }
}

inline void staggered_returns(const double* w, const double* cum, int64_t n, int64_t m, int64_t p,
                              double* out, int64_t max_threads) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (n <= 0) return;
  std::vector<double> rates(static_cast<size_t>(p * n), nan);
  int64_t nthreads = corvel::kernels::worker_count(p, p * n * m);
  if (max_threads > 0) nthreads = std::min(nthreads, max_threads);
  corvel::kernels::parallel_blocks(
      p, nthreads, []() { return 0; },
      [&](int64_t b, int&) {
        const int64_t lv = b + 1;
        double* rate = rates.data() + b * n;
        double prev = 0.0;  // wr of the previous row
        for (int64_t d = 0; d < n; ++d) {
          double wr = 0.0;
          bool rebalance = false;
          if (d >= lv) {
            const int64_t r = lv + ((d - lv) / p) * p;
            rebalance = (r == d);
            const double* wrow = w + r * m;
            const double* base = cum + (r - 1) * m;
            const double* now = cum + d * m;
            CompensatedSum s;
            for (int64_t j = 0; j < m; ++j) {
              const double term = wrow[j] * (now[j] / base[j] - 1.0);
              if (!std::isnan(term)) s.add(term);
            }
            wr = s.value();
          }
          if (d == 0) {
            rate[d] = nan;
          } else if (rebalance) {
            rate[d] = wr;
          } else {
            rate[d] = (1.0 + wr) / (1.0 + prev) - 1.0;
          }
          prev = wr;
        }
      });
  for (int64_t d = 0; d < n; ++d) {
    double sum = 0.0;
    int64_t c = 0;
    for (int64_t b = 0; b < p; ++b) {
      const double v = rates[b * n + d];
      if (!std::isnan(v)) {
        sum += v;
        ++c;
      }
    }
    out[d] = c > 0 ? sum / static_cast<double>(c) : nan;
  }
}

inline void compound(const double* daily, int64_t n, double* out) {
  double g = 1.0;
  for (int64_t d = 0; d < n; ++d) {
    const double x = daily[d];
    g *= 1.0 + (std::isnan(x) ? 0.0 : x);
    out[d] = g - 1.0;
  }
}

}  // namespace corvel::kernels::analysis
