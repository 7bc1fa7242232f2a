"""A hand-made market served by a fake data client, and small test nodes.

Market: ten trading days from 2020-01-02 and three stocks.
- A '000001.XSHE' trades every day; close 10, 11, ..., 19.
- B '000002.XSHE' has zero volume on day 2 and no volume (NaN) on day 5; its
  raw (unadjusted) volume is zero on day 3 instead; close 20, ..., 29.
- C '600000.XSHG' trades every day; close 30, ..., 39.
open = close - 0.5, high = close + 1, low = close - 1, raw prices are half the
adjusted ones, total_turnover = close * volume, num_trades = 7.
Stored factor pe_ratio: A 1..10, B 101..110 (C has none); 'stale' ends one day
early; 'shifted' has ten rows whose dates start one day late.
"""

import threading

import numpy as np
import pandas as pd
import pytest

from corvel.interface import AbstractFactor

A, B, C = '000001.XSHE', '000002.XSHE', '600000.XSHG'
IDS = [A, B, C]
DATES = pd.DatetimeIndex(
    [
        '2020-01-02',
        '2020-01-03',
        '2020-01-06',
        '2020-01-07',
        '2020-01-08',
        '2020-01-09',
        '2020-01-10',
        '2020-01-13',
        '2020-01-14',
        '2020-01-15',
    ]
)
HK_DATES = pd.DatetimeIndex(
    ['2020-01-02', '2020-01-03', '2020-01-06', '2020-01-08', '2020-01-09', '2020-01-10']
)


def _wide(values):
    return pd.DataFrame(values, index=DATES, columns=IDS, dtype='float64')


def make_tables():
    base = np.arange(10, dtype=float)
    close = _wide({A: 10 + base, B: 20 + base, C: 30 + base})
    volume = _wide({A: 100.0, B: 100.0, C: 100.0})
    volume.loc[DATES[2], B] = 0.0
    volume.loc[DATES[5], B] = np.nan
    raw_volume = _wide({A: 100.0, B: 100.0, C: 100.0})
    raw_volume.loc[DATES[3], B] = 0.0
    adjusted = {
        'close': close,
        'open': close - 0.5,
        'high': close + 1,
        'low': close - 1,
        'volume': volume,
        'total_turnover': close * volume,
        'num_trades': close * 0 + 7,
    }
    unadjusted = {
        'close': close / 2,
        'open': (close - 0.5) / 2,
        'high': (close + 1) / 2,
        'low': (close - 1) / 2,
        'volume': raw_volume,
        'total_turnover': close * raw_volume,
        'num_trades': close * 0 + 7,
    }
    pe = _wide({A: 1 + base, B: 101 + base, C: np.nan})[[A, B]]
    shifted_dates = DATES[1:].append(pd.DatetimeIndex(['2020-01-16']))
    factors = {
        'pe_ratio': pe,
        'stale': pe.iloc[:-1],
        'shifted': pd.DataFrame(pe.values, index=shifted_dates, columns=[A, B]),
    }
    return adjusted, unadjusted, factors


def _long(tables, fields, ids, start, end):
    """The client's frame: rows (order_book_id, date), one column per field."""
    start, end = pd.Timestamp(start), pd.Timestamp(end)
    parts = []
    for oid in ids:
        cols = {}
        for f in fields:
            t = tables[f]
            if oid not in t.columns:
                continue
            s = t[oid]
            cols[f] = s[(s.index >= start) & (s.index <= end)]
        if len(cols) != len(fields) or not len(next(iter(cols.values()))):
            continue
        df = pd.DataFrame(cols)
        df.index = pd.MultiIndex.from_product([[oid], df.index], names=['order_book_id', 'date'])
        parts.append(df)
    if not parts:
        return None
    return pd.concat(parts)


