// corvel.engine_v2.fennox: execute_factor and the tree evaluators.
//
// execute_factor loads what a factor tree needs through an execution context
// (corvel.engine_v2.halvern), evaluates the cross-sectional and fixed nodes
// first, frame-wise, then the tree's expression instrument by instrument on
// each instrument's traded days, and returns a date-by-instrument frame.
//
// Two lanes evaluate the per-instrument expression, with the same results:
//   - the native lane compiles the expression once per _exec_factor call into
//     a program (kernels/engine/program.hpp) and runs it over contiguous
//     column-major buffers: element-wise arithmetic and kernels that publish a
//     native entry point run in C++ (with the GIL released when nothing needs
//     Python), anything else is called through Python on numpy arrays;
//   - the Python lane calls _exec_expr/_exec_func for each instrument, exactly
//     as the functions of this module describe.
// The native lane is used unless the module flag _NATIVE_LANE is false, the
// context's class overrides get_factor_value/get_mask_for, the evaluators of
// this module were replaced, or a served value is not a plain numeric frame of
// the context's length: then the Python lane runs.
#include "interop/interop.hpp"
#include "kernels/engine/program.hpp"

#include <limits>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
using namespace corvel::interop;
namespace eng = corvel::kernels::engine;

namespace {

// Name under which G and live_module find this module's globals at call time, so assigning a
// module attribute changes what the next call uses.
constexpr const char* kModule = "corvel.engine_v2.fennox";

// Reads a module global on every call instead of caching it, so tests can replace np, brisol or
// the evaluators.
py::object G(const char* name) { return module_global(kModule, name); }

// Builds slice(start, None); with a negative start it selects the last -start items, which is how
// values are right-aligned onto traded days.
py::object slice_from(Py_ssize_t start) {
  PyObject* s = PySlice_New(py::int_(start).ptr(), nullptr, nullptr);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// numbers.Real also admits bools, since bool is an int.
bool is_real(const py::handle& obj) { return is_instance(obj, G("numbers").attr("Real")); }

// Served nodes take their values from the execution context through get_factor_value instead of
// being computed from an expression.
bool is_served(const py::handle& obj) {
  return is_instance(obj, G("LeafFactor")) || is_instance(obj, G("OmbrixFactor")) ||
         is_instance(obj, G("FixedFactor"));
}

// ---------------------------------------------------------------------------
// End date

py::object ensure_end_date(py::object end_date, py::object market) {
  py::object brisol = G("brisol");
  py::object date = G("pd").attr("Timestamp")(
      brisol.attr("get_latest_trading_date")(py::arg("market") = market));
  // An end date strictly before the latest trading date is assumed to have volume data and is
  // returned unchanged.
  if (compare(end_date, date, Py_LT)) return end_date;
  py::object df = brisol.attr("all_instruments")("CS", py::arg("date") = date,
                                                 py::arg("market") = market);
  // The first listed stock stands for the market: whether it has a volume on the latest date
  // decides the fallback.
  py::object order_book_id = df.attr("order_book_id")[py::int_(0)];
  py::object probe = brisol.attr("get_price")(order_book_id, date, date,
                                              py::arg("fields") = "volume",
                                              py::arg("market") = market);
  // No volume yet on the latest date: fall back to the previous trading date, with a warning that
  // names the requested end date.
  if (probe.is_none()) {
    py::object prev = brisol.attr("get_previous_trading_date")(date, py::arg("market") = market);
    G("warnings").attr("warn")(format(
        "volumes at {} is not available currently! fallback to date: {}!", end_date, prev));
    return prev;
  }
  // An end date after the latest trading date is clamped to it; an end date equal to it returns
  // the same date with no warning.
  if (compare(end_date, date, Py_GT)) {
    G("warnings").attr("warn")(format(
        "volumes after {} is not available currently! fallback to date: {}!", date, date));
  }
  return date;
}

// ---------------------------------------------------------------------------
// Python lane

constexpr const char* kExecFuncDoc = "if fixed is True, we keep the same data size in context";

// With fixed true, the result is left-padded with NaN to the length of the longest sized argument,
// keeping its values at the end. Example: arguments of length 5 and 3 and a result of length 3
// give [nan, nan, r0, r1, r2].
py::object exec_func(py::object func, py::args args, py::object fixed) {
  py::object v = func(*args);
  if (!truthy(fixed)) return v;
  Py_ssize_t maxlen = -1;
  for (py::handle a : args) {
    if (!py::hasattr(a, "__len__")) continue;
    Py_ssize_t l = PyObject_Length(a.ptr());
    if (l < 0) throw py::error_already_set();
    if (l > maxlen) maxlen = l;
  }
  // Without any sized argument there is no length to pad to, so the result is returned as it is.
  if (maxlen < 0) return v;  // nothing sized: nothing to pad to
  Py_ssize_t lv = PyObject_Length(v.ptr());
  if (lv < 0) throw py::error_already_set();
  if (lv == maxlen) return v;
  py::object np = G("np");
  // builtins.float as dtype gives a float64 array of NaN.
  py::object r = np.attr("full")(maxlen, np.attr("nan"), py::arg("dtype") = py::module_::import("builtins").attr("float"));
  // The lv > 0 guard is needed because slice_from(0) would select the whole array; an empty result
  // therefore stays all NaN.
  if (lv > 0) r[slice_from(-lv)] = v;
  return r;
}

// Recursive evaluation for one instrument: reals and non-tuples are returned as they are, served
// nodes come from the context, and a (func, args) tuple evaluates each argument, then calls
// _exec_func(func, *values, fixed=fixed).
py::object exec_expr(py::object expr, py::object order_book_id, py::object halvern,
                     py::object fixed) {
  if (is_real(expr)) return expr;
  if (is_served(expr)) return halvern.attr("get_factor_value")(expr, order_book_id);
  if (!PyTuple_Check(expr.ptr())) return expr;
  const Py_ssize_t n = PyTuple_GET_SIZE(expr.ptr());
  // The messages match the errors Python's own unpacking of a pair raises.
  if (n > 2) raise(PyExc_ValueError, py::str("too many values to unpack (expected 2)"));
  if (n < 2) raise(PyExc_ValueError, format("not enough values to unpack (expected 2, got {})", n));
  py::object func = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(expr.ptr(), 0));
  py::object args = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(expr.ptr(), 1));
  py::list values;
  for (py::handle arg : args) {
    // Children are evaluated through the module global, so a replaced _exec_expr is used at every
    // depth.
    values.append(G("_exec_expr")(arg, order_book_id, halvern, fixed));
  }
  py::tuple call_args(py::len(values) + 1);
  call_args[0] = func;
  for (size_t i = 0; i < py::len(values); ++i) call_args[i + 1] = values[i];
  py::dict kwargs;
  kwargs["fixed"] = fixed;
  return G("_exec_func")(*call_args, **kwargs);
}

