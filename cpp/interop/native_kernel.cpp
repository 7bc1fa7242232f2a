/*
 * Publishes a NativeKernel record on a Python callable as a named capsule, and finds it again.
 * attach_native sets the capsule as an attribute of the presented function's target, or stores it
 * in a registry dict held as a module global when the function refuses attributes. find_native
 * reads the attribute first, then the registry, and accepts only an exact capsule named
 * kCapsuleName whose record has the current kAbiVersion. native_record and call_native both start
 * from find_native; call_native copies the series to float64 and runs the record's entry point.
 */
#include "interop/native_kernel.hpp"

#include "interop/arrays.hpp"
#include "interop/buffers.hpp"
#include "interop/functions.hpp"
#include "interop/globals.hpp"
#include "interop/messages.hpp"

#include <initializer_list>
#include <vector>

namespace corvel::native {

// Clears the pending error when it is one of those a lookup expects (a
// missing attribute, an unhashable key, an object refusing attributes);
// raises any other.
static void expect_error(std::initializer_list<PyObject*> expected) {
  // A match clears the error and returns; with no match the error stays pending for
  // error_already_set to take.
  for (PyObject* type : expected) {
    if (PyErr_ExceptionMatches(type)) {
      PyErr_Clear();
      return;
    }
  }
  throw py::error_already_set();
}

static py::capsule make_capsule(const NativeKernel* kernel) {
  // The capsule has no destructor and only holds the pointer, so the record has to outlive every
  // function it is attached to; from_capsule reads it back as const.
  return py::capsule(const_cast<NativeKernel*>(kernel), kCapsuleName);
}

// A function presented for Python (interop/functions.hpp) carries the record
// of the C++ callable it calls.

void attach_native(const py::handle& presented, const NativeKernel* kernel) {
  const py::handle func = interop::presented_target(presented);
  py::capsule cap = make_capsule(kernel);
  // Zero means the attribute was set; an AttributeError or TypeError sends the record to the
  // registry, any other error is raised.
  if (PyObject_SetAttrString(func.ptr(), kAttribute, cap.ptr()) == 0) return;
  expect_error({PyExc_AttributeError, PyExc_TypeError});
  py::dict registry = interop::module_global(kRegistryModule, kRegistryName);
  // The registry is keyed by the target itself, so an unhashable target raises here.
  registry[func] = cap;
}

static const NativeKernel* from_capsule(PyObject* obj) {
  if (obj == nullptr || !PyCapsule_CheckExact(obj)) return nullptr;
  if (!PyCapsule_IsValid(obj, kCapsuleName)) return nullptr;
  // a valid capsule of that name holds a pointer
  auto* k = static_cast<const NativeKernel*>(PyCapsule_GetPointer(obj, kCapsuleName));
  if (k == nullptr) throw py::error_already_set();
  // A record of another ABI version counts as absent, not as an error.
  return k->abi_version == kAbiVersion ? k : nullptr;
}

const NativeKernel* find_native(const py::handle& presented) {
  const py::handle func = interop::presented_target(presented);
  PyObject* attr = PyObject_GetAttrString(func.ptr(), kAttribute);
  if (attr != nullptr) {
    const NativeKernel* k = from_capsule(attr);
    Py_DECREF(attr);
    // An attribute that is not a usable capsule falls through to the registry.
    if (k != nullptr) return k;
  } else {
    expect_error({PyExc_AttributeError});
  }
  // (null without an error: the registry's module is not imported)
  PyObject* utils = PyImport_GetModule(py::str(kRegistryModule).ptr());
  if (utils == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return nullptr;
  }
  py::object mod = py::reinterpret_steal<py::object>(utils);
  PyObject* registry = PyObject_GetAttrString(mod.ptr(), kRegistryName);
  if (registry == nullptr) {
    expect_error({PyExc_AttributeError});
    return nullptr;
  }
  py::object reg = py::reinterpret_steal<py::object>(registry);
  // A registry that is not a dict means no record.
  if (!PyDict_Check(reg.ptr())) return nullptr;
  PyObject* item = PyDict_GetItemWithError(reg.ptr(), func.ptr());  // borrowed
  if (item == nullptr) {
    // not registered, or unhashable: not native
    if (PyErr_Occurred()) expect_error({PyExc_TypeError});
    return nullptr;
  }
  return from_capsule(item);
}

py::object native_record(const py::handle& func) {
  const NativeKernel* k = find_native(func);
  if (k == nullptr) return py::none();
  py::dict fields;
  fields["abi_version"] = k->abi_version;
  fields["name"] = py::str(k->name);
  fields["form"] = static_cast<uint32_t>(k->form);
  fields["n_series"] = k->n_series;
  fields["window_pos"] = k->window_pos;
  fields["accepts"] = k->accepts;
  fields["result"] = static_cast<uint32_t>(k->result);
  return py::module_::import("types").attr("SimpleNamespace")(**fields);
}

py::tuple call_native(const py::handle& func, int64_t window, const py::args& series, double fill) {
  const NativeKernel* k = find_native(func);
  // A record that callable() rejects is refused the same way as no record.
  if (k == nullptr || !callable(*k)) {
    interop::raise(PyExc_TypeError, interop::format("{!r} has no native entry point", func));
  }
  if (series.size() != k->n_series) {
    interop::raise_value_error("{} takes {} series, got {}", py::str(k->name), k->n_series,
                               series.size());
  }
  std::vector<interop::F64Vector> inputs;
  std::vector<const double*> pointers;
  for (py::handle s : series) {
    inputs.push_back(interop::as_f64_vector(s, "series"));
    pointers.push_back(inputs.back().data);
  }
  const int64_t n = inputs.front().size;
  for (const auto& v : inputs) {
    if (v.size != n) interop::raise_value_error("the series must have the same length");
  }
  auto out = interop::new_f64(output_length(n, window));
  double* o = out.mutable_data();
  // Cells the kernel leaves unwritten keep `fill`; an empty output passes nullptr to run.
  for (int64_t i = 0; i < static_cast<int64_t>(out.size()); ++i) o[i] = fill;
  const int status = k->run(pointers.data(), n, window, out.size() > 0 ? o : nullptr);
  // The status is returned unchecked, so the caller decides what a nonzero status means.
  return py::make_tuple(status, out);
}

}  // namespace corvel::native
