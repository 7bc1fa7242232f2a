"""The native evaluation lane gives the Python lane's results, value for value."""

import random

import numpy as np
import pandas as pd
import pytest

import corvel.rolling as R
from corvel.engine_v2 import execute_factor, fennox
from corvel.fix import FIX
from corvel.interface import AbstractFactor, LeafFactor
from corvel.leaf import Factor
from corvel.ombrix import RANK
from corvel.operators import ABS, AS_FLOAT, DELAY, DELTA, IF, LOG, MAX, MIN, SIGN, SIGNEDPOWER

from .conftest import DATES, IDS, A, C, Roll, py_count, py_ma, py_rising

LEAVES = [Factor('close'), Factor('open'), Factor('high'), Factor('volume')]
CONSTANTS = [0, 1, -2, 0.5, 3.25, True, np.float64(-1.5), np.int64(2)]


def random_tree(rng, depth):
    if depth == 0 or rng.random() < 0.2:
        return rng.choice(LEAVES)
    sub = lambda: random_tree(rng, depth - 1)  # noqa: E731
    operand = lambda: rng.choice(CONSTANTS) if rng.random() < 0.3 else sub()  # noqa: E731
    kind = rng.randrange(22)
    if kind < 5:
        op = rng.choice(['+', '-', '*', '/', '**'])
        a, b = sub(), operand()
        if rng.random() < 0.5:
            a, b = b, a
        if op == '**':
            return a**b if not isinstance(a, (int, float, np.number)) else sub() ** b
        return {'+': lambda: a + b, '-': lambda: a - b, '*': lambda: a * b, '/': lambda: a / b}[
            op
        ]()
    if kind < 8:
        a, b = sub(), operand()
        return rng.choice([a < b, a <= b, a > b, a >= b, a == b, a != b])
    if kind == 8:
        return (
            (sub() > sub()) & (sub() < operand())
            if rng.random() < 0.5
            else (sub() > operand()) | ~(sub() < sub())
        )
    if kind == 9:
        return rng.choice(
            [-sub(), abs(sub()), ABS(sub()), SIGN(sub()), LOG(sub()), AS_FLOAT(sub() > sub())]
        )
    if kind == 10:
        return rng.choice([MIN, MAX])(sub(), operand())
    if kind == 11:
        return IF(sub() > operand(), sub(), operand())
    if kind == 12:
        return rng.choice([DELAY, DELTA])(sub(), rng.randrange(0, 3))
    if kind == 13:
        return SIGNEDPOWER(sub(), rng.choice([2, 0.5, sub()]))
    if kind == 14:
        return Roll(py_ma, sub(), rng.randrange(1, 4))
    if kind == 15:
        return Roll(py_count, sub() > operand(), rng.randrange(1, 4))
    if kind == 16:
        return Roll(py_rising, sub(), rng.randrange(2, 4))
    if kind in (17, 18):
        return rng.choice([R.MA, R.SUM, R.STD, R.TS_MAX, R.TS_RANK, R.COUNT])(
            sub(), rng.randrange(1, 4)
        )
    if kind == 19:
        return rng.choice([R.CORRELATION, R.COVARIANCE])(sub(), sub(), rng.randrange(2, 4))
    if kind == 20:
        return RANK(sub())
    return FIX(sub(), rng.choice([A, C]))


def build(rng):
    # some combinations cannot be built (a leaf on the left of == gives a plain
    # bool, FIX refuses a fixed factor): draw again
    while True:
        try:
            factor = random_tree(rng, rng.randrange(1, 5))
        except (TypeError, ValueError, AssertionError):
            continue
        if isinstance(factor, AbstractFactor):
            return factor * 1 if isinstance(factor, LeafFactor) else factor


def run(factor, native, monkeypatch):
    monkeypatch.setattr(fennox, '_NATIVE_LANE', native)
    try:
        return execute_factor(factor, IDS, DATES[0], DATES[-1]), fennox._LAST_LANE
    except Exception as exc:  # both lanes must fail alike
        return type(exc), str(exc)


