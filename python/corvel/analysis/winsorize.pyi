"""截面因子值的去极值（缩尾）处理。"""

from collections.abc import Callable
from typing import Any

import pandas as pd

WINSORIZE_METHODS: dict[str, Callable[[pd.Series], pd.Series]]
"""方法名到单截面函数：'std'、'percentile'、'mad'、'none'（原样返回）。"""

BATCH_WINSORIZE_METHODS: dict[str, Callable[[pd.DataFrame], pd.DataFrame]]
"""方法名到整表函数：'mad'。"""

def winsorize_std(series: pd.Series, n: float = 3) -> pd.Series:
    """标准差法：截断到 [均值 - n * 样本标准差, 均值 + n * 样本标准差]。"""

def winsorize_percentile(series: pd.Series, left: float = 0.025, right: float = 0.975) -> pd.Series:
    """分位数法：截断到 left 与 right 分位数（线性插值）之间。"""

def winsorize_mad(series: pd.Series, n: float = 4.449) -> pd.Series:
    """MAD 法：截断到 [中位数 - n * MAD, 中位数 + n * MAD]，MAD 不乘一致性系数。"""

def batch_winsorize_mad(df: pd.DataFrame, n: float = 4.449) -> pd.DataFrame:
    """对日期 x 股票的因子表逐行做 MAD 去极值，返回新的表。"""

def winsorize(series: pd.Series, how: Any) -> pd.Series:
    """按 WINSORIZE_METHODS 中的方法名去极值；未知方法名引发 InvalidArgument。"""
