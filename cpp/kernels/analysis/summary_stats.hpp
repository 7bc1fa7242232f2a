// Statistics of the one-call factor test: the standardising of a
// cross-section, the summary of an IC series and the mean of a complete run.
//
// Pure C++ (no Python). Inputs are plain double buffers; NaN is a missing
// value. Every function below writes only the outputs it names. Means and
// centred moments are kernels/common/moments.hpp's, taken with the plain
// quotient of the compensated sum as the mean (not refined): the test's
// results are defined on it.
//
//   normalize(x, n, out)
//       (x - mean) / sample standard deviation over the present values;
//       missing cells stay missing. A standard deviation of exactly 0 gives 0
//       in every present cell; an undefined one (fewer than 2 values) gives
//       NaN everywhere. At any scale: moments.hpp's standard score (values
//       of 1e160, or near 1e-160, give the z-scores of the same values near
//       1, where the plain squares would overflow or be subnormal).
//   summarize_ic(ic, p, n, missing = kKeep, skip = nullptr)
//       mean and sample standard deviation skipping missing values; the counts
//       of ic >= 0 and ic < 0; the shares of p < 0.01 (among n), of ic > 0 and
//       p < 0.01 and of ic < 0 and p < 0.01; the one-sample t statistic of the
//       ic against 0 with its two-sided p-value (k - 1 degrees of freedom over
//       k values); the biased skewness m3 / m2^1.5 and the biased excess
//       kurtosis m4 / m2^2 - 3; ir = mean / std. Skewness and kurtosis are NaN
//       when the spread is lost in rounding, m2 <= (eps * mean)^2, and are
//       taken in the units of the moments' sums (the same for a series
//       multiplied by any power of two, also where the plain fourth powers
//       would overflow or underflow); shares over no dates are NaN. A missing ic, by the rule
//       `missing`:
//         kKeep  every date stays: t, its p-value, skewness and kurtosis are
//                NaN when any ic is missing, the signed shares are over n;
//         kDrop  the dates whose ic is missing, or that `skip` marks (n flags,
//                may be null), are left out of everything but the share of
//                p < 0.01, which still counts all n dates of p.
//   complete_mean(x, n)
//       the mean of all n values; NaN when any is missing or n == 0.
//
// p-values come from kernels/common/special.hpp (the incomplete beta function).
#pragma once

#include "kernels/common/moments.hpp"
#include "kernels/common/special.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel::kernels::analysis {

namespace summary_detail {

// The rule of the test's moments: NaN skipped, the mean not refined.
inline MomentsRule rule(int order) {
  MomentsRule r;
  r.refine = false;
  r.order = order;
  return r;
}

}  // namespace summary_detail

inline double complete_mean(const double* x, int64_t n) {
  const Moments m = moments(x, n, 1, summary_detail::rule(1));
  return n > 0 && m.count == n ? m.mean : kNaN;
}

// ---------------------------------------------------------------------------
// Standardising one cross-section

inline void normalize(const double* x, int64_t n, double* out) {
  const Moments m = moments(x, n, 1, summary_detail::rule(2));
  const StandardScore z = m.standard_score();
  if (z.spread == 0.0) {
    for (int64_t i = 0; i < n; ++i) out[i] = std::isnan(x[i]) ? kNaN : 0.0;
    return;
  }
  for (int64_t i = 0; i < n; ++i) out[i] = z(x[i]);
}

// ---------------------------------------------------------------------------
// IC summary

enum class MissingIc { kKeep, kDrop };

struct IcSummary {
  double mean = kNaN;
  double std = kNaN;
  int64_t positive = 0;
  int64_t negative = 0;
  double significance = kNaN;
  double sig_positive = kNaN;
  double sig_negative = kNaN;
  double t_stat = kNaN;
  double p_value = kNaN;
  double skew = kNaN;
  double kurtosis = kNaN;
  double ir = kNaN;

  // The statistics by name, in the order the results list them, and their
  // values in that order (the counts, positive and negative, are whole).
  static constexpr std::array<const char*, 12> kNames = {
      "mean",         "std",    "positive", "negative", "significance", "sig_positive",
      "sig_negative", "t_stat", "p_value",  "skew",     "kurtosis",     "ir"};
  static constexpr bool is_count(size_t k) { return k == 2 || k == 3; }
  std::array<double, 12> values() const {
    return {mean,
            std,
            static_cast<double>(positive),
            static_cast<double>(negative),
            significance,
            sig_positive,
            sig_negative,
            t_stat,
            p_value,
            skew,
            kurtosis,
            ir};
  }
};

// `ic` and `p` hold n values each, in the same order.
inline IcSummary summarize_ic(const double* ic, const double* p, int64_t n,
                              MissingIc missing = MissingIc::kKeep, const uint8_t* skip = nullptr) {
  constexpr double kLevel = 0.01;
  IcSummary s;
  int64_t significant = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (p[i] < kLevel) ++significant;
  }
  if (n > 0) s.significance = static_cast<double>(significant) / static_cast<double>(n);
  // the dates summarised: all, or those kept
  std::vector<double> kept_ic, kept_p;
  if (missing == MissingIc::kDrop) {
    for (int64_t i = 0; i < n; ++i) {
      if (std::isnan(ic[i]) || (skip != nullptr && skip[i] != 0)) continue;
      kept_ic.push_back(ic[i]);
      kept_p.push_back(p[i]);
    }
    ic = kept_ic.data();
    p = kept_p.data();
    n = static_cast<int64_t>(kept_ic.size());
  }
  const Moments m = moments(ic, n, 1, summary_detail::rule(4));
  s.mean = m.mean;
  s.std = m.sample_std();
  s.ir = s.mean / s.std;
  int64_t sig_pos = 0, sig_neg = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (ic[i] >= 0.0) ++s.positive;
    if (ic[i] < 0.0) ++s.negative;
    const bool sig = p[i] < kLevel;
    if (sig && ic[i] > 0.0) ++sig_pos;
    if (sig && ic[i] < 0.0) ++sig_neg;
  }
  if (n > 0) {
    const double dn = static_cast<double>(n);
    s.sig_positive = static_cast<double>(sig_pos) / dn;
    s.sig_negative = static_cast<double>(sig_neg) / dn;
  }
  const bool complete = m.count == n && n > 0;
  if (complete && n >= 2) {
    const double t = s.mean / (s.std / std::sqrt(static_cast<double>(n)));
    s.t_stat = t;
    s.p_value = student_t_two_sided(t, static_cast<double>(n - 1));
  }
  if (complete) {
    const double eps = std::numeric_limits<double>::epsilon();
    const double floor = (eps * m.scaled_mean) * (eps * m.scaled_mean);
    const double m2 = m.scaled_central(2);
    if (!(m2 <= floor)) {
      s.skew = m.scaled_central(3) / std::pow(m2, 1.5);
      s.kurtosis = m.scaled_central(4) / (m2 * m2) - 3.0;
    }
  }
  return s;
}

}  // namespace corvel::kernels::analysis