@pytest.fixture
def market(client):
    # a missing price on a traded day, a zero to divide by, a negative to log
    client.adjusted['high'].loc[DATES[7], A] = np.nan
    client.adjusted['open'].loc[DATES[8], C] = 0.0
    client.adjusted['open'].loc[DATES[4], A] = -3.0
    return client


@pytest.mark.parametrize('seed', range(60))
def test_random_trees(market, monkeypatch, seed):
    rng = random.Random(seed)
    factor = build(rng)
    native = run(factor, True, monkeypatch)
    python = run(factor, False, monkeypatch)
    if isinstance(python[0], type):
        assert native == python, factor
        return
    assert python[1] == 'python'
    pd.testing.assert_frame_equal(native[0], python[0], check_exact=True, obj=repr(factor))


@pytest.mark.parametrize(
    'factor',
    [
        Factor('close') + Factor('open') * 2 - abs(Factor('high') - 30) / Factor('volume'),
        IF(Factor('close') > 25, Factor('open'), -Factor('close')),
        R.MA(Factor('close'), 3) + R.CORRELATION(Factor('close'), Factor('open'), 3),
        R.COUNT(Factor('close') > R.MA(Factor('close'), 2), 3) * 1.5,
        DELTA(Factor('close'), 2) / DELAY(Factor('close'), 1),
    ],
)
def test_fully_native_trees_run_natively(market, monkeypatch, factor):
    native = run(factor, True, monkeypatch)
    assert native[1] == 'native'
    python = run(factor, False, monkeypatch)
    pd.testing.assert_frame_equal(native[0], python[0], check_exact=True)


@pytest.mark.parametrize('native', [True, False])
@pytest.mark.parametrize('power', [500, -500])
def test_correlation_of_series_scaled_by_a_power_of_two_is_unchanged(
    market, monkeypatch, native, power
):
    # at 2^500 the product of the two variances overflows, at 2^-500 it is 0
    scale = 2.0**power
    scaled = R.CORRELATION(Factor('close') * scale, Factor('open') * scale, 4)
    got, lane = run(scaled, native, monkeypatch)
    want, _ = run(R.CORRELATION(Factor('close'), Factor('open'), 4), native, monkeypatch)
    assert lane == ('native' if native else 'python')
    assert want.notna().sum().sum() > 10 and (want.abs() < 0.99).sum().sum() > 2
    pd.testing.assert_frame_equal(got, want, check_exact=True)


def test_python_kernels_receive_lane_dtypes(market, monkeypatch):
    seen = []

    def spy(x, n):
        seen.append(np.asarray(x).dtype)
        return py_ma(x, n)

    close = Factor('close')
    factor = (
        Roll(spy, R.COUNT(close > 20, 2), 2)
        + Roll(spy, close > 20, 2)
        + Roll(spy, AS_FLOAT(close > 20), 2)
        + Roll(spy, (close > 20) + 1, 2)
    )
    for native in (True, False):
        seen.clear()
        run(factor, native, monkeypatch)
        assert seen[:4] == [
            np.dtype('int64'),
            np.dtype('bool'),
            np.dtype('float64'),
            np.dtype('int64'),
        ]


@pytest.mark.parametrize(
    'factor, error',
    [
        ((Factor('close') > 25) - (Factor('open') > 25), TypeError),
        (SIGN(Factor('close') > 25), TypeError),
        (-(Factor('close') > 25) + 1, TypeError),
    ],
)
def test_numpy_refusals_surface_in_both_lanes(market, monkeypatch, factor, error):
    native = run(factor, True, monkeypatch)
    assert issubclass(native[0], error)
    assert native == run(factor, False, monkeypatch)


