"""A range whose start day comes after its end day is refused by every entry
point that takes one, in the words brisol refuses it with, before the data
client is asked anything: a client need not check the order itself (the
stand-in does not), and an empty answer would pass for missing data."""

import pandas as pd
import pytest

import corvel.rolling as R
from corvel.analysis import pelvorn, tellurin
from corvel.analysis.pelvorn import Pelvorn
from corvel.analysis.tellurin import factor_analysis
from corvel.engine_v2 import execute_factor, fennox, halvern
from corvel.leaf import Factor

IDS = ['000001.XSHE', '000002.XSHE']
close = Factor('close')


class NoAnswers:
    """A client that fails the test when asked anything."""

    def __getattr__(self, name):
        raise AssertionError('the data client was asked for {}'.format(name))


@pytest.fixture(autouse=True)
def client_asked_nothing(monkeypatch):
    for module in (fennox, halvern, pelvorn, tellurin):
        monkeypatch.setattr(module, 'brisol', NoAnswers())


def factor_frame():
    days = pd.bdate_range('2024-01-02', periods=30)
    return pd.DataFrame(1.0, index=days, columns=IDS)


START, END = '2024-06-28', '2024-01-02'
DAYS = 'start_date 2024-06-28 is after end_date 2024-01-02'

CASES = {
    'execute_factor, price': (lambda s, e: execute_factor(close, IDS, s, e), DAYS),
    'execute_factor, look-back': (lambda s, e: execute_factor(R.MA(close, 5), IDS, s, e), DAYS),
    'execute_factor, stored': (lambda s, e: execute_factor(Factor('pe_ratio'), IDS, s, e), DAYS),
    'execute_factor, yyyymmdd': (
        lambda s, e: execute_factor(R.MA(close, 5), IDS, 20240628, 20240102),
        DAYS,
    ),
    'factor_analysis': (
        lambda s, e: factor_analysis(
            factor_frame(), Pelvorn(), 1, 'D', start_date=s, end_date=pd.Timestamp(e)
        ),
        DAYS,
    ),
    'Pelvorn.get_trading_dates': (
        lambda s, e: Pelvorn.get_trading_dates(s, e),
        'start 2024-06-28 is after end 2024-01-02',
    ),
    'Pelvorn.get_close_price': (lambda s, e: Pelvorn.get_close_price(IDS, s, e), DAYS),
    'Pelvorn.get_price_change_rate': (
        lambda s, e: Pelvorn.get_price_change_rate(IDS, s, e),
        DAYS,
    ),
    'Pelvorn.get_combined_index_components': (
        lambda s, e: Pelvorn.get_combined_index_components('000300.XSHG', s, e),
        DAYS,
    ),
}


@pytest.mark.parametrize('case', CASES)
def test_a_start_after_the_end_is_refused(case):
    call, message = CASES[case]
    with pytest.raises(ValueError, match='^{}$'.format(message)):
        call(START, END)
