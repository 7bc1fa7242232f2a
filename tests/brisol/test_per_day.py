"""Questions about one day for many ids (the walk of a factor test): answered
from what the client keeps between calls, they must equal the answers read
over a window, whatever the order of the days, the ids given or the threads."""

from concurrent.futures import ThreadPoolExecutor

import duckdb
import numpy as np
import pandas as pd
import pytest
from brisol_tiny import HK, IDX, A, B, C

import brisol
from brisol import client, daily

T = pd.Timestamp
FACTORS = ['market_cap', 'pe_ratio', 'return_on_equity', 'num_trades', 'ev_to_ebit']
STYLES = ['size', 'beta', 'leverage']


@pytest.fixture
def small_spans(monkeypatch):
    """Spans of a week, two kept: a walk of a few weeks reads and drops several."""
    monkeypatch.setattr(daily, 'SPAN_DAYS', 7)
    monkeypatch.setattr(daily, 'KEEP_SPANS', 2)


def _on(frame, day):
    """The rows of a (order_book_id, date) frame on ``day``."""
    rows = frame[frame.index.get_level_values('date') == day]
    return rows.set_axis(rows.index.remove_unused_levels(), axis=0)


def _walk(days):
    """The days forward, backward, then jumping about (every span read, dropped
    and read again)."""
    rng = np.random.default_rng(7)
    return list(days) + list(days[::-1]) + [days[i] for i in rng.permutation(len(days))]


# ----------------------------------------------------------------------------
# the default market


@pytest.mark.slow
def test_day_answers_equal_window_answers(market, small_spans):
    stocks = brisol.all_instruments('CS')['order_book_id'].tolist()
    ids = stocks[::7] + [stocks[3], 'NOT.EXIST', '000300.XSHG']
    days = brisol.get_trading_dates('2021-06-20', '2021-08-10')
    window = {
        'factor': brisol.get_factor(ids, FACTORS, days[0], days[-1]),
        'style': brisol.get_style_factor_exposure(ids, days[0], days[-1], STYLES),
    }
    brisol.init(market)  # nothing kept from the window reads
    for day in _walk(days):
        got = brisol.get_factor(ids, FACTORS, day, day, expect_df=True)
        pd.testing.assert_frame_equal(got, _on(window['factor'], day))
        got = brisol.get_style_factor_exposure(ids, day, day, STYLES)
        pd.testing.assert_frame_equal(got, _on(window['style'], day))


@pytest.mark.slow
def test_industries_on_a_day_follow_the_classification_table(market):
    """Against the whole table read through the internal call: the last change
    on or before the day, for ids listed and not delisted by then."""
    table = pd.DataFrame(client.get_client().execute('__internal__zx2019_industry'))
    listing = brisol.all_instruments('CS').set_index('order_book_id')
    ids = listing.index.tolist()
    for day in (T('2015-01-05'), T('2019-03-01'), T('2024-06-28'), T('2024-06-29')):
        seen = table[table['start_date'] <= day].groupby('order_book_id').last()
        ds = str(day.date())
        alive = listing[
            (listing['listed_date'] <= ds)
            & ((listing['de_listed_date'] == '0000-00-00') | (listing['de_listed_date'] > ds))
        ].index
        expected = seen.loc[seen.index.intersection(alive), 'first_industry_name'].sort_index()
        got = brisol.get_instrument_industry(ids[::-1], date=day)
        assert got.index.tolist() == expected.index.tolist()
        assert got['first_industry_name'].tolist() == expected.tolist()


@pytest.mark.slow
def test_st_and_suspended_days_match_the_store(market):
    stocks = brisol.all_instruments('CS')['order_book_id'].tolist()
    con = duckdb.connect(market, read_only=True)
    try:
        for table, name in (('st_days', 'get_st_days'), ('suspended_days', 'get_suspended_days')):
            rows = con.execute(
                'SELECT order_book_id, date FROM %s WHERE date BETWEEN ? AND ? '
                'ORDER BY order_book_id, date' % table,
                [T('2020-03-02').date(), T('2020-09-30').date()],
            ).fetchall()
            expected = {i: [] for i in stocks}
            for oid, d in rows:
                if oid in expected:
                    expected[oid].append(d.year * 10000 + d.month * 100 + d.day)
            got = client.get_client().execute(name, stocks, 20200302, 20200930)
            assert got == expected and list(got) == stocks
            for day in (20200302, 20200615, 20200930):
                one = client.get_client().execute(name, stocks, day, day)
                assert one == {i: [d for d in v if d == day] for i, v in expected.items()}
    finally:
        con.close()


