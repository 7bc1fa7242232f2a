"""Industry classification loaders against a recording client."""

import numpy as np
import pandas as pd
import pytest

from corvel.analysis import sorvane

T = pd.Timestamp


def row(oid, start, name, version=0, second=None):
    return dict(
        order_book_id=oid,
        start_date=T(start),
        first_industry_name=name,
        second_industry_name=second or name + '2',
        index_name=name,
        version=version,
        first_industry_code='x',
    )


def test_source_and_market_checks_ask_nothing(client):
    with pytest.raises(ValueError, match=r'^hsi: only market "hk" allowed!$'):
        sorvane.get_all_industry_data('hsi', 'cn')
    with pytest.raises(
        ValueError,
        match=r'^source: invalid source=jy, expect one of '
        r'\[sws, citics_2019, hsi\]$',
    ):
        sorvane.get_all_industry_data('jy')
    assert client.calls == []


@pytest.mark.parametrize(
    'source, market, table, name_field',
    [
        ('citics_2019', 'cn', '__internal__zx2019_industry', 'first_industry_name'),
        ('citics_2019', 'us', '__internal__zx2019_industry', 'first_industry_name'),
        ('citics_2019', 'hk', '__internal__hk_zx2019_industry', 'first_industry_name'),
        ('sws', 'hk', '__internal__hk_shenwan_industry', 'first_industry_name'),
        ('hsi', 'hk', '__internal__hk_hsi_industry', 'second_industry_name'),
    ],
)
def test_tables_read(client, source, market, table, name_field):
    client.tables[table] = [
        row('B', '2020-01-06', 'y'),
        row('A', '2020-01-03', 'x'),
        row('A', '2020-01-02', 'w'),
    ]
    got = sorvane.get_all_industry_data(source, market)
    assert client.calls == [('execute', (table,), {})]
    assert list(got.columns) == ['industry', 'order_book_id', 'start_date']
    assert list(got.order_book_id) == ['A', 'A', 'B']
    assert list(got.start_date) == [T('2020-01-02'), T('2020-01-03'), T('2020-01-06')]
    expected = ['w', 'x', 'y'] if name_field == 'first_industry_name' else ['w2', 'x2', 'y2']
    assert list(got.industry) == expected
    assert list(got.index) == [2, 1, 0]  # the labels of the rows as read


def test_shenwan_editions_by_start_date(client):
    client.tables['__internal__shenwan_industry'] = [
        row('A', '2014-01-01', 'a1', 1),
        row('A', '2014-01-01', 'a2', 2),
        row('B', '2014-01-02', 'b1', 1),
        row('B', '2014-01-02', 'b2', 2),
        row('C', '2021-07-31', 'c2', 2),
        row('C', '2021-07-31', 'c3', 3),
        row('D', '2021-08-02', 'd2', 2),
        row('D', '2021-08-02', 'd3', 3),
    ]
    got = sorvane.get_all_industry_data('sws')
    assert list(got.industry) == ['a1', 'b2', 'c2', 'd3']
    assert list(got.columns) == ['industry', 'order_book_id', 'start_date']


def test_tables_are_memoised(client):
    client.tables['__internal__zx2019_industry'] = [row('A', '2020-01-02', 'x')]
    first = sorvane.get_all_industry_data('citics_2019', 'cn')
    second = sorvane.get_all_industry_data('citics_2019', 'cn')
    assert first is second
    sorvane.get_all_industry_category('citics_2019', 'cn')
    assert len(client.named('execute')) == 1


def test_category_codes(client):
    client.tables['__internal__zx2019_industry'] = [
        row('A', '2020-01-02', 'mining'),
        row('A', '2020-01-08', 'banks'),
        row('B', '2020-01-06', 'steel'),
        row('C', '2020-01-02', 'banks'),
    ]
    cat = sorvane.get_all_industry_category()
    assert list(cat.columns) == ['A', 'B', 'C']
    assert list(cat.index) == [T('2020-01-02'), T('2020-01-06'), T('2020-01-08')]
    # banks 0, mining 1, steel 2; B shows steel before its first record too
    np.testing.assert_array_equal(cat.values, [[1, 2, 0], [1, 2, 0], [0, 2, 0]])
    assert cat.dtypes.unique().tolist() == [np.dtype(int)]
    # the memoised history table is left as it was
    assert list(sorvane.get_all_industry_data().industry) == ['mining', 'banks', 'steel', 'banks']