// Each sub-factor is evaluated to a date-by-instrument frame; when a universe mask is set, values
// outside it become NaN before the cross-sectional execute sees them.
py::object exec_ombrix(py::object factor, py::object order_book_ids, py::object halvern) {
  py::list args;
  for (py::handle f : factor.attr("sub_factors")) {
    args.append(G("_exec_factor")(f, order_book_ids, halvern));
  }
  py::object mask = halvern.attr("universe_mask");
  if (!mask.is_none()) {
    py::list masked;
    for (py::handle a : args) masked.append(a.attr("where")(mask));
    return factor.attr("execute")(*masked);
  }
  return factor.attr("execute")(*args);
}

// Stores the cross-sectional and fixed nodes among `factor`'s dependencies.
void exec_dependencies(const py::object& factor, const py::object& order_book_ids,
                       const py::object& halvern) {
  // set() evaluates a dependency listed more than once only once; each result is stored in the
  // context with update.
  py::object deps = py::module_::import("builtins").attr("set")(factor.attr("dependencies"));
  for (py::handle f : deps) {
    if (is_instance(f, G("OmbrixFactor"))) {
      halvern.attr("update")(f, G("_exec_ombrix")(f, order_book_ids, halvern));
    } else if (is_instance(f, G("FixedFactor"))) {
      halvern.attr("update")(f, G("_exec_fixed")(f, order_book_ids, halvern));
    }
  }
}

// result[positions[-len(s):], column] = s (a number: every traded day); an
// empty s writes nothing.  A negative column addresses a 1-D result.
void python_write(const py::object& result, int64_t column, const py::object& indexes,
                  const py::object& s) {
  // A number is written to every traded position. A sequence fills only the last len(s) positions:
  // with indexes [2, 3, 5, 7] and a series of length 2, positions 5 and 7 are written.
  py::object key;
  if (is_real(s)) {
    key = column >= 0 ? py::object(py::make_tuple(indexes, column)) : indexes;
  } else {
    Py_ssize_t l = PyObject_Length(s.ptr());
    if (l < 0) throw py::error_already_set();
    // Returning here is required, since slice_from(0) would select every position.
    if (l == 0) return;
    py::object sel = indexes[slice_from(-l)];
    key = column >= 0 ? py::object(py::make_tuple(sel, column)) : sel;
  }
  if (PyObject_SetItem(result.ptr(), key.ptr(), s.ptr()) != 0) throw py::error_already_set();
}

// Evaluates a factor pinned to one instrument into one series over the context dates, which every
// instrument then reads.
py::object exec_fixed(py::object factor, py::object order_book_ids, py::object halvern) {
  py::object inner = factor.attr("factor");
  py::object pinned = factor.attr("order_book_id");
  py::object np = G("np");
  if (truthy(G("is_ombrix")(inner))) {
    py::object df = G("_exec_ombrix")(inner, order_book_ids, halvern);
    // A cross-sectional inner factor yields a frame, and the pinned instrument's column is taken
    // from it.
    if (contains(df.attr("columns"), pinned)) return df[pinned];
    // The pinned instrument was not evaluated: its values are missing.
    return G("pd").attr("Series")(np.attr("nan"), py::arg("index") = df.attr("index"),
                                  py::arg("name") = pinned, py::arg("dtype") = "float64");
  }
  // Cross-sectional nodes inside the pinned factor are needed by its expression.
  exec_dependencies(inner, order_book_ids, halvern);
  py::object out = np.attr("full")(halvern.attr("ndays"), np.attr("nan"));
  py::object mask = halvern.attr("get_mask_for")(pinned);
  // With no more traded days than the shift, the result stays all NaN. Example: shift 20 and 20
  // traded days.
  if (compare(mask.attr("sum")(), inner.attr("shift"), Py_LE)) return out;
  // fixed=true makes _exec_func pad each result to its arguments' length, so that the values line
  // up with the traded days.
  py::object v = G("_exec_expr")(inner.attr("expr"), pinned, halvern, true);
  // One value per traded day of the pinned instrument, placed on those days so
  // that the stored series lines up with the context's dates.
  python_write(out, -1, np.attr("nonzero")(mask)[py::int_(0)], v);
  return out;
}

