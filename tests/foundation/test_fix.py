import pytest

import corvel.fix as fix
from corvel import DELTA
from corvel.fix import FIX, FixedFactor
from corvel.interface import AbstractFactor
from corvel.leaf import Factor

CLOSE = Factor('close')


def test_module_surface():
    assert fix.__all__ == ['FIX']
    assert FixedFactor.__bases__ == (AbstractFactor,)
    assert type(FixedFactor) is type(AbstractFactor)
    assert FixedFactor.__module__ == 'corvel.fix'
    own = [
        k
        for k in vars(FixedFactor)
        if k in ('__hash__', '__init__', '__repr__', 'shift', 'expr', 'dependencies')
    ]
    assert own == ['__hash__', '__init__', '__repr__', 'shift', 'expr', 'dependencies']
    assert '锁定' in FixedFactor.__doc__ and '锁定' in FIX.__doc__


def test_node_protocol():
    x = FIX(CLOSE, '000001.XSHE')
    assert repr(x) == "FIX(Factor('close'), 000001.XSHE)"
    assert x.factor is CLOSE and x.order_book_id == '000001.XSHE'
    assert x.expr is x
    deps = x.dependencies
    assert deps == [x] and deps is not x.dependencies
    assert x.shift == 0
    assert FIX(DELTA(CLOSE, 3), 'a').shift == 3
    with pytest.raises(AttributeError):
        x.shift = 5


def test_hash_by_identity():
    a, b = FIX(CLOSE, 'a'), FIX(CLOSE, 'a')
    assert a is not b and hash(a) == id(a) and hash(a) != hash(b)
    assert a in {a: 1} and b not in {a: 1}


@pytest.mark.parametrize(
    'make',
    [
        lambda: FIX(FIX(CLOSE, '000001.XSHE'), '000002.XSHE'),
        lambda: FIX(FIX(CLOSE, 'a') + 1, 'b'),
        lambda: FIX(DELTA(FIX(CLOSE, 'a'), 2), 'b'),
    ],
)
def test_refuses_double_pinning(make):
    with pytest.raises(ValueError) as info:
        make()
    msg = str(info.value)
    assert msg.startswith('FIX: factor ') and msg.endswith(' is already fixed')


def test_message_names_the_given_factor_not_the_inner_fixed_node():
    g = FIX(CLOSE, 'a') + 1
    with pytest.raises(
        ValueError, match=r"^FIX: factor \(FIX\(Factor\('close'\), a\) \+ 1\) is already fixed$"
    ):
        FIX(g, 'b')


def test_dependencies_walked_through_iteration_protocol():
    class Node(AbstractFactor):
        @property
        def dependencies(self):
            return iter([CLOSE, FIX(CLOSE, 'x')])

        def __repr__(self):
            return 'Node'

    with pytest.raises(ValueError, match='FIX: factor Node is already fixed'):
        FIX(Node(), 'b')


def test_direct_construction_does_not_check():
    inner = FixedFactor(CLOSE, 'a')
    outer = FixedFactor(inner, 'b')
    assert outer.factor is inner


def test_non_factor_raises_attribute_error():
    with pytest.raises(AttributeError):
        FIX(3, 'a')


def test_cross_sectional_node_over_fixed_node_can_be_pinned():
    ombrix = pytest.importorskip('corvel.ombrix')
    node = ombrix.RANK(FIX(CLOSE, 'a'))
    assert FIX(node, 'b').factor is node
