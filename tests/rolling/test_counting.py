"""count, ts_rank and product: hand-worked windows, then random series with
NaN, infinities, ties, zeros and constant stretches against numpy's window
matrix (a stable double sort for the ranks, np.prod for the products)."""

import numpy as np
import pytest

from corvel import rolling

from .conftest import INF, NAN, windows


def rank_oracle(x, w):
    r = windows(x, w)
    return r.argsort(axis=1, kind='stable').argsort(axis=1, kind='stable')[:, -1] / w


def awkward_series(rng, n, dtype=np.float64):
    """Ties, zeros, negative zeros, NaN, infinities and constant stretches."""
    x = rng.integers(-3, 4, size=n).astype(np.float64)
    x[rng.random(n) < 0.1] = NAN
    x[rng.random(n) < 0.03] = INF
    x[rng.random(n) < 0.03] = -INF
    x[rng.random(n) < 0.05] = -0.0
    start = n // 3
    x[start : start + 25] = 2.0
    x[start + 40 : start + 50] = NAN
    noisy = x + rng.normal(scale=0.01, size=n) * (rng.random(n) < 0.5)
    return noisy.astype(dtype)


# ---------------------------------------------------------------- hand-worked


@pytest.mark.parametrize(
    'kernel,x,w,expect',
    [
        ('count', [1.0, 0.0, NAN, 2.0], 2, [1, 1, 2]),
        ('count', [0, 0, 0], 3, [0]),
        ('count', [True, False, True, True], 2, [1, 1, 2]),
        ('count', [-0.0, INF, -INF, 0.0], 1, [0, 1, 1, 0]),
        ('ts_rank', [3.0, 1, 2], 3, [1 / 3]),
        ('ts_rank', [1.0, 2, 3], 3, [2 / 3]),
        ('ts_rank', [3.0, 2, 1], 3, [0.0]),
        ('ts_rank', [1.0, 2, NAN], 3, [2 / 3]),
        ('ts_rank', [1.0, NAN, 2], 3, [1 / 3]),
        ('ts_rank', [NAN, NAN, 2], 3, [0.0]),
        ('ts_rank', [NAN, 1, NAN], 3, [2 / 3]),
        ('ts_rank', [2.0, 2, 2, 2], 4, [3 / 4]),
        ('ts_rank', [5.0, NAN, 1, 7], 1, [0.0, 0.0, 0.0, 0.0]),
        ('product', [1.0, 2, 3, 4], 2, [2.0, 6.0, 12.0]),
        ('product', [1.0, NAN, 3, 4], 2, [NAN, NAN, 12.0]),
        ('product', [0.0, INF, 3, -2], 2, [NAN, INF, -6.0]),
        ('product', [1, 2, 3, 4], 2, [2, 6, 12]),
    ],
)
def test_hand_worked(kernel, x, w, expect):
    got = getattr(rolling, kernel)(np.array(x), w)
    np.testing.assert_array_equal(got, np.array(expect))


# ---------------------------------------------------------------- count


@pytest.mark.parametrize('dtype', [np.float64, np.float32, np.int8, np.int64, np.uint16, bool])
@pytest.mark.parametrize('w', [1, 2, 7, 40])
def test_count_matches_window_sums_of_truth(dtype, w):
    rng = np.random.default_rng(w)
    x = awkward_series(rng, 200)
    if np.dtype(dtype).kind != 'f':
        x = np.nan_to_num(x, nan=1, posinf=3, neginf=-3)
        x = np.abs(x) if np.dtype(dtype).kind == 'u' else x
    x = x.astype(dtype)
    got = rolling.count(x, w)
    expect = np.sum(windows(x.astype(bool), w), axis=1)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, expect)


# ---------------------------------------------------------------- ts_rank


@pytest.mark.parametrize('w', [1, 2, 5, 20, 128, 129, 150])
def test_ts_rank_is_a_stable_rank_with_nan_last(w):
    rng = np.random.default_rng(100 + w)
    x = awkward_series(rng, 400)
    got = rolling.ts_rank(x, w)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, rank_oracle(x, w))


@pytest.mark.parametrize('dtype', [np.int64, np.int16, np.uint8, bool, np.float32])
@pytest.mark.parametrize('w', [4, 140])
def test_ts_rank_of_other_dtypes(dtype, w):
    rng = np.random.default_rng(7)
    x = rng.integers(0, 5, size=300).astype(dtype)
    got = rolling.ts_rank(x, w)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, rank_oracle(x, w))


def test_ts_rank_compares_large_integers_exactly():
    # Distinct as int64, equal once converted to float64.
    big = 2**60
    x = np.array([big + 1, big, big + 2, big + 1], dtype=np.int64)
    np.testing.assert_array_equal(rolling.ts_rank(x, 4), [0.5])
    np.testing.assert_array_equal(
        rolling.ts_rank(np.tile(x, 50), 150), rank_oracle(np.tile(x, 50), 150)
    )


# ---------------------------------------------------------------- product


@pytest.mark.parametrize('w', [1, 2, 3, 7, 16, 60])
def test_product_matches_window_products(w):
    rng = np.random.default_rng(200 + w)
    x = awkward_series(rng, 300)
    x[np.abs(x) > 1.5] *= 0.5  # keep long products in range
    x = np.where(np.isfinite(x), x + 1.0, x)
    got = rolling.product(x, w)
    with np.errstate(all='ignore'):
        expect = np.prod(windows(x, w), axis=1)
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, expect, rtol=1e-13, atol=0)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(expect))


@pytest.mark.parametrize(
    'dtype,expect_dtype',
    [
        (np.int64, np.int64),
        (np.int32, np.int64),
        (np.int8, np.int64),
        (bool, np.int64),
        (np.uint32, np.uint64),
        (np.float32, np.float32),
    ],
)
def test_product_dtypes_and_integer_wraparound(dtype, expect_dtype):
    rng = np.random.default_rng(3)
    lo = 0 if np.dtype(dtype).kind in 'ub' else -100
    x = rng.integers(lo, 100, size=200).astype(dtype)
    # w = 25 overflows 64 bits: integer products wrap the same way as numpy's
    for w in (1, 3, 25) if expect_dtype != np.float32 else (1, 3, 8):
        got = rolling.product(x, w)
        expect = np.prod(windows(x, w), axis=1)
        assert got.dtype == expect.dtype == expect_dtype
        if expect_dtype == np.float32:
            np.testing.assert_allclose(got, expect, rtol=1e-5)
        else:
            np.testing.assert_array_equal(got, expect)
