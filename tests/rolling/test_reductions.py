"""ma, sum, std, var, avedev, ts_min, ts_max, ts_argmax and ts_argmin:
hand-worked windows, numpy's window matrix on random series with NaN,
infinities, ties and constant stretches, exact rational arithmetic on series
with a large offset, result dtypes for integer and boolean series, and long
series where a running method would drift."""

import math
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from numpy.lib.stride_tricks import sliding_window_view

from corvel import rolling

from .conftest import INF, NAN, kernels

FLOAT_KERNELS = kernels('sums', 'spread')
ORDER_KERNELS = kernels('extremes')


def numpy_oracle(name, x, w):
    r = sliding_window_view(np.asarray(x), w)
    with np.errstate(all='ignore'):
        if name == 'avedev':
            return np.abs(r - r.mean(axis=1)[:, None]).mean(axis=1)
        if name in ('ts_argmax', 'ts_argmin'):
            return getattr(r, name[3:])(axis=-1).astype(float)
        return getattr(r, {'ma': 'mean', 'ts_min': 'min', 'ts_max': 'max'}.get(name, name))(axis=1)


def exact_oracle(name, x, w):
    """The statistic of every window in rational arithmetic, rounded once."""
    out = []
    for j in range(len(x) - w + 1):
        win = [Fraction(float(v)) for v in x[j : j + w]]
        mean = sum(win) / w
        if name == 'sum':
            out.append(float(sum(win)))
        elif name == 'ma':
            out.append(float(mean))
        elif name == 'avedev':
            out.append(float(sum(abs(v - mean) for v in win) / w))
        else:
            var = sum((v - mean) ** 2 for v in win) / w
            out.append(float(var) if name == 'var' else math.sqrt(var))
    return np.array(out)


