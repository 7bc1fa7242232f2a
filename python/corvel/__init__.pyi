"""corvel: factor research for equities.

The package root exports the element-wise operators, the leaves, FIX and the
time-series and cross-sectional operators of its modules (made at import time,
so this stub names each with its own signature), and execute_factor (reached
lazily). The catalogues Pricing and Fundamentals are exported too, reached
through the package's __getattr__ (help(corvel.leaf) lists their fields).
"""

from corvel.engine_v2.fennox import execute_factor as execute_factor
from corvel.fix import (
    FIX as FIX,
)
from corvel.leaf import Factor as Factor
from corvel.leaf import Fundamentals as Fundamentals
from corvel.leaf import Pricing as Pricing
from corvel.ombrix import BOTTOM as BOTTOM
from corvel.ombrix import CS_FILLNA as CS_FILLNA
from corvel.ombrix import CS_REGRESSION_RESIDUAL as CS_REGRESSION_RESIDUAL
from corvel.ombrix import CS_ZSCORE as CS_ZSCORE
from corvel.ombrix import DEMEAN as DEMEAN
from corvel.ombrix import INDUSTRY_NEUTRALIZE as INDUSTRY_NEUTRALIZE
from corvel.ombrix import QUANTILE as QUANTILE
from corvel.ombrix import RANK as RANK
from corvel.ombrix import SCALE as SCALE
from corvel.ombrix import SYMMETRIC_ORTH as SYMMETRIC_ORTH
from corvel.ombrix import TOP as TOP
from corvel.operators import ABS as ABS
from corvel.operators import AS_FLOAT as AS_FLOAT
from corvel.operators import DELAY as DELAY
from corvel.operators import DELTA as DELTA
from corvel.operators import IF as IF
from corvel.operators import LOG as LOG
from corvel.operators import MAX as MAX
from corvel.operators import MIN as MIN
from corvel.operators import REF as REF
from corvel.operators import SIGN as SIGN
from corvel.operators import SIGNEDPOWER as SIGNEDPOWER
from corvel.rolling import AVEDEV as AVEDEV
from corvel.rolling import CORR as CORR
from corvel.rolling import CORRELATION as CORRELATION
from corvel.rolling import COUNT as COUNT
from corvel.rolling import COV as COV
from corvel.rolling import COVARIANCE as COVARIANCE
from corvel.rolling import DECAY_LINEAR as DECAY_LINEAR
from corvel.rolling import EMA as EMA
from corvel.rolling import EVERY as EVERY
from corvel.rolling import HHV as HHV
from corvel.rolling import LLV as LLV
from corvel.rolling import MA as MA
from corvel.rolling import PRODUCT as PRODUCT
from corvel.rolling import SLOPE as SLOPE
from corvel.rolling import SMA as SMA
from corvel.rolling import STD as STD
from corvel.rolling import STDDEV as STDDEV
from corvel.rolling import SUM as SUM
from corvel.rolling import TS_ARGMAX as TS_ARGMAX
from corvel.rolling import TS_ARGMIN as TS_ARGMIN
from corvel.rolling import TS_KURT as TS_KURT
from corvel.rolling import TS_MAX as TS_MAX
from corvel.rolling import TS_MIN as TS_MIN
from corvel.rolling import TS_RANK as TS_RANK
from corvel.rolling import TS_REGRESSION as TS_REGRESSION
from corvel.rolling import TS_SKEW as TS_SKEW
from corvel.rolling import TS_ZSCORE as TS_ZSCORE
from corvel.rolling import VAR as VAR
from corvel.rolling import WMA as WMA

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
    'Pricing',
    'Fundamentals',
    'Factor',
    'FIX',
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
    'RANK',
    'SCALE',
    'DEMEAN',
    'CS_ZSCORE',
    'QUANTILE',
    'TOP',
    'BOTTOM',
    'INDUSTRY_NEUTRALIZE',
    'CS_REGRESSION_RESIDUAL',
    'CS_FILLNA',
    'SYMMETRIC_ORTH',
]
