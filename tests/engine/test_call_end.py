"""No worker of execute_factor's context runs on after the call: a call that
fails or is interrupted while its workers read stored factors stops their
reads and waits for them before its error reaches the caller, and the
interpreter then exits cleanly.

Each case runs in a child process over a small market of its own, where the
failure or the interrupt comes once a worker is inside a read: the store's
own, or a slow one (a query that would take minutes unless interrupted runs
first), so that every run meets workers in the middle of a read."""

import subprocess
import sys
import textwrap

import pytest

import brisol

START, END = '2022-01-04', '2022-12-30'

CHILD = textwrap.dedent("""
    import contextlib, os, signal, sys, threading
    import brisol
    from brisol import store
    from corvel import Factor, execute_factor
    from corvel.interface import AbstractUserDefinedLeafFactor
    from corvel.rolling import MA

    path, case, reads, start, end = sys.argv[1:]
    brisol.init(path)
    ids = sorted(brisol.all_instruments('CS')['order_book_id'])
    in_read = threading.Event()
    reading_now = []  # the workers' reads under way
    real_reading = store.reading

    @contextlib.contextmanager
    def slow_reading():
        with real_reading() as cur:
            if threading.current_thread() is not threading.main_thread():
                reading_now.append(1)
                in_read.set()
                try:
                    if reads == 'slow':
                        cur.execute('SELECT count(*) FROM range(100000000000)').fetchall()
                    yield cur
                finally:
                    reading_now.pop()
            else:
                yield cur

    def interrupt():
        in_read.wait()
        os.kill(os.getpid(), signal.SIGINT)

    def failing_components(*args, **kwargs):
        in_read.wait()
        raise LookupError('no components today')

    def interrupted_components(*args, **kwargs):
        in_read.wait()
        signal.raise_signal(signal.SIGINT)

    real_prices = brisol.get_price

    def failing_prices(order_book_ids, *args, **kwargs):
        if isinstance(order_book_ids, str):  # the end-date probe
            return real_prices(order_book_ids, *args, **kwargs)
        in_read.wait()
        raise LookupError('no prices today')

    class Failing(AbstractUserDefinedLeafFactor):
        def execute(self, order_book_ids, start_date, end_date, market):
            in_read.wait()
            raise LookupError('the leaf failed')

    stored = MA(Factor('pe_ratio'), 2) + Factor('market_cap')
    tree, universe = stored, None
    if case == 'failing universe':
        brisol.index_components, universe = failing_components, '000300.XSHG'
    elif case == 'interrupt in the universe call':
        brisol.index_components, universe = interrupted_components, '000300.XSHG'
    elif case == 'interrupt while waiting for a worker':
        threading.Thread(target=interrupt, daemon=True).start()
    elif case == 'failing price call':  # in the context's constructor
        brisol.get_price = failing_prices
    elif case == 'failing user-defined leaf':
        tree = Failing() + stored
    store.reading = slow_reading
    try:
        execute_factor(tree, ids, start, end, universe=universe)
    except (KeyboardInterrupt, LookupError) as exc:
        print(type(exc).__name__, exc)
    else:
        print('no error')
    print('reads under way', len(reading_now))
    # the pool serves the next call
    store.reading = real_reading
    brisol.index_components, brisol.get_price = brisol.api.index_components, real_prices
    again = execute_factor(stored, ids[:3], start, end)
    print('next call', again.shape)
""")

CASES = {
    'failing universe': 'LookupError no components today',
    'interrupt in the universe call': 'KeyboardInterrupt ',
    'interrupt while waiting for a worker': 'KeyboardInterrupt ',
    'failing price call': 'LookupError no prices today',
    'failing user-defined leaf': 'LookupError the leaf failed',
}


@pytest.fixture(scope='module')
def market(tmp_path_factory):
    path = str(tmp_path_factory.mktemp('market') / 'market.duckdb')
    return brisol.synth.build_market(path, n_stocks=40, start=START, end=END, n_hk=0)


@pytest.mark.parametrize('reads', ['slow', 'as stored'])
@pytest.mark.parametrize('case', list(CASES))
def test_the_error_reaches_the_caller_after_every_worker_ended(market, case, reads):
    child = subprocess.run(
        [sys.executable, '-c', CHILD, market, case, reads, START, END],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr
    said = child.stdout.splitlines()
    assert said[:2] == [CASES[case], 'reads under way 0'], child.stdout
    assert said[2].startswith('next call (')
    # no worker thread died of an error of its own
    assert 'Exception in thread' not in child.stderr, child.stderr
