// corvel.engine_v2.halvern: execution contexts of the factor engine.
//
// An execution context loads and serves the leaf data of one computation:
// price leaves with at most two price calls in the caller's thread, stored
// factors and user-defined leaves on a shared pool of four worker threads.
// The evaluators read each instrument's traded-day mask (volume above zero)
// and its values of a leaf or of a node they stored, on its traded days.
// CachedHalvern serves the same from a process-wide cache filled by `init`.
// The universe mask (index membership per date) is built here too.
//
// Every data-client call reads the module global `brisol` at call time, so a
// test or a user can swap the client.
#include "interop/interop.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace corvel::interop;

namespace {

// Module path that G resolves names against, so every lookup goes through the Python module's
// current attributes rather than values captured at load.
constexpr const char* kModule = "corvel.engine_v2.halvern";

// Reads the module attribute at each call, so replacing `brisol`, `pd` or a helper on the module
// changes what later calls use.
py::object G(const char* name) { return module_global(kModule, name); }

// Python `==` between two objects through `compare`, used where labels, markets or universe codes
// may be any Python type.
bool eq(const py::handle& a, const py::handle& b) { return compare(a, b, Py_EQ); }

// The client's trading dates from start to end for `market`, converted to datetimes. Its length is
// a context's `ndays`, and its last entry is the date every served frame must end on.
py::object trading_index(const py::object& start_date, const py::object& end_date,
                         const py::object& market) {
  py::object dates = G("brisol").attr("get_trading_dates")(start_date, end_date,
                                                          py::arg("market") = market);
  return G("pd").attr("to_datetime")(dates);
}

// A frame with `index` as rows and `columns` as columns, all NaN: what a price
// call without any bar gives.
py::object all_missing(const py::object& index, const py::object& columns) {
  // A scalar NaN with explicit index and columns broadcasts to every cell, so the shape follows
  // `index` × `columns` even with no data.
  py::object pd = G("pd");
  py::object np = G("np");
  return pd.attr("DataFrame")(np.attr("nan"), py::arg("index") = index,
                              py::arg("columns") = as_list(columns),
                              py::arg("dtype") = "float64");
}

// ---------------------------------------------------------------------------
// Reshaping the client's (order_book_id, date) rows into a date-by-instrument
// frame: `series.unstack('order_book_id')` (absent cells get `fill`).  pandas'
// unstack sorts and compresses group indexes and costs seconds on a market;
// the common case (a float64 series on a two-level index with the instrument
// level first and no duplicate pair) is scattered here by level codes, giving
// the same frame.  Anything else goes to pandas.

py::object fast_unstack(const py::object& series, const py::object& fill) {
  py::object pd = G("pd");
  py::object np = G("np");
  // The fallback used whenever the fast path cannot prove it gives pandas' result. `fill` is
  // passed only when given, so a None fill leaves pandas' own default.
  auto pandas_unstack = [&]() {
    if (fill.is_none()) return series.attr("unstack")("order_book_id");
    return series.attr("unstack")("order_book_id", fill);
  };
  // The fast path needs an exact Series on an exact two-level MultiIndex. Subclasses and other
  // index shapes go to pandas.
  if (!py::type::of(series).is(pd.attr("Series"))) return pandas_unstack();
  py::object index = series.attr("index");
  if (!py::type::of(index).is(pd.attr("MultiIndex")) || py::len(index.attr("names")) != 2) {
    return pandas_unstack();
  }
  py::list names = as_list(index.attr("names"));
  // The instrument level must come first and the date level must not share its name, so codes[0]
  // are columns and codes[1] are rows.
  if (!eq(names[0], py::str("order_book_id")) || eq(names[1], py::str("order_book_id"))) {
    return pandas_unstack();
  }
  // Only float64 values are scattered, so the result dtype matches pandas' without a conversion.
  if (std::string(py::str(series.attr("dtype"))) != "float64") return pandas_unstack();
  // Absent cells get NaN unless a numeric fill is given. Any other fill type is left to pandas.
  double fill_value = std::numeric_limits<double>::quiet_NaN();
  if (!fill.is_none()) {
    if (!PyLong_Check(fill.ptr()) && !PyFloat_Check(fill.ptr())) return pandas_unstack();
    fill_value = py::cast<double>(fill);
  }
  using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
  py::list codes = as_list(index.attr("codes"));
  py::list levels = as_list(index.attr("levels"));
  I64 id_codes = I64::ensure(codes[0]);
  // `ensure` returns an empty handle when conversion fails with a Python error set, which is
  // rethrown here.
  if (!id_codes) throw py::error_already_set();
  I64 date_codes = I64::ensure(codes[1]);
  if (!date_codes) throw py::error_already_set();
  F64Vector values = as_f64_vector(series.attr("to_numpy")(), "series values");
  const int64_t n = values.size;
  const int64_t n_ids = static_cast<int64_t>(py::len(levels[0]));
  const int64_t n_dates = static_cast<int64_t>(py::len(levels[1]));
  // Both code arrays must have one entry per value. Otherwise positions cannot be paired, and
  // pandas is left to decide.
  if (id_codes.size() != n || date_codes.size() != n) return pandas_unstack();

  // Used level values, in level order, and where each lands.
  std::vector<int64_t> id_pos(static_cast<size_t>(n_ids), -1);
  std::vector<int64_t> date_pos(static_cast<size_t>(n_dates), -1);
  const int64_t* ic = id_codes.data();
  const int64_t* dc = date_codes.data();
  // A negative or out-of-range code sends the series to pandas; pandas uses -1 for a missing
  // label. This first pass marks each used level entry with 0, so -1 stays for entries never used.
  for (int64_t r = 0; r < n; ++r) {
    if (ic[r] < 0 || ic[r] >= n_ids || dc[r] < 0 || dc[r] >= n_dates) return pandas_unstack();
    id_pos[static_cast<size_t>(ic[r])] = 0;
    date_pos[static_cast<size_t>(dc[r])] = 0;
  }
  py::array_t<bool> id_used(n_ids), date_used(n_dates);
  int64_t ncols = 0, nrows = 0;
  // Used entries get consecutive positions in level order. For instrument codes [2,0,2] with three
  // levels: after the scan id_pos is [0,-1,0], and renumbering gives level 0 → column 0 and level
  // 2 → column 1, with ncols 2 and id_used [T,F,T].
  for (int64_t i = 0; i < n_ids; ++i) {
    const bool u = id_pos[static_cast<size_t>(i)] == 0;
    id_used.mutable_data()[i] = u;
    if (u) id_pos[static_cast<size_t>(i)] = ncols++;
  }
  // Dates are renumbered the same way into row positions, so rows come out in level order, as
  // pandas' unstack sorts them.
  for (int64_t i = 0; i < n_dates; ++i) {
    const bool u = date_pos[static_cast<size_t>(i)] == 0;
    date_used.mutable_data()[i] = u;
    if (u) date_pos[static_cast<size_t>(i)] = nrows++;
  }
  // Every cell starts at the fill value, so pairs absent from the series keep it.
  auto out = new_f64_matrix(nrows, ncols, fill_value);
  double* o = out.mutable_data();
  bool duplicate = false;
  {
    // The scatter touches only C++ vectors and raw buffers, so other Python threads, such as the
    // pool's fetches, can run during it.
    py::gil_scoped_release release;
    // One flag per cell: a second row landing on a flagged cell is a duplicate (instrument, date)
    // pair.
    std::vector<uint8_t> seen(static_cast<size_t>(nrows * ncols), 0);
    for (int64_t r = 0; r < n; ++r) {
      // Column-by-column offset: column position times nrows plus row position. For example,
      // column 1 and row 2 with nrows 5 give cell 7.
      const int64_t cell = id_pos[static_cast<size_t>(ic[r])] * nrows + date_pos[static_cast<size_t>(dc[r])];
      if (seen[static_cast<size_t>(cell)]) {
        duplicate = true;
        break;
      }
      seen[static_cast<size_t>(cell)] = 1;
      o[cell] = values.data[r];
    }
  }
  // Partly written output is discarded. Pandas then handles the duplicate series on its own terms.
  if (duplicate) return pandas_unstack();  // pandas raises its own error
  // Boolean selection keeps only the used level values in level order, so labels line up with the
  // positions assigned above. The level names are carried over as pandas would.
  py::object columns = py::object(levels[0])[id_used];
  columns.attr("name") = names[0];
  py::object rows = py::object(levels[1])[date_used];
  rows.attr("name") = names[1];
  // copy=false lets the frame use the scattered buffer directly.
  return pd.attr("DataFrame")(out, py::arg("index") = rows, py::arg("columns") = columns,
                              py::arg("copy") = false);
}

// ---------------------------------------------------------------------------
// Leaf field sets and price-call allocation

py::tuple allocate_price_call(py::object factors) {
  // The field sets are module globals built at import. Membership relies on the leaves' own
  // hashing and equality.
  py::object adjusted_set = G("ADJUSTED_PRICING_FACTORS");
  py::object unadjusted_set = G("UNADJUSTED_PRICING_FACTORS");
  py::object either_set = G("TURNOVER_NUM_TRADES");
  py::object volume = G("VOLUME_FACTOR");
  py::object volume_unadjusted = G("VOLUME_UNADJUSTED_FACTOR");
  py::list adjusted, unadjusted, either;
  // Three separate passes keep each list in the order the leaves were given.
  for (py::handle f : factors) {
    if (contains(adjusted_set, f)) adjusted.append(f);
  }
  for (py::handle f : factors) {
    if (contains(unadjusted_set, f)) unadjusted.append(f);
  }
  for (py::handle f : factors) {
    if (contains(either_set, f)) either.append(f);
  }
  // The volume field whose positive values form the traded-day mask must come from one of the
  // calls made. Each branch below adds it when needed.
  const bool has_adj = py::len(adjusted) > 0;
  const bool has_unadj = py::len(unadjusted) > 0;
  auto concat = [](const py::list& a, const py::list& b) {
    py::list r;
    for (py::handle x : a) r.append(x);
    for (py::handle x : b) r.append(x);
    return r;
  };
  // Only adjusted leaves: one adjusted call carries them, turnover and trade counts, and adjusted
  // volume. No unadjusted call is made.
  if (has_adj && !has_unadj) {
    for (py::handle x : either) adjusted.append(x);
    if (!contains(adjusted, volume)) adjusted.append(volume);
    return py::make_tuple(volume, adjusted, py::list());
  }
  // Only unadjusted leaves: the mirror case, with unadjusted volume as the mask field.
  if (has_unadj && !has_adj) {
    for (py::handle x : either) unadjusted.append(x);
    if (!contains(unadjusted, volume_unadjusted)) unadjusted.append(volume_unadjusted);
    return py::make_tuple(volume_unadjusted, py::list(), unadjusted);
  }
  // Both kinds, or neither: turnover and trade counts ride with the unadjusted call. Adjusted
  // volume is the mask field only when it was asked for. Example: [close, close_unadjusted,
  // total_turnover] gives (volume_unadjusted, [close], [close_unadjusted, volume_unadjusted,
  // total_turnover]).
  if (contains(adjusted, volume)) {
    return py::make_tuple(volume, adjusted, concat(unadjusted, either));
  }
  // With no pricing leaves at all, the result is (volume_unadjusted, [], [volume_unadjusted]), so
  // one unadjusted call is still made for the mask.
  if (!contains(unadjusted, volume_unadjusted)) unadjusted.append(volume_unadjusted);
  return py::make_tuple(volume_unadjusted, adjusted, concat(unadjusted, either));
}

// ---------------------------------------------------------------------------
// Universe mask

py::object align_with_hk_trading_dates(py::object df) {
  // `df` needs at least one row. Its first and last labels bound the HK dates requested.
  py::object index = df.attr("index");
  py::object first = index[py::int_(0)];
  py::object last = index[py::int_(-1)];
  py::object hk_dates = G("pd").attr("to_datetime")(
      G("brisol").attr("get_trading_dates")(first, last, py::arg("market") = "hk"));
  // Reindexing to the union, then forward-filling, gives each HK date the values of the latest row
  // on or before it. For example, rows on days 1 and 3 with HK dates 2 and 3 give day 2 the values
  // of day 1. The last reindex keeps HK dates only.
  py::object widened = df.attr("reindex")(index.attr("union")(hk_dates));
  widened = widened.attr("ffill")();
  return widened.attr("reindex")(hk_dates);
}

// These two codes are sent to `index_components` without a market argument. Every other universe
// gets the context's market.
bool is_special_index(const py::object& universe) {
  return eq(universe, py::str("930930.INDX")) || eq(universe, py::str("931573.INDX"));
}

// Rows are the dates the client returns as keys, in its order. Columns follow `order_book_ids`.
// None or 'all' means no restriction, and None is returned instead of a frame.
py::object get_universe_mask(py::object order_book_ids, py::object start_date, py::object end_date,
                             py::object universe, py::object market) {
  if (universe.is_none() || eq(universe, py::str("all"))) return py::none();
  py::object brisol = G("brisol");
  py::object data;
  if (is_special_index(universe)) {
    data = brisol.attr("index_components")(universe, py::arg("start_date") = start_date,
                                            py::arg("end_date") = end_date);
  } else {
    data = brisol.attr("index_components")(universe, py::arg("start_date") = start_date,
                                            py::arg("end_date") = end_date,
                                            py::arg("market") = market);
  }
  // Missing component data is a warning, not an error. The caller then treats the universe as
  // unrestricted.
  if (data.is_none()) {
    G("warnings").attr("warn")(format("missing universe data for {}@{}, ignore", universe, market));
    return py::none();
  }
  py::object pd = G("pd");
  py::object np = G("np");
  py::list keys = as_list(data.attr("keys")());
  py::list ids = as_list(order_book_ids);
  const py::ssize_t nrows = static_cast<py::ssize_t>(py::len(keys));
  const py::ssize_t ncols = static_cast<py::ssize_t>(py::len(ids));
  // Membership is computed into a new array: the frame's own values are never
  // written in place.
  py::array_t<bool> values({nrows, ncols});
  bool* out = values.mutable_data();
  // Object dtype keeps the ids as given, so `isin` compares them by Python equality against each
  // date's members.
  py::object id_index = pd.attr("Index")(ids, py::arg("dtype") = "object");
  for (py::ssize_t r = 0; r < nrows; ++r) {
    py::object members = data[keys[static_cast<size_t>(r)]];
    py::object hit = np.attr("asarray")(id_index.attr("isin")(members), py::arg("dtype") = "bool");
    auto h = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(hit);
    // Each row must convert to a 1-D bool array of exactly ncols entries before its bytes are
    // copied into the row.
    if (!h || h.size() != ncols) raise_value_error("bad membership row for {}", keys[static_cast<size_t>(r)]);
    std::memcpy(out + r * ncols, h.data(), static_cast<size_t>(ncols) * sizeof(bool));
  }
  py::object mask = pd.attr("DataFrame")(values, py::arg("index") = keys,
                                         py::arg("columns") = order_book_ids);
  // For HK the mask is moved onto HK trading dates. Cells that forward-filling could not fill
  // become False, and the result is cast back to bool.
  if (eq(market, py::str("hk"))) {
    mask = G("align_with_hk_trading_dates")(mask);
    mask = mask.attr("fillna")(false).attr("astype")("bool");
  }
  return mask;
}

// ---------------------------------------------------------------------------
// Threading context

py::object ensure_data_frame_get_factor(py::object order_book_ids, py::object factor,
                                        py::object start_date, py::object end_date,
                                        py::object universe, py::object market) {
  // The client returns a long frame with the factor as a column, or None. None is passed on so the
  // context can report the factor as unavailable.
  py::object df = G("brisol").attr("get_factor")(order_book_ids, factor, start_date, end_date,
                                                 py::arg("universe") = universe,
                                                 py::arg("expect_df") = true,
                                                 py::arg("market") = market);
  if (df.is_none()) return py::none();
  // Absent (date, instrument) cells are NaN. Date alignment is left to the caller.
  return fast_unstack(df[factor], py::none());
}

// `pool` is found through `self`, so it is the thread pool that `ThreadingHalvern` holds as a
// class attribute and shares with every instance and subclass. The result is an AsyncResult
// resolved in get_factor_value.
py::object apply_async(const py::object& self, const py::object& func, const py::tuple& args) {
  return self.attr("pool").attr("apply_async")(func, py::arg("args") = args);
}

// Runs every user-defined leaf's execute on the pool; returns leaf -> pending result.
py::dict submit_user_leaves(const py::object& self, const py::handle& leaf_list,
                            const py::handle& user_leaf, const py::handle& order_book_ids,
                            const py::handle& start_date, const py::handle& end_date,
                            const py::handle& market) {
  // Keys are the leaf objects themselves. Each leaf's `execute` gets (ids, start, end, market)
  // positionally.
  py::dict user;
  for (py::handle f : leaf_list) {
    if (!is_instance(f, user_leaf)) continue;
    user[f] = apply_async(self, py::getattr(f, "execute"),
                          py::make_tuple(order_book_ids, start_date, end_date, market));
  }
  return user;
}

// Loads the price leaves of one call into the context: `df[field]` unstacked
// and aligned to `index`, or all-missing columns when the client has no bars.
void store_price_frames(py::dict& context, const py::object& df, const py::list& leaves,
                        const py::object& index, const py::object& order_book_ids,
                        bool unadjusted, bool fill_zero) {
  // For unadjusted leaves the leaf name is mapped to the client's field, for example
  // close_unadjusted → close. Adjusted leaves use their name as the field.
  py::object mapping = G("UNADJUSTED_FIELD_MAPPING");
  for (py::handle f : leaves) {
    py::object name = f.attr("name");
    py::object field = unadjusted ? py::object(mapping[name]) : name;
    if (df.is_none()) {
      context[f] = all_missing(index, order_book_ids);
      continue;
    }
    // fill_zero makes absent pairs 0 instead of NaN. Reindexing afterwards still puts NaN on dates
    // the call did not return.
    py::object wide = fast_unstack(df[field], fill_zero ? py::object(py::int_(0)) : py::none());
    context[f] = wide.attr("reindex")(index);
  }
}

// Builds the `fields` argument of a price call in the same order as the leaves, using the mapping
// rule of store_price_frames.
py::list field_names(const py::list& leaves, bool unadjusted) {
  py::object mapping = G("UNADJUSTED_FIELD_MAPPING");
  py::list fields;
  for (py::handle f : leaves) {
    py::object name = f.attr("name");
    fields.append(unadjusted ? py::object(mapping[name]) : name);
  }
  return fields;
}

void threading_init(py::object self, py::object leaves, py::object order_book_ids,
                    py::object start_date, py::object end_date, py::object universe,
                    py::object market) {
  // The index is set first: `ndays`, the availability check and every reindex read it.
  py::object index = trading_index(start_date, end_date, market);
  self.attr("index") = index;
  py::list leaf_list = as_list(leaves);
  py::object pricing_set = G("PRICING_FACTORS");
  py::object user_leaf = G("AbstractUserDefinedLeafFactor");

  py::dict context;
  // The task is looked up by its module name, so the pool runs whatever function that name holds
  // at call time.
  py::object task = G("_ensure_data_frame_get_factor");
  // Stored factors are submitted first, so their fetches on the pool overlap with the price calls
  // made below in the caller's thread.
  for (py::handle f : leaf_list) {
    if (contains(pricing_set, f) || is_instance(f, user_leaf)) continue;
    context[f] = apply_async(self, task,
                             py::make_tuple(order_book_ids, f.attr("name"), start_date, end_date,
                                            universe, market));
  }
  // The same dict object is published before it is filled further. Later updates through `context`
  // are seen through `self._context`.
  self.attr("_context") = context;
  context.attr("update")(
      submit_user_leaves(self, leaf_list, user_leaf, order_book_ids, start_date, end_date, market));

  py::list pricing;
  for (py::handle f : leaf_list) {
    if (contains(pricing_set, f)) pricing.append(f);
  }
  // Only pricing leaves are passed. The returned volume factor names the context entry that
  // get_mask_for reads.
  py::tuple alloc = G("_allocate_price_call")(pricing);
  self.attr("_volume_factor") = alloc[0];
  py::list adjusted = alloc[1];
  py::list unadjusted = alloc[2];
  py::object brisol = G("brisol");
  // At most two price calls are made: adjusted ones with post_volume adjustment, and unadjusted
  // ones. An empty list skips its call.
  if (py::len(adjusted) > 0) {
    py::object df = brisol.attr("get_price")(
        order_book_ids, start_date, end_date, py::arg("frequency") = "1d",
        py::arg("adjust_type") = "post_volume", py::arg("fields") = field_names(adjusted, false),
        py::arg("expect_df") = true, py::arg("market") = market);
    store_price_frames(context, df, adjusted, index, order_book_ids, false, false);
  }
  if (py::len(unadjusted) > 0) {
    py::object df = brisol.attr("get_price")(
        order_book_ids, start_date, end_date, py::arg("frequency") = "1d",
        py::arg("adjust_type") = "none", py::arg("fields") = field_names(unadjusted, true),
        py::arg("expect_df") = true, py::arg("market") = market);
    store_price_frames(context, df, unadjusted, index, order_book_ids, true, false);
  }
  // Clears the one-entry mask cache of get_mask_for, so no mask from a previous computation is
  // reused.
  self.attr("_mask_ob") = py::none();
  self.attr("_mask") = py::none();
}

// One entry per trading date of the context.
py::object ndays(py::object self) { return py::int_(py::len(self.attr("index"))); }

// Lets an evaluator store a node's value under its factor, so get_factor_value serves it like a
// leaf.
py::object update(py::object self, py::object factor, py::object value) {
  py::dict context = self.attr("_context");
  context[factor] = value;
  return py::none();
}

py::object get_mask_for(py::object self, py::object order_book_id) {
  // The mask of the last instrument asked for is cached. Evaluators that read several leaves of
  // one instrument in a row build it once.
  if (eq(self.attr("_mask_ob"), order_book_id)) return self.attr("_mask");
  self.attr("_mask_ob") = order_book_id;
  py::dict context = self.attr("_context");
  // The volume entry was stored directly by a price call or from the cache, so it is read as a
  // frame without resolving a pending result.
  py::object df = context[self.attr("_volume_factor")];
  py::object mask;
  PyObject* col = PyObject_GetItem(df.ptr(), order_book_id.ptr());
  if (col == nullptr) {
    // Only a missing column is caught. The instrument then has no traded day: all False, of length
    // ndays. Any other lookup error propagates.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    mask = G("np").attr("repeat")(false, self.attr("ndays"));
  } else {
    py::object column = py::reinterpret_steal<py::object>(col);
    // Elementwise `values > 0`: NaN and zero volume both count as not traded.
    PyObject* r = PyObject_RichCompare(column.attr("values").ptr(), py::int_(0).ptr(), Py_GT);
    if (r == nullptr) throw py::error_already_set();
    mask = py::reinterpret_steal<py::object>(r);
  }
  self.attr("_mask") = mask;
  return mask;
}

// Used in the unavailability message. Leaves without `name` show their type name followed by the
// factor in parentheses.
py::object factor_label(const py::object& factor) {
  if (py::hasattr(factor, "name")) return factor.attr("name");
  return format("{}({})", py::type::of(factor).attr("__name__"), factor);
}

py::object get_factor_value(py::object self, py::object factor, py::object order_book_id) {
  py::dict context = self.attr("_context");
  py::object df = context[factor];
  py::object index = self.attr("index");
  py::object pd = G("pd");
  // A pending fetch is resolved once and its result written back, so later calls for the same
  // factor read the stored frame directly.
  if (is_instance(df, G("AsyncResult"))) {
    df = df.attr("get")();
    // A fetched frame is aligned to the context's dates by label; the
    // availability test below is made on the frame as fetched, so a stale
    // frame is never aligned into a complete-looking one.
    if (!df.is_none() && is_instance(df, pd.attr("DataFrame")) && !truthy(df.attr("empty")) &&
        eq(df.attr("index")[py::int_(-1)], index[py::int_(-1)])) {
      df = df.attr("reindex")(index);
    }
    context[factor] = df;
  }
  // Unavailable means None, an empty frame, or a frame whose last date is not the context's last
  // date. For example, a factor that ends one trading day early raises instead of serving NaN for
  // that day.
  bool unavailable = df.is_none();
  if (!unavailable && is_instance(df, pd.attr("DataFrame"))) {
    unavailable = truthy(df.attr("empty")) ||
                  !eq(df.attr("index")[py::int_(-1)], index[py::int_(-1)]);
  }
  if (unavailable) {
    py::object last = index[py::int_(-1)].attr("date")();
    raise(G("CorvelDataUnavailable"), format("factor {}@{} not available", factor_label(factor), last));
  }
  // The mask selects the instrument's traded days. Every branch yields one value per traded day.
  py::object mask = self.attr("get_mask_for")(order_book_id);
  py::object v;
  // A FixedFactor's entry is indexed by the mask directly, not by instrument, so one series serves
  // every instrument.
  if (is_instance(factor, G("FixedFactor"))) {
    v = df[mask];
  } else if (contains(df, order_book_id)) {
    v = df[order_book_id].attr("values")[mask];
  } else {
    // An instrument absent from the frame gets NaN on each of its traded days, not an error.
    v = G("np").attr("full")(mask.attr("sum")(), G("np").attr("nan"));
  }
  // The leaf's `shift` becomes slice(shift, None). It drops that many leading traded-day values,
  // so a shift of 2 over 10 traded days leaves 8.
  py::object start = factor.attr("shift");
  PyObject* sl = PySlice_New(start.ptr(), nullptr, nullptr);
  if (sl == nullptr) throw py::error_already_set();
  py::object slice = py::reinterpret_steal<py::object>(sl);
  return v[slice];
}

// ---------------------------------------------------------------------------
// Cached context

py::object cache_of(const py::object& cls) { return cls.attr("cache"); }

// A cache that has never been filled, or a request with no market, always passes. Otherwise the
// requested market must equal the one the cache was filled for.
void check_cache_market(const py::object& cls, const py::object& market) {
  py::object held = py::getattr(cls, "_cache_market", py::none());
  if (held.is_none() || market.is_none() || eq(held, market)) return;
  raise(PyExc_ValueError,
        format("CachedHalvern holds data of market {!r}; it cannot serve market {!r}", held,
               market));
}

// Fills the class-wide `cache` dict keyed by field name, then marks the class initialized. It must
// run before any instance is built. Every price frame is aligned to the init's trading dates.
py::object cached_init(py::object cls, py::object order_book_ids, py::object start_date,
                       py::object end_date, py::object leaves, py::object universes,
                       py::object market) {
  py::object index = trading_index(start_date, end_date, market);
  py::list adjusted_fields;
  // These seven adjusted fields are always cached. Together they cover every name that
  // _allocate_price_call can put in the adjusted list.
  for (const char* f : {"open", "close", "high", "low", "volume", "total_turnover", "num_trades"}) {
    adjusted_fields.append(f);
  }
  py::object brisol = G("brisol");
  py::object cache = cache_of(cls);
  py::object df = brisol.attr("get_price")(order_book_ids, start_date, end_date,
                                           py::arg("fields") = adjusted_fields,
                                           py::arg("adjust_type") = "post_volume",
                                           py::arg("expect_df") = true,
                                           py::arg("market") = market);
  // Each field is cached under its plain name. If the client returns nothing, the field is cached
  // as all-NaN rather than left uncached.
  for (py::handle f : adjusted_fields) {
    cache[f] = df.is_none() ? all_missing(index, order_book_ids)
                            : fast_unstack(df[f], py::none()).attr("reindex")(index);
  }
  if (!leaves.is_none() && truthy(leaves)) {
    // One name stands for itself, as for `universes` (not for its letters).
    if (PyUnicode_Check(leaves.ptr())) leaves = py::make_tuple(leaves);
    // Names already cached as adjusted fields are dropped from the extra leaves.
    py::list kept;
    for (py::handle f : leaves) {
      if (!contains(adjusted_fields, f)) kept.append(f);
    }
    py::object mapping = G("UNADJUSTED_FIELD_MAPPING");
    py::object builtins = py::module_::import("builtins");
    // Extra names that are keys of the unadjusted field mapping are fetched in one unadjusted
    // call. Because a set intersection is used, their order is not fixed.
    py::object common = builtins.attr("set")(mapping).attr("__and__")(builtins.attr("set")(kept));
    py::list unadjusted = as_list(common);
    if (py::len(unadjusted) > 0) {
      py::list fields;
      for (py::handle f : unadjusted) fields.append(mapping[f]);
      py::object raw = brisol.attr("get_price")(order_book_ids, start_date, end_date,
                                                py::arg("fields") = fields,
                                                py::arg("adjust_type") = "none",
                                                py::arg("expect_df") = true,
                                                py::arg("market") = market);
      for (py::handle f : unadjusted) {
        // Cached under the leaf name (for example close_unadjusted), filled from the client's base
        // field.
        cache[f] = raw.is_none()
                       ? all_missing(index, order_book_ids)
                       : fast_unstack(raw[mapping[f]], py::none()).attr("reindex")(index);
      }
    }
    // The remaining names are treated as stored factors and fetched in a single get_factor call.
    py::list leaf_factors;
    for (py::handle f : kept) {
      if (!contains(mapping, f)) leaf_factors.append(f);
    }
    if (py::len(leaf_factors) > 0) {
      py::object stored = brisol.attr("get_factor")(order_book_ids, leaf_factors, start_date,
                                                    end_date, py::arg("expect_df") = true,
                                                    py::arg("market") = market);
      if (stored.is_none()) {
        // No data for any of them: remembered as missing, so contexts raise
        // the usual "not available" error instead of fetching again.
        for (py::handle f : leaf_factors) cache[f] = py::none();
      } else {
        // Only names that come back as columns are cached. A name missing from the result stays
        // uncached, so instances fetch it on their own pool.
        for (py::handle f : as_list(stored.attr("columns"))) {
          cache[f] = fast_unstack(stored[f], py::none()).attr("reindex")(index);
        }
      }
    }
  }
  if (!universes.is_none() && truthy(universes)) {
    py::list codes;
    if (PyUnicode_Check(universes.ptr())) {
      codes.append(universes);
    } else {
      codes = as_list(universes);
    }
    // Each universe's mask is aligned to the init's dates, with False on dates it lacks. A
    // universe with no component data is not cached.
    for (py::handle universe : codes) {
      py::object mask = G("get_universe_mask")(order_book_ids, start_date, end_date, universe,
                                                py::arg("market") = market);
      if (!mask.is_none()) {
        cache[universe] = mask.attr("reindex")(index, py::arg("fill_value") = false);
      }
    }
  }
  // The held market is recorded last, after every fetch has succeeded. check_cache_market then
  // compares later requests against it.
  cls.attr("initialized") = true;
  cls.attr("_cache_market") = market;
  G("logging").attr("info")("CachedHalvern init success.");
  return py::none();
}

// Cuts the cached frame to the requested dates and instruments. Anything outside what init cached
// becomes NaN. A None entry stays None, which the context reports as unavailable.
py::object cached_get(py::object cls, py::object name, py::object order_book_ids, py::object index,
                      py::object market) {
  check_cache_market(cls, market);
  py::object df = cache_of(cls)[name];
  if (df.is_none()) return py::none();
  return df.attr("reindex")(py::arg("index") = index, py::arg("columns") = order_book_ids);
}

// Stores any value under `name` in the shared cache, so later instances serve it without fetching.
py::object cached_set(py::object cls, py::object name, py::object data_frame) {
  cache_of(cls)[name] = data_frame;
  return py::none();
}

py::object cached_contains(py::object cls, py::object name) {
  return py::bool_(contains(cache_of(cls), name));
}

// Builds a context like ThreadingHalvern's, but reads price fields, stored factors and universes
// from the class cache when present. Only what is missing is fetched.
void cached_ctor(py::object self, py::object leaves, py::object order_book_ids,
                 py::object start_date, py::object end_date, py::object universe,
                 py::object market) {
  // Reads the class attribute through the instance. It is true only after a successful init.
  if (!truthy(self.attr("initialized"))) {
    raise(PyExc_RuntimeError, py::str("CachedHalvern should be initialized first!"));
  }
  py::object cls = py::type::of(self);
  // The market is checked once here. The get calls below pass no market, so they skip the check.
  check_cache_market(cls, market);
  py::object index = trading_index(start_date, end_date, market);
  self.attr("index") = index;
  py::list leaf_list = as_list(leaves);
  py::object pricing_set = G("PRICING_FACTORS");
  py::object user_leaf = G("AbstractUserDefinedLeafFactor");
  py::list non_pricing, pricing;
  for (py::handle f : leaf_list) {
    if (contains(pricing_set, f)) {
      pricing.append(f);
    } else {
      non_pricing.append(f);
    }
  }
  py::tuple alloc = G("_allocate_price_call")(pricing);
  self.attr("_volume_factor") = alloc[0];
  py::list adjusted = alloc[1];
  py::list unadjusted = alloc[2];

  py::dict context;
  // Uncached stored factors go to the pool through the `get_factor` static method, so their
  // fetches overlap with the cache reads below.
  for (py::handle f : non_pricing) {
    if (is_instance(f, user_leaf)) continue;
    if (truthy(self.attr("contains")(f.attr("name")))) continue;
    context[f] = apply_async(self, self.attr("get_factor"),
                             py::make_tuple(order_book_ids, f.attr("name"), start_date, end_date,
                                            universe, market));
  }
  // As in ThreadingHalvern, the dict is published before it is filled, and later updates are seen
  // through `_context`.
  self.attr("_context") = context;
  py::dict cached;
  for (py::handle f : non_pricing) {
    if (is_instance(f, user_leaf)) continue;
    py::object name = f.attr("name");
    // Cached stored factors are served at once as frames, so get_factor_value never waits on them.
    if (truthy(self.attr("contains")(name))) cached[f] = self.attr("get")(name, order_book_ids, index);
  }
  context.attr("update")(cached);
  context.attr("update")(
      submit_user_leaves(self, leaf_list, user_leaf, order_book_ids, start_date, end_date, market));
  // Adjusted price leaves are always read from the cache, since init caches every adjusted field
  // name.
  if (py::len(adjusted) > 0) {
    py::dict served;
    for (py::handle f : adjusted) served[f] = self.attr("get")(f.attr("name"), order_book_ids, index);
    context.attr("update")(served);
  }
  if (py::len(unadjusted) > 0) {
    py::dict served;
    py::list left;
    // Unadjusted leaves, and any turnover or trade-count leaves routed here, are served from the
    // cache when their name was cached. Only the rest are fetched.
    for (py::handle f : unadjusted) {
      py::object name = f.attr("name");
      if (truthy(self.attr("contains")(name))) {
        served[f] = self.attr("get")(name, order_book_ids, index);
      } else {
        left.append(f);
      }
    }
    context.attr("update")(served);
    if (py::len(left) > 0) {
      py::object df = G("brisol").attr("get_price")(
          order_book_ids, start_date, end_date, py::arg("frequency") = "1d",
          py::arg("adjust_type") = "none", py::arg("fields") = field_names(left, true),
          py::arg("expect_df") = true, py::arg("market") = market);
      // The leftover fields come from one unadjusted call, with absent pairs set to 0 rather than
      // NaN.
      store_price_frames(context, df, left, index, order_book_ids, true, true);
    }
  }
  self.attr("_mask_ob") = py::none();
  self.attr("_mask") = py::none();
}

// Python docstring of get_universe_mask, attached where that function is defined on the module.
constexpr const char* kUniverseDoc = R"doc(股票池掩码：每个日期哪些股票属于该指数。

Parameters
----------
order_book_ids : list of str
    股票代码，掩码的列按这个顺序
start_date, end_date :
    起止日期
universe : str
    指数代码，如 '000300.XSHG'；None 或 'all' 表示不限制
market : str，默认 'cn'
    市场代码；'hk' 时按港股交易日对齐

Returns
-------
pandas.DataFrame 或 None
    以日期为行、股票代码为列的布尔表，属于指数时为 True；没有限制或没有成分股数据时为 None
)doc";

