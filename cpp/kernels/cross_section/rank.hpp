// Ranking one cross-section: percentile ranks, top/bottom flags and
// equal-frequency bucket labels.
//
// Missing values (NaN) take no part and stay missing; infinities are ordinary
// numbers here (+inf ranks highest).  The results follow pandas' row ranking
// (`DataFrame.rank(axis=1, pct=True)`) and quantile cut (`pandas.qcut`) to
// the last bit, so that a frame ranked here and one ranked by pandas agree.
#pragma once

#include "kernels/common/ranks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvel::kernels {

enum class TieMethod { kAverage, kMin, kMax, kFirst, kDense };

// The non-missing cells of a row, sorted by value (descending when asked),
// ties in column order, with the groups of two or more cells of one value
// listed.
//
// Each value is keyed by its bit pattern mapped to an unsigned integer in the
// values' order (ranks_detail::order_key; -0.0 taken as 0.0, so that the two
// zeros tie, as they compare equal); equal keys are equal values.  A cell is
// sorted as one 64-bit word: a prefix of its key above its column, the prefix
// being (key - smallest key) shifted right until it fits in at most three
// digits of 4 to 11 bits (about as many buckets per digit as cells), or in two
// digits of 12 bits for rows of more than 2,048 cells (measured on rows of
// 2,500 and 5,000 cells: the two passes sort faster than three of 11 bits, the
// ties they leave costing less than the third pass; on rows of 1,000 cells two
// passes were the slower), which keeps the keys' order (a larger key never
// gets a smaller prefix) and equal keys equal.  The words are sorted by their
// prefix with a least-significant-digit radix sort, a stable pass per digit
// (skipped when every cell has the same digit), from column order: cells of
// equal prefix stay in column order.
//
// build() finds the row's count and smallest and largest values first (a
// vector pass, which also marks the missing cells), so that one more pass
// over the row, two cells at a time in vectors, then makes the keys, the
// words and the digits' counts together; the radix passes follow.
// settle() finishes the order: one pass over the sorted words (in which the
// caller may write each position's result) gathers, without branching, the
// positions whose prefix is the one before; only the runs of equal prefix
// they make are then walked.  A run whose keys are one is a group; one whose
// keys differ (values closer together than the prefix tells apart) is sorted
// by key: two cells by one comparison, up to 16 by insertion over their keys
// read once into a small table, more the same way as the row over their own
// span; column order is kept among equal keys.  The runs so reordered are
// listed, for a caller that wrote results in the first pass to write them
// again.  The result is the order of a comparison sort by (value, column).
class SortedRow {
 public:
  // keys[j]: the key of column j (set for the non-missing columns).
  std::vector<uint64_t> keys;

  // Sorted positions begin .. end - 1.
  struct Span {
    int64_t begin, end;
  };
  // After settle(): the groups of two or more cells of one value, in sorted
  // order (every other cell is alone with its value), and the spans whose
  // cells settle() reordered after visiting them.
  std::vector<Span> ties;
  std::vector<Span> resorted;

  // The number of non-missing cells.
  int64_t size() const { return m_; }
  // The column of the cell at sorted position p (in the final order once
  // settle() has run).
  int64_t column(int64_t p) const { return static_cast<int64_t>(words_[p] & column_mask_); }

