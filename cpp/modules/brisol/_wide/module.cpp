// brisol._wide: market-data rows into wide column-major matrices, for the
// client's whole-market reads (brisol.wide).  The loops are in
// kernels/market/wide.hpp; this file checks the arrays and runs them without
// the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "interop/interop.hpp"
#include "kernels/market/wide.hpp"

namespace py = pybind11;
using namespace corvel::interop;
namespace mk = corvel::kernels::market;

namespace {

constexpr const char* kModuleDoc =
    "把行情查询的长表行（品种位置、日序号、各字段值）直接写入宽矩阵（日期 x 品种，按列存放）。\n"
    "供 brisol.wide 内部使用。";

constexpr const char* kAssembleDoc =
    "assemble(n_ids, day_lo, day_hi, k_chunks, day_chunks, value_chunks, threads=1)\n--\n\n"
    "把若干块长表行写入宽矩阵。\n\n"
    "k_chunks：每块一个 int32 数组，品种在 0..n_ids-1 中的位置；\n"
    "day_chunks：每块一个 int32 数组，日序号（1970-01-01 起的天数），在 day_lo..day_hi 之内；\n"
    "value_chunks：每个字段一个列表，列表中每块一个 float64 数组；\n"
    "threads：最多用的线程数（各线程分写不同的行，结果与线程数无关）。\n"
    "返回 (用到的品种位置, 用到的日序号, 各字段的矩阵)：矩阵的行是出现过的日期、列是出现过的品种，"
    "均升序，按列存放，无行的格子为 NaN。\n"
    "长度不一致、位置或日序号越界、同一格出现两行时抛出 ValueError。";

template <typename T>
using CArray = py::array_t<T, py::array::c_style>;

// A contiguous 1-D array of T: the object itself when it already is one (no
// copy), else ValueError.
template <typename T>
CArray<T> exact_array(const py::handle& obj, const char* what) {
  if (!CArray<T>::check_(obj)) {
    raise_value_error("{}: expected contiguous 1-D arrays of {}, got {!r}", what,
                      py::str(py::dtype::of<T>()), py::type::handle_of(obj));
  }
  CArray<T> a = py::reinterpret_borrow<CArray<T>>(obj);
  if (a.ndim() != 1)
    raise_value_error("{}: expected 1-D arrays, got {} dimensions", what, a.ndim());
  return a;
}

py::tuple assemble(int64_t n_ids, int64_t day_lo, int64_t day_hi, const py::list& k_chunks,
                   const py::list& day_chunks, const py::list& value_chunks, int threads) {
  if (n_ids < 0) raise_value_error("n_ids must be >= 0, got {}", n_ids);
  if (day_hi < day_lo || day_hi - day_lo > (int64_t{1} << 26)) {
    raise_value_error("day range {}..{}: expected lo <= hi, at most 2**26 days apart", day_lo,
                      day_hi);
  }
  const size_t n_chunks = py::len(k_chunks);
  if (py::len(day_chunks) != n_chunks) {
    raise_value_error("day_chunks: expected {} chunks, got {}", n_chunks, py::len(day_chunks));
  }
  const size_t n_fields = py::len(value_chunks);
  std::vector<py::object> keep;  // the arrays read below stay alive until the end
  std::vector<mk::RowChunk> chunks(n_chunks);
  for (size_t c = 0; c < n_chunks; ++c) {
    auto k = exact_array<int32_t>(k_chunks[c], "k_chunks");
    auto d = exact_array<int32_t>(day_chunks[c], "day_chunks");
    if (d.size() != k.size()) {
      raise_value_error("chunk {}: {} positions but {} days", c, k.size(), d.size());
    }
    chunks[c].k = k.data();
    chunks[c].d = d.data();
    chunks[c].n = static_cast<int64_t>(k.size());
    keep.push_back(k);
    keep.push_back(d);
  }
  for (size_t f = 0; f < n_fields; ++f) {
    py::list field = py::reinterpret_borrow<py::list>(value_chunks[f]);
    if (!py::isinstance<py::list>(value_chunks[f]) || py::len(field) != n_chunks) {
      raise_value_error("value_chunks[{}]: expected a list of {} arrays", f, n_chunks);
    }
    for (size_t c = 0; c < n_chunks; ++c) {
      auto v = exact_array<double>(field[c], "value_chunks");
      if (static_cast<int64_t>(v.size()) != chunks[c].n) {
        raise_value_error("chunk {} of field {}: {} rows but {} values", c, f, chunks[c].n,
                          v.size());
      }
      chunks[c].values.push_back(v.data());
      keep.push_back(v);
    }
  }

  mk::WidePlan plan;
  bool in_range = true;
  {
    py::gil_scoped_release release;
    in_range = plan.build(chunks, n_ids, day_lo, day_hi, threads);
  }
  if (!in_range) {
    raise_value_error("an instrument position outside 0..{} or a day outside {}..{}", n_ids - 1,
                      day_lo, day_hi);
  }
  py::list matrices;
  std::vector<double*> outs;
  for (size_t f = 0; f < n_fields; ++f) {
    // Not initialised: scatter writes every cell.
    py::array_t<double, py::array::f_style> m(
        {static_cast<py::ssize_t>(plan.nrows), static_cast<py::ssize_t>(plan.ncols)});
    outs.push_back(m.mutable_data());
    matrices.append(m);
  }
  bool unique = true;
  {
    py::gil_scoped_release release;
    unique = plan.scatter(chunks, outs, threads);
  }
  if (!unique) {
    raise_value_error(
        "more than one row for some (instrument, date) pair; a wide answer has one cell for each");
  }
  CArray<int64_t> ids(static_cast<py::ssize_t>(plan.used_ids.size()));
  std::copy(plan.used_ids.begin(), plan.used_ids.end(), ids.mutable_data());
  CArray<int64_t> days(static_cast<py::ssize_t>(plan.used_days.size()));
  std::copy(plan.used_days.begin(), plan.used_days.end(), days.mutable_data());
  return py::make_tuple(ids, days, matrices);
}

}  // namespace

PYBIND11_MODULE(_wide, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = kModuleDoc;
  m.def("assemble", &assemble, py::arg("n_ids"), py::arg("day_lo"), py::arg("day_hi"),
        py::arg("k_chunks"), py::arg("day_chunks"), py::arg("value_chunks"), py::arg("threads") = 1,
        kAssembleDoc);
}
