"""QuantileReturnAnalysis on hand-worked frames, and agreement of the
pipeline's daily rank IC, one-day quantile returns and turnover with a plain
pandas/scipy program."""

import itertools

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from corvel.analysis import sorvane
from corvel.analysis.sorvane import FactorSorvane, ICAnalysis, QuantileReturnAnalysis

from .conftest import frame


def run(step, factor, returns, periods=(1,), ascending=False, name='q'):
    step.step_name = name
    return step.analysis(factor, returns, list(periods), ascending=ascending, market='cn')


def ten_by_ten():
    rng = np.random.default_rng(11)
    f = frame(np.tile(np.arange(1.0, 11.0), (6, 1)))
    r = frame(rng.normal(scale=0.01, size=(6, 10)))
    return f, r


def test_groups_of_the_previous_date():
    f, r = ten_by_ten()
    res = run(QuantileReturnAnalysis(), f, r, ascending=False)
    detail = res.quantile_detail
    assert detail.iloc[0].isna().all()
    # the two largest values in q1, the two smallest in q5
    assert list(detail.iloc[1]) == [5, 5, 4, 4, 3, 3, 2, 2, 1, 1]
    up = run(QuantileReturnAnalysis(), f, r, ascending=True).quantile_detail
    assert list(up.iloc[1]) == [1, 1, 2, 2, 3, 3, 4, 4, 5, 5]
    assert detail.index.equals(f.index) and detail.columns.equals(f.columns)


def test_few_instruments_and_ties():
    f = frame([[3.0, 1.0, 2.0], [1.0, 1.0, 5.0], [0, 0, 0]])
    r = frame(np.zeros((3, 3)))
    d = run(QuantileReturnAnalysis(), f, r, ascending=True).quantile_detail
    assert list(d.iloc[1]) == [5, 1, 3]  # groups 0, 2, 4 of five
    assert list(d.iloc[2]) == [1, 3, 5]  # equal values: the earlier column first


def test_returns_turnover_and_summaries():
    f, r = ten_by_ten()
    res = run(QuantileReturnAnalysis(quantile=5), f, r, periods=[1, 2], ascending=False)
    q = res.quantile_returns
    assert q.index.names == ['tag', 'datetime']
    assert list(q.index.get_level_values('tag').unique()) == ['q1', 'q2', 'q3', 'q4', 'q5']
    assert list(q.columns) == ['P_1', 'P_2']
    v = r.to_numpy()
    # q1 holds the two largest factor values (the last two columns) on every date
    daily = np.r_[0, v[1:, 8:10].mean(axis=1)]
    np.testing.assert_allclose(
        q.loc['q1', 'P_1'], np.cumprod(1 + daily) - 1, rtol=1e-12, atol=1e-15
    )
    last = np.r_[0, v[1:, 0:2].mean(axis=1)]
    np.testing.assert_allclose(
        res.top_minus_bottom_returns['P_1'],
        np.cumprod(1 + daily - last) - 1,
        rtol=1e-12,
        atol=1e-15,
    )
    assert res.top_minus_bottom_returns.index.name == 'datetime'
    n = len(f)
    np.testing.assert_allclose(
        res.quantile_annualized_returns.loc['q1', 'P_1'],
        (1 + q.loc['q1', 'P_1'].iloc[-1]) ** (252 / n) - 1,
        rtol=1e-12,
    )
    assert list(res.quantile_annualized_returns.index) == ['q1', 'q2', 'q3', 'q4', 'q5']
    t = res.quantile_turnover
    assert np.isnan(t.loc['q1', 'P_1'].iloc[0]) and t.loc['q1', 'P_1'].iloc[1] == 0
    assert (t.loc['q1', 'P_1'].iloc[2:] == 0).all()  # the groups never change
    assert (t.loc['q1', 'P_2'].iloc[1:3] == 0).all()
    assert res.quantile_weighted_returns is None and res.benchmark_return is None
    assert res.quantile_excess_annualized_returns is None and res.fig_name == 'q.html'


