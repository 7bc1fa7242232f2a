// The node classes of corvel.rolling, built on corvel.interface.AbstractFactor:
// RollingWindowFactor (one child) and CombinedRollingWindowFactor (several
// children aligned to the same last traded day).
#include "docs.hpp"
#include "rolling.hpp"

#include <limits>

namespace corvel::rolling {

using namespace corvel::interop;

namespace {

bool is_factor(const py::handle& obj) { return is_instance(obj, global("AbstractFactor")); }

// The properties read their children's: a tree too deep (or a node made its
// own child) ends in RecursionError, never in an overflowed stack.
constexpr const char* kInShift = " while reading a rolling node's shift";
constexpr const char* kInExpr = " while reading a rolling node's expr";
constexpr const char* kInDependencies = " while reading a rolling node's dependencies";
constexpr const char* kInRepr = " while getting the repr of a rolling node";

// The window a node keeps: the Python int of the window passed, whatever
// kind of integer it was.  A node refuses the windows its kernel would
// refuse, and windows beyond 64 bits, which no evaluation can look back over
// (the kernel takes them as a window longer than any series).
py::object node_window(const py::handle& func, const py::handle& window) {
  py::object who = py::getattr(func, "__name__", py::none());
  if (!py::isinstance<py::str>(who)) who = py::str("rolling window");
  const bool beyond = window_value(window, who) == std::numeric_limits<int64_t>::max();
  py::object index = plain_integer(window, "window");
  if (beyond && compare(index, py::int_(std::numeric_limits<int64_t>::max()), Py_GT)) {
    raise_value_error("{}: window must be at most {}, got {!r}", who,
                      std::numeric_limits<int64_t>::max(), window);
  }
  return index;
}

}  // namespace

void define_rolling_window_factor(py::module_& m) {
  ClassBuilder(m, "RollingWindowFactor", m.attr("AbstractFactor"), docs::kRollingWindowFactor)
      .def(
          "__init__",
          [](py::object self, py::object func, py::object window, py::object factor) {
            bare_assert(is_factor(factor));
            py::object w = node_window(func, window);
            self.attr("_func") = func;
            self.attr("_factor") = factor;
            self.attr("_window") = w;
          },
          py::arg("self"), py::arg("func"), py::arg("window"), py::arg("factor"))
      .def_property("dependencies",
                    [](py::object self) {
                      check_stack(kInDependencies);
                      return self.attr("_factor").attr("dependencies");
                    })
      .def_property("expr",
                    [](py::object self) {
                      check_stack(kInExpr);
                      return py::make_tuple(
                          self.attr("_func"),
                          py::make_tuple(self.attr("_factor").attr("expr"), self.attr("_window")));
                    })
      .def_property("shift",
                    [](py::object self) -> py::object {
                      check_stack(kInShift);
                      py::object window = self.attr("_window");
                      return (window - py::int_(1)) + self.attr("_factor").attr("shift");
                    })
      .def(
          "__repr__",
          [](py::object self) {
            check_stack(kInRepr);
            return format("{}({!r}, {})", self.attr("_func").attr("__name__"), self.attr("_factor"),
                          self.attr("_window"));
          },
          py::arg("self"))
      .finish();
}

void define_combined_rolling_window_factor(py::module_& m) {
  ClassBuilder(m, "CombinedRollingWindowFactor", m.attr("AbstractFactor"),
               docs::kCombinedRollingWindowFactor)
      .def(
          "__init__",
          [](py::object self, py::object func, py::object given, py::args args) {
            for (py::handle arg : args) bare_assert(is_factor(arg));
            py::object window = node_window(func, given);
            py::list shifts;
            for (py::handle arg : args) shifts.append(arg.attr("shift"));
            // The built-in maximum, so that a node without children fails
            // with its error for an empty sequence.
            py::object max_shift = builtin("max")(shifts);
            py::object shifted = global("ShiftedFactor");
            py::list factors;
            for (size_t i = 0; i < args.size(); ++i) {
              py::object arg = args[i];
              py::object s = shifts[i];
              if (s < max_shift) {
                factors.append(shifted(arg, max_shift - s));
              } else {
                factors.append(arg);
              }
            }
            self.attr("_func") = func;
            self.attr("_window") = window;
            self.attr("_factors") = factors;
            self.attr("_shift") = (max_shift + window) - py::int_(1);
          },
          py::arg("self"), py::arg("func"), py::arg("window"))
      .def_property("expr",
                    [](py::object self) {
                      check_stack(kInExpr);
                      py::list items;
                      items.append(self.attr("_window"));
                      for (py::handle f : py::list(self.attr("_factors"))) {
                        items.append(f.attr("expr"));
                      }
                      return py::make_tuple(self.attr("_func"), py::tuple(items));
                    })
      .def_property("shift", [](py::object self) { return self.attr("_shift"); })
      .def_property("dependencies",
                    [](py::object self) {
                      check_stack(kInDependencies);
                      py::list deps;
                      for (py::handle f : py::list(self.attr("_factors"))) {
                        for (py::handle d : f.attr("dependencies")) deps.append(d);
                      }
                      return deps;
                    })
      .def(
          "__repr__",
          [](py::object self) {
            check_stack(kInRepr);
            py::list parts;
            for (py::handle f : py::list(self.attr("_factors"))) parts.append(py::repr(f));
            return format("{}({})", self.attr("_func").attr("__name__"),
                          py::str(", ").attr("join")(parts));
          },
          py::arg("self"))
      .finish();
}

}  // namespace corvel::rolling
