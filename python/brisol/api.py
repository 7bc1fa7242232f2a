"""The client's public functions."""

import datetime as _dt
import logging
import re

import numpy as np
import pandas as pd

from . import catalog, daily
from . import store as _store
from .validators import (
    ensure_date_range,
    ensure_fields,
    ensure_id_list,
    ensure_market,
    name_list,
    to_timestamp,
)

log = logging.getLogger('brisol')

_PRIVATE_PREFIX = 'private.'
_PRIVATE_NAME = re.compile(r'[A-Za-z_][A-Za-z0-9_]{0,127}')  # used with fullmatch


# ----------------------------------------------------------------------------
# calendars


def _calendar(market):
    ensure_market(market)

    def make():
        df = _store.query_df('SELECT date FROM calendar WHERE market = ? ORDER BY date', [market])
        return pd.DatetimeIndex(df['date']).as_unit('ns')

    return _store.cached(('calendar', market), make)


def _data_end():
    def make():
        rows = _store.query_rows("SELECT value FROM meta WHERE key = 'data_end'")
        if rows:
            return pd.Timestamp(rows[0][0])
        rows = _store.query_rows('SELECT max(date) FROM bars')
        return pd.Timestamp(rows[0][0]) if rows and rows[0][0] is not None else None

    return _store.cached(('data_end',), make)


def get_trading_dates(start_date, end_date, market='cn'):
    """Trading days of ``market`` from start_date to end_date, both included,
    ascending, as a list of pandas Timestamps."""
    start, end = ensure_date_range(start_date, end_date)
    cal = _calendar(market)
    lo, hi = cal.searchsorted(start), cal.searchsorted(end, side='right')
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
    return n, to_timestamp(date), _calendar(market)


def get_previous_trading_date(date, n=1, market='cn'):
    """The ``n``-th trading day before ``date`` (a Timestamp)."""
    n, d, cal = _step_args(date, n, market)
    pos = int(cal.searchsorted(d)) - n  # Python ints: any n, no overflow
    if pos < 0:
        raise ValueError(
            'no trading day n=%d days before %s in the %s calendar (it starts %s)'
            % (n, d.date(), market, cal[0].date())
        )
    return cal[pos]


def get_next_trading_date(date, n=1, market='cn'):
    """The ``n``-th trading day after ``date`` (a Timestamp)."""
    n, d, cal = _step_args(date, n, market)
    pos = int(cal.searchsorted(d, side='right')) + n - 1
    if pos >= len(cal):
        raise ValueError(
            'no trading day n=%d days after %s in the %s calendar (it ends %s)'
            % (n, d.date(), market, cal[-1].date())
        )
    return cal[pos]


def get_latest_trading_date(market='cn'):
    """The latest trading day with data, and not after today."""
    cal = _calendar(market)
    limit = pd.Timestamp(_dt.date.today())
    end = _data_end()
    if end is not None:
        limit = min(limit, end)
    pos = cal.searchsorted(limit, side='right') - 1
    return cal[max(pos, 0)]


def _data_start(market):
    def make():
        rows = _store.query_rows(
            'SELECT min(b.date) FROM bars b JOIN instruments i ON b.order_book_id = '
            'i.order_book_id WHERE i.market = ?',
            [market],
        )
        return pd.Timestamp(rows[0][0]) if rows and rows[0][0] is not None else None

    return _store.cached(('data_start', market), make)


def get_first_trading_date(market='cn'):
    """The first trading day on which ``market`` has bars (a Timestamp), or
    None when it has none: the data begin there, although the calendar may
    begin earlier."""
    ensure_market(market)
    return _data_start(market)


def trading_date_offset(date, n, market='cn'):
    """The trading day ``n`` trading days from ``date`` (negative: earlier).

    A non-trading ``date`` counts from the trading day before it for n <= 0 and
    from the one after it for n > 0.  Results are kept inside the calendar."""
    n = _check_n(n)
    d = to_timestamp(date)
    cal = _calendar(market)
    pos = int(cal.searchsorted(d))
    is_trading = pos < len(cal) and cal[pos] == d
    if is_trading or n < 0:
        target = pos + n
    elif n == 0:
        target = pos - 1
    else:
        target = pos + n - 1
    return cal[max(0, min(target, len(cal) - 1))]  # Python ints: any n, no overflow


