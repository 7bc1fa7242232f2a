"""Bad input gives a clear error or None, never a wrong answer; no input can
change what a query does."""

import os
import shutil

import duckdb
import numpy as np
import pandas as pd
import pytest
from brisol_tiny import IDX, A, B

import brisol
from brisol import client, importer, validators

pytestmark = pytest.mark.usefixtures('tiny')


@pytest.mark.parametrize(
    'call, bad',
    [
        (lambda: brisol.get_price(A, '2020-01-02', '2020-01-08', fields='closee'), 'closee'),
        (lambda: brisol.get_price(A, '2020-01-02', '2020-01-08', fields=['close', 'vwap']), 'vwap'),
        (lambda: brisol.get_price(A, '2020-01-02', '2020-01-08', adjust_type='pre'), 'pre'),
        (lambda: brisol.get_price(A, '2020-01-08', '2020-01-02'), '2020-01-08'),
        (lambda: brisol.get_price(A, 'yesterday-ish', '2020-01-08'), 'yesterday-ish'),
        (lambda: brisol.get_price(A, '2020-01-02', '2020-13-45'), '2020-13-45'),
        (lambda: brisol.get_price(A, '2020-01-02', '2020-01-08', frequency='1m'), '1m'),
        (lambda: brisol.get_price(A, '2020-01-02', '2020-01-08', frequency='tick'), 'tick'),
        (lambda: brisol.get_price(A, '2020-01-02', '2020-01-08', market='us'), 'us'),
        (lambda: brisol.get_price(12345, '2020-01-02', '2020-01-08'), '12345'),
        (lambda: brisol.get_trading_dates('2020-01-08', '2020-01-02'), '2020-01-08'),
        (lambda: brisol.get_trading_dates('2020-01-02', None), 'None'),
        (lambda: brisol.get_next_trading_date('2020-01-02', 0), '0'),
        (
            lambda: brisol.get_previous_trading_date('2020-01-02'),
            '2020-01-02',
        ),  # before the calendar
        (lambda: brisol.get_factor([A], 'market_cap', '2020-01-08', '2020-01-02'), '2020-01-08'),
        (
            lambda: brisol.get_style_factor_exposure(
                [A], '2020-01-02', '2020-01-03', factors=['size', 'charm']
            ),
            'charm',
        ),
        (lambda: brisol.get_instrument_industry([A], source='nope', date='2020-01-06'), 'nope'),
        (lambda: brisol.get_instrument_industry([A], source='hsi', date='2020-01-06'), 'hsi'),
        (lambda: brisol.all_instruments('ETF'), 'ETF'),
        (
            lambda: brisol.index_components(IDX, start_date='2020-01-08', end_date='2020-01-02'),
            '2020-01-08',
        ),
        (lambda: client.get_client().execute('get_st_days', [A], 20200108, 20200102), '2020-01-08'),
        (lambda: client.get_client().execute('get_st_days', [A], 20201345, 20201346), '20201345'),
        (lambda: brisol.get_price(A, '2020-01-02', '2020-01-08', fields=5), '5'),
        (lambda: brisol.get_factor(A, None, '2020-01-02', '2020-01-08'), 'None'),
        (lambda: brisol.get_style_factor_exposure([A], '2020-01-02', '2020-01-08', factors=5), '5'),
        (lambda: brisol.all_instruments(5), '5'),
        (lambda: brisol.get_trading_dates(2020.5, '2020-01-08'), '2020.5'),  # not 1970 + 2020 ns
        (lambda: brisol.get_trading_dates('0001-01-01', '2020-01-08'), '0001-01-01'),
        (lambda: brisol.get_price(A, '2020-01-02', '9999-12-31'), '9999-12-31'),
    ],
)
def test_clear_error_naming_the_bad_value(call, bad):
    with pytest.raises(ValueError) as info:
        call()
    assert bad in str(info.value)


@pytest.mark.parametrize(
    'value, expected',
    [
        ('2020-01-10', 20200110),
        ('20200110', 20200110),
        (20200110, 20200110),
        (pd.Timestamp('2020-01-10 15:00'), 20200110),
        (pd.Timestamp('2020-01-10').date(), 20200110),
        (pd.Timestamp('2020-01-10').to_pydatetime(), 20200110),
        ('2020/1/10', 20200110),
    ],
)
def test_ensure_date_int(value, expected):
    assert validators.ensure_date_int(value) == expected


