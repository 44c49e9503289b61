// The listings of a type's documents: query, one field filter, the broken-reference
// filter and sort, paging, excluded volumes, and the field summary and facets beside.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/core/refcheck_env.h"
#include "app/types/project_types.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "doctypes/store.h"
#include "files/docs/article.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/query/records.h"

namespace zar::app {

namespace {

// The maximum number of query hits a listing narrows to.
constexpr int kQueryHits = 100;

std::string listingVolumeOf(std::string_view path) {
  if (!path.empty() && path[0] == '@') {
    if (auto p = files::ParseZarPath(path)) return p->Volume;
  }
  return "home";
}

bool excludedPath(std::string_view path, const std::set<std::string>& excluded) {
  return excluded.contains(listingVolumeOf(path));
}

bool typeHasFileRefs(const doctypes::Type& t) { return t.HasFileBlocks() || t.HasFileList() || t.HasFileRef(); }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return base::ToLowerAscii(base::TrimUnicodeSpace(a)) == base::ToLowerAscii(b);
}

// The field filter: the first key (byte order) other than "broken" with a value; the
// type's none token asks for documents without the key.
void applyTypeFilters(doctypes::ListOpts& o, const doctypes::Type& t,
                      const std::map<std::string, std::string>& filters) {
  for (const auto& [key, raw] : filters) {
    if (key == "broken") continue;
    std::string value(base::TrimUnicodeSpace(raw));
    if (value.empty()) continue;
    std::string none = t.NoneToken.empty() ? "_none" : t.NoneToken;
    if (value == none) {
      o.MissingKey = key;
    } else {
      o.FilterKey = key;
      o.FilterValue = value;
    }
    return;
  }
}

DocSummary summaryOf(const std::string& root, const doctypes::Type& t, const doctypes::Row& row, int64_t broken) {
  DocSummary s;
  s.Path = files::ZarHomePath(row.Path);
  s.Name = row.Name;
  s.Title = row.Title.empty() ? row.Name : row.Title;
  s.Excerpt = row.Excerpt;
  if (!row.Cover.empty()) s.Cover = files::RecoverCoverPath(root, row.Cover);
  s.Blocks = row.Blocks;
  s.Broken = broken;
  s.Modified = row.Modified;
  json::Value values = json::Value::MakeObject();
  for (const doctypes::FieldDef& f : t.Fields) {
    if (f.Kind == "string-list") {
      auto it = row.Lists.find(f.Key);
      if (it == row.Lists.end() || it->second.empty()) continue;
      json::Value list = json::Value::MakeArray();
      for (const std::string& v : it->second) list.Push(v);
      values.Set(f.Key, std::move(list));
    } else if (auto it = row.PropMap.find(f.Key); it != row.PropMap.end() && !it->second.empty()) {
      values.Set(f.Key, it->second);
    }
  }
  if (!s.Title.empty()) values.Set("title", s.Title);
  if (values.Size() > 0) s.Values = std::move(values);
  s.Props = row.PropMap;
  return s;
}

}  // namespace

