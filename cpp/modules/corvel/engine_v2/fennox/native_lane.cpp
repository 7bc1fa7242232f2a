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
#include "fennox.hpp"
#include "kernels/engine/program.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace corvel::fennox {

using namespace corvel::interop;
namespace eng = corvel::kernels::engine;

namespace {

// Integers up to 2^53 in magnitude are exact as doubles; larger ones stay
// Python integers (the program holds numbers as doubles).
constexpr long long kExactIntegerLimit = 1LL << 53;

// Expressions nested deeper than this are left to the Python lane (which
// reports Python's own recursion error), keeping the compiler's recursion
// well within a thread's stack.
constexpr int kMaxCompileDepth = 2000;

// Below this many values (instruments x dates) one thread does the work: the
// threads would cost more than they save.
constexpr int64_t kParallelCells = int64_t{1} << 15;

// The context attributes holding what one call computes once.
constexpr const char* kTradedAttr = "_native_traded";
constexpr const char* kColumnsAttr = "_native_columns";

// The element-wise kernels of the factor arithmetic, read at call time.
constexpr ModuleGlobals kEwKernels{"corvel._ewkernels"};

py::object numpy_type(const char* name) { return py::module_::import("numpy").attr(name); }

// Runs the program's Python nodes: their callables, constants and the Python
// objects they return, by node index.
class PyHost : public eng::Host {
 public:
  std::vector<py::object> funcs;
  std::vector<py::object> consts;
  std::vector<py::object> objects;

  void call(int32_t node, const eng::Value* const* args, int n, eng::Value& out) override {
    py::tuple t(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) t[static_cast<size_t>(i)] = to_py(*args[i]);
    from_py(funcs[static_cast<size_t>(node)](*t), out);
  }

  py::object to_py(const eng::Value& v) {
    if (v.kind == eng::ValueKind::kSeries) {
      py::array_t<double> a(static_cast<py::ssize_t>(v.size));
      if (v.size > 0) std::copy(v.data, v.data + v.size, a.mutable_data());
      if (v.dtype == eng::DType::kInt) return a.attr("astype")("int64");
      if (v.dtype == eng::DType::kBool) return a.attr("astype")("bool");
      return std::move(a);
    }
    if (v.const_node >= 0) return consts[static_cast<size_t>(v.const_node)];
    return objects[static_cast<size_t>(v.object)];
  }

  void from_py(py::object r, eng::Value& out) {
    out.const_node = -1;
    out.object = -1;
    eng::DType t;
    if (series_dtype(r, t)) {
      auto f = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(r);
      if (!f) throw py::error_already_set();
      double* d = out.own_series(static_cast<int64_t>(f.size()), t);
      std::copy(f.data(), f.data() + f.size(), d);
      return;
    }
    out.kind = eng::ValueKind::kObject;
    out.object = static_cast<int64_t>(objects.size());
    objects.push_back(std::move(r));
  }

 private:
  // True for a plain 1-D float64, int64 or bool numpy array, with its tag.
  bool series_dtype(const py::object& r, eng::DType& t) const {
    if (!py::type::of(r).is(ndarray_)) return false;
    py::array a = py::reinterpret_borrow<py::array>(r);
    if (a.ndim() != 1) return false;
    const char kind = a.dtype().kind();
    const auto size = a.dtype().itemsize();
    if (kind == 'f' && size == 8) {
      t = eng::DType::kFloat;
    } else if (kind == 'i' && size == 8) {
      t = eng::DType::kInt;
    } else if (kind == 'b') {
      t = eng::DType::kBool;
    } else {
      return false;
    }
    return true;
  }

