"""Imports: one transaction (a file that cannot be imported leaves the store
as it was), numbers that are not finite refused naming the file, row and
column, rows the reads cannot find reported, and the help that says what a
store needs."""

import contextlib
import datetime as dt
import errno
import gzip
import io
import math
import os
import re
import shutil
import subprocess
import sys
import warnings

import duckdb
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from holder import IN_USE, held_open

import brisol
from brisol import importer, schema

CALENDAR = 'market,date\ncn,2021-01-02\ncn,2021-01-03\n'
INSTRUMENTS = (
    'order_book_id,symbol,type,exchange,market,listed_date,de_listed_date\n'
    'X,x,CS,XSHE,cn,2010-01-04,0000-00-00\n'
    'Y,y,CS,XSHG,cn,2010-01-04,0000-00-00\n'
)
# brisol's folder for a child process
PYTHONPATH = os.path.dirname(os.path.dirname(brisol.__file__))

BARS = 'order_book_id,date,close,volume\nX,2021-01-02,1.0,100\nY,2021-01-03,2.0,200\n'


def parquet_bytes(text):
    """The bytes of a Parquet file holding the rows of the CSV ``text``."""
    out = io.BytesIO()
    pd.read_csv(io.StringIO(text), dtype=str).to_parquet(out)
    return out.getvalue()


# The instruments in GBK, as a Windows spreadsheet in China saves them
INSTRUMENTS_GBK = INSTRUMENTS.replace('X,x,', 'X,平安银行,').encode('gbk')


def write(folder, **files):
    """Files named after their table (``bars='...'`` -> bars.csv,
    ``bars__2024__parquet=frame`` -> bars.2024.parquet) in ``folder``: text,
    bytes, a frame or an Arrow table written as Parquet, or a dict: a folder
    of such files."""
    folder.mkdir(exist_ok=True)
    for name, data in files.items():
        path = folder / (name.replace('__', '.') if '__' in name else name + '.csv')
        if isinstance(data, dict):
            write(path, **data)
        elif isinstance(data, pd.DataFrame):
            data.to_parquet(path)
        elif isinstance(data, pa.Table):
            pq.write_table(data, path)
        elif isinstance(data, bytes):
            path.write_bytes(data)
        else:
            path.write_text(data)
    return str(folder)


def contents(path):
    """Every row of every table of the store ``path``, or None when there is no store."""
    if not os.path.exists(path):
        return None
    con = duckdb.connect(path, read_only=True)
    try:
        return {
            t: sorted(map(repr, con.execute('SELECT * FROM %s' % t).fetchall()))
            for t in schema.TABLES
        }
    finally:
        con.close()


# ---------------------------------------------------------------- one transaction

# (files of the folder, what the error says); the files sort in this order,
# so the bad one comes after others were imported
FAILING = {
    'a key twice in the last file': (
        dict(bars=BARS, st_days='order_book_id,date\nX,2021-01-02\nX,2021-01-02\n'),
        ValueError,
        'given twice',
    ),
    'three files, the last bad': (
        dict(
            bars=BARS,
            calendar=CALENDAR,
            suspended_days='order_book_id,date\nX,2021-01-02\nX,2021-01-02\n',
        ),
        ValueError,
        'given twice',
    ),
    'a value not of its type': (
        dict(
            calendar=CALENDAR,
            instruments=INSTRUMENTS,
            style_exposures='order_book_id,date,size\nX,2021-01-02,big\n',
        ),
        duckdb.ConversionException,
        'big',
    ),
    'a number that is not finite': (
        dict(
            calendar=CALENDAR,
            instruments=INSTRUMENTS,
            shares='order_book_id,date,total_shares\nX,2021-01-02,1e999\n',
        ),
        ValueError,
        'not a finite number',
    ),
    'a required column missing': (
        dict(bars=BARS, calendar='date\n2021-01-02\n'),
        ValueError,
        'lacks',
    ),
    'a date of another form': (
        dict(bars=BARS, calendar='market,date\ncn,2021-01-02\ncn,01/03/2021\n'),
        importer.ConversionError,
        'not a date YYYY-MM-DD',
    ),
    'a key in two files of a table': (
        dict(bars=BARS, calendar__a__csv=CALENDAR, calendar__b__csv=CALENDAR),
        importer.ConstraintError,
        'given twice',
    ),
    'an instrument twice': (
        dict(bars=BARS, instruments=INSTRUMENTS + 'X,x,CS,XSHE,cn,2010-01-04,0000-00-00\n'),
        importer.ConstraintError,
        'given twice',
    ),
    'a row with a field too many': (
        dict(
            calendar=CALENDAR,
            instruments=INSTRUMENTS,
            style_exposures='order_book_id,date,size\nX,2021-01-02,0.5,1\n',
        ),
        ValueError,
        'has 4 fields',
    ),
    'an empty file': (dict(bars=BARS, calendar=''), ValueError, 'empty'),
    'a CSV file in GBK': (
        dict(bars=BARS, calendar=CALENDAR, instruments=INSTRUMENTS_GBK),
        importer.FileFormatError,
        'not UTF-8 text',
    ),
    'text named .parquet': (
        dict(bars__parquet=BARS, calendar=CALENDAR),
        importer.FileFormatError,
        'not a Parquet file',
    ),
    'a Parquet file cut short': (
        dict(bars=BARS, calendar__parquet=parquet_bytes(CALENDAR)[:-100]),
        importer.FileFormatError,
        'cut short',
    ),
    'compressed bytes named .csv': (
        dict(bars=BARS, calendar=gzip.compress(CALENDAR.encode())),
        importer.FileFormatError,
        'not CSV text',
    ),
    'a folder named for a table': (
        dict(bars=BARS, calendar__2024=dict(calendar=CALENDAR)),
        ValueError,
        'a folder, not a file',
    ),
}


@pytest.fixture
def existing(tiny_path, tmp_path):
    """A store with rows of its own (a copy of the tiny store)."""
    path = str(tmp_path / 'existing.duckdb')
    shutil.copy(tiny_path, path)
    return path


