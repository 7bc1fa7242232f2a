/*
 * Reads numpy arrays, buffer exporters and pandas objects as typed views of one, two or three
 * dimensions, each paired with the Python object that keeps its memory alive. read_vector,
 * read_matrix and read_cube all go through read_typed. That function either takes the buffer path
 * (read_buffer) or converts through numpy, then checks the dimension count and the element type,
 * and finally lets fitted copy the data when its alignment, strides or order do not suit the
 * layout asked for. Each refusal goes through fail, which formats the module's message or a
 * default over one dictionary of fields. read_numbers sorts a frame's column dtypes first, then
 * converts object columns one value at a time and every other frame through to_numpy.
 */
#include "interop/arrays.hpp"

#include "interop/messages.hpp"
#include "interop/pyobjects.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace corvel::interop {

namespace {

using npy = py::detail::npy_api;

// Every numpy C-API call in this file goes through this table that pybind11 holds.
const npy& api() { return npy::get(); }

// PyArray_Check accepts ndarray subclasses as well as ndarray itself.
bool is_ndarray(const py::handle& obj) { return api().PyArray_Check_(obj.ptr()); }

// ---- element types

// numpy's kind letter of an element type.
template <typename T>
constexpr char kind_of() {
  // bool must be tested before the integer branch: std::is_signed_v<bool> is false, so bool would
  // otherwise get 'u'.
  if constexpr (std::is_same_v<T, bool>) {
    return 'b';
  } else if constexpr (std::is_floating_point_v<T>) {
    return 'f';
  } else {
    return std::is_signed_v<T> ? 'i' : 'u';
  }
}

// The descriptor of an ndarray, borrowed.
py::dtype dtype_of(const py::handle& arr) {
  // The descriptor field is read straight from the array struct, and reinterpret_borrow takes a
  // new reference to it.
  return py::reinterpret_borrow<py::dtype>(py::detail::array_proxy(arr.ptr())->descr);
}

// True when the descriptor is one of T in native byte order (read from its
// fields, without a reference taken).
template <typename T>
bool holds_descr(PyObject* descr) {
  // Only fields are read here, so this works on any descriptor pointer and never calls into
  // Python.
  const auto* d = py::detail::array_descriptor_proxy(descr);
  if (d->kind != kind_of<T>() || !native_byte_order(d->byteorder)) return false;
  // numpy 2 moved elsize in the descriptor struct, so the runtime version picks which layout to
  // read it from. For example, int64 on a little-endian machine has kind 'i', byteorder '<' or '='
  // and elsize 8, which matches int64_t.
  const auto size = api().PyArray_RUNTIME_VERSION_ < 0x12
                        ? py::detail::array_descriptor1_proxy(descr)->elsize
                        : py::detail::array_descriptor2_proxy(descr)->elsize;
  return static_cast<size_t>(size) == sizeof(T);
}

template <typename T>
bool holds(const py::handle& arr) {
  // arr must already be known to be an ndarray, because its struct is read without a check.
  return holds_descr<T>(py::detail::array_proxy(arr.ptr())->descr);
}

// A buffer format: its byte-order prefix and one element code.
struct Format {
  bool native = true;        // the machine's byte order
  bool native_sizes = true;  // '@' or no prefix: the machine's sizes
  char code = 0;             // 0: not a single element
  // For a null format, parse_format sets code 'B' and leaves body as "B", matching the buffer
  // protocol's unsigned bytes.
  const char* body = "B";    // the format after its prefix
};

// '!' (network order) is read as '>'. '=' keeps native order but standard sizes. For example, "<d"
// on a little-endian machine gives native true, native_sizes false, body "d" and code 'd'.
Format parse_format(const char* fmt) {
  Format f;
  if (fmt == nullptr) {
    f.code = 'B';
    return f;
  }
  if (fmt[0] != '\0' && std::strchr("@=<>!", fmt[0]) != nullptr) {
    const char p = fmt[0];
    f.native_sizes = p == '@';
    f.native = p == '@' || native_byte_order(p == '!' ? '>' : p);
    ++fmt;
  }
  f.body = fmt;
  // Only a one-character body names a single element. An empty body, a repeat count such as "2d"
  // or a struct layout leaves code at 0.
  if (fmt[0] != '\0' && fmt[1] == '\0') f.code = fmt[0];
  return f;
}

// The kind and size of a buffer element code (struct module rules).
bool code_kind(const Format& f, char& kind, size_t& size) {
  // Standard sizes ('=', '<', '>', '!') fix 'i' and 'l' at 4 bytes. With '@' or no prefix they
  // take the C sizes.
  const bool ns = f.native_sizes;
  switch (f.code) {
    case '?': kind = 'b', size = 1; return true;
    case 'b': kind = 'i', size = 1; return true;
    case 'B': kind = 'u', size = 1; return true;
    case 'h': kind = 'i', size = 2; return true;
    case 'H': kind = 'u', size = 2; return true;
    case 'i': kind = 'i', size = ns ? sizeof(int) : 4; return true;
    case 'I': kind = 'u', size = ns ? sizeof(unsigned) : 4; return true;
    case 'l': kind = 'i', size = ns ? sizeof(long) : 4; return true;
    case 'L': kind = 'u', size = ns ? sizeof(unsigned long) : 4; return true;
    case 'q': kind = 'i', size = 8; return true;
    case 'Q': kind = 'u', size = 8; return true;
    // 'n' and 'N' exist only with native sizes, so any other prefix reports them as unknown even
    // though kind and size are set.
    case 'n': kind = 'i', size = sizeof(Py_ssize_t); return ns;
    case 'N': kind = 'u', size = sizeof(size_t); return ns;
    case 'e': kind = 'f', size = 2; return true;
    case 'f': kind = 'f', size = 4; return true;
    case 'd': kind = 'f', size = 8; return true;
    default: return false;
  }
}

template <typename T>
bool format_holds(const char* fmt, Py_ssize_t itemsize) {
  // For T=int64_t on a little-endian machine, "<q" with itemsize 8 passes. ">q" fails on byte
  // order, and "q" with itemsize 4 fails on size.
  const Format f = parse_format(fmt);
  char kind = 0;
  size_t size = 0;
  return f.native && code_kind(f, kind, size) && kind == kind_of<T>() && size == sizeof(T) &&
         itemsize == static_cast<Py_ssize_t>(sizeof(T));
}

// ---- element types as the messages name them

std::string order_note(bool little) { return little ? " (little-endian)" : " (big-endian)"; }

// str() of a dtype ('float64', '<M8[ns]'), taken through its object base:
// pybind11 2 finds str's other constructors as good a match for a dtype.
py::str dtype_text(const py::dtype& dt) { return py::str(static_cast<const py::object&>(dt)); }

// Floats are named by their C type according to size, so anything wider than 8 bytes is called
// long double. All other kinds keep numpy's name, such as "int64" or "<U1".
py::str ctype_of_dtype(const py::dtype& dt) {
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
  // '|' (one-byte elements) and '=' count as native, so only an explicit foreign '<' or '>' adds
  // the note.
  if (!native_byte_order(order)) name += order_note(order == '<');
  return py::str(name);
}

py::str ctype_of_format(const char* fmt) {
  // A null format means unsigned bytes, matching the "B" that fail shows as {format}.
  if (fmt == nullptr) return py::str("unsigned char");
  const Format parsed = parse_format(fmt);
  const std::string f = parsed.body;
  // A non-native prefix is '<', '>' or '!'. Every prefix except '<' is noted as big-endian.
  const std::string order = parsed.native ? "" : order_note(fmt[0] == '<');
  if (f == "d") return py::str("double" + order);
  if (f == "f") return py::str("float" + order);
  if (f == "e") return py::str("half" + order);
  if (f == "g") return py::str("long double" + order);
  // Any other format is quoted as given without its prefix; for example, "<q" on a big-endian
  // machine becomes "'q' (little-endian)".
  return py::str("'" + f + "'" + order);
}

// ---- failures

// What a failed read found, for its message.
struct Found {
  py::handle obj;
  // -1 until the read learns a dimension count; fail passes it as {ndim}.
  int ndim = -1;
  py::handle array;              // the ndarray read, for its element type
  const char* format = nullptr;  // a buffer's
  bool buffer = false;
  py::object error;  // the error numpy or the exporter raised
};

// Takes the pending Python error into found.error, or lets it stand.
void take_error(const Failure& f, Found& found) {
  // With nothing pending, found.error is left as it was.
  if (!PyErr_Occurred()) return;
  // kReraise rethrows numpy's or the exporter's error unchanged. Otherwise error_already_set
  // fetches and clears it, and its value goes into {error}.
  if (f.error == Error::kReraise) throw py::error_already_set();
  py::error_already_set err;
  found.error = err.value();
}

template <typename T>
[[noreturn]] void fail(const Failure& given, const Failure& fallback, const Read& how,
                       const Found& found, int expected) {
  // The given failure is used only if it has a text or asks for reraise. For example, a module
  // ndim failure with a null text and kValue falls back to default_ndim's message.
  const Failure& f = given.text != nullptr || given.error == Error::kReraise ? given : fallback;
  if (f.error == Error::kReraise) {
    // An error still pending wins. A stored error is set again under its own type, so a reraise
    // failure never turns it into another exception.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (found.error) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(found.error.ptr())), found.error.ptr());
      throw py::error_already_set();
    }
  }
  // All fields are always supplied. str.format ignores keyword arguments a message does not name,
  // so each message uses only the ones it wants.
  py::dict fields;
  fields["owner"] = py::str(how.owner);
  fields["arg"] = py::str(how.arg);
  fields["type"] = py::type::handle_of(found.obj).attr("__name__");
  fields["cls"] = py::type::handle_of(found.obj);
  fields["ndim"] = found.ndim;
  fields["expected"] = expected;
  const py::dtype want = py::dtype::of<T>();
  fields["want"] = dtype_text(want);
  fields["want_ctype"] = ctype_of_dtype(want);
  fields["error"] = found.error ? found.error : py::none();
  // A buffer read reports its format string as both {dtype} and {format}. An ndarray reports
  // numpy's dtype name for both.
  if (found.buffer) {
    const py::str fmt(found.format != nullptr ? found.format : "B");
    fields["dtype"] = fmt;
    fields["format"] = fmt;
    fields["ctype"] = ctype_of_format(found.format);
  } else if (found.array) {
    const py::dtype dt = dtype_of(found.array);
    fields["dtype"] = dtype_text(dt);
    fields["format"] = dtype_text(dt);
    fields["ctype"] = ctype_of_dtype(dt);
  } else {
    fields["dtype"] = py::none();
    fields["format"] = py::none();
    fields["ctype"] = py::none();
  }
  // A null text formats as "{arg}", the bare argument name. Messages are Python format strings, so
  // literal braces must be doubled.
  const py::str message = py::str(f.text != nullptr ? f.text : "{arg}").attr("format")(**fields);
  // kReraise that found no error to rethrow also reaches this line and raises ValueError.
  raise(f.error == Error::kType ? PyExc_TypeError : PyExc_ValueError, message);
}

