"""FactorSorvane: appending steps, the checks of analysis() and its messages,
the order of the results and the 'daily' returns it loads."""

import numpy as np
import pandas as pd
import pytest

from corvel.analysis import sorvane
from corvel.analysis.sorvane import (
    FactorAnalyser,
    FactorPreprocessor,
    FactorSorvane,
    ICAnalysis,
    Normalization,
    QuantileReturnAnalysis,
)

from .conftest import frame, ids


class Probe(FactorAnalyser):
    def __init__(self):
        self.seen = []

    def analysis(self, factor_data, returns, periods, ascending=True, market='cn'):
        self.seen.append(
            dict(
                factor=factor_data,
                returns=returns,
                periods=periods,
                ascending=ascending,
                market=market,
            )
        )
        return self.step_name


class AddOne(FactorPreprocessor):
    def process(self, factor_data, market='cn'):
        return factor_data + 1


def small():
    return frame(np.arange(12.0).reshape(4, 3)), frame(np.full((4, 3), 0.01))


def test_public_names_and_constants():
    assert sorvane.__all__ == [
        'Winzorization',
        'Normalization',
        'Neutralization',
        'ICAnalysis',
        'QuantileReturnAnalysis',
        'FactorReturnAnalysis',
        'QuantileStyleAnalysis',
        'FactorSorvane',
    ]
    assert sorvane.VALID_INDUSTRY_SOURCE == ('citics_2019', 'sws', 'hsi')
    assert {'mad', 'std', 'percentile', 'none'} == sorvane.VALID_WINSORIZE_METHODS
    assert FactorSorvane.__doc__ == ' 因子检验引擎 '
    assert FactorAnalyser.step_name == 'FactorAnalysisStep'
    for name in (
        'ICMerovin',
        'QuantileReturnMerovin',
        'FactorReturnMerovin',
        'QuantileStyleMerovin',
    ):
        assert hasattr(sorvane, name)


def test_no_steps_warns_and_returns_none():
    with pytest.warns(UserWarning, match=r'^no pipelines to execute.$'):
        assert FactorSorvane().analysis('not a frame', None) is None


def test_append_rules():
    e = FactorSorvane()
    e.append(('ic', ICAnalysis()))
    with pytest.raises(
        RuntimeError,
        match=r'^pipeline step name=ic already exists, please use '
        r'another name\.$',
    ):
        e.append(('ic', Normalization()))
    with pytest.raises(ValueError, match=r'^Invalid step=x, unknown processor=42$'):
        e.append(('x', 42))
    step = ICAnalysis()
    e.append(('x', step))
    assert step.step_name == 'x' and e.analysis_pipelines['x'] is step
    with pytest.raises(TypeError):
        e.append(['y', ICAnalysis()])
    with pytest.raises(ValueError, match=r'too many values to unpack'):
        e.append(('y', ICAnalysis(), 1))
    # names are shared by both kinds of step
    w = Normalization()
    e.append(('w', w))
    assert e.preprocess_pipelines == [('w', w)]
    assert e._FactorSorvane__exists_step_names == ['ic', 'x', 'w']
    # reading an unknown analyser name creates a plain analyser
    assert type(e.analysis_pipelines['nope']) is FactorAnalyser


def test_result_order_and_axis_names():
    f, r = small()
    e = FactorSorvane()
    e.append(('w', AddOne()))
    e.append(('ic', Probe()))
    e.append(('q', Probe()))
    res = e.analysis(f, r, keep_preprocess_result=True)
    assert list(res) == ['w', 'ic', 'q']
    assert res['ic'] == 'ic' and res['q'] == 'q'
    pd.testing.assert_frame_equal(res['w'], f + 1)
    assert f.index.name == 'datetime' and f.columns.name == 'order_book_id'
    assert r.index.name == 'datetime' and r.columns.name == 'order_book_id'
    assert list(e.analysis(f, r)) == ['ic', 'q']
    only = FactorSorvane()
    only.append(('w', AddOne()))
    assert only.analysis(f, r) == {}


