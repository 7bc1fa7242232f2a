// Exact sliding sums over runs of finite values: the fast path of the rolling
// sum and mean.
//
//   window_sums<kMean>(x, nwin, w, out, fallback)
//       out[j] = x[j] + ... + x[j + w - 1] (divided by w when kMean), for the
//       nwin windows j of x (nwin + w - 1 values, all finite, w >= 2).
//       `fallback(xs, len, os)` computes the same for a stretch of len values
//       into os by the general method; it serves the rare blocks this method
//       does not take.
//
// Method.  The windows are taken in blocks of rebuild_period(w) windows (the
// running sums are seeded again from the window at each block, as
// kernels/common/rebuild.hpp asks).  For a block whose values are bounded by
// M, let s be a power of two with s >= 2 (w + 2) M.  Every value splits
// exactly into a part on the grid of spacing u s (u = 2^-53) and a remainder
// smaller than u s:
//     q = ((s + x) - s),   r = x - q          (both exact),
// so that sums of up to w + 2 grid parts are exact in double arithmetic, in
// any order: the running sum of the q's is exact however long it slides.  The
// remainders are summed as well, and two cases arise:
//   - exact blocks: no value of the block is smaller in magnitude than
//     about (w + 2) u s / 2 (zero included).  The remainders then lie on one common grid and their
//     running sum is exact too, so each window's sum is the exact sum,
//     rounded once (the result does not depend on where blocks start);
//   - checked blocks (values spanning more than ~2^35 / w^2 in magnitude):
//     the remainders' running sum carries at most E = ((w - 1) w + P (w + 2))
//     u^2 s of rounding; a window whose sum is below E / kRunningTolerance is
//     summed again from its own values with a compensated sum, so every
//     window is within kRunningTolerance of its exact sum, relative to it.
//     When that happens to many windows of a block (a block of near-zero sums
//     next to a huge value), the block goes to `fallback` instead.
// Blocks whose bound M is too large to split (near overflow) go to `fallback`.
// The parts of the value leaving a window are split again when it leaves
// (the same operations give the same parts), so nothing is kept aside.
// Exact blocks whose values share one sign and lie close enough together
// (slides_by_differences) slide by the split difference of the values coming
// in and going out, which is exact there: the same exact sums, with fewer
// operations.
// Two halves of the windows run side by side in the two lanes of a Pair
// (lanes.hpp) when there are enough of them.
// Pure C++, header-only; nothing here allocates.
#pragma once

#include "kernels/common/compensated.hpp"
#include "kernels/common/rebuild.hpp"
#include "kernels/rolling/lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace corvel::kernels::rolling::exact_sums {

inline constexpr double kU = 0x1p-53;

// The smallest power of two >= v, for a positive finite normal v.
inline double pow2_at_least(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  constexpr uint64_t kMantissa = (uint64_t{1} << 52) - 1;
  if ((bits & kMantissa) != 0) bits = (bits & ~kMantissa) + (uint64_t{1} << 52);
  double p;
  std::memcpy(&p, &bits, sizeof p);
  return p;
}

// How a block of values is split (see the header).
struct Grid {
  bool usable = false;  // false: the block goes to the general method
  bool exact = false;   // the remainders' sums are exact too
  double sigma = 1.0;   // s
  double thresh = 0.0;  // checked blocks: |sum| below this is summed again
};

inline Grid grid_for(const lanes::AbsRange& range, int64_t w, int64_t period) {
  Grid g;
  const double wd = static_cast<double>(w);
  const double m = std::max(range.max, 0x1p-900);  // all-zero blocks split on any grid
  if (!(m <= 0x1p1000)) return g;
  const double s = pow2_at_least(2.0 * (wd + 2.0) * m);
  if (!(s <= 0x1p1020)) return g;
  g.usable = true;
  g.sigma = s;
  // Values of at least `small` have their last bit at or above small 2^-52,
  // and then so have the remainders; sums of w + 2 of them (at most
  // (w + 2) u s <= 2 small) stay within 53 bits of that grid.
  const double small = pow2_at_least((wd + 2.0) * kU * s) * 0.5;
  // (A zero among them makes the block a checked one: cheaper to find than
  // the smallest non-zero value, and harmless, as a zero window then sums
  // to exactly zero in the compensated sum it is given.)
  g.exact = range.min >= small;
  const double pd = static_cast<double>(period);
  const double e = ((wd - 1.0) * wd + pd * (wd + 2.0)) * (kU * kU * s) * (1.0 + 0x1p-40) +
                   (wd + 2.0 * pd) * 0x1p-1074;
  g.thresh = e / kRunningTolerance;
  return g;
}

