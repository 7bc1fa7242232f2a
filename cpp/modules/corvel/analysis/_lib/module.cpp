// corvel.analysis._lib: compiled kernels of factor analysis over 2-D float
// arrays (rows are dates, columns are instruments).
//
// Every kernel is one callable object with two variants, float64 and
// float32. A call picks the variant from its first array argument (the
// selecting argument, given by position or by name):
//   1. a numpy array of float kind with 2 dimensions and 8- or 4-byte items;
//   2. otherwise any object exporting a 2-D buffer of 8- or 4-byte floats
//      (an exporter that refuses with ValueError or TypeError exports none);
//   3. otherwise TypeError "No matching signature found".
// The chosen variant then binds the arguments, converts the scalars, checks
// the arrays and the preconditions, and computes with the GIL released.
//
// The kernel objects are instances of the class `_TypedKernel`, built here
// like a class statement would; they carry __name__, __doc__,
// __text_signature__ (for inspect.signature and help), __defaults__ and
// __signatures__ ('double' and 'float': the two variants as functions).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "arguments.hpp"
#include "docs.hpp"
#include "interop/interop.hpp"
#include "variants.hpp"

namespace py = pybind11;
using namespace corvel::interop;
using corvel::analysis_lib::KernelEntry;

namespace {

constexpr const char* kEntryCapsule = "corvel.analysis._lib.kernel";

enum class Variant { kNone, kF64, kF32 };

Variant choose_variant(const py::handle& obj) {
  const std::optional<ElementType> e = element_type(obj);
  if (!e || e->ndim != 2 || e->kind != 'f') return Variant::kNone;
  if (e->itemsize == 8) return Variant::kF64;
  if (e->itemsize == 4) return Variant::kF32;
  return Variant::kNone;
}

const KernelEntry& entry_of(const py::handle& self) {
  py::object capsule = self.attr("_entry");
  void* p = PyCapsule_GetPointer(capsule.ptr(), kEntryCapsule);
  if (p == nullptr) throw py::error_already_set();
  return *static_cast<const KernelEntry*>(p);
}

py::object call_kernel(const py::object& self, const py::args& args, const py::kwargs& kwargs) {
  const KernelEntry& entry = entry_of(self);
  const char* selector = entry.signature->params.front().name;
  py::object selecting;
  if (args.size() > 0) {
    selecting = args[0];
  } else if (kwargs.contains(selector)) {
    selecting = kwargs[selector];
  } else {
    // Let the binder report the missing argument(s) as a def would.
    corvel::analysis_lib::bind_arguments(*entry.signature, args, kwargs);
    raise(PyExc_TypeError,
          format("{}() missing required argument {!r}", entry.signature->kernel, selector));
  }
  switch (choose_variant(selecting)) {
    case Variant::kF64: return entry.f64(args, kwargs);
    case Variant::kF32: return entry.f32(args, kwargs);
    case Variant::kNone: break;
  }
  raise(PyExc_TypeError, py::str("No matching signature found"));
}

py::object variant_function(const KernelEntry& entry, bool f64) {
  const corvel::analysis_lib::VariantFn fn = f64 ? entry.f64 : entry.f32;
  const std::string doc =
      std::string(entry.signature->kernel) + entry.text_signature + "\n--\n\n" + entry.doc;
  // cpp_function copies the docstring; the name is the kernel's own.
  return py::cpp_function(
      [fn](const py::args& args, const py::kwargs& kwargs) { return fn(args, kwargs); },
      py::name(entry.signature->kernel), py::doc(doc.c_str()));
}

}  // namespace

PYBIND11_MODULE(_lib, m) {
  const corvel::interop::ModuleBody body(m, corvel::analysis_lib::docs::kModule);
  m.attr("np") = py::module_::import("numpy");
  // Bind numpy's C API now: a numpy that cannot be bound fails the import.
  try {
    py::dtype::of<double>();
  } catch (py::error_already_set& err) {
    raise(PyExc_ImportError, format("numpy's array interface is unavailable: {}", err.value()));
  }

  ClassBuilder builder(
      m, "_TypedKernel",
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)),
      corvel::analysis_lib::docs::kKernelClass);
  builder.def("__call__", &call_kernel);
  // Like a builtin function, a kernel stored in a class stays unbound.
  builder.def(
      "__get__", [](const py::object& self, const py::object&, const py::object&) { return self; },
      py::arg("self"), py::arg("instance"), py::arg("owner") = py::none());
  builder.def("__repr__", [](const py::object& self) {
    return format("<typed kernel {}.{}>", self.attr("__module__"), self.attr("__name__"));
  });
  // Pickled and copied by name, as functions are.
  builder.def("__reduce__", [](const py::object& self) { return self.attr("__name__"); });
  py::object cls = builder.finish();
  py::object object_new = builtin("object").attr("__new__");

  for (const KernelEntry& entry : corvel::analysis_lib::kernel_entries()) {
    const char* name = entry.signature->kernel;
    py::object kernel = object_new(cls);
    kernel.attr("__name__") = name;
    kernel.attr("__qualname__") = name;
    kernel.attr("__module__") = m.attr("__name__");
    kernel.attr("__doc__") = entry.doc;
    kernel.attr("__text_signature__") = entry.text_signature;
    py::list defaults;
    for (const auto& p : entry.signature->params) {
      if (p.has_default) defaults.append(py::float_(p.default_value));
    }
    kernel.attr("__defaults__") =
        defaults.size() > 0 ? py::object(py::tuple(defaults)) : py::object(py::none());
    py::dict signatures;
    signatures["double"] = variant_function(entry, true);
    signatures["float"] = variant_function(entry, false);
    kernel.attr("__signatures__") = signatures;
    kernel.attr("_entry") = py::capsule(static_cast<const void*>(&entry), kEntryCapsule);
    m.attr(name) = kernel;
  }
  corvel::interop::present_module(m);
}
