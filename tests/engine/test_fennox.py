import re
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

from corvel.engine_v2 import execute_factor, fennox
from corvel.engine_v2.halvern import CachedHalvern
from corvel.exception import CorvelDataUnavailable
from corvel.fix import FIX
from corvel.interface import AbstractFactor, AbstractUserDefinedLeafFactor
from corvel.leaf import Factor
from corvel.ombrix import RANK

from .conftest import DATES, IDS, A, B, C, GenerationClient, Roll, py_ma, serve

close, volume, pe = Factor('close'), Factor('volume'), Factor('pe_ratio')
X = '000009.XSHE'  # an instrument the market does not know
NAN = np.nan


def col(frame, oid):
    return frame[oid].to_numpy()


def test_price_leaf(client):
    df = execute_factor(close, [B, X, A], '20200103', '20200114')
    assert list(df.columns) == [B, X, A]
    assert list(df.index) == list(DATES[1:9])
    assert df.dtypes.eq('float64').all()
    np.testing.assert_array_equal(col(df, B), [21, NAN, 23, 24, NAN, 26, 27, 28])
    assert df[X].isna().all()
    np.testing.assert_array_equal(col(df, A), np.arange(11, 19.0))
    # shift 0: no look-back, and an end before the latest date is not probed
    assert not client.called('trading_date_offset') and not client.called('get_price')[1:]
    assert not client.called('all_instruments')


def marked(x, n):
    return py_ma(x, n)


marked.use_virel = True


@pytest.mark.parametrize('kernel, n', [(py_ma, -130), (marked, -256)])
def test_look_back(client, kernel, n):
    execute_factor(Roll(kernel, close, 5), [A], DATES[6], DATES[-1])
    (call,) = client.called('trading_date_offset')
    assert call[1] == (pd.Timestamp(DATES[6]), n) and call[2] == {'market': 'cn'}


def test_rolling_values_on_traded_days(client):
    df = execute_factor(Roll(py_ma, close, 3), [A, B, X], DATES[0], DATES[-1])
    np.testing.assert_allclose(col(df, A), [NAN, NAN] + [11, 12, 13, 14, 15, 16, 17, 18])
    # B trades on 8 days: 20 21 . 23 24 . 26 27 28 29
    np.testing.assert_allclose(
        col(df, B), [NAN, NAN, NAN, 64 / 3, 68 / 3, NAN, 73 / 3, 77 / 3, 27, 28]
    )
    assert df[X].isna().all()
    assert fennox._LAST_LANE == 'native'


@pytest.mark.parametrize(
    'end, volumes, message, last',
    [
        (
            '20200120',
            True,
            'volumes after 2020-01-15 00:00:00 is not available currently! '
            'fallback to date: 2020-01-15 00:00:00!',
            DATES[-1],
        ),
        (
            '20200115',
            False,
            'volumes at 2020-01-15 00:00:00 is not available currently! '
            'fallback to date: 2020-01-14 00:00:00!',
            DATES[-2],
        ),
        (
            '20200120',
            False,
            'volumes at 2020-01-20 00:00:00 is not available currently! '
            'fallback to date: 2020-01-14 00:00:00!',
            DATES[-2],
        ),
    ],
)
def test_end_date_clipping(client, end, volumes, message, last):
    client.volumes_on_latest = volumes
    with pytest.warns(UserWarning) as record:
        df = execute_factor(close, [A], DATES[0], end)
    assert [str(w.message) for w in record] == [message]
    assert df.index[-1] == last
    (probe,) = client.called('all_instruments')
    assert probe[2] == {'date': DATES[-1], 'market': 'cn'}


def test_no_stock_listed_on_the_latest_date(client, monkeypatch):
    monkeypatch.setattr(
        client, 'all_instruments', lambda *a, **k: pd.DataFrame({'order_book_id': []})
    )
    message = (
        r"^execute_factor: no stock of market 'cn' is listed on 2020-01-15 \(the data client's "
        r"all_instruments\('CS'\) has none\), so no volume tells whether that day's data are in$"
    )
    with pytest.raises(CorvelDataUnavailable, match=message):
        execute_factor(close, [A], DATES[0], DATES[-1])


@pytest.mark.parametrize(
    'call, answer',
    [('trading_date_offset', 'soon'), ('get_latest_trading_date', [DATES[-1]])],
)
def test_a_date_answer_that_is_no_date_names_the_call(client, monkeypatch, call, answer):
    monkeypatch.setattr(client, call, lambda *a, **k: answer)
    message = "^the data client's {} answered {}, which is not a date$".format(
        call, re.escape(repr(answer))
    )
    with pytest.raises(ValueError, match=message):
        execute_factor(Roll(py_ma, close, 3), [A], DATES[2], DATES[-1])


