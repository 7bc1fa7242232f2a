"""The client's public functions."""
import datetime as _dt
import logging
import re

import numpy as np
import pandas as pd

from . import catalog
from . import store as _store
from .validators import (ensure_date_range, ensure_fields, ensure_id_list, ensure_market,
                         to_timestamp)

log = logging.getLogger('brisol')

_PRIVATE_PREFIX = 'private.'
_PRIVATE_NAME = re.compile(r'^[A-Za-z_][A-Za-z0-9_]{0,127}$')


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


def get_previous_trading_date(date, n=1, market='cn'):
    """The ``n``-th trading day before ``date`` (a Timestamp)."""
    n = _check_n(n)
    if n < 1:
        raise ValueError('n must be >= 1, got %r' % (n,))
    d = to_timestamp(date)
    cal = _calendar(market)
    pos = cal.searchsorted(d) - n
    if pos < 0:
        raise ValueError('no trading day %d days before %s in the %s calendar (it starts %s)'
                         % (n, d.date(), market, cal[0].date()))
    return cal[pos]


def get_next_trading_date(date, n=1, market='cn'):
    """The ``n``-th trading day after ``date`` (a Timestamp)."""
    n = _check_n(n)
    if n < 1:
        raise ValueError('n must be >= 1, got %r' % (n,))
    d = to_timestamp(date)
    cal = _calendar(market)
    pos = cal.searchsorted(d, side='right') + n - 1
    if pos >= len(cal):
        raise ValueError('no trading day %d days after %s in the %s calendar (it ends %s)'
                         % (n, d.date(), market, cal[-1].date()))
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


def trading_date_offset(date, n, market='cn'):
    """The trading day ``n`` trading days from ``date`` (negative: earlier).

    A non-trading ``date`` counts from the trading day before it for n <= 0 and
    from the one after it for n > 0.  Results are kept inside the calendar."""
    n = _check_n(n)
    d = to_timestamp(date)
    cal = _calendar(market)
    pos = cal.searchsorted(d)
    is_trading = pos < len(cal) and cal[pos] == d
    if is_trading or n < 0:
        target = pos + n
    elif n == 0:
        target = pos - 1
    else:
        target = pos + n - 1
    return cal[int(np.clip(target, 0, len(cal) - 1))]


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

    __hash__ = None

    @property
    def days_from_listed(self):
        return (pd.Timestamp(_dt.date.today()) - pd.Timestamp(self.listed_date)).days


def _instrument_table():
    def make():
        df = _store.query_df('SELECT * FROM instruments ORDER BY order_book_id')
        return df.reset_index(drop=True)
    return _store.cached(('instruments',), make)


def _known(ids):
    """The given ids that the store knows, in the given order."""
    table = _instrument_table()
    known = set(table['order_book_id'])
    return [i for i in ids if i in known]


def all_instruments(type=None, date=None, market='cn'):
    """Frame of the instruments (one row each, RangeIndex): ``type`` 'CS' for
    stocks, 'INDX' for indexes (a list for several, None for all); with ``date``,
    only those listed on that day and not delisted by then."""
    ensure_market(market)
    df = _instrument_table()
    df = df[df['market'] == market]
    if type is not None:
        types = [type] if isinstance(type, str) else list(type)
        for t in types:
            if t not in ('CS', 'INDX'):
                raise ValueError('unknown instrument type %r, expected CS or INDX' % (t,))
        df = df[df['type'].isin(types)]
    if date is not None:
        d = to_timestamp(date).strftime('%Y-%m-%d')
        alive = (df['listed_date'] <= d) & ((df['de_listed_date'] == '0000-00-00')
                                            | (df['de_listed_date'] > d))
        df = df[alive]
    return df.reset_index(drop=True).copy()


def instruments(order_book_ids, market='cn'):
    """One id: its :class:`Instrument` or None.  A list: the records of the
    known ids, in order."""
    ensure_market(market)
    ids, single = ensure_id_list(order_book_ids)
    table = _instrument_table().set_index('order_book_id', drop=False)
    out = []
    for i in ids:
        if i in table.index:
            row = table.loc[i]
            out.append(Instrument(**{k: (v.item() if hasattr(v, 'item') else v)
                                     for k, v in row.items()}))
    if single:
        return out[0] if out else None
    return out