def test_steps_receive_the_engine_arguments():
    f, r = small()
    probe = Probe()
    e = FactorSorvane()
    e.append(('w', AddOne()))
    e.append(('p', probe))
    e.analysis(f, r, periods=5, market='hk')
    e.analysis(f, r, periods=(1, 5), ascending=True)
    first, second = probe.seen
    assert first['periods'] == [5] and first['ascending'] is False and first['market'] == 'hk'
    pd.testing.assert_frame_equal(first['factor'], f + 1)
    assert first['returns'] is r
    assert second['periods'] == (1, 5) and second['ascending'] is True


def test_same_analyser_under_two_names_takes_the_last_name():
    f, r = small()
    probe = Probe()
    e = FactorSorvane()
    e.append(('a', probe))
    e.append(('b', probe))
    assert e.analysis(f, r) == {'a': 'b', 'b': 'b'}


@pytest.mark.parametrize(
    'factor, returns, periods, exc, message',
    [
        ('f', 'r', 1.5, AssertionError, "periods must be tuple/list/int, but got <class 'float'>"),
        ('f', 'weekly', 1, ValueError, 'returns: expect pd.DataFrame or "daily", got weekly'),
        (
            'int-index',
            'r',
            1,
            ValueError,
            'factor_data: expect index type=pd.DatetimeIndex, got {}'.format(pd.RangeIndex),
        ),
        ('list', 'r', 1, ValueError, "factor_data: expect pd.DataFrame, got <class 'list'>"),
        ('f', 'empty', 1, ValueError, 'Empty factor data source!'),
        ('f', 'r', 0, ValueError, 'periods: expect integers >= 1, got 0'),
        ('f', 'r', [1, -5], ValueError, 'periods: expect integers >= 1, got [1, -5]'),
        ('f', 'r', [2.0], ValueError, 'periods: expect integers >= 1, got [2.0]'),
    ],
)
def test_argument_checks(factor, returns, periods, exc, message):
    f, r = small()
    factor = {'f': f, 'int-index': f.reset_index(drop=True), 'list': [1, 2]}[factor]
    returns = {'r': r, 'empty': r.iloc[:0]}.get(returns, returns)
    probe = Probe()
    e = FactorSorvane()
    e.append(('p', probe))
    with pytest.raises(exc) as info:
        e.analysis(factor, returns, periods=periods)
    assert str(info.value) == message
    assert probe.seen == []


# A flag's text or number would be taken by its truth: ascending='False' as
# true, which flips the sign of every rank IC.
@pytest.mark.parametrize('value', ['False', 'True', '', 1, 0, None, 1.0], ids=repr)
def test_ascending_takes_true_or_false_only(client, value):
    f, _ = small()
    probe = Probe()
    e = FactorSorvane()
    e.append(('w', AddOne()))
    e.append(('p', probe))
    with pytest.raises(ValueError) as info:
        e.analysis(f, 'daily', ascending=value)
    assert str(info.value) == 'ascending: expect True or False, got {!r}'.format(value)
    # refused before the returns are loaded or the frame's axes are named
    assert client.calls == [] and probe.seen == [] and f.index.name is None


# keep_preprocess_result only chooses what is returned: any value is taken by
# its truth.
@pytest.mark.parametrize(('value', 'kept'), [(np.True_, True), ('yes', True), (0, False)])
def test_keep_preprocess_result_is_taken_by_its_truth(value, kept):
    f, r = small()
    e = FactorSorvane()
    e.append(('w', AddOne()))
    e.append(('p', Probe()))
    assert list(e.analysis(f, r, keep_preprocess_result=value)) == (['w', 'p'] if kept else ['p'])


def test_numpy_booleans_are_flags():
    f, r = small()
    probe = Probe()
    e = FactorSorvane()
    e.append(('w', AddOne()))
    e.append(('p', probe))
    assert list(e.analysis(f, r, ascending=np.True_, keep_preprocess_result=np.False_)) == ['p']
    assert list(e.analysis(f, r, keep_preprocess_result=np.True_)) == ['w', 'p']
    assert [seen['ascending'] for seen in probe.seen] == [True, False]