class FakeClient:
    """The data-client operations the engine calls, over the tables above.
    Every call is recorded with its arguments and the calling thread."""

    def __init__(self):
        self.adjusted, self.unadjusted, self.factors = make_tables()
        self.calls = []
        self.lock = threading.Lock()
        self.latest = DATES[-1]
        self.volumes_on_latest = True
        self.components = {
            '000300.XSHG': {d: [A, C] if i < 5 else [A, B] for i, d in enumerate(DATES)},
            '930930.INDX': {DATES[0]: [A], DATES[4]: [B], DATES[8]: [A, B]},
        }

    def _record(self, name, args, kwargs):
        with self.lock:
            self.calls.append((name, args, kwargs, threading.current_thread().name))

    def called(self, name):
        return [c for c in self.calls if c[0] == name]

    # calendar
    def get_trading_dates(self, start, end, market='cn'):
        self._record('get_trading_dates', (start, end), {'market': market})
        cal = HK_DATES if market == 'hk' else DATES
        start, end = pd.Timestamp(start), pd.Timestamp(end)
        return list(cal[(cal >= start) & (cal <= end)])

    def trading_date_offset(self, date, n, market='cn'):
        self._record('trading_date_offset', (date, n), {'market': market})
        return DATES[0]

    def get_latest_trading_date(self, market='cn'):
        self._record('get_latest_trading_date', (), {'market': market})
        return self.latest

    def get_previous_trading_date(self, date, market='cn'):
        self._record('get_previous_trading_date', (date,), {'market': market})
        return DATES[DATES.get_loc(pd.Timestamp(date)) - 1]

    def all_instruments(self, type, date=None, market='cn'):
        self._record('all_instruments', (type,), {'date': date, 'market': market})
        return pd.DataFrame({'order_book_id': IDS})

    # data
    def get_price(
        self,
        order_book_ids,
        start_date,
        end_date,
        frequency='1d',
        fields=None,
        adjust_type='post_volume',
        expect_df=True,
        market='cn',
    ):
        kwargs = {
            'frequency': frequency,
            'fields': fields,
            'adjust_type': adjust_type,
            'expect_df': expect_df,
            'market': market,
        }
        self._record('get_price', (order_book_ids, start_date, end_date), kwargs)
        if isinstance(fields, str):  # the end-date volume probe
            if not self.volumes_on_latest and pd.Timestamp(start_date) == self.latest:
                return None
            return pd.Series([1.0])
        ids = [order_book_ids] if isinstance(order_book_ids, str) else order_book_ids
        tables = self.unadjusted if adjust_type == 'none' else self.adjusted
        return _long(tables, fields, ids, start_date, end_date)

    def get_factor(
        self,
        order_book_ids,
        factor,
        start_date,
        end_date,
        universe=None,
        expect_df=True,
        market='cn',
    ):
        self._record(
            'get_factor',
            (order_book_ids, factor, start_date, end_date),
            {'universe': universe, 'expect_df': expect_df, 'market': market},
        )
        names = [factor] if isinstance(factor, str) else list(factor)
        if any(n not in self.factors for n in names):
            return None
        return _long(self.factors, names, order_book_ids, start_date, end_date)

    def index_components(self, universe, start_date=None, end_date=None, **kwargs):
        self._record(
            'index_components',
            (universe,),
            dict(start_date=start_date, end_date=end_date, **kwargs),
        )
        data = self.components.get(universe)
        if data is None:
            return None
        start, end = pd.Timestamp(start_date), pd.Timestamp(end_date)
        return {d: m for d, m in data.items() if start <= d <= end}


def _wide_answer(long, names):
    """A wide read's answer: (dates, sorted ids, {name: dates x ids matrix})."""
    if long is None:
        return None
    frames = {n: long[n].unstack('order_book_id') for n in names}
    first = frames[names[0]]
    return (
        pd.DatetimeIndex(first.index),
        list(first.columns),
        {n: np.asfortranarray(f.to_numpy()) for n, f in frames.items()},
    )


def offered(read, **stands_in_for):
    """``read`` as a client's extra standing in for the client's own calls
    ``stands_in_for`` (name=function)."""

    def extra(*args, **kwargs):
        return read(*args, **kwargs)

    extra.stands_in_for = stands_in_for
    return extra