def assert_closes_read_back(path):
    """The client, pointed at the store, reads the two closes of the small
    market the tests below import (X on 2021-01-02, Y on 2021-01-03)."""
    brisol.init(path)
    try:
        closes = brisol.get_price(['X', 'Y'], '2021-01-02', '2021-01-03', fields='close')
        assert closes.stack().dropna().to_dict() == {
            (pd.Timestamp('2021-01-02'), 'X'): 1.0,
            (pd.Timestamp('2021-01-03'), 'Y'): 2.0,
        }
    finally:
        brisol.init(None)


@pytest.mark.parametrize('case', list(FAILING))
@pytest.mark.parametrize('replace', [False, True])
def test_a_directory_import_that_fails_leaves_the_store_as_it_was(
    existing, tmp_path, case, replace
):
    files, error, says = FAILING[case]
    folder = write(tmp_path / 'files', **files)
    before = contents(existing)
    with pytest.raises(error, match=says):
        importer.import_directory(existing, folder, replace=replace)
    assert contents(existing) == before
    # a store the import creates is gone again
    new = str(tmp_path / 'new.duckdb')
    with pytest.raises(error, match=says):
        importer.import_directory(new, folder, replace=replace)
    assert not os.path.exists(new) and not os.path.exists(new + '.wal')


def test_a_file_import_that_fails_leaves_a_new_store_uncreated(tmp_path):
    source = write(tmp_path / 'files', bars='order_book_id,date,close\nX,2021-01-02,1e999\n')
    path = str(tmp_path / 'new.duckdb')
    with pytest.raises(ValueError, match='not a finite number'):
        importer.import_file(path, 'bars', os.path.join(source, 'bars.csv'))
    assert not os.path.exists(path)


def test_a_directory_import_writes_every_file(tmp_path):
    folder = write(tmp_path / 'files', bars=BARS, calendar=CALENDAR, instruments=INSTRUMENTS)
    path = str(tmp_path / 'own.duckdb')
    assert importer.import_directory(path, folder) == {'bars': 2, 'calendar': 2, 'instruments': 2}
    # again with replace: the same rows, not twice
    assert importer.import_directory(path, folder, replace=True) == {
        'bars': 2,
        'calendar': 2,
        'instruments': 2,
    }
    assert_closes_read_back(path)


# ---------------------------------------------------------------- numbers that are not finite

HUGE = '9' * 400


@pytest.mark.parametrize(
    'value, shown',
    [('1e999', 'inf'), ('-1e999', '-inf'), (HUGE, 'inf'), ('inf', 'inf'), ('nan', 'nan')],
)
@pytest.mark.parametrize('column', ['close', 'volume'])
def test_numbers_that_are_not_finite_are_refused_naming_file_row_and_column(
    tmp_path, value, shown, column
):
    rows = {'close': ['1.0', '2.0', '3.0'], 'volume': ['10', '20', '30']}
    rows[column][1] = value
    text = 'order_book_id,date,close,volume\n' + ''.join(
        'X,2021-01-0%d,%s,%s\n' % (day, c, v) for day, c, v in zip((2, 3, 6), *rows.values())
    )
    source = tmp_path / 'bars.csv'
    source.write_text(text)
    path = str(tmp_path / 'own.duckdb')
    importer.create_store(path)
    before = contents(path)
    with pytest.raises(ValueError) as info:
        importer.import_file(path, 'bars', str(source))
    assert str(info.value) == (
        '%s: row 2, column %s: %s is not a finite number (leave a missing value empty)'
        % (source, column, shown)
    )
    assert contents(path) == before


def test_numbers_that_are_not_finite_in_a_parquet_file(tmp_path):
    source = str(tmp_path / 'shares.parquet')
    pd.DataFrame(
        {
            'order_book_id': ['X', 'X', 'X'],
            'date': pd.to_datetime(['2021-01-02', '2021-01-03', '2021-01-06']),
            'total_shares': [1e9, 1e9, 1e9],
            'a_shares': [5e8, 5e8, -math.inf],
        }
    ).to_parquet(source)
    with pytest.raises(ValueError, match=re.escape('row 3, column a_shares: -inf')):
        importer.import_file(str(tmp_path / 'own.duckdb'), 'shares', source)


def test_an_empty_field_is_a_missing_number(tmp_path):
    source = write(tmp_path / 'files', bars='order_book_id,date,close,volume\nX,2021-01-02,,5\n')
    path = str(tmp_path / 'own.duckdb')
    with pytest.warns(importer.UnreadableRowsWarning):
        assert importer.import_file(path, 'bars', os.path.join(source, 'bars.csv')) == 1
    assert contents(path)['bars'] == [
        repr(('X', pd.Timestamp('2021-01-02').date(), None, None, None, None, 5.0, None, None, 1.0))
    ]


# ---------------------------------------------------------------- forms of values


def refused(tmp_path, files):
    """The error of importing a folder of ``files`` into a new store (which
    is not created), and its message with the folder left out."""
    folder = write(tmp_path / 'files', **files)
    path = str(tmp_path / 'own.duckdb')
    with pytest.raises(ValueError) as info:
        importer.import_directory(path, folder)
    assert not os.path.exists(path)
    return info.value, str(info.value).replace(folder + os.sep, '')