  // Sorts the n cells of `row` (by prefix: settle() finishes the order).  With `missing`,
  // missing[j] is set to NaN for every missing cell j and to something else for the others;
  // `missing` may be `row` itself (each cell is read before its slot is written).
  void build(const double* row, int64_t n, bool descending, double* missing = nullptr) {
    m_ = 0;
    order_ = Order::kExact;
    if (n <= 0) return;
    column_bits_ = 1;
    while (column_bits_ < 63 && (uint64_t{1} << column_bits_) < static_cast<uint64_t>(n)) {
      ++column_bits_;
    }
    column_mask_ = (uint64_t{1} << column_bits_) - 1;
    keys.resize(static_cast<size_t>(n));
    words_.resize(static_cast<size_t>(n));
    spare_.resize(static_cast<size_t>(n));
    double low, high;
    const int64_t m = missing != nullptr ? present_range<true>(row, n, low, high, missing)
                                         : present_range<false>(row, n, low, high, missing);
    m_ = m;
    if (m == 0) return;
    // + 0.0 turns -0.0 into 0.0 and changes nothing else.
    const uint64_t lo = ranks_detail::order_key((descending ? -high : low) + 0.0);
    const uint64_t hi = ranks_detail::order_key((descending ? -low : high) + 0.0);
    if (m <= kFewCells || lo == hi) {
      // words: columns under a zero prefix, all tied when lo == hi
      words_of_columns(row, n, descending);
      if (m < 2 || lo == hi) return;
      sort_words(words_.data(), spare_.data(), m, lo, hi, 0);
      order_ = Order::kKeys;
      return;
    }
    const Digits dg = digits_for(m, lo, hi);
    if (counts_.empty()) counts_.resize(1);
    std::vector<uint32_t>& counts = counts_[0];
    counts.assign(dg.buckets * static_cast<size_t>(dg.count), 0u);
    switch (dg.count) {
      case 1: words_and_counts<1>(row, n, descending, lo, dg, counts.data()); break;
      case 2: words_and_counts<2>(row, n, descending, lo, dg, counts.data()); break;
      default: words_and_counts<3>(row, n, descending, lo, dg, counts.data()); break;
    }
    radix_passes(words_.data(), spare_.data(), m, dg, counts.data());
    order_ = dg.shift == 0 ? Order::kExact : Order::kPrefix;
  }

  // Finishes the order build() began and lists `ties` and `resorted`.
  // visit(p) is called for every position p in turn first, while the runs
  // of equal prefix are found (a caller may write each position's result in
  // that pass); the cells of the runs whose keys differ are then sorted, and
  // their spans listed in `resorted`.  The runs are found from the positions
  // whose prefix is the one before, gathered without branching (most cells
  // are alone), so that only the runs are walked one by one.
  template <class Visit>
  void settle(Visit visit) {
    ties.clear();
    resorted.clear();
    const int64_t m = m_;
    if (order_ == Order::kKeys) {
      for (int64_t p = 0; p < m; ++p) visit(p);
      tie_keys(0, m);
      return;
    }
    follows_.resize(static_cast<size_t>(m));
    int64_t* f = follows_.data();
    uint64_t* w = words_.data();
    const int cb = column_bits_;
    int64_t count = 0;
    if (m > 0) visit(0);
    for (int64_t p = 1; p < m; ++p) {
      visit(p);
      f[count] = p;
      count += ((w[p] ^ w[p - 1]) >> cb) == 0 ? 1 : 0;
    }
    const uint64_t* k = keys.data();
    int64_t a = 0;
    while (a < count) {
      int64_t b = a + 1;
      while (b < count && f[b] == f[b - 1] + 1) ++b;
      const int64_t i = f[a] - 1, j = f[b - 1] + 1;  // the run: positions i .. j - 1
      a = b;
      if (order_ == Order::kExact) {
        ties.push_back({i, j});
        continue;
      }
      if (j - i <= kFewCells) {
        settle_few(i, j);
        continue;
      }
      uint64_t l = k[w[i] & column_mask_], h = l;
      for (int64_t p = i + 1; p < j; ++p) {
        const uint64_t key = k[w[p] & column_mask_];
        l = std::min(l, key);
        h = std::max(h, key);
      }
      if (l == h) {
        ties.push_back({i, j});
      } else {
        sort_words(w + i, spare_.data() + i, j - i, l, h, 1);
        resorted.push_back({i, j});
        tie_keys(i, j);
      }
    }
  }

 private:
  // How the sorted words relate to the keys: equal prefixes are equal keys
  // (kExact), runs of equal prefix may hold several keys (kPrefix), or the
  // words are in key order with no prefix (kKeys).
  enum class Order { kExact, kPrefix, kKeys };

  struct Digits {
    int bits;        // per digit
    int count;       // digits
    int shift;       // the prefix is (key - lo) >> shift
    size_t buckets;  // 2**bits
  };

  static constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