def test_horizons_not_shorter_than_the_frame():
    f, r = ten_by_ten()
    with pytest.warns(UserWarning, match=r'^Invalid periods found: \[6\], will ignore\.$'):
        res = run(QuantileReturnAnalysis(), f, r, periods=[1, 6, 5])
    assert list(res.quantile_returns.columns) == ['P_1', 'P_5']
    with pytest.raises(ValueError, match=r'^Invalid periods, must be less than 6$'):
        run(QuantileReturnAnalysis(), f, r, periods=[6, 20])


@pytest.mark.parametrize('quantile', [0, -1, 2.5, None])
def test_quantile_must_be_a_positive_integer(quantile):
    with pytest.raises(ValueError, match=r'^quantile: expect an integer >= 1'):
        QuantileReturnAnalysis(quantile=quantile)


def test_horizons_below_one_are_refused():
    f, r = ten_by_ten()
    with pytest.raises(ValueError, match=r'periods: expect integers >= 1'):
        run(QuantileReturnAnalysis(), f, r, periods=[0])


class RecordingLib:
    def __init__(self, lib):
        self.lib, self.seen = lib, {}

    def __getattr__(self, name):
        fn = getattr(self.lib, name)

        def call(*args):
            self.seen.setdefault(name, []).append(args)
            return fn(*args)

        return call


def test_index_weights_given_as_an_array(monkeypatch):
    f, r = ten_by_ten()
    lib = RecordingLib(sorvane._lib)
    monkeypatch.setattr(sorvane, '_lib', lib)
    w = np.arange(60.0).reshape(6, 10) + 1
    before = w.copy()
    res = run(QuantileReturnAnalysis(index_weight=w), f, r)
    np.testing.assert_array_equal(w, before)
    given = lib.seen['bin_weight'][0][0]
    assert (given[0] == 0).all()
    np.testing.assert_array_equal(given[1:], w[:-1])
    assert res.quantile_weighted_returns is not None
    assert list(res.quantile_weighted_returns.columns) == ['P_1']
    with pytest.raises(AssertionError, match=r'^shape mismatch! \(\(6, 9\) != \(6, 10\)\)$'):
        run(QuantileReturnAnalysis(index_weight=w[:, :9]), f, r)
    with pytest.raises(
        AssertionError,
        match=r"^Invalid index_weight: must be str/DataFrame/ndarray, but got: <class 'list'>$",
    ):
        run(QuantileReturnAnalysis(index_weight=[1]), f, r)


def test_index_weights_from_the_client(client):
    f, r = ten_by_ten()
    weights = f.stack(future_stack=True).rename('weight').to_frame()
    weights.index.names = ['date', 'order_book_id']
    client.answers['index_weights'] = weights.swaplevel()
    res = run(QuantileReturnAnalysis(index_weight='000300.XSHG'), f, r)
    assert client.calls == [
        (
            'index_weights',
            ('000300.XSHG',),
            dict(start_date=f.index[0], end_date=f.index[-1], market='cn'),
        )
    ]
    assert res.quantile_weighted_returns is not None
    client.answers['index_weights'] = None
    with pytest.raises(ValueError, match=r'^invalid index: 000300.XSHG$'):
        run(QuantileReturnAnalysis(index_weight='000300.XSHG'), f, r)


class Record:
    def __init__(self, type):
        self.type = type


