// Messages, warnings, logging, printing and bare assertions, done the way
// Python code would do them so that users see the same behaviour:
//   - format(): Python's str.format, so "{}" and "{!r}" mean what they mean there;
//   - warn(): warnings.warn(message) in the default UserWarning category;
//   - log_info()/log_warning(): the root logger of the logging module;
//   - print_line(): builtins.print, so sys.stdout redirection is honoured;
//   - bare_assert(): `assert cond` (AssertionError without arguments), skipped
//     when the interpreter runs with -O.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace corvel::interop {

namespace py = pybind11;

template <typename... Args>
py::str format(const char* fmt, Args&&... args) {
  return py::str(fmt).attr("format")(std::forward<Args>(args)...);
}

// Raise `exc_type(message)` from C++.
[[noreturn]] void raise(PyObject* exc_type, const py::handle& message);
[[noreturn]] void raise(const py::handle& exc_type, const py::handle& message);

template <typename... Args>
[[noreturn]] void raise_value_error(const char* fmt, Args&&... args) {
  raise(PyExc_ValueError, format(fmt, std::forward<Args>(args)...));
}

// The repr of the list `items` when it holds at most `limit` of them, else
// the repr of its first `limit` and how many more ("['a', 'b'] and 3 more"):
// how a message names a list that may be long.
py::str first_few(const py::list& items, size_t limit);

// warnings.warn(message, category, stacklevel).
void warn(const py::handle& message, PyObject* category = PyExc_UserWarning, int stacklevel = 1);

void log_info(const py::handle& message);
void log_warning(const py::handle& message);

void print_line(const py::handle& text);

bool assertions_enabled();
// `assert cond`: AssertionError with no arguments unless running with -O.
void bare_assert(bool cond);

}  // namespace corvel::interop
