"""Each alpha tree against its formula: the same tree as the interpreter builds
from the formula text with the package's operators (types, kernels, windows,
literal values and types, operand order and node sharing), one node per
written call or operation, and the transcription counts of the alpha table."""

import ast
import collections
import operator

import pytest

from corvel import ombrix, rolling
from corvel.interface import AbstractFactor, CombinedFactor, DelayedFactor, ShiftedFactor
from corvel.leaf import Pricing, _Factor

from .conftest import import_zintar, walk

BASE_FIELDS = ['OPEN', 'CLOSE', 'LOW', 'HIGH', 'VOLUME', 'RETURNS', 'CAP', 'VWAP']

_z = import_zintar()
FORMULAS = dict(_z._FORMULAS)
ALPHA_TEXTS = [(int(name[5:]), text) for name, text in _z._FORMULAS if name.startswith('alpha')]


# ---------------------------------------------------------------------------
# Reference: the formula evaluated as a Python expression would be

_BINOPS = {
    ast.Add: operator.add,
    ast.Sub: operator.sub,
    ast.Mult: operator.mul,
    ast.Div: operator.truediv,
    ast.Pow: operator.pow,
    ast.BitOr: operator.or_,
}
_CMPOPS = {ast.Lt: operator.lt, ast.Eq: operator.eq}


def reference(text, ns):
    return _build(ast.parse(text, mode='eval').body, ns)


def _build(node, ns):
    if isinstance(node, ast.Name):
        return ns[node.id]
    if isinstance(node, ast.Attribute):
        return getattr(_build(node.value, ns), node.attr)
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
        assert isinstance(node.operand, ast.Constant)
        return -node.operand.value
    if isinstance(node, ast.Call):
        assert not node.keywords
        func = _build(node.func, ns)
        return func(*[_build(a, ns) for a in node.args])
    if isinstance(node, ast.BinOp):
        left = _build(node.left, ns)
        return _BINOPS[type(node.op)](left, _build(node.right, ns))
    if isinstance(node, ast.Compare):
        (op,), (right,) = node.ops, node.comparators
        left = _build(node.left, ns)
        return _CMPOPS[type(op)](left, _build(right, ns))
    raise AssertionError('unexpected syntax: {}'.format(ast.dump(node)))


@pytest.fixture(scope='module')
def reference_ns(zintar):
    import corvel

    ns = {name: getattr(corvel, name) for name in corvel.__all__}
    ns.update({name: getattr(zintar, name) for name in BASE_FIELDS})
    ns['ADV'] = lambda n: ns['MA'](ns['VOLUME'], n)
    return ns


def assert_same_tree(got, want, shared):
    """got and want are equal trees whose nodes correspond one to one (a node
    reached twice in one tree is reached twice at the same places in the
    other); the objects of `shared` must be the very same objects in both."""
    forward, backward = {}, {}

    def same(a, b, path):
        if isinstance(a, AbstractFactor) or isinstance(b, AbstractFactor):
            assert type(a) is type(b), '{}: {} vs {}'.format(path, type(a), type(b))
            if id(a) in forward or id(b) in backward:
                assert forward.get(id(a)) is b and backward.get(id(b)) is a, (
                    '{}: node sharing differs'.format(path)
                )
                return
            forward[id(a)], backward[id(b)] = b, a
            if any(a is s for s in shared) or any(b is s for s in shared) or type(a) is _Factor:
                assert a is b, '{}: {!r} is not the shared object {!r}'.format(path, a, b)
                return
            va, vb = vars(a), vars(b)
            assert list(va) == list(vb), path
            for key in va:
                same(va[key], vb[key], '{}.{}'.format(path, key))
        elif isinstance(a, (tuple, list)):
            assert type(a) is type(b) and len(a) == len(b), path
            for i, (x, y) in enumerate(zip(a, b)):
                same(x, y, '{}[{}]'.format(path, i))
        elif isinstance(a, dict):
            assert type(b) is dict and list(a) == list(b), path
            for key in a:
                same(a[key], b[key], '{}[{!r}]'.format(path, key))
        elif isinstance(a, (bool, int, float, str)):
            assert type(a) is type(b) and a == b, '{}: {!r} vs {!r}'.format(path, a, b)
        else:
            assert a is b, '{}: {!r} vs {!r}'.format(path, a, b)

    same(got, want, 'tree')


