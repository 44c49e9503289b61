// The selector grammar of Selectors Level 3 (with CSS's identifier, string and
// escape rules), read by recursive descent into the compiled form of ast.h. Also
// accepted: the "i" and "s" flags of attribute selectors and :scope.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "zizozaz/selector/ast.h"
#include "zizozaz/selector/selector.h"

namespace zar::zizozaz::selector {

namespace {

// Attributes whose values HTML documents compare without regard to ASCII case.
constexpr std::array<std::string_view, 46> kFoldedAttributes = {
    "accept",   "accept-charset", "align",    "alink",      "axis",     "bgcolor",  "charset",   "checked",
    "clear",    "codetype",       "color",    "compact",    "declare",  "defer",    "dir",       "direction",
    "disabled", "enctype",        "face",     "frame",      "hreflang", "http-equiv", "lang",    "language",
    "link",     "media",          "method",   "multiple",   "nohref",   "noresize", "noshade",   "nowrap",
    "readonly", "rel",            "rev",      "rules",      "scope",    "scrolling", "selected", "shape",
    "target",   "text",           "type",     "valign",     "valuetype", "vlink"};

bool isFoldedAttribute(std::string_view lowered) {
  return std::find(kFoldedAttributes.begin(), kFoldedAttributes.end(), lowered) != kFoldedAttributes.end();
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isNameStart(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Group> group() {
    Group g;
    for (;;) {
      Complex c;
      if (!complex(c)) return Fail(takeError());
      g.members.push_back(std::move(c));
      if (i_ >= s_.size()) break;
      if (s_[i_] != ',') return Fail(unexpected());
      ++i_;
    }
    return g;
  }

 private:
  // ---- errors ----
  bool fail(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
    return false;
  }
  Error takeError() { return Error(err_.empty() ? std::string("malformed selector") : err_); }
  std::string unexpected() {
    if (i_ >= s_.size()) return "unexpected end of selector";
    std::string c(1, s_[i_]);
    return "unexpected " + base::Quote(c) + " at offset " + std::to_string(i_);
  }

  // ---- tokens ----
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  // Skips white space and comments; true when white space was among them (a comment
  // alone separates nothing).
  bool ws() {
    bool seen = false;
    for (;;) {
      if (i_ < s_.size() && isCssSpace(s_[i_])) {
        seen = true;
        ++i_;
      } else if (s_.substr(i_, 2) == "/*") {
        size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) {
          fail("unterminated comment");
          i_ = s_.size();
          return seen;
        }
        i_ = end + 2;
      } else {
        return seen;
      }
    }
  }

  bool startsEscape(size_t at) const {
    return at + 1 < s_.size() && s_[at] == '\\' && s_[at + 1] != '\n' && s_[at + 1] != '\r' && s_[at + 1] != '\f';
  }
  bool startsIdent(size_t at) const {
    if (at >= s_.size()) return false;
    if (s_[at] == '-') {
      ++at;
      if (at < s_.size() && s_[at] == '-') return true;
    }
    return at < s_.size() && (isNameStart(s_[at]) || startsEscape(at));
  }

  // One escape after its backslash; i_ is at the backslash.
  void escape(std::string& out) {
    ++i_;
    if (isHex(peek())) {
      uint32_t cp = 0;
      for (int n = 0; n < 6 && isHex(peek()); ++n, ++i_) {
        char c = s_[i_];
        cp = cp * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      if (peek() == '\r' && peek(1) == '\n') {
        i_ += 2;
      } else if (isCssSpace(peek())) {
        ++i_;
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = base::kRuneError;
      base::AppendRune(out, cp);
      return;
    }
    // Any other character stands for itself, a multi-byte one whole.
    auto r = base::DecodeRune(s_.substr(i_));
    out.append(s_.substr(i_, r.width));
    i_ += r.width;
  }

  bool ident(std::string& out) {
    if (!startsIdent(i_)) return fail("expected a name at offset " + std::to_string(i_));
    while (i_ < s_.size()) {
      if (startsEscape(i_)) {
        escape(out);
      } else if (isNameChar(s_[i_])) {
        out.push_back(s_[i_++]);
      } else {
        break;
      }
    }
    return true;
  }

  // A hash's name may begin with any name character, digits included.
  bool hashName(std::string& out) {
    size_t start = i_;
    while (i_ < s_.size()) {
      if (startsEscape(i_)) {
        escape(out);
      } else if (isNameChar(s_[i_])) {
        out.push_back(s_[i_++]);
      } else {
        break;
      }
    }
    if (i_ == start) return fail("expected a name after '#' at offset " + std::to_string(start));
    return true;
  }

  bool string(std::string& out) {
    char quote = s_[i_++];
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == quote) {
        ++i_;
        return true;
      }
      if (c == '\n' || c == '\r' || c == '\f') return fail("unterminated string");
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) {
          ++i_;
          continue;
        }
        char n = s_[i_ + 1];
        if (n == '\n' || n == '\f') {
          i_ += 2;
        } else if (n == '\r') {
          i_ += (peek(2) == '\n') ? 3 : 2;
        } else {
          escape(out);
        }
        continue;
      }
      out.push_back(c);
      ++i_;
    }
    return fail("unterminated string");
  }

