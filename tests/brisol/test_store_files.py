"""What the client does with the files around a store: stores that are not
stores, files that would block a reader, builds that died midway, and the
package's documented entry points."""

import contextlib
import functools
import logging
import os
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import threading

import duckdb
import pandas as pd
import pytest
from brisol_tiny import A

import brisol
from brisol import importer, schema, store, synth

PYTHONPATH = os.path.dirname(os.path.dirname(brisol.__file__))
SMALL = dict(n_stocks=10, n_hk=0, start='2019-01-02', end='2019-02-28')


def _fifo(path):
    os.mkfifo(path)
    return path


def _must_return(call, fifo=None, timeout=20):
    """Run ``call`` in a thread; fail (instead of hanging the run) when it is
    still blocked after ``timeout`` seconds.  Returns the exception it raised."""
    box = {}

    def run():
        try:
            call()
        except BaseException as exc:
            box['exc'] = exc

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        # release the reader blocked on the FIFO (as often as it reopens it)
        for _ in range(400):
            if fifo is None or not worker.is_alive():
                break
            with contextlib.suppress(OSError):  # no reader at this instant
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            worker.join(0.05)
        pytest.fail('the call blocked')
    return box.get('exc')


def _dead_pid():
    child = subprocess.Popen([sys.executable, '-c', 'pass'])
    child.wait()
    return child.pid


# --------------------------------------------------------------------------
# stores that are not brisol stores


def _fifo_store(tmp_path, tiny_path):
    return _fifo(str(tmp_path / 'store.duckdb'))


def _directory(tmp_path, tiny_path):
    path = tmp_path / 'store.duckdb'
    path.mkdir()
    return str(path)


def _text_file(tmp_path, tiny_path):
    path = tmp_path / 'store.duckdb'
    path.write_text('order_book_id,date,close\n')
    return str(path)


def _empty_file(tmp_path, tiny_path):
    path = tmp_path / 'store.duckdb'
    path.write_bytes(b'')
    return str(path)


def _other_database(tmp_path, tiny_path):
    path = str(tmp_path / 'store.duckdb')
    con = duckdb.connect(path)
    con.execute('CREATE TABLE trades (id INTEGER, price DOUBLE)')
    con.close()
    return path


def _tiny_without_a_column(tmp_path, tiny_path):
    path = str(tmp_path / 'store.duckdb')
    shutil.copy(tiny_path, path)
    con = duckdb.connect(path)
    con.execute('ALTER TABLE bars DROP COLUMN adj_factor')
    con.close()
    return path


def _tiny_of_a_later_version(tmp_path, tiny_path):
    path = str(tmp_path / 'store.duckdb')
    shutil.copy(tiny_path, path)
    con = duckdb.connect(path)
    con.execute("INSERT OR REPLACE INTO meta VALUES ('schema_version', '99')")
    con.close()
    return path


