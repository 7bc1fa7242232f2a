"""winsorize_mad: row-wise clipping to median +- n * MAD."""

import array
import ctypes
import sys

import lib_reference as ref
import numpy as np
import pytest

from corvel.analysis import _lib

N = 4.449
nan, inf = np.nan, np.inf
DTYPES = [np.float64, np.float32]


@pytest.mark.parametrize('dtype', DTYPES)
@pytest.mark.parametrize(
    'row, n, expected',
    [
        # even count: median 2.5, MAD 1.0 (deviations 1.5, .5, .5, 97.5)
        ([1, 2, 3, 100], N, [1, 2, 3, 2.5 + N]),
        # median 12, MAD 2, both tails clipped; NaN stays
        (
            [nan, 10, 11, 12, 13, 14, 1000, -500],
            N,
            [nan, 10, 11, 12, 13, 14, 12 + 2 * N, 12 - 2 * N],
        ),
        # more than half equal: MAD 0, everything becomes the median
        ([1, 2, 2, 2, 50], N, [2, 2, 2, 2, 2]),
        ([nan, 7, nan], N, [nan, 7, nan]),
        ([nan, nan, nan], N, [nan, nan, nan]),
        # the two middle values are opposite infinities: median NaN
        ([-inf, inf, nan], N, [nan, nan, nan]),
        # n = 0: every value becomes the median ...
        ([1, 2, 3, 100], 0.0, [2.5, 2.5, 2.5, 2.5]),
        # ... unless the MAD is infinite (0 * inf is NaN: no clipping)
        ([-inf, -inf, 0, inf, inf], 0.0, [-inf, -inf, 0, inf, inf]),
        # NaN or infinite n leaves every value alone
        ([1, 2, 3, 100], nan, [1, 2, 3, 100]),
        ([1, 2, 3, 100], inf, [1, 2, 3, 100]),
        # negative n: lower (3.5) above upper (1.5); the lower test comes first
        ([1, 2, 3, 100], -1.0, [3.5, 3.5, 3.5, 1.5]),
        # an infinity is a value: it is clipped like any other outlier
        ([1, 2, 3, inf], 1.0, [1.5, 2, 3, 3.5]),
    ],
)
def test_hand_worked_rows(dtype, row, n, expected):
    a = np.array([row], dtype=dtype)
    before = a.copy()
    got = _lib.winsorize_mad(a, n)
    assert got.dtype == dtype and got.shape == a.shape
    np.testing.assert_array_equal(got, np.array([expected], dtype=dtype))
    np.testing.assert_array_equal(a, before)


def test_default_n_and_keywords():
    a = np.array([[1.0, 2.0, 3.0, 100.0]])
    np.testing.assert_array_equal(_lib.winsorize_mad(a), [[1, 2, 3, 2.5 + N]])
    np.testing.assert_array_equal(_lib.winsorize_mad(arr=a, n=N), _lib.winsorize_mad(a))
    assert _lib.winsorize_mad.__defaults__ == (4.449,)


def test_float32_rounds_deviations_and_bounds_only():
    # The median and bounds are doubles; only stored deviations and clipped
    # cells are rounded to float32. 0.1f widened is not 0.1.
    a = np.array([[0.1, 0.2, 0.3, 0.4, 50.0]], dtype=np.float32)
    got = _lib.winsorize_mad(a, 1.0)
    np.testing.assert_array_equal(got, ref.winsorize_mad(a, 1.0))
    med = float(np.float32(0.3))
    mad = float(np.float32(abs(float(np.float32(0.2)) - med)))
    assert got[0, 4] == np.float32(med + mad)


@pytest.mark.parametrize('shape', [(0, 0), (0, 4), (3, 0)])
@pytest.mark.parametrize('dtype', DTYPES)
def test_empty_arrays(shape, dtype):
    got = _lib.winsorize_mad(np.empty(shape, dtype=dtype))
    assert got.shape == shape and got.dtype == dtype


