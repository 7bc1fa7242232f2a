// corvel.analysis.pelvorn: the market-data facade of the one-call analysis.
//
// Pelvorn is a stateless class (no base besides object) whose methods turn
// one question into one or a few requests to the data client `brisol` and
// reshape the answer.  The client module, its date validator and the other
// module globals (brisol, ensure_date_int, pd, np, logging) are read from
// this module's namespace at every call, so replacing them (a recording
// client in tests, another client in an application) takes effect at once.
// Attributes the class does not define are forwarded to the client module,
// on instances only.
//
// The ST and suspended flags come from the mapping the client answers; the
// client's own answer (brisol.daily.DaysById) gives the flags of the very
// list it was asked about directly, the same ones the loop over the mapping
// gives, without building the mapping.
//
// The close prices of brisol's own client are read in its wide form, its
// industries a column at a time; any other client is asked for its row
// form, which is unstacked, and for its industry frame.  The last wide read
// is kept (see last_closes) for the next request of the same stocks and
// dates from the same data.
//
// Answers the client may give as None are treated so that the analysis can go
// on: no close prices -> an empty frame; no style exposures -> a logged
// warning and None; no industries -> an empty Series; no market caps -> an
// empty Series; no index members -> no members.
#include "interop/interop.hpp"

#include "docs.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace corvel::interop;
namespace docs = corvel::pelvorn_docs;

