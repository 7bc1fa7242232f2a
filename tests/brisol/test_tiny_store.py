"""Every call form against a tiny hand-made store with exact values."""

import numpy as np
import pandas as pd
import pytest
from brisol_tiny import HK, IDX, A, B, C

import brisol
from brisol import client

T = pd.Timestamp
DAYS = pd.DatetimeIndex(['2020-01-02', '2020-01-03', '2020-01-06', '2020-01-07', '2020-01-08'])

pytestmark = pytest.mark.usefixtures('tiny')


# ----------------------------------------------------------------------------
# calendars


def test_trading_dates_both_ends_included_and_market_by_position_or_keyword():
    assert brisol.get_trading_dates('2020-01-01', '2020-01-31') == list(DAYS)
    assert brisol.get_trading_dates('2020-01-03', '2020-01-07') == list(DAYS[1:4])
    hk = [T('2020-01-02'), T('2020-01-03'), T('2020-01-07')]
    assert brisol.get_trading_dates('2020-01-01', '2020-01-31', 'hk') == hk
    assert brisol.get_trading_dates(20200101, 20200131, market='hk') == hk
    assert pd.to_datetime(brisol.get_trading_dates('2020-01-04', '2020-01-05')).empty


def test_trading_dates_are_a_new_list_per_call_that_follows_the_store(tiny_copy):
    # a caller may change the list it was given; the next answer is whole
    first = brisol.get_trading_dates('2020-01-01', '2020-01-31')
    first.pop()
    first[0] = None
    assert brisol.get_trading_dates('2020-01-01', '2020-01-31') == list(DAYS)
    # a store whose calendar lost a day answers without it
    import duckdb

    brisol.init(None)
    con = duckdb.connect(tiny_copy)
    con.execute("DELETE FROM calendar WHERE market = 'cn' AND date = '2020-01-06'")
    con.close()
    brisol.init(tiny_copy)
    assert brisol.get_trading_dates('2020-01-01', '2020-01-31') == list(DAYS.delete(2))


@pytest.mark.parametrize('market, first', [('cn', T('2020-01-02')), ('hk', T('2020-01-02'))])
def test_first_trading_date_is_the_first_day_with_bars(market, first):
    assert brisol.get_first_trading_date(market) == first
    assert brisol.get_first_trading_date(market=market) == first


def test_first_trading_date_follows_the_bars_not_the_calendar(tiny_copy):
    import duckdb

    brisol.init(None)
    con = duckdb.connect(tiny_copy)
    con.execute("DELETE FROM bars WHERE date = '2020-01-02'")
    con.close()
    brisol.init(tiny_copy)
    assert brisol.get_trading_dates('2020-01-01', '2020-01-31')[0] == T('2020-01-02')
    assert brisol.get_first_trading_date() == T('2020-01-03')
    assert brisol.get_first_trading_date('hk') == T('2020-01-03')


def test_unknown_ids_in_the_given_order_once_each():
    assert brisol.unknown_ids(['X.XSHE', A, 'X.XSHE', HK, 'Y.XSHG', IDX]) == ['X.XSHE', 'Y.XSHG']
    assert brisol.unknown_ids(A) == [] and brisol.unknown_ids([]) == []
    with pytest.raises(ValueError, match='ids must be strings'):
        brisol.unknown_ids([A, 5])


@pytest.mark.parametrize(
    'call, expected',
    [
        (lambda: brisol.get_previous_trading_date('2020-01-06'), '2020-01-03'),
        (lambda: brisol.get_previous_trading_date('2020-01-05'), '2020-01-03'),
        (lambda: brisol.get_previous_trading_date('2020-01-07', 2), '2020-01-03'),
        (lambda: brisol.get_previous_trading_date('2020-01-07', market='hk'), '2020-01-03'),
        (lambda: brisol.get_next_trading_date('2020-01-03'), '2020-01-06'),
        (lambda: brisol.get_next_trading_date('2020-01-03', 2), '2020-01-07'),
        (lambda: brisol.get_next_trading_date('2020-01-03', market='hk'), '2020-01-07'),
        (lambda: brisol.get_latest_trading_date(), '2020-01-08'),
        (lambda: brisol.get_latest_trading_date(market='hk'), '2020-01-07'),
        (lambda: brisol.trading_date_offset('2020-01-07', -2), '2020-01-03'),
        (lambda: brisol.trading_date_offset('2020-01-07', 1, market='cn'), '2020-01-08'),
        (lambda: brisol.trading_date_offset('2020-01-05', -1), '2020-01-03'),
        (lambda: brisol.trading_date_offset('2020-01-05', 0), '2020-01-03'),
        (lambda: brisol.trading_date_offset('2020-01-05', 1), '2020-01-06'),
        (lambda: brisol.trading_date_offset('2020-01-03', -100), '2020-01-02'),  # kept in range
    ],
)
def test_calendar_steps(call, expected):
    assert call() == T(expected)