ProjectTypes::ListDocsResult ProjectTypes::ListDocs(const base::Context& ctx, std::string_view id,
                                                    std::string_view query, std::string_view sort,
                                                    std::string_view order, int64_t offset, int64_t limit,
                                                    const std::map<std::string, std::string>& filters,
                                                    const std::vector<std::string>& exclude_volumes) {
  ListDocsResult r;
  auto t = Type(id);
  if (!t) {
    r.status = Fail(t.error());
    return r;
  }
  const doctypes::Type& type = **t;
  TypeListing& out = r.listing;
  out.Type = std::string(id);
  out.Offset = offset;
  out.Limit = limit;
  out.Sort = std::string(sort);
  out.Order = std::string(order);
  out.Q = std::string(base::TrimUnicodeSpace(query));
  out.Filters = filters;
  auto fail = [&r](const Error& e) {
    r.status = Fail(e);
    return r;
  };

  auto broken_filter = filters.find("broken");
  const bool broken_sort = equalFoldASCII(sort, "broken");
  const bool broken_only =
      broken_filter != filters.end() && (broken_filter->second == "1" || broken_filter->second == "true");
  const bool broken_value = broken_filter != filters.end() && !broken_filter->second.empty();
  if (!out.Q.empty() || broken_sort || broken_value) {
    if (auto loaded = index_.loadOrScan(ctx); !loaded) return fail(loaded.error());
  }
  if (ctx.Done()) return fail(ctx.Err().error());

  std::shared_ptr<doctypes::Store> docs;
  std::shared_ptr<files::Store> index;
  std::optional<files::RefCheckEnv> env;
  {
    auto lk = core_.lock();
    auto d = core_.ensureTypeStore();
    if (!d) return fail(d.error());
    docs = *d;
    auto st = core_.ensureStore(false);
    if (!st) return fail(st.error());
    index = *st;
    if (auto e = refCheckEnvLocked(core_)) env = std::move(*e);
  }
  const files::RefCheckEnv* envp = env ? &*env : nullptr;

  doctypes::ListOpts opts;
  opts.Query = out.Q;
  opts.Sort = out.Sort;
  opts.Order = out.Order;
  opts.Offset = offset;
  opts.Limit = limit;
  applyTypeFilters(opts, type, filters);
  bool restricted = false;
  const std::set<std::string> excluded(exclude_volumes.begin(), exclude_volumes.end());

  auto attachMeta = [&] {
    if (auto fields = docs->Fields(type.ID, &type)) out.Fields = std::move(*fields);
    std::vector<std::string> keys = type.Facets.value_or(std::vector<std::string>{});
    doctypes::FacetCounts counts;
    bool counted = false;
    if (!excluded.empty()) {
      if (auto paths = docs->Paths(type.ID)) {
        std::unordered_set<std::string> kept;
        for (const std::string& p : *paths) {
          if (!excludedPath(p, excluded)) kept.insert(p);
        }
        if (kept.empty()) {
          // No document is left: every facet is empty, none is missing.
          for (const std::string& k : keys) {
            counts.Values[k];
            counts.Missing[k] = 0;
          }
        } else {
          counts = docs->FacetsForPaths(type.ID, keys, kept);
        }
        counted = true;
      }
    }
    if (!counted) counts = docs->Facets(type.ID, keys);
    out.Facets = std::move(counts.Values);
    out.Missing = std::move(counts.Missing);
  };

  if (!out.Q.empty() && index) {
    files::TypedListOpts q;
    q.Query = out.Q;
    q.Offset = 0;
    q.Limit = kQueryHits;
    auto hits = files::TypedRecords(*index, type.Extension, q);
    if (!hits) return fail(hits.error());
    for (const files::Record& rec : hits->Records) {
      if (excluded.contains(rec.Volume.empty() ? "home" : rec.Volume)) continue;
      opts.Paths.push_back(files::VolumeRelPath(rec));
    }
    restricted = true;
    if (opts.Paths.empty()) {
      attachMeta();
      out.Total = 0;
      return r;
    }
  }

  if (!excluded.empty()) {
    auto paths = docs->Paths(type.ID);
    if (!paths) return fail(paths.error());
    std::unordered_set<std::string> kept;
    for (const std::string& p : *paths) {
      if (!excludedPath(p, excluded)) kept.insert(p);
    }
    if (restricted) {
      std::vector<std::string> narrowed;
      for (const std::string& p : opts.Paths) {
        if (kept.contains(p)) narrowed.push_back(p);
      }
      opts.Paths = std::move(narrowed);
    } else {
      opts.Paths.assign(kept.begin(), kept.end());
      std::sort(opts.Paths.begin(), opts.Paths.end());
      restricted = true;
    }
  }

  if ((broken_sort || broken_only) && index) {
    Status st = listDocsByBroken(out, type, opts, exclude_volumes, broken_only, order, restricted);
    if (!st) r.status = st;
    return r;
  }

  // A restriction that has been set applies even when it is empty.
  if (restricted && opts.Paths.empty()) {
    attachMeta();
    out.Total = 0;
    return r;
  }
  auto page = docs->List(type.ID, opts);
  if (!page) return fail(page.error());
  attachMeta();
  out.Total = page->Total;
  out.Offset = page->Offset;
  out.Limit = page->Limit;
  out.Sort = page->Sort;
  out.Order = page->Order;

  std::map<std::string, int> counts;
  if (index && typeHasFileRefs(type)) {
    std::vector<std::string> paths;
    for (const doctypes::Row& row : page->Rows) paths.push_back(row.Path);
    auto c = files::BrokenArticleCounts(*index, envp, paths);
    if (!c) return fail(c.error());
    counts = std::move(*c);
  }
  for (const doctypes::Row& row : page->Rows) {
    auto it = counts.find(files::VolumeRelPath(row));
    out.Docs.push_back(summaryOf(core_.Root, type, row, it == counts.end() ? 0 : it->second));
  }
  return r;
}