@pytest.mark.parametrize('dtype', DTYPES)
def test_layouts_read_in_place(dtype):
    rng = np.random.default_rng(3)
    a = rng.standard_t(2, size=(7, 9)).astype(dtype)
    a[rng.random(a.shape) < 0.2] = np.nan
    expected = _lib.winsorize_mad(np.ascontiguousarray(a), 2.0)
    for name, view in ref.layouts(a):
        got = _lib.winsorize_mad(view, 2.0)
        np.testing.assert_array_equal(got, expected, err_msg=name)
    np.testing.assert_array_equal(
        _lib.winsorize_mad(memoryview(np.ascontiguousarray(a)), 2.0), expected
    )


def test_result_follows_column_major_input():
    a = np.asfortranarray(np.arange(12.0).reshape(3, 4))
    assert _lib.winsorize_mad(a).flags.f_contiguous
    assert _lib.winsorize_mad(np.ascontiguousarray(a)).flags.c_contiguous


def test_non_numpy_buffers():
    flat = array.array('d', [1.0, 2.0, 3.0, 100.0, 5.0, 6.0])
    view = memoryview(flat).cast('B').cast('d', (2, 3))
    np.testing.assert_array_equal(
        _lib.winsorize_mad(view, 1.0), ref.winsorize_mad(np.array(view), 1.0)
    )
    # a read-only buffer is accepted too (the input is never written)
    frozen = memoryview(bytes(memoryview(flat).cast('B'))).cast('d', (3, 2))
    np.testing.assert_array_equal(
        _lib.winsorize_mad(frozen, 1.0), ref.winsorize_mad(np.array(frozen), 1.0)
    )


@pytest.mark.parametrize(
    'ctype, name, dtype',
    [(ctypes.c_double, 'double', np.float64), (ctypes.c_float, 'float', np.float32)],
)
def test_buffers_that_spell_out_their_byte_order(ctype, name, dtype):
    # ctypes exports '<d' / '>d': the machine's order spelled out is read like
    # 'd', the other order is refused and named
    little = sys.byteorder == 'little'
    native, swapped = (ctype.__ctype_le__, ctype.__ctype_be__)[:: 1 if little else -1]
    rows = [[1.0, 2.0, 3.0, 100.0], [5.0, 6.0, 7.0, 8.0]]

    def buffer(t):
        return (t * 4 * 2)(*[(t * 4)(*row) for row in rows])

    assert memoryview(buffer(native)).format == ('<' if little else '>') + ctype._type_
    np.testing.assert_array_equal(
        _lib.winsorize_mad(buffer(native), 1.0), ref.winsorize_mad(np.array(rows, dtype), 1.0)
    )
    order = 'big-endian' if little else 'little-endian'
    with pytest.raises(ValueError, match=rf"expected '{name}' but got '{name} \({order}\)'"):
        _lib.winsorize_mad(buffer(swapped), 1.0)


@pytest.mark.parametrize('dtype', DTYPES)
def test_matches_reference_on_random_rows(dtype):
    rng = np.random.default_rng(11)
    for trial in range(60):
        rows, cols = rng.integers(0, 6), rng.integers(0, 12)
        if trial % 3 == 0:  # many ties
            a = rng.integers(-3, 4, size=(rows, cols)).astype(dtype)
        else:
            a = (rng.standard_cauchy(size=(rows, cols)) * 10).astype(dtype)
        a[rng.random(a.shape) < 0.25] = np.nan
        a[rng.random(a.shape) < 0.05] = np.inf
        a[rng.random(a.shape) < 0.05] = -np.inf
        n = float(rng.choice([N, 1.0, 0.0, -1.5, 3.0]))
        np.testing.assert_array_equal(
            _lib.winsorize_mad(a, n), ref.winsorize_mad(a, n), err_msg=f'trial {trial}'
        )


def test_rows_of_equal_values_stay_fast_and_exact():
    # A selection that sends values equal to the pivot to one side would
    # take quadratic time here; this row finishes instantly when it is linear.
    a = np.full((2, 200_000), 3.0)
    a[1, ::2] = 1.0
    got = _lib.winsorize_mad(a)
    np.testing.assert_array_equal(got[0], 3.0)
    # row 1: half 1.0, half 3.0 -> median 2, MAD 1, nothing clipped
    np.testing.assert_array_equal(got[1], a[1])