def _tiny_written_by_a_newer_duckdb(tmp_path, tiny_path):
    """The tiny store with the header a DuckDB of a later file format would
    write: a storage version beyond any DuckDB's and the writer's version
    'v9.9.9' (the header's checksum made to match)."""
    path = str(tmp_path / 'store.duckdb')
    shutil.copy(tiny_path, path)
    with open(path, 'r+b') as fh:
        head = bytearray(fh.read(4096))
        head[12:20] = struct.pack('<Q', 1 << 40)
        head[52:84] = b'v9.9.9'.ljust(32, b'\0')
        words = struct.unpack('<511Q', bytes(head[8:4096]))
        checksum = 5381
        for word in words:
            checksum ^= (word * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        head[0:8] = struct.pack('<Q', checksum)
        fh.seek(0)
        fh.write(head)
    return path


BAD_STORES = [
    (_directory, IsADirectoryError, 'is a directory'),
    (_text_file, ValueError, 'not a DuckDB database'),
    (_empty_file, ValueError, 'not a DuckDB database'),
    (_fifo_store, ValueError, 'a FIFO'),
    (_other_database, ValueError, "'calendar'"),
    (_tiny_without_a_column, ValueError, 'bars.adj_factor'),
    (_tiny_of_a_later_version, ValueError, 'version 99'),
    (
        _tiny_written_by_a_newer_duckdb,
        ValueError,
        'written by DuckDB v9.9.9, whose file format the installed DuckDB {} cannot read. '
        "Read it with DuckDB v9.9.9 or newer (pip install 'duckdb>=9.9.9'), or rebuild "
        'the store'.format(duckdb.__version__),
    ),
]


@pytest.mark.parametrize('maker, error, says', BAD_STORES)
def test_init_says_what_is_wrong_with_the_store_and_keeps_the_current_one(
    tiny, tmp_path, maker, error, says
):
    path = maker(tmp_path, tiny)
    exc = _must_return(lambda: brisol.init(path), fifo=path)
    assert isinstance(exc, error), repr(exc)
    assert says in str(exc) and path in str(exc)
    # the client still reads the store it read before
    assert brisol.get_latest_trading_date() == pd.Timestamp('2020-01-08')


@pytest.mark.parametrize('maker, error, says', BAD_STORES)
def test_a_bad_store_named_by_the_environment_fails_the_first_query_clearly(
    tiny_path, tmp_path, monkeypatch, maker, error, says
):
    path = maker(tmp_path, tiny_path)
    monkeypatch.setenv('BRISOL_STORE', path)
    monkeypatch.setitem(store._state, 'checked_on', None)
    brisol.init(None)
    try:
        exc = _must_return(brisol.get_latest_trading_date, fifo=path)
    finally:
        brisol.init(None)
    assert isinstance(exc, error), repr(exc)
    assert says in str(exc)


def test_an_empty_imported_store_is_a_store(tmp_path):
    path = importer.create_store(str(tmp_path / 'own.duckdb'))
    try:
        assert brisol.init(path) == path
        assert brisol.get_trading_dates('2020-01-01', '2020-12-31') == []
        assert brisol.get_first_trading_date() is None  # no bars
        assert brisol.unknown_ids(['000001.XSHE']) == ['000001.XSHE']
    finally:
        brisol.init(None)


# --------------------------------------------------------------------------
# the importer


def _csv(tmp_path):
    src = tmp_path / 'calendar.csv'
    src.write_text('market,date\ncn,2020-01-02\n')
    return str(src)


@pytest.mark.parametrize(
    'case, error, says',
    [
        ('source is a FIFO', ValueError, 'a FIFO'),
        ('source is a folder', IsADirectoryError, 'is a directory'),
        ('store is a FIFO', ValueError, 'a FIFO'),
        ('store is a text file', ValueError, 'not a DuckDB database'),
    ],
)
def test_importer_refuses_what_is_not_a_regular_file(tmp_path, case, error, says):
    store_path, source = str(tmp_path / 'own.duckdb'), _csv(tmp_path)
    fifo = None
    if case == 'source is a FIFO':
        source = fifo = _fifo(str(tmp_path / 'bars.csv'))
    elif case == 'source is a folder':
        os.mkdir(tmp_path / 'bars.csv')
        source = str(tmp_path / 'bars.csv')
    elif case == 'store is a FIFO':
        store_path = fifo = _fifo(store_path)
    else:
        with open(store_path, 'w') as fh:
            fh.write('not a database\n')
    exc = _must_return(lambda: importer.import_file(store_path, 'calendar', source), fifo=fifo)
    assert isinstance(exc, error), repr(exc)
    assert says in str(exc)


def test_import_directory_checks_every_file_before_importing_any(tmp_path):
    folder = tmp_path / 'files'
    folder.mkdir()
    (folder / 'calendar.csv').write_text('market,date\ncn,2020-01-02\n')
    fifo = _fifo(str(folder / 'instruments.csv'))
    store_path = str(tmp_path / 'own.duckdb')
    exc = _must_return(lambda: importer.import_directory(store_path, str(folder)), fifo=fifo)
    assert isinstance(exc, ValueError) and 'a FIFO' in str(exc)
    assert not os.path.exists(store_path)  # nothing half-imported


# --------------------------------------------------------------------------
# names and integers


@pytest.mark.parametrize('name', ['abc\n', 'private.abc\n'])
def test_private_factor_name_with_a_newline_is_refused(tiny_copy, name, caplog):
    frame = pd.DataFrame({A: [1.0]}, index=pd.to_datetime(['2020-01-03']))
    with pytest.raises(ValueError, match='letters, digits'):
        brisol.store_private_factor(name, frame)
    with caplog.at_level(logging.WARNING, logger='brisol'):
        assert brisol.get_factor([A], 'private.' + name.removeprefix('private.')) is None
    assert 'unknown factor names' in caplog.text


@pytest.mark.parametrize(
    'call',
    [
        lambda: brisol.get_previous_trading_date('2020-01-06', 2**70),
        lambda: brisol.get_next_trading_date('2020-01-06', 2**70),
        lambda: brisol.get_next_trading_date('2020-01-06', 2**63 - 1),
        lambda: brisol.get_previous_trading_date('2020-01-06', -(2**70)),
    ],
)
def test_huge_step_is_a_value_error_naming_n(tiny, call):
    with pytest.raises(ValueError, match=r'\bn\b'):
        call()


@pytest.mark.parametrize('n', [2**70, 2**63 - 1, -(2**70)])
def test_huge_offset_stays_inside_the_calendar(tiny, n):
    cal = brisol.get_trading_dates('1900-01-01', '2100-01-01')
    got = brisol.trading_date_offset('2020-01-06', n)
    assert got == (cal[-1] if n > 0 else cal[0])


# --------------------------------------------------------------------------
# builds that did not finish


def _leftovers(path):
    folder, base = os.path.split(path)
    return sorted(n for n in os.listdir(folder) if n.startswith(base + '.tmp-'))


def _plant(path, pid):
    """The files a builder with process id ``pid`` leaves when killed."""
    tmp = '%s.tmp-%d' % (path, pid)
    for name in (tmp, tmp + '.wal'):
        with open(name, 'wb') as fh:
            fh.write(b'\0' * 4096)
    os.mkdir(tmp + '.tmp')
    with open(os.path.join(tmp + '.tmp', 'spill.block'), 'wb') as fh:
        fh.write(b'\0')
    return [os.path.basename(n) for n in (tmp, tmp + '.tmp', tmp + '.wal')]


@pytest.fixture
def live_pid():
    child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(120)'])
    yield child.pid
    child.kill()
    child.wait()


def _build_by_init(path, monkeypatch):
    try:
        brisol.init(path, create=True, **SMALL)
    finally:
        brisol.init(None)


def _build_as_default_store(path, monkeypatch):
    monkeypatch.setenv('BRISOL_STORE', path)
    monkeypatch.setitem(store._state, 'checked_on', None)
    small = dict(SMALL, start='2024-01-02')
    del small['end']
    monkeypatch.setattr(synth, 'build_market', functools.partial(synth.build_market, **small))
    brisol.init(None)
    try:
        brisol.get_latest_trading_date()
    finally:
        brisol.init(None)


def _build_explicitly(path, monkeypatch):
    synth.build_market(path, **SMALL)


def _init_on_an_existing_store(path, monkeypatch):
    synth.build_market(path + '.first', **SMALL)
    os.replace(path + '.first', path)
    _build_by_init(path, monkeypatch)


_FIRST_USE = textwrap.dedent(
    """
    import functools, sys
    import brisol
    from brisol import synth

    built = synth.build_market

    def counted(*args, **kwargs):
        with open(sys.argv[1], 'a') as fh:
            fh.write('built\\n')
        return built(*args, start='2024-01-02', n_stocks=10, n_hk=0, **kwargs)

    synth.build_market = counted
    sys.stdin.read()  # every process is up: start together
    print(brisol.get_latest_trading_date().date())
    """
)


def test_processes_asking_for_the_default_market_at_once_build_it_once(tmp_path):
    # as the processes of a parallel test run do: one builds, the others
    # wait for it under the file lock and read what it built
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / 'cache'), PYTHONPATH=PYTHONPATH)
    env.pop('BRISOL_STORE', None)
    builds = tmp_path / 'builds'
    children = [
        subprocess.Popen(
            [sys.executable, '-c', _FIRST_USE, str(builds)],
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(3)
    ]
    answers = [child.communicate('', timeout=300) for child in children]
    assert all(child.returncode == 0 for child in children), answers
    assert builds.read_text().splitlines() == ['built']
    assert len({out for out, _ in answers}) == 1
    assert os.path.exists(tmp_path / 'cache' / 'brisol' / 'market.duckdb')


@pytest.mark.parametrize(
    'build',
    [_build_by_init, _build_as_default_store, _build_explicitly, _init_on_an_existing_store],
)
def test_next_build_removes_temporary_files_of_dead_builders_only(
    tmp_path, monkeypatch, live_pid, build
):
    path = str(tmp_path / 'market.duckdb')
    _plant(path, _dead_pid())
    kept = _plant(path, live_pid)
    other = str(tmp_path / 'other.duckdb')
    kept_elsewhere = _plant(other, _dead_pid())
    build(path, monkeypatch)
    assert os.path.exists(path)
    assert _leftovers(path) == sorted(kept)
    assert _leftovers(other) == sorted(kept_elsewhere)  # another store's files: not ours


def test_a_build_that_fails_removes_its_own_temporary_files(tmp_path, monkeypatch):
    def broken(con):
        con.execute('CREATE TABLE half (x INTEGER)')
        raise OSError('disk full')

    monkeypatch.setattr(schema, 'create', broken)
    path = str(tmp_path / 'market.duckdb')
    with pytest.raises(OSError, match='disk full'):
        brisol.init(path, create=True, **SMALL)
    assert _leftovers(path) == []
    assert not os.path.exists(path)


KILLED_BUILD = textwrap.dedent("""
    import os, signal, sys
    from brisol import schema, synth
    create = schema.create
    def create_then_die(con):
        create(con)
        con.execute('CREATE TABLE pad AS SELECT range AS x FROM range(100000)')
        os.kill(os.getpid(), signal.SIGKILL)
    schema.create = create_then_die
    synth.build_market(sys.argv[1], n_stocks=10, n_hk=0, start='2019-01-02', end='2019-02-28')
""")


def test_a_build_killed_midway_is_cleaned_up_by_the_next_build(tmp_path):
    path = str(tmp_path / 'market.duckdb')
    child = subprocess.Popen(
        [sys.executable, '-c', KILLED_BUILD, path],
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, PYTHONPATH=PYTHONPATH),
    )
    _, err = child.communicate(timeout=120)
    assert child.returncode == -signal.SIGKILL, err
    tmp = '%s.tmp-%d' % (os.path.basename(path), child.pid)
    assert {tmp, tmp + '.wal'} <= set(_leftovers(path))
    try:
        brisol.init(path, create=True, **SMALL)
        assert brisol.get_latest_trading_date() == pd.Timestamp('2019-02-28')
    finally:
        brisol.init(None)
    assert _leftovers(path) == []


