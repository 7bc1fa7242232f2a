"""The chart module itself: figure factory, frame preparation, constants, exports."""

import inspect

import numpy as np
import pandas as pd
import pytest

from corvel.analysis import merovin, plot


class RecordingFigure:
    """Stands in for bokeh's figure and keeps the arguments of each call."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return 'fig'


@pytest.mark.parametrize(
    'version, renamed',
    [
        ('2.4.3', False),
        ('2.3.0.dev4', False),
        ('3.0.0', True),
        ('3.0.0rc1', True),
        ('3.1.1', True),
        ('3.4.0', True),
        ('10.0.0', True),
        ('3.10.1', True),
    ],
)
def test_factory_form_follows_the_version_number(monkeypatch, version, renamed):
    rec = RecordingFigure()
    monkeypatch.setattr(plot, 'figure', rec)
    plot._figure_factory(version)('t', plot_width=800, plot_height=400, title='x')
    args, kwargs = rec.calls[0]
    assert args == ('t',)
    assert kwargs['sizing_mode'] == 'scale_width'
    assert kwargs['title'] == 'x'
    if renamed:
        assert (kwargs['width'], kwargs['height']) == (800, 400)
        assert 'plot_width' not in kwargs and 'plot_height' not in kwargs
    else:
        assert (kwargs['plot_width'], kwargs['plot_height']) == (800, 400)
        assert 'width' not in kwargs and 'height' not in kwargs


def test_pass_through_form_sets_no_size(monkeypatch):
    rec = RecordingFigure()
    monkeypatch.setattr(plot, 'figure', rec)
    plot._figure_factory('2.4.3')(title='x')
    assert rec.calls[0][1] == {'sizing_mode': 'scale_width', 'title': 'x'}


@pytest.mark.parametrize(
    'kwargs, size',
    [
        ({}, (600, 300)),
        ({'plot_width': 800, 'plot_height': 400}, (800, 400)),
        ({'width': 900}, (600, 300)),  # replaced by the default of plot_width
    ],
)
def test_installed_form_sizes(kwargs, size):
    fig = plot._figure(title='t', **kwargs)
    assert (fig.width, fig.height) == size
    assert fig.sizing_mode == 'scale_width'
    assert fig.title.text == 't'


@pytest.mark.parametrize('version', ['2.4.3', '3.4.0'])
def test_sizing_mode_cannot_be_given(version):
    with pytest.raises(TypeError, match='sizing_mode'):
        plot._figure_factory(version)(sizing_mode='fixed')


def test_factory_does_not_change_callers_keywords(monkeypatch):
    monkeypatch.setattr(plot, 'figure', RecordingFigure())
    kw = {'plot_width': 10, 'title': 'a'}
    plot._figure_factory('3.0.0')(**kw)
    assert kw == {'plot_width': 10, 'title': 'a'}


def test_ensure_column_with_categorical_columns_copies():
    df = pd.DataFrame([[1.0, 2.0]], columns=pd.CategoricalIndex(['q1', 'q2']))
    out = plot._ensure_column(df)
    assert out is not df
    assert type(out.columns) is pd.Index and list(out.columns) == ['q1', 'q2']
    assert out.index.name == 'index'
    assert isinstance(df.columns, pd.CategoricalIndex) and df.index.name is None


def test_ensure_column_names_the_callers_index():
    df = pd.DataFrame({'a': [1.0]})
    assert plot._ensure_column(df) is df
    assert df.index.name == 'index'


def test_ensure_column_leaves_the_transposed_source_alone():
    df = pd.DataFrame(
        np.ones((2, 3)), index=['q1', 'q2'], columns=pd.date_range('2020-01-01', periods=3)
    )
    plot._ensure_column(df.T)
    assert df.columns.name is None


def test_constants():
    assert plot.TOOLS == 'hover, save, pan, box_zoom, reset, wheel_zoom'
    assert list(plot.NAME_MAPPING.items()) == [('sws', '申万一级'), ('citics_2019', '中信一级')]
    assert list(plot.MARKET_CAP_LABELS.items()) == [
        ('smallest', '超小型'),
        ('small', '小型'),
        ('medium', '中型'),
        ('large', '大型'),
        ('largest', '超大型'),
    ]
    assert plot.HEATMAP_COLORS == [
        '#313695',
        '#4575b4',
        '#74add1',
        '#abd9e9',
        '#e0f3f8',
        '#ffffbf',
        '#fee090',
        '#fdae61',
        '#f46d43',
        '#d73027',
        '#a50026',
    ]
    assert not hasattr(plot, '__all__')


def test_builder_signatures():
    sig = {
        name: str(inspect.signature(getattr(plot, name)))
        for name in (
            'ic_series',
            'ic_decay',
            'quantile_factor_returns',
            'quantile_turnover',
            'factor_industry_distribute',
        )
    }
    assert sig['ic_series'] == "(series, title='IC 变化图', rolling=12)"
    assert sig['ic_decay'] == "(decay, title='IC衰减率')"
    assert sig['quantile_factor_returns'] == (
        "(cumulative_returns, benchmark=None, title='分组累积收益分析')"
    )
    assert sig['quantile_turnover'] == "(turnover, title='分组换手率')"
    assert sig['factor_industry_distribute'] == '(distribute, title)'


def test_star_import_into_the_results_module():
    names = vars(merovin)
    for name in (
        'TOOLS',
        'NAME_MAPPING',
        'HEATMAP_COLORS',
        'Category20_20',
        'np',
        'pd',
        'bokeh',
        'HoverTool',
        'DatetimeTickFormatter',
        'ic_series',
        'ic_industry_distribute',
        'ic_decay',
        'quantile_factor_returns',
        'quantile_turnover',
        'factor_distribute',
        'top_bottom_spread_returns',
    ):
        assert names[name] is getattr(plot, name)
    for name in ('_figure', '_ensure_column', '_figure_factory'):
        assert name not in names
    assert merovin.__all__ == [
        'ICMerovin',
        'QuantileReturnMerovin',
        'FactorReturnMerovin',
        'QuantileStyleMerovin',
    ]
