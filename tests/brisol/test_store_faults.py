"""A store under faults: a disk that fills during a write (before its commit,
or after it, at the checkpoint), a damaged store file, a store another
process holds."""

import json
import os
import shutil
import subprocess
import sys

import duckdb
import numpy as np
import pandas as pd
import pytest
from brisol_tiny import A
from holder import IN_USE, held_open

import brisol
from brisol import importer, store

PYTHONPATH = os.path.dirname(os.path.dirname(brisol.__file__))

# ---------------------------------------------------------------- a full disk

# Writes into the store argv[1] (a copy of the tiny store) in a process whose
# files cannot grow beyond the first 12 KiB (the headers of a store): from
# the start (argv[2] 'start') or from the moment the write is committed
# ('commit'); argv[3] is 'import' (the folder argv[5]) or 'factor' (argv[4]
# instruments).  Prints what the write returned or raised, and its warnings,
# as JSON on its last line.
WRITE_ON_A_FULL_DISK = """
import json, resource, sys, warnings
import duckdb, numpy as np, pandas as pd
import brisol
from brisol import importer

path, when, what, n, folder = sys.argv[1:]
LIMIT = 12288


def fill():
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, resource.RLIM_INFINITY))


class FillsAtCommit:
    def __init__(self, con):
        self._con = con

    def execute(self, sql, *args):
        out = self._con.execute(sql, *args)
        if sql.strip().upper() == 'COMMIT':
            fill()
        return out

    def __getattr__(self, name):
        return getattr(self._con, name)


if when == 'commit':
    real = duckdb.connect

    def connect(database, read_only=False, **kwargs):
        con = real(database, read_only=read_only, **kwargs)
        return con if read_only else FillsAtCommit(con)

    duckdb.connect = connect
if what == 'factor':
    brisol.init(path)
    ids = ['T%05d.XSHG' % i for i in range(int(n))]
    values = pd.DataFrame(2.0, index=pd.bdate_range('2020-01-01', periods=100), columns=ids)
if when == 'start':
    fill()
out = {}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter('always')
    try:
        if what == 'factor':
            out['returned'] = brisol.store_private_factor('f', values)
        else:
            out['returned'] = importer.import_directory(path, folder)
    except Exception as exc:
        out['raised'] = [type(exc).__name__, str(exc), isinstance(exc.__cause__, duckdb.Error)]
out['warned'] = [
    [w.category.__name__, str(w.message), w.filename]
    for w in caught
    if w.category is not importer.UnreadableRowsWarning
]
print(json.dumps(out))
"""


def bars_file(folder, n, close):
    """A gzip-compressed CSV file of bars of ``n`` instruments over 100 days,
    every close ``close``."""
    os.makedirs(folder, exist_ok=True)
    ids = ['T%05d.XSHG' % i for i in range(n)]
    days = pd.bdate_range('2020-01-01', periods=100).strftime('%Y-%m-%d')
    pd.DataFrame(
        {'order_book_id': np.repeat(ids, len(days)), 'date': np.tile(days, n), 'close': close}
    ).to_csv(os.path.join(folder, 'bars.csv.gz'), index=False)
    return folder


def held(path, what):
    """(rows, their least and greatest value) the write ``what`` of the test
    below leaves in the store ``path``, as the client reads them."""
    brisol.init(path)
    try:
        if what == 'factor':
            sql = "SELECT count(*), min(value), max(value) FROM private_factors WHERE name = 'f'"
        else:
            sql = "SELECT count(*), min(close), max(close) FROM bars WHERE order_book_id LIKE 'T%'"
        return store.query_rows(sql)[0]
    finally:
        brisol.init(None)


@pytest.mark.parametrize('what', ['import', 'factor'])
@pytest.mark.parametrize(
    'when, n',
    [('commit', 10), ('start', 10), ('start', 3000)],
    ids=['at the checkpoint', 'at the commit', 'amid the insert'],
)
def test_a_disk_that_fills_during_a_write(tiny_path, tmp_path, what, when, n):
    path = str(tmp_path / 'own.duckdb')
    shutil.copy(tiny_path, path)
    folder = bars_file(str(tmp_path / 'files'), n, 2.0)
    run = subprocess.run(
        [sys.executable, '-c', WRITE_ON_A_FULL_DISK, path, when, what, str(n), folder],
        env=dict(os.environ, PYTHONPATH=PYTHONPATH),
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout.splitlines()[-1])  # after any progress bar of DuckDB's
    rows = n * 100
    if when == 'commit':
        # committed: reported stored, the checkpoint put off with a warning
        assert out['returned'] == (rows if what == 'factor' else {'bars': rows})
        assert out['warned'] == [
            [
                'CheckpointDeferredWarning',
                'brisol store %s: the write is committed and kept in %s.wal, but moving it '
                'into the store file failed (File too large); the store holds it (DuckDB '
                'reads the WAL on opening the store and moves it at a later write): keep '
                'own.duckdb.wal beside the store' % (path, path),
                '<string>',  # at the caller's line
            ]
        ]
        assert os.path.getsize(path + '.wal') > 0
        assert held(path, what) == (rows, 2.0, 2.0)  # read from the WAL
    else:
        # refused before the commit, as the store's own error; nothing written
        assert out == {
            'raised': [
                'StoreError',
                'brisol store %s cannot be written: no room for the write (File too large); '
                'the store is as it was' % path,
                True,
            ],
            'warned': [],
        }
        assert held(path, what) == (0, None, None)
    # the write again (replacing it), now that the disk has room: nothing is
    # held twice, and the store is whole in its file
    if what == 'factor':
        brisol.init(path)
        try:
            assert brisol.store_private_factor('f', pd.DataFrame({A: [3.0]}, index=['2020-01-03']))
        finally:
            brisol.init(None)
        assert held(path, what) == (1, 3.0, 3.0)
    else:
        with pytest.warns(importer.UnreadableRowsWarning):  # ids of no instrument
            again = importer.import_directory(
                path, bars_file(str(tmp_path / 'again'), n, 3.0), True
            )
        assert again == {'bars': rows}
        assert held(path, what) == (rows, 3.0, 3.0)
    assert not os.path.exists(path + '.wal') or os.path.getsize(path + '.wal') == 0


