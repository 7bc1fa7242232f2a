// The last step of Pearson's correlation: the co-moment of two sides over the
// square root of the product of their own second moments (centred sums or
// population moments alike: the ratio is the same).  Every correlation that
// is finished from sums takes its division from here: the rolling one tests
// the product itself and divides ordinary windows two at a time in lanes,
// calling pearson_ratio_scaled for a window whose product is out of range.
//
//   pearson_ratio(sxy, sxx, syy) = sxy / sqrt(sxx * syy), sxx > 0, syy > 0
//       Where sxx * syy is a normal double (it neither overflows nor falls
//       below DBL_MIN: in_product_range), the expression as written, with
//       its three roundings.  Elsewhere pearson_ratio_scaled.
//   pearson_ratio_scaled(sxy, sxx, syy)
//       The same expression with each spread split into a fraction in
//       [1, 2) and a power of two: the fractions are multiplied and rooted,
//       and sxy is scaled by the root's power of two, which is exact.  The
//       roundings are those of the expression on doubles with an unbounded
//       exponent, so the ratio of data scaled by 1e-150 or 1e150 is the
//       ratio of the data themselves (to the bit for scalings by powers of
//       two), where the plain product would give 0 or infinity and the
//       quotient 0 or +-infinity.  Subnormal spreads are split exactly.
//       NaN when sxy, sxx or syy is not finite.
// Neither clips to [-1, 1]: the callers do, each in its own way.
//
// The scaled form calls no library function (the split and the scaling work
// on the bits, powers_of_two.hpp; the root is the instruction itself where
// the target has SSE2): inlined into a kernel's loop, a call, even one never taken, makes
// the compiler keep the loop's values in memory instead of registers.
// Pure C++, header-only.
#pragma once

#include "kernels/common/powers_of_two.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvel::kernels {

// True when the product of two spreads is a normal double: its square root
// then keeps every bit, and the quotient is taken as written.  False for 0,
// subnormals, infinity and NaN.
inline bool in_product_range(double product) { return product >= DBL_MIN && product <= DBL_MAX; }

namespace pearson_detail {

// The correctly rounded square root of v >= 0, as std::sqrt, without the
// library call compilers keep beside the instruction for errno.
inline double root(double v) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(v)));
#else
  return std::sqrt(v);
#endif
}

}  // namespace pearson_detail

inline double pearson_ratio_scaled(double sxy, double sxx, double syy) {
  using namespace pearson_detail;
  if (!std::isfinite(sxy) || !std::isfinite(sxx) || !std::isfinite(syy)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // sxx syy = fx fy 2^e; an odd e moves one factor of two into fx, so that
  // the root of 2^e is 2^(e/2) exactly and fx fy lies in [1, 8).
  int ex = 0, ey = 0;
  double fx = split_power_of_two(sxx, ex);
  const double fy = split_power_of_two(syy, ey);
  int e = ex + ey;
  if (e % 2 != 0) {
    fx *= 2.0;
    e -= 1;
  }
  // sxy 2^(-e/2), |e/2| <= 1074, in two exact steps: the result is about r
  // times the root, and each step lies between it and sxy
  return PowerOfTwo(-e / 2)(sxy) / root(fx * fy);
}

inline double pearson_ratio(double sxy, double sxx, double syy) {
  const double product = sxx * syy;
  if (in_product_range(product)) return sxy / std::sqrt(product);
  return pearson_ratio_scaled(sxy, sxx, syy);
}

}  // namespace corvel::kernels
