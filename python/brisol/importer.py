"""Loading a user's own data (CSV or Parquet files) into a store.

Each file holds rows of one table of :mod:`brisol.schema` (its tables, the
columns each requires and the forms of ids, dates and numbers follow
below), with a header naming its columns: any of the table's columns, in
any order, among them the required ones; the others take their default or
NULL.  A CSV file's fields are separated by commas (or tabs, semicolons or
bars, as its header line shows); a field in double quotes may hold the
separator, a line break or a doubled quote.  Every value is read as the
schema gives its form, never guessed: a date only as ``YYYY-MM-DD``, an id
as the text written (``000001`` keeps its zeros).  Example::

    import brisol
    from brisol import importer

    importer.import_directory('/data/mymarket.duckdb', '/data/mymarket')
    brisol.init('/data/mymarket.duckdb')

``import_directory(store, folder)`` imports the files of ``folder`` into
the tables their names begin with: a file belongs to the table named by its
name up to the first dot, and ends in ``.csv``, ``.csv.gz``, ``.txt``,
``.parquet`` or ``.pq`` (``calendar.csv``, ``bars.parquet``,
``statements.csv.gz``; a table split over several files: ``bars.2023.csv``,
``bars.2024.csv``, or ``bars.csv`` beside ``bars.parquet``).  The rows of
all the files of a table are imported together, and the counts returned
are per table.  A file whose name begins with no table's name is not
imported, and a :class:`FilesNotImportedWarning` names it; one named for a
table with another ending is refused.  ``import_file(store, table, file)``
imports one file.  Both create the store when it does not exist
(``create_store`` makes an empty one); a file at the store's path that is
not a DuckDB database (a data file given as the store) is refused, a
ValueError naming it, and left as it was.  The rows are appended, or with
``replace=True`` (the rows of all the files of a table together) replace the
rows of the tables imported.  The smallest set of files that
``execute_factor`` reads is a calendar, an instruments and a bars file; the
README's "Your own data" shows one.

An import is one transaction: when anything is wrong it raises naming the
file, and the store is as it was (a store the import created is removed).
Refused are: a file that is not a regular file of a known type (a folder
named for a table among the files of a folder too), an empty file or one
without a header, a column the table does not have, a required column
missing, a CSV row with more or fewer fields than the header (ValueError
naming the row and both counts); a file not of the kind its name says: a
CSV file that is not UTF-8 text (naming the first row that is not, and its
bytes) or no text at all (compressed or binary bytes), a ``.gz`` file that
is not gzip data or is cut short, a Parquet file that is not one or is cut
short (:class:`FileFormatError`, a ValueError); a value not of its column's
form: text or a boolean where a number belongs, a number that is not
finite, a date not ``YYYY-MM-DD``, a timestamp in a time zone DuckDB does
not know (:class:`ConversionError`, a ValueError); a value missing in a column that
takes no NULL, and a row whose key another row has: a row of the same file
or of another file of the table, or a row the table holds already, as after
importing a folder twice without ``replace=True`` (:class:`ConstraintError`,
a ValueError).  A value is named by its file, its row, its column and the
value; texts are quoted, so that spaces show (``'000001.XSHE '``); rows
are counted from 1: the first row after a CSV file's header line is row 1
(a blank line is no row, a row whose quoted field spans lines is one row),
a Parquet file's first row is row 1.  These three classes are also the
errors DuckDB's readers raise for such files (``ConversionException``,
``ConstraintException``, ``InvalidInputException``), and the error of the
reader that found the fault, when one was raised, is kept as the cause.

A Parquet date column is taken as it is, and so is a timestamp without a
time zone (its day); a timestamp with a time zone is an instant, taken on
its day in the zone the file names for it (UTC when it names none),
whatever the zone of the machine importing it: 2024-01-03 00:00 in
Asia/Shanghai is 2024-01-03.  A timestamp stored as INT96 (as Spark and
Hive write them) is an instant too, held in UTC: it is taken on its day in
the zone the file's pandas metadata names for its column (``to_parquet``
writes it); in a file that names none, a stamp at midnight is its day and
one at another time is refused (:class:`ConversionError`), its day
depending on a zone the file does not give.

A store that cannot be written raises :class:`StoreError` (a ValueError
and a ``duckdb.IOException``) naming it and why: a new store's folder does
not exist; the store's file or folder cannot be written (a read-only file
system, no permission: DuckDB writes a store's changes to a file beside it,
``STORE.wal``, first); its disk fills before the import is committed (the
store is as it was); another process has it open (:class:`StoreInUseError`,
naming that process's PID when DuckDB tells it) or is writing it through
brisol: importing, building it or writing a private factor
(:class:`StoreInUseError` naming that process and what it does).  A damaged
store raises ValueError saying so, DuckDB's error as its cause.  Once the
import is committed it is in the store: when moving it from ``STORE.wal``
into the store file fails then (a full disk), the import returns as done,
and a :class:`CheckpointDeferredWarning` says that the move was put off
(DuckDB reads the WAL on opening the store, and moves it at a later write).

What an import wrote must be readable: rows of bars, shares, statements,
style exposures, industries and private factors are read only for ids of
the instruments table, and rows of bars, style exposures and private
factors only on the trading days of their instrument's market in the
calendar.  Rows that are not are counted after the import, before it is
committed, and an :class:`UnreadableRowsWarning` names the table that lacks
them (instruments or calendar) and how many rows of which table it leaves
unreadable.  (Under a warnings filter that turns it into an error, the
import changes nothing.)  Importing the missing rows too, in the same
folder or later, makes them readable.

A store without a ``meta`` row 'kind' = 'synthetic' is never rebuilt or
extended by the client.  When this process reads the store imported into
(``brisol.init(store)``), the client's connections are closed for the
import (reads in other threads wait for it) and what it kept of the store
is forgotten.  A client reading the store in another process must close it
first (DuckDB lets one process write a store while nobody else has it open)
and sees an import when it next opens the store.
"""

