// The per-instrument evaluator of a compiled factor expression.
//
// A factor's expression is compiled once per evaluation into a Program: a list
// of nodes in evaluation order (every node after its operands, the root last):
//   kConst   a number of the expression (or any other object passed through);
//   kSource  the values of a context-served node (leaf, cross-sectional or fixed
//            node) on the instrument's traded days, without its first `shift`;
//   kEw      an element-wise operation of the factor arithmetic (ewops.hpp);
//   kSlice   delay / drop_first: a slice of its operand, read in place;
//   kMath    log, power, signed power through numpy's loops (math_loops.hpp);
//   kNative  a kernel with a native entry point (a rolling kernel);
//   kCall    anything else: a callable the host runs through Python.
// Values carry the dtype tag of the numpy value the same computation has, so a
// Python callable downstream receives the dtype it would receive anyway.
//
// Element-wise nodes that feed only one other element-wise node are fused with
// it: plan() groups each maximal tree of them under its root, and the root
// evaluates the whole group block by block (kBlock values at a time, each
// intermediate block in a small scratch), reading its outside operands once.
// When the group cannot run that way for an instrument (an operand held as a
// Python object, lengths that do not broadcast alike, an operation numpy
// refuses) its nodes run one by one, as separate operations.  Both ways give
// the same values.
//
// A served node's values are read in place for an instrument that trades on
// every date; otherwise they are gathered from its traded days, a run of
// consecutive rows at a time where its runs are long (traded.hpp).  The
// result goes onto the traded days of the instrument's column the same way,
// with NaN on the others (write_column).
//
// The evaluator itself is pure C++.  A Program is read-only while it runs;
// each thread evaluating instruments holds its own Workspace.  When a node
// cannot run natively it either asks the Host to run the node's Python callable
// or, when Python is not allowed (the GIL is released), stops with kIrregular
// so that the caller can run the instrument again with Python.
#pragma once

#include "kernels/engine/ewops.hpp"
#include "kernels/engine/math_loops.hpp"
#include "kernels/engine/native_kernel.hpp"
#include "kernels/engine/traded.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

enum class NodeKind : uint8_t { kConst, kSource, kEw, kSlice, kMath, kNative, kCall };

struct Node {
  NodeKind kind = NodeKind::kConst;
  std::vector<int32_t> args;
  // kConst: `const_native` when the number can be used by native operations.
  bool const_native = false;
  double const_value = 0.0;
  DType const_dtype = DType::kFloat;
  // kSource
  int32_t source = -1;
  // kEw, kSlice
  EwOp ew = EwOp::kAdd;
  // kMath
  MathOp math = MathOp::kLog;
  // kNative: a record that native::callable() accepts
  const native::NativeKernel* kernel = nullptr;
  // kEw: the group this node is the root of, or -1 when the node is evaluated
  // inside the group of its consumer (set by Program::plan).
  int32_t group = -1;
};

// A fused group of element-wise nodes.
struct Group {
  struct Arg {
    bool inner;     // an operand computed in the group ...
    int32_t index;  // ... at this position of `nodes`, or else the outside value `outside[index]`
  };
  std::vector<int32_t> nodes;          // the group's nodes in evaluation order, the root last
  std::vector<std::vector<Arg>> args;  // per node of `nodes`
  std::vector<int32_t> outside;        // node indexes of the operands from outside the group
};

// A served node's values: a column-major buffer of ndays rows (column c at
// values + c * ld), one column per instrument of the evaluation (or -1 for an
// instrument without data).
struct Source {
  const double* values = nullptr;
  int64_t ndays = 0;
  int64_t ld = 0;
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
  // A series: `size` values at `data`, either `own` or read in place (a source
  // buffer, or the series of an earlier node of the same run).
  const double* data = nullptr;
  int64_t size = 0;
  std::vector<double> own;

  double* own_series(int64_t n, DType t) {
    own.resize(static_cast<size_t>(n));
    kind = ValueKind::kSeries;
    dtype = t;
    size = n;
    data = own.empty() ? &kEmpty : own.data();
    return own.data();
  }
  void view(const double* p, int64_t n, DType t) {
    kind = ValueKind::kSeries;
    dtype = t;
    size = n;
    data = n > 0 ? p : &kEmpty;
  }

