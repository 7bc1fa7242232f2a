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

namespace corvel::kernels {

enum class TieMethod { kAverage, kMin, kMax, kFirst, kDense };

// The non-missing cells of a row, sorted by value (descending when asked),
// ties in column order.
//
// Each value is keyed by its bit pattern mapped to an unsigned integer in the
// values' order (ranks_detail::order_key; -0.0 taken as 0.0, so that the two
// zeros tie, as they compare equal); equal keys are equal values.  A cell is sorted as one 64-bit
// word: a prefix of its key above its column, the prefix being (key - smallest key) shifted right
// until it fits in at most three digits of 4 to 11 bits (about as many buckets per digit as cells),
// or in two digits of 12 bits for rows of more than 2,048 cells (measured on rows of 2,500 and
// 5,000 cells: the two passes sort faster than three of 11 bits, the ties they leave costing less
// than the third pass; on rows of 1,000 cells two passes were the slower),
// which keeps the keys' order (a larger key never gets a smaller prefix) and equal keys equal.  The
// words are sorted by their prefix with a least-significant-digit radix sort, a stable pass per
// digit (skipped when every cell has the same digit), from column order: cells of equal prefix stay
// in column order.  Cells whose prefixes tie while their keys differ (values closer together than
// the prefix tells apart) are sorted again among themselves the same way over their own span, or by
// insertion when they are a few, again keeping column order among equal keys.  The result is the
// order of a comparison sort by (value, column).
class SortedRow {
 public:
  // keys[j]: the key of column j (set for the non-missing columns).
  std::vector<uint64_t> keys;

  // The number of non-missing cells.
  int64_t size() const { return m_; }
  // The column of the cell at sorted position p.
  int64_t column(int64_t p) const { return static_cast<int64_t>(words_[p] & column_mask_); }
  // Whether the cells at sorted positions p and p + 1 hold equal values.
  bool ties_next(int64_t p) const {
    const uint64_t a = words_[p], b = words_[p + 1];
    if ((a >> column_bits_) != (b >> column_bits_)) return false;
    return exact_ || keys[a & column_mask_] == keys[b & column_mask_];
  }

  void build(const double* row, int64_t n, bool descending) {
    m_ = 0;
    exact_ = true;
    if (n <= 0) return;
    column_bits_ = 1;
    while (column_bits_ < 63 && (uint64_t{1} << column_bits_) < static_cast<uint64_t>(n)) {
      ++column_bits_;
    }
    column_mask_ = (uint64_t{1} << column_bits_) - 1;
    keys.resize(static_cast<size_t>(n));
    words_.resize(static_cast<size_t>(n));
    spare_.resize(static_cast<size_t>(n));
    uint64_t* k = keys.data();
    uint64_t* w = words_.data();
    uint64_t lo = ~uint64_t{0}, hi = 0;
    int64_t m = 0;
    for (int64_t j = 0; j < n; ++j) {
      const double v = row[j];
      // + 0.0 turns -0.0 into 0.0 and changes nothing else.
      const uint64_t key = ranks_detail::order_key((descending ? -v : v) + 0.0);
      k[j] = key;
      w[m] = static_cast<uint64_t>(j);
      const bool present = !std::isnan(v);
      m += present ? 1 : 0;
      if (present) {
        lo = std::min(lo, key);
        hi = std::max(hi, key);
      }
    }
    m_ = m;
    if (m < 2 || lo == hi) return;  // words: columns under a zero prefix, all tied
    exact_ = sort_words(w, spare_.data(), m, lo, hi, 0);
  }

 private:
  std::vector<uint64_t> words_;
  std::vector<uint64_t> spare_;
  std::vector<std::vector<uint32_t>> counts_;  // digit counters by depth
  int64_t m_ = 0;
  int column_bits_ = 1;
  uint64_t column_mask_ = 1;
  bool exact_ = true;  // equal prefixes are equal keys

