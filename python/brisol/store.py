"""Which store the client reads, and connections to it.

The store is a DuckDB file (schema in :mod:`brisol.schema`).  It is chosen by,
in this order: :func:`init`; the environment variable ``BRISOL_STORE``; the
default store ``market.duckdb`` in ``$XDG_CACHE_HOME/brisol`` (or
``~/.cache/brisol``).  The default store is built on first use and extended to
the latest trading day (:func:`today` tells the day) whenever the calendar has
moved on, judged by the file on disk, not by the one this process may still
hold open since yesterday.  An extension carries the private factors over
from the store on disk, holding its write lock from the copy to the swap, or
does not happen: the store is then served as it is, with a
MarketNotCurrentWarning saying why, and not tried again before the next day
or :func:`init`.

Every write of a store through brisol (an import, a private factor, a build)
holds the store's write lock (:func:`write_lock`, a file beside the store),
so that no write is lost to another; a second writer waits or is refused
with StoreInUseError naming the first.  Builds (:func:`build`) are checked
before they start, write a temporary file (``<store>.tmp-<pid>``) renamed
over the store when complete, so other processes never see a half-built
store, and set the old store's WAL aside first (see `_swap`).  A build that
fails removes its files; the files of builders that are no longer running go
at the next build or ``init(create=True)``.

:func:`init` (and the first query of a store chosen otherwise) checks that the
store is a regular file holding a DuckDB database with the tables of
:mod:`brisol.schema`, and says what is wrong when it is not.

Connections are read-only.  Each thread queries through its own cursor; a
write (private factors, an import into the store read) or a rebuild waits for
the queries in flight, closes every cursor, writes, and lets every thread
reopen.  A write is one transaction: a write that fails or is killed midway
leaves the store as it was (a full disk before the commit raises the store's
own StoreError); a committed write is in the store, also when the checkpoint
that follows fails (a warning says it was put off: the write stays in the WAL
until a later write).  A store that another process writes is waited for a
little, then refused (StoreInUseError naming the process); a damaged store
raises ValueError saying so, on opening or at the read that finds it.

A computation that reads in several calls, from several threads (corvel's
execute_factor), holds the store for its duration with :func:`hold_store`:
:func:`init` waits until no block holds it, so the computation reads one
store only.  A thread's reads in a :func:`stoppable_reads` block can be
stopped from another thread (the query under way is interrupted, later ones
are refused), so a computation that ends early need not wait for its workers'
reads.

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
import logging
import os
import re
import shutil
import stat
import threading
import time
import warnings
from typing import Any

import duckdb
import pandas as pd

from . import calendars, locks, schema
from .errors import (
    CheckpointDeferredWarning,
    MarketNotCurrentWarning,
    StoreError,
    caller_level,
    damaged,
    full,
    in_use,
    not_written,
    store_error,
)

log = logging.getLogger('brisol')

_lock = threading.RLock()
_state: dict = {
    'path': None,  # path set by init()
    'con': None,  # read-only connection of the current generation
    'open_path': None,
    'open_id': None,  # (device, inode) of the file opened at open_path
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
    'checked_on': None,  # day (a date) on which the default store was last checked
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
    _state['open_id'] = None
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


# ----------------------------------------------------------------------------
# holding the store for a computation: a readers-writer lock whose readers
# are hold_store blocks and whose writers are init calls

_held = threading.Condition(threading.Lock())
_held_state: dict = {
    'holders': {},  # thread ident -> depth of its hold_store blocks
    'switching': 0,  # init calls waiting or running
    'running': False,  # an init is switching now
    'switched': 0,  # init calls done
    # hold_store blocks waiting, by the number of init calls done when they
    # began to wait: those that waited through a switch go before the next
    # init, so that neither inits nor holds in a row starve the other
    'queued': {},
}


class _StoreHold:
    """A :func:`hold_store` block."""

    def __init__(self):
        self._thread = None  # the holding thread while held

    def __enter__(self):
        me = threading.get_ident()
        state = _held_state
        with _held:
            if me not in state['holders'] and (state['running'] or state['switching']):
                _wait_for_switch(state)
            state['holders'][me] = state['holders'].get(me, 0) + 1
            self._thread = me

    def __exit__(self, *exc_info):
        # Releases once, whatever the number of calls: a caller whose exit was
        # interrupted before it got here may call it again.
        with _held:
            me, self._thread = self._thread, None
            if me is None:
                return
            holders = _held_state['holders']
            holders[me] -= 1
            if not holders[me]:
                del holders[me]
                _held.notify_all()


def _wait_for_switch(state):
    """A new hold, under ``_held``: waits while an init switches, and while
    one waits to, unless one switched since this hold began to wait."""
    seen = state['switched']
    queued = state['queued']
    queued[seen] = queued.get(seen, 0) + 1
    try:
        while state['running'] or (state['switching'] and state['switched'] == seen):
            _held.wait()
    finally:
        queued[seen] -= 1
        if not queued[seen]:
            del queued[seen]
        _held.notify_all()  # an init may wait for this hold to go first


def hold_store() -> contextlib.AbstractContextManager[None]:
    """A context manager: while its block runs, the client reads the store
    that was current when it began, as :func:`init` waits until no thread
    holds the store.

    For a computation that reads in several calls and on several threads (the
    engine of corvel, its workers included), so that it never reads from two
    stores.  The block is entered by the thread that runs the computation;
    the threads working for it read without one (a block opened while an init
    waits waits for that init, which waits for the holder: a worker waiting
    there, and a holder waiting for that worker, would wait for ever).  A
    thread may nest blocks; its inner ones never wait.  Neither the holder nor
    its workers may call init: init raises RuntimeError in the holder's thread
    and waits for ever in a worker's.  Blocks and inits take turns: a block
    begun while an init waits comes after that init, and an init waits for
    the blocks that waited for the one before it.  Writes (private factors,
    imports) do not wait for the block.  Leaving the block twice releases it
    once."""
    return _StoreHold()


@contextlib.contextmanager
def _switching():
    """The block of an init: entered once no thread holds the store, no other
    init switches and no hold that waited for the last switch waits on; the
    holds begun meanwhile wait until it ends."""
    me = threading.get_ident()
    state = _held_state
    with _held:
        if me in state['holders']:
            raise RuntimeError(
                'brisol.init inside a brisol.hold_store() block of the same thread would '
                'wait for itself: switch stores before the computation or after it'
            )
        state['switching'] += 1
        try:
            while (
                state['holders']
                or state['running']
                or any(seen < state['switched'] for seen in state['queued'])
            ):
                _held.wait()
        except BaseException:
            state['switching'] -= 1
            _held.notify_all()
            raise
        state['running'] = True
    try:
        yield
    finally:
        with _held:
            state['running'] = False
            state['switching'] -= 1
            state['switched'] += 1
            _held.notify_all()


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
    a newer DuckDB than the installed one reads (naming the version to use),
    for a damaged one (saying so, DuckDB's error as the cause; damage found
    only by a later read raises the same there) and for a database without
    brisol's tables and columns.  A store that another process is writing is
    waited for a little (``BUSY_WAIT`` seconds), then refused with
    :class:`brisol.errors.StoreInUseError` naming that process.

    It waits while a :func:`hold_store` block of any thread runs (blocks
    opened meanwhile wait for it), and raises RuntimeError in a thread that
    holds the store itself."""
    where = None
    if path is not None:
        where = os.path.abspath(os.path.expanduser(_path_text(path)))
        if create:
            _create(where, build_kwargs)
    with _switching(), _lock:
        _reset_locked()
        _forget_data()
        _state['checked_on'] = None
        if where is None:
            _state['path'] = None
            return None
        if not os.path.lexists(where):
            raise FileNotFoundError('brisol store not found: %s' % where)
        check_store(where)
        _state['path'] = where
        return where


