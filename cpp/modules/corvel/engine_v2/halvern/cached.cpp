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

  py::object price_call(const py::list& fields, const char* adjust_type) const {
    return global("brisol").attr("get_price")(
        order_book_ids, start_date, end_date, py::arg("fields") = fields,
        py::arg("adjust_type") = adjust_type, py::arg("expect_df") = true,
        py::arg("market") = market);
  }

  // `frame[field]` unstacked and aligned to the cache's dates, or all missing
  // when the client had no bars.
  py::object wide(const py::object& frame, const py::handle& field) const {
    if (frame.is_none()) return all_missing(index, order_book_ids);
    return fast_unstack(frame[field], py::none()).attr("reindex")(index);
  }

  void adjusted_prices(const py::list& fields) {
    py::object df = price_call(fields, "post_volume");
    for (py::handle f : fields) cache[f] = wide(df, f);
  }

  // Raw price leaves (the *_unadjusted names among `names`).
  void unadjusted_prices(const py::list& names) {
    py::object mapping = global("UNADJUSTED_FIELD_MAPPING");
    py::object builtins = py::module_::import("builtins");
    py::object common = builtins.attr("set")(mapping).attr("__and__")(builtins.attr("set")(names));
    py::list unadjusted = as_list(common);
    if (py::len(unadjusted) == 0) return;
    py::list fields;
    for (py::handle f : unadjusted) fields.append(mapping[f]);
    py::object raw = price_call(fields, "none");
    for (py::handle f : unadjusted) cache[f] = wide(raw, mapping[f]);
  }

  // Stored factors (the names that are not price leaves).
  void stored_factors(const py::list& names) {
    py::object mapping = global("UNADJUSTED_FIELD_MAPPING");
    py::list factors;
    for (py::handle f : names) {
      if (!contains(mapping, f)) factors.append(f);
    }
    if (py::len(factors) == 0) return;
    py::object stored = global("brisol").attr("get_factor")(order_book_ids, factors, start_date,
                                                            end_date, py::arg("expect_df") = true,
                                                            py::arg("market") = market);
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
    if (cached(self, name)) from_cache[f] = self.attr("get")(name, order_book_ids, index);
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
      served[f] = self.attr("get")(f.attr("name"), order_book_ids, index);
    }
    context.attr("update")(served);
  }
  if (py::len(unadjusted) == 0) return;
  py::dict served;
  py::list left;
  for (py::handle f : unadjusted) {
    py::object name = f.attr("name");
    if (cached(self, name)) {
      served[f] = self.attr("get")(name, order_book_ids, index);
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
  py::dict context = non_pricing_context(self, leaf_list, non_pricing, order_book_ids, start_date,
                                         end_date, universe, market);
  serve_price_leaves(self, context, alloc[1], alloc[2], order_book_ids, start_date, end_date,
                     market);
  self.attr("_mask_ob") = py::none();
  self.attr("_mask") = py::none();
}

}  // namespace corvel::halvern