// ---------------------------------------------------------------------------
// Native lane

py::object numpy_type(const char* name) { return py::module_::import("numpy").attr(name); }

// Python side of the native program: funcs and consts are indexed by node, and objects holds the
// non-array results of the instrument being evaluated, referred to by index.
class PyHost : public eng::Host {
 public:
  std::vector<py::object> funcs;
  std::vector<py::object> consts;
  std::vector<py::object> objects;

  // Runs a node the program cannot compute natively: the arguments are converted, funcs[node] is
  // called, and the result is converted back into out.
  void call(int32_t node, const eng::Value* const* args, int n, eng::Value& out) override {
    py::tuple t(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) t[static_cast<size_t>(i)] = to_py(*args[i]);
    from_py(funcs[static_cast<size_t>(node)](*t), out);
  }

  // A series becomes a new float64 array, cast back to int64 or bool according to its tag, so that
  // Python kernels see the dtype the Python lane would give them.
  py::object to_py(const eng::Value& v) {
    if (v.kind == eng::ValueKind::kSeries) {
      py::array_t<double> a(static_cast<py::ssize_t>(v.data.size()));
      if (!v.data.empty()) std::copy(v.data.begin(), v.data.end(), a.mutable_data());
      if (v.dtype == eng::DType::kInt) return a.attr("astype")("int64");
      if (v.dtype == eng::DType::kBool) return a.attr("astype")("bool");
      return std::move(a);
    }
    // A constant hands back its original Python object, and any other value the object it was
    // stored as.
    if (v.const_node >= 0) return consts[static_cast<size_t>(v.const_node)];
    return objects[static_cast<size_t>(v.object)];
  }

  // Only exact 1-D ndarrays of float64, int64 or bool become native series, stored as doubles;
  // subclasses, other dtypes, higher dimensions and scalars are kept as Python objects.
  void from_py(py::object r, eng::Value& out) {
    out.const_node = -1;
    out.object = -1;
    if (py::type::of(r).is(ndarray_)) {
      py::array a = py::reinterpret_borrow<py::array>(r);
      if (a.ndim() == 1) {
        const char kind = a.dtype().kind();
        const auto size = a.dtype().itemsize();
        eng::DType t = eng::DType::kFloat;
        bool ok = true;
        if (kind == 'f' && size == 8) {
          t = eng::DType::kFloat;
        } else if (kind == 'i' && size == 8) {
          t = eng::DType::kInt;
        } else if (kind == 'b') {
          t = eng::DType::kBool;
        } else {
          ok = false;
        }
        if (ok) {
          auto f = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
          if (!f) throw py::error_already_set();
          out.kind = eng::ValueKind::kSeries;
          out.dtype = t;
          out.data.assign(f.data(), f.data() + f.size());
          return;
        }
      }
    }
    out.kind = eng::ValueKind::kObject;
    // The index of the new object slot; with_python clears the slots before and after each
    // instrument.
    out.object = static_cast<int64_t>(objects.size());
    objects.push_back(std::move(r));
  }

  py::object ndarray_ = numpy_type("ndarray");
};

// Turns the (func, args) tree into prog.nodes in post-order, children before their parent. Setting
// ok to false abandons the native lane for the whole call.
struct Compiler {
  Compiler(eng::Program& p, PyHost& h, py::object names)
      : prog(p), host(h), native_names(std::move(names)) {}

  eng::Program& prog;
  PyHost& host;
  py::object native_names;
  py::object np_bool = numpy_type("bool_");
  py::object np_int64 = numpy_type("int64");
  // Keyed by object identity: repeated uses of one served node share a single source, and
  // source_nodes holds them in the order prog.sources will be filled.
  std::unordered_map<PyObject*, int32_t> source_of;
  std::vector<py::object> source_nodes;
  bool ok = true;

  // Keeps prog.nodes, host.funcs and host.consts aligned, so node i's function and constant sit at
  // index i.
  int32_t push(eng::Node node, py::object func, py::object constant) {
    prog.nodes.push_back(std::move(node));
    host.funcs.push_back(std::move(func));
    host.consts.push_back(std::move(constant));
    return static_cast<int32_t>(prog.nodes.size() - 1);
  }

