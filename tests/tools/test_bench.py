"""The benchmarks as a user meets them: every one answers --help and has a
quick size, small runs print tables that name their peer, and what they show
while running (bench/report.py) keeps the tables whole: progress erased from
a terminal or kept out of a table's lines, the library's warnings counted
under the table instead of printed among its rows."""

import importlib.util
import io
import logging
import os
import pathlib
import re
import subprocess
import sys
import warnings

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BENCH = ROOT / 'bench'
BENCHMARKS = sorted(p.name for p in BENCH.glob('bench_*.py'))


def _report_module():
    spec = importlib.util.spec_from_file_location('bench_report', BENCH / 'report.py')
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


report_module = _report_module()


def _bench(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(
        [sys.executable, *args], cwd=ROOT, env=env, capture_output=True, text=True, timeout=300
    )


@pytest.mark.parametrize('script', BENCHMARKS)
def test_each_benchmark_answers_help_with_a_quick_size(script):
    done = _bench(str(BENCH / script), '--help')
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith('usage: ' + script)
    assert '--quick' in done.stdout


@pytest.mark.parametrize(
    ('args', 'header', 'rows'),
    [
        (
            ['bench_ombrix.py', '--rows', '4', '--cols', '80'],
            ['function', 'corvel s', 'peer', 'peer s', 'ratio'],
            {'rank': 'pandas', 'regression (2 X)': 'numpy', 'symmetric_orth (3)': 'numpy'},
        ),
        (
            ['bench_preprocess.py', '--dates', '3', '--stocks', '80'],
            ['corvel s', 'peer', 'peer s', 'ratio'],
            {
                'winsorize_percentile': 'numpy',
                'winsorize_mad': 'pandas',
                "neutralize 'industry_market' x3": 'statsmodels',
            },
        ),
    ],
)
def test_a_small_run_names_the_peer_of_each_row(args, header, rows):
    done = _bench(str(BENCH / args[0]), *args[1:])
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert re.split(r'\s{2,}', lines[1].strip()) == header
    for name, peer in rows.items():
        row = next(line for line in lines if line.startswith(name + ' '))
        assert row[len(name) :].split()[1] == peer, row
    assert 'WARNING' not in done.stderr


def test_the_readme_gives_the_times_the_help_measured():
    done = subprocess.run(
        ['bash', str(ROOT / 'tools' / 'run-benchmarks'), '--help'],
        capture_output=True,
        text=True,
        timeout=60,
    )
    quick = done.stdout.split('--quick', 1)[1].split('-h, --help')[0]
    said = re.findall(r'about \d+ minutes', quick)
    assert len(said) == 2 and 'measured' in quick
    readme = (ROOT / 'README.md').read_text(encoding='utf-8')
    line = next(line for line in readme.splitlines() if 'tools/run-benchmarks --quick' in line)
    assert re.findall(r'about \d+ minutes', line) == said


# ---------------------------------------------------------------- report.py


class Terminal(io.StringIO):
    """A terminal both streams write to: what it shows is read with
    carriage returns and erased lines applied."""

    def isatty(self):
        return True

    def screen(self):
        lines, line = [], ''
        text = self.getvalue().replace(report_module.ERASE, '\r\x00')
        for part in text.split('\n'):
            line = ''
            for piece in part.split('\r'):
                # an erased line is written anew; else the text overwrites the line's start
                erased = piece.startswith('\x00')
                line = piece[1:] if erased else piece + line[len(piece) :]
            lines.append(line)
        return lines[:-1] if lines and lines[-1] == '' else lines


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock():
    return Clock()


def _make(stream, clock, **kw):
    return report_module.Report(out=stream, err=stream, clock=clock, tick=False, **kw)


def test_on_a_terminal_progress_is_erased_before_each_line(clock):
    screen = Terminal()
    with _make(screen, clock) as report:
        report.line('title')
        with report.table():
            report.step('rank')
            clock.now += 3
            report.tick()
            report.line('rank  0.1')
            report.step('a long peer')
            for _ in range(20):
                clock.now += 1
                report.tick()
            assert screen.screen()[-1] == '  ... a long peer (20 s)'
            report.line('peer  9.9')
    assert screen.screen() == ['title', 'rank  0.1', 'peer  9.9']


def test_elsewhere_slow_steps_get_lines_and_a_table_stays_together(clock):
    both = io.StringIO()  # stdout and stderr into one file
    with _make(both, clock) as report:
        report.line('title')
        with report.table():
            report.line('header')
            report.step('quick step')
            clock.now += 2
            report.tick()  # under 5 s: no line
            report.line('row 1')
            report.step('slow step')
            for _ in range(12):
                clock.now += 1
                report.tick()
            report.line('row 2')
        report.line('after')
    # the lines come every 5 s of quiet: the first 5 s after the title
    assert both.getvalue().splitlines() == [
        'title',
        '  ... slow step (3 s)',
        '  ... slow step (8 s)',
        'header',
        'row 1',
        'row 2',
        'after',
    ]


def test_elsewhere_a_run_of_short_steps_is_not_silent(clock):
    # Forty steps of 2 s, none slow alone: the one under way is shown after
    # every 5 s of quiet, so no 80 s pass without a line.
    err = io.StringIO()
    report = report_module.Report(out=io.StringIO(), err=err, clock=clock, tick=False)
    with report, report.table():
        for k in range(40):
            report.step('kernel {}'.format(k))
            for _ in range(2):
                clock.now += 1
                report.tick()
    shown = err.getvalue().splitlines()
    assert shown[:3] == ['  ... kernel 2 (1 s)', '  ... kernel 4 (2 s)', '  ... kernel 7 (1 s)']
    assert len(shown) == 16


def test_warnings_are_counted_under_the_table_not_printed(clock):
    out, err = io.StringIO(), io.StringIO()
    root = logging.getLogger()
    before = root.handlers[:]
    with report_module.Report(out=out, err=err, clock=clock, tick=False) as report:
        for day in ('2019-01-03', '2019-01-04', '2019-01-07'):
            logging.warning('%s因子值缺失', day)  # the root logger, as the library logs
        logging.getLogger('corvel.x').error('股票池为空')
        with warnings.catch_warnings():
            warnings.simplefilter('always')  # pytest makes warnings errors
            warnings.warn('Mean of empty slice', RuntimeWarning, stacklevel=1)
        logging.getLogger('other').info('not shown')
        report.logged({'因子值缺失': 'dates without factor values'})
        report.logged()  # nothing since
    assert err.getvalue() == ''
    assert out.getvalue().splitlines() == [
        "  library warnings: 3 dates without factor values (logged as '2019-01-03因子值缺失' ...);"
        " 2 other warnings logged, the first: '股票池为空'"
    ]
    assert root.handlers == before


def test_the_market_builds_progress_shows_as_steps(clock):
    screen = Terminal()
    with _make(screen, clock):
        logging.getLogger('brisol').info('brisol: cn market simulated in %.1fs', 0.7)
        assert screen.screen() == ['  ... brisol: cn market simulated in 0.7s (0 s)']
    assert screen.screen() == []


def test_bench_alphas_against_the_corvel_it_runs_says_so():
    # --against finds where each side imports corvel from before it runs anything
    import corvel

    here = pathlib.Path(corvel.__file__).resolve().parents[1]
    done = _bench(str(BENCH / 'bench_alphas.py'), '--stocks', '10', '--against', str(here))
    assert done.returncode == 1, done.stderr
    assert 'both sides import corvel from {}'.format(corvel.__file__) in done.stderr