@pytest.mark.slow
def test_threads_walking_days_at_once(market, small_spans):
    ids = brisol.all_instruments('CS')['order_book_id'].tolist()[:600]
    days = brisol.get_trading_dates('2022-01-04', '2022-03-31')

    def answers(day):
        return (
            brisol.get_factor(ids, 'market_cap', day, day, expect_df=True),
            brisol.get_style_factor_exposure(ids, day, day, STYLES),
            brisol.get_instrument_industry(ids, date=day),
            brisol.index_components('000905.XSHG', day),
        )

    serial = {day: answers(day) for day in days}
    brisol.init(market)
    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(answers, _walk(days)))
    for day, answer in zip(_walk(days), got):
        for a, b in zip(answer, serial[day]):
            if isinstance(a, pd.DataFrame):
                pd.testing.assert_frame_equal(a, b)
            else:
                assert a == b


# ----------------------------------------------------------------------------
# the tiny store: ids as callers give them


@pytest.mark.usefixtures('tiny')
@pytest.mark.parametrize(
    'call, expected',
    [
        # one row per known id, sorted by id, whatever the order and repeats given
        (
            lambda ids: brisol.get_instrument_industry(ids, date='2020-01-06')[
                'first_industry_name'
            ].to_dict(),
            {A: '银行', B: '医药', C: '钢铁'},
        ),
        (
            lambda ids: (
                brisol.get_factor(ids, 'market_cap', '2020-01-07', '2020-01-07')['market_cap']
                .droplevel('date')
                .to_dict()
            ),
            {A: 9.6 * 110, B: 5.9 * 50},
        ),
        (
            lambda ids: list(
                brisol.get_style_factor_exposure(
                    ids, '2020-01-03', '2020-01-03'
                ).index.get_level_values(0)
            ),
            [A, B],
        ),
        # the caller's order where the answer is keyed by id
        (
            lambda ids: list(
                brisol.get_factor(
                    ids, 'market_cap', '2020-01-07', '2020-01-07', expect_df=False
                ).columns
            ),
            [B, A],
        ),
        (
            lambda ids: list(
                client.get_client().execute('get_st_days', ids, 20200106, 20200106).items()
            ),
            [(B, []), (A, []), ('NOT.EXIST', []), (C, [20200106])],
        ),
        (
            lambda ids: list(
                client.get_client().execute('get_suspended_days', ids, 20200103, 20200103).items()
            ),
            [(B, []), (A, [20200103]), ('NOT.EXIST', []), (C, [])],
        ),
        (lambda ids: [r.order_book_id for r in brisol.instruments(ids)], [B, A, C]),
    ],
)
def test_repeated_unknown_and_unordered_ids(call, expected):
    assert call([B, A, 'NOT.EXIST', A, C, B]) == expected


@pytest.mark.usefixtures('tiny')
@pytest.mark.parametrize('ids', [[], ['NOT.EXIST'], ['NOT.EXIST', 'NOT.EXIST']])
def test_no_known_id(ids):
    assert brisol.get_instrument_industry(ids, date='2020-01-06') is None
    assert brisol.get_factor(ids, 'market_cap', '2020-01-06', '2020-01-06') is None
    assert brisol.get_style_factor_exposure(ids, '2020-01-03', '2020-01-03') is None
    assert brisol.instruments(ids) == []
    st = client.get_client().execute('get_st_days', ids, 20200106, 20200106)
    assert st == {i: [] for i in ids}


@pytest.mark.usefixtures('tiny', 'small_spans')
def test_market_cap_day_by_day():
    """close x shares in force (A's grow to 110 on 01-07; C delisted after 01-06)."""
    walk = [
        ('2020-01-04', None),  # not a trading day: no rows
        ('2020-01-03', {A: 1000.0, B: 275.0, C: 1900.0}),
        ('2020-01-06', {A: 1020.0, B: 302.5, C: 1810.0}),
        ('2020-01-08', {A: 9.8 * 110, B: 300.0}),
        ('2020-01-06', {A: 1020.0, B: 302.5, C: 1810.0}),  # back again
        ('2019-12-31', None),
        ('2020-01-07', {A: 9.6 * 110, B: 295.0}),
    ]
    for day, expected in walk:
        got = brisol.get_factor([A, B, C, HK, IDX], 'market_cap', day, day)
        if expected is None:
            assert got is None
        else:  # the index and the HK stock have bars but no share counts
            caps = got['market_cap'].droplevel('date')
            assert caps.index.is_monotonic_increasing and set(caps.index) - set(expected) <= {
                HK,
                IDX,
            }
            assert caps.dropna().to_dict() == pytest.approx(expected)


def test_answers_after_a_write_come_from_the_new_store(tiny_copy):
    day = '2020-01-07'
    before = brisol.get_factor([A, B], 'market_cap', day, day)
    frame = pd.DataFrame({A: [1.0, 2.0], B: [3.0, 4.0]}, index=[T('2020-01-06'), T(day)])
    brisol.store_private_factor('mine', frame)  # closes and reopens the store
    got = brisol.get_factor([A, B], ['market_cap', 'private.mine'], day, day)
    pd.testing.assert_frame_equal(got[['market_cap']], before)
    assert got['private.mine'].tolist() == [2.0, 4.0]
    window = brisol.get_factor([A, B], ['market_cap', 'private.mine'], '2020-01-06', day)
    pd.testing.assert_frame_equal(got, _on(window, T(day)))
