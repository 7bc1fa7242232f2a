// corvel.leaf: the leaf factors and their one-object-per-name factory.
//
// A leaf names one data field; the execution engine loads its values.  Every
// leaf for a name is one shared object, made by Factor(name) and kept in the
// module dictionary _factors.  Leaves compare and hash by name.
#include "catalogue.hpp"
#include "interop/interop.hpp"

#include <iterator>

namespace py = pybind11;
using namespace corvel::interop;

namespace {

// Every lookup through this object names a member of corvel.leaf, such as _factors or _Factor, and
// reads it when the code runs rather than when it is compiled.
constexpr ModuleGlobals global{"corvel.leaf"};

constexpr const char* kFactorDoc = R"doc(基础叶子节点因子。

返回名为 name 的叶子因子；同一个名字在进程内始终是同一个对象。

Parameters
----------
name : str
    因子名，可以是：

    1. 行情字段：open、close、high、low、volume、total_turnover。默认为后复权数据，
       在字段名后加 ``_unadjusted`` 得到不复权数据，例如 ``close_unadjusted``；
    2. 财务及市场因子，例如 num_trades、pb_ratio、pe_ratio、market_cap；
    3. 私有因子，写作 ``private.<因子名>``。

Returns
-------
_Factor
    叶子因子对象。

Notes
-----
完整的财务因子列表可由行情数据客户端 ``brisol.get_all_factor_names()`` 获得。
这里不检查名字是否存在，名字的含义在执行引擎加载数据时确定。
)doc";

// Returns the leaf stored under name in _factors, making and storing one first if none is there,
// so Factor('close') called twice gives the same object both times.
py::object factor_impl(py::object name) {
  py::object factors = global("_factors");
  // PyObject_GetItem works on whatever mapping _factors holds, so a missing name shows up as a
  // KeyError.
  PyObject* found = PyObject_GetItem(factors.ptr(), name.ptr());
  if (found != nullptr) return py::reinterpret_steal<py::object>(found);
  // Only a KeyError means the name is missing; any other lookup error is raised to the caller
  // unchanged.
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();

  // Keep the KeyError so a failure below carries it as its context, as an
  // error raised inside an `except KeyError:` block would.
  py::error_already_set key_error;
  try {
    // The module's _factors is read again after the leaf is built, and the leaf is stored in
    // whatever mapping the module holds at that point.
    py::object leaf = global("_Factor")(name);
    py::object store = global("_factors");
    if (PyObject_SetItem(store.ptr(), name.ptr(), leaf.ptr()) != 0) throw py::error_already_set();
    return leaf;
  } catch (py::error_already_set& err) {
    // PyException_SetContext steals a reference, hence the inc_ref; the caught error is then
    // raised again with the KeyError as its __context__.
    PyException_SetContext(err.value().ptr(), key_error.value().inc_ref().ptr());
    throw;
  }
}

// Builds a plain class with type(name, (), ns) whose attributes are the leaves for the listed
// names, then binds that class on the module under name.
py::object make_catalogue(py::module_& m, const char* name, const char* const* names,
                          size_t count) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  for (size_t i = 0; i < count; ++i) {
    // Factor is read from the module dictionary on every pass, so each attribute is the shared
    // leaf held in _factors.
    py::object factory = py::dict(m.attr("__dict__"))["Factor"];
    ns[names[i]] = factory(py::str(names[i]));
  }
  py::object cls = corvel::interop::builtin("type")(py::str(name), py::tuple(), ns);
  m.attr(name) = cls;
  return cls;
}

}  // namespace

PYBIND11_MODULE(leaf, m) {
  const corvel::interop::ModuleBody body(m);

  py::object leaf_base = py::module_::import("corvel.interface").attr("LeafFactor");
  m.attr("LeafFactor") = leaf_base;
  set_all(m, {"Pricing", "Fundamentals", "Factor"});

  // Two leaves with equal names hash and compare equal, which keeps them consistent as dictionary
  // keys.
  ClassBuilder(m, "_Factor", leaf_base)
      .def(
          "__init__", [](py::object self, py::object name) { self.attr("name") = name; },
          py::arg("self"), py::arg("name"))
      .def(
          "__hash__", [](py::object self) { return py::hash(self.attr("name")); }, py::arg("self"))
      .def(
          "__repr__", [](py::object self) { return format("Factor({!r})", self.attr("name")); },
          py::arg("self"))
      .def(
          "get_series",
          [](py::object self, py::object data_source, py::object order_book_id, py::object end_date,
             py::object length) {
            return data_source.attr("get_factor")(order_book_id, self.attr("name"), end_date,
                                                  length);
          },
          py::arg("self"), py::arg("data_source"), py::arg("order_book_id"), py::arg("end_date"),
          py::arg("length"))
      .def(
          "__eq__",
          [](py::object self, py::object other) -> py::object {
            // Anything that is not a _Factor compares unequal; the result is False rather than
            // NotImplemented.
            if (!is_instance(other, global("_Factor"))) return py::bool_(false);
            py::object other_name = other.attr("name");
            py::object own_name = self.attr("name");
            // The names are compared as other.name == self.name, and whatever that comparison
            // returns is passed back unchanged.
            PyObject* r = PyObject_RichCompare(other_name.ptr(), own_name.ptr(), Py_EQ);
            if (r == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
          },
          py::arg("self"), py::arg("other"))
      .finish();

  // _factors must exist before the catalogues are made, because make_catalogue calls Factor for
  // every name.
  m.attr("_factors") = py::dict();
  m.def("Factor", &factor_impl, py::arg("name"), kFactorDoc);

  make_catalogue(m, "Pricing", corvel::leaf::kPricingNames, std::size(corvel::leaf::kPricingNames));
  make_catalogue(m, "Fundamentals", corvel::leaf::kFundamentalsNames,
                 std::size(corvel::leaf::kFundamentalsNames));
  corvel::interop::present_module(m);
}
