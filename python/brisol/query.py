"""The reading layer that the client's modules share (internal to brisol).

The public calls (:mod:`brisol.api`), the internal call interface
(:mod:`brisol.client`) and the whole-market matrices (:mod:`brisol.wide`) read
the store through these helpers, which keep the checks and the SQL of each
read in one place:

- the calendars, the last day with data and the default date range of a read;
- the instrument table, the codes of its ids (:class:`brisol.daily.Codes`)
  and the ids a request asks for that the store knows;
- the rows of a table for a list of ids over a date range (:func:`fetch`,
  answered as :class:`Rows`) and the SQL of the bar fields under an
  adjustment;
- the index records and the days of each membership;
- the rows of the stored and computed factors before they are shaped
  (:func:`factor_rows`), from the per-day caches of :mod:`brisol.daily` when
  one day is asked.

Nothing here is public API: names are plain so that the sibling modules can
share them, and may change with the package.
"""

import datetime as _dt
import logging
import re

import numpy as np
import pandas as pd

from . import catalog, daily
from . import store as _store
from .validators import ensure_date_range, ensure_market, name_list, to_timestamp

log = logging.getLogger('brisol')

PRIVATE_PREFIX = 'private.'
PRIVATE_NAME = re.compile(r'[A-Za-z_][A-Za-z0-9_]{0,127}')  # used with fullmatch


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


def latest_trading_date(market='cn'):
    """The latest trading day of ``market`` with data, and not after today."""
    cal = calendar(market)
    limit = pd.Timestamp(_dt.date.today())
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
# instruments


def instrument_table():
    """The instrument table sorted by id (RangeIndex), to be read only."""

    def make():
        df = _store.query_df('SELECT * FROM instruments ORDER BY order_book_id')
        return df.reset_index(drop=True)

    return _store.cached(('instruments',), make)


def codes():
    """Codes of the instruments (positions in the sorted instrument table)."""
    return _store.cached(
        ('codes',), lambda: daily.Codes(instrument_table()['order_book_id'].to_numpy(dtype=object))
    )


def known(ids):
    """The given ids that the store knows, in the given order."""
    have = codes().known
    return [i for i in ids if i in have]


# ----------------------------------------------------------------------------
# rows of a table


class Rows:
    """Query answer keyed by (k, date), sorted by k then date (unless fetched
    unordered): ``k`` indexes the sorted id list ``ids``; ``cols`` maps a name
    to its value array."""

    day = None  # the one day of every row (a datetime64[ns]), when known

    def __init__(self, ids, k, d, cols):
        self.ids, self.k, self.d, self.cols = ids, k, d, cols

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


def fetch(table, ids, start, end, cols, date_col='date', extra_where='', params=(), ordered=True):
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
    return Rows(ids, k, d, out)


def on_day(table, cols, asked, day, codes):
    """Rows of ``table`` on ``day`` for the ascending known codes ``asked``
    (of ``codes``), as fetch gives them for the ids of those codes (columns
    as float64; ``ids`` an object array)."""
    k, values = daily.rows_on_day(codes, table, cols, daily.day_number(day), asked)
    on = np.datetime64(day.value, 'ns')
    rows = Rows(np.take(codes.ids, asked), k, np.full(len(k), on), values)
    rows.day = on
    return rows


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


# A (k, day) key is k * DAY + day, with day counted from DAY0 days before
# 1970-01-01 so that every date pandas holds (1677-2262) gives 0 <= day < DAY.
DAY = daily.KEY
DAY0 = daily.KEY0


def key_days(d):
    """The day part of (k, day) keys for the datetime64 values ``d``."""
    return np.asarray(d).astype('datetime64[D]').astype(np.int64) + DAY0


def row_keys(rows):
    """The (k, day) keys of ``rows``."""
    return rows.k * DAY + key_days(rows.d)


# ----------------------------------------------------------------------------
# indexes


def index_market(order_book_id):
    """The market of the index ``order_book_id``, or None for an id that is no index."""

    def make():
        table = instrument_table()
        table = table[table['type'] == 'INDX']
        return dict(zip(table['order_book_id'].tolist(), table['market'].tolist()))

    return _store.cached(('index markets',), make).get(order_book_id)


def index_records(index_id, start, end):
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


def member_keys(universe, ids, start, end):
    """(k, day) keys of the days on which ids[k] is a member of ``universe``."""
    got = daily_members(universe, start, end)
    if got is None:
        return np.array([], dtype=np.int64)
    days, rec_of_day, recs = got
    link = pd.DataFrame({'date': days, 'rec': rec_of_day})
    pairs = link.merge(recs.rename(columns={'date': 'rec'}), on='rec')
    k = pd.Index(ids, dtype=object).get_indexer(pairs['order_book_id'].to_numpy(dtype=object))
    ok = k >= 0
    return np.sort(k[ok].astype(np.int64) * DAY + key_days(pairs['date'].to_numpy()[ok]))


