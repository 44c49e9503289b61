#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "base/strings.h"
#include "base/utf8.h"

namespace zar::json {

// Nested containers are moved onto a heap worklist before they die, so destroying
// a deeply nested document never recurses: a hostile input at the depth limit
// would otherwise exhaust the stack.
void Value::destroyDeep() noexcept {
  std::vector<Value> work;
  auto detach = [&work](Value& v) {
    if (auto* a = std::get_if<Array>(&v.v_)) {
      for (Value& e : *a)
        if (e.v_.index() >= 4) work.push_back(std::move(e));
    } else if (auto* o = std::get_if<Object>(&v.v_)) {
      for (Member& m : *o)
        if (m.second.v_.index() >= 4) work.push_back(std::move(m.second));
    }
  };
  detach(*this);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    detach(v);
  }
}

namespace {

// Width of the valid UTF-8 sequence at p (p[0] >= 0x80), or 0 when the byte starts
// no valid sequence; Go's rules: no overlong forms, no surrogates, nothing past U+10FFFF.
inline size_t utf8Width(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (n >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0xF0) {
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return (n >= 3 && p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return (n >= 4 && p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Tables {
  // Encoder: 1 = ASCII byte needing an escape, 2 = non-ASCII byte to check.
  uint8_t esc[256];
  // Scanner: 1 = byte that ends the plain run of a string ('"', '\\', control).
  uint8_t str[256];
  // Characters that end a number or literal.
  uint8_t delim[256];
  constexpr Tables() : esc(), str(), delim() {
    for (int c = 0; c < 256; ++c) {
      esc[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ? 1 : c >= 0x80 ? 2 : 0;
      str[c] = c < 0x20 || c == '"' || c == '\\' ? 1 : 0;
      delim[c] = c == ',' || c == ']' || c == '}' || c == ':' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
    }
  }
};
constexpr Tables kT;

const char kHex[] = "0123456789abcdef";

// Eight bytes at a time: a non-zero result flags a byte the slow loop must look at.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;
inline uint64_t load8(const void* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
inline uint64_t hasByte(uint64_t x, unsigned char c) {
  uint64_t y = x ^ (kOnes * c);
  return (y - kOnes) & ~y & kHigh;
}
inline uint64_t hasBelow20(uint64_t x) { return (x - kOnes * 0x20) & ~x & kHigh; }
// Bytes the encoder escapes or checks: control, '"', '\\', '<', '>', '&', non-ASCII.
inline uint64_t encodeStop(uint64_t x) {
  return (x & kHigh) | hasBelow20(x) | hasByte(x, '"') | hasByte(x, '\\') | hasByte(x, '<') | hasByte(x, '>') |
         hasByte(x, '&');
}

// Go quotes the offending byte as a rune literal: 'x', '\n', '\''.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  base::AppendRune(s, c);
  std::string q = base::Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error syntaxError(std::string msg, size_t offset) { return Error::Of(SyntaxError{std::move(msg), offset}); }

// The syntax check, iterative so that nesting depth costs heap, not stack.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : b_(s.data()), p_(s.data()), e_(s.data() + s.size()) {}

  Status run() {
    std::string stack;  // '[' or '{' per open container
    ws();
  value:
    if (p_ >= e_) return end();
    switch (*p_) {
      case '{':
      case '[': {
        char open = *p_;
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) return bad(open, "exceeded max depth");
        stack.push_back(open);
        ++p_;
        ws();
        if (p_ >= e_) return end();
        if (*p_ == (open == '{' ? '}' : ']')) {
          ++p_;
          stack.pop_back();
          goto after;
        }
        if (open == '{') goto key;
        goto value;
      }
      case '"':
        if (!string()) return std::unexpected(std::move(*err_));
        goto after;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!number()) return std::unexpected(std::move(*err_));
        goto after;
      case 't':
        if (!literal("true")) return std::unexpected(std::move(*err_));
        goto after;
      case 'f':
        if (!literal("false")) return std::unexpected(std::move(*err_));
        goto after;
      case 'n':
        if (!literal("null")) return std::unexpected(std::move(*err_));
        goto after;
      default:
        return bad(*p_, "looking for beginning of value");
    }
  key:
    if (p_ >= e_) return end();
    if (*p_ != '"') return bad(*p_, "looking for beginning of object key string");
    if (!string()) return std::unexpected(std::move(*err_));
    ws();
    if (p_ >= e_) return end();
    if (*p_ != ':') return bad(*p_, "after object key");
    ++p_;
    ws();
    goto value;
  after:
    ws();
    if (stack.empty()) {
      if (p_ < e_) return bad(*p_, "after top-level value");
      return {};
    }
    if (p_ >= e_) return end();
    if (*p_ == ',') {
      ++p_;
      ws();
      if (stack.back() == '{') goto key;
      goto value;
    }
    if (*p_ == (stack.back() == '{' ? '}' : ']')) {
      ++p_;
      stack.pop_back();
      goto after;
    }
    return bad(*p_, stack.back() == '{' ? "after object key:value pair" : "after array element");
  }

 private:
  void ws() {
    while (p_ < e_ && isWs(*p_)) ++p_;
  }
  std::unexpected<Error> end() { return Fail(syntaxError("unexpected end of JSON input", e_ - b_)); }
  std::unexpected<Error> bad(char c, std::string_view context) {
    return Fail(syntaxError("invalid character " + quoteChar(static_cast<unsigned char>(c)) + " " + std::string(context),
                            p_ - b_));
  }
  bool keep(std::unexpected<Error> e) {
    err_.emplace(std::move(e).error());
    return false;
  }

  bool string() {
    ++p_;
    for (;;) {
      while (e_ - p_ >= 8) {
        uint64_t x = load8(p_);
        if (hasBelow20(x) | hasByte(x, '"') | hasByte(x, '\\')) break;
        p_ += 8;
      }
      while (p_ < e_ && !kT.str[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ >= e_) return keep(end());
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return keep(bad(c, "in string literal"));
      ++p_;
      if (p_ >= e_) return keep(end());
      c = *p_;
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ >= e_) return keep(end());
            if (hexVal(*p_) < 0) return keep(bad(*p_, "in \\u hexadecimal character escape"));
          }
          break;
        default:
          return keep(bad(c, "in string escape code"));
      }
    }
  }

  bool number() {
    if (*p_ == '-') {
      ++p_;
      if (p_ >= e_) return keep(end());
      if (!isDigit(*p_)) return keep(bad(*p_, "in numeric literal"));
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < e_ && isDigit(*p_)) ++p_;
    }
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      if (p_ >= e_) return keep(end());
      if (!isDigit(*p_)) return keep(bad(*p_, "after decimal point in numeric literal"));
      while (p_ < e_ && isDigit(*p_)) ++p_;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ >= e_) return keep(end());
      if (*p_ == '+' || *p_ == '-') {
        ++p_;
        if (p_ >= e_) return keep(end());
      }
      if (!isDigit(*p_)) return keep(bad(*p_, "in exponent of numeric literal"));
      while (p_ < e_ && isDigit(*p_)) ++p_;
    }
    return true;
  }

  bool literal(std::string_view word) {
    ++p_;
    for (size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ >= e_) return keep(end());
      if (*p_ != word[i]) {
        return keep(bad(*p_, "in literal " + std::string(word) + " (expecting " +
                                 quoteChar(static_cast<unsigned char>(word[i])) + ")"));
      }
    }
    return true;
  }

  const char* b_;
  const char* p_;
  const char* e_;
  std::optional<Error> err_;
};

