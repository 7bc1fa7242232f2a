// The parts of corvel.engine_v2.halvern and what they share:
//   module.cpp     the module's surface: leaf sets, field mapping, the two
//                  context classes
//   wide.cpp       the client's whole-market reads as the contexts' frames
//   universe.cpp   the universe mask (index membership per date)
//   threading.cpp  ThreadingHalvern: loading a computation's leaves, serving
//                  them per instrument, and the price-call allocation
//   workers.cpp    the pool's tasks of a context, and their end
//   cached.cpp     CachedHalvern: the process-wide cache and its contexts
//   docs.cpp       help texts
#pragma once

#include "interop/interop.hpp"

namespace corvel::halvern {

namespace py = pybind11;

inline constexpr interop::ModuleGlobals global{"corvel.engine_v2.halvern"};

inline bool eq(const py::handle& a, const py::handle& b) { return interop::compare(a, b, Py_EQ); }

// The context's dates: the client's trading dates from start to end.
py::object trading_index(const py::object& start_date, const py::object& end_date,
                         const py::object& market);

// A frame with `index` as rows and `columns` as columns, all NaN: what a price
// call without any bar gives.
py::object all_missing(const py::object& index, const py::object& columns);

// The client's (order_book_id, date) rows as a wide frame:
// series.unstack('order_book_id'), absent cells `fill` (None: NaN), scattered
// by level codes where it can be (interop/unstack.hpp) and by the module's pd
// otherwise.
inline py::object fast_unstack(const py::object& series, const py::object& fill) {
  return interop::unstack_instruments(series, fill, global("pd"));
}

// ---- wide.cpp

// A wide read's answer: each field or factor as a dates x instruments matrix.
struct WideRead {
  bool found = false;  // false: the client has no data (it answered None)
  py::object dates;    // DatetimeIndex named 'date'
  py::object columns;  // the instruments, an Index named 'order_book_id'
  py::dict values;     // name -> column-major float64 matrix

  // values[name] as a frame (no copy), its rows aligned to `index` (None:
  // the dates read).
  py::object frame(const py::handle& name, const py::object& index) const;
};

// The client's wide price read of `fields` (its extra get_price_wide);
// false when the client has none (the caller then makes the row-form call).
bool read_prices_wide(const py::list& fields, const char* adjust_type,
                      const py::object& order_book_ids, const py::object& start_date,
                      const py::object& end_date, const py::object& market, WideRead& out);

// The client's wide stored-factor read (its extra get_factor_wide) of one
// name or a list; false when the client has none.
bool read_factors_wide(const py::object& order_book_ids, const py::object& factor,
                       const py::object& start_date, const py::object& end_date,
                       const py::object& universe, const py::object& market, WideRead& out);

// ---- universe.cpp

py::object align_with_hk_trading_dates(py::object df);
py::object get_universe_mask(py::object order_book_ids, py::object start_date, py::object end_date,
                             py::object universe, py::object market);

// ---- threading.cpp

py::tuple allocate_price_call(py::object factors);
py::object ensure_data_frame_get_factor(py::object order_book_ids, py::object factor,
                                        py::object start_date, py::object end_date,
                                        py::object universe, py::object market);
void threading_init(py::object self, py::object leaves, py::object order_book_ids,
                    py::object start_date, py::object end_date, py::object universe,
                    py::object market);
py::object ndays(py::object self);
py::object update(py::object self, py::object factor, py::object value);
py::object get_mask_for(py::object self, py::object order_book_id);
py::object get_factor_value(py::object self, py::object factor, py::object order_book_id);
// The frame (or fixed series) of a served node, fetched and checked for
// availability as get_factor_value does before it reads one instrument's
// values: what the native lane reads whole.
py::object served_frame(py::object self, py::object factor);

// Runs every user-defined leaf's execute on the pool; returns leaf -> pending result.
py::dict submit_user_leaves(const py::object& self, const py::handle& leaf_list,
                            const py::handle& user_leaf, const py::handle& order_book_ids,
                            const py::handle& start_date, const py::handle& end_date,
                            const py::handle& market);

// One price call for `leaves` (adjusted, or raw when `unadjusted`) stored in
// the context, aligned to `index`; absent cells are 0 when `fill_zero`.
void load_price_leaves(py::dict& context, const py::list& leaves, bool unadjusted, bool fill_zero,
                       const py::object& index, const py::object& order_book_ids,
                       const py::object& start_date, const py::object& end_date,
                       const py::object& market);

// ---- workers.cpp

// self.pool.apply_async(func, args=args), the task one of the context's
// worker group; on a worker of that pool (a task submitting more work), func
// runs at once on the worker and the result is a finished _InlineResult.
py::object apply_async(const py::object& self, const py::object& func, const py::tuple& args);

// Whether this thread is running a task of the pool.
bool in_pool_task();

// Ends the context's tasks: those not begun never run, the running ones'
// reads are stopped, and every one has ended when it returns.  An error met
// while waiting (KeyboardInterrupt) is raised then.
void stop_workers(const py::object& self);
// The same, its errors dropped (for a call already failing).
void stop_workers_quietly(const py::object& self);

// The value of a pending result (an AsyncResult): what get() gives, an error
// that a task carried out of its worker (_EscapedFromWorker) raised as the
// task raised it.
py::object resolve(const py::object& pending);

// _EscapedFromWorker, _in_pool_task and the class _InlineResult (an
// AsyncResult already finished, with the value or the error of a task run on
// the submitting worker).
void define_worker_names(py::module_& m);

// ---- cached.cpp

py::object cached_init(py::object cls, py::object order_book_ids, py::object start_date,
                       py::object end_date, py::object leaves, py::object universes,
                       py::object market);
py::object cached_get(py::object cls, py::object name, py::object order_book_ids, py::object index,
                      py::object market);
py::object cached_set(py::object cls, py::object name, py::object data_frame);
py::object cached_contains(py::object cls, py::object name);
void cached_ctor(py::object self, py::object leaves, py::object order_book_ids,
                 py::object start_date, py::object end_date, py::object universe,
                 py::object market);

}  // namespace corvel::halvern

// ---- docs.cpp: help texts

namespace corvel::halvern::docs {

extern const char* const kGetUniverseMask;
extern const char* const kAlignWithHkTradingDates;
extern const char* const kCachedHalvern;

}  // namespace corvel::halvern::docs
