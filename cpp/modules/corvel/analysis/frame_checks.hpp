// The axes of a factor frame, checked alike by the two entry points of the
// factor test (corvel.analysis.sorvane's engine and corvel.analysis.tellurin's
// factor_analysis).  Each module first checks the frame's type and that its
// index is a DatetimeIndex (with its own messages), then asks axis_problem
// for the first fault of the axes and raises it in its own exception type.
#pragma once

#include "interop/interop.hpp"

#include <pybind11/numpy.h>

#include <cstdint>

namespace corvel::analysis_frames {

namespace py = pybind11;

// A date as text: the day alone for a timestamp at midnight.
inline py::str date_text(const py::handle& stamp) {
  py::object s = py::reinterpret_borrow<py::object>(stamp);
  if (interop::compare(s, s.attr("normalize")(), Py_EQ)) return s.attr("strftime")("%Y-%m-%d");
  return py::str(s);
}

// "a, b, c" for the first `most` labels of `labels`, then ", ... (n in all)".
inline py::str some_labels(const py::object& labels, const py::handle& as_text = py::none(),
                           py::ssize_t most = 5) {
  const py::ssize_t n = py::len(labels);
  py::list parts;
  for (py::ssize_t i = 0; i < n && i < most; ++i) {
    py::object label = labels[py::int_(i)];
    parts.append(as_text.is_none() ? py::str(label) : py::str(as_text(label)));
  }
  py::str out = py::str(", ").attr("join")(parts);
  if (n > most) out = interop::format("{}, ... ({} in all)", out, n);
  return out;
}

// The first fault of the axes of a frame whose index is a DatetimeIndex, as
// a message starting with `name`, or None: a time zone, missing dates (NaT),
// repeated dates, dates out of ascending order, repeated column labels and,
// with `midnight`, dates carrying a time of day.
inline py::object axis_problem(const py::handle& df, const char* name, bool midnight) {
  using interop::format;
  using interop::truthy;
  py::object index = df.attr("index");
  py::object tz = index.attr("tz");
  if (!tz.is_none()) {
    return format("{}: expect a DatetimeIndex of dates without a time zone, got one in {}", name,
                  tz);
  }
  if (truthy(index.attr("hasnans"))) {
    return format("{}: the date index has missing dates (NaT)", name);
  }
  py::object text = py::cpp_function([](py::object d) { return date_text(d); });
  if (!truthy(index.attr("is_unique"))) {
    py::object repeated = index[index.attr("duplicated")()].attr("unique")();
    return format("{}: duplicate dates in the index: {}", name, some_labels(repeated, text));
  }
  if (!truthy(index.attr("is_monotonic_increasing"))) {
    py::module_ np = py::module_::import("numpy");
    py::object falls =
        np.attr("flatnonzero")(np.attr("diff")(index.attr("asi8")).attr("__lt__")(0));
    const auto at = falls[py::int_(0)].cast<int64_t>() + 1;
    return format(
        "{}: the date index is not sorted ascending ({} comes after {}); sort it with "
        "sort_index()",
        name, date_text(index[py::int_(at)]), date_text(index[py::int_(at - 1)]));
  }
  py::object columns = df.attr("columns");
  if (!truthy(columns.attr("is_unique"))) {
    py::object repeated = columns[columns.attr("duplicated")()].attr("unique")();
    return format("{}: duplicate ids in the columns: {}", name, some_labels(repeated));
  }
  if (midnight) {
    py::object timed = index[index.attr("__ne__")(index.attr("normalize")())];
    if (py::len(timed) > 0) {
      return format(
          "{}: dates carry a time of day ({}), so they do not match the trading days of the daily "
          "prices; expect dates at midnight (index.normalize() drops the time)",
          name, some_labels(timed, text, 3));
    }
  }
  return py::none();
}

}  // namespace corvel::analysis_frames
