#include "site/slots.h"

#include <algorithm>
#include <chrono>

#include "base/unicode.h"
#include "files/index/paths.h"
#include "site/assets.h"
#include "site/listing.h"

namespace zar::site {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

std::string firstPublished(const CollectDoc& doc) {
  auto v = valueStrings(doc.Values, "published");
  return v.empty() ? std::string() : v.front();
}

// The collection node that from names, when the nodes are known and it is one.
const files::SiteTreeNode* collectionNode(const NodeTable* nodes, const std::string& from) {
  if (!nodes) return nullptr;
  auto it = nodes->find(from);
  if (it == nodes->end() || base::TrimUnicodeSpace(it->second.Type) != "collection") return nullptr;
  return &it->second;
}

// True when nodes are known and from names no collection among them.
bool notACollection(const NodeTable* nodes, const std::string& from) {
  return nodes && collectionNode(nodes, from) == nullptr;
}

// The item slug of every document of the collection, by path, in the collection's own
// listing order, so that a pick links to the page the collection compile made.
Result<std::map<std::string, std::string>> collectionSlugs(const ListDocsFunc& hook,
                                                           const files::SiteTreeNode& coll) {
  const files::SiteTreeCollect* c = coll.Collect ? &*coll.Collect : nullptr;
  CollectQuery cq;
  cq.Type = files::CollectType(c);
  cq.Status = files::CollectStatus(c);
  cq.Folder = c ? files::MustSlash(c->Folder) : std::string();
  cq.Source = c ? c->Source : std::string();
  std::vector<CollectDoc> docs = ZAR_TRY(hook(cq));
  sortCollectDocs(docs, files::CollectSort(c), files::CollectOrder(c));
  std::vector<std::string> slugs = itemSlugs(docs);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < docs.size(); ++i) out.emplace(docs[i].Path, slugs[i]);
  return out;
}

}  // namespace

ListingQuery listingQueryFromSlot(const files::SiteTreeSlotQuery* slot) {
  ListingQuery q;
  if (!slot) return q;
  q.Type = trimmed(slot->Type);
  q.Status = trimmed(slot->Status);
  q.From = trimmed(slot->From);
  q.Sort = trimmed(slot->Sort);
  q.Order = trimmed(slot->Order);
  q.Folder = files::MustSlash(slot->Folder);
  for (const auto& [k, v] : slot->Where) {
    std::string tk = trimmed(k);
    std::string tv = trimmed(v);
    if (!tk.empty() && !tv.empty()) q.Where[tk] = tv;
  }
  q.Limit = slot->Limit > 0 ? slot->Limit : 12;
  return q;
}

ListingQuery resolveListingQuery(const files::SiteTreeSlotQuery* slot, const NodeTable* nodes) {
  ListingQuery q = listingQueryFromSlot(slot);
  if (q.From.empty() || !nodes) return q;
  auto it = nodes->find(q.From);
  if (it == nodes->end() || !it->second.Collect) return q;
  const files::SiteTreeCollect* c = &*it->second.Collect;
  if (q.Type.empty()) q.Type = files::CollectType(c);
  if (q.Status.empty()) q.Status = files::CollectStatus(c);
  if (q.Folder.empty()) q.Folder = files::MustSlash(c->Folder);
  q.Source = c->Source;
  if (q.Sort.empty()) q.Sort = files::CollectSort(c);
  if (q.Order.empty()) q.Order = files::CollectOrder(c);
  return q;
}

Result<std::vector<CollectDoc>> listQueryDocs(const ListDocsFunc& hook, base::Time as_of, const ListingQuery& q) {
  if (!hook) return std::vector<CollectDoc>{};
  CollectQuery cq;
  cq.Type = trimmed(q.Type);
  if (cq.Type.empty()) cq.Type = "article";
  cq.Status = trimmed(q.Status);
  if (cq.Status.empty()) cq.Status = "published";
  if (cq.Status == "*") cq.Status.clear();
  cq.Folder = q.Folder;
  cq.Source = q.Source;
  std::vector<CollectDoc> docs = ZAR_TRY(hook(cq));
  std::vector<CollectDoc> kept;
  for (CollectDoc& d : docs) {
    if (q.Source != "links" && !collectPathInFolder(d.Path, q.Folder)) continue;
    if (!publishedOK(d, as_of) || !docMatchesWhere(d, q.Where)) continue;
    kept.push_back(std::move(d));
  }
  sortCollectDocs(kept, q.Sort, q.Order);
  return kept;
}

