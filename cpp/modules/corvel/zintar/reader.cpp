// Tokenizer, recursive-descent parser and evaluator of the formula notation
// (grammar and rules in reader.hpp).
#include "reader.hpp"

#include "interop/globals.hpp"
#include "interop/recursion.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

namespace corvel::zintar {

namespace {

// kOther stands for any operator the notation lacks, so the parser can name it in an "unsupported
// operator" message; kEnd closes every token list.
enum class Tok {
  kEnd,
  kName,
  kNumber,
  kLParen,
  kRParen,
  kComma,
  kDot,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPower,
  kLess,
  kEqualEqual,
  kBar,
  kOther
};

// text is a view into the formula text, which must outlive the token; column is the byte offset of
// its first character.
struct Token {
  Tok kind = Tok::kEnd;
  std::string_view text;
  size_t column = 0;
};

// Only ASCII reaches these tests, because tokenize refuses bytes of 0x80 and above first.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The reason for refusing the non-ASCII character that starts at byte i of
// the UTF-8 text (formulas are ASCII): the whole character and its code
// point ("non-ASCII character '，' (U+FF0C)"), or the byte's value when it
// starts no valid UTF-8 sequence.
std::string non_ascii(std::string_view s, size_t i) {
  // The byte count comes from the lead byte: F0–F4 gives 4, E0–EF gives 3, C2–DF gives 2, and
  // anything else (a continuation byte, C0, C1, F5 and above) gives 0, which marks the byte
  // invalid.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  const size_t length = lead >= 0xF0 && lead < 0xF5   ? 4
                        : lead >= 0xE0 && lead < 0xF0 ? 3
                        : lead >= 0xC2 && lead < 0xE0 ? 2
                                                      : 0;
  // Keeps the payload bits of the lead byte (3, 4 or 5 of them); with length 0 the mask is unused
  // because valid is already false.
  uint32_t code = length == 4 ? lead & 0x07u : length == 3 ? lead & 0x0Fu : lead & 0x1Fu;
  // A sequence cut short by the end of the text is invalid.
  bool valid = length > 0 && i + length <= s.size();
  // Each continuation byte must be 10xxxxxx and adds six bits: for '，' (EF BC 8C), 0xF becomes
  // 0x3FC and then 0xFF0C.
  for (size_t k = 1; valid && k < length; ++k) {
    valid = (byte(i + k) & 0xC0) == 0x80;
    code = (code << 6) | (byte(i + k) & 0x3Fu);
  }
  // Rejects code points above U+10FFFF, surrogates and overlong forms, such as E0 80 80, which
  // spells a code point below 0x800 in three bytes.
  valid = valid && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) &&
          code >= (length == 4   ? 0x10000u
                   : length == 3 ? 0x800u
                                 : 0x80u);
  // Sixteen bytes hold "0x" plus two digits, or "U+" plus up to six digits, with the terminator.
  char hex[16];
  if (!valid) {
    // An invalid sequence reports only its first byte, e.g. "non-ASCII byte 0x80" for a stray
    // continuation byte.
    std::snprintf(hex, sizeof(hex), "0x%02X", static_cast<unsigned>(lead));
    return std::string("non-ASCII byte ") + hex;
  }
  std::snprintf(hex, sizeof(hex), "U+%04X", static_cast<unsigned>(code));
  return "non-ASCII character '" + std::string(s.substr(i, length)) + "' (" + hex + ")";
}

// Names and attributes a formula never needs and that lead out of it: the
// interpreter's special names, private attributes, and the attributes that
// reach frames and their namespaces.
bool refused_name(std::string_view name) { return name.substr(0, 2) == "__"; }
// A leading underscore covers private and dunder attributes; the list adds frame, code and
// traceback attributes whose names start with a letter.
bool refused_attribute(std::string_view name) {
  static const char* const kFrameAttributes[] = {
      "gi_frame", "gi_code", "cr_frame",  "cr_code",    "ag_frame", "ag_code", "tb_frame",
      "tb_next",  "f_back",  "f_globals", "f_builtins", "f_locals", "f_code",  "func_globals",
  };
  if (name.substr(0, 1) == "_") return true;
  for (const char* refused : kFrameAttributes) {
    if (name == refused) return true;
  }
  return false;
}

// Scans the text byte by byte, skipping only spaces and tabs, and always ends the list with a kEnd
// token at column s.size(); the parser relies on that last token.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    // The error points at the first byte of the first non-ASCII character.
    if (static_cast<unsigned char>(c) >= 0x80) throw FormulaError(non_ascii(s, i), i);
    const size_t start = i;
    Tok kind = Tok::kOther;
    if (is_name_start(c)) {
      while (i < s.size() && is_name_char(s[i])) ++i;
      kind = Tok::kName;
    } else if (is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]))) {
      while (i < s.size() && is_digit(s[i])) ++i;
      // A fraction may be empty ("1.") or written without an integer part (".5"; the lookahead
      // above lets a dot start a number only when a digit follows it).
      if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
      }
      // The exponent needs at least one digit after an optional sign, so "1e" and "1e+" fail at
      // the 'e'.
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && is_digit(s[j])) {
          i = j;
          while (i < s.size() && is_digit(s[i])) ++i;
        } else {
          throw FormulaError("malformed exponent", i);
        }
      }
      // A number that runs into a letter, digit or underscore, such as "12ab" or "1_000", is
      // refused from its start.
      if (i < s.size() && is_name_char(s[i])) throw FormulaError("malformed number", start);
      const std::string_view digits = s.substr(start, i - start);
      // Python refuses leading zeros in a non-zero decimal integer.
      if (digits.size() > 1 && digits[0] == '0' &&
          digits.find_first_not_of('0') != std::string_view::npos &&
          digits.find_first_of(".eE") == std::string_view::npos) {
        // "01" is refused; "00", "0.5" and "00e1" pass, because the check applies only to a
        // non-zero integer with no '.', 'e' or 'E'.
        throw FormulaError("leading zeros in an int literal", start);
      }
      kind = Tok::kNumber;
    } else {
      // next is '\0' at the end of the text, which matches none of the two-character forms below.
      ++i;
      const char next = i < s.size() ? s[i] : '\0';
      switch (c) {
        case '(': kind = Tok::kLParen; break;
        case ')': kind = Tok::kRParen; break;
        case ',': kind = Tok::kComma; break;
        case '.': kind = Tok::kDot; break;
        case '+': kind = Tok::kPlus; break;
        case '-': kind = Tok::kMinus; break;
        case '|': kind = Tok::kBar; break;
        // '//', '<=', '<<' and a lone '=' are Python operators the notation lacks.
        case '/': kind = next == '/' ? Tok::kOther : Tok::kSlash; break;
        // '<=' and '<<' both become kOther, so only a bare '<' compares.
        case '<': kind = next == '=' || next == '<' ? Tok::kOther : Tok::kLess; break;
        case '*':
          kind = next == '*' ? Tok::kPower : Tok::kStar;
          // '**' takes both characters.
          if (next == '*') ++i;
          break;
        // A lone '=' stays kOther with the text "=", which primary() checks to detect keyword
        // arguments.
        case '=':
          if (next == '=') {
            kind = Tok::kEqualEqual;
            ++i;
          }
          break;
        default: break;
      }
      // The loop gathers the punctuation that follows, e.g. "//" or "<=", but stops at brackets,
      // commas, minus signs and dots so that those stay separate tokens.
      if (kind == Tok::kOther) {
        // Take the whole operator so the message shows what was written.
        while (i < s.size() && std::ispunct(static_cast<unsigned char>(s[i])) && s[i] != '(' &&
               s[i] != ')' && s[i] != ',' && s[i] != '-' && s[i] != '.') {
          ++i;
        }
      }
    }
    out.push_back(Token{kind, s.substr(start, i - start), start});
  }
  out.push_back(Token{Tok::kEnd, std::string_view(), s.size()});
  return out;
}