// Every failure here has a null text and kValue, so a read without messages takes every default.
const ArrayMessages kNoMessages{};

const ArrayMessages& messages_of(const Read& how) {
  return how.messages != nullptr ? *how.messages : kNoMessages;
}

template <typename T>
Failure default_not_array(const Read& how) {
  switch (how.from) {
    case From::kNdarray: return {Error::kType, "{arg} must be a numpy array, got {type}"};
    case From::kBuffer: return {Error::kReraise, nullptr};
    case From::kArrayLike: break;
  }
  if (how.elements == Elements::kCast) {
    return {Error::kValue, kind_of<T>() == 'f' ? "{arg} must be convertible to a {want} array"
                                               : "{arg} must be convertible to an array of {want}"};
  }
  return {Error::kType, "{arg} must be an array, got {type}"};
}

const Failure kDefaultNdim1{Error::kValue, "{arg} must be one-dimensional, got {ndim} dimensions"};
const Failure kDefaultNdim2{Error::kValue, "{arg} must be two-dimensional, got {ndim} dimensions"};
const Failure kDefaultNdim3{Error::kValue,
                            "{arg} must be three-dimensional, got {ndim} dimensions"};

// One and two dimensions have their own texts; every other count gets the three-dimensional text.
const Failure& default_ndim(int nd) {
  return nd == 1 ? kDefaultNdim1 : nd == 2 ? kDefaultNdim2 : kDefaultNdim3;
}
const Failure kDefaultDtype{Error::kValue, "{arg} must hold {want} values, got {dtype}"};

