// The ranks against a direct count: a value's average rank is the number of
// values below it plus half of (its ties + 1). The sorting paths (comparison
// sort and radix sort, buckets split again, insertion sort) are reached by
// the sizes and spreads of the cases.
#include "check.hpp"
#include "kernels/common/ranks.hpp"
#include "kernels/cross_section/rank.hpp"
#include "reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

using namespace corvel_test;
namespace k = corvel::kernels;

namespace {

// Values of a kind: 0 few distinct values (many ties, both zeros), 1 spread
// over every size and sign with infinities and subnormals, 2 distinct normal
// draws, 3 all equal, 4 small clusters of values closer than a float tells
// apart (runs of one float whose values differ, with ties among them), 5
// returns: small draws of either sign, a tenth of them exactly zero and some
// a few ulps apart, 6 a tight cluster with a rare huge value (the cluster
// then shares one of the row's coarse buckets and is sorted again over its
// own span).
std::vector<double> values(Random& rng, int64_t n, int kind) {
  static const double few[] = {-0.0, 0.0, 1.5, -2.0, 3.0, 1e-300, -kInf, kInf};
  std::vector<double> x(static_cast<size_t>(n));
  for (double& v : x) {
    switch (kind) {
      case 0: v = few[rng.below(8)]; break;
      case 1: {
        const int64_t pick = rng.below(40);
        if (pick == 0) {
          v = rng.below(2) ? kInf : -kInf;
        } else if (pick == 1) {
          v = rng.below(2) ? 0.0 : -0.0;
        } else if (pick == 2) {
          v = std::ldexp(rng.uniform(-1.0, 1.0), -1060);  // subnormal
        } else {
          v = std::ldexp(rng.uniform(-1.0, 1.0), static_cast<int>(rng.below(600)) - 300);
        }
        break;
      }
      case 2: v = rng.normal(); break;
      case 4:
        v = std::round(rng.normal() * 200.0) / 64.0 +
            std::ldexp(static_cast<double>(rng.below(6)), -44);
        break;
      case 5: {
        const int64_t pick = rng.below(10);
        v = pick == 0 ? 0.0 : rng.normal() * 0.02;
        if (pick == 1) v = std::nextafter(0.01, 1.0) + std::ldexp(1.0, -58) * rng.below(4);
        break;
      }
      case 6: v = rng.below(1000) == 0 ? 1e300 : 1.0 + rng.normal() * 1e-9; break;
      default: v = 42.0;
    }
  }
  return x;
}

// Values of a kind with about one cell in seven missing.
std::vector<double> values_with_gaps(Random& rng, int64_t n, int kind) {
  std::vector<double> x = values(rng, n, kind);
  for (double& v : x) {
    if (rng.below(7) == 0) v = kNaN;
  }
  return x;
}

int64_t present_count(const std::vector<double>& x) {
  int64_t present = 0;
  for (double v : x) present += std::isnan(v) ? 0 : 1;
  return present;
}

// What a row worker writes for the row x, over cells first set to `fill`.
template <class Worker, class Out>
std::vector<Out> run_row(Worker& worker, const std::vector<double>& x, Out fill) {
  std::vector<Out> out(x.size(), fill);
  const double* rows[] = {x.data()};
  worker(0, rows, static_cast<int64_t>(x.size()), out.data());
  return out;
}

int64_t distinct_count(const std::vector<double>& x) {
  std::set<double> seen;  // -0.0 and 0.0 are one value
  for (double v : x) {
    if (!std::isnan(v)) seen.insert(v);
  }
  return static_cast<int64_t>(seen.size());
}

}  // namespace