# ----------------------------------------------------------------------------
# prices


def test_post_adjusted_raw_and_volume_adjusted_prices():
    post = brisol.get_price(A, '2020-01-02', '2020-01-08', fields='close')
    raw = brisol.get_price(A, '2020-01-02', '2020-01-08', fields='close', adjust_type='none')
    np.testing.assert_allclose(post.to_numpy(), [10.0, 10.0, 10.2, 10.08, 10.29])
    np.testing.assert_allclose(raw.to_numpy(), [10.0, 10.0, 10.2, 9.6, 9.8])
    vol = brisol.get_price(A, '2020-01-06', '2020-01-08', fields='volume', adjust_type='post')
    pv = brisol.get_price(A, '2020-01-06', '2020-01-08', fields='volume', adjust_type='post_volume')
    np.testing.assert_allclose(vol.to_numpy(), [2000.0, 1500.0, 1200.0])
    np.testing.assert_allclose(pv.to_numpy(), [2000.0, 1500.0 / 1.05, 1200.0 / 1.05])
    # turnover and trade counts are never adjusted
    tt = brisol.get_price(
        A,
        '2020-01-07',
        '2020-01-07',
        fields=['total_turnover', 'num_trades'],
        adjust_type='post_volume',
    )
    assert tt.iloc[0].tolist() == [14500.0, 15.0]


def test_expect_df_frame_has_id_date_levels_and_one_column_per_field():
    df = brisol.get_price(
        [A, B],
        '2020-01-02',
        '2020-01-08',
        frequency='1d',
        adjust_type='none',
        fields=['close', 'volume', 'close'],
        expect_df=True,
    )
    assert list(df.index.names) == ['order_book_id', 'date']
    assert list(df.columns) == ['close', 'volume']
    assert len(df) == 5 + 4
    assert df.loc[(B, T('2020-01-03')), 'close'] == 5.5
    wide = df['close'].unstack('order_book_id')
    assert list(wide.columns) == [A, B] and np.isnan(wide.loc[T('2020-01-02'), B])


@pytest.mark.parametrize(
    'ids, fields, kind, shape',
    [
        (A, 'close', pd.Series, (5,)),  # one id, one field
        (A, ['close', 'open'], pd.DataFrame, (5, 2)),  # one id: dates x fields
        ([A, B], 'close', pd.DataFrame, (5, 2)),  # several ids, one field: dates x ids
        ([A], 'close', pd.DataFrame, (5, 1)),  # a list of one id stays a frame
        ([A, B], ['close', 'open'], pd.DataFrame, (9, 2)),  # several of both: (id, date) rows
    ],
)
def test_get_price_shapes_without_expect_df(ids, fields, kind, shape):
    got = brisol.get_price(ids, '2020-01-02', '2020-01-08', fields=fields)
    assert isinstance(got, kind)
    assert got.shape == shape


def test_dates_by_ids_frame_is_ordered_and_holds_the_asked_ids():
    got = brisol.get_price([B, A, 'NOT.EXIST'], '2020-01-02', '2020-01-08', fields='close')
    assert list(got.columns) == [B, A]
    assert list(got.index) == list(DAYS)
    assert got.loc[T('2020-01-07'), A] == pytest.approx(10.08)


def test_default_fields_are_all_price_fields():
    df = brisol.get_price(IDX, '2020-01-02', '2020-01-02', expect_df=True)
    assert list(df.columns) == [
        'open',
        'close',
        'high',
        'low',
        'volume',
        'total_turnover',
        'num_trades',
    ]


def test_suspended_day_has_a_bar_with_zero_volume_so_the_probe_sees_it():
    got = brisol.get_price(A, T('2020-01-03'), T('2020-01-03'), fields='volume', market='cn')
    assert got is not None and got.tolist() == [0.0]


