/*
 * Holds the Chinese help texts of corvel.analysis.sorvane as constant C strings, one per
 * documented module, class or method; the module's definitions, such as define_engine and
 * define_frame_helpers, pass them to their def calls. Most texts open with a signature line, a
 * "--" line and a blank line, the head layout CPython reads as a text signature. Apart from
 * kModule, the rest are one phrase between spaces. Nothing ties a text to its function, so a
 * signature's parameters and defaults stay in step with the bound code only by hand.
 */
#include "docs.hpp"

namespace corvel::sorvane::docs {

// The module's docstring: the engine builds preprocessing and analysis steps into a pipeline over
// a date x instrument factor table.
const char* const kModule = R"doc(因子检验管线

用 FactorSorvane 组装预处理步骤（去极值、标准化、中性化）和分析步骤（IC、分组收益、
分组风格、因子收益率），对日期 x 股票的因子值表做检验，得到可以绘图的结果对象。
)doc";

const char* const kFactorSorvane = " 因子检验引擎 ";

// Follows sorvane_append: the step must be an exact tuple of two items. A repeated name raises
// RuntimeError. A processor that is neither a FactorPreprocessor nor a FactorAnalyser raises
// ValueError. The text's example ('winzorize', Winzorization(method='mad')) goes to
// preprocess_pipelines.
const char* const kAppend = R"doc(append(self, step)
--

添加一个管线步骤

Parameters
----------
step : tuple
    (name, processor) 二元组，例如 ('winzorize', Winzorization(method='mad'))。
    name 在同一个引擎里不能重复，processor 可选：

    预处理：
        - Winzorization: 去极值
        - Neutralization: 中性化
        - Normalization: 标准化

    分析：
        - ICAnalysis: IC 分析
        - QuantileReturnAnalysis: 分组收益分析
        - FactorReturnAnalysis: 因子收益率分析

Examples
--------
>>> engine = FactorSorvane()
>>> engine.append(('winzorize', Winzorization(method='mad')))
>>> engine.append(('ic', ICAnalysis(rank_ic=True, industry_classification='citics_2019', max_decay=20)))
)doc";

// The signature line's defaults (ascending=False, periods=1, keep_preprocess_result=False,
// market='cn') are the ones define_engine gives to def. The Returns section matches
// sorvane_analysis: None plus a warning when both pipelines are empty; otherwise preprocessing
// outputs come first, then analyser results in insertion order.
const char* const kAnalysis =
    R"doc(analysis(self, factor_data, returns, ascending=False, periods=1, keep_preprocess_result=False, market='cn')
--

执行因子检验管线

Parameters
----------
factor_data : pandas.DataFrame
    因子值，index 为 DatetimeIndex（日期，升序、不重复、不带时区），columns 为不重复的股票代码
returns : str or pandas.DataFrame
    'daily' 表示由引擎读取后复权收盘价计算日收益率（此时日期不能带时刻）；也可以传入日收益率表，
    其 index 与 columns 应与 factor_data 一致
ascending : bool, 默认 False
    因子的排序方向，False 为降序（因子值越大越好）
periods : int, list or tuple, 默认 1
    检验的持有期（交易日数），每个都必须是不小于 1 的整数
keep_preprocess_result : bool, 默认 False
    是否在结果中保留每个预处理步骤的输出
market : str, 默认 'cn'
    市场代码

Returns
-------
dict or None
    步骤名 -> 该步骤的结果，按追加的顺序。keep_preprocess_result 为真时，前面是每个
    预处理步骤输出的因子值表（pandas.DataFrame，副本）；然后是每个分析步骤的结果对象
    （corvel.analysis.merovin）：ICAnalysis 为 ICMerovin，QuantileReturnAnalysis 为
    QuantileReturnMerovin，QuantileStyleAnalysis 为 QuantileStyleMerovin，
    FactorReturnAnalysis 为 FactorReturnMerovin。没有任何步骤时返回 None 并给出警告

Examples
--------
>>> ids = brisol.index_components('000300.XSHG', '2020-01-02')
>>> factor = brisol.get_factor(ids, 'pe_ratio', '2020-01-02', '2020-12-31', expect_df=True)
>>> factor = factor['pe_ratio'].unstack('order_book_id')
>>> engine = FactorSorvane()
>>> engine.append(('ic_analysis', ICAnalysis()))
>>> result = engine.analysis(factor_data=factor, returns='daily', ascending=False, periods=1,
...                          keep_preprocess_result=False)
>>> result['ic_analysis'].show()
)doc";