def test_yyyymmdd_of_one_date_and_of_an_array_agree():
    """Dates become yyyymmdd integers in one function, one at a time (a
    Timestamp) or an array at a time (datetime64 values of any unit), over
    every date pandas holds, leap days and years before 1970 included."""
    days = pd.date_range('1677-09-22', '2262-04-11', freq='D')
    one_by_one = [validators.yyyymmdd(d) for d in days[::97]] + [validators.yyyymmdd(days[-1])]
    for values in (
        days.values,
        days.values.astype('datetime64[s]'),
        # through seconds: numpy 1 overflows taking the earliest nanosecond
        # date straight to days
        days.values.astype('datetime64[s]').astype('datetime64[D]'),
    ):
        numbers = validators.yyyymmdd(values)
        assert numbers.dtype == np.int64
        assert numbers[::97].tolist() + [numbers[-1]] == one_by_one
    assert validators.yyyymmdd(np.datetime64('2000-02-29')) == 20000229
    assert validators.yyyymmdd(days[:3].values).tolist() == [16770922, 16770923, 16770924]
    assert np.all(np.diff(validators.yyyymmdd(days.values)) > 0)


@pytest.mark.parametrize(
    'value', ['', 'soon', 2020011, 20201301, None, True, [2020, 1, 10], 20200110.0]
)
def test_ensure_date_int_rejects(value):
    with pytest.raises(ValueError):
        validators.ensure_date_int(value)


INJECT_ID = "000001.XSHE' OR '1'='1"
INJECT_ID2 = "x'); DROP TABLE bars; --"


def _bars_intact():
    s = brisol.get_price(A, '2020-01-02', '2020-01-08', fields='close', adjust_type='none')
    return s is not None and s.tolist() == [10.0, 10.0, 10.2, 9.6, 9.8]


@pytest.mark.parametrize(
    'call',
    [
        lambda: brisol.get_price([INJECT_ID], '2020-01-02', '2020-01-08', fields='close'),
        lambda: brisol.get_price([INJECT_ID2, INJECT_ID], '2020-01-02', '2020-01-08'),
        lambda: brisol.get_factor([INJECT_ID], 'market_cap', '2020-01-02', '2020-01-08'),
        lambda: brisol.get_factor(
            [A], 'market_cap FROM bars; DROP TABLE bars; --', '2020-01-02', '2020-01-08'
        ),
        lambda: brisol.get_factor([A], "private.x' OR '1'='1", '2020-01-02', '2020-01-08'),
        lambda: brisol.index_components("000300.XSHG' OR '1'='1", '2020-01-06'),
        lambda: brisol.index_components(INJECT_ID2, start_date='2020-01-02', end_date='2020-01-08'),
        lambda: brisol.get_instrument_industry([INJECT_ID], date='2020-01-06'),
        lambda: brisol.get_style_factor_exposure([INJECT_ID2], '2020-01-02', '2020-01-08'),
        lambda: brisol.instruments(INJECT_ID),
    ],
)
def test_injection_through_an_id_or_a_name_finds_nothing(call):
    assert call() in (None, [])
    assert _bars_intact()


@pytest.mark.parametrize(
    'call',
    [
        lambda: brisol.get_price([A], '2020-01-02', '2020-01-08', fields='close, 1 AS open'),
        lambda: brisol.get_price(
            [A], '2020-01-02', '2020-01-08', fields=['close FROM bars; DROP TABLE bars; --']
        ),
        lambda: brisol.get_style_factor_exposure(
            [A], '2020-01-02', '2020-01-08', factors=['size FROM bars --']
        ),
        lambda: brisol.get_price([A], "2020-01-02' OR '1'='1", '2020-01-08'),
    ],
)
def test_injection_through_a_field_or_date_is_rejected(call):
    with pytest.raises(ValueError):
        call()
    assert _bars_intact()


def test_injection_through_a_private_factor_name_is_rejected(tiny_copy):
    frame = pd.DataFrame({A: [1.0]}, index=pd.to_datetime(['2020-01-03']))
    with pytest.raises(ValueError):
        brisol.store_private_factor("x'; DROP TABLE bars; --", frame)
    assert _bars_intact()