@pytest.mark.parametrize(
    'ids, start, end',
    [
        (['NOT.EXIST'], '2020-01-02', '2020-01-08'),  # unknown
        (C, '2020-01-07', '2020-01-08'),  # delisted by then
        (B, '2020-01-02', '2020-01-02'),  # not listed yet
        (A, '2020-01-04', '2020-01-05'),  # weekend
    ],
)
def test_no_bars_is_none(ids, start, end):
    assert brisol.get_price(ids, start, end, fields='close') is None
    assert brisol.get_price(ids, start, end, fields='close', expect_df=True) is None


def test_delisted_id_in_a_list_is_absent():
    df = brisol.get_price([A, C], '2020-01-07', '2020-01-08', fields='close', expect_df=True)
    assert df.index.get_level_values('order_book_id').unique().tolist() == [A]


def test_hk_market_prices():
    s = brisol.get_price(HK, '2020-01-01', '2020-01-31', fields='close', market='hk')
    assert s.index.tolist() == [T('2020-01-02'), T('2020-01-03'), T('2020-01-07')]
    assert s.tolist() == [51.0, 50.0, 52.0]


# ----------------------------------------------------------------------------
# factors


def _factor(ids, names, start='2020-01-02', end='2020-01-08', **kw):
    return brisol.get_factor(ids, names, start, end, **kw)


def test_valuation_factors_follow_prices_shares_and_announced_statements():
    df = _factor([A], ['market_cap', 'pe_ratio', 'pb_ratio', 'num_trades'], expect_df=True)
    a = df.xs(A, level='order_book_id')
    # raw close x shares (110 from 01-07); statements switch on 01-07 (Q4) and
    # the older Q2 report announced on 01-08 does not replace it
    np.testing.assert_allclose(a['market_cap'], [1000, 1000, 1020, 1056, 1078])
    np.testing.assert_allclose(a['pe_ratio'], [10, 10, 10.2, 1056 / 200, 1078 / 200])
    np.testing.assert_allclose(a['pb_ratio'], [2, 2, 2.04, 1056 / 800, 1078 / 800])
    np.testing.assert_allclose(a['num_trades'], [10, 0, 20, 15, 12])


@pytest.mark.parametrize(
    'name, expected_0102',
    [
        ('a_share_market_val', 1000.0),
        ('a_share_market_val_2', 800.0),
        ('ps_ratio', 1.0),
        ('pe_ratio_1', 1000 / 110),
        ('ev', 1000 + 700 - 50),
        ('ev_2', 1000 + 80 - 50),
        ('ev_to_ebit', 1650 / 150),
        ('dividend_yield', 0.5 / 10.0),
        ('peg_ratio', 10 / 25.0),
        ('equity_parent_company', 500.0),
        ('inc_net_profit', 0.25),
    ],
)
def test_other_derived_factors(name, expected_0102):
    s = _factor(A, name, '2020-01-02', '2020-01-02', expect_df=True)[name]
    assert s.iloc[0] == pytest.approx(expected_0102)


def test_statement_field_absent_from_the_store_is_nan_not_missing_rows():
    df = _factor([A, B], 'return_on_equity')
    assert len(df) == 9 and df['return_on_equity'].isna().all()


def test_factor_list_gives_one_column_per_name_in_order():
    df = _factor([A, B], ['pb_ratio', 'market_cap', 'pb_ratio'])
    assert list(df.columns) == ['pb_ratio', 'market_cap']
    assert df.loc[(B, T('2020-01-03')), 'market_cap'] == pytest.approx(275.0)
    assert df.loc[(B, T('2020-01-03')), 'pb_ratio'] == pytest.approx(275.0 / 150.0)


def test_unknown_factor_is_none_and_known_names_are_listed():
    assert _factor([A], 'no_such_factor') is None
    names = brisol.get_all_factor_names()
    assert len(names) == 301 and len(set(names)) == 301
    assert names[:4] == ['num_trades', 'pe_ratio', 'pb_ratio', 'market_cap']
    assert 'devidend_receivable' in names and names[-1] == 'capital'


