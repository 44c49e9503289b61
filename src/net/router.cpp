#include "net/router.h"

#include <algorithm>
#include <map>

#include "base/pathutil.h"
#include "base/strings.h"

namespace zar::net {
namespace {

enum class SegKind { Literal, Wild, Multi, EndSlash };

struct Segment {
  SegKind kind;
  std::string text;  // the decoded literal, or the wildcard's name ("" for an anonymous subtree)
};

struct Route {
  std::string pattern;
  std::string method;  // "" matches every method
  std::vector<Segment> segs;
  Handler handler;
};

// How two patterns relate over the requests they match.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Combining the relations of two independent parts (method and path, or two
// segments): equal parts defer to the other, opposite directions overlap.
Rel combine(Rel a, Rel b) {
  switch (a) {
    case Rel::Equivalent: return b;
    case Rel::Disjoint: return Rel::Disjoint;
    case Rel::Overlaps: return b == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (b == Rel::Equivalent) return a;
      if (b == inverse(a)) return Rel::Overlaps;
      return b;
  }
  return Rel::Disjoint;
}

Rel compareMethods(const Route& a, const Route& b) {
  if (a.method == b.method) return Rel::Equivalent;
  if (a.method.empty()) return Rel::MoreGeneral;
  if (b.method.empty()) return Rel::MoreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Rel::MoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

Rel compareSegments(const Segment& a, const Segment& b) {
  bool am = a.kind == SegKind::Multi, bm = b.kind == SegKind::Multi;
  if (am && bm) return Rel::Equivalent;
  if (am) return Rel::MoreGeneral;
  if (bm) return Rel::MoreSpecific;
  bool aw = a.kind == SegKind::Wild, bw = b.kind == SegKind::Wild;
  if (aw && bw) return Rel::Equivalent;
  // A single wildcard never matches the empty segment of a trailing slash.
  if (aw) return b.kind == SegKind::EndSlash ? Rel::Disjoint : Rel::MoreGeneral;
  if (bw) return a.kind == SegKind::EndSlash ? Rel::Disjoint : Rel::MoreSpecific;
  return a.kind == b.kind && a.text == b.text ? Rel::Equivalent : Rel::Disjoint;
}

Rel comparePaths(const Route& a, const Route& b) {
  const auto& sa = a.segs;
  const auto& sb = b.segs;
  bool a_multi = sa.back().kind == SegKind::Multi, b_multi = sb.back().kind == SegKind::Multi;
  if (sa.size() != sb.size() && !a_multi && !b_multi) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  size_t n = std::min(sa.size(), sb.size());
  for (size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegments(sa[i], sb[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (sa.size() == sb.size()) return rel;
  // Only a shorter pattern ending in a rest wildcard can still match what the longer one does.
  if (sa.size() < sb.size() && a_multi) return combine(rel, Rel::MoreGeneral);
  if (sb.size() < sa.size() && b_multi) return combine(rel, Rel::MoreSpecific);
  return Rel::Disjoint;
}

Rel compareRoutes(const Route& a, const Route& b) {
  Rel m = compareMethods(a, b);
  if (m == Rel::Disjoint) return m;
  return combine(m, comparePaths(a, b));
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  // RFC 9110 token characters.
  return std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool validWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = std::isalpha(c) || c == '_' || c >= 0x80 || (i > 0 && std::isdigit(c));
    if (!ok) return false;
  }
  return true;
}

// Go's cleanPath: a rooted, cleaned path that keeps a trailing slash.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = base::Clean(rooted);
  if (rooted.back() == '/' && np != "/") np += "/";
  return np;
}

Result<Route> parsePattern(std::string_view s) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("net: parsing pattern %q: %s", s, why)); };
  if (s.empty()) return bad("empty pattern");
  Route r;
  r.pattern = std::string(s);
  std::string_view rest = s;
  if (size_t i = s.find_first_of(" \t"); i != std::string_view::npos) {
    r.method = std::string(s.substr(0, i));
    rest = s.substr(i + 1);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (!validMethod(r.method)) return bad(Sprintf("invalid method %q", r.method));
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("host/path missing /");
  if (slash != 0) return bad("patterns with a host are not supported");
  if (cleanPath(rest) != rest) return bad("pattern with unclean path can never match");
  std::vector<std::string> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      r.segs.push_back({SegKind::Multi, ""});  // "/dir/" serves the whole subtree
      break;
    }
    size_t end = rest.find('/');
    std::string_view seg = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      auto lit = PathUnescape(seg);
      if (!lit) return bad(lit.error().Message());
      r.segs.push_back({SegKind::Literal, std::move(*lit)});
      continue;
    }
    if (brace != 0) return bad("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return bad("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return bad("{$} not at end");
      r.segs.push_back({SegKind::EndSlash, ""});
      break;
    }
    bool multi = base::HasSuffix(name, "...");
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) return bad("{...} wildcard not at end");
    }
    if (name.empty()) return bad("empty wildcard");
    if (!validWildcardName(name)) return bad(Sprintf("bad wildcard name %q", name));
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return bad(Sprintf("duplicate wildcard name %q", name));
    }
    names.emplace_back(name);
    r.segs.push_back({multi ? SegKind::Multi : SegKind::Wild, std::string(name)});
  }
  return r;
}