// The one key both sorts use: ascending keys for ascending values across
// every kind of double (the two zeros apart, -0.0 first), and on random pairs
// of the spread values the keys compare as the values do.
TEST(order_key_follows_the_values_order) {
  const double ladder[] = {-kInf,
                           -std::numeric_limits<double>::max(),
                           -1.5,
                           -std::numeric_limits<double>::min(),
                           -std::numeric_limits<double>::denorm_min(),
                           -0.0,
                           0.0,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           1.0,
                           std::nextafter(1.0, 2.0),
                           std::numeric_limits<double>::max(),
                           kInf};
  for (size_t i = 1; i < sizeof ladder / sizeof ladder[0]; ++i) {
    CHECK_MSG(k::ranks_detail::order_key(ladder[i - 1]) < k::ranks_detail::order_key(ladder[i]),
              show(ladder[i - 1]) << " does not key below " << show(ladder[i]));
  }
  Random rng(5);
  const std::vector<double> x = values(rng, 4000, 1);
  for (size_t i = 1; i < x.size(); ++i) {
    const double a = x[i - 1], b = x[i];
    if (a == 0.0 && b == 0.0) continue;
    const uint64_t ka = k::ranks_detail::order_key(a), kb = k::ranks_detail::order_key(b);
    CHECK_MSG((a < b) == (ka < kb) && (a == b) == (ka == kb), show(a) << " vs " << show(b));
  }
}

TEST(average_ranks_count_ties_and_zeros) {
  Random rng(11);
  k::RankScratch scratch;
  // below and above the radix sort's threshold (768) and the 24-bit prefixes' (2048)
  for (int64_t n : {0, 1, 2, 7, 100, 767, 768, 769, 2048, 2049, 3000, 5000}) {
    for (int kind = 0; kind < 7; ++kind) {
      const std::vector<double> x = values(rng, n, kind);
      std::vector<double> r(static_cast<size_t>(n), -1.0);
      k::average_ranks(x.data(), n, scratch, r.data());
      const std::vector<double> counted =
          corvel_test::counted_ranks(x, k::TieMethod::kAverage, true);
      for (int64_t i = 0; i < n; ++i) {
        const double want = counted[i];
        CHECK_MSG(r[i] == want, "n=" << n << " kind=" << kind << " value " << show(x[i])
                                     << ": rank " << show(r[i]) << ", want " << show(want));
      }
    }
  }
}

TEST(average_ranks_small_cases) {
  struct Case {
    std::vector<double> x, want;
  };
  const Case cases[] = {
      {{3.0, 1.0, 2.0}, {3.0, 1.0, 2.0}},
      {{-0.0, 0.0, -1.0}, {2.5, 2.5, 1.0}},
      {{kInf, -kInf, 5.0, 5.0}, {4.0, 1.0, 2.5, 2.5}},
      {{7.0, 7.0, 7.0, 7.0}, {2.5, 2.5, 2.5, 2.5}},
  };
  k::RankScratch scratch;
  for (const Case& c : cases) {
    const int64_t n = static_cast<int64_t>(c.x.size());
    std::vector<double> r(static_cast<size_t>(n));
    k::average_ranks(c.x.data(), n, scratch, r.data());
    for (int64_t i = 0; i < n; ++i) CHECK_MSG(r[i] == c.want[i], "at " << i << ": " << show(r[i]));
  }
}

// Ranks of subsets from the order of the whole: what average_ranks gives for
// the subset's values, ties and both zeros included.
TEST(ranks_of_a_subset_from_the_whole_order) {
  Random rng(12);
  k::RankScratch whole, alone;
  for (int64_t n : {1, 7, 767, 768, 3000, 5000}) {
    for (int kind = 0; kind < 7; ++kind) {
      const std::vector<double> x = values(rng, n, kind);
      std::vector<double> ranks(static_cast<size_t>(n));
      k::average_ranks(x.data(), n, whole, ranks.data());
      for (int keep_one_in : {1, 2, 5}) {
        std::vector<int64_t> slot(static_cast<size_t>(n), -1);
        std::vector<double> subset;
        for (int64_t i = 0; i < n; ++i) {
          if (rng.below(keep_one_in) != 0) continue;
          slot[i] = static_cast<int64_t>(subset.size());
          subset.push_back(x[i]);
        }
        const int64_t m = static_cast<int64_t>(subset.size());
        std::vector<double> got(static_cast<size_t>(m), -1.0), want(static_cast<size_t>(m));
        k::ranks_of_subset(x.data(), whole.sorted.data(), n, slot.data(), got.data());
        k::average_ranks(subset.data(), m, alone, want.data());
        for (int64_t j = 0; j < m; ++j) {
          CHECK_MSG(got[j] == want[j], "n=" << n << " kind=" << kind << " 1/" << keep_one_in
                                            << " at " << j << ": " << show(got[j]) << ", want "
                                            << show(want[j]));
        }
      }
    }
  }
}

