// Average ranks of the values of a cross-section.
//
//   average_ranks(x, n, scratch, ranks)
//       ranks[i] = the rank (from 1) of x[i] among the n values (none of them
//       NaN), ties sharing the mean of their positions (a whole or half
//       number); -0.0 and 0.0 tie; infinities are ordinary values.
//   sort_positions(x, n, scratch)
//       the positions 0..n-1 ordered by x (none NaN; equal values in some
//       order), left in scratch.sorted; average_ranks ranks from it, and a
//       caller ranking subsets of one set of values can sort once and rank
//       each subset from the one order (ranks_of_subset).
//   ranks_of_subset(x, sorted, n, slot, ranks)
//       with `sorted` the order of x[0..n) and slot[i] the place of x[i] in
//       a subset (-1 where x[i] is left out), ranks[slot[i]] = the average
//       rank of x[i] among the subset's values: what average_ranks gives
//       for the subset's values, without sorting them again.
//   ranks_detail::sort_by_float_keys(keyed, spare, counts, before)
//       positions keyed by their values rounded to float (order_key32, or
//       any keys that keep the order) sorted stably by `before`: the
//       keys' radix sort, then each run of equal keys by `before`; used
//       here and by the quantile cut of a rebalancing date.
//   The values are sorted by a least-significant-digit radix sort on their
//   bit patterns mapped to unsigned integers in the values' order: every
//   digit's counts taken in one pass, a digit on which all keys agree
//   skipped; first on the values rounded to float (rounding to nearest
//   keeps the order), then each run of equal keys by the values (by
//   insertion for a few, as such runs mostly are; a long run already in
//   order, mostly one value repeated, is left as it is, another by
//   std::stable_sort); std::sort below
//   kRadixMinimum values, where the radix passes cost more than they save.
//   Above kWideMinimum values the float keys are sorted by a prefix of at
//   most 24 bits of (key - smallest key), in two passes of 12-bit digits
//   instead of four of 8 (a larger key never gets a smaller prefix; the
//   values sharing a prefix are then a run ordered as above).  `scratch` is
//   reused between calls.
// Pure C++, header-only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvel::kernels {

struct KeyedValue {
  double value;
  int64_t index;
};

namespace ranks_detail {

// An unsigned key ordered as the double is (NaN aside; -0.0 sorts just
// before +0.0): the bits of a negative value inverted, the sign bit of any
// other set, without a branch (signs come in no order).
inline uint64_t order_key(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint64_t negative = uint64_t{0} - (bits >> 63);
  return bits ^ (negative | (uint64_t{1} << 63));
}

// Below this many values std::sort is the faster (measured on normal draws:
// about even at 700, the radix sort 1.2x faster at 1,000 and 2x at 3,000,
// std::sort 1.7x faster at 300).
inline constexpr size_t kRadixMinimum = 768;

// Runs of values of one float up to this long are sorted by insertion.
inline constexpr size_t kFewValues = 16;

struct KeyedPosition {
  uint64_t key;
  int64_t index;
};

struct KeyedPosition32 {
  uint32_t key;
  uint32_t index;
};

// An unsigned key ordered as the float is (-0.0 sorts just before +0.0).
inline uint32_t order_key32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits >> 31) != 0 ? ~bits : bits | (uint32_t{1} << 31);
}

// Sorts by key, stably (equal keys keep their order): least-significant-digit
// radix sort over `digits` digits of `digit_bits` bits each from the key's
// lowest bit (by default its bytes: eight for KeyedPosition, four for
// KeyedPosition32), the counts of all digits taken in one pass; a digit on
// which all keys agree moves nothing and is skipped.  The key's bits above
// the digits must be equal.  `tmp` and `counts` are scratch.
template <typename Keyed>
inline void radix_sort(std::vector<Keyed>& v, std::vector<Keyed>& tmp, std::vector<size_t>& counts,
                       int digit_bits = 8, int digits = static_cast<int>(sizeof(Keyed::key))) {
  const size_t n = v.size();
  const size_t buckets = size_t{1} << digit_bits;
  const auto mask = static_cast<decltype(Keyed::key)>(buckets - 1);
  tmp.resize(n);
  counts.assign(static_cast<size_t>(digits) * buckets, 0);
  for (size_t i = 0; i < n; ++i) {
    const auto k = v[i].key;
    for (int d = 0; d < digits; ++d) ++counts[d * buckets + ((k >> (digit_bits * d)) & mask)];
  }
  for (int d = 0; d < digits; ++d) {
    size_t* count = counts.data() + d * buckets;
    const int shift = digit_bits * d;
    if (count[(v[0].key >> shift) & mask] == n) continue;  // one bucket: nothing moves
    size_t offset = 0;
    for (size_t b = 0; b < buckets; ++b) {
      const size_t c = count[b];
      count[b] = offset;
      offset += c;
    }
    for (size_t i = 0; i < n; ++i) tmp[count[(v[i].key >> shift) & mask]++] = v[i];
    v.swap(tmp);
  }
}

// Float keys of more than this many values are sorted by a 24-bit prefix in
// two passes of 12 bits (measured on 5,000 normal draws and on returns: the
// two passes and the few runs they leave cost less than four passes of 8
// bits; at 1,000 values the four passes were the faster).
inline constexpr size_t kWideMinimum = 2048;
inline constexpr int kWideDigitBits = 12;

// The keys replaced by their prefix of at most 2 * kWideDigitBits bits of
// (key - smallest key): the keys' order kept, equal keys equal.
inline void to_prefixes(std::vector<KeyedPosition32>& keyed) {
  uint32_t lo = keyed[0].key, hi = lo;
  for (const KeyedPosition32& p : keyed) {
    lo = std::min(lo, p.key);
    hi = std::max(hi, p.key);
  }
  if (lo == hi) {
    for (KeyedPosition32& p : keyed) p.key = 0;
    return;
  }
  const int span_bits = 32 - __builtin_clz(hi - lo);
  const int shift = std::max(0, span_bits - 2 * kWideDigitBits);
  for (KeyedPosition32& p : keyed) p.key = (p.key - lo) >> shift;
}

