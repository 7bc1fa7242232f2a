// The helpers of brisol.daily's per-day answers: the codes of a request's
// ids, the day-set flags and the classifications in force of its
// instruments (the loops in kernels/market/days.hpp).
//
// The codes of a request's ids.  A factor test asks, on each of its dates,
// about the same few thousand id objects (new lists, the same strings), and a
// dict lookup of each touches the string's memory, cold by then, and the
// dict's.  An IdCoder remembers the code of every str object it has looked
// up, by the object's address: it holds a reference to each, so an address
// it knows is that very string while it lives, and the code of a string
// never changes within a store generation (the coder belongs to one).  A
// known address costs one probe of a compact table and no touch of the
// string.  The table keeps about four times the store's ids; a list that
// would take it beyond starts it afresh.  The last few lists are kept too (their ids held by
// the table): a list read in step with one of them costs a comparison of
// addresses per id.
#include "daily.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "arrays.hpp"
#include "interop/interop.hpp"
#include "kernels/market/days.hpp"

namespace py = pybind11;
using namespace corvel::interop;

namespace corvel::brisol_wide {

namespace {

class IdCoder {
 public:
  IdCoder(py::dict code, size_t keep) : code_(std::move(code)), keep_(keep) {}
  IdCoder(const IdCoder&) = delete;
  IdCoder& operator=(const IdCoder&) = delete;
  ~IdCoder() { clear(); }  // with the GIL: run by the capsule's destructor

  // Before a list of n ids: starts afresh when the table could pass its
  // limit (never while a list is read: the recent lists' ids must stay held).
  void make_room(size_t n) {
    if (used_ + n > keep_) clear();
  }

  // The code of the exact str `id` (-1 when the dict lacks it).
  int64_t code_of_str(PyObject* id) {
    if (!slots_.empty()) {
      const Slot& s = slots_[find(id)];
      if (s.id == id) return s.code;
    }
    const int64_t c = look_up(id);
    remember(id, c);
    return c;
  }

  // The code of any str (a subclass is looked up each time: its comparison
  // may run Python code).
  int64_t code_of(PyObject* id) { return PyUnicode_CheckExact(id) ? code_of_str(id) : look_up(id); }

  // The codes of n exact strs.  Lists asked about day after day are mostly
  // the lists asked about before, a few ids in or out: each list is read
  // against the recent lists in step (a few ids ahead), so that most ids
  // cost a comparison of addresses in two arrays read in order.
  void codes_of_strs(PyObject* const* items, size_t n, int64_t* out) {
    size_t i = 0;
    for (size_t r = 0; r < recent_.size() && i < n; ++r) {
      i = follow(recent_[r], items, n, out);
      if (i == n) break;
    }
    for (; i < n; ++i) out[i] = code_of_str(items[i]);
    remember_list(items, n, out);
  }

 private:
  struct List {
    std::vector<PyObject*> ids;  // each held by the table
    std::vector<int64_t> codes;
  };

  // Codes of items[0..) read against `list`; the number of items done
  // (fewer than n when the lists part: too many ids not in `list`).
  size_t follow(const List& list, PyObject* const* items, size_t n, int64_t* out) {
    constexpr size_t kAhead = 8;
    const size_t m = list.ids.size();
    const size_t budget = n / 16 + 8;
    size_t j = 0, missed = 0;
    for (size_t i = 0; i < n; ++i) {
      PyObject* id = items[i];
      if (j < m && list.ids[j] == id) {
        out[i] = list.codes[j++];
        continue;
      }
      size_t d = 1;
      while (d <= kAhead && j + d < m && list.ids[j + d] != id) ++d;
      if (d <= kAhead && j + d < m) {
        j += d;
        out[i] = list.codes[j++];
        continue;
      }
      if (++missed > budget) return i;
      out[i] = code_of_str(id);
    }
    return n;
  }

  void remember_list(PyObject* const* items, size_t n, const int64_t* codes) {
    if (n < kListMin) return;
    List list;
    list.ids.assign(items, items + n);
    list.codes.assign(codes, codes + n);
    recent_.insert(recent_.begin(), std::move(list));
    if (recent_.size() > kLists) recent_.pop_back();
  }

  static constexpr size_t kLists = 3;     // recent lists kept
  static constexpr size_t kListMin = 64;  // shorter lists are looked up id by id
  struct Slot {
    PyObject* id;
    int64_t code;
  };

