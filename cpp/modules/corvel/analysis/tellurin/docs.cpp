/*
 * Holds the help texts of corvel.analysis.tellurin as constant C strings, declared in docs.hpp and
 * passed to the bindings, as figures.cpp does with kDrawMerovin and kSaveAnalysisFigs. A text
 * whose first line is a call signature followed by "--" and a blank line lets CPython take the
 * signature from it. The other texts are shown as written. Each uses the raw-string delimiter doc,
 * so only )doc" ends the literal and the text may hold quotes, backslashes and parentheses
 * unescaped.
 */
#include "docs.hpp"

namespace corvel::tellurin::docs {

// Module text, so it has no signature header. Its notebook remark matches the once-per-session
// BokehJS loading done through charts/output.hpp.
const char* const kModule = R"doc(一次调用的因子检验

factor_analysis 在调仓日期网格上逐日检验一个因子：筛选股票池、去极值、标准化、
中性化，统计 IC、多空组合收益、分组收益、分组换手率和 IC 衰减，返回 FactorMerovin；
结果可以用 show()/draw() 绘图，用 save_figs() 保存为 HTML 文件。在 Jupyter 笔记本中
BokehJS 只随内核会话中的第一张图载入一次，之后的图沿用它；离线时先设置
BOKEH_RESOURCES=inline。
)doc";

// The default shown here, mode='column', must agree with the py::arg default in define_figures,
// since help() reads this text and not the binding. The examples call result.show, which
// define_figures binds to this same function.
const char* const kDrawMerovin = R"doc(draw_merovin(result, mode='column', **kwargs)
--

绘制因子检验结果
@params mode: 绘制方式，支持 column（默认）, grid, split
@params kwargs: bokeh layout 参数，仅 mode=column/grid 生效
Example
----
# 显示每个图像为独立文件
>>> result.show(mode='split')
# 显示一个按列分布的html图像
>>> result.show(mode='column', sizing_mode='stretch_both')
# 显示一个按2列的栅格分布的html图像
>>> result.show(mode='grid', ncols=2, sizing_mode='stretch_both')
)doc";

// The defaults here mirror the binding in define_figures. Example: to='result.html' has its
// trailing .html stripped and added back per page, so split mode writes result_ic.html,
// result_ic_decay.html and so on.
const char* const kSaveAnalysisFigs =
    R"doc(save_analysis_figs(result, mode='split', to='factor_analysis', filetype='html', silent=True, **kwargs)
--

保存因子检验结果
@params mode: 绘制方式，支持 split（默认）, grid, column
@params to: 图片文件名称，默认 factor_analysis，如果mode=split，filename将作为独立图片文件的前缀
@params filetype: 保存的文件类型，默认html，目前仅支持html
@params silent: 仅保存，不打开, 默认True
@params kwargs: bokeh layout 参数，仅 mode=column/grid 生效
Example
----
# 输出每个图像为独立文件
>>> result.save_figs(mode='split', to='result.html', silent=True)
# 输出图像为一个html文件，按列分布，并使用浏览器打开
>>> result.save_figs(mode='column', to='result.html', silent=False, sizing_mode='stretch_both')
)doc";

// Worked case: values 1, 2, 3 give mean 2 and sample deviation 1, so the result is -1, 0, 1. A
// lone value has n - 1 = 0, hence all missing.
const char* const kNormalize = R"doc(normalize(data)
--

截面标准化：减去均值后除以样本标准差（分母 n - 1），缺失值不参与计算。

标准差为 0 时，有值的位置都返回 0，缺失的位置仍为缺失；只有一个值或没有值时
标准差无定义，全部返回缺失。不修改输入。

Parameters
----------
data : pandas.Series
    一个截面的因子值，索引为股票代码

Returns
-------
pandas.Series
    索引和名称与输入相同
)doc";

// The 0.01 significance threshold is fixed, not a parameter. Example: mean 0.05 with std 0.1 gives
// ir 0.5.
const char* const kIcSummary = R"doc(ic_summary(ic, ic_p_value)
--

IC 序列的 12 项统计

Parameters
----------
ic : pandas.Series
    每个检验日的 IC
ic_p_value : pandas.Series
    与 ic 对应的 p 值

Returns
-------
dict
    mean: IC 均值；std: IC 标准差；positive / negative: IC >= 0 / IC < 0 的天数；
    significance: p 值小于 0.01 的比例；sig_positive / sig_negative: IC 为正 / 为负
    且 p 值小于 0.01 的比例；t_stat / p_value: IC 均值为 0 的单样本 t 检验；
    skew: 偏度；kurtosis: 超额峰度；ir: 均值除以标准差
)doc";