 private:
  static constexpr double kEmpty = 0.0;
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

// One thread's evaluation state, reused from instrument to instrument.
struct Workspace {
  std::vector<Value> values;
  std::vector<Operand> operands;
  std::vector<const Value*> argv;
  std::vector<double> blocks;   // kBlock values per node of the largest group
  std::vector<double> spreads;  // kBlock values per outside operand of the largest group
  std::vector<const double*> outside;
  std::vector<uint8_t> spread;
  std::vector<DType> dtypes;
  std::vector<uint8_t> has_series;
  std::vector<double> tmp;
};

struct Program {
  // How far ahead a gathered column is fetched: 256 values, about 2 KiB.
  static constexpr int64_t kGatherAhead = 256;

  std::vector<Node> nodes;
  std::vector<Source> sources;
  std::vector<Group> groups;
  const MathLoops* loops = nullptr;
  bool needs_python = false;  // some node is a kCall node

  // Groups the element-wise nodes (after all nodes are compiled).
  void plan() {
    groups.clear();
    const size_t n = nodes.size();
    std::vector<int32_t> consumers(n, 0);
    std::vector<int32_t> consumer(n, -1);
    for (size_t i = 0; i < n; ++i) {
      for (int32_t a : nodes[i].args) {
        ++consumers[static_cast<size_t>(a)];
        consumer[static_cast<size_t>(a)] = static_cast<int32_t>(i);
      }
    }
    auto inner = [&](int32_t a) {
      const size_t u = static_cast<size_t>(a);
      return nodes[u].kind == NodeKind::kEw && consumers[u] == 1 &&
             nodes[static_cast<size_t>(consumer[u])].kind == NodeKind::kEw;
    };
    for (size_t i = 0; i < n; ++i) {
      nodes[i].group = -1;
      if (nodes[i].kind != NodeKind::kEw || inner(static_cast<int32_t>(i))) continue;
      Group g;
      collect(static_cast<int32_t>(i), inner, g);
      nodes[i].group = static_cast<int32_t>(groups.size());
      groups.push_back(std::move(g));
    }
  }

  // Sizes a workspace for this program.
  void prepare(Workspace& ws) const {
    ws.values.resize(nodes.size());
    size_t most_nodes = 0;
    size_t most_outside = 0;
    for (const Group& g : groups) {
      most_nodes = std::max(most_nodes, g.nodes.size());
      most_outside = std::max(most_outside, g.outside.size());
    }
    ws.blocks.resize(most_nodes * static_cast<size_t>(kBlock));
    ws.spreads.resize(most_outside * static_cast<size_t>(kBlock));
    ws.outside.resize(most_outside);
    ws.spread.resize(most_outside);
    ws.dtypes.resize(most_nodes);
    ws.has_series.resize(most_nodes);
  }

  // Evaluates the program for instrument `inst` whose traded days are `traded`
  // (indexes into the context's dates).  The result is ws.values.back().
  Status run(Workspace& ws, int64_t inst, const Traded& traded, bool allow_python,
             Host* host) const {
    for (size_t idx = 0; idx < nodes.size(); ++idx) {
      const Node& node = nodes[idx];
      Value& out = ws.values[idx];
      out.object = -1;
      out.const_node = -1;
      bool ok = false;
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
          continue;
        case NodeKind::kSource:
          gather(sources[static_cast<size_t>(node.source)], inst, traded, out);
          continue;
        case NodeKind::kEw:
          if (node.group < 0) continue;  // evaluated by its group's root
          if (run_group(ws, groups[static_cast<size_t>(node.group)], out)) continue;
          // One node at a time, each through Python when it cannot run natively.
          for (int32_t m : groups[static_cast<size_t>(node.group)].nodes) {
            if (run_ew(ws, m)) continue;
            if (python(ws, m, allow_python, host) != Status::kOk) return Status::kIrregular;
          }
          continue;
        case NodeKind::kSlice: ok = run_slice(ws, node, out); break;
        case NodeKind::kMath: ok = run_math(ws, node, out); break;
        case NodeKind::kNative: ok = run_native(ws, node, out); break;
        case NodeKind::kCall: break;
      }
      if (ok) continue;
      if (python(ws, static_cast<int32_t>(idx), allow_python, host) != Status::kOk) {
        return Status::kIrregular;
      }
    }
    return Status::kOk;
  }

