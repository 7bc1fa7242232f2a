"""The README's commands from a fresh checkout (every slow tool faked, see
conftest.py): help and wrong options answer before anything is installed,
run-tests hands pytest its arguments by a rule that stops a typo at once,
runs the phase of tests marked alone only when there are some, and every
slow step says what it is doing as it starts and shows its progress."""

import os
import re

import pytest

# one worker a core, as nproc counts them (none for a single core)
CORES = len(os.sched_getaffinity(0))
AUTO = str(CORES) if CORES > 1 else '0'


def _nothing_installed(checkout):
    made = [p.name for p in checkout.path.iterdir() if p.name.startswith(('.venv', 'build'))]
    assert made == []
    assert checkout.calls() == []


@pytest.mark.parametrize(
    ('script', 'args', 'status', 'said'),
    [
        ('run-tests', ['--help'], 0, 'Usage: tools/run-tests [--lowest]'),
        ('run-tests', ['-h'], 0, 'compiles the C++ modules, see README'),
        ('run-tests', ['--lowset'], 2, 'unknown option --lowset'),
        ('run-tests', ['-q', '--lowest', '--no-such-option'], 2, 'unknown option --no-such'),
        ('run-tests', ['-q', '-k'], 2, '-k needs a value'),
        ('run-tests', ['-n', 'many'], 2, "a number or auto, not 'many'"),
        ('run-benchmarks', ['--help'], 0, 'Usage: tools/run-benchmarks [--quick]'),
        ('run-benchmarks', ['-h'], 0, 'bench/requirements.txt'),
        ('run-benchmarks', ['--full'], 2, 'unknown argument --full'),
        ('run-benchmarks', ['quick'], 2, 'unknown argument quick'),
        ('install-venv', ['--help'], 0, 'Usage: tools/install-venv'),
        ('install-venv', ['--extra', 'test'], 2, 'unknown argument --extra'),
        ('install-venv', ['--extras'], 2, '--extras needs a value'),
        ('dev-build', ['--help'], 0, 'Usage: tools/dev-build [ninja targets...]'),
        ('dev-build', ['-j4'], 2, 'unknown option -j4'),
        ('format', ['--help'], 0, 'Usage:'),
        ('format', ['--chek'], 2, 'unknown option --chek'),
        ('run-main-job', ['--help'], 0, '--frequency'),
        ('run-main-job', ['--help'], 0, 'usage: tools/run-main-job [-h] [--alpha N]'),
        ('run-main-job', ['--alfa', '3'], 2, 'unrecognized arguments: --alfa'),
        ('run-main-job', ['--alfa', '3'], 2, 'usage: tools/run-main-job [-h]'),
        ('marked-alone', ['--help'], 0, 'Usage: tools/marked-alone [PATH...]'),
        ('marked-alone', ['--all'], 2, 'unknown option --all'),
        ('show-steps', ['--help'], 0, 'usage: tools/show-steps'),
        ('show-steps', ['--lgo', 'x.log'], 2, 'the following arguments are required: --log'),
    ],
)
def test_help_and_wrong_options_answer_before_anything_is_installed(
    fresh_checkout, script, args, status, said
):
    format_tools = fresh_checkout.home / 'format-tools'
    done = fresh_checkout.run(script, *args, CORVEL_FORMAT_TOOLS=str(format_tools))
    assert done.returncode == status, done.stderr
    if status == 0:
        assert said in done.stdout
    else:
        assert said in done.stderr
        if script not in ('run-main-job', 'show-steps'):  # argparse's usage and error
            assert done.stderr.count('\n') == 1 and '--help' in done.stderr
    _nothing_installed(fresh_checkout)
    assert not format_tools.exists()


def _pytest_calls(checkout):
    return [c[2:] for c in checkout.calls('venv-python') if c[:2] == ['-m', 'pytest']]


@pytest.mark.parametrize(
    ('args', 'pytest_args'),
    [
        ([], ['-n', '3']),
        (['-q'], ['-n', '3', '-q']),
        (['--lowest', '-q'], ['-n', '3', '-q']),
        (
            ['-x', '-k', 'rank and not slow', 'tests/test_some.py::test_some'],
            ['-n', '3', '-x', '-k', 'rank and not slow', 'tests/test_some.py::test_some'],
        ),
        (['-qx', '-n', '0', '-mslow', '--lf'], ['-n', '0', '-qx', '-mslow', '--lf']),
        (['-n1', '--tb=short', '--maxfail', '2'], ['-n', '0', '--tb=short', '--maxfail', '2']),
        (
            ['-vv', '--', '--runxfail', '-W', 'error', '--lowest'],
            ['-n', '3', '-vv', '--runxfail', '-W', 'error', '--lowest'],
        ),
        (['-n', 'auto', '-p', 'no:cacheprovider'], ['-n', AUTO, '-p', 'no:cacheprovider']),
    ],
)
def test_run_tests_hands_pytest_its_arguments(fresh_checkout, args, pytest_args):
    done = fresh_checkout.run('run-tests', *args)
    assert done.returncode == 0, done.stderr
    assert _pytest_calls(fresh_checkout) == [pytest_args]
    lowest = args[:1] == ['--lowest']
    installs = [c for c in fresh_checkout.calls('venv-python') if '--no-build-isolation' in c]
    assert len(installs) == 1
    assert ('tools/lowest-versions.txt' in installs[0]) == lowest
    # the layout and the C++ tests belong to the ordinary run only
    assert bool(fresh_checkout.calls('ruff')) != lowest
    assert bool(fresh_checkout.calls('cmake')) != lowest


