// The mean of a window of values, as the rolling kernels need it (the mean of
// a run of values of a cross-section, a series or a column is moments.hpp's).
//
//   window_mean(x, w)   the mean of a window of finite values carried to about
//                       twice double precision (Mean2: mean = hi + lo), from
//                       one compensated sum.  `hi` alone is the correctly
//                       rounded quotient of the compensated total; deviations
//                       taken as (x - hi) - lo are exact to the last bit for
//                       values near the mean, which keeps centred sums
//                       accurate on series with a large offset (prices around
//                       1e6 with small moves).  Rolling kernels centre their
//                       sums on it.
// Pure C++, header-only.
#pragma once

#include "kernels/common/compensated.hpp"

#include <cmath>
#include <cstdint>

namespace corvel::kernels {

struct Mean2 {
  double hi = 0.0;
  double lo = 0.0;
  double deviation(double x) const { return (x - hi) - lo; }
};

// The mean of `count` values whose compensated total is `s` (a CompensatedSum
// or a RunningSum).
template <typename Sum>
inline Mean2 mean_of(const Sum& s, int64_t count) {
  Mean2 m;
  double total, err;
  two_sum(s.hi, s.lo, total, err);
  const double c = static_cast<double>(count);
  m.hi = total / c;
  if (!std::isfinite(m.hi)) {
    m.lo = 0.0;
    return m;
  }
  double p, pe;
  two_prod(m.hi, c, p, pe);
  // total + err - hi * c, with hi * c = p + pe and total - p exact (they are
  // within one rounding of each other).
  m.lo = (((total - p) - pe) + err) / c;
  if (!std::isfinite(m.lo)) m.lo = 0.0;
  return m;
}

// The mean of x[0..w) (all finite).
inline Mean2 window_mean(const double* x, int64_t w) {
  CompensatedSum s;
  for (int64_t k = 0; k < w; ++k) s.add(x[k]);
  return mean_of(s, w);
}

}  // namespace corvel::kernels
