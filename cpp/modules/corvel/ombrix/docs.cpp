// Help texts of corvel.ombrix.  Each operator's frame function and factor
// builder share their blocks: the title, the parameters both take and what
// else both say; the frame function's text adds how a date is computed.
#include "docs.hpp"

#include "interop/docs.hpp"

#include <string>
#include <utility>
#include <vector>

namespace corvel::ombrix::docs {

using interop::indented;
using interop::lasting;
using interop::param;
using interop::section;

namespace {

using Sections = std::vector<std::pair<std::string, std::string>>;

// summary, body, Parameters, the extra sections, Returns.
const char* compose(const std::string& summary, const std::string& body, const std::string& params,
                    const Sections& extra, const std::string& returns) {
  // Each block is separated by a blank line. An empty body is skipped entirely, so texts that pass
  // "" go straight from the summary to Parameters.
  std::string text = summary + "\n\n";
  if (!body.empty()) text += body + "\n\n";
  // Parameters is followed by a single newline, while each extra section gets two. The Returns
  // content has a trailing newline appended before it is wrapped, and the whole text is handed to
  // lasting so a plain pointer can be returned.
  text += section("Parameters", params) + "\n";
  for (const auto& [title, content] : extra) text += section(title, content) + "\n\n";
  text += section("Returns", returns + "\n");
  return lasting(std::move(text));
}

// This is the first parameter listed in every frame_doc text.
const std::string kFrameParam = param("df", "pandas.DataFrame", "日期 x 股票的因子值表");
const std::string kFactorParam = param("factor", "corvel.interface.AbstractFactor", "输入因子");
constexpr const char* kFrameResult = "pandas.DataFrame";
constexpr const char* kNodeResult = "UnaryOmbrixFactor";
// Appended to frame-function titles only. Factor builders share the same title without it.
constexpr const char* kFunctionMark = "（函数）";

// A frame function's text: its input frame first.
const char* frame_doc(const std::string& title, const std::string& body, const std::string& params,
                      const Sections& extra = {}) {
  // The frame parameter is concatenated before the operator's own params, so df always comes
  // first. The result type is fixed to pandas.DataFrame.
  return compose(title, body, kFrameParam + params, extra, kFrameResult);
}

// A factor builder's text: its input factor first.
const char* factor_doc(const std::string& title, const std::string& body, const std::string& params,
                       const Sections& extra = {}) {
  // Same as frame_doc, but factor comes first and the result type is UnaryOmbrixFactor. Builders
  // with several inputs call compose directly instead.
  return compose(title, body, kFactorParam + params, extra, kNodeResult);
}

// This is the description of the method parameter, shared by rank_frame (nested under kwargs) and
// rank_factor.
const std::string kTieMethods =
    "相同取值的排名方式：\n"
    "\n"
    "- average: 相同值取该组排名的平均值\n"
    "- min: 相同值取该组的最小排名\n"
    "- max: 相同值取该组的最大排名\n"
    "- first: 相同值按在当日出现的先后排名\n"
    "- dense: 与 min 类似，但组与组之间的排名总是只差 1";
constexpr const char* kAscending = "是否按升序排名";

// scale_factor appends the "must be greater than 0" requirement to this text; scale_frame uses it
// unchanged.
constexpr const char* kScaleTo = "缩放系数，缩放后当日绝对值之和等于 to";

// The same bins and ascending parameters are used by both quantile texts.
const std::string kQuantileParams =
    param("bins", "int, 默认 5", "分组数，例如 10 表示分为十组") +
    param("ascending", "bool, 默认 True",
          "True 时组号从低到高为 1, 2, ..., bins；False 时为 bins, bins-1, ..., 1");

// These threshold and pct parameters are shared by all four top/bottom texts.
const std::string kThresholdParams =
    param("threshold", "int or float, 默认 50",
          "截取阈值：pct 为 False 时为股票数量，为 True 时为百分比（50 表示一半）") +
    param("pct", "bool, 默认 False", "是否按百分比截取");

// The top or bottom flags: `end` is "头部"/"尾部", `place` "前"/"后".
std::string flags_title(const char* end, const char* place, bool frame) {
  // For example, ("头部", "前", true) gives "截面取头部（函数）：截面排序后，排名最靠前的若干股票置为 1，其余置为 0"; with frame
  // false, the function mark is left out.
  return std::string("截面取") + end + (frame ? kFunctionMark : "") + "：截面排序后，排名最靠" +
         place + "的若干股票置为 1，其余置为 0";
}

std::string flags_see_also(const char* other, const char* place) {
  // For example, ("bottom", "后") gives "bottom : 取排名最靠后的 N 只（N%）股票". Frame texts pass lowercase
  // names and factor texts pass uppercase ones.
  return std::string(other) + " : 取排名最靠" + place + "的 N 只（N%）股票";
}

// This type string is shared by the frame and factor source parameters, though their descriptions
// differ.
constexpr const char* kIndustrySourceType = "str, 默认 'citics_2019'";
// The trailing newline lets the text appended after it start on a fresh line: gildata and the
// brisol reference on the frame side, jy on the industry_neutralize factor side.
constexpr const char* kIndustrySources =
    "行业分类：sws 为申万行业分类，citics 为中信行业分类，citics_2019 为中信行业分类（2019 "
    "版），\n";
const std::string kFrameIndustrySource =
    param("source", kIndustrySourceType,
          std::string(kIndustrySources) +
              "gildata 为聚源行业分类；其他取值参见 brisol.get_instrument_industry 的说明");
// This is the factor-side note on using the last date's industry. The frame-side variant below
// also covers stocks the data client does not list and the extra client requests.
constexpr const char* kIndustryLastDate =
    "行业分类取自计算区间的最后一个日期，用于之前所有日期（对更早的日期有前视）：\n"
    "区间内变更过行业的股票按最后一个日期的行业归组；区间内退市的股票按它最后一个有值\n"
    "日期的行业归组。";
constexpr const char* kFrameIndustryLastDate =
    "行业分类取自表中最后一个日期（对更早的日期而言用到了之后的行业信息），用于所有日期：\n"
    "期间变更过行业的股票按最后一个日期的行业归组。数据客户端在最后一个日期没有列出的股票\n"
    "（如此前已退市），按它最后一个有有限值的日期的行业归组，每个这样的日期多请求一次客户端；\n"
    "仍没有行业的股票归为同一组。";

}  // namespace

// The class doc constants below are fixed strings rather than texts built through compose.
const char* const kOmbrixFactor = "基础截面因子抽象类";

// The raw literal keeps the Parameters and Examples layout verbatim.
const char* const kUnaryOmbrixFactor = R"doc(单输入截面因子类

Parameters
----------
func : function
    截面计算函数，以 ``func(df, *args, **kwargs)`` 调用，df 为日期 x 股票的因子值表，返回同样形状的表
factor : corvel.interface.AbstractFactor
    输入因子
args :
    传给 func 的额外位置参数
kwargs :
    传给 func 的额外关键字参数

Examples
--------
>>> def cummin(df, **kwargs):
...     return df.cummin(axis=1, **kwargs)
>>> UnaryOmbrixFactor(cummin, Factor('close'))
Ombrix(cummin, Factor('close'))
)doc";