const char* const kFactorPreprocessor = " 因子数据预处理基类 ";

const char* const kPreprocessorProcess = R"doc(process(self, factor_data, market='cn')
--

由子类实现：返回处理后的新因子值表
)doc";

// The defaults here (ascending=True, market='cn') are the ones define_analyser_base binds. The
// engine passes ascending by keyword, so its own default False overrides this one.
const char* const kAnalyserAnalysis =
    R"doc(analysis(self, factor_data, returns, periods, ascending=True, market='cn')
--

由子类实现：返回该分析步骤的结果对象
)doc";

const char* const kValidateDataFrame =
    "_validate_data_frame(df, name)\n--\n\n 确保index为pd.DatetimeIndex， columns为order_book_ids ";

// The 'P_' prefix is the one period_field writes, so a holding period of 5 yields the column "P_5"
// that this function picks out. The input order is kept.
const char* const kGetReturnFields = R"doc(_get_return_fields(columns)
--

列名中以 'P_' 开头的（远期收益列），按原顺序组成的新列表
)doc";

const char* const kGetAllIndustryData =
    R"doc(get_all_industry_data(source='citics_2019', market='cn')
--

读取整张行业分类历史表（结果缓存三小时，不要原地修改）

Parameters
----------
source : str
    'citics_2019'（中信 2019）、'sws'（申万，A 股按起始日期选用当时的版本）或 'hsi'（恒生，仅港股）
market : str
    'hk' 读港股的表，其他取值读 A 股的表

Returns
-------
pandas.DataFrame
    列 industry, order_book_id, start_date，每次行业变动一行，按股票、起始日期排序
)doc";

const char* const kGetAllIndustryCategory =
    R"doc(get_all_industry_category(source='citics_2019', market='cn')
--

行业分类的整数编码（结果缓存三小时，不要原地修改）

行为行业变动日期，列为股票代码，取值为行业名称按字典序排列后的序号（从 0 开始）；
每只股票第一条记录之前的日期取其第一个行业。

Returns
-------
pandas.DataFrame
)doc";

const char* const kLoadIndustryData =
    R"doc(_load_industry_data(order_book_ids, dates, source='citics_2019', market='cn')
--

加载行业分类数据

Parameters
----------
order_book_ids : list
    股票代码
dates : list or pandas.Index
    日期
source : str
    行业分类来源，见 get_all_industry_data
market : str
    市场代码

Returns
-------
pandas.Series
    以 (datetime, order_book_id) 为 MultiIndex、行业名称为值；没有分类的组合不出现
)doc";

const char* const kGetIcFunc = R"doc(_get_ic_func(rank_ic=False)
--

生成计算截面相关系数的函数 wrapper(fs, rs)：只用两边都不缺失的股票，rank_ic 为真时
用 scipy.stats.spearmanr，否则用 scipy.stats.pearsonr；完整的配对少于两个时返回 (0, 0)。
)doc";

const char* const kGetDatetimeFreq = R"doc(_get_datetime_freq(index)
--

由时间索引判断数据频率：'tick'（秒不全为 0）、'1m'（分钟不全为 0）或 '1d'（全部是零点）；
其他情况抛出 ValueError
)doc";

const char* const kIsDateFrequencyIndex =
    "_is_date_frequency_index(index)\n--\n\n 检查index是否为日频率 ";

const char* const kWinzorizationInit = R"doc(_init_(self, method='mad')
--

去极值处理

Parameters
----------
method : str, 默认 'mad'
    处理方法，可选 mad（中位数绝对偏差）、std（标准差）、percentile（分位数）
)doc";

const char* const kWinzorizationProcess = R"doc(process(self, factor_data, market='cn')
--

按日期逐行去极值，返回新的因子值表
)doc";

const char* const kNormalization = " 标准化方法 ";

const char* const kNormalizationProcess = R"doc(process(self, factor_data, market='cn')
--

按日期逐行标准化：减去当日均值，再除以当日样本标准差；无穷值置为 0
)doc";

const char* const kNeutralizationInit =
    R"doc(_init_(self, industry='citics_2019', style_factors='all', other_factors=None, add_const=None)
--

