"""ema, wma, slope, zscore, skew and kurt against hand-worked values and
against window-matrix oracles written here (centred twice, so they stay exact
on large offsets), scipy and numpy.polyfit."""

import zlib

import numpy as np
import pytest
import scipy.stats
from numpy.lib.stride_tricks import sliding_window_view

from corvel import rolling

from .conftest import NAN, assert_within, centred, kernels

# ---------------------------------------------------------------- oracles


def oracle(name, x, w):
    r = sliding_window_view(np.asarray(x, dtype=np.float64), w)
    with np.errstate(all='ignore'):
        if name == 'ema':
            a = 2.0 / (w + 1)
            return r @ (a * (1 - a) ** np.arange(w - 1, -1, -1.0))
        if name == 'wma':
            return r @ (2.0 * np.arange(1, w + 1) / (w * (w + 1)))
        c = centred(r)
        if name == 'slope':
            t = np.arange(w) - (w - 1) / 2.0
            return c @ t / (t @ t)
        m2 = (c**2).mean(axis=1)
        if name == 'zscore':
            return c[:, -1] / np.sqrt(m2)
        if name == 'skew':
            g = (c**3).mean(axis=1) / m2**1.5
            return g * np.sqrt(w * (w - 1)) / (w - 2) if w > 2 else g
        if name == 'kurt':
            m4 = (c**4).mean(axis=1)
            return ((w * w - 1.0) * m4 / m2**2 - 3 * (w - 1) ** 2) / ((w - 2) * (w - 3))
    raise AssertionError(name)


def scale(name, x, w):
    """Size of the quantities a result is built from: errors are measured against it."""
    r = sliding_window_view(np.asarray(x, dtype=np.float64), w)
    if name in ('ema', 'wma'):
        return np.abs(r).max(axis=1)
    if name == 'slope':
        return (r.max(axis=1) - r.min(axis=1)) / w
    return np.ones(len(r))  # dimensionless


def assert_matches(name, x, w, got, rtol=1e-12):
    assert_within(name, w, got, oracle(name, x, w), scale(name, x, w), rtol)


