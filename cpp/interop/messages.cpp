/*
 * Implements the message helpers by calling Python's own str.format, warnings, logging, print and
 * sys.flags rather than C equivalents, so a patched or configured Python object takes effect.
 */
#include "interop/messages.hpp"
#include "interop/globals.hpp"

namespace corvel::interop {

void raise(PyObject* exc_type, const py::handle& message) {
  PyErr_SetObject(exc_type, message.ptr());
  throw py::error_already_set();
}

void raise(const py::handle& exc_type, const py::handle& message) {
  PyErr_SetObject(exc_type.ptr(), message.ptr());
  throw py::error_already_set();
}

py::str first_few(const py::list& items, size_t limit) {
  const size_t n = py::len(items);
  // With at most limit items the whole list is shown; for example, 7 items with limit 3 show the
  // first 3 and then "and 4 more".
  if (n <= limit) return format("{!r}", items);
  py::list first;
  for (size_t i = 0; i < limit; ++i) first.append(items[i]);
  return format("{!r} and {} more", first, n - limit);
}

void warn(const py::handle& message, PyObject* category, int stacklevel) {
  py::module_ warnings = py::module_::import("warnings");
  warnings.attr("warn")(message, py::handle(category), stacklevel);
}

void log_info(const py::handle& message) { py::module_::import("logging").attr("info")(message); }

void log_warning(const py::handle& message) {
  py::module_::import("logging").attr("warning")(message);
}

void print_line(const py::handle& text) { builtin("print")(text); }

bool assertions_enabled() {
  py::object flags = py::module_::import("sys").attr("flags");
  // Any -O level (optimize 1 or 2) turns assertions off, as it does in Python.
  return flags.attr("optimize").cast<long>() == 0;
}

void bare_assert(bool cond) {
  // sys.flags is read only when the condition fails.
  if (cond || !assertions_enabled()) return;
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

}  // namespace corvel::interop