def test_end_on_latest_with_volumes_keeps_it_silently(client):
    end = pd.Timestamp(DATES[-1])
    with warnings.catch_warnings():
        warnings.simplefilter('error')
        assert fennox.ensure_end_date(end) is not end
        early = DATES[3]
        assert fennox.ensure_end_date(early) is early


def volume_probes(client):
    return [c for c in client.called('get_price') if c[2]['fields'] == 'volume']


@pytest.mark.parametrize('volumes, probes', [(True, 1), (False, 3)])
def test_volumes_seen_are_not_probed_again(monkeypatch, volumes, probes):
    # volumes found on the latest date stay found for a client telling its
    # data generation; missing ones are asked again
    client = serve(monkeypatch, GenerationClient())
    client.volumes_on_latest = volumes
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        ends = [execute_factor(close, [A], DATES[0], DATES[-1]).index[-1] for _ in range(3)]
    assert ends == [DATES[-1] if volumes else DATES[-2]] * 3
    assert len(client.called('all_instruments')) == probes
    assert len(volume_probes(client)) == probes


def _without_generation(client):
    del client.store_generation


def _patched_get_price(client):
    own = client.get_price
    client.get_price = lambda *args, **kwargs: own(*args, **kwargs)


def _generation_none(client):
    client.generation = None


# A client that does not tell its data generation, or whose probe calls are
# not its own any more, is probed at every call: its latest day losing its
# volumes is seen at once.
@pytest.mark.parametrize('change', [_without_generation, _patched_get_price, _generation_none])
def test_volumes_are_probed_at_every_call_unless_the_generation_vouches(monkeypatch, change):
    client = serve(monkeypatch, GenerationClient())
    change(client)
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        assert execute_factor(close, [A], DATES[0], DATES[-1]).index[-1] == DATES[-1]
        assert execute_factor(close, [A], DATES[0], DATES[-1]).index[-1] == DATES[-1]
    client.volumes_on_latest = False
    with pytest.warns(UserWarning, match='^volumes at .* fallback to date: 2020-01-14'):
        df = execute_factor(close, [A], DATES[0], DATES[-1])
    assert df.index[-1] == DATES[-2]
    assert len(client.called('all_instruments')) == len(volume_probes(client)) == 3


def test_volumes_seen_are_forgotten_with_another_generation(monkeypatch):
    client = serve(monkeypatch, GenerationClient())
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        execute_factor(close, [A], DATES[0], DATES[-1])
        execute_factor(close, [A], DATES[0], DATES[-1])
    assert len(volume_probes(client)) == 1
    client.generation = 2  # other data: the probe is made again and sees them
    client.volumes_on_latest = False
    with pytest.warns(UserWarning, match='^volumes at '):
        assert execute_factor(close, [A], DATES[0], DATES[-1]).index[-1] == DATES[-2]
    assert len(volume_probes(client)) == 2


def test_stored_factor_fast_path(client):
    df = execute_factor(pe, IDS, '20200106', '20200108', universe='000300.XSHG')
    (call,) = client.called('get_factor')
    assert call[1] == (IDS, 'pe_ratio', '20200106', '20200108')
    assert call[2] == {'universe': '000300.XSHG', 'expect_df': True, 'market': 'cn'}
    assert list(df.columns) == [A, B]  # C has no data: no column
    np.testing.assert_array_equal(df.values, [[3, NAN], [4, NAN], [5, NAN]])
    assert not client.called('get_price')


def test_stored_factor_without_data(client):
    with pytest.raises(CorvelDataUnavailable, match=r'^factor missing@2020-01-08 not available$'):
        execute_factor(Factor('missing'), IDS, '20200106', '20200108')


def test_universe_masks_result(client):
    df = execute_factor(close, IDS, DATES[0], DATES[-1], universe='000300.XSHG')
    np.testing.assert_array_equal(
        df.notna().values.T,
        [
            [1] * 10,
            [0] * 5 + [0, 1, 1, 1, 1],  # member from day 5, which it did not trade
            [1] * 5 + [0] * 5,
        ],
    )


def test_cross_sectional_inputs_are_masked(client):
    df = execute_factor(RANK(close), IDS, DATES[0], DATES[-1], universe='000300.XSHG')
    # day 0: A and C are members, B is left out of the ranking
    np.testing.assert_array_equal(df.iloc[0].to_numpy(), [0.5, NAN, 1.0])
    np.testing.assert_array_equal(df.iloc[6].to_numpy(), [0.5, 1.0, NAN])


def test_rolling_over_cross_sectional(client):
    df = execute_factor(Roll(py_ma, RANK(close), 2), [A, B], DATES[0], DATES[-1])
    # A is always ranked below B; on B's non-traded day 2 A ranks alone (1.0)
    np.testing.assert_allclose(col(df, A), [NAN, 0.5, 0.75, 0.75, 0.5, 0.75, 0.75, 0.5, 0.5, 0.5])