const char* const kCombinedOmbrixFactor = R"doc(将多个因子组合成一个新截面因子的类

Parameters
----------
func : function
    截面计算函数，每个输入因子按顺序对应一个日期 x 股票的因子值表，返回一个新的表
factors : corvel.interface.AbstractFactor
    输入因子，可以有多个

Examples
--------
>>> def add(*dfs):
...     return sum(dfs[1:], dfs[0])
>>> CombinedOmbrixFactor(add, Factor('close'), Factor('open'))
)doc";

// The static local is composed once on first call, and later calls return the same pointer.
const char* rank_frame() {
  // method and ascending are nested as the description of kwargs and show no defaults, unlike
  // rank_factor, which lists them directly with defaults.
  static const char* text = frame_doc(
      "截面排序", "按日期在所有股票之间排序，得到百分比排名，取值在 (0, 1] 内，缺失值保持缺失。",
      param("kwargs", "",
            param("method", "str", kTieMethods) + param("ascending", "bool", kAscending)));
  return text;
}

const char* rank_factor() {
  // There is no body, so the text goes from the title straight to Parameters.
  static const char* text = factor_doc("截面排序", "",
                                       param("method", "str, 默认 'average'", kTieMethods) +
                                           param("ascending", "bool, 默认 True", kAscending));
  return text;
}

