"""Imports: one transaction (a file that cannot be imported leaves the store
as it was), numbers that are not finite refused naming the file, row and
column, rows the reads cannot find reported, and the help that says what a
store needs."""

import gzip
import math
import os
import re
import shutil
import warnings

import duckdb
import pandas as pd
import pytest

import brisol
from brisol import importer, schema

CALENDAR = 'market,date\ncn,2021-01-02\ncn,2021-01-03\n'
INSTRUMENTS = (
    'order_book_id,symbol,type,exchange,market,listed_date,de_listed_date\n'
    'X,x,CS,XSHE,cn,2010-01-04,0000-00-00\n'
    'Y,y,CS,XSHG,cn,2010-01-04,0000-00-00\n'
)
BARS = 'order_book_id,date,close,volume\nX,2021-01-02,1.0,100\nY,2021-01-03,2.0,200\n'


def write(folder, **files):
    """Files named after their table (``bars='...'`` -> bars.csv,
    ``bars__2024__parquet=frame`` -> bars.2024.parquet) in ``folder``: text,
    bytes, or a frame written as Parquet."""
    folder.mkdir(exist_ok=True)
    for name, data in files.items():
        path = folder / (name.replace('__', '.') if '__' in name else name + '.csv')
        if isinstance(data, pd.DataFrame):
            data.to_parquet(path)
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
    assert str(record[0].message).startswith('%s: not imported: bar.csv, notes.txt;' % folder)
    assert record[0].filename == __file__


# ---------------------------------------------------------------- keys


@pytest.mark.parametrize(
    'files, said',
    [
        (
            dict(instruments=INSTRUMENTS + 'X,x,CS,XSHE,cn,2010-01-04,0000-00-00\n'),
            'instruments.csv: rows of instruments given twice for order_book_id = X (rows 1 and 3)',
        ),
        (
            dict(
                calendar__a__csv=CALENDAR,
                calendar__b__csv='market,date\ncn,2021-01-05\ncn,2021-01-03\n',
            ),
            'calendar.b.csv: rows of calendar given twice for market, date = cn, 2021-01-03 '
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
        ('instruments', 'order_book_id = X'),
        ('bars', 'order_book_id, date = X, 2021-01-02'),
        ('calendar', 'market, date = cn, 2021-01-02'),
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
                '(2 ids: X, Y)'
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
                '1 of the 1 rows of industries cannot be read: their ids are not in table instruments (1 ids: V)',
                '1 of the 1 rows of statements cannot be read: their ids are not in table instruments (1 ids: W)',
                '1 of the 2 rows of style_exposures cannot be read: their ids are not in table instruments (1 ids: Z)',
            ],
        ),
        (dict(bars=BARS, instruments=INSTRUMENTS, calendar=CALENDAR), []),
    ],
    ids=['bars alone', 'no calendar', 'another market', 'other tables', 'a working set'],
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
        with pytest.raises(importer.UnreadableRowsWarning, match='1 ids: Z'):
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