// Recursive-descent parser. From loosest to tightest binding the levels are: a single comparison
// (< or ==), then |, then + and -, then * and /, then literal minus and right-associative **, and
// finally primaries with attribute and call suffixes.
class Parser {
 public:
  // The tokens own no text: their views point into `text`, which parse() keeps alive for the
  // parser's whole life.
  explicit Parser(std::string_view text) : tokens_(tokenize(text)) {}

  // After one full expression only kEnd may remain, so "a b" fails with "unexpected 'b'".
  SyntaxNode whole() {
    SyntaxNode node = expression();
    if (peek().kind != Tok::kEnd) unexpected(peek());
    return node;
  }

 private:
  // An index past the end is clamped to the last token, which is always kEnd, so lookahead never
  // reads outside the vector.
  const Token& peek(size_t ahead = 0) const {
    const size_t k = pos_ + ahead;
    return tokens_[k < tokens_.size() ? k : tokens_.size() - 1];
  }
  // Never moves past kEnd: taking at the end keeps returning kEnd.
  Token take() {
    Token t = peek();
    if (pos_ < tokens_.size() - 1) ++pos_;
    return t;
  }
  void expect(Tok kind, const char* what) {
    if (peek().kind != kind) unexpected(peek(), what);
    take();
  }

  // The wording depends on the token kind; the error column is the column of the offending token.
  [[noreturn]] static void unexpected(const Token& t, const char* wanted = nullptr) {
    std::string msg;
    if (t.kind == Tok::kEnd) {
      msg = "unexpected end of formula";
    } else if (t.kind == Tok::kOther) {
      msg = "unsupported operator '" + std::string(t.text) + "'";
    } else {
      msg = "unexpected '" + std::string(t.text) + "'";
    }
    if (wanted != nullptr) msg += std::string(", expected ") + wanted;
    throw FormulaError(msg, t.column);
  }

