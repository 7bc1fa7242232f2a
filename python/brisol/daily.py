"""Answers about one day for thousands of ids, without a scan of the store per call.

A factor test walks its dates one by one and asks, on each, about the whole
market: the industries, the ST and suspended stocks, the market caps, the
style exposures, an index's members.  The large tables are stored id by id,
so a question about one day touches every block of the table; asked 1,250
times it costs more than the analysis itself.  This module keeps what those
questions need in a form that answers them by array look-ups:

- :class:`Codes`: the instrument ids of the store, sorted, an id's code being
  its position (ascending codes are ids in sorted order).  One Codes object
  exists per store generation (the client keeps it with
  :func:`brisol.store.cached`) and it holds every cache below that speaks in
  codes, so the codes of a cache are always those of the object asked;
- the small tables read whole: industry changes, shares, statements (and,
  keyed by their own ids, the ST and suspended days and the dates of index
  memberships);
- the large tables (bars, style exposures) read a span of days at a time:
  the first day asked of a table is read alone, later misses read the aligned
  span of ``SPAN_DAYS`` calendar days holding the day (a walk over the dates
  then pays one scan of the table per span); the last ``KEEP_SPANS`` spans of
  each table are kept.

Ids given by callers never reach SQL: they are matched against the codes in
Python.  The store's own id list joins the tables as one list parameter when a
cache is built.  Table and column names come from the catalogue.  Every
function may be called from several threads at once: caches are built outside
the locks and published under them, and are not changed once published (the
statements gain columns, each read once and checked to line up with the rows).

Day numbers are days since 1970-01-01 (numpy ``datetime64[D]`` as int64).
"""

import threading
from collections import OrderedDict

import numpy as np
import pandas as pd

from . import store as _store

SPAN_DAYS = 128  # calendar days read at once from a large table (~90 trading days)
KEEP_SPANS = 2  # spans kept per large table

# A (code, day) key is code * KEY + day + KEY0: 0 <= day + KEY0 < KEY for every
# date pandas holds (1677-2262), so keys sort as (code, day) pairs.
KEY = np.int64(1_000_000)
KEY0 = np.int64(500_000)

# Joins a table ``t`` to the codes ``i.code``; parameters: the ids, their count.
_JOIN_CODES = (
    'JOIN (SELECT unnest(?::VARCHAR[]) AS oid, unnest(range(CAST(? AS BIGINT))) '
    'AS code) i ON t.order_book_id = i.oid'
)

# Fundamentals count from this date on (as in the reads over a window).
_FUNDAMENTALS_FROM = '1900-01-01'


def day_number(ts):
    """Day number of a Timestamp / date."""
    return int(np.datetime64(pd.Timestamp(ts).date(), 'D').astype(np.int64))


def _day_numbers(values):
    return np.asarray(values).astype('datetime64[D]').astype(np.int64)


def _as_ns(days):
    return days.astype('datetime64[D]').astype('datetime64[ns]')


def _date_of(day):
    return np.datetime64(int(day), 'D').astype(object)


def _floats(v):
    """A fetched numeric column as a plain array (NULL -> NaN; single
    precision kept: it widens exactly when the values are handed out)."""
    if np.ma.isMaskedArray(v):
        return np.ma.filled(v.astype(np.result_type(v.dtype, np.float32)), np.nan)
    return np.asarray(v)


def _keys(codes, days):
    return codes.astype(np.int64) * KEY + (days + KEY0)


def _query(cur, sql, params=()):
    return cur.execute(sql, list(params)).fetchnumpy()


# ----------------------------------------------------------------------------
# instrument codes


class Codes:
    """The store's instrument ids, sorted, and the code (position) of each;
    holder of the caches that speak in these codes."""

    def __init__(self, ids):
        self.ids = np.asarray(ids, dtype=object)
        self.code = {oid: k for k, oid in enumerate(self.ids.tolist())}
        self.known = self.code.keys()
        self._lock = threading.Lock()
        self._memo = {}

    def __len__(self):
        return len(self.ids)

    def of(self, ids):
        """Codes of ``ids`` (-1 for an unknown id) as an int64 array."""
        get = self.code.get
        return np.array([get(i, -1) for i in ids], dtype=np.int64)

    def join_params(self):
        return [self.ids.tolist(), len(self.ids)]

    def memo(self, key, make):
        """The value kept under ``key``, made by ``make()`` the first time."""
        got = self._memo.get(key)
        if got is None:
            value = make()
            with self._lock:
                got = self._memo.setdefault(key, value)
        return got


