// CORVEL_MODULE(name, m) { ... }: defines an extension module as
// PYBIND11_MODULE does, except that an interrupt stopping its initialisation
// stops the import as itself.
//
// pybind11 turns any exception that leaves a module's initialisation into
// ImportError("initialization failed") raised from it. That suits a module
// that cannot be built, but a KeyboardInterrupt (the user pressed Ctrl-C while
// the module imported something slow, such as IPython for the notebook check)
// or a SystemExit is no failure of the module: code that catches the
// interrupt would miss it inside the ImportError. Here the interrupt is the
// exception the import raises, with its own traceback; any other error is
// pybind11's ImportError as before. Either way the module is not imported,
// and a later import initialises it afresh.
#pragma once

#include <pybind11/pybind11.h>

namespace corvel::interop {

// Called when a module's initialisation failed, with pybind11's ImportError
// set: when it was raised from KeyboardInterrupt or SystemExit, that
// exception becomes the error set instead.
void let_interrupts_through();

}  // namespace corvel::interop

#if PYBIND11_VERSION_MAJOR >= 3

// pybind11 3 initialises a module in two phases: PyInit_<name> returns its
// definition, and the import then runs the definition's exec function. The
// exec function here runs pybind11's own (which calls the body below and
// caches the module) and lets an interrupt through when it fails.
#define CORVEL_MODULE(name, variable)                                                              \
  static int pybind11_exec_##name##_body(PyObject*);                                               \
  PYBIND11_MODULE_PYINIT(name)                                                                     \
  int pybind11_exec_##name(PyObject* module) {                                                     \
    const int status = pybind11_exec_##name##_body(module);                                        \
    if (status != 0) ::corvel::interop::let_interrupts_through();                                  \
    return status;                                                                                 \
  }                                                                                                \
  PYBIND11_MODULE_EXEC(name##_body, variable)

#else

// pybind11 2 initialises a module in one phase: PyInit_<name> builds the
// module and runs the body below, as PYBIND11_MODULE's does, and lets an
// interrupt through when that failed (nullptr, with pybind11's ImportError
// set).
#define CORVEL_MODULE(name, variable)                                                              \
  static ::pybind11::module_::module_def pybind11_module_def_##name;                               \
  static void pybind11_init_##name(::pybind11::module_&);                                          \
  static PyObject* corvel_build_##name() {                                                         \
    PYBIND11_CHECK_PYTHON_VERSION                                                                  \
    PYBIND11_ENSURE_INTERNALS_READY                                                                \
    auto m =                                                                                       \
        ::pybind11::module_::create_extension_module(#name, nullptr, &pybind11_module_def_##name); \
    try {                                                                                          \
      pybind11_init_##name(m);                                                                     \
      return m.ptr();                                                                              \
    }                                                                                              \
    PYBIND11_CATCH_INIT_EXCEPTIONS                                                                 \
  }                                                                                                \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name();                                            \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                           \
    PyObject* module = corvel_build_##name();                                                      \
    if (module == nullptr) ::corvel::interop::let_interrupts_through();                            \
    return module;                                                                                 \
  }                                                                                                \
  void pybind11_init_##name(::pybind11::module_&(variable))

#endif
