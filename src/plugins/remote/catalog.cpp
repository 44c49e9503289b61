#include "plugins/remote/catalog.h"

#include <set>

#include "base/strings.h"
#include "base/timefmt.h"
#include "net/client.h"
#include "net/url.h"
#include "plugins/remote/fetch.h"

namespace zar::plugins::remote {

namespace {

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

Status validateContentDigest(std::string_view digest) {
  if (!base::HasPrefix(digest, "sha256:")) return Fail("content_digest must start with sha256:");
  if (digest.size() != 71) return Fail("content_digest must be sha256: plus 64 hex digits");
  for (char c : digest.substr(7)) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return Fail("content_digest must be hex");
  }
  return {};
}

bool containsFolded(std::string_view haystack, std::string_view lowered_needle) {
  return base::ToLowerAscii(haystack).find(lowered_needle) != std::string::npos;
}

bool catalogEntryMatchesQuery(const CatalogEntry& e, std::string_view lowered_query) {
  return containsFolded(e.ID, lowered_query) || containsFolded(e.Name, lowered_query) ||
         containsFolded(e.Tagline, lowered_query) || containsFolded(e.Description, lowered_query);
}

}  // namespace

Status validateCatalogEntry(const CatalogEntry& e) {
  if (blank(e.ID)) return Fail("missing id");
  if (blank(e.Name)) return Fail("missing name");
  if (blank(e.Version)) return Fail("missing version");
  if (blank(e.Description)) return Fail("missing description");
  std::string_view release = base::TrimSpace(e.ReleaseURL);
  if (release.empty()) return Fail("missing release_url");
  auto u = net::ParseURL(release);
  if (!u) return Fail(Errorf("release_url: %w", u.error()));
  if (u->Scheme != "http" && u->Scheme != "https") return Fail("release_url must be http(s)");
  auto path = net::PathUnescape(u->RawPath);
  if (!path) return Fail(Errorf("release_url: %w", path.error()));
  if (!base::HasSuffix(base::ToLowerAscii(*path), "release.json")) return Fail("release_url must end in release.json");
  std::string_view digest = base::TrimSpace(e.ContentDigest);
  if (!digest.empty()) ZAR_CHECK(validateContentDigest(digest));
  return {};
}

Status validateCatalog(const Catalog& c) {
  if (c.Schema != "zar.plugin.catalog/v1" && c.Schema != "zar.plugin.catalog/v1.1") {
    return Fail(Errorf("plugin: catalog: unsupported schema %q", c.Schema));
  }
  if (blank(c.UpdatedAt)) return Fail("plugin: catalog: missing updated_at");
  if (!base::ParseRfc3339(c.UpdatedAt)) return Fail("plugin: catalog: updated_at must be RFC3339");
  if (!c.Plugins) return Fail("plugin: catalog: missing plugins array");
  std::set<std::string> seen;
  for (size_t i = 0; i < c.Plugins->size(); ++i) {
    const CatalogEntry& e = (*c.Plugins)[i];
    if (auto st = validateCatalogEntry(e); !st) {
      return Fail(Errorf("plugin: catalog.plugins[%d]: %w", static_cast<int64_t>(i), st.error()));
    }
    if (!seen.insert(e.ID).second) return Fail(Errorf("plugin: catalog: duplicate id %q", e.ID));
  }
  return {};
}

namespace {

Result<Catalog> fetchCatalog(std::string_view raw_url) {
  std::string_view url = base::TrimSpace(raw_url);
  if (url.empty()) return Fail("plugin: missing catalog URL");
  net::URL u = ZAR_TRY(net::ParseURL(url));
  if (u.Scheme != "http" && u.Scheme != "https") return Fail("plugin: catalog URL must be http(s)");
  std::string bytes = ZAR_TRY(fetchBytes(url, "application/json"));
  if (bytes.size() > kMaxCatalogBytes) return Fail("plugin: catalog exceeds size limit");
  Catalog catalog;
  if (auto st = json::Decode(bytes, catalog); !st) return Fail(Errorf("plugin: catalog: %w", st.error()));
  ZAR_CHECK(validateCatalog(catalog));
  return catalog;
}

}  // namespace

Result<Catalog> FetchCatalog(std::string_view raw_url) {
  auto catalog = fetchCatalog(raw_url);
  // A catalogue that breaks its format is the publisher's or the operator's mistake,
  // told with its own text; the download's issues keep their codes.
  if (!catalog) return Fail(remoteInputMistake(catalog.error()));
  return catalog;
}

Catalog FilterCatalog(std::string_view raw_id, std::string_view raw_query, const Catalog& catalog) {
  std::string_view id = base::TrimSpace(raw_id);
  std::string_view query = base::TrimSpace(raw_query);
  if (id.empty() && query.empty()) return catalog;
  Catalog out;
  out.Schema = catalog.Schema;
  out.Title = catalog.Title;
  out.UpdatedAt = catalog.UpdatedAt;
  out.CatalogURL = catalog.CatalogURL;
  out.Plugins.emplace();
  const std::string lowered = base::ToLowerAscii(query);
  for (const CatalogEntry& e : catalog.Plugins.value_or(std::vector<CatalogEntry>{})) {
    if (!id.empty() && e.ID != id) continue;
    if (!query.empty() && !catalogEntryMatchesQuery(e, lowered)) continue;
    out.Plugins->push_back(e);
  }
  return out;
}

}  // namespace zar::plugins::remote
