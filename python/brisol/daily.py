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
  codes, so the codes of a cache are always those of the object asked.  The
  ids a request gives are coded once per request (:meth:`Codes.id_list`) by
  the compiled helper, which remembers the string objects it has seen: a
  walk asks about the same strings day after day, in new lists;
- the small tables read whole: industry changes (with the rows in force of
  the last periods between two changes, the next period's made from the one
  before by the changes in between), shares, statements, the ST and
  suspended days (sorted by day: the flags of a day are one pass over its
  rows) and the dates of index memberships;
- the large tables (bars, style exposures) read a span of days at a time:
  the first day asked of a table is read alone, later misses read the aligned
  span of ``SPAN_DAYS`` calendar days holding the day (a walk over the dates
  then pays one scan of the table per span); the last ``KEEP_SPANS`` spans of
  each table are kept.

Answers are built from numpy arrays with as little pandas work as the answer
allows (one block per frame, the Index of the ids asked about last shared by
the next frame of the same ids).  The ST and suspended days answer with a
:class:`DaysById`, a mapping that tells whether each id asked has a day
without building itself.

Ids given by callers never reach SQL: they are matched against the codes.
The store's own id list joins the tables as one list parameter when a cache
is built.  Table and column names come from the catalogue.  Every function may
be called from several threads at once: caches are built outside the locks
and published under them, and are not changed once published (the statements
gain columns, each read once and checked to line up with the rows).

Day numbers are days since 1970-01-01 (numpy ``datetime64[D]`` as int64).
"""

import threading
from collections import OrderedDict, UserDict

import numpy as np
import pandas as pd
import pyarrow as pa

from . import _wide
from . import store as _store
from .validators import ensure_id_list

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


_NS_PER_DAY = 86_400_000_000_000


def day_number(ts):
    """Day number of a Timestamp / date."""
    if type(ts) is pd.Timestamp and ts.tzinfo is None:
        return ts.value // _NS_PER_DAY  # the day holding that instant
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


def _arrow_day_numbers(dates):
    """Day numbers (int64) of an Arrow array of dates without nulls."""
    return dates.cast(pa.date32()).view(pa.int32()).to_numpy().astype(np.int64)


def _texts_of_column(column, rows):
    """The rows ``rows`` of an Arrow text column as an object array of str,
    equal texts one object, nulls as a pandas frame read from the store gives
    them: NaN, or None when every value is null."""
    one = {}
    texts = column.to_pylist()
    out = np.array([t if t is None else one.setdefault(t, t) for t in texts], dtype=object)[rows]
    if one and len(rows):
        nulls = out == None  # noqa: E711 (element-wise)
        if not nulls.all():
            out[nulls] = np.nan
    return out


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
        and coded, as an :class:`IdList`.  The codes come from a coder that
        remembers the string objects it has seen (a walk over dates asks
        about the same strings day after day, in new lists)."""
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
        answer = _store.query_arrow(
            'SELECT order_book_id, start_date, %s FROM industries '
            'WHERE source = ? AND version = ? AND market = ?' % ', '.join(INDUSTRY_COLUMNS),
            [source, version, market],
        )
        code = codes.of(answer.column(0).to_pylist())
        keep = np.flatnonzero(code >= 0)  # the instruments' own classifications
        code = code[keep]
        starts = _arrow_day_numbers(answer.column(1).combine_chunks())[keep]
        order = np.lexsort((starts, code))
        self.code, starts = code[order], starts[order]
        self.key = _keys(self.code, starts)
        rows = keep[order]
        self.text = {c: _texts_of_column(answer.column(c), rows) for c in INDUSTRY_COLUMNS}
        self.n_codes = len(codes)
        # the days on which some classification changes: between two of them
        # every instrument's row in force stays the same
        self.changes = np.unique(starts)
        # the rows in the order they start (a code's rows in their order):
        # the rows in force in the period after changes[p - 1] are the last
        # of each code among the first `started[p]`
        self.by_start = np.argsort(starts, kind='stable')
        self.started = np.r_[0, np.searchsorted(starts[self.by_start], self.changes, side='right')]
        self.lock = threading.Lock()
        self.periods = OrderedDict()  # index of a period between changes -> rows in force
        self.last = None  # (period, rows in force) made last
        self.columns = {}  # tuple of column names -> rows x columns object array

    def rows_in_force(self, day):
        """The row in force on ``day`` of every code (-1 where none is), as
        an array indexed by code.  A walk forward over the days updates the
        rows of the period before with the changes in between."""
        period = int(np.searchsorted(self.changes, day, side='right'))
        with self.lock:
            at = self.periods.get(period)
            if at is not None:
                self.periods.move_to_end(period)
                return at
            last = self.last
        lo, hi = (int(self.started[last[0]]), int(self.started[period])) if last else (0, -1)
        if last is not None and last[0] < period and hi - lo <= _CHANGES_APPLIED:
            at = last[1].copy()
            changed = self.by_start[lo:hi]
            for c, r in zip(self.code[changed].tolist(), changed.tolist()):
                at[c] = r
        else:
            every = np.arange(self.n_codes, dtype=np.int64)
            at = np.searchsorted(self.key, _keys(every, np.int64(day)), side='right') - 1
            ok = at >= 0
            ok[ok] = self.code[at[ok]] == every[ok]
            at[~ok] = -1
        at.flags.writeable = False
        with self.lock:
            self.periods[period] = at
            while len(self.periods) > KEEP_PERIODS:
                self.periods.popitem(last=False)
            self.last = (period, at)
        return at

    def table(self, cols):
        """The text columns ``cols`` side by side (rows x columns, object)."""
        got = self.columns.get(cols)
        if got is None:
            got = np.empty((len(self.code), len(cols)), dtype=object)
            for j, c in enumerate(cols):
                got[:, j] = self.text[c]
            got.flags.writeable = False
            with self.lock:
                got = self.columns.setdefault(cols, got)
        return got