因子中性化：每个日期用回归残差替代因子值

Parameters
----------
industry : str, None or pandas.DataFrame, 默认 'citics_2019'
    行业数据来源，可选 citics_2019 / sws / hsi / None / DataFrame；None 表示不做行业中性化，
    DataFrame 为自定义的行业编码（行为日期，列为股票，值为整数编码；NaN 或负数表示没有行业）；
    每个出现过的编码对应一个行业哑变量，编码大小不影响计算量
style_factors : str, None, list of str or list of DataFrame, 默认 'all'
    风格因子，'all' 为全部风格因子，None 表示不做风格中性化
other_factors : list of DataFrame
    自定义的其他因子
add_const : bool or None
    是否加入截距项；None 时仅在 industry 也为 None 时加入

industry、style_factors、other_factors 不能同时为 None。
)doc";

const char* const kNeutralizationProcess = R"doc(process(self, df, market='cn')
--

返回中性化后的因子值表；回归变量按日期和股票准备一次，之后相同日期和股票的表直接复用
)doc";

const char* const kPrepareX =
    R"doc(prepare_X(self, order_book_ids, index, dtype=numpy.float64, market='cn')
--

提前为给定的股票和日期准备回归变量（已准备好的不会重复准备）
)doc";

const char* const kICAnalysisInit =
    R"doc(_init_(self, rank_ic=True, industry_classification=None, max_decay=None)
--

IC 分析

Parameters
----------
rank_ic : bool, 默认 True
    True 时用 scipy.stats.spearmanr 计算 IC，否则用 scipy.stats.pearsonr
industry_classification : str, pandas.Series, dict or None, 默认 None
    IC 行业分布所用的行业：行业数据来源 citics_2019 / sws / hsi，或自定义的行业；
    None 表示不计算行业分布
max_decay : int or None, 默认 None
    IC 衰减的期数，None 表示不计算

Notes
-----
pandas.Series 以 order_book_id 为 index、行业名称为值；dict 为 order_book_id -> 行业名称；
两者中没有的股票行业记为 "Unknown"。
)doc";

const char* const kICAnalysisAnalysis =
    R"doc(analysis(self, factor_data, returns, periods, ascending=True, market='cn')
--

计算每个日期、每个持有期的 IC 及其 p 值，以及可选的 IC 衰减和行业分布，返回 ICMerovin

远期收益为日收益率的复利；引擎以 returns='daily' 读取的收益率直接取收盘价之比
（窗口内收盘价齐全时），价格涨幅相同的股票远期收益也相同，秩相关不会因舍入而拆开并列
)doc";

const char* const kQuantileReturnInit =
    R"doc(_init_(self, quantile=5, benchmark=None, index_weight=None)
--

分组收益分析

Parameters
----------
quantile : int, 默认 5
    分组数，不小于 1
benchmark : str or None, 默认 None
    基准指数代码
index_weight : None, str, pandas.DataFrame or numpy.ndarray, 默认不加权
    计算加权收益所用的指数权重；为 DataFrame 或 str 时相当于只在指数成分股内检验
)doc";

const char* const kQuantileReturnAnalysis =
    R"doc(analysis(self, factor_data, returns, periods, ascending=True, market='cn')
--

返回 QuantileReturnMerovin，其中：

- quantile_returns: 各组累计收益
- quantile_turnover: 各组每期换手率
- quatile_weighted_returns: 各组按指数权重加权的累计收益
- quantile_long_short_returns: 多空（第一组减最后一组）累计收益
)doc";

const char* const kQuantileStyle = " 分析器：各分组风格分析 ";

const char* const kQuantileStyleAnalysis =
    R"doc(analysis(self, factor_data, returns, periods, ascending=True, market='cn')
--

按前一日因子值的截面百分比排名等宽分组，返回各组平均风格暴露与当日全部股票平均暴露之差
（QuantileStyleMerovin）；某日某组没有股票时该组为缺失值
)doc";

const char* const kFactorReturn = " 分析器：因子收益率检验 ";

// An ordinary string, unlike the raw strings around it, so its "\n" escapes give the signature
// head. The indented text after the head is kept as written.
const char* const kFactorReturnAnalysis =
    "analysis(self, factor_data, returns, periods, ascending=True, market='cn')\n--\n\n\n        "
    "计算daily returns\n        ";

}  // namespace corvel::sorvane::docs