# ----------------------------------------------------------------------------
# instruments


class Instrument:
    """One instrument's record (attributes named like the instrument table's columns)."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        return 'Instrument(%s)' % ', '.join('%s=%r' % kv for kv in self.__dict__.items())

    def __eq__(self, other):
        return isinstance(other, Instrument) and self.__dict__ == other.__dict__

    __hash__ = None  # type: ignore[assignment]

    @property
    def days_from_listed(self):
        return (pd.Timestamp(_dt.date.today()) - pd.Timestamp(self.listed_date)).days


def _instrument_table():
    def make():
        df = _store.query_df('SELECT * FROM instruments ORDER BY order_book_id')
        return df.reset_index(drop=True)

    return _store.cached(('instruments',), make)


def _codes():
    """Codes of the instruments (positions in the sorted instrument table)."""
    return _store.cached(
        ('codes',), lambda: daily.Codes(_instrument_table()['order_book_id'].to_numpy(dtype=object))
    )


def _known(ids):
    """The given ids that the store knows, in the given order."""
    known = _codes().known
    return [i for i in ids if i in known]


def unknown_ids(order_book_ids):
    """The given ids that the store holds no instrument of, in the given order
    (each once): every call of the client answers for them as for an
    instrument without data."""
    ids, _ = ensure_id_list(order_book_ids)
    known = _codes().known
    return [i for i in ids if i not in known]


def _instrument_records():
    """id -> fields of its Instrument (plain Python values)."""

    def make():
        table = _instrument_table()
        return {r['order_book_id']: r for r in table.to_dict('records')}

    return _store.cached(('instrument records',), make)


def _instruments_of(market, types):
    """The instrument table's rows of ``market`` and ``types`` (None: all), to be read only."""

    def make():
        df = _instrument_table()
        df = df[df['market'] == market]
        if types is not None:
            df = df[df['type'].isin(list(types))]
        return df.reset_index(drop=True)

    return _store.cached(('instruments of', market, types), make)


def all_instruments(type=None, date=None, market='cn'):
    """Frame of the instruments (one row each, RangeIndex): ``type`` 'CS' for
    stocks, 'INDX' for indexes (a list for several, None for all); with ``date``,
    only those listed on that day and not delisted by then."""
    ensure_market(market)
    types = None
    if type is not None:
        types, _ = name_list(type, 'instrument type')
        for t in types:
            if t not in ('CS', 'INDX'):
                raise ValueError('unknown instrument type %r, expected CS or INDX' % (t,))
        types = tuple(sorted(set(types)))
    df = _instruments_of(market, types)
    if date is not None:
        d = to_timestamp(date).strftime('%Y-%m-%d')
        alive = (df['listed_date'] <= d) & (
            (df['de_listed_date'] == '0000-00-00') | (df['de_listed_date'] > d)
        )
        df = df[alive]
    return df.reset_index(drop=True).copy()


def instruments(order_book_ids, market='cn'):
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


class _Rows:
    """Query answer keyed by (k, date), sorted by k then date (unless fetched
    unordered): ``k`` indexes the sorted id list ``ids``; ``cols`` maps a name
    to its value array."""

    def __init__(self, ids, k, d, cols):
        self.ids, self.k, self.d, self.cols = ids, k, d, cols

    def __len__(self):
        return len(self.k)

    def take(self, mask):
        return _Rows(
            self.ids, self.k[mask], self.d[mask], {n: v[mask] for n, v in self.cols.items()}
        )

    def index(self):
        """MultiIndex (order_book_id, date) built from codes (no string work)."""
        k = self.k
        if len(k) == 0:
            return pd.MultiIndex.from_arrays(
                [[], pd.DatetimeIndex([])], names=['order_book_id', 'date']
            )
        starts = np.r_[0, np.flatnonzero(np.diff(k)) + 1]
        present = k[starts]
        kcodes = np.repeat(np.arange(len(present)), np.diff(np.r_[starts, len(k)]))
        dcodes, days = pd.factorize(self.d, sort=True)
        ids = pd.Index(np.asarray(self.ids, dtype=object)[present], dtype=object)
        return pd.MultiIndex(
            levels=[ids, pd.DatetimeIndex(days).as_unit('ns')],
            codes=[kcodes, dcodes],
            names=['order_book_id', 'date'],
            verify_integrity=False,
        )

    def frame(self, names):
        return pd.DataFrame(
            {n: np.asarray(self.cols[n], dtype=float) for n in names},
            index=self.index(),
            columns=names,
        )


