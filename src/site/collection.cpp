#include "site/collection.h"

#include <algorithm>
#include <map>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "site/bundle.h"
#include "site/listing.h"

namespace zar::site {
namespace {

// A page file is a compiled page; far above any real one.
constexpr size_t kPageReadLimit = size_t{64} << 20;

std::string firstValue(const CollectDoc& doc, std::string_view key) {
  auto v = valueStrings(doc.Values, key);
  return v.empty() ? std::string() : v.front();
}

std::vector<listingLink> rebased(const std::vector<listingLink>& links, std::string_view prefix) {
  std::vector<listingLink> out = links;
  for (listingLink& l : out) l.Href = std::string(prefix) + l.Href;
  return out;
}

void append(std::vector<std::string>& to, std::vector<std::string>&& from) {
  for (std::string& s : from) to.push_back(std::move(s));
}

// One distinct value of a facet, in the order the listing first met it.
struct facetCount {
  std::string value;
  int64_t count = 0;
};

}  // namespace

Status patchFragmentSlot(std::string_view out_abs, std::string_view id, std::string_view slot, std::string_view html) {
  Fragment f = ZAR_TRY(readFragment(out_abs, fragmentRel(id)));
  if (!f.Slots) f.Slots.emplace();
  (*f.Slots)[std::string(slot)] = std::string(html);
  return writeFragmentRecord(out_abs, f);
}

Status applyCollectionSiblings(std::string_view out_abs, std::string_view root_id,
                               const std::vector<listingLink>& links, const std::vector<std::string>& ids, bool prev_on,
                               bool next_on) {
  if ((!prev_on && !next_on) || links.empty()) return {};
  for (size_t i = 0; i < links.size() && i < ids.size(); ++i) {
    const listingLink* prev = prev_on && i > 0 ? &links[i - 1] : nullptr;
    const listingLink* next = next_on && i + 1 < links.size() ? &links[i + 1] : nullptr;
    if (!prev && !next) continue;
    Fragment f = ZAR_TRY(readFragment(out_abs, fragmentRel(ids[i])));
    SiblingNav nav;
    if (prev) nav.Prev = *prev;
    if (next) nav.Next = *next;
    f.Siblings = nav;
    ZAR_CHECK(writeFragmentRecord(out_abs, f));

    std::string file = base::Join(out_abs, pageFile(ids[i], root_id));
    auto text = base::ReadFileLimited(file, kPageReadLimit);
    // The fragment already holds the links; a page file that went away only misses its block.
    if (!text) continue;
    if (insertSiblings(*text, nav)) ZAR_CHECK(writeExportFile(file, *text));
  }
  return {};
}


Result<collectionPages> compileCollection(std::string_view root, std::string_view out_abs, std::string_view out_rel,
                                          std::string_view tree_path, catalog& cat, const pageJob& tree) {
  const files::SiteTreeNode& coll = tree.node;
  const files::SiteTreeCollect* c = coll.Collect ? &*coll.Collect : nullptr;
  static const CompileOpts kNoOpts;
  const CompileOpts& opts = tree.opts ? *tree.opts : kNoOpts;
  collectionPages out;
  std::vector<std::string> hook_warnings;

  CollectQuery q;
  q.Type = files::CollectType(c);
  q.Status = files::CollectStatus(c);
  q.Folder = c ? files::MustSlash(c->Folder) : std::string();
  q.Source = c ? c->Source : std::string();
  q.ReportWarning = [&](std::string_view w) { hook_warnings.emplace_back(w); };
  q.Settles = true;
  // An item's id is its document's name among the sorted list, known before the texts
  // are: the list tells its documents first, so the items' folders are asked for while
  // it renders them.
  auto item_ids_of = [&](const std::vector<CollectDoc>& sorted, const std::vector<std::string>& slugs) {
    std::vector<std::string> ids;
    ids.reserve(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (!slugs[i].empty()) ids.push_back(coll.ID + "/" + slugs[i]);
    }
    return ids;
  };
  if (tree.writer) {
    q.OnListed = [&](const std::vector<CollectDoc>& listed) {
      std::vector<CollectDoc> sorted = listed;
      sortCollectDocs(sorted, files::CollectSort(c), files::CollectOrder(c));
      expectPages(*tree.writer, out_abs, item_ids_of(sorted, itemSlugs(sorted)), tree.rootID);
    };
  }
  std::vector<CollectDoc> docs;
  if (!opts.ListDocs) {
    hook_warnings.push_back(Sprintf("%s: collection %s has no document list", tree_path, coll.ID));
  } else {
    docs = ZAR_TRY(opts.ListDocs(q));
  }
  sortCollectDocs(docs, files::CollectSort(c), files::CollectOrder(c));
  std::vector<std::string> facet_names = c ? c->Facets : std::vector<std::string>{};
  out.items = static_cast<int64_t>(docs.size());

  // Each page of the collection is the tree's job with a node of its own; the
  // collection's node is copied only into the pages made from it.
  pageJob shell = tree;
  shell.node = files::SiteTreeNode{};
  shell.collection = coll.ID;
  shell.overrides.reset();
  shell.fragmentSlots.reset();
  shell.siblings.reset();
  shell.source.clear();
  auto job_for = [&](files::SiteTreeNode node, std::string kind) {
    pageJob job = shell;
    job.node = std::move(node);
    job.kind = std::move(kind);
    return job;
  };

  // Documents sharing a file name in different folders get their own items.
  std::vector<std::string> slugs = itemSlugs(docs);
  // Every item's neighbours are known before the first page is written, so each page
  // file and fragment is written once, with its sibling links.
  bool prev_on = !(c && c->Nav && c->Nav->Prev && !*c->Nav->Prev);
  bool next_on = !(c && c->Nav && c->Nav->Next && !*c->Nav->Next);
  std::vector<listingLink> item_links;
  const std::vector<std::string> item_ids = item_ids_of(docs, slugs);
  for (size_t i = 0, k = 0; i < docs.size(); ++i) {
    if (slugs[i].empty()) continue;
    std::string title = docs[i].Title.empty() ? slugs[i] : docs[i].Title;
    item_links.push_back(
        listingLink{std::move(title), slugs[i] + "/index.html", pageURLPath(item_ids[k++], tree.rootID)});
  }
  // The items' folders are made while their pages are set up (those the list told of
  // are already asked for).
  if (tree.writer) expectPages(*tree.writer, out_abs, item_ids, tree.rootID);
  // Every item and facet page is known before the first is compiled: they compile as
  // one run, in that order, each item's catalogue details written right after it.
  std::vector<pageJob> jobs;
  std::vector<size_t> item_docs;  // the document of each item job
  std::map<std::string, std::vector<facetCount>> counts;
  // The items whose own document carries each facet pair, in listing order.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> members_of;
  for (size_t i = 0; i < docs.size(); ++i) {
    const CollectDoc& doc = docs[i];
    const std::string& stem = slugs[i];
    if (stem.empty()) continue;
    std::string id = coll.ID + "/" + stem;
    std::string title = doc.Title.empty() ? stem : doc.Title;
    files::SiteTreeNode item = coll;
    item.ID = id;
    item.Title = title;
    item.MenuOff.set = true;
    files::SiteTreeSlot body;
    body.File = doc.Path;
    item.Slots["body"] = std::move(body);
    pageJob job = job_for(std::move(item), "item");
    job.source = doc.Path;
    const size_t at = item_docs.size();
    const listingLink* prev = prev_on && at > 0 ? &item_links[at - 1] : nullptr;
    const listingLink* next = next_on && at + 1 < item_links.size() ? &item_links[at + 1] : nullptr;
    if (prev || next) {
      SiblingNav nav;
      if (prev) nav.Prev = *prev;
      if (next) nav.Next = *next;
      job.siblings = std::move(nav);
    }
    jobs.push_back(std::move(job));
    item_docs.push_back(i);
    for (const CatalogFacet& f : collectDocFacets(doc, facet_names)) {
      auto& values = counts[f.Key];
      auto it = std::find_if(values.begin(), values.end(), [&](const facetCount& fc) { return fc.value == f.Value; });
      if (it == values.end()) {
        values.push_back({f.Value, 1});
      } else {
        ++it->count;
      }
      std::vector<size_t>& holders = members_of[{f.Key, f.Value}];
      if (holders.empty() || holders.back() != at) holders.push_back(at);
    }
  }
  const size_t item_jobs = jobs.size();

  std::vector<listingLink> facet_pages_links;  // the link of each facet job
  const std::string coll_title = coll.Title.empty() ? coll.ID : coll.Title;
  for (const std::string& key : facet_names) {
    auto values = counts.find(key);
    // The key names a folder of the export: one that keeps no safe character gets no pages.
    std::string key_seg = safePathSeg(key);
    if (values == counts.end() || key_seg.empty()) continue;
    for (const facetCount& fc : values->second) {
      std::string seg = safePathSeg(fc.value);
      if (seg.empty()) continue;
      std::string id = coll.ID + "/" + key_seg + "/" + seg;
      std::vector<listingLink> members;
      for (size_t e : members_of[{key, fc.value}]) members.push_back(item_links[e]);
      files::SiteTreeNode facet = coll;
      facet.ID = id;
      facet.Title = coll_title + " \u00b7 " + fc.value;
      facet.MenuOff.set = true;
      pageJob job = job_for(std::move(facet), "facet");
      // A facet page lies two folders below the collection's.
      job.overrides = SlotMap{{"body", listingHTML(rebased(members, "../../"), {}, false)}};
      job.fragmentSlots = SlotMap{{"body", listingHTML(members, {}, true)}};
      jobs.push_back(std::move(job));
      facet_pages_links.push_back({fc.value, key_seg + "/" + seg + "/index.html", pageURLPath(id, tree.rootID)});
    }
  }

  std::vector<Page> item_and_facet_pages;
  std::vector<std::string> item_warnings;
  std::vector<listingLink> facet_links;
  std::vector<std::string> facet_warnings;
  // A document without a usable name is told where its item would have been.
  size_t next_doc = 0;
  auto skipped_before = [&](size_t doc) {
    for (; next_doc < doc; ++next_doc) {
      if (slugs[next_doc].empty()) {
        item_warnings.push_back(Sprintf("%s: skip %s (bad name)", tree_path, docs[next_doc].Path));
      }
    }
  };
  Status paged = compilePagesInOrder(
      root, out_abs, out_rel, tree_path, cat, jobs, [&](size_t k, compiledPage page) -> Status {
        const std::string& id = jobs[k].node.ID;
        if (k < item_jobs) {
          const size_t i = item_docs[k];
          const CollectDoc& doc = docs[i];
          skipped_before(i);
          next_doc = i + 1;
          ZAR_CHECK(cat.setMeta(id, firstValue(doc, "published"), firstValue(doc, "modified"),
                                static_cast<int64_t>(i + 1)));
          ZAR_CHECK(cat.replaceItemFacets(id, itemFacets(doc, facet_names)));
          append(item_warnings, std::move(page.warnings));
        } else {
          ZAR_CHECK(cat.markNoIndex(id, false));
          append(facet_warnings, std::move(page.warnings));
          facet_links.push_back(facet_pages_links[k - item_jobs]);
        }
        item_and_facet_pages.push_back(std::move(page.page));
        return {};
      });
  // A failure of the list's own work comes before any of the pages built from it.
  if (opts.SettleDocs) ZAR_CHECK(opts.SettleDocs());
  ZAR_CHECK(paged);
  skipped_before(docs.size());

  // The listing of a root collection is the site's index.html, one folder above the items.
  std::string prefix = coll.ID == tree.rootID ? coll.ID + "/" : std::string();
  pageJob listing = job_for(coll, "listing");
  listing.overrides = SlotMap{{"body", listingHTML(rebased(item_links, prefix), rebased(facet_links, prefix), false)}};
  listing.fragmentSlots = SlotMap{{"body", listingHTML(item_links, facet_links, true)}};
  compiledPage listing_page = ZAR_TRY(compileOnePage(root, out_abs, out_rel, tree_path, cat, listing));

  out.pages.push_back(std::move(listing_page.page));
  for (Page& p : item_and_facet_pages) out.pages.push_back(std::move(p));
  out.facets = facet_names;
  out.warnings = std::move(hook_warnings);
  append(out.warnings, std::move(item_warnings));
  append(out.warnings, std::move(facet_warnings));
  append(out.warnings, std::move(listing_page.warnings));
  return out;
}

}  // namespace zar::site
