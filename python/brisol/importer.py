"""Loading a user's own data (CSV or Parquet) into a store.

Each file holds the rows of one table of :mod:`brisol.schema`, with a header
naming its columns (any subset that includes the table's NOT NULL columns;
missing ones take their default or NULL).  Example::

    from brisol import importer
    importer.create_store('/data/mymarket.duckdb')
    importer.import_file('/data/mymarket.duckdb', 'calendar', 'calendar.csv')
    importer.import_file('/data/mymarket.duckdb', 'instruments', 'instruments.parquet')
    importer.import_file('/data/mymarket.duckdb', 'bars', 'bars.parquet')
    brisol.init('/data/mymarket.duckdb')

or ``importer.import_directory(store_path, folder)`` for a folder of files
named after their tables (``bars.csv``, ``statements.parquet``, ...).  A store
without a ``meta`` row 'kind' = 'synthetic' is never rebuilt or extended.
"""

import os

import duckdb

from . import schema
from .store import check_regular_file, has_duckdb_header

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


def create_store(path):
    """Create an empty store (every table, no rows) at ``path``."""
    path = os.fspath(path)
    if os.path.lexists(path):
        raise FileExistsError('store exists already: %s' % path)
    con = duckdb.connect(path)
    try:
        schema.create(con)
        con.execute(
            "INSERT INTO meta VALUES ('kind', 'imported'), ('schema_version', ?)",
            [str(schema.VERSION)],
        )
    finally:
        con.close()
    return path


def _connect(store_path):
    """A read-write connection to the store ``store_path`` (created when missing).
    Refuses what is not a regular file and says so when it is not a DuckDB file."""
    if os.path.lexists(store_path):
        check_regular_file(store_path)
    try:
        return duckdb.connect(store_path)
    except duckdb.Error as exc:
        if has_duckdb_header(store_path):
            raise
        raise ValueError('%s is not a DuckDB database (%s)' % (store_path, exc)) from None


def _reader(source):
    low = source.lower()
    if low.endswith(('.parquet', '.pq')):
        return 'read_parquet(?)'
    if low.endswith(('.csv', '.csv.gz', '.txt')):
        return 'read_csv(?, header = true, auto_detect = true)'
    raise ValueError('unsupported file type %r: use .csv or .parquet' % (source,))


def import_file(store_path, table, source, replace=False):
    """Append (or with ``replace``, replace) the rows of ``table`` from the CSV or
    Parquet file ``source``; returns the number of rows added.  Nothing is
    changed when the rows would give a key of ``KEYS`` twice."""
    if table not in schema.TABLES:
        raise ValueError('unknown table %r, expected one of %s' % (table, list(schema.TABLES)))
    store_path, source = os.fspath(store_path), os.fspath(source)
    _reader(source)
    check_regular_file(source, 'data file')
    wanted = schema.columns(table)
    con = _connect(store_path)
    try:
        schema.create(con)
        cols = [
            r[0]
            for r in con.execute('DESCRIBE SELECT * FROM %s' % _reader(source), [source]).fetchall()
        ]
        unknown = [c for c in cols if c not in wanted]
        if unknown:
            raise ValueError(
                '%s: columns %s are not in table %s (%s)' % (source, unknown, table, wanted)
            )
        use = [c for c in wanted if c in cols]  # names checked against the schema
        con.execute('BEGIN TRANSACTION')
        try:
            if replace:
                con.execute('DELETE FROM %s' % table)
            before = con.execute('SELECT count(*) FROM %s' % table).fetchone()[0]
            col_list = ', '.join(use)
            con.execute(
                'INSERT INTO %s (%s) SELECT %s FROM %s'
                % (table, col_list, col_list, _reader(source)),
                [source],
            )
            after = con.execute('SELECT count(*) FROM %s' % table).fetchone()[0]
            key = ', '.join(KEYS[table])
            twice = con.execute(
                'SELECT %s FROM %s GROUP BY ALL HAVING count(*) > 1 LIMIT 1' % (key, table)
            ).fetchone()
            if twice is not None:
                raise ValueError(
                    '%s: rows of %s given twice for %s = %s'
                    % (source, table, key, ', '.join(map(str, twice)))
                )
        except BaseException:
            con.execute('ROLLBACK')
            raise
        con.execute('COMMIT')
        con.execute('CHECKPOINT')
        return after - before
    finally:
        con.close()


def import_directory(store_path, folder, replace=False):
    """Import every ``<table>.csv`` / ``<table>.parquet`` of ``folder``;
    returns {table: rows added}.  Every file is checked to be a regular file of
    a known type before the first one is imported."""
    store_path, folder = os.fspath(store_path), os.fspath(folder)
    if not os.path.isdir(folder):
        raise NotADirectoryError('not a folder: %s' % folder)
    todo = []
    for fname in sorted(os.listdir(folder)):
        base = fname.split('.')[0]
        if base in schema.TABLES:
            source = os.path.join(folder, fname)
            _reader(source)
            check_regular_file(source, 'data file')
            todo.append((base, source))
    if not os.path.lexists(store_path):
        create_store(store_path)
    done = {}
    for base, source in todo:
        done[base] = import_file(store_path, base, source, replace)
    return done
