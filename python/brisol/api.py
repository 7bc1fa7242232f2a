"""The client's public functions."""

from collections.abc import Iterable
from typing import Any, cast, overload

import numpy as np
import pandas as pd

from . import catalog, daily, factors, query
from . import store as _store
from .validators import (
    DateLike,
    IdsLike,
    NamesLike,
    ensure_date_range,
    ensure_fields,
    ensure_id_list,
    ensure_market,
    name_list,
    to_timestamp,
    yyyymmdd,
)

# ----------------------------------------------------------------------------
# calendars


def get_trading_dates(
    start_date: DateLike, end_date: DateLike, market: str = 'cn'
) -> list[pd.Timestamp]:
    """Trading days of ``market`` from start_date to end_date, both included,
    ascending, as a list of pandas Timestamps."""
    start, end = ensure_date_range(start_date, end_date)
    cal = query.calendar(market)
    lo, hi = cal.searchsorted(start), cal.searchsorted(end, side='right')
    # A slice of the calendar's Timestamps, boxed once per calendar (they never
    # change): a new list per call, without boxing every date again.
    held = _store.cached(('calendar days', market), lambda: (cal, list(cal)))
    if held[0] is cal:
        return held[1][lo:hi]
    return list(cal[lo:hi])


def _check_n(n):
    if isinstance(n, (bool, np.bool_)) or not isinstance(n, (int, np.integer)):
        raise ValueError('n must be an integer, got %r' % (n,))
    return int(n)


def _step_args(date, n, market):
    """(n checked to be >= 1, date as a Timestamp, calendar of market)."""
    n = _check_n(n)
    if n < 1:
        raise ValueError('n must be >= 1, got %r' % (n,))
    return n, to_timestamp(date), query.calendar(market)


def get_previous_trading_date(date: DateLike, n: int = 1, market: str = 'cn') -> pd.Timestamp:
    """The ``n``-th trading day before ``date`` (a Timestamp)."""
    n, d, cal = _step_args(date, n, market)
    pos = int(cal.searchsorted(d)) - n  # Python ints: any n, no overflow
    if pos < 0:
        raise ValueError(
            'no trading day n=%d days before %s in the %s calendar (it starts %s)'
            % (n, d.date(), market, cal[0].date())
        )
    return cal[pos]


def get_next_trading_date(date: DateLike, n: int = 1, market: str = 'cn') -> pd.Timestamp:
    """The ``n``-th trading day after ``date`` (a Timestamp)."""
    n, d, cal = _step_args(date, n, market)
    pos = int(cal.searchsorted(d, side='right')) + n - 1
    if pos >= len(cal):
        raise ValueError(
            'no trading day n=%d days after %s in the %s calendar (it ends %s)'
            % (n, d.date(), market, cal[-1].date())
        )
    return cal[pos]


def get_latest_trading_date(market: str = 'cn') -> pd.Timestamp:
    """The latest trading day with data, and not after today."""
    return query.latest_trading_date(market)


def get_first_trading_date(market: str = 'cn') -> pd.Timestamp | None:
    """The first trading day on which ``market`` has bars (a Timestamp), or
    None when it has none: the data begin there, although the calendar may
    begin earlier."""
    ensure_market(market)
    return query.data_start(market)


def trading_date_offset(date: DateLike, n: int, market: str = 'cn') -> pd.Timestamp:
    """The trading day ``n`` trading days from ``date`` (negative: earlier).

    A non-trading ``date`` counts from the trading day before it for n <= 0 and
    from the one after it for n > 0.  Results are kept inside the calendar."""
    n = _check_n(n)
    return query.date_offset(to_timestamp(date), n, query.calendar(market))


# ----------------------------------------------------------------------------
# instruments


