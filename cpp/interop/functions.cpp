/*
 * Wraps pybind11 functions in small garbage-collected Python objects that forward each call by
 * vectorcall and report their own name, qualified name, module and signature. present_function
 * allocates one of two heap types that make_type builds once; the two differ only in their
 * descriptor hook, where one returns itself and the other binds the instance. present_module walks
 * a module's namespace and the classes it defines, replaces pybind11 callables with wrappers, and
 * reuses a wrapper through its map so that aliases stay one object. The __signature__ getter
 * builds an inspect.Signature from the pybind11 function record on first access and caches it on
 * the wrapper.
 */
#include "interop/functions.hpp"
#include "interop/globals.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <vector>

namespace corvel::interop {

namespace {

// These type names double as identity tests: is_presented and record_signature compare tp_name
// with these strings, so wrappers made from the same names in another extension module also count.
constexpr const char* kFunctionType = "corvel.compiled_function";
constexpr const char* kMethodType = "corvel.compiled_method";

// Instance layout shared by both wrapper types. Every PyObject field except weakrefs is an owned
// reference released by clear. The member table publishes the offsets of weakrefs and vectorcall,
// so the interpreter keeps its weak-reference list in weakrefs and calls through call_target
// directly.
struct Presented {
  PyObject_HEAD PyObject* target;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* signature;  // the cached __signature__; nullptr until first asked for
  PyObject* weakrefs;
  vectorcallfunc vectorcall;
};

Presented* as_presented(PyObject* self) { return reinterpret_cast<Presented*>(self); }

// The record pybind11 keeps for a function it built, from the `self` of its
// PyCFunction; nullptr for any other object. pybind11 3 keeps the record in an
// object of a type of its own, pybind11 2 in a capsule of a name it registers.
const py::detail::function_record* pybind11_record(PyObject* self) {
#if PYBIND11_VERSION_MAJOR >= 3
  return py::detail::function_record_ptr_from_PyObject(self);
#else
  // Below major version 3, the record sits in a capsule; checking the exact capsule type and then
  // pybind11's registered capsule name rejects capsules that belong to other libraries.
  if (self == nullptr || !PyCapsule_CheckExact(self)) return nullptr;
  const auto cap = py::reinterpret_borrow<py::capsule>(self);
  if (!py::detail::is_function_record_capsule(cap)) return nullptr;
  return cap.get_pointer<py::detail::function_record>();
#endif
}

// Passes the caller's argument vector, count flags and keyword names on unchanged, so a call
// through the wrapper builds no tuple or dict.
PyObject* call_target(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(as_presented(self)->target, args, nargsf, kwnames);
}

// Visits the heap type too, because each instance holds a reference to it that dealloc releases.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Presented* p = as_presented(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(p->target);
  Py_VISIT(p->name);
  Py_VISIT(p->qualname);
  Py_VISIT(p->module);
  Py_VISIT(p->signature);
  return 0;
}

int clear(PyObject* self) {
  Presented* p = as_presented(self);
  Py_CLEAR(p->target);
  Py_CLEAR(p->name);
  Py_CLEAR(p->qualname);
  Py_CLEAR(p->module);
  Py_CLEAR(p->signature);
  return 0;
}

// Untracks the object before clearing it, so the collector never sees a half-cleared object. Weak
// references are cleared while the fields are still valid. The type reference is dropped only
// after tp_free, which is read from that same type.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_presented(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A function stays unbound in a class, as builtins do.
PyObject* get_unbound(PyObject* self, PyObject*, PyObject*) {
  Py_INCREF(self);
  return self;
}

// A method binds the instance, as a function defined in a class body does.
PyObject* get_bound(PyObject* self, PyObject* obj, PyObject*) {
  // Access through the class (no instance, or None) returns the wrapper itself; otherwise the
  // result is a bound method whose call passes obj first.
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject* repr(PyObject* self) {
  // %U requires a str, and set_qualname only ever stores a str.
  return PyUnicode_FromFormat("<built-in function %U>", as_presented(self)->qualname);
}

// Pickled (and copied) by name, as functions are.
PyObject* reduce(PyObject* self, PyObject*) {
  // Returning a string makes pickle store a reference to a global looked up by this name in the
  // object's __module__, so unpickling or copying yields the same wrapper.
  Py_INCREF(as_presented(self)->qualname);
  return as_presented(self)->qualname;
}

PyObject* get_name(PyObject* self, void*) {
  Py_INCREF(as_presented(self)->name);
  return as_presented(self)->name;
}

PyObject* get_qualname(PyObject* self, void*) {
  Py_INCREF(as_presented(self)->qualname);
  return as_presented(self)->qualname;
}

PyObject* get_module(PyObject* self, void*) {
  Py_INCREF(as_presented(self)->module);
  return as_presented(self)->module;
}

// Deletion (value nullptr) and non-str values fail with TypeError. Py_SETREF stores the new
// reference before it drops the old one.
int set_text(PyObject** slot, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(*slot, value);
  return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(&as_presented(self)->name, value, "__name__");
}

int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&as_presented(self)->qualname, value, "__qualname__");
}