  std::vector<uint64_t> words_;
  std::vector<uint64_t> spare_;
  std::vector<std::vector<uint32_t>> counts_;  // digit counters by depth
  std::vector<int64_t> follows_;               // positions whose prefix is the previous one's
  int64_t m_ = 0;
  int column_bits_ = 1;
  uint64_t column_mask_ = 1;
  Order order_ = Order::kExact;

  static constexpr int64_t kFewCells = 16;  // insertion sort up to this many
  static constexpr int kMaxDigitBits = 12;
  static constexpr int kMaxDigits = 3;
  // Rows of more than 2**11 cells take digits of 12 bits, two of them.
  static constexpr int kWideDigitBits = 12;
  static constexpr int kWideDigits = 2;

  // The number of non-missing values of row[0 .. n) and the smallest and
  // largest of them (when there are any); with Mark, the missing cells
  // marked in `missing` (NaN there, the value elsewhere).
  template <bool Mark>
  static int64_t present_range(const double* row, int64_t n, double& low, double& high,
                               double* missing) {
    int64_t j = 0, m = 0;
    low = std::numeric_limits<double>::infinity();
    high = -low;
#if defined(__SSE2__)
    // min(x, acc) and max(x, acc) give acc when x is NaN.
    __m128d l0 = _mm_set1_pd(low), l1 = l0, h0 = _mm_set1_pd(high), h1 = h0;
    __m128i c0 = _mm_setzero_si128(), c1 = c0;
    for (; j + 4 <= n; j += 4) {
      const __m128d a = _mm_loadu_pd(row + j), b = _mm_loadu_pd(row + j + 2);
      l0 = _mm_min_pd(a, l0);
      l1 = _mm_min_pd(b, l1);
      h0 = _mm_max_pd(a, h0);
      h1 = _mm_max_pd(b, h1);
      const __m128d pa = _mm_cmpord_pd(a, a), pb = _mm_cmpord_pd(b, b);
      c0 = _mm_sub_epi64(c0, _mm_castpd_si128(pa));
      c1 = _mm_sub_epi64(c1, _mm_castpd_si128(pb));
      if (Mark) {
        const __m128d nan = _mm_set1_pd(kMissing);
        _mm_storeu_pd(missing + j, _mm_or_pd(_mm_and_pd(pa, a), _mm_andnot_pd(pa, nan)));
        _mm_storeu_pd(missing + j + 2, _mm_or_pd(_mm_and_pd(pb, b), _mm_andnot_pd(pb, nan)));
      }
    }
    double l[2], h[2];
    int64_t c[2];
    _mm_storeu_pd(l, _mm_min_pd(l0, l1));
    _mm_storeu_pd(h, _mm_max_pd(h0, h1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c), _mm_add_epi64(c0, c1));
    low = std::min(l[0], l[1]);
    high = std::max(h[0], h[1]);
    m = c[0] + c[1];
#endif
    for (; j < n; ++j) {
      const double v = row[j];
      if (Mark) missing[j] = std::isnan(v) ? kMissing : v;
      if (std::isnan(v)) continue;
      ++m;
      low = std::min(low, v);
      high = std::max(high, v);
    }
    return m;
  }

  // The keys, and the words of the non-missing columns in column order (no
  // prefix).
  void words_of_columns(const double* row, int64_t n, bool descending) {
    uint64_t* k = keys.data();
    uint64_t* w = words_.data();
    int64_t m = 0;
    for (int64_t j = 0; j < n; ++j) {
      const double v = row[j];
      k[j] = ranks_detail::order_key((descending ? -v : v) + 0.0);
      w[m] = static_cast<uint64_t>(j);
      const bool present = !std::isnan(v);
      m += present ? 1 : 0;
    }
  }

  // The digits that sort m keys from lo to hi (lo < hi).
  Digits digits_for(int64_t m, uint64_t lo, uint64_t hi) const {
    const int span_bits = 64 - __builtin_clzll(hi - lo);
    int bits = 4;
    while (bits < kMaxDigitBits && (int64_t{1} << bits) < m) ++bits;
    const int max_digits = bits >= kWideDigitBits ? kWideDigits : kMaxDigits;
    const int prefix_bits = std::min({span_bits, max_digits * bits, 64 - column_bits_});
    Digits d;
    d.bits = bits;
    d.count = (prefix_bits + bits - 1) / bits;
    d.shift = span_bits - prefix_bits;
    d.buckets = size_t{1} << bits;
    return d;
  }

