"""QuantileStyleAnalysis and FactorReturnAnalysis on hand-worked frames."""

import numpy as np
import pandas as pd
import pytest

from corvel.analysis.sorvane import FactorReturnAnalysis, QuantileStyleAnalysis

from .conftest import frame


def run(step, factor, returns, periods=(1,), ascending=False, name='s'):
    step.step_name = name
    return step.analysis(factor, returns, list(periods), ascending=ascending, market='cn')


def exposures(values, dates, columns, names=('size', 'beta')):
    """Client answer: rows (order_book_id, date), one column per style factor;
    ``values[name]`` is a dates x instruments array (NaN: no row)."""
    parts = {
        n: pd.DataFrame(values[n], index=dates, columns=columns).stack(future_stack=True)
        for n in names
    }
    df = pd.concat(parts, axis=1)
    df.index.names = ['date', 'order_book_id']
    return df.dropna(how='all').swaplevel().sort_index()


def test_group_exposures_relative_to_the_date(client):
    f = frame(np.tile(np.arange(1.0, 11.0), (3, 1)))
    size = np.tile(np.arange(10.0), (3, 1))
    beta = np.ones((3, 10))
    client.answers['get_style_factor_exposure'] = exposures(
        dict(size=size, beta=beta), f.index, f.columns
    )
    res = run(QuantileStyleAnalysis(), f, None, ascending=False)
    [(name, args, kwargs)] = client.calls
    assert name == 'get_style_factor_exposure' and kwargs == {'market': 'cn'}
    assert args[0].equals(f.columns) and args[1:] == (f.index[0], f.index[-1])
    e = res.quantile_exposure
    assert e.index.names == ['date', 'quantile']
    assert list(e.index.get_level_values('date').unique()) == list(f.index[1:])
    assert list(e.index.levels[1].categories) == ['q1', 'q2', 'q3', 'q4', 'q5']
    assert not e.index.levels[1].ordered
    assert list(e.columns) == ['size', 'beta']
    # q1 holds the two largest factor values (sizes 8 and 9), the date's mean size is 4.5
    np.testing.assert_allclose(e.xs(f.index[1])['size'], [4, 2, 0, -2, -4])
    np.testing.assert_allclose(e['beta'], 0)
    up = run(QuantileStyleAnalysis(), f, None, ascending=True).quantile_exposure
    np.testing.assert_allclose(up.xs(f.index[1])['size'], [-4, -2, 0, 2, 4])
    assert res.fig_name == 's.html'


def test_unmatched_cells_and_empty_groups(client):
    f = frame([[1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0, np.nan]])
    size = np.array([[np.nan] * 4, [10.0, 20.0, np.nan, 40.0]])
    client.answers['get_style_factor_exposure'] = exposures(
        dict(size=size), f.index, f.columns, names=('size',)
    )
    e = run(QuantileStyleAnalysis(quantile=5), f, None, ascending=True).quantile_exposure
    # ranks of the previous date 0.25, 0.5, 0.75, 1: groups 2, 3, 4, 5 (q1 empty);
    # the third instrument has no exposure, and no mean includes it
    got = e.xs(f.index[1])['size']
    np.testing.assert_allclose(got, [np.nan, 10 - 70 / 3, 20 - 70 / 3, np.nan, 40 - 70 / 3])
    assert len(e) == 5


def test_group_sizes_times_exposures_sum_to_zero(client):
    rng = np.random.default_rng(5)
    f = frame(rng.normal(size=(6, 23)))
    size, beta = rng.normal(size=(2, 6, 23))
    client.answers['get_style_factor_exposure'] = exposures(
        dict(size=size, beta=beta), f.index, f.columns
    )
    e = run(QuantileStyleAnalysis(quantile=4), f, None).quantile_exposure
    ranks = f.shift(1).rank(axis=1, pct=True, ascending=False)
    groups = np.digitize(ranks.to_numpy(), np.linspace(0, 1, 5), right=True)
    for i, t in enumerate(f.index[1:], start=1):
        counts = np.bincount(groups[i], minlength=5)[1:]
        assert np.abs(counts @ e.xs(t).to_numpy()).max() < 1e-12


