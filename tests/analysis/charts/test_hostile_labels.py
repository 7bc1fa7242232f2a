"""Labels that users give the charts (group rows, period columns, industry
names, a classification's name, step names) reach the page only as text.

A hover field is a template that BokehJS renders as markup: only the column
keys that the chart chooses go into it, so a label holding markup runs
nothing, and a label with spaces or punctuation still shows its values."""

import re

import numpy as np
import pandas as pd
import pytest
from bokeh.io import output_file, save
from bokeh.layouts import column
from bokeh.models import HoverTool

from corvel.analysis import merovin, plot

# Runs its script as soon as a page inserts it as markup (the image fails to
# load); the script leaves two marks the tests look for.
HOSTILE = "q1<img src=x onerror=\"console.log('INJECTED');document.title='INJECTED'\">"
FIELD = re.compile(r'^@[A-Za-z0-9_]+\{0\.0000\}$')


def _rows(labels, days, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.uniform(0, 1, (len(labels), 12)), index=labels, columns=days(12))


def _series_by_field(fig):
    """{tooltip label: (field, values drawn under that field)} of a line chart."""
    tips = fig.select_one(HoverTool).tooltips[1:]
    source = fig.renderers[0].data_source
    drawn = {r.glyph.y for r in fig.renderers}
    out = []
    for label, field in tips:
        key = field[1 : -len('{0.0000}')]
        assert key in drawn  # the hover reads the column that the line draws
        out.append((label, field, np.asarray(source.data[key])))
    return out


@pytest.mark.parametrize(
    'builder, labels',
    [
        ('quantile_turnover', [HOSTILE, 'top 20%', 'q3']),
        ('quantile_factor_returns', [HOSTILE, 'q top 20%', 'q3']),
        ('quantile_turnover', ['q1', 'q1', 'q 2']),  # a repeated label keeps its own values
        ('quantile_factor_returns', ['q1', 'q1', 'q 2']),
        # the date column's name, a label that looks like a generated key
        ('quantile_turnover', ['index', 'series_0', 'q{1}']),
        ('quantile_factor_returns', ['q甲', 'q1 ', 'q{1}']),
    ],
    ids=['markup', 'markup-returns', 'repeat', 'repeat-returns', 'taken-names', 'non-ascii'],
)
def test_group_rows_are_read_by_chart_keys(days, fake_client, builder, labels):
    frame = _rows(labels, days)
    expected = frame.to_numpy().copy()
    fig = getattr(plot, builder)(frame)
    series = _series_by_field(fig)
    assert [label for label, _, _ in series] == ['分组{}'.format(i) for i in (1, 2, 3)]
    for (_, field, values), want in zip(series, expected):
        assert FIELD.match(field), field
        np.testing.assert_array_equal(values, want)
    assert len({field for _, field, _ in series}) == 3
    dates = fig.renderers[0].data_source.data['index']
    assert list(pd.DatetimeIndex(dates)) == list(days(12))


def test_plain_labels_keep_their_own_columns(days, fake_client):
    frame = _rows(['q1', 'top 20%', 'q3'], days)
    bench = pd.Series(np.linspace(0, 0.1, 12), index=days(12), name='000300.XSHG')
    fig = plot.quantile_factor_returns(frame, bench)
    fields = [f for _, f in fig.select_one(HoverTool).tooltips[1:]]
    assert fields[0] == '@q1{0.0000}' and fields[2] == '@q3{0.0000}'
    assert fields[3] == '@benchmark{0.0000}'
    assert fields[1] not in ('@top 20%{0.0000}', '@{top 20%}{0.0000}')


@pytest.mark.parametrize(
    'make',
    [
        lambda frame: merovin.FactorReturnMerovin(frame, 'fr')._figs()[0],
        lambda frame: merovin.QuantileReturnMerovin(
            top_minus_bottom_returns=frame, name='q'
        )._fig_top_minus_bottom_returns(),
    ],
    ids=['factor_return', 'long_short'],
)
def test_period_names_show_only_as_text(days, make):
    names = ['P_1', 'P 5', HOSTILE, 'datetime']
    frame = pd.DataFrame(np.arange(48.0).reshape(12, 4), index=days(12), columns=names)
    fig = make(frame)
    series = _series_by_field(fig)
    assert [label for label, _, _ in series] == names
    assert [item.label.value for item in fig.legend.items] == names
    assert series[0][1] == '@P_1{0.0000}'
    for k, (_, field, values) in enumerate(series):
        assert FIELD.match(field), field
        np.testing.assert_array_equal(values, frame.iloc[:, k].to_numpy())
    assert list(pd.DatetimeIndex(fig.renderers[0].data_source.data['datetime'])) == list(days(12))


