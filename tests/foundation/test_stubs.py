"""The .pyi stubs of the C++ modules say what the built modules say."""

import ast
import builtins
import importlib.machinery
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

TOOL = pathlib.Path(__file__).resolve().parents[2] / 'tools' / 'make-stubs'


def _make_stubs():
    loader = importlib.machinery.SourceFileLoader('make_stubs', str(TOOL))
    spec = importlib.util.spec_from_loader('make_stubs', loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


make_stubs = _make_stubs()


@pytest.mark.parametrize('module_name', make_stubs.MODULES)
def test_stub_is_current(module_name):
    path = make_stubs.stub_path(module_name)
    assert path.exists(), f'{path} missing: run tools/make-stubs'
    assert path.read_text(encoding='utf-8') == make_stubs.render(module_name), (
        f'{path} out of date: run tools/make-stubs'
    )


def test_stub_shows_parameters_and_help_texts():
    text = make_stubs.render('corvel.rolling')
    assert (
        'def MA(factor: AbstractFactor, window: int) -> RollingWindowFactor:\n    """简单移动平均。'
    ) in text
    assert 'def correlation(window: int, a: np.ndarray, b: np.ndarray) -> np.ndarray: ...' in text
    text = make_stubs.render('corvel.engine_v2.halvern')
    assert (
        'def get(cls, name: str, order_book_ids: str | Iterable[str], index: pd.DatetimeIndex, '
        '*, market: str | None = None) -> pd.DataFrame | None: ...'
    ) in text


@pytest.mark.parametrize('module_name', make_stubs.MODULES)
def test_stub_bases_are_names_the_stub_defines(module_name):
    # A base class imported under another name goes by that name in the stub.
    tree = ast.parse(make_stubs.render(module_name))
    defined = set(dir(builtins))
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            defined.update(alias.asname or alias.name.split('.')[0] for alias in node.names)
        elif isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            defined.add(node.name)
    bases = [
        base.id
        for node in tree.body
        if isinstance(node, ast.ClassDef)
        for base in node.bases
        if isinstance(base, ast.Name)
    ]
    assert [name for name in bases if name not in defined] == []


def _package_root():
    """The folder holding the corvel under test when it is not installed (mypy
    then needs it on its path; an installed package it finds itself)."""
    import corvel

    root = pathlib.Path(corvel.__file__).resolve().parents[1]
    return None if root.name in ('site-packages', 'dist-packages') else root


def test_stubs_agree_with_the_modules(tmp_path):
    # mypy's stubtest imports every module of both packages and compares what
    # it finds (names, parameters, their kinds and defaults) with the stubs.
    pytest.importorskip('mypy')
    config = tmp_path / 'mypy.ini'
    # pandas, scipy and statsmodels ship no types: what comes from them is Any.
    config.write_text('[mypy]\ndisable_error_code = import-untyped\n', encoding='utf-8')
    env = dict(os.environ)
    root = _package_root()
    if root is not None:
        env['MYPYPATH'] = str(root)
        env['PYTHONPATH'] = os.pathsep.join([str(root)] + [env.get('PYTHONPATH', '')])
    done = subprocess.run(
        [sys.executable, '-m', 'mypy.stubtest', 'corvel', 'brisol']
        + ['--mypy-config-file', str(config), '--concise'],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert done.returncode == 0, done.stdout + done.stderr