class Instrument:
    """One instrument's record (attributes named like the instrument table's
    columns, and any further column of the store's table)."""

    order_book_id: str
    symbol: str
    type: str  # 'CS' or 'INDX'
    exchange: str
    market: str
    listed_date: str  # 'YYYY-MM-DD'
    de_listed_date: str  # 'YYYY-MM-DD', '0000-00-00' while listed
    round_lot: float
    board_type: str

    def __init__(self, **fields: Any) -> None:
        self.__dict__.update(fields)

    def __repr__(self) -> str:
        return 'Instrument(%s)' % ', '.join('%s=%r' % kv for kv in self.__dict__.items())

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Instrument) and self.__dict__ == other.__dict__

    __hash__ = None  # type: ignore[assignment]

    @property
    def days_from_listed(self) -> int:
        """Calendar days from the listing date to today."""
        return (pd.Timestamp(_store.today()) - pd.Timestamp(self.listed_date)).days


def unknown_ids(order_book_ids: IdsLike) -> list[str]:
    """The given ids that the store holds no instrument of, in the given order
    (each once): every call of the client answers for them as for an
    instrument without data."""
    ids, _ = ensure_id_list(order_book_ids)
    known = query.codes().known
    return [i for i in ids if i not in known]


def _instrument_records():
    """id -> fields of its Instrument (plain Python values)."""

    def make():
        table = query.instrument_table()
        return {r['order_book_id']: r for r in table.to_dict('records')}

    return _store.cached(('instrument records',), make)


def _instruments_of(market, types):
    """The instrument table's rows of ``market`` and ``types`` (None: all), to be read only."""

    def make():
        df = query.instrument_table()
        df = df[df['market'] == market]
        if types is not None:
            df = df[df['type'].isin(list(types))]
        return df.reset_index(drop=True)

    return _store.cached(('instruments of', market, types), make)


def all_instruments(
    type: NamesLike | None = None, date: DateLike | None = None, market: str = 'cn'
) -> pd.DataFrame:
    """Frame of the instruments (one row each, RangeIndex): ``type`` 'CS' for
    stocks, 'INDX' for indexes (a list for several, None for all); with ``date``,
    only those listed on that day and not delisted by then."""
    ensure_market(market)
    types = None
    if type is not None:
        given, _ = name_list(type, 'instrument type')
        for t in given:
            if t not in ('CS', 'INDX'):
                raise ValueError('unknown instrument type %r, expected CS or INDX' % (t,))
        types = tuple(sorted(set(given)))
    df = _instruments_of(market, types)
    if date is not None:
        d = to_timestamp(date).strftime('%Y-%m-%d')
        alive = (df['listed_date'] <= d) & (
            (df['de_listed_date'] == '0000-00-00') | (df['de_listed_date'] > d)
        )
        df = df[alive]
    return df.reset_index(drop=True).copy()


@overload
def instruments(  # type: ignore[overload-overlap]  # a str is one id, not a list
    order_book_ids: str, market: str = 'cn'
) -> Instrument | None: ...
@overload
def instruments(order_book_ids: Iterable[str], market: str = 'cn') -> list[Instrument]: ...
def instruments(
    order_book_ids: IdsLike, market: str = 'cn'
) -> Instrument | list[Instrument] | None:
    """One id: its :class:`Instrument` or None.  A list: the records of the
    known ids, in order."""
    ensure_market(market)
    ids, single = ensure_id_list(order_book_ids)
    records = _instrument_records()
    out = []
    for i in ids:
        fields = records.get(i)
        if fields is not None:
            record = object.__new__(Instrument)  # Instrument(**fields), without the call
            record.__dict__.update(fields)
            out.append(record)
    if single:
        return out[0] if out else None
    return out


# ----------------------------------------------------------------------------
# shaping


def _shape(rows, names, single_id, single_name, expect_df, asked):
    """The caller's form of an answer: ``asked`` are the ids in the caller's
    order (or the IdList of the request)."""
    if rows is None or len(rows) == 0:
        return None
    df = rows.frame(names)
    if expect_df:
        return df
    if single_id:
        out = df.droplevel('order_book_id')
        return out[names[0]] if single_name else out
    if len(names) == 1:
        wide = df[names[0]].unstack('order_book_id')
        if isinstance(asked, query.IdList):
            asked = asked.known_ids()
        cols = [i for i in asked if i in wide.columns]
        wide = wide.reindex(columns=pd.Index(cols, dtype=object, name='order_book_id'))
        return wide
    return df