  // Bool is checked before int because bool is an int subclass. Integers beyond ±2^53 stay Python
  // objects, since doubles cannot hold every one of them exactly: 2^53 + 1 returns false.
  bool native_const(const py::handle& x, double& v, eng::DType& t) {
    if (PyBool_Check(x.ptr())) {
      v = x.ptr() == Py_True ? 1.0 : 0.0;
      t = eng::DType::kBool;
      return true;
    }
    if (PyLong_Check(x.ptr())) {
      int overflow = 0;
      long long i = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
      if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (overflow != 0 || i > (1LL << 53) || i < -(1LL << 53)) return false;
      v = static_cast<double>(i);
      t = eng::DType::kInt;
      return true;
    }
    if (PyFloat_Check(x.ptr())) {
      v = PyFloat_AsDouble(x.ptr());
      t = eng::DType::kFloat;
      return true;
    }
    // numpy bool_ and int64 are matched by exact type. numpy float64 was already caught by
    // PyFloat_Check as a float subclass; other numpy scalars are not native.
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(x.ptr()));
    if (type.is(np_bool)) {
      v = truthy(x) ? 1.0 : 0.0;
      t = eng::DType::kBool;
      return true;
    }
    if (type.is(np_int64)) {
      long long i = py::int_(py::reinterpret_borrow<py::object>(x)).cast<long long>();
      if (i > (1LL << 53) || i < -(1LL << 53)) return false;
      v = static_cast<double>(i);
      t = eng::DType::kInt;
      return true;
    }
    return false;
  }

  // A linear search of a small table mapping names from NATIVE_NAMES to element-wise operations.
  static bool ew_op(const std::string& name, eng::EwOp& op) {
    static const std::pair<const char*, eng::EwOp> table[] = {
        {"add", eng::EwOp::kAdd}, {"sub", eng::EwOp::kSub}, {"mul", eng::EwOp::kMul},
        {"div", eng::EwOp::kDiv}, {"lt", eng::EwOp::kLt}, {"le", eng::EwOp::kLe},
        {"gt", eng::EwOp::kGt}, {"ge", eng::EwOp::kGe}, {"eq", eng::EwOp::kEq},
        {"ne", eng::EwOp::kNe}, {"or", eng::EwOp::kOr}, {"and", eng::EwOp::kAnd},
        {"not", eng::EwOp::kNot}, {"neg", eng::EwOp::kNeg}, {"abs", eng::EwOp::kAbs},
        {"sign", eng::EwOp::kSign}, {"min", eng::EwOp::kMin}, {"max", eng::EwOp::kMax},
        {"where", eng::EwOp::kWhere}, {"as_float", eng::EwOp::kAsFloat},
        {"delay", eng::EwOp::kDelay}, {"drop_first", eng::EwOp::kDropFirst},
    };
    // power, log and signedpower stay with numpy: its vectorised
    // transcendental functions round differently from the C library.
    for (const auto& e : table) {
      if (name == e.first) {
        op = e.second;
        return true;
      }
    }
    return false;
  }

  // Returns the index of the node added for expr, or -1 once ok is false.
  int32_t compile(const py::handle& expr, int depth) {
    if (!ok) return -1;
    // The depth limit keeps recursion bounded; deeper trees run in the Python lane.
    if (depth > 2000) {
      ok = false;
      return -1;
    }
    if (is_real(expr)) {
      eng::Node node;
      node.kind = eng::NodeKind::kConst;
      // A constant that cannot be native is still recorded, and PyHost hands its object to Python.
      node.const_native = native_const(expr, node.const_value, node.const_dtype);
      return push(std::move(node), py::none(), py::reinterpret_borrow<py::object>(expr));
    }
    if (is_served(expr)) {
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
    // Other objects become constant nodes, because exec_expr returns them unchanged.
    if (!PyTuple_Check(expr.ptr())) {
      eng::Node node;
      node.kind = eng::NodeKind::kConst;
      return push(std::move(node), py::none(), py::reinterpret_borrow<py::object>(expr));
    }
    if (PyTuple_GET_SIZE(expr.ptr()) != 2) {
      ok = false;  // the Python lane raises the unpacking error where it belongs
      return -1;
    }
    py::object func = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(expr.ptr(), 0));
    // The arguments may be any sequence. If they cannot be listed, the Python lane runs and raises
    // its own error.
    PyObject* listed = PySequence_List(PyTuple_GET_ITEM(expr.ptr(), 1));
    if (listed == nullptr) {
      PyErr_Clear();
      ok = false;
      return -1;
    }
    py::list args = py::reinterpret_steal<py::list>(listed);
    eng::Node node;
    for (py::handle a : args) {
      int32_t c = compile(a, depth + 1);
      if (!ok) return -1;
      node.args.push_back(c);
    }
    node.kind = eng::NodeKind::kCall;
    // A function named in NATIVE_NAMES with an element-wise name becomes kEw. A function absent
    // from the dict may still have a native kernel. A function named there without an element-wise
    // name stays a Python call.
    PyObject* name = nullptr;
    if (PyDict_Check(native_names.ptr())) {
      name = PyDict_GetItemWithError(native_names.ptr(), func.ptr());  // borrowed
      if (name == nullptr && PyErr_Occurred()) PyErr_Clear();  // unhashable: not ours
    }
    eng::EwOp op;
    if (name != nullptr && PyUnicode_Check(name) &&
        ew_op(py::reinterpret_borrow<py::str>(name).cast<std::string>(), op)) {
      node.kind = eng::NodeKind::kEw;
      node.ew = op;
    } else if (name == nullptr) {
      const corvel::native::NativeKernel* k = corvel::native::find_native(func);
      if (k != nullptr && corvel::native::callable(*k)) {
        node.kind = eng::NodeKind::kNative;
        node.kernel = k;
      }
    }
    // A single Python call makes the whole loop hold the GIL and go through PyHost.
    if (node.kind == eng::NodeKind::kCall) prog.needs_python = true;
    return push(std::move(node), func, py::none());
  }
};

