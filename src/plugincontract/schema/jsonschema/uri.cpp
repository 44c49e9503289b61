#include "plugincontract/schema/jsonschema/uri.h"

#include <cctype>
#include <string>
#include <vector>

#include "net/url.h"

namespace zar::plugincontract::jsonschema {

namespace {

struct Parts {
  std::string scheme;
  bool has_authority = false;
  std::string authority;
  std::string path;
  bool has_query = false;
  std::string query;
};

Parts ParseParts(std::string_view s) {
  Parts p;
  if (size_t h = s.find('#'); h != std::string_view::npos) s = s.substr(0, h);
  if (HasScheme(s)) {
    size_t c = s.find(':');
    p.scheme = std::string(s.substr(0, c));
    s = s.substr(c + 1);
  }
  if (s.starts_with("//")) {
    s = s.substr(2);
    size_t end = s.find_first_of("/?");
    p.has_authority = true;
    p.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    p.has_query = true;
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  p.path = std::string(s);
  return p;
}

std::string JoinParts(const Parts& p) {
  std::string s;
  if (!p.scheme.empty()) s += p.scheme + ":";
  if (p.has_authority) s += "//" + p.authority;
  s += p.path;
  if (p.has_query) s += "?" + p.query;
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool HasScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string ResolveReference(std::string_view base, std::string_view ref) {
  size_t hash = ref.find('#');
  std::string_view frag = hash == std::string_view::npos ? std::string_view() : ref.substr(hash);
  std::string_view body = ref.substr(0, hash == std::string_view::npos ? ref.size() : hash);
  std::string_view base_body = base.substr(0, base.find('#'));
  if (body.empty()) return std::string(base_body) + std::string(frag);
  if (HasScheme(body) || !HasScheme(base_body)) {
    Parts r = ParseParts(body);
    if (!r.scheme.empty()) r.path = net::RemoveDotSegments(r.path);
    return JoinParts(r) + std::string(frag);
  }
  Parts b = ParseParts(base_body), r = ParseParts(body), t;
  t.scheme = b.scheme;
  if (r.has_authority) {
    t.has_authority = true;
    t.authority = r.authority;
    t.path = net::RemoveDotSegments(r.path);
    t.has_query = r.has_query;
    t.query = r.query;
  } else {
    t.has_authority = b.has_authority;
    t.authority = b.authority;
    if (r.path.empty()) {
      t.path = b.path;
      t.has_query = r.has_query || b.has_query;
      t.query = r.has_query ? r.query : b.query;
    } else {
      if (r.path.starts_with('/')) {
        t.path = net::RemoveDotSegments(r.path);
      } else {
        std::string merged;
        if (b.has_authority && b.path.empty()) {
          merged = "/" + r.path;
        } else {
          size_t slash = b.path.rfind('/');
          merged = (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path;
        }
        t.path = net::RemoveDotSegments(merged);
      }
      t.has_query = r.has_query;
      t.query = r.query;
    }
  }
  return JoinParts(t) + std::string(frag);
}

std::pair<std::string, std::string> SplitFragment(std::string_view uri) {
  size_t hash = uri.find('#');
  if (hash == std::string_view::npos) return {std::string(uri), {}};
  std::string frag;
  std::string_view f = uri.substr(hash + 1);
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '%' && i + 2 < f.size() + 0 && Hex(f[i + 1]) >= 0 && Hex(f[i + 2]) >= 0) {
      frag.push_back(char(Hex(f[i + 1]) * 16 + Hex(f[i + 2])));
      i += 2;
    } else {
      frag.push_back(f[i]);
    }
  }
  return {std::string(uri.substr(0, hash)), frag};
}

std::string NormalizeId(std::string_view id) {
  if (id.ends_with('#')) id.remove_suffix(1);
  return std::string(id);
}

bool SplitPointer(std::string_view p, std::vector<std::string>& tokens) {
  tokens.clear();
  if (p.empty()) return true;
  if (p[0] != '/') return false;
  p.remove_prefix(1);
  while (true) {
    size_t slash = p.find('/');
    std::string_view raw = p.substr(0, slash);
    std::string tok;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        tok.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        tok.push_back(raw[i]);
      }
    }
    tokens.push_back(std::move(tok));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace zar::plugincontract::jsonschema
