import pytest

from corvel import DELTA
from corvel.fix import FIX
from corvel.interface import AbstractUserDefinedLeafFactor
from corvel.leaf import Factor
from corvel.utils import get_fixed_order_book_ids, get_leaves, is_ombrix, use_virel

CLOSE, OPEN, VOL = Factor('close'), Factor('open'), Factor('volume')


class Custom(AbstractUserDefinedLeafFactor):
    def execute(self, order_book_ids, start_date, end_date, market):
        return None


def test_leaves_found_at_any_depth_once_each():
    tree = (CLOSE - OPEN) / OPEN + DELTA(FIX(VOL * 2, '000001.XSHE'), 1)
    assert get_leaves(tree) == [CLOSE, OPEN, VOL]
    assert get_leaves(CLOSE) == [CLOSE]


def test_user_defined_leaf_is_a_leaf():
    u = Custom()
    assert get_leaves(u + CLOSE) == [u, CLOSE]


def test_leaves_inside_cross_sectional_nodes():
    ombrix = pytest.importorskip('corvel.ombrix')
    tree = ombrix.RANK(CLOSE / OPEN) + VOL
    assert set(get_leaves(tree)) == {CLOSE, OPEN, VOL}
    assert is_ombrix(ombrix.RANK(CLOSE)) and not is_ombrix(CLOSE)


def test_fixed_ids_exclude_requested_and_duplicates():
    tree = FIX(CLOSE, 'A') + FIX(OPEN, 'B') + FIX(VOL, 'A') + FIX(VOL, 'C')
    assert get_fixed_order_book_ids(tree, ['C', 'D']) == ['A', 'B']
    assert get_fixed_order_book_ids(CLOSE, ['C']) == []


def test_use_virel_only_for_dynamic_average_kernels():
    assert not use_virel(DELTA(CLOSE, 5))

    def smooth(x, n):
        return x

    smooth.use_virel = True
    from corvel.interface import AbstractFactor

    class Node(AbstractFactor):
        shift = 0
        dependencies = ()

        @property
        def expr(self):
            return (smooth, (CLOSE, 3))

    assert use_virel(Node() + 1)