def get_price(
    order_book_ids: IdsLike,
    start_date: DateLike | None = None,
    end_date: DateLike | None = None,
    frequency: str = '1d',
    fields: NamesLike | None = None,
    adjust_type: str = 'post',
    expect_df: bool = False,
    market: str = 'cn',
) -> pd.DataFrame | pd.Series | None:
    """Daily bars.

    fields: some of open, close, high, low, volume, total_turnover, num_trades
    (a string or a list; None for all).  adjust_type: 'post' (prices
    post-adjusted), 'post_volume' (volume too), 'none' (raw).
    expect_df=True: frame indexed by (order_book_id, date), one column per field.
    expect_df=False: one id and one field -> Series by date; one id -> dates x
    fields; a list of ids and one field -> dates x ids; otherwise as expect_df.
    None when there are no bars."""
    ensure_market(market)
    if frequency != '1d':
        raise ValueError(
            'frequency %r is not available: the store holds daily bars only ("1d")' % (frequency,)
        )
    names, single_name, ids, single_id, start, end = query.price_request(
        order_book_ids, start_date, end_date, fields, adjust_type, market
    )
    asked = query.known(ids)
    if not asked:
        return None
    rows = query.fetch('bars', sorted(asked), start, end, query.price_columns(names, adjust_type))
    return _shape(rows, names, single_id, single_name, expect_df, asked)


# ----------------------------------------------------------------------------
# indexes


def _members_answer(what, order_book_id, date, start_date, end_date, market):
    """Argument handling shared by index_components and index_weights.

    ('window', (trading days, record date of each day, records)) when a
    start_date/end_date window is given, ('day', records in force on ``date``)
    otherwise; None when the index or its records are unknown."""
    ensure_market(market)
    if not isinstance(order_book_id, str):
        raise ValueError('order_book_id: expected one index id, got %r' % (order_book_id,))
    if start_date is not None or end_date is not None:
        if start_date is None or end_date is None:
            raise ValueError('%s: give both start_date and end_date' % what)
        start, end = ensure_date_range(start_date, end_date)
        got = query.daily_members(order_book_id, start, end)
        return None if got is None else ('window', got)
    d = (
        to_timestamp(date)
        if date is not None
        else get_latest_trading_date(query.index_market(order_book_id) or 'cn')
    )
    if query.index_market(order_book_id) is None:
        return None
    recs = daily.index_records_on(order_book_id, query.day_number(d))
    return None if recs is None or recs.empty else ('day', recs)


def index_components(
    order_book_id: str,
    date: DateLike | None = None,
    start_date: DateLike | None = None,
    end_date: DateLike | None = None,
    market: str = 'cn',
) -> list[str] | dict[pd.Timestamp, list[str]] | None:
    """Members of an index.

    With start_date/end_date: {Timestamp: [ids]} with one key per trading day
    (None when there are none).  Otherwise the list of members on ``date``
    (default: the latest trading day), or None."""
    got = _members_answer('index_components', order_book_id, date, start_date, end_date, market)
    if got is None:
        return None
    kind, found = got
    if kind == 'day':
        return list(found['order_book_id'])
    days, rec_of_day, recs = found
    lists = {d: list(g) for d, g in recs.groupby('date', sort=True)['order_book_id']}
    return {day: list(lists[r]) for day, r in zip(days, rec_of_day)}


