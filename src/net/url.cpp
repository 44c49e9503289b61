#include "net/url.h"

#include "base/strings.h"

namespace zar::net {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(Errorf("%w %q", ErrBadEscape, s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string escape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
std::string PathEscape(std::string_view path) { return escape(path, "/$&+,:;=@"); }
std::string PathSegmentEscape(std::string_view segment) { return escape(segment, "$&+:=@"); }
std::string QueryEscape(std::string_view s) { return escape(s, ""); }

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> QueryValues::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool QueryValues::Has(std::string_view key) const {
  for (const auto& item : items_) {
    if (item.first == key) return true;
  }
  return false;
}

void QueryValues::Add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }

QueryValues ParseQuery(std::string_view raw_query, Error* bad) {
  QueryValues out;
  bool reported = false;
  auto report = [&](Error e) {
    if (bad && !reported) *bad = std::move(e);
    reported = true;
  };
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    // Go refuses ';' as a separator since it let proxies and servers disagree on keys.
    if (pair.find(';') != std::string_view::npos) {
      report(Error("invalid semicolon separator in query"));
      continue;
    }
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) {
      report(!key ? key.error() : value.error());
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  return out;
}

Result<Target> ParseTarget(std::string_view target) {
  Target t;
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (!target.empty() && target[0] != '/') {
    // Absolute form, sent to proxies but valid for any server to accept.
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return Fail(Errorf("invalid request target %q", target));
    std::string scheme = base::ToLowerAscii(target.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return Fail(Errorf("invalid request target %q", target));
    std::string_view rest = target.substr(scheme_end + 3);
    size_t slash = rest.find_first_of("/?");
    t.Host = std::string(rest.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (target[0] == '?') {
      t.RawPath = "/";
      t.RawQuery = std::string(target.substr(1));
      t.Path = "/";
      return t;
    }
  }
  if (target.empty()) return Fail(Error("empty request target"));
  size_t q = target.find('?');
  t.RawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.RawQuery = std::string(target.substr(q + 1));
  t.Path = ZAR_TRY(PathUnescape(t.RawPath));
  return t;
}

std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace zar::net
