"""Rolling-window nodes and the operator surface of corvel.rolling: node
protocol (shift, expr, dependencies, repr), child alignment of combined nodes,
builders, aliases, exported names, argument checks and help texts."""

import numpy as np
import pytest

from corvel import rolling
from corvel.interface import AbstractFactor, BinaryCombinedFactor, ShiftedFactor
from corvel.leaf import Factor

EXPORTED = [
    'COUNT',
    'TS_RANK',
    'EVERY',
    'PRODUCT',
    'COV',
    'COVARIANCE',
    'TS_REGRESSION',
    'TS_ZSCORE',
    'TS_SKEW',
    'TS_KURT',
    'AVEDEV',
    'TS_ARGMAX',
    'TS_ARGMIN',
    'CORR',
    'CORRELATION',
    'MA',
    'EMA',
    'WMA',
    'SMA',
    'STD',
    'STDDEV',
    'VAR',
    'DECAY_LINEAR',
    'SLOPE',
    'SUM',
    'TS_MIN',
    'TS_MAX',
    'HHV',
    'LLV',
]

MODULE_ORDER = [
    'chain',
    'np',
    'AbstractFactor',
    'ShiftedFactor',
    'BinaryCombinedFactor',
    'rolling_window',
    '__all__',
    'RollingWindowFactor',
    'count',
    'COUNT',
    'ts_rank',
    'TS_RANK',
    'EVERY',
    'product',
    'PRODUCT',
    'CombinedRollingWindowFactor',
    'covariance',
    'COVARIANCE',
    'COV',
    'regression',
    'TS_REGRESSION',
    'zscore',
    'TS_ZSCORE',
    'skew',
    'TS_SKEW',
    'kurt',
    'TS_KURT',
    'avedev',
    'AVEDEV',
    'ts_argmax',
    'TS_ARGMAX',
    'ts_argmin',
    'TS_ARGMIN',
    'correlation',
    'CORRELATION',
    'CORR',
    'ma',
    'MA',
    'SMA',
    'ema',
    'EMA',
    'wma',
    'WMA',
    'DECAY_LINEAR',
    'std',
    'STD',
    'STDDEV',
    'var',
    'VAR',
    'slope',
    'SLOPE',
    'sum',
    'SUM',
    'ts_min',
    'TS_MIN',
    'ts_max',
    'TS_MAX',
    'HHV',
    'LLV',
]

# builder -> kernel name, for the single-child builders
SINGLE = {
    'COUNT': 'count',
    'TS_RANK': 'ts_rank',
    'PRODUCT': 'product',
    'TS_ZSCORE': 'zscore',
    'TS_SKEW': 'skew',
    'TS_KURT': 'kurt',
    'AVEDEV': 'avedev',
    'TS_ARGMAX': 'ts_argmax',
    'TS_ARGMIN': 'ts_argmin',
    'MA': 'ma',
    'EMA': 'ema',
    'WMA': 'wma',
    'STD': 'std',
    'VAR': 'var',
    'SLOPE': 'slope',
    'SUM': 'sum',
    'TS_MIN': 'ts_min',
    'TS_MAX': 'ts_max',
}
PAIR = {'COVARIANCE': 'covariance', 'CORRELATION': 'correlation', 'TS_REGRESSION': 'regression'}
ALIASES = {
    'COV': 'COVARIANCE',
    'CORR': 'CORRELATION',
    'SMA': 'MA',
    'DECAY_LINEAR': 'WMA',
    'STDDEV': 'STD',
    'HHV': 'TS_MAX',
    'LLV': 'TS_MIN',
}


class Stub(AbstractFactor):
    """A factor with a chosen shift and dependency list; evaluates to data[name]."""

    def __init__(self, name, shift=0, deps=None):
        self.name = name
        self._shift = shift
        self._deps = [] if deps is None else deps

    @property
    def shift(self):
        return self._shift

    @property
    def expr(self):
        return self

    @property
    def dependencies(self):
        return self._deps

    def __repr__(self):
        return self.name


