// Rolling extremes and their positions: ts_max, ts_min, ts_argmax, ts_argmin.
//
// Pure C++ (no Python). Every kernel has the form
//     void NAME(const T* x, int64_t n, int64_t w, Out* out);
// T is double, int64_t, uint64_t or bool; Out is T for the extremes and
// double for the positions. x holds n values (NaN = missing), the caller
// guarantees 1 <= w <= n, and out receives n - w + 1 values: out[j] belongs
// to the window x[j .. j+w-1] (oldest value first). A window or length
// outside that contract writes nothing.
//
// Values per window v_0 (oldest) .. v_(w-1) (newest):
//   extreme   the largest (smallest) value; of values that compare equal
//             (0.0 and -0.0) the newest
//   position  the k of the first v_k that is the largest (smallest): equal
//             values go to the oldest; 0.0 .. w - 1 as a double
// Missing values: a window holding a NaN gives NaN, and as its position that
// of its first NaN. Infinities are ordinary values.
//
// Method (van Herk / Gil-Werman). The windows are cut into blocks of w; a
// window starting at j in the block [b, b+w) is the tail x[j .. b+w-1] of the
// block followed by the head x[b+w .. j+w-1] of the next one. Its extreme is
// the better of the tail's extreme (a running extreme scanned backwards from
// the block's end) and the head's (scanned forwards from the next block's
// start): three comparisons per value whatever the window. The windows are
// split into kLanes stretches of equal length that run side by side, one
// running extreme each, so that independent comparisons are in flight at once
// (a single running extreme would wait on each comparison before the next);
// each stretch cuts its blocks from its own start, and the last one ends at
// the last window (it may overlap the one before it: a window computed twice
// gets the same value twice). Series with fewer than kLanes * w windows run
// as one stretch. The positions of doubles take two stretches to an SSE2
// vector, choosing by comparison masks instead of branches. A scan never reaches
// outside the windows it serves, so a NaN never enters the result of a window
// without one; the windows holding a NaN are set afterwards, from the NaN
// positions found by one scan of the series.
// Ties: the scans and the final choice keep the newer of equal values for
// the extremes and the older one for the positions.
// O(n) time; scratch of O(kLanes w) values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvel::kernels::rolling {

namespace extremes_detail {

// Stretches run side by side.
inline constexpr int kLanes = 4;

// `a` when it is strictly better than `b` (larger for kMax, smaller
// otherwise), else `b`.
template <bool kMax, typename T>
inline T pick(T a, T b) {
  if constexpr (kMax) {
    return a > b ? a : b;
  } else {
    return a < b ? a : b;
  }
}

template <bool kMax, typename T>
inline bool beats(T a, T b) {
  if constexpr (kMax) {
    return a > b;
  } else {
    return a < b;
  }
}

// How the m windows are shared among the lanes.
struct Stretches {
  int lanes = 1;
  int64_t blocks = 0;  // blocks of w windows per stretch (the last may be partial)
  int64_t last = 0;    // windows in the last block, 1 .. w
  int64_t start[kLanes] = {};

  Stretches(int64_t m, int64_t w) {
    int64_t len = m;
    // Side by side only when each stretch has a whole block at least.
    if (m >= int64_t{kLanes} * w) {
      lanes = kLanes;
      len = (m + kLanes - 1) / kLanes;
    }
    blocks = (len + w - 1) / w;
    last = len - (blocks - 1) * w;
    for (int l = 0; l < lanes; ++l) start[l] = std::min<int64_t>(l * len, m - len);
  }
};

// Block t of every stretch: its windows, how many, and the stretch's lane of
// the values and of the results from the block's first window on.
template <int N, typename T, typename Out>
struct Block {
  int64_t count;   // windows in the block
  int64_t at[N];   // the block's first window
  const T* xb[N];  // x from the block's first window
  Out* ob[N];      // out from the block's first window

