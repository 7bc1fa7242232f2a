"""Element-wise operators exported by the package root (types; the help texts
are those of operators.py)."""

from corvel.interface import (
    AbstractFactor,
    BinaryCombinedFactor,
    CombinedFactor,
    DelayedFactor,
    UnaryCombinedFactor,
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

_Operand = AbstractFactor | float

def DELAY(factor: AbstractFactor, n: int) -> DelayedFactor: ...
def REF(factor: AbstractFactor, n: int) -> DelayedFactor: ...
def DELTA(factor: AbstractFactor, n: int) -> BinaryCombinedFactor: ...
def IF(condition: AbstractFactor, a: _Operand, b: _Operand) -> CombinedFactor: ...
def SIGN(factor: AbstractFactor) -> UnaryCombinedFactor: ...
def ABS(factor: AbstractFactor) -> UnaryCombinedFactor: ...
def LOG(factor: AbstractFactor) -> UnaryCombinedFactor: ...
def MIN(a: _Operand, b: _Operand) -> BinaryCombinedFactor: ...
def MAX(a: _Operand, b: _Operand) -> BinaryCombinedFactor: ...
def SIGNEDPOWER(factor: AbstractFactor, e: _Operand) -> BinaryCombinedFactor: ...
def AS_FLOAT(factor: AbstractFactor) -> UnaryCombinedFactor: ...