  py::object ndarray_ = numpy_type("ndarray");
};

// The element-wise operation a NATIVE_NAMES name stands for.
bool ew_op(const std::string& name, eng::EwOp& op) {
  static const std::pair<const char*, eng::EwOp> table[] = {
      {"add", eng::EwOp::kAdd},     {"sub", eng::EwOp::kSub},
      {"mul", eng::EwOp::kMul},     {"div", eng::EwOp::kDiv},
      {"lt", eng::EwOp::kLt},       {"le", eng::EwOp::kLe},
      {"gt", eng::EwOp::kGt},       {"ge", eng::EwOp::kGe},
      {"eq", eng::EwOp::kEq},       {"ne", eng::EwOp::kNe},
      {"or", eng::EwOp::kOr},       {"and", eng::EwOp::kAnd},
      {"not", eng::EwOp::kNot},     {"neg", eng::EwOp::kNeg},
      {"abs", eng::EwOp::kAbs},     {"sign", eng::EwOp::kSign},
      {"min", eng::EwOp::kMin},     {"max", eng::EwOp::kMax},
      {"where", eng::EwOp::kWhere}, {"as_float", eng::EwOp::kAsFloat},
      {"delay", eng::EwOp::kDelay}, {"drop_first", eng::EwOp::kDropFirst},
  };
  for (const auto& e : table) {
    if (name == e.first) {
      op = e.second;
      return true;
    }
  }
  return false;
}

// The operation of a NATIVE_NAMES name that runs through numpy's loops.
bool math_op(const std::string& name, eng::MathOp& op) {
  if (name == "log") {
    op = eng::MathOp::kLog;
  } else if (name == "power") {
    op = eng::MathOp::kPower;
  } else if (name == "signedpower") {
    op = eng::MathOp::kSignedPower;
  } else {
    return false;
  }
  return true;
}

// Compiles an expression into `prog`, node after node, operands first.  `ok`
// turns false for what the native lane leaves to the Python lane.
struct Compiler {
  Compiler(eng::Program& p, PyHost& h, py::object names)
      : prog(p), host(h), native_names(std::move(names)) {}

  eng::Program& prog;
  PyHost& host;
  py::object native_names;  // corvel._ewkernels.NATIVE_NAMES: kernel -> operation name
  py::object np_bool = numpy_type("bool_");
  py::object np_int64 = numpy_type("int64");
  std::unordered_map<PyObject*, int32_t> source_of;
  std::vector<py::object> source_nodes;  // served nodes, by source index
  bool ok = true;

  int32_t compile(const py::handle& expr, int depth) {
    if (!ok) return -1;
    if (depth > kMaxCompileDepth) return fail();
    check_stack(" while compiling a factor's expression");
    if (is_real(expr)) return number(expr);
    if (is_served(expr)) return served(expr);
    if (!PyTuple_Check(expr.ptr())) return object(expr);
    // The Python lane raises the unpacking error of a malformed pair.
    if (PyTuple_GET_SIZE(expr.ptr()) != 2) return fail();
    return call(expr, depth);
  }

 private:
  int32_t fail() {
    ok = false;
    return -1;
  }

  int32_t push(eng::Node node, py::object func, py::object constant) {
    prog.nodes.push_back(std::move(node));
    host.funcs.push_back(std::move(func));
    host.consts.push_back(std::move(constant));
    return static_cast<int32_t>(prog.nodes.size() - 1);
  }

  // A number: a constant, held natively when it is a bool, an exact integer
  // or a float.
  int32_t number(const py::handle& expr) {
    eng::Node node;
    node.kind = eng::NodeKind::kConst;
    node.const_native = native_const(expr, node.const_value, node.const_dtype);
    return push(std::move(node), py::none(), py::reinterpret_borrow<py::object>(expr));
  }

  // Any other object of the expression: a constant passed through as it is.
  int32_t object(const py::handle& expr) {
    eng::Node node;
    node.kind = eng::NodeKind::kConst;
    return push(std::move(node), py::none(), py::reinterpret_borrow<py::object>(expr));
  }

  // A served node: its values come from a source, one per distinct node.
  int32_t served(const py::handle& expr) {
    auto it = source_of.find(expr.ptr());
    int32_t src;
    if (it != source_of.end()) {
      src = it->second;
    } else {
      src = static_cast<int32_t>(source_nodes.size());
      source_of.emplace(expr.ptr(), src);
      source_nodes.push_back(py::reinterpret_borrow<py::object>(expr));
    }
    eng::Node node;
    node.kind = eng::NodeKind::kSource;
    node.source = src;
    return push(std::move(node), py::none(), py::none());
  }

  // A (func, args) pair: the operands, then the call itself.
  int32_t call(const py::handle& expr, int depth) {
    py::object func = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(expr.ptr(), 0));
    PyObject* listed = PySequence_List(PyTuple_GET_ITEM(expr.ptr(), 1));
    if (listed == nullptr) {
      PyErr_Clear();
      return fail();
    }
    py::list args = py::reinterpret_steal<py::list>(listed);
    eng::Node node;
    for (py::handle a : args) {
      int32_t c = compile(a, depth + 1);
      if (!ok) return -1;
      node.args.push_back(c);
    }
    classify(func, node);
    if (node.kind == eng::NodeKind::kCall) prog.needs_python = true;
    return push(std::move(node), func, py::none());
  }