  Block(const T* x, Out* out, int64_t w, const Stretches& s, int64_t t)
      : count(t + 1 < s.blocks ? w : s.last) {
    for (int l = 0; l < N; ++l) {
      at[l] = s.start[l] + t * w;
      xb[l] = x + at[l];
      ob[l] = out + at[l];
    }
  }
};

// The extremes of the windows, NaN windows aside, with N lanes.
template <bool kMax, int N, typename T>
inline void lane_extremes(const T* x, int64_t w, const Stretches& s, T* tail, T* out) {
  for (int64_t t = 0; t < s.blocks; ++t) {
    const Block<N, T, T> blk(x, out, w, s, t);
    // Tails: tail[k] is the extreme of x[b+k .. b+w-1].
    T r[N];
    for (int l = 0; l < N; ++l) {
      r[l] = blk.xb[l][w - 1];
      tail[(w - 1) * N + l] = r[l];
    }
    for (int64_t k = w - 2; k >= 0; --k) {
      for (int l = 0; l < N; ++l) {
        r[l] = pick<kMax>(blk.xb[l][k], r[l]);
        tail[k * N + l] = r[l];
      }
    }
    for (int l = 0; l < N; ++l) blk.ob[l][0] = tail[l];
    if (blk.count < 2) continue;
    // Heads: h is the extreme of x[b+w .. b+w+k-1].
    T h[N];
    for (int l = 0; l < N; ++l) {
      h[l] = blk.xb[l][w];
      blk.ob[l][1] = pick<kMax>(tail[N + l], h[l]);
    }
    for (int64_t k = 2; k < blk.count; ++k) {
      for (int l = 0; l < N; ++l) {
        h[l] = pick<kMax>(h[l], blk.xb[l][w + k - 1]);
        blk.ob[l][k] = pick<kMax>(tail[k * N + l], h[l]);
      }
    }
  }
}

// The positions (absolute, as doubles) of the extremes, NaN windows aside,
// with N lanes; out[j] receives the position less j.
template <bool kMax, int N, typename T>
inline void lane_positions(const T* x, int64_t w, const Stretches& s, T* tail_v, double* tail_i,
                           double* out) {
  for (int64_t t = 0; t < s.blocks; ++t) {
    const Block<N, T, double> blk(x, out, w, s, t);
    double b[N];
    for (int l = 0; l < N; ++l) b[l] = static_cast<double>(blk.at[l]);
    // Tails, equal values going to the older.
    T rv[N];
    double ri[N];
    for (int l = 0; l < N; ++l) {
      rv[l] = blk.xb[l][w - 1];
      ri[l] = b[l] + static_cast<double>(w - 1);
      tail_v[(w - 1) * N + l] = rv[l];
      tail_i[(w - 1) * N + l] = ri[l];
    }
    for (int64_t k = w - 2; k >= 0; --k) {
      const double kd = static_cast<double>(k);
      for (int l = 0; l < N; ++l) {
        const T v = blk.xb[l][k];
        const bool take = !beats<kMax>(rv[l], v);
        rv[l] = take ? v : rv[l];
        ri[l] = take ? b[l] + kd : ri[l];
        tail_v[k * N + l] = rv[l];
        tail_i[k * N + l] = ri[l];
      }
    }
    for (int l = 0; l < N; ++l) blk.ob[l][0] = tail_i[l] - b[l];
    if (blk.count < 2) continue;
    // Heads, equal values going to the older; the tail wins ties.
    T hv[N];
    double hi[N];
    for (int l = 0; l < N; ++l) {
      hv[l] = blk.xb[l][w];
      hi[l] = b[l] + static_cast<double>(w);
      const bool tail_wins = !beats<kMax>(hv[l], tail_v[N + l]);
      blk.ob[l][1] = (tail_wins ? tail_i[N + l] : hi[l]) - (b[l] + 1.0);
    }
    for (int64_t k = 2; k < blk.count; ++k) {
      const double kd = static_cast<double>(k);
      for (int l = 0; l < N; ++l) {
        const T v = blk.xb[l][w + k - 1];
        const bool take = beats<kMax>(v, hv[l]);
        hv[l] = take ? v : hv[l];
        hi[l] = take ? b[l] + static_cast<double>(w - 1) + kd : hi[l];
        const bool tail_wins = !beats<kMax>(hv[l], tail_v[k * N + l]);
        blk.ob[l][k] = (tail_wins ? tail_i[k * N + l] : hi[l]) - (b[l] + kd);
      }
    }
  }
}

#if defined(__SSE2__)
// The positions of double windows two lanes to a vector, NP vectors side by
// side (2 NP lanes): the same scans and choices as lane_positions, with the
// masks of SSE2 comparisons (no branches).
template <bool kMax>
struct PairOps {
  // v at least as good as cur: !(cur beats v)
  static __m128d at_least(__m128d v, __m128d cur) {
    return kMax ? _mm_cmpnlt_pd(v, cur) : _mm_cmpngt_pd(v, cur);
  }
  // v strictly better than cur
  static __m128d better(__m128d v, __m128d cur) {
    return kMax ? _mm_cmpgt_pd(v, cur) : _mm_cmplt_pd(v, cur);
  }
  // the better value (of equal ones, either)
  static __m128d best(__m128d a, __m128d b) { return kMax ? _mm_max_pd(a, b) : _mm_min_pd(a, b); }
};

inline __m128d blend(__m128d mask, __m128d a, __m128d b) {
  return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
}

template <bool kMax, int NP>
inline void pair_positions(const double* x, int64_t w, const Stretches& s, double* tail_v,
                           double* tail_i, double* out) {
  using Ops = PairOps<kMax>;
  constexpr int N = 2 * NP;
  for (int64_t t = 0; t < s.blocks; ++t) {
    const Block<N, double, double> blk(x, out, w, s, t);
    __m128d b[NP];
    for (int q = 0; q < NP; ++q) {
      b[q] = _mm_set_pd(static_cast<double>(blk.at[2 * q + 1]), static_cast<double>(blk.at[2 * q]));
    }
    auto load = [&](int q, int64_t k) {
      return _mm_loadh_pd(_mm_load_sd(blk.xb[2 * q] + k), blk.xb[2 * q + 1] + k);
    };
    auto store = [&](int q, int64_t k, __m128d v) {
      _mm_store_sd(blk.ob[2 * q] + k, v);
      _mm_storeh_pd(blk.ob[2 * q + 1] + k, v);
    };
    // Tails, equal values going to the older.
    __m128d rv[NP], ri[NP];
    const __m128d last = _mm_set1_pd(static_cast<double>(w - 1));
    for (int q = 0; q < NP; ++q) {
      rv[q] = load(q, w - 1);
      ri[q] = _mm_add_pd(b[q], last);
      _mm_storeu_pd(tail_v + (w - 1) * N + 2 * q, rv[q]);
      _mm_storeu_pd(tail_i + (w - 1) * N + 2 * q, ri[q]);
    }
    for (int64_t k = w - 2; k >= 0; --k) {
      const __m128d kd = _mm_set1_pd(static_cast<double>(k));
      for (int q = 0; q < NP; ++q) {
        const __m128d v = load(q, k);
        const __m128d take = Ops::at_least(v, rv[q]);
        rv[q] = Ops::best(v, rv[q]);
        ri[q] = blend(take, _mm_add_pd(b[q], kd), ri[q]);
        _mm_storeu_pd(tail_v + k * N + 2 * q, rv[q]);
        _mm_storeu_pd(tail_i + k * N + 2 * q, ri[q]);
      }
    }
    for (int q = 0; q < NP; ++q) store(q, 0, _mm_sub_pd(_mm_loadu_pd(tail_i + 2 * q), b[q]));
    if (blk.count < 2) continue;
    // Heads, equal values going to the older; the tail wins ties.
    __m128d hv[NP], hi[NP];
    for (int q = 0; q < NP; ++q) {
      hv[q] = load(q, w);
      hi[q] = _mm_add_pd(b[q], _mm_set1_pd(static_cast<double>(w)));
    }
    for (int64_t k = 1; k < blk.count; ++k) {
      const __m128d kd = _mm_set1_pd(static_cast<double>(k));
      for (int q = 0; q < NP; ++q) {
        if (k > 1) {
          const __m128d v = load(q, w + k - 1);
          const __m128d take = Ops::better(v, hv[q]);
          hv[q] = Ops::best(v, hv[q]);
          hi[q] = blend(take, _mm_add_pd(b[q], _mm_set1_pd(static_cast<double>(w - 1 + k))), hi[q]);
        }
        const __m128d tv = _mm_loadu_pd(tail_v + k * N + 2 * q);
        const __m128d ti = _mm_loadu_pd(tail_i + k * N + 2 * q);
        const __m128d tail_wins = Ops::at_least(tv, hv[q]);
        store(q, k, _mm_sub_pd(blend(tail_wins, ti, hi[q]), _mm_add_pd(b[q], kd)));
      }
    }
  }
}
#endif

// The first position >= from (and < n) holding NaN, or n.
inline int64_t first_nan(const double* x, int64_t from, int64_t n) {
  int64_t i = from;
  for (; i + 4 <= n; i += 4) {
    // The sum is NaN when one of the four is (or infinities of both signs meet).
    if (std::isnan((x[i] + x[i + 1]) + (x[i + 2] + x[i + 3]))) {
      for (int64_t k = i; k < i + 4; ++k) {
        if (std::isnan(x[k])) return k;
      }
    }
  }
  for (; i < n; ++i) {
    if (std::isnan(x[i])) return i;
  }
  return n;
}

template <typename T>
inline int64_t first_nan(const T*, int64_t, int64_t n) {
  return n;
}

}  // namespace extremes_detail

