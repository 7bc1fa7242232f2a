// ThreadingHalvern: the execution context of one computation.  Price leaves
// are loaded with at most two price calls in the caller's thread, stored
// factors and user-defined leaves on the class's pool of worker threads
// (workers.cpp); the evaluators then read each instrument's traded-day mask
// and its values of a leaf or of a node they stored.
#include "halvern.hpp"

namespace corvel::halvern {

using namespace corvel::interop;

// The trading dates of the market from start to end, as the client's get_trading_dates gives them
// after client_calendar; load_leaves makes them the context's index, which every frame is aligned
// to and whose last day decides availability.
py::object trading_index(const py::object& start_date, const py::object& end_date,
                         const py::object& market) {
  py::object dates =
      global("brisol").attr("get_trading_dates")(start_date, end_date, py::arg("market") = market);
  return client_calendar(dates, "get_trading_dates");
}

// A frame with `index` as rows and `columns` as columns, all NaN: what a price
// call without any bar gives.
py::object all_missing(const py::object& index, const py::object& columns) {
  py::object pd = global("pd");
  py::object np = global("np");
  // The scalar NaN is spread over every cell, and the float64 dtype matches the frames a real
  // price call gives.
  return pd.attr("DataFrame")(np.attr("nan"), py::arg("index") = index,
                              py::arg("columns") = as_list(columns), py::arg("dtype") = "float64");
}

// Which price leaves go into which of the (at most two) price calls, and
// which volume gives the traded-day mask: (volume leaf, adjusted leaves,
// unadjusted leaves).
py::tuple allocate_price_call(py::object factors) {
  py::object adjusted_set = global("ADJUSTED_PRICING_FACTORS");
  py::object unadjusted_set = global("UNADJUSTED_PRICING_FACTORS");
  py::object either_set = global("TURNOVER_NUM_TRADES");
  py::object volume = global("VOLUME_FACTOR");
  py::object volume_unadjusted = global("VOLUME_UNADJUSTED_FACTOR");
  py::list adjusted, unadjusted, either;
  // Three passes keep each list in the order of `factors`; a leaf in more than one set goes into
  // each matching list.
  for (py::handle f : factors) {
    if (contains(adjusted_set, f)) adjusted.append(f);
  }
  for (py::handle f : factors) {
    if (contains(unadjusted_set, f)) unadjusted.append(f);
  }
  for (py::handle f : factors) {
    if (contains(either_set, f)) either.append(f);
  }
  const bool has_adj = py::len(adjusted) > 0;
  const bool has_unadj = py::len(unadjusted) > 0;
  // Builds a new list, so neither argument list changes.
  auto concat = [](const py::list& a, const py::list& b) {
    py::list r;
    for (py::handle x : a) r.append(x);
    for (py::handle x : b) r.append(x);
    return r;
  };
  // Only adjusted leaves: a single adjusted call also carries the turnover/trade-count leaves and
  // the adjusted volume for the mask, e.g. [close] gives (VOLUME, [close, VOLUME], []).
  if (has_adj && !has_unadj) {
    for (py::handle x : either) adjusted.append(x);
    if (!contains(adjusted, volume)) adjusted.append(volume);
    return py::make_tuple(volume, adjusted, py::list());
  }
  // Only unadjusted leaves: the same with the unadjusted call and the unadjusted volume.
  if (has_unadj && !has_adj) {
    for (py::handle x : either) unadjusted.append(x);
    if (!contains(unadjusted, volume_unadjusted)) unadjusted.append(volume_unadjusted);
    return py::make_tuple(volume_unadjusted, py::list(), unadjusted);
  }
  // Both kinds, or neither: the either-leaves ride with the unadjusted call, and the mask comes
  // from the adjusted volume only when that was asked for.
  if (contains(adjusted, volume)) {
    return py::make_tuple(volume, adjusted, concat(unadjusted, either));
  }
  // Reached also with no adjusted or unadjusted leaf, e.g. an empty list gives (VOLUME_UNADJUSTED,
  // [], [VOLUME_UNADJUSTED]), so an unadjusted call is always made for the mask.
  if (!contains(unadjusted, volume_unadjusted)) unadjusted.append(volume_unadjusted);
  return py::make_tuple(volume_unadjusted, adjusted, concat(unadjusted, either));
}

py::object ensure_data_frame_get_factor(py::object order_book_ids, py::object factor,
                                        py::object start_date, py::object end_date,
                                        py::object universe, py::object market) {
  WideRead wide;
  // False means the client has no usable wide read or its answer had the wrong shape; the row-form
  // get_factor below is then used.
  if (read_factors_wide(order_book_ids, factor, start_date, end_date, universe, market, wide)) {
    if (!wide.found) return py::none();
    // With no index the frame keeps the dates the wide read gave; served_frame aligns it later.
    return wide.frame(factor, py::none());
  }
  py::object df =
      client_frame(global("brisol").attr("get_factor")(
                       order_book_ids, factor, start_date, end_date, py::arg("universe") = universe,
                       py::arg("expect_df") = true, py::arg("market") = market),
                   "get_factor", factor);
  if (df.is_none()) return py::none();
  // The factor's column unstacked by instrument, absent cells NaN.
  return fast_unstack(df[factor], py::none());
}

// Maps each user-defined leaf in `leaf_list` to the pending result of its execute(order_book_ids,
// start_date, end_date, market); other leaves are skipped.
py::dict submit_user_leaves(const py::object& self, const py::handle& leaf_list,
                            const py::handle& user_leaf, const py::handle& order_book_ids,
                            const py::handle& start_date, const py::handle& end_date,
                            const py::handle& market) {
  py::dict user;
  for (py::handle f : leaf_list) {
    if (!is_instance(f, user_leaf)) continue;
    user[f] = apply_async(self, py::getattr(f, "execute"),
                          py::make_tuple(order_book_ids, start_date, end_date, market));
  }
  return user;
}

namespace {

// Loads the price leaves of one call into the context: `df[field]` unstacked
// and aligned to `index`, or all-missing columns when the client has no bars.
void store_price_frames(py::dict& context, const py::object& df, const py::list& leaves,
                        const py::object& index, const py::object& order_book_ids, bool unadjusted,
                        bool fill_zero) {
  py::object mapping = global("UNADJUSTED_FIELD_MAPPING");
  for (py::handle f : leaves) {
    py::object name = f.attr("name");
    // Unadjusted leaves are read back under the mapped field name, the same one field_names
    // requested.
    py::object field = unadjusted ? py::object(mapping[name]) : name;
    if (df.is_none()) {
      context[f] = all_missing(index, order_book_ids);
      continue;
    }
    // The zero fill only reaches cells the unstack finds absent; trading days with no row at all
    // still get NaN rows from the reindex.
    py::object wide = fast_unstack(df[field], fill_zero ? py::object(py::int_(0)) : py::none());
    context[f] = wide.attr("reindex")(index);
  }
}

// One field per leaf, repeats kept, so fields[i] is always the i-th leaf's field.
py::list field_names(const py::list& leaves, bool unadjusted) {
  py::object mapping = global("UNADJUSTED_FIELD_MAPPING");
  py::list fields;
  for (py::handle f : leaves) {
    py::object name = f.attr("name");
    fields.append(unadjusted ? py::object(mapping[name]) : name);
  }
  return fields;
}

// The fields once each, in order.
py::list distinct(const py::list& fields) {
  py::list out;
  for (py::handle f : fields) {
    // Two leaves that map to one field request it once, yet each still gets its own frame.
    if (!contains(out, f)) out.append(f);
  }
  return out;
}

// The price leaves of one wide read: each leaf's field aligned to `index`, or
// all-missing columns when the client has no bars.
void store_wide_frames(py::dict& context, const WideRead& wide, const py::list& leaves,
                       const py::list& fields, const py::object& index,
                       const py::object& order_book_ids) {
  // `i` walks `fields` in step with `leaves`.
  size_t i = 0;
  for (py::handle f : leaves) {
    context[f] = wide.found ? wide.frame(fields[i], index) : all_missing(index, order_book_ids);
    ++i;
  }
}

}  // namespace

void load_price_leaves(py::dict& context, const py::list& leaves, bool unadjusted, bool fill_zero,
                       const py::object& index, const py::object& order_book_ids,
                       const py::object& start_date, const py::object& end_date,
                       const py::object& market) {
  // Adjusted leaves use the "post_volume" adjustment, unadjusted ones "none".
  const char* adjust_type = unadjusted ? "none" : "post_volume";
  py::list fields = field_names(leaves, unadjusted);
  WideRead wide;
  // The wide read gives NaN for every absent cell; a zero fill needs the rows.
  if (!fill_zero && read_prices_wide(distinct(fields), adjust_type, order_book_ids, start_date,
                                     end_date, market, wide)) {
    store_wide_frames(context, wide, leaves, fields, index, order_book_ids);
    return;
  }
  py::object df =
      client_frame(global("brisol").attr("get_price")(
                       order_book_ids, start_date, end_date, py::arg("frequency") = "1d",
                       py::arg("adjust_type") = adjust_type, py::arg("fields") = fields,
                       py::arg("expect_df") = true, py::arg("market") = market),
                   "get_price", fields);
  // When the client found no bars, `df` is None and each leaf gets an all-missing frame.
  store_price_frames(context, df, leaves, index, order_book_ids, unadjusted, fill_zero);
}

namespace {

void load_leaves(const py::object& self, const py::object& leaves, const py::object& order_book_ids,
                 const py::object& start_date, const py::object& end_date,
                 const py::object& universe, const py::object& market) {
  // The index is set before any task is submitted.
  py::object index = trading_index(start_date, end_date, market);
  self.attr("index") = index;
  py::list leaf_list = as_list(leaves);
  py::object pricing_set = global("PRICING_FACTORS");
  py::object user_leaf = global("AbstractUserDefinedLeafFactor");

  py::dict context;
  py::object task = global("_ensure_data_frame_get_factor");
  for (py::handle f : leaf_list) {
    // Price leaves are loaded below in this thread, and user-defined leaves by submit_user_leaves;
    // every other leaf is a stored factor fetched on the pool.
    if (contains(pricing_set, f) || is_instance(f, user_leaf)) continue;
    context[f] = apply_async(
        self, task,
        py::make_tuple(order_book_ids, f.attr("name"), start_date, end_date, universe, market));
  }
  // The same dict object is stored, so the update below and the price loads show up in `_context`.
  self.attr("_context") = context;
  context.attr("update")(
      submit_user_leaves(self, leaf_list, user_leaf, order_book_ids, start_date, end_date, market));

  py::list pricing;
  for (py::handle f : leaf_list) {
    if (contains(pricing_set, f)) pricing.append(f);
  }
  // The allocation always names a volume leaf that is loaded into a non-empty call, so
  // get_mask_for finds it in the context.
  py::tuple alloc = global("_allocate_price_call")(pricing);
  self.attr("_volume_factor") = alloc[0];
  py::list adjusted = alloc[1];
  py::list unadjusted = alloc[2];
  // The price calls run here while the pool's fetches are under way.
  if (py::len(adjusted) > 0) {
    load_price_leaves(context, adjusted, false, false, index, order_book_ids, start_date, end_date,
                      market);
  }
  if (py::len(unadjusted) > 0) {
    load_price_leaves(context, unadjusted, true, false, index, order_book_ids, start_date, end_date,
                      market);
  }
  // Clears the one-entry mask cache, so the first get_mask_for builds its mask.
  self.attr("_mask_ob") = py::none();
  self.attr("_mask") = py::none();
}

}  // namespace

void threading_init(py::object self, py::object leaves, py::object order_book_ids,
                    py::object start_date, py::object end_date, py::object universe,
                    py::object market) {
  // A constructor that fails leaves no task of its own running.
  cleaned_up_on_failure(
      [&] { load_leaves(self, leaves, order_book_ids, start_date, end_date, universe, market); },
      [&] { stop_workers_quietly(self); });
}

// The number of trading dates in the context's index.
py::object ndays(py::object self) { return py::int_(py::len(self.attr("index"))); }

py::object update(py::object self, py::object factor, py::object value) {
  py::dict context = self.attr("_context");
  // A value stored here is not pending, so served_frame serves it without resolving or checking it
  // as a user leaf.
  context[factor] = value;
  return py::none();
}

py::object get_mask_for(py::object self, py::object order_book_id) {
  // A cache of one entry: repeated calls for the same instrument return the same array.
  if (eq(self.attr("_mask_ob"), order_book_id)) return self.attr("_mask");
  self.attr("_mask_ob") = order_book_id;
  py::dict context = self.attr("_context");
  py::object df = context[self.attr("_volume_factor")];
  py::object mask;
  // A raw lookup tells a missing column (KeyError, giving an all-false mask of ndays) apart from
  // any other error, which is raised.
  PyObject* col = PyObject_GetItem(df.ptr(), order_book_id.ptr());
  if (col == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    mask = global("np").attr("repeat")(false, self.attr("ndays"));
  } else {
    py::object column = py::reinterpret_steal<py::object>(col);
    // Volumes [100, 0, NaN] give [True, False, False]: NaN compares false, so days with zero or
    // missing volume are not traded.
    PyObject* r = PyObject_RichCompare(column.attr("values").ptr(), py::int_(0).ptr(), Py_GT);
    if (r == nullptr) throw py::error_already_set();
    mask = py::reinterpret_steal<py::object>(r);
  }
  self.attr("_mask") = mask;
  return mask;
}

namespace {

// What a user-defined leaf's execute returned: None (no data) or a frame of
// dates by instruments; anything else is a TypeError naming the leaf.
void check_user_leaf_value(const py::object& leaf, const py::object& value) {
  // None is accepted; an empty DataFrame is accepted whatever its index.
  if (value.is_none()) return;
  py::object pd = global("pd");
  if (!is_instance(value, pd.attr("DataFrame"))) {
    raise(PyExc_TypeError,
          format("user-defined leaf {!r}: execute must return a DataFrame of dates by "
                 "order_book_ids (dates as rows, ids as columns) or None, got {}",
                 leaf, py::type::of(value).attr("__name__")));
  }
  if (!truthy(value.attr("empty")) && !is_instance(value.attr("index"), pd.attr("DatetimeIndex"))) {
    raise(PyExc_TypeError,
          format("user-defined leaf {!r}: execute must return a DataFrame of dates by "
                 "order_book_ids; its rows must be dates (a DatetimeIndex), got {}",
                 leaf, py::type::of(value.attr("index")).attr("__name__")));
  }
}

py::object factor_label(const py::object& factor) {
  // Leaves with a name use it; anything else is shown as its type name followed by its value in
  // parentheses.
  if (py::hasattr(factor, "name")) return factor.attr("name");
  return format("{}({})", py::type::of(factor).attr("__name__"), factor);
}

}  // namespace

py::object served_frame(py::object self, py::object factor) {
  py::dict context = self.attr("_context");
  py::object df = context[factor];
  py::object index = self.attr("index");
  py::object pd = global("pd");
  if (is_instance(df, global("AsyncResult"))) {
    // A resolve that raises leaves the pending result in the context, so a later call resolves it
    // again.
    df = resolve(df);
    if (is_instance(factor, global("AbstractUserDefinedLeafFactor"))) {
      check_user_leaf_value(factor, df);
    }
    // A fetched frame is aligned to the context's dates by label; the
    // availability test below is made on the frame as fetched, so a stale
    // frame is never aligned into a complete-looking one.
    if (!df.is_none() && is_instance(df, pd.attr("DataFrame")) && !truthy(df.attr("empty")) &&
        eq(df.attr("index")[py::int_(-1)], index[py::int_(-1)])) {
      // After this reindex the frame's last date is the index's last, so the test below passes for
      // it.
      df = df.attr("reindex")(index);
    }
    // Cached, so later calls skip the resolve and the check.
    context[factor] = df;
  }
  // Values that are not frames pass as long as they are not None.
  bool unavailable = df.is_none();
  if (!unavailable && is_instance(df, pd.attr("DataFrame"))) {
    unavailable =
        truthy(df.attr("empty")) || !eq(df.attr("index")[py::int_(-1)], index[py::int_(-1)]);
  }
  if (unavailable) {
    // E.g. an index ending on day D and a frame ending a day earlier raise "factor X@D not
    // available".
    py::object last = index[py::int_(-1)].attr("date")();
    raise(global("CorvelDataUnavailable"),
          format("factor {}@{} not available", factor_label(factor), last));
  }
  return df;
}

py::object get_factor_value(py::object self, py::object factor, py::object order_book_id) {
  py::object df = served_frame(self, factor);
  // Goes through the object's own get_mask_for, sharing its one-entry cache.
  py::object mask = self.attr("get_mask_for")(order_book_id);
  py::object v;
  if (is_instance(factor, global("FixedFactor"))) {
    // A fixed factor's values are taken on the instrument's traded days directly, with no column
    // lookup.
    v = df[mask];
  } else if (contains(df, order_book_id)) {
    v = df[order_book_id].attr("values")[mask];
  } else {
    // An instrument absent from the frame gets one NaN per traded day.
    v = global("np").attr("full")(mask.attr("sum")(), global("np").attr("nan"));
  }
  py::object start = factor.attr("shift");
  PyObject* sl = PySlice_New(start.ptr(), nullptr, nullptr);
  if (sl == nullptr) throw py::error_already_set();
  py::object slice = py::reinterpret_steal<py::object>(sl);
  // v[shift:], e.g. 5 traded days and shift 2 give the last 3 values.
  return v[slice];
}

}  // namespace corvel::halvern
