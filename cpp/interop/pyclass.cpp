/*
 * Implements ClassBuilder. The constructor turns `bases` into a tuple and seeds the namespace with
 * __module__, __qualname__ and an optional __doc__. Each method, property, classmethod,
 * staticmethod or attr call adds one entry to ns_. finish() then calls the first base's metaclass
 * with (name, bases, ns_), as a class statement does, and binds the class in the module. set_all
 * and import_attr are small module helpers.
 */
#include "interop/pyclass.hpp"
#include "interop/globals.hpp"

#include "interop/functions.hpp"

#include <cstring>
#include <stdexcept>

namespace corvel::interop {

ClassBuilder::ClassBuilder(py::module_ module, std::string name, py::object bases, const char* doc)
    : module_(std::move(module)), name_(std::move(name)) {
  if (py::isinstance<py::tuple>(bases)) {
    bases_ = py::reinterpret_borrow<py::tuple>(bases);
  } else {
    // A single class becomes a one-element tuple; an empty tuple is refused below because finish
    // reads bases_[0].
    bases_ = py::make_tuple(bases);
  }
  if (bases_.size() == 0) throw std::invalid_argument("ClassBuilder needs at least one base");
  ns_["__module__"] = module_.attr("__name__");
  ns_["__qualname__"] = py::str(name_);
  if (doc != nullptr) ns_["__doc__"] = py::str(doc);
}

const char* ClassBuilder::internal_name(const char* name) {
  // For example, def("__init__", f) names the C++ function _init_ while method() stores it under
  // the key __init__.
  if (std::strcmp(name, "__init__") == 0) return "_init_";
  if (std::strcmp(name, "__setstate__") == 0) return "_setstate_";
  return name;
}

bool ClassBuilder::is_cpp_function(const py::handle& function) {
  // A presented function is a PyCFunction too, but fails this test, so method() wraps it with
  // PyInstanceMethod_New instead of presenting it again.
  return PyCFunction_Check(function.ptr()) && !is_presented(function);
}

py::object ClassBuilder::present(const char* name, const py::object& function, bool binding) {
  return present_function(function, name, name_ + "." + name, module_.attr("__name__"), binding);
}

ClassBuilder& ClassBuilder::method(const char* name, py::object function) {
  if (is_cpp_function(function)) {
    ns_[name] = present(name, function, true);
    return *this;
  }
  // PyInstanceMethod_New makes any callable bind self when looked up on an instance, as a plain
  // function does.
  PyObject* bound = PyInstanceMethod_New(function.ptr());
  if (bound == nullptr) throw py::error_already_set();
  ns_[name] = py::reinterpret_steal<py::object>(bound);
  return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, py::object getter, const char* doc) {
  if (doc != nullptr) {
    ns_[name] = builtin("property")(getter, py::none(), py::none(), py::str(doc));
  } else {
    ns_[name] = builtin("property")(getter);
  }
  return *this;
}

ClassBuilder& ClassBuilder::classmethod(const char* name, py::object function) {
  if (is_cpp_function(function)) function = present(name, function, true);
  ns_[name] = builtin("classmethod")(function);
  return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, py::object function) {
  // binding is false here because a static method receives no self.
  if (is_cpp_function(function)) function = present(name, function, false);
  ns_[name] = builtin("staticmethod")(function);
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  ns_[name] = std::move(value);
  return *this;
}

py::object ClassBuilder::finish() {
  py::object meta =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr())));
  // Python's class creation still checks this metaclass against the other bases' metaclasses.
  py::object cls = meta(py::str(name_), bases_, ns_);
  module_.attr(name_.c_str()) = cls;
  return cls;
}

void set_all(py::module_& module, std::initializer_list<const char*> names) {
  py::list all;
  for (const char* name : names) all.append(name);
  module.attr("__all__") = all;
}

py::object import_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

}  // namespace corvel::interop
