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
// test or a user can swap the client.  The parts are listed in halvern.hpp.
#include "halvern.hpp"

#include <string>

namespace corvel::halvern {
namespace {

using interop::ClassBuilder;

void import_names(py::module_& m) {
  m.attr("warnings") = py::module_::import("warnings");
  py::module_ mp_pool = py::module_::import("multiprocessing.pool");
  m.attr("ThreadPool") = mp_pool.attr("ThreadPool");
  m.attr("AsyncResult") = mp_pool.attr("AsyncResult");
  corvel::interop::import_modules(
      m, {{"logging", "logging"}, {"pd", "pandas"}, {"np", "numpy"}, {"brisol", "brisol"}});
  corvel::interop::from_import(m, "corvel.leaf", {"Factor"});
  py::module_ interface = py::module_::import("corvel.interface");
  m.attr("AbstractUserDefinedLeafFactor") = interface.attr("AbstractUserDefinedLeafFactor");
  m.attr("AbstractFactor") = interface.attr("AbstractFactor");
  corvel::interop::from_import(m, "corvel.fix", {"FixedFactor"});
  m.attr("CorvelDataUnavailable") =
      py::module_::import("corvel.exception").attr("CorvelDataUnavailable");
}

// The price leaves by the price call that serves them, and the raw field
// each leaf reads.
void define_price_leaves(py::module_& m) {
  py::object Factor = m.attr("Factor");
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
  m.attr("PRICING_FACTORS") = adjusted.attr("union")(unadjusted).attr("union")(either);

  m.def("_allocate_price_call", &allocate_price_call, py::arg("factors"));

  py::dict mapping;
  for (const char* n : {"open", "close", "high", "low", "volume"}) {
    mapping[py::str(std::string(n) + "_unadjusted")] = py::str(n);
  }
  mapping["total_turnover"] = "total_turnover";
  mapping["num_trades"] = "num_trades";
  m.attr("UNADJUSTED_FIELD_MAPPING") = mapping;
}

void define_functions(py::module_& m) {
  m.def("_unstack", &fast_unstack, py::arg("series"), py::arg("fill_value") = py::none());
  m.def("align_with_hk_trading_dates", &align_with_hk_trading_dates, py::arg("df"),
        docs::kAlignWithHkTradingDates);
  m.def("get_universe_mask", &get_universe_mask, py::arg("order_book_ids"), py::arg("start_date"),
        py::arg("end_date"), py::arg("universe"), py::arg("market") = "cn", docs::kGetUniverseMask);
  m.def("_ensure_data_frame_get_factor", &ensure_data_frame_get_factor, py::arg("order_book_ids"),
        py::arg("factor"), py::arg("start_date"), py::arg("end_date"),
        py::arg("universe") = py::none(), py::arg("market") = "cn");
}

// Worker threads of the pool shared by every context of the process, which
// loads stored factors and computes user-defined leaves.
constexpr int kPoolThreads = 4;

void define_classes(py::module_& m) {
  define_worker_names(m);
  py::object object_type = interop::builtin("object");
  py::object threading =
      ClassBuilder(m, "ThreadingHalvern", object_type)
          .attr("pool", m.attr("ThreadPool")(kPoolThreads))
          .def("__init__", &threading_init, py::arg("self"), py::arg("leaves"),
               py::arg("order_book_ids"), py::arg("start_date"), py::arg("end_date"),
               py::arg("universe") = py::none(), py::arg("market") = "cn")
          .def_property("ndays", &ndays)
          .def("update", &update, py::arg("self"), py::arg("factor"), py::arg("value"))
          .def("get_mask_for", &get_mask_for, py::arg("self"), py::arg("order_book_id"))
          .def("get_factor_value", &get_factor_value, py::arg("self"), py::arg("factor"),
               py::arg("order_book_id"))
          .def("_served_frame", &served_frame, py::arg("self"), py::arg("factor"))
          .def("_stop_workers", &stop_workers, py::arg("self"))
          .finish();

  ClassBuilder(m, "CachedHalvern", threading, docs::kCachedHalvern)
      .attr("cache", py::dict())
      .attr("initialized", py::bool_(false))
      .staticmethod("get_factor", m.attr("_ensure_data_frame_get_factor"))
      .def_classmethod("init", &cached_init, py::arg("cls"), py::arg("order_book_ids"),
                       py::arg("start_date"), py::arg("end_date"), py::arg("leaves") = py::none(),
                       py::arg("universes") = py::none(), py::arg("market") = "cn")
      .def_classmethod("get", &cached_get, py::arg("cls"), py::arg("name"),
                       py::arg("order_book_ids"), py::arg("index"), py::kw_only(),
                       py::arg("market") = py::none())
      .def_classmethod("set", &cached_set, py::arg("cls"), py::arg("name"), py::arg("data_frame"))
      .def_classmethod("contains", &cached_contains, py::arg("cls"), py::arg("name"))
      .def("__init__", &cached_ctor, py::arg("self"), py::arg("leaves"), py::arg("order_book_ids"),
           py::arg("start_date"), py::arg("end_date"), py::arg("universe") = py::none(),
           py::arg("market") = "cn")
      .attr("_cache_market", py::none())
      .attr("_cache_ids", py::none())
      .attr("_cache_dates", py::none())
      .finish();
}

}  // namespace
}  // namespace corvel::halvern

PYBIND11_MODULE(halvern, m) {
  using namespace corvel::halvern;
  const corvel::interop::ModuleBody body(m);

  import_names(m);
  define_price_leaves(m);
  define_functions(m);
  // CachedHalvern.get_factor is the module's presented function.
  corvel::interop::present_module(m);
  define_classes(m);
  corvel::interop::present_module(m);
}