  // The values of a source for one instrument: its values on the traded days,
  // without the first `shift` of them.  An instrument without data gets NaN.
  static void gather(const Source& src, int64_t inst, const Traded& traded, Value& out) {
    const int64_t k = traded.k;
    const int64_t m = k > src.shift ? k - src.shift : 0;
    const int64_t col = src.column[static_cast<size_t>(inst)];
    if (col < 0 || col >= src.ncols) {
      double* d = out.own_series(m, DType::kFloat);
      std::fill(d, d + m, nan_value());
      return;
    }
    const double* base = src.values + col * src.ld;
    if (traded.every_day()) {
      out.view(base + (k - m), m, src.dtype);
      return;
    }
    double* d = out.own_series(m, src.dtype);
    const int64_t skip = k - m;
    if (long_runs(traded)) {
      // Whole runs of consecutive rows at a time.
      for_each_span(traded, skip, [&](int64_t j, int64_t row, int64_t length) {
        std::memcpy(d + (j - skip), base + row, static_cast<size_t>(length) * sizeof(double));
      });
      return;
    }
    const int32_t* pos = traded.pos + skip;
    // The column is read once per evaluation, from memory: its lines are asked
    // for kGatherAhead values before they are read, one request per line.
    int64_t j = 0;
#if defined(__GNUC__) || defined(__clang__)
    for (; j + kGatherAhead < m; ++j) {
      if ((j & 7) == 0) __builtin_prefetch(base + pos[j + kGatherAhead]);
      d[j] = base[pos[j]];
    }
#endif
    for (; j < m; ++j) d[j] = base[pos[j]];
  }

 private:
  template <typename Inner>
  void collect(int32_t idx, const Inner& inner, Group& g) {
    std::vector<Group::Arg> args;
    for (int32_t a : nodes[static_cast<size_t>(idx)].args) {
      if (inner(a)) {
        collect(a, inner, g);
        args.push_back(Group::Arg{true, static_cast<int32_t>(g.nodes.size() - 1)});
        continue;
      }
      auto it = std::find(g.outside.begin(), g.outside.end(), a);
      const int32_t o = static_cast<int32_t>(it - g.outside.begin());
      if (it == g.outside.end()) g.outside.push_back(a);
      args.push_back(Group::Arg{false, o});
    }
    g.nodes.push_back(idx);
    g.args.push_back(std::move(args));
  }

  // Runs node m's callable through the host; kIrregular when Python is not
  // allowed here.
  Status python(Workspace& ws, int32_t m, bool allow_python, Host* host) const {
    if (!allow_python || host == nullptr) return Status::kIrregular;
    ws.argv.clear();
    for (int32_t a : nodes[static_cast<size_t>(m)].args) {
      ws.argv.push_back(&ws.values[static_cast<size_t>(a)]);
    }
    host->call(m, ws.argv.data(), static_cast<int>(ws.argv.size()),
               ws.values[static_cast<size_t>(m)]);
    return Status::kOk;
  }

  // The operands of node m as ew_run takes them; false when one is a Python
  // object.
  bool operands(Workspace& ws, int32_t m) const {
    ws.operands.clear();
    for (int32_t a : nodes[static_cast<size_t>(m)].args) {
      const Value& v = ws.values[static_cast<size_t>(a)];
      if (v.kind == ValueKind::kObject) return false;
      Operand op;
      op.dtype = v.dtype;
      if (v.kind == ValueKind::kScalar) {
        op.scalar = v.scalar;
      } else {
        op.scalar_kind = false;
        op.data = v.data;
        op.size = v.size;
      }
      ws.operands.push_back(op);
    }
    return true;
  }

  // One element-wise node alone.
  bool run_ew(Workspace& ws, int32_t m) const {
    if (!operands(ws, m)) return false;
    Value& out = ws.values[static_cast<size_t>(m)];
    DType dt = DType::kFloat;
    if (ew_run(nodes[static_cast<size_t>(m)].ew, ws.operands.data(),
               static_cast<int>(ws.operands.size()), ws.tmp, dt) != EwStatus::kOk) {
      return false;
    }
    out.own.swap(ws.tmp);
    out.own_series(static_cast<int64_t>(out.own.size()), dt);
    return true;
  }

