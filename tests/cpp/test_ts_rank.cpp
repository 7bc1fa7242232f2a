// ts_rank of doubles against a plain count of each window: the rank is the
// number of older values at or below the newest one (NaN below nothing, a NaN
// newest value above all), over the window. Bit for bit, on series of awkward
// values whose lengths leave every remainder of the windows counted four at a
// time, at the windows counted directly and the first one past them.
#include "check.hpp"
#include "kernels/rolling/counting.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using corvel_test::Random;
using corvel_test::same;
using corvel_test::show;
namespace kr = corvel::kernels::rolling;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

double counted_rank(const double* v, int64_t w) {
  int64_t r = 0;
  if (std::isnan(v[w - 1])) {
    r = w - 1;
  } else {
    for (int64_t k = 0; k < w - 1; ++k) r += v[k] <= v[w - 1] ? 1 : 0;
  }
  return static_cast<double>(r) / static_cast<double>(w);
}

}  // namespace

TEST(ts_rank_counts_each_window) {
  Random rng(88);
  const double pool[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1.0, -1.0, 0.5};
  const int64_t windows[] = {1, 2, 3, 4, 5, 7, 10, 20, 60, 127, 128, 129};
  for (int64_t w : windows) {
    for (int64_t extra = 0; extra < 10; ++extra) {
      const int64_t n = w + extra + (extra == 9 ? 300 : 0);
      std::vector<double> x(static_cast<size_t>(n));
      for (double& v : x) v = rng.below(3) == 0 ? pool[rng.below(8)] : rng.normal();
      std::vector<double> out(static_cast<size_t>(n - w + 1), -7.0);
      kr::ts_rank(x.data(), n, w, out.data());
      for (int64_t j = 0; j + w <= n; ++j) {
        const double want = counted_rank(x.data() + j, w);
        const double got = out[static_cast<size_t>(j)];
        CHECK_MSG(same(got, want), "n=" << n << " w=" << w << " j=" << j << ": " << show(got)
                                        << " want " << show(want));
      }
    }
  }
}
