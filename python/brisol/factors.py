"""The rows of the stored and computed factors, before they are shaped.

:func:`factor_rows` answers :func:`brisol.get_factor` and
:func:`brisol.wide.get_factor_wide`: the financial items of the statements
as of their announcement, the valuations computed each day from the raw
close, the share counts and the latest statements, and the private factors
stored by users; over one day from the per-day caches of
:mod:`brisol.daily`, over a window from :func:`brisol.query.fetch`.
"""

import logging
import re

import numpy as np
import pandas as pd

from . import catalog, daily, query
from .query import EPOCH, Rows, row_keys
from .validators import ensure_market, name_list

log = logging.getLogger('brisol')

PRIVATE_PREFIX = 'private.'
PRIVATE_NAME = re.compile(r'[A-Za-z_][A-Za-z0-9_]{0,127}')  # used with fullmatch

# The statement items the valuations are computed from.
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
    """The statement rows announced by ``end`` that count on some day
    (:func:`brisol.daily.statements_that_count`)."""
    rows = daily.statement_rows(ids, end, names)
    if len(rows) == 0:
        return rows
    qe = rows.cols.pop('qe')
    return rows.take(daily.statements_that_count(rows.k, query.day_numbers(rows.d), qe))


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
    panel = query.fetch('bars', ids, start, end, ['close', 'num_trades'], ordered=ordered)
    if len(panel) == 0:
        return panel
    v = dict(panel.cols)
    if need:
        v.update(_asof(panel, _statements(ids, end, need)))
    if valuations:
        v.update(_asof(panel, query.fetch('shares', ids, EPOCH, end, daily.SHARE_COLUMNS)))
    return _fundamental_rows(ids, panel, v, names, valuations)


def _fundamentals_on_day(names, day, cs, asked):
    """_fundamentals over the one day ``day`` for the ascending known codes
    ``asked`` of ``cs``, from the client's per-day caches."""
    need, valuations = _statement_needs(names)
    panel = daily.on_day('bars', ('close', 'num_trades'), asked, day, cs)
    if len(panel) == 0:
        return panel
    # the as-of look-ups run on instrument codes; the answer keeps positions in ids
    at = Rows(cs.ids, asked[panel.k], panel.d, panel.cols)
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
    k, d = query.split_keys(keys)
    return Rows(ids, k, d, cols)


def member_keys(universe, ids, start, end):
    """(k, day) keys of the days on which ids[k] is a member of ``universe``."""
    got = query.daily_members(universe, start, end)
    if got is None:
        return np.array([], dtype=np.int64)
    days, rec_of_day, recs = got
    link = pd.DataFrame({'date': days, 'rec': rec_of_day})
    pairs = link.merge(recs.rename(columns={'date': 'rec'}), on='rec')
    k = pd.Index(ids, dtype=object).get_indexer(pairs['order_book_id'].to_numpy(dtype=object))
    ok = k >= 0
    return np.sort(query.keys(k[ok], query.day_numbers(pairs['date'].to_numpy()[ok])))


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
    cs = query.codes()
    asked = cs.id_list(order_book_ids)
    start, end = query.default_range(start_date, end_date)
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
        p = query.fetch(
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
