"""The reading layer: every statement the client runs on the store's data.

The public calls (:mod:`brisol.api`), the internal call interface
(:mod:`brisol.client`), the per-day caches (:mod:`brisol.daily`), the
stored and computed factors (:mod:`brisol.factors`) and the whole-market
matrices (:mod:`brisol.wide`) read the store through the functions here and
hold no SQL of their own; so does the one write of the client, a private
factor.  What stays outside is the store's own business: opening and
checking a store (:mod:`brisol.store`), building one (:mod:`brisol.synth`)
and importing files (:mod:`brisol.importer`).

- calendars, the last day with data, the first day with bars and the
  default date range of a read;
- the instrument table and the codes of its ids (:class:`Codes`, one
  object per store generation, holder of the caches that speak in codes);
- the rows of a table for a list of ids over a date range (:func:`fetch`,
  answered as :class:`Rows`), the one join of a list of ids with a table,
  and the SQL of the bar fields under an adjustment;
- the whole-market rows of the wide reads, by id or by row id;
- the index records (the one reader of the index members), the industry
  classifications and the ST and suspended days;
- the private factor write.

Every query is parameterised; table and column names come from the
catalogue or the schema, never from a caller.  Ids given by callers reach
SQL only as one list parameter.  Nothing here is public API: names are
plain so that the sibling modules can share them, and may change with the
package.
"""

import contextlib
import threading

import duckdb
import numpy as np
import pandas as pd

from . import _wide, catalog
from . import store as _store
from .validators import (
    ensure_date_range,
    ensure_fields,
    ensure_id_list,
    ensure_market,
    to_timestamp,
)

# ----------------------------------------------------------------------------
# days and (code, day) keys

_NS_PER_DAY = 86_400_000_000_000

# A (code, day) key is code * KEY + day + KEY0, day counted in days since
# 1970-01-01: 0 <= day + KEY0 < KEY for every date pandas holds (1677-2262),
# so keys sort as (code, day) pairs.
KEY = np.int64(1_000_000)
KEY0 = np.int64(500_000)

# Fundamentals count from this date on; reads of everything up to a day
# run to FOREVER.
EPOCH = pd.Timestamp('1900-01-01')
FOREVER = pd.Timestamp('2262-04-11')


def day_number(ts):
    """Day number (days since 1970-01-01) of a Timestamp / date."""
    if type(ts) is pd.Timestamp and ts.tzinfo is None:
        return ts.value // _NS_PER_DAY  # the day holding that instant
    return int(np.datetime64(pd.Timestamp(ts).date(), 'D').astype(np.int64))


def day_numbers(values):
    """Day numbers (int64) of datetime64 values."""
    return np.asarray(values).astype('datetime64[D]').astype(np.int64)


def as_ns(days):
    """datetime64[ns] of day numbers."""
    return np.asarray(days).astype('datetime64[D]').astype('datetime64[ns]')


def date_of(day):
    """The datetime.date of a day number."""
    return np.datetime64(int(day), 'D').astype(object)


def keys(codes, days):
    """(code, day) keys of codes and day numbers."""
    return np.asarray(codes).astype(np.int64) * KEY + (days + KEY0)


def row_keys(rows):
    """The (k, day) keys of ``rows``."""
    return keys(rows.k, day_numbers(rows.d))


def split_keys(k_days):
    """(k, datetime64[ns] days) of (k, day) keys."""
    return k_days // KEY, as_ns(k_days % KEY - KEY0)


# ----------------------------------------------------------------------------
# calendars


def calendar(market):
    """The trading days of ``market`` (a DatetimeIndex, ns), kept per store."""
    ensure_market(market)

    def make():
        df = _store.query_df('SELECT date FROM calendar WHERE market = ? ORDER BY date', [market])
        return pd.DatetimeIndex(df['date']).as_unit('ns')

    return _store.cached(('calendar', market), make)


def data_end():
    """The last day with data (the store's ``data_end``, else its last bar), or None."""

    def make():
        rows = _store.query_rows("SELECT value FROM meta WHERE key = 'data_end'")
        if rows:
            return pd.Timestamp(rows[0][0])
        rows = _store.query_rows('SELECT max(date) FROM bars')
        return pd.Timestamp(rows[0][0]) if rows and rows[0][0] is not None else None

    return _store.cached(('data_end',), make)


