// Summaries of per-group daily return series laid out group-major: entry
// g * n + d is group g on day d (q groups, n days), as the quantile kernels
// return them.
//
//   zero_nan(x, len):                 NaN entries become 0.
//   compound_groups(x, q, n, out):    out[g*n+d] = prod_{s<=d} (1 + x[g*n+s]) - 1,
//                                     multiplied in order in T.
//   first_minus_last(x, q, n, out):   out[d] = x[d] - x[(q-1)*n+d], then
//                                     compounded in place like compound_groups.
//   annualized(cum, q, n, out):       out[g] = (cum[g*n+n-1] + 1)^(252/n) - 1,
//                                     n > 0.
//   excess_annualized(x, b, q, n, out): out[g] = (prod_d ((x[g*n+d] - b[d]) + 1))^(252/n) - 1,
//                                     in double.
#pragma once

#include <cmath>
#include <cstdint>

namespace corvel::kernels::analysis {

template <typename T>
void zero_nan(T* x, int64_t len) {
  for (int64_t k = 0; k < len; ++k) {
    if (std::isnan(x[k])) x[k] = T(0);
  }
}

template <typename T>
void compound_groups(const T* x, int64_t q, int64_t n, T* out) {
  for (int64_t g = 0; g < q; ++g) {
    T acc = T(1);
    for (int64_t d = 0; d < n; ++d) {
      acc *= T(1) + x[g * n + d];
      out[g * n + d] = acc - T(1);
    }
  }
}

template <typename T>
void first_minus_last(const T* x, int64_t q, int64_t n, T* out) {
  T acc = T(1);
  for (int64_t d = 0; d < n; ++d) {
    const T diff = x[d] - x[(q - 1) * n + d];
    acc *= T(1) + diff;
    out[d] = acc - T(1);
  }
}

template <typename T>
void annualized(const T* cum, int64_t q, int64_t n, T* out) {
  const double e = 252.0 / static_cast<double>(n);
  for (int64_t g = 0; g < q; ++g) {
    const T last = cum[g * n + n - 1] + T(1);
    out[g] = static_cast<T>(std::pow(static_cast<double>(last), e)) - T(1);
  }
}

template <typename T>
void excess_annualized(const T* x, const double* b, int64_t q, int64_t n, double* out) {
  const double e = 252.0 / static_cast<double>(n);
  for (int64_t g = 0; g < q; ++g) {
    double prod = 1.0;
    for (int64_t d = 0; d < n; ++d) prod *= (static_cast<double>(x[g * n + d]) - b[d]) + 1.0;
    out[g] = std::pow(prod, e) - 1.0;
  }
}

}  // namespace corvel::kernels::analysis
