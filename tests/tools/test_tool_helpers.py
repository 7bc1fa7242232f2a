"""The scripts' helpers: tools/show-steps (which lines of a long command's
output are shown, and the packages pip installs one by one) and
tools/marked-alone (whether tests asked for mark a test alone)."""

import importlib.machinery
import importlib.util
import io
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _load(name):
    loader = importlib.machinery.SourceFileLoader(
        name.replace('-', '_'), str(ROOT / 'tools' / name)
    )
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


show_steps = _load('show-steps')
marked_alone = _load('marked-alone')

# Lines of a first install's log (pip --verbose, scikit-build-core, CMake),
# of apt-get's and ninja's output: each with the text shown, or None.
LOG_LINES = [
    ('Using pip 26.3.1 from /x/.venv/lib/python3.11/site-packages/pip (python 3.11)', None),
    ('Looking in links: /opt/wheels', None),
    ('Processing ./.', 'Processing ./.'),
    ('  Preparing metadata (pyproject.toml): started', None),
    ('  *** scikit-build-core 1.2.0 using CMake 4.5.1 (metadata_wheel)', '*** scikit-build-core'),
    ("  Link requires a different Python (3.11.7 not in: '>=3.12'): https://x/numpy.tar.gz", None),
    ("WARNING: Location 'file:///opt/pypi-more/simple/duckdb/' is ignored", None),
    ('Collecting duckdb>=1.0 (from corvel==0.1.0)', 'Collecting duckdb>=1.0'),
    ('  Downloading duckdb-2.0.1-cp311-cp311-manylinux_2_28_x86_64.whl (24.9 MB)', 'Downloading'),
    ('     ━━━━━━━━━━━━━━━━━━━━━━━━━━━ 24.9/24.9 MB 155.8 MB/s  0:00:00', None),
    ('  Using cached pluggy-1.7.0-py3-none-any.whl (27 kB)', 'Using cached pluggy'),
    ('Requirement already satisfied: packaging>=16.8 in ./.venv/lib', None),
    ('Building wheels for collected packages: corvel', 'Building wheels for'),
    ('  -- The CXX compiler identification is GNU 12.2.0', None),
    ('  [12/108] Building CXX object CMakeFiles/rolling.dir/rolling.cpp.o', '[12/108] Building'),
    ('  -- Installing: /tmp/tmp5cp1r4i9/wheel/platlib/corvel/fix.so', None),
    ('  Created wheel for corvel: filename=corvel-0.1.0-cp311-cp311-linux_x86_64.whl', None),
    ('Installing collected packages: pure-eval, ptyprocess', 'Installing collected packages:'),
    ('  changing mode of /x/.venv/bin/pygmentize to 755', None),
    ('Successfully installed Jinja2-3.1.6 MarkupSafe-3.0.4', 'Successfully installed Jinja2'),
    ('ERROR: Could not find a version that satisfies the requirement numpy==0', 'ERROR: Could'),
    ('Get:12 http://deb.debian.org/debian bookworm/main amd64 chromium amd64 [80 MB]', 'Get:12'),
    ('Setting up chromium (120.0) ...', 'Setting up chromium'),
    ('Unpacking chromium (120.0) ...', 'Unpacking chromium'),
    ('Selecting previously unselected package chromium.', None),
    ('ninja: no work to do.', None),
]


@pytest.mark.parametrize(('line', 'shown'), LOG_LINES)
def test_show_steps_shows_the_lines_that_tell_a_step(line, shown):
    text = show_steps.step(line + '\n')
    if shown is None:
        assert text is None
    else:
        assert text == line.strip() and text.startswith(shown)