// The values of a served node (or the volume frame) as a Source: a frame with
// one row per context date and columns of one numeric dtype, or (fixed nodes)
// a 1-D array or series of one value per date.
bool prepare_source(const py::object& value, bool one_dimensional, const py::object& ids,
                    int64_t ndays, eng::Source& src, std::vector<py::object>& keep) {
  // Accepted: exact DataFrames with ndays rows, unique columns and one dtype among float64, int64
  // and bool, where a frame without columns counts as float. Column indexes come from get_indexer,
  // with -1 for an instrument the frame lacks.
  py::object pd = G("pd");
  py::object np = G("np");
  auto dtype_tag = [](const py::object& dtype, eng::DType& t) {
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
  };
  if (!one_dimensional) {
    if (!py::type::of(value).is(pd.attr("DataFrame"))) return false;
    if (static_cast<int64_t>(py::len(value.attr("index"))) != ndays) return false;
    py::object columns = value.attr("columns");
    if (!truthy(columns.attr("is_unique"))) return false;
    py::list dtypes = as_list(value.attr("dtypes").attr("unique")());
    src.dtype = eng::DType::kFloat;
    if (py::len(dtypes) > 1) return false;
    if (py::len(dtypes) == 1 && !dtype_tag(dtypes[0], src.dtype)) return false;
    F64Matrix m = frame_values(value);
    if (m.nrows != ndays) return false;
    src.values = m.data;
    src.ndays = ndays;
    src.ncols = m.ncols;
    // keep holds the buffer owners so that the raw src.values pointers stay valid while the
    // program runs.
    keep.push_back(m.array);
    auto idx = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
        columns.attr("get_indexer")(ids));
    if (!idx) throw py::error_already_set();
    src.column.assign(idx.data(), idx.data() + idx.size());
    return true;
  }
  py::object arr;
  if (py::type::of(value).is(pd.attr("Series"))) {
    arr = value.attr("to_numpy")();
  } else if (py::type::of(value).is(np.attr("ndarray"))) {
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
  src.ncols = 1;
  keep.push_back(v.array);
  // A fixed value is one series for all instruments, so every instrument reads column 0.
  src.column.assign(py::len(ids), 0);
  return true;
}

// Identity of the class attribute: an override in a subclass resolves to a different object than
// the base's.
bool same_attr(const py::object& cls, const py::object& base, const char* name) {
  return py::getattr(cls, name).is(py::getattr(base, name));
}

// The native lane needs the flag on, both evaluators still the ones captured at import, and a
// ThreadingHalvern whose class keeps get_factor_value and get_mask_for as defined on the base.
bool native_lane_applies(const py::object& halvern) {
  if (!truthy(G("_NATIVE_LANE"))) return false;
  py::module_ mod = live_module(kModule);
  py::object own = mod.attr("_OWN_EVALUATORS");
  if (!G("_exec_expr").is(own[py::int_(0)]) || !G("_exec_func").is(own[py::int_(1)])) return false;
  py::object base = G("ThreadingHalvern");
  if (!is_instance(halvern, base)) return false;
  py::object cls = py::type::of(halvern);
  return same_attr(cls, base, "get_factor_value") && same_attr(cls, base, "get_mask_for");
}

