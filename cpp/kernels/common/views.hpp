// Strided views of arrays owned elsewhere: the one way kernels read (and, for
// results of a caller's shape, write) the elements of a vector or a matrix.
//
// Calling convention. A view is a typed base address, a shape and strides
// counted in elements: element i of a View1D is data[i * stride], element
// (i, j) of a View2D is data[i * row_stride + j * col_stride] (and of a
// View3D likewise over three dimensions). Strides may be
// zero or negative, so broadcast, transposed, sliced and reversed arrays are
// read in place. The data are aligned for T and the strides whole elements
// (interop's array reader guarantees it, copying the rare array whose
// strides or address do not fit).
//
// A view checks nothing: the caller guarantees 0 <= i < size (rows, cols)
// and that the memory stays valid while a kernel runs. All sizes and offsets
// are 64-bit. Pure C++, no Python.
#pragma once

#include <cstdint>

namespace corvel::kernels {

// A read-only vector.
template <typename T>
struct View1D {
  const T* data = nullptr;
  int64_t size = 0;
  int64_t stride = 1;  // elements

  T operator[](int64_t i) const { return data[i * stride]; }
  bool contiguous() const { return stride == 1 || size <= 1; }
};

// The layout shared by the read-only and the writable matrix; Elem is
// `const T` or `T`.
template <typename T, typename Elem>
struct Strided2D {
  Elem* data = nullptr;
  int64_t nrows = 0;
  int64_t ncols = 0;
  int64_t row_stride = 0;  // elements
  int64_t col_stride = 0;  // elements

  T at(int64_t i, int64_t j) const { return data[i * row_stride + j * col_stride]; }
  T operator()(int64_t i, int64_t j) const { return at(i, j); }
  // Row i's first element, and column j's: a row (column) continues every
  // col_stride (row_stride) elements.
  Elem* row(int64_t i) const { return data + i * row_stride; }
  Elem* column(int64_t j) const { return data + j * col_stride; }

  // True when walking a row touches memory at least as closely as walking a
  // column: loops then run along rows on the inside.
  bool rows_are_near() const {
    const int64_t rs = row_stride < 0 ? -row_stride : row_stride;
    const int64_t cs = col_stride < 0 ? -col_stride : col_stride;
    return cs <= rs;
  }
  // Each column contiguous, the columns `col_stride` >= nrows apart (a
  // frame's values, or a block of rows of them).
  bool columns_contiguous() const {
    return (nrows <= 1 || row_stride == 1) && (ncols <= 1 || col_stride >= nrows);
  }
};

// A read-only matrix.
template <typename T>
using View2D = Strided2D<T, const T>;

// A read-only cube: element (i, j, k) is data[i * s0 + j * s1 + k * s2].
template <typename T>
struct View3D {
  const T* data = nullptr;
  int64_t n0 = 0, n1 = 0, n2 = 0;
  int64_t s0 = 0, s1 = 0, s2 = 0;  // elements

  T at(int64_t i, int64_t j, int64_t k) const { return data[i * s0 + j * s1 + k * s2]; }
};

// A writable matrix (a result the caller allocated in some layout).
template <typename T>
struct MutableView2D : Strided2D<T, T> {
  void set(int64_t i, int64_t j, T v) const {
    this->data[i * this->row_stride + j * this->col_stride] = v;
  }
};

}  // namespace corvel::kernels
