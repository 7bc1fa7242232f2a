// The views the analysis kernels read: kernels/common/views.hpp's View2D
// and MutableView2D (element strides, any sign; transposed, sliced and
// reversed arrays read in place), and what a cell of them holds.
#pragma once

#include "kernels/common/views.hpp"

#include <cstdint>

namespace corvel::kernels::analysis {

// A cell takes part when it holds a value: x == x (infinities are values).
template <typename T>
inline bool is_value(T x) {
  return x == x;
}

}  // namespace corvel::kernels::analysis