namespace {

constexpr ModuleGlobals global{"corvel.analysis.pelvorn"};

py::object client() { return global("brisol"); }
py::object timestamp(const py::handle& date) { return global("pd").attr("Timestamp")(date); }

// A single id given as a string becomes a one-element list.
py::object id_list(const py::object& ids) {
  if (PyUnicode_Check(ids.ptr())) {
    py::list one;
    one.append(ids);
    return std::move(one);
  }
  return ids;
}

py::object bool_array(const py::list& flags) {
  return global("np").attr("array")(flags, py::arg("dtype") = "bool");
}

py::object empty_series(const char* name, const char* dtype) {
  py::object pd = global("pd");
  py::object index =
      pd.attr("Index")(py::list(), py::arg("dtype") = "object", py::arg("name") = "order_book_id");
  return pd.attr("Series")(py::list(), py::arg("index") = index, py::arg("dtype") = dtype,
                           py::arg("name") = name);
}

py::object internal_client() { return client().attr("client").attr("get_client")(); }

// `closes.unstack(level="order_book_id")`.  pandas sorts and compresses
// group indexes and takes about half a second for a market of 500 days; a
// float64 Series on a two-level index (order_book_id, another level) without
// a repeated pair is scattered by its level codes (interop/unstack.hpp) into
// the same frame.  Anything else is pandas' own unstack.
py::object unstack_ids(const py::object& closes) {
  py::object wide = unstack_by_codes(closes, global("pd"), std::numeric_limits<double>::quiet_NaN(),
                                     "close prices");
  if (!wide.is_none()) return wide;
  return closes.attr("unstack")(py::arg("level") = "order_book_id");
}

// The flags of an answer of brisol's own get_st_days / get_suspended_days
// (brisol.daily.DaysById), which knows whether each id it was asked about
// has a day without building its mapping: one flag per id of `ids`, true
// where the id's entry is non-empty, as the loop over the mapping gives them.
// None for any other answer, or one asked about another object.
py::object flags_of_brisol_answer(const py::object& answer, const py::object& ids) {
  PyObject* daily = PyImport_GetModule(py::str("brisol.daily").ptr());
  if (daily == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  py::object module = py::reinterpret_steal<py::object>(daily);
  py::object cls = py::getattr(module, "DaysById", py::none());
  if (cls.is_none() || !Py_IS_TYPE(answer.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()))) {
    return py::none();
  }
  return answer.attr("flags_for")(ids);
}

// ---------------------------------------------------------------------------

void init(py::object self) {}

py::object get_trading_dates(py::object start, py::object end) {
  py::object dates = client().attr("get_trading_dates")(start, end);
  return global("pd").attr("to_datetime")(dates);
}

py::object is_st_stock(py::object order_book_ids, py::object date) {
  order_book_ids = id_list(order_book_ids);
  py::object n = global("ensure_date_int")(date);
  py::object days = internal_client().attr("execute")("get_st_days", order_book_ids, n, n);
  py::object fast = flags_of_brisol_answer(days, order_book_ids);
  if (!fast.is_none()) return fast;
  py::list flags;
  for (py::handle id : order_book_ids) flags.append(py::bool_(truthy(days[id])));
  return bool_array(flags);
}

// The module `name` when it is already imported, else None (nothing is
// imported here: a client that never loaded brisol is not brisol).
py::object loaded_module(const char* name) {
  PyObject* module = PyImport_GetModule(py::str(name).ptr());
  if (module == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(module);
}

// Whether `c` is the imported module `name` itself.
bool is_loaded_module(const py::object& c, const char* name) {
  py::object module = loaded_module(name);
  return !module.is_none() && module.is(c);
}

// The closes of brisol's own client, read in its wide form (brisol.wide):
// the frame the row form and its unstack give (dates with a bar as the
// index `date`, the ids with a bar in ascending order as the columns
// `order_book_id`), without building the row form.
py::object wide_closes(const py::object& order_book_ids, const py::object& start_date,
                       const py::object& end_date) {
  py::object answer =
      py::module_::import("brisol.wide")
          .attr("get_price_wide")(order_book_ids, start_date, end_date, py::arg("fields") = "close",
                                  py::arg("adjust_type") = "post");
  py::object pd = global("pd");
  if (answer.is_none()) return pd.attr("DataFrame")();
  py::tuple parts(answer);  // (dates, ids, {field: dates x ids})
  if (parts.size() != 3)
    raise_value_error("brisol.wide: expected (dates, ids, values), got {!r}", answer);
  py::object index = pd.attr("DatetimeIndex")(parts[0], py::arg("name") = "date");
  py::object columns =
      pd.attr("Index")(parts[1], py::arg("dtype") = "object", py::arg("name") = "order_book_id");
  return pd.attr("DataFrame")(parts[2][py::str("close")], py::arg("index") = index,
                              py::arg("columns") = columns, py::arg("copy") = false);
}

// The last wide read of brisol's own client, kept as the module attribute
// _LAST_CLOSES = (data generation, ids, start, end, frame), so that factors
// tested one after another over the same stocks and dates read the closes
// once.  A request matches when the client's data generation
// (brisol.store_generation: another store, a rebuilt or changed one give
// another) and the ids (a list or tuple, compared as a list), start and end
// dates (strings or dates) are equal; other requests are read as before and
// not kept.  The caller gets a shallow copy of the kept frame: pandas copies
// on write, so a caller changing it leaves the kept one as it was.  One read
// is kept at a time; set _LAST_CLOSES to None to drop it.  kept_closes is
// None when the client is another object.
bool plain_date(const py::object& d) {
  return PyUnicode_Check(d.ptr()) || is_instance(d, global("datetime").attr("date"));
}

py::object last_closes_key(const py::object& c, const py::object& order_book_ids,
                           const py::object& start_date, const py::object& end_date) {
  if (!PyList_Check(order_book_ids.ptr()) && !PyTuple_Check(order_book_ids.ptr())) {
    return py::none();
  }
  if (!plain_date(start_date) || !plain_date(end_date)) return py::none();
  py::object generation = py::getattr(c, "store_generation", py::none());
  if (generation.is_none()) return py::none();
  return py::make_tuple(generation(), py::list(order_book_ids), start_date, end_date);
}

py::object kept_closes(const py::object& c, const py::object& order_book_ids,
                       const py::object& start_date, const py::object& end_date) {
  if (!is_loaded_module(c, "brisol")) return py::none();
  py::object key = last_closes_key(c, order_book_ids, start_date, end_date);
  py::object kept = global("_LAST_CLOSES");
  if (!key.is_none() && PyTuple_Check(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 5) {
    py::tuple k(key);
    py::tuple held = py::reinterpret_borrow<py::tuple>(kept);
    bool same = true;
    for (size_t i = 0; i < 4 && same; ++i) same = compare(held[i], k[i], Py_EQ);
    if (same) return held[4].attr("copy")(py::arg("deep") = false);
  }
  py::object frame = wide_closes(order_book_ids, start_date, end_date);
  if (key.is_none()) return frame;
  py::tuple k(key);
  global.module().attr("_LAST_CLOSES") = py::make_tuple(k[0], k[1], k[2], k[3], frame);
  return frame.attr("copy")(py::arg("deep") = false);
}

py::object get_close_price(py::object order_book_ids, py::object start_date, py::object end_date) {
  py::object wide = kept_closes(client(), order_book_ids, start_date, end_date);
  if (!wide.is_none()) return wide;
  py::object prices =
      client().attr("get_price")(order_book_ids, start_date, end_date, py::arg("fields") = "close",
                                 py::arg("adjust_type") = "post", py::arg("expect_df") = true);
  if (prices.is_none()) return global("pd").attr("DataFrame")();
  return unstack_ids(prices[py::str("close")]);
}

py::object is_new_stock(py::object order_book_id, py::object date) {
  py::object record = client().attr("instruments")(order_book_id);
  if (record.is_none()) {
    raise_value_error("is_new_stock: {!r} is not an instrument the data client knows",
                      order_book_id);
  }
  py::object listed = timestamp(record.attr("listed_date"));
  py::object days = (date - listed).attr("days");
  return py::bool_(compare(days, py::int_(180), Py_LT));
}

py::object is_suspended(py::object order_book_ids, py::object date) {
  order_book_ids = id_list(order_book_ids);
  py::object t = timestamp(date);
  py::object year = t.attr("year"), month = t.attr("month"), day = t.attr("day");
  py::object n = year * py::int_(10000) + month * py::int_(100) + day;
  py::object days = internal_client().attr("execute")("get_suspended_days", order_book_ids, n, n);
  py::object fast = flags_of_brisol_answer(days, order_book_ids);
  if (!fast.is_none()) return fast;
  py::set suspended;
  for (py::handle item : days.attr("items")()) {
    py::tuple pair(py::reinterpret_borrow<py::object>(item));  // (id, days)
    if (pair.size() != 2) {
      raise_value_error("get_suspended_days: expected (id, days) pairs, got {!r}", item);
    }
    if (truthy(pair[1])) suspended.add(pair[0]);
  }
  py::list flags;
  for (py::handle id : order_book_ids) flags.append(py::bool_(contains(suspended, id)));
  return bool_array(flags);
}

// The column `first_industry_name` of brisol's own client read without its
// frame (brisol.api.industry_column): the Series the frame gives for it.
// None when the client is another object or its get_instrument_industry is
// not brisol's own.
py::object own_industry_names(const py::object& c, const py::object& order_book_ids,
                              const py::object& date) {
  py::object api = loaded_module("brisol.api");
  if (api.is_none() || !is_loaded_module(c, "brisol") ||
      !py::getattr(c, "get_instrument_industry")
           .is(py::getattr(api, "get_instrument_industry", py::none()))) {
    return py::none();
  }
  py::object column = py::getattr(api, "industry_column", py::none());
  if (column.is_none()) return py::none();
  py::object names = column(order_book_ids, "first_industry_name",
                            py::arg("source") = "citics_2019", py::arg("date") = timestamp(date));
  if (names.is_none()) return empty_series("first_industry_name", "object");
  return names;
}

py::object get_industry_tag(py::object self, py::object order_book_ids, py::object date) {
  py::object names = own_industry_names(client(), order_book_ids, date);
  if (!names.is_none()) return names;
  py::object table = client().attr("get_instrument_industry")(
      order_book_ids, py::arg("source") = "citics_2019", py::arg("date") = timestamp(date));
  if (table.is_none()) return empty_series("first_industry_name", "object");
  return table[py::str("first_industry_name")];
}

py::object get_price_change_rate(py::object stocks, py::object start_date, py::object end_date) {
  stocks = id_list(stocks);
  py::object previous = client().attr("get_previous_trading_date")(start_date);
  py::object closes = client().attr("get_price")(
      stocks, previous, end_date, py::arg("fields") = "close", py::arg("adjust_type") = "post");
  py::object change =
      closes.attr("pct_change")(py::arg("fill_method") = py::none(), py::arg("axis") = 0);
  py::object after_first =
      py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), Py_None, Py_None));
  return change.attr("iloc")[after_first];
}

