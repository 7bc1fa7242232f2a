"""execute_factor given what a careless user gives it: ids and dates in other
forms than a list and a string, user-defined leaves returning the wrong type,
date ranges outside the data, windows beyond any history."""

import numbers
import warnings

import numpy as np
import pandas as pd
import pytest

import brisol
from corvel import rolling, zintar
from corvel.engine_v2 import execute_factor
from corvel.exception import CorvelDataUnavailable
from corvel.fix import FIX
from corvel.interface import AbstractUserDefinedLeafFactor
from corvel.leaf import Factor
from corvel.ombrix import QUANTILE, quantile
from corvel.operators import DELAY, DELTA, REF
from corvel.rolling import MA

from .conftest import DATES, IDS, A, B, C

close, pe = Factor('close'), Factor('pe_ratio')
START, END = '2020-01-03', '2020-01-14'


def same_frame(got, expected):
    assert [type(c) for c in got.columns] == [str] * len(got.columns)
    pd.testing.assert_frame_equal(got, expected, check_exact=True)


# ---- order_book_ids


@pytest.mark.parametrize(
    'make',
    [
        pd.Index,
        np.array,
        tuple,
        pd.Series,
        iter,
        lambda ids: dict.fromkeys(ids),
    ],
    ids=['Index', 'ndarray', 'tuple', 'Series', 'iterator', 'dict'],
)
@pytest.mark.parametrize(
    'factor', [close * 1, MA(close, 3), close - FIX(close, B)], ids=['price', 'rolling', 'fixed']
)
def test_ids_as_any_list_like(client, make, factor):
    expected = execute_factor(factor, [A, C], START, END)
    same_frame(execute_factor(factor, make([A, C]), START, END), expected)


def test_ids_in_an_index_with_a_pinned_instrument(client):
    # The pinned id is loaded beside the requested one, never glued to it.
    df = execute_factor(close - FIX(close, B), pd.Index([A]), START, END)
    assert list(df.columns) == [A]
    assert df[A].notna().sum() == 6  # A's traded days on which B traded too


@pytest.mark.parametrize(
    'factor', [close * 1, MA(close, 3), pe], ids=['price', 'rolling', 'stored']
)
def test_one_string_is_one_id(client, factor):
    same_frame(execute_factor(factor, A, START, END), execute_factor(factor, [A], START, END))


@pytest.mark.parametrize('ids', [None, 5, 1.5])
def test_ids_that_are_no_list(client, ids):
    with pytest.raises(
        TypeError,
        match=r'^order_book_ids: expected a list of order_book_id '
        r'strings \(or one id as a string\), got ',
    ):
        execute_factor(close * 1, ids, START, END)


# ---- dates


@pytest.mark.parametrize(
    'start, end',
    [
        (20200103, 20200114),
        (np.int64(20200103), np.int32(20200114)),
        ('20200103', 20200114),
    ],
)
@pytest.mark.parametrize('factor', [close * 1, MA(close, 3)], ids=['price', 'rolling'])
def test_integer_dates_are_yyyymmdd(client, factor, start, end):
    same_frame(execute_factor(factor, IDS, start, end), execute_factor(factor, IDS, START, END))


@pytest.mark.parametrize(
    'start, end, bad',
    [
        (20201301, END, 'start_date: cannot read 20201301'),  # no 13th month
        (2020010, END, 'start_date: cannot read 2020010'),  # seven digits
        (-20200103, END, 'start_date: cannot read -20200103'),
        (START, 20200103.0, 'end_date: cannot read 20200103.0'),  # pandas: nanoseconds
        (True, END, 'start_date: cannot read True'),
        (START, None, 'end_date: a date is required, got None'),
    ],
)
def test_what_is_no_date(client, start, end, bad):
    with pytest.raises(ValueError, match='^' + bad):
        execute_factor(close * 1, IDS, start, end)


def test_integer_end_date_in_the_missing_stored_factor_message(client):
    with pytest.raises(CorvelDataUnavailable, match=r'^factor missing@2020-01-08 not available$'):
        execute_factor(Factor('missing'), IDS, 20200106, 20200108)


# ---- user-defined leaves returning the wrong type


class Returns(AbstractUserDefinedLeafFactor):
    def __init__(self, value):
        self.value = value

    def execute(self, order_book_ids, start_date, end_date, market):
        return self.value