// Copies one string token (quotes included) of checked text, re-applying the house
// escapes: existing escapes stay as written, HTML characters and U+2028/U+2029 are
// escaped, invalid UTF-8 becomes \ufffd. Returns the position after the closing quote.
const char* requote(std::string& out, const char* p, const char* e, bool escape_html) {
  out.push_back('"');
  ++p;
  while (p < e) {
    const char* start = p;
    while (p < e && *p != '"' && *p != '\\' && kT.esc[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(start, p - start);
    if (p >= e) break;
    auto c = static_cast<unsigned char>(*p);
    if (!escape_html && (c == '<' || c == '>' || c == '&')) {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    if (c == '"') {
      out.push_back('"');
      return p + 1;
    }
    if (c == '\\') {
      out.push_back('\\');
      if (p + 1 < e) out.push_back(p[1]);
      p += 2;
      continue;
    }
    if (c < 0x80) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++p;
      continue;
    }
    auto* u = reinterpret_cast<const unsigned char*>(p);
    size_t w = utf8Width(u, e - p);
    if (w == 0) {
      out.append("\\ufffd");
      ++p;
    } else if (w == 3 && u[0] == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
      out.append(u[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
    } else {
      out.append(p, w);
      p += w;
    }
  }
  return p;
}

// Re-lays out checked JSON text: compact, or indented starting at depth.
void reformat(std::string& out, std::string_view text, bool indent, int depth, bool escape_html = true) {
  const char* p = text.data();
  const char* e = p + text.size();
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  while (p < e) {
    char c = *p;
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++p;
        break;
      case '"':
        p = requote(out, p, e, escape_html);
        break;
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        ++p;
        while (p < e && isWs(*p)) ++p;
        out.push_back(c);
        if (p < e && *p == close) {
          out.push_back(close);
          ++p;
        } else {
          ++depth;
          if (indent) newline();
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        if (indent) newline();
        out.push_back(c);
        ++p;
        break;
      case ',':
        out.push_back(',');
        if (indent) newline();
        ++p;
        break;
      case ':':
        out.push_back(':');
        if (indent) out.push_back(' ');
        ++p;
        break;
      default: {
        const char* start = p;
        while (p < e && !kT.delim[static_cast<unsigned char>(*p)]) ++p;
        out.append(start, p - start);
      }
    }
  }
}

// Go's float formatting: plain decimal between 1e-6 and 1e21, exponent form outside,
// with a single-digit negative exponent written without its leading zero.
// to_chars' fixed form prints large values with all their exact digits, while Go
// pads the shortest digits with zeros; so the shortest digits come from the
// scientific form and the decimal layout is done here.
template <class F>
void appendFloat(std::string& out, F v, bool exp_form) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = r.ptr - buf;
  if (exp_form) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  size_t nd = 0;
  const char* q = p;
  for (; q < r.ptr && *q != 'e'; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  int exp = 0;
  std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), r.ptr, exp);
  if (exp >= static_cast<int>(nd) - 1) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(exp - static_cast<int>(nd) + 1), '0');
  } else if (exp >= 0) {
    out.append(digits, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits + exp + 1, nd - static_cast<size_t>(exp) - 1);
  } else {
    out.append("0.", 2);
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

const char* unsupported(double v) {
  if (std::isnan(v)) return "json: unsupported value: NaN";
  return v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

}  // namespace

// ---- text-level functions ----

namespace {

template <bool EscapeHtml>
void appendQuoted(std::string& out, std::string_view s) {
  // Written through a raw pointer into room for the worst case (six bytes per input
  // byte), which keeps per-character appends out of the hot loop.
  size_t old = out.size();
  out.resize_and_overwrite(old + s.size() * 6 + 2, [&](char* buf, size_t) {
    char* w = buf + old;
    *w++ = '"';
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    auto* e = p + s.size();
    while (p < e) {
      auto* start = p;
      while (e - p >= 8 && !encodeStop(load8(p))) p += 8;
      while (p < e && !kT.esc[*p]) ++p;
      std::memcpy(w, start, p - start);
      w += p - start;
      if (p >= e) break;
      unsigned char c = *p;
      if (!EscapeHtml && (c == '<' || c == '>' || c == '&')) {
        *w++ = static_cast<char>(c);
        ++p;
        continue;
      }
      if (c < 0x80) {
        *w++ = '\\';
        switch (c) {
          case '"': *w++ = '"'; break;
          case '\\': *w++ = '\\'; break;
          case '\n': *w++ = 'n'; break;
          case '\r': *w++ = 'r'; break;
          case '\t': *w++ = 't'; break;
          case '\b': *w++ = 'b'; break;
          case '\f': *w++ = 'f'; break;
          default:
            std::memcpy(w, "u00", 3);
            w[3] = kHex[c >> 4];
            w[4] = kHex[c & 15];
            w += 5;
        }
        ++p;
        continue;
      }
      size_t n = utf8Width(p, e - p);
      if (n == 0) {
        std::memcpy(w, "\\ufffd", 6);
        w += 6;
        ++p;
      } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        w += 6;
        p += 3;
      } else {
        std::memcpy(w, p, n);
        w += n;
        p += n;
      }
    }
    *w++ = '"';
    return static_cast<size_t>(w - buf);
  });
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  if (escape_html) {
    appendQuoted<true>(out, s);
  } else {
    appendQuoted<false>(out, s);
  }
}

Status CheckSyntax(std::string_view text) { return Scanner(text).run(); }

bool Valid(std::string_view text) { return CheckSyntax(text).has_value(); }

Result<std::string> Compact(std::string_view text) {
  ZAR_CHECK(CheckSyntax(text));
  std::string out;
  out.reserve(text.size());
  reformat(out, text, false, 0);
  return out;
}

namespace {

// One value of checked JSON text rendered compactly with object members sorted and
// unique (the last of a repeated name wins), strings re-escaped, numbers as written.
Status sortedValue(Parser& p, std::string& out) {
  switch (p.Peek()) {
    case Kind::Object: {
      ZAR_CHECK(p.BeginObject());
      std::map<std::string, std::string> members;
      std::string_view key;
      while (p.NextMember(key)) {
        std::string name(key);
        std::string member;
        ZAR_CHECK(sortedValue(p, member));
        members[std::move(name)] = std::move(member);
      }
      ZAR_CHECK(p.Check());
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, name);
        out.push_back(':');
        out += member;
      }
      out.push_back('}');
      return {};
    }
    case Kind::Array: {
      ZAR_CHECK(p.BeginArray());
      out.push_back('[');
      bool first = true;
      while (p.NextElement()) {
        if (!first) out.push_back(',');
        first = false;
        ZAR_CHECK(sortedValue(p, out));
      }
      ZAR_CHECK(p.Check());
      out.push_back(']');
      return {};
    }
    case Kind::String: {
      std::string s;
      ZAR_CHECK(p.ReadString(s));
      AppendQuoted(out, s);
      return {};
    }
    case Kind::Number: {
      out += p.PeekNumberText();
      return p.Skip();
    }
    case Kind::Bool: {
      bool b = false;
      ZAR_CHECK(p.ReadBool(b));
      out += b ? "true" : "false";
      return {};
    }
    case Kind::Null:
      if (!p.SkipNull()) return Fail("json: unexpected end of input");
      out += "null";
      return {};
  }
  return Fail("json: unexpected value");
}

}  // namespace

