"""calc_quantile_returns, calc_quantile_weighted_returns and
calc_quantile_turnovers: flat results, bin after bin."""

import lib_reference as ref
import numpy as np
import pytest

from corvel.analysis import _lib

nan, inf = np.nan, np.inf
DTYPES = [np.float64, np.float32]

# Two instruments, A gains 25 % a day, B loses 25 %.
BINS = [[nan, nan], [0, 1], [1, 0]]
VALUES = [[1.0, 1.0], [1.25, 0.75], [1.5625, 0.5625]]

# Three instruments A, B, D with weights within their bins.
W_BINS = [[nan, nan, nan], [0, 0, 1], [1, 0, 0]]
W_WEIGHTS = [[0, 0, 0], [0.75, 0.25, 1.0], [1.0, 0.5, 0.5]]
W_VALUES = [[1.0, 1.0, 1.0], [1.5, 0.5, 1.0], [1.5, 0.75, 1.25]]

T_BINS = [[nan, nan, nan], [0, 1, nan], [1, 1, 0], [1, 0, 0]]


def arr(x, dtype):
    return np.array(x, dtype=dtype)


# ------------------------------------------------------------- equal weights


@pytest.mark.parametrize('dtype', DTYPES)
@pytest.mark.parametrize(
    'bins, values, q, period, expected',
    [
        (BINS, VALUES, 2, 1, [0, 0.25, -0.25, 0, -0.25, 0.25]),
        # row 2 averages phase 0 (held since row 0) and phase 1 (formed on row 1)
        (BINS, VALUES, 2, 2, [0, 0.25, 0, 0, -0.25, 0]),
        # period beyond the rows: each phase holds its first portfolio to the end
        (BINS, VALUES, 2, 7, [0, 0.25, 0, 0, -0.25, 0]),
        (W_BINS, W_VALUES, 2, 1, [0, 0, 0.375, 0, 0, 0]),
        # row 0 of the bins is never read
        ([[7, -9], [0, 1], [1, 0]], VALUES, 2, 1, [0, 0.25, -0.25, 0, -0.25, 0.25]),
        # a missing net value on row 1 drops B on row 1 and from the holding formed there
        (BINS, [[1.0, 1.0], [1.25, nan], [1.5625, 0.5625]], 2, 1, [0, 0.25, 0, 0, 0, 0.25]),
        # fractional bins truncate: 1.5 -> 1, -0.5 -> 0
        ([[nan, nan], [-0.5, 1.5], [1.9, 0.2]], VALUES, 2, 1, [0, 0.25, -0.25, 0, -0.25, 0.25]),
        # no members anywhere: zeros
        ([[nan, nan], [nan, nan], [nan, nan]], VALUES, 3, 2, [0] * 9),
    ],
)
def test_quantile_returns_hand_worked(dtype, bins, values, q, period, expected):
    b, v = arr(bins, dtype), arr(values, dtype)
    got = _lib.calc_quantile_returns(b, v, q, period)
    assert got.dtype == dtype and got.shape == (q * b.shape[0],)
    np.testing.assert_allclose(
        got,
        arr(expected, dtype),
        rtol=1e-6 if dtype == np.float32 else 1e-15,
        atol=1e-7 if dtype == np.float32 else 1e-16,
    )
    np.testing.assert_array_equal(got, ref.calc_quantile_returns(b, v, q, period))


def test_growth_since_the_last_row_with_a_value_when_the_previous_row_has_none():
    # period 3, one instrument: on row 2 its net value is missing, so row 3
    # compares with row 1, the last row of the holding with a value (against
    # the rebalancing row 0 the growth of row 1 would be counted twice).
    b = np.array([[nan], [0.0], [0.0], [0.0]])
    v = np.array([[1.0], [2.0], [nan], [3.0]])
    got = _lib.calc_quantile_returns(b, v, 1, 3)
    # phase 0: row 1 -> 2/1 - 1 = 1, row 2 none, row 3 -> 3/2 - 1 = 0.5
    # phase 1 (formed on row 1): row 2 none, row 3 -> 3/2 - 1 = 0.5
    # phase 2 (formed on row 2, whose net value is missing): nothing
    np.testing.assert_array_equal(got, [0, 1.0, 0, (0.5 + 0.5) / 2])