@pytest.mark.parametrize('number, text', ALPHA_TEXTS, ids=[str(n) for n, _ in ALPHA_TEXTS])
def test_alpha_is_the_tree_of_its_formula(zintar, reference_ns, number, text, capsys):
    want = reference(text, reference_ns)
    got = getattr(zintar, 'alpha{:03}'.format(number))
    assert_same_tree(got, want, [getattr(zintar, name) for name in BASE_FIELDS])


def test_base_fields_are_the_trees_of_their_formulas(zintar):
    import corvel

    ns = {name: getattr(corvel, name) for name in corvel.__all__}
    for name in BASE_FIELDS:
        want = reference(FORMULAS[name], ns)
        ns[name] = want
        assert_same_tree(getattr(zintar, name), want, [])
    assert zintar.OPEN is Pricing.open and zintar.CAP is corvel.Fundamentals.market_cap
    num, den = zintar.RETURNS.args
    assert isinstance(den, DelayedFactor) and den._name == 'REF'
    ref_in_numerator = num.args[1]
    assert isinstance(ref_in_numerator, DelayedFactor) and ref_in_numerator is not den
    assert zintar.VWAP.args[1] is zintar.VOLUME


# ---------------------------------------------------------------------------
# One node per written call and operation

_KERNEL_BUILDERS = {
    'rank': 'RANK',
    'scale': 'SCALE',
    'industry_neutralize': 'INDUSTRY_NEUTRALIZE',
    'ts_rank': 'TS_RANK',
    'sum': 'SUM',
    'wma': 'DECAY_LINEAR',
    'ts_min': 'TS_MIN',
    'ts_max': 'TS_MAX',
    'std': 'STDDEV',
    'ts_argmax': 'TS_ARGMAX',
    'ts_argmin': 'TS_ARGMIN',
    'product': 'PRODUCT',
    'ma': 'ADV',
    'correlation': 'CORRELATION',
    'covariance': 'COVARIANCE',
}
# A number on the left of '<' reaches the factor's reflected comparison ('>').
_ARITHMETIC = {
    'add': '+',
    'sub': '-',
    'mul': '*',
    'div': '/',
    'power': '**',
    'lt': '<',
    'gt': '<',
    'eq': '==',
    'logical_or': '|',
}
_SYMBOLS = {
    ast.Add: '+',
    ast.Sub: '-',
    ast.Mult: '*',
    ast.Div: '/',
    ast.Pow: '**',
    ast.BitOr: '|',
    ast.Lt: '<',
    ast.Eq: '==',
}


def node_kind(node):
    if isinstance(node, ombrix.UnaryOmbrixFactor):
        return _KERNEL_BUILDERS[node._func.__name__]
    if isinstance(node, (rolling.RollingWindowFactor, rolling.CombinedRollingWindowFactor)):
        return _KERNEL_BUILDERS[node._func.__name__]
    if type(node) is ShiftedFactor:
        return None  # aligns an operand with a longer look-back; not written
    if isinstance(node, DelayedFactor):
        return node._name
    if isinstance(node, CombinedFactor):
        return node._name or _ARITHMETIC[node.func.__name__]
    raise AssertionError('unexpected node {!r}'.format(node))


def written(text):
    """Counter of the calls (by name) and operations (by symbol) of a formula."""
    counts = collections.Counter()
    for node in ast.walk(ast.parse(text, mode='eval')):
        if isinstance(node, ast.Call):
            counts[node.func.id] += 1
        elif isinstance(node, ast.BinOp):
            counts[_SYMBOLS[type(node.op)]] += 1
        elif isinstance(node, ast.Compare):
            counts[_SYMBOLS[type(node.ops[0])]] += 1
    return counts


@pytest.mark.parametrize('number, text', ALPHA_TEXTS, ids=[str(n) for n, _ in ALPHA_TEXTS])
def test_one_node_per_written_call_and_operation(zintar, number, text):
    tree = getattr(zintar, 'alpha{:03}'.format(number))
    base = [getattr(zintar, name) for name in BASE_FIELDS]
    built = collections.Counter(k for k in map(node_kind, walk(tree, stop=base)) if k)
    want = written(text)
    # DELTA(x, n) is built as x - DELAY(x, n).
    delta = want.pop('DELTA', 0)
    want['DELAY'] += delta
    want['-'] += delta
    assert +built == +want


def test_alpha009_holds_five_separate_deltas(zintar):
    tree = zintar.alpha009
    deltas = [
        n
        for n in walk(tree, stop=[zintar.CLOSE])
        if isinstance(n, CombinedFactor) and n._name is None and n.func.__name__ == 'sub'
    ]
    assert len(deltas) == 5 and len({id(d) for d in deltas}) == 5
    shape9 = repr(zintar.alpha009)
    assert repr(zintar.alpha010) == 'Ombrix(rank, {})'.format(shape9.replace(', 5)', ', 4)'))


