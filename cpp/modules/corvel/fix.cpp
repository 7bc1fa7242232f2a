// corvel.fix: pinning a factor to one instrument.
//
// A fixed node's value on a date is the wrapped factor's value for its one
// instrument, whatever instrument the tree is evaluated for.  The node
// computes nothing itself: the engine evaluates it first, frame-wise, from
// `factor` and `order_book_id`, and the execution context serves it.
#include "interop/interop.hpp"

namespace py = pybind11;
using namespace corvel::interop;

namespace {

constexpr ModuleGlobals global{"corvel.fix"};

constexpr const char* kFixedFactorDoc = R"doc(锁定因子值类：把一个因子锁定在一只股票上。

无论为哪只股票计算，锁定因子在某日的取值都是被锁定股票在该日的因子值。

Parameters
----------
factor : AbstractFactor
    被锁定的因子
order_book_id : str
    被锁定的股票代码

Examples
--------
>>> f = FixedFactor(Factor('close'), '000001.XSHE')
>>> f
FIX(Factor('close'), 000001.XSHE)
>>> execute_factor(f, ['000001.XSHE', '000002.XSHE', '600000.XSHG'], '20200101', '20200110')
每一列都是 000001.XSHE 的收盘价序列。
)doc";

constexpr const char* kFixDoc = R"doc(创建一个锁定在某只股票上的因子对象。

Parameters
----------
factor : AbstractFactor
    要锁定的因子；已经含有锁定因子的因子不能再锁定
order_book_id : str
    要锁定的股票代码。计算时它可以不在 execute_factor 的股票列表中（其数据会一并加载）；
    但被锁定的因子含截面运算（如 RANK）时，截面在列表中的股票上计算，锁定的股票必须在列表中，
    否则 execute_factor 抛出 ValueError

Returns
-------
FixedFactor
)doc";

// A fixed node's shift and repr read its factor's: a tree too deep (or a node
// made its own factor) ends in RecursionError, never in an overflowed stack.
constexpr const char* kInShift = " while reading a fixed node's shift";
constexpr const char* kInRepr = " while getting the repr of a fixed node";

bool is_fixed(const py::handle& obj) { return is_instance(obj, global("FixedFactor")); }

[[noreturn]] void already_fixed(const py::object& factor) {
  raise(PyExc_ValueError, format("FIX: factor {} is already fixed", factor));
}

py::object fix_impl(py::object factor, py::object order_book_id) {
  if (is_fixed(factor)) already_fixed(factor);
  py::object deps = factor.attr("dependencies");
  if (PyList_Check(deps.ptr()) || PyTuple_Check(deps.ptr())) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(deps);
    for (size_t i = 0; i < seq.size(); ++i) {
      if (is_fixed(seq[i])) already_fixed(factor);
    }
  } else {
    for (py::handle item : deps) {
      if (is_fixed(item)) already_fixed(factor);
    }
  }
  return global("FixedFactor")(factor, order_book_id);
}

}  // namespace

PYBIND11_MODULE(fix, m) {
  const corvel::interop::ModuleBody body(m);

  py::object base = py::module_::import("corvel.interface").attr("AbstractFactor");
  m.attr("AbstractFactor") = base;
  set_all(m, {"FIX"});

  ClassBuilder(m, "FixedFactor", base, kFixedFactorDoc)
      .def(
          "__hash__", [](py::object self) { return identity_hash(self); }, py::arg("self"))
      .def(
          "__init__",
          [](py::object self, py::object factor, py::object order_book_id) {
            self.attr("factor") = factor;
            self.attr("order_book_id") = order_book_id;
          },
          py::arg("self"), py::arg("factor"), py::arg("order_book_id"))
      .def(
          "__repr__",
          [](py::object self) {
            check_stack(kInRepr);
            return format("FIX({!r}, {})", self.attr("factor"), self.attr("order_book_id"));
          },
          py::arg("self"))
      .def_property("shift",
                    [](py::object self) {
                      check_stack(kInShift);
                      return self.attr("factor").attr("shift");
                    })
      .def_property("expr", [](py::object self) { return self; })
      .def_property("dependencies", [](py::object self) { return list_of(self); })
      .finish();

  m.def("FIX", &fix_impl, py::arg("factor"), py::arg("order_book_id"), kFixDoc);
  corvel::interop::present_module(m);
}
