"""Factor base classes.

Every factor node follows one protocol, made of three read-only properties:

``shift``
    how many extra leading trading days the node consumes (0 for a leaf);
``expr``
    how to compute it: for a leaf (and the other nodes the execution context
    serves) the node itself, otherwise a pair ``(kernel, args)`` whose ``args``
    are expressions, numbers and window lengths;
``dependencies``
    the nodes that must be computed frame-wise before the tree (cross-sectional
    and fixed nodes).

Length invariant: for an instrument with ``k`` traded days, a node of shift
``s`` yields ``k - s`` values, those of its last ``k - s`` traded days.

Arithmetic and comparison operators on factors build element-wise nodes that
keep the invariant: the operands are aligned on their newest value by dropping
the oldest values of the operand with the smaller shift.
"""

import numbers
from abc import ABCMeta, abstractmethod
from itertools import chain

from . import _ewkernels as _k

__all__ = [
    'AbstractFactor',
    'LeafFactor',
    'ShiftedFactor',
    'CombinedFactor',
    'UnaryCombinedFactor',
    'BinaryCombinedFactor',
    'DelayedFactor',
    'AbstractUserDefinedLeafFactor',
]


def _is_operand(value):
    return isinstance(value, (AbstractFactor, numbers.Real))


_BINARY_SYMBOLS = {
    _k.add: '+',
    _k.sub: '-',
    _k.mul: '*',
    _k.div: '/',
    _k.power: '**',
    _k.lt: '<',
    _k.le: '<=',
    _k.gt: '>',
    _k.ge: '>=',
    _k.eq: '==',
    _k.ne: '!=',
    _k.logical_or: '|',
    _k.logical_and: '&',
}
_COMPARISONS = {
    _k.lt,
    _k.le,
    _k.gt,
    _k.ge,
    _k.eq,
    _k.ne,
    _k.logical_or,
    _k.logical_and,
    _k.logical_not,
}


def _binary(func, a, b):
    if not (_is_operand(a) and _is_operand(b)):
        return NotImplemented
    for operand in (a, b):
        if isinstance(operand, bool):
            # Almost always a leaf compared with ``==``, which answers with a
            # plain boolean: the factor would silently lose the comparison.
            raise TypeError(
                'a factor cannot be combined with the boolean {!r}; comparing a leaf '
                'factor with == gives a plain boolean, compare a computed factor '
                "(for example (Factor('volume') + 0) == 0) to build a comparison "
                'node'.format(operand)
            )
    return BinaryCombinedFactor(func, a, b)


class AbstractFactor(metaclass=ABCMeta):
    """因子表达式树节点的抽象基类。"""

    # Nodes hash by identity: they are dictionary keys in the engine even
    # though ``==`` builds a comparison node.
    __hash__ = object.__hash__

    @property
    def shift(self):
        raise NotImplementedError

    @property
    def expr(self):
        raise NotImplementedError

    @property
    def dependencies(self):
        raise NotImplementedError

    # arithmetic
    def __add__(self, other):
        return _binary(_k.add, self, other)

    def __radd__(self, other):
        return _binary(_k.add, other, self)

    def __sub__(self, other):
        return _binary(_k.sub, self, other)

    def __rsub__(self, other):
        return _binary(_k.sub, other, self)

    def __mul__(self, other):
        return _binary(_k.mul, self, other)

    def __rmul__(self, other):
        return _binary(_k.mul, other, self)

    def __truediv__(self, other):
        return _binary(_k.div, self, other)

    def __rtruediv__(self, other):
        return _binary(_k.div, other, self)

    def __pow__(self, other):
        return _binary(_k.power, self, other)

    def __rpow__(self, other):
        return _binary(_k.power, other, self)

    def __neg__(self):
        return UnaryCombinedFactor(_k.neg, self)

    def __abs__(self):
        return UnaryCombinedFactor(_k.absolute, self)

    # comparisons
    def __lt__(self, other):
        return _binary(_k.lt, self, other)

    def __le__(self, other):
        return _binary(_k.le, self, other)

    def __gt__(self, other):
        return _binary(_k.gt, self, other)

    def __ge__(self, other):
        return _binary(_k.ge, self, other)

    def __eq__(self, other):
        return _binary(_k.eq, self, other)

    def __ne__(self, other):
        return _binary(_k.ne, self, other)

    # logical combinations of comparison nodes
    def __or__(self, other):
        return _binary(_k.logical_or, self, other)

    def __ror__(self, other):
        return _binary(_k.logical_or, other, self)

    def __and__(self, other):
        return _binary(_k.logical_and, self, other)

    def __rand__(self, other):
        return _binary(_k.logical_and, other, self)

    def __invert__(self):
        return UnaryCombinedFactor(_k.logical_not, self)


class LeafFactor(AbstractFactor):
    """叶子因子：直接由执行上下文提供数据的因子。"""

    @property
    def shift(self):
        return 0

    @property
    def expr(self):
        return self

    @property
    def dependencies(self):
        return ()