class RandomMarket:
    """A random market of 61 instruments x 150 days (some suspended days, a
    late listing, one instrument never trading), in the client's row form."""

    def __init__(self, seed=11, n=61, ndays=150):
        rng = np.random.default_rng(seed)
        self.dates = pd.bdate_range('2021-01-04', periods=ndays)
        self.ids = ['{:06d}.XSHE'.format(i) for i in range(n)]
        close = 10 * np.exp(np.cumsum(rng.normal(0, 0.03, (ndays, n)), axis=0))
        volume = rng.uniform(1e5, 1e6, (ndays, n))
        volume[rng.random((ndays, n)) < 0.05] = 0.0
        volume[: ndays // 2, 5] = np.nan  # listed half-way
        volume[:, 7] = 0.0  # never trades
        fields = {
            'close': close,
            'open': close * rng.normal(1, 0.02, (ndays, n)),
            'high': close * 1.01,
            'low': close * 0.99,
            'volume': volume,
        }
        index = pd.MultiIndex.from_product([self.ids, self.dates], names=['order_book_id', 'date'])
        self.long = pd.DataFrame({f: v.T.reshape(-1) for f, v in fields.items()}, index=index)

    def get_trading_dates(self, start, end, market='cn'):
        d = self.dates
        return list(d[(d >= pd.Timestamp(start)) & (d <= pd.Timestamp(end))])

    def trading_date_offset(self, date, n, market='cn'):
        return self.dates[0]

    def get_latest_trading_date(self, market='cn'):
        return self.dates[-1] + pd.Timedelta(days=7)

    def get_price(
        self,
        ids,
        start,
        end,
        frequency='1d',
        fields=None,
        adjust_type='post_volume',
        expect_df=True,
        market='cn',
    ):
        return self.long[list(fields)]


close, open_, volume = Factor('close'), Factor('open'), Factor('volume')


@pytest.mark.parametrize(
    'factor',
    [
        LOG(close) * SIGNEDPOWER(open_ - close, 0.5) + (open_ / close) ** 1.5,
        R.MA(LOG(volume), 5) / LOG(open_ - close + 0.3) - SIGNEDPOWER(close - open_, open_ / close),
        R.CORRELATION(LOG(close), DELTA(volume, 1), 10) + RANK(LOG(open_)) ** 2,
    ],
)
def test_thread_count_leaves_results_unchanged(random_market, monkeypatch, factor):
    ids = random_market.ids
    start, end = random_market.dates[0], random_market.dates[-1]
    results = []
    for threads in (1, 3, 8):
        monkeypatch.setattr(fennox, '_NATIVE_THREADS', threads)
        results.append(execute_factor(factor, ids, start, end))
        assert threads == fennox._LAST_THREADS  # log and powers leave the GIL released
    bits = [r.to_numpy().view(np.int64) for r in results]
    for other in bits[1:]:
        np.testing.assert_array_equal(other, bits[0])
    assert np.isfinite(results[0].to_numpy()).sum() > 1000
    monkeypatch.setattr(fennox, '_NATIVE_LANE', False)
    pd.testing.assert_frame_equal(
        execute_factor(factor, ids, start, end), results[0], check_exact=True
    )


@pytest.mark.parametrize(
    'factor',
    [
        LOG(close),
        close**0.5 + close**-2 + close ** (1 / 3),
        (open_ - close) ** (close - open_),
        2.5 ** (open_ - close),
        SIGNEDPOWER(open_ - close, 1 / 3) + SIGNEDPOWER(close, open_ - close),
    ],
)
def test_log_and_powers_bit_for_bit(random_market, monkeypatch, factor):
    # specials among the values: zeros of both signs, infinities, NaN,
    # subnormals, huge and tiny magnitudes, negatives
    special = [0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, 2.2e-308, 1e308, -1e-300, -3.5, 1.0]
    values = random_market.long['close'].to_numpy().copy()
    values[::7] = np.resize(special, values[::7].shape)
    random_market.long['close'] = values
    ids = random_market.ids
    start, end = random_market.dates[0], random_market.dates[-1]
    native = execute_factor(factor, ids, start, end)
    assert fennox._LAST_THREADS != 0
    monkeypatch.setattr(fennox, '_NATIVE_LANE', False)
    python = execute_factor(factor, ids, start, end)
    np.testing.assert_array_equal(
        native.to_numpy().view(np.int64), python.to_numpy().view(np.int64)
    )
