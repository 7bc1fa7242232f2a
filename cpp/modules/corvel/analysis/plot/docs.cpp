// corvel.analysis.plot: help texts.
//
// A text that starts with "NAME(args)\n--\n\n" gives the function its
// signature for inspect and help(); __doc__ keeps only what follows. That
// first line must be ASCII: Chinese defaults are written there as escapes.
#include "modules/corvel/analysis/plot/docs.hpp"

namespace corvel::plot::docs {

// Column naming example: rows labelled q1 and P_5 keep their labels as source columns, while a
// label with a space, or a second q1, is replaced by a series_ name built from its position.
const char* const kModule = R"doc(因子分析图表

每个作图函数读入一两张表，新建并返回一张 bokeh 图，不展示也不保存；
图的尺寸为 600 x 300，宽度随页面缩放。

每条线的数据在数据源中的列名：行标签是由 ASCII 字母、数字和下划线组成且
尚未用过的名字（如 q1、P_5）时就用行标签，其他行标签（含空格、标点、中文、
HTML 标记或重复）由图生成列名 series_<位置>。悬浮提示只按这些列名取值；
用户给的标签只作为文字显示在图例、标题和悬浮提示的行名中，不会被当作网页
标记执行。)doc";

const char* const kFigure = R"doc(_figure(*args, **kwargs)
--

新建一张 bokeh 图，宽度随页面缩放（sizing_mode 固定为 "scale_width"）。

尺寸用 plot_width / plot_height 给出（默认 600 / 300），按所装 bokeh 的版本
换成它认得的参数名；其余参数原样交给 bokeh.plotting.figure。)doc";

// Worked case: version 10.0.0 is later than 3.0.0 by version, so it gets width and height, though
// as a string it would sort before 3.0.0.
const char* const kFigureFactory = R"doc(_figure_factory(version)
--

按 bokeh 版本号（按版本比较，而非按字符串比较）选出新建图的函数：
3.0.0 以前的版本原样传递 plot_width / plot_height，之后的版本改名为
width / height。)doc";

// The text promises that the categorical column swap happens on a copy, unlike
// quantile_factor_returns and quantile_turnover, whose texts say their labels are rewritten on the
// caller's table.
const char* const kEnsureColumn = R"doc(_ensure_column(df)
--

把表整理成可以做 bokeh 数据源的样子：分类型的列索引换成普通列表（在副本上），
行索引命名为 "index"。返回整理后的表。)doc";

// Whisker example: with Q1 = 1 and Q3 = 3 the IQR is 2, so the whiskers reach 6 and -2, and any
// value outside them is drawn as a point.
const char* const kFactorDistribute = R"doc(factor_distribute(factors)
--

因子分布箱形图：每个日期一个箱体。

Parameters
----------
factors : pandas.DataFrame
    因子值表，行为日期（升序），列为股票

Returns
-------
bokeh.plotting.figure
    箱体为当日的四分位数，须线到 Q3 + 1.5 IQR 与 Q1 - 1.5 IQR，
    须线之外的值画成散点)doc";

// Lags are drawn at their positions in corr starting from 0, and the fixed 0 to 1.1 axis leaves
// room above a lag-0 value of 1.
const char* const kFactorCorrelation = R"doc(factor_correlation(corr)
--

因子自相关性柱状图，纵轴固定为 0 到 1.1。

Parameters
----------
corr : 序列
    各滞后期的自相关系数，依次画在滞后 0, 1, 2, ... 处

Returns
-------
bokeh.plotting.figure)doc";

const char* const kFactorIndustryDistribute = R"doc(factor_industry_distribute(distribute, title)
--

各行业因子均值柱状图。

Parameters
----------
distribute : pandas.DataFrame
    每行一个行业（行索引为行业名），各列取均值；可带属性 industry
    指明行业分类（"sws" 或 "citics_2019"，默认按申万）
title : str
    图标题

Returns
-------
bokeh.plotting.figure)doc";

const char* const kFactorMarketCapDistribute =
    R"doc(factor_market_cap_distribute(distribute, title)
--

各市值分组的因子值折线图。

Parameters
----------
distribute : pandas.DataFrame
    每行一个市值分组（"smallest"、"small"、"medium"、"large"、"largest"，
    至多五行），每列一个日期
