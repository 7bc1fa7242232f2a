"""User-defined leaves that compute other factors: execute_factor called from
a worker of the context pool, with stored-factor leaves the nested context
loads on that same pool."""

import pathlib
import subprocess
import sys
import textwrap

ENGINE_TESTS = pathlib.Path(__file__).parent

# Run in a child process: a deadlock would leave every worker of the shared
# pool blocked, and the test run with it.
SCRIPT = textwrap.dedent("""
    import sys, threading
    sys.path.insert(0, sys.argv[1])
    import numpy as np
    import pytest
    from conftest import A, B, DATES, FakeClient
    from corvel.engine_v2 import execute_factor, fennox, halvern
    from corvel.interface import AbstractUserDefinedLeafFactor
    from corvel.leaf import Factor

    client = FakeClient()
    fennox.brisol = halvern.brisol = client
    pe = Factor("pe_ratio")

    class Nested(AbstractUserDefinedLeafFactor):
        def __init__(self, k, inner=None):
            self.k, self.inner, self.thread = k, inner, None

        def execute(self, order_book_ids, start_date, end_date, market):
            self.thread = threading.current_thread().name
            tree = pe * self.k if self.inner is None else self.inner
            return execute_factor(tree, order_book_ids, start_date, end_date, market=market)

    class Failing(AbstractUserDefinedLeafFactor):
        def execute(self, order_book_ids, start_date, end_date, market):
            raise RuntimeError("inner leaf failed")

    # More leaves than the pool has workers, each waiting on its own fetches.
    leaves = [Nested(k) for k in range(1, 7)]
    tree = leaves[0]
    for leaf in leaves[1:]:
        tree = tree + leaf
    want = execute_factor(pe * 22, [A, B], DATES[0], DATES[-1])
    client.calls.clear()
    got = execute_factor(tree + pe, [A, B], DATES[0], DATES[-1])
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-15)

    # The nested fetches ran on the worker running their leaf; the outer one
    # still went to the pool.
    main = threading.current_thread().name
    workers = {leaf.thread for leaf in leaves}
    fetch_threads = {c[3] for c in client.called("get_factor")}
    assert len(client.called("get_factor")) == 7
    assert main not in workers | fetch_threads and workers <= fetch_threads, fetch_threads

    # Two levels deep, and an error of the innermost leaf reaching the caller.
    deeper = Nested(0, inner=Nested(1) * 2 + Nested(2))
    got = execute_factor(deeper * 1, [A, B], DATES[0], DATES[-1])
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy() * 4 / 22, rtol=1e-15)
    with pytest.raises(RuntimeError, match="inner leaf failed"):
        execute_factor(Nested(0, inner=Failing() + pe) * 1, [A, B], DATES[0], DATES[-1])
    print("ok")
""")


def test_nested_execute_factor_on_pool_workers_finishes():
    try:
        out = subprocess.run(
            [sys.executable, '-c', SCRIPT, str(ENGINE_TESTS)],
            capture_output=True,
            text=True,
            timeout=120,
        )
    except subprocess.TimeoutExpired:
        raise AssertionError('nested execute_factor calls did not finish (pool deadlock)') from None
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout == 'ok\n'
