"""A handful of alphas computed by the engine over a few stocks of the default
market, value by value against a plain pandas/numpy evaluation of the same
formulas (written out again below as ordinary Python over reference values).

Left out: alphas that rank quantities which tie exactly in exact arithmetic
(covariances of ranks in alphas 13 and 16, decays of 0/1 series in alpha 92):
there the last bit of rounding decides the order of tied values.
"""

import types

import numpy as np
import pandas as pd
import pytest

import brisol
from corvel.engine_v2 import execute_factor, fennox

from .reference import (
    CORRELATION,
    DECAY_LINEAR,
    DELAY,
    DELTA,
    IF,
    INDUSTRY_NEUTRALIZE,
    LOG,
    MA,
    MAX,
    MIN,
    PRODUCT,
    RANK,
    SCALE,
    SIGNEDPOWER,
    STDDEV,
    SUM,
    TS_ARGMAX,
    TS_MAX,
    TS_MIN,
    TS_RANK,
    Market,
)

# industry means over dates on which a group has no value yet
pytestmark = pytest.mark.filterwarnings('ignore:Mean of empty slice:RuntimeWarning')


def base_fields(m):
    f = types.SimpleNamespace()
    f.OPEN, f.CLOSE, f.LOW, f.HIGH, f.VOLUME = (
        m.leaf(n) for n in ['open', 'close', 'low', 'high', 'volume']
    )
    f.RETURNS = (f.CLOSE - DELAY(f.CLOSE, 1)) / DELAY(f.CLOSE, 1)
    f.CAP = m.leaf('market_cap')
    f.VWAP = m.leaf('total_turnover') / f.VOLUME
    f.ADV = lambda n: MA(f.VOLUME, n)
    return f


# fmt: off
FORMULAS = {
    1: lambda f: RANK(TS_ARGMAX(SIGNEDPOWER(IF(f.RETURNS < 0, STDDEV(f.RETURNS, 20), f.CLOSE), 2.0), 5)) - 0.5,
    44: lambda f: -1 * CORRELATION(f.HIGH, RANK(f.VOLUME), 5),
    25: lambda f: RANK((-1 * f.RETURNS) * f.ADV(20) * f.VWAP * (f.HIGH - f.CLOSE)),
    29: lambda f: (
        MIN(PRODUCT(RANK(RANK(SCALE(LOG(SUM(TS_MIN(RANK(RANK(-1 * RANK(DELTA(f.CLOSE - 1, 5)))), 2), 1))))), 1), 5)
        + TS_RANK(DELAY(-1 * f.RETURNS, 6), 5)
    ),
    41: lambda f: (f.HIGH * f.LOW) ** 0.5 - f.VWAP,
    48: lambda f: (
        INDUSTRY_NEUTRALIZE(CORRELATION(DELTA(f.CLOSE, 1), DELTA(DELAY(f.CLOSE, 1), 1), 250) * DELTA(f.CLOSE, 1) / f.CLOSE)
        / SUM((DELTA(f.CLOSE, 1) / DELAY(f.CLOSE, 1)) ** 2, 250)
    ),
    54: lambda f: (-1 * ((f.LOW - f.CLOSE) * f.OPEN ** 5)) / ((f.LOW - f.HIGH) * f.CLOSE ** 5),
    56: lambda f: 0 - 1 * (RANK(SUM(f.RETURNS, 10) / SUM(SUM(f.RETURNS, 2), 3)) * RANK(f.RETURNS * f.CAP)),
    62: lambda f: (
        RANK(CORRELATION(f.VWAP, SUM(f.ADV(20), 22), 10))
        < RANK((RANK(f.OPEN) + RANK(f.OPEN)) < (RANK((f.HIGH + f.LOW) / 2) + RANK(f.HIGH)))
    ) * -1,
    71: lambda f: MAX(
        TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(f.CLOSE, 3), TS_RANK(f.ADV(180), 12), 18), 4), 16),
        TS_RANK(DECAY_LINEAR(RANK((f.LOW + f.OPEN) - (f.VWAP + f.VWAP)) ** 2, 16), 4),
    ),
    84: lambda f: SIGNEDPOWER(TS_RANK(f.VWAP - TS_MAX(f.VWAP, 15), 21), DELTA(f.CLOSE, 5)),
    101: lambda f: (f.CLOSE - f.OPEN) / ((f.HIGH - f.LOW) + 0.001),
}
# fmt: on


@pytest.fixture(scope='module')
def window():
    end = brisol.trading_date_offset(brisol.get_latest_trading_date(), -3)
    return brisol.trading_date_offset(end, -120), end


@pytest.fixture(scope='module')
def stocks(window):
    """About forty stocks: every 40th listed one, plus a few that are
    suspended for a while and a few that list, inside the window."""
    start, end = window
    listed = sorted(brisol.all_instruments('CS', date=end)['order_book_id'])
    volume = brisol.get_price(listed, start, end, fields='volume')
    suspended = [s for s in listed if (volume[s] == 0).sum() >= 3]
    new = [s for s in listed if volume[s].isna().any()]
    chosen = set(listed[::40]) | set(suspended[:4]) | set(new[:3])
    assert suspended and new
    return sorted(chosen)


@pytest.mark.parametrize('number', FORMULAS)
def test_alpha_values_agree_with_a_pandas_evaluation(zintar, stocks, window, number):
    alpha = zintar.ALPHA_(number)
    start, end = window
    got = execute_factor(alpha, stocks, start, end)
    assert fennox._LAST_LANE == 'native'

    market = Market(stocks, start, end, alpha.shift + 126 if alpha.shift > 0 else 0)
    want = market.cut(FORMULAS[number](base_fields(market)))

    pd.testing.assert_index_equal(got.index, want.index)
    assert list(got.columns) == stocks
    g, w = got.to_numpy(), want.to_numpy()
    assert np.array_equal(np.isnan(g), np.isnan(w))
    assert np.isnan(g).mean() < 0.5
    both = ~np.isnan(g)
    np.testing.assert_allclose(g[both], w[both], rtol=1e-9, atol=1e-12)