# ----------------------------------------------------------------------------
# large tables, a span of days at a time


class _Span:
    """Rows of days lo..hi (day numbers, both included) of a table: ``row[day
    - lo, code]`` is the row of (code, day) in the value arrays, or -1."""

    def __init__(self, lo, hi, cols, row, values):
        self.lo, self.hi, self.cols, self.row, self.values = lo, hi, frozenset(cols), row, values

    def holds(self, day, cols):
        return self.lo <= day <= self.hi and self.cols.issuperset(cols)


class _Spans:
    """The spans read of one table, most recently used last."""

    def __init__(self):
        self.lock = threading.Lock()
        self.spans = OrderedDict()  # (lo, hi) -> _Span
        self.misses = 0

    def find(self, day, cols):
        """(the span holding ``day`` with ``cols``, None, None), or (None,
        (lo, hi) of the span to read, its columns)."""
        with self.lock:
            for key, span in reversed(self.spans.items()):
                if span.holds(day, cols):
                    self.spans.move_to_end(key)
                    return span, None, None
            first = self.misses == 0
            self.misses += 1
            if first:
                lo = hi = day
            else:
                lo = day // SPAN_DAYS * SPAN_DAYS
                hi = lo + SPAN_DAYS - 1
            # a span read again for more columns keeps the ones it had
            wanted = set(cols)
            for span in self.spans.values():
                if span.lo == lo and span.hi == hi:
                    wanted |= span.cols
            return None, (lo, hi), sorted(wanted)

    def put(self, span):
        with self.lock:
            self.spans[(span.lo, span.hi)] = span
            self.spans.move_to_end((span.lo, span.hi))
            while len(self.spans) > KEEP_SPANS:
                self.spans.popitem(last=False)


def _read_span(codes, table, lo, hi, cols):
    sql = 'SELECT i.code AS code, t.date AS d%s FROM %s t %s WHERE t.date BETWEEN ? AND ?' % (
        ''.join(', t.%s AS %s' % (c, c) for c in cols),
        table,
        _JOIN_CODES,
    )
    res = _store.query_numpy(sql, codes.join_params() + [_date_of(lo), _date_of(hi)])
    code = np.asarray(res.pop('code'), dtype=np.int64)
    day = _day_numbers(res.pop('d'))
    row = np.full((hi - lo + 1, len(codes)), -1, dtype=np.int64 if len(code) >= 2**31 else np.int32)
    row[day - lo, code] = np.arange(len(code))
    return _Span(lo, hi, cols, row, {c: _floats(res[c]) for c in cols})


def rows_on_day(codes, table, cols, day, asked):
    """Rows of ``table`` on ``day`` for the ascending known codes ``asked``:
    (positions in ``asked`` that have a row, {column: float64 values of those
    rows}).  ``table`` and ``cols`` are names from the catalogue."""
    spans = codes.memo(('spans', table), _Spans)
    span, bounds, wanted = spans.find(day, cols)
    if span is None:
        span = _read_span(codes, table, bounds[0], bounds[1], wanted)
        spans.put(span)
    r = span.row[day - span.lo][asked]
    have = np.flatnonzero(r >= 0)
    r = r[have]
    return have, {c: np.asarray(span.values[c][r], dtype=float) for c in cols}


# ----------------------------------------------------------------------------
# industries

INDUSTRY_COLUMNS = (
    'first_industry_code',
    'first_industry_name',
    'second_industry_code',
    'second_industry_name',
)