@pytest.mark.parametrize(
    ('files', 'args', 'phases'),
    [
        ({}, [], [['-n', '3']]),
        (
            {'tests/test_heavy.py': '@pytest.mark.alone\ndef test_heavy():\n    pass\n'},
            ['-q'],
            [['--alone=only', '-q'], ['--alone=without', '-n', '3', '-q']],
        ),
        (
            {
                'tests/conftest.py': 'def pytest_collection_modifyitems(items):\n'
                '    for item in items:\n        item.add_marker("alone")\n'
            },
            ['tests/test_some.py'],
            [
                ['--alone=only', 'tests/test_some.py'],
                ['--alone=without', '-n', '3', 'tests/test_some.py'],
            ],
        ),
        # marked elsewhere than in the tests asked for: no phase of its own
        (
            {'tests/heavy/test_heavy.py': 'pytestmark = pytest.mark.alone\n'},
            ['tests/test_some.py'],
            [['-n', '3', 'tests/test_some.py']],
        ),
    ],
)
def test_the_alone_phase_runs_only_for_tests_marked_alone(fresh_checkout, files, args, phases):
    for name, text in files.items():
        path = fresh_checkout.path / name
        path.parent.mkdir(exist_ok=True)
        path.write_text('import pytest\n\n' + text)
    done = fresh_checkout.run('run-tests', *args)
    assert done.returncode == 0, done.stderr
    assert _pytest_calls(fresh_checkout) == phases


def _in_order(text, *parts):
    at = 0
    for part in parts:
        found = text.find(part, at)
        assert found >= 0, '{!r} not found after {!r}'.format(part, text[:at][-200:])
        at = found + len(part)


def test_run_tests_shows_the_cpp_tests_build(fresh_checkout):
    done = fresh_checkout.run('run-tests', '-q')
    assert done.returncode == 0, done.stderr
    _in_order(
        done.stderr,
        'run-tests: building the C++ tests in build/cpp-tests',
        '\n[1/2] Building CXX object CMakeFiles/kernel_tests.dir/test_rank.cpp.o\n',
        '[2/2] Linking CXX executable kernel_tests\n',
    )
    assert 'Configuring done' not in done.stderr
    assert 'Configuring done' in (fresh_checkout.path / 'build' / 'cpp-tests.log').read_text()
    assert 'kernel tests: all passed' in done.stdout


# pip as a first install meets it: each call prints what it collects,
# downloads and installs among lines of no interest, and installs packages
# one after another in silence
FIRST_PIP = """
noise() { echo "  Link requires a different Python (3.11.7 not in: '>=3.12')"; }
package() {  # NAME VERSION: installed, then a while until the next step
  mkdir -p .venv/lib/python3.11/site-packages/$1-$2.dist-info
  touch .venv/lib/python3.11/site-packages/$1-$2.dist-info/RECORD
  sleep 1
}
case " $* " in
  *" --upgrade pip "*)
    echo "Collecting pip"; noise
    echo "  Downloading pip-26.0-py3-none-any.whl (1.8 MB)"
    echo "Installing collected packages: pip"; package pip 26.0
    echo "Successfully installed pip-26.0" ;;
  *" --no-build-isolation "*)
    echo "Collecting numpy>=1.26 (from corvel==0.1.0)"; noise
    echo "  *** Building project with Ninja..."
    echo "  [1/2] Building CXX object CMakeFiles/rolling.dir/rolling.cpp.o"
    echo "  -- Installing: /tmp/wheel/platlib/corvel/rolling.so"
    echo "Installing collected packages: numpy, corvel"
    package numpy 2.4.6; package corvel 0.1.0
    echo "Successfully installed corvel-0.1.0 numpy-2.4.6" ;;
  *)
    echo "Collecting scikit-build-core>=0.10"; noise
    echo "Installing collected packages: scikit-build-core"; package scikit_build_core 1.2.0
    echo "Successfully installed scikit-build-core-1.2.0" ;;
esac
"""