def index_weights(
    order_book_id: str,
    date: DateLike | None = None,
    start_date: DateLike | None = None,
    end_date: DateLike | None = None,
    market: str = 'cn',
) -> pd.Series | pd.DataFrame | None:
    """Weights of an index's members (they sum to 1 on each day).

    With start_date/end_date: frame indexed by (order_book_id, date) with a
    float column ``weight``, one row per member and trading day.  Otherwise a
    Series of weights by id on ``date``.  None for an unknown index."""
    got = _members_answer('index_weights', order_book_id, date, start_date, end_date, market)
    if got is None:
        return None
    kind, found = got
    if kind == 'day':
        s = found.set_index('order_book_id')['weight'].astype(float)
        s.index.name = 'order_book_id'
        return s
    days, rec_of_day, recs = found
    link = pd.DataFrame({'day': days, 'date': rec_of_day})
    out = link.merge(recs, on='date', how='inner')
    out = out[['order_book_id', 'day', 'weight']].rename(columns={'day': 'date'})
    out = out.sort_values(['order_book_id', 'date']).set_index(['order_book_id', 'date'])
    out['weight'] = out['weight'].astype(float)
    return out


# ----------------------------------------------------------------------------
# industries


def _edition(date):
    if date <= pd.Timestamp('2014-01-01'):
        return 1
    if date <= pd.Timestamp('2021-07-31'):
        return 2
    return 3


def _check_source(source, market):
    src = catalog.SOURCE_ALIASES.get(source, source)
    if src not in catalog.INDUSTRY_SOURCES:
        raise ValueError(
            'unknown industry source %r, expected one of %s'
            % (source, list(catalog.INDUSTRY_SOURCES))
        )
    if src == 'hsi' and market != 'hk':
        raise ValueError('industry source "hsi" is only available for market "hk"')
    return src


def get_instrument_industry(
    order_book_ids: IdsLike,
    source: str = 'citics_2019',
    level: int = 1,
    date: DateLike | None = None,
    market: str = 'cn',
) -> pd.DataFrame | None:
    """Industry of each id on ``date`` (default: the latest trading day): a
    frame indexed by order_book_id (unique) with first_industry_code and
    first_industry_name (level=1), the second level (level=2) or both
    (level=0).  Ids without a classification on that day are absent; None
    when none has one.  'sws' uses the Shenwan edition in force on ``date``."""
    if level not in (0, 1, 2):
        ensure_market(market)
        _check_source(source, market)
        raise ValueError('level must be 0, 1 or 2, got %r' % (level,))
    got = _industries_on(order_book_ids, source, _LEVEL_COLUMNS[level], date, market)
    if got is None:
        return None
    index, values = got
    columns = _level_columns(level).copy()  # a new Index: a caller may rename its own
    return pd.DataFrame(values, index=index, columns=columns, dtype=object, copy=False)


def industry_column(
    order_book_ids: IdsLike,
    column: str,
    source: str = 'citics_2019',
    date: DateLike | None = None,
    market: str = 'cn',
) -> pd.Series | None:
    """The column ``column`` (one of get_instrument_industry's columns) of
    get_instrument_industry's frame of all levels, as the Series that frame
    would give for it (named ``column``, object values, the same index),
    without building the frame; None when get_instrument_industry gives
    None.  The form a caller wanting one column of a day asks for (a data
    source's industry of each stock, date after date)."""
    if column not in query.INDUSTRY_COLUMNS:
        raise ValueError(
            'unknown industry column %r, expected one of %s'
            % (column, list(query.INDUSTRY_COLUMNS))
        )
    got = _industries_on(order_book_ids, source, (column,), date, market)
    if got is None:
        return None
    index, values = got
    return pd.Series(values[:, 0], index=index, name=column, dtype=object, copy=False)


def _industries_on(order_book_ids, source, cols, date, market):
    """(Index of the ids with a classification on ``date``, their text
    columns ``cols`` as a rows x columns object array), or None."""
    ensure_market(market)
    src = _check_source(source, market)
    codes = query.codes()
    asked = codes.id_list(order_book_ids)
    d = to_timestamp(date) if date is not None else get_latest_trading_date(market)
    if len(asked.unknown) == len(asked.codes):  # no id the store knows
        return None
    version = _edition(d) if src == 'sws' else 0
    # drop instruments delisted by then or not yet listed
    listed, delisted, numbers = _listing_dates()
    ymd = yyyymmdd(d)
    found, values = daily.industry_rows_on_day(
        codes,
        src,
        version,
        market,
        query.day_number(d),
        asked.codes,
        cols,
        (*numbers, ymd) if numbers is not None else (*_listed_always(len(codes)), 0),
    )
    if numbers is None:  # dates that are not all YYYY-MM-DD: compared as text
        ds = d.strftime('%Y-%m-%d')
        dl = delisted[found]
        alive = (listed[found] <= ds) & ((dl == '0000-00-00') | (dl > ds))
        found, values = found[alive], values[alive]
    if not len(found):
        return None
    return codes.index(found, 'order_book_id', asked), values