# ---------------------------------------------------------------------------
# The alpha table

ROOTS = {
    'rank': [10, 25, 33, 34],
    'scale': [28],
    'IF': [7, 9, 21, 23, 24, 27, 46, 49, 51],
    '<': [61, 75, 79, 95],
    '(< * -1)': [62, 64, 65, 68, 74, 81, 86, 99],
    'MIN': [77, 88, 92],
    'MAX': [71],
    'SIGNEDPOWER': [84],
}


def root_kind(node):
    if isinstance(node, ombrix.UnaryOmbrixFactor):
        return node._func.__name__
    kind = node_kind(node)
    if kind == '*' and type(node.args[1]) is int and node.args[1] == -1:
        left = node.args[0]
        if isinstance(left, CombinedFactor) and node_kind(left) == '<':
            return '(< * -1)'
    return kind


@pytest.mark.parametrize('kind, numbers', ROOTS.items(), ids=list(ROOTS))
def test_roots(zintar, kind, numbers):
    assert [n for n in range(1, 102) if root_kind(zintar.ALPHA_(n)) == kind] == numbers


def test_root_of_every_other_alpha_is_arithmetic(zintar):
    special = {n for numbers in ROOTS.values() for n in numbers}
    for n in range(1, 102):
        if n not in special:
            assert root_kind(zintar.ALPHA_(n)) in {'+', '-', '*', '/', '**'}, n


def _literal_sets(texts):
    ints, floats = set(), set()
    for text in texts:
        tree = ast.parse(text, mode='eval')
        negated = {id(n.operand) for n in ast.walk(tree) if isinstance(n, ast.UnaryOp)}
        for node in ast.walk(tree):
            if isinstance(node, ast.UnaryOp):
                value = -node.operand.value
            elif isinstance(node, ast.Constant) and id(node) not in negated:
                value = node.value
            else:
                continue
            (ints if type(value) is int else floats).add(value)
    return ints, floats


def _base_refs(texts):
    counts = collections.Counter()
    for text in texts:
        for node in ast.walk(ast.parse(text, mode='eval')):
            if isinstance(node, ast.Name) and node.id in BASE_FIELDS:
                counts[node.id] += 1
    return counts


HALVES = {
    '1-50': dict(
        numbers=range(1, 51),
        calls=dict(
            RANK=76,
            DELTA=35,
            DELAY=32,
            SUM=26,
            CORRELATION=21,
            IF=15,
            TS_RANK=14,
            ADV=11,
            STDDEV=8,
            SIGN=7,
            TS_MIN=5,
            TS_MAX=5,
            SCALE=5,
            ABS=4,
            LOG=2,
            COVARIANCE=2,
            DECAY_LINEAR=2,
            TS_ARGMAX=1,
            SIGNEDPOWER=1,
            MIN=1,
            PRODUCT=1,
            INDUSTRY_NEUTRALIZE=1,
        ),
        n_calls=275,
        ops={'*': 76, '-': 52, '/': 39, '+': 24, '<': 15, '**': 3, '|': 2, '==': 2},
        n_ops=213,
        fields=dict(CLOSE=100, VOLUME=27, OPEN=22, HIGH=18, VWAP=14, RETURNS=13, LOW=7),
        ints={-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 15, 16, 20, 32, 60, 100, 200, 230, 250},
        floats={-0.1, 0.05, 0.25, 0.5, 0.6, 0.7, 0.73, 1.0, 2.0, 2.21},
    ),
    '51-101': dict(
        numbers=range(51, 102),
        calls=dict(
            RANK=91,
            CORRELATION=49,
            TS_RANK=48,
            DECAY_LINEAR=38,
            ADV=37,
            SUM=22,
            INDUSTRY_NEUTRALIZE=20,
            DELTA=18,
            TS_MIN=9,
            DELAY=6,
            MAX=5,
            MIN=4,
            SCALE=4,
            TS_MAX=4,
            TS_ARGMAX=3,
            TS_ARGMIN=2,
            ABS=1,
            AS_FLOAT=1,
            IF=1,
            LOG=1,
            PRODUCT=1,
            SIGN=1,
            SIGNEDPOWER=1,
        ),
        n_calls=367,
        ops={'*': 87, '-': 52, '+': 45, '/': 32, '<': 15, '**': 13},
        n_ops=244,
        fields=dict(CLOSE=46, VWAP=45, LOW=44, HIGH=31, OPEN=25, VOLUME=18, RETURNS=5, CAP=1),
        ints={-1, 0, *range(1, 23), 26, 30, 37, 40, 50, 60, 81, 120, 150, 180, 220, 240},
        floats=None,  # -0.05, 0.001, 1.5 and the blend weights: checked below
    ),
}