def _create(path, build_kwargs):
    """init(create=True): files of builds of ``path`` killed midway go, and
    a missing store is built (another process building it is waited for)."""
    if os.path.lexists(path):
        with build_lock(path, wait=True):
            remove_stale_builds(path)
        return
    check_target(path)
    with build_lock(path, wait=True):
        if not os.path.lexists(path):
            _build_locked(path, **build_kwargs)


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


# How long a read waits for another process's write to end (DuckDB lets no
# process open a store that another one writes), and how often it looks.
BUSY_WAIT = 2.0
_BUSY_POLL = 0.05


def _open_read_only(path):
    """A read-only connection to the checked store ``path``, querying on as
    many threads as the process has CPUs.  A store that another process
    writes is waited for a little (BUSY_WAIT seconds), then refused
    (StoreInUseError); a damaged one raises ValueError saying so."""
    check_regular_file(path)
    waited = 0.0
    while True:
        try:
            con = duckdb.connect(path, read_only=True)
            break
        except duckdb.Error as exc:
            if not has_duckdb_header(path):
                raise ValueError(
                    'brisol store %s is not a DuckDB database (%s)' % (path, exc)
                ) from None
            message = _newer_duckdb_message(path, exc)
            if message is not None:
                raise ValueError(message) from None
            busy = in_use(path, exc)
            if busy is not None and waited < BUSY_WAIT:
                time.sleep(_BUSY_POLL)
                waited += _BUSY_POLL
                continue
            error = busy or damaged(path, exc)
            if error is None:
                raise
            raise error from exc
    try:
        _check_schema(con, path)
        con.execute('SET threads = %d' % cpus())
    except BaseException as exc:
        con.close()
        error = damaged(path, exc) if isinstance(exc, duckdb.Error) else None
        if error is None:
            raise
        raise error from exc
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
# building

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
    Takes the store's write lock, which sets right a build killed while it
    put its store in place (see `_swap`).  Returns the files removed."""
    with write_lock(path, wait=True, doing='removing files of builds that did not finish'):
        gone = [f for pid, f in _temporary_files(path) if not _pid_alive(pid) and _remove(f)]
    if gone:
        log.info(
            'brisol: removed %d temporary files of builds that did not finish: %s',
            len(gone),
            ', '.join(sorted(os.path.basename(f) for f in gone)),
        )
    return gone


def _remove_own_files(path):
    """The temporary files of this process's build of ``path``."""
    for pid, file in _temporary_files(path):
        if pid == os.getpid():
            _remove(file)


