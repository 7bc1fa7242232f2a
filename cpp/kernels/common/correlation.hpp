// The correlation of two sides with its two-sided p-value: Pearson's
// correlation, or Spearman's rank correlation (Pearson's correlation of the
// average ranks).  Every kernel that correlates a factor with returns takes
// it from here.
//
//   correlate(x, xs, y, ys, n, rule, scratch) -> Correlation {r, p, pairs}
//       the pairs (x[i * xs], y[i * ys]), i < n (float or double, strides in
//       elements).  The missing-value policy, rule.missing:
//         kDropPairs  a pair with NaN on either side is left out;
//         kComplete   the caller passes complete pairs only (nothing is
//                     looked at).
//       `pairs` counts the pairs used; what a result of fewer than two
//       pairs means (a missing date, a zero in a breakdown) is the caller's
//       to say.
//   correlate_complete(xs, ys, m, rule, scratch, x_ranks) -> Correlation
//       the same over m complete pairs held in two arrays; x_ranks, when
//       given, are the average ranks of xs (a caller correlating one side
//       with several others ranks it once).
//   FixedSide: one side correlated with several others (set, then against),
//       all read at the same positions i (at[a], or a itself), each side
//       with its own element stride (x[i * stride], y[i * stride]):
//       the present values of the fixed side (and their ranks, when a side
//       first needs them) are gathered once and reused for every other side
//       that is present wherever it is; for other sides the pairs present on
//       both are gathered anew (for Spearman the fixed side's ranks among
//       them come from its one sorted order, not from another sort).
//       Results are those of correlate() with pairs with a NaN dropped.
//       without_p_value() leaves the p-value out of the correlations that
//       follow, until the next set (for callers that read only r).
//
// Formulas
//   r = sum (x - mx)(y - my) / sqrt(sum (x - mx)^2 sum (y - my)^2), the
//   means from moments.hpp (refined when rule.refined_mean: the information
//   coefficient of the factor test keeps its last bits so), the sums
//   compensated, clipped to [-1, 1]; for Spearman x and y are first replaced
//   by their average ranks (ranks.hpp: ties share the mean of their
//   positions, counted from 1; infinities are ordinary values).
//   p (rule.p_value) = I_{(1 - r)(1 + r)}((pairs - 2) / 2, 1 / 2), the
//   two-sided t test of t = r sqrt((pairs - 2) / (1 - r^2)) with pairs - 2
//   degrees of freedom (special.hpp).
//
// Degenerate inputs
//   - fewer than two pairs, or every x equal or every y equal (exactly): r
//     and p are NaN;
//   - two pairs: r = +-1 exactly (the sign of the product of the two
//     differences); p = 1 for Pearson, NaN for Spearman (a t distribution
//     with no degree of freedom);
//   - |r| = 1 with more than two pairs: p = 0;
//   - Pearson with an infinite value: r and p NaN (the deviations are
//     undefined); a side whose squared deviations all underflow to 0: NaN.
//
// Extreme scales: r does not depend on the scale of either side while the
// squared deviations and their sums are normal doubles (deviations of about
// 1e-154 to 1e153): where the product of the two sums of squares leaves the
// normal doubles, the division is taken apart in powers of two
// (pearson.hpp), and elsewhere it is the quotient as written, bit for bit.
// Below that the squares lose bits as subnormals; above it their sums
// overflow and r is NaN.
// Pure C++, header-only.
#pragma once

#include "kernels/common/compensated.hpp"
#include "kernels/common/moments.hpp"
#include "kernels/common/pearson.hpp"
#include "kernels/common/ranks.hpp"
#include "kernels/common/special.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel::kernels {

enum class CorrelationKind { kPearson, kSpearman };
enum class MissingPairs { kDropPairs, kComplete };

struct CorrelationRule {
  CorrelationKind kind = CorrelationKind::kPearson;
  MissingPairs missing = MissingPairs::kDropPairs;
  bool p_value = true;
  bool refined_mean = false;

  static CorrelationRule of(bool rank, bool p_value, bool refined_mean) {
    CorrelationRule r;
    r.kind = rank ? CorrelationKind::kSpearman : CorrelationKind::kPearson;
    r.p_value = p_value;
    r.refined_mean = refined_mean;
    return r;
  }
};

struct Correlation {
  double r = kNaN;
  double p = kNaN;
  int64_t pairs = 0;
  bool empty() const { return pairs == 0; }
};

// Scratch reused between calls.
struct CorrelationScratch {
  std::vector<double> x, y, rx, ry;
  RankScratch ranking;
};

