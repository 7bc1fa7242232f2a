"""ColorGenerator, BaseResult (names, figure factory, show) and the notebook switch
(merovin's, and tellurin's through the same check)."""

import os
import subprocess
import sys
import types

import bokeh.io
import pytest
from bokeh.models import DatetimeTickFormatter

from corvel.analysis import merovin


def test_colours_walk_the_palette_and_wrap():
    cg = merovin.ColorGenerator()
    assert cg.idx == 0
    colours = [cg.nxt_color() for _ in range(21)]
    assert colours[:20] == list(merovin.Category20_20)
    assert colours[20] == merovin.Category20_20[0]
    assert cg.idx == 21
    assert merovin.ColorGenerator.__doc__ == ' 颜色生成器 '


@pytest.mark.parametrize(
    'name, file',
    [
        ('step_ic', 'step_ic.html'),
        (None, 'None.html'),
        (3, '3.html'),
        ('../up', '.._up.html'),
        ('/etc/passwd', '_etc_passwd.html'),
        ('a\\b', 'a_b.html'),
    ],
)
def test_file_name_from_step_name(name, file):
    assert merovin.BaseResult.fig_name == 'Merovin.html'
    result = merovin.BaseResult()
    result._set_fig_name(name)
    assert result.fig_name == file
    assert os.path.dirname(result.fig_name) == ''


def test_new_figure_defaults():
    fig = merovin.BaseResult.new_figure(title='t')
    assert (fig.width, fig.height, fig.sizing_mode) == (600, 300, 'scale_width')
    assert isinstance(fig.xaxis[0].formatter, DatetimeTickFormatter)
    assert fig.xaxis[0].formatter.months == '%Y-%m'
    assert fig.background_fill_color == '#EFE8E2'
    assert fig.xgrid[0].grid_line_color == 'white' and fig.ygrid[0].grid_line_color == 'white'
    assert fig.title.text_font_size == '12pt'
    assert merovin.BaseResult().new_figure().width == 600  # also on an instance


def test_new_figure_keywords_replace_defaults():
    fig = merovin.BaseResult.new_figure(x_axis_type='linear', sizing_mode='fixed')
    assert not isinstance(fig.xaxis[0].formatter, DatetimeTickFormatter)
    assert fig.sizing_mode == 'fixed'
    with pytest.raises(TypeError):
        merovin.BaseResult.new_figure('title')


def test_new_figure_reads_the_version_at_each_call(monkeypatch):
    seen = []

    class FakeFigure:
        def __init__(self, **kwargs):
            seen.append(kwargs)
            self.xgrid = types.SimpleNamespace()
            self.ygrid = types.SimpleNamespace()
            self.title = types.SimpleNamespace()
            self.xaxis = types.SimpleNamespace()

    fake = types.SimpleNamespace(
        __version__='2.4.3', plotting=types.SimpleNamespace(figure=FakeFigure)
    )
    monkeypatch.setattr(merovin, 'bokeh', fake)
    merovin.BaseResult.new_figure()
    fake.__version__ = '10.1.0'
    merovin.BaseResult.new_figure(height=10)
    assert (seen[0]['plot_width'], seen[0]['plot_height']) == (600, 300)
    assert 'width' not in seen[0]
    assert (seen[1]['width'], seen[1]['height']) == (600, 10)


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))


@pytest.fixture
def outputs(in_tmp_cwd, monkeypatch):
    """Notebook output is shown through the module's plotting.show; a page
    file is written through bokeh.io.save (into a file renamed over the
    page, here left empty)."""
    rec = types.SimpleNamespace(
        notebook=Recorder(), file=Recorder(), show=Recorder(), save=Recorder()
    )
    monkeypatch.setattr(merovin, 'output_notebook', rec.notebook)
    monkeypatch.setattr(merovin, 'output_file', rec.file)
    monkeypatch.setattr(merovin, 'plotting', types.SimpleNamespace(show=rec.show))
    monkeypatch.setattr(bokeh.io, 'save', rec.save)
    return rec


def test_show_without_figures_draws_nothing(outputs):
    assert merovin.BaseResult().show(1, a=2) is None
    assert not outputs.file.calls and not outputs.notebook.calls and not outputs.show.calls
    assert not outputs.save.calls


