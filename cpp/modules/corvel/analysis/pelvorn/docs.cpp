/*
 * Help texts of corvel.analysis.pelvorn, matched one to one with the class and method
 * registrations in module.cpp. Most are raw literals; the two per-day flag texts are assembled by
 * day_flag_doc from interop's section and param helpers while statics are initialised. Every text
 * opens with a signature line, a separator and a blank line.
 */
#include "docs.hpp"

#include "interop/docs.hpp"

#include <string>

namespace corvel::pelvorn_docs {

namespace {

// is_st_stock and is_suspended: one flag per stock on one day.
const char* day_flag_doc(const char* name, const char* question, const char* true_means) {
  using interop::param;
  using interop::section;
  // This is the shared shape of is_st_stock and is_suspended: the name and the question differ,
  // while the parameters and the boolean array return are the same.
  std::string text =
      std::string(name) + "(order_book_ids, date)\n--\n\n各股票在 date 当日" + question + "\n\n";
  text += section("Parameters",
                  param("order_book_ids", "str or list of str", "一个股票代码或代码列表") +
                      param("date", "str, datetime or pandas.Timestamp", "日期")) +
          "\n";
  text += section("Returns", std::string("numpy.ndarray\n    布尔数组，与代码一一对应，True 表示") +
                                 true_means + "\n");
  // text is a local string, so the pointer returned is the one interop::lasting gives back, not
  // text's own buffer.
  return interop::lasting(std::move(text));
}

}  // namespace

const char* const kModule = R"doc(因子分析所用的行情数据接口

``Pelvorn`` 把因子分析需要的问题（交易日、后复权收盘价与日收益、ST、停牌、新股、一级行业、
风格因子暴露、市值、指数成分）转成对行情客户端 brisol 的请求，并整理成 pandas / numpy
的结果；类中没有定义的属性都取自 brisol 模块本身。
)doc";

// The static-method and forwarding rules stated here follow the def_staticmethod and __getattr__
// registrations in module.cpp.
const char* const kPelvorn = R"doc(因子分析的行情数据接口

无状态，构造时不需要参数。除 get_industry_tag 外的方法都是静态方法；所有请求都使用
brisol 的默认市场。实例上访问类中没有的属性（如 index_components、get_price、
all_instruments）时返回 brisol 模块的同名属性。

取一段日期的方法（get_trading_dates、get_close_price、get_price_change_rate、
get_combined_index_components）在起始日期晚于结束日期时抛出 ValueError，并写出这两个日期，
不向客户端请求。客户端回答的日期（文本 'YYYY-MM-DD'、datetime.date 或 Timestamp）都按
pandas.Timestamp 读取。

Examples
--------
>>> source = Pelvorn()
>>> source.get_trading_dates('2020-01-01', '2020-01-31')
>>> source.index_components('000300.XSHG', '2020-01-02')
)doc";

const char* const kInit = R"doc(_init_(self)
--

创建数据接口，不需要参数，也不保存任何状态
)doc";

const char* const kGetTradingDates = R"doc(get_trading_dates(start, end)
--

start 到 end 之间（含两端）的交易日

Returns
-------
pandas.DatetimeIndex
    升序排列的交易日
)doc";

const char* const kIsStStock = day_flag_doc("is_st_stock", "是否为 ST 股票", "当日为 ST");

// Covers both paths of get_close_price: the whole-frame extra, and get_price rows unstacked by
// instrument.
const char* const kGetClosePrice = R"doc(get_close_price(order_book_ids, start_date, end_date)
--

后复权收盘价

每次调用都重新向客户端请求，不保留任何结果。客户端提供整表读取 get_price_frame（见
corvel.data_client）且其 get_price 仍是它自己的函数时，一次读出日期 × 股票的表；否则按
get_price(order_book_ids, start_date, end_date, fields="close", adjust_type="post",
expect_df=True) 读取后按股票展开。

Returns
-------
pandas.DataFrame
    每行一个日期（升序），每列一只股票；没有数据时为空表
)doc";

// Worked case: a stock listed on day 0 and asked about on day 179 gives 179 < 180, so True; a date
// before listing gives a negative count, which is also True.
const char* const kIsNewStock = R"doc(is_new_stock(order_book_id, date)
--

股票在 date 时是否为上市不足 180 个自然日的新股

Parameters
----------
order_book_id : str
    股票代码
date : pandas.Timestamp or datetime
    日期

Returns
-------
bool
    上市日到 date 的天数小于 180 时为 True（上市日在 date 之后也为 True）
)doc";

const char* const kIsSuspended = day_flag_doc("is_suspended", "是否停牌", "当日停牌");

// Only this signature names self, since get_industry_tag alone is registered with cls.def rather
// than def_staticmethod.
const char* const kGetIndustryTag = R"doc(get_industry_tag(self, order_book_ids, date)
--

各股票在 date 当日的中信（citics_2019）一级行业名称

Returns
-------
pandas.Series
    以股票代码为索引的行业名称；没有行业的股票不在其中
)doc";

// The start rule comes from asking for prices from the previous trading day and then dropping the
// first pct_change row.
const char* const kGetPriceChangeRate = R"doc(get_price_change_rate(stocks, start_date, end_date)
--

后复权收盘价的日收益率

Parameters
----------
stocks : str or list of str
    一个股票代码或代码列表
start_date, end_date :
    起止日期；start_date 不是交易日时从其后的第一个交易日开始

Returns
-------
pandas.DataFrame
    每行一个交易日，每列一只股票的当日收益率
)doc";

const char* const kGetCombinedIndexComponents =
    R"doc(get_combined_index_components(index_name, start_date, end_date)
--

start_date 到 end_date 期间任一时刻属于指数的全部成分股

Returns
-------
list of str
    不重复、升序排列的股票代码
)doc";

const char* const kGetStyleFactor = R"doc(get_style_factor(stocks, date, factors)
--

各股票在 date 当日的风格因子暴露

Parameters
----------
stocks : list of str
    股票代码列表
date :
    日期
factors : list of str or None
    风格因子名称，None 表示全部

Returns
-------
pandas.DataFrame or None
    以股票代码为索引、每列一个风格因子的新表；没有数据时记录一条警告并返回 None
)doc";

const char* const kGetMarketCap = R"doc(get_market_cap(stocks, date)
--

各股票在 date 当日的总市值

Returns
-------
pandas.Series
    名为 market_cap、以股票代码为索引的市值；没有数据时为空序列
)doc";

const char* const kGetattr = R"doc(__getattr__(self, item)
--

类中没有定义的属性取自 brisol 模块
)doc";

}  // namespace corvel::pelvorn_docs
