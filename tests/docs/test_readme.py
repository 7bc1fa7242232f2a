"""The README's Python blocks run as written, each on its own, offline, and
type-check against corvel's stubs.

Each block runs in a fresh interpreter in a folder of its own, holding the
data files the README shows (a ```csv block after the line naming its path), with
BOKEH_RESOURCES unset: the blocks that write charts set it themselves, and
their files must carry BokehJS inline. The type checks run mypy (the stubs of
the package, py.typed, and pandas-stubs for pandas) and, where installed,
basedpyright in basic mode (the test extras install it; it ships its own
Node.js).
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / 'README.md'


def python_blocks():
    text = README.read_text(encoding='utf-8')
    return re.findall(r'^```python\n(.*?)^```', text, re.S | re.M)


BLOCKS = python_blocks()


def data_files():
    """The files the README shows for its blocks to read: {path: text}, each
    a ```csv block after a line naming its path (`my_data/calendar.csv`...)."""
    text = README.read_text(encoding='utf-8')
    found = re.findall(r'^`([\w/.-]+\.csv)`[^\n]*:\n\n```csv\n(.*?)^```', text, re.S | re.M)
    return dict(found)


FILES = data_files()


def _write_files(folder):
    for name, text in FILES.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding='utf-8')


def _child_env():
    """The test's environment for a child in another folder: BOKEH_RESOURCES
    unset, no browser started, and corvel importable as here."""
    env = dict(os.environ, BOKEH_BROWSER='none')
    env.pop('BOKEH_RESOURCES', None)
    root = _package_root()
    if root is not None:
        env['PYTHONPATH'] = os.pathsep.join(
            [str(root)] + [p for p in env.get('PYTHONPATH', '').split(os.pathsep) if p]
        )
    return env


def test_the_readme_has_its_blocks():
    assert len(BLOCKS) >= 4
    # one block imports the files the README shows, the smallest working set
    assert {'my_data/calendar.csv', 'my_data/instruments.csv', 'my_data/bars.csv'} <= set(FILES)
    assert any("import_directory('my_market.duckdb', 'my_data'" in block for block in BLOCKS)
    # the blocks that write charts say how they open offline
    for block in BLOCKS:
        if 'save_figs' in block or '.show()' in block:
            assert "os.environ.setdefault('BOKEH_RESOURCES', 'inline')" in block


@pytest.mark.slow
def test_every_block_runs_alone_offline(tmp_path):
    for number, block in enumerate(BLOCKS, 1):
        folder = tmp_path / 'block{}'.format(number)
        folder.mkdir()
        _write_files(folder)
        script = folder / 'block.py'
        script.write_text(block, encoding='utf-8')
        done = subprocess.run(
            [sys.executable, str(script)],
            cwd=folder,
            env=_child_env(),
            capture_output=True,
            text=True,
            timeout=600,
        )
        assert done.returncode == 0, 'README block {} failed:\n{}\n{}'.format(
            number, block, done.stderr[-3000:]
        )
        for chart in folder.glob('*.html'):
            page = chart.read_text(encoding='utf-8')
            assert 'cdn.bokeh.org' not in page, '{} loads BokehJS from the network'.format(chart)
            assert 'Bokeh' in page
    written = sorted(p.name for p in tmp_path.glob('block*/*.html'))
    assert 'reversal_ic.html' in written and 'quantile.html' in written


def _write_blocks(folder):
    paths = []
    for number, block in enumerate(BLOCKS, 1):
        path = folder / 'readme_block{}.py'.format(number)
        path.write_text(block, encoding='utf-8')
        paths.append(str(path))
    return paths


def _package_root():
    """The folder holding the corvel package under test, when it is not an
    installed one (mypy then needs it on its path; it finds an installed
    package itself)."""
    import corvel

    root = pathlib.Path(corvel.__file__).resolve().parents[1]
    return None if root.name in ('site-packages', 'dist-packages') else root


def test_the_blocks_type_check_with_mypy(tmp_path):
    pytest.importorskip('mypy')
    paths = _write_blocks(tmp_path)
    config = tmp_path / 'mypy.ini'
    # scipy, statsmodels and pyarrow (brisol reads its stores through it; 26.0
    # ships no py.typed marker) come untyped: what comes from
    # them is Any. pandas is typed by pandas-stubs (the test extras install
    # it): without it the check fails ("Library stubs not installed for
    # pandas").
    config.write_text(
        '[mypy]\n[mypy-scipy.*,statsmodels.*,pyarrow.*]\nignore_missing_imports = True\n',
        encoding='utf-8',
    )
    root = _package_root()
    env = dict(os.environ)
    if root is not None:
        env['MYPYPATH'] = str(root)
    done = subprocess.run(
        [sys.executable, '-m', 'mypy', '--config-file', str(config), '--no-incremental']
        + ['--python-executable', sys.executable]
        + paths,
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_blocks_type_check_with_basedpyright(tmp_path):
    binary = shutil.which('basedpyright', path=os.path.dirname(sys.executable)) or shutil.which(
        'basedpyright'
    )
    if binary is None:
        pytest.skip('basedpyright is not installed (pip install .[test] installs it)')
    paths = _write_blocks(tmp_path)
    root = _package_root()
    config = {
        'typeCheckingMode': 'basic',
        'pythonVersion': '{}.{}'.format(*sys.version_info[:2]),
        'extraPaths': [str(root)] if root is not None else [],
    }
    (tmp_path / 'pyrightconfig.json').write_text(repr(config).replace("'", '"'), encoding='utf-8')
    done = subprocess.run(
        [binary, '--pythonpath', sys.executable, '--project', str(tmp_path)] + paths,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
