"""截面因子值的回归中性化。"""

import pandas as pd

def neutralize(
    series: pd.Series,
    method: str,
    industry_tag: pd.Series | None = None,
    data: pd.Series | pd.DataFrame | None = None,
) -> pd.Series:
    """对市值对数、行业哑变量或风格因子暴露做无常数项的最小二乘回归，返回残差。

    method: 'market'、'industry_market'、'industry'、'style'、'industry_style'；
    其他取值不做回归，返回与 series 相同的新序列。未参与拟合的股票在结果中为缺失值。
    """
