"""Element-wise operators exported by the package root.

``DELTA``, ``DELAY`` and ``REF`` take a factor and an integer look-back;
``MIN``/``MAX`` take two factors or a factor and a number; ``IF`` takes a
condition and two branches, each a factor or a number.
"""

import numbers

from . import _ewkernels as _k
from .interface import (
    AbstractFactor,
    BinaryCombinedFactor,
    CombinedFactor,
    DelayedFactor,
    UnaryCombinedFactor,
    _look_back_days,
)

__all__ = [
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
]


def _require_factor(name, value):
    if not isinstance(value, AbstractFactor):
        raise TypeError('{}: expected a factor, got {!r}'.format(name, value))


def _require_operand(name, value):
    if not isinstance(value, (AbstractFactor, numbers.Real)):
        raise TypeError('{}: expected a factor or a number, got {!r}'.format(name, value))


def DELAY(factor, n):
    """滞后 n 个交易日的因子值。

    Parameters
    ----------
    factor : corvel.interface.AbstractFactor
    n : int，非负整数

    Returns
    -------
    corvel.interface.DelayedFactor
    """
    _require_factor('DELAY', factor)
    return DelayedFactor(factor, n, name='DELAY')


def REF(factor, n):
    """引用 n 个交易日前的因子值，同 DELAY。"""
    _require_factor('REF', factor)
    return DelayedFactor(factor, n, name='REF')


def DELTA(factor, n):
    """因子值与 n 个交易日前的差：factor - DELAY(factor, n)。"""
    _require_factor('DELTA', factor)
    return factor - DelayedFactor(factor, _look_back_days('DELTA', n), name='DELAY')


def IF(condition, a, b):
    """条件选择：condition 为真取 a，否则取 b（a、b 可为因子或数值）。"""
    _require_factor('IF', condition)
    _require_operand('IF', a)
    _require_operand('IF', b)
    return CombinedFactor(_k.where, condition, a, b, name='IF')


def SIGN(factor):
    """符号函数：正数为 1，负数为 -1，零为 0。"""
    _require_factor('SIGN', factor)
    return UnaryCombinedFactor(_k.sign, factor, name='SIGN')


def ABS(factor):
    """绝对值。"""
    _require_factor('ABS', factor)
    return UnaryCombinedFactor(_k.absolute, factor, name='ABS')


def LOG(factor):
    """自然对数。"""
    _require_factor('LOG', factor)
    return UnaryCombinedFactor(_k.log, factor, name='LOG')


def MIN(a, b):
    """逐元素取较小值（两个因子，或一个因子与一个数值）。"""
    _require_operand('MIN', a)
    _require_operand('MIN', b)
    return BinaryCombinedFactor(_k.minimum, a, b, name='MIN')


def MAX(a, b):
    """逐元素取较大值（两个因子，或一个因子与一个数值）。"""
    _require_operand('MAX', a)
    _require_operand('MAX', b)
    return BinaryCombinedFactor(_k.maximum, a, b, name='MAX')


def SIGNEDPOWER(factor, e):
    """带符号的幂：sign(x) * |x| ** e，e 为数值或因子。"""
    _require_factor('SIGNEDPOWER', factor)
    _require_operand('SIGNEDPOWER', e)
    return BinaryCombinedFactor(_k.signedpower, factor, e, name='SIGNEDPOWER')


def AS_FLOAT(factor):
    """把布尔或整数因子转换为浮点因子（真为 1.0，假为 0.0）。"""
    _require_factor('AS_FLOAT', factor)
    return UnaryCombinedFactor(_k.as_float, factor, name='AS_FLOAT')
