"""All 101 alphas over the default market (every listed stock, two years),
each in the engine's native lane, with every missing value accounted for:
days a stock does not trade (suspended, not yet listed), the look-back of its
first traded days, and undefined values (a zero divisor on a zero-range day,
a zero base raised to a negative power, a correlation over a window in which
one input stays constant)."""

import numpy as np
import pandas as pd
import pytest

import brisol
from corvel import AS_FLOAT, DELAY, DELTA, STDDEV, TS_MAX, TS_RANK, Pricing
from corvel.engine_v2 import execute_factor, fennox

pytestmark = [
    pytest.mark.slow,
    # industry means over dates on which a group has no value yet
    pytest.mark.filterwarnings('ignore:Mean of empty slice:RuntimeWarning'),
]

CLOSE, HIGH, LOW, VOLUME = Pricing.close, Pricing.high, Pricing.low, Pricing.volume
VWAP = Pricing.total_turnover / Pricing.volume


def zero_range():
    return (HIGH - LOW) == 0


# alpha -> (why some traded days with enough look-back have no value, the
# factor that is 1 (true) exactly on those days, whether every such day lacks
# a value)
CAUSES = {
    53: (
        'the day or nine traded days before closes at its low: a zero divisor',
        lambda: ((CLOSE - LOW) * DELAY((CLOSE - LOW), 9)) == 0,
        False,
    ),
    54: ('zero-range day: LOW - HIGH is zero', zero_range, True),
    60: ('zero-range day: HIGH - LOW is zero', zero_range, True),
    83: (
        'zero-range day: the divisor ((HIGH - LOW) / ...) / (VWAP - CLOSE) is zero or 0 / 0',
        zero_range,
        False,
    ),
    84: (
        'a zero ts-rank raised to a negative DELTA(CLOSE, 5)',
        lambda: (
            AS_FLOAT(TS_RANK((VWAP - TS_MAX(VWAP, 15)), 21) == 0) * AS_FLOAT(DELTA(CLOSE, 5) < 0)
            == 1
        ),
        True,
    ),
    26: (
        'a 5-day ts-rank of VOLUME or HIGH constant over a correlation window',
        lambda: (
            TS_MAX(AS_FLOAT((STDDEV(TS_RANK(VOLUME, 5), 5) * STDDEV(TS_RANK(HIGH, 5), 5)) == 0), 3)
            == 1
        ),
        True,
    ),
}

# Correlations over short windows of ranks or ts-ranks, which can stay
# constant (a run of rising prices keeps a ts-rank at its top; the
# highest-priced stock keeps rank 1): the share of such cells, at most.
CONSTANT_WINDOWS = {45: 0.08, 72: 0.12, 85: 0.06}
OTHER = 0.01


@pytest.fixture(scope='module')
def market():
    end = brisol.get_latest_trading_date()
    start = brisol.get_trading_dates(end - pd.DateOffset(years=2), end)[0]
    ids = list(brisol.all_instruments('CS', date=end)['order_book_id'])
    first = brisol.trading_date_offset(start, -(260 + 126))
    volume = brisol.get_price(ids, first, end, fields='volume').reindex(columns=ids)
    dates = pd.DatetimeIndex(brisol.get_trading_dates(first, end))
    return start, end, ids, volume.reindex(dates)


def accounted(factor, market):
    """True where the engine gives no value by construction: the stock does
    not trade that day, or it has not traded `shift` days yet since the
    first loaded day (the look-back the engine loads before start)."""
    start, end, _, volume = market
    shift = factor.shift
    first = brisol.trading_date_offset(start, -(shift + 126)) if shift > 0 else start
    traded = volume.loc[first:] > 0
    position = traded.cumsum() - 1
    return ((~traded) | (position < shift)).loc[start:end]


@pytest.mark.parametrize('number', range(1, 102))
def test_alpha_over_the_default_market(zintar, market, number):
    start, end, ids, _ = market
    alpha = zintar.ALPHA_(number)
    values = execute_factor(alpha, ids, start, end)
    assert fennox._LAST_LANE == 'native'
    assert list(values.columns) == ids and values.index[0] == start and values.index[-1] == end

    missing = values.isna().to_numpy()
    expected = accounted(alpha, market).to_numpy()
    # every day without trading or look-back has no value ...
    assert not (expected & ~missing).any()
    # ... and the other missing values have a known cause
    other = missing & ~expected
    if number in CAUSES:
        _, cause, exact = CAUSES[number]
        flagged = (execute_factor(cause(), ids, start, end) == 1).to_numpy() & ~expected
        assert not (other & ~flagged).any()
        if exact:
            assert np.array_equal(other, flagged)
    else:
        assert other.mean() <= CONSTANT_WINDOWS.get(number, OTHER)
    assert missing.mean() < 0.2
