/*
 * Defines, as raw string literals, the help texts declared in docs.hpp, which module.cpp passes to
 * pybind11 as docstrings of two module functions and the CachedHalvern class.
 */
#include "halvern.hpp"

namespace corvel::halvern::docs {

// Docstring of get_universe_mask; it should track the arguments and defaults bound in
// define_functions, such as market defaulting to 'cn'.
const char* const kGetUniverseMask = R"doc(股票池掩码：每个日期哪些股票属于该指数。

Parameters
----------
order_book_ids : list of str
    股票代码，掩码的列按这个顺序
start_date, end_date :
    起止日期
universe : str
    指数代码，如 '000300.XSHG'；None 或 'all' 表示不限制
market : str，默认 'cn'
    市场代码；'hk' 时按港股交易日对齐

Returns
-------
pandas.DataFrame 或 None
    以日期为行、股票代码为列的布尔表，属于指数时为 True；没有限制或没有成分股数据时为 None
)doc";

// Docstring of align_with_hk_trading_dates: the input needs at least one dated row.
const char* const kAlignWithHkTradingDates = R"doc(把以日期为索引的表对齐到港股交易日。

港股交易日上没有数据的，沿用此前最近一个日期的值。

Parameters
----------
df : pandas.DataFrame
    以日期为索引的表，至少一行

Returns
-------
pandas.DataFrame
    以港股交易日为索引的新表
)doc";

// CachedHalvern's class docstring; its list of always-cached adjusted fields mirrors
// kAdjustedFields in cached.cpp, so a change to either should reach the other.
const char* const kCachedHalvern = R"doc(带缓存的执行上下文。

初始化时预先把常用数据缓存在进程内，之后计算多个因子时直接从缓存读取，
不必每次都向行情数据客户端取数。

可缓存的数据包括日线行情字段（默认后复权）、财务因子、公式化 alpha 因子和技术指标等。
不指定任何内容时，只缓存后复权日线字段 open、close、high、low、total_turnover、
volume 和 num_trades。

用法::

    CachedHalvern.init(order_book_ids, start_date, end_date, leaves=None, universes=None)

Parameters
----------
start_date, end_date :
    缓存数据的起止日期。start_date 要足够早，能覆盖第一个计算日期加上因子最长的回看窗口。
order_book_ids : list of str
    要缓存数据的股票代码；计算时请求的股票（包括 FIX 固定的股票）不在其中的，其数据为缺失值，
    每次计算给出一次警告，列出这些股票（前若干只及总数）和缓存中的股票与日期。
leaves : str 或 list, 默认 None
    除后复权行情字段（总会缓存）以外还要缓存的字段名，例如不复权行情 'close_unadjusted'、
    财务因子 'pe_ratio'。
universes : str 或 list
    需要缓存成分股掩码的股票池，避免每次计算都重新获取。

缓存只覆盖 init 给出的股票和日期区间：区间之外（包括窗口所需的回看区间）的数据为缺失值。

Examples
--------
>>> CachedHalvern.init(order_book_ids, '20150101', '20201231',
...                    leaves=['pe_ratio'], universes=['000852.XSHG'])
>>> f = (Factor('close') + Factor('open')) / 2
>>> execute_factor(f, order_book_ids, '20200101', '20200131',
...                universe='000852.XSHG', halvern_class=CachedHalvern)
)doc";

}  // namespace corvel::halvern::docs