def test_show_passes_arguments_and_an_empty_list_still_draws(outputs):
    seen = []

    class Result(merovin.BaseResult):
        def _figs(self, *args, **kwargs):
            seen.append((args, kwargs))
            return []

    result = Result()
    result._set_fig_name('empty')
    assert result.show(1, rolling=5) is None
    assert seen == [((1,), {'rolling': 5})]
    assert outputs.file.calls == [(('empty.html',), {'title': 'empty'})]
    assert not outputs.show.calls
    (layout,), written = outputs.save.calls[0]
    assert written['title'] == 'empty'
    # each figure keeps its width-scaled size and the page scrolls
    assert layout.children == [] and layout.sizing_mode == 'stretch_width'


def test_notebook_switch(outputs, monkeypatch):
    result = merovin.QuantileStyleMerovin(name='s')
    monkeypatch.setattr(merovin, 'USE_JUPYTER_NOTEBOOK', True)
    result.show()
    assert len(outputs.notebook.calls) == 1 and not outputs.file.calls
    monkeypatch.setattr(merovin, 'USE_JUPYTER_NOTEBOOK', False)
    result.show()
    assert outputs.file.calls == [(('s.html',), {'title': 's'})]
    assert len(outputs.show.calls) == 1 and len(outputs.save.calls) == 1


def test_show_writes_exactly_the_step_file(in_tmp_cwd, days):
    import pandas as pd

    frame = pd.DataFrame({'P_1': [0.0, 0.01, 0.02]}, index=days(3))
    merovin.FactorReturnMerovin(factor_returns=frame, name='sub/fr').show()
    assert sorted(os.listdir(in_tmp_cwd)) == ['sub_fr.html']
    text = (in_tmp_cwd / 'sub_fr.html').read_text(encoding='utf-8')
    title = '因子收益率'
    assert title in text or title.encode('ascii', 'backslashreplace').decode() in text
    assert 'cdn.bokeh.org' not in text  # BokehJS is in the file itself


def _fake_ipython(shell_module):
    shell_type = type('Shell', (), {'__module__': shell_module})
    return types.SimpleNamespace(get_ipython=lambda: shell_type())


@pytest.mark.parametrize(
    'ipython, expected',
    [
        (_fake_ipython('ipykernel.zmqshell'), True),
        (_fake_ipython('IPython.terminal.interactiveshell'), False),
        (types.SimpleNamespace(get_ipython=lambda: None), False),
        (types.SimpleNamespace(), False),  # no get_ipython
        (None, False),  # import fails
    ],
)
def test_notebook_detection(monkeypatch, ipython, expected):
    monkeypatch.setitem(sys.modules, 'IPython', ipython)
    assert merovin._in_notebook() is expected


class _Stop(BaseException):
    """A failure that is no Exception but no interrupt either."""


def _raising_ipython(error):
    def get_ipython():
        raise error

    return types.SimpleNamespace(get_ipython=get_ipython)


@pytest.mark.parametrize(
    'error', [RuntimeError('no kernel'), ImportError('half installed'), _Stop()]
)
def test_a_failing_detection_means_no_notebook(monkeypatch, error):
    monkeypatch.setitem(sys.modules, 'IPython', _raising_ipython(error))
    assert merovin._in_notebook() is False


@pytest.mark.parametrize('interrupt', [KeyboardInterrupt, SystemExit])
def test_notebook_detection_lets_interrupts_through(monkeypatch, interrupt):
    monkeypatch.setitem(sys.modules, 'IPython', _raising_ipython(interrupt()))
    with pytest.raises(interrupt):
        merovin._in_notebook()


# A stand-in IPython whose get_ipython() answers as FAKE_IPYTHON says: a
# notebook kernel's shell, or one of three failures.
_FAKE_IPYTHON = """
import os

class ZMQInteractiveShell:
    __module__ = 'ipykernel.zmqshell'

class Stop(BaseException):
    pass

def get_ipython():
    what = os.environ['FAKE_IPYTHON']
    if what == 'kernel':
        return ZMQInteractiveShell()
    raise {'error': RuntimeError, 'base': Stop, 'interrupt': KeyboardInterrupt}[what]()
"""