def test_benchmark(client):
    f, r = ten_by_ten()
    client.answers['instruments'] = Record('CS')
    with pytest.warns(
        UserWarning, match=r'^Invalid benchmark: 000001.XSHE is not INDX order_book_id.$'
    ):
        step = QuantileReturnAnalysis(benchmark='000001.XSHE')
    assert step.benchmark is None
    client.answers['instruments'] = Record('INDX')
    step = QuantileReturnAnalysis(benchmark='000300.XSHG')
    closes = pd.Series([100.0, 101, 99, 99.5, 103, 104], index=f.index)
    answer = closes.drop(f.index[2]).to_frame('close')
    answer.index = pd.MultiIndex.from_product(
        [['000300.XSHG'], answer.index], names=['order_book_id', 'date']
    )
    client.answers['get_price'] = answer
    res = run(step, f, r)
    call = client.named('get_price')[0]
    assert call == (
        'get_price',
        ('000300.XSHG',),
        dict(
            start_date=f.index[0].date(),
            end_date=f.index[-1].date(),
            frequency='1d',
            fields=['close'],
            expect_df=True,
            market='cn',
        ),
    )
    daily = closes.copy()
    daily.iloc[2] = np.nan
    daily = daily.ffill().pct_change().fillna(0)
    np.testing.assert_allclose(res.benchmark_return, (1 + daily).cumprod() - 1, rtol=1e-12)
    assert res.benchmark_return.name == '000300.XSHG'
    q = res.quantile_returns['P_1']
    excess = res.quantile_excess_annualized_returns
    assert list(excess.index) == [0, 1, 2, 3, 4]
    g0 = ((1 + q.loc['q1']) / (1 + q.loc['q1']).shift(1).fillna(1) - 1).to_numpy()
    np.testing.assert_allclose(
        excess.loc[0, 'P_1'], np.prod(g0 - daily.to_numpy() + 1) ** (252 / 6) - 1, rtol=1e-10
    )
    client.answers['get_price'] = None
    with pytest.warns(
        UserWarning,
        match=r'^No price data for benchmark \[000300.XSHG\] from '
        r'2024-01-02 to 2024-01-09$',
    ):
        res = run(step, f, r)
    assert res.benchmark_return is None and res.quantile_excess_annualized_returns is None


def plain_reference(factor, returns, q):
    """Daily rank IC by scipy per date, one-day mean returns by quantile by a
    per-date qcut of the previous date's factor (group 0 = highest), and the
    turnover of each group by set differences."""
    fwd = returns.shift(-1)
    ic = pd.Series(
        [stats.spearmanr(factor.loc[t], fwd.loc[t])[0] for t in factor.index[:-1]],
        index=factor.index[:-1],
    )
    labels = {}
    for t_prev, t in zip(factor.index[:-1], factor.index[1:]):
        labels[t] = q - 1 - pd.qcut(factor.loc[t_prev], q, labels=False)
    mean = pd.DataFrame({t: returns.loc[t].groupby(lab).mean() for t, lab in labels.items()}).T
    turnover = {}
    dates = list(labels)
    for prev, t in itertools.pairwise(dates):
        turnover[t] = [
            len(set(labels[t][labels[t] == g].index) - set(labels[prev][labels[prev] == g].index))
            / (labels[t] == g).sum()
            for g in range(q)
        ]
    return ic, mean, pd.DataFrame(turnover).T


def test_agreement_with_a_plain_pandas_program():
    rng = np.random.default_rng(2024)
    nd, ni, q = 30, 50, 5
    factor = frame(rng.normal(size=(nd, ni)))
    returns = frame(0.01 * rng.standard_t(4, size=(nd, ni)) + 0.002 * factor.shift(1).fillna(0))
    e = FactorSorvane()
    e.append(('ic', ICAnalysis()))
    e.append(('q', QuantileReturnAnalysis(quantile=q)))
    res = e.analysis(factor, returns, periods=1)
    ic, mean, turnover = plain_reference(factor, returns, q)
    np.testing.assert_allclose(res['ic'].ic['P_1'].iloc[:-1], ic, rtol=1e-12)
    cum = res['q'].quantile_returns['P_1']
    for g in range(q):
        ours = (1 + cum.loc['q%d' % (g + 1)]).to_numpy()
        daily = ours[1:] / ours[:-1] - 1
        np.testing.assert_allclose(daily, mean[g], rtol=1e-10, atol=1e-15)
        t = res['q'].quantile_turnover['P_1'].loc['q%d' % (g + 1)]
        np.testing.assert_allclose(t.iloc[2:], turnover[g], rtol=1e-12)
