// The node classes of corvel.ombrix, built on corvel.interface.AbstractFactor,
// and the node factory of the unary builders.
#include "docs.hpp"
#include "ombrix.hpp"

namespace corvel::ombrix {

using namespace corvel::interop;

namespace {

// A node's shift and repr read its children's: a tree too deep (or a node
// made its own child) ends in RecursionError, never in an overflowed stack.
constexpr const char* kInShift = " while reading a cross-sectional node's shift";
// The context that check_stack adds in both node reprs, as kInShift does in UnaryOmbrixFactor's
// shift.
constexpr const char* kInRepr = " while getting the repr of a cross-sectional node";

[[noreturn]] void raise_not_implemented() {
  // Raises a bare NotImplementedError. It backs the base class's execute and sub_factors, which
  // subclasses override.
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

}  // namespace

// The copy means func cannot alter the caller's dict, such as a node's stored _kwargs. A null
// handle or None passes no keywords.
py::object call_with(const py::handle& func, const py::tuple& args, const py::handle& kwargs) {
  PyObject* kw = nullptr;
  py::object kw_copy;
  if (kwargs && !kwargs.is_none()) {
    kw_copy = py::reinterpret_steal<py::object>(PyDict_Copy(kwargs.ptr()));
    if (!kw_copy) throw py::error_already_set();
    kw = kw_copy.ptr();
  }
  PyObject* r = PyObject_Call(func.ptr(), args.ptr(), kw);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void define_classes(py::module_& m, const py::object& base) {
  // The base node class hashes by identity, is its own expr and lists itself as its only
  // dependency. Its execute and sub_factors raise until a subclass defines them.
  ClassBuilder(m, "OmbrixFactor", base, docs::kOmbrixFactor)
      .def(
          "__hash__", [](py::object self) { return identity_hash(self); }, py::arg("self"))
      .def(
          "execute", [](py::object, py::args) -> py::object { raise_not_implemented(); },
          py::arg("self"))
      .def_property("sub_factors", [](py::object) -> py::object { raise_not_implemented(); })
      .def_property("expr", [](py::object self) { return self; })
      .def_property("dependencies", [](py::object self) { return list_of(self); })
      .finish();
}

void define_unary_class(py::module_& m) {
  ClassBuilder(m, "UnaryOmbrixFactor", m.attr("OmbrixFactor"), docs::kUnaryOmbrixFactor)
      .def(
          "__init__",
          [](py::object self, py::object func, py::object factor, py::args args,
             py::kwargs kwargs) {
            self.attr("_func") = func;
            self.attr("_factor") = factor;
            self.attr("_args") = py::tuple(args);
            // The node keeps its own copy of the keywords, so later changes to the caller's dict
            // do not reach execute.
            py::object own = py::reinterpret_steal<py::object>(PyDict_Copy(kwargs.ptr()));
            if (!own) throw py::error_already_set();
            self.attr("_kwargs") = own;
          },
          py::arg("self"), py::arg("func"), py::arg("factor"))
      .def(
          "__repr__",
          [](py::object self) {
            check_stack(kInRepr);
            return format("Ombrix({}, {!r})", self.attr("_func").attr("__name__"),
                          self.attr("_factor"));
          },
          py::arg("self"))
      .def(
          "execute",
          [](py::object self, py::args factors) {
            // Arguments are the sub-factor frames first, then the stored extras. For example,
            // unary_node("fillna", f, (source,)) runs fillna(frame, source).
            py::tuple stored = self.attr("_args");
            py::tuple all(factors.size() + stored.size());
            size_t i = 0;
            for (py::handle f : factors) all[i++] = f;
            for (py::handle a : stored) all[i++] = a;
            py::object func = self.attr("_func");
            // The flag stays set for the call only and is restored when the guard is destroyed,
            // including on an exception.
            QuietEmptyGroups quiet(func);
            return call_with(func, all, self.attr("_kwargs"));
          },
          py::arg("self"))
      .def_property("sub_factors", [](py::object self) { return list_of(self.attr("_factor")); })
      .def_property("shift",
                    [](py::object self) {
                      check_stack(kInShift);
                      // A unary node's shift is its one child's, read again on every access.
                      return self.attr("_factor").attr("shift");
                    })
      .finish();
}

void define_combined_class(py::module_& m) {
  ClassBuilder(m, "CombinedOmbrixFactor", m.attr("OmbrixFactor"), docs::kCombinedOmbrixFactor)
      .def(
          "__init__",
          [](py::object self, py::object func, py::args factors) {
            self.attr("_func") = func;
            self.attr("_factors") = py::tuple(factors);
            py::list shifts;
            for (py::handle f : factors) shifts.append(f.attr("shift"));
            // A combined node's shift is the largest of its children's shifts, fixed at
            // construction. For example, shifts 0, 2 and 1 give 2.
            self.attr("_shift") = builtin("max")(shifts);
          },
          py::arg("self"), py::arg("func"))
      .def_property("shift", [](py::object self) { return self.attr("_shift"); })
      .def_property("sub_factors", [](py::object self) { return self.attr("_factors"); })
      .def(
          "execute",
          [](py::object self, py::args frames) {
            // Frames are passed positionally in sub-factor order, with no keywords.
            return call_with(self.attr("_func"), frames, py::none());
          },
          py::arg("self"))
      .def(
          "__repr__",
          [](py::object self) {
            check_stack(kInRepr);
            // Shows the function's repr (a partial for regression) and the tuple of factors.
            return format("Ombrix({}, {})", self.attr("_func"), py::tuple(self.attr("_factors")));
          },
          py::arg("self"))
      .finish();
}

py::object unary_node(const char* func_name, const py::object& factor, py::tuple extra,
                      py::dict kwargs) {
  // The function is looked up by name in the module's globals on each call. Extra arguments follow
  // the factor positionally.
  py::object cls = global("UnaryOmbrixFactor");
  py::tuple args(2 + extra.size());
  args[0] = global(func_name);
  args[1] = factor;
  for (size_t i = 0; i < extra.size(); ++i) args[2 + i] = extra[i];
  return call_with(cls, args, kwargs);
}

}  // namespace corvel::ombrix
