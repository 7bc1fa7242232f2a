"""The correlation function of the IC breakdowns and the frequency helpers."""

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from corvel.analysis.sorvane import _get_datetime_freq, _get_ic_func, _is_date_frequency_index


def test_correlation_uses_complete_pairs_only(monkeypatch):
    seen = []

    def fake(x, y):
        seen.append((list(x), list(y)))
        return (0.5, 0.25)

    monkeypatch.setattr(stats, 'pearsonr', fake)
    ic = _get_ic_func()
    assert ic(np.array([1, 2, np.nan]), np.array([np.nan, 3, 4])) == (0, 0)
    assert seen == []
    assert ic(np.array([1.0, 2, 3]), np.array([3.0, np.nan, 4])) == (0.5, 0.25)
    assert seen == [([1.0, 3.0], [3.0, 4.0])]


def test_correlation_kind_is_fixed_when_built():
    fs, rs = np.array([1.0, 2, 3, 4]), np.array([10.0, 20, 30, 45])
    assert _get_ic_func(rank_ic=True)(fs, rs)[0] == pytest.approx(1.0)
    pearson = _get_ic_func()(fs, rs)
    assert pearson[0] < 1
    assert pearson[0] == pytest.approx(stats.pearsonr(fs, rs)[0])
    assert pearson[1] == pytest.approx(stats.pearsonr(fs, rs)[1])


@pytest.mark.parametrize(
    'stamps, expected',
    [
        (['2024-01-02', '2024-01-03'], '1d'),
        (['2024-01-02 09:31', '2024-01-02 09:32', '2024-01-02 09:33'], '1m'),
        (['2024-01-02 09:31:03', '2024-01-02 09:31:06'], 'tick'),
        ([], '1d'),
    ],
)
def test_datetime_frequency(stamps, expected):
    assert _get_datetime_freq(pd.DatetimeIndex(stamps)) == expected


@pytest.mark.parametrize(
    'stamps', [['2024-01-02 15:00', '2024-01-03 15:00'], ['2024-01-02 10:00', '2024-01-02 11:00']]
)
def test_unclassifiable_index(stamps):
    index = pd.DatetimeIndex(stamps)
    with pytest.raises(ValueError, match=r'^Unknown datetime index: '):
        _get_datetime_freq(index)
    with pytest.raises(ValueError, match=r'^Unknown datetime index: '):
        _is_date_frequency_index(index)


def test_date_frequency_index():
    assert _is_date_frequency_index(pd.DatetimeIndex(['2024-01-02'])) is True
    assert _is_date_frequency_index(pd.DatetimeIndex(['2024-01-02 09:31'])) is False