def test_a_period_column_that_is_not_text_fails(days):
    frame = pd.DataFrame({1: [0.0, 0.1]}, index=days(2))
    with pytest.raises(TypeError, match='not text'):
        merovin.FactorReturnMerovin(frame, 'fr')._figs()


def test_step_name_is_escaped_in_the_page_title(in_tmp_cwd, days):
    frame = pd.DataFrame({'P_1': [0.0, 0.01, 0.02]}, index=days(3))
    result = merovin.FactorReturnMerovin(frame, 'fr<script>alert(1)</script>')
    result.show()
    text = (in_tmp_cwd / result.fig_name).read_text(encoding='utf-8')
    assert '<title>fr&lt;script&gt;alert(1)&lt;_script&gt;</title>' in text


# ---------------------------------------------------------------------------
# In the browser


def _hovered_rows(chart, figure, k):
    """Every tooltip row shown while hovering the k-th point of each glyph."""
    rows = set()
    for point in chart.points(figure, k):
        rows.update(chart.hover(point['x'], point['y']))
    return rows


def _images_on_page(page):
    return page.evaluate(
        """(() => { let n = 0; const walk = (node) => { if (node.shadowRoot) walk(node.shadowRoot);
           for (const c of (node.children ?? [])) walk(c); if (node.tagName === 'IMG') n++; };
           walk(document.documentElement); return n; })()"""
    )


def test_hostile_labels_in_the_browser(in_tmp_cwd, chart_page, fake_client, days):
    idx = days(12)
    turnover = _rows([HOSTILE, 'top 20%', 'q3'], days, seed=1)
    values = turnover.to_numpy().copy()
    returns = _rows(['q1', 'q2'], days, seed=2)
    fake_client.symbols['000300.XSHG'] = HOSTILE  # the benchmark's name goes to the legend
    bench = pd.Series(np.linspace(0, 0.1, 12), index=idx, name='000300.XSHG')
    periods = pd.DataFrame(
        np.random.default_rng(3).normal(0, 0.01, (12, 2)), index=idx, columns=['P 1', HOSTILE]
    )
    industries = pd.Series([0.05, -0.02, 0.03], index=[HOSTILE, '银行 & 保险', '电子'])
    industries.industry = HOSTILE  # a classification of the user's own, named by markup
    figs = [
        plot.quantile_turnover(turnover),
        plot.quantile_factor_returns(returns, bench),
        merovin.FactorReturnMerovin(periods, 'fr')._figs()[0],
        plot.ic_industry_distribute(industries, HOSTILE),
    ]
    output_file('hostile.html', title='hostile labels')
    save(column(figs, sizing_mode='stretch_width'))

    chart = chart_page(in_tmp_cwd / 'hostile.html')
    k = 3
    turnover_rows = _hovered_rows(chart, 0, k)
    returns_rows = _hovered_rows(chart, 1, k)
    period_rows = _hovered_rows(chart, 2, k)
    industry_rows = _hovered_rows(chart, 3, 0)

    page = chart.page
    assert not any('INJECTED' in line for line in page.console())
    assert page.evaluate('document.title') == 'hostile labels'
    assert page.errors() == []  # an inserted image would fail to load here
    assert _images_on_page(page) == 0

    # every group shows its value, the label with blanks and % included
    for i in range(3):
        assert ('分组{}'.format(i + 1), '{:.4f}'.format(values[i, k])) in turnover_rows
    assert ('日期', str(idx[k].date())) in turnover_rows
    assert ('基准', '{:.4f}'.format(bench.iloc[k])) in returns_rows
    # period names and industry labels are shown as the text they are
    for name in periods.columns:
        assert (name, '{:.4f}'.format(periods[name].iloc[k])) in period_rows
    assert (HOSTILE, HOSTILE) in industry_rows
    assert ('IC', '0.0500') in industry_rows
