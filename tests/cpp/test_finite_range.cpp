// series_stats::finite_range against a scan in order that keeps the first
// extreme it meets: the extremes (a zero one with the sign of the first
// zero), whether an infinity occurs, on lengths around the lanes' width and
// on values drawn from a small set that mixes NaN, infinities and both zeros.
#include "check.hpp"
#include "kernels/analysis/series_stats.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace corvel_test;
namespace ss = corvel::kernels::series_stats;

namespace {

ss::FiniteRange in_order(const std::vector<double>& x) {
  ss::FiniteRange r;
  for (double v : x) {
    if (std::isfinite(v)) {
      if (v < r.lo) r.lo = v;
      if (v > r.hi) r.hi = v;
    } else if (v == kInf) {
      r.pos_inf = true;
    } else if (v == -kInf) {
      r.neg_inf = true;
    }
  }
  return r;
}

void check_against_scan(const std::vector<double>& x, const char* what) {
  const ss::FiniteRange got = ss::finite_range(x.data(), static_cast<int64_t>(x.size()));
  const ss::FiniteRange want = in_order(x);
  CHECK_MSG(same(got.lo, want.lo),
            what << " n=" << x.size() << ": lo " << show(got.lo) << " want " << show(want.lo));
  CHECK_MSG(same(got.hi, want.hi),
            what << " n=" << x.size() << ": hi " << show(got.hi) << " want " << show(want.hi));
  CHECK_MSG(got.pos_inf == want.pos_inf && got.neg_inf == want.neg_inf,
            what << " n=" << x.size() << ": infinities");
  CHECK(got.any_finite() == want.any_finite());
}

}  // namespace

TEST(finite_range_small_cases) {
  struct Case {
    const char* what;
    std::vector<double> x;
  };
  const Case cases[] = {
      {"empty", {}},
      {"all missing", {kNaN, kNaN, kNaN, kNaN, kNaN}},
      {"one value", {-2.5}},
      {"only infinities", {kInf, kNaN, -kInf, kInf}},
      {"infinity past the lanes", {1.0, 2.0, 3.0, 4.0, 5.0, kNaN, -kInf}},
      {"positive zero first", {1.0, 0.0, 3.0, -0.0, 2.0, 7.0, 0.0, 4.0}},
      {"negative zero first", {2.0, 5.0, -0.0, 0.0, 1.0, 1.0, 1.0, 0.0, 9.0}},
      {"negative zero in a later lane", {3.0, 0.0, 2.0, 2.0, -0.0, 1.0}},
      {"zero maximum", {-1.0, -0.0, -3.0, 0.0, -2.0, kNaN}},
      {"zeros and an infinity", {-0.0, 0.0, kInf, 0.0, -0.0}},
      {"denormals and the largest finite", {4.9e-324, -4.9e-324, 1.7976931348623157e308, kNaN}},
  };
  for (const Case& c : cases) check_against_scan(c.x, c.what);
}

TEST(finite_range_random_mixtures) {
  Random rng(17);
  const double pool[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1.0, -1.0, 0.5};
  for (int64_t n : {1, 2, 3, 4, 5, 7, 8, 9, 31, 64, 1001}) {
    for (int rep = 0; rep < 200; ++rep) {
      std::vector<double> x(static_cast<size_t>(n));
      // Mostly ordinary values; now and then one of the awkward ones.
      for (double& v : x) v = rng.below(4) == 0 ? pool[rng.below(8)] : rng.normal();
      check_against_scan(x, "random");
    }
  }
}