# --------------------------------------------------------------------------
# the documented entry points


def test_documented_submodule_calls_work_after_import_brisol(tmp_path):
    script = textwrap.dedent("""
        import sys
        import brisol
        market, own, folder = sys.argv[1:]
        brisol.synth.build_market(market, n_stocks=10, n_hk=0, start='2019-01-02',
                                  end='2019-01-31')
        print(brisol.importer.import_directory(own, folder))
        print(brisol.schema.VERSION, 'synth' in dir(brisol))
        brisol.init(market)
        print(brisol.get_latest_trading_date().date())
    """)
    folder = tmp_path / 'files'
    folder.mkdir()
    (folder / 'calendar.csv').write_text('market,date\ncn,2020-01-02\n')
    run = subprocess.run(
        [
            sys.executable,
            '-c',
            script,
            str(tmp_path / 'market.duckdb'),
            str(tmp_path / 'own.duckdb'),
            str(folder),
        ],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, PYTHONPATH=PYTHONPATH),
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split('\n')[:3] == [
        "{'calendar': 1}",
        '%d True' % schema.VERSION,
        '2019-01-31',
    ]


# --------------------------------------------------------------------------
# what n_stocks counts


def test_n_stocks_counts_the_stocks_of_the_whole_listing_span(tmp_path):
    """The store holds the stocks listed by its end: all n_stocks once the
    listing span is over, fewer before (the later ones list as it is
    extended)."""
    start = pd.Timestamp('2015-01-05')
    stocks = {}
    for name, years in (('whole', synth.LISTING_YEARS), ('early', 2)):
        path = str(tmp_path / (name + '.duckdb'))
        end = start + pd.DateOffset(years=years)
        synth.build_market(path, n_stocks=30, n_hk=0, start=start, end=end)
        brisol.init(path)
        try:
            stocks[name] = brisol.all_instruments('CS')
        finally:
            brisol.init(None)
    whole, early = stocks['whole'], stocks['early']
    assert len(whole) == 30
    listed_early = whole[whole['listed_date'] <= str((start + pd.DateOffset(years=2)).date())]
    assert 0 < len(early) < 30
    assert sorted(early['order_book_id']) == sorted(listed_early['order_book_id'])
