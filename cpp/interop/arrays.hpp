// The one reader of array and frame arguments.
//
// Every module reads its array arguments here: the element type, the number
// of dimensions, the strides and the ownership are checked in one place, and
// a module passes only its own messages.  What a read gives is a view for the
// kernels (kernels/common/views.hpp: element strides, aligned data) together
// with the Python object that owns the memory.
//
// Rules of every read:
//   - never writes into the caller's memory (pandas 3 hands out read-only
//     views, which are read like any other);
//   - copies only when it must: an element type that is converted, an array
//     whose layout the read asks for and does not have, or the rare array whose
//     address or strides do not fit its element type (a view into packed
//     records);
//   - a frame's values are read as the frame hands them out: a one-block
//     float64 frame gives its own column-major buffer, without a copy.
//
// Where an argument comes from (`From`):
//   kArrayLike  numpy arrays as they are, anything else through numpy
//               (lists, pandas objects, objects with __array__);
//   kNdarray    numpy arrays (and subclasses) only;
//   kBuffer     any object exporting a buffer (numpy arrays, memoryview,
//               array.array), held until the read's owner goes.
// What element types it takes (`Elements`): exactly T in native byte order,
// or anything numpy casts to T.  How its elements must lie (`Layout`): any
// element strides, C order, Fortran order, or columns each contiguous.
//
// Messages.  Each failure is a Python exception type and a Python format
// string over these fields:
//   {owner} {arg}  the reading function and the argument, as the module names them
//   {type} {cls}   the type name of the object given, and its type
//   {ndim}         the dimensions found, {expected} those wanted
//   {dtype}        the element type found (numpy's name: "int64", "<U1", "object")
//   {ctype}        the element type found by its C name ("double", "float",
//                  numpy's name otherwise; "'q'" for another buffer format),
//                  with the byte order when it is not the machine's
//   {format}       the buffer format found ("B" for plain bytes)
//   {want} {want_ctype}  the element type wanted (numpy's name, C name)
//   {error}        the error numpy or the exporter raised
// `Error::kReraise` lets numpy's or the exporter's own error stand.  The
// default messages name the argument only: "data must be one-dimensional,
// got 2 dimensions".
#pragma once

#include "kernels/common/views.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::interop {

namespace py = pybind11;

enum class From : uint8_t { kArrayLike, kNdarray, kBuffer };
enum class Elements : uint8_t { kExact, kCast };
enum class Layout : uint8_t { kStrided, kContiguous, kFortran, kColumns };

enum class Error : uint8_t { kValue, kType, kReraise };

struct Failure {
  Error error = Error::kValue;
  const char* text = nullptr;
};

// A module's messages; a null text takes the default of that failure.
struct ArrayMessages {
  Failure not_array = {};  // no array of the element type can be made of the object
  Failure refused = {};    // the exporter refuses the buffer request (From::kBuffer)
  Failure ndim = {};       // a wrong number of dimensions
  Failure dtype = {};      // an element type (or, for a read without copies, a layout)
                           // the read does not take
};

struct Read {
  const char* arg = "array";
  const char* owner = "";
  From from = From::kArrayLike;
  Elements elements = Elements::kCast;
  Layout layout = Layout::kContiguous;
  const ArrayMessages* messages = nullptr;
  // false: an array that would have to be copied (another layout, an address
  // or strides that do not fit T) is refused with the dtype failure.
  bool copy = true;
};

// A read vector or matrix: the view, and the object owning its memory (the
// array itself, a converted copy, or a capsule holding an exporter's buffer).
template <typename T>
struct Vector : kernels::View1D<T> {
  py::object owner;
  const kernels::View1D<T>& view() const { return *this; }
  std::vector<T> to_vector() const;
};

template <typename T>
struct Matrix : kernels::View2D<T> {
  py::object owner;
  const kernels::View2D<T>& view() const { return *this; }
};

// A read cube: always read in place whatever its strides (or, with
// Layout::kContiguous, C-ordered).
template <typename T>
struct Cube : kernels::View3D<T> {
  py::object owner;
  const kernels::View3D<T>& view() const { return *this; }
};

// A cast read in place whatever the strides, numpy's own error standing for
// what it cannot convert (the values of frames for the row kernels).
Read strided_values(const char* what);

// Reads `obj` as a 1-D, 2-D or 3-D array of T.
template <typename T>
Vector<T> read_vector(const py::handle& obj, const Read& how);
template <typename T>
Matrix<T> read_matrix(const py::handle& obj, const Read& how);
template <typename T>
Cube<T> read_cube(const py::handle& obj, const Read& how);

// The element type of an array or a buffer, as numpy names its kinds: 'f',
// 'i', 'u', 'b' (a buffer's format codes read by the struct module's rules),
// or another of numpy's kind letters; 0 for a buffer format of no single
// element.
struct ElementType {
  char kind = 0;
  int64_t itemsize = 0;
  int ndim = 0;
};
// An ndarray's, from its descriptor; any other exporter's, from the buffer it
// gives.  Nothing for an object that exports no buffer, or whose exporter
// refuses with ValueError or TypeError (other errors are raised).
std::optional<ElementType> element_type(const py::handle& obj);

// True when obj is a numpy array of T (native byte order).
template <typename T>
bool is_array_of(const py::handle& obj);

// Raises the read's not_array failure unless `obj` is an array it can come
// from (checking several arguments' kinds before any is read).
void require_source(const py::handle& obj, const Read& how);