Result<std::string> CompactSorted(std::string_view text) {
  ZAR_CHECK(CheckSyntax(text));
  Parser p(text, false);
  std::string out;
  ZAR_CHECK(sortedValue(p, out));
  return out;
}

Result<std::string> Indent(std::string_view text) {
  ZAR_CHECK(CheckSyntax(text));
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  reformat(out, text, true, 0);
  return out;
}

Result<Value> Parse(std::string_view text) {
  ZAR_CHECK(CheckSyntax(text));
  Parser p(text, false);
  Value v;
  if (!p.readValue(v)) return Fail(p.takeError());
  return v;
}

// ---- Value ----

bool Value::Number::operator==(const Number& o) const {
  if (exact && o.exact) return exact == o.exact && bits == o.bits;
  return d == o.d;
}

Value::Value(long long v) : v_(Number{static_cast<double>(v), static_cast<uint64_t>(v), 1}) {}

Value::Value(unsigned long long v)
    : v_(Number{static_cast<double>(v), v, static_cast<uint8_t>(v <= INT64_MAX ? 1 : 2)}) {}

namespace {
const std::string kEmptyString;
const Value::Array kEmptyArray;
const Value::Object kEmptyObject;
const Value kNull;

// Sorts members by name and keeps the last of each repeated name.
void normalize(Value::Object& m) {
  bool sorted = true;
  for (size_t i = 1; i < m.size(); ++i) {
    if (!(m[i - 1].first < m[i].first)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  if (m.size() <= 24) {
    // Insertion sort: stable and, unlike stable_sort, no scratch buffer for the small
    // objects that make up most documents.
    for (size_t i = 1; i < m.size(); ++i) {
      if (!(m[i].first < m[i - 1].first)) continue;
      Value::Member x = std::move(m[i]);
      size_t j = i;
      for (; j > 0 && x.first < m[j - 1].first; --j) m[j] = std::move(m[j - 1]);
      m[j] = std::move(x);
    }
  } else {
    std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  size_t w = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;  // a later one wins
    if (w != i) m[w] = std::move(m[i]);
    ++w;
  }
  m.resize(w);
}

auto findMember(const Value::Object& m, std::string_view key) {
  return std::lower_bound(m.begin(), m.end(), key,
                          [](const Value::Member& a, std::string_view k) { return std::string_view(a.first) < k; });
}
}  // namespace

Value Value::MakeObject(Object members) {
  normalize(members);
  Value v;
  v.v_ = std::move(members);
  return v;
}

bool Value::AsBool() const {
  auto* b = std::get_if<bool>(&v_);
  return b && *b;
}

double Value::AsDouble() const {
  auto* n = std::get_if<Number>(&v_);
  return n ? n->d : 0;
}

std::optional<int64_t> Value::AsInt64() const {
  auto* n = std::get_if<Number>(&v_);
  if (!n || n->exact != 1) return std::nullopt;
  return static_cast<int64_t>(n->bits);
}

std::optional<uint64_t> Value::AsUint64() const {
  auto* n = std::get_if<Number>(&v_);
  if (!n || n->exact == 0) return std::nullopt;
  if (n->exact == 1 && static_cast<int64_t>(n->bits) < 0) return std::nullopt;
  return n->bits;
}

const std::string& Value::AsString() const {
  auto* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmptyString;
}

size_t Value::Size() const {
  if (auto* a = std::get_if<Array>(&v_)) return a->size();
  if (auto* o = std::get_if<Object>(&v_)) return o->size();
  return 0;
}

const Value::Array& Value::Elements() const {
  auto* a = std::get_if<Array>(&v_);
  return a ? *a : kEmptyArray;
}

const Value::Object& Value::Members() const {
  auto* o = std::get_if<Object>(&v_);
  return o ? *o : kEmptyObject;
}

const Value& Value::operator[](size_t i) const {
  auto* a = std::get_if<Array>(&v_);
  return a && i < a->size() ? (*a)[i] : kNull;
}

const Value* Value::Get(std::string_view key) const {
  auto* o = std::get_if<Object>(&v_);
  if (!o) return nullptr;
  auto it = findMember(*o, key);
  return it != o->end() && it->first == key ? &it->second : nullptr;
}

Value& Value::Set(std::string key, Value v) {
  if (IsNull()) v_ = Object{};
  if (auto* o = std::get_if<Object>(&v_)) {
    auto it = findMember(*o, key);
    if (it != o->end() && it->first == key) {
      o->begin()[it - o->begin()].second = std::move(v);
    } else {
      o->insert(it, Member{std::move(key), std::move(v)});
    }
  }
  return *this;
}

Value& Value::Push(Value v) {
  if (IsNull()) v_ = Array{};
  if (auto* a = std::get_if<Array>(&v_)) a->push_back(std::move(v));
  return *this;
}

bool Value::Erase(std::string_view key) {
  auto* o = std::get_if<Object>(&v_);
  if (!o) return false;
  auto it = findMember(*o, key);
  if (it == o->end() || it->first != key) return false;
  o->erase(it);
  return true;
}

// ---- Writer ----

void Writer::newline() {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void Writer::Null() {
  beforeValue();
  out_.append("null", 4);
  need_comma_ = true;
}

void Writer::Bool(bool b) {
  beforeValue();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr - buf);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr - buf);
  need_comma_ = true;
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    Fail(Error(unsupported(v)));
    Null();
    return;
  }
  beforeValue();
  double a = std::fabs(v);
  appendFloat(out_, v, a != 0 && (a < 1e-6 || a >= 1e21));
  need_comma_ = true;
}

