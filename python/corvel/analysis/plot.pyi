"""因子分析图表：每个作图函数新建并返回一张 bokeh 图（600 x 300，宽度随页面缩放）。"""

from collections.abc import Sequence
from typing import Any

import bokeh as bokeh
import numpy as np
import pandas as pd
from bokeh.models import BasicTicker as BasicTicker
from bokeh.models import ColumnDataSource as ColumnDataSource
from bokeh.models import DatetimeTickFormatter as DatetimeTickFormatter
from bokeh.models import HoverTool as HoverTool
from bokeh.models import LinearAxis as LinearAxis
from bokeh.models import LinearColorMapper as LinearColorMapper
from bokeh.models import PrintfTickFormatter as PrintfTickFormatter
from bokeh.models import Range1d as Range1d
from bokeh.models.annotations.geometry import Span as Span
from bokeh.models.annotations.legends import ColorBar as ColorBar
from bokeh.palettes import Category20_20 as Category20_20
from bokeh.palettes import Set1_5 as Set1_5
from bokeh.palettes import Spectral6 as Spectral6
from bokeh.plotting import figure as figure

import brisol as brisol

_Figure = Any

TOOLS: str
NAME_MAPPING: dict[str, str]
MARKET_CAP_LABELS: dict[str, str]
HEATMAP_COLORS: list[str]

def _figure_factory(version: str) -> Any:
    """按 bokeh 版本号选出新建图的函数（按版本比较）。"""

def _figure(*args: Any, **kwargs: Any) -> _Figure:
    """新建一张宽度随页面缩放的图；尺寸用 plot_width / plot_height 给出（默认 600 / 300）。"""

def _ensure_column(df: pd.DataFrame) -> pd.DataFrame:
    """分类型列索引换成普通列表（在副本上），行索引命名为 "index"。"""

def factor_distribute(factors: pd.DataFrame) -> _Figure:
    """因子分布箱形图：每个日期一个箱体，须线到 1.5 IQR，之外的值画成散点。"""

def factor_correlation(corr: Sequence[float] | pd.Series | np.ndarray) -> _Figure:
    """因子自相关性柱状图（纵轴 0 到 1.1）。"""

def factor_industry_distribute(distribute: pd.DataFrame, title: str) -> _Figure:
    """各行业因子均值柱状图；属性 industry 指明行业分类（默认申万）。"""

def factor_market_cap_distribute(distribute: pd.DataFrame, title: str) -> _Figure:
    """各市值分组（至多五组）的因子值折线图。"""

def ic_series(series: pd.Series, title: str = 'IC 变化图', rolling: int | None = 12) -> _Figure:
    """IC 时序柱状图，rolling 为真时叠加滚动均值线。"""

def ic_heatmap(series: pd.Series) -> _Figure:
    """IC 月度热度图，色条按百分比标注。"""

def ic_histogram(series: pd.Series) -> _Figure:
    """IC 频率分布图，叠加正态密度曲线并标出均值。"""

def ic_industry_distribute(distribute: pd.Series, title: str) -> _Figure:
    """行业 IC 柱状图；属性 industry 指明所用行业分类（默认申万）。"""

def ic_decay(decay: pd.Series, title: str = 'IC衰减率') -> _Figure:
    """IC 衰减柱状图，滞后 0 期画在 1 处。"""

def quantile_factor_returns(
    cumulative_returns: pd.DataFrame,
    benchmark: pd.Series | None = None,
    title: str = '分组累积收益分析',
) -> _Figure:
    """分组累积收益图（行标签 q1, q2, ...），可加基准线；行标签在传入的表上换成文本。"""

def top_bottom_spread_returns(returns: pd.DataFrame) -> _Figure:
    """第一组减最后一组的收益（柱，左轴）及其复利累积（线，右轴）。"""

def quantile_turnover(turnover: pd.DataFrame, title: str = '分组换手率') -> _Figure:
    """分组换手率图；行标签在传入的表上换成文本。"""
