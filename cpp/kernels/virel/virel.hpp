// Dynamic moving average: exponential smoothing with a constant weight or
// with one weight per element.
//
//   out[0] = s[0]
//   out[i] = (1 - alpha) * out[i-1] + alpha * s[i]          (constant alpha)
//   out[i] = (1 - alpha[i]) * out[i-1] + alpha[i] * s[i]    (per element; alpha[0] unused)
//
// Each product is rounded on its own before the sum (build without FP
// contraction). The inputs are strided views (kernels/common/views.hpp), so
// strided and reversed arrays need no copy. Pure C++, no Python.
#pragma once

#include "kernels/common/views.hpp"

#include <cstdint>

namespace corvel::kernels::virel {

inline void smooth(View1D<double> s, int64_t n, double alpha, double* out) {
  if (n <= 0) return;
  const double m_alpha = 1.0 - alpha;
  double prev = s[0];
  out[0] = prev;
  for (int64_t i = 1; i < n; ++i) {
    const double keep = m_alpha * prev;
    const double take = alpha * s[i];
    prev = keep + take;
    out[i] = prev;
  }
}

inline void smooth_each(View1D<double> s, View1D<double> alpha, int64_t n, double* out) {
  if (n <= 0) return;
  double prev = s[0];
  out[0] = prev;
  for (int64_t i = 1; i < n; ++i) {
    const double a = alpha[i];
    const double keep = (1.0 - a) * prev;
    const double take = a * s[i];
    prev = keep + take;
    out[i] = prev;
  }
}

}  // namespace corvel::kernels::virel
