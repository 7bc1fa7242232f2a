// The served values of an evaluation (a context's frames and fixed values) as
// the program's sources, read in place where their buffers allow it.
#include "native_lane.hpp"

#include <string>
#include <vector>

namespace corvel::fennox::lane {

using namespace corvel::interop;

namespace {

// The dtype tag of a numpy dtype of the machine's byte order that the lane
// reads natively (pandas' own dtypes are read through Python).
bool numpy_tag(const py::handle& dtype, eng::DType& t) {
  if (!py::isinstance<py::dtype>(dtype)) return false;
  const auto dt = py::reinterpret_borrow<py::dtype>(dtype);
  return native_byte_order(dt.byteorder()) && dtype_tag(dt.kind(), dt.itemsize(), t);
}

// A frame's values as float64, each column contiguous, without a copy when
// the frame already holds them so (a view of a larger buffer keeps its
// column stride as the leading dimension).
bool frame_buffer(const py::object& frame, int64_t ndays, eng::Source& src,
                  std::vector<py::object>& keep) {
  const F64Matrix m = frame_values(frame, "frame values", Layout::kColumns);
  if (m.nrows != ndays) return false;
  src.values = m.data;
  src.ndays = ndays;
  src.ncols = m.ncols;
  src.ld = (m.ncols > 1 && m.col_stride > ndays) ? m.col_stride : ndays;
  keep.push_back(m.owner);
  return true;
}

}  // namespace

bool frame_source(const py::object& value, const py::list& ids, int64_t ndays, eng::Source& src,
                  std::vector<py::object>& keep) {
  if (!py::type::of(value).is(global("pd").attr("DataFrame"))) return false;
  if (static_cast<int64_t>(py::len(value.attr("index"))) != ndays) return false;
  py::object columns = value.attr("columns");
  if (!truthy(columns.attr("is_unique"))) return false;
  py::list dtypes = as_list(value.attr("dtypes").attr("unique")());
  src.dtype = eng::DType::kFloat;
  if (py::len(dtypes) > 1) return false;
  if (py::len(dtypes) == 1 && !numpy_tag(dtypes[0], src.dtype)) return false;
  if (!frame_buffer(value, ndays, src, keep)) return false;
  src.column = label_positions(columns, ids);
  return true;
}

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
  if (!numpy_tag(a.attr("dtype"), src.dtype)) return false;
  F64Vector v = as_f64_vector(arr, "fixed value");
  src.values = v.data;
  src.ndays = ndays;
  src.ld = ndays;
  src.ncols = 1;
  keep.push_back(v.owner);
  src.column.assign(py::len(ids), 0);
  return true;
}

}  // namespace corvel::fennox::lane