def test_universe_keeps_members_of_each_day():
    df = brisol.get_factor(
        [A, B, C],
        'market_cap',
        '2020-01-02',
        '2020-01-08',
        universe=IDX,
        expect_df=True,
        market='cn',
    )
    rows = set(df.index)
    assert rows == (
        {(A, d) for d in DAYS} | {(C, d) for d in DAYS[:3]} | {(B, d) for d in DAYS[3:]}
    )
    assert df.loc[(C, T('2020-01-06')), 'market_cap'] == pytest.approx(1810.0)


@pytest.mark.parametrize('universe', [None, 'all'])
def test_no_universe_keeps_every_row(universe):
    df = brisol.get_factor(
        [A, B, C],
        'market_cap',
        '2020-01-02',
        '2020-01-08',
        universe=universe,
        expect_df=True,
        market='cn',
    )
    assert len(df) == 5 + 4 + 3


def test_get_factor_shapes_without_expect_df():
    s = _factor(A, 'market_cap', expect_df=False)
    assert isinstance(s, pd.Series) and s.index.tolist() == list(DAYS)
    wide = _factor([A, B], 'market_cap', expect_df=False)
    assert list(wide.columns) == [A, B] and wide.shape == (5, 2)


def test_private_factor_round_trip(tiny_copy):
    values = pd.DataFrame(
        {A: [1.0, 2.0, np.nan], B: [np.nan, 3.0, 4.0]},
        index=pd.to_datetime(['2020-01-03', '2020-01-06', '2020-01-07']),
    )
    assert brisol.store_private_factor('alpha1', values) == 4
    df = _factor([A, B], 'private.alpha1')
    assert df['private.alpha1'].to_dict() == {
        (A, T('2020-01-03')): 1.0,
        (A, T('2020-01-06')): 2.0,
        (B, T('2020-01-06')): 3.0,
        (B, T('2020-01-07')): 4.0,
    }
    # storing again replaces; mixing with catalogue names joins on (id, date)
    brisol.store_private_factor('private.alpha1', values * 10)
    mixed = _factor([A], ['market_cap', 'private.alpha1'], '2020-01-06', '2020-01-07')
    assert mixed.loc[(A, T('2020-01-06'))].tolist() == pytest.approx([1020.0, 20.0])
    assert np.isnan(mixed.loc[(A, T('2020-01-07')), 'private.alpha1'])
    assert _factor([A], 'private.never_stored') is None


def test_several_private_factors_join_on_id_and_date_also_before_1970(tiny_copy):
    days = pd.to_datetime(['1969-12-30', '1969-12-31', '1970-01-02'])
    brisol.store_private_factor(
        'p1', pd.DataFrame({A: [1.0, 2.0, 3.0], B: [4.0, 5.0, 6.0]}, index=days)
    )
    brisol.store_private_factor('p2', pd.DataFrame({B: [7.0, np.nan, 9.0]}, index=days))
    df = _factor([A, B], ['private.p1', 'private.p2'], '1969-12-01', '1970-01-31')
    assert df.index.tolist() == [(i, d) for i in (A, B) for d in days]
    assert df['private.p1'].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    np.testing.assert_array_equal(df['private.p2'], [np.nan] * 3 + [7.0, np.nan, 9.0])


def test_market_cap_of_a_day_as_the_analysis_facade_reads_it():
    df = brisol.get_factor([A, B], 'market_cap', '2020-01-06', '2020-01-06', expect_df=True)
    s = df['market_cap'].droplevel('date')
    assert s.to_dict() == pytest.approx({A: 1020.0, B: 302.5})


# ----------------------------------------------------------------------------
# instruments and indexes


def test_all_instruments_text_dates_and_listing_filter():
    df = brisol.all_instruments('CS')
    assert isinstance(df.index, pd.RangeIndex)
    assert df['order_book_id'].tolist() == [A, C, B]
    assert df.set_index('order_book_id').loc[C, 'de_listed_date'] == '2020-01-07'
    assert df.set_index('order_book_id').loc[A, 'de_listed_date'] == '0000-00-00'
    assert df.set_index('order_book_id').loc[B, 'listed_date'] == '2020-01-03'
    assert brisol.all_instruments('CS', date='2020-01-02').order_book_id.tolist() == [A, C]
    assert brisol.all_instruments('CS', date=T('2020-01-07')).order_book_id[0] == A
    assert brisol.all_instruments('CS', date='2020-01-07').order_book_id.tolist() == [A, B]
    assert brisol.all_instruments('CS', market='hk').order_book_id.tolist() == [HK]
    assert brisol.all_instruments('INDX').order_book_id.tolist() == [IDX]