def check_target(path):
    """Refuse, before anything is built, a path that cannot take a store:
    a folder (IsADirectoryError), a FIFO or another file that is not a
    regular one (ValueError), a folder that cannot be made (StoreError).
    Makes the store's folder when missing."""
    if os.path.lexists(path):
        check_regular_file(path)
    folder = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as exc:
        raise StoreError(
            'brisol store %s cannot be built: its folder %s cannot be made (%s)'
            % (path, folder, exc.strerror or exc)
        ) from exc


def _new_database(path, tmp):
    for file in (tmp, tmp + '.wal'):
        _remove(file)
    try:
        return duckdb.connect(tmp)
    except duckdb.Error as exc:
        raise StoreError(
            'brisol store %s cannot be built: its folder %s cannot be written (%s)'
            % (path, os.path.dirname(os.path.abspath(path)), exc)
        ) from exc


def _not_open_by_another_writer(path):
    """StoreInUseError when a process outside brisol has the store ``path``
    open for writing (it holds DuckDB's lock, not ours)."""
    if not os.path.isfile(path) or not has_duckdb_header(path):
        return  # nothing there to lose
    try:
        duckdb.connect(path, read_only=True).close()
    except duckdb.Error as exc:
        busy = in_use(path, exc)
        if busy is not None:
            raise busy from exc