@pytest.mark.parametrize(
    'value, got',
    [
        (pd.Series([1.0, 2.0]), 'got Series'),
        (np.ones((10, 3)), 'got ndarray'),
        (3, 'got int'),
        ('frame', 'got str'),
        ({A: [1.0]}, 'got dict'),
        (pd.DataFrame({A: [1.0]}, index=['2020-01-15']), 'its rows must be dates'),
        (
            pd.DataFrame({A: [1.0]}, index=pd.MultiIndex.from_tuples([(A, DATES[-1])])),
            'its rows must be dates',
        ),
    ],
)
@pytest.mark.parametrize(
    'wrap',
    [lambda leaf: leaf, lambda leaf: leaf * 2, lambda leaf: MA(leaf, 2)],
    ids=['leaf', 'arithmetic', 'rolling'],
)
def test_user_leaf_of_the_wrong_type(client, value, got, wrap):
    with pytest.raises(
        TypeError,
        match=r'^user-defined leaf Returns\(\): execute must return a '
        r'DataFrame of dates by order_book_ids.*' + got,
    ):
        execute_factor(wrap(Returns(value)), IDS, DATES[0], DATES[-1])


def test_user_leaf_returning_none_or_an_empty_frame_is_unavailable(client):
    for value in (None, pd.DataFrame()):
        with pytest.raises(CorvelDataUnavailable, match='not available'):
            execute_factor(Returns(value) * 1, IDS, DATES[0], DATES[-1])


# ---- cross-sectional frame functions given a series


def test_quantile_of_a_series_says_what_it_takes():
    with pytest.raises(
        TypeError,
        match=r'^quantile: df must be a DataFrame of dates by '
        r'order_book_ids \(one row per date\), got Series',
    ):
        quantile(pd.Series([1.0, 2.0, 3.0]), 2)


# ---- dates outside the data, and look-backs beyond any history (the default market)


def first_day_with_bars(market='cn'):
    """The first day on which the store holds bars of the market (its calendar
    begins years earlier)."""
    ((first,),) = brisol.store.query_rows(
        'SELECT min(b.date) FROM bars b JOIN instruments i USING (order_book_id) '
        'WHERE i.market = ?',
        [market],
    )
    return pd.Timestamp(first)


@pytest.fixture(scope='module')
def market():
    brisol.init(None)  # the default market, built by the client on first use
    ids = list(brisol.all_instruments('CS').order_book_id[:2])
    first = first_day_with_bars()
    assert first > brisol.get_trading_dates('2000-01-01', '2030-01-01')[0]
    latest = brisol.get_latest_trading_date()
    return ids, 'cover {} to {}'.format(first.date(), latest.date())


@pytest.mark.parametrize(
    'start, end, beyond_latest',
    [
        ('2100-01-04', '2100-02-01', True),
        ('1900-01-04', '1900-02-01', False),
    ],
)
@pytest.mark.parametrize(
    'factor', [close * 1, MA(close, 5), MA(pe, 3)], ids=['price', 'rolling', 'rolling stored']
)
def test_range_outside_the_data(market, factor, start, end, beyond_latest):
    ids, cover = market
    if factor.shift == 0 and not beyond_latest:
        # no look-back: the empty range is computed, as for any range without dates
        assert execute_factor(factor, ids, start, end).empty
        return
    message = "^execute_factor: no trading data from {} to {}; the data of market 'cn' {}$".format(
        start, end, cover
    )
    with warnings.catch_warnings():
        warnings.filterwarnings('ignore', 'volumes after', UserWarning)  # the end falls back
        with pytest.raises(ValueError, match=message):
            execute_factor(factor, ids, start, end)


@pytest.mark.parametrize(
    'start, end',
    [
        ('2008-01-02', '2010-12-31'),  # the calendar holds these days, the bars begin later
        ('2014-06-03', '2015-01-04'),  # up to the day before the first bar
    ],
)
@pytest.mark.parametrize(
    'factor', [MA(close, 5), MA(close, 5) - close, MA(pe, 3)], ids=['rolling', 'mixed', 'stored']
)
def test_look_back_before_the_data_begin(market, factor, start, end):
    ids, cover = market
    message = "^execute_factor: no trading data from {} to {}; the data of market 'cn' {}$".format(
        start, end, cover
    )
    with pytest.raises(ValueError, match=message):
        execute_factor(factor, ids, start, end)


def test_look_back_reaching_the_first_bar_is_computed(market):
    ids, _ = market
    first = first_day_with_bars()
    df = execute_factor(MA(close, 5), ids, '2014-06-03', first + pd.Timedelta(days=10))
    assert df.index[0] < first and df.loc[first:].notna().any().any()
    assert df.loc[: first - pd.Timedelta(days=1)].isna().all().all()


