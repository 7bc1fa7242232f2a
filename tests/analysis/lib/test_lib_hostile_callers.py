"""Callers the kernels must survive: another thread writing the bins while a
kernel runs without the interpreter lock, and bin counts whose result would
not fit in memory. Each case runs in a child process, so a crash or the
system's out-of-memory killer fails the test instead of ending the run."""

import os
import subprocess
import sys
import textwrap

import pytest

RACE = textwrap.dedent(
    r"""
    import sys
    import threading

    import numpy as np

    from corvel.analysis import _lib

    kernel, order, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rng = np.random.default_rng(5)
    n, m, q, period = 240, 320, 5, 3
    good = rng.integers(0, q, (n, m)).astype(np.float64)
    good[0] = np.nan
    # row-major and column-major bins take different paths through the kernels
    bins = good.copy(order=order)
    values = np.cumprod(1 + rng.normal(0, 0.01, (n, m)), axis=0)
    weight = np.full((n, m), 1.0 / m)
    stop = threading.Event()


    def writer():
        # Whole columns turn into far-away bins and back, again and again,
        # so some go wild after a kernel has checked them.
        wild = [1e12, -1e12, 3e6, -7.0, float(q), float(2 * q)]
        k = 0
        while not stop.is_set():
            j = k % m
            bins[1:, j] = wild[k % len(wild)]
            bins[1:, j] = good[1:, j]
            k += 1


    def call():
        if kernel == 'calc_quantile_returns':
            return _lib.calc_quantile_returns(bins, values, q, period), (q * n,)
        if kernel == 'calc_quantile_weighted_returns':
            return _lib.calc_quantile_weighted_returns(bins, values, weight, q, period), (q * n,)
        if kernel == 'calc_quantile_turnovers':
            return _lib.calc_quantile_turnovers(bins, q, period), (q * n,)
        return _lib.bin_weight(weight, bins, q), (n, m)


    sys.setswitchinterval(1e-4)  # the writer hands the lock back soon after each call
    thread = threading.Thread(target=writer)
    thread.start()
    refused = computed = 0
    try:
        with np.errstate(all='ignore'):
            for _ in range(calls):
                try:
                    out, shape = call()
                except ValueError as err:
                    assert "'bins_arr'" in str(err), err
                    refused += 1
                    continue
                assert out.shape == shape and out.dtype == np.float64
                if kernel == 'calc_quantile_turnovers':
                    # shares of a bin's members, divided by the period
                    seen = out[~np.isnan(out)]
                    assert ((seen >= 0) & (seen <= 1.0 / period)).all()
                computed += 1
    finally:
        stop.set()
        thread.join()
    print(refused, computed)
    """
)


def run_child(script, *args, timeout=300):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(
        [sys.executable, '-c', script, *map(str, args)],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )


@pytest.mark.parametrize('order', ['C', 'F'])
@pytest.mark.parametrize(
    'kernel',
    [
        'calc_quantile_returns',
        'calc_quantile_weighted_returns',
        'calc_quantile_turnovers',
        'bin_weight',
    ],
)
def test_a_thread_writing_the_bins_meanwhile_never_crashes_a_kernel(kernel, order):
    proc = run_child(RACE, kernel, order, 400)
    assert proc.returncode == 0, 'exit {}\n{}'.format(proc.returncode, proc.stderr[-3000:])
    refused, computed = map(int, proc.stdout.split())
    assert refused + computed == 400


HUGE_Q = textwrap.dedent(
    r"""
    import resource
    import sys

    import numpy as np

    from corvel.analysis import _lib

    kernel, dtype = sys.argv[1], np.dtype(sys.argv[2])
    q = 2**31 - 1
    need = q * dtype.itemsize  # q bins of one row
    # An address-space limit that grants the result but not twice it, so the
    # refusal does not depend on this machine's memory: without the kernel's
    # own check the result is allocated and filled (or the process killed).
    limit = need * 3 // 2
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    bins = np.array([[0.0, 1.0, 2.0, 3.0, 4.0]], dtype=dtype)
    values = np.ones_like(bins)
    try:
        if kernel == 'calc_quantile_turnovers':
            _lib.calc_quantile_turnovers(bins, q, 1)
        elif kernel == 'calc_quantile_returns':
            _lib.calc_quantile_returns(bins, values, q, 1)
        else:
            _lib.calc_quantile_weighted_returns(bins, values, values, q, 1)
    except MemoryError as err:
        print(err)
    else:
        print('computed')
    """
)


