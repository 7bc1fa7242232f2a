// The views the analysis kernels read: kernels/common/views.hpp's View2D
// and MutableView2D (element strides, any sign; transposed, sliced and
// reversed arrays read in place), and Strided below.
#pragma once

#include "kernels/common/views.hpp"

#include <cstdint>

namespace corvel::kernels::analysis {

// A strided matrix of T with strides counted in elements (the growth, rank
// and group kernels read frames' values through it).
template <typename T>
struct Strided {
  const T* data = nullptr;
  int64_t nrows = 0;
  int64_t ncols = 0;
  int64_t rs = 0;  // row stride, elements
  int64_t cs = 0;  // column stride, elements
  T at(int64_t i, int64_t j) const { return data[i * rs + j * cs]; }
};

// A cell takes part when it holds a value: x == x (infinities are values).
template <typename T>
inline bool is_value(T x) {
  return x == x;
}

}  // namespace corvel::kernels::analysis
