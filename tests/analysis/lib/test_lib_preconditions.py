"""Preconditions are checked before any work: a violation is a ValueError
naming the argument, never a read or write outside an array."""

import numpy as np
import pytest

from corvel.analysis import _lib

nan, inf = np.nan, np.inf


def bins3(first_row=(nan, nan), middle=(0, 1), last=(1, 0)):
    return np.array([first_row, middle, last], dtype=np.float64)


ONES = np.ones((3, 2))

REFUSED = [
    # bin counts and periods
    ('bin_ranked_2d', (ONES, 0), "'q' must be at least 1, got 0"),
    ('bin_ranked_2d', (np.full((2, 2), nan), -1), "'q' must be at least 1, got -1"),
    ('calc_quantile_turnovers', (bins3(), 0, 1), "'q' must be at least 1"),
    ('calc_quantile_turnovers', (bins3(), 2, 0), "'period' must be at least 1, got 0"),
    ('calc_quantile_turnovers', (bins3(), 2, -2), "'period' must be at least 1, got -2"),
    ('calc_quantile_returns', (bins3(), ONES, 0, 1), "'q' must be at least 1"),
    ('calc_quantile_returns', (bins3(), ONES, 2, 0), "'period' must be at least 1"),
    ('calc_quantile_weighted_returns', (bins3(), ONES, ONES, 2, -1), "'period' must be at least 1"),
    ('bin_weight', (ONES, bins3(), 0), "'quantile' must be at least 1"),
    # arrays smaller than the bins
    (
        'calc_quantile_returns',
        (bins3(), np.ones((2, 2)), 2, 1),
        "'returns_arr' must have at least the shape of 'bins_arr'",
    ),
    ('calc_quantile_returns', (bins3(), np.ones((3, 1)), 2, 1), "'returns_arr' must have at least"),
    (
        'calc_quantile_weighted_returns',
        (bins3(), ONES, np.ones((3, 1)), 2, 1),
        "'weight_arr' must have at least",
    ),
    ('bin_weight', (np.ones((2, 2)), bins3(middle=(0, 0)), 2), "'weight_arr' must have at least"),
    # bin values used as indices
    (
        'calc_quantile_returns',
        (bins3(middle=(0, 2)), ONES, 2, 1),
        r"'bins_arr' holds 2\.0 at row 1, column 1: bins must lie in 0\.\.1 \(q=2\)",
    ),
    (
        'calc_quantile_returns',
        (bins3(last=(-1, 0)), ONES, 2, 1),
        "'bins_arr' holds -1.0 at row 2, column 0",
    ),
    ('calc_quantile_returns', (bins3(last=(inf, 0)), ONES, 2, 1), "'bins_arr' holds inf"),
    (
        'calc_quantile_weighted_returns',
        (bins3(last=(0, 9.5)), ONES, ONES, 2, 5),
        "'bins_arr' holds 9.5",
    ),
    (
        'calc_quantile_turnovers',
        (bins3(last=(0, 2)), 2, 1),
        "'bins_arr' holds 2.0 at row 2, column 1",
    ),
    ('calc_quantile_turnovers', (bins3(last=(-inf, 0)), 2, 1), "'bins_arr' holds -inf"),
    (
        'bin_weight',
        (ONES, bins3(first_row=(0, 3)), 2),
        r"'bins_arr' holds 3\.0 at row 0, column 1: bins must lie in 0\.\.1 \(quantile=2\)",
    ),
]


@pytest.mark.parametrize(
    'name, args, message', REFUSED, ids=[f'{r[0]}-{i}' for i, r in enumerate(REFUSED)]
)
@pytest.mark.parametrize('dtype', [np.float64, np.float32])
def test_refused(name, args, message, dtype):
    args = tuple(a.astype(dtype) if isinstance(a, np.ndarray) else a for a in args)
    with pytest.raises(ValueError, match=message) as info:
        getattr(_lib, name)(*args)
    assert str(info.value).startswith(f'{name}() argument ')


def test_checks_come_before_any_work_even_on_empty_arrays():
    with pytest.raises(ValueError, match="'q'"):
        _lib.calc_quantile_turnovers(np.empty((0, 0)), 0, 1)
    with pytest.raises(ValueError, match="'period'"):
        _lib.calc_quantile_returns(np.empty((0, 3)), np.empty((0, 3)), 1, 0)


@pytest.mark.parametrize(
    'name, args, expected',
    [
        # row 0 of the bins is never used by the return kernels
        ('calc_quantile_returns', (bins3(first_row=(7, -3)), ONES, 2, 1), [0, 0, 0, 0, 0, 0]),
        # turnover rows before start + period are never used as indices
        ('calc_quantile_turnovers', (bins3(middle=(0, 9)), 2, 2), [nan, 0, 0, nan, 0, 0]),
        # a bin whose weight is missing is never used
        ('bin_weight', (np.array([[nan, 1.0]]), np.array([[5.0, 0.0]]), 1), [[0, 1.0]]),
    ],
)
def test_unused_cells_are_not_checked(name, args, expected):
    np.testing.assert_array_equal(getattr(_lib, name)(*args), expected)
