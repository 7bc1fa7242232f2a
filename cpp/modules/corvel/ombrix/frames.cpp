// Frames <-> the strided float64 views the cross-sectional kernels read
// (through interop's array reader).
#include "interop/result_blocks.hpp"
#include "ombrix.hpp"

namespace corvel::ombrix {

using namespace corvel::interop;

// Only frames are read here; anything else gives nothing. A frame whose columns read_numbers
// cannot read as numbers also gives nothing.
std::optional<FrameView> native_frame(const py::handle& df) {
  if (!is_frame(df)) return std::nullopt;
  return read_numbers(df, "frame values", true).values;
}

py::object frame_like(const py::handle& values, const py::handle& df) {
  return make_frame(values, df.attr("index"), df.attr("columns"));
}

bool equals(const py::handle& a, const char* b) {
  int r = PyObject_RichCompareBool(a.ptr(), py::str(b).ptr(), Py_EQ);
  // A negative result means the comparison itself raised, and that Python error is propagated.
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

std::optional<double> plain_real(const py::handle& obj) {
  // bool is a subclass of int, so True and False pass as 1.0 and 0.0.
  if (!PyFloat_Check(obj.ptr()) && !PyLong_Check(obj.ptr())) return std::nullopt;
  double v = PyFloat_AsDouble(obj.ptr());
  // -1.0 together with a pending error means the conversion failed, for example an int too large
  // for a double. The error is cleared and nothing is returned.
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
  // -inf is built as a Python float from numpy's inf.
  infs.append(-np.attr("inf").cast<double>());
  return df.attr("replace")(infs, np.attr("nan"));
}

FrameView values_of(const py::handle& obj, const char* what) {
  if (is_frame(obj)) {
    Numbers numbers = read_numbers(obj, what, true);
    // A frame that read_numbers leaves without values falls through to the numpy conversion below.
    if (numbers.values) return std::move(*numbers.values);
  }
  // anything else as numpy converts it (its error standing)
  return read_matrix<double>(pandas_values(obj, "float64"), strided_values(what));
}

}  // namespace corvel::ombrix
