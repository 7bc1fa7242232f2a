// The universe mask: for each date, which instruments belong to an index.
#include "halvern.hpp"

#include <cstring>

namespace corvel::halvern {

using namespace corvel::interop;

py::object align_with_hk_trading_dates(py::object df) {
  py::object index = df.attr("index");
  py::object first = index[py::int_(0)];
  py::object last = index[py::int_(-1)];
  py::object hk_dates = client_calendar(
      global("brisol").attr("get_trading_dates")(first, last, py::arg("market") = "hk"),
      "get_trading_dates");
  py::object widened = df.attr("reindex")(index.attr("union")(hk_dates));
  widened = widened.attr("ffill")();
  return widened.attr("reindex")(hk_dates);
}

namespace {

// Index codes whose components the client is asked for without the market
// keyword, whatever the market: the client resolves these two .INDX indexes
// (one of Hong Kong stocks, one of mainland stocks) on its own.
constexpr const char* kMarketFreeIndexes[] = {"930930.INDX", "931573.INDX"};

bool market_free_index(const py::object& universe) {
  for (const char* code : kMarketFreeIndexes) {
    if (eq(universe, py::str(code))) return true;
  }
  return false;
}

// The days the keys of index_components' answer name, in their order;
// ValueError naming the call and both keys when two name the same day (the
// members of which would hold is not for corvel to guess).
py::object member_days(const py::list& keys) {
  py::object days = client_dates(keys, "index_components");
  if (truthy(days.attr("is_unique"))) return days;
  const int64_t second = global("np").attr("argmax")(days.attr("duplicated")()).cast<int64_t>();
  py::object day = days[py::int_(second)];
  const bool no_day = day.is(global("pd").attr("NaT"));
  int64_t first = 0;
  for (; first < second; ++first) {
    py::object earlier = days[py::int_(first)];
    if (no_day ? earlier.is(day) : compare(earlier, day, Py_EQ)) break;
  }
  raise(PyExc_ValueError,
        format("the data client's index_components answered two keys for the day {}: {!r} and {!r}",
               no_day ? py::object(py::str("NaT")) : day.attr("strftime")("%Y-%m-%d"), keys[first],
               keys[second]));
}

}  // namespace

py::object get_universe_mask(py::object order_book_ids, py::object start_date, py::object end_date,
                             py::object universe, py::object market) {
  if (universe.is_none() || eq(universe, py::str("all"))) return py::none();
  py::object brisol = global("brisol");
  py::object data;
  if (market_free_index(universe)) {
    data = brisol.attr("index_components")(universe, py::arg("start_date") = start_date,
                                           py::arg("end_date") = end_date);
  } else {
    data =
        brisol.attr("index_components")(universe, py::arg("start_date") = start_date,
                                        py::arg("end_date") = end_date, py::arg("market") = market);
  }
  if (data.is_none()) {
    global("warnings")
        .attr("warn")(format("missing universe data for {}@{}, ignore", universe, market));
    return py::none();
  }
  py::object pd = global("pd");
  py::object np = global("np");
  py::list keys = as_list(data.attr("keys")());
  py::object days = member_days(keys);
  py::list ids = as_list(order_book_ids);
  const py::ssize_t nrows = static_cast<py::ssize_t>(py::len(keys));
  const py::ssize_t ncols = static_cast<py::ssize_t>(py::len(ids));
  // Membership is computed into a new array: the frame's own values are never
  // written in place.
  py::array_t<bool> values({nrows, ncols});
  bool* out = values.mutable_data();
  py::object id_index = pd.attr("Index")(ids, py::arg("dtype") = "object");
  for (py::ssize_t r = 0; r < nrows; ++r) {
    py::object members = data[keys[static_cast<size_t>(r)]];
    py::object hit = np.attr("asarray")(id_index.attr("isin")(members), py::arg("dtype") = "bool");
    const Vector<bool> h = read_vector<bool>(hit, Read{"membership row"});
    if (h.size != ncols)
      raise_value_error("bad membership row for {}", keys[static_cast<size_t>(r)]);
    std::memcpy(out + r * ncols, h.data, static_cast<size_t>(ncols) * sizeof(bool));
  }
  py::object mask =
      pd.attr("DataFrame")(values, py::arg("index") = days, py::arg("columns") = order_book_ids);
  if (eq(market, py::str("hk"))) {
    // Aligned as 1.0 / 0.0: booleans with the gaps' NaN would be objects,
    // which pandas 2 downcasts when filling them (and warns).
    mask = global("align_with_hk_trading_dates")(mask.attr("astype")("float64"));
    mask = mask.attr("fillna")(0.0).attr("astype")("bool");
  }
  return mask;
}

}  // namespace corvel::halvern