// Runs the per-instrument loop natively; false when the native lane does not
// apply (nothing has been written then).
bool run_native(const py::object& expr, const py::object& shift_obj, const py::list& ids,
                const py::object& halvern, py::object& result) {
  if (!native_lane_applies(halvern)) return false;
  // The shift must be a true int; a bool or any other number sends the work to the Python lane.
  if (!PyLong_Check(shift_obj.ptr()) || PyBool_Check(shift_obj.ptr())) return false;
  const int64_t shift = shift_obj.cast<int64_t>();
  py::object context_obj = halvern.attr("_context");
  if (!PyDict_Check(context_obj.ptr())) return false;
  py::dict context = py::reinterpret_borrow<py::dict>(context_obj);
  py::object volume_factor = halvern.attr("_volume_factor");
  // The volume frame decides each instrument's traded days.
  if (!context.contains(volume_factor)) return false;
  const int64_t ndays = halvern.attr("ndays").cast<int64_t>();
  const int64_t n = static_cast<int64_t>(py::len(ids));

  std::vector<py::object> keep;
  eng::Source volume;
  if (!prepare_source(context[volume_factor], false, ids, ndays, volume, keep)) return false;

  // Traded days per instrument are the volumes above zero, where NaN counts as not traded; an
  // instrument missing from the volume frame has none.
  std::vector<int64_t> counts(static_cast<size_t>(n), 0);
  int64_t first = -1;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t col = volume.column[static_cast<size_t>(i)];
    int64_t c = 0;
    if (col >= 0) {
      const double* v = volume.values + col * ndays;
      for (int64_t d = 0; d < ndays; ++d) c += v[d] > 0.0 ? 1 : 0;
    }
    counts[static_cast<size_t>(i)] = c;
    // The first instrument the loop will evaluate, whose lookups resolve the sources below.
    if (first < 0 && c > shift) first = i;
  }
  // No instrument qualifies: the result stays all NaN, as the Python lane would leave it, and the
  // lane still counts as native.
  if (first < 0) return true;  // no instrument has enough traded days

  eng::Program prog;
  PyHost host;
  // NATIVE_NAMES maps kernel functions to the names Compiler recognises.
  Compiler compiler{prog, host, module_global("corvel._ewkernels", "NATIVE_NAMES")};
  compiler.compile(expr, 0);
  if (!compiler.ok) return false;

  // Served values are resolved (and checked) as the first evaluated
  // instrument's evaluation would read them.
  py::object first_id = ids[static_cast<size_t>(first)];
  py::object fixed_cls = G("FixedFactor");
  for (const py::object& node : compiler.source_nodes) {
    // Each source is asked for once for the first evaluated instrument, so that loading and its
    // errors happen as in the Python lane; the values are then read from the context dict.
    halvern.attr("get_factor_value")(node, first_id);
  }
  for (const py::object& node : compiler.source_nodes) {
    eng::Source src;
    py::object node_shift = node.attr("shift");
    if (!PyLong_Check(node_shift.ptr()) || PyBool_Check(node_shift.ptr())) return false;
    src.shift = node_shift.cast<int64_t>();
    // A negative shift is not supported natively.
    if (src.shift < 0) return false;
    py::object value = context[node];
    // A series (a fixed node over a cross-sectional one) reaches Python
    // kernels as a series in the Python lane: keep it that way.
    if (prog.needs_python && py::type::of(value).is(G("pd").attr("Series"))) return false;
    if (!prepare_source(value, is_instance(node, fixed_cls), ids, ndays, src, keep)) return false;
    prog.sources.push_back(std::move(src));
  }

  // ensure may copy, so identity is checked: writes must land in result, a column-major (ndays, n)
  // float64 array where column i starts at out + i * ndays.
  auto out_arr = py::array_t<double, py::array::f_style>::ensure(result);
  if (!out_arr || !out_arr.is(result) || out_arr.ndim() != 2 || out_arr.shape(0) != ndays ||
      out_arr.shape(1) != n) {
    return false;
  }
  double* out = out_arr.mutable_data();
  const double* vol = volume.values;
  py::object np = G("np");

  std::vector<eng::Value> values;
  std::vector<int64_t> pos;
  // Fills pos with instrument i's traded positions; an instrument without a volume column gets
  // nullptr.
  auto positions_of = [&](int64_t i) {
    const int64_t col = volume.column[static_cast<size_t>(i)];
    eng::traded_positions(col >= 0 ? vol + col * ndays : nullptr, ndays, pos);
  };
  // Runs instrument i with the GIL held through PyHost. A result the native writer refuses is
  // written by python_write on the same traded positions, as the Python lane would place it.
  auto with_python = [&](int64_t i) {
    positions_of(i);
    host.objects.clear();
    prog.run(i, pos, true, &host, values);
    const eng::Value& r = values.back();
    if (eng::write_result(r, pos, out + i * ndays) != eng::Status::kOk) {
      py::array_t<int64_t> idx(static_cast<py::ssize_t>(pos.size()));
      if (!pos.empty()) std::copy(pos.begin(), pos.end(), idx.mutable_data());
      python_write(result, i, idx, host.to_py(r));
    }
    host.objects.clear();
  };

  // GIL-free batches: an instrument whose run or write fails is redone with Python, then the loop
  // resumes. Example: a failure at i = 7 leaves 0 to 6 native, runs 7 through with_python and
  // continues from 8.
  if (!prog.needs_python) {
    int64_t i = 0;
    while (i < n) {
      int64_t stop = -1;
      {
        py::gil_scoped_release release;
        for (; i < n; ++i) {
          // Same skip rule as the Python lane: no more traded days than the shift.
          if (counts[static_cast<size_t>(i)] <= shift) continue;
          positions_of(i);
          if (prog.run(i, pos, false, nullptr, values) != eng::Status::kOk ||
              eng::write_result(values.back(), pos, out + i * ndays) != eng::Status::kOk) {
            stop = i;
            break;
          }
        }
      }
      if (stop >= 0) {
        with_python(stop);
        i = stop + 1;
      }
    }
  } else {
    for (int64_t i = 0; i < n; ++i) {
      if (counts[static_cast<size_t>(i)] > shift) with_python(i);
    }
  }
  return true;
}

// Cross-sectional factors are computed frame-wise. Otherwise dependencies are stored first, then
// the expression fills an F-ordered NaN array of dates by instruments, natively when run_native
// succeeds and instrument by instrument otherwise.
py::object exec_factor(py::object factor, py::object order_book_ids, py::object halvern) {
  if (is_instance(factor, G("OmbrixFactor"))) return G("_exec_ombrix")(factor, order_book_ids, halvern);
  exec_dependencies(factor, order_book_ids, halvern);
  py::object np = G("np");
  py::list ids = as_list(order_book_ids);
  py::object result = np.attr("full")(py::make_tuple(halvern.attr("ndays"), py::len(ids)),
                                      np.attr("nan"), py::arg("order") = "F");
  py::object expr = factor.attr("expr");
  py::object shift = factor.attr("shift");
  const bool native = run_native(expr, shift, ids, halvern, result);
  // _LAST_LANE records which lane filled the result.
  live_module(kModule).attr("_LAST_LANE") = py::str(native ? "native" : "python");
  if (!native) {
    for (size_t i = 0; i < py::len(ids); ++i) {
      py::object oid = ids[i];
      py::object mask = halvern.attr("get_mask_for")(oid);
      if (compare(mask.attr("sum")(), shift, Py_LE)) continue;
      py::object s = G("_exec_expr")(expr, oid, halvern);
      // The instrument's values are right-aligned onto its traded positions.
      python_write(result, static_cast<int64_t>(i), np.attr("nonzero")(mask)[py::int_(0)], s);
    }
  }
  return G("pd").attr("DataFrame")(py::arg("index") = halvern.attr("index"),
                                   py::arg("columns") = order_book_ids,
                                   py::arg("data") = result);
}

