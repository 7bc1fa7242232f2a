"""The factor-testing pipeline.

``FactorSorvane`` runs preprocessing steps (each returns a new factor frame:
``Winzorization``, ``Normalization``, ``Neutralization``) and then analysis
steps (each returns a result object of ``corvel.analysis.merovin``:
``ICAnalysis``, ``QuantileReturnAnalysis``, ``QuantileStyleAnalysis``,
``FactorReturnAnalysis``) on a dates x instruments factor frame.  Every part
reads the module's globals (``brisol``, the winsorising tables, ``_lib``, the
result classes) at call time.
"""

import datetime as datetime
import warnings as warnings
from collections import ChainMap as ChainMap
from collections import defaultdict as defaultdict
from collections.abc import Callable, Hashable, Iterable, Sequence
from types import ModuleType
from typing import Any, Literal, overload

import numpy as np
import pandas as pd

from corvel.analysis.merovin import FactorReturnMerovin as FactorReturnMerovin
from corvel.analysis.merovin import ICMerovin as ICMerovin
from corvel.analysis.merovin import QuantileReturnMerovin as QuantileReturnMerovin
from corvel.analysis.merovin import QuantileStyleMerovin as QuantileStyleMerovin

stats: ModuleType
brisol: ModuleType
_lib: ModuleType
ttl_cache: Callable[[float], Callable[..., Any]]
WINSORIZE_METHODS: dict[str, Callable[[pd.Series], pd.Series]]
BATCH_WINSORIZE_METHODS: dict[str, Callable[[pd.DataFrame], pd.DataFrame]]

__all__ = [
    'FactorReturnAnalysis',
    'FactorSorvane',
    'ICAnalysis',
    'Neutralization',
    'Normalization',
    'QuantileReturnAnalysis',
    'QuantileStyleAnalysis',
    'Winzorization',
]

VALID_INDUSTRY_SOURCE: tuple[str, str, str]
VALID_WINSORIZE_METHODS: set[str]
# Above this many bytes a Neutralization step builds its design cube block by
# block of dates instead of keeping it whole.
_CUBE_MEMORY_LIMIT: int

_Periods = int | list[int] | tuple[int, ...]
# What an analysis step returns, by step: ICAnalysis an ICMerovin,
# QuantileReturnAnalysis a QuantileReturnMerovin, QuantileStyleAnalysis a
# QuantileStyleMerovin, FactorReturnAnalysis a FactorReturnMerovin.
_StepResult = ICMerovin | QuantileReturnMerovin | QuantileStyleMerovin | FactorReturnMerovin

def _get_return_fields(columns: Iterable[str]) -> list[str]:
    """The labels that start with 'P_', in order."""

def _validate_data_frame(df: Any, name: str) -> None:
    """ValueError unless df is a non-empty DataFrame with a DatetimeIndex."""

def get_all_industry_data(source: str = 'citics_2019', market: str = 'cn') -> pd.DataFrame:
    """The client's classification history table (columns industry,
    order_book_id, start_date), sorted; memoised for three hours."""

def get_all_industry_category(source: str = 'citics_2019', market: str = 'cn') -> pd.DataFrame:
    """Integer industry codes (sorted names) per change date and instrument;
    memoised for three hours."""

def _load_industry_data(
    order_book_ids: Sequence[str] | pd.Index,
    dates: Sequence[Any] | pd.Index,
    source: str = 'citics_2019',
    market: str = 'cn',
) -> pd.Series:
    """Industry names by (date, instrument); pairs without one are absent."""

def _ic_wrapper(rank: bool, fs: Any, rs: Any) -> Any: ...
def _get_ic_func(rank_ic: bool = False) -> Callable[[Any, Any], Any]:
    """wrapper(fs, rs): scipy's spearmanr (rank_ic) or pearsonr over the
    complete pairs; (0, 0) for fewer than two."""

def _get_datetime_freq(index: pd.DatetimeIndex) -> str:
    """'tick', '1m' or '1d'; ValueError for any other stamping."""

def _is_date_frequency_index(index: pd.DatetimeIndex) -> bool: ...

class FactorPreprocessor:
    """因子数据预处理基类"""

    def process(self, factor_data: pd.DataFrame, market: str = 'cn') -> pd.DataFrame: ...

class Winzorization(FactorPreprocessor):
    method: str
    def __init__(self, method: str = 'mad') -> None: ...
    def process(self, factor_data: pd.DataFrame, market: str = 'cn') -> pd.DataFrame: ...

class Normalization(FactorPreprocessor):
    """标准化方法"""

    def process(self, factor_data: pd.DataFrame, market: str = 'cn') -> pd.DataFrame: ...