  // ---- structure ----
  bool complex(Complex& out) {
    ws();
    Compound first;
    if (!compound(first)) return false;
    out.parts.push_back(std::move(first));
    for (;;) {
      bool spaced = ws();
      if (!err_.empty()) return false;
      char c = peek();
      if (i_ >= s_.size() || c == ',') return true;
      Combinator comb;
      if (c == '>' || c == '+' || c == '~') {
        comb = c == '>' ? Combinator::Child : c == '+' ? Combinator::Adjacent : Combinator::Sibling;
        ++i_;
        ws();
      } else if (spaced) {
        comb = Combinator::Descendant;
      } else {
        return fail(unexpected());
      }
      Compound next;
      if (!compound(next)) return false;
      out.combs.push_back(comb);
      out.parts.push_back(std::move(next));
    }
  }

  // A type or universal selector with its optional namespace prefix, when one starts
  // here. Only the "*|" and "|" prefixes exist: no namespace is ever declared.
  bool typeSelector(std::vector<Simple>& tests, bool& found) {
    found = false;
    bool none_ns = false;
    if (peek() == '|' && peek(1) != '=') {
      ++i_;
      none_ns = true;
    } else if (peek() == '*' && peek(1) == '|' && peek(2) != '=') {
      i_ += 2;
    } else if (startsIdent(i_) || peek() == '*') {
      // A prefix, when a '|' follows the name.
      size_t save = i_;
      std::string name;
      if (peek() == '*') {
        ++i_;
      } else if (!ident(name)) {
        return false;
      }
      if (peek() == '|' && peek(1) != '=' && peek(1) != '|') {
        if (name.empty()) return fail("unexpected '|' at offset " + std::to_string(i_));
        return fail("undeclared namespace prefix " + base::Quote(name));
      }
      i_ = save;
    } else {
      return true;
    }
    found = true;
    Simple t;
    if (peek() == '*') {
      ++i_;
      if (!none_ns) return true;  // the universal selector tests nothing
      t.kind = Simple::Kind::Nothing;  // every HTML element has a namespace
      tests.push_back(std::move(t));
      return true;
    }
    std::string name;
    if (!ident(name)) return false;
    if (none_ns) {
      t.kind = Simple::Kind::Nothing;
    } else {
      t.kind = Simple::Kind::Type;
      t.name = base::ToLowerAscii(name);
      t.exact = std::move(name);
    }
    tests.push_back(std::move(t));
    return true;
  }

  bool compound(Compound& out) {
    size_t start = i_;
    bool typed = false;
    if (!typeSelector(out.tests, typed)) return false;
    for (;;) {
      char c = peek();
      if (i_ >= s_.size()) break;
      if (c == '#' || c == '.' || c == '[' || c == ':') {
        Simple t;
        if (c == ':' && peek(1) != ':' && matchWord("not(")) {
          if (!negation(out.tests)) return false;
          continue;
        }
        if (!simple(t)) return false;
        out.tests.push_back(std::move(t));
      } else {
        break;
      }
    }
    if (i_ == start) {
      if (i_ >= s_.size()) return fail("expected a selector at the end");
      return fail("expected a selector at offset " + std::to_string(i_));
    }
    return true;
  }

  // True (consuming nothing) when ":" word follows, in any letter case.
  bool matchWord(std::string_view word) const {
    return base::EqualFoldAscii(s_.substr(std::min(i_ + 1, s_.size()), word.size()), word);
  }

