// corvel.analysis.merovin: help texts.
//
// A text that starts with "NAME(args)\n--\n\n" gives the function its
// signature for inspect and help(); __doc__ keeps only what follows. A
// constructor's C++ callable is named _init_ (see interop/pyclass.hpp), so its
// signature line starts with that name.
#include "modules/corvel/analysis/merovin/docs.hpp"

namespace corvel::merovin::docs {

// The module's __doc__ as a whole, since it has no signature header. It restates what show() in
// module.cpp does (notebook output, the "<step name>.html" file, the INFO record on the
// corvel.analysis.merovin logger, the scrolling column of width-scaled charts), so a change there
// needs this text changed too.
const char* const kModule = R"doc(因子分析结果

管线中每个分析步骤返回一个结果对象：保存该步骤的结果表，提供汇总统计，
并用 show() 作图——在 Jupyter 笔记本中直接显示（BokehJS 只随内核会话中的
第一张图载入笔记本一次，之后的图沿用它；离线时先设置 BOKEH_RESOURCES=inline），
否则写入当前目录下的
"<步骤名>.html"（网页标题为步骤名，写出的文件路径以 INFO 级别记入
logging.getLogger("corvel.analysis.merovin")）。各图上下排列，每张图按页面
宽度等比缩放，页面可向下滚动。)doc";

// Registered with m.def under the name _in_notebook, which the header repeats; the detection and
// its handling of interrupts at import live in charts::in_notebook, not in this text.
const char* const kInNotebook = R"doc(_in_notebook()
--

是否运行在 Jupyter 笔记本内核中（导入时据此设置 USE_JUPYTER_NOTEBOOK）。
没有安装 IPython、不在 IPython 中或在终端 IPython 中时为 False；检测途中的
任何其他异常也按 False 处理，只有 KeyboardInterrupt 与 SystemExit 照常抛出。
导入 merovin 或 tellurin 时的检测被它们打断时，导入以这个异常本身结束（不是
ImportError），模块不留在 sys.modules 中，再次导入时重新检测。)doc";

// Class texts carry no signature header; the spaces around the words stay in __doc__ as written.
const char* const kColorGenerator = " 颜色生成器 ";

// ColorGenerator's constructor sets idx to 0, which nxt_color maps to the palette's first colour.
const char* const kColorGeneratorInit = R"doc(_init_(self)
--

从调色板的第一种颜色开始。)doc";

// The 20 here is the length of Category20_20; nxt_color itself wraps by the length of whatever
// palette the module's globals hold.
const char* const kNxtColor = R"doc(nxt_color(self)
--

返回 Category20_20 调色板中的下一种颜色；用完 20 种颜色后从头循环。)doc";

const char* const kSetFigName = R"doc(_set_fig_name(self, name)
--

 设置图像名称，初始化时进行设置，名称为管线步骤名称 )doc";

const char* const kNewFigure = R"doc(new_figure(**kwargs)
--

 生成统一figure )doc";

const char* const kBaseFigs = R"doc(_figs(self, *args, **kwargs)
--

 由子类继承，生成需要渲染展示的图像列表 )doc";

const char* const kShow = R"doc(show(self, *args, **kwargs)
--

 图像展示 )doc";

const char* const kIC = " IC检验结果 ";

// The header lists the five parameters in their registered order, all of them required, since
// ICMerovin.__init__ gives none a default.
const char* const kICInit =
    R"doc(_init_(self, ic, ic_p_value, ic_decay, ic_industry_distribute, name)
--

Parameters
----------
ic : pandas.DataFrame
    每行一个日期、每列一个收益期的 IC
ic_p_value : pandas.DataFrame
    与 ic 同形状的 p 值
ic_decay : pandas.DataFrame or None
    行索引含 decay 层（滞后期数）的 IC 衰减表
ic_industry_distribute : pandas.DataFrame or None
    每行一个行业的 IC 表，可带属性 industry 指明所用行业分类
name : str
    管线步骤名称，show() 写出的文件名为 "<name>.html")doc";

const char* const kICRolling = R"doc(rolling(self, window=12)
--

rolling ic)doc";

const char* const kICSummary = R"doc(summary(self)
--

 ic summary )doc";

const char* const kICFigs = R"doc(_figs(self, rolling=None)
--

 绘制结果 )doc";

const char* const kQuantileReturn = " 分组收益率检验结果 ";

// The keyword keeps the spelling annulized because the registered parameter is named so; only the
// stored attribute is spelled annualized.
const char* const kQuantileReturnInit =
    R"doc(_init_(self, quantile_turnover=None, quantile_returns=None, quantile_weighted_returns=None, quantile_detail=None, benchmark_return=None, top_minus_bottom_returns=None, quantile_annualized_returns=None, quantile_excess_annulized_returns=None, name=None)
--

各参数原样保存为同名属性；quantile_excess_annulized_returns 保存为属性
quantile_excess_annualized_returns。name 为管线步骤名称。)doc";

const char* const kTopMinusBottom = R"doc(_fig_top_minus_bottom_returns(self)
--

分组多空收益率图：每个收益期一条线。)doc";

const char* const kQuantileReturnFigs = R"doc(_figs(self)
--

 绘制结果 )doc";

const char* const kFactorReturn = " 因子收益率检验结果 ";

const char* const kFactorReturnInit = R"doc(_init_(self, factor_returns=None, name=None)
--

Parameters
----------
factor_returns : pandas.DataFrame
    因子组合的累积收益，每行一个日期、每列一个收益期
name : str
    管线步骤名称)doc";

const char* const kMaxDrawdown = R"doc(max_drawdown(self)
--

 计算最大回撤 )doc";

const char* const kStd = R"doc(std(self, ddof=1)
--

 波动率 )doc";

const char* const kFactorReturnFigs = R"doc(_figs(self)
--

 绘制因子检验收益率曲线 )doc";

const char* const kQuantileStyle = " 分组风险分析结果 ";

const char* const kQuantileStyleInit = R"doc(_init_(self, quantile_exposure=None, name=None)
--

Parameters
----------
quantile_exposure : pandas.DataFrame
    各分组的风格暴露（减去当日均值），行索引为 (date, quantile)
name : str
    管线步骤名称)doc";

// QuantileStyleMerovin._figs returns an empty list, which show() still lays out and outputs.
const char* const kQuantileStyleFigs = R"doc(_figs(self)
--

 绘制结果 )doc";

}  // namespace corvel::merovin::docs