namespace correlation_detail {

inline bool all_equal(const double* v, int64_t n) {
  for (int64_t i = 1; i < n; ++i) {
    if (!(v[i] == v[0])) return false;
  }
  return true;
}

// r from the centred sums: sxy / sqrt(sxx syy), clipped to [-1, 1]; NaN
// when either side has no spread (or its sum is not finite).
inline double r_of_sums(double sxy, double vx, double vy) {
  if (!(vx > 0.0) || !(vy > 0.0) || !std::isfinite(vx) || !std::isfinite(vy)) {
    return kNaN;
  }
  // One square root of the product rounds once less (ranks 1, 2, 3 against
  // 3, 2, 1 give -1, not -0.9999999999999998); a product that leaves the
  // normal doubles (sides of 1e-150 or 1e150) is taken apart in powers of
  // two instead (pearson.hpp).
  const double r = pearson_ratio(sxy, vx, vy);
  if (std::isnan(r)) return r;
  return std::min(1.0, std::max(-1.0, r));
}

// Pearson's r of n > 2 complete pairs (no NaN), neither side constant.
inline double pearson_r(const double* x, const double* y, int64_t n, bool refined_mean) {
  const MomentsRule rule = MomentsRule::mean_only(refined_mean, Counted::kEvery);
  const double mx = moments(x, n, 1, rule).mean;
  const double my = moments(y, n, 1, rule).mean;
  CompensatedSum sxy, sxx, syy;
  for (int64_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxy.add(dx * dy);
    sxx.add(dx * dx);
    syy.add(dy * dy);
  }
  return r_of_sums(sxy.value(), sxx.value(), syy.value());
}

// Below this many pairs the sums of Spearman's r are exact in doubles: with
// u = 2 (rank - mean rank), a whole number of magnitude below m, every term
// u_x u_y and every partial sum is a whole number below m^3 <= 2^51.
inline constexpr int64_t kExactRankPairs = int64_t{1} << 17;

// Spearman's r of m complete pairs, 2 < m < kExactRankPairs, neither side
// constant: rx the average ranks of the x side, ys the values of the y side,
// ranked here from their sorted order.  The mean rank is (m + 1) / 2 exactly
// and the centred sums are exact (see kExactRankPairs), so this is
// pearson_r of the two sides' ranks, bit for bit, whatever the order of the
// additions: the sums are taken four at a time and a run of tied y values
// adds its x side once.
inline double rank_r(const double* rx, const double* ys, int64_t m, RankScratch& ranking) {
  const double top = static_cast<double>(m + 1);
  const double sxx4 = positive_sum(m, [&](int64_t k) {
    const double u = 2.0 * rx[k] - top;
    return u * u;
  });
  sort_positions(ys, m, ranking);
  const int64_t* order = ranking.sorted.data();
  double sxy4 = 0.0, syy4 = 0.0;
  for (int64_t i = 0; i < m;) {
    const double v = ys[order[i]];
    int64_t j = i + 1;
    while (j < m && ys[order[j]] == v) ++j;
    // u_y of the run i .. j - 1, whose average rank is (i + 1 + j) / 2
    const double uy = static_cast<double>(i + j - m);
    double ux = 0.0;
    for (int64_t k = i; k < j; ++k) ux += 2.0 * rx[order[k]] - top;
    sxy4 += uy * ux;
    syy4 += static_cast<double>(j - i) * uy * uy;
    i = j;
  }
  return r_of_sums(0.25 * sxy4, 0.25 * sxx4, 0.25 * syy4);
}

// r of two pairs: the sign of the product of the differences, NaN for
// Pearson with an infinite value.
inline double two_pair_r(const double* x, const double* y) {
  if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(y[0]) ||
      !std::isfinite(y[1])) {
    return kNaN;
  }
  return ((x[1] > x[0]) == (y[1] > y[0])) ? 1.0 : -1.0;
}

}  // namespace correlation_detail

inline Correlation correlate_complete(const double* xs, const double* ys, int64_t m,
                                      const CorrelationRule& rule, CorrelationScratch& s,
                                      const double* x_ranks = nullptr) {
  Correlation out;
  out.pairs = m;
  if (m < 2 || correlation_detail::all_equal(xs, m) || correlation_detail::all_equal(ys, m)) {
    return out;
  }
  const bool rank = rule.kind == CorrelationKind::kSpearman;
  if (m == 2) {
    // distinct ranks of two unequal values are 1 and 2 in the values' order
    out.r = rank ? (((xs[1] > xs[0]) == (ys[1] > ys[0])) ? 1.0 : -1.0)
                 : correlation_detail::two_pair_r(xs, ys);
    if (rule.p_value && !rank && !std::isnan(out.r)) out.p = 1.0;
    return out;
  }
  if (rank) {
    if (x_ranks == nullptr) {
      s.rx.resize(static_cast<size_t>(m));
      average_ranks(xs, m, s.ranking, s.rx.data());
      x_ranks = s.rx.data();
    }
    if (m < correlation_detail::kExactRankPairs) {
      out.r = correlation_detail::rank_r(x_ranks, ys, m, s.ranking);
    } else {
      s.ry.resize(static_cast<size_t>(m));
      average_ranks(ys, m, s.ranking, s.ry.data());
      out.r = correlation_detail::pearson_r(x_ranks, s.ry.data(), m, rule.refined_mean);
    }
  } else {
    out.r = correlation_detail::pearson_r(xs, ys, m, rule.refined_mean);
  }
  if (rule.p_value) out.p = correlation_p(out.r, m);
  return out;
}