@pytest.mark.parametrize('half', HALVES, ids=list(HALVES))
def test_transcription_counts(half):
    spec = HALVES[half]
    texts = [t for n, t in ALPHA_TEXTS if n in spec['numbers']]
    counts = collections.Counter()
    for text in texts:
        counts.update(written(text))
    calls = {k: v for k, v in counts.items() if k.isidentifier()}
    ops = {k: v for k, v in counts.items() if not k.isidentifier()}
    assert calls == spec['calls'] and sum(calls.values()) == spec['n_calls']
    assert ops == spec['ops'] and sum(ops.values()) == spec['n_ops']
    assert dict(_base_refs(texts)) == spec['fields']
    ints, floats = _literal_sets(texts)
    assert ints == spec['ints']
    if spec['floats'] is not None:
        assert floats == spec['floats']
    else:
        blends = _blend_weights(texts)
        assert floats == {-0.05, 0.001, 1.5} | {w for pair in blends for w in pair}


def _blend_weights(texts):
    """(c, w) of every blend ((A * c) + (B * w)) with float weights."""
    pairs = []
    for text in texts:
        for node in ast.walk(ast.parse(text, mode='eval')):
            if (
                isinstance(node, ast.BinOp)
                and isinstance(node.op, ast.Add)
                and all(
                    isinstance(s, ast.BinOp)
                    and isinstance(s.op, ast.Mult)
                    and isinstance(s.right, ast.Constant)
                    and type(s.right.value) is float
                    for s in (node.left, node.right)
                )
            ):
                pairs.append((node.left.right.value, node.right.right.value))
    return pairs


def test_blend_weights_are_complements_in_double_precision():
    blends = _blend_weights([t for _, t in ALPHA_TEXTS])
    assert len(blends) == 20
    for c, w in blends:
        assert w == 1 - c, (c, w)
    assert (0.318108, 0.6818919999999999) in blends


@pytest.mark.parametrize(
    'number, literal',
    [
        (1, 2.0),
        (27, 2.0),
        (30, 1.0),
        (41, 0.5),
        (49, -0.1),
        (51, -0.05),
        (100, 1.5),
        (101, 0.001),
    ],
)
def test_float_literals_stay_floats(zintar, number, literal):
    tree = zintar.ALPHA_(number)
    found = [
        c for node in walk(tree) for c in vars(node).values() if type(c) is float and c == literal
    ]
    found += [
        c
        for node in walk(tree)
        if isinstance(node, CombinedFactor)
        for c in node.args
        if type(c) is float and c == literal
    ]
    assert found


def test_if_branches_that_are_numbers_are_ints(zintar):
    for n in (7, 21, 23, 27, 46, 49, 51):
        for node in walk(zintar.ALPHA_(n)):
            if isinstance(node, CombinedFactor) and node._name == 'IF':
                for branch in node.args[1:]:
                    if not isinstance(branch, AbstractFactor):
                        assert type(branch) is int and branch in (-1, 0, 1), (n, branch)
    cond = zintar.alpha049.args[0]
    assert cond.args[1] == -0.1 and type(cond.args[1]) is float


def test_import_builds_each_alpha_once(zintar):
    again = import_zintar()
    assert again is zintar
    assert again.alpha001 is zintar.ALPHA_(1)


@pytest.mark.parametrize(
    'got, want',
    [
        ('(-1 * CLOSE)', '(CLOSE * -1)'),
        ('(CLOSE / 2)', '(CLOSE / 2.0)'),
        ('((CLOSE + OPEN) + HIGH)', '(CLOSE + (OPEN + HIGH))'),
        ('SUM(CLOSE, 5)', 'SUM(CLOSE, 6)'),
        ('(RANK(CLOSE) + RANK(CLOSE))', 'SHARED'),
    ],
)
def test_tree_comparison_tells_trees_apart(zintar, reference_ns, got, want):
    if want == 'SHARED':
        r = reference_ns['RANK'](zintar.CLOSE)
        want_tree = r + r
    else:
        want_tree = reference(want, reference_ns)
    with pytest.raises(AssertionError):
        assert_same_tree(zintar._read(got), want_tree, [])
    assert_same_tree(
        zintar._read(got),
        reference(got, reference_ns) if want != 'SHARED' else zintar._read(got),
        [],
    )
