#include "arguments.hpp"

#include <climits>
#include <cstring>
#include <string>

#include "interop/interop.hpp"

namespace corvel::analysis_lib {

using corvel::interop::format;
using corvel::interop::raise;

namespace {

bool host_is_little_endian() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// How a numpy dtype is named in the messages: C names for the float types,
// numpy's own name otherwise, with the byte order when it is not native.
py::str describe_dtype(const py::dtype& dt) {
  std::string name;
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'f' && size == 8) {
    name = "double";
  } else if (kind == 'f' && size == 4) {
    name = "float";
  } else if (kind == 'f' && size == 2) {
    name = "half";
  } else if (kind == 'f' && size > 8) {
    name = "long double";
  } else {
    name = py::str(dt.attr("name"));
  }
  const char order = dt.byteorder();
  if (order == '<' && !host_is_little_endian()) name += " (little-endian)";
  if (order == '>' && host_is_little_endian()) name += " (big-endian)";
  return py::str(name);
}

bool is_native_order(char order) {
  return order == '=' || order == '|' || (order == '<' && host_is_little_endian()) ||
         (order == '>' && !host_is_little_endian());
}

// A buffer format string describes one T in native byte order.
template <typename T>
bool is_native_format(const char* fmt) {
  if (fmt == nullptr) return false;
  const char code = sizeof(T) == 8 ? 'd' : 'f';
  if (fmt[0] == code && fmt[1] == '\0') return true;
  if (fmt[1] != code || fmt[2] != '\0') return false;
  switch (fmt[0]) {
    case '@':
    case '=': return true;
    case '<': return host_is_little_endian();
    case '>':
    case '!': return !host_is_little_endian();
    default: return false;
  }
}

py::str describe_format(const char* fmt) {
  if (fmt == nullptr) return py::str("unsigned char");
  std::string f = fmt;
  std::string order;
  if (!f.empty() && std::strchr("@=<>!", f[0]) != nullptr) {
    if ((f[0] == '<' && !host_is_little_endian()) ||
        ((f[0] == '>' || f[0] == '!') && host_is_little_endian())) {
      order = f[0] == '<' ? " (little-endian)" : " (big-endian)";
    }
    f = f.substr(1);
  }
  if (f == "d") return py::str("double" + order);
  if (f == "f") return py::str("float" + order);
  if (f == "e") return py::str("half" + order);
  if (f == "g") return py::str("long double" + order);
  return py::str("'" + f + "'" + order);
}

[[noreturn]] void wrong_dimensions(int64_t found) {
  raise(PyExc_ValueError,
        format("Buffer has wrong number of dimensions (expected 2, got {})", found));
}

template <typename T>
[[noreturn]] void wrong_dtype(const py::str& found) {
  raise(PyExc_ValueError,
        format("Buffer dtype mismatch, expected '{}' but got '{}'", type_name<T>(), found));
}

}  // namespace

template <>
const char* type_name<double>() {
  return "double";
}
template <>
const char* type_name<float>() {
  return "float";
}

std::vector<py::object> bind_arguments(const Signature& sig, const py::args& args,
                                       const py::kwargs& kwargs) {
  const size_t n_params = sig.params.size();
  size_t n_required = 0;
  for (const Param& p : sig.params) n_required += p.has_default ? 0 : 1;
  const size_t n_pos = args.size();
  if (n_pos > n_params) {
    const py::str takes = n_required == n_params ? format("{}", n_params)
                                                 : format("from {} to {}", n_required, n_params);
    raise(PyExc_TypeError,
          format("{}() takes {} positional argument{} but {} {} given", sig.kernel, takes,
                 n_params == 1 ? "" : "s", n_pos, n_pos == 1 ? "was" : "were"));
  }
  std::vector<py::object> bound(n_params);
  for (size_t i = 0; i < n_pos; ++i) bound[i] = args[i];
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    size_t index = n_params;
    for (size_t i = 0; i < n_params; ++i) {
      if (key == sig.params[i].name) index = i;
    }
    if (index == n_params) {
      raise(PyExc_TypeError,
            format("{}() got an unexpected keyword argument {!r}", sig.kernel, key));
    }
    if (bound[index]) {
      raise(PyExc_TypeError, format("{}() got multiple values for argument {!r}", sig.kernel, key));
    }
    bound[index] = py::reinterpret_borrow<py::object>(item.second);
  }
  std::vector<const char*> missing;
  for (size_t i = 0; i < n_params; ++i) {
    if (bound[i]) continue;
    if (sig.params[i].has_default) {
      bound[i] = py::float_(sig.params[i].default_value);
    } else {
      missing.push_back(sig.params[i].name);
    }
  }
  if (!missing.empty()) {
    raise(PyExc_TypeError,
          format("{}() missing {} required argument{}: {}", sig.kernel, missing.size(),
                 missing.size() == 1 ? "" : "s", quoted_list(missing)));
  }
  return bound;
}

