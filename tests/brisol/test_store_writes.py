"""Writing a private factor: the replace is whole or not at all (also when the
writer is killed), it keeps what the client holds in memory about the rest of
the store, and what is kept is forgotten whenever the store may hold other
data (init, another writer)."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import time

import duckdb
import numpy as np
import pandas as pd
import pytest
from brisol_tiny import A, B, C

import brisol
from brisol import query, store, wide

# ---------------------------------------------------------------- a replace killed midway

# Large enough that the write takes a good fraction of a second; the tiny
# store's own ids come first so the public reads see the factor.
BIG_IDS = [A, B, C] + ['%06d.XSHE' % i for i in range(100, 1100)]
OLD_DATES = pd.bdate_range('1990-01-01', periods=2000)
NEW_DATES = pd.bdate_range('1990-01-01', periods=1500)


def big_factor(dates, value):
    return pd.DataFrame(
        np.full((len(dates), len(BIG_IDS)), value), index=dates, columns=BIG_IDS, dtype=float
    )


# Replaces the factor 'big' of the store argv[1] with its new version; says
# 'writing' on standard output once the store is open for the write.
_REPLACE = """
import contextlib, sys
import numpy as np, pandas as pd
import brisol
from brisol import store
ids = sys.argv[2].split(',')
dates = pd.bdate_range('1990-01-01', periods=int(sys.argv[3]))
values = pd.DataFrame(np.full((len(dates), len(ids)), 2.0), index=dates, columns=ids)
brisol.init(sys.argv[1])
real = store.writer

@contextlib.contextmanager
def told():
    with real() as con:
        print('writing', flush=True)
        yield con

store.writer = told
brisol.store_private_factor('big', values)
print('done', flush=True)
"""


def stored_version(path):
    """(rows, the one value they hold) of the factor 'big' in ``path``, read
    through the client."""
    brisol.init(path)
    try:
        ((rows, lo, hi),) = store.query_rows(
            "SELECT count(*), min(value), max(value) FROM private_factors WHERE name = 'big'"
        )
        got = brisol.get_factor([A, C], 'private.big', '1980-01-01', '2000-01-01', expect_df=True)
        per_id = (
            {}
            if got is None
            else got['private.big'].groupby(level='order_book_id').size().to_dict()
        )
        assert lo == hi, 'values of two versions mixed'
        return rows, lo, per_id
    finally:
        brisol.init(None)


@pytest.fixture(scope='module')
def old_version(tiny_path, tmp_path_factory):
    """A copy of the tiny store holding the old version, and how long a
    replace of it spends in the write."""
    path = str(tmp_path_factory.mktemp('big') / 'old.duckdb')
    shutil.copy(tiny_path, path)
    brisol.init(path)
    real = store.writer
    took = []

    @contextlib.contextmanager
    def timed():
        t0 = time.perf_counter()
        with real() as con:
            yield con
        took.append(time.perf_counter() - t0)

    store.writer = timed
    try:
        brisol.store_private_factor('big', big_factor(OLD_DATES, 1.0))
        brisol.store_private_factor('big', big_factor(OLD_DATES, 1.0))  # a replace, timed
    finally:
        store.writer = real
        brisol.init(None)
    return path, took[-1]


def test_a_replace_killed_midway_leaves_one_version_whole(old_version, tmp_path):
    base, write_time = old_version
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    fractions = [0.0, 0.05, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9, 1.2]
    children = []
    for i, fraction in enumerate(fractions):
        path = str(tmp_path / ('kill%d.duckdb' % i))
        shutil.copy(base, path)
        child = subprocess.Popen(
            [sys.executable, '-c', _REPLACE, path, ','.join(BIG_IDS), str(len(NEW_DATES))],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        children.append((path, fraction, child))
    old = (len(OLD_DATES) * len(BIG_IDS), 1.0, {A: len(OLD_DATES), C: len(OLD_DATES)})
    new = (len(NEW_DATES) * len(BIG_IDS), 2.0, {A: len(NEW_DATES), C: len(NEW_DATES)})
    outcomes = []
    for path, fraction, child in children:
        try:
            assert child.stdout.readline().strip() == 'writing', child.stderr.read()[-2000:]
            time.sleep(fraction * write_time)
            child.send_signal(signal.SIGKILL)
            out, _ = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        finished = 'done' in out
        got = stored_version(path)
        assert got in (old, new), (fraction, got)
        if finished:
            assert got == new, fraction
        outcomes.append((finished, got == new))
    # the kills landed inside writes, not only before or after them
    assert any(not finished for finished, _ in outcomes)


class FailingInsert:
    """A connection whose INSERT fails (after the DELETE went through)."""

    def __init__(self, con):
        self._con = con

    def execute(self, sql, *args):
        if sql.lstrip().upper().startswith('INSERT'):
            raise duckdb.IOException('disk full')
        return self._con.execute(sql, *args)

    def __getattr__(self, name):
        return getattr(self._con, name)


def test_a_failed_replace_leaves_the_earlier_version(tiny_copy, monkeypatch):
    days = pd.to_datetime(['2020-01-03', '2020-01-06'])
    brisol.store_private_factor('f', pd.DataFrame({A: [1.0, 2.0]}, index=days))
    real = store.writer

    @contextlib.contextmanager
    def failing():
        with real() as con:
            yield FailingInsert(con)

    monkeypatch.setattr(store, 'writer', failing)
    with pytest.raises(duckdb.IOException, match='disk full'):
        brisol.store_private_factor('f', pd.DataFrame({A: [5.0, 6.0]}, index=days))
    with pytest.raises(duckdb.IOException, match='disk full'):
        brisol.store_private_factor('f', pd.DataFrame({B: [5.0]}, index=days[:1]))
    got = brisol.get_factor([A, B], 'private.f', '2020-01-02', '2020-01-08', expect_df=False)
    assert got[A].tolist() == [1.0, 2.0] and list(got.columns) == [A]


# ---------------------------------------------------------------- what a write keeps


@pytest.fixture
def reads(monkeypatch):
    """Counts the queries run on the store."""
    count = []
    real = store.reading

    @contextlib.contextmanager
    def counted():
        count.append(1)
        with real() as cur:
            yield cur

    monkeypatch.setattr(store, 'reading', counted)
    return count


DAY = '2020-01-06'


def bar_runs():
    with store.reading() as cur:
        return wide._bar_runs(cur)


def day_answers():
    """Answers served from the client's per-day and per-store caches."""
    return [
        brisol.get_instrument_industry([A, B, C], source='citics_2019', date=DAY),
        brisol.get_factor([A, B, C], 'market_cap', DAY, DAY, expect_df=True),
        brisol.get_style_factor_exposure([A, B], DAY, DAY),
        brisol.client.get_client().execute('get_suspended_days', [A, B], DAY, DAY),
        brisol.index_components('000300.XSHG', DAY),
        brisol.get_trading_dates('2020-01-01', '2020-01-31'),
        brisol.all_instruments('CS'),
    ]