def _fetch(table, ids, start, end, cols, date_col='date', extra_where='', params=(), ordered=True):
    """Rows of ``table`` for the sorted distinct ``ids`` with date_col between
    start and end.  ``cols``: SQL expressions over names from the catalogue.
    ``ordered=False``: the rows in any order (no sort, read as Arrow), for
    callers that only look rows up by key."""
    sel = ''.join(', %s' % c for c in cols)
    sql = (
        'SELECT q.k AS k, t.%s AS d%s FROM %s t JOIN (SELECT unnest(?::VARCHAR[]) AS oid, '
        'unnest(range(CAST(? AS BIGINT))) AS k) q ON t.order_book_id = q.oid '
        'WHERE t.%s BETWEEN ? AND ?%s'
    ) % (date_col, sel, table, date_col, extra_where)
    args = [ids, len(ids), start.date(), end.date()] + list(params)
    if ordered:
        res = _store.query_numpy(sql + ' ORDER BY k, d', args)
    else:
        answer = _store.query_arrow(sql, args)
        res = {n: answer.column(n).to_numpy() for n in answer.column_names}
    k = np.asarray(res.pop('k'), dtype=np.int64)
    d = np.asarray(res.pop('d')).astype('datetime64[ns]')
    out = {}
    for name, v in res.items():
        v = np.ma.filled(v.astype(float), np.nan) if np.ma.isMaskedArray(v) else np.asarray(v)
        out[name] = v
    return _Rows(ids, k, d, out)


def _shape(rows, names, single_id, single_name, expect_df, asked):
    """The caller's form of an answer: ``asked`` are the ids in the caller's order."""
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
        cols = [i for i in asked if i in wide.columns]
        wide = wide.reindex(columns=pd.Index(cols, dtype=object, name='order_book_id'))
        return wide
    return df


def _default_range(start_date, end_date):
    if end_date is None:
        end_date = get_latest_trading_date()
    if start_date is None:
        start_date = trading_date_offset(end_date, -20)
    return ensure_date_range(start_date, end_date)


def get_price(
    order_book_ids,
    start_date=None,
    end_date=None,
    frequency='1d',
    fields=None,
    adjust_type='post',
    expect_df=False,
    market='cn',
):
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
    if adjust_type not in catalog.ADJUST_TYPES:
        raise ValueError(
            'unknown adjust_type %r, expected one of %s' % (adjust_type, list(catalog.ADJUST_TYPES))
        )
    names, single_name = ensure_fields(fields, catalog.PRICE_FIELDS)
    ids, single_id = ensure_id_list(order_book_ids)
    start, end = _default_range(start_date, end_date)
    asked = _known(ids)
    if not asked:
        return None
    rows = _fetch('bars', sorted(asked), start, end, _price_columns(names, adjust_type))
    return _shape(rows, names, single_id, single_name, expect_df, asked)


def _price_columns(names, adjust_type):
    """The SQL expressions of the bar fields ``names`` (catalogue names) under
    ``adjust_type``."""
    cols = []
    for f in names:
        if adjust_type != 'none' and f in ('open', 'close', 'high', 'low'):
            cols.append('%s * adj_factor AS %s' % (f, f))
        elif adjust_type == 'post_volume' and f == 'volume':
            cols.append('volume / adj_factor AS volume')
        else:
            cols.append(f)
    return cols


# ----------------------------------------------------------------------------
# indexes


def _index_market(order_book_id):
    def make():
        table = _instrument_table()
        table = table[table['type'] == 'INDX']
        return dict(zip(table['order_book_id'].tolist(), table['market'].tolist()))

    return _store.cached(('index markets',), make).get(order_book_id)


