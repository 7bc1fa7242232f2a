/*
 * Holds the Chinese help texts of the analysis kernels as C strings. Plain texts are literals.
 * Texts assembled from the shared q/period and bins_arr pieces are concatenated during static
 * initialisation and handed to interop::lasting, whose pointer the constant keeps, so each
 * composed text is built once and referenced from then on.
 */
#include "docs.hpp"

#include "interop/docs.hpp"

#include <initializer_list>
#include <string>

namespace corvel::analysis_lib::docs {

namespace {

// The group count and holding period entries, as the turnover and
// weighted-return kernels take them.
constexpr const char* kQAndPeriod = R"doc(q : int
    组数，至少为 1
period : int
    持有期（行数），至少为 1
)doc";

// The entry of the group numbers, first of the quantile-return kernels'
// parameters.
constexpr const char* kBinsParameter = R"doc(Parameters
----------
bins_arr : numpy.ndarray
    二维 float64 或 float32 组号数组，决定计算精度；第 1 行起的值截断后
    必须落在 0..q-1
)doc";

// head + the q and period entries + tail, kept for the process.
const char* around_q_and_period(const std::string& head, const char* tail) {
  // The order is head, then the q and period entries, then tail, so head must end with the entries
  // before q, and tail starts with the Returns section.
  return interop::lasting(head + kQAndPeriod + tail);
}

// The parts joined, kept for the process.
const char* joined(std::initializer_list<const char*> parts) {
  // Parts are appended in list order with no separator, so each part carries its own line breaks.
  std::string text;
  for (const char* part : parts) text += part;
  return interop::lasting(text);
}

}  // namespace

const char* const kModule = R"doc(因子分析用的编译计算核。

这些函数处理二维浮点数组：每一行是一个交易日，每一列是一只股票。
每个函数都有 float64 和 float32 两种实现，由第一个数组参数的元素类型决定
使用哪一种，其余数组参数必须是同一类型。数组按步长原地读取（转置、切片、
倒序的视图都不会被复制），只读数组也可以传入，输入永远不会被修改；
结果总是新分配的数组。计算期间释放 GIL。

不合法的参数在计算开始前就会报错：组数 q 至少为 1，持有期 period 至少为 1，
作为组号使用的值（截断取整后）必须落在 0..q-1，与组号数组配合的数组
不能比它小；违反时抛出 ValueError 并指明出错的参数。计算期间若有其他线程
改写组号数组，使之不再是检查过的组号，同样抛出 ValueError。按组排列的结果
（q * 行数个元素）连同工作内存超过本进程可用内存（物理内存、cgroup 限制与
地址空间限制中最小者）的一半时，在分配之前抛出 MemoryError 并指明 q；
结果的大小只取决于 q 与行数，所以这一检查在读取组号数组之前进行
（bin_weight 的结果与组号数组同形，同样先检查）。
)doc";

// Help of the class whose instances are the dispatched kernels.
const char* const kKernelClass = R"doc(带类型分派的计算核。

调用时按第一个数组参数的元素类型选择 float64 或 float32 实现；
`__signatures__` 给出这两种实现本身（键为 'double' 与 'float'）。
)doc";

// The bounds formula traced for c=10 and q=3 gives base=3 and rem=1. The bounds are 4 for k=0 and
// 7 for k=1, and the last group's bound is c, which is 10. Ranks 1-4 fall in group 0, 5-7 in group
// 1 and 8-10 in group 2.
const char* const kBinRanked2d = R"doc(把每行的排名分成 q 组。

ranked_arr 的单元格是股票在当日的排名（从 1 开始），没有因子值处为 NaN。
设某行有 c 个非 NaN 值，base = c // q，rem = c % q，第 k 组的上界为
(k+1)*base + 1 + floor((k+1)*(rem-1)/q)（k = 0..q-1，最后一组的上界为 c）；
一个值落入上界不小于它的第一组，0 组是最小的排名。
c < q 时部分组为空，排名分散在 0..q-1 之间。

Parameters
----------
ranked_arr : numpy.ndarray
    二维 float64 或 float32 数组，决定计算精度
q : int
    组数，至少为 1

Returns
-------
numpy.ndarray
    与 ranked_arr 形状、类型、内存顺序和数组子类相同的新数组，
    单元格为组号（浮点数）；NaN 单元格、没有值的行，以及大于所有上界的值
    （例如 +inf）为 NaN
)doc";

// The q and period entries are inserted between the bins_arr entry and Returns.
const char* const kCalcQuantileTurnovers = around_q_and_period(R"doc(各组按持有期计算的换手率。

对第 d 行（d 从第一行有组号的行 start 往后 period 行开始）的每个组 k：
组内当日成员中，组号与 period 行之前不同（之前缺失也算不同）的个数，
除以 period 乘以组内成员数。没有成员的组为 NaN；start 到
start + period - 1 行各组为 0；start 之前各行为 NaN。第 0 行不参与
start 的查找。

Parameters
----------
bins_arr : numpy.ndarray
    二维 float64 或 float32 组号数组（例如 bin_ranked_2d 的结果），
    值截断后必须落在 0..q-1，NaN 表示没有组
)doc",
                                                               R"doc(
