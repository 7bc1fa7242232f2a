// Two windows per instruction, and finding the non-finite values of a series.
//
// The fast paths of the rolling kernels slide two windows at once: a series'
// windows are cut in two halves and each half runs in one lane of a pair of
// doubles (`Pair`, a 16-byte vector: SSE2 on x86-64, NEON on AArch64).  Every
// helper here exists for `double` too (one lane), so a kernel written once as
// a template over the lane type runs on either; compilers without vector
// extensions get the one-lane form only (kHavePairs is false).
//
//   splat(v), pair(a, b), lane(v, i)   build and read lanes
//   abs(v), less(a, b), nonzero(v)     lane-wise; comparisons give masks
//   less_equal(a, b), sqrt(v)
//   max(a, b), min(a, b)               lane-wise std::max and std::min:
//                                      (a < b) ? b : a and (b < a) ? b : a
//   both, either, any(mask), all(mask), lane_set(mask, i)
//   low_lanes(a, b), high_lanes(a, b)  {a0, b0} and {a1, b1}
//   high_low(a, b)                     {a1, b0}
//   load(p)                            two adjacent doubles (unaligned)
//   first_nonfinite(x, from, n)        the first position >= from holding NaN
//                                      or an infinity, or n
//   abs_range(x, n)                    the largest and smallest |x[i]| of
//                                      finite values
//   value_range(x, n, lo, hi)          the smallest and largest x[i]
//   for_window_runs(x, n, w, clean, dirty)
//                                      the windows without / with non-finite
//                                      values, as stretches
//   Lanes, both_lanes(a, b), CompensatedLanes
//                                      two compensated sums side by side
//                                      (Lanes take the lane-wise helpers
//                                      above with or without vector types)
// Pure C++, header-only; nothing here allocates.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/common/compensated.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvel::kernels::rolling::lanes {

// ---- one lane -------------------------------------------------------------

inline double lane(double v, int) { return v; }
inline double abs(double v) { return std::fabs(v); }
inline bool less(double a, double b) { return a < b; }
inline bool less_equal(double a, double b) { return a <= b; }
inline double sqrt(double v) { return std::sqrt(v); }
inline bool nonzero(double v) { return v != 0.0; }
inline bool both(bool a, bool b) { return a && b; }
inline bool either(bool a, bool b) { return a || b; }
inline bool any(bool m) { return m; }
inline bool all(bool m) { return m; }
inline bool lane_set(bool m, int) { return m; }

// ---- two lanes --------------------------------------------------------------
// Masks are Pairs whose lanes are all ones (true) or all zeros (false).

#if defined(__GNUC__) || defined(__clang__)
inline constexpr bool kHavePairs = true;
typedef double Pair __attribute__((vector_size(16)));
typedef int64_t PairBits __attribute__((vector_size(16)));

inline Pair splat(double v) { return Pair{v, v}; }
inline Pair pair(double a, double b) { return Pair{a, b}; }
inline double lane(Pair v, int i) { return v[i]; }
inline Pair load(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
#if defined(__SSE2__)
// GCC scalarises integer-vector logic on comparison results; the SSE2
// intrinsics keep it in one register.
inline Pair abs(Pair v) {
  return (Pair)_mm_and_pd((__m128d)v, _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX)));
}
inline Pair less(Pair a, Pair b) { return (Pair)_mm_cmplt_pd((__m128d)a, (__m128d)b); }
inline Pair less_equal(Pair a, Pair b) { return (Pair)_mm_cmple_pd((__m128d)a, (__m128d)b); }
inline Pair sqrt(Pair v) { return (Pair)_mm_sqrt_pd((__m128d)v); }
inline Pair max(Pair a, Pair b) { return (Pair)_mm_max_pd((__m128d)b, (__m128d)a); }
inline Pair min(Pair a, Pair b) { return (Pair)_mm_min_pd((__m128d)b, (__m128d)a); }
inline Pair nonzero(Pair v) { return (Pair)_mm_cmpneq_pd((__m128d)v, _mm_setzero_pd()); }
inline Pair both(Pair a, Pair b) { return (Pair)_mm_and_pd((__m128d)a, (__m128d)b); }
inline Pair either(Pair a, Pair b) { return (Pair)_mm_or_pd((__m128d)a, (__m128d)b); }
inline bool any(Pair m) { return _mm_movemask_pd((__m128d)m) != 0; }
inline bool all(Pair m) { return _mm_movemask_pd((__m128d)m) == 3; }
inline Pair low_lanes(Pair a, Pair b) { return (Pair)_mm_unpacklo_pd((__m128d)a, (__m128d)b); }
inline Pair high_low(Pair a, Pair b) { return (Pair)_mm_shuffle_pd((__m128d)a, (__m128d)b, 1); }
inline Pair high_lanes(Pair a, Pair b) { return (Pair)_mm_unpackhi_pd((__m128d)a, (__m128d)b); }
inline bool lane_set(Pair m, int i) { return ((_mm_movemask_pd((__m128d)m) >> i) & 1) != 0; }
#else
inline Pair abs(Pair v) { return (Pair)((PairBits)v & PairBits{INT64_MAX, INT64_MAX}); }
inline Pair less(Pair a, Pair b) { return (Pair)(a < b); }
inline Pair less_equal(Pair a, Pair b) { return (Pair)(a <= b); }
inline Pair sqrt(Pair v) { return Pair{std::sqrt(v[0]), std::sqrt(v[1])}; }
inline Pair max(Pair a, Pair b) { return Pair{std::max(a[0], b[0]), std::max(a[1], b[1])}; }
inline Pair min(Pair a, Pair b) { return Pair{std::min(a[0], b[0]), std::min(a[1], b[1])}; }
inline Pair nonzero(Pair v) { return (Pair)(v != Pair{0.0, 0.0}); }
inline Pair both(Pair a, Pair b) { return (Pair)((PairBits)a & (PairBits)b); }
inline Pair either(Pair a, Pair b) { return (Pair)((PairBits)a | (PairBits)b); }
inline bool any(Pair m) { return ((PairBits)m)[0] != 0 || ((PairBits)m)[1] != 0; }
inline bool all(Pair m) { return ((PairBits)m)[0] != 0 && ((PairBits)m)[1] != 0; }
inline Pair low_lanes(Pair a, Pair b) { return Pair{a[0], b[0]}; }
inline Pair high_low(Pair a, Pair b) { return Pair{a[1], b[0]}; }
inline Pair high_lanes(Pair a, Pair b) { return Pair{a[1], b[1]}; }
inline bool lane_set(Pair m, int i) { return ((PairBits)m)[i] != 0; }
#endif
#else
inline constexpr bool kHavePairs = false;
// Without vector types the lanes are plain doubles.
inline double splat(double v) { return v; }
#endif

