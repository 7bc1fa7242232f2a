// Building blocks shared by the rolling-window kernels besides the numeric
// toolkit of kernels/common (sums, means, the rebuild rule): missing-value
// tests for any element type. Pure C++ (no Python headers).
#pragma once

#include "kernels/common/compensated.hpp"
#include "kernels/common/mean.hpp"
#include "kernels/common/rebuild.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace corvel::kernels::rolling::streaming {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename T>
inline bool is_nan(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(v);
  } else {
    (void)v;
    return false;
  }
}

}  // namespace corvel::kernels::rolling::streaming