# ----------------------------------------------------------------------------
# shaping


def _shape(df, names, single_id, single_name, expect_df, ids):
    """``df`` has columns order_book_id, date and ``names``; give the caller's form."""
    if df is None or len(df) == 0:
        return None
    df = df.set_index(['order_book_id', 'date'])[names]
    if expect_df:
        return df
    if single_id:
        out = df.droplevel('order_book_id')
        return out[names[0]] if single_name else out
    if len(names) == 1:
        wide = df[names[0]].unstack('order_book_id')
        cols = [i for i in ids if i in wide.columns]
        wide = wide.reindex(columns=cols)
        wide.columns.name = 'order_book_id'
        return wide
    return df


def _id_date_frame(ids, start, end, sql_cols, table='bars', extra_where='', params=()):
    sql = ('SELECT order_book_id, date%s FROM %s '
           'WHERE order_book_id IN (SELECT unnest(?::VARCHAR[])) AND date BETWEEN ? AND ?%s '
           'ORDER BY order_book_id, date') % (sql_cols, table, extra_where)
    df = _store.query_df(sql, [ids, start.date(), end.date()] + list(params))
    df['date'] = df['date'].astype('datetime64[ns]')
    df['order_book_id'] = df['order_book_id'].astype(object)
    return df


def _default_range(start_date, end_date):
    if end_date is None:
        end_date = get_latest_trading_date()
    if start_date is None:
        start_date = trading_date_offset(end_date, -20)
    return ensure_date_range(start_date, end_date)


def get_price(order_book_ids, start_date=None, end_date=None, frequency='1d', fields=None,
              adjust_type='post', expect_df=False, market='cn'):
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
        raise ValueError('frequency %r is not available: the store holds daily bars only ("1d")'
                         % (frequency,))
    if adjust_type not in catalog.ADJUST_TYPES:
        raise ValueError('unknown adjust_type %r, expected one of %s'
                         % (adjust_type, list(catalog.ADJUST_TYPES)))
    names, single_name = ensure_fields(fields, catalog.PRICE_FIELDS)
    ids, single_id = ensure_id_list(order_book_ids)
    start, end = _default_range(start_date, end_date)
    ids = _known(ids)
    if not ids:
        return None
    cols = []
    for f in names:        # f is one of the catalogue's field names
        if adjust_type != 'none' and f in ('open', 'close', 'high', 'low'):
            cols.append('%s * adj_factor AS %s' % (f, f))
        elif adjust_type == 'post_volume' and f == 'volume':
            cols.append('volume / adj_factor AS volume')
        else:
            cols.append(f)
    df = _id_date_frame(ids, start, end, ''.join(', ' + c for c in cols))
    return _shape(df, names, single_id, single_name, expect_df, ids)


# ----------------------------------------------------------------------------
# indexes


def _index_market(order_book_id):
    table = _instrument_table()
    row = table[(table['order_book_id'] == order_book_id) & (table['type'] == 'INDX')]
    return None if row.empty else row['market'].iloc[0]


def _index_records(index_id, start, end):
    """Member records from the one in force at ``start`` to ``end``: frame with
    date, order_book_id, weight."""
    sql = ('SELECT date, order_book_id, weight FROM index_members WHERE index_id = ? '
           'AND date <= ? AND date >= coalesce((SELECT max(date) FROM index_members '
           'WHERE index_id = ? AND date <= ?), DATE \'1900-01-01\') ORDER BY date, order_book_id')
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


def index_components(order_book_id, date=None, start_date=None, end_date=None, market='cn',
                     return_create_tm=False):
    """Members of an index.

    With start_date/end_date: {Timestamp: [ids]} with one key per trading day
    (None when there are none).  Otherwise the list of members on ``date``
    (default: the latest trading day), or None."""
    ensure_market(market)
    if not isinstance(order_book_id, str):
        raise ValueError('order_book_id: expected one index id, got %r' % (order_book_id,))
    if start_date is not None or end_date is not None:
        if start_date is None or end_date is None:
            raise ValueError('index_components: give both start_date and end_date')
        start, end = ensure_date_range(start_date, end_date)
        got = _daily_members(order_book_id, start, end)
        if got is None:
            return None
        days, rec_of_day, recs = got
        lists = {d: list(g) for d, g in recs.groupby('date', sort=True)['order_book_id']}
        return {day: list(lists[r]) for day, r in zip(days, rec_of_day)}
    d = to_timestamp(date) if date is not None else get_latest_trading_date(
        _index_market(order_book_id) or 'cn')
    if _index_market(order_book_id) is None:
        return None
    recs = _index_records(order_book_id, d, d)
    if recs.empty:
        return None
    return list(recs['order_book_id'])