BAD_DATES = {
    'month first, as in a calendar': (
        dict(calendar='market,date\ncn,01/02/2024\ncn,01/03/2024\ncn,01/04/2024\n'),
        "calendar.csv: row 1, column date: '01/02/2024' is not a date YYYY-MM-DD",
    ),
    'one of another form among bars': (
        dict(
            bars='order_book_id,date,close\n'
            + 'X,2024-01-0%d,1\n' * 3 % (2, 3, 4)
            + 'X,2024/01/05,1\n'
        ),
        "bars.csv: row 4, column date: '2024/01/05' is not a date YYYY-MM-DD",
    ),
    'a day the month lacks': (
        dict(st_days='order_book_id,date\nX,2024-02-30\n'),
        "st_days.csv: row 1, column date: '2024-02-30' is not a date YYYY-MM-DD",
    ),
    'a listing date of another form': (
        dict(instruments=INSTRUMENTS.replace('2010-01-04', '03/04/2010')),
        "instruments.csv: row 1, column listed_date: '03/04/2010' is not a date YYYY-MM-DD",
    ),
    'a listing date that is none': (
        dict(instruments=INSTRUMENTS.replace('XSHG,cn,2010-01-04', 'XSHG,cn,soon')),
        "instruments.csv: row 2, column listed_date: 'soon' is not a date YYYY-MM-DD",
    ),
    'a delisting date that is none': (
        dict(instruments=INSTRUMENTS.replace('0000-00-00', 'never', 1)),
        "instruments.csv: row 1, column de_listed_date: 'never' is not a date YYYY-MM-DD "
        "(nor '0000-00-00': not delisted)",
    ),
    'a time zone DuckDB does not know': (
        dict(
            st_days__parquet=pa.table(
                {
                    'order_book_id': ['X'],
                    'date': pa.array([0], pa.timestamp('ms', tz='Mars/Olympus_Mons')),
                }
            )
        ),
        "st_days.parquet: column date holds timestamps in the time zone 'Mars/Olympus_Mons', "
        "which DuckDB does not know (write them in a zone such as 'Asia/Shanghai' or "
        "'+08:00', or as dates)",
    ),
    'a Parquet text column': (
        dict(
            suspended_days__parquet=pd.DataFrame(
                {'order_book_id': ['X', 'X'], 'date': ['2024-01-02', '20240103']}
            )
        ),
        "suspended_days.parquet: row 2, column date: '20240103' is not a date YYYY-MM-DD",
    ),
}


@pytest.mark.parametrize('case', list(BAD_DATES))
def test_dates_are_read_as_yyyy_mm_dd_and_nothing_else(tmp_path, case):
    files, said = BAD_DATES[case]
    error, message = refused(tmp_path, files)
    assert message == said
    assert isinstance(error, duckdb.ConversionException)  # as DuckDB's reader raised


# A bars file whose fifth line is its third row: a blank line is no row, a
# quoted field may span lines.
LINES = 'order_book_id,date,close\nX,2024-01-02,1\n\n"X\nY",2024-01-03,1\n%s\n'


@pytest.mark.parametrize(
    'row, said, error',
    [
        ('X,2024/01/04,1', "column date: '2024/01/04' is not a date YYYY-MM-DD", 'Conversion'),
        ('X,2024-01-04,1e999', 'column close: inf is not a finite number', 'Conversion'),
        ('X,2024-01-04,ten', "column close: 'ten' is not a number", 'Conversion'),
        ('X,,1', 'column date: no value; the column needs one', 'Constraint'),
        ('X,2024-01-04,1,2', 'has 4 fields, the header 3 (order_book_id,date,close)', None),
    ],
)
def test_every_error_counts_rows_as_the_help_says(tmp_path, row, said, error):
    found, message = refused(tmp_path, dict(bars=LINES % row))
    assert message.startswith('bars.csv: row 3' + (', ' if error else ' ') + said), message
    if error:
        assert isinstance(found, getattr(duckdb, error + 'Exception'))


@pytest.mark.parametrize(
    'files, said',
    [
        (
            dict(
                bars__parquet=pa.table(
                    {'order_book_id': ['X'], 'date': ['2024-01-03'], 'close': [True]}
                )
            ),
            'bars.parquet: row 1, column close: True is a boolean, not a number',
        ),
        (
            dict(
                style_exposures__parquet=pa.table(
                    {
                        'order_book_id': ['X', 'Y'],
                        'date': ['2024-01-03', '2024-01-04'],
                        'size': [None, False],
                    }
                )
            ),
            'style_exposures.parquet: row 2, column size: False is a boolean, not a number',
        ),
        (
            dict(
                industries__parquet=pa.table(
                    {
                        'source': ['sws'],
                        'order_book_id': ['X'],
                        'start_date': ['2024-01-03'],
                        'first_industry_name': ['银行'],
                        'version': [True],
                    }
                )
            ),
            'industries.parquet: row 1, column version: True is a boolean, not a whole number',
        ),
    ],
    ids=['a close', 'a second row', 'a whole number'],
)
def test_booleans_where_numbers_belong_are_refused(tmp_path, files, said):
    error, message = refused(tmp_path, files)
    assert message == said
    assert isinstance(error, importer.ConversionError)


@pytest.mark.parametrize(
    'files, said',
    [
        (dict(instruments=''), 'instruments.csv: the file is empty or has no header'),
        (
            dict(instruments='\n' + INSTRUMENTS),
            'instruments.csv: the file is empty or has no header',
        ),
        (dict(bars__csv__gz=gzip.compress(b'')), 'bars.csv.gz: the file is empty or has no header'),
        (dict(bars__parquet=b''), 'bars.parquet: the file is empty, not a Parquet file'),
        (
            dict(bars='order_book_id,date,close\n' + 'X,2024-01-02,1\n' * 30000 + 'X,2024-01-03\n'),
            'bars.csv: row 30001 has 2 fields, the header 3',
        ),
        (
            dict(bars='order_book_id,date,close\nX,"2024-01-02,1\n'),
            'bars.csv: row 1 cannot be read as CSV',
        ),
        (
            dict(
                instruments=INSTRUMENTS.replace(
                    'Y,y,CS,XSHG,cn,2010-01-04,0000-00-00', 'Y,y,CS,XSHG,cn,2010-01-04,'
                )
            ),
            'instruments.csv: row 2, column de_listed_date: no value; the column needs one '
            "('0000-00-00': not delisted)",
        ),
    ],
    ids=[
        'empty',
        'blank first line',
        'empty gz',
        'empty parquet',
        'a row short',
        'a quote open',
        'no delisting date',
    ],
)
def test_files_and_rows_that_cannot_be_read_are_named(tmp_path, files, said):
    assert refused(tmp_path, files)[1].startswith(said)


