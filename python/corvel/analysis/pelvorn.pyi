"""因子分析所用的行情数据接口。"""

from typing import Any

import numpy as np
import pandas as pd

class Pelvorn:
    """因子分析的行情数据接口；实例上类中没有的属性取自 brisol 模块。"""

    def __init__(self) -> None: ...
    @staticmethod
    def get_trading_dates(start: Any, end: Any) -> pd.DatetimeIndex:
        """start 到 end 之间（含两端）的交易日。"""

    @staticmethod
    def is_st_stock(order_book_ids: str | list[str], date: Any) -> np.ndarray:
        """各股票当日是否为 ST（布尔数组，与代码一一对应）。"""

    @staticmethod
    def get_close_price(
        order_book_ids: str | list[str], start_date: Any, end_date: Any
    ) -> pd.DataFrame:
        """后复权收盘价，日期 x 股票；没有数据时为空表。"""

    @staticmethod
    def is_new_stock(order_book_id: str, date: Any) -> bool:
        """上市不足 180 个自然日时为 True。"""

    @staticmethod
    def is_suspended(order_book_ids: str | list[str], date: Any) -> np.ndarray:
        """各股票当日是否停牌（布尔数组，与代码一一对应）。"""

    def get_industry_tag(self, order_book_ids: str | list[str], date: Any) -> pd.Series:
        """中信（citics_2019）一级行业名称，以股票代码为索引。"""

    @staticmethod
    def get_price_change_rate(
        stocks: str | list[str], start_date: Any, end_date: Any
    ) -> pd.DataFrame:
        """后复权收盘价的日收益率，交易日 x 股票。"""

    @staticmethod
    def get_combined_index_components(index_name: str, start_date: Any, end_date: Any) -> list[str]:
        """期间任一时刻属于指数的全部成分股，升序、不重复。"""

    @staticmethod
    def get_style_factor(
        stocks: list[str], date: Any, factors: list[str] | None
    ) -> pd.DataFrame | None:
        """风格因子暴露，以股票代码为索引；没有数据时返回 None。"""

    @staticmethod
    def get_market_cap(stocks: list[str], date: Any) -> pd.Series:
        """总市值，名为 market_cap、以股票代码为索引。"""

    def __getattr__(self, item: str) -> Any:
        """类中没有定义的属性取自 brisol 模块。"""