py::object get_combined_index_components(py::object index_name, py::object start_date,
                                         py::object end_date) {
  py::object c = internal_client();
  py::object ensure_date_int = global("ensure_date_int");
  py::object start = ensure_date_int(start_date);
  py::object end = ensure_date_int(end_date);
  py::object rows =
      c.attr("execute")("__internal__index_components", py::arg("index_name") = index_name,
                        py::arg("start_date") = start, py::arg("end_date") = end);
  const bool no_rows = rows.is_none() || !truthy(rows);
  py::set members;
  if (no_rows ||
      compare(timestamp(rows[py::int_(0)][py::str("trade_date")]), timestamp(start_date), Py_GT)) {
    py::object on_start = client().attr("index_components")(index_name, start_date);
    if (!on_start.is_none()) {
      for (py::handle id : on_start) members.add(id);
    }
  }
  if (!no_rows) {
    for (py::handle row : rows) {
      for (py::handle id : row[py::str("component_ids")]) members.add(id);
    }
  }
  return builtin("sorted")(members);
}

py::object get_style_factor(py::object stocks, py::object date, py::object factors) {
  py::object exposures = client().attr("get_style_factor_exposure")(stocks, date, date, factors);
  if (exposures.is_none()) {
    global("logging").attr("warning")(format("got none style factors at date: {}, ignore.", date));
    return py::none();
  }
  // A new frame: the client's own frame (possibly cached) is left as it was.
  return exposures.attr("reset_index")("date", py::arg("drop") = true);
}

