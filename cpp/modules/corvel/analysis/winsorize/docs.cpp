/*
 * Holds the help texts of corvel.analysis.winsorize as raw string literals: the module text and
 * one text per function, each function text opening with a signature line followed by a "--" line,
 * the layout from which CPython derives a function's __text_signature__.
 */
#include "docs.hpp"

namespace corvel::winsorize_docs {

// Module text: the three per-series methods, the batch MAD form and the two method tables,
// WINSORIZE_METHODS and BATCH_WINSORIZE_METHODS.
const char* const kModule = R"doc(截面因子值的去极值（缩尾）处理

单个截面（某一交易日各股票的因子值，以股票代码为索引的 Series）可用三种方法去极值：
标准差法 ``winsorize_std``、分位数法 ``winsorize_percentile`` 与中位数绝对偏差法
``winsorize_mad``；``batch_winsorize_mad`` 对整张日期 x 股票的因子表逐行做 MAD 去极值。

WINSORIZE_METHODS
    方法名到单截面函数的字典：'std'、'percentile'、'mad'、'none'（原样返回）
BATCH_WINSORIZE_METHODS
    方法名到整表函数的字典，目前只有 'mad'
)doc";

// States the sample standard deviation (divided by count minus one) and that fewer than two
// present values return the series unchanged, as a new Series.
const char* const kWinsorizeStd = R"doc(winsorize_std(series, n=3)
--

标准差法去极值

以非缺失值的均值与样本标准差（除以个数减一）为准，把序列截断到
[均值 - n * 标准差, 均值 + n * 标准差]；超出上下界的值取为边界值，缺失值保持缺失。
非缺失值少于两个时没有标准差，序列原样返回（一个新的 Series）。

Parameters
----------
series : pandas.Series
    一个截面的因子值，以股票代码为索引
n : float
    标准差的倍数，默认 3

Returns
-------
pandas.Series
    新的序列，索引与名称不变
)doc";

// Records the ValueError for points outside 0 to 1 and numpy's "All-NaN slice encountered" warning
// when every value is missing.
const char* const kWinsorizePercentile = R"doc(winsorize_percentile(series, left=0.025, right=0.975)
--

分位数法去极值

取非缺失值的 left 与 right 分位数（线性插值，与 numpy.nanpercentile 的默认方式一致），
把序列截断到这两个分位数之间。全部缺失时两个分位数都是缺失值，序列原样返回，并给出
numpy 同样的 "All-NaN slice encountered" 运行时警告。

Parameters
----------
series : pandas.Series
    一个截面的因子值
left : float
    下分位点，0 到 1 之间，默认 0.025
right : float
    上分位点，0 到 1 之间，默认 0.975

Returns
-------
pandas.Series
    新的序列

Raises
------
ValueError
    分位点不在 0 到 1 之间
)doc";

// The MAD is taken without a consistency factor, so when more than half the values are equal every
// present value becomes the median.
const char* const kWinsorizeMad = R"doc(winsorize_mad(series, n=4.449)
--

中位数绝对偏差（MAD）法去极值

先取非缺失值的中位数（偶数个值时取中间两个的平均），再取各值与中位数之差的绝对值的
中位数作为 MAD（不乘一致性系数），把序列截断到 [中位数 - n * MAD, 中位数 + n * MAD]。
过半数值相等时 MAD 为 0，所有非缺失值都变为中位数。

Parameters
----------
series : pandas.Series
    一个截面的因子值
n : float
    MAD 的倍数，默认 4.449

Returns
-------
pandas.Series
    新的序列
)doc";

// Only float64 and float32 frames are accepted as they are.
const char* const kBatchWinsorizeMad = R"doc(batch_winsorize_mad(df, n=4.449)
--

对整张因子表逐行做 MAD 去极值

每一行（一个交易日的截面）截断到该行的中位数 ± n * MAD，缺失值保持缺失，整行缺失的
行保持整行缺失。计算由 corvel.analysis._lib.winsorize_mad 一次完成。

Parameters
----------
df : pandas.DataFrame
    日期 x 股票的因子值表，数值须为 64 位或 32 位浮点数
n : float
    MAD 的倍数，默认 4.449

Returns
-------
pandas.DataFrame
    新的表，索引、列与数值类型同输入
)doc";

// The method table is read again on each call.
const char* const kWinsorize = R"doc(winsorize(series, how)
--

按方法名对一个截面去极值

在 WINSORIZE_METHODS 中查找 how（每次调用时重新读取该字典），以各方法的默认参数处理
series；'none' 返回 series 本身。

Parameters
----------
series : pandas.Series
    一个截面的因子值
how : str
    方法名，WINSORIZE_METHODS 的键之一：'std'、'percentile'、'mad'、'none'

Raises
------
corvel.exception.InvalidArgument
    how 不是 WINSORIZE_METHODS 的键
)doc";

// The identity function stored under 'none' in WINSORIZE_METHODS.
const char* const kIdentity = R"doc(<lambda>(s)
--

不做处理，原样返回 s
)doc";

}  // namespace corvel::winsorize_docs
