// The parts of corvel.engine_v2.fennox and what they share:
//   module.cpp       the module's surface, execute_factor and its end date
//   arguments.cpp    execute_factor's ids and dates, and the checks of the
//                    range it loads
//   python_lane.cpp  the per-instrument evaluators _exec_expr, _exec_func and
//                    the frame-wise ones (_exec_ombrix, _exec_fixed)
//   native_lane.cpp  the native lane: a factor's expression compiled into a
//                    program (kernels/engine/program.hpp) and run over C++
//                    buffers; its parts (native_compiler.cpp,
//                    python_host.cpp, served_sources.cpp) share
//                    native_lane.hpp
//   numpy_loops.cpp  numpy's float64 loops of log and power, for the native
//                    lane
//   docs.cpp         help texts
#pragma once

#include "interop/interop.hpp"

#include <cstdint>

namespace corvel::kernels::engine {
struct MathLoops;
}

namespace corvel::fennox {

namespace py = pybind11;

inline constexpr interop::ModuleGlobals global{"corvel.engine_v2.fennox"};

// The evaluators call one another through the module for every level of a
// tree: each level is guarded (interop/recursion.hpp), so a tree too deep for
// the stack ends in RecursionError.
inline constexpr const char* kInEvaluation = " while evaluating a factor tree";

// x[start:] as a slice object.
py::object slice_from(Py_ssize_t start);

// A number of the expression (numbers.Real).
bool is_real(const py::handle& obj);

// A node whose values the execution context serves: a leaf, a
// cross-sectional node or a fixed node.
bool is_served(const py::handle& obj);

// ---- arguments.cpp

// order_book_ids as a list: the elements of any list-like, or one string as
// one id; TypeError for anything else.
py::list read_ids(const py::object& order_book_ids);

// A date as the data client reads it (an integer is yyyymmdd, a zoned stamp
// its day in its own zone); ValueError naming `name` for what is no date.
py::object read_date(const py::object& value, const char* name);

// Whether a date given is a stamp with a zone (a Timestamp or a datetime).
bool is_zoned(const py::object& value);

// ValueError naming both days when the day of start_date (read_date's)
// comes after the day of end_date.
void check_dates_in_order(const py::object& start_date, const py::object& end_date);

// ValueError when a look-back of `shift` trading days plus `margin` is beyond
// what any calendar can be stepped by.
void check_look_back(const py::object& shift, int margin);

// ValueError naming the caller's dates (in order) and the range the data
// cover when the range to load (from the look-back start to the clipped end)
// is empty, or, for a factor that looks back, when the dates asked for lie
// wholly after the clipped end or before the first day with data (the
// client's extra get_first_trading_date, when it tells it).
void check_loaded_range(const py::object& start, const py::object& end,
                        const py::object& leaf_start, const py::object& clipped_end, bool look_back,
                        const py::object& market);

// ---- python_lane.cpp

py::object exec_func(py::object func, py::args args, py::object fixed);
py::object exec_expr(py::object expr, py::object order_book_id, py::object halvern,
                     py::object fixed);
py::object exec_ombrix(py::object factor, py::object order_book_ids, py::object halvern);
py::object exec_fixed(py::object factor, py::object order_book_ids, py::object halvern);

// Stores the cross-sectional and fixed nodes among `factor`'s dependencies in
// the context.
void exec_dependencies(const py::object& factor, const py::object& order_book_ids,
                       const py::object& halvern);

// result[positions[-len(s):], column] = s (a number: every traded day); an
// empty s writes nothing.  A negative column addresses a 1-D result.
void python_write(const py::object& result, int64_t column, const py::object& indexes,
                  const py::object& s);

// ---- native_lane.cpp

// Runs the per-instrument loop of `expr` natively into `result` (a
// column-major days x instruments float64 array, of any content): every cell
// is written, missing where no value is computed.  False when the native lane
// does not apply, and nothing has been written then.
bool run_native(const py::object& expr, const py::object& shift, const py::list& ids,
                const py::object& halvern, py::object& result);

// ---- numpy_loops.cpp

// numpy's loops of log ('d->d') and power ('dd->d'), each missing when it
// cannot be read or does not give numpy's answers; found on the first call
// (the GIL held).
const kernels::engine::MathLoops* numpy_math_loops();

}  // namespace corvel::fennox

// ---- docs.cpp: help texts

namespace corvel::fennox::docs {

extern const char* const kExecuteFactor;
extern const char* const kEnsureEndDate;
extern const char* const kExecFunc;
extern const char* const kSetResultReuse;
extern const char* const kResultReuse;

}  // namespace corvel::fennox::docs
