"""Every result's HTML file as a user sees it: opened in headless Chromium, no
console error, and a screenshot that shows the charts (their background
colour and many other colours, text included)."""

import numpy as np
import pandas as pd
import pytest
from bokeh.io import output_file, save
from bokeh.layouts import column

from corvel.analysis import merovin, plot

CHART_BACKGROUND = (0xEF, 0xE8, 0xE2)


def _ic(idx, rng):
    ic = pd.DataFrame(rng.normal(0.02, 0.1, (len(idx), 2)), index=idx, columns=['P_1', 'P_5'])
    p_value = pd.DataFrame(rng.uniform(0, 0.05, ic.shape), index=idx, columns=ic.columns)
    decay = (
        pd.concat({lag: ic * 0.7**lag for lag in range(3)}, names=['decay'])
        .swaplevel()
        .sort_index()
    )
    industry = pd.DataFrame(
        rng.normal(0, 0.1, (4, 2)),
        columns=ic.columns,
        index=['银行', '医药生物', '电子', '食品饮料'],
    )
    industry.industry = 'citics_2019'
    return merovin.ICMerovin(
        ic=ic, ic_p_value=p_value, ic_decay=decay, ic_industry_distribute=industry, name='ic_step'
    )


def _quantile(idx, rng):
    tags = ['q{}'.format(i) for i in range(1, 6)]
    mi = pd.MultiIndex.from_product([tags, idx], names=['tag', 'datetime'])
    turnover = pd.DataFrame(rng.uniform(0, 1, (len(mi), 1)), index=mi, columns=['P_1'])
    returns = (
        pd.DataFrame(rng.normal(0, 0.01, (len(mi), 1)), index=mi, columns=['P_1'])
        .groupby(level='tag')
        .cumsum()
    )
    spread = pd.DataFrame(rng.normal(0, 0.01, (len(idx), 1)).cumsum(0), index=idx, columns=['P_1'])
    bench = pd.Series(rng.normal(0, 0.01, len(idx)).cumsum(), index=idx, name='000300.XSHG')
    return merovin.QuantileReturnMerovin(
        quantile_turnover=turnover,
        quantile_returns=returns,
        benchmark_return=bench,
        top_minus_bottom_returns=spread,
        name='quantile_step',
    )


def _factor_return(idx, rng):
    cumulative = (
        pd.DataFrame(rng.normal(0, 0.01, (len(idx), 2)), index=idx, columns=['P_1', 'P_5'])
        .add(1)
        .cumprod()
        .sub(1)
    )
    return merovin.FactorReturnMerovin(factor_returns=cumulative, name='factor_return_step')


def _style(idx, rng):
    return merovin.QuantileStyleMerovin(quantile_exposure=None, name='style_step')


@pytest.mark.parametrize(
    'make, drawn',
    [
        (_ic, True),
        (_quantile, True),
        (_factor_return, True),
        (_style, False),
    ],
    ids=['ic', 'quantile', 'factor_return', 'style'],
)
def test_result_page_in_browser(
    in_tmp_cwd, chromium_page_check, png_colours, fake_client, make, drawn
):
    rng = np.random.default_rng(11)
    idx = pd.date_range('2021-01-04', periods=80, freq='B', name='datetime')
    result = make(idx, rng)
    result.show()
    errors, png = chromium_page_check(in_tmp_cwd / result.fig_name)
    assert errors == []
    colours = png_colours(png)
    if drawn:
        assert colours[CHART_BACKGROUND] > 0.1 * sum(colours.values())
        assert len(colours) > 200
    else:  # an empty column: a blank page
        assert len(colours) <= 2


def test_every_builder_renders(in_tmp_cwd, chromium_page_check, png_colours, fake_client):
    rng = np.random.default_rng(5)
    idx = pd.date_range('2020-11-02', periods=120, freq='B')
    ic = pd.Series(rng.normal(0.02, 0.1, len(idx)), index=idx)
    groups = pd.DataFrame(
        rng.normal(0, 0.01, (5, len(idx))).cumsum(1),
        columns=idx,
        index=['q{}'.format(i) for i in range(1, 6)],
    )
    caps = pd.DataFrame(
        rng.normal(size=(5, len(idx))), columns=idx, index=list(plot.MARKET_CAP_LABELS)
    )
    figs = [
        plot.factor_distribute(pd.DataFrame(rng.normal(size=(30, 40)), index=idx[:30])),
        plot.factor_correlation(np.linspace(1, 0.2, 10)),
        plot.factor_industry_distribute(
            pd.DataFrame(rng.normal(size=(4, 6)), index=['银行', '医药', '电子', '汽车']),
            '行业因子均值',
        ),
        plot.factor_market_cap_distribute(caps, '市值分组因子值'),
        plot.ic_heatmap(ic),
        plot.ic_histogram(ic),
        plot.top_bottom_spread_returns(groups),
        plot.quantile_factor_returns(groups.copy()),
    ]
    output_file('builders.html')
    save(column(figs, sizing_mode='stretch_width'))
    errors, png = chromium_page_check(in_tmp_cwd / 'builders.html', height=2600)
    assert errors == []
    colours = png_colours(png)
    assert colours[CHART_BACKGROUND] > 0.1 * sum(colours.values())
    assert len(colours) > 200


def test_a_failing_page_is_reported(tmp_path, chromium_page_check):
    page = tmp_path / 'broken.html'
    page.write_text(
        "<html><body><p>x</p><script>console.error('bad');undefinedCall();</script></body></html>"
    )
    errors, _ = chromium_page_check(page)
    assert any('bad' in e for e in errors)
    assert any('undefinedCall' in e for e in errors)
