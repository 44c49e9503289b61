// The URL space of a live site: which node a path names, the live answers of
// collections (listing, item and facet pages) and the paged evaluation of slot queries.
#include <algorithm>

#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "site/catalog.h"
#include "site/listing.h"
#include "site/live.h"

namespace zar::site {
namespace {

std::string_view trimmedType(const files::SiteTreeNode& n) { return base::TrimUnicodeSpace(n.Type); }

const files::SiteTreeNode* lookup(const NodeTable& nodes, std::string_view id) {
  auto it = nodes.find(std::string(id));
  return it == nodes.end() ? nullptr : &it->second;
}

liveTarget pageOf(std::string kind, const files::SiteTreeNode& node) {
  liveTarget t;
  t.kind = std::move(kind);
  t.node = node;
  return t;
}

liveTarget failed(std::string kind, const files::SiteTreeNode& node, Error err) {
  liveTarget t = pageOf(std::move(kind), node);
  t.err = std::move(err);
  return t;
}

std::string docTitle(const CollectDoc& doc, std::string_view slug) {
  return doc.Title.empty() ? std::string(slug) : doc.Title;
}

liveTarget liveCollectionListing(const ListDocsFunc& list_docs, base::Time as_of, const files::SiteTreeNode& coll,
                                 std::string_view root_id, std::string_view prefix) {
  auto got = collectionDocs(list_docs, as_of, coll);
  if (!got) return failed("listing", coll, got.error());
  std::vector<std::string> slugs = itemSlugs(got->docs);
  std::vector<listingLink> items;
  std::vector<listingLink> facets;
  std::vector<std::string> seen;
  for (size_t i = 0; i < got->docs.size(); ++i) {
    const CollectDoc& doc = got->docs[i];
    if (slugs[i].empty()) continue;
    std::string url = liveNodeURL(coll.ID + "/" + slugs[i], root_id, prefix);
    items.push_back(listingLink{docTitle(doc, slugs[i]), url, url});
  }
  for (const CollectDoc& doc : got->docs) {
    for (const CatalogFacet& f : collectDocFacets(doc, got->facets)) {
      std::string pair = f.Key + "/" + f.Value;
      if (std::find(seen.begin(), seen.end(), pair) != seen.end()) continue;
      seen.push_back(pair);
      std::string seg = safePathSeg(f.Value);
      if (seg.empty()) continue;
      std::string url = liveNodeURL(coll.ID + "/" + f.Key + "/" + seg, root_id, prefix);
      facets.push_back(listingLink{f.Value, url, url});
    }
  }
  liveTarget t = pageOf("listing", coll);
  t.extra = SlotMap{{"body", listingHTML(items, facets, true)}};
  return t;
}

liveTarget liveCollectionItem(const ListDocsFunc& list_docs, base::Time as_of, const files::SiteTreeNode& coll,
                              std::string_view segment) {
  auto got = collectionDocs(list_docs, as_of, coll);
  if (!got) return failed("item", coll, got.error());
  // The slugs of the whole listing, so documents sharing a file name each keep their page.
  std::vector<std::string> slugs = itemSlugs(got->docs);
  std::string slug = safePathSeg(segment);
  for (size_t i = 0; i < got->docs.size(); ++i) {
    if (slug.empty() || slugs[i] != slug) continue;
    const CollectDoc& doc = got->docs[i];
    files::SiteTreeNode item = coll;
    item.ID = coll.ID + "/" + slug;
    item.Title = docTitle(doc, slug);
    item.MenuOff.set = true;
    files::SiteTreeSlot body;
    body.File = doc.Path;
    item.Slots["body"] = std::move(body);
    return pageOf("item", item);
  }
  return failed("item", coll, files::ErrNotFound);
}

liveTarget liveCollectionFacet(const ListDocsFunc& list_docs, base::Time as_of, const files::SiteTreeNode& coll,
                               std::string_view key, std::string_view value, std::string_view root_id,
                               std::string_view prefix) {
  auto got = collectionDocs(list_docs, as_of, coll);
  if (!got) return failed("facet", coll, got.error());
  std::string v = safePathSeg(value);
  std::vector<std::string> slugs = itemSlugs(got->docs);
  std::vector<listingLink> links;
  for (size_t i = 0; i < got->docs.size(); ++i) {
    const CollectDoc& doc = got->docs[i];
    if (slugs[i].empty()) continue;
    for (const CatalogFacet& f : collectDocFacets(doc, got->facets)) {
      if (f.Key != key || safePathSeg(f.Value) != v) continue;
      std::string url = liveNodeURL(coll.ID + "/" + slugs[i], root_id, prefix);
      links.push_back(listingLink{docTitle(doc, slugs[i]), url, url});
      break;
    }
  }
  files::SiteTreeNode facet = coll;
  facet.ID = coll.ID + "/" + std::string(key) + "/" + v;
  facet.Title = (coll.Title.empty() ? coll.ID : coll.Title) + " \u00b7 " + v;
  facet.MenuOff.set = true;
  liveTarget t = pageOf("facet", facet);
  t.extra = SlotMap{{"body", listingHTML(links, {}, true)}};
  return t;
}

}  // namespace

Result<liveDocs> collectionDocs(const ListDocsFunc& list_docs, base::Time as_of, const files::SiteTreeNode& node) {
  const files::SiteTreeCollect* c = node.Collect ? &*node.Collect : nullptr;
  liveDocs out;
  if (c) out.facets = c->Facets;
  if (!list_docs) return out;
  CollectQuery q;
  q.Type = files::CollectType(c);
  q.Status = files::CollectStatus(c);
  q.Folder = c ? files::MustSlash(c->Folder) : std::string();
  q.Source = c ? c->Source : std::string();
  std::vector<CollectDoc> docs = ZAR_TRY(list_docs(q));
  std::string folder = q.Folder;
  if (base::HasSuffix(folder, "/")) folder.pop_back();
  base::Time when = as_of.IsZero() ? base::Time::Now() : as_of;
  for (CollectDoc& d : docs) {
    if (q.Source != "links" && !collectPathInFolder(d.Path, folder)) continue;
    if (!publishedOK(d, when)) continue;
    out.docs.push_back(std::move(d));
  }
  sortCollectDocs(out.docs, files::CollectSort(c), files::CollectOrder(c));
  return out;
}

liveTarget resolveLiveURL(std::string_view, std::string_view root_id, std::string_view path, const NodeTable& nodes,
                          const ListDocsFunc& list_docs, base::Time as_of, std::string_view prefix) {
  std::string p(trimSlashes(path));
  if (p.empty() || p == root_id) {
    if (const files::SiteTreeNode* n = lookup(nodes, root_id)) return pageOf("page", *n);
    return failed("page", files::SiteTreeNode{}, files::ErrNotFound);
  }
  std::vector<std::string> segs = base::Split(p, "/");
  const files::SiteTreeNode* first = lookup(nodes, segs.front());
  const bool collection = first && trimmedType(*first) == "collection";
  if (segs.size() == 1 && first) {
    if (trimmedType(*first) == "page") return pageOf("page", *first);
    if (collection) return liveCollectionListing(list_docs, as_of, *first, root_id, prefix);
  }
  if (segs.size() == 2 && collection) return liveCollectionItem(list_docs, as_of, *first, segs[1]);
  if (segs.size() == 3 && collection) {
    return liveCollectionFacet(list_docs, as_of, *first, segs[1], segs[2], root_id, prefix);
  }
  if (const files::SiteTreeNode* n = lookup(nodes, p)) return pageOf("page", *n);
  return failed("page", files::SiteTreeNode{}, files::ErrNotFound);
}

liveQueries evalLiveQueries(std::string_view root, std::string_view tree_path, std::string_view root_id,
                            const NodeTable& nodes, const ListDocsFunc& list_docs, base::Time as_of,
                            const files::SiteTreeNode& node, int64_t page, std::string_view prefix) {
  liveQueries out;
  page = std::max<int64_t>(page, 1);
  const std::string base_url = node.ID.empty() ? liveJoin(prefix, "/") : liveNodeURL(node.ID, root_id, prefix);
  for (const auto& [name, slot] : node.Slots) {
    if (!slot.Query) continue;
    ListingQuery q = resolveListingQuery(&*slot.Query, &nodes);
    if (q.From.empty()) {
      out.html[name] = listingHTML({}, {}, true);
      out.warnings.push_back(Sprintf("%s: %s slot %s query has no from (empty listing)", tree_path, node.ID, name));
      continue;
    }
    // A collection the site does not publish lists nothing, as in a compiled export,
    // whose catalogue has none of its items.
    if (privatePage(nodes, q.From) || closedGate(root, nodes, q.From)) {
      out.html[name] = listingHTML({}, {}, true);
      out.warnings.push_back(Sprintf("%s: %s slot %s query: collection %s is not published", tree_path, node.ID,
                                     name, q.From));
      continue;
    }
    auto docs = listQueryDocs(list_docs, as_of, q);
    if (!docs) {
      out.warnings.push_back(Sprintf("%s: %s slot %s query: %v", tree_path, node.ID, name, docs.error()));
      continue;
    }
    const int64_t total = static_cast<int64_t>(docs->size());
    const int64_t limit = q.limit();
    const int64_t start = std::min(limit * (page - 1), total);
    const int64_t end = std::min(start + limit, total);
    if (page > 1) out.paged = true;
    std::vector<listingLink> links;
    for (int64_t i = start; i < end; ++i) {
      const CollectDoc& doc = (*docs)[static_cast<size_t>(i)];
      std::string title = doc.Title.empty() ? base::Base(files::MustSlash(doc.Path)) : doc.Title;
      std::string url = liveNodeURL(q.From + "/" + safePathSeg(itemStem(doc.Path)), root_id, prefix);
      links.push_back(listingLink{std::move(title), url, url});
    }
    out.html[name] = listingPageHTML(links, page, limit, total, base_url);
  }
  return out;
}

}  // namespace zar::site
