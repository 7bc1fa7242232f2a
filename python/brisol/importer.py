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


def create_store(path):
    """Create an empty store (every table, no rows) at ``path``."""
    if os.path.exists(path):
        raise FileExistsError('store exists already: %s' % path)
    con = duckdb.connect(path)
    try:
        schema.create(con)
        con.execute("INSERT INTO meta VALUES ('kind', 'imported'), ('schema_version', ?)",
                    [str(schema.VERSION)])
    finally:
        con.close()
    return path


def _reader(source):
    low = source.lower()
    if low.endswith('.parquet') or low.endswith('.pq'):
        return 'read_parquet(?)'
    if low.endswith('.csv') or low.endswith('.csv.gz') or low.endswith('.txt'):
        return 'read_csv(?, header = true, auto_detect = true)'
    raise ValueError('unsupported file type %r: use .csv or .parquet' % (source,))


def import_file(store_path, table, source, replace=False):
    """Append (or with ``replace``, replace) the rows of ``table`` from the CSV or
    Parquet file ``source``; returns the number of rows added."""
    if table not in schema.TABLES:
        raise ValueError('unknown table %r, expected one of %s' % (table, list(schema.TABLES)))
    if not os.path.exists(source):
        raise FileNotFoundError(source)
    wanted = schema.columns(table)
    con = duckdb.connect(store_path)
    try:
        schema.create(con)
        cols = [r[0] for r in con.execute('DESCRIBE SELECT * FROM %s' % _reader(source),
                                          [source]).fetchall()]
        unknown = [c for c in cols if c not in wanted]
        if unknown:
            raise ValueError('%s: columns %s are not in table %s (%s)'
                             % (source, unknown, table, wanted))
        use = [c for c in wanted if c in cols]      # names checked against the schema
        if replace:
            con.execute('DELETE FROM %s' % table)
        before = con.execute('SELECT count(*) FROM %s' % table).fetchone()[0]
        col_list = ', '.join(use)
        con.execute('INSERT INTO %s (%s) SELECT %s FROM %s'
                    % (table, col_list, col_list, _reader(source)), [source])
        after = con.execute('SELECT count(*) FROM %s' % table).fetchone()[0]
        con.execute('CHECKPOINT')
        return after - before
    finally:
        con.close()


def import_directory(store_path, folder, replace=False):
    """Import every ``<table>.csv`` / ``<table>.parquet`` of ``folder``;
    returns {table: rows added}."""
    if not os.path.exists(store_path):
        create_store(store_path)
    done = {}
    for fname in sorted(os.listdir(folder)):
        base = fname.split('.')[0]
        if base in schema.TABLES:
            done[base] = import_file(store_path, base, os.path.join(folder, fname), replace)
    return done
