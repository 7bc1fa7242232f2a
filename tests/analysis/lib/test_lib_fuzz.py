"""Thousands of random kernel calls in a child process: odd shapes, element
types, strides, NaN and infinities, out-of-range bins, zero and negative q
and periods. Every call returns a well-formed array or raises one of the
argument errors; the process never crashes."""

import os
import subprocess
import sys
import textwrap

FUZZ = textwrap.dedent(
    r"""
    import faulthandler
    import sys

    import numpy as np

    from corvel.analysis import _lib

    faulthandler.enable()
    rng = np.random.default_rng(int(sys.argv[1]))
    CALLS = int(sys.argv[2])
    POOL = np.array([np.nan, np.inf, -np.inf, -1.0, -0.5, 0.0, 0.5, 1.0, 1.9, 2.0, 3.0, 4.0,
                     7.0, 1e10, -1e300, 5e-324])
    DTYPES = [np.float64] * 4 + [np.float32] * 4 + [np.float16, np.int64, bool, object]
    SMALL_INTS = [-3, -1, 0, 1, 1, 2, 2, 3, 5, 8]


    def pick(options):
        return options[int(rng.integers(len(options)))]


    def array(rows, cols, dtype):
        if rng.random() < 0.03:
            return pick([None, [[1.0]], 1.5, np.zeros(3), np.zeros((2, 2, 2))])
        if rng.random() < 0.5:
            a = rng.choice(POOL, size=(rows, cols))
        else:
            a = rng.normal(size=(rows, cols)) * 3
        with np.errstate(all='ignore'):
            a = a.astype(dtype)
        form = rng.integers(0, 7)
        if form == 1:
            a = np.ascontiguousarray(a.T).T
        elif form == 2:
            a = np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
        elif form == 3 and a.size:
            big = np.repeat(np.repeat(a, 2, axis=0), 3, axis=1)
            a = big[::2, ::3]
        elif form == 4:
            a = a.copy()
            a.flags.writeable = False
        elif form == 5:
            a = np.asfortranarray(a)
        elif form == 6 and dtype in (np.float64, np.float32):
            a = memoryview(np.ascontiguousarray(a))
        return a


    def shape():
        return int(rng.integers(0, 7)), int(rng.integers(0, 6))


    def other(rows, cols, dtype):
        # usually the same shape and type; sometimes smaller, larger or another type
        r, c = rows, cols
        if rng.random() < 0.15:
            r, c = max(rows + int(rng.integers(-2, 3)), 0), max(cols + int(rng.integers(-2, 3)), 0)
        if rng.random() < 0.1:
            dtype = pick(DTYPES)
        return array(r, c, dtype)


    def scalar():
        if rng.random() < 0.05:
            return pick(['3', None, 2.7, 2**31, -(2**33), True, np.int32(4)])
        return pick(SMALL_INTS)


    def call():
        name = pick(['bin_ranked_2d', 'calc_quantile_turnovers', 'calc_quantile_returns',
                           'bin_weight', 'calc_quantile_weighted_returns', 'winsorize_mad'])
        rows, cols = shape()
        dtype = pick(DTYPES)
        first = array(rows, cols, dtype)
        if name == 'bin_ranked_2d':
            q = scalar() if rng.random() < 0.9 else pick([2**31 - 1, 1000])
            args = (first, q)
        elif name == 'calc_quantile_turnovers':
            args = (first, scalar(), scalar())
        elif name == 'calc_quantile_returns':
            args = (first, other(rows, cols, dtype), scalar(), scalar())
        elif name == 'bin_weight':
            args = (first, other(rows, cols, dtype), scalar())
        elif name == 'calc_quantile_weighted_returns':
            args = (first, other(rows, cols, dtype), other(rows, cols, dtype), scalar(), scalar())
        else:
            args = (first, pick([4.449, 0.0, -1.0, np.nan, np.inf]))
        try:
            out = getattr(_lib, name)(*args)
        except (TypeError, ValueError, OverflowError):
            return 'refused'
        assert isinstance(out, np.ndarray), (name, type(out))
        assert out.dtype in (np.float64, np.float32), (name, out.dtype)
        if name in ('bin_ranked_2d', 'winsorize_mad'):
            assert out.shape == np.asarray(first).shape, name
        elif name == 'bin_weight':
            assert out.shape == np.asarray(args[1]).shape, name
        else:
            assert out.shape == (int(args[-2]) * np.asarray(first).shape[0],), name
        return 'computed'


    seen = {'refused': 0, 'computed': 0}
    with np.errstate(all='ignore'):
        for _ in range(CALLS):
            seen[call()] += 1
    print('refused', seen['refused'], 'computed', seen['computed'])
    """
)


def test_random_calls_never_crash(tmp_path):
    script = tmp_path / 'fuzz_lib.py'
    script.write_text(FUZZ)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for seed in (1, 2):
        proc = subprocess.run(
            [sys.executable, str(script), str(seed), '3000'],
            capture_output=True,
            text=True,
            env=env,
            timeout=300,
        )
        assert proc.returncode == 0, proc.stderr[-3000:]
        words = proc.stdout.split()
        refused, computed = int(words[1]), int(words[3])
        assert refused + computed == 3000
        # both outcomes are exercised in earnest
        assert refused > 300 and computed > 300, proc.stdout
