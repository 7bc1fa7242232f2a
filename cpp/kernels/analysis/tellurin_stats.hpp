// Statistics of the one-call factor test: correlations with their p-values,
// the standardising of a cross-section and the summary of an IC series.
//
// Pure C++ (no Python). Inputs are plain double buffers; NaN is a missing
// value. Every function below writes only the outputs it names.
//
//   correlate(x, y, n, kind, want_p, ws)
//       Pearson or Spearman correlation of the pairs (x[i], y[i]) whose two
//       values are both present (the missing values of either side drop the
//       pair). Spearman is Pearson on the average ranks of each side.
//       Result {r, p, pairs}: with 0 pairs r = p = 0 and `empty` is set; with
//       1 pair both are NaN; a side without spread gives NaN for both.
//       Pearson with 2 pairs gives r = +-1 and p = 1; Spearman with 2 pairs
//       gives r = +-1 and p = NaN (no degree of freedom). Otherwise p is the
//       two-sided p-value of r under no correlation, from Student's t with
//       pairs - 2 degrees of freedom: p = I_(1-r^2)((pairs-2)/2, 1/2).
//       r is clipped to [-1, 1].
//   normalize(x, n, out)
//       (x - mean) / sample standard deviation over the present values;
//       missing cells stay missing. A standard deviation of exactly 0 gives 0
//       in every present cell; an undefined one (fewer than 2 values) gives
//       NaN everywhere.
//   summarize_ic(ic, p, n)
//       mean and sample standard deviation skipping missing values; the counts
//       of ic >= 0 and ic < 0; the shares of p < 0.01 (among n), of ic > 0 and
//       p < 0.01 and of ic < 0 and p < 0.01; the one-sample t statistic of the
//       ic against 0 with its two-sided p-value (n - 1 degrees of freedom);
//       the biased skewness m3 / m2^1.5 and the biased excess kurtosis
//       m4 / m2^2 - 3; ir = mean / std. t, its p-value, skewness and kurtosis
//       are NaN when any ic is missing, and also (skewness, kurtosis) when the
//       spread is lost in rounding, m2 <= (eps * mean)^2. Shares over n = 0
//       are NaN.
//
// p-values come from kernels/common/special.hpp (the incomplete beta function).
//
// Sums are compensated and moments are centred (two passes).
#pragma once

#include "kernels/common/compensated.hpp"
#include "kernels/common/ranks.hpp"
#include "kernels/common/special.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace corvel::kernels::tellurin {

using corvel::kernels::CompensatedSum;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Special functions

using corvel::kernels::correlation_p;
using corvel::kernels::incomplete_beta;
using corvel::kernels::student_t_two_sided;

// ---------------------------------------------------------------------------
// Sums and moments

struct Moments {
  int64_t n = 0;
  double mean = kNaN;
  double m2 = kNaN;  // mean of squared deviations (divisor n)
  double m3 = kNaN;
  double m4 = kNaN;
  double sample_std() const {
    if (n < 2) return kNaN;
    return std::sqrt(m2 * static_cast<double>(n) / static_cast<double>(n - 1));
  }
};

// Moments of the present values of x (NaN skipped); higher moments only when
// `higher` is set.
inline Moments moments(const double* x, int64_t n, bool higher = false) {
  Moments m;
  CompensatedSum s;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    s.add(x[i]);
    ++m.n;
  }
  if (m.n == 0) return m;
  const double cnt = static_cast<double>(m.n);
  m.mean = s.value() / cnt;
  CompensatedSum s2, s3, s4;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    const double d = x[i] - m.mean;
    const double d2 = d * d;
    s2.add(d2);
    if (higher) {
      s3.add(d2 * d);
      s4.add(d2 * d2);
    }
  }
  m.m2 = s2.value() / cnt;
  if (higher) {
    m.m3 = s3.value() / cnt;
    m.m4 = s4.value() / cnt;
  }
  return m;
}

