/*
 * Help texts of corvel.analysis.neutralize, defined as raw string literals behind the extern
 * declarations in docs.hpp and passed to the module and function registrations in module.cpp.
 */
#include "docs.hpp"

namespace corvel::neutralize_docs {

const char* const kModule = R"doc(截面因子值的回归中性化

``neutralize`` 用普通最小二乘（statsmodels 的 OLS）把一个截面的因子值对市值、行业、
风格因子暴露或它们的组合做回归，返回残差。
)doc";

// The signature line matches the registration: industry_tag and data default to None, and every
// method name listed here is one that method_of recognises.
const char* const kNeutralize = R"doc(neutralize(series, method, industry_tag=None, data=None)
--

对一个截面做回归中性化，返回残差

industry_tag 与 data 先按 series 的索引对齐；回归中不加常数项，含缺失值的股票不参与
拟合，在结果中为缺失值。回归变量不是有限数的股票（如市值为零或负数时取对数）同样不参与
拟合；因子值为无穷大的股票也不参与拟合。

Parameters
----------
series : pandas.Series
    一个截面的因子值，以股票代码为索引，是回归的因变量
method : str
    'market'：对 data（市值）的自然对数回归；
    'industry_market'：对市值的对数与行业哑变量回归；
    'industry'：只对行业哑变量回归，残差即减去行业均值；
    'style'：对 data（风格因子暴露，每列一个因子）回归；
    'industry_style'：对风格因子暴露与行业哑变量回归；
    其他取值（包括 'none'）不做回归，返回与 series 相同的新序列
industry_tag : pandas.Series, optional
    股票代码到行业名称，含 'industry' 的方法需要；没有行业的股票在所有哑变量上为 0
data : pandas.Series or pandas.DataFrame, optional
    市值（Series）或风格因子暴露（DataFrame），以股票代码为索引

Returns
-------
pandas.Series
    残差，索引与 series 完全相同（顺序不变），未参与拟合的股票为缺失值
)doc";

}  // namespace corvel::neutralize_docs