// Same pass-through rule as date2int below: an argument that is not a date comes back unchanged.
const char* const kDate2Str = R"doc(date2str(d)
--

日期转为 'YYYY-MM-DD' 文本；不是日期的参数原样返回。
)doc";

const char* const kDate2Int = R"doc(date2int(d)
--

日期转为整数 YYYYMMDD；不是日期的参数原样返回。
)doc";

// Example: interval 5 samples trading days 0, 5, 10. Each row holds the return up to the next
// sample, so the last row has none and stays missing.
const char* const kLoadReturns =
    R"doc(load_returns(data_source, order_book_ids, start_date, end_date, interval)
--

按固定交易日间隔计算区间收益

Parameters
----------
data_source : Pelvorn
    数据接口，使用其 get_price_change_rate
order_book_ids : list of str
    股票代码
start_date, end_date :
    起止日期
interval : int
    间隔的交易日数

Returns
-------
pandas.DataFrame
    每隔 interval 个交易日取一行，每行是从该日到下一个取样日的累计收益，最后一行缺失
)doc";

// With shift -1 a row holds the move from its grid date to the next, aligned with a factor
// observed on that date. With shift 0 the first row has no earlier close to compare against.
const char* const kLoadReturnsV2 =
    R"doc(load_returns_v2(order_book_ids, start_date, end_date, index, shift=-1, data_source=None)
--

在给定的日期网格上计算收益

收盘价（后复权）取到网格日期上，逐行求涨跌幅，再按 shift 移动：默认 -1 时，每个网格
日期对应从该日到下一个网格日期的收益，最后一行为 0；shift=0 时每个日期对应截至该日
的收益，第一行缺失。

Parameters
----------
order_book_ids : str or list of str
    股票代码
start_date, end_date :
    收盘价的起止日期
index : pandas.DatetimeIndex
    日期网格
shift : int, 默认 -1
    移动的行数
data_source : Pelvorn
    数据接口，使用其 get_close_price

Raises
------
CorvelUserException
    收盘价数据在 end_date 之前就结束（或没有任何数据）
)doc";

// The replacement bound is table-wide, not per column. Example: finite values -2 and 7 anywhere
// turn every +inf into 7 and every -inf into -2.
const char* const kFilterInf = R"doc(_filter_inf_inplace(df)
--

就地替换因子表中的无穷值：正无穷替换为全表有限值的最大值，负无穷替换为最小值；
全表没有有限值时替换为缺失值。返回 None。
)doc";

// ascending flips the sign only when rank_ic is true, so a Pearson IC keeps its sign whatever
// ascending is.
const char* const kGetIcFunc = R"doc(get_ic_func(rank_ic=False, ascending=False)
--

生成逐日计算 IC 的函数

Parameters
----------
rank_ic : bool, 默认 False
    True 为 Spearman 秩相关（Rank IC），False 为 Pearson 相关
ascending : bool, 默认 False
    rank_ic 为 True 且 ascending 为 True 时，IC 取相反数

Returns
-------
function
    wrapper(fs, rs) -> (ic, p_value)
)doc";

// Pairs missing on either side are dropped before counting. Zero usable stocks gives (0, 0), but
// one stock gives missing values.
const char* const kIcWrapper = R"doc(wrapper(fs, rs)
--

因子值 fs 与收益 rs 的相关系数及其双侧 p 值；两边任一缺失的股票不参与计算。
没有可用的股票时返回 (0, 0)，只有一只时返回缺失值。
)doc";

// Describes the interface factor_analysis expects of its update_class argument: current, end, more
// and update_state.
const char* const kProgressBar = R"doc(进度对象

current 从 0 开始，end 为 1；more(value) 增加进度，update_state(value) 设置进度。
)doc";

const char* const kProgressMore = R"doc(more(self, value)
--

进度增加 value
)doc";

const char* const kProgressUpdateState = R"doc(update_state(self, value)
--

进度设为 value
)doc";

// Plain text with no signature header, used for the progress property.
const char* const kProgressProgress = "当前进度";

// A bare name yields (name, None). A pair is accepted only for 'style' and 'industry_style'.
const char* const kParseNeutralization = R"doc(_parse_neutralization(how)
--

解析中性化参数，返回 (方法, 风格因子列表或 None)

how 可以是方法名，或 (方法, 风格因子列表) 二元组；后者只允许 'style' 和
'industry_style' 两种方法。
)doc";

// Example: 'W' with interval -1 takes each week's last trading day, and 'D' with interval 2 takes
// every second day. The caps 5 and 22 bound abs(interval) for W and M.
const char* const kAdjustIndex = R"doc(adjust_index_by_frequency(index, interval=1, frequency='D')
--

