"""Winsorising and standardising steps."""

import numpy as np
import pandas as pd
import pytest

from corvel.analysis import sorvane
from corvel.analysis.sorvane import Normalization, Winzorization

from .conftest import frame


def test_method_checked_at_construction():
    with pytest.raises(ValueError) as info:
        Winzorization(method='foo')
    assert str(info.value) == 'method: expect one of {}, got foo'.format(
        sorvane.VALID_WINSORIZE_METHODS
    )
    assert Winzorization('none').method == 'none'
    assert Winzorization(method='std').method == 'std'
    assert Winzorization().method == 'mad'


@pytest.mark.parametrize(
    'method, row, expected',
    [
        ('none', [1, 2, np.nan, 4, 100], [1, 2, np.nan, 4, 100]),
        ('mad', [1, 2, 3, 4, 100], [1, 2, 3, 4, 7.449]),
        ('mad', [np.nan, 2, 3, 4, 100], [np.nan, 2, 3, 4, 3.5 + 4.449 * 1.0]),
        ('std', [0] * 19 + [100], [0] * 19 + [5 + 3 * np.std([0] * 19 + [100], ddof=1)]),
        ('percentile', list(range(41)), [1] + list(range(1, 40)) + [39]),
    ],
)
def test_winsorising_rows(method, row, expected):
    df = frame([row, [np.nan] * (len(row) - 1) + [5.0]])
    before = df.copy()
    got = Winzorization(method).process(df)
    assert got is not df
    pd.testing.assert_frame_equal(df, before)
    assert list(got.index) == list(df.index) and list(got.columns) == list(df.columns)
    np.testing.assert_allclose(got.iloc[0].to_numpy(), expected, rtol=1e-12)
    np.testing.assert_array_equal(got.iloc[1].to_numpy(), df.iloc[1].to_numpy())


def test_std_method_goes_row_by_row(monkeypatch):
    calls = []

    def clip(series):
        calls.append(series.name)
        return series * 0

    monkeypatch.setitem(sorvane.WINSORIZE_METHODS, 'std', clip)
    df = frame(np.ones((3, 4)))
    got = Winzorization('std').process(df)
    assert calls == list(df.index)
    assert (got == 0).all().all()


@pytest.mark.parametrize(
    'row, expected',
    [
        ([1, 2, 3], [-1, 0, 1]),
        ([1, np.nan, 3], [-(0.5**0.5), np.nan, 0.5**0.5]),
        ([np.nan, 5, np.nan], [np.nan, np.nan, np.nan]),
        ([2, 2, 2], [np.nan, np.nan, np.nan]),
        ([0.1, 0.1, 0.1], [np.nan, np.nan, np.nan]),
        ([np.nan] * 3, [np.nan] * 3),
    ],
)
def test_normalization_rows(row, expected):
    df = frame([row])
    before = df.copy()
    got = Normalization().process(df)
    np.testing.assert_allclose(got.iloc[0].to_numpy(), expected, rtol=1e-14, atol=1e-15)
    pd.testing.assert_frame_equal(df, before)
    assert got.index.equals(df.index) and got.columns.equals(df.columns)


def test_normalization_matches_numpy_on_random_rows(random_frames):
    f, _ = random_frames
    v = f.to_numpy()
    with np.errstate(all='ignore'):
        expected = (v - np.nanmean(v, axis=1, keepdims=True)) / np.nanstd(
            v, axis=1, ddof=1, keepdims=True
        )
    np.testing.assert_allclose(Normalization().process(f).to_numpy(), expected, rtol=1e-12)


def test_normalization_of_subnormal_rows_and_float32_stays():
    # squared deviations that would underflow are taken near 1: no finite
    # deviation over a zero deviation (which would give an infinity, then 0)
    np.testing.assert_allclose(
        Normalization().process(frame([[0.0, 1e-320]])).iloc[0], [-(0.5**0.5), 0.5**0.5]
    )
    row = frame([[1.0, 2.0, 3.0]]).astype('float32')
    got = Normalization().process(row)
    assert got.dtypes.unique().tolist() == [np.dtype('float32')]
    np.testing.assert_allclose(got.iloc[0], [-1, 0, 1], rtol=1e-6)
