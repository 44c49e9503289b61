#include "plugincontract/schema/jsonschema/pattern.h"

#include <cctype>
#include <string>

#include "base/strings.h"

namespace zar::plugincontract::jsonschema {

namespace {

// ECMA-262 white space and line terminators, which its \s matches.
constexpr std::string_view kSpaceSet =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
    "\\x{FEFF}";

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadHex(std::string_view s, size_t at, size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    int h = HexVal(s[at + k]);
    if (h < 0) return false;
    out = out * 16 + unsigned(h);
  }
  return true;
}

void AppendCodePoint(std::string& out, unsigned cp) { out += "\\x{" + Sprintf("%x", cp) + "}"; }

Result<std::string> Translate(std::string_view p) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return Fail("trailing backslash");
      char e = p[++i];
      if (e >= '1' && e <= '9') {
        if (in_class) return Fail(std::string("octal escape \\") + e + " in a character class is not supported");
        return Fail("backreferences are not supported by the linear-time matcher");
      }
      switch (e) {
        case '0': out += "\\x{0}"; break;
        case 'k':
          if (i + 1 < p.size() && p[i + 1] == '<') return Fail("backreferences are not supported by the linear-time matcher");
          out += "k";
          break;
        case 'u': {
          unsigned cp = 0;
          if (i + 1 < p.size() && p[i + 1] == '{') {
            size_t close = p.find('}', i + 2);
            if (close == std::string_view::npos || !ReadHex(p, i + 2, close - i - 2, cp)) return Fail("bad \\u{...} escape");
            i = close;
          } else if (ReadHex(p, i + 1, 4, cp)) {
            i += 4;
            unsigned low = 0;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < p.size() + 0 && p[i + 1] == '\\' && p[i + 2] == 'u' &&
                ReadHex(p, i + 3, 4, low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            }
          } else {
            return Fail("bad \\u escape");
          }
          AppendCodePoint(out, cp);
          break;
        }
        case 'x': {
          unsigned cp = 0;
          if (!ReadHex(p, i + 1, 2, cp)) return Fail("bad \\x escape");
          i += 2;
          AppendCodePoint(out, cp);
          break;
        }
        case 'c': {
          if (i + 1 >= p.size() || !std::isalpha(static_cast<unsigned char>(p[i + 1]))) return Fail("bad \\c escape");
          AppendCodePoint(out, unsigned(p[++i]) % 32);
          break;
        }
        case 's':
          if (in_class) {
            out += kSpaceSet;
          } else {
            out += "[" + std::string(kSpaceSet) + "]";
          }
          break;
        case 'S':
          if (in_class) {
            out += "\\S";
          } else {
            out += "[^" + std::string(kSpaceSet) + "]";
          }
          break;
        case 'd': case 'D': case 'w': case 'W': case 'b': case 'B':
        case 'p': case 'P': case 'f': case 'n': case 'r': case 't': case 'v':
          out.push_back('\\');
          out.push_back(e);
          break;
        default:
          if (std::isalnum(static_cast<unsigned char>(e))) return Fail(std::string("unknown escape \\") + e);
          if (static_cast<unsigned char>(e) >= 0x80) {
            out.push_back(e);  // an escaped non-ASCII character is itself
          } else {
            out.push_back('\\');
            out.push_back(e);
          }
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      if (c == '[') {
        out += "\\[";
        continue;
      }
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '[':
        if (p.substr(i).starts_with("[^]")) {
          out += "[\\x{0}-\\x{10FFFF}]";
          i += 2;
        } else if (p.substr(i).starts_with("[]")) {
          out += "[^\\x{0}-\\x{10FFFF}]";
          i += 1;
        } else {
          in_class = true;
          out.push_back('[');
          if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
          // A ']' right after the opening is a literal in the linear-time syntax but
          // ends an empty class in ECMA-262; the two cases above took the ECMA forms.
        }
        break;
      case '(':
        if (p.substr(i).starts_with("(?=") || p.substr(i).starts_with("(?!") || p.substr(i).starts_with("(?<=") ||
            p.substr(i).starts_with("(?<!")) {
          return Fail("lookahead and lookbehind assertions are not supported by the linear-time matcher");
        }
        if (p.substr(i).starts_with("(?<")) {
          out += "(?P<";
          i += 2;
        } else {
          out.push_back('(');
        }
        break;
      case '.': out += "[^\\n\\r\\x{2028}\\x{2029}]"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<base::Regex> CompilePattern(std::string_view pattern) {
  auto text = Translate(pattern);
  if (!text) return Fail(Errorf("pattern %q: %s", pattern, text.error().Message()));
  auto re = base::Regex::Compile(*text);
  if (!re) return Fail(Errorf("pattern %q: %s", pattern, re.error().Message()));
  return re;
}

}  // namespace zar::plugincontract::jsonschema
