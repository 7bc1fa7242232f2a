// Traded days of the instruments of one evaluation, computed once.
//
// An instrument's traded days are the dates (rows of a column-major volume
// buffer) on which its volume is above zero; a NaN volume is not traded, and
// an instrument without a volume column (column -1) trades on no day.  The
// table keeps, per instrument, the number of traded days and, for an
// instrument that does not trade on every date, their positions (ascending);
// an instrument trading every date needs no positions: its traded days are
// the rows themselves.  The positions take ndays slots per instrument, so
// that one pass over the volumes finds them.
//
//   TradedDays::build(volume, ld, ndays, columns, n, nthreads)
//       volume: column-major buffer, column c at volume + c * ld (ld >= ndays);
//       columns[i]: the volume column of instrument i, or -1.
//   table.of(i) -> Traded{k, pos}: k traded days; pos == nullptr when k == ndays.
//
// Pure C++: no Python headers.  Positions are 32-bit (ndays < 2^31 is checked
// by build, which returns false otherwise).
#pragma once

#include "kernels/common/parallel.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace corvel::kernels::engine {

// One instrument's traded days: k of them; pos[j] is the row of the j-th (all
// rows in order when pos is nullptr, which happens exactly when k == ndays).
struct Traded {
  const int32_t* pos = nullptr;
  int64_t k = 0;
  bool every_day() const { return pos == nullptr; }
  int64_t row(int64_t j) const { return pos == nullptr ? j : pos[j]; }
};

struct TradedDays {
  int64_t ndays = 0;
  std::vector<int64_t> count;  // traded days per instrument
  // ndays slots per instrument (instrument i's from i * ndays): its traded
  // days' rows in the first count[i], the others never written.
  std::unique_ptr<int32_t[]> pos;

  int64_t size() const { return static_cast<int64_t>(count.size()); }

  Traded of(int64_t i) const {
    const size_t u = static_cast<size_t>(i);
    Traded t;
    t.k = count[u];
    if (t.k != ndays) t.pos = pos.get() + static_cast<int64_t>(u) * ndays;
    return t;
  }

  bool build(const double* volume, int64_t ld, int64_t n_days, const int64_t* columns, int64_t n,
             int64_t ncols, int nthreads) {
    if (n_days < 0 || n_days > std::numeric_limits<int32_t>::max() || ld < n_days || n < 0) {
      return false;
    }
    if (n_days > 0 && n > std::numeric_limits<int64_t>::max() / n_days) return false;
    ndays = n_days;
    count.assign(static_cast<size_t>(n), 0);
    pos.reset(new int32_t[static_cast<size_t>(n * n_days)]);
    const int64_t chunk = 64;
    // One pass over each volume column: every row is written to the next
    // slot, which is kept when the row is traded.
    corvel::kernels::parallel_chunks(
        n, chunk, nthreads, [] { return 0; },
        [&](int64_t begin, int64_t end, int&) {
          for (int64_t i = begin; i < end; ++i) {
            const int64_t col = columns[i];
            if (col < 0 || col >= ncols) continue;
            const double* v = volume + col * ld;
            int32_t* p = pos.get() + i * ndays;
            int64_t c = 0;
            for (int64_t d = 0; d < ndays; ++d) {
              p[c] = static_cast<int32_t>(d);
              c += v[d] > 0.0 ? 1 : 0;
            }
            count[static_cast<size_t>(i)] = c;
          }
        });
    return true;
  }
};

}  // namespace corvel::kernels::engine
