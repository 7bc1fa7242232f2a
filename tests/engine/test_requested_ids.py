"""What execute_factor computes does not depend on how the ids are asked for:
their order, an unknown id among them, an id asked twice; and a pinned
instrument whose value comes from a cross-section must be among them."""

import contextlib
import io
import random
import warnings

import numpy as np
import pandas as pd
import pytest

from corvel.engine_v2 import execute_factor, fennox
from corvel.fix import FIX
from corvel.interface import AbstractUserDefinedLeafFactor
from corvel.leaf import Factor
from corvel.ombrix import CS_ZSCORE, INDUSTRY_NEUTRALIZE, RANK
from corvel.rolling import MA

from .conftest import DATES, IDS, A, B, C, FakeClient, Roll, WideClient, py_ma, serve

close, volume, pe = Factor('close'), Factor('volume'), Factor('pe_ratio')
X = '000000.XSHE'  # an instrument no market here knows
# A trading day before the market's first bar: no instrument trades on it.
BARLESS = pd.Timestamp('2019-12-31')
CALENDAR = DATES.insert(0, BARLESS)


def with_barless_day(base):
    class Client(base):
        def get_trading_dates(self, start, end, market='cn'):
            self._record('get_trading_dates', (start, end), {'market': market})
            start, end = pd.Timestamp(start), pd.Timestamp(end)
            return list(CALENDAR[(CALENDAR >= start) & (CALENDAR <= end)])

        def trading_date_offset(self, date, n, market='cn'):
            return CALENDAR[0]

    return Client


@pytest.fixture(params=[FakeClient, WideClient], ids=['rows', 'wide'])
def barless_client(request, monkeypatch):
    return serve(monkeypatch, with_barless_day(request.param)())


def unknown_first(ids):
    return [X] + ids


ORDERS = {
    'reversed': lambda ids: ids[::-1],
    'shuffled': lambda ids: [B, C, A],
    'unknown first': unknown_first,
}

# Trees whose leaves are read both inside a cross-section that holds another
# cross-section and outside it.
CROSS_SECTION_TREES = {
    'rank': RANK(close * RANK(volume)) * close,
    'zscore': CS_ZSCORE(close * RANK(volume)) * close,
    'rolling over ranks': Roll(py_ma, RANK(close * RANK(volume)), 2) + close,
    'native rolling over ranks': MA(RANK(close - RANK(volume)), 3) * close - volume,
}


@pytest.mark.parametrize('lane', ['native', 'python'])
@pytest.mark.parametrize('order', list(ORDERS))
@pytest.mark.parametrize('tree', list(CROSS_SECTION_TREES))
def test_values_do_not_depend_on_the_order_of_the_ids(
    barless_client, monkeypatch, tree, order, lane
):
    monkeypatch.setattr(fennox, '_NATIVE_LANE', lane == 'native')
    factor = CROSS_SECTION_TREES[tree]
    want = execute_factor(factor, IDS, BARLESS, DATES[-1])
    assert want.index[0] == BARLESS and want.iloc[0].isna().all()
    assert want.iloc[1:].notna().to_numpy().sum() > 20
    ids = ORDERS[order](IDS)
    got = execute_factor(factor, ids, BARLESS, DATES[-1])
    assert list(got.columns) == ids
    pd.testing.assert_frame_equal(got[IDS], want, check_exact=True)
    if X in ids:
        assert got[X].isna().all()


def test_an_evaluation_after_the_caller_changed_its_list_of_ids(barless_client):
    # the same list object, reordered between two calls
    factor = CROSS_SECTION_TREES['rank']
    ids = list(IDS)
    want = execute_factor(factor, ids, BARLESS, DATES[-1])
    ids.reverse()
    got = execute_factor(factor, ids, BARLESS, DATES[-1])
    pd.testing.assert_frame_equal(got[IDS], want, check_exact=True)


class Ones(AbstractUserDefinedLeafFactor):
    def execute(self, order_book_ids, start_date, end_date, market):
        return pd.DataFrame(1.0, index=DATES, columns=list(order_book_ids))


# One tree per kind of node the engine evaluates.
NODE_KINDS = {
    'price leaf': close,
    'constant tree': close * 0 + 2,
    'arithmetic': close / volume,
    'rolling (python kernel)': Roll(py_ma, close, 3),
    'rolling (native kernel)': MA(close, 3),
    'cross-sectional': RANK(close),
    'cross-sectional inside': close * RANK(volume),
    'rolling over cross-sectional': MA(RANK(close), 2),
    'pinned leaf': close - FIX(close, C),
    'pinned cross-section': close * FIX(RANK(close), A),
    'user-defined leaf': Ones() * close,
}