def _carry_private_factors(con, source):
    """Copy the private factors of the store ``source`` into ``con``'s
    store, read through a connection of their own (DuckDB 1.0 takes no
    parameter for the path of an ATTACH).  Raises when they cannot be read:
    a store without them must not take the place of one with them."""
    try:
        old = duckdb.connect(source, read_only=True)
        try:
            kept = old.execute('SELECT * FROM private_factors').df()
        finally:
            old.close()
    except duckdb.Error as exc:
        busy = in_use(source, exc)
        if busy is not None:
            raise busy from exc
        raise StoreError(
            'the private factors of brisol store %s cannot be read to carry them over (%s)'
            % (source, exc)
        ) from exc
    kept = kept.reindex(columns=schema.columns('private_factors'))
    con.register('_kept', kept)
    try:
        con.execute('INSERT INTO private_factors SELECT * FROM _kept')
    finally:
        con.unregister('_kept')


def _aside_name(path, st):
    return '%s.wal.old-%d-%d' % (path, st.st_dev, st.st_ino)


_ASIDE = re.compile(r'\.wal\.old-([0-9]+)-([0-9]+)')


def _swap(tmp, path):
    """Put the finished store ``tmp`` in place of ``path``, holding the
    write lock.  The old store's WAL (writes committed but not yet written
    into the file: a copy from the old store has read them) must not meet
    the new file, which DuckDB would then refuse to open: it goes aside
    first, named for the old file's inode, and is removed once the new file
    is in place.  A process killed between the two leaves it aside, and the
    next holder of the write lock puts it back if the old file is still in
    place (`_recover_swaps`)."""
    wal = path + '.wal'
    aside = None
    if os.path.lexists(wal):
        try:
            aside = _aside_name(path, os.stat(path))
        except FileNotFoundError:
            _remove(wal)  # the WAL of no store
        else:
            os.replace(wal, aside)
    try:
        os.replace(tmp, path)
    except BaseException:
        if aside is not None:
            os.replace(aside, wal)
        raise
    if aside is not None:
        _remove(aside)


def _set_aside(path):
    """(file, device, inode) of each WAL that `_swap` set aside for ``path``."""
    folder = os.path.dirname(path) or '.'
    base = os.path.basename(path)
    try:
        names = [n for n in os.listdir(folder) if n.startswith(base + '.wal.old-')]
    except OSError:
        return []
    out = []
    for name in names:
        m = _ASIDE.fullmatch(name[len(base) :])
        if m is not None:
            out.append((os.path.join(folder, name), int(m.group(1)), int(m.group(2))))
    return out


def _recover_swaps(path):
    """Set right what a build killed in `_swap` left, holding the write
    lock: a WAL set aside goes back to its store when that is still in
    place, and is removed when a new store took its place."""
    for aside, dev, ino in _set_aside(path):
        if _file_id(path) == (dev, ino) and not os.path.lexists(path + '.wal'):
            os.replace(aside, path + '.wal')
            log.info('brisol: %s put back beside its store (a build stopped midway)', aside)
        else:
            _remove(aside)


# Whether this thread builds the default market (see _build_locked).
_default_build = threading.local()


def build(path, fill, keep_private_from=None):
    """Build the store ``path``, replacing it: ``fill(con)`` writes the
    tables into a new database under a temporary name (``<path>.tmp-<pid>``),
    which is put in place when complete (see `_swap`), so that no process
    sees a half-built store; with ``keep_private_from`` the private factors
    of that store are carried over (from the file on disk at that moment).

    The path is checked before anything is built (`check_target`).  The
    build lock and the write lock are held throughout: a build or a write of
    the store under way in another process, or a process outside brisol
    holding it for writing, raises StoreInUseError naming that process, and
    a write asked for meanwhile is refused in its turn.  The default market's
    builds (`_build_locked`) wait for those instead, and hold the write lock
    only from the copy of the private factors to the swap: its tables are
    generated anew, and private factors are all that others write into it.
    Files of builds killed midway go first; a build that fails removes its
    own.  When this process reads the store, its connections are closed for
    the swap and what it kept is forgotten."""
    path = os.fspath(path)
    wait = getattr(_default_build, 'active', False)
    check_target(path)
    throughout = contextlib.nullcontext() if wait else write_lock(path, doing='building it')
    with build_lock(path, wait=wait), throughout:
        remove_stale_builds(path)
        if not wait:
            _not_open_by_another_writer(path)
        tmp = '%s.tmp-%d' % (path, os.getpid())
        try:
            con = _new_database(path, tmp)
            try:
                fill(con)
                con.execute('CHECKPOINT')  # the bulk of the writing, before the lock
                with write_lock(path, wait=wait, doing='building it'), connections_closed(path):
                    if keep_private_from and os.path.exists(keep_private_from):
                        _carry_private_factors(con, keep_private_from)
                    con.execute('CHECKPOINT')
                    con.close()
                    _swap(tmp, path)
            finally:
                con.close()
        except BaseException:
            _remove_own_files(path)
            raise
    return path


