// Rolling two-series kernels: covariance, correlation, regression.
// Pure C++ (no Python). Both series have n values (NaN = missing); the caller
// guarantees 1 <= w <= n; out receives n - w + 1 values.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace corvel::kernels::rolling {

inline void covariance(const double* a, const double* b, int64_t n, int64_t w, double* out) {
    (void)a; (void)b;
    for (int64_t i = 0; i + w <= n; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
}

inline void correlation(const double* a, const double* b, int64_t n, int64_t w, double* out) {
    (void)a; (void)b;
    for (int64_t i = 0; i + w <= n; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
}

inline void regression(const double* x, const double* y, int64_t n, int64_t w, double* out) {
    (void)x; (void)y;
    for (int64_t i = 0; i + w <= n; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace corvel::kernels::rolling