def evaluate(expr, data):
    """A minimal per-instrument evaluator of expression pairs."""
    if isinstance(expr, tuple):
        func, args = expr
        return func(*[evaluate(a, data) for a in args])
    if isinstance(expr, AbstractFactor):
        return data[expr]
    return expr


# ---------------------------------------------------------------- module surface


def test_exported_names_and_star_import():
    assert rolling.__all__ == EXPORTED
    ns = {}
    exec('from corvel.rolling import *', ns)
    ns.pop('__builtins__')
    assert sorted(ns) == sorted(EXPORTED)
    assert 'RollingWindowFactor' not in ns and 'ma' not in ns


def test_module_binds_names_in_order():
    names = [k for k in vars(rolling) if k in set(MODULE_ORDER)]
    assert names == MODULE_ORDER
    from itertools import chain

    from corvel.utils import rolling_window

    assert rolling.chain is chain and rolling.np is np
    assert rolling.AbstractFactor is AbstractFactor
    assert rolling.ShiftedFactor is ShiftedFactor
    assert rolling.BinaryCombinedFactor is BinaryCombinedFactor
    assert rolling.rolling_window is rolling_window


def test_registry_agrees_with_the_builders():
    assert {k.builder: k.name for k in rolling._KERNELS} == {**SINGLE, **PAIR}
    assert {a: k.builder for k in rolling._KERNELS for a in k.aliases} == ALIASES


@pytest.mark.parametrize('alias,builder', sorted(ALIASES.items()))
def test_aliases_are_the_builders(alias, builder):
    assert getattr(rolling, alias) is getattr(rolling, builder)
    assert getattr(rolling, alias).__name__ == builder


def test_node_classes_derive_from_abstract_factor_only():
    for cls in (rolling.RollingWindowFactor, rolling.CombinedRollingWindowFactor):
        assert cls.__bases__ == (AbstractFactor,)
        assert cls.__module__ == 'corvel.rolling'
    members = [
        k
        for k in vars(rolling.RollingWindowFactor)
        if k in ('__init__', 'dependencies', 'expr', 'shift', '__repr__')
    ]
    assert members == ['__init__', 'dependencies', 'expr', 'shift', '__repr__']
    members = [
        k
        for k in vars(rolling.CombinedRollingWindowFactor)
        if k in ('__init__', 'expr', 'shift', 'dependencies', '__repr__')
    ]
    assert members == ['__init__', 'expr', 'shift', 'dependencies', '__repr__']


def test_help_texts():
    for name in list(SINGLE) + list(PAIR) + ['EVERY']:
        doc = getattr(rolling, name).__doc__
        assert doc and doc.lstrip()[0] > '\u2e80', name  # opens with a Chinese summary
        assert 'Parameters' in doc and 'Returns' in doc, name
        returned = (
            'corvel.interface.BinaryCombinedFactor'
            if name == 'EVERY'
            else 'corvel.rolling.CombinedRollingWindowFactor'
            if name in PAIR
            else 'corvel.rolling.RollingWindowFactor'
        )
        assert returned in doc, name
        assert 'corvel.interface.AbstractFactor' in doc and 'int' in doc, name
    for name in set(SINGLE.values()) | set(PAIR.values()):
        assert not getattr(rolling, name).__doc__, name
    assert 'factor' in rolling.RollingWindowFactor.__doc__
    assert 'args' in rolling.CombinedRollingWindowFactor.__doc__


# ---------------------------------------------------------------- single-child node


@pytest.mark.parametrize('builder,kernel', sorted(SINGLE.items()))
def test_single_builders_bind_their_kernel(builder, kernel):
    f = Stub('f', shift=2, deps=['d'])
    node = getattr(rolling, builder)(f, 5)
    assert type(node) is rolling.RollingWindowFactor
    func, args = node.expr
    assert func is getattr(rolling, kernel)
    assert args == (f, 5) and args[0] is f
    assert node.shift == 6
    assert repr(node) == '{}(f, 5)'.format(kernel)