// ---- layouts

// Element strides of an array whose strides and address fit T; false when
// they do not (a dimension of one element may have any stride).
template <typename T>
bool element_strides(const char* data, int nd, const Py_ssize_t* shape, const Py_ssize_t* strides,
                     int64_t* out) {
  // The address is checked for alignment only when the array holds at least one element.
  constexpr auto size = static_cast<Py_ssize_t>(sizeof(T));
  bool empty = false;
  for (int d = 0; d < nd; ++d) empty = empty || shape[d] == 0;
  if (!empty && reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) return false;
  for (int d = 0; d < nd; ++d) {
    // A byte stride that is a whole number of elements becomes an element stride; negative strides
    // divide exactly as well. For a double field in packed records with byte stride 24, the
    // element stride is 3.
    if (strides[d] % size == 0) {
      out[d] = static_cast<int64_t>(strides[d] / size);
    } else if (shape[d] <= 1 || empty) {
      out[d] = 0;
    } else {
      return false;
    }
  }
  return true;
}

bool layout_fits(Layout layout, int nd, const Py_ssize_t* shape, const int64_t* es) {
  if (layout == Layout::kStrided) return true;
  // In one dimension, every layout except kStrided needs unit stride.
  if (nd == 1) return shape[0] <= 1 || es[0] == 1;
  if (nd == 3) {
    // cubes are read as they lie or C-ordered
    int64_t step = 1;
    // C order is checked from the last dimension outward, and any empty dimension accepts the
    // array. For shape (2,3,4) the element strides must be (12,4,1); a dimension of length 1 may
    // have any stride.
    for (int d = 2; d >= 0; --d) {
      if (shape[d] == 0) return true;
      if (shape[d] > 1 && es[d] != step) return false;
      step *= shape[d];
    }
    return true;
  }
  const int64_t rows = shape[0], cols = shape[1];
  if (rows == 0 || cols == 0) return true;
  switch (layout) {
    // For rows 3 and cols 4, kContiguous needs strides (4,1) and kFortran needs (1,3). kColumns
    // needs only unit row stride and a column stride of at least 3, so a column slice of a taller
    // Fortran array with strides (1,10) passes.
    case Layout::kContiguous: return (cols <= 1 || es[1] == 1) && (rows <= 1 || es[0] == cols);
    case Layout::kFortran: return (rows <= 1 || es[0] == 1) && (cols <= 1 || es[1] == rows);
    case Layout::kColumns: return (rows <= 1 || es[0] == 1) && (cols <= 1 || es[1] >= rows);
    case Layout::kStrided: break;
  }
  return true;
}

// kColumns asks numpy for Fortran order, which always satisfies its own check. kStrided asks for
// no order.
int order_flags(Layout layout) {
  switch (layout) {
    case Layout::kFortran:
    case Layout::kColumns: return npy::NPY_ARRAY_F_CONTIGUOUS_;
    case Layout::kContiguous: return npy::NPY_ARRAY_C_CONTIGUOUS_;
    case Layout::kStrided: break;
  }
  return 0;
}

