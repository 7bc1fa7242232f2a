"""A truth value where a count, window, lag, number of bins, period or
interval is asked is refused: True would count as 1 and False as 0 in
silence (a node cutting one bucket, a period column "P_True", an interval
of one day). Python's bool and numpy's bool_ are refused alike, each builder
with its own message for a bad value, before any data is asked for."""

import types

import numpy as np
import pandas as pd
import pytest

from corvel import DELAY, DELTA, REF, Factor, ombrix, rolling, utils, zintar
from corvel.analysis import sorvane, tellurin
from corvel.exception import InvalidArgument

close, open_ = Factor('close'), Factor('open')
IDS = ['000001.XSHE', '000002.XSHE', '600000.XSHG']
DAYS = pd.date_range('2024-01-02', periods=8, freq='B')
FRAME = pd.DataFrame(np.arange(24.0).reshape(8, 3), index=DAYS, columns=IDS)
RETURNS = FRAME * 0.001


class NoData:
    """A data source that answers its trading days only (factor_analysis cuts
    its date grid from them with the interval); nothing else may be asked."""

    def get_trading_dates(self, start_date, end_date):
        return DAYS

    def __getattr__(self, name):
        raise AssertionError('the data source was asked for {}'.format(name))


@pytest.fixture(autouse=True)
def no_client(monkeypatch):
    """The client answers the last trading day only (factor_analysis asks it
    where the data source's days end)."""
    client = types.SimpleNamespace(get_previous_trading_date=lambda day: DAYS[-1])
    monkeypatch.setattr(tellurin, 'brisol', client)


def _engine(step, periods):
    engine = sorvane.FactorSorvane()
    engine.append(('step', step))
    return engine.analysis(FRAME.copy(), RETURNS, periods=periods)


def _rolling_rows():
    """Every builder of corvel.rolling's registry and its aliases, by window."""
    rows = []
    for k in rolling._KERNELS:
        two = k.form == 'window_first'
        for name in (k.builder,) + k.aliases:
            build = getattr(rolling, name)
            call = (
                (lambda v, b=build: b(close, open_, v)) if two else (lambda v, b=build: b(close, v))
            )
            rows.append(
                (name, call, ValueError, k.name + ': window must be a positive integer, got {!r}')
            )
    return rows


PYTHON_BOOLS = (True, False)
TRUTH_VALUES = (True, False, np.True_, np.False_)