def _index_records(index_id, start, end):
    """Member records from the one in force at ``start`` to ``end``: frame with
    date, order_book_id, weight."""
    sql = (
        'SELECT date, order_book_id, weight FROM index_members WHERE index_id = ? '
        'AND date <= ? AND date >= coalesce((SELECT max(date) FROM index_members '
        "WHERE index_id = ? AND date <= ?), DATE '1900-01-01') ORDER BY date, order_book_id"
    )
    df = _store.query_df(sql, [index_id, end.date(), index_id, start.date()])
    df['date'] = df['date'].astype('datetime64[ns]')
    df['order_book_id'] = df['order_book_id'].astype(object)
    return df


def _daily_members(index_id, start, end):
    """(trading days, record date of each day, records) or None."""
    mkt = _index_market(index_id)
    if mkt is None:
        return None
    recs = _index_records(index_id, start, end)
    if recs.empty:
        return None
    cal = _calendar(mkt)
    days = cal[(cal >= start) & (cal <= min(end, _data_end() or end))]
    rec_dates = pd.DatetimeIndex(recs['date'].unique())
    pos = rec_dates.searchsorted(days, side='right') - 1
    days, pos = days[pos >= 0], pos[pos >= 0]
    if len(days) == 0:
        return None
    return days, rec_dates[pos], recs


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
        got = _daily_members(order_book_id, start, end)
        return None if got is None else ('window', got)
    d = (
        to_timestamp(date)
        if date is not None
        else get_latest_trading_date(_index_market(order_book_id) or 'cn')
    )
    if _index_market(order_book_id) is None:
        return None
    recs = daily.index_records_on(order_book_id, daily.day_number(d))
    return None if recs is None or recs.empty else ('day', recs)


def index_components(order_book_id, date=None, start_date=None, end_date=None, market='cn'):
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


def index_weights(order_book_id, date=None, start_date=None, end_date=None, market='cn'):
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


# A (k, day) key is k * _DAY + day, with day counted from _DAY0 days before
# 1970-01-01 so that every date pandas holds (1677-2262) gives 0 <= day < _DAY.
_DAY = daily.KEY
_DAY0 = daily.KEY0


def _days(d):
    return np.asarray(d).astype('datetime64[D]').astype(np.int64) + _DAY0


def _keys(rows):
    return rows.k * _DAY + _days(rows.d)


def _member_keys(universe, ids, start, end):
    """(k, day) keys of the days on which ids[k] is a member of ``universe``."""
    got = _daily_members(universe, start, end)
    if got is None:
        return np.array([], dtype=np.int64)
    days, rec_of_day, recs = got
    link = pd.DataFrame({'date': days, 'rec': rec_of_day})
    pairs = link.merge(recs.rename(columns={'date': 'rec'}), on='rec')
    k = pd.Index(ids, dtype=object).get_indexer(pairs['order_book_id'].to_numpy(dtype=object))
    ok = k >= 0
    return np.sort(k[ok].astype(np.int64) * _DAY + _days(pairs['date'].to_numpy()[ok]))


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


def get_instrument_industry(order_book_ids, source='citics_2019', level=1, date=None, market='cn'):
    """Industry of each id on ``date`` (default: the latest trading day): a
    frame indexed by order_book_id (unique) with first_industry_code and
    first_industry_name (level=1), the second level (level=2) or both
    (level=0).  Ids without a classification on that day are absent; None
    when none has one.  'sws' uses the Shenwan edition in force on ``date``."""
    ensure_market(market)
    src = _check_source(source, market)
    if level not in (0, 1, 2):
        raise ValueError('level must be 0, 1 or 2, got %r' % (level,))
    ids, _ = ensure_id_list(order_book_ids)
    d = to_timestamp(date) if date is not None else get_latest_trading_date(market)
    codes = _codes()
    known = codes.of(ids)
    known = np.sort(known[known >= 0])  # distinct ids: ascending codes are sorted ids
    if not len(known):
        return None
    version = _edition(d) if src == 'sws' else 0
    have, text = daily.industries_on_day(codes, src, version, market, daily.day_number(d), known)
    # drop instruments delisted by then or not yet listed
    listed, delisted = _listing_dates()
    found = known[have]
    ds = d.strftime('%Y-%m-%d')
    dl = delisted[found]
    alive = (listed[found] <= ds) & ((dl == '0000-00-00') | (dl > ds))
    if not alive.any():
        return None
    cols = {
        1: ['first_industry_code', 'first_industry_name'],
        2: ['second_industry_code', 'second_industry_name'],
        0: [
            'first_industry_code',
            'first_industry_name',
            'second_industry_code',
            'second_industry_name',
        ],
    }[level]
    index = pd.Index(codes.ids[found[alive]], dtype=object, name='order_book_id')
    return pd.DataFrame(
        {c: text[c][alive] for c in cols}, index=index, columns=pd.Index(cols), dtype=object
    )


