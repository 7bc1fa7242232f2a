// Rolling window reductions: sum, ma, var, stddev, avedev, ts_min, ts_max,
// ts_argmax, ts_argmin.
//
// Calling convention of every kernel: x has n values (NaN = missing), the
// caller guarantees 1 <= w <= n, and out receives n - w + 1 values, out[j]
// belonging to the window x[j .. j + w - 1] (oldest value first).  Pure C++,
// no Python, no shared state: safe to run on any thread without the GIL.
//
// Missing values are not skipped: a window holding NaN gives NaN, except for
// the argument kernels, which give the position of the window's first NaN.
//
// Methods:
//   - windows holding a non-finite value are found first, by one scan ahead
//     of each piece of the series (lanes.hpp); sums and means of such
//     windows follow from the kinds of non-finite values they hold, their
//     variances are NaN;
//   - sums and means of the other windows: exact sliding sums
//     (window_sums.hpp), each window's sum rounded once, two halves of the
//     windows side by side;
//   - variance: sums of d = x - K and d^2 around a reference K, kept exactly
//     as they slide (window_var.hpp), seeded every block and around the mean
//     of a window whose centred sum would lose more than a few bits to
//     cancellation (computed two-pass when even fresh sums would); blocks
//     whose values cannot be split go to running compensated sums
//     (var_general, which also takes non-finite values); windows of up to
//     seven values are computed each from its own pairs of values
//     (short_window_var);
//   - mean absolute deviation: the running mean (kept to twice double
//     precision) and one pass over the window;
//   - extremes and their positions: blocked running extremes (extremes.hpp),
//     O(n) in all.
#pragma once

#include "kernels/rolling/extremes.hpp"
#include "kernels/rolling/lanes.hpp"
#include "kernels/rolling/window_sums.hpp"
#include "kernels/rolling/window_tools.hpp"
#include "kernels/rolling/window_var.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvel::kernels::rolling {

namespace streaming {

// Walks the windows of x, keeping a running sum of each window's finite
// values and the counts of its NaN, +inf and -inf values; calls
// emit(j, state) once per window j.
struct SumState {
  RunningSum s;
  int64_t nan = 0;
  int64_t pinf = 0;
  int64_t ninf = 0;

  bool all_finite() const { return nan == 0 && pinf == 0 && ninf == 0; }
  // The window's sum, with the IEEE rules for infinities and NaN.
  double total() const {
    if (nan != 0 || (pinf != 0 && ninf != 0)) return kNaN;
    if (pinf != 0) return kInf;
    if (ninf != 0) return -kInf;
    return s.value();
  }
};

template <typename Emit>
inline void scan_sums(const double* x, int64_t n, int64_t w, Emit&& emit) {
  SumState st;
  auto count = [&st](double v, int64_t sign) -> bool {
    if (std::isnan(v)) {
      st.nan += sign;
    } else if (v == kInf) {
      st.pinf += sign;
    } else if (v == -kInf) {
      st.ninf += sign;
    } else {
      return true;
    }
    return false;
  };
  for (int64_t i = 0; i < w - 1; ++i) {
    if (count(x[i], 1)) st.s.add(x[i]);
  }
  RebuildClock clock(w);
  clock.rebuilt();  // the sums of the first window are built value by value
  for (int64_t j = 0; j + w <= n; ++j) {
    const double in = x[j + w - 1];
    const bool in_finite = count(in, 1);
    bool out_finite = false;
    if (j > 0) out_finite = count(x[j - 1], -1);
    auto seed = [&]() {
      st.s.reset();
      for (int64_t k = j; k < j + w; ++k) {
        if (std::isfinite(x[k])) st.s.add(x[k]);
      }
      clock.rebuilt();
    };
    if (j > 0 && clock.due()) {
      seed();
    } else {
      clock.slid();
      if (in_finite && out_finite) {
        st.s.replace(in, x[j - 1]);
      } else {
        if (in_finite) st.s.add(in);
        if (out_finite) st.s.add(-x[j - 1]);
      }
      // A total that overflowed (finite values summing past the largest
      // double) cannot be updated any more: removing the large values from
      // an infinite total leaves it infinite.  Seed from the window instead.
      if (untrusted(st.s, std::fabs(st.s.value()))) seed();
    }
    emit(j, static_cast<const SumState&>(st));
  }
}

// The sums (kMean: means) of the windows of x.  Stretches of windows without
// non-finite values take the exact sliding sums of window_sums.hpp; a window
// holding a NaN, or infinities of both signs, gives NaN, one holding
// infinities of one sign that infinity.
template <bool kMean>
inline void window_sums(const double* x, int64_t n, int64_t w, double* out) {
  if (w < 1 || n < w) return;
  const double c = static_cast<double>(w);
  if (w == 1) {
    for (int64_t j = 0; j < n; ++j) out[j] = x[j];
    return;
  }
  auto general = [w, c](const double* xs, int64_t len, double* os) {
    scan_sums(xs, len, w, [os, c](int64_t j, const SumState& st) {
      os[j] = kMean ? st.total() / c : st.total();
    });
  };
  lanes::for_window_runs(
      x, n, w,
      [&](int64_t j0, int64_t j1) {
        exact_sums::window_sums<kMean>(x + j0, j1 - j0, w, out + j0, general);
      },
      [&](int64_t j0, int64_t j1) {
        // Every window here holds a non-finite value, so only their kinds
        // matter: when they are all NaN (no infinity among the stretch's
        // values), every window is NaN.
        const int64_t end = j1 + w - 1;
        bool infinite = false;
        for (int64_t p = lanes::first_nonfinite(x, j0, end); p < end && !infinite;
             p = lanes::first_nonfinite(x, p + 1, end)) {
          infinite = !std::isnan(x[p]);
        }
        if (!infinite) {
          std::fill(out + j0, out + j1, kNaN);
          return;
        }
        int64_t last_nan = -1, last_pinf = -1, last_ninf = -1;
        auto track = [&](int64_t e) {
          const double v = x[e];
          if (std::isnan(v)) {
            last_nan = e;
          } else if (v == kInf) {
            last_pinf = e;
          } else if (v == -kInf) {
            last_ninf = e;
          }
        };
        for (int64_t e = j0; e < j0 + w - 1; ++e) track(e);
        for (int64_t j = j0; j < j1; ++j) {
          track(j + w - 1);
          const bool pinf = last_pinf >= j, ninf = last_ninf >= j;
          if (last_nan >= j || (pinf && ninf)) {
            out[j] = kNaN;
          } else if (pinf || ninf) {
            out[j] = pinf ? kInf : -kInf;
          } else {
            general(x + j, w, out + j);  // not reached: the window is finite
          }
        }
      });
}

using exact_var::two_pass_var;

template <typename U, typename T, typename Out>
inline void modular_sum(const T* x, int64_t n, int64_t w, Out* out) {
  // Integer sums wrap around exactly like numpy's fixed-width integers; the
  // running sum is exact in modular arithmetic, so no re-seeding is needed.
  U acc = 0;
  for (int64_t i = 0; i < n; ++i) {
    acc += static_cast<U>(x[i]);
    if (i >= w) acc -= static_cast<U>(x[i - w]);
    if (i >= w - 1) out[i - w + 1] = static_cast<Out>(acc);
  }
}

}  // namespace streaming

