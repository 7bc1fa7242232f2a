// Dates as YYYYMMDD integers (20240131 for 2024-01-31), the one conversion
// every module uses:
//   ymd_int(y, m, d)         y * 10000 + m * 100 + d
//   date_int(date)           of anything with year, month and day attributes
//                            (a datetime.date or datetime, a pandas Timestamp)
//   date_ints(dates)         of every date of a DatetimeIndex (anything whose
//                            year, month and day are integer arrays)
//   text_date_int(text, out) of a str "YYYY-MM-DD" of ASCII digits (what its
//                            digits read as an int give); false, nothing set,
//                            for any other object or text
// and the one check of a range's order:
//   date_order_problem(start, end[, start_name, end_name])
//                            "start_date YYYY-MM-DD is after end_date
//                            YYYY-MM-DD" (the parameters' names) when the day
//                            start (yyyymmdd) comes after the day end: the
//                            words the data client brisol refuses such a
//                            range with, so that a range is refused alike
//                            whichever client serves it; None when in order
//   check_date_order(...)    the same arguments: ValueError with that message
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace corvel::interop {

namespace py = pybind11;

constexpr int64_t ymd_int(int64_t year, int64_t month, int64_t day) {
  return year * 10000 + month * 100 + day;
}

py::int_ date_int(const py::handle& date);
std::vector<int64_t> date_ints(const py::handle& dates);
bool text_date_int(const py::handle& text, int64_t& out);
py::object date_order_problem(int64_t start, int64_t end, const char* start_name = "start_date",
                              const char* end_name = "end_date");
void check_date_order(int64_t start, int64_t end, const char* start_name = "start_date",
                      const char* end_name = "end_date");

}  // namespace corvel::interop
