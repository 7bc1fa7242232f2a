#include "interop/native_kernel.hpp"

#include "interop/messages.hpp"

namespace corvel::native {

static py::capsule make_capsule(const NativeKernel* kernel) {
  return py::capsule(const_cast<NativeKernel*>(kernel), kCapsuleName);
}

void attach_native(const py::handle& func, const NativeKernel* kernel) {
  py::capsule cap = make_capsule(kernel);
  if (PyObject_SetAttrString(func.ptr(), kAttribute, cap.ptr()) == 0) return;
  PyErr_Clear();
  py::dict registry = interop::module_global(kRegistryModule, kRegistryName);
  registry[func] = cap;
}

static const NativeKernel* from_capsule(PyObject* obj) {
  if (obj == nullptr || !PyCapsule_CheckExact(obj)) return nullptr;
  if (!PyCapsule_IsValid(obj, kCapsuleName)) return nullptr;
  auto* k = static_cast<const NativeKernel*>(PyCapsule_GetPointer(obj, kCapsuleName));
  if (k == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return k->abi_version == kAbiVersion ? k : nullptr;
}

const NativeKernel* find_native(const py::handle& func) {
  PyObject* attr = PyObject_GetAttrString(func.ptr(), kAttribute);
  if (attr != nullptr) {
    const NativeKernel* k = from_capsule(attr);
    Py_DECREF(attr);
    if (k != nullptr) return k;
  } else {
    PyErr_Clear();
  }
  PyObject* utils = PyImport_GetModule(py::str(kRegistryModule).ptr());
  if (utils == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  py::object mod = py::reinterpret_steal<py::object>(utils);
  PyObject* registry = PyObject_GetAttrString(mod.ptr(), kRegistryName);
  if (registry == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  py::object reg = py::reinterpret_steal<py::object>(registry);
  if (!PyDict_Check(reg.ptr())) return nullptr;
  PyObject* item = PyDict_GetItemWithError(reg.ptr(), func.ptr());  // borrowed
  if (item == nullptr) {
    PyErr_Clear();  // unhashable callables are simply not native
    return nullptr;
  }
  return from_capsule(item);
}

}  // namespace corvel::native