// ---- sums and means -------------------------------------------------------

inline void sum(const double* x, int64_t n, int64_t w, double* out) {
  streaming::window_sums<false>(x, n, w, out);
}

inline void sum(const int64_t* x, int64_t n, int64_t w, int64_t* out) {
  streaming::modular_sum<uint64_t>(x, n, w, out);
}

inline void sum(const uint64_t* x, int64_t n, int64_t w, uint64_t* out) {
  streaming::modular_sum<uint64_t>(x, n, w, out);
}

// Count of true values.
inline void sum(const bool* x, int64_t n, int64_t w, int64_t* out) {
  streaming::modular_sum<uint64_t>(x, n, w, out);
}

inline void ma(const double* x, int64_t n, int64_t w, double* out) {
  streaming::window_sums<true>(x, n, w, out);
}

// ---- spread ---------------------------------------------------------------

namespace streaming {

// Population variance by running compensated sums, windows holding
// non-finite values included (w >= 2): the method for the blocks the fast
// path does not take.
inline void var_general(const double* x, int64_t n, int64_t w, double* out) {
  const double c = static_cast<double>(w);
  int64_t bad = 0;  // non-finite values in the window
  double ref = 0.0;
  RunningSum s1, s2;
  RebuildClock clock(w);

  // Sums of (x - ref) and (x - ref)^2 over the finite values of window j.
  auto reseed = [&](int64_t j, double new_ref) {
    ref = new_ref;
    clock.rebuilt();
    s1.reset();
    s2.reset();
    for (int64_t k = j; k < j + w; ++k) {
      if (!std::isfinite(x[k])) continue;
      const double d = x[k] - ref;
      s1.add(d);
      s2.add(d * d);
    }
  };
  // A reference near the mean of window j's finite values.
  auto window_ref = [&](int64_t j) {
    CompensatedSum m;
    int64_t cnt = 0;
    for (int64_t k = j; k < j + w; ++k) {
      if (std::isfinite(x[k])) {
        m.add(x[k]);
        ++cnt;
      }
    }
    const double r = cnt > 0 ? m.value() / static_cast<double>(cnt) : 0.0;
    return std::isfinite(r) ? r : 0.0;
  };

  for (int64_t i = 0; i < w - 1; ++i) bad += std::isfinite(x[i]) ? 0 : 1;
  for (int64_t j = 0; j + w <= n; ++j) {
    const double in = x[j + w - 1];
    bad += std::isfinite(in) ? 0 : 1;
    if (j > 0) bad -= std::isfinite(x[j - 1]) ? 0 : 1;
    if (clock.due()) {
      reseed(j, window_ref(j));
    } else {
      clock.slid();
      const double old = x[j - 1];
      const bool in_ok = std::isfinite(in);
      const bool old_ok = std::isfinite(old);
      if (in_ok && old_ok) {
        const double di = in - ref;
        const double dold = old - ref;
        s1.replace(di, dold);
        s2.replace(di * di, dold * dold);
      } else if (in_ok) {
        const double d = in - ref;
        s1.add(d);
        s2.add(d * d);
      } else if (old_ok) {
        const double d = old - ref;
        s1.add(-d);
        s2.add(-(d * d));
      }
    }
    if (bad != 0) {
      out[j] = kNaN;
      continue;
    }
    const double t1 = s1.value();
    const double t2 = s2.value();
    const double m2 = t2 - t1 * (t1 / c);
    // Accept the shifted sums while the centred sum keeps most of t2's bits
    // (the relative error is then a few units of the last place) and the
    // running sums have not drifted; otherwise compute the window two-pass
    // and centre the running sums on its mean.
    const double drift = s2.error_bound() + 2.0 * std::fabs(t1 / c) * s1.error_bound();
    if (std::isfinite(m2) && m2 > t2 * 0.0625 && drift <= kRunningTolerance * m2) {
      out[j] = m2 / c;
    } else {
      Mean2 mean;
      out[j] = two_pass_var(x + j, w, &mean);
      if (std::isfinite(mean.hi)) reseed(j, mean.hi);
    }
  }
}

// Population variance (kSqrt: standard deviation) of the windows of x.
// Stretches of windows without non-finite values take the fast path of
// window_var.hpp; a window holding a non-finite value gives NaN.
template <bool kSqrt>
inline void window_var(const double* x, int64_t n, int64_t w, double* out) {
  if (w < 1 || n < w) return;
  if (w == 1) {
    for (int64_t j = 0; j < n; ++j) out[j] = std::isfinite(x[j]) ? 0.0 : kNaN;
    return;
  }
  auto general = [w](const double* xs, int64_t len, double* os) {
    var_general(xs, len, w, os);
    if (kSqrt) {
      for (int64_t j = 0; j + w <= len; ++j) os[j] = std::sqrt(os[j]);
    }
  };
  lanes::for_window_runs(
      x, n, w,
      [&](int64_t j0, int64_t j1) {
        if (w <= exact_var::kShortWindow) {
          exact_var::short_window_var<kSqrt>(
              x + j0, j1 - j0, w, out + j0, [&](const double* xs, int64_t nwin, double* os) {
                exact_var::window_var<kSqrt>(xs, nwin, w, os, general);
              });
        } else {
          exact_var::window_var<kSqrt>(x + j0, j1 - j0, w, out + j0, general);
        }
      },
      [&](int64_t j0, int64_t j1) {
        for (int64_t j = j0; j < j1; ++j) out[j] = kNaN;
      });
}

}  // namespace streaming

