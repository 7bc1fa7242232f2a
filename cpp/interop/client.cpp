#include "interop/client.hpp"

#include "interop/arrays.hpp"
#include "interop/dates.hpp"
#include "interop/messages.hpp"
#include "interop/pyobjects.hpp"
#include "kernels/common/calendar.hpp"
#include "kernels/common/keys.hpp"

#include <datetime.h>
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace corvel::interop {

namespace {

// getattr(obj, name, None), letting through any error but AttributeError.
py::object attribute_or_none(const py::handle& obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// Whether `a` is the function `b`: the same object, or methods binding the
// same function to the same object (each attribute read of a method gives a
// new bound method).
bool same_function(const py::handle& a, const py::handle& b) {
  if (a.is(b)) return true;
  if (!PyMethod_Check(a.ptr()) || !PyMethod_Check(b.ptr())) return false;
  return PyMethod_GET_FUNCTION(a.ptr()) == PyMethod_GET_FUNCTION(b.ptr()) &&
         PyMethod_GET_SELF(a.ptr()) == PyMethod_GET_SELF(b.ptr());
}

// `dates` (a Timestamp or a DatetimeIndex) in nanoseconds, or as they are
// when a nanosecond count cannot hold them.
py::object in_nanoseconds(const py::object& dates) {
  try {
    return dates.attr("as_unit")("ns");
  } catch (py::error_already_set& err) {
    if (!err.matches(pandas().attr("errors").attr("OutOfBoundsDatetime"))) throw;
  }
  return dates;
}

// ValueError naming the call, raised from the error pandas gave for an answer
// (`shown`: the answer as the message shows it).
[[noreturn]] void not_dates(py::error_already_set& err, const py::handle& shown, const char* call,
                            const char* what) {
  if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError) &&
      !err.matches(PyExc_OverflowError)) {
    throw;
  }
  const std::string message = format("the data client's {} answered {}, which is not {}",
                                     py::str(call), shown, py::str(what));
  py::raise_from(err, PyExc_ValueError, message.c_str());
  throw py::error_already_set();
}

// ValueError naming the call and a number it answered for a date
// (`holding`: what held it, before the value).
[[noreturn]] void not_a_day(const char* call, const char* holding, const py::handle& value,
                            bool integer) {
  const char* why = integer ? "integer dates are read as yyyymmdd"
                            : "a number is read as a date only as a yyyymmdd integer";
  raise(PyExc_ValueError, format("the data client's {} answered {}{!r}, which is not a date: {}",
                                 py::str(call), py::str(holding), value, py::str(why)));
}

// Whether `obj` is an integer (Python's int or a numpy integer), not a truth
// value.
bool is_integer(const py::handle& obj) {
  if (is_truth_value(obj)) return false;
  return PyLong_Check(obj.ptr()) || is_instance(obj, numpy().attr("integer"));
}

bool is_float(const py::handle& obj) {
  return PyFloat_Check(obj.ptr()) || is_instance(obj, numpy().attr("floating"));
}

// The integer `obj` as an int64; false when it does not fit.
bool as_int64(const py::handle& obj, int64_t& out) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  return overflow == 0;
}

// The day the yyyymmdd integer `obj` names, as a Timestamp; ValueError naming
// the call (and what held it) when it names none.
py::object integer_date(const py::handle& obj, const char* call, const char* holding = "") {
  int64_t ymd = 0, days = 0;
  if (!as_int64(obj, ymd) || !kernels::yyyymmdd_days(ymd, days)) {
    not_a_day(call, holding, py::int_(py::reinterpret_borrow<py::object>(obj)), true);
  }
  py::object seconds = numpy().attr("datetime64")(py::int_(days * 86400), "s");
  return pandas().attr("Timestamp")(seconds);
}

// ---- days

// The datetime C API (PyDateTime_Check, a datetime's tzinfo), imported once.
void datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
}

