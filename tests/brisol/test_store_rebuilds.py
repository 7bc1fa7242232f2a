"""Builds and extensions of a store under faults and a second writer: what
a user stored survives an extension or stops it, a rebuild opens whatever
WAL the old store left, a second writer is refused naming the first, a
failed build leaves no files, a market that cannot be extended is served as
it is, and a process open since yesterday reads today's store.

Small synthetic markets (ten stocks, two months) in temporary folders; the
other writer is a child process paused at a chosen moment; the date is moved
with time-machine."""

import datetime as dt
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import duckdb
import pandas as pd
import pytest
import time_machine

import brisol
from brisol import importer, store, synth
from brisol.errors import MarketNotCurrentWarning

PYTHONPATH = os.path.dirname(os.path.dirname(brisol.__file__))
SMALL = dict(n_stocks=10, n_hk=0, start='2019-01-02')
D0, D1 = pd.Timestamp('2019-02-28'), pd.Timestamp('2019-03-01')  # two trading days
ID = '000001.XSHE'


def on_day(day):
    """The clock of this process at noon of ``day``."""
    return time_machine.travel(dt.datetime(day.year, day.month, day.day, 12), tick=False)


def small_store(path, end=D0):
    """A small market ending ``end``, holding the private factor 'mine'."""
    synth.build_market(path, end=end, **SMALL)
    con = duckdb.connect(path)
    con.execute("INSERT INTO private_factors VALUES ('mine', ?, ?, 1.5)", [ID, D0.date()])
    con.close()
    return path


def on_disk(path, sql):
    """``sql`` answered by the file at ``path`` now (not by what this
    process holds open)."""
    with store.connections_closed(path):
        con = duckdb.connect(path, read_only=True)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()


def private_factors(path):
    rows = on_disk(path, 'SELECT name, value FROM private_factors ORDER BY name')
    return dict(rows)


def data_end(path):
    return on_disk(path, "SELECT value FROM meta WHERE key = 'data_end'")[0][0]


def leftovers(path):
    folder, base = os.path.split(path)
    return sorted(n for n in os.listdir(folder) if n.startswith(base + '.') and n != base)