// Population variance (divisor w).
inline void var(const double* x, int64_t n, int64_t w, double* out) {
  streaming::window_var<false>(x, n, w, out);
}

// Population standard deviation (divisor w).
inline void stddev(const double* x, int64_t n, int64_t w, double* out) {
  streaming::window_var<true>(x, n, w, out);
}

// Mean absolute deviation from the window mean (divisor w).
inline void avedev(const double* x, int64_t n, int64_t w, double* out) {
  streaming::scan_sums(x, n, w, [x, w, out](int64_t j, const streaming::SumState& st) {
    if (!st.all_finite()) {
      out[j] = streaming::kNaN;
      return;
    }
    const Mean2 m = mean_of(st.s, w);
    const double* win = x + j;
    const double total = positive_sum(w, [&](int64_t k) { return std::fabs(m.deviation(win[k])); });
    out[j] = total / static_cast<double>(w);
  });
}

// ---- extremes -------------------------------------------------------------

// The running extremes and their positions of any element type (callables
// that deduce it): ts_max(x, n, w, out) with out of x's type, ts_argmax(x, n,
// w, out) with out of doubles.
template <bool kMax>
struct RunningExtreme {
  template <typename T>
  void operator()(const T* x, int64_t n, int64_t w, T* out) const {
    window_extremes<kMax>(x, n, w, out);
  }
};

template <bool kMax>
struct RunningArgExtreme {
  template <typename T>
  void operator()(const T* x, int64_t n, int64_t w, double* out) const {
    window_positions<kMax>(x, n, w, out);
  }
};

inline constexpr RunningExtreme<true> ts_max{};
inline constexpr RunningExtreme<false> ts_min{};
inline constexpr RunningArgExtreme<true> ts_argmax{};
inline constexpr RunningArgExtreme<false> ts_argmin{};

}  // namespace corvel::kernels::rolling
