"""因子分析结果：保存分析步骤的结果表，汇总统计，并用 show() 作图。"""

from typing import Any

import pandas as pd
from bokeh.io import output_file as output_file
from bokeh.io import output_notebook as output_notebook
from scipy import stats as stats

from corvel.analysis.plot import *  # noqa: F403  (the builders, constants, np, pd, bokeh)

__all__ = ['FactorReturnMerovin', 'ICMerovin', 'QuantileReturnMerovin', 'QuantileStyleMerovin']

USE_JUPYTER_NOTEBOOK: bool

def _in_notebook() -> bool:
    """是否运行在 Jupyter 笔记本内核中。"""

class ColorGenerator:
    """颜色生成器"""

    idx: int
    def __init__(self) -> None: ...
    def nxt_color(self) -> str:
        """Category20_20 的下一种颜色；用完 20 种后从头循环。"""

class BaseResult:
    fig_name: str
    def _set_fig_name(self, name: Any) -> None:
        """设置图像名称，初始化时进行设置，名称为管线步骤名称"""
    @staticmethod
    def new_figure(**kwargs: Any) -> Any:
        """生成统一figure"""
    def _figs(self, *args: Any, **kwargs: Any) -> list[Any] | None:
        """由子类继承，生成需要渲染展示的图像列表"""
    def show(self, *args: Any, **kwargs: Any) -> None:
        """图像展示"""

class ICMerovin(BaseResult):
    """IC检验结果"""

    ic: pd.DataFrame
    ic_decay: pd.DataFrame | None
    ic_industry_distribute: pd.DataFrame | None
    def __init__(
        self,
        ic: pd.DataFrame,
        ic_p_value: pd.DataFrame,
        ic_decay: pd.DataFrame | None,
        ic_industry_distribute: pd.DataFrame | None,
        name: Any,
    ) -> None: ...
    def rolling(self, window: int = 12) -> pd.DataFrame:
        """rolling ic"""
    def summary(self) -> pd.DataFrame:
        """ic summary"""
    def _figs(self, rolling: int | None = None) -> list[Any]:
        """绘制结果"""

class QuantileReturnMerovin(BaseResult):
    """分组收益率检验结果"""

    quantile_turnover: pd.DataFrame | None
    quantile_returns: pd.DataFrame | None
    quantile_weighted_returns: pd.DataFrame | None
    quantile_detail: pd.DataFrame | None
    benchmark_return: pd.Series | None
    top_minus_bottom_returns: pd.DataFrame | None
    quantile_annualized_returns: pd.DataFrame | None
    quantile_excess_annualized_returns: pd.DataFrame | None
    def __init__(
        self,
        quantile_turnover: pd.DataFrame | None = None,
        quantile_returns: pd.DataFrame | None = None,
        quantile_weighted_returns: pd.DataFrame | None = None,
        quantile_detail: pd.DataFrame | None = None,
        benchmark_return: pd.Series | None = None,
        top_minus_bottom_returns: pd.DataFrame | None = None,
        quantile_annualized_returns: pd.DataFrame | None = None,
        quantile_excess_annulized_returns: pd.DataFrame | None = None,
        name: Any = None,
    ) -> None: ...
    def _fig_top_minus_bottom_returns(self) -> Any:
        """分组多空收益率图。"""
    def _figs(self) -> list[Any]:
        """绘制结果"""

class FactorReturnMerovin(BaseResult):
    """因子收益率检验结果"""

    factor_returns: pd.DataFrame | None
    def __init__(self, factor_returns: pd.DataFrame | None = None, name: Any = None) -> None: ...
    def max_drawdown(self) -> pd.Series:
        """计算最大回撤"""
    def std(self, ddof: int = 1) -> pd.Series:
        """波动率"""
    def _figs(self) -> list[Any]:
        """绘制因子检验收益率曲线"""

class QuantileStyleMerovin(BaseResult):
    """分组风险分析结果"""

    quantile_exposure: pd.DataFrame | None
    def __init__(self, quantile_exposure: pd.DataFrame | None = None, name: Any = None) -> None: ...
    def _figs(self) -> list[Any]:
        """绘制结果"""