def data_start(market):
    """The first day on which an instrument of ``market`` has a bar, or None."""

    def make():
        rows = _store.query_rows(
            'SELECT min(b.date) FROM bars b JOIN instruments i ON b.order_book_id = '
            'i.order_book_id WHERE i.market = ?',
            [market],
        )
        return pd.Timestamp(rows[0][0]) if rows and rows[0][0] is not None else None

    return _store.cached(('data_start', market), make)


def latest_trading_date(market='cn'):
    """The latest trading day of ``market`` with data, and not after today."""
    cal = calendar(market)
    limit = pd.Timestamp(_store.today())
    end = data_end()
    if end is not None:
        limit = min(limit, end)
    pos = cal.searchsorted(limit, side='right') - 1
    return cal[max(pos, 0)]


def date_offset(d, n, cal):
    """The trading day of ``cal`` ``n`` (an int) trading days from the
    Timestamp ``d``; a non-trading ``d`` counts from the trading day before
    it for n <= 0 and from the one after it for n > 0; kept inside the
    calendar."""
    pos = int(cal.searchsorted(d))
    is_trading = pos < len(cal) and cal[pos] == d
    if is_trading or n < 0:
        target = pos + n
    elif n == 0:
        target = pos - 1
    else:
        target = pos + n - 1
    return cal[max(0, min(target, len(cal) - 1))]  # Python ints: any n, no overflow


def default_range(start_date, end_date):
    """(start, end) of a read: the latest trading day when no end is given,
    and 20 trading days before the end when no start is given."""
    if end_date is None:
        end_date = latest_trading_date()
    if start_date is None:
        start_date = date_offset(to_timestamp(end_date), -20, calendar('cn'))
    return ensure_date_range(start_date, end_date)


# ----------------------------------------------------------------------------
# instruments and their codes


def instrument_table():
    """The instrument table sorted by id (RangeIndex), to be read only."""

    def make():
        df = _store.query_df('SELECT * FROM instruments ORDER BY order_book_id')
        return df.reset_index(drop=True)

    return _store.cached(('instruments',), make)


class Codes:
    """The store's instrument ids, sorted, and the code (position) of each;
    holder of the caches that speak in these codes (:meth:`memo`), so the
    codes of a cache are always those of the object asked.

    The ids a request gives are coded once per request (:meth:`id_list`) by
    the compiled helper, which remembers the string objects it has seen: a
    walk over dates asks about the same strings day after day, in new
    lists."""

    def __init__(self, ids):
        self.ids = np.asarray(ids, dtype=object)
        self.code = {oid: k for k, oid in enumerate(self.ids.tolist())}
        self.known = self.code.keys()
        self._lock = threading.Lock()
        self._memo = {}
        self.coder = _wide.id_coder(self.code)
        self._index = None  # (codes, Index of their ids) made last

    def __len__(self):
        return len(self.ids)

    def of(self, ids):
        """Codes of ``ids`` (-1 for an unknown id) as an int64 array."""
        get = self.code.get
        return np.array([get(i, -1) for i in ids], dtype=np.int64)

    def id_list(self, order_book_ids):
        """``order_book_ids`` (one id or a collection of ids) checked as
        :func:`brisol.validators.ensure_id_list` checks it (the same errors)
        and coded, as an :class:`IdList`."""
        single = isinstance(order_book_ids, str)
        if single:
            seq = (order_book_ids,)
        elif type(order_book_ids) in (list, tuple):
            seq = order_book_ids
        else:
            try:
                seq = tuple(order_book_ids)
            except TypeError:
                ensure_id_list(order_book_ids)  # raises what is wrong
                raise
        got = _wide.codes_of(self.coder, seq)
        if got is None:  # not every id is a str
            ensure_id_list(seq)
            raise AssertionError('ensure_id_list accepted what codes_of refused')
        return IdList(self, single, got[0], got[1], seq, got[2])

    def index(self, found, name, asked=None):
        """A new Index (object dtype) of the ids of the codes ``found``,
        named ``name``.  The ids of the codes asked about last are kept:
        Indexes share them (an Index never changes its values).  When the
        IdList ``asked`` gave just these ids, in this order, as plain
        strings, the Index holds the given strings (as fresh from the caller
        as they are)."""
        last = self._index
        if last is not None and np.array_equal(last[0], found):
            return last[1].rename(name)  # a new Index named here, whatever became of the last
        if asked is not None and asked.given is not None and np.array_equal(asked.codes, found):
            ids = _wide.object_array(asked.given)
        else:
            ids = np.take(self.ids, found)
        index = pd.Index(ids, dtype=object, copy=False, name=name)
        self._index = (found, index)
        return index

    def memo(self, key, make):
        """The value kept under ``key``, made by ``make()`` the first time."""
        got = self._memo.get(key)
        if got is None:
            value = make()
            with self._lock:
                got = self._memo.setdefault(key, value)
        return got


