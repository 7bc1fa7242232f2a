// Row keys: the first repeated pair of codes against a reference that
// compares every row with every earlier one, in sorted, shuffled and sparse
// layouts (each of the three ways of finding it); the order of stamps.
#include "check.hpp"
#include "kernels/common/keys.hpp"

#include <cstdint>
#include <random>
#include <vector>

using namespace corvel_test;
namespace k = corvel::kernels;

namespace {

// Returns the index of the first row that equals some earlier row in both codes, or -1 when no row
// repeats, including for no rows; for rows (1,2), (3,4), (1,2) it gives 2.
template <typename A, typename B>
int64_t repeated_by_rows(const std::vector<A>& a, const std::vector<B>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (a[i] == a[j] && b[i] == b[j]) return static_cast<int64_t>(i);
    }
  }
  return -1;
}

template <typename A, typename B>
void check_layout(const std::vector<A>& a, const std::vector<B>& b, int64_t na, int64_t nb,
                  const char* what) {
  // na and nb are the code counts: the tests draw codes from -1 up to na - 1 and nb - 1.
  const int64_t got =
      k::first_repeated_pair(a.data(), b.data(), static_cast<int64_t>(a.size()), na, nb);
  const int64_t want = repeated_by_rows(a, b);
  CHECK_MSG(got == want, what << ": " << got << " instead of " << want);
}

}  // namespace

TEST(first_repeated_pair_in_sorted_rows) {
  // ids x days in order, -1 (no label) first as pandas sorts it
  std::vector<int8_t> a;
  std::vector<int32_t> b;
  // Codes -1..3 by -1..5 give 35 rows, each pair once, so the first check wants -1.
  for (int8_t i = -1; i < 4; ++i) {
    for (int32_t d = -1; d < 6; ++d) {
      a.push_back(i);
      b.push_back(d);
    }
  }
  check_layout(a, b, 4, 6, "unique");
  for (size_t r : {size_t{1}, size_t{13}, a.size() - 1}) {
    std::vector<int8_t> ra(a);
    std::vector<int32_t> rb(b);
    // A copy of row r goes in at position r, so the pushed-down original at r + 1 is the first
    // repeat the reference reports.
    ra.insert(ra.begin() + static_cast<std::ptrdiff_t>(r), a[r]);
    rb.insert(rb.begin() + static_cast<std::ptrdiff_t>(r), b[r]);
    check_layout(ra, rb, 4, 6, "a sorted row repeated");
  }
  check_layout(std::vector<int16_t>{}, std::vector<int64_t>{}, 0, 0, "no row");
  check_layout(std::vector<int16_t>{0}, std::vector<int64_t>{0}, 1, 1, "one row");
}

TEST(first_repeated_pair_in_any_order) {
  std::mt19937_64 random(7);
  for (int trial = 0; trial < 400; ++trial) {
    // dense codes (the bitmap) and, with many labels for few rows, sparse
    // ones (the sort)
    const bool sparse = trial % 2 == 1;
    // Sparse trials pair code counts of three million with at most 40 rows and picks below 12, so
    // a stays within -1..10; dense trials keep every code within -1..na-1 and -1..nb-1.
    const int64_t na = sparse ? 3000000 : 1 + static_cast<int64_t>(random() % 6);
    const int64_t nb = sparse ? 3000000 : 1 + static_cast<int64_t>(random() % 9);
    const size_t n = static_cast<size_t>(random() % 40);
    std::vector<int32_t> a(n);
    std::vector<int64_t> b(n);
    for (size_t r = 0; r < n; ++r) {
      const int64_t pick = static_cast<int64_t>(random() % (sparse ? 12 : 1000));
      a[r] = static_cast<int32_t>(pick % (na + 1)) - 1;
      // Adding a random 0..2 to b means rows with equal a need not have equal b.
      b[r] = (pick * 7 + static_cast<int64_t>(random() % 3)) % (nb + 1) - 1;
    }
    check_layout(a, b, na, nb, sparse ? "sparse" : "dense");
  }
}

TEST(stamp_order_finds_times_of_day_and_disorder) {
  constexpr int64_t kDay = 86400;
  const std::vector<int64_t> days = {-2 * kDay, 0, kDay, 20000 * kDay};
  k::StampOrder o = k::stamp_order(days.data(), 4, kDay);
  CHECK(o.midnights && o.increasing);
  // 54000 seconds past a day boundary is no multiple of kDay, so midnights is false while the
  // order still rises.
  const std::vector<int64_t> afternoon = {-kDay + 54000, 0};
  o = k::stamp_order(afternoon.data(), 2, kDay);
  CHECK(!o.midnights && o.increasing);
  // Equal stamps count as out of order.
  const std::vector<int64_t> twice = {kDay, kDay, 2 * kDay};
  o = k::stamp_order(twice.data(), 3, kDay);
  CHECK(o.midnights && !o.increasing);
  const std::vector<int64_t> newest_first = {2 * kDay, kDay};
  CHECK(!k::stamp_order(newest_first.data(), 2, kDay).increasing);
  // Missing stamps clear midnights but are left out of the order check, so 0 then kDay still
  // rises.
  const std::vector<int64_t> missing = {k::kMissingStamp, 0, k::kMissingStamp, kDay};
  o = k::stamp_order(missing.data(), 4, kDay);
  CHECK(!o.midnights && o.increasing);
  const std::vector<int64_t> missing_between = {kDay, k::kMissingStamp, 0};
  CHECK(!k::stamp_order(missing_between.data(), 3, kDay).increasing);
  // With no stamps, midnights holds.
  CHECK(k::stamp_order(nullptr, 0, kDay).midnights);
}
