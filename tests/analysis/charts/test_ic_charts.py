"""IC chart builders on small series."""

import math

import numpy as np
import pandas as pd
import pytest
from bokeh.models import ColorBar, HoverTool, LinearColorMapper, NumeralTickFormatter, Span, VBar

from corvel.analysis import plot

DAY_MS = 86_400_000


def glyphs(fig, kind):
    return [r for r in fig.renderers if type(r.glyph).__name__ == kind]


def hover(fig):
    return fig.select_one(HoverTool)


@pytest.fixture
def ic(days):
    values = [0.05, -0.02, 0.1, 0.0, 0.03, -0.04, 0.08, 0.01, 0.02, -0.01, 0.06, 0.04, -0.03, 0.07]
    return pd.Series(values, index=days(14))


@pytest.mark.parametrize('rolling', [0, None])
def test_ic_series_without_rolling_line(ic, rolling):
    fig = plot.ic_series(ic, title='T', rolling=rolling)
    assert [type(r.glyph).__name__ for r in fig.renderers] == ['VBar']
    assert [item.label.value for item in fig.legend.items] == ['IC']
    assert hover(fig).tooltips == [('日期', '@date{%Y-%m-%d}'), ('IC', '@value{0.0000}')]
    assert hover(fig).formatters == {'@date': 'datetime'}
    assert fig.title.text == 'T' and fig.title.text_font_size == '12pt'


def test_ic_series_default_rolling_line(ic):
    fig = plot.ic_series(ic)
    assert fig.title.text == 'IC 变化图'
    assert len(glyphs(fig, 'VBar')) == 1
    (line,) = glyphs(fig, 'Line')
    assert line.glyph.line_color == 'firebrick' and line.glyph.line_width == 2
    assert [item.label.value for item in fig.legend.items] == ['IC', '滚动IC(n=12)']
    rolled = np.asarray(line.data_source.data['rolling'])
    assert np.isnan(rolled[:11]).all()
    np.testing.assert_allclose(rolled[11:], ic.rolling(12).mean().to_numpy()[11:])
    assert [row[0] for row in hover(fig).tooltips] == ['日期', 'IC', '滚动IC']
    assert hover(fig).tooltips[2] == ('滚动IC', '@rolling{0.0000}')
    assert fig.legend.location == 'top_left' and fig.legend.background_fill_alpha == 0.4
    assert fig.background_fill_color == '#EFE8E2'
    assert fig.xaxis.formatter.months == '%Y-%m'


def test_ic_series_bar_width_over_ten_days(days):
    fig = plot.ic_series(pd.Series(np.linspace(-0.1, 0.1, 10), index=days(10)), rolling=None)
    (bars,) = glyphs(fig, 'VBar')
    assert bars.glyph.width == pytest.approx(0.8 * 9 * DAY_MS / 10)
    assert (fig.width, fig.height) == (600, 300)


def test_ic_heatmap_over_a_year_end():
    idx = pd.date_range('2019-11-15', '2020-02-14', freq='D')
    series = pd.Series(np.arange(len(idx), dtype=float) / 1000, index=idx)
    fig = plot.ic_heatmap(series)
    assert fig.x_range.factors == ['1', '2', '11', '12']
    assert fig.y_range.factors == ['2019', '2020']
    assert fig.title.text == 'IC 热度图 (2019-2020)'
    data = glyphs(fig, 'Rect')[0].data_source.data
    assert list(data['year']) == ['2019', '2019', '2020', '2020']
    assert list(data['month']) == ['11', '12', '1', '2']
    expected = series.groupby([d.replace(day=1) for d in idx]).mean().to_numpy()
    np.testing.assert_allclose(data['ic'], expected)
    assert hover(fig).tooltips == [('日期', '@year年@month月'), ('IC值', '@ic{0.00}')]
    assert fig.xaxis.major_label_text_font_size == '10pt'


def test_ic_heatmap_colour_bar_reads_percent():
    idx = pd.date_range('2020-01-01', periods=3, freq='MS')
    fig = plot.ic_heatmap(pd.Series([0.05, -0.02, 0.01], index=idx))
    (bar,) = [r for r in fig.right if isinstance(r, ColorBar)]
    assert isinstance(bar.formatter, NumeralTickFormatter) and bar.formatter.format == '0.00%'
    assert bar.ticker.desired_num_ticks == 11
    assert isinstance(bar.color_mapper, LinearColorMapper)
    assert list(bar.color_mapper.palette) == plot.HEATMAP_COLORS


