// execute_factor's arguments read the way the data client reads them, and the
// checks of the range a computation loads.
//   - order_book_ids: any list-like of ids is the list of its elements; one
//     string is one id.
//   - dates: an integer is the date yyyymmdd (20240603), as the client reads
//     it; a float or a bool is no date; anything else goes to pd.Timestamp,
//     and a zoned stamp gives its calendar day in its own zone (a Shanghai
//     midnight is that day, wherever the machine is), as the client's own
//     zoned dates are read.
//     A start day after the end day is refused before the client is asked,
//     whatever the factor (a look-back would otherwise load nothing, in silence).
//   - the loaded range: when the look-back start falls after the (clipped) end,
//     or a factor that looks back is asked for dates before the data begin
//     (its leaves would load nothing), the error names the dates the caller
//     gave and the range the data cover, rather than dates the look-back
//     arithmetic made up.
#include "fennox.hpp"

#include <cctype>
#include <limits>
#include <string>

namespace corvel::fennox {

using namespace corvel::interop;

py::list read_ids(const py::object& order_book_ids) {
  py::list ids;
  if (PyUnicode_Check(order_book_ids.ptr())) {
    PyObject* plain = PyUnicode_FromObject(order_book_ids.ptr());
    if (plain == nullptr) throw py::error_already_set();
    ids.append(py::reinterpret_steal<py::object>(plain));
    return ids;
  }
  PyObject* it = order_book_ids.is_none() ? nullptr : PyObject_GetIter(order_book_ids.ptr());
  if (it == nullptr) {
    PyErr_Clear();
    raise(PyExc_TypeError,
          format("order_book_ids: expected a list of order_book_id strings (or one id as a "
                 "string), got {!r}",
                 order_book_ids));
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    // numpy's string scalars (an array's elements) become plain strings.
    if (PyUnicode_Check(item.ptr()) && !PyUnicode_CheckExact(item.ptr())) {
      PyObject* plain = PyUnicode_FromObject(item.ptr());
      if (plain == nullptr) throw py::error_already_set();
      item = py::reinterpret_steal<py::object>(plain);
    }
    ids.append(item);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return ids;
}

namespace {

[[noreturn]] void not_a_date(const py::object& value, const char* name) {
  raise(PyExc_ValueError, format("{}: cannot read {!r} as a date", py::str(name), value));
}

// An integer date yyyymmdd as a Timestamp.
py::object integer_date(const py::object& value, const char* name) {
  const std::string text = py::str(py::int_(value));
  if (text.size() != 8) not_a_date(value, name);
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) not_a_date(value, name);
  }
  try {
    return global("pd").attr("Timestamp")(py::arg("year") = std::stoi(text.substr(0, 4)),
                                          py::arg("month") = std::stoi(text.substr(4, 2)),
                                          py::arg("day") = std::stoi(text.substr(6, 2)));
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_ValueError)) throw;
  }
  not_a_date(value, name);
}

}  // namespace

py::object read_date(const py::object& value, const char* name) {
  if (value.is_none()) raise(PyExc_ValueError, format("{}: a date is required, got None", name));
  py::object numbers = global("numbers");
  const bool is_bool =
      PyBool_Check(value.ptr()) || py::type::of(value).is(global("np").attr("bool_"));
  if (is_bool) not_a_date(value, name);
  if (is_instance(value, numbers.attr("Integral"))) return integer_date(value, name);
  // pandas would read a float as nanoseconds since 1970.
  if (is_instance(value, numbers.attr("Real"))) not_a_date(value, name);
  py::object ts = global("pd").attr("Timestamp")(value);
  if (ts.is(global("pd").attr("NaT"))) not_a_date(value, name);
  if (!ts.attr("tz").is_none()) ts = ts.attr("tz_localize")(py::none()).attr("normalize")();
  return ts;
}

bool is_zoned(const py::object& value) {
  return py::hasattr(value, "tzinfo") && !value.attr("tzinfo").is_none();
}

void check_dates_in_order(const py::object& start_date, const py::object& end_date) {
  check_date_order(date_int(start_date).cast<int64_t>(), date_int(end_date).cast<int64_t>());
}

void check_look_back(const py::object& shift, int margin) {
  // Trading days counted back from the start date: the count must stay a
  // number of days a calendar can be stepped by.
  const long long limit = std::numeric_limits<long long>::max() - margin;
  if (compare(shift, py::int_(limit), Py_GT)) {
    raise(PyExc_ValueError,
          format("execute_factor: the factor looks back {} trading days (its windows added "
                 "up), more than any market's history holds",
                 shift));
  }
}

namespace {

py::object date_text(const py::object& ts) { return ts.attr("date")(); }

// The first day with data of `market` as the client tells it (its extra
// get_first_trading_date, found at call time), or None.
py::object data_start(const py::object& brisol, const py::object& market) {
  py::object ask = client_extra(brisol, "get_first_trading_date");
  if (ask.is_none()) return ask;
  return client_date(ask(py::arg("market") = market), "get_first_trading_date");
}

// The first day of the calendar of `market`, or None.
py::object calendar_start(const py::object& brisol, const py::object& latest,
                          const py::object& market) {
  try {
    // The calendar from its first day (the earliest day a Timestamp holds).
    py::object floor = global("pd").attr("Timestamp").attr("min").attr("ceil")("D");
    py::object dates =
        client_calendar(brisol.attr("get_trading_dates")(floor, latest, py::arg("market") = market),
                        "get_trading_dates");
    if (py::len(dates) > 0) return dates[py::int_(0)];
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
  }
  return py::none();
}

}  // namespace

void check_loaded_range(const py::object& start, const py::object& end,
                        const py::object& leaf_start, const py::object& clipped_end, bool look_back,
                        const py::object& market) {
  py::object brisol = global("brisol");
  py::object first = py::none();
  bool empty = compare(leaf_start, clipped_end, Py_GT);
  if (!empty && look_back) {
    // Every date asked for lies after the data (the end clipped back to the
    // latest day) or before them: the leaves would load nothing.
    empty = compare(start, clipped_end, Py_GT);
    if (!empty) {
      first = data_start(brisol, market);
      empty = !first.is_none() && compare(clipped_end, first, Py_LT);
    }
  }
  if (!empty) return;
  py::object latest =
      client_date(brisol.attr("get_latest_trading_date")(py::arg("market") = market),
                  "get_latest_trading_date");
  if (first.is_none()) first = data_start(brisol, market);
  // A client that does not say where its data begin: its calendar's first day.
  if (first.is_none()) first = calendar_start(brisol, latest, market);
  py::object range =
      first.is_none() ? py::object(format("end on {}", date_text(latest)))
                      : py::object(format("cover {} to {}", date_text(first), date_text(latest)));
  raise(PyExc_ValueError,
        format("execute_factor: no trading data from {} to {}; the data of market {!r} {}",
               date_text(start), date_text(end), market, range));
}

}  // namespace corvel::fennox
