"""A read interrupted midway (Ctrl-C, or ``interrupt()`` from another
thread) raises KeyboardInterrupt, whatever DuckDB raised, and the thread's
next read works.

The interruption comes from inside the query, deterministically: a SQL
function registered on the thread's cursor calls the cursor's
``interrupt()`` from another thread the first time DuckDB calls it.  (A
SIGINT sent the same way lands in that function's Python code as often as
in DuckDB's wait for the query, so it cannot be aimed; DuckDB's answer to
it, RuntimeError('Query interrupted'), is one of the forms below.)
"""

import threading

import duckdb
import pandas as pd
import pytest
from brisol_tiny import BARS, HK, IDX, A, B, C

import brisol
from brisol import query, store, wide

DAYS = (pd.Timestamp('2020-01-02'), pd.Timestamp('2020-01-08'))


@pytest.fixture
def halt(tiny):
    """Registers ``halt(x)`` (x itself) on this thread's cursor: its first
    call interrupts the query from another thread."""
    cur = store.connection()
    calls = []

    def halt(x: float) -> float:
        if not calls:
            calls.append(x)
            other = threading.Thread(target=cur.interrupt)
            other.start()
            other.join()
        return x

    cur.create_function('halt', halt)
    yield
    # the interrupted thread's cursor was replaced (the function went with it)
    assert calls and store.connection() is not cur


READS = {
    'rows': lambda: store.query_rows('SELECT halt(close) FROM bars'),
    'numpy': lambda: store.query_numpy('SELECT halt(close) AS c FROM bars'),
    'frame': lambda: store.query_df('SELECT halt(close) AS c FROM bars'),
    'arrow': lambda: store.query_arrow('SELECT halt(close) AS c FROM bars'),
    'fetch': lambda: query.fetch('bars', [A, B], *DAYS, ['halt(close) AS close']),
    'fetch unordered': lambda: query.fetch(
        'bars', [A, B], *DAYS, ['halt(close) AS close'], ordered=False
    ),
    'wide': lambda: wide._query_wide('bars', [A, B], *DAYS, ['halt(close)'], ['close']),
}


@pytest.mark.parametrize('read', list(READS))
def test_an_interrupted_read_raises_keyboard_interrupt(halt, read):
    with pytest.raises(KeyboardInterrupt):
        READS[read]()
    # the thread reads on, in every form
    closes = brisol.get_price(A, *DAYS, fields='close')
    assert closes.tolist() == pytest.approx([10.0, 10.0, 10.2, 10.08, 10.29])
    assert store.query_arrow('SELECT 1 AS one').num_rows == 1


def test_an_interrupt_while_the_bar_runs_are_read_is_no_missing_row_id(halt, monkeypatch):
    """The runs of the bars' row ids are read once per store, and a store
    without row ids is read by id: an interrupted read of the runs is an
    interrupt, not such a store."""
    monkeypatch.setattr(wide, 'RUNS_MIN_IDS', 0)
    monkeypatch.setattr(wide, 'RUNS_MIN_SHARE', 0.0)
    real = query.bar_runs
    monkeypatch.setattr(
        query,
        'bar_runs',
        lambda cur: cur.sql('SELECT max(halt(close)) FROM bars').fetchnumpy() and real(cur),
    )
    with pytest.raises(KeyboardInterrupt):
        wide.get_price_wide([A, B], *DAYS, fields='close')
    monkeypatch.setattr(query, 'bar_runs', real)
    with store.reading() as cur:
        runs = wide._bar_runs(cur)
    assert runs is not None and set(runs[0]) == {A, B, C, HK, IDX}
    assert sum(runs[3]) == len(BARS)


@pytest.mark.parametrize(
    'error, interrupted',
    [
        (duckdb.InterruptException('INTERRUPT Error: Interrupted!'), True),  # interrupt()
        (RuntimeError('Query interrupted'), True),  # a SIGINT while the answer is fetched
        (RuntimeError('Query interrupted by the user?'), False),
        (duckdb.IOException('IO Error: Query interrupted'), False),
        (KeyboardInterrupt(), False),  # passes as itself
    ],
)
def test_what_counts_as_an_interrupted_query(error, interrupted):
    assert store.interrupted(error) is interrupted
