// The one check that a CachedHalvern class serves the asked market, shared by
// corvel.engine_v2.halvern (CachedHalvern.get and its contexts) and
// corvel.engine_v2.fennox (the universe mask read from the cache).
#pragma once

#include "interop/interop.hpp"

namespace corvel::engine_v2 {

namespace py = pybind11;

// A ValueError when `cls` holds data of another market than `market` (an
// empty cache, or no market named, passes).
inline void check_cache_market(const py::object& cls, const py::object& market) {
  py::object held = py::getattr(cls, "_cache_market", py::none());
  if (held.is_none() || market.is_none() || interop::compare(held, market, Py_EQ)) return;
  interop::raise(PyExc_ValueError,
                 interop::format("CachedHalvern holds data of market {!r}; it cannot serve "
                                 "market {!r}",
                                 held, market));
}

}  // namespace corvel::engine_v2