title : str
    图标题

Returns
-------
bokeh.plotting.figure)doc";

const char* const kIcSeries = R"doc(ic_series(series, title='IC \u53d8\u5316\u56fe', rolling=12)
--

IC 时序图：每个日期的 IC 画成柱，可叠加滚动均值线。

Parameters
----------
series : pandas.Series
    以日期为索引的 IC 序列
title : str
    图标题
rolling : int
    滚动均值的窗口长度（行数）；0 或 None 时不画滚动均值线

Returns
-------
bokeh.plotting.figure)doc";

// The rows of the heatmap are years and the columns are months, so each cell averages every IC
// dated in that month of that year.
const char* const kIcHeatmap = R"doc(ic_heatmap(series)
--

IC 月度热度图：横轴为月份，纵轴为年份，颜色为当月 IC 均值。
色条按百分比标注（0.05 标为 5.00%）。

Parameters
----------
series : pandas.Series
    以日期为索引的 IC 序列

Returns
-------
bokeh.plotting.figure)doc";

const char* const kIcHistogram = R"doc(ic_histogram(series)
--

IC 频率分布图：IC 的直方图（按密度），叠加以 IC 均值和标准差
为参数的正态密度曲线，并用虚线标出均值。

Parameters
----------
series : pandas.Series
    IC 序列，缺失值不计

Returns
-------
bokeh.plotting.figure)doc";

const char* const kIcIndustryDistribute = R"doc(ic_industry_distribute(distribute, title)
--

行业 IC 柱状图。

Parameters
----------
distribute : pandas.Series
    以行业名为索引的 IC；可带属性 industry 指明所用的行业分类，
    悬浮提示中以该分类命名行业（默认按申万）
title : str
    图标题

Returns
-------
bokeh.plotting.figure)doc";

// The x position is the lag plus one: lag 0 sits at 1 and lag 2 at 3.
const char* const kIcDecay = R"doc(ic_decay(decay, title='IC\u8870\u51cf\u7387')
--

IC 衰减柱状图：滞后 0 期画在 1 处，依此类推。

Parameters
----------
decay : pandas.Series
    以滞后期数（0, 1, 2, ...）为索引的 IC 均值
title : str
    图标题

Returns
-------
bokeh.plotting.figure)doc";

// The q-prefix check applies only when benchmark is None; with a benchmark, rows labelled
// otherwise are accepted.
const char* const kQuantileFactorReturns =
    R"doc(quantile_factor_returns(cumulative_returns, benchmark=None, title='\u5206\u7ec4\u7d2f\u79ef\u6536\u76ca\u5206\u6790')
--

分组累积收益图：每组一条线，可加一条基准线。

Parameters
----------
cumulative_returns : pandas.DataFrame
    每行一组（行标签为 q1、q2 …… 按行的顺序作图），每列一个日期；
    行标签会被替换为其文本形式（在传入的表上）
benchmark : pandas.Series or None
    基准的累积收益，以日期为索引，名称为基准的合约代码
title : str
    图标题

Returns
-------
bokeh.plotting.figure

Raises
------
ValueError
    没有基准时出现不以 "q" 开头的行标签)doc";

// Compounding example: spreads of 0.10 then -0.10 give a cumulative 1.10 x 0.90 - 1 = -0.01, not
// the 0 that a plain sum gives.
const char* const kTopBottomSpreadReturns = R"doc(top_bottom_spread_returns(returns)
--

高低分组收益差图：第一组减最后一组的收益画成柱（左轴），
其复利累积画成线（右轴）。

Parameters
----------
returns : pandas.DataFrame
    每行一组（第一行为最高组，最后一行为最低组），每列一个日期

Returns
-------
bokeh.plotting.figure)doc";

const char* const kQuantileTurnover =
    R"doc(quantile_turnover(turnover, title='\u5206\u7ec4\u6362\u624b\u7387')
--

分组换手率图：每组一条线。

Parameters
----------
turnover : pandas.DataFrame
    每行一组，每列一个日期；行标签会被替换为其文本形式（在传入的表上）
title : str
    图标题

Returns
-------
bokeh.plotting.figure)doc";

}  // namespace corvel::plot::docs
