"""brisol: market-data client over a DuckDB store.

With no configuration the first call builds a deterministic synthetic market
(A shares from 2015 to today and a small Hong Kong market) in
``$XDG_CACHE_HOME/brisol`` (or ``~/.cache/brisol``) and reuses it afterwards;
``BRISOL_STORE`` or :func:`init` pick another store.  See :mod:`brisol.synth`
for the market and :mod:`brisol.schema` / :mod:`brisol.importer` for bringing
your own data.  Every function can be called from several threads at once;
a computation that reads in several calls holds its store with
:func:`hold_store` (:func:`init` waits for it), so it never reads from two.
"""

from types import ModuleType
from typing import TYPE_CHECKING

from . import client, decorators, validators
from .api import (
    Instrument,
    all_instruments,
    get_all_factor_names,
    get_factor,
    get_instrument_industry,
    get_latest_trading_date,
    get_next_trading_date,
    get_previous_trading_date,
    get_price,
    get_style_factor_exposure,
    get_trading_dates,
    index_components,
    index_weights,
    instruments,
    store_private_factor,
    trading_date_offset,
)

# What the client offers beyond the documented calls (see brisol.extras).
from .extras import (
    get_factor_wide,
    get_first_trading_date,
    get_price_frame,
    get_price_wide,
    hold_store,
    industry_column,
    stoppable_reads,
    store_generation,
    unknown_ids,
)
from .store import default_store_path, init

# Submodules reached as attributes (``brisol.synth.build_market(...)``,
# ``brisol.importer.import_directory(...)``) are imported on first use.
_SUBMODULES = (
    'api',
    'calendars',
    'catalog',
    'client',
    'daily',
    'decorators',
    'errors',
    'extras',
    'factors',
    'importer',
    'schema',
    'store',
    'synth',
    'validators',
    'wide',
)


if TYPE_CHECKING:  # what __getattr__ gives, as type checkers see it
    from . import api as api
    from . import calendars as calendars
    from . import catalog as catalog
    from . import daily as daily
    from . import errors as errors
    from . import extras as extras
    from . import factors as factors
    from . import importer as importer
    from . import query as query
    from . import schema as schema
    from . import store as store
    from . import synth as synth
    from . import wide as wide


def __getattr__(name: str) -> ModuleType:
    if name in _SUBMODULES:
        import importlib

        return importlib.import_module('.' + name, __name__)
    raise AttributeError('module %r has no attribute %r' % (__name__, name))


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_SUBMODULES))


__all__ = [
    'Instrument',
    'all_instruments',
    'client',
    'decorators',
    'default_store_path',
    'get_all_factor_names',
    'get_factor',
    'get_factor_wide',
    'get_first_trading_date',
    'get_instrument_industry',
    'get_latest_trading_date',
    'get_next_trading_date',
    'get_previous_trading_date',
    'get_price',
    'get_price_frame',
    'get_price_wide',
    'get_style_factor_exposure',
    'get_trading_dates',
    'hold_store',
    'index_components',
    'index_weights',
    'industry_column',
    'init',
    'instruments',
    'stoppable_reads',
    'store_generation',
    'store_private_factor',
    'trading_date_offset',
    'unknown_ids',
    'validators',
]