void Writer::Float(float v) {
  if (!std::isfinite(v)) {
    Fail(Error(unsupported(v)));
    Null();
    return;
  }
  beforeValue();
  float a = std::fabs(v);
  appendFloat(out_, v, a != 0 && (a < 1e-6f || a >= 1e21f));
  need_comma_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s, escape_html_);
  need_comma_ = true;
}

void Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  ++depth_;
  need_comma_ = false;
}

void Writer::Key(std::string_view name) {
  if (need_comma_) out_.push_back(',');
  if (indent_) newline();
  AppendQuoted(out_, name, escape_html_);
  if (indent_) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::EndObject() {
  --depth_;
  if (need_comma_ && indent_) newline();
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  ++depth_;
  need_comma_ = false;
}

void Writer::EndArray() {
  --depth_;
  if (need_comma_ && indent_) newline();
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::RawText(std::string_view json) {
  if (json.empty()) {
    Null();
    return;
  }
  Status st = CheckSyntax(json);
  if (!st) {
    Fail(Wrap(st.error(), "json: invalid raw value"));
    Null();
    return;
  }
  beforeValue();
  reformat(out_, json, indent_, depth_, escape_html_);
  need_comma_ = true;
}

void Writer::WriteValue(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      Null();
      break;
    case Kind::Bool:
      Bool(std::get<bool>(v.v_));
      break;
    case Kind::Number: {
      const auto& n = std::get<Value::Number>(v.v_);
      if (n.exact == 1) {
        Int(static_cast<int64_t>(n.bits));
      } else if (n.exact == 2) {
        Uint(n.bits);
      } else {
        Double(n.d);
      }
      break;
    }
    case Kind::String:
      String(std::get<std::string>(v.v_));
      break;
    case Kind::Array:
      BeginArray();
      for (const Value& e : std::get<Value::Array>(v.v_)) WriteValue(e);
      EndArray();
      break;
    case Kind::Object:
      BeginObject();
      for (const auto& [k, e] : std::get<Value::Object>(v.v_)) {
        Key(k);
        WriteValue(e);
      }
      EndObject();
      break;
  }
}

void Writer::Fail(Error e) {
  if (!err_) err_.emplace(std::move(e));
}

Result<std::string> Writer::Finish() && {
  if (err_) return zar::Fail(std::move(*err_));
  return std::move(out_);
}

// ---- Parser ----
// The text was checked by the Scanner, so the parser trusts the grammar but still
// never reads past the end: a hook that reads the wrong thing gets an error, not UB.

namespace {
const char kEndText[] = "unexpected end of JSON input";
}

std::string Parser::kindText() {
  switch (cur()) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

bool Parser::fail(Error e) {
  if (!err_ && !pending_) err_.emplace(std::move(e));
  return false;
}

bool Parser::typeMismatch(std::string type_name) {
  if (failed()) return false;
  pending_ = true;
  pending_value_ = kindText();
  pending_type_ = std::move(type_name);
  return false;
}

bool Parser::unknownField(std::string_view key) { return fail(Error("json: unknown field " + base::Quote(key))); }

void Parser::addFieldContext(std::string_view record, std::string_view field) {
  if (!pending_) return;
  if (pending_record_.empty()) pending_record_ = std::string(record);
  pending_path_.push_back(field);
}

Error Parser::takeError() {
  if (err_) {
    Error e = std::move(*err_);
    err_.reset();
    return e;
  }
  if (!pending_) return Error("json: decoding failed");
  std::string msg = "json: cannot unmarshal " + pending_value_ + " into ";
  if (pending_path_.empty()) {
    msg += "value";
  } else {
    msg += "field " + pending_record_;
    for (auto it = pending_path_.rbegin(); it != pending_path_.rend(); ++it) {
      msg += '.';
      msg.append(*it);
    }
  }
  msg += " of type " + pending_type_;
  return Error(std::move(msg));
}

Status Parser::Check() const {
  if (!failed()) return {};
  // A copy: the parser keeps its error so the decoder can still add the field to it.
  Parser copy(*this);
  return zar::Fail(copy.takeError());
}

Error Parser::TypeError(std::string_view type_name) {
  typeMismatch(std::string(type_name));
  Parser copy(*this);
  return copy.takeError();
}

Kind Parser::Peek() {
  switch (cur()) {
    case '"': return Kind::String;
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case 't':
    case 'f': return Kind::Bool;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return Kind::Number;
    default: return Kind::Null;
  }
}

bool Parser::SkipNull() {
  if (cur() == 'n' && end_ - p_ >= 4) {
    p_ += 4;
    return true;
  }
  return false;
}

std::string_view Parser::numberToken() {
  const char* start = p_;
  while (p_ < end_ && !kT.delim[static_cast<unsigned char>(*p_)]) ++p_;
  return {start, static_cast<size_t>(p_ - start)};
}

std::string_view Parser::PeekNumberText() {
  if (Peek() != Kind::Number) return {};
  const char* q = p_;
  while (q < end_ && !kT.delim[static_cast<unsigned char>(*q)]) ++q;
  return {p_, static_cast<size_t>(q - p_)};
}

bool Parser::readBool(bool& out) {
  char c = cur();
  if (c == 't' && end_ - p_ >= 4) {
    p_ += 4;
    out = true;
    return true;
  }
  if (c == 'f' && end_ - p_ >= 5) {
    p_ += 5;
    out = false;
    return true;
  }
  return typeMismatch("bool");
}

bool Parser::readSigned(int64_t& out, int64_t min, int64_t max, std::string_view type_name) {
  if (Peek() != Kind::Number) return typeMismatch(std::string(type_name));
  std::string_view tok = numberToken();
  size_t i = 0;
  bool neg = tok[0] == '-';
  if (neg) i = 1;
  uint64_t u = 0;
  for (; i < tok.size(); ++i) {
    char c = tok[i];
    if (!isDigit(c) || __builtin_mul_overflow(u, 10, &u) || __builtin_add_overflow(u, c - '0', &u)) {
      pending_ = true;
      pending_value_ = "number " + std::string(tok);
      pending_type_ = std::string(type_name);
      return false;
    }
  }
  if (neg ? u > static_cast<uint64_t>(-(min + 1)) + 1 : u > static_cast<uint64_t>(max)) {
    pending_ = true;
    pending_value_ = "number " + std::string(tok);
    pending_type_ = std::string(type_name);
    return false;
  }
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

bool Parser::readUnsigned(uint64_t& out, uint64_t max, std::string_view type_name) {
  if (Peek() != Kind::Number) return typeMismatch(std::string(type_name));
  std::string_view tok = numberToken();
  uint64_t u = 0;
  bool ok = true;
  for (char c : tok) {
    if (!isDigit(c) || __builtin_mul_overflow(u, 10, &u) || __builtin_add_overflow(u, c - '0', &u)) {
      ok = false;
      break;
    }
  }
  if (!ok || u > max) {
    pending_ = true;
    pending_value_ = "number " + std::string(tok);
    pending_type_ = std::string(type_name);
    return false;
  }
  out = u;
  return true;
}

namespace {
// from_chars reports both overflow and underflow as out of range; Go turns only
// overflow into an error, so tell them apart by the decimal magnitude of the text.
bool overflows(std::string_view tok) {
  size_t e = tok.find_first_of("eE");
  std::string_view mant = tok.substr(0, e);
  size_t first = mant.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  size_t dot = mant.find('.');
  // The decimal exponent of the first significant digit, before the written exponent.
  long pos;
  if (dot == std::string_view::npos || first < dot) {
    size_t int_end = dot == std::string_view::npos ? mant.size() : dot;
    pos = static_cast<long>(int_end - first);
  } else {
    pos = -static_cast<long>(first - dot - 1);
  }
  long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = tok.substr(e + 1);
    bool eneg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    for (char c : ex) {
      if (exp < 100000) exp = exp * 10 + (c - '0');
    }
    if (eneg) exp = -exp;
  }
  return pos + exp > 0;
}
}  // namespace

bool Parser::readDouble(double& out, std::string_view type_name) {
  if (Peek() != Kind::Number) return typeMismatch(std::string(type_name));
  std::string_view tok = numberToken();
  double d = 0;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(tok)) {
      pending_ = true;
      pending_value_ = "number " + std::string(tok);
      pending_type_ = std::string(type_name);
      return false;
    }
    d = tok[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return fail(Error("json: invalid number " + base::Quote(tok)));
  }
  out = d;
  return true;
}

bool Parser::readFloat(float& out) {
  if (Peek() != Kind::Number) return typeMismatch("float32");
  std::string_view tok = numberToken();
  float f = 0;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), f);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(tok)) {
      pending_ = true;
      pending_value_ = "number " + std::string(tok);
      pending_type_ = "float32";
      return false;
    }
    f = tok[0] == '-' ? -0.0f : 0.0f;
  } else if (r.ec != std::errc()) {
    return fail(Error("json: invalid number " + base::Quote(tok)));
  }
  out = f;
  return true;
}

