import logging
import threading

import numpy as np
import pandas as pd
import pytest

from corvel.engine_v2 import halvern as H
from corvel.exception import CorvelDataUnavailable
from corvel.interface import AbstractUserDefinedLeafFactor
from corvel.leaf import Factor

from .conftest import DATES, HK_DATES, IDS, A, B, C

close, open_, volume = Factor('close'), Factor('open'), Factor('volume')
close_u, volume_u = Factor('close_unadjusted'), Factor('volume_unadjusted')
turnover, trades, pe = Factor('total_turnover'), Factor('num_trades'), Factor('pe_ratio')


@pytest.mark.parametrize(
    'leaves, expected',
    [
        ([], (volume_u, [], [volume_u])),
        ([pe], (volume_u, [], [volume_u])),
        ([close], (volume, [close, volume], [])),
        ([close_u], (volume_u, [], [close_u, volume_u])),
        ([close, turnover], (volume, [close, turnover, volume], [])),
        ([turnover], (volume_u, [], [volume_u, turnover])),
        ([close, close_u, trades], (volume_u, [close], [close_u, volume_u, trades])),
        ([volume, close_u], (volume, [volume], [close_u])),
        ([close, close], (volume, [close, close, volume], [])),
    ],
)
def test_allocate_price_call(leaves, expected):
    got = H._allocate_price_call(leaves)
    assert got[0] is expected[0]
    assert list(got[1:]) == list(expected[1:])


def test_leaf_sets():
    assert len(H.PRICING_FACTORS) == 12
    assert trades in H.PRICING_FACTORS and 'close' not in H.PRICING_FACTORS
    assert Factor('close_unadjusted') is close_u
    assert list(H.UNADJUSTED_FIELD_MAPPING.items()) == [
        ('open_unadjusted', 'open'),
        ('close_unadjusted', 'close'),
        ('high_unadjusted', 'high'),
        ('low_unadjusted', 'low'),
        ('volume_unadjusted', 'volume'),
        ('total_turnover', 'total_turnover'),
        ('num_trades', 'num_trades'),
    ]
    assert isinstance(H.ThreadingHalvern.pool, H.ThreadPool)
    assert H.CachedHalvern.pool is H.ThreadingHalvern.pool
    assert H.CachedHalvern.get_factor is H._ensure_data_frame_get_factor
    assert H.ThreadingHalvern.__bases__ == (object,)


def test_calls_and_threads(client):
    ctx = H.ThreadingHalvern(
        [close, pe, close_u], IDS, DATES[0], DATES[-1], universe='000300.XSHG', market='cn'
    )
    me = threading.current_thread().name
    prices = client.called('get_price')
    assert [c[2]['adjust_type'] for c in prices] == ['post_volume', 'none']
    assert prices[0][1] == (IDS, DATES[0], DATES[-1])
    assert prices[0][2] == {
        'frequency': '1d',
        'adjust_type': 'post_volume',
        'fields': ['close'],
        'expect_df': True,
        'market': 'cn',
    }
    # both kinds requested, volume not among the adjusted leaves: raw volume
    assert prices[1][2]['fields'] == ['close', 'volume']
    assert ctx._volume_factor is volume_u
    assert all(c[3] == me for c in prices)
    np.testing.assert_array_equal(ctx.get_factor_value(pe, A), np.arange(1, 11.0))
    (fetch,) = client.called('get_factor')
    assert fetch[1] == (IDS, 'pe_ratio', DATES[0], DATES[-1])
    assert fetch[2] == {'universe': '000300.XSHG', 'expect_df': True, 'market': 'cn'}
    assert fetch[3] != me
    assert ctx.ndays == 10 and list(ctx.index) == list(DATES)


def test_masks(client):
    ctx = H.ThreadingHalvern([close], IDS, DATES[0], DATES[-1])
    m = ctx.get_mask_for(B)
    np.testing.assert_array_equal(m, [1, 1, 0, 1, 1, 0, 1, 1, 1, 1])
    assert ctx.get_mask_for(B) is m
    unknown = ctx.get_mask_for('000009.XSHE')
    assert unknown.dtype == bool and unknown.shape == (10,) and not unknown.any()
    # B's values on its eight traded days; a shift drops the first ones
    np.testing.assert_array_equal(ctx.get_factor_value(close, B), [20, 21, 23, 24, 26, 27, 28, 29])
    raw = H.ThreadingHalvern([close_u], IDS, DATES[0], DATES[-1])
    np.testing.assert_array_equal(raw.get_mask_for(B), [1, 1, 1, 0, 1, 1, 1, 1, 1, 1])


class Shifted(AbstractUserDefinedLeafFactor):
    """A user leaf of shift 2 whose values are the day number."""

    calls = []

    @property
    def shift(self):
        return 2

    def execute(self, order_book_ids, start_date, end_date, market):
        Shifted.calls.append(
            (order_book_ids, start_date, end_date, market, threading.current_thread().name)
        )
        return pd.DataFrame({oid: np.arange(10.0) for oid in order_book_ids}, index=DATES)


