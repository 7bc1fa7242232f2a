// Help texts of corvel.rolling.  The builders' texts share one layout: a
// summary, the input factors and the window, and the node they return.
#include "docs.hpp"

#include "interop/docs.hpp"

#include <string>

namespace corvel::rolling::docs {

using interop::lasting;
using interop::param;
using interop::section;

namespace {

// The window parameter's description, shared by every builder text.
const std::string kWindowText = "窗口长度（交易日数）";
constexpr const char* kFactorType = "corvel.interface.AbstractFactor";

// Layout shared by all builder texts: summary, a blank line, the Parameters section, a newline,
// then the Returns section with a trailing newline added to the returns text.
const char* builder(const char* summary, const std::string& params, const char* returns) {
  return lasting(std::string(summary) + "\n\n" + section("Parameters", params) + "\n" +
                 section("Returns", std::string(returns) + "\n"));
}

}  // namespace

const char* const kModule = "时间序列算子：滑动窗口因子节点、构造函数及其窗口函数。";

namespace {

// The node classes' parameters: the window function and the window.
const std::string kNodeParams =
    param("func", "function", "窗口函数") +
    param("window", "int", "窗口大小；任何整数（包括 numpy 的各种整数）都按它的 Python int 保存");

}  // namespace

// Built during static initialization; kNodeParams is defined earlier in this file, so it is
// already initialized here.
const char* const kRollingWindowFactor = lasting(
    "滑动窗口因子类。\n\n对单个输入因子的每只股票序列，用窗口函数在长度为 window "
    "的滑动窗口上计算。\n\n" +
    section("Parameters", kNodeParams + param("factor", kFactorType, "输入因子")));

const char* const kCombinedRollingWindowFactor = lasting(
    "组合滑动因子类。\n\n对多个输入因子的每只股票序列，用窗口函数在长度为 window "
    "的滑动窗口上计算；\n各输入因子先对齐到同一个最后交易日。\n\n" +
    section("Parameters", kNodeParams + param("args", kFactorType, "输入因子")) + "\n" +
    section("Notes", "args 中的每一个元素都必须是 AbstractFactor 子类的实例。\n"));

// The caller names the window parameter; only `factor` and the return type are fixed.
const char* single_builder(const char* summary, const char* window) {
  return builder(summary,
                 param("factor", kFactorType, "输入因子") + param(window, "int", kWindowText),
                 "corvel.rolling.RollingWindowFactor");
}

// Unlike single_builder, the window parameter is always named `window` and comes after the two
// factors.
const char* pair_builder(const char* summary, const char* first, const char* first_text,
                         const char* second, const char* second_text) {
  return builder(summary,
                 param(first, kFactorType, first_text) + param(second, kFactorType, second_text) +
                     param("window", "int", kWindowText),
                 "corvel.rolling.CombinedRollingWindowFactor");
}

const char* every() {
  // A function-local static, so the text is assembled on the first call and later calls return the
  // same pointer; it documents a BinaryCombinedFactor return, not a rolling node.
  static const char* text =
      builder("滑动窗口全为真：最近 window 个交易日的值都为真（非零，缺失值也算真）时为真。",
              param("factor", kFactorType, "输入因子") + param("window", "int", kWindowText),
              "corvel.interface.BinaryCombinedFactor");
  return text;
}

}  // namespace corvel::rolling::docs