def test_fixed_leaf(client):
    df = execute_factor(FIX(close, C), [A, B], DATES[0], DATES[-1])
    (price,) = [c for c in client.called('get_price') if isinstance(c[1][0], list)]
    assert price[1][0] == [A, B, C]
    assert list(df.columns) == [A, B]
    np.testing.assert_array_equal(col(df, A), np.arange(30, 40.0))
    np.testing.assert_array_equal(col(df, B), [30, 31, NAN, 33, 34, NAN, 36, 37, 38, 39])


def test_fixed_on_suspended_instrument_lines_up_by_date(client):
    df = execute_factor(FIX(Roll(py_ma, close, 3), B), [A], DATES[0], DATES[-1])
    np.testing.assert_allclose(
        col(df, A), [NAN, NAN, NAN, 64 / 3, 68 / 3, NAN, 73 / 3, 77 / 3, 27, 28]
    )


@pytest.mark.parametrize(
    'factor',
    [
        FIX(Roll(py_ma, close, 3), X),  # unknown pinned instrument
        FIX(Roll(py_ma, close, 9), B),  # fewer traded days than the window
    ],
)
def test_fixed_without_values(client, factor):
    df = execute_factor(factor, [A], DATES[0], DATES[-1])
    assert df[A].isna().all()


def test_fixed_over_rolling_of_cross_sectional(client):
    df = execute_factor(FIX(Roll(py_ma, RANK(close), 2), A), [A, B], DATES[0], DATES[-1])
    np.testing.assert_allclose(col(df, A), [NAN, 0.5, 0.75, 0.75, 0.5, 0.75, 0.75, 0.5, 0.5, 0.5])


class Day(AbstractUserDefinedLeafFactor):
    def execute(self, order_book_ids, start_date, end_date, market):
        self.thread = threading.current_thread().name
        return pd.DataFrame({oid: np.arange(10.0) for oid in order_book_ids}, index=DATES)


class Failing(AbstractUserDefinedLeafFactor):
    def execute(self, order_book_ids, start_date, end_date, market):
        raise RuntimeError('upstream failed')


def test_user_defined_leaves(client):
    leaf = Day()
    df = execute_factor(leaf * 2, [A, B], DATES[0], DATES[-1])
    # no price leaf: traded days come from the raw volume (B idle on day 3)
    np.testing.assert_array_equal(col(df, B), [0, 2, 4, NAN, 8, 10, 12, 14, 16, 18])
    assert leaf.thread != threading.current_thread().name
    with pytest.raises(RuntimeError, match='upstream failed'):
        execute_factor(leaf + Failing(), [A], DATES[0], DATES[-1])


def test_cached_context_makes_no_client_calls(client, clean_cache):
    clean_cache.init(IDS, DATES[0], DATES[-1], universes=['000300.XSHG'])
    client.calls.clear()
    df = execute_factor(
        Factor('open') - close,
        IDS,
        DATES[0],
        DATES[-1],
        universe='000300.XSHG',
        halvern_class=CachedHalvern,
    )
    assert not client.called('get_price')[1:] and not client.called('get_factor')
    assert not client.called('index_components')
    assert client.called('get_price')[0][2]['fields'] == 'volume'  # the end-date probe
    np.testing.assert_array_equal(col(df, C), [-0.5] * 5 + [NAN] * 5)


@pytest.mark.parametrize('order', [[A, B, C], [C, A], [B, A, C], [A, B, C], [C, B, A]])
def test_cached_contexts_serve_each_call_its_own_ids(client, clean_cache, order):
    # The contexts of one cached class share its frames' columns, and the
    # engine remembers where ids sit in them: calls over other ids, in
    # another order, must each get their own columns.
    clean_cache.init(IDS, DATES[0], DATES[-1])
    factor = Roll(py_ma, RANK(close), 2) - Factor('open')
    for ids in ([A, B, C], order, list(order)):
        cached = execute_factor(factor, ids, DATES[2], DATES[-1], halvern_class=CachedHalvern)
        fresh = execute_factor(factor, ids, DATES[2], DATES[-1])
        assert list(cached.columns) == ids
        assert cached.columns.dtype == pd.Index(ids).dtype
        pd.testing.assert_frame_equal(cached, fresh)


UNKNOWN = ['9000{:02d}.XSHE'.format(i) for i in range(12)]
HELD = "it holds 2 ids (['000001.XSHE', '000002.XSHE']) from 2020-01-02 to 2020-01-15"