def same(a, b):
    for x, y in zip(a, b, strict=True):
        if isinstance(x, pd.DataFrame):
            pd.testing.assert_frame_equal(x, y)
        else:
            assert x == y


def test_a_write_keeps_the_caches_of_the_rest_of_the_store(tiny_copy, reads, monkeypatch):
    monkeypatch.setattr(wide, 'RUNS_MIN_IDS', 0)  # the bars' runs read for any request
    monkeypatch.setattr(wide, 'RUNS_MIN_SHARE', 0.0)
    days = pd.to_datetime(['2020-01-03', '2020-01-06'])
    brisol.store_private_factor('f', pd.DataFrame({A: [1.0, 2.0]}, index=days))
    expected = day_answers()
    prices = wide.get_price_wide([A, B, C], '2020-01-02', '2020-01-08', 'close')
    codes, runs, generation = query.codes(), bar_runs(), brisol.store_generation()
    for value in (10.0, 20.0):
        brisol.store_private_factor('f', pd.DataFrame({A: [value, value + 1]}, index=days))
        reads.clear()
        same(day_answers(), expected)
        assert not reads, 'the day answers were read from the store again'
        assert query.codes() is codes and brisol.store_generation() == generation
        # the private factor itself is read anew, by the public and the wide reads
        got = brisol.get_factor([A], ['market_cap', 'private.f'], DAY, DAY, expect_df=True)
        assert got['private.f'].tolist() == [value + 1]
        dates, ids, m = wide.get_factor_wide([A, B], 'private.f', '2020-01-02', '2020-01-08')
        assert ids == [A] and list(dates) == list(days)
        assert m['private.f'][:, 0].tolist() == [value, value + 1]
        again = wide.get_price_wide([A, B, C], '2020-01-02', '2020-01-08', 'close')
        np.testing.assert_array_equal(again[2]['close'], prices[2]['close'])
        assert bar_runs() is runs, 'the runs of the bars were read again'


# ---------------------------------------------------------------- what is forgotten


def test_init_forgets_what_was_kept(tiny_path, tiny_copy):
    brisol.init(tiny_path)
    first = brisol.store_generation()
    codes = query.codes()
    brisol.init(tiny_path)  # the same store again: read afresh
    assert brisol.store_generation() != first and query.codes() is not codes


def test_a_store_changed_by_another_writer_is_read_afresh(tiny_copy):
    days = pd.to_datetime(['2020-01-03', '2020-01-06'])
    assert brisol.get_instrument_industry([A], source='citics_2019', date=DAY) is not None
    assert len(brisol.all_instruments('CS')) == 3
    before = brisol.store_generation()
    brisol.store_private_factor('f', pd.DataFrame({A: [1.0, 2.0]}, index=days))
    assert brisol.store_generation() == before
    brisol.store_private_factor('f', pd.DataFrame({A: [3.0, 4.0]}, index=days))
    # the store is closed after the write: another writer changes it
    con = duckdb.connect(tiny_copy)
    con.execute("DELETE FROM industries WHERE source = 'citics_2019'")
    con.execute('DELETE FROM instruments WHERE order_book_id = ?', [C])
    con.close()
    assert brisol.store_generation() != before
    assert brisol.get_instrument_industry([A], source='citics_2019', date=DAY) is None
    assert len(brisol.all_instruments('CS')) == 2
    assert brisol.unknown_ids([A, C, 'NOPE.XSHE']) == [C, 'NOPE.XSHE']


def test_a_rebuild_of_the_default_store_forgets_what_was_kept(tiny_copy, monkeypatch):
    monkeypatch.setenv('BRISOL_STORE', tiny_copy)
    monkeypatch.setitem(store._state, 'checked_on', None)
    brisol.init(None)  # the tiny store is the default one
    before, codes = brisol.store_generation(), query.codes()
    built = []
    # the next day the default store needs extending (the file is left as it is)
    monkeypatch.setattr(store, '_needs_build', lambda path, today: not built)
    monkeypatch.setattr(store, '_build_locked', lambda path, **kwargs: built.append(path))
    store._state['checked_on'] = None
    assert brisol.store_generation() != before and built == [tiny_copy]
    assert query.codes() is not codes