  // One pass over the row: the keys, the words of the non-missing columns
  // (each under its prefix (key - lo) >> shift, in column order) and the
  // counts of the prefixes' digits (one table per digit).  A missing cell's
  // word is overwritten by the next one's and its digits counted zero times.
  template <int Count>
  void words_and_counts(const double* row, int64_t n, bool descending, uint64_t lo,
                        const Digits& dg, uint32_t* counts) {
    uint64_t* k = keys.data();
    uint64_t* w = words_.data();
    const int cb = column_bits_;
    const int shift = dg.shift;
    const int bits = dg.bits;
    const size_t buckets = dg.buckets;
    const uint64_t digit_mask = buckets - 1;
    int64_t m = 0;
    int64_t j = 0;
    auto place = [&](uint64_t prefix, uint64_t word, uint32_t one) {
      w[m] = word;
      m += one;
      for (int d = 0; d < Count; ++d) {
        counts[d * buckets + ((prefix >> (d * bits)) & digit_mask)] += one;
      }
    };
#if defined(__SSE2__) && defined(__x86_64__)
    // Two cells at a time: the keys, prefixes and words in vectors, the
    // words placed and their digits counted one by one.
    const __m128d flip = _mm_set1_pd(descending ? -0.0 : 0.0);
    const __m128d zero = _mm_setzero_pd();
    const __m128i top = _mm_set1_epi64x(std::numeric_limits<int64_t>::min());
    const __m128i low_key = _mm_set1_epi64x(static_cast<int64_t>(lo));
    const __m128i to_prefix = _mm_cvtsi32_si128(shift);
    const __m128i to_word = _mm_cvtsi32_si128(cb);
    const __m128i two = _mm_set1_epi64x(2);
    __m128i columns = _mm_set_epi64x(1, 0);
    for (; j + 2 <= n; j += 2) {
      const __m128d v = _mm_loadu_pd(row + j);
      // -v is v with its sign bit flipped; + 0.0 turns -0.0 into 0.0.
      const __m128i bits_of = _mm_castpd_si128(_mm_add_pd(_mm_xor_pd(v, flip), zero));
      const __m128i negative =
          _mm_shuffle_epi32(_mm_srai_epi32(bits_of, 31), _MM_SHUFFLE(3, 3, 1, 1));
      const __m128i key = _mm_xor_si128(bits_of, _mm_or_si128(negative, top));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(k + j), key);
      const __m128i prefix = _mm_srl_epi64(_mm_sub_epi64(key, low_key), to_prefix);
      const __m128i word = _mm_or_si128(_mm_sll_epi64(prefix, to_word), columns);
      columns = _mm_add_epi64(columns, two);
      const int present = _mm_movemask_pd(_mm_cmpord_pd(v, v));
      place(static_cast<uint64_t>(_mm_cvtsi128_si64(prefix)),
            static_cast<uint64_t>(_mm_cvtsi128_si64(word)), static_cast<uint32_t>(present & 1));
      place(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(prefix, prefix))),
            static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(word, word))),
            static_cast<uint32_t>(present >> 1));
    }
