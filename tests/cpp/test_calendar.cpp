// Civil dates: yyyymmdd integers to day numbers, checked against the day
// numbers' own year and month for every day of the years 1000 to 9999, and
// the integers that name no day.
#include "check.hpp"
#include "kernels/common/calendar.hpp"

#include <cstdint>
#include <vector>

using namespace corvel_test;
namespace k = corvel::kernels;

TEST(yyyymmdd_days_walks_the_calendar_day_by_day) {
  // 1000-01-01 is day -354285; from there every valid yyyymmdd is the next
  // day, and its year and month are those year_month gives the day back
  int64_t day = 0;
  CHECK(k::yyyymmdd_days(10000101, day) && day == -354285);
  CHECK(k::yyyymmdd_days(19700101, day) && day == 0);
  CHECK(k::yyyymmdd_days(20240131, day) && day == 19753);
  int64_t expected = -354285, mismatches = 0;
  for (int64_t y = 1000; y <= 9999; ++y) {
    for (int64_t m = 1; m <= 12; ++m) {
      for (int64_t d = 1; d <= 31; ++d) {
        if (!k::yyyymmdd_days(y * 10000 + m * 100 + d, day)) continue;
        int64_t yy = 0, mm = 0;
        k::year_month(day, yy, mm);
        if (day != expected || yy != y || mm != m) ++mismatches;
        expected = day + 1;
      }
    }
  }
  CHECK_MSG(mismatches == 0, mismatches << " days out of step");
  CHECK(expected == 2932897);  // the day after 9999-12-31
}

TEST(yyyymmdd_days_refuses_what_names_no_day) {
  for (int64_t ymd : {int64_t{20230229}, int64_t{19000229}, int64_t{20240230}, int64_t{20240431},
                      int64_t{20241301}, int64_t{20240001}, int64_t{20240100}, int64_t{2024131},
                      int64_t{9991231}, int64_t{100000101}, int64_t{0}, int64_t{-20240102}}) {
    int64_t day = 12345;
    CHECK_MSG(!k::yyyymmdd_days(ymd, day) && day == 12345, ymd);
  }
  int64_t day = 0;
  CHECK(k::yyyymmdd_days(20000229, day) && k::yyyymmdd_days(20240229, day));
}

TEST(yyyymmdd_to_days_stops_at_the_first_that_names_no_day) {
  const std::vector<int64_t> ymd = {19700101, 19700102, 20240230, 20240101};
  std::vector<int64_t> days(ymd.size(), -1);
  CHECK(k::yyyymmdd_to_days(ymd.data(), 2, days.data()) == 2);
  CHECK(days[0] == 0 && days[1] == 1);
  CHECK(k::yyyymmdd_to_days(ymd.data(), 4, days.data()) == 2);
  CHECK(k::yyyymmdd_to_days(ymd.data(), 0, days.data()) == 0);
}
