"""The four result classes: summaries on hand-worked frames, chart lists, hovers."""

import bokeh.io
import numpy as np
import pandas as pd
import pytest
from bokeh.models import HoverTool
from scipy import stats

from corvel.analysis import merovin, tellurin

NAN = np.nan

# ---------------------------------------------------------------------------
# ICMerovin

IC = {
    'P_1': [0.10, -0.05, 0.00, 0.20, 0.05, -0.10, 0.15, 0.03, NAN, NAN],
    'P_5': [0.02, 0.04, -0.01, 0.06, 0.00, 0.08, -0.03, 0.05, NAN, 0.01],
}
P_VALUE = {
    'P_1': [0.001, 0.005, 0.002, 0.5, 0.2, 0.008, 0.03, 0.009, 0.001, NAN],
    'P_5': [0.009, 0.5, 0.001, 0.5, 0.004, 0.5, 0.5, 0.5, 0.5, 0.5],
}


@pytest.fixture
def ic_frames(days):
    idx = days(10)
    return pd.DataFrame(IC, index=idx), pd.DataFrame(P_VALUE, index=idx)


def reference_stats(x):
    """The twelve numbers from their textbook formulas (x without missing values)."""
    x = np.asarray(x, dtype=float)
    n = len(x)
    mean, std = x.mean(), x.std(ddof=1)
    t = mean / (std / np.sqrt(n))
    d = x - mean
    m2, m3, m4 = (d**2).mean(), (d**3).mean(), (d**4).mean()
    return {
        'mean': mean,
        'std': std,
        't_stat': t,
        'p_value': 2 * stats.t.sf(abs(t), n - 1),
        'skew': m3 / m2**1.5,
        'kurtosis': m4 / m2**2 - 3,
        'ir': mean / std,
    }


def test_ic_summary_twelve_rows(ic_frames):
    ic, p_value = ic_frames
    result = merovin.ICMerovin(
        ic=ic, ic_p_value=p_value, ic_decay=None, ic_industry_distribute=None, name='ic'
    )
    summary = result.summary()
    assert list(summary.index) == [
        'mean',
        'std',
        'positive',
        'negative',
        'significance',
        'sig_positive',
        'sig_negative',
        't_stat',
        'p_value',
        'skew',
        'kurtosis',
        'ir',
    ]
    assert list(summary.columns) == ['P_1', 'P_5']
    # rows with a missing IC in any column are left out: eight dates remain
    for col in ('P_1', 'P_5'):
        ref = reference_stats(ic[col].iloc[:8])
        for key, value in ref.items():
            assert summary.loc[key, col] == pytest.approx(value, rel=1e-10), (col, key)
    # counts over the eight dates; 0 counts as positive
    assert summary.loc['positive'].tolist() == [6, 6]
    assert summary.loc['negative'].tolist() == [2, 2]
    # every p-value row counts for "significance" (10 rows) ...
    assert summary.loc['significance'].tolist() == pytest.approx([0.6, 0.3])
    # ... the signed shares divide by the eight dates, and an IC of 0 is neither
    assert summary.loc['sig_positive'].tolist() == pytest.approx([2 / 8, 1 / 8])
    assert summary.loc['sig_negative'].tolist() == pytest.approx([2 / 8, 1 / 8])
    assert result.summary() is summary
    result.ic = ic * 2
    assert result.summary() is summary


def test_ic_summary_of_complete_dates_is_the_one_call_summary(ic_frames):
    # one summary kernel: on dates without a missing IC the two rules agree
    ic, p_value = ic_frames
    complete = ic.dropna()
    p_complete = p_value.loc[complete.index]
    summary = merovin.ICMerovin(complete, p_complete, None, None, 'ic').summary()
    for col in complete.columns:
        own = tellurin.ic_summary(complete[col], p_complete[col])
        assert list(own) == list(summary.index)
        np.testing.assert_array_equal(summary[col].to_numpy(), np.array(list(own.values())))


def test_ic_constructor_and_rolling(ic_frames, days):
    ic, p_value = ic_frames
    with pytest.raises(TypeError):
        merovin.ICMerovin(ic=ic, ic_p_value=p_value, ic_decay=None, name='x')
    result = merovin.ICMerovin(ic, p_value, None, None, 'step_ic')
    assert result.ic is ic and result._ic_p_value is p_value and result._ic_summary is None
    assert not hasattr(result, 'ic_p_value')
    assert result.fig_name == 'step_ic.html'
    assert merovin.ICMerovin.__doc__ == ' IC检验结果 '
    long_ic = pd.DataFrame({'P_1': np.arange(15.0)}, index=days(15))
    rolled = merovin.ICMerovin(long_ic, long_ic, None, None, 'r').rolling()
    assert rolled.shape == long_ic.shape
    assert rolled['P_1'].isna().tolist() == [True] * 11 + [False] * 4
    assert rolled['P_1'].iloc[11] == pytest.approx(5.5)


def _decay(ic):
    parts = {lag: ic * (0.5**lag) for lag in range(3)}
    return pd.concat(parts, names=['decay']).swaplevel().sort_index()