// `v` in every lane of V (double or Pair).
template <class V>
inline V splat_as(double v) {
  if constexpr (sizeof(V) == sizeof(double)) {
    return v;
  } else {
    return splat(v);
  }
}

// ---- scans ------------------------------------------------------------------

// The first position >= from (and < n) holding a non-finite value, or n.
// Eight values at a time: x * 0 is NaN exactly for NaN and the infinities.
inline int64_t first_nonfinite(const double* x, int64_t from, int64_t n) {
  int64_t i = from;
#if defined(__GNUC__) || defined(__clang__)
  const Pair zero = splat(0.0);
  for (; i + 8 <= n; i += 8) {
    const Pair a = load(x + i) * zero + load(x + i + 2) * zero;
    const Pair b = load(x + i + 4) * zero + load(x + i + 6) * zero;
    const Pair s = a + b;
    const double t = s[0] + s[1];
    if (t != t) break;
  }
#endif
  for (; i < n; ++i) {
    if (!std::isfinite(x[i])) return i;
  }
  return n;
}

// The largest and the smallest |x[i]|, i < n, of values known to be finite
// (0 and +inf when n == 0).
struct AbsRange {
  double max = 0.0;
  double min = HUGE_VAL;
};

inline AbsRange abs_range(const double* x, int64_t n) {
  AbsRange r;
  int64_t i = 0;
#if defined(__SSE2__)
  const __m128d sign = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX));
  __m128d hi0 = _mm_setzero_pd(), hi1 = hi0, lo0 = _mm_set1_pd(HUGE_VAL), lo1 = lo0;
  for (; i + 4 <= n; i += 4) {
    const __m128d a = _mm_and_pd(_mm_loadu_pd(x + i), sign);
    const __m128d b = _mm_and_pd(_mm_loadu_pd(x + i + 2), sign);
    hi0 = _mm_max_pd(hi0, a);
    hi1 = _mm_max_pd(hi1, b);
    lo0 = _mm_min_pd(lo0, a);
    lo1 = _mm_min_pd(lo1, b);
  }
  hi0 = _mm_max_pd(hi0, hi1);
  lo0 = _mm_min_pd(lo0, lo1);
  double h[2], l[2];
  _mm_storeu_pd(h, hi0);
  _mm_storeu_pd(l, lo0);
  r.max = h[0] > h[1] ? h[0] : h[1];
  r.min = l[0] < l[1] ? l[0] : l[1];
#endif
  for (; i < n; ++i) {
    const double v = std::fabs(x[i]);
    if (v > r.max) r.max = v;
    if (v < r.min) r.min = v;
  }
  return r;
}

// The smallest and largest of x[0..n) (finite values, n >= 1).
inline void value_range(const double* x, int64_t n, double& lo, double& hi) {
  int64_t i = 0;
  lo = x[0];
  hi = x[0];
#if defined(__SSE2__)
  __m128d l0 = _mm_set1_pd(x[0]), l1 = l0, h0 = l0, h1 = l0;
  for (; i + 4 <= n; i += 4) {
    const __m128d a = _mm_loadu_pd(x + i), b = _mm_loadu_pd(x + i + 2);
    l0 = _mm_min_pd(l0, a);
    l1 = _mm_min_pd(l1, b);
    h0 = _mm_max_pd(h0, a);
    h1 = _mm_max_pd(h1, b);
  }
  double l[2], h[2];
  _mm_storeu_pd(l, _mm_min_pd(l0, l1));
  _mm_storeu_pd(h, _mm_max_pd(h0, h1));
  lo = l[0] < l[1] ? l[0] : l[1];
  hi = h[0] > h[1] ? h[0] : h[1];
#endif
  for (; i < n; ++i) {
    lo = x[i] < lo ? x[i] : lo;
    hi = x[i] > hi ? x[i] : hi;
  }
}