// Arithmetic mean of all n values; NaN when any is missing or n == 0.
inline double plain_mean(const double* x, int64_t n) {
  if (n == 0) return kNaN;
  CompensatedSum s;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) return kNaN;
    s.add(x[i]);
  }
  return s.value() / static_cast<double>(n);
}

// ---------------------------------------------------------------------------
// Ranks

using corvel::kernels::average_ranks;
using corvel::kernels::RankScratch;

// ---------------------------------------------------------------------------
// Correlation

enum class CorrelationKind { kPearson, kSpearman };

struct Correlation {
  double r = kNaN;
  double p = kNaN;
  int64_t pairs = 0;
  bool empty() const { return pairs == 0; }
};

// Scratch reused between calls.
struct CorrelationWorkspace {
  std::vector<double> x, y, rx, ry;
  RankScratch ranking;
};

namespace detail {

// Pearson r of n complete pairs; NaN when a side has no spread.
inline double pearson_r(const double* x, const double* y, int64_t n) {
  CompensatedSum sx, sy;
  for (int64_t i = 0; i < n; ++i) {
    sx.add(x[i]);
    sy.add(y[i]);
  }
  const double mx = sx.value() / static_cast<double>(n);
  const double my = sy.value() / static_cast<double>(n);
  CompensatedSum sxx, syy, sxy;
  for (int64_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxx.add(dx * dx);
    syy.add(dy * dy);
    sxy.add(dx * dy);
  }
  const double vx = sxx.value(), vy = syy.value();
  if (!(vx > 0.0) || !(vy > 0.0) || !std::isfinite(vx) || !std::isfinite(vy)) return kNaN;
  // One square root of the product rounds once less (and gives exactly +-1 for
  // sides that are exact multiples); the two roots stand in when it overflows.
  const double prod = vx * vy;
  const double denom =
      std::isfinite(prod) && prod > 0.0 ? std::sqrt(prod) : std::sqrt(vx) * std::sqrt(vy);
  const double r = sxy.value() / denom;
  return std::max(-1.0, std::min(1.0, r));
}

inline bool constant(const double* x, int64_t n) {
  for (int64_t i = 1; i < n; ++i) {
    if (x[i] != x[0]) return false;
  }
  return true;
}

}  // namespace detail

// Correlation of m complete pairs (xs[i], ys[i]); `x_ranks`, when given, are
// the average ranks of xs (a caller correlating one x with several y).
inline Correlation correlate_complete(const double* xs, const double* ys, int64_t m,
                                      CorrelationKind kind, bool want_p, CorrelationWorkspace& ws,
                                      const double* x_ranks = nullptr) {
  Correlation out;
  out.pairs = m;
  if (m == 0) {
    out.r = 0.0;
    out.p = 0.0;
    return out;
  }
  if (m < 2 || detail::constant(xs, m) || detail::constant(ys, m)) return out;
  if (kind == CorrelationKind::kSpearman) {
    if (x_ranks == nullptr) {
      ws.rx.resize(static_cast<size_t>(m));
      average_ranks(xs, m, ws.ranking, ws.rx.data());
      x_ranks = ws.rx.data();
    }
    ws.ry.resize(static_cast<size_t>(m));
    average_ranks(ys, m, ws.ranking, ws.ry.data());
    out.r = detail::pearson_r(x_ranks, ws.ry.data(), m);
  } else {
    out.r = detail::pearson_r(xs, ys, m);
  }
  if (!want_p) return out;
  if (m == 2) {
    out.p = kind == CorrelationKind::kPearson ? 1.0 : kNaN;
    if (kind == CorrelationKind::kPearson && !std::isnan(out.r)) {
      out.r = out.r > 0.0 ? 1.0 : -1.0;
    }
    return out;
  }
  out.p = correlation_p(out.r, m);
  return out;
}

inline Correlation correlate(const double* x, const double* y, int64_t n, CorrelationKind kind,
                             bool want_p, CorrelationWorkspace& ws) {
  ws.x.clear();
  ws.y.clear();
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i]) || std::isnan(y[i])) continue;
    ws.x.push_back(x[i]);
    ws.y.push_back(y[i]);
  }
  return correlate_complete(ws.x.data(), ws.y.data(), static_cast<int64_t>(ws.x.size()), kind,
                            want_p, ws);
}

