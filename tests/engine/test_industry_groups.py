"""Industry neutralisation in the engine over a small synthetic market in
which one stock is delisted within the range: it stays in its own industry,
whatever date the range ends on."""

import numpy as np
import pandas as pd
import pytest

import brisol
from corvel.engine_v2 import execute_factor
from corvel.leaf import Factor
from corvel.ombrix import INDUSTRY_NEUTRALIZE
from corvel.operators import LOG

START, MARKET_END = '2019-09-02', '2020-06-30'
log_close = LOG(Factor('close'))


@pytest.fixture(scope='module')
def market(tmp_path_factory):
    """(the stocks, the one delisted within the range, its last traded day)."""
    path = brisol.synth.build_market(
        str(tmp_path_factory.mktemp('delisting') / 'market.duckdb'),
        n_stocks=40,
        start='2018-01-02',
        end=MARKET_END,
        n_hk=0,
    )
    brisol.init(path)
    try:
        stocks = brisol.all_instruments('CS')
        gone = stocks.loc[stocks['de_listed_date'] != '0000-00-00', 'order_book_id']
        assert len(gone) == 1  # the market's one delisting, in March 2020
        gone = gone.iloc[0]
        last_day = execute_factor(log_close, [gone], START, MARKET_END)[gone].last_valid_index()
        assert pd.Timestamp(START) < last_day < pd.Timestamp('2020-04-01')
        yield sorted(stocks['order_book_id']), gone, last_day
    finally:
        brisol.init(None)


def industry_of(ids, date):
    return brisol.get_instrument_industry(ids, date=date)['first_industry_name']


def test_a_delisted_stock_is_neutralised_within_its_own_industry(market):
    ids, gone, last_day = market
    industry = industry_of([gone], last_day).iloc[0]
    node = INDUSTRY_NEUTRALIZE(log_close)
    first = None
    for end in [last_day, '2020-04-30', MARKET_END]:
        df = execute_factor(node, ids, START, end)
        # its industry on the range's last date, the delisted stock with it
        listed = industry_of(ids, end)
        peers = list(listed.index[listed == industry].difference([gone])) + [gone]
        assert len(peers) > 1
        prices = execute_factor(log_close, peers, START, end)
        expected = prices[gone] - prices.mean(axis=1)
        got = df.loc[:last_day, peers]
        np.testing.assert_allclose(got[gone], expected.loc[:last_day], rtol=1e-12, atol=1e-12)
        assert got[gone].notna().sum() > 100
        # the same values for it and its peers whatever the end date
        if first is None:
            first = got
        pd.testing.assert_frame_equal(got, first, check_exact=True)