def test_single_node_protocol():
    close = Factor('close')
    assert rolling.MA(close, 1).shift == 0
    assert rolling.MA(close, 20).shift == 19
    assert rolling.MA(rolling.MA(close, 5), 3).shift == 6
    assert repr(rolling.MA(close, 5)) == "ma(Factor('close'), 5)"
    assert repr(rolling.TS_RANK(rolling.MA(close, 5), 3)) == "ts_rank(ma(Factor('close'), 5), 3)"

    deps = ['x']
    f = Stub('f', deps=deps)
    node = rolling.RollingWindowFactor(rolling.ma, 5, f)
    assert node.dependencies is deps
    assert vars(node) == {'_func': rolling.ma, '_factor': f, '_window': 5}
    assert list(vars(node)) == ['_func', '_factor', '_window']
    # expr is rebuilt at each access from the child's current expr
    inner = rolling.MA(f, 2)
    outer = rolling.SUM(inner, 3)
    assert outer.expr == (rolling.sum, ((rolling.ma, (f, 2)), 3))
    assert outer.expr is not outer.expr


def test_window_kept_as_passed():
    w = 5
    node = rolling.MA(Factor('close'), w)
    assert node._window is w and node.expr[1][1] is w
    assert node.shift == 4


# (numpy type, inner window, outer window, shift of the nested nodes)
INTEGER_WINDOWS = [
    (np.int8, 100, 100, 198),
    (np.int16, 30000, 30000, 59998),
    (np.int32, 2**31 - 1, 2**31 - 1, 2**32 - 4),
    (np.int64, 2**62, 2**62, 2**63 - 2),
    (np.uint8, 200, 100, 298),
    (np.uint16, 65535, 2, 65535),
    (np.uint32, 2**32 - 1, 2**32 - 1, 2**33 - 4),
    (np.uint64, 2**63 - 1, 2**63 - 1, 2**64 - 4),
]
BUILDERS = sorted([*SINGLE, *PAIR, *ALIASES, 'EVERY'])


def nest(name, window, factor):
    builder = getattr(rolling, name)
    if name in PAIR or ALIASES.get(name) in PAIR:
        return builder(factor, Factor('open'), window)
    return builder(factor, window)


def numbers_in(expr):
    if isinstance(expr, tuple):
        return [n for e in expr for n in numbers_in(e)]
    return [expr] if isinstance(expr, (int, np.integer)) else []


@pytest.mark.parametrize('name', BUILDERS)
@pytest.mark.parametrize(
    'dtype, inner, outer, shift', INTEGER_WINDOWS, ids=[r[0].__name__ for r in INTEGER_WINDOWS]
)
def test_integer_windows_of_any_width_are_kept_as_python_ints(name, dtype, inner, outer, shift):
    # The nodes keep the Python int: the shift of nested nodes is Python's
    # sum, never one wrapped around in the width of the windows' type.
    node = nest(name, dtype(outer), nest(name, dtype(inner), Factor('close')))
    assert type(node.shift) is int and node.shift == shift
    plain = nest(name, outer, nest(name, inner, Factor('close')))
    assert repr(node) == repr(plain)
    held = numbers_in(node.expr)
    assert held == numbers_in(plain.expr) and {inner, outer} <= set(held)
    assert all(type(n) is int for n in held)


def test_keyword_calls():
    f, g = Stub('f'), Stub('g')
    assert rolling.TS_ARGMAX(factor=f, n=3).expr == (rolling.ts_argmax, (f, 3))
    assert rolling.TS_ARGMIN(n=3, factor=f).expr == (rolling.ts_argmin, (f, 3))
    assert rolling.MA(window=4, factor=f).expr == (rolling.ma, (f, 4))
    assert rolling.TS_REGRESSION(Y=g, X=f, window=5).expr == (rolling.regression, (5, f, g))
    assert rolling.COVARIANCE(b=g, a=f, window=5).expr == (rolling.covariance, (5, f, g))
    node = rolling.RollingWindowFactor(func=rolling.ma, window=2, factor=f)
    assert node.expr == (rolling.ma, (f, 2))
    with pytest.raises(TypeError):
        rolling.MA(f, window=2, extra=1)
    with pytest.raises(TypeError):
        rolling.TS_ARGMAX(factor=f, window=3)