#endif
    for (; j < n; ++j) {
      const double v = row[j];
      const uint64_t key = ranks_detail::order_key((descending ? -v : v) + 0.0);
      k[j] = key;
      const uint64_t prefix = (key - lo) >> shift;
      place(prefix, (prefix << cb) | static_cast<uint64_t>(j), std::isnan(v) ? 0u : 1u);
    }
  }

  // The stable passes of the radix sort of the m words at `w` (prefixes above
  // the columns, digit counts in `counts`), with `scratch` (m words); the
  // result in `w`.
  void radix_passes(uint64_t* w, uint64_t* scratch, int64_t m, const Digits& dg,
                    uint32_t* counts) const {
    const uint64_t digit_mask = dg.buckets - 1;
    uint64_t* src = w;
    uint64_t* dst = scratch;
    // Which digits sort anything (not all cells alike), and their counts
    // turned into starting places, the tables side by side in one loop.
    bool pass[kMaxDigits];
    uint32_t* tables[kMaxDigits];
    int passes = 0;
    for (int d = 0; d < dg.count; ++d) {
      uint32_t* start = counts + d * dg.buckets;
      pass[d] =
          start[(w[0] >> (column_bits_ + d * dg.bits)) & digit_mask] != static_cast<uint32_t>(m);
      if (pass[d]) tables[passes++] = start;
    }
    if (passes == 2) {
      uint32_t* a = tables[0];
      uint32_t* b = tables[1];
      uint32_t sa = 0, sb = 0;
      for (size_t k = 0; k < dg.buckets; ++k) {
        const uint32_t ca = a[k], cb = b[k];
        a[k] = sa;
        b[k] = sb;
        sa += ca;
        sb += cb;
      }
    } else {
      for (int t = 0; t < passes; ++t) {
        uint32_t* start = tables[t];
        uint32_t sum = 0;
        for (size_t k = 0; k < dg.buckets; ++k) {
          const uint32_t count = start[k];
          start[k] = sum;
          sum += count;
        }
      }
    }
    for (int d = 0; d < dg.count; ++d) {
      if (!pass[d]) continue;
      uint32_t* start = counts + d * dg.buckets;
      const int at = column_bits_ + d * dg.bits;
      for (int64_t i = 0; i < m; ++i) {
        const uint64_t x = src[i];
        dst[start[(x >> at) & digit_mask]++] = x;
      }
      std::swap(src, dst);
    }
    if (src != w) std::memcpy(w, src, static_cast<size_t>(m) * sizeof(uint64_t));
  }

  // A short run of equal prefix, positions [i, j) (at most kFewCells): its
  // keys read once, the run sorted by them by insertion (stable) unless they
  // are one, and its groups listed in `ties`.
  void settle_few(int64_t i, int64_t j) {
    const uint64_t* k = keys.data();
    uint64_t* a = words_.data() + i;
    const int64_t count = j - i;
    if (count == 2) {  // the most common run
      const uint64_t k0 = k[a[0] & column_mask_], k1 = k[a[1] & column_mask_];
      if (k0 == k1) {
        ties.push_back({i, j});
      } else if (k0 > k1) {
        std::swap(a[0], a[1]);
        resorted.push_back({i, j});
      }
      return;
    }
    uint64_t run_keys[kFewCells];
    bool one = true;
    for (int64_t p = 0; p < count; ++p) {
      run_keys[p] = k[a[p] & column_mask_];
      one = one && run_keys[p] == run_keys[0];
    }
    if (one) {
      ties.push_back({i, j});
      return;
    }
    resorted.push_back({i, j});
    for (int64_t p = 1; p < count; ++p) {
      const uint64_t x = a[p], kx = run_keys[p];
      int64_t q = p;
      while (q > 0 && run_keys[q - 1] > kx) {
        a[q] = a[q - 1];
        run_keys[q] = run_keys[q - 1];
        --q;
      }
      a[q] = x;
      run_keys[q] = kx;
    }
    int64_t b = 0;
    while (b < count) {
      int64_t e = b + 1;
      while (e < count && run_keys[e] == run_keys[b]) ++e;
      if (e - b > 1) ties.push_back({i + b, i + e});
      b = e;
    }
  }

  // Lists in `ties` the groups of equal keys among the positions [i, j),
  // which are in key order.
  void tie_keys(int64_t i, int64_t j) {
    const uint64_t* k = keys.data();
    const uint64_t* w = words_.data();
    while (i < j) {
      const uint64_t key = k[w[i] & column_mask_];
      int64_t e = i + 1;
      while (e < j && k[w[e] & column_mask_] == key) ++e;
      if (e - i > 1) ties.push_back({i, e});
      i = e;
    }
  }

  // Stable insertion sort of the words at `a` (prefixes equal) by key.
  void insertion_sort(uint64_t* a, int64_t m) const {
    const uint64_t* k = keys.data();
    for (int64_t i = 1; i < m; ++i) {
      const uint64_t x = a[i];
      const uint64_t kx = k[x & column_mask_];
      int64_t j = i;
      while (j > 0 && k[a[j - 1] & column_mask_] > kx) {
        a[j] = a[j - 1];
        --j;
      }
      a[j] = x;
    }
  }

  // Sorts the m words at `w` (columns in their low bits, in column order;
  // keys from lo to hi, lo < hi) by (key, column) into `w`, with `scratch`
  // (m words) and the counters of `depth`.
  void sort_words(uint64_t* w, uint64_t* scratch, int64_t m, uint64_t lo, uint64_t hi,
                  size_t depth) {
    const uint64_t* k = keys.data();
    const uint64_t mask = column_mask_;
    if (m <= kFewCells) {
      for (int64_t i = 0; i < m; ++i) w[i] &= mask;
      insertion_sort(w, m);
      return;
    }
    const Digits dg = digits_for(m, lo, hi);
    if (counts_.size() <= depth) counts_.resize(depth + 1);
    std::vector<uint32_t>& counts = counts_[depth];
    counts.assign(dg.buckets * static_cast<size_t>(dg.count), 0u);
    uint32_t* c = counts.data();
    switch (dg.count) {
      case 1: count_digits<1>(w, m, lo, dg, c); break;
      case 2: count_digits<2>(w, m, lo, dg, c); break;
      default: count_digits<3>(w, m, lo, dg, c); break;
    }
    radix_passes(w, scratch, m, dg, c);
    if (dg.shift == 0) return;
    // Runs of equal prefix whose keys differ.
    const int cb = column_bits_;
    int64_t i = 0;
    while (i < m) {
      const uint64_t prefix = w[i] >> cb;
      int64_t j = i + 1;
      while (j < m && (w[j] >> cb) == prefix) ++j;
      if (j - i > 1) {
        uint64_t l = k[w[i] & mask], h = l;
        for (int64_t p = i + 1; p < j; ++p) {
          const uint64_t key = k[w[p] & mask];
          l = std::min(l, key);
          h = std::max(h, key);
        }
        if (l != h) sort_words(w + i, scratch + i, j - i, l, h, depth + 1);
      }
      i = j;
    }
  }

  // The words of the m columns at `w`: each column under its prefix
  // ((key - lo) >> shift), with the counts of the prefixes' digits in
  // `counts` (one table of 2**bits per digit).
  template <int Count>
  void count_digits(uint64_t* w, int64_t m, uint64_t lo, const Digits& dg, uint32_t* counts) const {
    const uint64_t* k = keys.data();
    const uint64_t mask = column_mask_;
    const int cb = column_bits_;
    const uint64_t digit_mask = dg.buckets - 1;
    for (int64_t i = 0; i < m; ++i) {
      const uint64_t col = w[i] & mask;
      const uint64_t prefix = (k[col] - lo) >> dg.shift;
      w[i] = (prefix << cb) | col;
      for (int d = 0; d < Count; ++d) {
        ++counts[d * dg.buckets + ((prefix >> (d * dg.bits)) & digit_mask)];
      }
    }
  }
};

