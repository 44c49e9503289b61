#include "base/regex.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "base/unicode.h"
#include "base/utf8.h"

namespace zar::base {

namespace {
using Re2Text = re2::StringPiece;
}

struct Regex::Impl {
  explicit Impl(std::string_view pattern, const RE2::Options& options)
      : source(pattern), re(pattern, options) {}
  std::string source;
  RE2 re;
};

namespace {

// Go's regexp/syntax wording for each failure, so messages read the same as the
// patterns' documentation promises.
const char* goErrorText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return nullptr;
  }
}

std::string_view view(const Re2Text& p) { return std::string_view(p.data(), p.size()); }

// Go's Expand: the group name or number after a '$', and the rest of the template.
struct Ref {
  std::string_view name;
  int num = -1;
  std::string_view rest;
};

std::optional<Ref> extractRef(std::string_view str) {
  if (str.empty()) return std::nullopt;
  bool brace = false;
  if (str[0] == '{') {
    brace = true;
    str.remove_prefix(1);
  }
  size_t i = 0;
  while (i < str.size()) {
    Rune r = DecodeRune(str.substr(i));
    if (!IsLetter(r.cp) && !IsDigit(r.cp) && r.cp != '_') break;
    i += r.width;
  }
  if (i == 0) return std::nullopt;
  Ref ref;
  ref.name = str.substr(0, i);
  if (brace) {
    if (i >= str.size() || str[i] != '}') return std::nullopt;
    ++i;
  }
  int num = 0;
  for (char c : ref.name) {
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  if (ref.name[0] == '0' && ref.name.size() > 1) num = -1;
  ref.num = num;
  ref.rest = str.substr(i);
  return ref;
}

}  // namespace

Result<Regex> Regex::Compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>(pattern, options);
  } catch (const std::exception& e) {
    return Fail(std::string("error parsing regexp: ") + e.what());
  }
  if (!impl->re.ok()) {
    std::string msg = "error parsing regexp: ";
    if (const char* text = goErrorText(impl->re.error_code())) {
      msg += text;
      msg += ": `";
      msg += impl->re.error_arg();
      msg += '`';
    } else {
      msg += impl->re.error();
    }
    return Fail(std::move(msg));
  }
  return Regex(std::move(impl));
}

