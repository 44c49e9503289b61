// The remote plugin catalogue: a JSON index of installable releases, downloaded through
// fetchBytes, checked, and narrowed for the command line's listing. A catalogue entry is
// installed by staging its "release_url". Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::plugins::remote {

// The most bytes a catalogue may hold.
inline constexpr size_t kMaxCatalogBytes = 1048576;

struct CatalogScreenshot {
  std::string URL;
  std::string Caption;
  int64_t Width = 0;
  int64_t Height = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("url", &CatalogScreenshot::URL),
                        json::Field("caption", &CatalogScreenshot::Caption, json::OmitEmpty),
                        json::Field("width", &CatalogScreenshot::Width, json::OmitEmpty),
                        json::Field("height", &CatalogScreenshot::Height, json::OmitEmpty));
  }
};

struct CatalogEntry {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Tagline;
  std::string ReleaseURL;
  std::string ContentDigest;
  std::string AboutURL;
  std::string Homepage;
  std::string IconURL;
  std::string PublisherName;
  std::vector<CatalogScreenshot> Screenshots;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &CatalogEntry::ID), json::Field("name", &CatalogEntry::Name),
                        json::Field("version", &CatalogEntry::Version),
                        json::Field("description", &CatalogEntry::Description),
                        json::Field("tagline", &CatalogEntry::Tagline, json::OmitEmpty),
                        json::Field("release_url", &CatalogEntry::ReleaseURL),
                        json::Field("content_digest", &CatalogEntry::ContentDigest, json::OmitEmpty),
                        json::Field("about_url", &CatalogEntry::AboutURL, json::OmitEmpty),
                        json::Field("homepage", &CatalogEntry::Homepage, json::OmitEmpty),
                        json::Field("icon_url", &CatalogEntry::IconURL, json::OmitEmpty),
                        json::Field("publisher_name", &CatalogEntry::PublisherName, json::OmitEmpty),
                        json::Field("screenshots", &CatalogEntry::Screenshots, json::OmitEmpty));
  }
};

struct Catalog {
  std::string Schema;  // "zar.plugin.catalog/v1" or "zar.plugin.catalog/v1.1"
  std::string Title;
  std::string UpdatedAt;
  std::string CatalogURL;
  // Absent when the document had no "plugins" (or null); an empty list is a catalogue.
  std::optional<std::vector<CatalogEntry>> Plugins;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &Catalog::Schema), json::Field("title", &Catalog::Title, json::OmitEmpty),
                        json::Field("updated_at", &Catalog::UpdatedAt),
                        json::Field("catalog_url", &Catalog::CatalogURL, json::OmitEmpty),
                        json::Field("plugins", &Catalog::Plugins));
  }
};

// The catalogue at url, checked, entries in their order and texts as written; an empty
// catalogue with the error. Download failures are the PackageIssue values of
// fetchBytes; format failures are plain "plugin: ..." errors.
Result<Catalog> FetchCatalog(std::string_view url);

// The entries whose id equals id exactly (any when empty) and that match query (any
// when empty) by a case-insensitive substring of id, name, tagline or description.
Catalog FilterCatalog(std::string_view id, std::string_view query, const Catalog& catalog);

// The first failure of the catalogue's checks (schema, updated_at, plugins, each entry,
// unique ids).
Status validateCatalog(const Catalog& catalog);
Status validateCatalogEntry(const CatalogEntry& entry);

}  // namespace zar::plugins::remote
