// The program's Python nodes, run through Python on numpy arrays with the
// values the Python lane would give them.
#include "native_lane.hpp"

#include <algorithm>
#include <utility>

namespace corvel::fennox::lane {

namespace {

// True for a plain 1-D float64, int64 or bool numpy array, with its tag.
bool series_dtype(const py::object& r, const py::object& ndarray, eng::DType& t) {
  // Only an exact numpy.ndarray counts as a series; a subclass of it is kept as an object.
  if (!py::type::of(r).is(ndarray)) return false;
  const auto e = interop::element_type(r);
  return e && e->ndim == 1 && dtype_tag(e->kind, e->itemsize, t);
}

}  // namespace

bool dtype_tag(char kind, int64_t itemsize, eng::DType& t) {
  // Floats and ints must have 8-byte items, so float32 (kind 'f', itemsize 4) returns false and
  // leaves `t` untouched; bool is accepted at any item size.
  if (kind == 'f' && itemsize == 8) {
    t = eng::DType::kFloat;
  } else if (kind == 'i' && itemsize == 8) {
    t = eng::DType::kInt;
  } else if (kind == 'b') {
    t = eng::DType::kBool;
  } else {
    return false;
  }
  return true;
}

py::object numpy_type(const char* name) { return py::module_::import("numpy").attr(name); }

void PyHost::call(int32_t node, const eng::Value* const* args, int n, eng::Value& out) {
  py::tuple t(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) t[static_cast<size_t>(i)] = to_py(*args[i]);
  from_py(funcs[static_cast<size_t>(node)](*t), out);
}

py::object PyHost::to_py(const eng::Value& v) {
  if (v.kind == eng::ValueKind::kSeries) {
    // A series is held as doubles, so int and bool series are cast back with astype, giving the
    // callable the dtype the Python lane would pass.
    py::array_t<double> a = interop::new_f64(v.size);
    if (v.size > 0) std::copy(v.data, v.data + v.size, a.mutable_data());
    if (v.dtype == eng::DType::kInt) return a.attr("astype")("int64");
    if (v.dtype == eng::DType::kBool) return a.attr("astype")("bool");
    return std::move(a);
  }
  // A constant node takes precedence over an object index.
  if (v.const_node >= 0) return consts[static_cast<size_t>(v.const_node)];
  return objects[static_cast<size_t>(v.object)];
}

void PyHost::from_py(py::object r, eng::Value& out) {
  // Both indices are reset first so that a stale one cannot survive into the new value.
  out.const_node = -1;
  out.object = -1;
  eng::DType t;
  if (series_dtype(r, ndarray_, t)) {
    const interop::F64Vector f = interop::as_f64_vector(r, "series");
    double* d = out.own_series(f.size, t);
    std::copy(f.data, f.data + f.size, d);
    return;
  }
  out.kind = eng::ValueKind::kObject;
  // The object's index is its position in `objects`, which with_python clears before and after
  // each instrument.
  out.object = static_cast<int64_t>(objects.size());
  objects.push_back(std::move(r));
}

}  // namespace corvel::fennox::lane
