"""ICAnalysis against scipy and a plain pandas program of the same steps."""

from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from corvel.analysis import sorvane
from corvel.analysis.sorvane import ICAnalysis

from .conftest import frame, ids


def forward_returns(returns, index, p):
    cum = (returns.fillna(0) + 1).cumprod().where(returns.notna())
    return (cum.shift(-p) / cum).loc[index] - 1


def reference_ic(factor, returns, periods, rank=True, ascending=False):
    index = factor.index.intersection(returns.index, sort=False)
    f = factor.reindex(index=index, columns=returns.columns)
    if rank and ascending:
        f = -f
    func = stats.spearmanr if rank else stats.pearsonr
    ic, pv = {}, {}
    for p in periods:
        fwd = forward_returns(returns, index, p)
        r_, p_ = [], []
        for t in index:
            x, y = f.loc[t].to_numpy(), fwd.loc[t].to_numpy()
            ok = ~np.isnan(x) & ~np.isnan(y)
            if ok.sum() < 2:
                r_.append(np.nan)
                p_.append(np.nan)
                continue
            res = func(x[ok], y[ok])
            r_.append(res[0])
            p_.append(res[1])
        ic['P_%d' % p], pv['P_%d' % p] = r_, p_
    return pd.DataFrame(ic, index=index), pd.DataFrame(pv, index=index)


def run(step, factor, returns, periods=(1,), ascending=False, name='ic', market='cn'):
    step.step_name = name
    return step.analysis(factor, returns, list(periods), ascending=ascending, market=market)


