/*
 * Turns dates into yyyymmdd integers, reading year, month and day one by one, as arrays, or from
 * 'YYYY-MM-DD' text. It also formats such integers back as text to word and raise the error for a
 * start day that comes after its end day.
 */
#include "interop/dates.hpp"

#include "interop/arrays.hpp"
#include "interop/messages.hpp"

namespace corvel::interop {

// Each attribute is cast to int64, so a Timestamp of 2024-01-31 gives 20240131.
py::int_ date_int(const py::handle& date) {
  return py::int_(ymd_int(date.attr("year").cast<int64_t>(), date.attr("month").cast<int64_t>(),
                          date.attr("day").cast<int64_t>()));
}

// The loop runs over the years' length and takes the months and days arrays to be as long.
std::vector<int64_t> date_ints(const py::handle& dates) {
  const Vector<int64_t> y = as_i64_vector(dates.attr("year"), "years");
  const Vector<int64_t> m = as_i64_vector(dates.attr("month"), "months");
  const Vector<int64_t> d = as_i64_vector(dates.attr("day"), "days");
  std::vector<int64_t> out(static_cast<size_t>(y.size));
  for (int64_t i = 0; i < y.size; ++i) out[i] = ymd_int(y.data[i], m.data[i], d.data[i]);
  return out;
}

bool text_date_int(const py::handle& text, int64_t& out) {
  if (!PyUnicode_Check(text.ptr())) return false;
  Py_ssize_t size = 0;
  const char* c = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (c == nullptr) {
    PyErr_Clear();  // text that cannot be encoded (lone surrogates) is no date
    return false;
  }
  // Only the shape is checked, not the calendar: "2024-13-45" gives 20241345 and "0000-00-00"
  // gives 0. On any refusal `out` is left as it was.
  if (size != 10 || c[4] != '-' || c[7] != '-') return false;
  int64_t v = 0;
  for (int k = 0; k < 10; ++k) {
    if (k == 4 || k == 7) continue;
    if (c[k] < '0' || c[k] > '9') return false;
    v = v * 10 + (c[k] - '0');
  }
  out = v;
  return true;
}

namespace {

// This splits the integer back into its parts, so 20240131 becomes "2024-01-31".
py::str ymd_text(int64_t ymd) {
  return format("{:04d}-{:02d}-{:02d}", ymd / 10000, ymd / 100 % 100, ymd % 100);
}

}  // namespace

py::object date_order_problem(int64_t start, int64_t end, const char* start_name,
                              const char* end_name) {
  // Equal days count as in order.
  if (start <= end) return py::none();
  return format("{} {} is after {} {}", py::str(start_name), ymd_text(start), py::str(end_name),
                ymd_text(end));
}

void check_date_order(int64_t start, int64_t end, const char* start_name, const char* end_name) {
  py::object problem = date_order_problem(start, end, start_name, end_name);
  if (!problem.is_none()) raise(PyExc_ValueError, problem);
}

}  // namespace corvel::interop