// The segments of an escaped, clean path: "/a/b/" gives "a", "b", "" (the empty
// last segment stands for the trailing slash), and "/" gives one empty segment.
// raw points into the split string, which must outlive it.
struct PathSegs {
  std::vector<std::string_view> raw;
  std::vector<std::string> decoded;
};

PathSegs splitPath(std::string_view escaped) {
  PathSegs p;
  if (!escaped.empty() && escaped[0] == '/') escaped.remove_prefix(1);
  for (;;) {
    size_t end = escaped.find('/');
    std::string_view seg = escaped.substr(0, end);
    p.raw.push_back(seg);
    auto dec = PathUnescape(seg);
    p.decoded.push_back(dec ? std::move(*dec) : std::string(seg));
    if (end == std::string_view::npos) break;
    escaped.remove_prefix(end + 1);
  }
  return p;
}

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> end_slash;
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> multi;
  const Route* route = nullptr;  // the pattern whose segments end here
};

const Route* matchNode(const Node* n, const PathSegs& p, size_t i) {
  if (!n) return nullptr;
  if (i == p.decoded.size()) return n->route;
  const std::string& s = p.decoded[i];
  if (s.empty()) {
    if (i + 1 == p.decoded.size()) {
      if (const Route* r = matchNode(n->end_slash.get(), p, i + 1)) return r;
    }
  } else {
    // Literal before wildcard before rest: with conflicts refused, the first hit
    // along this order is the most specific pattern.
    if (auto it = n->literals.find(s); it != n->literals.end()) {
      if (const Route* r = matchNode(it->second.get(), p, i + 1)) return r;
    }
    if (const Route* r = matchNode(n->wild.get(), p, i + 1)) return r;
  }
  return n->multi ? n->multi->route : nullptr;
}

// The wildcard values of route r for path p, and whether the match was exact (no
// rest wildcard, or one that matched nothing).
bool bindValues(const Route& r, const PathSegs& p, std::vector<std::pair<std::string, std::string>>* values) {
  for (size_t i = 0; i < r.segs.size(); ++i) {
    const Segment& seg = r.segs[i];
    if (seg.kind == SegKind::Wild) {
      if (values) values->emplace_back(seg.text, p.decoded[i]);
    } else if (seg.kind == SegKind::Multi) {
      std::string raw;
      for (size_t k = i; k < p.raw.size(); ++k) {
        if (k > i) raw.push_back('/');
        raw.append(p.raw[k]);
      }
      auto dec = PathUnescape(raw);
      std::string value = dec ? std::move(*dec) : raw;
      bool exact = value.empty();
      if (values && !seg.text.empty()) values->emplace_back(seg.text, std::move(value));
      return exact;
    }
  }
  return true;
}

}  // namespace

struct Mux::Impl {
  std::vector<std::unique_ptr<Route>> routes;
  std::map<std::string, Node, std::less<>> by_method;
  Node any_method;

  const Route* find(std::string_view method, const PathSegs& p) const {
    if (auto it = by_method.find(method); it != by_method.end()) {
      if (const Route* r = matchNode(&it->second, p, 0)) return r;
    }
    if (method == "HEAD") {
      if (auto it = by_method.find("GET"); it != by_method.end()) {
        if (const Route* r = matchNode(&it->second, p, 0)) return r;
      }
    }
    return matchNode(&any_method, p, 0);
  }