class Child:
    """A Python child process running ``script``, spoken to line by line."""

    def __init__(self, script, *args, **env):
        self.proc = subprocess.Popen(
            [sys.executable, '-c', textwrap.dedent(script), *map(str, args)],
            env=dict(os.environ, PYTHONPATH=PYTHONPATH, **env),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.pid = self.proc.pid

    def tell(self, line='go'):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()

    def step(self, then):
        """Tell the child to go on; it answers ``then``."""
        self.tell()
        assert self.said() == then

    def said(self):
        line = self.proc.stdout.readline().strip()
        if not line:
            self.proc.wait(timeout=60)
            pytest.fail('the child stopped: %s' % self.proc.stderr.read())
        return line

    def finish(self):
        out, err = self.proc.communicate(timeout=120)
        return self.proc.returncode, out, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate(timeout=60)


@pytest.fixture
def children():
    started = []

    def start(script, *args, **env):
        started.append(Child(script, *args, **env))
        return started[-1]

    yield start
    for child in started:
        child.kill()


@pytest.fixture
def default_store(tmp_path, monkeypatch):
    """A small market ending D0 as the client's default store."""
    path = small_store(str(tmp_path / 'market.duckdb'))
    monkeypatch.setenv('BRISOL_STORE', path)
    monkeypatch.setitem(store._state, 'checked_on', None)
    brisol.init(None)
    yield path
    brisol.init(None)


@pytest.fixture
def simulations(monkeypatch):
    """Counts the markets simulated; ``simulations.before`` runs before the
    first one (the build holds its locks and its new file by then)."""
    real = synth._market_tables

    class Count(list):
        before = None

    count = Count()

    def counted(*args, **kwargs):
        if not count and count.before is not None:
            count.before()
        count.append(args[0])
        return real(*args, **kwargs)

    monkeypatch.setattr(synth, '_market_tables', counted)
    return count


# ------------------------------------------------------------------------
# an extension carries every private factor over, or does not happen


# Opens the store argv[1] for writing (outside brisol) when told, and
# closes it when told again.
HOLD_OPEN = """
    import sys, duckdb
    sys.stdin.readline()
    con = duckdb.connect(sys.argv[1])
    print('held', flush=True)
    sys.stdin.readline()
    con.close()
    print('released', flush=True)
"""


def test_an_extension_that_cannot_carry_the_private_factors_over_does_not_happen(
    default_store, simulations, children
):
    holder = children(HOLD_OPEN, default_store)
    simulations.before = lambda: holder.step('held')
    caught = []

    def shown(message, category, *args, **kwargs):
        caught.append(message)
        holder.step('released')  # the extension gave up: the store can be read again

    with warnings.catch_warnings(), on_day(D1):
        warnings.simplefilter('always')
        warnings.showwarning = shown
        assert brisol.get_latest_trading_date() == D0  # served as it is
        assert brisol.get_latest_trading_date() == D0  # and not tried on every call
    assert len(simulations) == 1
    assert [type(w) for w in caught] == [MarketNotCurrentWarning]
    said = str(caught[0])
    assert 'could not be extended to 2019-03-01' in said and 'with data up to 2019-02-28' in said
    assert 'in use by another process (PID %d)' % holder.pid in said
    assert private_factors(default_store) == {'mine': 1.5}
    assert leftovers(default_store) == []
    # tried again after init(), the extension carries them over
    brisol.init(None)
    with on_day(D1):
        assert brisol.get_latest_trading_date() == D1
        got = brisol.get_factor(ID, 'private.mine', D0, D1, expect_df=False)
    assert got.tolist() == [1.5]


# Stores the private factor 'late' into argv[1] when told, pausing inside
# its transaction (after the insert, before the commit) until told again.
PAUSED_WRITE = """
    import contextlib, sys
    import pandas as pd
    import brisol
    from brisol import store
    brisol.init(sys.argv[1])
    real = store.writer

    @contextlib.contextmanager
    def paused():
        with real() as con:
            yield con
            print('writing', flush=True)
            sys.stdin.readline()

    store.writer = paused
    sys.stdin.readline()
    frame = pd.DataFrame({'000001.XSHE': [2.5]}, index=pd.to_datetime(['2019-02-28']))
    brisol.store_private_factor('late', frame)
    print('stored', flush=True)
"""


def _waiting_for_a_lock(pid):
    """Whether the process ``pid`` waits for a file lock (/proc/locks marks
    a waiter with '->')."""
    with open('/proc/locks') as fh:
        return any('->' in line and ' %d ' % pid in line for line in fh)


def test_an_extension_waits_for_a_private_factor_write_and_carries_it_over(
    default_store, simulations, children
):
    writer = children(PAUSED_WRITE, default_store)

    def write_meanwhile():
        writer.step('writing')
        threading.Thread(target=release_when_waited_for, daemon=True).start()

    def release_when_waited_for():
        for _ in range(600):  # at most a minute: a build that does not wait never does
            if _waiting_for_a_lock(os.getpid()):
                break
            time.sleep(0.1)
        writer.tell()

    simulations.before = write_meanwhile
    with on_day(D1):
        assert brisol.get_latest_trading_date() == D1
        got = brisol.get_factor(ID, ['private.mine', 'private.late'], D0, D0, expect_df=True)
    assert got.iloc[0].tolist() == [1.5, 2.5]
    assert writer.finish()[:2] == (0, 'stored\n')
    assert private_factors(default_store) == {'late': 2.5, 'mine': 1.5}
    assert data_end(default_store) == '2019-03-01'


# ------------------------------------------------------------------------
# a process open since yesterday reads today's store

# Extends the default store on D1 (its first query of the day) and stores
# the private factor 'q'.
EXTEND_AND_STORE = """
    import datetime as dt
    import pandas as pd, time_machine
    import brisol
    with time_machine.travel(dt.datetime(2019, 3, 1, 12), tick=False):
        print(brisol.get_latest_trading_date().date(), flush=True)
        frame = pd.DataFrame({'000001.XSHE': [7.0]}, index=pd.to_datetime(['2019-03-01']))
        brisol.store_private_factor('q', frame)
"""

FIRST_CALLS = {
    'latest trading date': lambda: brisol.get_latest_trading_date(),
    'prices': lambda: brisol.get_price(ID, D0, D1, fields='close').index[-1],
}


@pytest.mark.parametrize('first', list(FIRST_CALLS))
@pytest.mark.parametrize('extended_by', ['another process', 'this process'])
def test_a_process_open_since_yesterday_reads_the_store_of_today(
    default_store, simulations, children, first, extended_by
):
    with on_day(D0):
        assert brisol.get_latest_trading_date() == D0
        assert brisol.get_price(ID, D0, D0, fields='close').index[-1] == D0
    if extended_by == 'another process':
        code, out, err = children(EXTEND_AND_STORE, BRISOL_STORE=default_store).finish()
        assert (code, out) == (0, '2019-03-01\n'), err
    extended = os.stat(default_store).st_ino
    with on_day(D1):
        assert FIRST_CALLS[first]() == D1  # whichever call comes first
        assert brisol.get_latest_trading_date() == D1
        if extended_by == 'another process':
            got = brisol.get_factor(ID, 'private.q', D1, D1, expect_df=False)
            assert got.tolist() == [7.0]
    if extended_by == 'another process':
        assert simulations == []  # not extended a second time
        assert os.stat(default_store).st_ino == extended
        assert private_factors(default_store) == {'mine': 1.5, 'q': 7.0}
    else:
        assert simulations == ['cn']
        assert private_factors(default_store) == {'mine': 1.5}


# ------------------------------------------------------------------------
# a rebuild and the old store's WAL

# Writes the private factor 'walled' into argv[1] and dies between the
# commit and the checkpoint: the store's WAL holds the write.
KILLED_AFTER_COMMIT = """
    import os, signal, sys, duckdb
    con = duckdb.connect(sys.argv[1])
    con.execute("INSERT INTO private_factors VALUES ('walled', '000001.XSHE', DATE '2019-02-28', 3.5)")
    os.kill(os.getpid(), signal.SIGKILL)
"""


def _commit_left_in_the_wal(path):
    code, _, err = Child(KILLED_AFTER_COMMIT, path).finish()
    assert code == -signal.SIGKILL, err
    assert os.path.getsize(path + '.wal') > 0


def _rebuild_keeping_private_factors(path):
    synth.build_market(path, end=D1, keep_private_from=path, **SMALL)
    brisol.init(path)


def _extend_as_default_store(path):
    brisol.init(None)
    with on_day(D1):
        brisol.get_latest_trading_date()


@pytest.mark.parametrize('rebuild', [_rebuild_keeping_private_factors, _extend_as_default_store])
def test_a_rebuild_over_a_store_with_a_committed_wal_opens_and_keeps_the_write(
    default_store, rebuild
):
    _commit_left_in_the_wal(default_store)
    rebuild(default_store)
    with on_day(D1):
        assert brisol.get_latest_trading_date() == D1
        got = brisol.get_factor(ID, ['private.mine', 'private.walled'], D0, D0, expect_df=True)
    assert got.iloc[0].tolist() == [1.5, 3.5]
    assert leftovers(default_store) == []


# Rebuilds argv[1] keeping its private factors, and dies right after the
# renaming number argv[2] (os.replace) of the build.
KILLED_IN_THE_SWAP = """
    import os, signal, sys
    from brisol import synth
    path, last = sys.argv[1], int(sys.argv[2])
    renamed, replace = [], os.replace

    def renaming(*args, **kwargs):
        replace(*args, **kwargs)
        renamed.append(args)
        if len(renamed) == last:
            os.kill(os.getpid(), signal.SIGKILL)

    os.replace = renaming
    synth.build_market(path, n_stocks=10, n_hk=0, start='2019-01-02', end='2019-03-01',
                       keep_private_from=path)
"""


@pytest.mark.parametrize('killed_after, end', [(1, D0), (2, D1)])
def test_a_rebuild_killed_while_it_swaps_the_files_is_set_right(tmp_path, killed_after, end):
    path = small_store(str(tmp_path / 'market.duckdb'))
    _commit_left_in_the_wal(path)
    code, _, err = Child(KILLED_IN_THE_SWAP, path, killed_after).finish()
    assert code == -signal.SIGKILL, err
    try:
        brisol.init(path, create=True)  # the files of a build that did not finish go
        assert brisol.get_latest_trading_date() == end
        got = brisol.get_factor(ID, ['private.mine', 'private.walled'], D0, D0, expect_df=True)
        assert got.iloc[0].tolist() == [1.5, 3.5]
    finally:
        brisol.init(None)
    assert leftovers(path) == ([] if killed_after == 2 else ['market.duckdb.wal'])


# ------------------------------------------------------------------------
# one writer at a time

# Writes the store argv[2] as argv[1] says (an import, a build, a private
# factor), pausing once it holds the store until told to go on.
HOLDER = """
    import contextlib, sys
    import pandas as pd
    import brisol
    from brisol import importer, store, synth
    kind, path, folder = sys.argv[1:4]

    def paused(real):
        def call(*args, **kwargs):
            print('holding', flush=True)
            sys.stdin.readline()
            return real(*args, **kwargs)
        return call

    if kind == 'import':
        importer._import = paused(importer._import)
        importer.import_directory(path, folder)
    elif kind == 'build':
        synth._market_tables = paused(synth._market_tables)
        synth.build_market(path, n_stocks=10, n_hk=0, start='2019-01-02', end='2019-02-28')
    else:
        brisol.init(path)
        real = store.writer

        @contextlib.contextmanager
        def writer():
            with real() as con:
                print('holding', flush=True)
                sys.stdin.readline()
                yield con

        store.writer = writer
        frame = pd.DataFrame({'000001.XSHE': [4.0]}, index=pd.to_datetime(['2019-02-28']))
        brisol.store_private_factor('held', frame)
    print('done', flush=True)
"""


def _build(path, tmp_path):
    synth.build_market(path, end=D0, **SMALL)


def _import(path, tmp_path):
    source = tmp_path / 'calendar.second.csv'
    source.write_text('market,date\ncn,2032-01-05\n')
    importer.import_file(path, 'calendar', str(source))


def _private_factor(path, tmp_path):
    brisol.init(path)
    try:
        brisol.store_private_factor('second', pd.DataFrame({ID: [5.0]}, index=[D0]))
    finally:
        brisol.init(None)


HOLDERS_KEPT = {
    'import': ("SELECT count(*) FROM calendar WHERE date = DATE '2031-01-02'", [(1,)]),
    'build': ('SELECT count(*) FROM private_factors', [(0,)]),  # a new store
    'private factor': ("SELECT value FROM private_factors WHERE name = 'held'", [(4.0,)]),
}


@pytest.mark.parametrize(
    'holder, second',
    [
        ('import', _build),
        ('build', _import),
        ('build', _build),
        ('build', _private_factor),
        ('private factor', _build),
    ],
)
def test_a_second_writer_is_refused_naming_the_first(tmp_path, children, holder, second):
    path = small_store(str(tmp_path / 'market.duckdb'))
    folder = tmp_path / 'files'
    folder.mkdir()
    (folder / 'calendar.csv').write_text('market,date\ncn,2031-01-02\n')
    first = children(HOLDER, holder, path, folder)
    assert first.said() == 'holding'
    with pytest.raises(importer.StoreInUseError, match='PID %d\\b' % first.pid):
        second(path, tmp_path)
    first.tell()
    code, out, err = first.finish()
    assert (code, out) == (0, 'done\n'), err
    sql, kept = HOLDERS_KEPT[holder]
    assert on_disk(path, sql) == kept
    assert leftovers(path) == []


# ------------------------------------------------------------------------
# what a build leaves


def _a_folder(path):
    os.mkdir(path)


def _a_fifo(path):
    os.mkfifo(path)


def _a_file_for_its_folder(path):
    folder = os.path.dirname(path)
    os.rmdir(folder)
    with open(folder, 'w') as fh:
        fh.write('not a folder\n')


@pytest.mark.parametrize(
    'make, error, says',
    [
        (_a_folder, IsADirectoryError, 'is a directory'),
        (_a_fifo, ValueError, 'a FIFO'),
        (_a_file_for_its_folder, importer.StoreError, 'its folder'),
    ],
)
def test_a_path_that_cannot_take_the_store_is_refused_before_the_build(
    tmp_path, simulations, make, error, says
):
    path = str(tmp_path / 'place' / 'market.duckdb')
    os.mkdir(tmp_path / 'place')
    make(path)
    with pytest.raises(error, match=says):
        synth.build_market(path, end=D0, **SMALL)
    assert simulations == []
    if os.path.isdir(tmp_path / 'place'):
        assert leftovers(path) == []


# Builds argv[1] with files limited to argv[2] bytes (a full disk): prints
# the error it raised.
FULL_DISK_BUILD = """
    import resource, signal, sys
    import brisol
    from brisol import synth
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write beyond the limit fails
    path, limit, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    small = dict(n_stocks=10, n_hk=0, start='2019-01-02', end='2019-02-28')
    try:
        if how == 'build_market':
            synth.build_market(path, **small)
        else:
            brisol.init(path, create=True, **small)
    except Exception as exc:
        print(type(exc).__name__)
"""


@pytest.mark.parametrize('how', ['build_market', 'init'])
def test_a_build_that_fills_the_disk_removes_its_files(tmp_path, how):
    path = str(tmp_path / 'market.duckdb')
    code, out, err = Child(FULL_DISK_BUILD, path, 1 << 20, how).finish()
    assert code == 0 and out.strip(), err
    assert os.listdir(tmp_path) == []


# The default store argv[1] asked for on D1 with files limited to argv[2]
# bytes: the extension does not fit.  Prints the answers of two calls, the
# markets simulated and the warnings.
FULL_DISK_EXTENSION = """
    import datetime as dt, resource, signal, sys, warnings
    import time_machine
    import brisol
    from brisol import synth
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    simulated, real = [], synth._market_tables
    synth._market_tables = lambda *a, **k: simulated.append(1) or real(*a, **k)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        with time_machine.travel(dt.datetime(2019, 3, 1, 12), tick=False):
            first = brisol.get_latest_trading_date().date()
            close = brisol.get_price('000001.XSHE', '2019-02-28', '2019-02-28', fields='close')
            second = brisol.get_latest_trading_date().date()
    print(first, second, len(close), len(simulated))
    for w in caught:
        print(w.category.__name__, w.message)
"""


def test_a_default_market_that_cannot_be_extended_is_served_with_a_warning(tmp_path):
    path = small_store(str(tmp_path / 'market.duckdb'))
    code, out, err = Child(FULL_DISK_EXTENSION, 1 << 20, BRISOL_STORE=path).finish()
    assert code == 0, err
    answers, *shown = out.splitlines()
    assert answers == '2019-02-28 2019-02-28 1 1'  # the extension tried once
    assert len(shown) == 1 and shown[0].startswith('MarketNotCurrentWarning')
    assert 'could not be extended to 2019-03-01' in shown[0]
    assert 'File too large' in shown[0]  # why
    assert leftovers(path) == []
    assert private_factors(path) == {'mine': 1.5}
    assert data_end(path) == '2019-02-28'