@pytest.mark.parametrize('dtype', DTYPES)
@pytest.mark.parametrize('weighted', [False, True])
def test_a_row_without_a_value_does_not_count_the_growth_before_it_twice(dtype, weighted):
    # One instrument growing 10 % a day, its net value missing on row 2,
    # period 3: row 3 grows by 1.331 / 1.1 - 1 = 0.21 in both phases that
    # hold it, so the returns compound to the instrument's 33.1 %.
    b = np.array([[nan], [0.0], [0.0], [0.0]], dtype=dtype)
    v = np.array([[1.0], [1.1], [nan], [1.331]], dtype=dtype)
    if weighted:
        got = _lib.calc_quantile_weighted_returns(b, v, np.ones_like(b), 1, 3)
    else:
        got = _lib.calc_quantile_returns(b, v, 1, 3)
    tol = dict(rtol=1e-6) if dtype == np.float32 else dict(rtol=1e-14)
    np.testing.assert_allclose(got, [0, 0.1, 0, 0.21], **tol)
    np.testing.assert_allclose(np.prod(1 + got.astype(np.float64)), 1.331, **tol)


@pytest.mark.parametrize('order', [slice(None), slice(None, None, -1)])
@pytest.mark.parametrize('weighted', [False, True])
def test_nan_ratio_leaves_the_bin_without_a_value_in_any_column_order(order, weighted):
    # 0/0 for one instrument (net value 0 on both rows): bin 0 has no value on
    # row 1 wherever that instrument stands; bin 1 is untouched.
    b = np.array([[nan, nan, nan, nan], [0.0, 0.0, 0.0, 1.0]])[:, order]
    v = np.array([[0.0, 1.0, 1.0, 1.0], [0.0, 2.0, 4.0, 3.0]])[:, order]
    w = np.array([[0.0] * 4, [0.25, 0.25, 0.5, 1.0]])[:, order]
    with np.errstate(all='ignore'):
        if weighted:
            got = _lib.calc_quantile_weighted_returns(b, v, w, 2, 1)
            np.testing.assert_array_equal(got, ref.calc_quantile_weighted_returns(b, v, w, 2, 1))
        else:
            got = _lib.calc_quantile_returns(b, v, 2, 1)
            np.testing.assert_array_equal(got, ref.calc_quantile_returns(b, v, 2, 1))
    np.testing.assert_array_equal(got, [0, 0, 0, 2.0])


@pytest.mark.parametrize('shape', [(0, 2), (1, 2), (3, 0)])
@pytest.mark.parametrize('kernel', ['calc_quantile_returns', 'calc_quantile_weighted_returns'])
def test_returns_degenerate_shapes(shape, kernel):
    b = np.zeros(shape)
    args = (b, np.ones(shape)) + ((np.ones(shape),) if 'weighted' in kernel else ())
    got = getattr(_lib, kernel)(*args, 3, 2)
    np.testing.assert_array_equal(got, np.zeros(3 * shape[0]))


# ------------------------------------------------------------------ weighted


