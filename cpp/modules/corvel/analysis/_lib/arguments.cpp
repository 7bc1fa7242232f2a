/*
 * Binds a Python call's arguments to a kernel's Signature and turns them into the C++ values the
 * analysis kernels take. bind_arguments runs first and yields one object per parameter, in
 * declaration order. as_int32 and as_double then convert the scalar slots, ndarray_arg and
 * buffer_arg build the interop::Read settings for the 2-D array arguments, and the require_*
 * helpers check preconditions afterwards. Every failure raises a Python exception, so no caller
 * gets a partial result.
 */
#include "arguments.hpp"

#include <climits>
#include <cstring>
#include <string>

#include "interop/interop.hpp"

namespace corvel::analysis_lib {

using corvel::interop::format;
using corvel::interop::raise;

namespace {

// Separators follow English usage: two names give 'a' and 'b', and three give 'a', 'b', and 'c'.
// For three names, i=1 is not last and gets ", ", while i=2 is last with more than two names and
// gets ", and ".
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

}  // namespace

std::vector<py::object> bind_arguments(const Signature& sig, const py::args& args,
                                       const py::kwargs& kwargs) {
  const size_t n_params = sig.params.size();
  size_t n_required = 0;
  // The required count only shapes the too-many message, as "from 1 to 2" when some parameters
  // have defaults.
  for (const Param& p : sig.params) n_required += p.has_default ? 0 : 1;
  const size_t n_pos = args.size();
  // Checked before anything is bound, so winsorize_mad(a, 1, 2) reports "takes from 1 to 2
  // positional arguments but 3 were given".
  if (n_pos > n_params) {
    const py::str takes = n_required == n_params ? format("{}", n_params)
                                                 : format("from {} to {}", n_required, n_params);
    raise(PyExc_TypeError,
          format("{}() takes {} positional argument{} but {} {} given", sig.kernel, takes,
                 n_params == 1 ? "" : "s", n_pos, n_pos == 1 ? "was" : "were"));
  }
  // Default-constructed slots hold null and test false, which marks a parameter as not yet bound
  // in the tests below.
  std::vector<py::object> bound(n_params);
  for (size_t i = 0; i < n_pos; ++i) bound[i] = args[i];
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    // n_params serves as the not-found sentinel, and the scan always runs over all names.
    size_t index = n_params;
    for (size_t i = 0; i < n_params; ++i) {
      if (key == sig.params[i].name) index = i;
    }
    if (index == n_params) {
      raise(PyExc_TypeError,
            format("{}() got an unexpected keyword argument {!r}", sig.kernel, key));
    }
    // A keyword naming a parameter already filled by position is rejected rather than overwriting
    // it.
    if (bound[index]) {
      raise(PyExc_TypeError, format("{}() got multiple values for argument {!r}", sig.kernel, key));
    }
    bound[index] = py::reinterpret_borrow<py::object>(item.second);
  }
  std::vector<const char*> missing;
  for (size_t i = 0; i < n_params; ++i) {
    if (bound[i]) continue;
    if (sig.params[i].has_default) {
      // Defaults become Python floats, the only kind of default a Param can carry.
      bound[i] = py::float_(sig.params[i].default_value);
    } else {
      missing.push_back(sig.params[i].name);
    }
  }
  // All missing required names are reported together, and only after defaults have filled their
  // slots.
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
  // An int, or an int subclass, is used as it is, without calling its own __int__.
  if (PyLong_Check(obj)) {
    as_int = py::reinterpret_borrow<py::object>(value);
  } else {
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    PyObject* converted = nullptr;
    // __int__ is tried before __index__, so 5.9 becomes 5 rather than being refused.
    if (nb != nullptr && nb->nb_int != nullptr) {
      converted = nb->nb_int(obj);
    } else if (nb != nullptr && nb->nb_index != nullptr) {
      converted = PyNumber_Index(obj);
    } else {
      raise(PyExc_TypeError, format("{}() argument {!r} must be an integer, not {}", kernel, name,
                                    py::type::handle_of(value).attr("__name__")));
    }
    // A null result means the conversion raised, and that exception propagates unchanged.
    if (converted == nullptr) throw py::error_already_set();
    as_int = py::reinterpret_steal<py::object>(converted);
    // __int__ may return any object, so its result is checked to be an int.
    if (!PyLong_Check(as_int.ptr())) {
      raise(PyExc_TypeError, format("{}() argument {!r}: __int__ returned non-int (type {})",
                                    kernel, name, py::type::handle_of(as_int).attr("__name__")));
    }
  }
  int overflow = 0;
  // On overflow, v is -1 with no error set, so the check below catches only real failures and
  // overflow is handled by the range test.
  const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // 2**31 raises OverflowError, while -2**31 is accepted.
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
    raise(PyExc_OverflowError,
          format("{}() argument {!r}: value too large to convert to int", kernel, name));
  }
  return static_cast<int32_t>(v);
}