# Files that are not of the kind their names say: (files, the message with
# the folder left out, the class of its cause: the error of the reader that
# found the fault, DuckDB's or gzip's)
NOT_OF_ITS_KIND = {
    'a CSV file in GBK': (
        dict(instruments=INSTRUMENTS_GBK),
        'instruments.csv: not UTF-8 text: row 1, column symbol holds '
        "b'\\xc6\\xbd\\xb0\\xb2\\xd2\\xf8\\xd0\\xd0'; save the file as UTF-8",
        duckdb.Error,
    ),
    'a header in GBK': (
        dict(private_factors='name,order_book_id,date,收盘\n'.encode('gbk')),
        'private_factors.csv: not UTF-8 text: the header names the column '
        "b'\\xca\\xd5\\xc5\\xcc'; "
        'save the file as UTF-8',
        None,
    ),
    'UTF-16': (
        dict(calendar=CALENDAR.encode('utf-16')),
        'calendar.csv: not UTF-8 text but UTF-16; save the file as UTF-8',
        None,
    ),
    'compressed bytes named .csv': (
        dict(calendar=gzip.compress(CALENDAR.encode())),
        'calendar.csv: not CSV text but gzip-compressed data (a compressed CSV file is read '
        'when named .csv.gz)',
        None,
    ),
    'a Parquet file named .csv': (
        dict(calendar=parquet_bytes(CALENDAR)),
        'calendar.csv: not CSV text but a Parquet file (read when named .parquet or .pq)',
        None,
    ),
    'binary bytes named .csv': (
        dict(calendar=b'\x07\x00\x00\x00market,date\n'),
        "calendar.csv: not CSV text: its first line holds the control byte b'\\x07'",
        None,
    ),
    'text named .csv.gz': (
        dict(calendar__csv__gz=CALENDAR),
        'calendar.csv.gz: not gzip-compressed data, as its name says',
        gzip.BadGzipFile,
    ),
    'a .csv.gz file cut short': (
        dict(
            calendar__csv__gz=gzip.compress(
                ('market,date\n' + 'cn,2021-01-02\n' * 20000).encode(), mtime=0
            )[:-200]
        ),
        'calendar.csv.gz: its gzip-compressed data ends early or is damaged',
        duckdb.Error,
    ),
    'text named .parquet': (
        dict(bars__parquet=BARS),
        'bars.parquet: not a Parquet file but text (a CSV file is read when named .csv)',
        duckdb.Error,
    ),
    'bytes named .parquet': (
        dict(bars__parquet=bytes(range(256)) * 4),
        'bars.parquet: not a Parquet file',
        duckdb.Error,
    ),
    'a Parquet file cut short': (
        dict(bars__parquet=parquet_bytes(BARS)[:-100]),
        'bars.parquet: a Parquet file cut short (its end is missing)',
        duckdb.Error,
    ),
}


@pytest.mark.parametrize('case', list(NOT_OF_ITS_KIND))
def test_a_file_not_of_its_kind_is_named_with_what_it_is(tmp_path, case):
    files, said, cause = NOT_OF_ITS_KIND[case]
    error, message = refused(tmp_path, files)
    assert message == said
    # the importer's own error, caught as DuckDB's reader error was
    assert isinstance(error, importer.FileFormatError)
    assert isinstance(error, duckdb.InvalidInputException)
    assert isinstance(error.__cause__, cause) if cause else error.__cause__ is None


def test_a_folder_named_for_a_table_is_named_as_a_folder(tmp_path):
    message = refused(tmp_path, dict(bars__2024=dict(bars=BARS)))[1]
    assert message == (
        'bars.2024: a folder, not a file: import_directory reads the files of the folder it '
        'is given, not those of its folders'
    )


def test_values_are_kept_as_written(tmp_path):
    """Ids keep their zeros, text dates their form (and '0000-00-00',
    '2999-12-31'), whatever the order of the columns and the separator."""
    folder = write(
        tmp_path / 'files',
        calendar='date;market\n2024-01-02 ;cn\n',
        instruments='de_listed_date,listed_date,market,exchange,type,symbol,order_book_id\n'
        '0000-00-00,2010-01-04,cn,XSHE,CS,a,000001\n'
        '2020-06-30,2999-12-31,cn,XSHG,CS,b,600000\n',
    )
    path = str(tmp_path / 'own.duckdb')
    assert importer.import_directory(path, folder) == {'calendar': 1, 'instruments': 2}
    more = tmp_path / 'more.parquet'  # a listing date from a date column
    pd.DataFrame(
        {
            'order_book_id': ['000002'],
            'type': ['CS'],
            'market': ['cn'],
            'listed_date': pd.to_datetime(['2011-03-04']),
            'de_listed_date': ['0000-00-00'],
        }
    ).to_parquet(more)
    assert importer.import_file(path, 'instruments', more) == 1
    rows = contents(path)
    assert rows['calendar'] == [repr(('cn', pd.Timestamp('2024-01-02').date()))]
    assert rows['instruments'] == sorted(
        map(
            repr,
            [
                ('000001', 'a', 'CS', 'XSHE', 'cn', '2010-01-04', '0000-00-00', None, None),
                ('600000', 'b', 'CS', 'XSHG', 'cn', '2999-12-31', '2020-06-30', None, None),
                ('000002', None, 'CS', None, 'cn', '2011-03-04', '0000-00-00', None, None),
            ],
        )
    )


# ---------------------------------------------------------------- timestamps with a time zone


def stamps(days, zone, unit='ms', at='00:00'):
    """Arrow timestamps of ``unit`` at the time ``at`` of ``days`` in ``zone``
    (None: naive)."""
    times = pd.to_datetime(['%s %s' % (day, at) for day in days])
    if zone is not None:
        times = times.tz_localize(zone)
    return pa.array(times).cast(pa.timestamp(unit, tz=zone))


DAYS = ['2024-01-03', '2024-01-04', '2024-01-05']

# Timestamps in several zones, each at an hour whose day in UTC, in Shanghai
# or in New York is another; naive ones and dates stay as they are.
ZONED = dict(
    calendar__parquet=pa.table({'market': ['cn'] * 3, 'date': stamps(DAYS, 'Asia/Shanghai')}),
    instruments__parquet=pa.table(
        {
            'order_book_id': ['X', 'Y'],
            'type': ['CS', 'CS'],
            'market': ['cn', 'cn'],
            'listed_date': stamps(['2010-01-04', '2011-01-04'], 'Asia/Shanghai'),
            'de_listed_date': ['0000-00-00', '0000-00-00'],
        }
    ),
    bars__parquet=pa.table(
        {
            'order_book_id': ['X'] * 3,
            'date': stamps(DAYS, 'America/New_York', 'ns', '23:30'),
            'close': [1.0, 2.0, 3.0],
        }
    ),
    st_days__parquet=pa.table({'order_book_id': ['X'], 'date': stamps(DAYS[1:2], '+08:00', 's')}),
    suspended_days__parquet=pa.table(
        {'order_book_id': ['Y'], 'date': stamps(DAYS[2:], None, 'us', '23:59')}
    ),
    ex_factors__parquet=pa.table(
        {'order_book_id': ['Y'], 'date': pa.array(pd.to_datetime(DAYS[:1]).date, pa.date32())}
    ),
)