  // How a callable runs: an element-wise operation, a slice or a numpy loop
  // (named in NATIVE_NAMES), a kernel with a native entry point, or a Python
  // call.
  void classify(const py::object& func, eng::Node& node) {
    node.kind = eng::NodeKind::kCall;
    PyObject* name = nullptr;
    if (PyDict_Check(native_names.ptr())) {
      name = PyDict_GetItemWithError(native_names.ptr(), func.ptr());  // borrowed
      if (name == nullptr && PyErr_Occurred()) PyErr_Clear();          // unhashable: not ours
    }
    if (name != nullptr) {
      if (!PyUnicode_Check(name)) return;
      const std::string op_name = py::reinterpret_borrow<py::str>(name).cast<std::string>();
      eng::EwOp op;
      eng::MathOp mop;
      if (ew_op(op_name, op)) {
        node.kind = eng::is_slice_op(op) ? eng::NodeKind::kSlice : eng::NodeKind::kEw;
        node.ew = op;
      } else if (math_op(op_name, mop) && eng::math_available(mop, prog.loops)) {
        node.kind = eng::NodeKind::kMath;
        node.math = mop;
      }
      return;
    }
    const corvel::native::NativeKernel* k = corvel::native::find_native(func);
    if (k != nullptr && corvel::native::callable(*k)) {
      node.kind = eng::NodeKind::kNative;
      node.kernel = k;
    }
  }

  static bool exact_integer(long long i) {
    return i <= kExactIntegerLimit && i >= -kExactIntegerLimit;
  }

  bool native_const(const py::handle& x, double& v, eng::DType& t) const {
    if (PyBool_Check(x.ptr())) {
      v = x.ptr() == Py_True ? 1.0 : 0.0;
      t = eng::DType::kBool;
      return true;
    }
    if (PyLong_Check(x.ptr())) {
      int overflow = 0;
      long long i = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
      if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (overflow != 0 || !exact_integer(i)) return false;
      v = static_cast<double>(i);
      t = eng::DType::kInt;
      return true;
    }
    if (PyFloat_Check(x.ptr())) {
      v = PyFloat_AsDouble(x.ptr());
      t = eng::DType::kFloat;
      return true;
    }
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(x.ptr()));
    if (type.is(np_bool)) {
      v = truthy(x) ? 1.0 : 0.0;
      t = eng::DType::kBool;
      return true;
    }
    if (type.is(np_int64)) {
      long long i = py::int_(py::reinterpret_borrow<py::object>(x)).cast<long long>();
      if (!exact_integer(i)) return false;
      v = static_cast<double>(i);
      t = eng::DType::kInt;
      return true;
    }
    return false;
  }
};

// The dtype tag of a pandas/numpy dtype the lane reads natively.
bool dtype_tag(const py::object& dtype, eng::DType& t) {
  std::string s = py::str(dtype);
  if (s == "float64") {
    t = eng::DType::kFloat;
  } else if (s == "int64") {
    t = eng::DType::kInt;
  } else if (s == "bool") {
    t = eng::DType::kBool;
  } else {
    return false;
  }
  return true;
}

// A frame's values as float64, column-major, without a copy when the frame
// already holds them so (a view of a larger buffer keeps its column stride).
bool frame_buffer(const py::object& frame, int64_t ndays, eng::Source& src,
                  std::vector<py::object>& keep) {
  py::object values = frame.attr("to_numpy")(py::arg("dtype") = "float64");
  py::array a = py::array::ensure(values);
  if (!a) throw py::error_already_set();
  if (a.ndim() != 2 || static_cast<int64_t>(a.shape(0)) != ndays) return false;
  const int64_t ncols = static_cast<int64_t>(a.shape(1));
  const auto item = static_cast<py::ssize_t>(sizeof(double));
  const bool f64 = a.dtype().kind() == 'f' && a.dtype().itemsize() == item;
  const bool column_major =
      f64 && (ndays <= 1 || a.strides(0) == item) &&
      (ncols <= 1 || (a.strides(1) % item == 0 && a.strides(1) / item >= ndays));
  if (!column_major) {
    auto f = py::array_t<double, py::array::f_style | py::array::forcecast>::ensure(a);
    if (!f) throw py::error_already_set();
    a = f;
  }
  src.values = static_cast<const double*>(a.data());
  src.ndays = ndays;
  src.ncols = ncols;
  src.ld = (ncols > 1 && column_major) ? static_cast<int64_t>(a.strides(1) / item) : ndays;
  if (src.ld < ndays) src.ld = ndays;
  keep.push_back(a);
  return true;
}