def _listing_dates():
    """Listing and delisting dates ('YYYY-MM-DD' text) of the instruments by code."""

    def make():
        table = _instrument_table()
        return (
            np.asarray(table['listed_date'].to_numpy(dtype=object), dtype=str),
            np.asarray(table['de_listed_date'].to_numpy(dtype=object), dtype=str),
        )

    return _store.cached(('listing dates',), make)


# ----------------------------------------------------------------------------
# style exposures


def get_style_factor_exposure(order_book_ids, start_date, end_date, factors=None, market='cn'):
    """Style exposures (cross-sectional z-scores computed from the market's own
    data): frame indexed by (order_book_id, date), one float column per factor
    (all of catalog.STYLE_FACTORS when ``factors`` is None).  None when empty."""
    ensure_market(market)
    names, _ = ensure_fields(factors, catalog.STYLE_FACTORS, 'style factor')
    ids, _ = ensure_id_list(order_book_ids)
    start, end = ensure_date_range(start_date, end_date)
    ids = _known(ids)
    if not ids:
        return None
    if start == end:
        ids = sorted(ids)
        codes = _codes()
        rows = _on_day('style_exposures', names, ids, start, codes, codes.of(ids))
    else:
        rows = _fetch(
            'style_exposures',
            sorted(ids),
            start,
            end,
            ['CAST(%s AS DOUBLE) AS %s' % (f, f) for f in names],
        )
    if len(rows) == 0:
        return None
    return rows.frame(names)


def _on_day(table, cols, ids, day, codes, asked):
    """Rows of ``table`` on ``day`` for the sorted known ``ids`` (whose codes
    in ``codes`` are ``asked``), as _fetch gives them (columns as float64)."""
    k, values = daily.rows_on_day(codes, table, cols, daily.day_number(day), asked)
    return _Rows(ids, k, np.full(len(k), np.datetime64(day.value, 'ns')), values)


# ----------------------------------------------------------------------------
# factors


def get_all_factor_names(market='cn'):
    """The financial and valuation factor names that get_factor serves."""
    ensure_market(market)
    return list(catalog.FACTOR_NAMES)


_DAILY_NEEDS = (
    'net_profit_parent_company',
    'equity_parent_company',
    'revenue',
    'net_profit',
    'total_liabilities',
    'cash',
    'interest_bearing_debt',
    'ebit',
    'dividend_per_share',
    'inc_net_profit',
)
_EPOCH = pd.Timestamp('1900-01-01')


def _asof(panel, right, kr=None):
    """For every row of ``panel`` the values of the last row of ``right`` with the
    same id and a date on or before the row's date (NaN when there is none);
    ``kr``: the keys of ``right`` when known."""
    kp = _keys(panel)
    if kr is None:
        kr = _keys(right)
    idx = np.searchsorted(kr, kp, side='right') - 1
    safe = np.clip(idx, 0, max(len(kr) - 1, 0))
    ok = (idx >= 0) & (right.k[safe] == panel.k) if len(kr) else np.zeros(len(kp), bool)
    out = {}
    for name, v in right.cols.items():
        vals = np.asarray(v, dtype=float)
        out[name] = np.where(ok, vals[safe] if len(vals) else np.nan, np.nan)
    return out


def _statements(ids, end, names):
    """Statement rows announced by ``end``; a report of an older period announced
    later never replaces a newer one, and the last one announced on a day wins."""
    rows = _fetch(
        'statements',
        ids,
        _EPOCH,
        end,
        ['epoch(quarter_end) AS qe'] + names,
        date_col='announce_date',
    )
    if len(rows) == 0:
        return rows
    qe = rows.cols['qe']
    order = np.lexsort((qe, _days(rows.d), rows.k))
    rows = rows.take(order)
    qe = rows.cols.pop('qe')
    newest = pd.Series(qe).groupby(rows.k).cummax().to_numpy()
    keep = qe >= newest
    key = _keys(rows)
    keep &= np.r_[key[1:] != key[:-1], True]
    return rows.take(keep)