# The import in a process of its own (the machine's zone is read at start);
# any warning (rows off the calendar) fails it.
IMPORT = """
import sys, warnings
warnings.simplefilter('error')
from brisol import importer
importer.import_directory(sys.argv[1], sys.argv[2])
"""


def int96(frame):
    """The bytes of a Parquet file of ``frame`` whose timestamps are stored
    as INT96 (as Spark and Hive write them), an instant in UTC; pandas names
    the zone of a column in the file's metadata."""
    out = io.BytesIO()
    frame.to_parquet(out, use_deprecated_int96_timestamps=True)
    return out.getvalue()


def zoned(days, zone, at='00:00'):
    return pd.to_datetime(['%s %s' % (day, at) for day in days]).tz_localize(zone)


# The files of ZONED, their timestamps stored as INT96; the naive ones at
# midnight (a file that names no zone for them).
INT96 = dict(
    calendar__parquet=int96(
        pd.DataFrame({'market': ['cn'] * 3, 'date': zoned(DAYS, 'Asia/Shanghai')})
    ),
    instruments__parquet=int96(
        pd.DataFrame(
            {
                'order_book_id': ['X', 'Y'],
                'type': ['CS', 'CS'],
                'market': ['cn', 'cn'],
                'listed_date': zoned(['2010-01-04', '2011-01-04'], 'Asia/Shanghai'),
                'de_listed_date': ['0000-00-00', '0000-00-00'],
            }
        )
    ),
    bars__parquet=int96(
        pd.DataFrame(
            {
                'order_book_id': ['X'] * 3,
                'date': zoned(DAYS, 'America/New_York', '23:30'),
                'close': [1.0, 2.0, 3.0],
            }
        )
    ),
    st_days__parquet=int96(
        pd.DataFrame(
            {'order_book_id': ['X'], 'date': zoned(DAYS[1:2], dt.timezone(dt.timedelta(hours=8)))}
        )
    ),
    suspended_days__parquet=int96(
        pd.DataFrame({'order_book_id': ['Y'], 'date': pd.to_datetime(DAYS[2:])})
    ),
    ex_factors__parquet=ZONED['ex_factors__parquet'],
)


@pytest.mark.parametrize('machine_zone', ['UTC', 'Asia/Shanghai', 'America/New_York'])
@pytest.mark.parametrize('files', [ZONED, INT96], ids=['zoned', 'int96'])
def test_a_timestamp_with_a_time_zone_is_on_its_day_in_its_zone(tmp_path, machine_zone, files):
    folder = write(tmp_path / 'files', **files)
    path = str(tmp_path / 'own.duckdb')
    env = dict(os.environ, TZ=machine_zone, PYTHONPATH=PYTHONPATH)
    run = subprocess.run(
        [sys.executable, '-c', IMPORT, path, folder], env=env, capture_output=True, text=True
    )
    assert run.returncode == 0, run.stderr
    day = [pd.Timestamp(d).date() for d in DAYS]
    con = duckdb.connect(path, read_only=True)
    try:
        stored = {
            sql: con.execute(sql).fetchall()
            for sql in (
                'SELECT date FROM calendar ORDER BY 1',
                'SELECT order_book_id, listed_date FROM instruments ORDER BY 1',
                'SELECT date, close FROM bars ORDER BY 1',
                'SELECT date FROM st_days UNION ALL SELECT date FROM suspended_days '
                'UNION ALL SELECT date FROM ex_factors',
            )
        }
    finally:
        con.close()
    assert list(stored.values()) == [
        [(d,) for d in day],
        [('X', '2010-01-04'), ('Y', '2011-01-04')],
        list(zip(day, (1.0, 2.0, 3.0))),
        [(day[1],), (day[2],), (day[0],)],
    ]


# The import in a process of its own; prints the ConversionError it raised.
IMPORT_REFUSED = """
import sys
from brisol import importer
try:
    importer.import_directory(sys.argv[1], sys.argv[2])
except importer.ConversionError as exc:
    print(exc)
"""


@pytest.mark.parametrize('machine_zone', ['UTC', 'Asia/Shanghai', 'America/New_York'])
def test_an_int96_timestamp_of_no_zone_off_midnight_is_refused(tmp_path, machine_zone):
    # a midnight in UTC, then one of Shanghai written with no word of its
    # zone: 16:00 in UTC
    folder = tmp_path / 'files'
    folder.mkdir()
    pq.write_table(
        pa.table(
            {
                'order_book_id': ['X', 'X'],
                'date': pa.array(
                    [pd.Timestamp(DAYS[0]), zoned(DAYS[1:2], 'Asia/Shanghai')[0]],
                    pa.timestamp('ns'),
                ),
            }
        ),
        folder / 'st_days.parquet',
        use_deprecated_int96_timestamps=True,
    )
    path = str(tmp_path / 'own.duckdb')
    env = dict(os.environ, TZ=machine_zone, PYTHONPATH=PYTHONPATH)
    run = subprocess.run(
        [sys.executable, '-c', IMPORT_REFUSED, path, str(folder)],
        env=env,
        capture_output=True,
        text=True,
    )
    assert run.stdout == (
        '%s: row 2, column date: 2024-01-03 16:00:00 is an INT96 timestamp (as Spark and '
        'Hive write them: a time in UTC) at another time than midnight, and the file names '
        'no time zone for it: its day depends on the zone it was written in; write the '
        "column as dates, or with its zone (pandas' to_parquet names it)\n"
        % (folder / 'st_days.parquet')
    ), run.stderr
    assert not os.path.exists(path)


# ---------------------------------------------------------------- the files of a folder


