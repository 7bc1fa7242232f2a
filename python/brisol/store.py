"""Which store the client reads, and connections to it.

The store is a DuckDB file (schema in :mod:`brisol.schema`).  It is chosen by,
in this order: :func:`init`; the environment variable ``BRISOL_STORE``; the
default store ``market.duckdb`` in ``$XDG_CACHE_HOME/brisol`` (or
``~/.cache/brisol``).  The default store is built on first use and extended to
the latest trading day whenever the calendar has moved on; building happens
under a file lock into a temporary file that is renamed when complete, so
other processes never see a half-built store.  A build that dies midway
leaves its temporary file behind; the next build under the lock removes the
temporary files of builders that are no longer running.

:func:`init` (and the first query of a store chosen otherwise) checks that the
store is a regular file holding a DuckDB database with the tables of
:mod:`brisol.schema`, and says what is wrong when it is not.

Connections are read-only.  Each thread queries through its own cursor; a
write (private factors, an import into the store read) or a rebuild waits for
the queries in flight, closes every cursor, writes, and lets every thread
reopen.  A write is one transaction: a write that fails or is killed midway
leaves the store as it was.

What the client keeps in memory about a store (:func:`cached`: calendars,
the instrument table, the per-day caches of :mod:`brisol.daily`, the runs of
:mod:`brisol.wide`) belongs to a data generation (:func:`generation`).  It is
forgotten by :func:`init`, by a rebuild or extension of the default store,
and when the file is found changed by someone else on reopening (its
identity, size and time of change, and those of its WAL, are compared).  A
private factor written through this client keeps it: nothing kept in memory
holds private factor values, which are read from the store at each call.
"""

import atexit
import contextlib
import datetime as _dt
import fcntl
import logging
import os
import re
import shutil
import stat
import threading
from typing import Any

import duckdb
import pandas as pd

from . import calendars, schema

log = logging.getLogger('brisol')

_lock = threading.RLock()
_state: dict = {
    'path': None,  # path set by init()
    'con': None,  # read-only connection of the current generation
    'open_path': None,
    'gen': 0,  # bumped whenever the connection is replaced
    # The data generation of what `cached` keeps, bumped whenever the store
    # may hold other data than what was read (see `generation`), and the file
    # signature (see `_signature`) that data was read from (None: unknown).
    'data_gen': 0,
    'sig': None,
    # thread ident -> (generation, cursor).  The module owns the cursors (not
    # thread-local storage), so they are closed here, in one thread, while the
    # interpreter is alive: a DuckDB cursor destroyed by a thread that ends
    # during interpreter shutdown aborts the process.
    'cursors': {},
    'cache': {},
    'checked_on': None,  # day on which the default store was last checked
}


def default_store_path() -> str:
    """Path of the default store (``BRISOL_STORE`` or the cache folder)."""
    env = os.environ.get('BRISOL_STORE')
    if env:
        return os.path.abspath(os.path.expanduser(env))
    base = os.environ.get('XDG_CACHE_HOME') or os.path.join(os.path.expanduser('~'), '.cache')
    return os.path.join(base, 'brisol', 'market.duckdb')


# Queries in flight: a connection is closed only when none is running on it.
_gate = threading.Condition(threading.Lock())
_gate_state = {'readers': 0, 'closing': False}


def _reset_locked():
    with _gate:
        _gate_state['closing'] = True
        while _gate_state['readers']:
            _gate.wait()
    try:
        _close_all()
    finally:
        with _gate:
            _gate_state['closing'] = False
            _gate.notify_all()


def _close_all():
    """Close every cursor and the connection (what `cached` keeps stays)."""
    for _gen, cur in list(_state['cursors'].values()):
        with contextlib.suppress(Exception):
            cur.close()
    _state['cursors'] = {}
    if _state['con'] is not None:
        with contextlib.suppress(Exception):
            _state['con'].close()
    _state['con'] = None
    _state['open_path'] = None
    _state['gen'] += 1


def _forget_data():
    """Drop what `cached` keeps: the store may now hold other data."""
    _state['cache'] = {}
    _state['data_gen'] += 1
    _state['sig'] = None


def _signature(path):
    """What tells whether the store file ``path`` was changed: the identity,
    size and time of change of the file and of its WAL (None for a missing
    one)."""
    out = []
    for file in (path, path + '.wal'):
        try:
            st = os.stat(file)
        except OSError:
            out.append(None)
        else:
            out.append((st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns))
    return tuple(out)