从交易日历中挑选调仓日期

Parameters
----------
index : pandas.DatetimeIndex
    升序的交易日
interval : int, 默认 1
    D: 每隔 interval 个交易日取一天（interval >= 1）；
    W / M: 每周 / 每月的第 interval 个交易日，负数表示倒数第几个，
    abs(interval) 不超过 5（W）或 22（M）
frequency : str, 默认 'D'
    'D', 'W' 或 'M'

Returns
-------
pandas.DatetimeIndex or None
    所选日期；没有任何周期满足条件时为 None
)doc";

// The header line must list every keyword with its default, since it becomes the signature help()
// shows. The eleven result fields named under Returns are the same names, in the same order, as
// kFields in figures.cpp.
const char* const kFactorAnalysis =
    R"doc(factor_analysis(full_factor_value, data_source, interval, frequency='D', universe=None, shift=1, start_date=None, end_date=None, rank_ic=True, quantile=5, ascending=True, winzorization='mad', normalization=True, neutralization='none', include_st=False, include_new=False, update_class=None, benchmark=None)
--

一次调用的因子检验

因子值先向后移动 shift 行，再在调仓日期网格上逐日检验：股票池为指数成分股（或全部
股票），去掉未上市、已退市、上市不足 180 天（include_new 为 False 时）、ST（include_st
为 False 时）和停牌的股票；截面依次去极值、标准化、中性化后，计算与下一期收益的 IC、
多空组合收益、分组收益和换手率、IC 衰减以及分行业 IC。IC 衰减的多期收益取收盘价之比
（期间收盘价齐全时），价格涨幅相同的股票收益也相同。

Parameters
----------
full_factor_value : pandas.DataFrame
    因子值，行为交易日（DatetimeIndex，升序、不重复，不带时区和时刻），列为不重复的股票代码；
    其中的无穷值会被就地替换。客户端不认识的股票代码不参与检验（给出警告）
data_source : Pelvorn
    数据接口的实例，如 Pelvorn()（不是类本身）
interval : int
    调仓间隔，含义见 adjust_index_by_frequency
frequency : str, 默认 'D'
    'D'（日）, 'W'（周）, 'M'（月）
universe : str, 默认 None
    指数代码，以其成分股为股票池；None 或 'all' 为全部股票；每个调仓日都没有成分股时报错
shift : int, 默认 1
    因子值延后的行数（>= 0）
start_date : 默认 None
    用于日志和收益加载，不限制检验的日期
end_date : 默认 None
    最后一个调仓日期之后的收益是否计入多空收益；None 表示最新交易日。start_date 晚于
    end_date 时抛出 InvalidArgument（ValueError），写出两个日期
rank_ic : bool, 默认 True
    True 为 Rank IC，False 为 Pearson IC
quantile : int, 默认 5
    分组数；超过 100 时不能多于各调仓日中有因子值的股票数的最大值（多出的组在每个
    调仓日都是空的），否则在加载数据之前报错并给出该最大值
ascending : bool, 默认 True
    True 时因子值越小越好：低因子值为多头，排在 q0 组
winzorization : str, 默认 'mad'
    去极值方法：'std', 'percentile', 'mad', 'none'
normalization : bool, 默认 True
    是否标准化
neutralization : str or tuple, 默认 'none'
    中性化方法：'none', 'market', 'industry', 'industry_market'，或
    ('style', 风格因子列表), ('industry_style', 风格因子列表)；其他值不做中性化，
    并给出警告指明该值与可用的方法
include_st : bool, 默认 False
    是否保留 ST 股票
include_new : bool, 默认 False
    是否保留上市不足 180 天的新股
update_class : 默认 None
    进度对象（有 current, end, more, update_state），None 时使用 ProgressBar()
benchmark : str, 默认 None
    基准代码；None 时不计算基准收益；数据接口没有其收盘价时给出警告并不计算

Returns
-------
FactorMerovin
    ic, ic_rolling, ic_summary, ic_decay, quantile_factor_returns, quantile_turnover,
    ic_industry_distribute, benchmark_return, total_return, max_drawdown, volatility

缺少数据的调仓日记一条警告后跳过；没有一个调仓日可以检验时报错，所有日期缺同一种
数据时（例如都没有行业分类）指明缺的是什么以及如何补上，否则列出各种原因跳过的日期数。

Examples
--------
>>> from corvel.analysis.pelvorn import Pelvorn
>>> result = factor_analysis(factor, Pelvorn(), 1, 'M', universe='000300.XSHG')
>>> result.ic_summary['mean']
>>> result.save_figs(to='reversal')
)doc";

}  // namespace corvel::tellurin::docs