bool Parser::readString(std::string& out) {
  if (cur() != '"') return typeMismatch("string");
  ++p_;
  const char* start = p_;
  while (end_ - p_ >= 8) {
    uint64_t x = load8(p_);
    if ((x & kHigh) | hasByte(x, '"') | hasByte(x, '\\')) break;
    p_ += 8;
  }
  while (p_ < end_) {
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.assign(start, p_ - start);
      ++p_;
      return true;
    }
    if (c == '\\' || c >= 0x80) break;
    ++p_;
  }
  out.assign(start, p_ - start);
  while (p_ < end_) {
    const char* run = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) < 0x80) ++p_;
    out.append(run, p_ - run);
    if (p_ >= end_) break;
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      size_t w = utf8Width(reinterpret_cast<const unsigned char*>(p_), end_ - p_);
      if (w == 0) {
        base::AppendRune(out, base::kRuneError);
        ++p_;
      } else {
        out.append(p_, w);
        p_ += w;
      }
      continue;
    }
    // An escape.
    if (end_ - p_ < 2) break;
    char e = p_[1];
    p_ += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](const char* q, char32_t& cp) {
          if (end_ - q < 4) return false;
          cp = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hexVal(q[i]);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<char32_t>(h);
          }
          return true;
        };
        char32_t cp;
        if (!hex4(p_, cp)) return fail(Error("json: invalid \\u escape"));
        p_ += 4;
        if (cp >= 0xD800 && cp < 0xE000) {
          // A pair combines; any other surrogate stands alone and is replaced,
          // leaving whatever follows to be read on its own.
          char32_t lo;
          if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 2, lo) && lo >= 0xDC00 &&
              lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            p_ += 6;
          } else {
            cp = base::kRuneError;
          }
        }
        base::AppendRune(out, cp);
        break;
      }
      default: out.push_back(e); break;  // \" \\ \/
    }
  }
  return fail(Error(kEndText));
}