def _note_opened(path):
    """After (re)opening ``path``: forget what was kept when the file is not
    the one it was read from."""
    sig = _signature(path)
    if _state['sig'] != sig:
        _forget_data()
        _state['sig'] = sig


def generation() -> int:
    """The data generation of the store the client reads: a number that
    changes whenever the client may read other data than before (:func:`init`,
    a rebuild or extension of the default store, a store changed by another
    writer, e.g. an import).  Writing a private factor leaves it.  Callers
    that keep what they learnt of the store key it by this number."""
    connection()
    return _state['data_gen']


def _close_at_exit():
    # Close every cursor while the interpreter is still fully alive.
    acquired = _lock.acquire(timeout=5)
    try:
        _close_all()
    finally:
        if acquired:
            _lock.release()


atexit.register(_close_at_exit)


def init(
    path: str | os.PathLike[str] | None = None, create: bool = False, **build_kwargs: Any
) -> str | None:
    """Point the client at the store ``path`` (a DuckDB file).

    ``init()`` with no path goes back to the default store.  With
    ``create=True`` a missing file is built as a synthetic market
    (``build_kwargs`` go to :func:`brisol.synth.build_market`).

    The store is checked here: FileNotFoundError when it is missing,
    IsADirectoryError for a folder, ValueError for anything else that is not a
    regular file, for a file that is not a DuckDB database, for one written by
    a newer DuckDB than the installed one reads (naming the version to use)
    and for a database without brisol's tables and columns."""
    with _lock:
        _reset_locked()
        _forget_data()
        if path is None:
            _state['path'] = None
            return None
        where = os.path.abspath(os.path.expanduser(_path_text(path)))
        if not os.path.lexists(where):
            if not create:
                raise FileNotFoundError('brisol store not found: %s' % where)
            with file_lock(where):
                if not os.path.lexists(where):
                    _build_locked(where, **build_kwargs)
        check_store(where)
        _state['path'] = where
        return where


def _path_text(path):
    try:
        return os.fsdecode(os.fspath(path))
    except TypeError:
        raise ValueError('brisol store: expected a path, got %r' % (path,)) from None


