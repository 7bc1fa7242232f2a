// Sliding population variances over runs of finite values: the fast path of
// the rolling var and std.
//
//   window_var<kSqrt>(x, nwin, w, out, fallback)
//       out[j] = the population variance (its square root when kSqrt) of
//       x[j .. j + w - 1], for the nwin windows j of x (nwin + w - 1 values,
//       all finite, w >= 2).  `fallback(xs, len, os)` computes the same for a
//       stretch of len values into os by the general method; it serves the
//       rare blocks this method does not take.
//
// Method.  As in the general method, each window's variance comes from the
// sums t1 = sum d and t2 = sum d^2 of the deviations d = x - c from a
// reference c (the mean of the window where the sums were last seeded):
//     m2 = t2 - t1 (t1 / w),   variance = m2 / w,
// accepted while the centred sum keeps most of t2's bits (m2 > t2 / 16) and
// the sums' rounding is below kRunningTolerance m2; otherwise the window is
// computed two-pass and the sums are seeded again around its mean.  Windows
// are taken in blocks of at least rebuild_period(w) windows and the sums are
// seeded at every block (kernels/common/rebuild.hpp).
// What differs is how the running sums are kept: d and d^2 are split as in
// window_sums.hpp, on grids chosen from the block's range of values (every d
// of the block is bounded by max(xmax - c, c - xmin)), so that the sums of
// the grid parts are exact however long they slide, and only the remainders'
// sums round, by at most ((w - 1) w + B (w + 2)) u^2 s for a block of B
// windows and a grid s.  That bound takes the place of the compensated sums'
// gathered rounding in the acceptance test.
// The parts of the value leaving a window are split again when it leaves,
// around the lane's reference and grids, which are those it was split with
// when it came in or when the lane was last seeded: the same parts.
// Two halves of the windows run side by side in the two lanes of a Pair.
// Short windows (up to kShortWindow values) take short_window_var instead:
// each window's variance from the squared differences of its pairs of values.
// Pure C++, header-only; nothing here allocates.
#pragma once

#include "kernels/common/compensated.hpp"
#include "kernels/common/mean.hpp"
#include "kernels/common/rebuild.hpp"
#include "kernels/rolling/lanes.hpp"
#include "kernels/rolling/window_sums.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

// The rare path of a loop, kept out of it.
#if defined(__GNUC__) || defined(__clang__)
#define CORVEL_EXACT_VAR_COLD __attribute__((noinline, cold))
#else
#define CORVEL_EXACT_VAR_COLD
#endif