@pytest.mark.parametrize('dtype', DTYPES)
@pytest.mark.parametrize(
    'values, period, expected',
    [
        (W_VALUES, 1, [0, 0.25, 0.375, 0, 0, 0]),
        # B's net value missing on row 1: no renormalising of the others
        ([[1.0, 1.0, 1.0], [1.5, nan, 1.0], [1.5, 0.75, 1.25]], 1, [0, 0.125, -0.375, 0, 0, 0]),
        (W_VALUES, 2, [0, 0.25, 0.2125, 0, 0, 0.125]),
    ],
)
def test_weighted_returns_hand_worked(dtype, values, period, expected):
    b, v, w = arr(W_BINS, dtype), arr(values, dtype), arr(W_WEIGHTS, dtype)
    got = _lib.calc_quantile_weighted_returns(b, v, w, 2, period)
    assert got.dtype == dtype
    np.testing.assert_allclose(
        got,
        arr(expected, dtype),
        rtol=1e-6 if dtype == np.float32 else 1e-14,
        atol=1e-7 if dtype == np.float32 else 1e-15,
    )
    np.testing.assert_array_equal(got, ref.calc_quantile_weighted_returns(b, v, w, 2, period))


def test_weighted_bins_with_missing_weights_have_no_value():
    # all weights of bin 0 NaN (their index weights summed to 0): no value, 0
    b = np.array([[nan, nan], [0.0, 1.0]])
    w = np.array([[0.0, 0.0], [nan, 1.0]])
    v = np.array([[1.0, 1.0], [2.0, 3.0]])
    np.testing.assert_array_equal(_lib.calc_quantile_weighted_returns(b, v, w, 2, 1), [0, 0, 0, 2])


# ----------------------------------------------------------------- turnovers


@pytest.mark.parametrize('dtype', DTYPES)
@pytest.mark.parametrize(
    'bins, q, period, expected',
    [
        (T_BINS, 2, 1, [nan, 0, 1.0, 0.5, nan, 0, 0.5, 0.0]),
        (T_BINS, 2, 2, [nan, 0, 0, 0.5, nan, 0, 0, 0.5]),
        # period beyond the rows after start: zeros from start on
        (T_BINS, 2, 3, [nan, 0, 0, 0, nan, 0, 0, 0]),
        # values on row 0 only: row 0 is never examined, so all NaN
        ([[0, 1], [nan, nan], [nan, nan]], 2, 1, [nan] * 6),
        # rows 0 and 1 both hold values: start is 1, row 0 stays NaN
        ([[0, 1], [0, 1], [0, 0]], 2, 1, [nan, 0, 0.5, nan, 0, nan]),
        # 1.5 after 1.0 is counted in bin 1 and as changed
        ([[nan], [1.0], [1.5]], 2, 1, [nan, 0, nan, nan, 0, 1.0]),
        # a bin that loses its members is NaN again
        ([[nan, nan], [0, 1], [1, 1], [1, 1]], 2, 1, [nan, 0, nan, nan, nan, 0, 0.5, 0]),
        (
            [[nan, nan, nan], [0, 0, 1], [0, 0, 1], [1, 0, 1]],
            2,
            1,
            [nan, 0, 0.0, 0.0, nan, 0, 0.0, 0.5],
        ),
    ],
)
def test_turnovers_hand_worked(dtype, bins, q, period, expected):
    b = arr(bins, dtype)
    got = _lib.calc_quantile_turnovers(b, q, period)
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, arr(expected, dtype))
    np.testing.assert_array_equal(got, ref.calc_quantile_turnovers(b, q, period))


def test_turnovers_degenerate_shapes():
    assert _lib.calc_quantile_turnovers(np.zeros((0, 3)), 4, 1).shape == (0,)
    np.testing.assert_array_equal(_lib.calc_quantile_turnovers(np.zeros((3, 0)), 2, 1), [nan] * 6)


def test_turnover_float32_rounds_the_double_quotient_once():
    # row 4 against row 1: one of two members changed, 1 / (3 * 2) in double
    b = np.array([[nan, nan], [0, nan], [nan, nan], [nan, nan], [0, 0]], dtype=np.float32)
    got = _lib.calc_quantile_turnovers(b, 1, 3)
    assert got.dtype == np.float32 and got[4] == np.float32(1 / 6)


# ------------------------------------------------------ layouts and references


