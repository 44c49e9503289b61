// Browse and search of one catalogue with the status marks of sources that cannot be
// trusted now, and research search: one query over several catalogues, merged one hit
// per catalogue per pass, with the whole continuation in the cursor.
#include <algorithm>

#include "app/catalogs/project_catalogs.h"
#include "app/volumes/project_volumes.h"
#include "base/ids.h"
#include "catalog/store.h"

namespace zar::app {

namespace {

constexpr size_t kMaxResearchCatalogs = 32;

// The continuation of a research search: per catalogue, the cursor of the last hit a
// page returned.
struct researchCursor {
  std::string Query;
  std::vector<std::string> Catalogs;
  std::map<std::string, std::string> After;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("q", &researchCursor::Query), json::Field("catalogs", &researchCursor::Catalogs),
                        json::Field("after", &researchCursor::After));
  }
};

}  // namespace

CatalogPageMarks ProjectCatalogs::pageMarks() {
  CatalogPageMarks m;
  auto volumes = volumes_.ListVolumes();
  // Without the volume list the hits go out unmarked.
  if (!volumes) return m;
  m.Volumes = std::move(*volumes);
  auto found = CatalogExtractorContributions();
  if (found) m.Extractors = std::move(*found);
  return m;
}

Result<catalog::SearchPage> ProjectCatalogs::catalogPage(std::string_view id, std::string_view query,
                                                         std::string_view cursor, int64_t limit, bool browse) {
  return catalogPageWith(id, query, cursor, limit, browse, nullptr);
}

Result<catalog::SearchPage> ProjectCatalogs::catalogPageWith(std::string_view id, std::string_view query,
                                                             std::string_view cursor, int64_t limit, bool browse,
                                                             const CatalogPageMarks* given) {
  auto list = readCatalogConfigs();
  if (!list) return Fail(list.error());
  auto entry = std::find_if(list->begin(), list->end(), [&](const CatalogConfig& c) { return c.ID == id; });
  if (entry == list->end()) return Fail("unknown catalog");
  auto store = catalogStore(entry->ID);
  if (!store) return Fail(store.error());
  auto page = browse ? (*store)->Browse(cursor, limit) : (*store)->Search(query, cursor, limit);
  if (!page) return Fail(page.error());
  if (page->Items.empty()) return page;

  CatalogPageMarks own;
  if (!given) {
    own = pageMarks();
    given = &own;
  }
  if (!given->Volumes) return page;
  const CatalogExtractorContribution* provider = nullptr;
  for (const auto& c : given->Extractors) {
    if (c.ProviderID() == entry->ProviderID) provider = &c;
  }
  for (catalog::Hit& h : page->Items) {
    auto v = std::find_if(given->Volumes->begin(), given->Volumes->end(),
                          [&](const VolumeInfo& info) { return info.ID == h.Volume; });
    if (v != given->Volumes->end() && v->State != VolumeOnline) {
      h.SourceStatus = "unavailable";
    } else if (provider) {
      auto drift = (*store)->SourceProviderDrift(h.Volume, h.Path, entry->ProviderID, provider->ContentDigest,
                                                 provider->ProcessorVersion);
      if (drift && *drift) h.SourceStatus = "stale";
    } else {
      h.SourceStatus = "provider-unavailable";
    }
  }
  return page;
}

Result<catalog::SearchPage> ProjectCatalogs::ResearchSearch(const std::vector<std::string>& ids,
                                                            std::string_view query, std::string_view cursor,
                                                            int64_t limit_in) {
  if (limit_in > catalog::kMaxPage) return Fail("research search page size exceeds limit");
  const int64_t limit = limit_in <= 0 ? catalog::kDefaultPage : limit_in;
  std::vector<std::string> selection;
  for (const auto& id : ids) {
    if (!id.empty()) selection.push_back(id);
  }
  std::sort(selection.begin(), selection.end());
  selection.erase(std::unique(selection.begin(), selection.end()), selection.end());
  if (selection.size() > kMaxResearchCatalogs) return Fail("research search supports at most 32 catalogs");
  auto [expr, normalized] = ZAR_TRY(catalog::BuildMatchQuery(query));
  if (selection.empty() || expr.empty()) return catalog::SearchPage{};

  researchCursor at{catalog::queryHash(normalized), selection, {}};
  if (!cursor.empty()) {
    researchCursor read = at;
    auto raw = base::Base64RawUrlDecode(cursor);
    if (!raw || !json::Decode(*raw, read) || read.Query != at.Query || read.Catalogs != at.Catalogs) {
      return Fail("research cursor does not match this query or catalog selection");
    }
    at.After = std::move(read.After);
  }

  // The volume list and the extractors are read once for every catalogue's marks.
  CatalogPageMarks marks = pageMarks();
  struct resultSet {
    catalog::SearchPage page;
    size_t next = 0;
  };
  std::vector<resultSet> sets;
  for (const std::string& id : selection) {
    auto it = at.After.find(id);
    auto page = catalogPageWith(id, query, it == at.After.end() ? "" : it->second, limit, false, &marks);
    if (!page) return Fail(page.error());
    sets.push_back({std::move(*page), 0});
  }

  catalog::SearchPage out;
  bool took = true;
  while (took && static_cast<int64_t>(out.Items.size()) < limit) {
    took = false;
    for (size_t i = 0; i < sets.size() && static_cast<int64_t>(out.Items.size()) < limit; i++) {
      resultSet& s = sets[i];
      if (s.next >= s.page.Items.size()) continue;
      catalog::Hit& h = s.page.Items[s.next++];
      at.After[selection[i]] = h.Cursor;
      out.Items.push_back(std::move(h));
      took = true;
    }
  }
  const bool more = std::any_of(sets.begin(), sets.end(), [](const resultSet& s) {
    return s.next < s.page.Items.size() || !s.page.NextCursor.empty();
  });
  if (more) {
    auto text = json::Encode(at);
    if (!text) return Fail(text.error());
    out.NextCursor = base::Base64RawUrlEncode(*text);
  }
  return out;
}

}  // namespace zar::app
