"""bin_ranked_2d and bin_weight."""

import lib_reference as ref
import numpy as np
import pytest

from corvel.analysis import _lib

nan, inf = np.nan, np.inf
DTYPES = [np.float64, np.float32]


def ranks(c, dtype=np.float64):
    return np.arange(1, c + 1, dtype=dtype)[None, :]


# ------------------------------------------------------------------ bin_ranked_2d


@pytest.mark.parametrize(
    'c, q, sizes',
    [
        (10, 5, [2, 2, 2, 2, 2]),
        (10, 3, [4, 3, 3]),
        (11, 3, [4, 3, 4]),
        (12, 5, [3, 2, 2, 2, 3]),
        (13, 5, [3, 2, 3, 2, 3]),
        (14, 5, [3, 3, 2, 3, 3]),
        (101, 5, [21, 20, 20, 20, 20]),
        (104, 5, [21, 21, 20, 21, 21]),
        (3, 5, [1, 0, 1, 0, 1]),
        (2, 5, [1, 0, 0, 0, 1]),
        (1, 5, [1, 0, 0, 0, 0]),
        (7, 1, [7]),
    ],
)
@pytest.mark.parametrize('dtype', DTYPES)
def test_bin_sizes_of_ranks(c, q, sizes, dtype):
    got = _lib.bin_ranked_2d(ranks(c, dtype), q)
    assert got.dtype == dtype
    assert not np.isnan(got).any()
    np.testing.assert_array_equal(np.bincount(got[0].astype(int), minlength=q), sizes)
    # ranks are binned in order: bins never decrease with the rank
    assert (np.diff(got[0]) >= 0).all()


@pytest.mark.parametrize('dtype', DTYPES)
@pytest.mark.parametrize(
    'row, q, expected',
    [
        (list(range(1, 11)), 5, [0, 0, 1, 1, 2, 2, 3, 3, 4, 4]),
        ([1, 2, 3], 5, [0, 2, 4]),
        ([nan, 3, 1, 2, nan], 2, [nan, 1, 0, 0, nan]),
        ([nan, nan], 3, [nan, nan]),
        # a value above the last point (rank 11 of 10 values, +inf) stays NaN
        ([1, 2, 3, 4, 5, 6, 7, 8, 9, 11], 5, [0, 0, 1, 1, 2, 2, 3, 3, 4, nan]),
        ([1, 2, 3, inf], 2, [0, 0, 1, nan]),
        # 0, negatives and -inf go to bin 0; 4.5 with points 4, 7, 10 to bin 1
        ([0, -3, -inf, 4.5, 5, 6, 7, 8, 9, 10], 3, [0, 0, 0, 1, 1, 1, 1, 2, 2, 2]),
    ],
)
def test_bin_ranked_rows(dtype, row, q, expected):
    a = np.array([row], dtype=dtype)
    np.testing.assert_array_equal(_lib.bin_ranked_2d(a, q), np.array([expected], dtype=dtype))


def test_float32_compares_points_in_single_precision():
    # c = 2**24 + 3 values and q = 1: the only point is c, which rounds up to
    # 2**24 + 4 as a float32, so the value 2**24 + 4 still lands in bin 0
    # (compared in double it would lie above the point and stay NaN).
    c = 2**24 + 3
    a = np.ones((1, c), dtype=np.float32)
    a[0, 0] = 2**24 + 4
    assert _lib.bin_ranked_2d(a, 1)[0, 0] == 0.0


def test_result_made_like_the_input():
    class Tagged(np.ndarray):
        pass

    a = np.asfortranarray(np.array([[1.0, 2.0], [2.0, 1.0], [nan, 1.0]]))
    got = _lib.bin_ranked_2d(a, 2)
    assert got.flags.f_contiguous and got is not a
    tagged = _lib.bin_ranked_2d(a.view(Tagged), 2)
    assert type(tagged) is Tagged
    np.testing.assert_array_equal(tagged, got)


@pytest.mark.parametrize('shape', [(0, 0), (0, 3), (4, 0)])
def test_bin_ranked_empty(shape):
    got = _lib.bin_ranked_2d(np.empty(shape), 5)
    assert got.shape == shape


def test_many_bins_need_no_table():
    # more bins than a row can fill: the points are evaluated, not tabulated
    a = np.array([[1.0, 2.0, 3.0, nan]])
    q = 2**31 - 1
    # c = 3: P(k) = 1 + floor(2 (k + 1) / q) reaches 2 at k + 1 = 2**30 and 3 at k = q - 1
    np.testing.assert_array_equal(_lib.bin_ranked_2d(a, q), [[0, 2**30 - 1, q - 1, nan]])
    np.testing.assert_array_equal(_lib.bin_ranked_2d(a, 1000), ref.bin_ranked_2d(a, 1000))


