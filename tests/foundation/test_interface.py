import numpy as np
import pytest

import corvel
from corvel import ABS, AS_FLOAT, DELAY, DELTA, IF, LOG, MAX, MIN, REF, SIGN, SIGNEDPOWER
from corvel.interface import AbstractFactor, BinaryCombinedFactor, LeafFactor, ShiftedFactor
from corvel.leaf import Factor
from corvel.utils import rolling_window

CLOSE, OPEN = Factor('close'), Factor('open')


def evaluate(expr, data):
    """A reference evaluator of expressions over per-instrument series."""
    if isinstance(expr, (int, float, np.number)):
        return expr
    if isinstance(expr, LeafFactor):
        return np.asarray(data[expr.name])
    func, args = expr
    return func(*[evaluate(a, data) for a in args])


def test_arithmetic_builds_nodes():
    x = (CLOSE - OPEN) / OPEN
    assert isinstance(x, BinaryCombinedFactor)
    assert x.shift == 0 and list(x.dependencies) == []
    assert repr(x) == "((Factor('close') - Factor('open')) / Factor('open'))"
    data = {'close': [10.0, 11.0], 'open': [8.0, 10.0]}
    np.testing.assert_allclose(evaluate(x.expr, data), [0.25, 0.1])


def test_comparison_with_delta_keeps_length_invariant():
    y = DELTA(CLOSE, 1) < 0
    assert y.shift == 1 and list(y.dependencies) == []
    data = {'close': [1.0, 3.0, 2.0, 2.5]}
    assert evaluate(y.expr, data).tolist() == [False, True, False]


def test_operands_with_different_shifts_align_on_newest_value():
    a = DELAY(CLOSE, 2)  # shift 2
    x = CLOSE + a  # CLOSE loses its two oldest values
    assert x.shift == 2
    data = {'close': [1.0, 2.0, 3.0, 4.0]}
    np.testing.assert_allclose(evaluate(x.expr, data), [3 + 1, 4 + 2])
    assert isinstance(x.args[0], ShiftedFactor)
    assert repr(x) == "(Factor('close') + DELAY(Factor('close'), 2))"


@pytest.mark.parametrize(
    'build, expected',
    [
        (lambda c: -1 * c, [-1.0, -4.0]),
        (lambda c: c * -1, [-1.0, -4.0]),
        (lambda c: 1 - c, [0.0, -3.0]),
        (lambda c: 1.0 - c, [0.0, -3.0]),
        (lambda c: 1 + c, [2.0, 5.0]),
        (lambda c: 1 / c, [1.0, 0.25]),
        (lambda c: c / 2, [0.5, 2.0]),
        (lambda c: c + 0.001, [1.001, 4.001]),
        (lambda c: c**2, [1.0, 16.0]),
        (lambda c: c**0.5, [1.0, 2.0]),
        (lambda c: c**c, [1.0, 256.0]),
        (lambda c: 0 < c - 2, [False, True]),
        (lambda c: 0.5 < c, [True, True]),
        (lambda c: (c + 0) == 1, [True, False]),
        (lambda c: (c < 2) | (c > 3), [True, True]),
        (lambda c: -c, [-1.0, -4.0]),
        (lambda c: IF(c < 2, c, -1), [1.0, -1.0]),
        (lambda c: IF(c < 2, 1, 0), [1, 0]),
        (lambda c: SIGN(c - 2), [-1.0, 1.0]),
        (lambda c: ABS(c - 2), [1.0, 2.0]),
        (lambda c: MIN(c, 2), [1.0, 2.0]),
        (lambda c: MAX(c, c * 2), [2.0, 8.0]),
        (lambda c: LOG(c), [0.0, np.log(4.0)]),
        (lambda c: SIGNEDPOWER(c - 2, 2.0), [-1.0, 4.0]),
        (lambda c: SIGNEDPOWER(c, c), [1.0, 256.0]),
        (lambda c: AS_FLOAT(c > 2), [0.0, 1.0]),
        (lambda c: corvel.RANK(c < 2) if hasattr(corvel, 'RANK') else AS_FLOAT(c < 2), None),
    ],
)
def test_operand_forms(build, expected):
    node = build(CLOSE)
    assert isinstance(node, AbstractFactor)
    if expected is None:
        return
    out = evaluate(node.expr, {'close': [1.0, 4.0]})
    np.testing.assert_allclose(np.asarray(out, dtype=float), np.asarray(expected, dtype=float))