  // A whole group block by block; false (nothing written) when it cannot run
  // that way for these operands.
  bool run_group(Workspace& ws, const Group& g, Value& out) const {
    // The common length: outside series of one length, or of length 1.
    int64_t len = -1;
    bool any_one = false;
    const size_t no = g.outside.size();
    for (size_t o = 0; o < no; ++o) {
      const Value& v = ws.values[static_cast<size_t>(g.outside[o])];
      if (v.kind == ValueKind::kObject) return false;
      if (v.kind != ValueKind::kSeries) continue;
      if (v.size == 1) {
        any_one = true;
      } else if (len < 0) {
        len = v.size;
      } else if (len != v.size) {
        return false;
      }
    }
    if (len < 0) {
      if (!any_one) return false;
      len = 1;
    }
    // Dtypes, and that every node has a series among its operands (numpy
    // answers an operation on scalars only with a scalar).
    const size_t nn = g.nodes.size();
    DType in[3];
    for (size_t j = 0; j < nn; ++j) {
      const Node& node = nodes[static_cast<size_t>(g.nodes[j])];
      const auto& args = g.args[j];
      if (args.size() > 3) return false;
      bool series = false;
      for (size_t p = 0; p < args.size(); ++p) {
        if (args[p].inner) {
          in[p] = ws.dtypes[static_cast<size_t>(args[p].index)];
          series = series || ws.has_series[static_cast<size_t>(args[p].index)] != 0;
        } else {
          const Value& v =
              ws.values[static_cast<size_t>(g.outside[static_cast<size_t>(args[p].index)])];
          in[p] = v.dtype;
          series = series || v.kind == ValueKind::kSeries;
        }
      }
      if (!series) return false;
      if (!ew_dtype(node.ew, in, static_cast<int>(args.size()), ws.dtypes[j])) return false;
      ws.has_series[j] = 1;
    }
    // Scalars and length-1 series are spread over a block once.
    for (size_t o = 0; o < no; ++o) {
      const Value& v = ws.values[static_cast<size_t>(g.outside[o])];
      double* block = ws.spreads.data() + o * static_cast<size_t>(kBlock);
      if (v.kind == ValueKind::kScalar) {
        spread(v.scalar, block);
        ws.spread[o] = 1;
      } else if (v.size == 1 && len != 1) {
        spread(v.data[0], block);
        ws.spread[o] = 1;
      } else {
        ws.spread[o] = 0;
        ws.outside[o] = v.data;
      }
    }
    double* result = out.own_series(len, ws.dtypes[nn - 1]);
    const double* inputs[3] = {nullptr, nullptr, nullptr};
    for (int64_t b0 = 0; b0 < len; b0 += kBlock) {
      const int64_t nb = std::min(kBlock, len - b0);
      for (size_t j = 0; j < nn; ++j) {
        const auto& args = g.args[j];
        for (size_t p = 0; p < args.size(); ++p) {
          const size_t index = static_cast<size_t>(args[p].index);
          if (args[p].inner) {
            inputs[p] = ws.blocks.data() + index * static_cast<size_t>(kBlock);
          } else if (ws.spread[index]) {
            inputs[p] = ws.spreads.data() + index * static_cast<size_t>(kBlock);
          } else {
            inputs[p] = ws.outside[index] + b0;
          }
        }
        double* r = j + 1 == nn ? result + b0 : ws.blocks.data() + j * static_cast<size_t>(kBlock);
        ew_block(nodes[static_cast<size_t>(g.nodes[j])].ew, ws.dtypes[j], inputs, nb, r);
      }
    }
    return true;
  }

  // delay / drop_first: the kept slice of the operand, in place.
  bool run_slice(Workspace& ws, const Node& node, Value& out) const {
    if (node.args.size() != 2) return false;
    const Value& x = ws.values[static_cast<size_t>(node.args[0])];
    const Value& k = ws.values[static_cast<size_t>(node.args[1])];
    if (x.kind != ValueKind::kSeries || k.kind != ValueKind::kScalar || k.dtype != DType::kInt) {
      return false;
    }
    int64_t begin, end;
    slice_range(node.ew, x.size, static_cast<int64_t>(k.scalar), begin, end);
    out.view(x.data + begin, end - begin, x.dtype);
    return true;
  }

