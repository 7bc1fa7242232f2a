"""The one-call test on the default synthetic market, through the real data
facade: a factor built on the market's planted short-term reversal gets a
positive rank IC, and its five charts open in a browser without errors."""

import re

import numpy as np
import pandas as pd
import pytest

import brisol
from corvel.analysis.pelvorn import Pelvorn
from corvel.analysis.tellurin import factor_analysis
from corvel.exception import CorvelUserException


@pytest.fixture(scope='module')
def reversal():
    """Yesterday's five-day return of every listed stock over about 150 days:
    the market reverts short-term moves, so low values are the good ones."""
    end = pd.Timestamp(brisol.get_latest_trading_date())
    start = brisol.get_previous_trading_date(end, 160)
    ids = brisol.all_instruments('CS', date=start)['order_book_id'].tolist()
    close = brisol.get_price(ids, start, end, fields='close', adjust_type='post', expect_df=False)
    return close / close.shift(5) - 1


@pytest.fixture(scope='module')
def result(reversal):
    return factor_analysis(reversal.copy(), Pelvorn(), 5, 'D', benchmark='000300.XSHG')


def test_planted_reversal_has_a_positive_rank_ic(result):
    s = result.ic_summary
    assert s['mean'] > 0.01 and s['t_stat'] > 3
    assert s['positive'] > s['negative']
    # the group with the lowest past returns earns most
    final = result.quantile_factor_returns.iloc[:, -1]
    assert final['q0'] > final['q4']
    assert result.ic_decay.index[-1] == 0 and result.ic_decay.iloc[-1] == pytest.approx(
        result.ic.mean()
    )
    assert result.benchmark_return.iloc[0] == 0 and result.total_return.iloc[0] == 0


def test_monthly_index_analysis_with_neutralisation(reversal):
    res = factor_analysis(
        reversal.copy(),
        Pelvorn(),
        -1,
        'M',
        universe='000905.XSHG',
        neutralization='industry_market',
    )
    assert len(res.ic) >= 4 and np.isfinite(res.ic).all()
    assert res.ic.index.is_month_end.sum() + 2 >= len(res.ic)


def test_an_index_of_other_stocks_is_named_as_such(reversal):
    # the members of 930930.INDX are Hong Kong stocks, the factor's A-shares
    members = brisol.index_components('930930.INDX', reversal.index[-1])
    assert not set(members) & set(reversal.columns)
    with pytest.raises(CorvelUserException) as info:
        factor_analysis(reversal.copy(), Pelvorn(), 1, 'M', universe='930930.INDX')
    message = str(info.value)
    assert "the members of universe=930930.INDX are not among the factor's columns" in message
    named = re.search(r'none of its (\d+) members on the rebalancing dates \((.*?)\) is ', message)
    assert int(named[1]) >= len(members) and named[2].endswith('({} in all)'.format(named[1]))
    assert all(m.endswith('.XHKG') for m in named[2].split(', ')[:5])
    assert (
        "is one of the factor's {} columns ({}, ".format(reversal.shape[1], reversal.columns[0])
        in message
    )
    assert 'include_new' not in message


def test_charts_open_in_a_browser(result, tmp_path, chromium_page_check):
    result.save_figs(to=str(tmp_path / 'reversal.html'))
    files = sorted(tmp_path.glob('reversal_*.html'))
    assert len(files) == 5
    for path in files:
        errors, _ = chromium_page_check(str(path), width=900, height=500)
        assert errors == [], path.name
