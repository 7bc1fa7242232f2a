// Rolling counting, ranking and product kernels: count, ts_rank, product.
//
// Calling convention: x has n values, the caller guarantees 1 <= w <= n, and
// out receives n - w + 1 values, out[j] belonging to the window
// x[j .. j + w - 1] (oldest value first).  Pure C++, no Python, no shared
// state: safe to run on any thread without the GIL.
//
//   count    number of true values per window (non-zero, NaN included); a
//            running count, O(n).
//   ts_rank  rank of the newest value among its window, ascending, divided
//            by w.  Ties are broken by position (the older of two equal values
//            ranks lower, as a stable sort leaves them) and NaN sorts above
//            every number, so the rank is the number of older values of the
//            window that sort at or below the newest one.  Short windows are
//            counted directly (doubles four windows at a time, two to an SSE2
//            vector: a comparison's mask is -1 as an integer, so the counts
//            are the very integers of the scalar count); long ones use a
//            Fenwick tree over the series' value ranks, O(n log n).
//   product  product of each window, by the block method: the series is cut
//            into blocks of w values, and every window is one suffix product
//            of a block times one prefix product of the next, O(n).  A window
//            that is a whole block is multiplied left to right.  Integer
//            products wrap around like numpy's fixed-width integers (exact in
//            modular arithmetic, whatever the grouping).
#pragma once

#include "kernels/rolling/window_tools.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvel::kernels::rolling {

namespace streaming {

template <typename T, typename Out>
inline void running_count(const T* x, int64_t n, int64_t w, Out* out) {
  int64_t c = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (x[i] != T(0)) ++c;  // NaN != 0: counts as true
    if (i >= w && x[i - w] != T(0)) --c;
    if (i >= w - 1) out[i - w + 1] = static_cast<Out>(c);
  }
}

// Windows up to this length are ranked by direct counting.
inline constexpr int64_t kDirectRankMax = 128;

template <typename T>
inline void rank_direct(const T* x, int64_t n, int64_t w, double* out) {
  const double c = static_cast<double>(w);
  for (int64_t j = 0; j + w <= n; ++j) {
    const T v = x[j + w - 1];
    int64_t r = 0;
    if (is_nan(v)) {
      r = w - 1;  // every older value sorts at or below a NaN
    } else {
      const T* win = x + j;
      for (int64_t k = 0; k < w - 1; ++k) r += (win[k] <= v) ? 1 : 0;  // NaN <= v is false
    }
    out[j] = static_cast<double>(r) / c;
  }
}

#if defined(__SSE2__)
// rank_direct of doubles, windows j .. j+3 at once: the pairs {j, j+1} and
// {j+2, j+3} count side by side.
inline void rank_direct_lanes(const double* x, int64_t n, int64_t w, double* out) {
  if (w < 1 || n < w) return;
  const int64_t m = n - w + 1;
  const __m128d c = _mm_set1_pd(static_cast<double>(w));
  const __m128i all_older = _mm_set1_epi64x(w - 1);
  // The ranks of two windows whose newest values are v, from their counts.
  auto store = [&](__m128d v, __m128i count, double* o) {
    const __m128i nan = _mm_castpd_si128(_mm_cmpunord_pd(v, v));
    count = _mm_or_si128(_mm_and_si128(nan, all_older), _mm_andnot_si128(nan, count));
    // The counts (below 2^31) from the low halves of the 64-bit lanes.
    const __m128d r = _mm_cvtepi32_pd(_mm_shuffle_epi32(count, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_pd(o, _mm_div_pd(r, c));
  };
  int64_t j = 0;
  for (; j + 4 <= m; j += 4) {
    const __m128d v0 = _mm_loadu_pd(x + j + w - 1), v1 = _mm_loadu_pd(x + j + w + 1);
    __m128i r0 = _mm_setzero_si128(), r1 = _mm_setzero_si128();
    for (int64_t k = 0; k < w - 1; ++k) {
      // NaN <= v is false, and so is anything <= NaN.
      r0 = _mm_sub_epi64(r0, _mm_castpd_si128(_mm_cmple_pd(_mm_loadu_pd(x + j + k), v0)));
      r1 = _mm_sub_epi64(r1, _mm_castpd_si128(_mm_cmple_pd(_mm_loadu_pd(x + j + 2 + k), v1)));
    }
    store(v0, r0, out + j);
    store(v1, r1, out + j + 2);
  }
  if (j < m) rank_direct(x + j, n - j, w, out + j);
}
#endif

template <typename T>
inline void rank_fenwick(const T* x, int64_t n, int64_t w, double* out) {
  // Rank codes 1..m of the series' distinct values, NaN last (all equal),
  // from one sort of the positions by value.
  std::vector<int64_t> order;
  order.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    if (!is_nan(x[i])) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [x](int64_t a, int64_t b) { return x[a] < x[b]; });
  std::vector<int64_t> code(static_cast<size_t>(n), 0);
  int64_t m = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || x[order[k - 1]] < x[order[k]]) ++m;
    code[static_cast<size_t>(order[k])] = m;
  }
  const int64_t nan_code = m + 1;
  for (int64_t i = 0; i < n; ++i) {
    if (is_nan(x[i])) code[static_cast<size_t>(i)] = nan_code;
  }
  std::vector<int64_t> tree(static_cast<size_t>(nan_code) + 1, 0);
  auto update = [&](int64_t pos, int64_t delta) {
    for (; pos <= nan_code; pos += pos & (-pos)) tree[static_cast<size_t>(pos)] += delta;
  };
  auto prefix = [&](int64_t pos) {
    int64_t s = 0;
    for (; pos > 0; pos -= pos & (-pos)) s += tree[static_cast<size_t>(pos)];
    return s;
  };
  const double c = static_cast<double>(w);
  for (int64_t i = 0; i < n; ++i) {
    update(code[static_cast<size_t>(i)], 1);
    if (i >= w) update(code[static_cast<size_t>(i - w)], -1);
    const int64_t j = i - w + 1;
    if (j < 0) continue;
    // Values of the window at or below the newest one, itself excluded.
    const int64_t r = prefix(code[static_cast<size_t>(i)]) - 1;
    out[j] = static_cast<double>(r) / c;
  }
}