  int64_t look_up(PyObject* id) const {
    PyObject* found = PyDict_GetItemWithError(code_.ptr(), id);  // borrowed
    if (found == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return -1;
    }
    const long long c = PyLong_AsLongLong(found);
    if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<int64_t>(c);
  }

  size_t find(PyObject* id) const {
    const size_t mask = slots_.size() - 1;
    size_t i = (reinterpret_cast<uintptr_t>(id) >> 4) * size_t{0x9E3779B97F4A7C15ULL} >> 20 & mask;
    while (slots_[i].id != nullptr && slots_[i].id != id) i = (i + 1) & mask;
    return i;
  }

  void remember(PyObject* id, int64_t c) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    Slot& s = slots_[find(id)];
    Py_INCREF(id);
    s.id = id;
    s.code = c;
    ++used_;
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? size_t{1024} : 2 * old.size(), Slot{nullptr, 0});
    for (const Slot& s : old) {
      if (s.id != nullptr) slots_[find(s.id)] = s;
    }
  }

  void clear() {
    std::vector<Slot> old;
    old.swap(slots_);
    used_ = 0;
    recent_.clear();  // their ids are no longer held
    for (const Slot& s : old) Py_XDECREF(s.id);
  }

  py::dict code_;
  size_t keep_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::vector<List> recent_;  // most recent first
};

constexpr const char* kCapsuleName = "brisol._wide.IdCoder";

IdCoder& coder_of(const py::object& capsule) {
  void* p = PyCapsule_GetPointer(capsule.ptr(), kCapsuleName);
  if (p == nullptr) {
    PyErr_Clear();
    raise_value_error("coder: expected what id_coder returns, got {!r}",
                      py::type::handle_of(capsule));
  }
  return *static_cast<IdCoder*>(p);
}

py::object id_coder(py::dict code) {
  const size_t keep = 4 * static_cast<size_t>(PyDict_GET_SIZE(code.ptr())) + 4096;
  auto* coder = new IdCoder(std::move(code), keep);
  return py::reinterpret_steal<py::object>(
      PyCapsule_New(coder, kCapsuleName, [](PyObject* capsule) {
        delete static_cast<IdCoder*>(PyCapsule_GetPointer(capsule, kCapsuleName));
      }));
}

// (the codes of the ids of the list or tuple `ids`, the number of ids
// without a code); None when an item is not a str.
py::object codes_of(const py::object& coder_capsule, const py::object& ids) {
  IdCoder& coder = coder_of(coder_capsule);
  if (!PyList_Check(ids.ptr()) && !PyTuple_Check(ids.ptr())) {
    raise_value_error("ids: expected a list or a tuple, got {!r}", py::type::handle_of(ids));
  }
  py::object seq = ids;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  bool exact = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* id = PySequence_Fast_ITEMS(seq.ptr())[i];
    if (!PyUnicode_Check(id)) return py::none();
    exact = exact && PyUnicode_CheckExact(id);
  }
  // A subclass's comparison may run Python code, which could change a list:
  // then the ids are read from a tuple of them.
  if (!exact && PyList_Check(seq.ptr())) {
    seq = py::reinterpret_steal<py::object>(PyList_AsTuple(seq.ptr()));
    if (!seq) throw py::error_already_set();
    n = PyTuple_GET_SIZE(seq.ptr());
  }
  py::array_t<int64_t> out(n);
  int64_t* o = out.mutable_data();
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  coder.make_room(static_cast<size_t>(n));
  if (exact) {
    coder.codes_of_strs(items, static_cast<size_t>(n), o);
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) o[i] = coder.code_of(items[i]);
  }
  Py_ssize_t unknown = 0;
  for (Py_ssize_t i = 0; i < n; ++i) unknown += o[i] < 0;
  return py::make_tuple(out, unknown, exact);
}