class _Industries:
    """Classification changes of one (source, version, market), sorted by
    (code, start_date); text columns as object arrays."""

    def __init__(self, codes, source, version, market):
        df = _store.query_df(
            'SELECT i.code AS code, t.start_date AS start_date, %s FROM industries t %s '
            'WHERE t.source = ? AND t.version = ? AND t.market = ? ORDER BY code, start_date'
            % (', '.join('t.%s AS %s' % (c, c) for c in INDUSTRY_COLUMNS), _JOIN_CODES),
            codes.join_params() + [source, version, market],
        )
        self.code = df['code'].to_numpy(dtype=np.int64)
        self.key = _keys(self.code, _day_numbers(df['start_date'].to_numpy()))
        self.text = {c: df[c].astype(object).to_numpy() for c in INDUSTRY_COLUMNS}


def industries_on_day(codes, source, version, market, day, asked):
    """For the ascending known codes ``asked``: (positions in ``asked`` with a
    classification started on or before ``day``, {column: object values})."""
    ind = codes.memo(
        ('industries', source, version, market), lambda: _Industries(codes, source, version, market)
    )
    at = np.searchsorted(ind.key, _keys(asked, np.int64(day)), side='right') - 1
    ok = at >= 0
    ok[ok] = ind.code[at[ok]] == asked[ok]
    have = np.flatnonzero(ok)
    at = at[have]
    return have, {c: v[at] for c, v in ind.text.items()}


# ----------------------------------------------------------------------------
# shares and statements (as of a day)


class Rows:
    """Rows sorted by (code, day) with float columns, as the client's row sets
    hold them: ``k`` codes, ``d`` datetime64[ns] days; ``key`` their (code,
    day) keys when known."""

    def __init__(self, k, d, cols, key=None):
        self.k, self.d, self.cols, self.key = k, d, cols, key

    def __len__(self):
        return len(self.k)


def shares(codes):
    """The share counts of the instruments from 1900 on, sorted by (code, date)."""

    def make():
        res = _store.query_numpy(
            'SELECT i.code AS code, t.date AS d, t.total_shares AS total_shares, '
            't.a_shares AS a_shares, t.circulating_a_shares AS circulating_a_shares '
            "FROM shares t %s WHERE t.date >= DATE '%s' ORDER BY code, d"
            % (_JOIN_CODES, _FUNDAMENTALS_FROM),
            codes.join_params(),
        )
        code = np.asarray(res.pop('code'), dtype=np.int64)
        day = _day_numbers(res.pop('d'))
        return Rows(code, _as_ns(day), {c: _floats(v) for c, v in res.items()}, _keys(code, day))

    return codes.memo('shares', make)


class _Statements:
    """The statements announced from 1900 on that count on some day, sorted by
    (code, announce_date, quarter_end): a report of an older period announced
    later never counts, and of the reports announced on one day the one of the
    latest period counts.  Columns are read when first asked."""

    _FROM = (
        "FROM statements t %s WHERE t.announce_date >= DATE '%s' "
        'ORDER BY i.code, t.announce_date, t.quarter_end' % (_JOIN_CODES, _FUNDAMENTALS_FROM)
    )

    def __init__(self, codes):
        self.codes = codes
        res = _store.query_numpy(
            'SELECT i.code AS code, t.announce_date AS d, epoch(t.quarter_end) AS qe ' + self._FROM,
            codes.join_params(),
        )
        code = np.asarray(res['code'], dtype=np.int64)
        day = _day_numbers(res['d'])
        qe = np.asarray(res['qe'])
        keep = qe >= pd.Series(qe).groupby(code).cummax().to_numpy()
        key = _keys(code, day)
        keep &= np.r_[key[1:] != key[:-1], True]
        # the rows' order is fixed by the store's key (id, quarter_end,
        # announce_date), so columns read later line up with these rows
        self.keep = np.flatnonzero(keep)
        self.n = len(code)
        self.code, self.d, self.key = code[self.keep], _as_ns(day[self.keep]), key[self.keep]
        self.lock = threading.Lock()
        self.values = {}

    def rows(self, names):
        """The kept rows with the columns ``names`` (names from the catalogue)."""
        missing = [n for n in names if n not in self.values]
        if missing:
            res = _store.query_numpy(
                'SELECT %s ' % ', '.join('t.%s' % n for n in missing) + self._FROM,
                self.codes.join_params(),
            )
            if len(res[missing[0]]) != self.n:
                raise RuntimeError('brisol: the statements changed while being read')
            got = {n: _floats(res[n])[self.keep] for n in missing}
            with self.lock:
                for n, v in got.items():
                    self.values.setdefault(n, v)
        return Rows(self.code, self.d, {n: self.values[n] for n in names}, self.key)


