// Traded days of the instruments of one evaluation, computed once.
//
// An instrument's traded days are the dates (rows of a column-major volume
// buffer) on which its volume is above zero; a NaN volume is not traded, and
// an instrument without a volume column (column -1) trades on no day.  The
// table keeps, per instrument, the number of traded days and, for an
// instrument that does not trade on every date, their positions (ascending)
// and the same days as runs of consecutive rows (a stock suspended a few
// times trades in a few long runs, which are copied whole rather than value
// by value); an instrument trading every date needs neither: its traded days
// are the rows themselves.  The positions take ndays slots per instrument, so
// that one pass over the volumes finds them; the runs are packed one
// instrument after the other.
//
//   TradedDays::build(volume, ld, ndays, columns, n, ncols, nthreads, pool)
//       volume: column-major buffer, column c at volume + c * ld (ld >= ndays);
//       columns[i]: the volume column of instrument i, or -1.  With `pool`
//       (kernels/common/blocks.hpp) the positions' memory is taken from it
//       when it is at least the pool's min_bytes(), and given back when the
//       table is rebuilt or gone: the positions of a whole market are tens of
//       megabytes, which fresh memory would fault in and clear page by page
//       for every table.
//   table.of(i) -> Traded{k, pos, runs, nruns}: k traded days; pos == nullptr
//       when k == ndays.  A Traded made without runs (runs == nullptr) is read
//       through pos alone.
//
// Pure C++: no Python headers.  Positions are 32-bit (ndays < 2^31 is checked
// by build, which returns false otherwise).
#pragma once

#include "kernels/common/blocks.hpp"
#include "kernels/common/parallel.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvel::kernels::engine {

// `length` consecutive traded rows from `row`.
struct TradedRun {
  int32_t row;
  int32_t length;
};

// One instrument's traded days: k of them; pos[j] is the row of the j-th (all
// rows in order when pos is nullptr, which happens exactly when k == ndays).
// When `runs` is set, the same days are the nruns runs there, in order.
struct Traded {
  const int32_t* pos = nullptr;
  int64_t k = 0;
  const TradedRun* runs = nullptr;
  int64_t nruns = 0;
  bool every_day() const { return pos == nullptr; }
  int64_t row(int64_t j) const { return pos == nullptr ? j : pos[j]; }
};

// Whether an instrument's traded days are best copied run by run: runs of
// eight days or more on average (a memcpy per run of one or two days costs
// more than the copy value by value).
inline bool long_runs(const Traded& t) { return t.runs != nullptr && t.nruns * 8 <= t.k; }

// Calls span(j, row, length) for the traded days j .. j + length - 1 (from the
// first-th on, in order), which sit on the consecutive rows row ..
// row + length - 1: whole runs where the table has them, one day at a time
// otherwise.
template <class Span>
void for_each_span(const Traded& t, int64_t first, Span span) {
  if (first >= t.k) return;
  if (t.every_day()) {
    span(first, first, t.k - first);
    return;
  }
  if (t.runs == nullptr) {
    for (int64_t j = first; j < t.k; ++j) span(j, static_cast<int64_t>(t.pos[j]), int64_t{1});
    return;
  }
  int64_t j = 0;
  for (int64_t r = 0; r < t.nruns; ++r) {
    const int64_t length = t.runs[r].length;
    if (j + length > first) {
      const int64_t skip = first > j ? first - j : 0;
      span(j + skip, static_cast<int64_t>(t.runs[r].row) + skip, length - skip);
    }
    j += length;
  }
}

struct TradedDays {
  int64_t ndays = 0;
  std::vector<int64_t> count;  // traded days per instrument
  // ndays slots per instrument (instrument i's from i * ndays): its traded
  // days' rows in the first count[i], the others never written.
  int32_t* pos = nullptr;
  // Instrument i's runs: runs[first_run[i] .. first_run[i + 1]).
  std::vector<int64_t> first_run;
  std::vector<TradedRun> runs;

  TradedDays() = default;
  TradedDays(const TradedDays&) = delete;
  TradedDays& operator=(const TradedDays&) = delete;
  ~TradedDays() { release(); }

  int64_t size() const { return static_cast<int64_t>(count.size()); }

  Traded of(int64_t i) const {
    const size_t u = static_cast<size_t>(i);
    Traded t;
    t.k = count[u];
    if (t.k != ndays) {
      t.pos = pos + static_cast<int64_t>(u) * ndays;
      t.runs = runs.data() + first_run[u];
      t.nruns = first_run[u + 1] - first_run[u];
    }
    return t;
  }