@pytest.mark.parametrize(
    'name, values, bad',
    [
        (5, pd.DataFrame({A: [1.0]}, index=pd.to_datetime(['2020-01-03'])), '5'),
        (
            'dup',
            pd.DataFrame({A: [1.0, 2.0]}, index=pd.to_datetime(['2020-01-03', '2020-01-03'])),
            '2020-01-03',
        ),
        (
            'dup',
            pd.Series(
                [1.0, 2.0], index=pd.MultiIndex.from_tuples([(A, pd.Timestamp('2020-01-06'))] * 2)
            ),
            '2020-01-06',
        ),
    ],
)
def test_private_factor_values_that_cannot_be_stored(tiny_copy, name, values, bad):
    with pytest.raises(ValueError) as info:
        brisol.store_private_factor(name, values)
    assert bad in str(info.value)
    assert brisol.get_factor([A], 'private.dup', '2020-01-02', '2020-01-08') is None


def test_importer_checks_table_and_column_names(tmp_path):
    path = str(tmp_path / 'own.duckdb')
    importer.create_store(path)
    csv = tmp_path / 'bars.csv'
    csv.write_text('order_book_id,date,close,"close; DROP TABLE bars"\nX,2020-01-02,1.0,2\n')
    with pytest.raises(ValueError, match='DROP TABLE'):
        importer.import_file(path, 'bars', str(csv))
    with pytest.raises(ValueError, match='bars; --'):
        importer.import_file(path, 'bars; --', str(csv))


def test_importer_refuses_rows_given_twice_and_changes_nothing(tmp_path):
    path = str(tmp_path / 'own.duckdb')
    importer.create_store(path)
    good = tmp_path / 'bars.csv'
    good.write_text('order_book_id,date,close\nX,2020-01-02,1.0\n')
    with pytest.warns(importer.UnreadableRowsWarning, match='not in table instruments'):
        assert importer.import_file(path, 'bars', str(good)) == 1
    again = tmp_path / 'more.csv'
    again.write_text('order_book_id,date,close\nY,2020-01-02,2.0\nX,2020-01-02,3.0\n')
    with pytest.raises(ValueError, match='2020-01-02'):
        importer.import_file(path, 'bars', str(again))
    con = duckdb.connect(path, read_only=True)
    try:
        assert con.execute('SELECT order_book_id, close FROM bars').fetchall() == [('X', 1.0)]
    finally:
        con.close()


def test_user_data_imported_from_csv_and_parquet(tmp_path, tiny_path):
    """A store assembled from files answers like the original."""
    folder = tmp_path / 'files'
    folder.mkdir()
    src = duckdb.connect(tiny_path, read_only=True)
    try:
        src.execute("COPY calendar TO '%s' (HEADER)" % (folder / 'calendar.csv'))
        src.execute("COPY instruments TO '%s' (HEADER)" % (folder / 'instruments.csv'))
        src.execute(
            'COPY (SELECT order_book_id, date, close, volume, adj_factor FROM bars) '
            "TO '%s' (FORMAT PARQUET)" % (folder / 'bars.parquet')
        )
    finally:
        src.close()
    path = str(tmp_path / 'own.duckdb')
    added = importer.import_directory(path, str(folder))
    assert added == {'bars': 20, 'calendar': 8, 'instruments': 5}
    brisol.init(path)
    s = brisol.get_price(A, '2020-01-02', '2020-01-08', fields='close')
    assert s.tolist() == pytest.approx([10.0, 10.0, 10.2, 10.08, 10.29])
    assert brisol.get_price(A, '2020-01-02', '2020-01-08', fields='open').isna().all()
    assert brisol.get_latest_trading_date() == pd.Timestamp('2020-01-08')
    assert brisol.get_trading_dates('2020-01-01', '2020-01-31', 'hk')[-1] == pd.Timestamp(
        '2020-01-07'
    )


def test_init_with_a_missing_file_is_an_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        brisol.init(str(tmp_path / 'missing.duckdb'))


def test_init_create_builds_a_small_market(tmp_path):
    path = str(tmp_path / 'built.duckdb')
    brisol.init(path, create=True, n_stocks=20, n_hk=5, start='2019-01-02', end='2019-03-29')
    assert os.path.exists(path)
    assert brisol.get_latest_trading_date() == pd.Timestamp('2019-03-29')
    assert len(brisol.all_instruments('CS')) <= 20
    assert brisol.get_price(B, '2019-01-02', '2019-03-29', fields='close') is not None
    shutil.rmtree(tmp_path, ignore_errors=True)