// Python docstring of align_with_hk_trading_dates.
constexpr const char* kAlignDoc = R"doc(把以日期为索引的表对齐到港股交易日。

港股交易日上没有数据的，沿用此前最近一个日期的值。

Parameters
----------
df : pandas.DataFrame
    以日期为索引的表，至少一行

Returns
-------
pandas.DataFrame
    以港股交易日为索引的新表
)doc";

// Class docstring of CachedHalvern, describing init's arguments and the cache's date and
// instrument coverage.
constexpr const char* kCachedDoc = R"doc(带缓存的执行上下文。

初始化时预先把常用数据缓存在进程内，之后计算多个因子时直接从缓存读取，
不必每次都向行情数据客户端取数。

可缓存的数据包括日线行情字段（默认后复权）、财务因子、公式化 alpha 因子和技术指标等。
不指定任何内容时，只缓存后复权日线字段 open、close、high、low、total_turnover、
volume 和 num_trades。

用法::

    CachedHalvern.init(order_book_ids, start_date, end_date, leaves=None, universes=None)

Parameters
----------
start_date, end_date :
    缓存数据的起止日期。start_date 要足够早，能覆盖第一个计算日期加上因子最长的回看窗口。
order_book_ids : list of str
    要缓存数据的股票代码；计算时请求的股票不在其中的，其数据为缺失值。