def statements(codes, names):
    return codes.memo('statements', lambda: _Statements(codes)).rows(names)


# ----------------------------------------------------------------------------
# ST and suspended days (keyed by their own ids)


class _DaySets:
    """Rows of st_days / suspended_days sorted by (day, id): ``ids[code]`` the
    id of each row, ``ymd`` its day as yyyymmdd."""

    def __init__(self, table):
        with _store.reading() as cur:  # both reads from one state of the store
            self.ids = np.asarray(
                _query(cur, 'SELECT DISTINCT order_book_id AS oid FROM %s ORDER BY oid' % table)[
                    'oid'
                ],
                dtype=object,
            )
            res = _query(
                cur,
                'SELECT o.code AS code, t.date AS d FROM %s t JOIN (SELECT order_book_id, '
                'row_number() OVER (ORDER BY order_book_id) - 1 AS code FROM '
                '(SELECT DISTINCT order_book_id FROM %s)) o ON t.order_book_id = o.order_book_id '
                'ORDER BY d, code' % (table, table),
            )
        self.code = np.asarray(res['code'], dtype=np.int64)
        dates = np.asarray(res['d']).astype('datetime64[D]')
        self.day = dates.astype(np.int64)
        months = dates.astype('datetime64[M]')
        self.ymd = (
            (dates.astype('datetime64[Y]').astype(np.int64) + 1970) * 10000
            + (months.astype(np.int64) % 12 + 1) * 100
            + (dates - months).astype(np.int64)
            + 1
        )


def days_by_id(table, ids, start, end):
    """{id: [yyyymmdd, ...]} with every id of the distinct ``ids``: its days of
    ``table`` (st_days or suspended_days) from start to end, ascending."""
    sets = _store.cached(('daily', 'days', table), lambda: _DaySets(table))
    lo = int(np.searchsorted(sets.day, day_number(start), side='left'))
    hi = int(np.searchsorted(sets.day, day_number(end), side='right'))
    out = {i: [] for i in ids}
    if hi > lo:
        for oid, ymd in zip(sets.ids[sets.code[lo:hi]].tolist(), sets.ymd[lo:hi].tolist()):
            days = out.get(oid)
            if days is not None:
                days.append(ymd)
    return out


# ----------------------------------------------------------------------------
# index members


class _IndexDays:
    """The dates on which an index's membership was recorded, and the member
    lists last read."""

    KEEP = 8

    def __init__(self, index_id):
        self.index_id = index_id
        res = _store.query_numpy(
            'SELECT DISTINCT date AS d FROM index_members WHERE index_id = ? ORDER BY d', [index_id]
        )
        self.days = _day_numbers(res['d'])
        self.lock = threading.Lock()
        self.lists = OrderedDict()

    def records(self, day):
        at = int(np.searchsorted(self.days, day, side='right')) - 1
        if at < 0:
            return None
        rec = int(self.days[at])
        with self.lock:
            df = self.lists.get(rec)
            if df is not None:
                self.lists.move_to_end(rec)
                return df
        df = _store.query_df(
            'SELECT date, order_book_id, weight FROM index_members '
            'WHERE index_id = ? AND date = ? ORDER BY date, order_book_id',
            [self.index_id, _date_of(rec)],
        )
        df['date'] = df['date'].astype('datetime64[ns]')
        df['order_book_id'] = df['order_book_id'].astype(object)
        with self.lock:
            self.lists[rec] = df
            while len(self.lists) > self.KEEP:
                self.lists.popitem(last=False)
        return df


def index_records_on(index_id, day):
    """The member records of ``index_id`` in force on ``day`` (a frame of date,
    order_book_id, weight, sorted by id; shared, to be read only), or None
    before its first record."""
    got = _store.cached(('daily', 'index', index_id), lambda: _IndexDays(index_id))
    return got.records(day)
