#include "interop/client.hpp"

#include "interop/messages.hpp"
#include "interop/pyobjects.hpp"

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

// ValueError naming the call, raised from the error pandas gave for `answer`.
[[noreturn]] void not_dates(py::error_already_set& err, const py::object& answer, const char* call,
                            const char* what) {
  if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError)) throw;
  const std::string message = format("the data client's {} answered {!r}, which is not {}",
                                     py::str(call), answer, py::str(what));
  py::raise_from(err, PyExc_ValueError, message.c_str());
  throw py::error_already_set();
}

}  // namespace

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
  py::object day;
  try {
    day = pandas().attr("Timestamp")(answer);
  } catch (py::error_already_set& err) {
    not_dates(err, answer, call, "a date");
  }
  return in_nanoseconds(day);
}

py::object client_dates(const py::object& answer, const char* call) {
  py::object pd = pandas();
  py::object days;
  try {
    days = pd.attr("DatetimeIndex")(pd.attr("to_datetime")(answer));
  } catch (py::error_already_set& err) {
    not_dates(err, answer, call, "a collection of dates");
  }
  return in_nanoseconds(days);
}

}  // namespace corvel::interop