class Broken(AbstractUserDefinedLeafFactor):
    def execute(self, order_book_ids, start_date, end_date, market):
        raise KeyError('no such data')


def test_user_defined_leaves(client):
    Shifted.calls.clear()
    leaf, broken = Shifted(), Broken()
    ctx = H.ThreadingHalvern([leaf, broken, close], [A, B], DATES[0], DATES[-1], market='cn')
    np.testing.assert_array_equal(ctx.get_factor_value(leaf, B), [3, 4, 6, 7, 8, 9])
    (call,) = Shifted.calls
    assert call[:4] == ([A, B], DATES[0], DATES[-1], 'cn')
    assert call[4] != threading.current_thread().name
    for _ in range(2):  # the worker's error, on every read
        with pytest.raises(KeyError, match='no such data'):
            ctx.get_factor_value(broken, A)
    assert not client.called('get_factor')


@pytest.mark.parametrize('name', ['missing', 'stale'])
def test_unavailable_stored_factor(client, name):
    leaf = Factor(name)
    ctx = H.ThreadingHalvern([leaf], IDS, DATES[0], DATES[-1])
    for _ in range(2):
        with pytest.raises(
            CorvelDataUnavailable, match=r'^factor {}@2020-01-15 not available$'.format(name)
        ):
            ctx.get_factor_value(leaf, A)


def test_stored_frame_aligned_by_date(client):
    # ten rows like the context, but starting a day later: values stay on their dates
    ctx = H.ThreadingHalvern([Factor('shifted'), close], IDS, DATES[0], DATES[-2])
    got = ctx.get_factor_value(Factor('shifted'), A)
    np.testing.assert_array_equal(got, [np.nan, 1, 2, 3, 4, 5, 6, 7, 8])
    # an id without a column: NaN on each traded day
    assert np.isnan(ctx.get_factor_value(Factor('shifted'), C)).sum() == 9


def test_stored_node_checks(client):
    ctx = H.ThreadingHalvern([close], IDS, DATES[0], DATES[-1])

    class Node:
        shift = 0

        def __str__(self):
            return 'node'

    node = Node()
    ctx.update(node, pd.DataFrame())
    with pytest.raises(CorvelDataUnavailable, match=r'^factor Node\(node\)@2020-01-15'):
        ctx.get_factor_value(node, A)
    with pytest.raises(KeyError):
        ctx.get_factor_value(Factor('never_loaded'), A)


def test_price_call_without_bars(client, monkeypatch):
    monkeypatch.setattr(client, 'get_price', lambda *a, **k: None)
    ctx = H.ThreadingHalvern([close], [A, B], DATES[0], DATES[-1])
    assert not ctx.get_mask_for(A).any()
    assert ctx.get_factor_value(close, A).size == 0


# universe masks


def test_universe_mask(client):
    assert H.get_universe_mask(IDS, DATES[0], DATES[-1], None) is None
    assert H.get_universe_mask(IDS, DATES[0], DATES[-1], 'all') is None
    assert not client.calls
    ids = [C, '000009.XSHE', A]
    mask = H.get_universe_mask(ids, DATES[3], DATES[6], '000300.XSHG')
    assert list(mask.columns) == ids and list(mask.index) == list(DATES[3:7])
    assert mask.dtypes.eq(bool).all()
    np.testing.assert_array_equal(mask.values, [[1, 0, 1], [1, 0, 1], [0, 0, 1], [0, 0, 1]])
    (call,) = client.called('index_components')
    assert call[2] == {'start_date': DATES[3], 'end_date': DATES[6], 'market': 'cn'}


@pytest.mark.parametrize('code', ['000905.XSHG', '931573.INDX'])
def test_universe_without_data_warns(client, code):
    with pytest.warns(UserWarning, match=r'^missing universe data for {}@cn, ignore$'.format(code)):
        assert H.get_universe_mask(IDS, DATES[0], DATES[-1], code) is None


def test_hk_alignment(client):
    mask = H.get_universe_mask([A, B], DATES[0], DATES[-1], '930930.INDX', market='hk')
    (call,) = client.called('index_components')
    assert 'market' not in call[2]
    assert list(mask.index) == list(HK_DATES)
    # membership of 2020-01-02 carried to later days until 2020-01-08
    np.testing.assert_array_equal(mask.values, [[1, 0]] * 3 + [[0, 1]] * 3)
    assert mask.dtypes.eq(bool).all()


# cached context


def test_cached_before_init(client, clean_cache):
    with pytest.raises(RuntimeError, match=r'^CachedHalvern should be initialized first!$'):
        clean_cache([close], IDS, DATES[0], DATES[-1])
    assert not client.calls