@pytest.mark.parametrize('rank', [True, False])
def test_ic_and_p_values_against_scipy(random_frames, rank):
    f, r = random_frames
    res = run(ICAnalysis(rank_ic=rank), f, r, periods=[1, 3])
    ic, pv = reference_ic(f, r, [1, 3], rank=rank)
    assert list(res.ic.columns) == ['P_1', 'P_3'] and res.ic.index.name == 'datetime'
    np.testing.assert_allclose(res.ic.to_numpy(), ic.to_numpy(), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(res._ic_p_value.to_numpy(), pv.to_numpy(), rtol=1e-9, atol=1e-15)
    assert res.ic.iloc[-1].isna().all() and res.ic['P_3'].iloc[-3:].isna().all()
    assert res.ic_decay is None and res.ic_industry_distribute is None and res.fig_name == 'ic.html'


def test_dates_with_fewer_than_two_pairs_are_missing():
    f = frame([[1, 2, 3], [1, np.nan, np.nan], [np.nan] * 3, [3, 1, 2], [1, 2, 3]])
    r = frame([[0.1, 0.2, 0.3]] * 5)
    r.iloc[3] = [0.01, 0.05, 0.02]
    res = run(ICAnalysis(), f, r)
    assert np.isnan(res.ic['P_1'].iloc[[1, 2]]).all()
    assert np.isnan(res._ic_p_value['P_1'].iloc[[1, 2]]).all()
    assert np.isfinite(res.ic['P_1'].iloc[[0, 3]]).all()


def test_sign_follows_ascending_only_for_rank_ic(random_frames):
    f, r = random_frames
    down = run(ICAnalysis(), f, r, ascending=False).ic
    up = run(ICAnalysis(), f, r, ascending=True).ic
    pd.testing.assert_frame_equal(up, -down)
    down = run(ICAnalysis(rank_ic=False), f, r, ascending=False).ic
    up = run(ICAnalysis(rank_ic=False), f, r, ascending=True).ic
    pd.testing.assert_frame_equal(up, down)


def capture_tables(step):
    seen = {}

    def calc(factor, ret_table, ret_fields):
        seen.update(factor=factor, table=ret_table, fields=ret_fields)
        return np.zeros((factor.shape[0], len(ret_fields), 2))

    step._calc_ic = calc
    return seen


def test_forward_returns_and_their_order():
    r = frame([[0.1, 0.1], [0.2, np.nan], [0.1, 0.1], [0.1, 0.1], [0.1, 0.1]])
    f = frame(np.ones((4, 2)))
    step = ICAnalysis()
    seen = capture_tables(step)
    res = run(step, f, r, periods=[2, 1, 2])
    assert seen['fields'] == ['P_2', 'P_1'] and list(res.ic.columns) == ['P_2', 'P_1']
    p2 = seen['table']['P_2']
    # from the close of t to the close two rows later; a NaN inside the window counts as 0
    np.testing.assert_allclose(p2[0], [1.2 * 1.1 - 1, 1.1 - 1])
    # a NaN at the end of the window or at t itself gives NaN
    np.testing.assert_allclose(p2[1], [1.1 * 1.1 - 1, np.nan])
    assert np.isnan(p2[3]).all()
    assert np.isnan(seen['table']['P_1'][1, 1]) and np.isnan(seen['table']['P_1'][0, 1])


def test_dates_follow_the_factor_and_instruments_the_returns():
    r = frame(np.full((6, 3), 0.01))
    f = frame(np.arange(12.0).reshape(4, 3), start='2024-01-04')[['000003.XSHE', '000001.XSHE']]
    f.loc[pd.Timestamp('2024-01-31')] = 1.0  # not in the returns frame
    step = ICAnalysis()
    seen = capture_tables(step)
    res = run(step, f, r)
    assert list(res.ic.index) == list(r.index[2:6])
    assert seen['factor'].shape == (4, 3)
    assert np.isnan(seen['factor'][:, 1]).all()  # the instrument missing from the factor


def reference_decay(df, ic, max_decay, func):
    fields = [c for c in df.columns if c.startswith('P_')]
    lag0 = ic.copy()
    lag0['decay'] = 0
    parts = [lag0.set_index('decay', append=True)]
    for d in range(1, max_decay):
        shifted = (
            df[fields].unstack('order_book_id').shift(-d).stack('order_book_id', future_stack=True)
        )
        shifted['factor'] = df['factor']
        shifted = shifted.dropna()
        rows = []
        for t, g in shifted.groupby(level='datetime'):
            rows.append([func(g[c].to_numpy(), g['factor'].to_numpy())[0] for c in fields])
            rows[-1] = pd.Series(rows[-1], index=fields, name=t)
        part = pd.DataFrame(rows)
        part.index.name = 'datetime'
        part['decay'] = d
        parts.append(part.set_index('decay', append=True))
    return pd.concat(parts).sort_index()


def stacked(f, r, periods):
    index = f.index.intersection(r.index, sort=False)
    data = {'factor': f.reindex(index=index, columns=r.columns).to_numpy().ravel()}
    for p in periods:
        data['P_%d' % p] = forward_returns(r, index, p).to_numpy().ravel()
    mi = pd.MultiIndex.from_product(
        [index.rename('datetime'), r.columns], names=['datetime', 'order_book_id']
    )
    return pd.DataFrame(data, index=mi)


@pytest.mark.parametrize('rank', [True, False])
def test_decay_and_industry_breakdown_against_pandas(random_frames, rank):
    f, r = random_frames
    f.iloc[5, :-1] = np.nan  # one complete row on that date
    mapping = {c: 'abc'[i % 3] for i, c in enumerate(f.columns[:-2])}
    step = ICAnalysis(rank_ic=rank, industry_classification=mapping, max_decay=4)
    res = run(step, f, r, periods=[1, 2], ascending=True)
    sign = -1 if rank else 1
    df = stacked(sign * f, r, [1, 2])
    func = sorvane._get_ic_func(rank)
    expected = reference_decay(df, res.ic, 4, func)
    pd.testing.assert_index_equal(res.ic_decay.index, expected.index)
    np.testing.assert_allclose(res.ic_decay.to_numpy(), expected.to_numpy(), rtol=1e-11, atol=1e-14)
    assert res.ic_decay.index.names == ['datetime', 'decay']
    assert (res.ic_decay.xs(1, level='decay').loc[f.index[5]] == 0).all()
    last = res.ic_decay.loc[f.index[-1]]
    assert list(last.index) == [0]
    industry = pd.Series(mapping).reindex(df.index.get_level_values('order_book_id'))
    industry = industry.fillna('Unknown').to_numpy()
    expected = df.groupby(industry).apply(
        lambda g: pd.Series(
            [func(g[c].to_numpy(), g['factor'].to_numpy())[0] for c in ['P_1', 'P_2']],
            index=['P_1', 'P_2'],
        )
    )
    got = res.ic_industry_distribute
    assert list(got.index) == ['Unknown', 'a', 'b', 'c']
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-11)
    assert got.industry is mapping


