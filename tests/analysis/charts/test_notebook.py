"""Charts in a Jupyter notebook as its user sees them.

A notebook is executed by a real IPython kernel (nbclient and ipykernel, the
test extras install them); its outputs are then laid out in one page the way a
notebook front end shows them, one after the other, and opened in headless
Chromium. A kernel session loads BokehJS into the notebook once, with its
first chart, however many charts it shows; with BOKEH_RESOURCES=inline set in
the notebook, as the README says for an offline machine, that copy is the
installed bokeh's, and the charts draw without a network.
"""

import importlib.util
import json
import os
import subprocess
import sys
import types

import pytest

import corvel.analysis.tellurin as tellurin
from corvel.analysis import merovin

LOAD_MIME = 'application/vnd.bokehjs_load.v0+json'
EXEC_MIME = 'application/vnd.bokehjs_exec.v0+json'
JS_MIME = 'application/javascript'
CHART_BACKGROUND = (0xEF, 0xE8, 0xE2)

# The notebook: the README's offline setting first, then two charts of one
# pipeline result and the five charts of a one-call result, in three cells.
CELLS = [
    "import os\nos.environ['BOKEH_RESOURCES'] = 'inline'",
    """\
import numpy as np
import pandas as pd
from corvel.analysis import merovin, tellurin
from corvel.analysis.merovin import FactorReturnMerovin
from corvel.analysis.tellurin import FactorMerovin

print(merovin.USE_JUPYTER_NOTEBOOK, tellurin.USE_JUPYTER_NOTEBOOK)
rng = np.random.default_rng(2)
days = pd.date_range('2021-01-04', periods=30, freq='B', name='datetime')
returns = pd.DataFrame(rng.normal(0, 0.01, (30, 2)), index=days, columns=['P_1', 'P_5'])
steps = FactorReturnMerovin(factor_returns=returns.cumsum(), name='factor_return')
ic = pd.Series(rng.normal(0.02, 0.1, 30), index=days)
groups = ['q%d' % k for k in range(5)]
one_call = FactorMerovin(
    ic=ic,
    ic_rolling=ic.rolling(12).mean(),
    ic_summary={},
    ic_decay=pd.Series([0.05, 0.03, 0.02, 0.1], index=[1, 2, 3, 0]),
    quantile_factor_returns=pd.DataFrame(
        rng.normal(0, 0.01, (5, 30)).cumsum(1), index=groups, columns=days
    ),
    quantile_turnover=pd.DataFrame(rng.uniform(0, 1, (5, 30)), index=groups, columns=days),
    ic_industry_distribute=pd.Series([0.1, -0.05, 0.02], index=['银行', '电子', '医药生物']),
    benchmark_return=None,
    total_return=ic,
    max_drawdown=0.1,
    volatility=0.2,
)""",
    'steps.show()',
    'steps.show()',
    'one_call.show()',
]

# Executes the notebook argv[1] in a kernel of this Python and writes it,
# outputs included, to argv[2].
_RUN = """
import sys
import nbformat
from nbclient import NotebookClient

notebook = nbformat.read(sys.argv[1], as_version=4)
NotebookClient(notebook, timeout=300, kernel_name='python3').execute()
nbformat.write(notebook, sys.argv[2])
"""


def _require_kernel():
    for package in ('nbclient', 'nbformat', 'ipykernel'):
        if importlib.util.find_spec(package) is None:
            pytest.skip('{} is not installed (pip install .[test] installs it)'.format(package))


def _cell(source):
    return {
        'cell_type': 'code',
        'execution_count': None,
        'metadata': {},
        'outputs': [],
        'source': source,
    }