def _build_locked(path, **kwargs):
    """Build the default market ``path`` (``kwargs`` go to
    synth.build_market) as the client does on first use and when extending
    it: waiting for another builder or writer rather than refusing (see
    `build`)."""
    from . import synth

    _default_build.active = True
    try:
        synth.build_market(path, **kwargs)
    finally:
        _default_build.active = False


def current_path():
    return _state['path'] or default_store_path()


# ----------------------------------------------------------------------------
# the store's locks (brisol.locks)


@contextlib.contextmanager
def write_lock(path, wait=False, doing='writing it'):
    """The write lock of the store ``path``, across processes: every write
    of a store through brisol holds it (an import, a private factor, a build
    while it replaces the file), so that no write is lost to another.

    Another process holding it: waits for it with ``wait``, else raises
    StoreInUseError naming that process and what it does (``doing``, e.g.
    'importing into it').  Other threads of this process wait for their turn;
    the thread holding it may take it again.  On taking it, what a build
    killed while it put its store in place left is set right (see `_swap`)."""
    base = locks.lock_base(path)
    with locks.holding(
        base + '.lock',
        wait,
        locks.refusal(path),
        doing,
        on_first=lambda: _recover_swaps(base),
    ):
        yield


@contextlib.contextmanager
def build_lock(path, wait=False):
    """The lock of whoever builds the store ``path`` (taken before its write
    lock): a second builder waits for the first with ``wait`` (and then finds
    the store built), else raises StoreInUseError naming the builder."""
    with locks.holding(
        locks.lock_base(path) + '.build.lock', wait, locks.refusal(path), 'building it'
    ):
        yield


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


def today() -> _dt.date:
    """Today as the client sees it: the default market runs to the latest
    trading day up to it, and the latest trading date is never after it."""
    return _dt.date.today()