_NO_POSITIONS = np.zeros(0, dtype=np.int64)
_NO_POSITIONS.flags.writeable = False


class IdList:
    """An id list as a request gave it, checked and coded: ``single`` whether
    one id string was given, ``codes`` the code of each given id in the given
    order (duplicates included; -1 for an id the store does not know),
    ``unknown`` the positions of the unknown ids and ``unknown_ids`` those
    ids; ``given`` the list or tuple given when every id in it is a plain
    str (not of a subclass), else None.  Read only."""

    __slots__ = ('_table', 'codes', 'given', 'single', 'unknown', 'unknown_ids')

    def __init__(self, table, single, coded, n_unknown, given, plain):
        self.single, self.codes, self._table = single, coded, table
        self.given = given if plain else None
        coded.flags.writeable = False
        if n_unknown:
            self.unknown = np.flatnonzero(coded < 0)
            self.unknown_ids = [given[i] for i in self.unknown.tolist()]
        else:
            self.unknown, self.unknown_ids = _NO_POSITIONS, []

    @property
    def known(self):
        """The distinct known codes, ascending (ascending codes are ids in
        sorted order)."""
        marked = np.zeros(len(self._table) + 1, dtype=bool)  # the last one: code -1
        marked[self.codes] = True
        return np.flatnonzero(marked[:-1])

    def known_ids(self):
        """The distinct ids the store knows, in the given order, as a new list."""
        coded = self.codes[self.codes >= 0]
        first = np.sort(np.unique(coded, return_index=True)[1])
        return self._table.ids[coded[first]].tolist()

    @property
    def ids(self):
        """The distinct ids in the given order, as a new list (what
        ensure_id_list gives)."""
        given = self._table.ids[self.codes].tolist()
        for i, oid in zip(self.unknown.tolist(), self.unknown_ids):
            given[i] = oid
        return list(dict.fromkeys(given))


def codes():
    """Codes of the instruments (positions in the sorted instrument table)."""
    return _store.cached(
        ('codes',), lambda: Codes(instrument_table()['order_book_id'].to_numpy(dtype=object))
    )


def known(ids):
    """The given ids that the store knows, in the given order."""
    have = codes().known
    return [i for i in ids if i in have]


# ----------------------------------------------------------------------------
# rows of a table for a list of ids

# The one join of a table ``t`` with a list of ids: ``q.k`` is the position
# of the row's id in the list.  Parameters: the ids, their count.
_JOIN_IDS = (
    'JOIN (SELECT unnest(?::VARCHAR[]) AS oid, unnest(range(CAST(? AS BIGINT))) AS k) q '
    'ON t.order_book_id = q.oid'
)


def _id_args(ids):
    return [list(ids), len(ids)]


