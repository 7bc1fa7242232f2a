// Ranking one cross-section: percentile ranks, top/bottom flags and
// equal-frequency bucket labels.
//
// Missing values (NaN) take no part and stay missing; infinities are ordinary
// numbers here (+inf ranks highest).  The results follow pandas' row ranking
// (`DataFrame.rank(axis=1, pct=True)`) and quantile cut (`pandas.qcut`) to
// the last bit, so that a frame ranked here and one ranked by pandas agree.
#pragma once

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
// The sort is a stable least-significant-digit radix sort on the values'
// bit patterns mapped to unsigned integers in the values' order (one byte
// per pass, 11 bits per pass on long rows; passes whose digit is the same
// for every cell are skipped).  Being stable over cells taken in column
// order, it leaves equal values in column order, as a comparison sort by
// (value, column) would; -0.0 is taken as 0.0 so that the two zeros tie, as
// they compare equal.
struct SortedRow {
  struct Cell {
    double value;
    int64_t column;
  };
  std::vector<Cell> cells;

  void build(const double* row, int64_t n, bool descending) {
    keyed_.clear();
    for (int64_t j = 0; j < n; ++j) {
      const double v = row[j];
      if (std::isnan(v)) continue;
      // + 0.0 turns -0.0 into 0.0 and changes nothing else.
      keyed_.push_back(Keyed{order_key((descending ? -v : v) + 0.0), j});
    }
    radix_sort();
    cells.resize(keyed_.size());
    for (size_t i = 0; i < keyed_.size(); ++i) {
      cells[i] = Cell{key_value(keyed_[i].key), keyed_[i].column};
    }
  }

 private:
  struct Keyed {
    uint64_t key;
    int64_t column;
  };
  std::vector<Keyed> keyed_, spare_;

  static constexpr uint64_t kSign = uint64_t{1} << 63;

  // Unsigned integers in the order of the doubles (NaN excluded).
  static uint64_t order_key(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b & kSign) ? ~b : (b | kSign);
  }
  static double key_value(uint64_t k) {
    const uint64_t b = (k & kSign) ? (k & ~kSign) : ~k;
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  }

  // Rows whose cells fit the fastest cache are sorted a byte per pass; for
  // longer rows, where each move reaches further, fewer passes of wider
  // digits pay for their larger counters.
  void radix_sort() {
    if (keyed_.size() < 2048) {
      byte_radix_sort();
    } else {
      wide_radix_sort();
    }
  }

  void byte_radix_sort() {
    const size_t m = keyed_.size();
    if (m < 2) return;
    uint32_t counts[8][256] = {};
    for (const Keyed& c : keyed_) {
      for (int d = 0; d < 8; ++d) ++counts[d][(c.key >> (8 * d)) & 0xFF];
    }
    spare_.resize(m);
    for (int d = 0; d < 8; ++d) {
      uint32_t* count = counts[d];
      if (count[(keyed_[0].key >> (8 * d)) & 0xFF] == m) continue;  // one byte for all
      uint32_t start = 0;
      for (int b = 0; b < 256; ++b) {
        const uint32_t c = count[b];
        count[b] = start;
        start += c;
      }
      for (const Keyed& c : keyed_) spare_[count[(c.key >> (8 * d)) & 0xFF]++] = c;
      keyed_.swap(spare_);
    }
  }

  // 11-bit digits in six passes.  Each pass moves the cells of the row's two
  // halves in one loop, each half with positions of its own (the second
  // half's cells of a digit placed after the first half's): the order is the
  // one a single loop gives, and the two halves' updates do not wait on each
  // other.
  static constexpr int kWideBits = 11;
  static constexpr int kWideDigits = (64 + kWideBits - 1) / kWideBits;
  static constexpr size_t kWideRadix = size_t{1} << kWideBits;
  static constexpr uint64_t kWideMask = kWideRadix - 1;
  std::vector<uint32_t> wide_counts_, second_;

  void wide_radix_sort() {
    const size_t m = keyed_.size();
    wide_counts_.assign(kWideDigits * kWideRadix, 0);
    second_.resize(kWideRadix);
    for (const Keyed& c : keyed_) {
      for (int d = 0; d < kWideDigits; ++d) {
        ++wide_counts_[d * kWideRadix + ((c.key >> (kWideBits * d)) & kWideMask)];
      }
    }
    spare_.resize(m);
    const size_t half = m / 2;  // the first half is [0, half), the second [half, m)
    for (int d = 0; d < kWideDigits; ++d) {
      const int shift = kWideBits * d;
      uint32_t* first = wide_counts_.data() + d * kWideRadix;
      if (first[(keyed_[0].key >> shift) & kWideMask] == m) continue;  // one digit for all
      uint32_t start = 0;
      for (size_t b = 0; b < kWideRadix; ++b) {
        const uint32_t c = first[b];
        first[b] = start;
        start += c;
      }
      uint32_t* second = second_.data();
      std::memcpy(second, first, kWideRadix * sizeof(uint32_t));
      const Keyed* src = keyed_.data();
      for (size_t i = 0; i < half; ++i) ++second[(src[i].key >> shift) & kWideMask];
      Keyed* dst = spare_.data();
      for (size_t i = 0; i < half; ++i) {
        const Keyed a = src[i], b = src[half + i];
        dst[first[(a.key >> shift) & kWideMask]++] = a;
        dst[second[(b.key >> shift) & kWideMask]++] = b;
      }
      if (m % 2 != 0) dst[second[(src[m - 1].key >> shift) & kWideMask]++] = src[m - 1];
      keyed_.swap(spare_);
    }
  }
};

// Percentile ranks of one row: each rank divided by the number of
// non-missing cells (by the number of distinct values for kDense).
struct RankRow {
  TieMethod method = TieMethod::kAverage;
  bool ascending = true;
  bool pct = true;
  SortedRow sorted;

  void operator()(int64_t, const double* const* in, int64_t n, double* out) {
    const double* row = in[0];
    for (int64_t j = 0; j < n; ++j) out[j] = std::numeric_limits<double>::quiet_NaN();
    sorted.build(row, n, !ascending);
    const auto& c = sorted.cells;
    const int64_t m = static_cast<int64_t>(c.size());
    if (m == 0) return;
    int64_t groups = 0;
    int64_t i = 0;
    while (i < m) {
      int64_t j = i;
      while (j + 1 < m && c[j + 1].value == c[i].value) ++j;
      ++groups;
      double sum_ranks = 0.0;
      for (int64_t p = i; p <= j; ++p) sum_ranks += static_cast<double>(p + 1);
      const double dups = static_cast<double>(j - i + 1);
      for (int64_t p = i; p <= j; ++p) {
        double r;
        switch (method) {
          case TieMethod::kAverage: r = sum_ranks / dups; break;
          case TieMethod::kMin: r = static_cast<double>(i + 1); break;
          case TieMethod::kMax: r = static_cast<double>(j + 1); break;
          case TieMethod::kFirst: r = static_cast<double>(p + 1); break;
          default: r = static_cast<double>(groups); break;
        }
        out[c[p].column] = r;
      }
      i = j + 1;
    }
    if (pct) {
      const double denom = static_cast<double>(method == TieMethod::kDense ? groups : m);
      for (int64_t p = 0; p < m; ++p) out[c[p].column] /= denom;
    }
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
    const auto& c = sorted.cells;
    const int64_t m = static_cast<int64_t>(c.size());
    const double denom = static_cast<double>(m);
    for (int64_t p = 0; p < m; ++p) {
      double r = static_cast<double>(p + 1);
      if (pct) r /= denom;
      if (r <= threshold) out[c[p].column] = 1;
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