Returns
-------
numpy.ndarray
    长度为 q * 行数的一维新数组（与 bins_arr 同类型），按组排列：
    第 k * 行数 + d 个元素是第 k 组在第 d 行的换手率
)doc");

// kBinsParameter opens the Parameters heading, so it follows the description directly. q and
// period are written out here because this period entry also mentions the staggered calendars.
const char* const kCalcQuantileReturns = joined({R"doc(各组等权组合的日收益率（错期调仓平均）。

按 period 个错开的调仓日历计算：第 p 个日历在 p, p+period, p+2*period...
行调仓，在第 r 行建仓的组合使用 bins_arr 第 r+1 行的组号，持有到下一个
调仓日。组合在持有期内每行的价值为组内成员净值相对建仓日净值之比的均值
（只计两日净值都存在的成员；有成员的净值之比为 NaN，例如 0/0，则该组
当行没有值），再换算成逐日收益率：相对同一持有期内前一个有值的行的增长，
没有这样的行时相对建仓日，因此缺值的行不会让之前的增长重复计入；
每行每组的结果是各日历
中有值的收益率的均值，都没有值时为 0，第 0 行总是 0。

)doc",
                                                 kBinsParameter, R"doc(returns_arr : numpy.ndarray
    同类型的累计净值数组（每只股票日收益率加 1 的连乘），行数和列数
    不少于 bins_arr
q : int
    组数，至少为 1
period : int
    持有期（行数），也是错开的调仓日历个数，至少为 1

Returns
-------
numpy.ndarray
    长度为 q * 行数的一维新数组，按组排列：第 k * 行数 + d 个元素是第 k 组
    在第 d 行的收益率
)doc"});

// The parameter is named quantile here, matching bin_weight's signature, not q.
const char* const kBinWeight = R"doc(把权重换算成组内权重。

权重和组号都不缺失的单元格，其权重除以同一行同一组所有此类单元格的
权重之和，使每行每组的权重之和为 1；其他单元格为 0。组内权重之和为 0 时
按浮点除法得到 NaN 或无穷大。

Parameters
----------
weight_arr : numpy.ndarray
    二维 float64 或 float32 权重数组，决定计算精度；行数和列数不少于 bins_arr
bins_arr : numpy.ndarray
    同类型的组号数组；权重不缺失处的组号截断后必须落在 0..quantile-1
quantile : int
    组数，至少为 1

Returns
-------
numpy.ndarray
    形状与 bins_arr 相同的二维新数组
)doc";

const char* const kCalcQuantileWeightedReturns =
    around_q_and_period(std::string(R"doc(各组加权组合的日收益率（错期调仓平均）。

与 calc_quantile_returns 相同的错期调仓方法，但组合按权重持有：在第 r 行
建仓的组合使用 bins_arr 和 weight_arr 第 r+1 行的组号与权重，其价值为
权重乘以成员净值相对建仓日净值之比的和，不除以成员数，也不对缺失成员
重新归一化。权重应已在每行每组内归一（例如 bin_weight 的结果）；
权重为 NaN 的组当行没有值。

)doc") + kBinsParameter + R"doc(returns_arr : numpy.ndarray
    同类型的累计净值数组，行数和列数不少于 bins_arr
weight_arr : numpy.ndarray
    同类型的组内权重数组，行数和列数不少于 bins_arr
)doc",
                        R"doc(
Returns
-------
numpy.ndarray
    长度为 q * 行数的一维新数组，按组排列，同 calc_quantile_returns
)doc");

// The default 4.449 stated here must agree with kWinsorizeMadSig and the "(arr, n=4.449)" text
// signature.
const char* const kWinsorizeMad = R"doc(逐行按中位数绝对偏差（MAD）去极值。

对每一行的非 NaN 值：med 为中位数（偶数个值时取中间两个的平均），
mad 为各值与 med 之差的绝对值的中位数（不乘 1.4826），
小于 med - n*mad 的值改为该下界，大于 med + n*mad 的值改为该上界，
NaN 保持不变。没有值的行保持全为 NaN。float32 输入的中位数和边界按
float64 计算，结果写回 float32。

Parameters
----------
arr : 二维缓冲区
    任何提供二维 float64 或 float32 缓冲区的对象（通常是 numpy 数组），
    任意步长，只读亦可，不会被修改
n : float, 默认 4.449
    MAD 的倍数

Returns
-------
numpy.ndarray
    与 arr 形状、类型相同的新数组
)doc";

}  // namespace corvel::analysis_lib::docs
