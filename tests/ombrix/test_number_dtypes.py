"""Frames of numbers in any dtype: every row operator reads them as float64
(narrower floats widened, long double rounded, missing values NaN) and gives
what it gives for the same numbers as float64; quantile refuses anything else
with its dtype named (it used to cut such rows, and float16 or long double
ones, into NaN)."""

import numpy as np
import pandas as pd
import pytest

from corvel import ombrix as om

nan = np.nan

VALUES = [
    [0.5, 2.0, nan, -1.25, 3.0, 0.5],
    [4.0, -2.0, 1.0, 0.25, nan, 8.0],
    [1.0, 1.0, 2.0, 3.0, 5.0, 8.0],
]


def reference():
    return pd.DataFrame(VALUES, columns=list('abcdef'), index=pd.RangeIndex(3))


def in_dtype(dtype):
    ref = reference()
    if dtype == 'object':
        # missing as None and as pandas.NA
        out = ref.astype(object).where(ref.notna(), None)
        out.iloc[1, 4] = pd.NA
        return out
    if dtype == 'mixed':
        # one column of each kind beside float64 columns
        out = ref.copy()
        out['a'] = ref['a'].astype('float16')
        out['b'] = ref['b'].astype('Float64')
        out['c'] = ref['c'].astype('double[pyarrow]')
        out['d'] = ref['d'].astype(object)
        return out
    return ref.astype(dtype)


# numpy's floats of other widths, then what pandas holds beside numpy's dtypes
DTYPES = ['float16', 'float32', 'longdouble']
DTYPES += ['Float64', 'Float32', 'double[pyarrow]', 'object', 'mixed']
# integer frames hold whole numbers: their reference is their own values as float64
INT_DTYPES = ['int8', 'uint16', 'int64', 'Int64', 'int32[pyarrow]']

OPERATORS = [
    pytest.param(lambda df: om.rank(df), id='rank'),
    pytest.param(lambda df: om.rank(df, method='dense', ascending=False), id='rank-dense'),
    pytest.param(om.zscore, id='zscore'),
    pytest.param(om.demean, id='demean'),
    pytest.param(lambda df: om.scale(df, to=2), id='scale'),
    pytest.param(lambda df: om.quantile(df, bins=2), id='quantile'),
    pytest.param(lambda df: om.quantile(df, bins=3, ascending=False), id='quantile-desc'),
    pytest.param(lambda df: om.top(df, threshold=2), id='top'),
    pytest.param(lambda df: om.bottom(df, threshold=50, pct=True), id='bottom'),
]


@pytest.mark.parametrize('operator', OPERATORS)
@pytest.mark.parametrize('dtype', DTYPES)
def test_numbers_of_any_dtype_give_the_float64_answer(operator, dtype):
    df = in_dtype(dtype)
    before = df.copy()
    expected = operator(reference())
    result = operator(df)
    pd.testing.assert_frame_equal(result, expected, check_exact=True)
    assert result.notna().any(axis=1).all()
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize('operator', OPERATORS)
@pytest.mark.parametrize('dtype', INT_DTYPES)
def test_integer_frames_give_the_answer_of_their_values(operator, dtype):
    whole = pd.DataFrame([[3, 1, 2, 7], [0, 5, 5, 1]], columns=list('abcd'))
    pd.testing.assert_frame_equal(
        operator(whole.astype(dtype)), operator(whole.astype('float64')), check_exact=True
    )


@pytest.mark.parametrize(
    'column, dtype_named',
    [
        (pd.Series(['x', 'y', 'z']).astype(object), 'object'),
        (pd.array(['x', 'y', 'z'], dtype='string'), 'string'),
        (pd.to_datetime(['2024-01-02', '2024-01-03', '2024-01-04']), 'datetime64'),
        (np.array([1 + 1j, 2, 3]), 'complex128'),
        (pd.Categorical([1.0, 2.0, 3.0]), 'category'),
    ],
)
def test_quantile_refuses_what_holds_no_numbers(column, dtype_named):
    df = pd.DataFrame({'a': [1.0, 2.0, 3.0], 'b': [2.0, 1.0, 3.0], 'c': column})
    df['c'] = df['c'].astype(getattr(column, 'dtype', df['c'].dtype))
    with pytest.raises(TypeError, match=dtype_named):
        om.quantile(df, bins=2)


FITS = [
    pytest.param(lambda y, x: om.regression(y, x), id='regression'),
    pytest.param(lambda y, x: om.regression(y, x, add_const=False), id='regression-no-const'),
    pytest.param(lambda y, x: om.symmetric_orth(y, x), id='symmetric-orth'),
]


@pytest.mark.parametrize('fit', FITS)
@pytest.mark.parametrize('dtype', DTYPES)
def test_fits_read_numbers_of_any_dtype(fit, dtype):
    x = pd.DataFrame(np.arange(18.0).reshape(3, 6) % 5, columns=list('abcdef'))
    expected = fit(reference(), x)
    pd.testing.assert_frame_equal(fit(in_dtype(dtype), x), expected, check_exact=True)