import contextlib
import os
import warnings
from typing import TypeAlias

from . import schema
from . import store as _store
from .datafiles import ConstraintError as ConstraintError
from .datafiles import ConversionError as ConversionError
from .datafiles import DataFile, check_suffix
from .datafiles import FileFormatError as FileFormatError
from .errors import CheckpointDeferredWarning as CheckpointDeferredWarning
from .errors import StoreError as StoreError
from .errors import StoreInUseError as StoreInUseError
from .store import check_regular_file, has_duckdb_header

Path: TypeAlias = str | os.PathLike[str]

__doc__ = '%s\n%s' % (__doc__, schema.__doc__)

# Columns that identify a row: a store holds one row per value of them.
KEYS = {
    'meta': ('key',),
    'calendar': ('market', 'date'),
    'instruments': ('order_book_id',),
    'bars': ('order_book_id', 'date'),
    'ex_factors': ('order_book_id', 'date'),
    'shares': ('order_book_id', 'date'),
    'statements': ('order_book_id', 'quarter_end', 'announce_date'),
    'private_factors': ('name', 'order_book_id', 'date'),
    'index_members': ('index_id', 'date', 'order_book_id'),
    'industries': ('source', 'market', 'order_book_id', 'start_date', 'version'),
    'st_days': ('order_book_id', 'date'),
    'suspended_days': ('order_book_id', 'date'),
    'style_exposures': ('order_book_id', 'date'),
}

# Tables whose rows the reads find only for ids of the instruments table,
# and of those the ones read only on the trading days of the calendar.
READ_BY_INSTRUMENT = (
    'bars',
    'shares',
    'statements',
    'style_exposures',
    'industries',
    'private_factors',
)
READ_ON_TRADING_DAYS = ('bars', 'style_exposures', 'private_factors')


class UnreadableRowsWarning(UserWarning):
    """Rows an import wrote that the client's reads cannot find: their ids
    are not in the instruments table, or their dates not in the calendar."""

    def __init__(self, *args: object) -> None:
        super().__init__(*args)


class FilesNotImportedWarning(UserWarning):
    """Files of a folder that ``import_directory`` did not import: their
    names begin with the name of no table."""

    def __init__(self, *args: object) -> None:
        super().__init__(*args)


def _new_store(con):
    schema.create(con)
    con.execute(
        "INSERT INTO meta VALUES ('kind', 'imported'), ('schema_version', ?)",
        [str(schema.VERSION)],
    )


def create_store(path: Path) -> str:
    """Create an empty store (every table, no rows) at ``path``."""
    path = os.fspath(path)
    if os.path.lexists(path):
        raise FileExistsError('store exists already: %s' % path)
    con = _connect(path)
    try:
        _new_store(con)
    finally:
        con.close()
    return path