// A datetime (a Timestamp too) that carries a zone.
bool zoned(PyObject* v) { return PyDateTime_Check(v) && PyDateTime_DATE_GET_TZINFO(v) != Py_None; }

// Stamps of the unit `unit` ('s', 'ms', 'us', 'ns') in a day; 0 for another.
int64_t per_day(const py::object& unit) {
  if (!PyUnicode_Check(unit.ptr())) return 0;
  const std::string u = unit.cast<std::string>();
  if (u == "s") return 86400;
  if (u == "ms") return 86400LL * 1000;
  if (u == "us") return 86400LL * 1000000;
  if (u == "ns") return 86400LL * 1000000000;
  return 0;
}

// How the stamps of a DatetimeIndex without a zone lie (midnights, strictly
// increasing), read without a copy.
kernels::StampOrder stamp_order_of(const py::object& dates) {
  const int64_t day = per_day(attribute_or_none(dates, "unit"));
  if (day == 0) return kernels::StampOrder{false, false};
  const Vector<int64_t> stamps = read_vector<int64_t>(dates.attr("asi8"), Read{"stamps"});
  return kernels::stamp_order(stamps.data, stamps.size, day);
}

// Whether `dates` (an Index) are plain: nanosecond stamps without a zone,
// each at a midnight (for days), and, when `ascending`, each once in order.
// The form of brisol's answers, which are then taken as they are.
bool plain_days(const py::object& dates, bool ascending, Stamps stamps = Stamps::kDays) {
  if (!compare(dates.attr("dtype"), py::str("datetime64[ns]"), Py_EQ)) return false;
  const kernels::StampOrder order = stamp_order_of(dates);
  return (order.midnights || stamps == Stamps::kTimes) && (!ascending || order.increasing);
}

// What each of `dates` (a DatetimeIndex) stands for: its calendar day (a
// zoned stamp's day in its own zone, a time of day dropped), or its time in
// its own zone.
py::object as_days(py::object dates, Stamps stamps = Stamps::kDays) {
  if (!attribute_or_none(dates, "tz").is_none()) dates = dates.attr("tz_localize")(py::none());
  if (stamps == Stamps::kTimes || stamp_order_of(dates).midnights) return dates;
  // (without the frequency normalize would infer from days alone)
  return pandas().attr("DatetimeIndex")(dates.attr("normalize")(), py::arg("freq") = py::none());
}

// What a Timestamp stands for, as as_days reads it.
py::object as_day(py::object day, Stamps stamps = Stamps::kDays) {
  if (day.is(pandas().attr("NaT"))) return day;
  if (!day.attr("tz").is_none()) day = day.attr("tz_localize")(py::none());
  return stamps == Stamps::kTimes ? day : day.attr("normalize")();
}

// How a collection of dates is read.
enum class Reading {
  kPandas,      // by pandas as a whole (texts, dates, ...)
  kTimestamps,  // Timestamps without a zone, all of them (brisol's calendars): by
                // their nanosecond counts
  kIntegers,    // as yyyymmdd integers, all of them
  kFloats,      // floats: refused unless all are NaN, which pandas reads as no date
  kEach,        // one by one, each by its own type (integers among other dates,
                // zoned stamps, which pandas reads together only in one zone)
};

