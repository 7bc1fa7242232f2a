// The information coefficient of a factor: per date, the correlation of the
// factor's cross-section with the forward returns of each horizon, and the
// breakdowns of the IC (decay over lags, by industry).
//
// The correlation is kernels/common/correlation.hpp's (Pearson, or Spearman
// when `rank`) over the pairs present on both sides, with the refined mean:
// the IC keeps its last bits so.
//
//   ic_by_date(F, R, rank, out)
//       F: the factor, dates x instruments; R: one matrix per return field,
//       as many columns as F (strided views of double).  For every field f
//       and date t below the row counts of both: out[(t * nf + f) * 2] = r
//       and out[(t * nf + f) * 2 + 1] = p of row t of F against row t of
//       R[f] (NaN with fewer than two pairs); the other cells of out are left
//       as they are.  With several fields a date's factor row is gathered
//       (and, for Spearman, ranked) once for all of them (FixedSide).  Dates
//       are taken in blocks of 16 on several threads.
//
// Breakdowns
//   A breakdown correlates the factor with each field over sets of
//   observations.  A set is a list of positions `at` (n of them) with two
//   bases: it pairs factor cells F[f_base + at[a]] with return cells
//   R[f][r_base + at[a]].  Sets types give count(), cells() (the work, for
//   the thread count), kBlock (sets per task), kReportEmpty (whether a set
//   without observations is still a result of the breakdown) and
//   get(s, scratch) -> ObservationSet:
//     LaggedSets   F and every R[f] row-major nd x ni; set (lag - 1) * nd + t,
//                  lag = 1 .. nlags: the instruments j whose F[t, j] and
//                  R[f][t + lag, j] of every field are present (none when
//                  t + lag >= nd).
//     GroupSets    set g of ngroups: the rows k of code[k] == g in order
//                  (rows of codes outside 0 .. ngroups - 1 are in no set);
//                  F and R[f] hold one value per row.
//   breakdown_ics(sets, F, R, rank, out, has)
//       has[s] = 1 when set s has an observation; out[s * nf + f] = the
//       correlation of the pairs of the set present on both sides (no
//       p-value): 0 with fewer than two pairs (an empty set too), NaN
//       without spread.  The factor side of a set is ranked once for all
//       fields.  Sets are taken in blocks on several threads.
#pragma once

#include "kernels/analysis/strided.hpp"
#include "kernels/common/correlation.hpp"
#include "kernels/common/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace corvel::kernels::analysis {

// The correlation of the IC: pairs with a missing value dropped, the mean
// refined.
inline CorrelationRule ic_rule(bool rank, bool p_value) {
  return CorrelationRule::of(rank, p_value, true);
}

inline void ic_by_date(const View2D<double>& F, const std::vector<View2D<double>>& R, bool rank,
                       double* out) {
  const int64_t nf = static_cast<int64_t>(R.size());
  const CorrelationRule rule = ic_rule(rank, true);
  const int64_t block = 16;
  const int64_t nblocks = (F.nrows + block - 1) / block;
  const int64_t nthreads = worker_count(nblocks, F.nrows * F.ncols * std::max<int64_t>(nf, 1));
  struct Scratch {
    CorrelationScratch corr;
    FixedSide factor;
  };
  parallel_blocks(
      nblocks, nthreads, []() { return Scratch(); },
      [&](int64_t b, Scratch& sc) {
        const int64_t t1 = std::min(F.nrows, (b + 1) * block);
        for (int64_t t = b * block; t < t1; ++t) {
          bool factor_set = false;
          for (int64_t f = 0; f < nf; ++f) {
            const View2D<double>& r = R[f];
            if (t >= r.nrows) continue;
            Correlation c;
            if (nf == 1) {  // nothing to share
              c = correlate(F.row(t), F.col_stride, r.row(t), r.col_stride, F.ncols, rule, sc.corr);
            } else {
              if (!factor_set) sc.factor.set(F.row(t), F.ncols, rule, F.col_stride);
              factor_set = true;
              c = sc.factor.against(r.row(t), sc.corr, r.col_stride);
            }
            out[(t * nf + f) * 2] = c.r;
            out[(t * nf + f) * 2 + 1] = c.p;
          }
        }
      });
}

