"""Element-wise kernels of the factor arithmetic and the package-root operators.

Each kernel takes the per-instrument values of its operands (1-D numpy arrays of
equal length, or plain numbers) and returns a new array.  Floating-point
warnings (division by zero, log of a negative number, ...) are silenced: the
IEEE results (inf, NaN) are the values.

``NATIVE_NAMES`` maps each kernel to a stable operation name; the execution
engine runs these operations in C++ and must give the same values.
"""

import numpy as np

__all__ = []


def _quiet(func):
    def kernel(*args):
        with np.errstate(all='ignore'):
            return func(*args)

    kernel.__name__ = func.__name__
    kernel.__qualname__ = func.__name__
    kernel.__doc__ = func.__doc__
    return kernel


@_quiet
def add(a, b):
    return np.add(a, b)


@_quiet
def sub(a, b):
    return np.subtract(a, b)


@_quiet
def mul(a, b):
    return np.multiply(a, b)


@_quiet
def div(a, b):
    return np.true_divide(a, b)


@_quiet
def power(a, b):
    return np.power(np.asarray(a, dtype=float), b)


@_quiet
def lt(a, b):
    return np.less(a, b)


@_quiet
def le(a, b):
    return np.less_equal(a, b)


@_quiet
def gt(a, b):
    return np.greater(a, b)


@_quiet
def ge(a, b):
    return np.greater_equal(a, b)


@_quiet
def eq(a, b):
    return np.equal(a, b)


@_quiet
def ne(a, b):
    return np.not_equal(a, b)


@_quiet
def logical_or(a, b):
    return np.logical_or(a, b)


@_quiet
def logical_and(a, b):
    return np.logical_and(a, b)


@_quiet
def logical_not(a):
    return np.logical_not(a)


@_quiet
def neg(a):
    return np.negative(a)


@_quiet
def absolute(a):
    return np.absolute(a)


@_quiet
def sign(a):
    return np.sign(a)


@_quiet
def log(a):
    return np.log(np.asarray(a, dtype=float))


@_quiet
def minimum(a, b):
    return np.minimum(a, b)


@_quiet
def maximum(a, b):
    return np.maximum(a, b)


@_quiet
def where(cond, a, b):
    """``a`` where ``cond`` is true (NaN counts as true), else ``b``."""
    return np.where(np.asarray(cond) != 0, a, b)


@_quiet
def signedpower(a, e):
    a = np.asarray(a, dtype=float)
    return np.sign(a) * np.power(np.absolute(a), e)


@_quiet
def as_float(a):
    return np.asarray(a, dtype=float).copy()


def delay(x, n):
    """The values ``n`` days earlier: drops the newest ``n`` values."""
    x = np.asarray(x)
    return x[: len(x) - n].copy()


def drop_first(x, n):
    """Drops the oldest ``n`` values."""
    x = np.asarray(x)
    return x[n:].copy()


NATIVE_NAMES = {
    add: 'add',
    sub: 'sub',
    mul: 'mul',
    div: 'div',
    power: 'power',
    lt: 'lt',
    le: 'le',
    gt: 'gt',
    ge: 'ge',
    eq: 'eq',
    ne: 'ne',
    logical_or: 'or',
    logical_and: 'and',
    logical_not: 'not',
    neg: 'neg',
    absolute: 'abs',
    sign: 'sign',
    log: 'log',
    minimum: 'min',
    maximum: 'max',
    where: 'where',
    signedpower: 'signedpower',
    as_float: 'as_float',
    delay: 'delay',
    drop_first: 'drop_first',
}

# numpy's own functions, as they may stand in user-built nodes.
NATIVE_NAMES.update(
    {
        np.add: 'add',
        np.subtract: 'sub',
        np.multiply: 'mul',
        np.true_divide: 'div',
        np.less: 'lt',
        np.less_equal: 'le',
        np.greater: 'gt',
        np.greater_equal: 'ge',
        np.equal: 'eq',
        np.not_equal: 'ne',
        np.logical_or: 'or',
        np.logical_and: 'and',
        np.logical_not: 'not',
        np.negative: 'neg',
        np.absolute: 'abs',
        np.sign: 'sign',
        np.minimum: 'min',
        np.maximum: 'max',
    }
)
