"""covariance, correlation and regression against hand-worked values and
against centred window-matrix formulas, pandas rolling and numpy.polyfit."""

import zlib

import numpy as np
import pandas as pd
import pytest
from numpy.lib.stride_tricks import sliding_window_view

from corvel import rolling

from .conftest import NAN, assert_within, centred, kernels, windows

KERNELS = kernels('two_series')


def oracle(name, a, b, w):
    ca = centred(sliding_window_view(np.asarray(a, dtype=np.float64), w))
    cb = centred(sliding_window_view(np.asarray(b, dtype=np.float64), w))
    cov = (ca * cb).mean(axis=1)
    va, vb = (ca**2).mean(axis=1), (cb**2).mean(axis=1)
    with np.errstate(all='ignore'):
        return {'covariance': cov, 'correlation': cov / np.sqrt(va * vb), 'regression': cov / va}[
            name
        ]


def scale(name, a, b, w):
    sa = sliding_window_view(a, w).std(axis=1)
    sb = sliding_window_view(b, w).std(axis=1)
    with np.errstate(all='ignore'):
        return {'covariance': sa * sb, 'correlation': np.ones_like(sa), 'regression': sb / sa}[name]


def assert_matches(name, a, b, w, got, rtol=1e-12):
    assert got.dtype == np.float64
    assert_within(name, w, got, oracle(name, a, b, w), scale(name, a, b, w), rtol)