  bool run_math(Workspace& ws, const Node& node, Value& out) const {
    if (loops == nullptr || !math_available(node.math, loops)) return false;
    if (!operands(ws, static_cast<int32_t>(&node - nodes.data()))) return false;
    if (math_run(node.math, *loops, ws.operands.data(), static_cast<int>(ws.operands.size()),
                 out.own, ws.tmp) != EwStatus::kOk) {
      return false;
    }
    out.own_series(static_cast<int64_t>(out.own.size()), DType::kFloat);
    return true;
  }

  bool run_native(Workspace& ws, const Node& node, Value& out) const {
    const native::NativeKernel& spec = *node.kernel;
    if (node.args.size() != spec.n_series + 1) return false;
    if (spec.n_series > native::kMaxSeries) return false;
    int64_t window = 0;
    int64_t n = -1;
    const double* inputs[native::kMaxSeries];
    uint32_t si = 0;
    for (uint32_t p = 0; p < static_cast<uint32_t>(node.args.size()); ++p) {
      const Value& v = ws.values[static_cast<size_t>(node.args[p])];
      if (p == spec.window_pos) {
        if (v.kind != ValueKind::kScalar || v.dtype != DType::kInt) return false;
        window = static_cast<int64_t>(v.scalar);
        continue;
      }
      if (v.kind != ValueKind::kSeries) return false;
      if ((spec.accepts & accept_bit(v.dtype)) == 0) return false;
      if (n < 0) {
        n = v.size;
      } else if (n != v.size) {
        return false;
      }
      inputs[si++] = v.data;
    }
    if (n < 0) return false;
    const int64_t m = native::output_length(n, window);
    ws.tmp.assign(static_cast<size_t>(m), nan_value());
    if (spec.run(inputs, n, window, ws.tmp.empty() ? nullptr : ws.tmp.data()) != native::kOk) {
      return false;
    }
    out.own.swap(ws.tmp);
    out.own_series(m, result_dtype(spec));
    return true;
  }
};

// Writes an instrument's result onto its traded days in `column` (ndays
// values): a scalar on every traded day, a series of m values on the last m
// traded days (nothing for an empty one).  A series longer than the traded days
// or a Python object is left to the caller (kIrregular).
inline Status write_result(const Value& v, const Traded& traded, int64_t ndays, double* column) {
  const int64_t k = traded.k;
  if (v.kind == ValueKind::kScalar) {
    if (traded.every_day()) {
      std::fill(column, column + ndays, v.scalar);
    } else {
      for (int64_t j = 0; j < k; ++j) column[traded.pos[j]] = v.scalar;
    }
    return Status::kOk;
  }
  if (v.kind != ValueKind::kSeries) return Status::kIrregular;
  const int64_t m = v.size;
  if (m > k) return Status::kIrregular;
  if (m == 0) return Status::kOk;
  if (traded.every_day()) {
    std::memcpy(column + (k - m), v.data, static_cast<size_t>(m) * sizeof(double));
  } else {
    const int32_t* pos = traded.pos + (k - m);
    for (int64_t j = 0; j < m; ++j) column[pos[j]] = v.data[j];
  }
  return Status::kOk;
}

// The whole column of an instrument: its result as write_result puts it, and
// NaN on every other day, each value written once.  Returns what write_result
// returns; when that is kIrregular the column is all NaN.
inline Status write_column(const Value& v, const Traded& traded, int64_t ndays, double* column) {
  const double nan = nan_value();
  const int64_t k = traded.k;
  int64_t m = 0;  // the traded days written: the last m
  if (v.kind == ValueKind::kScalar) {
    m = k;
  } else if (v.kind == ValueKind::kSeries && v.size <= k) {
    m = v.size;
  } else {
    std::fill(column, column + ndays, nan);
    return Status::kIrregular;
  }
  if (m == 0 || !(traded.every_day() || long_runs(traded))) {
    std::fill(column, column + ndays, nan);
    return write_result(v, traded, ndays, column);
  }
  int64_t next = 0;  // the first row not written yet
  for_each_span(traded, k - m, [&](int64_t j, int64_t row, int64_t length) {
    std::fill(column + next, column + row, nan);
    double* dst = column + row;
    if (v.kind == ValueKind::kScalar) {
      std::fill(dst, dst + length, v.scalar);
    } else {
      std::memcpy(dst, v.data + (j - (k - m)), static_cast<size_t>(length) * sizeof(double));
    }
    next = row + length;
  });
  std::fill(column + next, column + ndays, nan);
  return Status::kOk;
}

}  // namespace corvel::kernels::engine