# (name, call(value), exception, message formatted with the value[, the
# truth values refused that way: all four unless given])
COUNT_ARGUMENTS = _rolling_rows() + [
    ('EVERY', lambda v: rolling.EVERY(close, v), ValueError, 'count: window must be a positive integer, got {!r}'),
    ('ma kernel', lambda v: rolling.ma(np.arange(9.0), v), ValueError, 'ma: window must be a positive integer, got {!r}'),
    ('rolling_window', lambda v: utils.rolling_window(np.arange(9.0), v), ValueError, 'window must be a positive integer, got {!r}'),
    ('ADV', zintar.ADV, ValueError, 'ma: window must be a positive integer, got {!r}'),
    ('DELAY', lambda v: DELAY(close, v), ValueError, 'DELAY: n must be a non-negative integer, got {!r}'),
    ('REF', lambda v: REF(close, v), ValueError, 'REF: n must be a non-negative integer, got {!r}'),
    ('DELTA', lambda v: DELTA(close, v), ValueError, 'DELTA: n must be a non-negative integer, got {!r}'),
    ('QUANTILE', lambda v: ombrix.QUANTILE(close, v), ValueError, 'bins must be an integer, got {!r}'),
    ('QUANTILE bins=', lambda v: ombrix.QUANTILE(close, bins=v, ascending=False), ValueError, 'bins must be an integer, got {!r}'),
    ('quantile frame', lambda v: ombrix.quantile(FRAME, v), ValueError, 'bins must be an integer, got {!r}'),
    ('TOP', lambda v: ombrix.TOP(close, v), ValueError, 'threshold must be a number, got {!r}'),
    ('BOTTOM', lambda v: ombrix.BOTTOM(close, v, pct=True), ValueError, 'threshold must be a number, got {!r}'),
    ('top frame', lambda v: ombrix.top(FRAME, v), ValueError, 'threshold must be a number, got {!r}'),
    ('bottom frame', lambda v: ombrix.bottom(FRAME, v), ValueError, 'threshold must be a number, got {!r}'),
    ('FactorSorvane periods', lambda v: _engine(sorvane.ICAnalysis(), v), ValueError, 'periods: expect integers >= 1, got {!r}', PYTHON_BOOLS),
    ('FactorSorvane periods list', lambda v: _engine(sorvane.ICAnalysis(), [v, 5]), ValueError, 'periods: expect integers >= 1, got [{!r}, 5]'),
    ('FactorSorvane periods tuple', lambda v: _engine(sorvane.FactorReturnAnalysis(), (5, v)), ValueError, 'periods: expect integers >= 1, got (5, {!r})'),
    ('ICAnalysis periods', lambda v: sorvane.ICAnalysis().analysis(FRAME, RETURNS, [v]), ValueError, 'periods: expect integers >= 1, got [{!r}]'),
    ('QuantileReturnAnalysis periods', lambda v: sorvane.QuantileReturnAnalysis().analysis(FRAME, RETURNS, [1, v]), ValueError, 'periods: expect integers >= 1, got [1, {!r}]'),
    ('FactorReturnAnalysis periods', lambda v: sorvane.FactorReturnAnalysis().analysis(FRAME, RETURNS, [v]), ValueError, 'periods: expect integers >= 1, got [{!r}]'),
    ('QuantileReturnAnalysis quantile', lambda v: _engine(sorvane.QuantileReturnAnalysis(quantile=v), 1), ValueError, 'quantile: expect an integer >= 1, got {!r}'),
    ('QuantileStyleAnalysis quantile', lambda v: sorvane.QuantileStyleAnalysis(quantile=v), ValueError, 'quantile: expect an integer >= 1, got {!r}'),
    ('factor_analysis interval', lambda v: tellurin.factor_analysis(FRAME.copy(), NoData(), v), InvalidArgument, 'expect interval to be an integer, got {!r}.'),
    ('factor_analysis interval W', lambda v: tellurin.factor_analysis(FRAME.copy(), NoData(), v, frequency='W'), InvalidArgument, 'expect interval to be an integer, got {!r}.'),
    ('factor_analysis shift', lambda v: tellurin.factor_analysis(FRAME.copy(), NoData(), 1, shift=v), InvalidArgument, 'expect shift >= 0, got {!r}.'),
    ('factor_analysis quantile', lambda v: tellurin.factor_analysis(FRAME.copy(), NoData(), 1, quantile=v), InvalidArgument, 'expect quantile to be an integer >= 1, got {!r}.'),
    ('adjust_index_by_frequency D', lambda v: tellurin.adjust_index_by_frequency(DAYS, v, 'D'), InvalidArgument, 'expect interval to be an integer, got {!r}.'),
    ('adjust_index_by_frequency M', lambda v: tellurin.adjust_index_by_frequency(DAYS, v, 'M'), InvalidArgument, 'expect interval to be an integer, got {!r}.'),
    ('load_returns', lambda v: tellurin.load_returns(NoData(), IDS, DAYS[0], DAYS[-1], v), InvalidArgument, 'expect interval to be an integer, got {!r}.'),
]  # fmt: skip


CASES = [
    pytest.param(call, error, message, value, id='{}-{!r}'.format(name, value))
    for name, call, error, message, *values in COUNT_ARGUMENTS
    for value in (values[0] if values else TRUTH_VALUES)
]


@pytest.mark.parametrize(('call', 'error', 'message', 'value'), CASES)
def test_truth_value_is_refused_as_a_count(call, error, message, value):
    with pytest.raises(error) as info:
        call(value)
    assert str(info.value) == message.format(value)


# A scalar numpy bool is not among the forms periods takes at all (a list, a
# tuple or an int), which the engine asserts first.
@pytest.mark.parametrize('value', [np.True_, np.False_], ids=repr)
def test_numpy_bool_periods_fail_the_form_assertion(value):
    with pytest.raises(AssertionError, match='periods must be tuple/list/int'):
        _engine(sorvane.ICAnalysis(), value)


@pytest.mark.parametrize('value', [True, np.True_], ids=repr)
def test_truth_value_as_decay_length_is_refused_when_analysing(value):
    with pytest.raises(ValueError) as info:
        _engine(sorvane.ICAnalysis(max_decay=value), 1)
    assert str(info.value) == 'max_decay must be an integer, got {!r}'.format(value)
