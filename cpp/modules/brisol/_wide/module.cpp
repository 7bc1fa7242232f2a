// brisol._wide: brisol's compiled helpers: market-data rows into wide
// column-major matrices, for the client's whole-market reads (brisol.wide),
// and the codes of a request's ids (brisol.daily).  The loops are in
// kernels/market/wide.hpp; this file checks the arrays and runs them without
// the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "arrays.hpp"
#include "daily.hpp"
#include "interop/interop.hpp"
#include "kernels/market/wide.hpp"

namespace py = pybind11;
using namespace corvel::interop;
namespace mk = corvel::kernels::market;
using corvel::brisol_wide::CArray;
using corvel::brisol_wide::exact_array;

namespace {

constexpr const char* kModuleDoc =
    "把行情查询的长表行（品种位置、日序号、各字段值）直接写入宽矩阵（日期 x 品种，按列存放），"
    "并把请求中的代码换成编号。\n"
    "供 brisol.wide 与 brisol.daily 内部使用。";

constexpr const char* kAssembleDoc =
    "assemble(n_ids, day_lo, day_hi, k_chunks, day_chunks, value_chunks, threads=1, runs=None)\n"
    "--\n\n"
    "把若干块长表行写入宽矩阵。\n\n"
    "k_chunks：每块一个 int32 数组，品种在 0..n_ids-1 中的位置；\n"
    "day_chunks：每块一个 int32 数组，日序号（1970-01-01 起的天数），在 day_lo..day_hi 之内；\n"
    "value_chunks：每个字段一个列表，列表中每块一个 float64 数组；\n"
    "threads：最多用的线程数（各线程分写不同的行，结果与线程数无关）；\n"
    "runs：None，或 (lo, hi, k) 三个等长数组（int64、int64、int32）：行号在 lo[j]..hi[j]-1 "
    "的行属于\n"
    "第 j 段，其品种位置为 k[j]（-1 表示不要的品种，这些行略去）；lo 升序、各段不相交。\n"
    "给出 runs 时，k_chunks 的每块是 int64 的行号，而不是品种位置。\n"
    "返回 (用到的品种位置, 用到的日序号, 各字段的矩阵)：矩阵的行是出现过的日期、列是出现过的品种，"
    "均升序，按列存放，无行的格子为 NaN。\n"
    "长度不一致、位置或日序号越界、行号不在任何一段、同一格出现两行时抛出 ValueError。";

// Memory of the matrices.  A whole-market matrix is tens of megabytes, and
// fresh memory costs the kernel's zeroing of every page on first write
// (about a fifth of a five-field read on two cores); a process reading market after
// market (one factor after another) frees each read's matrices before the
// next read of the same shape.  So a matrix of 1 MiB or more takes its memory
// from here: a freed matrix's block is kept for the next read asking for the
// same size, as long as the blocks kept are no more than the largest single
// read made so far (never more idle memory than one read holds) and 1 GiB.
// A block is reused only once the array owning it is gone; its every cell is
// written by the scatter.  The block freed last is the one kept when they do
// not all fit: the blocks kept longest make room for it (a process that read
// another shape once, say a few more days, would otherwise keep that block
// and clear fresh pages at every read of its usual shape).  Keeping can be
// switched off (set_reuse(False)): the blocks kept are freed then, and every
// freed block afterwards.
class MatrixMemory {
 public:
  static constexpr size_t kMin = size_t{1} << 20;
  static constexpr size_t kMaxKept = size_t{1} << 30;

  struct Block {
    void* p;
    size_t bytes;
  };