class Neutralization(FactorPreprocessor):
    industry: str | pd.DataFrame | None
    style_neutralize: bool
    style_factors: str | list[str] | list[pd.DataFrame] | None
    other_factors: list[pd.DataFrame] | None
    add_const: int
    X: np.ndarray | None
    X_mask: np.ndarray | None
    X_index: pd.Index | None
    X_order_book_ids: list[str] | None
    def __init__(
        self,
        industry: str | pd.DataFrame | None = 'citics_2019',
        style_factors: str | list[str] | list[pd.DataFrame] | None = 'all',
        other_factors: list[pd.DataFrame] | None = None,
        add_const: bool | None = None,
    ) -> None: ...
    def _is_x_prepared(self, order_book_ids: Sequence[str], index: pd.Index) -> bool: ...
    def prepare_X(
        self,
        order_book_ids: Sequence[str],
        index: pd.DatetimeIndex,
        dtype: Any = ...,
        market: str = 'cn',
    ) -> None: ...
    def _prepare_X(
        self,
        order_book_ids: Sequence[str],
        index: pd.DatetimeIndex,
        dtype: Any = ...,
        market: str = 'cn',
    ) -> None: ...
    def process(self, df: pd.DataFrame, market: str = 'cn') -> pd.DataFrame: ...

class FactorAnalyser:
    step_name: Hashable
    def analysis(
        self,
        factor_data: pd.DataFrame,
        returns: pd.DataFrame,
        periods: list[int] | tuple[int, ...],
        ascending: bool = True,
        market: str = 'cn',
    ) -> _StepResult: ...

class ICAnalysis(FactorAnalyser):
    rank_ic: Any
    ic_func: Callable[[Any, Any], Any]
    industry: str | pd.Series | dict[str, str] | None
    max_decay: int | None
    def __init__(
        self,
        rank_ic: bool = True,
        industry_classification: str | pd.Series | dict[str, str] | None = None,
        max_decay: int | None = None,
    ) -> None: ...
    def analysis(
        self,
        factor_data: pd.DataFrame,
        returns: pd.DataFrame,
        periods: list[int] | tuple[int, ...],
        ascending: bool = True,
        market: str = 'cn',
    ) -> ICMerovin: ...
    def _calc_ic(
        self, factor: np.ndarray, ret_table: dict[str, np.ndarray], ret_fields: Sequence[str]
    ) -> np.ndarray: ...
    def _calc_ic_decay(
        self, factor_data: pd.DataFrame, ic: pd.DataFrame
    ) -> pd.DataFrame | None: ...
    def _calc_ic_industry_distribute(
        self, factor_data: pd.DataFrame, market: str
    ) -> pd.DataFrame | None: ...
    def _get_industry_data(self, factor_data: pd.DataFrame, market: str) -> pd.Series: ...

class QuantileReturnAnalysis(FactorAnalyser):
    quantile: int
    benchmark: str | None
    index_weight: str | pd.DataFrame | np.ndarray | None
    def __init__(
        self,
        quantile: int = 5,
        benchmark: str | None = None,
        index_weight: str | pd.DataFrame | np.ndarray | None = None,
    ) -> None: ...
    def analysis(
        self,
        factor_data: pd.DataFrame,
        returns: pd.DataFrame,
        periods: list[int] | tuple[int, ...],
        ascending: bool = True,
        market: str = 'cn',
    ) -> QuantileReturnMerovin: ...
    def _load_benchmark_series(
        self, index: pd.DatetimeIndex, market: str = 'cn'
    ) -> pd.Series | None: ...

class QuantileStyleAnalysis(FactorAnalyser):
    """分析器：各分组风格分析"""

    quantile: int
    def __init__(self, quantile: int = 5) -> None: ...
    def analysis(
        self,
        factor_data: pd.DataFrame,
        returns: Any,
        periods: Any,
        ascending: bool = True,
        market: str = 'cn',
    ) -> QuantileStyleMerovin: ...

class FactorReturnAnalysis(FactorAnalyser):
    """分析器：因子收益率检验"""

    def analysis(
        self,
        factor_data: pd.DataFrame,
        returns: pd.DataFrame,
        periods: list[int] | tuple[int, ...],
        ascending: bool = True,
        market: str = 'cn',
    ) -> FactorReturnMerovin: ...

class FactorSorvane:
    """因子检验引擎"""

    preprocess_pipelines: list[tuple[Hashable, FactorPreprocessor]]
    analysis_pipelines: defaultdict[Hashable, FactorAnalyser]
    def __init__(self) -> None: ...
    def append(self, step: tuple[Hashable, FactorPreprocessor | FactorAnalyser]) -> None: ...
    # Step name -> result, in the order the steps were appended: one result
    # object per analysis step and, with keep_preprocess_result, first the
    # factor frame each preprocessing step made; None without steps.
    @overload
    def analysis(
        self,
        factor_data: pd.DataFrame,
        returns: pd.DataFrame | str,
        ascending: bool = False,
        periods: _Periods = 1,
        keep_preprocess_result: Literal[False] = False,
        market: str = 'cn',
    ) -> dict[Hashable, _StepResult] | None: ...
    @overload
    def analysis(
        self,
        factor_data: pd.DataFrame,
        returns: pd.DataFrame | str,
        ascending: bool = False,
        periods: _Periods = 1,
        *,
        keep_preprocess_result: bool,
        market: str = 'cn',
    ) -> dict[Hashable, pd.DataFrame | _StepResult] | None: ...
    @overload
    def analysis(
        self,
        factor_data: pd.DataFrame,
        returns: pd.DataFrame | str,
        ascending: bool,
        periods: _Periods,
        keep_preprocess_result: bool,
        market: str = 'cn',
    ) -> dict[Hashable, pd.DataFrame | _StepResult] | None: ...
