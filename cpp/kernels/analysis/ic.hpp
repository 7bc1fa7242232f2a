// Correlations of one cross-section with their two-sided p-values: Pearson's
// correlation and Spearman's rank correlation (Pearson's correlation of the
// average ranks), as used for the information coefficient of a factor.
//
// Calling convention
//   corr(x, y, n, rank, scratch) -> {r, p}: the n values of x and y are the
//   complete pairs (the caller has dropped every pair with a NaN).
//   row_ic(...) does the pair selection for one row of two strided matrices.
//
// Formulas
//   r = sum (x - mx)(y - my) / (|x - mx| |y - my|), means and deviations
//   taken in two passes (mean refined by the mean residual), clipped to
//   [-1, 1]; for Spearman x and y are first replaced by their average ranks
//   (ties share the mean of their positions, counted from 1).
//   p = I_{(1 - r)(1 + r)}((n - 2) / 2, 1 / 2), the regularised incomplete
//   beta function: the probability of |R| >= |r| for n independent normal
//   pairs, which equals the two-sided Student t test of
//   t = r sqrt((n - 2) / (1 - r^2)) with n - 2 degrees of freedom.
//
// Degenerate inputs
//   - fewer than two pairs: r and p are NaN (the caller decides what that
//     means for its date);
//   - all x equal or all y equal (exactly): r and p are NaN;
//   - two pairs: Pearson gives r = +-1 exactly and p = 1; Spearman gives
//     r = +-1 and p NaN (a t distribution with 0 degrees of freedom);
//   - |r| = 1 with more than two pairs: p = 0;
//   - infinite values are ordinary numbers for the ranks and make Pearson's
//     r NaN through the arithmetic.
//
// Breakdowns (the correlation of a breakdown is 0, not NaN, for a set with
// fewer than two complete pairs, as the IC function of the analysis gives):
//   lagged_ic(F, R, lag, rank, out, has_date): F and every R[f] are
//     row-major nd x ni; for every date t, the instruments s whose F[t, s]
//     and R[f][t + lag, s] for every field f are present are the date's
//     observations; out[t * nf + f] = corr(F[t, observations],
//     R[f][t + lag, observations]); has_date[t] = 1 when the date has an
//     observation (dates within `lag` of the end have none).
//   grouped_corr(code, ngroups, f, r, rank, out): over nobs rows with a
//     group code (0..ngroups-1, anything else: no group), out[g] = the
//     correlation of the complete pairs (f, r) of the rows of group g.
#pragma once

#include "kernels/common/compensated.hpp"
#include "kernels/common/mean.hpp"
#include "kernels/common/ranks.hpp"
#include "kernels/common/special.hpp"
#include "kernels/cross_section/rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace corvel::kernels::analysis {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two-sided p-value of a correlation r over n pairs (n >= 2).
inline double corr_pvalue(double r, int64_t n, bool rank) {
  if (std::isnan(r)) return kNaN;
  if (n == 2) return rank ? kNaN : 1.0;
  return corvel::kernels::correlation_p(r, n);
}

inline bool all_equal(const double* v, int64_t n) {
  for (int64_t i = 1; i < n; ++i) {
    if (!(v[i] == v[0])) return false;
  }
  return true;
}

// Pearson's r of n pairs (no NaN among them).
inline double pearson(const double* x, const double* y, int64_t n) {
  if (n < 2) return kNaN;
  if (all_equal(x, n) || all_equal(y, n)) return kNaN;
  if (n == 2) {
    const double dx = x[1] - x[0], dy = y[1] - y[0];
    if (std::isnan(dx) || std::isnan(dy)) return kNaN;
    return ((dx > 0) == (dy > 0)) ? 1.0 : -1.0;
  }
  const double mx = corvel::kernels::refined_mean(x, n);
  const double my = corvel::kernels::refined_mean(y, n);
  CompensatedSum sxy, sxx, syy;
  for (int64_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxy.add(dx * dy);
    sxx.add(dx * dx);
    syy.add(dy * dy);
  }
  // one square root of the product keeps exact cases exact (ranks 1, 2, 3
  // against 3, 2, 1 give -1, not -0.9999999999999998); the product of the
  // roots serves when the product leaves the range of doubles
  const double prod = sxx.value() * syy.value();
  const double den = (prod > 0.0 && std::isfinite(prod))
                         ? std::sqrt(prod)
                         : std::sqrt(sxx.value()) * std::sqrt(syy.value());
  const double r = sxy.value() / den;
  if (std::isnan(r)) return r;
  return std::min(1.0, std::max(-1.0, r));
}

struct CorrScratch {
  std::vector<double> x, y, rx, ry;
  corvel::kernels::RankScratch ranking;
};

struct Corr {
  double r = kNaN;
  double p = kNaN;
};

// Correlation of the n complete pairs held in s.x and s.y.
inline Corr corr_of_pairs(int64_t n, bool rank, CorrScratch& s) {
  Corr out;
  if (n < 2) return out;
  if (rank) {
    s.rx.resize(static_cast<size_t>(n));
    s.ry.resize(static_cast<size_t>(n));
    corvel::kernels::average_ranks(s.x.data(), n, s.ranking, s.rx.data());
    corvel::kernels::average_ranks(s.y.data(), n, s.ranking, s.ry.data());
    out.r = pearson(s.rx.data(), s.ry.data(), n);
  } else {
    out.r = pearson(s.x.data(), s.y.data(), n);
  }
  out.p = corr_pvalue(out.r, n, rank);
  return out;
}