  // A block of `bytes` (a kept one when there is one of that size).
  void* take(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].bytes != bytes) continue;
        void* p = kept_[i].p;
        kept_bytes_ -= bytes;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        return p;
      }
    }
    // Whole huge pages, marked for the kernel to back with huge pages (fewer
    // faults on first write), as numpy does for large arrays.
    constexpr size_t kHuge = size_t{1} << 21;
    void* p = std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
  }

  // Notes that one read made matrices of `bytes` in all.
  void read_of(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    largest_read_ = std::max(largest_read_, std::min(bytes, kMaxKept));
  }

  // A block whose matrix is gone: kept, the blocks kept longest freed to
  // make room for it; freed itself when keeping is off or it alone exceeds
  // the limit.
  void give(void* p, size_t bytes) {
    std::vector<Block> freed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (reuse_ && bytes <= largest_read_) {
        size_t drop = 0;  // kept_ runs from the block kept longest to the newest
        while (kept_bytes_ + bytes > largest_read_) kept_bytes_ -= kept_[drop++].bytes;
        freed.assign(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
        kept_.push_back(Block{p, bytes});
        kept_bytes_ += bytes;
        p = nullptr;
      }
    }
    for (const Block& b : freed) std::free(b.p);
    std::free(p);
  }

  // Switches keeping on or off (off frees the blocks kept); the previous setting.
  bool set_reuse(bool on) {
    std::vector<Block> freed;
    bool was = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      was = reuse_;
      reuse_ = on;
      if (!on) {
        freed.swap(kept_);
        kept_bytes_ = 0;
      }
    }
    for (const Block& b : freed) std::free(b.p);
    return was;
  }

  bool reuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reuse_;
  }

  size_t kept_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_bytes_;
  }

 private:
  std::mutex mutex_;
  std::vector<Block> kept_;
  size_t kept_bytes_ = 0;
  size_t largest_read_ = 0;
  bool reuse_ = true;
};

// Never destroyed: arrays freed while the interpreter shuts down still give
// their blocks back.
MatrixMemory& matrix_memory() {
  static MatrixMemory* memory = new MatrixMemory();
  return *memory;
}

// A column-major nrows x ncols float64 matrix, not initialised.
py::array new_matrix(int64_t nrows, int64_t ncols) {
  const size_t bytes = static_cast<size_t>(nrows) * static_cast<size_t>(ncols) * sizeof(double);
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(nrows),
                                       static_cast<py::ssize_t>(ncols)};
  if (bytes < MatrixMemory::kMin) return py::array_t<double, py::array::f_style>(shape);
  auto* block = new MatrixMemory::Block{nullptr, bytes};
  try {
    block->p = matrix_memory().take(bytes);
  } catch (...) {
    delete block;
    throw;
  }
  double* data = static_cast<double*>(block->p);
  py::capsule owner(block, [](void* b) {
    auto* given = static_cast<MatrixMemory::Block*>(b);
    matrix_memory().give(given->p, given->bytes);
    delete given;
  });
  return py::array_t<double, py::array::f_style>(shape, data, owner);
}

// Row ids into instrument positions through the runs (lo, hi, k), one
// vector per chunk, on up to `threads` threads; false when a row id lies in
// no run.
bool positions_of_rows(const std::vector<CArray<int64_t>>& rows, const py::handle& runs,
                       std::vector<std::vector<int32_t>>& out, int threads) {
  if (!PyTuple_Check(runs.ptr()) || PyTuple_GET_SIZE(runs.ptr()) != 3) {
    raise_value_error("runs: expected a tuple (lo, hi, k), got {!r}", py::type::handle_of(runs));
  }
  py::tuple t = py::reinterpret_borrow<py::tuple>(runs);
  auto lo = exact_array<int64_t>(t[0], "runs lo");
  auto hi = exact_array<int64_t>(t[1], "runs hi");
  auto k = exact_array<int32_t>(t[2], "runs k");
  if (hi.size() != lo.size() || k.size() != lo.size()) {
    raise_value_error("runs: lo, hi and k of {}, {} and {} values", lo.size(), hi.size(), k.size());
  }
  const int64_t n = static_cast<int64_t>(lo.size());
  const int64_t* l = lo.data();
  const int64_t* h = hi.data();
  for (int64_t j = 0; j < n; ++j) {
    if (h[j] < l[j] || (j > 0 && l[j] < h[j - 1])) {
      raise_value_error("runs: expected ascending disjoint runs, run {} is {}..{}", j, l[j], h[j]);
    }
  }
  out.resize(rows.size());
  for (size_t c = 0; c < rows.size(); ++c) out[c].resize(static_cast<size_t>(rows[c].size()));
  std::atomic<bool> found{true};
  py::gil_scoped_release release;
  mk::run_tasks(std::min(rows.size(), static_cast<size_t>(std::max(threads, 1))), rows.size(),
                [&](size_t, size_t c) {
                  if (!mk::positions_of_rows(rows[c].data(), rows[c].size(), l, h, k.data(), n,
                                             out[c].data())) {
                    found.store(false, std::memory_order_relaxed);
                  }
                });
  return found.load();
}