  bool negation(std::vector<Simple>& tests) {
    i_ += 5;  // ":not("
    ws();
    std::vector<Simple> inner;
    bool typed = false;
    if (!typeSelector(inner, typed)) return false;
    bool universal = typed && inner.empty();
    if (!typed) {
      char c = peek();
      if (c == ':' && matchWord("not(")) return fail(":not() cannot hold another :not()");
      if (c != '#' && c != '.' && c != '[' && c != ':') return fail(":not() takes one simple selector");
      Simple t;
      if (!simple(t)) return false;
      inner.push_back(std::move(t));
    }
    ws();
    if (peek() != ')') return fail(":not() takes one simple selector");
    ++i_;
    if (universal) {
      // :not(*) excludes every element.
      Simple t;
      t.kind = Simple::Kind::Nothing;
      tests.push_back(std::move(t));
      return true;
    }
    for (Simple& t : inner) {
      t.negated = true;
      tests.push_back(std::move(t));
    }
    return true;
  }

  bool simple(Simple& t) {
    char c = s_[i_];
    if (c == '#') {
      ++i_;
      t.kind = Simple::Kind::ID;
      return hashName(t.name);
    }
    if (c == '.') {
      ++i_;
      t.kind = Simple::Kind::Class;
      return ident(t.name);
    }
    if (c == '[') return attribute(t);
    return pseudo(t);
  }

  bool attribute(Simple& t) {
    ++i_;
    ws();
    t.kind = Simple::Kind::Attr;
    if (peek() == '*' && peek(1) == '|') {
      i_ += 2;
    } else if (peek() == '|' && peek(1) != '=') {
      ++i_;
    }
    std::string name;
    if (!ident(name)) return false;
    if (peek() == '|' && peek(1) != '=') return fail("undeclared namespace prefix " + base::Quote(name));
    t.name = base::ToLowerAscii(name);
    t.fold_html = isFoldedAttribute(t.name);
    ws();
    if (i_ >= s_.size()) return fail("unterminated attribute selector");
    char c = peek();
    if (c == ']') {
      ++i_;
      return true;
    }
    if (c == '=') {
      t.op = AttrOp::Equals;
      ++i_;
    } else if ((c == '~' || c == '|' || c == '^' || c == '$' || c == '*') && peek(1) == '=') {
      t.op = c == '~'   ? AttrOp::Includes
             : c == '|' ? AttrOp::DashMatch
             : c == '^' ? AttrOp::Prefix
             : c == '$' ? AttrOp::Suffix
                        : AttrOp::Substring;
      i_ += 2;
    } else {
      return fail(unexpected());
    }
    ws();
    if (peek() == '"' || peek() == '\'') {
      if (!string(t.value)) return false;
    } else if (!ident(t.value)) {
      return false;
    }
    ws();
    if (peek() == 'i' || peek() == 'I' || peek() == 's' || peek() == 'S') {
      if (isNameChar(peek(1)) || startsEscape(i_ + 1)) return fail(unexpected());
      t.fold = peek() == 'i' || peek() == 'I';
      if (!t.fold) t.fold_html = false;
      ++i_;
      ws();
    }
    if (peek() != ']') return fail(i_ >= s_.size() ? std::string("unterminated attribute selector") : unexpected());
    ++i_;
    return true;
  }