def test_show_steps_shows_each_package_as_pip_finishes_it(tmp_path):
    site = tmp_path / 'site-packages'
    (site / 'old-1.0.dist-info').mkdir(parents=True)
    (site / 'old-1.0.dist-info' / 'RECORD').touch()
    (site / 'again-2.0.dist-info').mkdir()
    (site / 'again-2.0.dist-info' / 'RECORD').touch()
    log = tmp_path / 'install.log'
    log.write_text('an earlier step\n')
    # a package appears once its RECORD is there, and once only (pip may
    # write the RECORD again); a package installed again goes to a new
    # folder, the old one moved aside as ~... until the install is done
    script = (
        'echo "Collecting numpy"; echo "  Link requires a different Python"\n'
        'echo "Installing collected packages: numpy, again"\n'
        'mkdir "$1/numpy-2.4.6.dist-info"; sleep 1\n'
        'touch "$1/numpy-2.4.6.dist-info/RECORD"; sleep 1\n'
        'echo "x" > "$1/numpy-2.4.6.dist-info/RECORD"\n'
        'mv "$1/again-2.0.dist-info" "$1/~gain-2.0.dist-info"; sleep 1\n'
        'mkdir "$1/again-2.0.dist-info"; touch "$1/again-2.0.dist-info/RECORD"; sleep 1\n'
        'rm -r "$1/~gain-2.0.dist-info"\n'
        'echo "Successfully installed again-2.0 numpy-2.4.6"; exit 3\n'
    )
    out = io.StringIO()
    status = show_steps.run(['bash', '-c', script, 'bash', str(site)], str(log), str(site), out)
    assert status == 3
    assert out.getvalue().splitlines() == [
        'Collecting numpy',
        'Installing collected packages: numpy, again',
        'installed numpy-2.4.6',
        'installed again-2.0',
        'Successfully installed again-2.0 numpy-2.4.6',
    ]
    assert log.read_text().splitlines() == [
        'an earlier step',
        'Collecting numpy',
        '  Link requires a different Python',
        'Installing collected packages: numpy, again',
        'Successfully installed again-2.0 numpy-2.4.6',
    ]


def test_show_steps_runs_the_command_given_after_the_double_dash(tmp_path):
    log = tmp_path / 'build.log'
    done = subprocess.run(
        [sys.executable, str(ROOT / 'tools' / 'show-steps'), '--log', str(log), '--']
        + ['sh', '-c', 'echo "[1/1] Linking CXX executable t"; echo "ld: no -lx" >&2; exit 1'],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stdout) == (1, '')
    assert done.stderr == '[1/1] Linking CXX executable t\n'
    assert log.read_text() == '[1/1] Linking CXX executable t\nld: no -lx\n'


# Each source with whether it marks a test alone.
SOURCES = [
    ('import pytest\n\n\n@pytest.mark.alone\ndef test_a():\n    pass\n', True),
    ('from pytest import mark\n\n\n@mark.alone\ndef test_a():\n    pass\n', True),
    ('import pytest\n\npytestmark = [pytest.mark.slow, pytest.mark.alone]\n', True),
    (
        'import pytest\n\n\n@pytest.mark.parametrize("n", [1, pytest.param(2, '
        'marks=pytest.mark.alone)])\ndef test_a(n):\n    pass\n',
        True,
    ),
    ('import pytest\n\nheavy = pytest.mark.alone\n', True),
    ('def pytest_collection_modifyitems(items):\n    items[0].add_marker("alone")\n', True),
    ('def f(:\n    alone\n', True),  # pytest will say what is wrong
    # the mark written in a string or a comment, or read rather than set
    ('TEXT = "@pytest.mark.alone\\ndef test_alone():\\n    pass\\n"\n', False),
    (
        'import pytest\n\n\n# not @pytest.mark.alone: it shares well\ndef test_a():\n    pass\n',
        False,
    ),
    ('def keep(item):\n    return item.get_closest_marker("alone") is None\n', False),
    ('import pytest\n\n\n@pytest.mark.slow\ndef test_alone():\n    pass\n', False),
]


@pytest.mark.parametrize(('source', 'marks'), SOURCES)
def test_marked_alone_reads_the_code_not_its_strings(source, marks):
    assert marked_alone.marks_alone(source) is marks


def test_marked_alone_reads_the_tests_asked_for_and_the_conftests_above(tmp_path):
    files = {
        'tests/conftest.py': 'FIXTURES = 1\n',
        'tests/a/test_a.py': 'import pytest\n\npytestmark = pytest.mark.alone\n',
        'tests/b/test_b.py': 'def test_b():\n    pass\n',
        'tests/b/.hidden/test_c.py': 'import pytest\n\npytestmark = pytest.mark.alone\n',
        'tests/c/conftest.py': 'def pytest_collection_modifyitems(items):\n'
        '    for item in items:\n        item.add_marker("alone")\n',
        'tests/c/test_c.py': 'def test_c():\n    pass\n',
    }
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)

    def listed(*paths):
        done = subprocess.run(
            [sys.executable, str(ROOT / 'tools' / 'marked-alone'), *paths],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=60,
        )
        found = done.stdout.split()
        assert done.returncode == (0 if found else 1), done.stderr
        return found

    c = os.path.join('tests', 'c', 'conftest.py')
    assert listed() == [os.path.join('tests', 'a', 'test_a.py'), c]
    assert listed('tests/b') == []
    assert listed('tests/b/test_b.py::test_b', 'tests/missing.py') == []
    assert listed('tests/c/test_c.py::test_c') == [c]
    assert listed('tests/a/test_a.py::test_x[1]') == [os.path.join('tests', 'a', 'test_a.py')]
