// Answers about one day for a request's instruments, from arrays kept per
// store (brisol.daily): whether each instrument has a row of a day set (ST
// days, suspended days) in a range of days, and which instruments have a
// classification in force and are listed on a day.
//
//   day_flags(day, code, n_rows, width, lo, hi, asked, n_asked, out)
//       rows (day[i], code[i]) with `day` ascending and codes in
//       [0, width): out[j] = whether a row with lo <= day <= hi has the code
//       asked[j] (false for a code outside [0, width), e.g. -1 for an
//       instrument the store lacks).  false when a row in the range has a
//       code outside [0, width).  O(log n_rows + rows in range + width +
//       n_asked).
//   in_force(asked, n_asked, row_of, listed, delisted, n_codes, ymd,
//            codes_out, rows_out)
//       the distinct codes c of `asked` (ascending; codes outside
//       [0, n_codes) left out) with row_of[c] >= 0 and listed[c] <= ymd <
//       delisted[c]: c into codes_out and row_of[c] into rows_out (each of
//       room n_codes); returns their count.  O(n_asked + n_codes).
//
// Pure C++, no Python headers; every index is checked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvel::kernels::market {

inline bool day_flags(const int64_t* day, const int64_t* code, int64_t n_rows, int64_t width,
                      int64_t lo, int64_t hi, const int64_t* asked, int64_t n_asked, bool* out) {
  const int64_t* first = std::lower_bound(day, day + n_rows, lo);
  const int64_t* last = std::upper_bound(first, day + n_rows, hi);
  std::vector<char> mark(static_cast<size_t>(std::max<int64_t>(width, 0)), 0);
  for (int64_t i = first - day; i < last - day; ++i) {
    const int64_t c = code[i];
    if (c < 0 || c >= width) return false;
    mark[static_cast<size_t>(c)] = 1;
  }
  for (int64_t j = 0; j < n_asked; ++j) {
    const int64_t c = asked[j];
    out[j] = c >= 0 && c < width && mark[static_cast<size_t>(c)] != 0;
  }
  return true;
}

inline int64_t in_force(const int64_t* asked, int64_t n_asked, const int64_t* row_of,
                        const int64_t* listed, const int64_t* delisted, int64_t n_codes,
                        int64_t ymd, int64_t* codes_out, int64_t* rows_out) {
  std::vector<char> mark(static_cast<size_t>(std::max<int64_t>(n_codes, 0)), 0);
  for (int64_t j = 0; j < n_asked; ++j) {
    const int64_t c = asked[j];
    if (c >= 0 && c < n_codes) mark[static_cast<size_t>(c)] = 1;
  }
  int64_t n = 0;
  for (int64_t c = 0; c < n_codes; ++c) {
    if (!mark[static_cast<size_t>(c)] || row_of[c] < 0) continue;
    if (!(listed[c] <= ymd && ymd < delisted[c])) continue;
    codes_out[n] = c;
    rows_out[n] = row_of[c];
    ++n;
  }
  return n;
}

}  // namespace corvel::kernels::market