def test_instruments_records():
    i = brisol.instruments(A)
    assert (i.order_book_id, i.symbol, i.type, i.listed_date) == (A, '平安测试', 'CS', '2010-01-04')
    assert pd.Timestamp(i.listed_date) == T('2010-01-04')
    assert brisol.instruments(IDX).type == 'INDX'
    assert brisol.instruments('NOT.EXIST') is None
    assert [r.order_book_id for r in brisol.instruments([B, 'NOT.EXIST', A])] == [B, A]


def test_index_components_over_a_window_has_one_key_per_trading_day():
    got = brisol.index_components(IDX, start_date='2020-01-01', end_date='2020-01-08', market='cn')
    assert list(got) == list(DAYS)
    assert all(isinstance(k, pd.Timestamp) for k in got)
    assert [got[d] for d in DAYS] == [[A, C]] * 3 + [[A, B]] * 2
    # keys line up with a DatetimeIndex (the universe-mask construction)
    mask = pd.DataFrame(False, index=list(got.keys()), columns=[A, B, C])
    mask = mask.apply(lambda x: pd.Series(x.index.isin(got[x.name]), index=x.index), axis=1)
    assert mask.reindex(DAYS)[B].tolist() == [False, False, False, True, True]


@pytest.mark.parametrize(
    'args, kwargs, expected',
    [
        ((IDX, '2020-01-06'), {}, [A, C]),
        ((IDX, T('2020-01-07')), {}, [A, B]),
        ((IDX, '2020-01-01'), {}, None),  # before the first record
        (('NOT.INDX', '2020-01-06'), {}, None),
        ((IDX,), dict(start_date='2019-01-01', end_date='2019-12-31'), None),
        (('NOT.INDX',), dict(start_date='2020-01-01', end_date='2020-01-08'), None),
    ],
)
def test_index_components_on_a_date_and_missing_data(args, kwargs, expected):
    assert brisol.index_components(*args, **kwargs) == expected


def test_index_weights():
    w = brisol.index_weights(IDX, start_date='2020-01-06', end_date='2020-01-07', market='cn')
    assert list(w.index.names) == ['order_book_id', 'date'] and list(w.columns) == ['weight']
    assert w['weight'].to_dict() == {
        (A, T('2020-01-06')): 0.6,
        (A, T('2020-01-07')): 0.5,
        (B, T('2020-01-07')): 0.5,
        (C, T('2020-01-06')): 0.4,
    }
    assert brisol.index_weights(IDX, '2020-01-08').to_dict() == {A: 0.5, B: 0.5}
    assert brisol.index_weights('NOT.INDX', start_date='2020-01-02', end_date='2020-01-08') is None


@pytest.mark.parametrize(
    'source, date, expected',
    [
        ('citics_2019', '2020-01-06', {A: '银行', B: '医药', C: '钢铁'}),
        ('citics_2019', '2020-01-07', {A: '非银行金融', B: '医药'}),  # C delisted, A reclassified
        ('citics_2019', '2020-01-02', {A: '银行', C: '钢铁'}),
        ('sws', '2020-01-06', {A: '银行'}),  # edition 2
        ('sws', '2013-06-03', {A: '金融服务'}),  # edition 1
        ('sws', '2021-08-03', {A: '银行'}),  # edition 3
        ('jy', '2020-01-06', {A: '银行'}),
        ('gildata', '2020-01-06', {A: '银行'}),
    ],
)
def test_instrument_industry_as_of_date(source, date, expected):
    df = brisol.get_instrument_industry([A, B, C, 'NOT.EXIST'], source=source, date=T(date))
    assert df.index.is_unique and df.index.name == 'order_book_id'
    assert df['first_industry_name'].to_dict() == expected


def test_instrument_industry_hk_and_none():
    df = brisol.get_instrument_industry([HK], source='hsi', date='2020-01-03', market='hk')
    assert df['first_industry_name'].tolist() == ['金融']
    assert brisol.get_instrument_industry([A], source='citics', date='2020-01-06') is None