def test_cached_init_and_contexts(client, clean_cache, caplog):
    with caplog.at_level(logging.INFO):
        clean_cache.init(
            IDS,
            DATES[0],
            DATES[-1],
            leaves=['close', 'close_unadjusted', 'pe_ratio'],
            universes='000300.XSHG',
        )
    assert caplog.messages.count('CachedHalvern init success.') == 1
    assert sorted(clean_cache.cache) == sorted(
        [
            'open',
            'close',
            'high',
            'low',
            'volume',
            'total_turnover',
            'num_trades',
            'close_unadjusted',
            'pe_ratio',
            '000300.XSHG',
        ]
    )
    assert clean_cache.contains('pe_ratio') and not clean_cache.contains(pe)
    raw = [c for c in client.called('get_price') if c[2]['adjust_type'] == 'none']
    assert [c[2]['fields'] for c in raw] == [['close']]
    client.calls.clear()

    ctx = clean_cache([close, pe, close_u, open_, volume], [B, A], DATES[2], DATES[-1], market='cn')
    assert not client.called('get_price') and not client.called('get_factor')
    assert not client.called('index_components')
    np.testing.assert_array_equal(ctx.get_factor_value(close_u, A), np.arange(12, 20) / 2)
    np.testing.assert_array_equal(ctx.get_factor_value(pe, B), [104, 105, 107, 108, 109, 110])
    mask = clean_cache.get('000300.XSHG', [B, A], DATES[3:6])
    np.testing.assert_array_equal(mask.values, [[0, 1], [0, 1], [1, 1]])


def test_cached_fetches_what_it_lacks(client, clean_cache):
    clean_cache.init(IDS, DATES[0], DATES[-1])
    client.calls.clear()
    ctx = clean_cache([pe, Factor('missing'), Factor('open_unadjusted')], IDS, DATES[0], DATES[-1])
    (raw,) = client.called('get_price')
    assert raw[2]['fields'] == ['open', 'volume'] and raw[2]['adjust_type'] == 'none'
    np.testing.assert_array_equal(ctx.get_factor_value(pe, A), np.arange(1, 11.0))
    with pytest.raises(CorvelDataUnavailable, match='factor missing@2020-01-15 not available'):
        ctx.get_factor_value(Factor('missing'), A)


def test_cached_other_market(client, clean_cache):
    clean_cache.init(IDS, DATES[0], DATES[-1])
    with pytest.raises(ValueError, match=r"market 'cn'.*market 'hk'"):
        clean_cache([close], IDS, DATES[0], DATES[-1], market='hk')
    with pytest.raises(ValueError, match="market 'hk'"):
        clean_cache.get('close', IDS, DATES, market='hk')
    assert clean_cache.get('close', IDS, DATES).shape == (10, 3)


def test_cached_init_without_bars(client, clean_cache, monkeypatch):
    monkeypatch.setattr(client, 'get_price', lambda *a, **k: None)
    clean_cache.init(IDS, DATES[0], DATES[-1])
    assert clean_cache.cache['close'].isna().all().all()
    assert clean_cache.cache['close'].shape == (10, 3)


def test_subclassing(client):
    class Mine(H.ThreadingHalvern):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.extra = True

    ctx = Mine([close], IDS, DATES[0], DATES[-1])
    assert ctx.extra and ctx.ndays == 10


def _rows(pairs, values, dtype='float64'):
    index = pd.MultiIndex.from_tuples(pairs, names=['order_book_id', 'date'])
    return pd.Series(np.asarray(values, dtype=dtype), index=index, name='close')


@pytest.mark.parametrize(
    'series',
    [
        # unsorted rows, holes, an instrument level value that is no longer used
        _rows([(B, DATES[1]), (A, DATES[0]), (B, DATES[0]), (C, DATES[3])], [1.5, 2, np.nan, 4]),
        _rows([(B, DATES[1]), (A, DATES[0])], [1, 2], dtype='int64'),
        _rows([(A, DATES[1]), (A, DATES[0]), (B, DATES[1])], [1, 2, 3]).iloc[1:],
    ],
)
@pytest.mark.parametrize('fill', [None, 0])
def test_unstack_matches_pandas(series, fill):
    expected = (
        series.unstack('order_book_id') if fill is None else series.unstack('order_book_id', fill)
    )
    pd.testing.assert_frame_equal(H._unstack(series, fill), expected)


def test_unstack_duplicates_raise_like_pandas():
    with pytest.raises(ValueError, match='duplicate'):
        H._unstack(_rows([(A, DATES[0]), (A, DATES[0])], [1, 2]))


def test_cached_init_takes_one_leaf_name_as_itself(client, clean_cache):
    clean_cache.init(IDS, DATES[0], DATES[-1], leaves='pe_ratio')
    assert clean_cache.contains('pe_ratio')
    assert not clean_cache.contains('p')
