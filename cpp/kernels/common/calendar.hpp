// Civil dates and day numbers: whole days counted from 1970-01-01 (day 0, a
// Thursday) in the proleptic Gregorian calendar, and yyyymmdd integers.
//
//   floor_div(a, b)            a / b rounded towards minus infinity (b != 0)
//   year_month(day, y, m)      the civil year and month (1..12) of a day
//   yyyymmdd_days(ymd, day)    the day the integer ymd names as yyyymmdd
//                              (20240131: 19753); false, nothing set, for an
//                              integer that names no day of the years 1000
//                              to 9999 (20240230, 2024131, 100000101)
//   yyyymmdd_to_days(ymd, n, days)
//                              yyyymmdd_days over ymd[0 .. n) into days[0 ..
//                              n); the position of the first integer that
//                              names no day (the days before it written), or
//                              n when every one names a day
// Both directions shift to a calendar whose years start on March 1, so that
// the leap day is the last day of a year, in eras of 400 years (146097 days).
// Pure C++, header-only.
#pragma once

#include <cstdint>

namespace corvel::kernels {

inline int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

inline void year_month(int64_t day, int64_t& year, int64_t& month) {
  const int64_t z = day + 719468;  // days from 0000-03-01
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  month = mp < 10 ? mp + 3 : mp - 9;
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

inline bool yyyymmdd_days(int64_t ymd, int64_t& day) {
  if (ymd < 10000101 || ymd > 99991231) return false;
  const int64_t y = ymd / 10000, m = ymd / 100 % 100, d = ymd % 100;
  static constexpr int64_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kMonthDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  // years >= 999: no negative division below
  const int64_t years = y - (m <= 2 ? 1 : 0);
  const int64_t era = years / 400, yoe = years - era * 400;
  const int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  day = era * 146097 + doe - 719468;
  return true;
}

inline int64_t yyyymmdd_to_days(const int64_t* ymd, int64_t n, int64_t* days) {
  for (int64_t i = 0; i < n; ++i) {
    if (!yyyymmdd_days(ymd[i], days[i])) return i;
  }
  return n;
}

}  // namespace corvel::kernels