// How the collection `answer` is read: by its dtype when it has one (an
// array, an Index, a Series) that is not of objects, by its values otherwise.
// ValueError naming the call and the value for a number that is neither an
// integer nor NaN.
Reading reading_of(const py::object& answer, const char* call, const char* holding) {
  py::object values = answer;
  if (!PyList_Check(answer.ptr()) && !PyTuple_Check(answer.ptr())) {
    py::object kind = attribute_or_none(attribute_or_none(answer, "dtype"), "kind");
    if (!PyUnicode_Check(kind.ptr())) return Reading::kPandas;
    const std::string k = kind.cast<std::string>();
    if (k == "i" || k == "u") return Reading::kIntegers;
    if (k == "f") return Reading::kFloats;
    if (k != "O") return Reading::kPandas;
  }
  datetime_api();
  py::object np_integer = numpy().attr("integer"), np_floating = numpy().attr("floating");
  // The kind of the last type met: a collection holds few types.
  PyTypeObject* last = nullptr;
  enum class Kind { kInteger, kFloat, kOther } kind = Kind::kOther;
  int64_t n = 0, integers = 0, timestamps = 0;
  bool each = false;
  PyTypeObject* timestamp = reinterpret_cast<PyTypeObject*>(pandas().attr("Timestamp").ptr());
  for (py::handle v : values) {
    ++n;
    if (Py_TYPE(v.ptr()) != last) {
      last = Py_TYPE(v.ptr());
      kind = is_truth_value(v)                                       ? Kind::kOther
             : PyLong_Check(v.ptr()) || is_instance(v, np_integer)   ? Kind::kInteger
             : PyFloat_Check(v.ptr()) || is_instance(v, np_floating) ? Kind::kFloat
                                                                     : Kind::kOther;
    }
    if (kind == Kind::kInteger) {
      ++integers;
    } else if (kind == Kind::kFloat) {
      const double value = py::cast<double>(v);
      if (!std::isnan(value)) not_a_day(call, holding, py::float_(value), false);
    } else if (zoned(v.ptr())) {
      each = true;
    } else if (Py_TYPE(v.ptr()) == timestamp) {
      ++timestamps;
    }
  }
  if (integers > 0 && integers == n) return Reading::kIntegers;
  if (each || integers > 0) return Reading::kEach;
  return timestamps > 0 && timestamps == n ? Reading::kTimestamps : Reading::kPandas;
}

// The name of a collection that has one (an Index, a Series), or None.
py::object name_of(const py::object& answer) {
  py::module_ pd = pandas();
  if (is_instance(answer, pd.attr("Index")) || is_instance(answer, pd.attr("Series"))) {
    return answer.attr("name");
  }
  return py::none();
}

// The days the yyyymmdd integers of `answer` name, as a DatetimeIndex;
// ValueError naming the call and the first value that names no day (`shown()`:
// the answer as a message shows it).
template <typename Shown>
py::object integer_dates(const py::object& answer, const char* call, const char* holding,
                         const Shown& shown) {
  py::module_ np = numpy();
  py::array_t<int64_t> ymd;
  try {
    ymd = np.attr("ascontiguousarray")(answer, py::arg("dtype") = np.attr("int64"));
  } catch (py::error_already_set& err) {
    not_dates(err, shown(), call, "a collection of dates");
  }
  const py::ssize_t n = ymd.size();
  py::array_t<int64_t> days(n);
  const int64_t bad = kernels::yyyymmdd_to_days(ymd.data(), n, days.mutable_data());
  if (bad < n) not_a_day(call, holding, py::int_(ymd.data()[bad]), true);
  return pandas().attr("DatetimeIndex")(days.attr("view")("M8[D]"),
                                        py::arg("name") = name_of(answer));
}

// ValueError naming the call and the first number of `answer` (floats) that
// is not NaN; nothing when every value is NaN (no date), or when they are not
// all numbers (pandas reads them then).
void refuse_floats(const py::object& answer, const char* call, const char* holding) {
  py::module_ np = numpy();
  py::array_t<double> values;
  try {
    values = np.attr("ascontiguousarray")(answer, py::arg("dtype") = np.attr("float64"));
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError)) throw;
    return;
  }
  for (py::ssize_t i = 0; i < values.size(); ++i) {
    if (!std::isnan(values.data()[i]))
      not_a_day(call, holding, py::float_(values.data()[i]), false);
  }
}

// A few values of a long collection, for a message.
py::str some_values(const py::object& values) {
  constexpr py::ssize_t kShown = 3;
  const py::ssize_t n = py::len(values);
  py::list first;
  py::ssize_t i = 0;
  for (py::handle v : values) {
    if (i++ == kShown) break;
    first.append(v);
  }
  py::str text = py::repr(first);
  if (n <= kShown) return text;
  std::string s = text;
  return py::str(s.substr(0, s.size() - 1) + ", ...]");
}

