"""A few thousand random calls of the rolling kernels and the cross-sectional
frame functions, and of the quantile kernels of the analysis, in a child
process so that a crash fails this test instead of ending the run
(kernel_fuzz.py says what each call is given and must do)."""

import pathlib
import re
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).with_name('kernel_fuzz.py')


MODES = [
    # the rolling and cross-sectional kernels
    pytest.param([], id='kernels'),
    # the quantile kernels: huge results refused, racing writers survived
    pytest.param(
        ['analysis'],
        id='analysis',
        marks=pytest.mark.skipif(sys.platform == 'win32', reason='address-space limits are POSIX'),
    ),
]


@pytest.mark.parametrize('mode', MODES)
@pytest.mark.parametrize('seed', [20240603, 7])
def test_random_calls_return_or_refuse_cleanly(seed, mode):
    calls = 2000
    out = subprocess.run(
        [sys.executable, str(SCRIPT), str(seed), str(calls), *mode],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert out.returncode == 0, 'seed {} {}: exit {}\n{}'.format(
        seed, mode, out.returncode, out.stderr[-3000:]
    )
    found = re.fullmatch(r'calls=(\d+) errors=(\d+)\n', out.stdout)
    assert found and int(found[1]) == calls
    # Most calls are valid: a run that refuses nearly everything tests little.
    assert int(found[2]) < calls / 2