def test_industry_of_instruments_on_dates(client):
    # 2020-01-04 and 2020-01-05 are not trading dates
    client.tables['__internal__zx2019_industry'] = [
        row('A', '2020-01-02', 'mining'),
        row('A', '2020-01-04', 'banks'),
        row('A', '2020-01-08', 'steel'),
        row('B', '2020-01-05', 'media'),
        row('B', '2020-01-07', 'autos'),
        row('C', '2020-01-04', 'lost'),
        row('D', '2020-01-06', 'food'),
    ]
    trading = [T(d) for d in ['2020-01-02', '2020-01-03', '2020-01-06', '2020-01-07', '2020-01-08']]
    client.answers['get_trading_dates'] = lambda s, e, m: [d for d in trading if s <= d <= e]
    dates = pd.DatetimeIndex(
        ['2020-01-02', '2020-01-06', '2020-01-07', '2020-01-08', '2020-01-09'], name='datetime'
    )
    got = sorvane._load_industry_data(
        pd.Index(['A', 'B', 'C', 'D', 'E'], name='order_book_id'), dates, market='cn'
    )
    assert client.named('get_trading_dates') == [
        ('get_trading_dates', (T('2020-01-02'), T('2020-01-08'), 'cn'), {})
    ]
    assert got.index.names == ['datetime', 'order_book_id']
    table = got.unstack()
    # A's change on a non-trading day never takes effect
    assert list(table['A']) == ['mining', 'mining', 'mining', 'steel']
    # B's first record is lost, so the days before its next change take that industry
    assert list(table['B']) == ['autos', 'autos', 'autos', 'autos']
    # D shows its first industry on earlier dates too
    assert list(table['D']) == ['food'] * 4
    # C has no usable record, E is not in the table, 2020-01-09 is after the last change
    assert 'C' not in table and 'E' not in table
    assert T('2020-01-09') not in table.index


# Days a client may answer (corvel.data_client's DateLike), each read as the
# Timestamp it names.
DAY_FORMS = {
    'date': lambda d: d.date(),
    'text': lambda d: d.strftime('%Y-%m-%d'),
    'Timestamp in seconds': lambda d: d.as_unit('s'),
}


@pytest.mark.parametrize('form', DAY_FORMS)
@pytest.mark.parametrize(
    'source, table',
    [('citics_2019', '__internal__zx2019_industry'), ('sws', '__internal__shenwan_industry')],
)
def test_days_answered_in_any_form_give_the_same_industries(client, form, source, table):
    day = DAY_FORMS[form]
    # (edition 2 of the Shenwan table is the one in force in 2020)
    rows = [
        row('A', '2020-01-02', 'mining', 2),
        row('A', '2020-01-07', 'banks', 2),
        row('B', '2020-01-03', 'media', 2),
        row('B', '2020-01-10', 'autos', 2),
    ]
    trading = pd.bdate_range('2020-01-02', '2020-01-10')
    dates = pd.DatetimeIndex(trading[1:], name='datetime')
    ids = pd.Index(['A', 'B'], name='order_book_id')

    def industries(answer_day):
        sorvane.get_all_industry_data.cache_clear()
        client.tables[table] = [{**r, 'start_date': answer_day(r['start_date'])} for r in rows]
        client.answers['get_trading_dates'] = lambda s, e, m: [
            answer_day(d) for d in trading if T(s) <= d <= T(e)
        ]
        return sorvane._load_industry_data(ids, dates, source=source, market='cn')

    want = industries(lambda d: d)
    assert list(want.unstack()['A']) == ['mining'] * 2 + ['banks'] * 4
    assert list(want.unstack()['B']) == ['media'] * 5 + ['autos']
    pd.testing.assert_series_equal(industries(day), want)
