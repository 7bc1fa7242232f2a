"""A hand-made market for the one-call test.

``Market`` holds a trading calendar, a stock table, close prices and per-date
flags; ``market.source`` is a stand-in for the data facade (the methods
factor_analysis calls, recording each call) and ``market.client`` a stand-in
for the market-data client that the module reads as its global ``brisol``
(previous trading date, stock table, trading dates). The ``patched`` fixture
(conftest.py) installs a market's client into the module for one test.

Calendar (``CAL``): the weekdays of 2024-01-02 .. 2024-04-30 without
2024-02-09 and the week of 2024-02-12 (a four-day week, then a week without
trading).
"""

import numpy as np
import pandas as pd

HOLIDAYS = pd.to_datetime(
    ['2024-02-09', '2024-02-12', '2024-02-13', '2024-02-14', '2024-02-15', '2024-02-16']
)
CAL = pd.bdate_range('2024-01-02', '2024-04-30').difference(HOLIDAYS)
OLD = '2015-01-05'


def stock_table(rows):
    """rows: (id, listed_date, de_listed_date) with the client's texts."""
    return pd.DataFrame(rows, columns=['order_book_id', 'listed_date', 'de_listed_date'])


class Client:
    """The module's market-data client: calendar and stock table."""

    def __init__(self, calendar, table, last=None):
        self.calendar = pd.DatetimeIndex(calendar)
        self.table = table
        self.last = self.calendar[-1] if last is None else pd.Timestamp(last)
        self.calls = []

    def get_previous_trading_date(self, date):
        self.calls.append(('get_previous_trading_date', date))
        return self.last

    def all_instruments(self, type):
        self.calls.append(('all_instruments', type))
        return self.table.copy()

    def get_trading_dates(self, start, end):
        self.calls.append(('get_trading_dates', start, end))
        cal = self.calendar
        return list(cal[(cal >= pd.Timestamp(start)) & (cal <= pd.Timestamp(end))])


class Source:
    """The data facade: every answer comes from the market's tables."""

    def __init__(self, market):
        self.m = market
        self.calls = []

    def _log(self, name, *args):
        self.calls.append((name, *args))

    def get_trading_dates(self, start, end):
        self._log('get_trading_dates', start, end)
        cal = self.m.calendar
        return cal[(cal >= pd.Timestamp(start)) & (cal <= pd.Timestamp(end))]

    def index_components(self, universe, date):
        self._log('index_components', universe, date)
        members = self.m.members.get(universe)
        if members is None:
            return None
        return members(date) if callable(members) else list(members)

    def is_st_stock(self, stocks, date):
        self._log('is_st_stock', list(stocks), date)
        return np.array([(s, date) in self.m.st for s in stocks])

    def is_suspended(self, stocks, date):
        self._log('is_suspended', list(stocks), date)
        return np.array([(s, date) in self.m.suspended for s in stocks])

    def get_industry_tag(self, stocks, date):
        self._log('get_industry_tag', list(stocks), date)
        tags = {s: self.m.industry[s] for s in stocks if s in self.m.industry}
        return pd.Series(tags, dtype=object, name='first_industry_name')

    def get_market_cap(self, stocks, date):
        self._log('get_market_cap', list(stocks), date)
        return self.m.market_cap.loc[date].reindex(stocks)

    def get_style_factor(self, stocks, date, factors):
        self._log('get_style_factor', list(stocks), date, factors)
        return self.m.style.get(date)

    def get_close_price(self, order_book_ids, start_date, end_date):
        self._log('get_close_price', list(order_book_ids), start_date, end_date)
        close = self.m.close
        if start_date is None or end_date is None:
            raise AssertionError('the loader always receives both dates')
        rows = close.loc[pd.Timestamp(start_date) : pd.Timestamp(end_date)]
        return rows[[c for c in close.columns if c in order_book_ids]]

    def stocks_on(self, date):
        """The ids given to get_industry_tag on a date (the filtered universe)."""
        for call in self.calls:
            if call[0] == 'get_industry_tag' and call[2] == date:
                return call[1]
        return None


class Market:
    def __init__(self, table, close, calendar=CAL, last=None):
        self.calendar = pd.DatetimeIndex(calendar)
        self.table = table
        self.close = close
        self.industry = {}
        self.st = set()
        self.suspended = set()
        self.members = {}
        self.market_cap = pd.DataFrame(1e9, index=self.calendar, columns=close.columns)
        self.style = {}
        self.client = Client(self.calendar, table, last)
        self.source = Source(self)


def steady_close(ids, calendar=CAL, growth=None):
    """Closes starting at 10 that grow by a fixed daily rate per stock
    (default 0.1% times the stock's position + 1)."""
    n = len(calendar)
    cols = {}
    for k, s in enumerate(ids):
        g = (k + 1) * 0.001 if growth is None else growth[k]
        cols[s] = 10.0 * (1 + g) ** np.arange(n)
    return pd.DataFrame(cols, index=calendar)
