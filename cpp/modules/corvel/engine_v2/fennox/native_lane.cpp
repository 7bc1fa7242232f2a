// The native lane of corvel.engine_v2.fennox.
//
// A factor's expression is compiled once per _exec_factor call into a program
// (kernels/engine/program.hpp) and run over the context's column-major
// buffers: element-wise arithmetic (fused into one pass per chain), slices,
// log and powers (numpy's own loops) and kernels that publish a native entry
// point run in C++; anything else is called through Python on numpy arrays,
// with the values the Python lane would give it.
//
// When nothing needs Python the instruments are evaluated with the GIL
// released, in chunks handed to a pool of threads (every CPU this process may
// use, or the module's _NATIVE_THREADS); each instrument is computed alone into
// its own column, so the results do not depend on the number of threads.  An
// instrument that meets something only Python can do (an operation numpy
// refuses, a window a kernel rejects) is evaluated again afterwards, in order,
// with Python.
//
// The traded days of the context's instruments and the column positions of the
// served frames are computed once per context and reused by every evaluation
// of the same call (a tree's cross-sectional stages each evaluate a subtree).
//
// The lane applies unless the module flag _NATIVE_LANE is false, the context's
// class overrides get_factor_value/get_mask_for, the evaluators of the module
// were replaced, or a served value is not a plain numeric frame of the
// context's length.
#include "native_lane.hpp"

#include "interop/result_blocks.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corvel::fennox {

using namespace corvel::interop;
using namespace corvel::fennox::lane;

namespace {

// Below this many values (instruments x dates) one thread does the work: the
// threads would cost more than they save.
constexpr int64_t kParallelCells = int64_t{1} << 15;

// The context attribute holding the traded days of a call's instruments.
constexpr const char* kTradedAttr = "_native_traded";

bool same_attr(const py::object& cls, const py::object& base, const char* name) {
  return py::getattr(cls, name).is(py::getattr(base, name));
}

bool native_lane_applies(const py::object& halvern) {
  if (!truthy(global("_NATIVE_LANE"))) return false;
  py::object own = global("_OWN_EVALUATORS");
  if (!global("_exec_expr").is(own[py::int_(0)]) || !global("_exec_func").is(own[py::int_(1)])) {
    return false;
  }
  py::object base = global("ThreadingHalvern");
  if (!is_instance(halvern, base)) return false;
  py::object cls = py::type::of(halvern);
  return same_attr(cls, base, "get_factor_value") && same_attr(cls, base, "get_mask_for");
}

// A Python integer (not a bool) that fits in 64 bits; a larger shift is left
// to the Python lane.
bool plain_int(const py::object& value) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return overflow == 0;
}

// The threads to evaluate `cells` values with: the module's _NATIVE_THREADS
// when it is a positive integer, else every available CPU (one for small work).
int thread_count(int64_t cells) {
  py::object setting = global("_NATIVE_THREADS");
  if (plain_int(setting)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(setting.ptr(), &overflow);
    if (n >= 1 && overflow == 0) return static_cast<int>(std::min<long long>(n, 1024));
  }
  if (cells < kParallelCells) return 1;
  return static_cast<int>(corvel::kernels::available_cpus());
}

// The traded days of `ids` in the context's volume frame, computed once per
// context (kept as (volume frame, ids, table) on the context).
// `owner` keeps the table alive.
const eng::TradedDays* traded_days(const py::object& halvern, const py::object& volume_frame,
                                   const eng::Source& volume, const py::list& ids,
                                   py::object& owner) {
  py::object held = py::getattr(halvern, kTradedAttr, py::none());
  if (PyTuple_Check(held.ptr()) && PyTuple_GET_SIZE(held.ptr()) == 3) {
    py::tuple t = held;
    py::object cap = t[2];
    if (py::object(t[0]).is(volume_frame) && compare(t[1], ids, Py_EQ) &&
        PyCapsule_CheckExact(cap.ptr())) {
      owner = cap;
      return static_cast<const eng::TradedDays*>(py::capsule(cap).get_pointer());
    }
  }
  auto* table = new eng::TradedDays();
  py::capsule cap(table, [](void* p) { delete static_cast<eng::TradedDays*>(p); });
  const int64_t n = static_cast<int64_t>(py::len(ids));
  const int threads = thread_count(n * volume.ndays);
  // The positions' memory comes from the results' pool (found with the GIL).
  corvel::kernels::BlockPool& pool = result_blocks();
  bool built = false;
  {
    py::gil_scoped_release release;
    built = table->build(volume.values, volume.ld, volume.ndays, volume.column.data(), n,
                         volume.ncols, threads, &pool);
  }
  if (!built) return nullptr;
  halvern.attr(kTradedAttr) = py::make_tuple(volume_frame, as_list(ids), cap);
  owner = cap;
  return table;
}