def test_no_exposures_is_an_error(client):
    f = frame(np.ones((3, 3)))
    client.answers['get_style_factor_exposure'] = None
    with pytest.raises(ValueError, match=r'no style factor exposure'):
        run(QuantileStyleAnalysis(), f, None)
    with pytest.raises(ValueError, match=r'quantile'):
        QuantileStyleAnalysis(quantile=0)


@pytest.mark.parametrize(
    'ascending, expected', [(False, [0, 0.01, 0.0201]), (True, [0, -0.01, -0.0199])]
)
def test_factor_returns_worked_example(ascending, expected):
    f = frame([[2.0, 1.0]] * 3)
    r = frame([[0.0, 0.0], [0.01, -0.01], [0.02, 0.0]])
    res = run(FactorReturnAnalysis(), f, r, ascending=ascending, name='fr')
    np.testing.assert_allclose(res.factor_returns['P_1'], expected, rtol=1e-12)
    assert res.factor_returns.index.name == 'datetime' and res.fig_name == 'fr.html'


def staggered_reference(f, r, p, ascending=False):
    """The staggered portfolios written plainly, date by date."""
    fac = f.shift(1)
    demean = fac.sub(fac.mean(axis=1), axis=0)
    w = demean.div(demean.abs().sum(axis=1), axis=0)
    if ascending:
        w = -w
    cum = (1 + r).cumprod().reindex(index=f.index, columns=f.columns).to_numpy()
    w = w.to_numpy()
    n = len(f)
    rates = []
    for lv in range(1, p + 1):
        wr = np.zeros(n)
        rate = np.full(n, np.nan)
        for d in range(n):
            if d >= lv:
                reb = lv + (d - lv) // p * p
                terms = w[reb] * (cum[d] / cum[reb - 1] - 1)
                wr[d] = np.nansum(terms)
                rate[d] = wr[d] if reb == d else (1 + wr[d]) / (1 + wr[d - 1]) - 1
            elif d > 0:
                rate[d] = 0.0
        rates.append(rate)
    daily = np.nanmean(np.array(rates)[:, 1:], axis=0)
    return np.cumprod(1 + np.r_[0, daily]) - 1


def test_factor_returns_with_staggered_portfolios(random_frames):
    f, r = random_frames
    res = run(FactorReturnAnalysis(), f, r, periods=[1, 3, 5])
    got = res.factor_returns
    assert list(got.columns) == ['P_1', 'P_3', 'P_5']
    assert not got.isna().any().any() and (got.iloc[0] == 0).all()
    for p in (1, 3, 5):
        np.testing.assert_allclose(
            got['P_%d' % p], staggered_reference(f, r, p), rtol=1e-10, atol=1e-14
        )
    up = run(FactorReturnAnalysis(), f, r, periods=[3], ascending=True).factor_returns
    np.testing.assert_allclose(
        up['P_3'], staggered_reference(f, r, 3, ascending=True), rtol=1e-10, atol=1e-14
    )


def test_factor_returns_of_one_day_are_weighted_returns(random_frames):
    f, r = random_frames
    r = r.fillna(0.0)
    got = run(FactorReturnAnalysis(), f, r).factor_returns['P_1'].to_numpy()
    fac = f.shift(1)
    demean = fac.sub(fac.mean(axis=1), axis=0)
    w = demean.div(demean.abs().sum(axis=1), axis=0)
    daily = np.array((w * r).sum(axis=1))
    daily[0] = 0
    np.testing.assert_allclose(got, np.cumprod(1 + daily) - 1, rtol=1e-10, atol=1e-14)


def test_flat_factor_earns_nothing():
    f = frame([[1.0, 1.0, 1.0]] * 4)
    r = frame(np.full((4, 3), 0.05))
    got = run(FactorReturnAnalysis(), f, r, periods=[1, 2]).factor_returns
    np.testing.assert_array_equal(got.to_numpy(), 0)
    with pytest.raises(ValueError, match=r'periods'):
        run(FactorReturnAnalysis(), f, r, periods=[0])
