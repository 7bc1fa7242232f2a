// CachedHalvern: execution contexts served from a process-wide cache.
//
// `init` fills the class's cache once (adjusted price fields always, other
// leaves and universe masks on request) for a set of instruments and dates;
// contexts then read their leaves from it and fetch only what it lacks.
#include "halvern.hpp"
#include "modules/corvel/engine_v2/cache_market.hpp"

namespace corvel::halvern {

using namespace corvel::interop;
using corvel::engine_v2::check_cache_market;

namespace {

py::object cache_of(const py::object& cls) { return cls.attr("cache"); }

// The fields `init` always caches, adjusted.
constexpr const char* kAdjustedFields[] = {"open",   "close",          "high",      "low",
                                           "volume", "total_turnover", "num_trades"};

// What one `init` call caches: its instruments, dates and market.
struct CacheFill {
  py::object cache;
  py::object order_book_ids, start_date, end_date, market;
  py::object index;  // the trading dates from start to end

  // One price call: cache[keys[i]] = the field fields[i], aligned to the
  // cache's dates (all missing when the client has no bars).  The client's
  // wide read when it has one, else its rows unstacked.
  void prices(const py::list& keys, const py::list& fields, const char* adjust_type) {
    WideRead read;
    if (read_prices_wide(fields, adjust_type, order_book_ids, start_date, end_date, market, read)) {
      for (size_t i = 0; i < py::len(keys); ++i) {
        cache[keys[i]] =
            read.found ? read.frame(fields[i], index) : all_missing(index, order_book_ids);
      }
      return;
    }
    py::object df =
        client_frame(global("brisol").attr("get_price")(
                         order_book_ids, start_date, end_date, py::arg("fields") = fields,
                         py::arg("adjust_type") = adjust_type, py::arg("expect_df") = true,
                         py::arg("market") = market),
                     "get_price", fields);
    for (size_t i = 0; i < py::len(keys); ++i) {
      cache[keys[i]] = df.is_none()
                           ? all_missing(index, order_book_ids)
                           : fast_unstack(df[fields[i]], py::none()).attr("reindex")(index);
    }
  }

  void adjusted_prices(const py::list& fields) { prices(fields, fields, "post_volume"); }

  // Raw price leaves (the *_unadjusted names among `names`).
  void unadjusted_prices(const py::list& names) {
    py::object mapping = global("UNADJUSTED_FIELD_MAPPING");
    py::object common = builtin("set")(mapping).attr("__and__")(builtin("set")(names));
    py::list unadjusted = as_list(common);
    if (py::len(unadjusted) == 0) return;
    py::list fields;
    for (py::handle f : unadjusted) fields.append(mapping[f]);
    prices(unadjusted, fields, "none");
  }

  // Stored factors (the names that are not price leaves).
  void stored_factors(const py::list& names) {
    py::object mapping = global("UNADJUSTED_FIELD_MAPPING");
    py::list factors;
    for (py::handle f : names) {
      if (!contains(mapping, f)) factors.append(f);
    }
    if (py::len(factors) == 0) return;
    WideRead read;
    if (read_factors_wide(order_book_ids, factors, start_date, end_date, py::none(), market,
                          read)) {
      if (!read.found) {
        for (py::handle f : factors) cache[f] = py::none();
        return;
      }
      for (auto item : read.values) cache[item.first] = read.frame(item.first, index);
      return;
    }
    // A name the client does not know is left out of its frame.
    py::object stored = client_frame(global("brisol").attr("get_factor")(
                                         order_book_ids, factors, start_date, end_date,
                                         py::arg("expect_df") = true, py::arg("market") = market),
                                     "get_factor", factors, MissingColumns::kLeftOut);
    if (stored.is_none()) {
      // No data for any of them: remembered as missing, so contexts raise
      // the usual "not available" error instead of fetching again.
      for (py::handle f : factors) cache[f] = py::none();
      return;
    }
    for (py::handle f : as_list(stored.attr("columns"))) {
      cache[f] = fast_unstack(stored[f], py::none()).attr("reindex")(index);
    }
  }