bool Parser::skip() {
  char c = cur();
  if (c == '"') {
    ++p_;
    while (p_ < end_) {
      const char* q = static_cast<const char*>(std::memchr(p_, '"', end_ - p_));
      if (!q) break;
      // The quote ends the string unless an odd number of backslashes precede it.
      const char* b = q;
      while (b > p_ && b[-1] == '\\') --b;
      p_ = q + 1;
      if (((q - b) & 1) == 0) return true;
    }
    p_ = end_;
    return fail(Error(kEndText));
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    while (p_ < end_) {
      c = *p_;
      if (c == '"') {
        if (!skip()) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++p_;
          return true;
        }
      }
      ++p_;
    }
    return fail(Error(kEndText));
  }
  if (c == '\0') return fail(Error(kEndText));
  numberToken();  // numbers and literals alike end at a delimiter
  return true;
}

bool Parser::readRaw(Raw& out) {
  const char* start = (skipWs(), p_);
  if (!skip()) return false;
  out = Raw(std::string(start, p_ - start));
  return true;
}

bool Parser::beginArray(std::string_view type_name) {
  if (cur() != '[') return typeMismatch(std::string(type_name));
  ++p_;
  return true;
}

bool Parser::beginObject(std::string_view type_name) {
  if (cur() != '{') return typeMismatch(std::string(type_name));
  ++p_;
  return true;
}

