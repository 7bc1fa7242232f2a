"""Every operand form of the 101 formulaic alphas builds a factor tree from the
package namespace alone (the alpha library reaches the operators through a
star import of the package)."""

import ast
import contextlib
import io
import operator

import pytest

import corvel
from corvel.interface import AbstractFactor


def _alpha_formulas():
    # The alpha library's own formula table: (number, expression text).
    with contextlib.redirect_stdout(io.StringIO()):
        from corvel import zintar
    return [
        (str(int(name[len('alpha') :])), text)
        for name, text in zintar._FORMULAS
        if name.startswith('alpha')
    ]


EXPRESSIONS = _alpha_formulas()

_BINOPS = {
    ast.Add: operator.add,
    ast.Sub: operator.sub,
    ast.Mult: operator.mul,
    ast.Div: operator.truediv,
    ast.Pow: operator.pow,
    ast.BitOr: operator.or_,
}
_CMPOPS = {ast.Lt: operator.lt, ast.Eq: operator.eq}


def _namespace():
    ns = {name: getattr(corvel, name) for name in corvel.__all__}
    p, f = ns['Pricing'], ns['Fundamentals']
    close = p.close
    ns.update(
        OPEN=p.open,
        CLOSE=close,
        LOW=p.low,
        HIGH=p.high,
        VOLUME=p.volume,
        RETURNS=((close - ns['REF'](close, 1)) / ns['REF'](close, 1)),
        CAP=f.market_cap,
        VWAP=(p.total_turnover / p.volume),
        ADV=lambda n: ns['MA'](p.volume, n),
    )
    return ns


def build(node, ns):
    """Builds an expression tree from its parsed form with the package's
    operators: names, calls with positional arguments, numbers and the infix
    operators the alphas use."""
    if isinstance(node, ast.Expression):
        return build(node.body, ns)
    if isinstance(node, ast.Name):
        return ns[node.id]
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
        return -build(node.operand, ns)
    if isinstance(node, ast.Call):
        return build(node.func, ns)(*[build(a, ns) for a in node.args])
    if isinstance(node, ast.BinOp):
        return _BINOPS[type(node.op)](build(node.left, ns), build(node.right, ns))
    if isinstance(node, ast.Compare):
        (op,), (right,) = node.ops, node.comparators
        return _CMPOPS[type(op)](build(node.left, ns), build(right, ns))
    raise AssertionError('unexpected syntax: {}'.format(ast.dump(node)))


@pytest.mark.skipif(
    not hasattr(corvel, 'RANK') or not hasattr(corvel, 'MA'),
    reason='needs the cross-sectional and rolling operators',
)
@pytest.mark.parametrize('number, text', EXPRESSIONS, ids=[n for n, _ in EXPRESSIONS])
def test_alpha_expression_builds(number, text, capsys):
    tree = build(ast.parse(text, mode='eval'), _namespace())
    assert isinstance(tree, AbstractFactor)
    assert isinstance(tree.shift, int) and tree.shift >= 0
    list(tree.dependencies)
    repr(tree)


def test_table_is_complete():
    assert [int(n) for n, _ in EXPRESSIONS] == list(range(1, 102))


@pytest.fixture(scope='module')
def market_ids():
    brisol = pytest.importorskip('brisol')
    ids = list(brisol.all_instruments('CS', date='2025-06-30')['order_book_id'])
    return ids[:300]


@pytest.mark.slow
@pytest.mark.skipif(
    not hasattr(corvel, 'RANK') or not hasattr(corvel, 'MA'),
    reason='needs the cross-sectional and rolling operators',
)
@pytest.mark.parametrize('number, text', EXPRESSIONS, ids=[n for n, _ in EXPRESSIONS])
def test_alpha_trees_evaluate_alike_in_both_engine_lanes(number, text, market_ids, capsys):
    import warnings

    from corvel.engine_v2 import execute_factor, fennox

    tree = build(ast.parse(text, mode='eval'), _namespace())
    frames = []
    with warnings.catch_warnings():
        # industry means over the look-back rows, where nothing has values yet
        warnings.filterwarnings('ignore', 'Mean of empty slice', RuntimeWarning)
        for native in (True, False):
            old = fennox._NATIVE_LANE
            fennox._NATIVE_LANE = native
            try:
                frames.append(execute_factor(tree, market_ids, '2025-03-03', '2025-06-30'))
            finally:
                fennox._NATIVE_LANE = old
    native_frame, python_frame = frames
    assert native_frame.shape[1] == len(market_ids) and len(native_frame) > 70
    assert native_frame.equals(python_frame)
    assert native_frame.notna().to_numpy().mean() > 0.5