// Timestamps without a zone (a list, or an array of objects) as a
// DatetimeIndex in nanoseconds, from their counts of nanoseconds (what
// pandas.to_datetime gives, without parsing each again); None when one is
// beyond what a nanosecond count holds (pandas reads them then).
py::object timestamp_dates(const py::object& answer) {
  const py::ssize_t n = py::len(answer);
  py::array_t<int64_t> stamps(n);
  int64_t* out = stamps.mutable_data();
  py::ssize_t i = 0;
  for (py::handle v : answer) {
    PyObject* count = PyObject_GetAttrString(v.ptr(), "value");
    if (count == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError) &&
          !PyErr_ExceptionMatches(PyExc_ValueError)) {
        throw py::error_already_set();
      }
      PyErr_Clear();
      return py::none();
    }
    out[i++] = PyLong_AsLongLong(count);
    Py_DECREF(count);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return pandas().attr("DatetimeIndex")(stamps.attr("view")("M8[ns]"),
                                        py::arg("name") = name_of(answer));
}

// The dates of `answer` read one by one, each by its own type (shown(): the
// answer as a message shows it).
template <typename Shown>
py::object each_date(const py::object& answer, const char* call, const char* holding,
                     const Shown& shown, Stamps stamps) {
  py::module_ pd = pandas();
  py::object timestamp = pd.attr("Timestamp"), missing = pd.attr("NaT");
  py::list days;
  for (py::handle v : answer) {
    if (is_integer(v)) {
      days.append(integer_date(v, call, holding));
    } else if (v.is_none() || (is_float(v) && std::isnan(py::cast<double>(v)))) {
      days.append(missing);
    } else {
      py::object day;
      try {
        day = timestamp(v);
      } catch (py::error_already_set& err) {
        not_dates(err, shown(), call, "a collection of dates");
      }
      days.append(as_day(day, stamps));
    }
  }
  return pd.attr("DatetimeIndex")(days, py::arg("name") = name_of(answer));
}

// Dates answered by the call (client_dates), or the date level of a frame it
// answered (`level`), as a DatetimeIndex in nanoseconds of what they stand
// for (`stamps`).
py::object read_dates(const py::object& answer, const char* call, bool level,
                      Stamps stamps = Stamps::kDays) {
  const char* holding = level ? "a frame whose date level holds " : "dates holding ";
  auto shown = [&]() -> py::str {
    return level ? format("a frame whose date level holds {}", some_values(answer))
                 : py::repr(answer);
  };
  switch (reading_of(answer, call, holding)) {
    case Reading::kIntegers: return in_nanoseconds(integer_dates(answer, call, holding, shown));
    case Reading::kEach: return in_nanoseconds(each_date(answer, call, holding, shown, stamps));
    case Reading::kFloats: refuse_floats(answer, call, holding); break;
    case Reading::kTimestamps: {
      py::object days = timestamp_dates(answer);
      if (!days.is_none()) return as_days(days, stamps);
      break;
    }
    case Reading::kPandas: break;
  }
  py::module_ pd = pandas();
  py::object days;
  try {
    days = pd.attr("DatetimeIndex")(pd.attr("to_datetime")(answer));
  } catch (py::error_already_set& err) {
    not_dates(err, shown(), call, "a collection of dates");
  }
  return in_nanoseconds(as_days(days, stamps));
}

// The text of a day for a message: YYYY-MM-DD, or NaT.
py::object day_text(const py::object& day) {
  if (day.is(pandas().attr("NaT"))) return py::str("NaT");
  return day.attr("strftime")("%Y-%m-%d");
}

// ---- frames

// The columns asked for as a list, each once (None: every column).
py::object asked_columns(const py::object& columns) {
  if (columns.is_none()) return columns;
  if (PyUnicode_Check(columns.ptr())) return list_of(columns);
  py::list asked;
  for (py::handle c : columns) {
    if (!contains(asked, c)) asked.append(c);
  }
  return asked;
}

