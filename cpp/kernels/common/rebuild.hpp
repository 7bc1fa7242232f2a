// When a sliding window's running sums are rebuilt.
//
// A kernel that slides a window keeps running sums of its values (RunningSum,
// or CompensatedSums of the values shifted by a reference c) and updates them
// as values come in and go out.  It rebuilds them from the window's own
// values, never from the previous window's sums:
//   1. at the first window, and at the first window after one holding a
//      non-finite value (such values never enter the sums);
//   2. when the sums cannot be trusted for this window:
//        - a RunningSum's bound of gathered rounding exceeds
//          kRunningTolerance times the total (`untrusted`);
//        - the window's mean has drifted so far from the reference c, against
//          its spread, that the shifted power sums would cancel (`drifted`);
//        - values far larger than the window's own have passed through the
//          sums, so their rounding residue would dwarf this window (`outgrown`);
//   3. once rebuild_period(w) windows have been slid since the last rebuild,
//      so that no rounding outlives a few windows whatever the data; a
//      window of one value is rebuilt every time (it is its own sum, and the
//      rebuild costs no more than the update).
// A rebuilt window is computed as a fresh two-pass would compute it; the
// checks keep every other window within ~1e-13 of the exact value relative to
// the window's own size (its spread, for shift-invariant statistics) in O(n),
// and only series built to defeat them cost up to O(n w).
// Pure C++, header-only.
#pragma once

#include "kernels/common/compensated.hpp"

#include <cmath>
#include <cstdint>

namespace corvel::kernels {

// Windows slid between two rebuilds at the most: four windows' worth, plus a
// floor so that short windows do not spend their time rebuilding; none for a
// window of one value.
inline int64_t rebuild_period(int64_t w) { return w <= 1 ? 0 : 4 * w + 64; }

// Relative error accepted from a RunningSum before it is rebuilt (~7e-15).
inline constexpr double kRunningTolerance = 0x1p-47;

// The bookkeeping of the rule for one window driver: whether the sums are
// built and how many windows were slid since.
class RebuildClock {
 public:
  explicit RebuildClock(int64_t w) : period_(rebuild_period(w)) {}
  // The sums must be rebuilt for this window: never built, spoilt by a
  // non-finite value, or slid rebuild_period(w) times since the last build.
  bool due() const { return !built_ || since_ >= period_; }
  // The sums were built from this very window (they are exact for it).
  bool fresh() const { return built_ && since_ == 0; }
  void rebuilt() {
    built_ = true;
    since_ = 0;
  }
  void slid() { ++since_; }
  // A window holding a non-finite value: the next one is rebuilt (rule 1).
  void spoil() { built_ = false; }

 private:
  int64_t period_;
  int64_t since_ = 0;
  bool built_ = false;
};

// True when the RunningSum's gathered rounding is no longer small next to
// `scale` (the quantity the sum is measured against), or the sum overflowed.
inline bool untrusted(const RunningSum& s, double scale) {
  return !std::isfinite(s.hi) || !std::isfinite(s.lo) ||
         s.error_bound() > kRunningTolerance * scale;
}

// True when sums shifted by a reference lose too many bits for this window:
// the shifted mean is large against the spread (mean^2 > limit * m2), or the
// spread itself came out non-positive.
inline bool drifted(double shifted_mean, double m2, double limit) {
  return !(m2 > 0.0) || !(shifted_mean * shifted_mean <= limit * m2);
}

// True when values much larger than the current window's (an outlier that
// has left, or a reference taken where the series was far larger) passed
// through the running sums since they were built: their rounding residue
// would dwarf this window's values.  `level` is the mean square of what the
// result is measured against.  A residue is about eps * peak for the
// weighted sums (eps^2 * peak^k for the compensated power sums), so the
// limits (100x and 1000x in magnitude) keep it below ~1e-13 of the level
// while heavy-tailed data rarely trip them.
inline bool outgrown(double peak, double level, double limit) {
  return !(peak * peak <= limit * level);
}

}  // namespace corvel::kernels
