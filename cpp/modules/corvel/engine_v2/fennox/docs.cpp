/*
 * Keeps the module's help texts as constant strings, declared extern under corvel::fennox::docs in
 * fennox.hpp (three of them also in docs.hpp). Raw literals keep the line breaks and the
 * numpy-style Parameters, Returns and Raises sections exactly as written.
 */
#include "fennox.hpp"

namespace corvel::fennox::docs {

// Its rules on ids and dates restate read_ids, read_date, check_dates_in_order and
// check_loaded_range in arguments.cpp, so a change to either side must be made in both.
const char* const kExecuteFactor = R"doc(计算因子值。

加载因子树的叶子所需的数据（含窗口需要的回看区间），计算因子树，返回以交易日为行、
股票代码为列的因子值表。

Parameters
----------
factor : corvel.interface.AbstractFactor
    要计算的因子
order_book_ids : list of str
    股票代码列表，结果的列按这个顺序。任何可迭代的代码序列（tuple、numpy 数组、pandas
    Index 或 Series）都按其中的元素使用；单个字符串表示一只股票。数据客户端不认识的代码会发出
    警告并列出这些代码，其值为 NaN。结果与代码的顺序无关；重复的代码只计算一次（截面运算中
    也只算一只股票），在结果中每次出现的位置都给出它的列（存储因子的单个叶子除外，其列为
    客户端返回的列）。FIX 锁定的股票不在列表中时照样加载其数据，但锁定的因子含截面运算时，
    截面只在这些代码上计算，此时抛出 ValueError，请把锁定的股票加入列表
start_date, end_date : str、int、date 或 Timestamp
    起止日期（含两端），与数据客户端 brisol 的读法相同：整数按 yyyymmdd 读（20240603 即
    2024-06-03），浮点数和布尔值不是日期；起始日期晚于结束日期时抛出 ValueError（写出两个
    日期，不论因子是否回看）。结束日期超过最新有成交量数据的交易日时会回退并发出
    警告。起始日期晚于最新交易日，或因子需要回看而区间早于数据的第一个交易日时，报错并给出
    数据覆盖的日期范围
universe : str，默认 None
    股票池（指数代码，如 '000300.XSHG'）；不在股票池中的值为 NaN。None 或 'all' 表示不限制
halvern_class : 类，默认 None
    执行上下文类，None 表示 ThreadingHalvern；可用 CachedHalvern 读取预先缓存的数据
market : str，默认 'cn'
    市场代码

Returns
-------
pandas.DataFrame
    因子值，未交易的日期为 NaN

Notes
-----
存储因子和自定义叶子由执行上下文的工作线程读取和计算。调用返回或抛出异常（包括 Ctrl-C
中断）之前，本次调用交给工作线程的任务都已结束：还没开始的不再运行，正在读数据的由数据
客户端的 stoppable_reads 中断（客户端没有这一功能时等它读完），正在计算的自定义叶子等它
算完。数据客户端提供 hold_store 时，调用期间一直持有当前数据库，其他线程的 brisol.init
等调用结束后才切换，所以一次结果的数据都来自同一个数据库（见 corvel.data_client）。
)doc";

// Says the end date comes back unchanged when it is before the latest trading day, and otherwise
// the latest day or the day before it.
const char* const kEnsureEndDate = R"doc(确保结束日期有成交量数据。

不早于最新交易日时，每次调用都向客户端查询最新交易日是否已有成交量；只有告知数据版本
（store_generation，见 corvel.data_client）的客户端，在同一数据版本上已查到有成交量的
日期不再重复查询。

Parameters
----------
end_date : Timestamp
    请求的结束日期
market : str，默认 'cn'
    市场代码

Returns
-------
日期
    早于最新交易日时原样返回；否则为最新交易日，若最新交易日还没有成交量数据则为其前一交易日

Raises
------
CorvelDataUnavailable
    客户端在最新交易日没有列出任何股票（all_instruments('CS') 没有行），无从查询成交量
)doc";

// Declared only in fennox.hpp, like kResultReuse below, and not in docs.hpp.
const char* const kSetResultReuse = R"doc(打开或关闭计算结果内存的保留。

execute_factor 的中间结果和返回的因子值表（1 MiB 以上的）释放后，其内存留给之后的结果，
免去新内存首次写入时系统逐页分配清零的开销：计算进行中最多保留进程可用内存的四分之一且
不超过 2 GiB；两次计算之间最多保留此前各次计算中同时存在的结果最多时的大小（也不超过前述上限）。关闭后，保留的内存在
计算结束时（不在计算中时立即）释放，计算之外释放的结果内存也直接归还系统。

Parameters
----------
on : bool
    True 打开，False 关闭；其他值抛出 ValueError

Returns
-------
bool
    之前的设置
)doc";

const char* const kResultReuse = R"doc(计算结果的内存是否在两次计算之间保留（见 set_result_reuse）。

Returns
-------
bool
    当前设置
)doc";

// A plain one-line literal, unlike the raw texts above.
const char* const kExecFunc = "if fixed is True, we keep the same data size in context";

}  // namespace corvel::fennox::docs
