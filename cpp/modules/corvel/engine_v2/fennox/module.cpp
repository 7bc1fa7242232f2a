// corvel.engine_v2.fennox: execute_factor and the tree evaluators.
//
// execute_factor loads what a factor tree needs through an execution context
// (corvel.engine_v2.halvern), evaluates the cross-sectional and fixed nodes
// first, frame-wise, then the tree's expression instrument by instrument on
// each instrument's traded days, and returns a date-by-instrument frame.
//
// Two lanes evaluate the per-instrument expression, with the same results:
// the native lane (native_lane.cpp) and the Python lane (python_lane.cpp),
// which calls _exec_expr/_exec_func for each instrument exactly as the
// functions of this module describe.  The native lane runs when it applies.
#include "fennox.hpp"
#include "interop/result_blocks.hpp"
#include "modules/corvel/engine_v2/cache_market.hpp"

#include <limits>

namespace corvel::fennox {

using namespace corvel::interop;

py::object slice_from(Py_ssize_t start) {
  PyObject* s = PySlice_New(py::int_(start).ptr(), nullptr, nullptr);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

bool is_real(const py::handle& obj) { return is_instance(obj, global("numbers").attr("Real")); }

bool is_served(const py::handle& obj) {
  return is_instance(obj, global("LeafFactor")) || is_instance(obj, global("OmbrixFactor")) ||
         is_instance(obj, global("FixedFactor"));
}

namespace {

// The dates on which a client was seen to have volumes, by client (held
// weakly) and for the data it reads now: volumes once stored stay, so the
// end-date probe is not repeated for a (market, date) already seen in the
// same data.  Only a client that tells its data generation (the extra
// store_generation: it changes when the client may read other data, another
// store, a rebuilt or changed one) and whose probe calls are its own is
// remembered; any other client is probed at every call.  None when the probe
// is to be made.
py::object volumes_seen(const py::object& client) {
  py::object generation =
      client_extra(client, "store_generation", {"all_instruments", "get_price"});
  if (generation.is_none()) return py::none();
  py::object token = generation();
  if (token.is_none()) return py::none();
  py::object seen = global("_VOLUMES_SEEN");
  PyObject* found = PyObject_GetItem(seen.ptr(), client.ptr());
  if (found != nullptr) {
    // [token, dates]: the dates hold for the data the token names
    py::list entry = py::reinterpret_steal<py::list>(found);
    if (compare(entry[0], token, Py_EQ)) return entry[1];
  } else {
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
  }
  py::set dates;
  py::list entry;
  entry.append(token);
  entry.append(dates);
  if (PyObject_SetItem(seen.ptr(), client.ptr(), entry.ptr()) != 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // not weakly referenceable
    return py::none();
  }
  return std::move(dates);
}

// The first stock the client lists on `date` (the first row of its frame,
// whatever the frame's labels); CorvelDataUnavailable when it lists none.
py::object first_listed_stock(const py::object& brisol, const py::object& date,
                              const py::object& market) {
  py::object df =
      brisol.attr("all_instruments")("CS", py::arg("date") = date, py::arg("market") = market);
  if (!df.is_none()) df = client_table(df, "all_instruments", {"order_book_id"});
  if (df.is_none() || py::len(df) == 0) {
    raise(global("CorvelDataUnavailable"),
          format("execute_factor: no stock of market {!r} is listed on {} (the data client's "
                 "all_instruments('CS') has none), so no volume tells whether that day's data "
                 "are in",
                 market, date.attr("date")()));
  }
  return df.attr("order_book_id").attr("iloc")[py::int_(0)];
}

py::object ensure_end_date(py::object end_date, py::object market) {
  py::object brisol = global("brisol");
  py::object date = client_date(brisol.attr("get_latest_trading_date")(py::arg("market") = market),
                                "get_latest_trading_date");
  if (compare(end_date, date, Py_LT)) return end_date;
  py::object seen = volumes_seen(brisol);
  py::tuple key = py::make_tuple(market, date);
  py::object probe = py::none();
  if (!seen.is_none() && contains(seen, key)) {
    probe = py::bool_(true);
  } else {
    py::object order_book_id = first_listed_stock(brisol, date, market);
    probe = brisol.attr("get_price")(order_book_id, date, date, py::arg("fields") = "volume",
                                     py::arg("market") = market);
    if (!probe.is_none() && !seen.is_none()) seen.attr("add")(key);
  }
  if (probe.is_none()) {
    py::object prev =
        client_date(brisol.attr("get_previous_trading_date")(date, py::arg("market") = market),
                    "get_previous_trading_date");
    global("warnings")
        .attr("warn")(format("volumes at {} is not available currently! fallback to date: {}!",
                             end_date, prev));
    return prev;
  }
  if (compare(end_date, date, Py_GT)) {
    global("warnings")
        .attr("warn")(format("volumes after {} is not available currently! fallback to date: {}!",
                             date, date));
  }
  return date;
}

// The context attribute holding the Index of the ids its evaluations share.
constexpr const char* kIdsIndexAttr = "_ids_index";

// The columns of a result frame over `order_book_ids` (listed as `ids`): for a
// list, one Index per context for the ids its evaluations share, which the
// stages reading the frames compare with the ids at once (interop/labels.hpp);
// any other sequence as it is.
py::object result_columns(const py::object& halvern, const py::object& order_book_ids,
                          const py::list& ids) {
  if (!PyList_Check(order_book_ids.ptr())) return order_book_ids;
  PyObject* held = PyObject_GetAttrString(halvern.ptr(), kIdsIndexAttr);
  if (held != nullptr) {
    py::object t = py::reinterpret_steal<py::object>(held);
    if (PyTuple_Check(t.ptr()) && PyTuple_GET_SIZE(t.ptr()) == 2 &&
        compare(PyTuple_GET_ITEM(t.ptr(), 0), ids, Py_EQ)) {
      return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(t.ptr(), 1));
    }
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  py::object index = global("pd").attr("Index")(order_book_ids);
  py::tuple entry = py::make_tuple(as_list(ids), index);
  if (PyObject_SetAttrString(halvern.ptr(), kIdsIndexAttr, entry.ptr()) != 0) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();  // a context without attributes of its own: nothing kept
  }
  return index;
}

py::object exec_factor(py::object factor, py::object order_book_ids, py::object halvern) {
  check_stack(kInEvaluation);
  if (is_instance(factor, global("OmbrixFactor")))
    return global("_exec_ombrix")(factor, order_book_ids, halvern);
  exec_dependencies(factor, order_book_ids, halvern);
  py::object np = global("np");
  py::list ids = as_list(order_book_ids);
  // Left unset here: the native lane writes every cell of it (the columns it
  // fills from their own evaluation, while they are in cache); the Python lane
  // starts from missing values.
  py::object result =
      new_result_matrix(halvern.attr("ndays").cast<int64_t>(), static_cast<int64_t>(py::len(ids)));
  py::object expr = factor.attr("expr");
  py::object shift = factor.attr("shift");
  global.module().attr("_LAST_THREADS") = py::none();
  const bool native = run_native(expr, shift, ids, halvern, result);
  global.module().attr("_LAST_LANE") = py::str(native ? "native" : "python");
  if (!native) {
    result.attr("fill")(np.attr("nan"));
    for (size_t i = 0; i < py::len(ids); ++i) {
      py::object oid = ids[i];
      py::object mask = halvern.attr("get_mask_for")(oid);
      if (compare(mask.attr("sum")(), shift, Py_LE)) continue;
      py::object s = global("_exec_expr")(expr, oid, halvern);
      python_write(result, static_cast<int64_t>(i), np.attr("nonzero")(mask)[py::int_(0)], s);
    }
  }
  // The array is this call's own: the frame takes it without a copy.
  return global("pd").attr("DataFrame")(
      py::arg("index") = halvern.attr("index"),
      py::arg("columns") = result_columns(halvern, order_book_ids, ids), py::arg("data") = result,
      py::arg("copy") = false);
}

bool is_cached_class(const py::object& halvern_class) {
  if (halvern_class.is_none()) return false;
  if (!PyType_Check(halvern_class.ptr())) return false;
  int r = PyObject_IsSubclass(halvern_class.ptr(), global("CachedHalvern").ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object universe_mask(const py::object& halvern_class, const py::object& order_book_ids,
                         const py::object& start, const py::object& end, const py::object& universe,
                         const py::object& market) {
  if (is_cached_class(halvern_class) && truthy(halvern_class.attr("contains")(universe))) {
    engine_v2::check_cache_market(halvern_class, market);
    py::object dates = client_calendar(
        global("brisol").attr("get_trading_dates")(start, end, py::arg("market") = market),
        "get_trading_dates");
    return halvern_class.attr("get")(universe, order_book_ids, dates);
  }
  return global("get_universe_mask")(order_book_ids, start, end, universe, market);
}

// A stored factor (a leaf that is not a price field) needs no evaluation:
// the client's frame, unstacked and masked with the universe.
py::object stored_factor(const py::object& factor, const py::object& order_book_ids,
                         const py::object& start_date, const py::object& end_date,
                         const py::object& universe, const py::object& halvern_class,
                         const py::object& market) {
  py::object name = factor.attr("name");
  py::object df =
      client_frame(global("brisol").attr("get_factor")(
                       order_book_ids, name, start_date, end_date, py::arg("universe") = universe,
                       py::arg("expect_df") = true, py::arg("market") = market),
                   "get_factor", name);
  if (df.is_none()) {
    raise(global("CorvelDataUnavailable"), format("factor {}@{} not available", name,
                                                  read_date(end_date, "end_date").attr("date")()));
  }
  df = interop::unstack_instruments(df[name], py::none(), global("pd"));
  py::object mask =
      universe_mask(halvern_class, order_book_ids, start_date, end_date, universe, market);
  if (!mask.is_none()) df = df.attr("where")(mask);
  return df;
}

// Trading days loaded before the first result date beyond the tree's own
// look-back (its shift): a window counts an instrument's traded days, so
// suspensions stretch it over more trading days, and half a year covers them.
constexpr int kLookBackMargin = 126;
// Dynamic moving averages run from the first value loaded: a year of history
// lets the weight of the values before the first result date fade.
constexpr int kVirelLookBackMargin = 252;

// The first date the leaves are loaded from.
py::object leaf_start(const py::object& factor, const py::object& start_date,
                      const py::object& market) {
  py::object shift = factor.attr("shift");
  if (!compare(shift, py::int_(0), Py_GT)) return start_date;
  const int margin = truthy(global("use_virel")(factor)) ? kVirelLookBackMargin : kLookBackMargin;
  check_look_back(shift, margin);
  PyObject* neg = PyNumber_Negative(shift.ptr());
  if (neg == nullptr) throw py::error_already_set();
  py::object n = py::reinterpret_steal<py::object>(neg) - py::int_(margin);
  return client_date(
      global("brisol").attr("trading_date_offset")(start_date, n, py::arg("market") = market),
      "trading_date_offset");
}

// How many unknown ids a warning names before it only counts them.
constexpr size_t kUnknownIdsNamed = 10;

// Warns naming the ids that the client says it does not know (its extra
// unknown_ids, found at call time); a client without that question is not
// asked.  The computation goes on: their values are missing.
void warn_unknown_ids(const py::object& ids) {
  py::object ask = client_extra(global("brisol"), "unknown_ids");
  if (ask.is_none() || py::len(ids) == 0) return;
  py::list unknown = as_list(ask(ids));
  const size_t n = py::len(unknown);
  if (n == 0) return;
  global("warnings")
      .attr("warn")(format("execute_factor: the data client does not know {} of the "
                           "order_book_ids: {}; their values are missing",
                           n, first_few(unknown, kUnknownIdsNamed)));
}

// Whether an id repeats: then `unique` holds the ids once each, in the order
// first met, and `take` the place in `unique` of each id as asked.  An id that
// cannot be hashed makes no repeat (it fails where it is used).
bool repeated_ids(const py::list& ids, py::list& unique, py::list& take) {
  PyObject* raw = PySet_New(ids.ptr());
  if (raw == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  const Py_ssize_t distinct = PySet_GET_SIZE(raw);
  Py_DECREF(raw);
  if (distinct == PyList_GET_SIZE(ids.ptr())) return false;
  py::dict place;
  for (py::handle id : ids) {
    PyObject* at = PyDict_GetItemWithError(place.ptr(), id.ptr());
    if (at == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (at == nullptr) {
      py::int_ next(py::len(unique));
      if (PyDict_SetItem(place.ptr(), id.ptr(), next.ptr()) != 0) throw py::error_already_set();
      unique.append(id);
      take.append(next);
    } else {
      take.append(py::reinterpret_borrow<py::object>(at));
    }
  }
  return true;
}

// Ends the workers of the context `halvern` (its _stop_workers, which a
// context class of the caller's may lack): none of them runs on after the
// call.  `failing`: for a call that raises, whose error is the one reported.
void end_workers(const py::object& halvern, bool failing) {
  PyObject* stop = PyObject_GetAttrString(halvern.ptr(), "_stop_workers");
  if (stop == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !failing) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  try {
    py::reinterpret_steal<py::object>(stop)();
  } catch (py::error_already_set&) {
    if (!failing) throw;
  }
}

// The general path of execute_factor over `ids` (each once).
py::object evaluate_tree(py::object factor, const py::list& ids, py::object start_date,
                         py::object end_date, py::object universe, py::object halvern_class,
                         py::object market) {
  start_date = read_date(start_date, "start_date");
  end_date = read_date(end_date, "end_date");
  check_dates_in_order(start_date, end_date);
  // The results of the evaluation freed before it ends lend their memory to
  // the next ones (interop/result_blocks.hpp).
  OpenEvaluation evaluation;
  py::object leaves = global("get_leaves")(factor);
  py::object leaf_start_date = leaf_start(factor, start_date, market);
  py::object requested_end = end_date;
  end_date = global("ensure_end_date")(end_date, market);
  const bool look_back = compare(factor.attr("shift"), py::int_(0), Py_GT);
  check_loaded_range(start_date, requested_end, leaf_start_date, end_date, look_back, market);
  if (halvern_class.is_none()) halvern_class = global("ThreadingHalvern");
  py::object fixed_ids = global("get_fixed_order_book_ids")(factor, ids);
  py::object all_ids = ids + fixed_ids;
  warn_unknown_ids(all_ids);
  py::object halvern = halvern_class(leaves, all_ids, leaf_start_date, end_date,
                                     py::arg("universe") = universe, py::arg("market") = market);
  // The context's workers end before the call returns or raises.
  py::object result = cleaned_up_on_failure(
      [&] {
        py::object mask =
            universe_mask(halvern_class, ids, leaf_start_date, end_date, universe, market);
        halvern.attr("universe_mask") = mask;
        py::object df = global("_exec_factor")(factor, ids, halvern);
        PyObject* sl = PySlice_New(start_date.ptr(), end_date.ptr(), nullptr);
        if (sl == nullptr) throw py::error_already_set();
        py::object cut = py::reinterpret_steal<py::object>(sl);
        if (mask.is_none()) return py::object(df.attr("loc")[cut]);
        return py::object(df.attr("where")(mask).attr("loc")[cut]);
      },
      [&] { end_workers(halvern, true); });
  end_workers(halvern, false);
  return result;
}

py::object execute_factor(py::object factor, py::object order_book_ids, py::object start_date,
                          py::object end_date, py::object universe, py::object halvern_class,
                          py::object market) {
  py::list ids = read_ids(order_book_ids);
  py::object start = read_date(start_date, "start_date"), end = read_date(end_date, "end_date");
  check_dates_in_order(start, end);
  // Every read of the call, in this thread and in the workers, from one store
  // (a call on a worker of another one reads in the store that call holds).
  const StoreHold hold(global("brisol"), !truthy(global("_in_pool_task")()));
  if (is_instance(factor, global("_Factor")) && !contains(global("PRICING_FACTORS"), factor)) {
    // The client is asked with the dates as given, a zoned stamp as its day.
    if (is_zoned(start_date)) start_date = start;
    if (is_zoned(end_date)) end_date = end;
    warn_unknown_ids(ids);
    return stored_factor(factor, ids, start_date, end_date, universe, halvern_class, market);
  }
  // A tree is computed over the ids once each (a cross-section counts an
  // instrument once); a repeated id gets its column again where it was asked.
  py::list unique, take;
  if (!repeated_ids(ids, unique, take)) {
    return evaluate_tree(factor, ids, start_date, end_date, universe, halvern_class, market);
  }
  py::object df =
      evaluate_tree(factor, unique, start_date, end_date, universe, halvern_class, market);
  return df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), take)];
}

// Keeping the memory of freed results between evaluations
// (interop/result_blocks.hpp): the switch, returning the previous setting.
py::object set_result_reuse(py::object on) {
  if (!PyBool_Check(on.ptr()) && !is_instance(on, global("np").attr("bool_"))) {
    raise_value_error("set_result_reuse: expected True or False, got {!r}", on);
  }
  return py::bool_(result_blocks().set_keep(truthy(on)));
}

py::object result_reuse() { return py::bool_(result_blocks().keep()); }

}  // namespace
}  // namespace corvel::fennox

PYBIND11_MODULE(fennox, m) {
  using namespace corvel::fennox;
  const corvel::interop::ModuleBody body(m);

  corvel::interop::import_modules(m, {{"np", "numpy"},
                                      {"pd", "pandas"},
                                      {"numbers", "numbers"},
                                      {"warnings", "warnings"},
                                      {"brisol", "brisol"}});
  corvel::interop::from_import(m, "corvel.interface", {"LeafFactor"});
  corvel::interop::from_import(m, "corvel.ombrix", {"OmbrixFactor"});
  corvel::interop::from_import(m, "corvel.fix", {"FixedFactor"});
  corvel::interop::from_import(m, "corvel.leaf", {"_Factor"});
  py::module_ utils = py::module_::import("corvel.utils");
  for (const char* name : {"get_leaves", "use_virel", "is_ombrix", "get_fixed_order_book_ids"}) {
    m.attr(name) = utils.attr(name);
  }
  py::module_ halvern = py::module_::import("corvel.engine_v2.halvern");
  for (const char* name : {"PRICING_FACTORS", "ThreadingHalvern", "get_universe_mask",
                           "CachedHalvern", "_in_pool_task"}) {
    m.attr(name) = halvern.attr(name);
  }
  m.attr("CorvelDataUnavailable") =
      py::module_::import("corvel.exception").attr("CorvelDataUnavailable");

  m.def("ensure_end_date", &ensure_end_date, py::arg("end_date"), py::arg("market") = "cn",
        docs::kEnsureEndDate);
  m.def("_exec_func", &exec_func, py::arg("func"), py::kw_only(), py::arg("fixed") = false,
        docs::kExecFunc);
  m.def("execute_factor", &execute_factor, py::arg("factor"), py::arg("order_book_ids"),
        py::arg("start_date"), py::arg("end_date"), py::arg("universe") = py::none(),
        py::arg("halvern_class") = py::none(), py::arg("market") = "cn", docs::kExecuteFactor);
  m.def("set_result_reuse", &set_result_reuse, py::arg("on"), docs::kSetResultReuse);
  m.def("result_reuse", &result_reuse, docs::kResultReuse);
  m.def("_exec_factor", &exec_factor, py::arg("factor"), py::arg("order_book_ids"),
        py::arg("halvern"));
  m.def("_exec_expr", &exec_expr, py::arg("expr"), py::arg("order_book_id"), py::arg("halvern"),
        py::arg("fixed") = false);
  m.def("_exec_ombrix", &exec_ombrix, py::arg("factor"), py::arg("order_book_ids"),
        py::arg("halvern"));
  m.def("_exec_fixed", &exec_fixed, py::arg("factor"), py::arg("order_book_ids"),
        py::arg("halvern"));

  // How the native lane sees a kernel: its record, and a call of its entry
  // point on float64 copies of the series.
  m.def("_native_record", &corvel::native::native_record, py::arg("func"));
  m.def("_call_native", &corvel::native::call_native, py::arg("func"), py::arg("window"),
        py::arg("fill") = std::numeric_limits<double>::quiet_NaN());

  // Lane switch (tests and benchmarks set it to False to run the Python lane),
  // and the evaluators the native lane stands in for: when either function is
  // replaced in this module, the Python lane runs so the replacement is used.
  m.attr("_VOLUMES_SEEN") = py::module_::import("weakref").attr("WeakKeyDictionary")();
  m.attr("_NATIVE_LANE") = true;
  // Threads of the native lane: None for every CPU this process may use, or
  // a positive number (results are the same whatever the number).
  m.attr("_NATIVE_THREADS") = py::none();
  // Threads the last native per-instrument loop ran on (0: with the GIL held,
  // for Python callables in the tree; None: the Python lane).
  m.attr("_LAST_THREADS") = py::none();
  // Which lane the last per-instrument loop ran in ("native" or "python").
  m.attr("_LAST_LANE") = py::none();
  // The evaluators are compared with the module's by identity: present them first.
  corvel::interop::present_module(m);
  m.attr("_OWN_EVALUATORS") = py::make_tuple(m.attr("_exec_expr"), m.attr("_exec_func"));
}