// The correlation over the cells of a row where neither x nor y is NaN.
// x and y are strided rows of m cells.
template <typename TX, typename TY>
Corr row_corr(const TX* x, int64_t xs, const TY* y, int64_t ys, int64_t m, bool rank,
              CorrScratch& s) {
  s.x.clear();
  s.y.clear();
  for (int64_t j = 0; j < m; ++j) {
    const double a = static_cast<double>(x[j * xs]);
    const double b = static_cast<double>(y[j * ys]);
    if (std::isnan(a) || std::isnan(b)) continue;
    s.x.push_back(a);
    s.y.push_back(b);
  }
  return corr_of_pairs(static_cast<int64_t>(s.x.size()), rank, s);
}

inline double breakdown_corr(int64_t n, bool rank, CorrScratch& s) {
  if (n < 2) return 0.0;
  return corr_of_pairs(n, rank, s).r;
}

// One date t of lagged_ic: out[f] for every field, returns whether the date
// has an observation.  With ranks, the factor is ranked once for all fields
// (the observations are the same for every field).
inline bool lagged_ic_date(const double* F, const std::vector<const double*>& R, int64_t nd,
                           int64_t ni, int64_t t, int64_t lag, bool rank, double* out,
                           CorrScratch& s, std::vector<int64_t>& obs) {
  const int64_t nf = static_cast<int64_t>(R.size());
  for (int64_t f = 0; f < nf; ++f) out[f] = kNaN;
  if (lag < 0 || t < 0 || t + lag >= nd) return false;
  obs.clear();
  const double* frow = F + t * ni;
  for (int64_t j = 0; j < ni; ++j) {
    if (std::isnan(frow[j])) continue;
    bool ok = true;
    for (int64_t f = 0; f < nf && ok; ++f) ok = !std::isnan(R[f][(t + lag) * ni + j]);
    if (ok) obs.push_back(j);
  }
  if (obs.empty()) return false;
  const int64_t n = static_cast<int64_t>(obs.size());
  if (n < 2) {
    for (int64_t f = 0; f < nf; ++f) out[f] = 0.0;
    return true;
  }
  s.y.resize(static_cast<size_t>(n));
  for (int64_t a = 0; a < n; ++a) s.y[a] = frow[obs[a]];
  s.x.resize(static_cast<size_t>(n));
  if (rank) {
    s.ry.resize(static_cast<size_t>(n));
    s.rx.resize(static_cast<size_t>(n));
    corvel::kernels::average_ranks(s.y.data(), n, s.ranking, s.ry.data());
  }
  for (int64_t f = 0; f < nf; ++f) {
    const double* rrow = R[f] + (t + lag) * ni;
    for (int64_t a = 0; a < n; ++a) s.x[a] = rrow[obs[a]];
    if (rank) {
      corvel::kernels::average_ranks(s.x.data(), n, s.ranking, s.rx.data());
      out[f] = pearson(s.rx.data(), s.ry.data(), n);
    } else {
      out[f] = pearson(s.x.data(), s.y.data(), n);
    }
  }
  return true;
}

inline void lagged_ic(const double* F, const std::vector<const double*>& R, int64_t nd, int64_t ni,
                      int64_t lag, bool rank, double* out, uint8_t* has_date, CorrScratch& s) {
  const int64_t nf = static_cast<int64_t>(R.size());
  std::vector<int64_t> obs;
  for (int64_t t = 0; t < nd; ++t) {
    has_date[t] = lagged_ic_date(F, R, nd, ni, t, lag, rank, out + t * nf, s, obs) ? 1 : 0;
  }
}

inline void grouped_corr(const int64_t* code, int64_t nobs, int64_t ngroups, const double* f,
                         const double* r, bool rank, double* out) {
  std::vector<int64_t> start(static_cast<size_t>(ngroups + 1), 0), rows;
  for (int64_t k = 0; k < nobs; ++k) {
    if (code[k] >= 0 && code[k] < ngroups) start[code[k] + 1] += 1;
  }
  for (int64_t g = 0; g < ngroups; ++g) start[g + 1] += start[g];
  rows.resize(static_cast<size_t>(start[ngroups]));
  std::vector<int64_t> fill(start.begin(), start.end() - 1);
  for (int64_t k = 0; k < nobs; ++k) {
    if (code[k] >= 0 && code[k] < ngroups) rows[fill[code[k]]++] = k;
  }
  const int64_t nthreads = corvel::kernels::worker_count(ngroups, nobs);
  corvel::kernels::parallel_blocks(
      ngroups, nthreads, []() { return CorrScratch(); },
      [&](int64_t g, CorrScratch& s) {
        s.x.clear();
        s.y.clear();
        for (int64_t a = start[g]; a < start[g + 1]; ++a) {
          const double x = r[rows[a]], y = f[rows[a]];
          if (std::isnan(x) || std::isnan(y)) continue;
          s.x.push_back(x);
          s.y.push_back(y);
        }
        out[g] = breakdown_corr(static_cast<int64_t>(s.x.size()), rank, s);
      });
}

}  // namespace corvel::kernels::analysis