bool docMatchesWhere(const CollectDoc& doc, const std::map<std::string, std::string>& where) {
  for (const auto& [k, v] : where) {
    std::string key = trimmed(k);
    std::string want = trimmed(v);
    if (key.empty() || want.empty()) continue;
    if (key == "published") {
      if (facetValue("published", firstPublished(doc)) != want) return false;
      continue;
    }
    auto have = valueStrings(doc.Values, key);
    if (std::find(have.begin(), have.end(), want) == have.end()) return false;
  }
  return true;
}

bool publishedOK(const CollectDoc& doc, base::Time as_of) {
  if (as_of.IsZero()) return true;
  auto when = parsePublished(firstPublished(doc));
  return !when || *when <= as_of;
}

std::optional<base::Time> parsePublished(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  if (auto r = base::ParseRfc3339(t)) return *r;
  if (t.size() >= 19 && t[10] == 'T') {
    if (auto r = base::ParseRfc3339(t + "Z")) return *r;
  }
  if (auto r = base::ParseDate(t)) return *r;
  return std::nullopt;
}

std::optional<base::Time> ParseAsOf(std::string_view text) {
  std::string t = trimmed(text);
  auto when = parsePublished(t);
  if (!when) return std::nullopt;
  if (t.size() == 10) return when->Add(std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59));
  return when;
}

slotQueries evalSlotQueries(std::string_view tree_path, std::string_view root_id, catalog& cat,
                            const NodeTable* nodes, const files::SiteTreeNode& node) {
  slotQueries out;
  SlotMap html;
  std::map<std::string, ListingQuery> queries;
  const std::string empty_list = listingHTML({}, {}, false);
  for (const auto& [name, slot] : node.Slots) {
    if (!slot.Query) continue;
    ListingQuery q = listingQueryFromSlot(&*slot.Query);
    if (q.From.empty()) {
      out.warnings.push_back(Sprintf("%s: %s slot %s query has no from (empty listing)", tree_path, node.ID, name));
      html[name] = empty_list;
      queries[name] = std::move(q);
      continue;
    }
    if (notACollection(nodes, q.From)) {
      out.warnings.push_back(Sprintf("%s: %s slot %s from %s is not a collection", tree_path, node.ID, name, q.From));
      html[name] = empty_list;
      queries[name] = std::move(q);
      continue;
    }
    auto items = cat.queryItems(q);
    if (!items) {
      out.warnings.push_back(Sprintf("%s: %s slot %s query: %v", tree_path, node.ID, name, items.error()));
      continue;
    }
    std::vector<listingLink> links;
    for (const CatalogPage& p : *items) {
      if (static_cast<int64_t>(links.size()) >= q.limit()) break;
      links.push_back({p.Title, p.Path, p.Path});
    }
    html[name] = listingPageHTML(links, 1, q.limit(), static_cast<int64_t>(items->size()),
                                 pageURLPath(node.ID, root_id));
    queries[name] = std::move(q);
  }
  if (!queries.empty()) {
    out.html = std::move(html);
    out.queries = std::move(queries);
  }
  return out;
}

void claimPins(std::set<std::string>& claimed, const files::SiteTreeNode& node) {
  for (const auto& [name, slot] : node.Slots) {
    if (!slot.File.empty()) claimed.insert(files::MustSlash(slot.File));
    if (!slot.Files) continue;
    for (const files::SiteTreeFileRef& f : *slot.Files) {
      if (!f.File.empty()) claimed.insert(files::MustSlash(f.File));
    }
  }
}

std::vector<std::string> slotWalkOrderWithLayout(const files::SiteTreeNode& node, const files::Layout* layout) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto walk = [&](std::string_view raw) {
    std::string name = trimmed(raw);
    if (name.empty() || !seen.insert(name).second) return;
    if (node.Slots.contains(name)) out.push_back(std::move(name));
  };
  if (node.Place) {
    for (const std::string& n : node.Place->Order) walk(n);
  }
  if (layout && layout->Slots) {
    for (const files::LayoutSlot& s : *layout->Slots) walk(s.ID);
  }
  for (const auto& [name, slot] : node.Slots) walk(name);
  return out;
}