def test_bad_periods_refused_before_loading_returns(client):
    f, _ = small()
    e = FactorSorvane()
    e.append(('p', Probe()))
    with pytest.raises(ValueError, match=r'periods'):
        e.analysis(f, 'daily', periods=[5, 0])
    assert client.calls == []


def test_daily_returns_from_post_adjusted_closes(client):
    f = frame(np.ones((3, 3)), start='2024-01-03')
    ds = pd.bdate_range('2024-01-02', periods=9)
    a, b, c = ids(3)
    rows = (
        [(a, d, 10.0 + i) for i, d in enumerate(ds)]
        + [(b, d, 100.0 * 1.01**i) for i, d in enumerate(ds)]
        + [('999999.XSHE', d, 1.0) for d in ds]
    )
    close = pd.DataFrame(
        [r[2] for r in rows],
        columns=['close'],
        index=pd.MultiIndex.from_tuples([r[:2] for r in rows], names=['order_book_id', 'date']),
    )
    client.answers['get_next_trading_date'] = pd.Timestamp(ds[-1])
    client.answers['get_previous_trading_date'] = pd.Timestamp(ds[0])
    client.answers['get_price'] = close
    probe = Probe()
    e = FactorSorvane()
    e.append(('p', probe))
    e.analysis(f, 'daily', periods=[1, 5], market='cn')
    assert client.calls[0] == ('get_next_trading_date', (f.index[-1], 5), {'market': 'cn'})
    assert client.calls[1] == ('get_previous_trading_date', (f.index[0],), {'market': 'cn'})
    assert client.calls[2] == (
        'get_price',
        (),
        dict(
            order_book_ids=[a, b, c],
            start_date=ds[0],
            end_date=ds[-1],
            fields='close',
            adjust_type='post',
            expect_df=True,
            market='cn',
        ),
    )
    got = probe.seen[0]['returns']
    assert list(got.columns) == [a, b, c]
    assert list(got.index) == list(ds[1:])
    np.testing.assert_allclose(got[a], [1 / (10 + i) for i in range(8)])
    np.testing.assert_allclose(got[b], 0.01)
    assert got[c].isna().all()
    assert got.index.name == 'datetime' and got.columns.name == 'order_book_id'


def test_a_client_error_past_the_calendar_checks_stands(client):
    f, _ = small()
    client.answers['get_next_trading_date'] = f.index[-1]
    client.answers['get_previous_trading_date'] = f.index[0]

    def fail(**kwargs):
        raise ValueError('no connection')

    client.answers['get_price'] = fail
    e = FactorSorvane()
    e.append(('p', Probe()))
    with pytest.raises(ValueError) as info:
        e.analysis(f, 'daily')
    assert str(info.value) == 'no connection' and info.value.__cause__ is None


def test_daily_returns_without_prices_is_an_error(client):
    f, _ = small()
    client.answers['get_next_trading_date'] = f.index[-1]
    client.answers['get_previous_trading_date'] = f.index[0]
    client.answers['get_price'] = None
    e = FactorSorvane()
    e.append(('p', Probe()))
    with pytest.raises(ValueError, match=r'no close prices'):
        e.analysis(f, 'daily')


def test_base_steps_must_be_implemented():
    f, r = small()
    with pytest.raises(NotImplementedError, match=r'^Need implement FactorPreprocessor.process$'):
        FactorPreprocessor().process(f)
    with pytest.raises(NotImplementedError, match=r'^Need implement FactorAnalyser.analysis$'):
        FactorAnalyser().analysis(f, r, [1])


def test_frame_helpers():
    assert sorvane._get_return_fields(['factor', 'P_1', 'P_20', 'Q_1']) == ['P_1', 'P_20']
    f, _ = small()
    assert sorvane._validate_data_frame(f, 'x') is None
    with pytest.raises(ValueError, match=r'^x: expect pd.DataFrame'):
        sorvane._validate_data_frame(f['000001.XSHE'], 'x')


def _shuffled(f):
    return f.iloc[[1, 0, 2, 3]]


def _repeated(f):
    return f.iloc[[0, 0, 1, 2]]


def _zoned(f):
    return f.tz_localize('Asia/Shanghai')