  // `node` holds its children: its depth, refused beyond kMaxDepth.
  static void set_depth(SyntaxNode& node) {
    // Depth is one more than the depth of the deepest child; a tree deeper than kMaxDepth is
    // refused at the node that crosses the limit.
    size_t below = 0;
    for (const SyntaxNode& c : node.children) below = std::max(below, c.depth);
    node.depth = below + 1;
    if (node.depth > kMaxDepth) {
      throw FormulaError(
          "formula nested too deeply (more than " + std::to_string(kMaxDepth) + " levels)",
          node.column);
    }
  }

  // The span runs from the start of the left operand to the end of the right operand, so errors
  // quote the whole operation.
  static SyntaxNode binary(NodeKind kind, Op op, SyntaxNode left, SyntaxNode right) {
    SyntaxNode node;
    node.kind = kind;
    node.op = op;
    node.column = left.column;
    node.end = right.end;
    node.children.push_back(std::move(left));
    node.children.push_back(std::move(right));
    set_depth(node);
    return node;
  }

  // Counts one level of the parser's recursion while it lives.
  class Nesting {
   public:
    // The counter is lowered again before throwing, because a destructor does not run when its
    // constructor throws.
    Nesting(Parser& p, size_t column) : p_(p) {
      if (++p_.nesting_ > kMaxNesting) {
        --p_.nesting_;
        throw FormulaError("too many nested parentheses, calls or powers (more than " +
                               std::to_string(kMaxNesting) + ")",
                           column);
      }
    }
    // Runs on every exit, including exceptions, so the count always matches the live operand()
    // frames.
    ~Nesting() { --p_.nesting_; }
    // Copying would decrement the counter twice.
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& p_;
  };

  // At most one comparison is allowed. "a < b < c" fails at the second '<' instead of being read
  // as Python's chained form.
  SyntaxNode expression() {
    SyntaxNode left = bitor_();
    const Tok k = peek().kind;
    if (k != Tok::kLess && k != Tok::kEqualEqual) return left;
    take();
    SyntaxNode right = bitor_();
    if (peek().kind == Tok::kLess || peek().kind == Tok::kEqualEqual) {
      throw FormulaError("chained comparisons are not supported; parenthesise each comparison",
                         peek().column);
    }
    return binary(NodeKind::kCompare, k == Tok::kLess ? Op::kLt : Op::kEq, std::move(left),
                  std::move(right));
  }

  // '|' binds more loosely than + and -, as in Python: "a + b | c" is (a + b) | c.
  SyntaxNode bitor_() {
    SyntaxNode left = sum();
    while (peek().kind == Tok::kBar) {
      take();
      left = binary(NodeKind::kBinary, Op::kOr, std::move(left), sum());
    }
    return left;
  }

  // Left-associative: "a - b - c" is (a - b) - c.
  SyntaxNode sum() {
    SyntaxNode left = term();
    while (peek().kind == Tok::kPlus || peek().kind == Tok::kMinus) {
      const Op op = take().kind == Tok::kPlus ? Op::kAdd : Op::kSub;
      left = binary(NodeKind::kBinary, op, std::move(left), term());
    }
    return left;
  }