# Valuations computed from the close and the share counts alone.
_MARKET_VALUES = ('market_cap', 'a_share_market_val', 'a_share_market_val_2')


def _statement_needs(names):
    """(statement columns read for ``names``, whether valuations are computed).
    Market values alone read no statement."""
    stmt_names = [n for n in names if n in catalog.STATEMENT_FACTORS]
    valuations = any(n in catalog.DAILY_FACTORS for n in names)
    if valuations and not stmt_names and all(n in _MARKET_VALUES for n in names):
        return [], True
    need = list(dict.fromkeys(stmt_names + (list(_DAILY_NEEDS) if valuations else [])))
    return need, valuations


def _fundamentals(ids, names, start, end, ordered=True):
    need, valuations = _statement_needs(names)
    panel = _fetch('bars', ids, start, end, ['close', 'num_trades'], ordered=ordered)
    if len(panel) == 0:
        return panel
    v = dict(panel.cols)
    if need:
        v.update(_asof(panel, _statements(ids, end, need)))
    if valuations:
        v.update(
            _asof(
                panel,
                _fetch(
                    'shares', ids, _EPOCH, end, ['total_shares', 'a_shares', 'circulating_a_shares']
                ),
            )
        )
    return _fundamental_rows(ids, panel, v, names, valuations)


def _fundamentals_on_day(ids, names, day):
    """_fundamentals over the one day ``day``, from the client's per-day caches."""
    need, valuations = _statement_needs(names)
    codes = _codes()
    asked = codes.of(ids)
    panel = _on_day('bars', ('close', 'num_trades'), ids, day, codes, asked)
    if len(panel) == 0:
        return panel
    # the as-of look-ups run on instrument codes; the answer keeps positions in ids
    at = daily.Rows(asked[panel.k], panel.d, panel.cols)
    v = dict(panel.cols)
    if need:
        right = daily.statements(codes, need)
        v.update(_asof(at, right, right.key))
    if valuations:
        right = daily.shares(codes)
        v.update(_asof(at, right, right.key))
    return _fundamental_rows(ids, panel, v, names, valuations)


def _fundamental_rows(ids, panel, v, names, valuations):
    """The rows of ``panel`` with the factors ``names`` computed from the
    columns ``v`` (close, num_trades and the statement and share columns)."""
    if valuations:
        c = v['close']
        with np.errstate(divide='ignore', invalid='ignore'):
            mc = c * v['total_shares']
            v['market_cap'] = mc
            v['a_share_market_val'] = c * v['a_shares']
            v['a_share_market_val_2'] = c * v['circulating_a_shares']
    if valuations and all(n in v for n in _DAILY_NEEDS):  # the statements were read
        with np.errstate(divide='ignore', invalid='ignore'):
            v['pe_ratio'] = mc / v['net_profit_parent_company']
            v['pe_ratio_1'] = mc / v['net_profit']
            v['pb_ratio'] = mc / v['equity_parent_company']
            v['ps_ratio'] = mc / v['revenue']
            v['peg_ratio'] = v['pe_ratio'] / (v['inc_net_profit'] * 100.0)
            v['ev'] = mc + v['total_liabilities'] - v['cash']
            v['ev_2'] = mc + v['interest_bearing_debt'] - v['cash']
            v['ev_to_ebit'] = v['ev'] / v['ebit']
            v['dividend_yield'] = v['dividend_per_share'] / c
    cols = {}
    for n in names:
        x = np.asarray(v[n], dtype=float)
        cols[n] = np.where(np.isfinite(x), x, np.nan)
    return _Rows(ids, panel.k, panel.d, cols)


def _outer(parts, ids):
    """Union of several answers on (id, date); missing cells are NaN."""
    parts = [p for p in parts if len(p)]
    if not parts:
        return _Rows(ids, np.array([], np.int64), np.array([], 'datetime64[ns]'), {})
    keys = np.unique(np.concatenate([_keys(p) for p in parts]))
    cols = {}
    for p in parts:
        pos = np.searchsorted(keys, _keys(p))
        for n, vals in p.cols.items():
            col = np.full(len(keys), np.nan)
            col[pos] = vals
            cols[n] = col
    k = keys // _DAY
    d = (keys % _DAY - _DAY0).astype('datetime64[D]').astype('datetime64[ns]')
    return _Rows(ids, k, d, cols)