def test_a_first_install_says_what_each_step_does_and_shows_pips_progress(fresh_checkout):
    fresh_checkout.pip_says.write_text(FIRST_PIP)
    done = fresh_checkout.run('install-venv')
    assert done.returncode == 0, done.stderr
    _in_order(
        done.stderr,
        'install-venv: making the virtual environment .venv\n',
        "install-venv: upgrading pip in .venv (pip's output: build/install.log)\n",
        'Collecting pip\nDownloading pip-26.0-py3-none-any.whl (1.8 MB)\n',
        'Installing collected packages: pip\ninstalled pip-26.0\n',
        'Successfully installed pip-26.0\n',
        'install-venv: installing the build tools that are missing: scikit-build-core>=0.10 '
        'pybind11>=2.12,<4 cmake>=3.24 ninja>=1.10\n',
        'Collecting scikit-build-core>=0.10\nInstalling collected packages: scikit-build-core\n'
        'installed scikit_build_core-1.2.0\n',
        'install-venv: no install of corvel in .venv yet; building the C++ modules',
        'Collecting numpy>=1.26 (from corvel==0.1.0)\n*** Building project with Ninja...\n'
        '[1/2] Building CXX object CMakeFiles/rolling.dir/rolling.cpp.o\n'
        'Installing collected packages: numpy, corvel\n',
        'installed numpy-2.4.6\n',
        'installed corvel-0.1.0\nSuccessfully installed corvel-0.1.0 numpy-2.4.6\n',
        'install-venv: corvel installed into .venv in',
    )
    assert 'Link requires' not in done.stderr and '-- Installing' not in done.stderr
    # pip's whole output, of all three installs, is in the log
    log = (fresh_checkout.path / 'build' / 'install.log').read_text()
    assert log.count('Link requires') == 3 and '-- Installing: /tmp/wheel' in log


def test_a_failed_install_shows_the_end_of_pips_output(fresh_checkout):
    fresh_checkout.pip_says.write_text(
        'case " $* " in *" --no-build-isolation "*)\n'
        '  echo "  [1/2] Building CXX object a.o"; echo "  a.cpp:1: error: expected ;"\n'
        '  echo "ERROR: Failed building wheel for corvel"; exit 1 ;;\nesac\n'
    )
    done = fresh_checkout.run('install-venv')
    assert done.returncode == 1
    _in_order(
        done.stderr,
        '[1/2] Building CXX object a.o\nERROR: Failed building wheel for corvel\n',
        'install-venv: the install failed (exit 1); the end of build/install.log:\n',
        'a.cpp:1: error: expected ;',
    )
    assert not (fresh_checkout.path / '.venv' / '.corvel-install').exists()


def test_format_says_it_installs_its_tools_and_shows_pips_progress(fresh_checkout):
    tools = fresh_checkout.home / '.cache' / 'tools'
    fresh_checkout.pip_says.write_text(
        'echo "Collecting clang-format==23.1.5"; echo "  Downloading ruff-0.17.7.whl (11 MB)"\n'
        'for t in clang-format ruff; do\n'
        '  printf "#!/bin/sh\\n" > "$(dirname "$0")/$t"; chmod +x "$(dirname "$0")/$t"\n'
        'done\n'
    )
    done = fresh_checkout.run('format', '--check', CORVEL_FORMAT_TOOLS=str(tools))
    assert done.returncode == 0, done.stderr
    _in_order(
        done.stderr,
        'tools/format: installing clang-format 23.1.5 and ruff 0.17.7 into {} (once for this '
        "machine; pip's output: {}/install.log)\n".format(tools, tools),
        'Collecting clang-format==23.1.5\nDownloading ruff-0.17.7.whl (11 MB)\n',
    )
    # installed once
    assert fresh_checkout.run('format', '--check', CORVEL_FORMAT_TOOLS=str(tools)).stderr == ''


def test_run_benchmarks_installs_the_peers_and_runs_the_sizes_asked_for(fresh_checkout):
    fresh_checkout.pip_says.write_text(
        'case " $* " in *" -r "*) echo "Collecting alphalens-reloaded==0.5.1";; esac\n'
    )
    for args in ([], ['--quick']):
        done = fresh_checkout.run('run-benchmarks', *args)
        assert done.returncode == 0, done.stderr
        _in_order(
            done.stderr,
            "run-benchmarks: installing the benchmarks' peers that are missing",
            'Collecting alphalens-reloaded==0.5.1\n',
        )
    runs = [c for c in fresh_checkout.calls('venv-python') if c[:1] == ['bench/bench_rolling.py']]
    assert runs == [['bench/bench_rolling.py'], ['bench/bench_rolling.py', '--quick']]


def test_a_quick_benchmark_run_closes_with_the_time_of_each_benchmark(fresh_checkout):
    done = fresh_checkout.run('run-benchmarks', '--quick')
    assert done.returncode == 0, done.stderr
    runs = [c for c in fresh_checkout.calls('venv-python') if c[0].startswith('bench/')]
    assert len(runs) == 11
    assert all(run[-1] == '--quick' for run in runs)
    assert ['bench/bench_alphas.py', '--cached', '--quick'] in runs
    _in_order(
        done.stderr,
        'run-benchmarks: [1/11] python bench/bench_rolling.py --quick\n',
        'run-benchmarks: [10/11] python bench/bench_alphas.py --cached --quick\n',
    )
    closing = done.stdout.split('run-benchmarks: 11 benchmarks in 0 min 0', 1)[1].splitlines()
    assert ' s) on {} CPUs, load average '.format(CORES) in closing[0]
    assert [line.split(' s  ')[1] for line in closing[1:]] == [
        'bench/{} --quick'.format(' '.join(run[:-1]).replace('bench/', '', 1)) for run in runs
    ]
    assert all(re.fullmatch(r' *[0-9]+\.[0-9] s  .*', line) for line in closing[1:])