// ---------------------------------------------------------------------------
// breakdowns

struct ObservationSet {
  const int64_t* at = nullptr;
  int64_t n = 0;
  int64_t f_base = 0;
  int64_t r_base = 0;
};

struct LaggedSets {
  static constexpr int64_t kBlock = 16;  // sets (dates of a lag) per task
  static constexpr bool kReportEmpty = false;
  const double* F = nullptr;
  const std::vector<const double*>* R = nullptr;
  int64_t nd = 0, ni = 0, nlags = 0;

  int64_t count() const { return nlags * nd; }
  int64_t cells() const {
    return count() * ni * std::max<int64_t>(static_cast<int64_t>(R->size()), 1);
  }
  ObservationSet get(int64_t s, std::vector<int64_t>& obs) const {
    const int64_t lag = s / nd + 1, t = s % nd;
    obs.clear();
    if (t + lag < nd) {
      const double* frow = F + t * ni;
      const int64_t roff = (t + lag) * ni;
      for (int64_t j = 0; j < ni; ++j) {
        if (std::isnan(frow[j])) continue;
        bool ok = true;
        for (size_t f = 0; f < R->size() && ok; ++f) ok = !std::isnan((*R)[f][roff + j]);
        if (ok) obs.push_back(j);
      }
    }
    return ObservationSet{obs.data(), static_cast<int64_t>(obs.size()), t * ni, (t + lag) * ni};
  }
};

struct GroupSets {
  static constexpr int64_t kBlock = 1;  // a group per task
  static constexpr bool kReportEmpty = true;
  std::vector<int64_t> start, rows;  // set g: rows[start[g] .. start[g + 1])
  int64_t nf = 1;

  GroupSets(const int64_t* code, int64_t nobs, int64_t ngroups, int64_t fields) : nf(fields) {
    start.assign(static_cast<size_t>(std::max<int64_t>(ngroups, 0) + 1), 0);
    for (int64_t k = 0; k < nobs; ++k) {
      if (code[k] >= 0 && code[k] < ngroups) start[code[k] + 1] += 1;
    }
    for (int64_t g = 0; g < ngroups; ++g) start[g + 1] += start[g];
    rows.resize(static_cast<size_t>(start.back()));
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    for (int64_t k = 0; k < nobs; ++k) {
      if (code[k] >= 0 && code[k] < ngroups) rows[fill[code[k]]++] = k;
    }
  }
  int64_t count() const { return static_cast<int64_t>(start.size()) - 1; }
  int64_t cells() const { return static_cast<int64_t>(rows.size()) * std::max<int64_t>(nf, 1); }
  ObservationSet get(int64_t g, std::vector<int64_t>&) const {
    return ObservationSet{rows.data() + start[g], start[g + 1] - start[g], 0, 0};
  }
};

template <typename Sets>
void breakdown_ics(const Sets& sets, const double* F, const std::vector<const double*>& R,
                   bool rank, double* out, uint8_t* has) {
  const int64_t nf = static_cast<int64_t>(R.size());
  const int64_t nsets = sets.count();
  const CorrelationRule rule = ic_rule(rank, false);
  const int64_t block = Sets::kBlock;
  const int64_t nblocks = (nsets + block - 1) / block;
  struct Scratch {
    CorrelationScratch corr;
    FixedSide factor;
    std::vector<int64_t> obs;
  };
  parallel_blocks(
      nblocks, worker_count(nblocks, sets.cells()), []() { return Scratch(); },
      [&](int64_t b, Scratch& sc) {
        const int64_t s1 = std::min(nsets, (b + 1) * block);
        for (int64_t s = b * block; s < s1; ++s) {
          const ObservationSet set = sets.get(s, sc.obs);
          double* dst = out + s * nf;
          has[s] = set.n > 0 ? 1 : 0;
          sc.factor.set(F + set.f_base, set.at, set.n, rule);
          for (int64_t f = 0; f < nf; ++f) {
            const Correlation c = sc.factor.against(R[f] + set.r_base, sc.corr);
            dst[f] = c.pairs < 2 ? 0.0 : c.r;
          }
        }
      });
}

}  // namespace corvel::kernels::analysis