# --------------------------------------------------------------------- bin_weight


@pytest.mark.parametrize('dtype', DTYPES)
@pytest.mark.parametrize(
    'weight, bins, quantile, expected',
    [
        ([[1, 3, nan], [2, 0, 0]], [[0, 0, 1], [1, nan, 1]], 2, [[0.25, 0.75, 0], [1.0, 0, 0.0]]),
        # bin 1 totals 0: 0/0
        ([[0, 0, 5]], [[1, 1, 0]], 2, [[nan, nan, 1.0]]),
        ([[1, -1]], [[0, 0]], 1, [[inf, -inf]]),
        ([[nan, nan]], [[0, 1]], 2, [[0, 0]]),
        ([[1, 2]], [[nan, nan]], 2, [[0, 0]]),
        ([[4, 1, 3]], [[2, 0, 2]], 3, [[4 / 7, 1.0, 3 / 7]]),
        # fractional bins truncate: 1.5 -> 1, -0.5 -> 0
        ([[1, 1, 2]], [[1.5, -0.5, 1.0]], 2, [[1 / 3, 1.0, 2 / 3]]),
    ],
)
def test_bin_weight_rows(dtype, weight, bins, quantile, expected):
    w, b = np.array(weight, dtype=dtype), np.array(bins, dtype=dtype)
    got = _lib.bin_weight(w, b, quantile)
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, np.array(expected, dtype=dtype))


def test_bin_weight_shape_follows_bins():
    w = np.ones((4, 5))
    b = np.zeros((3, 2))
    got = _lib.bin_weight(w, b, 1)
    np.testing.assert_array_equal(got, np.full((3, 2), 0.5))
    assert _lib.bin_weight(np.ones((0, 2)), np.ones((0, 2)), 2).shape == (0, 2)


@pytest.mark.parametrize('dtype', DTYPES)
def test_binning_layouts_read_in_place(dtype):
    rng = np.random.default_rng(5)
    r = rng.permuted(np.tile(np.arange(1.0, 10.0), (6, 1)), axis=1).astype(dtype)
    r[rng.random(r.shape) < 0.2] = nan
    w = rng.random((6, 9)).astype(dtype)
    b_expected = _lib.bin_ranked_2d(np.ascontiguousarray(r), 4)
    w_expected = _lib.bin_weight(w, b_expected, 4)
    for name, view in ref.layouts(r):
        np.testing.assert_array_equal(_lib.bin_ranked_2d(view, 4), b_expected, err_msg=name)
    for name, view in ref.layouts(w):
        np.testing.assert_array_equal(
            _lib.bin_weight(view, b_expected, 4), w_expected, err_msg=name
        )
    for name, view in ref.layouts(b_expected):
        np.testing.assert_array_equal(_lib.bin_weight(w, view, 4), w_expected, err_msg=name)


@pytest.mark.parametrize('dtype', DTYPES)
def test_binning_matches_reference(dtype):
    rng = np.random.default_rng(21)
    for trial in range(40):
        rows, cols, q = rng.integers(0, 7), rng.integers(0, 15), int(rng.integers(1, 8))
        r = np.argsort(np.argsort(rng.random((rows, cols)), axis=1), axis=1) + 1.0
        r[rng.random(r.shape) < 0.3] = nan
        r = r.astype(dtype)
        bins = _lib.bin_ranked_2d(r, q)
        np.testing.assert_array_equal(bins, ref.bin_ranked_2d(r, q), err_msg=f'trial {trial}')
        w = rng.exponential(size=(rows, cols)).astype(dtype)
        w[rng.random(w.shape) < 0.2] = nan
        w[rng.random(w.shape) < 0.1] = 0
        np.testing.assert_array_equal(
            _lib.bin_weight(w, bins, q), ref.bin_weight(w, bins, q), err_msg=f'trial {trial}'
        )


def test_bin_weights_sum_to_one_per_row_and_bin():
    rng = np.random.default_rng(8)
    r = np.argsort(np.argsort(rng.random((20, 50)), axis=1), axis=1) + 1.0
    bins = _lib.bin_ranked_2d(r, 5)
    got = _lib.bin_weight(rng.random((20, 50)), bins, 5)
    for k in range(5):
        np.testing.assert_allclose(np.where(bins == k, got, 0).sum(axis=1), 1.0, rtol=1e-12)