// ---------------------------------------------------------------------------
// Entry

void check_cache_market(const py::object& cls, const py::object& market) {
  // A cache without _cache_market serves any market; otherwise the market must compare equal.
  py::object held = py::getattr(cls, "_cache_market", py::none());
  if (held.is_none() || compare(held, market, Py_EQ)) return;
  raise(PyExc_ValueError,
        format("CachedHalvern holds data of market {!r}; it cannot serve market {!r}", held,
               market));
}

// Non-types return false instead of the TypeError issubclass would raise.
bool is_cached_class(const py::object& halvern_class) {
  if (halvern_class.is_none()) return false;
  if (!PyType_Check(halvern_class.ptr())) return false;
  int r = PyObject_IsSubclass(halvern_class.ptr(), G("CachedHalvern").ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// The mask comes from the cache when the cached class holds the universe, after the market check
// and on the trading dates from start to end; otherwise get_universe_mask computes it.
py::object universe_mask(const py::object& halvern_class, const py::object& order_book_ids,
                         const py::object& start, const py::object& end,
                         const py::object& universe, const py::object& market) {
  if (is_cached_class(halvern_class) && truthy(halvern_class.attr("contains")(universe))) {
    check_cache_market(halvern_class, market);
    py::object dates = G("pd").attr("to_datetime")(
        G("brisol").attr("get_trading_dates")(start, end, py::arg("market") = market));
    return halvern_class.attr("get")(universe, order_book_ids, dates);
  }
  return G("get_universe_mask")(order_book_ids, start, end, universe, market);
}

py::object execute_factor(py::object factor, py::object order_book_ids, py::object start_date,
                          py::object end_date, py::object universe, py::object halvern_class,
                          py::object market) {
  py::object brisol = G("brisol");
  py::object pd = G("pd");
  // A stored factor that is not a pricing factor is read directly, unstacked into dates by
  // instruments and masked, without building any context.
  if (is_instance(factor, G("_Factor")) && !contains(G("PRICING_FACTORS"), factor)) {
    py::object name = factor.attr("name");
    py::object df = brisol.attr("get_factor")(order_book_ids, name, start_date, end_date,
                                              py::arg("universe") = universe,
                                              py::arg("expect_df") = true,
                                              py::arg("market") = market);
    if (df.is_none()) {
      raise(G("CorvelDataUnavailable"),
            format("factor {}@{} not available", name,
                   pd.attr("Timestamp")(end_date).attr("date")()));
    }
    df = df[name].attr("unstack")("order_book_id");
    py::object mask = universe_mask(halvern_class, order_book_ids, start_date, end_date, universe,
                                    market);
    if (!mask.is_none()) df = df.attr("where")(mask);
    return df;
  }

  start_date = pd.attr("Timestamp")(start_date);
  end_date = pd.attr("Timestamp")(end_date);
  py::object leaves = G("get_leaves")(factor);
  py::object leaf_start_date = start_date;
  py::object shift = factor.attr("shift");
  if (compare(shift, py::int_(0), Py_GT)) {
    // Lookback for window expressions: shift plus a margin of 252 or 126 trading days. Example:
    // shift 20 without use_virel loads from 146 trading days before start_date.
    py::object margin = py::int_(truthy(G("use_virel")(factor)) ? 252 : 126);
    PyObject* neg = PyNumber_Negative(shift.ptr());
    if (neg == nullptr) throw py::error_already_set();
    py::object n = py::reinterpret_steal<py::object>(neg) - margin;
    leaf_start_date = brisol.attr("trading_date_offset")(start_date, n, py::arg("market") = market);
  }
  end_date = G("ensure_end_date")(end_date, market);
  if (halvern_class.is_none()) halvern_class = G("ThreadingHalvern");
  py::object fixed_ids = G("get_fixed_order_book_ids")(factor, order_book_ids);
  // The context also loads the pinned instruments of fixed nodes, while the result keeps only
  // order_book_ids as columns.
  py::object all_ids = order_book_ids + fixed_ids;
  py::object halvern = halvern_class(leaves, all_ids, leaf_start_date, end_date,
                                     py::arg("universe") = universe, py::arg("market") = market);
  // The mask spans the lookback as well, since cross-sectional nodes use it on every context date.
  py::object mask = universe_mask(halvern_class, order_book_ids, leaf_start_date, end_date,
                                  universe, market);
  halvern.attr("universe_mask") = mask;
  py::object df = G("_exec_factor")(factor, order_book_ids, halvern);
  // A label slice is inclusive at both ends, and it drops the lookback rows from the result.
  PyObject* sl = PySlice_New(start_date.ptr(), end_date.ptr(), nullptr);
  if (sl == nullptr) throw py::error_already_set();
  py::object cut = py::reinterpret_steal<py::object>(sl);
  if (mask.is_none()) return df.attr("loc")[cut];
  return df.attr("where")(mask).attr("loc")[cut];
}

constexpr const char* kExecuteDoc = R"doc(计算因子值。

加载因子树的叶子所需的数据（含窗口需要的回看区间），计算因子树，返回以交易日为行、
股票代码为列的因子值表。

Parameters
----------
factor : corvel.interface.AbstractFactor
    要计算的因子
order_book_ids : list of str
    股票代码列表，结果的列按这个顺序
start_date, end_date : str、date 或 Timestamp
    起止日期（含两端）；结束日期超过最新有成交量数据的交易日时会回退并发出警告
universe : str，默认 None
    股票池（指数代码，如 '000300.XSHG'）；不在股票池中的值为 NaN。None 或 'all' 表示不限制
halvern_class : 类，默认 None
    执行上下文类，None 表示 ThreadingHalvern；可用 CachedHalvern 读取预先缓存的数据
market : str，默认 'cn'
    市场代码

Returns
-------
pandas.DataFrame
    因子值，未交易的日期为 NaN
)doc";

constexpr const char* kEnsureEndDateDoc = R"doc(确保结束日期有成交量数据。

Parameters
----------
end_date : Timestamp
    请求的结束日期
market : str，默认 'cn'
    市场代码

Returns
-------
日期
    早于最新交易日时原样返回；否则为最新交易日，若最新交易日还没有成交量数据则为其前一交易日
)doc";

}  // namespace