// Row ranks: every tie method, both orders, counts and percentiles; NaN cells
// stay NaN and take no part.
TEST(row_ranks_follow_each_tie_method) {
  Random rng(12);
  const k::TieMethod methods[] = {k::TieMethod::kAverage, k::TieMethod::kMin, k::TieMethod::kMax,
                                  k::TieMethod::kFirst, k::TieMethod::kDense};
  // short rows (insertion sort), long ones (buckets split again, at one or
  // more depths), and odd lengths past the cells taken two or four at a time
  for (int64_t n : {1, 2, 5, 17, 21, 300, 2049, 5000}) {
    for (int kind = 0; kind < 7; ++kind) {
      const std::vector<double> x = values_with_gaps(rng, n, kind);
      const int64_t present = present_count(x);
      const int64_t distinct = distinct_count(x);
      for (k::TieMethod method : methods) {
        for (bool ascending : {true, false}) {
          for (bool pct : {false, true}) {
            k::RankRow rank;
            rank.method = method;
            rank.ascending = ascending;
            rank.pct = pct;
            const std::vector<double> out = run_row(rank, x, -1.0);
            const std::vector<double> counted = corvel_test::counted_ranks(x, method, ascending);
            for (int64_t i = 0; i < n; ++i) {
              double want = counted[i];
              if (pct) {
                want /= static_cast<double>(method == k::TieMethod::kDense ? distinct : present);
              }
              CHECK_MSG(same(out[i], want),
                        "n=" << n << " kind=" << kind << " method=" << static_cast<int>(method)
                             << " ascending=" << ascending << " pct=" << pct << " at " << i << ": "
                             << show(out[i]) << ", want " << show(want));
            }
          }
        }
      }
    }
  }
}

// Flags: 1 for the cells whose rank by order of appearance (from the top or
// the bottom, as a count or a percentile) is within the threshold, 0 for the
// others and the missing ones; no threshold (NaN) flags none.
TEST(row_flags_follow_the_first_ranks) {
  Random rng(13);
  for (int64_t n : {1, 5, 21, 300, 2049}) {
    for (int kind = 0; kind < 7; ++kind) {
      const std::vector<double> x = values_with_gaps(rng, n, kind);
      const int64_t present = present_count(x);
      for (bool from_top : {true, false}) {
        const std::vector<double> first =
            corvel_test::counted_ranks(x, k::TieMethod::kFirst, !from_top);
        for (bool pct : {false, true}) {
          for (double threshold : {pct ? 0.3 : 7.0, pct ? 1.0 : 1.0e9, kNaN}) {
            k::FlagRow flag;
            flag.threshold = threshold;
            flag.pct = pct;
            flag.from_top = from_top;
            const std::vector<int64_t> out = run_row(flag, x, int64_t{-1});
            for (int64_t i = 0; i < n; ++i) {
              double r = first[i];
              if (pct) r /= static_cast<double>(present);
              const int64_t want = !std::isnan(r) && r <= threshold ? 1 : 0;
              CHECK_MSG(out[i] == want, "n=" << n << " kind=" << kind << " from_top=" << from_top
                                             << " pct=" << pct << " threshold=" << show(threshold)
                                             << " at " << i << ": " << out[i]);
            }
          }
        }
      }
    }
  }
}

TEST(a_row_of_missing_values_stays_missing) {
  const double x[] = {kNaN, kNaN, kNaN};
  k::RankRow rank;
  double out[3] = {1.0, 2.0, 3.0};
  const double* rows[] = {x};
  rank(0, rows, 3, out);
  for (double v : out) CHECK(std::isnan(v));
}