# ---------------------------------------------------------------- a damaged store


def flipped(offset):
    def damage(path):
        with open(path, 'r+b') as fh:
            fh.seek(offset)
            byte = fh.read(1)
            fh.seek(offset)
            fh.write(bytes([byte[0] ^ 0x5A]))

    return damage


def cut(fraction):
    def damage(path):
        os.truncate(path, int(os.path.getsize(path) * fraction))

    return damage


# Damage to the headers (the file's, then the database's two), to the first
# block (the catalogue), to a block of data, and cuts: through the headers,
# after them, halfway; whether opening the store finds it (else a read does).
DAMAGES = {
    'a flipped byte in the file header': (flipped(100), True),
    'in the first database header': (flipped(4096 + 100), True),
    'in the second database header': (flipped(8192 + 100), True),
    'in the first block': (flipped(12288 + 100), True),
    'in a block of data': (flipped(300000), False),
    'cut in the headers': (cut(0.001), True),
    'cut after the headers': (cut(0.004), True),
    'cut halfway': (cut(0.5), False),
}


def read_every_table():
    for table in ('calendar', 'instruments', 'bars', 'index_members', 'statements'):
        store.query_rows('SELECT * FROM %s' % table)


@pytest.mark.parametrize('damage, on_opening', DAMAGES.values(), ids=DAMAGES)
def test_a_damaged_store_is_named_as_damaged(tiny_path, tmp_path, damage, on_opening):
    path = str(tmp_path / 'own.duckdb')
    shutil.copy(tiny_path, path)
    damage(path)
    with pytest.raises(ValueError) as info:
        try:
            brisol.init(path)  # the headers and the catalogue
            read_every_table()  # the blocks of data
        finally:
            brisol.init(None)
    assert str(info.value).startswith('brisol store %s is damaged: DuckDB cannot read it (' % path)
    assert isinstance(info.value.__cause__, duckdb.Error)
    if on_opening:  # for writing too
        with pytest.raises(ValueError) as info:
            importer.import_directory(path, bars_file(str(tmp_path / 'files'), 1, 1.0))
        assert str(info.value).startswith('brisol store %s is damaged: ' % path)


# ---------------------------------------------------------------- a store another process holds

ONE_VALUE = pd.DataFrame({A: [1.0]}, index=['2020-01-03'])


@pytest.mark.parametrize(
    'call, mode',
    [('factor', 'read'), ('factor', 'write'), ('read', 'write')],
    ids=['a write, the other reading', 'a write, the other writing', 'a first read'],
)
def test_a_store_another_process_holds_is_named_with_its_pid(tiny_path, tmp_path, call, mode):
    path = str(tmp_path / 'own.duckdb')
    shutil.copy(tiny_path, path)
    brisol.init(path)
    try:
        with held_open(path, mode) as child, pytest.raises(importer.StoreInUseError) as info:
            if call == 'factor':
                brisol.store_private_factor('f', ONE_VALUE)
            else:
                brisol.get_trading_dates('2020-01-01', '2020-01-31')
        assert str(info.value) == IN_USE % (path, ' (PID %d)' % child.pid)
        assert isinstance(info.value.__cause__, duckdb.IOException)
        # the other process gone, the store is read and written as before
        assert brisol.get_latest_trading_date() == pd.Timestamp('2020-01-08')
        assert brisol.get_factor([A], 'private.f', '2020-01-03', '2020-01-03') is None
        brisol.store_private_factor('f', ONE_VALUE)
        assert brisol.get_factor([A], 'private.f', '2020-01-03', '2020-01-03').iloc[0, 0] == 1.0
    finally:
        brisol.init(None)


def test_a_first_read_waits_for_a_write_that_ends(tiny_path, tmp_path, monkeypatch):
    path = str(tmp_path / 'own.duckdb')
    shutil.copy(tiny_path, path)
    brisol.init(path)
    waits = []
    try:
        with held_open(path, 'write') as child:

            def writer_ends(seconds):  # while the read waits
                waits.append(seconds)
                child.stdin.close()
                child.wait()

            monkeypatch.setattr(store.time, 'sleep', writer_ends)
            assert brisol.get_latest_trading_date() == pd.Timestamp('2020-01-08')
    finally:
        brisol.init(None)
    assert len(waits) == 1
