"""Quantile chart builders on small frames."""

import numpy as np
import pandas as pd
import pytest
from bokeh.models import HoverTool, LinearAxis, Range1d

from corvel.analysis import plot

DAY_MS = 86_400_000


def lines(fig):
    return [r for r in fig.renderers if type(r.glyph).__name__ == 'Line']


def legends(fig):
    return [item.label.value for item in fig.legend.items]


def tooltips(fig):
    return fig.select_one(HoverTool).tooltips


@pytest.fixture
def groups(days):
    def make(labels, n=5):
        values = np.arange(len(labels) * n, dtype=float).reshape(len(labels), n) / 100
        return pd.DataFrame(values, index=labels, columns=days(n))

    return make


def test_groups_and_benchmark(groups, fake_client, days):
    fake_client.symbols['000300.XSHG'] = 'S'
    frame = groups(['q1', 'q2', 'q3', 'q4', 'q5'])
    bench = pd.Series(np.linspace(0, 0.1, 5), index=days(5), name='000300.XSHG')
    fig = plot.quantile_factor_returns(frame, bench)
    assert fig.title.text == '分组累积收益分析'
    assert len(lines(fig)) == 6
    assert legends(fig) == ['分组1', '分组2', '分组3', '分组4', '分组5', '基准（S）']
    assert [line.glyph.line_color for line in lines(fig)] == list(plot.Category20_20[:6])
    assert tooltips(fig) == [('日期', '@index{%Y-%m-%d}')] + [
        ('分组{}'.format(i), '@q{}{{0.0000}}'.format(i)) for i in range(1, 6)
    ] + [('基准', '@benchmark{0.0000}')]
    assert fig.select_one(HoverTool).formatters == {'@index': 'datetime'}
    data = lines(fig)[0].data_source.data
    np.testing.assert_allclose(data['benchmark'], bench.to_numpy())
    np.testing.assert_allclose(data['q2'], frame.loc['q2'].to_numpy())
    assert fake_client.calls == ['000300.XSHG']
    assert 'benchmark' not in frame.index  # the caller's frame gets no row


def test_benchmark_without_symbol_and_reused(groups, fake_client, days):
    bench = pd.Series(np.linspace(0, 0.1, 5), index=days(5), name='000300.XSHG')
    first = plot.quantile_factor_returns(groups(['q1', 'q2']), bench, title='A')
    second = plot.quantile_factor_returns(groups(['q1', 'q2']), bench, title='B')
    assert legends(first)[-1] == legends(second)[-1] == '基准（000300_XSHG）'
    assert bench.name == '000300.XSHG'


def test_benchmark_dates_are_aligned(groups, fake_client, days):
    bench = pd.Series([0.5, 0.6], index=days(6)[[1, 5]], name='X')
    fig = plot.quantile_factor_returns(groups(['q1']), bench)
    data = lines(fig)[0].data_source.data
    assert len(data['index']) == 6
    np.testing.assert_array_equal(np.isnan(data['benchmark']), [1, 0, 1, 1, 1, 0])
    assert np.isnan(data['q1'][5])


def test_legend_numbers_follow_row_order(groups):
    fig = plot.quantile_factor_returns(groups(['q3', 'q1', 'q2']))
    assert legends(fig) == ['分组1', '分组2', '分组3']
    assert [line.glyph.y for line in lines(fig)] == ['q3', 'q1', 'q2']


def test_colours_wrap_after_twenty(groups):
    fig = plot.quantile_factor_returns(groups(['q{}'.format(i) for i in range(1, 22)]))
    colours = [line.glyph.line_color for line in lines(fig)]
    assert colours[20] == colours[0] == plot.Category20_20[0]
    assert len(set(colours)) == 20


def test_non_group_row_needs_a_benchmark(groups):
    with pytest.raises(ValueError, match='benchmark'):
        plot.quantile_factor_returns(groups(['q1', 'benchmark']))


def test_turnover_relabels_the_callers_frame(groups):
    frame = groups([1, 2, 3])
    fig = plot.quantile_turnover(frame)
    assert list(frame.index) == ['1', '2', '3']
    assert fig.title.text == '分组换手率'
    assert legends(fig) == ['分组1', '分组2', '分组3']
    assert [line.glyph.y for line in lines(fig)] == ['1', '2', '3']
    assert tooltips(fig)[1:] == [
        ('分组1', '@1{0.0000}'),
        ('分组2', '@2{0.0000}'),
        ('分组3', '@3{0.0000}'),
    ]
    assert fig.xaxis.formatter.months == '%Y-%m'


def test_spread_ranges(days):
    returns = pd.DataFrame([[0.2, 0.0], [0.15, 0.05], [0.1, 0.1]], columns=days(2))
    fig = plot.top_bottom_spread_returns(returns)
    assert fig.title.text == '高低分组收益分析'
    data = fig.renderers[0].data_source.data
    np.testing.assert_allclose(data['diff'], [0.1, -0.1])
    np.testing.assert_allclose(data['cumulative'], [0.1, -0.01])
    assert (fig.y_range.start, fig.y_range.end) == pytest.approx((-0.11, 0.11))
    right = fig.extra_y_ranges['Cumulative Returns']
    assert isinstance(right, Range1d)
    assert (right.start, right.end) == pytest.approx((-0.011, 0.11))
    assert any(
        isinstance(a, LinearAxis) and a.y_range_name == 'Cumulative Returns' for a in fig.right
    )
    bars, line = fig.renderers
    assert bars.glyph.width == pytest.approx(0.7 * DAY_MS / 2)
    assert bars.glyph.fill_color == plot.Spectral6[-1]
    assert line.y_range_name == 'Cumulative Returns' and line.glyph.line_color == 'navy'
    assert legends(fig) == ['高低分组收益差值', '高低分组累积收益']
    assert [row[0] for row in tooltips(fig)] == ['日期', '高低分组收益差值', '高低分组累积收益']
    assert fig.toolbar_location == 'above'


def test_positive_spread_axes_start_at_zero(days):
    returns = pd.DataFrame([[0.3, 0.2, 0.4], [0.1, 0.1, 0.1]], columns=days(3))
    fig = plot.top_bottom_spread_returns(returns)
    assert fig.y_range.start == 0
    assert fig.extra_y_ranges['Cumulative Returns'].start == 0