def get_factor(
    order_book_ids,
    factor,
    start_date=None,
    end_date=None,
    universe=None,
    expect_df=True,
    market='cn',
):
    """Stored factor values.

    ``factor``: a name of get_all_factor_names(), a private factor
    ``'private.<name>'`` (see store_private_factor), or a list of them.
    Financial items count from their announcement date; valuation factors
    (market_cap, pe_ratio, ...) are computed each day from the raw close, the
    share count and the latest statements.  ``universe``: an index id, keeping
    only the rows of its members on each day (None or 'all': every row).
    Shapes as get_price.  None when nothing is known (also for an unknown
    factor name)."""
    got = _factor_rows(order_book_ids, factor, start_date, end_date, universe, market)
    if got is None:
        return None
    rows, known, single_id, single_name, asked = got
    return _shape(rows, known, single_id, single_name and len(known) == 1, expect_df, asked)


def _factor_rows(order_book_ids, factor, start_date, end_date, universe, market, ordered=True):
    """get_factor's rows before shaping: (rows, names, single_id, single_name,
    asked ids), or None when get_factor answers None.  ``ordered=False``: the
    rows in any order (sorted by id and date otherwise)."""
    ensure_market(market)
    names, single_name = name_list(factor, 'factor name')
    names = list(dict.fromkeys(names))
    known = [
        n
        for n in names
        if isinstance(n, str)
        and (
            n in catalog.FACTOR_SET
            or (
                n.startswith(_PRIVATE_PREFIX) and _PRIVATE_NAME.fullmatch(n[len(_PRIVATE_PREFIX) :])
            )
        )
    ]
    if len(known) < len(names):
        log.warning('brisol: unknown factor names %s', [n for n in names if n not in known])
    if not known:
        return None
    ids, single_id = ensure_id_list(order_book_ids)
    start, end = _default_range(start_date, end_date)
    asked = _known(ids)
    if not asked:
        return None
    ids = sorted(asked)
    public = [n for n in known if n in catalog.FACTOR_SET]
    private = [n for n in known if n not in catalog.FACTOR_SET]
    parts = []
    if public:
        parts.append(
            _fundamentals_on_day(ids, public, start)
            if start == end
            else _fundamentals(ids, public, start, end, ordered)
        )
    for n in private:
        p = _fetch(
            'private_factors',
            ids,
            start,
            end,
            ['value'],
            extra_where=' AND t.name = ?',
            params=[n[len(_PRIVATE_PREFIX) :]],
            ordered=ordered,
        )
        p.cols = {n: p.cols['value']}
        parts.append(p)
    rows = parts[0] if len(parts) == 1 else _outer(parts, ids)
    if len(rows) == 0:
        return None
    for n in known:
        if n not in rows.cols:
            rows.cols[n] = np.full(len(rows), np.nan)
    if universe is not None and universe != 'all':
        rows = rows.take(np.isin(_keys(rows), _member_keys(universe, ids, start, end)))
    return rows, known, single_id, single_name, asked


def store_private_factor(name, values):
    """Store the factor ``private.<name>`` (replacing any earlier values).

    ``values``: a frame of dates x ids, or a Series / one-column frame indexed
    by (order_book_id, date).  Writing needs the store to be open in this
    process only."""
    if not isinstance(name, str):
        raise ValueError('private factor name: expected a string, got %r' % (name,))
    if name.startswith(_PRIVATE_PREFIX):
        name = name[len(_PRIVATE_PREFIX) :]
    if not _PRIVATE_NAME.fullmatch(name):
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
        long = wide.stack().rename('value').reset_index()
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
    with _store.writer() as con:
        con.execute('DELETE FROM private_factors WHERE name = ?', [name])
        con.register('_incoming', long)
        try:
            con.execute(
                'INSERT INTO private_factors SELECT name, order_book_id, '
                'CAST(date AS DATE), value FROM _incoming'
            )
        finally:
            con.unregister('_incoming')
    return len(long)