// ValueError naming the call and the form expected of a frame it answered.
[[noreturn]] void not_the_frame(const py::object& answer, const char* call, const py::object& asked,
                                MissingColumns missing) {
  py::module_ pd = pandas();
  py::str form("a DataFrame with the two-level row index (order_book_id, date)");
  if (!asked.is_none()) {
    form = format("{} and {} {!r}", form,
                  py::str(missing == MissingColumns::kLeftOut ? "columns among" : "the columns"),
                  asked);
  }
  py::str got, hint("");
  if (!is_instance(answer, pd.attr("DataFrame"))) {
    got = format("an object of type {}", py::type::of(answer).attr("__qualname__"));
  } else {
    got = format("a frame whose row index has the levels {!r}",
                 as_list(answer.attr("index").attr("names")));
    py::object columns = answer.attr("columns");
    if (contains(columns, py::str("order_book_id")) && contains(columns, py::str("date"))) {
      hint = py::str(
          " (order_book_id and date are columns of the answer: they belong in its "
          "row index)");
    }
  }
  raise(PyExc_ValueError,
        format("the data client's {} answered {}, not {}{}", py::str(call), got, form, hint));
}

// How a frame's rows are labelled.
enum class Rows { kOther, kIdsAndDates, kDatesAndIds };

Rows rows_of(const py::object& frame) {
  py::module_ pd = pandas();
  if (!is_instance(frame, pd.attr("DataFrame"))) return Rows::kOther;
  py::object index = frame.attr("index");
  if (!is_instance(index, pd.attr("MultiIndex"))) return Rows::kOther;
  py::list names = as_list(index.attr("names"));
  if (py::len(names) != 2) return Rows::kOther;
  const py::str ids("order_book_id"), dates("date");
  if (compare(names[0], ids, Py_EQ) && compare(names[1], dates, Py_EQ)) return Rows::kIdsAndDates;
  if (compare(names[0], dates, Py_EQ) && compare(names[1], ids, Py_EQ)) return Rows::kDatesAndIds;
  return Rows::kOther;
}

// The columns `asked` of the frame, in that order: the frame itself when it
// has exactly those.
py::object take_columns(const py::object& frame, const py::list& asked, const char* call,
                        MissingColumns missing) {
  py::object have = frame.attr("columns");
  if (py::len(have) == py::len(asked)) {
    bool same = true;
    py::ssize_t i = 0;
    for (py::handle c : have) {
      if (!compare(c, asked[i++], Py_EQ)) {
        same = false;
        break;
      }
    }
    if (same) return frame;
  }
  py::list positions;
  for (py::handle name : asked) {
    PyObject* at = PyObject_CallMethod(have.ptr(), "get_loc", "O", name.ptr());
    if (at == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
      if (missing == MissingColumns::kLeftOut) continue;
      raise(PyExc_ValueError,
            format("the data client's {} answered a frame without the column {!r} asked for "
                   "(its columns: {!r})",
                   py::str(call), name, as_list(have)));
    }
    py::object position = py::reinterpret_steal<py::object>(at);
    if (!PyLong_Check(position.ptr())) {
      raise(PyExc_ValueError, format("the data client's {} answered a frame with more than one "
                                     "column {!r}",
                                     py::str(call), name));
    }
    positions.append(position);
  }
  return frame.attr("take")(positions, py::arg("axis") = 1);
}