def awkward_series(rng, n):
    """Ties, NaN, infinities and a constant stretch."""
    x = np.round(rng.normal(size=n) * 3) / 2
    x[rng.random(n) < 0.08] = NAN
    x[rng.random(n) < 0.02] = INF
    x[rng.random(n) < 0.02] = -INF
    x[n // 2 : n // 2 + 30] = 1.5
    return x


# ---------------------------------------------------------------- hand-worked


@pytest.mark.parametrize(
    'kernel,x,w,expect',
    [
        ('ts_max', [1.0, 3, 3, 2], 3, [3.0, 3.0]),
        ('ts_argmax', [1.0, 3, 3, 2], 3, [1.0, 0.0]),
        ('ts_argmin', [1.0, 3, 3, 2], 3, [0.0, 2.0]),
        ('ma', [1.0, NAN, 3, 4], 2, [NAN, NAN, 3.5]),
        ('ts_argmax', [1.0, NAN, 3, 4], 2, [1.0, 0.0, 1.0]),
        ('ts_argmin', [1.0, NAN, 3, 4], 2, [1.0, 0.0, 0.0]),
        ('ts_argmax', [NAN, 5.0, NAN, 1.0], 3, [0.0, 1.0]),
        ('var', [1.0, 2, 3, 4], 4, [1.25]),
        ('std', [1.0, 2, 3, 4], 4, [math.sqrt(1.25)]),
        ('avedev', [1.0, 2, 3, 4], 4, [1.0]),
        ('sum', [1.0, INF, 2.0, -INF], 2, [INF, INF, -INF]),
        ('sum', [INF, -INF, 1.0], 2, [NAN, -INF]),
        ('ts_min', [2.0, -INF, 1.0], 2, [-INF, -INF]),
        ('var', [1.0, INF, 2.0, 2.0], 2, [NAN, NAN, 0.0]),
        ('std', [0.1] * 5, 3, [0.0] * 3),
        ('avedev', [0.1] * 5, 3, [0.0] * 3),
    ],
)
def test_hand_worked(kernel, x, w, expect):
    np.testing.assert_array_equal(getattr(rolling, kernel)(np.array(x), w), np.array(expect))


@pytest.mark.parametrize('kernel', FLOAT_KERNELS + ORDER_KERNELS)
def test_window_of_one(kernel):
    x = np.array([3, -1, 4, 1, 5], dtype=np.int32)
    got = getattr(rolling, kernel)(x, 1)
    expect = {
        'ma': x.astype(np.float64),
        'sum': x.astype(np.int64),
        'ts_min': x,
        'ts_max': x,
    }.get(kernel, np.zeros(5))
    assert got.dtype == expect.dtype
    np.testing.assert_array_equal(got, expect)


@pytest.mark.parametrize('kernel', FLOAT_KERNELS + ORDER_KERNELS)
def test_window_as_long_as_the_series_and_longer(kernel):
    x = np.array([2.0, 7.0, 1.0, 8.0])
    func = getattr(rolling, kernel)
    np.testing.assert_allclose(func(x, 4), numpy_oracle(kernel, x, 4), rtol=1e-15)
    assert func(x, 5).shape == (0,)


def test_boolean_series():
    b = np.array([False, True, True, False, False, False])
    sums = rolling.sum(b, 3)
    assert sums.dtype == np.int64 and sums.tolist() == [2, 2, 1, 0]
    np.testing.assert_array_equal(rolling.ma(b, 3), [2 / 3, 2 / 3, 1 / 3, 0.0])
    highs = rolling.ts_max(b, 3)
    assert highs.dtype == bool and highs.tolist() == [True, True, True, False]
    assert rolling.ts_min(b, 2).tolist() == [False, True, False, False, False]
    np.testing.assert_array_equal(rolling.ts_argmax(b, 3), [1.0, 0.0, 0.0, 0.0])


# ---------------------------------------------------------------- random series


@pytest.mark.parametrize('kernel', FLOAT_KERNELS + ORDER_KERNELS)
@pytest.mark.parametrize('w', [2, 5, 20, 60])
def test_against_window_matrix(kernel, w):
    rng = np.random.default_rng(w)
    x = awkward_series(rng, 500)
    got = getattr(rolling, kernel)(x, w)
    expect = numpy_oracle(kernel, x, w)
    assert got.dtype == np.float64
    if kernel in ORDER_KERNELS:
        np.testing.assert_array_equal(got, expect)
    else:
        np.testing.assert_allclose(got, expect, rtol=1e-12, atol=1e-12)
        np.testing.assert_array_equal(np.isnan(got), np.isnan(expect))


@pytest.mark.parametrize(
    'kernel,method',
    [
        ('ma', 'mean'),
        ('sum', 'sum'),
        ('std', 'std'),
        ('var', 'var'),
        ('ts_min', 'min'),
        ('ts_max', 'max'),
    ],
)
def test_against_pandas_rolling(kernel, method):
    rng = np.random.default_rng(21)
    x = 50.0 + rng.normal(size=600).cumsum()
    x[rng.random(600) < 0.03] = NAN
    for w in (3, 30, 250):
        roll = pd.Series(x).rolling(w)
        expect = (
            getattr(roll, method)(ddof=0) if kernel in ('std', 'var') else getattr(roll, method)()
        ).to_numpy()[w - 1 :]
        if kernel in ('std', 'var') and int(pd.__version__.split('.')[0]) < 3:
            # pandas 2's running variance drifts to ~1e-8 relative: each
            # window's two-pass value stands in for it
            windows = np.lib.stride_tricks.sliding_window_view(x, w)
            expect = getattr(windows, method)(axis=1)
        np.testing.assert_allclose(getattr(rolling, kernel)(x, w), expect, rtol=1e-9)


@pytest.mark.parametrize('kernel', FLOAT_KERNELS)
@pytest.mark.parametrize('offset,scale', [(1e6, 1e-3), (1e6, 1.0), (-3e4, 1e-2), (0.0, 1e-8)])
def test_exact_on_large_offsets(kernel, offset, scale):
    rng = np.random.default_rng(int(scale * 1e9) % 1000)
    x = offset + scale * rng.normal(size=220)
    x[100:125] = offset + scale  # a constant stretch
    for w in (3, 20, 60):
        got = getattr(rolling, kernel)(x, w)
        np.testing.assert_allclose(got, exact_oracle(kernel, x, w), rtol=1e-12, atol=0)


def one_sign_series(case, n=2600):
    """Series whose values keep one sign over long stretches, as prices do:
    random walks, their negatives, values crossing a power of two, values
    too wide apart to be subtracted exactly, and a trend over three orders
    of magnitude; a few NaN
    cut each into stretches."""
    rng = np.random.default_rng(len(case))
    if case == 'walk':
        x = 10.0 * np.exp(np.cumsum(rng.normal(scale=0.02, size=n)))
    elif case == 'negative walk':
        x = -40.0 * np.exp(np.cumsum(rng.normal(scale=0.03, size=n)))
    elif case == 'across a power of two':
        x = rng.uniform(1.0001, 2.9, size=n)  # differences close to 2, exponents 0 and 1
    elif case == 'too wide':
        # 3.75 - (1 + 2^-52) needs 54 bits: such blocks cannot slide by differences
        x = rng.uniform(1.0, 4.0, size=n)
        x[::7] = 1.0 + 2.0**-52
        x[3::7] = 3.75
    else:  # 'trend'
        x = np.geomspace(1.0, 1000.0, n) * (1.0 + 0.01 * rng.normal(size=n))
    x[rng.choice(n, 4, replace=False)] = NAN
    return x


@pytest.mark.parametrize(
    'case', ['walk', 'negative walk', 'across a power of two', 'too wide', 'trend']
)
@pytest.mark.parametrize('w', [2, 5, 60, 250])
def test_sums_of_one_sign_series_are_exact(case, w):
    # Every window of finite values sums exactly, rounded once (the mean: that
    # sum times 1 / w), however the sliding sums are kept.
    x = one_sign_series(case)
    sums = np.array([math.fsum(r) for r in sliding_window_view(x, w)])
    np.testing.assert_array_equal(rolling.sum(x, w), sums)
    np.testing.assert_array_equal(rolling.ma(x, w), sums * (1.0 / w))


def short_window_series(case, n=600):
    rng = np.random.default_rng(len(case) + 100)
    if case == 'walk':
        return 10.0 * np.exp(np.cumsum(rng.normal(scale=0.02, size=n)))
    if case == 'offset':  # mean / spread ~ 1e9
        return 1e6 + 1e-3 * rng.normal(size=n)
    if case == 'mixed signs':
        return rng.standard_t(3, size=n) * np.where(rng.random(n) < 0.5, 1e-3, 1e3)
    if case == 'huge':  # squares near the range where they overflow
        return 1e153 * rng.uniform(-1.0, 1.0, size=n)
    # 'tiny': variances near the range where squares underflow
    return 1e-140 * (1.0 + rng.normal(size=n))


@pytest.mark.parametrize('case', ['walk', 'offset', 'mixed signs', 'huge', 'tiny'])
@pytest.mark.parametrize('kernel', ['var', 'std'])
def test_short_windows_against_exact_arithmetic(case, kernel):
    # Windows of 2 to 7 values; a constant stretch gives exactly 0.
    x = short_window_series(case)
    x[300:320] = x[300]
    func = getattr(rolling, kernel)
    for w in range(2, 8):
        got = func(x, w)
        np.testing.assert_allclose(got, exact_oracle(kernel, x, w), rtol=1e-14, atol=0)
        assert (got[300 : 321 - w] == 0.0).all()


@pytest.mark.parametrize('kernel', ['ma', 'var', 'avedev'])
def test_no_drift_on_long_series(kernel):
    # Regime changes of many orders of magnitude: a running sum that only adds
    # and removes would carry the large values' rounding into the small ones.
    rng = np.random.default_rng(11)
    parts = [
        1e9 + rng.normal(size=1000),
        1e-3 * rng.normal(size=1000),
        rng.normal(size=1000) * 1e6,
        5.0 + 1e-6 * rng.normal(size=1000),
    ]
    x = np.concatenate(parts)
    got = getattr(rolling, kernel)(x, 50)
    tail = len(parts[-1]) - 49
    np.testing.assert_allclose(
        got[-tail:], exact_oracle(kernel, x[-len(parts[-1]) :], 50), rtol=1e-12, atol=0
    )
    np.testing.assert_allclose(
        got[1000 : 1000 + 951], exact_oracle(kernel, x[1000:2000], 50), rtol=1e-12, atol=0
    )


@pytest.mark.parametrize('kernel', FLOAT_KERNELS)
@pytest.mark.parametrize('spike', [1e15, 1e150])
def test_windows_after_an_outlier(kernel, spike):
    # Small values once huge ones have passed through the window: the rounding
    # left by the outliers must not stay in the running sums.
    rng = np.random.default_rng(2)
    x = 1e-3 * rng.normal(size=240)
    x[50], x[51], x[120] = spike, -spike / 3, 0.7 * spike
    for w in (7, 60):
        np.testing.assert_allclose(
            getattr(rolling, kernel)(x, w), exact_oracle(kernel, x, w), rtol=1e-12, atol=0
        )


@pytest.mark.parametrize('kernel', FLOAT_KERNELS)
def test_windows_after_an_overflowing_sum(kernel):
    # Two finite values whose sum overflows: once they have left, the windows
    # are ordinary again and must not stay infinite.
    rng = np.random.default_rng(6)
    x = 1e-3 * rng.normal(size=80)
    x[10] = x[11] = 1.5e308
    for w in (3, 20):
        got = getattr(rolling, kernel)(x, w)
        np.testing.assert_allclose(got[12:], exact_oracle(kernel, x[12:], w), rtol=1e-12, atol=0)


@pytest.mark.parametrize('w', [3, 30])
def test_extremes_of_monotone_and_repeated_series(w):
    # Worst cases for a monotonic deque: every value evicts all others, or none.
    for x in (np.arange(200.0), np.arange(200.0)[::-1].copy(), np.tile([1.0, 1.0, 0.0], 70)):
        for kernel in ORDER_KERNELS:
            np.testing.assert_array_equal(
                getattr(rolling, kernel)(x, w), numpy_oracle(kernel, x, w)
            )


# ---------------------------------------------------------------- dtypes


@pytest.mark.parametrize(
    'dtype', [np.int8, np.int32, np.int64, np.uint8, np.uint64, bool, np.float32]
)
@pytest.mark.parametrize('kernel', FLOAT_KERNELS + ORDER_KERNELS)
def test_result_dtypes_follow_numpy(dtype, kernel):
    rng = np.random.default_rng(5)
    lo = 0 if np.dtype(dtype).kind in 'ub' else -50
    x = rng.integers(lo, 50, size=120).astype(dtype)
    got = getattr(rolling, kernel)(x, 7)
    expect = numpy_oracle(kernel, x, 7)
    if kernel in ('ma', 'std', 'var', 'avedev', 'ts_argmax', 'ts_argmin'):
        # float results are float64 whatever the series' type
        assert got.dtype == np.float64
        np.testing.assert_allclose(got, expect.astype(np.float64), rtol=1e-6)
    elif np.dtype(dtype) == np.float32:
        assert got.dtype == expect.dtype == np.float32
        np.testing.assert_allclose(got, expect, rtol=1e-6)
    else:
        assert got.dtype == expect.dtype
        np.testing.assert_array_equal(got, expect)


def test_integer_extremes_and_sums_stay_exact():
    big = 2**62
    x = np.array([big + 3, big + 1, big + 2, -big, big - 1], dtype=np.int64)
    assert rolling.ts_max(x, 2).tolist() == [big + 3, big + 2, big + 2, big - 1]
    assert rolling.ts_argmin(x, 3).tolist() == [1.0, 2.0, 1.0]
    assert rolling.sum(x, 2).tolist() == np.sum(sliding_window_view(x, 2), axis=1).tolist()


# ---------------------------------------------------------------- inputs


@pytest.mark.parametrize('kernel', FLOAT_KERNELS + ORDER_KERNELS)
def test_strided_read_only_and_series_inputs(kernel):
    rng = np.random.default_rng(9)
    base = awkward_series(rng, 400)
    view = base[::2]
    view.flags.writeable = False
    before = base.copy()
    func = getattr(rolling, kernel)
    expect = func(np.ascontiguousarray(view), 10)
    np.testing.assert_array_equal(func(view, 10), expect)
    series = pd.Series(view, index=pd.date_range('2020-01-01', periods=len(view)))
    got = func(series, 10)
    assert type(got) is np.ndarray
    np.testing.assert_array_equal(got, expect)
    np.testing.assert_array_equal(base, before)


@pytest.mark.parametrize('kernel', FLOAT_KERNELS + ORDER_KERNELS)
@pytest.mark.parametrize('layout', ['big-endian', 'unaligned', 'float32', 'two-dimensional'])
def test_float_series_in_other_layouts(kernel, layout):
    # Float series that are not aligned native float64 vectors take the
    # general reading and give the values of their float64 copy.
    x = awkward_series(np.random.default_rng(4), 300)
    func = getattr(rolling, kernel)
    if layout == 'big-endian':
        given = x.astype('>f8')
    elif layout == 'unaligned':
        raw = np.zeros(x.nbytes + 1, dtype=np.uint8)
        given = np.frombuffer(raw.data, dtype=np.float64, count=len(x), offset=1)
        given[...] = x
        assert not given.flags.aligned
    elif layout == 'float32':
        given = x.astype(np.float32)
        x = given.astype(np.float64)
    else:
        with pytest.raises(ValueError, match='one-dimensional'):
            func(x.reshape(20, 15), 10)
        return
    got = func(given, 10)
    expect = func(x, 10)
    if layout == 'float32' and kernel in ('sum', 'ts_min', 'ts_max'):
        assert got.dtype == np.float32  # these keep the series' own dtype
        expect = expect.astype(np.float32)
    np.testing.assert_array_equal(got, expect)
