"""Factor distribution chart builders on small frames."""

import math

import numpy as np
import pandas as pd
import pytest
from bokeh.models import HoverTool

from corvel.analysis import plot

DAY_MS = 86_400_000


def kinds(fig):
    return [type(r.glyph).__name__ for r in fig.renderers]


def test_box_plot_of_one_date_with_an_outlier(days):
    frame = pd.DataFrame([list(range(1, 10)) + [100]], index=days(1), dtype=float)
    fig = plot.factor_distribute(frame)
    assert kinds(fig) == ['Segment', 'Segment', 'VBar', 'VBar', 'Rect', 'Rect', 'Scatter']
    data = fig.renderers[0].data_source.data
    assert (data['q1'][0], data['q2'][0], data['q3'][0]) == (3.25, 5.5, 7.75)
    assert (data['upper'][0], data['lower'][0]) == (14.5, -3.5)
    outliers = fig.renderers[-1]
    assert list(outliers.data_source.data['y']) == [100.0]
    assert list(outliers.data_source.data['x']) == [days(1)[0]]
    assert outliers.glyph.size == 6 and outliers.glyph.marker == 'circle'
    # one date: no spread of dates, so no width
    assert fig.renderers[2].glyph.width == 0 and fig.renderers[4].glyph.width == 0
    assert fig.title.text == '因子分布箱形图'
    assert fig.select_one(HoverTool) is None


def test_box_plot_widths_and_outlier_order(days):
    rng = np.random.default_rng(3)
    values = rng.normal(size=(10, 20))
    values[2, 5], values[2, 1], values[7, 0] = 50, -40, 30
    values[4, :] = np.nan
    frame = pd.DataFrame(values, index=days(10))
    fig = plot.factor_distribute(frame)
    upper_box = fig.renderers[2].glyph
    assert upper_box.width == pytest.approx(54_432_000)
    assert fig.renderers[4].glyph.width == pytest.approx(54_432_000 / 2)
    q1, q3 = frame.quantile(0.25, axis=1), frame.quantile(0.75, axis=1)
    hi, lo = q3 + 1.5 * (q3 - q1), q1 - 1.5 * (q3 - q1)
    expected = [(d, v) for d, row in frame.iterrows() for v in row if v > hi[d] or v < lo[d]]
    out = fig.renderers[-1].data_source.data
    assert list(zip(out['x'], out['y'])) == expected
    assert (days(10)[2], -40.0) in expected and expected.index(
        (days(10)[2], -40.0)
    ) < expected.index((days(10)[2], 50.0))
    assert days(10)[4] not in out['x']
    assert np.isnan(fig.renderers[0].data_source.data['q2'][4])


def test_autocorrelation_bars():
    fig = plot.factor_correlation(pd.Series([0.9, 0.6, 0.3, 0.1, -0.2], index=list('abcde')))
    (bars,) = fig.renderers
    assert list(bars.data_source.data['index']) == [0, 1, 2, 3, 4]
    assert list(bars.data_source.data['correlation']) == [0.9, 0.6, 0.3, 0.1, -0.2]
    assert (fig.y_range.start, fig.y_range.end) == (0, 1.1)
    assert fig.title.text == '因子自相关性'
    assert fig.select_one(HoverTool).tooltips == [
        ('滞后期数', '@index'),
        ('自相关系数', '@correlation'),
    ]


@pytest.mark.parametrize('industry, label', [(None, '申万一级'), ('citics_2019', '中信一级')])
def test_industry_means(industry, label):
    frame = pd.DataFrame([[1.0, 3.0], [2.0, np.nan], [0.0, -4.0]], index=['X', 'Y', 'Z'])
    if industry is not None:
        object.__setattr__(frame, 'industry', industry)
    fig = plot.factor_industry_distribute(frame, '行业分布')
    (bars,) = fig.renderers
    assert fig.x_range.factors == ['X', 'Y', 'Z']
    assert list(bars.data_source.data['value']) == [2.0, 2.0, -2.0]
    assert fig.xaxis.major_label_orientation == pytest.approx(math.pi / 2)
    assert fig.select_one(HoverTool).tooltips == [
        (label, '@industry'),
        ('因子值', '@value{0.0000}'),
    ]


def test_market_cap_lines(days):
    keys = ['smallest', 'small', 'medium', 'large', 'largest']
    frame = pd.DataFrame(np.arange(20, dtype=float).reshape(5, 4), index=keys, columns=days(4))
    fig = plot.factor_market_cap_distribute(frame, '市值分布')
    assert [r.glyph.line_color for r in fig.renderers] == list(plot.Set1_5)
    assert [item.label.value for item in fig.legend.items] == [
        '超小型',
        '小型',
        '中型',
        '大型',
        '超大型',
    ]
    tips = fig.select_one(HoverTool).tooltips
    assert len(tips) == 6 and tips[1] == ('超小型', '@smallest{0.0000}')
    data = fig.renderers[0].data_source.data
    np.testing.assert_array_equal(data['medium'], [8, 9, 10, 11])


def test_market_cap_sixth_row_fails(days):
    keys = ['smallest', 'small', 'medium', 'large', 'largest', 'small']
    frame = pd.DataFrame(np.ones((6, 3)), index=keys, columns=days(3))
    with pytest.raises(IndexError):
        plot.factor_market_cap_distribute(frame, '市值分布')