def _industry(industry=None):
    frame = pd.DataFrame(
        {'P_1': [0.1, -0.2, 0.3], 'P_5': [0.0, 0.1, 0.2]}, index=['医药', '银行', '电子']
    )
    if industry is not None:
        object.__setattr__(frame, 'industry', industry)  # no column warning for a dict
    return frame


def test_ic_charts_per_period(ic_frames):
    ic, p_value = ic_frames
    plain = merovin.ICMerovin(ic, p_value, None, None, 'a')._figs()
    assert [f.title.text for f in plain] == ['IC 变化图 - P_1', 'IC 变化图 - P_5']
    assert all(len(f.renderers) == 1 for f in plain)  # no rolling line by default

    full = merovin.ICMerovin(ic, p_value, _decay(ic), _industry('citics_2019'), 'b')
    figs = full._figs(rolling=3)
    assert [f.title.text for f in figs] == [
        'IC 变化图 - P_1',
        'IC行业分布 - P_1',
        'IC衰减率 - P_1',
        'IC 变化图 - P_5',
        'IC行业分布 - P_5',
        'IC衰减率 - P_5',
    ]
    assert len(figs[0].renderers) == 2
    assert figs[1].x_range.factors == ['医药', '银行', '电子']
    assert figs[1].select_one(HoverTool).tooltips[0] == ('中信一级', '@industry')
    decay = figs[2].renderers[0].data_source.data
    assert list(decay['period']) == [1, 2, 3]
    expected = ic['P_1'].mean() * np.array([1, 0.5, 0.25])
    np.testing.assert_allclose(decay['value'], expected)


@pytest.mark.parametrize(
    'industry, label',
    [(None, '申万一级'), ('sws', '申万一级'), ('hsi', 'hsi'), ({'000001.XSHE': 'x'}, '行业')],
)
def test_industry_chart_names_the_classification(ic_frames, industry, label):
    ic, p_value = ic_frames
    frame = _industry(industry)
    figs = merovin.ICMerovin(ic, p_value, None, frame, 'c')._figs()
    assert figs[1].select_one(HoverTool).tooltips[0] == (label, '@industry')
    assert 'industry' not in vars(frame['P_1'])


def test_ic_chart_missing_period_in_decay_fails(ic_frames):
    ic, p_value = ic_frames
    with pytest.raises(KeyError):
        merovin.ICMerovin(ic, p_value, _decay(ic)[['P_1']], None, 'd')._figs()


def test_show_rolling_reaches_the_charts(ic_frames, in_tmp_cwd, monkeypatch):
    ic, p_value = ic_frames
    shown = []
    monkeypatch.setattr(merovin, 'output_file', lambda name, title: None)
    monkeypatch.setattr(bokeh.io, 'save', lambda layout, **kw: shown.append(layout))
    merovin.ICMerovin(ic, p_value, None, None, 'e').show(rolling=4)
    (layout,) = shown
    assert [len(f.renderers) for f in layout.children] == [2, 2]


# ---------------------------------------------------------------------------
# QuantileReturnMerovin


@pytest.fixture
def quantile_result(days):
    def make(n_groups=3, periods=('P_1',), benchmark=True):
        idx = days(4)
        tags = ['q{}'.format(i) for i in range(n_groups, 0, -1)]  # stored out of order
        mi = pd.MultiIndex.from_product([tags, idx], names=['tag', 'datetime'])
        rng = np.random.default_rng(7)
        turnover = pd.DataFrame(
            rng.uniform(size=(len(mi), len(periods))), index=mi, columns=list(periods)
        )
        returns = pd.DataFrame(
            rng.normal(0, 0.01, size=(len(mi), len(periods))), index=mi, columns=list(periods)
        )
        spread = pd.DataFrame(
            rng.normal(0, 0.01, size=(4, len(periods))), index=idx, columns=list(periods)
        )
        bench = pd.Series([0.0, 0.01, 0.02, 0.01], index=idx, name='000300.XSHG')
        return merovin.QuantileReturnMerovin(
            quantile_turnover=turnover,
            quantile_returns=returns,
            benchmark_return=bench if benchmark else None,
            top_minus_bottom_returns=spread,
            name='quantile',
        )

    return make


def test_quantile_chart_list(quantile_result, fake_client):
    result = quantile_result(periods=('P_1', 'P_5', 'P_10'))
    figs = result._figs()
    assert [f.title.text for f in figs] == [
        '分组多空收益率',
        '分组换手率 - P_1',
        '分组累积收益分析 - P_1',
        '分组换手率 - P_5',
        '分组累积收益分析 - P_5',
        '分组换手率 - P_10',
        '分组累积收益分析 - P_10',
    ]
    spread = figs[0]
    assert [r.glyph.line_color for r in spread.renderers] == list(merovin.Category20_20[:3])
    assert spread.select_one(HoverTool).tooltips == [
        ('日期', '@datetime{%Y-%m-%d}'),
        ('P_1', '@P_1{0.0000}'),
        ('P_5', '@P_5{0.0000}'),
        ('P_10', '@P_10{0.0000}'),
    ]
    assert spread.select_one(HoverTool).formatters == {'@datetime': 'datetime'}
    assert spread.legend.location == 'top_left'
    returns_chart = figs[2]
    assert [i.label.value for i in returns_chart.legend.items][-1] == '基准（000300_XSHG）'


