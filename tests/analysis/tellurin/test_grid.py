"""The rebalancing grid: every n-th trading day, or the n-th (from the start
or the end) trading day of each week or month."""

import pandas as pd
import pytest
from tellurin_market import CAL, Client, stock_table

import corvel.analysis.tellurin as tellurin
from corvel.analysis.tellurin import adjust_index_by_frequency
from corvel.exception import InvalidArgument


@pytest.fixture
def client(monkeypatch):
    c = Client(CAL, stock_table([]))
    monkeypatch.setattr(tellurin, 'brisol', c)
    return c


def dates(*texts):
    return list(pd.to_datetime(list(texts)))


def by_period(index, interval, freq, calendar):
    """Plain pandas: the chosen day of each period of the index."""
    if interval < 0:
        period = index[-1].to_period(freq)
        extra = calendar[(calendar >= period.start_time) & (calendar <= period.end_time)]
        index = index.append(extra).unique().sort_values()
    out = []
    for _, days in pd.Series(index, index=index).groupby(index.to_period(freq)):
        if len(days) >= abs(interval):
            out.append(days.iloc[interval - 1 if interval > 0 else interval])
    return [d for d in out if d <= CAL[-1]]


@pytest.mark.parametrize('interval', [1, 3, 7])
def test_daily_takes_every_nth_day_from_the_first(interval):
    got = adjust_index_by_frequency(CAL, interval, 'D')
    assert list(got) == list(CAL[::interval])


@pytest.mark.parametrize('interval', [0, -1])
def test_daily_interval_below_one_is_refused(interval):
    with pytest.raises(InvalidArgument) as err:
        adjust_index_by_frequency(CAL, interval, 'D')
    assert str(err.value) == 'expect interval >= 1 for D frequency, got {}.'.format(interval)


@pytest.mark.parametrize(
    'freq, interval, limit',
    [
        ('W', 0, 5),
        ('W', 6, 5),
        ('W', -6, 5),
        ('M', 0, 22),
        ('M', 23, 22),
        ('M', -23, 22),
        ('W', 2**63, 5),
        ('M', -(2**64), 22),
    ],
)
def test_period_position_outside_the_limit_is_refused(client, freq, interval, limit):
    with pytest.raises(InvalidArgument) as err:
        adjust_index_by_frequency(CAL, interval, freq)
    assert str(err.value) == 'expect 1 <= abs(interval) <= {} for {} frequency.'.format(limit, freq)


@pytest.mark.parametrize(
    'freq, interval, message',
    [
        (
            'D',
            2**63,
            'interval out of range: expect 1 <= interval <= 9223372036854775807 for D frequency, '
            'got 9223372036854775808.',
        ),
        ('D', 2.0, 'expect interval to be an integer, got 2.0.'),
        ('W', '1', "expect interval to be an integer, got '1'."),
    ],
)
def test_interval_that_is_no_64_bit_integer_is_refused(client, freq, interval, message):
    with pytest.raises(InvalidArgument) as err:
        adjust_index_by_frequency(CAL, interval, freq)
    assert str(err.value) == message


def test_daily_interval_beyond_the_calendar_picks_the_first_day():
    assert list(adjust_index_by_frequency(CAL, 2**63 - 1, 'D')) == [CAL[0]]


def test_unknown_frequency_is_refused():
    with pytest.raises(InvalidArgument, match='frequency only support D/W/M'):
        adjust_index_by_frequency(CAL, 1, 'Q')


@pytest.mark.parametrize(
    'freq, interval, expected',
    [
        ('M', 1, dates('2024-01-02', '2024-02-01', '2024-03-01', '2024-04-01')),
        ('M', -1, dates('2024-01-31', '2024-02-29', '2024-03-29', '2024-04-30')),
        ('M', 20, dates('2024-01-29', '2024-03-28', '2024-04-26')),  # February has 16 days
        # the week of 2024-02-05 has four trading days, the next none
        ('W', -1, None),
    ],
)
def test_chosen_days(client, freq, interval, expected):
    got = adjust_index_by_frequency(CAL, interval, freq)
    if expected is None:
        assert pd.Timestamp('2024-02-08') in got  # Thursday before the holiday
        assert not any(pd.Timestamp('2024-02-12') <= d <= pd.Timestamp('2024-02-18') for d in got)
    else:
        assert list(got) == expected
    assert isinstance(got, pd.DatetimeIndex)


def test_weekly_five_skips_short_weeks(client):
    got = adjust_index_by_frequency(CAL, 5, 'W')
    assert pd.Timestamp('2024-02-08') not in got and pd.Timestamp('2024-02-09') not in got
    assert all(d.weekday() == 4 for d in got)  # every full week's Friday


@pytest.mark.parametrize('freq, limit', [('W', 5), ('M', 22)])
def test_every_position_matches_a_plain_grouping(client, freq, limit):
    for interval in list(range(1, limit + 1)) + list(range(-limit, 0)):
        got = adjust_index_by_frequency(CAL[:-3], interval, freq)
        want = by_period(CAL[:-3], interval, freq, CAL)
        want = [d for d in want if d <= CAL[-4]]
        assert (list(got) if got is not None else []) == want, interval


def test_last_month_counted_from_its_true_end(client):
    # The index stops on 2024-04-15; April's last trading day (the 30th) is
    # later, so April yields nothing for -1, and the client was asked for April.
    index = CAL[CAL <= '2024-04-15']
    got = adjust_index_by_frequency(index, -1, 'M')
    assert list(got) == dates('2024-01-31', '2024-02-29', '2024-03-29')
    (call,) = [c for c in client.calls if c[0] == 'get_trading_dates']
    assert call[1] == pd.Timestamp('2024-04-01')
    assert call[2] == pd.Period('2024-04', 'M').end_time


def test_unfinished_last_period_counts_when_long_enough(client):
    index = CAL[CAL <= '2024-04-17']  # Monday .. Wednesday of the last week
    assert adjust_index_by_frequency(index, 3, 'W')[-1] == pd.Timestamp('2024-04-17')
    assert adjust_index_by_frequency(index, 4, 'W')[-1] == pd.Timestamp('2024-04-11')


def test_no_period_long_enough_gives_none(client):
    week = CAL[(CAL >= '2024-02-05') & (CAL <= '2024-02-08')]
    assert adjust_index_by_frequency(week, 5, 'W') is None


def test_only_choice_after_the_calendar_end_gives_an_empty_index(client):
    got = adjust_index_by_frequency(pd.DatetimeIndex(['2024-04-29']), -1, 'W')
    assert isinstance(got, pd.DatetimeIndex) and len(got) == 0
