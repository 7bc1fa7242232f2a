"""101 个公式化 Alpha 因子库（导入时构建全部因子树）。"""

from corvel.interface import AbstractFactor
from corvel.leaf import _Factor
from corvel.rolling import RollingWindowFactor

__all__ = ['ALPHA_', 'ALPHAS']

OPEN: _Factor
CLOSE: _Factor
LOW: _Factor
HIGH: _Factor
VOLUME: _Factor
RETURNS: AbstractFactor
CAP: _Factor
VWAP: AbstractFactor

def ADV(n: int) -> RollingWindowFactor:
    """n 日平均成交量 MA(VOLUME, n)；每次调用新建一个节点。"""

def ALPHA_(n: object) -> AbstractFactor | None:
    """编号为 n 的 Alpha（全局名 'alpha{:03}'.format(n)），没有时返回 None。"""

def ALPHAS() -> dict[str, AbstractFactor]:
    """新建字典：'WorldQuant_<全局名>' -> 名字含 "alpha" 的模块全局对象，按命名空间顺序。"""

alpha001: AbstractFactor
alpha002: AbstractFactor
alpha003: AbstractFactor
alpha004: AbstractFactor
alpha005: AbstractFactor
alpha006: AbstractFactor
alpha007: AbstractFactor
alpha008: AbstractFactor
alpha009: AbstractFactor
alpha010: AbstractFactor
alpha011: AbstractFactor
alpha012: AbstractFactor
alpha013: AbstractFactor
alpha014: AbstractFactor
alpha015: AbstractFactor
alpha016: AbstractFactor
alpha017: AbstractFactor
alpha018: AbstractFactor
alpha019: AbstractFactor
alpha020: AbstractFactor
alpha021: AbstractFactor
alpha022: AbstractFactor
alpha023: AbstractFactor
alpha024: AbstractFactor
alpha025: AbstractFactor
alpha026: AbstractFactor
alpha027: AbstractFactor
alpha028: AbstractFactor
alpha029: AbstractFactor
alpha030: AbstractFactor
alpha031: AbstractFactor
alpha032: AbstractFactor
alpha033: AbstractFactor
alpha034: AbstractFactor
alpha035: AbstractFactor
alpha036: AbstractFactor
alpha037: AbstractFactor
alpha038: AbstractFactor
alpha039: AbstractFactor
alpha040: AbstractFactor
alpha041: AbstractFactor
alpha042: AbstractFactor
alpha043: AbstractFactor
alpha044: AbstractFactor
alpha045: AbstractFactor
alpha046: AbstractFactor
alpha047: AbstractFactor
alpha048: AbstractFactor
alpha049: AbstractFactor
alpha050: AbstractFactor
alpha051: AbstractFactor
alpha052: AbstractFactor
alpha053: AbstractFactor
alpha054: AbstractFactor
alpha055: AbstractFactor
alpha056: AbstractFactor
alpha057: AbstractFactor
alpha058: AbstractFactor
alpha059: AbstractFactor
alpha060: AbstractFactor
alpha061: AbstractFactor
alpha062: AbstractFactor
alpha063: AbstractFactor
alpha064: AbstractFactor
alpha065: AbstractFactor
alpha066: AbstractFactor
alpha067: AbstractFactor
alpha068: AbstractFactor
alpha069: AbstractFactor
alpha070: AbstractFactor
alpha071: AbstractFactor
alpha072: AbstractFactor
alpha073: AbstractFactor
alpha074: AbstractFactor
alpha075: AbstractFactor
alpha076: AbstractFactor
alpha077: AbstractFactor
alpha078: AbstractFactor
alpha079: AbstractFactor
alpha080: AbstractFactor
alpha081: AbstractFactor
alpha082: AbstractFactor
alpha083: AbstractFactor
alpha084: AbstractFactor
alpha085: AbstractFactor
alpha086: AbstractFactor
alpha087: AbstractFactor
alpha088: AbstractFactor
alpha089: AbstractFactor
alpha090: AbstractFactor
alpha091: AbstractFactor
alpha092: AbstractFactor
alpha093: AbstractFactor
alpha094: AbstractFactor
alpha095: AbstractFactor
alpha096: AbstractFactor
alpha097: AbstractFactor
alpha098: AbstractFactor
alpha099: AbstractFactor
alpha100: AbstractFactor
alpha101: AbstractFactor

_FORMULAS: tuple[tuple[str, str], ...]

def _read(text: str) -> AbstractFactor:
    """由公式文本在本模块命名空间中构建因子树。"""
