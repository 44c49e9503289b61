#include "zizozaz/definition.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <utility>

#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "net/client.h"
#include "net/url.h"
#include "zizozaz/selector/selector.h"

namespace zar::zizozaz {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxSources = 100;
constexpr size_t kMaxIDBytes = 64;
constexpr size_t kMaxURLBytes = 2048;
constexpr size_t kMaxHTMLFields = 32;
constexpr size_t kMaxCustomFieldBytes = 40;
constexpr base::Duration kMinInterval = 5min;
constexpr base::Duration kMaxInterval = 720h;

constexpr std::array<std::string_view, 6> kRecordFields = {"id", "url", "title", "description", "published", "tags"};

constexpr std::array<std::string_view, 10> kCredentialKeys = {
    "key",    "auth",     "token",     "apikey",       "secret",
    "api_key", "password", "signature", "access_token", "authorization"};


// A custom html field: a lower-case ASCII letter, then lower-case letters, digits, '-'
// or '_', at most 40 bytes, and not a name the record itself uses.
bool isCustomField(std::string_view name) {
  if (name.empty() || name.size() > kMaxCustomFieldBytes || name == "digest" || name == "fields") return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

std::string slashed(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Relative, one or more segments joined by single slashes, none "." or "..".
bool isNormalized(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string_view seg = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool isInside(std::string_view p, std::string_view dir) {
  return p.size() > dir.size() && p[dir.size()] == '/' && p.substr(0, dir.size()) == dir;
}

bool overlaps(std::string_view a, std::string_view b) { return a == b || isInside(a, b) || isInside(b, a); }

// Whether a query key, percent-decoded and lowered, names a credential. Pairs are
// split at ';' as well as '&', because servers that read ';' as a separator would
// otherwise see a key the check never looked at; a key that fails to decode is
// checked as written.
bool hasCredentialKey(std::string_view raw_query) {
  size_t start = 0;
  while (start <= raw_query.size()) {
    size_t end = raw_query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = raw_query.size();
    std::string_view pair = raw_query.substr(start, end - start);
    std::string_view raw_key = pair.substr(0, pair.find('='));
    auto decoded = net::QueryUnescape(raw_key);
    std::string key = base::ToLowerString(decoded ? std::string_view(*decoded) : raw_key);
    if (std::find(kCredentialKeys.begin(), kCredentialKeys.end(), key) != kCredentialKeys.end()) return true;
    start = end + 1;
  }
  return false;
}

Status validateURL(const std::string& label, const std::string& raw) {
  auto u = net::ParseURL(raw);
  if (!u || base::ToLowerAscii(u->Scheme) != "https" || u->Hostname().empty() || u->HasUser ||
      !u->Fragment.empty()) {
    return Fail(Errorf("%s.url: must be an absolute HTTPS URL without user information or fragment", label));
  }
  if (hasCredentialKey(u->RawQuery)) {
    return Fail(Errorf("%s.url: credential-like query parameters are not supported", label));
  }
  if (raw.size() > kMaxURLBytes) return Fail(Errorf("%s.url: exceeds 2048 characters", label));
  return {};
}

Status validateHTML(const std::string& label, const Source& src) {
  if (!src.Select || blank(src.Select->Item)) {
    return Fail(Errorf("%s.select.item: required CSS selector for html sources", label));
  }
  if (auto m = selector::compileSelector(src.Select->Item); !m) {
    return Fail(Errorf("%s.select.item: %w", label, m.error()));
  }
  const auto& fields = src.Select->Fields;
  if (!fields.contains("id")) {
    return Fail(Errorf("%s.select.fields.id: required for stable HTML record identity", label));
  }
  for (const auto& [name, field] : fields) {
    if ((!isRecordField(name) && !isCustomField(name)) || blank(field.Selector)) {
      return Fail(Errorf("%s.select.fields.%s: unsupported field or empty selector", label, name));
    }
    if (auto m = selector::compileSelector(field.Selector); !m) {
      return Fail(Errorf("%s.select.fields.%s.selector: %w", label, name, m.error()));
    }
  }
  if (fields.size() > kMaxHTMLFields) return Fail(Errorf("%s.select.fields: at most 32 fields are allowed", label));
  return {};
}

struct Claim {
  std::string path;
  std::string label;
};

Status validateSource(const Source& src, size_t index, std::set<std::string_view>& ids, std::vector<Claim>& claims) {
  std::string label = "sources[" + std::to_string(index) + "]";
  if (src.ID.empty() || src.ID.size() > kMaxIDBytes || ids.contains(src.ID)) {
    return Fail(Errorf("%s.id: required, unique, at most 64 characters", label));
  }
  ids.insert(src.ID);
  ZAR_CHECK(validateURL(label, src.URL));

  if (src.Type == "rss" || src.Type == "atom") {
    if (src.Select) return Fail(Errorf("%s.select: only valid for html sources", label));
    std::set<std::string_view> seen;
    for (const std::string& f : src.Fields) {
      if (!isRecordField(f) || !seen.insert(f).second) {
        return Fail(Errorf("%s.fields: unsupported or duplicate field %q", label, f));
      }
    }
  } else if (src.Type == "html") {
    ZAR_CHECK(validateHTML(label, src));
  } else {
    return Fail(Errorf("%s.type: must be rss, atom, or html", label));
  }

  const Output& out = src.Output;
  if (out.Format != "json" && out.Format != "jsonl") {
    return Fail(Errorf("%s.output.format: must be json or jsonl", label));
  }
  if (base::HasSuffix(out.Path, ".gz") != out.Gzip) {
    return Fail(Errorf("%s.output.path: must end in .gz exactly when output.gzip is true", label));
  }
  const std::pair<std::string_view, const std::string*> paths[] = {{"output.path", &out.Path},
                                                                    {"output.changes", &out.Changes}};
  for (const auto& [key, raw] : paths) {
    if (key == "output.changes" && raw->empty()) continue;
    std::string p = slashed(*raw);
    if (!isNormalized(p)) return Fail(Errorf("%s.%s: must be a normalized project-relative path", label, key));
    if (p == ".zevarizov" || isInside(p, ".zevarizov")) {
      return Fail(Errorf("%s.%s: .zevarizov is reserved for derived operational state", label, key));
    }
    for (const Claim& c : claims) {
      if (overlaps(p, c.path)) return Fail(Errorf("%s.%s: path overlaps %s", label, key, c.label));
    }
    claims.push_back(Claim{std::move(p), label + "." + std::string(key)});
  }
  return {};
}

}  // namespace

bool isRecordField(std::string_view name) {
  return std::find(kRecordFields.begin(), kRecordFields.end(), name) != kRecordFields.end();
}

Status Validate(const Definition& def) {
  if (def.Schema != kSchemaID) return Fail(Errorf("schema: must be %q", kSchemaID));
  if (blank(def.Name) || def.Name.size() > kMaxNameBytes) {
    return Fail("name: required and must be at most 200 characters");
  }
  if (def.Sources.empty() || def.Sources.size() > kMaxSources) {
    return Fail("sources: must contain between 1 and 100 sources");
  }
  if (def.Schedule) {
    auto d = base::ParseDuration(def.Schedule->Interval);
    if (!d || *d < kMinInterval || *d > kMaxInterval) {
      return Fail(Errorf("schedule.interval: must be a duration between %s and %s", base::FormatDuration(kMinInterval),
                         base::FormatDuration(kMaxInterval)));
    }
  }
  std::set<std::string_view> ids;
  std::vector<Claim> claims;
  for (size_t i = 0; i < def.Sources.size(); ++i) ZAR_CHECK(validateSource(def.Sources[i], i, ids, claims));
  return {};
}

Status ValidateDefinitionPath(const Definition& def, std::string_view definition_path) {
  std::string self = slashed(definition_path);
  for (const Source& src : def.Sources) {
    const std::pair<std::string_view, const std::string*> paths[] = {{"output.path", &src.Output.Path},
                                                                      {"output.changes", &src.Output.Changes}};
    for (const auto& [key, raw] : paths) {
      if (raw->empty()) continue;
      // Compared in the form Validate claimed them in, so a backslash cannot hide a
      // collision.
      if (overlaps(slashed(*raw), self)) {
        return Fail(Errorf("sources.%s.%s: overlaps the .zizozaz definition", src.ID, key));
      }
    }
  }
  return {};
}

Result<Definition> Decode(std::string_view data) {
  if (data.size() > kMaxDefinitionBytes) return Fail("definition JSON: exceeds 1 MiB");
  // The syntax check stops at the first byte after a complete value; what follows is
  // the trailing text, checked once the value itself has decoded.
  std::string_view doc = data;
  bool trailing = false;
  if (auto st = json::CheckSyntax(data); !st) {
    const auto* se = st.error().As<json::SyntaxError>();
    if (!se || !base::HasSuffix(se->msg, "after top-level value")) {
      return Fail(Errorf("definition JSON: %w", st.error()));
    }
    doc = data.substr(0, se->offset);
    trailing = true;
  }
  Definition def;
  if (auto st = json::Decode(doc, def, json::DecodeOptions{.strict = true}); !st) {
    return Fail(Errorf("definition JSON: %w", st.error()));
  }
  if (trailing) return Fail("definition JSON: expected exactly one document");
  ZAR_CHECK(Validate(def));
  return def;
}

Result<Definition> Decode(const Reader& in) {
  std::string data;
  // One byte past the limit tells a document of exactly the limit from a longer one.
  constexpr size_t kWant = kMaxDefinitionBytes + 1;
  data.resize(kWant);
  size_t have = 0;
  while (have < kWant) {
    auto n = in(data.data() + have, kWant - have);
    if (!n) return Fail(Errorf("definition JSON: %w", n.error()));
    if (*n == 0) break;
    have += *n;
  }
  data.resize(have);
  return Decode(std::string_view(data));
}

}  // namespace zar::zizozaz
