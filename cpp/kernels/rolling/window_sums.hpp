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
// Two halves of the windows run side by side in the two lanes of a Pair
// (lanes.hpp) when there are enough of them.
// Pure C++, header-only; one scratch allocation of O(rebuild_period(w) + w)
// per call.
#pragma once

#include "kernels/common/compensated.hpp"
#include "kernels/common/rebuild.hpp"
#include "kernels/rolling/lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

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

// One lane: the windows 0 .. nwin - 1.
template <bool kMean, class Fallback>
void run_single(const double* x, int64_t nwin, int64_t w, double* out, Fallback& fallback) {
  const int64_t period = block_windows(w);
  const size_t size = static_cast<size_t>(std::min(period, nwin) + w - 1);
  std::unique_ptr<double[]> q(new double[size]), r(new double[size]);
  const double inv = 1.0 / static_cast<double>(w);  // means: sums times 1/w
  for (int64_t b = 0; b < nwin; b += period) {
    const int64_t cnt = std::min(period, nwin - b);
    const int64_t len = cnt + w - 1;
    const double* src = x + b;
    double* o = out + b;
    const Grid g = grid_for(lanes::abs_range(src, len), w, period);
    const double s = g.sigma;
    for (int64_t t = 0; t < len; ++t) {
      q[static_cast<size_t>(t)] = (s + src[t]) - s;
      r[static_cast<size_t>(t)] = src[t] - q[static_cast<size_t>(t)];
    }
    double sq = 0.0, sr = 0.0;
    for (int64_t t = 0; t < w; ++t) {
      sq += q[static_cast<size_t>(t)];
      sr += r[static_cast<size_t>(t)];
    }
    o[0] = kMean ? (sq + sr) * inv : sq + sr;
    for (int64_t k = 1; k < cnt; ++k) {
      const size_t in = static_cast<size_t>(k + w - 1), gone = static_cast<size_t>(k - 1);
      sq += q[in] - q[gone];
      sr += r[in] - r[gone];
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
  struct Parts {
    Pair q, r;
  };
  // Scratch left uninitialised: every slot is written before it is read.
  std::unique_ptr<Parts[]> parts(new Parts[static_cast<size_t>(std::min(period, half) + w)]);
  const Pair scale = lanes::splat(1.0 / static_cast<double>(w));  // means: sums times 1/w
  for (int64_t b = 0; b < half; b += period) {
    const int64_t cnt = std::min(period, half - b);
    const int64_t len = cnt + w - 1;
    const double* s0 = x + b;
    const double* s1 = x + base1 + b;
    double* o0 = out + b;
    double* o1 = out + base1 + b;
    const Grid g0 = grid_for(lanes::abs_range(s0, len), w, period);
    const Grid g1 = grid_for(lanes::abs_range(s1, len), w, period);
    const Pair s = lanes::pair(g0.sigma, g1.sigma);
    // Locals only in the loops (sums held in registers, never behind a
    // reference that the stores to `parts` could alias).
    Parts* pp = parts.get();
    Pair sq = lanes::splat(0.0), sr = sq;
    for (int64_t t = 0; t < w; ++t) {
      const Pair v = lanes::pair(s0[t], s1[t]);
      const Pair q = (s + v) - s;
      const Pair r = v - q;
      pp[t] = Parts{q, r};
      sq += q;
      sr += r;
    }
    {
      const Pair v = kMean ? (sq + sr) * scale : sq + sr;
      o0[0] = lanes::lane(v, 0);
      o1[0] = lanes::lane(v, 1);
    }
    int64_t k = 1;
    for (; k + 2 <= cnt; k += 2) {
      const int64_t in = k + w - 1;
      // The next block's values come from memory while this one is summed.
      __builtin_prefetch(s0 + in + period + 64);
      __builtin_prefetch(s1 + in + period + 64);
      const Pair a = lanes::load(s0 + in), c = lanes::load(s1 + in);
      const Pair va = lanes::low_lanes(a, c), vb = lanes::high_lanes(a, c);
      const Pair qa = (s + va) - s, qb = (s + vb) - s;
      const Pair ra = va - qa, rb = vb - qb;
      const Parts gone_a = pp[k - 1], gone_b = pp[k];
      pp[in] = Parts{qa, ra};
      pp[in + 1] = Parts{qb, rb};
      sq += qa - gone_a.q;
      sr += ra - gone_a.r;
      Pair v0 = sq + sr;
      sq += qb - gone_b.q;
      sr += rb - gone_b.r;
      Pair v1 = sq + sr;
      if (kMean) {
        v0 = v0 * scale;
        v1 = v1 * scale;
      }
      const Pair lane0 = lanes::low_lanes(v0, v1), lane1 = lanes::high_lanes(v0, v1);
      std::memcpy(o0 + k, &lane0, sizeof lane0);
      std::memcpy(o1 + k, &lane1, sizeof lane1);
    }
    for (; k < cnt; ++k) {
      const int64_t in = k + w - 1;
      const Pair v = lanes::pair(s0[in], s1[in]);
      const Pair q = (s + v) - s;
      const Pair r = v - q;
      const Parts gone = pp[k - 1];
      pp[in] = Parts{q, r};
      sq += q - gone.q;
      sr += r - gone.r;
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