const char* scale_frame() {
  static const char* text =
      frame_doc(std::string("截面缩放") + kFunctionMark,
                "每个日期内，各股票的值除以当日所有有限值的绝对值之和，再乘以 to。",
                param("to", "float or int, 默认 1", kScaleTo));
  return text;
}

const char* scale_factor() {
  // The positivity requirement appears only in the factor text.
  static const char* text = factor_doc(
      "截面缩放", "", param("to", "float or int, 默认 1", std::string(kScaleTo) + "，必须大于 0"));
  return text;
}

const char* demean_frame() {
  // Passing empty params leaves df as the only parameter listed.
  static const char* text = frame_doc(std::string("截面去均值") + kFunctionMark,
                                      "每个日期内，各股票的值减去当日所有有限值的均值。", "");
  return text;
}

const char* demean_factor() {
  // Both body and params are empty, so only the title, factor and Returns remain.
  static const char* text = factor_doc("截面去均值", "", "");
  return text;
}

const char* zscore_frame() {
  static const char* text = frame_doc(
      std::string("截面标准化") + kFunctionMark,
      "每个日期内，各股票的值减去当日有限值的均值，再除以当日有限值的样本标准差（除数 n - 1）。",
      "");
  return text;
}

const char* zscore_factor() {
  static const char* text = factor_doc("截面标准化", "", "");
  return text;
}

const char* quantile_frame() {
  // Only the frame text describes grouping and the all-missing rows; quantile_factor has just the
  // title and params.
  static const char* text = frame_doc(
      std::string("截面分位数") + kFunctionMark,
      "每个日期内按取值把股票等频分成 bins 组，最低的一组为第 1 组。当日无法分组的（有效值过少，\n"
      "或相同取值过多导致分组边界重复）整行为缺失值。",
      kQuantileParams);
  return text;
}

const char* quantile_factor() {
  static const char* text = factor_doc("截面分位数", "", kQuantileParams);
  return text;
}

const char* top_frame() {
  // The See also block is placed between Parameters and Returns, because compose writes extra
  // sections in that order.
  static const char* text = frame_doc(flags_title("头部", "前", true), "", kThresholdParams,
                                      {{"See also", flags_see_also("bottom", "后")}});
  return text;
}

const char* top_factor() {
  static const char* text = factor_doc(flags_title("头部", "前", false), "", kThresholdParams,
                                       {{"See also", flags_see_also("BOTTOM", "后")}});
  return text;
}

const char* bottom_frame() {
  static const char* text = frame_doc(flags_title("尾部", "后", true), "", kThresholdParams,
                                      {{"See also", flags_see_also("top", "前")}});
  return text;
}

const char* bottom_factor() {
  static const char* text = factor_doc(flags_title("尾部", "后", false), "", kThresholdParams,
                                       {{"See also", flags_see_also("TOP", "前")}});
  return text;
}

const char* industry_neutralize_frame() {
  // The body is the frame-side last-date note wrapped by the infinity rule and the RuntimeWarning
  // note. The source parameter comes from kFrameIndustrySource.
  static const char* text = frame_doc(
      std::string("截面行业中性化") + kFunctionMark,
      std::string("每个日期内，各股票的值减去其所在行业当日有限值的均值；无穷值视为缺失。\n") +
          kFrameIndustryLastDate +
          "\n某行业当日没有有限值时，该行业当日的结果为缺失，并像 numpy 的 nanmean "
          "一样给出\nRuntimeWarning（Mean of empty slice）；因子节点求值时结果相同，不给出该警告。",
      kFrameIndustrySource);
  return text;
}