def test_builders_read_module_globals_at_call_time(monkeypatch):
    def fake(x, n):
        return x

    monkeypatch.setattr(rolling, 'ma', fake)
    assert rolling.MA(Stub('f'), 3).expr[0] is fake
    assert rolling.SMA(Stub('f'), 3).expr[0] is fake


# ---------------------------------------------------------------- combined node


def test_combined_node_aligns_children():
    a, b = Stub('a', shift=0, deps=['da']), Stub('b', shift=4, deps=['db1', 'db2'])
    node = rolling.CORRELATION(a, b, 10)
    assert type(node) is rolling.CombinedRollingWindowFactor
    wrapped, kept = node._factors
    assert type(wrapped) is ShiftedFactor and wrapped.factor is a and wrapped.shift == 4
    assert kept is b
    assert node.shift == 13
    func, args = node.expr
    assert func is rolling.correlation
    assert args[0] == 10 and args[1] == wrapped.expr and args[2] is b
    assert node.dependencies == ['da', 'db1', 'db2']
    assert repr(node) == 'correlation({!r}, b)'.format(wrapped)
    assert not hasattr(node, '_factor')
    assert list(vars(node)) == ['_func', '_window', '_factors', '_shift']


def test_combined_node_equal_shifts_not_wrapped():
    a, b = Factor('close'), Factor('open')
    node = rolling.COVARIANCE(a, b, 5)
    assert node._factors == [a, b] and node._factors[0] is a and node._factors[1] is b
    assert node.shift == 4
    assert repr(node) == "covariance(Factor('close'), Factor('open'))"
    dup = rolling.COVARIANCE(Stub('a', deps=['x', 'y']), Stub('a2', deps=['x', 'y']), 5)
    assert dup.dependencies == ['x', 'y', 'x', 'y']
    same = Stub('s', deps=['x'])
    assert rolling.COVARIANCE(same, same, 5).dependencies == ['x', 'x']
    assert rolling.COVARIANCE(same, same, 5).dependencies is not same.dependencies


def test_regression_takes_x_before_y():
    y, x = Stub('y'), Stub('x')
    node = rolling.TS_REGRESSION(y, x, 20)
    assert node.expr == (rolling.regression, (20, x, y))
    assert repr(node) == 'regression(x, y)'
    data = {x: np.array([1.0, 2, 3]), y: np.array([2.0, 4, 6])}
    np.testing.assert_allclose(evaluate(rolling.TS_REGRESSION(y, x, 3).expr, data), [2.0])
    np.testing.assert_allclose(evaluate(rolling.TS_REGRESSION(x, y, 3).expr, data), [0.5])


def test_expression_of_nested_nodes_evaluates():
    a, b = Stub('a'), Stub('b')
    node = rolling.MA(rolling.CORRELATION(a, b, 3), 2)
    assert node.expr[0] is rolling.ma and node.expr[1][1] == 2
    inner = node.expr[1][0]
    assert inner[0] is rolling.correlation and inner[1] == (3, a, b)
    rng = np.random.default_rng(0)
    data = {a: rng.normal(size=12), b: rng.normal(size=12)}
    corr = [np.corrcoef(data[a][i : i + 3], data[b][i : i + 3])[0, 1] for i in range(10)]
    expect = np.convolve(corr, [0.5, 0.5], mode='valid')
    got = evaluate(node.expr, data)
    assert len(got) == 12 - node.shift
    np.testing.assert_allclose(got, expect, rtol=1e-12)