def make_series(kind, n, rng):
    if kind == 'noise':
        return rng.normal(size=n)
    if kind == 'walk':
        return 50.0 + np.cumsum(rng.normal(size=n))
    if kind == 'offset':
        return 1e6 + rng.normal(scale=1e-3, size=n)
    if kind == 'trend':
        return 0.5 * np.arange(n) + rng.normal(size=n)
    if kind == 'level jumps':  # flat noisy stretches far apart in level
        x = rng.normal(scale=1e-3, size=n)
        x[n // 3 :] += 1e6
        x[2 * n // 3 :] -= 2e6
        return x
    if kind == 'ties and gaps':
        x = rng.integers(0, 4, size=n).astype(np.float64)
        x[rng.random(n) < 0.03] = NAN
        x[100:140] = 2.0
        return x
    raise AssertionError(kind)


KERNELS = kernels('moments')
KINDS = ['noise', 'walk', 'offset', 'trend', 'level jumps', 'ties and gaps']


# ---------------------------------------------------------------- hand-worked values


@pytest.mark.parametrize(
    'name, x, w, expected',
    [
        ('ema', [1.0] * 4, 1, [1.0] * 4),
        ('ema', [1.0] * 4, 2, [8 / 9] * 3),
        ('ema', [1.0] * 4, 3, [0.875] * 2),
        ('ema', [1.0, 2.0, 4.0], 2, [2 / 9 + 2 * 6 / 9, 2 * 2 / 9 + 4 * 6 / 9]),
        ('wma', [1.0, 2.0, 3.0], 3, [7 / 3]),
        ('wma', [1.0, 2.0, 3.0, 5.0], 2, [5 / 3, 8 / 3, 13 / 3]),
        ('slope', [1.0, 2.0, 4.0], 3, [1.5]),
        ('slope', [3.0, 1.0, 2.0, 4.0], 2, [-2.0, 1.0, 2.0]),
        ('slope', [1.0, 2.0, 3.0], 1, [NAN, NAN, NAN]),
        ('zscore', [1.0, 2.0, 3.0], 3, [1.224744871391589]),
        ('zscore', [5.0, 2.0, 3.0], 1, [NAN, NAN, NAN]),
        ('skew', [1.0, 2.0, 4.0], 3, [0.38180177416060584 * 6**0.5]),
        ('skew', [1.0, 2.0], 2, [0.0]),
        ('kurt', [1.0, 2.0, 3.0, 4.0], 4, [-1.2]),
        ('kurt', [1.0, NAN, 3.0, 8.0], 1, [-3.0] * 4),
        ('kurt', [1.0, NAN, 3.0, 8.0], 2, [-2.0] * 3),
        ('kurt', [NAN, NAN, 3.0, 8.0], 3, [-1.5] * 2),
    ],
)
def test_hand_worked_values(name, x, w, expected):
    got = getattr(rolling, name)(np.array(x), w)
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, expected, rtol=1e-14, atol=1e-15)


def test_kurt_fixed_values_take_an_integer_series_dtype():
    x = np.arange(6, dtype=np.int64)
    for w, value in [(1, -3), (2, -2), (3, -1)]:
        got = rolling.kurt(x, w)
        assert got.dtype == np.int64
        np.testing.assert_array_equal(got, np.full(7 - w, value))


# ---------------------------------------------------------------- oracles on random series


@pytest.mark.parametrize('kind', KINDS)
@pytest.mark.parametrize(
    'name, w',
    [(name, w) for name in KERNELS for w in (2, 3, 4, 5, 20, 60) if name != 'kurt' or w >= 4],
)
def test_random_series_match_window_formulas(name, w, kind):
    rng = np.random.default_rng(zlib.crc32(f'{name} {w} {kind}'.encode()))
    x = make_series(kind, 600, rng)
    assert_matches(name, x, w, getattr(rolling, name)(x, w))


@pytest.mark.parametrize('name', KERNELS)
def test_long_series_with_large_window_keeps_precision(name):
    # many windows between fresh starts of the running sums, offset and trend
    rng = np.random.default_rng(11)
    x = 1e6 + np.cumsum(rng.normal(scale=1e-2, size=20000))
    assert_matches(name, x, 250, getattr(rolling, name)(x, 250))


@pytest.mark.parametrize('where', [3, 100])  # inside the first window, or later
@pytest.mark.parametrize('spike', [1e9, 1e15, -1e12])
@pytest.mark.parametrize('w', [5, 20])
@pytest.mark.parametrize('name', KERNELS)
def test_an_outlier_leaves_no_trace_once_out_of_the_window(name, w, spike, where):
    rng = np.random.default_rng(13)
    x = rng.normal(size=300)
    x[where] = spike
    got = getattr(rolling, name)(x, w)
    assert_matches(name, x[where + 1 :], w, got[where + 1 :])


def test_shift_invariant_kernels_ignore_a_large_offset():
    # 1e6 + noise - 1e6 is exact, so the noise alone is an exact oracle
    rng = np.random.default_rng(3)
    noise = rng.normal(scale=1e-3, size=400)
    x = 1e6 + noise
    noise = x - 1e6
    for name in ('zscore', 'skew', 'kurt'):
        np.testing.assert_allclose(
            getattr(rolling, name)(x, 10),
            getattr(rolling, name)(noise, 10),
            rtol=1e-11,
            atol=1e-11,
            err_msg=name,
        )
    np.testing.assert_allclose(rolling.slope(x, 10), rolling.slope(noise, 10), rtol=0, atol=1e-15)


def test_independent_oracles_scipy_and_polyfit():
    rng = np.random.default_rng(4)
    x = rng.gamma(2.0, size=300)
    r = sliding_window_view(x, 15)
    np.testing.assert_allclose(
        rolling.skew(x, 15), scipy.stats.skew(r, axis=1, bias=False), rtol=1e-11
    )
    np.testing.assert_allclose(
        rolling.kurt(x, 15), scipy.stats.kurtosis(r, axis=1, bias=False), rtol=1e-11
    )
    np.testing.assert_allclose(
        rolling.zscore(x, 15), scipy.stats.zscore(r, axis=1)[:, -1], rtol=1e-11
    )
    fits = np.polyfit(np.arange(15.0), r.T, 1)[0]
    np.testing.assert_allclose(rolling.slope(x, 15), fits, rtol=1e-10)


# ---------------------------------------------------------------- missing, infinite, constant


def test_a_missing_value_spoils_exactly_the_windows_holding_it():
    x = np.arange(12, dtype=np.float64) ** 1.3
    x[5] = NAN
    for name in KERNELS:
        got = getattr(rolling, name)(x, 4)
        expected_nan = np.zeros(9, dtype=bool)
        expected_nan[2:6] = True  # windows starting at 2..5 hold position 5
        np.testing.assert_array_equal(np.isnan(got), expected_nan, err_msg=name)
        assert_matches(name, x, 4, got)


@pytest.mark.parametrize(
    'values, expected',
    [
        ([1.0, np.inf, 2.0], np.inf),
        ([1.0, -np.inf, 2.0], -np.inf),
        ([np.inf, -np.inf, 2.0], NAN),
        ([np.inf, NAN, 2.0], NAN),
    ],
)
def test_infinity_in_weighted_averages(values, expected):
    x = np.array([0.5, 1.5] + values + [3.0, 4.0])
    for name in ('ema', 'wma'):
        got = getattr(rolling, name)(x, 3)
        np.testing.assert_array_equal(got[2], expected, err_msg=name)
        assert np.isfinite(got[-1]), name  # the sums recover once it has left


def test_infinity_gives_missing_moments_and_slope():
    x = np.array([1.0, 2.0, 4.0, np.inf, 3.0, 5.0, 4.0, 7.0, 1.0])
    for name in ('slope', 'zscore', 'skew', 'kurt'):
        got = getattr(rolling, name)(x, 4)
        assert np.isnan(got[:4]).all(), name
        assert_matches(name, np.where(np.isinf(x), NAN, x), 4, got)


@pytest.mark.parametrize('w', [3, 5, 6])
def test_constant_windows(w):
    # Rounding must not turn 0/0 into a large number or an infinity. The mean
    # of three or six 0.7s does not round back to 0.7.
    x = np.array([0.1, 0.9, 0.3] + [0.7] * 8 + [0.2, 0.5] + [1e6 + 0.1] * 7)
    r = sliding_window_view(x, w)
    const = (r == r[:, :1]).all(axis=1)
    assert const.sum() == 17 - 2 * w
    for name in ('zscore', 'skew', 'kurt') if w > 3 else ('zscore', 'skew'):
        got = getattr(rolling, name)(x, w)
        assert np.isnan(got[const]).all(), name
        assert np.isfinite(got[~const]).all(), name
    np.testing.assert_array_equal(rolling.slope(x, w)[const], 0.0)
    np.testing.assert_array_equal(rolling.wma(x, w)[const], r[const, 0])
    np.testing.assert_allclose(
        rolling.ema(x, w)[const], r[const, 0] * (1 - (1 - 2 / (w + 1)) ** w), rtol=1e-15
    )


def test_window_two_skew_is_zero_unless_constant():
    got = rolling.skew(np.array([1.0, 3.0, 3.0, 1e6, 1e6 + 1e-9]), 2)
    np.testing.assert_array_equal(got, [0.0, NAN, 0.0, 0.0])


# ---------------------------------------------------------------- inputs


@pytest.mark.parametrize('name', KERNELS)
def test_read_only_and_strided_inputs_are_read_not_written(name):
    base = np.random.default_rng(5).normal(size=80)
    view = base[::2]
    view.flags.writeable = False
    before = base.copy()
    got = getattr(rolling, name)(view, 6)
    np.testing.assert_array_equal(base, before)
    np.testing.assert_array_equal(got, getattr(rolling, name)(np.ascontiguousarray(view), 6))


@pytest.mark.parametrize('name', KERNELS)
def test_integer_and_boolean_series_are_taken_as_numbers(name):
    ints = np.array([3, 1, 4, 1, 5, 9, 2, 6, 5, 3], dtype=np.int64)
    got = getattr(rolling, name)(ints, 5)
    assert got.dtype == np.float64
    assert_matches(name, ints.astype(np.float64), 5, got)
    flags = ints % 2 == 1
    np.testing.assert_array_equal(
        getattr(rolling, name)(flags, 5), getattr(rolling, name)(flags.astype(np.float64), 5)
    )


@pytest.mark.parametrize('name', KERNELS)
def test_series_shorter_than_the_window_gives_an_empty_result(name):
    got = getattr(rolling, name)(np.array([1.0, 2.0]), 5)
    assert got.shape == (0,)