template <typename T, typename Mul>
inline void block_product(const T* x, int64_t n, int64_t w, T* out, Mul mul) {
  if (w == 1) {
    for (int64_t i = 0; i < n; ++i) out[i] = x[i];
    return;
  }
  std::vector<T> suffix(static_cast<size_t>(n));
  std::vector<T> prefix(static_cast<size_t>(n));
  for (int64_t b = 0; b < n; b += w) {
    const int64_t e = std::min(b + w, n) - 1;
    suffix[static_cast<size_t>(e)] = x[e];
    for (int64_t k = e - 1; k >= b; --k) {
      suffix[static_cast<size_t>(k)] = mul(x[k], suffix[static_cast<size_t>(k + 1)]);
    }
    prefix[static_cast<size_t>(b)] = x[b];
    for (int64_t k = b + 1; k <= e; ++k) {
      prefix[static_cast<size_t>(k)] = mul(prefix[static_cast<size_t>(k - 1)], x[k]);
    }
  }
  for (int64_t j = 0; j + w <= n; ++j) {
    const size_t last = static_cast<size_t>(j + w - 1);
    out[j] = (j % w == 0) ? prefix[last] : mul(suffix[static_cast<size_t>(j)], prefix[last]);
  }
}

}  // namespace streaming

// ---- count ------------------------------------------------------------------

template <typename T, typename Out>
inline void count(const T* x, int64_t n, int64_t w, Out* out) {
  streaming::running_count(x, n, w, out);
}

inline void count(const double* x, int64_t n, int64_t w, double* out) {
  streaming::running_count(x, n, w, out);
}

// ---- ts_rank ----------------------------------------------------------------

template <typename T>
inline void ts_rank(const T* x, int64_t n, int64_t w, double* out) {
  if (w <= streaming::kDirectRankMax) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, double>) {
      streaming::rank_direct_lanes(x, n, w, out);
      return;
    }
#endif
    streaming::rank_direct(x, n, w, out);
  } else {
    streaming::rank_fenwick(x, n, w, out);
  }
}

// ---- product ----------------------------------------------------------------

inline void product(const double* x, int64_t n, int64_t w, double* out) {
  streaming::block_product(x, n, w, out, [](double a, double b) { return a * b; });
}

inline void product(const int64_t* x, int64_t n, int64_t w, int64_t* out) {
  streaming::block_product(x, n, w, out, [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
  });
}

inline void product(const uint64_t* x, int64_t n, int64_t w, uint64_t* out) {
  streaming::block_product(x, n, w, out, [](uint64_t a, uint64_t b) { return a * b; });
}

}  // namespace corvel::kernels::rolling