// Percentile ranks of one row: each rank divided by the number of
// non-missing cells (by the number of distinct values for kDense).
//
// The percentiles k / m of a row of m cells are worked out once for every k
// (a loop of divisions the compiler runs two or more at a time) and kept
// while the next rows have as many cells, as they mostly do: a cell alone in
// its group takes its percentile from that table, the same quotient as
// dividing its rank there.
struct RankRow {
  TieMethod method = TieMethod::kAverage;
  bool ascending = true;
  bool pct = true;
  SortedRow sorted;

  void operator()(int64_t, const double* const* in, int64_t n, double* out) {
    // The missing cells come out NaN; every other one is written below.
    sorted.build(in[0], n, !ascending, out);
    const int64_t m = sorted.size();
    if (m == 0) return;
    const std::vector<SortedRow::Span>& ties = sorted.ties;
    if (method == TieMethod::kDense) {
      sorted.settle([](int64_t) {});
      // The rank of a group is its number; divided by the number of groups
      // when asked.
      int64_t tied = 0;
      for (const SortedRow::Span& t : ties) tied += t.end - t.begin - 1;
      const double groups = static_cast<double>(m - tied);
      int64_t g = 0, p = 0;
      auto put = [&](int64_t at, int64_t number) {
        const double r = static_cast<double>(number);
        out[sorted.column(at)] = pct ? r / groups : r;
      };
      for (const SortedRow::Span& t : ties) {
        for (; p < t.begin; ++p) put(p, ++g);
        ++g;
        for (; p < t.end; ++p) put(p, g);
      }
      for (; p < m; ++p) put(p, ++g);
      return;
    }
    const double denom = static_cast<double>(m);
    // fraction[p]: rank p + 1 divided by m (divided or not, as asked).
    const double* fraction = percentiles(m, pct);
    // A cell alone takes rank p + 1 by every method, and so does every cell
    // by kFirst (ties are in column order): written as the order is settled,
    // again where it changed, and the groups then written over.
    sorted.settle([&](int64_t p) { out[sorted.column(p)] = fraction[p]; });
    for (const SortedRow::Span& s : sorted.resorted) {
      for (int64_t p = s.begin; p < s.end; ++p) out[sorted.column(p)] = fraction[p];
    }
    if (method == TieMethod::kFirst) return;
    for (const SortedRow::Span& t : ties) {
      const int64_t i = t.begin, j = t.end - 1;
      double r;
      switch (method) {
        case TieMethod::kAverage: {
          // The sum of the ranks i + 1 .. j + 1, exact as a double
          // (m < 2**26 keeps it below 2**53); a longer row adds them up
          // one by one, which is as exact while the sum stays below 2**53.
          double sum_ranks = 0.0;
          if (m < (int64_t{1} << 26)) {
            sum_ranks = static_cast<double>((i + j + 2) * (j - i + 1) / 2);
          } else {
            for (int64_t p = i; p <= j; ++p) sum_ranks += static_cast<double>(p + 1);
          }
          r = sum_ranks / static_cast<double>(j - i + 1);
          if (pct) r /= denom;
          break;
        }
        case TieMethod::kMin: r = fraction[i]; break;
        default: r = fraction[j]; break;
      }
      for (int64_t p = i; p <= j; ++p) out[sorted.column(p)] = r;
    }
  }