def test_combined_node_with_unequal_children_lengths_through_wrapper():
    # b consumes 2 days of its own; the wrapper drops a's 2 oldest values so
    # that both series end on the same day.
    a = Stub('a')
    b = rolling.MA(a, 3)
    node = rolling.COVARIANCE(a, b, 2)
    assert node.shift == 3
    x = np.array([1.0, 4.0, 2.0, 8.0, 5.0, 7.0])
    got = evaluate(node.expr, {a: x})
    ma3 = np.array([7.0, 14.0, 15.0, 20.0]) / 3
    aligned = x[2:]
    expect = [np.cov(aligned[i : i + 2], ma3[i : i + 2], ddof=0)[0, 1] for i in range(3)]
    np.testing.assert_allclose(got, expect, rtol=1e-12)


def test_every_is_an_element_wise_node_over_count():
    f = Stub('f', shift=1, deps=['d'])
    node = rolling.EVERY(f, 3)
    assert type(node) is BinaryCombinedFactor
    assert node.shift == 3
    assert node.dependencies == ['d']
    func, args = node.expr
    assert func is np.equal
    assert args[0] == (rolling.count, (f, 3)) and args[1] == 3
    values = {f: np.array([1, 1, 0, 1, 1, 1])}
    assert evaluate(node.expr, values).tolist() == [False, False, False, True]
    assert evaluate(node.expr, {f: np.array([np.nan] * 3)}).tolist() == [True]


def test_every_builds_a_new_count_node_each_call():
    f = Stub('f')
    first, second = rolling.EVERY(f, 3), rolling.EVERY(f, 3)
    assert first is not second
    assert first.args[0] is not second.args[0]
    assert type(first.args[0]) is rolling.RollingWindowFactor


# ---------------------------------------------------------------- argument checks


@pytest.mark.parametrize(
    'build',
    [
        lambda: rolling.MA(3, 5),
        lambda: rolling.COUNT(None, 5),
        lambda: rolling.EVERY('close', 5),
        lambda: rolling.CORRELATION(Factor('close'), 1.0, 5),
        lambda: rolling.TS_REGRESSION(2, Factor('close'), 5),
        lambda: rolling.RollingWindowFactor(rolling.ma, 5, [Factor('close')]),
    ],
)
def test_non_factor_child_fails_the_assertion(build):
    with pytest.raises(AssertionError) as info:
        build()
    assert info.value.args == ()


@pytest.mark.parametrize(
    'window',
    [0, -1, 2.0, 2.5, True, '3', None]
    + [np.int8(0), np.int64(-1), np.uint8(0), np.float64(3.0), np.bool_(True), np.bool_(False)],
)
@pytest.mark.parametrize(
    'build',
    [
        lambda w: rolling.MA(Factor('close'), w),
        lambda w: rolling.TS_ARGMAX(Factor('close'), w),
        lambda w: rolling.EVERY(Factor('close'), w),
        lambda w: rolling.CORRELATION(Factor('close'), Factor('open'), w),
        lambda w: rolling.CombinedRollingWindowFactor(rolling.covariance, w, Factor('close')),
    ],
)
def test_bad_window_refused_when_building(build, window):
    with pytest.raises(ValueError, match='window must be a positive integer'):
        build(window)


def test_combined_node_without_children():
    with pytest.raises(ValueError):
        rolling.CombinedRollingWindowFactor(rolling.covariance, 5)


def test_child_errors_propagate():
    class Broken(Stub):
        @property
        def shift(self):
            raise KeyError('no shift')

    with pytest.raises(KeyError):
        rolling.COVARIANCE(Broken('b'), Factor('close'), 5)
    node = rolling.MA(Broken('b'), 5)  # the single node reads shift lazily
    with pytest.raises(KeyError):
        node.shift


def test_assertion_skipped_when_assertions_are_disabled():
    import os
    import subprocess
    import sys

    code = (
        'from corvel import rolling\n'
        'node = rolling.MA(3, 5)\n'
        'try:\n'
        '    node.shift\n'
        'except AttributeError:\n'
        "    print('late')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run(
        [sys.executable, '-O', '-c', code], capture_output=True, text=True, env=env, check=True
    )
    assert out.stdout.strip() == 'late'
