"""Answers about one day for thousands of ids, without a scan of the store per call.

A factor test walks its dates one by one and asks, on each, about the whole
market: the industries, the ST and suspended stocks, the market caps, the
style exposures, an index's members.  The large tables are stored id by id,
so a question about one day touches every block of the table; asked 1,250
times it costs more than the analysis itself.  This module keeps what those
questions need in a form that answers them by array look-ups, in the codes
of the store's instruments (:class:`brisol.query.Codes`: one object per
store generation, which holds every cache below, so the codes of a cache
are always those of the object asked):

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

Every read of the store goes through :mod:`brisol.query`: ids given by
callers never reach SQL (they are matched against the codes), the store's
own id list is the one list parameter when a cache is built.  Every
function may be called from several threads at once: caches are built
outside the locks and published under them, and are not changed once
published (the statements gain columns, each read once and checked to line
up with the rows).

Day numbers are days since 1970-01-01 (numpy ``datetime64[D]`` as int64).
"""

import threading
from collections import OrderedDict, UserDict

import numpy as np
import pandas as pd
import pyarrow as pa

from . import _wide, query
from . import store as _store
from .query import EPOCH, FOREVER, INDUSTRY_COLUMNS, Rows, day_number, day_numbers, keys
from .validators import yyyymmdd

SPAN_DAYS = 128  # calendar days read at once from a large table (~90 trading days)
KEEP_SPANS = 2  # spans kept per large table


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
    rows = query.fetch(
        table,
        codes.ids.tolist(),
        pd.Timestamp(query.date_of(lo)),
        pd.Timestamp(query.date_of(hi)),
        cols,
        ordered=False,
    )
    day = day_numbers(rows.d)
    row = np.full((hi - lo + 1, len(codes)), -1, dtype=np.int64 if len(day) >= 2**31 else np.int32)
    row[day - lo, rows.k] = np.arange(len(day))
    return _Span(lo, hi, cols, row, rows.cols)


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


def on_day(table, cols, asked, day, codes):
    """Rows of ``table`` on ``day`` for the ascending known codes ``asked``
    (of ``codes``), as :func:`brisol.query.fetch` gives them for the ids of
    those codes (columns as float64; ``ids`` an object array)."""
    k, values = rows_on_day(codes, table, cols, day_number(day), asked)
    on = np.datetime64(day.value, 'ns')
    rows = Rows(np.take(codes.ids, asked), k, np.full(len(k), on), values)
    rows.day = on
    return rows


# ----------------------------------------------------------------------------
# industries


class _Industries:
    """Classification changes of one (source, version, market), sorted by
    (code, start_date); text columns as object arrays."""

    def __init__(self, codes, source, version, market):
        answer = query.industry_table(source, market, (version,))
        code = codes.of(answer.column('order_book_id').to_pylist())
        keep = np.flatnonzero(code >= 0)  # the instruments' own classifications
        code = code[keep]
        starts = _arrow_day_numbers(answer.column('start_date').combine_chunks())[keep]
        order = np.lexsort((starts, code))
        self.code, starts = code[order], starts[order]
        self.key = keys(self.code, starts)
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
            at = np.searchsorted(self.key, keys(every, np.int64(day)), side='right') - 1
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


# Share counts served by the valuations.
SHARE_COLUMNS = ('total_shares', 'a_shares', 'circulating_a_shares')


def shares(codes):
    """The share counts of the instruments from 1900 on, sorted by (code,
    date), with their keys (``ids`` are the codes' ids)."""

    def make():
        rows = query.fetch('shares', codes.ids.tolist(), EPOCH, FOREVER, SHARE_COLUMNS)
        rows.key = query.row_keys(rows)
        return rows

    return codes.memo('shares', make)


def statements_that_count(k, day, qe):
    """Of statement rows sorted by (k, announcement day ``day``, quarter end
    ``qe``): whether each counts on some day.  A report of an older period
    announced later never counts, and of the reports of one id announced on
    one day the one of the latest period counts."""
    keep = qe >= pd.Series(qe).groupby(k).cummax().to_numpy()
    key = keys(k, day)
    keep &= np.r_[key[1:] != key[:-1], True]
    return keep


def statement_rows(ids, end, cols):
    """The statement rows of the sorted distinct ``ids`` announced from 1900
    to ``end``, sorted by (id, announce_date, quarter_end), a total order (the
    store's key), with the SQL ``cols`` and the quarter end (``qe``, seconds
    since 1970)."""
    return query.fetch(
        'statements',
        ids,
        EPOCH,
        end,
        ['epoch(quarter_end) AS qe', *cols],
        date_col='announce_date',
        then_by='quarter_end',
    )


class _Statements:
    """The statements that count on some day (:func:`statements_that_count`),
    sorted by (code, announce_date, quarter_end).  Columns are read when
    first asked."""

    def __init__(self, codes):
        self.ids = codes.ids.tolist()
        rows = statement_rows(self.ids, FOREVER, [])
        day = day_numbers(rows.d)
        keep = statements_that_count(rows.k, day, rows.cols['qe'])
        # the rows' order is total, so columns read later line up with these rows
        self.keep = np.flatnonzero(keep)
        self.n = len(rows)
        self.code, self.d = rows.k[self.keep], rows.d[self.keep]
        self.key = keys(self.code, day[self.keep])
        self.lock = threading.Lock()
        self.values = {}

    def rows(self, names):
        """The kept rows with the columns ``names`` (names from the catalogue)."""
        missing = [n for n in names if n not in self.values]
        if missing:
            got = statement_rows(self.ids, FOREVER, missing)
            if len(got) != self.n:
                raise RuntimeError('brisol: the statements changed while being read')
            with self.lock:
                for n in missing:
                    self.values.setdefault(n, got.cols[n][self.keep])
        return Rows(self.ids, self.code, self.d, {n: self.values[n] for n in names}, self.key)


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
        answer = query.day_lists(table)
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
            numbers = yyyymmdd(self.day[lo:hi].astype('datetime64[D]'))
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
        self.days = query.index_record_days(index_id)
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
        on = pd.Timestamp(query.date_of(rec))
        df = query.index_records(self.index_id, on, on, in_force=False)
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