namespace corvel::kernels::rolling::exact_var {

using exact_sums::kU;
using exact_sums::pow2_at_least;

// Two-pass population variance of x[0..w), all values finite; the window's
// mean in *mean_out.
inline double two_pass_var(const double* x, int64_t w, Mean2* mean_out) {
  const Mean2 m = window_mean(x, w);
  if (mean_out != nullptr) *mean_out = m;
  const double m2 = positive_sum(w, [&](int64_t k) {
    const double d = m.deviation(x[k]);
    return d * d;
  });
  return m2 / static_cast<double>(w);
}

// The grids of one lane for a block of values within [lo, hi], around any
// reference c in [lo, hi].
struct VarGrid {
  bool usable = false;
  double s1 = 1.0, s2 = 1.0;  // grids of d and d^2
  double e1 = 0.0, e2 = 0.0;  // bounds of the remainders' rounding in t1, t2
};

inline VarGrid var_grid(double lo, double hi, int64_t w, int64_t block) {
  VarGrid g;
  const double wd = static_cast<double>(w), bd = static_cast<double>(block);
  // |x - c| <= hi - lo, and rounding is monotonic, so every fl(x - c) and
  // fl(d * d) of the block is bounded by these.
  const double m1 = std::max(hi - lo, 0x1p-900);
  const double m2 = m1 * m1;
  if (!(m1 <= 0x1p500)) return g;
  g.s1 = pow2_at_least(2.0 * (wd + 2.0) * m1);
  g.s2 = pow2_at_least(2.0 * (wd + 2.0) * std::max(m2, 0x1p-900));
  if (!(g.s2 <= 0x1p1020)) return g;
  g.usable = true;
  const double steps = ((wd - 1.0) * wd + bd * (wd + 2.0)) * (kU * kU) * (1.0 + 0x1p-40);
  const double floor = (wd + 2.0 * bd) * 0x1p-1074;  // roundings below the normal range
  g.e1 = steps * g.s1 + floor;
  g.e2 = steps * g.s2 + floor + wd * 0x1p-1074;  // and each d * d that underflows
  return g;
}

namespace detail {

template <class V>
struct Parts {
  V qd, rd, qe, re;  // d = qd + rd, d^2 = qe + re
};

// Lane state kept as arrays, so that one lane can be seeded again alone.
template <int L>
struct LaneState {
  alignas(16) double c[L];                        // reference
  alignas(16) double s1[L];                       // grid of d
  alignas(16) double s2[L];                       // grid of d^2
  alignas(16) double e1[L];                       // rounding bound of t1, times 2 / (w tol)
  alignas(16) double e2[L];                       // rounding bound of t2, over tol
  alignas(16) double qd[L], rd[L], qe[L], re[L];  // the four running sums
};

// L lanes of V (double, or Pair with L = 2); lane l covers the windows
// base[l] .. base[l] + nlane - 1.
template <class V, int L, bool kSqrt, class Fallback>
void run_lanes(const double* x, const int64_t* base, int64_t nlane, int64_t w, double* out,
               Fallback& fallback) {
  const int64_t block = exact_sums::block_windows(w);
  const double wd = static_cast<double>(w);
  const V inv_w = lanes::splat_as<V>(1.0 / wd);
  const V sixteenth = lanes::splat_as<V>(0.0625);

  auto load = [](const double* a) {
    if constexpr (L == 1) {
      return a[0];
    } else {
      return lanes::pair(a[0], a[1]);
    }
  };
  auto store = [](double* a, V v) {
    for (int l = 0; l < L; ++l) a[l] = lanes::lane(v, l);
  };

  for (int64_t first = 0; first < nlane; first += block) {
    const int64_t cnt = std::min(block, nlane - first);
    const int64_t len = cnt + w - 1;
    const double* src[L];
    double* dst[L];
    double lo[L], hi[L];
    bool usable[L];
    LaneState<L> st;

    // Seeds lane l at window k of the block: the window's mean as reference,
    // the grids for it, and the split deviations of the window's values.
    // Returns the window's variance from the fresh sums, or two-pass when
    // even those are not accepted (a constant window, for one).
    auto seed = [&](int l, int64_t k) {
      const double* xs = src[l] + k;
      // The reference: the window's mean (plainly summed; any value near
      // the mean serves).
      double m0 = 0.0, m1 = 0.0;
      int64_t t = 0;
#if defined(__GNUC__) || defined(__clang__)
      // Values t (even) and t + 1 (odd) side by side: lane 0 holds the
      // even partial sums, lane 1 the odd ones.
      {
        lanes::Pair m = lanes::splat(0.0);
        for (; t + 2 <= w; t += 2) m += lanes::load(xs + t);
        m0 = m[0];
        m1 = m[1];
      }
#else
      for (; t + 2 <= w; t += 2) {
        m0 += xs[t];
        m1 += xs[t + 1];
      }
#endif
      if (t < w) m0 += xs[t];
      const double ref = (m0 + m1) / wd;
      const double c = std::isfinite(ref) ? std::min(std::max(ref, lo[l]), hi[l]) : lo[l];
      const double s1 = st.s1[l], s2 = st.s2[l];
      st.c[l] = c;
      // Two partial sums each: the grid parts add up exactly in any order,
      // and the remainders' rounding bound holds for any order too.
      double a0 = 0.0, a1 = 0.0, b0 = 0.0, b1 = 0.0, c0 = 0.0, c1 = 0.0, d0 = 0.0, d1 = 0.0;
      // The split parts of a deviation d and of d^2 on the grids g1, g2 (one
      // value, or a Pair of them), added to their sums.
      auto add_split = [](auto d, auto g1, auto g2, auto& a, auto& b, auto& f, auto& g) {
        const auto e = d * d;
        const auto qd = (g1 + d) - g1;
        const auto qe = (g2 + e) - g2;
        a += qd;
        b += d - qd;
        f += qe;
        g += e - qe;
      };
      auto add = [&](int64_t i, double& a, double& b, double& f, double& g) {
        add_split(xs[i] - c, s1, s2, a, b, f, g);
      };
      t = 0;
#if defined(__GNUC__) || defined(__clang__)
      {
        using lanes::Pair;
        const Pair vc = lanes::splat(c), v1 = lanes::splat(s1), v2 = lanes::splat(s2);
        Pair a = lanes::splat(0.0), bb = a, f = a, g = a;
        for (; t + 2 <= w; t += 2) add_split(lanes::load(xs + t) - vc, v1, v2, a, bb, f, g);
        a0 = a[0], a1 = a[1], b0 = bb[0], b1 = bb[1];
        c0 = f[0], c1 = f[1], d0 = g[0], d1 = g[1];
      }
#else
      for (; t + 2 <= w; t += 2) {
        add(t, a0, b0, c0, d0);
        add(t + 1, a1, b1, c1, d1);
      }
#endif
      if (t < w) add(t, a0, b0, c0, d0);
      st.qd[l] = a0 + a1;
      st.rd[l] = b0 + b1;
      st.qe[l] = c0 + c1;
      st.re[l] = d0 + d1;
      const double t1 = st.qd[l] + st.rd[l], t2 = st.qe[l] + st.re[l];
      const double m2 = t2 - t1 * (t1 * (1.0 / wd));
      if (t2 * 0.0625 < m2 && st.e2[l] + std::fabs(t1) * st.e1[l] <= m2) return m2 * (1.0 / wd);
      return two_pass_var(xs, w, nullptr);
    };

    for (int l = 0; l < L; ++l) {
      src[l] = x + base[l] + first;
      dst[l] = out + base[l] + first;
      lanes::value_range(src[l], len, lo[l], hi[l]);
      const VarGrid g = var_grid(lo[l], hi[l], w, block);
      usable[l] = g.usable;
      st.s1[l] = g.s1;
      st.s2[l] = g.s2;
      st.e1[l] = g.e1 * (2.0 / (wd * kRunningTolerance));
      st.e2[l] = g.e2 * (1.0 / kRunningTolerance);
    }
    // The first window of every lane seeded at once: seed(l, 0)'s
    // arithmetic, lane by lane.
    {
      auto at = [&](int64_t t) {
        alignas(16) double v[L];
        for (int l = 0; l < L; ++l) v[l] = src[l][t];
        return load(v);
      };
      V m0 = lanes::splat_as<V>(0.0), m1 = m0;
      int64_t t = 0;
      for (; t + 2 <= w; t += 2) {
        m0 += at(t);
        m1 += at(t + 1);
      }
      if (t < w) m0 += at(t);
      alignas(16) double ref[L];
      store(ref, (m0 + m1) / lanes::splat_as<V>(wd));
      for (int l = 0; l < L; ++l) {
        st.c[l] = std::isfinite(ref[l]) ? std::min(std::max(ref[l], lo[l]), hi[l]) : lo[l];
      }
      const V c = load(st.c), s1 = load(st.s1), s2 = load(st.s2);
      V a0 = lanes::splat_as<V>(0.0), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0;
      for (t = 0; t + 2 <= w; t += 2) {
        const V d = at(t) - c, f = at(t + 1) - c;
        const V e = d * d, h = f * f;
        const V qd = (s1 + d) - s1, qf = (s1 + f) - s1;
        const V qe = (s2 + e) - s2, qh = (s2 + h) - s2;
        a0 += qd;
        b0 += d - qd;
        c0 += qe;
        d0 += e - qe;
        a1 += qf;
        b1 += f - qf;
        c1 += qh;
        d1 += h - qh;
      }
      if (t < w) {
        const V d = at(t) - c;
        const V e = d * d;
        const V qd = (s1 + d) - s1, qe = (s2 + e) - s2;
        a0 += qd;
        b0 += d - qd;
        c0 += qe;
        d0 += e - qe;
      }
      store(st.qd, a0 + a1);
      store(st.rd, b0 + b1);
      store(st.qe, c0 + c1);
      store(st.re, d0 + d1);
      for (int l = 0; l < L; ++l) {
        const double t1 = st.qd[l] + st.rd[l], t2 = st.qe[l] + st.re[l];
        const double m2 = t2 - t1 * (t1 * (1.0 / wd));
        const double v = t2 * 0.0625 < m2 && st.e2[l] + std::fabs(t1) * st.e1[l] <= m2
                             ? m2 * (1.0 / wd)
                             : two_pass_var(src[l], w, nullptr);
        dst[l][0] = kSqrt ? std::sqrt(v) : v;
      }
    }
    const double* const x0 = src[0];
    const double* const x1 = src[L - 1];
    double* const o0 = dst[0];
    double* const o1 = dst[L - 1];
    V vc = load(st.c), vs1 = load(st.s1), vs2 = load(st.s2), ve1 = load(st.e1), ve2 = load(st.e2);
    V vqd = load(st.qd), vrd = load(st.rd), vqe = load(st.qe), vre = load(st.re);

    // A lane whose sums are not accepted at window j is seeded again there
    // and computes the window itself (out of line: it is rare).  The lanes'
    // state goes in and out by value, so that it stays in registers on the
    // common path.
    struct Sums {
      V c, s1, s2, e1, e2, qd, rd, qe, re, r;
    };
    auto reseed = [&](int64_t j, decltype(lanes::less(vc, vc)) ok, const Sums& in)
                      CORVEL_EXACT_VAR_COLD {
                        store(st.qd, in.qd);
                        store(st.rd, in.rd);
                        store(st.qe, in.qe);
                        store(st.re, in.re);
                        alignas(16) double rr[L];
                        store(rr, in.r);
                        for (int l = 0; l < L; ++l) {
                          if (!lanes::lane_set(ok, l)) rr[l] = seed(l, j);
                        }
                        return Sums{load(st.c),  load(st.s1), load(st.s2), load(st.e1), load(st.e2),
                                    load(st.qd), load(st.rd), load(st.qe), load(st.re), load(rr)};
                      };
    // Window j from window j - 1: its variance (standard deviation when
    // kSqrt) in each lane.
    auto slide = [&](int64_t j) {
      const int64_t in = j + w - 1;
      V v, u;
      if constexpr (L == 1) {
        v = x0[in];
        u = x0[j - 1];
      } else {
        v = lanes::pair(x0[in], x1[in]);
        u = lanes::pair(x0[j - 1], x1[j - 1]);
      }
      const V d = v - vc;
      const V e = d * d;
      const V qd = (vs1 + d) - vs1, qe = (vs2 + e) - vs2;
      const V rd = d - qd, re = e - qe;
      // The leaving value's parts, split again around the same reference
      // and grids as when they were added (a lane seeded since split them
      // afresh around its own).
      const V gd = u - vc;
      const V ge = gd * gd;
      const V gqd = (vs1 + gd) - vs1, gqe = (vs2 + ge) - vs2;
      const Parts<V> gone{gqd, gd - gqd, gqe, ge - gqe};
      vqd += qd - gone.qd;
      vrd += rd - gone.rd;
      vqe += qe - gone.qe;
      vre += re - gone.re;
      const V t1 = vqd + vrd, t2 = vqe + vre;
      const V m2 = t2 - t1 * (t1 * inv_w);
      // Accepted: m2 > t2 / 16 and the rounding bound e2 + 2 |t1| e1 / w
      // within tol m2 (both false on NaN).
      const auto ok = lanes::both(lanes::less(t2 * sixteenth, m2),
                                  lanes::less_equal(ve2 + lanes::abs(t1) * ve1, m2));
      V r = m2 * inv_w;
      if (!lanes::all(ok)) {
        const Sums next = reseed(j, ok, Sums{vc, vs1, vs2, ve1, ve2, vqd, vrd, vqe, vre, r});
        vc = next.c;
        vs1 = next.s1;
        vs2 = next.s2;
        ve1 = next.e1;
        ve2 = next.e2;
        vqd = next.qd;
        vrd = next.rd;
        vqe = next.qe;
        vre = next.re;
        r = next.r;
      }
      if (kSqrt) r = lanes::sqrt(r);
      return r;
    };
    int64_t k = 1;
    if constexpr (L == 2) {
      // Two windows per pass, each lane's pair of results stored at once.
      for (; k + 2 <= cnt; k += 2) {
        const V r0 = slide(k);
        const V r1 = slide(k + 1);
        const V a = lanes::low_lanes(r0, r1), c = lanes::high_lanes(r0, r1);
        std::memcpy(o0 + k, &a, sizeof a);
        std::memcpy(o1 + k, &c, sizeof c);
      }
    }
    for (; k < cnt; ++k) {
      const V r = slide(k);
      o0[k] = lanes::lane(r, 0);
      if constexpr (L == 2) o1[k] = lanes::lane(r, 1);
    }
    for (int l = 0; l < L; ++l) {
      if (!usable[l]) fallback(src[l], len, dst[l]);
    }
  }
}

}  // namespace detail

// ---- short windows ----------------------------------------------------------
//
//   short_window_var<kSqrt>(x, nwin, w, out, sliding)
//       What window_var computes, for 2 <= w <= kShortWindow, by another
//       method: each window from its own values alone.  The population
//       variance of x_1 .. x_w is
//           sum over pairs i < j of (x_i - x_j)^2, over w^2,
//       a sum of P = w (w - 1) / 2 non-negative terms, each difference
//       rounded once (relative error u, whatever the values' signs and
//       sizes), so the result is within (P + 4) u of the exact variance
//       (2.8e-15 at w = 7, below kRunningTolerance), and a constant window
//       gives exactly 0, with no reference, running sums or seeding.
//       Windows are taken in chunks; a chunk with values beyond 2^500 in
//       magnitude (squares that could overflow) or with a window whose sum
//       is positive but below 2^-900 (squares that could underflow) goes to
//       `sliding(xs, nwin, os)`, the sliding method above, instead.  Two
//       consecutive windows per step, in the lanes of a Pair.
inline constexpr int64_t kShortWindow = 7;

namespace detail {

inline constexpr int64_t kShortChunk = 256;

template <int W, class V>
inline V pair_sum(const V* v) {
  V a = lanes::splat_as<V>(0.0), b = a;
  int t = 0;
  for (int i = 0; i < W; ++i) {
    for (int j = i + 1; j < W; ++j, ++t) {
      const V d = v[i] - v[j];
      if (t & 1) {
        b += d * d;
      } else {
        a += d * d;
      }
    }
  }
  return a + b;
}

template <int W, bool kSqrt, class Sliding>
void short_run(const double* x, int64_t nwin, double* out, Sliding& sliding) {
  const double scale = 1.0 / static_cast<double>(W * W);
  for (int64_t c0 = 0; c0 < nwin; c0 += kShortChunk) {
    const int64_t cnt = std::min(kShortChunk, nwin - c0);
    const double* xs = x + c0;
    double* os = out + c0;
    if (!(lanes::abs_range(xs, cnt + W - 1).max <= 0x1p500)) {
      sliding(xs, cnt, os);
      continue;
    }
    bool tiny = false;
    int64_t k = 0;
#if defined(__GNUC__) || defined(__clang__)
    using lanes::Pair;
    const Pair small = lanes::splat(0x1p-900), zero = lanes::splat(0.0);
    Pair flagged = zero;
    for (; k + 2 <= cnt; k += 2) {
      Pair v[W];
      for (int i = 0; i < W; ++i) v[i] = lanes::load(xs + k + i);
      const Pair sum = pair_sum<W>(v);
      flagged =
          lanes::either(flagged, lanes::both(lanes::less(zero, sum), lanes::less(sum, small)));
      Pair r = sum * lanes::splat(scale);
      if (kSqrt) r = lanes::sqrt(r);
      std::memcpy(os + k, &r, sizeof r);
    }
    tiny = lanes::any(flagged);
#endif
    for (; k < cnt; ++k) {
      const double sum = pair_sum<W>(xs + k);
      tiny = tiny || (sum > 0.0 && sum < 0x1p-900);
      const double r = sum * scale;
      os[k] = kSqrt ? std::sqrt(r) : r;
    }
    if (tiny) sliding(xs, cnt, os);
  }
}

}  // namespace detail

template <bool kSqrt, class Sliding>
void short_window_var(const double* x, int64_t nwin, int64_t w, double* out, Sliding&& sliding) {
  switch (w) {
    case 2: detail::short_run<2, kSqrt>(x, nwin, out, sliding); break;
    case 3: detail::short_run<3, kSqrt>(x, nwin, out, sliding); break;
    case 4: detail::short_run<4, kSqrt>(x, nwin, out, sliding); break;
    case 5: detail::short_run<5, kSqrt>(x, nwin, out, sliding); break;
    case 6: detail::short_run<6, kSqrt>(x, nwin, out, sliding); break;
    case 7: detail::short_run<7, kSqrt>(x, nwin, out, sliding); break;
    default: sliding(x, nwin, out);
  }
}

template <bool kSqrt, class Fallback>
void window_var(const double* x, int64_t nwin, int64_t w, double* out, Fallback&& fallback) {
  if (nwin <= 0 || w < 2) return;
#if defined(__GNUC__) || defined(__clang__)
  if (nwin >= 64) {
    // Two halves side by side; with an odd count both compute the middle window.
    const int64_t half = (nwin + 1) / 2;
    const int64_t base[2] = {0, nwin - half};
    detail::run_lanes<lanes::Pair, 2, kSqrt>(x, base, half, w, out, fallback);
    return;
  }
#endif
  const int64_t base[1] = {0};
  detail::run_lanes<double, 1, kSqrt>(x, base, nwin, w, out, fallback);
}

}  // namespace corvel::kernels::rolling::exact_var
