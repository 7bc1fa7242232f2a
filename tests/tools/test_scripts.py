"""The scripts behind the README's two commands: the main job's options,
install-venv's up-to-date check and its constraints, the lowest versions the
project allows, and the layout check of tracked files only."""

import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MAIN_JOB = ROOT / 'examples' / 'main_job.py'


def _main_job():
    spec = importlib.util.spec_from_file_location('main_job', MAIN_JOB)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _run_main_job(*args):
    # the system's python3 with nothing of corvel importable: the options are
    # read before anything heavy is imported
    env = {k: v for k, v in os.environ.items() if k != 'PYTHONPATH'}
    env['CORVEL_MAIN_JOB_ARGS_ONLY'] = '1'
    return subprocess.run(
        [sys.executable, '-I', str(MAIN_JOB), *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )


def test_help_describes_every_option():
    done = _run_main_job('--help')
    assert done.returncode == 0
    for option in ('--alpha', '--years', '--interval', '--frequency', '--out'):
        line = next(line for line in done.stdout.splitlines() if line.strip().startswith(option))
        assert len(line.split(None, 2)) == 3, 'no help text for ' + option


@pytest.mark.parametrize(
    ('args', 'message'),
    [
        (['--interval', '-1'], '--interval -1 needs --frequency W or M'),
        (['--interval', '0'], '--interval 0 names no test day: with --frequency D it is a step'),
        (['--frequency', 'W', '--interval', '0'], '--interval 0 names no test day'),
        (['--frequency', 'M', '--interval', '0'], 'with W or M a position in each week or month'),
        (['--frequency', 'W', '--interval', '6'], 'between 1 and 5'),
        (['--frequency', 'M', '--interval', '-23'], 'between 1 and 22'),
        (['--alpha', '102'], '--alpha must be a number from 1 to 101'),
        (['--frequency', 'Q'], "invalid choice: 'Q'"),
    ],
)
def test_bad_options_are_argparse_errors(args, message):
    done = _run_main_job(*args)
    assert done.returncode == 2
    assert message in done.stderr
    assert 'Traceback' not in done.stderr


def test_a_first_run_shows_the_market_build(tmp_path):
    # The main job's logging, then a market built as a first run builds the
    # default one (a small one here): its progress lines reach the console,
    # other libraries' information does not.
    code = (
        'import importlib.util, logging, sys\n'
        'spec = importlib.util.spec_from_file_location("main_job", sys.argv[1])\n'
        'main_job = importlib.util.module_from_spec(spec)\n'
        'spec.loader.exec_module(main_job)\n'
        'main_job.show_warnings_and_market_progress()\n'
        'import brisol.synth\n'
        'brisol.synth.build_market(sys.argv[2], n_stocks=12, n_hk=0, start="2024-01-02",\n'
        '                          end="2024-02-01")\n'
        'logging.getLogger("corvel.analysis.tellurin").info("Begin factor analysis")\n'
    )
    done = subprocess.run(
        [sys.executable, '-c', code, str(MAIN_JOB), str(tmp_path / 'market.duckdb')],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert lines[0].startswith('INFO brisol: building a synthetic market (12 A-share stocks')
    assert lines[-1].startswith('INFO brisol: store ready in')
    assert 'Begin factor analysis' not in done.stderr


@pytest.mark.parametrize(
    ('args', 'folder'),
    [
        ([], 'alpha012_2y_D5'),
        (['--frequency', 'M', '--interval', '-1'], 'alpha012_2y_M-1'),
        (['--alpha', '101', '--years', '0.5', '--out', 'x'], 'alpha101_0.5y_D5'),
    ],
)
def test_each_setting_has_a_chart_folder_of_its_own(args, folder):
    main_job = _main_job()
    parsed = main_job.parse_args(args)
    assert _run_main_job(*args).returncode == 0
    assert main_job.chart_folder(parsed) == os.path.join(parsed.out, folder)


# ---------------------------------------------------------------------------
# install-venv: installs only when the sources changed

FAKE_PYTHON = """#!/usr/bin/env bash
# stands in for the environment's python: records each pip call
echo "$*" >> "$(dirname "$0")/../calls"
cat > /dev/null
"""


@pytest.fixture
def checkout(tmp_path):
    repo = tmp_path / 'repo'
    (repo / 'tools').mkdir(parents=True)
    shutil.copy(ROOT / 'tools' / 'install-venv', repo / 'tools')
    shutil.copy(ROOT / 'tools' / 'show-steps', repo / 'tools')
    shutil.copy(ROOT / 'pyproject.toml', repo)
    (repo / 'CMakeLists.txt').write_text('project(x)\n')
    (repo / 'cmake').mkdir()
    (repo / 'cmake' / 'compile_options.cmake').write_text('set(X 1)\n')
    (repo / 'cpp').mkdir()
    (repo / 'cpp' / 'a.cpp').write_text('int a;\n')
    (repo / 'python').mkdir()
    (repo / 'python' / 'm.py').write_text('A = 1\n')
    (repo / '.gitignore').write_text('.venv/\nbuild/\n*.so\n')
    venv = repo / '.venv' / 'bin'
    venv.mkdir(parents=True)
    (venv / 'python').write_text(FAKE_PYTHON)
    (venv / 'python').chmod(0o755)
    git = ['git', '-c', 'user.name=t', '-c', 'user.email=t@t']
    subprocess.run(git + ['init', '-q'], cwd=repo, check=True)
    subprocess.run(git + ['add', '.'], cwd=repo, check=True)
    subprocess.run(git + ['commit', '-qm', 'x'], cwd=repo, check=True)
    return repo


def _script_env(**settings):
    # the checkout's own .venv (the fake python), whatever environment the
    # tests themselves run in (CI names its own with CORVEL_VENV)
    env = {k: v for k, v in os.environ.items() if k not in ('CORVEL_VENV', 'CORVEL_WERROR')}
    env.update(settings)
    return env


def _run_install(repo, env, *args):
    done = subprocess.run(
        ['bash', 'tools/install-venv', *args],
        cwd=repo,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done


def _install(repo, *args, werror=None, venv='.venv'):
    env = _script_env() if werror is None else _script_env(CORVEL_WERROR=werror)
    if venv != '.venv':
        env['CORVEL_VENV'] = venv
    done = _run_install(repo, env, *args)
    calls = repo / venv / 'calls'
    return done.stderr, calls.read_text().splitlines() if calls.exists() else []


def _builds(calls):
    return [c for c in calls if '--no-build-isolation' in c]


def test_install_venv_builds_only_after_a_change(checkout):
    said, calls = _install(checkout)
    assert re.search(
        r'no install of corvel in \.venv yet; building the C\+\+ modules, '
        r'(about 1 minute|\d+ to \d+ minutes) of compiling',
        said,
    )
    assert len(_builds(calls)) == 1
    # nothing changed, or only ignored files: no build, nothing said
    (checkout / 'python' / 'm.cpython-311-x86_64-linux-gnu.so').write_text('binary')
    said, calls = _install(checkout)
    assert said == '' and len(_builds(calls)) == 1
    # a tracked source changes, a new source appears: a build each
    (checkout / 'cpp' / 'a.cpp').write_text('int a = 1;\n')
    said, calls = _install(checkout)
    assert len(_builds(calls)) == 2 and 'the sources changed' in said
    assert 'the last build here' in said
    (checkout / 'cpp' / 'b.cpp').write_text('int b;\n')
    _, calls = _install(checkout)
    assert len(_builds(calls)) == 3
    # extras not installed yet are a reason to install; once there, not
    said, calls = _install(checkout, '--extras', 'test')
    assert len(_builds(calls)) == 4 and _builds(calls)[-1].endswith('.[test]')
    assert 'adding the extras [test]' in said
    _, calls = _install(checkout)
    _, calls = _install(checkout, '--extras', 'test')
    assert len(_builds(calls)) == 4


@pytest.mark.parametrize(
    ('jobs', 'estimate'),
    [
        ('1', '7 to 20 minutes of compiling with one compile job at a time'),
        ('2', '3 to 10 minutes of compiling with 2 compile jobs at once'),
        ('8', '1 to 3 minutes of compiling with 8 compile jobs at once'),
        ('20', 'about 1 minute of compiling with 20 compile jobs at once'),
        (None, 'with {} compile jobs at once'.format(len(os.sched_getaffinity(0)))),  # nproc
    ],
)
def test_install_venv_estimates_a_first_build_by_its_compile_jobs(checkout, jobs, estimate):
    env = {k: v for k, v in _script_env().items() if k != 'CMAKE_BUILD_PARALLEL_LEVEL'}
    if jobs is not None:
        env['CMAKE_BUILD_PARALLEL_LEVEL'] = jobs
    said = _run_install(checkout, env).stderr
    assert estimate + ', longer on a busy machine' in said


def test_install_venv_builds_again_for_warnings_as_errors(checkout):
    said, calls = _install(checkout)
    assert len(_builds(calls)) == 1 and 'cmake.define.CORVEL_WERROR=OFF' in _builds(calls)[-1]
    # an install that let warnings pass does not serve CI's call
    said, calls = _install(checkout, werror='ON')
    assert len(_builds(calls)) == 2 and 'cmake.define.CORVEL_WERROR=ON' in _builds(calls)[-1]
    assert 'did not treat warnings as errors' in said
    _, calls = _install(checkout, werror='1')
    assert len(_builds(calls)) == 2
    # one whose warnings were errors serves a call without, and keeps its
    # warnings when extras are added
    said, calls = _install(checkout, werror='OFF')
    assert said == '' and len(_builds(calls)) == 2
    _, calls = _install(checkout, '--extras', 'test')
    assert len(_builds(calls)) == 3 and 'cmake.define.CORVEL_WERROR=ON' in _builds(calls)[-1]
    _, calls = _install(checkout, werror='ON')
    assert len(_builds(calls)) == 3
    # the shared compile options are sources too
    (checkout / 'cmake' / 'compile_options.cmake').write_text('set(X 2)\n')
    _, calls = _install(checkout)
    assert len(_builds(calls)) == 4 and 'cmake.define.CORVEL_WERROR=OFF' in _builds(calls)[-1]
    done = subprocess.run(
        ['bash', 'tools/install-venv'],
        cwd=checkout,
        env=_script_env(CORVEL_WERROR='sometimes'),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 2 and 'CORVEL_WERROR must be ON or OFF' in done.stderr


def test_install_venv_builds_after_a_tracked_source_is_deleted(checkout):
    _, calls = _install(checkout)
    # python/m.py is the last of the sources in their order
    (checkout / 'python' / 'm.py').unlink()
    said, calls = _install(checkout)
    assert len(_builds(calls)) == 2 and 'the sources changed' in said
    _, calls = _install(checkout)
    assert len(_builds(calls)) == 2


def _pip_installs(calls):
    return [c for c in calls if c.startswith('-m pip install')]


def test_install_venv_installs_under_its_constraints_and_again_when_they_change(checkout):
    (checkout / 'pins.txt').write_text('numpy==1.26.0\n')
    said, calls = _install(checkout, '--constraints', 'pins.txt')
    # the build tools and the package: both under the constraints
    assert len(_pip_installs(calls)) == 2 and len(_builds(calls)) == 1
    assert all('--constraint pins.txt' in c for c in _pip_installs(calls))
    _, calls = _install(checkout, '--constraints', 'pins.txt')
    assert len(_builds(calls)) == 1
    # other pins, or none: the environment's versions may differ, install
    (checkout / 'pins.txt').write_text('numpy==2.0.0\n')
    said, calls = _install(checkout, '--constraints', 'pins.txt')
    assert len(_builds(calls)) == 2 and 'the sources changed' in said
    _, calls = _install(checkout)
    assert len(_builds(calls)) == 3 and '--constraint' not in _builds(calls)[-1]
    done = subprocess.run(
        ['bash', 'tools/install-venv', '--constraints', 'missing.txt'],
        cwd=checkout,
        env=_script_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 2 and 'no constraints file missing.txt' in done.stderr


def test_each_environment_builds_in_a_folder_of_its_own(checkout):
    other = checkout / '.venv-lowest' / 'bin'
    other.mkdir(parents=True)
    shutil.copy(checkout / '.venv' / 'bin' / 'python', other / 'python')
    (checkout / '.gitignore').write_text('.venv/\n.venv-*/\nbuild/\n*.so\n')
    said, calls = _install(checkout)
    assert 'build-dir=build/{wheel_tag} ' in _builds(calls)[-1]
    assert 'build/install.log' in said
    said, calls = _install(checkout, venv='.venv-lowest')
    assert 'no install of corvel in .venv-lowest yet' in said
    assert 'build-dir=build/{wheel_tag}-venv-lowest ' in _builds(calls)[-1]
    assert 'build/install-venv-lowest.log' in said
    # each environment keeps its own record of what it holds
    said, _ = _install(checkout)
    assert said == ''


# ---------------------------------------------------------------------------
# the lowest versions the project allows (tools/run-tests --lowest, in CI)


def _version(text):
    parts = [int(p) for p in text.split('.')]
    return tuple(parts + [0] * (3 - len(parts)))


def test_the_lowest_versions_tested_are_the_floors_pyproject_allows():
    project = tomllib.loads((ROOT / 'pyproject.toml').read_text(encoding='utf-8'))
    requirements = list(project['project']['dependencies'])
    requirements += [r for r in project['build-system']['requires'] if r.startswith('pybind11')]
    floors, ceilings = {}, {}
    for requirement in requirements:
        m = re.fullmatch(r'([A-Za-z0-9_.-]+)>=([0-9.]+)(?:,<([0-9.]+))?', requirement)
        assert m, 'no floor in ' + requirement
        floors[m.group(1).lower()] = _version(m.group(2))
        if m.group(3):
            ceilings[m.group(1).lower()] = _version(m.group(3))
    pins = {}
    for line in (ROOT / 'tools' / 'lowest-versions.txt').read_text().splitlines():
        line = line.split('#', 1)[0].strip()
        if line:
            name, version = line.split('==')
            pins[name.lower()] = _version(version)
    assert pins == floors
    # pybind11's internals are read (pybind11::detail): the majors built and
    # tested bound it
    assert set(ceilings) == {'pybind11'} and ceilings['pybind11'][1:] == (0, 0)


# ---------------------------------------------------------------------------
# the tests that run alone (tools/run-tests runs them first, in one process)


@pytest.mark.parametrize(
    ('option', 'selected'),
    [
        ([], ['test_alone', 'test_other']),
        (['--alone=only'], ['test_alone']),
        (['--alone=without'], ['test_other']),
    ],
)
def test_the_alone_option_selects_the_tests_marked_alone(tmp_path, option, selected):
    shutil.copy(ROOT / 'tests' / 'conftest.py', tmp_path / 'conftest.py')
    (tmp_path / 'pytest.ini').write_text('[pytest]\nmarkers =\n    alone: alone\n')
    (tmp_path / 'test_some.py').write_text(
        'import pytest\n\n\n@pytest.mark.alone\ndef test_alone():\n    pass\n\n\n'
        'def test_other():\n    pass\n'
    )
    done = subprocess.run(
        [sys.executable, '-m', 'pytest', '--collect-only', '-q', '-p', 'no:cacheprovider']
        + ['--strict-markers', *option],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    found = [line.split('::')[-1] for line in done.stdout.splitlines() if '::' in line]
    assert found == selected


# ---------------------------------------------------------------------------
# tools/format --tracked


def test_layout_check_of_tracked_files_leaves_new_files_alone(tmp_path):
    if shutil.which('git') is None:
        pytest.skip('no git')
    repo = tmp_path / 'repo'
    (repo / 'tools').mkdir(parents=True)
    shutil.copy(ROOT / 'tools' / 'format', repo / 'tools')
    shutil.copy(ROOT / 'tools' / 'show-steps', repo / 'tools')
    shutil.copy(ROOT / 'pyproject.toml', repo)
    (repo / 'good.py').write_text('A = 1\n')
    git = ['git', '-c', 'user.name=t', '-c', 'user.email=t@t']
    subprocess.run(git + ['init', '-q'], cwd=repo, check=True)
    subprocess.run(git + ['add', '.'], cwd=repo, check=True)
    subprocess.run(git + ['commit', '-qm', 'x'], cwd=repo, check=True)
    (repo / 'scratch.py').write_text('x = {  "a":1 }\n')  # new, not laid out

    def check(*args):
        return subprocess.run(
            ['bash', 'tools/format', '--check', *args],
            cwd=repo,
            capture_output=True,
            text=True,
            timeout=600,
        )

    assert check('--tracked').returncode == 0
    assert check().returncode == 1
