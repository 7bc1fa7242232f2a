// Average ranks of the values of a cross-section.
//
//   average_ranks(x, n, scratch, ranks)
//       ranks[i] = the rank (from 1) of x[i] among the n values (none of them
//       NaN), ties sharing the mean of their positions (a whole or half
//       number); -0.0 and 0.0 tie; infinities are ordinary values.
//       The values are sorted by a least-significant-digit radix sort on
//       their bit patterns mapped to unsigned integers in the values' order
//       (std::sort below kRadixMinimum values, where the radix passes
//       cost more than they save); `scratch` is reused between calls.
// Pure C++, header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvel::kernels {

struct KeyedValue {
  double value;
  int64_t index;
};

namespace ranks_detail {

// An unsigned key ordered as the double is (-0.0 sorts just before +0.0).
inline uint64_t order_key(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// Below this many values std::sort is the faster (measured on normal draws:
// about even at 700, the radix sort 1.2x faster at 1,000 and 2x at 3,000,
// std::sort 1.7x faster at 300).
inline constexpr size_t kRadixMinimum = 768;

// Sorts by value: least-significant-digit radix sort over the key's eight
// bytes (a byte on which all keys agree costs one counting pass), or
// std::sort for short inputs. `tmp` is scratch.
inline void sort_by_value(std::vector<KeyedValue>& v, std::vector<KeyedValue>& tmp) {
  const size_t n = v.size();
  if (n < kRadixMinimum) {
    std::sort(v.begin(), v.end(),
              [](const KeyedValue& a, const KeyedValue& b) { return a.value < b.value; });
    return;
  }
  tmp.resize(n);
  std::vector<uint64_t> keys(n), keys_tmp(n);
  for (size_t i = 0; i < n; ++i) keys[i] = order_key(v[i].value);
  for (int shift = 0; shift < 64; shift += 8) {
    size_t count[257] = {0};
    for (size_t i = 0; i < n; ++i) ++count[((keys[i] >> shift) & 0xFF) + 1];
    if (count[((keys[0] >> shift) & 0xFF) + 1] == n) continue;  // one bucket: nothing moves
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (size_t i = 0; i < n; ++i) {
      const size_t dst = count[(keys[i] >> shift) & 0xFF]++;
      keys_tmp[dst] = keys[i];
      tmp[dst] = v[i];
    }
    keys.swap(keys_tmp);
    v.swap(tmp);
  }
}

}  // namespace ranks_detail

// Scratch of average_ranks, reused between calls.
struct RankScratch {
  std::vector<KeyedValue> order, spare;
};

inline void average_ranks(const double* x, int64_t n, RankScratch& scratch, double* ranks) {
  std::vector<KeyedValue>& order = scratch.order;
  order.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) order[i] = {x[i], i};
  ranks_detail::sort_by_value(order, scratch.spare);
  int64_t i = 0;
  while (i < n) {
    int64_t j = i + 1;
    while (j < n && order[j].value == order[i].value) ++j;
    const double r = 0.5 * static_cast<double>(i + 1 + j);  // mean of i+1 .. j
    for (int64_t k = i; k < j; ++k) ranks[order[k].index] = r;
    i = j;
  }
}

}  // namespace corvel::kernels