// One x correlated with several y: the present values of x (and their ranks)
// are gathered once and reused for every y that is present wherever x is;
// other y go through correlate(). Results are those of correlate().
class FixedSide {
 public:
  void set(const double* x, int64_t n, CorrelationKind kind) {
    x_ = x;
    n_ = n;
    kind_ = kind;
    present_.clear();
    xs_.clear();
    for (int64_t i = 0; i < n; ++i) {
      if (std::isnan(x[i])) continue;
      present_.push_back(i);
      xs_.push_back(x[i]);
    }
    const int64_t m = static_cast<int64_t>(xs_.size());
    ranks_.resize(static_cast<size_t>(m));
    if (kind == CorrelationKind::kSpearman && m > 0) {
      average_ranks(xs_.data(), m, ranking_, ranks_.data());
    }
  }

  Correlation against(const double* y, bool want_p, CorrelationWorkspace& ws) {
    ys_.clear();
    for (int64_t i : present_) {
      if (std::isnan(y[i])) return correlate(x_, y, n_, kind_, want_p, ws);
      ys_.push_back(y[i]);
    }
    return correlate_complete(xs_.data(), ys_.data(), static_cast<int64_t>(xs_.size()), kind_,
                              want_p, ws, ranks_.data());
  }

 private:
  const double* x_ = nullptr;
  int64_t n_ = 0;
  CorrelationKind kind_ = CorrelationKind::kSpearman;
  std::vector<int64_t> present_;
  RankScratch ranking_;
  std::vector<double> xs_, ys_, ranks_;
};

// ---------------------------------------------------------------------------
// Standardising one cross-section

inline void normalize(const double* x, int64_t n, double* out) {
  const Moments m = moments(x, n);
  const double sd = m.sample_std();
  if (sd == 0.0) {
    for (int64_t i = 0; i < n; ++i) out[i] = std::isnan(x[i]) ? kNaN : 0.0;
    return;
  }
  for (int64_t i = 0; i < n; ++i) out[i] = (x[i] - m.mean) / sd;
}

// ---------------------------------------------------------------------------
// IC summary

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
};

// `ic` and `p` hold n values each, in the same order.
inline IcSummary summarize_ic(const double* ic, const double* p, int64_t n) {
  constexpr double kLevel = 0.01;
  IcSummary s;
  const Moments m = moments(ic, n, true);
  s.mean = m.mean;
  s.std = m.sample_std();
  s.ir = s.mean / s.std;
  int64_t significant = 0, sig_pos = 0, sig_neg = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (ic[i] >= 0.0) ++s.positive;
    if (ic[i] < 0.0) ++s.negative;
    const bool sig = p[i] < kLevel;
    if (sig) ++significant;
    if (sig && ic[i] > 0.0) ++sig_pos;
    if (sig && ic[i] < 0.0) ++sig_neg;
  }
  if (n > 0) {
    const double dn = static_cast<double>(n);
    s.significance = static_cast<double>(significant) / dn;
    s.sig_positive = static_cast<double>(sig_pos) / dn;
    s.sig_negative = static_cast<double>(sig_neg) / dn;
  }
  const bool complete = m.n == n && n > 0;
  if (complete && n >= 2) {
    const double sd = s.std;
    const double t = s.mean / (sd / std::sqrt(static_cast<double>(n)));
    s.t_stat = t;
    s.p_value = student_t_two_sided(t, static_cast<double>(n - 1));
  }
  if (complete) {
    const double eps = std::numeric_limits<double>::epsilon();
    const double floor = (eps * m.mean) * (eps * m.mean);
    if (!(m.m2 <= floor)) {
      s.skew = m.m3 / std::pow(m.m2, 1.5);
      s.kurtosis = m.m4 / (m.m2 * m.m2) - 3.0;
    }
  }
  return s;
}

}  // namespace corvel::kernels::tellurin