def index_weights(order_book_id, date=None, start_date=None, end_date=None, market='cn'):
    """Weights of an index's members (they sum to 1 on each day).

    With start_date/end_date: frame indexed by (order_book_id, date) with a
    float column ``weight``, one row per member and trading day.  Otherwise a
    Series of weights by id on ``date``.  None for an unknown index."""
    ensure_market(market)
    if not isinstance(order_book_id, str):
        raise ValueError('order_book_id: expected one index id, got %r' % (order_book_id,))
    if start_date is not None or end_date is not None:
        if start_date is None or end_date is None:
            raise ValueError('index_weights: give both start_date and end_date')
        start, end = ensure_date_range(start_date, end_date)
        got = _daily_members(order_book_id, start, end)
        if got is None:
            return None
        days, rec_of_day, recs = got
        link = pd.DataFrame({'day': days, 'date': rec_of_day})
        out = link.merge(recs, on='date', how='inner')
        out = out[['order_book_id', 'day', 'weight']].rename(columns={'day': 'date'})
        out = out.sort_values(['order_book_id', 'date']).set_index(['order_book_id', 'date'])
        out['weight'] = out['weight'].astype(float)
        return out
    d = to_timestamp(date) if date is not None else get_latest_trading_date(
        _index_market(order_book_id) or 'cn')
    if _index_market(order_book_id) is None:
        return None
    recs = _index_records(order_book_id, d, d)
    if recs.empty:
        return None
    s = recs.set_index('order_book_id')['weight'].astype(float)
    s.index.name = 'order_book_id'
    return s


def _member_pairs(universe, start, end):
    got = _daily_members(universe, start, end)
    if got is None:
        return pd.DataFrame({'order_book_id': pd.Series(dtype=object),
                             'date': pd.Series(dtype='datetime64[ns]')})
    days, rec_of_day, recs = got
    link = pd.DataFrame({'date': days, 'rec': rec_of_day})
    out = link.merge(recs.rename(columns={'date': 'rec'}), on='rec')[['order_book_id', 'date']]
    out['date'] = out['date'].astype('datetime64[ns]')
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
        raise ValueError('unknown industry source %r, expected one of %s'
                         % (source, list(catalog.INDUSTRY_SOURCES)))
    if src == 'hsi' and market != 'hk':
        raise ValueError('industry source "hsi" is only available for market "hk"')
    return src


def get_instrument_industry(order_book_ids, source='citics_2019', level=1, date=None,
                            market='cn'):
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
    ids = [i for i in _known(ids)]
    if not ids:
        return None
    version = _edition(d) if src == 'sws' else 0
    sql = ('SELECT order_book_id, first_industry_code, first_industry_name, '
           'second_industry_code, second_industry_name FROM industries '
           'WHERE source = ? AND version = ? AND market = ? AND start_date <= ? '
           'AND order_book_id IN (SELECT unnest(?::VARCHAR[])) '
           'QUALIFY row_number() OVER (PARTITION BY order_book_id ORDER BY start_date DESC) = 1 '
           'ORDER BY order_book_id')
    df = _store.query_df(sql, [src, version, market, d.date(), ids])
    # drop instruments delisted by then or not yet listed
    table = _instrument_table().set_index('order_book_id')
    ds = d.strftime('%Y-%m-%d')
    if not df.empty:
        info = table.loc[df['order_book_id']]
        alive = ((info['listed_date'] <= ds) & ((info['de_listed_date'] == '0000-00-00')
                                                 | (info['de_listed_date'] > ds))).to_numpy()
        df = df[alive]
    if df.empty:
        return None
    df['order_book_id'] = df['order_book_id'].astype(object)
    df = df.set_index('order_book_id')
    cols = {1: ['first_industry_code', 'first_industry_name'],
            2: ['second_industry_code', 'second_industry_name'],
            0: ['first_industry_code', 'first_industry_name',
                'second_industry_code', 'second_industry_name']}[level]
    return df[cols].astype(object)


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
    cols = ''.join(', CAST(%s AS DOUBLE) AS %s' % (f, f) for f in names)
    df = _id_date_frame(ids, start, end, cols, table='style_exposures')
    if df.empty:
        return None
    return df.set_index(['order_book_id', 'date'])[names]


