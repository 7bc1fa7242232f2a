"""A computation holds its store (hold_store: init waits for it), and a
worker's reads can be stopped from another thread (stoppable_reads)."""

import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from brisol_tiny import A

import brisol
from brisol import store

LONG_QUERY = 'SELECT count(*) FROM range(100000000000)'  # minutes, unless interrupted


def wait_until(condition, what):
    """Polls `condition` until it holds (the thread it waits for may be slow
    to get there on a busy machine, never too fast)."""
    for _ in range(6000):
        if condition():
            return
        time.sleep(0.005)
    raise AssertionError('never came: ' + what)


def began(reader):
    wait_until(reader.began.is_set, 'the reader in its block')


def init_pending():
    return store._held_state['switching'] > 0


@pytest.fixture
def two_stores(tiny_path, tmp_path):
    """The tiny store and a copy of it, the client on the first."""
    other = str(tmp_path / 'other.duckdb')
    shutil.copy(tiny_path, other)
    brisol.init(tiny_path)
    yield tiny_path, other
    brisol.init(None)


def test_init_waits_for_the_hold_of_another_thread(two_stores):
    first, second = two_stores
    switch = threading.Thread(target=brisol.init, args=(second,))
    with brisol.hold_store():
        switch.start()
        wait_until(init_pending, 'init waiting')
        # the holder reads on in the store it began with
        assert store.current_path() == first
        assert brisol.get_price(A, '2020-01-02', '2020-01-02', fields='close').tolist() == [10.0]
        assert switch.is_alive()
    switch.join()
    assert store.current_path() == second


def test_a_hold_begun_while_init_waits_reads_the_new_store(two_stores):
    """init is not starved by holds that keep beginning: a hold asked for
    while it waits comes after it."""
    _, second = two_stores
    seen = []

    def later_holder():
        with brisol.hold_store():
            seen.append(store.current_path())

    switch = threading.Thread(target=brisol.init, args=(second,))
    later = threading.Thread(target=later_holder)
    with brisol.hold_store():
        switch.start()
        wait_until(init_pending, 'init waiting')
        later.start()
        wait_until(lambda: len(store._held._waiters) == 2, 'the later hold waiting')
        assert not seen
    switch.join()
    later.join()
    assert seen == [second]


def test_init_in_the_holding_thread_is_refused(two_stores):
    first, second = two_stores
    with brisol.hold_store():
        with brisol.hold_store():  # nested: no wait
            pass
        with pytest.raises(RuntimeError, match='hold_store'):
            brisol.init(second)
        assert store.current_path() == first
    assert not init_pending()
    brisol.init(second)  # once the block is left
    assert store.current_path() == second


def test_leaving_a_hold_twice_releases_it_once(two_stores):
    first, second = two_stores
    outer, inner = brisol.hold_store(), brisol.hold_store()
    outer.__enter__()
    inner.__enter__()
    inner.__exit__(None, None, None)
    inner.__exit__(None, None, None)  # the outer block still holds
    switch = threading.Thread(target=brisol.init, args=(second,))
    switch.start()
    wait_until(init_pending, 'init waiting')
    assert switch.is_alive() and store.current_path() == first
    outer.__exit__(None, None, None)
    switch.join()
    assert store.current_path() == second


# A hold nested in a thread that holds never waits for a pending init (which
# waits for that thread): run in a child process, where a wait would be a
# deadlock and not the test run's.
NESTED = textwrap.dedent("""
    import sys, threading, time
    import brisol
    from brisol import store
    brisol.init(sys.argv[1])
    with brisol.hold_store():
        switch = threading.Thread(target=brisol.init, args=(sys.argv[2],))
        switch.start()
        while not store._held_state['switching']:
            time.sleep(0.005)
        with brisol.hold_store():
            assert store.current_path() == sys.argv[1]
    switch.join()
    assert store.current_path() == sys.argv[2]
""")


def test_a_nested_hold_does_not_wait_for_a_pending_init(two_stores):
    run = subprocess.run(
        [sys.executable, '-c', NESTED, *two_stores], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr


# ---------------------------------------------------------------- stopping reads


class Reader(threading.Thread):
    """Runs `reads` (a list of queries) in a stoppable_reads block, then one
    query after the block; records what each gave (a row count or the
    exception's type name)."""

    def __init__(self, reads, after_block='SELECT 1'):
        super().__init__(daemon=True)
        self.reads, self.after_block = reads, after_block
        self.handle = None
        self.began = threading.Event()
        self.go = threading.Event()
        self.outcomes = []

    def _read(self, sql):
        try:
            self.outcomes.append(len(store.query_rows(sql)))
        except BaseException as exc:
            self.outcomes.append(type(exc).__name__)

    def run(self):
        with brisol.stoppable_reads() as handle:
            self.handle = handle
            self.began.set()
            self.go.wait()
            for sql in self.reads:
                self._read(sql)
        self._read(self.after_block)


def stop_until_done(reader):
    while reader.is_alive():
        reader.handle.stop()  # again and again: a query just beginning may miss one
        reader.join(0.01)


def test_a_stop_interrupts_the_query_under_way_and_refuses_later_ones(tiny):
    reader = Reader([LONG_QUERY, 'SELECT 1'])
    reader.start()
    began(reader)
    reader.go.set()
    wait_until(lambda: reader.handle._cursor is not None, 'the long query')
    stop_until_done(reader)
    # the next read after the block goes as ever
    assert reader.outcomes == ['KeyboardInterrupt', 'KeyboardInterrupt', 1]


def test_a_stop_before_any_read_refuses_them(tiny):
    reader = Reader(['SELECT 1'])
    reader.start()
    began(reader)
    reader.handle.stop()
    reader.go.set()
    reader.join()
    assert reader.outcomes == ['KeyboardInterrupt', 1]


def test_a_stop_after_the_block_leaves_the_threads_reads_alone(tiny):
    """A worker's task ended; the thread's next read (another task's) is not
    the stopped one's."""
    reader = Reader(['SELECT 1'], after_block='SELECT count(*) FROM range(300000000)')
    reader.start()
    began(reader)
    handle = reader.handle
    reader.go.set()
    wait_until(lambda: len(reader.outcomes) == 1, 'the read in the block')
    while reader.is_alive():  # all along the read after the block
        handle.stop()
        reader.join(0.005)
    assert reader.outcomes == [1, 1]


def test_nested_blocks_are_stopped_by_the_outer_one(tiny):
    outcomes = []
    inside = threading.Event()
    stopped = threading.Event()

    def run():
        with brisol.stoppable_reads() as outer:
            handles.append(outer)
            with brisol.stoppable_reads():
                inside.set()
                stopped.wait()
                try:
                    store.query_rows('SELECT 1')
                except KeyboardInterrupt:
                    outcomes.append('stopped')

    handles = []
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    wait_until(inside.is_set, 'the inner block')
    handles[0].stop()
    stopped.set()
    thread.join()
    assert outcomes == ['stopped']