  bool build(const double* volume, int64_t ld, int64_t n_days, const int64_t* columns, int64_t n,
             int64_t ncols, int nthreads, BlockPool* pool = nullptr) {
    if (n_days < 0 || n_days > std::numeric_limits<int32_t>::max() || ld < n_days || n < 0) {
      return false;
    }
    if (n_days > 0 && n > std::numeric_limits<int64_t>::max() / n_days) return false;
    ndays = n_days;
    count.assign(static_cast<size_t>(n), 0);
    first_run.assign(static_cast<size_t>(n + 1), 0);
    allocate(static_cast<size_t>(n * n_days), pool);
    const int64_t chunk = 64;
    // One pass over each volume column: every row is written to the next
    // slot, which is kept when the row is traded; the runs are counted on
    // the way (a run starts at a traded day after an untraded one).
    corvel::kernels::parallel_chunks(
        n, chunk, nthreads, [] { return 0; },
        [&](int64_t begin, int64_t end, int&) {
          for (int64_t i = begin; i < end; ++i) {
            const int64_t col = columns[i];
            if (col < 0 || col >= ncols) continue;
            const double* v = volume + col * ld;
            int32_t* p = pos + i * ndays;
            int64_t c = 0, starts = 0;
            int64_t before = 0;
            int64_t d = 0;
#if defined(__SSE2__)
            // Four days at a time where all four are traded, as most are:
            // their rows go to the next four slots at once.
            const __m128d zero = _mm_setzero_pd();
            const __m128i steps = _mm_setr_epi32(0, 1, 2, 3);
            for (; d + 4 <= ndays; d += 4) {
              const int above = _mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(v + d), zero)) |
                                (_mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(v + d + 2), zero)) << 2);
              if (above == 0xF) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p + c),
                                 _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(d)), steps));
                starts += before ^ 1;
                before = 1;
                c += 4;
                continue;
              }
              for (int64_t q = d; q < d + 4; ++q) {
                p[c] = static_cast<int32_t>(q);
                const int64_t traded = (above >> (q - d)) & 1;
                starts += traded & (before ^ 1);
                before = traded;
                c += traded;
              }
            }
#endif
            for (; d < ndays; ++d) {
              p[c] = static_cast<int32_t>(d);
              const int64_t traded = v[d] > 0.0 ? 1 : 0;
              starts += traded & (before ^ 1);
              before = traded;
              c += traded;
            }
            count[static_cast<size_t>(i)] = c;
            first_run[static_cast<size_t>(i) + 1] = c == ndays ? 0 : starts;
          }
        });
    for (int64_t i = 0; i < n; ++i) {
      first_run[static_cast<size_t>(i) + 1] += first_run[static_cast<size_t>(i)];
    }
    runs.resize(static_cast<size_t>(first_run[static_cast<size_t>(n)]));
    // The runs from the positions.
    corvel::kernels::parallel_chunks(
        n, chunk, nthreads, [] { return 0; },
        [&](int64_t begin, int64_t end, int&) {
          for (int64_t i = begin; i < end; ++i) {
            const int64_t c = count[static_cast<size_t>(i)];
            if (c == ndays || c == 0) continue;
            const int32_t* p = pos + i * ndays;
            TradedRun* r = runs.data() + first_run[static_cast<size_t>(i)];
            int64_t j = 0;
            while (j < c) {
              int64_t e = j + 1;
#if defined(__SSE2__)
              // Four positions at a time while each follows the one before.
              const __m128i ones = _mm_set1_epi32(1);
              while (e + 4 <= c) {
                const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + e));
                const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + e - 1));
                if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_sub_epi32(at, prev), ones)) != 0xFFFF) {
                  break;
                }
                e += 4;
              }
#endif
              while (e < c && p[e] == p[e - 1] + 1) ++e;
              *r++ = TradedRun{p[j], static_cast<int32_t>(e - j)};
              j = e;
            }
          }
        });
    return true;
  }

 private:
  BlockPool* pool_ = nullptr;  // the pool `block_` came from, if any
  BlockPool::Block block_;

  void allocate(size_t slots, BlockPool* pool) {
    release();
    const size_t bytes = slots * sizeof(int32_t);
    if (pool != nullptr && bytes > 0 && bytes >= pool->min_bytes()) {
      block_ = pool->take(bytes);
      pool_ = pool;
      pos = static_cast<int32_t*>(block_.p);
    } else {
      pos = new int32_t[slots];
    }
  }

  void release() {
    if (pool_ != nullptr) {
      pool_->give(block_);
      pool_ = nullptr;
      block_ = BlockPool::Block{};
    } else {
      delete[] pos;
    }
    pos = nullptr;
  }
};

}  // namespace corvel::kernels::engine
