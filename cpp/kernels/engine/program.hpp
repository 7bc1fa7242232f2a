// The per-instrument evaluator of a compiled factor expression.
//
// A factor's expression is compiled once per evaluation into a Program: a list
// of nodes in evaluation order (every node after its operands, the root last):
//   kConst   a number of the expression (or any other object passed through);
//   kSource  the values of a context-served node (leaf, cross-sectional or fixed
//            node) on the instrument's traded days, without its first `shift`;
//   kEw      an element-wise operation of the factor arithmetic (ewops.hpp);
//   kNative  a kernel with a native entry point (a rolling kernel);
//   kCall    anything else: a callable the host runs through Python.
// Values carry the dtype tag of the numpy value the same computation has, so a
// Python callable downstream receives the dtype it would receive anyway.
//
// The evaluator itself is pure C++.  It runs one instrument at a time; when a
// node cannot run natively (a kCall node, an operand held as a Python object,
// or an operation numpy would refuse) it either asks the Host to run the node's
// Python callable or, when Python is not allowed (the GIL is released), stops
// with kIrregular so that the caller can run the instrument again with Python.
#pragma once

#include "kernels/engine/ewops.hpp"
#include "kernels/engine/native_kernel.hpp"

#include <cstdint>
#include <vector>

namespace corvel::kernels::engine {

// The native interface's input bit for a value's dtype tag.
inline uint32_t accept_bit(DType t) {
  switch (t) {
    case DType::kBool: return native::kAcceptsBool;
    case DType::kInt: return native::kAcceptsInt;
    default: return native::kAcceptsFloat;
  }
}

// The dtype tag of a native kernel's result.
inline DType result_dtype(const native::NativeKernel& k) {
  switch (k.result) {
    case native::DType::kBool: return DType::kBool;
    case native::DType::kInt64: return DType::kInt;
    default: return DType::kFloat;
  }
}

enum class NodeKind : uint8_t { kConst, kSource, kEw, kNative, kCall };

struct Node {
  NodeKind kind = NodeKind::kConst;
  std::vector<int32_t> args;
  // kConst: `const_native` when the number can be used by native operations.
  bool const_native = false;
  double const_value = 0.0;
  DType const_dtype = DType::kFloat;
  // kSource
  int32_t source = -1;
  // kEw
  EwOp ew = EwOp::kAdd;
  // kNative: a record that native::callable() accepts
  const native::NativeKernel* kernel = nullptr;
};

// A served node's values: a column-major (ndays x ncols) buffer, one column
// per instrument of the evaluation (or -1 for an instrument without data).
struct Source {
  const double* values = nullptr;
  int64_t ndays = 0;
  int64_t ncols = 0;
  std::vector<int64_t> column;  // per instrument: column index or -1
  int64_t shift = 0;
  DType dtype = DType::kFloat;
};

enum class ValueKind : uint8_t { kScalar, kSeries, kObject };

struct Value {
  ValueKind kind = ValueKind::kScalar;
  DType dtype = DType::kFloat;
  double scalar = 0.0;
  int32_t const_node = -1;  // the kConst node a scalar or constant object comes from
  int64_t object = -1;      // host handle of a Python result
  std::vector<double> data;
};

enum class Status { kOk, kIrregular };

// What the evaluator needs from its caller when a node runs through Python.
class Host {
 public:
  virtual ~Host() = default;
  // Run node `node`'s callable on `args` (n of them) and store the result in
  // `out` (a series when it is a plain 1-D bool/int64/float64 array, else an
  // object handle).  Errors propagate as C++ exceptions.
  virtual void call(int32_t node, const Value* const* args, int n, Value& out) = 0;
};

struct Program {
  std::vector<Node> nodes;
  std::vector<Source> sources;
  bool needs_python = false;  // some node is a kCall node

