// Row-wise driver for cross-sectional kernels.
//
// A factor frame is dates x instruments and its values usually sit
// column-major (each instrument's series contiguous), while every
// cross-sectional operation works on one date (one row) at a time.  The
// driver walks the rows in blocks: it copies a block of rows of every input
// into a row-major scratch buffer (reading each column's block contiguously),
// lets the row function work on contiguous rows, and writes the block of
// results back into the column-major output.  That costs one extra pass over
// the data but keeps every access cache-friendly whatever the input layout.
//
// The copies go eight columns at a time: a row of the scratch takes a whole
// cache line from eight columns, and the lines of the columns a few steps
// ahead are asked for early (a column-major frame's block of rows is a few
// cache lines per column, thousands of columns apart, which the hardware does
// not foresee).  Copying one value at a time down each column left most of
// the time waiting on memory.
//
// Blocks are handed to worker threads when the frame is large.  Each row is
// computed by the same code whatever thread runs it, so results do not depend
// on the number of threads.
#pragma once

#include "kernels/common/compensated.hpp"
#include "kernels/common/parallel.hpp"
#include "kernels/common/views.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::kernels {

// A frame's values as the row functions read them: a read-only strided view
// of doubles (kernels/common/views.hpp).
using MatrixView = View2D<double>;

namespace rows_detail {

// Columns copied together, and how many columns ahead their lines are asked for.
constexpr int64_t kGroup = 8;
constexpr int64_t kAhead = 16;

// Asks for the cache lines of `count` doubles from `p` (to write when `write`).
template <bool write>
inline void prefetch_run(const double* p, int64_t count) {
#if defined(__GNUC__) || defined(__clang__)
  const char* c = reinterpret_cast<const char*>(p);
  const char* end = reinterpret_cast<const char*>(p + count);
  for (; c < end; c += 64) __builtin_prefetch(c, write ? 1 : 0);
  __builtin_prefetch(end - 1, write ? 1 : 0);
#else
  (void)p;
  (void)count;
#endif
}

}  // namespace rows_detail

// Copies rows [r0, r0 + nb) of `v` into `dst` (nb x ncols, row-major).
inline void gather_rows(const MatrixView& v, int64_t r0, int64_t nb, double* dst) {
  using namespace rows_detail;
  const int64_t nc = v.ncols;
  if (nb <= 0 || nc <= 0) return;
  if (v.col_stride == 1) {
    for (int64_t r = 0; r < nb; ++r) {
      const double* src = v.data + (r0 + r) * v.row_stride;
      std::copy(src, src + nc, dst + r * nc);
    }
    return;
  }
  const double* first = v.data + r0 * v.row_stride;
  int64_t j = 0;
  if (v.row_stride == 1) {
    for (; j + kGroup <= nc; j += kGroup) {
      for (int64_t k = j + kAhead; k < std::min(nc, j + kAhead + kGroup); ++k) {
        prefetch_run<false>(first + k * v.col_stride, nb);
      }
      const double* src[kGroup];
      for (int64_t k = 0; k < kGroup; ++k) src[k] = first + (j + k) * v.col_stride;
      for (int64_t r = 0; r < nb; ++r) {
        double* d = dst + r * nc + j;
        for (int64_t k = 0; k < kGroup; ++k) d[k] = src[k][r];
      }
    }
  }
  for (; j < nc; ++j) {
    const double* src = first + j * v.col_stride;
    for (int64_t r = 0; r < nb; ++r) dst[r * nc + j] = src[r * v.row_stride];
  }
}

// Writes `src` (nb x ncols, row-major) into rows [r0, r0 + nb) of the
// column-major matrix `out` of `nrows` rows.
template <typename T>
void scatter_rows(const T* src, int64_t r0, int64_t nb, int64_t nrows, int64_t ncols, T* out) {
  using namespace rows_detail;
  if (nb <= 0 || ncols <= 0) return;
  int64_t j = 0;
  if (sizeof(T) == sizeof(double)) {
    for (; j + kGroup <= ncols; j += kGroup) {
      for (int64_t k = j + kAhead; k < std::min(ncols, j + kAhead + kGroup); ++k) {
        prefetch_run<true>(reinterpret_cast<const double*>(out + k * nrows + r0), nb);
      }
      T* dst[kGroup];
      for (int64_t k = 0; k < kGroup; ++k) dst[k] = out + (j + k) * nrows + r0;
      for (int64_t r = 0; r < nb; ++r) {
        const T* s = src + r * ncols + j;
        for (int64_t k = 0; k < kGroup; ++k) dst[k][r] = s[k];
      }
    }
  }
  for (; j < ncols; ++j) {
    T* dst = out + j * nrows + r0;
    for (int64_t r = 0; r < nb; ++r) dst[r] = src[r * ncols + j];
  }
}

// Applies a row function to every row of the inputs (all of one shape) and
// writes the results column-major into `out` (nrows x ncols of type T).
//
// `make_worker()` returns a per-thread object with
//   void operator()(int64_t row, const double* const* in_rows, int64_t ncols, T* out_row)
// where in_rows[k] is row `row` of input k, contiguous.
template <typename T, typename MakeWorker>
void for_each_row(const std::vector<MatrixView>& inputs, T* out, MakeWorker make_worker) {
  if (inputs.empty()) return;
  const int64_t nrows = inputs[0].nrows;
  const int64_t ncols = inputs[0].ncols;
  if (nrows <= 0 || ncols <= 0) return;
  const int64_t block = 32;
  const int64_t nblocks = (nrows + block - 1) / block;
  const size_t nin = inputs.size();
  const int64_t nthreads = worker_count(nblocks, nrows * ncols * static_cast<int64_t>(nin));

  struct State {
    std::vector<std::vector<double>> in;
    std::vector<T> res;
    std::vector<const double*> rows;
    decltype(make_worker()) worker;
  };
  auto make_state = [&]() {
    State s{std::vector<std::vector<double>>(nin), std::vector<T>(),
            std::vector<const double*>(nin), make_worker()};
    for (auto& b : s.in) b.resize(static_cast<size_t>(block * ncols));
    s.res.resize(static_cast<size_t>(block * ncols));
    return s;
  };
  parallel_blocks(nblocks, nthreads, make_state, [&](int64_t b, State& s) {
    const int64_t r0 = b * block;
    const int64_t nb = std::min(block, nrows - r0);
    for (size_t k = 0; k < nin; ++k) gather_rows(inputs[k], r0, nb, s.in[k].data());
    for (int64_t r = 0; r < nb; ++r) {
      for (size_t k = 0; k < nin; ++k) s.rows[k] = s.in[k].data() + r * ncols;
      s.worker(r0 + r, s.rows.data(), ncols, s.res.data() + r * ncols);
    }
    scatter_rows(s.res.data(), r0, nb, nrows, ncols, out);
  });
}

}  // namespace corvel::kernels