# ----------------------------------------------------------------------------
# factors


def get_all_factor_names(market='cn'):
    """The financial and valuation factor names that get_factor serves."""
    ensure_market(market)
    return list(catalog.FACTOR_NAMES)


_DAILY_NEEDS = ('net_profit_parent_company', 'equity_parent_company', 'revenue', 'net_profit',
                'total_liabilities', 'cash', 'interest_bearing_debt', 'ebit',
                'dividend_per_share', 'inc_net_profit')


def _asof(panel, right, right_on):
    """For every (order_book_id, date) row of ``panel`` the last row of ``right``
    of the same id with right_on <= date."""
    if right.empty:
        out = panel.copy()
        for c in right.columns:
            if c not in ('order_book_id', right_on):
                out[c] = np.nan
        return out
    left = panel.sort_values(['date', 'order_book_id'], kind='stable')
    right = right.sort_values([right_on, 'order_book_id'], kind='stable')
    out = pd.merge_asof(left, right, left_on='date', right_on=right_on, by='order_book_id',
                        direction='backward')
    return out.drop(columns=[right_on])


def _statement_rows(ids, end, cols):
    sel = ''.join(', %s' % c for c in cols)     # names from the catalogue only
    sql = ('SELECT order_book_id, announce_date, quarter_end%s FROM statements '
           'WHERE order_book_id IN (SELECT unnest(?::VARCHAR[])) AND announce_date <= ? '
           'ORDER BY order_book_id, announce_date, quarter_end') % sel
    df = _store.query_df(sql, [ids, end.date()])
    df['announce_date'] = df['announce_date'].astype('datetime64[ns]')
    df['order_book_id'] = df['order_book_id'].astype(object)
    # a report of an older period announced later does not replace a newer one
    newest = df.groupby('order_book_id', sort=False)['quarter_end'].cummax()
    df = df[df['quarter_end'] >= newest]
    # the last report announced on a day wins
    df = df.drop_duplicates(['order_book_id', 'announce_date'], keep='last')
    return df.drop(columns=['quarter_end'])


def _fundamental_frame(ids, names, start, end):
    stmt_names = [n for n in names if n in catalog.STATEMENT_FACTORS]
    daily = [n for n in names if n in catalog.DAILY_FACTORS]
    need = list(dict.fromkeys(stmt_names + (list(_DAILY_NEEDS) if daily else [])))
    panel = _id_date_frame(ids, start, end, ', close, num_trades')
    if panel.empty:
        return panel
    if need:
        panel = _asof(panel, _statement_rows(ids, end, need), 'announce_date')
    if daily:
        sh = _store.query_df(
            'SELECT order_book_id, date AS share_date, total_shares, a_shares, '
            'circulating_a_shares FROM shares WHERE order_book_id IN '
            '(SELECT unnest(?::VARCHAR[])) AND date <= ?', [ids, end.date()])
        sh['share_date'] = sh['share_date'].astype('datetime64[ns]')
        sh['order_book_id'] = sh['order_book_id'].astype(object)
        panel = _asof(panel, sh, 'share_date')
        c = panel['close']
        with np.errstate(divide='ignore', invalid='ignore'):
            mc = c * panel['total_shares']
            panel['market_cap'] = mc
            panel['a_share_market_val'] = c * panel['a_shares']
            panel['a_share_market_val_2'] = c * panel['circulating_a_shares']
            panel['pe_ratio'] = mc / panel['net_profit_parent_company']
            panel['pe_ratio_1'] = mc / panel['net_profit']
            panel['pb_ratio'] = mc / panel['equity_parent_company']
            panel['ps_ratio'] = mc / panel['revenue']
            panel['peg_ratio'] = panel['pe_ratio'] / (panel['inc_net_profit'] * 100.0)
            panel['ev'] = mc + panel['total_liabilities'] - panel['cash']
            panel['ev_2'] = mc + panel['interest_bearing_debt'] - panel['cash']
            panel['ev_to_ebit'] = panel['ev'] / panel['ebit']
            panel['dividend_yield'] = panel['dividend_per_share'] / c
    panel = panel.sort_values(['order_book_id', 'date'], kind='stable')
    out = panel[['order_book_id', 'date'] + names].reset_index(drop=True)
    for n in names:
        out[n] = out[n].astype(float).replace([np.inf, -np.inf], np.nan)
    return out


