"""一次调用的因子检验：调仓日期网格、股票池筛选、逐日预处理与统计，以及结果的绘图和保存。"""

from collections.abc import Callable
from typing import Any, NamedTuple

import pandas as pd

USE_JUPYTER_NOTEBOOK: bool

def winsorize(series: pd.Series, how: str) -> pd.Series: ...
def neutralize(
    series: pd.Series, method: Any, industry_tag: pd.Series | None = None, data: Any = None
) -> pd.Series: ...

class FactorMerovin(NamedTuple):
    """factor_analysis 的结果。"""

    ic: pd.Series
    ic_rolling: pd.Series
    ic_summary: dict[str, float | int]
    ic_decay: pd.Series
    quantile_factor_returns: pd.DataFrame
    quantile_turnover: pd.DataFrame
    ic_industry_distribute: pd.Series
    benchmark_return: pd.Series | None
    total_return: pd.Series
    max_drawdown: float
    volatility: float
    def draw(result, mode: str = 'column', **kwargs: Any) -> None:
        """绘制因子检验结果（同 draw_merovin）。"""
    def show(result, mode: str = 'column', **kwargs: Any) -> None:
        """绘制因子检验结果（同 draw_merovin）。"""
    def save_figs(
        result,
        mode: str = 'split',
        to: str = 'factor_analysis',
        filetype: str = 'html',
        silent: bool = True,
        **kwargs: Any,
    ) -> None:
        """保存因子检验结果（同 save_analysis_figs）。"""

def draw_merovin(result: FactorMerovin, mode: str = 'column', **kwargs: Any) -> None:
    """绘制因子检验结果；mode 为 column（默认）、grid 或 split，kwargs 为 bokeh layout 参数。"""

def save_analysis_figs(
    result: FactorMerovin,
    mode: str = 'split',
    to: str = 'factor_analysis',
    filetype: str = 'html',
    silent: bool = True,
    **kwargs: Any,
) -> None:
    """保存因子检验结果为 HTML 文件；split 模式下写 <to>_ic.html 等五个文件，其余模式写 <to>.html。"""

def normalize(data: pd.Series) -> pd.Series:
    """截面标准化：(x - 均值) / 样本标准差；标准差为 0 时有值处为 0，缺失处仍缺失。"""

def ic_summary(ic: pd.Series, ic_p_value: pd.Series) -> dict[str, float | int]:
    """IC 序列的 12 项统计：mean, std, positive, negative, significance, sig_positive,
    sig_negative, t_stat, p_value, skew, kurtosis, ir。"""

def date2str(d: Any) -> Any:
    """日期转为 'YYYY-MM-DD'，其他参数原样返回。"""

def date2int(d: Any) -> Any:
    """日期转为整数 YYYYMMDD，其他参数原样返回。"""

def load_returns(
    data_source: Any, order_book_ids: list[str], start_date: Any, end_date: Any, interval: int
) -> pd.DataFrame:
    """每隔 interval 个交易日的区间收益，最后一行缺失。"""

def load_returns_v2(
    order_book_ids: str | list[str],
    start_date: Any,
    end_date: Any,
    index: pd.DatetimeIndex,
    shift: int = -1,
    data_source: Any = None,
) -> pd.DataFrame:
    """日期网格上的收益：默认每个日期对应到下一个网格日期的收益，最后一行为 0。"""

def _filter_inf_inplace(df: pd.DataFrame) -> None:
    """就地把正 / 负无穷替换为全表有限值的最大 / 最小值。"""

def get_ic_func(
    rank_ic: bool = False, ascending: bool = False
) -> Callable[[Any, Any], tuple[float, float]]:
    """生成逐日 IC 函数 wrapper(fs, rs) -> (ic, p_value)。"""

class ProgressBar:
    """进度对象：current 从 0 开始，end 为 1。"""

    current: float
    end: float
    def __init__(self) -> None: ...
    def more(self, value: float) -> None:
        """进度增加 value。"""
    def update_state(self, value: float) -> None:
        """进度设为 value。"""
    @property
    def progress(self) -> float:
        """当前进度。"""

def _parse_neutralization(how: Any) -> tuple[Any, list[str] | None]:
    """解析中性化参数，返回 (方法, 风格因子列表或 None)。"""

def adjust_index_by_frequency(
    index: pd.DatetimeIndex, interval: int = 1, frequency: str = 'D'
) -> pd.DatetimeIndex | None:
    """从交易日历中挑选调仓日期（D: 每隔 interval 天；W / M: 每周 / 每月第 interval 个交易日）。"""

def factor_analysis(
    full_factor_value: pd.DataFrame,
    data_source: Any,
    interval: int,
    frequency: str = 'D',
    universe: str | None = None,
    shift: int = 1,
    start_date: Any = None,
    end_date: Any = None,
    rank_ic: bool = True,
    quantile: int = 5,
    ascending: bool = True,
    winzorization: str = 'mad',
    normalization: bool = True,
    neutralization: str | tuple[str, list[str]] = 'none',
    include_st: bool = False,
    include_new: bool = False,
    update_class: Any = None,
    benchmark: str | None = None,
) -> FactorMerovin:
    """一次调用的因子检验，返回 FactorMerovin。"""
