// A factor's expression compiled into a program (kernels/engine/program.hpp):
// element-wise arithmetic, slices, log and powers (numpy's own loops) and
// kernels that publish a native entry point become native nodes; any other
// callable is a Python node.
#include "native_lane.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvel::fennox::lane {

using namespace corvel::interop;

namespace {

// Integers up to 2^53 in magnitude are exact as doubles; larger ones stay
// Python integers (the program holds numbers as doubles).
constexpr long long kExactIntegerLimit = 1LL << 53;

// Expressions nested deeper than this are left to the Python lane (which
// reports Python's own recursion error), keeping the compiler's recursion
// well within a thread's stack.
constexpr int kMaxCompileDepth = 2000;

// The element-wise kernels of the factor arithmetic, read at call time.
constexpr ModuleGlobals kEwKernels{"corvel._ewkernels"};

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

}  // namespace

bool compile_program(const py::object& expr, eng::Program& prog, PyHost& host,
                     std::vector<py::object>& source_nodes) {
  prog.loops = numpy_math_loops();
  Compiler compiler{prog, host, kEwKernels("NATIVE_NAMES")};
  compiler.compile(expr, 0);
  if (!compiler.ok) return false;
  prog.plan();
  source_nodes = std::move(compiler.source_nodes);
  return true;
}

}  // namespace corvel::fennox::lane