  void insert(const Route* r) {
    Node* n = r->method.empty() ? &any_method : &by_method[r->method];
    for (const Segment& seg : r->segs) {
      std::unique_ptr<Node>* next = nullptr;
      switch (seg.kind) {
        case SegKind::Literal: next = &n->literals[seg.text]; break;
        case SegKind::Wild: next = &n->wild; break;
        case SegKind::Multi: next = &n->multi; break;
        case SegKind::EndSlash: next = &n->end_slash; break;
      }
      if (!*next) *next = std::make_unique<Node>();
      n = next->get();
    }
    n->route = r;
  }

  std::string allowed(const PathSegs& p) const {
    std::vector<std::string> methods;
    for (const auto& [m, node] : by_method) {
      if (matchNode(&node, p, 0)) methods.push_back(m);
    }
    if (std::find(methods.begin(), methods.end(), "GET") != methods.end() &&
        std::find(methods.begin(), methods.end(), "HEAD") == methods.end()) {
      methods.push_back("HEAD");
    }
    std::sort(methods.begin(), methods.end());
    return base::JoinStrings(methods, ", ");
  }
};

Mux::Mux() : impl_(std::make_unique<Impl>()) {}
Mux::~Mux() = default;

Status Mux::Handle(std::string_view pattern, Handler handler) {
  if (!handler) return Fail(Errorf("net: pattern %q: nil handler", pattern));
  Route parsed = ZAR_TRY(parsePattern(pattern));
  for (const auto& old : impl_->routes) {
    Rel rel = compareRoutes(parsed, *old);
    if (rel == Rel::Equivalent) {
      return Fail(Errorf("net: pattern %q conflicts with pattern %q: they match the same requests", pattern,
                         old->pattern));
    }
    if (rel == Rel::Overlaps) {
      return Fail(Errorf("net: pattern %q conflicts with pattern %q: both match some requests and neither is "
                         "more specific than the other",
                         pattern, old->pattern));
    }
  }
  parsed.handler = std::move(handler);
  impl_->routes.push_back(std::make_unique<Route>(std::move(parsed)));
  impl_->insert(impl_->routes.back().get());
  return {};
}

std::optional<RouteMatch> Mux::Match(std::string_view method, std::string_view escaped_path) const {
  PathSegs p = splitPath(escaped_path);
  const Route* r = impl_->find(method, p);
  if (!r) return std::nullopt;
  RouteMatch m;
  m.Pattern = r->pattern;
  bindValues(*r, p, &m.Values);
  return m;
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  auto location = [&](const std::string& path) {
    return r.RawQuery.empty() ? PathEscape(path) : PathEscape(path) + "?" + r.RawQuery;
  };
  if (r.Method == "CONNECT") {
    // CONNECT names an authority, not a path: matched as sent, never redirected.
    PathSegs p = splitPath(r.RawPath.empty() ? std::string_view("/") : std::string_view(r.RawPath));
    if (const Route* route = impl_->find(r.Method, p)) {
      std::vector<std::pair<std::string, std::string>> values;
      bindValues(*route, p, &values);
      for (auto& [k, v] : values) r.SetPathValue(k, std::move(v));
      route->handler(w, r);
      return;
    }
    NotFound(w, r);
    return;
  }
  // The decoded path is cleaned (not just the escaped one), so "%2e%2e" segments
  // cannot reach a handler as "..".
  std::string clean = cleanPath(r.Path);
  bool canonical = clean == r.Path && !r.RawPath.empty();
  std::string escaped = canonical ? r.RawPath : PathEscape(clean);
  PathSegs p = splitPath(escaped);
  const Route* route = impl_->find(r.Method, p);
  bool exact = route && bindValues(*route, p, nullptr);
  if (!exact && !base::HasSuffix(clean, "/")) {
    const std::string slashed_path = escaped + "/";  // outlives slashed, which points into it
    PathSegs slashed = splitPath(slashed_path);
    const Route* sub = impl_->find(r.Method, slashed);
    if (sub && bindValues(*sub, slashed, nullptr)) {
      Redirect(w, r, location(clean + "/"), 301);
      return;
    }
  }
  if (clean != r.Path) {
    Redirect(w, r, location(clean), 301);
    return;
  }
  if (!route) {
    std::string allow = impl_->allowed(p);
    if (!allow.empty()) {
      w.Headers().Set("Allow", allow);
      HttpError(w, StatusText(405), 405);
      return;
    }
    NotFound(w, r);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  bindValues(*route, p, &values);
  for (auto& [k, v] : values) r.SetPathValue(k, std::move(v));
  route->handler(w, r);
}

}  // namespace zar::net