class WideClient(FakeClient):
    """The same market, also read whole through the client's wide reads (the
    extras ``get_price_wide`` / ``get_factor_wide``, standing in for its own
    ``get_price`` / ``get_factor``)."""

    def __init__(self):
        super().__init__()
        self.get_price_wide = offered(self._price_wide, get_price=self.get_price)
        self.get_factor_wide = offered(self._factor_wide, get_factor=self.get_factor)

    def _price_wide(self, order_book_ids, start_date, end_date, fields, adjust_type, market):
        self._record(
            'get_price_wide',
            (order_book_ids, start_date, end_date),
            {'fields': fields, 'adjust_type': adjust_type, 'market': market},
        )
        tables = self.unadjusted if adjust_type == 'none' else self.adjusted
        return _wide_answer(_long(tables, fields, order_book_ids, start_date, end_date), fields)

    def _factor_wide(self, order_book_ids, factor, start_date, end_date, universe, market):
        self._record(
            'get_factor_wide',
            (order_book_ids, factor, start_date, end_date),
            {'universe': universe, 'market': market},
        )
        names = [factor] if isinstance(factor, str) else list(factor)
        if any(n not in self.factors for n in names):
            return None
        return _wide_answer(_long(self.factors, names, order_book_ids, start_date, end_date), names)


class GenerationClient(FakeClient):
    """The same market from a client that tells its data generation (the
    extra ``store_generation``, vouching for its own ``all_instruments`` and
    ``get_price``)."""

    def __init__(self):
        super().__init__()
        self.generation = 1
        self.store_generation = offered(
            lambda: self.generation,
            all_instruments=self.all_instruments,
            get_price=self.get_price,
        )


def serve(monkeypatch, client):
    """Make `client` the engine's data client for one test."""
    from corvel.engine_v2 import fennox, halvern

    monkeypatch.setattr(fennox, 'brisol', client)
    monkeypatch.setattr(halvern, 'brisol', client)
    return client


@pytest.fixture
def client(monkeypatch):
    return serve(monkeypatch, FakeClient())


@pytest.fixture(params=[FakeClient, WideClient], ids=['rows', 'wide'])
def either_client(request, monkeypatch):
    """The market served in the row form, or also through wide reads."""
    return serve(monkeypatch, request.param())


@pytest.fixture
def clean_cache(monkeypatch):
    """CachedHalvern with an empty process-wide cache, restored afterwards."""
    from corvel.engine_v2.halvern import CachedHalvern

    monkeypatch.setattr(CachedHalvern, 'cache', {})
    monkeypatch.setattr(CachedHalvern, 'initialized', False)
    monkeypatch.setattr(CachedHalvern, '_cache_market', None)
    monkeypatch.setattr(CachedHalvern, '_cache_ids', None)
    monkeypatch.setattr(CachedHalvern, '_cache_dates', None)
    return CachedHalvern


class Roll(AbstractFactor):
    """A rolling node over one child with any kernel(series, window)."""

    def __init__(self, func, factor, window):
        self._func, self._factor, self._window = func, factor, window

    @property
    def shift(self):
        return self._factor.shift + self._window - 1

    @property
    def expr(self):
        return (self._func, (self._factor.expr, self._window))

    @property
    def dependencies(self):
        return self._factor.dependencies

    def __repr__(self):
        return '{}({!r}, {})'.format(self._func.__name__, self._factor, self._window)


def py_ma(x, n):
    """Moving average over windows of n values, oldest first (Python kernel)."""
    x = np.asarray(x, dtype=float)
    if len(x) < n:
        return np.empty(0)
    return np.lib.stride_tricks.sliding_window_view(x, n).mean(axis=1)


def py_count(x, n):
    """Number of true values per window (an int64 result)."""
    x = np.asarray(x)
    if len(x) < n:
        return np.empty(0, dtype=np.int64)
    return np.lib.stride_tricks.sliding_window_view(x != 0, n).sum(axis=1).astype(np.int64)


def py_rising(x, n):
    """Whether the newest value is above the oldest (a bool result)."""
    x = np.asarray(x, dtype=float)
    if len(x) < n:
        return np.empty(0, dtype=bool)
    w = np.lib.stride_tricks.sliding_window_view(x, n)
    return w[:, -1] > w[:, 0]


@pytest.fixture
def random_market(monkeypatch):
    """The random market of test_lanes served to the engine as its data client."""
    from .test_lanes import RandomMarket

    return serve(monkeypatch, RandomMarket())