  // Evaluates the program for instrument `inst` whose traded days are
  // `positions` (k ascending indexes into the context's dates).  The result is
  // values.back().
  Status run(int64_t inst, const std::vector<int64_t>& positions, bool allow_python, Host* host,
             std::vector<Value>& values) const {
    values.resize(nodes.size());
    std::vector<Operand> operands;
    std::vector<const Value*> argv;
    for (size_t idx = 0; idx < nodes.size(); ++idx) {
      const Node& node = nodes[idx];
      Value& out = values[idx];
      out.object = -1;
      out.const_node = -1;
      if (run_node(idx, inst, positions, values, operands, out)) continue;
      // Python is needed for this node.
      if (!allow_python || host == nullptr) return Status::kIrregular;
      argv.clear();
      for (int32_t a : node.args) argv.push_back(&values[static_cast<size_t>(a)]);
      host->call(static_cast<int32_t>(idx), argv.data(), static_cast<int>(argv.size()), out);
    }
    return Status::kOk;
  }

  // The values of a source for one instrument: its values on the traded days,
  // without the first `shift` of them.  An instrument without data gets NaN.
  static void gather(const Source& src, int64_t inst, const std::vector<int64_t>& positions,
                     Value& out) {
    const int64_t k = static_cast<int64_t>(positions.size());
    const int64_t m = k > src.shift ? k - src.shift : 0;
    out.kind = ValueKind::kSeries;
    out.data.resize(static_cast<size_t>(m));
    const int64_t col = src.column[static_cast<size_t>(inst)];
    if (col < 0 || col >= src.ncols) {
      for (int64_t j = 0; j < m; ++j) out.data[static_cast<size_t>(j)] = nan_value();
      out.dtype = DType::kFloat;
      return;
    }
    const double* base = src.values + col * src.ndays;
    const int64_t* pos = positions.data() + (k - m);
    for (int64_t j = 0; j < m; ++j) {
      const int64_t p = pos[j];
      out.data[static_cast<size_t>(j)] = (p >= 0 && p < src.ndays) ? base[p] : nan_value();
    }
    out.dtype = src.dtype;
  }

 private:
  static constexpr double kEmpty = 0.0;
  mutable std::vector<double> scratch_;

  // Evaluates node `idx` without Python into `out`; false when it needs Python.
  bool run_node(size_t idx, int64_t inst, const std::vector<int64_t>& positions,
                const std::vector<Value>& values, std::vector<Operand>& operands,
                Value& out) const {
    const Node& node = nodes[idx];
    switch (node.kind) {
      case NodeKind::kConst:
        out.const_node = static_cast<int32_t>(idx);
        if (node.const_native) {
          out.kind = ValueKind::kScalar;
          out.scalar = node.const_value;
          out.dtype = node.const_dtype;
        } else {
          out.kind = ValueKind::kObject;
        }
        return true;
      case NodeKind::kSource:
        gather(sources[static_cast<size_t>(node.source)], inst, positions, out);
        return true;
      case NodeKind::kEw: return run_ew(node, values, operands, out);
      case NodeKind::kNative: return run_native(node, values, out);
      case NodeKind::kCall: return false;
    }
    return false;
  }

  // An element-wise node over native operands; false when an operand is a
  // Python object or numpy would refuse the operation.
  bool run_ew(const Node& node, const std::vector<Value>& values, std::vector<Operand>& operands,
              Value& out) const {
    operands.clear();
    for (int32_t a : node.args) {
      const Value& v = values[static_cast<size_t>(a)];
      if (v.kind == ValueKind::kObject) return false;
      Operand op;
      if (v.kind == ValueKind::kScalar) {
        op.scalar = v.scalar;
      } else {
        op.data = v.data.data();
        op.size = static_cast<int64_t>(v.data.size());
        if (op.data == nullptr) op.data = &kEmpty;  // an empty series is still a series
      }
      op.dtype = v.dtype;
      operands.push_back(op);
    }
    DType dt = DType::kFloat;
    // Results go to a scratch vector: an operand may alias `out`'s buffer
    // only through another node, never `out` itself, but swapping keeps the
    // capacity of both.
    scratch_.clear();
    if (ew_run(node.ew, operands.data(), static_cast<int>(operands.size()), scratch_, dt) !=
        EwStatus::kOk) {
      return false;
    }
    out.kind = ValueKind::kSeries;
    out.dtype = dt;
    out.data.swap(scratch_);
    return true;
  }

