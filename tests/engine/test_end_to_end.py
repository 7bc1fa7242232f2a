"""execute_factor on the default synthetic market of brisol, all stocks, two years."""

import warnings

import numpy as np
import pandas as pd
import pytest

import brisol
from corvel.engine_v2 import execute_factor, fennox, halvern
from corvel.fix import FIX
from corvel.leaf import Factor
from corvel.ombrix import CS_ZSCORE, INDUSTRY_NEUTRALIZE, RANK, industry_neutralize
from corvel.operators import DELAY, DELTA, IF, LOG, SIGN, SIGNEDPOWER
from corvel.rolling import CORRELATION, MA, STDDEV, TS_ARGMAX, TS_MAX, TS_MIN, TS_RANK

START, END = '2022-01-04', '2023-12-29'
close, open_, volume = Factor('close'), Factor('open'), Factor('volume')
high, low = Factor('high'), Factor('low')
returns = close / DELAY(close, 1) - 1

pytestmark = pytest.mark.slow


@pytest.fixture(scope='module')
def market():
    brisol.init(None)  # the default market, built by the client on first use
    assert fennox.brisol is brisol and halvern.brisol is brisol
    ids = list(brisol.all_instruments('CS').order_book_id)
    dates = pd.to_datetime(brisol.get_trading_dates(START, END))
    # price frames over a window reaching back far enough for the look-back
    first = brisol.trading_date_offset(START, -200)
    raw = brisol.get_price(
        ids, first, END, fields=['close', 'volume'], adjust_type='post_volume', expect_df=True
    )
    wide = {f: raw[f].unstack('order_book_id').reindex(columns=ids) for f in ['close', 'volume']}
    return ids, dates, wide


def ma_on_traded_days(close_col, volume_col, n):
    traded = volume_col > 0
    return close_col[traded].rolling(n).mean().reindex(close_col.index)


def test_mixed_tree(market, monkeypatch):
    ids, dates, wide = market
    pinned = ids[3]
    factor = (
        RANK(MA(close, 5) / close)
        + CS_ZSCORE(CORRELATION(close, volume, 10))
        - FIX(MA(close, 5), pinned) / MA(close, 5)
    )
    df = execute_factor(factor, ids, START, END)
    assert list(df.columns) == ids and df.index.equals(dates)
    assert df.dtypes.eq('float64').all()
    assert fennox._LAST_LANE == 'native'
    traded = wide['volume'].reindex(dates) > 0
    assert df.notna().to_numpy().sum() > 0.8 * traded.to_numpy().sum()
    assert not (df.notna() & ~traded).to_numpy().any()  # values only on traded days

    monkeypatch.setattr(fennox, '_NATIVE_LANE', False)
    pd.testing.assert_frame_equal(execute_factor(factor, ids, START, END), df, check_exact=True)


def test_rolling_and_fixed_values(market):
    ids, dates, wide = market
    some = [ids[0], ids[len(ids) // 2], ids[-1]]
    pinned = ids[7]
    df = execute_factor(MA(close, 5), some, START, END)
    for oid in some:
        expected = ma_on_traded_days(wide['close'][oid], wide['volume'][oid], 5).reindex(dates)
        np.testing.assert_allclose(df[oid].to_numpy(), expected.to_numpy(), rtol=1e-12)

    fixed = execute_factor(FIX(close, pinned), some, START, END)
    pinned_close = wide['close'][pinned].where(wide['volume'][pinned] > 0).reindex(dates)
    for oid in some:
        traded = (wide['volume'][oid] > 0).reindex(dates)
        np.testing.assert_array_equal(fixed[oid].to_numpy(), pinned_close.where(traded).to_numpy())


def test_universe(market):
    ids, dates, _ = market
    df = execute_factor(RANK(close), ids, START, END, universe='000300.XSHG')
    members = brisol.index_components('000300.XSHG', start_date=START, end_date=END)
    day = dates[100]
    inside = set(members[day])
    row = df.loc[day]
    assert row.notna().sum() > 0.9 * len(inside)
    assert set(row.dropna().index) <= inside
    # ranks are taken among the members only
    assert row.max() == 1.0 and row.min() >= 1.0 / len(inside)


# Trees written the way the formulaic alphas are: ranks of comparisons, delays
# and differences, conditions, signed powers, time-series extremes and ranks,
# industry neutralisation.
ALPHA_STYLE = [
    RANK(TS_ARGMAX(SIGNEDPOWER(IF(returns < 0, STDDEV(returns, 20), close), 2.0), 5)) - 0.5,
    -1 * CORRELATION(RANK(DELTA(LOG(volume), 2)), RANK((close - open_) / open_), 6),
    RANK(close > DELAY(high, 1)) - RANK(TS_MIN(low, 5) < DELAY(low, 3)),
    SIGN(DELTA(volume, 1))
    * IF(TS_MAX(DELTA(close, 1), 5) < 0, DELTA(close, 1), -1 * DELTA(close, 1)),
    INDUSTRY_NEUTRALIZE(TS_RANK(volume, 10) * DELTA(close, 2)),
]


@pytest.mark.parametrize('factor', ALPHA_STYLE, ids=range(len(ALPHA_STYLE)))
def test_alpha_style_trees_in_both_lanes(market, monkeypatch, factor):
    ids, dates, wide = market
    frames, messages = [], []
    for native in (True, False):
        monkeypatch.setattr(fennox, '_NATIVE_LANE', native)
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter('always')
            frames.append(execute_factor(factor, ids, START, END))
        messages.append(sorted(str(w.message) for w in record))
        assert fennox._LAST_LANE == ('native' if native else 'python')
    pd.testing.assert_frame_equal(frames[0], frames[1], check_exact=True, obj=repr(factor))
    # The engine adds no warning; industry neutralisation reports the dates on
    # which an industry has no value (the look-back rows before the windows fill).
    assert messages[0] == messages[1]
    assert set(messages[0]) <= {'Mean of empty slice'}
    df = frames[0]
    assert list(df.columns) == ids and df.index.equals(dates)
    traded = (wide['volume'].reindex(dates) > 0).to_numpy()
    assert not (df.notna().to_numpy() & ~traded).any()
    assert df.notna().to_numpy().sum() > 0.8 * traded.sum()


def test_an_industry_neutralised_momentum_warns_nothing(market):
    # Some industries have no value on some dates (suspensions, listings):
    # the node gives NaN there as the frame function does, without its
    # numpy-style warning reaching the caller of execute_factor.
    ids, _, _ = market
    momentum = close / DELAY(close, 20) - 1
    with warnings.catch_warnings():
        warnings.simplefilter('error')
        df = execute_factor(INDUSTRY_NEUTRALIZE(momentum), ids, START, END)
    with pytest.warns(RuntimeWarning, match='^Mean of empty slice$'):
        expected = industry_neutralize(execute_factor(momentum, ids, START, END))
    pd.testing.assert_frame_equal(df, expected)