int32_t as_int32(const py::handle& value, const char* kernel, const char* name) {
  PyObject* obj = value.ptr();
  py::object as_int;
  if (PyLong_Check(obj)) {
    as_int = py::reinterpret_borrow<py::object>(value);
  } else {
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    PyObject* converted = nullptr;
    if (nb != nullptr && nb->nb_int != nullptr) {
      converted = nb->nb_int(obj);
    } else if (nb != nullptr && nb->nb_index != nullptr) {
      converted = PyNumber_Index(obj);
    } else {
      raise(PyExc_TypeError, format("{}() argument {!r} must be an integer, not {}", kernel, name,
                                    py::type::handle_of(value).attr("__name__")));
    }
    if (converted == nullptr) throw py::error_already_set();
    as_int = py::reinterpret_steal<py::object>(converted);
    if (!PyLong_Check(as_int.ptr())) {
      raise(PyExc_TypeError, format("{}() argument {!r}: __int__ returned non-int (type {})",
                                    kernel, name, py::type::handle_of(as_int).attr("__name__")));
    }
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
    raise(PyExc_OverflowError,
          format("{}() argument {!r}: value too large to convert to int", kernel, name));
  }
  return static_cast<int32_t>(v);
}

double as_double(const py::handle& value) {
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

void require_ndarray(const py::handle& value, const char* name) {
  if (!py::isinstance<py::array>(value)) {
    raise(PyExc_TypeError,
          format("Argument {!r} has incorrect type (expected numpy.ndarray, got {})", name,
                 py::type::handle_of(value).attr("__name__")));
  }
}

template <typename T>
View2D<T> array_view(const py::handle& value, const char* name) {
  require_ndarray(value, name);
  const auto arr = py::reinterpret_borrow<py::array>(value);
  if (arr.ndim() != 2) wrong_dimensions(arr.ndim());
  const py::dtype dt = arr.dtype();
  if (dt.kind() != 'f' || dt.itemsize() != static_cast<py::ssize_t>(sizeof(T)) ||
      !is_native_order(dt.byteorder())) {
    wrong_dtype<T>(describe_dtype(dt));
  }
  View2D<T> v;
  v.base = static_cast<const char*>(arr.data());
  v.rows = static_cast<int64_t>(arr.shape(0));
  v.cols = static_cast<int64_t>(arr.shape(1));
  v.row_stride = static_cast<int64_t>(arr.strides(0));
  v.col_stride = static_cast<int64_t>(arr.strides(1));
  return v;
}
template View2D<double> array_view<double>(const py::handle&, const char*);
template View2D<float> array_view<float>(const py::handle&, const char*);

template <typename T>
BufferView<T>::BufferView(const py::handle& value) {
  // PyBUF_RECORDS_RO: strides and format, read-only exporters welcome.
  if (PyObject_GetBuffer(value.ptr(), &buffer_, PyBUF_RECORDS_RO) != 0) {
    throw py::error_already_set();
  }
  held_ = true;
  if (buffer_.ndim != 2) {
    const int found = buffer_.ndim;
    release();
    wrong_dimensions(found);
  }
  if (buffer_.itemsize != static_cast<Py_ssize_t>(sizeof(T)) ||
      !is_native_format<T>(buffer_.format)) {
    const py::str found = describe_format(buffer_.format);
    release();
    wrong_dtype<T>(found);
  }
  view_.base = static_cast<const char*>(buffer_.buf);
  view_.rows = static_cast<int64_t>(buffer_.shape[0]);
  view_.cols = static_cast<int64_t>(buffer_.shape[1]);
  view_.row_stride = buffer_.strides ? static_cast<int64_t>(buffer_.strides[0])
                                     : static_cast<int64_t>(buffer_.shape[1] * sizeof(T));
  view_.col_stride =
      buffer_.strides ? static_cast<int64_t>(buffer_.strides[1]) : static_cast<int64_t>(sizeof(T));
}

template <typename T>
BufferView<T>::~BufferView() {
  release();
}

template <typename T>
void BufferView<T>::release() {
  if (held_) PyBuffer_Release(&buffer_);
  held_ = false;
}

template class BufferView<double>;
template class BufferView<float>;

void fail_argument(const char* kernel, const char* name, const py::str& why) {
  raise(PyExc_ValueError, format("{}() argument {!r} {}", kernel, name, why));
}

void require_at_least_one(int32_t value, const char* kernel, const char* name) {
  if (value < 1) fail_argument(kernel, name, format("must be at least 1, got {}", value));
}

template <typename T>
void require_covers(const View2D<T>& array, const char* array_name, const View2D<T>& bins,
                    const char* bins_name, const char* kernel) {
  if (array.rows < bins.rows || array.cols < bins.cols) {
    fail_argument(kernel, array_name,
                  format("must have at least the shape of {!r}: got {} x {}, {!r} is {} x {}",
                         bins_name, array.rows, array.cols, bins_name, bins.rows, bins.cols));
  }
}
template void require_covers<double>(const View2D<double>&, const char*, const View2D<double>&,
                                     const char*, const char*);
template void require_covers<float>(const View2D<float>&, const char*, const View2D<float>&,
                                    const char*, const char*);

}  // namespace corvel::analysis_lib