// One native run of _exec_factor's per-instrument loop.
struct NativeRun {
  NativeRun(const py::list& ids_, const py::object& halvern_, py::dict context_)
      : ids(ids_), halvern(halvern_), context(std::move(context_)) {}

  const py::list& ids;
  const py::object& halvern;
  py::dict context;
  int64_t ndays = 0;
  int64_t shift = 0;
  std::vector<py::object> keep;  // buffers the sources read
  eng::Source volume;
  const eng::TradedDays* traded = nullptr;
  py::object traded_owner;
  eng::Program prog;
  PyHost host;

  int64_t count() const { return static_cast<int64_t>(py::len(ids)); }
  bool evaluated(int64_t i) const { return traded->count[static_cast<size_t>(i)] > shift; }

  // Compiles the expression and resolves its served values; false when the
  // lane does not apply.
  bool prepare(const py::object& expr) {
    std::vector<py::object> source_nodes;
    if (!compile_program(expr, prog, host, source_nodes)) return false;
    // Served values are resolved (fetched, and checked for availability) as
    // the context's get_factor_value resolves them before reading an
    // instrument's values; the lane reads them whole.
    for (const py::object& node : source_nodes) halvern.attr("_served_frame")(node);
    for (const py::object& node : source_nodes) {
      if (!add_source(node)) return false;
    }
    return true;
  }

  // The source of a served node; false when the lane cannot read its value.
  bool add_source(const py::object& node) {
    eng::Source src;
    py::object node_shift = node.attr("shift");
    if (!plain_int(node_shift)) return false;
    src.shift = node_shift.cast<int64_t>();
    if (src.shift < 0) return false;
    py::object value = context[node];
    // A series (a fixed node over a cross-sectional one) reaches Python
    // kernels as a series in the Python lane: keep it that way.
    if (prog.needs_python && py::type::of(value).is(global("pd").attr("Series"))) return false;
    const bool ok = is_instance(node, global("FixedFactor"))
                        ? fixed_source(value, ids, ndays, src, keep)
                        : frame_source(value, ids, ndays, src, keep);
    if (ok) prog.sources.push_back(std::move(src));
    return ok;
  }

  // Instrument i with Python allowed; a result the buffer cannot take is
  // written through Python.
  void with_python(int64_t i, eng::Workspace& ws, double* out, const py::object& result) {
    const eng::Traded t = traded->of(i);
    set_missing(out + i * ndays);
    host.objects.clear();
    prog.run(ws, i, t, true, &host);
    const eng::Value& r = ws.values.back();
    if (eng::write_result(r, t, ndays, out + i * ndays) != eng::Status::kOk) {
      py::array_t<int64_t> idx(static_cast<py::ssize_t>(t.k));
      for (int64_t j = 0; j < t.k; ++j) idx.mutable_data()[j] = t.row(j);
      python_write(result, i, idx, host.to_py(r));
    }
    host.objects.clear();
  }

  // The column of one instrument, all missing.
  void set_missing(double* column) const {
    std::fill(column, column + ndays, std::numeric_limits<double>::quiet_NaN());
  }