def test_dates_in_the_wrong_order_are_named_as_given(market):
    ids, _ = market
    with pytest.raises(ValueError, match=r'^start_date 2024-06-28 is after end_date 2024-06-03$'):
        execute_factor(close * 1, ids, '2024-06-28', '2024-06-03')


def test_integer_dates_on_the_default_market(market):
    ids, _ = market
    for factor in (MA(close, 5), pe):
        got = execute_factor(factor, ids, 20240603, 20240628)
        assert got.index[0] == pd.Timestamp('2024-06-03') and got.notna().any().any()
        same_frame(got, execute_factor(factor, ids, '2024-06-03', '2024-06-28'))


@pytest.mark.parametrize(
    'factor',
    # (a single window beyond 64 bits is refused when the node is built)
    [MA(close, 2**63 - 1), MA(MA(close, 2**62), 2**62), MA(MA(MA(close, 2**62), 2**62), 2**62)],
    ids=['2**63-1', '2*2**62', '3*2**62'],
)
def test_look_back_beyond_any_history(market, factor):
    ids, _ = market
    with pytest.raises(
        ValueError, match=r'^execute_factor: the factor looks back \d+ trading days'
    ):
        execute_factor(factor, ids, '2024-06-03', '2024-06-28')


def _window_operators():
    """Every builder taking a window or a count of trading days: (name,
    build(value), message for a value beyond 64 bits, formatted with it)."""
    rows = []
    for k in rolling._KERNELS:
        two = k.form == 'window_first'
        for name in (k.builder,) + k.aliases:
            b = getattr(rolling, name)
            build = (lambda w, b=b: b(close, pe, w)) if two else (lambda w, b=b: b(close, w))
            rows.append((name, build, k.name + ': window must be at most {}, got {!r}'))
    return rows + [
        ('EVERY', lambda w: rolling.EVERY(close, w), 'count: window must be at most {}, got {!r}'),
        ('ADV', lambda w: zintar.ADV(w), 'ma: window must be at most {}, got {!r}'),
        ('QUANTILE', lambda w: QUANTILE(close, w), 'bins should be at most {}, got {}'),
        ('DELAY', lambda w: DELAY(close, w), 'DELAY: n must be at most {}, got {!r}'),
        ('REF', lambda w: REF(close, w), 'REF: n must be at most {}, got {!r}'),
        ('DELTA', lambda w: DELTA(close, w), 'DELTA: n must be at most {}, got {!r}'),
    ]


WINDOW_OPERATORS = _window_operators()


@pytest.mark.parametrize(
    'build, message', [r[1:] for r in WINDOW_OPERATORS], ids=[r[0] for r in WINDOW_OPERATORS]
)
def test_window_beyond_64_bits_is_refused_when_built(build, message):
    for value in (2**63, 10**300, np.uint64(2**63), np.uint64(2**64 - 1)):
        with pytest.raises(ValueError) as info:
            build(value)
        assert str(info.value) == message.format(2**63 - 1, value)
    build(2**63 - 1)  # the longest that builds; execute_factor names it too long


NUMPY_INTEGERS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


def stored_numbers(expr):
    """The numbers an expression holds (windows, counts, lags, and the
    keywords a cross-sectional node binds), in order."""
    if isinstance(expr, tuple):
        return [n for e in expr for n in stored_numbers(e)]
    if isinstance(expr, numbers.Number):
        return [expr]
    bound = getattr(expr, '_kwargs', {})
    return [v for v in bound.values() if isinstance(v, numbers.Number)]


@pytest.mark.parametrize('dtype', NUMPY_INTEGERS, ids=lambda t: t.__name__)
@pytest.mark.parametrize(
    'build', [r[1] for r in WINDOW_OPERATORS], ids=[r[0] for r in WINDOW_OPERATORS]
)
def test_numpy_integer_builds_the_node_of_its_python_int(client, build, dtype):
    # numpy integers used to stay in the node: a shift in their width (which
    # wraps around), and windows the engine did not read as windows
    node, plain = build(dtype(3)), build(3)
    assert repr(node) == repr(plain)
    assert type(node.shift) is int and node.shift == plain.shift
    held = stored_numbers(node.expr)
    assert [type(n) for n in held] == [type(n) for n in stored_numbers(plain.expr)]
    assert held == stored_numbers(plain.expr) and 3 in held
    same_frame(execute_factor(node, IDS, START, END), execute_factor(plain, IDS, START, END))


def test_long_window_within_range_is_all_missing(market):
    ids, _ = market
    df = execute_factor(MA(close, 2**40), ids, '2024-06-03', '2024-06-28')
    assert len(df) > 0 and df.isna().all().all()
