// Frames <-> the strided float64 views the cross-sectional kernels read
// (through interop's array reader).
#include "interop/result_blocks.hpp"
#include "ombrix.hpp"

#include <cstring>
#include <string>

namespace corvel::ombrix {

using namespace corvel::interop;

py::module_ pandas() { return py::module_::import("pandas"); }
py::module_ numpy() { return py::module_::import("numpy"); }

namespace {

bool is_dataframe(const py::handle& obj) { return is_instance(obj, pandas().attr("DataFrame")); }

// True when every column of the frame has a plain numpy dtype whose kind is
// in `kinds` (float columns only as float64 unless `any_float_width`).
bool numeric_columns(const py::handle& df, const char* kinds, bool any_float_width) {
  py::object np_dtype = numpy().attr("dtype");
  py::list dtypes = df.attr("dtypes").attr("tolist")();
  PyObject* last_ok = nullptr;
  for (py::handle d : dtypes) {
    if (d.ptr() == last_ok) continue;
    int is = PyObject_IsInstance(d.ptr(), np_dtype.ptr());
    if (is < 0) throw py::error_already_set();
    if (!is) return false;
    std::string kind = py::str(d.attr("kind"));
    if (kind.size() != 1 || std::strchr(kinds, kind[0]) == nullptr) return false;
    if (kind == "f" && !any_float_width && d.attr("itemsize").cast<int64_t>() != 8) return false;
    last_ok = d.ptr();
  }
  return true;
}

}  // namespace

std::optional<FrameView> native_frame(const py::handle& df, const char* kinds,
                                      bool any_float_width) {
  if (!is_dataframe(df) || !numeric_columns(df, kinds, any_float_width)) return std::nullopt;
  // Read in place whatever the frame's layout.
  return frame_values(df, "frame values", Layout::kStrided);
}

py::array_t<double, py::array::f_style> new_result(int64_t nrows, int64_t ncols) {
  return new_result_matrix(nrows, ncols);
}

py::object frame_like(const py::handle& values, const py::handle& df) {
  return make_frame(values, df.attr("index"), df.attr("columns"));
}

bool equals(const py::handle& a, const char* b) {
  int r = PyObject_RichCompareBool(a.ptr(), py::str(b).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

std::optional<double> plain_real(const py::handle& obj) {
  if (!PyFloat_Check(obj.ptr()) && !PyLong_Check(obj.ptr())) return std::nullopt;
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

py::object multiply(const py::handle& a, const py::handle& b) {
  PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

[[noreturn]] void raise_type_error(const py::handle& message) { raise(PyExc_TypeError, message); }

py::object without_infinities(const py::handle& df) {
  py::object np = numpy();
  py::list infs;
  infs.append(np.attr("inf"));
  infs.append(-np.attr("inf").cast<double>());
  return df.attr("replace")(infs, np.attr("nan"));
}

FrameView values_of(const py::handle& obj, const char* what) {
  return read_matrix<double>(pandas_values(obj, "float64"), strided_values(what));
}

}  // namespace corvel::ombrix