// A 1-D object array of the items of the list or tuple `items`.
py::array object_array(const py::object& items) {
  if (!PyList_Check(items.ptr()) && !PyTuple_Check(items.ptr())) {
    raise_value_error("items: expected a list or a tuple, got {!r}", py::type::handle_of(items));
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  py::array out(py::dtype("O"), std::vector<py::ssize_t>{n});
  auto** data = static_cast<PyObject**>(out.mutable_data());
  PyObject** from = PySequence_Fast_ITEMS(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_INCREF(from[i]);
    Py_XSETREF(data[i], from[i]);
  }
  return out;
}

constexpr const char* kObjectArrayDoc =
    "object_array(items)\n"
    "--\n\n"
    "list 或 tuple 的元素组成的一维 object 数组（元素即原对象）。";

constexpr const char* kIdCoderDoc =
    "id_coder(code)\n"
    "--\n\n"
    "代码编号器：按字典 code（代码 -> 整数编号）给代码编号，并按对象地址记住查过的 str 对象"
    "（持有其引用），以后同一对象不再查字典。供 codes_of 使用。";

constexpr const char* kCodesOfDoc =
    "codes_of(coder, ids)\n"
    "--\n\n"
    "返回 (ids（list 或 tuple）中每个代码的编号组成的 int64 数组（字典中没有的为 -1）, "
    "没有编号的个数, "
    "是否都恰是 str（不是其子类）)；有不是 str 的元素时返回 None。";

// Whether each asked code has a row of the day set (day ascending, code)
// from lo to hi.
py::array day_flags(const py::object& day, const py::object& code, int64_t width, int64_t lo,
                    int64_t hi, const py::object& asked) {
  auto d = exact_array<int64_t>(day, "day");
  auto c = exact_array<int64_t>(code, "code");
  auto a = exact_array<int64_t>(asked, "asked");
  if (c.size() != d.size()) {
    raise_value_error("day and code: {} and {} rows", d.size(), c.size());
  }
  py::array_t<bool> out(a.size());
  bool ok = true;
  {
    py::gil_scoped_release release;
    ok = corvel::kernels::market::day_flags(d.data(), c.data(), d.size(), width, lo, hi, a.data(),
                                            a.size(), out.mutable_data());
  }
  if (!ok) raise_value_error("a row's code outside 0..{}", width - 1);
  return std::move(out);
}

// The distinct asked codes with a row in force and listed on the day ymd:
// (codes ascending, their rows).
py::tuple in_force(const py::object& asked, const py::object& row_of, const py::object& listed,
                   const py::object& delisted, int64_t ymd) {
  auto a = exact_array<int64_t>(asked, "asked");
  auto r = exact_array<int64_t>(row_of, "row_of");
  auto l = exact_array<int64_t>(listed, "listed");
  auto x = exact_array<int64_t>(delisted, "delisted");
  const int64_t n = r.size();
  if (l.size() != n || x.size() != n) {
    raise_value_error("row_of, listed and delisted: {}, {} and {} codes", n, l.size(), x.size());
  }
  std::vector<int64_t> codes(static_cast<size_t>(n)), rows(static_cast<size_t>(n));
  int64_t found = 0;
  {
    py::gil_scoped_release release;
    found = corvel::kernels::market::in_force(a.data(), a.size(), r.data(), l.data(), x.data(), n,
                                              ymd, codes.data(), rows.data());
  }
  CArray<int64_t> codes_out(found), rows_out(found);
  std::copy(codes.begin(), codes.begin() + found, codes_out.mutable_data());
  std::copy(rows.begin(), rows.begin() + found, rows_out.mutable_data());
  return py::make_tuple(codes_out, rows_out);
}

constexpr const char* kDayFlagsDoc =
    "day_flags(day, code, width, lo, hi, asked)\n"
    "--\n\n"
    "日集合（ST 日、停牌日）的行 (day[i], code[i])，day 升序、code 在 0..width-1：asked 中每个编号"
    "在 lo..hi 日内是否有行（不在 0..width-1 的编号为 False）。返回 bool 数组。";

constexpr const char* kInForceDoc =
    "in_force(asked, row_of, listed, delisted, ymd)\n"
    "--\n\n"
    "asked 中不重复的编号 c（升序），row_of[c] >= 0 且 listed[c] <= ymd < delisted[c] 的："
    "返回 (这些编号, 其 row_of)。";

}  // namespace

void add_daily_functions(py::module_& m) {
  m.def("id_coder", &id_coder, py::arg("code"), kIdCoderDoc);
  m.def("codes_of", &codes_of, py::arg("coder"), py::arg("ids"), kCodesOfDoc);
  m.def("object_array", &object_array, py::arg("items"), kObjectArrayDoc);
  m.def("day_flags", &day_flags, py::arg("day"), py::arg("code"), py::arg("width"), py::arg("lo"),
        py::arg("hi"), py::arg("asked"), kDayFlagsDoc);
  m.def("in_force", &in_force, py::arg("asked"), py::arg("row_of"), py::arg("listed"),
        py::arg("delisted"), py::arg("ymd"), kInForceDoc);
}

}  // namespace corvel::brisol_wide