KEEP_PERIODS = 4  # periods between classification changes kept per classification
_CHANGES_APPLIED = 256  # at most so many changes applied to the rows of an earlier period


def _industries(codes, source, version, market):
    return codes.memo(
        ('industries', source, version, market), lambda: _Industries(codes, source, version, market)
    )


def industry_rows_on_day(codes, source, version, market, day, asked, cols, listing):
    """For the codes ``asked`` (in any order, repeated, -1 for ids the store
    lacks): (the distinct codes, ascending, with a classification started on
    or before ``day`` and listed on the day, their text columns ``cols`` as
    one new rows x columns object array).  ``listing``: (listing day, first
    day no longer listed, the day), all yyyymmdd integers, the first two by
    code."""
    ind = _industries(codes, source, version, market)
    found, rows = _wide.in_force(asked, ind.rows_in_force(day), *listing)
    return found, np.take(ind.table(tuple(cols)), rows, axis=0)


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
    """Rows of st_days / suspended_days sorted by day (the rows of one day in
    any order): ``code`` the instrument code of each row (an id the
    instruments lack has a code from len(codes) on, given by ``extra``),
    ``day`` its day number; ``ids`` the id of each code."""

    def __init__(self, table, codes):
        answer = _store.query_arrow(
            'SELECT order_book_id AS oid, list(date) AS d FROM %s GROUP BY order_book_id' % table
        )
        names = answer.column(0).to_pylist()
        lists = answer.column(1).combine_chunks()
        at = codes.of(names)
        self.extra = {}
        for j in np.flatnonzero(at < 0).tolist():  # ids the instruments lack, numbered after theirs
            self.extra[names[j]] = at[j] = len(codes) + len(self.extra)
        self.ids = np.concatenate([codes.ids, np.array(list(self.extra), dtype=object)])
        code = np.repeat(at, np.diff(lists.offsets.to_numpy()))
        day = _arrow_day_numbers(lists.flatten())
        first = int(day.min()) if len(day) else 0
        if len(day) and int(day.max()) - first < 2**16:
            order = np.argsort((day - first).astype(np.uint16), kind='stable')  # a radix sort
        else:
            order = np.argsort(day, kind='stable')
        self.code, self.day = code[order], np.ascontiguousarray(day[order])

    def rows(self, start, end):
        """The rows lo:hi of the days start..end (Timestamps)."""
        lo = int(np.searchsorted(self.day, day_number(start), side='left'))
        hi = int(np.searchsorted(self.day, day_number(end), side='right'))
        return lo, hi

    def by_id(self, ids, start, end):
        """{id: [yyyymmdd, ...]} with every id of the distinct ``ids``: its
        days from start to end, ascending."""
        lo, hi = self.rows(start, end)
        out = {i: [] for i in ids}
        if hi > lo:
            dates = self.day[lo:hi].astype('datetime64[D]')
            months = dates.astype('datetime64[M]')
            numbers = (
                (dates.astype('datetime64[Y]').astype(np.int64) + 1970) * 10000
                + (months.astype(np.int64) % 12 + 1) * 100
                + (dates - months).astype(np.int64)
                + 1
            )
            for oid, ymd in zip(self.ids[self.code[lo:hi]].tolist(), numbers.tolist()):
                days = out.get(oid)
                if days is not None:
                    days.append(ymd)
        return out

    def flags(self, id_list, start, end):
        """For each given id of ``id_list`` (an IdList): whether it has a day
        from start to end."""
        at = id_list.codes
        if self.extra and len(id_list.unknown):  # ids the instruments lack may have rows here
            at = at.copy()
            get = self.extra.get
            at[id_list.unknown] = [get(oid, -1) for oid in id_list.unknown_ids]
        return _wide.day_flags(
            self.day, self.code, len(self.ids), day_number(start), day_number(end), at
        )


def _day_sets(codes, table):
    return codes.memo(('days', table), lambda: _DaySets(table, codes))


_BUILDING = threading.Lock()  # publishes the mapping of a DaysById


class DaysById(UserDict):
    """The answer of ``get_st_days`` / ``get_suspended_days``: {id: [yyyymmdd,
    ...]} with every id asked (an empty list for an id without days), in the
    order asked, each id once; a mutable mapping equal to that dict, built
    when it is first read.  :meth:`flags_for` answers whether each id asked
    has a day without building it."""

    def __init__(self, codes, table, order_book_ids, id_list, start, end):
        self._sets = _day_sets(codes, table)
        self._given = order_book_ids
        self._id_list = id_list
        self._start, self._end = start, end
        self._flags = self._sets.flags(id_list, start, end)
        self._data = None

    @property
    def data(self):
        data = self._data
        if data is None:
            data = self._sets.by_id(self._id_list.ids, self._start, self._end)
            with _BUILDING:
                if self._data is None:
                    self._data = data
                data = self._data
        return data

    @data.setter
    def data(self, value):
        self._data = value

    def flags_for(self, order_book_ids):
        """For the very list (or tuple) object this answer was asked about: a
        new boolean array, one entry per id in its order (duplicates
        repeated), True where the id has a day; None for any other object."""
        if order_book_ids is not self._given or type(order_book_ids) not in (list, tuple):
            return None
        return self._flags.copy()

    def __reduce__(self):
        return dict, (dict(self.data),)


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