double as_double(const py::handle& value) {
  const double v = PyFloat_AsDouble(value.ptr());
  // -1.0 alone is a legitimate value, so only -1.0 together with a pending error counts as
  // failure.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

namespace {

// Templates shared by both message sets; interop fills the braced fields.
constexpr interop::Failure kWrongDimensions{
    interop::Error::kValue,
    "Buffer has wrong number of dimensions (expected {expected}, got {ndim})"};
constexpr interop::Failure kWrongDtype{
    interop::Error::kValue, "Buffer dtype mismatch, expected '{want_ctype}' but got '{ctype}'"};

constexpr interop::ArrayMessages kNdarrayMessages{
    {interop::Error::kType,
     "Argument {arg!r} has incorrect type (expected numpy.ndarray, got {type})"},
    {},
    kWrongDimensions,
    kWrongDtype};

// What the exporter raises when it exports no buffer stands.
constexpr interop::ArrayMessages kBufferMessages{{interop::Error::kReraise, nullptr},
                                                 {interop::Error::kReraise, nullptr},
                                                 kWrongDimensions,
                                                 kWrongDtype};

}  // namespace

// Used for every ndarray argument: strided reads in place, with exact element type.
interop::Read ndarray_arg(const char* name) {
  interop::Read how;
  how.arg = name;
  how.from = interop::From::kNdarray;
  how.elements = interop::Elements::kExact;
  how.layout = interop::Layout::kStrided;
  how.messages = &kNdarrayMessages;
  return how;
}

interop::Read buffer_arg() {
  // Starts from ndarray_arg so element and layout rules stay identical, then changes only the
  // source and the messages; the argument name is always "arr".
  interop::Read how = ndarray_arg("arr");
  how.from = interop::From::kBuffer;
  how.messages = &kBufferMessages;
  return how;
}

void require_ndarray(const py::handle& value, const char* name) {
  // Checks the source type only and reads nothing, so callers can reject any array argument's type
  // before reading the first.
  interop::require_source(value, ndarray_arg(name));
}

void fail_argument(const char* kernel, const char* name, const py::str& why) {
  raise(PyExc_ValueError, format("{}() argument {!r} {}", kernel, name, why));
}

void require_at_least_one(int32_t value, const char* kernel, const char* name) {
  // Zero and negative values both fail, for example "must be at least 1, got 0".
  if (value < 1) fail_argument(kernel, name, format("must be at least 1, got {}", value));
}

template <typename T>
void require_covers(const View2D<T>& array, const char* array_name, const View2D<T>& bins,
                    const char* bins_name, const char* kernel) {
  // Only the shape is compared: returns 5 x 3 against bins 5 x 4 fails, and a larger array passes.
  if (array.nrows < bins.nrows || array.ncols < bins.ncols) {
    fail_argument(kernel, array_name,
                  format("must have at least the shape of {!r}: got {} x {}, {!r} is {} x {}",
                         bins_name, array.nrows, array.ncols, bins_name, bins.nrows, bins.ncols));
  }
}
// The template is defined only in this file, so its double and float forms are instantiated here
// for the two kernel variants.
template void require_covers<double>(const View2D<double>&, const char*, const View2D<double>&,
                                     const char*, const char*);
template void require_covers<float>(const View2D<float>&, const char*, const View2D<float>&,
                                    const char*, const char*);

}  // namespace corvel::analysis_lib