class AbstractUserDefinedLeafFactor(LeafFactor):
    """用户自定义叶子因子。

    子类实现 ``execute(order_book_ids, start_date, end_date, market)``，返回以日期为行、
    股票代码为列的 DataFrame（或 None 表示无数据）；执行引擎在工作线程中调用它。
    """

    @abstractmethod
    def execute(self, order_book_ids, start_date, end_date, market):
        raise NotImplementedError

    def __repr__(self):
        return '{}()'.format(type(self).__name__)


class ShiftedFactor(AbstractFactor):
    """The values of ``factor`` without their ``n`` oldest entries."""

    def __init__(self, factor, n):
        if not isinstance(factor, AbstractFactor):
            raise TypeError('ShiftedFactor wraps a factor, got {!r}'.format(factor))
        if isinstance(n, bool) or not isinstance(n, numbers.Integral) or n < 0:
            raise ValueError('shift must be a non-negative integer, got {!r}'.format(n))
        self._factor = factor
        self._n = int(n)

    @property
    def factor(self):
        return self._factor

    @property
    def shift(self):
        return self._factor.shift + self._n

    @property
    def expr(self):
        return (_k.drop_first, (self._factor.expr, self._n))

    @property
    def dependencies(self):
        return self._factor.dependencies

    def __repr__(self):
        return 'Shift({!r}, {})'.format(self._factor, self._n)


# The most trading days a node can look back: the engine counts them in 64 bits.
_MOST_LOOK_BACK_DAYS = 2**63 - 1


def _look_back_days(name, n):
    """``n`` as the int of a look-back of ``name`` (DELAY, REF, DELTA), or
    ValueError."""
    if isinstance(n, bool) or not isinstance(n, numbers.Integral) or n < 0:
        raise ValueError('{}: n must be a non-negative integer, got {!r}'.format(name, n))
    if n > _MOST_LOOK_BACK_DAYS:
        raise ValueError('{}: n must be at most {}, got {!r}'.format(name, _MOST_LOOK_BACK_DAYS, n))
    return int(n)


class DelayedFactor(AbstractFactor):
    """The values of ``factor`` ``n`` traded days earlier."""

    def __init__(self, factor, n, name='DELAY'):
        if not isinstance(factor, AbstractFactor):
            raise TypeError('{}: expected a factor, got {!r}'.format(name, factor))
        self._factor = factor
        self._n = _look_back_days(name, n)
        self._name = name

    @property
    def shift(self):
        return self._factor.shift + self._n

    @property
    def expr(self):
        return (_k.delay, (self._factor.expr, self._n))

    @property
    def dependencies(self):
        return self._factor.dependencies

    def __repr__(self):
        return '{}({!r}, {})'.format(self._name, self._factor, self._n)


class CombinedFactor(AbstractFactor):
    """Element-wise ``func`` of factors and numbers.

    Operands with a smaller shift are wrapped in ``ShiftedFactor`` so that all
    factor operands yield series of equal length ending on the same day.
    """

    def __init__(self, func, *args, name=None):
        for a in args:
            if not _is_operand(a):
                raise TypeError('factor operands must be factors or numbers, got {!r}'.format(a))
        factors = [a for a in args if isinstance(a, AbstractFactor)]
        if not factors:
            raise TypeError('an element-wise factor needs at least one factor operand')
        max_shift = max(f.shift for f in factors)
        self._func = func
        self._args = tuple(
            ShiftedFactor(a, max_shift - a.shift)
            if isinstance(a, AbstractFactor) and a.shift < max_shift
            else a
            for a in args
        )
        self._shift = max_shift
        self._name = name

    @property
    def func(self):
        return self._func

    @property
    def args(self):
        return self._args

    @property
    def shift(self):
        return self._shift

    @property
    def expr(self):
        return (
            self._func,
            tuple(a.expr if isinstance(a, AbstractFactor) else a for a in self._args),
        )

    @property
    def dependencies(self):
        return list(
            chain.from_iterable(a.dependencies for a in self._args if isinstance(a, AbstractFactor))
        )

    def __bool__(self):
        if self._func in _COMPARISONS:
            raise TypeError(
                'the truth value of a factor comparison is undefined; '
                'evaluate the factor to compare its values'
            )
        return True

    def __repr__(self):
        parts = [repr(_unshifted(a)) for a in self._args]
        symbol = _BINARY_SYMBOLS.get(self._func)
        if symbol is not None and len(parts) == 2 and self._name is None:
            return '({} {} {})'.format(parts[0], symbol, parts[1])
        name = self._name or getattr(self._func, '__name__', repr(self._func))
        return '{}({})'.format(name, ', '.join(parts))


def _unshifted(arg):
    # The alignment wrappers are an evaluation detail; show the operand as written.
    if type(arg) is ShiftedFactor:
        return arg.factor
    return arg


class UnaryCombinedFactor(CombinedFactor):
    """Element-wise ``func`` of one factor."""

    def __init__(self, func, factor, name=None):
        super().__init__(func, factor, name=name)

    def __repr__(self):
        if self._func is _k.neg and self._name is None:
            return '(-{!r})'.format(self._args[0])
        return super().__repr__()


class BinaryCombinedFactor(CombinedFactor):
    """Element-wise ``func(a, b)`` of two operands, at least one a factor."""

    def __init__(self, func, a, b, name=None):
        super().__init__(func, a, b, name=name)