def _with_nat(f):
    g = f.copy()
    g.index = pd.DatetimeIndex([f.index[0], pd.NaT, *f.index[2:]])
    return g


def _twice_first_column(f):
    return pd.concat([f, f.iloc[:, :1]], axis=1)


def _at_three(f):
    return f.set_axis(f.index + pd.Timedelta(hours=15))


@pytest.mark.parametrize(
    'fault, where, returns, message',
    [
        (_repeated, 'factor', 'r', 'factor_data: duplicate dates in the index: 2024-01-02'),
        (
            _shuffled,
            'factor',
            'r',
            'factor_data: the date index is not sorted ascending (2024-01-02 comes after '
            '2024-01-03); sort it with sort_index()',
        ),
        (
            _zoned,
            'factor',
            'r',
            'factor_data: expect a DatetimeIndex of dates without a time zone, got one in '
            'Asia/Shanghai',
        ),
        (_with_nat, 'factor', 'r', 'factor_data: the date index has missing dates (NaT)'),
        (
            _twice_first_column,
            'factor',
            'r',
            'factor_data: duplicate ids in the columns: 000001.XSHE',
        ),
        (_repeated, 'returns', 'r', 'returns: duplicate dates in the index: 2024-01-02'),
        (_shuffled, 'returns', 'r', 'returns: the date index is not sorted ascending'),
        (
            _at_three,
            'factor',
            'daily',
            'factor_data: dates carry a time of day (2024-01-02 15:00:00, 2024-01-03 15:00:00, '
            '2024-01-04 15:00:00, ... (4 in all)), so they do not match the trading days of the '
            'daily prices',
        ),
        (
            lambda f: f.set_axis(f.index.strftime('%Y-%m-%d')),
            'factor',
            'r',
            'factor_data: expect index type=pd.DatetimeIndex, got {}'.format(pd.Index),
        ),
    ],
)
def test_faulty_frames_are_named(client, fault, where, returns, message):
    """Each fault of a frame's axes is an error naming it, before any step
    runs or the client is asked."""
    f, r = small()
    if where == 'factor':
        f = fault(f)
    else:
        r = fault(r)
    probe = Probe()
    e = FactorSorvane()
    e.append(('p', probe))
    with pytest.raises(ValueError) as info:
        e.analysis(f, r if returns == 'r' else returns)
    assert str(info.value).startswith(message)
    assert probe.seen == [] and client.calls == []


def test_intraday_frames_with_their_own_returns_pass():
    f, r = small()
    probe = Probe()
    e = FactorSorvane()
    e.append(('p', probe))
    e.analysis(_at_three(f), _at_three(r))
    assert probe.seen[0]['factor'].index[0].hour == 15


def test_a_single_stock_warns():
    f, r = small()
    e = FactorSorvane()
    e.append(('p', Probe()))
    with pytest.warns(UserWarning, match=r'^factor_data: no date has two or more instruments'):
        e.analysis(f.iloc[:, :1], r.iloc[:, :1])


def test_no_close_prices_names_the_instruments(client):
    f, _ = small()
    client.answers['get_next_trading_date'] = f.index[-1]
    client.answers['get_previous_trading_date'] = f.index[0]
    client.answers['get_price'] = None
    e = FactorSorvane()
    e.append(('p', Probe()))
    with pytest.raises(ValueError) as info:
        e.analysis(f, 'daily')
    assert str(info.value).startswith(
        "returns='daily': no close prices for any of the factor's instruments (000001.XSHE, "
        '000002.XSHE, 000003.XSHE) from 2024-01-02'
    )


def test_quantile_returns_on_one_date_say_the_dates_are_too_few():
    f, r = small()
    e = FactorSorvane()
    e.append(('q', QuantileReturnAnalysis()))
    with pytest.raises(ValueError) as info:
        e.analysis(f.iloc[:1], r, periods=[1, 5])
    assert str(info.value) == (
        'Invalid periods, must be less than 1: the factor frame has only 1 date(s), too few dates '
        "for the periods [1, 5] (each date's groups come from the date before)"
    )