// The frame with its date level read as dates: the frame itself when they
// are a DatetimeIndex in nanoseconds already.
py::object with_read_dates(const py::object& frame, const char* call, Stamps stamps) {
  py::object index = frame.attr("index");
  py::object level = index.attr("levels")[py::int_(1)];
  if (plain_days(level, false, stamps)) return frame;
  py::object dates = read_dates(level, call, true, stamps);
  py::object read;
  if (truthy(dates.attr("is_unique"))) {
    // the level's order kept: unstacked, the rows come as they would have
    read = index.attr("set_levels")(dates, py::arg("level") = 1);
  } else {
    // A day written two ways (a level holds each value once): the rows
    // labelled anew.
    py::module_ pd = pandas();
    py::object codes = index.attr("codes")[py::int_(1)];
    py::object days = dates.attr("take")(codes, py::arg("allow_fill") = true,
                                         py::arg("fill_value") = pd.attr("NaT"));
    py::list arrays;
    arrays.append(index.attr("get_level_values")(0));
    arrays.append(days);
    read =
        pd.attr("MultiIndex").attr("from_arrays")(arrays, py::arg("names") = index.attr("names"));
  }
  return frame.attr("set_axis")(read, py::arg("axis") = 0);
}

// Leaves the hold_store block `block` (idempotent), trying again while a
// signal handler's KeyboardInterrupt breaks in; true when it was left.
bool leave_block(const py::object& block, std::optional<py::error_already_set>& error) {
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    try {
      block.attr("__exit__")(py::none(), py::none(), py::none());
      return true;
    } catch (py::error_already_set& err) {
      const bool interrupt = err.matches(PyExc_KeyboardInterrupt);
      if (!error) error.emplace(std::move(err));
      if (!interrupt) return false;
    }
  }
  return false;
}

// f(codes) with the codes (a 1-D integer array, as a MultiIndex holds them)
// as a pointer to their own integer type.
template <typename F>
int64_t with_codes(const py::object& codes, F&& f) {
  py::array a = numpy().attr("ascontiguousarray")(codes);
  if (a.dtype().kind() == 'i') {
    switch (a.dtype().itemsize()) {
      case 1: return f(static_cast<const int8_t*>(a.data()));
      case 2: return f(static_cast<const int16_t*>(a.data()));
      case 4: return f(static_cast<const int32_t*>(a.data()));
      case 8: return f(static_cast<const int64_t*>(a.data()));
      default: break;
    }
  }
  std::vector<int64_t> wide = i64_values(a, "codes");
  return f(static_cast<const int64_t*>(wide.data()));
}

[[noreturn]] void repeated_row(const char* call, const py::object& key) {
  raise(PyExc_ValueError,
        format("the data client's {} answered more than one row for {!r}", py::str(call), key));
}

// Frames of fewer rows are checked holding the GIL (a few microseconds).
constexpr int64_t kUnlockedRows = 65536;

// ValueError naming the call and the first row of the frame (on
// (order_book_id, date)) that repeats the (id, day) of an earlier row.
void check_rows_once(const py::object& frame, const char* call) {
  py::object index = frame.attr("index");
  py::object codes = index.attr("codes"), levels = index.attr("levels");
  const int64_t n = static_cast<int64_t>(py::len(index));
  const int64_t na = static_cast<int64_t>(py::len(levels[py::int_(0)]));
  const int64_t nb = static_cast<int64_t>(py::len(levels[py::int_(1)]));
  const int64_t row = with_codes(codes[py::int_(0)], [&](const auto* ids) {
    return with_codes(codes[py::int_(1)], [&](const auto* days) {
      if (n < kUnlockedRows) return kernels::first_repeated_pair(ids, days, n, na, nb);
      py::gil_scoped_release unlocked;
      return kernels::first_repeated_pair(ids, days, n, na, nb);
    });
  });
  if (row < 0) return;
  py::tuple key = index[py::int_(row)];
  repeated_row(call, py::make_tuple(key[0], day_text(key[1])));
}

// ValueError naming the call and the form of the frame indexed by ids it
// should have answered.
[[noreturn]] void not_by_id(const char* call, const py::str& got, const char* column) {
  raise(PyExc_ValueError,
        format("the data client's {} answered {}, not a DataFrame indexed by order_book_id (or "
               "with a column order_book_id) and the column {!r}",
               py::str(call), got, py::str(column)));
}

}  // namespace