  bool run_native(const Node& node, const std::vector<Value>& values, Value& out) const {
    const native::NativeKernel& spec = *node.kernel;
    if (node.args.size() != spec.n_series + 1) return false;
    int64_t window = 0;
    int64_t n = -1;
    const double* inputs[native::kMaxSeries];
    if (spec.n_series > native::kMaxSeries) return false;
    uint32_t si = 0;
    for (uint32_t p = 0; p < static_cast<uint32_t>(node.args.size()); ++p) {
      const Value& v = values[static_cast<size_t>(node.args[p])];
      if (p == spec.window_pos) {
        if (v.kind != ValueKind::kScalar || v.dtype != DType::kInt) return false;
        window = static_cast<int64_t>(v.scalar);
        continue;
      }
      if (v.kind != ValueKind::kSeries) return false;
      if ((spec.accepts & accept_bit(v.dtype)) == 0) return false;
      const int64_t len = static_cast<int64_t>(v.data.size());
      if (n < 0) {
        n = len;
      } else if (n != len) {
        return false;
      }
      inputs[si++] = v.data.empty() ? &kEmpty : v.data.data();
    }
    if (n < 0) return false;
    const int64_t m = native::output_length(n, window);
    scratch_.assign(static_cast<size_t>(m), nan_value());
    if (spec.run(inputs, n, window, scratch_.empty() ? nullptr : scratch_.data()) != native::kOk) {
      return false;
    }
    out.kind = ValueKind::kSeries;
    out.dtype = result_dtype(spec);
    out.data.swap(scratch_);
    return true;
  }
};

// Writes an instrument's result onto its traded days in `column` (ndays
// values): a scalar on every traded day, a series of m values on the last m
// traded days (nothing for an empty one).  A series longer than the traded days
// or a Python object is left to the caller (kIrregular).
inline Status write_result(const Value& v, const std::vector<int64_t>& positions, double* column) {
  const int64_t k = static_cast<int64_t>(positions.size());
  if (v.kind == ValueKind::kScalar) {
    for (int64_t j = 0; j < k; ++j) column[positions[static_cast<size_t>(j)]] = v.scalar;
    return Status::kOk;
  }
  if (v.kind != ValueKind::kSeries) return Status::kIrregular;
  const int64_t m = static_cast<int64_t>(v.data.size());
  if (m > k) return Status::kIrregular;
  for (int64_t j = 0; j < m; ++j)
    column[positions[static_cast<size_t>(k - m + j)]] = v.data[static_cast<size_t>(j)];
  return Status::kOk;
}

// Traded days of each of n instruments in a volume source (volume above
// zero; none for an instrument without a column).
inline void traded_day_counts(const Source& volume, int64_t n, std::vector<int64_t>& counts) {
  counts.assign(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t col = volume.column[static_cast<size_t>(i)];
    if (col < 0) continue;
    const double* v = volume.values + col * volume.ndays;
    int64_t c = 0;
    for (int64_t d = 0; d < volume.ndays; ++d) c += v[d] > 0.0 ? 1 : 0;
    counts[static_cast<size_t>(i)] = c;
  }
}

// Traded-day positions: the indexes where the volume is above zero (NaN is not).
inline void traded_positions(const double* volume, int64_t ndays, std::vector<int64_t>& out) {
  out.clear();
  if (volume == nullptr) return;
  for (int64_t i = 0; i < ndays; ++i) {
    if (volume[i] > 0.0) out.push_back(i);
  }
}

}  // namespace corvel::kernels::engine