// columns.get_indexer(ids), remembered on the context for the columns object
// (the frames of one call mostly share theirs).
std::vector<int64_t> column_positions(const py::object& halvern, const py::object& columns,
                                      const py::list& ids) {
  py::dict memo;
  py::object held = py::getattr(halvern, kColumnsAttr, py::none());
  if (PyDict_Check(held.ptr())) {
    memo = py::reinterpret_borrow<py::dict>(held);
  } else {
    halvern.attr(kColumnsAttr) = memo;
  }
  py::int_ key(reinterpret_cast<uintptr_t>(columns.ptr()));
  py::object found = memo.attr("get")(key);
  if (!found.is_none()) {
    py::tuple t = found;
    if (py::object(t[0]).is(columns) && compare(t[1], ids, Py_EQ)) {
      auto pos = py::array_t<int64_t>::ensure(t[2]);
      return std::vector<int64_t>(pos.data(), pos.data() + pos.size());
    }
  }
  auto idx = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
      columns.attr("get_indexer")(ids));
  if (!idx) throw py::error_already_set();
  memo[key] = py::make_tuple(columns, ids, idx);
  return std::vector<int64_t>(idx.data(), idx.data() + idx.size());
}

// A frame with one row per context date and columns of one numeric dtype as
// a Source; `keep` holds the buffer alive.
bool frame_source(const py::object& value, const py::object& halvern, const py::list& ids,
                  int64_t ndays, eng::Source& src, std::vector<py::object>& keep) {
  if (!py::type::of(value).is(global("pd").attr("DataFrame"))) return false;
  if (static_cast<int64_t>(py::len(value.attr("index"))) != ndays) return false;
  py::object columns = value.attr("columns");
  if (!truthy(columns.attr("is_unique"))) return false;
  py::list dtypes = as_list(value.attr("dtypes").attr("unique")());
  src.dtype = eng::DType::kFloat;
  if (py::len(dtypes) > 1) return false;
  if (py::len(dtypes) == 1 && !dtype_tag(dtypes[0], src.dtype)) return false;
  if (!frame_buffer(value, ndays, src, keep)) return false;
  src.column = column_positions(halvern, columns, ids);
  return true;
}

// A fixed node's value (a 1-D array or series of one value per date) as a
// Source that serves every instrument the same column.
bool fixed_source(const py::object& value, const py::object& ids, int64_t ndays, eng::Source& src,
                  std::vector<py::object>& keep) {
  py::object arr;
  if (py::type::of(value).is(global("pd").attr("Series"))) {
    arr = value.attr("to_numpy")();
  } else if (py::type::of(value).is(global("np").attr("ndarray"))) {
    arr = value;
  } else {
    return false;
  }
  py::array a = py::reinterpret_borrow<py::array>(arr);
  if (a.ndim() != 1 || static_cast<int64_t>(a.shape(0)) != ndays) return false;
  if (!dtype_tag(a.attr("dtype"), src.dtype)) return false;
  F64Vector v = as_f64_vector(arr, "fixed value");
  src.values = v.data;
  src.ndays = ndays;
  src.ld = ndays;
  src.ncols = 1;
  keep.push_back(v.array);
  src.column.assign(py::len(ids), 0);
  return true;
}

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

