#include "interop/client.hpp"

#include "interop/dates.hpp"
#include "interop/messages.hpp"
#include "interop/pyobjects.hpp"
#include "kernels/common/calendar.hpp"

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
// the call when it names none.
py::object integer_date(const py::object& obj, const char* call) {
  int64_t ymd = 0, days = 0;
  if (!as_int64(obj, ymd) || !kernels::yyyymmdd_days(ymd, days)) {
    not_a_day(call, "", py::int_(obj), true);
  }
  py::object seconds = numpy().attr("datetime64")(py::int_(days * 86400), "s");
  return pandas().attr("Timestamp")(seconds);
}

// How the values of a collection of dates are written: numbers or not.
enum class Numbers { kNone, kIntegers, kFloats };

// Whether the collection `answer` holds integers or floats: by its dtype when
// it has one (an array, an Index, a Series), by its first value when that
// dtype holds objects or it is a list or tuple.
Numbers numbers_in(const py::object& answer) {
  py::object first;
  if (PyList_Check(answer.ptr()) || PyTuple_Check(answer.ptr())) {
    if (PySequence_Size(answer.ptr()) == 0) return Numbers::kNone;
    first = py::reinterpret_steal<py::object>(PySequence_GetItem(answer.ptr(), 0));
    if (!first) throw py::error_already_set();
  } else {
    py::object kind = attribute_or_none(attribute_or_none(answer, "dtype"), "kind");
    if (!PyUnicode_Check(kind.ptr())) return Numbers::kNone;
    const std::string k = kind.cast<std::string>();
    if (k == "i" || k == "u") return Numbers::kIntegers;
    if (k == "f") return Numbers::kFloats;
    if (k != "O" || py::len(answer) == 0) return Numbers::kNone;
    py::iterator values = py::iter(answer);
    first = py::reinterpret_borrow<py::object>(*values);
  }
  if (is_integer(first)) return Numbers::kIntegers;
  if (is_float(first)) return Numbers::kFloats;
  return Numbers::kNone;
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

// Dates answered by the call (client_dates), or the date level of a frame it
// answered (`level`), as a DatetimeIndex in nanoseconds.
py::object read_dates(const py::object& answer, const char* call, bool level) {
  const char* holding = level ? "a frame whose date level holds " : "dates holding ";
  auto shown = [&]() -> py::str {
    return level ? format("a frame whose date level holds {}", some_values(answer))
                 : py::repr(answer);
  };
  switch (numbers_in(answer)) {
    case Numbers::kIntegers: return in_nanoseconds(integer_dates(answer, call, holding, shown));
    case Numbers::kFloats: refuse_floats(answer, call, holding); break;
    case Numbers::kNone: break;
  }
  py::module_ pd = pandas();
  py::object days;
  try {
    days = pd.attr("DatetimeIndex")(pd.attr("to_datetime")(answer));
  } catch (py::error_already_set& err) {
    not_dates(err, shown(), call, "a collection of dates");
  }
  return in_nanoseconds(days);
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

bool in_nanoseconds_already(const py::object& dates) {
  return compare(dates.attr("dtype"), py::str("datetime64[ns]"), Py_EQ);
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
py::object with_read_dates(const py::object& frame, const char* call) {
  py::object index = frame.attr("index");
  py::object level = index.attr("levels")[py::int_(1)];
  if (in_nanoseconds_already(level)) return frame;
  py::object dates = read_dates(level, call, true);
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
  return in_nanoseconds(day);
}

py::object client_dates(const py::object& answer, const char* call) {
  return read_dates(answer, call, false);
}

py::object client_frame(const py::object& answer, const char* call, const py::object& columns,
                        MissingColumns missing) {
  if (answer.is_none()) return answer;
  py::object asked = asked_columns(columns);
  const Rows rows = rows_of(answer);
  if (rows == Rows::kOther) not_the_frame(answer, call, asked, missing);
  py::object frame = asked.is_none() ? answer : take_columns(answer, asked, call, missing);
  // The two levels named as they should be, the date first: in the usual order.
  if (rows == Rows::kDatesAndIds) frame = frame.attr("swaplevel")(0, 1);
  return with_read_dates(frame, call);
}

py::object client_by_date(const py::object& answer, const char* call) {
  if (answer.is_none()) return answer;
  py::object index = answer.attr("index");
  if (in_nanoseconds_already(index)) return answer;
  return answer.attr("set_axis")(read_dates(index, call, false), py::arg("axis") = 0);
}

}  // namespace corvel::interop
