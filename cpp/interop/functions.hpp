// How the modules' C++ callables look from Python.
//
// A pybind11 function is a builtin whose `__self__` is pybind11's own
// function record, so help() labels it "method of pybind11_builtins....
// instance" (or "from pybind11_builtins...." inside a class), its
// `__qualname__` starts with the record's type name, and inspect.signature
// finds no signature unless its help text starts with a `NAME(args)\n--\n\n`
// line.  Every callable a module publishes is therefore presented through a
// small wrapper type of ours that calls the pybind11 function with the same
// arguments (vectorcall, no copies) and carries:
//   - `__name__`, `__qualname__` ("Class.method" for members), `__module__`;
//   - `__doc__` and `__text_signature__` of the wrapped function;
//   - `__signature__`: the parameters pybind11 records for the function (names,
//     kinds, the default objects themselves); where the record names no
//     parameter of its own (a function taking *args and **kwargs that parses
//     them itself) and the help text starts with a signature line, None, so
//     that inspect reads the signature line instead.
// Two kinds of wrapper:
//   - `compiled_function` stays unbound when stored in a class, as a builtin
//     does: module-level functions and the callables of static methods;
//   - `compiled_method` binds the instance, as a function defined in a class
//     body does: methods and the callables of class methods.
// Both count as routines for inspect and pydoc, and pickle and copy by name.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace corvel::interop {

namespace py = pybind11;

// `function` presented as `name` (`qualname`, module `module`); `binding`
// chooses a method (bound to the instance) or an unbound function.
py::object present_function(py::handle function, const std::string& name,
                            const std::string& qualname, py::handle module, bool binding);

// True for a wrapper made by present_function (in this or any other module).
bool is_presented(py::handle obj);

// The callable a wrapper calls, or `obj` itself for anything else.
py::handle presented_target(py::handle obj);

// Presents every pybind11 function of the module's namespace (the module's
// own, not those imported from other modules) and the pybind11 callables left
// in the classes the module defines: methods (instance-method wrappers),
// class and static methods.  One callable bound under several names (an
// alias) stays one object.  Called once at the end of a module's
// initialisation; callables already presented are left alone.
void present_module(py::module_& module);

}  // namespace corvel::interop
