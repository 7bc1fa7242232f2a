"""Which store the client reads, and connections to it.

The store is a DuckDB file (schema in :mod:`brisol.schema`).  It is chosen by,
in this order: :func:`init`; the environment variable ``BRISOL_STORE``; the
default store ``market.duckdb`` in ``$XDG_CACHE_HOME/brisol`` (or
``~/.cache/brisol``).  The default store is built on first use and extended to
the latest trading day whenever the calendar has moved on; building happens
under a file lock into a temporary file that is renamed when complete, so
other processes never see a half-built store.

Connections are read-only.  Each thread queries through its own cursor; a
write (private factors) or a rebuild waits for the queries in flight, closes
every cursor, writes, and lets every thread reopen.
"""
import atexit
import contextlib
import datetime as _dt
import fcntl
import logging
import os
import threading

import duckdb
import pandas as pd

from . import calendars

log = logging.getLogger('brisol')

_lock = threading.RLock()
_state = {
    'path': None,        # path set by init()
    'con': None,         # read-only connection of the current generation
    'open_path': None,
    'gen': 0,            # bumped whenever the connection is replaced
    # thread ident -> (generation, cursor).  The module owns the cursors (not
    # thread-local storage), so they are closed here, in one thread, while the
    # interpreter is alive: a DuckDB cursor destroyed by a thread that ends
    # during interpreter shutdown aborts the process.
    'cursors': {},
    'cache': {},
    'checked_on': None,  # day on which the default store was last checked
}


def default_store_path():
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
    for _gen, cur in list(_state['cursors'].values()):
        with contextlib.suppress(Exception):
            cur.close()
    _state['cursors'] = {}
    if _state['con'] is not None:
        with contextlib.suppress(Exception):
            _state['con'].close()
    _state['con'] = None
    _state['open_path'] = None
    _state['cache'] = {}
    _state['gen'] += 1


def _close_at_exit():
    # Close every cursor while the interpreter is still fully alive.
    acquired = _lock.acquire(timeout=5)
    try:
        _close_all()
    finally:
        if acquired:
            _lock.release()


atexit.register(_close_at_exit)


def init(path=None, create=False, **build_kwargs):
    """Point the client at the store ``path`` (a DuckDB file).

    ``init()`` with no path goes back to the default store.  With
    ``create=True`` a missing file is built as a synthetic market
    (``build_kwargs`` go to :func:`brisol.synth.build_market`)."""
    with _lock:
        _reset_locked()
        if path is None:
            _state['path'] = None
            return None
        path = os.path.abspath(os.path.expanduser(str(path)))
        if not os.path.exists(path):
            if not create:
                raise FileNotFoundError('brisol store not found: %s' % path)
            from . import synth
            with file_lock(path):
                if not os.path.exists(path):
                    synth.build_market(path, **build_kwargs)
        _state['path'] = path
        return path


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
        return True             # built by an older generator: rebuild from scratch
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
    from . import synth
    with file_lock(path), _progress_shown():
        if _needs_build(path, today):
            existed = os.path.exists(path)
            log.info('brisol: %s the default market in %s',
                     'extending' if existed else 'building', path)
            params = {}
            meta = _read_meta(path) if existed else None
            if meta and meta.get('kind') == 'synthetic':
                # extend with the same parameters: past values stay as they were
                params = dict(n_stocks=int(meta['n_stocks']), n_hk=int(meta['n_hk']),
                              seed=int(meta['seed']), start=meta['start'])
            synth.build_market(path, end=today, keep_private_from=path if existed else None,
                               **params)
    _state['checked_on'] = today
    return True


def connection():
    """This thread's cursor on the current store (opened on first use)."""
    gen = _state['gen']
    own_gen, cur = _state['cursors'].get(threading.get_ident(), (None, None))
    if cur is not None and own_gen == gen and \
            (_state['path'] is not None or _state['checked_on'] == pd.Timestamp(_dt.date.today())):
        return cur
    with _lock:
        explicit = _state['path']
        path = explicit or default_store_path()
        if explicit is None:
            if _ensure_default(path) and _state['con'] is not None:
                _reset_locked()
        if _state['con'] is None:
            if not os.path.exists(path):
                raise FileNotFoundError('brisol store not found: %s' % path)
            _state['con'] = duckdb.connect(path, read_only=True)
            _state['open_path'] = path
        cur = _state['con'].cursor()
        _state['cursors'][threading.get_ident()] = (_state['gen'], cur)
        return cur


@contextlib.contextmanager
def _reading():
    """This thread's cursor, kept open until the block ends."""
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
    finally:
        with _gate:
            _gate_state['readers'] -= 1
            if not _gate_state['readers']:
                _gate.notify_all()


def query_df(sql, params=None):
    """Run a parameterised query, answer as a pandas frame."""
    with _reading() as cur:
        return cur.execute(sql, params or []).df()


def query_rows(sql, params=None):
    with _reading() as cur:
        return cur.execute(sql, params or []).fetchall()


def query_numpy(sql, params=None):
    """Run a parameterised query, answer as {column: numpy array}."""
    with _reading() as cur:
        return cur.execute(sql, params or []).fetchnumpy()


def cached(key, make):
    """A per-store memo (calendars, instrument table)."""
    gen = _state['gen']
    hit = _state['cache'].get(key)
    if hit is not None and hit[0] == gen:
        return hit[1]
    value = make()
    with _lock:
        if _state['gen'] == gen:
            _state['cache'][key] = (gen, value)
    return value


@contextlib.contextmanager
def writer():
    """A read-write connection to the current store.  Every read connection of
    this process is closed first; other processes must not have the store open."""
    with _lock:
        connection()  # make sure the store exists (builds the default one)
        path = _state['open_path'] or current_path()
        _reset_locked()
        con = duckdb.connect(path)
        try:
            yield con
            con.execute('CHECKPOINT')
        finally:
            con.close()
            _reset_locked()