bool Parser::NextElement() {
  if (failed()) return false;
  char c = cur();
  if (c == ']') {
    ++p_;
    return false;
  }
  if (c == ',') {
    ++p_;
    return true;
  }
  if (c == '\0' || c == '}') {
    fail(Error(kEndText));
    return false;
  }
  return true;
}

bool Parser::NextMember(std::string_view& key) {
  if (failed()) return false;
  char c = cur();
  if (c == '}') {
    ++p_;
    return false;
  }
  if (c == ',') {
    ++p_;
    c = cur();
  }
  if (c != '"') {
    fail(Error(c == '\0' ? kEndText : "json: object member expected"));
    return false;
  }
  const char* start = p_ + 1;
  const char* q = start;
  while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) < 0x80) ++q;
  if (q < end_ && *q == '"') {
    key = std::string_view(start, q - start);
    p_ = q + 1;
  } else {
    if (!readString(key_scratch_)) return false;
    key = key_scratch_;
  }
  if (cur() != ':') {
    fail(Error(kEndText));
    return false;
  }
  ++p_;
  return true;
}

bool Parser::readQuotedInner(std::string& inner, std::string_view type_name) {
  if (cur() != '"') return typeMismatch(std::string(type_name));
  if (!readString(inner)) return false;
  Status st = CheckSyntax(inner);
  Kind k = Kind::Null;
  if (st) {
    Parser sub(inner, false);
    k = sub.Peek();
  }
  if (!st || (k != Kind::Number && k != Kind::Bool)) {
    return fail(Error("json: invalid use of the string option, trying to unmarshal " + base::Quote(inner) + " into " +
                      std::string(type_name)));
  }
  return true;
}

