"""Chart pages as a person reads them in a 1400 x 1000 browser window: every
figure keeps its 2:1 shape (600 x 300 scaled to the width it is given) and
the page scrolls, instead of a layout that squeezes the figures to fit the
window's height; every page is titled after its step or chart and the path
of every file written is logged."""

import logging
import os

import bokeh.io
import bokeh.io.util
import numpy as np
import pandas as pd
import pytest

from corvel.analysis import merovin, tellurin

WIDTH, HEIGHT = 1400, 1000
CHART_BACKGROUND = (0xEF, 0xE8, 0xE2)
INDUSTRIES = [
    '交通运输',
    '电力及公用事业',
    '电力设备及新能源',
    '非银行金融',
    '银行',
    '医药',
    '电子',
]
ONE_CALL_TITLES = ['IC 变化图', 'IC衰减率', 'IC 行业分布', '分组累积收益分析', '分组换手率']
SPLIT = [
    '_ic',
    '_ic_decay',
    '_ic_industry_distribute',
    '_quantile_factor_returns',
    '_quantile_turnover',
]


def _dates(n=120):
    return pd.date_range('2021-01-04', periods=n, freq='B', name='datetime')


def _ic_result():
    rng = np.random.default_rng(11)
    idx = _dates()
    periods = ['P_1', 'P_5', 'P_10']
    ic = pd.DataFrame(rng.normal(0.02, 0.1, (len(idx), 3)), index=idx, columns=periods)
    p_value = pd.DataFrame(rng.uniform(0, 0.05, ic.shape), index=idx, columns=periods)
    decay = (
        pd.concat({lag: ic * 0.7**lag for lag in range(5)}, names=['decay'])
        .swaplevel()
        .sort_index()
    )
    industry = pd.DataFrame(
        rng.normal(0, 0.1, (len(INDUSTRIES), 3)), index=INDUSTRIES, columns=periods
    )
    industry.industry = 'citics_2019'
    return merovin.ICMerovin(
        ic=ic, ic_p_value=p_value, ic_decay=decay, ic_industry_distribute=industry, name='ic_step'
    )


def _quantile_result():
    rng = np.random.default_rng(12)
    idx = _dates()
    tags = ['q{}'.format(i) for i in range(1, 6)]
    mi = pd.MultiIndex.from_product([tags, idx], names=['tag', 'datetime'])
    periods = ['P_1', 'P_5', 'P_10']
    turnover = pd.DataFrame(rng.uniform(0.6, 0.9, (len(mi), 3)), index=mi, columns=periods)
    returns = (
        pd.DataFrame(rng.normal(0, 0.01, (len(mi), 3)), index=mi, columns=periods)
        .groupby(level='tag')
        .cumsum()
    )
    spread = pd.DataFrame(rng.normal(0, 0.01, (len(idx), 3)).cumsum(0), index=idx, columns=periods)
    bench = pd.Series(rng.normal(0, 0.01, len(idx)).cumsum(), index=idx, name='000300.XSHG')
    return merovin.QuantileReturnMerovin(
        quantile_turnover=turnover,
        quantile_returns=returns,
        benchmark_return=bench,
        top_minus_bottom_returns=spread,
        name='quantile_step',
    )


@pytest.fixture
def one_call_result():
    """A factor_analysis result of the shapes it returns (groups q0..q4)."""
    rng = np.random.default_rng(13)
    idx = _dates(40)
    ic = pd.Series(rng.normal(0.03, 0.05, len(idx)), index=idx)
    groups = ['q{}'.format(i) for i in range(5)]
    returns = pd.DataFrame(rng.normal(0, 0.01, (5, len(idx))).cumsum(1), index=groups, columns=idx)
    turnover = pd.DataFrame(rng.uniform(0.7, 0.9, (5, len(idx))), index=groups, columns=idx)
    bench = pd.Series(rng.normal(0, 0.01, len(idx)).cumsum(), index=idx, name='000300.XSHG')
    return tellurin.FactorMerovin(
        ic=ic,
        ic_rolling=ic.rolling(12).mean(),
        ic_summary={},
        ic_decay=pd.Series(np.linspace(0.03, 0.005, 20)),
        quantile_factor_returns=returns,
        quantile_turnover=turnover,
        ic_industry_distribute=pd.Series(rng.normal(0, 0.05, len(INDUSTRIES)), index=INDUSTRIES),
        benchmark_return=bench,
        total_return=returns.iloc[0] - returns.iloc[-1],
        max_drawdown=0.1,
        volatility=0.2,
    )