py::tuple assemble(int64_t n_ids, int64_t day_lo, int64_t day_hi, const py::list& k_chunks,
                   const py::list& day_chunks, const py::list& value_chunks, int threads,
                   const py::object& runs) {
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
  const bool by_row = !runs.is_none();
  std::vector<CArray<int64_t>> rows;
  std::vector<std::vector<int32_t>> positions;  // of the rows, by row id
  for (size_t c = 0; c < n_chunks; ++c) {
    auto d = exact_array<int32_t>(day_chunks[c], "day_chunks");
    py::ssize_t n = 0;
    if (by_row) {
      rows.push_back(exact_array<int64_t>(k_chunks[c], "k_chunks (row ids)"));
      n = rows.back().size();
    } else {
      auto k = exact_array<int32_t>(k_chunks[c], "k_chunks");
      chunks[c].col = k.data();
      n = k.size();
      keep.push_back(k);
    }
    if (d.size() != n) raise_value_error("chunk {}: {} positions but {} days", c, n, d.size());
    chunks[c].row = d.data();
    chunks[c].n = static_cast<int64_t>(n);
    keep.push_back(d);
  }
  if (by_row) {
    if (!positions_of_rows(rows, runs, positions, threads)) {
      raise_value_error("a row id in none of the runs (the runs are not those of these rows)");
    }
    for (size_t c = 0; c < n_chunks; ++c) chunks[c].col = positions[c].data();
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
    in_range = plan.build(chunks, n_ids, day_lo, day_hi, threads, by_row);
  }
  if (!in_range) {
    raise_value_error("an instrument position outside 0..{} or a day outside {}..{}", n_ids - 1,
                      day_lo, day_hi);
  }
  py::list matrices;
  std::vector<double*> outs;
  matrix_memory().read_of(n_fields * static_cast<size_t>(plan.nrows) *
                          static_cast<size_t>(plan.ncols) * sizeof(double));
  for (size_t f = 0; f < n_fields; ++f) {
    // Not initialised: scatter writes every cell.
    py::array m = new_matrix(plan.nrows, plan.ncols);
    outs.push_back(static_cast<double*>(m.mutable_data()));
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

constexpr const char* kSetReuseDoc =
    "set_reuse(on)\n"
    "--\n\n"
    "开关整市场矩阵内存的保留（默认开）：开时，1 MiB 及以上的矩阵释放后其内存留给下一次同样大小"
    "的读取，保留的总量不超过迄今最大的单次读取与 1 GiB；关时立即释放已保留的内存，此后释放的"
    "矩阵内存也直接归还。返回之前的设置。";

constexpr const char* kReuseDoc =
    "reuse()\n"
    "--\n\n"
    "整市场矩阵内存的保留是否打开。";

constexpr const char* kKeptBytesDoc =
    "kept_bytes()\n"
    "--\n\n"
    "当前为下一次读取保留的矩阵内存字节数。";

}  // namespace

PYBIND11_MODULE(_wide, m) {
  const corvel::interop::ModuleBody body(m, kModuleDoc);
  m.def("assemble", &assemble, py::arg("n_ids"), py::arg("day_lo"), py::arg("day_hi"),
        py::arg("k_chunks"), py::arg("day_chunks"), py::arg("value_chunks"), py::arg("threads") = 1,
        py::arg("runs") = py::none(), kAssembleDoc);
  m.def(
      "set_reuse", [](bool on) { return matrix_memory().set_reuse(on); }, py::arg("on"),
      kSetReuseDoc);
  m.def("reuse", [] { return matrix_memory().reuse(); }, kReuseDoc);
  corvel::brisol_wide::add_daily_functions(m);
  m.def("kept_bytes", [] { return matrix_memory().kept_bytes(); }, kKeptBytesDoc);
  corvel::interop::present_module(m);
}