def test_ref_and_delay_look_back():
    data = {'close': [1.0, 2.0, 4.0, 7.0]}
    assert REF(CLOSE, 1).shift == 1 and repr(REF(CLOSE, 1)) == "REF(Factor('close'), 1)"
    np.testing.assert_allclose(evaluate(DELAY(CLOSE, 1).expr, data), [1.0, 2.0, 4.0])
    np.testing.assert_allclose(evaluate(DELTA(CLOSE, 2).expr, data), [3.0, 5.0])
    returns = (CLOSE - REF(CLOSE, 1)) / REF(CLOSE, 1)
    np.testing.assert_allclose(evaluate(returns.expr, data), [1.0, 1.0, 0.75])


@pytest.mark.parametrize(
    'call, name',
    [
        (lambda: DELAY(CLOSE, -1), 'DELAY'),
        (lambda: DELAY(CLOSE, 1.5), 'DELAY'),
        (lambda: DELTA(CLOSE, True), 'DELTA'),
        (lambda: DELTA(CLOSE, -2), 'DELTA'),
        (lambda: REF(CLOSE, -1), 'REF'),
    ],
)
def test_bad_look_back_is_refused(call, name):
    with pytest.raises(ValueError, match='^{}: '.format(name)):
        call()


@pytest.mark.parametrize(
    'call',
    [
        lambda: DELTA(3, 1),
        lambda: SIGN('x'),
        lambda: MIN(CLOSE, 'a'),
        lambda: IF(CLOSE < 1, 'a', 1),
    ],
)
def test_bad_operands_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_unsupported_operand_types_fall_back_to_python():
    with pytest.raises(TypeError):
        CLOSE + 'abc'
    with pytest.raises(TypeError):
        CLOSE + [1, 2]


def test_nodes_hash_by_identity_and_work_as_keys():
    a, b = CLOSE + 1, CLOSE + 1
    assert hash(a) == object.__hash__(a)
    d = {a: 1, b: 2}
    assert d[a] == 1 and d[b] == 2


def test_comparison_node_truth_is_refused():
    with pytest.raises(TypeError):
        bool(CLOSE + 1 == 2)
    assert bool(CLOSE + 1)


def test_leaf_on_left_of_eq_is_plain_bool_but_node_on_left_builds():
    assert (CLOSE == OPEN) is False
    assert isinstance((CLOSE + 0) == CLOSE, AbstractFactor)


def test_leaf_not_equal_builds_a_comparison_node():
    node = Factor('volume') != 0
    assert isinstance(node, AbstractFactor)
    assert evaluate(node.expr, {'volume': [0.0, 5.0]}).tolist() == [False, True]
    with pytest.raises(TypeError):
        bool(CLOSE != OPEN)


@pytest.mark.parametrize(
    'build',
    [
        lambda: CLOSE * (CLOSE == 0),
        lambda: (CLOSE == 0) + CLOSE,
        lambda: CLOSE - True,
    ],
)
def test_boolean_operands_are_refused(build):
    with pytest.raises(TypeError, match='plain boolean'):
        build()


def test_rolling_window_matrix():
    x = np.arange(5.0)
    r = rolling_window(x, 3)
    assert r.shape == (3, 3) and r[0].tolist() == [0, 1, 2] and r[-1].tolist() == [2, 3, 4]
    assert rolling_window(x, 6).shape == (0, 6)
    for bad in (0, -1, 2.5, True):
        with pytest.raises(ValueError):
            rolling_window(x, bad)


def test_package_root_exports():
    for name in [
        'DELTA',
        'DELAY',
        'REF',
        'IF',
        'SIGN',
        'ABS',
        'MIN',
        'MAX',
        'LOG',
        'SIGNEDPOWER',
        'AS_FLOAT',
        'Factor',
        'Pricing',
        'Fundamentals',
        'FIX',
    ]:
        assert name in corvel.__all__


@pytest.mark.parametrize('missing', ['corvel.rolling', 'corvel.ombrix'])
def test_package_import_names_a_module_missing_from_the_build(missing):
    # A build without one of the operator modules fails at import, naming it.
    import os
    import subprocess
    import sys

    code = (
        'import importlib.abc, sys\n'
        'class Missing(importlib.abc.MetaPathFinder):\n'
        '    def find_spec(self, name, path, target=None):\n'
        f'        if name == {missing!r}:\n'
        "            raise ModuleNotFoundError(f'No module named {name!r}', name=name)\n"
        'sys.meta_path.insert(0, Missing())\n'
        'import corvel\n'
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=env)
    assert out.returncode != 0
    assert f'ImportError: {missing} is missing from this build' in out.stderr
