/*
 * Holds the help text of corvel.zintar as one raw string, declared extern in docs.hpp so that
 * module.cpp can hand it to ModuleBody as the module's docstring.
 */
#include "docs.hpp"

namespace corvel::zintar::docs {

// The examples in this text expect ALPHA_(101) to print alpha101's tree and ALPHAS() to hold 101
// entries, so they only stay true while the formula table and ALPHAS keep matching them.
const char* const kModule = R"doc(101 个公式化 Alpha 因子库。

导入本模块时即按公式表构建全部 101 个 Alpha 的因子表达式树，此后不再改变；
构建时不读取任何行情数据。每个 Alpha 与其他因子一样用 execute_factor 计算。

模块提供：

- 基础字段 OPEN、CLOSE、LOW、HIGH、VOLUME（行情叶子因子本身）、
  RETURNS（日收益率 (CLOSE - REF(CLOSE, 1)) / REF(CLOSE, 1)）、
  CAP（总市值 market_cap）和 VWAP（成交额 / 成交量）；
- ADV(n)：n 日平均成交量 MA(VOLUME, n)，每次调用新建一个节点；
- alpha001 ... alpha101：各 Alpha 的因子树；
- ALPHA_(n)：按编号取 Alpha（没有该编号时返回 None）；
- ALPHAS()：新建一个字典，键为 'WorldQuant_<全局名>'，值为模块中名字含 "alpha" 的全部全局对象，
  按模块命名空间顺序排列。

``from corvel.zintar import *`` 只导入 ALPHA_ 和 ALPHAS。

公式中每个运算符调用和每个算术、比较运算都会新建一个节点：同一子表达式写两次就是两个节点，
各 Alpha 之间只共享基础字段及其中的叶子因子。其中的行业中性化节点在构建时各打印一行来源说明。

Examples
--------
>>> from corvel.zintar import ALPHA_, ALPHAS
>>> ALPHA_(101)
((Factor('close') - Factor('open')) / ((Factor('high') - Factor('low')) + 0.001))
>>> len(ALPHAS())
101
)doc";

}  // namespace corvel::zintar::docs
