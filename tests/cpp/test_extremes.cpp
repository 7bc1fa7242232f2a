// The rolling extremes and their positions against a plain scan of every
// window (O(n w)) that states the rules: the extreme is the newest of the
// values that compare equal to it (so 0.0 and -0.0 keep their order), the
// position that of the oldest, a window holding NaN gives NaN and the
// position of its first NaN. Bit for bit, on every short series over a small
// set of awkward values, and on random series long enough for the stretches
// to run side by side (block edges, the partial last block, overlapping
// stretches), for doubles and the integer and boolean element types.
#include "check.hpp"
#include "kernels/rolling/extremes.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

using namespace corvel_test;
namespace kr = corvel::kernels::rolling;

namespace {

template <bool kMax, typename T>
bool beats(T a, T b) {
  return kMax ? a > b : a < b;
}

template <typename T>
bool missing(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(v);
  } else {
    return false;
  }
}

template <bool kMax, typename T>
T scan_extreme(const T* v, int64_t w) {
  T best = v[0];
  for (int64_t k = 0; k < w; ++k) {
    if (missing(v[k])) return v[k];
    if (!beats<kMax>(best, v[k])) best = v[k];
  }
  return best;
}

template <bool kMax, typename T>
double scan_position(const T* v, int64_t w) {
  int64_t at = 0;
  for (int64_t k = 0; k < w; ++k) {
    if (missing(v[k])) return static_cast<double>(k);
  }
  for (int64_t k = 1; k < w; ++k) {
    if (beats<kMax>(v[k], v[at])) at = k;
  }
  return static_cast<double>(at);
}

bool equal_bits(double a, double b) { return same(a, b); }
template <typename T>
bool equal_bits(T a, T b) {
  return a == b;
}

template <typename T>
double shown(T v) {
  return static_cast<double>(v);
}

// All four kernels on x with window w against the scan; `what` names the case.
// (Arrays, not vectors: std::vector<bool> holds no bools.)
template <typename T>
void check_window(const T* x, int64_t n, int64_t w, const char* what) {
  const int64_t m = n - w + 1;
  const std::unique_ptr<T[]> hi(new T[static_cast<size_t>(m)]), lo(new T[static_cast<size_t>(m)]);
  std::vector<double> at_hi(static_cast<size_t>(m)), at_lo(static_cast<size_t>(m));
  kr::window_extremes<true>(x, n, w, hi.get());
  kr::window_extremes<false>(x, n, w, lo.get());
  kr::window_positions<true>(x, n, w, at_hi.data());
  kr::window_positions<false>(x, n, w, at_lo.data());
  for (int64_t j = 0; j < m; ++j) {
    const T* v = x + j;
    const size_t i = static_cast<size_t>(j);
    const T want_hi = scan_extreme<true>(v, w), want_lo = scan_extreme<false>(v, w);
    const double want_at_hi = scan_position<true>(v, w), want_at_lo = scan_position<false>(v, w);
    CHECK_MSG(equal_bits(hi[i], want_hi), what << " n=" << n << " w=" << w << " j=" << j << ": max "
                                               << show(shown(hi[i])) << " want "
                                               << show(shown(want_hi)));
    CHECK_MSG(equal_bits(lo[i], want_lo), what << " n=" << n << " w=" << w << " j=" << j << ": min "
                                               << show(shown(lo[i])) << " want "
                                               << show(shown(want_lo)));
    CHECK_MSG(at_hi[i] == want_at_hi, what << " n=" << n << " w=" << w << " j=" << j << ": argmax "
                                           << at_hi[i] << " want " << want_at_hi);
    CHECK_MSG(at_lo[i] == want_at_lo, what << " n=" << n << " w=" << w << " j=" << j << ": argmin "
                                           << at_lo[i] << " want " << want_at_lo);
  }
}

void check_window(const std::vector<double>& x, int64_t w, const char* what) {
  check_window(x.data(), static_cast<int64_t>(x.size()), w, what);
}

void check_all_windows(const std::vector<double>& x, const char* what) {
  for (int64_t w = 1; w <= static_cast<int64_t>(x.size()); ++w) check_window(x, w, what);
}

// Windows for a series of length n: the short ones, the benchmark's, the
// ones just under a quarter of the windows (where the stretches start to run
// side by side) and the whole series.
std::vector<int64_t> windows_for(int64_t n) {
  std::vector<int64_t> ws;
  const int64_t sizes[] = {1,     2, 3, 4, 5, 7, 8, 20, 60, 250, (n + 1) / 5, (n + 1) / 5 + 1,
                           n - 1, n};
  for (int64_t w : sizes) {
    if (w >= 1 && w <= n) ws.push_back(w);
  }
  return ws;
}