const char* industry_neutralize_factor() {
  // The factor variant states that no warning is given and that an invalid source raises
  // AssertionError. Its source description ends with jy rather than gildata.
  static const char* text = factor_doc(
      "截面行业中性化",
      std::string(kIndustryLastDate) +
          "\n某行业某日没有值时，该行业当日的结果为缺失（不给出警告）。source "
          "不是下列四种分类之一时引发\nAssertionError，并列出这四种分类。",
      param("source", kIndustrySourceType, std::string(kIndustrySources) + "jy 为聚源行业分类"));
  return text;
}

const char* fillna_frame() {
  // The fill rule comes first, then the shared frame-side last-date note.
  static const char* text =
      frame_doc(std::string("截面用行业均值填充缺失值") + kFunctionMark,
                std::string("每个日期内，缺失（或无穷）的值用其所在行业当日有限值的均值填充；") +
                    "行业当日没有有限值时保持缺失。\n" + kFrameIndustryLastDate,
                kFrameIndustrySource);
  return text;
}

const char* fillna_factor() {
  // The source description is written inline here rather than built from kIndustrySources; it
  // groups citics and citics_2019 together and has no 2019 note.
  static const char* text = factor_doc(
      "截面用行业均值填充缺失值",
      std::string(kIndustryLastDate) +
          "\nsource 不是下列四种分类之一时引发 AssertionError，并列出这四种分类。",
      param(
          "source", kIndustrySourceType,
          "行业分类：sws 为申万行业分类，citics 和 citics_2019 为中信行业分类，jy 为聚源行业分类"));
  return text;
}

const char* regression_frame() {
  // compose is called directly because the inputs are Y plus several X frames, not a single df.
  // The Returns value is still a DataFrame.
  static const char* text =
      compose("截面回归拟合函数",
              "每个日期内，用 X 对 Y 做最小二乘回归，返回残差；Y 或任一 X "
              "不是有限值的股票当日不参与回归，\n"
              "结果为缺失值。各表按位置对应（第 i 行、第 j 列为同一日期、同一股票）。",
              param("Y", "pandas.DataFrame", "拟合目标") +
                  param("X", "pandas.DataFrame", "回归变量 Xi，可以有多个") +
                  param("add_const", "bool, 默认 True", "是否包含常数项"),
              {}, kFrameResult);
  return text;
}

const char* regression_factor() {
  // The Examples section goes through the extra list, and the result type is CombinedOmbrixFactor
  // rather than the unary node.
  static const char* text =
      compose("截面回归拟合", "每个日期内，用 X 对 Y 做最小二乘回归，因子值为回归残差。",
              param("Y", "corvel.interface.AbstractFactor", "拟合目标因子") +
                  param("X", "corvel.interface.AbstractFactor", "回归变量因子，至少一个") +
                  param("add_const", "bool, 默认 True",
                        "拟合模型是否含常数项：False 时为 X·θ = Y，True 时为 X·θ + 常数 = Y"),
              {{"Examples",
                ">>> CS_REGRESSION_RESIDUAL(Factor('close'), Factor('open'))\n"
                "Ombrix(functools.partial(<built-in function regression>, add_const=True), "
                "(Factor('close'), Factor('open')))"}},
              "CombinedOmbrixFactor");
  return text;
}

const char* symmetric_orth_factor() {
  // X1 and X2 are listed separately before the variadic X, and no extra sections are added.
  static const char* text = compose(
      "对称正交，等权相加",
      "每个日期内先对各因子做截面标准化，再对所有因子都有值的股票做对称正交（Löwdin 正交），\n"
      "最后把正交后的因子等权相加。某日因子的协方差矩阵奇异或不是有限值时（例如有值的股票数\n"
      "不多于因子数），该日结果为缺失值并给出警告。",
      param("X1", "corvel.interface.AbstractFactor", "因子 1") +
          param("X2", "corvel.interface.AbstractFactor", "因子 2") +
          param("X", "corvel.interface.AbstractFactor", "更多因子"),
      {}, "CombinedOmbrixFactor");
  return text;
}

}  // namespace corvel::ombrix::docs
