// The special function behind the p-values of the analysis kernels.
//
//   incomplete_beta(a, b, x, y)
//       The regularised incomplete beta function I_x(a, b) for a, b > 0, with
//       y = 1 - x given by the caller so that an x close to 1 keeps its
//       digits. Evaluated by its continued fraction (modified Lentz) on the
//       side of the symmetry I_x(a, b) = 1 - I_y(b, a) where the fraction
//       converges fast (x < (a + 1) / (a + b + 2)). Relative precision is
//       about 1e-13 for the degrees of freedom met here (up to a few hundred
//       thousand); the fraction stops after 100,000 terms at the latest.
//       NaN x or y, or a or b not above 0: NaN; x <= 0: 0; y <= 0: 1.
//   student_t_two_sided(t, df)
//       P(|T| >= |t|) for Student's t with df degrees of freedom:
//       I_{df / (df + t^2)}(df / 2, 1 / 2). NaN t or df not above 0: NaN;
//       infinite t: 0.
//   correlation_p(r, pairs)
//       The two-sided p-value of a correlation r over `pairs` independent
//       normal pairs (pairs >= 3), which is the t test of
//       t = r sqrt((pairs - 2) / (1 - r^2)) with pairs - 2 degrees of
//       freedom: I_{(1 - r)(1 + r)}((pairs - 2) / 2, 1 / 2). NaN r: NaN;
//       |r| = 1: 0.
// Pure C++, header-only.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace corvel::kernels {

namespace special_detail {

// Continued fraction of I_x(a, b) * a * B(a, b) / (x^a y^b).
inline double beta_fraction(double a, double b, double x) {
  constexpr double kTiny = 1e-300;  // stands in for a zero denominator (Lentz)
  constexpr double kEps = 1e-16;
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 - qab * x / qap;
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m <= 100000; ++m) {
    const double dm = static_cast<double>(m), m2 = 2.0 * dm;
    double aa = dm * (b - dm) * x / ((qam + m2) * (a + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    h *= d * c;
    aa = -(a + dm) * (qab + dm) * x / ((a + m2) * (qap + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) < kEps) break;
  }
  return h;
}

}  // namespace special_detail

inline double incomplete_beta(double a, double b, double x, double y) {
  if (std::isnan(x) || std::isnan(y) || !(a > 0.0) || !(b > 0.0)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (x <= 0.0) return 0.0;
  if (y <= 0.0) return 1.0;
  // x^a y^b / B(a, b) through its logarithm, a sum of terms as large as
  // a log a that cancel down to a few units: taken in long double, so that
  // their rounding stays below double precision for parameters of some
  // hundred thousand.
  using Wide = long double;
  const Wide wa = a, wb = b;
  const Wide log_front = std::lgamma(wa + wb) - std::lgamma(wa) - std::lgamma(wb) +
                         wa * std::log(static_cast<Wide>(x)) + wb * std::log(static_cast<Wide>(y));
  const double front = static_cast<double>(std::exp(log_front));
  if (x < (a + 1.0) / (a + b + 2.0)) return front * special_detail::beta_fraction(a, b, x) / a;
  return 1.0 - front * special_detail::beta_fraction(b, a, y) / b;
}

inline double student_t_two_sided(double t, double df) {
  if (std::isnan(t) || !(df > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(t)) return 0.0;
  const double t2 = t * t;
  return incomplete_beta(0.5 * df, 0.5, df / (df + t2), t2 / (df + t2));
}

inline double correlation_p(double r, int64_t pairs) {
  if (std::isnan(r)) return std::numeric_limits<double>::quiet_NaN();
  const double ar = std::fabs(r);
  if (ar >= 1.0) return 0.0;
  const double df = static_cast<double>(pairs - 2);
  return incomplete_beta(0.5 * df, 0.5, (1.0 - ar) * (1.0 + ar), ar * ar);
}

}  // namespace corvel::kernels