py::object get_market_cap(py::object stocks, py::object date) {
  py::object caps =
      client().attr("get_factor")(stocks, "market_cap", date, date, py::arg("expect_df") = true);
  if (caps.is_none()) return empty_series("market_cap", "float64");
  return caps[py::str("market_cap")].attr("droplevel")("date");
}

py::object forward(py::object self, py::object item) { return py::getattr(client(), item); }

}  // namespace

PYBIND11_MODULE(pelvorn, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = docs::kModule;

  m.attr("brisol") = py::module_::import("brisol");
  m.attr("logging") = py::module_::import("logging");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("np") = py::module_::import("numpy");
  m.attr("datetime") = py::module_::import("datetime");
  m.attr("_LAST_CLOSES") = py::none();
  m.attr("ensure_date_int") = py::module_::import("brisol.validators").attr("ensure_date_int");

  py::object object = builtin("object");
  ClassBuilder cls(m, "Pelvorn", object, docs::kPelvorn);
  cls.def("__init__", &init, py::arg("self"), docs::kInit);
  cls.def_staticmethod("get_trading_dates", &get_trading_dates, py::arg("start"), py::arg("end"),
                       docs::kGetTradingDates);
  cls.def_staticmethod("is_st_stock", &is_st_stock, py::arg("order_book_ids"), py::arg("date"),
                       docs::kIsStStock);
  cls.def_staticmethod("get_close_price", &get_close_price, py::arg("order_book_ids"),
                       py::arg("start_date"), py::arg("end_date"), docs::kGetClosePrice);
  cls.def_staticmethod("is_new_stock", &is_new_stock, py::arg("order_book_id"), py::arg("date"),
                       docs::kIsNewStock);
  cls.def_staticmethod("is_suspended", &is_suspended, py::arg("order_book_ids"), py::arg("date"),
                       docs::kIsSuspended);
  cls.def("get_industry_tag", &get_industry_tag, py::arg("self"), py::arg("order_book_ids"),
          py::arg("date"), docs::kGetIndustryTag);
  cls.def_staticmethod("get_price_change_rate", &get_price_change_rate, py::arg("stocks"),
                       py::arg("start_date"), py::arg("end_date"), docs::kGetPriceChangeRate);
  cls.def_staticmethod("get_combined_index_components", &get_combined_index_components,
                       py::arg("index_name"), py::arg("start_date"), py::arg("end_date"),
                       docs::kGetCombinedIndexComponents);
  cls.def_staticmethod("get_style_factor", &get_style_factor, py::arg("stocks"), py::arg("date"),
                       py::arg("factors"), docs::kGetStyleFactor);
  cls.def_staticmethod("get_market_cap", &get_market_cap, py::arg("stocks"), py::arg("date"),
                       docs::kGetMarketCap);
  cls.def("__getattr__", &forward, py::arg("self"), py::arg("item"), docs::kGetattr);
  cls.finish();
  corvel::interop::present_module(m);
}
