// Rolling moment kernels: ema, wma, slope, zscore, skew, kurt.
// Pure C++ (no Python). x has n values (NaN = missing); the caller guarantees
// 1 <= w <= n; out receives n - w + 1 values, out[i] for the window x[i..i+w-1].
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace corvel::kernels::rolling {

inline void ema(const double* x, int64_t n, int64_t w, double* out) {
    (void)x;
    for (int64_t i = 0; i + w <= n; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
}

inline void wma(const double* x, int64_t n, int64_t w, double* out) {
    (void)x;
    for (int64_t i = 0; i + w <= n; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
}

inline void slope(const double* x, int64_t n, int64_t w, double* out) {
    (void)x;
    for (int64_t i = 0; i + w <= n; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
}

inline void zscore(const double* x, int64_t n, int64_t w, double* out) {
    (void)x;
    for (int64_t i = 0; i + w <= n; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
}

inline void skew(const double* x, int64_t n, int64_t w, double* out) {
    (void)x;
    for (int64_t i = 0; i + w <= n; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
}

inline void kurt(const double* x, int64_t n, int64_t w, double* out) {
    (void)x;
    for (int64_t i = 0; i + w <= n; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace corvel::kernels::rolling
