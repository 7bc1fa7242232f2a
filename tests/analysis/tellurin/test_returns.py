"""Returns on the grid, date conversions and the capping of infinite values."""

import datetime

import numpy as np
import pandas as pd
import pytest

from corvel.analysis.tellurin import (
    _filter_inf_inplace,
    date2int,
    date2str,
    load_returns,
    load_returns_v2,
)
from corvel.exception import CorvelUserException

GRID = pd.DatetimeIndex(['2024-01-02', '2024-01-03', '2024-01-04'])


class Prices:
    """A facade answering with fixed closes (and their daily changes)."""

    def __init__(self, close):
        self.close = close
        self.calls = []

    def get_close_price(self, ids, start, end):
        self.calls.append((list(ids), start, end))
        return self.close

    def get_price_change_rate(self, ids, start, end):
        self.calls.append((list(ids), start, end))
        return self.close.pct_change().iloc[1:]


@pytest.mark.parametrize(
    'value, text, number',
    [
        (datetime.date(2020, 1, 5), '2020-01-05', 20200105),
        (datetime.datetime(2020, 1, 5, 9, 30), '2020-01-05', 20200105),
        (pd.Timestamp('2020-01-05 09:30'), '2020-01-05', 20200105),
    ],
)
def test_dates_convert(value, text, number):
    assert date2str(value) == text
    assert date2int(value) == number and type(date2int(value)) is int


@pytest.mark.parametrize('value', ['2020-01-05', None, np.datetime64('2020-01-05'), 20200105])
def test_other_values_pass_through(value):
    assert date2str(value) is value
    assert date2int(value) is value


@pytest.mark.parametrize('shift, expected', [(-1, [0.1, 0.1, 0.0]), (0, [np.nan, 0.1, 0.1])])
def test_grid_returns(shift, expected):
    src = Prices(pd.DataFrame({'A': [10.0, 11.0, 12.1]}, index=GRID))
    got = load_returns_v2(['A'], '2024-01-01', '2024-01-04', GRID, shift=shift, data_source=src)
    np.testing.assert_allclose(got['A'].to_numpy(), expected, rtol=1e-12)
    assert list(got.index) == list(GRID)


def test_prices_between_grid_dates_are_skipped_and_a_single_id_is_a_list():
    days = pd.bdate_range('2024-01-02', periods=5)
    src = Prices(pd.DataFrame({'A': [10.0, 50.0, 11.0, 60.0, 12.1]}, index=days))
    got = load_returns_v2('A', days[0], days[-1], days[::2], data_source=src)
    np.testing.assert_allclose(got['A'].to_numpy(), [0.1, 0.1, 0.0], rtol=1e-12)
    assert src.calls[0][0] == ['A']


def test_a_grid_date_without_prices_gives_missing_returns():
    src = Prices(pd.DataFrame({'A': [10.0, 11.0, 12.1]}, index=GRID))
    grid = GRID.insert(1, pd.Timestamp('2024-01-02 12:00'))
    got = load_returns_v2(['A'], GRID[0], GRID[-1], grid, data_source=src)
    assert np.isnan(got['A'].iloc[0]) and np.isnan(got['A'].iloc[1])
    assert got['A'].iloc[2] == pytest.approx(0.1)


@pytest.mark.parametrize(
    'close',
    [
        pd.DataFrame({'A': [10.0, 11.0]}, index=GRID[:2]),
        pd.DataFrame(),
    ],
)
def test_prices_ending_before_the_end_date_are_an_error(close):
    src = Prices(close)
    with pytest.raises(CorvelUserException) as err:
        load_returns_v2(['A'], '2024-01-01', '2024-01-04', GRID, data_source=src)
    assert str(err.value) == 'daily return @ 2024-01-04 is missing!'


def test_period_returns():
    days = pd.bdate_range('2024-01-01', periods=6)
    src = Prices(pd.DataFrame({'A': [10.0, 11.0, 12.1, 13.31, 14.641, 16.1051]}, index=days))
    got = load_returns(src, ['A'], days[1], days[-1], 2)
    np.testing.assert_allclose(got['A'].to_numpy()[:-1], [0.21, 0.21], rtol=1e-12)
    assert np.isnan(got['A'].iloc[-1])
    with pytest.raises(CorvelUserException, match='daily return @ 2024-01-09 is missing!'):
        load_returns(src, ['A'], days[1], '2024-01-09', 1)


def test_infinities_are_capped_in_place():
    df = pd.DataFrame({'a': [1.0, np.inf], 'b': [-np.inf, 5.0], 'c': [np.nan, 3.0]})
    assert _filter_inf_inplace(df) is None
    assert df.to_dict('list') == {
        'a': [1.0, 5.0],
        'b': [1.0, 5.0],
        'c': [pytest.approx(np.nan, nan_ok=True), 3.0],
    }


def test_frame_without_finite_values_loses_its_infinities():
    df = pd.DataFrame({'a': [np.inf, np.nan], 'b': [-np.inf, np.inf]})
    _filter_inf_inplace(df)
    assert df.isna().all().all()


def test_frame_without_infinities_is_untouched():
    df = pd.DataFrame({'a': [1.0, np.nan]})
    before = df.copy()
    _filter_inf_inplace(df)
    pd.testing.assert_frame_equal(df, before)