def make_pair(kind, n, rng):
    e = rng.normal(size=n)
    if kind == 'noise':
        a = rng.normal(size=n)
        return a, 0.4 * a + e
    if kind == 'walks':
        a = 20.0 + np.cumsum(rng.normal(size=n))
        return a, 0.5 * a + np.cumsum(e)
    if kind == 'offset':
        a = 1e6 + rng.normal(scale=1e-3, size=n)
        return a, -1e6 + (a - 1e6) * 3.0 + rng.normal(scale=1e-3, size=n)
    if kind == 'level jumps':
        a = rng.normal(scale=1e-3, size=n)
        a[n // 2 :] += 1e6
        b = rng.normal(scale=1e-3, size=n) + a * 1e-3
        b[n // 4 :] -= 5e5
        return a, b
    if kind == 'ties and gaps':
        a = rng.integers(0, 3, size=n).astype(np.float64)
        b = rng.integers(0, 3, size=n).astype(np.float64)
        a[rng.random(n) < 0.03] = NAN
        b[rng.random(n) < 0.03] = NAN
        a[50:80] = 1.0
        b[60:100] = 2.0
        return a, b
    raise AssertionError(kind)


# ---------------------------------------------------------------- hand-worked values


@pytest.mark.parametrize(
    'name, w, a, b, expected',
    [
        ('covariance', 3, [1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [4 / 3]),
        ('correlation', 3, [1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [1.0]),
        ('correlation', 3, [1.0, 2.0, 3.0], [6.0, 4.0, 2.0], [-1.0]),
        ('regression', 3, [1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [2.0]),
        ('regression', 3, [2.0, 4.0, 6.0], [1.0, 2.0, 3.0], [0.5]),
        ('covariance', 2, [1.0, 3.0, 2.0], [1.0, 5.0, 4.0], [2.0, 0.25]),
        ('regression', 2, [1.0, 3.0, 2.0], [1.0, 5.0, 4.0], [2.0, 1.0]),
        ('covariance', 1, [1.0, 3.0, 2.0], [1.0, 5.0, 4.0], [0.0, 0.0, 0.0]),
        ('correlation', 1, [1.0, 3.0, 2.0], [1.0, 5.0, 4.0], [NAN, NAN, NAN]),
        ('regression', 1, [1.0, 3.0, 2.0], [1.0, 5.0, 4.0], [NAN, NAN, NAN]),
    ],
)
def test_hand_worked_values(name, w, a, b, expected):
    got = getattr(rolling, name)(w, np.array(a), np.array(b))
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)


def test_covariance_and_correlation_are_symmetric_regression_is_not():
    rng = np.random.default_rng(1)
    a, b = make_pair('noise', 200, rng)
    for name in ('covariance', 'correlation'):
        np.testing.assert_allclose(
            getattr(rolling, name)(7, a, b), getattr(rolling, name)(7, b, a), rtol=1e-14, atol=1e-15
        )
    np.testing.assert_allclose(
        rolling.regression(7, a, b) * rolling.regression(7, b, a),
        rolling.correlation(7, a, b) ** 2,
        rtol=1e-12,
    )


# ---------------------------------------------------------------- oracles on random series


@pytest.mark.parametrize('kind', ['noise', 'walks', 'offset', 'level jumps', 'ties and gaps'])
@pytest.mark.parametrize('w', [2, 3, 5, 20, 60])
@pytest.mark.parametrize('name', KERNELS)
def test_random_series_match_window_formulas(name, w, kind):
    rng = np.random.default_rng(zlib.crc32(f'{name} {w} {kind}'.encode()))
    a, b = make_pair(kind, 600, rng)
    assert_matches(name, a, b, w, getattr(rolling, name)(w, a, b))


@pytest.mark.parametrize('name', KERNELS)
def test_long_series_with_large_window_keeps_precision(name):
    rng = np.random.default_rng(12)
    a = 1e6 + np.cumsum(rng.normal(scale=1e-2, size=20000))
    b = 0.3 * a + np.cumsum(rng.normal(scale=1e-2, size=20000))
    assert_matches(name, a, b, 250, getattr(rolling, name)(250, a, b))


@pytest.mark.parametrize('spike', [1e9, 1e15, -1e12])
@pytest.mark.parametrize('w', [5, 20])
@pytest.mark.parametrize('name', KERNELS)
def test_an_outlier_leaves_no_trace_once_out_of_the_window(name, w, spike):
    rng = np.random.default_rng(14)
    a, b = make_pair('noise', 300, rng)
    a[[2, 100]] = spike
    b[[3, 150]] = -spike
    got = getattr(rolling, name)(w, a, b)
    assert_matches(name, a[151:], b[151:], w, got[151:])
    assert_matches(name, a[101:150], b[101:150], w, got[101 : 151 - w])
    assert_matches(name, a[4:100], b[4:100], w, got[4 : 101 - w])


def test_pandas_rolling_and_polyfit_agree():
    rng = np.random.default_rng(2)
    a, b = make_pair('walks', 400, rng)
    sa, sb = pd.Series(a), pd.Series(b)
    w = 30
    np.testing.assert_allclose(
        rolling.covariance(w, a, b), sa.rolling(w).cov(sb, ddof=0).to_numpy()[w - 1 :], rtol=1e-9
    )
    np.testing.assert_allclose(
        rolling.correlation(w, a, b), sa.rolling(w).corr(sb).to_numpy()[w - 1 :], rtol=1e-9
    )
    ra, rb = sliding_window_view(a, w), sliding_window_view(b, w)
    fits = np.array([np.polyfit(ra[i], rb[i], 1)[0] for i in range(0, len(ra), 17)])
    np.testing.assert_allclose(rolling.regression(w, a, b)[::17], fits, rtol=1e-10)


# ---------------------------------------------------------------- missing, infinite, constant


@pytest.mark.parametrize('where', ['a', 'b', 'both'])
@pytest.mark.parametrize('bad', [NAN, np.inf, -np.inf])
def test_a_missing_or_infinite_value_spoils_exactly_the_windows_holding_it(where, bad):
    a = np.arange(12, dtype=np.float64) ** 1.3
    b = np.cos(np.arange(12.0))
    if where in ('a', 'both'):
        a[5] = bad
    if where in ('b', 'both'):
        b[5] = bad
    expected_nan = np.zeros(9, dtype=bool)
    expected_nan[2:6] = True  # windows starting at 2..5 hold position 5
    for name in KERNELS:
        got = getattr(rolling, name)(4, a, b)
        np.testing.assert_array_equal(np.isnan(got), expected_nan, err_msg=name)
        assert_matches(
            name, np.where(np.isfinite(a), a, NAN), np.where(np.isfinite(b), b, NAN), 4, got
        )


@pytest.mark.parametrize('w', [3, 6])
def test_constant_windows(w):
    # The mean of three or six 0.7s does not round back to 0.7: no tiny
    # covariance, no 0/0 turned into a number.
    n = 30
    rng = np.random.default_rng(9)
    varying = rng.normal(size=n)
    flat = rng.normal(size=n)
    flat[8:20] = 0.7
    ra = sliding_window_view(flat, w)
    const = (ra == ra[:, :1]).all(axis=1)
    assert const.any()
    cov = rolling.covariance(w, flat, varying)
    np.testing.assert_array_equal(cov[const], 0.0)
    np.testing.assert_array_equal(rolling.covariance(w, varying, flat)[const], 0.0)
    assert np.isnan(rolling.correlation(w, flat, varying)[const]).all()
    assert np.isnan(rolling.correlation(w, varying, flat)[const]).all()
    assert np.isnan(rolling.regression(w, flat, varying)[const]).all()  # x constant
    np.testing.assert_array_equal(rolling.regression(w, varying, flat)[const], 0.0)  # y constant
    for name in KERNELS:
        got = getattr(rolling, name)(w, flat, varying)
        assert np.isfinite(got[~const]).all(), name


def test_correlation_stays_within_minus_one_and_one():
    rng = np.random.default_rng(6)
    a = rng.normal(size=3000) * 1e3 + 1e5
    b = 3.0 * a + 7.0  # exactly collinear up to rounding
    c = -a
    for other, sign in ((b, 1.0), (c, -1.0)):
        got = rolling.correlation(10, a, other)
        assert (np.abs(got) <= 1.0).all()
        np.testing.assert_allclose(got, sign, rtol=1e-12)


# ---------------------------------------------------------------- extreme scales


def corrcoef_windows(a, b, w):
    return np.array([np.corrcoef(x, y)[0, 1] for x, y in zip(windows(a, w), windows(b, w))])


@pytest.mark.parametrize(
    'scale_a, scale_b',
    [(1e-150, 1e-150), (1e-100, 1e-100), (1.0, 1.0), (1e80, 1e80), (1e150, 1e150), (1e150, 1e20)],
)
def test_correlation_does_not_depend_on_the_scale_of_the_series(scale_a, scale_b):
    # the product of the two variances overflows or underflows at every scale
    # here but 1
    rng = np.random.default_rng(15)
    a, b = make_pair('noise', 60, rng)
    a, b = a * scale_a, b * scale_b
    for w in (5, 20):
        got = rolling.correlation(w, a, b)
        np.testing.assert_allclose(got, corrcoef_windows(a, b, w), rtol=1e-12, atol=1e-14)


def test_correlation_of_outliers_near_1e150_beside_values_near_1e12():
    rng = np.random.default_rng(16)
    a, b = rng.uniform(1e12, 3e12, size=(2, 30))
    a[[8, 20]] = [1.2e150, 0.7e150]
    b[[10, 21]] = [0.9e150, 1.5e150]
    got = rolling.correlation(4, a, b)
    np.testing.assert_allclose(got, corrcoef_windows(a, b, 4), rtol=1e-12, atol=1e-14)
    # windows holding one outlier of each on different days: -1 / (w - 1)
    np.testing.assert_allclose(got[[7, 8, 18, 19, 20]], -1 / 3, rtol=1e-12)


# ---------------------------------------------------------------- inputs


@pytest.mark.parametrize('name', KERNELS)
def test_read_only_and_strided_inputs_are_read_not_written(name):
    rng = np.random.default_rng(7)
    base_a, base_b = rng.normal(size=80), rng.normal(size=160)
    a, b = base_a[::2], base_b[::-4]
    a.flags.writeable = False
    before_a, before_b = base_a.copy(), base_b.copy()
    got = getattr(rolling, name)(5, a, b)
    np.testing.assert_array_equal(base_a, before_a)
    np.testing.assert_array_equal(base_b, before_b)
    np.testing.assert_array_equal(got, getattr(rolling, name)(5, a.copy(), b.copy()))


@pytest.mark.parametrize('name', KERNELS)
def test_integer_and_boolean_series_are_taken_as_numbers(name):
    a = np.array([3, 1, 4, 1, 5, 9, 2, 6, 5, 3], dtype=np.int64)
    b = a % 3 == 0
    got = getattr(rolling, name)(4, a, b)
    assert got.dtype == np.float64
    assert_matches(name, a.astype(np.float64), b.astype(np.float64), 4, got)


@pytest.mark.parametrize('name', KERNELS)
def test_series_shorter_than_the_window_gives_an_empty_result(name):
    got = getattr(rolling, name)(5, np.array([1.0, 2.0]), np.array([3.0, 1.0]))
    assert got.shape == (0,)