// numpy's conversion of obj into an aligned array of T in the layout's order;
// null (with the error pending) when it cannot be made.
template <typename T>
py::object converted(const py::handle& obj, Layout layout, bool cast) {
  // ENSUREARRAY gives a base-class ndarray, and ALIGNED gives aligned data. FORCECAST allows casts
  // that lose information; without it numpy refuses them.
  int flags = npy::NPY_ARRAY_ENSUREARRAY_ | npy::NPY_ARRAY_ALIGNED_ | order_flags(layout);
  if (cast) flags |= npy::NPY_ARRAY_FORCECAST_;
  // PyArray_FromAny takes over the descriptor's reference.
  PyObject* r =
      api().PyArray_FromAny_(obj.ptr(), py::dtype::of<T>().release().ptr(), 0, 0, flags, nullptr);
  // The result is a new reference, or null when numpy raised; the null object tests false.
  return py::reinterpret_steal<py::object>(r);
}

// ---- the typed read

struct Shape {
  int nd = 0;
  Py_ssize_t shape[3] = {0, 0, 0};
  // Element strides, filled by element_strides or copied_buffer, in elements rather than bytes.
  int64_t es[3] = {0, 0, 0};
  // Points into the owner's memory, so it stays valid only as long as the returned owner lives.
  const char* data = nullptr;

  template <typename T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data);
  }
};

// True when the ndarray `arr` (of T) can be read in place in the layout.
template <typename T>
bool fits_in_place(const py::handle& arr, Layout layout) {
  const auto* p = py::detail::array_proxy(arr.ptr());
  Py_ssize_t shape[3] = {0, 0, 0};
  int64_t es[3] = {0, 0, 0};
  // More than three dimensions would overrun the fixed arrays, so such an array never fits in
  // place.
  if (p->nd > 3) return false;
  for (int d = 0; d < p->nd; ++d) shape[d] = p->dimensions[d];
  return element_strides<T>(p->data, p->nd, p->dimensions, p->strides, es) &&
         layout_fits(layout, p->nd, shape, es);
}

// The ndarray `arr` (of T) as a view in the layout asked for; a copy when its
// strides, address or order do not fit.
template <typename T>
py::object fitted(py::object arr, Layout layout, Shape& s) {
  // There are at most two passes: the array as it is, then one numpy copy. A copy that is aligned
  // and in the requested order should always fit, so a second miss raises SystemError.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto* p = py::detail::array_proxy(arr.ptr());
    s.data = p->data;
    for (int d = 0; d < s.nd; ++d) s.shape[d] = p->dimensions[d];
    if (element_strides<T>(p->data, s.nd, p->dimensions, p->strides, s.es) &&
        layout_fits(layout, s.nd, s.shape, s.es)) {
      return arr;
    }
    // The first conversion of a layout that does not fit is a C-ordered copy
    // for a strided read, the layout's own order otherwise.
    py::object copy =
        converted<T>(arr, layout == Layout::kStrided ? Layout::kContiguous : layout, false);
    if (!copy) throw py::error_already_set();
    arr = std::move(copy);
  }
  raise(PyExc_SystemError, py::str("numpy made an array that does not fit its element type"));
}

// A buffer's elements copied into a new C-ordered array of T.
template <typename T>
py::object copied_buffer(const Py_buffer& b, Shape& s) {
  // The copy is walked in C order. memcpy moves each element because the exporter's addresses may
  // not be aligned for T.
  std::vector<py::ssize_t> shape(s.shape, s.shape + s.nd);
  py::array_t<T> out(shape);
  T* dst = out.mutable_data();
  const auto* base = static_cast<const char*>(b.buf);
  // byte strides of the buffer (C order when it gives none), and the
  // element strides of the copy
  Py_ssize_t bs[3] = {0, 0, 0};
  Py_ssize_t total = 1;
  for (int d = s.nd - 1; d >= 0; --d) {
    // With null strides the buffer is C-contiguous. b.itemsize equals sizeof(T) here, because
    // format_holds checked it.
    bs[d] = b.strides != nullptr ? b.strides[d] : total * b.itemsize;
    s.es[d] = static_cast<int64_t>(total);
    total *= s.shape[d];
  }
  Py_ssize_t index[3] = {0, 0, 0};
  // total is the element count after the loop above, so an empty buffer copies nothing.
  for (Py_ssize_t k = 0; k < total; ++k) {
    Py_ssize_t offset = 0;
    for (int d = 0; d < s.nd; ++d) offset += index[d] * bs[d];
    std::memcpy(dst + k, base + offset, sizeof(T));
    // The index works like an odometer: the last index steps, and a carry resets it and moves one
    // dimension out. For shape (2,3) the index runs (0,0),(0,1),(0,2),(1,0) and so on, with
    // element strides (3,1).
    for (int d = s.nd - 1; d >= 0 && ++index[d] == s.shape[d]; --d) index[d] = 0;
  }
  s.data = reinterpret_cast<const char*>(dst);
  return std::move(out);
}

// The capsule's destructor releases the exporter's buffer and frees the heap-allocated Py_buffer.
void release_buffer(void* p) {
  auto* b = static_cast<Py_buffer*>(p);
  PyBuffer_Release(b);
  delete b;
}