// Sorts `keyed` (float keys and positions) by key: by a prefix of the keys
// (to_prefixes) in two passes of kWideDigitBits above kWideMinimum values, by
// the keys' bytes below; then puts each run of equal keys in the order
// `before(position, position)` gives, stably: by insertion up to kFewValues
// values, a longer run left as it is when already in order (mostly one value
// repeated, such as the zero return of every stock that did not trade), else
// by std::stable_sort.  With `before` a strict weak order that no key
// contradicts (a smaller key never belongs after a larger one), the result is
// the positions stably sorted by `before`.
template <typename Before>
inline void sort_by_float_keys(std::vector<KeyedPosition32>& keyed,
                               std::vector<KeyedPosition32>& spare, std::vector<size_t>& counts,
                               Before before) {
  if (keyed.size() > kWideMinimum) {
    to_prefixes(keyed);
    radix_sort(keyed, spare, counts, kWideDigitBits, 2);
  } else {
    radix_sort(keyed, spare, counts);
  }
  auto earlier = [&before](const KeyedPosition32& p, const KeyedPosition32& q) {
    return before(p.index, q.index);
  };
  for (size_t a = 0, b = 0; a < keyed.size(); a = b) {
    for (b = a + 1; b < keyed.size() && keyed[b].key == keyed[a].key;) ++b;
    if (b - a < 2) continue;
    if (b - a > kFewValues) {
      size_t i = a + 1;
      while (i < b && !earlier(keyed[i], keyed[i - 1])) ++i;
      if (i == b) continue;
      std::stable_sort(keyed.begin() + static_cast<std::ptrdiff_t>(a),
                       keyed.begin() + static_cast<std::ptrdiff_t>(b), earlier);
      continue;
    }
    for (size_t i = a + 1; i < b; ++i) {
      const KeyedPosition32 p = keyed[i];
      size_t j = i;
      for (; j > a && earlier(p, keyed[j - 1]); --j) keyed[j] = keyed[j - 1];
      keyed[j] = p;
    }
  }
}

}  // namespace ranks_detail

// Scratch of average_ranks, reused between calls.
struct RankScratch {
  std::vector<KeyedValue> order;
  std::vector<ranks_detail::KeyedPosition> keyed, spare;
  std::vector<ranks_detail::KeyedPosition32> keyed32, spare32;
  std::vector<int64_t> sorted;
  std::vector<size_t> counts;
};

inline void sort_positions(const double* x, int64_t n, RankScratch& scratch) {
  std::vector<int64_t>& sorted = scratch.sorted;
  sorted.resize(static_cast<size_t>(n));
  if (static_cast<size_t>(n) < ranks_detail::kRadixMinimum) {
    std::vector<KeyedValue>& order = scratch.order;
    order.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) order[i] = {x[i], i};
    std::sort(order.begin(), order.end(),
              [](const KeyedValue& a, const KeyedValue& b) { return a.value < b.value; });
    for (int64_t i = 0; i < n; ++i) sorted[i] = order[i].index;
    return;
  }
  if (n <= static_cast<int64_t>(UINT32_MAX)) {
    // Sorted by the values rounded to float (rounding keeps the order, ties
    // aside), then each run of equal keys by the values themselves: half
    // the passes over half the bytes.
    auto& keyed = scratch.keyed32;
    keyed.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      keyed[i] = {ranks_detail::order_key32(static_cast<float>(x[i])), static_cast<uint32_t>(i)};
    }
    ranks_detail::sort_by_float_keys(keyed, scratch.spare32, scratch.counts,
                                     [x](uint32_t p, uint32_t q) { return x[p] < x[q]; });
    for (int64_t i = 0; i < n; ++i) sorted[i] = keyed[i].index;
    return;
  }
  auto& keyed = scratch.keyed;
  keyed.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) keyed[i] = {ranks_detail::order_key(x[i]), i};
  ranks_detail::radix_sort(keyed, scratch.spare, scratch.counts);
  for (int64_t i = 0; i < n; ++i) sorted[i] = keyed[i].index;
}

inline void average_ranks(const double* x, int64_t n, RankScratch& scratch, double* ranks) {
  sort_positions(x, n, scratch);
  const int64_t* order = scratch.sorted.data();
  int64_t i = 0;
  while (i < n) {
    const double v = x[order[i]];
    int64_t j = i + 1;
    while (j < n && x[order[j]] == v) ++j;
    const double r = 0.5 * static_cast<double>(i + 1 + j);  // mean of i+1 .. j
    for (int64_t k = i; k < j; ++k) ranks[order[k]] = r;
    i = j;
  }
}

inline void ranks_of_subset(const double* x, const int64_t* sorted, int64_t n, const int64_t* slot,
                            double* ranks) {
  int64_t a = 0, i = 0;  // a walks the whole order, i counts the subset's values passed
  while (a < n) {
    const double v = x[sorted[a]];
    int64_t b = a, kept = 0;
    for (; b < n && x[sorted[b]] == v; ++b) kept += slot[sorted[b]] >= 0 ? 1 : 0;
    const int64_t j = i + kept;
    const double r = 0.5 * static_cast<double>(i + 1 + j);  // mean of i+1 .. j
    for (int64_t k = a; k < b; ++k) {
      if (slot[sorted[k]] >= 0) ranks[slot[sorted[k]]] = r;
    }
    i = j;
    a = b;
  }
}

}  // namespace corvel::kernels
