"""execute_factor reads one store, while another thread switches the client
between stores (brisol.init): prices and stored factors of one result come
from the same store, whichever it is."""

import os
import shutil
import subprocess
import sys
import textwrap
import threading
from typing import ClassVar

import duckdb
import numpy as np
import pandas as pd
import pytest

import brisol
from corvel.engine_v2 import execute_factor
from corvel.engine_v2.halvern import CachedHalvern
from corvel.leaf import Factor

# the brisol tests' tiny store, whose builder their folder holds
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'brisol'))
import brisol_tiny as tiny

IDS = sorted([tiny.A, tiny.B, tiny.C])
START, END = '2020-01-02', '2020-01-08'
TREE = Factor('close') - Factor('private.pf')


@pytest.fixture(scope='module')
def stores(tmp_path_factory):
    """Two copies of the tiny store: closes as stored and private.pf 0 in the
    first, closes doubled and private.pf 1000 in the second."""
    folder = tmp_path_factory.mktemp('stores')
    base = tiny.build_tiny_store(str(folder / 'tiny.duckdb'))
    days = pd.DatetimeIndex(tiny.CN_DAYS)
    paths = []
    for name, scale, pf in (('first', 1.0, 0.0), ('second', 2.0, 1000.0)):
        path = str(folder / (name + '.duckdb'))
        shutil.copy(base, path)
        con = duckdb.connect(path)
        con.execute('UPDATE bars SET close = close * ?', [scale])
        con.close()
        brisol.init(path)
        brisol.store_private_factor('pf', pd.DataFrame(pf, index=days, columns=IDS))
        paths.append(path)
    brisol.init(None)
    return paths


@pytest.fixture
def results(stores):
    """Each store's result, computed with nothing switching."""
    out = []
    for path in stores:
        brisol.init(path)
        out.append(execute_factor(TREE, IDS, START, END))
    yield out
    brisol.init(None)


def _whole(got, results):
    return any(
        got.index.equals(want.index) and np.array_equal(got.to_numpy(), want.to_numpy(), True)
        for want in results
    )


class OwnCache(CachedHalvern):
    """A cached context class with a cache of its own (not the process's)."""

    cache: ClassVar[dict] = {}


def plain():
    return execute_factor(TREE, IDS, START, END)


def cached():
    """The leaves read by CachedHalvern.init, the result served from its cache."""
    OwnCache.init(IDS, START, END, leaves=['private.pf'])
    return execute_factor(TREE, IDS, START, END, halvern_class=OwnCache)


@pytest.mark.parametrize('compute', [plain, cached])
def test_each_result_reads_one_store_while_another_thread_switches(stores, results, compute):
    # the two stores differ in both leaves: a result mixing them is neither
    assert not np.allclose(results[0].to_numpy(), results[1].to_numpy(), equal_nan=True)
    done = threading.Event()
    switches = []

    def switch():
        while not done.is_set():
            brisol.init(stores[len(switches) % 2])
            switches.append(1)

    switcher = threading.Thread(target=switch)
    switcher.start()
    try:
        got = [compute() for _ in range(40)]
    finally:
        done.set()
        switcher.join()
    assert switches
    mixed = [i for i, df in enumerate(got) if not _whole(df, results)]
    assert not mixed, '%d of %d results mixed the stores' % (len(mixed), len(got))


# A user-defined leaf computing another factor on a worker while an init
# waits for the outer call: the nested call takes no hold of its own (it
# would wait for the init, which waits for the outer call).  In a child
# process, where a deadlock would not stop the test run.
NESTED = textwrap.dedent("""
    import sys, threading, time
    import brisol
    from brisol import store
    from corvel.engine_v2 import execute_factor
    from corvel.interface import AbstractUserDefinedLeafFactor
    from corvel.leaf import Factor

    first, second = sys.argv[1:3]
    ids = sys.argv[3:]
    tree = Factor('close') - Factor('private.pf')
    brisol.init(first)
    want = execute_factor(tree, ids, '2020-01-02', '2020-01-08')

    class Nested(AbstractUserDefinedLeafFactor):
        def execute(self, order_book_ids, start_date, end_date, market):
            threading.Thread(target=brisol.init, args=(second,)).start()
            while not store._held_state['switching']:
                time.sleep(0.005)
            return execute_factor(tree, order_book_ids, start_date, end_date, market=market)

    got = execute_factor(Nested() - tree, ids, '2020-01-02', '2020-01-08')
    assert (got.fillna(0) == 0).all().all(), got
    while store.current_path() != second:  # the init came after the call
        time.sleep(0.005)
    print('ok')
""")


def test_a_nested_call_on_a_worker_while_init_waits(stores):
    child = subprocess.run(
        [sys.executable, '-c', NESTED, *stores, *IDS], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ['ok']