@pytest.mark.skipif(sys.platform == 'win32', reason='address-space limits are POSIX')
@pytest.mark.parametrize('dtype', ['float64', 'float32'])
@pytest.mark.parametrize(
    'kernel', ['calc_quantile_turnovers', 'calc_quantile_returns', 'calc_quantile_weighted_returns']
)
def test_a_result_beyond_half_the_memory_is_refused_before_it_is_allocated(kernel, dtype):
    proc = run_child(HUGE_Q, kernel, dtype, timeout=120)
    assert proc.returncode == 0, 'exit {}\n{}'.format(proc.returncode, proc.stderr[-3000:])
    assert proc.stdout.startswith("{}() argument 'q' = 2147483647 asks for ".format(kernel)), (
        proc.stdout
    )
    assert 'more than half of the' in proc.stdout


HUGE_ROWS = textwrap.dedent(
    r"""
    import resource
    import sys

    import numpy as np

    from corvel.analysis import _lib

    kernel = sys.argv[1]
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    # 2**33 rows of one cell each, all in one place: a scan of them would take
    # long and find a bin out of range in the first cell it reads.
    bins = np.broadcast_to(1e12, (2**33, 1))
    values = np.broadcast_to(1.0, (2**33, 1))
    try:
        if kernel == 'calc_quantile_turnovers':
            _lib.calc_quantile_turnovers(bins, 5, 1)
        elif kernel == 'calc_quantile_returns':
            _lib.calc_quantile_returns(bins, values, 5, 1)
        elif kernel == 'calc_quantile_weighted_returns':
            _lib.calc_quantile_weighted_returns(bins, values, values, 5, 1)
        else:
            _lib.bin_weight(values, bins, 5)
    except (MemoryError, ValueError) as err:
        print(type(err).__name__, err)
    else:
        print('computed')
    """
)


@pytest.mark.skipif(sys.platform == 'win32', reason='address-space limits are POSIX')
@pytest.mark.parametrize(
    'kernel, message',
    [
        (
            'calc_quantile_turnovers',
            "calc_quantile_turnovers() argument 'q' = 5 asks for 320.0 GiB (a result of "
            'q x rows = 5 x 8589934592 values of 8 bytes), more than half of the',
        ),
        (
            'calc_quantile_returns',
            "calc_quantile_returns() argument 'q' = 5 asks for 320.0 GiB (a result of "
            'q x rows = 5 x 8589934592 values of 8 bytes), more than half of the',
        ),
        (
            'calc_quantile_weighted_returns',
            "calc_quantile_weighted_returns() argument 'q' = 5 asks for 320.0 GiB (a result of "
            'q x rows = 5 x 8589934592 values of 8 bytes), more than half of the',
        ),
        (
            'bin_weight',
            "bin_weight() asks for 64.0 GiB (a result the shape of 'bins_arr', rows x cols = "
            '8589934592 x 1 values of 8 bytes), more than half of the',
        ),
    ],
)
def test_a_result_too_large_is_refused_before_the_bins_are_read(kernel, message):
    proc = run_child(HUGE_ROWS, kernel, timeout=120)
    assert proc.returncode == 0, 'exit {}\n{}'.format(proc.returncode, proc.stderr[-3000:])
    assert proc.stdout.startswith('MemoryError ' + message), proc.stdout


FAR_BINS = textwrap.dedent(
    r"""
    import resource
    import sys

    import numpy as np

    from corvel.analysis import _lib

    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    q = 2**31 - 1
    rng = np.random.default_rng(3)
    near = rng.integers(0, 3, (40, 30)).astype(sys.argv[1])
    near[rng.random(near.shape) < 0.2] = np.nan
    # the same grouping under bin numbers near q (exact in float32 too): a
    # table of q totals would take 8 or 16 GiB
    far = np.choose(np.nan_to_num(near, nan=0).astype(int), [0, 2**30, 2**31 - 128])
    far = far.astype(near.dtype)
    far[np.isnan(near)] = np.nan
    weight = rng.random(near.shape).astype(near.dtype)
    weight[rng.random(near.shape) < 0.1] = np.nan
    want = _lib.bin_weight(weight, near, 3)
    for order in 'CF':
        got = _lib.bin_weight(np.asarray(weight, order=order), np.asarray(far, order=order), q)
        assert np.array_equal(got, want, equal_nan=True), order
    print('equal')
    """
)


@pytest.mark.skipif(sys.platform == 'win32', reason='address-space limits are POSIX')
@pytest.mark.parametrize('dtype', ['float64', 'float32'])
def test_bin_weight_of_a_few_far_bins_needs_no_table_of_every_bin(dtype):
    proc = run_child(FAR_BINS, dtype, timeout=120)
    assert proc.returncode == 0, 'exit {}\n{}'.format(proc.returncode, proc.stderr[-3000:])
    assert proc.stdout == 'equal\n'