template <typename T>
py::object read_buffer(const py::handle& obj, const Read& how, int nd, Shape& s) {
  // A numpy array of T would export just what its own fields say: read them,
  // without the request (and its holder) of the buffer protocol.
  if (is_ndarray(obj) && py::detail::array_proxy(obj.ptr())->nd == nd && holds<T>(obj) &&
      (how.copy || fits_in_place<T>(obj, how.layout))) {
    s.nd = nd;
    return fitted<T>(py::reinterpret_borrow<py::object>(obj), how.layout, s);
  }
  const ArrayMessages& msgs = messages_of(how);
  Found found;
  found.obj = obj;
  found.buffer = true;
  // A module's own not_array text refuses a non-exporter before the request. Otherwise
  // PyObject_GetBuffer raises its own TypeError, which lands in refused.
  if (!PyObject_CheckBuffer(obj.ptr()) && msgs.not_array.text != nullptr) {
    fail<T>(msgs.not_array, msgs.not_array, how, found, nd);
  }
  // The view is on the heap so that the capsule can own it once the request succeeds.
  auto* view = new Py_buffer();
  // Strides and format; read-only exporters are welcome.
  if (PyObject_GetBuffer(obj.ptr(), view, PyBUF_RECORDS_RO) != 0) {
    delete view;
    const Failure refused = msgs.refused.text != nullptr ? msgs.refused : Failure{Error::kReraise};
    take_error(refused, found);
    // Under the default reraise, take_error has already thrown the exporter's error, so this call
    // is reached only with a module's refused text.
    fail<T>(refused, refused, how, found, nd);
  }
  // From here the capsule owns the view, so each later fail releases the buffer while the stack
  // unwinds.
  py::capsule owner(view, &release_buffer);
  found.ndim = view->ndim;
  found.format = view->format;
  if (view->ndim != nd) fail<T>(msgs.ndim, default_ndim(nd), how, found, nd);
  if (!format_holds<T>(view->format, view->itemsize)) {
    fail<T>(msgs.dtype, kDefaultDtype, how, found, nd);
  }
  s.nd = nd;
  for (int d = 0; d < nd; ++d) s.shape[d] = view->shape[d];
  Py_ssize_t strides[3];
  // A null strides pointer means C order in bytes; for doubles of shape (2,3) that gives (24,8).
  Py_ssize_t step = static_cast<Py_ssize_t>(sizeof(T));
  for (int d = nd - 1; d >= 0; --d) {
    strides[d] = view->strides != nullptr ? view->strides[d] : step;
    step *= view->shape[d];
  }
  s.data = static_cast<const char*>(view->buf);
  if (element_strides<T>(s.data, nd, s.shape, strides, s.es) &&
      layout_fits(how.layout, nd, s.shape, s.es)) {
    // The capsule is the owner: the view points into the exporter's memory, which stays held until
    // the owner goes.
    return std::move(owner);
  }
  // Reads without copies report a layout or address that does not fit as the dtype failure.
  if (!how.copy) fail<T>(msgs.dtype, kDefaultDtype, how, found, nd);
  // The local capsule is destroyed on return, which releases the exporter's buffer once its
  // elements are copied.
  return copied_buffer<T>(*view, s);
}

template <typename T>
py::object read_typed(const py::handle& obj, const Read& how, int nd, Shape& s) {
  if (how.from == From::kBuffer) return read_buffer<T>(obj, how, nd, s);
  const ArrayMessages& msgs = messages_of(how);
  Found found;
  found.obj = obj;
  const bool cast = how.elements == Elements::kCast;
  // The module's not_array is used if it has a text or asks for reraise; otherwise the default for
  // this source and element mode applies.
  const Failure not_array =
      msgs.not_array.text != nullptr || msgs.not_array.error == Error::kReraise
          ? msgs.not_array
          : default_not_array<T>(how);
  py::object arr;
  if (is_ndarray(obj)) {
    // The array's own dimensions first; then its element type, converted
    // (a copy) for a cast read.
    arr = py::reinterpret_borrow<py::object>(obj);
    found.array = arr;
    found.ndim = static_cast<int>(py::detail::array_proxy(arr.ptr())->nd);
    if (found.ndim != nd) {
      fail<T>(msgs.ndim, default_ndim(nd), how, found, nd);
    }
    if (!holds<T>(arr)) {
      if (!cast) fail<T>(msgs.dtype, kDefaultDtype, how, found, nd);
      // The cast works from the caller's array, and its failure reports numpy's error through
      // not_array.
      arr = converted<T>(obj, how.layout, true);
      if (!arr) {
        take_error(not_array, found);
        fail<T>(not_array, not_array, how, found, nd);
      }
    }
  } else {
    if (how.from == From::kNdarray) fail<T>(not_array, not_array, how, found, nd);
    // One numpy conversion: into T for a cast read, as it is otherwise.
    if (cast) {
      arr = converted<T>(obj, how.layout, true);
    } else {
      // With no dtype, numpy picks the element type, and an exact read then demands that it is T.
      arr = py::reinterpret_steal<py::object>(
          api().PyArray_FromAny_(obj.ptr(), nullptr, 0, 0, npy::NPY_ARRAY_ENSUREARRAY_, nullptr));
    }
    if (!arr) {
      take_error(not_array, found);
      fail<T>(not_array, not_array, how, found, nd);
    }
    found.array = arr;
    found.ndim = static_cast<int>(py::detail::array_proxy(arr.ptr())->nd);
    if (found.ndim != nd) {
      fail<T>(msgs.ndim, default_ndim(nd), how, found, nd);
    }
    if (!holds<T>(arr)) {
      fail<T>(msgs.dtype, kDefaultDtype, how, found, nd);
    }
  }
  // After a cast, arr is numpy's aligned copy in the layout's order, so only arrays read as they
  // are can fail here.
  if (!how.copy && !fits_in_place<T>(arr, how.layout)) {
    fail<T>(msgs.dtype, kDefaultDtype, how, found, nd);
  }
  s.nd = nd;
  return fitted<T>(std::move(arr), how.layout, s);
}

}  // namespace