  // Every instrument into `out` (missing where not evaluated): on a pool of
  // threads without the GIL while nothing needs Python; the instruments that
  // do are run again, in order, with Python.
  void evaluate(double* out, const py::object& result) {
    const int64_t n = count();
    eng::Workspace serial;
    prog.prepare(serial);
    if (prog.needs_python) {
      global.module().attr("_LAST_THREADS") = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (evaluated(i)) {
          with_python(i, serial, out, result);
        } else {
          set_missing(out + i * ndays);
        }
      }
      return;
    }
    const int threads = thread_count(n * ndays);
    global.module().attr("_LAST_THREADS") = threads;
    std::vector<int64_t> irregular;
    {
      py::gil_scoped_release release;
      irregular = on_threads(out, threads);
    }
    for (int64_t i : irregular) with_python(i, serial, out, result);
  }

  // Every instrument into `out` on `threads` threads, without Python (the
  // GIL released), each column written whole (missing where it has no value);
  // the instruments that need Python, ascending.
  std::vector<int64_t> on_threads(double* out, int threads) {
    const int64_t n = count();
    const int64_t chunk = std::max<int64_t>(1, std::min<int64_t>(16, n / (8 * int64_t{threads})));
    std::vector<int64_t> irregular;
    std::mutex irregular_mutex;
    corvel::kernels::parallel_chunks(
        n, chunk, threads,
        [&] {
          eng::Workspace ws;
          prog.prepare(ws);
          return ws;
        },
        [&](int64_t begin, int64_t end, eng::Workspace& ws) {
          for (int64_t i = begin; i < end; ++i) {
            double* column = out + i * ndays;
            if (!evaluated(i)) {
              set_missing(column);
              continue;
            }
            const eng::Traded t = traded->of(i);
            if (prog.run(ws, i, t, false, nullptr) == eng::Status::kOk &&
                eng::write_column(ws.values.back(), t, ndays, column) == eng::Status::kOk) {
              continue;
            }
            set_missing(column);
            std::lock_guard<std::mutex> lock(irregular_mutex);
            irregular.push_back(i);
          }
        });
    std::sort(irregular.begin(), irregular.end());
    return irregular;
  }
};

// The result array's buffer when it is the column-major days x instruments
// float64 array the lane writes into, else nullptr.
double* result_buffer(const py::object& result, int64_t ndays, int64_t n) {
  if (!py::isinstance<py::array>(result)) return nullptr;
  auto arr = py::reinterpret_borrow<py::array>(result);
  corvel::kernels::MutableView2D<double> out;
  if (!interop::writable_view<double>(arr, out) || out.nrows != ndays || out.ncols != n) {
    return nullptr;
  }
  // Fortran order: column j at data + j * ndays.
  const bool fortran = ndays == 0 || n == 0 ||
                       ((ndays <= 1 || out.row_stride == 1) && (n <= 1 || out.col_stride == ndays));
  if (!fortran) return nullptr;
  return out.data;
}

}  // namespace

bool run_native(const py::object& expr, const py::object& shift, const py::list& ids,
                const py::object& halvern, py::object& result) {
  if (!native_lane_applies(halvern)) return false;
  if (!plain_int(shift)) return false;
  py::object context = halvern.attr("_context");
  if (!PyDict_Check(context.ptr())) return false;
  NativeRun run(ids, halvern, py::reinterpret_borrow<py::dict>(context));
  run.shift = shift.cast<int64_t>();
  py::object volume_factor = halvern.attr("_volume_factor");
  if (!run.context.contains(volume_factor)) return false;
  run.ndays = halvern.attr("ndays").cast<int64_t>();
  py::object volume_frame = run.context[volume_factor];
  if (!frame_source(volume_frame, ids, run.ndays, run.volume, run.keep)) return false;
  run.traded = traded_days(halvern, volume_frame, run.volume, ids, run.traded_owner);
  if (run.traded == nullptr) return false;
  int64_t first = 0;
  while (first < run.count() && !run.evaluated(first)) ++first;
  if (first == run.count()) {  // no instrument has enough traded days
    result.attr("fill")(global("np").attr("nan"));
    return true;
  }
  if (!run.prepare(expr)) return false;
  double* out = result_buffer(result, run.ndays, run.count());
  if (out == nullptr) return false;
  run.evaluate(out, result);
  return true;
}

}  // namespace corvel::fennox