def _check_layout(chart, columns, titles):
    """Figures in `columns` columns across the page, each as wide as its
    column and half as high as wide, and the page as long as they need."""
    boxes = chart.figures
    assert [b['title'] for b in boxes] == titles
    width = WIDTH / columns
    for box in boxes:
        assert box['width'] == pytest.approx(width, abs=2), box
        assert box['height'] == pytest.approx(box['width'] / 2, abs=2), box
    rows = -(-len(boxes) // columns)
    page_height = chart.page.evaluate('document.documentElement.scrollHeight')
    assert page_height >= rows * width / 2


def _look(chart, png_colours, out):
    """A full-page screenshot that shows the charts (kept for a person to look at)."""
    png = chart.page.screenshot(out, full_page=True)
    colours = png_colours(png)
    assert colours[CHART_BACKGROUND] > 0.1 * sum(colours.values())
    return png


@pytest.mark.parametrize(
    'make, titles',
    [
        (
            _ic_result,
            [
                t.format(p)
                for p in ('P_1', 'P_5', 'P_10')
                for t in ('IC 变化图 - {}', 'IC行业分布 - {}', 'IC衰减率 - {}')
            ],
        ),
        (
            _quantile_result,
            ['分组多空收益率']
            + [
                t.format(p)
                for p in ('P_1', 'P_5', 'P_10')
                for t in ('分组换手率 - {}', '分组累积收益分析 - {}')
            ],
        ),
    ],
    ids=['ic', 'quantile'],
)
def test_stacked_results_keep_every_figure_height(
    in_tmp_cwd, chart_page, png_colours, fake_client, caplog, make, titles
):
    result = make()
    with caplog.at_level(logging.INFO, logger='corvel.analysis.merovin'):
        result.show()
    path = str(in_tmp_cwd / result.fig_name)
    assert [r.getMessage() for r in caplog.records] == ['charts written to {}'.format(path)]
    chart = chart_page(path, WIDTH, HEIGHT)
    assert chart.page.evaluate('document.title') == result.fig_name[: -len('.html')]
    _check_layout(chart, 1, titles)
    _look(chart, png_colours, in_tmp_cwd / 'stacked.png')
    assert chart.page.errors() == []


@pytest.mark.parametrize(
    'mode, columns',
    [('column', 1), ('grid', 2)],
)
def test_one_call_charts_keep_every_figure_height(
    one_call_result, in_tmp_cwd, chart_page, png_colours, fake_client, caplog, mode, columns
):
    with caplog.at_level(logging.INFO, logger='corvel.analysis.tellurin'):
        one_call_result.save_figs(mode=mode, to='result.html')
    path = str(in_tmp_cwd / 'result.html')
    assert [r.getMessage() for r in caplog.records] == ['charts written to {}'.format(path)]
    chart = chart_page(path, WIDTH, HEIGHT)
    assert chart.page.evaluate('document.title') == 'result'
    _check_layout(chart, columns, ONE_CALL_TITLES)
    _look(chart, png_colours, in_tmp_cwd / 'one_call_{}.png'.format(mode))
    assert chart.page.errors() == []


def test_split_pages_are_titled_by_their_chart(one_call_result, in_tmp_cwd, fake_client, caplog):
    os.mkdir('out')
    with caplog.at_level(logging.INFO, logger='corvel.analysis.tellurin'):
        one_call_result.save_figs(to='out/reversal.html')
    paths = [in_tmp_cwd / 'out' / ('reversal' + s + '.html') for s in SPLIT]
    assert [r.getMessage() for r in caplog.records] == [
        'charts written to {}'.format(p) for p in paths
    ]
    for path, title in zip(paths, ONE_CALL_TITLES):
        html = path.read_text(encoding='utf-8')
        assert '<title>{} - reversal</title>'.format(title) in html


@pytest.mark.parametrize(
    'mode, files',
    [
        ('column', [('job.html', 'factor_analysis')]),
        ('grid', [('job.html', 'factor_analysis')]),
        (
            'split',
            [
                ('job' + s + '.html', t + ' - factor_analysis')
                for s, t in zip(SPLIT, ONE_CALL_TITLES)
            ],
        ),
    ],
)
def test_draw_outside_a_notebook_says_where_it_wrote(
    one_call_result, in_tmp_cwd, fake_client, caplog, monkeypatch, mode, files
):
    # where bokeh puts a shown page by default: beside the running script
    monkeypatch.setattr(bokeh.io.util, 'default_filename', lambda ext: str(in_tmp_cwd / 'job.html'))
    with caplog.at_level(logging.INFO, logger='corvel.analysis.tellurin'):
        one_call_result.show(mode=mode)
    assert sorted(os.listdir(in_tmp_cwd)) == sorted(name for name, _ in files)
    assert [r.getMessage() for r in caplog.records] == [
        'charts written to {}'.format(in_tmp_cwd / name) for name, _ in files
    ]
    for name, title in files:
        html = (in_tmp_cwd / name).read_text(encoding='utf-8')
        assert '<title>{}</title>'.format(title) in html
    assert bokeh.io.curdoc is not None and bokeh.io.state.curstate().file is None