 private:
  std::vector<double> ranks_;      // 1, 2, 3, ...
  std::vector<double> fractions_;  // ranks_[k] / fractions_of_
  int64_t fractions_of_ = 0;

  // The ranks 1 .. m, divided by m when `divide`.
  const double* percentiles(int64_t m, bool divide) {
    const size_t count = static_cast<size_t>(m);
    if (ranks_.size() < count) {
      const size_t had = ranks_.size();
      ranks_.resize(count);
      for (size_t k = had; k < count; ++k) ranks_[k] = static_cast<double>(k + 1);
    }
    if (!divide) return ranks_.data();
    if (fractions_of_ != m) {
      fractions_.resize(count);
      const double denom = static_cast<double>(m);
      const double* r = ranks_.data();
      double* f = fractions_.data();
      for (size_t k = 0; k < count; ++k) f[k] = r[k] / denom;
      fractions_of_ = m;
    }
    return fractions_.data();
  }
};

// 1 for the cells ranked within `threshold` (ranks by order of appearance
// among ties, as percentiles when `pct`), 0 for all others including
// missing ones.  `from_top` ranks the largest value first.
struct FlagRow {
  double threshold = 50.0;
  bool pct = false;
  bool from_top = true;
  SortedRow sorted;

  void operator()(int64_t, const double* const* in, int64_t n, int64_t* out) {
    for (int64_t j = 0; j < n; ++j) out[j] = 0;
    sorted.build(in[0], n, from_top);
    sorted.settle([](int64_t) {});
    const int64_t m = sorted.size();
    const double denom = static_cast<double>(m);
    // The ranks grow with the position: past the first one above the
    // threshold (or with no threshold to meet) none is within it.
    for (int64_t p = 0; p < m; ++p) {
      double r = static_cast<double>(p + 1);
      if (pct) r /= denom;
      if (!(r <= threshold)) break;
      out[sorted.column(p)] = 1;
    }
  }
};