def _connect(store_path):
    """A read-write connection to the store ``store_path`` (created when missing).
    Refuses what is not a regular file and says so when it is not a DuckDB file;
    StoreError when it cannot be written or created (see `errors.store_error`)."""
    if os.path.lexists(store_path):
        check_regular_file(store_path)
        if not has_duckdb_header(store_path):
            # DuckDB would open some such files (notes.csv, data.parquet) as a
            # database in memory, and the import would go nowhere
            raise ValueError(
                'brisol store %s is not a DuckDB database: the file exists and %s; an import '
                'writes into a DuckDB store (name a new file, such as my.duckdb, or a store)'
                % (store_path, _what_it_holds(store_path))
            )
    else:
        folder = os.path.dirname(os.path.abspath(store_path))
        if not os.path.isdir(folder):
            raise StoreError(
                'brisol store %s cannot be created: its folder %s %s'
                % (
                    store_path,
                    folder,
                    'is not a folder' if os.path.lexists(folder) else 'does not exist',
                )
            )
    return _store.open_to_write(store_path)


def _what_it_holds(path):
    """What the file ``path``, which is no DuckDB database, holds: words to
    follow 'the file exists and'."""
    with open(path, 'rb') as fh:
        head = fh.read(16)
    return 'is empty' if not head else 'holds other data (it begins %r)' % head


@contextlib.contextmanager
def _transaction(store_path):
    """A read-write connection to ``store_path`` inside one transaction:
    committed when the block ends, rolled back when it raises, and a store
    created here removed again.  The client's own connections to the store,
    when it reads this one, are closed meanwhile."""
    with (
        _store.write_lock(store_path, doing='importing into it'),
        _store.connections_closed(store_path),
    ):
        existed = os.path.lexists(store_path)
        con = _connect(store_path)
        committed = False
        try:
            with _store.transaction(con, store_path):
                if existed:
                    schema.create(con)
                else:
                    _new_store(con)
                yield con
            committed = True
        finally:
            con.close()
            if not committed and not existed:
                for file in (store_path, store_path + '.wal'):
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(file)


def _check_table(table):
    if table not in schema.TABLES:
        raise ValueError('unknown table %r, expected one of %s' % (table, list(schema.TABLES)))


def _import(con, table, files, replace):
    """Append (or replace) the rows of ``table`` from the DataFiles ``files``
    on the connection ``con`` inside its transaction; the number of rows
    added."""
    if replace:
        # emptied as a table made anew: DuckDB before 1.2 holds a primary key
        # against the rows deleted earlier in the same transaction
        con.execute('DROP TABLE %s' % table)
        schema.create(con)
    before = con.execute('SELECT count(*) FROM %s' % table).fetchone()[0]
    guarded = bool(schema.primary_key(table))
    for i, file in enumerate(files):
        if guarded:
            # the key's rows are checked before they go in: a primary key
            # refusing one would end the transaction before it can be named
            _check_new_keys(con, table, files, i)
        file.run(
            con,
            'INSERT INTO %s (%s) SELECT %s FROM %s'
            % (table, ', '.join(file.given), ', '.join(file.values()), file.reader()),
        )
    if not guarded:
        key = ', '.join(KEYS[table])
        twice = con.execute(
            'SELECT %s FROM %s GROUP BY ALL HAVING count(*) > 1 LIMIT 1' % (key, table)
        ).fetchone()
        if twice is not None:
            raise _repeated(con, table, files, len(files), twice)
    return con.execute('SELECT count(*) FROM %s' % table).fetchone()[0] - before


def _check_new_keys(con, table, files, i):
    """Raise unless every row of ``files[i]`` has a key of its own: one
    neither in the table (the rows it held and those of ``files[:i]``) nor in
    another row of the file."""
    keys = KEYS[table]
    file = files[i]
    values = file.key_values(keys)
    named = ', '.join('%s AS k%d' % (v, j) for j, v in enumerate(values))
    given = ' AND '.join('k%d IS NOT NULL' % j for j in range(len(keys)))
    same = ' AND '.join('t.%s = f.k%d' % (c, j) for j, c in enumerate(keys))
    ks = ', '.join('k%d' % j for j in range(len(keys)))
    held, twice = file.run(
        con,
        'SELECT count(*) FILTER (WHERE EXISTS (SELECT 1 FROM %s t WHERE %s)), '
        'count(*) - count(DISTINCT row(%s)) FROM (SELECT %s FROM %s) f WHERE %s'
        % (table, same, ks, named, file.reader(), given),
    ).fetchone()
    if held or twice:
        # a value out of form is the file's own fault: named first
        raise file.first_refused() or _repeated(con, table, files[: i + 1], i)