def check_regular_file(path, what='brisol store'):
    """FileNotFoundError / IsADirectoryError / ValueError unless ``path`` is a
    regular file (opening a FIFO or a device would block or read forever)."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise FileNotFoundError('%s not found: %s' % (what, path)) from None
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(
            '%s %s is a directory, not a %s'
            % (what, path, 'DuckDB file' if what == 'brisol store' else 'file')
        )
    if not stat.S_ISREG(mode):
        raise ValueError('%s %s is not a regular file (%s)' % (what, path, _kind(mode)))


def _kind(mode):
    for test, name in (
        (stat.S_ISFIFO, 'a FIFO'),
        (stat.S_ISSOCK, 'a socket'),
        (stat.S_ISCHR, 'a character device'),
        (stat.S_ISBLK, 'a block device'),
    ):
        if test(mode):
            return name
    return 'an unknown kind of file'


# A DuckDB database file carries these bytes right after its first 8 bytes.
_DUCKDB_MAGIC = b'DUCK'


def has_duckdb_header(path):
    """Whether the regular file ``path`` begins like a DuckDB database."""
    try:
        with open(path, 'rb') as fh:
            head = fh.read(12)
    except OSError:
        return False
    return head[8:12] == _DUCKDB_MAGIC


def _writer_version(path):
    """The DuckDB version that wrote the DuckDB file ``path`` as its header
    names it (``'v1.4.1'``), or None when the header names none."""
    try:
        with open(path, 'rb') as fh:
            head = fh.read(84)
    except OSError:
        return None
    text = head[52:84].split(b'\0', 1)[0].decode('ascii', 'replace')
    return text if re.fullmatch(r'v[0-9]+\.[0-9]+\.[0-9]+\S*', text) else None


def _newer_duckdb_message(path, exc):
    """brisol's word for a store that a newer DuckDB wrote in a format the
    installed one cannot read (``exc``: DuckDB's refusal), or None when ``exc``
    says something else."""
    if not isinstance(exc, duckdb.IOException) or 'newer version' not in str(exc):
        return None
    writer = _writer_version(path)
    if writer is None:
        by, use = 'a newer DuckDB', 'the DuckDB that wrote it'
    else:
        by = 'DuckDB ' + writer
        use = "DuckDB %s or newer (pip install 'duckdb>=%s')" % (writer, writer[1:])
    return (
        'brisol store %s was written by %s, whose file format the installed DuckDB %s '
        'cannot read. Read it with %s, or rebuild the store with the installed one: '
        'the default market is built again on first use once the file is deleted; '
        'a store of your own, import its data again (brisol.importer).'
        % (path, by, duckdb.__version__, use)
    )


def cpus():
    """The CPUs this process may run on (DuckDB's default is every CPU of the
    machine, too many threads for a process confined to a few)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def _open_read_only(path):
    """A read-only connection to the checked store ``path``, querying on as
    many threads as the process has CPUs."""
    check_regular_file(path)
    try:
        con = duckdb.connect(path, read_only=True)
    except duckdb.Error as exc:
        if has_duckdb_header(path):
            message = _newer_duckdb_message(path, exc)
            if message is not None:
                raise ValueError(message) from None
            raise  # a DuckDB file that cannot be opened now (locked...)
        raise ValueError('brisol store %s is not a DuckDB database (%s)' % (path, exc)) from None
    try:
        _check_schema(con, path)
        con.execute('SET threads = %d' % cpus())
    except BaseException:
        con.close()
        raise
    return con


def _check_schema(con, path):
    found = {}
    for table, column in con.execute(
        'SELECT table_name, column_name FROM duckdb_columns() '
        "WHERE database_name = current_database() AND schema_name = 'main'"
    ).fetchall():
        found.setdefault(table, set()).add(column)
    missing_tables = [t for t in schema.TABLES if t not in found]
    if missing_tables:
        raise ValueError(
            '%s is not a brisol store: tables %s are missing (see brisol.schema)'
            % (path, missing_tables)
        )
    missing = [
        '%s.%s' % (t, c) for t in schema.TABLES for c in schema.columns(t) if c not in found[t]
    ]
    if missing:
        raise ValueError(
            '%s is not a brisol store of this version: columns %s are missing '
            '(see brisol.schema)' % (path, missing)
        )
    rows = con.execute("SELECT value FROM meta WHERE key = 'schema_version'").fetchall()
    if rows and rows[0][0] != str(schema.VERSION):
        raise ValueError(
            '%s holds schema version %s, this client reads version %s'
            % (path, rows[0][0], schema.VERSION)
        )


def check_store(path):
    """Raise what is wrong with the store ``path``, if anything."""
    _open_read_only(path).close()


# ----------------------------------------------------------------------------
# building under the lock

_TMP_SUFFIX = re.compile(r'\.tmp-([0-9]+)(\.wal|\.tmp)?')


def _pid_alive(pid):
    if pid <= 0:
        return False  # no builder has such a pid
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # alive, owned by someone else
    except (OverflowError, ValueError):
        return False  # beyond any pid
    return True


def _temporary_files(path):
    """(pid, file) of every temporary file a build of ``path`` leaves: the
    database ``<path>.tmp-<pid>``, its WAL and DuckDB's spill folder."""
    folder = os.path.dirname(path) or '.'
    base = os.path.basename(path)
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    out = []
    for name in names:
        if not name.startswith(base):
            continue
        m = _TMP_SUFFIX.fullmatch(name[len(base) :])
        if m:
            out.append((int(m.group(1)), os.path.join(folder, name)))
    return out


def _remove(file):
    try:
        if os.path.isdir(file) and not os.path.islink(file):
            shutil.rmtree(file)
        else:
            os.remove(file)
    except FileNotFoundError:
        pass
    except OSError as exc:
        log.warning('brisol: cannot remove %s: %s', file, exc)
        return False
    return True


def remove_stale_builds(path):
    """Remove the temporary files of builds of ``path`` whose builder is no
    longer running (a build killed midway); a running builder's files stay.
    Call it holding :func:`file_lock` on ``path``.  Returns the files removed."""
    gone = []
    for pid, file in _temporary_files(path):
        if not _pid_alive(pid) and _remove(file):
            gone.append(file)
    if gone:
        log.info(
            'brisol: removed %d temporary files of builds that did not finish: %s',
            len(gone),
            ', '.join(sorted(os.path.basename(f) for f in gone)),
        )
    return gone


def _build_locked(path, **kwargs):
    """Build ``path`` with the file lock held: stale temporary files go first,
    and this build's own go when it fails."""
    from . import synth

    remove_stale_builds(path)
    try:
        synth.build_market(path, **kwargs)
    except BaseException:
        for pid, file in _temporary_files(path):
            if pid == os.getpid():
                _remove(file)
        raise


def current_path():
    return _state['path'] or default_store_path()


@contextlib.contextmanager
def file_lock(path):
    """Exclusive lock on ``path + '.lock'`` across processes."""
    d = os.path.dirname(path)
    if d:
        os.makedirs(d, exist_ok=True)
    with open(path + '.lock', 'a+') as fh:
        fcntl.flock(fh.fileno(), fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(fh.fileno(), fcntl.LOCK_UN)


def _read_meta(path):
    try:
        con = duckdb.connect(path, read_only=True)
    except duckdb.Error:
        return None
    try:
        return dict(con.execute('SELECT key, value FROM meta').fetchall())
    except duckdb.Error:
        return {}
    finally:
        con.close()


def _latest_cn_day(today):
    days = calendars.trading_days('cn', today - pd.Timedelta(days=40), today)
    return days[-1] if len(days) else today


def _needs_build(path, today):
    if not os.path.exists(path):
        return True
    meta = _read_meta(path)
    if meta is None or meta.get('kind') != 'synthetic':
        # unreadable (e.g. being written by another process) or not ours to extend
        return False
    from . import synth

    if meta.get('generator') != synth.GENERATOR_VERSION:
        return True  # built by an older generator: rebuild from scratch
    try:
        data_end = pd.Timestamp(meta['data_end'])
    except (KeyError, ValueError):
        return True
    return data_end < _latest_cn_day(today)


@contextlib.contextmanager
def _progress_shown():
    """While the default market is built, its progress reaches standard error
    even when the application has not configured logging."""
    if log.hasHandlers():
        yield
        return
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter('%(message)s'))
    level = log.level
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    try:
        yield
    finally:
        log.removeHandler(handler)
        log.setLevel(level)


def _ensure_default(path):
    """Build or extend the default store when needed (under the file lock)."""
    today = pd.Timestamp(_dt.date.today())
    if _state['checked_on'] == today and os.path.exists(path):
        return False
    if not _needs_build(path, today):
        _state['checked_on'] = today
        return False
    with file_lock(path), _progress_shown():
        if _needs_build(path, today):
            existed = os.path.exists(path)
            log.info(
                'brisol: %s the default market in %s', 'extending' if existed else 'building', path
            )
            params = {}
            meta = _read_meta(path) if existed else None
            if meta and meta.get('kind') == 'synthetic':
                # extend with the same parameters: past values stay as they were
                params = dict(
                    n_stocks=int(meta['n_stocks']),
                    n_hk=int(meta['n_hk']),
                    seed=int(meta['seed']),
                    start=meta['start'],
                )
            _build_locked(path, end=today, keep_private_from=path if existed else None, **params)
            _forget_data()
    _state['checked_on'] = today
    return True


def connection():
    """This thread's cursor on the current store (opened on first use)."""
    gen = _state['gen']
    own_gen, cur = _state['cursors'].get(threading.get_ident(), (None, None))
    if (
        cur is not None
        and own_gen == gen
        and (_state['path'] is not None or _state['checked_on'] == pd.Timestamp(_dt.date.today()))
    ):
        return cur
    with _lock:
        explicit = _state['path']
        path = explicit or default_store_path()
        if explicit is None:
            if os.path.lexists(path):
                check_regular_file(path)  # before anything opens it
            if _ensure_default(path) and _state['con'] is not None:
                _reset_locked()
        if _state['con'] is None:
            _state['con'] = _open_read_only(path)
            _state['open_path'] = path
            _note_opened(path)
        cur = _state['con'].cursor()
        _state['cursors'][threading.get_ident()] = (_state['gen'], cur)
        return cur


def interrupted(exc):
    """Whether ``exc`` is DuckDB's answer to an interrupted query: a
    Ctrl-C (SIGINT) while it ran, or ``interrupt()`` from another thread."""
    if isinstance(exc, duckdb.InterruptException):
        return True
    return type(exc) is RuntimeError and str(exc) == 'Query interrupted'


def _drop_cursor(cur):
    """Close this thread's cursor ``cur`` (an interrupted query may leave an
    unfinished result on it); the thread's next read opens a new one."""
    own = _state['cursors'].get(threading.get_ident())
    if own is not None and own[1] is cur:
        _state['cursors'].pop(threading.get_ident(), None)
    with contextlib.suppress(Exception):
        cur.close()


@contextlib.contextmanager
def reading():
    """This thread's cursor, kept open until the block ends.  A query
    interrupted in the block raises KeyboardInterrupt (from DuckDB's error),
    as an interrupted Python call does."""
    while True:
        cur = connection()
        with _gate:
            while _gate_state['closing']:
                _gate.wait()
            own_gen, own = _state['cursors'].get(threading.get_ident(), (None, None))
            if own_gen == _state['gen'] and own is cur:
                _gate_state['readers'] += 1
                break
        # the connection was replaced in between: take the new one
    try:
        yield cur
    except BaseException as exc:
        if isinstance(exc, KeyboardInterrupt):
            _drop_cursor(cur)
            raise
        if interrupted(exc):
            _drop_cursor(cur)
            raise KeyboardInterrupt() from exc
        raise
    finally:
        with _gate:
            _gate_state['readers'] -= 1
            if not _gate_state['readers']:
                _gate.notify_all()


def query_df(sql, params=None):
    """Run a parameterised query, answer as a pandas frame."""
    with reading() as cur:
        return cur.execute(sql, params or []).df()


def query_rows(sql, params=None):
    with reading() as cur:
        return cur.execute(sql, params or []).fetchall()


def query_numpy(sql, params=None):
    """Run a parameterised query, answer as {column: numpy array}."""
    with reading() as cur:
        return cur.execute(sql, params or []).fetchnumpy()


def arrow_answer(cur, sql, params=None):
    """Run a parameterised query on the cursor ``cur``, answer as a pyarrow
    Table (record batches as DuckDB produced them, no copy into Python
    objects)."""
    rel = cur.sql(sql, params=params or [])
    to_table = getattr(rel, 'to_arrow_table', None) or rel.fetch_arrow_table  # DuckDB < 1.4
    return to_table()


def query_arrow(sql, params=None):
    """Run a parameterised query on this thread's cursor, answer as a pyarrow
    Table (see arrow_answer)."""
    with reading() as cur:
        return arrow_answer(cur, sql, params)


def cached(key, make):
    """A memo of the store's data generation (calendars, instrument table, the
    caches of brisol.daily...): never of private factor values."""
    if _state['con'] is None:
        # closed (after a write): reopened and checked before anything kept is
        # served.  Never inside a query (the connection stays open meanwhile).
        connection()
    gen = _state['data_gen']
    hit = _state['cache'].get(key)
    if hit is not None and hit[0] == gen:
        return hit[1]
    value = make()
    with _lock:
        if _state['data_gen'] == gen:
            _state['cache'][key] = (gen, value)
    return value


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


@contextlib.contextmanager
def connections_closed(path):
    """While the block runs, this process holds no connection to the store
    file ``path``, so that the block may open one of its own to write: when it
    is the store the client reads, every cursor and the connection are closed
    first (after the queries in flight), reads wait until the block ends and
    then reopen the store, and what `cached` keeps is forgotten (the block may
    change any table)."""
    with _lock:
        ours = [p for p in (_state['open_path'], current_path()) if p is not None]
        if any(_same_file(path, p) for p in ours):
            _reset_locked()
            try:
                yield
            finally:
                _forget_data()
            return
    yield  # another store: reads go on meanwhile


@contextlib.contextmanager
def writer():
    """A read-write connection to the current store, inside one transaction:
    committed when the block ends, rolled back when it raises (a process
    killed midway leaves nothing of it either).  Every read connection of this
    process is closed first; other processes must not have the store open.
    What `cached` keeps stays (the block must change no table it reads)."""
    with _lock:
        connection()  # make sure the store exists (builds the default one)
        path = _state['open_path'] or current_path()
        _reset_locked()
        con = duckdb.connect(path)
        try:
            # changed since it was read (by another writer, between our reads)?
            if _signature(path) != _state['sig']:
                _forget_data()
            con.execute('BEGIN TRANSACTION')
            try:
                yield con
            except BaseException:
                con.execute('ROLLBACK')
                raise
            con.execute('COMMIT')
            con.execute('CHECKPOINT')
        finally:
            con.close()
            if _state['sig'] is not None:
                _state['sig'] = _signature(path)  # our own write: what was read holds
            _reset_locked()