// The quantile levels pandas' qcut uses for `bins` buckets: k / bins, each
// rounded up to the next double when not exactly representable.
inline std::vector<double> qcut_levels(int64_t bins) {
  std::vector<double> q(static_cast<size_t>(bins + 1));
  const double step = 1.0 / static_cast<double>(bins);
  for (int64_t k = 0; k <= bins; ++k) q[k] = static_cast<double>(k) * step;
  q[bins] = 1.0;
  for (int64_t k = 0; k <= bins; ++k) {
    if (static_cast<double>(bins) * q[k] != static_cast<double>(k))
      q[k] = std::nextafter(q[k], 1.0);
  }
  return q;
}

// Linear-interpolation quantile of sorted values, computed operation for
// operation as numpy's default method so that bucket edges agree exactly.
inline double sorted_quantile(const std::vector<double>& s, double q) {
  const int64_t n = static_cast<int64_t>(s.size());
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double virt = static_cast<double>(n - 1) * q;
  double prev = std::floor(virt);
  int64_t lo, hi;
  if (virt >= static_cast<double>(n - 1)) {
    prev = -1.0;
    lo = hi = n - 1;
  } else if (virt < 0.0) {
    prev = 0.0;
    lo = hi = 0;
  } else {
    lo = static_cast<int64_t>(prev);
    hi = lo + 1;
  }
  const double t = virt - prev;
  const double a = s[lo], b = s[hi];
  const double diff = b - a;
  if (t >= 0.5) return b - diff * (1.0 - t);
  return a + diff * t;
}

// numpy's ordering for sorting and searching floats: NaN after everything.
inline bool nan_last_less(double a, double b) { return a < b || (b != b && a == a); }

// Equal-frequency bucket labels of one row, as pandas.qcut(row, bins, labels)
// gives them: edges at the row's quantiles k / bins, buckets closed on the
// right with the lowest edge included.  A row whose edges repeat (or that has
// too few values) cannot be cut and comes out all missing; so does a cell
// that falls outside every bucket.  `labels[k]` is the label of bucket k + 1.
struct QuantileRow {
  int64_t bins = 5;
  std::vector<double> labels;
  std::vector<double> levels;
  std::vector<double> sorted;
  std::vector<double> edges;

  void operator()(int64_t, const double* const* in, int64_t n, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double* row = in[0];
    for (int64_t j = 0; j < n; ++j) out[j] = nan;
    if (bins < 1) return;
    if (levels.size() != static_cast<size_t>(bins + 1)) levels = qcut_levels(bins);
    sorted.clear();
    for (int64_t j = 0; j < n; ++j) {
      if (!std::isnan(row[j])) sorted.push_back(row[j]);
    }
    std::sort(sorted.begin(), sorted.end());
    const int64_t ne = bins + 1;
    edges.resize(static_cast<size_t>(ne));
    for (int64_t k = 0; k < ne; ++k) edges[k] = sorted_quantile(sorted, levels[k]);
    if (ne != 2 && has_repeats()) return;
    // Lower-bound search of each cell among the edges, in column order, with
    // numpy's search (which keeps its bounds from the previous key).
    int64_t min_idx = 0, max_idx = ne;
    double last_key = row[0];
    for (int64_t j = 0; j < n; ++j) {
      const double key = row[j];
      if (nan_last_less(last_key, key)) {
        max_idx = ne;
      } else {
        min_idx = 0;
        max_idx = (max_idx < ne) ? (max_idx + 1) : ne;
      }
      last_key = key;
      while (min_idx < max_idx) {
        const int64_t mid = min_idx + ((max_idx - min_idx) >> 1);
        if (nan_last_less(edges[mid], key)) {
          min_idx = mid + 1;
        } else {
          max_idx = mid;
        }
      }
      int64_t id = min_idx;
      if (key == edges[0]) id = 1;
      if (std::isnan(key) || id == ne || id == 0) continue;
      out[j] = labels[id - 1];
    }
  }

 private:
  bool has_repeats() {
    // NaN edges count as one value, and 0.0 equals -0.0.
    std::vector<double> e(edges);
    std::sort(e.begin(), e.end(), nan_last_less);
    for (size_t k = 1; k < e.size(); ++k) {
      if (e[k] == e[k - 1] || (std::isnan(e[k]) && std::isnan(e[k - 1]))) return true;
    }
    return false;
  }
};

}  // namespace corvel::kernels