// Cuts the windows of x (n values, window w, 1 <= w <= n) into stretches:
// clean(j0, j1) for windows j0 .. j1 - 1 holding only finite values,
// dirty(j0, j1) for windows each holding at least one non-finite value, in
// order.  The series is read in pieces of kRunPiece windows, each scanned
// just before its windows are handed over, so that the handlers find the
// values still in cache; within a piece, dirty stretches are separated by at
// least one clean window, so a handler that looks back over w values per
// stretch stays O(n + w n / kRunPiece).
inline constexpr int64_t kRunPiece = 8192;

template <class Clean, class Dirty>
inline void for_window_runs(const double* x, int64_t n, int64_t w, Clean&& clean, Dirty&& dirty) {
  const int64_t m = n - w + 1;
  for (int64_t j0 = 0; j0 < m; j0 += kRunPiece) {
    const int64_t j1 = std::min(m, j0 + kRunPiece);
    const int64_t end = j1 + w - 1;  // values of this piece's windows: j0 .. end - 1
    int64_t j = j0;
    int64_t dirty_from = -1;
    int64_t p = first_nonfinite(x, j0, end);
    while (j < j1) {
      // Windows ending before p are clean (earlier non-finite values are
      // behind j already).
      const int64_t clean_end = std::min(j1, p - w + 1);
      if (clean_end > j) {
        if (dirty_from >= 0) {
          dirty(dirty_from, j);
          dirty_from = -1;
        }
        clean(j, clean_end);
        j = clean_end;
        if (j >= j1) break;
      }
      // Windows j .. p hold position p.
      if (dirty_from < 0) dirty_from = j;
      j = std::min(j1, p + 1);
      p = first_nonfinite(x, p + 1, end);
    }
    if (dirty_from >= 0) dirty(dirty_from, j);
  }
}

// ---- two compensated sums side by side ---------------------------------------
// Two running sums in the lanes of a pair of doubles (two plain doubles where
// the compiler has no vector type): the lanes take the very operations each
// sum would take alone, so the sums are the same bit for bit, in half the
// instructions and divisions.  The two series of a pair kernel, or a value
// and its square, go together this way.
#if defined(__GNUC__) || defined(__clang__)
using Lanes = Pair;
inline Lanes both_lanes(double a, double b) { return pair(a, b); }
#else
struct Lanes {
  double v[2];
  double operator[](int i) const { return v[i]; }
  friend Lanes operator+(Lanes x, Lanes y) { return {{x.v[0] + y.v[0], x.v[1] + y.v[1]}}; }
  friend Lanes operator-(Lanes x, Lanes y) { return {{x.v[0] - y.v[0], x.v[1] - y.v[1]}}; }
  friend Lanes operator*(Lanes x, Lanes y) { return {{x.v[0] * y.v[0], x.v[1] * y.v[1]}}; }
  friend Lanes operator/(Lanes x, Lanes y) { return {{x.v[0] / y.v[0], x.v[1] / y.v[1]}}; }
  Lanes& operator+=(Lanes y) { return *this = *this + y; }
};
inline Lanes both_lanes(double a, double b) { return {{a, b}}; }
struct LaneMask {
  bool v[2];
};
inline Lanes abs(Lanes x) { return {{std::fabs(x.v[0]), std::fabs(x.v[1])}}; }
inline Lanes sqrt(Lanes x) { return {{std::sqrt(x.v[0]), std::sqrt(x.v[1])}}; }
inline Lanes max(Lanes a, Lanes b) {
  return {{std::max(a.v[0], b.v[0]), std::max(a.v[1], b.v[1])}};
}
inline Lanes min(Lanes a, Lanes b) {
  return {{std::min(a.v[0], b.v[0]), std::min(a.v[1], b.v[1])}};
}
inline LaneMask less(Lanes a, Lanes b) { return {{a.v[0] < b.v[0], a.v[1] < b.v[1]}}; }
inline LaneMask less_equal(Lanes a, Lanes b) { return {{a.v[0] <= b.v[0], a.v[1] <= b.v[1]}}; }
inline LaneMask both(LaneMask a, LaneMask b) { return {{a.v[0] && b.v[0], a.v[1] && b.v[1]}}; }
inline bool all(LaneMask m) { return m.v[0] && m.v[1]; }
#endif

// CompensatedSum (kernels/common/compensated.hpp) in each lane.
using CompensatedLanes = BasicCompensatedSum<Lanes>;

}  // namespace corvel::kernels::rolling::lanes