def _repeated(con, table, files, inserted, twice=None):
    """The error naming the first row of ``files`` (the files of ``table``
    this import reads, in order) whose key another row has: an earlier row of
    these files, or a row the table held before the import (the table holds
    the rows of ``files[:inserted]``).  ``twice``: the values of a key the
    table holds twice, for when neither is found."""
    keys = KEYS[table]
    types = schema.column_types(table)
    cols = ', '.join('"%s"' % c for c in keys)
    con.execute('SET threads = 1')  # the rows in the files' order
    con.execute(
        'CREATE TEMP TABLE _keys (f INTEGER, n BIGINT, %s)'
        % ', '.join('"%s" %s' % (c, types[c]) for c in keys)
    )
    for i, file in enumerate(files):
        file.run(
            con,
            'INSERT INTO _keys SELECT * FROM (SELECT %d, row_number() OVER (), %s FROM %s) '
            'WHERE %s'
            % (
                i,
                ', '.join('%s AS "%s"' % vc for vc in zip(file.key_values(keys), keys)),
                file.reader(),
                ' AND '.join('"%s" IS NOT NULL' % c for c in keys),
            ),
        )
    named = '%s = ' % ', '.join(keys)
    row = con.execute(
        'SELECT f, n, pf, pn, %s FROM (SELECT *, lag(f) OVER w AS pf, lag(n) OVER w AS pn '
        'FROM _keys WINDOW w AS (PARTITION BY %s ORDER BY f, n)) '
        'WHERE pf IS NOT NULL ORDER BY f, n LIMIT 1' % (cols, cols)
    ).fetchone()
    if row is not None:
        f, n, pf, pn = row[:4]
        rows = (
            'rows %d and %d' % (pn, n)
            if pf == f
            else 'row %d, and row %d of %s' % (n, pn, files[pf].path)
        )
        return ConstraintError(
            '%s: rows of %s given twice for %s%s (%s)'
            % (files[f].path, table, named, _shown(row[4:]), rows)
        )
    row = con.execute(
        'SELECT k.f, k.n, %s FROM _keys k JOIN %s t USING (%s) GROUP BY ALL '
        'HAVING count(*) > CASE WHEN k.f < ? THEN 1 ELSE 0 END ORDER BY k.f, k.n LIMIT 1'
        % (', '.join('k."%s"' % c for c in keys), table, cols),
        [inserted],
    ).fetchone()
    if row is not None:
        return ConstraintError(
            '%s: row %d: table %s holds a row for %s%s already (imported before? '
            'replace=True replaces the rows of the tables imported)'
            % (files[row[0]].path, row[1], table, named, _shown(row[2:]))
        )
    return ConstraintError(
        'table %s held rows given twice for %s%s before this import'
        % (table, named, _shown(twice or ()))
    )


def _shown(values):
    """``values`` as a message shows them: texts quoted (a space shows), dates
    and numbers as written."""
    return ', '.join(repr(v) if isinstance(v, str) else str(v) for v in values)


def _unreadable(con, tables):
    """What of ``tables`` the reads cannot find, on the connection ``con``:
    (table, rows it has, rows without an instrument, their distinct ids,
    examples of those ids, rows of instruments on days the calendar lacks)
    for each table with such rows."""
    out = []
    for table in tables:
        if table not in READ_BY_INSTRUMENT:
            continue
        total = con.execute('SELECT count(*) FROM %s' % table).fetchone()[0]
        orphans = (
            'FROM %s t WHERE NOT EXISTS (SELECT 1 FROM instruments i '
            'WHERE i.order_book_id = t.order_book_id)' % table
        )
        no_id, n_ids = con.execute(
            'SELECT count(*), count(DISTINCT t.order_book_id) ' + orphans
        ).fetchone()
        examples = [
            r[0]
            for r in con.execute(
                'SELECT DISTINCT t.order_book_id %s ORDER BY 1 LIMIT 3' % orphans
            ).fetchall()
        ]
        off_days = 0
        if table in READ_ON_TRADING_DAYS:
            off_days = con.execute(
                'SELECT count(*) FROM %s t JOIN instruments i ON i.order_book_id = '
                't.order_book_id WHERE NOT EXISTS (SELECT 1 FROM calendar c '
                'WHERE c.market = i.market AND c.date = t.date)' % table
            ).fetchone()[0]
        if no_id or off_days:
            out.append((table, total, no_id, n_ids, examples, off_days))
    return out