def test_a_table_split_over_several_files_is_imported_whole(tmp_path):
    folder = write(
        tmp_path / 'files',
        calendar__part1__csv='market,date\ncn,2021-01-02\n',
        calendar__part2__csv='market,date\ncn,2021-01-03\n',
        instruments=INSTRUMENTS,
        bars='order_book_id,date,close,volume\nX,2021-01-02,1.0,100\n',
        bars__parquet=pd.DataFrame(
            {
                'order_book_id': ['Y'],
                'date': pd.to_datetime(['2021-01-03']),
                'close': [2.0],
                'volume': [200.0],
            }
        ),
    )
    path = str(tmp_path / 'own.duckdb')
    totals = {'bars': 2, 'calendar': 2, 'instruments': 2}
    assert importer.import_directory(path, folder) == totals
    first = contents(path)
    for _ in range(2):  # the files together replace the tables' rows
        assert importer.import_directory(path, folder, replace=True) == totals
        assert contents(path) == first
    assert_closes_read_back(path)


def test_files_named_for_no_table_are_named_in_a_warning(tmp_path):
    folder = write(
        tmp_path / 'files', calendar=CALENDAR, instruments=INSTRUMENTS, bar=BARS, notes__txt='x'
    )
    with pytest.warns(importer.FilesNotImportedWarning) as record:
        added = importer.import_directory(str(tmp_path / 'own.duckdb'), folder)
    assert added == {'calendar': 2, 'instruments': 2}
    assert len(record) == 1
    assert str(record[0].message).startswith("%s: not imported: 'bar.csv', 'notes.txt';" % folder)
    assert record[0].filename == __file__


# ---------------------------------------------------------------- keys


@pytest.mark.parametrize(
    'files, said',
    [
        (
            dict(instruments=INSTRUMENTS + 'X,x,CS,XSHE,cn,2010-01-04,0000-00-00\n'),
            "instruments.csv: rows of instruments given twice for order_book_id = 'X' (rows 1 and 3)",
        ),
        (
            dict(
                calendar__a__csv=CALENDAR,
                calendar__b__csv='market,date\ncn,2021-01-05\ncn,2021-01-03\n',
            ),
            "calendar.b.csv: rows of calendar given twice for market, date = 'cn', 2021-01-03 "
            '(row 2, and row 2 of calendar.a.csv)',
        ),
    ],
    ids=['in a file', 'in two files'],
)
def test_a_key_given_twice_is_named_with_both_rows(tmp_path, files, said):
    error, message = refused(tmp_path, files)
    assert message == said
    assert isinstance(error, duckdb.ConstraintException)


@pytest.mark.parametrize(
    'table, key',
    [
        ('instruments', "order_book_id = 'X'"),
        ('bars', "order_book_id, date = 'X', 2021-01-02"),
        ('calendar', "market, date = 'cn', 2021-01-02"),
    ],
)
def test_rows_the_store_holds_already_are_refused_pointing_at_replace(tmp_path, table, key):
    folder = write(tmp_path / 'files', bars=BARS, calendar=CALENDAR, instruments=INSTRUMENTS)
    path = str(tmp_path / 'own.duckdb')
    importer.import_directory(path, folder)
    before = contents(path)
    source = os.path.join(folder, table + '.csv')
    with pytest.raises(importer.ConstraintError) as info:
        importer.import_file(path, table, source)
    assert str(info.value) == (
        '%s: row 1: table %s holds a row for %s already (imported before? replace=True '
        'replaces the rows of the tables imported)' % (source, table, key)
    )
    # the same folder again: its first table's first row
    with pytest.raises(
        importer.ConstraintError, match=re.escape('bars.csv: row 1: table bars holds')
    ):
        importer.import_directory(path, folder)
    assert contents(path) == before


def test_a_value_out_of_form_is_named_before_a_key_the_store_holds(tmp_path):
    path = str(tmp_path / 'own.duckdb')
    importer.import_directory(path, write(tmp_path / 'files', instruments=INSTRUMENTS))
    again = write(
        tmp_path / 'again', instruments=INSTRUMENTS.replace('XSHG,cn,2010-01-04', 'XSHG,cn,soon')
    )
    with pytest.raises(importer.ConversionError, match="row 2, column listed_date: 'soon'"):
        importer.import_directory(path, again)


# ---------------------------------------------------------------- a store that cannot be written


@pytest.mark.parametrize('mode', ['read', 'write'])
def test_a_store_another_process_has_open_is_named_with_its_pid(existing, tmp_path, mode):
    folder = write(tmp_path / 'files', calendar=CALENDAR)
    before = contents(existing)
    with held_open(existing, mode) as child, pytest.raises(importer.StoreInUseError) as info:
        importer.import_directory(existing, folder)
    assert str(info.value) == IN_USE % (existing, ' (PID %d)' % child.pid)
    assert isinstance(info.value, duckdb.IOException)  # caught as DuckDB's was
    assert isinstance(info.value.__cause__, duckdb.IOException)
    assert contents(existing) == before


def test_a_store_in_use_by_a_process_duckdb_does_not_name(existing, tmp_path, monkeypatch):
    def refuse(path, *args, **kwargs):
        raise duckdb.IOException(
            'IO Error: Could not set lock on file "%s": Resource temporarily unavailable' % path
        )

    folder = write(tmp_path / 'files', calendar=CALENDAR)
    monkeypatch.setattr(duckdb, 'connect', refuse)
    with pytest.raises(importer.StoreInUseError) as info:
        importer.import_directory(existing, folder)
    assert str(info.value) == IN_USE % (existing, '')