// ---- numeric arrays of any element kind

// A numeric array as it is, for a typed read later: bool, signed and unsigned
// integer and float elements (objects holding numbers are read as float64).
struct NumericArray {
  // (Not py::array's default, which makes an empty array.)
  py::array array = py::reinterpret_borrow<py::array>(py::handle());
  char kind = 'f';  // 'b', 'i', 'u' or 'f'
  bool is_f64 = true;
  int64_t size = 0;  // of the first dimension
};
NumericArray read_numeric(const py::handle& obj, int ndim, const Read& how);

// Its elements as a contiguous vector of T (a copy only when the type or the
// layout differs); `how` gives the message of a failed conversion.
template <typename T>
Vector<T> contiguous(const NumericArray& a, const Read& how);

// True when a byte-order mark (a descriptor's byteorder, or a buffer
// format's '<', '>' or '=' prefix) is the machine's order; '|' (one-byte
// elements, no order) counts as the machine's.
inline bool native_byte_order(char order) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  constexpr char kNative = '>';
#else
  constexpr char kNative = '<';
#endif
  return order == '=' || order == '|' || order == kNative;
}

// The fast path of a kernel called once per series: true, with the values and
// their count, when obj is a 1-D aligned C-contiguous float64 ndarray in
// native byte order; false (nothing set) otherwise.  No Python call; inline,
// so that it costs nothing beside the kernel.
inline bool plain_f64_vector(const py::handle& obj, const double*& data, int64_t& size) {
  using npy = py::detail::npy_api;
  if (!npy::get().PyArray_Check_(obj.ptr())) return false;
  const auto* a = py::detail::array_proxy(obj.ptr());
  // Aligned and C-contiguous, of numpy's own double type (native byte order:
  // a swapped double has another descriptor byte order).
  constexpr int kNeeded = npy::NPY_ARRAY_C_CONTIGUOUS_ | npy::NPY_ARRAY_ALIGNED_;
  if (a->nd != 1 || (a->flags & kNeeded) != kNeeded) return false;
  const auto* d = py::detail::array_descriptor_proxy(a->descr);
  if (d->type_num != npy::NPY_DOUBLE_ || !native_byte_order(d->byteorder)) return false;
  data = reinterpret_cast<const double*>(a->data);
  size = static_cast<int64_t>(a->dimensions[0]);
  return true;
}

// ---- frames and pandas objects

// A pandas object's values (to_numpy(dtype=dtype), with missing values as NaN
// when na_as_nan; dtype nullptr: its own), or the object itself when it has
// no to_numpy.
py::object pandas_values(const py::handle& obj, const char* dtype, bool na_as_nan = false);

// A frame's values (to_numpy(dtype="float64")), by default column-major:
// column j, one instrument's series, is column(j).  A one-block float64
// frame hands out its own buffer, which is then read without a copy.
using F64Vector = Vector<double>;
using F64Matrix = Matrix<double>;
F64Matrix frame_values(const py::handle& frame, const char* what = "frame values",
                       Layout layout = Layout::kFortran);

// ---- numbers

// A pandas DataFrame's (or Series') values read as float64 numbers, when
// every column can be read so:
//   - numpy's integer and float columns of any width (float16 widened, long
//     double rounded to the nearest double), and booleans when `bools`;
//   - pandas' nullable and Arrow-backed numbers, their missing values NaN;
//   - object columns holding only real numbers (ints, floats, numpy's
//     numbers, anything with __float__ but booleans, unless `bools`) and
//     missing values (None, pandas.NA, NaN), read one by one.
// A frame of one float64 block is read in place, any other converted once;
// the view is strided (a frame's values are usually column-major; a Series
// gives a single column).  Nothing, with the dtype that cannot be read in
// `refused`, when a column holds anything else (strings, dates, complex
// numbers, categories, ...): what a caller does with such a frame is its own
// (pandas' own operation, or an error naming the dtype).
struct Numbers {
  std::optional<Matrix<double>> values;
  py::object refused;  // the dtype refused (None when read)
};
Numbers read_numbers(const py::handle& obj, const char* what, bool bools = false);
// The same, raising TypeError "{what} must hold numbers, got dtype {dtype}"
// for what cannot be read.
Matrix<double> require_numbers(const py::handle& obj, const char* what, bool bools = false);
// True for a pandas DataFrame (or subclass).
bool is_frame(const py::handle& obj);

// The common reads: anything numpy converts, as contiguous float64 (a 2-D
// one column-major), or as contiguous int64 (positions, codes, indexers).
F64Vector as_f64_vector(const py::handle& obj, const char* what = "array");
F64Matrix as_f64_matrix(const py::handle& obj, const char* what = "array");
Vector<int64_t> as_i64_vector(const py::handle& obj, const char* what = "indexer");
std::vector<int64_t> i64_values(const py::handle& obj, const char* what = "indexer");

// ---- results

// A writable view of an array the module made (aligned, whole-element
// strides); false when the array is not such an array of T.
template <typename T>
bool writable_view(py::array& arr, kernels::MutableView2D<T>& out);

template <typename T>
std::vector<T> Vector<T>::to_vector() const {
  std::vector<T> out(static_cast<size_t>(this->size));
  for (int64_t i = 0; i < this->size; ++i) out[static_cast<size_t>(i)] = (*this)[i];
  return out;
}

}  // namespace corvel::interop
