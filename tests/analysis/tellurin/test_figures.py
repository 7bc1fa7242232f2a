"""The result tuple and its five charts: fields, file names and layouts."""

import os
import pathlib

import bokeh.io
import bokeh.layouts
import bokeh.plotting
import numpy as np
import pandas as pd
import pytest
from tellurin_market import CAL, OLD, Market, steady_close, stock_table

import corvel.analysis.tellurin as tellurin
from corvel.analysis.tellurin import FactorMerovin, draw_merovin, save_analysis_figs
from corvel.exception import InvalidArgument

FIELDS = (
    'ic',
    'ic_rolling',
    'ic_summary',
    'ic_decay',
    'quantile_factor_returns',
    'quantile_turnover',
    'ic_industry_distribute',
    'benchmark_return',
    'total_return',
    'max_drawdown',
    'volatility',
)
SPLIT = (
    '_ic',
    '_ic_decay',
    '_ic_industry_distribute',
    '_quantile_factor_returns',
    '_quantile_turnover',
)


@pytest.fixture
def result(patched):
    stocks = ['%06d.XSHE' % k for k in range(1, 11)]
    rng = np.random.default_rng(3)
    close = steady_close(stocks, growth=rng.normal(0, 0.002, 10))
    close['000300.XSHG'] = 100.0
    m = Market(stock_table([(s, OLD, '0000-00-00') for s in stocks]), close)
    m.industry = {s: 'XYZ'[k % 3] for k, s in enumerate(stocks)}
    patched(m)
    factor = pd.DataFrame(rng.normal(size=(40, 10)), index=CAL[:40], columns=stocks)
    return tellurin.factor_analysis(factor, m.source, 2, benchmark='000300.XSHG')


def test_fields(result):
    assert FactorMerovin._fields == FIELDS
    assert result.ic_summary is result[2] and len(result) == 11
    assert isinstance(result.max_drawdown, float) and isinstance(result.volatility, float)
    assert FactorMerovin.draw is draw_merovin and FactorMerovin.show is draw_merovin
    assert FactorMerovin.save_figs is save_analysis_figs
    assert FactorMerovin.__module__ == 'corvel.analysis.tellurin'


def test_default_save_writes_five_files(result, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    opened = []
    monkeypatch.setattr('webbrowser.open', lambda *a, **k: opened.append(a))
    assert save_analysis_figs(result) is None
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        'factor_analysis{}.html'.format(s) for s in SPLIT
    )
    assert not opened


@pytest.mark.parametrize(
    'to, prefix',
    [
        ('result', 'result'),
        ('result.html', 'result'),
        ('a.html.html', 'a.html'),
        ('R.HTML', 'R.HTML'),
        ('out/result.html', 'out/result'),
    ],
)
def test_split_file_names(result, tmp_path, monkeypatch, to, prefix):
    monkeypatch.chdir(tmp_path)
    (tmp_path / 'out').mkdir()
    result.save_figs(to=to, ncols=3)  # layout keywords do nothing in split mode
    for s in SPLIT:
        assert (tmp_path / (prefix + s + '.html')).is_file()


@pytest.mark.parametrize('mode', ['column', 'grid'])
def test_one_file_layouts(result, tmp_path, monkeypatch, mode):
    monkeypatch.chdir(tmp_path)
    result.save_figs(mode=mode, to='all.html')
    assert [p.name for p in tmp_path.iterdir()] == ['all.html']
    html = (tmp_path / 'all.html').read_text(encoding='utf-8')
    assert html.count('"type":"object","name":"Figure"') == 5


class Recorder:
    """Stands in for a bokeh function and records its calls."""

    def __init__(self, real=None):
        self.real, self.calls = real, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.real(*args, **kwargs) if self.real else None


@pytest.fixture
def bokeh_calls(monkeypatch, tmp_path):
    """Records bokeh's notebook output (show), its page files (save, writing
    nothing: the page is left empty) and the layouts; a shown page goes to
    tmp_path, as bokeh's default file name."""
    calls = {}
    for module, name in [
        (bokeh.plotting, 'show'),
        (bokeh.io, 'save'),
        (bokeh.io, 'output_notebook'),
        (bokeh.layouts, 'column'),
        (bokeh.layouts, 'gridplot'),
    ]:
        real = None if name in ('show', 'save', 'output_notebook') else getattr(module, name)
        calls[name] = Recorder(real)
        monkeypatch.setattr(module, name, calls[name])
    monkeypatch.setattr(bokeh.io.util, 'default_filename', lambda ext: str(tmp_path / 'job.html'))
    return calls


def test_show_modes(result, bokeh_calls):
    result.show()
    assert len(bokeh_calls['save'].calls) == 1
    assert bokeh_calls['column'].calls[0][1] == {'sizing_mode': 'stretch_width'}
    assert len(bokeh_calls['column'].calls[0][0][0]) == 5
    result.draw(mode='split')
    assert len(bokeh_calls['save'].calls) == 6
    assert not bokeh_calls['show'].calls
    draw_merovin(result, 'grid', sizing_mode='fixed')
    assert bokeh_calls['gridplot'].calls[0][1] == {'sizing_mode': 'fixed', 'ncols': 2}
    result.show(mode='grid', ncols=3)
    assert bokeh_calls['gridplot'].calls[1][1]['ncols'] == 3
    assert not bokeh_calls['output_notebook'].calls


def test_notebook_switch_is_read_at_each_call(result, bokeh_calls, monkeypatch):
    monkeypatch.setattr(tellurin, 'USE_JUPYTER_NOTEBOOK', True)
    result.show(mode='split')
    assert len(bokeh_calls['output_notebook'].calls) == 1


def test_not_silent_opens_the_browser(result, tmp_path, monkeypatch):
    # the browser opens the finished page (BOKEH_BROWSER unset: the default one)
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv('BOKEH_BROWSER')
    opened = []

    def browser_open(url, new=0, autoraise=True):
        html = pathlib.Path(url[len('file://') :]).read_text(encoding='utf-8')
        opened.append((url, new, os.listdir(tmp_path), html))

    monkeypatch.setattr('webbrowser.open', browser_open)
    result.save_figs(mode='column', silent=False)
    ((url, new, files, html),) = opened
    assert url == 'file://' + str(tmp_path / 'factor_analysis.html') and new == 2
    assert files == ['factor_analysis.html'] and html.rstrip().endswith('</html>')
    result.save_figs(mode='column')
    result.save_figs()
    assert len(opened) == 1


@pytest.mark.parametrize(
    'call, message',
    [
        (lambda r: r.show(mode='row'), 'Invalid mode row, support [split/column/grid] only.'),
        (
            lambda r: r.save_figs(mode='row', filetype='png'),
            'Invalid mode row, support [split/column/grid] only.',
        ),
        (lambda r: r.save_figs(filetype='png'), 'Invalid filetype png, support [html] only.'),
    ],
)
def test_bad_mode_or_file_type(result, bokeh_calls, tmp_path, monkeypatch, call, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(InvalidArgument) as err:
        call(result)
    assert str(err.value) == message
    assert not bokeh_calls['show'].calls and not bokeh_calls['save'].calls
    assert not list(tmp_path.iterdir())
