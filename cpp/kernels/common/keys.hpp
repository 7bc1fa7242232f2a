// Keys of rows: pairs of label codes (a frame's two-level row index), and
// time stamps counted in a unit of a day.
//
//   first_repeated_pair(a, b, n, na, nb)
//                    the first row i, in row order, whose pair (a[i], b[i])
//                    an earlier row holds; -1 when each pair is held once.
//                    Codes lie in [-1, na) and [-1, nb) (-1: no label,
//                    itself a value).  Rows sorted by their pairs, the usual
//                    order of a frame, are read in one pass; any other order
//                    marks the pairs seen in a bit per possible pair, or,
//                    when those would far outnumber the rows, sorts them.
//   stamp_order(stamps, n, per_day)
//                    of n stamps counted in a unit of which per_day make a
//                    day (86400 seconds, 86400e9 nanoseconds, ...): whether
//                    each falls on a midnight (the least int64, a missing
//                    stamp, does not), and whether those not missing
//                    increase strictly (each day once, in calendar order).
// Pure C++, header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvel::kernels {

template <typename A, typename B>
int64_t first_repeated_pair(const A* a, const B* b, int64_t n, int64_t na, int64_t nb) {
  // codes shifted by one: -1 (no label) becomes 0
  const int64_t width = nb + 1;
  auto key = [&](int64_t r) { return (int64_t{a[r]} + 1) * width + (int64_t{b[r]} + 1); };
  // Sorted rows: blocks of rows checked without a branch per row, and the
  // first block that is not in order looked at row by row.
  constexpr int64_t kBlock = 1024;
  int64_t i = 1;
  for (; i < n; i += kBlock) {
    const int64_t end = std::min(n, i + kBlock);
    // (compared in the codes' own types, which vectorises)
    int out_of_order = 0;
    for (int64_t r = i; r < end; ++r) {
      const int after = (a[r] > a[r - 1]) | ((a[r] == a[r - 1]) & (b[r] > b[r - 1]));
      out_of_order |= after ^ 1;
    }
    if (!out_of_order) continue;
    while (key(i) > key(i - 1)) ++i;
    if (key(i) == key(i - 1)) return i;  // every earlier pair is smaller
    break;
  }
  if (i >= n) return -1;
  const int64_t cells = (na + 1) * width;
  constexpr int64_t kBitmapCells = int64_t{1} << 26;  // 8 MB of bits
  if (cells <= std::max(kBitmapCells, 8 * n)) {
    std::vector<uint64_t> seen(static_cast<size_t>((cells + 63) / 64), 0);
    for (int64_t r = 0; r < n; ++r) {
      const int64_t k = key(r);
      uint64_t& word = seen[static_cast<size_t>(k >> 6)];
      const uint64_t bit = uint64_t{1} << (k & 63);
      if (word & bit) return r;
      word |= bit;
    }
    return -1;
  }
  std::vector<std::pair<int64_t, int64_t>> keyed(static_cast<size_t>(n));  // (key, row)
  for (int64_t r = 0; r < n; ++r) {
    keyed[static_cast<size_t>(r)] = {key(r), r};
  }
  std::sort(keyed.begin(), keyed.end());
  // each key's second row repeats it; the earliest of those is the answer
  int64_t first = -1;
  for (size_t k = 1; k < keyed.size(); ++k) {
    if (keyed[k].first != keyed[k - 1].first) continue;
    if (k >= 2 && keyed[k - 2].first == keyed[k].first) continue;  // its third row or later
    if (first < 0 || keyed[k].second < first) first = keyed[k].second;
  }
  return first;
}

// numpy's and pandas' missing time stamp (NaT)
constexpr int64_t kMissingStamp = INT64_MIN;

struct StampOrder {
  bool midnights = true;   // every stamp falls on a midnight
  bool increasing = true;  // each stamp later than the one before (missing ones aside)
};

inline StampOrder stamp_order(const int64_t* stamps, int64_t n, int64_t per_day) {
  StampOrder order;
  bool seen = false;
  int64_t last = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t s = stamps[i];
    if (s == kMissingStamp) {
      order.midnights = false;
      continue;
    }
    if (s % per_day != 0) order.midnights = false;
    if (seen && s <= last) order.increasing = false;
    seen = true;
    last = s;
  }
  return order;
}

}  // namespace corvel::kernels
