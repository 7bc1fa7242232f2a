"""The pipeline's steps read a factor frame of numbers in any dtype (numpy's
floats and integers of any width, nullable and Arrow-backed numbers, objects
holding numbers; missing values as NaN) as the same float64 frame would be
read, and refuse any other frame with its dtype named."""

import numpy as np
import pandas as pd
import pytest

from corvel.analysis.sorvane import (
    FactorReturnAnalysis,
    ICAnalysis,
    Neutralization,
    Normalization,
    QuantileReturnAnalysis,
    Winzorization,
)

from .conftest import frame

nan = np.nan

# whole numbers and halves: exact in every dtype below
FACTOR = [
    [3.0, 1.0, nan, 7.0, 2.0, 5.0],
    [0.5, 4.0, 4.0, -2.0, 6.0, 1.0],
    [2.0, nan, 8.0, 1.0, -3.0, 0.0],
    [5.0, 2.0, 3.0, 9.0, 1.0, 4.0],
    [1.0, 7.0, 2.0, 2.0, 30.0, -6.0],
    [6.0, 3.0, 1.0, 0.5, 2.0, 8.0],
]


def returns():
    rng = np.random.default_rng(3)
    return frame(rng.normal(scale=0.01, size=(6, 6)))


def analysed(step, attribute):
    def run(f):
        step.step_name = 'x'
        return getattr(step.analysis(f, returns(), [1], ascending=False, market='cn'), attribute)

    return run


STEPS = [
    pytest.param(lambda f: Winzorization('mad').process(f), id='winsorize-mad'),
    pytest.param(lambda f: Winzorization('std').process(f), id='winsorize-std'),
    pytest.param(lambda f: Winzorization('percentile').process(f), id='winsorize-percentile'),
    pytest.param(lambda f: Normalization().process(f), id='normalize'),
    pytest.param(
        lambda f: Neutralization(industry=None, style_factors=[]).process(f), id='neutralize'
    ),
    pytest.param(analysed(QuantileReturnAnalysis(quantile=2), 'quantile_detail'), id='quantile'),
    pytest.param(analysed(ICAnalysis(), 'ic'), id='ic'),
    pytest.param(analysed(FactorReturnAnalysis(), 'factor_returns'), id='factor-return'),
]

DTYPES = ['float16', 'longdouble', 'Float64', 'Int64', 'double[pyarrow]', 'object']


def factor_in(dtype):
    f = frame(FACTOR)
    if dtype == 'object':
        return f.astype(object).where(f.notna(), None)
    if dtype == 'Int64':
        return (f * 2).astype('Int64')
    return f.astype(dtype)


@pytest.mark.parametrize('step', STEPS)
@pytest.mark.parametrize('dtype', DTYPES)
def test_steps_read_numbers_of_any_dtype(step, dtype):
    f = factor_in(dtype)
    before = f.copy()
    reference = f.astype('float64') if dtype != 'object' else frame(FACTOR)
    if dtype in ('Float64', 'Int64', 'double[pyarrow]'):
        reference = f.to_numpy(dtype='float64', na_value=nan)
        reference = pd.DataFrame(reference, index=f.index, columns=f.columns)
    expected = step(reference)
    got = step(f)
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    assert got.notna().to_numpy().any()
    pd.testing.assert_frame_equal(f, before)


@pytest.mark.parametrize(
    'column, named',
    [
        (pd.Series(list('abcdef')).astype(object), 'object'),
        (pd.Series(pd.date_range('2024-01-02', periods=6)), 'datetime64'),
    ],
)
@pytest.mark.parametrize('step', STEPS)
def test_steps_refuse_frames_without_numbers(step, column, named):
    f = frame(FACTOR)
    f[f.columns[2]] = column.to_numpy(dtype=column.dtype)
    f[f.columns[2]] = f[f.columns[2]].astype(column.dtype)
    # (each step names its own parameter: factor_data, or df for process)
    with pytest.raises(TypeError, match=r'(factor_data|df) must hold numbers, got dtype ' + named):
        step(f)