template <typename T>
Vector<T> read_vector(const py::handle& obj, const Read& how) {
  Shape s;
  py::object owner = read_typed<T>(obj, how, 1, s);
  // Each Vector is built from its view's fields (data, length, element stride) plus the owner.
  return {{s.data_as<T>(), s.shape[0], s.es[0]}, std::move(owner)};
}

template <typename T>
Matrix<T> read_matrix(const py::handle& obj, const Read& how) {
  Shape s;
  py::object owner = read_typed<T>(obj, how, 2, s);
  return {{s.data_as<T>(), s.shape[0], s.shape[1], s.es[0], s.es[1]}, std::move(owner)};
}

template <typename T>
Cube<T> read_cube(const py::handle& obj, const Read& how) {
  Read strided = how;
  // Fortran and column layouts become strided for cubes, so a cube is read in place whatever its
  // strides, unless C order is asked for.
  if (strided.layout != Layout::kContiguous) strided.layout = Layout::kStrided;
  Shape s;
  py::object owner = read_typed<T>(obj, strided, 3, s);
  return {{s.data_as<T>(), s.shape[0], s.shape[1], s.shape[2], s.es[0], s.es[1], s.es[2]},
          std::move(owner)};
}

template <typename T>
bool is_array_of(const py::handle& obj) {
  // Nothing is converted: only an ndarray already holding T in native order counts.
  return is_ndarray(obj) && holds<T>(obj);
}

// Explicit instantiations (expanded at the end) let other files link these templates for each
// listed element type.
#define CORVEL_READERS(T)                                                                          \
  template Vector<T> read_vector<T>(const py::handle&, const Read&);                               \
  template Matrix<T> read_matrix<T>(const py::handle&, const Read&);                               \
  template Cube<T> read_cube<T>(const py::handle&, const Read&);                                   \
  template Vector<T> contiguous<T>(const NumericArray&, const Read&);                              \
  template bool writable_view<T>(py::array&, kernels::MutableView2D<T>&);                          \
  template bool is_array_of<T>(const py::handle&);

Read strided_values(const char* what) {
  // Only not_array lets numpy's error stand; dimension and dtype failures keep their defaults.
  static constexpr ArrayMessages kNumpyErrors{{Error::kReraise, nullptr}};
  Read how;
  how.arg = what;
  how.layout = Layout::kStrided;
  how.messages = &kNumpyErrors;
  return how;
}

void require_source(const py::handle& obj, const Read& how) {
  // Only reads of ndarrays are checked here, and no element type is read. double only fills
  // {want}, and 0 is the {expected} passed.
  if (how.from != From::kNdarray || is_ndarray(obj)) return;
  Found found;
  found.obj = obj;
  fail<double>(messages_of(how).not_array, default_not_array<double>(how), how, found, 0);
}

NumericArray read_numeric(const py::handle& obj, int ndim, const Read& how) {
  const ArrayMessages& msgs = messages_of(how);
  Found found;
  found.obj = obj;
  const Failure not_array =
      msgs.not_array.text != nullptr || msgs.not_array.error == Error::kReraise
          ? msgs.not_array
          : Failure{Error::kType, "{arg} must be a numeric array, got {type}"};
  py::object a;
  if (is_ndarray(obj)) {
    a = py::reinterpret_borrow<py::object>(obj);
  } else {
    // Both kNdarray and kBuffer reads refuse non-ndarrays here; only array-like reads convert.
    if (how.from != From::kArrayLike) fail<double>(not_array, not_array, how, found, ndim);
    a = py::reinterpret_steal<py::object>(
        api().PyArray_FromAny_(obj.ptr(), nullptr, 0, 0, npy::NPY_ARRAY_ENSUREARRAY_, nullptr));
    if (!a) {
      take_error(not_array, found);
      fail<double>(not_array, not_array, how, found, ndim);
    }
  }
  found.ndim = py::detail::array_proxy(a.ptr())->nd;
  if (found.ndim != ndim) {
    found.array = a;
    fail<double>(msgs.ndim, default_ndim(ndim), how, found, ndim);
  }
  NumericArray out;
  const char kind =
      py::detail::array_descriptor_proxy(py::detail::array_proxy(a.ptr())->descr)->kind;
  switch (kind) {
    case 'b':
    case 'i':
    case 'u':
    case 'f': out.kind = kind; break;
    default: {
      const Failure dtype_failure =
          msgs.dtype.text != nullptr ? msgs.dtype
                                     : Failure{Error::kType, "{arg} must be numeric, got {dtype}"};
      found.array = a;
      if (kind != 'O') fail<double>(dtype_failure, dtype_failure, how, found, ndim);
      // Objects holding numbers (a list of floats and None, for example).
      py::object f = converted<double>(a, Layout::kStrided, true);
      if (!f) {
        // numpy's conversion error is cleared, so the dtype failure's {error} is None.
        PyErr_Clear();
        fail<double>(dtype_failure, dtype_failure, how, found, ndim);
      }
      a = std::move(f);
      out.kind = 'f';
    }
  }
  const auto* p = py::detail::array_proxy(a.ptr());
  // A foreign-order float64 has kind 'f' but is not numpy's native double, so is_f64 is false.
  out.is_f64 = out.kind == 'f' && holds<double>(a);
  // A zero-dimensional array reports size 0.
  out.size = ndim >= 1 ? static_cast<int64_t>(p->dimensions[0]) : 0;
  out.array = py::reinterpret_steal<py::array>(a.release());
  return out;
}