def test_breakdowns_follow_the_settings(random_frames):
    f, r = random_frames
    assert run(ICAnalysis(max_decay=0, industry_classification={}), f, r).ic_decay is None
    one = run(ICAnalysis(max_decay=1), f, r)
    assert list(one.ic_decay.index.get_level_values('decay').unique()) == [0]
    assert one.ic_industry_distribute is None
    np.testing.assert_array_equal(one.ic_decay.droplevel('decay').to_numpy(), one.ic.to_numpy())


def test_a_callers_correlation_function_is_used(random_frames):
    f, r = random_frames
    step = ICAnalysis(max_decay=3, industry_classification=pd.Series({f.columns[0]: 'x'}))
    native = run(step, f, r)

    def pearson(x, y):
        return sorvane._get_ic_func(True)(np.asarray(x), np.asarray(y))

    step.ic_func = pearson
    called = run(step, f, r)
    pd.testing.assert_frame_equal(called.ic_decay, native.ic_decay, atol=1e-12, rtol=0)
    pd.testing.assert_frame_equal(
        called.ic_industry_distribute, native.ic_industry_distribute, atol=1e-12, rtol=0
    )


def test_industry_source_goes_through_the_loader(client, random_frames):
    f, r = random_frames
    names = {c: 'ind%d' % (i % 4) for i, c in enumerate(f.columns[:25])}
    client.tables['__internal__zx2019_industry'] = [
        dict(order_book_id=c, start_date=f.index[0], first_industry_name=n)
        for c, n in names.items()
    ] + [
        dict(order_book_id=f.columns[0], start_date=f.index[20], first_industry_name='ind3'),
        # the table ends on the last date (later dates would have no industry)
        dict(order_book_id=f.columns[1], start_date=f.index[-1], first_industry_name='ind1'),
    ]
    client.answers['get_trading_dates'] = lambda s, e, m: list(
        f.index[(f.index >= s) & (f.index <= e)]
    )
    by_source = run(ICAnalysis(industry_classification='citics_2019'), f, r)
    by_dict = run(ICAnalysis(industry_classification=names), f, r)
    # the dict knows no later change and puts the other instruments under "Unknown"
    got, ref = by_source.ic_industry_distribute, by_dict.ic_industry_distribute
    assert list(got.index) == ['ind0', 'ind1', 'ind2', 'ind3']
    assert got.industry == 'citics_2019'
    assert not np.allclose(got.loc['ind0'], ref.loc['ind0'])  # one change on day 20
    np.testing.assert_allclose(got.loc[['ind1', 'ind2']], ref.loc[['ind1', 'ind2']])


@pytest.mark.parametrize(
    'value, message',
    [
        ('sw', "industry_classification: expect one of ('citics_2019', 'sws', 'hsi'), got sw"),
        (
            ['a'],
            'Unsupported industry_classification type, expect one of None/str/pd.Series/dict, '
            "got type=<class 'list'>",
        ),
    ],
)
def test_constructor_checks(value, message):
    with pytest.raises(ValueError) as info:
        ICAnalysis(industry_classification=value)
    assert str(info.value) == message


def test_constructor_keeps_its_settings():
    step = ICAnalysis(rank_ic=0, max_decay=7)
    assert (step.rank_ic, step.industry, step.max_decay) == (0, None, 7)
    assert step.ic_func(np.array([1.0, 2, 3]), np.array([1.0, 3, 2]))[0] == pytest.approx(0.5)


def test_calc_ic_wants_a_plain_dict():
    step = ICAnalysis()
    table = OrderedDict(P_1=np.zeros((2, 2)))
    with pytest.raises(TypeError):
        step._calc_ic(np.zeros((2, 2)), table, ['P_1'])
    with pytest.raises(KeyError):
        step._calc_ic(np.zeros((2, 2)), {}, ['P_1'])


def test_bad_industry_attribute_is_reported(random_frames):
    f, r = random_frames
    step = ICAnalysis(industry_classification={})
    step.industry = 3
    with pytest.raises(
        RuntimeError,
        match=r'^Invalid industry type, expect str/dict/pd.Series, '
        r"go <class 'int'> $",
    ):
        run(step, f, r)


