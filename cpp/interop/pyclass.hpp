// Building Python classes on pure-Python base classes from C++.
//
// pybind11's py::class_ cannot derive from a class written in Python (our
// factor base classes live in corvel.interface), so a class is made the way a
// class statement makes it: the base's metaclass is called with a name, the
// bases and a namespace.  The namespace is filled, in member order, with C++
// callables wrapped so that they behave like functions defined in a class body:
//   - methods bind `self`: a C++ callable is presented as a method
//     (interop/functions.hpp: its name, "Class.method" qualified name and
//     signature), any other callable goes through PyInstanceMethod_New;
//   - read-only properties are builtins.property over a C++ getter;
//   - class and static methods go through builtins.classmethod/staticmethod
//     (over the presented C++ callable).
//
// pybind11 treats any function *named* "__init__" or "__setstate__" as a
// constructor of a pybind11 class and fails for other classes, so those
// callables get an internal name and are stored under the dunder key.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace corvel::interop {

namespace py = pybind11;

class ClassBuilder {
 public:
  // `bases`: one class or a tuple of classes; the metaclass is that of the first.
  ClassBuilder(py::module_ module, std::string name, py::object bases, const char* doc = nullptr);

  // A method from a C++ callable whose first parameter is `self`. Extra
  // pybind11 attributes (py::arg, py::kw_only, defaults) are passed through.
  template <typename Func, typename... Extra>
  ClassBuilder& def(const char* name, Func&& f, const Extra&... extra) {
    return method(name,
                  py::cpp_function(std::forward<Func>(f), py::name(internal_name(name)), extra...));
  }

  // A read-only property from a getter taking `self`.
  template <typename Func>
  ClassBuilder& def_property(const char* name, Func&& getter, const char* doc = nullptr) {
    return property(name, py::cpp_function(std::forward<Func>(getter), py::name(name)), doc);
  }

  template <typename Func, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, Func&& f, const Extra&... extra) {
    return classmethod(name, py::cpp_function(std::forward<Func>(f), py::name(name), extra...));
  }

  template <typename Func, typename... Extra>
  ClassBuilder& def_staticmethod(const char* name, Func&& f, const Extra&... extra) {
    return staticmethod(name, py::cpp_function(std::forward<Func>(f), py::name(name), extra...));
  }

  ClassBuilder& method(const char* name, py::object function);
  ClassBuilder& property(const char* name, py::object getter, const char* doc = nullptr);
  ClassBuilder& classmethod(const char* name, py::object function);
  ClassBuilder& staticmethod(const char* name, py::object function);
  // Any other class attribute (a constant, a nested object).
  ClassBuilder& attr(const char* name, py::object value);

  // Make the class through the base's metaclass, bind it in the module under
  // its name, and return it.
  py::object finish();

  const py::dict& ns() const { return ns_; }

 private:
  static const char* internal_name(const char* name);
  // A pybind11 function not yet presented (interop/functions.hpp).
  static bool is_cpp_function(const py::handle& function);
  py::object present(const char* name, const py::object& function, bool binding);

  py::module_ module_;
  std::string name_;
  py::tuple bases_;
  py::dict ns_;
};

// module.__all__ = [names...].
void set_all(py::module_& module, std::initializer_list<const char*> names);

// The class object bound under `name` in an already imported module.
py::object import_attr(const char* module, const char* name);

}  // namespace corvel::interop