StoreHold::StoreHold(const py::object& client, bool take) {
  if (!take) return;
  py::object extra = client_extra(client, "hold_store");
  if (extra.is_none()) return;
  py::object block = extra();
  try {
    block.attr("__enter__")();
  } catch (py::error_already_set&) {
    // interrupted on its way in, it may hold: leaving releases what it holds
    std::optional<py::error_already_set> ignored;
    leave_block(block, ignored);
    throw;
  }
  block_ = block;
}

StoreHold::~StoreHold() {
  if (!block_) return;
  // The error indicator is clear: a pending error travels in the C++
  // exception (py::error_already_set) that may be unwinding.
  std::optional<py::error_already_set> error;
  leave_block(block_, error);
  if (!error) return;
  try {
    py::object main = py::module_::import("threading").attr("main_thread")();
    if (error->matches(PyExc_KeyboardInterrupt) &&
        py::int_(PyThread_get_thread_ident()).equal(main.attr("ident"))) {
      PyErr_SetInterrupt();
      return;
    }
  } catch (py::error_already_set&) {
    // the hold's own error is reported below
  }
  error->discard_as_unraisable(block_);
}

py::object client_extra(const py::object& client, const char* name,
                        std::initializer_list<const char*> stands_in_for) {
  py::object extra = attribute_or_none(client, name);
  if (extra.is_none() || !PyCallable_Check(extra.ptr())) return py::none();
  if (stands_in_for.size() == 0) return extra;
  py::object own = attribute_or_none(extra, "stands_in_for");
  if (!PyDict_Check(own.ptr())) return py::none();
  for (const char* call : stands_in_for) {
    PyObject* function = PyDict_GetItemString(own.ptr(), call);  // borrowed
    if (function == nullptr) return py::none();
    py::object current = attribute_or_none(client, call);
    if (!same_function(current, function)) return py::none();
  }
  return extra;
}

py::object answer_extra(const py::object& answer, const char* name) {
  py::object method = attribute_or_none(py::type::handle_of(answer), name);
  if (method.is_none() || !PyCallable_Check(method.ptr())) return py::none();
  return answer.attr(name);
}

py::object client_date(const py::object& answer, const char* call) {
  if (answer.is_none()) return answer;
  if (is_integer(answer)) return in_nanoseconds(integer_date(answer, call));
  if (is_float(answer)) {
    const double value = py::cast<double>(answer);
    if (!std::isnan(value)) not_a_day(call, "", py::float_(value), false);
  }
  py::object day;
  try {
    day = pandas().attr("Timestamp")(answer);
  } catch (py::error_already_set& err) {
    not_dates(err, py::repr(answer), call, "a date");
  }
  return in_nanoseconds(as_day(day));
}

py::object client_dates(const py::object& answer, const char* call) {
  return read_dates(answer, call, false);
}

py::object client_calendar(const py::object& answer, const char* call) {
  py::object dates = read_dates(answer, call, false);
  if (stamp_order_of(dates).increasing) return dates;
  return dates.attr("unique")().attr("sort_values")();
}

py::object client_frame(const py::object& answer, const char* call, const py::object& columns,
                        MissingColumns missing, Stamps stamps) {
  if (answer.is_none()) return answer;
  py::object asked = asked_columns(columns);
  const Rows rows = rows_of(answer);
  if (rows == Rows::kOther) not_the_frame(answer, call, asked, missing);
  py::object frame = asked.is_none() ? answer : take_columns(answer, asked, call, missing);
  // The two levels named as they should be, the date first: in the usual order.
  if (rows == Rows::kDatesAndIds) frame = frame.attr("swaplevel")(0, 1);
  frame = with_read_dates(frame, call, stamps);
  check_rows_once(frame, call);
  return frame;
}