@pytest.fixture(scope='module')
def executed(tmp_path_factory):
    """The executed notebook (a dict as nbformat writes it) and its file."""
    _require_kernel()
    folder = tmp_path_factory.mktemp('notebook')
    source = folder / 'charts.ipynb'
    notebook = {
        'cells': [_cell(c) for c in CELLS],
        'metadata': {
            'kernelspec': {'name': 'python3', 'display_name': 'Python 3', 'language': 'python'}
        },
        'nbformat': 4,
        'nbformat_minor': 5,
    }
    source.write_text(json.dumps(notebook), encoding='utf-8')
    # The notebook sets BOKEH_RESOURCES itself; the kernel's IPython and
    # Jupyter files stay in the test's folder; corvel imports as here.
    env = {k: v for k, v in os.environ.items() if k != 'BOKEH_RESOURCES'}
    env.update(
        JUPYTER_PLATFORM_DIRS='1',
        IPYTHONDIR=str(folder / 'ipython'),
        JUPYTER_RUNTIME_DIR=str(folder / 'runtime'),
        PYTHONPATH=os.pathsep.join(sys.path),
    )
    out = folder / 'executed.ipynb'
    done = subprocess.run(
        [sys.executable, '-c', _RUN, str(source), str(out)],
        cwd=folder,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(out.read_text(encoding='utf-8')), out


def _outputs(notebook):
    return [o for cell in notebook['cells'] for o in cell.get('outputs', [])]


def _text(value):
    return ''.join(value) if isinstance(value, list) else value


def test_one_copy_of_bokehjs_for_every_chart_of_a_session(executed):
    notebook, path = executed
    outputs = _outputs(notebook)
    assert _text(outputs[0].get('text')) == 'True True\n'  # both modules know they are in a kernel
    loads = [o for o in outputs if LOAD_MIME in o.get('data', {})]
    charts = [o for o in outputs if EXEC_MIME in o.get('data', {})]
    assert len(charts) == 3  # two shows of one result, one of the other module's
    assert len(loads) == 1
    # The first chart's cell holds the copy; the later cells hold charts only.
    cells = notebook['cells']
    assert any(LOAD_MIME in o.get('data', {}) for o in cells[2]['outputs'])
    library = len(_text(loads[0]['data'][JS_MIME]))
    assert library > 1_000_000  # inline: the library itself, not a link to it
    assert 'cdn.bokeh.org' not in _text(loads[0]['data'][JS_MIME])
    for cell in cells[3:]:
        assert sum(len(json.dumps(o)) for o in cell['outputs']) < library / 20
    assert path.stat().st_size < 2.5 * library  # one load (two representations of it)


def _page(notebook):
    """The notebook's outputs in order, as a notebook front end shows them:
    HTML as it is, JavaScript run where its output stands."""
    parts = ['<!DOCTYPE html>\n<html><head><meta charset="utf-8"></head><body>']
    for output in _outputs(notebook):
        data = output.get('data', {})
        if JS_MIME in data:
            parts.append('<div><script>{}</script></div>'.format(_text(data[JS_MIME])))
        elif 'text/html' in data:
            parts.append('<div>{}</div>'.format(_text(data['text/html'])))
        elif output.get('output_type') == 'stream':
            parts.append('<pre>{}</pre>'.format(_text(output['text'])))
    parts.append('</body></html>')
    return '\n'.join(parts)


_FIGURE_COUNT = """
(() => {
  let n = 0;
  const walk = (view) => {
    if (view.model.constructor.__name__ === 'Figure') n += 1;
    for (const child of (view.child_views ?? [])) walk(child);
  };
  for (const root of Bokeh.index.roots) walk(root);
  return [Bokeh.documents.length, n];
})()
"""


def test_the_notebook_shows_every_chart_offline(executed, tmp_path, chromium_page, png_colours):
    notebook, _ = executed
    page_file = tmp_path / 'notebook.html'
    page_file.write_text(_page(notebook), encoding='utf-8')
    page = chromium_page(page_file, 1200, 3000)
    assert page.errors() == []
    # three charts: one figure twice, then the five of the one-call result
    assert page.evaluate(_FIGURE_COUNT) == [3, 7]
    text = page.evaluate('document.body.innerText')
    assert 'successfully loaded' in text and 'Loading BokehJS' not in text
    colours = png_colours(page.screenshot(tmp_path / 'notebook.png', full_page=True))
    assert colours[CHART_BACKGROUND] > 0.05 * sum(colours.values())


# ---------------------------------------------------------------------------
# Where show() sends its charts in a notebook, for both modules


class _Recorder:
    def __init__(self):
        self.calls = 0

    def __call__(self, *args, **kwargs):
        self.calls += 1


def _show_merovin(monkeypatch, output_notebook):
    monkeypatch.setattr(merovin, 'output_notebook', output_notebook)
    monkeypatch.setattr(merovin, 'plotting', types.SimpleNamespace(show=lambda layout: None))
    monkeypatch.setattr(merovin, 'USE_JUPYTER_NOTEBOOK', True)
    merovin.QuantileStyleMerovin(name='s').show()


def _show_tellurin(monkeypatch, output_notebook):
    import bokeh.io
    import bokeh.plotting

    monkeypatch.setattr(bokeh.io, 'output_notebook', output_notebook)
    monkeypatch.setattr(bokeh.plotting, 'show', lambda layout: None)
    monkeypatch.setattr(tellurin, 'USE_JUPYTER_NOTEBOOK', True)
    tellurin.draw_merovin(_tiny_result())


def _tiny_result():
    import numpy as np
    import pandas as pd

    days = pd.date_range('2021-01-04', periods=5, freq='B')
    ic = pd.Series(np.linspace(-0.1, 0.1, 5), index=days)
    groups = pd.DataFrame(np.zeros((2, 5)), index=['q0', 'q1'], columns=days)
    return tellurin.FactorMerovin(
        ic=ic,
        ic_rolling=ic,
        ic_summary={},
        ic_decay=pd.Series([0.1, 0.0], index=[1, 0]),
        quantile_factor_returns=groups,
        quantile_turnover=groups.copy(),
        ic_industry_distribute=pd.Series([0.1], index=['银行']),
        benchmark_return=None,
        total_return=ic,
        max_drawdown=0.0,
        volatility=0.0,
    )


@pytest.mark.parametrize('show', [_show_merovin, _show_tellurin], ids=['merovin', 'tellurin'])
@pytest.mark.parametrize('loaded', [False, True], ids=['first chart', 'later chart'])
def test_bokehjs_is_loaded_only_when_the_notebook_lacks_it(monkeypatch, show, loaded):
    import bokeh.io
    import bokeh.io.notebook
    from bokeh.io.state import curstate

    # bokeh's record of the BokehJS it loaded into the notebook
    monkeypatch.setattr(bokeh.io.notebook, '_NOTEBOOK_LOADED', object() if loaded else None)
    output_notebook = _Recorder()
    bokeh.io.reset_output()
    try:
        show(monkeypatch, output_notebook)
        assert output_notebook.calls == (0 if loaded else 1)
        if loaded:  # a later chart still goes to the notebook, not to a file
            assert curstate().notebook
    finally:
        bokeh.io.reset_output()
