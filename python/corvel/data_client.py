"""The market-data client corvel speaks to: the calls it makes, and the extras it uses.

corvel reads its market data from the module named ``brisol``, looked up at
every call (each module's global ``brisol``), never initialised by corvel.
The package ``brisol`` shipped with corvel is one such client; a
researcher's own data adapter, or a test's stand-in, serves every part of
corvel as well when it answers the calls below in these forms.  Install it as
``sys.modules['brisol']`` (with its ``brisol.client``, ``brisol.validators``
and ``brisol.decorators``) before importing corvel, or set a module's global
``brisol`` to it.

Documented calls
----------------
:class:`DataClient` lists every call corvel makes, with the arguments it
passes (a method's parameters are the forms corvel uses; keywords that only
some callers pass have defaults).  ``None`` means that no data exist.  Every
call may be made from several threads at once (the execution engine's
workers).

Dates answered (a calendar, a single day, the keys of index members, the
dates of an internal table's rows) may be anything ``pandas.Timestamp``
reads: a Timestamp of any unit, a ``datetime.date``, a ``'YYYY-MM-DD'`` text;
or an integer written yyyymmdd (``20240102``: Python's int or a numpy
integer, alone or in a list, an array, an Index or a Series), the form of
``validators.ensure_date_int``.  An integer that names no day that way, and
any other number (a float), is refused naming the call: a number is never
read as a count of nanoseconds.  Each date stands for its calendar day: a
zoned stamp for its day in its own zone (2024-01-03 00:00 in Shanghai is
2024-01-03, whatever the machine's zone), a stamp with a time of day (a
close at 15:00) for its day.  A collection may mix these forms: each element
is read by its own type.  A calendar (``get_trading_dates``) is a set of
days: corvel reads it in calendar order, each day once, whatever order the
client answers it in.  corvel reads every date as a Timestamp at midnight,
without a zone, in nanoseconds.  Two keys of ``index_components``' mapping
naming the same day are refused naming both.

Frames (``get_price``, ``get_factor``, ``get_style_factor_exposure``,
``index_weights``) have a two-level row index, ``order_book_id`` then
``date`` (levels so named in the other order are taken too), and one column
per name asked for (field, factor, style factor, ``weight``).  Their date
level holds dates in any of the forms above (a DatetimeIndex of any unit or
zone, stamps with a time of day, texts, ``datetime.date`` objects, yyyymmdd
integers).  corvel takes the columns it asked for, in its order, and leaves
any other aside; a column asked for that is missing is refused naming it,
except in ``get_factor`` answers to several names, which leave out the names
the client does not know.  Any other shape (the keys as columns, a Series,
other level names) is refused naming the call and the form expected, and so
are two rows for the same (id, day), naming the first that repeats an
earlier one.  The frame of dates x ids of ``get_price`` without
``expect_df`` has its dates, in any of these forms and any order (each day
once), as its row index.

``get_instrument_industry`` answers a frame whose ids are its row index, or
its column ``order_book_id`` (a flat frame), each id once.  ``all_instruments``
answers a frame with the columns ``order_book_id``, ``listed_date`` and
``de_listed_date``, its dates in any of the forms above (None or NaT for
none: not listed yet, or still listed).  The days of ``get_st_days`` and
``get_suspended_days`` may be any collection (a list, a numpy array, ...):
a stock has a day when its collection is not empty.

Extras
------
A client may offer more, for speed or for clearer messages.  corvel finds an
extra by name on the client module at call time (never by importing a module
of the client), and makes the documented calls when it is missing.  The
extras, their forms and what they stand in for are the protocols
:class:`GetPriceWide` ... :class:`FirstTradingDate` below; :data:`EXTRAS`
names, for each, the documented calls corvel's use of it replaces.

An extra that replaces documented calls says which in its attribute
``stands_in_for``: a mapping {call name: the client's own function}.  corvel
uses it only while every call it replaces is named there and the client's
attribute of that name is still that very function (the same object, or the
same method of the same object).  A call patched or replaced on the client
(a recording test, a user's wrapper) is therefore made as documented, and
sees every request.  An extra that replaces nothing (:data:`EXTRAS` gives it
no calls) is used whenever it is there.

Nothing else is kept of a client: corvel holds no answer between calls,
except the end-date probe's answer of a client that tells its data
generation (:class:`StoreGeneration`).
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping, Sequence
from contextlib import AbstractContextManager
from typing import Any, Protocol, runtime_checkable

import numpy as np
import pandas as pd

__all__ = [
    'DataClient',
    'InternalClient',
    'InternalCalls',
    'Validators',
    'Decorators',
    'InstrumentRecord',
    'DaysAnswer',
    'GetPriceWide',
    'GetFactorWide',
    'GetPriceFrame',
    'IndustryColumn',
    'StoreGeneration',
    'UnknownIds',
    'FirstTradingDate',
    'HoldStore',
    'StoppableReads',
    'ReadStop',
    'EXTRAS',
]

DateLike = Any  # anything pandas.Timestamp reads: 'YYYY-MM-DD', a date, a Timestamp; or yyyymmdd
Ids = Sequence[str]
WideAnswer = tuple[pd.DatetimeIndex, list, dict]  # (dates, ids, {name: dates x ids matrix})


class InstrumentRecord(Protocol):
    """What ``instruments(order_book_id)`` answers for a known id (None for an
    unknown one): corvel reads ``listed_date`` (Pelvorn.is_new_stock),
    ``type`` ('INDX' for an index: the quantile step's benchmark) and
    ``symbol`` (a chart's benchmark name; the id is used without it)."""

    listed_date: Any
    type: str
    symbol: str


class InternalClient(Protocol):
    """``client.get_client()``: the client's internal call object."""

    def execute(self, name: str, *args: Any, **kwargs: Any) -> Any:
        """Answers the internal query ``name``.  corvel asks:

        - ``execute('get_st_days', order_book_ids, n, n)`` and
          ``execute('get_suspended_days', order_book_ids, n, n)`` with n the
          day as a yyyymmdd integer: a mapping {id: days} holding every id
          asked; days that are not empty (a list, an array, ...; any other
          value by its truth) mean the stock is ST / suspended that day
          (Pelvorn.is_st_stock, is_suspended, and so factor_analysis);
        - ``execute('__internal__index_components', index_name=...,
          start_date=<yyyymmdd>, end_date=<yyyymmdd>)``: a list of
          {'trade_date': date, 'component_ids': [ids]}, earliest first
          (Pelvorn.get_combined_index_components);
        - ``execute(table)`` for the industry tables
          ``__internal__zx2019_industry``, ``__internal__shenwan_industry``,
          ``__internal__hk_zx2019_industry``, ``__internal__hk_shenwan_industry``
          and ``__internal__hk_hsi_industry``: their rows as records with
          order_book_id, start_date, first_industry_name (and version for
          Shenwan) (the pipeline engine's industry data)."""
        ...


class InternalCalls(Protocol):
    """The client's submodule ``brisol.client``."""

    def get_client(self) -> InternalClient: ...


class Validators(Protocol):
    """The client's submodule ``brisol.validators`` (imported by
    corvel.analysis.pelvorn)."""

    def ensure_date_int(self, date: DateLike) -> int:
        """The day as a yyyymmdd integer."""
        ...


class Decorators(Protocol):
    """The client's submodule ``brisol.decorators`` (imported by
    corvel.analysis.sorvane)."""

    def ttl_cache(self, seconds: float) -> Callable[[Callable], Callable]:
        """A decorator factory memoising a function's result per argument
        combination for ``seconds`` seconds."""
        ...


@runtime_checkable
class DataClient(Protocol):
    """The calls corvel makes of its data client, with the arguments it passes."""

    client: InternalCalls
    validators: Validators
    decorators: Decorators

    # -- calendars

    def get_trading_dates(
        self, start_date: DateLike, end_date: DateLike, market: str = 'cn'
    ) -> Sequence:
        """The trading days from start to end, both included (dates in the
        forms above; corvel reads them in calendar order).  market by keyword (the engine;
        'hk' too for the Hong Kong universe mask), by position (the pipeline
        engine's industry data) or left out (Pelvorn, factor_analysis's grid)."""
        ...

    def get_previous_trading_date(self, date: DateLike, market: str = 'cn') -> DateLike:
        """The trading day before ``date``; market by keyword or left out."""
        ...

    def get_next_trading_date(self, date: DateLike, n: int, market: str = 'cn') -> DateLike:
        """The n-th trading day after ``date`` (the pipeline's daily returns)."""
        ...

    def get_latest_trading_date(self, market: str = 'cn') -> DateLike:
        """The latest trading day (keyword only; the end-date check)."""
        ...

    def trading_date_offset(self, date: DateLike, n: int, market: str = 'cn') -> DateLike:
        """The trading day n (negative: earlier) trading days from ``date``
        (the engine's look-back)."""
        ...

    # -- instruments and indexes

    def all_instruments(self, type: str, date: DateLike = None, market: str = 'cn') -> pd.DataFrame:
        """The instruments of ``type`` ('CS': stocks) as a frame with the
        columns order_book_id, listed_date and de_listed_date ('YYYY-MM-DD'
        texts, '2999-12-31' not yet listed, '0000-00-00' still listed; or
        dates in another form, None or NaT for none).  The end-date check
        passes date and market by keyword; factor_analysis only 'CS'."""
        ...

    def instruments(self, order_book_id: str) -> InstrumentRecord | None:
        """One instrument's record, or None for an unknown id."""
        ...

    def index_components(
        self,
        order_book_id: str,
        date: DateLike = None,
        start_date: DateLike = None,
        end_date: DateLike = None,
        market: str = 'cn',
    ) -> Any:
        """With start_date and end_date by keyword (the universe mask; market
        left out for 930930.INDX and 931573.INDX): {date: [ids]} or None.
        With one date by position (Pelvorn, factor_analysis through it): the
        list of member ids, or None."""
        ...

    def index_weights(
        self, order_book_id: str, start_date: DateLike, end_date: DateLike, market: str = 'cn'
    ) -> pd.DataFrame | None:
        """Dates by keyword: a frame with a float column weight on
        (order_book_id, date), or None for an unknown index."""
        ...

    def get_instrument_industry(
        self, order_book_ids: Ids, source: str = 'citics_2019', date: DateLike = None
    ) -> pd.DataFrame | None:
        """source and date by keyword: a frame indexed by unique ids (or with
        them in a column order_book_id) with a column first_industry_name (ids
        may be missing), or None."""
        ...

    # -- prices, factors, exposures

    def get_price(
        self,
        order_book_ids: Ids | str,
        start_date: DateLike,
        end_date: DateLike,
        frequency: str = '1d',
        fields: str | list[str] | None = None,
        adjust_type: str = 'post',
        expect_df: bool = False,
        market: str = 'cn',
    ) -> pd.DataFrame | None:
        """Daily bars, or None when there are none.  The forms corvel uses:

        - the engine: ``get_price(ids, start, end, frequency='1d',
          adjust_type='post_volume' | 'none', fields=[...], expect_df=True,
          market=market)`` (CachedHalvern.init without frequency);
        - the end-date check: ``get_price(order_book_id, date, date,
          fields='volume', market=market)``, None when no volume exists;
        - Pelvorn.get_close_price: ``get_price(ids, start, end,
          fields='close', adjust_type='post', expect_df=True)``;
        - Pelvorn.get_price_change_rate: ``get_price(ids, start, end,
          fields='close', adjust_type='post')``: a frame of dates x ids;
        - the pipeline engine: every argument by keyword with
          fields='close', adjust_type='post', expect_df=True, market; and its
          benchmark ``get_price(id, start_date=..., end_date=...,
          frequency=..., fields=[field], expect_df=True, market=...)``."""
        ...

    def get_factor(
        self,
        order_book_ids: Ids,
        factor: str | list[str],
        start_date: DateLike,
        end_date: DateLike,
        universe: str | None = None,
        expect_df: bool = True,
        market: str = 'cn',
    ) -> pd.DataFrame | None:
        """Stored factor values, one column per name, or None.  The engine
        passes universe (a leaf) or no universe (a list of names:
        CachedHalvern.init), expect_df=True and market by keyword;
        Pelvorn.get_market_cap asks ``get_factor(ids, 'market_cap', date,
        date, expect_df=True)``."""
        ...

    def get_style_factor_exposure(
        self,
        order_book_ids: Ids,
        start_date: DateLike,
        end_date: DateLike,
        factors: list[str] | None = None,
        market: str = 'cn',
    ) -> pd.DataFrame | None:
        """Style exposures on (order_book_id, date), one float column per style
        factor (all of them for factors=None), or None.  By position with
        market by keyword, or every argument by keyword (the neutralisation
        step); Pelvorn passes four arguments by position."""
        ...


# ---------------------------------------------------------------------------
# Extras


class DaysAnswer(Protocol):
    """An answer of ``execute('get_st_days' | 'get_suspended_days', ids, n,
    n)`` may offer ``flags_for``, looked up on the answer's class (Pelvorn's
    flags): it stands in for reading the answer's mapping id by id."""

    def flags_for(self, order_book_ids: Ids) -> np.ndarray | None:
        """For the very list object the answer was asked about: a new boolean
        array, one entry per id in its order, True where the id has a day;
        None for any other object (the mapping is read then)."""
        ...


class GetPriceWide(Protocol):
    """``get_price_wide(ids, start, end, fields, adjust_type, market)``, all
    by position (the execution contexts' price leaves): each field as one
    dates x ids float64 matrix, column-major, equal value for value to
    ``get_price(ids, start, end, fields=fields, adjust_type=adjust_type,
    expect_df=True, market=market)[field].unstack('order_book_id')`` (the
    dates with at least one bar ascending, the ids with at least one bar
    sorted), as (dates, ids, {field: matrix}); None where get_price gives
    None.  Stands in for ``get_price``."""

    stands_in_for: Mapping[str, Callable]

    def __call__(
        self,
        order_book_ids: Ids,
        start_date: DateLike,
        end_date: DateLike,
        fields: list[str],
        adjust_type: str,
        market: str,
    ) -> WideAnswer | None: ...


class GetFactorWide(Protocol):
    """``get_factor_wide(ids, factor, start, end, universe, market)``, all by
    position (the contexts' stored factors): as :class:`GetPriceWide`, for
    ``get_factor(ids, factor, start, end, universe=universe,
    expect_df=True, market=market)``.  Stands in for ``get_factor``."""

    stands_in_for: Mapping[str, Callable]

    def __call__(
        self,
        order_book_ids: Ids,
        factor: str | list[str],
        start_date: DateLike,
        end_date: DateLike,
        universe: str | None,
        market: str,
    ) -> WideAnswer | None: ...


class GetPriceFrame(Protocol):
    """``get_price_frame(ids, start, end, field, adjust_type)`` (Pelvorn's
    closes: field 'close', adjust_type 'post'): the frame ``get_price(ids,
    start, end, fields=field, adjust_type=adjust_type,
    expect_df=True)[field].unstack('order_book_id')`` gives, or None where
    get_price gives None.  The caller owns the frame: changing it changes
    nothing the client answers later.  Stands in for ``get_price``."""

    stands_in_for: Mapping[str, Callable]

    def __call__(
        self,
        order_book_ids: Ids,
        start_date: DateLike,
        end_date: DateLike,
        field: str,
        adjust_type: str,
    ) -> pd.DataFrame | None: ...


class IndustryColumn(Protocol):
    """``industry_column(ids, 'first_industry_name', source='citics_2019',
    date=<Timestamp>)`` (Pelvorn.get_industry_tag): the Series
    ``get_instrument_industry(ids, source=source, date=date)[column]``
    gives, without the frame; None where get_instrument_industry gives None.
    Stands in for ``get_instrument_industry``."""

    stands_in_for: Mapping[str, Callable]

    def __call__(
        self, order_book_ids: Ids, column: str, source: str, date: DateLike
    ) -> pd.Series | None: ...


class StoreGeneration(Protocol):
    """``store_generation()``: a value naming the data the client reads now,
    which changes whenever it may read other data.  The execution engine
    remembers, per client and generation, the dates found to have volumes, so
    that the end-date check probes each (market, latest day) once; a client
    without it, or whose ``all_instruments`` or ``get_price`` is not its own,
    is probed at every call.  Stands in for those two calls' probe."""

    stands_in_for: Mapping[str, Callable]

    def __call__(self) -> Any: ...


class UnknownIds(Protocol):
    """``unknown_ids(ids)``: the ids the client holds no instrument of, in the
    given order; execute_factor names them in a warning.  Replaces no call."""

    def __call__(self, order_book_ids: Iterable[str]) -> list[str]: ...


class FirstTradingDate(Protocol):
    """``get_first_trading_date(market=market)``: the first day with bars, or
    None; execute_factor names it when the dates asked for hold no data.
    Replaces no call (the calendar's first day is used without it)."""

    def __call__(self, market: str = 'cn') -> DateLike | None: ...


class HoldStore(Protocol):
    """``hold_store()``: a context manager whose block reads one store: the
    client switches to another one (its ``init``) only once no block holds it.
    execute_factor and CachedHalvern.init hold it in the calling thread for
    the whole call, so the workers' reads come from the same store as the
    caller's; a call made from one of the workers (a user-defined leaf
    computing other factors) takes none, its caller holding it.  Replaces no
    call."""

    def __call__(self) -> AbstractContextManager[Any]: ...


class ReadStop(Protocol):
    """The value of a :class:`StoppableReads` block."""

    def stop(self) -> None:
        """From another thread: interrupt the block's read under way and make
        its later reads raise KeyboardInterrupt.  Called again, interrupts the
        read under way again (one just starting may have missed it)."""
        ...


class StoppableReads(Protocol):
    """``stoppable_reads()``: a context manager whose value is a
    :class:`ReadStop` for the calling thread's reads in the block.  Each task
    of the execution contexts' worker pool runs in such a block, so that a
    call that fails or is interrupted stops its workers' reads before it
    waits for them (without it, it waits for the reads to end).  Replaces no
    call."""

    def __call__(self) -> AbstractContextManager[ReadStop]: ...


# Each extra, by its name on the client module, and the documented calls that
# corvel's use of it replaces (the names its ``stands_in_for`` must map to the
# client's own functions).
EXTRAS: dict[str, tuple[str, ...]] = {
    'get_price_wide': ('get_price',),
    'get_factor_wide': ('get_factor',),
    'get_price_frame': ('get_price',),
    'industry_column': ('get_instrument_industry',),
    'store_generation': ('all_instruments', 'get_price'),
    'unknown_ids': (),
    'get_first_trading_date': (),
    'hold_store': (),
    'stoppable_reads': (),
}
