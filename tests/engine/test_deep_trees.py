"""Trees deeper than the stack holds, and trees that contain themselves: every
walk over them through C++ (node properties and reprs, the evaluators, the
formula reader) ends in RecursionError (SyntaxError for formula text), however
high the interpreter's recursion limit, and never kills the process."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

ENGINE_TESTS = pathlib.Path(__file__).parent

# Run in a child process: the fault this guards against is a crash.  Only
# nodes built in C++ make up the deep trees (the interpreter's own limits
# govern the pure-Python ones).  Prints one line per case ("case: ...").
SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    from conftest import DATES, IDS, FakeClient
    from corvel import zintar
    from corvel.engine_v2 import execute_factor, fennox, halvern
    from corvel.fix import FIX
    from corvel.interface import AbstractFactor
    from corvel.leaf import Factor
    from corvel.ombrix import CS_REGRESSION_RESIDUAL, RANK
    from corvel.rolling import CORR, MA

    client = FakeClient()
    fennox.brisol = halvern.brisol = client
    sys.setrecursionlimit(int(sys.argv[2]))
    close = Factor("close")
    DEPTH = 30_000

    def chain(make):
        f = close
        for _ in range(DEPTH):
            f = make(f)
        return f

    def same(x, w):
        return x

    class Nested(AbstractFactor):
        # A node whose expression is a deep nest of pairs, built without
        # recursion: only the evaluators walk it.
        def __init__(self):
            e = close
            for _ in range(DEPTH):
                e = (same, (e, 1))
            self._expr = e
        shift = 0
        dependencies = ()
        expr = property(lambda self: self._expr)

    def own_child(node, attr, value):
        setattr(node, attr, value(node))
        return node

    ma_chain = chain(lambda f: MA(f, 1))
    rank_chain = chain(RANK)
    rolling_cycle = own_child(MA(close, 3), "_factor", lambda n: n)
    pair_cycle = own_child(CORR(close, close, 3), "_factors", lambda n: [n, n])
    rank_cycle = own_child(RANK(close), "_factor", lambda n: n)
    regression_chain = chain(lambda f: CS_REGRESSION_RESIDUAL(f, close))
    fixed_cycle = own_child(FIX(close, IDS[0]), "factor", lambda n: n)

    def run(lane, factor):
        fennox._NATIVE_LANE = lane == "native"
        return execute_factor(factor, IDS, DATES[0], DATES[-1])

    cases = {
        "MA chain shift": lambda: ma_chain.shift,
        "MA chain expr": lambda: ma_chain.expr,
        "MA chain dependencies": lambda: ma_chain.dependencies,
        "MA chain repr": lambda: repr(ma_chain),
        "MA chain evaluated": lambda: run("native", ma_chain),
        "RANK chain shift": lambda: rank_chain.shift,
        "RANK chain repr": lambda: repr(rank_chain),
        "rolling cycle shift": lambda: rolling_cycle.shift,
        "rolling cycle expr": lambda: rolling_cycle.expr,
        "rolling cycle dependencies": lambda: rolling_cycle.dependencies,
        "rolling cycle repr": lambda: repr(rolling_cycle),
        "rolling cycle evaluated": lambda: run("native", rolling_cycle),
        "pair cycle expr": lambda: pair_cycle.expr,
        "pair cycle dependencies": lambda: pair_cycle.dependencies,
        "pair cycle repr": lambda: repr(pair_cycle),
        "RANK cycle shift": lambda: rank_cycle.shift,
        "RANK cycle repr": lambda: repr(rank_cycle),
        "regression chain repr": lambda: repr(regression_chain),
        "FIX cycle shift": lambda: fixed_cycle.shift,
        "FIX cycle repr": lambda: repr(fixed_cycle),
        "nested pairs, native lane": lambda: run("native", Nested()),
        "nested pairs, Python lane": lambda: run("python", Nested()),
        "formula in parentheses": lambda: zintar._read("(" * DEPTH + "1" + ")" * DEPTH),
        "formula of calls": lambda: zintar._read("abs(" * DEPTH + "1" + ")" * DEPTH),
        "formula chain": lambda: zintar._read("-".join(["close"] * DEPTH)),
    }
    for name, case in cases.items():
        try:
            case()
            print("case:", name, "returned")
        except (RecursionError, SyntaxError) as e:
            print("case:", name, type(e).__name__)
""")


@pytest.mark.parametrize('limit', [10_000, 1_000_000])
def test_deep_and_cyclic_trees_raise(limit):
    out = subprocess.run(
        [sys.executable, '-c', SCRIPT, str(ENGINE_TESTS), str(limit)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    lines = [line[6:] for line in out.stdout.splitlines() if line.startswith('case: ')]
    assert out.returncode == 0, 'exit {} after: {}\n{}'.format(
        out.returncode, lines[-1:] if lines else 'nothing', out.stderr[-2000:]
    )
    assert len(lines) == 25
    for line in lines:
        expected = 'SyntaxError' if line.startswith('formula') else 'RecursionError'
        assert line.endswith(' ' + expected), line