@pytest.mark.parametrize(
    'factor, ids, named',
    [
        (close, [A, C], "1 of the order_book_ids, whose values are missing: ['600000.XSHG']"),
        # pinned as well as asked: named once
        (
            close - FIX(close, C),
            [C, A],
            "1 of the order_book_ids, whose values are missing: ['600000.XSHG']",
        ),
        # pinned only
        (
            close - FIX(close, C),
            [A],
            "1 of the order_book_ids, whose values are missing: ['600000.XSHG']",
        ),
        # many: the first ten, and how many more
        (
            close,
            [A, *UNKNOWN, B],
            '12 of the order_book_ids, whose values are missing: {!r} and 2 more'.format(
                UNKNOWN[:10]
            ),
        ),
    ],
    ids=['asked', 'asked and pinned', 'pinned', 'many'],
)
def test_cached_context_warns_of_ids_the_cache_lacks(client, clean_cache, factor, ids, named):
    clean_cache.init([A, B], DATES[0], DATES[-1])
    for _ in range(2):  # once in each call
        with pytest.warns(UserWarning) as record:
            df = execute_factor(factor, ids, DATES[2], DATES[-1], halvern_class=CachedHalvern)
        assert [str(w.message) for w in record] == [
            'CachedHalvern holds no data of {}; {}, as CachedHalvern.init loaded them'.format(
                named, HELD
            )
        ]
    lacking = [i for i in ids if i not in (A, B)]
    assert list(df.columns) == ids and df[lacking].isna().all().all()
    if factor is close:
        np.testing.assert_array_equal(col(df, A), np.arange(12, 20.0))


def test_cached_context_is_silent_about_ids_it_was_given(client, clean_cache):
    # X has no data, but the cache was asked for it: missing, as uncached
    clean_cache.init([A, B, X], DATES[0], DATES[-1])
    with warnings.catch_warnings():
        warnings.simplefilter('error')
        df = execute_factor(close, [X, B], DATES[2], DATES[-1], halvern_class=CachedHalvern)
    assert df[X].isna().all() and df[B].notna().any()


class Const(AbstractFactor):
    def __init__(self, value):
        self.value = value

    shift = 0
    dependencies = ()

    @property
    def expr(self):
        return self.value


class Pairless(Const):
    @property
    def expr(self):
        return (py_ma, (close,), 5)


@pytest.mark.parametrize('native', [True, False])
def test_constant_and_malformed_expressions(client, monkeypatch, native):
    monkeypatch.setattr(fennox, '_NATIVE_LANE', native)
    df = execute_factor(Const(2.5), [B], DATES[0], DATES[-1])
    np.testing.assert_array_equal(col(df, B), [2.5, 2.5, 2.5, NAN, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5])
    assert ('native' if native else 'python') == fennox._LAST_LANE
    with pytest.raises(ValueError, match='too many values to unpack'):
        execute_factor(Pairless(0), [A], DATES[0], DATES[-1])


def test_exec_func_padding():
    x = np.arange(6.0)
    out = fennox._exec_func(py_ma, x, 3, fixed=True)
    np.testing.assert_array_equal(out, [NAN, NAN, 1, 2, 3, 4])
    short = fennox._exec_func(py_ma, x, 3)
    assert len(short) == 4
    same = np.ones(6)
    assert fennox._exec_func(lambda a: same, x, fixed=True) is same
    assert fennox._exec_func(lambda a, b: 'v', 1, 2, fixed=True) == 'v'
    assert np.isnan(fennox._exec_func(lambda a: np.empty(0), x, fixed=True)).all()


def test_patched_evaluator_is_honoured(client, monkeypatch):
    calls = []
    own = fennox._exec_func

    def spy(func, *args, fixed=False):
        calls.append(func)
        return own(func, *args, fixed=fixed)

    monkeypatch.setattr(fennox, '_exec_func', spy)
    execute_factor(Roll(py_ma, close, 2), [A, B], DATES[0], DATES[-1])
    assert calls == [py_ma, py_ma]
    assert fennox._LAST_LANE == 'python'


def test_overridden_context_reads_go_through_python(client):
    class Doubling(fennox.ThreadingHalvern):
        def get_factor_value(self, factor, order_book_id):
            return super().get_factor_value(factor, order_book_id) * 2

    df = execute_factor(close + 1, [A], DATES[0], DATES[-1], halvern_class=Doubling)
    np.testing.assert_array_equal(col(df, A), 2 * np.arange(10, 20.0) + 1)
    assert fennox._LAST_LANE == 'python'


def test_stored_factor_fast_path_with_cached_universe(client, clean_cache):
    clean_cache.init(IDS, DATES[0], DATES[-1], universes='000300.XSHG')
    client.calls.clear()
    df = execute_factor(
        pe, IDS, '20200108', '20200110', universe='000300.XSHG', halvern_class=CachedHalvern
    )
    assert not client.called('index_components')
    np.testing.assert_array_equal(df.values, [[5, NAN], [6, 106], [7, 107]])