def _warn_unreadable(con, tables):
    for table, total, no_id, n_ids, examples, off_days in _unreadable(con, tables):
        if no_id:
            warnings.warn(
                '%d of the %d rows of %s cannot be read: their ids are not in table '
                'instruments (%d ids: %s%s); import those instruments too (see '
                'help(brisol.schema))'
                % (
                    no_id,
                    total,
                    table,
                    n_ids,
                    _shown(examples),
                    ', ...' if n_ids > len(examples) else '',
                ),
                UnreadableRowsWarning,
                stacklevel=3,
            )
        if off_days:
            warnings.warn(
                '%d of the %d rows of %s cannot be read on trading days: their dates are '
                'not in table calendar for their market; import those days too (see '
                'help(brisol.schema))' % (off_days, total, table),
                UnreadableRowsWarning,
                stacklevel=3,
            )


def import_file(store_path: Path, table: str, source: Path, replace: bool = False) -> int:
    """Append (or with ``replace``, replace) the rows of ``table`` from the CSV or
    Parquet file ``source``; returns the number of rows added.  One
    transaction: nothing is changed when the file cannot be imported whole
    (see the module's help).  Warns (:class:`UnreadableRowsWarning`) when
    rows of the table cannot be read."""
    store_path, source = os.fspath(store_path), os.fspath(source)
    _check_table(table)
    check_suffix(source)
    check_regular_file(source, 'data file')
    with _transaction(store_path) as con:
        added = _import(con, table, [DataFile(con, table, source)], replace)
        _warn_unreadable(con, [table])
    return added


def _table_of(name: str) -> str | None:
    """The table a file named ``name`` belongs to: the one its name begins
    with, up to the first dot (None when no table has that name)."""
    table = os.path.basename(name).split('.')[0]
    return table if table in schema.TABLES else None


def import_directory(store_path: Path, folder: Path, replace: bool = False) -> dict[str, int]:
    """Import the files of ``folder`` into the tables their names begin with
    (``bars.csv``, ``bars.2024.parquet``, ...; see the module's help) in one
    transaction; returns {table: rows added} (a table's rows from all its
    files).  Every file is checked to be a regular file of a known type
    before the first one is read; when one cannot be imported, nothing is
    (see the module's help).  Warns (:class:`FilesNotImportedWarning`)
    naming the files whose names begin with no table's, and
    (:class:`UnreadableRowsWarning`) when rows of the tables imported cannot
    be read."""
    store_path, folder = os.fspath(store_path), os.fspath(folder)
    if not os.path.isdir(folder):
        raise NotADirectoryError('not a folder: %s' % folder)
    todo: dict[str, list[str]] = {}
    others = []
    for fname in sorted(os.listdir(folder)):
        table = _table_of(fname)
        if table is None:
            others.append(fname)
            continue
        source = os.path.join(folder, fname)
        if os.path.isdir(source):
            raise ValueError(
                '%s: a folder, not a file: import_directory reads the files of the folder it '
                'is given, not those of its folders' % source
            )
        check_suffix(source)
        check_regular_file(source, 'data file')
        todo.setdefault(table, []).append(source)
    if others:
        warnings.warn(
            "%s: not imported: %s; their names begin with no table's (a file is read "
            'into the table its name begins with, up to the first dot: bars.csv, '
            'bars.2024.parquet, ...; see help(brisol.importer))' % (folder, _shown(others)),
            FilesNotImportedWarning,
            stacklevel=2,
        )
    done = {}
    with _transaction(store_path) as con:
        files = {t: [DataFile(con, t, p) for p in paths] for t, paths in todo.items()}
        for table, given in files.items():
            done[table] = _import(con, table, given, replace)
        _warn_unreadable(con, list(done))
    return done
