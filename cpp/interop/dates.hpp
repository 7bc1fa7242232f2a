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

}  // namespace corvel::interop