def _file_id(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def _drop_replaced(path):
    """Close this process's connection to ``path`` when the file there is no
    longer the one it opened (another process built or extended the store
    meanwhile), and forget what was kept.  DuckDB hands the database a
    process has open to whoever in it connects to the same path: until ours
    is closed, this process cannot read the store on disk."""
    with _lock:
        if (
            _state['con'] is not None
            and _state['open_path'] == path
            and _state['open_id'] != _file_id(path)
        ):
            _reset_locked()
            _forget_data()


def _ensure_default(path):
    """Build the default store, or extend it to the latest trading day,
    when the store on disk needs it; checked once a day.  Another process
    building it is waited for.  An extension that fails leaves the store as
    it was, which is served with a MarketNotCurrentWarning saying why; it is
    tried again the next day or after init()."""
    day = today()
    if _state['checked_on'] == day and os.path.exists(path):
        return
    if os.path.lexists(path):
        check_regular_file(path)  # before anything opens it
    if _set_aside(path):
        with write_lock(path, wait=True):
            pass  # taking it sets right a build killed in its swap
    _drop_replaced(path)
    stamp = pd.Timestamp(day)
    if not _needs_build(path, stamp):
        _state['checked_on'] = day
        return
    check_target(path)
    with build_lock(path, wait=True), _progress_shown():
        _drop_replaced(path)  # extended by the builder waited for?
        if _needs_build(path, stamp) and _extend(path, stamp):
            with _lock:
                _reset_locked()
                _forget_data()
    _state['checked_on'] = day


def _extend(path, stamp):
    """Build the default market ``path`` to ``stamp``, or extend it keeping
    its parameters and private factors.  False when an extension failed
    (warned, and not tried again today)."""
    existed = os.path.exists(path)
    log.info('brisol: %s the default market in %s', 'extending' if existed else 'building', path)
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
    try:
        _build_locked(path, end=stamp, keep_private_from=path if existed else None, **params)
    except Exception as exc:
        if not existed:
            raise
        _state['checked_on'] = stamp.date()  # not tried again on every call
        warnings.warn(
            MarketNotCurrentWarning(
                'brisol: the default market %s could not be extended to %s (%s: %s); it is '
                'served as it is, with data up to %s, and tried again tomorrow or after '
                'brisol.init()'
                % (
                    path,
                    stamp.date(),
                    type(exc).__name__,
                    exc,
                    (meta or {}).get('data_end', 'an unknown day'),
                )
            ),
            stacklevel=2,
        )
        return False
    return True


def connection():
    """This thread's cursor on the current store (opened on first use)."""
    gen = _state['gen']
    own_gen, cur = _state['cursors'].get(threading.get_ident(), (None, None))
    if (
        cur is not None
        and own_gen == gen
        and (_state['path'] is not None or _state['checked_on'] == today())
    ):
        return cur
    if _state['path'] is None:
        # builds and extensions take the store's locks before this module's
        _ensure_default(default_store_path())
    with _lock:
        path = _state['path'] or default_store_path()
        if _state['con'] is None:
            _state['open_id'] = _file_id(path)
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


class ReadStop:
    """The handle of a :func:`stoppable_reads` block: ``stop()``, from any
    thread, interrupts the block's query under way and refuses its later
    ones; both raise KeyboardInterrupt in the block's thread."""

    def __init__(self):
        self._lock = threading.Lock()
        self._stopped = False
        self._cursor = None  # the cursor of the block's query under way

    @property
    def stopped(self) -> bool:
        return self._stopped

    def stop(self) -> None:
        """Stop the block's reads.  Calling it again interrupts the query under
        way again: one that was just starting may have missed the first
        interrupt (DuckDB clears it when a query begins)."""
        with self._lock:
            self._stopped = True
            if self._cursor is not None:
                with contextlib.suppress(Exception):
                    self._cursor.interrupt()

    def _attach(self, cur):
        with self._lock:
            if self._stopped:
                raise KeyboardInterrupt()
            self._cursor = cur

    def _detach(self):
        # under the lock: stop() never interrupts a cursor once its block's
        # query is over (the thread's next query may be someone else's)
        with self._lock:
            self._cursor = None


# The ReadStop handles of this thread's open stoppable_reads blocks.
_read_stops = threading.local()


def _stops():
    stops = getattr(_read_stops, 'stops', None)
    if stops is None:
        stops = _read_stops.stops = []
    return stops


@contextlib.contextmanager
def stoppable_reads():
    """A block whose reads (this thread's) can be stopped from another thread:
    it gives a :class:`ReadStop`, whose ``stop()`` interrupts the query under
    way in the block and makes every later read of the block raise
    KeyboardInterrupt at once.  For the worker threads of a computation, so
    that the computation, failing or interrupted, can stop them and wait for
    them briefly.  Blocks nest; a stop of any of them stops the reads."""
    handle = ReadStop()
    stops = _stops()
    stops.append(handle)
    try:
        yield handle
    finally:
        stops.remove(handle)


@contextlib.contextmanager
def reading():
    """This thread's cursor, kept open until the block ends.  A query
    interrupted in the block raises KeyboardInterrupt (from DuckDB's error),
    as an interrupted Python call does; so does a read of a stopped
    :func:`stoppable_reads` block."""
    stops = _stops()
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
        for stop in stops:
            stop._attach(cur)
        yield cur
    except BaseException as exc:
        if isinstance(exc, KeyboardInterrupt):
            _drop_cursor(cur)
            raise
        if interrupted(exc) or any(stop.stopped for stop in stops):
            # a stopped query may fail otherwise than DuckDB's interrupt does
            _drop_cursor(cur)
            raise KeyboardInterrupt() from exc
        error = damaged(_state['open_path'], exc) if isinstance(exc, duckdb.Error) else None
        if error is not None:
            raise error from exc
        raise
    finally:
        for stop in stops:
            stop._detach()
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
    if _state['con'] is None or (_state['path'] is None and _state['checked_on'] != today()):
        # closed (after a write): reopened and checked before anything kept is
        # served; the default store on a new day: extended first.  Never
        # inside a query (the connection stays open meanwhile).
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


def open_to_write(path):
    """A read-write connection to the DuckDB file ``path``: StoreInUseError
    when another process has it open, ValueError when it is damaged or of a
    newer DuckDB's format, the store's own StoreError when it cannot be
    written."""
    try:
        return duckdb.connect(path)
    except duckdb.Error as exc:
        message = _newer_duckdb_message(path, exc)
        if message is not None:
            raise ValueError(message) from None
        error = store_error(path, exc) or damaged(path, exc)
        if error is None:
            raise
        raise error from exc


@contextlib.contextmanager
def transaction(con, path):
    """One transaction on ``con``, a read-write connection to the store
    ``path``: rolled back when the block raises, committed when it ends.
    Until the commit, DuckDB's word for a full disk, a store that cannot be
    written or a damaged one is raised as the store's own error (DuckDB's as
    its cause), and the store is as it was.  After it, the write is in the
    store: a checkpoint (moving it from the WAL into the store file) that
    fails only warns (CheckpointDeferredWarning)."""
    con.execute('BEGIN TRANSACTION')
    committing = False
    try:
        yield
        committing = True
        con.execute('COMMIT')
    except BaseException as exc:
        # (DuckDB refuses a rollback of a database a fatal error ended, which
        # rolls the transaction back all the same)
        with contextlib.suppress(duckdb.Error):
            con.execute('ROLLBACK')
        if interrupted(exc):
            raise KeyboardInterrupt() from exc
        error = None
        if isinstance(exc, duckdb.Error) and not isinstance(exc, ValueError):  # DuckDB's own
            error = (store_error if committing else full)(path, exc) or damaged(path, exc)
        if error is None:
            raise
        raise error from exc
    try:
        con.execute('CHECKPOINT')
    except duckdb.Error as exc:
        warnings.warn(
            'brisol store %s: the write is committed and kept in %s.wal, but moving it into '
            'the store file failed (%s); the store holds it (DuckDB reads the WAL on opening '
            'the store and moves it at a later write): keep %s.wal beside the store'
            % (path, path, not_written(exc), os.path.basename(path)),
            CheckpointDeferredWarning,
            stacklevel=caller_level(),
        )


@contextlib.contextmanager
def writer():
    """A read-write connection to the current store, inside one transaction
    (see `transaction`): committed when the block ends, rolled back when it
    raises (a process killed midway leaves nothing of it either).  Holds the
    store's write lock (another process writing it: StoreInUseError).  Every
    read connection of this process is closed first; other processes must
    not have the store open (StoreInUseError naming one).  What `cached`
    keeps stays (the block must change no table it reads)."""
    connection()  # make sure the store exists (builds the default one)
    path = _state['open_path'] or current_path()
    with write_lock(path, doing='writing a private factor'), _lock:
        _reset_locked()
        con = open_to_write(path)
        try:
            # changed since it was read (by another writer, between our reads)?
            if _signature(path) != _state['sig']:
                _forget_data()
            with transaction(con, path):
                yield con
        finally:
            con.close()
            if _state['sig'] is not None:
                _state['sig'] = _signature(path)  # our own write: what was read holds
            _reset_locked()