template <typename T>
Vector<T> contiguous(const NumericArray& a, const Read& how) {
  // Source, element mode and layout are forced; arg, owner, messages and copy come from how. With
  // copy false, a non-contiguous array fails with the dtype message.
  Read typed = how;
  typed.from = From::kArrayLike;
  typed.elements = Elements::kCast;
  typed.layout = Layout::kContiguous;
  return read_vector<T>(a.array, typed);
}

py::object pandas_values(const py::handle& obj, const char* dtype, bool na_as_nan) {
  // numpy arrays, lists and other objects without to_numpy are returned as they are, for the
  // caller's own read.
  if (!py::hasattr(obj, "to_numpy")) return py::reinterpret_borrow<py::object>(obj);
  py::dict kw;
  // A null dtype lets pandas keep its own.
  if (dtype != nullptr) kw["dtype"] = dtype;
  // numpy's own nan object: pandas knows a float dtype needs no filling with
  // it and skips the missing-value mask (a Series per call) it builds for
  // any other NaN.
  if (na_as_nan) kw["na_value"] = py::module_::import("numpy").attr("nan");
  return obj.attr("to_numpy")(**kw);
}

std::optional<ElementType> element_type(const py::handle& obj) {
  ElementType e;
  // For an ndarray the descriptor is read directly, with no buffer request.
  if (is_ndarray(obj)) {
    const auto* p = py::detail::array_proxy(obj.ptr());
    e.kind = py::detail::array_descriptor_proxy(p->descr)->kind;
    e.itemsize = api().PyArray_RUNTIME_VERSION_ < 0x12
                     ? py::detail::array_descriptor1_proxy(p->descr)->elsize
                     : py::detail::array_descriptor2_proxy(p->descr)->elsize;
    e.ndim = p->nd;
    return e;
  }
  if (!PyObject_CheckBuffer(obj.ptr())) return std::nullopt;
  Py_buffer view;
  // A refusal by ValueError or TypeError means "no element type"; any other error is raised.
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw py::error_already_set();
  }
  e.ndim = view.ndim;
  e.itemsize = static_cast<int64_t>(view.itemsize);
  size_t size = 0;
  // A format of no single element, or an unknown code, leaves kind 0, while itemsize and ndim are
  // still reported.
  if (!code_kind(parse_format(view.format), e.kind, size)) e.kind = 0;
  PyBuffer_Release(&view);
  return e;
}

// ---- numbers

bool is_frame(const py::handle& obj) { return is_instance(obj, pandas().attr("DataFrame")); }

namespace {

// How a column's values become numbers.
enum class Column : uint8_t { kPlain, kMasked, kObject, kRefused };

// Booleans count as numbers only when bools is set. A numpy object dtype is read one value at a
// time, and every other numpy kind is refused.
Column column_kind(const py::handle& dtype, bool bools) {
  const auto reads = [bools](char kind) {
    return kind == 'f' || kind == 'i' || kind == 'u' || (bools && kind == 'b');
  };
  if (api().PyArrayDescr_Check_(dtype.ptr())) {
    const char kind = py::detail::array_descriptor_proxy(dtype.ptr())->kind;
    if (reads(kind)) return Column::kPlain;
    return kind == 'O' ? Column::kObject : Column::kRefused;
  }
  // pandas' extension dtypes: nullable and Arrow-backed numbers by their kind
  py::object kind = py::getattr(dtype, "kind", py::none());
  // A dtype that is not a numpy descriptor counts as masked only if it has a one-letter string
  // kind naming a number; for example, kind "i" is masked and no kind at all is refused.
  if (!PyUnicode_Check(kind.ptr())) return Column::kRefused;
  const std::string k = py::str(kind);
  return k.size() == 1 && reads(k[0]) ? Column::kMasked : Column::kRefused;
}

// Objects as float64 numbers, one by one (None, pandas.NA and NaN missing);
// false at the first object that is not a real number.
bool object_numbers(const py::array& objects, double* out, bool bools) {
  // Python bools and numpy's bool_ are refused unless bools is set. Any other object is converted
  // with PyFloat_AsDouble, whose failure is cleared and ends the read.
  const py::object na = pandas().attr("NA");
  const py::object np_bool = numpy().attr("bool_");
  const auto n = static_cast<int64_t>(objects.size());
  // the copy numpy made is C-ordered and contiguous
  auto* const* items = static_cast<PyObject* const*>(objects.data());
  for (int64_t k = 0; k < n; ++k) {
    PyObject* item = items[k];
    if (item == Py_None || item == na.ptr()) {
      out[k] = std::numeric_limits<double>::quiet_NaN();
    } else if (PyFloat_CheckExact(item)) {
      // Exact floats are taken directly, so float NaN stays NaN.
      out[k] = PyFloat_AS_DOUBLE(item);
    } else {
      const bool is_bool = PyBool_Check(item) ||
                           PyObject_TypeCheck(item, reinterpret_cast<PyTypeObject*>(np_bool.ptr()));
      if (is_bool && !bools) return false;
      const double v = PyFloat_AsDouble(item);
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      out[k] = v;
    }
  }
  return true;
}

}  // namespace