py::object client_by_date(const py::object& answer, const char* call) {
  if (answer.is_none()) return answer;
  py::object index = answer.attr("index");
  if (plain_days(index, true)) return answer;
  py::object dates = read_dates(index, call, false);
  if (!truthy(dates.attr("is_unique"))) {
    py::object repeated = numpy().attr("argmax")(dates.attr("duplicated")());
    repeated_row(call, day_text(dates[repeated]));
  }
  py::object read = answer.attr("set_axis")(dates, py::arg("axis") = 0);
  if (!stamp_order_of(dates).increasing) read = read.attr("sort_index")();
  return read;
}

py::object client_by_id(const py::object& answer, const char* call, const char* column) {
  if (answer.is_none()) return answer;
  py::module_ pd = pandas();
  if (!is_instance(answer, pd.attr("DataFrame"))) {
    not_by_id(call, format("an object of type {}", py::type::of(answer).attr("__qualname__")),
              column);
  }
  py::object frame = answer;
  const py::str ids("order_book_id");
  if (contains(frame.attr("columns"), ids)) {
    frame = frame.attr("set_index")(ids);
  } else {
    py::object index = frame.attr("index");
    if (is_instance(index, pd.attr("MultiIndex")) ||
        !truthy(pd.attr("api").attr("types").attr("is_string_dtype")(index))) {
      not_by_id(call,
                format("a frame whose row index holds no order_book_id: {}", some_values(index)),
                column);
    }
  }
  py::object values = take_columns(frame, list_of(py::str(column)), call, MissingColumns::kRefused);
  py::object index = values.attr("index");
  if (!truthy(index.attr("is_unique"))) {
    repeated_row(call, index[numpy().attr("argmax")(index.attr("duplicated")())]);
  }
  return values[py::str(column)];
}

py::object client_table(const py::object& answer, const char* call,
                        std::initializer_list<const char*> columns) {
  py::list want;
  for (const char* c : columns) want.append(py::str(c));
  py::str got;
  if (!is_instance(answer, pandas().attr("DataFrame"))) {
    got = format("an object of type {}", py::type::of(answer).attr("__qualname__"));
  } else {
    py::object have = answer.attr("columns");
    bool all = true;
    for (py::handle c : want) all = all && contains(have, c);
    if (all) return answer;
    got = format("a frame with the columns {!r}", as_list(have));
  }
  raise(PyExc_ValueError, format("the data client's {} answered {}, not a DataFrame with the "
                                 "columns {!r}",
                                 py::str(call), got, want));
}

std::vector<int64_t> client_day_ints(const py::object& values, const char* call,
                                     const char* column) {
  datetime_api();
  py::module_ pd = pandas();
  py::object missing = pd.attr("NaT"), timestamp = pd.attr("Timestamp");
  py::list items = values.attr("tolist")();
  std::vector<int64_t> out(py::len(items));
  auto refuse = [&](const py::handle& v) {
    raise(PyExc_ValueError,
          format("the data client's {} answered {!r} in its column {!r}, which is not a date",
                 py::str(call), v, py::str(column)));
  };
  for (size_t i = 0; i < out.size(); ++i) {
    PyObject* v = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
    const py::handle item(v);
    int64_t ymd = 0, day = 0;
    if (text_date_int(item, ymd)) {
      out[i] = ymd;
    } else if (item.is_none() || item.is(missing) ||
               (is_float(item) && std::isnan(py::cast<double>(item)))) {
      out[i] = kNoDay;
    } else if (is_integer(item)) {
      if (!as_int64(item, ymd) || (ymd != 0 && !kernels::yyyymmdd_days(ymd, day))) refuse(item);
      out[i] = ymd;
    } else if (PyDate_Check(v)) {
      // a date, a datetime or a Timestamp: its fields are its day in its own zone
      out[i] = date_int(item).cast<int64_t>();
    } else {
      py::object read;
      try {
        read = timestamp(item);
      } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError)) throw;
        refuse(item);
      }
      out[i] = read.is(missing) ? kNoDay : date_int(read).cast<int64_t>();
    }
  }
  return out;
}

}  // namespace corvel::interop