  void universes(const py::object& codes) {
    for (py::handle universe : codes) {
      py::object mask = global("get_universe_mask")(order_book_ids, start_date, end_date, universe,
                                                    py::arg("market") = market);
      if (!mask.is_none()) {
        cache[universe] = mask.attr("reindex")(index, py::arg("fill_value") = false);
      }
    }
  }
};

// A name or a list of names as a list (one name stands for itself, not for
// its letters).
py::list names_of(const py::object& value) {
  if (PyUnicode_Check(value.ptr())) {
    py::list one;
    one.append(value);
    return one;
  }
  return as_list(value);
}

}  // namespace

py::object cached_init(py::object cls, py::object order_book_ids, py::object start_date,
                       py::object end_date, py::object leaves, py::object universes,
                       py::object market) {
  // Every read of the cache from the same store, whatever init another
  // thread makes of the client meanwhile.
  const StoreHold hold(global("brisol"), !in_pool_task());
  CacheFill fill{cache_of(cls), order_book_ids, start_date,
                 end_date,      market,         trading_index(start_date, end_date, market)};
  py::list adjusted_fields;
  for (const char* f : kAdjustedFields) adjusted_fields.append(f);
  fill.adjusted_prices(adjusted_fields);
  if (!leaves.is_none() && truthy(leaves)) {
    py::list kept;
    for (py::handle f : names_of(leaves)) {
      if (!contains(adjusted_fields, f)) kept.append(f);
    }
    fill.unadjusted_prices(kept);
    fill.stored_factors(kept);
  }
  if (!universes.is_none() && truthy(universes)) fill.universes(names_of(universes));
  cls.attr("initialized") = true;
  cls.attr("_cache_market") = market;
  // What the cache was filled for, which contexts compare their ids with.
  cls.attr("_cache_ids") = builtin("dict").attr("fromkeys")(names_of(order_book_ids));
  cls.attr("_cache_dates") = fill.index;
  global("logging").attr("info")("CachedHalvern init success.");
  return py::none();
}

py::object cached_get(py::object cls, py::object name, py::object order_book_ids, py::object index,
                      py::object market) {
  check_cache_market(cls, market);
  py::object df = cache_of(cls)[name];
  if (df.is_none()) return py::none();
  return df.attr("reindex")(py::arg("index") = index, py::arg("columns") = order_book_ids);
}

py::object cached_set(py::object cls, py::object name, py::object data_frame) {
  cache_of(cls)[name] = data_frame;
  return py::none();
}

py::object cached_contains(py::object cls, py::object name) {
  return py::bool_(contains(cache_of(cls), name));
}

namespace {

bool cached(const py::object& self, const py::handle& name) {
  return truthy(self.attr("contains")(name));
}

// How many ids a warning names before it only counts them.
constexpr size_t kIdsNamed = 10;

// The ids the last `init` was not given come out as missing values, as ids
// without data do: a context asked for some warns once, naming them (each
// once) and what the cache holds.
void warn_ids_not_cached(const py::object& cls, const py::object& order_book_ids) {
  py::object held = py::getattr(cls, "_cache_ids", py::none());
  if (held.is_none()) return;
  py::list missing;
  py::set named;
  for (py::handle id : order_book_ids) {
    if (contains(held, id) || contains(named, id)) continue;
    named.add(id);
    missing.append(id);
  }
  if (py::len(missing) == 0) return;
  py::object dates = cls.attr("_cache_dates");
  const size_t ndates = py::len(dates);
  py::object span = ndates == 0 ? py::str("no trading date")
                                : format("{} to {}", dates[py::int_(0)].attr("date")(),
                                         dates[py::int_(ndates - 1)].attr("date")());
  warn(
      format("CachedHalvern holds no data of {} of the order_book_ids, whose values are "
             "missing: {}; it holds {} ids ({}) from {}, as CachedHalvern.init loaded them",
             py::len(missing), first_few(missing, kIdsNamed), py::len(held),
             first_few(as_list(held), kIdsNamed), span));
}

// The rows [first, first + len(index)) of a frame whose dates hold `index` as
// one run, or -1.
int64_t run_start(const py::object& df, const py::object& index) {
  const int64_t n = static_cast<int64_t>(py::len(index));
  py::object rows = df.attr("index");
  const int64_t total = static_cast<int64_t>(py::len(rows));
  if (n == 0 || n > total) return -1;
  if (!is_instance(rows, global("pd").attr("DatetimeIndex")) ||
      !truthy(rows.attr("is_monotonic_increasing")) || !truthy(rows.attr("is_unique"))) {
    return -1;
  }
  const int64_t first = rows.attr("searchsorted")(index[py::int_(0)]).cast<int64_t>();
  if (first + n > total) return -1;
  py::object run = rows[py::reinterpret_steal<py::object>(
      PySlice_New(py::int_(first).ptr(), py::int_(first + n).ptr(), nullptr))];
  return truthy(run.attr("equals")(index)) ? first : -1;
}

// A cached entry for a context: the values `get` gives, without copying the
// cache where it can be shared.  When the context's dates are a run of the
// cached dates the rows are a slice of the cached frame (a view); its columns
// are kept when they are the context's instruments, and only the instruments
// asked for are taken otherwise.  A class with its own `get` is served by it.
py::object serve(const py::object& self, const py::object& name, const py::object& order_book_ids,
                 const py::object& index) {
  py::object cls = py::type::of(self);
  py::object base = global("CachedHalvern");
  py::object own_get = py::getattr(base, "__dict__")["get"].attr("__func__");
  py::object cls_get = py::getattr(cls, "get");
  if (!py::getattr(cls_get, "__func__", py::none()).is(own_get)) {
    return self.attr("get")(name, order_book_ids, index);
  }
  py::object df = cache_of(cls)[name];
  if (df.is_none()) return py::none();
  py::object pd = global("pd");
  const int64_t first =
      py::type::of(df).is(pd.attr("DataFrame")) ? run_start(df, index) : int64_t{-1};
  if (first < 0) {
    return df.attr("reindex")(py::arg("index") = index, py::arg("columns") = order_book_ids);
  }
  const int64_t n = static_cast<int64_t>(py::len(index));
  py::object rows = df.attr("iloc")[py::reinterpret_steal<py::object>(
      PySlice_New(py::int_(first).ptr(), py::int_(first + n).ptr(), nullptr))];
  // The slice gets the cached frame's own columns object back (pandas gives
  // it a new one): every context then serves the ids as one Index, whose
  // comparisons with the ids are remembered (interop/labels.hpp).
  py::object columns = df.attr("columns");
  const bool same = PyList_Check(order_book_ids.ptr())
                        ? same_labels(columns, py::reinterpret_borrow<py::list>(order_book_ids))
                        : truthy(columns.attr("equals")(pd.attr("Index")(order_book_ids)));
  if (same) {
    rows.attr("columns") = columns;
    return rows;
  }
  return rows.attr("reindex")(py::arg("columns") = order_book_ids);
}

// The context of the leaves that are not price leaves: stored factors from
// the cache (or fetched on the pool when the cache lacks them), and the
// user-defined leaves computed on the pool.
py::dict non_pricing_context(const py::object& self, const py::list& leaf_list,
                             const py::list& non_pricing, const py::object& order_book_ids,
                             const py::object& start_date, const py::object& end_date,
                             const py::object& universe, const py::object& market) {
  py::object user_leaf = global("AbstractUserDefinedLeafFactor");
  py::object index = self.attr("index");
  py::dict context;
  for (py::handle f : non_pricing) {
    if (is_instance(f, user_leaf)) continue;
    if (cached(self, f.attr("name"))) continue;
    context[f] = apply_async(
        self, self.attr("get_factor"),
        py::make_tuple(order_book_ids, f.attr("name"), start_date, end_date, universe, market));
  }
  self.attr("_context") = context;
  py::dict from_cache;
  for (py::handle f : non_pricing) {
    if (is_instance(f, user_leaf)) continue;
    py::object name = f.attr("name");
    if (cached(self, name)) from_cache[f] = serve(self, name, order_book_ids, index);
  }
  context.attr("update")(from_cache);
  context.attr("update")(
      submit_user_leaves(self, leaf_list, user_leaf, order_book_ids, start_date, end_date, market));
  return context;
}

// The price leaves: adjusted ones from the cache, raw ones from the cache or
// else with one price call.
void serve_price_leaves(const py::object& self, py::dict& context, const py::list& adjusted,
                        const py::list& unadjusted, const py::object& order_book_ids,
                        const py::object& start_date, const py::object& end_date,
                        const py::object& market) {
  py::object index = self.attr("index");
  if (py::len(adjusted) > 0) {
    py::dict served;
    for (py::handle f : adjusted) {
      served[f] = serve(self, f.attr("name"), order_book_ids, index);
    }
    context.attr("update")(served);
  }
  if (py::len(unadjusted) == 0) return;
  py::dict served;
  py::list left;
  for (py::handle f : unadjusted) {
    py::object name = f.attr("name");
    if (cached(self, name)) {
      served[f] = serve(self, name, order_book_ids, index);
    } else {
      left.append(f);
    }
  }
  context.attr("update")(served);
  if (py::len(left) > 0) {
    load_price_leaves(context, left, true, true, index, order_book_ids, start_date, end_date,
                      market);
  }
}

}  // namespace

void cached_ctor(py::object self, py::object leaves, py::object order_book_ids,
                 py::object start_date, py::object end_date, py::object universe,
                 py::object market) {
  if (!truthy(self.attr("initialized"))) {
    raise(PyExc_RuntimeError, py::str("CachedHalvern should be initialized first!"));
  }
  check_cache_market(py::type::of(self), market);
  warn_ids_not_cached(py::type::of(self), order_book_ids);
  self.attr("index") = trading_index(start_date, end_date, market);
  py::list leaf_list = as_list(leaves);
  py::object pricing_set = global("PRICING_FACTORS");
  py::list non_pricing, pricing;
  for (py::handle f : leaf_list) {
    if (contains(pricing_set, f)) {
      pricing.append(f);
    } else {
      non_pricing.append(f);
    }
  }
  py::tuple alloc = global("_allocate_price_call")(pricing);
  self.attr("_volume_factor") = alloc[0];
  // A constructor that fails leaves no task of its own running.
  cleaned_up_on_failure(
      [&] {
        py::dict context = non_pricing_context(self, leaf_list, non_pricing, order_book_ids,
                                               start_date, end_date, universe, market);
        serve_price_leaves(self, context, alloc[1], alloc[2], order_book_ids, start_date, end_date,
                           market);
      },
      [&] { stop_workers_quietly(self); });
  self.attr("_mask_ob") = py::none();
  self.attr("_mask") = py::none();
}

}  // namespace corvel::halvern