namespace {
// A number token as a Value: exact when it is an integer that fits 64 bits.
bool numberValue(std::string_view tok, double& d, uint64_t& bits, uint8_t& exact) {
  bool neg = tok[0] == '-';
  size_t i = neg ? 1 : 0;
  uint64_t u = 0;
  bool integer = true;
  for (size_t j = i; j < tok.size(); ++j) {
    char c = tok[j];
    if (!isDigit(c) || __builtin_mul_overflow(u, 10, &u) || __builtin_add_overflow(u, c - '0', &u)) {
      integer = false;
      break;
    }
  }
  if (integer && !(neg && u == 0)) {  // "-0" stays a double so that it writes back as -0
    if (!neg) {
      d = static_cast<double>(u);
      bits = u;
      exact = u <= INT64_MAX ? 1 : 2;
      return true;
    }
    if (u <= static_cast<uint64_t>(INT64_MAX) + 1) {
      d = -static_cast<double>(u);
      bits = 0 - u;
      exact = 1;
      return true;
    }
  }
  exact = 0;
  bits = 0;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(tok)) return false;
    d = neg ? -0.0 : 0.0;
  }
  return true;
}
}  // namespace

bool Parser::readValue(Value& out) {
  // Containers are built in place: frames point at the open ones, innermost last.
  // A frame's vector only grows while it is innermost, so no pointer into it dangles.
  std::vector<Value*> frames;
  Value* target = &out;
  auto openSlot = [&](Value* f) -> bool {
    if (auto* o = std::get_if<Value::Object>(&f->v_)) {
      auto& m = o->emplace_back();
      if (!readString(m.first)) return false;
      if (cur() != ':') return fail(Error(kEndText));
      ++p_;
      target = &m.second;
    } else {
      target = &std::get<Value::Array>(f->v_).emplace_back();
    }
    return true;
  };
  for (;;) {
    char c = cur();
    switch (c) {
      case '{':
      case '[': {
        ++p_;
        if (c == '{') {
          target->v_ = Value::Object{};
        } else {
          target->v_ = Value::Array{};
        }
        if (cur() == (c == '{' ? '}' : ']')) {
          ++p_;
          break;
        }
        frames.push_back(target);
        if (!openSlot(target)) return false;
        continue;
      }
      case '"':
        target->v_ = std::string();
        if (!readString(std::get<std::string>(target->v_))) return false;
        break;
      case 't':
      case 'f': {
        bool b = false;
        if (!readBool(b)) return false;
        target->v_ = b;
        break;
      }
      case 'n':
        SkipNull();
        target->v_ = std::monostate{};
        break;
      case '\0':
        return fail(Error(kEndText));
      default: {
        std::string_view tok = numberToken();
        Value::Number n;
        if (tok.empty()) return fail(Error("json: unexpected character"));
        if (!numberValue(tok, n.d, n.bits, n.exact)) {
          pending_ = true;
          pending_value_ = "number " + std::string(tok);
          pending_type_ = "float64";
          return false;
        }
        target->v_ = n;
      }
    }
    // After a value: move to the next slot, closing every container that ends here.
    for (;;) {
      if (frames.empty()) return true;
      Value* f = frames.back();
      bool object = f->IsObject();
      c = cur();
      if (c == ',') {
        ++p_;
        if (!openSlot(f)) return false;
        break;
      }
      if (c != (object ? '}' : ']')) return fail(Error(kEndText));
      ++p_;
      if (object) normalize(std::get<Value::Object>(f->v_));
      frames.pop_back();
    }
  }
}

// ---- Parser, public forms for hooks ----

Status Parser::ReadBool(bool& out) { return readBool(out) ? Status{} : Check(); }
Status Parser::ReadString(std::string& out) { return readString(out) ? Status{} : Check(); }
Status Parser::ReadInt64(int64_t& out) { return readSigned(out, INT64_MIN, INT64_MAX, "int64") ? Status{} : Check(); }
Status Parser::ReadUint64(uint64_t& out) { return readUnsigned(out, UINT64_MAX, "uint64") ? Status{} : Check(); }
Status Parser::ReadDouble(double& out) { return readDouble(out, "float64") ? Status{} : Check(); }
Status Parser::ReadValue(Value& out) { return readValue(out) ? Status{} : Check(); }
Status Parser::ReadRaw(Raw& out) { return readRaw(out) ? Status{} : Check(); }
Status Parser::Skip() { return skip() ? Status{} : Check(); }

Status Parser::BeginArray() { return beginArray("array") ? Status{} : Check(); }
Status Parser::BeginObject() { return beginObject("object") ? Status{} : Check(); }

std::string EscapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace zar::json