PYBIND11_MODULE(fennox, m) {
  // The signatures live in the docstrings themselves, so pybind's generated ones are turned off.
  py::options options;
  options.disable_function_signatures();

  // Every dependency is stored as a module global and read through G at call time, so tests can
  // replace any of them.
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("numbers") = py::module_::import("numbers");
  m.attr("warnings") = py::module_::import("warnings");
  m.attr("brisol") = py::module_::import("brisol");
  m.attr("LeafFactor") = py::module_::import("corvel.interface").attr("LeafFactor");
  m.attr("OmbrixFactor") = py::module_::import("corvel.ombrix").attr("OmbrixFactor");
  m.attr("FixedFactor") = py::module_::import("corvel.fix").attr("FixedFactor");
  m.attr("_Factor") = py::module_::import("corvel.leaf").attr("_Factor");
  py::module_ utils = py::module_::import("corvel.utils");
  for (const char* name : {"get_leaves", "use_virel", "is_ombrix", "get_fixed_order_book_ids"}) {
    m.attr(name) = utils.attr(name);
  }
  py::module_ halvern = py::module_::import("corvel.engine_v2.halvern");
  for (const char* name : {"PRICING_FACTORS", "ThreadingHalvern", "get_universe_mask",
                           "CachedHalvern"}) {
    m.attr(name) = halvern.attr(name);
  }
  m.attr("CorvelDataUnavailable") =
      py::module_::import("corvel.exception").attr("CorvelDataUnavailable");

  m.def("ensure_end_date", &ensure_end_date, py::arg("end_date"), py::arg("market") = "cn",
        kEnsureEndDateDoc);
  // Positional arguments after func are collected in py::args; fixed can only be given by keyword.
  m.def("_exec_func", &exec_func, py::arg("func"), py::kw_only(), py::arg("fixed") = false,
        kExecFuncDoc);
  m.def("execute_factor", &execute_factor, py::arg("factor"), py::arg("order_book_ids"),
        py::arg("start_date"), py::arg("end_date"), py::arg("universe") = py::none(),
        py::arg("halvern_class") = py::none(), py::arg("market") = "cn", kExecuteDoc);
  m.def("_exec_factor", &exec_factor, py::arg("factor"), py::arg("order_book_ids"),
        py::arg("halvern"));
  m.def("_exec_expr", &exec_expr, py::arg("expr"), py::arg("order_book_id"), py::arg("halvern"),
        py::arg("fixed") = false);
  m.def("_exec_ombrix", &exec_ombrix, py::arg("factor"), py::arg("order_book_ids"),
        py::arg("halvern"));
  m.def("_exec_fixed", &exec_fixed, py::arg("factor"), py::arg("order_book_ids"),
        py::arg("halvern"));

  // How the native lane sees a kernel: its record, and a call of its entry
  // point on float64 copies of the series.
  m.def("_native_record", &corvel::native::native_record, py::arg("func"));
  // fill defaults to NaN.
  m.def("_call_native", &corvel::native::call_native, py::arg("func"), py::arg("window"),
        py::arg("fill") = std::numeric_limits<double>::quiet_NaN());

  // Lane switch (tests and benchmarks set it to False to run the Python lane),
  // and the evaluators the native lane stands in for: when either function is
  // replaced in this module, the Python lane runs so the replacement is used.
  m.attr("_NATIVE_LANE") = true;
  // Which lane the last per-instrument loop ran in ("native" or "python").
  m.attr("_LAST_LANE") = py::none();
  // Captured at import: native_lane_applies compares the live globals against these objects to
  // detect a replaced evaluator.
  m.attr("_OWN_EVALUATORS") = py::make_tuple(m.attr("_exec_expr"), m.attr("_exec_func"));
}
