// adjust_index_by_frequency: the rebalancing dates picked out of a trading
// calendar (kernels/analysis/rebalance_grid.hpp does the period arithmetic).
#include "docs.hpp"
#include "kernels/analysis/rebalance_grid.hpp"
#include "tellurin.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace corvel::tellurin {

namespace ka = corvel::kernels::analysis;
using interop::compare;
using interop::format;

// Rejects with InvalidArgument any value that is_truth_value flags or that has no __index__.
// Otherwise it returns the exact Python int from PyNumber_Index, with no width limit, so callers
// can range-check it before any cast to int64.
py::object interval_integer(const py::object& value) {
  if (interop::is_truth_value(value) || !PyIndex_Check(value.ptr())) {
    raise_invalid_argument(format("expect interval to be an integer, got {!r}.", value));
  }
  // PyNumber_Index returns a new reference, or null with the Python error set; reinterpret_steal
  // takes over that reference.
  PyObject* idx = PyNumber_Index(value.ptr());
  if (idx == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(idx);
}

namespace {

// The index with the client's trading days of the period holding its last
// date added, each date once, in calendar order.
py::object with_last_period(const py::object& index, const py::object& last,
                            const std::string& freq) {
  py::object pd = pandas();
  // The Period of `freq` that contains `last`; its start_time and end_time bound the trading days
  // fetched below.
  py::object period = pd.attr("Period")(last, py::arg("freq") = freq);
  py::object client = global("brisol");
  py::object days =
      client.attr("get_trading_dates")(period.attr("start_time"), period.attr("end_time"));
  py::object extra = interop::client_calendar(days, "get_trading_dates");
  // Only a non-empty result is converted to the index's unit, so that append does not mix
  // resolutions.
  if (py::len(extra) > 0) extra = extra.attr("as_unit")(index.attr("unit"));
  // The fetched days overlap the dates already in the index; unique and sort_values keep each date
  // once and put them in calendar order.
  return index.attr("append")(extra).attr("unique")().attr("sort_values")();
}

}  // namespace

// Casting to datetime64[D] drops the time of day, and the int64 cast then counts days from
// 1970-01-01. For example, 1970-01-03 14:00 becomes 2.
std::vector<int64_t> day_numbers(const py::object& index) {
  py::object np = numpy();
  py::object days =
      index.attr("to_numpy")().attr("astype")("datetime64[D]").attr("astype")(np.attr("int64"));
  return interop::i64_values(days, "day numbers");
}

// D takes every interval-th date. W and M pick, in each week or month, the date that
// pick_in_periods chooses for `interval`, where 1 <= abs(interval) <= 5 for W and <= 22 for M. For
// W and M an empty index gives None.
py::object adjust_index_by_frequency(py::object index, py::object interval, py::object frequency) {
  const bool daily = compare(frequency, py::str("D"), Py_EQ);
  const bool weekly = compare(frequency, py::str("W"), Py_EQ);
  const bool monthly = compare(frequency, py::str("M"), Py_EQ);
  if (daily) {
    py::object every = interval_integer(interval);
    if (compare(every, py::int_(1), Py_LT)) {
      raise_invalid_argument(format("expect interval >= 1 for D frequency, got {}.", interval));
    }
    // This bound lets the later cast to int64 succeed.
    if (compare(every, py::int_(std::numeric_limits<int64_t>::max()), Py_GT)) {
      raise_invalid_argument(
          format("interval out of range: expect 1 <= interval <= {} for D frequency, got {}.",
                 std::numeric_limits<int64_t>::max(), interval));
    }
    // a step beyond the calendar picks its first date alone
    const int64_t n = static_cast<int64_t>(py::len(index));
    // Here n is 10. Interval 3 keeps positions 0, 3, 6 and 9, and interval 50 is clamped to 10,
    // which keeps position 0 alone. For an empty index the step becomes 1 and the slice is empty.
    const int64_t step = std::min(every.cast<int64_t>(), std::max<int64_t>(n, 1));
    py::object slice = interop::builtin("slice")(py::none(), py::none(), step);
    return index[slice];
  }
  if (!weekly && !monthly) raise_invalid_argument(py::str("frequency only support D/W/M"));
  const int64_t limit = weekly ? 5 : 22;
  py::object position = interval_integer(interval);
  py::object size_of = position.attr("__abs__")();
  if (compare(size_of, py::int_(1), Py_LT) || compare(size_of, py::int_(limit), Py_GT)) {
    raise_invalid_argument(format("expect 1 <= abs(interval) <= {mx} for {freq} frequency.",
                                  py::arg("mx") = limit, py::arg("freq") = frequency));
  }
  const int64_t step = position.cast<int64_t>();
  py::object dates = pandas().attr("DatetimeIndex")(index);
  if (py::len(dates) == 0) return py::none();
  py::object index_end = dates[py::int_(-1)];
  const std::string freq = weekly ? "W" : "M";
  // With a negative step, the trading days of the last period that lie past the index are added,
  // so that period is whole before picking.
  if (step < 0) dates = with_last_period(dates, index_end, freq);

  std::vector<int64_t> days = day_numbers(dates);
  std::vector<int64_t> keys(days.size());
  for (size_t i = 0; i < days.size(); ++i) {
    // The keys label the week or month that each day number falls in, and pick_in_periods groups
    // the positions by these keys.
    keys[i] = weekly ? ka::week_key(days[i]) : ka::month_key(days[i]);
  }
  std::vector<int64_t> picked;
  ka::pick_in_periods(keys.data(), static_cast<int64_t>(keys.size()), step, picked);
  if (picked.empty()) return py::none();
  py::object chosen = dates.attr("take")(interop::array_of(picked));
  // Only the last pick can lie beyond the caller's last date, because only the added days of the
  // last period do; that pick is dropped.
  if (compare(chosen[py::int_(-1)], index_end, Py_GT)) {
    chosen = chosen[interop::builtin("slice")(py::none(), -1)];
  }
  return chosen;
}

void define_grid(py::module_& m) {
  // The defaults are interval 1 and frequency "D", which return the index unchanged.
  m.def("adjust_index_by_frequency", &adjust_index_by_frequency, py::arg("index"),
        py::arg("interval") = 1, py::arg("frequency") = "D", docs::kAdjustIndex);
}

}  // namespace corvel::tellurin