  bool pseudo(Simple& t) {
    ++i_;  // ':'
    if (peek() == ':') return fail("pseudo-elements are not supported");
    t.kind = Simple::Kind::Pseudo;
    std::string name;
    if (!ident(name)) return false;
    name = base::ToLowerAscii(name);
    if (peek() == '(') {
      ++i_;
      if (name == "nth-child" || name == "nth-last-child" || name == "nth-of-type" || name == "nth-last-of-type") {
        t.pseudo = name == "nth-child"        ? Pseudo::NthChild
                   : name == "nth-last-child" ? Pseudo::NthLastChild
                   : name == "nth-of-type"    ? Pseudo::NthOfType
                                              : Pseudo::NthLastOfType;
        size_t close = s_.find(')', i_);
        if (close == std::string_view::npos) return fail("unterminated :" + name + "()");
        std::string_view arg = s_.substr(i_, close - i_);
        i_ = close + 1;
        return nth(arg, t);
      }
      if (name == "lang") {
        t.pseudo = Pseudo::Lang;
        ws();
        std::string range;
        if (peek() == '"' || peek() == '\'') {
          if (!string(range)) return false;
        } else if (!ident(range)) {
          return false;
        }
        ws();
        if (peek() != ')') return fail(":lang() takes one language range");
        ++i_;
        t.value = base::ToLowerAscii(range);
        return true;
      }
      return fail("unsupported pseudo-class " + base::Quote(":" + name + "()"));
    }
    static constexpr std::pair<std::string_view, Pseudo> kPlain[] = {
        {"root", Pseudo::Root},
        {"scope", Pseudo::Scope},
        {"empty", Pseudo::Empty},
        {"first-child", Pseudo::FirstChild},
        {"last-child", Pseudo::LastChild},
        {"only-child", Pseudo::OnlyChild},
        {"first-of-type", Pseudo::FirstOfType},
        {"last-of-type", Pseudo::LastOfType},
        {"only-of-type", Pseudo::OnlyOfType},
        {"link", Pseudo::Link},
        {"checked", Pseudo::Checked},
        {"enabled", Pseudo::Enabled},
        {"disabled", Pseudo::Disabled},
        {"visited", Pseudo::Never},
        {"hover", Pseudo::Never},
        {"active", Pseudo::Never},
        {"focus", Pseudo::Never},
        {"target", Pseudo::Never},
    };
    for (const auto& [word, kind] : kPlain) {
      if (name == word) {
        t.pseudo = kind;
        return true;
      }
    }
    if (name == "before" || name == "after" || name == "first-line" || name == "first-letter") {
      return fail("pseudo-elements are not supported");
    }
    return fail("unsupported pseudo-class " + base::Quote(":" + name));
  }

  // The an+b notation: odd, even, an integer, or [+-]?[0-9]*n with an optional
  // [+-] integer after it.
  bool nth(std::string_view arg, Simple& t) {
    std::string bad = "invalid an+b expression " + base::Quote(std::string(arg));
    while (!arg.empty() && isCssSpace(arg.front())) arg.remove_prefix(1);
    while (!arg.empty() && isCssSpace(arg.back())) arg.remove_suffix(1);
    std::string x = base::ToLowerAscii(arg);
    if (x == "odd") {
      t.a = 2;
      t.b = 1;
      return true;
    }
    if (x == "even") {
      t.a = 2;
      t.b = 0;
      return true;
    }
    size_t p = 0;
    auto digits = [&](int64_t& out) {
      size_t start = p;
      out = 0;
      while (p < x.size() && x[p] >= '0' && x[p] <= '9') {
        if (out > 1'000'000'000) return false;
        out = out * 10 + (x[p] - '0');
        ++p;
      }
      return p > start;
    };
    int64_t sign = 1;
    if (p < x.size() && (x[p] == '+' || x[p] == '-')) {
      sign = x[p] == '-' ? -1 : 1;
      ++p;
    }
    int64_t num = 0;
    bool has_num = digits(num);
    if (p < x.size() && x[p] == 'n') {
      ++p;
      t.a = sign * (has_num ? num : 1);
      while (p < x.size() && isCssSpace(x[p])) ++p;
      if (p == x.size()) return true;
      if (x[p] != '+' && x[p] != '-') return fail(bad);
      int64_t bsign = x[p] == '-' ? -1 : 1;
      ++p;
      while (p < x.size() && isCssSpace(x[p])) ++p;
      int64_t b = 0;
      if (!digits(b) || p != x.size()) return fail(bad);
      t.b = bsign * b;
      return true;
    }
    if (!has_num || p != x.size()) return fail(bad);
    t.a = 0;
    t.b = sign * num;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
};

}  // namespace

Result<Matcher> compileSelector(std::string_view text) {
  if (text.size() > kMaxSelectorBytes) return Fail("CSS selector exceeds 512 characters");
  Matcher m;
  if (text == ":scope") return m;
  auto g = Parser(text).group();
  if (!g) return Fail(Errorf("invalid CSS selector: %w", g.error()));
  m.group_ = std::make_shared<const Group>(std::move(*g));
  return m;
}

}  // namespace zar::zizozaz::selector