// Calls f with every series of n values drawn from pool (k values).
template <typename F>
void every_series(const double* pool, int64_t k, int64_t n, F&& f) {
  int64_t count = 1;
  for (int64_t i = 0; i < n; ++i) count *= k;
  std::vector<double> x(static_cast<size_t>(n));
  for (int64_t code = 0; code < count; ++code) {
    int64_t c = code;
    for (double& v : x) {
      v = pool[c % k];
      c /= k;
    }
    f(x);
  }
}

}  // namespace

TEST(extremes_hand_worked) {
  check_all_windows({1.0, 3.0, 3.0, 2.0}, "ties");
  check_all_windows({1.0, kNaN, 3.0, 4.0}, "one NaN");
  check_all_windows({kNaN, 5.0, kNaN, 1.0}, "two NaN");
  check_all_windows({0.0, -0.0, 0.0, -0.0, -1.0, -0.0}, "signed zeros");
  check_all_windows({-kInf, -kInf, kInf, kInf, -kInf}, "infinities");
  // The newest of equal extremes keeps its sign.
  double out[1];
  const double zeros[] = {0.0, -0.0};
  kr::window_extremes<true>(zeros, 2, 2, out);
  CHECK_MSG(std::signbit(out[0]), "max of [0.0, -0.0] " << show(out[0]));
  const double zeros_back[] = {-0.0, 0.0};
  kr::window_extremes<false>(zeros_back, 2, 2, out);
  CHECK_MSG(!std::signbit(out[0]), "min of [-0.0, 0.0] " << show(out[0]));
}

TEST(extremes_every_short_series) {
  // Every series of up to six values drawn from six that compare in all the
  // ways that matter, every window.
  const double pool[] = {kNaN, -kInf, -0.0, 0.0, 1.0, kInf};
  for (int64_t n = 1; n <= 6; ++n) {
    every_series(pool, 6, n, [](const std::vector<double>& x) { check_all_windows(x, "short"); });
  }
}

TEST(extremes_every_series_side_by_side) {
  // Nine and ten values, windows of two: four stretches of one block each,
  // then of a whole and a one-window block, the last two stretches the same.
  const double pool[] = {kNaN, -0.0, 0.0, 1.0};
  for (int64_t n : {9, 10}) {
    every_series(pool, 4, n,
                 [](const std::vector<double>& x) { check_window(x, 2, "side by side"); });
  }
}

TEST(extremes_random_series) {
  Random rng(35);
  const double awkward[] = {kNaN, kInf, -kInf, 0.0, -0.0};
  for (int64_t n : {7, 19, 20, 21, 39, 40, 41, 99, 100, 101, 257, 1000, 2500}) {
    for (int rep = 0; rep < 6; ++rep) {
      std::vector<double> x(static_cast<size_t>(n));
      // Few distinct values (ties everywhere), a walk, or a walk with the
      // awkward values now and then; rep 5 has no NaN at all.
      double level = 0.0;
      for (double& v : x) {
        level += rng.normal();
        if (rep % 3 == 0) {
          v = static_cast<double>(rng.below(5)) - 2.0;
        } else {
          v = level;
        }
        if (rep < 5 && rng.below(rep % 3 == 2 ? 8 : 40) == 0) v = awkward[rng.below(5)];
      }
      for (int64_t w : windows_for(n)) check_window(x, w, "random");
    }
  }
}

TEST(extremes_integer_and_boolean_series) {
  Random rng(7);
  for (int64_t n : {5, 21, 100, 301}) {
    const size_t len = static_cast<size_t>(n);
    std::vector<int64_t> i(len);
    std::vector<uint64_t> u(len);
    const std::unique_ptr<bool[]> b(new bool[len]);
    for (size_t k = 0; k < len; ++k) {
      // Ties, and now and then a value near the type's limits.
      i[k] = static_cast<int64_t>(rng.below(7)) - 3 + (k % 11 == 0 ? INT64_MIN / 2 : 0);
      u[k] = rng.below(4) + (k % 13 == 0 ? UINT64_MAX - 9 : 0);
      b[k] = rng.below(5) == 0;
    }
    for (int64_t w : windows_for(n)) {
      check_window(i.data(), n, w, "int64");
      check_window(u.data(), n, w, "uint64");
      check_window(b.get(), n, w, "bool");
    }
  }
}

TEST(extremes_windows_outside_the_contract_write_nothing) {
  const double x[] = {1.0, 2.0, 3.0};
  double out[4] = {-7.0, -7.0, -7.0, -7.0};
  kr::window_extremes<true>(x, 3, 0, out);
  kr::window_extremes<true>(x, 3, 4, out);
  kr::window_positions<false>(x, 3, -1, out);
  kr::window_positions<false>(x, 3, 4, out);
  for (double v : out) CHECK(v == -7.0);
}