// Windows per block: at least the rebuild period, and enough that the work
// of starting a block (two scans, the first window's sums) stays small.
inline int64_t block_windows(int64_t w) { return std::max<int64_t>(rebuild_period(w), 1024); }

// The range of |x| over a block, and whether its values share one sign
// (zero excluded).  The value range gives both for blocks of one sign; the
// others are scanned again for |x|.
struct BlockRange {
  lanes::AbsRange abs;
  bool one_sign = false;
};

inline BlockRange block_range(const double* x, int64_t n) {
  BlockRange r;
  double lo, hi;
  lanes::value_range(x, n, lo, hi);
  if (lo > 0.0) {
    r.abs.min = lo;
    r.abs.max = hi;
    r.one_sign = true;
  } else if (hi < 0.0) {
    r.abs.min = -hi;
    r.abs.max = -lo;
    r.one_sign = true;
  } else {
    r.abs = lanes::abs_range(x, n);
  }
  return r;
}

// The largest power of two <= v, for a positive finite normal v.
inline double pow2_at_most(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits &= ~((uint64_t{1} << 52) - 1);
  double p;
  std::memcpy(&p, &bits, sizeof p);
  return p;
}

// Whether an exact block of cnt windows can slide by differences: every
// x[k + w] - x[k] of the block is then exact, and so are the split running
// sums of these differences.
//   - The values share one sign, with |x| in [a, b], 2^e <= a < 2^(e+1):
//     they are all multiples of 2^(e-52), and so is every difference, of
//     magnitude at most b - a; below 2^(e+1) it fits in 53 bits.
//   - A difference splits on the grid of spacing u s as the values do
//     (|d| <= b < s / 2): its grid part on that grid, its remainder below u s
//     on the grid 2^(e-52) (u s is a multiple of it, as s > 2^(e+3)).  The
//     grid parts' running sum is the window's grid part sum plus a remainder
//     sum below (w + cnt + 1) u s in magnitude: exact while that stays below
//     s; the remainders' running sum, on the grid 2^(e-52), is exact while
//     below 2^(e+1).
// Each window's sum is then the exact sum, as in any exact block.
inline bool slides_by_differences(const BlockRange& r, const Grid& g, int64_t w, int64_t cnt) {
  if (!r.one_sign || !g.usable || !g.exact || !(r.abs.min >= 0x1p-1000)) return false;
  const double top = 2.0 * pow2_at_most(r.abs.min);  // 2^(e+1)
  const double reach = static_cast<double>(w + cnt + 1) * (kU * g.sigma);
  return r.abs.max - r.abs.min < top && 2.0 * reach <= top;
}