@pytest.mark.parametrize('lane', ['native', 'python'])
@pytest.mark.parametrize('kind', list(NODE_KINDS))
def test_a_repeated_id_is_computed_once_and_given_where_asked(client, monkeypatch, kind, lane):
    monkeypatch.setattr(fennox, '_NATIVE_LANE', lane == 'native')
    factor = NODE_KINDS[kind]
    want = execute_factor(factor, IDS, DATES[0], DATES[-1])
    asked = [B, A, C, A, B]
    got = execute_factor(factor, asked, DATES[0], DATES[-1])
    assert list(got.columns) == asked
    assert got.notna().to_numpy().sum() > 0
    for i, oid in enumerate(asked):
        np.testing.assert_array_equal(got.iloc[:, i].to_numpy(), want[oid].to_numpy())


def test_a_repeated_id_with_a_universe(client):
    factor = RANK(close)
    want = execute_factor(factor, IDS, DATES[0], DATES[-1], universe='000300.XSHG')
    got = execute_factor(factor, [A, B, C, B], DATES[0], DATES[-1], universe='000300.XSHG')
    pd.testing.assert_frame_equal(got.iloc[:, :3], want, check_exact=True)
    np.testing.assert_array_equal(got.iloc[:, 3].to_numpy(), want[B].to_numpy())


PINNED_CROSS_SECTIONS = {
    'cross-sectional': lambda: FIX(RANK(close), C),
    'rolling over cross-sectional': lambda: FIX(Roll(py_ma, RANK(close), 2), C),
    'arithmetic over cross-sectional': lambda: close - FIX(RANK(close) * 2, C),
}


@pytest.mark.parametrize('lane', ['native', 'python'])
@pytest.mark.parametrize('tree', list(PINNED_CROSS_SECTIONS))
def test_a_pinned_cross_section_needs_the_pin_among_the_ids(client, monkeypatch, tree, lane):
    monkeypatch.setattr(fennox, '_NATIVE_LANE', lane == 'native')
    factor = PINNED_CROSS_SECTIONS[tree]()
    with pytest.raises(ValueError, match=r"'600000\.XSHG'.*include '600000\.XSHG' among the"):
        execute_factor(factor, [A, B], DATES[0], DATES[-1])
    # with the pin among them, its value on every date
    df = execute_factor(factor, [A, B, C], DATES[0], DATES[-1])
    assert df[A].notna().sum() >= 8


# ---- the default synthetic market

MARKET_START = pd.Timestamp('2015-01-05')  # its first bar


@pytest.fixture(scope='module')
def market_ids():
    import brisol

    brisol.init(None)  # the default market, built by the client on first use
    assert fennox.brisol is brisol
    ids = sorted(brisol.all_instruments('CS').order_book_id)
    return ids[::8]


@pytest.fixture(scope='module')
def alphas():
    with contextlib.redirect_stdout(io.StringIO()):
        import corvel.zintar as zintar
    return zintar


@pytest.mark.slow
@pytest.mark.parametrize(
    'tree, end',
    [
        ('rank', '2015-06-30'),
        ('zscore', '2015-06-30'),
        ('industry neutralize', '2015-06-30'),
        ('alpha 39', '2016-06-30'),  # a year of look-back
    ],
)
def test_default_market_from_before_its_first_bar_in_any_order(market_ids, alphas, tree, end):
    factor = {
        'rank': RANK(close * RANK(volume)) * close,
        'zscore': CS_ZSCORE(close * RANK(volume)) * close,
        'industry neutralize': INDUSTRY_NEUTRALIZE(close * RANK(volume)) * close,
        'alpha 39': alphas.ALPHA_(39),
    }[tree]
    start = '2014-12-01'
    shuffled = list(market_ids)
    random.Random(5).shuffle(shuffled)
    asked = unknown_first(shuffled)
    with warnings.catch_warnings():
        warnings.simplefilter('ignore', RuntimeWarning)  # industry means of empty groups
        want = execute_factor(factor, market_ids, start, end)
        with pytest.warns(UserWarning, match='does not know 1 of the order_book_ids'):
            got = execute_factor(factor, asked, start, end)
    assert want.index[0] < MARKET_START and want.loc[:MARKET_START].iloc[:-1].isna().all().all()
    assert want.notna().to_numpy().mean() > 0.2
    assert list(got.columns) == asked
    # the same values; an industry's mean is summed in the order of its columns
    pd.testing.assert_frame_equal(got[market_ids], want, check_exact=False, rtol=1e-12)
    assert got[X].isna().all()


@pytest.mark.slow
def test_every_alpha_with_a_repeated_id(market_ids, alphas):
    ids = market_ids[:12]
    asked = ids + [ids[3], ids[0]]
    start, end = '2022-03-01', '2022-06-30'
    with warnings.catch_warnings():
        warnings.simplefilter('ignore', RuntimeWarning)
        for number in range(1, 102):
            factor = alphas.ALPHA_(number)
            want = execute_factor(factor, ids, start, end)
            got = execute_factor(factor, asked, start, end)
            assert list(got.columns) == asked, number
            name = 'alpha {}'.format(number)
            pd.testing.assert_frame_equal(got.iloc[:, : len(ids)], want, check_exact=True, obj=name)
            again = want[[ids[3], ids[0]]]
            pd.testing.assert_frame_equal(
                got.iloc[:, len(ids) :], again, check_exact=True, obj=name
            )