_LEVEL_COLUMNS = {
    1: ('first_industry_code', 'first_industry_name'),
    2: ('second_industry_code', 'second_industry_name'),
    0: query.INDUSTRY_COLUMNS,
}


def _level_columns(level):
    """The columns of an industry frame of ``level`` (an Index, to be copied)."""
    return _store.cached(('industry columns', level), lambda: pd.Index(list(_LEVEL_COLUMNS[level])))


_NEVER = 99999999  # the yyyymmdd of an instrument not delisted


def _listing_dates():
    """Listing and delisting dates of the instruments by code: the texts, and
    as yyyymmdd integers when every text is a date 'YYYY-MM-DD' (a text
    comparison of two such texts is the comparison of their integers; a
    delisting '0000-00-00', not delisted, is _NEVER) or None."""

    def make():
        table = query.instrument_table()
        listed = np.asarray(table['listed_date'].to_numpy(dtype=object), dtype=str)
        delisted = np.asarray(table['de_listed_date'].to_numpy(dtype=object), dtype=str)
        not_delisted = delisted == '0000-00-00'
        first = _yyyymmdd(listed)
        last = _yyyymmdd(np.where(not_delisted, '1970-01-01', delisted))
        numbers = None
        if first is not None and last is not None:
            last[not_delisted] = _NEVER
            numbers = first, last
        return listed, delisted, numbers

    return _store.cached(('listing dates',), make)


_DIGITS = [0, 1, 2, 3, 5, 6, 8, 9]  # positions of the digits in 'YYYY-MM-DD'


def _yyyymmdd(texts):
    """The texts 'YYYY-MM-DD' (a numpy str array) as yyyymmdd integers, or
    None when one is not a date of that form."""
    if not len(texts):
        return np.zeros(0, dtype=np.int64)
    if texts.dtype != np.dtype('<U10'):
        return None
    chars = texts.view(np.uint32).reshape(len(texts), 10)
    digits = chars[:, _DIGITS]
    if ((digits < ord('0')) | (digits > ord('9'))).any() or (chars[:, [4, 7]] != ord('-')).any():
        return None
    try:
        days = texts.astype('datetime64[D]')
    except ValueError:  # not a calendar day ('2020-02-30'): compared as text
        return None
    return yyyymmdd(days)


def _listed_always(n):
    """(listing, delisting) yyyymmdd integers of n instruments that filter
    nothing out on day 0."""
    return np.zeros(n, dtype=np.int64), np.full(n, _NEVER, dtype=np.int64)


# ----------------------------------------------------------------------------
# style exposures


def get_style_factor_exposure(
    order_book_ids: IdsLike,
    start_date: DateLike,
    end_date: DateLike,
    factors: NamesLike | None = None,
    market: str = 'cn',
) -> pd.DataFrame | None:
    """Style exposures (cross-sectional z-scores computed from the market's own
    data): frame indexed by (order_book_id, date), one float column per factor
    (all of catalog.STYLE_FACTORS when ``factors`` is None).  None when empty."""
    ensure_market(market)
    names, _ = ensure_fields(factors, catalog.STYLE_FACTORS, 'style factor')
    codes = query.codes()
    known = codes.id_list(order_book_ids).known  # ascending codes are sorted ids
    start, end = ensure_date_range(start_date, end_date)
    if not len(known):
        return None
    if start == end:
        rows = daily.on_day('style_exposures', names, known, start, codes)
    else:
        rows = query.fetch(
            'style_exposures',
            codes.ids[known].tolist(),
            start,
            end,
            ['CAST(%s AS DOUBLE) AS %s' % (f, f) for f in names],
        )
    if len(rows) == 0:
        return None
    return rows.frame(names)