  static constexpr int64_t kFewCells = 16;  // insertion sort up to this many
  static constexpr int kMaxDigitBits = 12;
  static constexpr int kMaxDigits = 3;
  // Rows of more than 2**11 cells take digits of 12 bits, two of them.
  static constexpr int kWideDigitBits = 12;
  static constexpr int kWideDigits = 2;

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
  // (m words) and the counters of `depth`.  On return every word holds the
  // prefix it was sorted by; true when that prefix is the whole difference
  // from lo (equal prefixes are equal keys).
  bool sort_words(uint64_t* w, uint64_t* scratch, int64_t m, uint64_t lo, uint64_t hi,
                  size_t depth) {
    const uint64_t* k = keys.data();
    const uint64_t mask = column_mask_;
    if (m <= kFewCells) {
      for (int64_t i = 0; i < m; ++i) w[i] &= mask;
      insertion_sort(w, m);
      return false;
    }
    const int span_bits = 64 - __builtin_clzll(hi - lo);
    int digit_bits = 4;
    while (digit_bits < kMaxDigitBits && (int64_t{1} << digit_bits) < m) ++digit_bits;
    const int max_digits = digit_bits >= kWideDigitBits ? kWideDigits : kMaxDigits;
    const int prefix_bits = std::min({span_bits, max_digits * digit_bits, 64 - column_bits_});
    const int digits = (prefix_bits + digit_bits - 1) / digit_bits;
    const int shift = span_bits - prefix_bits;
    const size_t buckets = size_t{1} << digit_bits;
    const uint64_t digit_mask = buckets - 1;
    if (counts_.size() <= depth) counts_.resize(depth + 1);
    std::vector<uint32_t>& counts = counts_[depth];
    counts.assign(buckets * static_cast<size_t>(digits), 0u);
    uint32_t* c = counts.data();
    const int cb = column_bits_;
    switch (digits) {
      case 1: count_digits<1>(w, m, lo, shift, digit_bits, c); break;
      case 2: count_digits<2>(w, m, lo, shift, digit_bits, c); break;
      default: count_digits<3>(w, m, lo, shift, digit_bits, c); break;
    }
    uint64_t* src = w;
    uint64_t* dst = scratch;
    for (int d = 0; d < digits; ++d) {
      uint32_t* start = c + d * buckets;
      const int at = cb + d * digit_bits;
      if (start[(src[0] >> at) & digit_mask] == static_cast<uint32_t>(m)) continue;
      uint32_t sum = 0;
      for (size_t b = 0; b < buckets; ++b) {
        const uint32_t count = start[b];
        start[b] = sum;
        sum += count;
      }
      for (int64_t i = 0; i < m; ++i) {
        const uint64_t x = src[i];
        dst[start[(x >> at) & digit_mask]++] = x;
      }
      std::swap(src, dst);
    }
    if (src != w) std::memcpy(w, src, static_cast<size_t>(m) * sizeof(uint64_t));
    if (shift == 0) return true;
    // Runs of equal prefix whose keys differ.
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
        if (l != h) {
          sort_words(w + i, scratch + i, j - i, l, h, depth + 1);
          for (int64_t p = i; p < j; ++p) w[p] = (prefix << cb) | (w[p] & mask);
        }
      }
      i = j;
    }
    return false;
  }

  // The words of the m columns at `w`: each column under its prefix
  // ((key - lo) >> shift), with the counts of the prefixes' `Digits` digits
  // of `digit_bits` bits in `counts` (one table of 2**digit_bits per digit).
  template <int Digits>
  void count_digits(uint64_t* w, int64_t m, uint64_t lo, int shift, int digit_bits,
                    uint32_t* counts) const {
    const uint64_t* k = keys.data();
    const uint64_t mask = column_mask_;
    const int cb = column_bits_;
    const size_t buckets = size_t{1} << digit_bits;
    const uint64_t digit_mask = buckets - 1;
    for (int64_t i = 0; i < m; ++i) {
      const uint64_t col = w[i] & mask;
      const uint64_t prefix = (k[col] - lo) >> shift;
      w[i] = (prefix << cb) | col;
      for (int d = 0; d < Digits; ++d) {
        ++counts[d * buckets + ((prefix >> (d * digit_bits)) & digit_mask)];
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
    const double* row = in[0];
    for (int64_t j = 0; j < n; ++j) out[j] = std::numeric_limits<double>::quiet_NaN();
    sorted.build(row, n, !ascending);
    const int64_t m = sorted.size();
    if (m == 0) return;
    // kDense divides by the number of groups, known once all are seen.
    const bool divide_now = pct && method != TieMethod::kDense;
    const double denom = static_cast<double>(m);
    // fraction[p]: rank p + 1 divided by m (divided or not, as asked).
    const double* fraction = percentiles(m, divide_now);
    int64_t groups = 0;
    int64_t i = 0;
    while (i < m) {
      int64_t j = i;
      while (j + 1 < m && sorted.ties_next(j)) ++j;
      ++groups;
      if (method == TieMethod::kFirst) {
        for (int64_t p = i; p <= j; ++p) out[sorted.column(p)] = fraction[p];
      } else if (i == j && method != TieMethod::kDense) {
        // Alone: its rank is i + 1 by every method but kDense.
        out[sorted.column(i)] = fraction[i];
      } else {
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
            if (divide_now) r /= denom;
            break;
          }
          case TieMethod::kMin: r = fraction[i]; break;
          case TieMethod::kMax: r = fraction[j]; break;
          default: r = static_cast<double>(groups); break;
        }
        for (int64_t p = i; p <= j; ++p) out[sorted.column(p)] = r;
      }
      i = j + 1;
    }
    if (pct && method == TieMethod::kDense) {
      const double groups_d = static_cast<double>(groups);
      for (int64_t p = 0; p < m; ++p) out[sorted.column(p)] /= groups_d;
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
    const int64_t m = sorted.size();
    const double denom = static_cast<double>(m);
    for (int64_t p = 0; p < m; ++p) {
      double r = static_cast<double>(p + 1);
      if (pct) r /= denom;
      if (r <= threshold) out[sorted.column(p)] = 1;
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
