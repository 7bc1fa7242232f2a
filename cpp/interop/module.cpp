/*
 * Lets a KeyboardInterrupt or SystemExit that caused a failed module initialisation replace
 * pybind11's ImportError as the pending error, with its own traceback; any other error is put back
 * unchanged.
 */
#include "interop/module.hpp"

namespace corvel::interop {

namespace py = pybind11;

namespace {

bool is_interrupt(PyObject* exception) {
  return PyErr_GivenExceptionMatches(exception, PyExc_KeyboardInterrupt) != 0 ||
         PyErr_GivenExceptionMatches(exception, PyExc_SystemExit) != 0;
}

// Sets `exception` (an exception instance) as the error, with its traceback.
void restore(PyObject* exception) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  Py_INCREF(exception);
  // PyErr_Restore steals all three references, hence the two increments and the new reference from
  // PyException_GetTraceback.
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
}

}  // namespace

void let_interrupts_through() {
  if (PyErr_Occurred() == nullptr) return;
  py::error_already_set error;  // takes the error set
  const py::object& raised = error.value();
  // PyException_GetCause returns a new reference or null, which the stolen object owns.
  py::object cause = py::reinterpret_steal<py::object>(PyException_GetCause(raised.ptr()));
  if (PyErr_GivenExceptionMatches(raised.ptr(), PyExc_ImportError) != 0 && cause &&
      is_interrupt(cause.ptr())) {
    restore(cause.ptr());
  } else {
    error.restore();
  }
}

}  // namespace corvel::interop