  SyntaxNode term() {
    SyntaxNode left = operand();
    while (peek().kind == Tok::kStar || peek().kind == Tok::kSlash) {
      const Op op = take().kind == Tok::kStar ? Op::kMul : Op::kDiv;
      left = binary(NodeKind::kBinary, op, std::move(left), operand());
    }
    return left;
  }

  SyntaxNode operand() {
    // Every recursion of the grammar passes here (a parenthesised
    // expression, a call's argument, a power's exponent).
    Nesting level(*this, peek().column);
    // A minus sign is part of a literal only when it touches the number: "-1" is accepted, while
    // "- 1" and "-x" are refused.
    if (peek().kind == Tok::kMinus) {
      const Token minus = take();
      if (peek().kind != Tok::kNumber || peek().column != minus.column + 1) {
        throw FormulaError("a minus sign only belongs to a number; write a negation as (-1 * x)",
                           minus.column);
      }
      SyntaxNode lit = number(take());
      // The sign becomes part of the text, so literal() converts "-5" as int -5; the node's end
      // stays at the end of the digits.
      lit.text.insert(lit.text.begin(), '-');
      lit.column = minus.column;
      // "-2 ** 2" is refused because Python reads it as -(2 ** 2) = -4, while a signed literal
      // would give 4.
      if (peek().kind == Tok::kPower) {
        throw FormulaError("a negative literal cannot be raised to a power; parenthesise it",
                           peek().column);
      }
      return lit;
    }
    if (peek().kind == Tok::kPlus) {
      throw FormulaError("unary '+' is not supported", peek().column);
    }
    // The exponent is parsed by operand() again, which makes ** right-associative ("2 ** 3 ** 2"
    // is 2 ** 9) and lets it take "-1".
    SyntaxNode base = primary();
    if (peek().kind != Tok::kPower) return base;
    take();
    return binary(NodeKind::kBinary, Op::kPow, std::move(base), operand());
  }

  // A literal is an int unless it contains '.', 'e' or 'E', so "1e3" is a float, as in Python.
  static SyntaxNode number(const Token& t) {
    SyntaxNode node;
    node.text = std::string(t.text);
    node.kind =
        node.text.find_first_of(".eE") == std::string::npos ? NodeKind::kInt : NodeKind::kFloat;
    node.column = t.column;
    node.end = t.column + t.text.size();
    return node;
  }

  SyntaxNode primary() {
    const Token& t = peek();
    SyntaxNode node;
    if (t.kind == Tok::kNumber) {
      return number(take());
    } else if (t.kind == Tok::kName) {
      if (refused_name(t.text)) {
        throw FormulaError("name '" + std::string(t.text) +
                               "' is not allowed in a formula (names beginning with '__' are "
                               "refused)",
                           t.column);
      }
      node.kind = NodeKind::kName;
      node.text = std::string(t.text);
      node.column = t.column;
      node.end = t.column + t.text.size();
      take();
    } else if (t.kind == Tok::kLParen) {
      // The parenthesised expression spans its parentheses.
      const size_t open = take().column;
      node = expression();
      node.column = open;
      node.end = peek().column + 1;
      expect(Tok::kRParen, "')'");
    } else {
      unexpected(t, "a name, a number or '('");
    }
    // Suffixes chain from left to right, so "a.b(c).d" is an attribute of a call on an attribute.
    for (;;) {
      if (peek().kind == Tok::kDot) {
        take();
        if (peek().kind != Tok::kName) unexpected(peek(), "an attribute name");
        // Checked before the name is taken, so the error points at the attribute name.
        if (refused_attribute(peek().text)) {
          throw FormulaError("attribute '" + std::string(peek().text) +
                                 "' is not allowed in a formula (private, special and frame "
                                 "attributes are refused)",
                             peek().column);
        }
        SyntaxNode attr;
        attr.kind = NodeKind::kAttribute;
        const Token name = take();
        attr.text = std::string(name.text);
        // The attribute node starts where its object starts, so refuse() quotes "x.y" whole.
        attr.column = node.column;
        attr.end = name.column + name.text.size();
        attr.children.push_back(std::move(node));
        set_depth(attr);
        node = std::move(attr);
      } else if (peek().kind == Tok::kLParen) {
        take();
        SyntaxNode call;
        call.kind = NodeKind::kCall;
        call.column = node.column;
        call.children.push_back(std::move(node));
        while (peek().kind != Tok::kRParen) {
          // "f(n=3)" is refused here, while "f(n==3)" is parsed as a comparison argument.
          if (peek().kind == Tok::kName && peek(1).kind == Tok::kOther && peek(1).text == "=") {
            throw FormulaError("keyword arguments are not supported", peek().column);
          }
          // Arguments are full expressions, and a trailing comma, as in "f(a,)", is accepted.
          call.children.push_back(expression());
          if (peek().kind == Tok::kComma) {
            take();
          } else if (peek().kind != Tok::kRParen) {
            unexpected(peek(), "',' or ')'");
          }
        }
        call.end = take().column + 1;
        set_depth(call);
        node = std::move(call);
      } else {
        return node;
      }
    }
  }

