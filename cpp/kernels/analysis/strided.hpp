// Strided two-dimensional views for the analysis kernels.
//
// Calling convention. A view is a base address, a row count, a column count
// and two byte strides: element (i, j) lives at base + i * row_stride +
// j * col_stride. Strides may be zero or negative (transposed, sliced and
// reversed numpy arrays are read in place, never copied). Elements are loaded
// and stored with memcpy, so unaligned buffers are handled too; compilers
// turn that into plain loads for aligned data.
//
// The views check nothing: the caller guarantees 0 <= i < rows and
// 0 <= j < cols, and that the memory stays valid while a kernel runs. All
// sizes and offsets are 64-bit. Pure C++, no Python.
#pragma once

#include <cstdint>
#include <cstring>

namespace corvel::kernels::analysis {

// The layout and loads shared by the read-only and the writable view; Byte
// is `const char` or `char`.
template <typename T, typename Byte>
struct ByteStrided2D {
  Byte* base = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
  int64_t row_stride = 0;  // bytes
  int64_t col_stride = 0;  // bytes

  T operator()(int64_t i, int64_t j) const {
    T v;
    std::memcpy(&v, base + i * row_stride + j * col_stride, sizeof(T));
    return v;
  }

  // True when walking a row touches memory at least as closely as walking a
  // column: loops then run along rows on the inside.
  bool rows_are_near() const {
    const int64_t rs = row_stride < 0 ? -row_stride : row_stride;
    const int64_t cs = col_stride < 0 ? -col_stride : col_stride;
    return cs <= rs;
  }
};

template <typename T>
using View2D = ByteStrided2D<T, const char>;

template <typename T>
struct MutableView2D : ByteStrided2D<T, char> {
  void set(int64_t i, int64_t j, T v) const {
    std::memcpy(this->base + i * this->row_stride + j * this->col_stride, &v, sizeof(T));
  }
};

// The same with strides counted in elements, over aligned data of type T
// (the growth, rank and group kernels read frames' values through it).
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