def _random_inputs(rng, dtype, rows, cols, q):
    r = np.argsort(np.argsort(rng.random((rows, cols)), axis=1), axis=1) + 1.0
    r[rng.random(r.shape) < 0.25] = nan
    bins = ref.bin_ranked_2d(r.astype(dtype), q)
    bins[rng.random(bins.shape) < 0.05] = 0.5  # a few fractional bins
    values = np.cumprod(1 + rng.normal(0, 0.03, (rows, cols)), axis=0).astype(dtype)
    values[rng.random(values.shape) < 0.1] = nan
    values[rng.random(values.shape) < 0.03] = 0.0  # 0/0 ratios and infinities
    weight = rng.random((rows, cols)).astype(dtype)
    weight[rng.random(weight.shape) < 0.05] = nan
    return bins, values, weight


@pytest.mark.parametrize('dtype', DTYPES)
def test_match_reference_on_random_arrays(dtype):
    rng = np.random.default_rng(17)
    for trial in range(30):
        rows, cols = int(rng.integers(0, 9)), int(rng.integers(0, 7))
        q, period = int(rng.integers(1, 5)), int(rng.integers(1, 6))
        bins, values, weight = _random_inputs(rng, dtype, rows, cols, q)
        msg = f'trial {trial}: {rows}x{cols} q={q} period={period}'
        np.testing.assert_array_equal(
            _lib.calc_quantile_returns(bins, values, q, period),
            ref.calc_quantile_returns(bins, values, q, period),
            err_msg=msg,
        )
        np.testing.assert_array_equal(
            _lib.calc_quantile_weighted_returns(bins, values, weight, q, period),
            ref.calc_quantile_weighted_returns(bins, values, weight, q, period),
            err_msg=msg,
        )
        np.testing.assert_array_equal(
            _lib.calc_quantile_turnovers(bins, q, period),
            ref.calc_quantile_turnovers(bins, q, period),
            err_msg=msg,
        )


@pytest.mark.parametrize('dtype', DTYPES)
def test_layouts_read_in_place(dtype):
    rng = np.random.default_rng(4)
    bins, values, weight = _random_inputs(rng, dtype, 9, 6, 3)
    expected = (
        _lib.calc_quantile_returns(bins, values, 3, 2),
        _lib.calc_quantile_weighted_returns(bins, values, weight, 3, 2),
        _lib.calc_quantile_turnovers(bins, 3, 2),
    )
    for (name, b), (_, v), (_, w) in zip(
        ref.layouts(bins), ref.layouts(values), ref.layouts(weight)
    ):
        np.testing.assert_array_equal(
            _lib.calc_quantile_returns(b, v, 3, 2), expected[0], err_msg=name
        )
        np.testing.assert_array_equal(
            _lib.calc_quantile_weighted_returns(b, v, w, 3, 2), expected[1], err_msg=name
        )
        np.testing.assert_array_equal(
            _lib.calc_quantile_turnovers(b, 3, 2), expected[2], err_msg=name
        )
    # larger net value and weight arrays are read on the bins' rows and columns
    big_v = np.pad(values, ((0, 2), (0, 3)), constant_values=5.0)
    big_w = np.pad(weight, ((0, 1), (0, 1)), constant_values=5.0)
    np.testing.assert_array_equal(_lib.calc_quantile_returns(bins, big_v, 3, 2), expected[0])
    np.testing.assert_array_equal(
        _lib.calc_quantile_weighted_returns(bins, big_v, big_w, 3, 2), expected[1]
    )


def test_inputs_unchanged_and_results_new():
    rng = np.random.default_rng(9)
    bins, values, weight = _random_inputs(rng, np.float64, 6, 5, 2)
    copies = [bins.copy(), values.copy(), weight.copy()]
    a = _lib.calc_quantile_weighted_returns(bins, values, weight, 2, 2)
    b = _lib.calc_quantile_weighted_returns(bins, values, weight, 2, 2)
    assert a is not b
    np.testing.assert_array_equal(a, b)
    for before, after in zip(copies, [bins, values, weight]):
        np.testing.assert_array_equal(before, after)
