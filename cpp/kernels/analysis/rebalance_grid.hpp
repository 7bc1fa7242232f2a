// Calendar arithmetic of the rebalancing grid.
//
// Pure C++ (no Python). Dates are whole days counted from 1970-01-01 (day 0,
// a Thursday), proleptic Gregorian calendar (kernels/common/calendar.hpp).
//
//   month_key(day)   year * 12 + month - 1 of the day's calendar month
//   week_key(day)    number of the day's Monday-to-Sunday week (week 0 holds
//                    1970-01-01; keys rise by one per week)
//   pick_in_periods(keys, n, interval, out)
//                    keys: the period key of each of n ascending dates (equal
//                    keys are contiguous). For each run of equal keys holding
//                    at least |interval| dates, appends the position of its
//                    interval-th date (interval > 0, counted from 1) or of its
//                    |interval|-th date from the end (interval < 0). Runs that
//                    are too short add nothing.
#pragma once

#include "kernels/common/calendar.hpp"

#include <cstdint>
#include <vector>

namespace corvel::kernels::analysis {

inline int64_t month_key(int64_t day) {
  int64_t y = 0, m = 0;
  year_month(day, y, m);
  return y * 12 + m - 1;
}

inline int64_t week_key(int64_t day) {
  // 1970-01-01 is a Thursday: its week's Monday is day -3.
  return floor_div(day + 3, 7);
}

inline void pick_in_periods(const int64_t* keys, int64_t n, int64_t interval,
                            std::vector<int64_t>& out) {
  const int64_t need = interval < 0 ? -interval : interval;
  int64_t start = 0;
  while (start < n) {
    int64_t stop = start + 1;
    while (stop < n && keys[stop] == keys[start]) ++stop;
    if (need >= 1 && stop - start >= need) {
      out.push_back(interval > 0 ? start + interval - 1 : stop + interval);
    }
    start = stop;
  }
}

}  // namespace corvel::kernels::analysis