int set_module(PyObject* self, PyObject* value, void*) {
  // Deleting __module__ stores None instead of raising.
  if (value == nullptr) value = Py_None;
  Py_INCREF(value);
  Py_SETREF(as_presented(self)->module, value);
  return 0;
}

PyObject* get_doc(PyObject* self, void*) {
  // Read from the target on each access, so the wrapper never stores a help text of its own.
  return PyObject_GetAttrString(as_presented(self)->target, "__doc__");
}

// The signature line of the wrapped function's help text, or None.
PyObject* get_text_signature(PyObject* self, void*) {
  PyObject* text = PyObject_GetAttrString(as_presented(self)->target, "__text_signature__");
  // Only a missing attribute means None; any other error propagates as a nullptr return.
  if (text == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return text;
}

// Turns a getter error into a C++ exception, so record_signature can unwind through its pybind11
// objects.
bool has_text_signature(PyObject* self) {
  PyObject* text = get_text_signature(self, nullptr);
  if (text == nullptr) throw py::error_already_set();
  const bool has = text != Py_None;
  Py_DECREF(text);
  return has;
}

// inspect.Signature of the parameters pybind11 records for the wrapped
// function, or None (see the header).
py::object record_signature(PyObject* self) {
  PyObject* target = as_presented(self)->target;
  if (!PyCFunction_Check(target)) return py::none();
  const py::detail::function_record* rec = pybind11_record(PyCFunction_GET_SELF(target));
  if (rec == nullptr || rec->next != nullptr) return py::none();  // not ours, or overloaded
  // Binding is read back from the type name, because get_signature has only the object to go on.
  const bool binding = std::strcmp(Py_TYPE(self)->tp_name, kMethodType) == 0;
  // has_args and has_kwargs each take one slot in nargs. For example, f(a, b, *args, **kwargs) has
  // nargs 4 and starred 2, which gives named 2. The guard keeps named at 0 instead of letting the
  // subtraction wrap around.
  const size_t starred = size_t{rec->has_args} + size_t{rec->has_kwargs};
  const size_t named = rec->nargs >= starred ? rec->nargs - starred : 0;

  std::vector<std::string> names;
  size_t given = 0;  // names the binding gives (not made up here)
  bool made_up = false;
  // A name comes from the record where the record has one. An unnamed first parameter of a method
  // becomes self, and any other unnamed parameter becomes argN after its position, such as arg1.
  for (size_t i = 0; i < named; ++i) {
    if (i < rec->args.size() && rec->args[i].name != nullptr) {
      names.emplace_back(rec->args[i].name);
      ++given;
    } else if (i == 0 && (binding || rec->is_method)) {
      names.emplace_back("self");
    } else {
      names.emplace_back("arg" + std::to_string(i));
      made_up = true;
    }
  }
  // Gives up when a name had to be invented, or when none was given (for example f(*args,
  // **kwargs), where named is 0), but only if the help text has a signature line that inspect can
  // parse instead.
  if ((made_up || given == 0) && has_text_signature(self)) return py::none();

  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::list params;
  // A default is added only where the record holds a value object for that slot, and it is the
  // recorded object itself. The starred parameters are added with index named, the slot after the
  // last named parameter.
  auto add = [&](const std::string& name, const char* kind, size_t i) {
    py::dict kwargs;
    if (i < rec->args.size() && rec->args[i].value.ptr() != nullptr) {
      kwargs["default"] = rec->args[i].value;
    }
    params.append(parameter(name, parameter.attr(kind), **kwargs));
  };
  // The first nargs_pos named parameters are positional, and the first nargs_pos_only of those are
  // positional-only; the remaining named parameters follow *args as keyword-only. For example,
  // nargs_pos 3, nargs_pos_only 1 and named 4 give one POSITIONAL_ONLY, two POSITIONAL_OR_KEYWORD
  // and one KEYWORD_ONLY parameter. This order matches the one inspect.Signature requires.
  const size_t positional = std::min<size_t>(rec->nargs_pos, named);
  for (size_t i = 0; i < positional; ++i) {
    add(names[i], i < rec->nargs_pos_only ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD", i);
  }
  if (rec->has_args) add("args", "VAR_POSITIONAL", named);
  for (size_t i = positional; i < named; ++i) add(names[i], "KEYWORD_ONLY", i);
  if (rec->has_kwargs) add("kwargs", "VAR_KEYWORD", named);
  return inspect.attr("Signature")(params);
}

PyObject* get_signature(PyObject* self, void*) {
  Presented* p = as_presented(self);
  // Computed once per wrapper, and a None result is cached as well. On an error nothing is stored,
  // so the next access tries again.
  if (p->signature == nullptr) {
    try {
      p->signature = record_signature(self).release().ptr();
    } catch (py::error_already_set& err) {
      // Puts the Python error back, so the nullptr return reports it to the caller.
      err.restore();
      return nullptr;
    } catch (const std::exception& err) {
      PyErr_SetString(PyExc_RuntimeError, err.what());
      return nullptr;
    }
  }
  Py_INCREF(p->signature);
  return p->signature;
}

// __doc__, __text_signature__ and __signature__ have no setter, so assigning to them raises
// AttributeError.
PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The interpreter reads these two READONLY members from a type made from a spec to fill in its
// vectorcall and weak-list offsets.
PyMemberDef members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Presented, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Presented, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* make_type(bool binding) {
  // Static because the types keep pointing at these tables for their whole life. The two tables
  // differ only in Py_tp_descr_get. tp_call is PyVectorcall_Call, which also goes through the
  // vectorcall offset, so both call paths reach call_target.
  static PyType_Slot slots[][10] = {
      {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
       {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
       {Py_tp_clear, reinterpret_cast<void*>(clear)},
       {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
       {Py_tp_descr_get, reinterpret_cast<void*>(get_unbound)},
       {Py_tp_repr, reinterpret_cast<void*>(repr)},
       {Py_tp_getset, getset},
       {Py_tp_methods, methods},
       {Py_tp_members, members},
       {0, nullptr}},
      {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
       {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
       {Py_tp_clear, reinterpret_cast<void*>(clear)},
       {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
       {Py_tp_descr_get, reinterpret_cast<void*>(get_bound)},
       {Py_tp_repr, reinterpret_cast<void*>(repr)},
       {Py_tp_getset, getset},
       {Py_tp_methods, methods},
       {Py_tp_members, members},
       {0, nullptr}},
  };
  // A method is called with the instance first without a bound-method object
  // in between (the interpreter's method-call shortcut); that is what binding
  // gives, so methods may take it.
  static PyType_Spec specs[] = {
      {kFunctionType, sizeof(Presented), 0,
       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, slots[0]},
      {kMethodType, sizeof(Presented), 0,
       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
           Py_TPFLAGS_METHOD_DESCRIPTOR,
       slots[1]},
  };
  // One type of each kind per extension module, made at first use and kept
  // for the life of the process.
  static PyTypeObject* types[2] = {nullptr, nullptr};
  // Made lazily under the GIL. A failed PyType_FromSpec leaves the slot null, so a later call
  // tries again.
  PyTypeObject*& type = types[binding ? 1 : 0];
  if (type == nullptr) {
    PyObject* made = PyType_FromSpec(&specs[binding ? 1 : 0]);
    if (made == nullptr) throw py::error_already_set();
    type = reinterpret_cast<PyTypeObject*>(made);
  }
  return type;
}

// Wrappers fail this test because they are not builtin functions, so a second pass over a module
// leaves them alone.
bool is_pybind11_function(py::handle obj) {
  return obj && PyCFunction_Check(obj.ptr()) &&
         pybind11_record(PyCFunction_GET_SELF(obj.ptr())) != nullptr;
}

}  // namespace

py::object present_function(py::handle function, const std::string& name,
                            const std::string& qualname, py::handle module, bool binding) {
  PyTypeObject* type = make_type(binding);
  // Stealing the new reference at once means an exception below releases the object. The
  // allocation starts with zeroed fields, so clear and traverse see nullptr in each field until it
  // is set.
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(obj);
  Presented* p = as_presented(obj);
  // The wrapper owns references to the function and to the module object; name and qualname become
  // new str objects.
  p->target = function.inc_ref().ptr();
  p->name = py::str(name).release().ptr();
  p->qualname = py::str(qualname).release().ptr();
  p->module = module.inc_ref().ptr();
  p->signature = nullptr;
  p->weakrefs = nullptr;
  p->vectorcall = call_target;
  return result;
}

bool is_presented(py::handle obj) {
  if (!obj) return false;
  const char* type_name = Py_TYPE(obj.ptr())->tp_name;
  return std::strcmp(type_name, kFunctionType) == 0 || std::strcmp(type_name, kMethodType) == 0;
}

py::handle presented_target(py::handle obj) {
  return is_presented(obj) ? py::handle(as_presented(obj.ptr())->target) : obj;
}

void present_module(py::module_& module) {
  // The module's __name__ becomes the __module__ of every wrapper made here.
  py::object module_name = module.attr("__name__");
  // Each pybind11 function once: an alias is the same wrapper.
  std::unordered_map<PyObject*, py::object> presented;
  // A module-level wrapper uses the function's bare __name__ as both its name and its qualname.
  auto module_function = [&](py::handle f) -> py::object {
    auto found = presented.find(f.ptr());
    if (found != presented.end()) return found->second;
    const std::string name = py::str(f.attr("__name__"));
    py::object wrapper = present_function(f, name, name, module_name, false);
    presented.emplace(f.ptr(), wrapper);
    return wrapper;
  };

  py::dict ns = module.attr("__dict__");
  py::list classes;
  // Iterates over a list copy of the items, so the assignments into ns below do not affect the
  // loop.
  for (auto item : py::list(ns.attr("items")())) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object value = pair[1];
    if (is_pybind11_function(value)) {
      // A function whose __module__ names another module was imported from there and stays as it
      // is; one with no __module__ counts as the module's own.
      py::object owner = py::getattr(value, "__module__", py::none());
      if (owner.is_none() || owner.equal(module_name)) ns[pair[0]] = module_function(value);
    } else if (PyType_Check(value.ptr()) &&
               py::getattr(value, "__module__", py::none()).equal(module_name)) {
      classes.append(value);
    }
  }

  // Looked up in builtins at call time, so the isinstance checks below use the live classmethod
  // and staticmethod.
  py::object classmethod = builtin("classmethod");
  py::object staticmethod = builtin("staticmethod");
  for (py::handle cls : classes) {
    const std::string cls_name = py::str(cls.attr("__qualname__"));
    // A plain dict copy of the class namespace, because setattr below writes into the class while
    // the loop runs.
    py::dict members = cls.attr("__dict__").attr("copy")();
    for (auto item : members) {
      const std::string key = py::str(item.first);
      py::handle value = item.second;
      const std::string qualname = cls_name + "." + key;
      py::object replacement;
      // An instancemethod entry gets a binding wrapper of its own, which binds the instance
      // itself, unless the same function is already a module-level wrapper.
      if (PyInstanceMethod_Check(value.ptr())) {
        py::handle f = PyInstanceMethod_GET_FUNCTION(value.ptr());
        if (!is_pybind11_function(f)) continue;
        auto found = presented.find(f.ptr());
        if (found != presented.end()) {
          // A module function also bound as a method stays that function.
          PyObject* method = PyInstanceMethod_New(found->second.ptr());
          if (method == nullptr) throw py::error_already_set();
          replacement = py::reinterpret_steal<py::object>(method);
        } else {
          replacement = present_function(f, key, qualname, module_name, true);
        }
      } else if (py::isinstance(value, classmethod)) {
        py::object f = value.attr("__func__");
        if (!is_pybind11_function(f)) continue;
        // A new classmethod around a binding wrapper whose qualname is Class.key.
        replacement = classmethod(present_function(f, key, qualname, module_name, true));
      } else if (py::isinstance(value, staticmethod)) {
        py::object f = value.attr("__func__");
        if (!is_pybind11_function(f)) continue;
        auto found = presented.find(f.ptr());
        // A static method's callable stays unbound, and reuses the module-level wrapper when the
        // module publishes the same function.
        replacement = staticmethod(found != presented.end()
                                       ? found->second
                                       : present_function(f, key, qualname, module_name, false));
      } else if (is_pybind11_function(value)) {
        auto found = presented.find(value.ptr());
        replacement = found != presented.end()
                          ? found->second
                          : present_function(value, key, qualname, module_name, false);
      } else {
        continue;
      }
      // Written through setattr rather than into the dict copy, so the class itself receives the
      // replacement.
      py::setattr(cls, item.first, replacement);
    }
  }
}

}  // namespace corvel::interop