Regex Regex::MustCompile(std::string_view pattern) {
  auto re = Compile(pattern);
  if (!re) {
    std::fprintf(stderr, "regexp: Compile(`%.*s`): %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 re.error().Message().c_str());
    std::abort();
  }
  return *std::move(re);
}

bool Regex::Match(std::string_view s) const {
  return RE2::PartialMatch(Re2Text(s), impl_->re);
}

bool Regex::FullMatch(std::string_view s) const {
  return RE2::FullMatch(Re2Text(s), impl_->re);
}

std::optional<std::pair<size_t, size_t>> Regex::FindIndex(std::string_view s) const {
  Re2Text m;
  if (!impl_->re.Match(Re2Text(s), 0, s.size(), RE2::UNANCHORED, &m, 1))
    return std::nullopt;
  size_t begin = static_cast<size_t>(m.data() - s.data());
  return std::make_pair(begin, begin + m.size());
}

std::optional<std::string_view> Regex::Find(std::string_view s) const {
  auto idx = FindIndex(s);
  if (!idx) return std::nullopt;
  return s.substr(idx->first, idx->second - idx->first);
}

std::optional<std::vector<std::string_view>> Regex::FindSubmatch(std::string_view s) const {
  size_t n = static_cast<size_t>(impl_->re.NumberOfCapturingGroups()) + 1;
  std::vector<Re2Text> groups(n);
  if (!impl_->re.Match(Re2Text(s), 0, s.size(), RE2::UNANCHORED, groups.data(),
                       static_cast<int>(n)))
    return std::nullopt;
  std::vector<std::string_view> out;
  out.reserve(n);
  for (const auto& g : groups) out.push_back(view(g));
  return out;
}

// Go's allMatches: an empty match is refused right where the previous match ended,
// and the search always moves on by at least one rune.
template <class F>
void Regex::eachMatch(std::string_view s, int limit, size_t ngroups, F deliver) const {
  std::vector<Re2Text> groups(ngroups);
  Re2Text text(s);
  size_t pos = 0;
  long prev_end = -1;
  int count = 0;
  while ((limit < 0 || count < limit) && pos <= s.size()) {
    if (!impl_->re.Match(text, pos, s.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(ngroups))) break;
    size_t begin = static_cast<size_t>(groups[0].data() - s.data());
    size_t end = begin + groups[0].size();
    bool accept = true;
    if (end == pos) {
      if (static_cast<long>(begin) == prev_end) accept = false;
      pos += pos < s.size() ? DecodeRune(s.substr(pos)).width : 1;
    } else {
      pos = end;
    }
    prev_end = static_cast<long>(end);
    if (accept) {
      deliver(groups);
      ++count;
    }
  }
}

std::vector<std::string_view> Regex::FindAll(std::string_view s, int limit) const {
  std::vector<std::string_view> out;
  eachMatch(s, limit, 1, [&](const std::vector<Re2Text>& g) { out.push_back(view(g[0])); });
  return out;
}

std::vector<std::vector<std::string_view>> Regex::FindAllSubmatch(std::string_view s, int limit) const {
  std::vector<std::vector<std::string_view>> out;
  size_t n = static_cast<size_t>(impl_->re.NumberOfCapturingGroups()) + 1;
  eachMatch(s, limit, n, [&](const std::vector<Re2Text>& g) {
    std::vector<std::string_view> m;
    m.reserve(g.size());
    for (const auto& p : g) m.push_back(view(p));
    out.push_back(std::move(m));
  });
  return out;
}

// Go's replaceAll: no replacement for an empty match right after a previous match
// (patterns such as "a*" would otherwise replace twice).
template <class F>
std::string Regex::replace(std::string_view s, F append_repl) const {
  size_t n = static_cast<size_t>(impl_->re.NumberOfCapturingGroups()) + 1;
  std::vector<Re2Text> groups(n);
  Re2Text text(s);
  std::string out;
  size_t last_end = 0;
  size_t pos = 0;
  while (pos <= s.size()) {
    if (!impl_->re.Match(text, pos, s.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(n))) break;
    size_t begin = static_cast<size_t>(groups[0].data() - s.data());
    size_t end = begin + groups[0].size();
    out.append(s.substr(last_end, begin - last_end));
    if (end > last_end || begin == 0) append_repl(out, groups);
    last_end = end;
    size_t width = pos < s.size() ? DecodeRune(s.substr(pos)).width : 0;
    if (pos + width > end) {
      pos += width;
    } else if (pos + 1 > end) {
      ++pos;
    } else {
      pos = end;
    }
  }
  out.append(s.substr(last_end));
  return out;
}

std::string Regex::ReplaceAll(std::string_view s, std::string_view repl) const {
  const auto& names = impl_->re.NamedCapturingGroups();
  return replace(s, [&](std::string& out, const std::vector<Re2Text>& g) {
    std::string_view tmpl = repl;
    auto group = [&](int i) {
      if (i >= 0 && static_cast<size_t>(i) < g.size() && g[i].data() != nullptr) out.append(view(g[i]));
    };
    for (;;) {
      size_t dollar = tmpl.find('$');
      if (dollar == std::string_view::npos) break;
      out.append(tmpl.substr(0, dollar));
      tmpl.remove_prefix(dollar + 1);
      if (!tmpl.empty() && tmpl[0] == '$') {
        out += '$';
        tmpl.remove_prefix(1);
        continue;
      }
      auto ref = extractRef(tmpl);
      if (!ref) {
        out += '$';
        continue;
      }
      tmpl = ref->rest;
      if (ref->num >= 0) {
        group(ref->num);
      } else if (auto it = names.find(std::string(ref->name)); it != names.end()) {
        group(it->second);
      }
    }
    out.append(tmpl);
  });
}

std::string Regex::ReplaceAllLiteral(std::string_view s, std::string_view repl) const {
  return replace(s, [&](std::string& out, const std::vector<Re2Text>&) { out.append(repl); });
}

int Regex::NumSubexp() const { return impl_->re.NumberOfCapturingGroups(); }

int Regex::SubexpIndex(std::string_view name) const {
  const auto& names = impl_->re.NamedCapturingGroups();
  auto it = names.find(std::string(name));
  return it == names.end() ? -1 : it->second;
}

const std::string& Regex::Pattern() const { return impl_->source; }

std::string QuoteMeta(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace zar::base