// The CPUs this process may run on.
int available_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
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
  return available_cpus();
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
  bool built = false;
  {
    py::gil_scoped_release release;
    built = table->build(volume.values, volume.ld, volume.ndays, volume.column.data(), n,
                         volume.ncols, threads);
  }
  if (!built) return nullptr;
  halvern.attr(kTradedAttr) = py::make_tuple(volume_frame, ids, cap);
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
  bool prepare(const py::object& expr, int64_t first) {
    prog.loops = numpy_math_loops();
    Compiler compiler{prog, host, kEwKernels("NATIVE_NAMES")};
    compiler.compile(expr, 0);
    if (!compiler.ok) return false;
    prog.plan();
    // Served values are resolved (and checked) as the first evaluated
    // instrument's evaluation would read them.
    py::object first_id = ids[static_cast<size_t>(first)];
    for (const py::object& node : compiler.source_nodes) {
      halvern.attr("get_factor_value")(node, first_id);
    }
    py::object fixed_cls = global("FixedFactor");
    for (const py::object& node : compiler.source_nodes) {
      eng::Source src;
      py::object node_shift = node.attr("shift");
      if (!plain_int(node_shift)) return false;
      src.shift = node_shift.cast<int64_t>();
      if (src.shift < 0) return false;
      py::object value = context[node];
      // A series (a fixed node over a cross-sectional one) reaches Python
      // kernels as a series in the Python lane: keep it that way.
      if (prog.needs_python && py::type::of(value).is(global("pd").attr("Series"))) return false;
      const bool ok = is_instance(node, fixed_cls)
                          ? fixed_source(value, ids, ndays, src, keep)
                          : frame_source(value, halvern, ids, ndays, src, keep);
      if (!ok) return false;
      prog.sources.push_back(std::move(src));
    }
    return true;
  }

  // Instrument i with Python allowed; a result the buffer cannot take is
  // written through Python.
  void with_python(int64_t i, eng::Workspace& ws, double* out, const py::object& result) {
    const eng::Traded t = traded->of(i);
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

  // Every evaluated instrument into `out`: on a pool of threads without the
  // GIL while nothing needs Python; the instruments that do are run again,
  // in order, with Python.
  void evaluate(double* out, const py::object& result) {
    const int64_t n = count();
    eng::Workspace serial;
    prog.prepare(serial);
    if (prog.needs_python) {
      global.module().attr("_LAST_THREADS") = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (evaluated(i)) with_python(i, serial, out, result);
      }
      return;
    }
    const int threads = thread_count(n * ndays);
    global.module().attr("_LAST_THREADS") = threads;
    const int64_t chunk = std::max<int64_t>(1, std::min<int64_t>(16, n / (8 * int64_t{threads})));
    std::vector<int64_t> irregular;
    std::mutex irregular_mutex;
    {
      py::gil_scoped_release release;
      corvel::kernels::parallel_chunks(
          n, chunk, threads,
          [&] {
            eng::Workspace ws;
            prog.prepare(ws);
            return ws;
          },
          [&](int64_t begin, int64_t end, eng::Workspace& ws) {
            for (int64_t i = begin; i < end; ++i) {
              if (!evaluated(i)) continue;
              const eng::Traded t = traded->of(i);
              if (prog.run(ws, i, t, false, nullptr) == eng::Status::kOk &&
                  eng::write_result(ws.values.back(), t, ndays, out + i * ndays) ==
                      eng::Status::kOk) {
                continue;
              }
              std::lock_guard<std::mutex> lock(irregular_mutex);
              irregular.push_back(i);
            }
          });
    }
    std::sort(irregular.begin(), irregular.end());
    for (int64_t i : irregular) with_python(i, serial, out, result);
  }
};

// The result array's buffer when it is the column-major days x instruments
// float64 array the lane writes into, else nullptr.
double* result_buffer(const py::object& result, int64_t ndays, int64_t n) {
  auto out = py::array_t<double, py::array::f_style>::ensure(result);
  if (!out || !out.is(result) || out.ndim() != 2 || out.shape(0) != ndays || out.shape(1) != n) {
    return nullptr;
  }
  return out.mutable_data();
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
  if (!frame_source(volume_frame, halvern, ids, run.ndays, run.volume, run.keep)) return false;
  run.traded = traded_days(halvern, volume_frame, run.volume, ids, run.traded_owner);
  if (run.traded == nullptr) return false;
  int64_t first = 0;
  while (first < run.count() && !run.evaluated(first)) ++first;
  if (first == run.count()) return true;  // no instrument has enough traded days
  if (!run.prepare(expr, first)) return false;
  double* out = result_buffer(result, run.ndays, run.count());
  if (out == nullptr) return false;
  run.evaluate(out, result);
  return true;
}

}  // namespace corvel::fennox
