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
// Nothing is kept between calls: each call makes its requests afresh.
//
// A range whose start day comes after its end day is refused before the
// client is asked (a client need not refuse it, and an empty answer would
// pass for no data).  The days the client answers are read as Timestamps
// (interop's client_date and client_dates), whatever form it answers them in.
//
// The ST and suspended flags come from the mapping the client answers; an
// answer that offers `flags_for` (brisol's) gives the flags of the very list
// it was asked about directly, the same ones the loop over the mapping gives,
// without building the mapping.
//
// Where the client offers them (corvel.data_client) and the documented call
// they stand in for is still its own, the closes are read as one frame (the
// extra get_price_frame) and the industries as one column (industry_column);
// any other client is asked in the documented forms: its row form, which is
// unstacked, and its industry frame.
//
// Answers the client may give as None are treated so that the analysis can go
// on: no close prices -> an empty frame; no style exposures -> a logged
// warning and None; no industries -> an empty Series; no market caps -> an
// empty Series; no index members -> no members.
#include "interop/interop.hpp"

#include "docs.hpp"

#include <cstdint>
#include <optional>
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

// Whether an entry of an answer of get_st_days / get_suspended_days holds a
// day: a collection of days (a list, an array, an Index, ...) when it is not
// empty, anything else by its truth value.
bool has_days(const py::handle& entry) {
  const Py_ssize_t n = PyObject_Length(entry.ptr());
  if (n >= 0) return n > 0;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();  // no length (a number, a 0-d array)
  return truthy(entry);
}

// The flags of an answer of get_st_days / get_suspended_days that offers
// `flags_for` (it knows whether each id it was asked about has a day without
// building its mapping): one flag per id of `ids`, true where the id's entry
// is non-empty, as the loop over the mapping gives them.  None for any other
// answer, or when the answer was asked about another object.
py::object flags_offered(const py::object& answer, const py::object& ids) {
  py::object flags_for = answer_extra(answer, "flags_for");
  if (flags_for.is_none()) return py::none();
  return flags_for(ids);
}

// The day of a caller's date read as a Timestamp, as the facade reads the
// dates it compares; nothing for what pandas reads as no date (the client
// judges it).
std::optional<int64_t> day_of(const py::object& date) {
  if (date.is_none()) return std::nullopt;
  py::object day;
  try {
    day = timestamp(date);
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError)) throw;
    return std::nullopt;
  }
  if (day.is(global("pd").attr("NaT"))) return std::nullopt;
  return date_int(day).cast<int64_t>();
}

// ValueError naming both days when `start` comes after `end`: refused here,
// before the client is asked, whatever client answers.
void check_in_order(const py::object& start, const py::object& end,
                    const char* start_name = "start_date", const char* end_name = "end_date") {
  const std::optional<int64_t> first = day_of(start), last = day_of(end);
  if (first && last) check_date_order(*first, *last, start_name, end_name);
}

// ---------------------------------------------------------------------------

void init(py::object self) {}

py::object get_trading_dates(py::object start, py::object end) {
  check_in_order(start, end, "start", "end");
  return client_calendar(client().attr("get_trading_dates")(start, end), "get_trading_dates");
}

py::object is_st_stock(py::object order_book_ids, py::object date) {
  order_book_ids = id_list(order_book_ids);
  py::object n = global("ensure_date_int")(date);
  py::object days = internal_client().attr("execute")("get_st_days", order_book_ids, n, n);
  py::object fast = flags_offered(days, order_book_ids);
  if (!fast.is_none()) return fast;
  py::list flags;
  for (py::handle id : order_book_ids) flags.append(py::bool_(has_days(days[id])));
  return bool_array(flags);
}

py::object get_close_price(py::object order_book_ids, py::object start_date, py::object end_date) {
  check_in_order(start_date, end_date);
  py::object c = client();
  py::object frame = client_extra(c, "get_price_frame", {"get_price"});
  if (!frame.is_none()) {
    py::object wide = frame(order_book_ids, start_date, end_date, "close", "post");
    return wide.is_none() ? global("pd").attr("DataFrame")() : wide;
  }
  py::object prices = client_frame(
      c.attr("get_price")(order_book_ids, start_date, end_date, py::arg("fields") = "close",
                          py::arg("adjust_type") = "post", py::arg("expect_df") = true),
      "get_price", py::str("close"));
  if (prices.is_none()) return global("pd").attr("DataFrame")();
  return unstack_instruments(prices[py::str("close")], py::none(), global("pd"));
}