Status ProjectTypes::listDocsByBroken(TypeListing& out, const doctypes::Type& t, doctypes::ListOpts opts,
                                      const std::vector<std::string>& exclude, bool broken_only,
                                      std::string_view order, bool restricted) {
  std::shared_ptr<doctypes::Store> docs;
  std::shared_ptr<files::Store> index;
  {
    auto lk = core_.lock();
    docs = ZAR_TRY(core_.ensureTypeStore());
    index = ZAR_TRY(core_.ensureStore(false));
  }
  const std::set<std::string> excluded(exclude.begin(), exclude.end());
  std::vector<std::string> all = ZAR_TRY(docs->Paths(t.ID));
  std::erase_if(all, [&](const std::string& p) { return excludedPath(p, excluded); });

  std::vector<std::string> candidates;
  if (restricted || !opts.FilterKey.empty() || !opts.MissingKey.empty()) {
    doctypes::ListOpts sel;
    sel.Paths = opts.Paths;
    sel.FilterKey = opts.FilterKey;
    sel.FilterValue = opts.FilterValue;
    sel.MissingKey = opts.MissingKey;
    if (restricted && sel.Paths.empty()) {
      // An empty restriction lets no document through.
    } else {
      doctypes::ListPage page = ZAR_TRY(docs->List(t.ID, sel));
      for (const doctypes::Row& row : page.Rows) {
        if (!excludedPath(row.Path, excluded)) candidates.push_back(row.Path);
      }
    }
  } else {
    candidates = all;
  }

  std::map<std::string, int64_t> counts;
  if (index) {
    auto env_lk = core_.lock();
    auto env = refCheckEnvLocked(core_);
    env_lk.unlock();
    auto refs = ZAR_TRY(index->BrokenArticleRefs(env ? &*env : nullptr));
    for (const files::BrokenArticleRef& ref : refs) {
      std::string key = ref.Article;
      if (!key.empty() && key[0] == '@') {
        if (auto p = files::ParseZarPath(key)) key = p->Rel;
      }
      counts[key] += 1;
    }
  }
  auto countOf = [&counts](const std::string& p) {
    auto it = counts.find(files::VolumeRelPath(doctypes::Row{.Path = p}));
    return it == counts.end() ? int64_t{0} : it->second;
  };
  if (broken_only) std::erase_if(candidates, [&](const std::string& p) { return countOf(p) == 0; });
  const bool asc = equalFoldASCII(order, "asc");
  std::stable_sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
    return asc ? countOf(a) < countOf(b) : countOf(a) > countOf(b);
  });

  // The field summary and facets, then the broken entry counted over the candidates.
  if (auto fields = docs->Fields(t.ID, &t)) out.Fields = std::move(*fields);
  std::vector<std::string> keys = t.Facets.value_or(std::vector<std::string>{});
  doctypes::FacetCounts fc;
  if (!excluded.empty()) {
    std::unordered_set<std::string> kept(all.begin(), all.end());
    if (kept.empty()) {
      for (const std::string& k : keys) {
        fc.Values[k];
        fc.Missing[k] = 0;
      }
    } else {
      fc = docs->FacetsForPaths(t.ID, keys, kept);
    }
  } else {
    fc = docs->Facets(t.ID, keys);
  }
  out.Facets = std::move(fc.Values);
  out.Missing = std::move(fc.Missing);
  for (doctypes::Field& f : out.Fields) {
    if (f.Key != "broken") continue;
    std::set<int64_t> distinct;
    int64_t with = 0;
    for (const std::string& p : candidates) {
      if (int64_t c = countOf(p); c > 0) {
        ++with;
        distinct.insert(c);
      }
    }
    f.Docs = with;
    f.Distinct = static_cast<int64_t>(distinct.size());
  }

  out.Total = static_cast<int64_t>(candidates.size());
  out.Sort = "broken";
  out.Order = asc ? "asc" : "desc";
  size_t start = opts.Offset < 0 ? 0 : std::min(static_cast<size_t>(opts.Offset), candidates.size());
  size_t end = candidates.size();
  if (opts.Limit > 0) end = std::min(end, start + static_cast<size_t>(opts.Limit));
  std::vector<std::string> page_paths(candidates.begin() + start, candidates.begin() + end);
  if (page_paths.empty()) return {};
  doctypes::ListOpts sel;
  sel.Paths = page_paths;
  doctypes::ListPage page = ZAR_TRY(docs->List(t.ID, sel));
  std::map<std::string, const doctypes::Row*> by_path;
  for (const doctypes::Row& row : page.Rows) by_path[row.Path] = &row;
  for (const std::string& p : page_paths) {
    auto it = by_path.find(p);
    if (it == by_path.end()) continue;
    out.Docs.push_back(summaryOf(core_.Root, t, *it->second, countOf(p)));
  }
  return {};
}

}  // namespace zar::app