# ----------------------------------------------------------------------------
# factors


def get_all_factor_names(market: str = 'cn') -> list[str]:
    """The financial and valuation factor names that get_factor serves."""
    ensure_market(market)
    return list(catalog.FACTOR_NAMES)


def get_factor(
    order_book_ids: IdsLike,
    factor: NamesLike,
    start_date: DateLike | None = None,
    end_date: DateLike | None = None,
    universe: str | None = None,
    expect_df: bool = True,
    market: str = 'cn',
) -> pd.DataFrame | pd.Series | None:
    """Stored factor values.

    ``factor``: a name of get_all_factor_names(), a private factor
    ``'private.<name>'`` (see store_private_factor), or a list of them.
    Financial items count from their announcement date; valuation factors
    (market_cap, pe_ratio, ...) are computed each day from the raw close, the
    share count and the latest statements.  ``universe``: an index id, keeping
    only the rows of its members on each day (None or 'all': every row).
    Shapes as get_price.  None when nothing is known (also for an unknown
    factor name)."""
    got = factors.factor_rows(order_book_ids, factor, start_date, end_date, universe, market)
    if got is None:
        return None
    rows, known, single_id, single_name, asked = got
    return _shape(rows, known, single_id, single_name and len(known) == 1, expect_df, asked)


def store_private_factor(name: str, values: pd.DataFrame | pd.Series) -> int:
    """Store the factor ``private.<name>`` (replacing any earlier values).

    ``values``: a frame of dates x ids, or a Series / one-column frame indexed
    by (order_book_id, date).  Writing needs the store to be open in this
    process only: :class:`brisol.errors.StoreInUseError` names the other
    process that has it open.  A write that fails leaves the store as it was
    (a full disk: :class:`brisol.errors.StoreError`); one that returns is
    stored, also when moving it from the store's WAL into its file failed
    (:class:`brisol.errors.CheckpointDeferredWarning` says so)."""
    if not isinstance(name, str):
        raise ValueError('private factor name: expected a string, got %r' % (name,))
    if name.startswith(factors.PRIVATE_PREFIX):
        name = name[len(factors.PRIVATE_PREFIX) :]
    if not factors.PRIVATE_NAME.fullmatch(name):
        raise ValueError('private factor name %r: use letters, digits and _' % (name,))
    if isinstance(values, pd.DataFrame) and isinstance(values.index, pd.MultiIndex):
        if values.shape[1] != 1:
            raise ValueError('expected one column, got %d' % values.shape[1])
        values = values.iloc[:, 0]
    if isinstance(values, pd.Series):
        if not isinstance(values.index, pd.MultiIndex) or values.index.nlevels != 2:
            raise ValueError('a Series must be indexed by (order_book_id, date)')
        long = values.rename('value').reset_index()
        long.columns = ['order_book_id', 'date', 'value']
    elif isinstance(values, pd.DataFrame):
        wide = values.copy()
        wide.index = pd.DatetimeIndex([to_timestamp(d) for d in wide.index])
        wide.index.name = 'date'
        wide.columns.name = 'order_book_id'
        long = cast(pd.Series, wide.stack()).rename('value').reset_index()
        long = long[['order_book_id', 'date', 'value']]
    else:
        raise ValueError('values: expected a DataFrame or a Series, got %r' % type(values))
    long['date'] = pd.to_datetime(long['date']).dt.normalize()
    long['order_book_id'] = long['order_book_id'].astype(str)
    long['value'] = pd.to_numeric(long['value'], errors='raise').astype(float)
    long = long.dropna(subset=['value'])
    twice = long.duplicated(['order_book_id', 'date'])
    if twice.any():
        first = long[twice].iloc[0]
        raise ValueError(
            'private factor %r: more than one value for %s on %s'
            % (name, first['order_book_id'], first['date'].date())
        )
    long.insert(0, 'name', name)
    query.write_private_factor(name, long)
    return len(long)