namespace detail {

// The compensated sum of x[0..w) (finite values).
inline double compensated_window(const double* x, int64_t w) {
  CompensatedSum s;
  for (int64_t k = 0; k < w; ++k) s.add(x[k]);
  return s.value();
}

// After a block's windows were written to o[0..cnt) from the split sums:
// blocks that could not be split go to the general method; in checked blocks
// the windows whose sums are too small for the remainders' rounding are
// summed again (or the whole block goes to the general method when they are
// many).
template <bool kMean, class Fallback>
void finish_block(const Grid& g, const double* src, int64_t cnt, int64_t w, double* o,
                  Fallback& fallback) {
  const int64_t len = cnt + w - 1;
  if (!g.usable) {
    fallback(src, len, o);
    return;
  }
  if (g.exact) return;
  const double wd = static_cast<double>(w);
  // |o| w bounds the sum from below to within a few roundings.
  const double th = g.thresh * (1.0 + 0x1p-48);
  auto redo = [&](int64_t k) { return std::fabs(o[k]) * (kMean ? wd : 1.0) < th; };
  int64_t count = 0;
  for (int64_t k = 0; k < cnt; ++k) count += redo(k) ? 1 : 0;
  if (count == 0) return;
  if (count * w > 4 * cnt + 64) {
    fallback(src, len, o);
    return;
  }
  for (int64_t k = 0; k < cnt; ++k) {
    if (!redo(k)) continue;
    const double v = compensated_window(src + k, w);
    o[k] = kMean ? v * (1.0 / wd) : v;
  }
}

// The grid part of v on the grid of s: (s + v) - s.
template <class V>
inline V grid_part(V s, V v) {
  return (s + v) - s;
}

#if defined(__GNUC__) || defined(__clang__)
// Stores the sums (kMean: means) v0, v1 of two consecutive windows of each
// lane: lane 0's pair at o0, lane 1's at o1.
template <bool kMean>
inline void store_two(lanes::Pair v0, lanes::Pair v1, lanes::Pair scale, double* o0, double* o1) {
  if (kMean) {
    v0 = v0 * scale;
    v1 = v1 * scale;
  }
  const lanes::Pair lane0 = lanes::low_lanes(v0, v1), lane1 = lanes::high_lanes(v0, v1);
  std::memcpy(o0, &lane0, sizeof lane0);
  std::memcpy(o1, &lane1, sizeof lane1);
}
#endif

// One lane: the windows 0 .. nwin - 1.  The parts of the value leaving a
// window are split again rather than kept: the same operations give the same
// parts.
template <bool kMean, class Fallback>
void run_single(const double* x, int64_t nwin, int64_t w, double* out, Fallback& fallback) {
  const int64_t period = block_windows(w);
  const double inv = 1.0 / static_cast<double>(w);  // means: sums times 1/w
  for (int64_t b = 0; b < nwin; b += period) {
    const int64_t cnt = std::min(period, nwin - b);
    const int64_t len = cnt + w - 1;
    const double* src = x + b;
    double* o = out + b;
    const Grid g = grid_for(lanes::abs_range(src, len), w, period);
    const double s = g.sigma;
    double sq = 0.0, sr = 0.0;
    for (int64_t t = 0; t < w; ++t) {
      const double q = grid_part(s, src[t]);
      sq += q;
      sr += src[t] - q;
    }
    o[0] = kMean ? (sq + sr) * inv : sq + sr;
    for (int64_t k = 1; k < cnt; ++k) {
      const double v = src[k + w - 1], gone = src[k - 1];
      const double q = grid_part(s, v), qg = grid_part(s, gone);
      sq += q - qg;
      sr += (v - q) - (gone - qg);
      o[k] = kMean ? (sq + sr) * inv : sq + sr;
    }
    finish_block<kMean>(g, src, cnt, w, o, fallback);
  }
}

#if defined(__GNUC__) || defined(__clang__)
// Two lanes: the windows 0 .. half - 1 and base1 .. base1 + half - 1, block by
// block, two windows of each lane per step.
template <bool kMean, class Fallback>
void run_pairs(const double* x, int64_t half, int64_t base1, int64_t w, double* out,
               Fallback& fallback) {
  using lanes::Pair;
  const int64_t period = block_windows(w);
  const Pair scale = lanes::splat(1.0 / static_cast<double>(w));  // means: sums times 1/w
  for (int64_t b = 0; b < half; b += period) {
    const int64_t cnt = std::min(period, half - b);
    const int64_t len = cnt + w - 1;
    const double* s0 = x + b;
    const double* s1 = x + base1 + b;
    double* o0 = out + b;
    double* o1 = out + base1 + b;
    const BlockRange r0 = block_range(s0, len), r1 = block_range(s1, len);
    const Grid g0 = grid_for(r0.abs, w, period);
    const Grid g1 = grid_for(r1.abs, w, period);
    const Pair s = lanes::pair(g0.sigma, g1.sigma);
    Pair sq = lanes::splat(0.0), sr = sq;
    for (int64_t t = 0; t < w; ++t) {
      const Pair v = lanes::pair(s0[t], s1[t]);
      const Pair q = grid_part(s, v);
      sq += q;
      sr += v - q;
    }
    {
      const Pair v = kMean ? (sq + sr) * scale : sq + sr;
      o0[0] = lanes::lane(v, 0);
      o1[0] = lanes::lane(v, 1);
    }
    int64_t k = 1;
    if (slides_by_differences(r0, g0, w, cnt) && slides_by_differences(r1, g1, w, cnt)) {
      // Each step adds the split difference of the values coming in and
      // going out.
      for (; k + 2 <= cnt; k += 2) {
        const int64_t in = k + w - 1;
        const Pair da = lanes::load(s0 + in) - lanes::load(s0 + k - 1);
        const Pair dc = lanes::load(s1 + in) - lanes::load(s1 + k - 1);
        const Pair d0 = lanes::low_lanes(da, dc), d1 = lanes::high_lanes(da, dc);
        const Pair q0 = grid_part(s, d0), q1 = grid_part(s, d1);
        sq += q0;
        sr += d0 - q0;
        const Pair v0 = sq + sr;
        sq += q1;
        sr += d1 - q1;
        const Pair v1 = sq + sr;
        store_two<kMean>(v0, v1, scale, o0 + k, o1 + k);
      }
      for (; k < cnt; ++k) {
        const int64_t in = k + w - 1;
        const Pair d = lanes::pair(s0[in] - s0[k - 1], s1[in] - s1[k - 1]);
        const Pair q = grid_part(s, d);
        sq += q;
        sr += d - q;
        const Pair o = kMean ? (sq + sr) * scale : sq + sr;
        o0[k] = lanes::lane(o, 0);
        o1[k] = lanes::lane(o, 1);
      }
      continue;  // an exact block: nothing to finish
    }
    for (; k + 2 <= cnt; k += 2) {
      const int64_t in = k + w - 1;
      const Pair a = lanes::load(s0 + in), c = lanes::load(s1 + in);
      const Pair va = lanes::low_lanes(a, c), vb = lanes::high_lanes(a, c);
      const Pair e = lanes::load(s0 + k - 1), f = lanes::load(s1 + k - 1);
      const Pair ga = lanes::low_lanes(e, f), gb = lanes::high_lanes(e, f);
      const Pair qa = grid_part(s, va), qb = grid_part(s, vb);
      const Pair qga = grid_part(s, ga), qgb = grid_part(s, gb);
      sq += qa - qga;
      sr += (va - qa) - (ga - qga);
      const Pair v0 = sq + sr;
      sq += qb - qgb;
      sr += (vb - qb) - (gb - qgb);
      const Pair v1 = sq + sr;
      store_two<kMean>(v0, v1, scale, o0 + k, o1 + k);
    }
    for (; k < cnt; ++k) {
      const int64_t in = k + w - 1;
      const Pair v = lanes::pair(s0[in], s1[in]);
      const Pair g = lanes::pair(s0[k - 1], s1[k - 1]);
      const Pair q = grid_part(s, v), qg = grid_part(s, g);
      sq += q - qg;
      sr += (v - q) - (g - qg);
      const Pair o = kMean ? (sq + sr) * scale : sq + sr;
      o0[k] = lanes::lane(o, 0);
      o1[k] = lanes::lane(o, 1);
    }
    finish_block<kMean>(g0, s0, cnt, w, o0, fallback);
    finish_block<kMean>(g1, s1, cnt, w, o1, fallback);
  }
}
#endif

}  // namespace detail

template <bool kMean, class Fallback>
void window_sums(const double* x, int64_t nwin, int64_t w, double* out, Fallback&& fallback) {
  if (nwin <= 0 || w < 2) return;
#if defined(__GNUC__) || defined(__clang__)
  if (nwin >= 64) {
    // Two halves side by side; with an odd count both compute the middle
    // window, from the same exact sum.
    const int64_t half = (nwin + 1) / 2;
    detail::run_pairs<kMean>(x, half, nwin - half, w, out, fallback);
    return;
  }
#endif
  detail::run_single<kMean>(x, nwin, w, out, fallback);
}

}  // namespace corvel::kernels::rolling::exact_sums