def test_style_exposures():
    df = brisol.get_style_factor_exposure([A, B], '2020-01-02', '2020-01-03')
    assert list(df.index.names) == ['order_book_id', 'date'] and len(df) == 3
    assert len(df.columns) == 10 and all(df.dtypes == np.float64)
    assert df.loc[(B, T('2020-01-03')), 'leverage'] == 1.0
    two = brisol.get_style_factor_exposure(
        order_book_ids=[A],
        start_date='2020-01-02',
        end_date='2020-01-02',
        factors=['beta', 'size'],
        market='cn',
    )
    assert two.iloc[0].tolist() == pytest.approx([1.1, 0.5])
    assert brisol.get_style_factor_exposure([A], '2020-01-06', '2020-01-08', None) is None


# ----------------------------------------------------------------------------
# internal call interface


def test_st_and_suspended_days_hold_every_requested_id():
    c = brisol.client.get_client()
    st = c.execute('get_st_days', [A, C, 'NOT.EXIST'], 20200102, 20200108)
    assert st == {A: [], C: [20200102, 20200103, 20200106], 'NOT.EXIST': []}
    one_day = c.execute('get_st_days', [A, C], 20200106, 20200106)
    assert [bool(one_day[i]) for i in (A, C)] == [False, True]
    sus = c.execute('get_suspended_days', [A, B], 20200103, 20200103)
    assert {k for k, v in sus.items() if v} == {A}


def test_internal_index_components_rows_in_window():
    c = client.get_client()
    rows = c.execute(
        '__internal__index_components', index_name=IDX, start_date=20200103, end_date=20200108
    )
    assert rows == [{'trade_date': T('2020-01-07'), 'component_ids': [A, B]}]
    assert (
        c.execute(
            '__internal__index_components', index_name=IDX, start_date=20200103, end_date=20200106
        )
        == []
    )


@pytest.mark.parametrize(
    'table, count, name_field',
    [
        ('__internal__zx2019_industry', 4, 'first_industry_name'),
        ('__internal__shenwan_industry', 3, 'index_name'),
        ('__internal__hk_zx2019_industry', 1, 'first_industry_name'),
        ('__internal__hk_shenwan_industry', 0, 'first_industry_name'),
        ('__internal__hk_hsi_industry', 1, 'second_industry_name'),
    ],
)
def test_industry_tables_read_whole(table, count, name_field):
    rows = client.get_client().execute(table)
    assert len(rows) == count
    for r in rows:
        assert {'order_book_id', 'start_date', name_field} <= set(r)
        assert isinstance(r['start_date'], pd.Timestamp)


def test_shenwan_rows_carry_editions_selectable_by_start_date():
    rows = pd.DataFrame(client.get_client().execute('__internal__shenwan_industry'))
    assert rows['version'].tolist() == [1, 2, 3]
    sel = pd.Series(1, index=rows.index)
    sel[rows.start_date > T('2014-01-01')] = 2
    sel[rows.start_date > T('2021-07-31')] = 3
    assert (rows['version'] == sel).all()


def test_unknown_internal_query_is_an_error():
    with pytest.raises(ValueError, match='no_such_query'):
        client.get_client().execute('no_such_query')


def test_keyword_call_forms_of_the_analysis_steps():
    close = brisol.get_price(
        order_book_ids=[A, B],
        start_date='2020-01-03',
        end_date='2020-01-07',
        fields='close',
        adjust_type='post',
        expect_df=True,
        market='cn',
    )
    assert close['close'].unstack('order_book_id').shape == (3, 2)
    bench = brisol.get_price(
        IDX,
        start_date=T('2020-01-02').date(),
        end_date='2020-01-08',
        frequency='1d',
        fields=['close'],
        expect_df=True,
        market='cn',
    )
    assert bench['close'].droplevel('order_book_id').tolist() == [1000, 1010, 1020, 1015, 1030]
    style = brisol.get_style_factor_exposure([A, B], '2020-01-03', '2020-01-03', ['size'])
    style = style.reset_index('date', drop=True)
    assert style['size'].to_dict() == {A: 0.5, B: -0.5}
    rets = (
        brisol.get_price(
            [A],
            brisol.get_previous_trading_date('2020-01-06'),
            '2020-01-08',
            fields='close',
            adjust_type='post',
        )
        .pct_change()
        .iloc[1:]
    )
    assert rets.index[0] == T('2020-01-06') and list(rets.columns) == [A]