  // pos_ is the index of the next token; nesting_ counts the live operand() frames, through
  // Nesting.
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  size_t nesting_ = 0;
};

// A null result means Python has set an error, which is rethrown; otherwise ownership of the new
// reference is taken.
py::object steal(PyObject* obj) {
  if (obj == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(obj);
}

}  // namespace

// The temporary parser and the token views it holds live only as long as this call, while `text`
// is still valid.
SyntaxNode parse(std::string_view text) { return Parser(text).whole(); }

// The module namespace is searched first, so a global shadows a builtin. Only the names in
// kNumericBuiltins fall back to builtins; any other miss raises NameError, like the interpreter
// does.
py::object lookup(const std::string& name, const py::dict& globals) {
  py::str key(name);
  PyObject* found = PyDict_GetItemWithError(globals.ptr(), key.ptr());
  if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (std::find(std::begin(kNumericBuiltins), std::end(kNumericBuiltins), name) !=
      std::end(kNumericBuiltins)) {
    found = PyDict_GetItemWithError(interop::builtins().attr("__dict__").ptr(), key.ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  py::object message = py::str("name '{}' is not defined").format(key);
  // The exception is built with name= so that its name attribute is set.
  py::object exc = py::handle(PyExc_NameError)(message, py::arg("name") = key);
  PyErr_SetObject(PyExc_NameError, exc.ptr());
  throw py::error_already_set();
}

namespace {

// Int literals of more significant digits than this cannot be below
// 2 ** kMaxIntBits (a 309-digit number may be; a 310-digit one is not).
constexpr size_t kMaxIntDigits = 309;

// str, bytes and bytearray all count as text.
bool is_text(PyObject* v) { return PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v); }

// A sequence that `*` with an int repeats (list, tuple, ...).  Classes
// written in Python implement `*` as a number operation only, so factors are
// not among them.
bool repeats(PyObject* v) {
  // Any type with a sequence repeat slot counts.
  const PySequenceMethods* seq = Py_TYPE(v)->tp_as_sequence;
  return seq != nullptr && seq->sq_repeat != nullptr;
}

// PyLong_Check also accepts bool.
bool is_number(PyObject* v) { return PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v); }

// The bit length of an int's magnitude.
int64_t bit_length(PyObject* v) {
  // bit_length measures the magnitude, so -1024 and 1024 both give 11.
  py::object bits = steal(PyObject_CallMethod(v, "bit_length", nullptr));
  return bits.cast<int64_t>();
}

// `v` compared with a small bound: -1, 0 or 1 as v <, == or > bound.
int compare_int(PyObject* v, int64_t bound) {
  py::object b = steal(PyLong_FromLongLong(bound));
  const int above = PyObject_RichCompareBool(v, b.ptr(), Py_GT);
  if (above < 0) throw py::error_already_set();
  if (above) return 1;
  const int below = PyObject_RichCompareBool(v, b.ptr(), Py_LT);
  if (below < 0) throw py::error_already_set();
  return below ? -1 : 0;
}

// Walks the syntax tree. Every child goes through value(), so a text result or an oversized int is
// refused at the subexpression that produced it, not only at the root.
class Evaluator {
 public:
  // Holds a reference to the globals and a view of the text; evaluate() keeps both alive while the
  // evaluator exists.
  Evaluator(const py::dict& globals, std::string_view text) : globals_(globals), text_(text) {}

  py::object value(const SyntaxNode& node) {
    interop::check_stack(" while evaluating a formula");
    py::object v = compute(node);
    // This applies even to a name bound to a string in the module namespace.
    if (is_text(v.ptr())) {
      refuse(node, "is text (" + std::string(Py_TYPE(v.ptr())->tp_name) +
                       "): a formula computes with numbers and factors");
    }
    // Only ints are bounded; floats carry their own range.
    if (PyLong_Check(v.ptr()) && bit_length(v.ptr()) > kMaxIntBits) refuse_int(node);
    return v;
  }

 private:
  py::object compute(const SyntaxNode& node) {
    switch (node.kind) {
      case NodeKind::kInt:
      case NodeKind::kFloat: return literal(node);
      case NodeKind::kName: return lookup(node.text, globals_);
      case NodeKind::kAttribute: {
        py::object obj = value(node.children[0]);
        // Any attribute of an int, float, complex or bool is refused.
        if (is_number(obj.ptr())) refuse(node, "reads an attribute of a number");
        return steal(PyObject_GetAttrString(obj.ptr(), node.text.c_str()));
      }
      case NodeKind::kCall: {
        py::object callee = value(node.children[0]);
        // The callee is evaluated first, then the arguments from left to right; the call uses
        // positional arguments only.
        py::tuple args(node.children.size() - 1);
        for (size_t i = 1; i < node.children.size(); ++i) {
          args[i - 1] = value(node.children[i]);
        }
        // Runs after the arguments are known and before the call.
        check_call(node, callee, args);
        return steal(PyObject_Call(callee.ptr(), args.ptr(), nullptr));
      }
      case NodeKind::kBinary:
      case NodeKind::kCompare: {
        // The left operand is evaluated before the right one, as in Python.
        py::object a = value(node.children[0]);
        py::object b = value(node.children[1]);
        switch (node.op) {
          case Op::kAdd: return steal(PyNumber_Add(a.ptr(), b.ptr()));
          case Op::kSub: return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
          case Op::kMul:
            // An int (or any index, including bool) times a repeatable sequence, in either order,
            // is refused before it is computed.
            if ((repeats(a.ptr()) && PyIndex_Check(b.ptr())) ||
                (repeats(b.ptr()) && PyIndex_Check(a.ptr()))) {
              const char* type = Py_TYPE(repeats(a.ptr()) ? a.ptr() : b.ptr())->tp_name;
              refuse(node, "repeats a " + std::string(type) +
                               ": a formula computes with numbers and factors");
            }
            return steal(PyNumber_Multiply(a.ptr(), b.ptr()));
          case Op::kDiv: return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
          case Op::kPow:
            check_power(node, a.ptr(), b.ptr());
            // A modulus of Py_None makes this plain **.
            return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
          case Op::kOr: return steal(PyNumber_Or(a.ptr(), b.ptr()));
          case Op::kLt: return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT));
          case Op::kEq: return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
          case Op::kNone: break;
        }
        break;
      }
    }
    // This is reached for Op::kNone or an unhandled node kind.
    throw std::logic_error("formula reader: unknown syntax node");
  }

  py::object literal(const SyntaxNode& node) {
    if (node.kind == NodeKind::kInt) {
      // Skips the sign and leading zeros: "-000123" has 3 significant digits, and "0" has none and
      // is not checked.
      const size_t first = node.text.find_first_not_of("-0");
      if (first != std::string::npos && node.text.size() - first > kMaxIntDigits) {
        refuse_int(node);
      }
      // Because the digit count is checked first, no huge int is ever built from the text.
      return steal(PyLong_FromString(node.text.c_str(), nullptr, 10));
    }
    // Python's own correctly rounded conversion: the double nearest to the text.
    const double v = PyOS_string_to_double(node.text.c_str(), nullptr, PyExc_OverflowError);
    // -1.0 is also a valid result, so only a set error counts as failure.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return steal(PyFloat_FromDouble(v));
  }

  // pow and round of the builtins, with the arguments that make them costly.
  void check_call(const SyntaxNode& node, const py::object& callee, const py::tuple& args) {
    py::handle builtins = interop::builtins();
    if (callee.is(builtins.attr("pow"))) {
      // Only pow(a, b) and pow(a, b, None), the forms equal to **, are checked.
      if (args.size() == 2 || (args.size() == 3 && args[2].is_none())) {
        check_power(node, args[0].ptr(), args[1].ptr());
      }
    } else if (callee.is(builtins.attr("round")) && args.size() == 2) {
      PyObject* digits = args[1].ptr();
      // Only an int ndigits is bounded; any other type is left to round itself.
      if (PyLong_Check(digits) &&
          (compare_int(digits, kMaxRoundDigits) > 0 || compare_int(digits, -kMaxRoundDigits) < 0)) {
        refuse(node, "rounds to more than " + std::to_string(kMaxRoundDigits) + " digits");
      }
    }
  }

  // base ** exponent of two ints is refused, before it is computed, when its
  // magnitude reaches 2 ** kMaxIntBits: |base| >= 2 ** k (k = its bit length
  // - 1) gives at least 2 ** (k * exponent).  A power let through has fewer
  // than 2 * kMaxIntBits bits, and value() then checks it exactly.
  void check_power(const SyntaxNode& node, PyObject* base, PyObject* exponent) {
    // Floats, factors and mixed operands are not checked here.
    if (!PyLong_Check(base) || !PyLong_Check(exponent)) return;
    // An exponent of 1 or less gives the base itself, 1, or a float.
    if (compare_int(exponent, 1) <= 0) return;  // 1, 0, or a float result
    // |base| >= 2 ** k. For example, 10 has bit length 4, so k = 3: 10 ** 400 gives k * e = 1200
    // and is refused, while 10 ** 300 gives 900, passes, and value() then checks its exact size.
    const int64_t k = bit_length(base) - 1;
    // A bit length of 0 or 1 means 0, 1 or -1, whose powers stay within ±1.
    if (k < 1) return;  // -1, 0, 1
    // An exponent this large is refused before the cast, so the cast fits in int64 and k * e
    // cannot overflow.
    if (compare_int(exponent, kMaxIntBits) >= 0) refuse_int(node);
    const int64_t e = py::reinterpret_borrow<py::object>(exponent).cast<int64_t>();
    if (k * e >= kMaxIntBits) refuse_int(node);
  }

  [[noreturn]] void refuse_int(const SyntaxNode& node) {
    refuse(node, "is too large an int: a formula's ints stay below 2 ** " +
                     std::to_string(kMaxIntBits) + " (the float range)");
  }

  // The part of the formula that `node` spans, quoted, then the reason.
  [[noreturn]] void refuse(const SyntaxNode& node, const std::string& reason) {
    // Clamps the span to the text, so the substring stays in range and begin never passes end.
    const size_t end = std::min(node.end, text_.size());
    const size_t begin = std::min(node.column, end);
    // The error column is the node's start, not the point where the problem was found.
    throw FormulaError("'" + std::string(text_.substr(begin, end - begin)) + "' " + reason,
                       node.column);
  }

  const py::dict& globals_;
  std::string_view text_;
};

}  // namespace