# Imports each module and prints its switch, or what stopped the import (an
# extension module's failed import is an ImportError raised from the cause).
_IMPORT_BOTH = """
import importlib
for name in ('corvel.analysis.merovin', 'corvel.analysis.tellurin'):
    try:
        print(importlib.import_module(name).USE_JUPYTER_NOTEBOOK)
    except BaseException as error:
        print(type(error.__cause__ or error).__name__)
"""


@pytest.mark.parametrize(
    'what, switches',
    [
        ('kernel', ['True', 'True']),
        ('error', ['False', 'False']),
        ('base', ['False', 'False']),
        ('interrupt', ['KeyboardInterrupt', 'KeyboardInterrupt']),
    ],
)
def test_merovin_and_tellurin_detect_notebooks_alike(tmp_path, what, switches):
    out = _run_with_ipython(tmp_path, _FAKE_IPYTHON, _IMPORT_BOTH, FAKE_IPYTHON=what)
    assert out.split() == switches


def _run_with_ipython(tmp_path, ipython, script, **settings):
    """The output of `script` run in a child whose IPython is the source
    `ipython`, with `settings` in its environment."""
    fake = tmp_path / 'IPython'
    fake.mkdir()
    (fake / '__init__.py').write_text(ipython)
    env = dict(os.environ, **settings)
    env['PYTHONPATH'] = os.pathsep.join([str(tmp_path)] + sys.path)
    out = subprocess.run(
        [sys.executable, '-c', script], capture_output=True, text=True, env=env, check=True
    )
    return out.stdout


# A stand-in IPython stopped as a user stops a slow import: Ctrl-C (a real
# SIGINT to the process), or a SystemExit, at every odd call; every even call
# answers as a plain interpreter does.
_STOPPED_IPYTHON = """
import os, signal, time

calls = 0

def get_ipython():
    global calls
    calls += 1
    if calls % 2 == 1 and os.environ['STOP'] == 'ctrl-c':
        # Python's own handler, also in a child started with SIGINT ignored
        # (as a shell's background jobs are): else the signal never comes
        signal.signal(signal.SIGINT, signal.default_int_handler)
        os.kill(os.getpid(), signal.SIGINT)
        while True:
            time.sleep(0.01)
    if calls % 2 == 1:
        raise SystemExit(3)
    return None
"""

# Imports each module twice: what stops the first import (its type, and the
# type of its cause), whether the module was left half imported, and the
# switch of the second import.
_IMPORT_TWICE = """
import importlib, sys
for name in ('corvel.analysis.merovin', 'corvel.analysis.tellurin'):
    try:
        importlib.import_module(name)
        print('imported')
    except BaseException as error:
        print(type(error).__name__, type(error.__cause__).__name__, name in sys.modules)
    print(importlib.import_module(name).USE_JUPYTER_NOTEBOOK)
"""


@pytest.mark.parametrize(
    ('stop', 'raised'), [('ctrl-c', 'KeyboardInterrupt'), ('exit', 'SystemExit')]
)
def test_an_interrupted_notebook_check_stops_the_import_as_itself(tmp_path, stop, raised):
    out = _run_with_ipython(tmp_path, _STOPPED_IPYTHON, _IMPORT_TWICE, STOP=stop)
    # the interrupt itself, not an ImportError raised from it; nothing is
    # left of the stopped import, and importing again works
    stopped = '{} NoneType False'.format(raised)
    assert out.splitlines() == [stopped, 'False'] * 2


def test_notebook_detection_at_import(tmp_path):
    fake = tmp_path / 'IPython'
    fake.mkdir()
    (fake / '__init__.py').write_text(
        'class ZMQInteractiveShell:\n'
        "    __module__ = 'ipykernel.zmqshell'\n"
        'def get_ipython():\n'
        '    return ZMQInteractiveShell()\n'
    )
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join([str(tmp_path)] + sys.path)
    out = subprocess.run(
        [
            sys.executable,
            '-c',
            'import corvel.analysis.merovin as m; print(m.USE_JUPYTER_NOTEBOOK)',
        ],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    assert out.stdout.strip() == 'True'
    assert merovin.USE_JUPYTER_NOTEBOOK is False