# ----------------------------------------------------------------------------
# factors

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
    kp = row_keys(panel)
    if kr is None:
        kr = row_keys(right)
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
    rows = fetch(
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
    order = np.lexsort((qe, key_days(rows.d), rows.k))
    rows = rows.take(order)
    qe = rows.cols.pop('qe')
    newest = pd.Series(qe).groupby(rows.k).cummax().to_numpy()
    keep = qe >= newest
    key = row_keys(rows)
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
    panel = fetch('bars', ids, start, end, ['close', 'num_trades'], ordered=ordered)
    if len(panel) == 0:
        return panel
    v = dict(panel.cols)
    if need:
        v.update(_asof(panel, _statements(ids, end, need)))
    if valuations:
        v.update(
            _asof(
                panel,
                fetch(
                    'shares', ids, _EPOCH, end, ['total_shares', 'a_shares', 'circulating_a_shares']
                ),
            )
        )
    return _fundamental_rows(ids, panel, v, names, valuations)


def _fundamentals_on_day(names, day, cs, asked):
    """_fundamentals over the one day ``day`` for the ascending known codes
    ``asked`` of ``cs``, from the client's per-day caches."""
    need, valuations = _statement_needs(names)
    panel = on_day('bars', ('close', 'num_trades'), asked, day, cs)
    if len(panel) == 0:
        return panel
    # the as-of look-ups run on instrument codes; the answer keeps positions in ids
    at = daily.Rows(asked[panel.k], panel.d, panel.cols)
    v = dict(panel.cols)
    if need:
        right = daily.statements(cs, need)
        v.update(_asof(at, right, right.key))
    if valuations:
        right = daily.shares(cs)
        v.update(_asof(at, right, right.key))
    out = _fundamental_rows(panel.ids, panel, v, names, valuations)
    out.day = panel.day
    return out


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
    return Rows(ids, panel.k, panel.d, cols)


def _outer(parts, ids):
    """Union of several answers on (id, date); missing cells are NaN."""
    parts = [p for p in parts if len(p)]
    if not parts:
        return Rows(ids, np.array([], np.int64), np.array([], 'datetime64[ns]'), {})
    keys = np.unique(np.concatenate([row_keys(p) for p in parts]))
    cols = {}
    for p in parts:
        pos = np.searchsorted(keys, row_keys(p))
        for n, vals in p.cols.items():
            col = np.full(len(keys), np.nan)
            col[pos] = vals
            cols[n] = col
    k = keys // DAY
    d = (keys % DAY - DAY0).astype('datetime64[D]').astype('datetime64[ns]')
    return Rows(ids, k, d, cols)


def factor_rows(order_book_ids, factor, start_date, end_date, universe, market, ordered=True):
    """get_factor's rows before shaping: (rows, names, single_id, single_name,
    the IdList of the ids asked), or None when get_factor answers None.
    ``ordered=False``: the rows in any order (sorted by id and date
    otherwise)."""
    ensure_market(market)
    names, single_name = name_list(factor, 'factor name')
    names = list(dict.fromkeys(names))
    found = [
        n
        for n in names
        if isinstance(n, str)
        and (
            n in catalog.FACTOR_SET
            or (n.startswith(PRIVATE_PREFIX) and PRIVATE_NAME.fullmatch(n[len(PRIVATE_PREFIX) :]))
        )
    ]
    if len(found) < len(names):
        log.warning('brisol: unknown factor names %s', [n for n in names if n not in found])
    if not found:
        return None
    cs = codes()
    asked = cs.id_list(order_book_ids)
    start, end = default_range(start_date, end_date)
    have = asked.known  # ascending codes are sorted ids
    if not len(have):
        return None
    ids = cs.ids[have].tolist()
    public = [n for n in found if n in catalog.FACTOR_SET]
    private = [n for n in found if n not in catalog.FACTOR_SET]
    parts = []
    if public:
        parts.append(
            _fundamentals_on_day(public, start, cs, have)
            if start == end
            else _fundamentals(ids, public, start, end, ordered)
        )
    for n in private:
        p = fetch(
            'private_factors',
            ids,
            start,
            end,
            ['value'],
            extra_where=' AND t.name = ?',
            params=[n[len(PRIVATE_PREFIX) :]],
            ordered=ordered,
        )
        p.cols = {n: p.cols['value']}
        parts.append(p)
    rows = parts[0] if len(parts) == 1 else _outer(parts, ids)
    if len(rows) == 0:
        return None
    for n in found:
        if n not in rows.cols:
            rows.cols[n] = np.full(len(rows), np.nan)
    if universe is not None and universe != 'all':
        rows = rows.take(np.isin(row_keys(rows), member_keys(universe, ids, start, end)))
    return rows, found, asked.single, single_name, asked
