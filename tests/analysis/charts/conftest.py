"""Small frames for the chart builders and result classes.

- ``days(n)``: n consecutive calendar days from 2020-01-01, index named datetime.
- ``fake_client``: replaces the market-data client that the quantile chart asks
  for a benchmark's symbol; ``symbols`` maps ids to symbols, other ids get None.
- ``in_tmp_cwd``: runs the test in an empty working directory.
"""

import types

import pandas as pd
import pytest

from corvel.analysis import plot


def _days(n, start='2020-01-01'):
    return pd.date_range(start, periods=n, freq='D', name='datetime')


@pytest.fixture
def days():
    return _days


@pytest.fixture
def fake_client(monkeypatch):
    calls = []
    symbols = {}

    def instruments(order_book_id):
        calls.append(order_book_id)
        if order_book_id in symbols:
            return types.SimpleNamespace(symbol=symbols[order_book_id])
        return None

    monkeypatch.setattr(plot, 'brisol', types.SimpleNamespace(instruments=instruments))
    return types.SimpleNamespace(calls=calls, symbols=symbols)


@pytest.fixture
def in_tmp_cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path