class Rows:
    """Rows keyed by (k, date), sorted by k then date (unless fetched
    unordered): ``k`` indexes the sorted id list ``ids``, ``d`` holds the
    dates (datetime64[ns]), ``cols`` maps a name to its value array; ``key``
    their (k, day) keys when known, ``day`` the one day of every row (a
    datetime64[ns]) when known."""

    day = None

    def __init__(self, ids, k, d, cols, key=None):
        self.ids, self.k, self.d, self.cols, self.key = ids, k, d, cols, key

    def __len__(self):
        return len(self.k)

    def take(self, mask):
        return Rows(
            self.ids, self.k[mask], self.d[mask], {n: v[mask] for n, v in self.cols.items()}
        )

    def index(self):
        """MultiIndex (order_book_id, date) built from codes (no string work)."""
        k = self.k
        if len(k) == 0:
            return pd.MultiIndex.from_arrays(
                [[], pd.DatetimeIndex([])], names=['order_book_id', 'date']
            )
        if self.day is not None:  # one day: each id once, ascending
            return pd.MultiIndex(
                levels=[
                    pd.Index(np.take(self.ids, k), dtype=object, copy=False),
                    pd.DatetimeIndex(np.array([self.day])).as_unit('ns'),
                ],
                codes=[np.arange(len(k)), np.zeros(len(k), dtype=np.int64)],
                names=['order_book_id', 'date'],
                verify_integrity=False,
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
        """A frame of the float columns ``names`` (distinct), one block in
        which each column is contiguous (as pandas lays out a frame built
        from a dict of columns)."""
        values = np.empty((len(names), len(self.k)))
        for j, n in enumerate(names):
            values[j] = self.cols[n]
        return pd.DataFrame(values.T, index=self.index(), columns=pd.Index(names), copy=False)


def _floats(v):
    """A fetched numeric column as a plain array (NULL -> NaN; single
    precision kept: it widens exactly when the values are handed out)."""
    if np.ma.isMaskedArray(v):
        return np.ma.filled(v.astype(np.result_type(v.dtype, np.float32)), np.nan)
    return np.asarray(v)


def fetch(
    table,
    ids,
    start,
    end,
    cols,
    date_col='date',
    extra_where='',
    params=(),
    ordered=True,
    then_by='',
):
    """Rows of ``table`` for the sorted distinct ``ids`` with date_col between
    start and end.  ``cols``: SQL expressions over names from the catalogue.
    ``ordered``: sorted by id and date, then by the SQL ``then_by`` when
    given (a total order for tables keyed by more than id and date);
    ``ordered=False``: the rows in any order (no sort, read as Arrow), for
    callers that only look rows up by key."""
    sel = ''.join(', %s' % c for c in cols)
    sql = 'SELECT q.k AS k, t.%s AS d%s FROM %s t %s WHERE t.%s BETWEEN ? AND ?%s' % (
        date_col,
        sel,
        table,
        _JOIN_IDS,
        date_col,
        extra_where,
    )
    args = _id_args(ids) + [start.date(), end.date()] + list(params)
    if ordered:
        res = _store.query_numpy(
            sql + ' ORDER BY k, d' + (', t.%s' % then_by if then_by else ''), args
        )
    else:
        answer = _store.query_arrow(sql, args)
        res = {n: answer.column(n).to_numpy() for n in answer.column_names}
    k = np.asarray(res.pop('k'), dtype=np.int64)
    d = np.asarray(res.pop('d')).astype('datetime64[ns]')
    return Rows(ids, k, d, {name: _floats(v) for name, v in res.items()})


def price_request(order_book_ids, start_date, end_date, fields, adjust_type, market):
    """The checked arguments of a read of daily bars (get_price and its wide
    forms), as (names, one_name, ids, one_id, start, end): the field names
    and whether one name was given, the ids and whether one id was given,
    the range (:func:`default_range`).  ValueError for an unknown market,
    adjust_type or field."""
    ensure_market(market)
    if adjust_type not in catalog.ADJUST_TYPES:
        raise ValueError(
            'unknown adjust_type %r, expected one of %s' % (adjust_type, list(catalog.ADJUST_TYPES))
        )
    names, one_name = ensure_fields(fields, catalog.PRICE_FIELDS)
    ids, one_id = ensure_id_list(order_book_ids)
    start, end = default_range(start_date, end_date)
    return names, one_name, ids, one_id, start, end


def price_columns(names, adjust_type):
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
# whole-market rows (the wide reads), on the caller's cursor


def bar_runs(cur):
    """The bars' row ids by instrument, on the cursor ``cur``: {oid, lo, hi,
    n} arrays (the rows of instrument oid lie between row ids lo and hi - 1,
    n of them), by ascending lo; DuckDB's error for a table without row
    ids."""
    return cur.sql(
        'SELECT order_book_id AS oid, min(rowid) AS lo, max(rowid) + 1 AS hi, '
        'count(*) AS n FROM bars GROUP BY order_book_id ORDER BY lo'
    ).fetchnumpy()


def wide_rows(cur, table, start, end, cols, ids=None):
    """The rows of ``table`` from start to end on the cursor ``cur``, as an
    Arrow table in any order: a first column, the date (``d``), then the SQL
    expressions ``cols``.  The first column is the position of the row's id
    in ``ids`` (int32; the rows of other ids left out), or with ids None the
    row id (int64; every row)."""
    sel = ''.join(', %s' % c for c in cols)
    day_range = [start.date(), end.date()]
    if ids is None:
        sql = 'SELECT t.rowid AS r, t.date AS d%s FROM %s t WHERE t.date BETWEEN ? AND ?'
        return _store.arrow_answer(cur, sql % (sel, table), day_range)
    sql = (
        'SELECT CAST(q.k AS INTEGER) AS k, t.date AS d%s FROM %s t %s WHERE t.date BETWEEN ? AND ?'
    )
    return _store.arrow_answer(cur, sql % (sel, table, _JOIN_IDS), _id_args(ids) + day_range)


# ----------------------------------------------------------------------------
# indexes


def index_market(order_book_id):
    """The market of the index ``order_book_id``, or None for an id that is no index."""

    def make():
        table = instrument_table()
        table = table[table['type'] == 'INDX']
        return dict(zip(table['order_book_id'].tolist(), table['market'].tolist()))

    return _store.cached(('index markets',), make).get(order_book_id)


def index_record_days(index_id):
    """The day numbers on which the membership of ``index_id`` was recorded, ascending."""
    res = _store.query_numpy(
        'SELECT DISTINCT date AS d FROM index_members WHERE index_id = ? ORDER BY d', [index_id]
    )
    return day_numbers(res['d'])


def index_records(index_id, start, end, in_force=True):
    """Member records of ``index_id`` dated up to ``end`` and from ``start``
    on, or with ``in_force`` from the record in force at ``start`` on: a
    frame of date (datetime64[ns]), order_book_id (object) and weight,
    sorted by date and id."""
    if in_force:
        since = (
            'coalesce((SELECT max(date) FROM index_members WHERE index_id = ? AND date <= ?), '
            "DATE '1900-01-01')"
        )
        args = [index_id, end.date(), index_id, start.date()]
    else:
        since, args = '?', [index_id, end.date(), start.date()]
    df = _store.query_df(
        'SELECT date, order_book_id, weight FROM index_members WHERE index_id = ? '
        'AND date <= ? AND date >= %s ORDER BY date, order_book_id' % since,
        args,
    )
    df['date'] = df['date'].astype('datetime64[ns]')
    df['order_book_id'] = df['order_book_id'].astype(object)
    return df


def daily_members(index_id, start, end):
    """(trading days, record date of each day, records) or None."""
    mkt = index_market(index_id)
    if mkt is None:
        return None
    recs = index_records(index_id, start, end)
    if recs.empty:
        return None
    cal = calendar(mkt)
    days = cal[(cal >= start) & (cal <= min(end, data_end() or end))]
    rec_dates = pd.DatetimeIndex(recs['date'].unique())
    pos = rec_dates.searchsorted(days, side='right') - 1
    days, pos = days[pos >= 0], pos[pos >= 0]
    if len(days) == 0:
        return None
    return days, rec_dates[pos], recs


# ----------------------------------------------------------------------------
# industries, ST and suspended days

INDUSTRY_COLUMNS = (
    'first_industry_code',
    'first_industry_name',
    'second_industry_code',
    'second_industry_name',
)


def industry_table(source, market, versions=None):
    """The classification rows of ``source`` in ``market`` (of the editions
    ``versions`` only, when given) as an Arrow table of order_book_id,
    start_date, version, the INDUSTRY_COLUMNS and index_name, sorted by id,
    start_date and version."""
    sql = (
        'SELECT order_book_id, start_date, version, %s, index_name FROM industries '
        'WHERE source = ? AND market = ?' % ', '.join(INDUSTRY_COLUMNS)
    )
    args = [source, market]
    if versions is not None:
        sql += ' AND version IN (SELECT unnest(?::INTEGER[]))'
        args.append(list(versions))
    return _store.query_arrow(sql + ' ORDER BY order_book_id, start_date, version', args)


def day_lists(table):
    """The days of st_days or suspended_days (``table``) by id: an Arrow
    table of oid and d (the list of its days)."""
    return _store.query_arrow(
        'SELECT order_book_id AS oid, list(date) AS d FROM %s GROUP BY order_book_id' % table
    )


# ----------------------------------------------------------------------------
# the private factor write


def write_private_factor(name, long):
    """Replace the values of the private factor ``name`` by the rows of the
    frame ``long`` (name, order_book_id, date, value), in one transaction."""
    with _store.writer() as con:
        con.execute('DELETE FROM private_factors WHERE name = ?', [name])
        con.register('_incoming', long)
        try:
            con.execute(
                'INSERT INTO private_factors SELECT name, order_book_id, '
                'CAST(date AS DATE), value FROM _incoming'
            )
        finally:
            # (refused in a transaction a failed insert aborted, whose error
            # is the one to raise; the view ends with the connection anyway)
            with contextlib.suppress(duckdb.Error):
                con.unregister('_incoming')