// The evaluator lives only for this call.
py::object evaluate(const SyntaxNode& node, const py::dict& globals, std::string_view text) {
  return Evaluator(globals, text).value(node);
}

namespace {

// UTF-8 text as a Python str, undecodable bytes replaced.
py::object decoded(std::string_view text) {
  // With "replace", a message that quotes invalid UTF-8 still decodes.
  return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// The character position of byte `offset` of UTF-8 text: the bytes before
// it that start a character (every byte but 10xxxxxx continuations).
size_t character_column(std::string_view text, size_t offset) {
  // For ASCII text the result equals the byte offset; in "，x" the 'x' at byte 3 is character 1.
  size_t column = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    column += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 ? 1 : 0;
  }
  return column;
}

}  // namespace

// Parses, then evaluates. Only a FormulaError becomes a SyntaxError, carrying the label, the
// reason, a 1-based character column and the full formula; Python errors from lookups and
// operators pass through unchanged.
py::object read(const std::string& label, std::string_view text, const py::dict& globals) {
  try {
    return evaluate(parse(text), globals, text);
  } catch (const FormulaError& err) {
    py::object message = py::str("{}: {} at column {}: {}")
                             .format(label, decoded(err.what()),
                                     character_column(text, err.column()) + 1, decoded(text));
    PyErr_SetObject(PyExc_SyntaxError, message.ptr());
    throw py::error_already_set();
  }
}

}  // namespace corvel::zintar