@contextlib.contextmanager
def unwritable(path):
    """``path`` (a file or a folder) made unwritable: by its mode, or for
    root, whom modes do not stop, by the immutable attribute (which stops
    root too); the reason the system then gives."""
    if os.geteuid() != 0:
        mode = os.stat(path).st_mode
        os.chmod(path, mode & ~0o222)
        try:
            yield os.strerror(errno.EACCES)
        finally:
            os.chmod(path, mode)
        return
    if shutil.which('chattr') is None:
        pytest.skip('running as root, and chattr (e2fsprogs) is not installed')
    made = subprocess.run(['chattr', '+i', path], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip('running as root, and the immutable attribute is refused: %s' % made.stderr)
    try:
        yield os.strerror(errno.EPERM)
    finally:
        subprocess.run(['chattr', '-i', path], check=True)


@pytest.mark.parametrize(
    'case, said',
    [
        ('its file', 'brisol store {store} cannot be written ({reason})'),
        (
            'its folder',
            'brisol store {store} cannot be written: its folder {folder} cannot be written '
            '({reason}), and a store writes its changes to own.duckdb.wal first',
        ),
        (
            "a new store's folder",
            'brisol store {store} cannot be created: its folder {folder} cannot be written '
            '({reason})',
        ),
    ],
)
@pytest.mark.parametrize('relative', [False, True])
def test_a_store_that_cannot_be_written_is_named(
    tiny_path, tmp_path, monkeypatch, case, said, relative
):
    files = write(tmp_path / 'files', calendar=CALENDAR)
    folder = tmp_path / 'store'
    folder.mkdir()
    path = str(folder / 'own.duckdb')
    if case != "a new store's folder":
        shutil.copy(tiny_path, path)
    before = contents(path)
    if relative:  # as the caller named it
        monkeypatch.chdir(tmp_path)
        path = os.path.join('store', 'own.duckdb')
    with (
        unwritable(path if case == 'its file' else str(folder)) as reason,
        pytest.raises(importer.StoreError) as info,
    ):
        importer.import_directory(path, files)
    assert str(info.value) == said.format(store=path, folder=folder, reason=reason)
    assert isinstance(info.value, duckdb.IOException) and info.value.__cause__ is not None
    assert contents(path) == before
    assert sorted(os.listdir(folder)) == ([] if before is None else ['own.duckdb'])


# The import in a private mount namespace in which the folder argv[1] is
# mounted read-only; prints what it raised.
READ_ONLY_FS = """
import sys
from brisol import importer
print('ran', flush=True)
try:
    importer.import_directory(sys.argv[2], sys.argv[3])
except importer.StoreError as exc:
    print(exc)
"""


@pytest.mark.parametrize('existed', [True, False])
def test_a_store_on_a_read_only_file_system_is_named(tiny_path, tmp_path, existed):
    files = write(tmp_path / 'files', calendar=CALENDAR)
    folder = tmp_path / 'store'
    folder.mkdir()
    path = str(folder / 'own.duckdb')
    if existed:
        shutil.copy(tiny_path, path)
    if shutil.which('unshare') is None:
        pytest.skip('unshare (util-linux) is not installed')
    run = subprocess.run(
        [
            'unshare',
            '--mount',
            'sh',
            '-c',
            'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && shift && exec "$@"',
            'sh',
            str(folder),
            sys.executable,
            '-c',
            READ_ONLY_FS,
            str(folder),
            path,
            files,
        ],
        env=dict(os.environ, PYTHONPATH=PYTHONPATH),
        capture_output=True,
        text=True,
    )
    if not run.stdout.startswith('ran\n'):
        pytest.skip('no read-only mount to be had here: %s' % run.stderr.strip())
    reason = os.strerror(errno.EROFS)
    assert run.stdout == 'ran\n%s\n' % (
        'brisol store %s cannot be written (%s)' % (path, reason)
        if existed
        else 'brisol store %s cannot be created: its folder %s cannot be written (%s)'
        % (path, folder, reason)
    ), run.stderr


@pytest.mark.parametrize(
    'where, said', [('nowhere', 'does not exist'), ('a_file', 'is not a folder')]
)
def test_a_new_store_in_a_folder_that_is_missing_is_named(tmp_path, where, said):
    (tmp_path / 'a_file').write_text('x')
    path = str(tmp_path / where / 'own.duckdb')
    source = os.path.join(write(tmp_path / 'files', calendar=CALENDAR), 'calendar.csv')
    message = 'brisol store %s cannot be created: its folder %s %s' % (
        path,
        tmp_path / where,
        said,
    )
    for call in (
        lambda: importer.import_file(path, 'calendar', source),
        lambda: importer.import_directory(path, os.path.dirname(source)),
        lambda: importer.create_store(path),
    ):
        with pytest.raises(importer.StoreError) as info:
            call()
        assert str(info.value) == message


# Data files given where the store belongs (DuckDB opens a database in
# memory for some of these names, and the import went nowhere).
NOT_STORES = {
    'notes.csv': BARS.encode(),
    'notes.json': b'{"order_book_id": "X", "close": 1.0}\n',
    'notes.parquet': parquet_bytes(BARS),
    'notes.txt': b'some notes\n',
    'notes.duckdb': b'',
}


@pytest.mark.parametrize('name', NOT_STORES)
@pytest.mark.parametrize('call', ['import_directory', 'import_file'])
def test_a_file_that_is_not_a_store_is_refused_and_left_as_it_was(tmp_path, name, call):
    folder = write(tmp_path / 'files', calendar=CALENDAR)
    (tmp_path / 'own').mkdir()
    path = str(tmp_path / 'own' / name)
    with open(path, 'wb') as fh:
        fh.write(NOT_STORES[name])
    with pytest.raises(ValueError) as info:
        if call == 'import_directory':
            importer.import_directory(path, folder)
        else:
            importer.import_file(path, 'calendar', os.path.join(folder, 'calendar.csv'))
    assert str(info.value).startswith(
        'brisol store %s is not a DuckDB database: the file exists and ' % path
    )
    assert os.listdir(tmp_path / 'own') == [name]
    with open(path, 'rb') as fh:
        assert fh.read() == NOT_STORES[name]


# ---------------------------------------------------------------- the store this process reads


def test_an_import_into_the_store_this_process_reads(tmp_path):
    path = str(tmp_path / 'own.duckdb')
    importer.import_directory(
        path, write(tmp_path / 'files', calendar=CALENDAR, instruments=INSTRUMENTS, bars=BARS)
    )
    brisol.init(path)
    try:
        days = brisol.get_trading_dates('2021-01-01', '2021-01-31')
        assert days == [pd.Timestamp('2021-01-02'), pd.Timestamp('2021-01-03')]
        more = write(tmp_path / 'more', calendar=CALENDAR + 'cn,2021-01-04\n')
        with pytest.raises(ValueError, match='2021-01-02'):  # fails, changes nothing
            importer.import_directory(path, more)
        assert brisol.get_trading_dates('2021-01-01', '2021-01-31') == days
        assert importer.import_directory(path, more, replace=True) == {'calendar': 3}
        # read anew, not from what was kept
        assert brisol.get_trading_dates('2021-01-01', '2021-01-31')[-1] == pd.Timestamp(
            '2021-01-04'
        )
    finally:
        brisol.init(None)


# ---------------------------------------------------------------- rows the reads cannot find


@pytest.mark.parametrize(
    'files, said',
    [
        (  # bars alone: the first thing a new user tries
            dict(bars=BARS),
            [
                '2 of the 2 rows of bars cannot be read: their ids are not in table instruments '
                "(2 ids: 'X', 'Y')"
            ],
        ),
        (
            dict(bars=BARS, instruments=INSTRUMENTS),
            [
                '2 of the 2 rows of bars cannot be read on trading days: their dates are not in '
                'table calendar for their market'
            ],
        ),
        (
            dict(
                bars=BARS,
                instruments=INSTRUMENTS.replace('Y,y,CS,XSHG,cn', 'Y,y,CS,XHKG,hk'),
                calendar=CALENDAR,
            ),
            ['1 of the 2 rows of bars cannot be read on trading days'],
        ),
        (
            dict(
                instruments=INSTRUMENTS,
                calendar=CALENDAR,
                style_exposures='order_book_id,date,size\nX,2021-01-02,0.5\nZ,2021-01-02,1\n',
                statements='order_book_id,quarter_end,announce_date,revenue\nW,2019-12-31,2021-01-05,1\n',
                industries='source,order_book_id,start_date,first_industry_name\nsws,V,2010-01-04,银行\n',
                st_days='order_book_id,date\nU,2021-01-02\n',  # read by its own id
            ),
            [
                "1 of the 1 rows of industries cannot be read: their ids are not in table instruments (1 ids: 'V')",
                "1 of the 1 rows of statements cannot be read: their ids are not in table instruments (1 ids: 'W')",
                "1 of the 2 rows of style_exposures cannot be read: their ids are not in table instruments (1 ids: 'Z')",
            ],
        ),
        (  # ids written with a stray space, or empty: shown quoted
            dict(
                bars__parquet=pd.DataFrame(
                    {'order_book_id': ['X ', '', 'X'], 'date': ['2021-01-02'] * 3, 'close': 1.0}
                ),
                instruments=INSTRUMENTS,
                calendar=CALENDAR,
            ),
            [
                '2 of the 3 rows of bars cannot be read: their ids are not in table '
                "instruments (2 ids: '', 'X ')"
            ],
        ),
        (dict(bars=BARS, instruments=INSTRUMENTS, calendar=CALENDAR), []),
    ],
    ids=[
        'bars alone',
        'no calendar',
        'another market',
        'other tables',
        'ids with spaces',
        'a working set',
    ],
)
def test_an_import_says_which_rows_cannot_be_read(tmp_path, files, said):
    folder = write(tmp_path / 'files', **files)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter('always')
        importer.import_directory(str(tmp_path / 'own.duckdb'), folder)
    messages = sorted(str(w.message) for w in record)
    assert all(w.category is importer.UnreadableRowsWarning for w in record)
    assert len(messages) == len(said)
    for message, start in zip(messages, sorted(said)):
        assert message.startswith(start), message
        assert 'see help(brisol.schema)' in message
    assert all(w.filename == __file__ for w in record)  # at the caller's line


def test_unreadable_rows_as_an_error_write_nothing(tmp_path):
    path = str(tmp_path / 'own.duckdb')
    importer.import_directory(
        path, write(tmp_path / 'known', calendar=CALENDAR, instruments=INSTRUMENTS)
    )
    before = contents(path)
    unknown = write(tmp_path / 'unknown', bars='order_book_id,date,close\nZ,2021-01-02,1\n')
    with warnings.catch_warnings():
        warnings.simplefilter('error', importer.UnreadableRowsWarning)
        with pytest.raises(importer.UnreadableRowsWarning, match="1 ids: 'Z'"):
            importer.import_directory(path, unknown)
        assert contents(path) == before
        assert importer.import_directory(path, write(tmp_path / 'bars', bars=BARS)) == {'bars': 2}
    assert contents(path) != before


# ---------------------------------------------------------------- the help


def _documented_columns(doc):
    """{table: (columns named, columns starred)} of the table list of the
    schema's help."""
    tables = doc.split('Tables, each column')[1].split('What each kind of read needs')[0]
    out = {}
    current = None
    for line in tables.splitlines():
        head = re.match(r'    (\w+)\s{2,}', line)
        if head and not line.startswith('      '):
            current = head.group(1)
            out[current] = ([], [])
        elif current and line.startswith('      '):
            text = re.sub(r'\([^)]*\)|\'[^\']*\'', '', line)  # notes and quoted values
            for word, star in re.findall(r'\b([a-z_]+)(\*?)', text):
                if word in schema.columns(current):
                    out[current][0].append(word)
                    if star:
                        out[current][1].append(word)
    return out


def test_the_help_lists_every_table_with_its_columns_and_required_ones():
    for module in (schema, importer):
        documented = _documented_columns(module.__doc__)
        assert sorted(documented) == sorted(schema.TABLES)
        for table, (named, starred) in documented.items():
            if table != 'statements':  # one column per statement factor, named in the catalogue
                assert sorted(set(named)) == sorted(schema.columns(table)), table
            assert starred == schema.required(table), table


def test_the_help_says_what_each_read_needs():
    needs = schema.__doc__.split('What each kind of read needs')[1]
    for read, tables in [
        ('get_price', 'calendar, instruments, bars'),
        ('execute_factor', 'calendar, instruments, bars'),
        ('factor_analysis', 'industries'),
        ('index_components', 'index_members'),
    ]:
        line = needs[needs.index(read) :]
        assert tables in ' '.join(line[:300].split()), read
    assert needs in importer.__doc__


def test_the_help_says_how_rows_are_counted_and_files_named():
    doc = ' '.join(importer.__doc__.split())
    assert "rows are counted from 1: the first row after a CSV file's header line is row 1" in doc
    assert 'a file belongs to the table named by its name up to the first dot' in doc
    assert 'FilesNotImportedWarning' in doc
    for error in ('FileFormatError', 'StoreError', 'StoreInUseError'):
        assert ':class:`%s`' % error in doc
    assert 'on its day in the zone the file names for it' in doc