def test_ic_heatmap_all_missing_month_keeps_its_cell():
    idx = pd.DatetimeIndex(['2020-01-10', '2020-02-10', '2020-02-11', '2020-03-02'])
    fig = plot.ic_heatmap(pd.Series([0.1, np.nan, np.nan, 0.2], index=idx))
    data = glyphs(fig, 'Rect')[0].data_source.data
    assert list(data['month']) == ['1', '2', '3']
    assert np.isnan(data['ic'][1])


def test_ic_histogram(ic):
    fig = plot.ic_histogram(ic)
    mu, sigma = ic.mean(), ic.std()
    assert fig.title.text == 'IC频率分布图(mu={:.2f}, sigma={:.2f})'.format(mu, sigma)
    (quad,) = glyphs(fig, 'Quad')
    (line,) = glyphs(fig, 'Line')
    x = np.asarray(line.data_source.data['x'])
    pdf = np.asarray(line.data_source.data['pdf'])
    assert len(x) == 1000
    assert x[0] == pytest.approx(ic.min() - 0.05) and x[-1] == pytest.approx(ic.max() + 0.05)
    np.testing.assert_allclose(
        pdf,
        np.exp(-((x - mu) ** 2) / (2 * sigma**2)) / (sigma * math.sqrt(2 * math.pi)),
        rtol=1e-12,
    )
    hist, edges = np.histogram(ic.to_numpy(), bins='auto', density=True)
    data = quad.data_source.data
    np.testing.assert_allclose(data['hist'], hist)
    np.testing.assert_allclose(data['left'], edges[:-1])
    np.testing.assert_allclose(data['right'], edges[1:])
    assert data['interval'][0] == (round(edges[0], 3), round(edges[1], 3))
    assert len(data['point']) == len(hist)
    assert quad.glyph.fill_color == plot.Spectral6[-2]
    (span,) = [r for r in fig.center if isinstance(r, Span)]
    assert span.location == pytest.approx(mu) and span.line_dash == [6]
    assert hover(fig).tooltips == [
        ('IC', '(@interval)'),
        ('PDF', '@point{0.000}'),
        ('频率', '@hist'),
    ]


@pytest.mark.filterwarnings('ignore:invalid value encountered in divide:RuntimeWarning')
def test_ic_histogram_without_mean_has_no_span(days):
    fig = plot.ic_histogram(pd.Series([np.nan, np.nan, np.nan], index=days(3)))
    assert not [r for r in fig.center if isinstance(r, Span)]
    assert fig.title.text == 'IC频率分布图(mu=nan, sigma=nan)'
    assert len(glyphs(fig, 'Quad')) == 1 and len(glyphs(fig, 'Line')) == 1


@pytest.mark.parametrize(
    'industry, label',
    [
        (None, '申万一级'),
        ('sws', '申万一级'),
        ('citics_2019', '中信一级'),
        ('hsi', 'hsi'),
        ({'000001.XSHE': '银行'}, '行业'),
    ],
)
def test_ic_industry_distribute(industry, label):
    series = pd.Series([0.1, -0.05, 0.2], index=['X', 'Y', 'Z'])
    if industry is not None:
        object.__setattr__(series, 'industry', industry)
    fig = plot.ic_industry_distribute(series, '行业IC')
    (bars,) = glyphs(fig, 'VBar')
    assert fig.x_range.factors == ['X', 'Y', 'Z']
    assert list(bars.data_source.data['industry']) == ['X', 'Y', 'Z']
    assert bars.glyph.x == 'industry' and bars.glyph.width == 0.4
    assert fig.xaxis.major_label_orientation == pytest.approx(math.pi / 2)
    assert hover(fig).tooltips == [(label, '@industry'), ('IC', '@value{0.0000}')]
    assert not fig.legend


def test_ic_decay_bars_start_at_one():
    fig = plot.ic_decay(pd.Series([0.05, 0.04, 0.03, 0.02, 0.01]))
    (bars,) = glyphs(fig, 'VBar')
    assert list(bars.data_source.data['period']) == [1, 2, 3, 4, 5]
    assert isinstance(bars.glyph, VBar) and bars.glyph.fill_color == 'purple'
    assert fig.title.text == 'IC衰减率'
    assert hover(fig).tooltips == [('滞后期数', '@period'), ('衰减率', '@value{0.0000}')]