Numbers read_numbers(const py::handle& obj, const char* what, bool bools) {
  Numbers out;
  out.refused = py::none();
  // every column's dtype (a frame's repeat one object per block)
  py::list dtypes;
  const bool frame = is_frame(obj);
  if (frame) {
    dtypes = obj.attr("dtypes").attr("tolist")();
  } else if (py::hasattr(obj, "dtype")) {
    dtypes.append(obj.attr("dtype"));
  } else {
    dtypes.append(numpy().attr("asarray")(obj).attr("dtype"));
  }
  bool masked = false, objects = false;
  PyObject* last = nullptr;
  for (py::handle d : dtypes) {
    // Only a dtype object identical to the one just before is skipped, so repeated columns of one
    // block are classified once.
    if (d.ptr() == last) continue;
    last = d.ptr();
    switch (column_kind(d, bools)) {
      case Column::kPlain: break;
      case Column::kMasked: masked = true; break;
      case Column::kObject: objects = true; break;
      // The first refused column ends the read, with its dtype in refused.
      case Column::kRefused: out.refused = py::reinterpret_borrow<py::object>(d); return out;
    }
  }
  py::object values;
  if (objects) {
    // A C-contiguous object array lets object_numbers walk the values flat, and empty_like gives
    // float64 output of the same shape.
    py::array boxed = numpy().attr("ascontiguousarray")(pandas_values(obj, "object"),
                                                        py::arg("dtype") = "object");
    py::array numbers = numpy().attr("empty_like")(boxed, py::arg("dtype") = "float64");
    if (!object_numbers(boxed, static_cast<double*>(numbers.mutable_data()), bools)) {
      // The refusal names the object dtype, not the offending value.
      out.refused = numpy().attr("dtype")("object");
      return out;
    }
    values = numbers;
  } else {
    // Masked columns ask to_numpy for NaN as the missing value.
    values = pandas_values(obj, "float64", masked);
  }
  const Read how = strided_values(what);
  // A 2-D ndarray is read as a matrix. Anything else must read as one dimension, or fails with the
  // default ndim message.
  if (api().PyArray_Check_(values.ptr()) && py::detail::array_proxy(values.ptr())->nd == 2) {
    out.values = read_matrix<double>(values, how);
    return out;
  }
  // one series: a single column
  Vector<double> v = read_vector<double>(values, how);
  Matrix<double> m;
  m.data = v.data;
  m.nrows = v.size;
  m.ncols = 1;
  m.row_stride = v.stride;
  // With one column the column stride is never stepped; it is set to the length.
  m.col_stride = v.size;
  m.owner = std::move(v.owner);
  out.values = std::move(m);
  return out;
}

Matrix<double> require_numbers(const py::handle& obj, const char* what, bool bools) {
  Numbers n = read_numbers(obj, what, bools);
  // An empty values means read_numbers refused a dtype, which is named in the TypeError.
  if (!n.values) {
    raise(PyExc_TypeError,
          format("{} must hold numbers, got dtype {}", py::str(what), py::str(n.refused)));
  }
  return std::move(*n.values);
}

F64Matrix frame_values(const py::handle& frame, const char* what, Layout layout) {
  // to_numpy converts to float64, and the cast read then lays the result out in the asked-for
  // layout, by default Fortran order.
  py::object values = frame.attr("to_numpy")(py::arg("dtype") = "float64");
  return read_matrix<double>(values, Read{what, "", From::kArrayLike, Elements::kCast, layout});
}

F64Vector as_f64_vector(const py::handle& obj, const char* what) {
  // The defaults of Read apply: an array-like cast read of contiguous elements.
  return read_vector<double>(obj, Read{what});
}

F64Matrix as_f64_matrix(const py::handle& obj, const char* what) {
  return read_matrix<double>(obj,
                             Read{what, "", From::kArrayLike, Elements::kCast, Layout::kFortran});
}

Vector<int64_t> as_i64_vector(const py::handle& obj, const char* what) {
  return read_vector<int64_t>(obj, Read{what});
}

std::vector<int64_t> i64_values(const py::handle& obj, const char* what) {
  const Vector<int64_t> v = as_i64_vector(obj, what);
  // The contiguous layout of as_i64_vector guarantees unit stride, so the range is the elements in
  // order. The view's owner goes at return.
  return std::vector<int64_t>(v.data, v.data + v.size);
}

template <typename T>
bool writable_view(py::array& arr, kernels::MutableView2D<T>& out) {
  // Only exact ndarrays of T that allow writing qualify. Any whole-element strides are accepted,
  // with no order required.
  if (!is_ndarray(arr) || arr.ndim() != 2 || !arr.writeable() || !holds<T>(arr)) {
    return false;
  }
  const auto* p = py::detail::array_proxy(arr.ptr());
  int64_t es[2];
  if (!element_strides<T>(p->data, 2, p->dimensions, p->strides, es)) return false;
  // The view points into arr's memory without a copy, so the caller must keep arr alive while it
  // writes.
  out.data = reinterpret_cast<T*>(p->data);
  out.nrows = static_cast<int64_t>(p->dimensions[0]);
  out.ncols = static_cast<int64_t>(p->dimensions[1]);
  out.row_stride = es[0];
  out.col_stride = es[1];
  return true;
}

// Six element types are instantiated; a read of any other T will not link.
CORVEL_READERS(double)
CORVEL_READERS(float)
CORVEL_READERS(bool)
CORVEL_READERS(int32_t)
CORVEL_READERS(int64_t)
CORVEL_READERS(uint64_t)

#undef CORVEL_READERS

}  // namespace corvel::interop