def _private_frame(ids, names, start, end):
    frames = []
    for n in names:
        df = _id_date_frame(ids, start, end, ', value AS v', table='private_factors',
                            extra_where=' AND name = ?', params=[n[len(_PRIVATE_PREFIX):]])
        frames.append(df.rename(columns={'v': n}).set_index(['order_book_id', 'date']))
    out = pd.concat(frames, axis=1, join='outer') if frames else pd.DataFrame()
    return out.reset_index()


def get_factor(order_book_ids, factor, start_date=None, end_date=None, universe=None,
               expect_df=True, market='cn'):
    """Stored factor values.

    ``factor``: a name of get_all_factor_names(), a private factor
    ``'private.<name>'`` (see store_private_factor), or a list of them.
    Financial items count from their announcement date; valuation factors
    (market_cap, pe_ratio, ...) are computed each day from the raw close, the
    share count and the latest statements.  ``universe``: an index id, keeping
    only the rows of its members on each day.  Shapes as get_price.  None when
    nothing is known (also for an unknown factor name)."""
    ensure_market(market)
    single_name = isinstance(factor, str)
    names = [factor] if single_name else list(factor)
    names = list(dict.fromkeys(names))
    known = [n for n in names if isinstance(n, str)
             and (n in catalog.FACTOR_SET
                  or (n.startswith(_PRIVATE_PREFIX) and _PRIVATE_NAME.match(n[len(_PRIVATE_PREFIX):])))]
    if len(known) < len(names):
        log.warning('brisol: unknown factor names %s', [n for n in names if n not in known])
    if not known:
        return None
    ids, single_id = ensure_id_list(order_book_ids)
    start, end = _default_range(start_date, end_date)
    ids = _known(ids)
    if not ids:
        return None
    public = [n for n in known if n in catalog.FACTOR_SET]
    private = [n for n in known if n not in catalog.FACTOR_SET]
    df = None
    if public:
        df = _fundamental_frame(ids, public, start, end)
    if private:
        pf = _private_frame(ids, private, start, end)
        if df is None:
            df = pf
        elif not pf.empty:
            df = df.merge(pf, on=['order_book_id', 'date'], how='outer')
        else:
            for n in private:
                df[n] = np.nan
    if df is None or df.empty:
        return None
    if universe is not None:
        start_u, end_u = start, end
        pairs = _member_pairs(universe, start_u, end_u)
        df = df.merge(pairs, on=['order_book_id', 'date'], how='inner')
    if df.empty:
        return None
    df = df.sort_values(['order_book_id', 'date'], kind='stable')
    return _shape(df, known, single_id, single_name and len(known) == 1, expect_df, ids)


def store_private_factor(name, values):
    """Store the factor ``private.<name>`` (replacing any earlier values).

    ``values``: a frame of dates x ids, or a Series / one-column frame indexed
    by (order_book_id, date).  Writing needs the store to be open in this
    process only."""
    if name.startswith(_PRIVATE_PREFIX):
        name = name[len(_PRIVATE_PREFIX):]
    if not _PRIVATE_NAME.match(name):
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
    long.insert(0, 'name', name)
    with _store.writer() as con:
        con.execute('DELETE FROM private_factors WHERE name = ?', [name])
        con.register('_incoming', long)
        try:
            con.execute('INSERT INTO private_factors SELECT name, order_book_id, '
                        'CAST(date AS DATE), value FROM _incoming')
        finally:
            con.unregister('_incoming')
    return len(long)