leaves : str 或 list, 默认 None
    除后复权行情字段（总会缓存）以外还要缓存的字段名，例如不复权行情 'close_unadjusted'、
    财务因子 'pe_ratio'。
universes : str 或 list
    需要缓存成分股掩码的股票池，避免每次计算都重新获取。

缓存只覆盖 init 给出的股票和日期区间：区间之外（包括窗口所需的回看区间）的数据为缺失值。

Examples
--------
>>> CachedHalvern.init(order_book_ids, '20150101', '20201231',
...                    leaves=['pe_ratio'], universes=['000852.XSHG'])
>>> f = (Factor('close') + Factor('open')) / 2
>>> execute_factor(f, order_book_ids, '20200101', '20200131',
...                universe='000852.XSHG', halvern_class=CachedHalvern)
)doc";

}  // namespace

// Helpers and sets are stored as module attributes, so G finds them, and tests or users can
// replace them after import.
PYBIND11_MODULE(halvern, m) {
  py::options options;
  options.disable_function_signatures();

  m.attr("warnings") = py::module_::import("warnings");
  py::module_ mp_pool = py::module_::import("multiprocessing.pool");
  m.attr("ThreadPool") = mp_pool.attr("ThreadPool");
  m.attr("AsyncResult") = mp_pool.attr("AsyncResult");
  m.attr("logging") = py::module_::import("logging");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("np") = py::module_::import("numpy");
  m.attr("brisol") = py::module_::import("brisol");
  py::object Factor = py::module_::import("corvel.leaf").attr("Factor");
  m.attr("Factor") = Factor;
  py::module_ interface = py::module_::import("corvel.interface");
  m.attr("AbstractUserDefinedLeafFactor") = interface.attr("AbstractUserDefinedLeafFactor");
  m.attr("AbstractFactor") = interface.attr("AbstractFactor");
  m.attr("FixedFactor") = py::module_::import("corvel.fix").attr("FixedFactor");
  m.attr("CorvelDataUnavailable") =
      py::module_::import("corvel.exception").attr("CorvelDataUnavailable");

  // Builds a set of leaf Factors from field names. The pricing-set membership tests rely on these
  // objects.
  auto leaf_set = [&](std::initializer_list<const char*> names) {
    py::set s;
    for (const char* n : names) s.add(Factor(n));
    return s;
  };
  m.attr("VOLUME_FACTOR") = Factor("volume");
  py::set adjusted = leaf_set({"open", "close", "high", "low", "volume"});
  m.attr("ADJUSTED_PRICING_FACTORS") = adjusted;
  py::set either = leaf_set({"total_turnover", "num_trades"});
  m.attr("TURNOVER_NUM_TRADES") = either;
  m.attr("VOLUME_UNADJUSTED_FACTOR") = Factor("volume_unadjusted");
  py::set unadjusted = leaf_set({"open_unadjusted", "close_unadjusted", "high_unadjusted",
                                 "low_unadjusted", "volume_unadjusted"});
  m.attr("UNADJUSTED_PRICING_FACTORS") = unadjusted;
  // The union of the three sets decides which leaves a context loads through price calls rather
  // than as stored factors.
  m.attr("PRICING_FACTORS") = adjusted.attr("union")(unadjusted).attr("union")(either);

  m.def("_allocate_price_call", &allocate_price_call, py::arg("factors"));

  // Maps each unadjusted leaf name to its client field. total_turnover and num_trades map to
  // themselves, so they can ride in either call.
  py::dict mapping;
  for (const char* n : {"open", "close", "high", "low", "volume"}) {
    mapping[py::str(std::string(n) + "_unadjusted")] = py::str(n);
  }
  mapping["total_turnover"] = "total_turnover";
  mapping["num_trades"] = "num_trades";
  m.attr("UNADJUSTED_FIELD_MAPPING") = mapping;

  m.def("_unstack", &fast_unstack, py::arg("series"), py::arg("fill_value") = py::none());
  m.def("align_with_hk_trading_dates", &align_with_hk_trading_dates, py::arg("df"), kAlignDoc);
  m.def("get_universe_mask", &get_universe_mask, py::arg("order_book_ids"),
        py::arg("start_date"), py::arg("end_date"), py::arg("universe"),
        py::arg("market") = "cn", kUniverseDoc);
  m.def("_ensure_data_frame_get_factor", &ensure_data_frame_get_factor,
        py::arg("order_book_ids"), py::arg("factor"), py::arg("start_date"),
        py::arg("end_date"), py::arg("universe") = py::none(), py::arg("market") = "cn");

  py::object object_type = py::module_::import("builtins").attr("object");
  // `pool` is created once at import with four threads, and is shared by every context and by
  // CachedHalvern through inheritance.
  py::object threading =
      ClassBuilder(m, "ThreadingHalvern", object_type)
          .attr("pool", m.attr("ThreadPool")(4))
          .def("__init__", &threading_init, py::arg("self"), py::arg("leaves"),
               py::arg("order_book_ids"), py::arg("start_date"), py::arg("end_date"),
               py::arg("universe") = py::none(), py::arg("market") = "cn")
          .def_property("ndays", &ndays)
          .def("update", &update, py::arg("self"), py::arg("factor"), py::arg("value"))
          .def("get_mask_for", &get_mask_for, py::arg("self"), py::arg("order_book_id"))
          .def("get_factor_value", &get_factor_value, py::arg("self"), py::arg("factor"),
               py::arg("order_book_id"))
          .finish();

  // CachedHalvern subclasses ThreadingHalvern and keeps its mask logic, `ndays` and
  // get_factor_value. `cache`, `initialized` and `_cache_market` are class attributes shared by
  // all its instances.
  ClassBuilder(m, "CachedHalvern", threading, kCachedDoc)
      .attr("cache", py::dict())
      .attr("initialized", py::bool_(false))
      .staticmethod("get_factor", m.attr("_ensure_data_frame_get_factor"))
      .def_classmethod("init", &cached_init, py::arg("cls"), py::arg("order_book_ids"),
                       py::arg("start_date"), py::arg("end_date"),
                       py::arg("leaves") = py::none(), py::arg("universes") = py::none(),
                       py::arg("market") = "cn")
      .def_classmethod("get", &cached_get, py::arg("cls"), py::arg("name"),
                       py::arg("order_book_ids"), py::arg("index"), py::kw_only(),
                       py::arg("market") = py::none())
      .def_classmethod("set", &cached_set, py::arg("cls"), py::arg("name"), py::arg("data_frame"))
      .def_classmethod("contains", &cached_contains, py::arg("cls"), py::arg("name"))
      .def("__init__", &cached_ctor, py::arg("self"), py::arg("leaves"), py::arg("order_book_ids"),
           py::arg("start_date"), py::arg("end_date"), py::arg("universe") = py::none(),
           py::arg("market") = "cn")
      .attr("_cache_market", py::none())
      .finish();
}