slotPicks evalSlotPicks(std::string_view root, std::string_view tree_path, const NodeTable* nodes,
                        const ListDocsFunc& hook, const RenderDocFunc& render, const files::SiteTreeNode& node,
                        base::Time as_of, std::string_view prefix) {
  slotPicks out;
  bool any = std::any_of(node.Slots.begin(), node.Slots.end(), [](const auto& s) { return s.second.Pick.has_value(); });
  if (!any) return out;
  std::set<std::string> claimed;
  claimPins(claimed, node);
  pageLayout layout = loadPageLayout(root, node);
  const files::Layout* l = layout.layout ? &*layout.layout : nullptr;
  bool dedupe = !(node.Place && node.Place->Dedupe && !*node.Place->Dedupe);
  for (const std::string& name : slotWalkOrderWithLayout(node, l)) {
    const files::SiteTreeSlot& slot = node.Slots.at(name);
    if (!slot.Pick) continue;
    pickResult r = fillPick(tree_path, node.ID, *slot.Pick, name, nodes, hook, render, as_of, prefix, claimed, dedupe);
    out.html[name] = std::move(r.html);
    for (std::string& w : r.warnings) out.warnings.push_back(std::move(w));
  }
  return out;
}

pickResult fillPick(std::string_view tree_path, std::string_view node_id, const files::SiteTreeSlotQuery& pick,
                    std::string_view slot_name, const NodeTable* nodes, const ListDocsFunc& hook,
                    const RenderDocFunc& render, base::Time as_of, std::string_view prefix,
                    std::set<std::string>& claimed, bool dedupe) {
  pickResult out;
  ListingQuery q = resolveListingQuery(&pick, nodes);
  if (q.From.empty()) {
    out.warnings.push_back(Sprintf("%s: %s slot %s pick has no from (empty)", tree_path, node_id, slot_name));
    return out;
  }
  if (notACollection(nodes, q.From)) {
    out.warnings.push_back(
        Sprintf("%s: %s slot %s pick from %s is not a collection", tree_path, node_id, slot_name, q.From));
    return out;
  }
  auto docs = listQueryDocs(hook, as_of, q);
  if (!docs) {
    out.warnings.push_back(Sprintf("%s: %s slot %s pick: %v", tree_path, node_id, slot_name, docs.error()));
    return out;
  }
  std::vector<const CollectDoc*> taken;
  for (const CollectDoc& d : *docs) {
    if (static_cast<int64_t>(taken.size()) >= q.limit()) break;
    std::string key = files::MustSlash(d.Path);
    if (dedupe && claimed.contains(key)) continue;
    claimed.insert(std::move(key));
    taken.push_back(&d);
  }
  if (taken.empty()) return out;
  if (q.limit() == 1 && render) {
    if (auto rendered = render(taken.front()->Path)) {
      out.html = std::move(*rendered);
      return out;
    }
  }
  std::map<std::string, std::string> slugs;
  if (const files::SiteTreeNode* coll = collectionNode(nodes, q.From); coll && hook) {
    auto listed = collectionSlugs(hook, *coll);
    if (!listed) {
      out.warnings.push_back(Sprintf("%s: %s slot %s pick: %v", tree_path, node_id, slot_name, listed.error()));
      return out;
    }
    slugs = std::move(*listed);
  }
  std::vector<listingLink> links;
  for (const CollectDoc* d : taken) {
    auto it = slugs.find(d->Path);
    // A document outside the collection's own list has no item page of a later
    // document to yield to: its name is its own segment.
    std::string slug = it != slugs.end() ? it->second : safePathSeg(itemStem(d->Path));
    std::string address = "/" + std::string(trimSlashes(q.From + "/" + slug)) + "/";
    std::string href = liveJoin(prefix, address);
    std::string title = d->Title;
    if (title.empty()) {
      std::string_view p = d->Path;
      while (!p.empty() && p.back() == '/') p.remove_suffix(1);
      size_t slash = p.rfind('/');
      title = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
    }
    links.push_back({std::move(title), href, href});
  }
  out.html = listingHTML(links, {}, true);
  return out;
}

}  // namespace zar::site
