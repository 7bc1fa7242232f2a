"""What FactorSorvane.analysis returns, as a type checker reads the stubs:
the result class of each analysis step, and the preprocessed frames only
when they are kept."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

SNIPPET = """\
from collections.abc import Hashable
from typing import TypeAlias, assert_type

import pandas as pd

from corvel.analysis.merovin import (
    FactorReturnMerovin,
    ICMerovin,
    QuantileReturnMerovin,
    QuantileStyleMerovin,
)
from corvel.analysis.sorvane import FactorSorvane

Results: TypeAlias = ICMerovin | QuantileReturnMerovin | QuantileStyleMerovin | FactorReturnMerovin
Kept: TypeAlias = pd.DataFrame | Results
factor = pd.DataFrame()
engine = FactorSorvane()
assert_type(engine.analysis(factor, 'daily'), dict[Hashable, Results] | None)
assert_type(engine.analysis(factor, 'daily', periods=[1, 5]), dict[Hashable, Results] | None)
assert_type(
    engine.analysis(factor, 'daily', keep_preprocess_result=False), dict[Hashable, Results] | None
)
assert_type(engine.analysis(factor, 'daily', keep_preprocess_result=True), dict[Hashable, Kept] | None)
assert_type(engine.analysis(factor, 'daily', False, 1, True), dict[Hashable, Kept] | None)
result = engine.analysis(factor, 'daily')
assert result is not None
result['quantile'].show()  # every result class draws
number: int = result['ic']  # error: a result object is no number
result['ic'].summary()  # error: only the IC result has a summary
ic = result['ic']
if isinstance(ic, ICMerovin):
    ic.summary()
"""
# The lines each checker must reject, and only those.
REJECTED = [n for n, line in enumerate(SNIPPET.splitlines(), 1) if '# error' in line]


def _error_lines(output, pattern):
    return sorted({int(m) for m in re.findall(pattern, output)})


def _package_root():
    import corvel

    root = pathlib.Path(corvel.__file__).resolve().parents[2]
    return None if root.name in ('site-packages', 'dist-packages') else root


def test_mypy_reads_each_steps_result_class(tmp_path):
    pytest.importorskip('mypy')
    (tmp_path / 'snippet.py').write_text(SNIPPET, encoding='utf-8')
    (tmp_path / 'mypy.ini').write_text('[mypy]\ndisable_error_code = import-untyped\n')
    env = dict(os.environ)
    root = _package_root()
    if root is not None:
        env['MYPYPATH'] = str(root)
    done = subprocess.run(
        [sys.executable, '-m', 'mypy', '--config-file', 'mypy.ini', '--no-incremental']
        + ['--python-executable', sys.executable, 'snippet.py'],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert _error_lines(done.stdout, r'snippet\.py:(\d+): error') == REJECTED, done.stdout


def test_pyright_reads_each_steps_result_class(tmp_path):
    binary = shutil.which('basedpyright', path=os.path.dirname(sys.executable)) or shutil.which(
        'basedpyright'
    )
    if binary is None:
        pytest.skip('basedpyright is not installed (pip install .[test] installs it)')
    (tmp_path / 'snippet.py').write_text(SNIPPET, encoding='utf-8')
    root = _package_root()
    config = '{{"typeCheckingMode": "basic", "extraPaths": [{}]}}'.format(
        '"{}"'.format(root) if root is not None else ''
    )
    (tmp_path / 'pyrightconfig.json').write_text(config, encoding='utf-8')
    done = subprocess.run(
        [binary, '--pythonpath', sys.executable, '--project', str(tmp_path), 'snippet.py'],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert _error_lines(done.stdout, r'snippet\.py:(\d+):\d+ - error') == REJECTED, done.stdout
