import array
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from corvel._virel import virel, virel_array


def smooth_loop(s, alpha):
    """The recurrence in plain Python floats: each product rounded on its own."""
    out = [float(s[0])] if len(s) else []
    for i in range(1, len(s)):
        a = float(alpha[i]) if np.ndim(alpha) else float(alpha)
        out.append((1.0 - a) * out[-1] + a * float(s[i]))
    return np.array(out, dtype=np.float64)


@pytest.mark.parametrize(
    's, alpha, expected',
    [
        ([1.0, 2.0, 3.0], 0.5, [1.0, 1.5, 2.25]),
        ([7.5], 0.3, [7.5]),
        ([1.0, 2.0, 3.0], 1.0, [1.0, 2.0, 3.0]),
        ([4.0, 2.0, 9.0], 0.0, [4.0, 4.0, 4.0]),
        # a weight outside [0, 1] extrapolates
        ([0.0, 1.0, 1.0], 2.0, [0.0, 2.0, 0.0]),
        # zero times NaN or infinity is NaN: alpha 0 does not shield later values
        ([4.0, 2.0, np.inf, 1.0], 0.0, [4.0, 4.0, np.nan, np.nan]),
        ([1.0, 2.0, 3.0, np.nan, 5.0, 6.0], 0.25, [1.0, 1.25, 1.6875, np.nan, np.nan, np.nan]),
        ([np.nan, 1.0, 2.0], 1.0, [np.nan, np.nan, np.nan]),
    ],
)
def test_virel_values(s, alpha, expected):
    got = virel(np.array(s, dtype=np.float64), alpha)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, np.array(expected))


def test_virel_empty_series_gives_empty_float64():
    got = virel(np.array([], dtype=np.float64), 0.5)
    assert got.dtype == np.float64 and got.shape == (0,)
    got = virel_array(np.array([], dtype=np.float64), np.array([], dtype=np.float64))
    assert got.dtype == np.float64 and got.shape == (0,)


def test_virel_matches_recurrence_and_pandas_on_long_series():
    rng = np.random.default_rng(7)
    s = 100.0 + np.cumsum(rng.normal(size=5000))
    got = virel(s, 0.07)
    # same operations in the same order: bit for bit
    np.testing.assert_array_equal(got, smooth_loop(s, 0.07))
    ewm = pd.Series(s).ewm(alpha=0.07, adjust=False).mean().to_numpy()
    np.testing.assert_allclose(got, ewm, rtol=1e-13)


def test_virel_array_matches_recurrence():
    rng = np.random.default_rng(8)
    s = rng.normal(size=3000)
    w = rng.uniform(0.0, 1.0, size=3000)
    np.testing.assert_array_equal(virel_array(s, w), smooth_loop(s, w))


@pytest.mark.parametrize('first', [0.3, 5.0, np.nan, -np.inf])
def test_virel_array_never_reads_the_first_weight(first):
    s = np.array([2.0, 4.0, 1.0, 8.0, 3.0])
    w = np.full(5, 0.4)
    w[0] = first
    np.testing.assert_array_equal(virel_array(s, w), virel(s, 0.4))


def test_accepts_strided_reversed_read_only_and_other_buffers():
    base = np.arange(20, dtype=np.float64) ** 1.5
    views = {
        'every second': base[::2],
        'reversed': base[::-1],
        'column of a 2-D array': base.reshape(5, 4)[:, 1],
    }
    ro = base.copy()
    ro.flags.writeable = False
    views['read-only'] = ro
    for name, v in views.items():
        expected = smooth_loop(np.ascontiguousarray(v), 0.3)
        np.testing.assert_array_equal(virel(v, 0.3), expected, err_msg=name)
        np.testing.assert_array_equal(
            virel_array(v, np.full(len(v), 0.3)[::1]), expected, err_msg=name
        )
    ro_alpha = np.full(len(base), 0.3)[::-1]
    ro_alpha.flags.writeable = False
    np.testing.assert_array_equal(virel_array(base, ro_alpha), smooth_loop(base, 0.3))
    np.testing.assert_array_equal(virel(array.array('d', [1.0, 2.0, 3.0]), 0.5), [1.0, 1.5, 2.25])
    np.testing.assert_array_equal(virel(memoryview(base)[1:4], 1.0), base[1:4])


def test_inputs_untouched_and_result_is_new():
    s = np.array([3.0, 1.0, 4.0, 1.0, 5.0])
    w = np.array([0.9, 0.1, 0.2, 0.3, 0.4])
    s0, w0 = s.copy(), w.copy()
    for got in (virel(s, 0.5), virel_array(s, w)):
        assert not np.shares_memory(got, s) and not np.shares_memory(got, w)
    np.testing.assert_array_equal(s, s0)
    np.testing.assert_array_equal(w, w0)


@pytest.mark.parametrize(
    'bad, exc',
    [
        (np.arange(4, dtype=np.float32), ValueError),
        (np.arange(4, dtype=np.int64), ValueError),
        (np.ones(4, dtype=bool), ValueError),
        (np.ones((2, 2)), ValueError),
        (np.array(1.0), ValueError),
        (np.ones(4, dtype='>f8' if sys.byteorder == 'little' else '<f8'), ValueError),
        ([1.0, 2.0, 3.0], TypeError),
        (None, TypeError),
        (pd.Series([1.0, 2.0]), TypeError),
    ],
)
def test_rejects_what_is_not_a_1d_float64_buffer(bad, exc):
    good = np.ones(4)
    with pytest.raises(exc):
        virel(bad, 0.5)
    with pytest.raises(exc):
        virel_array(bad, good)
    with pytest.raises(exc):
        virel_array(good, bad)


def test_weight_conversion():
    s = np.array([1.0, 3.0])
    np.testing.assert_array_equal(virel(s, np.float32(0.5)), [1.0, 2.0])
    np.testing.assert_array_equal(virel(s, 1), [1.0, 3.0])
    with pytest.raises(TypeError):
        virel(s, '0.5')
    with pytest.raises(TypeError):
        virel(s, None)


@pytest.mark.parametrize('n_alpha', [0, 4, 6])
def test_virel_array_unequal_lengths_is_a_bare_assertion(n_alpha):
    with pytest.raises(AssertionError) as info:
        virel_array(np.ones(5), np.ones(n_alpha))
    assert info.value.args == ()


def _child_env():
    import corvel

    env = dict(os.environ)
    root = str(Path(corvel.__file__).resolve().parent.parent)
    env['PYTHONPATH'] = root + os.pathsep + env.get('PYTHONPATH', '')
    return env


def test_short_weights_still_refused_with_assertions_disabled():
    code = (
        'import numpy as np\n'
        'from corvel._virel import virel_array\n'
        'try:\n'
        '    virel_array(np.ones(100000), np.ones(3))\n'
        'except ValueError:\n'
        "    print('refused')\n"
    )
    done = subprocess.run(
        [sys.executable, '-O', '-c', code],
        capture_output=True,
        text=True,
        timeout=60,
        env=_child_env(),
    )
    assert done.stdout.strip() == 'refused', done.stderr


def test_keyword_arguments_and_module_surface():
    import corvel._virel as mod

    np.testing.assert_array_equal(mod.virel(s=np.array([2.0, 4.0]), alpha=0.5), [2.0, 3.0])
    np.testing.assert_array_equal(
        mod.virel_array(s=np.array([2.0, 4.0]), alpha=np.array([0.0, 0.25])), [2.0, 2.5]
    )
    assert mod.np is np
    assert not hasattr(mod, '__all__')