template <typename TX, typename TY>
Correlation correlate(const TX* x, int64_t xs, const TY* y, int64_t ys, int64_t n,
                      const CorrelationRule& rule, CorrelationScratch& s) {
  s.x.clear();
  s.y.clear();
  const bool drop = rule.missing == MissingPairs::kDropPairs;
  for (int64_t i = 0; i < n; ++i) {
    const double a = static_cast<double>(x[i * xs]);
    const double b = static_cast<double>(y[i * ys]);
    if (drop && (std::isnan(a) || std::isnan(b))) continue;
    s.x.push_back(a);
    s.y.push_back(b);
  }
  return correlate_complete(s.x.data(), s.y.data(), static_cast<int64_t>(s.x.size()), rule, s);
}

// One side correlated with several others.
class FixedSide {
 public:
  // The fixed side: x[i * stride] at the positions i = at[a] for a < n, or
  // i = a when `at` is null (NaN missing).  The other sides are read at the
  // same positions.
  void set(const double* x, const int64_t* at, int64_t n, const CorrelationRule& rule,
           int64_t stride = 1) {
    rule_ = rule;
    rule_.missing = MissingPairs::kDropPairs;  // the fixed side may have gaps
    present_.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
    xs_.resize(present_.size());
    int64_t m = 0;
    for (int64_t a = 0; a < n; ++a) {
      const int64_t i = at == nullptr ? a : at[a];
      const double v = x[i * stride];
      if (std::isnan(v)) continue;
      present_[m] = i;
      xs_[m++] = v;
    }
    present_.resize(static_cast<size_t>(m));
    xs_.resize(static_cast<size_t>(m));
    ys_.resize(static_cast<size_t>(m));
    ranked_ = false;  // ranked when a side present wherever it is first needs them
  }
  void set(const double* x, int64_t n, const CorrelationRule& rule, int64_t stride = 1) {
    set(x, nullptr, n, rule, stride);
  }
  void without_p_value() { rule_.p_value = false; }

  // The correlation of the fixed side with y[i * stride] at its positions i.
  Correlation against(const double* y, CorrelationScratch& s, int64_t stride = 1) {
    const int64_t m = static_cast<int64_t>(present_.size());
    for (int64_t k = 0; k < m; ++k) {
      const double v = y[present_[k] * stride];
      if (std::isnan(v)) return with_gaps(y, stride, k, s);
      ys_[k] = v;
    }
    if (rule_.kind == CorrelationKind::kSpearman && m > 2) rank();
    return correlate_complete(xs_.data(), ys_.data(), m, rule_, s, ranks_.data());
  }

 private:
  void rank() {
    if (ranked_) return;
    ranks_.resize(xs_.size());
    average_ranks(xs_.data(), static_cast<int64_t>(xs_.size()), ranking_, ranks_.data());
    ranked_ = true;
  }

  // y is missing at the fixed side's k-th position (present before it): the
  // pairs present on both sides, in the fixed side's order (for Spearman its
  // ranks among them from its sorted order).
  Correlation with_gaps(const double* y, int64_t stride, int64_t k, CorrelationScratch& s) {
    const int64_t m = static_cast<int64_t>(present_.size());
    const bool ranks = rule_.kind == CorrelationKind::kSpearman && m > 2;
    s.x.resize(static_cast<size_t>(m));
    s.y.resize(static_cast<size_t>(m));
    std::copy(xs_.begin(), xs_.begin() + k, s.x.begin());
    std::copy(ys_.begin(), ys_.begin() + k, s.y.begin());
    if (ranks) {
      slot_.resize(static_cast<size_t>(m));
      for (int64_t a = 0; a < k; ++a) slot_[a] = a;
      slot_[k] = -1;
    }
    int64_t kept = k;
    for (int64_t a = k + 1; a < m; ++a) {
      const double v = y[present_[a] * stride];
      if (std::isnan(v)) {
        if (ranks) slot_[a] = -1;
        continue;
      }
      if (ranks) slot_[a] = kept;
      s.x[kept] = xs_[a];
      s.y[kept++] = v;
    }
    s.x.resize(static_cast<size_t>(kept));
    s.y.resize(static_cast<size_t>(kept));
    if (!ranks) return correlate_complete(s.x.data(), s.y.data(), kept, rule_, s);
    rank();
    s.rx.resize(static_cast<size_t>(kept));
    ranks_of_subset(xs_.data(), ranking_.sorted.data(), m, slot_.data(), s.rx.data());
    return correlate_complete(s.x.data(), s.y.data(), kept, rule_, s, s.rx.data());
  }

  CorrelationRule rule_;
  std::vector<int64_t> present_;  // the positions where the fixed side is present
  RankScratch ranking_;           // its sorted order is the fixed side's once ranked
  std::vector<double> xs_, ys_, ranks_;
  std::vector<int64_t> slot_;
  bool ranked_ = false;
};

}  // namespace corvel::kernels
