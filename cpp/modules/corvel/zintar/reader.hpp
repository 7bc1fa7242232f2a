// The formula reader: turns the text of a factor expression into a syntax
// tree (parse) and the tree into a factor (evaluate).
//
// The notation is the subset of Python's expression syntax in which the alpha
// formulas are written, read with Python's precedence and associativity:
//   expression  := bitor [('<' | '==') bitor]     (one comparison, no chains)
//   bitor       := sum ('|' sum)*
//   sum         := term (('+' | '-') term)*
//   term        := operand (('*' | '/') operand)*
//   operand     := '-' NUMBER                      (a negative literal)
//                | power
//   power       := primary ['**' operand]          (right-associative)
//   primary     := NUMBER
//                | (NAME | '(' expression ')') ('.' NAME | '(' arguments ')')*
//   arguments   := [expression (',' expression)* [',']]
// A number without '.' or exponent is an int literal of any size; any other
// number is a float literal, the double nearest to the written decimal.
// A minus sign is only a literal's sign: a negation is written as a product,
// and a negative literal cannot be the base of '**' (Python would read
// `-2 ** 2` as `-(2 ** 2)`).  Keyword arguments, unary '+', other operators
// and chained comparisons are refused.
//
// The text is ASCII: any other character is refused, named with its code
// point. Names beginning with '__' are refused, and so are attributes
// beginning with '_' and those that reach frames (gi_frame, f_globals, ...):
// a formula combines the namespace's operators and fields, and nothing in it
// may lead to the interpreter's internals. Refusals, like every malformed
// text, are SyntaxErrors whose column counts characters, from 1.
//
// Evaluation follows the interpreter's order and rules: a call's callee, then
// its arguments left to right; the left operand before the right one; every
// call and operation makes a new object; names are looked up in the given
// namespace and, outside it, among the numeric builtins kNumericBuiltins only
// (NameError otherwise: no other builtin is reachable); the operators go
// through the number protocol and rich comparison (PyNumber_Add,
// PyObject_RichCompare, ...), so a number on the left reaches the factor's
// reflected operation.
//
// A formula computes factor trees from factors and numbers, and nothing in it
// may take unbounded time or memory. So, part by part as it is evaluated:
//   - every int stays below 2 ** 1024 (kMaxIntBits), the float range: a
//     larger one could never meet a factor's float values.  Int literals are
//     measured before they are converted, and a power of ints (`**`, `pow`
//     without a modulus) is refused before it is computed when its result
//     would be that large;
//   - `round` takes at most kMaxRoundDigits digits either side of the point;
//   - no part is text (str, bytes, bytearray), and no sequence is repeated
//     by `*`;
//   - numbers have no attributes (`(1).to_bytes(n)` would make n bytes).
// A refused part is a SyntaxError like a malformed text, whose reason quotes
// the part of the formula and whose column is where that part begins.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::zintar {

namespace py = pybind11;

enum class NodeKind { kInt, kFloat, kName, kAttribute, kCall, kBinary, kCompare };

enum class Op { kNone, kAdd, kSub, kMul, kDiv, kPow, kOr, kLt, kEq };

struct SyntaxNode {
  NodeKind kind = NodeKind::kName;
  Op op = Op::kNone;
  std::string text;   // literal digits (sign included), name or attribute name
  size_t column = 0;  // 0-based offset of the node's first character
  size_t end = 0;     // 0-based offset just past its last character
  // kAttribute: {object}; kCall: {callee, arguments...}; kBinary/kCompare: {left, right}
  std::vector<SyntaxNode> children;
  size_t depth = 1;  // levels of the tree below and including this node
};

// A malformed formula; `column` is the 0-based offset where reading stopped.
class FormulaError : public std::runtime_error {
 public:
  FormulaError(const std::string& what, size_t column)
      : std::runtime_error(what), column_(column) {}
  size_t column() const { return column_; }

 private:
  size_t column_;
};

// Formulas nest at most this deep: parentheses, calls and powers inside one
// another (as Python's own parser, which refuses more than 200 nested
// parentheses), and operations chained into one tree (a - b - c - ... is as
// deep as it is long).  Deeper text is refused as malformed, so that reading
// and evaluating stay within the thread's stack.
inline constexpr size_t kMaxNesting = 200;
inline constexpr size_t kMaxDepth = 1000;

// The bounds on what a formula computes besides factors (see above).
inline constexpr int64_t kMaxIntBits = 1024;
inline constexpr int64_t kMaxRoundDigits = 1024;

SyntaxNode parse(std::string_view text);

// Builds the object the expression parsed from `text` describes in `globals`
// (a module's namespace).  Python errors propagate as py::error_already_set;
// a part refused by the bounds above throws FormulaError.
py::object evaluate(const SyntaxNode& node, const py::dict& globals, std::string_view text);

// The builtins a formula may name besides the namespace: functions of
// numbers that reach nothing else.
inline constexpr const char* kNumericBuiltins[] = {"abs", "max", "min", "pow", "round"};

// A name of a formula: `globals`, then kNumericBuiltins (NameError otherwise).
py::object lookup(const std::string& name, const py::dict& globals);

// parse + evaluate; a malformed text raises SyntaxError naming `label`, the
// reason and the position.
py::object read(const std::string& label, std::string_view text, const py::dict& globals);

}  // namespace corvel::zintar