// The largest (kMax) or smallest value of each window.
template <bool kMax, typename T>
inline void window_extremes(const T* x, int64_t n, int64_t w, T* out) {
  namespace d = extremes_detail;
  if (w < 1 || n < w) return;
  const int64_t m = n - w + 1;
  if (w == 1) {
    std::copy(x, x + n, out);
  } else {
    const d::Stretches s(m, w);
    const std::unique_ptr<T[]> tail(new T[static_cast<size_t>(w * s.lanes)]);
    if (s.lanes == d::kLanes) {
      d::lane_extremes<kMax, d::kLanes>(x, w, s, tail.get(), out);
    } else {
      d::lane_extremes<kMax, 1>(x, w, s, tail.get(), out);
    }
  }
  if constexpr (std::is_floating_point_v<T>) {
    for (int64_t p = d::first_nan(x, 0, n); p < n; p = d::first_nan(x, p + 1, n)) {
      std::fill(out + std::max<int64_t>(0, p - w + 1), out + std::min(p + 1, m),
                std::numeric_limits<T>::quiet_NaN());
    }
  }
}

// The position in each window of its first largest (kMax) or smallest value,
// or of its first NaN.
template <bool kMax, typename T>
inline void window_positions(const T* x, int64_t n, int64_t w, double* out) {
  namespace d = extremes_detail;
  if (w < 1 || n < w) return;
  const int64_t m = n - w + 1;
  if (w == 1) {
    std::fill(out, out + n, 0.0);
    return;
  }
  const d::Stretches s(m, w);
  const std::unique_ptr<T[]> tail_v(new T[static_cast<size_t>(w * s.lanes)]);
  const std::unique_ptr<double[]> tail_i(new double[static_cast<size_t>(w * s.lanes)]);
  if (s.lanes == d::kLanes) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, double>) {
      d::pair_positions<kMax, d::kLanes / 2>(x, w, s, tail_v.get(), tail_i.get(), out);
    } else {
      d::lane_positions<kMax, d::kLanes>(x, w, s, tail_v.get(), tail_i.get(), out);
    }
#else
    d::lane_positions<kMax, d::kLanes>(x, w, s, tail_v.get(), tail_i.get(), out);
#endif
  } else {
    d::lane_positions<kMax, 1>(x, w, s, tail_v.get(), tail_i.get(), out);
  }
  if constexpr (std::is_floating_point_v<T>) {
    // Windows from the one after the previous NaN's up to the NaN's own
    // have it as their first.
    int64_t done = 0;  // windows before this one have their first NaN set
    for (int64_t p = d::first_nan(x, 0, n); p < n; p = d::first_nan(x, p + 1, n)) {
      const int64_t end = std::min(p + 1, m);
      for (int64_t j = std::max(done, p - w + 1); j < end; ++j) out[j] = static_cast<double>(p - j);
      done = std::max(done, end);
    }
  }
}

}  // namespace corvel::kernels::rolling
