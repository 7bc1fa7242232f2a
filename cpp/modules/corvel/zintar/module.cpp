// corvel.zintar: the 101 formulaic alphas as factor trees.
//
// Importing the module
//   1. binds the public names of the package namespace (the `from . import *`
//      of a Python module: the package's __all__, else its names without a
//      leading underscore), through which the operators and leaf catalogues
//      are reached;
//   2. binds __all__ = ['ALPHA_', 'ALPHAS'];
//   3. builds the base fields (OPEN ... VWAP) from their formulas;
//   4. binds ADV, ALPHA_ and ALPHAS;
//   5. builds alpha001 ... alpha101 from their formulas, in order.
// The formulas are text (formulas.cpp) read by our own reader (reader.hpp),
// which looks names up in this module's namespace and calls the operators
// and the factor arithmetic as the interpreter would evaluate the text.
// The formula table itself is kept as the private _FORMULAS, and _read(text)
// builds a tree from formula text in this namespace.
#include "docs.hpp"
#include "formulas.hpp"
#include "reader.hpp"

#include "interop/interop.hpp"

#include <string>

namespace py = pybind11;
using namespace corvel::interop;
namespace cz = corvel::zintar;

namespace {

py::object steal(PyObject* obj) {
  if (obj == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(obj);
}

[[noreturn]] void raise_type_error(const py::str& message) {
  PyErr_SetObject(PyExc_TypeError, message.ptr());
  throw py::error_already_set();
}

// `from <package> import *` into `ns`, with the interpreter's rules: the
// names of the package's __all__ (submodules it lists are imported), else
// every name of its namespace that does not begin with an underscore.
void star_import(const py::str& package, py::dict& ns) {
  py::tuple fromlist = py::make_tuple(py::str("*"));
  py::object pkg =
      steal(PyImport_ImportModuleLevelObject(package.ptr(), ns.ptr(), nullptr, fromlist.ptr(), 0));
  py::object names;
  bool from_all = true;
  PyObject* all = PyObject_GetAttrString(pkg.ptr(), "__all__");
  if (all != nullptr) {
    names = py::reinterpret_steal<py::object>(all);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    from_all = false;
    names = as_list(pkg.attr("__dict__"));
  }
  py::object it = steal(PyObject_GetIter(names.ptr()));
  for (;;) {
    PyObject* raw = PyIter_Next(it.ptr());
    if (raw == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    py::object name = py::reinterpret_steal<py::object>(raw);
    if (!PyUnicode_Check(name.ptr())) {
      raise_type_error(py::str(from_all ? "Item in {}.__all__ must be str, not {}"
                                        : "Key in {}.__dict__ must be str, not {}")
                           .format(package, py::type::of(name).attr("__name__")));
    }
    if (!from_all && PyUnicode_GetLength(name.ptr()) > 0 &&
        PyUnicode_READ_CHAR(name.ptr(), 0) == '_') {
      continue;
    }
    py::object value = steal(PyObject_GetAttr(pkg.ptr(), name.ptr()));
    if (PyDict_SetItem(ns.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
  }
}

void bind(py::dict& ns, const py::object& name, const py::object& value) {
  if (PyDict_SetItem(ns.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(zintar, m) {
  const corvel::interop::ModuleBody body(m, cz::docs::kModule);

  py::dict ns = m.attr("__dict__");
  const std::string own = py::str(m.attr("__name__"));
  const size_t dot = own.rfind('.');
  if (dot == std::string::npos) {
    PyErr_SetString(PyExc_ImportError, "attempted relative import with no known parent package");
    throw py::error_already_set();
  }
  star_import(py::str(own.substr(0, dot)), ns);

  py::list all;
  all.append("ALPHA_");
  all.append("ALPHAS");
  m.attr("__all__") = all;

  for (size_t i = 0; i < cz::kBaseFieldCount; ++i) {
    const cz::Formula& f = cz::kBaseFields[i];
    bind(ns, py::str(f.name), cz::read(f.name, f.text, ns));
  }

  // The functions keep the module namespace they were defined in, as a
  // Python function keeps its globals, and read it at every call.
  m.def(
      "ADV", [ns](py::object n) { return cz::lookup("MA", ns)(cz::lookup("VOLUME", ns), n); },
      py::arg("n"), "ADV(n)\n--\n\n");
  m.def(
      "ALPHA_",
      [ns](py::object n) -> py::object {
        py::object key = py::str("alpha{:03}").format(n);
        PyObject* found = PyDict_GetItemWithError(ns.ptr(), key.ptr());
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
      },
      py::arg("n"), "ALPHA_(n)\n--\n\n");
  m.def(
      "ALPHAS",
      [ns]() {
        py::dict out;
        py::str needle("alpha");
        py::object items = steal(PyObject_GetIter(ns.attr("items")().ptr()));
        for (;;) {
          PyObject* raw = PyIter_Next(items.ptr());
          if (raw == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
          }
          py::tuple item = py::reinterpret_steal<py::tuple>(raw);
          py::object name = item[0];
          if (contains(name, needle)) {
            py::object key = py::str("WorldQuant_{}").format(name);
            if (PyDict_SetItem(out.ptr(), key.ptr(), item[1].ptr()) != 0) {
              throw py::error_already_set();
            }
          }
        }
        return out;
      },
      "ALPHAS()\n--\n\n");

  py::list table;
  for (size_t i = 0; i < cz::kBaseFieldCount; ++i) {
    table.append(
        py::make_tuple(py::str(cz::kBaseFields[i].name), py::str(cz::kBaseFields[i].text)));
  }
  for (size_t i = 0; i < cz::kAlphaCount; ++i) {
    py::object name = py::str("alpha{:03}").format(py::int_(i + 1));
    bind(ns, name, cz::read(py::str(name), cz::kAlphaFormulas[i], ns));
    table.append(py::make_tuple(name, py::str(cz::kAlphaFormulas[i])));
  }

  m.attr("_FORMULAS") = py::tuple(table);
  m.def(
      "_read", [ns](const std::string& text) { return cz::read("formula", text, ns); },
      py::arg("text"),
      "_read(text)\n--\n\n由公式文本在本模块命名空间中构建因子树（与模块导入时构建 Alpha "
      "的方式相同）。名称只在本模块命名空间中查找，此外只认 abs、max、min、pow、round "
      "这几个数值内置函数，其余名称引发 NameError；以 __ 开头的名称、以 _ 开头的属性、"
      "指向栈帧的属性以及非 ASCII 字符都引发 SyntaxError（指明字符及其位置）。"
      "公式只用数和因子计算，不会耗尽时间或内存：整数须小于 2 ** 1024（浮点数的范围，"
      "整数的幂在计算之前就检查），round 的位数不超过 1024，文本（str、bytes）不能作为"
      "公式的值，序列不能用 * 重复，数没有属性；违反时同样引发 SyntaxError，"
      "并引出公式中出错的部分。");
  corvel::interop::present_module(m);
}