@pytest.mark.parametrize('rank', [True, False])
@pytest.mark.parametrize('rho', [0.0, 0.05, 0.5])
def test_p_values_of_wide_cross_sections(rank, rho):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(3, 4000))
    y = rho * x + np.sqrt(1 - rho**2) * rng.normal(size=(3, 4000))
    got = ICAnalysis(rank_ic=rank)._calc_ic(x, {'P_1': y}, ['P_1'])
    func = stats.spearmanr if rank else stats.pearsonr
    for j in range(3):
        r, p = func(x[j], y[j])
        assert got[j, 0, 0] == pytest.approx(r, rel=1e-12, abs=1e-15)
        assert got[j, 0, 1] == pytest.approx(p, rel=1e-9, abs=1e-300)


# Five stocks: the first gains 10 % over the five days after the factor date,
# the other four exactly 5 % (20 -> 21, 40 -> 42, ...), each along its own path.
TIED_CLOSES = [
    [10.0, 20.0, 40.0, 60.0, 100.0],
    [10.3, 20.35, 40.71, 59.12, 102.47],
    [10.12, 20.77, 39.58, 61.03, 101.13],
    [10.81, 20.16, 41.29, 60.44, 98.77],
    [10.55, 21.44, 40.87, 62.18, 103.61],
    [11.0, 21.0, 42.0, 63.0, 105.0],
]


class Mutator(sorvane.FactorAnalyser):
    """A step that changes the engine's returns frame in place."""

    def analysis(self, factor_data, returns, periods, ascending=True, market='cn'):
        returns.iloc[0, 0] = 0.5


@pytest.mark.parametrize('mutate', [False, True])
def test_daily_returns_give_forward_returns_as_price_ratios(client, mutate):
    """Equal price ratios are equal forward returns: the four +5 % stocks tie,
    so the rank IC is -1/sqrt(2); compounding their daily returns would untie
    them by rounding (-0.6156 here).  A returns frame changed by an earlier
    step is compounded as it stands."""
    days = pd.bdate_range('2024-01-01', periods=12)
    later = np.asarray(TIED_CLOSES[-1:]) * (1 + 0.01 * np.arange(1, 6))[:, None]
    closes = np.vstack([np.full((1, 5), 9.0), TIED_CLOSES, later])
    closes[8, 4] = np.nan  # inside the second date's window only: compounded as before
    wide = pd.DataFrame(closes, index=days, columns=ids(5))
    answer = wide.stack().rename('close').to_frame()
    answer.index.names = ['date', 'order_book_id']
    client.answers['get_price'] = answer.swaplevel().sort_index()
    client.answers['get_previous_trading_date'] = days[0]
    client.answers['get_next_trading_date'] = days[-1]
    f = pd.DataFrame([np.arange(1.0, 6.0)] * 2, index=days[[1, 6]], columns=ids(5))
    engine = sorvane.FactorSorvane()
    if mutate:
        engine.append(('mutate', Mutator()))
    seen = {}

    class Spy(ICAnalysis):
        def _calc_ic(self, factor, ret_table, ret_fields):
            seen.update(ret_table)
            return super()._calc_ic(factor, ret_table, ret_fields)

    engine.append(('ic', Spy()))
    res = engine.analysis(f, 'daily', periods=[1, 5])['ic']
    returns = wide.pct_change(fill_method=None).iloc[1:]
    if mutate:
        returns.iloc[0, 0] = 0.5
    compounded = forward_returns(returns, f.index, 5).to_numpy()
    if mutate:
        np.testing.assert_array_equal(seen['P_5'], compounded)
        return
    np.testing.assert_array_equal(seen['P_5'][0], wide.iloc[6] / wide.iloc[1] - 1)
    assert len(set(seen['P_5'][0, 1:])) == 1 and len(set(compounded[0, 1:])) > 1
    assert res.ic['P_5'].iloc[0] == pytest.approx(-np.sqrt(0.5), abs=1e-12)
    # a window with a missing close keeps the compounded value
    np.testing.assert_array_equal(seen['P_5'][1, 4], compounded[1, 4])
    assert compounded[1, 4] != wide.iloc[11, 4] / wide.iloc[6, 4] - 1
    np.testing.assert_allclose(seen['P_5'][1], compounded[1], rtol=0, atol=1e-14)
    np.testing.assert_array_equal(seen['P_1'], forward_returns(returns, f.index, 1).to_numpy())
