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
// Each value is keyed by its bit pattern mapped to an unsigned integer in the
// values' order (-0.0 taken as 0.0, so that the two zeros tie, as they compare
// equal); equal keys are equal values.  The cells are sorted by key with a
// most-significant-digit radix sort over the span of the row's keys: a stable
// pass places the cells in buckets by the top bits of (key - smallest key),
// about as many buckets as cells (at most 4,096); a bucket of a few cells is
// finished by insertion sort, a larger one by a pass of its own over its own
// span, and a bucket of equal keys is left as it is.  Every step keeps equal
// keys in the order it found them and the cells are taken in column order, so
// the result is the order of a comparison sort by (value, column).
struct SortedRow {
  struct Cell {
    uint64_t key;
    int64_t column;
  };
  std::vector<Cell> cells;

  void build(const double* row, int64_t n, bool descending) {
    cells.resize(static_cast<size_t>(n));
    Cell* c = cells.data();
    size_t m = 0;
    uint64_t lo = ~uint64_t{0}, hi = 0;
    for (int64_t j = 0; j < n; ++j) {
      const double v = row[j];
      if (std::isnan(v)) continue;
      // + 0.0 turns -0.0 into 0.0 and changes nothing else.
      const uint64_t key = order_key((descending ? -v : v) + 0.0);
      lo = std::min(lo, key);
      hi = std::max(hi, key);
      c[m++] = Cell{key, j};
    }
    cells.resize(m);
    if (m < 2 || lo == hi) return;
    spare_.resize(m);
    sort_span(cells.data(), spare_.data(), m, lo, hi, 0);
  }

 private:
  std::vector<Cell> spare_;
  std::vector<uint32_t> counts_;

  static constexpr uint64_t kSign = uint64_t{1} << 63;
  static constexpr size_t kFewCells = 16;  // insertion sort up to this many
  static constexpr int kMaxDigitBits = 12;

  // Unsigned integers in the order of the doubles (NaN excluded).
  static uint64_t order_key(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b & kSign) ? ~b : (b | kSign);
  }

  // Stable: a cell moves only past cells of larger keys.
  static void insertion_sort(Cell* a, size_t m) {
    for (size_t i = 1; i < m; ++i) {
      const Cell x = a[i];
      size_t j = i;
      while (j > 0 && a[j - 1].key > x.key) {
        a[j] = a[j - 1];
        --j;
      }
      a[j] = x;
    }
  }

  // Sorts the m cells at `a` (keys from lo to hi, lo < hi) using `scratch`
  // (m cells).  The counters of the passes in progress are stacked in
  // counts_ from `base`.
  void sort_span(Cell* a, Cell* scratch, size_t m, uint64_t lo, uint64_t hi, size_t base) {
    const int span_bits = 64 - __builtin_clzll(hi - lo);
    int digit_bits = 1;
    while ((size_t{1} << digit_bits) < m && digit_bits < kMaxDigitBits) ++digit_bits;
    digit_bits = std::min(digit_bits, span_bits);
    const int shift = span_bits - digit_bits;
    const size_t buckets = size_t{1} << digit_bits;
    // start[b] (b <= buckets): the first position of bucket b; next[b]: where
    // its next cell goes.
    if (counts_.size() < base + 2 * buckets + 1) counts_.resize(base + 2 * buckets + 1);
    uint32_t* start = counts_.data() + base;
    uint32_t* next = start + buckets + 1;
    std::fill(start, start + buckets + 1, 0u);
    for (size_t i = 0; i < m; ++i) ++start[((a[i].key - lo) >> shift) + 1];
    for (size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
    std::copy(start, start + buckets, next);
    for (size_t i = 0; i < m; ++i) scratch[next[(a[i].key - lo) >> shift]++] = a[i];
    std::memcpy(a, scratch, m * sizeof(Cell));
    const size_t top = base + 2 * buckets + 1;
    for (size_t b = 0; b < buckets; ++b) {
      const size_t s = counts_[base + b], e = counts_[base + b + 1];
      const size_t len = e - s;
      if (len < 2) continue;
      if (len <= kFewCells) {
        insertion_sort(a + s, len);
        continue;
      }
      uint64_t l = ~uint64_t{0}, h = 0;
      for (size_t i = s; i < e; ++i) {
        l = std::min(l, a[i].key);
        h = std::max(h, a[i].key);
      }
      if (l != h) sort_span(a + s, scratch + s, len, l, h, top);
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
    // kDense divides by the number of groups, known once all are seen.
    const bool divide_now = pct && method != TieMethod::kDense;
    const double denom = static_cast<double>(m);
    int64_t groups = 0;
    int64_t i = 0;
    while (i < m) {
      int64_t j = i;
      while (j + 1 < m && c[j + 1].key == c[i].key) ++j;
      ++groups;
      if (method == TieMethod::kFirst) {
        for (int64_t p = i; p <= j; ++p) {
          const double r = static_cast<double>(p + 1);
          out[c[p].column] = divide_now ? r / denom : r;
        }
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
            break;
          }
          case TieMethod::kMin: r = static_cast<double>(i + 1); break;
          case TieMethod::kMax: r = static_cast<double>(j + 1); break;
          default: r = static_cast<double>(groups); break;
        }
        if (divide_now) r /= denom;
        for (int64_t p = i; p <= j; ++p) out[c[p].column] = r;
      }
      i = j + 1;
    }
    if (pct && method == TieMethod::kDense) {
      const double groups_d = static_cast<double>(groups);
      for (int64_t p = 0; p < m; ++p) out[c[p].column] /= groups_d;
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
