"""A fresh checkout of the scripts with every slow tool faked, so that the
README's commands run end to end in a second without installing anything.

``fresh_checkout`` is a git checkout holding the scripts of tools/, a small
project (sources, tests, pyproject.toml) and no environment yet. Its
``run(script, *args)`` runs ``tools/<script>`` there (with bash, or python
for a Python script) with a PATH whose
python3 makes fake environments (``python3 -m venv``; anything else goes to
the real interpreter), and whose cmake, chromium and dpkg-query are fakes;
the format tools are fakes already installed. A fake environment's python
records each call; for ``-m pip install`` it runs the lines of
``pip_says`` (bash, with the call's arguments in "$@"), so a test can make
pip print and install what it likes. ``calls()`` lists every call of a
fake, each as its argument list.
"""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEP = '\x1f'

SCRIPTS = (
    'run-tests',
    'run-benchmarks',
    'run-main-job',
    'install-venv',
    'dev-build',
    'format',
    'show-steps',
    'marked-alone',
    'lowest-versions.txt',
)

RECORD = 'printf "%s{sep}" {name} "$@" >> {calls}; echo >> {calls}\n'

FAKE_VENV_PYTHON = """#!/usr/bin/env bash
# the environment's python: records each call; pip installs run the test's script
{record}if [ "${{1:-}}" = - ]; then exec {real} -; fi
if [ "${{1:-}} ${{2:-}} ${{3:-}}" = "-m pip install" ] && [ -f {pip_says} ]; then
  case " $* " in
    *" --quiet "*) . {pip_says} >/dev/null ;;
    *) . {pip_says} ;;
  esac
fi
exit 0
"""

FAKE_PYTHON3 = """#!/usr/bin/env bash
# the system's python3: makes fake environments, runs anything else for real
if [ "${{1:-}} ${{2:-}}" = "-m venv" ]; then
  {record}  mkdir -p "$3/bin" "$3/lib/python3.11/site-packages"
  cp {venv_python} "$3/bin/python"
  printf 'PATH="%s/bin:$PATH"\\n' "$(cd "$3" && pwd)" > "$3/bin/activate"
  exit 0
fi
exec {real} "$@"
"""

FAKE_CMAKE = """#!/usr/bin/env bash
{record}if [ "${{1:-}}" = --build ]; then
  echo "[1/2] Building CXX object CMakeFiles/kernel_tests.dir/test_rank.cpp.o"
  echo "[2/2] Linking CXX executable kernel_tests"
  printf '#!/bin/sh\\necho "kernel tests: all passed"\\n' > "$2/kernel_tests"
  chmod +x "$2/kernel_tests"
else
  mkdir -p build/cpp-tests
  echo "-- Configuring done (0.1s)"
fi
"""


class Checkout:
    def __init__(self, tmp_path):
        self.path = tmp_path / 'repo'
        self.fakes = tmp_path / 'fakes'
        self.home = tmp_path / 'home'
        self.pip_says = tmp_path / 'pip-says'
        self.format_tools = tmp_path / 'format-tools'
        self._calls = tmp_path / 'calls'
        self._calls.touch()
        for d in (self.path / 'tools', self.fakes, self.home, self.format_tools / 'bin'):
            d.mkdir(parents=True)

        def fake(path, text, **names):
            record = RECORD.format(sep=SEP, name=path.name, calls=self._calls)
            path.write_text(text.format(record=record, real=sys.executable, **names))
            path.chmod(0o755)

        venv_python = tmp_path / 'venv-python'
        fake(venv_python, FAKE_VENV_PYTHON, pip_says=self.pip_says)
        fake(self.fakes / 'python3', FAKE_PYTHON3, venv_python=venv_python)
        fake(self.fakes / 'cmake', FAKE_CMAKE)
        fake(self.fakes / 'chromium', '#!/bin/sh\n{record}')
        fake(self.fakes / 'dpkg-query', '#!/bin/sh\nprintf "install ok installed"\n')
        fake(self.format_tools / 'bin' / 'clang-format', '#!/bin/sh\n{record}')
        fake(self.format_tools / 'bin' / 'ruff', '#!/bin/sh\n{record}')

        repo = self.path
        for name in SCRIPTS:
            shutil.copy(ROOT / 'tools' / name, repo / 'tools')
        shutil.copy(ROOT / 'pyproject.toml', repo)
        (repo / 'examples').mkdir()
        shutil.copy(ROOT / 'examples' / 'main_job.py', repo / 'examples')
        (repo / 'bench').mkdir()
        shutil.copy(ROOT / 'bench' / 'requirements.txt', repo / 'bench')
        (repo / 'CMakeLists.txt').write_text('project(x)\n')
        for name, text in {
            'cmake/compile_options.cmake': 'set(X 1)\n',
            'cpp/a.cpp': 'int a;\n',
            'python/m.py': 'A = 1\n',
            'tests/test_some.py': 'def test_some():\n    pass\n',
        }.items():
            (repo / name).parent.mkdir(exist_ok=True)
            (repo / name).write_text(text)
        (repo / '.gitignore').write_text('.venv*/\nbuild/\n')
        git = ['git', '-c', 'user.name=t', '-c', 'user.email=t@t']
        subprocess.run(git + ['init', '-q'], cwd=repo, check=True)
        subprocess.run(git + ['add', '.'], cwd=repo, check=True)
        subprocess.run(git + ['commit', '-qm', 'x'], cwd=repo, check=True)

    def env(self, **settings):
        skip = ('CORVEL_', 'CMAKE_BUILD_PARALLEL_LEVEL', 'VIRTUAL_ENV', 'XDG_CACHE_HOME')
        env = {k: v for k, v in os.environ.items() if not k.startswith(skip)}
        env.update(
            PATH=os.pathsep.join([str(self.fakes), env.get('PATH', '')]),
            HOME=str(self.home),
            CORVEL_FORMAT_TOOLS=str(self.format_tools),
            CORVEL_TEST_WORKERS='3',
        )
        env.update(settings)
        return env

    def run(self, script, *args, **settings):
        path = self.path / 'tools' / script
        shell = sys.executable if 'python' in path.read_text().split('\n', 1)[0] else 'bash'
        return subprocess.run(
            [shell, 'tools/' + script, *args],
            cwd=self.path,
            env=self.env(**settings),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=120,
        )

    def calls(self, name=None):
        found = [line.split(SEP)[:-1] for line in self._calls.read_text().splitlines()]
        return [c[1:] for c in found if name is None or c[0] == name]


@pytest.fixture
def fresh_checkout(tmp_path):
    return Checkout(tmp_path)