py::object is_new_stock(py::object order_book_id, py::object date) {
  py::object record = client().attr("instruments")(order_book_id);
  if (record.is_none()) {
    raise_value_error("is_new_stock: {!r} is not an instrument the data client knows",
                      order_book_id);
  }
  py::object listed = client_date(record.attr("listed_date"), "instruments");
  py::object days = (date - listed).attr("days");
  return py::bool_(compare(days, py::int_(180), Py_LT));
}

py::object is_suspended(py::object order_book_ids, py::object date) {
  order_book_ids = id_list(order_book_ids);
  py::object n = date_int(timestamp(date));
  py::object days = internal_client().attr("execute")("get_suspended_days", order_book_ids, n, n);
  py::object fast = flags_offered(days, order_book_ids);
  if (!fast.is_none()) return fast;
  py::set suspended;
  for (py::handle item : days.attr("items")()) {
    py::tuple pair(py::reinterpret_borrow<py::object>(item));  // (id, days)
    if (pair.size() != 2) {
      raise_value_error("get_suspended_days: expected (id, days) pairs, got {!r}", item);
    }
    if (has_days(pair[1])) suspended.add(pair[0]);
  }
  py::list flags;
  for (py::handle id : order_book_ids) flags.append(py::bool_(contains(suspended, id)));
  return bool_array(flags);
}

// The column `first_industry_name` of the client's industry frame read
// alone (its extra industry_column): the Series the frame gives for it.
// None when the client does not offer it or its get_instrument_industry is
// not its own.
py::object industry_names(const py::object& c, const py::object& order_book_ids,
                          const py::object& date) {
  py::object column = client_extra(c, "industry_column", {"get_instrument_industry"});
  if (column.is_none()) return py::none();
  py::object names = column(order_book_ids, "first_industry_name",
                            py::arg("source") = "citics_2019", py::arg("date") = timestamp(date));
  if (names.is_none()) return empty_series("first_industry_name", "object");
  return names;
}

py::object get_industry_tag(py::object self, py::object order_book_ids, py::object date) {
  py::object names = industry_names(client(), order_book_ids, date);
  if (!names.is_none()) return names;
  py::object table = client().attr("get_instrument_industry")(
      order_book_ids, py::arg("source") = "citics_2019", py::arg("date") = timestamp(date));
  if (table.is_none()) return empty_series("first_industry_name", "object");
  return client_by_id(table, "get_instrument_industry", "first_industry_name");
}

py::object get_price_change_rate(py::object stocks, py::object start_date, py::object end_date) {
  check_in_order(start_date, end_date);
  stocks = id_list(stocks);
  py::object previous = client_date(client().attr("get_previous_trading_date")(start_date),
                                    "get_previous_trading_date");
  py::object closes = client_by_date(
      client().attr("get_price")(stocks, previous, end_date, py::arg("fields") = "close",
                                 py::arg("adjust_type") = "post"),
      "get_price");
  py::object change =
      closes.attr("pct_change")(py::arg("fill_method") = py::none(), py::arg("axis") = 0);
  py::object after_first =
      py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), Py_None, Py_None));
  return change.attr("iloc")[after_first];
}

py::object get_combined_index_components(py::object index_name, py::object start_date,
                                         py::object end_date) {
  check_in_order(start_date, end_date);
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
      compare(client_date(rows[py::int_(0)][py::str("trade_date")], "__internal__index_components"),
              timestamp(start_date), Py_GT)) {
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
  py::object exposures =
      client_frame(client().attr("get_style_factor_exposure")(stocks, date, date, factors),
                   "get_style_factor_exposure", factors);
  if (exposures.is_none()) {
    global("logging").attr("warning")(format("got none style factors at date: {}, ignore.", date));
    return py::none();
  }
  // A new frame: the client's own frame (possibly cached) is left as it was.
  return exposures.attr("reset_index")("date", py::arg("drop") = true);
}

py::object get_market_cap(py::object stocks, py::object date) {
  py::object caps = client_frame(
      client().attr("get_factor")(stocks, "market_cap", date, date, py::arg("expect_df") = true),
      "get_factor", py::str("market_cap"));
  if (caps.is_none()) return empty_series("market_cap", "float64");
  return caps[py::str("market_cap")].attr("droplevel")("date");
}

py::object forward(py::object self, py::object item) { return py::getattr(client(), item); }

}  // namespace

PYBIND11_MODULE(pelvorn, m) {
  const ModuleBody body(m, docs::kModule);

  import_modules(m,
                 {{"brisol", "brisol"}, {"logging", "logging"}, {"pd", "pandas"}, {"np", "numpy"}});
  from_import(m, "brisol.validators", {"ensure_date_int"});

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