def test_groups_in_number_order(quantile_result):
    result = quantile_result(n_groups=10, benchmark=False)
    turnover_chart, returns_chart = result._figs()[1:]
    for fig in (turnover_chart, returns_chart):
        assert [r.glyph.y for r in fig.renderers] == ['q{}'.format(i) for i in range(1, 11)]
        assert fig.select_one(HoverTool).tooltips[-1] == ('分组10', '@q10{0.0000}')
    table = result.quantile_returns['P_1'].unstack('datetime').loc['q7'].to_numpy()
    np.testing.assert_allclose(returns_chart.renderers[6].data_source.data['q7'], table)


def test_quantile_constructor():
    result = merovin.QuantileReturnMerovin(quantile_excess_annulized_returns='x')
    assert result.quantile_excess_annualized_returns == 'x'
    assert not hasattr(result, 'quantile_excess_annulized_returns')
    assert result.quantile_turnover is None and result.benchmark_return is None
    assert result.fig_name == 'None.html'
    with pytest.raises(AttributeError):
        result.show()


# ---------------------------------------------------------------------------
# FactorReturnMerovin and QuantileStyleMerovin


def factor_returns(days, **columns):
    return pd.DataFrame(columns, index=days(len(next(iter(columns.values())))))


@pytest.mark.parametrize(
    'cumulative, mdd',
    [
        ([0.10, -0.12, -0.076], 0.2),  # wealth 1.10, 0.88, 0.924
        ([0.0, 0.05, 0.10], 0.0),  # never below its peak
        ([-0.10, 0.0, 0.2], 0.1),  # a fall from the starting wealth of 1
        ([0.10, NAN, -0.12], 0.2),  # a missing value is skipped
        ([NAN, NAN, NAN], NAN),
        ([0.10, -1.0, -0.5], 1.0),  # everything lost
    ],
)
def test_max_drawdown_of_cumulative_returns(days, cumulative, mdd):
    result = merovin.FactorReturnMerovin(factor_returns(days, P_1=cumulative), name='f')
    got = result.max_drawdown()
    assert list(got.index) == ['P_1']
    assert got['P_1'] == pytest.approx(mdd, nan_ok=True)


def test_max_drawdown_is_cached(days):
    result = merovin.FactorReturnMerovin(factor_returns(days, P_1=[0.1, -0.12], P_5=[0, 0.1]))
    first = result.max_drawdown()
    result.factor_returns = factor_returns(days, P_1=[0.0, -0.5], P_5=[0, -0.5])
    assert result.max_drawdown() is first
    assert first.tolist() == pytest.approx([0.2, 0.0])


def test_std_of_the_implied_period_returns(days):
    cumulative = (1 + pd.Series([0.10, -0.20, 0.05, 0.02])).cumprod() - 1
    result = merovin.FactorReturnMerovin(factor_returns(days, P_1=cumulative.tolist()))
    per_period = [0.10, -0.20, 0.05, 0.02]
    assert result.std()['P_1'] == pytest.approx(np.std(per_period, ddof=1), rel=1e-12)
    assert result.std(ddof=0)['P_1'] == pytest.approx(np.std(per_period), rel=1e-12)
    assert result.std(ddof=1).equals(result.std())


def test_std_after_a_total_loss(days):
    # wealth 1.1, 0, 0.5, 0.6: no return is defined from a wealth of 0
    result = merovin.FactorReturnMerovin(factor_returns(days, P_1=[0.1, -1.0, -0.5, -0.4]))
    assert result.std()['P_1'] == pytest.approx(np.std([0.1, -1.0, 0.2], ddof=1), rel=1e-12)


def test_factor_return_chart(days):
    frame = factor_returns(
        days, P_1=[0.0, 0.01, 0.02], P_5=[0.0, 0.0, 0.01], P_10=[0.0, -0.01, 0.0]
    )
    figs = merovin.FactorReturnMerovin(frame, 'fr')._figs()
    (fig,) = figs
    assert fig.title.text == '因子收益率'
    assert [r.glyph.line_color for r in fig.renderers] == list(merovin.Category20_20[:3])
    assert [i.label.value for i in fig.legend.items] == ['P_1', 'P_5', 'P_10']
    assert fig.select_one(HoverTool).tooltips == [
        ('日期', '@datetime{%Y-%m-%d}'),
        ('P_1', '@P_1{0.0000}'),
        ('P_5', '@P_5{0.0000}'),
        ('P_10', '@P_10{0.0000}'),
    ]


def test_style_result_draws_nothing():
    result = merovin.QuantileStyleMerovin(quantile_exposure='anything', name='style')
    assert result._figs() == [] and result._figs() is not result._figs()
    assert result.quantile_exposure == 'anything' and result.fig_name == 'style.html'
    with pytest.raises(TypeError):
        result.show(1)
