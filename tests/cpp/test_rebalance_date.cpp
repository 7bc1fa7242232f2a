// The quantile cut of one rebalancing date against a direct one: the present
// factor values ranked by a stable sort (ties in stock order, -0.0 equal to
// 0.0), cut at the rank edges, each group's mean return summed in stock
// order. Cross-sections on both sides of the radix sort's threshold.
#include "check.hpp"
#include "kernels/analysis/rebalance_date.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using corvel_test::Random;
using corvel_test::same;
using corvel_test::show;
namespace k = corvel::kernels;
namespace a = corvel::kernels::analysis;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each group's mean return by the direct cut.
std::vector<double> direct_group_means(const std::vector<double>& f, const std::vector<double>& r,
                                       int64_t q, bool ascending) {
  std::vector<int64_t> order;
  for (size_t i = 0; i < f.size(); ++i) {
    if (!std::isnan(f[i])) order.push_back(static_cast<int64_t>(i));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t x, int64_t y) { return ascending ? f[x] < f[y] : f[x] > f[y]; });
  const int64_t c = static_cast<int64_t>(order.size());
  std::vector<double> edges;
  a::rank_cut_edges(c, q, edges);
  std::vector<int64_t> group(f.size(), -1);
  for (int64_t pos = 0; pos < c; ++pos) {
    const double v = static_cast<double>(pos + 1);
    for (int64_t g = 0; g < q; ++g) {
      if ((g == 0 ? edges[0] <= v : edges[g] < v) && v <= edges[g + 1]) {
        group[order[pos]] = g;
        break;
      }
    }
  }
  std::vector<k::CompensatedSum> sums(static_cast<size_t>(q));
  std::vector<int64_t> count(static_cast<size_t>(q), 0);
  for (size_t i = 0; i < f.size(); ++i) {
    if (group[i] < 0 || std::isnan(r[i])) continue;
    sums[group[i]].add(r[i]);
    ++count[group[i]];
  }
  std::vector<double> means(static_cast<size_t>(q), kNaN);
  for (int64_t g = 0; g < q; ++g) {
    if (count[g] > 0) means[g] = sums[g].value() / static_cast<double>(count[g]);
  }
  return means;
}

}  // namespace

TEST(quantile_cut_keeps_ties_in_stock_order) {
  Random rng(41);
  static const double few[] = {-1.0, -0.0, 0.0, 0.5, 2.0};
  for (int64_t n : {50, 767, 768, 3000}) {
    for (bool ascending : {true, false}) {
      std::vector<double> f(static_cast<size_t>(n)), r(static_cast<size_t>(n));
      std::vector<int64_t> ret_col(static_cast<size_t>(n)), stock(static_cast<size_t>(n));
      std::vector<int64_t> industry(static_cast<size_t>(n), -1);
      for (int64_t i = 0; i < n; ++i) {
        const int64_t pick = rng.below(10);
        f[i] = pick == 0 ? kNaN : pick < 6 ? few[rng.below(5)] : rng.normal();
        r[i] = rng.below(20) == 0 ? kNaN : rng.normal();
        ret_col[i] = i;
        stock[i] = i;
      }
      a::StepConfig cfg;
      cfg.ascending = ascending;
      cfg.groups = 5;
      a::DateStep step(cfg, n);
      a::CrossSection cs;
      cs.f = f.data();
      cs.ret_col = ret_col.data();
      cs.industry = industry.data();
      cs.stock = stock.data();
      cs.n = n;
      // one row of returns, column i = stock i
      a::ReturnsMatrix returns{r.data(), 1, n};
      a::DateResult out;
      CHECK(step.run(returns, 0, cs, out));
      const std::vector<double> want = direct_group_means(f, r, cfg.groups, ascending);
      for (int64_t g = 0; g < cfg.groups; ++g) {
        CHECK_MSG(same(out.group_mean[g], want[g]),
                  "n=" << n << " ascending=" << ascending << " group " << g << ": "
                       << show(out.group_mean[g]) << ", want " << show(want[g]));
      }
    }
  }
}
