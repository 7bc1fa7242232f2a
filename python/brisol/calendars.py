"""Trading calendars of the synthetic markets.

'cn': weekdays less New Year's Day, a Spring Festival week, Qingming, Labour Day,
Dragon Boat, Mid-Autumn and a National Day week.  'hk': weekdays less New Year's
Day, three Lunar New Year days, Good Friday to Easter Monday, Labour Day, 1 July,
1 October and Christmas.  Holiday dates are approximations that depend only on
the year, so a calendar never changes once computed."""

import datetime as _dt

import numpy as np
import pandas as pd

from .validators import DateLike

# Lunar New Year's Day (approximate where it matters little).
_LUNAR_NEW_YEAR = {
    2005: '02-09',
    2006: '01-29',
    2007: '02-18',
    2008: '02-07',
    2009: '01-26',
    2010: '02-14',
    2011: '02-03',
    2012: '01-23',
    2013: '02-10',
    2014: '01-31',
    2015: '02-19',
    2016: '02-08',
    2017: '01-28',
    2018: '02-16',
    2019: '02-05',
    2020: '01-25',
    2021: '02-12',
    2022: '02-01',
    2023: '01-22',
    2024: '02-10',
    2025: '01-29',
    2026: '02-17',
    2027: '02-06',
    2028: '01-26',
    2029: '02-13',
    2030: '02-03',
    2031: '01-23',
    2032: '02-11',
    2033: '01-31',
    2034: '02-19',
    2035: '02-08',
    2036: '01-28',
    2037: '02-15',
    2038: '02-04',
    2039: '01-24',
    2040: '02-12',
}


def _lny(year):
    md = _LUNAR_NEW_YEAR.get(year, '02-05')
    return _dt.date(year, int(md[:2]), int(md[3:]))


def _easter(year):
    a = year % 19
    b, c = divmod(year, 100)
    d, e = divmod(b, 4)
    f = (b + 8) // 25
    g = (b - f + 1) // 3
    h = (19 * a + b - d - g + 15) % 30
    i, k = divmod(c, 4)
    l_ = (32 + 2 * e + 2 * i - h - k) % 7
    m = (a + 11 * h + 22 * l_) // 451
    month = (h + l_ - 7 * m + 114) // 31
    day = ((h + l_ - 7 * m + 114) % 31) + 1
    return _dt.date(year, month, day)


def _span(first, days):
    return [first + _dt.timedelta(days=i) for i in range(days)]


def holidays(market: str, year: int) -> set[_dt.date]:
    """The non-weekend closing days of ``market`` in ``year`` (a set of dates)."""
    d = _dt.date
    out = set()
    if market == 'cn':
        out.update(_span(d(year, 1, 1), 1))
        out.update(_span(_lny(year) - _dt.timedelta(days=1), 7))
        out.update(_span(d(year, 4, 4), 2))
        out.update(_span(d(year, 5, 1), 3))
        # Dragon Boat and Mid-Autumn move with the lunar calendar: place them
        # from the Lunar New Year (about 113 and 217 days later).
        out.add(_lny(year) + _dt.timedelta(days=113))
        out.add(_lny(year) + _dt.timedelta(days=217))
        out.update(_span(d(year, 10, 1), 7))
    elif market == 'hk':
        out.add(d(year, 1, 1))
        out.update(_span(_lny(year), 3))
        e = _easter(year)
        out.update(
            [e - _dt.timedelta(days=2), e - _dt.timedelta(days=1), e + _dt.timedelta(days=1)]
        )
        out.update([d(year, 5, 1), d(year, 7, 1), d(year, 10, 1), d(year, 12, 25), d(year, 12, 26)])
    else:
        raise ValueError('unknown market %r' % (market,))
    return out


def trading_days(market: str, start: DateLike, end: DateLike) -> pd.DatetimeIndex:
    """DatetimeIndex of the trading days of ``market`` from start to end, both included."""
    days = pd.bdate_range(pd.Timestamp(start), pd.Timestamp(end))
    closed = set()
    for y in range(days[0].year if len(days) else 0, (days[-1].year + 1) if len(days) else 0):
        closed |= holidays(market, y)
    if not closed:
        return days
    mask = ~np.isin(days.date, np.array(sorted(closed), dtype=object))
    return days[mask]
